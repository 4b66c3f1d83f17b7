#!/usr/bin/env python3
"""--tune: each setting of glibc's tunables a way of every group, timed in
the same rounds by child processes, judged against memcpy in children of
its own, and the plot's verdicts the sweep's.

    sweep_tune_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import collections
import json
import os
import signal
import subprocess
import time
import unittest

import sweep_check as check
from sweep_check import BRIEF, QUICK, fields, plot_verdicts, sweep_json, sweep_verdicts


def tunable_of(child):
    """The GLIBC_TUNABLES of a child's environment, or None."""
    with open(f"/proc/{child}/environ", "rb") as f:
        found = [e for e in f.read().split(b"\0") if e.startswith(b"GLIBC_TUNABLES=")]
    assert len(found) <= 1, found
    return found[0].decode()[len("GLIBC_TUNABLES="):] if found else None


class Tune(unittest.TestCase):
    """--tune: memcpy under a few settings of glibc's tunables, each a way of
    its own made in a child process, timed in the same rounds."""

    @classmethod
    def setUpClass(cls):
        cls.tuned = sweep_json(check.SWEEP, "^warm/", "--tune", "--ways=memcpy", "--sizes=4K,1M", quick=BRIEF,
                               name="tune.json")

    def test_each_setting_is_a_way_of_every_group(self):
        r, doc = self.tuned
        self.assertEqual(r.returncode, 0, r.stderr)
        context = doc["context"]
        tunables = {k[len("tunable/"):]: v for k, v in context.items() if k.startswith("tunable/")}
        self.assertTrue(any(v.startswith("glibc.cpu.x86_non_temporal_threshold=0x") for v in tunables.values()))
        baselines = {context["tune_baseline"], context["tune_again"]}
        self.assertEqual(baselines, {"memcpy@baseline", "memcpy@again"})
        ways = {fields(e)[1] for e in doc["benchmarks"]}
        self.assertEqual(ways, {"memcpy", *baselines, *tunables})
        # each round times memcpy, both baselines and every setting once, each in its own place
        slots = {}
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                kind, way, placement, size = fields(e)
                slots.setdefault((placement, size, e["repetition_index"]), set()).add(e["position_in_round"])
        self.assertTrue(all(p == set(range(len(ways))) for p in slots.values()), slots)

    def test_each_settings_reach_is_from_glibcs_thresholds(self):
        # The reach of REP MOVSB's start moved from glibc's own threshold
        # (the context's, read from the loader) to the setting's: above the
        # first, up to the second; REP MOVSB's stop, no tunable of glibc
        # 2.36, is left out for moving nothing.
        _, doc = self.tuned
        context = doc["context"]
        found = dict(kv.split("=") for kv in context["glibc_memcpy_thresholds"].split())
        (way,) = [k[len("tunable/"):] for k, v in context.items()
                  if k.startswith("tunable/") and "x86_rep_movsb_threshold=" in v]
        setting = int(context[f"tunable/{way}"].split("=")[1], 16)
        start = int(found["rep_movsb_threshold"])
        self.assertEqual(context[f"reach/{way}"], f"{start + 1} B to {setting // 1024} KiB")
        # the second baseline asked where any setting is: REP MOVSB's sizes the first of its spans
        self.assertTrue(context["reach/memcpy@again"].startswith(f"{start + 1} B to {setting // 1024} KiB, "),
                        context["reach/memcpy@again"])
        self.assertNotIn("tunable/memcpy@movsb_stop=16 MiB", context)
        self.assertRegex(context["tune_left_out"], r"^memcpy@movsb_stop=\d+ MiB: glibc\.cpu\.x86_rep_movsb_stop_"
                                                   r"threshold=0x[0-9a-f]+ moves none of this C library's "
                                                   r"thresholds$")

    def test_the_plot_reaches_the_verdicts_the_sweep_stopped_at(self):
        # A group is decided once each setting's question against the
        # baseline is too, at the sizes it can change, in the sweep and in
        # the plot alike.
        _, doc = self.tuned
        self.assertEqual(len(sweep_verdicts(doc)), 4)
        self.assertEqual(plot_verdicts(self, "tune.json"), sweep_verdicts(doc))

    def children_of(self, p):
        """The sweep's --tune children, once all of them run the child's
        part: until it is exec'd, a child is the sweep's copy, its
        environment the sweep's.  As many as the first run's ways in
        children (each setting and the two baselines), two each."""
        _, doc = self.tuned
        count = 2 * (2 + sum(k.startswith("tunable/") for k in doc["context"]))

        def serving(child):
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    return b"--serve-trials=" in f.read()
            except OSError:
                return False
        for _ in range(3000):
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                children = [int(c) for c in f.read().split()]
            if len(children) == count and all(map(serving, children)):
                return children
            time.sleep(0.01)
        self.fail(f"the {count} children did not start")

    def run_watched(self, *extra, env=None):
        """A --tune run at 4 KiB with its children, and each child's
        environment's GLIBC_TUNABLES (None where it has none) and the bytes
        it had read when last seen; the output goes to a file, read at the
        end, so that the sweep never waits on a full pipe."""
        out_path, err_path = (os.path.join(check.WORKDIR, "watched." + e) for e in ("json", "err"))
        with open(out_path, "w") as out, open(err_path, "w") as err:
            p = subprocess.Popen([check.SWEEP, "--benchmark_filter=^warm/", "--tune", "--ways=memcpy", "--sizes=4K",
                                  "--benchmark_format=json", *QUICK, *extra], stdout=out, stderr=err, env=env)
            children = self.children_of(p)
            tunables = {child: tunable_of(child) for child in children}
            read = {}
            while p.poll() is None:
                for child in children:
                    try:
                        with open(f"/proc/{child}/io") as f:
                            read[child] = int(next(line for line in f if line.startswith("rchar:")).split()[1])
                    except (OSError, StopIteration):
                        pass
                time.sleep(0.01)
        with open(err_path) as f:
            self.assertEqual(p.returncode, 0, f.read())
        with open(out_path) as f:
            return json.load(f)["context"], tunables, read

    def bytes_read_at_start(self):
        """What a child has read once it serves, before its first line."""
        q = subprocess.Popen([check.SWEEP, f"--serve-trials={check.FIRST_CPU}"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
        try:
            for _ in range(3000):
                with open(f"/proc/{q.pid}/cmdline", "rb") as f:
                    if b"--serve-trials=" in f.read():
                        break
                time.sleep(0.01)
            time.sleep(0.2)
            with open(f"/proc/{q.pid}/io") as f:
                return int(next(line for line in f if line.startswith("rchar:")).split()[1])
        finally:
            q.stdin.close()
            q.wait(timeout=60)

    def test_each_child_runs_under_its_own_setting(self):
        # Each setting's children hold it as GLIBC_TUNABLES, two or more a
        # setting, the ones the run's context names; the baselines' hold
        # none, though the sweep's own environment sets one.
        env = {**os.environ, "GLIBC_TUNABLES": "glibc.cpu.x86_rep_stosb_threshold=0x1000"}
        context, tunables, _ = self.run_watched(env=env)
        settings = {v for k, v in context.items() if k.startswith("tunable/")}
        self.assertTrue(settings)
        counts = collections.Counter(tunables.values())
        self.assertEqual(set(counts), {None, *settings}, counts)
        self.assertEqual(counts[None], 2 * counts[next(iter(settings))], counts)  # the baseline and the second
        self.assertEqual(len(set(counts[s] for s in settings)), 1, counts)
        self.assertGreaterEqual(counts[next(iter(settings))], 2, counts)

    def test_each_child_serves_trials(self):
        # The children of a way take turns: each reads lines of trials from
        # the sweep, not only its first check, one way's as many as another's.
        start = self.bytes_read_at_start()
        _, tunables, read = self.run_watched()
        self.assertEqual(set(read), set(tunables))
        served = {child: n - start for child, n in read.items()}
        line = len("trial 0 4096 0 0 64 16 0\n")
        for child, n in served.items():
            with self.subTest(tunables[child]):
                self.assertGreater(n, 8 * line, served)
        # Turns are by visit, and visits differ in length (the first's
        # calibration falls to one child, a slow build runs fewer): within
        # eightfold, where a child left out of its turns serves a few lines.
        self.assertLess(max(served.values()), 8 * min(served.values()), served)

    def test_a_child_that_ends_takes_only_its_own_way_out(self):
        # One setting's process killed while the rounds run: that setting
        # could not run, in every group; memcpy, the baselines and the other
        # settings are measured all the same.
        p = subprocess.Popen([check.SWEEP, "--benchmark_filter=^warm/", "--tune", "--ways=memcpy", "--sizes=4K,1M",
                              "--benchmark_format=json", *QUICK], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        children = self.children_of(p)
        victim = next(c for c in children if tunable_of(c))
        os.kill(victim, signal.SIGKILL)
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 1, err)
        doc = json.loads(out)
        failed = {fields(e)[1] for e in doc["benchmarks"] if e.get("error_occurred")}
        measured = {fields(e)[1] for e in doc["benchmarks"] if not e.get("error_occurred")}
        self.assertEqual(len(failed), 1, failed)
        self.assertTrue(next(iter(failed)).startswith("memcpy@"), failed)
        ways = {"memcpy", "memcpy@baseline", "memcpy@again",
                *(k[len("tunable/"):] for k in doc["context"] if k.startswith("tunable/"))}
        self.assertEqual(measured, ways - failed)
        self.assertTrue({"memcpy", "memcpy@baseline", "memcpy@again"} <= measured, measured)
        said = [line for line in err.splitlines() if line.startswith("copybench-sweep:")]
        self.assertEqual(len(said), 1, err)
        self.assertRegex(said[0], r"^copybench-sweep: 4 benchmarks could not run and measured nothing \(first "
                                  r"warm/memcpy@.*: the child process ended\)$")

    def test_the_child_times_whole_slices_and_refuses_the_rest(self):
        # The child's side of the pipe, driven directly: each line one
        # reply, and a trial whose copies are not a whole number of slices
        # refused rather than timed over fewer copies than it was asked for.
        cpu = sorted(os.sched_getaffinity(0))[0]
        number = r"\d+(\.\d+)?(e-\d+)?"
        ok = rf"ok {number} {number} \d+ {number}"  # start, end, page faults, CPU seconds
        cases = [  # line, the reply's pattern
            ("check 4096 0 0", r"ok"),
            ("trial 0 4096 0 0 12 3 0", ok),
            ("trial 0 4096 0 0 12 3 1", ok),
            ("trial 1 4096 0 0 1 1 0", ok),
            ("trial 3 4096 0 0 12 3 0", r"fail the child makes warm, cold and flushed trials, not: trial 3 .*"),
            ("trial 4 4096 0 0 12 3 0", r"fail the child makes warm, cold and flushed trials, not: trial 4 .*"),
            ("trial 0 4096 0 0 10 3 0", r"fail the child wants a trial's slices from 1 to 16 and a whole number of"
                                        r" copies each: trial 0 4096 0 0 10 3 0"),
            ("trial 0 4096 0 0 17 17 0", r"fail the child wants a trial's slices from 1 to 16 .*"),
            ("trial 0 4096 0 0 12 0 0", r"fail the child wants a trial's slices from 1 to 16 .*"),
            ("trial 0 4096 0 0 12", r"fail the child cannot read: trial 0 4096 0 0 12"),
        ]
        r = subprocess.run([check.SWEEP, f"--serve-trials={cpu}"], input="".join(line + "\n" for line, _ in cases),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        replies = r.stdout.splitlines()
        self.assertEqual(len(replies), len(cases), r.stdout)
        for (line, pattern), reply in zip(cases, replies):
            with self.subTest(line):
                self.assertRegex(reply, f"^{pattern}$")
                if reply.startswith("ok "):
                    t0, t1, _, cpu = map(float, reply.split()[1:])
                    self.assertGreater(t1, t0)
                    self.assertGreater(cpu, 0)


if __name__ == "__main__":
    check.main()

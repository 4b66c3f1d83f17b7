#!/usr/bin/env python3
"""--tune: each setting of glibc's tunables a way of every group, timed in
the same rounds by a child process, and the plot's verdicts the sweep's.

    sweep_tune_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import json
import os
import signal
import subprocess
import time
import unittest

import sweep_check as check
from sweep_check import BRIEF, QUICK, fields, plot_verdicts, sweep_json, sweep_verdicts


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
        tunables = {k[len("tunable/"):]: v for k, v in doc["context"].items() if k.startswith("tunable/")}
        self.assertTrue(any(v.startswith("glibc.cpu.x86_non_temporal_threshold=0x") for v in tunables.values()))
        ways = {fields(e)[1] for e in doc["benchmarks"]}
        self.assertEqual(ways, {"memcpy", *tunables})
        # each round times memcpy and every setting once, each in its own place
        slots = {}
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                kind, way, placement, size = fields(e)
                slots.setdefault((placement, size, e["repetition_index"]), set()).add(e["position_in_round"])
        self.assertTrue(all(p == set(range(len(ways))) for p in slots.values()), slots)

    def test_the_plot_reaches_the_verdicts_the_sweep_stopped_at(self):
        # A group is decided once each setting's question against memcpy is
        # too, in the sweep and in the plot alike.
        _, doc = self.tuned
        self.assertEqual(len(sweep_verdicts(doc)), 4)
        self.assertEqual(plot_verdicts(self, "tune.json"), sweep_verdicts(doc))

    def children_of(self, p):
        """The sweep's --tune children, once all four run the child's part:
        until it is exec'd, a child is the sweep's copy, its environment
        the sweep's."""
        def serving(child):
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    return b"--serve-trials=" in f.read()
            except OSError:
                return False
        for _ in range(3000):
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                children = [int(c) for c in f.read().split()]
            if len(children) == 4 and all(map(serving, children)):
                return children
            time.sleep(0.01)
        self.fail("the four children did not start")

    def test_each_child_runs_under_its_own_setting(self):
        # each child's environment holds its setting as GLIBC_TUNABLES, one
        # setting a child, the ones the run's context names
        p = subprocess.Popen([check.SWEEP, "--benchmark_filter=^warm/", "--tune", "--ways=memcpy", "--sizes=4K",
                              "--benchmark_format=json", *QUICK], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        settings = []
        for child in self.children_of(p):
            with open(f"/proc/{child}/environ", "rb") as f:
                env = [e.decode() for e in f.read().split(b"\0") if e.startswith(b"GLIBC_TUNABLES=")]
            self.assertEqual(len(env), 1, env)
            settings.append(env[0][len("GLIBC_TUNABLES="):])
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, err)
        context = json.loads(out)["context"]
        self.assertEqual(sorted(settings), sorted(v for k, v in context.items() if k.startswith("tunable/")))

    def test_a_child_that_ends_takes_only_its_own_way_out(self):
        # One setting's process killed while the rounds run: that setting
        # could not run, in every group; memcpy and the other settings are
        # measured all the same.
        p = subprocess.Popen([check.SWEEP, "--benchmark_filter=^warm/", "--tune", "--ways=memcpy", "--sizes=4K,1M",
                              "--benchmark_format=json", *QUICK], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        os.kill(self.children_of(p)[0], signal.SIGKILL)
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 1, err)
        doc = json.loads(out)
        failed = {fields(e)[1] for e in doc["benchmarks"] if e.get("error_occurred")}
        measured = {fields(e)[1] for e in doc["benchmarks"] if not e.get("error_occurred")}
        self.assertEqual(len(failed), 1, failed)
        self.assertTrue(next(iter(failed)).startswith("memcpy@"), failed)
        self.assertEqual(len(measured), 4, measured)
        self.assertIn("memcpy", measured)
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

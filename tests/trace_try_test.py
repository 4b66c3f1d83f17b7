#!/usr/bin/env python3
"""copybench-trace --try through the real tracer and its real library.

    trace_try_test.py TRACER BROKEN-TRACER TRY-SUBJECT SUBJECT WORKDIR [TEST...]

BROKEN-TRACER is the tests' twin of the tracer whose library also has ways
wrong on purpose (tests/trace_try_broken_ways.c); TRY-SUBJECT is
trace_try_subject, which checks its own copies; SUBJECT is trace_subject.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

TRACER = BROKEN_TRACER = TRY_SUBJECT = SUBJECT = WORKDIR = ""
WAYS_JSON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "ways", "x86_64", "ways.json")
OUTPUT = b"out\0put \xff\r\nno newline at the end"
ERROR = b"err\tor\n\x01"


def run_try(*command, flags=(), tracer=None, env=None):
    """The tracer's --try run and its JSON (None when no file was written)."""
    out = os.path.join(WORKDIR, "try.json")
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run([tracer or TRACER, "--out=" + out, *flags, "--", *command], capture_output=True, timeout=600,
                       env=env)
    if not os.path.exists(out):
        return r, None
    with open(out, encoding="utf-8") as f:
        return r, json.load(f)


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def table_ways():
    """Each way of the table, with the features it needs."""
    with open(WAYS_JSON) as f:
        return [(row["name"], row["needs"].split()) for row in json.load(f)]


def progress_removed(stderr):
    return [line for line in stderr.decode(errors="replace").splitlines() if "--try: round " not in line]


class Checked(unittest.TestCase):
    def test_every_way_this_cpu_runs_copies_right_in_the_program(self):
        flags = cpu_flags()
        runnable = [name for name, needs in table_ways() if set(needs) <= flags]
        r, t = run_try(TRY_SUBJECT, "copies", flags=["--try=" + ",".join(runnable), "--try-check", "--rounds=1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        # the program's own check, in the one run whose output passes through
        self.assertEqual(r.stdout.count(b"copies checked, all right"), 1, r.stdout)
        self.assertTrue(t["check"])
        self.assertEqual([a["name"] for a in t["arms"]], ["libc", *runnable])
        self.assertEqual([len(a["runs"]) for a in t["arms"]], [1] * (1 + len(runnable)))
        self.assertEqual(t["exit_status"], 0)

    def test_a_way_wrong_on_purpose_is_caught_by_the_program_without_the_check(self):
        # the subject's own check fails under the way: an exit status of its
        # own, which stops the run
        r, t = run_try(TRY_SUBJECT, "copies", flags=["--try=drops_last_byte", "--rounds=3"], tracer=BROKEN_TRACER)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIsNone(t)
        lines = progress_removed(r.stderr)
        self.assertEqual(lines[-1], "copybench-trace: the program exited 0 under libc but exited 1 under "
                         "drops_last_byte: the arms did not run the same program, stopped", r.stderr)


# Each broken way, and the first call of the subject's it gets wrong: the
# subject copies from size 0 up, at offsets (0, 0), (0, 1)...
BROKEN = [
    ("drops_last_byte", "copies", "memcpy of 1 bytes from source offset 0 to destination offset 0",
     "first wrong byte at 0"),
    ("wrong_when_unaligned", "copies", "memcpy of 1 bytes from source offset 0 to destination offset 1",
     "first wrong byte at 0"),
    ("wrong_from_4k", "copies", "memcpy of 4096 bytes from source offset 0 to destination offset 0",
     "first wrong byte at 2048"),
    ("returns_its_start", "copies", "memcpy of 1 bytes from source offset 0 to destination offset 0",
     "it returned a wrong end"),
]


class Broken(unittest.TestCase):
    def test_the_check_names_the_way_the_size_and_the_offsets(self):
        for way, mode, call, what in BROKEN:
            with self.subTest(way=way):
                r, t = run_try(TRY_SUBJECT, mode, flags=["--try=memcpy," + way, "--try-check", "--rounds=2"],
                               tracer=BROKEN_TRACER)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIsNone(t)
                lines = progress_removed(r.stderr)
                self.assertEqual(lines, [f"copybench-trace: --try-check: {way} copied wrong: {call} "
                                         f"(address modulo 64): {what}"])

    def test_the_same_ways_are_right_where_they_are_not_broken(self):
        # wrong_from_4k is right below 4 KiB: a run of only those sizes'
        # copies is caught, and the table's own way at the same sizes is not
        r, _ = run_try(TRY_SUBJECT, "4k", flags=["--try=rep_movsb", "--try-check", "--rounds=1"], tracer=BROKEN_TRACER)
        self.assertEqual(r.returncode, 0, r.stderr)
        r, _ = run_try(TRY_SUBJECT, "4k", flags=["--try=wrong_from_4k", "--try-check", "--rounds=1"],
                       tracer=BROKEN_TRACER)
        self.assertEqual(r.returncode, 1, r.stderr)


class Rounds(unittest.TestCase):
    def test_every_round_every_arm_once_in_an_order_that_varies(self):
        rounds = 12
        r, t = run_try(SUBJECT, "exit", "0", flags=["--try=memcpy,rep_movsb", f"--rounds={rounds}"])
        self.assertEqual(r.returncode, 0, r.stderr)
        arms = ["libc", "memcpy", "rep_movsb"]
        self.assertEqual(t["rounds"], rounds)
        self.assertEqual(len(t["order"]), rounds)
        for order in t["order"]:
            self.assertEqual(sorted(order), sorted(arms))
        # six orders of three arms: all twelve rounds alike once in 6^11
        self.assertGreater(len({tuple(o) for o in t["order"]}), 1, t["order"])
        for arm in t["arms"]:
            self.assertEqual(len(arm["runs"]), rounds)
            self.assertTrue(all(run["wall_seconds"] > 0 for run in arm["runs"]), arm)
        self.assertEqual(len(progress_removed(r.stderr)), 0, r.stderr)
        self.assertEqual(r.stderr.decode().count("--try: round "), rounds)

    def test_the_exit_status_is_the_programs(self):
        for status in (0, 3, 42, 255):
            with self.subTest(status=status):
                r, t = run_try(SUBJECT, "exit", str(status), flags=["--try=rep_movsb", "--rounds=2"])
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(t["exit_status"], status)
                self.assertIsNone(t["signal"])

    def test_a_signal_that_ends_the_program(self):
        r, t = run_try(SUBJECT, "signal", "15", flags=["--try=rep_movsb", "--rounds=2"])
        self.assertEqual(r.returncode, 128 + 15, r.stderr)
        self.assertEqual(t["signal"], 15)
        self.assertIsNone(t["exit_status"])

    def test_output_passes_through_once(self):
        r, t = run_try(SUBJECT, "output", flags=["--try=rep_movsb,memcpy", "--rounds=3"])
        self.assertEqual(r.returncode, 0, r.stderr)
        # the untimed first run's output, then the summary; the rounds' own dropped
        self.assertTrue(r.stdout.startswith(OUTPUT + b"copybench-trace --try: 3 rounds of 3 arms"), r.stdout)
        self.assertEqual(r.stdout.count(OUTPUT), 1)
        self.assertEqual(r.stderr.count(ERROR), 1, r.stderr)

    def test_the_budget_ends_the_rounds(self):
        r, t = run_try(SUBJECT, "exit", "0", flags=["--try=rep_movsb", "--rounds=50", "--budget=0.001"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(t["rounds"], 1)
        self.assertEqual(t["rounds_asked"], 50)

    def test_too_few_rounds_give_no_interval_and_no_verdict(self):
        for rounds in (1, 2, 5):
            with self.subTest(rounds=rounds):
                r, t = run_try(SUBJECT, "exit", "0", flags=["--try=memcpy", f"--rounds={rounds}"])
                self.assertEqual(r.returncode, 0, r.stderr)
                (c,) = t["comparisons"]
                self.assertEqual((c["arm"], c["against"]), ("memcpy", "libc"))
                self.assertEqual((c["wall"]["low"], c["wall"]["high"], c["wall"]["verdict"]),
                                 (None, None, "undecided"))

    def test_each_arm_its_own_way_and_a_setting_its_own_tunables(self):
        log = os.path.join(tempfile.mkdtemp(dir=WORKDIR), "seen")
        setting = "glibc.cpu.x86_rep_movsb_threshold=4096"
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.check=0")
        script = f'echo "$COPYBENCH_TRY_WAY $GLIBC_TUNABLES" >> {log}'
        r, t = run_try("sh", "-c", script, flags=["--try=sse2_loop,GLIBC_TUNABLES=" + setting, "--rounds=4"],
                       env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log) as f:
            seen = f.read().splitlines()
        # the untimed first run, then four rounds of three arms
        self.assertEqual(seen[0], "libc glibc.malloc.check=0")
        self.assertEqual(sorted(seen[1:]), sorted(["libc glibc.malloc.check=0", "sse2_loop glibc.malloc.check=0",
                                                   "libc " + setting] * 4))
        self.assertEqual([a["glibc_tunables"] for a in t["arms"]], [None, None, setting])


def copies_made(stdout):
    """The calls the subject says it made, from the untimed run whose output passes through."""
    m = re.search(rb"trace_try_subject: (\d+) copies (?:checked|made)", stdout)
    return int(m.group(1)) if m else None


class Copies(unittest.TestCase):
    def test_every_call_is_counted_once_under_every_arm(self):
        # the tracing library ahead of the try library counts each call as
        # it passes; a call counted again, or not at all, shows in the total
        cases = [
            (["copies"], ["--try=memcpy,rep_movsb,sse2_loop"]),
            (["copies"], ["--try=rep_movsb", "--try-check"]),
            (["4k"], ["--try=memcpy,rep_movsb"]),
            (["little", "50"], ["--try=rep_movsb"]),
        ]
        for args, flags in cases:
            with self.subTest(args=args, flags=flags):
                r, t = run_try(TRY_SUBJECT, *args, flags=[*flags, "--rounds=2"])
                self.assertEqual(r.returncode, 0, r.stderr)
                made = copies_made(r.stdout)
                self.assertIsNotNone(made, r.stdout)
                if args[0] != "little":  # the little one's count follows its CPU time
                    for arm in t["arms"]:
                        self.assertEqual([run["copy_calls"] for run in arm["runs"]], [made, made], arm["name"])
                        self.assertEqual(arm["copy_calls"], made)
                else:
                    for arm in t["arms"]:
                        for run in arm["runs"]:
                            self.assertGreater(run["copy_calls"], 0, arm["name"])
                            self.assertLess(abs(run["copy_calls"] - made), made / 2, arm["name"])

    def test_the_share_of_a_program_that_copies_half_its_time_and_one_that_copies_little(self):
        # half: each round a traced memcpy and the same copy past the tracer,
        # so the traced ones take half the CPU time by construction
        arms = ["libc", "memcpy", "rep_movsb"]
        shares = {}
        for name, command in [("half", [SUBJECT, "half", "262144", "300"]),
                              ("little", [TRY_SUBJECT, "little", "300"])]:
            r, t = run_try(*command, flags=["--try=memcpy,rep_movsb", "--rounds=3"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([a["name"] for a in t["arms"]], arms)
            for arm in t["arms"]:
                self.assertIsNone(arm["copies_unmeasured"], arm)
                self.assertTrue(0 <= arm["copy_share_low"] <= arm["copy_share"] <= arm["copy_share_high"] <= 1, arm)
                for run in arm["runs"]:
                    self.assertGreater(run["samples"], 0, run)
                    self.assertLessEqual(run["copy_samples"], run["samples"], run)
                    self.assertTrue(0 <= run["copy_share"] <= 1, run)
                    # a share of the CPU time, never of the wall time the half subject sleeps through
                    self.assertLessEqual(run["copy_seconds"], run["user_seconds"] + run["system_seconds"], run)
                shares[name, arm["name"]] = arm
            # the little one's runs may take no sample in a copy, which no ratio compares
            for c in t["comparisons"] if name == "half" else []:
                self.assertIsNotNone(c["copy"], c)
                self.assertGreater(c["copy"]["ratio"], 0, c)
        for arm in arms:
            with self.subTest(arm=arm):
                half, little = shares["half", arm], shares["little", arm]
                self.assertGreater(half["copy_share"], 0.2, half)
                self.assertLess(little["copy_share"], 0.1, little)
                self.assertGreater(half["copy_share_low"], little["copy_share_high"])

    def test_the_ratio_to_libc_has_the_sweeps_interval_once_rounds_are_enough(self):
        r, t = run_try(SUBJECT, "half", "262144", "100", flags=["--try=rep_movsb", "--rounds=8"])
        self.assertEqual(r.returncode, 0, r.stderr)
        (c,) = t["comparisons"]
        copy = c["copy"]
        self.assertIsNotNone(copy["low"], copy)
        self.assertTrue(copy["low"] <= copy["ratio"] <= copy["high"], copy)
        self.assertIn(copy["verdict"], ("faster", "slower", "level", "undecided"))
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len([line for line in lines if line.startswith("rep_movsb / libc: ") and "; copies " in line
                              and "not measured" not in line]), 1, lines)

    def test_a_program_that_sets_its_own_sigtrap_has_no_copy_figures(self):
        for how in ("sigaction", "signal"):
            with self.subTest(how=how):
                r, t = run_try(SUBJECT, "own-signal", "TRAP", how, "100", flags=["--try=rep_movsb", "--rounds=2"])
                self.assertEqual(r.returncode, 0, r.stderr)
                for arm in t["arms"]:
                    for key in ("copy_seconds", "copy_share", "copy_share_low", "copy_share_high"):
                        self.assertIsNone(arm[key], (arm["name"], key))
                    self.assertIn("the program set its own SIGTRAP disposition", arm["copies_unmeasured"])
                    # still counted, only not sampled
                    self.assertGreater(arm["copy_calls"], 0)
                self.assertIsNone(t["comparisons"][0]["copy"])
                out = r.stdout.decode()
                self.assertEqual(out.count("copies not measured: "), 2, out)
                self.assertIn("the program set its own SIGTRAP disposition", out)


class Refusals(unittest.TestCase):
    def refused(self, flags, why):
        marker = os.path.join(WORKDIR, "ran")
        if os.path.exists(marker):
            os.unlink(marker)
        r = subprocess.run([TRACER, *flags, "--", SUBJECT, "marker", marker], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(why, r.stderr.decode())
        self.assertFalse(os.path.exists(marker), "the program ran")

    def test_arguments_refused_before_the_program_runs(self):
        cases = [
            (["--try=nosuch"], "no way nosuch"),
            (["--try=libc"], "runs in every round anyway"),
            (["--try=memcpy,memcpy"], "memcpy named twice"),
            (["--try="], "no empty name"),
            (["--try=memcpy,"], "no empty name"),
            (["--try=GLIBC_TUNABLES="], "sets no tunable"),
            (["--try=drops_last_byte"], "no way drops_last_byte"),
            (["--try=memcpy", "--rounds=0"], "--rounds wants"),
            (["--try=memcpy", "--rounds=x"], "--rounds wants"),
            (["--try=memcpy", "--budget=0"], "--budget wants"),
            (["--try=memcpy", "--budget=-1"], "--budget wants"),
            (["--try=memcpy", "--try=rep_movsb"], "--try given twice"),
            (["--try-check"], "--try-check goes with --try"),
            (["--rounds=3"], "--rounds goes with --try"),
            (["--budget=3"], "--budget goes with --try"),
            (["--try=memcpy", "--sample=2"], "--sample is the trace's"),
        ]
        for flags, why in cases:
            with self.subTest(flags=flags):
                self.refused(flags, why)

    def test_a_way_this_cpu_cannot_run(self):
        flags = cpu_flags()
        lacking = [(name, needs) for name, needs in table_ways() if not set(needs) <= flags]
        if not lacking:
            self.skipTest("this CPU has every feature the table's ways need")
        for name, needs in lacking:
            with self.subTest(way=name):
                self.refused(["--try=" + name], f"--try: {name} cannot run here: it needs {' '.join(needs)}")


if __name__ == "__main__":
    TRACER, BROKEN_TRACER, TRY_SUBJECT, SUBJECT, WORKDIR, *tests = sys.argv[1:]
    os.makedirs(WORKDIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *tests], verbosity=2)

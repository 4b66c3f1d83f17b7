#!/usr/bin/env python3
"""copybench-trace through the real tracer and its real library.

    trace_test.py TRACER SUBJECT STATIC-SUBJECT WORKDIR [TEST...]

SUBJECT is trace_subject, whose copies are known; STATIC-SUBJECT the same
linked statically, or "" where this machine has no static C library.
"""

import glob
import itertools
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TRACER = SUBJECT = STATIC_SUBJECT = WORKDIR = ""
SAMPLERS = ("cpu-clock", "cpu-timer")


def trace(*command, out=None, flags=(), sampler="cpu-clock", period="1000", **kw):
    """The tracer's run and its trace (None when no file was written), with
    the kernel's cpu-clock event or, where perf_event_open is refused, the
    timer; sampled every period microseconds of CPU time (None: the
    tracer's default), four times the default's samples where a test
    counts them on a busy machine of two cores."""
    out = out or os.path.join(WORKDIR, "trace.json")
    if os.path.exists(out):
        os.unlink(out)
    under = {"cpu-clock": [], "cpu-timer": [SUBJECT, "refuse-perf"]}[sampler]
    if period is not None and not any(f.startswith("--sample") for f in flags):
        flags = [*flags, "--sample=" + period]
    r = subprocess.run([*under, TRACER, "--out=" + out, *flags, "--", *command], capture_output=True, timeout=300,
                       **kw)
    if not os.path.exists(out):
        return r, None
    with open(out, encoding="utf-8") as f:
        return r, json.load(f)


def record_complete(tmp):
    for path in glob.glob(os.path.join(tmp, "copybench-trace.*", "*")):
        with open(path, "rb") as f:
            if any(f.read(8)):
                return True
    return False


# What trace_subject's "copies" does, by function: exact sizes, power-of-two
# buckets by lower edge, (source, destination) alignments, memmove overlaps.
THREAD_COPIES = 2 * 100000
# the one copy each run of trace_subject makes before main, whatever its mode
BEFORE_MAIN = [1111, 1]
EXPECTED = {
    "memcpy": {
        # the constructor's 1111 runs in the program and in the exec'd child
        "sizes": [[0, 1], [8, 100], [33, THREAD_COPIES], [77, 50], [99, 40], [100, 10], [1111, 2], [5000, 3]],
        "size_buckets": [[16384, 2]],
        "bucket_bytes": 2 * 20000,
        "alignments": [[0, 0, 1 + 100 + 3 + 2 + 2 + 50 + 40], [1, 2, THREAD_COPIES], [3, 5, 10]],
    },
    "__memcpy_chk": {"sizes": [[64, 4]], "size_buckets": [], "alignments": [[0, 0, 4]]},
    "memmove": {
        "sizes": [[100, 19]], "size_buckets": [],
        "alignments": [[0, 0, 1], [0, 8, 3], [0, 10, 7], [8, 0, 2], [10, 0, 6]],
        "overlap": {"disjoint_forward": 2, "disjoint_backward": 3, "overlapping_forward": 6,
                    "overlapping_backward": 7, "same_address": 1},
    },
    "__memmove_chk": {
        "sizes": [[100, 2]], "size_buckets": [], "alignments": [[0, 10, 2]],
        "overlap": {"disjoint_forward": 0, "disjoint_backward": 0, "overlapping_forward": 0,
                    "overlapping_backward": 2, "same_address": 0},
    },
    "mempcpy": {"sizes": [[7, 5]], "size_buckets": [], "alignments": [[0, 0, 5]]},
    "__mempcpy_chk": {"sizes": [[11, 3]], "size_buckets": [], "alignments": [[0, 0, 3]]},
    "__mempcpy": {"sizes": [[9, 2]], "size_buckets": [], "alignments": [[0, 0, 2]]},
}


class KnownCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_, cls.trace = trace(SUBJECT, "copies")

    def test_the_program_ran_and_its_copies_were_right(self):
        self.assertEqual(self.run_.returncode, 0, self.run_.stderr)
        self.assertEqual(self.trace["exit_status"], 0)
        self.assertIsNone(self.trace["signal"])
        self.assertEqual(self.trace["command"], [SUBJECT, "copies"])

    def test_every_count_exact(self):
        functions = self.trace["functions"]
        self.assertEqual(set(functions), set(EXPECTED))
        for name, want in EXPECTED.items():
            with self.subTest(name):
                got = functions[name]
                for field, value in want.items():
                    if field != "bucket_bytes":
                        self.assertEqual(got[field], value, field)
                calls = sum(c for _, c in want["sizes"] + want["size_buckets"])
                self.assertEqual(got["calls"], calls)
                self.assertEqual(sum(c for *_, c in got["alignments"]), calls)
                self.assertEqual(got["bytes"], sum(n * c for n, c in want["sizes"]) + want.get("bucket_bytes", 0))
        all_ = self.trace["all"]
        self.assertEqual(all_["calls"], sum(f["calls"] for f in functions.values()))

    def test_every_process_with_its_threads(self):
        processes = self.trace["processes"]
        # the program (3 threads), its forked child, its exec'd child
        self.assertEqual(len(processes), 3, processes)
        main = min(processes, key=lambda p: p["pid"])
        self.assertEqual(main["threads"], 3)
        self.assertTrue(main["exited"])
        self.assertEqual(sorted(p["parent_pid"] for p in processes if p is not main), [main["pid"]] * 2)
        self.assertTrue(all(os.path.samefile(p["executable"], SUBJECT) for p in processes))

    def test_share_of_cpu_time_from_samples(self):
        # half of each process's CPU time in memcpy by construction (a round
        # is one memcpy and one REP MOVSB of the same 256 KiB), asleep three
        # times as long after: a share of the wall time would be an eighth
        cases = [  # what, the arguments, processes, constructor copies
            ("one thread", ["half", "262144", "600"], 1, 1),
            ("one thread, sizes counted one by one", ["half", "8000", "600"], 1, 1),
            ("three threads while the main one waits", ["half-threads", "3", "600"], 1, 1),
            ("itself, a forked child and an exec'd one", ["half-children", "300"], 3, 2),
        ]
        for sampler, (what, args, processes, constructors) in itertools.product(SAMPLERS, cases):
            with self.subTest(what, sampler=sampler):
                r, t = trace(SUBJECT, *args, sampler=sampler)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                rounds = sum(int(line.split()[0]) for line in r.stdout.decode().splitlines())
                memcpy, all_ = t["functions"]["memcpy"], t["all"]
                if args[1] == "8000":
                    self.assertEqual(memcpy["sizes"], [[1111, constructors], [8000, rounds]])
                else:
                    self.assertEqual(memcpy["sizes"], [[1111, constructors]])
                    self.assertEqual(memcpy["size_buckets"], [[262144, rounds]])
                self.assertIsNone(t["sampling_off"])
                self.assertEqual(t["samplers"], [sampler])
                self.assertEqual(len(t["processes"]), processes)
                for p in t["processes"]:
                    self.assertIsNone(p["sampling_off"])
                    self.assertEqual(p["sampler"], sampler)
                    self.assertGreater(p["samples"], 10, p)
                self.assertEqual(t["samples"], sum(p["samples"] for p in t["processes"]))
                self.assertEqual(all_["samples"], memcpy["samples"])
                share = all_["estimated_share"]
                self.assertGreater(t["samples"], 40)
                self.assertAlmostEqual(share, all_["samples"] / t["samples"])
                self.assertTrue(0.3 <= share <= 0.7, share)
                self.assertTrue(all_["share_low"] < share < all_["share_high"], all_)
                self.assertLess(all_["share_high"] - all_["share_low"], 0.3)
                self.assertAlmostEqual(all_["estimated_seconds"], share * t["cpu_seconds"])
                self.assertLess(all_["estimated_seconds"], t["wall_seconds"] / 3)

    def test_samples_not_bound_to_the_kernels_tick(self):
        # a fifth of a CPU-second at 4 kHz: 800 samples, where a timer the
        # kernel checks at its 250 Hz tick takes 50
        r, t = trace(SUBJECT, "half", "262144", "200", flags=["--sample=250"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(t["samples"], 400)
        self.assertEqual(t["samplers"], ["cpu-clock"])
        self.assertEqual(t["sample_period_seconds"], 250e-6)
        self.assertTrue(0.3 <= t["all"]["estimated_share"] <= 0.7, t["all"])
        # without --sample, 250 Hz: as many samples as the tick gave, as cheap
        r, t = trace(SUBJECT, "half", "262144", "20", period=None)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(t["sample_period_seconds"], 4000e-6)

    def test_threads_that_block_every_signal_while_copying(self):
        # the event's signals to them wait (one, given when the first
        # unblocks, too late to say what it sampled) or end with the other
        for sampler in SAMPLERS:
            with self.subTest(sampler=sampler):
                r, t = trace(SUBJECT, "blocked-threads", "300", sampler=sampler)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                rounds = int(r.stdout.split()[0])
                self.assertEqual(t["functions"]["memcpy"]["size_buckets"], [[262144, rounds]])
                self.assertEqual(t["processes"][0]["threads"], 3)
                self.assertIsNone(t["sampling_off"])
                self.assertEqual(t["samplers"], [sampler])
                self.assertGreaterEqual(t["samples"], 10)

    def test_a_sampled_process_that_executes_a_program(self):
        # a sample the exec itself takes would end the new program, its
        # handlers back at their defaults: twelve execs, each form twice
        for sampler in SAMPLERS:
            with self.subTest(sampler=sampler):
                # at 4 kHz, where an exec that is not paused dies nearly every time
                r, t = trace(SUBJECT, "exec-chain", "12", "30", sampler=sampler, period="250")
                self.assertEqual(r.returncode, 0, r.stderr)
                rounds = [int(line.split()[0]) for line in r.stdout.decode().splitlines()]
                self.assertEqual(len(rounds), 13)
                self.assertEqual(t["functions"]["memcpy"]["size_buckets"], [[262144, sum(rounds)]])
                self.assertEqual(len(t["processes"]), 13)
                self.assertEqual(len({p["pid"] for p in t["processes"]}), 1)
                self.assertIsNone(t["sampling_off"])
                self.assertEqual(t["samplers"], [sampler])

    def test_none_sampled_for_a_program_that_barely_runs(self):
        r, t = trace(SUBJECT, "exit", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(t["sampling_off"])
        self.assertEqual(t["samples"], 0)
        for field in ("estimated_share", "share_low", "share_high", "estimated_seconds"):
            self.assertIsNone(t["all"][field], field)

    def test_more_threads_at_once_than_own_slots(self):
        # 64 threads have a slot of their own; the rest share one
        for threads in (1, 100):
            with self.subTest(threads=threads):
                r, t = trace(SUBJECT, "threads", str(threads), flags=["--sample=3"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(t["functions"]["memcpy"]["sizes"], [[21, 1000 * threads], BEFORE_MAIN])
                self.assertEqual(t["processes"][0]["threads"], threads + 1)

    def test_sizes_at_the_edges_of_the_table_and_the_buckets(self):
        # below 8 KiB one by one, then by power of two: 8191 the last
        # counted alone, 8192 and 16383 in one bucket, 16384 the next's
        r, t = trace(SUBJECT, "edges")
        self.assertEqual(r.returncode, 0, r.stderr)
        copies = t["functions"]["memcpy"]
        self.assertEqual(copies["sizes"], [[1111, 1], [8191, 1]])
        self.assertEqual(copies["size_buckets"], [[8192, 2], [16384, 2], [65536, 1]])
        self.assertEqual(copies["bytes"], 1111 + 8191 + 8192 + 16383 + 16384 + 32767 + 65536)


class Unchanged(unittest.TestCase):
    def test_exit_statuses(self):
        for status in (0, 1, 2, 42, 125, 126, 127, 128, 255):
            with self.subTest(status=status):
                r, t = trace(SUBJECT, "exit", str(status))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(t["exit_status"], status)
                self.assertEqual(t["functions"]["memcpy"]["sizes"], [[12, 1], BEFORE_MAIN])

    def test_a_forked_child_keeps_no_sampling_for_its_parent(self):
        # the parent takes SIGTRAP while a child it forked, which copies
        # nothing, still runs: the child's copy of the event's descriptor
        # must not keep the event sending to the parent's own handler
        for how in ("sigaction", "signal"):
            with self.subTest(how=how):
                r, t = trace(SUBJECT, "own-signal-forked", "TRAP", how, "300")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"not sampled", r.stderr)

    def test_a_program_with_its_own_handler_keeps_it(self):
        # the subject checks that the signal reads as the default until it
        # sets it, and that its handler then sees the ten it raises and no
        # other; only the signal the sampler uses stops the sampling
        cases = [  # the sampler, the signal, whether the sampling stops
            ("cpu-clock", "TRAP", True),
            ("cpu-clock", "PROF", False),
            ("cpu-timer", "PROF", True),
            ("cpu-timer", "TRAP", False),
        ]
        for (sampler, sig, stops), how in itertools.product(cases, ("sigaction", "signal")):
            with self.subTest(sampler=sampler, sig=sig, how=how):
                r, t = trace(SUBJECT, "own-signal", sig, how, "300", sampler=sampler)
                self.assertEqual(r.returncode, 0, r.stderr)
                rounds = int(r.stdout.split()[0])
                self.assertEqual(t["functions"]["memcpy"]["size_buckets"], [[262144, rounds]])
                self.assertEqual(t["samplers"], [sampler])
                lines = r.stderr.decode().splitlines()
                if not stops:
                    self.assertEqual(lines, [])
                    self.assertIsNone(t["sampling_off"])
                    # sampled on: a sampler stopped as the handler went in, at
                    # the start, has none (the tick-bound timer took 22 in the
                    # run's 0.3 CPU-seconds on a busy machine of two cores)
                    self.assertGreaterEqual(t["samples"], 10)
                    continue
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^copybench-trace: .*trace_subject: copies counted, their share of the "
                                           rf"time not: 1 of 1 process not sampled: .*SIG{sig}")
                self.assertRegex(t["sampling_off"], f"SIG{sig} disposition")
                self.assertRegex(t["processes"][0]["sampling_off"], f"SIG{sig}")
                self.assertEqual(t["samples"], 0)
                self.assertIsNone(t["all"]["estimated_share"])

    def test_output_and_input_byte_for_byte(self):
        given = bytes(range(256)) * 300
        plain = subprocess.run([SUBJECT, "output"], input=given, capture_output=True, timeout=60)
        traced, _ = trace(SUBJECT, "output", input=given)
        self.assertEqual(plain.returncode, 0)
        self.assertEqual(traced.returncode, 0)
        self.assertEqual(traced.stdout, plain.stdout)
        self.assertEqual(traced.stderr, plain.stderr)
        self.assertTrue(plain.stdout.endswith(given))

    def test_ended_by_a_signal(self):
        # the sampler's own signal too, when the sampler did not send it
        signals = (signal.SIGTERM, signal.SIGINT, signal.SIGSEGV, signal.SIGABRT, signal.SIGKILL, signal.SIGTRAP,
                   signal.SIGPROF)
        for sampler, sig in itertools.product(SAMPLERS, signals):
            with self.subTest(sig.name, sampler=sampler):
                r, t = trace(SUBJECT, "signal", str(int(sig)), sampler=sampler)
                self.assertEqual(r.returncode, -sig, r.stderr)
                self.assertEqual(t["signal"], sig)
                self.assertIsNone(t["exit_status"])
                # counted though the process never exited, even by SIGKILL
                self.assertEqual(t["functions"]["memcpy"]["sizes"], [[13, 1], BEFORE_MAIN])
                self.assertFalse(t["processes"][0]["exited"])

    def test_signal_sent_to_the_tracer_reaches_the_program(self):
        # every signal a process may send the tracer, the real-time ones and
        # those that end a program by default among them: the program gets
        # it and ends by it, never orphaned, and the records are gone
        signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                   signal.SIGALRM, signal.SIGPIPE, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGTRAP,
                   signal.SIGRTMIN + 5, signal.SIGRTMAX]
        for sig in signals:
            with self.subTest(int(sig)):
                out = os.path.join(WORKDIR, "sleep.json")
                tmp = tempfile.mkdtemp(dir=WORKDIR)
                p = subprocess.Popen([TRACER, "--out=" + out, "--", "sleep", "30"], env=dict(os.environ, TMPDIR=tmp))
                try:
                    # sleep is running, its SIGTRAP the tracer's, once its
                    # record in the tracer's directory is complete (its
                    # first eight bytes, written last, set)
                    deadline = time.monotonic() + 20
                    while not record_complete(tmp) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    p.send_signal(sig)
                    status = p.wait(timeout=20)
                finally:
                    p.kill()
                    p.wait()
                self.assertEqual(status, -sig)
                with open(out, encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["signal"], sig)
                self.assertEqual(os.listdir(tmp), [], "the records were left behind")
                os.rmdir(tmp)


class RecordsPlace(unittest.TestCase):
    def test_records_in_memory_unless_tmpdir_says_and_gone_after(self):
        # the traced program sees where its records go: in TMPDIR where it
        # is set, else in /dev/shm, whose pages no disk writes back, where
        # it has a GiB free
        shm = (os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK)
               and os.statvfs("/dev/shm").f_bavail * os.statvfs("/dev/shm").f_frsize >= 1 << 30)
        tmp = tempfile.mkdtemp(dir=WORKDIR)
        cases = [("TMPDIR set", dict(os.environ, TMPDIR=tmp), tmp),
                 ("TMPDIR unset", {k: v for k, v in os.environ.items() if k != "TMPDIR"},
                  "/dev/shm" if shm else "/tmp")]
        for what, env, parent in cases:
            with self.subTest(what):
                r, doc = trace("/bin/sh", "-c", 'printf %s "$COPYBENCH_TRACE_DIR"', env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                records = r.stdout.decode()
                self.assertEqual(os.path.dirname(records), parent)
                self.assertTrue(os.path.basename(records).startswith("copybench-trace."), records)
                self.assertFalse(os.path.exists(records), "the records were left behind")
                self.assertIsNotNone(doc)
        os.rmdir(tmp)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=WORKDIR)
        self.out = os.path.join(self.dir, "kept.json")
        with open(self.out, "w") as f:
            f.write("earlier")
        self.marker = os.path.join(self.dir, "ran")
        self.programs = tempfile.mkdtemp(dir=WORKDIR)

    def tearDown(self):
        shutil.rmtree(self.dir)
        shutil.rmtree(self.programs)

    def refused(self, args, status):
        r = subprocess.run([TRACER, *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith("copybench-trace: "), r.stderr)
        with open(self.out) as f:
            self.assertEqual(f.read(), "earlier")
        self.assertFalse(os.path.exists(self.marker), "the program ran")
        self.assertEqual(sorted(os.listdir(self.dir)), ["kept.json"])
        return r.stderr

    def copy_with_mode(self, mode):
        path = os.path.join(self.programs, "subject")
        shutil.copy(SUBJECT, path)
        os.chmod(path, mode)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
        return path

    def test_untraceable_programs(self):
        out = "--out=" + self.out
        for what, mode, reason in (("set-user-ID", 0o4755, "set-user-ID"), ("set-group-ID", 0o2755, "set-group-ID")):
            with self.subTest(what):
                path = self.copy_with_mode(mode)
                self.assertIn(reason, self.refused([out, "--", path, "marker", self.marker], 126))
                os.unlink(path)
        with self.subTest("missing"):
            self.assertIn("not found", self.refused([out, "--", "copybench-no-such-program"], 127))
            self.assertIn("not found", self.refused([out, "--", os.path.join(self.dir, "none")], 127))
        with self.subTest("not executable"):
            path = self.copy_with_mode(0o644)
            self.assertIn("not executable", self.refused([out, "--", path, "marker", self.marker], 126))

    def test_statically_linked(self):
        if not STATIC_SUBJECT:
            self.skipTest("no static C library (libc6-dev's libc.a) to link a static program with")
        ran = subprocess.run([STATIC_SUBJECT, "marker", self.marker], timeout=60)
        self.assertEqual(ran.returncode, 0)
        os.unlink(self.marker)
        self.assertIn("statically linked", self.refused(["--out=" + self.out, "--", STATIC_SUBJECT, "marker",
                                                        self.marker], 126))

    def test_bad_command_lines(self):
        out = "--out=" + self.out
        run = [SUBJECT, "marker", self.marker]
        for args in ([out, *run], [out, "--"], [out, "--sample=0", "--", *run], [out, "--sample=x", "--", *run],
                     [out, "--sample=-1", "--", *run], [out, out, "--", *run], ["--sample", "--", *run],
                     ["--verbose", "--", *run], [out + "/none/x.json", "--", *run]):
            with self.subTest(args=args):
                self.refused(args, 2)


class KeptFile(unittest.TestCase):
    def test_earlier_trace_kept_when_the_new_cannot_be_written(self):
        d = tempfile.mkdtemp(dir=WORKDIR)
        out = os.path.join(d, "kept.json")
        with open(out, "w") as f:
            f.write("earlier")
        # the program takes from the tracer, its parent, the right to write
        # any byte, once the tracer has checked that it could
        r = subprocess.run([TRACER, "--out=" + out, "--", "sh", "-c", "prlimit --pid $PPID --fsize=0:0"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 125, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("not written", r.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), "earlier")
        self.assertEqual(os.listdir(d), ["kept.json"])
        # and a run that can write replaces it whole
        r, t = trace(SUBJECT, "exit", "3", out=out)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(t["exit_status"], 3)
        self.assertEqual(os.listdir(d), ["kept.json"])
        shutil.rmtree(d)


if __name__ == "__main__":
    TRACER, SUBJECT, STATIC_SUBJECT, WORKDIR, *tests = sys.argv[1:]
    os.makedirs(WORKDIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *tests], verbosity=2)

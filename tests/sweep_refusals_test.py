#!/usr/bin/env python3
"""Every run that must fail, failing in one line.

    sweep_refusals_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import os
import resource
import subprocess
import unittest

import sweep_check as check
from sweep_check import FIRST_CPU, QUICK, limit, parsed, run


class Refusals(unittest.TestCase):
    """A run that measured nothing, lost its report or was given an unusable
    flag fails with one line on standard error."""

    one = "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$"
    cases = [  # name, arguments, where stdout goes, status, the line
        ("no benchmark matches", ["--benchmark_filter=nomatch"], None, 1,
         "copybench-sweep: no benchmark matched --benchmark_filter=nomatch, so nothing was measured"),
        ("a filter that does not compile", ["--benchmark_filter=("], None, 1,
         "copybench-sweep: --benchmark_filter: Could not compile benchmark re: "),
        ("no repetitions", [one, "--benchmark_repetitions=0"], None, 2, "--benchmark_repetitions wants"),
        ("negative repetitions", [one, "--benchmark_repetitions=-1"], None, 2, "--benchmark_repetitions wants"),
        ("repetitions not a number", [one, "--benchmark_repetitions=5x"], None, 2, "--benchmark_repetitions wants"),
        ("unknown output format", [one, "--benchmark_out_format=xml"], None, 2, "--benchmark_out_format wants"),
        ("unknown flag", [one, "--benchmark_sizes=4"], None, 2,
         "copybench-sweep: unrecognized command-line flag: --benchmark_sizes=4 (--help lists them)"),
        ("unknown flags", [one, "--benchmark_sizes=4", "4K"], None, 2,
         "copybench-sweep: unrecognized command-line flags: --benchmark_sizes=4, 4K (--help lists them)"),
        ("unknown time unit", [one, "--benchmark_time_unit=min"], None, 2,
         "--benchmark_time_unit wants ns, us, ms or s, not 'min'"),
        ("no colour", [one, "--benchmark_color="], None, 2, "--benchmark_color wants auto, true or false"),
        ("output file with no name", [one, "--benchmark_out="], None, 2, "--benchmark_out wants a file name, not ''"),
        ("size zero", ["--sizes=0"], None, 2, "--sizes wants byte counts"),
        ("size with an unknown suffix", ["--sizes=4X"], None, 2, "not '4X'"),
        ("empty size", ["--sizes=4K,"], None, 2, "not ''"),
        ("size past 1024G", ["--sizes=1025G"], None, 2, "not '1025G'"),
        ("size whose buffers cannot fit", ["--sizes=4K,1024G"], None, 2, "a copy of 1024G does not fit"),
        # each says the bound broken
        ("minimum time zero", [one, "--benchmark_min_time=0"], None, 2,
         "--benchmark_min_time wants a number of seconds above 0, not '0'"),
        ("minimum time negative", [one, "--benchmark_min_time=-1"], None, 2,
         "--benchmark_min_time wants a number of seconds above 0, not '-1'"),
        ("minimum time too long", [one, "--benchmark_min_time=1e9"], None, 2,
         "--benchmark_min_time wants at most 1000000 seconds, not '1e9'"),
        ("minimum time in iterations", [one, "--benchmark_min_time=1x"], None, 2,
         "--benchmark_min_time wants a number of seconds, not '1x'"),
        # the library takes the last of a flag given twice, and so must the check
        ("repetitions given twice", [one, "--benchmark_repetitions=3", "--benchmark_repetitions=0"], None, 2,
         "not '0'"),
        ("output file a directory", [one, "--benchmark_out=/tmp"], None, 1, "cannot write /tmp: it is a directory"),
        ("output file in no directory", [one, "--benchmark_out=/nonexistent/run.json"], None, 1,
         "cannot write /nonexistent/run.json: No such file or directory"),
        ("unknown way", ["--ways=memcpy,fastest"], None, 2, "no way is named 'fastest'"),
        ("no budget", [one, "--budget=0"], None, 2, "--budget wants a number above 0 and at most 1e+06, not '0'"),
        ("budget not a number", [one, "--budget=1m"], None, 2, "not '1m'"),
        ("level margin past 50%", [one, "--level-margin=60"], None, 2,
         "--level-margin wants a number above 0 and at most 50, not '60'"),
        ("stretch too short to hold a visit", [one, "--stretch=0.05"], None, 2,
         "--stretch wants a number above 0.1 and at most 1e+06, not '0.05'"),
        ("mix with no file", ["--mix="], None, 2, "--mix wants a trace file that copybench-trace wrote, not ''"),
        ("mix of a missing file", ["--mix=/missing-trace.json"], None, 2, "--mix: cannot read /missing-trace.json"),
        # looked at before it is read: a directory aborted the run, a pipe or
        # a device would be read for ever
        ("mix of a directory", ["--mix=/tmp"], None, 2, "--mix: /tmp is not a regular file"),
        ("mix of a file that is no trace", ["--mix=/etc/hostname"], None, 2,
         "--mix: /etc/hostname is not a trace that copybench-trace wrote"),
        ("tune with threads", ["--tune", "--threads=1"], None, 2, "--tune runs on one thread"),
        # its settings would be timed with nothing to be compared with
        ("tune without memcpy", ["--tune", "--ways=rep_movsb"], None, 2,
         "--tune compares memcpy under each setting with memcpy as it is: --ways must name memcpy"),
        ("thread count zero", ["--threads=0"], None, 2, "--threads wants thread counts"),
        ("thread count not a number", ["--threads=2x"], None, 2, "not '2x'"),
        ("empty thread count", ["--threads=1,"], None, 2, "not ''"),
        ("more threads than CPUs", ["--threads=1025"], None, 2, "not '1025'"),
        ("CPUs not a list", ["--threads=1", "--cpus=1-"], None, 2, "--cpus wants a list of CPUs"),
        ("CPU past the set", ["--threads=1", "--cpus=1024"], None, 2, "not '1024'"),
        ("CPU given twice", ["--threads=1", f"--cpus={FIRST_CPU},{FIRST_CPU}"], None, 2,
         f"CPU {FIRST_CPU} is given twice"),
        ("CPUs without threads", [f"--cpus={FIRST_CPU}"], None, 2, "give --threads or --scaling with it"),
        ("empty CPUs", ["--cpus="], None, 2, "not ''"),
        ("unknown huge-page advice", ["--hugepages=always"], None, 2, "--hugepages wants never or madvise"),
        ("standard output full", [one, "--benchmark_min_time=0.001"], "/dev/full", 1,
         "cannot write standard output"),
        ("help text lost", ["--help"], "/dev/full", 1, "copybench-sweep: cannot write standard output"),
        ("output file full", [one, "--benchmark_min_time=0.001", "--benchmark_out=/dev/full"], None, 1,
         "cannot write /dev/full"),
    ]

    def test_fails_with_one_line(self):
        for name, args, stdout, status, line in self.cases:
            with self.subTest(name):
                if stdout:
                    with open(stdout, "w") as f:
                        r = run(check.SWEEP, *args, stdout=f)
                else:
                    r = run(check.SWEEP, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                # Nothing but the line, under the program's name; a run that
                # measured wrote the library's context first, and may say it
                # was noisy.
                ours = r.stderr.splitlines()
                if "Run on (" in r.stderr:
                    ours = [text for text in ours
                            if text.startswith("copybench-sweep:") and "spread by more than" not in text]
                self.assertEqual(len(ours), 1, r.stderr)
                self.assertTrue(ours[0].startswith("copybench-sweep: "), ours[0])
                self.assertIn(line, ours[0])

    def test_closed_standard_output_fails_and_leaves_the_file_alone(self):
        # A file opened onto descriptor 1 would receive the console table.
        out = os.path.join(check.WORKDIR, "closed.json")
        r = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', check.SWEEP, self.one, "--benchmark_min_time=0.001",
                            "--benchmark_out=" + out], stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn("copybench-sweep: standard output is closed", r.stderr)
        self.assertFalse(os.path.exists(out))

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_memory_that_cannot_be_mapped_is_not_a_wrong_copy(self):
        pattern = "--benchmark_filter=^warm/memcpy/aligned/(1|67108864)/manual_time$"
        r = run(check.SWEEP, pattern, *QUICK)
        self.assertEqual(r.returncode, 0, r.stderr)  # the limit below is what fails it
        r = run(check.SWEEP, pattern, *QUICK, preexec_fn=limit(resource.RLIMIT_DATA))
        self.assertEqual(r.returncode, 1)
        self.assertIn("copybench-sweep: 1 benchmark could not run", r.stderr)
        self.assertIn("cannot map", r.stderr)
        self.assertNotIn("wrong copy", r.stderr)

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_sizes_fit_in_the_memory_available(self):
        # Source and destination in at most half the 120 MiB: 16 MiB copies
        # take 32 MiB and some pages, 32 MiB ones 64 MiB and more.
        listed = run(check.SWEEP, "--ways=memcpy", "--benchmark_list_tests=true", preexec_fn=limit(resource.RLIMIT_AS))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(max(parsed(name)[3] for name in listed.stdout.split()), 16 << 20)
        r = run(check.SWEEP, "--sizes=4K,32M", preexec_fn=limit(resource.RLIMIT_AS))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.strip().splitlines(), ["copybench-sweep: --sizes: a copy of 32M does not fit: its "
                                                         "buffers would take more than half of the 120 MiB of memory "
                                                         "available"])


if __name__ == "__main__":
    check.main()

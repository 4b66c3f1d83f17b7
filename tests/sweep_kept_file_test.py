#!/usr/bin/env python3
"""An earlier --benchmark_out file kept by every run that fails or measures
nothing, and replaced, with its mode and owner, by one that succeeds.

    sweep_kept_file_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import sweep_check as check
from reachable import reachable_by_others
from sweep_check import QUICK, load_json, run


class KeptFile(unittest.TestCase):
    """A run that fails or is cut short leaves an earlier --benchmark_out
    file as it was, and nothing beside it; one that succeeds replaces it."""

    earlier = "an earlier result\n"

    def setUp(self):
        # Another user must reach the file: the build tree may lie in a
        # private home, and then the test's place is the system's
        # temporary directory, removed after it.
        base = check.WORKDIR
        if os.geteuid() == 0 and not reachable_by_others(base):
            base = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, base)
            os.chmod(base, 0o711)
        self.base = base
        self.dir = tempfile.mkdtemp(dir=base)
        self.path = os.path.join(self.dir, "run.json")
        with open(self.path, "w") as f:
            f.write(self.earlier)

    def assertKept(self):
        with open(self.path) as f:
            self.assertEqual(f.read(), self.earlier)
        self.assertEqual(os.listdir(self.dir), ["run.json"])

    def test_runs_that_fail_or_measure_nothing(self):
        one = "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$"
        cases = [  # name, program, arguments, status
            ("no benchmark matches", check.SWEEP, ["--benchmark_filter=nomatch"], 1),
            ("a wrong copy", check.BROKEN, ["--benchmark_filter=^warm/drops_last_byte/aligned/13/manual_time$"], 1),
            ("a listing", check.SWEEP, [one, "--benchmark_list_tests=true"], 0),
            ("help", check.SWEEP, ["--help"], 0),
            ("a refused flag", check.SWEEP, [one, "--benchmark_repetitions=0"], 2),
            ("an unknown flag", check.SWEEP, [one, "--benchmark_sizes=4"], 2),
        ]
        for name, program, args, status in cases:
            with self.subTest(name):
                r = run(program, *QUICK, *args, "--benchmark_out=" + self.path)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertKept()

    def test_a_write_cut_short_is_never_put_in_place(self):
        # A file-size limit below the file's size: the write fails part way.
        # One repetition: no spread, so no line on noise.
        one = ["--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", "--benchmark_min_time=0.001",
               "--benchmark_repetitions=1"]
        whole = os.path.join(check.WORKDIR, "whole.json")
        self.assertEqual(run(check.SWEEP, *one, "--benchmark_out=" + whole).returncode, 0)
        self.assertGreater(os.path.getsize(whole), 4096)
        r = run(check.SWEEP, *one, "--benchmark_out=" + self.path,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([line for line in r.stderr.splitlines() if line.startswith("copybench-sweep:")],
                         [f"copybench-sweep: cannot write {self.path}: File too large"])
        self.assertKept()

    def as_a_user(self):
        """The sweep, and a preexec_fn that runs it as a user bound by the
        file's mode: root, which is not, gives the directory and the file to
        nobody and becomes nobody, with the sweep copied where nobody can
        run it if its own place is closed to them; anyone else stays who
        they are."""
        if os.geteuid() != 0:
            return check.SWEEP, None
        nobody = 65534
        os.chmod(self.base, 0o711)  # for the other user to reach its directory in
        os.chown(self.dir, nobody, nobody)
        os.chown(self.path, nobody, nobody)
        program = check.SWEEP
        if not reachable_by_others(program):
            program = os.path.join(tempfile.mkdtemp(dir=self.base), os.path.basename(check.SWEEP))
            shutil.copy(check.SWEEP, program)
            os.chmod(os.path.dirname(program), 0o755)

        def drop():
            os.setgroups([])
            os.setgid(nobody)
            os.setuid(nobody)
        return program, drop

    def test_a_file_the_user_may_not_write_is_refused(self):
        program, drop = self.as_a_user()
        os.chmod(self.path, 0o444)
        r = run(program, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                "--benchmark_out=" + self.path, preexec_fn=drop)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines(), [f"copybench-sweep: cannot write {self.path}: Permission denied"])
        self.assertKept()
        self.assertEqual(os.stat(self.path).st_mode & 0o7777, 0o444)

    def test_a_file_replaced_keeps_its_mode_and_owner(self):
        program, drop = self.as_a_user()
        for mode in (0o600, 0o640, 0o664):
            with self.subTest(oct(mode)):
                os.chmod(self.path, mode)
                before = os.stat(self.path)
                r = run(program, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                        "--benchmark_out=" + self.path, preexec_fn=drop)
                self.assertEqual(r.returncode, 0, r.stderr)
                after = os.stat(self.path)
                self.assertNotEqual(after.st_ino, before.st_ino)  # replaced, not written in place
                self.assertEqual((after.st_mode & 0o7777, after.st_uid, after.st_gid),
                                 (mode, before.st_uid, before.st_gid))
                self.assertEqual(os.listdir(self.dir), ["run.json"])

    def test_interrupted_runs(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                p = subprocess.Popen([check.SWEEP, "--benchmark_filter=^warm/", "--benchmark_out=" + self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=60), -sig)
                self.assertKept()

    def test_a_run_that_succeeds_replaces_it(self):
        r = run(check.SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                "--benchmark_out=" + self.path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["run_name"] for e in load_json(self.path)["benchmarks"]},
                         {"warm/memcpy/aligned/1/manual_time"})
        self.assertEqual(os.listdir(self.dir), ["run.json"])
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o666 & ~umask)


if __name__ == "__main__":
    check.main()

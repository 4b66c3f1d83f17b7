#!/usr/bin/env python3
"""Every input, argument and output the plot refuses, in one line, with the
earlier images kept.

    plot_refusals_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import os
import shutil
import signal
import subprocess
import sys
import time

import plot_check as check
from plot_check import Scratch, fixture, parents, plot, png_size


class Refusals(Scratch):
    def earlier_chart(self):
        with open(self.out + ".png", "wb") as f:
            f.write(b"earlier chart")

    def assertEarlierChartSurvives(self, others=()):
        self.assertEqual(sorted(os.listdir(self.dir.name)), sorted(["chart.png", *others]))
        with open(self.out + ".png", "rb") as f:
            self.assertEqual(f.read(), b"earlier chart")

    def assertOneLine(self, run, reason):
        self.assertEqual(run.returncode, 1, run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertTrue(lines[0].startswith("copybench-plot: "), lines[0])
        self.assertIn(reason, lines[0])

    def test_refuses_input_that_is_not_a_sweep(self):
        cases = [
            ("not JSON", "this is not JSON {", "not JSON"),
            ("empty file", "", "not JSON"),
            ("no benchmarks", '{"context": {}, "benchmarks": []}', "no benchmarks"),
            ("not an object", "[1, 2, 3]", "no benchmarks"),
            ("another program's benchmarks",
             '{"benchmarks": [{"name": "BM_sort/64", "run_name": "BM_sort/64", "bytes_per_second": 5}]}',
             "no copybench-sweep throughput"),
            ("only errors",
             '{"benchmarks": [{"name": "warm/memcpy/aligned/13", "run_name": "warm/memcpy/aligned/13",'
             ' "error_occurred": true, "error_message": "copy is wrong"}]}',
             "reported an error"),
        ]
        for name, content, reason in cases:
            with self.subTest(name):
                bad = os.path.join(self.dir.name, "input.json")
                with open(bad, "w") as f:
                    f.write(content)
                self.earlier_chart()
                self.assertOneLine(plot(bad, "-o", self.out), reason)
                self.assertEarlierChartSurvives(["input.json"])

    def test_bad_input_is_one_line_never_a_traceback(self):
        name = "warm/memcpy/aligned/4096"

        def context(key, value):
            return lambda doc: doc["context"].update({key: value})

        def rate(value, only=False):
            def change(doc):
                if only:
                    doc["benchmarks"] = [r for r in doc["benchmarks"] if r["run_name"] == name]
                for r in doc["benchmarks"]:
                    if r["run_name"] == name:
                        r["bytes_per_second"] = value
            return change

        def renamed(size):
            def change(doc):
                for r in doc["benchmarks"]:
                    if r["run_name"] == name:
                        r["run_name"] = r["name"] = f"warm/memcpy/aligned/{size}"
            return change

        cases = [  # name, change to the sweep or its text, more arguments, reason, whether the rest is drawn
            ("a title that is not UTF-8", None, ["--title", b"caf\xe9"], "--title is not valid UTF-8", False),
            ("a lone surrogate in the host name", context("host_name", "\ud800"), [], "context host_name", False),
            ("a lone surrogate in the CPU", context("cpu_model", "x\ud800"), [], "context cpu_model", False),
            ("a subnormal throughput", rate(5e-324), [], f"left out {name}: bytes_per_second 5e-324 is not", True),
            ("the largest throughput a double holds", rate(1.7976931348623157e308), [],
             f"left out {name}: bytes_per_second 1.7976931348623157e+308 is not", True),
            ("a throughput of 401 digits", rate(10 ** 400), [], f"left out {name}: bytes_per_second 1000", True),
            ("nothing but a subnormal throughput", rate(5e-324, only=True), [], "no copybench-sweep throughput", False),
            ("a size in other digits", renamed("4096²"), [], "is not a copybench-sweep benchmark", True),
            ("a size of 5000 digits", renamed("9" * 5000), [], "is not a copybench-sweep benchmark", True),
            ("a number of 5000 digits", '{"benchmarks": [' + "1" * 5000 + "]}", [], "not JSON", False),
            ("nested 100000 deep", "[" * 100000, [], "not JSON", False),
        ]
        for case, change, more, reason, rest_drawn in cases:
            with self.subTest(case):
                path = os.path.join(self.dir.name, "input.json")
                if isinstance(change, str):
                    with open(path, "w") as f:
                        f.write(change)
                else:
                    doc = fixture()
                    if change:
                        change(doc)
                    self.write_json(doc)
                for args in ([path, "-o", self.out, *more], ["--summary", path]):
                    self.earlier_chart()
                    run = plot(*args)
                    if args[0] == "--summary" and more:
                        self.assertEqual(run.returncode, 0, run.stderr)  # the summary has no title
                        continue
                    self.assertOneLine(run, reason)
                    if rest_drawn and args[0] != "--summary":
                        self.assertEqual(sorted(os.listdir(self.dir.name)), ["chart.png", "chart.svg", "input.json"])
                        self.assertEqual(png_size(self.out + ".png"), (1400, 900))
                        os.unlink(self.out + ".svg")
                    else:
                        self.assertEarlierChartSurvives(["input.json"])

    def fake_gnuplot(self, text):
        """PATH with a gnuplot in front that is text."""
        bin_dir = os.path.join(self.dir.name, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "gnuplot"), "w") as f:
            f.write(text)
        os.chmod(os.path.join(bin_dir, "gnuplot"), 0o755)
        return dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def test_a_gnuplot_that_cannot_run(self):
        env = self.fake_gnuplot("neither a script nor a program\n")
        self.earlier_chart()
        self.assertOneLine(plot(check.FIXTURE, "-o", self.out, env=env), "cannot run ")
        self.assertEarlierChartSurvives(["bin"])

    def test_interrupted_while_gnuplot_draws(self):
        # a gnuplot that says it has started, then never finishes
        started = os.path.join(self.dir.name, "bin", "started")
        env = self.fake_gnuplot(f"#!/bin/sh\necho $$ > '{started}.tmp' && mv '{started}.tmp' '{started}'\n"
                                "exec sleep 60\n")
        self.earlier_chart()
        # SIGINT as a terminal gives it, even where this test's own is ignored
        with subprocess.Popen([sys.executable, check.PLOT, check.FIXTURE, "-o", self.out], env=env,
                              stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as run:
            for _ in range(600):
                if os.path.exists(started) or run.poll() is not None:
                    break
                time.sleep(0.1)
            self.assertTrue(os.path.exists(started), "gnuplot never started")
            run.send_signal(signal.SIGINT)
            _, stderr = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 130, stderr)
        self.assertEqual(stderr.splitlines(), ["copybench-plot: interrupted"])
        self.assertEarlierChartSurvives(["bin"])
        with open(started) as f:
            gnuplot = int(f.read())
        with self.assertRaises(ProcessLookupError, msg="gnuplot left running"):
            os.kill(gnuplot, 0)

    def test_refuses_a_missing_file_and_a_bad_size(self):
        run = plot(os.path.join(self.dir.name, "absent.json"), "-o", self.out)
        self.assertOneLine(run, "cannot read")
        # looked at before it is read: a pipe waited for ever, a device of
        # endless zeros filled the memory
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        for given, why in ((self.dir.name, "Is a directory"), (fifo, "it is not a regular file"),
                           ("/dev/zero", "it is not a regular file")):
            with self.subTest(given):
                self.assertOneLine(plot("--summary", given), f"cannot read {given}: {why}")
        os.unlink(fifo)
        run = plot(check.FIXTURE, "-o", self.out, "--size", "wide")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("--size", run.stderr)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_argument_errors_are_one_line(self):
        cases = [  # the arguments, what the line says
            ([], "the following arguments are required: json (see --help)"),
            (["-dash.json"], "required: json; to name a file -dash.json, write -- -dash.json"),
            ([check.FIXTURE, "--size", "wide"], "--size wants WIDTHxHEIGHT"),
            ([check.FIXTURE, "--format=pdf"], "argument --format: invalid choice: 'pdf'"),
            ([check.FIXTURE, "--bogus"], "unrecognized arguments: --bogus (see --help)"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                run = plot(*args, cwd=self.dir.name)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertTrue(run.stderr.startswith("copybench-plot: "), run.stderr)
                self.assertIn(said, run.stderr)
                self.assertEqual(os.listdir(self.dir.name), [])
        # and written as the hint says, it is a file's name
        shutil.copy(check.FIXTURE, os.path.join(self.dir.name, "-dash.json"))
        run = plot("--", "-dash.json", cwd=self.dir.name)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["-dash.json", "-dash.png", "-dash.svg"])

    def test_a_read_only_image_is_refused_and_a_replaced_one_keeps_its_mode(self):
        # As a user without privileges, who may not write a file of mode 444
        # even their own; root may, as cp lets it.
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("running as root, and no setpriv to run as nobody")
            uid, gid = 65534, 65534
            as_user = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]
            # Debian's Python, which nobody may run, with the plot's own test when SciPy is missing
            python = "/usr/bin/python3"
        else:
            uid, gid, as_user, python = os.geteuid(), os.getegid(), [], sys.executable
        for place in [check.PLOT, check.FIXTURE, python]:
            if not os.access(place, os.R_OK) or any(
                    not os.stat(p).st_mode & 0o001 for p in parents(place) if os.geteuid() == 0):
                self.skipTest(f"{place} cannot be reached by an unprivileged user")
        os.chown(self.dir.name, uid, gid)
        run_dir = os.path.join(self.dir.name, "bin")
        os.mkdir(run_dir)
        ran = os.path.join(self.dir.name, "gnuplot ran")
        with open(os.path.join(run_dir, "gnuplot"), "w") as f:
            f.write(f"#!/bin/sh\n: > '{ran}'\nexec '{shutil.which('gnuplot')}' \"$@\"\n")
        os.chmod(os.path.join(run_dir, "gnuplot"), 0o755)
        env = dict(os.environ, PATH=run_dir + os.pathsep + "/usr/bin:/bin")

        def as_them(*args):
            return subprocess.run([*as_user, python, check.PLOT, *args], capture_output=True, text=True, timeout=120,
                                  env=env)

        for read_only in ("chart.png", "chart.svg"):
            with self.subTest(read_only=read_only):
                for name in ("chart.png", "chart.svg"):
                    path = os.path.join(self.dir.name, name)
                    with open(path, "wb") as f:
                        f.write(b"earlier " + name.encode())
                    os.chown(path, uid, gid)
                    os.chmod(path, 0o444 if name == read_only else 0o640)
                run = as_them(check.FIXTURE, "-o", self.out)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stderr.splitlines(),
                                 [f"copybench-plot: cannot write {os.path.join(self.dir.name, read_only)}: "
                                  "Permission denied"])
                self.assertFalse(os.path.exists(ran), "gnuplot ran before the refusal")
                for name in ("chart.png", "chart.svg"):
                    with open(os.path.join(self.dir.name, name), "rb") as f:
                        self.assertEqual(f.read(), b"earlier " + name.encode())
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["bin", "chart.png", "chart.svg"])
        # writable, both are replaced, each keeping its mode
        modes = {"chart.png": 0o640, "chart.svg": 0o604}
        for name, mode in modes.items():
            os.chmod(os.path.join(self.dir.name, name), mode)
        run = as_them(check.FIXTURE, "-o", self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(ran))
        for name, mode in modes.items():
            st = os.stat(os.path.join(self.dir.name, name))
            self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), (oct(mode), uid, gid), name)
            self.assertGreater(st.st_size, 100)
        if os.geteuid() == 0:
            # root replacing another user's image keeps its owner and group too
            run = plot(check.FIXTURE, "-o", self.out)
            self.assertEqual(run.returncode, 0, run.stderr)
            for name, mode in modes.items():
                st = os.stat(os.path.join(self.dir.name, name))
                self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), (oct(mode), uid, gid), name)

    def test_an_image_that_is_a_link_is_followed(self):
        # the link stays, and the file it names is replaced, as the sweep's
        # and the tracer's files are
        elsewhere = os.path.join(self.dir.name, "elsewhere")
        os.mkdir(elsewhere)
        target = os.path.join(elsewhere, "kept.png")
        with open(target, "wb") as f:
            f.write(b"earlier chart")
        os.symlink(target, self.out + ".png")
        run = plot(check.FIXTURE, "-o", self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.readlink(self.out + ".png"), target)
        self.assertEqual(png_size(target), (1400, 900))
        self.assertEqual(sorted(os.listdir(elsewhere)), ["kept.png"])

    def test_nowhere_to_write(self):
        # Each of these is refused in one line, the earlier chart kept.
        os.mkdir(os.path.join(self.dir.name, "dir.png"))
        os.mkdir(os.path.join(self.dir.name, "chart.svg"))
        cases = [
            ("no such directory", os.path.join(self.dir.name, "absent", "c"), "No such file or directory"),
            ("a place no file can be made", "/proc/copybench-plot-test", "cannot write /proc/copybench-plot-test.png"),
            ("the PNG's name is a directory", os.path.join(self.dir.name, "dir"), "it is a directory"),
            ("the SVG's name is a directory", self.out, "it is a directory"),
        ]
        for name, out, reason in cases:
            with self.subTest(name):
                self.earlier_chart()
                self.assertOneLine(plot(check.FIXTURE, "-o", out), reason)
                self.assertEarlierChartSurvives(["chart.svg", "dir.png"])

    def test_lost_standard_output(self):
        with open("/dev/full", "w") as full:
            self.assertOneLine(plot("--summary", check.FIXTURE, stdout=full), "cannot write standard output")
        run = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', sys.executable, check.PLOT, "--summary", check.FIXTURE],
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertOneLine(run, "standard output is closed")


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""The package cpack makes, unpacked into a scratch directory and run from
there as a user would.

    package_test.py deb BUILD-DIR SWEEP.json
        the Debian package: its files, its control fields, and each of the
        four programs run from a scratch root (dpkg -x).
    package_test.py lintian BUILD-DIR
        the Debian package as lintian sees it: no error, no warning.
    package_test.py zip WINDOWS-BUILD-DIR WINE64 WINEPREFIX
        the Windows zip: the two programs and the plot with its modules,
        the manual pages' text, the README and the licence; the programs
        run under Wine, and the plot reads the sweep's file, from where it
        was unpacked.
"""

import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

MODE = BUILD = None
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
ARGS: list[str] = []


def cpack(generator, out):
    r = subprocess.run(["cpack", "-G", generator, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    made = [f for f in os.listdir(out) if f.endswith("." + generator.lower())]
    assert len(made) == 1, os.listdir(out)
    return os.path.join(out, made[0])


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=300, **kw)


class Deb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.deb = cpack("DEB", cls.dir.name)
        cls.root = os.path.join(cls.dir.name, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_holds_the_programs_manual_pages_readme_and_licence(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        for f in ("/usr/bin/copybench", "/usr/bin/copybench-sweep", "/usr/bin/copybench-plot",
                  "/usr/bin/copybench-trace", "/usr/lib/x86_64-linux-gnu/copybench/libcopybench-trace.so",
                  "/usr/share/man/man1/copybench.1.gz", "/usr/share/man/man1/copybench-sweep.1.gz",
                  "/usr/share/man/man1/copybench-plot.1.gz", "/usr/share/man/man1/copybench-trace.1.gz",
                  "/usr/share/doc/copybench/README.md", "/usr/share/doc/copybench/docs/user-guide.md",
                  "/usr/share/doc/copybench/LICENSE",
                  "/usr/share/doc/copybench/copyright", "/usr/share/doc/copybench/changelog.gz"):
            self.assertIn(f, files)
        with open(os.path.join(self.root, "usr/share/doc/copybench/LICENSE")) as f:
            self.assertTrue(f.read().startswith("MIT License"))

    def test_compressed_as_gzip_minus_9n_makes_them(self):
        # gzip -9n: the page's own bytes, under a header with no file name
        # (flag bit 3) and no time stamp (bytes 4 to 7), best compression
        # (extra flags 2); so the same page gives the same package.
        cases = [(f"usr/share/man/man1/{page}.gz", os.path.join(SOURCE, "man", page))
                 for page in ("copybench.1", "copybench-sweep.1", "copybench-plot.1", "copybench-trace.1")]
        cases.append(("usr/share/doc/copybench/changelog.gz", os.path.join(SOURCE, "packaging", "changelog")))
        for packed, source in cases:
            with self.subTest(packed):
                with open(os.path.join(self.root, packed), "rb") as f:
                    data = f.read()
                with open(source, "rb") as f:
                    self.assertEqual(gzip.decompress(data), f.read())
                self.assertEqual(data[:3], b"\x1f\x8b\x08")
                self.assertEqual(data[3] & 0x08, 0)
                self.assertEqual(data[4:8], bytes(4))
                self.assertEqual(data[8], 2)

    def test_copyright_file_holds_the_licence_in_debians_format(self):
        with open(os.path.join(self.root, "usr/share/doc/copybench/copyright")) as f:
            header, files = f.read().rstrip("\n").split("\n\n")
        self.assertEqual(header.splitlines(), [
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", "Upstream-Name: copybench"])
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        holders, text = re.fullmatch(r"MIT License\n\nCopyright \(c\) (.+?)\n\n(.*?)\n*", licence, re.S).groups()
        first, *rest = files.splitlines()
        self.assertEqual(first, "Files: *")
        self.assertEqual(rest[:2], [f"Copyright: {holders}", "License: Expat"])
        # the continuation lines, each indented by a space, "." for a blank one
        self.assertTrue(all(line.startswith(" ") for line in rest[2:]), rest)
        self.assertEqual("\n".join("" if line == " ." else line[1:] for line in rest[2:]), text)

    def test_changelog_latest_entry_is_this_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/copybench/changelog.gz"), "rt") as f:
            entry = f.read().split("\n\n -- ")[0]
        version = run("dpkg-deb", "-f", self.deb, "Version").stdout.strip()
        self.assertRegex(entry, rf"^copybench \({re.escape(version)}\) \w+; urgency=\w+\n\n  \* ")

    def test_control_fields(self):
        fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", self.deb).stdout, re.M))
        self.assertEqual(fields["Package"], "copybench")
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(copybench VERSION (\S+)", f.read()).group(1)
        self.assertEqual(fields["Version"], version)
        self.assertEqual(fields["Architecture"], "amd64")
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for d in ("libc6", "libbenchmark1debian", "libstdc++6", "python3", "gnuplot-nox"):
            self.assertIn(d, depends)
        self.assertEqual(fields["Recommends"], "python3-scipy")
        self.assertTrue(fields["Description"].strip())

    def test_programs_run_from_the_scratch_root(self):
        bin_dir = os.path.join(self.root, "usr/bin")
        r = run(os.path.join(bin_dir, "copybench"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split()[0] for line in r.stdout.splitlines()], ["First", "Second", "Third", "Fourth"])
        out = os.path.join(self.dir.name, "one.json")
        r = run(os.path.join(bin_dir, "copybench-sweep"), "--ways=memcpy", "--sizes=4K", "--benchmark_min_time=0.001",
                "--benchmark_repetitions=1", "--benchmark_filter=^warm/", "--benchmark_out=" + out)
        self.assertEqual(r.returncode, 0, r.stderr)
        chart = os.path.join(self.dir.name, "chart")
        r = run(sys.executable, os.path.join(bin_dir, "copybench-plot"), ARGS[0], "-o", chart)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.getsize(chart + ".png") > 0 and os.path.getsize(chart + ".svg") > 0)
        r = run(sys.executable, os.path.join(bin_dir, "copybench-plot"), "--summary", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("memcpy", r.stdout)
        # the tracer with the library it was packaged with: a program's own copy counted
        trace = os.path.join(self.dir.name, "trace.json")
        r = run(os.path.join(bin_dir, "copybench-trace"), "--out=" + trace, "--", sys.executable, "-c",
                "import ctypes; ctypes.memmove(ctypes.create_string_buffer(4321), b'x' * 4321, 4321)")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace) as f:
            self.assertIn([4321, 1], json.load(f)["functions"]["memmove"]["sizes"])

    def test_the_plot_runs_under_debians_python_whatever_the_path(self):
        # Another python3 first on the PATH, as a virtual environment or a
        # pyenv puts one: the packaged plot still runs under /usr/bin/python3,
        # the one the package's Recommends: python3-scipy is for.
        plot = os.path.join(self.root, "usr/bin/copybench-plot")
        with open(plot, "rb") as f:
            self.assertEqual(f.readline(), b"#!/usr/bin/python3\n")
        other = os.path.join(self.dir.name, "other-python")
        os.makedirs(other)
        with open(os.path.join(other, "python3"), "w") as f:
            f.write("#!/bin/sh\necho 'another python3 ran' >&2\nexit 99\n")
        os.chmod(os.path.join(other, "python3"), 0o755)
        r = run(plot, "--summary", ARGS[0], env=dict(os.environ, PATH=other + os.pathsep + os.environ["PATH"]))
        # the other one would have said so and failed
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("another python3 ran", r.stderr)


class Lintian(unittest.TestCase):
    def test_no_error_and_no_warning(self):
        with tempfile.TemporaryDirectory() as d:
            deb = cpack("DEB", d)
            r = run("lintian", "--tag-display-limit", "0", deb)
        found = [line for line in r.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(found, [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class Zip(unittest.TestCase):
    def test_runs_under_wine_from_where_it_is_unpacked(self):
        wine, prefix = ARGS
        with tempfile.TemporaryDirectory() as d:
            made = cpack("ZIP", d)
            where = os.path.join(d, "unpacked here")
            with zipfile.ZipFile(made) as z:
                names = z.namelist()
                z.extractall(where)
            top = os.path.join(where, os.path.commonpath(names))
            files = sorted(os.path.relpath(os.path.join(where, n), top) for n in names if not n.endswith("/"))
            plot_modules = sorted(os.path.join("copybench_plot", f) for f in os.listdir(
                os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench", "copybench_plot"))
                if f.endswith(".py"))
            # without Google Benchmark's source the build leaves the sweep out,
            # and with it the chart and the pages' text
            with_sweep = os.environ.get("COPYBENCH_ZIP_HAS_SWEEP") == "1"
            sweep = ["copybench-sweep.exe", "copybench-plot", "copybench.txt", "copybench-sweep.txt",
                     "copybench-plot.txt", *plot_modules]
            docs = sorted(os.path.join("docs", f) for f in os.listdir(
                os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs")))
            self.assertEqual(files, sorted(["LICENSE", "README.md", *docs, "copybench.exe",
                                            *(sweep if with_sweep else [])]))
            for page in ("copybench", "copybench-sweep", "copybench-plot") if with_sweep else ():
                with open(os.path.join(top, page + ".txt")) as f:
                    text = f.read()
                # plain text: no overstrikes or escapes for a terminal
                self.assertRegex(text, rf"(?m)^NAME\n\s+{page} ", page)
                self.assertFalse(re.search(r"[\b\x1b]", text), page)
            env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
            r = subprocess.run([wine, os.path.join(top, "copybench.exe")], capture_output=True, timeout=300, cwd=d,
                               env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.decode().split("\n")
            self.assertEqual([line.split()[0] for line in lines if line], ["First", "Second", "Third", "Fourth"])
            self.assertTrue(all(line.endswith("s\r") for line in lines if line), lines)
            if not with_sweep:
                return
            # the sweep and the plot from there, their files in the same place
            out = os.path.join(where, "one run.json")
            r = subprocess.run([wine, os.path.join(top, "copybench-sweep.exe"), "--ways=memcpy,ucrtbase_memcpy",
                                "--sizes=4K", "--benchmark_min_time=0.001", "--benchmark_repetitions=1",
                                "--benchmark_filter=^warm/", "--benchmark_out=" + out], capture_output=True,
                               timeout=300, cwd=d, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run(sys.executable, os.path.join(top, "copybench-plot"), "--summary", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("ucrtbase_memcpy", r.stdout)


if __name__ == "__main__":
    MODE, BUILD, *ARGS = sys.argv[1:]
    unittest.main(argv=[sys.argv[0], {"deb": "Deb", "lintian": "Lintian", "zip": "Zip"}[MODE]], verbosity=2)

#!/usr/bin/env python3
"""The one table of output targets that copybench-sweep's --benchmark_out,
copybench-trace's --out and copybench-plot's images meet alike: a file is
replaced whole, keeping its mode and owner; a link is followed; a device is
written in place; and what this user cannot write is refused in one line
before anything is measured, run or drawn, an earlier file kept.  The sweep
and the tracer write through the one writer they share
(common/whole_file.h), the plot through its own (copybench_plot/output.py).

    targets_test.py SWEEP TRACER LIBRARY SUBJECT PLOT SWEEP.json GNUPLOT WORKDIR [TEST...]

LIBRARY is the library the tracer preloads; SUBJECT is trace_subject, whose
"marker PATH" creates PATH, to show it ran; SWEEP.json is what the plot
draws, with GNUPLOT (empty where there is none: the plot's test skips).
Run as root, the test becomes nobody, and where the build tree is closed
to others it brings the programs and its files under the system's
temporary directory, removed after.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

from reachable import reachable_by_others

SWEEP = TRACER = LIBRARY = SUBJECT = PLOT = SWEEP_JSON = GNUPLOT = WORKDIR = ""
EARLIER = b"an earlier result\n"
NOBODY = 65534
# Debian's Python, which nobody may run, where the tests' own lies under root's home
PYTHON_FOR_NOBODY = "/usr/bin/python3"


def runner():
    """The user the programs run as: nobody, when the test is root's."""
    return NOBODY if os.geteuid() == 0 else os.geteuid()


def theirs(path):
    """path given to the user the programs run as."""
    if os.geteuid() == 0:
        os.lchown(path, NOBODY, NOBODY)


def regular(d, name):
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(EARLIER)
    os.chmod(path, 0o640)
    theirs(path)
    return path


def read_only(d, name):
    path = regular(d, name)
    os.chmod(path, 0o444)
    return path


def roots_in_their_directory(d, name):
    """A file of root's, mode 644, in a directory the runner may write: it
    could be renamed over, but is not theirs to write."""
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(EARLIER)
    os.chmod(path, 0o644)
    return path


def directory(d, name):
    path = os.path.join(d, name)
    os.mkdir(path)
    theirs(path)
    return path


def in_a_missing_directory(d, name):
    return os.path.join(d, "none", name)


def link_to(d, name, make):
    """A link at d/name to what make makes, in a directory of its own."""
    elsewhere = os.path.join(d, "elsewhere")
    if not os.path.isdir(elsewhere):
        os.mkdir(elsewhere)
        theirs(elsewhere)
    target = make(elsewhere, "real-" + name)
    path = os.path.join(d, name)
    os.symlink(target, path)
    theirs(path)
    return path


def link(d, name):
    return link_to(d, name, regular)


def link_to_read_only(d, name):
    return link_to(d, name, read_only)


def device(d, name):
    del d, name
    return os.devnull


def link_to_device(d, name, node=os.devnull):
    path = os.path.join(d, name)
    os.symlink(node, path)
    theirs(path)
    return path


def link_to_full(d, name):
    """A link to the device that takes no byte, which only a write finds."""
    return link_to_device(d, name, "/dev/full")


def nothing(d, name):
    return os.path.join(d, name)


# name, what makes the target in a fresh directory, and what comes of it:
# "replaced", "written in place", or the refusal after "cannot write PATH: "
TARGETS = [
    ("a regular file", regular, "replaced"),
    ("a read-only file", read_only, "Permission denied"),
    ("a file of root's in a directory the runner may write", roots_in_their_directory, "Permission denied"),
    ("a directory", directory, "it is a directory"),
    ("a file in a missing directory", in_a_missing_directory, "No such file or directory"),
    ("a symbolic link", link, "replaced"),
    ("a symbolic link to a read-only file", link_to_read_only, "Permission denied"),
    ("a device", device, "written in place"),
    ("a symbolic link to a device", link_to_device, "written in place"),
]


def as_nobody(d):
    """Root, whom no mode binds, gives d to nobody and runs as nobody."""
    if os.geteuid() != 0:
        return None
    os.chown(d, NOBODY, NOBODY)

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    return drop


@dataclass
class Program:
    name: str
    outputs: list[str]  # the files' names it is given in the target's directory
    refused_status: int
    # the outcome by row, where it is not the table's (a comment says why)
    differs: dict[str, str] = field(default_factory=dict)

    def command(self, paths, marker):
        """Its arguments and environment, writing to paths; it leaves
        marker, or says on standard error, where it ran."""
        raise NotImplementedError

    def ran(self, r, marker):
        del r
        return os.path.exists(marker)

    def written(self, path, data):
        """Whether data is the whole of what it writes at path."""
        raise NotImplementedError


class Sweep(Program):
    def command(self, paths, marker):
        del marker
        return [SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", "--benchmark_min_time=0.001",
                "--benchmark_repetitions=1", "--budget=1", "--benchmark_out=" + paths[0]], None

    def ran(self, r, marker):
        return "Run on (" in r.stderr  # it printed the library's context: it measured

    def written(self, path, data):
        return bool(json.loads(data)["benchmarks"])


class Tracer(Program):
    def command(self, paths, marker):
        return [TRACER, "--out=" + paths[0], "--", SUBJECT, "marker", marker], None

    def written(self, path, data):
        return json.loads(data)["format"] == "copybench-trace 1"


class Plot(Program):
    def command(self, paths, marker):
        # -o names both images less their extension; the device row's
        # /dev/null is given as it is
        python = PYTHON_FOR_NOBODY if os.geteuid() == 0 else sys.executable
        env = dict(os.environ, PATH=os.path.dirname(GNUPLOT) + os.pathsep + "/usr/bin:/bin", DREW=marker)
        return [python, PLOT, SWEEP_JSON, "-o", paths[0].removesuffix(".png")], env

    def written(self, path, data):
        return data.startswith(b"\x89PNG\r\n\x1a\n") if path.endswith(".png") else data.rstrip().endswith(b"</svg>")


PROGRAMS = [
    Sweep("copybench-sweep", ["out.json"], 1),
    Tracer("copybench-trace", ["out.json"], 2),
    Plot("copybench-plot", ["out.png", "out.svg"], 1, {
        # -o names two images, NAME.png and NAME.svg, never a file written
        # into: a device given whole is refused, where an image that is a
        # link to one is written in place (the last row)
        "a device": "it is a device, and -o names two images, /dev/null.png and /dev/null.svg"}),
]


def brought_where_others_reach(place):
    """The programs, the tracer's library where the tracer looks for it
    (at the same path from its own directory), the plot's package beside
    it and the sweep it draws, copied under place."""
    global SWEEP, TRACER, SUBJECT, PLOT, SWEEP_JSON
    rel = os.path.relpath(LIBRARY, os.path.dirname(TRACER))
    tracer_dir = os.path.join(place, *["d"] * rel.split(os.sep).count(os.pardir))
    library = os.path.normpath(os.path.join(tracer_dir, rel))
    for given, copy in ((SWEEP, os.path.join(place, "copybench-sweep")), (SUBJECT, os.path.join(place, "subject")),
                        (TRACER, os.path.join(tracer_dir, "copybench-trace")), (LIBRARY, library),
                        (PLOT, os.path.join(place, "copybench-plot")), (SWEEP_JSON, os.path.join(place, "sweep.json"))):
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy2(given, copy)
    package = os.path.join(os.path.dirname(os.path.realpath(PLOT)), "copybench_plot")
    shutil.copytree(package, os.path.join(place, "copybench_plot"), ignore=shutil.ignore_patterns("__pycache__"))
    for root, dirs, files in os.walk(place):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), os.stat(os.path.join(root, f)).st_mode | 0o444)
    SWEEP, TRACER, SUBJECT, PLOT, SWEEP_JSON = (
        os.path.join(place, "copybench-sweep"), os.path.join(tracer_dir, "copybench-trace"),
        os.path.join(place, "subject"), os.path.join(place, "copybench-plot"), os.path.join(place, "sweep.json"))


class Targets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global WORKDIR, GNUPLOT
        given = (WORKDIR, SWEEP, TRACER, LIBRARY, SUBJECT, PLOT, SWEEP_JSON)
        if os.geteuid() == 0 and not all(map(reachable_by_others, given)):
            place = tempfile.mkdtemp()
            cls.addClassCleanup(shutil.rmtree, place)
            os.chmod(place, 0o755)
            brought_where_others_reach(os.path.join(place, "programs"))
            WORKDIR = os.path.join(place, "work")
            os.mkdir(WORKDIR)
        os.chmod(WORKDIR, 0o711)  # for nobody to reach its directories in
        if GNUPLOT:
            # gnuplot, behind one that leaves the marker $DREW: the plot drew
            bin_dir = tempfile.mkdtemp(dir=WORKDIR)
            cls.addClassCleanup(shutil.rmtree, bin_dir)
            os.chmod(bin_dir, 0o755)
            wrapper = os.path.join(bin_dir, "gnuplot")
            with open(wrapper, "w") as f:
                f.write(f'#!/bin/sh\n: > "$DREW"\nexec \'{GNUPLOT}\' "$@"\n')
            os.chmod(wrapper, 0o755)
            GNUPLOT = wrapper

    def test_the_sweep(self):
        self.every_target(PROGRAMS[0])

    def test_the_tracer(self):
        self.every_target(PROGRAMS[1])

    def test_the_plot(self):
        if not GNUPLOT:
            self.skipTest("no gnuplot to draw with")
        if os.geteuid() == 0 and not os.access(PYTHON_FOR_NOBODY, os.X_OK):
            self.skipTest(f"no {PYTHON_FOR_NOBODY} for nobody to run the plot with")
        self.every_target(PROGRAMS[2])

    def test_the_plots_images_together(self):
        # A device that takes no byte, /dev/full, fails only once both
        # images are drawn: the other image is then as it was, or not made.
        if not GNUPLOT:
            self.skipTest("no gnuplot to draw with")
        for name, png, svg in (("the SVG a link to /dev/full", regular, link_to_full),
                               ("the PNG a link to /dev/full, the SVG new", link_to_full, nothing)):
            with self.subTest(name):
                d = tempfile.mkdtemp(dir=WORKDIR)
                self.addCleanup(shutil.rmtree, d)
                os.chmod(d, 0o755)
                drop = as_nobody(d)
                paths = [png(d, "out.png"), svg(d, "out.svg")]
                kept = [os.stat(path) if os.path.isfile(path) else None for path in paths]
                names = sorted(os.listdir(d))
                marker = os.path.join(d, "ran")
                args, env = PROGRAMS[2].command(paths, marker)
                r = subprocess.run(args, capture_output=True, text=True, timeout=300, preexec_fn=drop, env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                failed = paths[0] if png is link_to_full else paths[1]
                self.assertEqual(r.stderr.splitlines(),
                                 [f"copybench-plot: cannot write {failed}: No space left on device"])
                self.assertTrue(os.path.exists(marker), "it failed before drawing")
                self.assertEqual(sorted(n for n in os.listdir(d) if n != "ran"), names)
                for path, earlier in zip(paths, kept):
                    if earlier is not None:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), EARLIER)
                        self.assertEqual(os.stat(path).st_ino, earlier.st_ino)

    def every_target(self, program):
        for name, make, outcome in TARGETS:
            with self.subTest(target=name):
                if make is roots_in_their_directory and os.geteuid() != 0:
                    self.skipTest("only root can make a file of another user's")
                outcome = program.differs.get(name, outcome)
                d = tempfile.mkdtemp(dir=WORKDIR)
                self.addCleanup(shutil.rmtree, d)
                os.chmod(d, 0o755)
                drop = as_nobody(d)
                paths = [make(d, output) for output in program.outputs]
                self.meets(program, d, paths, outcome, drop)

    def meets(self, program, d, paths, outcome, drop):
        """The program writing to paths in d, with the outcome asked."""
        before = [os.lstat(path) if os.path.lexists(path) else None for path in paths]
        reals = [os.path.realpath(path) for path in paths]
        kept = [os.stat(real) if os.path.isfile(real) else None for real in reals]
        places = sorted({os.path.dirname(real) for real in reals if real.startswith(d)})
        names = {place: sorted(os.listdir(place)) for place in places if os.path.isdir(place)}
        marker = os.path.join(d, "ran")
        args, env = program.command(paths, marker)
        r = subprocess.run(args, capture_output=True, text=True, timeout=300, preexec_fn=drop, env=env)
        for place, there in names.items():  # nothing left beside the targets
            self.assertEqual(sorted(n for n in os.listdir(place) if n != "ran"), there)
        if outcome in ("replaced", "written in place"):
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(program.ran(r, marker))
        else:
            self.assertEqual(r.returncode, program.refused_status, r.stderr)
            self.assertEqual(r.stderr.splitlines(), [f"{program.name}: cannot write {paths[0]}: {outcome}"])
            self.assertFalse(program.ran(r, marker), "it ran before refusing")
        for path, was, real, earlier in zip(paths, before, reals, kept):
            if outcome == "replaced":
                with open(real, "rb") as f:
                    self.assertTrue(program.written(real, f.read()), real)
                after = os.stat(real)
                self.assertNotEqual(after.st_ino, earlier.st_ino)
                self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                                 (stat.S_IMODE(earlier.st_mode), earlier.st_uid, earlier.st_gid))
            if was is not None and stat.S_ISLNK(was.st_mode):
                self.assertEqual(os.readlink(path), real)
            if outcome == "written in place":
                self.assertTrue(stat.S_ISCHR(os.stat(path).st_mode))
            if outcome not in ("replaced", "written in place") and earlier is not None:
                with open(real, "rb") as f:
                    self.assertEqual(f.read(), EARLIER)
                self.assertEqual(os.stat(real).st_ino, earlier.st_ino)


if __name__ == "__main__":
    SWEEP, TRACER, LIBRARY, SUBJECT, PLOT, SWEEP_JSON, GNUPLOT, WORKDIR, *tests = sys.argv[1:]
    os.makedirs(WORKDIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *tests], verbosity=2)

#!/usr/bin/env python3
"""The one table of output targets that copybench-sweep's --benchmark_out
and copybench-trace's --out both meet alike, through the one writer they
share (common/whole_file.h): a file is replaced whole, keeping its mode; a
link is followed; a device is written in place; and what this user cannot
write is refused in one line before anything is measured or run.

    targets_test.py SWEEP TRACER LIBRARY SUBJECT WORKDIR [TEST...]

LIBRARY is the library the tracer preloads; SUBJECT is trace_subject, whose
"marker PATH" creates PATH, to show it ran.  Run as root, the test becomes
nobody, and where the build tree is closed to others it brings the
programs and its files under the system's temporary directory, removed
after.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from reachable import reachable_by_others

SWEEP = TRACER = LIBRARY = SUBJECT = WORKDIR = ""
EARLIER = "an earlier result\n"
NOBODY = 65534


def regular(d):
    path = os.path.join(d, "out.json")
    with open(path, "w") as f:
        f.write(EARLIER)
    os.chmod(path, 0o640)
    return path


def read_only(d):
    path = regular(d)
    os.chmod(path, 0o444)
    return path


def directory(d):
    path = os.path.join(d, "out.json")
    os.mkdir(path)
    return path


def in_a_missing_directory(d):
    return os.path.join(d, "none", "out.json")


def link(d):
    target = os.path.join(d, "elsewhere", "real.json")
    os.mkdir(os.path.dirname(target))
    regular(os.path.dirname(target))
    os.rename(os.path.join(os.path.dirname(target), "out.json"), target)
    path = os.path.join(d, "out.json")
    os.symlink(target, path)
    return path


def device(_):
    return os.devnull


# name, what makes the target in a fresh directory, and what comes of it:
# "replaced", "written in place", or the refusal after "cannot write PATH: "
TARGETS = [
    ("a regular file", regular, "replaced"),
    ("a read-only file", read_only, "Permission denied"),
    ("a directory", directory, "it is a directory"),
    ("a file in a missing directory", in_a_missing_directory, "No such file or directory"),
    ("a symbolic link", link, "replaced"),
    ("a device", device, "written in place"),
]


def as_nobody(d):
    """Root, whom no mode binds, gives d to nobody and runs as nobody."""
    if os.geteuid() != 0:
        return None
    for root, dirs, files in os.walk(d):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, NOBODY, NOBODY)

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    return drop


def sweep(out, marker):
    """The sweep's run: it measured where it printed the library's context."""
    del marker
    return ([SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", "--benchmark_min_time=0.001",
             "--benchmark_repetitions=1", "--budget=1", "--benchmark_out=" + out], 1, "copybench-sweep")


def tracer(out, marker):
    return [TRACER, "--out=" + out, "--", SUBJECT, "marker", marker], 2, "copybench-trace"


def ran(program, r, marker):
    return "Run on (" in r.stderr if program == "copybench-sweep" else os.path.exists(marker)


def written(program, text):
    """Whether text is the whole of what the program writes there."""
    doc = json.loads(text)
    return bool(doc["benchmarks"]) if program == "copybench-sweep" else doc["format"] == "copybench-trace 1"


def brought_where_others_reach(place):
    """The programs, the tracer's library where the tracer looks for it
    (at the same path from its own directory), copied under place."""
    global SWEEP, TRACER, SUBJECT
    rel = os.path.relpath(LIBRARY, os.path.dirname(TRACER))
    tracer_dir = os.path.join(place, *["d"] * rel.split(os.sep).count(os.pardir))
    library = os.path.normpath(os.path.join(tracer_dir, rel))
    for given, copy in ((SWEEP, os.path.join(place, "copybench-sweep")), (SUBJECT, os.path.join(place, "subject")),
                        (TRACER, os.path.join(tracer_dir, "copybench-trace")), (LIBRARY, library)):
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy2(given, copy)
    for root, dirs, _ in os.walk(place):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    SWEEP, TRACER, SUBJECT = (os.path.join(place, "copybench-sweep"), os.path.join(tracer_dir, "copybench-trace"),
                              os.path.join(place, "subject"))


class Targets(unittest.TestCase):
    def test_every_target_alike_for_each_program(self):
        global WORKDIR
        if os.geteuid() == 0 and not all(map(reachable_by_others, (WORKDIR, SWEEP, TRACER, LIBRARY, SUBJECT))):
            place = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, place)
            os.chmod(place, 0o755)
            brought_where_others_reach(os.path.join(place, "programs"))
            WORKDIR = os.path.join(place, "work")
            os.mkdir(WORKDIR)
        os.chmod(WORKDIR, 0o711)  # for nobody to reach its directories in
        for command in (sweep, tracer):
            for name, make, outcome in TARGETS:
                with self.subTest(program=command.__name__, target=name):
                    d = tempfile.mkdtemp(dir=WORKDIR)
                    os.chmod(d, 0o755)
                    path = make(d)
                    drop = as_nobody(d)
                    before = os.lstat(path) if os.path.lexists(path) else None
                    real = os.path.realpath(path)
                    kept = os.stat(real) if os.path.isfile(real) else None
                    place = os.path.dirname(real)
                    ours = place.startswith(d) and os.path.isdir(place)
                    names = sorted(os.listdir(place)) if ours else []
                    marker = os.path.join(d, "ran")
                    args, refused_status, program = command(path, marker)
                    r = subprocess.run(args, capture_output=True, text=True, timeout=300, preexec_fn=drop)
                    if ours:  # nothing left beside the target
                        self.assertEqual(sorted(n for n in os.listdir(place) if n != "ran"), names)
                    if outcome in ("replaced", "written in place"):
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertTrue(ran(program, r, marker))
                    else:
                        self.assertEqual(r.returncode, refused_status, r.stderr)
                        self.assertEqual(r.stderr.splitlines(), [f"{program}: cannot write {path}: {outcome}"])
                        self.assertFalse(ran(program, r, marker), "it ran before refusing")
                    if outcome == "replaced":
                        with open(real) as f:
                            self.assertTrue(written(program, f.read()))
                        after = os.stat(real)
                        self.assertNotEqual(after.st_ino, kept.st_ino)
                        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                                         (stat.S_IMODE(kept.st_mode), kept.st_uid, kept.st_gid))
                    if before is not None and stat.S_ISLNK(before.st_mode):
                        self.assertEqual(os.readlink(path), real)
                    if outcome == "written in place":
                        self.assertTrue(stat.S_ISCHR(os.stat(path).st_mode))
                    if outcome not in ("replaced", "written in place") and os.path.isfile(real):
                        with open(real) as f:
                            self.assertEqual(f.read(), EARLIER)
                        self.assertEqual(os.stat(real).st_ino, kept.st_ino)
                    shutil.rmtree(d)


if __name__ == "__main__":
    SWEEP, TRACER, LIBRARY, SUBJECT, WORKDIR, *tests = sys.argv[1:]
    os.makedirs(WORKDIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *tests], verbosity=2)

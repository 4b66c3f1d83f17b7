"""What the plot's tests share: the plot and the small sweep they are given,
running the plot, reading its images, the made-up sweeps they write, and
the script gnuplot is given; run as a program, every plot test file's
tests.

    plot_check.py COPYBENCH-PLOT SWEEP.json [MODULE.TEST ...]
"""

import glob
import importlib
import json
import math
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import plot_modules

PLOT = FIXTURE = NAMES = None
TESTS = os.path.dirname(os.path.abspath(__file__))  # where plot_modules is, for the scripts run under another Python
# The caches of the machine the made-up sweeps stand for, as the library
# lists them; the last is shared, and counts at its whole size.
CACHES = [{"type": "Data", "level": 1, "size": 32 << 10, "num_sharing": 1},
          {"type": "Instruction", "level": 1, "size": 32 << 10, "num_sharing": 1},
          {"type": "Unified", "level": 2, "size": 1 << 20, "num_sharing": 1},
          {"type": "Unified", "level": 3, "size": 32 << 20, "num_sharing": 15}]
SIZE_NAME = re.compile(r"(\d+) (B|KiB|MiB|GiB)")


def plot(*args, env=None, stdout=subprocess.PIPE, cwd=None):
    return subprocess.run([sys.executable, PLOT, *args], stdout=stdout, stderr=subprocess.PIPE, text=True,
                          timeout=120, env=env, cwd=cwd)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def svg_texts(path):
    """Every text the SVG draws, one string per text element."""
    return ["".join(t.itertext()) for t in ET.parse(path).getroot().iter() if t.tag.endswith("}text")]


def cache_lines(path):
    """The copy sizes at which each panel of the SVG draws its dashed cache
    lines, read off the size tics nearest them in the picture's order that
    span them: [[size, ...] for each panel]."""
    events, last = [], None  # ("tics", [(x, size)]) and ("lines", [x])
    shift = {"B": 0, "KiB": 10, "MiB": 20, "GiB": 30}
    for el in ET.parse(path).getroot().iter():
        tag = el.tag.rsplit("}", 1)[-1]
        if tag == "path":
            last = el
            # the lines' colour, #888888; the key's sample of them is one line
            xs = [float(x) for x in re.findall(r"M([\d.]+),", el.get("d") or "")]
            if el.get("stroke") == "rgb(136, 136, 136)" and len(xs) > 1:
                events.append(("lines", xs))
        elif tag == "text" and last is not None:
            # a tic's label follows the tic's own mark
            m = SIZE_NAME.fullmatch("".join(el.itertext()))
            if m:
                tic = (float(re.match(r"M([\d.]+),", last.get("d"))[1]), int(m[1]) << shift[m[2]])
                if events and events[-1][0] == "tics":
                    events[-1][1].append(tic)
                else:
                    events.append(("tics", [tic]))
    panels = []
    for i, (kind, xs) in enumerate(events):
        if kind != "lines":
            continue
        near = sorted((abs(j - i), tics) for j, (k, tics) in enumerate(events) if k == "tics"
                      and min(t[0] for t in tics) - 2 <= min(xs) and max(xs) <= max(t[0] for t in tics) + 2)
        (x0, n0), (x1, n1) = near[0][1][0], near[0][1][-1]
        per_octave = (x1 - x0) / math.log2(n1 / n0)
        panels.append([n0 * 2 ** ((x - x0) / per_octave) for x in xs])
    return panels


def parents(path):
    """Every directory above path, up to the root."""
    path = os.path.dirname(os.path.abspath(path))
    while True:
        yield path
        if path == os.path.dirname(path):
            return
        path = os.path.dirname(path)


def fixture():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)


def key(r):
    """(kind, way, placement, size) of a benchmark's name, as the plot reads it."""
    name = NAMES.parse_name(r["run_name"])
    assert name, r["run_name"]
    return name


def medians(doc):
    """{(kind, way, placement, size): median bytes per second}, read as the
    library writes them."""
    return {key(r): r["bytes_per_second"] for r in doc["benchmarks"] if r.get("aggregate_name") == "median"}


def repetitions(doc):
    """{(kind, way, placement, size): [bytes per second of each repetition]}"""
    out = {}
    for r in doc["benchmarks"]:
        if r["run_type"] == "iteration":
            out.setdefault(key(r), []).append(r["bytes_per_second"])
    return out


def by_round(doc):
    """{(kind, way, placement, size): {repetition index: bytes per second}}"""
    out = {}
    for r in doc["benchmarks"]:
        if r["run_type"] == "iteration":
            out.setdefault(key(r), {})[r["repetition_index"]] = r["bytes_per_second"]
    return out


def hodges_lehmann(d):
    """The median of every pairwise mean (d_i + d_j)/2 with i <= j, written
    out as the textbook defines it."""
    return statistics.median((a + b) / 2 for i, a in enumerate(d) for b in d[i:])


def drawn(summary, part="series", value="throughput"):
    """{(kind, way, placement, size): value} of what the summary says is drawn."""
    return {(s["kind"], s["way"], panel["placement"], p["size"]): p[value]
            for panel in summary["panels"] for s in panel[part] for p in s["points"]}


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "chart")

    def tearDown(self):
        self.dir.cleanup()

    def write_json(self, doc, name="input.json"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return path

    def summary(self, path=None):
        run = plot("--summary", "--format=json", path or FIXTURE)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def made_up(self, rates, sizes, placement="aligned", repetitions=1, visits=None, stretches=None, run=None,
                file="input.json", **context):
        """A sweep of warm copies written as the library writes one, with
        the throughput rates[way](size) in GB/s, each way's repetitions
        and then its aggregates in the order of rates.  Where rates[way](size)
        is a list, it is the repetitions themselves; visits and stretches,
        where given, are each repetition's visit and stretch counters
        (stretches a list, or a list by size); run, where given, the file's
        "run"; file, the file's name."""
        def stretches_at(given, size):
            return given.get(size) if isinstance(given, dict) else given
        runs = []
        for way, rate in rates.items():
            for n in sizes:
                name = f"warm/{way}/{placement}/{n}"
                given = rate(n)
                reps = list(given) if isinstance(given, list) else [given] * repetitions
                runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": len(reps),
                          "repetition_index": i, "bytes_per_second": r * 1e9,
                          **({"visit": float(visits[i])} if visits else {}),
                          **({"stretch": float(at[i])} if (at := stretches_at(stretches, n)) else {})}
                         for i, r in enumerate(reps)]
                if len(reps) > 1:
                    runs.append({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                                 "repetitions": len(reps), "aggregate_name": "median",
                                 "bytes_per_second": statistics.median(reps) * 1e9})
        context = {"host_name": "h", "cpu_model": "Test CPU", "ways": " ".join(rates), **context}
        return self.write_json({"context": context, "benchmarks": runs, **({"run": run} if run else {})}, file)


class Scripted(Scratch):
    """What a chart draws, read from the script gnuplot is given: each
    data block under the comment that says what it is."""

    def script(self, path, *args):
        """The script of the PNG drawn from path, through a gnuplot that
        keeps a copy of what it reads."""
        real, log = shutil.which("gnuplot"), os.path.join(self.dir.name, "script.gp")
        bin_dir = os.path.join(self.dir.name, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "gnuplot"), "w") as f:
            f.write(f"#!/bin/sh\ntee -a '{log}' | exec '{real}' \"$@\"\n")
        os.chmod(os.path.join(bin_dir, "gnuplot"), 0o755)
        if os.path.exists(log):
            os.unlink(log)
        run = plot(path, "-o", self.out, *args, env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"]))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("set terminal "), 2)  # the PNG's, then the SVG's
        return text[:text.index("set terminal ", 1)]

    @staticmethod
    def blocks(script):
        """{what: [[figure, ...] for each row]} of every data block."""
        found = dict(re.findall(r"^# ([^\n]*)\n\$d\d+ << EOD\n(.*?)^EOD$", script, re.M | re.S))
        return {what: [[float(x) for x in row.split()] for row in rows.splitlines()] for what, rows in found.items()}


class ThreadedRuns(Scripted):
    """Made-up runs with threads, as the sweep writes one with --threads or
    --scaling: every name ends in /threads:N."""

    def threaded(self, rates, sizes, **context):
        """rates[way](size, threads): each repetition's GB/s, all threads'
        bytes over the wall time."""
        runs = []
        counts = sorted({n for rate in rates.values() for n in rate.counts})
        for way, rate in rates.items():
            for size in sizes:
                for n in rate.counts:
                    reps = rate(size, n)
                    name = f"warm/{way}/aligned/{size}/manual_time/threads:{n}"
                    runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": len(reps),
                              "repetition_index": i, "threads": n, "bytes_per_second": r * 1e9,
                              "slowest_thread_bytes_per_second": r * 1e9 / n * 0.9,
                              "fastest_thread_bytes_per_second": r * 1e9 / n * 1.1} for i, r in enumerate(reps)]
                    runs.append({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                                 "repetitions": len(reps), "aggregate_name": "median", "threads": n,
                                 "bytes_per_second": statistics.median(reps) * 1e9})
        context = {"host_name": "h", "cpu_model": "Test CPU", "ways": " ".join(rates), "caches": CACHES,
                   "scaling": "true", "threads": " ".join(map(str, counts)), **context}
        return self.write_json({"context": context, "benchmarks": runs})

    class Rate:
        def __init__(self, at, spread=0.1, repetitions=16):
            self.at, self.spread, self.repetitions, self.counts = at, spread, repetitions, list(at)

        def __call__(self, size, n):
            return [self.at[n] + self.spread * (i - (self.repetitions - 1) / 2) for i in range(self.repetitions)]


def configure(argv):
    """The plot and the sweep the tests are given, from the command line;
    the rest of it, the tests named."""
    global PLOT, FIXTURE, NAMES
    PLOT, FIXTURE = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    NAMES = plot_modules.names(PLOT)
    return argv[3:]


def main():
    """One test file run as a program: its tests, or those named."""
    unittest.main(argv=sys.argv[:1] + configure(sys.argv), verbosity=2)


def every_file(argv):
    """Every plot_*_test.py beside this file, or the tests named in them."""
    names = configure(argv)
    sys.dont_write_bytecode = True  # no byte code left beside them
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromNames(names)
    else:
        files = sorted(glob.glob(os.path.join(TESTS, "plot_*_test.py")))
        suite = unittest.TestSuite(loader.loadTestsFromModule(importlib.import_module(os.path.basename(f)[:-3]))
                                   for f in files)
    sys.exit(not unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful())


if __name__ == "__main__":
    # this file again as the module the test files import, whose settings they read
    import plot_check
    plot_check.every_file(sys.argv)

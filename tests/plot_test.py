#!/usr/bin/env python3
"""copybench-plot on a small sweep and on made-up ones whose answers are
known, on hostile and broken input, interrupted, and with nowhere to write.

    plot_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import glob
import json
import math
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from functools import partial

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

    def made_up(self, rates, sizes, placement="aligned", repetitions=1, visits=None, **context):
        """A sweep of warm copies written as the library writes one, with
        the throughput rates[way](size) in GB/s, each way's repetitions
        and then its aggregates in the order of rates.  Where rates[way](size)
        is a list, it is the repetitions themselves; visits, where given, is
        each repetition's visit counter."""
        runs = []
        for way, rate in rates.items():
            for n in sizes:
                name = f"warm/{way}/{placement}/{n}"
                given = rate(n)
                reps = list(given) if isinstance(given, list) else [given] * repetitions
                runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": len(reps),
                          "repetition_index": i, "bytes_per_second": r * 1e9,
                          **({"visit": float(visits[i])} if visits else {})} for i, r in enumerate(reps)]
                if len(reps) > 1:
                    runs.append({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                                 "repetitions": len(reps), "aggregate_name": "median",
                                 "bytes_per_second": statistics.median(reps) * 1e9})
        context = {"host_name": "h", "cpu_model": "Test CPU", "ways": " ".join(rates), **context}
        return self.write_json({"context": context, "benchmarks": runs})


class Chart(Scratch):
    def test_draws_a_png_and_an_svg_of_the_size_asked_for(self):
        for width, height in ((800, 400), (1400, 900)):
            with self.subTest(size=f"{width}x{height}"):
                run = plot(FIXTURE, "-o", self.out, "--size", f"{width}x{height}")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertEqual(png_size(self.out + ".png"), (width, height))
                svg = ET.parse(self.out + ".svg").getroot()
                self.assertTrue(svg.tag.endswith("svg"))
                self.assertEqual((svg.get("width"), svg.get("height")), (str(width), str(height)))
                self.assertEqual(svg.get("viewBox"), f"0 0 {width} {height}")
                # every way is drawn: its legend text is in the picture
                text = "".join(svg_texts(self.out + ".svg"))
                for legend in ("REP MOVSB", "REP MOVSD", "register loop", "memcpy", "cold"):
                    self.assertIn(legend, text)
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["chart.png", "chart.svg"])

    def test_images_go_beside_the_input_under_its_name(self):
        # Run from anywhere, with no -o, it replaces nothing but the input's
        # own pair: not a chart of the same name where it was run from.
        elsewhere = tempfile.TemporaryDirectory()
        self.addCleanup(elsewhere.cleanup)
        with open(os.path.join(elsewhere.name, "sweep.png"), "w") as f:
            f.write("a chart the user keeps")
        cases = [("run.json", "run"), ("run.JSON", "run"), ("run", "run"), ("run.json.txt", "run.json.txt")]
        for name, images in cases:
            with self.subTest(name):
                path = self.write_json(fixture(), name)
                run = plot(path, cwd=elsewhere.name)
                self.assertEqual(run.returncode, 0, run.stderr)
                base = os.path.join(self.dir.name, images)
                self.assertEqual(png_size(base + ".png"), (1400, 900))
                self.assertTrue(ET.parse(base + ".svg").getroot().tag.endswith("svg"))
                self.assertEqual(sorted(os.listdir(elsewhere.name)), ["sweep.png"])
                for made in (path, base + ".png", base + ".svg"):
                    os.unlink(made)
        with open(os.path.join(elsewhere.name, "sweep.png")) as f:
            self.assertEqual(f.read(), "a chart the user keeps")

    def test_draws_the_median_of_every_benchmark_in_its_own_panel(self):
        expected = medians(fixture())
        summary = self.summary()
        for panel in summary["panels"]:
            # the caption says which placement the panel's figures are of
            self.assertIn({"aligned": "aligned", "odd": "odd offsets"}[panel["placement"]], panel["caption"])
        got = drawn(summary)
        self.assertEqual(got.keys(), expected.keys())
        for k, rate in expected.items():
            self.assertAlmostEqual(got[k], rate / 1e9, delta=rate / 1e9 * 1e-12, msg=k)

    def test_spread_is_the_least_and_the_most_repetition(self):
        reps, summary = repetitions(fixture()), self.summary()
        for bound, pick in (("min", min), ("max", max)):
            got = drawn(summary, value=bound)
            for k, rates in reps.items():
                self.assertAlmostEqual(got[k], pick(rates) / 1e9, delta=1e-12 * got[k], msg=(k, bound))

    def test_relative_view_divides_by_memcpy_at_the_same_size_and_placement(self):
        # the estimate of the ratio over the repetitions paired by index
        rounds, summary = by_round(fixture()), self.summary()
        got = drawn(summary, "relative", "ratio")
        want = {}
        for k, rates in rounds.items():
            ref = rounds[(k[0], "memcpy", k[2], k[3])]
            if k[1] != "memcpy":
                want[k] = math.exp(hodges_lehmann([math.log(rates[r] / ref[r]) for r in sorted(rates)]))
        self.assertEqual(got.keys(), want.keys())
        for k, ratio in want.items():
            self.assertAlmostEqual(got[k], ratio, delta=1e-12 * ratio, msg=k)
        # three repetitions give no interval
        self.assertEqual({p["low"] for panel in summary["panels"] for s in panel["relative"] for p in s["points"]},
                         {None})

    def test_title_and_cache_lines_come_from_the_run(self):
        context = fixture()["context"]
        run = plot(FIXTURE, "-o", self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        texts = svg_texts(self.out + ".svg")
        title = next(t for t in texts if t.startswith("copybench-sweep on "))
        for part in (context["host_name"], context["cpu_model"], context["date"][:10], "median of 3 repetitions"):
            self.assertIn(part, title)
        names = {1 << 10: "KiB", 1 << 20: "MiB"}
        largest = max(k[3] for k in medians(fixture()))
        for c in context["caches"]:
            # each data cache within the sizes drawn, at its size
            if c["type"] != "Instruction" and c["size"] <= largest:
                unit = max(u for u in names if c["size"] % u == 0)
                label = f"L{c['level']}{'d' if c['type'] == 'Data' else ''} {c['size'] // unit} {names[unit]}"
                self.assertIn(label, texts)
        # one relative panel under each placement's
        self.assertEqual(texts.count("relative to memcpy"), 2)

    def test_summary_forms_agree(self):
        summary = self.summary()
        points = {(p, k, w, str(n)): v for (k, w, p, n), v in drawn(summary).items()}
        lines = plot("--summary", "--format=csv", FIXTURE).stdout.splitlines()
        self.assertEqual(lines[0], "placement,kind,way,size,GB/s,least GB/s,most GB/s,relative to memcpy")
        self.assertEqual({tuple(line.split(",")[:4]): float(line.split(",")[4]) for line in lines[1:]}, points)
        text = plot("--summary", FIXTURE).stdout
        for place in summary["placements"]:
            for band in place["bands"]:
                self.assertRegex(text, rf"\n  {re.escape(band['band'])} +{band['fastest']} +{band['throughput']:.2f} ")

    def test_any_subset_plots(self):
        cases = [  # name, which benchmarks stay
            ("one way", lambda k: k[1] == "rep_movsb"),
            ("one placement", lambda k: k[2] == "aligned" and k[0] == "warm"),
            ("only cold", lambda k: k[0] == "cold"),
            ("a single size", lambda k: k[3] == 4096),
            ("one way at one size", lambda k: k[1] == "memcpy" and k[3] == 65535),
        ]
        for name, keep in cases:
            with self.subTest(name):
                doc = fixture()
                doc["benchmarks"] = [r for r in doc["benchmarks"] if keep(key(r))]
                path = self.write_json(doc)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(png_size(self.out + ".png"), (1400, 900))
                self.assertEqual(drawn(self.summary(path)).keys(), medians(doc).keys())

    def test_sizes_with_no_power_of_four_near_them(self):
        # the size axis then has a tic at the one power of two in its range
        for size, tic in ((8192, "8 KiB"), (2048, "2 KiB")):
            with self.subTest(size=size):
                run = plot(self.made_up({"memcpy": lambda n: 10}, [size]), "-o", self.out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(tic, svg_texts(self.out + ".svg"))


class Subset(Scratch):
    """--ways draws a subset of a run from the same file, without running
    it again."""

    def test_only_the_ways_named_and_their_figures_unchanged(self):
        everything = drawn(self.summary())
        for ways in (["rep_movsb"], ["avx2_stream", "memcpy", "rep_movsb"]):
            with self.subTest(ways=ways):
                run = plot("--summary", "--format=json", f"--ways={','.join(ways)}", FIXTURE)
                self.assertEqual(run.returncode, 0, run.stderr)
                found = json.loads(run.stdout)
                got = drawn(found)
                self.assertEqual(got, {k: v for k, v in everything.items() if k[1] in ways})
                # in the run's order, whatever the order asked
                self.assertEqual(list(found["placements"][0]["ways"]),
                                 [w for w in fixture()["context"]["ways"].split() if w in ways])
                run = plot(FIXTURE, "-o", self.out, f"--ways={','.join(ways)}")
                self.assertEqual(run.returncode, 0, run.stderr)
                context = fixture()["context"]
                legends = {w: context[f"way/{w}"].split(" | ")[0] for w in context["ways"].split()}
                texts = svg_texts(self.out + ".svg")
                self.assertEqual({w for w, legend in legends.items() if legend in texts}, set(ways))

    def test_a_way_the_run_does_not_have_is_refused(self):
        cases = [  # --ways, what the one line says
            ("memcpy,rep_movsx", "has no way rep_movsx (it has rep_movsb, rep_movsd, "),
            ("", "--ways names no way"),
            (",", "--ways names no way"),
        ]
        for ways, reason in cases:
            with self.subTest(ways=ways):
                for args in (["-o", self.out], ["--summary"]):
                    run = plot(FIXTURE, f"--ways={ways}", *args)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn(reason, run.stderr)
                    self.assertEqual(run.stdout, "")
                self.assertEqual(os.listdir(self.dir.name), [])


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


class Drawn(Scripted):
    def test_the_relative_row_is_clamped_to_half_and_twice(self):
        # avx2_stream at a tenth of memcpy, at 3x, at 1.1x, and exactly at
        # the edges
        ratio = {64: 0.1, 256: 3.0, 1024: 1.1, 4096: 0.5, 16384: 2.0}
        path = self.made_up({"memcpy": lambda n: 10, "avx2_stream": lambda n: 10 * ratio[n]}, list(ratio))
        script = self.script(path)
        drawn = self.blocks(script)
        self.assertEqual(drawn["relative aligned avx2_stream"],
                         [[64, 0.5], [256, 2.0], [1024, 1.1], [4096, 0.5], [16384, 2.0]])
        # only those beyond the edge are marked so
        self.assertEqual(drawn["relative aligned avx2_stream: beyond 0.5, at the edge"], [[64, 0.5]])
        self.assertEqual(drawn["relative aligned avx2_stream: beyond 2.0, at the edge"], [[256, 2.0]])
        self.assertIn("set yrange [0.5:2.0]", script)
        # grid lines at the summary's 5%, either side of 1x
        for at in (1 / 1.05, 1.05):
            self.assertRegex(script, rf"set arrow \d+ from graph 0, first {re.escape(repr(at))} to graph 1, ")
        # the throughputs themselves are not clamped
        self.assertEqual([row[:2] for row in drawn["throughput aligned avx2_stream"]],
                         [[n, 10 * r] for n, r in ratio.items()])

    def test_the_map_marks_real_level_and_undecided(self):
        # 16 rounds: memcpy 5% ahead in every round at 64; the two within
        # 0.2% of each other at 4096; at 1024 rep_movsb 10% ahead in half the
        # rounds and 10% behind in the others; at 4095 real again, but the
        # map shows powers of two only
        base = [10.0 + i % 5 for i in range(16)]
        reps = {64: {"memcpy": [r * 1.05 for r in base], "rep_movsb": base},
                4096: {"memcpy": base, "rep_movsb": [r * (1 + 0.002 * (i % 3 - 1)) for i, r in enumerate(base)]},
                1024: {"memcpy": base, "rep_movsb": [r * (1.1 if i % 2 else 1 / 1.1) for i, r in enumerate(base)]},
                4095: {"memcpy": base, "rep_movsb": [r * 1.05 for r in base]}}
        path = self.made_up({w: lambda n, w=w: reps[n][w] for w in ("memcpy", "rep_movsb")}, list(reps),
                            interleaving="rounds")
        drawn = self.blocks(self.script(path))
        maps = {what[len("map aligned "):]: [row[0] for row in rows] for what, rows in drawn.items()
                if what.startswith("map aligned ")}
        self.assertEqual(maps, {"memcpy: real lead": [64],
                                "memcpy: undecided": [1024], "rep_movsb: undecided": [1024],
                                "memcpy: level": [4096], "rep_movsb: level": [4096]})
        # one row per way shown, a cell an octave wide centred on its size
        cell = drawn["map aligned memcpy: real lead"][0]
        self.assertAlmostEqual(cell[2] * cell[3], 64 * 64)
        self.assertAlmostEqual(cell[3] / cell[2], 2)
        groups = {g["size"]: g for g in self.summary(path)["groups"]}
        # the leader first; at 1024 either of the two may lead by a hair
        self.assertEqual({n: (g["verdict"], sorted(g["leaders"])) for n, g in groups.items()},
                         {64: ("real", ["memcpy"]), 1024: ("undecided", ["memcpy", "rep_movsb"]),
                          4095: ("real", ["rep_movsb"]), 4096: ("level", ["memcpy", "rep_movsb"])})

    def test_a_level_group_names_every_way_level_with_its_leader(self):
        # memcpy leads rep_movsb by 0.1% and rep_movsd by 0.5% in every
        # round: all three level, any of them as good a choice; movq_loop 8%
        # ahead in half the rounds and 12% behind in the others is neither
        # level nor behind, and avx2_loop is 10% behind
        base = [10.0 + i % 5 for i in range(16)]
        share = {"memcpy": lambda i: 1.0, "rep_movsb": lambda i: 0.999, "rep_movsd": lambda i: 0.995,
                 "movq_loop": lambda i: 1.08 if i % 2 else 1 / 1.12, "avx2_loop": lambda i: 0.9}
        path = self.made_up({w: lambda n, f=f: [r * f(i) for i, r in enumerate(base)] for w, f in share.items()},
                            [4096], interleaving="rounds")
        group = self.summary(path)["groups"][0]
        self.assertEqual((group["verdict"], group["leaders"]), ("level", ["memcpy", "rep_movsb", "rep_movsd"]))
        maps = {what for what in self.blocks(self.script(path)) if what.startswith("map aligned ")}
        self.assertEqual(maps, {f"map aligned {w}: level" for w in ("memcpy", "rep_movsb", "rep_movsd")})

    def test_every_way_has_its_own_look_and_memcpy_is_drawn_last(self):
        families = {"rep_movsb": "string moves", "rep_movsd": "string moves", "memcpy": "C runtime",
                    "memmove": "C runtime", "avx2_loop": "vector loops"}
        colours = dict(zip(families, ("#1f77b4", "#17becf", "#d62728", "#7f7f7f", "#e377c2")))
        context = {f"way/{w}": f"{w} legend | {colours[w]} | {w} described | {f}" for w, f in families.items()}
        path = self.made_up({w: lambda n, r=i: 10 + r for i, w in enumerate(families)}, [64, 4096], **context)
        script = self.script(path)
        styles = dict(re.findall(r"keyentry with linespoints (.*) title '(\w+) legend'", script)[i][::-1]
                      for i in range(len(families)))
        looks = {w: dict(re.findall(r"(lc rgb|dt|pt) ('[^']*'|\S+)", styles[w])) for w in families}
        self.assertEqual(len({tuple(sorted(v.items())) for v in looks.values()}), len(families))
        for w, family in families.items():
            self.assertEqual(looks[w]["lc rgb"], f"'{colours[w]}'")
            # a family shares its dashes, and no other family has them
            for other, theirs in families.items():
                self.assertEqual(looks[w]["dt"] == looks[other]["dt"], family == theirs, (w, other))
        order = re.findall(r"^# throughput aligned (\w+)$", script, re.M)
        self.assertEqual(order[-1], "memcpy")
        self.assertEqual(sorted(order), sorted(families))


class Threads(Scripted):
    """A run with threads, as the sweep writes one with --threads or
    --scaling: every name ends in /threads:N; drawn and summarised by
    thread count."""

    MEMORY = 256 << 20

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

    def sweep(self, repetitions=16):
        # memcpy gains to 4 threads and no further; non-temporal stores gain
        # at every step, each step wholly apart
        return self.threaded({"memcpy": self.Rate({1: 10, 2: 19, 4: 30, 8: 30.05}, repetitions=repetitions),
                              "avx2_stream": self.Rate({1: 12, 2: 24, 4: 40, 8: 48}, repetitions=repetitions)},
                             [self.MEMORY])

    def test_who_wins_and_where_each_stops_gaining(self):
        found = self.summary(self.sweep())["threads"]
        self.assertEqual(len(found), 1)
        f = found[0]
        self.assertEqual((f["size"], f["band"], f["threads"]), (self.MEMORY, "over 16 MiB (memory)", [1, 2, 4, 8]))
        for at, n, throughput in (("fastest_at_least", 1, 12), ("fastest_at_most", 8, 48)):
            self.assertEqual((f[at]["fastest"], f[at]["next"], f[at]["verdict"]), ("avx2_stream", "memcpy", "real"))
            self.assertAlmostEqual(f[at]["throughput"], throughput)
            rates = [self.Rate({n: t})(self.MEMORY, n) for t in (throughput, {1: 10, 8: 30.05}[n])]
            self.assertAlmostEqual(f[at]["ratio"], math.exp(hodges_lehmann([math.log(a / b) for a, b in zip(*rates)])))
        # one record for each thread count: the ways of one count were timed in the same rounds
        self.assertEqual([(g["threads"], g["fastest"], g["verdict"]) for g in self.summary(self.sweep())["groups"]],
                         [(1, "avx2_stream", "real"), (2, "avx2_stream", "real"), (4, "avx2_stream", "real"),
                          (8, "avx2_stream", "real")])
        self.assertEqual({w: v["stops_gaining_from"] for w, v in f["ways"].items()}, {"memcpy": 4, "avx2_stream": None})
        self.assertAlmostEqual(f["ways"]["memcpy"]["one_thread_share"], 10 / 30.05)
        self.assertAlmostEqual(f["one_core_share"], 12 / 48)
        text = plot("--summary", self.sweep()).stdout
        self.assertRegex(text, r"\n  fastest at 1 thread: avx2_stream, 12\.00 GB/s; next memcpy, 10\.00: "
                               r"\+20% \(\+19% to \+2[01]%\), real\n")
        self.assertNotIn("tie", text)
        self.assertIn("  one thread reaches 25% of the bandwidth of 8 (the fastest way at each)\n", text)
        self.assertRegex(text, r"\n  memcpy +10\.00 +19\.00 +30\.00 +30\.05 +33% +4 threads\n")
        self.assertRegex(text, r"\n  avx2_stream +12\.00 +24\.00 +40\.00 +48\.00 +25% +gains up to 8\n")

    def test_a_step_lost_in_the_noise_is_not_the_end_of_the_gains(self):
        # 1 and 2 threads overlap, but 4 are wholly apart from both
        path = self.threaded({"memcpy": self.Rate({1: 10, 2: 10.1, 4: 30, 8: 30.05})}, [self.MEMORY])
        f = self.summary(path)["threads"][0]
        self.assertEqual(f["ways"]["memcpy"]["stops_gaining_from"], 4)

    def test_too_few_repetitions_tell_no_gain(self):
        # 3 against 3 can never be told apart: no step is a real gain
        f = self.summary(self.sweep(repetitions=3))["threads"][0]
        self.assertEqual({w: v["stops_gaining_from"] for w, v in f["ways"].items()}, {"memcpy": 1, "avx2_stream": 1})
        most = f["fastest_at_most"]
        self.assertEqual((most["fastest"], most["verdict"]), ("avx2_stream", "undecided"))

    def test_one_thread_count_is_one_group_of_that_count(self):
        path = self.threaded({"memcpy": self.Rate({4: 30}), "avx2_stream": self.Rate({4: 40})}, [self.MEMORY])
        self.assertEqual([(g["threads"], g["fastest"], g["verdict"]) for g in self.summary(path)["groups"]],
                         [(4, "avx2_stream", "real")])

    def test_a_size_at_a_caches_edge_is_in_no_band(self):
        # 16 MiB copies fill the 32 MiB L3 with source and destination
        path = self.threaded({"memcpy": self.Rate({1: 10, 2: 19})}, [16 << 20])
        self.assertEqual(self.summary(path)["threads"][0]["band"], "at the edge: L3 full")

    def test_drawn_against_threads_with_one_thread_times_the_count(self):
        path = self.sweep()
        drawn = self.blocks(self.script(path))
        self.assertEqual(drawn[f"{self.MEMORY} memcpy: all threads"], [[1, 10], [2, 19], [4, 30], [8, 30.05]])
        self.assertEqual(drawn[f"{self.MEMORY} memcpy: one times n"], [[1, 10], [2, 20], [4, 40], [8, 80]])
        self.assertEqual(drawn[f"{self.MEMORY} avx2_stream: one times n"], [[1, 12], [2, 24], [4, 48], [8, 96]])
        self.assertEqual(png_size(self.out + ".png"), (1400, 900))
        texts = svg_texts(self.out + ".svg")
        self.assertIn("one thread times the count", texts)
        # --ways draws a subset of it too
        drawn = self.blocks(self.script(path, "--ways=memcpy"))
        self.assertEqual({w.split(":")[0] for w in drawn}, {f"{self.MEMORY} memcpy"})


# Text as the layout test measures it in the SVG: from its anchor (the
# translate of its group: the baseline's start, middle or end, as its
# text-anchor says), an advance of 0.6 em a character, 0.3 em kept clear at
# each end, and from 0.8 em above the baseline to 0.2 em below, turned by
# the group's rotate about the anchor.  Two texts overlap where those boxes
# do; DejaVu Sans, which the terminals use, is narrower than 0.6 em in all
# but its widest letters.
ADVANCE, CLEAR, ASCENT, DESCENT = 0.6, 0.3, 0.8, 0.2


def svg_text_boxes(path):
    """[(text, corners)] of every text the SVG draws that is not blank."""
    found = []

    def walk(el, size, anchor, transform):
        tag = el.tag.rsplit("}", 1)[-1]
        size = float(el.get("font-size", size))
        anchor = el.get("text-anchor", anchor)
        transform = el.get("transform", transform) if tag == "g" else transform
        if tag != "text":
            for child in el:
                walk(child, size, anchor, transform)
            return
        text = "".join(el.itertext())
        if not text.strip():
            return
        m = re.fullmatch(r"translate\(([-\d.]+),([-\d.]+)\)(?: rotate\(([-\d.]+)\))?", transform)
        x, y, turn = float(m[1]), float(m[2]), math.radians(float(m[3] or 0))
        inked = ADVANCE * size * len(text)
        left = {"start": 0, "middle": -inked / 2, "end": -inked}[anchor] - CLEAR * size
        width = inked + 2 * CLEAR * size
        box = [(left, -ASCENT * size), (left + width, -ASCENT * size), (left + width, DESCENT * size),
               (left, DESCENT * size)]
        found.append((text, [(x + u * math.cos(turn) - v * math.sin(turn), y + u * math.sin(turn) + v * math.cos(turn))
                             for u, v in box], size, anchor, (x, y)))

    walk(ET.parse(path).getroot(), 10.0, "start", "translate(0,0)")
    return found


def overlap(p, q):
    """Whether two convex quadrilaterals overlap by more than half a pixel:
    no edge of either separates them."""
    for poly in (p, q):
        for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1]):
            nx, ny = y0 - y1, x1 - x0
            a, b = [nx * x + ny * y for x, y in p], [nx * x + ny * y for x, y in q]
            slack = 0.5 * math.hypot(nx, ny)
            if max(a) - slack <= min(b) or max(b) - slack <= min(a):
                return False
    return True


def svg_frames(path):
    """The plot frames the SVG draws, each (left, top, right, bottom): the
    black rectangles larger than any map cell."""
    frames = set()
    for el in ET.parse(path).getroot().iter():
        if el.tag.endswith("}path") and el.get("stroke") == "black":
            m = re.fullmatch(r"M([\d.]+),([\d.]+) L\1,([\d.]+) L([\d.]+),\3 L\4,\2 L\1,\2 Z\s*", el.get("d") or "")
            if m:
                x0, y0, y1, x1 = (float(v) for v in m.groups())
                if x1 - x0 > 60 and abs(y1 - y0) > 30:
                    frames.add((x0, min(y0, y1), x1, max(y0, y1)))
    return sorted(frames)


def lab(colour):
    """CIELAB of an sRGB #rrggbb, against D65 white."""
    linear = [(c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4)
              for c in (int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))]
    x, y, z = (sum(k * c for k, c in zip(row, linear)) / white for row, white in zip(
        ((0.4124, 0.3576, 0.1805), (0.2126, 0.7152, 0.0722), (0.0193, 0.1192, 0.9505)), (0.95047, 1.0, 1.08883)))
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116 for t in (x, y, z)]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def on_white(colour, alpha):
    return "#" + "".join(f"{round(255 - (255 - int(colour[i:i + 2], 16)) * alpha):02x}" for i in (1, 3, 5))


class Layout(Scripted):
    """The chart keeps its texts apart and labels every axis, for runs of
    few ways and many, few sizes and the default ones, caches of 512 KiB
    and 1 MiB L2, and threads, at 1400x900 and at half that."""

    LINUX = None  # a real run's context: its machine, ways, legends, colours and families
    WINDOWS = {"way/ucrtbase_memcpy": "UCRT memcpy | #aec7e8 | the Universal C Runtime's memcpy | C runtime",
               "way/vcruntime140_memcpy": "vcruntime140 memcpy | #ffbb78 | the Visual C++ runtime's memcpy | C runtime"}

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(os.path.dirname(FIXTURE), "sweep-context.json"), encoding="utf-8") as f:
            cls.LINUX = json.load(f)

    def context(self, ways, l2):
        context = dict(self.LINUX, **self.WINDOWS)
        context["ways"] = " ".join(ways)
        context["caches"] = [dict(c, size=l2) if c["level"] == 2 else c for c in context["caches"]]
        return context

    def sweep(self, ways, sizes, l2=1 << 20, placements=("aligned", "odd"), one_fastest=False, narrow=False):
        """Warm copies of every size, flushed and cold ones of those from 16
        KiB to 256 KiB (of every size where none is, as with --sizes), each
        of five repetitions, the ways' rates such that
        each placement's map has several ways in it, or one way fastest
        everywhere: a map of one row; narrow: every warm copy within a
        factor of two, between two powers of ten."""
        runs, timed_alone = [], [n for n in sizes if 16 << 10 <= n <= 256 << 10] or sizes
        for kind in ("warm", "flushed", "cold"):
            for w, way in enumerate(ways):
                for placement in placements:
                    for n in sizes if kind == "warm" else timed_alone:
                        # a rise to a peak and a fall past it, each way's peak elsewhere
                        rank = len(ways) - w if one_fastest else 1 + (w * 7 + n.bit_length()) % 5
                        at = (10 if kind == "warm" else 1) * rank * min(n, 1 << 16) / (1 << 16) ** 0.5 / 20
                        at = 20 + 3 * rank if narrow and kind == "warm" else at
                        name = f"{kind}/{way}/{placement}/{n}/manual_time"
                        runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": 5,
                                  "repetition_index": i, "bytes_per_second": at * (1 + 0.02 * i) * 1e9}
                                 for i in range(5)]
        return self.write_json({"context": self.context(ways, l2), "benchmarks": runs})

    def threads(self, ways):
        counts = {1: 40, 2: 80, 4: 150, 5: 155}
        rates = {w: Threads.Rate({n: r * (1 + 0.1 * i) for n, r in counts.items()}) for i, w in enumerate(ways)}
        return Threads.threaded(self, rates, [2 << 20, 64 << 20], **self.context(ways, 1 << 20))

    def check(self, path, size):
        run = plot(path, "-o", self.out, "--size", size)
        self.assertEqual(run.returncode, 0, run.stderr)
        svg = self.out + ".svg"
        width, height = (int(v) for v in size.split("x"))
        boxes = svg_text_boxes(svg)
        for i, (text, box, _, _, _) in enumerate(boxes):
            for x, y in box:
                self.assertTrue(-0.5 <= x <= width + 0.5 and -0.5 <= y <= height + 0.5, f"{text!r} leaves the image")
            for other, theirs, _, _, _ in boxes[i + 1:]:
                self.assertFalse(overlap(box, theirs), f"{text!r} runs into {other!r}")
        frames = svg_frames(svg)
        self.assertGreater(len(frames), 0)
        labelled = {}
        for frame in frames:
            x0, y0, x1, y1 = frame
            ys = {t for t, _, s, anchor, (x, y) in boxes if anchor == "end" and x0 - 20 * s <= x < x0
                  and y0 - s <= y <= y1 + s}
            xs = {t for t, _, s, _, (x, y) in boxes if x0 - s <= x <= x1 + s and y1 < y <= y1 + 2 * s}
            self.assertGreaterEqual(len(ys), 2, f"the frame at {frame} has {sorted(ys)} on its y axis")
            labelled[frame] = len(xs) >= 2
        for frame, has in labelled.items():
            # or the frame right under it, of the same width, has them for both
            below = [f for f in frames if f[0] == frame[0] and f[2] == frame[2] and 0 < f[1] - frame[3] < 0.05 * height]
            self.assertTrue(has or any(labelled[f] for f in below), f"the frame at {frame} has no sizes under it")

    def test_no_text_runs_into_another_and_every_axis_is_labelled(self):
        linux = self.LINUX["ways"].split()
        windows = [w for w in linux if w != "avx512_loop"] + ["ucrtbase_memcpy", "vcruntime140_memcpy"]
        default = [1 << e for e in range(28)] + [13, 4095, 65535]
        cases = [  # what, the run
            ("few ways, the default sizes, a 512 KiB L2",
             lambda: self.sweep(["memcpy", "rep_movsb"], default, 512 << 10)),
            ("few ways, few sizes, a narrow range",
             lambda: self.sweep(["memcpy", "rep_movsb"], [4096, 1 << 20], narrow=True)),
            ("every way, few sizes, a short map", lambda: self.sweep(linux, [4096, 1 << 20], one_fastest=True)),
            ("a Windows run's 12 ways, few sizes, a short map",
             lambda: self.sweep(windows, [4096, 1 << 20], one_fastest=True)),
            ("every way, the default sizes, a 512 KiB L2", lambda: self.sweep(linux, default, 512 << 10)),
            ("every way, the default sizes, a 1 MiB L2", lambda: self.sweep(linux, default)),
            ("one placement, the default sizes", lambda: self.sweep(linux, default, placements=("aligned",))),
            ("threads", lambda: self.threads(linux)),
            ("threads, few ways", lambda: self.threads(["memcpy", "avx2_stream"])),
        ]
        for what, made in cases:
            path = made()
            for size in ("1400x900", "700x450"):
                with self.subTest(what, size=size):
                    self.check(path, size)

    def test_a_light_cell_looks_like_no_other_ways_cell(self):
        # In 16 rounds, each way fastest by a real lead at one size, level
        # with the next way at the next (0.3% apart, the interval within
        # 2%) and undecided against it at the one after (10% ahead and
        # behind in turn): every way has cells of all three kinds.
        ways = self.LINUX["ways"].split() + ["ucrtbase_memcpy", "vcruntime140_memcpy"]
        sizes = [1 << e for e in range(3 * len(ways))]
        rounds = range(16)
        slow, high = [10.0 + r % 5 for r in rounds], [30.0 + r % 5 for r in rounds]
        level = [18.0 + r % 5 for r in rounds]
        level_next = [x * (1 + 0.003 * (r % 3 - 1)) for r, x in zip(rounds, level)]
        swung = [x * (1.1 if r % 2 else 1 / 1.1) for r, x in zip(rounds, level)]

        def rate(i, n):
            e = n.bit_length() - 1
            mine, previous = e - 3 * i, e - 3 * ((i - 1) % len(ways))
            return (high if mine == 0 else level if mine in (1, 2)
                    else level_next if previous == 1 else swung if previous == 2 else slow)
        path = self.made_up({w: partial(rate, i) for i, w in enumerate(ways)}, sizes,
                            **dict(self.context(ways, 1 << 20), interleaving="rounds"))
        script = self.script(path)
        blocks = dict((name, what) for what, name in re.findall(r"^# (map aligned [^\n]*)\n(\$d\d+) << EOD$",
                                                                script, re.M))
        drawn = {}  # each block's clauses: a light cell is two, its ground and its hatching
        for name, fill, colour in re.findall(r"(\$d\d+) using 1:2:3:4:5:6 with boxxyerror (fs [^\n]*?) ?lc rgb "
                                             r"'(#[0-9a-f]{6})'", script):
            drawn.setdefault(name, []).append((fill, colour))
        looks, light = {}, {}  # way: {(texture, colour)} of all its cells, and of its light ones
        for name, clauses in drawn.items():
            way = blocks[name][len("map aligned "):].split(":")[0]
            hatched = [colour for fill, colour in clauses if "pattern" in fill]
            solid = [(float(m[1]), colour) for fill, colour in clauses
                     for m in [re.match(r"fs (?:transparent )?solid ([\d.]+)", fill)] if m]
            look = (("hatched", hatched[-1]) if hatched else ("plain", on_white(solid[-1][1], solid[-1][0])) if solid
                    else ("hollow", clauses[-1][1]))
            looks.setdefault(way, set()).add(look)
            if blocks[name].endswith(": level"):
                light.setdefault(way, set()).add(look)
        self.assertEqual(sorted(light), sorted(ways))
        self.assertEqual({w: sorted(t for t, _ in cells) for w, cells in looks.items()},
                         {w: ["hatched", "hollow", "plain"] for w in ways})
        # alike: the same texture, and colours less than 20 apart in CIELAB
        for way, mine in ((w, look) for w, theirs in light.items() for look in theirs):
            for other, cell in ((o, c) for o, cells in looks.items() if o != way for c in cells):
                alike = mine[0] == cell[0] and math.dist(lab(mine[1]), lab(cell[1])) < 20
                self.assertFalse(alike, f"{way}'s light cell {mine} looks like {other}'s {cell}")


class Title(Scratch):
    def test_interleaved_only_when_the_run_says_so(self):
        cases = [  # context's interleaving, whether the title says interleaved, what it counts
            ("random", True, "median of 3 repetitions"),
            ("none", False, "median of 3 repetitions"),
            (None, False, "median of 3 repetitions"),
            ("rounds", False, "median of 3 rounds"),
        ]
        for interleaving, said, counted in cases:
            with self.subTest(interleaving=interleaving):
                context = {"interleaving": interleaving} if interleaving else {}
                path = self.made_up({"memcpy": lambda n: 10}, [64, 4096], repetitions=3, **context)
                title = self.summary(path)["title"]
                self.assertIn(counted, title)
                self.assertEqual("interleaved" in title, said, title)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(title, svg_texts(self.out + ".svg"))


class Footprint(Scratch):
    """A warm copy of N bytes keeps 2N in the caches: source and
    destination."""

    def test_bands_and_cache_lines_are_at_half_each_cache(self):
        c1, c2, c3 = 32 << 10, 1 << 20, 32 << 20
        edges = [255, 256, c1 // 2 - 1, c1 // 2, c1 // 2 + 1, c2 // 2, c2 // 2 + 1, c3 // 2, c3 // 2 + 1]
        # rep_movsb far ahead at the sizes whose 2N is a cache's whole size:
        # at the edge, in no band, so that no band's figure rests on them
        at_edge = {c1 // 2, c2 // 2, c3 // 2}
        path = self.made_up({"memcpy": lambda n: 10, "rep_movsb": lambda n: 100 if n in at_edge else 8}, edges,
                            caches=CACHES, repetitions=16)
        found = self.summary(path)
        bands = found["placements"][0]["bands"]
        self.assertEqual([(b["band"], b["sizes"]) for b in bands], [
            ("under 256 B", [255, 255]),
            ("256 B to under 16 KiB (L1d)", [256, c1 // 2 - 1]),
            ("over 16 KiB to under 512 KiB (L2)", [c1 // 2 + 1, c1 // 2 + 1]),
            ("over 512 KiB to under 16 MiB (L3)", [c2 // 2 + 1, c2 // 2 + 1]),
            ("over 16 MiB (memory)", [c3 // 2 + 1, c3 // 2 + 1]),
        ])
        self.assertEqual({(b["fastest"], b["throughput"]) for b in bands}, {("memcpy", 10)})
        self.assertEqual(found["placements"][0]["edges"],
                         [{"size": c1 // 2, "cache": "L1d"}, {"size": c2 // 2, "cache": "L2"},
                          {"size": c3 // 2, "cache": "L3"}])
        # each edge size's own verdict is still given, as an edge
        self.assertEqual({g["size"]: g["fastest"] for g in found["groups"] if g["size"] in at_edge},
                         dict.fromkeys(at_edge, "rep_movsb"))
        text = plot("--summary", path).stdout
        self.assertRegex(text, r"\n  512 KiB, at the edge \(L2 full\) +rep_movsb +100\.00 +memcpy +10\.00 ")
        self.assertIn("where 2N is a cache's whole size the copy is at the edge", text)
        self.assertEqual([(c["cache"], c["bytes"], c["drawn_at"]) for c in found["caches"]],
                         [("L1d 32 KiB", c1, c1 // 2), ("L2 1 MiB", c2, c2 // 2), ("L3 32 MiB", c3, c3 // 2)])
        text = plot("--summary", path).stdout
        self.assertRegex(text, r"\n  over 16 MiB \(memory\) .*\n  \(.*source plus destination.*\)\n")
        run = plot(path, "-o", self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        panels = cache_lines(self.out + ".svg")
        self.assertEqual(len(panels), 3)  # the fastest at each size, throughput, and relative to memcpy
        for lines in panels:
            self.assertEqual(len(lines), 3, lines)
            for n, cache in zip(sorted(lines), (c1, c2, c3)):
                self.assertAlmostEqual(math.log2(n), math.log2(cache / 2), delta=0.05, msg=lines)
        texts = svg_texts(self.out + ".svg")
        for label in ("L1d 32 KiB", "L2 1 MiB", "L3 32 MiB"):
            self.assertEqual(texts.count(label), 1)  # once, above the column
        self.assertIn("src + dest fill a cache", texts)
        self.assertIn("a size on it: at the edge, in no band", texts)


class Paired(unittest.TestCase):
    """The paired estimate, its interval and the verdict (paired.py), on
    log ratios whose answers are known: counted here, from the textbook's
    table, by hand, and by SciPy where the system's Python has it."""

    def setUp(self):
        self.paired = plot_modules.load(PLOT, "paired")

    def test_the_critical_count_by_every_sign_choice_and_the_table(self):
        # P(T+ <= k) over all 2^n ways of giving ranks 1..n a sign, counted
        # here one choice at a time; k the largest with it at most 0.005
        def counted(n):
            sums = [sum(r for r, up in zip(range(1, n + 1), signs) if up)
                    for signs in __import__("itertools").product((False, True), repeat=n)]
            return max((k for k in range(n * (n + 1) // 2 + 1) if sum(t <= k for t in sums) / 2 ** n <= 0.005),
                       default=-1)
        # The two-sided 1% critical values of the signed-rank statistic in
        # the textbook's table: n = 8 rejects at T <= 0 (1/256), n = 9 at
        # T <= 1 (2/512; T <= 2 is 3/512), n = 10 at 3 (5/1024; 4 is
        # 7/1024), n = 11 at 5; seven rounds or fewer never (1/128 > 0.005).
        table = {1: -1, 2: -1, 5: -1, 6: -1, 7: -1, 8: 0, 9: 1, 10: 3, 11: 5}
        for n, k in table.items():
            with self.subTest(n=n):
                self.assertEqual(counted(n), k)
                self.assertEqual(self.paired.critical_k(n), k)
        self.assertEqual(self.paired.fewest_rounds(), 8)

    def test_intervals_known_by_hand_with_ties_and_zeros(self):
        cases = [  # d, estimate, low, high, verdict at 2%
            # n = 8, k = 0: the interval is the least and the most of the 36
            # Walsh averages, 0 and 1; sorted they are 0, 0.125 x2, 0.25 x6,
            # 0.375 x6, 0.5 x8, 0.625 x4, 0.75 x6, 1 x3: the 18th and 19th
            # 0.5.  The low end is a ratio of exactly 1: not real
            ([0, 0.25, 0.25, 0.5, 0.5, 0.5, 1, 1], 0.5, 0, 1, "undecided"),
            # n = 10, k = 3: W_4 and W_52 of 55 averages: 0.25 x15, 0.375 x25,
            # 0.5 x15; the 28th 0.375
            ([0.25] * 5 + [0.5] * 5, 0.375, 0.25, 0.5, "real"),
            # every round the same: an interval of one point
            ([-0.25] * 16, -0.25, -0.25, -0.25, "undecided"),
            # seven rounds: no interval, however far apart
            ([0.5] * 7, 0.5, None, None, "undecided"),
        ]
        for d, estimate, low, high, verdict in cases:
            with self.subTest(d=d):
                e = self.paired.estimate(d)
                self.assertEqual((e.rounds, e.log_ratio, e.low, e.high), (len(d), estimate, low, high))
                self.assertEqual(self.paired.verdict(e, 0.02), verdict)
        self.assertEqual(self.paired.estimate([0.5] * 7).ratio_low, None)

    def test_each_verdict_at_the_edges_of_its_rule(self):
        log = math.log
        cases = [  # name, the interval's ends as ratios (eight rounds: the least and the most), verdict at 2%
            ("within the margin", (0.99, 1.0199), "level"),
            ("just past its top", (0.99, 1.0201), "undecided"),
            ("just inside its bottom", (0.9801, 1.01), "level"),
            ("just past its bottom", (0.9799, 1.01), "undecided"),
            ("above 1, within the margin: level first", (1.001, 1.0199), "level"),
            ("above 1, just past the margin", (1.001, 1.0201), "real"),
            ("the low end exactly 1", (1.0, 1.5), "undecided"),
            ("the low end just above 1", (1.0000001, 1.5), "real"),
            ("wholly below 1", (0.5, 0.9), "undecided"),
        ]
        for name, (low, high), verdict in cases:
            with self.subTest(name):
                e = self.paired.estimate([log(low), log(high)] + [(log(low) + log(high)) / 2] * 6)
                self.assertAlmostEqual(e.ratio_low, low, delta=1e-15)
                self.assertAlmostEqual(e.ratio_high, high, delta=1e-15)
                self.assertEqual(self.paired.verdict(e, 0.02), verdict)
        # a wider margin makes the same lead level
        e = self.paired.estimate([log(1.03)] * 16)
        self.assertEqual((self.paired.verdict(e, 0.02), self.paired.verdict(e, 0.05)), ("real", "level"))

    def test_against_scipy(self):
        # The interval is the set of shifts the signed-rank test does not
        # reject: d less a shift just inside either end gives p >= 0.01, just
        # outside p < 0.01 (SciPy's exact count up to 50 rounds, its normal
        # approximation above, as the interval's k is made there).
        scipy_python = "/usr/bin/python3"
        if subprocess.run([scipy_python, "-c", "import scipy.stats"], capture_output=True).returncode != 0:
            self.skipTest(f"{scipy_python} has no SciPy")
        script = """
import json, random, sys
import numpy
from scipy.stats import wilcoxon
sys.path.insert(0, sys.argv[1])
import plot_modules
paired = plot_modules.load(sys.argv[2], "paired")
rng = random.Random(22)
out = []
for n in (8, 9, 10, 16, 23, 50, 51, 64, 120):
    d = [rng.gauss(0.01, 0.03) for _ in range(n)]
    e = paired.estimate(d)
    walsh = numpy.add.outer(d, d)[numpy.triu_indices(n)] / 2
    w = sorted(walsh)
    method = dict(method="exact") if n <= 50 else dict(method="approx", correction=False)
    k = paired.critical_k(n)
    p = {}
    for name, end, at in (("low", e.low, k), ("high", e.high, len(w) - 1 - k)):
        gap = min(abs(w[at] - w[i]) for i in (at - 1, at + 1) if 0 <= i < len(w) and w[i] != w[at]) / 4
        inside = end + gap if name == "low" else end - gap
        outside = end - gap if name == "low" else end + gap
        p[name] = [float(wilcoxon([x - s for x in d], **method).pvalue) for s in (inside, outside)]
    out.append({"n": n, "estimate": e.log_ratio, "direct": float(numpy.median(walsh)), "p": p})
print(json.dumps(out))
"""
        run = subprocess.run([scipy_python, "-B", "-c", script, TESTS, PLOT], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = json.loads(run.stdout)
        self.assertEqual(len(found), 9)
        for case in found:
            with self.subTest(n=case["n"]):
                self.assertAlmostEqual(case["estimate"], case["direct"], delta=1e-15)
                for end, (inside, outside) in case["p"].items():
                    self.assertGreaterEqual(inside, 0.01, end)
                    self.assertLess(outside, 0.01, end)


class RankTest(unittest.TestCase):
    """The rank test that tells one way's thread counts apart (they are not
    timed in the same rounds): real where the two-sided Mann-Whitney U test
    over the two counts' repetitions gives p < 0.05, with the p-values the
    tables of U give."""

    @staticmethod
    def normal_p(m, n):
        # two wholly apart sides, by the normal approximation with its
        # continuity correction, as the test takes it beyond 8 each
        return math.erfc((m * n / 2 - 0.5) / math.sqrt(m * n * (m + n + 1) / 12) / math.sqrt(2))

    CASES = [  # name, the faster's repetitions, the other's, p, whether real, repetitions an answer needs
        ("wholly apart, 5 each", [10.0, 10.1, 10.2, 10.3, 10.4], [9.0, 9.1, 9.2, 9.3, 9.4], 2 / 252, True, None),
        ("apart by 0.1%, 5 each", [10.010, 10.011, 10.012, 10.013, 10.014], [10.0, 10.001, 10.002, 10.003, 10.004],
         2 / 252, True, None),
        # U = 10 of 25: P(U <= 10) = 87/252 for 5 and 5
        ("interleaved, 5 each", [2.0, 4.0, 6.0, 8.0, 10.0], [1.0, 3.0, 5.0, 7.0, 9.0], 174 / 252, False, "more"),
        # 3 and 3 cannot reach 0.05 at all: at best 2/20; 4 and 4 can, 2/70
        ("too few, 3 each, 50% apart", [15.0, 15.1, 15.2], [10.0, 10.1, 10.2], 0.1, False, 4),
        ("one each, 20% apart", [12.0], [10.0], 1.0, False, 4),
        ("level, 5 each", [10.0] * 5, [10.0] * 5, 1.0, False, None),
        ("wholly apart, 10 each", [10 + i / 100 for i in range(10)], [9 + i / 100 for i in range(10)],
         normal_p(10, 10), True, None),
    ]

    def test_a_lead_is_real_only_where_the_rank_test_says_so(self):
        ranktest = plot_modules.load(PLOT, "ranktest")  # SciPy's test where this Python has it, else the plot's own
        for name, faster, other, p, real, needed in self.CASES:
            with self.subTest(name):
                lead = ranktest.lead(faster, other)
                self.assertAlmostEqual(lead.p, p, delta=1e-9 * p)
                self.assertEqual(lead.real, real)
                if needed == "more":
                    self.assertGreater(lead.needed, len(faster))
                else:
                    self.assertEqual(lead.needed, needed)

    def test_scipy_and_the_plots_own_test_agree(self):
        # where the system's Python has SciPy, its answers beside this one's
        scipy_python = "/usr/bin/python3"
        if subprocess.run([scipy_python, "-c", "import scipy.stats"], capture_output=True).returncode != 0:
            self.skipTest(f"{scipy_python} has no SciPy")
        rng = __import__("random").Random(16)
        # repetitions of 1 to 12, some tied, so that both the exact count and
        # the normal approximation are reached
        samples = [[[round(rng.gauss(10 + (side == 0), 1), 1) for _ in range(1 + n % 12)] for side in (0, 1)]
                   for n in range(24)]
        script = ("import json, sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "import plot_modules\n"
                  "m = plot_modules.load(sys.argv[2], 'ranktest')\n"
                  "pairs = json.loads(sys.argv[3])\n"
                  "print(json.dumps([m.ENGINE] + [[m.own_p(a, b), m.p_value(a, b)] for a, b in pairs]))\n")
        # -B: no byte code beside the module
        run = subprocess.run([scipy_python, "-B", "-c", script, TESTS, PLOT, json.dumps(samples)], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        engine, *answers = json.loads(run.stdout)
        self.assertTrue(engine.startswith("SciPy's"), engine)
        self.assertEqual(len(answers), len(samples))
        for mine, theirs in answers:
            self.assertAlmostEqual(mine, theirs, delta=1e-12)


class Verdicts(Scratch):
    """The verdicts of the summary on made-up rounds whose answer is known."""

    ROUNDS = 16
    # the machine's speed in each round, 1x to 2x in a shuffled order,
    # shared by every way of the round
    SWING = [1 + (r * 7 % 16) / 15 for r in range(ROUNDS)]

    def rounds(self, ways, **context):
        """A run in rounds of ways[way](round) GB/s at one size."""
        return self.made_up({w: lambda n, f=f: [f(r) for r in range(self.ROUNDS)] for w, f in ways.items()}, [4096],
                            **{"interleaving": "rounds", **context})

    def group(self, path, *args):
        run = plot("--summary", "--format=json", *args, path)
        self.assertEqual(run.returncode, 0, run.stderr)
        groups = json.loads(run.stdout)["groups"]
        self.assertEqual(len(groups), 1)
        return groups[0]

    def test_a_small_lead_under_a_common_speed_swing_is_real(self):
        memcpy = [10 * s for s in self.SWING]
        movsb = [10 * s * 1.03 * (1 + 0.002 * (r % 5 - 2)) for r, s in enumerate(self.SWING)]
        # each way's repetitions alone overlap: unpaired, the rank test cannot
        # tell the two apart
        self.assertFalse(plot_modules.load(PLOT, "ranktest").lead(movsb, memcpy).real)
        path = self.rounds({"memcpy": memcpy.__getitem__, "rep_movsb": movsb.__getitem__})
        g = self.group(path)
        self.assertEqual({k: g[k] for k in ("kind", "placement", "size", "threads", "verdict", "leaders", "rounds")},
                         {"kind": "warm", "placement": "aligned", "size": 4096, "threads": 1, "verdict": "real",
                          "leaders": ["rep_movsb"], "rounds": 16})
        d = [math.log(a / b) for a, b in zip(movsb, memcpy)]
        self.assertAlmostEqual(g["ratio"], math.exp(hodges_lehmann(d)), delta=1e-12)
        self.assertTrue(1.02 < g["low"] < g["ratio"] < g["high"] < 1.04, g)
        text = plot("--summary", path).stdout
        self.assertRegex(text, r"\n  over 255 B +rep_movsb .* \+3% \(\+[23]% to \+[34]%\) +real +16\n")
        self.assertIn("Each round timed every way of a group", text)
        self.assertNotIn("tie", text)

    def test_level_and_undecided(self):
        base = [10 * s for s in self.SWING]
        cases = [  # name, rep_movsb's rounds against memcpy's, the verdict, the leading ways in either order
            # within 0.1% in every round
            ("level", lambda r: base[r] * (1 + 0.001 * (r % 3 - 1)), "level", ["memcpy", "rep_movsb"]),
            # 1% ahead, but 5% ahead and 5% behind in turn: the interval
            # spans 0.96 to 1.06
            ("undecided", lambda r: base[r] * 1.01 * (1.05 if r % 2 else 1 / 1.05), "undecided",
             ["memcpy", "rep_movsb"]),
        ]
        for name, movsb, verdict, leaders in cases:
            with self.subTest(name):
                g = self.group(self.rounds({"memcpy": base.__getitem__, "rep_movsb": movsb}))
                self.assertEqual((g["verdict"], sorted(g["leaders"])), (verdict, leaders))
                self.assertLess(g["low"], 1)

    def test_the_level_margin_from_the_run_or_the_command_line(self):
        ahead = {"memcpy": lambda r: 10 * self.SWING[r], "rep_movsb": lambda r: 10.3 * self.SWING[r]}
        cases = [  # the run's level_margin, --level-margin, the margin used, the verdict on a 3% lead
            (None, None, 0.02, "real"),
            ("5%", None, 0.05, "level"),
            ("5%", "1", 0.01, "real"),
            (None, "3.5%", 0.035, "level"),
        ]
        for run_margin, flag, margin, verdict in cases:
            with self.subTest(run=run_margin, flag=flag):
                path = self.rounds(ahead, **({"level_margin": run_margin} if run_margin else {}))
                args = [f"--level-margin={flag}"] if flag else []
                self.assertEqual(self.group(path, *args)["verdict"], verdict)
                found = json.loads(plot("--summary", "--format=json", *args, path).stdout)
                self.assertEqual(found["statistics"]["level_margin"], margin)
                self.assertIn(f"within ±{100 * margin:g}% (checked first", plot("--summary", *args, path).stdout)
        for bad in ("50", "-1", "two", ""):
            with self.subTest(bad=bad):
                run = plot("--summary", f"--level-margin={bad}", self.rounds(ahead))
                self.assertEqual(run.returncode, 2)
                self.assertIn("--level-margin wants a percentage from 0 up to 50", run.stderr)

    def test_ways_of_one_code_are_one_way_in_the_contest(self):
        # memmove is memcpy's code: ahead of all by chance, it is no leader
        ways = {"rep_movsb": lambda r: 10.3 * self.SWING[r], "memcpy": lambda r: 10 * self.SWING[r],
                "memmove": lambda r: 11 * self.SWING[r]}
        path = self.rounds(ways, **{"same_code/memmove": "memcpy"})
        g = self.group(path)
        self.assertEqual((g["fastest"], g["next"], g["verdict"]), ("rep_movsb", "memcpy", "real"))
        text = plot("--summary", path).stdout
        self.assertEqual(text.count("memmove runs memcpy's code"), 1, text)
        self.assertEqual(json.loads(plot("--summary", "--format=json", path).stdout)["statistics"]["same_code"],
                         {"memmove": "memcpy"})
        # without the entry it leads
        self.assertEqual(self.group(self.rounds(ways))["fastest"], "memmove")

    def test_a_settings_open_question_leaves_the_group_undecided(self):
        # rep_movsb 10% ahead of all; memcpy under a setting of glibc's
        # tunables 5% ahead of memcpy in half the rounds and 5% behind in the
        # rest: whether it is faster, slower or level is open, and so the
        # group is, as the sweep holds it.
        ways = {"rep_movsb": lambda r: 11 * self.SWING[r], "memcpy": lambda r: 10 * self.SWING[r],
                "memcpy@nt=8 MiB": lambda r: 10 * self.SWING[r] * (1.05 if r % 2 else 0.95)}
        setting = {"tunable/memcpy@nt=8 MiB": "glibc.cpu.x86_non_temporal_threshold=0x800000"}
        g = self.group(self.rounds(ways, **setting))
        self.assertEqual((g["fastest"], g["next"], g["verdict"]), ("rep_movsb", "memcpy", "undecided"))
        # a way like any other without the entry: the lead is real
        self.assertEqual(self.group(self.rounds(ways))["verdict"], "real")
        # its question decided, level with memcpy: so is the group
        ways["memcpy@nt=8 MiB"] = lambda r: 10.01 * self.SWING[r]
        self.assertEqual(self.group(self.rounds(ways, **setting))["verdict"], "real")

    def test_a_run_not_in_rounds_is_paired_by_repetition_index(self):
        path = self.made_up({"memcpy": lambda n: [10.0] * 8, "rep_movsb": lambda n: [11.0] * 8}, [4096])
        text = plot("--summary", path).stdout
        self.assertIn("This run was not made in rounds: a comparison pairs the ways' repetitions by repetition index",
                      text)
        self.assertEqual(self.group(path)["verdict"], "real")
        found = json.loads(plot("--summary", "--format=json", path).stdout)
        self.assertEqual(found["statistics"]["pairing"], "repetition index")

    def test_the_interval_counts_visits_where_the_run_has_them(self):
        # Each visit's two rounds alike, as a tiny copy's speed state holds
        # through a visit: rep_movsb 20% ahead in six of eight visits, level
        # in two.  Sixteen rounds taken as sixteen units call the lead real;
        # eight visits (a 99% interval from their least to their most) do not.
        states = [1.2, 1.2, 1.0, 1.2, 1.2, 1.0, 1.2, 1.2]
        ways = {"memcpy": lambda n: [10.0] * 16, "rep_movsb": lambda n: [10.0 * states[i // 2] for i in range(16)]}
        self.assertEqual(self.group(self.made_up(ways, [4096], interleaving="rounds"))["verdict"], "real")
        found = self.group(self.made_up(ways, [4096], visits=[i // 2 for i in range(16)], interleaving="rounds"))
        self.assertEqual((found["verdict"], found["rounds"]), ("undecided", 16))
        self.assertAlmostEqual(found["low"], 1.0, delta=1e-12)
        self.assertAlmostEqual(found["high"], 1.2, delta=1e-12)
        # a visit's figure is the median of its rounds: three rounds, one wild
        visits = [0, 0, 0] + [1 + i // 2 for i in range(14)]
        rates = [10.0, 10.0, 50.0] + [10.0] * 14
        odd = self.made_up({"memcpy": lambda n: [10.0] * 17, "rep_movsb": lambda n: rates}, [4096], visits=visits,
                           interleaving="rounds")
        self.assertEqual((self.group(odd)["verdict"], self.group(odd)["ratio"]), ("level", 1.0))

    def test_a_band_pairs_its_sizes_round_by_round(self):
        # two sizes with 16 and 20 rounds: the band's 16 rounds each the
        # geometric mean of the sizes' same rounds
        rates = {"memcpy": {256: [10 * s for s in self.SWING], 1024: [20.0 + r for r in range(20)]},
                 "rep_movsb": {256: [10.5 * s for s in self.SWING], 1024: [19.0 + r * 1.1 for r in range(20)]}}
        path = self.made_up({w: lambda n, w=w: rates[w][n] for w in rates}, [256, 1024], interleaving="rounds")
        band = self.summary(path)["placements"][0]["bands"][0]
        figure = {w: [math.sqrt(v[256][r] * v[1024][r]) for r in range(16)] for w, v in rates.items()}
        d = [math.log(a / b) for a, b in zip(figure[band["fastest"]], figure[band["next"]])]
        self.assertEqual((band["sizes"], band["rounds"]), ([256, 1024], 16))
        self.assertAlmostEqual(band["ratio"], math.exp(hodges_lehmann(d)), delta=1e-12)
        self.assertAlmostEqual(band["throughput"], statistics.median(figure[band["fastest"]]), delta=1e-12)


class Mix(Scratch):
    """A run's replay of a traced program's copies, summarised as what it
    means for the program: each way's copy time against memcpy's, and that
    times the share of the program's time its copies took."""

    ROUNDS = 16
    SWING = Verdicts.SWING

    def mix_run(self, ways, share="0.2"):
        runs = []
        for way, f in ways.items():
            name = f"mix/{way}/traced/500000"
            runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": self.ROUNDS,
                      "repetition_index": r, "bytes_per_second": f(r) * 1e9} for r in range(self.ROUNDS)]
        context = {"host_name": "h", "ways": " ".join(ways), "interleaving": "rounds", "level_margin": "2%",
                   "mix": "/usr/bin/made-up: 8192 calls drawn", "mix_copy_share": share}
        return self.write_json({"context": context, "benchmarks": runs})

    def test_the_programs_gain_is_the_copy_time_saved_times_its_share(self):
        path = self.mix_run({"memcpy": lambda r: 10 * self.SWING[r],
                             "rep_movsb": lambda r: 10 * self.SWING[r] * 1.25 * (1 + 0.002 * (r % 3 - 1)),
                             "movq_loop": lambda r: 10 * self.SWING[r] * (1 + 0.001 * (r % 3 - 1)),
                             "sse2_loop": lambda r: 10 * self.SWING[r] * (0.9 if r % 2 else 1.12)})
        doc = self.summary(path)
        ways = {w["way"]: w for w in doc["mix"]["ways"]}
        # 25% faster: 80% of memcpy's copy time, within the interval's spread
        self.assertEqual(ways["rep_movsb"]["verdict"], "faster")
        self.assertAlmostEqual(ways["rep_movsb"]["copy_time"], 0.8, delta=0.003)
        self.assertEqual(ways["movq_loop"]["verdict"], "level")
        self.assertEqual(ways["sse2_loop"]["verdict"], "undecided")
        self.assertIsNone(ways["memcpy"]["copy_time"])
        self.assertEqual(doc["mix"]["copy_share"], 0.2)
        text = plot("--summary", path).stdout
        # 20% less copy time, copies 20% of the program's time: 4% of it
        self.assertRegex(text, r"rep_movsb +18\.\d\d +-20% \(-20% to -20%\) +faster +about -4\.0% of its time")
        self.assertRegex(text, r"movq_loop .* level +nothing to choose by")
        self.assertRegex(text, r"sse2_loop .* undecided +nothing that can be told apart from noise")

    def test_a_trace_without_a_share_says_so(self):
        for share in (None, "nan", "-1", "2.5"):  # none, or none a share can be
            with self.subTest(share):
                path = self.mix_run({"memcpy": lambda r: 10 * self.SWING[r],
                                     "rep_movsb": lambda r: 12.5 * self.SWING[r]}, share=share)
                self.assertIn("unknown: the trace estimated no share", plot("--summary", path).stdout)


class Tune(Scratch):
    """A run with --tune: advice only where a setting of glibc's tunables is
    faster somewhere and level or faster at every other size."""

    SWING = Verdicts.SWING

    def tuned(self, ratio, tunable="glibc.cpu.x86_non_temporal_threshold=0x800000"):
        """memcpy and one setting, ratio(size) times as fast, at three sizes in rounds."""
        runs = []
        sizes = [4096, 1 << 20, 64 << 20]
        for way, f in {"memcpy": lambda n: 1.0, "memcpy@nt=8 MiB": ratio}.items():
            for n in sizes:
                name = f"warm/{way}/aligned/{n}"
                runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": 16,
                          "repetition_index": r, "bytes_per_second": 10e9 * self.SWING[r] * f(n)
                          * (1 + 0.001 * (r % 3 - 1))} for r in range(16)]
        context = {"host_name": "h", "ways": "memcpy memcpy@nt=8 MiB", "interleaving": "rounds",
                   "level_margin": "2%", "tunable/memcpy@nt=8 MiB": tunable}
        return self.write_json({"context": context, "benchmarks": runs})

    def test_advice_where_faster_somewhere_and_level_elsewhere(self):
        cases = [  # the setting's speed against memcpy's by size; the advice
            (lambda n: 1.3 if n > 1 << 20 else 1.0, "GLIBC_TUNABLES=glibc.cpu.x86_non_temporal_threshold=0x800000"),
            (lambda n: 1.3 if n > 1 << 20 else 0.9, None),  # slower at the small sizes
            (lambda n: 1.0, None),  # level everywhere: nothing gained
        ]
        for ratio, advice in cases:
            with self.subTest(advice=advice):
                doc = self.summary(self.tuned(ratio))
                (tune,) = doc["tune"]
                self.assertEqual(tune["advice"], advice)
                self.assertEqual(len(tune["faster"]) + len(tune["slower"]) + len(tune["level"]), 3)
        text = plot("--summary", self.tuned(cases[0][0])).stdout
        self.assertIn("advice: GLIBC_TUNABLES=glibc.cpu.x86_non_temporal_threshold=0x800000", text)

    def test_a_file_gives_no_line_for_the_environment_but_a_setting(self):
        # The advice is a line to run: a file's other text never makes one.
        for tunable in ("glibc.cpu.x=1; rm -rf ~", "LD_PRELOAD=/tmp/x.so", "glibc.cpu.x=$(id)"):
            with self.subTest(tunable):
                path = self.tuned(lambda n: 1.3 if n > 1 << 20 else 1.0, tunable)
                self.assertNotIn("tune", self.summary(path))
                self.assertNotIn(tunable, plot("--summary", path).stdout)


class Margins(Scratch):
    """X is within 5% of Y when Y/X - 1 < 5%, so 4.99% is and 5% itself is
    not."""

    def test_within_5_percent_of_the_fastest(self):
        # rep_movsb 4.99%, 5.01%, exactly 5% behind, then level
        fastest = {1: 10, 2: 10, 4: 21, 8: 10}
        behind = {1: 10 / 1.0499, 2: 10 / 1.0501, 4: 20, 8: 10}
        # the same in all 16 rounds: the interval is the ratio itself
        path = self.made_up({"memcpy": fastest.get, "rep_movsb": behind.get}, list(fastest), repetitions=16)
        ways = self.summary(path)["placements"][0]["ways"]
        self.assertEqual(ways["rep_movsb"]["within_5_percent_of_fastest_at"], [[1, 1], [8, 8]])
        self.assertEqual(ways["rep_movsb"]["within_5_percent_of_fastest_from"], 8)
        self.assertEqual(ways["memcpy"]["within_5_percent_of_fastest_at"], [[1, 8]])
        self.assertRegex(plot("--summary", path).stdout, r"\n  rep_movsb +8 B +- +1 B, 8 B\n")


class Rules(Scratch):
    """The summary's other rules, each at its edge."""

    def test_faster_than_memcpy_is_strictly_faster(self):
        sizes = [1, 64, 4096, 65536]
        path = self.made_up({"memcpy": lambda n: 10, "rep_movsb": lambda n: 10,
                             "avx2_loop": lambda n: 10.4 if n >= 4096 else 10}, sizes, repetitions=16)
        ways = self.summary(path)["placements"][0]["ways"]
        self.assertEqual(ways["rep_movsb"]["faster_than_memcpy_from"], None)  # level everywhere
        self.assertEqual(ways["avx2_loop"]["faster_than_memcpy_from"], 4096)
        text = plot("--summary", path).stdout
        self.assertRegex(text, r"\n  rep_movsb +1 B +- +1 B to 64 KiB\n")
        self.assertRegex(text, r"\n  avx2_loop +1 B +4 KiB +1 B to 64 KiB\n")

    def test_from_a_size_holds_at_every_larger_size(self):
        # rep_movsb's ratio to memcpy at each size, the same in all 16 rounds
        cases = [  # name, {size: ratio}, faster than memcpy from, within 5% of the fastest from
            ("two sizes, the larger slower", {4096: 1.1, 1 << 20: 0.895}, None, None),
            ("the last size failing", {1024: 1.1, 4096: 1.1, 65536: 1.1, 1 << 20: 0.9}, None, None),
            ("one exception in the middle", {1024: 1.1, 4096: 0.9, 65536: 1.1, 1 << 20: 1.1}, 65536, 65536),
            ("level in the middle: not faster", {1024: 1.1, 4096: 1.01, 65536: 1.1, 1 << 20: 1.1}, 65536, 1024),
            ("faster at every size", {1024: 1.1, 4096: 1.1}, 1024, 1024),
            ("only the largest", {1024: 0.5, 4096: 1.1}, 4096, 4096),
        ]
        for name, ratio, faster, near in cases:
            with self.subTest(name):
                path = self.made_up({"memcpy": lambda n: 10, "rep_movsb": lambda n: 10 * ratio[n]}, list(ratio),
                                    repetitions=16)
                found = self.summary(path)
                way = found["placements"][0]["ways"]["rep_movsb"]
                self.assertEqual(way["faster_than_memcpy_from"], faster)
                self.assertEqual(way["within_5_percent_of_fastest_from"], near)
                # the claim agrees with the verdicts the same summary gives
                relative = {p["size"]: p for p in found["panels"][0]["relative"][0]["points"]}
                self.assertAlmostEqual(relative[max(ratio)]["ratio"], ratio[max(ratio)])
                said = re.search(r"\n  rep_movsb +(\S+ \S+|-) +(\S+ \S+|-) ", plot("--summary", path).stdout)
                self.assertEqual(said.group(2), {None: "-", 1024: "1 KiB", 4096: "4 KiB", 65536: "64 KiB"}[faster])

    def test_ways_come_in_the_runs_order(self):
        # the file holds them in another order, and one the run does not list
        level = {"movq_loop": 1, "memcpy": 12, "avx2_loop": 12, "rep_movsb": 3}
        path = self.made_up({w: lambda n, r=r: r for w, r in level.items()}, [64, 4096],
                            ways="rep_movsb avx2_loop memcpy")
        order = ["rep_movsb", "avx2_loop", "memcpy", "movq_loop"]
        found = self.summary(path)
        self.assertEqual([s["way"] for s in found["panels"][0]["series"]], order)
        self.assertEqual(list(found["placements"][0]["ways"]), order)
        # of two as fast, the one the run lists first
        self.assertEqual({g["fastest"] for g in found["groups"]}, {"avx2_loop"})
        self.assertEqual(found["placements"][0]["bands"][0]["fastest"], "avx2_loop")
        text = plot("--summary", path).stdout
        self.assertEqual([w for w in re.findall(r"^  (\w+) ", text, re.M) if w in level], order)
        run = plot(path, "-o", self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        # the map's rows, the fastest and the one level with it, then the key
        self.assertEqual([t for t in svg_texts(self.out + ".svg") if t in level],
                         ["avx2_loop", "memcpy"] + order)


class Crossovers(Scratch):
    """The summary finds the answer a small sweep was made to give."""

    def sweep(self):
        # memcpy 10 GB/s everywhere; REP MOVSB 2 below 2 KiB and 9.9 from
        # there (within 5% of the fastest, 10.3 too), but for one slow size;
        # non-temporal stores 1 below 16 MiB and 10.3 from there; the same
        # in each of 16 rounds.
        def rate(way, n):
            if way == "memcpy":
                return 10e9
            if way == "rep_movsb":
                return 5e9 if n == 1 << 20 else 9.9e9 if n >= 2048 else 2e9
            return 10.3e9 if n >= 16 << 20 else 1e9
        runs = [{"name": f"warm/{w}/aligned/{1 << e}", "run_name": f"warm/{w}/aligned/{1 << e}",
                 "run_type": "iteration", "repetitions": 16, "repetition_index": r, "bytes_per_second": rate(w, 1 << e)}
                for w in ("rep_movsb", "memcpy", "avx2_stream") for e in range(27) for r in range(16)]
        context = {"host_name": "h", "cpu_model": "Test CPU", "ways": "rep_movsb memcpy avx2_stream",
                   "interleaving": "rounds",
                   "caches": [{"type": "Data", "level": 1, "size": 32768},
                              {"type": "Unified", "level": 2, "size": 1 << 20},
                              {"type": "Unified", "level": 3, "size": 32 << 20}],
                   "glibc_memcpy_thresholds": "rep_movsb_threshold=2112 rep_movsb_stop_threshold=1048576 "
                                              "non_temporal_threshold=235929600"}
        return self.write_json({"context": context, "benchmarks": runs})

    def test_fastest_by_band_and_where_each_way_takes_over(self):
        path = self.sweep()
        found = self.summary(path)
        aligned = found["placements"][0]
        self.assertEqual([(b["band"], b["fastest"], b["next"], b["verdict"]) for b in aligned["bands"]], [
            ("under 256 B", "memcpy", "rep_movsb", "real"),
            ("256 B to under 16 KiB (L1d)", "memcpy", "rep_movsb", "real"),
            ("over 16 KiB to under 512 KiB (L2)", "memcpy", "rep_movsb", "level"),
            ("over 512 KiB to under 16 MiB (L3)", "memcpy", "rep_movsb", "real"),
            ("over 16 MiB (memory)", "avx2_stream", "memcpy", "real"),
        ])
        self.assertAlmostEqual(aligned["bands"][-1]["ratio"], 1.03)
        self.assertEqual(aligned["edges"], [{"size": 16 << 10, "cache": "L1d"}, {"size": 512 << 10, "cache": "L2"},
                                            {"size": 16 << 20, "cache": "L3"}])
        ways = aligned["ways"]
        # the slow size at 1 MiB breaks "from 2 KiB": from 2 MiB on it holds
        self.assertEqual(ways["rep_movsb"]["within_5_percent_of_fastest_from"], 2 << 20)
        self.assertEqual(ways["rep_movsb"]["faster_than_memcpy_from"], None)
        self.assertEqual(ways["rep_movsb"]["within_5_percent_of_fastest_at"], [[2048, 512 << 10], [2 << 20, 64 << 20]])
        self.assertEqual(ways["avx2_stream"]["within_5_percent_of_fastest_from"], 16 << 20)
        self.assertEqual(ways["avx2_stream"]["faster_than_memcpy_from"], 16 << 20)
        self.assertEqual(ways["memcpy"]["within_5_percent_of_fastest_from"], 1)
        glibc = {g["threshold"]: g for g in found["glibc"]}
        self.assertEqual(glibc["rep_movsb_threshold"]["bytes"], 2112)
        self.assertEqual(glibc["non_temporal_threshold"]["measured"]["faster_than_memcpy_from"], 16 << 20)
        text = plot("--summary", path).stdout
        self.assertRegex(text, r"\n  rep_movsb +2 MiB +- +2 KiB to 512 KiB, 2 MiB to 64 MiB\n")
        self.assertRegex(text, r"\n  avx2_stream +16 MiB +16 MiB +16 MiB to 64 MiB\n")
        self.assertRegex(text, r"\n  over 16 MiB \(memory\) +avx2_stream +10\.30 +memcpy +10\.00 +"
                               r"\+3% \(\+3% to \+3%\) +real +16\n")
        self.assertRegex(text, r"\n  16 MiB, at the edge \(L3 full\) +avx2_stream +10\.30 +memcpy ")
        self.assertRegex(text, r"\n  rep_movsb_threshold +2112 B  glibc's memcpy uses REP MOVSB from this size; "
                               r"rep_movsb is within 5% of the fastest from 2 MiB "
                               r"and faster than memcpy from no size\n")


class HostileText(Scratch):
    """Text from the sweep file, the command line or the environment is
    drawn as written and never run."""

    def marker(self, n):
        return os.path.join(self.dir.name, f"RAN{n}")

    def hostile(self, n):
        m = self.marker(n)
        return (f"`touch {m}` $(touch {m}) @macro 'single' \"double\" \\ back"
                f"\nsystem('touch {m}')\n; ! touch {m}")

    def drawn(self, text):
        return text.replace("\n", " ")

    def assertNothingRan(self):
        self.assertEqual([f for f in os.listdir(self.dir.name) if f.startswith("RAN")], [])

    def test_host_name_and_title(self):
        doc = fixture()
        doc["context"]["host_name"] = self.hostile(1)
        path = self.write_json(doc)
        for args, expected in (([], f"copybench-sweep on {self.drawn(self.hostile(1))}"),
                               (["--title", self.hostile(2)], self.drawn(self.hostile(2)))):
            with self.subTest(args=bool(args)):
                run = plot(path, "-o", self.out, *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertNothingRan()
                self.assertTrue(any(t.startswith(expected) for t in svg_texts(self.out + ".svg")),
                                svg_texts(self.out + ".svg")[:3])

    def test_output_path_and_temporary_directory(self):
        # run from the scratch directory, where a command in a name would land
        odd_dir = os.path.join(self.dir.name, "out `touch RAN3` '@x\" $y")
        tmp_dir = os.path.join(self.dir.name, "tmp `touch RAN4`")
        os.mkdir(odd_dir)
        os.mkdir(tmp_dir)
        run = plot(FIXTURE, "-o", os.path.join(odd_dir, "c"), env=dict(os.environ, TMPDIR=tmp_dir),
                   cwd=self.dir.name)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNothingRan()
        self.assertEqual(sorted(os.listdir(odd_dir)), ["c.png", "c.svg"])
        self.assertEqual(png_size(os.path.join(odd_dir, "c.png")), (1400, 900))

    def test_utf8_and_underscores_are_drawn_as_written(self):
        for host in ("café-büro", "ci_runner_2", "a^b{c}"):
            with self.subTest(host=host):
                doc = fixture()
                doc["context"]["host_name"] = host
                out_dir = os.path.join(self.dir.name, "résumé")
                os.makedirs(out_dir, exist_ok=True)
                out = os.path.join(out_dir, "c")
                run = plot(self.write_json(doc), "-o", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(png_size(out + ".png"), (1400, 900))
                self.assertIn(f"copybench-sweep on {host}: ", "\n".join(svg_texts(out + ".svg")))


class LeftOut(Scratch):
    """Every benchmark in the file is drawn or named with its reason."""

    def broken(self, name, change):
        doc = fixture()
        for r in doc["benchmarks"]:
            if r["run_name"] == name:
                change(r)
        return doc

    @staticmethod
    def fail(r):
        for key in ("bytes_per_second", "real_time", "cpu_time"):
            r.pop(key, None)
        r.update(error_occurred=True, error_message="copy is wrong at byte 12 of 13")

    def test_bad_benchmarks_are_named_and_the_rest_drawn(self):
        name = "warm/memcpy/aligned/4096"

        def median_rate(value):
            return lambda r: r.get("aggregate_name") == "median" and r.update(bytes_per_second=value)

        def failed_repetitions(r):
            # as the library writes a failed benchmark: repetitions only
            if r.get("run_type") == "aggregate":
                r["run_name"] = "dropped"
            else:
                self.fail(r)

        cases = [
            ("failed repetitions", failed_repetitions, "reported an error: copy is wrong at byte 12 of 13"),
            ("NaN", median_rate(float("nan")), "bytes_per_second NaN is not a positive number"),
            ("negative", median_rate(-5.0), "bytes_per_second -5.0 is not a positive number"),
            ("zero", median_rate(0), "bytes_per_second 0 is not a positive number"),
            ("true", median_rate(True), "bytes_per_second true is not a positive number"),
            ("text", median_rate("fast"), 'bytes_per_second "fast" is not a positive number'),
        ]
        for case, change, reason in cases:
            with self.subTest(case):
                doc = self.broken(name, change)
                doc["benchmarks"] = [r for r in doc["benchmarks"] if r["run_name"] != "dropped"]
                path = self.write_json(doc)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.splitlines(), [f"copybench-plot: left out {name}: {reason}"])
                self.assertEqual(png_size(self.out + ".png"), (1400, 900))
                shown = plot("--summary", "--format=json", path)
                self.assertEqual(shown.returncode, 1)
                sizes = [p["size"] for panel in json.loads(shown.stdout)["panels"] if panel["placement"] == "aligned"
                         for s in panel["series"] if (s["kind"], s["way"]) == ("warm", "memcpy") for p in s["points"]]
                self.assertEqual(sizes, [1, 65535, 1048576])

    def test_a_benchmark_in_the_file_twice_is_named(self):
        name = "warm/memcpy/aligned/4096"

        def unnumbered(entries):
            for r in entries:
                r.pop("repetition_index", None)
            return [dict(r) for r in entries if r["run_type"] == "iteration"][:1]

        cases = [  # what is added to the file again, from the benchmark's own entries
            ("the whole benchmark", lambda entries: [dict(r) for r in entries]),
            ("its median", lambda entries: [dict(r) for r in entries if r.get("aggregate_name") == "median"]),
            ("one repetition", lambda entries: [dict(r) for r in entries if r.get("repetition_index") == 1]),
            ("one repetition, none numbered", unnumbered),
        ]
        for case, again in cases:
            with self.subTest(case):
                doc = fixture()
                doc["benchmarks"] += again([r for r in doc["benchmarks"] if r["run_name"] == name])
                path = self.write_json(doc)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 1)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith(f"copybench-plot: left out {name}: "
                                                    "appears more than once in the file"), lines[0])
                self.assertEqual(png_size(self.out + ".png"), (1400, 900))
                shown = plot("--summary", "--format=json", path)
                self.assertEqual(shown.returncode, 1)
                self.assertEqual(drawn(json.loads(shown.stdout)).keys(),
                                 {k for k in medians(fixture()) if k != ("warm", "memcpy", "aligned", 4096)})
        # two runs in one list: nothing is left to draw
        doc = fixture()
        doc["benchmarks"] += fixture()["benchmarks"]
        run = plot(self.write_json(doc), "-o", self.out)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertIn("appears more than once in the file", run.stderr)

    def test_a_benchmark_of_another_program_is_named(self):
        doc = fixture()
        doc["benchmarks"].append({"name": "BM_sort/64", "run_name": "BM_sort/64", "bytes_per_second": 5})
        run = plot(self.write_json(doc), "-o", self.out)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines(),
                         ["copybench-plot: left out BM_sort/64: is not a copybench-sweep benchmark"])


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
        self.assertOneLine(plot(FIXTURE, "-o", self.out, env=env), "cannot run ")
        self.assertEarlierChartSurvives(["bin"])

    def test_interrupted_while_gnuplot_draws(self):
        # a gnuplot that says it has started, then never finishes
        started = os.path.join(self.dir.name, "bin", "started")
        env = self.fake_gnuplot(f"#!/bin/sh\necho $$ > '{started}.tmp' && mv '{started}.tmp' '{started}'\n"
                                "exec sleep 60\n")
        self.earlier_chart()
        # SIGINT as a terminal gives it, even where this test's own is ignored
        with subprocess.Popen([sys.executable, PLOT, FIXTURE, "-o", self.out], env=env, stderr=subprocess.PIPE,
                              text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as run:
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
        run = plot(FIXTURE, "-o", self.out, "--size", "wide")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("--size", run.stderr)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_argument_errors_are_one_line(self):
        cases = [  # the arguments, what the line says
            ([], "the following arguments are required: json (see --help)"),
            (["-dash.json"], "required: json; to name a file -dash.json, write -- -dash.json"),
            ([FIXTURE, "--size", "wide"], "--size wants WIDTHxHEIGHT"),
            ([FIXTURE, "--format=pdf"], "argument --format: invalid choice: 'pdf'"),
            ([FIXTURE, "--bogus"], "unrecognized arguments: --bogus (see --help)"),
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
        shutil.copy(FIXTURE, os.path.join(self.dir.name, "-dash.json"))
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
        for place in [PLOT, FIXTURE, python]:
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
            return subprocess.run([*as_user, python, PLOT, *args], capture_output=True, text=True, timeout=120,
                                  env=env)

        for read_only in ("chart.png", "chart.svg"):
            with self.subTest(read_only=read_only):
                for name in ("chart.png", "chart.svg"):
                    path = os.path.join(self.dir.name, name)
                    with open(path, "wb") as f:
                        f.write(b"earlier " + name.encode())
                    os.chown(path, uid, gid)
                    os.chmod(path, 0o444 if name == read_only else 0o640)
                run = as_them(FIXTURE, "-o", self.out)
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
        run = as_them(FIXTURE, "-o", self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(ran))
        for name, mode in modes.items():
            st = os.stat(os.path.join(self.dir.name, name))
            self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), (oct(mode), uid, gid), name)
            self.assertGreater(st.st_size, 100)
        if os.geteuid() == 0:
            # root replacing another user's image keeps its owner and group too
            run = plot(FIXTURE, "-o", self.out)
            self.assertEqual(run.returncode, 0, run.stderr)
            for name, mode in modes.items():
                st = os.stat(os.path.join(self.dir.name, name))
                self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), (oct(mode), uid, gid), name)

    def test_nowhere_to_write_after_drawing(self):
        # Each of these fails only once gnuplot has drawn both images.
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
                self.assertOneLine(plot(FIXTURE, "-o", out), reason)
                self.assertEarlierChartSurvives(["chart.svg", "dir.png"])

    def test_lost_standard_output(self):
        with open("/dev/full", "w") as full:
            self.assertOneLine(plot("--summary", FIXTURE, stdout=full), "cannot write standard output")
        run = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', sys.executable, PLOT, "--summary", FIXTURE],
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertOneLine(run, "standard output is closed")


class Modules(Scratch):
    """The plot's modules come from beside it or, installed, from
    ../share/copybench: never from the environment or the current
    directory."""

    def installed(self):
        """The plot laid out as installed, in bin/ and share/copybench/."""
        entry = os.path.join(self.dir.name, "usr", "bin", "copybench-plot")
        os.makedirs(os.path.dirname(entry))
        shutil.copy(PLOT, entry)
        shutil.copytree(os.path.join(os.path.dirname(PLOT), "copybench_plot"),
                        os.path.join(self.dir.name, "usr", "share", "copybench", "copybench_plot"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        return entry

    def test_a_package_of_the_same_name_elsewhere_is_never_loaded(self):
        entry = self.installed()
        decoy = os.path.join(self.dir.name, "decoy", "copybench_plot")
        os.makedirs(decoy)
        for module in glob.glob("*.py", root_dir=os.path.join(os.path.dirname(PLOT), "copybench_plot")):
            with open(os.path.join(decoy, module), "w") as f:
                f.write("raise SystemExit('the decoy was loaded')\n")
        expected = plot("--summary", FIXTURE).stdout
        run = subprocess.run([sys.executable, entry, "--summary", FIXTURE], capture_output=True, text=True, timeout=120,
                             cwd=os.path.dirname(decoy), env=dict(os.environ, PYTHONPATH=os.path.dirname(decoy)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, expected)
        self.assertEqual([d for _, dirs, _ in os.walk(self.dir.name) for d in dirs if d == "__pycache__"], [])

    def test_without_its_modules_it_says_where_it_looked(self):
        entry = self.installed()
        shutil.rmtree(os.path.join(self.dir.name, "usr", "share"))
        run = subprocess.run([sys.executable, entry, "--summary", FIXTURE], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 1)
        share = os.path.join(self.dir.name, "usr", "share", "copybench")
        self.assertEqual(run.stderr.splitlines(),
                         [f"copybench-plot: its modules, copybench_plot, are neither beside it nor in {share}"])


if __name__ == "__main__":
    PLOT, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    NAMES = plot_modules.names(PLOT)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)  # then any tests named

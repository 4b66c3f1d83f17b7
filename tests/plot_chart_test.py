#!/usr/bin/env python3
"""copybench-plot's chart of a small sweep: its medians, spreads and ratios to
memcpy in the right panel, its title and cache lines from the run, any
subset of its ways, and the sizes at a cache's edge.

    plot_chart_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import math
import os
import re
import tempfile
import xml.etree.ElementTree as ET

import plot_check as check
from plot_check import (CACHES, Scratch, by_round, cache_lines, drawn, fixture, hodges_lehmann, key, medians, plot,
                        png_size, repetitions, svg_texts)


class Chart(Scratch):
    def test_draws_a_png_and_an_svg_of_the_size_asked_for(self):
        for width, height in ((800, 400), (1400, 900)):
            with self.subTest(size=f"{width}x{height}"):
                run = plot(check.FIXTURE, "-o", self.out, "--size", f"{width}x{height}")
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
        run = plot(check.FIXTURE, "-o", self.out)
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
        lines = plot("--summary", "--format=csv", check.FIXTURE).stdout.splitlines()
        self.assertEqual(lines[0], "placement,kind,way,size,GB/s,least GB/s,most GB/s,relative to memcpy")
        self.assertEqual({tuple(line.split(",")[:4]): float(line.split(",")[4]) for line in lines[1:]}, points)
        text = plot("--summary", check.FIXTURE).stdout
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
                run = plot("--summary", "--format=json", f"--ways={','.join(ways)}", check.FIXTURE)
                self.assertEqual(run.returncode, 0, run.stderr)
                found = json.loads(run.stdout)
                got = drawn(found)
                self.assertEqual(got, {k: v for k, v in everything.items() if k[1] in ways})
                # in the run's order, whatever the order asked
                self.assertEqual(list(found["placements"][0]["ways"]),
                                 [w for w in fixture()["context"]["ways"].split() if w in ways])
                run = plot(check.FIXTURE, "-o", self.out, f"--ways={','.join(ways)}")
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
                    run = plot(check.FIXTURE, f"--ways={ways}", *args)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn(reason, run.stderr)
                    self.assertEqual(run.stdout, "")
                self.assertEqual(os.listdir(self.dir.name), [])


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

    def test_the_count_runs_from_the_fewest_rounds_to_the_most(self):
        # Undecided groups run more rounds: a size's repetitions, here one
        # group's, as many as the case gives it.
        cases = [  # the context's interleaving, each size's repetitions, what the title counts, the key's bars
            ("rounds", [16, 16, 16], "median of 16 rounds", "bars: least to most of 16 runs"),
            ("rounds", [16, 32, 256], "median of 16 to 256 rounds", "bars: least to most of 16 to 256 runs"),
            ("rounds", [256, 32, 16], "median of 16 to 256 rounds", "bars: least to most of 16 to 256 runs"),
            ("random", [3, 5, 3], "median of 3 to 5 repetitions, interleaved", "bars: least to most of 3 to 5 runs"),
        ]
        sizes = [64, 4096, 1 << 20]
        for interleaving, counts, counted, bars in cases:
            with self.subTest(counts=counts):
                reps = dict(zip(sizes, counts))
                path = self.made_up({"memcpy": lambda n: [10.0 + i % 3 for i in range(reps[n])]}, sizes,
                                    interleaving=interleaving)
                title = self.summary(path)["title"]
                self.assertTrue(title.endswith(", " + counted), title)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 0, run.stderr)
                texts = svg_texts(self.out + ".svg")
                self.assertIn(title, texts)
                self.assertIn(bars, texts)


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


if __name__ == "__main__":
    check.main()

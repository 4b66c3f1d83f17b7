#!/usr/bin/env python3
"""The gnuplot script the chart is drawn from: the relative row clamped, the
map's real, level and undecided cells, and every way's own look.

    plot_script_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import re

import plot_check as check
from plot_check import Scripted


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


if __name__ == "__main__":
    check.main()

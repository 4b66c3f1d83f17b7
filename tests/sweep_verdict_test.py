#!/usr/bin/env python3
"""A run with the program's defaults: its rounds, visits and aggregates, the
library's own comparison of two runs, and the verdicts the sweep stopped
at, which the plot reaches too.

    sweep_verdict_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import os
import re
import subprocess
import unittest

import sweep_check as check
from sweep_check import BRIEF, fields, group_of, plot_verdicts, sweep_json, sweep_verdicts


class DefaultRun(unittest.TestCase):
    """A run with the program's own defaults (but for a budget of 10 s, not
    100) keeps every round beside the aggregates, for the library's
    comparison tools."""

    pattern = "^warm/(memcpy|rep_movsb)/aligned/(4096|65536)/manual_time$"

    @classmethod
    def setUpClass(cls):
        cls.runs = [sweep_json(check.SWEEP, cls.pattern, quick=["--budget=10"], name=f"default-{i}.json")
                    for i in (1, 2)]

    def test_every_round_and_four_aggregates(self):
        for r, doc in self.runs:
            self.assertEqual(r.returncode, 0, r.stderr)
            rounds = {}
            for name in {e["run_name"] for e in doc["benchmarks"]}:
                entries = [e for e in doc["benchmarks"] if e["run_name"] == name]
                count = sum(e["run_type"] == "iteration" for e in entries)
                self.assertGreaterEqual(count, 16, name)
                rounds.setdefault(group_of(name), set()).add(count)
                self.assertEqual(sorted(e["aggregate_name"] for e in entries if e["run_type"] == "aggregate"),
                                 ["cv", "mean", "median", "stddev"], name)
            # every way of a group ran in each of its rounds
            self.assertEqual([g for g, counts in rounds.items() if len(counts) != 1], [])
            # the console shows only the aggregates
            self.assertEqual([line for line in r.stdout.splitlines()
                              if re.match(r"^warm/\S+/\d+/manual_time ", line)], [])

    def test_every_trial_of_a_way_counts_as_many_copies(self):
        # A warm trial's copies are found once, on the group's first visit,
        # and kept: the library's iteration count, the same in every round
        # (a trial stopped early is timed for the copies it was asked for).
        for _, doc in self.runs:
            copies = {}
            for e in doc["benchmarks"]:
                if e["run_type"] == "iteration":
                    copies.setdefault(e["run_name"], set()).add(e["iterations"])
            self.assertEqual({n: c for n, c in copies.items() if len(c) != 1}, {})
            # a copy of 64 KiB or less takes microseconds at most: a trial of
            # one copy would time the clock
            self.assertTrue(all(min(c) > 10 for c in copies.values()), copies)
            # and a trial without threads is 16 slices (or one a copy) of as
            # many copies each, which the library is told of in all
            self.assertEqual({n: c for n, c in copies.items() if any(k >= 16 and k % 16 for k in c)}, {})

    def test_each_round_says_its_visit_and_visits_are_two_rounds(self):
        # The visit is what a verdict counts: every way of a group in the
        # same visits, the first sixteen rounds in visits of two, and every
        # later visit two rounds in a row or, where the budget ends, one.
        for _, doc in self.runs:
            visits = {}
            for e in doc["benchmarks"]:
                if e["run_type"] == "iteration":
                    visits.setdefault(group_of(e["run_name"]), {}).setdefault(e["run_name"], {})[
                        e["repetition_index"]] = e["visit"]
            for group, ways in visits.items():
                with self.subTest(group):
                    self.assertEqual(len({tuple(sorted(v.items())) for v in ways.values()}), 1, ways)
                    order = [v for _, v in sorted(next(iter(ways.values())).items())]
                    self.assertEqual(order[:16], [r // 2 for r in range(16)])
                    self.assertEqual(sorted(order), order)
                    self.assertEqual(sorted(set(order)), list(range(len(set(order)))))
                    self.assertLessEqual(max(order.count(v) for v in order), 2)

    def test_later_visits_and_looks_reach_the_plots_verdict(self):
        # Cold copies of two string moves with a level margin of 0.01%: no
        # group is decided at its first look, so the passes after it run,
        # two rounds a visit (one where the budget ends), and the plot,
        # counting the same visits, reaches the verdict the sweep stopped at.
        r, doc = sweep_json(check.SWEEP, "^cold/", "--ways=rep_movsb,rep_movsq", "--sizes=16K,64K",
                            "--level-margin=0.01", quick=["--budget=4"], name="later.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        visits = {}
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                visits.setdefault(group_of(e["run_name"]), {})[e["repetition_index"]] = e["visit"]
        self.assertEqual(len(visits), 2)
        for group, by_round in visits.items():
            order = [v for _, v in sorted(by_round.items())]
            self.assertGreater(len(order), 16, group)
            self.assertLessEqual(max(order.count(v) for v in order[16:]), 2, group)
            self.assertEqual(sorted(set(order)), list(range(len(set(order)))), group)
        self.assertEqual(plot_verdicts(self, "later.json"), sweep_verdicts(doc))

    def test_each_round_times_every_way_once_in_a_fresh_order(self):
        four = ["--ways=memcpy,rep_movsb,movq_loop,rep_movsq", "--sizes=4096,65536", "--benchmark_filter=^warm/"]
        r, doc = sweep_json(check.SWEEP, "^warm/", *four, quick=BRIEF, name="four.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(doc["context"]["interleaving"], "rounds")
        orders = {}  # group: round: {position: way}
        for e in doc["benchmarks"]:
            if e["run_type"] != "iteration":
                continue
            kind, way, placement, size = fields(e)
            slots = orders.setdefault((kind, placement, size), {}).setdefault(e["repetition_index"], {})
            self.assertNotIn(e["position_in_round"], slots, e["name"])
            slots[e["position_in_round"]] = way
        self.assertEqual(len(orders), 4)
        for group, by_round in orders.items():
            with self.subTest(group):
                # each round a permutation of the four ways
                for slots in by_round.values():
                    self.assertEqual(sorted(slots), [0, 1, 2, 3])
                    self.assertEqual(len(set(slots.values())), 4)
                # and not one order for all: 24 orders, 16 rounds or more
                self.assertGreater(len({tuple(sorted(s.items())) for s in by_round.values()}), 1)

    def test_no_row_pairs_figures_of_different_repetitions(self):
        # Each repetition, and the median of an odd number of them, is one
        # repetition's time and the throughput of that time; the least time
        # beside the least throughput would not be.
        for _, doc in self.runs:
            for e in doc["benchmarks"]:
                odd = e.get("repetitions", 0) % 2 == 1
                if e["run_type"] == "iteration" or (e.get("aggregate_name") == "median" and odd):
                    with self.subTest(e["name"]):
                        size = fields(e)[3]
                        self.assertAlmostEqual(e["bytes_per_second"] * e["real_time"] * 1e-9 / size, 1, delta=1e-9)

    def test_the_library_compares_two_runs_with_its_u_test(self):
        compare = "/usr/share/benchmark/compare.py"
        if not os.path.exists(compare):
            self.skipTest("needs Google Benchmark's compare.py (libbenchmark-tools)")
        files = [os.path.join(check.WORKDIR, f"default-{i}.json") for i in (1, 2)]
        r = subprocess.run(["/usr/bin/python3", compare, "--no-color", "benchmarks", *files], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # every benchmark compared round by round; the U test printed where
        # compare.py finds both p-values above 0 (a replayed round's CPU time
        # is the replay's, near 0, and it skips a test of all-equal figures)
        for name in {e["run_name"] for e in self.runs[0][1]["benchmarks"]}:
            self.assertIn(name, r.stdout)
        self.assertRegex(r.stdout, r"_pvalue\s+\d")

    def test_noisy_benchmarks_are_those_whose_spread_is_over_five_percent(self):
        r, doc = self.runs[0]
        cvs = {e["run_name"]: e["bytes_per_second"] for e in doc["benchmarks"] if e.get("aggregate_name") == "cv"}
        noisy = sorted(n for n, cv in cvs.items() if cv > 0.05)
        said = doc["context"]["noisy_benchmarks"]
        self.assertTrue(said.startswith(f"{len(noisy)} of {len(cvs)} benchmarks spread by more than 5%"), said)
        # the ten noisiest are named, with their spread
        named = re.findall(r"(warm/\S+) \(cv ([0-9.]+)%\)", said)
        self.assertEqual(len(named), min(10, len(noisy)))
        for name, cv in named:
            self.assertAlmostEqual(float(cv), 100 * cvs[name], delta=0.05)
        if named:
            self.assertTrue(all(100 * cvs[n] <= float(named[-1][1]) + 0.05 for n in noisy if n not in dict(named)))
        self.assertNotIn("spread by more than", r.stderr)

    def test_the_plot_reaches_the_verdicts_the_sweep_stopped_at(self):
        # The sweep decides when a group has had rounds enough by the same
        # paired rule the plot reports: both, on one file, agree group by
        # group, to the printed digits.
        for i, (_, doc) in enumerate(self.runs, 1):
            self.assertEqual(len(sweep_verdicts(doc)), 2)
            self.assertEqual(plot_verdicts(self, f"default-{i}.json"), sweep_verdicts(doc))

    def test_closing_line_counts_the_verdicts_in_the_file(self):
        for r, doc in self.runs:
            said = [verdict for verdict, *_ in sweep_verdicts(doc).values()]
            real, level = said.count("real"), said.count("level")
            self.assertEqual(len(said), 2)  # two sizes, warm, aligned
            self.assertIn(f"copybench-sweep: {real + level} of 2 groups decided ({real} a real lead, {level} level)",
                          r.stderr)


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""The plot's statistics against counts, textbook tables and SciPy: the
paired interval and its verdict, and the rank test of thread counts.

    plot_statistics_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import itertools
import json
import math
import random
import subprocess
import unittest

import plot_check as check
import plot_modules
from plot_check import TESTS

SCIPY_PYTHON = "/usr/bin/python3"  # Debian's python3-scipy is this interpreter's


def with_scipy(test, script):
    """What script, run by the Python that has SciPy with the tests' and the
    plot's paths as its arguments, printed as JSON; the test skipped where
    there is no SciPy."""
    if subprocess.run([SCIPY_PYTHON, "-c", "import scipy.stats"], capture_output=True).returncode != 0:
        test.skipTest(f"{SCIPY_PYTHON} has no SciPy")
    run = subprocess.run([SCIPY_PYTHON, "-B", "-c", script, TESTS, check.PLOT], capture_output=True, text=True,
                         timeout=120)
    test.assertEqual(run.returncode, 0, run.stderr)
    return json.loads(run.stdout)


class Paired(unittest.TestCase):
    """The paired estimate, its interval and the verdict (paired.py), on
    log ratios whose answers are known: counted here, from the textbook's
    table, by hand, and by SciPy where the system's Python has it."""

    def setUp(self):
        self.paired = plot_modules.load(check.PLOT, "paired")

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
        found = with_scipy(self, script)
        self.assertEqual(len(found), 9)
        for case in found:
            with self.subTest(n=case["n"]):
                self.assertAlmostEqual(case["estimate"], case["direct"], delta=1e-15)
                for end, (inside, outside) in case["p"].items():
                    self.assertGreaterEqual(inside, 0.01, end)
                    self.assertLess(outside, 0.01, end)


class ByStretch(unittest.TestCase):
    """The interval over stretches covers the true lead as often as it says,
    where the host's state lasts a stretch and visits in it share it; the
    interval over visits, on the same rounds, does not."""

    MU = 0.03  # the true log lead
    STRETCHES, VISITS, ROUNDS = 10, 6, 2
    HOST, VISIT, ROUND = 0.03, 0.01, 0.01  # spreads: the stretch's state's variance 9 times a visit's or a round's
    GROUPS = 2000

    def coverage(self, by_stretch):
        """The share of made-up groups whose interval holds MU: d = MU +
        u_stretch + e_visit + e_round, seeded, so the count is one count."""
        groups = plot_modules.package_module(check.PLOT, "groups")
        rng = random.Random(21)
        covered = 0
        for _ in range(self.GROUPS):
            d, visits, stretches = [], [], []
            for s in range(self.STRETCHES):
                u = rng.gauss(0, self.HOST)
                for v in range(self.VISITS):
                    e = rng.gauss(0, self.VISIT)
                    for _ in range(self.ROUNDS):
                        d.append(self.MU + u + e + rng.gauss(0, self.ROUND))
                        visits.append(s * self.VISITS + v)
                        stretches.append(s)
            rounds = range(len(d))
            said = stretches if by_stretch else []
            a = groups.trials_of([math.exp(x) for x in d], rounds, 1.0, visits, said)
            b = groups.trials_of([1.0] * len(d), rounds, 1.0, visits, said)
            e = groups.compare(a, b)
            self.assertEqual(e.rounds, len(d))
            covered += e.low <= self.MU <= e.high
        return covered / self.GROUPS

    def test_the_stretch_is_the_unit_that_keeps_the_interval_honest(self):
        by_stretch, by_visit = self.coverage(True), self.coverage(False)
        self.assertGreaterEqual(by_stretch, 0.98)
        self.assertLess(by_visit, 0.85)


class TwoSample(unittest.TestCase):
    """--compare's shift of one run's stretches from another's: the
    Mann-Whitney critical count, counted here and from the textbook's
    table, and the interval as the set of shifts the test does not reject."""

    def setUp(self):
        self.compare = plot_modules.package_module(check.PLOT, "compare")

    def test_the_critical_count_by_every_choice_of_ranks_and_the_table(self):
        def counted(m, n):
            # U of each choice of m ranks of m + n, as likely as any other
            us = [sum(ranks) - m * (m + 1) // 2 for ranks in itertools.combinations(range(1, m + n + 1), m)]
            return max((k for k in range(m * n + 1) if sum(u <= k for u in us) / len(us) <= 0.005), default=-1)
        # The two-sided 1% critical values of U in the textbook's table:
        # 5 and 5 reject at U <= 0 (1/252), 6 and 6 at 2, 7 and 7 at 4, 8 and
        # 8 at 7, 5 and 10 at 4; 4 and 4 never (1/70 > 0.005), nor 3 and 8
        # (1/165), while 3 and 9 reject at 0 (1/220).
        table = {(4, 4): -1, (3, 8): -1, (3, 9): 0, (5, 5): 0, (6, 6): 2, (7, 7): 4, (8, 8): 7, (5, 10): 4}
        for (m, n), k in table.items():
            with self.subTest(m=m, n=n):
                self.assertEqual(counted(m, n), k)
                self.assertEqual(self.compare.critical_u(m, n), k)

    def test_shifts_known_by_hand(self):
        cases = [  # before, after, estimate, low, high, verdict at 2%
            # 5 and 5, k = 0: the least and the most of the 25 differences,
            # 0.10 - 0.04 and 0.14 - 0; their median 0.1 (13th of 25)
            ([0, 0.01, 0.02, 0.03, 0.04], [0.10, 0.11, 0.12, 0.13, 0.14], 0.1, 0.06, 0.14, "faster"),
            ([0.10, 0.11, 0.12, 0.13, 0.14], [0, 0.01, 0.02, 0.03, 0.04], -0.1, -0.14, -0.06, "slower"),
            # no change, every unit alike: a point at 0, level
            ([0.5] * 6, [0.5] * 6, 0.0, 0.0, 0.0, "level"),
            # four units each: no interval, however far apart
            ([0] * 4, [1] * 4, 1.0, None, None, "undecided"),
        ]
        for before, after, estimate, low, high, verdict in cases:
            with self.subTest(before=before, after=after):
                e = self.compare.shift(before, after)
                self.assertAlmostEqual(e.log_ratio, estimate, delta=1e-12)
                for end, want in ((e.low, low), (e.high, high)):
                    if want is None:
                        self.assertIsNone(end)
                    else:
                        self.assertAlmostEqual(end, want, delta=1e-12)
                self.assertEqual(self.compare.change_verdict(e, 0.02), verdict)

    def test_against_scipy(self):
        # each end of the interval: after less a shift just inside it gives
        # the rank test's p >= 0.01, just outside p < 0.01
        script = """
import json, random, sys
from scipy.stats import mannwhitneyu
sys.path.insert(0, sys.argv[1])
import plot_modules
compare = plot_modules.package_module(sys.argv[2], "compare")
rng = random.Random(23)
out = []
for m, n in ((5, 5), (6, 9), (10, 10), (16, 12), (30, 30), (60, 55)):
    x = [rng.gauss(0, 0.03) for _ in range(m)]
    y = [rng.gauss(0.02, 0.03) for _ in range(n)]
    e = compare.shift(x, y)
    d = sorted(b - a for a in x for b in y)
    method = "exact" if m <= 50 and n <= 50 else "asymptotic"
    p = {}
    for name, end in (("low", e.low), ("high", e.high)):
        at = d.index(end)
        gap = min(abs(d[at] - d[i]) for i in (at - 1, at + 1) if 0 <= i < len(d) and d[i] != d[at]) / 4
        inside, outside = (end + gap, end - gap) if name == "low" else (end - gap, end + gap)
        kw = dict(method=method) if method == "exact" else dict(method=method, use_continuity=False)
        p[name] = [float(mannwhitneyu([v - s for v in y], x, alternative="two-sided", **kw).pvalue)
                   for s in (inside, outside)]
    out.append({"m": m, "n": n, "p": p})
print(json.dumps(out))
"""
        found = with_scipy(self, script)
        self.assertEqual(len(found), 6)
        for case in found:
            with self.subTest(m=case["m"], n=case["n"]):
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
        # SciPy's test where this Python has it, else the plot's own
        ranktest = plot_modules.load(check.PLOT, "ranktest")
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
        run = subprocess.run([scipy_python, "-B", "-c", script, TESTS, check.PLOT, json.dumps(samples)],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        engine, *answers = json.loads(run.stdout)
        self.assertTrue(engine.startswith("SciPy's"), engine)
        self.assertEqual(len(answers), len(samples))
        for mine, theirs in answers:
            self.assertAlmostEqual(mine, theirs, delta=1e-12)


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""The plot's rule for a group's verdict (copybench_plot.groups.contest) on
the made-up rounds of tests/data/verdict_cases.json, which the sweep's
verdict is held to too (verdict_test.cpp): the two must agree, case by
case, with the leader, next, verdict and ratio worked out by hand.

    verdict_cases_test.py PLOT CASES
"""

import json
import math
import statistics
import sys
import unittest

import plot_modules

PLOT = CASES = None


def outcome(groups, case, stretches=True):
    """The plot's contest over the case's ways, in their table order; by
    visit alone where stretches is false."""
    trials = {}
    for way in case["ways"]:
        rates = way["rates"]
        trials[way["name"]] = groups.trials_of(rates, range(len(rates)), statistics.median(rates), way["visits"],
                                               way.get("stretches", []) if stretches else [])
    same_code = {way: other for way, other in case.get("same_code", [])}
    return groups.contest(trials, same_code, case["margin"], case.get("settings", []), case.get("baseline", "memcpy"))


class Cases(unittest.TestCase):
    def test_each_case_gets_its_verdict(self):
        groups = plot_modules.package_module(PLOT, "groups")
        with open(CASES) as f:
            cases = json.load(f)["cases"]
        self.assertTrue(cases)
        for case in cases:
            with self.subTest(case["name"]):
                got = outcome(groups, case)
                self.assertIsNotNone(got)
                self.assertEqual((got.leader, got.next, got.verdict),
                                 (case["leader"], case["next"], case["verdict"]))
                self.assertTrue(math.isclose(got.lead.ratio, case["ratio"], rel_tol=1e-9),
                                f"{got.lead.ratio} for {case['ratio']}")
                if "by_visit" in case:
                    got = outcome(groups, case, stretches=False)
                    self.assertEqual(got.verdict, case["by_visit"]["verdict"])
                    self.assertTrue(math.isclose(got.lead.ratio, case["by_visit"]["ratio"], rel_tol=1e-9))


if __name__ == "__main__":
    PLOT, CASES = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)

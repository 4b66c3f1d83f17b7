#!/usr/bin/env python3
"""Several runs judged pooled: each run's stretches further units of one
interval, and runs of another machine, build or options refused.

    plot_pooled_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import os

import plot_check as check
from plot_check import TESTS, Scratch, plot


class Pooled(Scratch):
    STRETCHES = 5  # a run's: too few for an interval alone, 15 in three runs
    LEADS = [1.04, 1.06, 1.05, 1.07, 1.05]  # rep_movsb over memcpy in each stretch, 2 visits of 2 rounds each

    def run_file(self, name, leads=LEADS, **context):
        n = 4 * len(leads)
        return self.made_up({"memcpy": lambda size: [10.0] * n,
                             "rep_movsb": lambda size: [10.0 * leads[i // 4] for i in range(n)]},
                            [4096], visits=[i // 2 for i in range(n)], stretches=[i // 4 for i in range(n)],
                            file=name, interleaving="rounds", **context)

    def judged(self, *paths):
        run = plot("--summary", "--format=json", *paths)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = json.loads(run.stdout)
        self.assertEqual(len(found["groups"]), 1)
        return found

    def test_three_runs_decide_what_none_decides_alone(self):
        paths = [self.run_file(f"run{i}.json") for i in range(3)]
        for path in paths:
            with self.subTest(path):
                group = self.judged(path)["groups"][0]
                self.assertEqual((group["verdict"], group["low"], group["rounds"]), ("undecided", None, 20))
        found = self.judged(*paths)
        group = found["groups"][0]
        self.assertEqual((group["fastest"], group["verdict"], group["rounds"]), ("rep_movsb", "real", 60))
        # 15 stretches: k = 15 of the 120 Walsh averages, so the interval
        # lies inside the stretches' least and most leads
        self.assertGreaterEqual(group["low"], 1.04)
        self.assertLessEqual(group["high"], 1.07)
        self.assertEqual(found["statistics"]["pooled"], paths)
        text = plot("--summary", *paths).stdout
        self.assertIn(f"Pooled 3 runs ({', '.join(paths)})", text)
        self.assertNotIn("Pooled", plot("--summary", paths[0]).stdout)
        # the chart draws the pooled run too, beside the first file by default
        run = plot(*paths)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(paths[0][:-len(".json")] + ".png", run.stdout)

    def test_runs_that_differ_are_refused_by_their_first_difference(self):
        base = self.run_file("base.json")
        cases = [  # what differs, the context it is made with, the key the refusal names, and the base's
            ("another machine", {"cpu_model": "Other CPU"}, "cpu_model", '"Test CPU"'),
            ("another C library", {"libc": "glibc 2.40"}, "libc", "absent"),
            ("other ways", {"ways": "rep_movsb memcpy"}, "ways", '"memcpy rep_movsb"'),
            ("another hugepages choice", {"hugepages": "2 MiB pages"}, "hugepages", "absent"),
            ("a way described otherwise", {"way/memcpy": "C memcpy | #d62728 | another build's"}, "way/memcpy",
             "absent"),
            ("another level margin", {"level_margin": "1%"}, "level_margin", "0.02"),
        ]
        said = {"level_margin": "0.01"}  # the margin compared as the fraction judged by, whatever its text
        for name, context, key, was in cases:
            with self.subTest(name):
                other = self.run_file(f"other-{key.replace('/', '-')}.json", **context)
                run = plot("--summary", base, other)
                self.assertEqual((run.returncode, run.stdout), (1, ""))
                self.assertEqual(run.stderr.splitlines(),
                                 [f"copybench-plot: {other} is not a run of the same machine, build and options as"
                                  f" {base}: its {key} is {said.get(key, json.dumps(context[key]))}, not {was}"])
        # the date and the budget need not agree
        dated = self.run_file("dated.json", date="2026-12-21T01:04:57+00:00")
        later = self.run_file("later.json", date="2027-01-01T00:00:00+00:00", rounds="at least 16 a group within 99 s")
        self.assertEqual(self.judged(dated, later)["groups"][0]["rounds"], 40)
        # but one run given twice, under any name, would count its stretches twice
        for again in (dated, self.run_file("copy.json", date="2026-12-21T01:04:57+00:00")):
            with self.subTest(again=again):
                run = plot("--summary", dated, later, again)
                self.assertEqual((run.returncode, run.stdout), (1, ""))
                self.assertEqual(run.stderr, f"copybench-plot: {again} is the same run as {dated}: both began at"
                                             " 2026-12-21T01:04:57+00:00\n")

    def test_a_real_run_and_its_recorded_copy_are_one_run(self):
        # sweep-groups.json is the small sweep with its verdicts recorded:
        # the same run, whose margin one file says and the other takes by default
        recorded = os.path.join(TESTS, "data", "sweep-groups.json")
        run = plot("--summary", check.FIXTURE, recorded)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertIn(f"{recorded} is the same run as {check.FIXTURE}: both began at", run.stderr)
        run = plot("--compare", check.FIXTURE, recorded)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("\nNothing differs of the build, the system or the options", run.stdout)


if __name__ == "__main__":
    check.main()

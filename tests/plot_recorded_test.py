#!/usr/bin/env python3
"""The verdicts the sweep records as data ("groups", "run"): the plot takes
them where the file has them, works a verdict out only where it must, and
refuses a malformed record in one line.

    plot_recorded_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import copy
import json
import os

import plot_check as check
from plot_check import Scratch, medians, plot

GROUP = "warm/aligned/4096"  # recorded in sweep-groups.json as the rounds would not give it
UNLISTED = "warm/odd/65535"  # not in its "groups": worked out


def recorded_fixture():
    """tests/data/sweep-groups.json: the small sweep with "run" and
    "groups" added."""
    path = os.path.join(os.path.dirname(check.FIXTURE), "sweep-groups.json")
    with open(path, encoding="utf-8") as f:
        return path, json.load(f)


def by_name(summary):
    return {f"{g['kind']}/{g['placement']}/{g['size']}": g for g in summary["groups"]}


class Recorded(Scratch):
    def test_the_sweeps_verdict_stands_where_the_file_records_it(self):
        path, doc = recorded_fixture()
        theirs, ours = self.summary(path), self.summary(check.FIXTURE)
        g, worked = by_name(theirs)[GROUP], by_name(ours)[GROUP]
        self.assertEqual({k: g[k] for k in ("fastest", "next", "verdict", "leaders", "rounds")},
                         {"fastest": "rep_movsq", "next": "rep_movsb", "verdict": "real", "leaders": ["rep_movsq"],
                          "rounds": 3})
        for k, v in (("ratio", 1.05), ("low", 1.02), ("high", 1.08)):
            self.assertAlmostEqual(g[k], v, delta=1e-12)
        # the throughputs beside it are the benchmarks' own
        median = medians(doc)
        self.assertAlmostEqual(g["throughput"], median[("warm", "rep_movsq", "aligned", 4096)] / 1e9, delta=1e-12)
        self.assertAlmostEqual(g["next_throughput"], median[("warm", "rep_movsb", "aligned", 4096)] / 1e9,
                               delta=1e-12)
        # the same rounds without "groups" give another verdict, worked out
        self.assertEqual((worked["fastest"], worked["verdict"]), ("rep_movsb", "undecided"))
        # a group the file does not list, and every band, are worked out
        self.assertEqual(by_name(theirs)[UNLISTED], by_name(ours)[UNLISTED])
        self.assertEqual([p["bands"] for p in theirs["placements"]], [p["bands"] for p in ours["placements"]])
        text = plot("--summary", path).stdout
        self.assertIn("The verdicts of 8 of the 9 groups are the sweep's own", text)
        self.assertNotIn("the sweep's own", plot("--summary", check.FIXTURE).stdout)

    def test_worked_out_where_the_record_judged_other_ways_or_margin(self):
        # --ways leaves the plot other ways than the sweep judged; another
        # --level-margin, another rule: either way the group is judged here
        path, _ = recorded_fixture()
        for args in (["--ways=rep_movsb,rep_movsq,memcpy"], ["--level-margin=5"]):
            with self.subTest(args=args):
                theirs, ours = (plot("--summary", "--format=json", *args, p) for p in (path, check.FIXTURE))
                self.assertEqual(theirs.returncode, 0, theirs.stderr)
                self.assertEqual(by_name(json.loads(theirs.stdout))[GROUP], by_name(json.loads(ours.stdout))[GROUP])
        # the run's own margin given again changes nothing
        self.assertEqual(self.summary(path)["groups"],
                         json.loads(plot("--summary", "--format=json", "--level-margin=2", path).stdout)["groups"])

    def test_the_margin_from_the_run_before_the_context(self):
        # a 3% lead, 16 rounds under a common speed swing
        swing = [1 + (r * 7 % 16) / 15 for r in range(16)]
        base = self.made_up({"memcpy": lambda n: [10 * s for s in swing],
                             "rep_movsb": lambda n: [10.3 * s for s in swing]}, [4096], interleaving="rounds",
                            level_margin="1%")
        with open(base, encoding="utf-8") as f:
            doc = json.load(f)
        cases = [  # "run", the margin used, the verdict
            (None, 0.01, "real"),
            ({"level_margin": 0.05, "interval": 0.99, "looks": 5}, 0.05, "level"),
            ({"interval": 0.99}, 0.01, "real"),
        ]
        for run, margin, verdict in cases:
            with self.subTest(run=run):
                found = self.summary(self.write_json({**doc, **({"run": run} if run else {})}))
                self.assertEqual((found["statistics"]["level_margin"], found["groups"][0]["verdict"]),
                                 (margin, verdict))

    def test_a_malformed_record_is_one_line(self):
        path, doc = recorded_fixture()

        def group(**changed):
            return lambda d: d["groups"][1].update(changed)

        def lead(**changed):
            return lambda d: d["groups"][1]["lead"].update(changed)

        def run(**changed):
            return lambda d: d["run"].update(changed)

        cases = [  # name, the change, what the line says
            ("groups not a list", lambda d: d.update(groups={}), '"groups" is not a list'),
            ("an entry not an object", lambda d: d["groups"].append(7), "entry 9 is not an object"),
            ("a field missing", lambda d: d["groups"][1].pop("ways"), "has no ways"),
            ("an unknown verdict", group(verdict="maybe"), "verdict 'maybe' is none of real, level, undecided"),
            ("a leader not of its ways", group(leader="bcopy"), "leader 'bcopy' is not one of its ways"),
            ("next the leader", group(next="rep_movsq"), "next 'rep_movsq' is not another of its ways"),
            ("a size as text", group(size="4096"), "size '4096'"),
            ("a size true", group(size=True), "size True"),
            ("threads below 0", group(threads=-1), "threads -1"),
            ("a name not its fields", group(name="warm/aligned/4095"), "name 'warm/aligned/4095' is not its"),
            ("an unknown kind", group(kind="tepid"), "kind 'tepid'"),
            ("no rounds", group(rounds=0), "rounds 0"),
            ("more visits than rounds", group(visits=4), "visits 4"),
            ("ways not names", group(ways=["memcpy", 3]), "ways is not a list of distinct names"),
            ("a way twice", group(ways=["rep_movsq", "rep_movsb", "rep_movsb"]), "distinct names"),
            ("alone with a next", group(verdict=None), "has a next or a lead but no verdict"),
            ("a lead not an object", group(lead=1.05), "lead is not an object"),
            ("a ratio below 0", lead(ratio=-1.05), "lead.ratio -1.05 is not a positive number"),
            ("a ratio too large for a double", lead(ratio=10 ** 400, high=10 ** 401), "lead.ratio"),
            ("one end of an interval", lead(high=None), "one end of its interval"),
            ("an interval not about its ratio", lead(low=1.06), "is not positive numbers about its ratio"),
            ("a group twice", lambda d: d["groups"].append(copy.deepcopy(d["groups"][1])),
             f"entry 9 ('{GROUP}') is the second of that name"),
            ("run not an object", lambda d: d.update(run=[0.02]), '"run" is not an object'),
            ("a margin as text", run(level_margin="2%"), "level_margin '2%' is not a fraction"),
            ("a margin of a half", run(level_margin=0.5), "level_margin 0.5"),
            ("an interval of 1", run(interval=1), "interval 1 is not a fraction"),
            ("no looks", run(looks=0), "looks 0"),
            ("a stretch of no seconds", run(stretch_seconds=0), "stretch_seconds 0 is not a number of seconds"),
            ("host not a list", run(host={"stretch": 0, "rate": 1e10}), "host is not a list"),
            ("a host rate of 0", run(host=[{"stretch": 0, "rate": 1e10}, {"stretch": 1, "rate": 0}]),
             "host entry 2 is not a stretch from 0 and a usable rate"),
            ("a host stretch as text", run(host=[{"stretch": "0", "rate": 1e10}]), "host entry 1"),
        ]
        for name, change, said in cases:
            with self.subTest(name):
                broken = copy.deepcopy(doc)
                change(broken)
                bad = self.write_json(broken)
                for args in (["--summary"], ["-o", self.out]):
                    r = plot(*args, bad)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith(f"copybench-plot: {bad}: "), r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertEqual(r.stdout, "")
        # NaN, which JSON's strict readers refuse and Python's reads
        with open(path, encoding="utf-8") as f:
            text = f.read().replace('"ratio": 1.05,', '"ratio": NaN,')
        bad = os.path.join(self.dir.name, "nan.json")
        with open(bad, "w", encoding="utf-8") as f:
            f.write(text)
        r = plot("--summary", bad)
        self.assertEqual((r.returncode, len(r.stderr.splitlines())), (1, 1), r.stderr)
        self.assertIn("lead.ratio nan is not a positive number", r.stderr)


if __name__ == "__main__":
    check.main()

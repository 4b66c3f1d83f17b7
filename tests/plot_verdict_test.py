#!/usr/bin/env python3
"""The summary's verdicts worked out from made-up rounds whose answer is
known, and what a --mix run's and a --tune run's verdicts against memcpy
say.

    plot_verdict_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import math
import os
import statistics

import plot_check as check
import plot_modules
from plot_check import Scratch, hodges_lehmann, plot


MOVSB_START = "glibc.cpu.x86_rep_movsb_threshold=0x4000"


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
        self.assertFalse(plot_modules.load(check.PLOT, "ranktest").lead(movsb, memcpy).real)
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

    def test_the_interval_counts_stretches_where_the_run_has_them(self):
        # rep_movsb 10% ahead in the three visits of each even stretch, 5%
        # behind in the one visit of each odd one: by visit 12 of 16 ahead,
        # real; by stretch 4 of 8, the interval 0.95 to 1.1, undecided; and a
        # band of two sizes, each counted so, alike
        visits, stretches, states = [], [], []
        for s in range(8):
            for v in range(3 if s % 2 == 0 else 1):
                visits += [len(set(visits))] * 2
                stretches += [s] * 2
                states += [1.1 if s % 2 == 0 else 0.95] * 2
        ways = {"memcpy": lambda n: [10.0] * len(states), "rep_movsb": lambda n: [10.0 * x for x in states]}
        for given, verdict, low in ((None, "real", math.sqrt(1.1 * 0.95)), (stretches, "undecided", 0.95)):
            with self.subTest(stretches=given is not None):
                path = self.made_up(ways, [4096, 8192], visits=visits, stretches=given, interleaving="rounds")
                found = self.summary(path)
                for g in found["groups"] + found["placements"][0]["bands"]:
                    self.assertEqual((g["verdict"], g["rounds"]), (verdict, len(states)))
                    self.assertAlmostEqual(g["low"], low, delta=1e-12)
        # a band's rounds share a stretch where any of its sizes' do: one
        # size's rounds all in one stretch make the band's one stretch too
        path = self.made_up(ways, [4096, 8192], visits=visits, stretches={4096: stretches, 8192: [0] * len(states)},
                            interleaving="rounds")
        band = self.summary(path)["placements"][0]["bands"][0]
        self.assertEqual((band["verdict"], band["low"], band["rounds"]), ("undecided", None, len(states)))
        # two stretches give no interval, and the summary says what is too few
        path = self.made_up(ways, [4096], visits=visits, stretches=[int(s >= 4) for s in stretches],
                            interleaving="rounds")
        self.assertIn("(no interval: 32 rounds, fewer than 8 stretches)", plot("--summary", path).stdout)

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

    def tried(self, program="/usr/bin/made-up", check=False, **changed):
        """A --try run of the program, each in a file of its own: avx512_loop
        3% faster, rep_movsb undecided, memcpy through the stand-in level,
        and a setting's arm, which no way of the replay is."""
        def wall(ratio, low, high, verdict):
            return {"ratio": ratio, "low": low, "high": high, "verdict": verdict}
        arms = [{"name": n, "way": w, "glibc_tunables": t} for n, w, t in
                [("libc", "libc", None), ("avx512_loop", "avx512_loop", None), ("rep_movsb", "rep_movsb", None),
                 ("memcpy", "memcpy", None),
                 (f"GLIBC_TUNABLES={MOVSB_START}", "libc", MOVSB_START)]]
        comparisons = [{"arm": a, "against": "libc", "wall": w} for a, w in
                       [("avx512_loop", wall(0.97, 0.955, 0.985, "faster")),
                        ("rep_movsb", wall(1.01, 0.98, 1.04, "undecided")),
                        ("memcpy", wall(1.0, 0.995, 1.006, "level")),
                        (f"GLIBC_TUNABLES={MOVSB_START}", wall(0.5, 0.4, 0.6, "faster"))]]
        doc = {"format": "copybench-trace try 1", "program": program, "check": check, "rounds": 41,
               "confidence": 0.99, "arms": arms, "comparisons": comparisons, **changed}
        self.tries = getattr(self, "tries", 0) + 1
        return self.write_json(doc, f"try{self.tries}.json")

    def three_ways(self):
        return self.mix_run({"memcpy": lambda r: 10 * self.SWING[r],
                             "avx512_loop": lambda r: 10 * self.SWING[r] * 1.25 * (1 + 0.002 * (r % 3 - 1)),
                             "sse2_loop": lambda r: 10 * self.SWING[r] * (0.9 if r % 2 else 1.12)})

    def test_the_program_measured_under_each_way_beside_the_projection(self):
        path, tried = self.three_ways(), self.tried()
        text = plot("--summary", path, "--tried", tried)
        self.assertEqual(text.returncode, 0, text.stderr)
        # avx512_loop: projected from the replay, and measured in the program
        self.assertRegex(text.stdout, r"avx512_loop .* faster +about -4\.0% of its time \(.*\) +-3\.0%"
                                      r" \(-4\.5% to -1\.5%\) faster\n")
        self.assertRegex(text.stdout, r"memcpy .*\(the yardstick\) +A/A: \+0\.0% \(-0\.5% to \+0\.6%\) level\n")
        self.assertRegex(text.stdout, r"sse2_loop .* not run\n")
        self.assertIn("41 rounds of copybench-trace --try, 99% interval", text.stdout)
        doc = json.loads(plot("--summary", "--format=json", path, "--tried", tried).stdout)["mix"]
        ways = {w["way"]: w for w in doc["ways"]}
        self.assertEqual(ways["avx512_loop"]["measured"], {"ratio": 0.97, "low": 0.955, "high": 0.985,
                                                           "verdict": "faster"})
        self.assertIsNone(ways["sse2_loop"]["measured"])
        self.assertEqual(doc["tried"]["rounds"], 41)
        # without --tried, nothing of it
        self.assertNotIn("measured", plot("--summary", path).stdout)

    def test_tried_refusals(self):
        path = self.three_ways()
        not_a_mix = self.made_up({"memcpy": lambda n: 10.0}, [64], file="warm.json")
        cases = [  # what is wrong; the arguments; what the one line says
            ("a --try run of another program", [path, "--tried", self.tried(program="/usr/bin/other")],
             "ran /usr/bin/other, not the program of the run's mix"),
            ("a checked run", [path, "--tried", self.tried(check=True)], "is a checked --try run"),
            ("not a --try file", [path, "--tried", path], "is not copybench-trace --try output"),
            ("an interval that misses its ratio",
             [path, "--tried", self.tried(comparisons=[{"arm": "avx512_loop", "against": "libc",
                                                        "wall": {"ratio": 0.9, "low": 0.95, "high": 0.99,
                                                                 "verdict": "faster"}}])],
             "interval does not hold its ratio"),
            ("a verdict of no kind", [path, "--tried", self.tried(comparisons=[
                {"arm": "avx512_loop", "against": "libc", "wall": {"ratio": 0.9, "low": None, "high": None,
                                                                   "verdict": "best"}}])],
             "no ratio and verdict"),
            ("a directory", [path, "--tried", self.dir.name], "Is a directory"),
            ("an arm named by a list", [path, "--tried", self.tried(comparisons=[
                {"arm": ["avx512_loop"], "against": "libc", "wall": {"ratio": 0.9, "low": 0.95, "high": 0.99,
                                                                     "verdict": "faster"}}])],
             "a comparison names no arm"),
            ("a run without a mix", [not_a_mix, "--tried", self.tried()], "is no --mix run"),
        ]
        for what, args, said in cases:
            with self.subTest(what):
                r = plot("--summary", *args)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(r.stdout, "")
        r = plot(path, "--tried", self.tried(), "-o", self.out)  # a chart, not a summary
        self.assertEqual(r.returncode, 2)
        self.assertIn("--tried goes with --summary", r.stderr)
        self.assertFalse(os.path.exists(self.out + ".png"))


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


if __name__ == "__main__":
    check.main()

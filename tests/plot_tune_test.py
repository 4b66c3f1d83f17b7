#!/usr/bin/env python3
"""The summary's advice on glibc's tunables from made-up --tune runs: a
setting judged against memcpy@baseline at the sizes it can change, the
second baseline showing the verdicts' own level.

    plot_tune_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""


import plot_check as check
from plot_check import Scratch, plot

MOVSB = "memcpy@movsb=16 KiB"
TUNABLE = "glibc.cpu.x86_rep_movsb_threshold=0x4000"
SIZES = [4096, 65536, 16 << 20]  # in the setting's reach, and two outside it
ROUNDS = 32
# the host's speed in each round, shared by every way of the round
SWING = [1 + (r * 7 % 16) / 15 for r in range(ROUNDS)]


def level(n, r):
    return 1.0


class Advice(Scratch):
    """Advice where a setting is faster in its reach and slower at none of
    it; a verdict outside it counts neither way; a second baseline called
    faster or slower withholds all advice."""

    def tuned(self, setting, again=level, reach="2113 B to 16 KiB"):
        """A run in rounds, each way setting(size, round) or again(size,
        round) times as fast as the baseline; memcpy in the sweep's own
        process a fifth slower than both, as another process may be, and
        avx2_loop ahead of all.  Visits of two rounds, stretches of two
        visits."""
        ratios = {"memcpy": lambda n, r: 0.8, "memcpy@baseline": level, "memcpy@again": again, MOVSB: setting,
                  "avx2_loop": lambda n, r: 1.5}
        runs = []
        for way, ratio in ratios.items():
            for n in SIZES:
                name = f"warm/{way}/aligned/{n}/manual_time"
                runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": ROUNDS,
                          "repetition_index": r, "position_in_round": float(r % len(ratios)),
                          "visit": float(r // 2), "stretch": float(r // 4),
                          "bytes_per_second": 10e9 * SWING[r] * ratio(n, r) * (1 + 0.001 * (r % 3 - 1))}
                         for r in range(ROUNDS)]
        context = {"host_name": "h", "cpu_model": "Test CPU", "ways": " ".join(ratios), "interleaving": "rounds",
                   "level_margin": "2%", "tune_baseline": "memcpy@baseline", "tune_again": "memcpy@again",
                   f"tunable/{MOVSB}": TUNABLE, f"reach/{MOVSB}": reach,
                   "reach/memcpy@again": "2113 B to 16 KiB"}
        return self.write_json({"context": context, "benchmarks": runs,
                                "run": {"level_margin": 0.02, "stretch_seconds": 10.0}})

    def facts(self, path):
        return {t["way"]: t for t in self.summary(path)["tune"]}

    def test_advice_by_the_verdicts_in_reach(self):
        alternate = lambda r: 1.05 if r // 4 % 2 else 0.96  # noqa: E731  # 5% over and 4% under by stretch
        small, wide = "2113 B to 16 KiB", "2113 B to 64 KiB"  # one size in reach, or two
        cases = [  # what the setting does, its reach; its advice, or why there is none
            ("faster in reach, slower outside it", lambda n, r: 1.3 if n == 4096 else 0.8, small,
             f"GLIBC_TUNABLES={TUNABLE}", ""),
            ("faster in reach, level outside it", lambda n, r: 1.3 if n == 4096 else 1.0, small,
             f"GLIBC_TUNABLES={TUNABLE}", ""),
            ("slower in reach, faster outside it", lambda n, r: 0.8 if n == 4096 else 1.3, small,
             None, "slower at warm aligned 4 KiB"),
            ("level in reach", level, small, None, "faster at no size in its reach"),
            ("undecided in reach, and nothing faster", lambda n, r: alternate(r) if n == 4096 else 1.0, small,
             None, "faster at no size in its reach"),
            ("faster at one size in reach, undecided at the other",
             lambda n, r: 1.3 if n == 4096 else alternate(r) if n == 65536 else 1.0, wide,
             f"GLIBC_TUNABLES={TUNABLE}", ""),
            ("faster at one size in reach, slower at the other", lambda n, r: 1.3 if n == 4096 else 0.8, wide,
             None, "slower at warm aligned 64 KiB"),
        ]
        for what, setting, reach, advice, why in cases:
            with self.subTest(what):
                found = self.facts(self.tuned(setting, reach=reach))[MOVSB]
                self.assertEqual((found["advice"], found["no_advice"]), (advice, why))
                self.assertEqual(found["reach"], reach)
                inside = sum(len(found[v]) for v in ("faster", "slower", "level", "undecided"))
                outside = sum(len(groups) for groups in found["outside_reach"].values())
                self.assertEqual((inside, outside), (1, 2) if reach == small else (2, 1))

    def test_advice_says_where_it_is_undecided(self):
        path = self.tuned(lambda n, r: 1.3 if n == 4096 else (1.05 if r // 4 % 2 else 0.96) if n == 65536 else 1.0,
                          reach="2113 B to 64 KiB")
        self.assertIn("    undecided at 1: warm aligned 64 KiB\n"
                      "    outside its reach, level at 1: warm aligned 16 MiB\n"
                      f"    advice: GLIBC_TUNABLES={TUNABLE} (undecided at 1: measure those again)\n",
                      plot("--summary", path).stdout)

    def test_a_verdict_outside_the_reach_is_shown_apart(self):
        text = plot("--summary", self.tuned(lambda n, r: 1.3 if n == 4096 else 0.8)).stdout
        self.assertIn(f"  {MOVSB} ({TUNABLE}), reach 2113 B to 16 KiB:\n"
                      "    faster at 1: warm aligned 4 KiB\n"
                      "    outside its reach, slower at 2: warm aligned 64 KiB, warm aligned 16 MiB\n"
                      f"    advice: GLIBC_TUNABLES={TUNABLE}\n", text)
        self.assertIn("  memcpy@again, memcpy as it is in other processes, the verdicts' own level:\n"
                      "    level at 3: warm aligned 4 KiB, warm aligned 64 KiB, warm aligned 16 MiB\n"
                      "    never called faster or slower\n", text)

    def test_a_second_baseline_called_faster_or_slower_withholds_the_advice(self):
        faster = lambda n, r: 1.3 if n == 4096 else 1.0  # noqa: E731
        for what, again in [("faster outside the setting's reach", lambda n, r: 1.1 if n == 65536 else 1.0),
                            ("slower", lambda n, r: 0.9 if n == 16 << 20 else 1.0)]:
            with self.subTest(what):
                path = self.tuned(faster, again)
                found = self.facts(path)
                self.assertIsNone(found[MOVSB]["advice"])
                self.assertEqual(found[MOVSB]["no_advice"], "memcpy@again was called faster or slower: the"
                                                            " verdicts cannot tell a setting from a process")
                self.assertEqual(len(found["memcpy@again"]["faster"] + found["memcpy@again"]["slower"]), 1)
                self.assertIn("    called faster or slower at 1: no setting is advised\n",
                              plot("--summary", path).stdout)

    def test_the_groups_verdicts_wait_only_for_questions_in_reach(self):
        # avx2_loop's lead is real in every group; outside their reach the
        # setting's and the second baseline's undecided questions hold no
        # group open, in it they do.
        swinging = lambda n, r: 1.05 if r // 4 % 2 else 0.96  # noqa: E731
        for what, path in [("the setting", self.tuned(swinging)), ("the second baseline", self.tuned(level, swinging))]:
            with self.subTest(what):
                groups = {g["size"]: g["verdict"] for g in self.summary(path)["groups"]}
                self.assertEqual(groups, {4096: "undecided", 65536: "real", 16 << 20: "real"})


if __name__ == "__main__":
    check.main()

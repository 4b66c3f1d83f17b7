#!/usr/bin/env python3
"""The summary's facts on made-up sweeps: the 5% margin, the rules of
"from" and "faster than memcpy", and the bands and crossovers.

    plot_summary_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import re

import plot_check as check
from plot_check import Scratch, plot, svg_texts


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


class HostLine(Scratch):
    """The host's state said in one line where the reference copy's rate
    moved by more than 5% over a run, and nowhere else."""

    def run_file(self, host, file="input.json"):
        rates = {"memcpy": lambda n: [10.0] * 16, "rep_movsb": lambda n: [11.0] * 16}
        run = {"level_margin": 0.02, "stretch_seconds": 10, **({"host": host} if host is not None else {})}
        return self.made_up(rates, [4096], visits=[i // 2 for i in range(16)], stretches=[i // 2 for i in range(16)],
                            run=run, file=file, interleaving="rounds")

    def test_the_line_appears_only_where_the_reference_moved(self):
        def host(*rates):
            return [{"stretch": i, "rate": r * 1e10} for i, r in enumerate(rates)]
        cases = [  # name, "run"'s host, the least over the greatest said, or None
            ("moved to 0.65", host(1.0, 0.8, 0.65, 1.0), "0.65"),
            ("moved by 6%", host(1.0, 0.94, 1.0), "0.94"),
            ("steady within 5%", host(1.0, 0.96, 0.99, 1.0), None),
            ("steady at 5% exactly", host(1.0, 0.95), None),
            ("one stretch", host(1.0), None),
            ("no host", None, None),
        ]
        for name, given, said in cases:
            with self.subTest(name):
                path = self.run_file(given)
                text = plot("--summary", path).stdout
                lines = [line for line in text.splitlines() if line.startswith("The host ran at")]
                found = self.summary(path)
                if said is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(lines, [f"The host ran at {said} to 1.00 of its fastest during this run (a"
                                             " reference copy, memcpy of 64 KiB warm and aligned, timed at the start"
                                             f" of each of its {len(given)} stretches)."])
                self.assertEqual([h["moved"] for h in found.get("host", [])], [] if given is None else [bool(said)])
        # pooled: a line for the run whose host moved, by its name
        steady, moved = self.run_file(host(1.0, 0.99), "steady.json"), self.run_file(host(0.5, 1.0), "moved.json")
        text = plot("--summary", steady, moved).stdout
        lines = [line for line in text.splitlines() if line.startswith("The host")]
        self.assertEqual(len(lines), 1, text)
        self.assertTrue(lines[0].startswith(f"The host ran at 0.50 to 1.00 of its fastest during {moved} ("), lines)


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


if __name__ == "__main__":
    check.main()

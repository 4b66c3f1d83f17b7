#!/usr/bin/env python3
"""A run with threads, drawn and summarised by thread count: who wins, where
each way stops gaining, the shares and the reference lines.

    plot_threads_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import math

import plot_check as check
from plot_check import ThreadedRuns, hodges_lehmann, plot, png_size, svg_texts


class Threads(ThreadedRuns):
    """A run with threads, as the sweep writes one with --threads or
    --scaling: every name ends in /threads:N; drawn and summarised by
    thread count."""

    MEMORY = 256 << 20

    def sweep(self, repetitions=16):
        # memcpy gains to 4 threads and no further; non-temporal stores gain
        # at every step, each step wholly apart
        return self.threaded({"memcpy": self.Rate({1: 10, 2: 19, 4: 30, 8: 30.05}, repetitions=repetitions),
                              "avx2_stream": self.Rate({1: 12, 2: 24, 4: 40, 8: 48}, repetitions=repetitions)},
                             [self.MEMORY])

    def test_who_wins_and_where_each_stops_gaining(self):
        found = self.summary(self.sweep())["threads"]
        self.assertEqual(len(found), 1)
        f = found[0]
        self.assertEqual((f["size"], f["band"], f["threads"]), (self.MEMORY, "over 16 MiB (memory)", [1, 2, 4, 8]))
        for at, n, throughput in (("fastest_at_least", 1, 12), ("fastest_at_most", 8, 48)):
            self.assertEqual((f[at]["fastest"], f[at]["next"], f[at]["verdict"]), ("avx2_stream", "memcpy", "real"))
            self.assertAlmostEqual(f[at]["throughput"], throughput)
            rates = [self.Rate({n: t})(self.MEMORY, n) for t in (throughput, {1: 10, 8: 30.05}[n])]
            self.assertAlmostEqual(f[at]["ratio"], math.exp(hodges_lehmann([math.log(a / b) for a, b in zip(*rates)])))
        # one record for each thread count: the ways of one count were timed in the same rounds
        self.assertEqual([(g["threads"], g["fastest"], g["verdict"]) for g in self.summary(self.sweep())["groups"]],
                         [(1, "avx2_stream", "real"), (2, "avx2_stream", "real"), (4, "avx2_stream", "real"),
                          (8, "avx2_stream", "real")])
        self.assertEqual({w: v["stops_gaining_from"] for w, v in f["ways"].items()}, {"memcpy": 4, "avx2_stream": None})
        self.assertAlmostEqual(f["ways"]["memcpy"]["one_thread_share"], 10 / 30.05)
        self.assertAlmostEqual(f["one_core_share"], 12 / 48)
        text = plot("--summary", self.sweep()).stdout
        self.assertRegex(text, r"\n  fastest at 1 thread: avx2_stream, 12\.00 GB/s; next memcpy, 10\.00: "
                               r"\+20% \(\+19% to \+2[01]%\), real\n")
        self.assertNotIn("tie", text)
        self.assertIn("  one thread reaches 25% of the bandwidth of 8 (the fastest way at each)\n", text)
        self.assertRegex(text, r"\n  memcpy +10\.00 +19\.00 +30\.00 +30\.05 +33% +4 threads\n")
        self.assertRegex(text, r"\n  avx2_stream +12\.00 +24\.00 +40\.00 +48\.00 +25% +gains up to 8\n")

    def test_a_thread_counts_recorded_verdict_is_the_sweeps(self):
        # the sweep's record of 8 threads, not what the rounds give, stands
        # there; 1 thread, unlisted, is worked out
        with open(self.sweep(), encoding="utf-8") as f:
            doc = json.load(f)
        doc["groups"] = [{"name": f"warm/aligned/{self.MEMORY}/threads:8", "kind": "warm", "placement": "aligned",
                          "size": self.MEMORY, "threads": 8, "ways": ["memcpy", "avx2_stream"], "rounds": 16,
                          "visits": 8, "looks": 1, "verdict": "level", "leader": "memcpy", "next": "avx2_stream",
                          "lead": {"ratio": 1.001, "low": 0.99, "high": 1.01}}]
        found = self.summary(self.write_json(doc))
        self.assertEqual([(g["threads"], g["fastest"], g["verdict"]) for g in found["groups"]],
                         [(1, "avx2_stream", "real"), (2, "avx2_stream", "real"), (4, "avx2_stream", "real"),
                          (8, "memcpy", "level")])
        at_most = found["threads"][0]["fastest_at_most"]
        self.assertEqual((at_most["fastest"], at_most["leaders"], at_most["rounds"]),
                         ("memcpy", ["memcpy", "avx2_stream"], 16))
        self.assertAlmostEqual(at_most["throughput"], 30.05)

    def test_a_step_lost_in_the_noise_is_not_the_end_of_the_gains(self):
        # 1 and 2 threads overlap, but 4 are wholly apart from both
        path = self.threaded({"memcpy": self.Rate({1: 10, 2: 10.1, 4: 30, 8: 30.05})}, [self.MEMORY])
        f = self.summary(path)["threads"][0]
        self.assertEqual(f["ways"]["memcpy"]["stops_gaining_from"], 4)

    def test_too_few_repetitions_tell_no_gain(self):
        # 3 against 3 can never be told apart: no step is a real gain
        f = self.summary(self.sweep(repetitions=3))["threads"][0]
        self.assertEqual({w: v["stops_gaining_from"] for w, v in f["ways"].items()}, {"memcpy": 1, "avx2_stream": 1})
        most = f["fastest_at_most"]
        self.assertEqual((most["fastest"], most["verdict"]), ("avx2_stream", "undecided"))

    def test_one_thread_count_is_one_group_of_that_count(self):
        path = self.threaded({"memcpy": self.Rate({4: 30}), "avx2_stream": self.Rate({4: 40})}, [self.MEMORY])
        self.assertEqual([(g["threads"], g["fastest"], g["verdict"]) for g in self.summary(path)["groups"]],
                         [(4, "avx2_stream", "real")])

    def test_a_size_at_a_caches_edge_is_in_no_band(self):
        # 16 MiB copies fill the 32 MiB L3 with source and destination
        path = self.threaded({"memcpy": self.Rate({1: 10, 2: 19})}, [16 << 20])
        self.assertEqual(self.summary(path)["threads"][0]["band"], "at the edge: L3 full")

    def test_drawn_against_threads_with_one_thread_times_the_count(self):
        path = self.sweep()
        drawn = self.blocks(self.script(path))
        self.assertEqual(drawn[f"{self.MEMORY} memcpy: all threads"], [[1, 10], [2, 19], [4, 30], [8, 30.05]])
        self.assertEqual(drawn[f"{self.MEMORY} memcpy: one times n"], [[1, 10], [2, 20], [4, 40], [8, 80]])
        self.assertEqual(drawn[f"{self.MEMORY} avx2_stream: one times n"], [[1, 12], [2, 24], [4, 48], [8, 96]])
        self.assertEqual(png_size(self.out + ".png"), (1400, 900))
        texts = svg_texts(self.out + ".svg")
        self.assertIn("one thread times the count", texts)
        # --ways draws a subset of it too
        drawn = self.blocks(self.script(path, "--ways=memcpy"))
        self.assertEqual({w.split(":")[0] for w in drawn}, {f"{self.MEMORY} memcpy"})


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""A short sweep of the real ways, and what it reports: every figure, fault
and distance; a wrong copy an error, never a number; a trial stopped early
timed for the copies it was asked for.

    sweep_run_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import os
import unittest

import sweep_check as check
from sweep_check import fields, measured, sweep_json, sweep_stdout_json


class ShortRun(unittest.TestCase):
    """A small sweep of the real ways, aligned and odd, warm and cold."""

    @classmethod
    def setUpClass(cls):
        cls.result, cls.doc = sweep_json(
            check.SWEEP, "^(warm/[a-z0-9_]+/(aligned|odd)/(1|13|4096|65535)|cold/[a-z0-9_]+/aligned/(16384|65536))"
                         "/manual_time$")
        cls.runs = measured(cls.doc)

    def test_succeeds_with_every_way_warm_and_cold(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        seen = {fields(r)[:3] for r in self.runs}
        for kind, placement in (("warm", "aligned"), ("warm", "odd"), ("cold", "aligned")):
            self.assertEqual({w for k, w, p in seen if (k, p) == (kind, placement)}, check.WAYS, (kind, placement))
        self.assertEqual([r["name"] for r in self.doc["benchmarks"] if r.get("error_occurred")], [])
        self.assertTrue(any(r.get("aggregate_name") == "median" for r in self.runs))

    def test_every_throughput_is_positive(self):
        self.assertEqual([r["name"] for r in self.runs if not r.get("bytes_per_second", 0) > 0], [])

    def test_cold_copies_fault_in_every_page_and_warm_ones_none(self):
        # A cold copy reads every source page and writes every destination
        # page for the first time: one fault each.  Memory mapped once and
        # reused, or a copy of fewer bytes, takes fewer.
        for r in self.runs:
            kind, _, _, size = fields(r)
            with self.subTest(r["name"]):
                if kind == "cold":
                    self.assertGreaterEqual(r["page_faults_per_copy"], 2 * size // 4096)
                else:
                    self.assertEqual(r["page_faults_per_copy"], 0)

    def test_destination_lies_far_from_the_source_modulo_a_page(self):
        # Within a few dozen bytes of it, 4 KiB aliasing, not the copy, is
        # what would be measured.
        for r in self.runs:
            with self.subTest(r["name"]):
                self.assertTrue(256 <= r["dest_minus_src_mod_4096"] <= 4096 - 256, r["dest_minus_src_mod_4096"])

    def test_cold_copies_fault_exactly_the_pages_they_touch(self):
        # The source starts on a page and the destination half a page past
        # one: a fault for each page of either, summed over none but one
        # copy.  Transparent huge pages, where always on, can only lower it;
        # the sanitizers' checks of the C runtime's copies fault in shadow
        # memory of their own, and can only raise it.
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            huge = "[always]" in f.read()
        sanitized = os.environ.get("COPYBENCH_SANITIZED") == "1"
        for r in self.runs:
            kind, way, _, size = fields(r)
            if kind != "cold":
                continue
            pages = -(-size // 4096) + -(-(2048 + size) // 4096)
            with self.subTest(r["name"]):
                if huge:
                    self.assertLessEqual(r["page_faults_per_copy"], pages)
                elif sanitized and way in ("memcpy", "memmove"):
                    self.assertGreaterEqual(r["page_faults_per_copy"], pages)
                else:
                    self.assertEqual(r["page_faults_per_copy"], pages)

    def test_distance_is_exactly_the_placements(self):
        # Half a page, plus the destination's offset less the source's.
        for r in self.runs:
            _, _, placement, _ = fields(r)
            with self.subTest(r["name"]):
                expected = {"aligned": 2048, "odd": 2048 + 3 - 1}[placement]
                if r["run_type"] == "iteration":
                    self.assertEqual(r["dest_minus_src_mod_4096"], expected)
                else:  # the library's mean of a count, to the last bit of a double or so
                    self.assertAlmostEqual(r["dest_minus_src_mod_4096"], expected, delta=1e-9)

    def test_throughput_is_bytes_over_wall_clock_time(self):
        # real_time is the wall clock for warm and cold copies alike, in ns
        # per copy: one copy's bytes each.
        for r in self.runs:
            if r["run_type"] == "iteration":
                with self.subTest(r["name"]):
                    self.assertEqual(r["time_unit"], "ns")
                    self.assertAlmostEqual(r["bytes_per_second"] * r["real_time"] * 1e-9 / fields(r)[3], 1, delta=1e-9)

    def test_cycles_per_byte_exactly_when_the_run_could_count_them(self):
        counted = self.doc["context"].get("cycles_per_byte", "").startswith("CPU cycles")
        warm = [r for r in self.runs if r["run_name"].startswith("warm/")]
        with_cycles = [r for r in warm if r.get("cycles_per_byte", 0) > 0]
        self.assertEqual(len(with_cycles), len(warm) if counted else 0, self.doc["context"].get("cycles_per_byte"))


class WrongCopies(unittest.TestCase):
    """Each broken way is caught where its fault shows, and only there."""

    # The check before timing catches the first three, at the offsets the
    # benchmark is timed at; the check after timing, the last.
    cases = [  # way, sizes, the placements it fails at, what the error says
        ("drops_last_byte", "(1|13|65536)", {"aligned", "odd"},
         r"^copy is wrong at byte (0 of 1|12 of 13|65535 of 65536)$"),
        ("writes_past_end", "(1|13)", {"aligned", "odd"}, r"^writes outside the destination, past its end$"),
        # whole pages, where the check at inaccessible pages is aligned too
        ("wrong_when_unaligned", "(4096|65536)", {"odd"}, r"^copy is wrong at byte 0 of (4096|65536)$"),
        ("half_after_the_check", "4096", {"aligned"},
         r"^the timed copies left a wrong copy: copy is wrong at byte 2048 of 4096$"),
        # Right copies that touch a byte outside the source: only an
        # inaccessible page beside it shows them, at every size.
        ("reads_past_end", "(1|13|4096|65535)", {"aligned", "odd"}, r"^reads outside the source, past its end$"),
        ("reads_before_start", "(1|13|4096|65535)", {"aligned", "odd"},
         r"^reads outside the source, before its start$"),
    ]
    # Right copies that touch a byte beyond the guard bytes, 64 and 300
    # bytes outside either buffer, at sizes that fill whole pages and sizes
    # that leave part of one: only an inaccessible page against that end of
    # the buffer shows them.
    cases += [(f"{verb}_{distance}_{where}", "(13|4095|4096|65535)", {"aligned", "odd"},
               rf"^{verb} outside the {buffer}, {said}$")
              for verb, buffer in (("reads", "source"), ("writes", "destination"))
              for where, said in (("past_end", "past its end"), ("before_start", "before its start"))
              for distance in (64, 300)]

    def test_a_wrong_copy_is_an_error_and_never_a_number(self):
        for way, sizes, failing, message in self.cases:
            with self.subTest(way):
                placements = "aligned" if failing == {"aligned"} else "(aligned|odd)"
                r, doc = sweep_stdout_json(check.BROKEN, f"^warm/({way}|memcpy)/{placements}/{sizes}/manual_time$")
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, r"copybench-sweep: \d+ benchmarks? found a wrong copy")
                for e in doc["benchmarks"]:
                    _, w, p, _ = fields(e)
                    if w == way and p in failing:
                        self.assertTrue(e.get("error_occurred"), e["name"])
                        self.assertRegex(e.get("error_message", ""), message)
                        self.assertNotIn("bytes_per_second", e)
                    else:
                        self.assertFalse(e.get("error_occurred"), e["name"])
                        if e.get("aggregate_name") not in ("stddev", "cv"):
                            self.assertGreater(e.get("bytes_per_second", 0), 0, e["name"])


class StoppedTrials(unittest.TestCase):
    """A warm trial still running at 16 times its least length stops once it
    has made three slices: what it counted is stated for the copies it made."""

    def test_page_faults_per_copy_are_the_copies_made(self):
        # faults_and_pauses takes one page fault a copy, and a pause of 30 ms
        # every thousandth, which stops a trial of 1 ms that meets one;
        # memcpy beside it takes none.
        r, doc = sweep_json(check.BROKEN, "^warm/(faults_and_pauses|memcpy)/aligned/4096/manual_time$",
                            quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=8", "--budget=1"],
                            name="stopped.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        rounds = [e for e in doc["benchmarks"] if e["run_type"] == "iteration"]
        self.assertGreaterEqual(sum(fields(e)[1] == "faults_and_pauses" for e in rounds), 8)
        # the sanitizers' checks may fault in shadow memory of their own
        sanitized = os.environ.get("COPYBENCH_SANITIZED") == "1"
        for e in rounds:
            faults = 1 if fields(e)[1] == "faults_and_pauses" else 0
            with self.subTest(e["name"], repetition=e["repetition_index"]):
                if sanitized:
                    self.assertGreaterEqual(e["page_faults_per_copy"], faults - 1e-9)
                else:
                    self.assertAlmostEqual(e["page_faults_per_copy"], faults, delta=1e-9)


if __name__ == "__main__":
    check.main()

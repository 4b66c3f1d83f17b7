#!/usr/bin/env python3
"""copybench-sweep, run briefly, and what it reports.

    sweep_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]

SWEEP-WITH-BROKEN-WAYS is the same program with ways that are wrong on
purpose; their errors must be reported, never their numbers.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

SWEEP = BROKEN = WORKDIR = None
WAYS = {"rep_movsb", "rep_movsd", "movq_loop", "memcpy"}
QUICK = ["--benchmark_min_time=0.001", "--benchmark_repetitions=2"]


def run(program, *args, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run([program, *args], stdout=stdout, stderr=subprocess.PIPE, text=True,
                          timeout=300, preexec_fn=preexec_fn)


def sweep_json(program, pattern, *extra):
    """The run and its parsed --benchmark_out file."""
    out = os.path.join(WORKDIR, "sweep.json")
    r = run(program, "--benchmark_filter=" + pattern, *QUICK, "--benchmark_out=" + out,
            "--benchmark_out_format=json", *extra)
    with open(out, encoding="utf-8") as f:
        return r, json.load(f)


def fields(entry):
    """(kind, way, placement, size) of a benchmark's name."""
    kind, way, placement, size = entry["run_name"].split("/")[:4]
    return kind, way, placement, int(size)


def measured(doc):
    """The entries that hold a figure: repetitions, means, medians."""
    return [r for r in doc["benchmarks"] if r.get("aggregate_name") not in ("stddev", "cv")]


class ShortRun(unittest.TestCase):
    """A small sweep of the real ways, aligned and odd, warm and cold."""

    @classmethod
    def setUpClass(cls):
        cls.result, cls.doc = sweep_json(
            SWEEP, "^(warm/[a-z_]+/(aligned|odd)/(1|13|4096|65535)|cold/[a-z_]+/aligned/(16384|65536)/manual_time)$")
        cls.runs = measured(cls.doc)

    def test_succeeds_with_every_way_warm_and_cold(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        seen = {fields(r)[:3] for r in self.runs}
        for kind, placement in (("warm", "aligned"), ("warm", "odd"), ("cold", "aligned")):
            self.assertEqual({w for k, w, p in seen if (k, p) == (kind, placement)}, WAYS, (kind, placement))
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
        ("drops_last_byte", "(1|13|65536)", {"aligned", "odd"}, r"^copy is wrong at byte (0 of 1|12 of 13|65535 of 65536)$"),
        ("writes_past_end", "(1|13)", {"aligned", "odd"}, r"^copy wrote outside the destination$"),
        ("wrong_when_unaligned", "13", {"odd"}, r"^copy is wrong at byte 0 of 13$"),
        ("half_after_first_call", "4096", {"aligned"}, r"^the timed copies left a wrong copy: copy is wrong at byte 2048 of 4096$"),
    ]

    def test_a_wrong_copy_is_an_error_and_never_a_number(self):
        for way, sizes, failing, message in self.cases:
            with self.subTest(way):
                placements = "aligned" if failing == {"aligned"} else "(aligned|odd)"
                r, doc = sweep_json(BROKEN, f"^warm/({way}|memcpy)/{placements}/{sizes}$")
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


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (120 << 20, 120 << 20))


class Refusals(unittest.TestCase):
    """A run that measured nothing, lost its report or was given an unusable
    flag fails with one line on standard error."""

    one = "--benchmark_filter=^warm/memcpy/aligned/1$"
    cases = [  # name, arguments, where stdout goes, status, the line
        ("no benchmark matches", ["--benchmark_filter=nomatch"], None, 1, "nothing was measured"),
        ("no repetitions", [one, "--benchmark_repetitions=0"], None, 2, "--benchmark_repetitions wants"),
        ("negative repetitions", [one, "--benchmark_repetitions=-1"], None, 2, "--benchmark_repetitions wants"),
        ("repetitions not a number", [one, "--benchmark_repetitions=5x"], None, 2, "--benchmark_repetitions wants"),
        ("unknown output format", [one, "--benchmark_out_format=xml"], None, 2, "--benchmark_out_format wants"),
        ("unknown flag", [one, "--benchmark_sizes=4"], None, 2, "unrecognized command-line flag"),
        ("standard output full", [one, "--benchmark_min_time=0.001"], "/dev/full", 1,
         "cannot write standard output"),
        ("output file full", [one, "--benchmark_min_time=0.001", "--benchmark_out=/dev/full"], None, 1,
         "cannot write /dev/full"),
    ]

    def test_fails_with_one_line(self):
        for name, args, stdout, status, line in self.cases:
            with self.subTest(name):
                if stdout:
                    with open(stdout, "w") as f:
                        r = run(SWEEP, *args, stdout=f)
                else:
                    r = run(SWEEP, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                ours = [l for l in r.stderr.splitlines() if l.startswith(("copybench-sweep:", SWEEP + ":"))]
                self.assertEqual(len(ours), 1, r.stderr)
                self.assertIn(line, ours[0])

    def test_closed_standard_output_fails_and_leaves_the_file_alone(self):
        # A file opened onto descriptor 1 would receive the console table.
        out = os.path.join(WORKDIR, "closed.json")
        r = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', SWEEP, self.one, "--benchmark_min_time=0.001",
                            "--benchmark_out=" + out], stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn("copybench-sweep: standard output is closed", r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_memory_that_cannot_be_mapped_is_not_a_wrong_copy(self):
        r, doc = sweep_json(SWEEP, "^warm/memcpy/aligned/(1|67108864)$")
        self.assertEqual(r.returncode, 0, r.stderr)  # the limit below is what fails it
        r = run(SWEEP, "--benchmark_filter=^warm/memcpy/aligned/(1|67108864)$", *QUICK, preexec_fn=limit_memory)
        self.assertEqual(r.returncode, 1)
        self.assertIn("copybench-sweep: 1 benchmark could not run", r.stderr)
        self.assertIn("cannot map", r.stderr)
        self.assertNotIn("wrong copy", r.stderr)


if __name__ == "__main__":
    SWEEP, BROKEN, WORKDIR = sys.argv[1:4]
    os.makedirs(WORKDIR, exist_ok=True)
    WORKDIR = tempfile.mkdtemp(dir=WORKDIR)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

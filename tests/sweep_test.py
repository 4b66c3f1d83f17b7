#!/usr/bin/env python3
"""copybench-sweep, run briefly, and what it reports.

    sweep_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]

SWEEP-WITH-BROKEN-WAYS is the same program with ways that are wrong on
purpose; their errors must be reported, never their numbers.  One of its
ways is right but pauses on purpose, which stops its trials early.
"""

import glob
import json
import os
import pty
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import plot_modules

SWEEP = BROKEN = WORKDIR = None
WAYS = None  # the ways this machine runs, as the sweep lists them
# Short trials, few rounds, and no time for more: what most tests need.
QUICK = ["--benchmark_min_time=0.001", "--benchmark_repetitions=2", "--budget=1"]
# The program's defaults but for the budget, which a test need not spend.
BRIEF = ["--budget=5"]


def run(program, *args, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run([program, *args], stdout=stdout, stderr=subprocess.PIPE, text=True,
                          timeout=300, preexec_fn=preexec_fn)


def listed_ways(program):
    r = run(program, "--list-ways")
    assert r.returncode == 0, r.stderr
    return {line.split()[0] for line in r.stdout.splitlines() if "  runs here  " in line}


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def strict_json(text):
    """text parsed as JSON holds it, refusing NaN and Infinity, which
    Python's parser takes and strict ones refuse."""
    return json.loads(text, parse_constant=refuse_constant)


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return strict_json(f.read())


def sweep_json(program, pattern, *extra, quick=QUICK, name="sweep.json", preexec_fn=None):
    """The run and its parsed --benchmark_out file."""
    out = os.path.join(WORKDIR, name)
    r = run(program, "--benchmark_filter=" + pattern, *quick, "--benchmark_out=" + out,
            "--benchmark_out_format=json", *extra, preexec_fn=preexec_fn)
    return r, load_json(out)


def sweep_stdout_json(program, pattern, *extra, quick=QUICK):
    """The run and its JSON on standard output, which a failed run writes
    too, where it leaves the --benchmark_out file alone."""
    r = run(program, "--benchmark_filter=" + pattern, *quick, "--benchmark_format=json", *extra)
    return r, strict_json(r.stdout)


PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench", "copybench-plot")
NAMES = plot_modules.names(PLOT)


def verdicts(doc):
    """The sweep's verdict on each group, as its file's context says them."""
    return {k[len("verdict/"):]: v for k, v in doc["context"].items() if k.startswith("verdict/")}


def plot_verdicts(test, name):
    """The plot's verdict on each group of the file WORKDIR/name, in the
    sweep's words, to the digits the sweep prints."""
    r = subprocess.run([sys.executable, PLOT, "--summary", "--format=json", os.path.join(WORKDIR, name)],
                       capture_output=True, text=True, timeout=120)
    test.assertEqual(r.returncode, 0, r.stderr)
    return {f"{g['kind']}/{g['placement']}/{g['size']}": f"{g['verdict']}: {g['fastest']} over {g['next']}, "
            f"{g['ratio']:.3f} ({g['low']:.3f} to {g['high']:.3f}), {g['rounds']} rounds"
            for g in json.loads(r.stdout)["groups"]}


def parsed(name):
    """(kind, way, placement, size) of a benchmark's name, as the plot reads it."""
    fields = NAMES.parse_name(name)
    assert fields, name
    return fields


def group_of(name):
    """(kind, placement, size, threads) of a benchmark's name: the group whose
    rounds it ran in."""
    kind, _, placement, size = parsed(name)
    return kind, placement, size, NAMES.threads(name)


def fields(entry):
    return parsed(entry["run_name"])


def measured(doc):
    """The entries that hold a figure: repetitions, means, medians."""
    return [r for r in doc["benchmarks"] if r.get("aggregate_name") not in ("stddev", "cv")]


class ShortRun(unittest.TestCase):
    """A small sweep of the real ways, aligned and odd, warm and cold."""

    @classmethod
    def setUpClass(cls):
        cls.result, cls.doc = sweep_json(
            SWEEP, "^(warm/[a-z0-9_]+/(aligned|odd)/(1|13|4096|65535)|cold/[a-z0-9_]+/aligned/(16384|65536))"
                   "/manual_time$")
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
                r, doc = sweep_stdout_json(BROKEN, f"^warm/({way}|memcpy)/{placements}/{sizes}/manual_time$")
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
        r, doc = sweep_json(BROKEN, "^warm/(faults_and_pauses|memcpy)/aligned/4096/manual_time$",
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


class Mix(unittest.TestCase):
    """--mix: each way replays one sequence drawn from a trace's sizes and
    alignments, a pass of it a copy, and a way that copies wrong anywhere in
    it is an error, never a number."""

    trace = {"format": "copybench-trace 1", "program": "/usr/bin/made-up",
             "all": {"sizes": [[8, 6], [100, 3]], "size_buckets": [[4096, 1]],
                     "alignments": [[0, 0, 3], [1, 3, 1]], "estimated_share": 0.25}}

    def trace_file(self, doc):
        path = os.path.join(WORKDIR, "trace.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return path

    def test_every_way_replays_the_same_calls(self):
        path = self.trace_file(self.trace)
        r, doc = sweep_json(SWEEP, ".", "--ways=memcpy,rep_movsb", f"--mix={path}", quick=BRIEF, name="mix.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = {e["run_name"] for e in doc["benchmarks"]}
        bytes_a_pass = int(re.search(r"(\d+) bytes a pass", doc["context"]["mix"]).group(1))
        self.assertEqual(names, {f"mix/{w}/traced/{bytes_a_pass}/manual_time" for w in ("memcpy", "rep_movsb")})
        # 8192 calls, three in ten of 100 bytes, six of 8 and one of 4096 to
        # 8191: a pass is as many bytes as such draws make
        self.assertGreater(bytes_a_pass, 8192 * (0.6 * 8 + 0.3 * 100 + 0.1 * 4096) * 0.9)
        self.assertLess(bytes_a_pass, 8192 * (0.6 * 8 + 0.3 * 100 + 0.1 * 8191) * 1.1)
        self.assertEqual(doc["context"]["mix_copy_share"], "0.250000")
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                self.assertAlmostEqual(e["bytes_per_second"] * e["real_time"] * 1e-9 / bytes_a_pass, 1, delta=1e-9)
        # the same seed, the same calls: a second run makes the same passes
        _, doc2 = sweep_json(SWEEP, ".", "--ways=memcpy", f"--mix={path}", name="mix2.json")
        self.assertEqual(doc2["context"]["mix"], doc["context"]["mix"])

    def test_a_wrong_copy_in_the_mix_is_an_error(self):
        path = self.trace_file(self.trace)
        for way in ("drops_last_byte", "reads_past_end", "half_after_the_check"):
            with self.subTest(way):
                r, doc = sweep_stdout_json(BROKEN, ".", f"--ways=memcpy,{way}", f"--mix={path}")
                self.assertEqual(r.returncode, 1, r.stderr)
                failed = {fields(e)[1] for e in doc["benchmarks"] if e.get("error_occurred")}
                self.assertEqual(failed, {way})


class Tune(unittest.TestCase):
    """--tune: memcpy under a few settings of glibc's tunables, each a way of
    its own made in a child process, timed in the same rounds."""

    @classmethod
    def setUpClass(cls):
        cls.tuned = sweep_json(SWEEP, "^warm/", "--tune", "--ways=memcpy", "--sizes=4K,1M", quick=BRIEF,
                               name="tune.json")

    def test_each_setting_is_a_way_of_every_group(self):
        r, doc = self.tuned
        self.assertEqual(r.returncode, 0, r.stderr)
        tunables = {k[len("tunable/"):]: v for k, v in doc["context"].items() if k.startswith("tunable/")}
        self.assertTrue(any(v.startswith("glibc.cpu.x86_non_temporal_threshold=0x") for v in tunables.values()))
        ways = {fields(e)[1] for e in doc["benchmarks"]}
        self.assertEqual(ways, {"memcpy", *tunables})
        # each round times memcpy and every setting once, each in its own place
        slots = {}
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                kind, way, placement, size = fields(e)
                slots.setdefault((placement, size, e["repetition_index"]), set()).add(e["position_in_round"])
        self.assertTrue(all(p == set(range(len(ways))) for p in slots.values()), slots)

    def test_the_plot_reaches_the_verdicts_the_sweep_stopped_at(self):
        # A group is decided once each setting's question against memcpy is
        # too, in the sweep and in the plot alike.
        _, doc = self.tuned
        self.assertEqual(len(verdicts(doc)), 4)
        self.assertEqual(plot_verdicts(self, "tune.json"), verdicts(doc))

    def test_the_child_times_whole_slices_and_refuses_the_rest(self):
        # The child's side of the pipe, driven directly: each line one
        # reply, and a trial whose copies are not a whole number of slices
        # refused rather than timed over fewer copies than it was asked for.
        cpu = sorted(os.sched_getaffinity(0))[0]
        cases = [  # line, the reply's pattern
            ("check 4096 0 0", r"ok"),
            ("trial 0 4096 0 0 12 3 0", r"ok \d+\.\d{9} \d+\.\d{9} \d+"),
            ("trial 0 4096 0 0 12 3 1", r"ok \d+\.\d{9} \d+\.\d{9} \d+"),
            ("trial 0 4096 0 0 10 3 0", r"fail the child wants a trial's slices from 1 to 16 and a whole number of"
                                        r" copies each: trial 0 4096 0 0 10 3 0"),
            ("trial 0 4096 0 0 17 17 0", r"fail the child wants a trial's slices from 1 to 16 .*"),
            ("trial 0 4096 0 0 12 0 0", r"fail the child wants a trial's slices from 1 to 16 .*"),
            ("trial 0 4096 0 0 12", r"fail the child cannot read: trial 0 4096 0 0 12"),
        ]
        r = subprocess.run([SWEEP, f"--serve-trials={cpu}"], input="".join(line + "\n" for line, _ in cases),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        replies = r.stdout.splitlines()
        self.assertEqual(len(replies), len(cases), r.stdout)
        for (line, pattern), reply in zip(cases, replies):
            with self.subTest(line):
                self.assertRegex(reply, f"^{pattern}$")
                if reply.startswith("ok "):
                    t0, t1 = map(float, reply.split()[1:3])
                    self.assertGreater(t1, t0)


class DefaultRun(unittest.TestCase):
    """A run with the program's own defaults (but for a budget of 10 s, not
    100) keeps every round beside the aggregates, for the library's
    comparison tools."""

    pattern = "^warm/(memcpy|rep_movsb)/aligned/(4096|65536)/manual_time$"

    @classmethod
    def setUpClass(cls):
        cls.runs = [sweep_json(SWEEP, cls.pattern, quick=["--budget=10"], name=f"default-{i}.json") for i in (1, 2)]

    def test_every_round_and_four_aggregates(self):
        for r, doc in self.runs:
            self.assertEqual(r.returncode, 0, r.stderr)
            rounds = {}
            for name in {e["run_name"] for e in doc["benchmarks"]}:
                entries = [e for e in doc["benchmarks"] if e["run_name"] == name]
                count = sum(e["run_type"] == "iteration" for e in entries)
                self.assertGreaterEqual(count, 16, name)
                rounds.setdefault(group_of(name), set()).add(count)
                self.assertEqual(sorted(e["aggregate_name"] for e in entries if e["run_type"] == "aggregate"),
                                 ["cv", "mean", "median", "stddev"], name)
            # every way of a group ran in each of its rounds
            self.assertEqual([g for g, counts in rounds.items() if len(counts) != 1], [])
            # the console shows only the aggregates
            self.assertEqual([line for line in r.stdout.splitlines()
                              if re.match(r"^warm/\S+/\d+/manual_time ", line)], [])

    def test_every_trial_of_a_way_counts_as_many_copies(self):
        # A warm trial's copies are found once, on the group's first visit,
        # and kept: the library's iteration count, the same in every round
        # (a trial stopped early is timed for the copies it was asked for).
        for _, doc in self.runs:
            copies = {}
            for e in doc["benchmarks"]:
                if e["run_type"] == "iteration":
                    copies.setdefault(e["run_name"], set()).add(e["iterations"])
            self.assertEqual({n: c for n, c in copies.items() if len(c) != 1}, {})
            # a copy of 64 KiB or less takes microseconds at most: a trial of
            # one copy would time the clock
            self.assertTrue(all(min(c) > 10 for c in copies.values()), copies)
            # and a trial without threads is 16 slices (or one a copy) of as
            # many copies each, which the library is told of in all
            self.assertEqual({n: c for n, c in copies.items() if any(k >= 16 and k % 16 for k in c)}, {})

    def test_each_round_says_its_visit_and_visits_are_two_rounds(self):
        # The visit is what a verdict counts: every way of a group in the
        # same visits, the first sixteen rounds in visits of two, and every
        # later visit two rounds in a row or, where the budget ends, one.
        for _, doc in self.runs:
            visits = {}
            for e in doc["benchmarks"]:
                if e["run_type"] == "iteration":
                    visits.setdefault(group_of(e["run_name"]), {}).setdefault(e["run_name"], {})[
                        e["repetition_index"]] = e["visit"]
            for group, ways in visits.items():
                with self.subTest(group):
                    self.assertEqual(len({tuple(sorted(v.items())) for v in ways.values()}), 1, ways)
                    order = [v for _, v in sorted(next(iter(ways.values())).items())]
                    self.assertEqual(order[:16], [r // 2 for r in range(16)])
                    self.assertEqual(sorted(order), order)
                    self.assertEqual(sorted(set(order)), list(range(len(set(order)))))
                    self.assertLessEqual(max(order.count(v) for v in order), 2)

    def test_later_visits_and_looks_reach_the_plots_verdict(self):
        # Cold copies of two string moves with a level margin of 0.01%: no
        # group is decided at its first look, so the passes after it run,
        # two rounds a visit (one where the budget ends), and the plot,
        # counting the same visits, reaches the verdict the sweep stopped at.
        r, doc = sweep_json(SWEEP, "^cold/", "--ways=rep_movsb,rep_movsq", "--sizes=16K,64K",
                            "--level-margin=0.01", quick=["--budget=4"], name="later.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        visits = {}
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                visits.setdefault(group_of(e["run_name"]), {})[e["repetition_index"]] = e["visit"]
        self.assertEqual(len(visits), 2)
        for group, by_round in visits.items():
            order = [v for _, v in sorted(by_round.items())]
            self.assertGreater(len(order), 16, group)
            self.assertLessEqual(max(order.count(v) for v in order[16:]), 2, group)
            self.assertEqual(sorted(set(order)), list(range(len(set(order)))), group)
        self.assertEqual(plot_verdicts(self, "later.json"), verdicts(doc))

    def test_each_round_times_every_way_once_in_a_fresh_order(self):
        four = ["--ways=memcpy,rep_movsb,movq_loop,rep_movsq", "--sizes=4096,65536", "--benchmark_filter=^warm/"]
        r, doc = sweep_json(SWEEP, "^warm/", *four, quick=BRIEF, name="four.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(doc["context"]["interleaving"], "rounds")
        orders = {}  # group: round: {position: way}
        for e in doc["benchmarks"]:
            if e["run_type"] != "iteration":
                continue
            kind, way, placement, size = fields(e)
            slots = orders.setdefault((kind, placement, size), {}).setdefault(e["repetition_index"], {})
            self.assertNotIn(e["position_in_round"], slots, e["name"])
            slots[e["position_in_round"]] = way
        self.assertEqual(len(orders), 4)
        for group, by_round in orders.items():
            with self.subTest(group):
                # each round a permutation of the four ways
                for slots in by_round.values():
                    self.assertEqual(sorted(slots), [0, 1, 2, 3])
                    self.assertEqual(len(set(slots.values())), 4)
                # and not one order for all: 24 orders, 16 rounds or more
                self.assertGreater(len({tuple(sorted(s.items())) for s in by_round.values()}), 1)

    def test_no_row_pairs_figures_of_different_repetitions(self):
        # Each repetition, and the median of an odd number of them, is one
        # repetition's time and the throughput of that time; the least time
        # beside the least throughput would not be.
        for _, doc in self.runs:
            for e in doc["benchmarks"]:
                odd = e.get("repetitions", 0) % 2 == 1
                if e["run_type"] == "iteration" or (e.get("aggregate_name") == "median" and odd):
                    with self.subTest(e["name"]):
                        size = fields(e)[3]
                        self.assertAlmostEqual(e["bytes_per_second"] * e["real_time"] * 1e-9 / size, 1, delta=1e-9)

    def test_the_library_compares_two_runs_with_its_u_test(self):
        compare = "/usr/share/benchmark/compare.py"
        if not os.path.exists(compare):
            self.skipTest("needs Google Benchmark's compare.py (libbenchmark-tools)")
        files = [os.path.join(WORKDIR, f"default-{i}.json") for i in (1, 2)]
        r = subprocess.run(["/usr/bin/python3", compare, "--no-color", "benchmarks", *files], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # every benchmark compared round by round; the U test printed where
        # compare.py finds both p-values above 0 (a replayed round's CPU time
        # is the replay's, near 0, and it skips a test of all-equal figures)
        for name in {e["run_name"] for e in self.runs[0][1]["benchmarks"]}:
            self.assertIn(name, r.stdout)
        self.assertRegex(r.stdout, r"_pvalue\s+\d")

    def test_noisy_benchmarks_are_those_whose_spread_is_over_five_percent(self):
        r, doc = self.runs[0]
        cvs = {e["run_name"]: e["bytes_per_second"] for e in doc["benchmarks"] if e.get("aggregate_name") == "cv"}
        noisy = sorted(n for n, cv in cvs.items() if cv > 0.05)
        said = doc["context"]["noisy_benchmarks"]
        self.assertTrue(said.startswith(f"{len(noisy)} of {len(cvs)} benchmarks spread by more than 5%"), said)
        # the ten noisiest are named, with their spread
        named = re.findall(r"(warm/\S+) \(cv ([0-9.]+)%\)", said)
        self.assertEqual(len(named), min(10, len(noisy)))
        for name, cv in named:
            self.assertAlmostEqual(float(cv), 100 * cvs[name], delta=0.05)
        if named:
            self.assertTrue(all(100 * cvs[n] <= float(named[-1][1]) + 0.05 for n in noisy if n not in dict(named)))
        self.assertNotIn("spread by more than", r.stderr)

    def test_the_plot_reaches_the_verdicts_the_sweep_stopped_at(self):
        # The sweep decides when a group has had rounds enough by the same
        # paired rule the plot reports: both, on one file, agree group by
        # group, to the printed digits.
        for i, (_, doc) in enumerate(self.runs, 1):
            self.assertEqual(len(verdicts(doc)), 2)
            self.assertEqual(plot_verdicts(self, f"default-{i}.json"), verdicts(doc))

    def test_closing_line_counts_the_verdicts_in_the_file(self):
        for r, doc in self.runs:
            verdicts = [v.split(":")[0] for k, v in doc["context"].items() if k.startswith("verdict/")]
            real, level = verdicts.count("real"), verdicts.count("level")
            self.assertEqual(len(verdicts), 2)  # two sizes, warm, aligned
            self.assertIn(f"copybench-sweep: {real + level} of 2 groups decided ({real} a real lead, {level} level)",
                          r.stderr)


def on_a_terminal(command, env=None):
    """command run with standard error on a pseudo-terminal: its status,
    all it wrote there, and its standard output."""
    parent, child = pty.openpty()
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(command, stdout=out, stderr=child, env=env)
        os.close(child)
        written = b""
        while True:
            try:
                chunk = os.read(parent, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            written += chunk
        os.close(parent)
        status = p.wait(timeout=300)
        out.seek(0)
        return status, written, out.read()


class Console(unittest.TestCase):
    """The console table comes at the end, sorted by name; while the run
    lasts, a progress line is on standard error where it is a terminal, and
    nothing is where it is not."""

    # Sizes whose names sort apart as text and as numbers.
    choice = ["--ways=memcpy,rep_movsb", "--sizes=13,1024,4096", "--benchmark_min_time=0.001"]
    progress = re.compile(rb"\rcopybench-sweep: (\d+) of (\d+) groups decided, \d+:\d\d spent"
                          rb", about \d+:\d\d left\x1b\[K")

    def on_a_terminal(self, *args):
        """The run with standard error on a pseudo-terminal: its status and
        all it wrote there."""
        status, written, _ = on_a_terminal([SWEEP, *args])
        return status, written

    def test_table_sorted_by_name(self):
        aggregates = ["_mean", "_median", "_stddev", "_cv"]
        for flags, repetitions_shown in (([], False), (["--benchmark_display_aggregates_only=false"], True)):
            with self.subTest(flags):
                r, doc = sweep_json(SWEEP, ".", *self.choice, "--benchmark_repetitions=3", *flags, quick=BRIEF)
                self.assertEqual(r.returncode, 0, r.stderr)
                shown = re.findall(r"^((?:warm|flushed|cold)/\S+/manual_time(?:/threads:\d+)?)"
                                   r"(_mean|_median|_stddev|_cv)? ", r.stdout, re.M)
                order = list(dict.fromkeys(name for name, _ in shown))
                self.assertEqual(set(order), {e["run_name"] for e in doc["benchmarks"]})
                self.assertEqual(order, sorted(order, key=parsed))
                # each benchmark's rows together, in the library's order:
                # its rounds, then its aggregates
                for name in order:
                    rows = [suffix for n, suffix in shown if n == name]
                    rounds = sum(e["run_name"] == name and e["run_type"] == "iteration" for e in doc["benchmarks"])
                    self.assertGreaterEqual(rounds, 3, name)
                    self.assertEqual(rows, [""] * (rounds if repetitions_shown else 0) + aggregates, name)
                self.assertEqual([name for name, _ in shown],
                                 [n for n in order for _ in range(sum(m == n for m, _ in shown))])

    def test_every_rate_in_gb_per_second(self):
        # The console's figures are the file's, each rate marked as one and
        # in units of 10^9 bytes a second (k, M, G: 10^3, 10^6, 10^9), as the
        # README states, and each count a plain number.
        threads = ["--threads=1,2"] if len(os.sched_getaffinity(0)) >= 2 else []
        r, doc = sweep_json(SWEEP, "^warm/memcpy/aligned/", "--ways=memcpy", "--sizes=64K,1M", *threads,
                            name="units.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        medians = {e["run_name"]: e for e in doc["benchmarks"] if e.get("aggregate_name") == "median"}
        units = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}
        rates = 0
        for row in re.finditer(r"^(\S+)_median .*$", r.stdout, re.M):
            entry = medians[row.group(1)]
            for name, number, prefix, rate in re.findall(r"(\w+)=([0-9.]+)([kMGT]?)(/s)?", row.group(0)):
                with self.subTest(row.group(1), counter=name):
                    if name.endswith("_per_second"):
                        self.assertEqual(rate, "/s")
                        self.assertAlmostEqual(float(number) * units[prefix] / entry[name], 1, delta=1e-4)
                        rates += 1
                    else:
                        self.assertEqual((prefix, rate), ("", ""))
                        self.assertAlmostEqual(float(number), entry[name], delta=1e-5 * abs(entry[name]))
        self.assertEqual(rates, len(medians) * (3 if threads else 1))

    def test_no_progress_where_standard_error_is_not_a_terminal(self):
        r = run(SWEEP, *self.choice, "--benchmark_repetitions=2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("groups decided,", r.stderr)
        self.assertNotIn("\r", r.stderr)
        self.assertNotIn("\x1b", r.stderr)

    def test_progress_on_a_terminal_counts_every_group(self):
        cases = [[], ["--benchmark_filter=^warm/"], ["--benchmark_filter=-/odd/"],
                 ["--benchmark_filter=/(odd|aligned)/13/"]]
        # one function name for each thread count: each its own group
        if len(os.sched_getaffinity(0)) >= 2:
            cases.append(["--threads=1,2"])
        for flags in cases:
            with self.subTest(flags):
                listed = run(SWEEP, *self.choice, *flags, "--benchmark_list_tests=true")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                groups = {group_of(name) for name in listed.stdout.split()}
                status, written = self.on_a_terminal(*self.choice, *flags, "--benchmark_repetitions=3", *BRIEF)
                self.assertEqual(status, 0, written)
                lines = list(self.progress.finditer(written))
                self.assertTrue(lines, written)
                counts = [int(m.group(1)) for m in lines]
                self.assertEqual({int(m.group(2)) for m in lines}, {len(groups)})
                self.assertEqual(counts[0], 0)
                self.assertEqual(counts, sorted(counts))
                # the closing line says as many decided as the last drawn
                closing = re.search(rb"copybench-sweep: (\d+) of (\d+) groups decided \(", written)
                self.assertTrue(closing, written)
                self.assertEqual(int(closing.group(1)), counts[-1])
                # erased at the end, and nothing drawn after
                after = written[lines[-1].end():]
                self.assertTrue(after.startswith(b"\r\x1b[K"), after)
                self.assertNotIn(b"\r", after[len(b"\r\x1b[K"):].replace(b"\r\n", b"\n"))


class Machine(unittest.TestCase):
    """The run says what it ran on, read from the machine."""

    @classmethod
    def setUpClass(cls):
        cls.result, cls.doc = sweep_json(SWEEP, "^warm/memcpy/aligned/1/manual_time$")
        with open("/proc/cpuinfo") as f:
            cls.cpuinfo = f.read()

    def test_cpu_model_and_features_match_the_kernels_view(self):
        context = self.doc["context"]
        self.assertEqual(context["cpu_model"], re.search(r"^model name\s*: (.*)$", self.cpuinfo, re.M).group(1).strip())
        flags = set(re.search(r"^flags\s*: (.*)$", self.cpuinfo, re.M).group(1).split())
        features = set(context["cpu_features"].split())
        for bit in ("sse2", "avx2", "avx512f", "avx512bw", "erms", "fsrm", "hypervisor"):
            with self.subTest(bit):
                self.assertEqual(bit in features, bit in flags)
        # the vector state the kernel saves: the kernel lists a vector
        # feature only where it saves its registers
        saved = context["os_vector_state"].split()
        self.assertEqual("ymm" in saved, "avx" in flags)
        self.assertEqual("zmm" in saved, "avx512f" in flags)
        family = re.search(r"^cpu family\s*: (\d+)$", self.cpuinfo, re.M).group(1)
        model = re.search(r"^model\s*: (\d+)$", self.cpuinfo, re.M).group(1)
        self.assertIn(f" family {family} model {model} ", context["cpu_signature"])

    def test_system_facts(self):
        context = self.doc["context"]
        self.assertEqual(context["kernel"], "Linux " + os.uname().release)
        self.assertRegex(context["libc"], r"^glibc 2\.\d+$")
        self.assertEqual(context["glibc_tunables"], os.environ.get("GLIBC_TUNABLES", "not set"))
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            self.assertEqual(context["transparent_hugepages"], re.search(r"\[(\w+)\]", f.read()).group(1))
        self.assertRegex(context["glibc_memcpy_thresholds"],
                         r"^rep_movsb_threshold=\d+ rep_movsb_stop_threshold=\d+ non_temporal_threshold=\d+$")

    def test_thresholds_follow_glibc_tunables(self):
        env = dict(os.environ, GLIBC_TUNABLES="glibc.cpu.x86_rep_movsb_threshold=4096")
        out = os.path.join(WORKDIR, "tunables.json")
        r = subprocess.run([SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                            "--benchmark_out=" + out], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        context = load_json(out)["context"]
        self.assertEqual(context["glibc_tunables"], "glibc.cpu.x86_rep_movsb_threshold=4096")
        self.assertIn("rep_movsb_threshold=4096 ", context["glibc_memcpy_thresholds"])

    def test_pinned_cpu(self):
        out = os.path.join(WORKDIR, "pinned.json")
        cpu = sorted(os.sched_getaffinity(0))[0]
        r = subprocess.run([SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                            "--benchmark_out=" + out], capture_output=True, text=True, timeout=120,
                           preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(load_json(out)["context"]["cpu_affinity"], f"pinned to CPU {cpu}")

    def test_every_way_is_described_for_the_chart(self):
        context = self.doc["context"]
        described = {k[4:] for k in context if k.startswith("way/")}
        self.assertEqual(described, WAYS)
        colours = {}
        for w in WAYS:
            legend, colour, description, family = context["way/" + w].split(" | ")
            self.assertTrue(legend and description and family, w)
            self.assertRegex(colour, r"^#[0-9a-f]{6}$")
            colours[colour] = colours.get(colour, []) + [w]
        # every way told apart by its colour
        self.assertEqual([ways for ways in colours.values() if len(ways) > 1], [])


class Choices(unittest.TestCase):
    """--sizes and --ways choose the benchmarks, and only those run."""

    def test_chosen_sizes_and_ways_only(self):
        r, doc = sweep_json(SWEEP, ".", "--sizes=3000,48K", "--ways=memcpy,rep_movsd")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = {f"warm/{w}/{p}/{n}/manual_time"
                    for w in ("memcpy", "rep_movsd") for p in ("aligned", "odd") for n in (3000, 49152)}
        expected |= {f"{k}/{w}/aligned/{n}/manual_time"
                     for k in ("cold", "flushed") for w in ("memcpy", "rep_movsd") for n in (3000, 49152)}
        self.assertEqual({e["run_name"] for e in doc["benchmarks"]}, expected)

    def test_binary_suffixes(self):
        r, doc = sweep_json(SWEEP, "^warm/memcpy/aligned/1024/manual_time$", "--sizes=1k,2M,1G", "--ways=memcpy")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["run_name"] for e in doc["benchmarks"]}, {"warm/memcpy/aligned/1024/manual_time"})
        listed = run(SWEEP, "--sizes=1k,2M,1G,4KiB,8KB,3MiB", "--ways=memcpy", "--benchmark_list_tests=true")
        self.assertEqual(sorted(set(parsed(name)[3] for name in listed.stdout.split())),
                         [1024, 4096, 8192, 2 << 20, 3 << 20, 1 << 30])

    def test_list_ways(self):
        r = run(SWEEP, "--list-ways")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split(None, 1) for line in r.stdout.splitlines()]
        self.assertTrue({"rep_movsb", "rep_movsd", "movq_loop", "memcpy"} <= {name for name, _ in rows})
        for name, rest in rows:
            self.assertRegex(rest, r"^(runs here|needs [a-z0-9 ]+?)\s{2,}\S", name)


class DefaultSweep(unittest.TestCase):
    """A run with no --sizes registers the names the README gives."""

    def test_sizes_reach_past_the_largest_cache(self):
        # Powers of two until two of them, source and destination together,
        # are four times the largest cache or more; 13, 4095 and 65535 B;
        # cold copies of 16 to 256 KiB.  The caches as the kernel lists them.
        units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
        caches = []
        for path in glob.glob("/sys/devices/system/cpu/cpu0/cache/index*/size"):
            with open(path) as f:
                text = f.read().strip()
            caches.append(int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text))
        largest = max(caches, default=32 << 20)
        warm, size, past = [], 1, 0
        while past < 2:
            warm.append(size)
            past += 2 * size >= 4 * largest
            size *= 2
        with open("/proc/meminfo") as f:
            available = int(re.search(r"^MemAvailable:\s+(\d+) kB", f.read(), re.M).group(1)) << 10
        if 8 * warm[-1] > available:
            self.skipTest("the largest sizes do not fit in this machine's memory")
        warm += [13, 4095, 65535]
        cold = [16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10]
        expected = [f"warm/{w}/{p}/{n}/manual_time" for w in WAYS for p in ("aligned", "odd") for n in warm]
        expected += [f"{k}/{w}/aligned/{n}/manual_time" for k in ("cold", "flushed") for w in WAYS for n in cold]
        listed = run(SWEEP, "--benchmark_list_tests=true").stdout.split()
        self.assertEqual(sorted(listed), sorted(expected))


class KeptFile(unittest.TestCase):
    """A run that fails or is cut short leaves an earlier --benchmark_out
    file as it was, and nothing beside it; one that succeeds replaces it."""

    earlier = "an earlier result\n"

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=WORKDIR)
        self.path = os.path.join(self.dir, "run.json")
        with open(self.path, "w") as f:
            f.write(self.earlier)

    def assertKept(self):
        with open(self.path) as f:
            self.assertEqual(f.read(), self.earlier)
        self.assertEqual(os.listdir(self.dir), ["run.json"])

    def test_runs_that_fail_or_measure_nothing(self):
        one = "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$"
        cases = [  # name, program, arguments, status
            ("no benchmark matches", SWEEP, ["--benchmark_filter=nomatch"], 1),
            ("a wrong copy", BROKEN, ["--benchmark_filter=^warm/drops_last_byte/aligned/13/manual_time$"], 1),
            ("a listing", SWEEP, [one, "--benchmark_list_tests=true"], 0),
            ("help", SWEEP, ["--help"], 0),
            ("a refused flag", SWEEP, [one, "--benchmark_repetitions=0"], 2),
            ("an unknown flag", SWEEP, [one, "--benchmark_sizes=4"], 2),
        ]
        for name, program, args, status in cases:
            with self.subTest(name):
                r = run(program, *QUICK, *args, "--benchmark_out=" + self.path)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertKept()

    def test_a_write_cut_short_is_never_put_in_place(self):
        # A file-size limit below the file's size: the write fails part way.
        # One repetition: no spread, so no line on noise.
        one = ["--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", "--benchmark_min_time=0.001",
               "--benchmark_repetitions=1"]
        whole = os.path.join(WORKDIR, "whole.json")
        self.assertEqual(run(SWEEP, *one, "--benchmark_out=" + whole).returncode, 0)
        self.assertGreater(os.path.getsize(whole), 4096)
        r = run(SWEEP, *one, "--benchmark_out=" + self.path,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([line for line in r.stderr.splitlines() if line.startswith("copybench-sweep:")],
                         [f"copybench-sweep: cannot write {self.path}: File too large"])
        self.assertKept()

    def as_a_user(self):
        """A preexec_fn that runs the program as a user bound by the file's
        mode: root, which is not, gives the directory and the file to
        nobody and becomes nobody; anyone else stays who they are."""
        if os.geteuid() != 0:
            return None
        nobody = 65534
        os.chmod(WORKDIR, 0o711)  # for the other user to reach its directory in
        os.chown(self.dir, nobody, nobody)
        os.chown(self.path, nobody, nobody)

        def drop():
            os.setgroups([])
            os.setgid(nobody)
            os.setuid(nobody)
        return drop

    def test_a_file_the_user_may_not_write_is_refused(self):
        drop = self.as_a_user()
        os.chmod(self.path, 0o444)
        r = run(SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                "--benchmark_out=" + self.path, preexec_fn=drop)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines(), [f"copybench-sweep: cannot write {self.path}: Permission denied"])
        self.assertKept()
        self.assertEqual(os.stat(self.path).st_mode & 0o7777, 0o444)

    def test_a_file_replaced_keeps_its_mode_and_owner(self):
        drop = self.as_a_user()
        for mode in (0o600, 0o640, 0o664):
            with self.subTest(oct(mode)):
                os.chmod(self.path, mode)
                before = os.stat(self.path)
                r = run(SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                        "--benchmark_out=" + self.path, preexec_fn=drop)
                self.assertEqual(r.returncode, 0, r.stderr)
                after = os.stat(self.path)
                self.assertNotEqual(after.st_ino, before.st_ino)  # replaced, not written in place
                self.assertEqual((after.st_mode & 0o7777, after.st_uid, after.st_gid),
                                 (mode, before.st_uid, before.st_gid))
                self.assertEqual(os.listdir(self.dir), ["run.json"])

    def test_interrupted_runs(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                p = subprocess.Popen([SWEEP, "--benchmark_filter=^warm/", "--benchmark_out=" + self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=60), -sig)
                self.assertKept()

    def test_a_run_that_succeeds_replaces_it(self):
        r = run(SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK, "--benchmark_out=" + self.path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["run_name"] for e in load_json(self.path)["benchmarks"]},
                         {"warm/memcpy/aligned/1/manual_time"})
        self.assertEqual(os.listdir(self.dir), ["run.json"])
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o666 & ~umask)


FIRST_CPU = min(os.sched_getaffinity(0))


def limit(kind):
    """A preexec_fn that limits the program to 120 MiB of address space
    (RLIMIT_AS), which the sweep sizes its copies by, or of data
    (RLIMIT_DATA), which it does not and which its mappings count against."""
    return lambda: resource.setrlimit(kind, (120 << 20, 120 << 20))


class Refusals(unittest.TestCase):
    """A run that measured nothing, lost its report or was given an unusable
    flag fails with one line on standard error."""

    one = "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$"
    cases = [  # name, arguments, where stdout goes, status, the line
        ("no benchmark matches", ["--benchmark_filter=nomatch"], None, 1,
         "copybench-sweep: no benchmark matched --benchmark_filter=nomatch, so nothing was measured"),
        ("a filter that does not compile", ["--benchmark_filter=("], None, 1,
         "copybench-sweep: --benchmark_filter: Could not compile benchmark re: "),
        ("no repetitions", [one, "--benchmark_repetitions=0"], None, 2, "--benchmark_repetitions wants"),
        ("negative repetitions", [one, "--benchmark_repetitions=-1"], None, 2, "--benchmark_repetitions wants"),
        ("repetitions not a number", [one, "--benchmark_repetitions=5x"], None, 2, "--benchmark_repetitions wants"),
        ("unknown output format", [one, "--benchmark_out_format=xml"], None, 2, "--benchmark_out_format wants"),
        ("unknown flag", [one, "--benchmark_sizes=4"], None, 2,
         "copybench-sweep: unrecognized command-line flag: --benchmark_sizes=4 (--help lists them)"),
        ("unknown flags", [one, "--benchmark_sizes=4", "4K"], None, 2,
         "copybench-sweep: unrecognized command-line flags: --benchmark_sizes=4, 4K (--help lists them)"),
        ("unknown time unit", [one, "--benchmark_time_unit=min"], None, 2,
         "--benchmark_time_unit wants ns, us, ms or s, not 'min'"),
        ("no colour", [one, "--benchmark_color="], None, 2, "--benchmark_color wants auto, true or false"),
        ("output file with no name", [one, "--benchmark_out="], None, 2, "--benchmark_out wants a file name, not ''"),
        ("size zero", ["--sizes=0"], None, 2, "--sizes wants byte counts"),
        ("size with an unknown suffix", ["--sizes=4X"], None, 2, "not '4X'"),
        ("empty size", ["--sizes=4K,"], None, 2, "not ''"),
        ("size past 1024G", ["--sizes=1025G"], None, 2, "not '1025G'"),
        ("size whose buffers cannot fit", ["--sizes=4K,1024G"], None, 2, "a copy of 1024G does not fit"),
        # each says the bound broken
        ("minimum time zero", [one, "--benchmark_min_time=0"], None, 2,
         "--benchmark_min_time wants a number of seconds above 0, not '0'"),
        ("minimum time negative", [one, "--benchmark_min_time=-1"], None, 2,
         "--benchmark_min_time wants a number of seconds above 0, not '-1'"),
        ("minimum time too long", [one, "--benchmark_min_time=1e9"], None, 2,
         "--benchmark_min_time wants at most 1000000 seconds, not '1e9'"),
        ("minimum time in iterations", [one, "--benchmark_min_time=1x"], None, 2,
         "--benchmark_min_time wants a number of seconds, not '1x'"),
        # the library takes the last of a flag given twice, and so must the check
        ("repetitions given twice", [one, "--benchmark_repetitions=3", "--benchmark_repetitions=0"], None, 2,
         "not '0'"),
        ("output file a directory", [one, "--benchmark_out=/tmp"], None, 1, "cannot write /tmp: it is a directory"),
        ("output file in no directory", [one, "--benchmark_out=/nonexistent/run.json"], None, 1,
         "cannot write /nonexistent/run.json: No such file or directory"),
        ("unknown way", ["--ways=memcpy,fastest"], None, 2, "no way is named 'fastest'"),
        ("no budget", [one, "--budget=0"], None, 2, "--budget wants a number above 0 and at most 1e+06, not '0'"),
        ("budget not a number", [one, "--budget=1m"], None, 2, "not '1m'"),
        ("level margin past 50%", [one, "--level-margin=60"], None, 2,
         "--level-margin wants a number above 0 and at most 50, not '60'"),
        ("mix with no file", ["--mix="], None, 2, "--mix wants a trace file that copybench-trace wrote, not ''"),
        ("mix of a missing file", ["--mix=/missing-trace.json"], None, 2, "--mix: cannot read /missing-trace.json"),
        ("mix of a file that is no trace", ["--mix=/etc/hostname"], None, 2,
         "--mix: /etc/hostname is not a trace that copybench-trace wrote"),
        ("tune with threads", ["--tune", "--threads=1"], None, 2, "--tune runs on one thread"),
        ("thread count zero", ["--threads=0"], None, 2, "--threads wants thread counts"),
        ("thread count not a number", ["--threads=2x"], None, 2, "not '2x'"),
        ("empty thread count", ["--threads=1,"], None, 2, "not ''"),
        ("more threads than CPUs", ["--threads=1025"], None, 2, "not '1025'"),
        ("CPUs not a list", ["--threads=1", "--cpus=1-"], None, 2, "--cpus wants a list of CPUs"),
        ("CPU past the set", ["--threads=1", "--cpus=1024"], None, 2, "not '1024'"),
        ("CPU given twice", ["--threads=1", f"--cpus={FIRST_CPU},{FIRST_CPU}"], None, 2,
         f"CPU {FIRST_CPU} is given twice"),
        ("CPUs without threads", [f"--cpus={FIRST_CPU}"], None, 2, "give --threads or --scaling with it"),
        ("empty CPUs", ["--cpus="], None, 2, "not ''"),
        ("unknown huge-page advice", ["--hugepages=always"], None, 2, "--hugepages wants never or madvise"),
        ("standard output full", [one, "--benchmark_min_time=0.001"], "/dev/full", 1,
         "cannot write standard output"),
        ("help text lost", ["--help"], "/dev/full", 1, "copybench-sweep: cannot write standard output"),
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
                # Nothing but the line, under the program's name; a run that
                # measured wrote the library's context first, and may say it
                # was noisy.
                ours = r.stderr.splitlines()
                if "Run on (" in r.stderr:
                    ours = [text for text in ours
                            if text.startswith("copybench-sweep:") and "spread by more than" not in text]
                self.assertEqual(len(ours), 1, r.stderr)
                self.assertTrue(ours[0].startswith("copybench-sweep: "), ours[0])
                self.assertIn(line, ours[0])

    def test_closed_standard_output_fails_and_leaves_the_file_alone(self):
        # A file opened onto descriptor 1 would receive the console table.
        out = os.path.join(WORKDIR, "closed.json")
        r = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', SWEEP, self.one, "--benchmark_min_time=0.001",
                            "--benchmark_out=" + out], stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn("copybench-sweep: standard output is closed", r.stderr)
        self.assertFalse(os.path.exists(out))

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_memory_that_cannot_be_mapped_is_not_a_wrong_copy(self):
        pattern = "--benchmark_filter=^warm/memcpy/aligned/(1|67108864)/manual_time$"
        r = run(SWEEP, pattern, *QUICK)
        self.assertEqual(r.returncode, 0, r.stderr)  # the limit below is what fails it
        r = run(SWEEP, pattern, *QUICK, preexec_fn=limit(resource.RLIMIT_DATA))
        self.assertEqual(r.returncode, 1)
        self.assertIn("copybench-sweep: 1 benchmark could not run", r.stderr)
        self.assertIn("cannot map", r.stderr)
        self.assertNotIn("wrong copy", r.stderr)

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_sizes_fit_in_the_memory_available(self):
        # Source and destination in at most half the 120 MiB: 16 MiB copies
        # take 32 MiB and some pages, 32 MiB ones 64 MiB and more.
        listed = run(SWEEP, "--ways=memcpy", "--benchmark_list_tests=true", preexec_fn=limit(resource.RLIMIT_AS))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(max(parsed(name)[3] for name in listed.stdout.split()), 16 << 20)
        r = run(SWEEP, "--sizes=4K,32M", preexec_fn=limit(resource.RLIMIT_AS))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.strip().splitlines(), ["copybench-sweep: --sizes: a copy of 32M does not fit: its "
                                                         "buffers would take more than half of the 120 MiB of memory "
                                                         "available"])


def context_cpus(context):
    """Each CPU's node, from the context's cpu/N lines."""
    return {int(k[4:]): int(re.match(r"node (\d+),", v).group(1)) for k, v in context.items() if k.startswith("cpu/")}


def threads_of(name):
    m = re.search(r"/threads:(\d+)$", name)
    return int(m.group(1)) if m else None


class Threads(unittest.TestCase):
    """--threads: every benchmark with each thread count, each thread on its
    own CPU with buffers of its own."""

    SIZES = (65536, 1 << 20)

    @classmethod
    def setUpClass(cls):
        cls.allowed = sorted(os.sched_getaffinity(0))
        if len(cls.allowed) < 2:
            raise unittest.SkipTest("two threads need two CPUs, and this process may use one")
        cls.result, cls.doc = sweep_json(SWEEP, ".", "--threads=1,2", "--ways=memcpy", "--sizes=64K,1M")
        cls.context = cls.doc["context"]
        cls.runs = measured(cls.doc)

    def test_names_end_in_the_thread_count(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        expected = {f"{k}/memcpy/{p}/{n}/manual_time/threads:{t}"
                    for k, p in (("warm", "aligned"), ("warm", "odd"), ("cold", "aligned"), ("flushed", "aligned"))
                    for n in self.SIZES for t in (1, 2)}
        self.assertEqual({r["run_name"] for r in self.doc["benchmarks"]}, expected)
        for r in self.runs:
            self.assertEqual(r["threads"], threads_of(r["run_name"]), r["name"])
        self.assertEqual(self.context["threads"], "1 2")

    def test_each_thread_ran_on_its_own_cpu_at_every_read(self):
        # The order a run takes the CPUs in, from those allowed; every
        # sched_getcpu a thread read was its CPU, and no two threads shared one.
        order = [int(c) for c in self.context["cpu_order"].split()]
        self.assertEqual(sorted(order), self.allowed)
        for name in {r["run_name"] for r in self.runs}:
            with self.subTest(name):
                said = self.context["ran_on/" + name]
                cpus = [int(m) for m in re.findall(r"thread \d+: CPU (\d+)(?:;|$)", said)]
                self.assertEqual(cpus, order[:threads_of(name)], said)

    def assert_first_touched_by_its_thread(self, name):
        """None of a thread's pages was in memory before it touched them, and
        all were after: warm and flushed buffers every page of the mapping,
        cold ones the pages the copy touched."""
        kind, size = name.split("/")[0], int(name.split("/")[3])
        touched = -(-size // 4096) + -(-(2048 + size) // 4096)
        touch = re.findall(r"thread (\d+): (\d+) before, (\d+) after, of (\d+)", self.context["first_touch/" + name])
        self.assertEqual(len(touch), threads_of(name))
        for _, before, after, pages in touch:
            self.assertEqual(int(before), 0)
            self.assertEqual(int(after), touched if kind == "cold" else int(pages))

    def test_buffers_first_touched_by_their_thread_on_its_node(self):
        # They lie on the node of the thread's CPU (a source never written
        # is the kernel's zero page).
        nodes = context_cpus(self.context)
        order = [int(c) for c in self.context["cpu_order"].split()]
        for name in {r["run_name"] for r in self.runs}:
            kind = name.split("/")[0]
            with self.subTest(name):
                self.assert_first_touched_by_its_thread(name)
                placed = re.findall(r"thread (\d+): source on ([^,]+(?:, [^,]+)*?), destination on (.+?)(?:;|$)",
                                    self.context["page_nodes/" + name])
                self.assertEqual(len(placed), threads_of(name), self.context["page_nodes/" + name])
                for thread, src, dest in placed:
                    node = f"node {nodes[order[int(thread)]]}"
                    self.assertEqual(dest, node)
                    self.assertEqual(src, "nodes none (the zero page) (100%)" if kind == "cold" else node)

    def test_bytes_are_every_threads_over_their_common_time(self):
        # The library counts every thread's copies; each copied the size at
        # each of them.  One thread's own rate is the whole rate; with more,
        # the whole is at most the fastest thread's times their number.
        for r in self.runs:
            if r["run_type"] != "iteration":
                continue
            n, size = threads_of(r["run_name"]), int(r["run_name"].split("/")[3])
            with self.subTest(r["name"]):
                self.assertEqual(r["iterations"], n * r["copies_per_thread"])
                seconds = r["real_time"] * 1e-9 * r["iterations"]
                self.assertAlmostEqual(r["bytes_per_second"] * seconds / (n * size * r["copies_per_thread"]), 1,
                                       delta=1e-9)
                slowest, fastest = r["slowest_thread_bytes_per_second"], r["fastest_thread_bytes_per_second"]
                self.assertLessEqual(slowest, fastest)
                if n == 1:
                    self.assertAlmostEqual(slowest / r["bytes_per_second"], 1, delta=1e-9)
                else:
                    # The common span is at least each thread's own time: all
                    # threads' rate is at most the slowest one's times their
                    # number, where a sum of each one's own rate is more.
                    self.assertLessEqual(r["bytes_per_second"], n * slowest * (1 + 1e-9))

    def test_only_cold_copies_fault(self):
        # Each thread's faults, its own: a cold copy one for each page it
        # touches (fewer where huge pages are always on), a warm or flushed
        # one none.
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            huge = "[always]" in f.read()
        sanitized = os.environ.get("COPYBENCH_SANITIZED") == "1"
        for r in self.runs:
            kind, size = r["run_name"].split("/")[0], int(r["run_name"].split("/")[3])
            pages = -(-size // 4096) + -(-(2048 + size) // 4096)
            with self.subTest(r["name"]):
                if kind != "cold":
                    self.assertEqual(r["page_faults_per_copy"], 0)
                elif huge:
                    self.assertLessEqual(r["page_faults_per_copy"], pages)
                elif sanitized:
                    self.assertGreaterEqual(r["page_faults_per_copy"], pages)
                else:
                    self.assertEqual(r["page_faults_per_copy"], pages)

    def test_cpus_chosen_by_hand(self):
        cpus = self.allowed[::-1][:2]
        r, doc = sweep_json(SWEEP, "^warm/memcpy/aligned/65536/manual_time/threads:2$", "--threads=2",
                            f"--cpus={cpus[0]},{cpus[1]}", "--ways=memcpy", "--sizes=64K", name="cpus.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(doc["context"]["ran_on/warm/memcpy/aligned/65536/manual_time/threads:2"],
                         f"thread 0: CPU {cpus[0]}; thread 1: CPU {cpus[1]}")

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_every_threads_buffers_fit_in_the_memory_available(self):
        # One copy of 16 MiB takes 32 MiB and some pages, within half the
        # 120 MiB; two threads' copies take twice that.
        r = run(SWEEP, "--threads=1,2", "--sizes=16M", "--ways=memcpy", preexec_fn=limit(resource.RLIMIT_AS))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.strip().splitlines(), ["copybench-sweep: --threads: 2 threads copying 16 MiB each "
                                                         "would take more than half of the 120 MiB of memory "
                                                         "available"])

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_default_sizes_left_out_are_said(self):
        # Under 120 MiB, one thread's copies fit up to 16 MiB, two threads'
        # up to 8 MiB; the context's sizes line names every default size
        # left out, and why.
        listed = run(SWEEP, "--ways=memcpy", "--benchmark_list_tests=true").stdout.split()
        wanted = {parsed(n)[3] for n in listed if n.startswith("warm/")}
        units = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
        for threads, fitting, why in (([], 16 << 20, "whose buffers would take"),
                                      (["--threads=1,2"], 8 << 20, "whose buffers for 2 threads would take")):
            with self.subTest(threads):
                r, doc = sweep_json(SWEEP, "^warm/memcpy/aligned/1/", "--ways=memcpy", *threads, name="left.json",
                                    quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=1"],
                                    preexec_fn=limit(resource.RLIMIT_AS))
                self.assertEqual(r.returncode, 0, r.stderr)
                said = doc["context"]["sizes"]
                m = re.search(r"; left out: (.*), " + why + r" more than half of the 120 MiB of memory available$",
                              said)
                self.assertTrue(m, said)
                named = {int(n) * units[u] for n, u in re.findall(r"(\d+) (B|KiB|MiB|GiB)", m.group(1))}
                self.assertEqual(named, {n for n in wanted if n > fitting})

    def test_more_threads_than_cpus_are_refused(self):
        # One CPU allowed: two threads would share it, or be faked.
        one = self.allowed[0]
        for args in (["--threads=2"], ["--threads=1,2"], ["--threads=1", f"--cpus={self.allowed[1]}"]):
            with self.subTest(args):
                r = run(SWEEP, *args, "--ways=memcpy", "--sizes=4K", preexec_fn=lambda: os.sched_setaffinity(0, {one}))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertRegex(r.stderr, r"need 2 CPUs, and only 1 is allowed|is not one this process may run on")
        r, doc = sweep_json(SWEEP, ".", "--threads=all", "--ways=memcpy", "--sizes=4K", name="all.json",
                            quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(doc["context"]["threads"], str(len(self.allowed)))


class Scaling(unittest.TestCase):
    """--scaling: warm aligned copies at one size for each band beyond L2
    and one from memory, with 1, 2, 4, ... and all CPUs' threads."""

    def test_sizes_and_thread_counts(self):
        r, doc = sweep_json(SWEEP, ".", "--scaling", "--ways=memcpy", name="scaling.json",
                            quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        allowed = len(os.sched_getaffinity(0))
        counts, n = [], 1
        while n < allowed:
            counts.append(n)
            n *= 2
        counts.append(allowed)
        caches = {}
        for path in glob.glob("/sys/devices/system/cpu/cpu0/cache/index*"):
            with open(path + "/type") as f:
                if f.read().strip() == "Instruction":
                    continue
            with open(path + "/level") as f, open(path + "/size") as g:
                text = g.read().strip()
                caches[int(f.read())] = int(text[:-1]) << {"K": 10, "M": 20, "G": 30}[text[-1]]
        sizes = []
        for level in sorted(x for x in caches if x >= 3):
            n = 1
            while 2 * (2 * n) * allowed <= caches[level]:
                n *= 2
            if 2 * n > caches[level - 1] and 2 * n * allowed <= caches[level]:
                sizes.append(n)
        n = 1
        while 2 * n < 4 * max(caches.values(), default=32 << 20):
            n *= 2
        sizes.append(n)
        expected = {f"warm/memcpy/aligned/{s}/manual_time/threads:{t}" for s in sizes for t in counts}
        self.assertEqual({e["run_name"] for e in doc["benchmarks"]}, expected)
        self.assertEqual(doc["context"]["scaling"], "true")
        self.assertEqual(doc["context"]["threads"], " ".join(map(str, counts)))
        said = [line for line in r.stderr.splitlines() if "--scaling:" in line]
        self.assertEqual(len(said), 1, r.stderr)
        # a count and its noun agree: 1 way, 1 round
        self.assertRegex(said[0], rf"^copybench-sweep: --scaling: {len(expected)} benchmarks \(1 way, {len(sizes)} "
                                  rf"sizes?, threads {' '.join(map(str, counts))}\), about \d+ s here for the first "
                                  r"1 round, at most \d+ s in all$")
        self.assertEqual("1 size," in said[0], len(sizes) == 1)


class HugePages(unittest.TestCase):
    """--hugepages: the advice given and the share of the buffers huge pages
    back, read from the process's own smaps."""

    def test_share_of_a_64_mib_copy(self):
        # Warm, cold and flushed copies each map their own buffers: the
        # advice must reach every kind.
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            allowed = re.search(r"\[(\w+)\]", f.read()).group(1) != "never"
        for advice in ("never", "madvise"):
            for threads in ([], ["--threads=1"]):
                with self.subTest(advice=advice, threads=threads):
                    r, doc = sweep_json(SWEEP, "^(warm|cold|flushed)/memcpy/aligned/", f"--hugepages={advice}",
                                        "--ways=memcpy", "--sizes=64M", *threads, name="huge.json",
                                        quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=1"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(doc["context"]["hugepages"], advice)
                    shares = {e["run_name"].split("/")[0]: e["huge_page_share"] for e in doc["benchmarks"]}
                    self.assertEqual(set(shares), {"warm", "cold", "flushed"})
                    for kind, share in shares.items():
                        if advice == "madvise" and allowed:
                            self.assertGreater(share, 0, kind)
                        else:
                            self.assertEqual(share, 0, kind)
        r, doc = sweep_json(SWEEP, "^warm/memcpy/aligned/", "--ways=memcpy", "--sizes=4K", name="huge.json")
        self.assertNotIn("huge_page_share", doc["benchmarks"][0])


if __name__ == "__main__":
    SWEEP, BROKEN, WORKDIR = sys.argv[1:4]
    WAYS = listed_ways(SWEEP)
    os.makedirs(WORKDIR, exist_ok=True)
    WORKDIR = tempfile.mkdtemp(dir=WORKDIR)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

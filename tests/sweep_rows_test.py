#!/usr/bin/env python3
"""copybench-sweep's rows as its writers make them from its record: every
round a repetition whose figures agree with each other, the aggregates the
library's own statistics of those rounds, the CSV naming every counter, and
the groups' verdicts as data agreeing with the context's sentences.

    sweep_rows_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]

(the broken twin is not run here; the sweep tests all take it).
"""

import csv
import json
import math
import os
import statistics
import subprocess
import sys
import unittest

SWEEP = WORKDIR = None
# 24 first rounds: twelve visits of two to every group, however loaded the
# machine, so that a visit's rounds in one order is a fault, not chance.
QUICK = ["--benchmark_min_time=0.001", "--benchmark_repetitions=24", "--budget=1", "--ways=memcpy,rep_movsb"]


def sweep(name, *args):
    """The run's status, its stderr and the path of its --benchmark_out file,
    named for the test process, as the tests run side by side."""
    out = os.path.join(WORKDIR, f"{os.getpid()}-{name}")
    r = subprocess.run([SWEEP, *QUICK, "--benchmark_out=" + out, *args], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, timeout=300)
    return r.returncode, r.stderr, out


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def library_median(v):
    # Google Benchmark's median: the mean below three figures
    return statistics.fmean(v) if len(v) < 3 else statistics.median(v)


STATISTICS = {
    "mean": statistics.fmean,
    "median": library_median,
    "stddev": lambda v: statistics.stdev(v) if len(v) > 1 else 0.0,
    "cv": lambda v: statistics.stdev(v) / statistics.fmean(v) if len(v) > 1 and statistics.fmean(v) else 0.0,
}
FIELDS = ("real_time", "cpu_time")
NOT_COUNTERS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
                "aggregate_name", "aggregate_unit"}


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def size_of(name):
    return int(name.split("/")[3])


def group_of(name):
    kind, _, placement, size, *rest = name.split("/")
    threads = [p for p in rest if p.startswith("threads:")]
    return "/".join([kind, placement, size, *threads])


class Runs:
    """One run without threads and one with two, shared by the tests."""
    docs: dict[str, dict[str, object]] = {}

    @classmethod
    def get(cls):
        if not cls.docs:
            for name, extra in (("alone", ["--sizes=64,4096"]), ("team", ["--sizes=4096", "--threads=2"])):
                status, err, out = sweep(name + ".json", *extra)
                assert status == 0, err
                cls.docs[name] = load(out)
        return cls.docs


class RoundRows(unittest.TestCase):
    def test_each_round_states_its_copies_bytes_and_time(self):
        for run, doc in Runs.get().items():
            rows = [b for b in doc["benchmarks"] if b["run_type"] == "iteration"]
            self.assertTrue(rows)
            for b in rows:
                with self.subTest(run=run, name=b["name"], round=b["repetition_index"]):
                    self.assertEqual(b["time_unit"], "ns")
                    # the throughput is all threads' bytes over the trial's time
                    self.assertTrue(close(b["bytes_per_second"] * b["real_time"] * 1e-9, size_of(b["name"])))
                    if "copies_per_thread" in b:
                        self.assertEqual(b["iterations"], b["copies_per_thread"] * b["threads"])
                    # the threads' CPU time, measured: a copy takes some
                    self.assertGreater(b["cpu_time"], 0)
                    self.assertEqual(b["repetitions"], sum(1 for r in rows if r["name"] == b["name"]))


class RoundOrders(unittest.TestCase):
    def test_every_round_a_fresh_order_of_every_way(self):
        # in each round each way once, and the rounds of one visit not all
        # in the order of its first
        for run, doc in Runs.get().items():
            orders: dict = {}
            for b in doc["benchmarks"]:
                if b["run_type"] == "iteration":
                    key = (group_of(b["run_name"]), b["visit"], b["repetition_index"])
                    orders.setdefault(key, {})[int(b["position_in_round"])] = b["run_name"].split("/")[1]
            for (group, _, _), order in orders.items():
                self.assertEqual(sorted(order), list(range(2)), (run, group, order))
            by_visit: dict = {}
            for (group, visit, index), order in sorted(orders.items()):
                by_visit.setdefault((group, visit), []).append(tuple(order[i] for i in sorted(order)))
            visits = [rounds for rounds in by_visit.values() if len(rounds) > 1]
            self.assertGreater(len(visits), 10, run)
            self.assertTrue(any(len(set(rounds)) > 1 for rounds in visits), (run, "no visit changed its order"))


class Stretches(unittest.TestCase):
    def test_each_visit_counts_in_the_stretch_it_began_in(self):
        # stretches of 0.2 s, so that a short run spans many
        status, err, out = sweep("stretches.json", "--sizes=64,4096", "--stretch=0.2")
        self.assertEqual(status, 0, err)
        doc = load(out)
        self.assertEqual(doc["run"]["stretch_seconds"], 0.2)
        by_group: dict = {}
        for b in doc["benchmarks"]:
            if b["run_type"] == "iteration":
                stretch = b["stretch"]
                self.assertEqual(stretch, int(stretch), b["name"])
                by_group.setdefault(group_of(b["run_name"]), {}).setdefault(int(b["visit"]), set()).add(int(stretch))
        seen = set()
        for group, visits in by_group.items():
            # a visit's rounds in one stretch, and a later visit never in an earlier stretch
            self.assertTrue(all(len(s) == 1 for s in visits.values()), (group, visits))
            order = [min(visits[v]) for v in sorted(visits)]
            self.assertEqual(order, sorted(order), group)
            seen |= set(order)
        self.assertGreater(max(seen), 2, "the run's visits all in its first stretches")
        for g in doc["groups"]:
            self.assertEqual(g["stretches"], len(set().union(*by_group[g["name"]].values())), g["name"])
        # the host's reference copy timed in every stretch a visit began in, and only once
        host = [h["stretch"] for h in doc["run"]["host"]]
        self.assertEqual(host, sorted(set(host)))
        self.assertEqual(set(host), seen)
        self.assertTrue(all(h["rate"] > 1e8 for h in doc["run"]["host"]), doc["run"]["host"])


class AggregateRows(unittest.TestCase):
    def test_aggregates_are_the_statistics_of_the_rounds(self):
        for run, doc in Runs.get().items():
            rows = doc["benchmarks"]
            aggregates = [b for b in rows if b["run_type"] == "aggregate"]
            self.assertEqual({b["aggregate_name"] for b in aggregates}, set(STATISTICS))
            for a in aggregates:
                rounds = [b for b in rows if b["run_type"] == "iteration" and b["run_name"] == a["run_name"]]
                self.assertEqual(a["iterations"], len(rounds))
                for key in [*FIELDS, *(k for k in a if k not in NOT_COUNTERS)]:
                    with self.subTest(run=run, name=a["name"], key=key):
                        values = [b[key] for b in rounds]
                        want = STATISTICS[a["aggregate_name"]](values)
                        # the library's spread is the mean of squares less the
                        # square of the mean: it loses digits as figures agree
                        spread = {"stddev": statistics.fmean(values), "cv": 1.0}.get(a["aggregate_name"], 0.0)
                        self.assertTrue(math.isclose(a[key], want, rel_tol=1e-9, abs_tol=1e-9 * spread + 1e-12),
                                        (a[key], want))


class GroupsAsData(unittest.TestCase):
    def test_each_group_verdict_as_data_and_as_its_sentence(self):
        for run, doc in Runs.get().items():
            margin = doc["run"]["level_margin"]
            self.assertEqual(margin, 0.02)
            named = {group_of(b["run_name"]) for b in doc["benchmarks"]}
            self.assertEqual({g["name"] for g in doc["groups"]}, named)
            for g in doc["groups"]:
                with self.subTest(run=run, group=g["name"]):
                    sentence = doc["context"]["verdict/" + g["name"]]
                    self.assertEqual(g["threads"], 2 if run == "team" else 0)
                    self.assertEqual(sorted(g["ways"]), ["memcpy", "rep_movsb"])
                    lead = g["lead"]
                    self.assertTrue(sentence.startswith(f"{g['verdict']}: {g['leader']} over {g['next']}, "
                                                        f"{lead['ratio']:.3f}"), sentence)
                    self.assertTrue(sentence.endswith(f", {g['rounds']} rounds"), sentence)
                    if lead["low"] is None:
                        self.assertEqual(g["verdict"], "undecided")
                        continue
                    self.assertLessEqual(lead["low"], lead["ratio"])
                    self.assertLessEqual(lead["ratio"], lead["high"])
                    level = lead["low"] >= 1 - margin and lead["high"] <= 1 + margin
                    want = "level" if level else "real" if lead["low"] > 1 else "undecided"
                    self.assertEqual(g["verdict"], want)


class CsvCounters(unittest.TestCase):
    def test_a_csv_file_names_every_counter_of_every_kind(self):
        # flushed copies state counters that warm ones do not: the header
        # must name them all
        status, err, out = sweep("rows.csv", "--sizes=64", "--benchmark_out_format=csv")
        self.assertEqual(status, 0, err)
        with open(out, encoding="utf-8") as f:
            lines = f.read().splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("name,"))
        table = list(csv.DictReader(lines[start:]))
        self.assertIn("copies_per_thread", table[0])
        aggregate = tuple("_" + s for s in STATISTICS)
        rounds = [row for row in table if not row["name"].endswith(aggregate)]
        self.assertEqual({group_of(row["name"]) for row in rounds},
                         {"warm/aligned/64", "warm/odd/64", "cold/aligned/64", "flushed/aligned/64"})
        flushed = [row for row in rounds if row["name"].startswith("flushed/")]
        self.assertTrue(flushed and all(float(row["copies_per_thread"]) == 1 for row in flushed))
        # and on standard output, the aggregates the console shows
        r = subprocess.run([SWEEP, *QUICK, "--sizes=64", "--benchmark_format=csv"], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = list(csv.DictReader(r.stdout.splitlines()))
        aggregates = {row["name"] for row in table if row["name"].endswith(aggregate)}
        self.assertEqual({row["name"] for row in shown}, aggregates)


if __name__ == "__main__":
    SWEEP, WORKDIR = sys.argv[1], sys.argv[3]
    os.makedirs(WORKDIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])

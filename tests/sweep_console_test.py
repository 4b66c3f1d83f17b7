#!/usr/bin/env python3
"""The console: its table, its rates and counts, and the progress line on a
pseudo-terminal.

    sweep_console_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import os
import pty
import re
import subprocess
import tempfile
import unittest

import sweep_check as check
from sweep_check import BRIEF, group_of, parsed, run, sweep_json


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
        status, written, _ = on_a_terminal([check.SWEEP, *args])
        return status, written

    def test_table_sorted_by_name(self):
        aggregates = ["_mean", "_median", "_stddev", "_cv"]
        for flags, repetitions_shown in (([], False), (["--benchmark_display_aggregates_only=false"], True)):
            with self.subTest(flags):
                r, doc = sweep_json(check.SWEEP, ".", *self.choice, "--benchmark_repetitions=3", *flags, quick=BRIEF)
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
        r, doc = sweep_json(check.SWEEP, "^warm/memcpy/aligned/", "--ways=memcpy", "--sizes=64K,1M", *threads,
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
        r = run(check.SWEEP, *self.choice, "--benchmark_repetitions=2")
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
                listed = run(check.SWEEP, *self.choice, *flags, "--benchmark_list_tests=true")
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


if __name__ == "__main__":
    check.main()

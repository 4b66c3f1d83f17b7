#!/usr/bin/env python3
"""What a run registers: the sizes and ways chosen, and the default sizes
for the caches the kernel lists.

    sweep_choices_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import glob
import re
import unittest

import sweep_check as check
from sweep_check import parsed, run, sweep_json


class Choices(unittest.TestCase):
    """--sizes and --ways choose the benchmarks, and only those run."""

    def test_chosen_sizes_and_ways_only(self):
        r, doc = sweep_json(check.SWEEP, ".", "--sizes=3000,48K", "--ways=memcpy,rep_movsd")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = {f"warm/{w}/{p}/{n}/manual_time"
                    for w in ("memcpy", "rep_movsd") for p in ("aligned", "odd") for n in (3000, 49152)}
        expected |= {f"{k}/{w}/aligned/{n}/manual_time"
                     for k in ("cold", "flushed") for w in ("memcpy", "rep_movsd") for n in (3000, 49152)}
        self.assertEqual({e["run_name"] for e in doc["benchmarks"]}, expected)

    def test_binary_suffixes(self):
        r, doc = sweep_json(check.SWEEP, "^warm/memcpy/aligned/1024/manual_time$", "--sizes=1k,2M,1G", "--ways=memcpy")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["run_name"] for e in doc["benchmarks"]}, {"warm/memcpy/aligned/1024/manual_time"})
        listed = run(check.SWEEP, "--sizes=1k,2M,1G,4KiB,8KB,3MiB", "--ways=memcpy", "--benchmark_list_tests=true")
        self.assertEqual(sorted(set(parsed(name)[3] for name in listed.stdout.split())),
                         [1024, 4096, 8192, 2 << 20, 3 << 20, 1 << 30])

    def test_list_ways(self):
        r = run(check.SWEEP, "--list-ways")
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
        expected = [f"warm/{w}/{p}/{n}/manual_time" for w in check.WAYS for p in ("aligned", "odd") for n in warm]
        expected += [f"{k}/{w}/aligned/{n}/manual_time" for k in ("cold", "flushed") for w in check.WAYS for n in cold]
        listed = run(check.SWEEP, "--benchmark_list_tests=true").stdout.split()
        self.assertEqual(sorted(listed), sorted(expected))


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""--threads and --scaling: each thread on its own CPU, its pages its own
and on its node, the bytes of all over their common time.

    sweep_threads_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import glob
import os
import re
import resource
import unittest

import sweep_check as check
from sweep_check import limit, measured, parsed, run, sweep_json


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
        cls.result, cls.doc = sweep_json(check.SWEEP, ".", "--threads=1,2", "--ways=memcpy", "--sizes=64K,1M")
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
        r, doc = sweep_json(check.SWEEP, "^warm/memcpy/aligned/65536/manual_time/threads:2$", "--threads=2",
                            f"--cpus={cpus[0]},{cpus[1]}", "--ways=memcpy", "--sizes=64K", name="cpus.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(doc["context"]["ran_on/warm/memcpy/aligned/65536/manual_time/threads:2"],
                         f"thread 0: CPU {cpus[0]}; thread 1: CPU {cpus[1]}")

    @unittest.skipIf(os.environ.get("COPYBENCH_SANITIZED") == "1",
                     "the sanitizers' shadow memory needs more address space than the limit allows")
    def test_every_threads_buffers_fit_in_the_memory_available(self):
        # One copy of 16 MiB takes 32 MiB and some pages, within half the
        # 120 MiB; two threads' copies take twice that.
        r = run(check.SWEEP, "--threads=1,2", "--sizes=16M", "--ways=memcpy", preexec_fn=limit(resource.RLIMIT_AS))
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
        listed = run(check.SWEEP, "--ways=memcpy", "--benchmark_list_tests=true").stdout.split()
        wanted = {parsed(n)[3] for n in listed if n.startswith("warm/")}
        units = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
        for threads, fitting, why in (([], 16 << 20, "whose buffers would take"),
                                      (["--threads=1,2"], 8 << 20, "whose buffers for 2 threads would take")):
            with self.subTest(threads):
                r, doc = sweep_json(check.SWEEP, "^warm/memcpy/aligned/1/", "--ways=memcpy", *threads, name="left.json",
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
                r = run(check.SWEEP, *args, "--ways=memcpy", "--sizes=4K",
                        preexec_fn=lambda: os.sched_setaffinity(0, {one}))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertRegex(r.stderr, r"need 2 CPUs, and only 1 is allowed|is not one this process may run on")
        r, doc = sweep_json(check.SWEEP, ".", "--threads=all", "--ways=memcpy", "--sizes=4K", name="all.json",
                            quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(doc["context"]["threads"], str(len(self.allowed)))


class Scaling(unittest.TestCase):
    """--scaling: warm aligned copies at one size for each band beyond L2
    and one from memory, with 1, 2, 4, ... and all CPUs' threads."""

    def test_sizes_and_thread_counts(self):
        r, doc = sweep_json(check.SWEEP, ".", "--scaling", "--ways=memcpy", name="scaling.json",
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


if __name__ == "__main__":
    check.main()

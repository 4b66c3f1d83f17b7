#!/usr/bin/env python3
"""--hugepages: a 64 MiB buffer's share of huge pages as the kernel allows.

    sweep_hugepages_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import re
import unittest

import sweep_check as check
from sweep_check import sweep_json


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
                    r, doc = sweep_json(check.SWEEP, "^(warm|cold|flushed)/memcpy/aligned/", f"--hugepages={advice}",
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
        r, doc = sweep_json(check.SWEEP, "^warm/memcpy/aligned/", "--ways=memcpy", "--sizes=4K", name="huge.json")
        self.assertNotIn("huge_page_share", doc["benchmarks"][0])


if __name__ == "__main__":
    check.main()

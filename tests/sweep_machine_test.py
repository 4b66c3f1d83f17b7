#!/usr/bin/env python3
"""The machine as the run's context describes it, against the kernel's and
glibc's own view.

    sweep_machine_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import os
import re
import subprocess
import unittest

import sweep_check as check
from sweep_check import QUICK, load_json, sweep_json


class Machine(unittest.TestCase):
    """The run says what it ran on, read from the machine."""

    @classmethod
    def setUpClass(cls):
        cls.result, cls.doc = sweep_json(check.SWEEP, "^warm/memcpy/aligned/1/manual_time$")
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
        out = os.path.join(check.WORKDIR, "tunables.json")
        r = subprocess.run([check.SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                            "--benchmark_out=" + out], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        context = load_json(out)["context"]
        self.assertEqual(context["glibc_tunables"], "glibc.cpu.x86_rep_movsb_threshold=4096")
        self.assertIn("rep_movsb_threshold=4096 ", context["glibc_memcpy_thresholds"])

    def test_pinned_cpu(self):
        out = os.path.join(check.WORKDIR, "pinned.json")
        cpu = sorted(os.sched_getaffinity(0))[0]
        r = subprocess.run([check.SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *QUICK,
                            "--benchmark_out=" + out], capture_output=True, text=True, timeout=120,
                           preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(load_json(out)["context"]["cpu_affinity"], f"pinned to CPU {cpu}")

    def test_every_way_is_described_for_the_chart(self):
        context = self.doc["context"]
        described = {k[4:] for k in context if k.startswith("way/")}
        self.assertEqual(described, check.WAYS)
        colours = {}
        for w in check.WAYS:
            legend, colour, description, family = context["way/" + w].split(" | ")
            self.assertTrue(legend and description and family, w)
            self.assertRegex(colour, r"^#[0-9a-f]{6}$")
            colours[colour] = colours.get(colour, []) + [w]
        # every way told apart by its colour
        self.assertEqual([ways for ways in colours.values() if len(ways) > 1], [])


if __name__ == "__main__":
    check.main()

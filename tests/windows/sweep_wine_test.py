#!/usr/bin/env python3
"""copybench-sweep.exe under Wine, through the real .exe: the Linux sweep's
tests (tests/sweep_*_test.py) where they hold on Windows, and what only
Windows has in their place.

    sweep_wine_test.py WINE64 WINEPREFIX SWEEP.exe SWEEP-BROKEN.exe WORKDIR PLOT [TEST...]

Each .exe is run through a launcher script made in WORKDIR, so that the
Linux tests' own helpers run it as they run the Linux program.  Wine maps
the Linux paths the tests give onto its drive Z:, so files are named as on
Linux.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

# The Linux sweep's tests, from beside this directory, leaving no byte code
# in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import sweep_check as sweep  # noqa: E402
import sweep_choices_test  # noqa: E402
import sweep_console_test  # noqa: E402
import sweep_kept_file_test  # noqa: E402
import sweep_mix_test  # noqa: E402
import sweep_refusals_test  # noqa: E402
import sweep_run_test  # noqa: E402
import sweep_threads_test  # noqa: E402
import sweep_verdict_test  # noqa: E402

PLOT = WINE = PREFIX = EXE = None


def launcher(workdir, wine, prefix, exe):
    """A script that runs exe under Wine with the arguments it is given."""
    path = os.path.join(workdir, os.path.basename(exe)[:-4])
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nWINEDEBUG=-all WINEPREFIX="{prefix}" exec "{wine}" "{exe}" "$@"\n')
    os.chmod(path, 0o755)
    return path


def counted_faults(doc):
    return doc["context"]["page_faults"].startswith("the process's own count")


class ShortRun(sweep_run_test.ShortRun):
    """The Linux short run; the page faults exactly where Windows counts
    them, and where it does not (Wine) the context says so."""

    def test_cold_copies_fault_in_every_page_and_warm_ones_none(self):
        if counted_faults(self.doc):
            return super().test_cold_copies_fault_in_every_page_and_warm_ones_none()
        said = self.doc["context"]["page_faults"]
        self.assertRegex(said, r"^not kept here: .* rose by 0 as 64 fresh pages were first touched")
        self.assertIn("Wine keeps no such count", said)
        self.assertEqual({r["page_faults_per_copy"] for r in self.runs}, {0})

    def test_cold_copies_fault_exactly_the_pages_they_touch(self):
        if not counted_faults(self.doc):
            self.skipTest("the page faults are not counted here: " + self.doc["context"]["page_faults"])
        for r in self.runs:
            kind, _, _, size = sweep.fields(r)
            if kind == "cold":
                with self.subTest(r["name"]):
                    pages = -(-size // 4096) + -(-(2048 + size) // 4096)
                    self.assertEqual(r["page_faults_per_copy"], pages)

    def test_every_c_runtime_is_a_way(self):
        for way in ("memcpy", "memmove", "ucrtbase_memcpy", "vcruntime140_memcpy"):
            self.assertIn(way, sweep.WAYS)

    def test_plots_and_summarises(self):
        chart = os.path.join(sweep.WORKDIR, "chart")
        for args in (["-o", chart], ["--summary"]):
            with self.subTest(args[0]):
                r = subprocess.run([sys.executable, PLOT, os.path.join(sweep.WORKDIR, "sweep.json"), *args],
                                   capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.getsize(chart + ".png") > 0 and os.path.getsize(chart + ".svg") > 0)
        self.assertIn("ucrtbase_memcpy", r.stdout)


class WrongCopies(sweep_run_test.WrongCopies):
    pass


class Mix(sweep_mix_test.Mix):
    """The Linux mix's tests: a traced program's calls replayed, wrong
    copies in them caught."""


class Choices(sweep_choices_test.Choices):
    pass


class DefaultRun(sweep_verdict_test.DefaultRun):
    pass


class Machine(unittest.TestCase):
    """The run says what it ran on, as Windows (here, Wine) tells it, and
    nothing that Windows has no equivalent for."""

    @classmethod
    def setUpClass(cls):
        cls.result, cls.doc = sweep.sweep_json(sweep.SWEEP, "^warm/memcpy/aligned/1/manual_time$")
        cls.context = cls.doc["context"]
        with open("/proc/cpuinfo") as f:
            cls.cpuinfo = f.read()

    def test_cpu_model_and_features_match_the_kernels_view(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        model = re.search(r"^model name\s*: (.*)$", self.cpuinfo, re.M).group(1).strip()
        self.assertEqual(self.context["cpu_model"], model)
        flags = set(re.search(r"^flags\s*: (.*)$", self.cpuinfo, re.M).group(1).split())
        features = set(self.context["cpu_features"].split())
        for bit in ("sse2", "avx2", "avx512f", "avx512bw", "erms", "fsrm", "hypervisor"):
            with self.subTest(bit):
                self.assertEqual(bit in features, bit in flags)

    def test_caches_from_windows_match_the_kernels(self):
        # GetLogicalProcessorInformationEx, which Wine answers from the
        # kernel's own list: cpu0's data cache of each level is listed.
        said = self.context["cpu_caches"]
        base = "/sys/devices/system/cpu/cpu0/cache"
        for index in sorted(os.listdir(base)):
            if not index.startswith("index"):
                continue
            read = {}
            for k in ("level", "type", "size"):
                with open(os.path.join(base, index, k)) as f:
                    read[k] = f.read().strip()
            letter = {"Data": "d", "Instruction": "i", "Unified": ""}[read["type"]]
            size = int(read["size"][:-1]) << {"K": 10, "M": 20}[read["size"][-1]]
            name = f"{size >> 20} MiB" if size % (1 << 20) == 0 else f"{size >> 10} KiB"
            with self.subTest(index):
                self.assertRegex(said, rf"(^|, )L{read['level']}{letter} {name} x\d+")

    def test_system_and_runtimes_under_wine(self):
        said = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout  # "wine-8.0 (Debian ...)"
        version = re.match(r"wine-(\S+)", said).group(1)
        self.assertRegex(self.context["os"], rf"^Windows \d+\.\d+ build \d+, as Wine {re.escape(version)} presents it$")
        libc = self.context["libc"]
        self.assertTrue(libc.startswith("msvcrt.dll (the sweep's own: memcpy, memmove); "), libc)
        self.assertRegex(libc, r"; ucrtbase\.dll: [A-Za-z]:\\.*\\ucrtbase\.dll;")
        self.assertTrue(libc.endswith("under Wine every one of them is Wine's own builtin DLL, not Microsoft's"))

    def test_what_windows_lacks_is_absent(self):
        for key in ("kernel", "transparent_hugepages", "glibc_tunables", "glibc_memcpy_thresholds"):
            self.assertNotIn(key, self.context)
        self.assertTrue(self.context["cycles_per_byte"].startswith("left out: "), self.context["cycles_per_byte"])

    def test_pinned_cpu(self):
        cpu = sorted(os.sched_getaffinity(0))[-1]
        out = os.path.join(sweep.WORKDIR, "pinned.json")
        r = subprocess.run([sweep.SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *sweep.QUICK,
                            "--benchmark_out=" + out], capture_output=True, text=True, timeout=120,
                           preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sweep.load_json(out)["context"]["cpu_affinity"], f"pinned to CPU {cpu}")


class KeptFile(sweep_kept_file_test.KeptFile):
    """Failed runs leave the file; one that succeeds replaces it, and leaves
    nothing beside it.  (Signals are Linux's: Windows has none to send.)"""

    def test_interrupted_runs(self):
        self.skipTest("a Windows program is not ended by POSIX signals")

    def test_a_file_the_user_may_not_write_is_refused(self):
        # Wine shows a file without write permission as read-only, whoever
        # runs it.
        os.chmod(self.path, 0o444)
        r = sweep.run(sweep.SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *sweep.QUICK,
                      "--benchmark_out=" + self.path)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines(), [f"copybench-sweep: cannot write {self.path}: it is read-only"])
        self.assertKept()

    def test_a_file_replaced_keeps_its_mode_and_owner(self):
        self.skipTest("Wine gives a file it puts in place a mode of its own; ReplaceFile keeps Windows's attributes "
                      "and access control list, which Wine does not map onto the mode")

    def test_a_write_cut_short_is_never_put_in_place(self):
        self.skipTest("the file-size limit is Linux's: its signal ends Wine itself")

    def test_a_run_that_succeeds_replaces_it(self):
        r = sweep.run(sweep.SWEEP, "--benchmark_filter=^warm/memcpy/aligned/1/manual_time$", *sweep.QUICK,
                      "--benchmark_out=" + self.path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["run_name"] for e in sweep.load_json(self.path)["benchmarks"]},
                         {"warm/memcpy/aligned/1/manual_time"})
        self.assertEqual(os.listdir(self.dir), ["run.json"])


class Refusals(sweep_refusals_test.Refusals):
    """The Linux refusals, the system's own words for a path that is not
    there; the limits on memory are Linux's (Wine itself needs more address
    space than they leave)."""

    cases = [(name, args, stdout, status,
              "cannot write /nonexistent/run.json: " if "/nonexistent" in line
              else "--tune tries glibc's GLIBC_TUNABLES, which Windows' C runtimes do not have" if "--tune" in args
              else line)
             for name, args, stdout, status, line in sweep_refusals_test.Refusals.cases]
    cases.append(("huge pages asked for", ["--hugepages=madvise"], None, 2,
                  "copybench-sweep: --hugepages=madvise: Windows backs memory with large pages only for a process "
                  "holding SeLockMemoryPrivilege"))

    def test_closed_standard_output_fails_and_leaves_the_file_alone(self):
        # Wine gives a Windows program a standard output whatever its Linux
        # descriptor 1: the output is lost, which must fail the run.
        out = os.path.join(sweep.WORKDIR, "closed.json")
        r = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', sweep.SWEEP, self.one, "--benchmark_min_time=0.001",
                            "--benchmark_out=" + out], stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"copybench-sweep: (standard output is closed|cannot write standard output)")
        self.assertFalse(os.path.exists(out))

    def test_memory_that_cannot_be_mapped_is_not_a_wrong_copy(self):
        self.skipTest("Linux's limits on memory stop Wine itself")

    def test_sizes_fit_in_the_memory_available(self):
        self.skipTest("Linux's limits on memory stop Wine itself")


class Threads(sweep_threads_test.Threads):
    """The Linux threads' tests, the CPUs set with SetThreadGroupAffinity and
    read back with GetCurrentProcessorNumberEx, the pages' residency and
    node from QueryWorkingSetEx, the layout from
    GetLogicalProcessorInformationEx."""

    def test_buffers_first_touched_by_their_thread_on_its_node(self):
        # Residency as on Linux; the nodes in the test below.
        for name in {r["run_name"] for r in self.runs}:
            with self.subTest(name):
                self.assert_first_touched_by_its_thread(name)

    def test_buffers_on_their_threads_node(self):
        # A cold copy's source, read and never written, is a page of its own
        # on Windows, where Linux maps its shared zero page.
        said = self.context["page_nodes_from"]
        if said != "QueryWorkingSetEx":
            self.skipTest("the pages' nodes are " + said)
        nodes = sweep_threads_test.context_cpus(self.context)
        order = [int(c) for c in self.context["cpu_order"].split()]
        for name in {r["run_name"] for r in self.runs}:
            with self.subTest(name):
                placed = re.findall(r"thread (\d+): source on (.+?), destination on (.+?)(?:;|$)",
                                    self.context["page_nodes/" + name])
                self.assertEqual(len(placed), sweep_threads_test.threads_of(name))
                for thread, src, dest in placed:
                    self.assertEqual((src, dest), (f"node {nodes[order[int(thread)]]}",) * 2)

    def test_layout_is_the_kernels(self):
        # Wine answers GetLogicalProcessorInformationEx from sysfs: each
        # CPU's SMT siblings and node are the kernel's.
        for cpu in self.allowed:
            base = f"/sys/devices/system/cpu/cpu{cpu}"
            with open(base + "/topology/thread_siblings_list") as f:
                siblings = f.read().strip()
            nodes = [int(n[4:]) for n in os.listdir(base) if re.fullmatch(r"node\d+", n)]
            with self.subTest(cpu):
                said = self.context[f"cpu/{cpu}"]
                self.assertRegex(said, rf"^node {nodes[0] if nodes else 0}, package \d+, core \d+, "
                                       rf"siblings {re.escape(siblings)}$")

    def test_only_cold_copies_fault(self):
        if not counted_faults(self.doc):
            self.skipTest("the page faults are not counted here: " + self.doc["context"]["page_faults"])
        super().test_only_cold_copies_fault()

    def test_every_threads_buffers_fit_in_the_memory_available(self):
        self.skipTest("Linux's limits on memory stop Wine itself")

    def test_default_sizes_left_out_are_said(self):
        self.skipTest("Windows tells the memory available with no regard to Linux's limits on it")


class Scaling(sweep_threads_test.Scaling):
    pass


class Console(unittest.TestCase):
    """The progress line asks the console for its terminal escapes; the
    console the program ran in gets its mode back at the end."""

    def test_console_mode_given_back(self):
        # console_mode.exe turns the escapes off, runs the sweep in its own
        # console on a pseudo-terminal, and says the mode before and after.
        helper = os.environ["COPYBENCH_CONSOLE_MODE"]
        status, written, out = sweep_console_test.on_a_terminal(
            ["/bin/sh", "-c", f'WINEDEBUG=-all exec "{WINE}" "$@"', "wine", helper, "Z:" + EXE.replace("/", "\\"),
             "--ways=memcpy", "--sizes=13", *sweep.QUICK], env=dict(os.environ, WINEPREFIX=PREFIX))
        said = out.decode()
        self.assertEqual(status, 0, said)
        m = re.search(r"before (\d+) after (\d+) status (\d+)", said)
        self.assertTrue(m, said)
        self.assertEqual(m.group(3), "0", said)
        self.assertEqual(m.group(2), m.group(1), said)
        # The line was shown, so the escapes were asked for: Wine's console
        # draws it a character at a time between escapes of its own.
        shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", written)
        self.assertIn(b"groups decided", shown)


class HugePages(unittest.TestCase):
    """Windows backs the sweep's memory with no large pages: never is what
    it does, and the share QueryWorkingSetEx reports is 0; madvise is
    refused (see Refusals)."""

    def test_never_and_none_given(self):
        for flags, said in ((["--hugepages=never"], "never: "), ([], "not used: ")):
            with self.subTest(flags):
                r, doc = sweep.sweep_json(sweep.SWEEP, "^(warm|cold|flushed)/memcpy/aligned/", "--ways=memcpy",
                                          "--sizes=4M",
                                          *flags, name="huge.json",
                                          quick=["--benchmark_min_time=0.001", "--benchmark_repetitions=1"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(doc["context"]["hugepages"].startswith(said), doc["context"]["hugepages"])
                self.assertIn("SeLockMemoryPrivilege", doc["context"]["hugepages"])
                shares = [e.get("huge_page_share") for e in doc["benchmarks"]]
                self.assertEqual(shares, [0] * 3 if flags else [None] * 3)


if __name__ == "__main__":
    wine, prefix, exe, broken, workdir, PLOT = sys.argv[1:7]
    WINE, PREFIX, EXE = wine, prefix, exe
    os.makedirs(workdir, exist_ok=True)
    sweep.WORKDIR = tempfile.mkdtemp(dir=workdir)
    sweep.SWEEP = launcher(sweep.WORKDIR, wine, prefix, exe)
    sweep.BROKEN = launcher(sweep.WORKDIR, wine, prefix, broken)
    sweep.WAYS = sweep.listed_ways(sweep.SWEEP)
    unittest.main(argv=sys.argv[:1] + sys.argv[7:], verbosity=2)

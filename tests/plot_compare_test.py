#!/usr/bin/env python3
"""--compare: each way's change between two runs of one machine, found
where it was planted and not where none was, and runs of another machine
refused.

    plot_compare_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import random

import plot_check as check
from plot_check import Scratch, plot


class Compare(Scratch):
    STRETCHES, ROUNDS = 10, 4  # a stretch's rounds: 2 visits of 2
    BASE = {"memcpy": 10.0, "rep_movsb": 9.0, "avx2_loop": 11.0}

    def run_file(self, file, seed, planted=None, stretches=True, **context):
        """A run whose host speed moves stretch by stretch, within 3%, shared
        by every way: planted[way], where given, multiplies that way's rates."""
        rng = random.Random(seed)
        speeds = [0.97 + 0.06 * rng.random() for _ in range(self.STRETCHES)]
        n = self.STRETCHES * self.ROUNDS
        rates = {w: [base * (planted or {}).get(w, 1.0) * speeds[i // self.ROUNDS] * (1 + 0.004 * rng.random())
                     for i in range(n)] for w, base in self.BASE.items()}
        return self.made_up({w: lambda size, r=r: r for w, r in rates.items()}, [4096],
                            visits=[i // 2 for i in range(n)],
                            stretches=[i // self.ROUNDS for i in range(n)] if stretches else None,
                            file=file, interleaving="rounds", **context)

    def compared(self, before, after):
        run = plot("--compare", "--format=json", before, after)
        self.assertEqual(run.returncode, 0, run.stderr)
        return {c["way"]: c for c in json.loads(run.stdout)["changes"]}

    def test_a_planted_change_is_found_and_no_other(self):
        cases = [  # seeds of the two runs, the planted factor of rep_movsb, its verdict
            ((1, 2), 1.10, "faster"),
            ((3, 4), 1.10, "faster"),
            ((5, 6), 1 / 1.10, "slower"),
            ((7, 8), 1.0, None),
        ]
        for (seed_b, seed_a), factor, verdict in cases:
            with self.subTest(seeds=(seed_b, seed_a), factor=factor):
                before = self.run_file("before.json", seed_b)
                after = self.run_file("after.json", seed_a, {"rep_movsb": factor})
                found = self.compared(before, after)
                self.assertEqual(list(found), list(self.BASE))
                for way, c in found.items():
                    self.assertEqual((c["units_before"], c["units_after"], c["unit_before"]),
                                     (self.STRETCHES, self.STRETCHES, "stretches"))
                    if way == "rep_movsb" and verdict:
                        self.assertEqual(c["verdict"], verdict)
                        self.assertLessEqual(c["low"], factor)
                        self.assertGreaterEqual(c["high"], factor)
                    else:
                        self.assertIn(c["verdict"], ("level", "undecided"), way)
                        self.assertLessEqual(c["low"], 1.0)
                        self.assertGreaterEqual(c["high"], 1.0)

    def test_the_text_says_what_differs_and_who_leads(self):
        before = self.run_file("before.json", 1, libc="glibc 2.36")
        after = self.run_file("after.json", 2, {"rep_movsb": 1.3}, libc="glibc 2.40")
        run = plot("--compare", before, after)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn('What differs: libc "glibc 2.36" before, "glibc 2.40" after.\n', run.stdout)
        rows = {line.split()[4]: line.split() for line in run.stdout.splitlines() if line.startswith("  warm aligned")}
        self.assertEqual(rows["rep_movsb"][11], "faster")
        # the leader in either run: avx2_loop 11 GB/s, then rep_movsb at 11.7
        leaders = run.stdout[run.stdout.index("Each group's leader"):].splitlines()
        self.assertRegex(leaders[2], r"^  warm aligned 4 KiB +avx2_loop \(real\) +rep_movsb \(real\)$")
        # no difference: said so
        same = plot("--compare", before, self.run_file("again.json", 3, libc="glibc 2.36"))
        self.assertIn("Nothing differs of the build, the system or the options", same.stdout)
        # a benchmark that cannot be read is named, by its file, and the rest compared
        with open(after, encoding="utf-8") as f:
            doc = json.load(f)
        doc["benchmarks"].append({"name": "warm/memcpy/aligned/64", "run_name": "warm/memcpy/aligned/64",
                                  "run_type": "iteration", "error_occurred": True, "error_message": "copy is wrong"})
        broken = self.write_json(doc, "broken.json")
        run = plot("--compare", before, broken)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, f"copybench-plot: left out {broken}: warm/memcpy/aligned/64: reported an error:"
                                     " copy is wrong\n")
        self.assertEqual(len([line for line in run.stdout.splitlines() if line.startswith("  warm aligned 4 KiB")]), 4)
        # a run without stretches: by visit, and said so
        visits = self.compared(before, self.run_file("visits.json", 2, stretches=False))
        self.assertEqual((visits["memcpy"]["unit_after"], visits["memcpy"]["units_after"]), ("visits", 20))

    def test_runs_of_another_machine_are_refused(self):
        before = self.run_file("before.json", 1)
        cases = [  # the key that differs, the other run's context, the base's fact as said
            ("cpu_model", {"cpu_model": "Other CPU"}, '"Test CPU"'),
            ("host_name", {"host_name": "elsewhere"}, '"h"'),
            ("num_cpus", {"num_cpus": 64}, "absent"),
        ]
        for key, context, was in cases:
            with self.subTest(key):
                other = self.run_file(f"other-{key}.json", 2, **context)
                run = plot("--compare", before, other)
                self.assertEqual((run.returncode, run.stdout), (1, ""))
                self.assertEqual(run.stderr.splitlines(),
                                 [f"copybench-plot: {other} is not a run of the same machine as {before}: its {key} is"
                                  f" {json.dumps(context[key])}, not {was}"])
        for args in ((before,), (before, before, before), ("--summary", before, before)):
            with self.subTest(args=args):
                run = plot("--compare", *args)
                self.assertEqual(run.returncode, 2)
                self.assertIn("--compare takes two runs", run.stderr)


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""--mix: every way replays a made-up trace's calls, and a way wrong anywhere
in the mix is an error.

    sweep_mix_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]
"""

import json
import os
import re
import subprocess
import sys
import unittest

import sweep_check as check
from sweep_check import BRIEF, fields, sweep_json, sweep_stdout_json


class Mix(unittest.TestCase):
    """--mix: each way replays one sequence drawn from a trace's sizes and
    alignments, a pass of it a copy, and a way that copies wrong anywhere in
    it is an error, never a number."""

    trace = {"format": "copybench-trace 1", "program": "/usr/bin/made-up",
             "all": {"sizes": [[8, 6], [100, 3]], "size_buckets": [[4096, 1]],
                     "alignments": [[0, 0, 3], [1, 3, 1]], "estimated_share": 0.25}}

    def trace_file(self, doc):
        path = os.path.join(check.WORKDIR, "trace.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return path

    def test_every_way_replays_the_same_calls(self):
        path = self.trace_file(self.trace)
        r, doc = sweep_json(check.SWEEP, ".", "--ways=memcpy,rep_movsb", f"--mix={path}", quick=BRIEF, name="mix.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        # what it will take, said before it runs
        self.assertRegex(r.stderr, r"(?m)^copybench-sweep: --mix: 2 benchmarks, about \d+ s here for the mix's first "
                                   r"16 rounds, at most \d+ s in all$")
        names = {e["run_name"] for e in doc["benchmarks"]}
        bytes_a_pass = int(re.search(r"(\d+) bytes a pass", doc["context"]["mix"]).group(1))
        self.assertEqual(names, {f"mix/{w}/traced/{bytes_a_pass}/manual_time" for w in ("memcpy", "rep_movsb")})
        # 8192 calls, three in ten of 100 bytes, six of 8 and one of 4096 to
        # 8191: a pass is as many bytes as such draws make
        self.assertGreater(bytes_a_pass, 8192 * (0.6 * 8 + 0.3 * 100 + 0.1 * 4096) * 0.9)
        self.assertLess(bytes_a_pass, 8192 * (0.6 * 8 + 0.3 * 100 + 0.1 * 8191) * 1.1)
        self.assertEqual(doc["context"]["mix_copy_share"], "0.25")
        for e in doc["benchmarks"]:
            if e["run_type"] == "iteration":
                self.assertAlmostEqual(e["bytes_per_second"] * e["real_time"] * 1e-9 / bytes_a_pass, 1, delta=1e-9)
        # the same seed, the same calls: a second run makes the same passes
        _, doc2 = sweep_json(check.SWEEP, ".", "--ways=memcpy", f"--mix={path}", name="mix2.json")
        self.assertEqual(doc2["context"]["mix"], doc["context"]["mix"])

    def test_a_program_named_with_any_character_reads_back_as_strict_json(self):
        # the trace's program goes into the run's context: every control
        # character, DEL and a letter past ASCII come back as they went, in
        # the file and on standard output
        program = "/usr/bin/" + "".join(map(chr, range(1, 32))) + "\x7f\u00e9"
        path = self.trace_file({**self.trace, "program": program})
        r, doc = sweep_json(check.SWEEP, ".", "--ways=memcpy", f"--mix={path}", name="named.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        r, shown = sweep_stdout_json(check.SWEEP, ".", "--ways=memcpy", f"--mix={path}")
        self.assertEqual(r.returncode, 0, r.stderr)
        for said in (doc, shown):
            self.assertTrue(said["context"]["mix"].startswith(program + ": "), ascii(said["context"]["mix"]))
            self.assertEqual([g["name"] for g in said["groups"]], [f"mix/traced/{fields(said['benchmarks'][0])[3]}"])

    def test_the_plot_draws_and_summarises_every_mix_run(self):
        # a mix alone, and a mix with threads: a chart of each way over the
        # mix, and a summary naming them all
        path = self.trace_file(self.trace)
        for name, extra in (("alone", []), ("with threads", ["--threads=1"])):
            with self.subTest(name):
                out = os.path.join(check.WORKDIR, f"plotted-mix-{len(extra)}")
                r, _ = sweep_json(check.SWEEP, ".", "--ways=memcpy,rep_movsb", f"--mix={path}", *extra,
                                  name=os.path.basename(out) + ".json")
                self.assertEqual(r.returncode, 0, r.stderr)
                drawn = subprocess.run([sys.executable, check.PLOT, out + ".json"], capture_output=True, text=True,
                                       timeout=120)
                self.assertEqual(drawn.returncode, 0, drawn.stderr)
                for image in (out + ".png", out + ".svg"):
                    self.assertGreater(os.path.getsize(image), 1000, image)
                said = subprocess.run([sys.executable, check.PLOT, "--summary", "--format=json", out + ".json"],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(said.returncode, 0, said.stderr)
                mix = json.loads(said.stdout)["mix"]
                self.assertEqual({w["way"] for w in mix["ways"]}, {"memcpy", "rep_movsb"})
                self.assertEqual(mix["threads"], 1 if extra else 0)
                # standard output closed: one line, before anything is drawn
                os.unlink(out + ".png")
                for args in ([out + ".json"], ["--summary", out + ".json"]):
                    lost = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', sys.executable, check.PLOT, *args],
                                          stderr=subprocess.PIPE, text=True, timeout=120)
                    self.assertEqual((lost.returncode, lost.stderr), (1, "copybench-plot: standard output is closed\n"))
                self.assertFalse(os.path.exists(out + ".png"))

    def test_sizes_at_the_edges_of_the_table_and_the_buckets(self):
        # 8191 is counted alone, as its own size; 8192 a bucket up to 16383
        for rows, least, most in (({"sizes": [[8191, 5]]}, 8191, 8191),
                                  ({"size_buckets": [[8192, 5]]}, 8192, 16383)):
            with self.subTest(rows):
                path = self.trace_file({"format": "copybench-trace 1", "program": "edges", "all": rows})
                r, doc = sweep_json(check.SWEEP, ".", "--ways=memcpy", f"--mix={path}", name="edges.json")
                self.assertEqual(r.returncode, 0, r.stderr)
                bytes_a_pass = int(re.search(r"(\d+) bytes a pass", doc["context"]["mix"]).group(1))
                self.assertGreaterEqual(bytes_a_pass, 8192 * least)
                self.assertLessEqual(bytes_a_pass, 8192 * most)

    def test_the_calls_lie_at_the_traces_alignments(self):
        # a way wrong wherever source or destination is not 8-byte aligned
        # fails exactly where the trace's calls are not (sizes of whole
        # cache lines, so that the check's copies ending at a page's end are
        # aligned too)
        for alignments, wrong in (([[0, 0, 1]], False), ([[8, 16, 1]], False), ([[5, 9, 1]], True),
                                  ([[0, 0, 9], [0, 3, 1]], True)):
            with self.subTest(alignments):
                path = self.trace_file({**self.trace, "all": {"sizes": [[64, 6], [128, 3]], "alignments": alignments}})
                r, doc = sweep_stdout_json(check.BROKEN, ".", "--ways=memcpy,wrong_when_unaligned", f"--mix={path}")
                self.assertEqual(r.returncode, 1 if wrong else 0, r.stderr)
                failed = {fields(e)[1] for e in doc["benchmarks"] if e.get("error_occurred")}
                self.assertEqual(failed, {"wrong_when_unaligned"} if wrong else set())

    def test_a_wrong_copy_in_the_mix_is_an_error(self):
        path = self.trace_file(self.trace)
        for way in ("drops_last_byte", "reads_past_end", "half_after_the_check"):
            with self.subTest(way):
                r, doc = sweep_stdout_json(check.BROKEN, ".", f"--ways=memcpy,{way}", f"--mix={path}")
                self.assertEqual(r.returncode, 1, r.stderr)
                failed = {fields(e)[1] for e in doc["benchmarks"] if e.get("error_occurred")}
                self.assertEqual(failed, {way})


if __name__ == "__main__":
    check.main()

#!/usr/bin/env python3
"""Text from the file, the command line and the environment drawn as written
and never run; each bad benchmark named and the rest drawn.

    plot_input_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import os

import plot_check as check
from plot_check import Scratch, drawn, fixture, medians, plot, png_size, svg_texts


class HostileText(Scratch):
    """Text from the sweep file, the command line or the environment is
    drawn as written and never run."""

    def marker(self, n):
        return os.path.join(self.dir.name, f"RAN{n}")

    def hostile(self, n):
        m = self.marker(n)
        return (f"`touch {m}` $(touch {m}) @macro 'single' \"double\" \\ back"
                f"\nsystem('touch {m}')\n; ! touch {m}")

    def drawn(self, text):
        return text.replace("\n", " ")

    def assertNothingRan(self):
        self.assertEqual([f for f in os.listdir(self.dir.name) if f.startswith("RAN")], [])

    def test_host_name_and_title(self):
        doc = fixture()
        doc["context"]["host_name"] = self.hostile(1)
        path = self.write_json(doc)
        for args, expected in (([], f"copybench-sweep on {self.drawn(self.hostile(1))}"),
                               (["--title", self.hostile(2)], self.drawn(self.hostile(2)))):
            with self.subTest(args=bool(args)):
                run = plot(path, "-o", self.out, *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertNothingRan()
                self.assertTrue(any(t.startswith(expected) for t in svg_texts(self.out + ".svg")),
                                svg_texts(self.out + ".svg")[:3])

    def test_output_path_and_temporary_directory(self):
        # run from the scratch directory, where a command in a name would land
        odd_dir = os.path.join(self.dir.name, "out `touch RAN3` '@x\" $y")
        tmp_dir = os.path.join(self.dir.name, "tmp `touch RAN4`")
        os.mkdir(odd_dir)
        os.mkdir(tmp_dir)
        run = plot(check.FIXTURE, "-o", os.path.join(odd_dir, "c"), env=dict(os.environ, TMPDIR=tmp_dir),
                   cwd=self.dir.name)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNothingRan()
        self.assertEqual(sorted(os.listdir(odd_dir)), ["c.png", "c.svg"])
        self.assertEqual(png_size(os.path.join(odd_dir, "c.png")), (1400, 900))

    def test_utf8_and_underscores_are_drawn_as_written(self):
        for host in ("café-büro", "ci_runner_2", "a^b{c}"):
            with self.subTest(host=host):
                doc = fixture()
                doc["context"]["host_name"] = host
                out_dir = os.path.join(self.dir.name, "résumé")
                os.makedirs(out_dir, exist_ok=True)
                out = os.path.join(out_dir, "c")
                run = plot(self.write_json(doc), "-o", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(png_size(out + ".png"), (1400, 900))
                self.assertIn(f"copybench-sweep on {host}: ", "\n".join(svg_texts(out + ".svg")))


class LeftOut(Scratch):
    """Every benchmark in the file is drawn or named with its reason."""

    def broken(self, name, change):
        doc = fixture()
        for r in doc["benchmarks"]:
            if r["run_name"] == name:
                change(r)
        return doc

    @staticmethod
    def fail(r):
        for key in ("bytes_per_second", "real_time", "cpu_time"):
            r.pop(key, None)
        r.update(error_occurred=True, error_message="copy is wrong at byte 12 of 13")

    def test_bad_benchmarks_are_named_and_the_rest_drawn(self):
        name = "warm/memcpy/aligned/4096"

        def median_rate(value):
            return lambda r: r.get("aggregate_name") == "median" and r.update(bytes_per_second=value)

        def failed_repetitions(r):
            # as the library writes a failed benchmark: repetitions only
            if r.get("run_type") == "aggregate":
                r["run_name"] = "dropped"
            else:
                self.fail(r)

        cases = [
            ("failed repetitions", failed_repetitions, "reported an error: copy is wrong at byte 12 of 13"),
            ("NaN", median_rate(float("nan")), "bytes_per_second NaN is not a positive number"),
            ("negative", median_rate(-5.0), "bytes_per_second -5.0 is not a positive number"),
            ("zero", median_rate(0), "bytes_per_second 0 is not a positive number"),
            ("true", median_rate(True), "bytes_per_second true is not a positive number"),
            ("text", median_rate("fast"), 'bytes_per_second "fast" is not a positive number'),
        ]
        for case, change, reason in cases:
            with self.subTest(case):
                doc = self.broken(name, change)
                doc["benchmarks"] = [r for r in doc["benchmarks"] if r["run_name"] != "dropped"]
                path = self.write_json(doc)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.splitlines(), [f"copybench-plot: left out {name}: {reason}"])
                self.assertEqual(png_size(self.out + ".png"), (1400, 900))
                shown = plot("--summary", "--format=json", path)
                self.assertEqual(shown.returncode, 1)
                sizes = [p["size"] for panel in json.loads(shown.stdout)["panels"] if panel["placement"] == "aligned"
                         for s in panel["series"] if (s["kind"], s["way"]) == ("warm", "memcpy") for p in s["points"]]
                self.assertEqual(sizes, [1, 65535, 1048576])

    def test_a_benchmark_in_the_file_twice_is_named(self):
        name = "warm/memcpy/aligned/4096"

        def unnumbered(entries):
            for r in entries:
                r.pop("repetition_index", None)
            return [dict(r) for r in entries if r["run_type"] == "iteration"][:1]

        cases = [  # what is added to the file again, from the benchmark's own entries
            ("the whole benchmark", lambda entries: [dict(r) for r in entries]),
            ("its median", lambda entries: [dict(r) for r in entries if r.get("aggregate_name") == "median"]),
            ("one repetition", lambda entries: [dict(r) for r in entries if r.get("repetition_index") == 1]),
            ("one repetition, none numbered", unnumbered),
        ]
        for case, again in cases:
            with self.subTest(case):
                doc = fixture()
                doc["benchmarks"] += again([r for r in doc["benchmarks"] if r["run_name"] == name])
                path = self.write_json(doc)
                run = plot(path, "-o", self.out)
                self.assertEqual(run.returncode, 1)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith(f"copybench-plot: left out {name}: "
                                                    "appears more than once in the file"), lines[0])
                self.assertEqual(png_size(self.out + ".png"), (1400, 900))
                shown = plot("--summary", "--format=json", path)
                self.assertEqual(shown.returncode, 1)
                self.assertEqual(drawn(json.loads(shown.stdout)).keys(),
                                 {k for k in medians(fixture()) if k != ("warm", "memcpy", "aligned", 4096)})
        # two runs in one list: nothing is left to draw
        doc = fixture()
        doc["benchmarks"] += fixture()["benchmarks"]
        run = plot(self.write_json(doc), "-o", self.out)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertIn("appears more than once in the file", run.stderr)

    def test_a_benchmark_of_another_program_is_named(self):
        doc = fixture()
        doc["benchmarks"].append({"name": "BM_sort/64", "run_name": "BM_sort/64", "bytes_per_second": 5})
        run = plot(self.write_json(doc), "-o", self.out)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines(),
                         ["copybench-plot: left out BM_sort/64: is not a copybench-sweep benchmark"])


if __name__ == "__main__":
    check.main()

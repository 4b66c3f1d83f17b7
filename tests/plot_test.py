#!/usr/bin/env python3
"""copybench-plot on a small sweep, and on input it must refuse.

    plot_test.py COPYBENCH-PLOT SWEEP.json
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

PLOT = FIXTURE = None


def plot(*args):
    return subprocess.run([sys.executable, PLOT, *args], capture_output=True, text=True, timeout=120)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Chart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "chart")

    def tearDown(self):
        self.dir.cleanup()

    def test_draws_a_png_and_an_svg_of_the_size_asked_for(self):
        for width, height in ((800, 400), (1400, 560)):
            with self.subTest(size=f"{width}x{height}"):
                run = plot(FIXTURE, "-o", self.out, "--size", f"{width}x{height}")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(png_size(self.out + ".png"), (width, height))
                svg = ET.parse(self.out + ".svg").getroot()
                self.assertTrue(svg.tag.endswith("svg"))
                self.assertEqual((svg.get("width"), svg.get("height")), (str(width), str(height)))
                self.assertEqual(svg.get("viewBox"), f"0 0 {width} {height}")
                # every way is drawn: its legend text is in the picture
                text = "".join(svg.itertext())
                for legend in ("REP MOVSB", "REP MOVSD", "register loop", "memcpy", "cold"):
                    self.assertIn(legend, text)
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["chart.png", "chart.svg"])

    def test_refuses_input_that_is_not_a_sweep(self):
        cases = [
            ("not JSON", "this is not JSON {", "not JSON"),
            ("empty file", "", "not JSON"),
            ("no benchmarks", '{"context": {}, "benchmarks": []}', "no benchmarks"),
            ("not an object", "[1, 2, 3]", "no benchmarks"),
            ("another program's benchmarks",
             '{"benchmarks": [{"name": "BM_sort/64", "run_name": "BM_sort/64", "bytes_per_second": 5}]}',
             "no copybench-sweep throughput"),
            ("only errors",
             '{"benchmarks": [{"name": "warm/memcpy/aligned/13", "run_name": "warm/memcpy/aligned/13",'
             ' "error_occurred": true, "error_message": "copy is wrong"}]}',
             "reported errors"),
        ]
        for name, content, reason in cases:
            with self.subTest(name):
                bad = os.path.join(self.dir.name, "input.json")
                with open(bad, "w") as f:
                    f.write(content)
                # an earlier chart must survive a failed run untouched
                with open(self.out + ".png", "wb") as f:
                    f.write(b"earlier chart")
                run = plot(bad, "-o", self.out)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("copybench-plot:", run.stderr)
                self.assertIn(reason, run.stderr)
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["chart.png", "input.json"])
                with open(self.out + ".png", "rb") as f:
                    self.assertEqual(f.read(), b"earlier chart")

    def test_refuses_a_missing_file_and_a_bad_size(self):
        run = plot(os.path.join(self.dir.name, "absent.json"), "-o", self.out)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("cannot read", run.stderr)
        run = plot(FIXTURE, "-o", self.out, "--size", "wide")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("--size", run.stderr)
        self.assertEqual(os.listdir(self.dir.name), [])


if __name__ == "__main__":
    PLOT, FIXTURE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

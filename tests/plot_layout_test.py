#!/usr/bin/env python3
"""The chart's layout, read off its SVG: no two texts' boxes overlap or leave
the image, every frame's axes are labelled, and each way's light cell
looks like no other way's cell.

    plot_layout_test.py COPYBENCH-PLOT SWEEP.json [TEST ...]
"""

import json
import math
import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ET
from functools import partial

import plot_check as check
from plot_check import Scripted, ThreadedRuns, plot


# Text as the layout test measures it in the SVG: from its anchor (the
# translate of its group: the baseline's start, middle or end, as its
# text-anchor says), an advance of 0.6 em a character or the text's own
# advance in the font fontconfig draws "sans" with, whichever is more,
# 0.3 em kept clear at each end, and from 0.8 em above the baseline to
# 0.2 em below, turned by the group's rotate about the anchor.  Two texts
# overlap where those boxes do.
ADVANCE, CLEAR, ASCENT, DESCENT = 0.6, 0.3, 0.8, 0.2


def font_advances(path):
    """{character: advance in em} of a TrueType font, read from its cmap
    (the format 4 subtable of Unicode) and hmtx tables; the tests' Python
    has no font library."""
    with open(path, "rb") as f:
        data = f.read()

    def u16(at):
        return struct.unpack_from(">H", data, at)[0]
    tables = {data[12 + 16 * i:16 + 16 * i].decode(): struct.unpack_from(">I", data, 20 + 16 * i)[0]
              for i in range(u16(4))}
    units, metrics, hmtx, cmap = u16(tables["head"] + 18), u16(tables["hhea"] + 34), tables["hmtx"], tables["cmap"]
    unicode = [cmap + struct.unpack_from(">I", data, cmap + 8 + 8 * i)[0] for i in range(u16(cmap + 2))
               if (u16(cmap + 4 + 8 * i), u16(cmap + 6 + 8 * i)) in ((3, 1), (0, 3))]
    sub = next(at for at in unicode if u16(at) == 4)
    segments = u16(sub + 6) // 2
    ends, deltas, offsets = sub + 14, sub + 16 + 4 * segments, sub + 16 + 6 * segments
    found = {}
    for i in range(segments):
        start, end, delta, offset = u16(ends + 2 * segments + 2 + 2 * i), u16(ends + 2 * i), u16(deltas + 2 * i), \
            u16(offsets + 2 * i)
        for c in range(start, min(end, 0xfffe) + 1):
            glyph = u16(offsets + 2 * i + offset + 2 * (c - start)) if offset else c
            if glyph:
                found[chr(c)] = u16(hmtx + 4 * min((glyph + delta) & 0xffff, metrics - 1)) / units
    return found


def sans_advances():
    file = subprocess.run(["fc-match", "-f", "%{file}", "sans"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return font_advances(file)


SANS = sans_advances()


def inked(text, size):
    """How far text runs, in pixels at size: a character the font lacks is
    drawn from another, as an em."""
    return size * max(ADVANCE * len(text), sum(SANS.get(c, 1.0) for c in text))


def svg_text_boxes(path):
    """[(text, corners)] of every text the SVG draws that is not blank."""
    found = []

    def walk(el, size, anchor, transform):
        tag = el.tag.rsplit("}", 1)[-1]
        size = float(el.get("font-size", size))
        anchor = el.get("text-anchor", anchor)
        transform = el.get("transform", transform) if tag == "g" else transform
        if tag != "text":
            for child in el:
                walk(child, size, anchor, transform)
            return
        text = "".join(el.itertext())
        if not text.strip():
            return
        m = re.fullmatch(r"translate\(([-\d.]+),([-\d.]+)\)(?: rotate\(([-\d.]+)\))?", transform)
        x, y, turn = float(m[1]), float(m[2]), math.radians(float(m[3] or 0))
        run = inked(text, size)
        left = {"start": 0, "middle": -run / 2, "end": -run}[anchor] - CLEAR * size
        width = run + 2 * CLEAR * size
        box = [(left, -ASCENT * size), (left + width, -ASCENT * size), (left + width, DESCENT * size),
               (left, DESCENT * size)]
        found.append((text, [(x + u * math.cos(turn) - v * math.sin(turn), y + u * math.sin(turn) + v * math.cos(turn))
                             for u, v in box], size, anchor, (x, y)))

    walk(ET.parse(path).getroot(), 10.0, "start", "translate(0,0)")
    return found


def overlap(p, q):
    """Whether two convex quadrilaterals overlap by more than half a pixel:
    no edge of either separates them."""
    for poly in (p, q):
        for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1]):
            nx, ny = y0 - y1, x1 - x0
            a, b = [nx * x + ny * y for x, y in p], [nx * x + ny * y for x, y in q]
            slack = 0.5 * math.hypot(nx, ny)
            if max(a) - slack <= min(b) or max(b) - slack <= min(a):
                return False
    return True


def svg_frames(path):
    """The plot frames the SVG draws, each (left, top, right, bottom): the
    black rectangles larger than any map cell."""
    frames = set()
    for el in ET.parse(path).getroot().iter():
        if el.tag.endswith("}path") and el.get("stroke") == "black":
            m = re.fullmatch(r"M([\d.]+),([\d.]+) L\1,([\d.]+) L([\d.]+),\3 L\4,\2 L\1,\2 Z\s*", el.get("d") or "")
            if m:
                x0, y0, y1, x1 = (float(v) for v in m.groups())
                if x1 - x0 > 60 and abs(y1 - y0) > 30:
                    frames.add((x0, min(y0, y1), x1, max(y0, y1)))
    return sorted(frames)


def lab(colour):
    """CIELAB of an sRGB #rrggbb, against D65 white."""
    linear = [(c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4)
              for c in (int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))]
    x, y, z = (sum(k * c for k, c in zip(row, linear)) / white for row, white in zip(
        ((0.4124, 0.3576, 0.1805), (0.2126, 0.7152, 0.0722), (0.0193, 0.1192, 0.9505)), (0.95047, 1.0, 1.08883)))
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116 for t in (x, y, z)]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def on_white(colour, alpha):
    return "#" + "".join(f"{round(255 - (255 - int(colour[i:i + 2], 16)) * alpha):02x}" for i in (1, 3, 5))


class Layout(Scripted):
    """The chart keeps its texts apart and labels every axis, for runs of
    few ways and many, few sizes and the default ones, caches of 512 KiB
    and 1 MiB L2, and threads, at 1400x900 and at half that."""

    LINUX = None  # a real run's context: its machine, ways, legends, colours and families
    WINDOWS = {"way/ucrtbase_memcpy": "UCRT memcpy | #aec7e8 | the Universal C Runtime's memcpy | C runtime",
               "way/vcruntime140_memcpy": "vcruntime140 memcpy | #ffbb78 | the Visual C++ runtime's memcpy | C runtime"}

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(os.path.dirname(check.FIXTURE), "sweep-context.json"), encoding="utf-8") as f:
            cls.LINUX = json.load(f)

    def context(self, ways, l2):
        context = dict(self.LINUX, **self.WINDOWS)
        context["ways"] = " ".join(ways)
        context["caches"] = [dict(c, size=l2) if c["level"] == 2 else c for c in context["caches"]]
        return context

    def sweep(self, ways, sizes, l2=1 << 20, placements=("aligned", "odd"), one_fastest=False, narrow=False,
              every_size_alone=False, **context):
        """Warm copies of every size, flushed and cold ones of those from 16
        KiB to 256 KiB (of every size where none is, or every_size_alone,
        as with --sizes), each of five repetitions, the ways' rates such that
        each placement's map has several ways in it, or one way fastest
        everywhere: a map of one row; narrow: every warm copy within a
        factor of two, between two powers of ten."""
        runs, timed_alone = [], [n for n in sizes if 16 << 10 <= n <= 256 << 10] or sizes
        timed_alone = sizes if every_size_alone else timed_alone
        for kind in ("warm", "flushed", "cold"):
            for w, way in enumerate(ways):
                for placement in placements:
                    for n in sizes if kind == "warm" else timed_alone:
                        # a rise to a peak and a fall past it, each way's peak elsewhere
                        rank = len(ways) - w if one_fastest else 1 + (w * 7 + n.bit_length()) % 5
                        at = (10 if kind == "warm" else 1) * rank * min(n, 1 << 16) / (1 << 16) ** 0.5 / 20
                        at = 20 + 3 * rank if narrow and kind == "warm" else at
                        name = f"{kind}/{way}/{placement}/{n}/manual_time"
                        runs += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": 5,
                                  "repetition_index": i, "bytes_per_second": at * (1 + 0.02 * i) * 1e9}
                                 for i in range(5)]
        return self.write_json({"context": dict(self.context(ways, l2), **context), "benchmarks": runs})

    def threads(self, ways):
        counts = {1: 40, 2: 80, 4: 150, 5: 155}
        rates = {w: ThreadedRuns.Rate({n: r * (1 + 0.1 * i) for n, r in counts.items()}) for i, w in enumerate(ways)}
        return ThreadedRuns.threaded(self, rates, [2 << 20, 64 << 20], **self.context(ways, 1 << 20))

    def check(self, path, size, tics=2):
        """No text runs into another or leaves the image, and every frame
        has at least tics labels on each axis (the x axis's, or the one's
        right under it)."""
        run = plot(path, "-o", self.out, "--size", size)
        self.assertEqual(run.returncode, 0, run.stderr)
        svg = self.out + ".svg"
        width, height = (int(v) for v in size.split("x"))
        boxes = svg_text_boxes(svg)
        for i, (text, box, _, _, _) in enumerate(boxes):
            for x, y in box:
                self.assertTrue(-0.5 <= x <= width + 0.5 and -0.5 <= y <= height + 0.5, f"{text!r} leaves the image")
            for other, theirs, _, _, _ in boxes[i + 1:]:
                self.assertFalse(overlap(box, theirs), f"{text!r} runs into {other!r}")
        frames = svg_frames(svg)
        self.assertGreater(len(frames), 0)
        labelled = {}
        for frame in frames:
            x0, y0, x1, y1 = frame
            ys = {t for t, _, s, anchor, (x, y) in boxes if anchor == "end" and x0 - 20 * s <= x < x0
                  and y0 - s <= y <= y1 + s}
            # a level label's baseline, its ascent below the tic's gap, or an upright one's end
            xs = {t for t, _, s, _, (x, y) in boxes if x0 - s <= x <= x1 + s and y1 < y <= y1 + 2.5 * s}
            self.assertGreaterEqual(len(ys), 2, f"the frame at {frame} has {sorted(ys)} on its y axis")
            labelled[frame] = len(xs) >= tics
        for frame, has in labelled.items():
            # or the frame right under it, of the same width, has them for both
            below = [f for f in frames if f[0] == frame[0] and f[2] == frame[2] and 0 < f[1] - frame[3] < 0.05 * height]
            self.assertTrue(has or any(labelled[f] for f in below), f"the frame at {frame} has no sizes under it")

    def test_no_text_runs_into_another_and_every_axis_is_labelled(self):
        linux = self.LINUX["ways"].split()
        windows = [w for w in linux if w != "avx512_loop"] + ["ucrtbase_memcpy", "vcruntime140_memcpy"]
        default = [1 << e for e in range(28)] + [13, 4095, 65535]
        cases = [  # what, the run
            ("few ways, the default sizes, a 512 KiB L2",
             lambda: self.sweep(["memcpy", "rep_movsb"], default, 512 << 10)),
            ("few ways, few sizes, a narrow range",
             lambda: self.sweep(["memcpy", "rep_movsb"], [4096, 1 << 20], narrow=True)),
            ("every way, few sizes, a short map", lambda: self.sweep(linux, [4096, 1 << 20], one_fastest=True)),
            ("a Windows run's 12 ways, few sizes, a short map",
             lambda: self.sweep(windows, [4096, 1 << 20], one_fastest=True)),
            ("every way, the default sizes, a 512 KiB L2", lambda: self.sweep(linux, default, 512 << 10)),
            ("every way, the default sizes, a 1 MiB L2", lambda: self.sweep(linux, default)),
            ("one placement, the default sizes", lambda: self.sweep(linux, default, placements=("aligned",))),
            ("threads", lambda: self.threads(linux)),
            ("threads, few ways", lambda: self.threads(["memcpy", "avx2_stream"])),
        ]
        for what, made in cases:
            path = made()
            for size in ("1400x900", "700x450"):
                with self.subTest(what, size=size):
                    self.check(path, size)

    def test_texts_stay_apart_for_any_number_of_sizes(self):
        # Each as --sizes gives it, cold and flushed copies at every size:
        # a lone size has a lone tic; two may span L1d's line and L2's.
        linux = self.LINUX["ways"].split()
        cases = [  # what, the ways, the sizes, the L2, the labelled tics each frame has at least
            ("one size, every way", linux, [4096], 1 << 20, 1),
            ("one size, few ways", ["memcpy", "rep_movsb"], [64], 1 << 20, 1),
            ("two sizes, no cache between", linux, [64, 4096], 1 << 20, 2),
            ("two sizes about L1d and L2", linux, [4096, 1 << 20], 1 << 20, 2),
            ("two sizes on L1d's line and L2's", linux, [16 << 10, 512 << 10], 1 << 20, 2),
            ("two sizes on L1d's line and a 512 KiB L2's", linux, [16 << 10, 256 << 10], 512 << 10, 2),
            ("three sizes", linux, [64, 4096, 1 << 20], 1 << 20, 2),
            ("many sizes", linux, [1 << e for e in range(4, 25, 2)], 1 << 20, 2),
            # its slowest warm copy, 0.125 GB/s, sets a tic of 0.1 at the warm panel's foot
            ("every power of two from 64 B to 1 MiB", linux, [1 << e for e in range(6, 21)], 1 << 20, 2),
        ]
        for what, ways, sizes, l2, tics in cases:
            path = self.sweep(ways, sizes, l2, every_size_alone=True)
            for size in ("1400x900", "700x450"):
                with self.subTest(what, size=size):
                    self.check(path, size, tics)

    def tuned(self, l3):
        """A --tune run's ways and context on a machine whose L3 is l3 bytes:
        memcpy and its four settings, named and described as the sweep
        names them from the caches."""
        def name(n):
            return next(f"{n >> s} {u}" for u, s in (("GiB", 30), ("MiB", 20), ("KiB", 10), ("B", 0))
                        if n % (1 << s) == 0)
        settings = [(f"nt={name(l3 // 4)}", "non_temporal_threshold", l3 // 4),
                    (f"nt={name(l3 // 2)}", "non_temporal_threshold", l3 // 2),
                    (f"movsb_stop={name(l3 // 2)}", "rep_movsb_stop_threshold", l3 // 2),
                    (f"movsb={name(24 << 10)}", "rep_movsb_threshold", 24 << 10)]
        context = {"caches": [dict(c, size=l3) if c["level"] == 3 else c for c in self.LINUX["caches"]]}
        for (setting, tunable, n), colour in zip(settings, ("#7f0000", "#ff7f7f", "#c51b7d", "#b8860b")):
            way = f"memcpy@{setting}"
            context[f"way/{way}"] = f"{way} | {colour} | glibc's memcpy with {tunable} at {name(n)} | C runtime"
            context[f"tunable/{way}"] = f"glibc.cpu.x86_{tunable}={n:#x}"
        return ["memcpy"] + [f"memcpy@{s}" for s, _, _ in settings], context

    def test_a_tune_runs_names_are_drawn_whole(self):
        # The longest legend, memcpy@movsb_stop=..., leads the map's labels:
        # its letters run wider than 0.6 em each.
        cases = [  # what, the L3, the sizes
            ("a 32 MiB L3, two sizes", 32 << 20, [4096, 1 << 20]),
            ("a 32 MiB L3, many sizes", 32 << 20, [1 << e for e in range(4, 25, 2)]),
            ("a 57 MiB L3: sizes in KiB", 57 << 20, [4096, 1 << 20]),
            ("a 33 MiB and 1 KiB L3: sizes in bytes", (33 << 20) + (1 << 10), [64, 4096]),
        ]
        for what, l3, sizes in cases:
            ways, context = self.tuned(l3)
            # the names on several rows, and the longest fastest everywhere, alone in its map
            for one_fastest in (False, True):
                order = sorted(ways, key=len, reverse=True) if one_fastest else ways
                path = self.sweep(order, sizes, every_size_alone=True, one_fastest=one_fastest, **context)
                for size in ("1400x900", "700x450"):
                    with self.subTest(what, one_fastest=one_fastest, size=size):
                        self.check(path, size)

    def test_a_light_cell_looks_like_no_other_ways_cell(self):
        # In 16 rounds, each way fastest by a real lead at one size, level
        # with the next way at the next (0.3% apart, the interval within
        # 2%) and undecided against it at the one after (10% ahead and
        # behind in turn): every way has cells of all three kinds.
        ways = self.LINUX["ways"].split() + ["ucrtbase_memcpy", "vcruntime140_memcpy"]
        sizes = [1 << e for e in range(3 * len(ways))]
        rounds = range(16)
        slow, high = [10.0 + r % 5 for r in rounds], [30.0 + r % 5 for r in rounds]
        level = [18.0 + r % 5 for r in rounds]
        level_next = [x * (1 + 0.003 * (r % 3 - 1)) for r, x in zip(rounds, level)]
        swung = [x * (1.1 if r % 2 else 1 / 1.1) for r, x in zip(rounds, level)]

        def rate(i, n):
            e = n.bit_length() - 1
            mine, previous = e - 3 * i, e - 3 * ((i - 1) % len(ways))
            return (high if mine == 0 else level if mine in (1, 2)
                    else level_next if previous == 1 else swung if previous == 2 else slow)
        path = self.made_up({w: partial(rate, i) for i, w in enumerate(ways)}, sizes,
                            **dict(self.context(ways, 1 << 20), interleaving="rounds"))
        script = self.script(path)
        blocks = dict((name, what) for what, name in re.findall(r"^# (map aligned [^\n]*)\n(\$d\d+) << EOD$",
                                                                script, re.M))
        drawn = {}  # each block's clauses: a light cell is two, its ground and its hatching
        for name, fill, colour in re.findall(r"(\$d\d+) using 1:2:3:4:5:6 with boxxyerror (fs [^\n]*?) ?lc rgb "
                                             r"'(#[0-9a-f]{6})'", script):
            drawn.setdefault(name, []).append((fill, colour))
        looks, light = {}, {}  # way: {(texture, colour)} of all its cells, and of its light ones
        for name, clauses in drawn.items():
            way = blocks[name][len("map aligned "):].split(":")[0]
            hatched = [colour for fill, colour in clauses if "pattern" in fill]
            solid = [(float(m[1]), colour) for fill, colour in clauses
                     for m in [re.match(r"fs (?:transparent )?solid ([\d.]+)", fill)] if m]
            look = (("hatched", hatched[-1]) if hatched else ("plain", on_white(solid[-1][1], solid[-1][0])) if solid
                    else ("hollow", clauses[-1][1]))
            looks.setdefault(way, set()).add(look)
            if blocks[name].endswith(": level"):
                light.setdefault(way, set()).add(look)
        self.assertEqual(sorted(light), sorted(ways))
        self.assertEqual({w: sorted(t for t, _ in cells) for w, cells in looks.items()},
                         {w: ["hatched", "hollow", "plain"] for w in ways})
        # alike: the same texture, and colours less than 20 apart in CIELAB
        for way, mine in ((w, look) for w, theirs in light.items() for look in theirs):
            for other, cell in ((o, c) for o, cells in looks.items() if o != way for c in cells):
                alike = mine[0] == cell[0] and math.dist(lab(mine[1]), lab(cell[1])) < 20
                self.assertFalse(alike, f"{way}'s light cell {mine} looks like {other}'s {cell}")


if __name__ == "__main__":
    check.main()

"""The gnuplot script that draws the chart's model and the summary's facts:
a column per placement, with the leading ways at each size on top, marked
by the verdict on the lead (real, level or undecided), the warm throughputs
below, and their ratio to memcpy's, clamped to where decisions are made;
beside them the key and the cold copies in a panel of their own.  Every
figure goes in as inline data and every text as a string literal, never as
script."""

import math
from collections.abc import Callable
from dataclasses import dataclass
from functools import partial

from .analysis import MARGIN, Analysis, PlacementFacts
from .gnuplot import (BASE, PX, TIC_POINTS, Canvas, Script, above, area, gp_text, linear_step, log_range, log_tics,
                      opening, plot, reach, reset, size_depth, size_tics, spread, text_height, text_width, top_of)
from .model import REFERENCE, UNIT, Cache, Chart, Panel, Series, Way, counted, fills

# The relative row's range, 1/2x to 2x: the leads a choice turns on; a
# ratio beyond is drawn at the edge, as a triangle pointing past it.
CLAMP = (0.5, 2.0)
# Where the parts go, as fractions of the image: the right column holds the
# key and the cold copies; the title is above TOP.
RIGHT, TOP = 0.8, 0.94
LABELS = 0.125  # left of each column: the map's legends, the axes' tics
ROW = 0.024  # one way's row in the map
MAP_POINTS = 9  # the size of the ways' names in the map
# Line styles by family, in the order the run first lists each; point
# types by the way's place in its family.
DASHES = ["1", "(12,6)", "(3,4)", "(12,4,3,4)", "(20,6)", "(6,3,6,3,1,3)"]
POINTS = [7, 5, 9, 13, 11]


@dataclass(frozen=True)
class Frame:
    """What every panel of the chart shares."""
    x: tuple[float, float]  # sizes
    y: tuple[float, float]  # warm throughputs, GB/s
    cache_lines: list[Cache]  # the caches whose line falls within the sizes
    relative: bool  # whether the run has memcpy beside other ways
    map_rows: int  # the most ways any placement's map shows
    level_margin: float  # within which of 1 a lead is level


def warm(panel: Panel) -> list[Series]:
    return [s for s in panel.series if s.kind == "warm"]


# The copies drawn beside the warm ones, each kind in a panel of its own,
# with what it is.
BESIDE = [("flushed", "flushed (from caches):", "evicted from every cache before each copy"),
          ("cold", "cold (first touch):", "first copy into untouched memory")]


def cold(model: Chart, kind: str | None = None) -> list[tuple[str, Series]]:
    """The copies of kind, or of every kind drawn beside the warm ones."""
    kinds = [kind] if kind else [k for k, _, _ in BESIDE]
    return [(p.placement, s) for p in model.panels for s in p.series if s.kind in kinds]


def map_ways(facts: PlacementFacts | None) -> list[str]:
    """The ways a placement's map shows: the leading ways at each power of
    two (the fastest alone where its lead is real), in the run's order."""
    if not facts:
        return []
    shown = {w for f in facts.fastest_by_size if is_power(f.size) for w in f.outcome.leaders}
    return [w for w in facts.ways if w in shown]


def is_power(n: int) -> bool:
    return n & (n - 1) == 0


def frame_of(model: Chart, found: Analysis) -> Frame:
    panels = model.panels
    x = log_range([pt.size for p in panels for s in p.series for pt in s.points], 1.6)
    values = [v for p in panels for s in warm(p) for pt in s.points for v in (pt.min, pt.max)]
    y = log_range(values or [1.0], 1.3)
    lines = [c for c in model.caches if x[0] <= fills(c.size) <= x[1]]
    rows = max([len(map_ways(f)) for f in found.placements] + [1])
    return Frame(x, y, lines, any(p.relative for p in panels), rows, found.margin)


def style_of(model: Chart, way: Way, **given: str) -> str:
    """The line style that tells way from every other: its colour, its
    family's dashes and its own point type, memcpy drawn heavier; any of
    them as given instead."""
    # memcpy's family first, in solid lines
    families = list(dict.fromkeys(w.family or w.name for w in sorted(model.ways, key=lambda w: w.name != REFERENCE)))
    family = way.family or way.name
    members = [w.name for w in model.ways if (w.family or w.name) == family]
    style = {"lc": f"rgb {gp_text(way.colour)}", "dt": DASHES[families.index(family) % len(DASHES)],
             "lw": "3" if way.name == REFERENCE else "1.5", "pt": str(POINTS[members.index(way.name) % len(POINTS)]),
             **given}
    return " ".join(f"{k} {v}" for k, v in style.items())


def drawing_order(series: list[Series]) -> list[Series]:
    # memcpy last, on top of the rest
    return sorted(series, key=lambda s: s.way.name == REFERENCE)


def size_axis(script: Script, frame: Frame, width: float, labelled: bool) -> list[str]:
    """The sizes across, logarithmic, labelled or not, with a dashed line at
    each cache."""
    x_lo, x_hi = frame.x
    lines = ["set logscale x 2", f"set xrange [{x_lo!r}:{x_hi!r}]", size_tics(script, x_lo, x_hi, width, labelled)]
    for i, cache in enumerate(frame.cache_lines):
        at = fills(cache.size)
        lines.append(f"set arrow {i + 1} from {at}, graph 0 to {at}, graph 1 nohead dt 2 lc rgb '#888888' back")
    return lines


CACHE_POINTS = 8  # the size of the caches' names


def cache_labels(script: Script, frame: Frame, left: float, right: float, top: float) -> list[str]:
    """Each cache's name above its line, on the panel from left to right
    whose top is at top, moved sideways where two would run into each
    other."""
    octaves = math.log2(frame.x[1] / frame.x[0])
    wanted = [math.log2(fills(c.size) / frame.x[0]) / octaves * (right - left) + left for c in frame.cache_lines]
    at = spread(wanted, [text_width(c.label, CACHE_POINTS) for c in frame.cache_lines])
    y = above(top, CACHE_POINTS)
    return [f"set label {100 + i} {gp_text(cache.label)} at screen {x!r}, screen {y!r} center "
            f"{script.font(CACHE_POINTS)} tc rgb '#555555'" for i, (cache, x) in enumerate(zip(frame.cache_lines, at))]


# A light cell: hatched in the way's full colour over a pale ground of it.
# A tint alone would not do: tints of two ways lie closer together than
# their colours, and a black way's is a grey that another way may have.
LIGHT = "fs transparent pattern 5 border"


def pale(colour: str) -> str:
    """colour a quarter strong on white: the ground of a light cell."""
    return "#" + "".join(f"{round(255 - (255 - int(colour[i:i + 2], 16)) * 0.25):02x}" for i in (1, 3, 5))


def winner_map(script: Script, frame: Frame, facts: PlacementFacts, model: Chart,
               box: tuple[float, float, float, float]) -> None:
    """For each power-of-two size, the leading ways' cells in their colours:
    the fastest's solid where its lead is real (or it ran alone), both
    leading ways' light where they are level, hollow where undecided."""
    rows = map_ways(facts)
    ways = {w.name: w for w in model.ways}
    tics = ", ".join(f"{gp_text(ways[w].legend)} {i}" for i, w in enumerate(rows))
    script.lines += [f"set yrange [{len(rows) - 0.5!r}:-0.5]", f"set ytics ({tics}) {script.font(MAP_POINTS)} scale 0",
                     "set grid xtics lc rgb '#dddddd' lw 1"]
    script.lines += [f"set object {i + 1} rect from graph 0, first {i - 0.5!r} to graph 1, first {i + 0.5!r} "
                     "behind fc rgb '#f2f2f2' fs solid 1.0 noborder" for i in range(0, len(rows), 2)]
    script.lines += cache_labels(script, frame, box[0], box[1], box[3])
    kinds = {"real": ("real lead", "fs solid 1.0 noborder"),
             "level": ("level", LIGHT + " lw 1.5"),
             "undecided": ("undecided", "fs empty border lw 1.5")}
    cells: dict[tuple[str, str], list[int]] = {}
    for f in facts.fastest_by_size:
        if is_power(f.size):
            for w in f.outcome.leaders:
                cells.setdefault((w, f.outcome.verdict or "real"), []).append(f.size)
    clauses = []
    for (w, kind), sizes in sorted(cells.items(), key=lambda t: (rows.index(t[0][0]), list(kinds).index(t[0][1]))):
        i = rows.index(w)
        what, fill = kinds[kind]
        data = script.data([[n, i, n / math.sqrt(2), n * math.sqrt(2), i - 0.4, i + 0.4] for n in sizes],
                           f"map {facts.placement} {w}: {what}")
        if kind == "level":  # the pale ground first, then the hatching in the way's own colour over it
            clauses.append(f"{data} using 1:2:3:4:5:6 with boxxyerror fs solid 1.0 noborder "
                           f"lc rgb {gp_text(pale(ways[w].colour))} notitle")
        clauses.append(f"{data} using 1:2:3:4:5:6 with boxxyerror {fill} lc rgb {gp_text(ways[w].colour)} notitle")
    script.lines.append(plot(clauses))


def throughput_panel(script: Script, frame: Frame, panel: Panel, model: Chart, height: float) -> None:
    """The panel's warm throughputs, with the bars of their spread; height
    is its frame's share of the image's height."""
    y_lo, y_hi = frame.y
    # no tic within a line of the foot, where its label would meet the relative panel's top one
    lowest = y_lo * (y_hi / y_lo) ** (text_height(TIC_POINTS) / height) if frame.relative else y_lo
    script.lines += ["set logscale y 10", f"set yrange [{y_lo!r}:{y_hi!r}]",
                     f"set ytics ({log_tics(lowest, y_hi)}) {script.font(TIC_POINTS)}",
                     "set grid xtics ytics lc rgb '#e4e4e4'",
                     f"set ylabel {gp_text(f'warm, {UNIT}')} offset 1,0"]
    clauses = [cl for s in drawing_order(warm(panel)) for cl in
               draw(script, f"throughput {panel.placement} {s.way.name}", partial(style_of, model, s.way),
                    [(p.size, [p.throughput, p.min, p.max]) for p in s.points])]
    script.lines.append(plot(clauses))


def clamped(ratio: float) -> float:
    return min(max(ratio, CLAMP[0]), CLAMP[1])


def relative_panel(script: Script, frame: Frame, panel: Panel, model: Chart) -> None:
    """The panel's warm throughputs relative to memcpy's within 1/2x to 2x,
    those beyond at the edge as triangles pointing past it, a line at 1x
    and at the margins the summary uses."""
    margin = 1 + float(MARGIN)
    script.lines += ["set logscale y 2", f"set yrange [{CLAMP[0]!r}:{CLAMP[1]!r}]",
                     "set ytics ('1/2×' 0.5, '2/3×' 0.6666666666666666, '0.8×' 0.8, '1×' 1, '1.25×' 1.25, "
                     f"'1.5×' 1.5, '2×' 2) {script.font(TIC_POINTS)}",
                     "set grid xtics lc rgb '#e4e4e4'",
                     f"set ylabel {gp_text(f'relative to {REFERENCE}')} offset 1,0",
                     f"set label 97 'bytes per copy' at graph 0.5, screen {above(0, 10)!r} center {script.font(10)}",
                     "set arrow 90 from graph 0, first 1 to graph 1, first 1 nohead lw 1.5 lc rgb 'black' front"]
    for i, at in enumerate((1 / margin, margin)):
        script.lines.append(f"set arrow {91 + i} from graph 0, first {at!r} to graph 1, first {at!r} nohead "
                            "dt 3 lw 1 lc rgb '#666666' back")
    clauses = []
    for s in sorted((s for s in panel.relative if s.kind == "warm"), key=lambda s: s.way.name == REFERENCE):
        style = partial(style_of, model, s.way)
        what = f"relative {panel.placement} {s.way.name}"
        clauses += draw(script, what, style, [(p.size, [clamped(p.ratio)]) for p in s.points])
        for edge, point in ((CLAMP[0], 11), (CLAMP[1], 9)):
            beyond = [p.size for p in s.points if (p.ratio < edge if edge < 1 else p.ratio > edge)]
            if beyond:
                data = script.data([[n, edge] for n in beyond], f"{what}: beyond {edge!r}, at the edge")
                clauses.append(f"{data} using 1:2 with points {style(pt=str(point), ps='1.3')} notitle")
    script.lines.append(plot(clauses))


def draw(script: Script, what: str, style: Callable[..., str], points: list[tuple[int, list[float]]]) -> list[str]:
    """The plot clauses of one series, each point a size and its figures:
    the powers of two as a line, the other sizes as open circles, each with
    bars for its spread where the figures are a median, a least and a
    most."""
    clauses = []
    bars = all(len(figures) == 3 for _, figures in points)
    for odd in (False, True):
        part = [(n, figures) for n, figures in points if is_power(n) != odd]
        if not part:
            continue
        data = script.data([[n] + figures for n, figures in part], what + (" (other sizes)" if odd else ""))
        if odd:
            kind = ("yerrorbars" if bars else "points") + " " + style(pt="6", ps="1.0", dt="1")
        else:
            kind = ("yerrorlines" if bars else "linespoints") + " " + style(ps="0.45")
        clauses.append(f"{data} using {'1:2:3:4' if bars else '1:2'} with {kind} notitle")
    return clauses


def cold_panel(script: Script, model: Chart, kind: tuple[str, str, str],
               box: tuple[float, float, float, float], at: float) -> None:
    """The copies of one kind timed one copy at a time, alone: the cold
    ones are page faults more than copies, the flushed ones memory's
    latency, and either would hide the warm ones.  Its title is set at
    `at`, left of the frame, which leaves its tic labels room."""
    found = cold(model, kind[0])
    sizes = [float(p.size) for _, s in found for p in s.points]
    x = log_range(sizes, 1.4)
    y = log_range([v for _, s in found for p in s.points for v in (p.min, p.max)], 1.2)
    script.lines += reset() + area(*box)
    # clear of the top tic's label, which stands half a line above the frame
    second = above(box[3] + text_height(TIC_POINTS, 0.5), 8)
    first = above(top_of(second, 8), 9)
    script.lines += ["set logscale x 2", f"set xrange [{x[0]!r}:{x[1]!r}]", size_tics(script, *x, box[1] - box[0]),
                     f"set yrange [0:{y[1]!r}]",
                     f"set ytics 0, {linear_step(y[1], box[3] - box[2])!r} {script.font(TIC_POINTS)}",
                     "set grid xtics ytics lc rgb '#e4e4e4'",
                     # the kind is in the title above: the label fits a short panel
                     f"set ylabel {gp_text(UNIT)} offset 1,0",
                     f"set label 99 {gp_text(kind[1])} at screen {at!r}, screen {first!r} left "
                     f"{script.font(9)}",
                     f"set label 98 {gp_text(kind[2])} at screen {at!r}, screen {second!r} left "
                     f"{script.font(8)}"]
    several = len({placement for placement, _ in found}) > 1
    clauses = [cl for placement, s in sorted(found, key=lambda t: t[1].way.name == REFERENCE) for cl in
               draw(script, f"{kind[0]} {placement} {s.way.name}",
                    partial(style_of, model, s.way, **({"dt": "3"} if several and placement != "aligned" else {})),
                    [(p.size, [p.throughput, p.min, p.max]) for p in s.points])]
    script.lines.append(plot(clauses))


# A key's entry, as much of the image's height as gnuplot gives it at
# spacing 1: its character cell, 1.2 lines of the terminal's 10-point font,
# whatever the key's own; at 0.9 of that, an 8-point entry still has
# room about it.
KEY_ENTRY = text_height(10, 1.2)
KEY_SPACING = 0.9
KEY_POINTS = 8
# Where the key's texts begin, right of where the key is set: past its
# samples (samplen 3) and their gaps, which gnuplot 5.4 makes 3.5 em of the
# key's font and 0.75 em of the terminal's 10-point one (measured on its
# svg terminal at several sizes of both).
KEY_TEXT = (3.5 * KEY_POINTS + 0.75 * 10) * PX / BASE[0]
KEY_GAP = 0.002  # from the warm panels' column to the key


def key_entries(model: Chart, frame: Frame) -> list[tuple[str, str]]:
    """The key's entries, each its sample's style and its text: each way,
    and each mark the chart uses."""
    entries = [(f"linespoints {style_of(model, way, ps='0.6')}", way.legend) for way in model.ways]
    entries.append(("boxes lc rgb '#555555' fs solid 1.0 noborder", "fastest, its lead real"))
    entries.append((f"boxes lc rgb '#555555' {LIGHT}", f"the leading, level (±{100 * frame.level_margin:g}%)"))
    entries.append(("boxes lc rgb '#555555' fs empty border", "the two leading, undecided"))
    if any(not is_power(p.size) for pn in model.panels for s in pn.series for p in s.points):
        entries.append(("points pt 6 ps 1.0 lc rgb 'black'", "sizes that are not powers of two"))
    if frame.cache_lines:
        entries.append(("lines dt 2 lc rgb '#888888'", "src + dest fill a cache"))
        # no sample: the line above's meaning, continued
        entries.append(("lines lt -2", "a size on it: at the edge, in no band"))
    if frame.relative:
        entries.append(("lines dt 3 lc rgb '#666666'", f"±{100 * float(MARGIN):g}% of {REFERENCE}"))
        entries.append(("points pt 9 lc rgb 'black'", "beyond 2× (or 1/2×), at the edge"))
    if model.repetitions > 1:
        runs = counted(model.least_repetitions, model.repetitions)
        entries.append(("yerrorbars pt 7 ps 0.5 lc rgb 'black'", f"bars: least to most of {runs} runs"))
    return entries


def key_width(entries: list[tuple[str, str]]) -> float:
    """How much of the image's width the key takes from where it is set to
    the end of its longest text."""
    return KEY_TEXT + max(reach(text, KEY_POINTS) for _, text in entries)


def key(script: Script, entries: list[tuple[str, str]], at: float, top: float) -> tuple[list[str], float]:
    """The key, once for the whole chart, set at `at` from top down; and
    where it ends."""
    lines = reset() + ["unset border", "unset tics", "unset logscale", "set xrange [0:1]", "set yrange [0:1]",
                       "set lmargin at screen 0.99", "set rmargin at screen 0.995",
                       "set bmargin at screen 0.5", "set tmargin at screen 0.9",
                       f"set key at screen {at!r}, screen {top!r} left top Left reverse "
                       f"{script.font(KEY_POINTS)} spacing {KEY_SPACING!r} samplen 3",
                       # keyentry alone trips an assertion in gnuplot 5.4: a NaN first
                       plot(["NaN notitle"] + [f"keyentry with {style} title {gp_text(text)}"
                                               for style, text in entries]), "unset key"]
    # the key's frame holds half an entry's room above and below its entries
    return lines, top - (len(entries) + 1) * KEY_SPACING * KEY_ENTRY


def gnuplot_script(model: Chart, found: Analysis, title: str, canvas: Canvas) -> str:
    """The script that draws the model and its facts, every figure in it as
    inline data."""
    frame = frame_of(model, found)
    script = Script(canvas, opening(title, canvas))
    facts = {f.placement: f for f in found.placements}
    # The right column holds the key and the cold panels' titles: it
    # starts at RIGHT, or further left where one of its texts needs it.
    entries = key_entries(model, frame)
    beside = [k for k in BESIDE if cold(model, k[0])]
    column = max([key_width(entries)] + [reach(text, points) for k in beside
                                         for text, points in ((k[1], 9), (k[2], 8))])
    at = min(RIGHT + KEY_GAP, 1 - column)
    width = (at - KEY_GAP) / len(model.panels)
    # room at the left of each column for the longest name its map shows
    legends = {w.name: w.legend for w in model.ways}
    labels = max([LABELS] + [text_width(legends[w], MAP_POINTS) + 0.006 for f in found.placements
                             for w in map_ways(f)])
    inner = width - labels - 0.012
    depth = size_depth(*frame.x, inner)
    map_top = TOP - 0.035
    map_bottom = map_top - ROW * frame.map_rows
    # below the last labelled axis, the label naming it
    bottom = depth + top_of(above(0, 10), 10) + 0.005
    throughput_top = map_bottom - depth - 0.012
    if frame.relative:
        split = bottom + (throughput_top - bottom) * 0.42
        throughput_box = (split + 0.005, throughput_top)
    else:
        throughput_box = (bottom, throughput_top)
    for c, panel in enumerate(model.panels):
        left, right = c * width + labels, (c + 1) * width - 0.012
        script.lines += reset() + area(left, right, map_bottom, map_top) + size_axis(script, frame, inner, True)
        script.lines.append(f"set label 99 {gp_text(f'{panel.caption}: the fastest way at each size')} "
                            f"at screen {c * width + 0.01!r}, screen {map_top + 0.027!r} left {script.font(10)}")
        if panel.placement in facts and map_ways(facts[panel.placement]):
            winner_map(script, frame, facts[panel.placement], model, (left, right, map_bottom, map_top))
        else:
            script.lines += ["unset ytics", plot([])]
        script.lines += (reset() + area(left, right, *throughput_box)
                         + size_axis(script, frame, inner, not frame.relative))
        throughput_panel(script, frame, panel, model, throughput_box[1] - throughput_box[0])
        if frame.relative:
            script.lines += reset() + area(left, right, bottom, split - 0.005) + size_axis(script, frame, inner, True)
            relative_panel(script, frame, panel, model)
    lines, key_bottom = key(script, entries, at, TOP - 0.01)
    script.lines += lines
    # Each panel has its two lines of title above it and its size labels
    # below; the first starts under the key, and, alone, no higher than
    # where the key would leave the warm panels' column a gap.
    titles = top_of(above(top_of(above(text_height(TIC_POINTS, 0.5), 8), 8), 9), 9)
    left, right = at + 0.043, 0.985
    sizes = [float(p.size) for _, s in cold(model) for p in s.points]
    under = size_depth(*log_range(sizes, 1.4), right - left) if sizes else 0.0
    top = min(key_bottom - titles - 0.01, throughput_box[1] - (0.04 if len(beside) > 1 else 0.18))
    # the last one's size labels, upright in so narrow a panel, may reach below the warm ones'
    low_end = max(bottom, under + 0.005)
    step = (top - low_end) / max(len(beside), 1)
    for i, kind in enumerate(beside):
        low = top - (i + 1) * step + (under + titles + 0.01 if i + 1 < len(beside) else 0)
        cold_panel(script, model, kind, (left, right, low, top - i * step), at)
    script.lines.append("unset multiplot")
    return "\n".join(script.lines) + "\n"

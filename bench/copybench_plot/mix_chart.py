"""The gnuplot script of a run that replayed a traced program's mix and
nothing else: a bar for each way's throughput over the mix, in its own
colour, labelled with its copy time against memcpy's and the verdict."""

from typing import Any

from .gnuplot import Canvas, Script, area, gp_text, opening, plot, reset
from .mix import MixFacts
from .groups import REFERENCE
from .model import PALETTE, UNIT, way_described


def label_of(f: MixFacts, i: int) -> str:
    w = f.ways[i]
    if w.copy_time is None:
        return "the yardstick"
    return f"copy time {100 * (w.copy_time.ratio - 1):+.0f}%, {w.verdict}"


def mix_script(f: MixFacts, context: dict[str, Any], title: str, canvas: Canvas) -> str:
    """The script: the ways side by side, memcpy among them, their
    throughput over the whole mix."""
    script = Script(canvas, opening(title, canvas))
    top = max(w.throughput for w in f.ways)
    tics = ", ".join(f"{gp_text(w.way)} {i}" for i, w in enumerate(f.ways))
    team = "" if not f.threads else f", {f.threads} thread{'s' if f.threads > 1 else ''} at once"
    subtitle = f"the program's mix of copies, warm{team}: each way over the whole mix"
    script.lines += reset() + area(0.08, 0.97, 0.12, 0.86)
    script.lines += [f"set xrange [-0.6:{len(f.ways) - 0.4!r}]", f"set yrange [0:{top * 1.25!r}]",
                     f"set xtics ({tics}) {script.font(9)}", f"set ytics auto {script.font(9)}",
                     "set grid ytics lc rgb '#e4e4e4'", "set style fill solid 0.85 border -1",
                     "set boxwidth 0.6", f"set ylabel {gp_text(f'throughput over the mix, {UNIT}')}",
                     f"set title {gp_text(subtitle)}"
                     f" {script.font(10)}"]
    for i, w in enumerate(f.ways):
        script.lines.append(f"set label {i + 1} {gp_text(label_of(f, i))} at {i!r},{w.throughput * 1.04!r} center"
                            f" {script.font(8)}")
    clauses = []
    for i, w in enumerate(f.ways):
        data = script.data([[i, w.throughput]], f"{w.way}: {UNIT} over the mix")
        colour = way_described(context, w.way, PALETTE[i % len(PALETTE)]).colour
        clauses.append(f"{data} using 1:2 with boxes lc rgb {gp_text(colour)} notitle")
    script.lines += [plot(clauses), "unset multiplot"]
    return "\n".join(script.lines) + "\n"


def yardstick_first(f: MixFacts) -> MixFacts:
    """The facts with memcpy first, as the chart sets it."""
    ways = sorted(f.ways, key=lambda w: w.way != REFERENCE)
    return MixFacts(f.described, f.copy_share, f.rounds, f.margin, ways, f.threads)

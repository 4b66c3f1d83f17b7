"""The gnuplot script of a run with threads: for each kind, placement and
size, each way's total throughput against the thread count, with its
one-thread figure times the count as a faint line, where it would be if
threads never got in each other's way."""

from .model import REFERENCE, UNIT, Chart, size_name
from .scaling import ScalingFacts
from .gnuplot import Canvas, Script, area, gp_text, opening, plot, reset
from .script import RIGHT, TOP, style_of

# The reference lines: the way's own colour, half transparent.
FAINT = "#80"


def panel(script: Script, model: Chart, facts: ScalingFacts, box: tuple[float, float, float, float]) -> None:
    counts = facts.counts
    top = max(max(s.throughput.values()) for s in facts.ways)
    tics = ", ".join(f"'{n}' {n}" for n in counts)
    script.lines += reset() + area(*box)
    script.lines += ["set logscale x 2", f"set xrange [{counts[0] / 1.15!r}:{counts[-1] * 1.15!r}]",
                     f"set xtics ({tics}) {script.font(9)}", f"set yrange [0:{top * 1.15!r}]",
                     f"set ytics auto {script.font(9)}",
                     "set grid xtics ytics lc rgb '#e4e4e4'", "set xlabel 'threads' offset 0,0.5",
                     f"set ylabel {gp_text(f'all threads, {UNIT}')}",
                     f"set title {gp_text(f'{facts.kind}, {facts.placement}, {size_name(facts.size)}: {facts.band}')}"
                     f" {script.font(10)}"]
    clauses = []
    for s in sorted(facts.ways, key=lambda s: s.way.name == REFERENCE):
        one = s.throughput.get(counts[0])
        if one is not None:
            faint = gp_text(FAINT + s.way.colour[1:])
            data = script.data([[n, one * n / counts[0]] for n in counts], f"{facts.size} {s.way.name}: one times n")
            clauses.append(f"{data} using 1:2 with lines lc rgb {faint} dt 3 lw 1.5 notitle")
        data = script.data([[n, t] for n, t in s.throughput.items()], f"{facts.size} {s.way.name}: all threads")
        clauses.append(f"{data} using 1:2 with linespoints {style_of(model, s.way, ps='0.8')} notitle")
    script.lines.append(plot(clauses))


def scaling_script(model: Chart, facts: list[ScalingFacts], title: str, canvas: Canvas) -> str:
    """The script that draws each size's throughput against threads, side
    by side, with the key at the right."""
    script = Script(canvas, opening(title, canvas))
    columns = min(len(facts), 3)
    rows = (len(facts) + columns - 1) // columns
    width, height = RIGHT / columns, (TOP - 0.02) / rows
    for i, f in enumerate(facts):
        c, r = i % columns, i // columns
        top = TOP - 0.03 - r * height
        panel(script, model, f, (c * width + 0.07, (c + 1) * width - 0.02, top - height + 0.09, top))
    shown = [w for w in model.ways if any(s.way == w for f in facts for s in f.ways)]
    entries = [f"keyentry with linespoints {style_of(model, w, ps='0.8')} title {gp_text(w.legend)}" for w in shown]
    entries.append("keyentry with lines dt 3 lc rgb '#888888' title 'one thread times the count'")
    script.lines += reset() + ["unset border", "unset tics", "set xrange [0:1]", "set yrange [0:1]",
                               "set lmargin at screen 0.99", "set rmargin at screen 0.995",
                               "set bmargin at screen 0.5", "set tmargin at screen 0.9",
                               f"set key at screen {RIGHT + 0.01!r}, screen {TOP - 0.01!r} left top Left reverse "
                               f"{script.font(9)} spacing 1.1 samplen 3",
                               plot(["NaN notitle"] + entries), "unset key", "unset multiplot"]
    return "\n".join(script.lines) + "\n"

"""The gnuplot script that draws the chart's model: a column per panel,
its throughput above and, where the run has memcpy, its throughput relative
to memcpy below, and the key in a frame of its own.  Every figure goes in
as inline data and every text as a string literal, never as script."""

from dataclasses import dataclass, field

from .model import REFERENCE, UNIT, Cache, Chart, Panel, RelativeSeries, Series, Way, fills, size_name

# Where the panels and the key go, as fractions of the image.
KEY_WIDTH, TOP = 0.2, 0.93


@dataclass(frozen=True)
class Frame:
    """What every panel of the chart shares."""
    x: tuple[float, float]  # sizes
    y: tuple[float, float]  # throughputs, GB/s
    ratio: tuple[float, float]  # throughputs relative to memcpy's
    cache_lines: list[Cache]  # the caches whose line falls within the sizes
    cold_ways: list[str]  # the ways drawn cold, in the order they are set side by side
    rows: int  # 2 with the relative view, or 1


@dataclass
class Script:
    """A script being written: its lines, and how many inline data blocks
    they hold."""
    lines: list[str] = field(default_factory=list)
    blocks: int = 0

    def data(self, rows: list[list[float]]) -> str:
        """Adds rows of figures as a data block, and gives its name."""
        name = f"$d{self.blocks}"
        self.blocks += 1
        self.lines += [f"{name} << EOD"] + [" ".join(repr(float(x)) for x in r) for r in rows] + ["EOD"]
        return name


def gp_text(text: str) -> str:
    """text as a gnuplot string literal that is drawn exactly as written:
    single-quoted, so that no backquote or macro in it is expanded, with
    its quotes doubled and every control character, which could end the
    command, made a space."""
    text = "".join(" " if ord(c) < 32 or ord(c) == 127 else c for c in str(text))
    return "'" + text.replace("'", "''") + "'"


def size_tics(lo: float, hi: float) -> str:
    """Tics at every other power of two from lo to hi, or where none falls
    there at the powers of two that do: the range spans 1.6² at least, so
    it always holds one."""
    powers = [1 << e for e in range(63) if lo <= 1 << e <= hi]
    tics = [n for n in powers if n.bit_length() % 2 == 1] or powers
    return ", ".join(f"{gp_text(size_name(n))} {n}" for n in tics)


def log_range(values: list[float], pad: float) -> tuple[float, float]:
    lo, hi = min(values), max(values)
    return lo / pad, hi * pad


def frame_of(model: Chart) -> Frame:
    panels = model.panels
    x = log_range([pt.size for p in panels for s in p.series for pt in s.points], 1.6)
    y = log_range([v for p in panels for s in p.series for pt in s.points for v in (pt.min, pt.max)], 1.3)
    ratio = log_range([pt.ratio for p in panels for s in p.relative for pt in s.points] + [1.0], 1.25)
    # each cache where a copy's source and destination fill it
    lines = [c for c in model.caches if x[0] <= fills(c.size) <= x[1]]
    cold_ways = list(dict.fromkeys(s.way.name for p in panels for s in p.series if s.kind == "cold"))
    return Frame(x, y, ratio, lines, cold_ways, 2 if any(p.relative for p in panels) else 1)


def x_of(frame: Frame, kind: str, way: Way, n: int) -> float:
    # cold points side by side, so that none hides another
    cold = frame.cold_ways
    if kind != "cold" or len(cold) < 2:
        return n
    return n * 2 ** (0.09 * (cold.index(way.name) - (len(cold) - 1) / 2))


def draw(script: Script, frame: Frame, kind: str, way: Way, points: list[tuple[int, list[float]]]) -> list[str]:
    """The plot clauses of one series, each point a size and its figures:
    the powers of two as a line, the other sizes as open circles, cold
    copies as triangles, each with bars for its spread where the figures
    are a median, a least and a most."""
    clauses = []
    colour = gp_text(way.colour)
    bars = all(len(figures) == 3 for _, figures in points)
    for odd in (False, True):
        part = [(n, figures) for n, figures in points if (n & (n - 1) != 0) == odd]
        if not part:
            continue
        data = script.data([[x_of(frame, kind, way, n)] + figures for n, figures in part])
        if kind == "cold":
            style = ("yerrorbars" if bars else "points") + " pt 9 ps 1.8"
        elif odd:
            style = ("yerrorbars" if bars else "points") + " pt 6 ps 1.2 lw 1.5"
        else:
            style = ("yerrorlines" if bars else "linespoints") + " lw 2 pt 7 ps 0.5"
        clauses.append(f"{data} using {'1:2:3:4' if bars else '1:2'} with {style} lc rgb {colour} notitle")
    return clauses


def throughputs(s: Series) -> list[tuple[int, list[float]]]:
    return [(p.size, [p.throughput, p.min, p.max]) for p in s.points]


def ratios(s: RelativeSeries) -> list[tuple[int, list[float]]]:
    return [(p.size, [p.ratio]) for p in s.points]


def opening(frame: Frame, title: str, terminal: str) -> list[str]:
    """The settings every panel shares."""
    x_lo, x_hi = frame.x
    return [
        f"set terminal {terminal}",
        "set encoding utf8",
        "set logscale x 2",
        f"set xrange [{x_lo!r}:{x_hi!r}]",
        f"set xtics ({size_tics(x_lo, x_hi)}) rotate by -45 font ',9'",
        "set grid xtics ytics lc rgb '#dddddd'",
        "set errorbars small",
        "set bmargin 4",
        "set lmargin 10",
        "set rmargin 2",
        "unset key",
        f"set multiplot title {gp_text(title)}",
    ]


def place(frame: Frame, origin: tuple[float, float], size: tuple[float, float]) -> list[str]:
    """A panel put in place, with the cache lines across it."""
    lines = [f"set origin {origin[0]!r}, {origin[1]!r}", f"set size {size[0]!r}, {size[1]!r}", "unset arrow",
             "unset label"]
    for i, cache in enumerate(frame.cache_lines):
        at = fills(cache.size)
        lines.append(f"set arrow {i + 1} from {at}, graph 0 to {at}, graph 1 nohead dt 2 lc rgb '#888888'")
        lines.append(f"set label {i + 1} {gp_text(cache.label)} at {at}, graph 0.98 right rotate by 90 "
                     "offset -0.4,0 font ',8' tc rgb '#666666'")
    return lines


def plot(clauses: list[str]) -> str:
    return "plot " + ", \\\n     ".join(clauses or ["NaN notitle"])


def throughput_panel(script: Script, frame: Frame, panel: Panel) -> None:
    """The panel's throughputs, with the bars of their spread."""
    y_lo, y_hi = frame.y
    script.lines += ["set logscale y 10", f"set yrange [{y_lo!r}:{y_hi!r}]", "set ytics auto", "set format y '%g'",
                     f"set ylabel {gp_text(f'throughput, {UNIT} (10⁹ bytes per second)')}",
                     "set xlabel ''", f"set title {gp_text(panel.caption)}"]
    clauses = [cl for s in panel.series for cl in draw(script, frame, s.kind, s.way, throughputs(s))]
    script.lines.append(plot(clauses))


def relative_panel(script: Script, frame: Frame, panel: Panel, arrow: int) -> None:
    """The panel's throughputs relative to memcpy's, with a line at 1x, the
    arrow numbered arrow."""
    r_lo, r_hi = frame.ratio
    tics = [e for e in range(-12, 13) if r_lo <= 2.0 ** e <= r_hi]
    step = max(1, (len(tics) + 7) // 8)
    labels = ", ".join(f"{gp_text(f'{2 ** e}×' if e >= 0 else f'1/{2 ** -e}×')} {2.0 ** e!r}"
                       for e in tics if e % step == 0)
    script.lines += ["set logscale y 2", f"set yrange [{r_lo!r}:{r_hi!r}]", f"set ytics ({labels})",
                     f"set ylabel {gp_text(f'throughput relative to {REFERENCE}')}",
                     "set xlabel 'bytes per copy'", "set title ''",
                     f"set arrow {arrow} from graph 0, first 1 to graph 1, first 1 nohead lw 1.5 lc rgb 'black'"]
    clauses = [cl for s in panel.relative for cl in draw(script, frame, s.kind, s.way, ratios(s))]
    script.lines.append(plot(clauses))


def key(model: Chart, frame: Frame) -> list[str]:
    """The key, once for the whole chart, in a frame of its own: each way,
    and each mark the chart uses."""
    entries = [f"NaN with linespoints lw 2 pt 7 ps 0.5 lc rgb {gp_text(way.colour)} title {gp_text(way.legend)}"
               for way in model.ways]
    if frame.cold_ways:
        entries.append("NaN with points pt 9 ps 1.8 lc rgb 'black' title 'cold: first copy into untouched memory'")
    if any(p.size & (p.size - 1) for pn in model.panels for s in pn.series for p in s.points if s.kind == "warm"):
        entries.append("NaN with points pt 6 ps 1.2 lc rgb 'black' title 'sizes that are not powers of two'")
    if frame.cache_lines:
        entries.append("NaN with lines dt 2 lc rgb '#888888' title 'data caches at N = size/2: source + destination'")
    if model.repetitions > 1:
        spread = f"bars: least to most of the {model.repetitions} repetitions"
        entries.append(f"NaN with yerrorbars pt 7 ps 0.5 lc rgb 'black' title {gp_text(spread)}")
    return [f"set origin {1 - KEY_WIDTH!r}, 0", f"set size {KEY_WIDTH!r}, {TOP!r}", "unset arrow", "unset label",
            "unset border", "unset tics", "unset title", "unset xlabel", "unset ylabel", "unset logscale",
            "set xrange [0:1]", "set yrange [0:1]",
            "set key at screen 0.99, screen 0.9 right top font ',9' spacing 1.1",
            plot(entries), "unset multiplot"]


def gnuplot_script(model: Chart, title: str, terminal: str) -> str:
    """The script that draws the model, every figure in it as inline data."""
    frame = frame_of(model)
    script = Script(opening(frame, title, terminal))
    left, width, height = 0.0, (1 - KEY_WIDTH) / len(model.panels), TOP / frame.rows
    for c, panel in enumerate(model.panels):
        script.lines += place(frame, (left + c * width, TOP - height), (width, height))
        throughput_panel(script, frame, panel)
        if frame.rows == 2:
            script.lines += place(frame, (left + c * width, TOP - 2 * height), (width, height))
            relative_panel(script, frame, panel, len(model.caches) + 1)
    script.lines += key(model, frame)
    return "\n".join(script.lines) + "\n"

"""The chart's model: what the images draw and the summary reports, in
GB/s, made from the sweep's measures and its context."""

from dataclasses import dataclass
from typing import Any

# memcpy: the way the relative view and the summary measure the others by
from .groups import REFERENCE as REFERENCE
from .groups import Trials, compare, trials_of
from .names import KINDS, PLACEMENTS
from .sweep import Measure, Points, is_positive

UNIT = "GB/s"  # 10^9 bytes per second, as everywhere in this program's output
# For a way the run does not describe: its name as legend, and colours
# from a fixed palette in turn.
PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
           "#bcbd22", "#17becf", "#393b79", "#637939"]


@dataclass(frozen=True)
class Way:
    """A way of copying, as the chart's key shows it."""
    name: str
    legend: str
    colour: str  # #rrggbb
    family: str  # the ways of one family share a line style; "" where the run does not say


@dataclass(frozen=True)
class Cache:
    """A data cache of the machine the run was made on."""
    label: str
    size: int  # bytes, a shared cache's whole size


@dataclass(frozen=True)
class Point:
    """A benchmark's throughput, its median and its spread, in GB/s, and
    each of its repetitions' with the round it was timed in."""
    size: int
    throughput: float
    min: float
    max: float
    repetitions: tuple[float, ...]
    rounds: tuple[int, ...]
    visits: tuple[int, ...] = ()  # each repetition's visit, where the run says
    stretches: tuple[int, ...] = ()  # each repetition's stretch of the run's time, where the run says

    def trials(self) -> Trials:
        return trials_of(self.repetitions, self.rounds, self.throughput, self.visits, self.stretches)


@dataclass(frozen=True)
class Ratio:
    """A way's throughput over memcpy's at the same size, kind and
    placement: the estimate over the rounds both have and its 99% interval
    (None where the rounds are too few for one)."""
    size: int
    ratio: float
    low: float | None
    high: float | None
    rounds: int


@dataclass(frozen=True)
class Series:
    """One way's warm or cold copies in one placement, by size."""
    kind: str
    way: Way
    points: list[Point]


@dataclass(frozen=True)
class RelativeSeries:
    """One way's warm or cold copies in one placement relative to memcpy's,
    by size."""
    kind: str
    way: Way
    points: list[Ratio]


@dataclass(frozen=True)
class Panel:
    """One placement's copies: their throughput and, where the run has
    memcpy, each other way's relative to it."""
    placement: str
    caption: str
    series: list[Series]
    relative: list[RelativeSeries]


@dataclass(frozen=True)
class Chart:
    """The one model both the images and the summary are made from."""
    title: str
    unit: str
    repetitions: int  # the most any benchmark has
    least_repetitions: int  # the fewest any benchmark has
    ways: list[Way]
    caches: list[Cache]  # by size
    panels: list[Panel]


def ways_of(context: dict[str, Any], points: Points) -> list[Way]:
    """Every way in points, in the order of the sweep's table of ways as
    the run's context lists it (others after), and described as the run's
    context describes them."""
    listed = str(context.get("ways", "")).split()
    found: list[str] = []
    for _, way, _ in points:
        if way not in found:
            found.append(way)
    found.sort(key=lambda w: listed.index(w) if w in listed else len(listed))
    ways: list[Way] = []
    for way in found:
        ways.append(way_described(context, way, PALETTE[len(ways) % len(PALETTE)]))
    return ways


def way_described(context: dict[str, Any], way: str, colour_else: str) -> Way:
    """The way as the run's context describes it, with colour_else where
    it gives no colour."""
    # legend | colour | description, and | family from runs that give it
    described = str(context.get(f"way/{way}", "")).split(" | ")
    legend, colour = (described[0], described[1]) if len(described) in (3, 4) else (way, "")
    family = described[3] if len(described) == 4 else ""
    if not (len(colour) == 7 and colour[0] == "#" and all(c in "0123456789abcdefABCDEF" for c in colour[1:])):
        colour = colour_else
    return Way(way, legend, colour, family)


def size_name(n: int) -> str:
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} B"


def caches_of(context: dict[str, Any]) -> list[Cache]:
    """The data caches the run's context lists, a shared one at the size
    the context gives, by size."""
    caches: list[Cache] = []
    for c in context.get("caches", []) if isinstance(context.get("caches"), list) else []:
        size = c.get("size") if isinstance(c, dict) else None
        if not (is_positive(size) and isinstance(size, int)) or c.get("type") == "Instruction":
            continue
        label = f"L{c.get('level', '?')}{'d' if c.get('type') == 'Data' else ''} {size_name(size)}"
        if label not in [known.label for known in caches]:
            caches.append(Cache(label, size))
    return sorted(caches, key=lambda c: c.size)


def fills(cache: int) -> int:
    """The largest copy whose footprint, source plus destination (2N
    bytes), fits in a cache of that many bytes: a warm copy keeps both."""
    return cache // 2


def counted(fewest: int, most: int) -> str:
    """How many repetitions the benchmarks have: one count, or the range
    where they differ, since undecided groups run more."""
    return f"{fewest} to {most}" if fewest < most else f"{most}"


def title_of(context: dict[str, Any], repetitions: int, fewest: int | None = None) -> str:
    """The title: the machine, the date, and how many repetitions each
    median is of, from fewest to repetitions where the benchmarks differ."""
    features = " ".join(f for f in str(context.get("cpu_features", "")).split()
                        if f in ("erms", "fsrm", "fzrm", "fsrs", "avx2", "avx512f", "hypervisor"))
    cpu = str(context.get("cpu_model", "")) or f"{context.get('num_cpus', '?')} CPUs"
    parts = [f"copybench-sweep on {context.get('host_name', 'an unnamed host')}: {cpu}"
             + (f" ({features})" if features else "")]
    if isinstance(context.get("date"), str):
        parts.append(context["date"][:10])
    # interleaved only as the sweep records it: "random" across all
    # benchmarks, or in rounds of every way of a group
    interleaved = repetitions > 1 and context.get("interleaving") == "random"
    count = counted(repetitions if fewest is None else fewest, repetitions)
    if repetitions > 1 and context.get("interleaving") == "rounds":
        parts.append(f"median of {count} rounds")
    else:
        parts.append(f"median of {count} repetition{'s' if repetitions != 1 else ''}"
                     + (", interleaved" if interleaved else ""))
    return ", ".join(parts)


def point_of(m: Measure) -> Point:
    return Point(m.size, m.median / 1e9, m.least / 1e9, m.most / 1e9, tuple(r / 1e9 for r in m.rates), m.rounds,
                 m.visits, m.stretches)


def ratio_of(size: int, way: Trials, reference: Trials) -> Ratio:
    lead = compare(way, reference)
    return Ratio(size, lead.ratio, lead.ratio_low, lead.ratio_high, lead.rounds)


def panel_of(placement: str, caption: str, ways: list[Way], points: Points) -> Panel:
    """The placement's series of every way and kind the run has, and each
    other way's relative to memcpy where the run has memcpy at its sizes."""
    series, relative = [], []
    for way in ways:
        for kind in KINDS:
            found = points.get((kind, way.name, placement))
            if not found:
                continue
            series.append(Series(kind, way, [point_of(m) for m in found]))
            reference = {m.size: point_of(m).trials() for m in points.get((kind, REFERENCE, placement), [])}
            ratios = [ratio_of(m.size, point_of(m).trials(), reference[m.size]) for m in found if m.size in reference]
            if ratios and way.name != REFERENCE:
                relative.append(RelativeSeries(kind, way, ratios))
    return Panel(placement, caption, series, relative)


def chart(context: dict[str, Any], points: Points) -> Chart:
    """One panel per placement the run has, with the run's ways, caches
    and title."""
    ways = ways_of(context, points)
    panels = [panel for panel in (panel_of(p, caption, ways, points) for p, caption in PLACEMENTS) if panel.series]
    repetitions = max(m.repetitions for v in points.values() for m in v)
    fewest = min(m.repetitions for v in points.values() for m in v)
    return Chart(title_of(context, repetitions, fewest), UNIT, repetitions, fewest, ways, caches_of(context), panels)

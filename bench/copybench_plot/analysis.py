"""The summary's facts, of the warm copies in each placement: the fastest
way in each size band and at each size, its margin over the next and whether
that lead is real by the rank test, where each way comes within 5% of the
fastest and overtakes memcpy, and glibc's own switch points beside them."""

import statistics
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

from .model import REFERENCE, Cache, Chart, Panel, fills, size_name
from .names import whole
from .ranktest import Lead, lead

MARGIN = Fraction(5, 100)  # "within 5% of the fastest": near enough to choose either


@dataclass(frozen=True)
class GlibcSwitch:
    """One of glibc's own switch points, as the sweep records it, with the
    way it concerns and what glibc's memcpy does from there on."""
    threshold: str
    way: str
    means: str


GLIBC_SWITCHES = [
    GlibcSwitch("rep_movsb_threshold", "rep_movsb", "glibc's memcpy uses REP MOVSB from this size"),
    GlibcSwitch("rep_movsb_stop_threshold", "rep_movsb", "glibc's memcpy stops using REP MOVSB from this size"),
    GlibcSwitch("non_temporal_threshold", "avx2_stream", "glibc's memcpy uses non-temporal stores from this size"),
]


@dataclass(frozen=True)
class Band:
    """The copy sizes from least to most, both included."""
    name: str
    least: int
    most: int


@dataclass(frozen=True)
class RunnerUp:
    """The second fastest way in a band, and how far behind it is."""
    way: str
    throughput: float
    margin: float  # the fastest's lead over it: fastest/next - 1
    lead: Lead  # whether that lead is real, by the rank test over their repetitions


@dataclass(frozen=True)
class BandFacts:
    """The fastest way over a band's sizes, by the geometric mean of its
    throughputs there."""
    band: str
    sizes: tuple[int, int]  # the least and the most the sweep has in it
    fastest: str
    throughput: float
    next: RunnerUp | None  # where there is another way


@dataclass(frozen=True)
class FastestAt:
    size: int
    way: str
    next: RunnerUp | None


@dataclass(frozen=True)
class WayFacts:
    """Where one way stands against the fastest and against memcpy."""
    within_5_percent_of_fastest_from: int | None
    faster_than_reference_from: int | None  # None for memcpy itself
    within_5_percent_of_fastest_at: list[tuple[int, int]]  # runs of sizes, first and last


@dataclass(frozen=True)
class PlacementFacts:
    placement: str
    caption: str
    bands: list[BandFacts]
    fastest_by_size: list[FastestAt]
    ways: dict[str, WayFacts]  # in the chart's order of ways


@dataclass(frozen=True)
class GlibcFacts:
    """A switch point the run records, beside what its way measured in
    aligned copies, where it measured it."""
    switch: GlibcSwitch
    bytes: int
    measured: WayFacts | None


@dataclass(frozen=True)
class Analysis:
    placements: list[PlacementFacts]
    glibc: list[GlibcFacts]


def within(x: float, y: float) -> bool:
    """Whether throughput x is within 5% of y: y/x - 1 < 5%, worked out
    exactly, so that 5% itself is not."""
    return Fraction(y) / Fraction(x) - 1 < MARGIN


def geometric_mean(values: list[float]) -> float:
    # where every figure is one, exactly that one: a band then meets the
    # rules at their edges as its sizes do
    return values[0] if len(set(values)) == 1 else statistics.geometric_mean(values)


def ranges(sizes: list[int], chosen: set[int]) -> list[tuple[int, int]]:
    """The runs of consecutive entries of sizes that are in chosen, as
    (first, last) pairs."""
    runs: list[list[int]] = []
    prev = None
    for n in sizes:
        if n in chosen and runs and runs[-1][1] == prev:
            runs[-1][1] = n
        elif n in chosen:
            runs.append([n, n])
        prev = n
    return [(first, last) for first, last in runs]


def from_on(sizes: list[int], chosen: set[int]) -> int | None:
    """The least size from which chosen holds at every larger size of the
    sweep, one noisy size apart, or None: where one way overtakes another
    for good."""
    for i, n in enumerate(sizes):
        if n in chosen and sum(m not in chosen for m in sizes[i:]) <= 1:
            return n
    return None


def bands_of(caches: list[Cache]) -> list[Band]:
    """Short copies, then one band for each data cache, of the copies
    whose footprint fits in it and in no smaller one, then the copies that
    fit in none."""
    bands, lo = [Band("under 256 B", 1, 255)], 256
    for cache in caches:
        hi = fills(cache.size)
        if hi >= lo:
            name = (f"{size_name(lo)} to {size_name(hi)}" if lo == 256
                    else f"over {size_name(lo - 1)} to {size_name(hi)}")
            bands.append(Band(f"{name} ({cache.label.split()[0]})", lo, hi))
            lo = hi + 1
    bands.append(Band(f"over {size_name(lo - 1)}" + (" (memory)" if caches else ""), lo, 1 << 62))
    return bands


Repetitions = dict[str, dict[int, tuple[float, ...]]]  # way, size: each repetition's throughput


def runner_up(ranked: list[tuple[float, str]], reps: dict[str, list[float]]) -> RunnerUp | None:
    """The second of ranked, fastest first, and the test of the first's
    lead over it."""
    if len(ranked) < 2:
        return None
    (best, fastest), (second, way) = ranked[:2]
    return RunnerUp(way, second, best / second - 1, lead(reps[fastest], reps[way]))


def band_repetitions(inside: list[int], reps: dict[int, tuple[float, ...]]) -> list[float]:
    """A way's repetitions over a band, as its figure there is made: the
    i-th is the geometric mean of each size's i-th repetition."""
    count = min(len(reps[n]) for n in inside)
    return [geometric_mean([reps[n][i] for n in inside]) for i in range(count)]


def band_facts(band: Band, sizes: list[int], warm: dict[str, dict[int, float]], reps: Repetitions) -> BandFacts | None:
    """The fastest of the ways the sweep has at every size of the band,
    or None where none has them all."""
    inside = [n for n in sizes if band.least <= n <= band.most]
    complete = {w: v for w, v in warm.items() if inside and all(n in v for n in inside)}
    if not complete:
        return None
    means = sorted(((geometric_mean([v[n] for n in inside]), w) for w, v in complete.items()), key=lambda t: -t[0])
    samples = {w: band_repetitions(inside, reps[w]) for _, w in means[:2]}
    return BandFacts(band.name, (inside[0], inside[-1]), means[0][1], means[0][0], runner_up(means, samples))


def placement_facts(panel: Panel, caches: list[Cache]) -> PlacementFacts | None:
    """The facts of the panel's warm copies, or None where it has none."""
    warm = {s.way.name: {p.size: p.throughput for p in s.points} for s in panel.series if s.kind == "warm"}
    if not warm:
        return None
    reps = {s.way.name: {p.size: p.repetitions for p in s.points} for s in panel.series if s.kind == "warm"}
    sizes = sorted({n for v in warm.values() for n in v})
    # fastest first; of ways as fast, the one the run lists first
    ranked = {n: sorted(((v[n], w) for w, v in warm.items() if n in v), key=lambda t: -t[0]) for n in sizes}
    bands = [b for b in (band_facts(band, sizes, warm, reps) for band in bands_of(caches)) if b]
    fastest = [FastestAt(n, ranked[n][0][1], runner_up(ranked[n], {w: list(reps[w][n]) for _, w in ranked[n][:2]}))
               for n in sizes]
    near = {w: {n for n in v if within(v[n], ranked[n][0][0])} for w, v in warm.items()}
    ref = warm.get(REFERENCE, {})
    faster = {w: {n for n in v if n in ref and v[n] > ref[n]} for w, v in warm.items() if w != REFERENCE}
    ways = {w: WayFacts(from_on(sizes, near[w]), from_on(sizes, faster[w]) if ref and w in faster else None,
                        ranges(sizes, near[w]))
            for w in warm}
    return PlacementFacts(panel.placement, panel.caption, bands, fastest, ways)


def glibc_facts(context: dict[str, Any], placements: list[PlacementFacts]) -> list[GlibcFacts]:
    """The switch points the run's context records, each beside what its
    way measured aligned."""
    thresholds = dict(kv.split("=", 1) for kv in str(context.get("glibc_memcpy_thresholds", "")).split() if "=" in kv)
    aligned = next((p for p in placements if p.placement == "aligned"), None)
    found = []
    for switch in GLIBC_SWITCHES:
        size = whole(thresholds.get(switch.threshold))
        if size is None:
            continue
        found.append(GlibcFacts(switch, size, aligned.ways.get(switch.way) if aligned else None))
    return found


def analysis(model: Chart, context: dict[str, Any]) -> Analysis:
    placements = [f for f in (placement_facts(panel, model.caches) for panel in model.panels) if f]
    return Analysis(placements, glibc_facts(context, placements))

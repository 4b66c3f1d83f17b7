"""The summary's facts: for every group (kind, placement, size) the
leader, the next and the verdict on its lead; of the warm copies in each
placement, the same over each size band, where each way is within 5% of
the fastest and beats memcpy for good, the sizes at a cache's edge, and
glibc's own switch points beside them."""

import math
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

from .host import HostFacts
from .groups import Outcome, Questions, Trials, band_trials, compare, contest, questions_of, same_code_of
from .model import REFERENCE, Cache, Chart, Panel, fills, size_name
from .names import KINDS, whole
from .paired import verdict
from .recorded import NOTHING, Recorded, outcome_of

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
class Edge:
    """A size whose footprint, 2N bytes, is a cache's whole size: it runs
    at the next level's speed or between the two, so no band rests on it."""
    size: int
    cache: str


@dataclass(frozen=True)
class BandFacts:
    """The contest over a band's sizes, each way's round figure the
    geometric mean of its throughputs there in that round."""
    band: str
    sizes: tuple[int, int]  # the least and the most the sweep has in it
    outcome: Outcome


@dataclass(frozen=True)
class GroupFacts:
    """The contest of one group: the ways of one kind, placement, size and
    thread count, timed in the same rounds."""
    kind: str
    placement: str
    size: int
    threads: int
    outcome: Outcome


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
    fastest_by_size: list[GroupFacts]  # the warm copies' groups, by size
    ways: dict[str, WayFacts]  # in the chart's order of ways
    edges: list[Edge]  # the sizes measured at a cache's edge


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
    groups: list[GroupFacts]  # every kind's, in the chart's order
    margin: float  # the level margin the verdicts used
    in_rounds: bool  # whether the run was made in rounds, or its repetitions are paired by index
    same_code: dict[str, str]  # of the ways the run has: each way that runs another's code, and that way
    recorded: int  # how many groups' verdicts are the sweep's, as its file records them
    pooled: tuple[str, ...] = ()  # the runs judged together, where there are several
    host: tuple[HostFacts, ...] = ()  # of each run that timed the reference copy


def within(leader: Trials, way: Trials) -> bool:
    """Whether a way is within 5% of the group's leader: the whole interval
    of the leader's ratio to it lies below 1.05, so 5% itself is not."""
    high = compare(leader, way).high
    return high is not None and high < math.log(1 + float(MARGIN))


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
    """The least size from which chosen holds at every size of the sweep up
    to the largest, with no exception, or None: where one way overtakes
    another for good."""
    found = None
    for n in reversed(sizes):
        if n not in chosen:
            break
        found = n
    return found


def bands_of(caches: list[Cache]) -> list[Band]:
    """Short copies, then one band for each data cache, of the copies
    whose footprint fits in it with room to spare and in no smaller one,
    then the copies that fit in none; a copy whose footprint is a cache's
    whole size is at its edge, in no band."""
    bands, lo = [Band("under 256 B", 1, 255)], 256
    for cache in caches:
        hi = (cache.size - 1) // 2
        if hi >= lo:
            edge = size_name(fills(cache.size))
            name = (f"{size_name(lo)} to under {edge}" if lo == 256
                    else f"over {size_name(lo - 1)} to under {edge}")
            bands.append(Band(f"{name} ({cache.label.split()[0]})", lo, hi))
            lo = cache.size // 2 + 1
    bands.append(Band(f"over {size_name(lo - 1)}" + (" (memory)" if caches else ""), lo, 1 << 62))
    return bands


def edges_of(caches: list[Cache], sizes: list[int]) -> list[Edge]:
    """The sizes whose footprint, 2N bytes, is a cache's whole size."""
    return [Edge(n, c.label.split()[0]) for n in sizes for c in caches if 2 * n == c.size]


def band_of(caches: list[Cache], size: int) -> str:
    """The name of the band a size is in, or that it is at a cache's edge."""
    edge = edges_of(caches, [size])
    if edge:
        return f"at the edge: {edge[0].cache} full"
    return next(b.name for b in bands_of(caches) if b.least <= size <= b.most)


ByWay = dict[str, Trials]  # a group's ways in table order


def by_size(panel: Panel, kind: str) -> dict[int, ByWay]:
    """The panel's groups of one kind: {size: {way: trials}}, by size."""
    found: dict[int, ByWay] = {}
    for s in panel.series:
        if s.kind == kind:
            for p in s.points:
                found.setdefault(p.size, {})[s.way.name] = p.trials()
    return dict(sorted(found.items()))


def band_facts(band: Band, groups: dict[int, ByWay], same_code: dict[str, str], margin: float) -> BandFacts | None:
    """The contest over the band of the ways the sweep has at every size
    of it, or None where none has them all."""
    inside = [n for n in groups if band.least <= n <= band.most]
    if not inside:
        return None
    ways = [w for w in groups[inside[0]] if all(w in groups[n] for n in inside)]
    outcome = contest({w: band_trials([groups[n][w] for n in inside]) for w in ways}, same_code, margin)
    return BandFacts(band.name, (inside[0], inside[-1]), outcome) if outcome else None


def way_facts(way: str, groups: dict[int, ByWay], fastest: dict[int, Outcome], margin: float) -> WayFacts:
    """Where a way is within 5% of the leader, and from where it is faster
    than memcpy by a real lead at every larger size."""
    sizes = list(groups)
    near = {n for n, g in groups.items() if way in g and (fastest[n].leader == way
                                                          or within(g[fastest[n].leader], g[way]))}
    faster = {n for n, g in groups.items() if way in g and REFERENCE in g
              and verdict(compare(g[way], g[REFERENCE]), margin) == "real"}
    has_reference = any(REFERENCE in g for g in groups.values())
    return WayFacts(from_on(sizes, near), from_on(sizes, faster) if has_reference and way != REFERENCE else None,
                    ranges(sizes, near))


def placement_facts(panel: Panel, caches: list[Cache], same_code: dict[str, str], margin: float,
                    groups: list[GroupFacts]) -> PlacementFacts | None:
    """The facts of the panel's warm copies, or None where it has none."""
    warm = by_size(panel, "warm")
    if not warm:
        return None
    fastest = [g for g in groups if (g.kind, g.placement) == ("warm", panel.placement)]
    leaders = {g.size: g.outcome for g in fastest}
    bands = [b for b in (band_facts(band, warm, same_code, margin) for band in bands_of(caches)) if b]
    ways = [s.way.name for s in panel.series if s.kind == "warm"]
    return PlacementFacts(panel.placement, panel.caption, bands, fastest,
                          {w: way_facts(w, warm, leaders, margin) for w in ways}, edges_of(caches, list(warm)))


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


def group_outcome(ways: ByWay, recorded: Recorded, kind: str, placement: str, size: int, threads: int,
                  same_code: dict[str, str], margin: float, questions: Questions) -> tuple[Outcome | None, bool]:
    """A group's outcome: the sweep's where its file records the group and
    its ways, else worked out from the rounds; and whether it is the
    sweep's."""
    g = recorded.group(kind, placement, size, threads)
    outcome = outcome_of(g, ways, same_code, margin) if g else None
    return (outcome, True) if outcome else (contest(ways, same_code, margin, questions.asked(size), questions.against),
                                            False)


def analysis(model: Chart, context: dict[str, Any], margin: float, threads: int = 0,
             recorded: Recorded = NOTHING) -> Analysis:
    """The facts of every group and placement, with the level margin given;
    the chart's points are of that many threads (0: a run without them)."""
    names = {w.name for w in model.ways}
    same_code = {w: v for w, v in same_code_of(context).items() if w in names and v in names}
    questions = questions_of(context)
    groups, theirs = [], 0
    for kind in KINDS:
        for panel in model.panels:
            for size, ways in by_size(panel, kind).items():
                outcome, sweeps = group_outcome(ways, recorded, kind, panel.placement, size, threads, same_code,
                                                margin, questions)
                if outcome:
                    groups.append(GroupFacts(kind, panel.placement, size, threads or 1, outcome))
                    theirs += sweeps
    placements = [f for f in (placement_facts(panel, model.caches, same_code, margin, groups)
                              for panel in model.panels) if f]
    return Analysis(placements, glibc_facts(context, placements), groups, margin,
                    context.get("interleaving") == "rounds", same_code, theirs)

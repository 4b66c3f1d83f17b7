"""Two runs of one machine compared way by way: each way's throughput in
the second over the first, with its interval and verdict, and each
group's leader in both.

The runs are not paired by round, so a way's change is a two-sample
question: its stretches in either run are independent units (the host's
state lasts a stretch, so a stretch, not a round, is what varies freely).
The shift is the two-sample Hodges-Lehmann estimate, the median of every
difference of one stretch's log rate in the second run and one in the
first, with the 99% interval that inverts the Mann-Whitney test: the
(k+1)-th to the (mn-k)-th of the mn differences sorted, k the largest
with P(U <= k) <= 0.005.  Distribution-free, as the paired interval is,
and the same order statistics of one rank test.
"""

import json
import math
import statistics
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Any

from . import Refusal
from .groups import Outcome, Trials, by_stretch, by_visit, contest, same_code_of, settings_of
from .model import point_of, size_name
from .names import KINDS, PLACEMENTS
from .paired import INTERVAL, TAIL, Z, Estimate
from .pooled import BUILD, MACHINE, OPTIONS, SYSTEM, Run, differences, facts, refuse_unlike
from .ranktest import u_counts
from .recorded import group_name
from .summary import percent, table
from .sweep import LeftOut, read_points

EXACT_UP_TO = 50  # stretches a run up to which U's distribution is counted; the normal approximation above
CHANGES = ("faster", "slower", "level", "undecided")

GroupKey = tuple[str, str, int, int]  # kind, placement, size, threads (0: a run without them)


@dataclass(frozen=True)
class Change:
    """One way of one group: its median GB/s in each run, and the change."""
    group: GroupKey
    way: str
    before: float
    after: float
    shift: Estimate  # ln(after / before); its rounds and unit: before's units
    units_after: int
    unit_after: str
    verdict: str


@dataclass(frozen=True)
class Leaders:
    group: GroupKey
    before: Outcome | None
    after: Outcome | None


@dataclass(frozen=True)
class Comparison:
    before: str
    after: str
    machine: str
    differs: list[tuple[str, Any, Any]]  # fact, before's, after's
    margin: float
    changes: list[Change]
    leaders: list[Leaders]
    left_out: list[LeftOut]  # either run's benchmarks that could not be read


def unit_figures(t: Trials) -> tuple[list[float], str]:
    """The way's log rates, one a unit: a visit's the median of its rounds',
    a stretch's the median of its visits'; by stretch where the trials say,
    else by visit, else round by round; and the unit's name."""
    rounds = sorted(t.by_round)
    logs = [math.log(t.by_round[r]) for r in rounds]
    if not rounds or any(r not in t.visit_of for r in rounds):
        return logs, "rounds"
    visits = [t.visit_of[r] for r in rounds]
    figures = by_visit(logs, visits)
    if any(r not in t.stretch_of for r in rounds):
        return figures, "visits"
    starts = [i for i in range(len(rounds)) if i == 0 or visits[i] != visits[i - 1]]
    return by_stretch(figures, [t.stretch_of[rounds[i]] for i in starts]), "stretches"


def critical_u(m: int, n: int) -> int:
    """The largest k with P(U <= k) <= 0.005 for m values and n others, or
    -1 where even U = 0 is likelier: then they give no interval."""
    if m > EXACT_UP_TO or n > EXACT_UP_TO:
        return math.floor(m * n / 2 - Z * math.sqrt(m * n * (m + n + 1) / 12))
    below, k, orders = 0, -1, math.comb(m + n, m)
    for u, c in enumerate(u_counts(m, n)):
        below += c
        if below * TAIL > orders:
            break
        k = u
    return k


def shift(before: Sequence[float], after: Sequence[float]) -> Estimate:
    """The two-sample Hodges-Lehmann shift of after from before and its
    interval from the sorted differences."""
    d = sorted(y - x for x in before for y in after)
    k = critical_u(len(before), len(after))
    if k < 0:
        return Estimate(len(before), statistics.median(d), None, None)
    return Estimate(len(before), statistics.median(d), d[k], d[len(d) - 1 - k])


def change_verdict(e: Estimate, margin: float) -> str:
    """Level where the whole interval lies within 1-margin to 1+margin
    (checked first, as a lead's verdict is); faster where it lies above 1,
    slower where below; undecided anywhere else, and without an interval."""
    if e.low is None or e.high is None:
        return "undecided"
    if e.low >= math.log(1 - margin) and e.high <= math.log(1 + margin):
        return "level"
    return "faster" if e.low > 0 else "slower" if e.high < 0 else "undecided"


def groups_of(r: Run) -> tuple[dict[GroupKey, dict[str, Trials]], list[LeftOut]]:
    """{group: {way: trials}} of a run, ways in the file's order: a run with
    threads by its thread count; and the benchmarks left out of it, each
    named with its file's path."""
    points, by_threads, left_out = read_points(r.benchmarks)
    found: dict[GroupKey, dict[str, Trials]] = {}
    if by_threads:
        for (kind, way, placement, size), counts in by_threads.items():
            for n, m in counts.items():
                found.setdefault((kind, placement, size, n), {})[way] = point_of(m).trials()
    else:
        for (kind, way, placement), measures in points.items():
            for m in measures:
                found.setdefault((kind, placement, m.size, 0), {})[way] = point_of(m).trials()
    return found, [LeftOut(f"{r.path}: {f.name}", f.reason) for f in left_out]


def in_order(r: Run, ways: dict[str, Trials]) -> dict[str, Trials]:
    """The ways in the run's table order, as its context lists them."""
    listed = str(r.context.get("ways", "")).split()
    return dict(sorted(ways.items(), key=lambda w: listed.index(w[0]) if w[0] in listed else len(listed)))


def group_order(key: GroupKey) -> tuple[int, int, int, int]:
    placements = [p for p, _ in PLACEMENTS]
    kind, placement, size, n = key
    return (KINDS.index(kind) if kind in KINDS else len(KINDS),
            placements.index(placement) if placement in placements else len(placements), size, n)


def leader_of(r: Run, ways: dict[str, Trials] | None, margin: float) -> Outcome | None:
    if not ways:
        return None
    return contest(in_order(r, ways), same_code_of(r.context), margin, settings_of(r.context))


def compared(before: Run, after: Run, margin: float, chosen: Sequence[str] | None) -> Comparison:
    """Every (group, way) both runs have, and each group's leaders; refused
    where the runs are not of one machine."""
    refuse_unlike([before, after], MACHINE, "machine")
    fb, fa = facts(before, BUILD + SYSTEM + OPTIONS), facts(after, BUILD + SYSTEM + OPTIONS)
    differs = [(k, fb.get(k), fa.get(k)) for k in differences(before, after, BUILD + SYSTEM + OPTIONS)]
    (gb, left_b), (ga, left_a) = groups_of(before), groups_of(after)
    changes, leaders = [], []
    for key in sorted(set(gb) | set(ga), key=group_order):
        ways_b = {w: t for w, t in gb.get(key, {}).items() if chosen is None or w in chosen}
        ways_a = {w: t for w, t in ga.get(key, {}).items() if chosen is None or w in chosen}
        leaders.append(Leaders(key, leader_of(before, ways_b, margin), leader_of(after, ways_a, margin)))
        for way, tb in in_order(before, ways_b).items():
            if way not in ways_a:
                continue
            (xb, unit_b), (xa, unit_a) = unit_figures(tb), unit_figures(ways_a[way])
            e = replace(shift(xb, xa), unit=unit_b)
            changes.append(Change(key, way, tb.median, ways_a[way].median, e, len(xa), unit_a,
                                  change_verdict(e, margin)))
    if not changes:
        raise Refusal(f"{before.path} and {after.path} have no way of a group in common to compare")
    machine = (f"{before.context.get('cpu_model', 'an unnamed CPU')} on"
               f" {before.context.get('host_name', 'an unnamed host')}")
    return Comparison(before.path, after.path, machine, differs, margin, changes, leaders, left_b + left_a)


def group_said(key: GroupKey) -> str:
    kind, placement, size, n = key
    return f"{kind} {placement} {size_name(size)}" + (f", {n} threads" if n else "")


def change_text(e: Estimate) -> str:
    if e.ratio_low is None or e.ratio_high is None:
        return f"{percent(e.ratio - 1)} (no interval: too few {e.unit})"
    return f"{percent(e.ratio - 1)} ({percent(e.ratio_low - 1)} to {percent(e.ratio_high - 1)})"


def units_text(x: Change) -> str:
    if x.shift.unit == x.unit_after:
        return f"{x.shift.rounds} and {x.units_after} {x.unit_after}"
    return f"{x.shift.rounds} {x.shift.unit} and {x.units_after} {x.unit_after}"


def leader_text(o: Outcome | None) -> str:
    return "-" if o is None else o.leader + (f" ({o.verdict})" if o.verdict else " (alone)")


def said(value: Any) -> str:
    return "absent" if value is None else json.dumps(value, ensure_ascii=False)


def rule(c: Comparison) -> str:
    return (f"A way's change is its throughput in {c.after} over {c.before}: the two-sample Hodges-Lehmann shift of"
            " its log rates, one a stretch of each run's time (a stretch's figure the median of its visits', a"
            " visit's the median of its rounds'; by visit, or by round, in a file that does not say), with its"
            f" {INTERVAL} interval from the Mann-Whitney distribution: the runs are not paired by round, and their"
            f" stretches are independent units.  Level where the whole interval lies within ±{100 * c.margin:g}%"
            " (checked first), faster where it lies above 1, slower where below 1, undecided anywhere else.")


def as_text(c: Comparison) -> str:
    lines = [f"{c.after} beside {c.before}, both of {c.machine}."]
    if c.differs:
        lines.append("What differs: " + "; ".join(f"{k} {said(b)} before, {said(a)} after" for k, b, a in c.differs)
                     + ".")
    else:
        lines.append("Nothing differs of the build, the system or the options that change what is measured.")
    lines.append(rule(c))
    head = ("group", "way", "before GB/s", "after GB/s", f"change ({INTERVAL} interval)", "verdict", "units")
    rows = [(group_said(x.group), x.way, f"{x.before:.2f}", f"{x.after:.2f}", change_text(x.shift), x.verdict,
             units_text(x)) for x in c.changes]
    lines += [""] + table([head, *rows], right=(2, 3))
    lines += ["", "Each group's leader, and the verdict on its lead, in either run:"]
    lines += table([("group", "before", "after"),
                    *((group_said(g.group), leader_text(g.before), leader_text(g.after)) for g in c.leaders)])
    return "\n".join(lines) + "\n"


def group_json(key: GroupKey) -> dict[str, Any]:
    kind, placement, size, n = key
    return {"group": group_name(*key), "kind": kind, "placement": placement, "size": size, "threads": n or 1}


def outcome_json(o: Outcome | None) -> dict[str, Any] | None:
    return None if o is None else {"leader": o.leader, "next": o.next, "verdict": o.verdict}


def as_json(c: Comparison) -> str:
    return json.dumps({
        "before": c.before, "after": c.after, "machine": c.machine,
        "differs": [{"fact": k, "before": b, "after": a} for k, b, a in c.differs],
        "statistics": {"estimate": "two-sample Hodges-Lehmann", "interval": f"{INTERVAL}, Mann-Whitney",
                       "level_margin": c.margin, "verdicts": list(CHANGES)},
        "changes": [{**group_json(x.group), "way": x.way, "before": x.before, "after": x.after,
                     "ratio": x.shift.ratio, "low": x.shift.ratio_low, "high": x.shift.ratio_high,
                     "verdict": x.verdict, "units_before": x.shift.rounds, "unit_before": x.shift.unit,
                     "units_after": x.units_after, "unit_after": x.unit_after} for x in c.changes],
        "leaders": [{**group_json(g.group), "before": outcome_json(g.before), "after": outcome_json(g.after)}
                    for g in c.leaders]}, indent=1) + "\n"

"""Who leads a group of ways timed in the same rounds (one kind, placement,
size and thread count), and by how much: the ways ranked by their median
log ratio to a reference round by round, the leader's lead over the next
with its interval and verdict, and one way's ratio to another."""

import math
import statistics
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

from .paired import Estimate, estimate, verdict

DEFAULT_MARGIN = 0.02  # the level margin where neither the run nor the command line gives one
REFERENCE = "memcpy"  # the yardstick: the ranking's reference where the group has it, and the relative view's


@dataclass(frozen=True)
class Trials:
    """One way's trials in a group: each round's throughput by the round's
    number, the median of them that the summary shows, and the visit and
    the stretch of the run's time each round was timed in, where the run
    says (the stretch is the unit a comparison counts, else the visit)."""
    median: float
    by_round: dict[int, float]
    visit_of: dict[int, int] = field(default_factory=dict)
    stretch_of: dict[int, int] = field(default_factory=dict)


@dataclass(frozen=True)
class Outcome:
    """A group's contest: the leader, the next and the leader's lead over
    it; verdict None where the group has one way in the contest."""
    leader: str
    throughput: float
    next: str | None
    next_throughput: float | None
    lead: Estimate | None
    verdict: str | None
    # the leader alone where its lead is real; else it and the next, and where they are level, every way level
    # with the leader
    leaders: tuple[str, ...]


def trials_of(rates: Sequence[float], rounds: Sequence[int], median: float, visits: Sequence[int] = (),
              stretches: Sequence[int] = ()) -> Trials:
    return Trials(median, dict(zip(rounds, rates)), dict(zip(rounds, visits)), dict(zip(rounds, stretches)))


def shared_rounds(ways: Sequence[Trials]) -> list[int]:
    """The rounds in which every one of the ways has a trial."""
    if not ways:
        return []
    common = set(ways[0].by_round)
    for t in ways[1:]:
        common &= set(t.by_round)
    return sorted(common)


def log_ratios(a: Trials, b: Trials, rounds: Sequence[int]) -> list[float]:
    return [math.log(a.by_round[r] / b.by_round[r]) for r in rounds]


def by_visit(d: Sequence[float], visits: Sequence[int]) -> list[float]:
    """Each visit's median of the log ratios d of its rounds, visit by visit:
    visits[i] is d[i]'s, and a visit's rounds follow one another."""
    medians, i = [], 0
    while i < len(d):
        j = next((j for j in range(i + 1, len(d)) if visits[j] != visits[i]), len(d))
        medians.append(statistics.median(d[i:j]))
        i = j
    return medians


def by_stretch(figures: Sequence[float], stretches: Sequence[int]) -> list[float]:
    """Each stretch's median of the figures of its visits, in the order the
    stretches first appear: stretches[i] is figures[i]'s."""
    found: dict[int, list[float]] = {}
    for f, s in zip(figures, stretches):
        found.setdefault(s, []).append(f)
    return [statistics.median(v) for v in found.values()]


def same_unit(a: dict[int, int], b: dict[int, int], rounds: Sequence[int]) -> bool:
    return all(r in a and a[r] == b.get(r) for r in rounds)


def compare(a: Trials, b: Trials, rounds: Sequence[int] | None = None) -> Estimate:
    """a's lead over b over the rounds given, or over every round both have,
    counted by the stretches of the run's time they were timed in where the
    trials say (the host's state lasts longer than a visit, so visits close
    in time are not independent), else by visit (a visit's rounds share
    more than the host's speed of the moment), else round by round; without
    a shared round, the ratio of their medians with no interval."""
    used = shared_rounds([a, b]) if rounds is None else list(rounds)
    if not used:
        return Estimate(0, math.log(a.median / b.median), None, None)
    d = log_ratios(a, b, used)
    if not same_unit(a.visit_of, b.visit_of, used):
        return estimate(d)
    visits = [a.visit_of[r] for r in used]
    figures = by_visit(d, visits)
    if not same_unit(a.stretch_of, b.stretch_of, used):
        return replace(estimate(figures), rounds=len(used))
    # a visit lies in the stretch it began in: its first round's says
    starts = [i for i in range(len(used)) if i == 0 or visits[i] != visits[i - 1]]
    stretches = [a.stretch_of[used[i]] for i in starts]
    return replace(estimate(by_stretch(figures, stretches)), rounds=len(used), unit="stretches")


def same_code_of(context: dict[str, Any]) -> dict[str, str]:
    """{way: the way it shares code with}, from the run's same_code/WAY
    entries: the loader resolved both to one address."""
    return {k[len("same_code/"):]: str(v) for k, v in context.items()
            if k.startswith("same_code/") and isinstance(v, str) and v}


def in_contest(ways: Sequence[str], same_code: dict[str, str]) -> list[str]:
    """The ways that compete, in table order: a way that shares its code
    with another way of the group counts as that way, not as a second (of
    two that name each other, the first listed stays)."""
    def shares(w: str) -> bool:
        p = same_code.get(w)
        return p is not None and p in ways and p != w and (same_code.get(p) != w or ways.index(p) < ways.index(w))
    return [w for w in ways if not shares(w)]


def settings_of(context: dict[str, Any]) -> list[str]:
    """The ways that are memcpy under a setting of glibc's tunables (--tune),
    from the run's tunable/WAY entries."""
    return [k[len("tunable/"):] for k in context if k.startswith("tunable/")]


SIZE_UNITS = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}


def bytes_of(name: str) -> int | None:
    """The bytes a size named as the sweep names one ("2113 B", "24 KiB") is, or None."""
    number, _, unit = name.strip().partition(" ")
    return int(number) * SIZE_UNITS[unit] if number.isdigit() and unit in SIZE_UNITS else None


def spans_of(text: object) -> list[tuple[int, int]] | None:
    """The spans of sizes, both ends included, of a reach/WAY entry ("2113 B
    to 16 KiB, from 8 MiB up", "none"); None where the text is none of that."""
    if not isinstance(text, str):
        return None
    if text == "none":
        return []
    spans = []
    for part in text.split(", "):
        low_name, _, high_name = part.partition(" to ")
        if part.startswith("from ") and part.endswith(" up"):
            low_name, high_name = part[5:-3], f"{(1 << 64) - 1} B"
        low, high = bytes_of(low_name), bytes_of(high_name)
        if low is None or high is None:
            return None
        spans.append((low, high))
    return spans


@dataclass(frozen=True)
class Questions:
    """--tune's questions: the way each is asked against, and each asking
    way's sizes (None: every size, for a file that names none)."""
    against: str
    reach: dict[str, list[tuple[int, int]] | None]

    def asked(self, size: int) -> list[str]:
        """The ways whose question holds a group of this size open."""
        return [w for w, spans in self.reach.items()
                if spans is None or any(low <= size <= high for low, high in spans)]

    def reaches(self, way: str, size: int) -> bool:
        return way in self.asked(size)


def questions_of(context: dict[str, Any]) -> Questions:
    """From the run's context: its baseline (memcpy in a file without one),
    its second baseline and its settings, each with its reach/WAY entry (the
    second baseline's, the sizes any setting can change)."""
    baseline, again = context.get("tune_baseline"), context.get("tune_again")
    asking = settings_of(context) + ([again] if isinstance(again, str) else [])
    reach = {w: spans_of(context.get(f"reach/{w}")) for w in asking}
    return Questions(baseline if isinstance(baseline, str) else REFERENCE, reach)


def contest(trials: dict[str, Trials], same_code: dict[str, str], margin: float,
            settings: Sequence[str] = (), against: str = REFERENCE) -> Outcome | None:
    """The group's leader (the highest median log ratio to memcpy, or to the
    first way where memcpy is absent; of equal scores the first in table
    order), the next, and the verdict on the leader's lead over it; trials
    in table order.  A setting's question is its own, faster, slower or
    level than memcpy as it is, made in the way against (memcpy@baseline,
    or memcpy itself in a file without one): the group is undecided until
    that is decided too, as the sweep holds it; settings are the ways that
    ask it at this group's size."""
    ways = in_contest(list(trials), same_code)
    if not ways:
        return None
    rounds = shared_rounds([trials[w] for w in ways])
    ref = REFERENCE if REFERENCE in ways else ways[0]
    if rounds:
        score = {w: statistics.median(log_ratios(trials[w], trials[ref], rounds)) for w in ways}
    else:  # no round holds them all: their medians rank them
        score = {w: math.log(trials[w].median / trials[ref].median) for w in ways}
    ranked = sorted(ways, key=lambda w: -score[w])  # stable: table order among equals
    leader = ranked[0]
    if len(ranked) == 1:
        return Outcome(leader, trials[leader].median, None, None, None, None, (leader,))
    second = ranked[1]
    lead = compare(trials[leader], trials[second], rounds if rounds else None)
    said = verdict(lead, margin)
    if against not in ways:  # a file whose baseline was not measured here: memcpy itself
        against = REFERENCE
    if against in ways and any(verdict(compare(trials[w], trials[against]), margin) == "undecided"
                               and verdict(compare(trials[against], trials[w]), margin) == "undecided"
                               for w in settings if w in ways and w != against):
        said = "undecided"
    leaders = (leader,) if said == "real" else (leader, second)
    if said == "level":  # and every other way level with the leader: any of them is as good a choice
        leaders += tuple(w for w in ranked[2:]
                         if verdict(compare(trials[leader], trials[w], rounds if rounds else None), margin) == "level")
    return Outcome(leader, trials[leader].median, second, trials[second].median, lead, said, leaders)


def band_trials(per_size: Sequence[Trials]) -> Trials:
    """A way's trials over a band of sizes: round r's figure is the
    geometric mean of its round-r throughputs at every size, for the rounds
    all the sizes have."""
    rounds = shared_rounds(per_size)
    by_round = {r: geometric_mean([t.by_round[r] for t in per_size]) for r in rounds}
    median = statistics.median(by_round.values()) if by_round else geometric_mean([t.median for t in per_size])
    # rounds share a visit where every size's rounds share one: a new one wherever any size's begins
    visits = band_units([t.visit_of for t in per_size], rounds, any)
    if visits is None:
        return Trials(median, by_round)
    # but a stretch where any size's rounds share one: a size still in its
    # stretch carries the host's state over, so the band's units are never
    # more than its sizes' (and each band visit still lies in one)
    return Trials(median, by_round, visits, band_units([t.stretch_of for t in per_size], rounds, all) or {})


def band_units(per_size: Sequence[dict[int, int]], rounds: Sequence[int],
               begins: Callable[[Iterable[bool]], bool]) -> dict[int, int] | None:
    """The band's visits or stretches, numbered from 0: a new one at a round
    where begins(each size's changes there) holds; None where a size does
    not say."""
    keys = [tuple(units.get(r) for units in per_size) for r in rounds]
    if not per_size or any(None in k for k in keys):
        return None
    numbered = [0]
    for before, key in zip(keys, keys[1:]):
        numbered.append(numbered[-1] + begins(a != b for a, b in zip(before, key)))
    return dict(zip(rounds, numbered))


def geometric_mean(values: list[float]) -> float:
    # where every figure is one, exactly that one: a band then meets the
    # rules at their edges as its sizes do
    return values[0] if len(set(values)) == 1 else statistics.geometric_mean(values)


def margin_of(text: object) -> float | None:
    """The margin a text such as "2%" or "2" gives, as a fraction, or None
    where it is not a percentage from 0 up to 50."""
    if not isinstance(text, str):
        return None
    try:
        value = float(text.strip().removesuffix("%"))
    except ValueError:
        return None
    return value / 100 if 0 <= value < 50 else None

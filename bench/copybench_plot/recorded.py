"""The verdicts the sweep recorded as data, group by group, in its file's
"groups", and its run's settings in "run": read as typed data, refused in
one line where they are not what the sweep writes, and a group's outcome
made of them where they judge the ways the plot has of it."""

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Any, TypeGuard

from . import Refusal
from .groups import Outcome, Trials, compare, in_contest
from .names import KINDS, MIX
from .paired import VERDICTS, Estimate, verdict

# The throughputs a copy can have measured, in bytes per second: below one
# byte a second or above 10^18 (an exabyte) a figure is a fault, and its
# ratios and log ranges would leave the numbers a double holds.
USABLE = (1, 1e18)
RATIOS = (1e-18, 1e18)  # the ratios of two usable throughputs, and what lies between


@dataclass(frozen=True)
class RecordedGroup:
    """One group's verdict as the sweep stopped at it: verdict None where
    the group had one way to compare (then next and lead are None too)."""
    name: str
    ways: tuple[str, ...]  # every way measured in the group, in table order
    rounds: int
    verdict: str | None
    leader: str
    next: str | None
    lead: Estimate | None  # its interval None where the visits were too few


@dataclass(frozen=True)
class HostRate:
    """The reference copy's bytes a second, timed at a stretch's start."""
    stretch: int
    rate: float


@dataclass(frozen=True)
class Recorded:
    """What the file records beyond its benchmarks: the run's level margin,
    interval, stretch length and host rates, where it says, and its groups
    by name; groups None in a file written before the sweep recorded them."""
    margin: float | None
    groups: dict[str, RecordedGroup] | None
    interval: float | None = None
    stretch_seconds: float | None = None
    host: tuple[HostRate, ...] = ()

    def group(self, kind: str, placement: str, size: int, threads: int) -> RecordedGroup | None:
        """The group of that kind, placement, size and thread count (0: a
        run without threads), where the file records it."""
        return None if self.groups is None else self.groups.get(group_name(kind, placement, size, threads))


NOTHING = Recorded(None, None)


def group_name(kind: str, placement: str, size: int, threads: int) -> str:
    """A group's name as the sweep writes it, in its verdict/ entries too."""
    return f"{kind}/{placement}/{size}" + (f"/threads:{threads}" if threads else "")


def is_whole(x: object) -> TypeGuard[int]:
    return isinstance(x, int) and not isinstance(x, bool)


def is_number(x: object) -> TypeGuard[int | float]:
    # an integer is finite however large, and too large for isfinite
    return is_whole(x) or isinstance(x, float) and math.isfinite(x)


def is_ratio(x: object) -> TypeGuard[int | float]:
    # one usable throughput over another: beyond these its logarithm and
    # back would leave the numbers a double holds
    return is_number(x) and RATIOS[0] <= x <= RATIOS[1]


class Malformed(Exception):
    """What is wrong with one entry, said as the end of a line."""


def field(entry: dict[str, Any], key: str) -> Any:
    if key not in entry:
        raise Malformed(f"has no {key}")
    return entry[key]


def lead_of(given: object, rounds: int) -> Estimate:
    if not isinstance(given, dict):
        raise Malformed("lead is not an object")
    ratio, low, high = (field(given, k) for k in ("ratio", "low", "high"))
    if not is_ratio(ratio):
        raise Malformed(f"lead.ratio {ratio!r} is not a positive number")
    if (low is None) != (high is None):
        raise Malformed("lead has one end of its interval and not the other")
    if low is None or high is None:
        return Estimate(rounds, math.log(ratio), None, None)
    if not (is_ratio(low) and is_ratio(high) and low <= ratio <= high):
        raise Malformed(f"lead's interval {low!r} to {high!r} is not positive numbers about its ratio {ratio!r}")
    return Estimate(rounds, math.log(ratio), math.log(low), math.log(high))


def group_of(entry: object) -> RecordedGroup:
    """One entry of "groups", checked field by field."""
    if not isinstance(entry, dict):
        raise Malformed("is not an object")
    name, kind, placement, size, threads = (field(entry, k) for k in ("name", "kind", "placement", "size", "threads"))
    if kind not in (*KINDS, MIX) or not isinstance(placement, str) or not placement:
        raise Malformed(f"kind {kind!r} or placement {placement!r} is not one the sweep has")
    if not (is_whole(size) and size > 0 and is_whole(threads) and threads >= 0):
        raise Malformed(f"size {size!r} or threads {threads!r} is not a whole number (size above 0)")
    if name != group_name(kind, placement, size, threads):
        raise Malformed(f"name {name!r} is not its kind/placement/size{'/threads:N' if threads else ''}")
    ways = field(entry, "ways")
    if not (isinstance(ways, list) and ways and all(isinstance(w, str) and w for w in ways)
            and len(set(ways)) == len(ways)):
        raise Malformed("ways is not a list of distinct names")
    rounds, visits, looks = (field(entry, k) for k in ("rounds", "visits", "looks"))
    if not (is_whole(rounds) and is_whole(visits) and is_whole(looks) and 1 <= visits <= rounds and looks >= 0):
        raise Malformed(f"rounds {rounds!r}, visits {visits!r} or looks {looks!r} is not a count"
                        " (at least one visit, no more visits than rounds)")
    said, leader, next_ = (field(entry, k) for k in ("verdict", "leader", "next"))
    if said is not None and said not in VERDICTS:
        raise Malformed(f"verdict {said!r} is none of {', '.join(VERDICTS)} or null")
    if leader not in ways:
        raise Malformed(f"leader {leader!r} is not one of its ways")
    if said is None:
        if next_ is not None or field(entry, "lead") is not None:
            raise Malformed("has a next or a lead but no verdict")
        return RecordedGroup(name, tuple(ways), rounds, None, leader, None, None)
    if next_ not in ways or next_ == leader:
        raise Malformed(f"next {next_!r} is not another of its ways")
    return RecordedGroup(name, tuple(ways), rounds, said, leader, next_, lead_of(field(entry, "lead"), rounds))


def host_of(given: object) -> tuple[HostRate, ...]:
    """The run's host rates, one a stretch, checked."""
    if not isinstance(given, list):
        raise Malformed("host is not a list")
    found = []
    for i, h in enumerate(given):
        stretch, rate = (h.get("stretch"), h.get("rate")) if isinstance(h, dict) else (None, None)
        if not (is_whole(stretch) and stretch >= 0 and is_number(rate) and USABLE[0] <= rate <= USABLE[1]):
            raise Malformed(f"host entry {i + 1} is not a stretch from 0 and a usable rate in bytes a second")
        found.append(HostRate(stretch, float(rate)))
    return tuple(found)


def run_of(run: object) -> Recorded:
    """The settings of the file's "run": the level margin, a fraction from
    0 up to 0.5, the interval, the stretch length and the host rates, where
    it says; its looks checked too, as the sweep writes them."""
    if not isinstance(run, dict):
        raise Malformed("is not an object")
    margin, interval, looks = run.get("level_margin"), run.get("interval"), run.get("looks")
    if margin is not None and not (is_number(margin) and 0 <= margin < 0.5):
        raise Malformed(f"level_margin {margin!r} is not a fraction from 0 up to 0.5")
    if interval is not None and not (is_number(interval) and 0 < interval < 1):
        raise Malformed(f"interval {interval!r} is not a fraction between 0 and 1")
    if looks is not None and not (is_whole(looks) and looks >= 1):
        raise Malformed(f"looks {looks!r} is not a count of at least one")
    seconds = run.get("stretch_seconds")
    if seconds is not None and not (is_number(seconds) and seconds > 0):
        raise Malformed(f"stretch_seconds {seconds!r} is not a number of seconds above 0")
    return Recorded(None if margin is None else float(margin), None, None if interval is None else float(interval),
                    None if seconds is None else float(seconds), host_of(run["host"]) if "host" in run else ())


def recorded(doc: dict[str, Any], path: str) -> Recorded:
    """The file's "run" and "groups", or NOTHING where it has neither."""
    try:
        run = run_of(doc["run"]) if "run" in doc else NOTHING
    except Malformed as e:
        raise Refusal(f"{path}: its \"run\" {e}")
    if "groups" not in doc:
        return run
    entries = doc["groups"]
    if not isinstance(entries, list):
        raise Refusal(f"{path}: its \"groups\" is not a list")
    groups: dict[str, RecordedGroup] = {}
    for i, entry in enumerate(entries):
        name = entry.get("name") if isinstance(entry, dict) else None
        where = f"{path}: \"groups\" entry {i + 1}" + (f" ({name!r})" if isinstance(name, str) else "")
        try:
            g = group_of(entry)
        except Malformed as e:
            raise Refusal(f"{where} {e}")
        if g.name in groups:
            raise Refusal(f"{where} is the second of that name")
        groups[g.name] = g
    return replace(run, groups=groups)


def outcome_of(g: RecordedGroup, trials: dict[str, Trials], same_code: dict[str, str], margin: float) -> Outcome | None:
    """The group's outcome as the sweep judged it, the throughputs beside
    it the plot's; None where the plot's ways of the group are not those
    the sweep judged (--ways, or a benchmark left out), and the plot must
    judge them itself.  A level group's leaders are, as the plot's own,
    every way level with the leader."""
    if set(trials) != set(g.ways):
        return None
    median = trials[g.leader].median
    if g.verdict is None or g.next is None:
        return Outcome(g.leader, median, None, None, None, None, (g.leader,))
    leaders: Sequence[str] = (g.leader,) if g.verdict == "real" else (g.leader, g.next)
    if g.verdict == "level":
        leaders = [*leaders, *(w for w in in_contest(list(trials), same_code) if w not in leaders
                               and verdict(compare(trials[g.leader], trials[w]), margin) == "level")]
    return Outcome(g.leader, median, g.next, trials[g.next].median, g.lead, g.verdict, tuple(leaders))

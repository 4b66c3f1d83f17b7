"""The facts of a run with threads: for each kind, placement and size, each
way's total throughput at each thread count, which way leads at each count
(the least and the most shown), from how many threads each way stops
gaining (by the rank test: thread counts of one way are not timed in the
same rounds), and the share of the most threads' bandwidth that one
reaches."""

from dataclasses import dataclass

from .analysis import band_of
from .groups import Outcome, contest, trials_of
from .recorded import NOTHING, Recorded, RecordedGroup, outcome_of
from .model import Chart, Way
from .names import KINDS, PLACEMENTS
from .ranktest import lead
from .sweep import Measure, Threads


@dataclass(frozen=True)
class Scaling:
    """One way's total throughput, all threads' bytes over the wall time,
    in GB/s by thread count, and each count's repetitions and their rounds."""
    way: Way
    throughput: dict[int, float]
    repetitions: dict[int, tuple[float, ...]]
    rounds: dict[int, tuple[int, ...]]
    visits: dict[int, tuple[int, ...]]  # each repetition's visit, where the run says
    stretches: dict[int, tuple[int, ...]]  # each repetition's stretch of the run's time, where the run says
    one_thread_share: float | None  # its throughput at one thread over at the most, where it has both
    stops_gaining_from: int | None  # the count from which more threads gain nothing real; None: it gains to the last


@dataclass(frozen=True)
class ScalingFacts:
    kind: str
    placement: str
    size: int
    band: str
    counts: list[int]  # the thread counts run, least first
    ways: list[Scaling]  # in the run's order
    by_count: dict[int, Outcome]  # the contest at each thread count
    at_one: Outcome | None  # at the least thread count
    at_most: Outcome | None  # at the most
    one_core_share: float | None  # the fastest at the least count over the fastest at the most


def stops_gaining(counts: list[int], reps: dict[int, tuple[float, ...]], medians: dict[int, float]) -> int | None:
    """The fewest threads that no more threads beat by a lead the rank test
    calls real (the others are not told apart from it), or None where only
    the most do: a step lost in the noise between two counts is not taken
    for the end of the gains when a later count is clearly faster."""
    ran = [n for n in counts if n in medians]
    for i, fewer in enumerate(ran[:-1]):
        if not any(medians[more] > medians[fewer] and lead(list(reps[more]), list(reps[fewer])).real
                   for more in ran[i + 1:]):
            return fewer
    return None


def fastest(at: int, ways: list[Scaling], same_code: dict[str, str], margin: float,
            recorded: RecordedGroup | None) -> Outcome | None:
    """The contest of the ways at one thread count: the sweep's verdict
    where its file records the group, else worked out from the rounds."""
    trials = {s.way.name: trials_of(s.repetitions[at], s.rounds[at], s.throughput[at], s.visits[at], s.stretches[at])
              for s in ways if at in s.throughput}
    outcome = outcome_of(recorded, trials, same_code, margin) if recorded else None
    return outcome or contest(trials, same_code, margin)


def scaling_of(way: Way, counts: list[int], found: dict[int, Measure]) -> Scaling:
    throughput = {n: m.median / 1e9 for n, m in found.items()}
    reps = {n: tuple(r / 1e9 for r in m.rates) for n, m in found.items()}
    rounds = {n: m.rounds for n, m in found.items()}
    visits = {n: m.visits for n, m in found.items()}
    stretches = {n: m.stretches for n, m in found.items()}
    least, most = counts[0], counts[-1]
    share = throughput[least] / throughput[most] if least in throughput and most in throughput else None
    return Scaling(way, dict(sorted(throughput.items())), reps, rounds, visits, stretches, share,
                   stops_gaining(counts, reps, throughput))


def scaling_facts(model: Chart, by_threads: Threads, same_code: dict[str, str], margin: float,
                  recorded: Recorded = NOTHING) -> list[ScalingFacts]:
    """For each kind, placement and size the run has at more than one
    thread count, in the chart's order."""
    keys = sorted({(kind, placement, size) for kind, _, placement, size in by_threads},
                  key=lambda k: (KINDS.index(k[0]) if k[0] in KINDS else len(KINDS),
                                 [p for p, _ in PLACEMENTS].index(k[1]), k[2]))
    facts = []
    for kind, placement, size in keys:
        counts = sorted({n for (k, _, p, s), v in by_threads.items() if (k, p, s) == (kind, placement, size)
                         for n in v})
        ways = [scaling_of(w, counts, by_threads[(kind, w.name, placement, size)]) for w in model.ways
                if (kind, w.name, placement, size) in by_threads]
        outcomes = {n: o for n in counts
                    if (o := fastest(n, ways, same_code, margin, recorded.group(kind, placement, size, n)))}
        at_one, at_most = outcomes.get(counts[0]), outcomes.get(counts[-1])
        share = at_one.throughput / at_most.throughput if at_one and at_most else None
        facts.append(ScalingFacts(kind, placement, size, band_of(model.caches, size), counts, ways, outcomes,
                                  at_one, at_most, share))
    return facts


def has_threads(by_threads: Threads) -> bool:
    """Whether the run has more than one thread count: then it is drawn
    and summarised by threads."""
    return len({n for v in by_threads.values() for n in v}) > 1

"""What a run's replay of a traced program's copies (copybench-sweep
--mix) means for that program: each way's copy time against memcpy's, paired
round by round, and the share of the program's time that would change with
it, from the share the trace estimated its copies took."""

import statistics
from dataclasses import dataclass
from typing import Any

from .groups import REFERENCE, Trials, compare, in_contest
from .names import MIX, parse_name, threads
from .paired import INTERVAL, Estimate, verdict
from .sweep import is_positive, stretch_of, visit_of
from .tried import Measured, Tried


@dataclass(frozen=True)
class MixWay:
    """One way on the program's mix."""
    way: str
    throughput: float  # GB/s, the median over the rounds
    copy_time: Estimate | None  # its copy time over memcpy's (None for memcpy itself)
    verdict: str | None  # "faster", "slower", "level" or "undecided" against memcpy, by the paired rule


@dataclass(frozen=True)
class MixFacts:
    described: str  # the run's own line: the program, the calls drawn
    copy_share: float | None  # of the program's wall time, as the trace estimated it
    rounds: int
    margin: float
    ways: list[MixWay]  # in table order
    threads: int = 0  # the replay's thread count, 0 for none
    tried: Tried | None = None  # the program itself run under the ways, where given


def mix_threads(runs: list[Any]) -> int:
    """The least thread count the run's mix was replayed with, 0 for none:
    the count its facts are of, as the chart draws a run with threads at
    its least."""
    counts = set()
    for r in runs:
        name = r.get("run_name") if isinstance(r, dict) else None
        parsed = parse_name(name) if isinstance(name, str) else None
        if parsed and parsed.kind == MIX:
            counts.add(threads(str(name)) or 0)
    return min(counts, default=0)


def mix_trials(runs: list[Any], count: int) -> dict[str, Trials]:
    """{way: its trials} of the run's mix at count threads (0: without
    threads); ways in the order the file holds them."""
    found: dict[str, dict[int, float]] = {}
    visits: dict[str, dict[int, int]] = {}
    stretches: dict[str, dict[int, int]] = {}
    medians: dict[str, float] = {}
    for r in runs:
        name = r.get("run_name") if isinstance(r, dict) else None
        parsed = parse_name(name) if isinstance(name, str) else None
        if not parsed or parsed.kind != MIX or (threads(str(name)) or 0) != count or r.get("error_occurred"):
            continue
        rate = r.get("bytes_per_second")
        if r.get("run_type") == "iteration" and is_positive(rate) and isinstance(r.get("repetition_index"), int):
            found.setdefault(parsed.way, {})[r["repetition_index"]] = rate
            if (visit := visit_of(r)) is not None:
                visits.setdefault(parsed.way, {})[r["repetition_index"]] = visit
            if (stretch := stretch_of(r)) is not None:
                stretches.setdefault(parsed.way, {})[r["repetition_index"]] = stretch
        elif r.get("aggregate_name") == "median" and is_positive(rate):
            medians[parsed.way] = rate
    return {w: Trials(medians.get(w, statistics.median(by_round.values())), by_round, visits.get(w, {}),
                      stretches.get(w, {}))
            for w, by_round in found.items()}


def mix_facts(context: dict[str, Any], runs: list[Any], same_code: dict[str, str], margin: float) -> MixFacts | None:
    count = mix_threads(runs)
    trials = mix_trials(runs, count)
    if REFERENCE not in trials:
        return None
    ways = []
    for w in in_contest(list(trials), same_code):
        if w == REFERENCE:
            ways.append(MixWay(w, trials[w].median / 1e9, None, None))
            continue
        faster, slower = compare(trials[w], trials[REFERENCE]), compare(trials[REFERENCE], trials[w])
        said = ("faster" if verdict(faster, margin) == "real" else "slower" if verdict(slower, margin) == "real"
                else verdict(faster, margin))
        ways.append(MixWay(w, trials[w].median / 1e9, slower, said))
    share = context.get("mix_copy_share")
    try:
        copy_share = float(share) if isinstance(share, str) else None
    except ValueError:
        copy_share = None
    if copy_share is not None and not 0 <= copy_share <= 1:  # a share, or none: nan and the like are not
        copy_share = None
    rounds = max(len(t.by_round) for t in trials.values())
    return MixFacts(str(context.get("mix", "a traced program")), copy_share, rounds, margin, ways, count)


def signed(x: float) -> str:
    return f"{100 * x:+.{1 if abs(x) < 0.1 else 0}f}%"


def gain_text(w: MixWay, share: float | None, margin: float) -> str:
    """What the way would change of the program's wall time: its change in
    copy time times the share copies took."""
    e = w.copy_time
    if w.verdict == "level":
        return f"nothing to choose by: its copy time within {100 * margin:g}% of memcpy's"
    if e is None or w.verdict == "undecided" or e.ratio_low is None or e.ratio_high is None:
        return "nothing that can be told apart from noise"
    if share is None:
        return "unknown: the trace estimated no share of the program's time"
    return (f"about {signed((e.ratio - 1) * share)} of its time"
            f" ({signed((e.ratio_low - 1) * share)} to {signed((e.ratio_high - 1) * share)})")


def measured_text(m: Measured | None) -> str:
    """The program's own change of wall time under a way, as --try measured it."""
    if m is None:
        return "not run"
    interval = "" if m.low is None or m.high is None else f" ({signed(m.low - 1)} to {signed(m.high - 1)})"
    return f"{signed(m.ratio - 1)}{interval} {m.verdict}"


def mix_text(f: MixFacts) -> list[str]:
    share = "an unknown share" if f.copy_share is None else f"about {100 * f.copy_share:.1f}%"
    t = f.tried
    rows = [("way", "GB/s", f"copy time against memcpy's ({INTERVAL} interval)", "verdict", "the program's time")
            + (("measured in the program",) if t else ())]
    for w in f.ways:
        e = w.copy_time
        # --try's memcpy is the C library's copy through the same stand-in: the pair's own level
        measured = ((("A/A: " if w.way == REFERENCE else "") + measured_text(t.measured.get(w.way)),) if t
                    else ())
        if e is None:
            rows.append((w.way, f"{w.throughput:.2f}", "(the yardstick)", "", "") + measured)
            continue
        interval = ("" if e.ratio_low is None or e.ratio_high is None
                    else f" ({signed(e.ratio_low - 1)} to {signed(e.ratio_high - 1)})")
        rows.append((w.way, f"{w.throughput:.2f}", signed(e.ratio - 1) + interval, str(w.verdict),
                     gain_text(w, f.copy_share, f.margin)) + measured)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    team = "" if not f.threads else f" on {f.threads} thread{'s' if f.threads > 1 else ''} at once"
    lines = ([f"The program's own mix of copies ({f.described}), warm{team}, {f.rounds} rounds; its copies took"
              f" {share} of its time, as the trace estimated:"]
             + ["  " + "  ".join(c.ljust(wd) for c, wd in zip(r, widths)).rstrip() for r in rows]
             + ["  (the program's time: the change in copy time times the share copies took, where the way's lead"
                " or loss is real)"])
    if t:
        lines.append(f"  (measured in the program: its wall time under the way against the C library's own copies,"
                     f" {t.rounds} rounds of copybench-trace --try, {100 * t.confidence:g}% interval, in {t.path};"
                     " where it was measured, that is the answer: the replay does not see what the program does"
                     " between its copies)")
    return lines


def measured_json(t: Tried | None, way: str) -> dict[str, Any] | None:
    m = None if t is None else t.measured.get(way)
    return None if m is None else {"ratio": m.ratio, "low": m.low, "high": m.high, "verdict": m.verdict}


def mix_json(f: MixFacts) -> dict[str, Any]:
    t = f.tried
    return {"described": f.described, "copy_share": f.copy_share, "rounds": f.rounds, "threads": f.threads,
            "tried": None if t is None else {"path": t.path, "rounds": t.rounds, "confidence": t.confidence},
            "ways": [{"way": w.way, "throughput": w.throughput, "verdict": w.verdict,
                      "copy_time": None if w.copy_time is None else w.copy_time.ratio,
                      "low": None if w.copy_time is None else w.copy_time.ratio_low,
                      "high": None if w.copy_time is None else w.copy_time.ratio_high,
                      "measured": measured_json(t, w.way)} for w in f.ways]}

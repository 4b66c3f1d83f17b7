"""Reading copybench-sweep's JSON: the run's context, and for each of its
benchmarks the median and spread of its throughput, or the reason it is
left out."""

import json
import math
import os
import stat
import statistics
from dataclasses import dataclass
from typing import Any, TypeGuard

from . import Refusal
from .names import MIX, PLACEMENTS, parse_name, threads
from .recorded import USABLE, Recorded, recorded


@dataclass(frozen=True)
class Measure:
    """A benchmark's bytes per second: the median stands for it, the least
    and the most of its repetitions are its spread, and each repetition's
    own, by its round, is what the comparisons pair."""
    size: int
    median: float
    least: float
    most: float
    repetitions: int
    rates: tuple[float, ...]  # each repetition's, by its index; none where the file has only aggregates
    rounds: tuple[int, ...]  # each one's repetition index: the round it was timed in
    visits: tuple[int, ...] = ()  # each one's visit, where every repetition says (the counter visit)
    stretches: tuple[int, ...] = ()  # each one's stretch of the run's time, where every one says (the counter stretch)


@dataclass(frozen=True)
class LeftOut:
    """A benchmark that is not drawn, and why."""
    name: str
    reason: str


SeriesKey = tuple[str, str, str]  # kind, way, placement
Points = dict[SeriesKey, list[Measure]]
# A run with threads: {(kind, way, placement, size): {threads: measure}}
Threads = dict[tuple[str, str, str, int], dict[int, Measure]]


def lone_surrogate(doc: object) -> str | None:
    """Where in the document a text holds a lone surrogate, which JSON's
    escapes can write and UTF-8 cannot, or None."""
    todo: list[tuple[object, str]] = [(doc, "")]
    while todo:
        value, where = todo.pop()
        if isinstance(value, str):
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                return where.strip() or "the document"
        elif isinstance(value, dict):
            todo += [(k, f"{where} a key") for k in value] + [(v, f"{where} {k}") for k, v in value.items()]
        elif isinstance(value, list):
            todo += [(v, f"{where} {i + 1}") for i, v in enumerate(value)]
    return None


# A default sweep's file is a few MiB, a long run's every round some hundred.
MOST_BYTES = 1 << 30


def document(path: str) -> Any:
    """The JSON document in the file at path, or a Refusal that says in a
    line why it cannot be read."""
    try:
        # looked at before it is read: a pipe or a device would be read for
        # ever, or past the memory
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            why = "Is a directory" if stat.S_ISDIR(st.st_mode) else "it is not a regular file"
            raise Refusal(f"cannot read {path}: {why}")
        if st.st_size > MOST_BYTES:
            raise Refusal(f"cannot read {path}: it is larger than a sweep's file can be ({MOST_BYTES >> 20} MiB)")
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        raise Refusal(f"cannot read {path}: {e.strerror}")
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise Refusal(f"{path} is not JSON: {e}")
    except ValueError:  # what Python will not read as an integer
        raise Refusal(f"{path} is not JSON this reads: a number in it has too many digits")
    except RecursionError:
        raise Refusal(f"{path} is not JSON this reads: it is nested too deeply")
    except MemoryError:
        raise Refusal(f"cannot read {path}: not enough memory for it")
    bad = lone_surrogate(doc)
    if bad:
        raise Refusal(f"{path} is not valid Unicode: {bad} holds a lone surrogate")
    return doc


def load(path: str) -> tuple[dict[str, Any], list[Any], Recorded]:
    """The run's context, its list of benchmark entries, and the verdicts
    and settings it records as data."""
    doc = document(path)
    runs = doc.get("benchmarks") if isinstance(doc, dict) else None
    if not isinstance(runs, list) or not runs:
        raise Refusal(f"{path} holds no benchmarks: is it copybench-sweep's "
                      "--benchmark_format=json output?")
    context = doc.get("context")
    return context if isinstance(context, dict) else {}, runs, recorded(doc, path)


def is_positive(x: object) -> TypeGuard[float]:
    # compared, never converted, so that no integer is too large for it
    return isinstance(x, (int, float)) and not isinstance(x, bool) and 0 < x < math.inf


def counted_of(entry: dict[str, Any], counter: str) -> int | None:
    """A whole number a repetition's counter says, or None."""
    v = entry.get(counter)
    if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and v == int(v):
        return int(v)
    return None


def visit_of(entry: dict[str, Any]) -> int | None:
    """The visit a repetition says it was timed in (its counter visit), or None."""
    return counted_of(entry, "visit")


def stretch_of(entry: dict[str, Any]) -> int | None:
    """The stretch of the run's time in which the repetition's visit began
    (its counter stretch), or None."""
    return counted_of(entry, "stretch")


def repeated(entries: list[dict[str, Any]]) -> str | None:
    """Why the benchmark's entries hold one of its runs more than once (two
    runs put in one file), or None: a repetition number twice, more
    repetitions than each says there are, or an aggregate twice."""
    reps = [e for e in entries if e.get("run_type", "iteration") == "iteration"]
    seen = set()
    for e in reps:
        i = json.dumps(e.get("repetition_index"))
        if i != "null" and i in seen:
            return f"repetition {i} twice"
        seen.add(i)
    said = [e.get("repetitions") for e in reps]
    counts = [n for n in said if isinstance(n, int)]
    if reps and len(counts) == len(said) and len(reps) > min(counts):
        return f"{len(reps)} repetitions of {min(counts)}"
    aggregates = [str(e.get("aggregate_name")) for e in entries if e.get("run_type") == "aggregate"]
    twice = next((a for a in aggregates if aggregates.count(a) > 1), None)
    return f"its {twice} twice" if twice else None


def measure(size: int, entries: list[dict[str, Any]]) -> Measure | str:
    """The bytes per second of the benchmark of size bytes and their
    spread, or the reason there are none.  With repetitions the library's
    median stands for them (without one, the median of the repetitions
    found; a single run stands for itself), and the spread is the least
    and the most of the repetitions."""
    errors = [e for e in entries if e.get("error_occurred")]
    if errors:
        return f"reported an error: {errors[0].get('error_message', 'no message')}"
    reps = [e for e in entries if e.get("run_type", "iteration") == "iteration"]
    medians = [e for e in entries if e.get("aggregate_name") == "median"]
    if not reps and not medians:
        return "has neither a median nor a repetition"
    said = [e.get("bytes_per_second") for e in medians[-1:] + reps]
    bad = [r for r in said if not is_positive(r)]
    if bad:
        return f"bytes_per_second {json.dumps(bad[0])} is not a positive number"
    rates = [r for r in said if is_positive(r)]  # every one of them
    bad = [r for r in rates if not USABLE[0] <= r <= USABLE[1]]
    if bad:
        return (f"bytes_per_second {json.dumps(bad[0])} is not a usable throughput"
                f" ({USABLE[0]:g} to {USABLE[1]:g} bytes per second)")
    spread = rates[1:] if medians else rates
    median = rates[0] if medians else statistics.median(rates)
    count = len(reps) or medians[-1].get("repetitions", 1)
    # by repetition index: the round, in which every way of the group was timed once
    index: list[int] = [e["repetition_index"] if isinstance(e.get("repetition_index"), int) else i
                        for i, e in enumerate(reps)]
    order = sorted(range(len(reps)), key=lambda i: index[i])
    visits = [v for v in map(visit_of, reps) if v is not None]
    stretches = [s for s in map(stretch_of, reps) if s is not None]
    known = len(visits) == len(reps)
    return Measure(size, median, min(spread or [median]), max(spread or [median]),
                   count if isinstance(count, int) else 1, tuple(spread[i] for i in order),
                   tuple(index[i] for i in order), tuple(visits[i] for i in order) if known else (),
                   tuple(stretches[i] for i in order) if known and len(stretches) == len(reps) else ())


def read_points(runs: list[Any]) -> tuple[Points, Threads, list[LeftOut]]:
    """{(kind, way, placement): [measure]}, by size, of a run without
    threads, or of a run with them at its least thread count; every
    benchmark of a run with threads by its thread count; and the benchmarks
    left out, in the order the file holds them."""
    groups: dict[str, list[dict[str, Any]]] = {}
    left_out = []
    for i, r in enumerate(runs):
        name = r.get("run_name", r.get("name")) if isinstance(r, dict) else None
        if not isinstance(name, str):
            left_out.append(LeftOut(f"entry {i + 1}", "is not a named benchmark"))
            continue
        groups.setdefault(name, []).append(r)
    placements = {p for p, _ in PLACEMENTS}
    points: Points = {}
    by_threads: Threads = {}
    for name, entries in groups.items():
        parsed = parse_name(name)
        if not parsed:
            left_out.append(LeftOut(name, "is not a copybench-sweep benchmark"))
            continue
        if parsed.kind == MIX:
            continue  # the summary's, read by mix.py
        if not parsed.way or parsed.placement not in placements:
            left_out.append(LeftOut(name, "has no way or a placement this chart does not know"))
            continue
        twice = repeated(entries)
        if twice:
            left_out.append(LeftOut(name, f"appears more than once in the file ({twice})"))
            continue
        m = measure(parsed.size, entries)
        if isinstance(m, str):
            left_out.append(LeftOut(name, m))
            continue
        n = threads(name)
        if n is None:
            points.setdefault((parsed.kind, parsed.way, parsed.placement), []).append(m)
        else:
            by_threads.setdefault((parsed.kind, parsed.way, parsed.placement, parsed.size), {})[n] = m
    # by size, a run with threads at its least thread count
    for (kind, way, placement, _), counts in by_threads.items():
        points.setdefault((kind, way, placement), []).append(counts[min(counts)])
    return {k: sorted(v, key=lambda m: m.size) for k, v in points.items()}, by_threads, left_out

"""Several runs of one machine, build and options read as one: each run's
rounds, visits and stretches numbered on from the last run's, so that its
stretches are further units of the same interval; runs whose facts differ
refused in one line naming the first that does."""

import json
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Any

from . import Refusal
from .groups import DEFAULT_MARGIN, margin_of
from .recorded import Recorded
from .sweep import load

# What a run was measured on: two runs of different machines do not answer
# one question.
MACHINE = ("host_name", "cpu_model", "cpu_signature", "cpu_features", "num_cpus", "caches", "os_vector_state",
           "memory_nodes", "cpu/")
# The program that measured, as far as its file says (the library's build
# and version; the sweep writes no version of its own).
BUILD = ("library_build_type", "library_version")
# The system beneath the copies: a C library or kernel of its own changes
# what memcpy is, which --compare asks and a pool must not mix.
SYSTEM = ("kernel", "libc", "glibc_tunables", "glibc_memcpy_thresholds", "transparent_hugepages", "cpu_affinity")
# The options that change what is measured or how it is judged; the budget
# (in "rounds"), the date and the load of the moment need not agree.
OPTIONS = ("ways", "way/", "sizes", "hugepages", "flush_instruction", "threads", "cpu_order", "rounds_cpu",
           "scaling", "mix", "mix_copy_share", "tunable/", "same_code/", "interleaving", "level_margin")
COUNTERS = ("repetition_index", "visit", "stretch")  # numbered on from run to run


@dataclass(frozen=True)
class Run:
    """One file's run, as sweep.load reads it."""
    path: str
    context: dict[str, Any]
    benchmarks: list[Any]
    recorded: Recorded


def read(path: str) -> Run:
    return Run(path, *load(path))


def facts(r: Run, keys: Sequence[str]) -> dict[str, Any]:
    """The run's facts of those keys: a key ending in / stands for every
    context key it begins; level_margin is the margin the run judged by, as
    a fraction, its "run"'s or its context's, or the default where the file
    has neither."""
    found: dict[str, Any] = {}
    for key in keys:
        if key == "level_margin":
            said = r.recorded.margin if r.recorded.margin is not None else margin_of(r.context.get(key))
            found[key] = DEFAULT_MARGIN if said is None else said
        elif key.endswith("/"):
            found.update(sorted((k, v) for k, v in r.context.items() if k.startswith(key)))
        elif key in r.context:
            found[key] = r.context[key]
    return found


def fact_said(found: dict[str, Any], key: str) -> str:
    return json.dumps(found[key], ensure_ascii=False) if key in found else "absent"


def first_difference(a: Run, b: Run, keys: Sequence[str]) -> str | None:
    """The first of keys in which b's facts differ from a's, said as the end
    of a line, or None."""
    fa, fb = facts(a, keys), facts(b, keys)
    for key in [*fa, *(k for k in fb if k not in fa)]:
        if fa.get(key) != fb.get(key):
            return f"its {key} is {fact_said(fb, key)}, not {fact_said(fa, key)}"
    return None


def differences(a: Run, b: Run, keys: Sequence[str]) -> list[str]:
    """Every key of keys whose facts differ between the two runs, in order."""
    fa, fb = facts(a, keys), facts(b, keys)
    return [k for k in [*fa, *(k for k in fb if k not in fa)] if fa.get(k) != fb.get(k)]


def refuse_unlike(runs: Sequence[Run], keys: Sequence[str], what: str) -> None:
    for r in runs[1:]:
        differs = first_difference(runs[0], r, keys)
        if differs:
            raise Refusal(f"{r.path} is not a run of the same {what} as {runs[0].path}: {differs}")


def counter_limit(benchmarks: list[Any], counter: str) -> int:
    """One more than the greatest of the counter in the run's entries."""
    said = [e[counter] for e in benchmarks if isinstance(e, dict) and isinstance(e.get(counter), (int, float))
            and not isinstance(e.get(counter), bool)]
    return int(max(said, default=-1)) + 1


def pooled(paths: Sequence[str]) -> tuple[Run, list[Run]]:
    """One run made of every file's, and the runs themselves; refused where
    their machine, build, system or options differ.  Each benchmark's
    repetitions are those of every run, its library aggregates left out
    (the plot takes the median over the pooled repetitions itself)."""
    runs = [read(p) for p in paths]
    if len(runs) == 1:
        return runs[0], runs
    refuse_unlike(runs, MACHINE + BUILD + SYSTEM + OPTIONS, "machine, build and options")
    # one run given twice would count its stretches twice as if independent
    began: dict[str, str] = {}
    for r in runs:
        date = r.context.get("date")
        if isinstance(date, str) and date in began:
            raise Refusal(f"{r.path} is the same run as {began[date]}: both began at {date}")
        if isinstance(date, str):
            began[date] = r.path
    offsets = dict.fromkeys(COUNTERS, 0)
    merged: list[Any] = []
    for r in runs:
        for e in r.benchmarks:
            if isinstance(e, dict) and e.get("run_type") == "aggregate":
                continue
            if isinstance(e, dict):
                e = {**e, **{c: e[c] + offsets[c] for c in COUNTERS if isinstance(e.get(c), (int, float))
                             and not isinstance(e.get(c), bool)}}
            merged.append(e)
        for c in COUNTERS:
            offsets[c] += counter_limit(r.benchmarks, c)
    counts: dict[str, int] = {}
    for e in merged:
        if isinstance(e, dict) and isinstance(e.get("run_name"), str):
            counts[e["run_name"]] = counts.get(e["run_name"], 0) + 1
    merged = [{**e, "repetitions": counts[e["run_name"]]} if isinstance(e, dict) and e.get("run_name") in counts
              else e for e in merged]
    first = runs[0]
    return Run(", ".join(paths), first.context, merged, replace(first.recorded, groups=None, host=())), runs

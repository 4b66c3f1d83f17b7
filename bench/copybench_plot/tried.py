"""A run of the traced program itself under each way (copybench-trace
--try), read beside the replay of its copies (copybench-sweep --mix): where
both exist, the program's own measured change is the answer, and the
replay's projection is shown beside it as the estimate from outside that
it is."""

import math
from dataclasses import dataclass
from typing import Any

from . import Refusal
from .sweep import document

FORMAT = "copybench-trace try 1"
VERDICTS = ("faster", "slower", "level", "undecided")


@dataclass(frozen=True)
class Measured:
    """An arm's wall time over the C library's, paired by round, with its
    interval (None where the rounds were too few for one) and verdict."""
    ratio: float
    low: float | None
    high: float | None
    verdict: str


@dataclass(frozen=True)
class Tried:
    path: str
    program: str
    rounds: int
    confidence: float
    measured: dict[str, Measured]  # by way, for the arms without a setting of glibc's tunables


def positive(x: object) -> bool:
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x > 0


def measured_of(wall: object, where: str) -> Measured:
    if not isinstance(wall, dict) or not positive(wall.get("ratio")) or wall.get("verdict") not in VERDICTS:
        raise Refusal(f"{where}: a comparison's wall time is no ratio and verdict")
    low, high = wall.get("low"), wall.get("high")
    if (low is None) != (high is None) or (low is not None and not (positive(low) and positive(high)
                                                                    and low <= wall["ratio"] <= high)):
        raise Refusal(f"{where}: a comparison's interval does not hold its ratio")
    return Measured(float(wall["ratio"]), None if low is None else float(low), None if high is None else float(high),
                    wall["verdict"])


def read_tried(path: str) -> Tried:
    """The --try run in the file at path, or a Refusal in one line."""
    doc: Any = document(path)
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise Refusal(f"{path} is not copybench-trace --try output ({FORMAT})")
    if doc.get("check") is True:
        raise Refusal(f"{path} is a checked --try run (--try-check): its times are the checks' too")
    program, rounds, confidence = doc.get("program"), doc.get("rounds"), doc.get("confidence")
    arms, comparisons = doc.get("arms"), doc.get("comparisons")
    if (not isinstance(program, str) or not isinstance(rounds, int) or isinstance(rounds, bool) or rounds < 0
            or not positive(confidence) or not isinstance(arms, list) or not isinstance(comparisons, list)):
        raise Refusal(f"{path}: its program, rounds, confidence, arms or comparisons are missing or malformed")
    plain = {a["name"]: a["way"] for a in arms if isinstance(a, dict) and isinstance(a.get("name"), str)
             and isinstance(a.get("way"), str) and a.get("glibc_tunables") is None}
    measured = {}
    for c in comparisons:
        if not isinstance(c, dict):
            raise Refusal(f"{path}: a comparison is no object")
        arm = c.get("arm")
        if not isinstance(arm, str):
            raise Refusal(f"{path}: a comparison names no arm")
        way = plain.get(arm)
        if way is not None:
            measured[way] = measured_of(c.get("wall"), path)
    return Tried(path, program, rounds, float(doc["confidence"]), measured)


def same_program(tried: Tried, described: str) -> None:
    """Refuses a --try run of another program than the replay's trace, whose
    line begins with the traced program and a colon."""
    if not described.startswith(tried.program + ": "):
        raise Refusal(f"{tried.path} ran {tried.program}, not the program of the run's mix ({described})")

"""What a run with --tune says of glibc's tunables: each setting's memcpy
against memcpy@baseline (memcpy as it is, made in child processes as the
settings' copies are), size by size, paired round by round, and the line to
put in the environment where a setting is faster at some size it can change
and slower at none (an undecided size is said beside it).  The second
baseline, judged the same way, shows the verdicts' own level: where it is
called faster or slower, no setting is advised."""

import re
from dataclasses import dataclass
from typing import Any

from .analysis import by_size
from .groups import REFERENCE, Questions, compare, questions_of, settings_of
from .model import Chart, size_name
from .paired import verdict

KINDS = ("warm", "flushed", "cold")  # every kind a setting was timed in
VERDICTS = ("faster", "slower", "level", "undecided")


@dataclass(frozen=True)
class TuneFacts:
    way: str
    tunable: str  # as GLIBC_TUNABLES takes it; "" for the second baseline
    reach: str  # the sizes it can change, as the run says them
    by_verdict: dict[str, list[str]]  # "faster", "slower", "level", "undecided": the groups in its reach, named
    outside: dict[str, list[str]]  # the same, for the groups outside its reach
    advice: str | None  # the line for the environment, or None
    why_none: str  # why there is no advice, or ""


# A setting as the sweep writes one, glibc.NAME=VALUE: the advice is a line to
# put in the environment, and a file's other text has no place in it.
SETTING = re.compile(r"glibc(\.[a-z0-9_]+)+=[0-9a-fx]+")


def tunables_of(context: dict[str, Any]) -> dict[str, str]:
    """{setting's way: the setting as GLIBC_TUNABLES takes it}, for the settings that are one."""
    found = {w: context[f"tunable/{w}"] for w in settings_of(context)}
    return {w: v for w, v in found.items() if isinstance(v, str) and SETTING.fullmatch(v)}


def verdicts_of(model: Chart, way: str, questions: Questions, margin: float, everywhere: bool = False
                ) -> tuple[dict[str, list[str]], dict[str, list[str]]]:
    """The way's verdict against the baseline in each group that has both,
    apart by whether the group's size is in the way's reach (every size
    counted as in it, everywhere)."""
    inside: dict[str, list[str]] = {v: [] for v in VERDICTS}
    outside: dict[str, list[str]] = {v: [] for v in VERDICTS}
    for panel in model.panels:
        for kind in KINDS:
            for size, ways in by_size(panel, kind).items():
                against = questions.against if questions.against in ways else REFERENCE
                if way not in ways or against not in ways:
                    continue
                faster = verdict(compare(ways[way], ways[against]), margin)
                slower = verdict(compare(ways[against], ways[way]), margin)
                said = "faster" if faster == "real" else "slower" if slower == "real" else faster
                (inside if everywhere or questions.reaches(way, size) else outside)[said].append(
                    f"{kind} {panel.placement} {size_name(size)}")
    return inside, outside


def why_none(by: dict[str, list[str]], again: "TuneFacts | None") -> str:
    """Why a setting with these verdicts in its reach gets no advice, or ""."""
    if again and (again.by_verdict["faster"] or again.by_verdict["slower"]):
        return f"{again.way} was called faster or slower: the verdicts cannot tell a setting from a process"
    if by["slower"]:
        return f"slower at {', '.join(by['slower'])}"
    return "" if by["faster"] else "faster at no size in its reach"


def tune_facts(model: Chart, context: dict[str, Any], margin: float) -> list[TuneFacts]:
    """The second baseline first, where the run has one, then each setting."""
    questions = questions_of(context)
    again_way = context.get("tune_again")
    found: list[TuneFacts] = []
    again = None
    if isinstance(again_way, str):
        # two processes of one copy called apart anywhere show the verdicts' level
        inside, outside = verdicts_of(model, again_way, questions, margin, everywhere=True)
        reach = context.get(f"reach/{again_way}")
        again = TuneFacts(again_way, "", reach if isinstance(reach, str) else "every size", inside, outside, None,
                          "")
        found.append(again)
    for way, tunable in tunables_of(context).items():
        inside, outside = verdicts_of(model, way, questions, margin)
        why = why_none(inside, again)
        reach = context.get(f"reach/{way}")
        found.append(TuneFacts(way, tunable, reach if isinstance(reach, str) else "every size", inside, outside,
                               None if why else f"GLIBC_TUNABLES={tunable}", why))
    return found


def tune_text(facts: list[TuneFacts]) -> list[str]:
    lines = ["glibc's tunables: each setting's memcpy against the baseline, memcpy as it is in child processes,"
             " paired round by round; advice only where a setting is faster at some size in its reach and slower"
             " at none; a verdict outside its reach is shown but counts neither way:"]
    for f in facts:
        lines.append(f"  {f.way} ({f.tunable}), reach {f.reach}:" if f.tunable
                     else f"  {f.way}, memcpy as it is in other processes, the verdicts' own level:")
        for said, groups in f.by_verdict.items():
            if groups:
                lines.append(f"    {said} at {len(groups)}: {', '.join(groups)}")
        for said, groups in f.outside.items():
            if groups:
                lines.append(f"    outside its reach, {said} at {len(groups)}: {', '.join(groups)}")
        if not f.tunable:
            called = f.by_verdict["faster"] + f.by_verdict["slower"]
            lines.append(f"    called faster or slower at {len(called)}: no setting is advised" if called
                         else "    never called faster or slower")
        else:
            undecided = len(f.by_verdict["undecided"])
            lines.append(f"    no advice: {f.why_none}" if not f.advice
                         else f"    advice: {f.advice} (undecided at {undecided}: measure those again)" if undecided
                         else f"    advice: {f.advice}")
    return lines


def tune_json(facts: list[TuneFacts]) -> list[dict[str, Any]]:
    return [{"way": f.way, "tunable": f.tunable, "reach": f.reach, **f.by_verdict, "outside_reach": f.outside,
             "advice": f.advice, "no_advice": f.why_none} for f in facts]

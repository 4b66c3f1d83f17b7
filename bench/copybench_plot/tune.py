"""What a run with --tune says of glibc's tunables: each setting's memcpy
against memcpy as it is, size by size, paired round by round, and the line
to put in the environment where a setting is faster somewhere and level or
faster everywhere else."""

import re
from dataclasses import dataclass
from typing import Any

from .analysis import by_size
from .groups import REFERENCE, compare, settings_of
from .model import Chart, size_name
from .paired import verdict

KINDS = ("warm", "flushed", "cold")  # every kind a setting was timed in


@dataclass(frozen=True)
class TuneFacts:
    way: str
    tunable: str  # as GLIBC_TUNABLES takes it
    by_verdict: dict[str, list[str]]  # "faster", "slower", "level", "undecided": the groups, named
    advice: str | None  # the line for the environment, or None


# A setting as the sweep writes one, glibc.NAME=VALUE: the advice is a line to
# put in the environment, and a file's other text has no place in it.
SETTING = re.compile(r"glibc(\.[a-z0-9_]+)+=[0-9a-fx]+")


def tunables_of(context: dict[str, Any]) -> dict[str, str]:
    """{setting's way: the setting as GLIBC_TUNABLES takes it}, for the settings that are one."""
    found = {w: context[f"tunable/{w}"] for w in settings_of(context)}
    return {w: v for w, v in found.items() if isinstance(v, str) and SETTING.fullmatch(v)}


def tune_facts(model: Chart, context: dict[str, Any], margin: float) -> list[TuneFacts]:
    found = []
    for way, tunable in tunables_of(context).items():
        by: dict[str, list[str]] = {"faster": [], "slower": [], "level": [], "undecided": []}
        for panel in model.panels:
            for kind in KINDS:
                for size, ways in by_size(panel, kind).items():
                    if way not in ways or REFERENCE not in ways:
                        continue
                    faster = verdict(compare(ways[way], ways[REFERENCE]), margin)
                    slower = verdict(compare(ways[REFERENCE], ways[way]), margin)
                    said = "faster" if faster == "real" else "slower" if slower == "real" else faster
                    by[said].append(f"{kind} {panel.placement} {size_name(size)}")
        good = by["faster"] and not by["slower"] and not by["undecided"]
        found.append(TuneFacts(way, tunable, by, f"GLIBC_TUNABLES={tunable}" if good else None))
    return found


def tune_text(facts: list[TuneFacts]) -> list[str]:
    lines = ["glibc's tunables: each setting's memcpy against memcpy as it is, paired round by round; advice only"
             " where a setting is faster somewhere and level or faster at every other size:"]
    for f in facts:
        lines.append(f"  {f.way} ({f.tunable}):")
        for said, groups in f.by_verdict.items():
            if groups:
                lines.append(f"    {said} at {len(groups)}: {', '.join(groups)}")
        lines.append(f"    advice: {f.advice}" if f.advice else "    no advice")
    return lines


def tune_json(facts: list[TuneFacts]) -> list[dict[str, Any]]:
    return [{"way": f.way, "tunable": f.tunable, **f.by_verdict, "advice": f.advice} for f in facts]

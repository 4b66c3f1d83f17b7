"""How the host's speed moved over a run: the rate of one fixed reference
copy (memcpy, warm, 64 KiB, aligned) the sweep timed at the start of each
stretch, its least over its greatest."""

from collections.abc import Sequence
from dataclasses import dataclass

from .recorded import HostRate

# A reference that stayed within 5% of its fastest says nothing of the host
# worth a line: a warm copy's own spread from one timing to the next is of
# that order.
STEADY = 0.95


@dataclass(frozen=True)
class HostFacts:
    run: str  # the run's file
    stretches: int  # how many stretches the reference was timed at
    share: float  # its least rate over its greatest


def host_facts(run: str, rates: Sequence[HostRate]) -> HostFacts | None:
    """The run's host facts, or None where it timed no reference."""
    if not rates:
        return None
    said = [h.rate for h in rates]
    return HostFacts(run, len(said), min(said) / max(said))


def host_lines(found: Sequence[HostFacts], pooled: bool) -> list[str]:
    """A line for each run whose host moved by more than STEADY allows."""
    return [f"The host ran at {f.share:.2f} to 1.00 of its fastest during {f.run if pooled else 'this run'}"
            f" (a reference copy, memcpy of 64 KiB warm and aligned, timed at the start of each of its {f.stretches}"
            " stretches)." for f in found if f.share < STEADY]

"""The sweep's benchmark names, KIND/WAY/PLACEMENT/SIZE with /manual_time
after them as the sweep writes them, and /threads:N after that in a run with
threads, and the whole numbers in them: the one reading of them, which the
plot and its tests share.  It imports nothing of the plot's, so that a test
can load it by its path alone."""

from typing import NamedTuple

# warm: copied again and again; flushed: evicted from every cache before
# each copy; cold: the first copy into untouched memory, page faults and all
KINDS = ("warm", "flushed", "cold")
# a traced program's mix of copies replayed, a pass of its calls a copy;
# in the summary only, as it has no size to draw against
MIX = "mix"
# The placements the chart knows, each with what it means.
PLACEMENTS = [("aligned", "source and destination aligned"),
              ("odd", "source and destination at odd offsets")]


class BenchmarkName(NamedTuple):
    kind: str
    way: str
    placement: str
    size: int


def whole(text: object) -> int | None:
    """The number text writes in ASCII digits, as a sweep writes its sizes
    and glibc its thresholds, or None."""
    return int(text) if isinstance(text, str) and text.isascii() and text.isdigit() and len(text) <= 18 else None


def parse_name(name: str) -> BenchmarkName | None:
    """The kind, way, placement and size a sweep's benchmark name holds, or
    None where it is not one; the way and placement as written, whatever
    they are."""
    parts = name.split("/")
    if len(parts) == 6 and threads(name) is not None:
        parts = parts[:5]
    size = whole(parts[3]) if len(parts) in (4, 5) else None
    if not size or parts[0] not in (*KINDS, MIX) or parts[4:] not in ([], ["manual_time"]):
        return None
    return BenchmarkName(parts[0], parts[1], parts[2], size)


def threads(name: str) -> int | None:
    """The N of a name that ends in the library's /threads:N, as a run with
    threads names every benchmark, or None."""
    last = name.rsplit("/", 1)[-1]
    n = whole(last[len("threads:"):]) if last.startswith("threads:") else None
    return n if n and name.count("/") == 5 else None

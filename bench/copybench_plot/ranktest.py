"""Whether one way's lead over another is real: the two-sided Mann-Whitney
U test over their repetitions, as Google Benchmark's compare.py decides,
at the one significance level the summary and the chart use."""

import importlib
import importlib.util
import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Any

ALPHA = 0.05  # as compare.py: below it, a lead is real
MOST_NEEDED = 10000  # repetitions beyond which an estimate says only "more"
EXACT_UP_TO = 8  # SciPy's own choice: exact where either side has 8 or fewer and nothing ties

# SciPy is found here and imported only when a test is run: only a run with
# threads needs one, and importing SciPy takes a second.  Without SciPy the
# same test, as SciPy computes it, is small enough to be written here: an
# exact count of rank orders, or the normal approximation with SciPy's tie
# and continuity corrections.
HAS_SCIPY = importlib.util.find_spec("scipy") is not None
ENGINE = ("SciPy's mannwhitneyu" if HAS_SCIPY else
          "SciPy is not installed: the plot's own exact count, or normal approximation, as SciPy makes them")


@dataclass(frozen=True)
class Lead:
    """The test of a lead: its p-value, whether it is real, and where it is
    not, how many repetitions of each way an answer would take if the two
    kept the overlap they showed (None: no number would, they overlap
    evenly; MOST_NEEDED + 1: more than MOST_NEEDED)."""
    p: float | None  # None where a side has no repetitions to rank
    real: bool
    needed: int | None


@lru_cache(maxsize=None)
def u_counts(m: int, n: int) -> tuple[int, ...]:
    """How many of the C(m+n, m) orders of m values among n others give
    each U from 0 to m*n: the orders ending in one of the m, and in one of
    the n."""
    prev: list[list[int]] = [[1] for _ in range(m + 1)]
    for j in range(1, n + 1):
        cur: list[list[int]] = [[1]]
        for i in range(1, m + 1):
            out = [0] * (i * j + 1)
            for k, c in enumerate(prev[i]):
                out[k] += c
            for k, c in enumerate(cur[i - 1]):
                out[k + j] += c
            cur.append(out)
        prev = cur
    return tuple(prev[m])


def exact_p(u: float, m: int, n: int) -> float:
    """Two-sided: twice the chance of a U at least u, u the larger of the
    two sides' U, at most 1."""
    counts = u_counts(m, n)
    return min(1.0, 2 * sum(counts[math.ceil(u):]) / math.comb(m + n, m))


def normal_p(u: float, m: int, n: int, tie_term: int) -> float:
    total = m + n
    spread = math.sqrt(m * n / 12 * ((total + 1) - tie_term / (total * (total - 1))))
    if not spread:  # every value the same: nothing tells the two apart
        return 1.0
    z = (u - m * n / 2 - 0.5) / spread
    return min(1.0, math.erfc(z / math.sqrt(2)))


def ranks(values: list[float]) -> list[float]:
    """Each value's rank from 1, values that tie sharing the mean of theirs."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    out = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in order[i:j + 1]:
            out[k] = (i + j) / 2 + 1
        i = j + 1
    return out


def own_p(a: list[float], b: list[float]) -> float:
    r = ranks(a + b)
    m, n = len(a), len(b)
    u_a = sum(r[:m]) - m * (m + 1) / 2
    u = max(u_a, m * n - u_a)
    shared = [r.count(x) for x in set(r)]
    if min(m, n) > EXACT_UP_TO or len(shared) < len(r):
        return normal_p(u, m, n, sum(t ** 3 - t for t in shared))
    return exact_p(u, m, n)


def p_value(a: list[float], b: list[float]) -> float:
    """The two-sided p-value of the U test of a against b, SciPy's where it
    is installed."""
    if HAS_SCIPY:
        # by name, so that no type checker asks for SciPy's missing stubs
        mannwhitneyu: Any = importlib.import_module("scipy.stats").mannwhitneyu
        return float(mannwhitneyu(a, b, alternative="two-sided").pvalue)
    return own_p(a, b)


def superiority(a: list[float], b: list[float]) -> float:
    """The share of pairs, one repetition of each, in which a's is the
    faster, ties counting half: U over m*n."""
    wins = sum(1.0 if x > y else 0.5 if x == y else 0.0 for x in a for y in b)
    return wins / (len(a) * len(b))


def needed(share: float) -> int | None:
    """The fewest repetitions of each way at which a lead that wins share of
    the pairs would be real, by the same test with no ties."""
    if share <= 0.5:
        return None
    for n in range(2, MOST_NEEDED + 1):
        u = round(share * n * n)
        p = exact_p(u, n, n) if n <= EXACT_UP_TO else normal_p(u, n, n, 0)
        if p < ALPHA:
            return n
    return MOST_NEEDED + 1


def lead(fastest: list[float], other: list[float]) -> Lead:
    """The one rule for a lead and a tie: the lead of fastest over other is
    real where the U test over their repetitions gives p < ALPHA; anywhere
    else it is a tie."""
    if not fastest or not other:
        return Lead(None, False, None)
    p = p_value(fastest, other)
    if p < ALPHA:
        return Lead(p, True, None)
    return Lead(p, False, needed(superiority(fastest, other)))

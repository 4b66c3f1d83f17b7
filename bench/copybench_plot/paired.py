"""How far one way leads another over trials paired by round: the
Hodges-Lehmann estimate of the median log ratio, its 99% confidence
interval from the Wilcoxon signed-rank distribution, and the verdict that
follows from the interval and a margin: real, level or undecided.

It imports nothing of the plot's, so that a test can load it by its path
alone; the sweep computes the same in C++, so the rule here is exact, not
a choice.  Written out rather than taken from SciPy because SciPy is
optional for the plot and its wilcoxon gives p-values, not this interval.
"""

import math
import statistics
from collections.abc import Sequence
from dataclasses import dataclass
from functools import lru_cache

EXACT_UP_TO = 50  # rounds up to which T+'s distribution is counted; the normal approximation above
# 99%, as the sweep looks at a verdict up to five times: over all of them,
# the chance of one the rounds do not bear out stays within 5%
Z = 2.575829  # the standard normal's 99.5% quantile: a two-sided 99% interval
TAIL = 200  # P(T+ <= k) <= 1/200 = 0.005, compared in integers: 2^n * 1/200 is never a whole count
INTERVAL = "99%"  # the interval's confidence, as every text of the plot says it
VERDICTS = ("real", "level", "undecided")


@dataclass(frozen=True)
class Estimate:
    """A lead in natural logarithms of the ratio: the estimate and its 99%
    interval (None, None where the rounds are too few to give one), and
    what the interval was counted over."""
    rounds: int
    log_ratio: float
    low: float | None
    high: float | None
    unit: str = "visits"

    @property
    def ratio(self) -> float:
        return math.exp(self.log_ratio)

    @property
    def ratio_low(self) -> float | None:
        return None if self.low is None else math.exp(self.low)

    @property
    def ratio_high(self) -> float | None:
        return None if self.high is None else math.exp(self.high)


@lru_cache(maxsize=None)
def signed_rank_counts(n: int) -> tuple[int, ...]:
    """How many of the 2^n sign choices of ranks 1..n give each T+ (the sum
    of the ranks taken positive) from 0 to n(n+1)/2."""
    counts = [1]
    for rank in range(1, n + 1):
        grown = counts + [0] * rank
        for t, c in enumerate(counts):
            grown[t + rank] += c
        counts = grown
    return tuple(counts)


@lru_cache(maxsize=None)
def critical_k(n: int) -> int:
    """The largest k with P(T+ <= k) <= 0.005 under the null, or -1 where
    even T+ = 0 is likelier: then n rounds give no interval."""
    if n > EXACT_UP_TO:
        return math.floor(n * (n + 1) / 4 - Z * math.sqrt(n * (n + 1) * (2 * n + 1) / 24))
    below, k = 0, -1
    for t, c in enumerate(signed_rank_counts(n)):
        below += c
        if below * TAIL > 1 << n:
            break
        k = t
    return k


def fewest_rounds() -> int:
    """The fewest rounds that give an interval."""
    return next(n for n in range(1, EXACT_UP_TO + 1) if critical_k(n) >= 0)


def walsh_averages(d: Sequence[float]) -> list[float]:
    """Every (d_i + d_j)/2 with i <= j, n(n+1)/2 of them, sorted."""
    return sorted((d[i] + d[j]) / 2 for i in range(len(d)) for j in range(i, len(d)))


def estimate(d: Sequence[float]) -> Estimate:
    """The Hodges-Lehmann estimate of d (one log ratio a round, at least
    one) and its interval [W_(k+1), W_(M-k)] of the sorted Walsh averages."""
    walsh = walsh_averages(d)
    k = critical_k(len(d))
    if k < 0:
        return Estimate(len(d), statistics.median(walsh), None, None)
    return Estimate(len(d), statistics.median(walsh), walsh[k], walsh[len(walsh) - 1 - k])


def verdict(e: Estimate, margin: float) -> str:
    """The one rule: level where the whole interval lies within 1-margin to
    1+margin (checked first: a lead that small is no reason to choose);
    real where its low end is above 1; undecided anywhere else, and where
    there is no interval.  Compared in logarithms, as the interval is made."""
    if e.low is None or e.high is None:
        return "undecided"
    if e.low >= math.log(1 - margin) and e.high <= math.log(1 + margin):
        return "level"
    return "real" if e.low > 0 else "undecided"

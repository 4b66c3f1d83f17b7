"""The summary, printed instead of the chart: the facts in text; the model
and the facts in JSON; the points in CSV."""

import csv
import io
import json
from collections.abc import Sequence
from dataclasses import asdict
from typing import Any

from .analysis import Analysis, BandFacts, GlibcFacts, GroupFacts, PlacementFacts, WayFacts
from .groups import Outcome
from .host import STEADY, host_lines
from .model import REFERENCE, UNIT, Chart, Panel, RelativeSeries, Series, fills, size_name
from .paired import INTERVAL, Estimate, fewest_rounds
from .ranktest import ALPHA, ENGINE
from .scaling import ScalingFacts


def percent(margin: float) -> str:
    """margin in whole percent, or to a tenth under 1%."""
    return f"{100 * margin:+.{0 if abs(margin) >= 0.01 else 1}f}%"


def lead_text(e: Estimate | None) -> str:
    """A lead as the summary says it: the estimate and its 99% interval."""
    if e is None:
        return "-"
    if e.ratio_low is None or e.ratio_high is None:
        return f"{percent(e.ratio - 1)} (no interval: {e.rounds} rounds, fewer than {fewest_rounds()} {e.unit})"
    return f"{percent(e.ratio - 1)} ({percent(e.ratio_low - 1)} to {percent(e.ratio_high - 1)})"


def verdict_rule(margin: float) -> str:
    return ("The fastest in a group is the way with the highest median over the rounds of its log ratio to memcpy;"
            " its lead over the next is the Hodges-Lehmann estimate of their ratio, paired round by round, with its"
            f" {INTERVAL} interval (Wilcoxon signed rank) over the stretches of the run's time the rounds were timed"
            " in (a stretch's figure the median of its visits', a visit's the median of its rounds'; in a file"
            " without stretches, over the visits).  The lead is"
            " level where the whole interval lies within"
            f" ±{100 * margin:g}% (checked first: a lead that small is no reason to choose), real where the interval"
            " lies above 1, and undecided anywhere else.")


def pairing_rule(found: Analysis) -> list[str]:
    lines = [("Each round timed every way of a group (kind, placement, size and threads) once, in a fresh random"
              " order: a comparison pairs the ways' trials of one round." if found.in_rounds else
              "This run was not made in rounds: a comparison pairs the ways' repetitions by repetition index.")]
    lines += [f"{w} runs {other}'s code (the loader resolved both to one address): it is left out of every"
              f" contest, as one way with {other}." for w, other in found.same_code.items()]
    if found.pooled:
        lines.append(f"Pooled {len(found.pooled)} runs ({', '.join(found.pooled)}): each way's figures are over every"
                     " run's rounds, and each run's stretches are further units of the one interval.")
    lines += host_lines(found.host, bool(found.pooled))
    if found.recorded:
        lines.append(f"The verdicts of {found.recorded} of the {len(found.groups)} groups are the sweep's own, as its"
                     " file records them; the bands', which the sweep does not judge, and any other group's are"
                     " worked out here from the rounds by the same rule.")
    return lines


def spans(runs: list[tuple[int, int]]) -> str:
    return ", ".join(size_name(a) if a == b else f"{size_name(a)} to {size_name(b)}" for a, b in runs) or "nowhere"


def table(rows: Sequence[Sequence[str]], right: tuple[int, ...] = ()) -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  " + "  ".join(c.rjust(w) if i in right else c.ljust(w)
                             for i, (c, w) in enumerate(zip(r, widths))).rstrip()
            for r in rows]


def series_json(s: Series | RelativeSeries) -> dict[str, Any]:
    return {"kind": s.kind, "way": s.way.name, "legend": s.way.legend, "colour": s.way.colour,
            "points": [asdict(p) for p in s.points]}


def panel_json(p: Panel) -> dict[str, Any]:
    return {"placement": p.placement, "caption": p.caption, "series": [series_json(s) for s in p.series],
            "relative": [series_json(s) for s in p.relative]}


def outcome_json(o: Outcome) -> dict[str, Any]:
    e = o.lead
    return {"fastest": o.leader, "throughput": o.throughput, "next": o.next, "next_throughput": o.next_throughput,
            "verdict": o.verdict, "leaders": list(o.leaders), "ratio": e.ratio if e else None,
            "low": e.ratio_low if e else None, "high": e.ratio_high if e else None, "rounds": e.rounds if e else None}


def band_json(b: BandFacts) -> dict[str, Any]:
    return {"band": b.band, "sizes": list(b.sizes), **outcome_json(b.outcome)}


def group_json(g: GroupFacts) -> dict[str, Any]:
    return {"kind": g.kind, "placement": g.placement, "size": g.size, "threads": g.threads, **outcome_json(g.outcome)}


def way_json(f: WayFacts) -> dict[str, Any]:
    return {"within_5_percent_of_fastest_from": f.within_5_percent_of_fastest_from,
            f"faster_than_{REFERENCE}_from": f.faster_than_reference_from,
            "within_5_percent_of_fastest_at": [list(r) for r in f.within_5_percent_of_fastest_at]}


def placement_json(p: PlacementFacts) -> dict[str, Any]:
    return {"placement": p.placement, "caption": p.caption, "bands": [band_json(b) for b in p.bands],
            "edges": [{"size": e.size, "cache": e.cache} for e in p.edges],
            "ways": {w: way_json(f) for w, f in p.ways.items()}}


def glibc_json(g: GlibcFacts) -> dict[str, Any]:
    out: dict[str, Any] = {"threshold": g.switch.threshold, "bytes": g.bytes, "means": g.switch.means,
                           "way": g.switch.way}
    if g.measured:
        out["measured"] = way_json(g.measured)
    return out


def statistics_json(found: Analysis) -> dict[str, Any]:
    out = {"estimate": "Hodges-Lehmann", "interval": f"{INTERVAL}, Wilcoxon signed rank", "level_margin": found.margin,
           "pairing": "rounds" if found.in_rounds else "repetition index", "same_code": found.same_code}
    return {**out, "pooled": list(found.pooled)} if found.pooled else out


def host_json(found: Analysis) -> dict[str, Any]:
    """Each run's host facts, where a run timed the reference copy."""
    if not found.host:
        return {}
    return {"host": [{"run": f.run, "stretches": f.stretches, "least_of_fastest": f.share,
                      "moved": f.share < STEADY} for f in found.host]}


def as_json(model: Chart, found: Analysis, groups: list[dict[str, Any]] | None = None) -> str:
    return json.dumps({"title": model.title, "unit": model.unit, "repetitions": model.repetitions,
                       "statistics": statistics_json(found),
                       "rank_test": {"test": ENGINE, "alpha": ALPHA, "compares": "one way's thread counts"},
                       "caches": [{"cache": c.label, "bytes": c.size, "drawn_at": fills(c.size)} for c in model.caches],
                       "panels": [panel_json(p) for p in model.panels],
                       "placements": [placement_json(p) for p in found.placements],
                       "groups": [group_json(g) for g in found.groups] if groups is None else groups,
                       "glibc": [glibc_json(g) for g in found.glibc], **host_json(found)}, indent=1) + "\n"


def as_csv(model: Chart) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["placement", "kind", "way", "size", UNIT, f"least {UNIT}", f"most {UNIT}", f"relative to {REFERENCE}"])
    for p in model.panels:
        rel: dict[tuple[str, str, int], float | str] = {(s.kind, s.way.name, x.size): x.ratio
                                                        for s in p.relative for x in s.points}
        for s in p.series:
            for x in s.points:
                r = 1.0 if s.way.name == REFERENCE else rel.get((s.kind, s.way.name, x.size), "")
                w.writerow([p.placement, s.kind, s.way.name, x.size, x.throughput, x.min, x.max, r])
    return out.getvalue()


def outcome_row(name: str, o: Outcome) -> tuple[str, ...]:
    return (name, o.leader, f"{o.throughput:.2f}", o.next or "-",
            f"{o.next_throughput:.2f}" if o.next_throughput is not None else "-", lead_text(o.lead),
            o.verdict or "-", str(o.lead.rounds) if o.lead else "-")


def bands_text(p: PlacementFacts) -> list[str]:
    """The bands, and each size at a cache's edge where it falls among them."""
    rows: list[tuple[int, tuple[str, ...]]] = [(b.sizes[0], outcome_row(b.band, b.outcome)) for b in p.bands]
    at = {g.size: g.outcome for g in p.fastest_by_size}
    rows += [(e.size, outcome_row(f"{size_name(e.size)}, at the edge ({e.cache} full)", at[e.size]))
             for e in p.edges if e.size in at]
    head = ("size band", "fastest", UNIT, "next", UNIT, f"lead ({INTERVAL} interval)", "verdict", "rounds")
    return table([head] + [r for _, r in sorted(rows, key=lambda t: t[0])], right=(2, 4, 7))


def ways_text(p: PlacementFacts) -> list[str]:
    rows = [("way", "within 5% of the fastest from", f"faster than {REFERENCE} from", "within 5% of the fastest at")]
    for w, f in p.ways.items():
        near, beats = f.within_5_percent_of_fastest_from, f.faster_than_reference_from
        rows.append((w, size_name(near) if near else "-",
                     "(the yardstick)" if w == REFERENCE else size_name(beats) if beats else "-",
                     spans(f.within_5_percent_of_fastest_at)))
    return table(rows)


def glibc_text(glibc: list[GlibcFacts]) -> list[str]:
    rows = []
    for g in glibc:
        said = g.switch.means
        if g.measured:
            near, beats = g.measured.within_5_percent_of_fastest_from, g.measured.faster_than_reference_from
            said += (f"; {g.switch.way} is within 5% of the fastest from {size_name(near) if near else 'no size'}"
                     f" and faster than {REFERENCE} from {size_name(beats) if beats else 'no size'}")
        rows.append((g.switch.threshold, size_name(g.bytes), said))
    return table(rows, right=(1,))


EDGE_RULE = ("  (bands by footprint: a copy of N bytes is in the band of the smallest cache that holds its source"
             " plus destination, 2N bytes, with room to spare; where 2N is a cache's whole size the copy is at the"
             " edge, runs at the next level's speed or between, and no band rests on it)")
FROM_RULE = (f"  (from X: at every size from X to the largest measured, with no exception; faster than {REFERENCE}:"
             f" its ratio to {REFERENCE} a real lead; within 5% of the fastest: the whole {INTERVAL} interval of the"
             " fastest's ratio to it below 1.05)")


def as_text(model: Chart, found: Analysis) -> str:
    lines = [model.title, f"{UNIT} is 10⁹ bytes per second; each figure is the median of the rounds.",
             verdict_rule(found.margin), *pairing_rule(found)]
    for p in found.placements:
        lines += ["", f"{p.caption[0].upper()}{p.caption[1:]}, warm copies:"]
        lines += bands_text(p)
        if model.caches:
            lines.append(EDGE_RULE)
        lines += [""] + ways_text(p) + [FROM_RULE]
    if found.glibc:
        lines += ["", "glibc's own switch points, as its loader reports them, beside what was measured (aligned):"]
        lines += glibc_text(found.glibc)
    return "\n".join(lines) + "\n"


def winner_json(o: Outcome | None) -> dict[str, Any] | None:
    return outcome_json(o) if o else None


def scaling_json(f: ScalingFacts) -> dict[str, Any]:
    return {"kind": f.kind, "placement": f.placement, "size": f.size, "band": f.band, "threads": f.counts,
            "fastest_at_least": winner_json(f.at_one), "fastest_at_most": winner_json(f.at_most),
            "one_core_share": f.one_core_share,
            "ways": {s.way.name: {"throughput": {str(n): t for n, t in s.throughput.items()},
                                  "one_thread_share": s.one_thread_share,
                                  "stops_gaining_from": s.stops_gaining_from} for s in f.ways}}


def scaling_groups(scaling: list[ScalingFacts]) -> list[dict[str, Any]]:
    return [{"kind": f.kind, "placement": f.placement, "size": f.size, "threads": n, **outcome_json(o)}
            for f in scaling for n, o in f.by_count.items()]


def threads_name(n: int) -> str:
    return f"{n} thread{'s' if n != 1 else ''}"


def fastest_text(o: Outcome | None, at: int) -> str:
    if not o:
        return f"  fastest at {threads_name(at)}: none measured"
    said = f"  fastest at {threads_name(at)}: {o.leader}, {o.throughput:.2f} {UNIT}"
    if o.next and o.next_throughput is not None:
        said += f"; next {o.next}, {o.next_throughput:.2f}: {lead_text(o.lead)}, {o.verdict}"
    return said


def scaling_text(model: Chart, found: Analysis, scaling: list[ScalingFacts]) -> str:
    lines = [model.title, f"{UNIT} is 10⁹ bytes per second, all threads' bytes over the wall time from their common"
                          " start to the last one's end; each figure is the median of the rounds.",
             verdict_rule(found.margin), *pairing_rule(found)]
    for f in scaling:
        least, most = f.counts[0], f.counts[-1]
        lines += ["", f"{f.kind.capitalize()} copies, {f.placement}, {size_name(f.size)} ({f.band}):",
                  fastest_text(f.at_one, least), fastest_text(f.at_most, most)]
        if f.one_core_share is not None:
            who = "one thread reaches" if least == 1 else f"{least} threads reach"
            lines.append(f"  {who} {100 * f.one_core_share:.0f}% of the bandwidth of {most}"
                         " (the fastest way at each)")
        rows = [("way", *(str(n) for n in f.counts), f"share at {threads_name(least)}", "stops gaining from")]
        for w in f.ways:
            stop = w.stops_gaining_from
            rows.append((w.way.name, *(f"{w.throughput[n]:.2f}" if n in w.throughput else "-" for n in f.counts),
                         f"{100 * w.one_thread_share:.0f}%" if w.one_thread_share is not None else "-",
                         threads_name(stop) if stop else f"gains up to {most}"))
        lines += [f"  {UNIT} by thread count:"] + table(rows, right=tuple(range(1, len(f.counts) + 2)))
    lines += ["", "A way stops gaining from the fewest threads that no more threads beat by a lead the rank test"
                  f" calls real: the two-sided Mann-Whitney U test over the two counts' repetitions, p < {ALPHA:g}"
                  " (one way's thread counts are not timed in the same rounds); more threads than that are not"
                  f" told apart from it.  The test: {ENGINE}."]
    return "\n".join(lines) + "\n"


def scaling_csv(scaling: list[ScalingFacts]) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["placement", "kind", "way", "size", "threads", UNIT])
    for f in scaling:
        for s in f.ways:
            for n, t in s.throughput.items():
                w.writerow([f.placement, f.kind, s.way.name, f.size, n, t])
    return out.getvalue()


def summary(model: Chart, found: Analysis, form: str, scaling: list[ScalingFacts] | None = None) -> str:
    """The summary in the form asked for: text, json or csv; of a run with
    threads, by thread count."""
    if scaling:
        if form == "json":
            doc = json.loads(as_json(model, found, scaling_groups(scaling)))
            return json.dumps({**doc, "threads": [scaling_json(f) for f in scaling]}, indent=1) + "\n"
        return scaling_csv(scaling) if form == "csv" else scaling_text(model, found, scaling)
    return as_json(model, found) if form == "json" else as_csv(model) if form == "csv" else as_text(model, found)

"""The summary, printed instead of the chart: the facts in text; the model
and the facts in JSON; the points in CSV."""

import csv
import io
import json
from collections.abc import Sequence
from dataclasses import asdict
from typing import Any

from .analysis import Analysis, BandFacts, FastestAt, GlibcFacts, PlacementFacts, RunnerUp, WayFacts
from .model import REFERENCE, UNIT, Chart, Panel, RelativeSeries, Series, fills, size_name
from .ranktest import ALPHA, ENGINE, MOST_NEEDED, Lead
from .scaling import Fastest, ScalingFacts


def percent(margin: float) -> str:
    """margin in whole percent, or to a tenth under 1%."""
    return f"{100 * margin:+.{0 if abs(margin) >= 0.01 else 1}f}%"


def lead_text(lead: Lead) -> str:
    """The rank test's answer as the summary and the chart say it."""
    if lead.p is None:
        return "a tie (no repetitions in the file to rank)"
    if lead.real:
        return f"real (p {lead.p:.2g})"
    if lead.needed is None:
        return f"a tie (p {lead.p:.2g}; they overlap evenly: no number of repetitions would tell)"
    if lead.needed > MOST_NEEDED:
        return f"a tie (p {lead.p:.2g}; more than {MOST_NEEDED} repetitions each would tell)"
    return f"a tie (p {lead.p:.2g}; about {lead.needed} repetitions each would tell)"


def rank_rule() -> str:
    return (f"A lead is real where the two-sided Mann-Whitney U test over the two ways' repetitions gives"
            f" p < {ALPHA:g}; anywhere else it is a tie.  The test: {ENGINE}.")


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


def next_json(n: RunnerUp | None) -> dict[str, Any]:
    if not n:
        return {}
    return {"next": n.way, "next_throughput": n.throughput, "margin": n.margin, "tie": not n.lead.real,
            "p_value": n.lead.p, "repetitions_needed": n.lead.needed}


def band_json(b: BandFacts) -> dict[str, Any]:
    return {"band": b.band, "sizes": list(b.sizes), "fastest": b.fastest, "throughput": b.throughput,
            **next_json(b.next)}


def fastest_json(f: FastestAt) -> dict[str, Any]:
    return {"size": f.size, "way": f.way, **next_json(f.next)}


def way_json(f: WayFacts) -> dict[str, Any]:
    return {"within_5_percent_of_fastest_from": f.within_5_percent_of_fastest_from,
            f"faster_than_{REFERENCE}_from": f.faster_than_reference_from,
            "within_5_percent_of_fastest_at": [list(r) for r in f.within_5_percent_of_fastest_at]}


def placement_json(p: PlacementFacts) -> dict[str, Any]:
    return {"placement": p.placement, "caption": p.caption, "bands": [band_json(b) for b in p.bands],
            "fastest_by_size": [fastest_json(f) for f in p.fastest_by_size],
            "ways": {w: way_json(f) for w, f in p.ways.items()}}


def glibc_json(g: GlibcFacts) -> dict[str, Any]:
    out: dict[str, Any] = {"threshold": g.switch.threshold, "bytes": g.bytes, "means": g.switch.means,
                           "way": g.switch.way}
    if g.measured:
        out["measured"] = way_json(g.measured)
    return out


def as_json(model: Chart, found: Analysis) -> str:
    return json.dumps({"title": model.title, "unit": model.unit, "repetitions": model.repetitions,
                       "rank_test": {"test": ENGINE, "alpha": ALPHA},
                       "caches": [{"cache": c.label, "bytes": c.size, "drawn_at": fills(c.size)} for c in model.caches],
                       "panels": [panel_json(p) for p in model.panels],
                       "placements": [placement_json(p) for p in found.placements],
                       "glibc": [glibc_json(g) for g in found.glibc]}, indent=1) + "\n"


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


def bands_text(p: PlacementFacts) -> list[str]:
    rows = [("size band", "fastest", UNIT, "next", UNIT, "margin", "lead")]
    for b in p.bands:
        n = b.next
        rows.append((b.band, b.fastest, f"{b.throughput:.2f}", n.way if n else "-",
                     f"{n.throughput:.2f}" if n else "-", percent(n.margin) if n else "-",
                     lead_text(n.lead) if n else "-"))
    return table(rows, right=(2, 4, 5))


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


def as_text(model: Chart, found: Analysis) -> str:
    lines = [model.title, f"{UNIT} is 10⁹ bytes per second; each figure is the median of the repetitions.",
             rank_rule()]
    for p in found.placements:
        lines += ["", f"{p.caption[0].upper()}{p.caption[1:]}, warm copies:"]
        lines += bands_text(p)
        if model.caches:
            lines.append("  (bands by footprint: a copy of N bytes is in the band of the smallest cache that holds"
                         " its source plus destination, 2N bytes)")
        lines += [""] + ways_text(p)
    if found.glibc:
        lines += ["", "glibc's own switch points, as its loader reports them, beside what was measured (aligned):"]
        lines += glibc_text(found.glibc)
    return "\n".join(lines) + "\n"


def winner_json(f: Fastest | None) -> dict[str, Any] | None:
    return {"way": f.way, "throughput": f.throughput, **next_json(f.next)} if f else None


def scaling_json(f: ScalingFacts) -> dict[str, Any]:
    return {"kind": f.kind, "placement": f.placement, "size": f.size, "band": f.band, "threads": f.counts,
            "fastest_at_least": winner_json(f.at_one), "fastest_at_most": winner_json(f.at_most),
            "one_core_share": f.one_core_share,
            "ways": {s.way.name: {"throughput": {str(n): t for n, t in s.throughput.items()},
                                  "one_thread_share": s.one_thread_share,
                                  "stops_gaining_from": s.stops_gaining_from} for s in f.ways}}


def threads_name(n: int) -> str:
    return f"{n} thread{'s' if n != 1 else ''}"


def fastest_text(f: Fastest | None, at: int) -> str:
    if not f:
        return f"  fastest at {threads_name(at)}: none measured"
    said = f"  fastest at {threads_name(at)}: {f.way}, {f.throughput:.2f} {UNIT}"
    if f.next:
        said += f"; next {f.next.way}, {f.next.throughput:.2f}: {percent(f.next.margin)}, {lead_text(f.next.lead)}"
    return said


def scaling_text(model: Chart, scaling: list[ScalingFacts]) -> str:
    lines = [model.title, f"{UNIT} is 10⁹ bytes per second, all threads' bytes over the wall time from their common"
                          " start to the last one's end; each figure is the median of the repetitions.", rank_rule()]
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
                  " calls real."]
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
            doc = json.loads(as_json(model, found))
            return json.dumps({**doc, "threads": [scaling_json(f) for f in scaling]}, indent=1) + "\n"
        return scaling_csv(scaling) if form == "csv" else scaling_text(model, scaling)
    return as_json(model, found) if form == "json" else as_csv(model) if form == "csv" else as_text(model, found)

"""The command line: the chart drawn and written, or the summary printed,
and every benchmark left out named with its reason."""

import argparse
import io
import json
import os
import shutil
import signal
import sys
from collections.abc import Callable
from dataclasses import replace
from typing import Any, NoReturn

from . import Refusal
from .analysis import analysis
from .groups import DEFAULT_MARGIN, margin_of, same_code_of
from .paired import INTERVAL
from .mix import MixFacts, mix_facts, mix_json, mix_text
from .mix_chart import mix_script, yardstick_first
from .tune import TuneFacts, tune_facts, tune_json, tune_text
from .model import REFERENCE, chart, title_of, ways_of
from .output import may_name_images, may_write, render, write_together
from .recorded import Recorded
from .scaling import has_threads, scaling_facts
from .scaling_chart import scaling_script
from .gnuplot import Canvas
from .script import gnuplot_script
from .summary import summary
from .compare import as_json as compare_json, as_text as compare_text, compared
from .host import host_facts
from .pooled import pooled, read
from .sweep import LeftOut, Points, read_points
from .tried import read_tried, same_program


class Parser(argparse.ArgumentParser):
    """argparse's parser, its errors in one line, as every other refusal
    of this program's is, and with the way out where a file's name was
    taken for an option."""

    def error(self, message: str) -> NoReturn:
        dashed = self.dashed_file(sys.argv[1:])
        hint = f"; to name a file {dashed}, write -- {dashed}" if dashed else ""
        self.exit(2, f"{self.prog}: {message}{hint} (see --help)\n")

    def dashed_file(self, args: list[str]) -> str | None:
        """The first argument that begins with a dash and is no option of
        this program's, nor the start of one: a file's name, most likely."""
        for given in args:
            if given == "--":
                return None
            name = given.split("=", 1)[0]
            known = any(o.startswith(name) for o in self._option_string_actions)
            if given.startswith("-") and not given.startswith("--") and given != "-" and not known:
                return given
        return None


def parser() -> argparse.ArgumentParser:
    ap = Parser(prog="copybench-plot",
                description="Draw copybench-sweep's JSON output as a PNG and an SVG chart.",
                epilog=f"A lead is level where its whole {INTERVAL} interval, paired by round and counted by stretch"
                       " of the run's time (by visit in a file without stretches),"
                       " lies within the level margin; real where it lies above 1; undecided anywhere else.")
    ap.add_argument("json", nargs="+", help="copybench-sweep output written with --benchmark_format=json or"
                                            " --benchmark_out_format=json; several runs of one machine, build and"
                                            " options are judged pooled, each run's stretches further units of one"
                                            " interval")
    ap.add_argument("-o", "--output",
                    help="path of the images without extension (default: the input's, so that run.json gives "
                         "run.png and run.svg beside it)")
    ap.add_argument("--size", default="1400x900", help="image size in pixels, WIDTHxHEIGHT (default: 1400x900)")
    ap.add_argument("--title", help="chart title (default: the machine, date and repetitions of the run)")
    ap.add_argument("--ways", metavar="LIST",
                    help="draw or summarise only these ways of the run, comma-separated (default: all it has)")
    ap.add_argument("--summary", action="store_true",
                    help="print which way is fastest at which size, and the figures behind it, instead of drawing")
    ap.add_argument("--compare", action="store_true",
                    help="given two runs of one machine, BEFORE.json AFTER.json: print each way's change from the"
                         " first to the second, with its interval and verdict, and each group's leader in both,"
                         " instead of drawing")
    ap.add_argument("--format", choices=("text", "json", "csv"), default="text",
                    help="form of the --summary, or of --compare in text or json (default: text)")
    ap.add_argument("--tried", metavar="TRY.json",
                    help="with --summary of a --mix run: copybench-trace --try output of the same program, whose"
                         " measured change of the program's time is shown beside the replay's projection")
    ap.add_argument("--level-margin", metavar="PERCENT",
                    help="call a lead level where its whole interval lies within this many percent of 1, 0 to 50"
                         f" (default: the run's level_margin, or {100 * DEFAULT_MARGIN:g}%%)")
    return ap


def margin_given(ap: argparse.ArgumentParser, given: str | None) -> float | None:
    """The margin --level-margin gives, refused before the file is read."""
    margin = None if given is None else margin_of(given)
    if given is not None and margin is None:
        ap.error(f"--level-margin wants a percentage from 0 up to 50, such as 2 or 2%, not {given!r}")
    return margin


def run_margin(context: dict[str, Any], recorded: Recorded) -> float | None:
    """The margin the run used: its "run" says, or, in a file written
    before it did, its context's level_margin text."""
    return recorded.margin if recorded.margin is not None else margin_of(context.get("level_margin"))


def level_margin(given: float | None, run: float | None) -> float:
    """The margin --level-margin gives, or the run's, or the default."""
    return given if given is not None else DEFAULT_MARGIN if run is None else run


def judged_at(recorded: Recorded, margin: float, run: float | None) -> Recorded:
    """The verdicts the file records where they were reached at the margin
    in use: at another --level-margin, every group is judged again."""
    return recorded if margin == level_margin(None, run) else replace(recorded, groups=None)


def default_output(json_path: str) -> str:
    """The images' path for an input: beside it, under its name less .json,
    so that no file but the input's own pair is ever replaced unasked."""
    base, extension = os.path.splitext(json_path)
    return base if extension.lower() == ".json" else json_path


def image_size(ap: argparse.ArgumentParser, given: str) -> tuple[int, int]:
    try:
        width, height = (int(n) for n in given.lower().split("x"))
        if not (100 <= width <= 10000 and 100 <= height <= 10000):
            raise ValueError
    except ValueError:
        ap.error(f"--size wants WIDTHxHEIGHT in pixels, 100 to 10000 each, not {given!r}")
    return width, height


def title_given(title: str) -> str:
    """--title as the bytes were given, whatever the locale: the chart is
    UTF-8."""
    given = os.fsencode(title)
    try:
        return given.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Refusal(f"--title is not valid UTF-8: byte {given[e.start]:#04x} at {e.start}")


def chosen(points: Points, ways: str, path: str, context: dict[str, Any]) -> Points:
    """The points of the ways --ways names, refused where it names one the
    run does not have."""
    wanted = [w for w in ways.split(",") if w]
    have = [w.name for w in ways_of(context, points)]
    if not wanted:
        raise Refusal("--ways names no way")
    unknown = [w for w in wanted if w not in have]
    if unknown:
        raise Refusal(f"--ways: {path} has no way {unknown[0]} (it has {', '.join(have)})")
    return {k: v for k, v in points.items() if k[1] in wanted}


def draw_with(gnuplot: str, script: Callable[[Canvas], str], size: tuple[int, int], output: str) -> None:
    """Both images drawn from the script for each terminal, then both put
    in place."""
    images = [render(gnuplot, script(Canvas(terminal, *size))) for terminal in ("pngcairo", "svg")]
    png, svg = images_of(output)
    write_together([(png, images[0]), (svg, images[1])])
    print(f"copybench-plot: wrote {png} and {svg}")
    sys.stdout.flush()


def mix_summary(mix: MixFacts | None, form: str, rest: str | None) -> str:
    """The summary of the rest of the run (None: it has nothing else), with
    what the program's mix says, where the run has one."""
    if mix is None or form == "csv":
        return rest or ""
    if form == "json":
        return json.dumps({**(json.loads(rest) if rest else {}), "mix": mix_json(mix)}, indent=1) + "\n"
    return (rest + "\n" if rest else "") + "\n".join(mix_text(mix)) + "\n"


def images_of(output: str) -> tuple[str, str]:
    return output + ".png", output + ".svg"


def tune_summary(tune: list[TuneFacts], form: str, rest: str) -> str:
    """The summary, with what a run with --tune says of its settings."""
    if not tune or form == "csv":
        return rest
    if form == "json":
        return json.dumps({**json.loads(rest), "tune": tune_json(tune)}, indent=1) + "\n"
    return rest + "\n" + "\n".join(tune_text(tune)) + "\n"


def points_ways(points: Points) -> set[str]:
    return {way for _, way, _ in points}


def comparison(args: argparse.Namespace, margin: float | None) -> list[LeftOut]:
    """--compare's table, or its JSON, and the benchmarks left out of it."""
    if sys.stdout is None:
        raise Refusal("standard output is closed")
    before, after = (read(p) for p in args.json)
    c = compared(before, after, level_margin(margin, run_margin(before.context, before.recorded)),
                 None if args.ways is None else [w for w in args.ways.split(",") if w])
    sys.stdout.write(compare_json(c) if args.format == "json" else compare_text(c))
    sys.stdout.flush()
    return c.left_out


def run(args: argparse.Namespace, size: tuple[int, int], margin: float | None) -> list[LeftOut]:
    """The chart or the summary, and the benchmarks left out of it."""
    if args.compare:
        return comparison(args, margin)
    gnuplot = shutil.which("gnuplot") or ""
    out = default_output(args.json[0]) if args.output is None else args.output
    if not args.summary:
        # refused before anything is read or drawn, as cp and the shell do
        if args.output is not None:
            may_name_images(out)
        for image in images_of(out):
            may_write(image)
    if not gnuplot and not args.summary:
        raise Refusal("gnuplot is not installed (Debian: gnuplot-nox)")
    if sys.stdout is None:  # the summary's place, and the chart's line
        raise Refusal("standard output is closed")
    one, each = pooled(args.json)
    context, runs, recorded = one.context, one.benchmarks, one.recorded
    points, by_threads, left_out = read_points(runs)
    run_at = run_margin(context, recorded)
    margin_used = level_margin(margin, run_at)
    mix = mix_facts(context, runs, same_code_of(context), margin_used)
    if args.tried is not None:
        if mix is None:
            raise Refusal(f"{one.path} is no --mix run: --tried sets a program's --try beside a replay of its copies")
        tried = read_tried(args.tried)
        same_program(tried, mix.described)
        mix = replace(mix, tried=tried)
    if mix and not points and args.summary:
        sys.stdout.write(mix_summary(mix, args.format, None))
        return left_out
    if mix and not points:  # the program's mix alone: its ways side by side
        title = title_of(context, mix.rounds) if args.title is None else title_given(args.title)
        facts = yardstick_first(mix)
        draw_with(gnuplot, lambda t: mix_script(facts, context, title, t), size, out)
        return left_out
    if not points:
        raise Refusal(f"{one.path} has no copybench-sweep throughput to draw"
                      + (f" ({len(left_out)} benchmarks left out, first {left_out[0].name}: {left_out[0].reason})"
                         if left_out else ""))
    if args.ways is not None:
        points = chosen(points, args.ways, one.path, context)
    model = chart(context, points)
    if not any(p.relative for p in model.panels):
        print(f"copybench-plot: no view relative to {REFERENCE}: the file holds no {REFERENCE} benchmark beside"
              " the others", file=sys.stderr)
    # a run with threads is drawn by size at its least thread count
    least = min((n for v in by_threads.values() for n in v), default=0)
    recorded = judged_at(recorded, margin_used, run_at)
    found = replace(analysis(model, context, margin_used, least, recorded),
                    pooled=tuple(r.path for r in each) if len(each) > 1 else (),
                    host=tuple(f for f in (host_facts(r.path, r.recorded.host) for r in each) if f))
    if args.ways is not None:
        by_threads = {k: v for k, v in by_threads.items() if k[1] in points_ways(points)}
    scaling = (scaling_facts(model, by_threads, found.same_code, found.margin, recorded) if has_threads(by_threads)
               else [])
    if args.summary:
        text = mix_summary(mix, args.format, summary(model, found, args.format, scaling))
        sys.stdout.write(tune_summary(tune_facts(model, context, found.margin), args.format, text))
        sys.stdout.flush()
    else:
        title = model.title if args.title is None else title_given(args.title)
        if scaling:
            draw_with(gnuplot, lambda t: scaling_script(model, scaling, title, t), size, out)
        else:
            draw_with(gnuplot, lambda t: gnuplot_script(model, found, title, t), size, out)
    return left_out


def main() -> None:
    """The program, its status 1 where a benchmark was left out or the run
    refused, 130 where it was interrupted."""
    try:
        ap = parser()
        args = ap.parse_args()
        # Paths are shown as given, whatever bytes they hold.
        for stream in (sys.stdout, sys.stderr):
            if isinstance(stream, io.TextIOWrapper):
                stream.reconfigure(errors="backslashreplace")
        size = image_size(ap, args.size)
        margin = margin_given(ap, args.level_margin)
        if args.compare and (len(args.json) != 2 or args.summary or args.format == "csv"):
            ap.error("--compare takes two runs, BEFORE.json AFTER.json, and writes text or json, no summary")
        if args.tried is not None and (not args.summary or args.format == "csv"):
            ap.error("--tried goes with --summary, in text or json, of a --mix run")
        try:
            left_out = run(args, size, margin)
        except Refusal as e:
            sys.exit(f"copybench-plot: {e}")
        except OSError as e:  # standard output lost, most often
            sys.exit(f"copybench-plot: cannot write standard output: {e.strerror}")
        for f in left_out:
            print(f"copybench-plot: left out {f.name}: {f.reason}", file=sys.stderr)
        if left_out:
            sys.exit(1)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print("copybench-plot: interrupted", file=sys.stderr)
        sys.exit(128 + signal.SIGINT)

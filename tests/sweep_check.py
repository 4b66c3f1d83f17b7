"""What the sweep's tests share: the programs and the directory they are
given, running the sweep and reading its JSON strictly, the plot's reading
of benchmark names, and the verdicts of a run, the sweep's and the plot's.
Each sweep_*_test.py file is run as

    sweep_*_test.py SWEEP SWEEP-WITH-BROKEN-WAYS WORKDIR [TEST...]

SWEEP-WITH-BROKEN-WAYS is the same program with ways that are wrong on
purpose; their errors must be reported, never their numbers.  One of its
ways is right but pauses on purpose, which stops its trials early.
"""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import unittest

import plot_modules

SWEEP = BROKEN = WORKDIR = None
WAYS = None  # the ways this machine runs, as the sweep lists them
# Short trials, few rounds, and no time for more: what most tests need.
QUICK = ["--benchmark_min_time=0.001", "--benchmark_repetitions=2", "--budget=1"]
# The program's defaults but for the budget, which a test need not spend.
BRIEF = ["--budget=5"]


def run(program, *args, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run([program, *args], stdout=stdout, stderr=subprocess.PIPE, text=True,
                          timeout=300, preexec_fn=preexec_fn)


def listed_ways(program):
    r = run(program, "--list-ways")
    assert r.returncode == 0, r.stderr
    return {line.split()[0] for line in r.stdout.splitlines() if "  runs here  " in line}


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def strict_json(text):
    """text parsed as JSON holds it, refusing NaN and Infinity, which
    Python's parser takes and strict ones refuse."""
    return json.loads(text, parse_constant=refuse_constant)


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return strict_json(f.read())


def sweep_json(program, pattern, *extra, quick=QUICK, name="sweep.json", preexec_fn=None):
    """The run and its parsed --benchmark_out file."""
    out = os.path.join(WORKDIR, name)
    r = run(program, "--benchmark_filter=" + pattern, *quick, "--benchmark_out=" + out,
            "--benchmark_out_format=json", *extra, preexec_fn=preexec_fn)
    return r, load_json(out)


def sweep_stdout_json(program, pattern, *extra, quick=QUICK):
    """The run and its JSON on standard output, which a failed run writes
    too, where it leaves the --benchmark_out file alone."""
    r = run(program, "--benchmark_filter=" + pattern, *quick, "--benchmark_format=json", *extra)
    return r, strict_json(r.stdout)


PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench", "copybench-plot")


NAMES = plot_modules.names(PLOT)


# A verdict/ sentence, as the sweep writes one where its file has no "groups"
SAID = re.compile(r"(real|level|undecided): (.+) over (.+), (\d+\.\d{3}) "
                  r"\((?:(\d+\.\d{3}) to (\d+\.\d{3})|too few visits for an interval)\), (\d+) rounds")
ALONE = re.compile(r"alone: no other way to compare, (\d+) rounds")


def digits(x):
    """A ratio to the digits the sweep's sentences print, or None."""
    return None if x is None else f"{x:.3f}"


def sweep_verdicts(doc):
    """The sweep's verdict on each group, by the group's name: (verdict,
    leader, next, ratio, low, high, rounds), the figures to the digits its
    sentences print, verdict None where the group had one way.  Read from
    the file's "groups" where it has them, else from its verdict/ context
    sentences (the leader of a group alone then unknown)."""
    if "groups" in doc:
        return {g["name"]: (g["verdict"], g["leader"], g["next"],
                            *(digits(g["lead"][k]) if g["lead"] else None for k in ("ratio", "low", "high")),
                            g["rounds"]) for g in doc["groups"]}
    found = {}
    for k, v in doc["context"].items():
        if not k.startswith("verdict/"):
            continue
        said, alone = SAID.fullmatch(v), ALONE.fullmatch(v)
        assert said or alone, v
        found[k[len("verdict/"):]] = said.groups()[:-1] + (int(said[7]),) if said else (
            None, None, None, None, None, None, int(alone[1]))
    return found


def plot_verdicts(test, name):
    """The plot's verdict on each group of the file WORKDIR/name, worked out
    from its rounds (the file given to the plot without the sweep's
    "groups"), as sweep_verdicts gives the sweep's; and, where the file
    has "groups", the plot on the file as written reporting those."""
    path = os.path.join(WORKDIR, name)
    doc = load_json(path)
    if "groups" in doc:
        test.assertEqual(summary_verdicts(test, path), sweep_verdicts(doc))
        path = os.path.join(WORKDIR, "rounds-" + name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump({k: v for k, v in doc.items() if k != "groups"}, f)
    return summary_verdicts(test, path)


def summary_verdicts(test, path):
    r = subprocess.run([sys.executable, PLOT, "--summary", "--format=json", path], capture_output=True, text=True,
                       timeout=120)
    test.assertEqual(r.returncode, 0, r.stderr)
    return {f"{g['kind']}/{g['placement']}/{g['size']}": (g["verdict"], g["fastest"], g["next"], digits(g["ratio"]),
                                                          digits(g["low"]), digits(g["high"]), g["rounds"])
            for g in json.loads(r.stdout)["groups"]}


def parsed(name):
    """(kind, way, placement, size) of a benchmark's name, as the plot reads it."""
    fields = NAMES.parse_name(name)
    assert fields, name
    return fields


def group_of(name):
    """(kind, placement, size, threads) of a benchmark's name: the group whose
    rounds it ran in."""
    kind, _, placement, size = parsed(name)
    return kind, placement, size, NAMES.threads(name)


def fields(entry):
    return parsed(entry["run_name"])


def measured(doc):
    """The entries that hold a figure: repetitions, means, medians."""
    return [r for r in doc["benchmarks"] if r.get("aggregate_name") not in ("stddev", "cv")]


FIRST_CPU = min(os.sched_getaffinity(0))


def limit(kind):
    """A preexec_fn that limits the program to 120 MiB of address space
    (RLIMIT_AS), which the sweep sizes its copies by, or of data
    (RLIMIT_DATA), which it does not and which its mappings count against."""
    return lambda: resource.setrlimit(kind, (120 << 20, 120 << 20))


def main():
    """A test file run as a program: the programs and the directory from
    the command line, then its tests, or those named."""
    global SWEEP, BROKEN, WORKDIR, WAYS
    SWEEP, BROKEN, WORKDIR = sys.argv[1:4]
    WAYS = listed_ways(SWEEP)
    os.makedirs(WORKDIR, exist_ok=True)
    WORKDIR = tempfile.mkdtemp(dir=WORKDIR)
    unittest.main(module="__main__", argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

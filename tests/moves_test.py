#!/usr/bin/env python3
"""Each way of the table executes its stated strategy, move by move: its
routine is single-stepped under gdb from entry to return for a table of
counts, and the memory moves it executed, in order and each with its size,
must be those its strategy gives for that count (and, for a way that
aligns its destination, for the destination's alignment).

    moves_test.py WAY_RUN GDB MOVES_GDB_SCRIPT

WAY_RUN is tests/way_run, which lists the table and runs one way; the ways
this machine lacks the features for are reported skipped.  Each way is held
to the strategy of its row in the table of ways (bench/ways/x86_64/ways.json,
read by way_table.py); the C runtime's memcpy and memmove have none of
copybench's to hold them to.  A way of way_run's listing without a row there
fails.

What the disassembly cannot show is caught here: a loop entered from the
wrong size, a store made plain on one path only, a tail of the wrong width,
a fence or VZEROUPPER missing on one path.
"""

import json
import subprocess
import sys

import way_table

# Counts that reach each branch: nothing, a byte tail only, one 8-byte
# move, both tails, each vector width and one either side of it, and
# several whole iterations with every tail.
COUNTS = [0, 1, 7, 8, 13, 31, 32, 45, 63, 64, 65, 127, 128, 129, 200]
MISALIGNED = 13  # a destination offset that is none of the widths' multiples


def executed(steps):
    return [m for m in (way_table.move(text, value) for text, value in steps) if m]


def runs(moves):
    """Moves in order, a block repeated back to back written once with its
    count: '6x (4x 8-byte load, 4x 8-byte store), 8-byte load, ...'."""
    out, i = [], 0
    while i < len(moves):
        unit, reps = 1, 1
        for length in range(1, 9):
            block, k = moves[i:i + length], 1
            while moves[i + k * length:i + (k + 1) * length] == block and len(block) == length:
                k += 1
            if k > 1 and length * k > unit * reps:
                unit, reps = length, k
        kind, size = moves[i]
        text = runs(moves[i:i + unit]) if unit > 1 else kind if size == 1 else f"{kind} ({size})"
        out.append(f"{reps}x ({text})" if unit > 1 else f"{reps}x {text}" if reps > 1 else text)
        i += unit * reps
    return ", ".join(out) or "none"


def listing(way_run):
    out = subprocess.run([way_run, "--list"], capture_output=True, text=True, check=True).stdout
    return [dict(zip(("name", "needs", "symbol", "runs"), line.split("\t"))) for line in out.splitlines()]


def main():
    way_run, gdb, script = sys.argv[1:4]
    passed = failed = 0
    groups = []  # (way, offset) in the order gdb traces them
    strategies = {row["name"]: row["strategy"] for row in way_table.rows()}
    for way in listing(way_run):
        name = way["name"]
        if name not in strategies:
            failed += 1
            print(f"FAIL: {name}: no row in {way_table.TABLE} to check it against")
        elif strategies[name] is None:
            print(f"not checked: {name}, the C runtime's, which its row gives no strategy")
        elif way["runs"] != "runs":
            print(f"skipped: {name}: needs {way['needs']}, which this machine lacks")
        else:
            aligns = any(step.startswith("align dest") for step in strategies[name])
            groups += [(way, offset) for offset in ([0, MISALIGNED] if aligns else [0])]
    command, traces = [gdb, "-q", "-batch", "-nx", "-x", script], []
    for way, offset in groups:
        traces.append(f"{way['symbol']} {way_run} --offset={offset} {way['name']} {' '.join(map(str, COUNTS))}")
        command += ["-ex", f"trace-moves {traces[-1]}"]
    out = subprocess.run(command, capture_output=True, text=True, timeout=240)
    output = {}  # trace: its calls and how the program ended
    for line in out.stdout.splitlines():
        if line.startswith("trace "):
            calls, end = output.setdefault(line[6:], ([], []))
        elif line.startswith("moves ") and output:
            calls.append(json.loads(line[6:]))
        elif line.startswith("exit ") and output:
            end.append(line)

    for (way, offset), trace in zip(groups, traces):
        name = way["name"]
        calls, end = output.get(trace, ([], ["not traced"]))
        problems = []
        if end != ["exit 0"]:
            problems.append(f"way_run {', '.join(end) or 'did not exit'}")
        if [c["count"] for c in calls] != COUNTS:
            problems.append(f"called with counts {[c['count'] for c in calls]}, not {COUNTS}")
        for call in calls:
            n, dest = call["count"], call["dest"]
            if not call["returned"]:
                problems.append(f"count {n}: no return")
            if dest % 64 != offset:
                problems.append(f"count {n}: dest at {dest % 64} past a 64-byte boundary, not {offset}")
            moves, expected = executed(call["steps"]), way_table.executed(strategies[name], n, dest)
            if moves != expected:
                problems.append(f"count {n}:\n      expected {runs(expected)}\n      executed {runs(moves)}")
        where = f"{name} to dest+{offset}"
        if problems:
            failed += 1
            print(f"FAIL: {where}: " + "\n    ".join(problems))
        else:
            passed += 1
            print(f"ok:   {where}: {len(calls)} counts, e.g. {COUNTS[-1]}: {runs(executed(calls[-1]['steps']))}")
    if out.returncode != 0 or failed:
        failed += out.returncode != 0
        print(f"gdb exited {out.returncode}; its errors:\n{out.stderr}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Each way of the table executes its stated strategy, move by move: its
routine is single-stepped under gdb from entry to return for a table of
counts, and the memory moves it executed, in order and each with its size,
must be those its strategy gives for that count (and, for the streaming
way, for the destination's alignment).

    moves_test.py WAY_RUN GDB MOVES_GDB_SCRIPT

WAY_RUN is tests/way_run, which lists the table and runs one way; the ways
this machine lacks the features for are reported skipped.  The C runtime's
memcpy and memmove have no strategy of copybench's to hold them to.  A way
without a formula here fails.

What the disassembly cannot show is caught here: a loop entered from the
wrong size, a store made plain on one path only, a tail of the wrong width,
a fence or VZEROUPPER missing on one path.
"""

import json
import subprocess
import sys

# Counts that reach each branch: nothing, a byte tail only, one 8-byte
# move, both tails, each vector width and one either side of it, and
# several whole iterations with every tail.
COUNTS = [0, 1, 7, 8, 13, 31, 32, 45, 63, 64, 65, 127, 128, 129, 200]
MISALIGNED = 13  # a destination offset that is none of the widths' multiples

C_RUNTIME = {"memcpy", "memmove"}

# What a move is, as the trace names it; sizes are the move's own (bytes,
# or elements for a REP move, or bytes under the mask for a masked one).
L8, S8, L1, S1 = "8-byte load", "8-byte store", "1-byte load", "1-byte store"
XL, XS = "movdqu xmm load", "movdqu xmm store"
YL, YS = "vmovdqu ymm load", "vmovdqu ymm store"
ZL, ZS = "vmovdqu64 zmm load", "vmovdqu64 zmm store"
BL, BS = "vmovdqu8 zmm load", "vmovdqu8 zmm store"
NT = "vmovntdq ymm store"


def one(*kinds):
    return [(kind, 1) for kind in kinds]


def gpr_tail(left):
    """8 bytes a time while 8 or more are left, then 1 byte a time."""
    return left // 8 * one(L8, S8) + left % 8 * one(L1, S1)


def avx2_stream(n, dest):
    if n < 32:
        return gpr_tail(n) + one("vzeroupper")
    head = (32 - dest % 32) % 32  # bytes from dest to its next 32-byte boundary
    left = n - head
    return ((one(YL, YS) if head else []) + left // 64 * one(YL, YL, NT, NT) + (left % 64 >= 32) * one(YL, NT) +
            one("sfence") + gpr_tail(left % 32) + one("vzeroupper"))


# Each way's strategy at count n to dest, as its executed moves.
STRATEGIES = {
    "rep_movsb": lambda n, dest: one("cld") + [("rep movsb", n)],
    "rep_movsd": lambda n, dest: one("cld") + [("rep movsl", n // 4), ("rep movsb", n % 4)],
    "movq_loop": lambda n, dest: gpr_tail(n),
    "rep_movsq": lambda n, dest: one("cld") + [("rep movsq", n // 8), ("rep movsb", n % 8)],
    "movq_unrolled": lambda n, dest: n // 32 * one(L8, L8, L8, L8, S8, S8, S8, S8) + gpr_tail(n % 32),
    "sse2_loop": lambda n, dest: n // 32 * one(XL, XL, XS, XS) + (n % 32 >= 16) * one(XL, XS) + gpr_tail(n % 16),
    "avx2_loop": lambda n, dest: (n // 64 * one(YL, YL, YS, YS) + (n % 64 >= 32) * one(YL, YS) + gpr_tail(n % 32) +
                                  one("vzeroupper")),
    "avx512_loop": lambda n, dest: (n // 128 * one(ZL, ZL, ZS, ZS) + (n % 128 >= 64) * one(ZL, ZS) +
                                    (one("kmovq") + [(BL, n % 64), (BS, n % 64)] if n % 64 else []) +
                                    one("vzeroupper")),
    "avx2_stream": avx2_stream,
}
ALIGNMENT_MATTERS = {"avx2_stream"}

REGISTER_BYTES = {}
for r in "abcd":
    REGISTER_BYTES.update({f"r{r}x": 8, f"e{r}x": 4, f"{r}x": 2, f"{r}l": 1})
for r in ("si", "di", "bp", "sp"):
    REGISTER_BYTES.update({f"r{r}": 8, f"e{r}": 4, r: 2, f"{r}l": 1})
for i in range(8, 16):
    REGISTER_BYTES.update({f"r{i}": 8, f"r{i}d": 4, f"r{i}w": 2, f"r{i}b": 1})
SUFFIX_BYTES = {"b": 1, "w": 2, "l": 4, "q": 8}
PLAIN = ("cld", "std", "sfence", "lfence", "mfence", "vzeroupper", "vzeroall", "call", "syscall")


def split_operands(operands):
    """AT&T operands, source first, split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(operands):
        if c in "({":
            depth += 1
        elif c in ")}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(operands[start:i])
            start = i + 1
    return parts + [operands[start:]] if operands else parts


def move(text, value):
    """The memory move an executed instruction is, as (kind, size), or None
    for one that moves nothing (arithmetic, a branch, a register copy)."""
    mnemonic, _, operands = text.partition(" ")
    if mnemonic.startswith("rep"):
        return (f"rep {operands.split()[0]}", value)
    if mnemonic in PLAIN or mnemonic.startswith("kmov"):
        return (mnemonic, 1)
    parts = split_operands(operands)
    memory = [i for i, p in enumerate(parts) if "(" in p]
    direction = ("store" if memory == [len(parts) - 1] else "load") if memory else ""
    vectors = [w for w in ("zmm", "ymm", "xmm") if f"%{w}" in operands]
    if vectors:
        size = 1
        if "{%k" in text:  # masked: as many bytes (or elements) as the mask lets through
            size = None if value is None else bin(value).count("1")
        return (f"{mnemonic} {vectors[0]} {direction}".rstrip(), size)
    if not memory or mnemonic in ("lea", "nop", "nopw", "nopl"):
        return None
    if mnemonic.rstrip("bwlq") == "mov":
        registers = [p.strip("%") for p in parts if p.startswith("%")]
        width = REGISTER_BYTES.get(registers[0]) if registers else SUFFIX_BYTES.get(mnemonic[3:])
        return (f"{width}-byte {direction}", 1)
    return (f"{mnemonic} {direction}", 1)


def executed(steps):
    return [m for m in (move(text, value) for text, value in steps) if m]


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
    for way in listing(way_run):
        name = way["name"]
        if name in C_RUNTIME:
            print(f"not checked: {name}, the C runtime's")
        elif name not in STRATEGIES:
            failed += 1
            print(f"FAIL: {name}: no strategy to check it against")
        elif way["runs"] != "runs":
            print(f"skipped: {name}: needs {way['needs']}, which this machine lacks")
        else:
            groups += [(way, offset) for offset in ([0, MISALIGNED] if name in ALIGNMENT_MATTERS else [0])]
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
            moves, expected = executed(call["steps"]), STRATEGIES[name](n, dest)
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

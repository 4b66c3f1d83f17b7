"""The table of ways, bench/ways/x86_64/ways.json, as the tests read it, and
what each way's strategy there says its routine does.

A strategy is its routine's steps in the order its code has them, each one
of:

    MOVES                          once
    while left >= B: MOVES         once per whole B bytes left, each taking B
    if left >= B: MOVES            once if B or more are left, taking B
    if left > 0: MOVES             once if any byte is left, taking them all
    if n >= B: MOVES               once if the whole count is B or more
    align dest to B: MOVES         once if the whole count is B or more and
                                   dest is not B-aligned, taking the bytes
                                   up to dest's next B-byte boundary

where MOVES are comma-separated, each a kind as a trace names it ("8-byte
load", "vmovdqu ymm store", "rep movsb", "sfence"), written "Kx kind" for K
in a row, and "kind (left)" or "kind (left / E)" for a move whose size is
the bytes left (a masked move) or its whole E-byte elements (a REP move,
which takes them).  left starts at the count n.
"""

import json
import os
import re

TABLE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench", "ways",
                                      "x86_64", "ways.json"))
FOLDER = os.path.dirname(TABLE)


def rows():
    """Each way's row, in the table's order, with the routine's symbol
    filled in for the ways whose routine is this folder's file."""
    with open(TABLE, encoding="utf-8") as f:
        table = json.load(f)
    return [dict(row, routine=row.get("routine", "copy_" + row["name"])) for row in table]


def in_folder(row_name):
    """The file that holds a way's routine when the routine is this folder's."""
    return os.path.join(FOLDER, row_name + ".S")


GUARD = re.compile(r"^(while left >= |if left >= |if left > 0|if n >= |align dest to )(\d*)$")
MOVE = re.compile(r"^(?:(\d+)x )?([a-z0-9 -]+?)(?: \((left(?: / (\d+))?)\))?$")


def parsed(step):
    """(guard, bytes, [(times, kind, element bytes or None)]) of a step, or
    a ValueError that names what is wrong with it."""
    guard, _, moves = step.rpartition(": ")
    m = GUARD.match(guard) if guard else None
    if guard and (not m or bool(m.group(2)) == (m.group(1) == "if left > 0")):
        raise ValueError(f"not a step's condition: {guard!r}")
    out = []
    for text in moves.split(", "):
        move = MOVE.match(text)
        if not move:
            raise ValueError(f"not a move: {text!r}")
        times, kind, size, element = move.groups()
        out.append((int(times or 1), kind, None if not size else int(element or 1)))
    return (m.group(1).strip() if m else "", int(m.group(2)) if m and m.group(2) else 0, out)


def executed(strategy, n, dest):
    """The moves the strategy makes for a copy of n bytes to dest, in order,
    each (kind, size): 1, or for a sized move its bytes or elements."""
    left, out = n, []
    for step in strategy:
        guard, b, moves = parsed(step)
        runs, taken = 1, 0
        if guard == "while left >=":
            runs, taken = left // b, left // b * b
        elif guard == "if left >=":
            runs, taken = int(left >= b), b * (left >= b)
        elif guard == "if left > 0":
            runs, taken = int(left > 0), left
        elif guard == "if n >=":
            runs = int(n >= b)
        elif guard == "align dest to":
            runs = int(n >= b and dest % b > 0)
            taken = runs * (b - dest % b)
        for _ in range(runs):
            for times, kind, element in moves:
                size = 1 if element is None else left // element
                out += times * [(kind, size)]
        sized = [element for _, _, element in moves if element]
        if sized and not guard:
            taken = left - left % sized[0]
        left -= taken
    return out


def listing(strategy):
    """The kinds of move the routine's code holds, in its order: each step's
    moves once."""
    return [kind for step in strategy for times, kind, _ in parsed(step)[2] for _ in range(times)]


# What a move is, read from an instruction's text as objdump or gdb shows it.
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
    """The memory move an instruction is, as (kind, size), or None for one
    that moves nothing (arithmetic, a branch, a register copy).  value is
    what its size is read from: the count in %rcx as a REP move began, the
    mask of a masked move, or None where it is not known."""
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

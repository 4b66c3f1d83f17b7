#!/usr/bin/env python3
"""The copy routines in a built program execute their stated strategy and
nothing else: read from its disassembly, each routine's moves of memory (its
string instructions, its loads and stores, its use of the direction flag
and of vector registers) are exactly those below, in that order.

    instructions.py OBJDUMP PROGRAM

A routine whose copy is right but is made by other instructions (a REP MOVSB
standing in for the doubleword move, a REP MOVSQ for the register loop) is
caught here and nowhere else.
"""

import re
import subprocess
import sys

ROUTINES = {  # routine: its memory moves, in order
    "_memcpy": ["cld", "rep movsb"],
    "_memcpy_l": ["cld", "rep movsl", "rep movsb"],
    "_memcpy_q": ["mov (%rsi),%rax", "mov %rax,(%rdi)", "mov (%rsi),%al", "mov %al,(%rdi)"],
}

STRING = re.compile(r"^(rep[a-z]* )?(movs|stos|lods|scas|cmps)[bwlqd]?$|^(cld|std)$")


def memory_moves(objdump, program, routine):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--disassemble={routine}", program],
                         capture_output=True, text=True, check=True).stdout
    moves, seen = [], False
    for line in out.splitlines():
        if re.match(rf"^[0-9a-f]+ <{re.escape(routine)}>:$", line):
            seen = True
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(.*)$", line)
        if not seen or not m:
            continue
        text = " ".join(m.group(1).split())
        mnemonic, _, operands = text.partition(" ")
        if mnemonic.startswith("rep"):
            mnemonic, _, operands = text.partition(" ")[2].partition(" ")
            mnemonic = "rep " + mnemonic
        if mnemonic == "ret":
            break  # each routine has one return, at its end; padding may follow
        if STRING.match(mnemonic):
            moves.append(mnemonic)
        elif "(" in operands or re.search(r"%[xyz]?mm", operands) or mnemonic in ("call", "jmpq", "syscall"):
            moves.append(f"{mnemonic} {operands}")
    return moves if seen else None


def main():
    objdump, program = sys.argv[1:3]
    failed = 0
    for routine, expected in ROUTINES.items():
        moves = memory_moves(objdump, program, routine)
        if moves == expected:
            print(f"ok:   {routine}: {', '.join(moves)}")
        else:
            failed += 1
            print(f"FAIL: {routine}: expected {expected}, found {moves if moves is not None else 'no such routine'}")
    print(f"{len(ROUTINES) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

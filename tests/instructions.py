#!/usr/bin/env python3
"""The copy routines in a built program execute their stated strategy and
nothing else, read from its disassembly: each routine's moves of memory (its
string instructions, its loads and stores, its use of the direction flag,
of vector registers and of fences) are exactly those listed below, in that
order, or for the loops that only the sweep times, of the classes listed.

    instructions.py OBJDUMP PROGRAM

Every routine named below that the program holds is checked, and at least
one must be.  A routine whose copy is right but is made by other
instructions (a REP MOVSB standing in for the doubleword move, a REP MOVSQ
for the register loop, a 16-byte move in a 32-byte loop) is caught here and
nowhere else.
"""

import re
import subprocess
import sys

ROUTINES = {  # routine: its memory moves, in order
    "_memcpy": ["cld", "rep movsb"],
    "_memcpy_l": ["cld", "rep movsl", "rep movsb"],
    "_memcpy_q": ["mov (%rsi),%rax", "mov %rax,(%rdi)", "mov (%rsi),%al", "mov %al,(%rdi)"],
    "copy_rep_movsq": ["cld", "rep movsq", "rep movsb"],
    "copy_movq_unrolled": ["mov (%rsi),%rax", "mov 0x8(%rsi),%rdx", "mov 0x10(%rsi),%r8", "mov 0x18(%rsi),%r9",
                           "mov %rax,(%rdi)", "mov %rdx,0x8(%rdi)", "mov %r8,0x10(%rdi)", "mov %r9,0x18(%rdi)",
                           "mov (%rsi),%rax", "mov %rax,(%rdi)", "mov (%rsi),%al", "mov %al,(%rdi)"],
}

# The vector loops: the class of move that defines each, which must be there,
# and the only other classes allowed (their register tails).
CLASSES = {
    "copy_sse2_loop": ({"movdqu xmm"}, {"gpr"}),
    "copy_avx2_loop": ({"vmovdqu ymm", "vzeroupper"}, {"gpr"}),
    "copy_avx512_loop": ({"vmovdqu64 zmm", "vmovdqu8 zmm", "vzeroupper"}, set()),
    "copy_avx2_stream": ({"vmovntdq ymm", "sfence", "vmovdqu ymm", "vzeroupper"}, {"gpr"}),
}


def move_class(move):
    """What kind of move an entry of memory_moves is: 'gpr' for a load or
    store through a general-purpose register, else its mnemonic and the
    width of its vector register."""
    mnemonic, _, operands = move.partition(" ")
    vector = re.search(r"%([xyz]mm)", operands)
    if vector:
        return f"{mnemonic} {vector.group(1)}"
    if mnemonic in ("mov", "movb", "movq", "movl") and "(" in operands:
        return "gpr"
    return move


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
        if mnemonic == "lea":
            continue  # address arithmetic, no access
        if STRING.match(mnemonic) or mnemonic in ("sfence", "lfence", "mfence", "vzeroupper", "vzeroall"):
            moves.append(mnemonic)
        elif "(" in operands or re.search(r"%[xyz]?mm", operands) or mnemonic in ("call", "jmpq", "syscall"):
            moves.append(f"{mnemonic} {operands}")
    return moves if seen else None


def main():
    objdump, program = sys.argv[1:3]
    passed = failed = 0
    for routine in [*ROUTINES, *CLASSES]:
        moves = memory_moves(objdump, program, routine)
        if moves is None:
            continue
        if routine in ROUTINES:
            ok, expected = moves == ROUTINES[routine], ROUTINES[routine]
        else:
            required, allowed = CLASSES[routine]
            found = {move_class(m) for m in moves}
            ok = required <= found and found <= required | allowed
            expected = f"{sorted(required)} and {sorted(allowed)}"
        if ok:
            passed += 1
            print(f"ok:   {routine}: {', '.join(moves)}")
        else:
            failed += 1
            print(f"FAIL: {routine}: expected {expected}, found {moves}")
    if passed + failed == 0:
        print(f"FAIL: {program} holds none of the routines")
        failed = 1
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

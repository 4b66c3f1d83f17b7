#!/usr/bin/env python3
"""The copy routines in a built program execute their stated strategy and
nothing else, read from its disassembly: each routine's moves of memory (its
string instructions, its loads and stores, its use of the direction flag,
of vector registers and of fences) are exactly those listed below, in that
order, or for the loops that only the sweep times, of the classes listed.

    instructions.py OBJDUMP PROGRAM [WAY_RUN]

Every routine named below that the program holds is checked, and at least
one must be.  A routine whose copy is right but is made by other
instructions (a REP MOVSB standing in for the doubleword move, a REP MOVSQ
for the register loop, a 16-byte move in a 32-byte loop) is caught here and
nowhere else.

Given WAY_RUN (tests/way_run), for a program built from the table of ways:
its listing names each way's routine and what the way needs; every one of
those routines must have an entry below and be in the program, and the
processor features its instructions require must be among those its way
needs, so that the sweep never runs an instruction the machine may lack.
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


# The ways that are the C runtime's, by their wrappers in ways.h (the
# linker's names): one call each, into the library, and no move of their own.
CALLS = {
    "_Z11libc_memcpyPvS_x": ["call <memcpy@plt>"],  # libc_memcpy
    "_Z12libc_memmovePvS_x": ["call <memmove@plt>"],  # libc_memmove
}
# In a Windows program: the import's own thunk, and for the other C
# runtimes' memcpy (bench/runtime_ways_windows.cpp) a call through the
# pointer GetProcAddress gave, the memcpy field of each runtime's entry.
CALLS_PE = {
    "_Z11libc_memcpyPvS_x": ["call <memcpy>"],
    "_Z12libc_memmovePvS_x": ["call <memmove>"],
    "_Z15ucrtbase_memcpyPvS_x": ["call *<_ZN12_GLOBAL__N_1L8ucrtbaseE+0x8>"],
    "_Z19vcruntime140_memcpyPvS_x": ["call *<_ZN12_GLOBAL__N_1L12vcruntime140E+0x8>"],
}

# The processor features an instruction requires, by mnemonic and the widest
# vector register it names, in machine::has's names.  A 256-bit integer move
# is AVX's, but the table's ymm ways need "avx2" and so do their moves here;
# "avx" (VZEROUPPER) is what any VEX-encoded way has.  The AVX-512 moves of
# ymm or xmm registers need AVX512VL besides.
REQUIRES: dict[tuple[str, str | None], set[str]] = {
    **{(m, "xmm"): {"sse2"} for m in ("movdqu", "movdqa", "movntdq")},
    **{(m, "xmm"): {"avx"} for m in ("vmovdqu", "vmovdqa", "vmovntdq")},
    **{(m, "ymm"): {"avx2"} for m in ("vmovdqu", "vmovdqa", "vmovntdq")},
    **{(m, "zmm"): {"avx512f"} for m in ("vmovdqu32", "vmovdqu64", "vmovdqa32", "vmovdqa64", "vmovntdq")},
    **{(m, w): {"avx512f", "avx512vl"} for m in ("vmovdqu32", "vmovdqu64", "vmovdqa32", "vmovdqa64")
       for w in ("xmm", "ymm")},
    **{(m, "zmm"): {"avx512bw"} for m in ("vmovdqu8", "vmovdqu16")},
    **{(m, w): {"avx512bw", "avx512vl"} for m in ("vmovdqu8", "vmovdqu16") for w in ("xmm", "ymm")},
    ("kmovw", None): {"avx512f"},
    ("kmovb", None): {"avx512dq"},
    ("kmovd", None): {"avx512bw"},
    ("kmovq", None): {"avx512bw"},
    ("vzeroupper", None): {"avx"},
    ("vzeroall", None): {"avx"},
}
# What a feature named in a way's needs brings with it on every processor.
BRINGS = {"avx2": {"avx"}, "avx512f": {"avx"}}


def required_features(instructions):
    """The features the instructions require, and those of them that are
    vector or mask instructions this table does not know."""
    required, unknown = set(), []
    for text in instructions:
        mnemonic, _, operands = text.partition(" ")
        widths = [w for w in ("zmm", "ymm", "xmm") if f"%{w}" in operands]
        key = (mnemonic, widths[0] if widths else None)
        if key in REQUIRES:
            required |= REQUIRES[key]
        elif widths or mnemonic.startswith(("v", "k")) or re.search(r"%(k[0-7]|mm[0-7])\b", operands):
            unknown.append(text)
    return required, unknown


def covered(needs):
    named = set(needs.split())
    return named.union(*(BRINGS.get(f, set()) for f in named))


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


def disassembly(objdump, program, routine):
    """The routine's instructions up to its return, or None if the program
    has no such routine."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--disassemble={routine}", program],
                         capture_output=True, text=True, check=True).stdout
    instructions, seen = [], False
    for line in out.splitlines():
        if re.match(rf"^[0-9a-f]+ <{re.escape(routine)}>:$", line):
            seen = True
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(.*)$", line)
        if not seen or not m:
            continue
        text = " ".join(m.group(1).split())
        if text.split()[0] == "ret":
            break  # each routine has one return, at its end; padding may follow
        instructions.append(text)
    return instructions if seen else None


def memory_moves(instructions):
    moves = []
    for text in instructions:
        mnemonic, _, operands = text.partition(" ")
        if mnemonic.startswith("rep"):
            mnemonic, _, operands = text.partition(" ")[2].partition(" ")
            mnemonic = "rep " + mnemonic
        if mnemonic == "call":
            operands = re.sub(r"^[0-9a-f]+ ", "", operands)  # the address, which moves with the program
            # through a pointer: the symbol objdump names for it
            operands = re.sub(r"^\*0x[0-9a-f]+\(%rip\)\s+# [0-9a-f]+ (<.*>)$", r"*\1", operands)
        if mnemonic == "lea":
            continue  # address arithmetic, no access
        if STRING.match(mnemonic) or mnemonic in ("sfence", "lfence", "mfence", "vzeroupper", "vzeroall"):
            moves.append(mnemonic)
        elif "(" in operands or re.search(r"%[xyz]?mm", operands) or mnemonic in ("call", "jmpq", "syscall"):
            moves.append(f"{mnemonic} {operands}")
    return moves


def way_list(way_run):
    """The table of ways as way_run lists it: (name, needs, routine)."""
    out = subprocess.run([way_run, "--list"], capture_output=True, text=True, check=True).stdout
    return [tuple(line.split("\t")[:3]) for line in out.splitlines()]


def main():
    objdump, program = sys.argv[1:3]
    header = subprocess.run([objdump, "-f", program], capture_output=True, text=True, check=True).stdout
    calls = CALLS_PE if "pei-x86-64" in header else CALLS
    table = way_list(sys.argv[3]) if len(sys.argv) > 3 else []
    passed = failed = 0
    for name, _, routine in table:
        if routine not in {*ROUTINES, *CLASSES, *calls}:
            failed += 1
            print(f"FAIL: {routine}, the routine of {name}, has no entry here")
    for routine in [*ROUTINES, *CLASSES, *calls]:
        instructions = disassembly(objdump, program, routine)
        if instructions is None:
            if any(routine == r for _, _, r in table):
                failed += 1
                print(f"FAIL: {routine} is in the table of ways but not in {program}")
            continue
        moves = memory_moves(instructions)
        if routine in calls:
            # A compiled wrapper may keep a frame (the sanitizers' builds do),
            # saving and restoring registers on the stack: not moves of the copy.
            moves = [m for m in moves if not re.search(r"\(%r[bs]p\)", m)]
            ok, expected = moves == calls[routine], calls[routine]
        elif routine in ROUTINES:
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
        for name, needs, _ in (w for w in table if w[2] == routine):
            required, unknown = required_features(instructions)
            missing = sorted(required - covered(needs))
            if missing or unknown:
                failed += 1
                problems = [f"{routine} also requires {' '.join(missing)}"] if missing else []
                problems += [f"no features are known here for {', '.join(unknown)}"] if unknown else []
                print(f"FAIL: {name} needs \"{needs}\", but " + "; ".join(problems))
            else:
                passed += 1
                print(f"ok:   {name} needs \"{needs}\", {routine} requires {sorted(required) or 'nothing'}")
    if passed + failed == 0:
        print(f"FAIL: {program} holds none of the routines")
        failed = 1
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

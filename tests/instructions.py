#!/usr/bin/env python3
"""The copy routines in a built program execute their stated strategy and
nothing else, read from its disassembly: each routine's moves of memory (its
string instructions, its loads and stores, its use of the direction flag,
of vector registers, masks and fences) are exactly those its strategy in the
table of ways (bench/ways/x86_64/ways.json, read by way_table.py) gives,
each step's once, in the order of its code.

    instructions.py OBJDUMP PROGRAM [WAY_RUN]

Every routine of the table that the program holds is checked, and at least
one must be.  A routine whose copy is right but is made by other
instructions (a REP MOVSB standing in for the doubleword move, a REP MOVSQ
for the register loop, a 16-byte move in a 32-byte loop) is caught here and
nowhere else.

Given WAY_RUN (tests/way_run), for a program built from the table of ways:
its listing names each way's routine and what the way needs; every one of
those routines must have a strategy or be a call below and be in the
program, and the processor features its instructions require must be among
those its way needs, so that the sweep never runs an instruction the
machine may lack.
"""

import re
import subprocess
import sys

import way_table

# The ways that are the C runtime's, by their wrappers in ways.h (the
# linker's names): one call each, into the library, and no move of their own.
CALLS = {
    "_Z11libc_memcpyPvS_x": ["call <memcpy@plt>"],  # libc_memcpy
    "_Z12libc_memmovePvS_x": ["call <memmove@plt>"],  # libc_memmove
}
# In a Windows program: the import's own thunk, and for the other C
# runtimes' memcpy (bench/windows/runtime_ways.cpp) a call through the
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
    strategies = {row["routine"]: way_table.listing(row["strategy"]) for row in way_table.rows() if row["strategy"]}
    table = way_list(sys.argv[3]) if len(sys.argv) > 3 else []
    passed = failed = 0
    for name, _, routine in table:
        if routine not in {*strategies, *calls}:
            failed += 1
            print(f"FAIL: {routine}, the routine of {name}, has no strategy in {way_table.TABLE} and is no call here")
    for routine in [*strategies, *calls]:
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
        else:
            moves = [m[0] for m in (way_table.move(text, None) for text in instructions) if m]
            ok, expected = moves == strategies[routine], strategies[routine]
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

"""A gdb command that single-steps a copy routine through every call a
program makes to it and prints what each call executed:

    gdb -batch -nx -x moves.py -ex 'trace-moves ROUTINE PROGRAM ARGS...'

First one line "trace ROUTINE PROGRAM ARGS...".  Then for each call, one
line "moves " and a JSON object: the count (%rdx) and dest (%rdi) the call
was entered with, whether it returned, and "steps", every instruction run
from its entry to its return as [text, value]: for a REP string move the
count in %rcx as it began, for a move under a mask {%kN} the mask, else
null.  Last, when the program has exited, one line "exit " and its status.

Single-stepping stops after every iteration of a REP string instruction, at
the same address; those stops are one execution of it, and are taken as
one here.  A mask is the one the routine loaded into %kN from a general
register (KMOVQ %rax,%k1), read from that register: gdb 13 reads the
AVX-512 registers from the kernel's XSAVE image at offsets that not every
processor uses (on a Zen 4 it finds %k1 zero and the upper half of %zmm0
empty), and reads the general registers right everywhere.
"""

import json
import re

import gdb

MOST_STEPS = 100000  # a routine still running after this many never returns
KMOV_FROM_GPR = re.compile(r"^kmov([bwdq]) %([a-z0-9]+),%k([0-7])$")


def register(frame, name):
    return int(frame.read_register(name)) & (1 << 64) - 1


def trace_call():
    frame = gdb.selected_frame()
    arch = frame.architecture()
    entry_sp = register(frame, "rsp")
    call = {"count": register(frame, "rdx"), "dest": register(frame, "rdi"), "returned": False, "steps": []}
    last_pc, masks = None, {}
    for _ in range(MOST_STEPS):
        frame = gdb.selected_frame()
        pc = frame.pc()
        text = " ".join(arch.disassemble(pc)[0]["asm"].split())
        if not (pc == last_pc and text.startswith("rep")):
            value = None
            if text.startswith("rep"):
                value = register(frame, "rcx")
            elif "{%k" in text:
                value = masks.get(text.split("{%k")[1][0])
            call["steps"].append([text, value])
            load = KMOV_FROM_GPR.match(text)
            if load:
                bits = {"b": 8, "w": 16, "d": 32, "q": 64}[load.group(1)]
                masks[load.group(3)] = register(frame, load.group(2)) & (1 << bits) - 1
        last_pc = pc
        returning = text.split()[0] == "ret" and register(frame, "rsp") == entry_sp
        gdb.execute("stepi", to_string=True)
        if returning:
            call["returned"] = True
            break
    return call


class TraceMoves(gdb.Command):
    """trace-moves ROUTINE PROGRAM ARGS...: run PROGRAM with ARGS and print
    what each call of ROUTINE executed."""

    def __init__(self):
        super().__init__("trace-moves", gdb.COMMAND_RUNNING)

    def invoke(self, argument, from_tty):
        routine, program, args = (argument.split(None, 2) + [""])[:3]
        print(f"trace {argument}", flush=True)
        gdb.execute("delete")
        gdb.execute(f"file {program}", to_string=True)
        gdb.execute(f"set args {args}")
        entry = gdb.Breakpoint(f"*{routine}", internal=True)
        gdb.execute("run", to_string=True)
        while gdb.selected_inferior().pid and entry.hit_count:
            print("moves " + json.dumps(trace_call()), flush=True)
            hits = entry.hit_count
            gdb.execute("continue", to_string=True)
            if gdb.selected_inferior().pid and entry.hit_count == hits:
                break
        if gdb.selected_inferior().pid:  # stopped, but not at the routine: a signal
            print(f"exit stopped at {gdb.selected_frame().pc():#x}", flush=True)
            gdb.execute("kill")
        else:
            print(f"exit {gdb.parse_and_eval('$_exitcode')}", flush=True)


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set debuginfod enabled off")
gdb.execute("set disable-randomization off")
gdb.execute("set suppress-cli-notifications on")
TraceMoves()

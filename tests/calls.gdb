# Traces every call copybench makes to the clock and to a copy routine,
# with the arguments as the program's own names:
#   timespec_get start|end BASE
#   ROUTINE dest|? str|? COUNT
# and, on entry to the first two routines, where the buffers lie and how
# many of their pages are in memory, read from the running process:
#   buffer str|dest at page offset N, spans N pages, N resident
# The clock and memcpy are caught at their PLT entries, so only the
# program's own calls count, not the C library's internal ones.
set pagination off
set confirm off

define trace_copy
  printf "%s %s %s %lld\n", $arg0, ($rdi == (long)&dest ? "dest" : "?"), ($rsi == (long)&str ? "str" : "?"), $rdx
end

python
def buffer_pages(name):
    addr = int(gdb.parse_and_eval("(long)&" + name))
    size = int(gdb.parse_and_eval("sizeof(" + name + ")"))
    pages = range(addr // 4096, (addr + size + 4095) // 4096)
    resident = 0
    with open("/proc/%d/pagemap" % gdb.selected_inferior().pid, "rb") as f:
        for page in pages:
            f.seek(page * 8)
            entry = int.from_bytes(f.read(8), "little")
            resident += (entry >> 63) & 1 or (entry >> 62) & 1  # present or swapped
    print("buffer %s at page offset %d, spans %d pages, %d resident" % (name, addr % 4096, len(pages), resident))
end

define trace_buffers
  python buffer_pages("str"); buffer_pages("dest")
end

break *'timespec_get@plt'
commands
  silent
  printf "timespec_get %s %d\n", ($rdi == (long)&start ? "start" : ($rdi == (long)&end ? "end" : "?")), $rsi
  continue
end
break _memcpy
commands
  silent
  trace_buffers
  trace_copy "_memcpy"
  continue
end
break _memcpy_l
commands
  silent
  trace_buffers
  trace_copy "_memcpy_l"
  continue
end
break _memcpy_q
commands
  silent
  trace_copy "_memcpy_q"
  continue
end
break *'memcpy@plt'
commands
  silent
  trace_copy "memcpy"
  continue
end
run

# Traces every call copybench makes to the clock and to a copy routine,
# with the arguments as the program's own names:
#   timespec_get start|end BASE
#   ROUTINE dest|? str|? COUNT
# The clock and memcpy are caught at their PLT entries, so only the
# program's own calls count, not the C library's internal ones.
set pagination off
set confirm off

define trace_copy
  printf "%s %s %s %lld\n", $arg0, ($rdi == (long)&dest ? "dest" : "?"), ($rsi == (long)&str ? "str" : "?"), $rdx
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
  trace_copy "_memcpy"
  continue
end
break _memcpy_l
commands
  silent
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

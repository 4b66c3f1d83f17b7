#!/bin/sh
# The program is built with the platform's usual hardening: a position-
# independent executable, a non-executable stack (the assembler unit must
# say it needs none) and relocations made read-only after start-up.
set -u
bin=$1
fail=0
check() { # what, command that must succeed
	what=$1; shift
	if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}
check "position-independent executable" sh -c "readelf -hW '$bin' | grep -Eq 'Type:[[:space:]]+DYN'"
check "stack not executable" sh -c "readelf -lW '$bin' | grep -Eq 'GNU_STACK([[:space:]]+0x[0-9a-f]+){5}[[:space:]]+RW[[:space:]]'"
check "read-only relocations" sh -c "readelf -lW '$bin' | grep -q GNU_RELRO"
check "bound at start-up (full RELRO)" sh -c "readelf -dW '$bin' | grep -Eq 'BIND_NOW|FLAGS_1.*NOW'"
exit $fail

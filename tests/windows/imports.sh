#!/bin/sh
# copybench.exe runs on a stock 64-bit Windows 10 or 11: it imports only from
# Windows itself and the Universal C Runtime (no msvcrt.dll, no DLL of the
# compiler's own), and its start-up does not expand wildcards.
#   imports.sh OBJDUMP NM EXE [msvcrt]
# With msvcrt, as copybench-sweep.exe is built: Windows itself and msvcrt.dll
# only, and no wildcards expanded either.
set -u
objdump=$1 nm=$2 exe=$3 runtime=${4:-ucrt}
fail=0
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports:" $dlls
[ -n "$dlls" ] || { echo "FAIL: no imports read"; exit 1; }
for dll in $dlls; do
	case $(printf %s "$dll" | tr A-Z a-z) in
	kernel32.dll) ;;
	api-ms-win-crt-*.dll | ucrtbase.dll) [ "$runtime" = ucrt ] || { echo "FAIL: imports $dll"; fail=1; } ;;
	msvcrt.dll) [ "$runtime" = msvcrt ] || { echo "FAIL: imports $dll"; fail=1; } ;;
	*) echo "FAIL: imports $dll"; fail=1 ;;
	esac
done
if [ "$runtime" = ucrt ]; then
	printf '%s\n' "$dlls" | grep -qi '^api-ms-win-crt-stdio' || { echo "FAIL: printf is not the UCRT's"; fail=1; }
fi
# _dowildcard lives in zero-filled storage when wildcards are not expanded.
flag=$("$nm" "$exe" | awk '$3 == "_dowildcard" { print $2 }')
case $flag in
[Bb]) echo "ok: _dowildcard is zero" ;;
*) echo "FAIL: _dowildcard is initialised ($flag): the start-up expands wildcards"; fail=1 ;;
esac
exit $fail

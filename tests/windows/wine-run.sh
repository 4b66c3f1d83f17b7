#!/bin/sh
# Runs one Windows test program under Wine, for CTest:
#   wine-run.sh WINE64 PREFIX PROGRAM [ARGS...]
# Wine's messages are off (WINEDEBUG=-all, unless WINEDEBUG is set), so a
# run that Wine itself ends says nothing.  When the run fails, this says how
# it ended and runs the program once more with Wine's errors shown; that
# run only explains, the status before it stays the test's.
set -u
wine64=$1
export WINEPREFIX="$2"
shift 2
WINEDEBUG=${WINEDEBUG:--all} "$wine64" "$@"
status=$?
[ "$status" -eq 0 ] && exit 0

# Wine turns a fault in the program into its exit code (5 for an access
# violation); a SIGSEGV or SIGBUS that ends Wine's own process is Wine
# failing before or after the program, about once in a few thousand starts
# under load: that run says nothing of the program, so it runs once more.
if [ "$status" -eq 139 ] || [ "$status" -eq 135 ]; then
	echo "wine-run: Wine itself ended by a signal (status $status) running $1; running it once more" >&2
	WINEDEBUG=${WINEDEBUG:--all} "$wine64" "$@"
	status=$?
	[ "$status" -eq 0 ] && exit 0
fi

# The shell reports a process a signal ended as 128 plus the signal.
how="exit code $status"
if [ "$status" -gt 128 ] && sig=$(kill -l "$status" 2>/dev/null); then
	how="status $status: SIG$sig, if a signal ended it"
fi
{
	echo "wine-run: $1 ended with $how; once more, with WINEDEBUG=err+all:"
	WINEDEBUG=err+all "$wine64" "$@" 2>&1
	echo "wine-run: that run ended with status $?"
} >&2
exit "$status"

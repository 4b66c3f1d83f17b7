#!/bin/sh
# One Wine session for a whole test run:
#   wine-session.sh WINE64 WINESERVER PREFIX start|stop
# start makes the prefix if it is new and keeps one wineserver running, so
# that each test's Wine process starts in a fraction of a second instead of
# starting a server of its own; stop ends that server.
#
# The server and the processes wineboot leaves running outlive this script,
# so none of them may hold the test's output open: CTest would wait for
# them.  Their output goes to a log, shown if the start fails.
set -eu
wine64=$1 wineserver=$2
export WINEPREFIX="$3" WINEDEBUG=-all
case $4 in
start)
	mkdir -p "$WINEPREFIX"
	log=$WINEPREFIX/session.log
	# A server for the prefix may be up already: one that a run of the .exe
	# keeps for a few seconds after it, or an interrupted test run's.  A
	# second one cannot start beside it, so this one is used as it is (and
	# when it ends, each Wine process starts its own); waiting for it could
	# wait for ever, as a server no process has used yet does not end.
	"$wineserver" -p30 </dev/null >"$log" 2>&1 || echo "(a server for $WINEPREFIX is up already: using it)" >>"$log"
	if ! "$wine64" wineboot --init </dev/null >>"$log" 2>&1; then
		cat "$log" >&2
		exit 1
	fi
	;;
stop)
	"$wineserver" -k </dev/null >/dev/null 2>&1 || true
	;;
esac

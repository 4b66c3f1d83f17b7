#!/bin/sh
# The Wine session starts even when a server for its prefix is already up,
# as one is for a few seconds after any run of a program in it.
#   wine_session_test.sh WINE64 WINESERVER
set -u
wine64=$1 wineserver=$2
here=$(dirname "$0")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/copybench-wine-XXXXXX")
trap 'WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1; rm -rf "$prefix"' EXIT
WINEPREFIX="$prefix" "$wineserver" -p2 </dev/null >/dev/null 2>&1 || { echo "FAIL: no first server"; exit 1; }
if sh "$here/wine-session.sh" "$wine64" "$wineserver" "$prefix" start; then
	echo "ok: the session started beside a running server"
else
	echo "FAIL: the session did not start beside a running server"
	exit 1
fi

#!/bin/sh
# Each manual page renders without a single warning from groff.
set -u
fail=0
for page in "$@"; do
	warnings=$(groff -ww -z -man "$page" 2>&1)
	if [ -n "$warnings" ]; then
		echo "FAIL: $page:"; echo "$warnings"; fail=1
	else
		echo "ok: $page"
	fi
done
exit $fail

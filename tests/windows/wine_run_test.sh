#!/bin/sh
# wine-run.sh with a stand-in for Wine that ends as told, run after run:
# only Wine's own death by a signal earns a second run whose status counts.
#   wine_run_test.sh WINE_RUN
set -u
launcher=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0

# case: the stand-in's ends, one per run ("ok", "segv" or an exit code); the
# status the launcher must give
check() {
	ends=$1 want=$2
	printf '%s\n' $ends >"$dir/ends"
	: >"$dir/runs"
	cat >"$dir/wine" <<'STANDIN'
#!/bin/sh
here=$(dirname "$0")
echo run >>"$here/runs"
end=$(sed -n "$(wc -l <"$here/runs")p" "$here/ends")
case $end in
ok) exit 0 ;;
segv) kill -SEGV $$ ;;
*) exit "$end" ;;
esac
STANDIN
	chmod +x "$dir/wine"
	sh "$launcher" "$dir/wine" "$dir/prefix" program.exe >"$dir/out" 2>&1
	got=$?
	if [ "$got" -ne "$want" ]; then
		echo "FAIL: Wine ending '$ends' gave status $got, not $want:"
		cat "$dir/out"
		fails=$((fails + 1))
	fi
}

check "ok" 0
check "segv ok" 0    # Wine's own crash: the second run's status counts
check "5 ok" 5       # the program's fault: the first status stays
check "segv segv segv" 139
check "segv 5 ok" 5
[ "$fails" -eq 0 ] && echo "wine-run: every ending gave the status it must"
exit "$fails"

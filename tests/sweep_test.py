#!/usr/bin/env python3
"""Runs copybench-sweep briefly and checks what it reports.

    sweep_test.py run SWEEP OUT.json
        every way is there, warm and cold, aligned and odd; no benchmark
        reported an error; every throughput is positive; cycles per byte is
        there exactly when the run says it could count cycles.
    sweep_test.py broken SWEEP-WITH-BROKEN-WAY OUT.json
        the way that drops a byte is reported as an error with no number,
        the run exits non-zero, and the real ways still measure.
"""

import json
import subprocess
import sys

WAYS = {"rep_movsb", "rep_movsd", "movq_loop", "memcpy"}
failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def sweep(program, out, pattern):
    run = subprocess.run([program, "--benchmark_filter=" + pattern, "--benchmark_min_time=0.001",
                          "--benchmark_repetitions=2", "--benchmark_out=" + out,
                          "--benchmark_out_format=json"],
                         capture_output=True, text=True, timeout=300)
    try:
        with open(out, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        sys.exit(f"FAIL: the JSON output does not parse: {e}\n{run.stderr}")
    return run, doc


def fields(entry):
    """(kind, way, placement, size) of a benchmark's name."""
    parts = entry["run_name"].split("/")
    return parts[0], parts[1], parts[2], int(parts[3])


def main():
    mode, program, out = sys.argv[1:4]
    if mode == "run":
        run, doc = sweep(program, out,
                         "^(warm/[a-z_]+/(aligned|odd)/(1|13|4096|65535)|cold/[a-z_]+/aligned/65536/manual_time)$")
        runs = doc.get("benchmarks", [])
        check(run.returncode == 0, "exit status 0" + (f" (was {run.returncode}: {run.stderr})" if run.returncode else ""))
        check(len(runs) > 0, "benchmarks reported")
        seen = {(k, w, p) for k, w, p, _ in map(fields, runs)}
        for kind, placements in (("warm", ("aligned", "odd")), ("cold", ("aligned",))):
            for p in placements:
                missing = {w for w in WAYS if (kind, w, p) not in seen}
                check(not missing, f"{kind} {p}: every way present (missing: {sorted(missing)})")
        errors = [r["name"] for r in runs if r.get("error_occurred")]
        check(not errors, f"no benchmark reported an error ({errors})")
        rates = [r for r in runs if r.get("aggregate_name") not in ("stddev", "cv")]
        bad = [r["name"] for r in rates if not r.get("bytes_per_second", 0) > 0]
        check(not bad, f"every throughput is positive ({bad})")
        check(any(r.get("aggregate_name") == "median" for r in runs), "medians of the repetitions reported")
        counted = doc["context"].get("cycles_per_byte", "").startswith("CPU cycles")
        warm = [r for r in rates if r["run_name"].startswith("warm/")]
        with_cycles = [r for r in warm if r.get("cycles_per_byte", 0) > 0]
        check(len(with_cycles) == (len(warm) if counted else 0),
              f"cycles_per_byte on {'every' if counted else 'no'} warm benchmark "
              f"({len(with_cycles)} of {len(warm)}; context: {doc['context'].get('cycles_per_byte')!r})")
    elif mode == "broken":
        run, doc = sweep(program, out, "^warm/(broken_copy|memcpy)/(aligned|odd)/(1|13|65536)$")
        runs = doc.get("benchmarks", [])
        broken = [r for r in runs if "/broken_copy/" in r["run_name"]]
        others = [r for r in runs if "/broken_copy/" not in r["run_name"]]
        check(run.returncode != 0, f"non-zero exit status (was {run.returncode})")
        check("wrong copy" in run.stderr, "the wrong copy is named on stderr" + ("" if "wrong copy" in run.stderr else f": {run.stderr}"))
        check(len(broken) > 0 and all(r.get("error_occurred") for r in broken),
              "every broken-way benchmark reported an error")
        check(all("wrong at byte" in r.get("error_message", "") for r in broken),
              "the error says where the copy is wrong")
        check(not any("bytes_per_second" in r or r.get("iterations", 0) for r in broken),
              "no number for a wrong copy")
        check(len(others) > 0 and all(not r.get("error_occurred") and r.get("bytes_per_second", 0) > 0
                                      for r in others if r.get("aggregate_name") not in ("stddev", "cv")),
              "the real way beside it still measures")
    else:
        sys.exit(f"usage: {sys.argv[0]} run|broken SWEEP OUT.json")
    print("all checks passed" if not failures else f"{len(failures)} checks failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

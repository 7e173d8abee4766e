#!/usr/bin/env bash
# The figures for a tool that floods its output, measured with GNU time's maximum resident set
# size: bench/flood_figures.sh [BUILD_DIR]
#   - flood: trell_fault writes both streams as fast as it can for the live start's whole 3 s;
#     the case must end within its limit + 1 s and the program's peak RSS stay under 256 MiB;
#   - huge output: 2.3 GB on standard output, then an end marker, then exit 1; the report must
#     show the marker (the tail is kept) and say how many bytes it left out, with the peak RSS
#     under 512 MiB.
# BUILD_DIR defaults to build-bench (a Release build, as scripts/bench uses). Exits 1 when a
# figure misses its goal, so a regression cannot pass unnoticed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
[[ -x /usr/bin/time ]] || { echo "GNU time is missing: scripts/install-deps --bench" >&2; exit 2; }
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  "$root/scripts/configure" "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target file_drop_integration_fault \
  --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
program="$build/tests/file_drop_integration_fault"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# run NAME FAULT CASE [ENV...]: the program on one case against one fault, under GNU time; the
# JSON events go to NAME.json, "seconds kilobytes" to NAME.time.
run() {
  local name=$1 fault=$2 case_name=$3
  shift 3
  env TRELL_FAULT="$fault" "$@" /usr/bin/time -f '%e %M' -o "$results/$name.time" \
    "$program" --exact "$case_name" --format json >"$results/$name.json" || true
}

run flood flood stale_signoff_md_does_not_kill_fresh_live_start
run huge huge_output psyche_download_appends_pending_commune TRELL_FAULT_BYTES=2300000000

python3 - "$results" <<'PY'
import json, re, sys
results = sys.argv[1]

def figures(name):
    seconds, kilobytes = open(f"{results}/{name}.time").read().split()[-2:]
    events = [json.loads(line) for line in open(f"{results}/{name}.json")]
    case = next(event for event in events if event.get("event") in ("passed", "failed"))
    return float(seconds), int(kilobytes) / 1024, case

rows, missed = [], 0
def row(figure, measured, goal, met):
    global missed
    missed += not met
    rows.append(f"| {figure} | {measured} | {goal} | {'yes' if met else 'NO'} |")

seconds, mib, case = figures("flood")
row("flood for the live start's 3 s: the case's time", f"{case['duration_s']:.2f} s",
    "within 3 s + 1 s", case["duration_s"] <= 4.0)
row("flood: the case passes (the block came first)", case["event"], "passed",
    case["event"] == "passed")
row("flood: the program's peak RSS", f"{mib:.0f} MiB", "under 256 MiB", mib < 256)

seconds, mib, case = figures("huge")
report = case.get("report", "")
omitted = re.search(r"\n\[(\d+) bytes not shown\]\n", report)
row("2.3 GB then a marker: the marker in the report",
    "shown" if "HUGE-OUTPUT-END" in report else "missing", "shown", "HUGE-OUTPUT-END" in report)
row("2.3 GB then a marker: bytes said to be left out",
    omitted.group(1) if omitted else "nothing said", "said", omitted is not None)
row("2.3 GB then a marker: the program's peak RSS", f"{mib:.0f} MiB", "under 512 MiB", mib < 512)
row("2.3 GB then a marker: the whole run", f"{seconds:.1f} s", "(measured only)", True)

print("| figure | measured | goal | met |\n|---|---|---|---|")
print("\n".join(rows))
sys.exit(1 if missed else 0)
PY

#!/usr/bin/env bash
# The figures for a tool that floods its output or its spool, measured with GNU time's maximum
# resident set size: bench/flood_figures.sh [BUILD_DIR]
#   - flood: trell_fault writes both streams as fast as it can for the live start's whole 3 s,
#     with "y\n" and with 0xFF (no UTF-8 at all); the case must end within its limit + 1 s (+ 2 s
#     in a Debug build) and the program's peak RSS stay under 256 MiB;
#   - huge output: 2.3 GB on standard output, then an end marker, then exit 1; the report must
#     show the marker (the tail is kept) and say how many bytes it left out, with the peak RSS
#     under 512 MiB;
#   - huge spool: messages a view giving 100 000 ids a 1 MB body each, read in id order and, in a
#     second spool, with ids SQLite must sort; the case must fail within 6 s with its read noted
#     cut short, the peak RSS under 256 MiB.
# BUILD_DIR defaults to build-release (the release preset, as scripts/bench uses); give build for
# the Debug figures. CMAKE_BUILD_PARALLEL_LEVEL caps the build's jobs (default: nproc).
# Exits 1 when a figure misses its goal, so a regression cannot pass unnoticed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-release}
[[ -x /usr/bin/time ]] || { echo "GNU time is missing: scripts/install-deps --bench" >&2; exit 2; }
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  if [[ "$build" == "$root/build-release" ]]; then
    "$root/scripts/configure" release
  else
    "$root/scripts/configure" "$build" -DCMAKE_BUILD_TYPE=Release
  fi
fi
cmake --build "$build" --target file_drop_integration_fault \
  --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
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
run flood_invalid flood_invalid stale_signoff_md_does_not_kill_fresh_live_start
run huge huge_output psyche_download_appends_pending_commune TRELL_FAULT_BYTES=2300000000
run spool spool_huge_bodies scan_emits_file_drop_event
run spool_sort spool_huge_sort scan_emits_file_drop_event

python3 - "$results" "${build_type:-unset}" <<'PY'
import json, re, sys
results, build_type = sys.argv[1], sys.argv[2]
flood_grace = 2.0 if build_type == "Debug" else 1.0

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

for name, what in (("flood", "flood"), ("flood_invalid", "0xFF flood")):
    seconds, mib, case = figures(name)
    row(f"{what} for the live start's 3 s: the case's time", f"{case['duration_s']:.2f} s",
        f"within 3 s + {flood_grace:.0f} s", case["duration_s"] <= 3.0 + flood_grace)
    row(f"{what}: the case passes (the block came first)", case["event"], "passed",
        case["event"] == "passed")
    row(f"{what}: the program's peak RSS", f"{mib:.0f} MiB", "under 256 MiB", mib < 256)

seconds, mib, case = figures("huge")
report = case.get("report", "")
omitted = re.search(r"\n\[(\d+) bytes not shown\]\n", report)
row("2.3 GB then a marker: the marker in the report",
    "shown" if "HUGE-OUTPUT-END" in report else "missing", "shown", "HUGE-OUTPUT-END" in report)
row("2.3 GB then a marker: bytes said to be left out",
    omitted.group(1) if omitted else "nothing said", "said", omitted is not None)
row("2.3 GB then a marker: the program's peak RSS", f"{mib:.0f} MiB", "under 512 MiB", mib < 512)
row("2.3 GB then a marker: the whole run", f"{seconds:.1f} s", "(measured only)", True)

for name, what, cut in (("spool", "1 MB bodies in id order", "bytes of bodies"),
                       ("spool_sort", "1 MB bodies to sort", "bytes of a temporary file")):
    seconds, mib, case = figures(name)
    noted = any(note.startswith("spool read cut short") and note.endswith(cut)
                for note in case.get("notes", []))
    row(f"spool of {what}: the whole run", f"{seconds:.2f} s", "within 6 s",
        seconds <= 6.0 and case["event"] == "failed")
    row(f"spool of {what}: the read noted cut short", "noted" if noted else "not noted",
        f"noted ({cut})", noted)
    row(f"spool of {what}: the program's peak RSS", f"{mib:.0f} MiB", "under 256 MiB", mib < 256)

print(f"build: {build_type}")
print("| figure | measured | goal | met |\n|---|---|---|---|")
print("\n".join(rows))
sys.exit(1 if missed else 0)
PY

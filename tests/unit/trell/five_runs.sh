#!/usr/bin/env bash
# Runs trell the way the end-to-end program does, in throw-away homes, and checks what each run
# must leave. Usage: five_runs.sh PATH_TO_TRELL
set -uo pipefail
trell=$(realpath "$1")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Makes a sandbox home with the host agent's layout and the given drops; prints its path.
sandbox() {
  local home
  home=$(mktemp -d)
  mkdir -p "$home/.claude/plugins" "$home/work/.claude"
  printf '{"ids":[],"last_used":""}' >"$home/.claude/LIVE_AGENT_IDS.json"
  echo "$home"
}

# run HOME LIMIT ARGS...: runs trell in HOME/work with the sandbox environment, killed at LIMIT.
run() {
  local home=$1 limit=$2
  shift 2
  (cd "$home/work" && HOME=$home USERPROFILE=$home QEL_HOME=$home/.qel QEL_TRAMPOLINE_GUARD=1 \
    timeout -s KILL "$limit" "$trell" "$@" </dev/null >"$home/out" 2>"$home/err")
  echo $? >"$home/rc"
}

undelivered() { sqlite3 "$1/.qel/trellery/$2-psyche/spool.db" \
  "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC"; }

id=scan1-$$-1
home=$(sandbox)
printf 'phase 30 scan-emit test body' >"$home/work/.claude/$id-commune.md"
start=$(date +%s)
run "$home" 15 poll "$id" listen --setup --timeout 800 --pulse-interval 3
[[ $(cat "$home/rc") == 0 ]] || fail "scan: rc $(cat "$home/rc") $(cat "$home/err")"
(($(date +%s) - start < 5)) || fail "scan: too slow"
undelivered "$home" "$id" | grep 'type="file_drop"' | grep -q 'kind="commune"' || fail "scan: no event"
rm -rf "$home"

id=sgnf-$$-2
home=$(sandbox)
printf 'phase 30 e2e signoff body' >"$home/work/.claude/$id-signoff.md"
run "$home" 15 poll "$id" listen --setup --timeout 800
[[ $(cat "$home/rc") == 0 ]] || fail "signoff: rc $(cat "$home/rc")"
grep -q 'signoff dropped' "$home/err" || fail "signoff: no confirmation"
undelivered "$home" "$id" | grep 'type="file_drop"' | grep -q 'kind="signoff"' || fail "signoff: no event"
rm -rf "$home"

id=psdl-$$-3
home=$(sandbox)
printf 'delta content for SC6' >"$home/work/.claude/$id-commune.md"
run "$home" 10 live psyche-download "$id"
context=$home/.qel/psyches/tracked/agents/$id/live_context.md
[[ $(cat "$home/rc") == 0 ]] || fail "download: rc $(cat "$home/rc")"
for file in "$home/out" "$context"; do
  grep -qF '## Pending Commune (written ' "$file" || fail "download: no header in $file"
  grep -qF 'delta content for SC6' "$file" || fail "download: no body in $file"
done
[[ ! -e $home/work/.claude/$id-commune.md ]] || fail "download: drop left"
rm -rf "$home"

id=psdl2-$$-4
home=$(sandbox)
printf 'commune body one' >"$home/work/.claude/$id-commune.md"
printf 'signoff body two' >"$home/work/.claude/$id-signoff.md"
run "$home" 10 live psyche-download "$id"
context=$home/.qel/psyches/tracked/agents/$id/live_context.md
[[ $(cat "$home/rc") == 0 ]] || fail "both: rc $(cat "$home/rc")"
for file in "$home/out" "$context"; do
  c=$(grep -boF '## Pending Commune (written ' "$file" | head -1 | cut -d: -f1)
  s=$(grep -boF '## Pending Signoff (written ' "$file" | head -1 | cut -d: -f1)
  [[ -n $c && -n $s && $c -lt $s ]] || fail "both: order in $file"
  grep -qF 'commune body one' "$file" && grep -qF 'signoff body two' "$file" || fail "both: bodies"
done
[[ ! -e $home/work/.claude/$id-commune.md && ! -e $home/work/.claude/$id-signoff.md ]] ||
  fail "both: drops left"
rm -rf "$home"

id=stalesig-$$-5
home=$(sandbox)
printf 'gen42-stale-signoff-body-marker-XYZ' >"$home/work/.claude/$id-signoff.md"
run "$home" 3 live start "$id" --period 60
[[ ! -e $home/work/.claude/$id-signoff.md ]] || fail "stale: drop left"
grep -qF "<trell_pending_signoff id=\"$id\"" "$home/out" || fail "stale: no opening marker"
grep -qF 'gen42-stale-signoff-body-marker-XYZ' "$home/out" || fail "stale: no body"
grep -qF '</trell_pending_signoff>' "$home/out" || fail "stale: no closing marker"
! grep -qF 'signoff dropped' "$home/err" || fail "stale: teardown taken"
rm -rf "$home"

((failures == 0)) && echo "five runs: all passed"
exit $((failures > 0))

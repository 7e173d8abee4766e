#!/bin/sh
# The end-to-end case psyche_download_appends_pending_commune written as a bare POSIX shell script,
# the peer scripts/bench times the program's own run of that case against:
#   bench/download_case.sh TRELL
# It lays out a sandbox home with the host agent's files, leaves one commune drop in the project's
# .claude directory, runs `TRELL live psyche-download AGENT` there under a 10 s limit, and checks
# what the case checks: exit status 0, the pending-commune header and the body on standard output,
# the drop gone, and the context file holding both. Exits 0 when every check holds, 1 naming the
# first that failed. The sandbox is removed however the script ends.
set -eu

trell=${1:?usage: bench/download_case.sh TRELL}
body="delta content for SC6"
header="## Pending Commune (written "

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.claude/plugins" "$home/work/.claude"
printf '{"env":{"TRELL":"%s","LIVE":"%s live"},"hooks":{}}' "$trell" "$trell" \
  >"$home/.claude/settings.json"
printf '{"ids":[],"last_used":""}' >"$home/.claude/LIVE_AGENT_IDS.json"

agent="psdl-$$-$(date +%s%N)"
drop="$home/work/.claude/$agent-commune.md"
printf '%s' "$body" >"$drop"

fail() {
  echo "download_case: $*" >&2
  exit 1
}

status=0
output=$(cd "$home/work" && HOME="$home" USERPROFILE="$home" QEL_HOME="$home/.qel" \
  QEL_TRAMPOLINE_GUARD=1 timeout 10 "$trell" live psyche-download "$agent" 2>"$home/stderr") ||
  status=$?
[ "$status" -eq 0 ] || fail "psyche-download exited $status: $(cat "$home/stderr")"
case $output in *"$header"*) ;; *) fail "no pending-commune header on stdout" ;; esac
case $output in *"$body"*) ;; *) fail "no commune body on stdout" ;; esac
[ ! -e "$drop" ] || fail "the drop is still at $drop"
context="$home/.qel/psyches/tracked/agents/$agent/live_context.md"
[ -f "$context" ] || fail "no context file at $context"
grep -qF "$header" "$context" || fail "no pending-commune header in the context"
grep -qF "$body" "$context" || fail "no commune body in the context"

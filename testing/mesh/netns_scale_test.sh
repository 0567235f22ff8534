#!/bin/bash
# A host and 40 members, each in its own network namespace on one bridge,
# started at once through quorvel-mesh-harness (testing/mesh/scale_lib.sh):
# all join, every member gets a direct link to every other, every member
# pings every other, and one broadcast reaches all. Deadlines are generous
# and only bound a hang; speed is the scale benchmark's business.
# Needs root; exits 77 (skipped) without it. Everything it creates carries
# this shell's pid and is removed on every exit path.
set -u

BIN=${1:?usage: netns_scale_test.sh path/to/quorvel-mesh-harness [members]}
SIZE=${2:-40}
PID=$$
PORT=47500
NS_SW=qv-ssw-$PID
WORK=$(mktemp -d /tmp/qv-scale-test-$PID.XXXXXX)

[ -x "$BIN" ] || { echo "FAIL: no program at $BIN"; exit 1; }
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v ping >/dev/null || [ ! -e /dev/net/tun ]; then
  echo "SKIP: needs root, iproute2, ping and /dev/net/tun"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../netns_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/scale_lib.sh"
cleanup() {
  scale_stop
  scale_net_down
  if [ "${KEEP_LOGS:-}" = "" ]; then rm -rf "$WORK"; else echo "logs in $WORK"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
show() { echo "--- $WORK/$1.log (last 20 lines):"; tail -20 "$WORK/$1.log"; }

echo "=== $SIZE members"
scale_net_up "$SIZE" || { echo "FAIL: namespaces"; exit 1; }
scale_start_all || { fail "host is not ready"; show h; exit 1; }
left=$(scale_wait_all 240 is_joined)
[ "$left" -eq 0 ] || { fail "$left of $SIZE members did not join"; for n in "${MEMBERS[@]}"; do is_joined $n || { show $n; break; }; done; }
left=$(scale_wait_all 240 is_meshed)
[ "$left" -eq 0 ] || { fail "$left of $SIZE members lack a direct link to every other"; for n in "${MEMBERS[@]}"; do is_meshed $n || { show $n; break; }; done; }

reach=$(scale_ping_reach)
[ "$reach" -eq $((SIZE * (SIZE - 1))) ] || {
  fail "ping reached $reach of $((SIZE * (SIZE - 1))) member pairs"
  for n in "${MEMBERS[@]}"; do [ -s "$WORK/unreached-$n" ] && echo "$n ($(vip $n)) did not reach: $(tr '\n' ' ' <"$WORK/unreached-$n")"; done
}
bc=$(scale_broadcast_reach)
[ "$bc" -eq $((SIZE - 1)) ] || fail "the broadcast of m1 reached $bc of $((SIZE - 1)) members"

# The host still counts every member online.
online=$(awk '/^PEER / {last[$2] = $0} END {n = 0; for (k in last) if (last[k] ~ /online=1/) ++n; print n}' "$WORK/h.log")
[ "$online" -eq "$SIZE" ] || fail "the host shows $online of $SIZE members online"

if [ $failures -gt 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"

#!/bin/bash
# The program twice, each window on a display of its own inside its member's namespace behind its own NAT (see
# topology.sh for the drawing): Ada's window creates a network through the page, Bert's joins it by pasting the
# invitation code that Ada's page shows into the join field. The program finds the host by its id alone, through the
# record service and the DNS server of the fixtures, over the two fixture relays. Checked: both windows list the
# other member online, then on the direct path (both NATs keep the inner port, so the hole punch succeeds), the
# virtual LAN carries a ping both ways, and SIGTERM ends both with 0, their adapters gone.
#
#   program_test.sh path/to/quorvel-internet-member path/to/quorvel-test-relay path/to/quorvel-record-service [DIR]
#
# DIR: screenshots of both windows are kept there. Needs root; exits 77 (skipped) without it or the tools.
set -u

MEMBER_BIN=${1:?usage: program_test.sh MEMBER_PROGRAM RELAY_PROGRAM RECORD_PROGRAM [SCREENSHOT_DIR]}
RELAY_BIN=${2:?}
RECORD_BIN=${3:?}
SHOTS=${4:-}

if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ]; then echo "SKIP: needs root and /dev/net/tun"; exit 77; fi
for tool in ip nft conntrack dnsmasq Xvfb dbus-run-session ping; do
  command -v $tool >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/topology.sh"

topo_init i2
LOG_A=$TOPO_WORK/ada.log
LOG_B=$TOPO_WORK/bert.log
show() { echo "--- $1 (last 60 lines):"; tail -60 "$1"; }

# start_display M: an X server in member M's namespace, on a display number it picks itself (no race with the
# other tests' servers); sets DISPLAY_OF[M].
declare -A DISPLAY_OF=()
start_display() {
  local file=$TOPO_WORK/display-$1
  : >"$file"
  topo_spawn "x-$1" "$TOPO_WORK/x-$1.log" "${NS[$1]}" \
    sh -c "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>'$file'" || return 1
  wait_until 20 "[ -s '$file' ]" || { echo "no display for $1"; cat "$TOPO_WORK/x-$1.log"; return 1; }
  DISPLAY_OF[$1]=:$(head -1 "$file")
}

# start_window M LOG ARGS...: the member program under its own session bus on M's display, with the fixtures'
# variables.
start_window() {
  local m=$1 log=$2
  shift 2
  topo_spawn "win-$m" "$log" "${NS[$m]}" env $(topo_env) DISPLAY="${DISPLAY_OF[$m]}" QUORVEL_LOG=quorvel=info,zevo=warn \
    NO_COLOR=1 dbus-run-session -- "$MEMBER_BIN" --data "$TOPO_WORK/data-$m" "$@"
}

# The windows keep a screenshot of their screen once the other member is listed.
shot_args() { [ -n "$SHOTS" ] && echo "--shot $SHOTS/internet-$1.png"; }

adapter_ip() { ip -n "${NS[$1]}" -4 -o addr show dev Quorvel 2>/dev/null | awk '{print $4}' | cut -d/ -f1; }

set -e
topo_wan_up
topo_relay_up 1
topo_relay_up 2
topo_services_up
topo_member_up a 1 cone
topo_member_up b 2 cone
start_display a
start_display b
set +e

echo "=== Ada creates a network in her window"
start_window a "$LOG_A" --name Ada --other Bert --create LAN-Party --code-out "$TOPO_WORK/code" $(shot_args a)
topo_wait_line "$LOG_A" '^(CODE|FAILED)' 90 && grep -q '^CODE QV-' "$LOG_A" || { fail "Ada's page shows no code"; show "$LOG_A"; }

if [ -s "$TOPO_WORK/code" ]; then
  echo "=== Bert pastes the code into his window: $(cat "$TOPO_WORK/code")"
  start_window b "$LOG_B" --name Bert --other Ada --code-in "$TOPO_WORK/code" $(shot_args b)
  for log in "$LOG_A" "$LOG_B"; do
    topo_wait_line "$log" '^(ONLINE|FAILED)' 240 && grep -q '^ONLINE ' "$log" \
      || { fail "the other member is not online in $(basename "$log" .log)'s window"; show "$log"; }
  done
  # The host's list names the path to each member.
  topo_wait_line "$LOG_A" '^PATH Direct$' 30 || { fail "Ada's window does not show the direct path to Bert"; show "$LOG_A"; }
  grep -E '^(ONLINE|PATH)' "$LOG_A" "$LOG_B"

  echo "=== the virtual LAN between the windows"
  VA=$(adapter_ip a); VB=$(adapter_ip b)
  echo "adapters: Ada $VA, Bert $VB"
  [ "$VA" = 10.77.0.1 ] || fail "Ada's adapter has $VA, not the host's 10.77.0.1"
  [[ $VB == 10.77.0.* ]] && [ "$VB" != "$VA" ] || fail "Bert's adapter has '$VB'"
  if [ -n "$VA" ] && [ -n "$VB" ]; then
    wait_until 30 "ip netns exec ${NS[b]} ping -c 1 -W 1 $VA >/dev/null 2>&1" || fail "no ping Bert -> Ada"
    wait_until 30 "ip netns exec ${NS[a]} ping -c 1 -W 1 $VB >/dev/null 2>&1" || fail "no ping Ada -> Bert"
    run ip netns exec "${NS[b]}" ping -c 3 -i 0.2 "$VA"
  fi
fi

# stop_window M: SIGTERM to the program itself (not to the session bus around it), then the wrapper is reaped.
stop_window() {
  local wrapper=${TOPO_PIDS[win-$1]:-} p
  [ -n "$wrapper" ] || return 0
  p=$(pgrep -P "$wrapper" -f "$MEMBER_BIN" | head -1)
  if [ -n "$p" ]; then
    run kill -TERM "$p"
    wait_until 20 "! kill -0 $p 2>/dev/null" || fail "the window of $1 still runs 20 s after SIGTERM"
  fi
  topo_stop "win-$1"
}

echo "=== SIGTERM ends both windows with 0 and removes their adapters"
for m in b a; do stop_window $m; done
for log in "$LOG_A" "$LOG_B"; do
  [ -s "$log" ] || continue
  grep -q '^EXIT 0$' "$log" || { fail "$(basename "$log" .log)'s window did not end with 0"; show "$log"; }
done
for m in a b; do
  ip -n "${NS[$m]}" link show Quorvel >/dev/null 2>&1 && fail "the adapter of $m is still there"
done

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo PASS

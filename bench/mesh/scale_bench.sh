#!/bin/bash
# A host and N members (default 10, 40 and 100 in turn), each in its own
# network namespace on one bridge, started through quorvel-mesh-harness:
#
#   netns qv-sh-PID (host) 10.212.0.1, netns qv-sI-PID (member mI) 10.212.x.y
#        `-------------- bridge in netns qv-ssw-PID --------------'
# (set up by testing/mesh/scale_lib.sh, which the scale test shares)
#
# For each size prints: join time (all members start at once until the last
# shows "Verbunden"), full-mesh time (until every member has a direct link to
# every other), ping reach (pairs of members that answered within the
# deadline), broadcast reach (members that got one broadcast from the first),
# and over an idle window the CPU of a member and of the host per member.
# Not a test: run by hand as root. Removes everything it creates.
#
#   scale_bench.sh path/to/quorvel-mesh-harness [SIZES...]
#   env: IDLE_SECS (default 20), JOIN_SECS (deadline for join and mesh, default 300)
set -u

BIN=${1:?usage: scale_bench.sh path/to/quorvel-mesh-harness [members...]}
shift
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 40 100)
IDLE_SECS=${IDLE_SECS:-20}
JOIN_SECS=${JOIN_SECS:-300}
PID=$$
PORT=47400
NS_SW=qv-ssw-$PID
WORK=$(mktemp -d /tmp/qv-scale-$PID.XXXXXX)

if [ "$(id -u)" != 0 ]; then echo "needs root"; exit 1; fi
for tool in ip ping; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
for n in "${SIZES[@]}"; do [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 2 ] && [ "$n" -le 250 ] || { echo "bad size $n"; exit 1; }; done

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/netns_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/mesh/scale_lib.sh"
cleanup() { scale_stop; scale_net_down; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

RESULTS=()
run_size() {
  local size=$1 n t0 join_ms mesh_ms left joined reach bc
  rm -rf "$WORK"/*
  echo "=== $size members: namespaces"
  scale_net_up "$size" || { echo "namespaces failed"; return 1; }
  scale_start_all || { echo "host not ready"; tail "$WORK/h.log"; return 1; }
  t0=$(date +%s%N)
  left=$(scale_wait_all "$JOIN_SECS" is_joined)
  join_ms=$(ms_since "$t0")
  joined=$((size - left))
  [ "$left" -eq 0 ] || join_ms="($left not joined after ${JOIN_SECS} s)"
  left=$(scale_wait_all "$JOIN_SECS" is_meshed)
  mesh_ms=$(ms_since "$t0")
  [ "$left" -eq 0 ] || mesh_ms="($left without every link)"

  echo "=== $size members: ping reach"
  reach=$(scale_ping_reach)
  echo "=== $size members: broadcast reach"
  bc=$(scale_broadcast_reach)

  # Idle window: nothing sent but the nodes' own keep-alives and timers.
  echo "=== $size members: idle ${IDLE_SECS} s"
  sleep 3
  local mpids=() hz m0 h0 m1 h1 load
  hz=$(getconf CLK_TCK)
  # The machine may be shared: its load during the window is part of the figure.
  load=$(cut -d' ' -f1 /proc/loadavg)
  for n in "${MEMBERS[@]}"; do mpids+=("${PIDS[$n]}"); done
  m0=$(cpu_ticks "${mpids[@]}"); h0=$(cpu_ticks "${PIDS[h]}")
  sleep "$IDLE_SECS"
  m1=$(cpu_ticks "${mpids[@]}"); h1=$(cpu_ticks "${PIDS[h]}")
  RESULTS+=("$(awk -v n="$size" -v j="$join_ms" -v m="$mesh_ms" -v joined="$joined" -v reach="$reach" -v bc="$bc" \
    -v dm=$((m1 - m0)) -v dh=$((h1 - h0)) -v hz="$hz" -v secs="$IDLE_SECS" -v load="$load" 'BEGIN {
      member = 100 * dm / hz / secs / n; host = 100 * dh / hz / secs;
      printf "%4d %8d %14s %16s %13s %13s %12.3f %12.4f %12.3f %12.3f %8s",
        n, joined, j, m, sprintf("%d/%d", reach, n * (n - 1)), sprintf("%d/%d", bc, n - 1),
        member, member / n, host, host / n, load }')")
  scale_stop
  scale_net_down
}

for size in "${SIZES[@]}"; do run_size "$size"; done

printf '\n%4s %8s %14s %16s %13s %13s %12s %12s %12s %12s %8s\n' members joined "join ms" "full mesh ms" "ping reach" \
  "bcast reach" "idle %/mbr" "idle %/link" "host %" "host %/mbr" "load"
for r in "${RESULTS[@]}"; do echo "$r"; done
echo "(% of one core from /proc/<pid>/stat utime+stime over the ${IDLE_SECS} s idle window; a member has one link"
echo " per other member and one to the host; kernel work of the veths is left out; load: the machine's 1-minute"
echo " load average when the idle window began.)"

#!/bin/bash
# A host and N members (default 10, 40 and 100 in turn), each in its own
# network namespace on one bridge, started through quorvel-mesh-harness:
#
#   netns qv-sh-PID (host) 10.212.0.1, netns qv-sNNN-PID (member NNN) 10.212.x.y
#        `-------------- bridge in netns qv-ssw-PID --------------'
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
declare -A NS=() UNDER=() KEY=() ID=() PIDS=()

if [ "$(id -u)" != 0 ]; then echo "needs root"; exit 1; fi
for tool in ip ping; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
for n in "${SIZES[@]}"; do [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 2 ] && [ "$n" -le 250 ] || { echo "bad size $n"; exit 1; }; done

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/netns_lib.sh"
in_ns() { local n=$1; shift; ip netns exec "${NS[$n]}" "$@"; }

stop_all() {
  local n
  for n in "${!PIDS[@]}"; do
    [ -n "${PIDS[$n]}" ] && kill -0 "${PIDS[$n]}" 2>/dev/null && { echo quit >"$WORK/$n.in" & }
  done
  for n in "${!PIDS[@]}"; do
    [ -n "${PIDS[$n]}" ] || continue
    wait_until 5 '! kill -0 '"${PIDS[$n]}"' 2>/dev/null' || kill -KILL "${PIDS[$n]}" 2>/dev/null
    wait "${PIDS[$n]}" 2>/dev/null
  done
  PIDS=()
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
net_down() {
  local ns
  for ns in "${NS[@]}" "$NS_SW"; do ip netns list | grep -q "^$ns\b" && ip netns del "$ns"; done
  NS=()
}
cleanup() { stop_all; net_down; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

last_status() { grep '^STATUS' "$WORK/$1.log" | tail -1; }
vip() { grep '^IP ' "$WORK/$1.log" | tail -1 | cut -d' ' -f2; }
# linked_peers NODE: members (not the host) whose last line at NODE shows a direct link
linked_peers() {
  awk '/^PEER / {split($2, a, "."); last[$2] = $0} END {
    n = 0; for (k in last) if (last[k] ~ /link=1/ && last[k] ~ /host=0/) ++n; print n }' "$WORK/$1.log"
}
start_node() {  # start_node NAME ARGS...
  local n=$1; shift
  rm -f "$WORK/$n.in"; mkfifo "$WORK/$n.in"
  QUORVEL_LOG=quorvel=warn,zevo=warn NO_COLOR=1 ip netns exec "${NS[$n]}" "$BIN" node --data "$WORK/$n-data" \
    --key "${KEY[$n]}" --name "Spieler-$n" --bind "${UNDER[$n]}:$PORT" "$@" <>"$WORK/$n.in" >>"$WORK/$n.log" 2>&1 &
  PIDS[$n]=$!
}
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

RESULTS=()
run_size() {
  local size=$1 i n members=() peers=() t0 join_ms mesh_ms
  for ((i = 1; i <= size; ++i)); do members+=("m$i"); done
  NS[h]=qv-sh-$PID; UNDER[h]=10.212.0.1
  for ((i = 1; i <= size; ++i)); do
    NS[m$i]=qv-s$i-$PID; UNDER[m$i]=10.212.$((1 + i / 250)).$((1 + i % 250))
  done
  rm -rf "$WORK"/*
  echo "=== $size members: namespaces"
  # lan_up gives /24 addresses; every underlay address here stays inside 10.212.0.0/16.
  lan_up "$NS_SW" qs h "${members[@]}" >/dev/null || { echo "namespaces failed"; return 1; }
  for n in h "${members[@]}"; do
    in_ns $n ip addr flush dev "qs${n}0"
    in_ns $n ip addr add "${UNDER[$n]}/16" dev "qs${n}0"
    KEY[$n]=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    ID[$n]=$("$BIN" id --key "${KEY[$n]}")
    peers+=(--peer "${ID[$n]}=${UNDER[$n]}:$PORT")
  done

  start_node h --create "Scale" "${peers[@]}"
  wait_until 30 '[[ "$(last_status h)" == "STATUS 1 "* ]]' || { echo "host not ready"; tail "$WORK/h.log"; return 1; }
  t0=$(date +%s%N)
  for n in "${members[@]}"; do start_node $n "${peers[@]}" --join "${ID[h]}"; done
  local pending=("${members[@]}")
  local deadline=$((SECONDS + JOIN_SECS))
  while [ ${#pending[@]} -gt 0 ] && [ $SECONDS -lt $deadline ]; do
    local still=()
    for n in "${pending[@]}"; do [ "$(last_status $n)" = "STATUS 1 Verbunden" ] || still+=("$n"); done
    pending=("${still[@]+"${still[@]}"}")
    [ ${#pending[@]} -gt 0 ] && sleep 0.2
  done
  join_ms=$(ms_since "$t0")
  local joined=$((size - ${#pending[@]}))
  [ ${#pending[@]} -eq 0 ] || join_ms="(${#pending[@]} not joined after ${JOIN_SECS} s)"

  pending=("${members[@]}")
  while [ ${#pending[@]} -gt 0 ] && [ $SECONDS -lt $deadline ]; do
    local still=()
    for n in "${pending[@]}"; do [ "$(linked_peers $n)" -ge $((size - 1)) ] || still+=("$n"); done
    pending=("${still[@]+"${still[@]}"}")
    [ ${#pending[@]} -gt 0 ] && sleep 0.5
  done
  mesh_ms=$(ms_since "$t0")
  [ ${#pending[@]} -eq 0 ] || mesh_ms="(${#pending[@]} without every link after ${JOIN_SECS} s)"

  # Ping reach: each member pings every other member's address, a few tries within 10 s per pair;
  # one loop per member, all at once.
  echo "=== $size members: ping reach"
  local addrs=() pinger=()
  for n in "${members[@]}"; do addrs+=("$(vip $n)"); done
  for n in "${members[@]}"; do
    (
      me=$(vip $n); ok=0
      for a in "${addrs[@]}"; do
        [ "$a" = "$me" ] && continue
        wait_until 10 "in_ns $n ping -c 1 -W 1 -q $a >/dev/null 2>&1" && ok=$((ok + 1))
      done
      echo $ok >"$WORK/reach-$n"
    ) &
    pinger+=($!)
  done
  wait "${pinger[@]}"
  local reach=0
  for n in "${members[@]}"; do reach=$((reach + $(cat "$WORK/reach-$n" 2>/dev/null || echo 0))); done

  echo "=== $size members: broadcast reach"
  local receivers=()
  for n in "${members[@]:1}"; do
    in_ns $n "$BIN" udp-recv --port 40000 --seconds 6 >"$WORK/bc-$n.out" & receivers+=($!)
  done
  # The receivers bind first; the check is whether one broadcast arrives, not how fast.
  wait_until 10 '[ "$(ls "$WORK"/bc-*.out 2>/dev/null | wc -l)" -ge $((size - 1)) ]'
  sleep 2
  in_ns m1 "$BIN" udp-send --to 10.77.0.255:40000 --from "$(vip m1)" >/dev/null
  wait "${receivers[@]}"
  local bc=0
  for n in "${members[@]:1}"; do grep -q '^RECEIVED [1-9]' "$WORK/bc-$n.out" && bc=$((bc + 1)); done

  # Idle window: nothing sent but the nodes' own keep-alives and timers.
  echo "=== $size members: idle ${IDLE_SECS} s"
  sleep 3
  local mpids=() hz m0 h0 m1 h1
  hz=$(getconf CLK_TCK)
  for n in "${members[@]}"; do mpids+=("${PIDS[$n]}"); done
  m0=$(cpu_ticks "${mpids[@]}"); h0=$(cpu_ticks "${PIDS[h]}")
  sleep "$IDLE_SECS"
  m1=$(cpu_ticks "${mpids[@]}"); h1=$(cpu_ticks "${PIDS[h]}")
  RESULTS+=("$(awk -v n="$size" -v j="$join_ms" -v m="$mesh_ms" -v joined="$joined" -v reach="$reach" -v bc="$bc" \
    -v dm=$((m1 - m0)) -v dh=$((h1 - h0)) -v hz="$hz" -v secs="$IDLE_SECS" 'BEGIN {
      member = 100 * dm / hz / secs / n; host = 100 * dh / hz / secs;
      printf "%4d %8d %14s %16s %13s %13s %12.3f %12.4f %12.3f %12.3f",
        n, joined, j, m, sprintf("%d/%d", reach, n * (n - 1)), sprintf("%d/%d", bc, n - 1),
        member, member / n, host, host / n }')")
  stop_all
  net_down
}

for size in "${SIZES[@]}"; do run_size "$size"; done

printf '\n%4s %8s %14s %16s %13s %13s %12s %12s %12s %12s\n' members joined "join ms" "full mesh ms" "ping reach" \
  "bcast reach" "idle %/mbr" "idle %/link" "host %" "host %/mbr"
for r in "${RESULTS[@]}"; do echo "$r"; done
echo "(% of one core from /proc/<pid>/stat utime+stime over the ${IDLE_SECS} s idle window; a member has one link"
echo " per other member and one to the host; kernel work of the veths is left out.)"

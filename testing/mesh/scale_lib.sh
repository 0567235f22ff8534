# A host and many members, each in its own network namespace on one bridge,
# started through quorvel-mesh-harness: shared by the scale test and the scale
# benchmark. Sourced after testing/netns_lib.sh, with BIN, PID, PORT, WORK and
# NS_SW set. Every name carries PID.
#
#   netns qv-sh-PID (host) 10.212.0.1, netns qv-sI-PID (member mI) 10.212.x.y
#        `-------------- bridge in netns NS_SW --------------'

declare -A NS=() UNDER=() KEY=() ID=() PIDS=()
MEMBERS=()

in_ns() { local n=$1; shift; ip netns exec "${NS[$n]}" "$@"; }
last_status() { grep '^STATUS' "$WORK/$1.log" | tail -1; }
vip() { grep '^IP ' "$WORK/$1.log" | tail -1 | cut -d' ' -f2; }
# linked_peers NODE: members (not the host) whose last line at NODE shows a direct link
linked_peers() {
  awk '/^PEER / {last[$2] = $0} END {
    n = 0; for (k in last) if (last[k] ~ /link=1/ && last[k] ~ /host=0/) ++n; print n }' "$WORK/$1.log"
}

scale_start_node() {  # scale_start_node NAME ARGS...
  local n=$1; shift
  rm -f "$WORK/$n.in"; mkfifo "$WORK/$n.in"
  QUORVEL_LOG=${QUORVEL_LOG:-quorvel=warn,zevo=warn} NO_COLOR=1 ip netns exec "${NS[$n]}" "$BIN" node \
    --data "$WORK/$n-data" --key "${KEY[$n]}" --name "Spieler-$n" --bind "${UNDER[$n]}:$PORT" "$@" \
    <>"$WORK/$n.in" >>"$WORK/$n.log" 2>&1 &
  PIDS[$n]=$!
}

# scale_stop: ends every node (quit, then KILL after 5 s) and every background job.
scale_stop() {
  local n p
  for n in "${!PIDS[@]}"; do
    [ -n "${PIDS[$n]}" ] && kill -0 "${PIDS[$n]}" 2>/dev/null && { echo quit >"$WORK/$n.in" & }
  done
  for n in "${!PIDS[@]}"; do
    [ -n "${PIDS[$n]}" ] || continue
    wait_until 5 '! kill -0 '"${PIDS[$n]}"' 2>/dev/null' || kill -KILL "${PIDS[$n]}" 2>/dev/null
    wait "${PIDS[$n]}" 2>/dev/null
  done
  PIDS=()
  end_background_jobs
}
scale_net_down() {
  delete_namespaces "${NS[@]}" "$NS_SW"
  NS=()
}

# scale_net_up SIZE: the namespaces of the host and members m1..mSIZE, their keys and ids.
scale_net_up() {
  local size=$1 i n
  MEMBERS=()
  for ((i = 1; i <= size; ++i)); do MEMBERS+=("m$i"); done
  NS[h]=qv-sh-$PID; UNDER[h]=10.212.0.1
  for ((i = 1; i <= size; ++i)); do
    NS[m$i]=qv-s$i-$PID; UNDER[m$i]=10.212.$((1 + i / 250)).$((1 + i % 250))
  done
  # lan_up gives /24 addresses; every underlay address here lies inside 10.212.0.0/16.
  lan_up "$NS_SW" qs h "${MEMBERS[@]}" >/dev/null || return 1
  for n in h "${MEMBERS[@]}"; do
    in_ns $n ip addr flush dev "qs${n}0"
    in_ns $n ip addr add "${UNDER[$n]}/16" dev "qs${n}0"
    KEY[$n]=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    ID[$n]=$("$BIN" id --key "${KEY[$n]}")
  done
}

# scale_start_all: the host, then every member at once, each knowing every underlay address.
scale_start_all() {
  local n peers=()
  for n in h "${MEMBERS[@]}"; do peers+=(--peer "${ID[$n]}=${UNDER[$n]}:$PORT"); done
  scale_start_node h --create "Scale" "${peers[@]}"
  wait_until 30 '[[ "$(last_status h)" == "STATUS 1 "* ]]' || return 1
  for n in "${MEMBERS[@]}"; do scale_start_node $n "${peers[@]}" --join "${ID[h]}"; done
}

# scale_wait_all SECONDS CHECK: polls until CHECK NODE holds for every member; prints how many
# members it does not hold for when the time is up (0: all).
scale_wait_all() {
  local deadline=$((SECONDS + $1)) check=$2 n pending=("${MEMBERS[@]}") still
  while [ ${#pending[@]} -gt 0 ] && [ $SECONDS -lt $deadline ]; do
    still=()
    for n in "${pending[@]}"; do $check $n || still+=("$n"); done
    pending=("${still[@]+"${still[@]}"}")
    [ ${#pending[@]} -gt 0 ] && sleep 0.3
  done
  echo ${#pending[@]}
}
is_joined() { [ "$(last_status $1)" = "STATUS 1 Verbunden" ]; }
is_meshed() { [ "$(linked_peers $1)" -ge $((${#MEMBERS[@]} - 1)) ]; }

# scale_ping_reach: every member pings every other member's address (a few tries within 10 s
# per pair; one loop per member, all at once); prints the pairs that answered. The members a
# member did not reach are in $WORK/unreached-NODE.
scale_ping_reach() {
  local n pingers=() reach=0
  for n in "${MEMBERS[@]}"; do
    (
      ok=0
      : >"$WORK/unreached-$n"
      for to in "${MEMBERS[@]}"; do
        [ "$to" = "$n" ] && continue
        a=$(vip $to)
        if [ -n "$a" ] && [ "$a" != none ] && wait_until 10 "in_ns $n ping -c 1 -W 1 -q $a >/dev/null 2>&1"; then
          ok=$((ok + 1))
        else
          echo "$to(${a:-no address})" >>"$WORK/unreached-$n"
        fi
      done
      echo $ok >"$WORK/reach-$n"
    ) &
    pingers+=($!)
  done
  wait "${pingers[@]}"
  for n in "${MEMBERS[@]}"; do reach=$((reach + $(cat "$WORK/reach-$n" 2>/dev/null || echo 0))); done
  echo $reach
}

# scale_broadcast_reach: one broadcast from m1 to 10.77.0.255; prints how many other members got it.
scale_broadcast_reach() {
  local n receivers=() bc=0
  for n in "${MEMBERS[@]:1}"; do
    in_ns $n "$BIN" udp-recv --port 40000 --seconds 8 >"$WORK/bc-$n.out" & receivers+=($!)
  done
  # The receivers must have bound before the one datagram goes; the check is whether it
  # arrives, not how fast.
  sleep 3
  in_ns m1 "$BIN" udp-send --to 10.77.0.255:40000 --from "$(vip m1)" >/dev/null
  wait "${receivers[@]}"
  for n in "${MEMBERS[@]:1}"; do grep -q '^RECEIVED [1-9]' "$WORK/bc-$n.out" && bc=$((bc + 1)); done
  echo $bc
}

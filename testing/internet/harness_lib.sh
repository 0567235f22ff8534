# Nodes of the mesh harness on the topology of topology.sh, for the loss, relay and benchmark scripts. Sourced after
# topology.sh and topo_init; $HARNESS_BIN is quorvel-mesh-harness.
#
#   node_start M ARGS...   a node in member M's namespace with the fixtures' variables, its id found by its key
#                          alone (--endpoint environment), bound to its LAN address; ARGS: --create NET | --join ID
#   node_quit M            "quit" on its standard input, KILL after 10 s; reaps it
#   node_status M, node_vip M, node_peer M VIP, node_id M: its last lines of each kind
#   wait_connected M SECS  until its status is "connected" (code 1)
#   ping_ok FROM VIP SECS [SIZE]   one ping answered within the deadline
# Logs: $TOPO_WORK/node-M.log. Port: $NODE_PORT (47400).

NODE_PORT=${NODE_PORT:-47400}
declare -A NODE_KEY=() NODE_ID=()

node_start() {
  local m=$1
  shift
  if [ -z "${NODE_KEY[$m]:-}" ]; then
    NODE_KEY[$m]=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    NODE_ID[$m]=$("$HARNESS_BIN" id --key "${NODE_KEY[$m]}") || return 1
  fi
  topo_spawn "node-$m" "$TOPO_WORK/node-$m.log" "${NS[$m]}" env $(topo_env) \
    QUORVEL_LOG=${QUORVEL_LOG:-quorvel=info,zevo=warn} NO_COLOR=1 \
    "$HARNESS_BIN" node --data "$TOPO_WORK/data-$m" --key "${NODE_KEY[$m]}" --name "Spieler-$m" \
    --bind "${LAN_IP[$m]}:$NODE_PORT" --endpoint environment "$@"
}

node_quit() {
  local p=${TOPO_PIDS[node-$1]:-}
  [ -n "$p" ] || return 0
  if kill -0 "$p" 2>/dev/null; then
    echo quit >"$TOPO_WORK/node-$1.in" &
    wait_until 10 "! kill -0 $p 2>/dev/null" || run kill -KILL "$p"
  fi
  wait "$p" 2>/dev/null
  TOPO_PIDS[node-$1]=
}

node_id() { echo "${NODE_ID[$1]}"; }
node_status() { grep '^STATUS' "$TOPO_WORK/node-$1.log" | tail -1; }
node_vip() { grep '^IP ' "$TOPO_WORK/node-$1.log" | tail -1 | cut -d' ' -f2; }
node_peer() { grep "^PEER $2 " "$TOPO_WORK/node-$1.log" | tail -1; }
node_show() { echo "--- node $1 (last 40 lines):"; tail -40 "$TOPO_WORK/node-$1.log"; }

wait_connected() {
  wait_until "$2" "[[ \"\$(node_status $1)\" == 'STATUS 1 '* ]]"
}

ping_ok() {
  wait_until "$3" "ip netns exec ${NS[$1]} ping -c 1 -W 1 -s ${4:-56} -M dont $2 >/dev/null 2>&1"
}

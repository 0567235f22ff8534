#!/bin/bash
# A host and members, each behind a NAT of its own on a small internet in namespaces (topology.sh draws it: two
# relays, the record service, dnsmasq), each node started through the program's start path with the program's own
# endpoint settings pointed at those fixtures (quorvel-mesh-harness --endpoint environment). Members join by the
# host's id alone: the record service and the DNS server are the only way to find it.
#
#   netns_internet_test.sh HARNESS RELAY RECORD_SERVICE CASE
#   direct     host and two members behind port-preserving NATs: the first packets go through a relay, then a direct
#              path on every pair within 3 s, the path column "direct", a 1000-packet stream across the switch whole
#   relayed    a member behind a symmetric NAT, the host behind conntrack filtering: the pair stays on the relay, ping,
#              broadcast and a fragmented packet work, probes toward the unreachable candidates stay inside the caps
#   symmetric  both behind symmetric NATs: relayed, working
#   rebinding  the member's NAT moves it to another public port mid-run: traffic resumes within a few seconds
# Needs root; exits 77 (skipped) without it. Everything it creates carries this shell's pid and is removed on every
# exit path.
set -u

BIN=${1:?usage: netns_internet_test.sh HARNESS RELAY RECORD_SERVICE CASE}
RELAY_BIN=${2:?}
RECORD_BIN=${3:?}
CASE=${4:?}
PORT=47200

for b in "$BIN" "$RELAY_BIN" "$RECORD_BIN"; do [ -x "$b" ] || { echo "FAIL: no program at $b"; exit 1; }; done
if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ]; then echo "SKIP: needs root and /dev/net/tun"; exit 77; fi
for tool in ip nft conntrack dnsmasq; do
  command -v $tool >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/topology.sh"
topo_init in

declare -A KEY=() ID=() JOINED=()

# Nodes read "quit" on their FIFO and leave cleanly; topo_stop is the fallback.
stop_node() {
  local p=${TOPO_PIDS[node-$1]:-}
  [ -n "$p" ] || return 0
  if kill -0 "$p" 2>/dev/null; then
    echo quit >"$TOPO_WORK/node-$1.in" &
    wait_until 5 '! kill -0 '"$p"' 2>/dev/null'
  fi
  topo_stop "node-$1"
}
topo_on_cleanup() {
  local m
  for m in "${!KEY[@]}"; do stop_node "$m"; done
  [ $failures -gt 0 ] && for m in "${!KEY[@]}"; do show "$m"; done
}

log_of() { echo "$TOPO_WORK/$1.log"; }
show() { echo "--- $(log_of "$1") (last 60 lines):"; tail -60 "$(log_of "$1")"; }
last_status() { grep '^STATUS' "$(log_of "$1")" | tail -1; }
vip() { grep '^IP ' "$(log_of "$1")" | tail -1 | cut -d' ' -f2; }
# peer_state NODE PEER_NODE: NODE's last line about PEER_NODE.
peer_state() { grep "^PEER $(vip "$2") " "$(log_of "$1")" | tail -1; }
path_of() { peer_state "$1" "$2" | sed -n 's/.* path=\([a-z-]*\).*/\1/p'; }
now() { date +%s.%N; }
# holds SECONDS CONDITION: the condition holds at every poll for that long.
holds() {
  local until=$((SECONDS + $1))
  while [ $SECONDS -lt $until ]; do
    eval "$2" || return 1
    sleep 0.2
  done
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# start_node M ARGS...: member M's node, found by others through the fixtures only.
start_node() {
  local m=$1
  shift
  KEY[$m]=${KEY[$m]:-$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')}
  ID[$m]=$("$BIN" id --key "${KEY[$m]}")
  topo_spawn "node-$m" "$(log_of "$m")" "${NS[$m]}" env $(topo_env) \
    QUORVEL_LOG="${QUORVEL_LOG:-quorvel=debug,zevo=info,zevo::_events=debug}" NO_COLOR=1 \
    "$BIN" node --endpoint environment --data "$TOPO_WORK/$m-data" --key "${KEY[$m]}" --name "Spieler-$m" \
    --bind "${LAN_IP[$m]}:$PORT" "$@"
}

start_host() {
  start_node "$1" --create "LAN-Party"
  wait_until 30 '[ "$(last_status '"$1"')" = "STATUS 1 Bereit – Freunde können jetzt beitreten" ]' \
    || { fail "host $1 is not ready"; return 1; }
}

# join M HOST: starts member M with the host's id alone; JOINED[M] is when it showed itself connected.
join() {
  start_node "$1" --join "${ID[$2]}"
}
wait_joined() {
  wait_until 40 '[ "$(last_status '"$1"')" = "STATUS 1 Verbunden" ]' || { fail "member $1 is not connected"; return 1; }
  JOINED[$1]=$(now)
}

# wait_path SECONDS A B KIND: A shows B on a link with path KIND; prints how long that took.
wait_path() {
  local start=$(now)
  if wait_until "$1" '[ "$(path_of '"$2 $3"')" = "'"$4"'" ]'; then
    echo "$2 -> $3: path $4 after $(elapsed "$start" "$(now)") s"
    return 0
  fi
  echo "$2 -> $3: no path $4 within $1 s: $(peer_state "$2" "$3")"
  return 1
}

ping_ok() {  # ping_ok FROM TO_NODE [SIZE] [SECONDS]
  wait_until "${4:-10}" "ip netns exec ${NS[$1]} ping -c 1 -W 1 -s ${3:-56} -M dont $(vip "$2") >/dev/null 2>&1"
}

all_pings() {  # all_pings WHAT NODE...
  local what=$1 from to
  shift
  for from in "$@"; do
    for to in "$@"; do
      [ "$from" = "$to" ] && continue
      ping_ok "$from" "$to" || fail "$what: ping $from -> $to ($(vip "$to"))"
    done
  done
}

# receive M PORT SECONDS NAME: a UDP receiver in M's namespace; its pid in RECEIVER, its result in NAME.out.
receive() {
  ip netns exec "${NS[$1]}" "$BIN" udp-recv --port "$2" --seconds "$3" >"$TOPO_WORK/$4.out" &
  RECEIVER=$!
  wait_until 5 "grep -q LISTENING '$TOPO_WORK/$4.out'" || fail "receiver $4 did not start"
}
received() { sed -n 's/^RECEIVED \([0-9]*\).*/\1/p' "$TOPO_WORK/$1.out" | grep . || echo "none"; }

# broadcast_and_big FROM TO: broadcast and one 4000-byte packet (fragmented into datagrams) from FROM reach TO.
broadcast_and_big() {
  receive "$2" 40000 4 bc
  run ip netns exec "${NS[$1]}" "$BIN" udp-send --to 10.77.0.255:40000 --from "$(vip "$1")"
  wait "$RECEIVER"
  grep -q '^RECEIVED [1-9]' "$TOPO_WORK/bc.out" || fail "broadcast $1 -> $2: $(cat "$TOPO_WORK/bc.out")"
  run ip -n "${NS[$1]}" link set Quorvel mtu 9000
  receive "$2" 40002 4 big
  run ip netns exec "${NS[$1]}" "$BIN" udp-send --to "$(vip "$2"):40002" --from "$(vip "$1")" --size 4000
  wait "$RECEIVER"
  grep -q '^RECEIVED [1-9][0-9]* 4000$' "$TOPO_WORK/big.out" \
    || fail "the 4000-byte packet $1 -> $2 did not arrive whole: $(cat "$TOPO_WORK/big.out")"
  run ip -n "${NS[$1]}" link set Quorvel mtu 1280
}

echo "=== case $CASE: the internet"
set -e
topo_wan_up
topo_relay_up 1
topo_relay_up 2
topo_services_up
set +e
topo_env

case $CASE in
direct)
  # A's wan link is slow (150 ms each way), so its stream starts while the connection still runs on the relay.
  set -e
  topo_member_up h 1 cone
  topo_member_up a 2 cone "" 150
  topo_member_up b 3 cone
  set +e
  for pair in "h a" "a h" "h b" "b h" "a b" "b a"; do
    set -- $pair
    topo_counter_add "$1_to_$2" ip saddr "${PUBLIC_IP[$1]}" ip daddr "${PUBLIC_IP[$2]}" meta l4proto udp
  done
  start_host h || exit 1
  join a h
  wait_until 40 '[[ "$(vip a)" == 10.77.0.* ]]' || { fail "member a got no address"; exit 1; }
  receive h 40010 20 stream
  STREAM_RECEIVER=$RECEIVER
  path_at_start=$(path_of a h)
  run ip netns exec "${NS[a]}" "$BIN" udp-send --to "$(vip h):40010" --from "$(vip a)" --count 1000 \
    --interval-ms 5 &
  STREAM_SENDER=$!
  wait_joined a
  join b h
  wait_joined b
  for pair in "a h" "h a" "b h" "h b"; do
    wait_path 3 $pair direct || fail "no direct path $pair within 3 s of joining"
  done
  # A and B link after both joined, through a relay first too: their direct path counts from that link.
  wait_until 20 '[[ "$(peer_state a b)" == *"link=1"* ]] && [[ "$(peer_state b a)" == *"link=1"* ]]' \
    || fail "no mesh link between a and b"
  for pair in "a b" "b a"; do wait_path 3 $pair direct || fail "no direct path $pair within 3 s of its link"; done
  # The endpoint logs every selection. The host's first one for each member is the relay its first packets came
  # through, a later one direct. (A member selects nothing until a path is validated: until then its packets go
  # wherever the connection's address leads, here only the relay.)
  for m in a b; do
    selected=$(grep "path selected remote=${ID[$m]:0:10} " "$(log_of h)" | sed 's/.* network_path=\([A-Za-z]*\).*/\1/' \
      | tr '\n' ' ')
    echo "the host's selections towards $m: $selected"
    [[ "$selected" == "Relay "*"Ip "* ]] || fail "the host did not start on a relay towards $m and then go direct: $selected"
  done
  echo "a's path to the host when its stream started: $path_at_start"
  [ "$path_at_start" != direct ] || fail "the stream started after the switch to the direct path"
  kill -0 "$STREAM_SENDER" 2>/dev/null && [ "$(path_of a h)" = direct ] && echo "the stream is still running on the direct path"
  wait "$STREAM_SENDER" || fail "the stream's sender failed"
  wait "$STREAM_RECEIVER"
  echo "stream: $(cat "$TOPO_WORK/stream.out")"
  [ "$(received stream)" = 1000 ] || fail "the 1000-packet stream across the switch lost packets: $(received stream)"
  all_pings "direct" h a b
  if [ $failures -gt 0 ]; then
    for c in h_to_a a_to_h h_to_b b_to_h a_to_b b_to_a; do echo "udp $c: $(topo_counter_packets $c) packets"; done
    for m in h a b; do echo "conntrack of nat$m:"; ip netns exec "${NAT_NS[$m]}" conntrack -L -p udp 2>/dev/null; done
  fi
  ;;
relayed)
  set -e
  topo_member_up h 1 cone
  topo_member_up a 2 symmetric
  set +e
  # Every UDP packet between the two NATs is a probe toward a candidate that never answers.
  topo_counter_add h_to_a ip saddr "${PUBLIC_IP[h]}" ip daddr "${PUBLIC_IP[a]}" meta l4proto udp
  topo_counter_add a_to_h ip saddr "${PUBLIC_IP[a]}" ip daddr "${PUBLIC_IP[h]}" meta l4proto udp
  COUNT_START=$SECONDS
  start_host h || exit 1
  join a h
  wait_joined a
  wait_path 10 a h relay || fail "a shows no relay path to the host"
  wait_path 10 h a relay || fail "the host shows no relay path to a"
  all_pings "relayed" h a
  broadcast_and_big a h
  broadcast_and_big h a
  # The punching gives up or keeps trying inside its budgets: watched over two more of its 10-s windows.
  holds 25 '[ "$(path_of a h)" = relay ] && [ "$(path_of h a)" = relay ]' \
    || fail "the pair left the relay: $(peer_state a h) / $(peer_state h a)"
  window=$((SECONDS - COUNT_START))
  cap=$((48 * (window / 10 + 1)))
  for c in h_to_a a_to_h; do
    n=$(topo_counter_packets $c)
    echo "probes $c: $n packets in $window s (cap $cap)"
    [ "${n:-0}" -le $cap ] || fail "probes $c: $n packets in $window s, above the cap of $cap"
  done
  ;;
symmetric)
  set -e
  topo_member_up h 1 symmetric
  topo_member_up a 2 symmetric
  set +e
  start_host h || exit 1
  join a h
  wait_joined a
  wait_path 10 a h relay || fail "a shows no relay path to the host"
  wait_path 10 h a relay || fail "the host shows no relay path to a"
  all_pings "symmetric" h a
  broadcast_and_big a h
  ;;
rebinding)
  # The host takes new sources of its port (endpoint-independent filtering, as with a forwarded port), so the
  # member's probes from its new public port reach it; then a host behind conntrack filtering, which drops them.
  set -e
  topo_member_up h 1 open $PORT
  topo_member_up a 2 cone
  set +e
  start_host h || exit 1
  join a h
  wait_joined a
  wait_path 10 a h direct || fail "a shows no direct path to the host"
  all_pings "before" h a
  rebind() {  # rebind DEADLINE WHAT
    local start=$(now) old
    old=$(ip netns exec "${NAT_NS[a]}" conntrack -L -p udp 2>/dev/null | grep -o "dst=${PUBLIC_IP[a]} sport=$PORT dport=[0-9]*" | head -1)
    topo_nat_change_port a
    ping_ok a h 56 "$1" || fail "$2: a -> host: traffic did not resume within $1 s of the port change"
    ping_ok h a 56 "$1" || fail "$2: host -> a: traffic did not resume within $1 s of the port change"
    echo "$2: traffic resumed $(elapsed "$start" "$(now)") s after the port change; path $(path_of a h)"
    echo "$2: a's mapping towards the host before: $old; after:"
    ip netns exec "${NAT_NS[a]}" conntrack -L -p udp 2>/dev/null | grep "dst=${PUBLIC_IP[h]} sport=$PORT"
  }
  rebind 10 "host with an open port"
  wait_path 10 a h direct || fail "a shows no direct path to the host after the port change"
  topo_nat_kind h cone
  topo_nat_kind a cone
  wait_path 30 a h direct || fail "a shows no direct path to the host behind conntrack filtering"
  # Nothing reaches the host from the new port until it has sent there: the direct path is found dead by its idle
  # timeout (15 s), and traffic goes on through the relay.
  rebind 25 "host behind conntrack filtering"
  ;;
*)
  echo "FAIL: unknown case $CASE"
  exit 2
  ;;
esac

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS"

#!/bin/bash
# A host and two members, each in its own network namespace with its own
# adapter, started through the program's start path (quorvel-mesh-harness):
#
#        netns qv-mh-PID (host)   netns qv-ma-PID (member A)   netns qv-mb-PID (member B)
#        adapter Quorvel 10.77.0.1  adapter Quorvel 10.77.0.x    adapter Quorvel 10.77.0.y
#        qvh0 10.210.0.1            qva0 10.210.0.2              qvb0 10.210.0.3
#             \                          |                          /
#              `------------ bridge qvbr in netns qv-msw-PID ------'
#
# Members find the host and each other through a static lookup of the
# underlay addresses. Checked: status texts, ping between every pair of
# virtual addresses, broadcast (also 255.255.255.255 from an unbound socket)
# and multicast to both others, nothing on port
# 137, a packet above the datagram limit arriving whole, the direct mesh link,
# traffic through the host with that link blocked (nftables), reconnect after
# the host restarts, the Reject of another protocol version, and a leave that
# removes the adapter and the firewall rule.
# Needs root; exits 77 (skipped) without it. Everything it creates carries
# this shell's pid and is removed on every exit path.
set -u

BIN=${1:?usage: netns_mesh_test.sh path/to/quorvel-mesh-harness [path/to/quorvel-test-relay]}
RELAY_BIN=${2:-}  # given: members A and B also meet through a relay only
PID=$$
NS_SW=qv-msw-$PID
NS_H=qv-mh-$PID
NS_A=qv-ma-$PID
NS_B=qv-mb-$PID
PORT=47200
WORK=$(mktemp -d /tmp/qv-mesh-$PID.XXXXXX)
declare -A NS=([h]=$NS_H [a]=$NS_A [b]=$NS_B)
declare -A UNDER=([h]=10.210.0.1 [a]=10.210.0.2 [b]=10.210.0.3)
declare -A PIDS=()
RELAY_PID=
declare -A KEY=() ID=()

[ -x "$BIN" ] || { echo "FAIL: no program at $BIN"; exit 1; }
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null || [ ! -e /dev/net/tun ]; then
  echo "SKIP: needs root, iproute2, nftables and /dev/net/tun"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../netns_lib.sh"

stop_node_process() {  # stop_node_process NAME
  local p=${PIDS[$1]:-}
  [ -n "$p" ] || return 0
  if kill -0 "$p" 2>/dev/null; then
    echo quit >"$WORK/$1.in" 2>/dev/null &
    wait_until 5 '! kill -0 '"$p"' 2>/dev/null' || run kill -KILL "$p"
  fi
  wait "$p" 2>/dev/null
  PIDS[$1]=
}

cleanup() {
  for n in h a b; do stop_node_process $n; done
  stop_process "$RELAY_PID"
  end_background_jobs
  delete_namespaces "$NS_H" "$NS_A" "$NS_B" "$NS_SW"
  if [ "${KEEP_LOGS:-}" = "" ]; then rm -rf "$WORK"; else echo "logs in $WORK"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

show() { echo "--- $WORK/$1.log (last 40 lines):"; tail -40 "$WORK/$1.log"; }

last_status() { grep '^STATUS' "$WORK/$1.log" | tail -1; }
vip() { grep '^IP ' "$WORK/$1.log" | tail -1 | cut -d' ' -f2; }
# peer_state NODE VIP: the node's last line about that peer.
peer_state() { grep "^PEER $2 " "$WORK/$1.log" | tail -1; }
in_ns() { local n=$1; shift; ip netns exec "${NS[$n]}" "$@"; }

start_node() {  # start_node NAME ARGS...
  local n=$1; shift
  rm -f "$WORK/$n.in"; mkfifo "$WORK/$n.in"
  echo "+ ip netns exec ${NS[$n]} $BIN node --data $WORK/$n-data --key <key $n> --bind ${UNDER[$n]}:$PORT $*"
  QUORVEL_LOG=${QUORVEL_LOG:-quorvel=debug,zevo=warn} NO_COLOR=1 \
    ip netns exec "${NS[$n]}" "$BIN" node --data "$WORK/$n-data" --key "${KEY[$n]}" --name "Spieler-$n" \
      --bind "${UNDER[$n]}:$PORT" "$@" <>"$WORK/$n.in" >>"$WORK/$n.log" 2>&1 &
  PIDS[$n]=$!
}
command_to() { echo "$2" >"$WORK/$1.in"; }

set -e
lan_up "$NS_SW" qv h a b
for n in h a b; do
  KEY[$n]=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  ID[$n]=$("$BIN" id --key "${KEY[$n]}")
done
set +e

PEERS_A="--peer ${ID[h]}=${UNDER[h]}:$PORT --peer ${ID[b]}=${UNDER[b]}:$PORT"
PEERS_B="--peer ${ID[h]}=${UNDER[h]}:$PORT --peer ${ID[a]}=${UNDER[a]}:$PORT"

start_all() {  # HOST_EXTRA: more arguments for the host
  start_node h --create "LAN-Party" ${HOST_EXTRA:-}
  wait_until 20 '[ "$(last_status h)" = "STATUS 1 Bereit – Freunde können jetzt beitreten" ]' \
    || { fail "host is not ready"; show h; }
  start_node a $PEERS_A --join "${ID[h]}"
  start_node b $PEERS_B --join "${ID[h]}"
  for n in a b; do
    wait_until 30 '[ "$(last_status '$n')" = "STATUS 1 Verbunden" ]' || { fail "member $n is not connected"; show $n; }
  done
}

ping_ok() {  # ping_ok FROM ADDR [SIZE]: a few tries under a deadline
  wait_until "${4:-10}" "in_ns $1 ping -c 1 -W 1 -s ${3:-56} -M dont $2 >/dev/null 2>&1"
}

# big_packet_a_to_b WHAT: with A's MTU raised (left so), one 4000-byte IPv4
# packet from $VA enters A's node, which must fragment it into datagrams and
# rejoin it at B ($VB). WHAT prefixes the failure text.
big_packet_a_to_b() {
  run in_ns a ip link set Quorvel mtu 9000
  in_ns b "$BIN" udp-recv --port 40002 --seconds 4 >"$WORK/big-b.out" &
  local receiver=$!
  sleep 1
  run in_ns a "$BIN" udp-send --to "$VB:40002" --from "$VA" --size 4000
  wait "$receiver"
  grep -q '^RECEIVED [1-9][0-9]* 4000$' "$WORK/big-b.out" \
    || fail "${1}the 4000-byte packet did not arrive whole: $(cat "$WORK/big-b.out")"
}

all_pings() {
  local what=$1
  for from in h a b; do
    for to in h a b; do
      [ $from = $to ] && continue
      ping_ok $from "$(vip $to)" || fail "$what: ping $from -> $to ($(vip $to))"
    done
  done
}

# --- a network with a direct mesh link ------------------------------------
echo "=== host and two members"
start_all
grep -q '^STATUS 2 Verbinde mit dem Host …' "$WORK/a.log" || fail "member A never showed the connecting text"
VA=$(vip a); VB=$(vip b)
echo "member addresses: A=$VA B=$VB"
[ "$VA" != "$VB" ] && [[ $VA == 10.77.0.* ]] && [[ $VB == 10.77.0.* ]] || fail "addresses $VA $VB"
in_ns a ip -4 addr show dev Quorvel | grep -q "inet $VA/24" || fail "A's adapter lacks $VA/24"
in_ns a nft list tables | grep -q quorvel || fail "A has no firewall rule"
wait_until 15 '[[ "$(peer_state a $VB)" == *"online=1 link=1"* ]] && [[ "$(peer_state b $VA)" == *"online=1 link=1"* ]]' \
  || { fail "no direct mesh link between A and B"; show a; show b; }
all_pings "mesh"

echo "=== broadcast, multicast, port 137"
RECEIVERS=()
for n in h b; do
  in_ns $n "$BIN" udp-recv --port 40000 --seconds 4 >"$WORK/bc-$n.out" & RECEIVERS+=($!)
  in_ns $n "$BIN" udp-recv --port 40001 --group 239.1.2.3 --if "$(vip $n)" --seconds 4 >"$WORK/mc-$n.out" & RECEIVERS+=($!)
  in_ns $n "$BIN" udp-recv --port 137 --seconds 4 >"$WORK/nb-$n.out" & RECEIVERS+=($!)
  in_ns $n "$BIN" udp-recv --port 40003 --seconds 4 >"$WORK/lb-$n.out" & RECEIVERS+=($!)
done
sleep 1
run in_ns a "$BIN" udp-send --to 10.77.0.255:40000 --from "$VA"
run in_ns a "$BIN" udp-send --to 239.1.2.3:40001 --from "$VA"
run in_ns a "$BIN" udp-send --to 10.77.0.255:137 --from "$VA"
# A limited broadcast from an unbound socket, as games send it: the adapter's route carries it.
run in_ns a "$BIN" udp-send --to 255.255.255.255:40003
wait "${RECEIVERS[@]}"
for n in h b; do
  grep -q '^RECEIVED [1-9]' "$WORK/bc-$n.out" || fail "broadcast did not reach $n: $(cat "$WORK/bc-$n.out")"
  grep -q '^RECEIVED [1-9]' "$WORK/lb-$n.out" || fail "limited broadcast did not reach $n: $(cat "$WORK/lb-$n.out")"
  grep -q '^RECEIVED [1-9]' "$WORK/mc-$n.out" || fail "multicast did not reach $n: $(cat "$WORK/mc-$n.out")"
  grep -q '^RECEIVED 0 ' "$WORK/nb-$n.out" || fail "port 137 reached $n: $(cat "$WORK/nb-$n.out")"
done

echo "=== a packet above the datagram limit"
# The adapter's MTU is 1280; raised on A so that one 4000-byte IPv4 packet
# enters the node, which must fragment it into datagrams and rejoin it at B.
big_packet_a_to_b ""
ping_ok a "$VB" 3000 || fail "ping with 3000 bytes A -> B"
run in_ns a ip link set Quorvel mtu 1280

echo "=== another protocol version is rejected"
in_ns a "$BIN" hello --key "$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" --bind "${UNDER[a]}:0" \
  --peer "${ID[h]}=${UNDER[h]}:$PORT" --host "${ID[h]}" --version 2 >"$WORK/hello.out" 2>&1
grep -qF 'REPLY {"t":"Reject","reason":"Unterschiedliche Quorvel-Versionen. Bitte beide die neueste Version verwenden."}' \
  "$WORK/hello.out" || fail "no Reject for version 2: $(cat "$WORK/hello.out")"

echo "=== the host restarts; members reconnect by themselves"
command_to h leave
wait_until 10 'grep -q "^LEFT" "$WORK/h.log"' || fail "host did not leave"
wait_until 30 '[ "$(last_status a)" = "STATUS 3 Verbindung zum Host verloren – verbinde neu …" ] || grep -q "^STATUS 3 Verbindung zum Host verloren" "$WORK/a.log"' \
  || { fail "member A did not notice the lost host"; show a; }
# The stopped endpoint lets go of its fixed port a moment after the stop returns.
wait_until 10 '! in_ns h ss -Huln "sport = :$PORT" | grep -q .' || fail "host's port still taken after leaving"
command_to h start
for n in a b; do
  wait_until 40 '[ "$(last_status '$n')" = "STATUS 1 Verbunden" ]' || { fail "member $n did not reconnect"; show $n; }
done
[ "$(vip a)" = "$VA" ] || fail "A's address changed after the restart: $(vip a)"
all_pings "after host restart"

echo "=== leave sends bye and removes the adapter and the firewall rule"
command_to b leave
wait_until 10 'grep -q "^LEFT" "$WORK/b.log"' || fail "B did not leave"
wait_until 5 '[[ "$(peer_state h $VB)" == *"online=0"* ]]' || { fail "host did not see B go offline at once"; show h; }
in_ns b ip link show Quorvel >/dev/null 2>&1 && fail "B's adapter is still there"
in_ns b nft list tables | grep -q quorvel && fail "B's firewall rule is still there"
in_ns b ip -4 route show table all | grep -q '255.255.255.255.*Quorvel' && fail "B's broadcast route is still there"
for n in h a b; do stop_node_process $n; done

# --- a full network -----------------------------------------------------------
echo "=== a full network refuses a new member without an answer"
rm -f "$WORK"/[hab].log
start_node h --create "Voll" --fill-network yes
wait_until 20 '[[ "$(last_status h)" == "STATUS 1 "* ]]' || { fail "full host is not ready"; show h; }
start_node a $PEERS_A --join "${ID[h]}"
wait_until 30 '[ "$(last_status a)" = "STATUS 3 Warte auf den Host … (ist sein Quorvel gestartet?)" ]' \
  || { fail "member A was not refused by the full network"; show a; }
grep -q 'Verbindung beendet: Netzwerk ist voll' "$WORK/h.log" || { fail "host did not log the full network"; show h; }
grep -q '^STATUS 1 Verbunden' "$WORK/a.log" && fail "member A joined a full network"
for n in h a; do stop_node_process $n; done

# --- the same network with the direct link blocked --------------------------
echo "=== mesh link blocked: traffic goes through the host"
rm -f "$WORK"/[hab].log
run in_ns a nft add table inet qvblock
run in_ns a nft add chain inet qvblock out '{ type filter hook output priority 0; }'
run in_ns a nft add rule inet qvblock out ip daddr "${UNDER[b]}" drop
run in_ns a nft add chain inet qvblock in '{ type filter hook input priority 0; }'
run in_ns a nft add rule inet qvblock in ip saddr "${UNDER[b]}" drop
start_all
sleep 3
[[ "$(peer_state a "$(vip b)")" == *"link=0"* ]] || fail "A has a mesh link although it is blocked: $(peer_state a "$(vip b)")"
ping_ok a "$(vip b)" || fail "blocked: ping A -> B through the host"
ping_ok b "$(vip a)" || fail "blocked: ping B -> A through the host"
ping_ok a "$(vip b)" 3000 || fail "blocked: fragmented ping A -> B through the host"

# --- the blocked pair meets through a relay ----------------------------------
if [ -n "$RELAY_BIN" ]; then
  echo "=== mesh link blocked, a relay in the host's namespace: A and B link through the relay"
  for n in h a b; do stop_node_process $n; done
  rm -f "$WORK"/[hab].log
  ip netns exec "${NS[h]}" "$RELAY_BIN" --listen "${UNDER[h]}:3340" >"$WORK/relay.out" 2>&1 &
  RELAY_PID=$!
  wait_until 20 'grep -q READY "$WORK/relay.out"' || { fail "relay not ready"; cat "$WORK/relay.out"; }
  RELAY_URL=http://${UNDER[h]}:3340
  PEERS_A="$PEERS_A --relay $RELAY_URL"
  PEERS_B="$PEERS_B --relay $RELAY_URL"
  HOST_EXTRA="--relay $RELAY_URL" start_all
  VA=$(vip a); VB=$(vip b)
  wait_until 30 '[[ "$(peer_state a $VB)" == *"online=1 link=1"* ]] && [[ "$(peer_state b $VA)" == *"online=1 link=1"* ]]' \
    || { fail "relay: no mesh link between A and B"; show a; show b; }
  ping_ok a "$VB" || fail "relay: ping A -> B"
  ping_ok b "$VA" || fail "relay: ping B -> A"
  in_ns b "$BIN" udp-recv --port 40000 --seconds 4 >"$WORK/rbc-b.out" &
  RECEIVER=$!
  sleep 1
  run in_ns a "$BIN" udp-send --to 10.77.0.255:40000 --from "$VA"
  wait "$RECEIVER"
  grep -q '^RECEIVED [1-9]' "$WORK/rbc-b.out" || fail "relay: broadcast did not reach B: $(cat "$WORK/rbc-b.out")"
  big_packet_a_to_b "relay: "
  run in_ns a ip link set Quorvel mtu 1280
  grep -q "EVENT authenticated" "$WORK/relay.out" || fail "relay: no member authenticated at the relay"
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  for n in h a b; do show $n; done
  exit 1
fi
echo "PASS"

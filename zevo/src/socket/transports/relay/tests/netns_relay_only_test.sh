#!/bin/bash
# Two endpoints that can reach the relay but not each other connect by endpoint id and relay URL.
#
#   netns qv-rt-a-PID             netns qv-rt-r-PID (forwarding off)            netns qv-rt-b-PID
#   [relay-peer dial]             [quorvel-test-relay 10.207.0.1:3340 on lo]    [relay-peer accept]
#   10.207.1.2/24 ---- veth ---- 10.207.1.1/24        10.207.2.1/24 ---- veth ---- 10.207.2.2/24
#   10.207.0.1 via 10.207.1.1                                                   10.207.0.1 via 10.207.2.1
#
# The stream and the datagram go through the relay; the acceptor sees a relay path, the dialer never a direct one. Needs root; exits
# 77 (skipped) without it. Everything it creates carries this shell's pid and is removed on every exit path.
set -u

RELAY_BIN=${1:?usage: netns_relay_only_test.sh quorvel-test-relay relay-peer}
PEER_BIN=${2:?usage: netns_relay_only_test.sh quorvel-test-relay relay-peer}
PID=$$
NS_A=qv-rt-a-$PID
NS_B=qv-rt-b-$PID
NS_R=qv-rt-r-$PID
WORK=$(mktemp -d /tmp/qv-rt-$PID.XXXXXX)
PIDS=()

for bin in "$RELAY_BIN" "$PEER_BIN"; do [ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }; done
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../../../../../../testing/netns_lib.sh"

cleanup() {
  local p
  for p in "${PIDS[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p"
      wait_until 5 '! kill -0 '"$p"' 2>/dev/null' || kill -KILL "$p"
    fi
  done
  for ns in "$NS_A" "$NS_B" "$NS_R"; do ip netns list | grep -q "^$ns" && run ip netns del "$ns"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

set -e
for ns in "$NS_A" "$NS_B" "$NS_R"; do
  run ip netns add "$ns"
  run ip -n "$ns" link set lo up
done
run ip netns exec "$NS_R" sysctl -q -w net.ipv4.ip_forward=0
run ip -n "$NS_R" addr add 10.207.0.1/32 dev lo
run ip link add "qvrta$PID" type veth peer name "qvrtra$PID"
run ip link set "qvrta$PID" netns "$NS_A"
run ip link set "qvrtra$PID" netns "$NS_R"
run ip link add "qvrtb$PID" type veth peer name "qvrtrb$PID"
run ip link set "qvrtb$PID" netns "$NS_B"
run ip link set "qvrtrb$PID" netns "$NS_R"
run ip -n "$NS_A" addr add 10.207.1.2/24 dev "qvrta$PID"
run ip -n "$NS_R" addr add 10.207.1.1/24 dev "qvrtra$PID"
run ip -n "$NS_B" addr add 10.207.2.2/24 dev "qvrtb$PID"
run ip -n "$NS_R" addr add 10.207.2.1/24 dev "qvrtrb$PID"
run ip -n "$NS_A" link set "qvrta$PID" up
run ip -n "$NS_R" link set "qvrtra$PID" up
run ip -n "$NS_B" link set "qvrtb$PID" up
run ip -n "$NS_R" link set "qvrtrb$PID" up
run ip -n "$NS_A" route add 10.207.0.1/32 via 10.207.1.1
run ip -n "$NS_B" route add 10.207.0.1/32 via 10.207.2.1
set +e

# No direct route between the members.
if ip netns exec "$NS_A" ping -c 1 -W 1 10.207.2.2 >/dev/null 2>&1; then fail "A reaches B directly"; fi

ip netns exec "$NS_R" "$RELAY_BIN" --listen 10.207.0.1:3340 >"$WORK/relay.out" 2>&1 &
PIDS+=($!)
wait_until 20 'grep -q READY "$WORK/relay.out"' || { fail "relay not ready"; cat "$WORK/relay.out"; exit 1; }
URL=http://10.207.0.1:3340

ip netns exec "$NS_B" "$PEER_BIN" accept "$URL" >"$WORK/b.out" 2>&1 &
PIDS+=($!)
B_PID=$!
wait_until 40 'grep -q "^ID=\|^FAIL" "$WORK/b.out"'
ID=$(sed -n 's/^ID=//p' "$WORK/b.out" | head -1)
[ -n "$ID" ] || { fail "acceptor has no id"; cat "$WORK/b.out"; exit 1; }

echo "+ ip netns exec $NS_A $PEER_BIN dial $URL $ID"
ip netns exec "$NS_A" timeout 90 "$PEER_BIN" dial "$URL" "$ID" >"$WORK/a.out" 2>&1
A_RC=$?
wait_until 30 '! kill -0 '"$B_PID"' 2>/dev/null'
echo "--- dialer"; cat "$WORK/a.out"
echo "--- acceptor"; cat "$WORK/b.out"
[ $A_RC = 0 ] || fail "dialer exit $A_RC"
# The dialer's side may not have selected a path yet when it finishes; it must never be a direct one.
grep -q "^OK path=\(Relay\|none\)" "$WORK/a.out" || fail "dialer did not finish over the relay"
grep -q "^SERVED path=Relay" "$WORK/b.out" || fail "acceptor did not serve over the relay"

[ $failures = 0 ] && echo PASS
exit $((failures > 0))

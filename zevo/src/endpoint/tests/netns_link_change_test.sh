#!/bin/bash
# A major link change under a running endpoint: its underlay address is replaced.
#
#   netns qv-sk-a-PID                                  netns qv-sk-b-PID
#   [link-watch --bind 0.0.0.0:0]
#   qvska<PID> 10.205.0.1/24 ------- veth ------- qvskb<PID> 10.205.0.2/24, 10.206.0.2/24
#   default via 10.205.0.2
#     then: 10.206.0.1/24 added, 10.205.0.1/24 removed, default via 10.206.0.2
#
# The socket rebinds its UDP sockets on the port they had, the endpoint's direct addresses move from 10.205.0.1 to
# 10.206.0.1, a datagram to the new address reaches the rebound socket, and the DNS resolver is a fresh one. Needs root; exits 77 (skipped) without it. Everything it creates carries this shell's
# pid and is removed on every exit path.
set -u

WATCH_BIN=${1:?usage: netns_link_change_test.sh path/to/link-watch}
PID=$$
NS_A=qv-sk-a-$PID
NS_B=qv-sk-b-$PID
VETH_A=qvska$PID
VETH_B=qvskb$PID
WORK=$(mktemp -d /tmp/qv-sk-$PID.XXXXXX)
WATCHER=

[ -x "$WATCH_BIN" ] || { echo "FAIL: no program at $WATCH_BIN"; exit 1; }
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../../../../testing/netns_lib.sh"

cleanup() {
  stop_process "$WATCHER"
  pair_down "$NS_A" "$NS_B" "$VETH_A"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

set -e
pair_up "$NS_A" "$NS_B" "$VETH_A" 10.205.0.1 "$VETH_B" 10.205.0.2
run ip -n "$NS_B" addr add 10.206.0.2/24 dev "$VETH_B"
run ip -n "$NS_A" route add default via 10.205.0.2
set +e

echo "+ ip netns exec $NS_A $WATCH_BIN --bind 0.0.0.0:0 &"
QUORVEL_LOG="zevo::socket::transports::ip=trace,zevo::socket=debug,zevo=warn" NO_COLOR=1 \
  ip netns exec "$NS_A" "$WATCH_BIN" --bind 0.0.0.0:0 >"$WORK/a.out" 2>&1 &
WATCHER=$!
if ! wait_until 20 'grep -q "^bound " "$WORK/a.out"'; then
  fail "the endpoint did not bind"
  cat "$WORK/a.out"
  exit 1
fi
PORT=$(sed -n 's/^bound addrs=0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/a.out" | head -1)
[ -n "$PORT" ] || { fail "no IPv4 port in: $(grep '^bound ' "$WORK/a.out")"; exit 1; }
wait_until 20 'grep -q "^direct .*10\.205\.0\.1:$PORT" "$WORK/a.out"' ||
  fail "the first direct addresses lack 10.205.0.1:$PORT"

# The major change: the underlay address is replaced, and the default route with it.
run ip -n "$NS_A" addr add 10.206.0.1/24 dev "$VETH_A"
run ip -n "$NS_A" addr del 10.205.0.1/24 dev "$VETH_A"
run ip -n "$NS_A" route replace default via 10.206.0.2

wait_until 20 'grep -q "rebound from 0\.0\.0\.0:$PORT to 0\.0\.0\.0:$PORT" "$WORK/a.out"' ||
  fail "the IPv4 socket was not rebound on port $PORT"
# Between the two address changes both addresses are direct ones; in the end only the new one is.
last_direct() { grep "^direct " "$WORK/a.out" | tail -1; }
wait_until 20 'last_direct | grep -q "10\.206\.0\.1:$PORT" && ! last_direct | grep -q "10\.205\.0\.1:"' ||
  fail "the direct addresses do not show 10.206.0.1:$PORT alone: $(last_direct)"
grep -q "link change detected" "$WORK/a.out" || fail "no link change was seen"
grep -q "^dns-reset" "$WORK/a.out" || fail "the DNS resolver was not renewed"
echo "+ ip netns exec $NS_B bash -c 'echo probe > /dev/udp/10.206.0.1/$PORT'"
ip netns exec "$NS_B" bash -c "echo probe > /dev/udp/10.206.0.1/$PORT"
wait_until 20 'grep -q "^received [1-9]" "$WORK/a.out"' || fail "a datagram to 10.206.0.1:$PORT did not arrive"

if [ "$failures" -ne 0 ]; then
  echo "--- link-watch output:"
  cat "$WORK/a.out"
  exit 1
fi
grep -E "^(direct|received) |^dns-reset|rebound from" "$WORK/a.out"
echo "PASS: rebound on port $PORT, direct addresses moved to 10.206.0.1"
exit 0

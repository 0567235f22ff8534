#!/bin/bash
# Two endpoints in two network namespaces, joined by a veth pair:
#
#   netns qv-echo-a-PID                       netns qv-echo-b-PID
#   [zevo-echo listen, key A]                 [zevo-echo dial, key B]
#   qva-PID 10.201.0.1/24  <---- veth ---->   qvb-PID 10.201.0.2/24
#
# B dials A by endpoint id and direct address; both exchange a bidirectional stream and datagrams and each learns
# the other's key. A dial to A's address under another id fails the TLS check; a protocol A does not offer is
# refused; binds that cannot succeed report bind's error text.
# Needs root; exits 77 (skipped) without it. Everything it creates carries this shell's pid and is removed on
# every exit path.
set -u

ECHO_BIN=${1:?usage: netns_echo_test.sh path/to/zevo-echo}
PID=$$
NS_A=qv-echo-a-$PID
NS_B=qv-echo-b-$PID
VETH_A=qva$PID
VETH_B=qvb$PID
ADDR_A=10.201.0.1
ADDR_B=10.201.0.2
PORT=47100
WORK=$(mktemp -d /tmp/qv-echo-$PID.XXXXXX)
LISTENER=

[ -x "$ECHO_BIN" ] || { echo "FAIL: no program at $ECHO_BIN"; exit 1; }
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../netns_lib.sh"

cleanup() {
  stop_process "$LISTENER"
  pair_down "$NS_A" "$NS_B" "$VETH_A"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM



expect_line() {  # expect_line FILE TEXT WHAT
  grep -qF -- "$2" "$1" || { fail "$3: no line with '$2'"; echo "--- $1:"; cat "$1"; }
}

set -e
pair_up "$NS_A" "$NS_B" "$VETH_A" "$ADDR_A" "$VETH_B" "$ADDR_B"
set +e

SEED_A=$(printf 'a1%.0s' $(seq 32))
SEED_B=$(printf 'b2%.0s' $(seq 32))
SEED_WRONG=$(printf 'c3%.0s' $(seq 32))
ID_A=$("$ECHO_BIN" id --key "$SEED_A")
ID_B=$("$ECHO_BIN" id --key "$SEED_B")
ID_WRONG=$("$ECHO_BIN" id --key "$SEED_WRONG")

echo "+ ip netns exec $NS_A $ECHO_BIN --key <A> --bind $ADDR_A:$PORT --alpn quorvel-test/1 listen &"
ip netns exec "$NS_A" "$ECHO_BIN" --key "$SEED_A" --bind "$ADDR_A:$PORT" --alpn quorvel-test/1 listen \
  >"$WORK/a.out" 2>&1 &
LISTENER=$!
if ! wait_until 10 'grep -q "^bound " "$WORK/a.out"'; then
  fail "listener did not bind"
  cat "$WORK/a.out"
  exit 1
fi
expect_line "$WORK/a.out" "bound id=$ID_A addrs=$ADDR_A:$PORT" "listener"

# dial NAME SEED ID ALPN: runs one dial from B and leaves its output in $WORK/NAME.out, its status in $WORK/NAME.rc.
dial() {
  echo "+ ip netns exec $NS_B $ECHO_BIN --key <$1> --bind $ADDR_B:0 dial --id $3 --addr $ADDR_A:$PORT --alpn $4"
  timeout 30 ip netns exec "$NS_B" "$ECHO_BIN" --key "$2" --bind "$ADDR_B:0" dial --id "$3" --addr "$ADDR_A:$PORT" \
    --alpn "$4" --message "across the veth" --datagrams 3 >"$WORK/$1.out" 2>&1
  echo $? >"$WORK/$1.rc"
}

# 1. The right id: stream and datagrams both ways, each side sees the other's key.
dial ok "$SEED_B" "$ID_A" quorvel-test/1
[ "$(cat "$WORK/ok.rc")" = 0 ] || fail "dial with the right id exited $(cat "$WORK/ok.rc")"
expect_line "$WORK/ok.out" "connected remote_id=$ID_A alpn=quorvel-test/1" "dialer"
expect_line "$WORK/ok.out" "stream-echo ok" "dialer"
expect_line "$WORK/ok.out" "datagram-echo ok 3" "dialer"
wait_until 10 'grep -q "^accepted " "$WORK/a.out"' || true
expect_line "$WORK/a.out" "accepted remote_id=$ID_B alpn=quorvel-test/1 from=Ip($ADDR_B:" "listener"

# 2. The right address, another id: the dialer's TLS check refuses A's key (alert 42 as CRYPTO_ERROR 0x12a).
dial wrong "$SEED_B" "$ID_WRONG" quorvel-test/1
[ "$(cat "$WORK/wrong.rc")" = 1 ] || fail "dial with another id exited $(cat "$WORK/wrong.rc")"
expect_line "$WORK/wrong.out" \
  "connect-failed: ConnectError::Connecting: ConnectingError::ConnectionError: transport error 0x12a" "wrong id"
grep -q "^connected" "$WORK/wrong.out" && fail "a dial with another id connected"

# 3. A protocol A does not offer: refused (alert 120 as 0x178).
dial alpn "$SEED_B" "$ID_A" other/1
[ "$(cat "$WORK/alpn.rc")" = 1 ] || fail "dial with an unknown protocol exited $(cat "$WORK/alpn.rc")"
expect_line "$WORK/alpn.out" "connect-failed: ConnectError::Connecting: ConnectingError::ConnectionError: " \
  "unknown protocol"
expect_line "$WORK/alpn.out" "transport error 0x178" "unknown protocol"
grep -q "^connected" "$WORK/alpn.out" && fail "a dial with an unknown protocol connected"
# Neither refused attempt reached the listener as a connection.
[ "$(grep -c "^accepted " "$WORK/a.out")" = 1 ] || fail "the listener accepted more than the one good dial"

# 4. Bind errors: the listener's address is taken; an address no interface of the namespace has.
bind_case() {  # bind_case NAME ADDR EXPECTED
  echo "+ ip netns exec $NS_A $ECHO_BIN --key <A> --bind $2 listen"
  timeout 10 ip netns exec "$NS_A" "$ECHO_BIN" --key "$SEED_A" --bind "$2" listen >"$WORK/$1.out" 2>&1
  local rc=$?
  [ $rc = 2 ] || fail "$1: exit $rc, not 2"
  expect_line "$WORK/$1.out" "$3" "$1"
  cat "$WORK/$1.out"
}
bind_case in-use "$ADDR_A:$PORT" "bind-failed: Failed to bind sockets: "
bind_case foreign "10.201.0.99:0" "bind-failed: Failed to bind sockets: "

# The listener still serves after all of this, and ends cleanly on SIGTERM.
run kill -TERM "$LISTENER"
if wait_until 10 '! kill -0 "$LISTENER" 2>/dev/null'; then
  wait "$LISTENER"
  rc=$?
  [ $rc = 0 ] || fail "listener exited $rc after SIGTERM"
  LISTENER=
else
  fail "listener did not end after SIGTERM"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"

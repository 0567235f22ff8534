#!/bin/bash
# Endpoint A publishes its record at the record-service fixture; endpoint B, knowing only A's id, finds it over
# HTTP and DNS and connects through A's home relay. Then A's home relay stops: A moves to the other relay,
# publishes the new record, and a fresh dial by B finds the new relay URL and connects again.
#
#        netns qv-ls-srv-PID: record service (HTTP :8080, DNS :5353), relays :3340 and :3341   10.231.0.1
#        netns qv-ls-a-PID:   endpoint A (publishes)                                           10.231.0.2
#        netns qv-ls-b-PID:   endpoint B (dials A by id alone, one process per dial)           10.231.0.3
#        all joined by the bridge qvbr in netns qv-ls-sw-PID
#
# Needs root; exits 77 (skipped) without it. Everything it creates carries this shell's pid and is removed on
# every exit path.
set -u

PEER=${1:?usage: netns_lookup_test.sh lookup-peer quorvel-record-service quorvel-test-relay}
RECORDS_BIN=${2:?}
RELAY_BIN=${3:?}
PID=$$
NS_SW=qv-ls-sw-$PID
declare -A NS=([s]=qv-ls-srv-$PID [a]=qv-ls-a-$PID [b]=qv-ls-b-$PID)
declare -A UNDER=([s]=10.231.0.1 [a]=10.231.0.2 [b]=10.231.0.3)
WORK=$(mktemp -d /tmp/qv-ls-$PID.XXXXXX)
declare -A PIDS=()

for b in "$PEER" "$RECORDS_BIN" "$RELAY_BIN"; do [ -x "$b" ] || { echo "FAIL: no program at $b"; exit 1; }; done
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../../../../testing/netns_lib.sh"

cleanup() {
  for n in "${!PIDS[@]}"; do stop_process "${PIDS[$n]}"; done
  end_background_jobs
  delete_namespaces "${NS[a]}" "${NS[b]}" "${NS[s]}" "$NS_SW"
  if [ "${KEEP_LOGS:-}" = "" ]; then rm -rf "$WORK"; else echo "logs in $WORK"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

show() { echo "--- $WORK/$1 (last 30 lines):"; tail -30 "$WORK/$1"; }
in_ns() { local n=$1; shift; ip netns exec "${NS[$n]}" "$@"; }

# start NAME NS PROGRAM ARGS...: runs the program in the background in that namespace, output to NAME.out.
start() {
  local name=$1 ns=$2
  shift 2
  echo "+ ip netns exec ${NS[$ns]} $* > $name.out"
  # Not through in_ns: a function in the background is a subshell, whose pid would not be the program's.
  QUORVEL_LOG=${QUORVEL_LOG:-zevo=warn} NO_COLOR=1 ip netns exec "${NS[$ns]}" "$@" >"$WORK/$name.out" 2>&1 &
  PIDS[$name]=$!
}

set -e
lan_up "$NS_SW" ls s a b
set +e

RECORDS=http://${UNDER[s]}:8080
DNS=${UNDER[s]}:5353
start records s "$RECORDS_BIN" --http "${UNDER[s]}:8080" --dns "$DNS" --origin records.test.
start relay1 s "$RELAY_BIN" --listen "${UNDER[s]}:3340"
start relay2 s "$RELAY_BIN" --listen "${UNDER[s]}:3341"
wait_until 20 'grep -q "^http=" "$WORK/records.out"' || { fail "record service not serving"; show records.out; exit 1; }
for r in relay1 relay2; do
  wait_until 20 'grep -q READY "$WORK/'$r'.out"' || { fail "$r not ready"; show $r.out; exit 1; }
done
RELAYS="--relay http://${UNDER[s]}:3340 --relay http://${UNDER[s]}:3341"
COMMON="$RELAYS --records $RECORDS --dns $DNS"

start a a "$PEER" publish --seed 1 --bind "${UNDER[a]}:7000" $COMMON
wait_until 10 'grep -q "^ID " "$WORK/a.out"' || { fail "A did not bind"; show a.out; exit 1; }
ID_A=$(grep '^ID ' "$WORK/a.out" | cut -d' ' -f2)
home_a() { grep '^HOME ' "$WORK/a.out" | tail -1 | cut -d' ' -f2; }
wait_until 60 '[ -n "$(home_a)" ] && [ "$(home_a)" != none ]' || { fail "A has no home relay"; show a.out; exit 1; }
FIRST_HOME=$(home_a)
echo "A is $ID_A, home relay $FIRST_HOME"

# dial_until SECONDS EXPECTED_HOME TAG: fresh dials by B until one finds EXPECTED_HOME over HTTP and DNS and
# connects; each dial is a new endpoint, so each asks the services afresh.
dial_until() {
  local deadline=$((SECONDS + $1)) n=0 out
  while [ $SECONDS -lt $deadline ]; do
    n=$((n + 1))
    out="$WORK/dial-$3-$n.out"
    echo "+ ip netns exec ${NS[b]} $PEER dial --seed 2 --bind ${UNDER[b]}:7001 $COMMON --id $ID_A"
    QUORVEL_LOG=${QUORVEL_LOG:-zevo=warn} NO_COLOR=1 \
      timeout 90 ip netns exec "${NS[b]}" "$PEER" dial --seed 2 --bind "${UNDER[b]}:7001" $COMMON --id "$ID_A" \
      >"$out" 2>&1
    if grep -q "^FOUND keyrec $2$" "$out" && grep -q "^FOUND dns $2$" "$out" && grep -q '^CONNECTED' "$out"; then
      cat "$out"
      return 0
    fi
    grep -E '^(FOUND|NOT-FOUND|CONNECTED|FAILED)' "$out"
    sleep 0.5  # between dials, so a record that is still on its way is not asked for in a tight loop
  done
  show "$(basename "$out")"
  return 1
}

accepted() { grep -c '^ACCEPTED ' "$WORK/a.out"; }

echo "=== B finds A by its id alone and connects through A's home relay"
dial_until 90 "$FIRST_HOME" first || fail "B never found A at $FIRST_HOME and connected"
wait_until 10 '[ "$(accepted)" -ge 1 ]' || fail "A never accepted B's connection"

echo "=== an id nobody published: the dial fails with what each service said"
ID_NOBODY=$("$PEER" id --seed 9)
echo "+ ip netns exec ${NS[b]} $PEER dial --seed 3 --bind ${UNDER[b]}:7002 $COMMON --id $ID_NOBODY"
QUORVEL_LOG=off timeout 90 ip netns exec "${NS[b]}" "$PEER" dial --seed 3 --bind "${UNDER[b]}:7002" $COMMON \
  --id "$ID_NOBODY" >"$WORK/nobody.out" 2>&1
grep '^FAILED' "$WORK/nobody.out"
NO_ADDRESS="No addressing information available: All address lookup services failed or produced no results"
grep -q "^FAILED ConnectError::Connect: $NO_ADDRESS" "$WORK/nobody.out" \
  || fail "the unknown id did not fail with the lookup's error"
grep -q "Service 'keyrec' failed" "$WORK/nobody.out" || fail "the record service's error is missing"
grep -q "Service 'dns' failed" "$WORK/nobody.out" || fail "the DNS lookup's error is missing"

echo "=== A's home relay stops: A moves to the other relay, publishes, and B finds and reaches it there"
case "$FIRST_HOME" in
  *:3340*) stop_process "${PIDS[relay1]}"; unset 'PIDS[relay1]'; SECOND=":3341" ;;
  *) stop_process "${PIDS[relay2]}"; unset 'PIDS[relay2]'; SECOND=":3340" ;;
esac
wait_until 120 '[[ "$(home_a)" == *"$SECOND"* ]]' || { fail "A never took the other relay as home"; show a.out; exit 1; }
SECOND_HOME=$(home_a)
echo "A's home relay is now $SECOND_HOME"
BEFORE=$(accepted)
dial_until 90 "$SECOND_HOME" second || fail "B never found A at $SECOND_HOME and connected"
wait_until 10 '[ "$(accepted)" -gt '"$BEFORE"' ]' || fail "A never accepted B's second connection"

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  show a.out
  show records.out
  exit 1
fi
echo "PASS"

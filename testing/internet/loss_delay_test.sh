#!/bin/bash
# A host and two members behind port-preserving NATs whose wan links each delay every packet by 100 ms in each
# direction and drop a share of them (see topology.sh for the drawing): the members join by the host's id alone,
# through the fixture relays, record service and DNS server. For each row of loss, the network is started afresh
# with the loss already on: it must form, answer ping between every pair and, where the row says so, carry a TCP
# stream (iperf3) between the two members.
#
#   loss_delay_test.sh path/to/quorvel-mesh-harness path/to/quorvel-test-relay path/to/quorvel-record-service
#
# Needs root; exits 77 (skipped) without it or the tools.
# LOSS_ROWS="20" runs only the rows of those losses; LOSS_REPEAT=N runs each row N times (to chase an intermittent
# fault). With KEEP_LOGS set, every run's node logs are kept in their own folder of the work folder.
set -u

HARNESS_BIN=${1:?usage: loss_delay_test.sh HARNESS RELAY_PROGRAM RECORD_PROGRAM}
RELAY_BIN=${2:?}
RECORD_BIN=${3:?}
DELAY_MS=100

if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ]; then echo "SKIP: needs root and /dev/net/tun"; exit 77; fi
for tool in ip nft conntrack dnsmasq vde_switch wirefilter iperf3 python3 ping; do
  command -v $tool >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/topology.sh"
source "$(dirname "${BASH_SOURCE[0]}")/harness_lib.sh"
topo_init i2

# Every row: loss (% per direction on each NAT's wan side), whether TCP must get through, deadlines (s) for forming
# and for one ping.
ROWS=(
  "5 tcp 90 60"
  "20 ping 180 120"
)
if [ -n "${LOSS_ROWS:-}" ]; then
  picked=()
  for row in "${ROWS[@]}"; do
    for want in $LOSS_ROWS; do [ "${row%% *}" = "$want" ] && picked+=("$row"); done
  done
  ROWS=("${picked[@]}")
  [ ${#ROWS[@]} -gt 0 ] || { echo "no row has a loss in LOSS_ROWS=$LOSS_ROWS"; exit 2; }
fi
REPEAT=${LOSS_REPEAT:-1}
runs=()
for row in "${ROWS[@]}"; do
  for ((i = 1; i <= REPEAT; i++)); do runs+=("$row"); done
done

set -e
topo_wan_up
topo_relay_up 1
topo_relay_up 2
topo_services_up
topo_member_up h 1 cone "" $DELAY_MS
topo_member_up a 2 cone "" $DELAY_MS
topo_member_up b 3 cone "" $DELAY_MS
set +e

run ip netns exec "${NS[a]}" ping -c 3 -i 0.3 "${RELAY_IP[1]}"  # the bare round trip to a relay, one delayed link

# tcp_stream FROM TO: a 10 s iperf3 stream from FROM to TO's virtual address; prints the bytes TO received (from the
# receiver's own intervals: at this loss the end-of-test exchange itself may not get through).
tcp_stream() {
  local to_ip
  to_ip=$(node_vip "$2")
  ip netns exec "${NS[$2]}" iperf3 -s -1 -J -B "$to_ip" >"$TOPO_WORK/iperf-s.json" 2>&1 &
  local server=$!
  wait_until 10 "ip netns exec ${NS[$2]} ss -Htln 'sport = :5201' | grep -q ." || echo "iperf3 server is not listening" >&2
  echo "+ ip netns exec ${NS[$1]} iperf3 -c $to_ip -t 10 -J --connect-timeout 30000" >&2
  timeout 120 ip netns exec "${NS[$1]}" iperf3 -c "$to_ip" -t 10 -J --connect-timeout 30000 >"$TOPO_WORK/iperf-c.json"
  wait_until 30 "! kill -0 $server 2>/dev/null" || kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  python3 -c 'import json, sys
try: print(sum(int(i["sum"]["bytes"]) for i in json.load(open(sys.argv[1]))["intervals"]))
except Exception: print(0)' "$TOPO_WORK/iperf-s.json"
}

run_no=0
for row in "${runs[@]}"; do
  read -r loss traffic form_s ping_s <<<"$row"
  run_no=$((run_no + 1))
  failures_before=$failures
  echo "=== ${loss}% loss and ${DELAY_MS} ms delay on every wan link (run $run_no of ${#runs[@]})"
  for m in h a b; do topo_nat_loss $m "$loss"; done
  rm -f "$TOPO_WORK"/node-*.log
  node_start h --create "Verlust-$loss"
  wait_connected h 60 || { fail "$loss%: the host is not ready"; node_show h; }
  for m in a b; do node_start $m --join "$(node_id h)"; done
  for m in a b; do
    wait_connected $m "$form_s" || { fail "$loss%: member $m did not join within $form_s s"; node_show $m; }
  done
  for from in h a b; do
    for to in h a b; do
      [ $from = $to ] && continue
      vip=$(node_vip $to)
      [ -n "$vip" ] && [ "$vip" != none ] || { fail "$loss%: $to has no address"; continue; }
      ping_ok $from "$vip" "$ping_s" || fail "$loss%: no ping $from -> $to ($vip) within $ping_s s"
    done
  done
  run ip netns exec "${NS[a]}" ping -q -c 20 -i 0.2 "$(node_vip b)"
  if [ "$traffic" = tcp ]; then
    bytes=$(tcp_stream a b)
    echo "TCP a -> b: $bytes bytes in 10 s"
    [ "${bytes:-0}" -gt 0 ] || { fail "$loss%: no TCP stream a -> b"; cat "$TOPO_WORK/iperf-s.json"; }
  fi
  grep -E '^PEER' "$TOPO_WORK/node-a.log" | tail -2
  for m in a b h; do node_quit $m; done
  [ $failures = "$failures_before" ] && outcome=pass || outcome=FAIL
  echo "=== run $run_no (${loss}%): $outcome"
  if [ -n "${KEEP_LOGS:-}" ]; then
    mkdir -p "$TOPO_WORK/run-$run_no-$loss-$outcome" && cp "$TOPO_WORK"/node-*.log "$TOPO_WORK/run-$run_no-$loss-$outcome/"
  fi
done
for m in h a b; do topo_nat_loss $m 0; done

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  for m in h a b; do node_show $m; done
  exit 1
fi
echo PASS

#!/bin/bash
# Two members of a network across the small internet of testing/internet/topology.sh (two relays, the record
# service and a DNS server on the wan; every node behind its own NAT; nodes find each other by id alone):
#
#   direct  all NATs port-preserving: the pair punches a hole and runs on the direct path
#   relay   both members behind symmetric NATs: the pair stays on a relay
#   bare    iperf3 and ping between the same two namespaces through the same NATs, without Quorvel (the member's
#           NAT forwards TCP 5201 and ICMP echo to it)
#
# For each: TCP throughput (iperf3, one stream) and ping round trip between the two members over the virtual LAN;
# and the time from a member's start with --join to its first ping answered by the host, through a relay (symmetric
# NATs) and directly on one LAN (two nodes on the wan with no NAT between them). Targets: under 1 s direct on one
# LAN, under 3 s through a relay. Needs root. Removes everything it creates.
#
#   internet_bench.sh path/to/quorvel-mesh-harness path/to/quorvel-test-relay path/to/quorvel-record-service [SECS]
set -u

HARNESS_BIN=${1:?usage: internet_bench.sh HARNESS RELAY_PROGRAM RECORD_PROGRAM [SECONDS]}
RELAY_BIN=${2:?}
RECORD_BIN=${3:?}
SECS=${4:-10}

if [ "$(id -u)" != 0 ]; then echo "needs root"; exit 1; fi
for tool in ip nft conntrack dnsmasq iperf3 ping python3; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/internet/topology.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/internet/harness_lib.sh"
topo_init i2b
QUORVEL_LOG=quorvel=warn,zevo=warn

set -e
topo_wan_up
topo_relay_up 1
topo_relay_up 2
topo_services_up
topo_member_up h 1 cone
topo_member_up a 2 cone
topo_member_up b 3 cone
# Two nodes on the wan itself: one LAN, no NAT.
for m in l1 l2; do
  NS[$m]=qv-$TOPO_TAG-$TOPO_PID-$m
  LAN_IP[$m]=192.0.2.$((50 + ${m#l}))
  topo_ns_add "${NS[$m]}"
  topo_wan_port "${NS[$m]}" wan0 "${LAN_IP[$m]}" "w-$m"
done
set +e

die() { echo "$*"; for m in h a b l1 l2; do [ -f "$TOPO_WORK/node-$m.log" ] && node_show $m; done; exit 1; }

throughput() {  # throughput FROM TO_NS DEST: Mbit/s received, one TCP stream
  ip netns exec "$2" iperf3 -s -1 >/dev/null 2>&1 &
  local server=$!
  wait_until 10 "ip netns exec $2 ss -Htln 'sport = :5201' | grep -q ." || echo "iperf3 server is not listening" >&2
  timeout $((SECS + 60)) ip netns exec "${NS[$1]}" iperf3 -c "$3" -t "$SECS" -J --connect-timeout 20000 \
    >"$TOPO_WORK/iperf.json" 2>/dev/null
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  python3 -c 'import json, sys
try: print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print("-")' "$TOPO_WORK/iperf.json"
}
rtt() {  # rtt FROM DEST: mean ping round trip in ms over 50 pings
  ip netns exec "${NS[$1]}" ping -q -c 50 -i 0.05 "$2" | awk -F'/' '/^rtt|^round-trip/ {print $5}'
}

# join_to_ping M HOST_ID: starts member M with --join and sets JOIN_S to the seconds until its first ping to the
# host's virtual address is answered (- after 60 s): pings 50 ms apart, the answer's own arrival time (ping -D),
# so a lost first request costs 50 ms, not a whole wait. Not in a subshell: the node must stay the script's child.
join_to_ping() {
  local m=$1 t0 t1 out
  t0=$(date +%s.%N)
  node_start "$m" --join "$2"
  JOIN_S=-
  while :; do
    out=$(ip netns exec "${NS[$m]}" ping -D -n -c 5 -i 0.05 -W 1 10.77.0.1 2>/dev/null | grep -m1 'bytes from')
    if [ -n "$out" ]; then
      JOIN_S=$(awk -v a="$t0" -v line="$out" 'BEGIN { gsub(/^\[|\].*$/, "", line); printf "%.2f", line - a }')
      return
    fi
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { exit !(b - a > 60) }' && return
    sleep 0.01
  done
}

# network KIND_A KIND_B: the host and members a and b afresh, NATs of those kinds; sets JOIN_S (b's join to ping).
network() {
  topo_nat_kind a "$1" && topo_nat_kind b "$2" || die "NAT rules"
  rm -f "$TOPO_WORK"/node-[hab].log
  node_start h --create Bench
  wait_connected h 60 || die "the host is not ready"
  node_start a --join "$(node_id h)"
  wait_connected a 60 || die "member a did not join"
  join_to_ping b "$(node_id h)"
  wait_connected b 60 || die "member b did not join"
}

declare -A TP=() RT=() PATH_OF=() PATH_AFTER=() JOIN=()
for kind in direct relay; do
  echo "=== $kind"
  if [ $kind = direct ]; then network cone cone; else network symmetric symmetric; fi
  JOIN[$kind]=$JOIN_S
  VB=$(node_vip b)
  wait_until 30 "[[ \"\$(node_peer a $VB)\" == *'path=$kind'* ]]" || echo "warning: a -> b is not on the $kind path"
  PATH_OF[$kind]=$(node_peer a "$VB" | sed 's/.*path=//')
  ping_ok a "$VB" 20 || die "no ping a -> b"
  TP[$kind]=$(throughput a "${NS[b]}" "$VB")
  RT[$kind]=$(rtt a "$VB")
  PATH_AFTER[$kind]=$(node_peer a "$VB" | sed 's/.*path=//')
  for m in b a h; do node_quit $m; done
done

echo "=== bare path through the same NATs"
topo_nat_kind a cone && topo_nat_kind b cone || die "NAT rules"
x="ip netns exec ${NAT_NS[b]}"
run $x nft insert rule ip qvnat inbound iifname wan0 tcp dport 5201 accept
run $x nft insert rule ip qvnat inbound iifname wan0 icmp type echo-request accept
run $x nft add rule ip qvnat pre iifname wan0 tcp dport 5201 dnat to "${LAN_IP[b]}:5201"
run $x nft add rule ip qvnat pre iifname wan0 icmp type echo-request dnat to "${LAN_IP[b]}"
TP[bare]=$(throughput a "${NS[b]}" "${PUBLIC_IP[b]}")
RT[bare]=$(rtt a "${PUBLIC_IP[b]}")
PATH_OF[bare]=-; PATH_AFTER[bare]=-

echo "=== join to first ping, one LAN"
rm -f "$TOPO_WORK"/node-l*.log
node_start l1 --create LAN
wait_connected l1 60 || die "the LAN host is not ready"
join_to_ping l2 "$(node_id l1)"
JOIN[lan]=$JOIN_S
LAN_PATH=$(grep '^PEER 10.77.0.1 ' "$TOPO_WORK/node-l2.log" | tail -1 | sed 's/.*path=//')
for m in l2 l1; do node_quit $m; done

printf '\n%-34s %12s %10s   %s\n' "path (member a -> member b)" "TCP Mbit/s" "ping ms" "path column (before / after)"
for kind in direct relay bare; do
  printf '%-34s %12s %10s   %s / %s\n' "$kind" "${TP[$kind]}" "${RT[$kind]}" "${PATH_OF[$kind]}" "${PATH_AFTER[$kind]}"
done
printf '\n%-44s %8s %10s\n' "time from --join to first ping of the host" "s" "target"
printf '%-44s %8s %10s\n' "one LAN, no NAT (path to host: $LAN_PATH)" "${JOIN[lan]}" "< 1"
printf '%-44s %8s %10s\n' "through a relay (symmetric NATs)" "${JOIN[relay]}" "< 3"
printf '%-44s %8s %10s\n' "port-preserving NATs" "${JOIN[direct]}" "-"
awk -v l="${JOIN[lan]}" -v r="${JOIN[relay]}" 'BEGIN {
  printf "one LAN: %s; through a relay: %s\n", (l != "-" && l < 1 ? "met" : "not met"), (r != "-" && r < 3 ? "met" : "not met") }'

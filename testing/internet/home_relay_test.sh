#!/bin/bash
# A host and two members, each behind a symmetric NAT, so that every pair stays on a relay (see topology.sh for the
# drawing). The nodes start while only relay 1 runs, so it is every node's home relay; then relay 2 comes up and
# relay 1 goes away. Checked: every node registers at relay 2, the members are connected again by themselves (no new
# join), ping between every pair and a packet above the datagram limit get through again within a minute, and the
# pairs are still on a relay. (Today the links between the nodes idle out meanwhile, since each peer still knows the
# other only at relay 1, and the nodes reconnect through the record service; the time it took is printed.)
#
#   home_relay_test.sh path/to/quorvel-mesh-harness path/to/quorvel-test-relay path/to/quorvel-record-service
#
# Needs root; exits 77 (skipped) without it or the tools.
set -u

HARNESS_BIN=${1:?usage: home_relay_test.sh HARNESS RELAY_PROGRAM RECORD_PROGRAM}
RELAY_BIN=${2:?}
RECORD_BIN=${3:?}

if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ]; then echo "SKIP: needs root and /dev/net/tun"; exit 77; fi
for tool in ip nft conntrack dnsmasq ping; do command -v $tool >/dev/null || { echo "SKIP: needs $tool"; exit 77; }; done

source "$(dirname "${BASH_SOURCE[0]}")/topology.sh"
source "$(dirname "${BASH_SOURCE[0]}")/harness_lib.sh"
topo_init i2

set -e
topo_wan_up
topo_relay_up 1
topo_relay_up 2  # its URL goes into every node's relay list
topo_services_up
topo_member_up h 1 symmetric
topo_member_up a 2 symmetric
topo_member_up b 3 symmetric
set +e
topo_relay_down 2

# at_relay N M: relay N has authenticated node M since it last started.
at_relay() { grep -q "^EVENT authenticated id=${NODE_ID[$2]:0:10} " "$TOPO_WORK/relay$1.out"; }

all_pings() {  # all_pings WHAT SECONDS
  local from to vip
  for from in h a b; do
    for to in h a b; do
      [ $from = $to ] && continue
      vip=$(node_vip $to)
      ping_ok $from "$vip" "$2" || fail "$1: no ping $from -> $to ($vip) within $2 s"
    done
  done
}

echo "=== the network forms on relay 1"
node_start h --create Heimrelais
wait_connected h 60 || { fail "the host is not ready"; node_show h; }
for m in a b; do node_start $m --join "$(node_id h)"; done
for m in a b; do wait_connected $m 60 || { fail "member $m did not join"; node_show $m; }; done
for m in h a b; do wait_until 30 "at_relay 1 $m" || fail "node $m is not at relay 1"; done
all_pings "on relay 1" 30
VA=$(node_vip a); VB=$(node_vip b)
wait_until 20 "[[ \"\$(node_peer a $VB)\" == *'online=1 link=1'* ]]" || fail "no mesh link a -> b on relay 1"
node_peer a "$VB"

echo "=== relay 2 comes up, relay 1 goes away"
topo_relay_up 2
topo_relay_down 1
moved_at=$SECONDS
for m in h a b; do
  wait_until 60 "at_relay 2 $m" || { fail "node $m did not move to relay 2"; node_show $m; }
done
grep '^EVENT authenticated' "$TOPO_WORK/relay2.out"
all_pings "on relay 2" 60
echo "every pair answers ping again $((SECONDS - moved_at)) s after relay 1 went away"
run ip netns exec "${NS[a]}" ping -c 3 -s 3000 -M dont -W 5 "$VB" >/dev/null || fail "no 3000-byte ping a -> b on relay 2"
for m in a b; do
  [[ "$(node_status $m)" == 'STATUS 1 '* ]] || fail "member $m is not connected: $(node_status $m)"
done
wait_until 20 "[[ \"\$(node_peer a $VB)\" == *'online=1 link=1'*'path=relay'* ]]" \
  || fail "a -> b is not on a relay: $(node_peer a "$VB")"
grep -q '^STATUS 3 ' "$TOPO_WORK/node-a.log" && echo "note: member a lost the host for a while and reconnected"

for m in a b h; do node_quit $m; done
if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  for m in h a b; do node_show $m; done
  exit 1
fi
echo PASS

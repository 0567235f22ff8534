# A small internet in network namespaces, for the tests and benchmarks that run nodes behind real kernel NATs.
# Sourced, not run; needs root, iproute2, nftables, conntrack, dnsmasq (and vde2 for delayed links).
#
#   [m 10.1.0.2] --lan0-- [nat-m 10.1.0.1 | 192.0.2.101] --wan0--+
#   [n 10.2.0.2] --lan0-- [nat-n 10.2.0.1 | 192.0.2.102] --wan0--+        (a wan0 link may be delayed:
#        ...                                                     |         vde_switch + wirefilter)
#                                                   +------------+-------------+
#                                                   |  bridge br0 in [wan]     |  nftables counters (bridge family)
#                                                   +--+---------+---------+---+
#                                                      |         |         |
#                              [r1 192.0.2.10]  [r2 192.0.2.11]  [svc 192.0.2.20]
#                              relay: https :443, http :80       record service http :80 (/keyrec),
#                              (/ping, /generate_204),           its DNS on 127.0.0.1:5300 inside svc;
#                              QUIC address discovery UDP 7842   dnsmasq on :53 forwarding records.test. to it
#
# Members are numbered 1..99 (I); member M's namespace is 10.I.0.2 with its default route to its NAT's 10.I.0.1, the
# NAT's wan side is 192.0.2.(100+I). The wan is one /24 with no default route anywhere: nothing leaves the test's
# namespaces, and every veth is made with both ends inside them. Names: namespaces "qv-$TOPO_TAG-$TOPO_PID-<part>".
#
# NAT kinds (postrouting on the NAT's wan0; the filter drops inbound `ct state new` before conntrack keeps an entry,
# as a home router does, which is also what keeps masquerade's port preservation reliable):
#   cone       `masquerade`: endpoint-independent mapping keeping the inner port, address-and-port dependent filtering
#   symmetric  `masquerade random,fully-random`: a new public port per destination, same filtering
#   open PORT  `masquerade` plus a `dnat` of UDP PORT back to the member: endpoint-independent filtering too
#
# Functions (all print the commands they run; all return non-zero on failure):
#   topo_init [TAG]                 TOPO_PID=$$, TOPO_TAG (default "in"), TOPO_WORK (a fresh folder); installs the
#                                   EXIT trap (and INT/TERM → exit 1). Define topo_on_cleanup to run first.
#   topo_wan_up                     the wan namespace and its bridge
#   topo_relay_up N                 relay N (1 or 2) at 192.0.2.(9+N); sets RELAY_URL[N]; CA file: $TOPO_RELAY_CA
#   topo_relay_down N               stops relay N (the namespace stays)
#   topo_services_up                the record service and dnsmasq in [svc]
#   topo_member_up M I KIND [ARG] [DELAY_MS]
#                                   member M behind its NAT of KIND (ARG: the port for "open"); DELAY_MS > 0 splices
#                                   a link delaying each direction by DELAY_MS between the NAT and the wan bridge
#   topo_nat_kind M KIND [ARG]      sets the NAT's kind anew (rules replaced, conntrack flushed)
#   topo_nat_change_port M          the mapping moves to a new public port: `masquerade to :40000-40999`, flushed
#   topo_nat_loss M P               P% of IPv4 packets in each direction across the NAT's wan side dropped (0: none)
#   topo_counter_add NAME MATCH...  a named counter over frames crossing the wan bridge that match MATCH (nft words)
#   topo_counter_packets NAME       prints the packets counted so far
#   topo_env                        prints the variables that point a node at these fixtures (one VAR=VALUE a line)
#   topo_exec M CMD...              runs CMD in member M's namespace with those variables set
#   topo_spawn NAME LOG NS CMD...   starts CMD in namespace NS in the background, standard input from the FIFO
#                                   $TOPO_WORK/NAME.in, output appended to LOG; its pid in TOPO_PIDS[NAME]
#   topo_stop NAME                  TERM (KILL after 5 s) to what topo_spawn NAME started, and reaps it
#   topo_cleanup                    everything above undone (the EXIT trap calls it)
# Variables: NS[M] (member namespaces), NAT_NS[M], LAN_IP[M], PUBLIC_IP[M], NS_WAN, NS_R[N], NS_SVC,
#   RELAY_IP[N], RELAY_URL[N], SVC_IP, RECORD_URL, DNS_ORIGIN, DNS_SERVER.
# Programs: $RELAY_BIN (quorvel-test-relay) and $RECORD_BIN (quorvel-record-service) must be set by the caller.

source "$(dirname "${BASH_SOURCE[0]}")/../netns_lib.sh"

declare -A NS=() NAT_NS=() LAN_IP=() PUBLIC_IP=() TOPO_PIDS=() TOPO_DELAY=() RELAY_URL=() NS_R=() RELAY_IP=()
TOPO_NAMESPACES=()
SVC_IP=192.0.2.20
DNS_ORIGIN=records.test.
DNS_SERVER=$SVC_IP:53
RECORD_URL=http://$SVC_IP:80/keyrec

topo_init() {
  TOPO_TAG=${1:-in}
  TOPO_PID=$$
  TOPO_WORK=$(mktemp -d "/tmp/qv-$TOPO_TAG-$TOPO_PID.XXXXXX") || return 1
  TOPO_RELAY_CA=$TOPO_WORK/relay-ca.pem
  NS_WAN=qv-$TOPO_TAG-$TOPO_PID-wan
  NS_SVC=qv-$TOPO_TAG-$TOPO_PID-svc
  trap topo_cleanup EXIT
  trap 'exit 1' INT TERM
}

topo_ns_add() {
  run ip netns add "$1" || return 1
  TOPO_NAMESPACES+=("$1")
  run ip -n "$1" link set lo up
}

# topo_veth NS_A IF_A NS_B IF_B: a veth pair made with both ends inside the namespaces, links up.
topo_veth() {
  run ip link add "$2" netns "$1" type veth peer name "$4" netns "$3" || return 1
  run ip -n "$1" link set "$2" up && run ip -n "$3" link set "$4" up
}

topo_wan_up() {
  topo_ns_add "$NS_WAN" || return 1
  run ip -n "$NS_WAN" link add br0 type bridge && run ip -n "$NS_WAN" link set br0 up || return 1
  run ip netns exec "$NS_WAN" nft add table bridge qvcount
  run ip netns exec "$NS_WAN" nft add chain bridge qvcount across '{ type filter hook forward priority 0; }'
}

# topo_wan_port NS IF ADDR WAN_IF: namespace NS on the wan bridge through IF with ADDR/24.
topo_wan_port() {
  topo_veth "$1" "$2" "$NS_WAN" "$4" || return 1
  run ip -n "$NS_WAN" link set "$4" master br0 && run ip -n "$1" addr add "$3/24" dev "$2"
}

# topo_wait_line FILE PATTERN SECONDS: waits for a line matching PATTERN (grep -E) in FILE.
topo_wait_line() {
  wait_until "$3" "grep -qE '$2' '$1' 2>/dev/null" || { echo "no '$2' in $1 within $3 s:"; cat "$1"; return 1; }
}

topo_relay_up() {
  local n=$1 ip=192.0.2.$((9 + $1)) out
  NS_R[$n]=qv-$TOPO_TAG-$TOPO_PID-r$n
  RELAY_IP[$n]=$ip
  if ! ip netns list | grep -q "^${NS_R[$n]}\b"; then
    topo_ns_add "${NS_R[$n]}" && topo_wan_port "${NS_R[$n]}" wan0 "$ip" "w-r$n" || return 1
  fi
  out=$TOPO_WORK/relay$n.out
  : >"$out"
  # A certificate folder of its own: a shared one would keep the first relay's server certificate.
  topo_spawn "relay$n" "$out" "${NS_R[$n]}" "$RELAY_BIN" --tls --cert-dir "$TOPO_WORK/certs$n" --cert-name "$ip" \
    --listen "$ip:443" --http-listen "$ip:80" --qad || return 1
  topo_wait_line "$out" '^READY' 20 || return 1
  RELAY_URL[$n]=$(sed -n 's/^RELAY_URL=//p' "$out" | head -1)
  cat "$TOPO_WORK"/certs*/ca.pem >"$TOPO_RELAY_CA"
}

topo_relay_down() { topo_stop "relay$1"; }

topo_services_up() {
  topo_ns_add "$NS_SVC" && topo_wan_port "$NS_SVC" wan0 "$SVC_IP" w-svc || return 1
  topo_spawn records "$TOPO_WORK/records.out" "$NS_SVC" "$RECORD_BIN" --http "$SVC_IP:80" --dns 127.0.0.1:5300 \
    --origin "$DNS_ORIGIN" || return 1
  topo_wait_line "$TOPO_WORK/records.out" '^dns=' 20 || return 1
  # No cache: a member looking a host up again must see its newest record.
  topo_spawn dnsmasq "$TOPO_WORK/dnsmasq.out" "$NS_SVC" dnsmasq --keep-in-foreground --conf-file=/dev/null \
    --no-resolv --no-hosts --bind-interfaces --listen-address="$SVC_IP" --port=53 --user=root \
    --pid-file="$TOPO_WORK/dnsmasq.pid" --cache-size=0 --server="/${DNS_ORIGIN%.}/127.0.0.1#5300" \
    --log-facility=- || return 1
  wait_until 10 "ip netns exec '$NS_SVC' ss -Huln 'sport = :53' | grep -q ." \
    || { echo "dnsmasq is not listening"; cat "$TOPO_WORK/dnsmasq.out"; return 1; }
}

topo_member_up() {
  local m=$1 i=$2 kind=$3 arg=${4:-} delay=${5:-0}
  NS[$m]=qv-$TOPO_TAG-$TOPO_PID-$m
  NAT_NS[$m]=qv-$TOPO_TAG-$TOPO_PID-nat$m
  LAN_IP[$m]=10.$i.0.2
  PUBLIC_IP[$m]=192.0.2.$((100 + i))
  topo_ns_add "${NS[$m]}" && topo_ns_add "${NAT_NS[$m]}" || return 1
  topo_veth "${NS[$m]}" lan0 "${NAT_NS[$m]}" lan0 || return 1
  run ip -n "${NS[$m]}" addr add "${LAN_IP[$m]}/24" dev lan0
  run ip -n "${NAT_NS[$m]}" addr add "10.$i.0.1/24" dev lan0
  run ip -n "${NS[$m]}" route add default via "10.$i.0.1" || return 1
  run ip netns exec "${NAT_NS[$m]}" sysctl -qw net.ipv4.ip_forward=1 || return 1
  if [ "$delay" -gt 0 ]; then
    TOPO_DELAY[$m]=$TOPO_TAG-$TOPO_PID-$m
    vde_delay_link "${TOPO_DELAY[$m]}" "${NAT_NS[$m]}" wan0 "$NS_WAN" "w-$m" "$delay" || return 1
    run ip -n "$NS_WAN" link set "w-$m" master br0 && run ip -n "$NS_WAN" link set "w-$m" up || return 1
    run ip -n "${NAT_NS[$m]}" link set wan0 up && run ip -n "${NAT_NS[$m]}" addr add "${PUBLIC_IP[$m]}/24" dev wan0 \
      || return 1
  else
    topo_wan_port "${NAT_NS[$m]}" wan0 "${PUBLIC_IP[$m]}" "w-$m" || return 1
  fi
  run ip netns exec "${NAT_NS[$m]}" nft -f - <<EOF || return 1
table ip qvnat {
  chain inbound { type filter hook prerouting priority -150; policy accept; }
  chain pre { type nat hook prerouting priority -100; policy accept; }
  chain post { type nat hook postrouting priority 100; policy accept; }
}
table ip qvloss {
  chain inbound { type filter hook prerouting priority -300; policy accept; }
  chain outbound { type filter hook postrouting priority 300; policy accept; }
}
EOF
  topo_nat_kind "$m" "$kind" "$arg"
}

topo_nat_kind() {
  local m=$1 kind=$2 arg=${3:-} x="ip netns exec ${NAT_NS[$1]}"
  for c in inbound pre post; do run $x nft flush chain ip qvnat $c || return 1; done
  case $kind in
    cone) run $x nft add rule ip qvnat post oifname wan0 masquerade ;;
    symmetric) run $x nft add rule ip qvnat post oifname wan0 masquerade random,fully-random ;;
    open)
      [ -n "$arg" ] || { echo "topo_nat_kind: open needs a port"; return 1; }
      run $x nft add rule ip qvnat post oifname wan0 masquerade
      run $x nft add rule ip qvnat pre iifname wan0 udp dport "$arg" dnat to "${LAN_IP[$m]}:$arg"
      run $x nft add rule ip qvnat inbound iifname wan0 udp dport "$arg" accept ;;
    *) echo "topo_nat_kind: unknown kind $kind"; return 1 ;;
  esac
  run $x nft add rule ip qvnat inbound iifname wan0 ct state new drop || return 1
  run $x conntrack -F 2>/dev/null
  return 0
}

topo_nat_change_port() {
  local x="ip netns exec ${NAT_NS[$1]}"
  run $x nft flush chain ip qvnat post || return 1
  # nft refuses a port range without the protocol; everything else keeps plain masquerade.
  run $x nft add rule ip qvnat post oifname wan0 meta l4proto '{ tcp, udp }' masquerade to :40000-40999 || return 1
  run $x nft add rule ip qvnat post oifname wan0 masquerade || return 1
  run $x conntrack -F
}

topo_nat_loss() {
  local x="ip netns exec ${NAT_NS[$1]}"
  run $x nft flush chain ip qvloss inbound && run $x nft flush chain ip qvloss outbound || return 1
  [ "$2" -gt 0 ] || return 0
  run $x nft add rule ip qvloss inbound iifname wan0 numgen random mod 100 '<' "$2" drop &&
    run $x nft add rule ip qvloss outbound oifname wan0 numgen random mod 100 '<' "$2" drop
}

topo_counter_add() {
  local name=$1
  shift
  run ip netns exec "$NS_WAN" nft add counter bridge qvcount "$name" &&
    run ip netns exec "$NS_WAN" nft add rule bridge qvcount across "$@" counter name "$name"
}

topo_counter_packets() {
  ip netns exec "$NS_WAN" nft list counter bridge qvcount "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

topo_env() {
  local urls="" n
  for n in 1 2; do [ -n "${RELAY_URL[$n]:-}" ] && urls+=${urls:+,}${RELAY_URL[$n]}; done
  echo "QUORVEL_RELAYS=$urls"
  echo "QUORVEL_RELAY_CA_FILE=$TOPO_RELAY_CA"
  echo "QUORVEL_RECORD_SERVICE_URL=$RECORD_URL"
  echo "QUORVEL_DNS_ORIGIN=$DNS_ORIGIN"
  echo "QUORVEL_DNS_SERVER=$DNS_SERVER"
}

topo_exec() {
  local m=$1
  shift
  ip netns exec "${NS[$m]}" env $(topo_env) "$@"
}

topo_spawn() {
  local name=$1 log=$2 ns=$3
  shift 3
  rm -f "$TOPO_WORK/$name.in"
  mkfifo "$TOPO_WORK/$name.in" || return 1
  echo "+ ip netns exec $ns $* >>$log"
  # `<>` opens the FIFO without waiting for a writer, and keeps the child's standard input open.
  ip netns exec "$ns" "$@" <>"$TOPO_WORK/$name.in" >>"$log" 2>&1 &
  TOPO_PIDS[$name]=$!
}

topo_stop() {
  local p=${TOPO_PIDS[$1]:-}
  [ -n "$p" ] || return 0
  stop_process "$p"
  wait "$p" 2>/dev/null
  TOPO_PIDS[$1]=
}

topo_cleanup() {
  local name m ns
  declare -F topo_on_cleanup >/dev/null && topo_on_cleanup
  for name in "${!TOPO_PIDS[@]}"; do topo_stop "$name"; done
  for m in "${!TOPO_DELAY[@]}"; do vde_delay_link_down "${TOPO_DELAY[$m]}"; done
  for ns in "${TOPO_NAMESPACES[@]}"; do
    ip netns list 2>/dev/null | grep -q "^$ns\b" && run ip netns del "$ns"
  done
  TOPO_NAMESPACES=()
  if [ -n "${TOPO_WORK:-}" ]; then
    if [ -z "${KEEP_LOGS:-}" ]; then rm -rf "$TOPO_WORK"; else echo "logs in $TOPO_WORK"; fi
  fi
}

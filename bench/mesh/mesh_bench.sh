#!/bin/bash
# TCP throughput (iperf3, one stream, 10 s) and ping round-trip time between
# two members of a network, next to a wireguard-go tunnel and an OpenVPN
# static-key UDP tunnel between the same two namespaces and next to their bare
# veth link:
#
#   netns qv-bh-PID (host)     netns qv-ba-PID (member A)        netns qv-bb-PID (member B)
#                              Quorvel 10.77.0.x / wg 10.99.0.1   Quorvel 10.77.0.y / wg 10.99.0.2
#                              ovpn 10.98.0.1                     ovpn 10.98.0.2
#   10.211.0.1                 10.211.0.2                         10.211.0.3
#        `---------------- bridge in netns qv-bsw-PID -----------------'
#
# Prints Mbit/s and ms for each, the ratios against wireguard-go, and the
# targets (throughput >= 60 % of wireguard-go's; added RTT over the bare link
# within 1.5x wireguard-go's), then the CPU time both tunnel ends spent during
# each throughput run, ping at two rates, and the comparisons against
# wireguard-go and OpenVPN. Needs root. Removes everything it creates.
set -u

BIN=${1:?usage: mesh_bench.sh path/to/quorvel-mesh-harness [seconds] [zevo|direct]}
SECS=${2:-10}
ENDPOINT=${3:-zevo}  # the endpoint library, or the plain QUIC endpoint beneath it
PID=$$
NS_SW=qv-bsw-$PID
declare -A NS=([h]=qv-bh-$PID [a]=qv-ba-$PID [b]=qv-bb-$PID)
declare -A UNDER=([h]=10.211.0.1 [a]=10.211.0.2 [b]=10.211.0.3)
declare -A KEY=() ID=() PIDS=() TUNNEL_PIDS=()
PORT=47300
WORK=$(mktemp -d /tmp/qv-bench-$PID.XXXXXX)

if [ "$(id -u)" != 0 ]; then echo "needs root"; exit 1; fi
for tool in ip iperf3 wireguard-go wg openvpn ping; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/netns_lib.sh"
in_ns() { local n=$1; shift; ip netns exec "${NS[$n]}" "$@"; }
cleanup() {
  for n in h a b; do
    [ -n "${PIDS[$n]:-}" ] && { echo quit >"$WORK/$n.in" & sleep 0.5; kill -KILL "${PIDS[$n]}" 2>/dev/null; wait "${PIDS[$n]}" 2>/dev/null; }
  done
  for p in "${TUNNEL_PIDS[@]}"; do [ -n "$p" ] && kill -TERM "$p" 2>/dev/null; done
  end_background_jobs
  rm -f /var/run/wireguard/wqa$PID.sock /var/run/wireguard/wqb$PID.sock
  delete_namespaces "${NS[h]}" "${NS[a]}" "${NS[b]}" "$NS_SW"
  # QV_BENCH_KEEP=DIR keeps the node and tunnel logs of the run there.
  [ -n "${QV_BENCH_KEEP:-}" ] && { mkdir -p "$QV_BENCH_KEEP"; cp "$WORK"/*.log "$QV_BENCH_KEEP"/ 2>/dev/null; }
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

set -e
lan_up "$NS_SW" qb h a b
for n in h a b; do
  KEY[$n]=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  ID[$n]=$("$BIN" id --key "${KEY[$n]}")
done
set +e

start_node() {
  local n=$1; shift
  rm -f "$WORK/$n.in"; mkfifo "$WORK/$n.in"
  QUORVEL_LOG=quorvel=warn,zevo=warn NO_COLOR=1 ip netns exec "${NS[$n]}" "$BIN" node --data "$WORK/$n-data" \
    --key "${KEY[$n]}" --bind "${UNDER[$n]}:$PORT" --endpoint "$ENDPOINT" "$@" <>"$WORK/$n.in" >>"$WORK/$n.log" 2>&1 &
  PIDS[$n]=$!
}
last_status() { grep '^STATUS' "$WORK/$1.log" | tail -1; }
vip() { grep '^IP ' "$WORK/$1.log" | tail -1 | cut -d' ' -f2; }

start_node h --create Bench
wait_until 20 '[[ "$(last_status h)" == "STATUS 1 "* ]]' || { echo "host not ready"; cat "$WORK/h.log"; exit 1; }
start_node a --peer "${ID[h]}=${UNDER[h]}:$PORT" --peer "${ID[b]}=${UNDER[b]}:$PORT" --join "${ID[h]}"
start_node b --peer "${ID[h]}=${UNDER[h]}:$PORT" --peer "${ID[a]}=${UNDER[a]}:$PORT" --join "${ID[h]}"
for n in a b; do wait_until 30 '[ "$(last_status '$n')" = "STATUS 1 Verbunden" ]' || { echo "$n not connected"; cat "$WORK/$n.log"; exit 1; }; done
VB=$(vip b)
wait_until 15 'grep -q "^PEER $(vip a) online=1 link=1" "$WORK/b.log"' || echo "warning: no direct mesh link; measuring through the host"
wait_until 10 'in_ns a ping -c1 -W1 '"$VB"' >/dev/null 2>&1' || { echo "no ping over the virtual LAN"; exit 1; }

# wireguard-go between A and B over the same underlay.
# The control sockets of wireguard-go live in the shared /var/run, so each
# namespace's interface needs its own name.
WG_A=wqa$PID; WG_B=wqb$PID
run in_ns a wireguard-go "$WG_A" >/dev/null 2>&1
run in_ns b wireguard-go "$WG_B" >/dev/null 2>&1
(umask 077; for n in a b; do wg genkey >"$WORK/wg-$n.key"; wg pubkey <"$WORK/wg-$n.key" >"$WORK/wg-$n.pub"; done)
run in_ns a wg set "$WG_A" listen-port 51820 private-key "$WORK/wg-a.key" peer "$(cat "$WORK/wg-b.pub")" \
  allowed-ips 10.99.0.2/32 endpoint "${UNDER[b]}:51820"
run in_ns b wg set "$WG_B" listen-port 51820 private-key "$WORK/wg-b.key" peer "$(cat "$WORK/wg-a.pub")" \
  allowed-ips 10.99.0.1/32 endpoint "${UNDER[a]}:51820"
run in_ns a ip addr add 10.99.0.1/24 dev "$WG_A"
run in_ns b ip addr add 10.99.0.2/24 dev "$WG_B"
run in_ns a ip link set "$WG_A" mtu 1280 up
run in_ns b ip link set "$WG_B" mtu 1280 up
wait_until 10 'in_ns a ping -c1 -W1 10.99.0.2 >/dev/null 2>&1' || { echo "no ping over wireguard-go"; exit 1; }
# The wireguard-go processes (each forks itself into the background): the
# one whose network namespace is that end's.
for n in a b; do
  ns_id=$(in_ns $n readlink /proc/self/ns/net)
  TUNNEL_PIDS[wg-$n]=$(for p in $(pgrep -x wireguard-go); do
    [ "$(readlink /proc/$p/ns/net 2>/dev/null)" = "$ns_id" ] && echo $p
  done | head -1)
done

# OpenVPN, static key over UDP, between A and B over the same underlay; the
# tunnel MTU leaves room for its headers on the 1500-byte veth.
openvpn --genkey secret "$WORK/ovpn.key" >/dev/null 2>&1 || { echo "openvpn --genkey failed"; exit 1; }
chmod 600 "$WORK/ovpn.key"
start_ovpn() {  # start_ovpn NAME OWN_TUN_IP PEER_NAME PEER_TUN_IP
  ip netns exec "${NS[$1]}" openvpn --dev qvo$1 --dev-type tun --proto udp --local "${UNDER[$1]}" --lport 1194     --remote "${UNDER[$3]}" --rport 1194 --ifconfig "$2" "$4" --secret "$WORK/ovpn.key"     --cipher AES-256-CBC --auth SHA256 --tun-mtu 1400 --verb 1 >>"$WORK/ovpn-$1.log" 2>&1 &
  TUNNEL_PIDS[ovpn-$1]=$!
}
start_ovpn a 10.98.0.1 b 10.98.0.2
start_ovpn b 10.98.0.2 a 10.98.0.1
wait_until 15 'in_ns a ping -c1 -W1 10.98.0.2 >/dev/null 2>&1' || { echo "no ping over openvpn"; cat "$WORK"/ovpn-*.log; exit 1; }

# The other tunnels' interfaces are a network change to the members: their sockets rebind.
wait_until 10 'in_ns a ping -c1 -W1 '"$VB"' >/dev/null 2>&1' || {
  echo "warning: the virtual LAN stopped answering after the other tunnels came up"
  grep -h -E ' (WARN|ERROR) ' "$WORK/a.log" "$WORK/b.log" | tail -5
}
in_ns b iperf3 -s -D -I "$WORK/iperf.pid" >/dev/null
sleep 0.5

throughput() {  # throughput DEST: Mbit/s received, one TCP stream
  in_ns a iperf3 -c "$1" -t "$SECS" -f m 2>/dev/null | awk '/receiver/ {for (i = 1; i < NF; ++i) if ($(i + 1) == "Mbits/sec") v = $i} END {print v}'
}
HZ=$(getconf CLK_TCK)
# throughput_cpu DEST PID...: sets TP (Mbit/s) and CPU (seconds of CPU both
# ends used during the run)
throughput_cpu() {
  local dest=$1; shift
  local before after
  before=$(cpu_ticks "$@")
  TP=$(throughput "$dest")
  after=$(cpu_ticks "$@")
  CPU=$(awk -v d=$((after - before)) -v hz="$HZ" 'BEGIN {printf "%.2f", d / hz}')
}
rtt_at() {  # rtt_at DEST INTERVAL COUNT: mean ping round-trip in ms
  in_ns a ping -q -c "$3" -i "$2" "$1" | awk -F'/' '/^rtt|^round-trip/ {print $5}'
}
rtt() {  # rtt DEST: mean ping round-trip in ms
  in_ns a ping -q -c 50 -i 0.05 "$1" | awk -F'/' '/^rtt|^round-trip/ {print $5}'
}

echo "measuring (${SECS} s per iperf3 run)..."
throughput_cpu "$VB" "${PIDS[a]}" "${PIDS[b]}"; T_Q=$TP; C_Q=$CPU; R_Q=$(rtt "$VB")
throughput_cpu 10.99.0.2 ${TUNNEL_PIDS[wg-a]:-} ${TUNNEL_PIDS[wg-b]:-}; T_W=$TP; C_W=$CPU; R_W=$(rtt 10.99.0.2)
throughput_cpu 10.98.0.2 "${TUNNEL_PIDS[ovpn-a]}" "${TUNNEL_PIDS[ovpn-b]}"; T_O=$TP; C_O=$CPU; R_O=$(rtt 10.98.0.2)
T_V=$(throughput "${UNDER[b]}"); R_V=$(rtt "${UNDER[b]}")
kill "$(cat "$WORK/iperf.pid")" 2>/dev/null
declare -A R_SLOW R_FAST
for d in "q:$VB" "w:10.99.0.2" "o:10.98.0.2" "v:${UNDER[b]}"; do
  R_SLOW[${d%%:*}]=$(rtt_at "${d#*:}" 0.2 25)
  R_FAST[${d%%:*}]=$(rtt_at "${d#*:}" 0.01 300)
done

printf '\n%-22s %14s %12s\n' "path (A -> B)" "TCP Mbit/s" "ping ms"
printf '%-22s %14s %12s\n' "quorvel ($ENDPOINT)" "$T_Q" "$R_Q"
printf '%-22s %14s %12s\n' "wireguard-go" "$T_W" "$R_W"
printf '%-22s %14s %12s\n' "bare veth" "$T_V" "$R_V"
awk -v tq="$T_Q" -v tw="$T_W" -v tv="$T_V" -v rq="$R_Q" -v rw="$R_W" -v rv="$R_V" 'BEGIN {
  printf "\nthroughput: quorvel / wireguard-go = %.2f (target >= 0.60), quorvel / veth = %.3f\n", tq / tw, tq / tv;
  aq = rq - rv; aw = rw - rv;
  printf "added RTT over veth: quorvel %.3f ms, wireguard-go %.3f ms, ratio %.2f (target <= 1.50)\n", aq, aw, (aw > 0 ? aq / aw : 0);
}'

printf '\n%-22s %14s %12s %14s %14s\n' "path (A -> B)" "TCP Mbit/s" "CPU s" "CPU/Gbit/s" "ping ms"
for row in "quorvel ($ENDPOINT):$T_Q:$C_Q:${R_SLOW[q]}:${R_FAST[q]}" "wireguard-go:$T_W:$C_W:${R_SLOW[w]}:${R_FAST[w]}" \
           "openvpn:$T_O:$C_O:${R_SLOW[o]}:${R_FAST[o]}" "bare veth:$T_V:-:${R_SLOW[v]}:${R_FAST[v]}"; do
  IFS=: read -r name t c rs rf <<<"$row"
  awk -v n="$name" -v t="$t" -v c="$c" -v rs="$rs" -v rf="$rf" -v secs="$SECS" 'BEGIN {
    per = (c == "-" || t <= 0) ? "-" : sprintf("%.3f", (c / secs) / (t / 1000));
    printf "%-22s %14s %12s %14s   -i 0.2: %s  -i 0.01: %s\n", n, t, c, per, rs, rf }'
done
echo "(CPU s: user + system time of both tunnel-end processes during the ${SECS} s throughput run, from /proc/<pid>/stat;"
echo " CPU/Gbit/s: cores busy per Gbit/s; kernel work of the veth and of the iperf3 ends is the same for every"
echo " tunnel and is left out.)"
[ -z "${TUNNEL_PIDS[wg-a]:-}${TUNNEL_PIDS[wg-b]:-}" ] && echo "warning: wireguard-go processes not found; their CPU reads 0"
awk -v tq="$T_Q" -v tw="$T_W" -v to="$T_O" -v cq="$C_Q" -v cw="$C_W" -v co="$C_O" \
    -v qs="${R_SLOW[q]}" -v ws="${R_SLOW[w]}" -v os="${R_SLOW[o]}" -v vs="${R_SLOW[v]}" \
    -v qf="${R_FAST[q]}" -v wf="${R_FAST[w]}" -v of="${R_FAST[o]}" -v vf="${R_FAST[v]}" 'BEGIN {
  verdict = "%s\n";
  printf "\nTCP: quorvel / wireguard-go = %.2f (target >= 2.50: %s), quorvel / openvpn = %.2f\n",
    tq / tw, (tq / tw >= 2.5 ? "met" : "not met"), tq / to;
  pq = cq / tq; pw = cw / tw; po = co / to;
  printf "CPU per Gbit/s of both ends: quorvel / wireguard-go = %.2f (target <= 0.50: %s), quorvel / openvpn = %.2f\n",
    (pw > 0 ? pq / pw : 0), (pw > 0 && pq / pw <= 0.5 ? "met" : "not met"), (po > 0 ? pq / po : 0);
  split("0.2 0.01", rate, " ");
  q[1] = qs - vs; w[1] = ws - vs; o[1] = os - vs;
  q[2] = qf - vf; w[2] = wf - vf; o[2] = of - vf;
  for (i = 1; i <= 2; ++i)
    printf "added RTT at -i %s: quorvel %.3f ms, wireguard-go %.3f ms, openvpn %.3f ms; quorvel / wireguard-go = %.2f (target <= 0.70: %s), quorvel <= openvpn: %s\n",
      rate[i], q[i], w[i], o[i], (w[i] > 0 ? q[i] / w[i] : 0), (w[i] > 0 && q[i] / w[i] <= 0.7 ? "met" : "not met"),
      (q[i] <= o[i] ? "met" : "not met");
}'

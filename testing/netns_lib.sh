# Shell helpers for the tests and benchmarks that build hosts in network namespaces.
# Sourced, not run.

# run CMD...: prints the command, then runs it.
run() {
  echo "+ $*"
  "$@"
}

# wait_until SECONDS CONDITION: polls the shell condition until it holds or the time is up.
wait_until() {
  local deadline=$((SECONDS + $1))
  while ! eval "$2"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}

# stop_process PID: asks the process to end, and kills it when it has not within 5 s.
stop_process() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  run kill -TERM "$1"
  wait_until 5 '! kill -0 '"$1"' 2>/dev/null' || run kill -KILL "$1"
}

# pair_up NS_A NS_B VETH_A ADDR_A VETH_B ADDR_B: two namespaces joined by a veth pair, each end with its /24
# address, links up.
pair_up() {
  run ip netns add "$1"
  run ip netns add "$2"
  run ip link add "$3" type veth peer name "$5"
  run ip link set "$3" netns "$1"
  run ip link set "$5" netns "$2"
  run ip -n "$1" addr add "$4/24" dev "$3"
  run ip -n "$2" addr add "$6/24" dev "$5"
  for ns in "$1" "$2"; do run ip -n "$ns" link set lo up; done
  run ip -n "$1" link set "$3" up
  run ip -n "$2" link set "$5" up
}

# pair_down NS_A NS_B VETH_A: removes what pair_up made, as far as it exists.
pair_down() {
  ip netns list | grep -q "^$1" && run ip netns del "$1"
  ip netns list | grep -q "^$2" && run ip netns del "$2"
  ip link show "$3" >/dev/null 2>&1 && run ip link del "$3"
}

# fail TEXT: reports one failed check and counts it in `failures`.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# lan_up SWITCH PREFIX NAME...: a bridge in namespace SWITCH and, for each NAME, the namespace
# ${NS[NAME]} joined to it by a veth pair whose inner end is ${PREFIX}NAME0 with ${UNDER[NAME]}/24.
# The outer ends carry the script's PID so parallel runs don't meet.
lan_up() {
  local sw=$1 prefix=$2 n
  shift 2
  run ip netns add "$sw"
  run ip -n "$sw" link add qvbr type bridge
  run ip -n "$sw" link set qvbr up
  for n in "$@"; do
    run ip netns add "${NS[$n]}"
    run ip -n "${NS[$n]}" link set lo up
    run ip link add "${prefix}${n}0-$PID" type veth peer name "${prefix}${n}1-$PID"
    run ip link set "${prefix}${n}0-$PID" netns "${NS[$n]}"
    run ip link set "${prefix}${n}1-$PID" netns "$sw"
    run ip -n "${NS[$n]}" link set "${prefix}${n}0-$PID" name "${prefix}${n}0"
    run ip -n "${NS[$n]}" addr add "${UNDER[$n]}/24" dev "${prefix}${n}0"
    run ip -n "${NS[$n]}" link set "${prefix}${n}0" up
    run ip -n "$sw" link set "${prefix}${n}1-$PID" master qvbr up
  done
}

# cpu_ticks PID...: user + system clock ticks (getconf CLK_TCK a second) that all threads of
# these processes have used so far; a process that is gone counts 0.
cpu_ticks() {
  local p t=0 v
  for p in "$@"; do
    # After the parenthesised command name, utime and stime are the 12th and 13th fields.
    v=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}')
    t=$((t + ${v:-0}))
  done
  echo $t
}

# vde_delay_link NAME NS_A IF_A NS_B IF_B DELAY_MS: a link that delays each direction by DELAY_MS (this kernel has
# no netem): a tap IF_A in NS_A and a tap IF_B in NS_B, each on a vde_switch of its namespace, the two switches
# joined by wirefilter. The taps are left down and without addresses for the caller. NAME (with the caller's pid)
# names the folder of the switches' sockets; vde_delay_link_down NAME ends it.
vde_delay_link() {
  local name=$1 ns_a=$2 if_a=$3 ns_b=$4 if_b=$5 delay=$6 dir="/tmp/quorvel-vde-$1" p
  run mkdir -p "$dir" || return 1
  # Children of the test with a FIFO as standard input: their consoles stay open without a terminal, and a kill
  # reaps them (daemonised they linger as zombies under PID 1). `<>` opens the FIFO without waiting for a writer.
  mkfifo "$dir/a.in" "$dir/b.in" "$dir/w.in" || return 1
  echo "+ ip netns exec $ns_a vde_switch -s $dir/a.ctl -t $if_a"
  ip netns exec "$ns_a" vde_switch -s "$dir/a.ctl" -t "$if_a" <>"$dir/a.in" >"$dir/a.log" 2>&1 &
  echo $! >>"$dir/pids"
  echo "+ ip netns exec $ns_b vde_switch -s $dir/b.ctl -t $if_b"
  ip netns exec "$ns_b" vde_switch -s "$dir/b.ctl" -t "$if_b" <>"$dir/b.in" >"$dir/b.log" 2>&1 &
  echo $! >>"$dir/pids"
  if ! wait_until 10 "[ -S '$dir/a.ctl/ctl' ] && [ -S '$dir/b.ctl/ctl' ] \
      && ip -n '$ns_a' link show '$if_a' >/dev/null 2>&1 && ip -n '$ns_b' link show '$if_b' >/dev/null 2>&1"; then
    echo "vde_delay_link: the switches did not come up"; cat "$dir/a.log" "$dir/b.log"
    return 1
  fi
  echo "+ wirefilter -v $dir/a.ctl:$dir/b.ctl -d $delay"
  wirefilter -v "$dir/a.ctl:$dir/b.ctl" -d "$delay" <>"$dir/w.in" >"$dir/w.log" 2>&1 &
  echo $! >>"$dir/pids"
  for p in $(cat "$dir/pids"); do
    kill -0 "$p" 2>/dev/null || { echo "vde_delay_link: a process ended at once"; cat "$dir"/*.log; return 1; }
  done
}

# vde_delay_link_down NAME: ends what vde_delay_link NAME started, as far as it exists.
vde_delay_link_down() {
  local dir="/tmp/quorvel-vde-$1" p
  [ -d "$dir" ] || return 0
  for p in $(tac "$dir/pids" 2>/dev/null); do stop_process "$p"; wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}

# end_background_jobs: kills what the script still runs in the background and reaps it.
end_background_jobs() {
  local p
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

# delete_namespaces NS...: deletes those of these namespaces that exist.
delete_namespaces() {
  local ns
  for ns in "$@"; do ip netns list | grep -q "^$ns\b" && run ip netns del "$ns"; done
}

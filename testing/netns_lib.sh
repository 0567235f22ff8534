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

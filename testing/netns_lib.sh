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

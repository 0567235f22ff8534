#!/usr/bin/env bash
# Runs inside dbus-run-session and xvfb-run. Starts the program, waits for its
# window "main", keeps a screenshot, checks that a second start hands over and
# exits 0 while the first keeps running, then ends the first (by its pid).
set -u
program=$1
out=$2
log=$out/quorvel-window-$$.log
export QUORVEL_LOG=quorvel=info
"$program" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
fail() { echo "FAIL: $*"; echo "--- program output:"; cat "$log"; exit 1; }

for _ in $(seq 1 200); do
  grep -q "window main opened" "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
grep -q "window main opened" "$log" || fail "no window after 20 s"
xwininfo -root -tree | grep -q '"Quorvel"' || fail "no window titled Quorvel"
geometry=$(xwininfo -root -tree | grep '"Quorvel"' | grep -o '[0-9]*x[0-9]*+' | head -1)
echo "window geometry: $geometry"
case "$geometry" in 460x720+) ;; *) fail "window size is $geometry, not 460x720" ;; esac

sleep 3  # lets the page paint its first screen
import -window root "$out/quorvel-window.png" || fail "screenshot failed"
echo "screenshot: $out/quorvel-window.png"

windows_before=$(xwininfo -root -tree | grep -c '"Quorvel"')
timeout 30 "$program" >"$log.second" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "second start exited with $code: $(cat "$log.second")"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second start"
windows_after=$(xwininfo -root -tree | grep -c '"Quorvel"')
[ "$windows_after" -eq "$windows_before" ] || fail "the second start made a window ($windows_before -> $windows_after)"
echo PASS

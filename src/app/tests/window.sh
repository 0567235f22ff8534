#!/usr/bin/env bash
# Runs inside dbus-run-session and xvfb-run. Starts the program, waits for its
# window "main", keeps screenshots, checks that a second start hands over and
# exits 0 while the first keeps running, then ends the first with SIGTERM (by its
# pid) and expects exit code 0.
set -u
program=$1
out=$2
log=$out/quorvel-window-$$.log
export QUORVEL_LOG=quorvel=info
"$program" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log" "$log.second"' EXIT
fail() { echo "FAIL: $*"; echo "--- program output:"; cat "$log"; exit 1; }

for _ in $(seq 1 200); do
  grep -q "window main opened" "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
grep -q "window main opened" "$log" || fail "no window after 20 s"

sleep 3  # lets the page paint its first screen
import -window root "$out/quorvel-screen.png" || fail "screenshot of the screen failed"
# The mapped top-level window titled "Quorvel" (GTK's unmapped leader window has the same name).
id=$(xwininfo -root -tree | awk '/"Quorvel"/ && / 460x720\+/ {print $1; exit}')
[ -n "$id" ] || { xwininfo -root -tree | grep Quorvel; fail "no 460x720 window titled Quorvel"; }
import -window "$id" "$out/quorvel-window.png" || fail "screenshot of the window failed"
size=$(identify -format '%wx%h' "$out/quorvel-window.png")
echo "window $id, size $size; screenshots: $out/quorvel-window.png $out/quorvel-screen.png"
[ "$size" = 460x720 ] || fail "window size is $size, not 460x720"
windows_before=$(xwininfo -root -tree | grep -c '"Quorvel"')

timeout 30 "$program" >"$log.second" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "second start exited with $code: $(cat "$log.second")"
for _ in $(seq 1 50); do grep -q "a later start was handed over" "$log" && break; sleep 0.1; done
grep -q "a later start was handed over" "$log" || fail "the first instance did not get the hand-over"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second start"
windows_after=$(xwininfo -root -tree | grep -c '"Quorvel"')
[ "$windows_after" -eq "$windows_before" ] || fail "the second start made a window ($windows_before -> $windows_after)"

# SIGTERM without a running network ends the program with 0.
kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program still runs 10 s after SIGTERM"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || fail "SIGTERM ended the program with $code"
grep -q "signal received: stopping" "$log" || fail "the signal was not handled by the program"
echo PASS

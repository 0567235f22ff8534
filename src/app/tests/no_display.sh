#!/usr/bin/env bash
# Started without any display, the program must end with a clear message and
# exit code 1, not with a signal.
set -u
program=$1
err=$(mktemp); trap 'rm -f "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY "$program" >/dev/null 2>"$err"
code=$?
echo "exit code $code; stderr:"; cat "$err"
[ "$code" -eq 1 ] || { echo "FAIL: expected exit code 1"; exit 1; }
grep -q "Quorvel konnte nicht gestartet werden: no display" "$err" || { echo "FAIL: message missing"; exit 1; }
echo PASS

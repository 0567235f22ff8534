#!/usr/bin/env bash
# The generator refuses a missing page file with a message naming it, and
# writes no table.
set -u
generator=$1
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
echo 'x' > "$dir/app.js"
"$generator" "$dir/out.cpp" ns fn "$dir" app.js app.js index.html 2>"$dir/err"
code=$?
cat "$dir/err"
[ "$code" -eq 1 ] || { echo "FAIL: exit code $code"; exit 1; }
grep -q "cannot read asset $dir/index.html" "$dir/err" || { echo "FAIL: message"; exit 1; }
[ ! -e "$dir/out.cpp" ] || { echo "FAIL: a table was written"; exit 1; }
"$generator" "$dir/out.cpp" ns fn "$dir" app.js app.js || { echo "FAIL: complete list refused"; exit 1; }
grep -q "'sha256-" "$dir/out.cpp" || { echo "FAIL: no script hash"; exit 1; }
echo PASS

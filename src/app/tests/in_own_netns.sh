#!/bin/sh
# Runs a command in a network namespace of its own, which ends with it:
# the adapter name "Quorvel" and the table "quorvel" cannot meet another
# test's. Needs root; exits 77 (skipped) without it.
[ "$(id -u)" = 0 ] && command -v unshare >/dev/null || { echo "SKIP: needs root and unshare"; exit 77; }
export QUORVEL_TEST_OWN_NETNS=1
exec unshare --net -- "$@"

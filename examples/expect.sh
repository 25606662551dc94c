#!/bin/sh
# Runs a command and checks its exit status and that its output (standard output and error)
# matches an extended regular expression.
# usage: expect.sh STATUS REGEX COMMAND [ARGS...]
set -u
want=$1
pattern=$2
shift 2
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq "$want" ] || { echo "expect: exit status $rc, expected $want" >&2; exit 1; }
printf '%s\n' "$out" | grep -Eq "$pattern" || { echo "expect: no line matches: $pattern" >&2; exit 1; }

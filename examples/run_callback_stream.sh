#!/bin/sh
# Runs callback_stream on the virtual camera twice: once stopped by Ctrl-C (SIGINT) while
# streaming, once stopping by itself after a frame count. Both must end cleanly with a summary.
# usage: run_callback_stream.sh RUNNER PROGRAM
set -u
run=$1
prog=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() {
  echo "callback_stream: $*" >&2
  cat "$out" >&2
  exit 1
}

"$run" "$prog" >"$out" 2>&1 &
pid=$!
# Wait (at most 60 s) for three frames, then press Ctrl-C.
i=0
while [ "$(grep -c '^frame ' "$out")" -lt 3 ]; do
  kill -0 "$pid" 2>/dev/null || fail "ended before it was interrupted"
  i=$((i + 1))
  [ $i -le 600 ] || { kill -KILL "$pid"; fail "no frames within 60 s"; }
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
rc=$?
[ $rc -eq 0 ] || fail "exit status $rc after Ctrl-C"
grep -q '^stopped: [0-9]* frames, 0 capture errors$' "$out" || fail "no clean summary after Ctrl-C"

"$run" "$prog" 4 >"$out" 2>&1 || fail "exit status $? with a frame count"
grep -q '^stopped: 4 frames, 0 capture errors$' "$out" || fail "wrong summary with a frame count"
# An interrupted camera stream: the error callback ends the capture, reported as a failure.
VXTOF_VCAM=faults=stall "$run" "$prog" >"$out" 2>&1 && fail "a stalled stream counted as success"
grep -q 'capture error VXTOF_ERR_CAP_STALL' "$out" || fail "the error callback did not report the stall"
echo "callback_stream: ok"

#!/usr/bin/env bash
# Runs COPIES copies of a test program at once and passes only when every
# copy passes within SECONDS; a copy that hangs is killed and named.
#   repeat_in_parallel.sh COPIES SECONDS PROGRAM [ARGUMENT...]
# Each copy's output is kept, and shown for the copies that failed.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: repeat_in_parallel.sh COPIES SECONDS PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
copies=$1 seconds=$2
shift 2
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

pids=()
for ((i = 1; i <= copies; i++)); do
  timeout --kill-after=10 "$seconds" "$@" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 1; i <= copies; i++)); do
  status=0
  wait "${pids[i - 1]}" || status=$?
  case "$status" in
    0) continue ;;
    124 | 137) echo "copy $i of $copies did not end within $seconds s (hung); its output ends:" ;;
    *) echo "copy $i of $copies failed with exit status $status; its output ends:" ;;
  esac
  tail -n 40 "$logs/$i.log"
  failed=1
done
[ "$failed" -eq 0 ] && echo "all $copies copies of $* passed"
exit "$failed"

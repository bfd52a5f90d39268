#!/usr/bin/env bash
# scripts/demo checks controller-sim's options itself, before it builds
# controller-sim: its lists (sim_flags, sim_valued) must be every option that
# controller-sim --help names but --help itself, and nothing else.
#   check_demo_options.sh DEMO CONTROLLER_SIM
# Exit status: 0 they agree; 1 otherwise, showing the difference.
set -euo pipefail
demo=$1 sim=$2
help=$("$sim" --help)
options=$(sed -n 's/^  \(-h,\)\{0,1\}\(--[a-z-]*\).*/\2/p' <<<"$help" | grep -vx -- --help | sort)
listed=$(sed -n 's/^sim_\(flags\|valued\)=" \(.*\) "$/\2/p' "$demo" | tr ' ' '\n' | sort)
if [ -z "$options" ] || [ "$options" != "$listed" ]; then
  diff <(echo "$options") <(echo "$listed") || true
  echo "controller-sim's options (<) and scripts/demo's lists (>) differ" >&2
  exit 1
fi
echo "scripts/demo knows every option of controller-sim: ${listed//$'\n'/ }"

# shellcheck shell=bash
# Sourced by the scripts: installs the Debian packages of named groups of
# scripts/packages.txt.
#   zpx_packages GROUP...          prints the packages of those groups
#   zpx_node_groups                prints the groups that bring node and npm
#   zpx_require_packages GROUP... [--optional WHAT GROUP...]
#       installs every missing package of those groups, in one apt-get run,
#       when run as root. Otherwise names every one of them at once, with the
#       command that installs them, and exits 1 when a required one is
#       missing. Groups after "--optional WHAT" are needed only for WHAT (a
#       test or step that is skipped without them): when only those are
#       missing it warns and returns. zpx_optional_missing holds the optional
#       packages still missing afterwards (empty when there are none).
# An unknown group is a fault of the calling script: it exits 2.

zpx_packages_file="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packages.txt"
zpx_optional_missing=""

zpx_packages() {
  local group found all=""
  for group in "$@"; do
    found=$(awk -F: -v g="$group" '$1 == g { n = split($2, p, " "); for (i = 1; i <= n; i++) print p[i] }' \
      "$zpx_packages_file")
    if [ -z "$found" ]; then
      echo "${0#./}: no package group '$group' in $zpx_packages_file" >&2
      exit 2
    fi
    all+="$found"$'\n'
  done
  printf '%s' "$all" | sort -u
}

# Node always; npm only where no npm command is there: Debian's nodejs brings
# none, other builds of nodejs bring their own and refuse Debian's.
zpx_node_groups() {
  echo node
  command -v npm >/dev/null 2>&1 || echo node-npm
}

# The packages of the groups named that are not installed, one a line.
zpx_missing_packages() {
  local p wanted
  wanted=$(zpx_packages "$@") || exit $?
  for p in $wanted; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || echo "$p"
  done
}

zpx_require_packages() {
  local me=${0#./} required=() optional=() what=""
  while [ $# -gt 0 ]; do
    if [ "$1" = --optional ]; then
      what=$2
      shift 2
      optional+=("$@")
      break
    fi
    required+=("$1")
    shift
  done
  local missing=() maybe=()
  [ ${#required[@]} -eq 0 ] || mapfile -t missing < <(zpx_missing_packages "${required[@]}")
  if [ ${#optional[@]} -gt 0 ]; then
    mapfile -t maybe < <(zpx_missing_packages "${optional[@]}")
    # What is required already is not optional.
    local p kept=()
    for p in "${maybe[@]}"; do
      case " ${missing[*]} " in *" $p "*) ;; *) kept+=("$p") ;; esac
    done
    maybe=("${kept[@]}")
  fi
  zpx_optional_missing="${maybe[*]}"
  local all=("${missing[@]}" "${maybe[@]}")
  [ ${#all[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -eq 0 ] || echo "$me: missing packages: ${missing[*]}" >&2
    [ ${#maybe[@]} -eq 0 ] || echo "$me: missing for $what: ${maybe[*]}" >&2
    echo "$me: run as root, or install them: apt-get update && apt-get install -y ${all[*]}" >&2
    [ ${#missing[@]} -eq 0 ] || exit 1
    echo "$me: going on without $what" >&2
    return 0
  fi
  echo "$me: installing ${all[*]} (apt-get's output: build/apt.log)" >&2
  mkdir -p build
  if ! { apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${all[@]}"; } \
    >build/apt.log 2>&1; then
    tail -n 20 build/apt.log >&2
    echo "$me: could not install ${all[*]}; see build/apt.log" >&2
    exit 1
  fi
  # shellcheck disable=SC2034 # the sourcing script's to read
  zpx_optional_missing=""
}

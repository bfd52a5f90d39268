# Sourced by the scripts: installs the Debian packages of named groups of
# scripts/packages.txt.
#   zpx_packages GROUP...          prints the packages of those groups
#   zpx_require_packages GROUP...  installs those that are missing when run as
#                                  root; otherwise names them and exits 1
# An unknown group is a fault of the calling script: it exits 2.

zpx_packages_file="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packages.txt"

zpx_packages() {
  local group found all=""
  for group in "$@"; do
    found=$(awk -F: -v g="$group" '$1 == g { print $2 }' "$zpx_packages_file")
    if [ -z "$found" ]; then
      echo "${0#./}: no package group '$group' in $zpx_packages_file" >&2
      exit 2
    fi
    all="$all $found"
  done
  printf '%s\n' $all | sort -u
}

zpx_require_packages() {
  local me=${0#./} p missing=()
  local wanted
  wanted=$(zpx_packages "$@") || exit $?
  for p in $wanted; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$me: missing packages: ${missing[*]}" >&2
    echo "$me: run as root, or install them: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "$me: installing ${missing[*]} (apt-get's output: build/apt.log)" >&2
  mkdir -p build
  if ! { apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >build/apt.log 2>&1; then
    tail -n 20 build/apt.log >&2
    echo "$me: could not install ${missing[*]}; see build/apt.log" >&2
    exit 1
  fi
}

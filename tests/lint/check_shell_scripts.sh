#!/usr/bin/env bash
# Runs shellcheck over every shell script of the checkout that git tracks: the
# files named *.sh and those whose first line starts a shell (#!/bin/sh,
# #!/usr/bin/env bash, ...), with the settings of the top folder's
# .shellcheckrc, every severity down to style counted.
#   check_shell_scripts.sh SOURCE
# Exit status: 0 shellcheck finds nothing; 1 it finds something (shown), or
# no script was found; 77 skipped: shellcheck is not installed, or SOURCE is
# not a git checkout (said on standard output).
set -uo pipefail
source=$1
cd "$source" || exit 1

if ! command -v shellcheck >/dev/null 2>&1; then
  echo "shellcheck skipped: shellcheck is not installed (Debian package shellcheck, group lint of scripts/packages.txt; scripts/test installs it)"
  exit 77
fi
if ! tracked=$(git ls-files -z 2>/dev/null | tr '\0' '\n'); then
  echo "shellcheck skipped: $source is not a git checkout, so its tracked scripts are not known"
  exit 77
fi

scripts=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case "$file" in
    *.sh) scripts+=("$file") ;;
    *) head -n 1 -- "$file" | grep -Eq '^#! *(/usr)?/bin/(env +)?(ba|da|k)?sh( |$)' && scripts+=("$file") ;;
  esac
done <<<"$tracked"
if [ ${#scripts[@]} -eq 0 ]; then
  echo "no shell script found among the files git tracks in $source" >&2
  exit 1
fi
if ! shellcheck --severity=style -- "${scripts[@]}"; then
  echo "shellcheck finds the above in the tracked shell scripts" >&2
  exit 1
fi
echo "shellcheck finds nothing in ${#scripts[@]} shell scripts: ${scripts[*]}"

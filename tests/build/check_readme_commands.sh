#!/usr/bin/env bash
# Runs every ctest command that the project's documents give (README.md and
# every other Markdown file of the checkout but the build folders' and the
# node tools' packages; in a sh code block, or as inline code), as written,
# from a top folder as they are written to be run, with -N added so that it
# only lists the tests it selects. Each must select at least one test and
# leave no Testing/ folder behind in the top folder. The top folder is one of
# their own: a copy of CMakePresets.json and of the build folders' test lists
# (their CTestTestfile.cmake files), so that ctest's own records of the last
# run in the real build folders (Testing/Temporary/LastTest.log) stay as they
# were.
#   check_readme_commands.sh SOURCE
# Exit status: 0 every command selects tests; 1 otherwise, naming each.
set -uo pipefail
source=$1
cd "$source" || exit 1

mapfile -t documents < <(
  find . \( -path ./build -o -path ./.git -o -name node_modules \) -prune -o \
    -name '*.md' -type f -print | sed 's|^\./||' | LC_ALL=C sort)
commands=()
for readme in "${documents[@]}"; do
  # Lines of ```sh blocks that start with ctest, without their comment.
  mapfile -t -O ${#commands[@]} commands < <(
    awk '/^```sh$/ { on = 1; next } /^```$/ { on = 0 } on && /^ctest / { print }' "$readme" |
      sed 's/[[:space:]]*#.*$//')
  # Inline code that is a ctest command.
  # shellcheck disable=SC2016 # Markdown's backticks
  mapfile -t -O ${#commands[@]} commands < <(grep -o '`ctest [^`]*`' "$readme" | tr -d '`')
done
if [ ${#commands[@]} -eq 0 ]; then
  echo "no ctest command found in ${documents[*]}" >&2
  exit 1
fi

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
cp CMakePresets.json "$top/"
# copy_tests FOLDER: FOLDER's test lists into the same place under $top.
copy_tests() {
  [ -d "$top/$1" ] && return
  mkdir -p "$top/$1"
  (cd "$1" && find . \( -name CTestTestfile.cmake -o -name DartConfiguration.tcl \) -print0) |
    while IFS= read -r -d '' file; do
      mkdir -p "$top/$1/$(dirname "$file")"
      cp "$1/$file" "$top/$1/$file"
    done
}

failed=0
for command in "${commands[@]}"; do
  # A command for the build folder of a script that has not run here (a
  # cross build's) cannot select anything yet; it is said, not failed.
  folder=$(sed -n 's/.*--test-dir[= ]\([^ ]*\).*/\1/p' <<<"$command")
  if [ -n "$folder" ] && [ "$folder" != build/default ] && [ ! -d "$folder" ]; then
    echo "not run: $command ($folder is not built here)"
    continue
  fi
  # The presets of these commands name the default build.
  copy_tests "${folder:-build/default}"
  cd "$top" || exit 1
  output=$(bash -c "$command -N" 2>&1)
  status=$?
  count=$(sed -n 's/^Total Tests: \([0-9][0-9]*\)$/\1/p' <<<"$output")
  if [ "$status" -ne 0 ] || [ "${count:-0}" -eq 0 ]; then
    echo "FAILED: $command (exit status $status, selects ${count:-no} tests):" >&2
    tail -n 5 <<<"$output" >&2
    failed=1
  else
    echo "ok: $command selects $count tests"
  fi
  if [ -e Testing ]; then
    echo "FAILED: $command left a Testing/ folder in the top folder" >&2
    rm -rf Testing
    failed=1
  fi
  cd "$source" || exit 1
done
exit "$failed"

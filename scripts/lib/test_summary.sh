# shellcheck shell=bash
# Sourced by scripts/test: what a ctest run's logs say about its tests.
#   zpx_test_summary OUTPUT LAST_TEST_LOG
#       prints one line: "failed: NAME..." (the first ten, and how many more)
#       and "skipped: NAME (REASON)" for each skipped test, joined by "; ";
#       nothing when every test passed. OUTPUT is ctest's output (its closing
#       lists of tests that failed or did not run); LAST_TEST_LOG its record
#       of the run (Testing/Temporary/LastTest.log), where a skipped test's
#       output gives the reason: "... skipped: REASON", or the line after
#       GoogleTest's "file:line: Skipped".

# zpx_skip_reason LAST_TEST_LOG TEST
zpx_skip_reason() {
  awk -v test="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == test { on = 1; next }
    !on { next }
    /^<end of output>$/ { exit }
    after { print; exit }
    /: Skipped$/ { after = 1; next }
    /skipped:/ { sub(/^.*skipped: */, ""); print; exit }
  ' "$1" 2>/dev/null | cut -c1-120
}

zpx_test_summary() {
  local name status out='' reason
  local failed_tests=() skipped_tests=()
  while read -r name status; do
    if [ "$status" = Skipped ]; then skipped_tests+=("$name"); else failed_tests+=("$name"); fi
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (\([^)]*\))$/\1 \2/p' "$1")
  if [ ${#failed_tests[@]} -gt 0 ]; then
    out="failed: ${failed_tests[*]:0:10}"
    [ ${#failed_tests[@]} -gt 10 ] && out+=" and $((${#failed_tests[@]} - 10)) more"
  fi
  for name in "${skipped_tests[@]}"; do
    reason=$(zpx_skip_reason "$2" "$name")
    out+="${out:+; }skipped: $name${reason:+ ($reason)}"
  done
  printf '%s' "$out"
}

#!/usr/bin/env bash
# scripts/test's closing table: the row of a workflow names the tests that
# failed and each skipped test with its reason, read from a fixture of
# ctest's output and its LastTest.log (tests/build/test_summary/).
#   check_test_summary.sh SOURCE
# Exit status: 0 the row says what it must; 1 otherwise.
set -euo pipefail
source=$1
# shellcheck source=scripts/lib/test_summary.sh
. "$source/scripts/lib/test_summary.sh"
got=$(zpx_test_summary "$source/tests/build/test_summary/output.txt" \
  "$source/tests/build/test_summary/LastTest.log")
want="failed: sim.scenario.ScenarioTest.Counts unit.transition.TransitionTest.Waits;"
want+=" skipped: sim.state_folder.StateFolderTest.AFileThatCannotBeRemoved"
want+=" (cannot set the immutable attribute here: Operation not supported);"
want+=" skipped: sim.diagram_mermaid (node is not installed)"
if [ "$got" != "$want" ]; then
  printf 'the row says:\n  %s\nexpected:\n  %s\n' "$got" "$want" >&2
  exit 1
fi
echo "the row names the failed tests and each skipped one with its reason"

// The parser reads by the table it is given, not by controller-sim's: this
// test links the language library alone, so that it would not link if
// parsing reached the runner's command table.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "language/scenario.h"

namespace zpx_sim {
namespace {

void wait(Run&, const Command&) {}
Verdict seen(Run&, const Command&) { return Verdict{true, "", ""}; }

const CommandTable& ownTable() {
  static const CommandTable table{
      CommandRow("wait", {Argument::count("N")}, "`wait N`", wait),
      CommandRow("expect seen", {Argument::text("TEXT", true)}, "`expect seen TEXT`", seen),
  };
  return table;
}

TEST(OwnTableTest, ReadsTheRowsOfTheTableItIsGiven) {
  const Scenario s =
      parseScenario("own.scn", "wait 3\n# note\nexpect seen two words\n", ownTable());
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[0].row, &ownTable()[0]);
  EXPECT_EQ(s.commands[0].number(), 3);
  EXPECT_EQ(s.commands[1].row, &ownTable()[1]);
  EXPECT_EQ(s.commands[1].text, "two words");
}

TEST(OwnTableTest, RefusesWhatIsNotInItAndSuggestsOnlyItsOwnRows) {
  // "settle" is a command of controller-sim's table, not of this one.
  const std::vector<ScenarioError> errors =
      checkScenario("own.scn", "settle\nwiat 3\nexpect seen x\n", ownTable());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_STREQ(errors[0].what(), "own.scn:1: unknown command 'settle'");
  EXPECT_STREQ(errors[1].what(), "own.scn:2: unknown command 'wiat'; did you mean 'wait N'?");
}

}  // namespace
}  // namespace zpx_sim

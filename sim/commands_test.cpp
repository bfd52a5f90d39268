// The command table: sim/README.md lists its rows as they are, each row is
// found again from its own syntax, and the expectations are the rows whose
// verb starts with "expect".
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language/scenario.h"
#include "runner.h"

namespace zpx_sim {
namespace {

// The README's row of a command: "| `syntax` | help |", with the table's
// bars in the syntax escaped.
std::string readmeRow(const CommandRow& row) {
  std::string syntax;
  for (char c : row.syntax()) {
    if (c == '|') syntax += '\\';
    syntax += c;
  }
  return "| `" + syntax + "` | " + row.help + " |";
}

// The rows of the table under "| command | meaning |" in the section
// "## Scenario language".
std::vector<std::string> readmeRows() {
  std::ifstream in(ZPX_SIM_README);
  std::vector<std::string> rows;
  std::string line;
  bool section = false;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) section = line == "## Scenario language";
    if (!section) continue;
    if (line == "| command | meaning |") {
      table = true;
      std::getline(in, line);  // |---|---|
      continue;
    }
    if (table && line.rfind("|", 0) != 0) break;
    if (table) rows.push_back(line);
  }
  return rows;
}

TEST(CommandTableTest, ReadmeListsEveryRowAsTheTableHasIt) {
  std::vector<std::string> expected;
  std::string table;
  for (const CommandRow& row : commandTable()) {
    expected.push_back(readmeRow(row));
    table += expected.back() + "\n";
  }
  const std::vector<std::string> readme = readmeRows();
  ASSERT_FALSE(readme.empty()) << "no table of commands in " << ZPX_SIM_README;
  EXPECT_EQ(readme, expected) << "the rows of sim/README.md's command table are not the command "
                                 "table's; they should read:\n"
                              << table;
}

// A line that fills the row's grammar with plain values.
std::string exampleOf(const CommandRow& row) {
  std::string line = row.verb;
  for (const Argument& a : row.arguments) {
    if (a.isOptional()) break;
    switch (a.kind()) {
      case Argument::Kind::kNumber:
        line += " " + std::to_string(a.min() > 1 ? a.min() : 1);
        break;
      case Argument::Kind::kTransitionKind:
        line += " 5";
        break;
      case Argument::Kind::kChoice:
        line += std::string(" ") + a.choices().back().word;
        break;
      case Argument::Kind::kSeconds:
        line += " 0.5";
        break;
      case Argument::Kind::kKey:
        line += " key";
        break;
      case Argument::Kind::kText:
        line += " some text";
        break;
    }
  }
  return line;
}

TEST(CommandTableTest, EveryRowIsFoundFromItsOwnSyntax) {
  std::set<std::string> verbs;
  for (const CommandRow& row : commandTable()) {
    EXPECT_TRUE(verbs.insert(row.verb).second) << "two rows for " << row.verb;
    EXPECT_NE(std::string(row.help), "") << row.verb;
    const std::string line = exampleOf(row);
    const Command command = parseCommand("t.scn", 1, line, commandTable());
    EXPECT_EQ(command.row, &row) << line << " is read as " << command.verb();
    EXPECT_EQ(command.source, line);
  }
}

TEST(CommandTableTest, ExpectationsAreTheRowsThatStartWithExpect) {
  for (const CommandRow& row : commandTable()) {
    const bool expect = std::string(row.verb).rfind("expect ", 0) == 0;
    EXPECT_EQ(row.isExpectation(), expect) << row.verb;
    EXPECT_NE(row.action == nullptr, row.expectation == nullptr) << row.verb;
  }
}

}  // namespace
}  // namespace zpx_sim

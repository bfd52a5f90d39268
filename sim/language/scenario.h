// The scenario language of controller-sim: one command a line, parsed into a
// list of commands before anything runs. `#` at the start of a line, or after
// a blank in a command without free text, starts a comment; blank lines are
// ignored. Commands that end in free text (TEXT, VALUE) take the rest of the
// line verbatim, from the character after the one blank that follows the last
// word.
//
// Every command is one row of a table: the words that name it, the arguments
// it takes, what it does (an action) or what it checks (an expectation), and
// its help line. The parser reads a line by the rows of the table it is
// given; controller-sim's table is commandTable() (runner.h), whose actions
// and expectations the runner runs, and `controller-sim --help` and
// sim/README.md list its rows.
// Thread-safety: parsing shares nothing; a Scenario is a plain value, and the
// table is made once and never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/setting_key.h"
#include "language/vocabulary.h"
#include "text/text.h"

namespace zpx_sim {

// One argument a command takes: how it is read and how the grammar names it.
// Numbers, transition kinds and choices give a number each (Command::number);
// SECONDS gives Command::seconds, KEY Command::key and free text
// Command::text.
class Argument {
 public:
  enum class Kind { kNumber, kTransitionKind, kChoice, kSeconds, kKey, kText };
  struct Choice {
    const char* word;
    std::int64_t value;
  };

  // A whole decimal number from `min` to `max`, named `name` ("N", "CODE").
  static Argument number(const char* name, std::int64_t min, std::int64_t max);
  // A number in the 32-bit range.
  static Argument int32(const char* name);
  // A number from 0 to the 32-bit maximum.
  static Argument count(const char* name);
  // KIND: a number in the 32-bit range or a kind's word (vocabulary.h).
  static Argument transitionKind();
  // One of the words, giving its value; the grammar writes them "a|b|c".
  static Argument choice(std::vector<Choice> choices);
  // A number of seconds from 0 to 3600, a fraction allowed.
  static Argument seconds();
  // A setting key (setting_key.h).
  static Argument key();
  // The rest of the line, verbatim, named `name` ("TEXT", "VALUE"); empty
  // only when not `required`.
  static Argument text(const char* name, bool required);
  // The same argument, or nothing at the end of the line (a number then
  // reads as 0); written "[N]".
  Argument optional() const;

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  bool isOptional() const { return optional_; }
  std::int64_t min() const { return min_; }
  std::int64_t max() const { return max_; }
  bool required() const { return required_; }
  const std::vector<Choice>& choices() const { return choices_; }
  // How the grammar writes it: "N", "[N]", "on|off", "KIND", "TEXT".
  std::string grammar() const;

 private:
  Argument(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
  std::int64_t min_ = 0, max_ = 0;
  bool required_ = false;
  bool optional_ = false;
  std::vector<Choice> choices_;
};

struct Command;
class Run;  // runner.h: the run of a scenario, which commands act on

// What an expectation found: whether it held, and for a failure what was
// expected and what was seen ("FAILED file:line: expected X, saw Y").
struct Verdict {
  bool held = false;
  std::string expected;
  std::string seen;
};

// What a command does to the simulated controller, or what it checks.
using Action = void (*)(Run& run, const Command& command);
using Expectation = Verdict (*)(Run& run, const Command& command);

// One row of the command table.
struct CommandRow {
  // An action: the scenario makes something happen.
  CommandRow(const char* verb, std::vector<Argument> arguments, const char* help, Action action)
      : verb(verb), arguments(std::move(arguments)), help(help), action(action) {}
  // An expectation: the scenario checks something, and the run counts it.
  CommandRow(const char* verb, std::vector<Argument> arguments, const char* help,
             Expectation expectation)
      : verb(verb), arguments(std::move(arguments)), help(help), expectation(expectation) {}

  const char* verb;  // the words that name the command: "kep create-result"
  std::vector<Argument> arguments;
  // One line, as sim/README.md shows it (`code` in backquotes); --help
  // prints it without them.
  const char* help;
  Action action = nullptr;            // set for an action ...
  Expectation expectation = nullptr;  // ... or for an expectation

  bool isExpectation() const { return expectation != nullptr; }
  // The verb and the grammar of the arguments: "kep release [N]".
  std::string syntax() const;
  // Whether the last argument is free text, which keeps comment signs.
  bool takesFreeText() const;
};

using CommandTable = std::vector<CommandRow>;

// One command of a scenario, parsed.
struct Command {
  const CommandRow* row = nullptr;
  int line = 0;        // 1-based line in the scenario
  std::string source;  // the command as written, without a trailing comment

  std::vector<std::int64_t> numbers;  // N, CODE, KIND, a choice's value, in order
  double seconds = 0;                 // SECONDS
  std::string key;                    // KEY
  std::string text;                   // TEXT or VALUE

  // The row's verb ("kep release"); empty for a command of no row.
  std::string_view verb() const { return row != nullptr ? row->verb : std::string_view(); }
  bool is(std::string_view verb) const { return this->verb() == verb; }
  // The i-th number; 0 when it was left out (an optional N).
  std::int64_t number(std::size_t i = 0) const { return i < numbers.size() ? numbers[i] : 0; }
  std::int32_t int32(std::size_t i = 0) const { return static_cast<std::int32_t>(number(i)); }
  // The i-th number as on|off, present|absent: the first word gives true.
  bool flag(std::size_t i = 0) const { return number(i) != 0; }
};

struct Scenario {
  std::string name;  // how errors name the scenario, e.g. its file name
  std::vector<Command> commands;
};

// Limits that keep a mistaken input (a device, a runaway generator, a binary
// file) from being held in memory, run or echoed whole. Scenarios are written
// by hand: the committed ones are a few KiB, with lines under 100 bytes.
constexpr std::size_t kMaxScenarioBytes = 1024 * 1024;
constexpr std::size_t kMaxLineBytes = 4096;

// A scenario that cannot be run; what() reads "name:line: message".
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(const std::string& name, int line, const std::string& message);
  int line() const { return line_; }

 private:
  int line_;
};

// Parses one command line by the rows of `table` (a line that is neither
// blank nor a comment, checked for its length and characters already).
// Throws ScenarioError naming `name` and `line`.
Command parseCommand(const std::string& name, int line, const std::string& text,
                     const CommandTable& table);

// Parses a whole scenario by the rows of `table`; throws ScenarioError at
// the first bad line. Text
// over kMaxScenarioBytes, a line over kMaxLineBytes, a control character
// other than a tab, a key over kMaxKeyBytes and `kep release` counts that
// add up past the 32-bit range are refused.
Scenario parseScenario(const std::string& name, const std::string& text, const CommandTable& table);

// Reads a whole scenario as parseScenario does, but goes on after a bad line:
// returns every error, in line order (none: the scenario would parse), and
// puts the commands of the good lines into `scenario` if given. Text over
// kMaxScenarioBytes is one error and nothing else is read.
std::vector<ScenarioError> checkScenario(const std::string& name, const std::string& text,
                                         const CommandTable& table, Scenario* scenario = nullptr);

// Why a scenario read from `text` cannot be run, though it parses: none of
// its commands is an expectation, so it would pass whatever the module does
// (an empty or cut-short file, a generator that failed). The error names the
// last line. Empty when there is an expectation.
std::vector<ScenarioError> expectationErrors(const Scenario& scenario, const std::string& text);

// The row a mistyped command was most likely meant as: the one whose verb is
// nearest to the line's first words, when each of them is a slip of the
// keyboard away from the verb's (an edit of one letter, a swap of two next to
// each other; one edit in a word of up to 4 letters, two up to 8, three in a
// longer one). nullptr when no row is that near. Ties go to the earlier row.
const CommandRow* nearestRow(const std::vector<std::string>& lineWords, const CommandTable& table);

// Whether a record's text matches an expected TEXT: the whole text must be
// equal, except that each "{*}" in `pattern` stands for any run of characters.
bool textMatches(const std::string& pattern, const std::string& text);

// `text` with every "{local}" replaced by `local` and every "{state}" by
// `state`, the values an expected TEXT cannot know in advance.
std::string expandPlaceholders(const std::string& text, const std::string& local,
                               const std::string& state);

}  // namespace zpx_sim

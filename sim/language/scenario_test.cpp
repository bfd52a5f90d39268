/*
 * Pins down the scenario language from outside: what a line parses to, the exact wording and line
 * number of errors, the size limits, wildcard matching and how input is read. Most checks are
 * tables of literal cases run through parameterized tests, with parseOne and errorOf reducing a
 * parse to one command or one message. The input tests work on real files and pipes in a temporary
 * folder. Expected messages are compared whole, so a change of wording in the parser has to be
 * made here as well.
 */
#include "language/scenario.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "language/scenario_input.h"
#include "runner.h"
#include "support/case_name.h"

namespace zpx_sim {
namespace {

// Parses a single line as a whole scenario. The count is checked with EXPECT because the fatal
// ASSERT macros cannot be used in a function that returns a value; an empty result therefore
// yields a default Command, so that front() is not called on an empty vector.
Command parseOne(const std::string& line) {
  const Scenario s = parseScenario("t.scn", line + "\n", commandTable());
  EXPECT_EQ(s.commands.size(), 1u) << line;
  return s.commands.empty() ? Command{} : s.commands.front();
}

// Gives the message of the error that stops the parse, or "(accepted)" when there is none, so one
// table can hold both refused and accepted texts. An exception of another type is not caught and
// fails the test.
std::string errorOf(const std::string& text) {
  try {
    parseScenario("t.scn", text, commandTable());
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ScenarioTest, SkipsBlankAndCommentLinesAndCountsLines) {
  const Scenario s =
      parseScenario("t.scn", "# intro\n\n   \n\tserial 12  # trailing\r\nsettle\n", commandTable());
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[0].verb(), "serial");
  EXPECT_EQ(s.commands[0].number(), 12);
  EXPECT_EQ(s.commands[0].line, 4);
  EXPECT_EQ(s.commands[0].source, "serial 12");
  EXPECT_EQ(s.commands[1].verb(), "settle");
  EXPECT_EQ(s.commands[1].line, 5);
}

TEST(ScenarioTest, LastLineWithoutNewlineIsParsed) {
  const Scenario s = parseScenario("t.scn", "settle\nclear", commandTable());
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[1].verb(), "clear");
}

// Free text runs from the character after the one blank that follows the last
// word, to the end of the line, comment signs and blanks included.
struct FreeTextCase {
  const char* line;
  const char* verb;
  // Stays 0 in the cases whose command takes no number.
  std::int64_t number;
  // Empty for commands that take no setting key.
  const char* key;
  const char* text;
};

class FreeTextTest : public ::testing::TestWithParam<FreeTextCase> {};

TEST_P(FreeTextTest, KeepsTheRestOfTheLineVerbatim) {
  const FreeTextCase& c = GetParam();
  const Command command = parseOne(c.line);
  EXPECT_EQ(command.verb(), c.verb);
  EXPECT_EQ(command.number(), c.number);
  EXPECT_EQ(command.key, c.key);
  EXPECT_EQ(command.text, c.text);
}

// In "kep serial   0123abc" the first of three blanks separates and the other two belong to the
// text. The trailing blank of "x  y " survives as well. A number before the text is taken off
// first: "expect sds message 11957 5" gives the number 11957 and the text "5". The text may also
// be missing, as in "setting empty". Test names are built from the lines, and GoogleTest needs
// them to be distinct.
INSTANTIATE_TEST_SUITE_P(
    Commands, FreeTextTest,
    ::testing::Values(
        FreeTextCase{"kep serial   0123abc", "kep serial", 0, "", "  0123abc"},
        FreeTextCase{"kep serial 47 # not a comment", "kep serial", 0, "", "47 # not a comment"},
        FreeTextCase{"setting color #ff0000", "setting", 0, "color", "#ff0000"},
        FreeTextCase{"setting empty", "setting", 0, "empty", ""},
        FreeTextCase{"expect setting a.b-c_d x  y ", "expect setting", 0, "a.b-c_d", "x  y "},
        FreeTextCase{"expect trace 2 Evaluated state . IDLE ...something todo", "expect trace", 2,
                     "", "Evaluated state . IDLE ...something todo"},
        FreeTextCase{"expect sds message 11957 5", "expect sds message", 11957, "", "5"},
        FreeTextCase{"expect sds message 11957", "expect sds message", 11957, "", ""},
        FreeTextCase{"expect trace 1 Could not remove %s: %s", "expect trace", 1, "",
                     "Could not remove %s: %s"}),
    [](const auto& info) { return zpx_test::caseName(info.param.line); });

// Goes through the argument forms: words that stand for numbers, signed and optional numbers,
// seconds, on/off style choices and commands with two arguments.
TEST(ScenarioTest, ReadsEveryKindOfArgument) {
  EXPECT_EQ(parseOne("transition idle").number(), 5);
  EXPECT_EQ(parseOne("evaluate arm").number(), 6);
  EXPECT_EQ(parseOne("act sleep").number(), 7);
  EXPECT_EQ(parseOne("end -3").number(), -3);
  EXPECT_EQ(parseOne("kep create-result -2147483648").number(), -2147483648LL);
  EXPECT_DOUBLE_EQ(parseOne("timeout 0.25").seconds, 0.25);
  // With no argument the number reads as 0. Writing 0 out is refused as out of range (see the
  // error table), so 0 can only mean that no count was given.
  EXPECT_EQ(parseOne("kep release").number(), 0);
  EXPECT_EQ(parseOne("kep release 2").number(), 2);

  // number() and flag() take the position of the argument: 0 is the request, 1 is the on|off word.
  // The first word of such a pair reads as true and the second as false, which is why off, absent
  // and, further down, sds all give a false flag.
  const Command request = parseOne("expect request delete off");
  EXPECT_EQ(request.verb(), "expect request");
  EXPECT_EQ(request.number(0), static_cast<std::int64_t>(Request::kDelete));
  EXPECT_FALSE(request.flag(1));

  const Command count = parseOne("expect count properties 3");
  // The first argument is held as an index into kCountedCalls, here 4. Looking the word up through
  // the table keeps the test valid when rows are reordered.
  EXPECT_STREQ(kCountedCalls[count.number(0)].word, "properties");
  EXPECT_EQ(count.number(1), 3);

  EXPECT_EQ(parseOne("expect answer SYSTEM_RESTART_REQUIRED").number(),
            zel::dvcprx::zpx::SYSTEM_RESTART_REQUIRED);
  EXPECT_TRUE(parseOne("expect remote present").flag());
  // Here "valid" is part of the verb, while "present" and "absent" after the same two words are a
  // flag argument.
  EXPECT_EQ(parseOne("expect remote valid").verb(), "expect remote valid");
  EXPECT_FALSE(parseOne("expect local absent").flag());
  EXPECT_EQ(parseOne("module disconnect").number(),
            static_cast<std::int64_t>(ModuleStep::kDisconnect));
  // The verb ends at "no"; "sds" is the second word of the pair trace|sds.
  const Command noSds = parseOne("expect no sds");
  EXPECT_EQ(noSds.verb(), "expect no");
  EXPECT_FALSE(noSds.flag());
  EXPECT_EQ(parseOne("fileserver down 7").number(), 7);
}

struct ErrorCase {
  const char* text;
  // The whole message, file name and line included, or "(accepted)".
  const char* error;
};

class ScenarioErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrorTest, NamesFileLineAndProblem) {
  EXPECT_EQ(errorOf(GetParam().text), GetParam().error);
}

// Byte positions in messages count from 1: in "kep serial a\rb" twelve bytes come before the
// carriage return, so it is reported at byte 13. Two swapped letters count as one slip, which is
// how "ned" finds "end" and "on" finds "no", although both words are short. In the last case each
// "kep hold" starts the sum of released answers afresh, so the largest count may be released again
// after it; without a hold in between, one more answer is already too many.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ScenarioErrorTest,
    ::testing::Values(
        ErrorCase{"settle\nfrobnicate", "t.scn:2: unknown command 'frobnicate'"},
        ErrorCase{"expect banana", "t.scn:1: unknown command 'expect banana'"},
        ErrorCase{"kep explode", "t.scn:1: unknown command 'kep explode'"},
        ErrorCase{"request backup", "t.scn:1: missing argument: expected on|off"},
        ErrorCase{"request backup maybe", "t.scn:1: bad argument 'maybe': expected on|off"},
        ErrorCase{"serial", "t.scn:1: missing argument: expected N"},
        ErrorCase{"serial 12a", "t.scn:1: bad number '12a'"},
        ErrorCase{"serial -", "t.scn:1: bad number '-'"},
        ErrorCase{"serial 2147483648",
                  "t.scn:1: number out of range: '2147483648' (-2147483648 to 2147483647)"},
        ErrorCase{"serial 99999999999999999999999",
                  "t.scn:1: number out of range: '99999999999999999999999' (-2147483648 to "
                  "2147483647)"},
        ErrorCase{"expect completions -1", "t.scn:1: number out of range: '-1' (0 to 2147483647)"},
        ErrorCase{"timeout 1.5.2", "t.scn:1: bad number '1.5.2'"},
        ErrorCase{"timeout .", "t.scn:1: bad number '.'"},
        ErrorCase{"timeout -1", "t.scn:1: bad number '-1'"},
        ErrorCase{"transition 5x",
                  "t.scn:1: bad transition kind '5x': expected a number, idle, arm or sleep"},
        ErrorCase{"transition",
                  "t.scn:1: missing argument: expected KIND (a number, idle, arm "
                  "or sleep)"},
        ErrorCase{"settle now", "t.scn:1: unexpected argument 'now'"},
        ErrorCase{"setting ../x 1",
                  "t.scn:1: bad setting key '../x': use letters, digits, '.', '_' and '-'"},
        ErrorCase{"setting .. 1", "t.scn:1: bad setting key '..'"},
        ErrorCase{"kep serial", "t.scn:1: missing argument: expected TEXT"},
        ErrorCase{"kep release 0", "t.scn:1: number out of range: '0' (1 to 2147483647)"},
        ErrorCase{"trace 3", "t.scn:1: unknown command: expected 'trace level N'"},
        // A slip of the keyboard names the command that was meant: a letter
        // dropped, added, changed, two swapped, in any word of the verb.
        ErrorCase{"reqest backup on",
                  "t.scn:1: unknown command 'reqest'; did you mean 'request "
                  "backup|restore|delete on|off'?"},
        ErrorCase{"ned idle", "t.scn:1: unknown command 'ned'; did you mean 'end KIND'?"},
        ErrorCase{"transitions idle",
                  "t.scn:1: unknown command 'transitions'; did you mean 'transition KIND'?"},
        ErrorCase{"kep relaese",
                  "t.scn:1: unknown command 'kep relaese'; did you mean 'kep "
                  "release [N]'?"},
        ErrorCase{"fileserver dwon 7",
                  "t.scn:1: unknown command 'fileserver dwon'; did you mean 'fileserver down "
                  "CODE'?"},
        ErrorCase{"expcet remote present",
                  "t.scn:1: unknown command 'expcet'; did you mean "
                  "'expect remote present|absent'?"},
        ErrorCase{"expect completin x",
                  "t.scn:1: unknown command 'expect completin'; did you mean 'expect completion "
                  "TEXT'?"},
        ErrorCase{"expect on",
                  "t.scn:1: unknown command 'expect on'; did you mean 'expect no "
                  "trace|sds'?"},
        // Too far from every verb: no guess. Two edits in a word of two
        // letters, three in one of six.
        ErrorCase{"expect nope", "t.scn:1: unknown command 'expect nope'"},
        ErrorCase{"kep xyz", "t.scn:1: unknown command 'kep xyz'"},
        ErrorCase{"sxxxal 1", "t.scn:1: unknown command 'sxxxal'"},
        ErrorCase{"expect trace 0 x", "t.scn:1: number out of range: '0' (1 to 2147483647)"},
        // Offending words are cut short and escaped.
        ErrorCase{"frobnicate-the-controller-until-it-gives-in-completely",
                  "t.scn:1: unknown command 'frobnicate-the-controller-until-it-gives...'"},
        ErrorCase{"serial 1\xff\xfe", "t.scn:1: bad number '1\\xff\\xfe'"},
        // Invisible characters show, so that a word does not read as another.
        ErrorCase{"\xef\xbb\xbfrequest backup on", "t.scn:1: unknown command '\\u{feff}request'"},
        ErrorCase{"request\xc2\xa0"
                  "backup on",
                  "t.scn:1: unknown command 'request\\u{a0}backup'"},
        ErrorCase{"request back\xe2\x80\x8bup on",
                  "t.scn:1: bad argument 'back\\u{200b}up': expected backup|restore|delete"},
        // A line is text: no control character but a tab, C1 controls included.
        ErrorCase{"settle\n\x1b[2Jclear",
                  "t.scn:2: the line holds a control character '\\x1b' at byte 1"},
        ErrorCase{"kep serial a\rb",
                  "t.scn:1: the line holds a control character '\\x0d' at byte 13"},
        ErrorCase{"# \xc2\x9b", "t.scn:1: the line holds a control character '\\u{9b}' at byte 3"},
        ErrorCase{"kep serial \x7f",
                  "t.scn:1: the line holds a control character '\\x7f' at byte 12"},
        // Released answers add up until the next hold or full release.
        ErrorCase{"kep hold\nkep release 2147483647\nsettle\nkep release 1",
                  "t.scn:4: kep release: more than 2147483647 answers let through since the last "
                  "kep hold"},
        ErrorCase{"kep release 2147483647\nkep hold\nkep release 2147483647\nkep hold\n"
                  "kep release 2147483647\nkep release\nkep hold\nkep release 2147483647",
                  "(accepted)"}),
    [](const auto& info) { return zpx_test::caseName(info.param.text); });

TEST(ScenarioTest, LimitsSizeLineAndKey) {
  // Exactly as long as a line may be. The carriage return before the newline does not count
  // towards the limit, so this line passes with "\r\n" after it, while one more '#' makes 4097
  // bytes and is refused.
  const std::string line(kMaxLineBytes, '#');
  EXPECT_EQ(errorOf(line + "\r\nsettle"), "(accepted)");
  EXPECT_EQ(errorOf("settle\n" + line + "#"), "t.scn:2: the line is longer than 4096 bytes");

  // A key of 255 bytes is accepted and one of 256 is not. The message quotes only the first
  // kMaxQuotedBytes bytes of the key, followed by dots.
  const std::string key(kMaxKeyBytes, 'k');
  EXPECT_EQ(parseOne("setting " + key + " 1").key, key);
  EXPECT_EQ(
      errorOf("expect setting " + key + "k 1"),
      "t.scn:1: setting key longer than 255 bytes: '" + std::string(kMaxQuotedBytes, 'k') + "...'");

  // The limit is on the text; the error names the line it is crossed in.
  std::string text;
  while (text.size() + 7 <= kMaxScenarioBytes) text += "settle\n";
  // Fills the text to the limit exactly. 149796 lines of 7 bytes make 1048572 bytes, and the
  // remaining 4 become a comment, so the text is still valid.
  text.append(kMaxScenarioBytes - text.size(), '#');
  EXPECT_EQ(errorOf(text), "(accepted)");
  const int lines = static_cast<int>(kMaxScenarioBytes / 7);
  EXPECT_EQ(errorOf(text + "\n"), "t.scn:" + std::to_string(lines + 1) +
                                      ": the scenario is longer than 1048576 bytes (1 MiB)");
}

// One pattern tried on one text. "{*}" in the pattern stands for any run of characters, the empty
// run included.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

class TextMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TextMatchTest, MatchesWholeTextWithWildcards) {
  EXPECT_EQ(textMatches(GetParam().pattern, GetParam().text), GetParam().matches)
      << GetParam().pattern << " / " << GetParam().text;
}

// A match covers the whole text: "{*}: 7" refuses "Backup failed: 70" because the part after the
// last wildcard has to end the text. Likewise "a{*}b{*}c" refuses "acb", which has no c at its
// end. "abbc" fits "ab{*}bc" with an empty run between the two parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextMatchTest,
    ::testing::Values(MatchCase{"Backup successful", "Backup successful", true},
                      MatchCase{"Backup successful", "Backup successful!", false},
                      MatchCase{"Evaluating state", "Evaluating state...", false},
                      MatchCase{"", "", true}, MatchCase{"", "x", false},
                      MatchCase{"{*}", "", true}, MatchCase{"{*}", "anything", true},
                      MatchCase{"Could not remove /a: {*}", "Could not remove /a: busy", true},
                      MatchCase{"Could not remove /a: {*}", "Could not remove /b: busy", false},
                      MatchCase{"{*}: 7", "Backup failed: 7", true},
                      MatchCase{"{*}: 7", "Backup failed: 70", false},
                      MatchCase{"a{*}b{*}c", "a-b-c", true}, MatchCase{"a{*}b{*}c", "acb", false},
                      // The parts must not overlap: "ab" cannot serve as both.
                      MatchCase{"ab{*}bc", "abc", false}, MatchCase{"ab{*}bc", "abbc", true}),
    [](const auto& info) {
      // Both strings go into the name because the same pattern appears in several cases, and
      // GoogleTest refuses duplicate names.
      return zpx_test::caseName(info.param.pattern) + "_" + zpx_test::caseName(info.param.text);
    });

// A word in braces that is neither of the two placeholders, such as "{other}", is left as it
// stands and is no error.
TEST(ScenarioTest, ExpandsLocalAndStatePlaceholders) {
  EXPECT_EQ(expandPlaceholders("restoreBackup {local} in {state}; {other}", "/s/kep/b.zip", "/s"),
            "restoreBackup /s/kep/b.zip in /s; {other}");
}

TEST(ScenarioTest, CheckReportsEveryBadLineAndKeepsTheGoodOnes) {
  Scenario read;
  const std::vector<ScenarioError> errors =
      checkScenario("t.scn",
                    "serial 1\nreqest backup on\n\nsettle now\nkep serial\x01\nclear\n" +
                        std::string(kMaxLineBytes + 1, 'x') +
                        "\nkep hold\nkep release 2147483647\nkep release 1\n",
                    commandTable(), &read);
  std::vector<std::string> messages;
  for (const ScenarioError& e : errors) messages.emplace_back(e.what());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "t.scn:2: unknown command 'reqest'; did you mean 'request "
                          "backup|restore|delete on|off'?",
                          "t.scn:4: unexpected argument 'now'",
                          "t.scn:5: the line holds a control character '\\x01' at byte 11",
                          "t.scn:7: the line is longer than 4096 bytes",
                          "t.scn:10: kep release: more than 2147483647 answers let through since "
                          "the last kep hold",
                      }));
  // The line is also available as a number and agrees with the one in the message.
  EXPECT_EQ(errors.front().line(), 2);
  std::vector<std::string> kept;
  for (const Command& c : read.commands) kept.emplace_back(c.verb());
  // Only the first of the two "kep release" commands is kept; the one that pushed the sum over the
  // limit is dropped like any other bad line.
  EXPECT_EQ(kept, (std::vector<std::string>{"serial", "clear", "kep hold", "kep release"}));
  // Each error is the one parseScenario stops at when the lines before it
  // are good.
  EXPECT_EQ(errorOf("serial 1\nreqest backup on\nsettle now"), messages.front());
  EXPECT_TRUE(checkScenario("t.scn", "serial 1\nsettle\n", commandTable()).empty());
  // Text over the limit is one error and is not read further.
  const std::vector<ScenarioError> tooLong =
      checkScenario("t.scn", "frobnicate\n" + std::string(kMaxScenarioBytes, '#'), commandTable());
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_EQ(std::string(tooLong.front().what()),
            "t.scn:2: the scenario is longer than 1048576 bytes (1 MiB)");
}

TEST(ScenarioTest, RefusesNulCharacters) {
  // The length is given because a std::string built from the literal alone would end at the NUL.
  // The 15 bytes are 7 for "settle\n", 5 for "clear", then the NUL, the x and the last newline.
  EXPECT_EQ(errorOf(std::string("settle\nclear\0x\n", 15)),
            "t.scn:2: the line holds a NUL character");
}

// A folder of its own under TMPDIR, removed at the end.
class ScenarioInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the folder would be made directly
    // under the root.
    folder_ = std::string(base && *base ? base : "/tmp") + "/scenario-input-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and folder_ holds the real name afterwards. If this fails, the test body is not run.
    ASSERT_NE(mkdtemp(&folder_[0]), nullptr);
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first. Both names are tried after every
    // test, and a missing one does no harm. A test that creates a file under another name has to
    // add it here, or the folder stays behind.
    for (const char* name : {"/big.scn", "/pipe"}) std::remove((folder_ + name).c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_;
};

TEST_F(ScenarioInputTest, ReadsNoMoreThanOneByteOverTheLimit) {
  const std::string path = folder_ + "/big.scn";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back. Three times the limit is far more than one read buffer could overshoot
  // by.
  std::ofstream(path, std::ios::binary) << std::string(3 * kMaxScenarioBytes, '#');
  EXPECT_EQ(readScenarioInput(path, "big.scn").size(), kMaxScenarioBytes + 1);
}

TEST_F(ScenarioInputTest, ReadsAPipeAndRefusesFoldersAndDevices) {
  const std::string pipe = folder_ + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for writing waits for a reader, and opening it for reading waits for a writer.
  // On a single thread either call would hang, so the writer gets its own. Its stream closes at
  // once after writing, which gives the reader its end of input.
  std::thread writer([&pipe] { std::ofstream(pipe) << "settle\n"; });
  EXPECT_EQ(readScenarioInput(pipe, "pipe"), "settle\n");
  // A std::thread that is destroyed while still joinable ends the program.
  writer.join();

  // Hides the errorOf above within this test: this one reads a path and catches InputError, not
  // ScenarioError.
  const auto errorOf = [](const std::string& path) -> std::string {
    try {
      readScenarioInput(path, path);
    } catch (const InputError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  EXPECT_EQ(errorOf(folder_), "cannot read " + folder_ + ": is a directory");
  // A character device: it is neither a folder nor one of the two accepted kinds, and is refused
  // before it is opened.
  EXPECT_EQ(errorOf("/dev/null"), "cannot read /dev/null: is not a regular file or a pipe");
  // The reason is the system's own text for a stat that fails.
  EXPECT_EQ(errorOf(folder_ + "/none"),
            "cannot read " + folder_ + "/none: No such file or directory");
}

}  // namespace
}  // namespace zpx_sim

/*
 * Checks the transcript at two levels. The parameterised cases call describe() on bare events,
 * without a thread or escaping, and the TranscriptTest cases mostly send events through a
 * Transcript that writes to memory, comparing the exact bytes and what a RecordingSink received.
 * The thread's name outlives a test, because it belongs to the thread that runs them, so tests
 * that compare lines name it "main" first. Colour is set explicitly there, so neither a terminal
 * nor NO_COLOR can change the expected text.
 */
#include "events/transcript.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/testing/captured.h"

namespace zpx_sim {
namespace {

// Keeps copies, since the reference it gets is to the parameter of Transcript::event() and ends
// with that call.
class RecordingSink final : public EventSink {
 public:
  void event(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

// One row of the table below: the event and the line expected for it. The name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct LineCase {
  const char* name;
  Event event;
  const char* line;
};

class DescribeTest : public testing::TestWithParam<LineCase> {};

TEST_P(DescribeTest, SaysTheEventAsItsLine) {
  EXPECT_EQ(describe(GetParam().event), GetParam().line);
}

// Fields left out at the end of an event are empty, and the table leans on that: the same kReturn
// gives "-> SOMETHING_TO_DO" with a result and "returned" without one. Events that belong to no
// party have {} in place of both parties, as their lines do not use them.
INSTANTIATE_TEST_SUITE_P(
    Events, DescribeTest,
    testing::Values(
        LineCase{"Command",
                 {EventKind::kCommand, Party::kScenario, Party::kScenario, "transition idle", "",
                  "a.scn:3"},
                 "a.scn:3: transition idle"},
        LineCase{
            "CallNamesTheCallee",
            {EventKind::kCall, Party::kTransitionServer, Party::kModule, "evaluateState(IDLE)"},
            "  module: evaluateState(IDLE)"},
        LineCase{
            "CallWithItsResult",
            {EventKind::kCall, Party::kModule, Party::kConfigServer, "isBackupRequested()", "true"},
            "  config: isBackupRequested() -> true"},
        LineCase{"ReturnWithValue",
                 {EventKind::kReturn, Party::kModule, Party::kTransitionServer,
                  "evaluateState(IDLE)", "SOMETHING_TO_DO"},
                 "  module: evaluateState(IDLE) -> SOMETHING_TO_DO"},
        LineCase{"ReturnWithoutValue",
                 {EventKind::kReturn, Party::kModule, Party::kKepServer, "backupCreated"},
                 "  module: backupCreated returned"},
        LineCase{"ReturnOfTheLastCall",
                 {EventKind::kReturn, Party::kFileServer, Party::kModule, "", "done"},
                 "  fileserver: -> done"},
        LineCase{"AnswerNamesTheServer",
                 {EventKind::kAnswer, Party::kKepServer, Party::kModule, "backupRestored(0, 0)"},
                 "  kep: answer backupRestored(0, 0)"},
        LineCase{"LabelReplacesTheParty",
                 {EventKind::kCall, Party::kModule, Party::kScenario, "confirmConnectModule (M)",
                  "", "vor2"},
                 "  vor2: confirmConnectModule (M)"},
        LineCase{"Note",
                 {EventKind::kNote, Party::kKepServer, Party::kKepServer, "restored 2 settings"},
                 "  kep: restored 2 settings"},
        LineCase{"Record",
                 {EventKind::kRecord, Party::kModule, Party::kModule, "trace 2 doAction: x"},
                 "  trace 2 doAction: x"},
        LineCase{"Held", {EventKind::kExpectation}, "  ok"},
        LineCase{"Failure",
                 {EventKind::kFailure, {}, {}, "a.scn:4: expected x, saw y"},
                 "FAILED a.scn:4: expected x, saw y"},
        LineCase{"TransitionHasNoLine", {EventKind::kTransitionBegin, {}, {}, "IDLE"}, ""}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Three names in one transcript: one set on the main thread, one on a worker and one lent by
// ThreadRole. "kep" is followed by four blanks in the expected text: one pads the column, one
// separates it and two are the indent of the line.
TEST(TranscriptTest, EveryLineNamesItsThread) {
  Captured out;
  Transcript transcript(out.file(), false, Transcript::Colour::kOff);
  nameThread("main");
  transcript.command("a.scn:1", "settle");
  std::thread worker([&] {
    nameThread("kep");
    transcript.answer(Party::kKepServer, Party::kModule, "backupRestored(0, 0)");
  });
  // Joined before the next event is sent, so the order of the lines is fixed.
  worker.join();
  {
    // The name ends with this block; the expectation after it is printed as "main" again.
    ThreadRole role("ta");
    transcript.call(Party::kTransitionServer, Party::kModule, "doAction(IDLE, completion #1)");
  }
  transcript.expectationHeld();
  EXPECT_EQ(out.text(),
            "main a.scn:1: settle\n"
            "kep    kep: answer backupRestored(0, 0)\n"
            "ta     module: doAction(IDLE, completion #1)\n"
            "main   ok\n");
}

TEST(TranscriptTest, RawTextIsEscapedAndQuotedTextIsLeftAsItIs) {
  Captured out;
  RecordingSink sink;
  Transcript transcript(out.file(), false, Transcript::Colour::kOff);
  transcript.setSink(&sink);
  nameThread("main");
  // A serial text from a backup's manifest, and a scenario's free text.
  transcript.record(
      "trace 1 f: serial \x9b"
      "2J\xc2\x9b"
      "2J \xef\xbb\xbf"
      "4711\xe2\x80\x8b");
  transcript.command(
      "a.scn:\xc2\xa0"
      "1",
      "kep serial a\tb\xff");
  // quoted() has already written the backslash and the newline as escapes. event() must leave
  // visible backslashes alone, or each of them would be doubled in the line.
  transcript.note(Party::kKepServer, "cannot read " + quoted("C:\\x\n"), "kep\x7f");
  EXPECT_EQ(out.text(),
            "main   trace 1 f: serial \\x9b2J\\u{9b}2J \\u{feff}4711\\u{200b}\n"
            "main a.scn:\\u{a0}1: kep serial a\\tb\\xff\n"
            "main   kep\\x7f: cannot read \"C:\\\\x\\n\"\n");
  // An ASSERT, so that a missing event ends the test here instead of reading past the end of the
  // vector below.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0].text, "trace 1 f: serial \\x9b2J\\u{9b}2J \\u{feff}4711\\u{200b}");
}

// Uses new threads because the name of the test's own thread may already be set. The counter is
// shared by the whole process, so the test does not expect "t1" and "t2", just a leading "t", a
// stable name and two different ones.
TEST(TranscriptTest, UnnamedThreadsAreNumberedAndKeepTheirNumber) {
  std::string first, again, other;
  std::thread a([&] {
    first = threadName();
    again = threadName();
  });
  a.join();
  std::thread b([&] { other = threadName(); });
  b.join();
  EXPECT_EQ(first.front(), 't');
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

// Four events go in and two lines come out. The sink gets all four in order, so index 1 is the
// record that was not printed, with its thread stamped all the same.
TEST(TranscriptTest, QuietPrintsFailuresAndSummaryButTheSinkSeesAll) {
  Captured out;
  RecordingSink sink;
  Transcript transcript(out.file(), true, Transcript::Colour::kOff);
  transcript.setSink(&sink);
  nameThread("main");
  transcript.command("a.scn:1", "transition idle");
  transcript.record("trace 2 evaluateState: Evaluating state...");
  transcript.failure("a.scn:2: expected x, saw y");
  transcript.summary(false, "FAIL a.scn: 1 failure(s)");
  EXPECT_EQ(out.text(),
            "main FAILED a.scn:2: expected x, saw y\n"
            "main FAIL a.scn: 1 failure(s)\n");
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_EQ(sink.events[1].kind, EventKind::kRecord);
  EXPECT_EQ(sink.events[1].thread, "main");
  // The failed summary is not counted as a failure; the one call of failure() is.
  EXPECT_EQ(transcript.failures(), 1);
}

// kOn forces colour although the output is memory. The indent of "  ok" lies inside the colour and
// the thread column outside it. Despite the test's name, a passed summary is green too, and a
// plain line has no codes at all.
TEST(TranscriptTest, ColoursFailuresRedAndHeldExpectationsGreenOnly) {
  Captured out;
  Transcript transcript(out.file(), false, Transcript::Colour::kOn);
  nameThread("main");
  transcript.failure("x");
  transcript.expectationHeld();
  transcript.summary(true, "PASS a");
  transcript.line("plain");
  EXPECT_EQ(out.text(),
            "main \033[31mFAILED x\033[0m\n"
            "main \033[32m  ok\033[0m\n"
            "main \033[32mPASS a\033[0m\n"
            "main plain\n");
}

// The terminal side of a new pseudo-terminal, or nullptr where there is none.
std::FILE* openTerminal(int& master) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // grantpt() and unlockpt() must succeed before the other side can be opened. Where one of the
  // steps fails, `master` may still be open, and closing it is left to the caller.
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return nullptr;
  const char* name = ptsname(master);
  return name == nullptr ? nullptr : std::fopen(name, "w");
}

TEST(TranscriptTest, ColourOnlyOnATerminalWithoutNoColor) {
  Captured notTerminal;
  // Cleared first, so that the false below comes from the stream not being a terminal and not from
  // the environment the test was started in.
  unsetenv("NO_COLOR");
  EXPECT_FALSE(colourWanted(notTerminal.file()));

  int master = -1;
  std::FILE* terminal = openTerminal(master);
  if (terminal == nullptr) {
    if (master >= 0) close(master);
    GTEST_SKIP() << "no pseudo-terminal on this machine";
  }
  EXPECT_TRUE(colourWanted(terminal));
  // The last argument overwrites a value that is already there. The same terminal is asked each
  // time, so just the variable can change the answer.
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colourWanted(terminal));
  setenv("NO_COLOR", "", 1);  // empty counts as unset
  EXPECT_TRUE(colourWanted(terminal));
  // The environment belongs to the whole process; left set, the variable would reach the tests
  // that run later.
  unsetenv("NO_COLOR");
  std::fclose(terminal);
  close(master);
}

// The edges of the prefix rule: the class name is kept where it is the function's own name,
// another class is left alone, the bare prefix does not become empty, and a prefix that starts one
// character later does not count.
TEST(TranscriptTest, ShortFunctionDropsOnlyTheClientQualification) {
  const std::string client = "zel::dvcprx::zpx::ABackupRestoreActionClient::";
  EXPECT_EQ(shortFunction(client + "backupCreated"), "backupCreated");
  EXPECT_EQ(shortFunction(client + "ABackupRestoreActionClient"), "ABackupRestoreActionClient");
  EXPECT_EQ(shortFunction("zel::dvcprx::zpx::Other::run"), "zel::dvcprx::zpx::Other::run");
  EXPECT_EQ(shortFunction(client), client);
  EXPECT_EQ(shortFunction("x" + client + "f"), "x" + client + "f");
}

}  // namespace
}  // namespace zpx_sim

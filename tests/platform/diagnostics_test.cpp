// Tests of the diagnostics stand-in: levels, message building, records handed
// to the sink and the standard-error fallback.

#include <kiv_diagnostics.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/diagnostics_seam.h"
#include "support/case_name.h"

// Found by argument-dependent lookup, hence in the record's namespace.
namespace zel {
namespace platform {
namespace diagnostics {

// GoogleTest and gMock compare records with this operator, for instance in ElementsAre. A field
// added to Record has to be compared here too, or records that differ only in that field would
// count as equal.
bool operator==(const Record& a, const Record& b) {
  return a.kind == b.kind && a.code == b.code && a.file == b.file && a.line == b.line &&
         a.function == b.function && a.category == b.category && a.text == b.text;
}

// GoogleTest calls this when it prints a record in a failure message, which then shows the quoted
// one-line form instead of a dump of the object's bytes.
void PrintTo(const Record& r, std::ostream* os) { *os << '"' << formatRecord(r) << '"'; }

}  // namespace diagnostics
}  // namespace platform
}  // namespace zel

namespace {

using zel::platform::diagnostics::formatRecord;
using zel::platform::diagnostics::parseTraceLevel;
using zel::platform::diagnostics::Record;
using zel::platform::diagnostics::RecordCapture;
using zel::platform::diagnostics::RecordKind;
using zel::platform::diagnostics::RecordView;
using zel::platform::diagnostics::ScopedSink;
using zel::platform::diagnostics::setSink;
using zel::platform::diagnostics::setTraceLevel;
using zel::platform::diagnostics::setViewSink;
using zel::platform::diagnostics::Sink;
using zel::platform::diagnostics::traceLevel;
using zel::platform::diagnostics::ViewSink;

// A text, which may be null, and the level it has to be read as.
struct LevelCase {
  const char* text;
  std::int32_t level;
};

class ParseTraceLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ParseTraceLevelTest, ReadsDecimalDigitsOnly) {
  EXPECT_EQ(parseTraceLevel(GetParam().text), GetParam().level)
      << "text: " << (GetParam().text ? GetParam().text : "(null)");
}

// The text counts as a whole or not at all: "3x" gives 0, not 3, and a sign or a blank at either
// end also gives 0. 2147483647 is the largest value that fits; one more gives 0 rather than being
// cut down to the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTraceLevelTest,
    ::testing::Values(LevelCase{nullptr, 0}, LevelCase{"", 0}, LevelCase{"0", 0}, LevelCase{"3", 3},
                      LevelCase{"007", 7}, LevelCase{"2147483647", INT32_MAX},
                      LevelCase{"2147483648", 0}, LevelCase{"99999999999999999999", 0},
                      LevelCase{"-1", 0}, LevelCase{"+2", 0}, LevelCase{" 4", 0},
                      LevelCase{"4 ", 0}, LevelCase{"3x", 0}, LevelCase{"high", 0}),
    [](const auto& info) {
      // Names within a suite must be unique, so the null text gets a name of its own beside the
      // empty one.
      return info.param.text ? "Text" + zpx_test::caseName(info.param.text) : std::string("Null");
    });

struct EnabledCase {
  std::int32_t current;
  std::int32_t asked;
  bool enabled;
};

// The trace level outlives a single test, so it goes back to 0 after each case and later tests
// start with tracing off.
class TraceEnabledTest : public ::testing::TestWithParam<EnabledCase> {
 protected:
  void TearDown() override { setTraceLevel(0); }
};

TEST_P(TraceEnabledTest, EnablesLevelsFromOneToTheCurrentLevel) {
  setTraceLevel(GetParam().current);
  // Compares with exactly 1 or 0, so some other non-zero result for an enabled level would fail.
  EXPECT_EQ(trace_enabled(GetParam().asked), GetParam().enabled ? 1 : 0)
      << "current " << GetParam().current << ", asked " << GetParam().asked;
}

// A level is enabled if 1 <= asked <= current: with current 3, levels 1 and 3 are on, while 0 and
// 4 are off. A negative current level enables nothing. The pairs of extreme values would expose a
// check that subtracts the two levels, as that difference overflows.
INSTANTIATE_TEST_SUITE_P(
    Bounds, TraceEnabledTest,
    ::testing::Values(EnabledCase{3, 1, true}, EnabledCase{3, 3, true}, EnabledCase{3, 4, false},
                      EnabledCase{3, 0, false}, EnabledCase{3, -1, false},
                      EnabledCase{3, INT32_MIN, false}, EnabledCase{0, 1, false},
                      EnabledCase{0, 0, false}, EnabledCase{-5, 1, false},
                      EnabledCase{INT32_MIN, 1, false}, EnabledCase{INT32_MAX, INT32_MAX, true},
                      EnabledCase{INT32_MAX, INT32_MIN, false}),
    [](const auto& info) {
      // Both numbers go into the name because the current level alone repeats; 3 occurs in six
      // cases.
      return "Level" + zpx_test::caseName(std::to_string(info.param.current)) + "Asks" +
             zpx_test::caseName(std::to_string(info.param.asked));
    });

TEST(TraceLevelTest, NegativeLevelsAreStoredAsZero) {
  setTraceLevel(INT32_MIN);
  EXPECT_EQ(traceLevel(), 0);
  setTraceLevel(4);
  EXPECT_EQ(traceLevel(), 4);
  // There is no fixture here to put the level back.
  setTraceLevel(0);
}

// EXPECT_EQ on character pointers compares addresses, not contents. With the format "%s" the
// message points at the caller's own text, so that text has to live until the message is logged,
// and the conversions inside it are never interpreted.
TEST(MessageTest, PercentSFormatKeepsTheCallersPointer) {
  const char text[] = "100% done, %d %s %n";
  EXPECT_EQ(kiv_trc_msg("%s", text).text, text);
  EXPECT_EQ(kiv_sds_msg(1, "%s", text).text, text);
  EXPECT_EQ(kiv_sds_event(2, "%s", text).text, text);
}

// These texts are compared by content, as they are not the caller's. "%5s|" shows that only the
// exact format "%s" takes the shortcut: "ab" is padded to "   ab". An empty format gives an empty
// text, not a null one.
TEST(MessageTest, OtherFormatsArePrinted) {
  EXPECT_STREQ(kiv_trc_msg("%d-%s-%%", 42, "x").text, "42-x-%");
  EXPECT_STREQ(kiv_sds_msg(5, "id %u", 7u).text, "id 7");
  EXPECT_STREQ(kiv_sds_event(6, "").text, "");
  EXPECT_STREQ(kiv_trc_msg("%5s|", "ab").text, "   ab|");
}

TEST(MessageTest, BufferGrowsForLongTextsAndShrinksBack) {
  const std::string longText(10000, 'y');
  EXPECT_EQ(std::string(kiv_trc_msg("<%s>", longText.c_str()).text), "<" + longText + ">");
  // A short text right after a long one must come out without the remains of the long one behind
  // it.
  EXPECT_STREQ(kiv_trc_msg("<%s>", "short").text, "<short>");
  const std::string longer(70000, 'z');
  // The longest text goes through the other message builder, so growth is checked there as well.
  EXPECT_EQ(std::string(kiv_sds_msg(1, "%s!", longer.c_str()).text), longer + "!");
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTraceLevel(5);
    capture_.emplace();
  }
  void TearDown() override {
    capture_.reset();
    setTraceLevel(0);
  }

  std::vector<Record> records() { return capture_->all(); }

 private:
  std::optional<RecordCapture> capture_;
};

TEST_F(SinkTest, ReceivesEveryRecordWithItsSiteFields) {
  // More than a check: kiv_trc_log takes no level, and the trace record below gets its code 2 from
  // the level asked for here.
  ASSERT_EQ(trace_enabled(2), 1);
  kiv_trc_log("src/a.cpp", 12, "run", "BR", kiv_trc_msg("n=%d", 3));
  kiv_sds_log("src/b.cpp", 34, "save", "SDS", kiv_sds_msg(1001, "saved %s", "x"));
  kiv_sds_log("src/c.cpp", 56, "note", "SDS", kiv_sds_event(2002, ""));
  EXPECT_THAT(records(),
              ::testing::ElementsAre(
                  Record{RecordKind::kTrace, 2, "src/a.cpp", 12, "run", "BR", "n=3"},
                  Record{RecordKind::kMessage, 1001, "src/b.cpp", 34, "save", "SDS", "saved x"},
                  Record{RecordKind::kEvent, 2002, "src/c.cpp", 56, "note", "SDS", ""}));
}

TEST_F(SinkTest, PercentSignsInTheArgumentArriveUnchanged) {
  const char* path = "/tmp/100%25 %s %d %%.bak";
  // The result is dropped on purpose; the call sets the level that the next trace is tagged with.
  trace_enabled(1);
  kiv_trc_log("f.cpp", 1, "fn", "cat", kiv_trc_msg("%s", path));
  // Stops the test here if nothing arrived, before element 0 of an empty vector is read.
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].text, path);
}

// Each thread passes its level as the line number too, so code and line agree only if the tag
// comes from the thread's own question. A last-asked level shared by the threads would mix them
// up.
TEST_F(SinkTest, EachThreadTagsItsTraceWithTheLevelItAsked) {
  std::vector<std::thread> threads;
  for (std::int32_t level = 1; level <= 4; ++level) {
    threads.emplace_back([level] {
      for (int i = 0; i < 100; ++i) {
        if (trace_enabled(level)) {
          kiv_trc_log("t.cpp", level, "loop", "T", kiv_trc_msg("level %d", level));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all = records();
  // Four threads with 100 records each.
  ASSERT_EQ(all.size(), 400u);
  for (const Record& record : all) {
    EXPECT_EQ(record.code, record.line);
    EXPECT_EQ(record.text, "level " + std::to_string(record.line));
  }
}

TEST(SinkReplacementTest, SinkMayUninstallItselfWhileCalled) {
  int calls = 0;
  setSink([&calls](const Record&) {
    ++calls;
    setSink(nullptr);  // would deadlock if called under the library's lock
  });
  ::testing::internal::CaptureStderr();
  kiv_sds_log("f.cpp", 1, "fn", "cat", kiv_sds_msg(1, "first"));
  kiv_sds_log("f.cpp", 2, "fn", "cat", kiv_sds_msg(1, "second"));  // to standard error
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  // Only the second record is here, since the first went to the sink. This pins the full line,
  // with its newline.
  EXPECT_EQ(errors, "f.cpp:2 fn [cat] SDS-MSG 1: second\n");
}

TEST(SinkReplacementTest, ViewSinkSeesTheCallersTextWithoutACopy) {
  const char* text = "/tmp/100%/backup.zip";
  const char* seen = nullptr;
  std::string function;
  {
    const ScopedSink view(ViewSink([&](const RecordView& record) {
      seen = record.text.data();
      function = std::string(record.function);
    }));
    setTraceLevel(1);
    EXPECT_NE(trace_enabled(1), 0);
    kiv_trc_log("f.cpp", 3, "ns::fn", "ZPX", kiv_trc_msg("%s", text));
    setTraceLevel(0);
  }
  EXPECT_EQ(seen, text);
  EXPECT_EQ(function, "ns::fn");
}

TEST(SinkReplacementTest, ScopedSinksPutBackTheSinkEachReplaced) {
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  const auto into = [](std::vector<std::string>& texts) {
    return Sink([&texts](const Record& record) { texts.push_back(record.text); });
  };
  const auto send = [](const char* text) {
    kiv_sds_log("f.cpp", 1, "fn", "cat", kiv_sds_msg(1, "%s", text));
  };
  ::testing::internal::CaptureStderr();
  {
    const ScopedSink first(into(outer));
    send("to outer");
    {
      const ScopedSink second(into(inner));
      send("to inner");
      setSink(into(inner));  // by hand inside the scope: the restore replaces it too
      send("to inner again");
    }
    send("to outer again");
  }
  send("to standard error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "f.cpp:1 fn [cat] SDS-MSG 1: to standard error\n");
  EXPECT_EQ(outer, (std::vector<std::string>{"to outer", "to outer again"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"to inner", "to inner again"}));
}

TEST(SinkReplacementTest, RecordCaptureKeepsEachRecordBeforeHandingItOn) {
  setTraceLevel(2);
  std::vector<std::size_t> keptWhenHanded;
  const RecordCapture* self = nullptr;
  RecordCapture capture([&](const Record&) { keptWhenHanded.push_back(self->all().size()); });
  self = &capture;
  ASSERT_EQ(trace_enabled(2), 1);
  kiv_trc_log("a.cpp", 1, "run", "ZPX", kiv_trc_msg("n=%d", 3));
  kiv_sds_log("b.cpp", 2, "save", "ZPX", kiv_sds_msg(1001, "saved"));
  kiv_sds_log("c.cpp", 3, "note", "ZPX", kiv_sds_event(2002, ""));
  setTraceLevel(0);
  EXPECT_EQ(keptWhenHanded, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(capture.traces(), std::vector<std::string>{"2:n=3"});
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"1001:saved"});
  EXPECT_EQ(capture.events(), std::vector<std::string>{"2002"});
  capture.clear();
  EXPECT_TRUE(capture.all().empty());
}

// Each record must reach exactly one of the two counters, whichever sink is installed at that
// moment, so their sum has to be 5000 however the threads interleave.
TEST(SinkReplacementTest, SwappingSinksWhileAnotherThreadLogsLosesNoRecord) {
  constexpr int kRecords = 5000;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  auto countInto = [](std::atomic<int>& count) { return [&count](const Record&) { ++count; }; };
  // Installed before the logger starts, so that no early record goes to standard error uncounted.
  setSink(countInto(first));
  std::thread logger([] {
    for (int i = 0; i < kRecords; ++i) {
      kiv_sds_log("f.cpp", i, "fn", "cat", kiv_sds_msg(1, "record %d", i));
    }
  });
  for (int i = 0; i < 500; ++i) {
    // Replaces one sink directly by the other, beginning with `second` for i = 0; there is no
    // moment with a null sink in between.
    setSink(countInto(i % 2 ? first : second));
  }
  logger.join();
  setSink(nullptr);
  EXPECT_EQ(first + second, kRecords);
}

struct FormatCase {
  Record record;
  const char* line;
};

class FormatRecordTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRecordTest, MatchesTheStandardErrorLine) {
  EXPECT_EQ(formatRecord(GetParam().record), GetParam().line);
}

// Rebuilds the record through the public logging calls and checks that the fallback prints the
// same line as formatRecord, plus a newline.
TEST_P(FormatRecordTest, IsWhatStandardErrorGetsWithoutASink) {
  const Record& r = GetParam().record;
  setSink(nullptr);
  kiv_msg_t message;
  if (r.kind == RecordKind::kTrace) {
    // The highest level enables whatever positive level the case uses; asking for it next tags the
    // trace with it.
    setTraceLevel(INT32_MAX);
    trace_enabled(r.code);
    message = kiv_trc_msg("%s", r.text.c_str());
  } else if (r.kind == RecordKind::kMessage) {
    message = kiv_sds_msg(r.code, "%s", r.text.c_str());
  } else {
    message = kiv_sds_event(r.code, "%s", r.text.c_str());
  }
  ::testing::internal::CaptureStderr();
  // Messages and events share one logging function; their kind travels inside the message.
  auto log = r.kind == RecordKind::kTrace ? kiv_trc_log : kiv_sds_log;
  log(r.file.c_str(), r.line, r.function.c_str(), r.category.c_str(), message);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(GetParam().line) + "\n");
  setTraceLevel(0);
}

// An empty text drops the ": " before it as well. Empty file, function and category keep their
// separators, which is why the last line has two blanks before "[]".
INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatRecordTest,
    ::testing::Values(FormatCase{{RecordKind::kTrace, 2, "src/a.cpp", 12, "run", "BR", "n=3"},
                                 "src/a.cpp:12 run [BR] TRACE2: n=3"},
                      FormatCase{{RecordKind::kMessage, 1001, "b.cpp", 0, "f", "SDS", "100% saved"},
                                 "b.cpp:0 f [SDS] SDS-MSG 1001: 100% saved"},
                      FormatCase{{RecordKind::kEvent, -3, "c.cpp", 7, "g", "SDS", "why"},
                                 "c.cpp:7 g [SDS] SDS-EVENT -3: why"},
                      FormatCase{{RecordKind::kEvent, 2002, "c.cpp", 7, "g", "SDS", ""},
                                 "c.cpp:7 g [SDS] SDS-EVENT 2002"},
                      FormatCase{{RecordKind::kTrace, 1, "", -1, "", "", ""}, ":-1  [] TRACE1"}),
    [](const auto& info) {
      const Record& r = info.param.record;
      const char* kind = r.kind == RecordKind::kTrace     ? "Trace"
                         : r.kind == RecordKind::kMessage ? "Message"
                                                          : "Event";
      return kind + zpx_test::caseName(std::to_string(r.code)) + (r.text.empty() ? "NoText" : "");
    });

}  // namespace

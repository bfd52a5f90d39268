// The command table of the scenario language: one row a command, with its
// words, its arguments, what it does or checks, and its help line. The
// parser reads lines by these rows, the runner runs them, --help and
// sim/README.md list them (sim.commands checks the README against them).
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "archive/backup_archive.h"
#include "archive/file_io.h"
#include "controller/records.h"
#include "diagnostics/diagnostics_seam.h"
#include "language/scenario.h"
#include "run.h"
#include "runner.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

// This is the one stored name the rows look at. `fileserver remove`, `expect remote` and `expect
// remote valid` all use it, so a file stored under another name counts as absent for them.
constexpr const char* kRemoteName = "backup.zip";

const char* onOff(bool on) { return on ? "on" : "off"; }
const char* presence(bool present) { return present ? "present" : "absent"; }

// The rows read these numbers back as a flag, so 1 has to stay with the word that stands for true.
Argument onOffArgument() { return Argument::choice({{"on", 1}, {"off", 0}}); }
Argument presenceArgument() { return Argument::choice({{"present", 1}, {"absent", 0}}); }
Argument requestArgument() {
  return Argument::choice({{"backup", static_cast<std::int64_t>(Request::kBackup)},
                           {"restore", static_cast<std::int64_t>(Request::kRestore)},
                           {"delete", static_cast<std::int64_t>(Request::kDelete)}});
}

// The words come from kAnswerNames, so an answer added there becomes a word of `expect answer`
// without a change here.
Argument answerArgument() {
  std::vector<Argument::Choice> choices;
  for (const AnswerName& a : kAnswerNames) choices.push_back({a.name, a.answer});
  return Argument::choice(std::move(choices));
}

// The words follow moduleStepName, but the list of steps is written out by hand: a step added to
// ModuleStep is not accepted by `module` until it is added here.
Argument moduleStepArgument() {
  std::vector<Argument::Choice> choices;
  for (const ModuleStep step : {ModuleStep::kRegister, ModuleStep::kConnect,
                                ModuleStep::kDisconnect, ModuleStep::kTerminate}) {
    choices.push_back({moduleStepName(step), static_cast<std::int64_t>(step)});
  }
  return Argument::choice(std::move(choices));
}

// The number behind a word is its position in kCountedCalls: the third entry gets 2. `expect
// count` uses that number as an index into the same array, so both must go on using one array in
// one order.
Argument callArgument() {
  std::vector<Argument::Choice> choices;
  std::int64_t index = 0;
  for (const CountedCall& call : kCountedCalls) choices.push_back({call.word, index++});
  return Argument::choice(std::move(choices));
}

// Fits just the rows whose first argument is requestArgument(): the number is cast back to the
// enum as it is, without a check.
Request requestOf(const Command& c) { return static_cast<Request>(c.number(0)); }

// Each setting is a file of its own, named by its key, in the settings folder. `setting` writes
// that file and `expect setting` reads it, so both have to build the path here.
std::string settingPath(Run& run, const std::string& key) {
  return (fs::path(run.controller().state().settings()) / key).string();
}

// A record of `kind` with the command's code (and text, `withText`) since the
// last clear.
Verdict expectRecord(Run& run, const Command& c, RecordKind kind, bool withText) {
  // Expanded once, before the loop, so that a failure shows the pattern as it was compared and not
  // as the scenario line spells it.
  const std::string pattern = run.expand(c.text);
  std::string seen;
  int candidates = 0;
  for (const auto& record : run.controller().records().all()) {
    if (record.kind != kind) continue;
    // The first record that fits ends the search with an empty verdict text. Without `withText`
    // the record's text plays no part, which is how `expect sds event` can match on the code
    // alone.
    if (record.code == c.number(0) && (!withText || textMatches(pattern, record.text))) {
      return {true, {}, {}};
    }
    // Counts the records of the right kind that did not fit. It tells "nothing of this kind was
    // recorded" from "something was, but with another code or text" in the verdict below.
    ++candidates;
    // The limit is tested before the append, so a record is listed whole or not at all: at 1990
    // characters one more record still goes in, at 2000 none does. Records beyond that are still
    // counted in `candidates`.
    if (seen.size() < 2000) seen += "\n    " + describe(record);
  }
  const char* what = kind == RecordKind::kTrace     ? "trace"
                     : kind == RecordKind::kMessage ? "sds message"
                                                    : "sds event";
  std::string expected = std::string(what) + " " + std::to_string(c.number(0));
  if (withText) expected += " " + quoted(pattern);
  return {false, expected,
          candidates == 0 ? std::string("no ") + what + " since the last clear" : seen};
}

// No trace record (`traces`), or no service-diagnostic one, since the last
// clear.
Verdict expectNone(Run& run, bool traces) {
  std::string seen;
  for (const auto& record : run.controller().records().all()) {
    // With `traces` true this picks the trace records, with false whatever is not a trace, so
    // messages and events both. A message with `traces` false gives false == false and is listed,
    // and one listed record is enough to fail the verdict.
    if ((record.kind == RecordKind::kTrace) == traces) seen += "\n    " + describe(record);
  }
  return {seen.empty(), traces ? "no trace" : "no sds", seen};
}

// The rows, in the order --help and sim/README.md list them.
CommandTable makeTable() {
  using A = Argument;
  // A row is a verb, its arguments, the help text and a function. A function that returns nothing
  // makes an action, one that returns a Verdict an expectation. The `-> Verdict` has to be written
  // out where a lambda returns a braced list, because no type can be deduced from one. The index
  // in c.number(0) or c.flag(1) is the argument's position in the row, so reordering arguments
  // means changing the function as well.
  return {
      {"serial",
       {A::int32("N")},
       "the controller serial number",
       [](Run& run, const Command& c) { run.controller().config().setSerial(c.int32(0)); }},
      {"request",
       {requestArgument(), onOffArgument()},
       "raise or withdraw a request flag",
       [](Run& run, const Command& c) {
         run.controller().config().setRequest(requestOf(c), c.flag(1));
       }},
      {"fileserver down",
       {A::int32("CODE")},
       "from now on every file operation throws `BootUDException(CODE)`",
       [](Run& run, const Command& c) { run.controller().files().setDown(c.int32(0)); }},
      {"fileserver up",
       {},
       "the file operations work again",
       [](Run& run, const Command&) { run.controller().files().setDown(std::nullopt); }},
      {"fileserver remove",
       {},
       "remove \"backup.zip\" from the store",
       [](Run& run, const Command&) { run.controller().files().remove(kRemoteName); }},
      {"kep create-result",
       {A::int32("N")},
       "result of the following backup creations (default 0)",
       [](Run& run, const Command& c) { run.controller().kep().setCreateResult(c.int32(0)); }},
      {"kep properties-result",
       {A::int32("N")},
       "likewise for properties answers",
       [](Run& run, const Command& c) { run.controller().kep().setPropertiesResult(c.int32(0)); }},
      {"kep restore-result",
       {A::int32("N")},
       "likewise for restore answers",
       [](Run& run, const Command& c) { run.controller().kep().setRestoreResult(c.int32(0)); }},
      {"kep serial",
       {A::text("TEXT", true)},
       "serial text recorded in backups created from now on",
       [](Run& run, const Command& c) { run.controller().kep().setSerialText(c.text); }},
      {"kep hold",
       {},
       "hold the backup-restore server's answers until release",
       [](Run& run, const Command&) { run.controller().kep().answers().hold(); }},
      {"kep release",
       {A::number("N", 1, std::numeric_limits<std::int32_t>::max()).optional()},
       "let the held answers go; with N, only the next N, then hold again (to stop between the "
       "properties answer and the restore answer)",
       [](Run& run, const Command& c) { run.controller().kep().answers().release(c.int32(0)); }},
      {"kep release-newest",
       {},
       "let the newest held answer go before the older ones, then hold again",
       [](Run& run, const Command&) { run.controller().kep().answers().releaseOne(0); }},
      {"kep release-one",
       {A::number("K", 1, std::numeric_limits<std::int32_t>::max())},
       "let the K-th held answer go (1: the oldest) before the others, then hold again",
       [](Run& run, const Command& c) { run.controller().kep().answers().releaseOne(c.int32(0)); }},
      {"kep closed",
       {A::choice({{"answer", 1}, {"drop", 0}})},
       "what the backup-restore server does with the answers still to come on a connection "
       "once it is closed or let go of: give them (the default) or drop them",
       [](Run& run, const Command& c) {
         // `answer` is 1 and `drop` is 0, so the flag can be handed on without turning it round.
         run.controller().kep().answers().setAnswerClosed(c.flag(0));
       }},
      {"local",
       {A::choice({{"lock", 1}, {"unlock", 0}})},
       "lock: make the local backup file impossible to remove, a non-empty folder taking its "
       "place (this holds for root too); unlock: put the file back",
       [](Run& run, const Command& c) {
         LocalLock& lock = run.controller().localLock();
         // Just one of the two calls runs, and the text it returns is what the transcript notes.
         // lock() gets the local path as it is when this command runs; unlock() is given none.
         run.transcript().note(Party::kScenario, c.flag(0) ? lock.lock(run.local()) : lock.unlock(),
                               "local");
       }},
      {"setting",
       {A::key(), A::text("VALUE", false)},
       "set a controller setting (KEY: letters, digits, `.`, `_`, `-`; at most 255 bytes)",
       [](Run& run, const Command& c) {
         // The value is written as the line has it, without run.expand, and `expect setting`
         // compares it in the same way. Expanding on one side alone would make the two disagree.
         writeFile(settingPath(run, c.key), c.text, run.controller().flush());
       }},
      {"trace level",
       {A::number("N", 0, 1000)},
       "enable trace levels 1..N (0: none)",
       [](Run&, const Command& c) { zel::platform::diagnostics::setTraceLevel(c.int32(0)); }},
      {"timeout",
       {A::seconds()},
       "how long a transition waits for its completion",
       [](Run& run, const Command& c) {
         // A duration of double keeps fractions, so 0.5 is half a second and is not cut to 0.
         run.setTimeout(std::chrono::duration<double>(c.seconds));
       }},
      {"transition",
       {A::transitionKind()},
       "a whole transition: `evaluateState`, `doAction` where there is something to do, the "
       "wait for those completions, `endTransition`",
       [](Run& run, const Command& c) {
         // The timeout is read when the command runs, so a `timeout` line works on the transitions
         // after it and not on those before.
         run.controller().transitions().transition(c.int32(0), run.timeout());
       }},
      {"evaluate",
       {A::transitionKind()},
       "one step of a transition: `evaluateState`",
       [](Run& run, const Command& c) { run.controller().transitions().evaluate(c.int32(0)); }},
      {"act",
       {A::transitionKind()},
       "one step of a transition: `doAction` on every registered client, without waiting",
       [](Run& run, const Command& c) { run.controller().transitions().act(c.int32(0), false); }},
      {"end",
       {A::transitionKind()},
       "one step of a transition: `endTransition`",
       [](Run& run, const Command& c) { run.controller().transitions().end(c.int32(0)); }},
      {"settle",
       {},
       "wait until every answer that is not held back, and every posted completion, has run",
       [](Run& run, const Command&) { run.settleOrFail(); }},
      {"clear",
       {},
       "forget the records captured so far",
       [](Run& run, const Command&) { run.controller().records().clear(); }},
      {"module",
       {moduleStepArgument()},
       "one lifecycle step; each must end with its confirmation",
       [](Run& run, const Command& c) {
         run.host().step(static_cast<ModuleStep>(c.number(0)), run.where());
       }},

      {"expect answer",
       {answerArgument()},
       "the last `evaluateState` answer",
       [](Run& run, const Command& c) -> Verdict {
         // Empty until a first answer has come. The expectation then fails whatever word was
         // given, with a text of its own, instead of comparing against a default.
         const auto answer = run.controller().transitions().lastAnswer();
         return {answer && *answer == c.number(0), answerName(c.number(0)),
                 answer ? answerName(*answer) : "no evaluateState answer yet"};
       }},
      {"expect request",
       {requestArgument(), onOffArgument()},
       "a request flag",
       [](Run& run, const Command& c) -> Verdict {
         const bool on = run.controller().config().request(requestOf(c));
         // Compared for equality, so `off` is a real check too: it passes when the flag is clear
         // and fails when it is set.
         return {on == c.flag(1),
                 std::string(requestName(requestOf(c))) + " request " + onOff(c.flag(1)),
                 onOff(on)};
       }},
      {"expect remote",
       {presenceArgument()},
       "\"backup.zip\" in the file server's store",
       [](Run& run, const Command& c) -> Verdict {
         const bool present = run.controller().files().holds(kRemoteName);
         return {present == c.flag(0), std::string("remote ") + presence(c.flag(0)),
                 presence(present)};
       }},
      {"expect remote valid",
       {},
       "\"backup.zip\" in the file server's store is a whole backup archive: every entry reads "
       "back with its checksum, the manifest names a serial number",
       [](Run& run, const Command&) -> Verdict {
         FileServer& files = run.controller().files();
         // This text stands when the store does not hold the file. A file that is there but cannot
         // be verified replaces it with the reason.
         std::string seen = "absent";
         bool valid = false;
         if (files.holds(kRemoteName)) {
           try {
             BackupArchive archive(files.storedPath(kRemoteName));
             // Opening and verifying share one try block, so an archive that cannot be opened and
             // one with a bad entry are both reported as not whole. `valid` is set after both have
             // returned, and a standard exception becomes a failed verdict instead of leaving the
             // expectation.
             archive.verify();
             valid = true;
           } catch (const std::exception& e) {
             seen = std::string("not a whole backup (") + e.what() + ")";
           }
         }
         return {valid, "remote valid", seen};
       }},
      {"expect local",
       {presenceArgument()},
       "something at the local path the module last handed to a server",
       [](Run& run, const Command& c) -> Verdict {
         // Read once, so that the path tested is also the path shown in the verdict.
         const std::string path = run.local();
         // exists() is true for a folder as well, so the folder that `local lock` puts in the
         // place of the file counts as present.
         const bool present = fs::exists(path);
         return {present == c.flag(0),
                 std::string("local ") + presence(c.flag(0)) + " (" + quoted(path) + ")",
                 presence(present)};
       }},
      {"expect setting",
       {A::key(), A::text("VALUE", false)},
       "a setting's value",
       [](Run& run, const Command& c) -> Verdict {
         const std::string path = settingPath(run, c.key);
         const bool present = fs::is_regular_file(path);
         const std::string value = present ? readFile(path) : std::string();
         // `present` is needed beside the comparison: a missing setting reads as an empty string
         // here, and without the test `expect setting` with an empty value would pass for a
         // setting that does not exist.
         return {present && value == c.text, "setting " + c.key + " " + quoted(c.text),
                 present ? quoted(value) : "no such setting"};
       }},
      {"expect error",
       {A::int32("N")},
       "the last code given to `reportBootUDError`",
       [](Run& run, const Command& c) -> Verdict {
         const auto error = run.controller().config().lastError();
         // A reported 0 and no report at all are different: `expect error 0` passes after a report
         // of 0 and fails when nothing was reported.
         return {error && *error == c.number(0), "error " + std::to_string(c.number(0)),
                 error ? std::to_string(*error) : "no reportBootUDError"};
       }},
      {"expect restore-in-progress",
       {onOffArgument()},
       "the restore server's flag",
       [](Run& run, const Command& c) -> Verdict {
         const bool on = run.controller().restore().inProgress();
         return {on == c.flag(0), std::string("restore-in-progress ") + onOff(c.flag(0)),
                 onOff(on)};
       }},
      {"expect completions",
       {A::count("N")},
       "completion callbacks run so far",
       [](Run& run, const Command& c) -> Verdict {
         const int count = run.controller().transitions().completions();
         // The number has to match exactly. After three completions `expect completions 2` fails,
         // so a completion too many is noticed as well as one too few.
         return {count == c.number(0), std::to_string(c.number(0)) + " completions",
                 std::to_string(count)};
       }},
      {"expect completion",
       {A::text("TEXT", true)},
       "the outcome text of the last completion the module posted, run yet or not, with its "
       "callback or an empty one (`Backup completed`, `delete completed (failed)`, ...: "
       "docs/behaviour.md's column Completion posted)",
       [](Run& run, const Command& c) -> Verdict {
         const PostedCompletions& posted = run.controller().posted();
         const std::optional<std::string> last = posted.last();
         // Having no completion yet fails with its own text. Otherwise the last one is shown with
         // the total posted, which helps to see whether a later completion took the place of the
         // expected one.
         return {
             last && textMatches(c.text, *last), "completion " + quoted(c.text),
             last ? quoted(*last) + " (the last of " + std::to_string(posted.count()) + " posted)"
                  : "no completion posted yet"};
       }},
      {"expect count",
       {callArgument(), A::count("N")},
       "calls made so far",
       [](Run& run, const Command& c) -> Verdict {
         // callArgument gave out this number as a position in the same array, so a word the parser
         // accepted leads back to its own entry.
         const CountedCall& call = kCountedCalls[c.number(0)];
         const int count = run.controller().calls().count(call.call);
         return {count == c.number(1), std::to_string(c.number(1)) + " " + call.word + " calls",
                 std::to_string(count)};
       }},
      {"expect trace",
       {A::number("LEVEL", 1, std::numeric_limits<std::int32_t>::max()), A::text("TEXT", false)},
       "a trace record with that level and text since the last `clear`",
       [](Run& run, const Command& c) { return expectRecord(run, c, RecordKind::kTrace, true); }},
      {"expect sds message",
       {A::int32("ID"), A::text("TEXT", false)},
       "a service-diagnostic message since the last `clear` (TEXT may be empty)",
       [](Run& run, const Command& c) { return expectRecord(run, c, RecordKind::kMessage, true); }},
      {"expect sds event",
       {A::int32("ID")},
       "a service-diagnostic event since the last `clear`",
       [](Run& run, const Command& c) { return expectRecord(run, c, RecordKind::kEvent, false); }},
      {"expect no",
       {A::choice({{"trace", 1}, {"sds", 0}})},
       "no trace record, or no service-diagnostic record, since the last `clear`",
       [](Run& run, const Command& c) { return expectNone(run, c.flag(0)); }},
  };
}

}  // namespace

const CommandTable& commandTable() {
  // Built on the first call and kept until the program ends. A parsed Command points at its row,
  // so the table has to stay in one place; returning a fresh table on each call would leave those
  // pointers dangling.
  static const CommandTable table = makeTable();
  return table;
}

}  // namespace zpx_sim

// The scenario language of controller-sim: one command a line, parsed into a
// list of commands before anything runs. `#` at the start of a line, or after
// a blank in a command without free text, starts a comment; blank lines are
// ignored. Commands that end in free text (TEXT, VALUE) take the rest of the
// line verbatim, from the character after the one blank that follows the last
// word.
// Thread-safety: parsing shares nothing; a Scenario is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "setting_key.h"
#include "text.h"
#include "vocabulary.h"

namespace zpx {
namespace sim {

enum class Op {
  kSerial,                   // serial N
  kRequest,                  // request backup|restore|delete on|off
  kFileserverDown,           // fileserver down CODE
  kFileserverUp,             // fileserver up
  kFileserverRemove,         // fileserver remove
  kKepCreateResult,          // kep create-result N
  kKepPropertiesResult,      // kep properties-result N
  kKepRestoreResult,         // kep restore-result N
  kKepSerial,                // kep serial TEXT
  kKepHold,                  // kep hold
  kKepRelease,               // kep release [N]
  kLocalLock,                // local lock
  kLocalUnlock,              // local unlock
  kSetting,                  // setting KEY VALUE
  kTraceLevel,               // trace level N
  kTimeout,                  // timeout SECONDS
  kTransition,               // transition KIND
  kEvaluate,                 // evaluate KIND
  kAct,                      // act KIND
  kEnd,                      // end KIND
  kSettle,                   // settle
  kClear,                    // clear
  kModule,                   // module register|connect|disconnect|terminate
  kExpectAnswer,             // expect answer NAME
  kExpectRequest,            // expect request backup|restore|delete on|off
  kExpectRemote,             // expect remote present|absent
  kExpectRemoteValid,        // expect remote valid
  kExpectLocal,              // expect local present|absent
  kExpectSetting,            // expect setting KEY VALUE
  kExpectError,              // expect error N
  kExpectRestoreInProgress,  // expect restore-in-progress on|off
  kExpectCompletions,        // expect completions N
  kExpectCount,              // expect count CALL N
  kExpectTrace,              // expect trace LEVEL TEXT
  kExpectSdsMessage,         // expect sds message ID TEXT
  kExpectSdsEvent,           // expect sds event ID
  kExpectNoTrace,            // expect no trace
  kExpectNoSds,              // expect no sds
};

// One command. Only the fields that its Op names are meaningful.
struct Command {
  Op op = Op::kSettle;
  int line = 0;        // 1-based line in the scenario
  std::string source;  // the command as written, without a trailing comment

  std::int64_t number = 0;  // N, CODE, LEVEL, ID, KIND, the answer's value
  bool on = false;          // on|off, present|absent (present = true)
  double seconds = 0;       // timeout
  Request request = Request::kBackup;
  ModuleStep step = ModuleStep::kRegister;
  Call call = Call::kUpload;
  std::string key;   // setting KEY
  std::string text;  // TEXT or VALUE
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

// Parses a whole scenario; throws ScenarioError at the first bad line. Text
// over kMaxScenarioBytes, a line over kMaxLineBytes, a control character
// other than a tab, a key over kMaxKeyBytes and `kep release` counts that
// add up past the 32-bit range are refused.
Scenario parseScenario(const std::string& name, const std::string& text);

// Whether a record's text matches an expected TEXT: the whole text must be
// equal, except that each "{*}" in `pattern` stands for any run of characters.
bool textMatches(const std::string& pattern, const std::string& text);

// `text` with every "{local}" replaced by `local` and every "{state}" by
// `state`, the values an expected TEXT cannot know in advance.
std::string expandPlaceholders(const std::string& text, const std::string& local,
                               const std::string& state);

}  // namespace sim
}  // namespace zpx

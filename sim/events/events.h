// What happens in a controller-sim run, one event at a time: the calls
// between the module and the simulated servers, their returns, the servers'
// asynchronous answers, completions, the records the module emits, the
// transitions and the expectations. The transcript prints each event as a
// line and hands it on to an EventSink (e.g. the sequence diagram).
// Thread-safety: plain values; see EventSink for the sink's.
#pragma once

#include <string>
#include <utility>

namespace zpx_sim {

// Who takes part in a run: a lifeline each in a sequence diagram.
enum class Party {
  kScenario,          // the scenario, and the module infrastructure it plays
  kTransitionServer,  // the transition-action server
  kModule,            // the module under test
  kKepServer,         // the backup-restore server
  kFileServer,        // the boot-and-update/download server
  kConfigServer,      // the configuration server
  kRestoreServer,     // the restore server
  kActiveObject,      // the active objects that run posted completions
};
constexpr int kPartyCount = 8;

// How a party is named in transcript lines ("module", "kep", ...).
const char* partyLabel(Party party);

enum class EventKind {
  kCommand,          // a scenario command: label "file:line", text the command
  kCall,             // `from` calls `to`: text the call, result what it returned at once
  kReturn,           // `from` returns to `to`: text the call, result the value (empty: none)
  kAnswer,           // `from` answers `to` asynchronously: text the answer
  kCompletion,       // a completion callback ran on `from` for `to`: text what ran
  kRecord,           // a trace or service-diagnostic record `from` emitted: text
  kNote,             // something `from` reports about itself: text
  kTransitionBegin,  // a transition starts: text its kind
  kTransitionEnd,    // the transition ends: text its kind
  kExpectation,      // an expectation held
  kFailure,          // an expectation failed or the run went wrong: text what
  kLine,             // a line of the run itself (setup, teardown); no party
  kSummary,          // the closing line: result "pass" or "fail"
};

struct Event {
  Event(EventKind kind = EventKind::kLine, Party from = Party::kScenario,
        Party to = Party::kScenario, std::string text = {}, std::string result = {},
        std::string label = {})
      : kind(kind),
        from(from),
        to(to),
        text(std::move(text)),
        result(std::move(result)),
        label(std::move(label)) {}

  EventKind kind = EventKind::kLine;
  Party from = Party::kScenario;
  Party to = Party::kScenario;
  std::string text;
  std::string result;
  std::string label;   // names the line instead of the party's label, if set
  std::string thread;  // the thread it happened on; set by the transcript
};

// Receives every event of a run, in transcript order, quiet or not.
// Thread-safety: called under the transcript's lock, one event at a time.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void event(const Event& event) = 0;
};

}  // namespace zpx_sim

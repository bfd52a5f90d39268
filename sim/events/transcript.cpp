/*
 * Turns the events of a run into lines of text and passes them on. The small methods such as
 * call() and note() each build an Event and hand it to event(), which stamps the thread, escapes
 * the texts, renders the line with describe() and then, under the mutex, counts, prints and
 * forwards it to the sink. The name stamped on an event is kept per thread, set by nameThread()
 * or, for a scope, by ThreadRole. transcriptLine() renders the same line for a receiver that gets
 * an event already stamped.
 */
#include "events/transcript.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "events/interruption.h"

namespace zpx_sim {
namespace {

constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kReset = "\033[0m";

// What every function name of the module's records starts with.
constexpr const char* kClientQualification = "zel::dvcprx::zpx::ABackupRestoreActionClient::";

std::atomic<int> unnamedThreads{0};
thread_local std::string thisThreadName;

// The thread's name, padded to the column of four and the blank after it.
std::string threadColumn(const Event& event) {
  // The column grows but never cuts: "ta" is padded to four and gets one more blank, while a name
  // of six characters stays whole and is followed by a single blank.
  std::string column = event.thread;
  column.resize(std::max<std::size_t>(column.size(), 4), ' ');
  return column + " ";
}

std::string labelOf(const Event& event, Party party) {
  return event.label.empty() ? partyLabel(party) : event.label;
}

// The colour of the line, or nullptr.
const char* colourOf(const Event& event) {
  // For a summary the result decides, and whatever is not exactly "pass" is red. summary() writes
  // "pass" or "fail" there.
  switch (event.kind) {
    case EventKind::kFailure:
      return kRed;
    case EventKind::kExpectation:
      return kGreen;
    case EventKind::kSummary:
      return event.result == "pass" ? kGreen : kRed;
    default:
      return nullptr;
  }
}

}  // namespace

// Returns string literals, so the pointers stay valid for the whole run. The switch has no
// default, which lets a compiler warn when a new Party is not handled; the "?" is for values
// outside the enumeration.
const char* partyLabel(Party party) {
  switch (party) {
    case Party::kScenario:
      return "scenario";
    case Party::kTransitionServer:
      return "ta";
    case Party::kModule:
      return "module";
    case Party::kKepServer:
      return "kep";
    case Party::kFileServer:
      return "fileserver";
    case Party::kConfigServer:
      return "config";
    case Party::kRestoreServer:
      return "restore";
    case Party::kActiveObject:
      return "ao";
  }
  return "?";
}

// A call is named after its receiver and a return after its sender, so both lines of one call
// carry the same name: ta calling the module gives "module: ..." both times. An event's own label
// takes the place of the party's name.
std::string describe(const Event& event) {
  switch (event.kind) {
    case EventKind::kCommand:
      return event.label + ": " + event.text;
    case EventKind::kCall:
      return "  " + labelOf(event, event.to) + ": " + event.text +
             (event.result.empty() ? "" : " -> " + event.result);
    case EventKind::kReturn:
      // Text and result are both optional: "f" with "x" gives "f -> x", "f" alone "f returned",
      // "x" alone "-> x", and neither just "returned".
      return "  " + labelOf(event, event.from) + ": " +
             (event.text.empty() ? "" : event.text + " ") +
             (event.result.empty() ? "returned" : "-> " + event.result);
    case EventKind::kAnswer:
      return "  " + labelOf(event, event.from) + ": answer " + event.text;
    case EventKind::kCompletion:
    case EventKind::kRecord:
      return "  " + event.text;
    case EventKind::kNote:
      return "  " + labelOf(event, event.from) + ": " + event.text;
    // The empty string is the sign for "no line": event() prints nothing for it and
    // transcriptLine() leaves out the thread column as well.
    case EventKind::kTransitionBegin:
    case EventKind::kTransitionEnd:
      return {};  // the commands and calls around them say it
    case EventKind::kExpectation:
      return "  ok";
    case EventKind::kFailure:
      return "FAILED " + event.text;
    case EventKind::kLine:
    case EventKind::kSummary:
      return event.text;
  }
  return event.text;
}

std::string transcriptLine(const Event& event) {
  const std::string text = describe(event);
  return text.empty() ? text : threadColumn(event) + text;
}

// Colour is settled once, here. With kAuto a later change of NO_COLOR has no effect on this
// transcript, and event() can read colour_ and quiet_ without the lock because nothing writes them
// again.
Transcript::Transcript(std::FILE* out, bool quiet, Colour colour)
    : out_(out),
      quiet_(quiet),
      colour_(colour == Colour::kOn || (colour == Colour::kAuto && colourWanted(out))) {}

// event() calls the sink while holding this mutex, so once setSink() returns, no thread is still
// inside the previous sink on behalf of this transcript.
void Transcript::setSink(EventSink* sink) {
  MutexLock lock(mutex_);
  sink_ = sink;
}

void Transcript::event(Event event) {
  // Overwrites whatever thread the caller filled in. It has to happen on the calling thread, since
  // the name is thread-local.
  event.thread = threadName();
  // Whatever reached the event raw (a scenario's free text, the module's trace
  // texts, paths) is escaped here; what was quoted already stays as it is.
  event.text = escapeInvisible(event.text);
  event.result = escapeInvisible(event.result);
  event.label = escapeInvisible(event.label);
  const bool shown =
      !quiet_ || event.kind == EventKind::kFailure || event.kind == EventKind::kSummary;
  const std::string text = describe(event);
  const char* colour = colour_ ? colourOf(event) : nullptr;
  // Rendering is done before the lock. Counting, printing and forwarding share one locked section;
  // if the sink were called outside it, two threads could reach the sink in another order than
  // their lines.
  MutexLock lock(mutex_);
  if (event.kind == EventKind::kFailure) ++failures_;
  if (shown && !text.empty()) {
    // The thread column stays outside the colour, and the reset comes before the newline, so no
    // colour runs into the next line.
    std::fprintf(out_, "%s%s%s%s\n", threadColumn(event).c_str(), colour ? colour : "",
                 text.c_str(), colour ? kReset : "");
    flush();
  }
  // Outside the condition above, so the sink also gets events that quiet mode drops and
  // transitions, which have no line. The mutex is still held: a sink that called back into this
  // transcript would ask for it a second time.
  if (sink_ != nullptr) sink_->event(event);
}

void Transcript::call(Party from, Party to, std::string text, std::string result) {
  event(Event{EventKind::kCall, from, to, std::move(text), std::move(result)});
}

void Transcript::returned(Party from, Party to, std::string text, std::string result) {
  event(Event{EventKind::kReturn, from, to, std::move(text), std::move(result)});
}

void Transcript::answer(Party from, Party to, std::string text) {
  event(Event{EventKind::kAnswer, from, to, std::move(text)});
}

void Transcript::completion(Party from, Party to, std::string text) {
  event(Event{EventKind::kCompletion, from, to, std::move(text)});
}

void Transcript::record(std::string text) {
  event(Event{EventKind::kRecord, Party::kModule, Party::kModule, std::move(text)});
}

// The empty braces fill the result, so that the label lands in the field after it.
void Transcript::note(Party who, std::string text, std::string label) {
  event(Event{EventKind::kNote, who, who, std::move(text), {}, std::move(label)});
}

// The place goes into the label, which describe() puts in front of the command, as in "a.scn:3:
// transition idle".
void Transcript::command(std::string where, std::string text) {
  event(Event{EventKind::kCommand,
              Party::kScenario,
              Party::kScenario,
              std::move(text),
              {},
              std::move(where)});
}

void Transcript::transitionBegin(std::string kind) {
  event(Event{EventKind::kTransitionBegin, Party::kTransitionServer, Party::kModule,
              std::move(kind)});
}

void Transcript::transitionEnd(std::string kind) {
  event(Event{
      EventKind::kTransitionEnd, Party::kTransitionServer, Party::kModule, std::move(kind), {}});
}

void Transcript::expectationHeld() { event(Event{EventKind::kExpectation}); }

void Transcript::line(const std::string& text) { event(Event{EventKind::kLine, {}, {}, text}); }

void Transcript::failure(const std::string& text) {
  event(Event{EventKind::kFailure, {}, {}, text});
}

void Transcript::summary(bool passed, const std::string& text) {
  event(Event{EventKind::kSummary, {}, {}, text, passed ? "pass" : "fail"});
}

void Transcript::flush() {
  // Nobody reads the transcript any more (`controller-sim ... | head`): the
  // run stops as it would on SIGPIPE, but cleans up first.
  const bool failed = std::fflush(out_) != 0 || std::ferror(out_) != 0;
  // Other write errors do not stop the run. EPIPE can be seen here just when SIGPIPE is ignored,
  // blocked or handled; by default the signal ends the process during the write.
  if (failed && errno == EPIPE) requestStop(SIGPIPE);
}

int Transcript::failures() const {
  MutexLock lock(mutex_);
  return failures_;
}

void nameThread(const std::string& name) { thisThreadName = name; }

std::string threadName() {
  // The counter is raised before it is read, so the first number is 1. The name is stored, so
  // later calls on this thread return the same one. An empty name set with nameThread() counts as
  // unnamed.
  if (thisThreadName.empty()) thisThreadName = "t" + std::to_string(++unnamedThreads);
  return thisThreadName;
}

// previous_ is read before the new name is set. On an unnamed thread this already uses up a
// number, and the destructor gives back "t1", say, not an empty name. The object must be destroyed
// on the thread that made it, as the name is thread-local.
ThreadRole::ThreadRole(const std::string& name) : previous_(threadName()) { nameThread(name); }

ThreadRole::~ThreadRole() { nameThread(previous_); }

bool colourWanted(std::FILE* out) {
  const char* noColour = std::getenv("NO_COLOR");
  // Any text that is not empty turns colour off, even "0".
  if (noColour != nullptr && *noColour != '\0') return false;
  return isatty(fileno(out)) == 1;
}

std::string shortFunction(const std::string& function) {
  const std::string prefix = kClientQualification;
  // The size must be greater, not equal: a name that is nothing but the prefix is returned whole
  // instead of as an empty string.
  if (function.size() > prefix.size() && function.compare(0, prefix.size(), prefix) == 0) {
    return function.substr(prefix.size());
  }
  return function;
}

}  // namespace zpx_sim

/*
 * Turns observed calls into transcript lines, using two tables keyed by interface name. Each
 * callback looks the call up among the calls into the module first, and only then among the
 * module's calls to the servers; a call in neither table leaves no line. For server calls the
 * table decides whether the line is written at the start or held back until the result or failure
 * is known. The text helpers keep no state, so what varies between observers is the transcript and
 * the chosen part.
 */
#include "controller/call_lines.h"

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>

#include "forwarding/controller_connector.h"
#include "forwarding/kep2i.h"
#include "language/vocabulary.h"
#include "text/text.h"

namespace zpx_sim {
namespace {

using zel::platform::forwarding::Argument;
using zel::platform::forwarding::Call;
namespace op = zel::platform::forwarding::op;

// When a server's calls are written: as they are made, or once they have
// returned, with the value; and whether their outcome has a line of its own.
enum class When { kCalling, kReturned };

struct Style {
  const char* interfaceName;
  Party party;
  When when;
  bool outcomeLine;
  const char* subjectNoun;  // what a named object of it is ("connection"), or nullptr
};

constexpr Style kStyles[] = {
    {"IConfigServer", Party::kConfigServer, When::kReturned, false, nullptr},
    {"IBootAndUDServer", Party::kFileServer, When::kCalling, true, nullptr},
    {"IRestoreServer", Party::kRestoreServer, When::kCalling, false, nullptr},
    {"ITransitionActionServer", Party::kTransitionServer, When::kCalling, false, nullptr},
    {"IKepServer", Party::kKepServer, When::kCalling, false, nullptr},
    {"IKepServerConnection", Party::kKepServer, When::kCalling, false, "connection"},
    {"IKepBackupRestoreService", Party::kKepServer, When::kCalling, false, nullptr},
};

// The result points into the constant table, so callers may keep it; null means that the call gets
// no line.
const Style* styleOf(const Call& call) {
  for (const Style& style : kStyles) {
    if (call.of(style.interfaceName)) return &style;
  }
  return nullptr;  // the active objects: no lines
}

std::string quote(std::string_view text) { return quoted(text); }

// "uploadFile(\"a\", \"b\")", "close() on connection \"name\"".
std::string lineOf(const Call& call, const Style& style) {
  // The signature takes quote as its text formatter, and the suffix is added only when the style
  // has a noun and the call has a subject.
  std::string line = call.signature(quote, ", ");
  if (style.subjectNoun != nullptr && !call.subject.empty()) {
    line += std::string(" on ") + style.subjectNoun + " " + quoted(call.subject);
  }
  return line;
}

// The calls into the module: who makes them, and whether they are answers
// to a request of the module's.
struct Inbound {
  const char* interfaceName;
  Party party;
  bool answer;
};

constexpr Inbound kInbound[] = {
    {"ITransitionActionClient", Party::kTransitionServer, false},
    {"IBackupCreatedMonitor", Party::kKepServer, true},
    {"IBackupPropertiesMonitor", Party::kKepServer, true},
    {"IRestoreMonitor", Party::kKepServer, true},
};

const Inbound* inboundOf(const Call& call) {
  for (const Inbound& inbound : kInbound) {
    if (call.of(inbound.interfaceName)) return &inbound;
  }
  return nullptr;
}

// The size is tested first, so a missing argument counts as not being text instead of being read
// out of bounds.
bool isText(const Call& call, std::size_t i) {
  return call.arguments.size() > i && call.arguments[i].kind == Argument::Kind::kText;
}

// The kind a transition-action call is about, by its word: "IDLE".
std::string kindOf(const Call& call) {
  // Without arguments the kind is empty text; otherwise the first argument must be a decimal
  // number, because std::stoll throws on anything else.
  return call.arguments.empty() ? std::string() : kindName(std::stoll(call.arguments[0].value));
}

// "evaluateState(IDLE)", "doAction(IDLE, completion #1)", "propertiesCreated(0,
// serial \"4711\", 0)", "backupCreated(\"/b.zip\", 0, 0)".
std::string inboundLine(const Call& call) {
  if (call.of("ITransitionActionClient")) {
    std::string line = std::string(call.operation) + "(" + kindOf(call);
    // The completion's name is added unquoted, and only if the second argument is text; otherwise
    // the line ends after the kind, as in "doAction(IDLE)".
    if (call.is(op::kDoAction) && isText(call, 1)) line += ", " + call.arguments[1].value;
    return line + ")";
  }
  // The count is checked before the arguments are indexed; any other count falls through to the
  // plain signature. With a second argument that is not text, values 0 and 0 give
  // "propertiesCreated(0, no identification, 0)".
  if (call.is(op::kPropertiesCreated) && call.arguments.size() == 3) {
    return "propertiesCreated(" + call.arguments[0].value + ", " +
           (isText(call, 1) ? "serial " + quoted(call.arguments[1].value)
                            : std::string("no identification")) +
           ", " + call.arguments[2].value + ")";
  }
  return call.signature(quote, ", ");
}

// The module's line as the call ends: "evaluateState(IDLE)", "backupCreated".
std::string endingLine(const Call& call) {
  // Shorter than the opening line: the completion's name and the monitors' arguments are not
  // repeated.
  if (call.of("ITransitionActionClient")) {
    return std::string(call.operation) + "(" + kindOf(call) + ")";
  }
  return call.operation;
}

}  // namespace

// Rethrows the stored exception to select its text by type, so the pointer must not be null. The
// specific handlers have to stay ahead of std::exception, which would otherwise catch any type
// derived from it.
std::string failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zel::dvcprx::zpx::BootUDException& e) {
    return "BootUDException(" + std::to_string(e.errorCode) + ")";
  } catch (const zel::dvcprx::zpx::FileNotFoundException&) {
    return "FileNotFoundException";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

void CallLines::calling(const Call& call) {
  if (const Inbound* inbound = inboundOf(call)) {
    // The part is consulted only for calls into the module; lines of the module's own calls are
    // written whatever its value.
    if (part_ == Part::kEndings) return;
    if (inbound->answer) {
      transcript_.answer(inbound->party, Party::kModule, inboundLine(call));
    } else {
      transcript_.call(inbound->party, Party::kModule, inboundLine(call));
    }
    return;
  }
  const Style* style = styleOf(call);
  // A style that reports on return is skipped here, since its one line needs the value and is
  // written by returned or failed.
  if (style == nullptr || style->when != When::kCalling) return;
  transcript_.call(Party::kModule, style->party, lineOf(call, *style));
}

void CallLines::returned(const Call& call, const std::string& value) {
  if (const Inbound* inbound = inboundOf(call)) {
    if (part_ == Part::kCalls) return;
    // The module is named first because it is the one replying. An evaluateState value arrives as
    // a number in text and is turned into its word; other values pass through as they are.
    transcript_.returned(Party::kModule, inbound->party, endingLine(call),
                         call.is(op::kEvaluateState) ? answerName(std::stoll(value)) : value);
    return;
  }
  const Style* style = styleOf(call);
  if (style == nullptr) return;
  if (style->when == When::kReturned) {
    transcript_.call(Party::kModule, style->party, lineOf(call, *style), value);
  } else if (style->outcomeLine) {
    // The call's own line was already written in calling, so the operation is left empty here.
    transcript_.returned(style->party, Party::kModule, "", "done");
  }
}

void CallLines::failed(const Call& call, const std::exception_ptr& error) {
  if (const Inbound* inbound = inboundOf(call)) {
    if (part_ == Part::kCalls) return;
    transcript_.returned(Party::kModule, inbound->party, endingLine(call), failureText(error));
    return;
  }
  const Style* style = styleOf(call);
  if (style == nullptr) return;
  if (style->when == When::kReturned) {
    // The failure text takes the place of the value, so a call that throws still gets its single
    // line.
    transcript_.call(Party::kModule, style->party, lineOf(call, *style), failureText(error));
  } else if (style->outcomeLine) {
    transcript_.returned(style->party, Party::kModule, "", failureText(error));
  }
}

}  // namespace zpx_sim

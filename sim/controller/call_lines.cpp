#include "controller/call_lines.h"

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>

#include "text/text.h"

namespace zpx_sim {
namespace {

using zel::platform::forwarding::Call;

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

const Style* styleOf(const Call& call) {
  for (const Style& style : kStyles) {
    if (call.of(style.interfaceName)) return &style;
  }
  return nullptr;  // the active objects: no lines
}

std::string quote(std::string_view text) { return quoted(text); }

// "uploadFile(\"a\", \"b\")", "close() on connection \"name\"".
std::string lineOf(const Call& call, const Style& style) {
  std::string line = call.signature(quote, ", ");
  if (style.subjectNoun != nullptr && !call.subject.empty()) {
    line += std::string(" on ") + style.subjectNoun + " " + quoted(call.subject);
  }
  return line;
}

}  // namespace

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
  const Style* style = styleOf(call);
  if (style == nullptr || style->when != When::kCalling) return;
  transcript_.call(Party::kModule, style->party, lineOf(call, *style));
}

void CallLines::returned(const Call& call, const std::string& value) {
  const Style* style = styleOf(call);
  if (style == nullptr) return;
  if (style->when == When::kReturned) {
    transcript_.call(Party::kModule, style->party, lineOf(call, *style), value);
  } else if (style->outcomeLine) {
    transcript_.returned(style->party, Party::kModule, "", "done");
  }
}

void CallLines::failed(const Call& call, const std::exception_ptr& error) {
  const Style* style = styleOf(call);
  if (style == nullptr) return;
  if (style->when == When::kReturned) {
    transcript_.call(Party::kModule, style->party, lineOf(call, *style), failureText(error));
  } else if (style->outcomeLine) {
    transcript_.returned(style->party, Party::kModule, "", failureText(error));
  }
}

}  // namespace zpx_sim

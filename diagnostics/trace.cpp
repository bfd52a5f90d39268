#include "diagnostics/trace.h"

#include <algorithm>
#include <cstring>

namespace zel {
namespace dvcprx {
namespace zpx {

namespace {

struct Span {
  std::size_t start;
  std::size_t end;
};

Span qualifiedNameSpan(const char* prettyFunction) {
  const std::size_t length = std::strlen(prettyFunction);
  // The parameter list opens at the first '(' outside template arguments.
  int depth = 0;
  std::size_t open = length;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = prettyFunction[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  // The name starts after the last blank before it outside template arguments
  // (constructors and destructors have no return type, so no blank).
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = open; i > 0; --i) {
    const char c = prettyFunction[i - 1];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
      start = i;
      break;
    }
  }
  return Span{start, open};
}

}  // namespace

std::string qualifiedFunctionName(const char* prettyFunction) {
  const Span span = qualifiedNameSpan(prettyFunction);
  return std::string(prettyFunction + span.start, prettyFunction + span.end);
}

SiteFunctionName::SiteFunctionName(const char* prettyFunction) noexcept : text_() {
  const Span span = qualifiedNameSpan(prettyFunction);
  const std::size_t length = std::min(span.end - span.start, kMaxLength);
  std::memcpy(text_, prettyFunction + span.start, length);
  text_[length] = '\0';
}

namespace detail {

void emitTrace(const char* file, std::int32_t line, const char* function, const std::string& text) {
  const kiv_msg_t message = kiv_trc_msg("%s", text.c_str());
  kiv_trc_log(file, line, function, kDiagnosticsCategory, message);
}

void emitMessage(std::int32_t id, const char* file, std::int32_t line, const char* function,
                 const std::string& text) {
  const kiv_msg_t message = kiv_sds_msg(id, "%s", text.c_str());
  kiv_sds_log(file, line, function, kDiagnosticsCategory, message);
}

void emitEvent(std::int32_t id, const char* file, std::int32_t line, const char* function) {
  const kiv_msg_t message = kiv_sds_event(id, "");
  kiv_sds_log(file, line, function, kDiagnosticsCategory, message);
}

}  // namespace detail
}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

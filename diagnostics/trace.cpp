#include "diagnostics/trace.h"

#include <cstring>

namespace zel {
namespace dvcprx {
namespace zpx {

namespace {

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `word` stands at `at` as a whole identifier.
bool wordAt(const char* text, std::size_t length, std::size_t at, const char* word) {
  const std::size_t n = std::strlen(word);
  return at + n <= length && std::strncmp(text + at, word, n) == 0 &&
         (at == 0 || !isIdentifierChar(text[at - 1])) &&
         (at + n == length || !isIdentifierChar(text[at + n]));
}

// Past the symbol of an operator's name ("()", "<<=", "->", "[]"...), which
// may hold brackets and blanks that are not the signature's own.
std::size_t skipOperatorSymbol(const char* text, std::size_t length, std::size_t at) {
  while (at < length && text[at] == ' ') ++at;
  if (at + 1 < length &&
      ((text[at] == '(' && text[at + 1] == ')') || (text[at] == '[' && text[at + 1] == ']'))) {
    return at + 2;
  }
  while (at < length && std::strchr("+-*/%^&|~!=<>,", text[at]) != nullptr) ++at;
  return at;
}

struct Span {
  std::size_t start;
  std::size_t end;
};

// Where the qualified name lies in a signature of GCC's and Clang's
// __PRETTY_FUNCTION__ ("void ns::C::f(int) const") or of MSVC's __FUNCSIG__
// ("void __cdecl ns::C::f(int) const"): it ends at the parameter list, the
// first '(' outside template arguments and outside Clang's names of what
// has none ("(anonymous namespace)", "(anonymous class)"), and starts after
// the last blank, '*' or '&' before it outside template arguments, those
// names and MSVC's ("`anonymous namespace'"): the return type and the
// calling convention; constructors and destructors have neither.
Span qualifiedNameSpan(const char* signature) {
  const std::size_t length = std::strlen(signature);
  int depth = 0;
  int anonymous = 0;  // inside Clang's "(anonymous ...)"
  std::size_t open = length;
  std::size_t operatorAt = length;  // an operator's name starts here
  for (std::size_t i = 0; i < length; ++i) {
    const char c = signature[i];
    if (c == 'o' && depth == 0 && wordAt(signature, length, i, "operator")) {
      operatorAt = i;
      i = skipOperatorSymbol(signature, length, i + 8) - 1;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0 && std::strncmp(signature + i, "(anonymous ", 11) == 0) {
      ++anonymous;
    } else if (c == ')' && anonymous > 0) {
      --anonymous;
    } else if (c == '(' && depth == 0 && anonymous == 0) {
      open = i;
      break;
    }
  }
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = operatorAt < open ? operatorAt : open; i > 0; --i) {
    const char c = signature[i - 1];
    if (c == '>' || c == ')' || c == '\'') {
      ++depth;
    } else if (c == '<' || c == '(' || c == '`') {
      --depth;
    } else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
      start = i;
      break;
    }
  }
  return Span{start, open};
}

// Copies the name in `span` to `out`, at most `capacity` characters, without
// the "class ", "struct ", "enum " and "union " that MSVC writes before every
// type in template arguments. Returns the number of characters written.
std::size_t copyName(const char* signature, Span span, char* out, std::size_t capacity) {
  static const char* const kTypeKeywords[] = {"class", "struct", "enum", "union"};
  const std::size_t length = span.end;
  std::size_t written = 0;
  for (std::size_t i = span.start; i < span.end && written < capacity;) {
    bool keyword = false;
    for (const char* word : kTypeKeywords) {
      const std::size_t n = std::strlen(word);
      if (wordAt(signature, length, i, word) && i + n < length && signature[i + n] == ' ') {
        i += n + 1;
        keyword = true;
        break;
      }
    }
    if (!keyword) out[written++] = signature[i++];
  }
  return written;
}

}  // namespace

std::string qualifiedFunctionName(const char* signature) {
  const Span span = qualifiedNameSpan(signature);
  std::string name(span.end - span.start, '\0');
  name.resize(copyName(signature, span, &name[0], name.size()));
  return name;
}

SiteFunctionName::SiteFunctionName(const char* signature) noexcept : text_() {
  const Span span = qualifiedNameSpan(signature);
  text_[copyName(signature, span, text_, kMaxLength)] = '\0';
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

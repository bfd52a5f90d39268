// The message formatter: turns a printf-style format and its arguments into
// a text. A text that needs more than kMaxMessageLength characters, or a
// format the formatting rejects, yields fallbackText() instead; never a cut
// text, never an exception (but std::bad_alloc).
// Thread-safety: any thread; each call formats in its own stack buffer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace zel {
namespace dvcprx {
namespace zpx {

constexpr std::size_t kFormatBufferSize = 8192;
constexpr std::size_t kMaxMessageLength = kFormatBufferSize - 1;

// "<malformed format string, ...>": one string for the whole library, built on
// first use.
const std::string& fallbackText();

namespace detail {
// Only what printf can take: numbers and C texts.
template <typename T>
constexpr bool isFormatArgument() {
  using U = std::remove_cv_t<T>;
  return std::is_arithmetic_v<U> || std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
         (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>);
}
}  // namespace detail

template <typename... Args>
std::string formatMessage(const char* format, const Args&... args) {
  static_assert((detail::isFormatArgument<Args>() && ...),
                "formatMessage takes numbers and C texts only");
  char buffer[kFormatBufferSize];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
  const int needed = std::snprintf(buffer, sizeof buffer, format, args...);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  // A negative result becomes huge here, so errors take the fallback too.
  if (static_cast<std::size_t>(static_cast<unsigned>(needed)) > kMaxMessageLength) {
    return fallbackText();
  }
  // The text up to the first NUL, which cannot lie beyond what was written.
  return std::string(buffer, ::strnlen(buffer, static_cast<std::size_t>(needed)));
}

template <typename... Args>
std::string formatMessage(const std::string& format, const Args&... args) {
  return formatMessage(format.c_str(), args...);
}

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

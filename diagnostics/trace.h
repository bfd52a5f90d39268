// The three ways the module reports through the controller's diagnostics
// library. Each macro is used at the emitting statement, so that a record
// carries that statement's file (repository-relative), line and fully
// qualified function name, and the category "ZPX".
//
//   ZPX_TRACE(level, format, args...)    written only when `level` is enabled;
//                                        a disabled level costs one
//                                        trace_enabled call and nothing else
//   ZPX_TRACE_ENABLED(format, args...)   the same, for a level already asked
//   ZPX_SDS_MESSAGE(id, format, args...) always sent
//   ZPX_SDS_EVENT(id)                    always sent, with the empty text
//
// Texts always reach the library as the argument of "%s", so a '%' inside an
// argument arrives unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <kiv_diagnostics.h>

#include "diagnostics/format_message.h"

namespace zel {
namespace dvcprx {
namespace zpx {

constexpr const char* kDiagnosticsCategory = "ZPX";

// "ns::Class::operation" from a compiler's signature of the function
// (ZPX_DETAIL_SIGNATURE): the return type, the calling convention and the
// parameter list are dropped, and so are the class/struct/enum/union keywords
// that MSVC writes inside template arguments.
std::string qualifiedFunctionName(const char* signature);

// The same, kept in place for one emitting site. Trivially destructible, so it
// stays usable during the library's static destruction (a client destroyed
// then still traces). Names longer than kMaxLength are cut.
class SiteFunctionName {
 public:
  static constexpr std::size_t kMaxLength = 255;
  explicit SiteFunctionName(const char* signature) noexcept;
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[kMaxLength + 1];
};

namespace detail {
void emitTrace(const char* file, std::int32_t line, const char* function, const std::string& text);
void emitMessage(std::int32_t id, const char* file, std::int32_t line, const char* function,
                 const std::string& text);
void emitEvent(std::int32_t id, const char* file, std::int32_t line, const char* function);
}  // namespace detail

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// The emitting function's signature, with namespaces and class: MSVC's
// __FUNCSIG__, GCC's and Clang's __PRETTY_FUNCTION__, else the plain name.
#if defined(_MSC_VER)
#define ZPX_DETAIL_SIGNATURE __FUNCSIG__
#elif defined(__GNUC__)
#define ZPX_DETAIL_SIGNATURE __PRETTY_FUNCTION__
#else
#define ZPX_DETAIL_SIGNATURE __func__
#endif

// The emitting function's name, worked out once per site.
#define ZPX_DETAIL_FUNCTION_NAME(var) \
  static const ::zel::dvcprx::zpx::SiteFunctionName var(ZPX_DETAIL_SIGNATURE)

#define ZPX_TRACE_ENABLED(...)                                                             \
  do {                                                                                     \
    ZPX_DETAIL_FUNCTION_NAME(zpxFunctionName_);                                            \
    ::zel::dvcprx::zpx::detail::emitTrace(__FILE__, __LINE__, zpxFunctionName_.c_str(),    \
                                          ::zel::dvcprx::zpx::formatMessage(__VA_ARGS__)); \
  } while (false)

#define ZPX_TRACE(level, ...)          \
  do {                                 \
    if (::trace_enabled(level) != 0) { \
      ZPX_TRACE_ENABLED(__VA_ARGS__);  \
    }                                  \
  } while (false)

#define ZPX_SDS_MESSAGE(id, ...)                                                                \
  do {                                                                                          \
    ZPX_DETAIL_FUNCTION_NAME(zpxFunctionName_);                                                 \
    ::zel::dvcprx::zpx::detail::emitMessage((id), __FILE__, __LINE__, zpxFunctionName_.c_str(), \
                                            ::zel::dvcprx::zpx::formatMessage(__VA_ARGS__));    \
  } while (false)

#define ZPX_SDS_EVENT(id)                                                                      \
  do {                                                                                         \
    ZPX_DETAIL_FUNCTION_NAME(zpxFunctionName_);                                                \
    ::zel::dvcprx::zpx::detail::emitEvent((id), __FILE__, __LINE__, zpxFunctionName_.c_str()); \
  } while (false)

// Language-support library: reporting of failed conditions.
#pragma once

#include <cstdint>

namespace zel {
namespace lang {

class Assertion {
 public:
  Assertion() = delete;
  // Reports that a condition failed at the given site and does not return.
  [[noreturn]] static void fatal(const char* category, const char* file, const char* function,
                                 std::int32_t line, const char* text);
};

}  // namespace lang
}  // namespace zel

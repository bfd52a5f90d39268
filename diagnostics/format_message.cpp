#include "diagnostics/format_message.h"

namespace zel {
namespace dvcprx {
namespace zpx {

const std::string& fallbackText() {
  // Built once, thread-safely, on first use; destroyed when the library unloads.
  static const std::string text(
      "<malformed format string, incorrect number of arguments or msg doesn't fit in buffer>");
  return text;
}

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// Result of a backup creation. The underlying type is fixed, so every 32-bit
// value the server reports is a valid CreateResult.
#pragma once

#include <cstdint>

namespace zel {
namespace iface {
namespace kep2i {

enum CreateResult : std::int32_t {
  CREATERESULT_NO_ERROR = 0,  // the backup file was made
  CREATERESULT_ERROR = 1,     // the backup file was not made
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

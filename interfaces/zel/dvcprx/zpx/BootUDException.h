// Thrown by the boot-and-update/download server's file operations when the
// server cannot be reached. `errorCode` tells why.
#pragma once

#include <cstdint>
#include <exception>

namespace zel {
namespace dvcprx {
namespace zpx {

class BootUDException : public std::exception {
 public:
  explicit BootUDException(std::int32_t code) noexcept;
  ~BootUDException() override;
  const char* what() const noexcept override;

  std::int32_t errorCode;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

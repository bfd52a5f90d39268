// Thrown by the boot-and-update/download server when it holds no file of the
// name asked for.
#pragma once

#include <exception>

namespace zel {
namespace dvcprx {
namespace zpx {

class FileNotFoundException : public std::exception {
 public:
  FileNotFoundException() noexcept;
  ~FileNotFoundException() override;
  const char* what() const noexcept override;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

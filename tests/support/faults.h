// The failures a test can make a server call throw, shared by every test
// double that injects them: the controller's two exceptions and a foreign one.
// Thread-safety: constants and pure functions only.
#pragma once

#include <stdexcept>

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>

namespace zpx_test {

enum class Fault { kNone, kBootUD, kFileNotFound, kForeign };

// The error code an injected BootUDException carries.
constexpr int kInjectedErrorCode = 7;

inline const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kBootUD:
      return "BootUDException";
    case Fault::kFileNotFound:
      return "FileNotFoundException";
    case Fault::kForeign:
      return "runtime_error";
  }
  return "?";
}

// BootUDException(kInjectedErrorCode), FileNotFoundException or
// std::runtime_error("injected foreign failure"); does nothing for kNone.
inline void throwFault(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return;
    case Fault::kBootUD:
      throw zel::dvcprx::zpx::BootUDException(kInjectedErrorCode);
    case Fault::kFileNotFound:
      throw zel::dvcprx::zpx::FileNotFoundException();
    case Fault::kForeign:
      throw std::runtime_error("injected foreign failure");
  }
}

}  // namespace zpx_test

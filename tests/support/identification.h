// Identification sets as the backup-restore server hands them to the module
// with a properties answer.
#pragma once

#include <memory>
#include <string>

#include <zel/iface/kep2i/IdentificationSet.h>

namespace zpx_test {

// A new identification set holding `serial`.
inline std::shared_ptr<zel::iface::kep2i::IdentificationSet> identification(
    const std::string& serial) {
  auto set = std::make_shared<zel::iface::kep2i::IdentificationSet>();
  set->setSerialnumber(serial);
  return set;
}

}  // namespace zpx_test

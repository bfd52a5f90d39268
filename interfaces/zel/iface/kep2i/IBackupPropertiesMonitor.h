// Receives the answer to IKepBackupRestoreService::requestBackupProperties.
#pragma once

#include <cstdint>
#include <memory>

#include <zel/iface/kep2i/IdentificationSet.h>

namespace zel {
namespace iface {
namespace kep2i {

class IBackupPropertiesMonitor {
 public:
  // `identification` is valid for the duration of the call (it may be empty
  // when `result` is not 0); `result` is 0 when the properties were read.
  virtual void propertiesCreated(std::int32_t ignored,
                                 const std::shared_ptr<IdentificationSet>& identification,
                                 std::int32_t result) = 0;
  virtual ~IBackupPropertiesMonitor() = default;

 protected:
  IBackupPropertiesMonitor() = default;
  IBackupPropertiesMonitor(const IBackupPropertiesMonitor&) = default;
  IBackupPropertiesMonitor& operator=(const IBackupPropertiesMonitor&) = default;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

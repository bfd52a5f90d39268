// Receives the answer to IKepBackupRestoreService::restoreBackup.
#pragma once

#include <cstdint>

namespace zel {
namespace iface {
namespace kep2i {

class IRestoreMonitor {
 public:
  // `result` is 0 when the restore succeeded; `ignored` carries nothing of use.
  virtual void backupRestored(std::int32_t ignored, std::int32_t result) = 0;
  virtual ~IRestoreMonitor() = default;

 protected:
  IRestoreMonitor() = default;
  IRestoreMonitor(const IRestoreMonitor&) = default;
  IRestoreMonitor& operator=(const IRestoreMonitor&) = default;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

// Receives the answer to IKepBackupRestoreService::createBackup.
#pragma once

#include <cstdint>
#include <string>

#include <zel/iface/kep2i/CreateResult.h>

namespace zel {
namespace iface {
namespace kep2i {

class IBackupCreatedMonitor {
 public:
  // `backupPath` names the backup file made; `ignored` carries nothing of use.
  virtual void backupCreated(const std::string& backupPath, std::int32_t ignored,
                             CreateResult result) = 0;
  virtual ~IBackupCreatedMonitor() = default;

 protected:
  IBackupCreatedMonitor() = default;
  IBackupCreatedMonitor(const IBackupCreatedMonitor&) = default;
  IBackupCreatedMonitor& operator=(const IBackupCreatedMonitor&) = default;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

// The backup-restore server's service: makes backups, reads their
// identification and restores from them. Each request returns without waiting
// and is answered once, on a thread of the server, through the monitor passed;
// the server shares ownership of the monitor until it has answered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zel/iface/IReference.h>
#include <zel/iface/kep2i/IBackupCreatedMonitor.h>
#include <zel/iface/kep2i/IBackupPropertiesMonitor.h>
#include <zel/iface/kep2i/IRestoreMonitor.h>

namespace zel {
namespace iface {
namespace kep2i {

class IKepBackupRestoreService : public IReference {
 public:
  ~IKepBackupRestoreService() override = default;

  virtual void requestBackupProperties(const std::string& backupPath,
                                       std::shared_ptr<IBackupPropertiesMonitor> monitor) = 0;
  // `kind` selects what is backed up; 1 is the whole controller.
  virtual void createBackup(std::int32_t kind, std::shared_ptr<IBackupCreatedMonitor> monitor) = 0;
  virtual void restoreBackup(std::int32_t kind, const std::string& backupPath,
                             std::shared_ptr<IRestoreMonitor> monitor) = 0;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

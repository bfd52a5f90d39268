// The module: owns at most one backup-restore client and creates, connects,
// disconnects and drops it as the module infrastructure says, confirming each
// step. The infrastructure calls the lifecycle operations one at a time.
#pragma once

#include <memory>

#include <zel/iface/vor2/Module.h>

namespace zel {
namespace dvcprx {
namespace zpx {

class ABackupRestoreActionClient;

// "ZPX_TA_BACKUP_RESTORE Module"
extern const char* const kModuleName;

class BackupRestoreActionModule final : public iface::vor2::Module {
 public:
  BackupRestoreActionModule();
  ~BackupRestoreActionModule() override;

  // A fresh client replaces the held one only once it is fully built.
  void registerModule() override;
  // Without a held client these only confirm.
  void connectModule() override;
  void disconnectModule() override;
  void terminateModule() override;

 private:
  std::shared_ptr<ABackupRestoreActionClient> client;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// A named client's connection to the backup-restore server. Stays valid after
// the server reference it came from has been released.
#pragma once

#include <memory>

#include <zel/iface/IReference.h>
#include <zel/iface/kep2i/IKepBackupRestoreService.h>

namespace zel {
namespace iface {
namespace kep2i {

class IKepServerConnection : public IReference {
 public:
  ~IKepServerConnection() override = default;
  virtual std::shared_ptr<IKepBackupRestoreService> getBackupRestoreService() = 0;
  virtual void close() = 0;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

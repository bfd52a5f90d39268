// The controller's configuration server: the backup, restore and delete
// request flags and the controller's serial number.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <zel/iface/IReference.h>

namespace zel {
namespace dvcprx {
namespace zpx {

class IConfigServer : public iface::IReference {
 public:
  ~IConfigServer() override = default;

  virtual int getControllerSerialNumber() = 0;
  // Records the error code of a failed boot-and-update/download operation.
  virtual void reportBootUDError(int errorCode) = 0;
  virtual bool isBackupRequested() = 0;
  virtual void clearBackupRequest() = 0;
  virtual bool isRestoreRequested() = 0;
  virtual void setRestoreRequested(bool requested) = 0;
  virtual bool isDeleteRequested() = 0;
  virtual void setDeleteRequested(bool requested) = 0;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// What the module infrastructure hands a host for one loaded module: the
// lifecycle operations, called one at a time in the infrastructure's order.
// The object belongs to the module's library; the host never deletes it.
#pragma once

namespace zel {
namespace iface {
namespace vor2 {

class IModule {
 public:
  IModule(const IModule&) = delete;
  IModule& operator=(const IModule&) = delete;
  virtual ~IModule() = default;

  virtual void initModule() = 0;
  virtual void infraRegisterModule() = 0;
  virtual void registerModule() = 0;
  virtual void connectModule() = 0;
  virtual void recoverInternalModule() = 0;
  virtual void recoverSynchronizeModule() = 0;
  virtual void recoverCleanupModule() = 0;
  virtual void startupExternalModule() = 0;
  virtual void prepareModule() = 0;
  virtual void startModule() = 0;
  virtual void stopModule() = 0;
  virtual void infraStopModule() = 0;
  virtual void disconnectModule() = 0;
  virtual void terminateModule() = 0;

 protected:
  IModule() = default;
};

}  // namespace vor2
}  // namespace iface
}  // namespace zel

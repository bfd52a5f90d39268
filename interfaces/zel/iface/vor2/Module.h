// Base class of every module. Constructing it registers the module under its
// name, so that Module::GetModule finds it until the object is destroyed.
// The lifecycle operations a module does not override do nothing; a module
// ends each operation it overrides with the matching confirm call.
// Thread-safety: GetModule and construction/destruction may run on any
// thread; the lifecycle operations are called one at a time.
#pragma once

#include <string>

#include <zel/iface/vor2/IModule.h>

namespace zel {
namespace iface {
namespace vor2 {

class Module : public IModule {
 public:
  // Returns the module registered under `name`, or nullptr when there is none.
  static IModule* GetModule(const std::string& name);

  ~Module() override;

  void initModule() override;
  void infraRegisterModule() override;
  void registerModule() override;
  void connectModule() override;
  void recoverInternalModule() override;
  void recoverSynchronizeModule() override;
  void recoverCleanupModule() override;
  void startupExternalModule() override;
  void prepareModule() override;
  void startModule() override;
  void stopModule() override;
  void infraStopModule() override;
  void disconnectModule() override;
  void terminateModule() override;

 protected:
  explicit Module(const std::string& name);

  // Each tells the infrastructure that the matching step has finished.
  void confirmRegisterModule();
  void confirmConnectModule();
  void confirmDisconnectModule();
  void confirmTerminateModule();

 private:
  std::string name_;
};

}  // namespace vor2
}  // namespace iface
}  // namespace zel

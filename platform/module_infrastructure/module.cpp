// Module infrastructure stand-in: the by-name module registry and the
// confirmation listener.
//
// Modules in other shared libraries register from static constructors and
// unregister from static destructors, in an order nobody controls, so the
// registry and the listener slot are allocated once and never destroyed.

#include <zel/iface/vor2/Module.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "module_infrastructure/vor2_seam.h"

namespace zel {
namespace iface {
namespace vor2 {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, IModule*> modules;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

struct ListenerSlot {
  std::mutex mutex;
  platform::vor2::ConfirmationListener listener;
};

ListenerSlot& listenerSlot() {
  static ListenerSlot* const instance = new ListenerSlot;
  return *instance;
}

void confirm(const std::string& name, platform::vor2::Confirmation confirmation) {
  platform::vor2::ConfirmationListener listener;
  {
    std::lock_guard<std::mutex> lock(listenerSlot().mutex);
    listener = listenerSlot().listener;
  }
  // Called without the lock, so a listener may replace itself or confirm again.
  if (listener) listener(name, confirmation);
}

}  // namespace

// A later module of the same name takes the name over; the earlier one's
// destruction then leaves the later one registered.
Module::Module(const std::string& name) : name_(name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.modules[name_] = this;
}

Module::~Module() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.modules.find(name_);
  if (it != r.modules.end() && it->second == this) r.modules.erase(it);
}

IModule* Module::GetModule(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.modules.find(name);
  return it == r.modules.end() ? nullptr : it->second;
}

void Module::initModule() {}
void Module::infraRegisterModule() {}
void Module::registerModule() {}
void Module::connectModule() {}
void Module::recoverInternalModule() {}
void Module::recoverSynchronizeModule() {}
void Module::recoverCleanupModule() {}
void Module::startupExternalModule() {}
void Module::prepareModule() {}
void Module::startModule() {}
void Module::stopModule() {}
void Module::infraStopModule() {}
void Module::disconnectModule() {}
void Module::terminateModule() {}

void Module::confirmRegisterModule() { confirm(name_, platform::vor2::Confirmation::kRegister); }
void Module::confirmConnectModule() { confirm(name_, platform::vor2::Confirmation::kConnect); }
void Module::confirmDisconnectModule() {
  confirm(name_, platform::vor2::Confirmation::kDisconnect);
}
void Module::confirmTerminateModule() { confirm(name_, platform::vor2::Confirmation::kTerminate); }

}  // namespace vor2
}  // namespace iface

namespace platform {
namespace vor2 {

const char* confirmationName(Confirmation confirmation) {
  switch (confirmation) {
    case Confirmation::kRegister:
      return "confirmRegisterModule";
    case Confirmation::kConnect:
      return "confirmConnectModule";
    case Confirmation::kDisconnect:
      return "confirmDisconnectModule";
    case Confirmation::kTerminate:
      return "confirmTerminateModule";
  }
  return "unknown confirmation";
}

void setConfirmationListener(ConfirmationListener listener) {
  {
    std::lock_guard<std::mutex> lock(iface::vor2::listenerSlot().mutex);
    iface::vor2::listenerSlot().listener.swap(listener);
  }
  // The old listener is destroyed here, outside the lock.
}

}  // namespace vor2
}  // namespace platform
}  // namespace zel

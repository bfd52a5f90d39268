/*
 * Loads the module's shared library, asks its exported function for the module of a given name,
 * and takes that module through its steps. A listener counts the confirmations the module sends,
 * and step compares the count before and after a call to tell whether that call was confirmed.
 */
#include "controller/module_host.h"

#include <dlfcn.h>

#include <stdexcept>

#include "module_infrastructure/vor2_seam.h"

namespace zpx_sim {
namespace {

namespace vor2 = zel::platform::vor2;

using GetModuleFunction = zel::iface::vor2::IModule* (*)(const std::string&);

// dlerror returns null when no error is pending, and a std::string must not be built from null.
std::string dlError() {
  const char* error = dlerror();
  return error ? error : "unknown error";
}

}  // namespace

ModuleHost::Confirmations::Confirmations(Transcript& transcript) {
  vor2::setConfirmationListener([this, &transcript](const std::string& module,
                                                    vor2::Confirmation confirmation) {
    count_.fetch_add(1);
    last_.store(static_cast<int>(confirmation));
    transcript.event(Event(EventKind::kCall, Party::kModule, Party::kScenario,
                           std::string(vor2::confirmationName(confirmation)) + " (" + module + ")",
                           "", "vor2"));
  });
}

// The listener captured this object and the transcript, so it is replaced by an empty one before
// they go.
ModuleHost::Confirmations::~Confirmations() { vor2::setConfirmationListener({}); }

ModuleHost::Library::Library(const std::string& path) : path_(path) {
  // Clears an older error, so that the message belongs to this load.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded afterwards.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlError());
}

// The handle is never null here: a constructor that throws leaves no object to destroy.
ModuleHost::Library::~Library() { dlclose(handle_); }

void* ModuleHost::Library::symbol(const char* name) const {
  dlerror();
  void* found = dlsym(handle_, name);
  if (found == nullptr) {
    throw std::runtime_error(path_ + " exports no " + name + ": " + dlError());
  }
  return found;
}

ModuleHost::ModuleHost(Transcript& transcript, const std::string& libraryPath,
                       const std::string& moduleName)
    : transcript_(transcript), confirmations_(transcript), library_(libraryPath) {
  module_ = reinterpret_cast<GetModuleFunction>(library_.symbol("GetVor2Module"))(moduleName);
  if (module_ == nullptr) {
    throw std::runtime_error(libraryPath + " has no module named \"" + moduleName + "\"");
  }
}

bool ModuleHost::step(ModuleStep step, const std::string& where) {
  // Indexed by the step's value, so the order must match the enumerators of ModuleStep.
  static const vor2::Confirmation kConfirmation[] = {
      vor2::Confirmation::kRegister, vor2::Confirmation::kConnect, vor2::Confirmation::kDisconnect,
      vor2::Confirmation::kTerminate};
  const int before = confirmations_.count();
  const std::string call = std::string(moduleStepName(step)) + "Module()";
  transcript_.call(Party::kScenario, Party::kModule, call);
  try {
    switch (step) {
      case ModuleStep::kRegister:
        module_->registerModule();
        // The flags change only after the call returns; one that throws leaves them as they were.
        registered_ = true;
        break;
      case ModuleStep::kConnect:
        module_->connectModule();
        connected_ = true;
        break;
      case ModuleStep::kDisconnect:
        module_->disconnectModule();
        connected_ = false;
        break;
      case ModuleStep::kTerminate:
        module_->terminateModule();
        registered_ = false;
        connected_ = false;
        break;
    }
  } catch (const std::exception& e) {
    transcript_.failure(where + ": " + call + " threw: " + e.what());
    return false;
  }
  transcript_.returned(Party::kModule, Party::kScenario, call);
  const vor2::Confirmation expected = kConfirmation[static_cast<int>(step)];
  // The count catches a stale match: if connect was confirmed before and a second connect sends
  // nothing, last() still fits but the count has not moved.
  if (confirmations_.count() == before || confirmations_.last() != static_cast<int>(expected)) {
    transcript_.failure(where + ": " + moduleStepName(step) + "Module() returned without " +
                        vor2::confirmationName(expected));
  }
  return true;
}

}  // namespace zpx_sim

// Loads a module library the way the controller's module infrastructure does:
// dlopen, then GetVor2Module with the module's name; unloads it with dlclose.
// Thread-safety: not thread-safe; the lifecycle is driven from one thread.
#pragma once

#include <string>

#include <zel/iface/vor2/IModule.h>

namespace zpx {
namespace sim {

// The name under which the backup-restore module registers itself.
constexpr const char* kModuleName = "ZPX_TA_BACKUP_RESTORE Module";

class ModuleHost {
 public:
  // Throws std::runtime_error when the library cannot be loaded or does not
  // hand out the module.
  ModuleHost(const std::string& libraryPath, const std::string& moduleName);
  ~ModuleHost();  // unloads the library
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // The module; belongs to the library. REQUIRES: still loaded.
  zel::iface::vor2::IModule& module() { return *module_; }

 private:
  void* handle_ = nullptr;
  zel::iface::vor2::IModule* module_ = nullptr;
};

}  // namespace sim
}  // namespace zpx

/*
 * Opens a shared library, asks its exported function for a module by name, and keeps the library
 * open for as long as the host lives.
 */
#include "module_host.h"

#include <dlfcn.h>

#include <stdexcept>

namespace zpx {
namespace sim {
namespace {

using GetModuleFunction = zel::iface::vor2::IModule* (*)(const std::string&);

std::string dlError() {
  // dlerror returns null when no error is pending, and a std::string must not be built from null.
  const char* error = dlerror();
  return error ? error : "unknown error";
}

}  // namespace

ModuleHost::ModuleHost(const std::string& libraryPath, const std::string& moduleName) {
  dlerror();
  handle_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + libraryPath + ": " + dlError());
  void* symbol = dlsym(handle_, "GetVor2Module");
  if (symbol == nullptr) {
    // Copied before dlclose, which can replace the pending message. The handle is closed here
    // because a constructor that throws gets no destructor call.
    const std::string error = dlError();
    dlclose(handle_);
    throw std::runtime_error(libraryPath + " exports no GetVor2Module: " + error);
  }
  module_ = reinterpret_cast<GetModuleFunction>(symbol)(moduleName);
  if (module_ == nullptr) {
    dlclose(handle_);
    throw std::runtime_error(libraryPath + " has no module named \"" + moduleName + "\"");
  }
}

ModuleHost::~ModuleHost() { dlclose(handle_); }

}  // namespace sim
}  // namespace zpx

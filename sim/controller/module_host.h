// Hosts a module library the way the controller's module infrastructure does:
// dlopen, then GetVor2Module with the module's name; the lifecycle steps
// register, connect, disconnect and terminate, each checked for the
// confirmation the module must give before it returns; dlclose at the end.
// Thread-safety: not thread-safe; the lifecycle is driven from one thread
// (confirmations may arrive on any thread).
#pragma once

#include <atomic>
#include <string>

#include <zel/iface/vor2/IModule.h>

#include "events/transcript.h"
#include "language/vocabulary.h"

namespace zpx_sim {

// The name under which the backup-restore module registers itself.
constexpr const char* kModuleName = "ZPX_TA_BACKUP_RESTORE Module";

class ModuleHost {
 public:
  // Throws std::runtime_error when the library cannot be loaded or does not
  // hand out the module.
  ModuleHost(Transcript& transcript, const std::string& libraryPath, const std::string& moduleName);
  ~ModuleHost() = default;  // unloads the library
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Runs one lifecycle step; false when it threw. A throw or a missing
  // confirmation is a failure in the transcript, prefixed by `where`.
  bool step(ModuleStep step, const std::string& where);

  bool registered() const { return registered_; }
  bool connected() const { return connected_; }

 private:
  // Listens to the module's confirmations while it lives.
  class Confirmations {
   public:
    explicit Confirmations(Transcript& transcript);
    ~Confirmations();
    Confirmations(const Confirmations&) = delete;
    Confirmations& operator=(const Confirmations&) = delete;
    int count() const { return count_.load(); }
    int last() const { return last_.load(); }

   private:
    std::atomic<int> count_{0};
    std::atomic<int> last_{-1};
  };

  // The loaded library; closed by the destructor.
  class Library {
   public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    void* symbol(const char* name) const;

   private:
    std::string path_;
    void* handle_ = nullptr;
  };

  Transcript& transcript_;
  Confirmations confirmations_;
  Library library_;
  zel::iface::vor2::IModule* module_ = nullptr;  // belongs to the library
  bool registered_ = false;
  bool connected_ = false;
};

}  // namespace zpx_sim

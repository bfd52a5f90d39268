#include "backup_restore_module.h"

#include <utility>

#include <zel/lang/System.h>

#include "backup_files.h"
#include "backup_restore_action.h"
#include "thread_safety/thread_annotations.h"

#if defined(_WIN32)
#include <windows.h>
#define ZPX_EXPORT __declspec(dllexport)
#else
#define ZPX_EXPORT __attribute__((visibility("default")))
#endif

namespace zel {
namespace dvcprx {
namespace zpx {

namespace {
// Defined first, so it is built before the objects below and outlives them.
Mutex localBackupPathMutex;
}  // namespace

const char* const kModuleName = "ZPX_TA_BACKUP_RESTORE Module";

// Built in this order at load and destroyed in reverse at unload: the module
// (with a client it still holds) goes before the two names. localBackupPath
// is this file's own: elsewhere it is reached through the two functions
// below.
const std::string remoteBackupName("backup.zip");
namespace {
std::string localBackupPath ZPX_GUARDED_BY(localBackupPathMutex) =
    lang::System::getProperty("TEMP") + "/backup.zip";
}  // namespace
BackupRestoreActionModule backupRestoreModule;

std::string currentLocalBackupPath() {
  MutexLock lock(localBackupPathMutex);
  return localBackupPath;
}

void replaceLocalBackupPath(const std::string& path) {
  std::string previous(path);
  {
    MutexLock lock(localBackupPathMutex);
    localBackupPath.swap(previous);
  }
}

BackupRestoreActionModule::BackupRestoreActionModule() : Module(kModuleName) {}

BackupRestoreActionModule::~BackupRestoreActionModule() { client.reset(); }

void BackupRestoreActionModule::registerModule() {
  std::shared_ptr<ABackupRestoreActionClient> fresh(new ABackupRestoreActionClient());
  client = std::move(fresh);
  confirmRegisterModule();
}

void BackupRestoreActionModule::connectModule() {
  if (client) {
    client->connect();
  }
  confirmConnectModule();
}

void BackupRestoreActionModule::disconnectModule() {
  if (client) {
    client->disconnect();
  }
  confirmDisconnectModule();
}

void BackupRestoreActionModule::terminateModule() {
  std::shared_ptr<ABackupRestoreActionClient> old;
  old.swap(client);
  old.reset();
  confirmTerminateModule();
}

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// The library's one export: finds a module by name for the host.
extern "C" ZPX_EXPORT zel::iface::vor2::IModule* GetVor2Module(const std::string& name) {
  return zel::iface::vor2::Module::GetModule(name);
}

#if defined(_WIN32)
// Asks for no thread attach and detach notifications, does nothing on any
// other, and always reports success.
BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH && DisableThreadLibraryCalls(module) == FALSE) {
    // Refused: Windows does so for a DLL with a TLS directory, which
    // MinGW-w64 gives every DLL it links. The thread notifications keep
    // coming then, and each returns at once, as every other notification
    // does. Loading goes on: nothing here needs them off, and nothing may be
    // reported from under the loader lock.
  }
  return TRUE;
}
#endif

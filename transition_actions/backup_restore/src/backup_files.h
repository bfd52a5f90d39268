// The two module-wide names of the backup file, defined with the module
// object so that they are built before it and destroyed after it.
//
// Thread-safety: remoteBackupName is constant; localBackupPath is read and
// replaced from any thread through the two functions below, under a lock of
// its own.
#pragma once

#include <string>

namespace zel {
namespace dvcprx {
namespace zpx {

// "backup.zip": the file's name on the boot-and-update/download server.
extern const std::string remoteBackupName;

// localBackupPath, the file's path on the local disk: the "TEMP" property
// followed by "/backup.zip" at load, then the path the backup-restore server
// reported for the last backup made. currentLocalBackupPath returns a copy of
// it; replaceLocalBackupPath replaces its whole content (the previous text is
// released after the lock is given up).
std::string currentLocalBackupPath();
void replaceLocalBackupPath(const std::string& path);

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

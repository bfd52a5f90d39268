// The two module-wide names of the backup file, defined with the module
// object so that they are built before it and destroyed after it.
#pragma once

#include <string>

namespace zel {
namespace dvcprx {
namespace zpx {

// "backup.zip": the file's name on the boot-and-update/download server.
extern const std::string remoteBackupName;

// The file's path on the local disk: the "TEMP" property followed by
// "/backup.zip" at load, then the path the backup-restore server reported for
// the last backup made. Shared between threads: read and replace it only
// through the two functions below.
extern std::string localBackupPath;

std::string currentLocalBackupPath();
void replaceLocalBackupPath(const std::string& path);

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

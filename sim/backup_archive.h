// The backups that controller-sim's backup-restore server makes: a zip
// archive holding the controller's settings (one entry "settings/KEY" a
// setting) and a manifest "manifest.txt" whose line "serial=TEXT" records the
// serial number of the controller the backup was made on.
// Failures throw std::runtime_error with a readable reason.
#pragma once

#include <map>
#include <string>

namespace zpx {
namespace sim {

using Settings = std::map<std::string, std::string>;

struct BackupContent {
  std::string serial;
  Settings settings;
};

// Writes (or overwrites) the archive at `path`.
void writeBackupArchive(const std::string& path, const BackupContent& content);

// Reads an archive from its bytes. An archive without a manifest, or with an
// entry outside "settings/" other than the manifest, is not a backup.
BackupContent readBackupArchive(const std::string& bytes);

// The settings folder: one file a setting, named by its key, holding its value.
Settings readSettingsFolder(const std::string& folder);
// Makes the folder hold exactly `settings`.
void replaceSettingsFolder(const std::string& folder, const Settings& settings);

// The whole content of a regular file.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace sim
}  // namespace zpx

#include "backup_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/filesystem.hpp>

#include "file_io.h"
#include "text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kManifest = "manifest.txt";
constexpr const char* kSettingsPrefix = "settings/";
constexpr std::size_t kPrefixLength = 9;  // "settings/"
constexpr zip_uint32_t kCompressionLevel = 6;

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string zipError(zip_error_t* error) {
  const std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

std::string zipErrorCode(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  return zipError(&error);
}

// An entry's name as a message shows it: quoted, and cut short.
std::string shownName(const std::string& name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return quoted(name);
  std::size_t cut = 0;
  while (cut < kShown) cut += std::max<std::size_t>(utf8Length(name, cut), 1);
  return quoted(name.substr(0, cut)) + "...";
}

}  // namespace

std::size_t writeBackupArchive(const std::string& path, const std::string& serial,
                               const std::string& settingsFolder) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveDiscarder> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) throw ArchiveError("cannot create " + path + ": " + zipErrorCode(code));

  // The manifest's bytes must live until zip_close has written them.
  const std::string manifest = "serial=" + serial + "\n";
  zip_source_t* source = zip_source_buffer(archive.get(), manifest.data(), manifest.size(), 0);
  if (source == nullptr ||
      zip_file_add(archive.get(), kManifest, source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    if (source != nullptr) zip_source_free(source);
    throw ArchiveError(std::string("cannot add the manifest: ") + zip_strerror(archive.get()));
  }

  // The folder is there, empty for no settings: without it, what was to be
  // backed up is lost, and an archive of no settings would pass for a backup.
  if (!fs::is_directory(settingsFolder)) {
    throw StorageError("the settings to back up are gone: no folder at " + settingsFolder, ENOENT);
  }
  std::vector<std::string> keys;
  for (const auto& entry : fs::directory_iterator(settingsFolder)) {
    const std::string key = entry.path().filename().string();
    if (isSettingKey(key) && fs::is_regular_file(entry.status())) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // Read from the file while zip_close writes the archive: nothing is held.
    const std::string file = (fs::path(settingsFolder) / key).string();
    zip_source_t* setting = zip_source_file(archive.get(), file.c_str(), 0, 0);
    const std::string name = kSettingsPrefix + key;
    const zip_int64_t index = setting == nullptr
                                  ? -1
                                  : zip_file_add(archive.get(), name.c_str(), setting,
                                                 ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (setting != nullptr) zip_source_free(setting);
      throw ArchiveError("cannot add " + name + ": " + zip_strerror(archive.get()));
    }
    // zip's own default level; libzip's default is the slowest one.
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 kCompressionLevel) != 0) {
      throw ArchiveError("cannot set the compression of " + name + ": " +
                         zip_strerror(archive.get()));
    }
  }
  if (zip_close(archive.get()) != 0) {
    throw ArchiveError("cannot write " + path + ": " + zip_strerror(archive.get()));
  }
  archive.release();  // zip_close freed it
  return keys.size();
}

void BackupArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

BackupArchive::BackupArchive(const std::string& path, const ArchiveLimits& limits)
    : origin_(path), limits_(limits) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    throw StorageError("cannot read " + path + ": " + std::strerror(errno), errno);
  }
  if (!S_ISREG(info.st_mode)) throw StorageError("cannot read " + path + ": not a file", EISDIR);
  int readError = 0;
  checkEnd(static_cast<std::uint64_t>(info.st_size),
           [&fd, &readError](std::uint64_t offset, void* into, std::size_t size) {
             auto* at = static_cast<char*>(into);
             while (size > 0) {
               const ssize_t n = ::pread(fd.get(), at, size, static_cast<off_t>(offset));
               if (n < 0 && errno == EINTR) continue;
               if (n <= 0) {
                 readError = n < 0 ? errno : 0;
                 return false;
               }
               at += n;
               offset += static_cast<std::uint64_t>(n);
               size -= static_cast<std::size_t>(n);
             }
             return true;
           });
  if (readError != 0) {
    throw StorageError("cannot read " + path + ": " + std::strerror(readError), readError);
  }
  // The same file that was checked; libzip takes the descriptor over.
  int code = 0;
  archive_.reset(zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive_) {
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ) {
      const int number = errno != 0 ? errno : EIO;
      throw StorageError("cannot read " + path + ": " + zipErrorCode(code), number);
    }
    throw ArchiveError("not a zip archive: " + zipErrorCode(code));
  }
  fd.release();
  check();
}

BackupArchive::BackupArchive(const void* data, std::size_t size, const ArchiveLimits& limits)
    : origin_("the archive"), limits_(limits) {
  checkEnd(size, [data, size](std::uint64_t offset, void* into, std::size_t length) {
    if (offset > size || length > size - offset) return false;
    std::memcpy(into, static_cast<const char*>(data) + offset, length);
    return true;
  });
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (source == nullptr) throw ArchiveError("not a zip archive: " + zipError(&error));
  archive_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive_) {
    zip_source_free(source);
    throw ArchiveError("not a zip archive: " + zipError(&error));
  }
  zip_error_fini(&error);
  check();
}

BackupArchive::~BackupArchive() = default;

void BackupArchive::checkEnd(std::uint64_t length, const ReadAt& read) const {
  for (const EndRecord& record : findEndRecords(length, read)) {
    if (record.entries > limits_.entries) {
      throw ArchiveError("the archive holds " + std::to_string(record.entries) +
                         " entries; the limit is " + std::to_string(limits_.entries));
    }
    // No overflow: both factors are at most the limits.
    if (record.size > record.entries * limits_.centralEntryBytes) {
      throw ArchiveError("the central directory of " + std::to_string(record.size) +
                         " bytes is larger than " + std::to_string(record.entries) +
                         " entries take; the limit is " +
                         std::to_string(limits_.centralEntryBytes) + " bytes an entry");
    }
  }
}

void BackupArchive::check() {
  const zip_int64_t entries = zip_get_num_entries(archive_.get(), 0);
  if (entries < 0) throw ArchiveError("unreadable archive");
  if (static_cast<std::uint64_t>(entries) > limits_.entries) {
    throw ArchiveError("the archive holds " + std::to_string(entries) + " entries; the limit is " +
                       std::to_string(limits_.entries));
  }
  std::vector<std::string> keys;
  std::uint64_t compressedBytes = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE) ||
        !(stat.valid & ZIP_STAT_COMP_SIZE)) {
      throw ArchiveError("unreadable archive entry");
    }
    const std::string name = stat.name;
    const std::string shown = shownName(name);
    if (name.size() > limits_.nameBytes) {
      throw ArchiveError("the entry name " + shown + " is " + std::to_string(name.size()) +
                         " bytes long; the limit is " + std::to_string(limits_.nameBytes));
    }
    if (stat.size > limits_.entrySize) {
      throw ArchiveError("the entry " + shown + " declares " + std::to_string(stat.size) +
                         " bytes; the limit is " + std::to_string(limits_.entrySize));
    }
    declaredBytes_ += stat.size;
    compressedBytes += std::min(stat.comp_size, limits_.totalSize);
    if (declaredBytes_ > limits_.totalSize) {
      throw ArchiveError("the entries declare more than " + std::to_string(limits_.totalSize) +
                         " bytes in all");
    }
    if (stat.size > limits_.ratioFloor &&
        stat.size / std::max<std::uint64_t>(stat.comp_size, 1) >= limits_.ratio) {
      throw ArchiveError("the entry " + shown + " expands " + std::to_string(stat.comp_size) +
                         " bytes to " + std::to_string(stat.size) +
                         "; the limit of the expansion ratio is " + std::to_string(limits_.ratio));
    }
    if (name == kManifest) {
      if (manifest_ >= 0) throw ArchiveError("two manifests");
      if (stat.size > limits_.manifestSize) {
        throw ArchiveError("the manifest declares " + std::to_string(stat.size) +
                           " bytes; the limit is " + std::to_string(limits_.manifestSize));
      }
      manifest_ = i;
      manifestSize_ = stat.size;
    } else if (name.compare(0, kPrefixLength, kSettingsPrefix) == 0 &&
               isSettingKey(name.substr(kPrefixLength))) {
      settings_.push_back(Setting{i, name.substr(kPrefixLength), stat.size});
      keys.push_back(settings_.back().key);
    } else {
      throw ArchiveError("unexpected entry " + shown);
    }
  }
  // Many small entries, each under the floor, must not add up to a bomb.
  if (declaredBytes_ > limits_.ratioFloor &&
      declaredBytes_ / std::max<std::uint64_t>(compressedBytes, 1) >= limits_.ratio) {
    throw ArchiveError("the entries expand " + std::to_string(compressedBytes) + " bytes to " +
                       std::to_string(declaredBytes_) +
                       " in all; the limit of the expansion ratio is " +
                       std::to_string(limits_.ratio));
  }
  std::sort(keys.begin(), keys.end());
  const auto twice = std::adjacent_find(keys.begin(), keys.end());
  if (twice != keys.end()) throw ArchiveError("the setting " + *twice + " is in it twice");

  bool found = false;
  if (manifest_ >= 0) {
    std::string text;
    read(manifest_, kManifest, manifestSize_,
         [&text](const char* data, std::size_t size) { text.append(data, size); });
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (text.compare(start, 7, "serial=") == 0) {
        serial_ = text.substr(start + 7, end - start - 7);
        found = true;
      }
      start = end + 1;
    }
  }
  if (!found) throw ArchiveError("no serial number in the manifest");
}

template <typename Sink>
std::uint64_t BackupArchive::read(std::int64_t index, const std::string& name,
                                  std::uint64_t declared, Sink&& sink) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
  if (!file) {
    throw ArchiveError("cannot open entry " + quoted(name) + ": " + zip_strerror(archive_.get()));
  }
  std::vector<char> buffer(kCopyBufferSize);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      throw ArchiveError("cannot read entry " + quoted(name) + ": " +
                         zip_file_strerror(file.get()));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > declared) {
      throw ArchiveError("the entry " + quoted(name) + " holds more than it declares");
    }
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
  if (total != declared) {
    throw ArchiveError("the entry " + quoted(name) + " holds " + std::to_string(total) +
                       " bytes, not the " + std::to_string(declared) + " it declares");
  }
  return total;
}

void BackupArchive::extractTo(const std::string& folder, Flush flush) {
  for (const Setting& setting : settings_) {
    const std::string path = (fs::path(folder) / setting.key).string();
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      throw StorageError("cannot create " + path + ": " + std::strerror(errno), errno);
    }
    read(
        setting.index, kSettingsPrefix + setting.key, setting.size,
        [&path, &fd](const char* data, std::size_t size) { writeAll(fd.get(), data, size, path); });
    if (flush == Flush::kToDisk && ::fsync(fd.get()) != 0) {
      throw StorageError("cannot flush " + path + ": " + std::strerror(errno), errno);
    }
    if (fd.close() != 0) {
      throw StorageError("cannot close " + path + ": " + std::strerror(errno), errno);
    }
  }
}

void BackupArchive::verify() {
  for (const Setting& setting : settings_) {
    read(setting.index, kSettingsPrefix + setting.key, setting.size,
         [](const char*, std::size_t) {});
  }
}

}  // namespace zpx_sim

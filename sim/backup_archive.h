// The backups that controller-sim's backup-restore server makes: a zip
// archive holding the controller's settings (one entry "settings/KEY" a
// setting) and a manifest "manifest.txt" whose line "serial=TEXT" records the
// serial number of the controller the backup was made on.
//
// Archives are streamed between files and the archive (libzip reads and
// writes them through a fixed buffer), so memory does not grow with a backup.
// An archive read is checked against ArchiveLimits three times: by its end
// records (the number of entries, the size of the central directory) before
// libzip opens it, since libzip reads the central directory whole; by what
// its entries declare, before anything is extracted; and by what they
// actually hold while they are read.
// Failures throw ArchiveError (an archive that is refused or unreadable) or
// StorageError (the files around it), each with a readable reason.
// Thread-safety: a reader is used by one thread at a time; the functions share
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_io.h"
#include "setting_key.h"
#include "zip_end_record.h"

struct zip;

namespace zpx_sim {

// What an archive may hold. The expansion ratio (size over compressed size)
// must stay under `ratio` for each entry larger than `ratioFloor`, and for
// the entries in all when they are larger than `ratioFloor` together, so that
// small, very compressible settings pass, and many of them do not add up to
// a bomb.
struct ArchiveLimits {
  std::uint64_t entrySize = std::uint64_t{1} << 30;  // 1 GiB
  std::uint64_t totalSize = std::uint64_t{4} << 30;  // 4 GiB
  std::uint64_t entries = 100000;
  // An entry's name: "settings/" and the longest setting key.
  std::uint64_t nameBytes = 9 + kMaxKeyBytes;
  // The central directory, at most this much an entry that the end record
  // declares: a central header's fixed 46 bytes, the longest name, and 256
  // bytes of extra fields and comment.
  std::uint64_t centralEntryBytes = 46 + 9 + kMaxKeyBytes + 256;
  std::uint64_t manifestSize = 64 * 1024;
  std::uint64_t ratio = 200;
  std::uint64_t ratioFloor = std::uint64_t{1} << 20;  // 1 MiB
};

// An archive that is not a backup, is damaged, or exceeds the limits.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the archive at `path` from the settings in `settingsFolder` (its
// regular files named by setting keys; other files are left out). libzip
// writes a temporary file beside `path` and renames it into place, so a
// failed write leaves an earlier archive whole. Returns the number of
// settings archived. A missing folder is a StorageError, never an archive of
// no settings.
std::size_t writeBackupArchive(const std::string& path, const std::string& serial,
                               const std::string& settingsFolder);

// An opened backup archive whose manifest has been read and whose entries'
// declared sizes and names have been checked.
class BackupArchive {
 public:
  // From a file, or from bytes that must outlive the object.
  explicit BackupArchive(const std::string& path, const ArchiveLimits& limits = {});
  BackupArchive(const void* data, std::size_t size, const ArchiveLimits& limits = {});
  ~BackupArchive();
  BackupArchive(const BackupArchive&) = delete;
  BackupArchive& operator=(const BackupArchive&) = delete;

  const std::string& serial() const { return serial_; }
  std::size_t settings() const { return settings_.size(); }
  std::uint64_t declaredBytes() const { return declaredBytes_; }

  // Streams every setting into a new file in `folder` (which must hold no
  // file of the same name), each flushed to disk with kToDisk.
  void extractTo(const std::string& folder, Flush flush);
  // Reads every entry to its end, so that damage (a wrong checksum, an entry
  // that holds more than it declares) shows.
  void verify();

 private:
  struct Setting {
    std::int64_t index;
    std::string key;
    std::uint64_t size;
  };
  struct Closer {
    void operator()(zip* archive) const;
  };

  // Refuses the archive of `length` bytes by what its end records declare.
  void checkEnd(std::uint64_t length, const ReadAt& read) const;
  void check();
  // Reads entry `index` to its end through a fixed buffer, handing each piece
  // to `sink` (which may be empty); returns the bytes read.
  template <typename Sink>
  std::uint64_t read(std::int64_t index, const std::string& name, std::uint64_t declared,
                     Sink&& sink);

  std::string origin_;  // how errors name the archive
  ArchiveLimits limits_;
  std::unique_ptr<zip, Closer> archive_;
  std::string serial_;
  std::int64_t manifest_ = -1;
  std::uint64_t manifestSize_ = 0;
  std::vector<Setting> settings_;
  std::uint64_t declaredBytes_ = 0;
};

}  // namespace zpx_sim

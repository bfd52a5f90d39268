// The backups that controller-sim's backup-restore server makes: a zip
// archive holding the controller's settings (one entry "settings/KEY" a
// setting) and a manifest "manifest.txt" whose line "serial=TEXT" records the
// serial number of the controller the backup was made on.
//
// Archives are streamed between files and the archive through fixed buffers,
// and neither the writer nor the reader holds the archive's list of entries
// (libarchive writes them, and reads them by their local headers; the
// central directory is walked one entry at a time beside them; the writer
// keeps the central directory it is to write, about 90 bytes an entry):
// memory does not grow with a backup's bytes, and little with its number of
// settings. An archive read is checked against ArchiveLimits three times: by
// its end record (the number of entries, the size of the central directory)
// before anything else is read; by what its central directory declares
// (names, sizes, methods, where each entry lies: no two share or overlap
// their bytes), before anything is extracted; and by what the entries
// actually hold while they are read: each local header must be where the
// central directory says and name the same entry, and the bytes inflated are
// counted against the bytes the entry takes in the archive. So the settings
// restored are those every zip reader sees. The writer refuses, with the
// same reason, a backup that the reader would refuse. Each setting's mode
// (its permissions) is recorded in its entry's external attributes and
// restored from them.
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

#include "archive/file_io.h"
#include "archive/setting_key.h"
#include "archive/zip_directory.h"

namespace zpx_sim {

// What an archive may hold. The expansion ratio (size over compressed size,
// as the central directory declares them, and as the bytes inflated over the
// bytes the entry takes in the archive, its headers and data) must stay
// under `ratio` for each entry larger than `ratioFloor`, and for
// the entries in all when they are larger than `ratioFloor` together, so that
// small, very compressible settings pass, and many of them do not add up to
// a bomb.
struct ArchiveLimits {
  std::uint64_t entrySize = std::uint64_t{1} << 30;  // 1 GiB
  std::uint64_t totalSize = std::uint64_t{4} << 30;  // 4 GiB
  // The manifest and the settings: a backup holds at most one fewer settings.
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

// The threads each backup deflates on (ZipWriterOptions::workers): 0, the
// default, one for each core the process may run on. Set once, before any
// backup is made.
void setBackupWorkers(unsigned workers);
unsigned backupWorkers();

// Writes the archive at `path` from the settings in `settingsFolder` (its
// regular files named by setting keys; other files are left out), which must
// not change while it is written. A backup that BackupArchive would refuse
// under `limits` is refused with the reason BackupArchive would give: by the
// settings' count, names and sizes before anything is written, and by the
// written archive (its expansion ratios, and every other check once more)
// before it is put in place. The archive is written under a temporary name
// beside `path` (kPartialPrefix) and renamed into place, so that a failed or
// refused write leaves an earlier archive whole. Returns the number of
// settings archived. A missing folder is a StorageError, never an archive of
// no settings.
std::size_t writeBackupArchive(const std::string& path, const std::string& serial,
                               const std::string& settingsFolder, const ArchiveLimits& limits = {});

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
  std::size_t settings() const { return settings_; }
  std::uint64_t declaredBytes() const { return declaredBytes_; }

  // Streams every setting into a new file in `folder` (which must hold no
  // file of the same name). Nothing is flushed to disk here: that is done
  // once for all the files (replaceSettings, with kToDisk).
  void extractTo(const std::string& folder);
  // Reads every entry to its end, so that damage (a wrong checksum, an entry
  // that holds less than it declares) shows.
  void verify();

 private:
  struct Source;  // the archive's bytes
  class Stream;   // libarchive reading local headers from one of them on

  // Refuses the archive by what its end record and central directory
  // declare, and reads the manifest.
  void check();
  // Reads the entries in the archive's order (the manifest too), each
  // checked against its central directory entry, handing each setting's
  // bytes to the sink that `open` gives for it (nullptr: none).
  template <typename Open>
  void stream(Open&& open);
  // An error for a failed read: StorageError where the archive's file
  // could not be read, else ArchiveError saying `what`.
  [[noreturn]] void fail(const std::string& what) const;

  std::string origin_;  // how errors name the archive
  ArchiveLimits limits_;
  std::unique_ptr<Source> source_;
  EndRecord end_;
  std::string serial_;
  std::size_t settings_ = 0;
  std::uint64_t declaredBytes_ = 0;
  std::vector<char> buffer_;  // every entry is read through it
};

}  // namespace zpx_sim

// The backups that controller-sim's backup-restore server makes: a zip
// archive holding the controller's settings (one entry "settings/KEY" a
// setting) and a manifest "manifest.txt" whose line "serial=TEXT" records the
// serial number of the controller the backup was made on.
//
// Archives are streamed between files and the archive through fixed buffers,
// and neither the writer nor the reader holds the archive's list of entries
// (minizip walks the central directory one entry at a time; the writer keeps
// the central directory it is to write, about 80 bytes an entry): memory does
// not grow with a backup's bytes, and little with its number of settings.
// An archive read is checked against ArchiveLimits three times: by its end
// records (the number of entries, the size of the central directory) before
// anything else is read; by what its entries declare, before anything is
// extracted; and by what they actually hold while they are read. The writer
// refuses, with the same reason, a backup that the reader would refuse.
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

namespace zpx_sim {

// What an archive may hold. The expansion ratio (size over compressed size)
// must stay under `ratio` for each entry larger than `ratioFloor`, and for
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

// An archive that is not a backup, is damaged, or exceeds the limits.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  struct Source;  // how minizip reaches the archive's bytes
  struct Closer {
    void operator()(void* archive) const;
  };
  struct Current;  // the entry the walk stands at

  void open();
  // Refuses the archive of `length` bytes by what its end records declare.
  void checkEnd(std::uint64_t length, const ReadAt& read) const;
  void check();
  // Calls `visit` with every entry, in the archive's order.
  template <typename Visit>
  void walk(Visit&& visit);
  // Reads the entry the walk stands at to its end through a fixed buffer,
  // handing each piece to `sink`; returns the bytes read.
  template <typename Sink>
  std::uint64_t read(const Current& entry, Sink&& sink);
  // An error for a minizip failure: StorageError where the archive's file
  // could not be read, else ArchiveError saying `what`.
  [[noreturn]] void fail(const std::string& what) const;

  std::string origin_;  // how errors name the archive
  ArchiveLimits limits_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<void, Closer> archive_;
  std::uint64_t entries_ = 0;  // as the end record declares
  std::string serial_;
  std::size_t settings_ = 0;
  std::uint64_t declaredBytes_ = 0;
  std::vector<char> buffer_;  // every entry is read through it
};

}  // namespace zpx_sim

/*
 * Writes a settings folder as a zip archive and reads such an archive back under limits on count,
 * names, sizes and expansion. Opening an archive runs check(), which validates the central
 * directory without inflating the settings and then reads the serial number from the manifest.
 * Extraction and verification share stream(), which walks the central directory beside
 * libarchive's view of the local headers and demands that both agree. Writing goes to a scratch
 * file, which is reopened through the same checks before it is renamed into place. Failed reads
 * are recorded in Source, and fail() decides from that which exception is thrown.
 */
#include "archive/backup_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/filesystem.hpp>

#include "archive/file_io.h"
#include "archive/settings_store.h"
#include "archive/zip_writer.h"
#include "text/text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kManifest = "manifest.txt";
constexpr const char* kSettingsPrefix = "settings/";
// Must stay equal to the length of kSettingsPrefix: names are compared over this many bytes and
// keys are cut off after them.
constexpr std::size_t kPrefixLength = 9;  // "settings/"
// Bytes of an entry's name that a message shows.
constexpr std::size_t kShown = 200;

// An entry's name as a message shows it: quoted, and cut short.
std::string shownName(const std::string& name) {
  if (name.size() <= kShown) return quoted(name);
  // Advances by whole UTF-8 characters, so the cut never splits one and may land slightly past
  // kShown: a two-byte character starting at byte 199 gives a cut of 201. The minimum step of 1
  // keeps the loop moving when utf8Length gives 0.
  std::size_t cut = 0;
  while (cut < kShown) cut += std::max<std::size_t>(utf8Length(name, cut), 1);
  return quoted(name.substr(0, cut)) + "...";
}

bool isSettingEntry(const std::string& name) {
  // A name shorter than the prefix fails the comparison, so the substr after it, which would throw
  // for a start past the end, is not reached.
  return name.compare(0, kPrefixLength, kSettingsPrefix) == 0 &&
         isSettingKey(std::string_view(name).substr(kPrefixLength));
}

void checkCount(std::uint64_t entries, const ArchiveLimits& limits) {
  if (entries > limits.entries) {
    throw ArchiveError("the archive holds " + std::to_string(entries) + " entries; the limit is " +
                       std::to_string(limits.entries));
  }
}

// The limits' checks of an archive's entries, one entry at a time, shared by
// the reader (on what the central directory declares) and the writer (on the
// settings it is about to write), so that both refuse a backup with the same
// reason. Throws ArchiveError.
class EntryCheck {
 public:
  explicit EntryCheck(const ArchiveLimits& limits) : limits_(limits) {}

  // Checks one entry; true for the manifest, false for a setting. Without
  // its compressed size (the writer's, before writing) the expansion is not
  // checked.
  bool entry(const std::string& name, std::uint64_t size,
             std::optional<std::uint64_t> compressed = std::nullopt) {
    if (name.size() > limits_.nameBytes) {
      throw ArchiveError("the entry name " + shownName(name) + " is " +
                         std::to_string(name.size()) + " bytes long; the limit is " +
                         std::to_string(limits_.nameBytes));
    }
    // Tested before the size is added below, so one entry cannot raise the sum by more than
    // entrySize and an absurd declared size cannot wrap it.
    if (size > limits_.entrySize) {
      throw ArchiveError("the entry " + shownName(name) + " declares " + std::to_string(size) +
                         " bytes; the limit is " + std::to_string(limits_.entrySize));
    }
    declared_ += size;
    if (declared_ > limits_.totalSize) {
      throw ArchiveError("the entries declare more than " + std::to_string(limits_.totalSize) +
                         " bytes in all");
    }
    if (compressed) {
      // Capped so that one entry's claimed compressed size adds at most totalSize to the sum; the
      // ratio test below uses the uncapped value.
      compressed_ += std::min(*compressed, limits_.totalSize);
      // Integer division, and reaching the limit already refuses: with a ratio limit of 100, 1000
      // bytes declared as 100000 are refused, while 99999 give 99 and pass. A compressed size of 0
      // counts as 1 to avoid dividing by zero. Entries up to ratioFloor are exempt here and are
      // covered by finish().
      if (size > limits_.ratioFloor &&
          size / std::max<std::uint64_t>(*compressed, 1) >= limits_.ratio) {
        throw ArchiveError("the entry " + shownName(name) + " expands " +
                           std::to_string(*compressed) + " bytes to " + std::to_string(size) +
                           "; the limit of the expansion ratio is " +
                           std::to_string(limits_.ratio));
      }
    }
    if (name == kManifest) {
      if (manifest_) throw ArchiveError("two manifests");
      if (size > limits_.manifestSize) {
        throw ArchiveError("the manifest declares " + std::to_string(size) +
                           " bytes; the limit is " + std::to_string(limits_.manifestSize));
      }
      manifest_ = true;
      return true;
    }
    if (!isSettingEntry(name)) throw ArchiveError("unexpected entry " + shownName(name));
    return false;
  }

  // The expansion of the entries in all: many small entries, each under the
  // floor, must not add up to a bomb.
  void finish() const {
    // Meaningful only if the entries were checked with their compressed sizes. Otherwise
    // compressed_ stays 0, the divisor becomes 1 and ordinary data above the floor looks like a
    // huge expansion; refuseBeforeWriting therefore does not call this.
    if (declared_ > limits_.ratioFloor &&
        declared_ / std::max<std::uint64_t>(compressed_, 1) >= limits_.ratio) {
      throw ArchiveError("the entries expand " + std::to_string(compressed_) + " bytes to " +
                         std::to_string(declared_) +
                         " in all; the limit of the expansion ratio is " +
                         std::to_string(limits_.ratio));
    }
  }

  std::uint64_t declared() const { return declared_; }

 private:
  // Held by reference, so the limits must outlive the check.
  const ArchiveLimits& limits_;
  std::uint64_t declared_ = 0;
  std::uint64_t compressed_ = 0;
  bool manifest_ = false;
};

// Refuses, before anything is written, a backup of the settings in `folder`
// that the reader would refuse by its count, its names or its sizes, with the
// reader's reason; the count first, as the reader checks it first.
void refuseBeforeWriting(std::uint64_t manifestSize, const std::string& folder,
                         const ArchiveLimits& limits) {
  EntryCheck check(limits);
  std::optional<std::string> refused;
  // Remembers the first refusal instead of throwing it, so that the walk over the folder continues
  // and the count is complete. An excess of entries can then be reported ahead of a bad name or
  // size found earlier.
  const auto admit = [&check, &refused](const std::string& name, std::uint64_t size) {
    if (refused) return;
    try {
      check.entry(name, size);
    } catch (const ArchiveError& e) {
      refused = e.what();
    }
  };
  admit(kManifest, manifestSize);
  // Starts at 1 because the manifest is an entry too and counts towards the limit.
  std::uint64_t entries = 1;
  forEachSetting(folder, [&](const std::string& key, const std::string&, const struct stat& file) {
    ++entries;
    admit(kSettingsPrefix + key, static_cast<std::uint64_t>(file.st_size));
  });
  checkCount(entries, limits);
  if (refused) throw ArchiveError(*refused);
}

// The permissions an entry is restored with: the Unix mode its external
// attributes hold (as zip and libarchive write it), else 0644. Refuses an
// entry that is recorded as something other than a regular file.
mode_t entryMode(const CentralEntry& entry) {
  // The upper 16 bits hold the Unix mode if the high byte of madeBy is 3, zip's number for Unix.
  // For example, external 0x81A40000 gives mode 0100644, a regular file, and the result is 0644. A
  // mode with permissions but no file type bits is accepted as a regular file.
  const std::uint32_t mode = entry.external >> 16;
  if ((entry.madeBy >> 8) != 3 || mode == 0) return 0644;
  if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%06o", static_cast<unsigned>(mode));
    throw ArchiveError("the entry " + shownName(entry.name) + " is no regular file (mode " + octal +
                       ")");
  }
  // Drops the set-user-ID, set-group-ID and sticky bits along with the file type, so a restored
  // setting gets plain permissions only.
  return static_cast<mode_t>(mode & 0777);
}

// The expansion of what was read: `inflated` bytes from the `taken` bytes
// that an entry (or, `all`, the entries) take in the archive.
void checkExpansion(const std::string& name, bool all, std::uint64_t inflated, std::uint64_t taken,
                    const ArchiveLimits& limits) {
  // Judges bytes really inflated, where EntryCheck judges declared sizes. It is called for each
  // block, so an entry that expands too far is stopped partway. The caller passes `name` already
  // quoted and shortened by shownName.
  if (inflated > limits.ratioFloor &&
      inflated / std::max<std::uint64_t>(taken, 1) >= limits.ratio) {
    throw ArchiveError((all ? "the entries expand the " : "the entry " + name + " expands the ") +
                       std::to_string(taken) + " bytes " + (all ? "they take" : "it takes") +
                       " in the archive to at least " + std::to_string(inflated) +
                       (all ? " in all" : "") + "; the limit of the expansion ratio is " +
                       std::to_string(limits.ratio));
  }
}

}  // namespace

// The archive's bytes: a file, read with pread, or bytes in memory. Keeps
// the first system error for the message.
struct BackupArchive::Source {
  // Either this or `data` is set by the constructors of BackupArchive; readAt chooses by `data`.
  std::unique_ptr<Descriptor> file;  // a file, or none
  const char* data = nullptr;
  std::uint64_t size = 0;
  // Stays 0 when pread meets the end of the file early, so a truncated file is reported as a
  // damaged archive and not as a system error.
  int error = 0;

  bool readAt(std::uint64_t offset, void* into, std::size_t length) {
    // Written as a subtraction because offset + length could wrap around for offsets taken from a
    // damaged archive.
    if (offset > size || length > size - offset) return false;
    if (data != nullptr) {
      std::memcpy(into, data + offset, length);
      return true;
    }
    auto* to = static_cast<char*>(into);
    // pread may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until the whole range is there. On failure the buffer may be partly filled.
    while (length > 0) {
      const ssize_t n = ::pread(file->get(), to, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && error == 0) error = errno;
        return false;
      }
      to += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }
  ReadAt reader() {
    // Captures `this`, so the returned reader must not be used after the Source is gone.
    return [this](std::uint64_t offset, void* into, std::size_t length) {
      return readAt(offset, into, length);
    };
  }
};

// libarchive's streaming zip reader over the archive from the local header
// at `base` on: it follows the local headers, inflates and checks each
// entry's own checksum. Each entry it finds is held against the central
// directory's.
class BackupArchive::Stream {
 public:
  static constexpr std::size_t kBlock = std::size_t{64} * 1024;

  Stream(BackupArchive& owner, std::uint64_t base)
      : owner_(owner),
        base_(base),
        position_(base),
        archive_(archive_read_new(), &archive_read_free) {
    // Opened in the body, not in the initialisers, because libarchive may call readBlock during
    // the open, and that uses block_, the last member to be constructed.
    if (archive_ == nullptr ||
        archive_read_support_format_zip_streamable(archive_.get()) != ARCHIVE_OK ||
        archive_read_open(archive_.get(), this, nullptr, &Stream::readBlock, nullptr) !=
            ARCHIVE_OK) {
      owner_.fail("cannot read " + owner_.origin_ + ": " + reason());
    }
  }
  ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads the next entry, which must be `central`, taking the `taken` bytes
  // up to the next entry or the central directory; hands its bytes to
  // `sink` (none: only read). Counts what it inflated into `inflated` and
  // `taken` into `read`, and checks their expansion in all.
  template <typename Sink>
  void entry(const CentralEntry& central, std::uint64_t taken, Sink&& sink, std::uint64_t& inflated,
             std::uint64_t& read) {
    const std::string shown = shownName(central.name);
    struct archive_entry* local = nullptr;
    // Leads to the next local header in the order of the bytes, whatever the central directory
    // says; the caller must therefore ask for entries in archive order, without skipping one.
    const int status = archive_read_next_header(archive_.get(), &local);
    if (status == ARCHIVE_EOF) {
      owner_.fail("the central directory has the entry " + shown + " at offset " +
                  std::to_string(central.offset) + ", and no local header is there");
    }
    // libarchive's status codes fall as severity rises, so a warning passes here and a failed or
    // fatal status does not.
    if (status < ARCHIVE_WARN) owner_.fail("cannot read the entry " + shown + ": " + reason());
    // libarchive counts positions from the first byte it was given, which is at base_. If the
    // stream starts at offset 500 and the header is 120 bytes in, the header is at archive offset
    // 620.
    const std::uint64_t at =
        base_ + static_cast<std::uint64_t>(archive_read_header_position(archive_.get()));
    const char* localName = archive_entry_pathname(local);
    const std::string name = localName == nullptr ? "" : localName;
    if (at != central.offset) {
      owner_.fail("the central directory has the entry " + shown + " at offset " +
                  std::to_string(central.offset) + ", and the local header of " + shownName(name) +
                  " is at offset " + std::to_string(at));
    }
    if (name != central.name) {
      owner_.fail("the local header at offset " + std::to_string(at) + " names the entry " +
                  shownName(name) + ", and the central directory " + shown);
    }
    // Added before the data is read, so that the check of the expansion in all weighs the inflated
    // bytes against the full share of this entry.
    read += taken;
    std::uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    // The owner's buffer is shared by its streams and reused from entry to entry; a sink must use
    // or copy the bytes before it returns.
    std::vector<char>& buffer = owner_.buffer_;
    buffer.resize(kCopyBufferSize);
    for (;;) {
      const la_ssize_t n = archive_read_data(archive_.get(), buffer.data(), buffer.size());
      if (n < 0) owner_.fail("cannot read the entry " + shown + ": " + reason());
      if (n == 0) break;
      const auto length = static_cast<std::size_t>(n);
      size += length;
      inflated += length;
      // Tested before the sink sees the block, so the sink never gets more bytes than the central
      // directory declares. It does get them before the final size and checksum are confirmed, so
      // a later failure means that what it took is not to be relied on.
      if (size > central.size) {
        owner_.fail("the entry " + shown + " holds more than the " + std::to_string(central.size) +
                    " bytes it declares");
      }
      checkExpansion(shown, false, size, taken, owner_.limits_);
      checkExpansion(shown, true, inflated, read, owner_.limits_);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(length));
      sink(buffer.data(), length);
    }
    if (size != central.size) {
      owner_.fail("the entry " + shown + " holds " + std::to_string(size) + " bytes, not the " +
                  std::to_string(central.size) + " it declares");
    }
    // Compares with the checksum in the central directory, which the streaming reader, following
    // local headers, does not use for its own check.
    if (crc != central.crc) owner_.fail("the entry " + shown + " does not match its checksum");
  }

  // After the last entry: no further local header.
  void finish(std::uint64_t directory) {
    struct archive_entry* local = nullptr;
    const int status = archive_read_next_header(archive_.get(), &local);
    // The end is the good outcome: another local header would be an entry that the central
    // directory does not list and check() has not examined.
    if (status == ARCHIVE_EOF) return;
    if (status < ARCHIVE_WARN) owner_.fail("cannot read " + owner_.origin_ + ": " + reason());
    owner_.fail(
        "the local header of " +
        shownName(archive_entry_pathname(local) == nullptr ? "" : archive_entry_pathname(local)) +
        " at offset " +
        std::to_string(base_ +
                       static_cast<std::uint64_t>(archive_read_header_position(archive_.get()))) +
        " is in no central directory entry (the directory starts at offset " +
        std::to_string(directory) + ")");
  }

 private:
  std::string reason() const {
    // The pointer is null if archive_read_new failed, and libarchive may have no text for an
    // error; both give the general wording.
    const char* text = archive_ == nullptr ? nullptr : archive_error_string(archive_.get());
    return text == nullptr ? "damaged archive" : text;
  }

  // libarchive's read callback: returns the length of the next block, 0 at the end and -1 on
  // failure. Bytes in memory are handed out in place; bytes of a file go through block_, whose
  // content lasts until the next call. After a failed pread, the error kept in Source lets fail()
  // name the system's reason.
  static la_ssize_t readBlock(struct archive*, void* self, const void** block) {
    auto* stream = static_cast<Stream*>(self);
    Source& source = *stream->owner_.source_;
    if (stream->position_ >= source.size) return 0;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, source.size - stream->position_));
    if (source.data != nullptr) {
      *block = source.data + stream->position_;
    } else {
      stream->block_.resize(kBlock);
      if (!source.readAt(stream->position_, stream->block_.data(), length)) return -1;
      *block = stream->block_.data();
    }
    stream->position_ += length;
    return static_cast<la_ssize_t>(length);
  }

  // The stream reads the owner's source, limits and buffer, so it must not outlive the owner.
  BackupArchive& owner_;
  std::uint64_t base_;
  std::uint64_t position_;
  std::unique_ptr<struct archive, int (*)(struct archive*)> archive_;
  std::vector<char> block_;
};

namespace {
// Shared by the whole process. writeBackupArchive reads it once per backup, so a change while one
// is being written affects later backups only.
std::atomic<unsigned> gBackupWorkers{0};
}  // namespace

void setBackupWorkers(unsigned workers) { gBackupWorkers.store(workers); }
unsigned backupWorkers() { return gBackupWorkers.load(); }

// Works in a fixed order: refuse what would exceed the limits, write a scratch file, reopen it as
// an archive, then rename it to `path`. A failure in any step before the rename leaves whatever
// was at `path` untouched. Returns the number of settings counted while reading back.
std::size_t writeBackupArchive(const std::string& path, const std::string& serial,
                               const std::string& settingsFolder, const ArchiveLimits& limits) {
  // The folder is there, empty for no settings: without it, what was to be
  // backed up is lost, and an archive of no settings would pass for a backup.
  if (!fs::is_directory(settingsFolder)) {
    throw StorageError("the settings to back up are gone: no folder at " + settingsFolder, ENOENT);
  }
  const std::string manifest = "serial=" + serial + "\n";
  refuseBeforeWriting(manifest.size(), settingsFolder, limits);

  const fs::path folder = fs::path(path).parent_path();
  // Placed in the target's own folder because rename cannot cross file systems. A bare file name
  // has an empty parent path, for which "." stands in.
  ScratchPath scratch(
      ((folder.empty() ? fs::path(".") : folder) / (std::string(kPartialPrefix) + "XXXXXX"))
          .string(),
      ScratchPath::Kind::kFile);
  {
    // The writer is closed and destroyed at the end of this block, before the archive is reopened
    // for checking.
    ZipWriterOptions options;
    options.workers = backupWorkers();
    ZipWriter writer(scratch.path(), options);
    writer.addBytes(kManifest, manifest, std::time(nullptr), 0644);
    forEachSetting(settingsFolder, [&](const std::string& key, const std::string& file,
                                       const struct stat& status) {
      Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) {
        throw StorageError("cannot read " + file + ": " + std::strerror(errno), errno);
      }
      writer.addFile(kSettingsPrefix + key, in.get(), file,
                     static_cast<std::uint64_t>(status.st_size), status.st_mtime,
                     status.st_mode & 0777);
    });
    writer.close();
  }
  // The written archive as a restore reads it: its expansion now shows, and
  // everything else is checked once more.
  const BackupArchive written(scratch.path(), limits);
  if (::rename(scratch.path().c_str(), path.c_str()) != 0) {
    throw StorageError("cannot rename into " + path + ": " + std::strerror(errno), errno);
  }
  // After the rename the scratch name no longer exists, so the scratch path gives up its claim
  // only now; on an earlier exception it still holds it.
  scratch.release();
  return written.settings();
}

BackupArchive::BackupArchive(const std::string& path, const ArchiveLimits& limits)
    : origin_(path), limits_(limits), source_(std::make_unique<Source>()) {
  source_->file = std::make_unique<Descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (source_->file->get() < 0 || ::fstat(source_->file->get(), &info) != 0) {
    throw StorageError("cannot read " + path + ": " + std::strerror(errno), errno);
  }
  // Needed because opening a folder for reading succeeds; the failure would otherwise surface only
  // at the first pread.
  if (!S_ISREG(info.st_mode)) throw StorageError("cannot read " + path + ": not a file", EISDIR);
  source_->size = static_cast<std::uint64_t>(info.st_size);
  check();
}

BackupArchive::BackupArchive(const void* data, std::size_t size, const ArchiveLimits& limits)
    : origin_("the archive"), limits_(limits), source_(std::make_unique<Source>()) {
  // Keeps the pointer without copying, so the caller's bytes must stay alive and unchanged for as
  // long as the archive is used.
  source_->data = static_cast<const char*>(data);
  source_->size = size;
  check();
}

// Defined here, where Source is a complete type, as destroying the unique_ptr to it requires.
BackupArchive::~BackupArchive() = default;

// A recorded system error wins over `what`: after a failed pread, the complaint about the format
// is only a consequence, and the caller gets a StorageError with the errno. Otherwise the archive
// itself is at fault and an ArchiveError is thrown.
void BackupArchive::fail(const std::string& what) const {
  if (source_->error != 0) {
    throw StorageError("cannot read " + origin_ + ": " + std::strerror(source_->error),
                       source_->error);
  }
  throw ArchiveError(what);
}

// Called by both constructors, so an archive that breaks a rule never becomes an object. The cheap
// checks of the end record come first, since the memory reserved and the work done afterwards grow
// with the number of entries it claims.
void BackupArchive::check() {
  try {
    const std::optional<EndRecord> end = findEndRecord(source_->size, source_->reader());
    if (!end) fail("not a zip archive");
    end_ = *end;
  } catch (const ArchiveError& e) {
    // The format error may stem from a read that failed, so it passes through fail(), which
    // replaces it if Source holds a system error. The loop over the directory below and stream()
    // do the same.
    fail(e.what());
  }
  checkCount(end_.entries, limits_);
  // No overflow: both factors are at most the limits.
  if (end_.size > end_.entries * limits_.centralEntryBytes) {
    throw ArchiveError("the central directory of " + std::to_string(end_.size) +
                       " bytes is larger than " + std::to_string(end_.entries) +
                       " entries take; the limit is " + std::to_string(limits_.centralEntryBytes) +
                       " bytes an entry");
  }

  EntryCheck check(limits_);
  // Each setting's central header by the hash of its name, so that two of
  // one name are found without holding the names.
  struct Seen {
    std::size_t hash;
    std::uint64_t at;
  };
  std::vector<Seen> seen;
  // The count comes from the archive, but checkCount has already bounded it, so it cannot demand
  // arbitrary memory.
  seen.reserve(static_cast<std::size_t>(end_.entries));
  std::optional<CentralEntry> manifest;
  std::uint64_t manifestTaken = 0;
  try {
    CentralDirectory directory(source_->reader(), end_,
                               static_cast<std::size_t>(limits_.nameBytes) + kShown + 8);
    CentralEntry entry;
    std::optional<CentralEntry> previous;
    // Where the entry before ends at the least: its local header and data.
    std::uint64_t free = 0;
    const auto taken = [](const CentralEntry& e, std::uint64_t next) { return next - e.offset; };
    while (directory.next(entry)) {
      if (entry.nameLength > limits_.nameBytes) {
        throw ArchiveError("the entry name " + shownName(entry.name) + " is " +
                           std::to_string(entry.nameLength) + " bytes long; the limit is " +
                           std::to_string(limits_.nameBytes));
      }
      // Method 0 is stored and Z_DEFLATED is 8, zip's number for deflate.
      if (entry.method != 0 && entry.method != Z_DEFLATED) {
        throw ArchiveError("the entry " + shownName(entry.name) + " is compressed by method " +
                           std::to_string(entry.method) + ", which a backup does not use");
      }
      if ((entry.flags & 1) != 0) {
        throw ArchiveError("the entry " + shownName(entry.name) + " is encrypted");
      }
      // Called for its exception alone; extractTo works the mode out again when it creates the
      // file.
      entryMode(entry);
      if (entry.offset >= end_.directory) {
        throw ArchiveError("the entry " + shownName(entry.name) + " at offset " +
                           std::to_string(entry.offset) +
                           " lies past the start of the central directory, at offset " +
                           std::to_string(end_.directory));
      }
      // Archive order is required twice over: the streaming reader meets entries in that order,
      // and taken() subtracts one offset from the next, which would wrap around if offsets went
      // down.
      if (previous && entry.offset < previous->offset) {
        throw ArchiveError("the central directory lists the entry " + shownName(entry.name) +
                           " (at offset " + std::to_string(entry.offset) + ") after the entry " +
                           shownName(previous->name) + " (at offset " +
                           std::to_string(previous->offset) + "), not in the order of the archive");
      }
      // 30 is the fixed size of a local header. With an entry at offset 0, a 12-byte name and 20
      // compressed bytes, `free` is 62, so a next entry at 50 is refused and one at 62 passes.
      // Extra fields are not counted, so this is a lower bound. Two entries at one offset fail
      // here too, so no data can be counted twice.
      if (previous && entry.offset < free) {
        throw ArchiveError("the entry " + shownName(entry.name) + " at offset " +
                           std::to_string(entry.offset) + " lies within the bytes of the entry " +
                           shownName(previous->name) + " (offsets " +
                           std::to_string(previous->offset) + " to " + std::to_string(free) + ")");
      }
      // The share of the manifest is known only once the entry after it is seen; if the manifest
      // is last, the line after the loop measures it up to the central directory.
      if (previous && previous->name == kManifest) manifestTaken = taken(*previous, entry.offset);
      // At most the limits: no overflow.
      free = entry.offset + 30 + entry.nameLength + std::min(entry.compressed, limits_.totalSize);
      if (check.entry(entry.name, entry.size, entry.compressed)) {
        manifest = entry;
      } else {
        ++settings_;
        // Keeps a hash and the position of the central header, so memory per setting does not
        // depend on the length of its name.
        seen.push_back(Seen{std::hash<std::string>{}(entry.name), entry.at});
      }
      previous = entry;
    }
    // The last entry has no successor in the loop, so its end is held against the start of the
    // central directory here.
    if (previous && free > end_.directory) {
      throw ArchiveError("the central directory at offset " + std::to_string(end_.directory) +
                         " lies within the bytes of the entry " + shownName(previous->name) +
                         " (offsets " + std::to_string(previous->offset) + " to " +
                         std::to_string(free) + ")");
    }
    if (previous && previous->name == kManifest) manifestTaken = taken(*previous, end_.directory);
  } catch (const ArchiveError& e) {
    fail(e.what());
  }
  check.finish();
  declaredBytes_ = check.declared();

  // Sorting puts equal hashes side by side, so that one pass finds the candidates for duplicates.
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.hash < b.hash; });
  const auto nameAt = [this](std::uint64_t at) {
    unsigned char header[46];
    std::string name(static_cast<std::size_t>(limits_.nameBytes), '\0');
    if (!source_->readAt(at, header, sizeof header)) fail("unreadable central directory");
    // The central header has 46 fixed bytes, with the name's length in bytes 28 and 29, low byte
    // first: 0x0C and 0x01 make 268. The name follows directly. The cap at nameBytes bounds the
    // read even if the header no longer holds what it did in the first pass.
    name.resize(std::min<std::size_t>(name.size(), header[28] | (header[29] << 8)));
    if (!source_->readAt(at + sizeof header, &name[0], name.size())) {
      fail("unreadable central directory");
    }
    return name;
  };
  for (auto run = seen.begin(); run != seen.end();) {
    const auto end =
        std::find_if(run, seen.end(), [run](const Seen& s) { return s.hash != run->hash; });
    // Different names can share a hash, so a run of equal hashes is only a suspicion: the names
    // are read back and compared. A hash that occurs once costs no further read.
    if (end - run > 1) {
      std::vector<std::string> names;
      for (auto it = run; it != end; ++it) names.push_back(nameAt(it->at));
      std::sort(names.begin(), names.end());
      const auto twice = std::adjacent_find(names.begin(), names.end());
      if (twice != names.end()) {
        throw ArchiveError("the setting " + twice->substr(kPrefixLength) + " is in it twice");
      }
    }
    run = end;
  }

  bool found = false;
  if (manifest) {
    std::string text;
    std::uint64_t inflated = 0, read = 0;
    // Starts at the manifest's own local header, so it is found wherever it lies in the archive,
    // and no setting is inflated.
    Stream stream(*this, manifest->offset);
    stream.entry(
        *manifest, manifestTaken,
        [&text](const char* data, std::size_t size) { text.append(data, size); }, inflated, read);
    std::size_t start = 0;
    // Goes line by line; for "serial=12345\n" the newline is at 12, so the serial is the 12 - 0 -
    // 7 = 5 characters after the equals sign. Other lines are ignored, a last line without a
    // newline counts, and of several serial lines the last one wins. An empty serial is accepted
    // as found.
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

// Runs through all entries once. `open` is called with each entry before its data is read and
// returns an optional sink for its bytes; without a sink the entry is still inflated and checked
// in full.
template <typename Open>
void BackupArchive::stream(Open&& open) {
  if (end_.entries == 0) return;
  try {
    CentralDirectory directory(source_->reader(), end_,
                               static_cast<std::size_t>(limits_.nameBytes) + 1);
    // Two entries are held because the share of one ends where the next begins: offsets 0 and 150
    // give the first a share of 150 bytes. The last one reaches to the central directory. They are
    // swapped, not copied, when the loop moves on.
    CentralEntry entry, next;
    if (!directory.next(entry)) return;
    Stream stream(*this, entry.offset);
    std::uint64_t inflated = 0, read = 0;
    for (bool more = true; more;) {
      more = directory.next(next);
      const std::uint64_t taken = (more ? next.offset : end_.directory) - entry.offset;
      auto sink = open(entry);
      if (sink) {
        stream.entry(entry, taken, *sink, inflated, read);
        // Destroys the sink before the next call of `open`, which in extractTo destroys the Output
        // that the sink points to.
        sink.reset();
      } else {
        stream.entry(
            entry, taken, [](const char*, std::size_t) {}, inflated, read);
      }
      if (more) std::swap(entry, next);
    }
    stream.finish(end_.directory);
  } catch (const ArchiveError& e) {
    fail(e.what());
  }
}

// Creates one file per setting directly in `folder`, which must exist. A failure partway throws
// and leaves the files created so far, so the caller has to deal with a half-filled folder.
void BackupArchive::extractTo(const std::string& folder) {
  struct Output {
    Output(std::string at, int descriptor) : path(std::move(at)), fd(descriptor) {}
    std::string path;
    Descriptor fd;
  };
  std::unique_ptr<Output> output;
  stream([&](const CentralEntry& entry)
             -> std::optional<std::function<void(const char*, std::size_t)>> {
    // The call for the next entry is the first moment when the previous file is known to be
    // complete. It is closed explicitly because close can report a write error that would
    // otherwise go unnoticed.
    if (output) {
      if (output->fd.close() != 0) {
        throw StorageError("cannot close " + output->path + ": " + std::strerror(errno), errno);
      }
      output.reset();
    }
    if (entry.name == kManifest) return std::nullopt;
    // Checked when the archive was opened; checked again, since a file read
    // a second time need not hold what it held.
    if (!isSettingEntry(entry.name))
      throw ArchiveError("unexpected entry " + shownName(entry.name));
    const mode_t mode = entryMode(entry);
    const std::string path = (fs::path(folder) / entry.name.substr(kPrefixLength)).string();
    // O_EXCL refuses a file or link that already exists under this name, so nothing is
    // overwritten. The mode is 0600 until fchmod sets the recorded one; a read-only mode does not
    // hinder the writes that follow, since the descriptor is already open for writing.
    output = std::make_unique<Output>(
        path, ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (output->fd.get() < 0) {
      throw StorageError("cannot create " + path + ": " + std::strerror(errno), errno);
    }
    // The mode as recorded, whatever the umask.
    if (::fchmod(output->fd.get(), mode) != 0) {
      throw StorageError("cannot set the mode of " + path + ": " + std::strerror(errno), errno);
    }
    // A plain pointer, because std::function needs a copyable callable. It stays valid while the
    // sink is used, as `output` is replaced only in the next call.
    Output* out = output.get();
    return std::function<void(const char*, std::size_t)>([out](const char* data, std::size_t size) {
      writeAll(out->fd.get(), data, size, out->path);
    });
  });
  // The last file has no following call to close it, so that happens here, again with its error
  // reported.
  if (output && output->fd.close() != 0) {
    throw StorageError("cannot close " + output->path + ": " + std::strerror(errno), errno);
  }
}

// Offers no sink for any entry, so the whole archive is inflated and its sizes, checksums and
// expansion are checked without anything being written.
void BackupArchive::verify() {
  stream([](const CentralEntry&) -> std::optional<std::function<void(const char*, std::size_t)>> {
    return std::nullopt;
  });
}

}  // namespace zpx_sim

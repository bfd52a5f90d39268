#include "backup_archive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/filesystem.hpp>

#include "file_io.h"
#include "settings_store.h"
#include "text.h"
#include "zip_writer.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kManifest = "manifest.txt";
constexpr const char* kSettingsPrefix = "settings/";
constexpr std::size_t kPrefixLength = 9;  // "settings/"
// Bytes of an entry's name that a message shows.
constexpr std::size_t kShown = 200;

// An entry's name as a message shows it: quoted, and cut short.
std::string shownName(const std::string& name) {
  if (name.size() <= kShown) return quoted(name);
  std::size_t cut = 0;
  while (cut < kShown) cut += std::max<std::size_t>(utf8Length(name, cut), 1);
  return quoted(name.substr(0, cut)) + "...";
}

bool isSettingEntry(const std::string& name) {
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
      compressed_ += std::min(*compressed, limits_.totalSize);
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
  const auto admit = [&check, &refused](const std::string& name, std::uint64_t size) {
    if (refused) return;
    try {
      check.entry(name, size);
    } catch (const ArchiveError& e) {
      refused = e.what();
    }
  };
  admit(kManifest, manifestSize);
  std::uint64_t entries = 1;
  forEachSetting(folder, [&](const std::string& key, const std::string&, const struct stat& file) {
    ++entries;
    admit(kSettingsPrefix + key, static_cast<std::uint64_t>(file.st_size));
  });
  checkCount(entries, limits);
  if (refused) throw ArchiveError(*refused);
}

}  // namespace

// How minizip reads an archive: a file through pread and two windows of the
// bytes last read (walking the central directory reads a few bytes at a
// time, and extracting reads entries elsewhere in the file in between: each
// goes on in a window of its own, at one system call a window), or bytes in
// memory. Keeps the first system error for the message.
struct BackupArchive::Source {
  static constexpr std::size_t kWindow = std::size_t{64} * 1024;
  struct Window {
    std::vector<char> bytes;
    std::uint64_t start = 0;
    std::size_t length = 0;
  };

  std::unique_ptr<Descriptor> file;  // a file, or none
  int fd = -1;                       // the file's
  const char* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  int error = 0;
  Window windows[2];
  int recent = 0;  // the window read last

  std::size_t read(char* into, std::size_t length) {
    if (position >= size) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - position));
    if (data != nullptr) {
      std::memcpy(into, data + position, length);
      position += length;
      return length;
    }
    std::size_t done = 0;
    while (done < length) {
      int hit = -1;
      for (int i = 0; i < 2; ++i) {
        const Window& w = windows[i];
        if (position >= w.start && position < w.start + w.length) hit = i;
      }
      if (hit >= 0) {
        const Window& w = windows[hit];
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(length - done, w.start + w.length - position));
        std::memcpy(into + done, w.bytes.data() + (position - w.start), n);
        done += n;
        position += n;
        recent = hit;
        continue;
      }
      // A large read goes straight to the caller's buffer; a small one fills
      // the window not read last.
      const bool direct = length - done >= kWindow;
      Window& w = windows[1 - recent];
      if (!direct) w.bytes.resize(kWindow);
      char* target = direct ? into + done : w.bytes.data();
      const ssize_t n =
          ::pread(fd, target, direct ? length - done : kWindow, static_cast<off_t>(position));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && error == 0) error = errno;
        break;
      }
      if (direct) {
        done += static_cast<std::size_t>(n);
        position += static_cast<std::uint64_t>(n);
      } else {
        w.start = position;
        w.length = static_cast<std::size_t>(n);
      }
    }
    return done;
  }

  // minizip's file functions; the "file name" it is opened with is the source.
  static voidpf openStream(voidpf, const void* source, int) { return const_cast<void*>(source); }
  static uLong readStream(voidpf, voidpf stream, void* into, uLong length) {
    return static_cast<uLong>(static_cast<Source*>(stream)->read(static_cast<char*>(into), length));
  }
  static uLong writeStream(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T tellStream(voidpf, voidpf stream) {
    return static_cast<Source*>(stream)->position;
  }
  static long seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* self = static_cast<Source*>(stream);
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET:
        self->position = offset;
        return 0;
      case ZLIB_FILEFUNC_SEEK_CUR:
        self->position += offset;
        return 0;
      case ZLIB_FILEFUNC_SEEK_END:
        self->position = self->size + offset;
        return 0;
      default:
        return -1;
    }
  }
  static int closeStream(voidpf, voidpf) { return 0; }
  static int streamError(voidpf, voidpf stream) { return static_cast<Source*>(stream)->error != 0; }
  static zlib_filefunc64_def functions() {
    return zlib_filefunc64_def{
        &Source::openStream, &Source::readStream,  &Source::writeStream, &Source::tellStream,
        &Source::seekStream, &Source::closeStream, &Source::streamError, nullptr};
  }
};

struct BackupArchive::Current {
  std::string name;
  unz_file_info64 info{};
};

void BackupArchive::Closer::operator()(void* archive) const { unzClose(archive); }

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
  ScratchPath scratch(
      ((folder.empty() ? fs::path(".") : folder) / (std::string(kPartialPrefix) + "XXXXXX"))
          .string(),
      ScratchPath::Kind::kFile);
  {
    ZipWriter writer(scratch.path());
    writer.begin(kManifest, manifest.size(), std::time(nullptr));
    writer.write(manifest.data(), manifest.size());
    writer.end();
    std::vector<char> buffer(kCopyBufferSize);
    forEachSetting(settingsFolder, [&](const std::string& key, const std::string& file,
                                       const struct stat& status) {
      Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) {
        throw StorageError("cannot read " + file + ": " + std::strerror(errno), errno);
      }
      writer.begin(kSettingsPrefix + key, static_cast<std::uint64_t>(status.st_size),
                   status.st_mtime);
      for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw StorageError("cannot read " + file + ": " + std::strerror(errno), errno);
        if (n == 0) break;
        writer.write(buffer.data(), static_cast<std::size_t>(n));
      }
      writer.end();
    });
    writer.close();
  }
  // The written archive as a restore reads it: its expansion now shows, and
  // everything else is checked once more.
  const BackupArchive written(scratch.path(), limits);
  if (::rename(scratch.path().c_str(), path.c_str()) != 0) {
    throw StorageError("cannot rename into " + path + ": " + std::strerror(errno), errno);
  }
  scratch.release();
  return written.settings();
}

BackupArchive::BackupArchive(const std::string& path, const ArchiveLimits& limits)
    : origin_(path), limits_(limits), source_(std::make_unique<Source>()) {
  source_->file = std::make_unique<Descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  source_->fd = source_->file->get();
  struct stat info;
  if (source_->fd < 0 || ::fstat(source_->fd, &info) != 0) {
    throw StorageError("cannot read " + path + ": " + std::strerror(errno), errno);
  }
  if (!S_ISREG(info.st_mode)) throw StorageError("cannot read " + path + ": not a file", EISDIR);
  source_->size = static_cast<std::uint64_t>(info.st_size);
  Source& source = *source_;
  checkEnd(source.size, [&source](std::uint64_t offset, void* into, std::size_t size) {
    source.position = offset;
    return source.read(static_cast<char*>(into), size) == size;
  });
  if (source.error != 0) fail("cannot read " + path);
  open();
}

BackupArchive::BackupArchive(const void* data, std::size_t size, const ArchiveLimits& limits)
    : origin_("the archive"), limits_(limits), source_(std::make_unique<Source>()) {
  source_->data = static_cast<const char*>(data);
  source_->size = size;
  Source& source = *source_;
  checkEnd(size, [&source](std::uint64_t offset, void* into, std::size_t length) {
    source.position = offset;
    return source.read(static_cast<char*>(into), length) == length;
  });
  open();
}

BackupArchive::~BackupArchive() = default;

void BackupArchive::fail(const std::string& what) const {
  if (source_->error != 0) {
    throw StorageError("cannot read " + origin_ + ": " + std::strerror(source_->error),
                       source_->error);
  }
  throw ArchiveError(what);
}

void BackupArchive::open() {
  source_->position = 0;
  zlib_filefunc64_def functions = Source::functions();
  archive_.reset(unzOpen2_64(source_.get(), &functions));
  if (!archive_) fail("not a zip archive");
  check();
}

void BackupArchive::checkEnd(std::uint64_t length, const ReadAt& read) const {
  for (const EndRecord& record : findEndRecords(length, read)) {
    checkCount(record.entries, limits_);
    // No overflow: both factors are at most the limits.
    if (record.size > record.entries * limits_.centralEntryBytes) {
      throw ArchiveError("the central directory of " + std::to_string(record.size) +
                         " bytes is larger than " + std::to_string(record.entries) +
                         " entries take; the limit is " +
                         std::to_string(limits_.centralEntryBytes) + " bytes an entry");
    }
  }
}

template <typename Visit>
void BackupArchive::walk(Visit&& visit) {
  if (entries_ == 0) return;
  // Room for the longest name allowed and what a message shows of a longer one.
  std::vector<char> name(static_cast<std::size_t>(limits_.nameBytes) + kShown + 8);
  Current entry;
  std::uint64_t count = 0;
  int status = unzGoToFirstFile(archive_.get());
  for (; status == UNZ_OK; status = unzGoToNextFile(archive_.get())) {
    // Only an end record that cannot count them all (65,535 entries, no zip64
    // record) lets the walk go on past its count.
    if (++count > limits_.entries) {
      throw ArchiveError("the archive holds more than " + std::to_string(limits_.entries) +
                         " entries");
    }
    if (unzGetCurrentFileInfo64(archive_.get(), &entry.info, name.data(),
                                static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      fail("unreadable archive entry");
    }
    entry.name.assign(name.data(), std::min<std::size_t>(entry.info.size_filename, name.size()));
    visit(entry);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) fail("unreadable archive entry");
}

void BackupArchive::check() {
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive_.get(), &global) != UNZ_OK) fail("unreadable archive");
  checkCount(global.number_entry, limits_);
  entries_ = global.number_entry;

  EntryCheck check(limits_);
  // Each setting's place by the hash of its name, so that two of one name
  // are found without holding the names.
  struct Seen {
    std::size_t hash;
    unz64_file_pos at;
  };
  std::vector<Seen> seen;
  seen.reserve(static_cast<std::size_t>(entries_));
  std::optional<unz64_file_pos> manifest;
  walk([&](const Current& entry) {
    if (entry.info.compression_method != 0 && entry.info.compression_method != Z_DEFLATED) {
      throw ArchiveError("the entry " + shownName(entry.name) + " is compressed by method " +
                         std::to_string(entry.info.compression_method) +
                         ", which a backup does not use");
    }
    if ((entry.info.flag & 1) != 0) {
      throw ArchiveError("the entry " + shownName(entry.name) + " is encrypted");
    }
    unz64_file_pos at;
    if (unzGetFilePos64(archive_.get(), &at) != UNZ_OK) fail("unreadable archive entry");
    if (check.entry(entry.name, entry.info.uncompressed_size, entry.info.compressed_size)) {
      manifest = at;
    } else {
      ++settings_;
      seen.push_back(Seen{std::hash<std::string>{}(entry.name), at});
    }
  });
  check.finish();
  declaredBytes_ = check.declared();

  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.hash < b.hash; });
  const auto nameAt = [this](const unz64_file_pos& at) {
    std::vector<char> name(static_cast<std::size_t>(limits_.nameBytes) + 1);
    unz_file_info64 info;
    if (unzGoToFilePos64(archive_.get(), &at) != UNZ_OK ||
        unzGetCurrentFileInfo64(archive_.get(), &info, name.data(), static_cast<uLong>(name.size()),
                                nullptr, 0, nullptr, 0) != UNZ_OK) {
      fail("unreadable archive entry");
    }
    return std::string(name.data(), std::min<std::size_t>(info.size_filename, name.size()));
  };
  for (auto run = seen.begin(); run != seen.end();) {
    const auto end =
        std::find_if(run, seen.end(), [run](const Seen& s) { return s.hash != run->hash; });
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
    Current entry;
    if (unzGoToFilePos64(archive_.get(), &*manifest) != UNZ_OK ||
        unzGetCurrentFileInfo64(archive_.get(), &entry.info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
      fail("unreadable archive entry");
    }
    entry.name = kManifest;
    std::string text;
    read(entry, [&text](const char* data, std::size_t size) { text.append(data, size); });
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
std::uint64_t BackupArchive::read(const Current& entry, Sink&& sink) {
  const std::string shown = shownName(entry.name);
  if (unzOpenCurrentFile(archive_.get()) != UNZ_OK) {
    fail("cannot read entry " + shown + ": its local header does not match the central directory");
  }
  buffer_.resize(kCopyBufferSize);
  std::uint64_t total = 0;
  for (;;) {
    const int n =
        unzReadCurrentFile(archive_.get(), buffer_.data(), static_cast<unsigned>(buffer_.size()));
    if (n < 0) {
      unzCloseCurrentFile(archive_.get());
      fail("cannot read entry " + shown + ": " +
           (n == Z_DATA_ERROR ? "its data is damaged" : "the archive ends inside its data"));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    sink(buffer_.data(), static_cast<std::size_t>(n));
  }
  const int closed = unzCloseCurrentFile(archive_.get());
  if (total != entry.info.uncompressed_size) {
    throw ArchiveError("the entry " + shown + " holds " + std::to_string(total) +
                       " bytes, not the " + std::to_string(entry.info.uncompressed_size) +
                       " it declares");
  }
  if (closed == UNZ_CRCERROR) {
    throw ArchiveError("the entry " + shown + " does not match its checksum");
  }
  if (closed != UNZ_OK) fail("cannot read entry " + shown);
  return total;
}

void BackupArchive::extractTo(const std::string& folder) {
  walk([&](const Current& entry) {
    if (entry.name == kManifest) return;
    // Checked when the archive was opened; checked again, since a file read
    // a second time need not hold what it held.
    if (!isSettingEntry(entry.name))
      throw ArchiveError("unexpected entry " + shownName(entry.name));
    const std::string path = (fs::path(folder) / entry.name.substr(kPrefixLength)).string();
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      throw StorageError("cannot create " + path + ": " + std::strerror(errno), errno);
    }
    read(entry, [&path, &fd](const char* data, std::size_t size) {
      writeAll(fd.get(), data, size, path);
    });
    if (fd.close() != 0) {
      throw StorageError("cannot close " + path + ": " + std::strerror(errno), errno);
    }
  });
}

void BackupArchive::verify() {
  walk([this](const Current& entry) { read(entry, [](const char*, std::size_t) {}); });
}

}  // namespace zpx_sim

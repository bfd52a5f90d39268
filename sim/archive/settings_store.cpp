#include "archive/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "archive/file_io.h"
#include "archive/setting_key.h"
#include "text/text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kOld = ".old-";
// Beside the settings folder while a swap by two renames is under way: which
// folder is the old one and which the new, for a start after a kill.
constexpr const char* kJournal = ".journal";
// How many times a setting that changes while it is read is read again.
constexpr int kReadAttempts = 3;

void renameOrFail(const std::string& from, const std::string& to) {
  if (sys::rename(from.c_str(), to.c_str()) != 0) {
    throw StorageError("cannot rename " + from + " to " + to + ": " + std::strerror(errno), errno);
  }
}

std::string parentOf(const std::string& folder) {
  const fs::path parent = fs::path(folder).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// How a setting is named to a person: "settings/KEY".
std::string shown(const std::string& folder, const std::string& key) {
  return nameOf(folder) + "/" + key;
}

// What kind of file that is not a regular one `mode` describes.
std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

[[noreturn]] void refuseKind(const std::string& setting, mode_t mode, bool link) {
  throw StorageError(setting + " is " + (link ? "a symbolic link to " : "") + kindOf(mode) +
                         "; a backup holds regular files, and what symbolic links point to, "
                         "only, so it is not made",
                     EINVAL);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Copies the setting at `path` to the new file `to` as one value it held: the
// file's identity, size and times are the same before and after the read,
// else it is read again, at most kReadAttempts times. The copy keeps the
// setting's mode and modification time.
void copyStable(const std::string& setting, const std::string& path, const std::string& to) {
  Descriptor out(sys::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    throw StorageError("cannot copy " + setting + " to " + to + ": " + std::strerror(errno), errno);
  }
  std::vector<char> buffer(kCopyBufferSize);
  for (int attempt = 1;; ++attempt) {
    // Opened again each time: a setting replaced meanwhile is read anew. Never
    // blocks on a fifo swapped in since the listing.
    Descriptor in(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat before;
    if (in.get() < 0 || ::fstat(in.get(), &before) != 0) {
      throw StorageError("cannot read " + setting + ": " + std::strerror(errno), errno);
    }
    if (!S_ISREG(before.st_mode)) refuseKind(setting, before.st_mode, false);
    if (::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0) {
      throw StorageError("cannot copy " + setting + " to " + to + ": " + std::strerror(errno),
                         errno);
    }
    off_t copied = 0;
    for (;;) {
      const ssize_t n = sys::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw StorageError("cannot read " + setting + ": " + std::strerror(errno), errno);
      if (n == 0) break;
      writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n), to);
      copied += n;
    }
    struct stat after;
    if (::fstat(in.get(), &after) != 0) {
      throw StorageError("cannot read " + setting + ": " + std::strerror(errno), errno);
    }
    if (sameFile(before, after) && copied == after.st_size) {
      const struct timespec times[2] = {after.st_atim, after.st_mtim};
      if (::fchmod(out.get(), after.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) {
        throw StorageError("cannot copy " + setting + " to " + to + ": " + std::strerror(errno),
                           errno);
      }
      break;
    }
    if (attempt == kReadAttempts) {
      throw StorageError(setting + " changed while it was read, " + std::to_string(kReadAttempts) +
                             " times in a row; the backup is not made, so that it holds no value "
                             "the setting never had",
                         EAGAIN);
    }
  }
  if (out.close() != 0) {
    throw StorageError("cannot copy " + setting + " to " + to + ": " + std::strerror(errno), errno);
  }
}

// The record of a swap by renames: the names, beside the settings folder, of
// the old folder and of the new one.
struct SwapRecord {
  std::string old, fresh;
};

std::optional<SwapRecord> readSwapRecord(const std::string& journal, const std::string& name,
                                         std::vector<std::string>& done) {
  if (!exists(journal)) return std::nullopt;
  std::string text;
  try {
    text = readFile(journal);
  } catch (const std::exception& e) {
    done.push_back(std::string("cannot read the record of an interrupted restore: ") + e.what());
    return std::nullopt;
  }
  SwapRecord record;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("old=", 0) == 0) record.old = line.substr(4);
    if (line.rfind("new=", 0) == 0) record.fresh = line.substr(4);
  }
  if (!isScratchName(record.old, name + kOld) ||
      !isScratchName(record.fresh, name + kPartialPrefix)) {
    done.push_back("the record of an interrupted restore " + quoted(journal) +
                   " is not one this program writes; it is not followed");
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::string removeLeftover(const std::string& path) {
  boost::system::error_code error;
  fs::remove_all(path, error);
  if (error) {
    return "could not remove the unfinished " + quoted(path) + " (" + error.message() +
           "); it stays, and nothing reads it";
  }
  return "removed the unfinished " + quoted(path);
}

void forEachSetting(const std::string& folder,
                    const std::function<void(const std::string& key, const std::string& path,
                                             const struct stat& status)>& visit) {
  struct Closer {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, Closer> listing(sys::opendir(folder.c_str()));
  if (!listing) {
    throw StorageError("cannot list the settings folder " + folder + ": " + std::strerror(errno),
                       errno);
  }
  const int fd = ::dirfd(listing.get());
  while (const dirent* entry = sys::readdir(listing.get())) {
    const std::string key = entry->d_name;
    // A setting being written is not one yet.
    if (key == "." || key == ".." || isScratchName(key, kWritePrefix)) continue;
    const std::string setting = shown(folder, key);
    if (!isSettingKey(key)) {
      throw StorageError(setting + " is no setting: a setting's name is at most " +
                             std::to_string(kMaxKeyBytes) +
                             " letters, digits, '.', '_' and '-'; the backup is not made",
                         EINVAL);
    }
    struct stat status;
    if (sys::fstatat(fd, entry->d_name, &status, 0) != 0) {
      const int code = errno;
      struct stat link;
      const bool there = ::fstatat(fd, entry->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0;
      // Removed since the listing: the folder no longer holds it.
      if (code == ENOENT && !there) continue;
      if (code == ENOENT && S_ISLNK(link.st_mode)) {
        throw StorageError(setting + " is a symbolic link to nothing; the backup is not made",
                           ENOENT);
      }
      throw StorageError("cannot read " + setting + ": " + std::strerror(code), code);
    }
    if (!S_ISREG(status.st_mode)) {
      struct stat link;
      refuseKind(
          setting, status.st_mode,
          ::fstatat(fd, entry->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode));
    }
    visit(key, (fs::path(folder) / key).string(), status);
  }
  if (errno != 0) {
    throw StorageError(
        "cannot list the settings folder " + folder + " whole: " + std::strerror(errno), errno);
  }
}

void snapshotSettings(const std::string& folder, const std::string& snapshot) {
  forEachSetting(folder, [&folder, &snapshot](const std::string& key, const std::string& path,
                                              const struct stat&) {
    copyStable(shown(folder, key), path, (fs::path(snapshot) / key).string());
  });
}

namespace {

// After a swap: flushes it (with kToDisk); where that fails, `undo` swaps
// back. Throws when the swap was undone, or when undoing it failed halfway;
// where the undo could not begin, the swap stays, is told to `report`, and
// this returns: the settings in place are the new ones.
void flushSwap(const std::string& folder, Flush flush, const ScratchPath::Report& report,
               const std::function<std::string()>& undo) {
  if (flush != Flush::kToDisk) return;
  try {
    syncFolder(parentOf(folder));
  } catch (const StorageError& e) {
    const std::string undone = undo();
    if (undone.empty()) {
      try {
        syncFolder(parentOf(folder));
      } catch (const StorageError&) {
        // What is in place now is the old folder, as the answer says.
      }
      throw StorageError(
          std::string(e.what()) + "; the restore is undone and the settings are as they were",
          e.code());
    }
    if (undone == "kept") {
      if (report) report(std::string(e.what()) + "; the restored settings are in place");
      return;
    }
    throw StorageError(std::string(e.what()) + "; " + undone, e.code());
  }
}

}  // namespace

std::unique_ptr<ScratchPath> swapByRenames(const std::string& fresh, const std::string& folder,
                                           const ScratchPath::Report& report, Flush flush) {
  const std::string name = nameOf(folder);
  auto old = std::make_unique<ScratchPath>(
      (fs::path(parentOf(folder)) / (name + kOld + "XXXXXX")).string(), ScratchPath::Kind::kFile,
      report);
  // A kill between the two renames leaves no settings folder; the record
  // says which folder recoverSettings puts back.
  const std::string journal = folder + kJournal;
  writeFile(journal, "old=" + nameOf(old->path()) + "\nnew=" + nameOf(fresh) + "\n", flush);
  struct Record {
    std::string path;
    bool kept = false;
    ~Record() {
      if (!kept) ::unlink(path.c_str());
    }
  } record{journal};
  renameOrFail(folder, old->path());
  if (sys::rename(fresh.c_str(), folder.c_str()) != 0) {
    const int code = errno;
    // The old folder goes back; should that fail too, it is kept where it is
    // for recoverSettings, never removed with `old`.
    if (sys::rename(old->path().c_str(), folder.c_str()) != 0) {
      old->release();
      record.kept = true;
    }
    throw StorageError("cannot rename " + fresh + " to " + folder + ": " + std::strerror(code),
                       code);
  }
  flushSwap(folder, flush, report, [&]() -> std::string {
    if (sys::rename(folder.c_str(), fresh.c_str()) != 0) return "kept";
    if (sys::rename(old->path().c_str(), folder.c_str()) != 0) {
      const std::string kept = old->path();
      old->release();
      record.kept = true;
      return "the restore is undone halfway: there is no settings folder, and the old settings "
             "are at " +
             kept + ", which the next start puts back";
    }
    // The new folder is back under `fresh`, for its owner to remove.
    old->release();
    return {};
  });
  return old;
}

bool isMountPoint(const std::string& folder) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx info;
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  // Older kernels: another file system than the parent's (a bind mount of
  // the same file system does not show this way).
  struct stat self, parent;
  return ::lstat(folder.c_str(), &self) == 0 && ::stat(parentOf(folder).c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

std::unique_ptr<ScratchPath> replaceSettings(
    const std::string& folder, const std::function<void(const std::string& newFolder)>& fill,
    Flush flush, const ScratchPath::Report& report) {
  struct stat old;
  const bool hasOld = ::stat(folder.c_str(), &old) == 0;
  if (hasOld && isMountPoint(folder)) {
    throw StorageError("the settings folder " + folder +
                           " is a mount point, which a restore cannot replace (it swaps a new "
                           "folder in by renaming); nothing was changed",
                       EBUSY);
  }
  const std::string name = nameOf(folder);
  auto fresh = std::make_unique<ScratchPath>(
      (fs::path(parentOf(folder)) / (name + kPartialPrefix + "XXXXXX")).string(),
      ScratchPath::Kind::kFolder, report);
  // Before anything is written, so that it sees every write-back failure.
  std::optional<FileSystemFlush> toDisk;
  if (flush == Flush::kToDisk) toDisk.emplace(fresh->path());
  fill(fresh->path());
  // A unique folder is made private; the settings folder keeps its own mode.
  if (hasOld && ::chmod(fresh->path().c_str(), old.st_mode & 07777) != 0) {
    throw StorageError("cannot set the mode of " + fresh->path() + ": " + std::strerror(errno),
                       errno);
  }
  // Every file `fill` wrote and the folder that holds them, at once.
  if (toDisk) toDisk->flush();
  const std::string made = fresh->path();
  if (!hasOld) {
    renameOrFail(made, folder);
    flushSwap(folder, flush, report, [&]() -> std::string {
      return sys::rename(folder.c_str(), made.c_str()) == 0 ? "" : "kept";
    });
    return fresh;  // names nothing now, unless the swap was undone
  }
  if (sys::exchange(made.c_str(), folder.c_str()) == 0) {
    // `fresh` names the old folder now.
    flushSwap(folder, flush, report, [&]() -> std::string {
      return sys::exchange(made.c_str(), folder.c_str()) == 0 ? "" : "kept";
    });
    return fresh;
  }
  if (errno != EINVAL) {
    throw StorageError("cannot swap " + made + " and " + folder + ": " + std::strerror(errno),
                       errno);
  }
  return swapByRenames(made, folder, report, flush);
}

std::vector<std::string> recoverSettings(const std::string& folder) {
  std::vector<std::string> done;
  const std::string parent = parentOf(folder);
  const std::string name = nameOf(folder);
  struct stat info;
  if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return done;
  std::vector<std::string> partial, old;
  for (const std::string& other : listFolder(parent)) {
    if (isScratchName(other, name + kPartialPrefix)) {
      partial.push_back((fs::path(parent) / other).string());
    } else if (isScratchName(other, name + kOld)) {
      old.push_back((fs::path(parent) / other).string());
    }
  }
  const std::string journal = folder + kJournal;
  const std::optional<SwapRecord> record = readSwapRecord(journal, name, done);
  if (!exists(folder)) {
    const std::string recorded = record ? (fs::path(parent) / record->old).string() : std::string();
    if (!recorded.empty() && exists(recorded)) {
      renameOrFail(recorded, folder);
      syncFolder(parent);
      done.push_back("put back the settings that an interrupted restore had moved to " +
                     quoted(recorded));
      old.erase(std::remove(old.begin(), old.end(), recorded), old.end());
    } else if (!old.empty()) {
      // No record says which of them the settings were: none is guessed at,
      // and none is removed.
      std::string names;
      for (const std::string& path : old) names += (names.empty() ? "" : ", ") + quoted(path);
      done.push_back("there is no settings folder, and no record says which of " + names +
                     " held the settings; they are kept");
      old.clear();
    }
  }
  for (const auto* list : {&partial, &old}) {
    for (const std::string& path : *list) done.push_back(removeLeftover(path));
  }
  if (exists(journal) && ::unlink(journal.c_str()) != 0) {
    done.push_back("could not remove " + quoted(journal) + " (" + std::strerror(errno) + ")");
  }
  return done;
}

}  // namespace zpx_sim

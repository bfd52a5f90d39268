/*
 * Replaces, copies and recovers a settings folder by working on names beside it in the same
 * parent, where a rename suffices. replaceSettings fills a partial folder, gives it the old mode,
 * flushes it if asked and swaps it in, with swapByRenames as the way out where the names cannot be
 * exchanged. The names given to these folders are what recoverSettings goes by after a kill, so
 * both sides must use the same prefixes. Recovery must not run during a replacement, because it
 * would remove the folder being filled.
 */
#include "settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <boost/filesystem.hpp>

#include "file_io.h"
#include "setting_key.h"
#include "text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

// Stands between the folder's name and the unique ending, as in "settings.old-XXXXXX". It differs
// from the partial prefix because a folder under this name may hold the only complete settings.
constexpr const char* kOld = ".old-";

// Exchanges the two paths in one step; false when the file system cannot.
bool exchange(const std::string& a, const std::string& b) {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
  // Both paths must exist. Afterwards `a` names what was `b`, so there is no moment at which the
  // settings folder is missing.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return true;
  }
  // These three codes mean that the kernel or the file system does not offer the exchange, and the
  // caller falls back to two renames. Other errors are real failures and are thrown.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw StorageError("cannot swap " + a + " and " + b + ": " + std::strerror(errno), errno);
  }
#else
  (void)a;
  (void)b;
#endif
  return false;
}

void renameOrFail(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw StorageError("cannot rename " + from + " to " + to + ": " + std::strerror(errno), errno);
  }
}

// A bare name such as "settings" has an empty parent path, which would not open as a folder; "."
// stands for it.
std::string parentOf(const std::string& folder) {
  const fs::path parent = fs::path(folder).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

// Uses the error code form of remove_all, so a failed removal becomes part of the returned line
// instead of an exception.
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
  // Closes the listing on every way out, including an exception from `visit`.
  struct Closer {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, Closer> listing(::opendir(folder.c_str()));
  if (!listing) return;
  const int fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string key = entry->d_name;
    struct stat status;
    // The key check also drops "." and "..". With flags 0 fstatat follows symbolic links, so a
    // link to a regular file counts as a setting, and an entry that vanished since readdir is
    // passed over.
    if (!isSettingKey(key) || ::fstatat(fd, entry->d_name, &status, 0) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    visit(key, (fs::path(folder) / key).string(), status);
  }
}

void snapshotSettings(const std::string& folder, const std::string& snapshot) {
  forEachSetting(folder,
                 [&snapshot](const std::string& key, const std::string& path, const struct stat&) {
                   linkOrCopy(path, (fs::path(snapshot) / key).string());
                 });
}

std::unique_ptr<ScratchPath> swapByRenames(const std::string& fresh, const std::string& folder,
                                           const ScratchPath::Report& report) {
  // A kill between the two renames leaves only "<folder>.old-XXXXXX", which
  // recoverSettings puts back.
  const std::string name = fs::path(folder).filename().string();
  auto old = std::make_unique<ScratchPath>(
      (fs::path(parentOf(folder)) / (name + kOld + "XXXXXX")).string(), ScratchPath::Kind::kFile,
      report);
  renameOrFail(folder, old->path());
  if (::rename(fresh.c_str(), folder.c_str()) != 0) {
    // Saved at once, because the rename that puts the old folder back may overwrite errno and the
    // error must name the first failure.
    const int code = errno;
    // The old folder goes back; should that fail too, it is kept where it is
    // for recoverSettings, never removed with `old`.
    if (::rename(old->path().c_str(), folder.c_str()) != 0) old->release();
    throw StorageError("cannot rename " + fresh + " to " + folder + ": " + std::strerror(code),
                       code);
  }
  return old;
}

bool isMountPoint(const std::string& folder) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx info;
  // The mask says whether the kernel reports this attribute at all. Without that bit a cleared
  // attribute would prove nothing, so the device comparison below decides.
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  // Older kernels: another file system than the parent's (a bind mount of
  // the same file system does not show this way).
  struct stat self, parent;
  // lstat looks at the folder's own name, so a symbolic link is judged as the link that a rename
  // would move. If either call fails the answer is false.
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
  const std::string name = fs::path(folder).filename().string();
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
  // After an exchange the scratch path holds the old folder, so the same object now removes that
  // one. Without an old folder the rename leaves nothing under the path.
  std::unique_ptr<ScratchPath> replaced = std::move(fresh);  // names the old folder, if any
  if (!hasOld) {
    renameOrFail(replaced->path(), folder);
  } else if (!exchange(replaced->path(), folder)) {
    // The assignment destroys the former object after the renames have moved its folder away, so
    // the new settings are not removed with it.
    replaced = swapByRenames(replaced->path(), folder, report);
  }
  // A rename is a change to the parent folder's entries, so it is the parent that has to be
  // synced.
  if (flush == Flush::kToDisk) syncFolder(parentOf(folder));
  return replaced;
}

std::vector<std::string> recoverSettings(const std::string& folder) {
  std::vector<std::string> done;
  const fs::path parent(parentOf(folder));
  const std::string name = fs::path(folder).filename().string();
  if (!fs::is_directory(parent)) return done;
  // Collected first and acted on afterwards, so that the parent is not changed while it is being
  // listed.
  std::vector<fs::path> partial, old;
  for (const auto& entry : fs::directory_iterator(parent)) {
    const std::string other = entry.path().filename().string();
    if (isScratchName(other, name + kPartialPrefix)) {
      partial.push_back(entry.path());
    } else if (isScratchName(other, name + kOld)) {
      old.push_back(entry.path());
    }
  }
  // A missing folder means the kill came between the two renames. If the folder exists, the old
  // ones are mere leftovers. Partial folders are never put back: they may be half filled, or hold
  // the old settings after a finished exchange.
  if (!fs::exists(folder) && !old.empty()) {
    fs::rename(old.front(), folder);
    done.push_back("put back the settings that an interrupted restore had moved to " +
                   quoted(old.front().string()));
    // Taken off the list, or the loop below would also report the folder just put back as removed.
    old.erase(old.begin());
  }
  for (const auto* list : {&partial, &old}) {
    for (const fs::path& path : *list) done.push_back(removeLeftover(path.string()));
  }
  return done;
}

}  // namespace zpx_sim

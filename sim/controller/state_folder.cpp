#include "controller/state_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "archive/backup_archive.h"
#include "archive/file_io.h"
#include "archive/settings_store.h"
#include "text/text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

// Removes what in `folder` has a name that `ours` says unfinished work of
// this program has.
template <typename Ours>
void removeUnfinished(const std::string& folder, Ours&& ours, std::vector<std::string>& done) {
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  std::vector<std::string> names;
  try {
    names = listFolder(folder);
  } catch (const std::exception& e) {
    // A leftover is never read: one that cannot be found does not stop a run.
    done.push_back(std::string(e.what()) + "; what a killed run left there stays");
    return;
  }
  for (const std::string& name : names) {
    if (ours(name)) done.push_back(removeLeftover((fs::path(folder) / name).string()));
  }
}

// Who holds the flock on the file `locked`: the process that /proc/locks
// names for it, with the program's name where /proc tells it. Read while it
// is held, so it never names a run that has let go of it; "a process whose
// ID is unknown" where it cannot be told (a holder in another PID namespace,
// or one that let go meanwhile).
std::string holderOf(const struct stat& locked) {
  std::ifstream locks("/proc/locks");
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", major(locked.st_dev), minor(locked.st_dev));
  const std::string inode = ":" + std::to_string(locked.st_ino);
  // The holder of the flock on this device and inode; failing that (a file
  // system that shows stat another device than its locks), of the one flock
  // on an inode of that number.
  std::string exact, alike;
  int alikeCount = 0;
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4711 00:2f:1234 0 EOF"; waiters have "->".
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    if (!(fields >> number >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK" ||
        pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == "0" ||
        where.size() < inode.size() ||
        where.compare(where.size() - inode.size(), inode.size(), inode) != 0) {
      continue;
    }
    if (where == device + std::to_string(locked.st_ino)) exact = pid;
    alike = pid;
    ++alikeCount;
  }
  const std::string pid = !exact.empty() ? exact : alikeCount == 1 ? alike : std::string();
  if (pid.empty()) return "a process whose ID is unknown";
  std::string program;
  std::getline(std::ifstream("/proc/" + pid + "/comm"), program);
  return "process " + pid + (program.empty() ? "" : " (" + escapeText(program) + ")");
}

}  // namespace

FolderLock::FolderLock(const std::string& folder)
    // The folder itself: it cannot be removed while it holds anything, so
    // that no one lets a second run in by removing what is locked.
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  struct stat info;
  if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0) {
    throw StateFolderError("cannot lock the state folder " + folder + ": " + std::strerror(errno));
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    throw StateFolderError(
        "cannot use the state folder " + folder + ": " +
        (code == EWOULDBLOCK
             ? "it is in use by " + holderOf(info) + "; a state folder takes one run at a time"
             : "it cannot be locked: " + std::string(std::strerror(code))));
  }
}

StateFolder::Root::Root(const std::string& named, bool keep) {
  if (!named.empty()) {
    path = fs::absolute(named).string();
    try {
      makeFolders(path);
    } catch (const std::exception& e) {
      throw StateFolderError("cannot make the state folder " + path + ": " + e.what());
    }
    return;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      (fs::path(base && *base ? base : "/tmp") / "controller-sim-XXXXXX").string();
  const std::string asked = pattern;  // mkdtemp fills it in even when it fails
  if (mkdtemp(&pattern[0]) == nullptr) {
    throw StateFolderError("cannot make a temporary state folder from " + asked + ": " +
                           std::strerror(errno));
  }
  path = pattern;
  temporary = true;
  removed = !keep;
}

StateFolder::Root::~Root() {
  if (!removed) return;
  boost::system::error_code ignored;
  fs::remove_all(path, ignored);
}

StateFolder::StateFolder(const std::string& named, bool keep)
    : root_(named, keep),
      lock_(root_.path),
      temp_((fs::path(root_.path) / "tmp").string()),
      settings_((fs::path(root_.path) / "settings").string()),
      store_((fs::path(root_.path) / "fileserver").string()),
      kep_((fs::path(root_.path) / "kep").string()),
      locked_((fs::path(root_.path) / "locked").string()) {
  try {
    recovered_ = recoverSettings(settings_);
  } catch (const std::exception& e) {
    throw StateFolderError("cannot clear the state folder " + root_.path + ": " + e.what());
  }
  const auto partial = [](const std::string& name) { return isScratchName(name, kPartialPrefix); };
  removeUnfinished(temp_, partial, recovered_);
  removeUnfinished(store_, partial, recovered_);
  removeUnfinished(kep_, partial, recovered_);
  // A setting being written, and the record of a swap of the settings.
  const auto written = [](const std::string& name) { return isScratchName(name, kWritePrefix); };
  removeUnfinished(settings_, written, recovered_);
  removeUnfinished(root_.path, written, recovered_);
  for (const std::string* folder : {&temp_, &settings_, &store_, &kep_, &locked_}) {
    try {
      makeFolders(*folder);
    } catch (const std::exception& e) {
      throw StateFolderError("cannot use the state folder " + root_.path + ": " + e.what());
    }
  }
}

}  // namespace zpx_sim

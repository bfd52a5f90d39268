#include "state_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "backup_archive.h"
#include "file_io.h"
#include "settings_store.h"
#include "text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

// Removes what in `folder` has a name that `ours` says unfinished work of
// this program has.
template <typename Ours>
void removeUnfinished(const std::string& folder, Ours&& ours, std::vector<std::string>& done) {
  if (!fs::is_directory(folder)) return;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (ours(entry.path().filename().string())) found.push_back(entry.path());
  }
  for (const fs::path& path : found) done.push_back(removeLeftover(path.string()));
}

// Who holds the lock on `fd`: the process ID its holder wrote into the file,
// with the program's name where /proc tells it. The holder writes it just
// after it got the lock, so a second run may have to wait a moment for it.
std::string holderOf(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char text[32];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (pid.size() > 1 && pid.back() == '\n' && std::all_of(pid.begin(), pid.end() - 1, [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      const std::string number = pid.substr(0, pid.size() - 1);
      std::string program;
      std::getline(std::ifstream("/proc/" + number + "/comm"), program);
      return "process " + number + (program.empty() ? "" : " (" + escapeText(program) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "another process";
}

}  // namespace

FolderLock::FolderLock(const std::string& folder)
    // Never through a link: the file is truncated once it is locked.
    : fd_(::open((fs::path(folder) / kLockFileName).c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
  struct stat info;
  if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::string why = fd_.get() < 0 ? std::strerror(errno) : "it is not a regular file";
    throw StateFolderError("cannot lock the state folder " + folder + ": " +
                           (fs::path(folder) / kLockFileName).string() + ": " + why);
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    throw StateFolderError("cannot use the state folder " + folder + ": " +
                           (code == EWOULDBLOCK ? "it is in use by " + holderOf(fd_.get()) +
                                                      "; a state folder takes one run at a time"
                                                : std::strerror(code)));
  }
  // The holder's process ID, for a second run to name. Not being able to
  // write it (a full disk) leaves the lock as it is.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_.get(), pid.data(), pid.size(), 0);
  }
}

StateFolder::Root::Root(const std::string& named, bool keep) {
  if (!named.empty()) {
    path = fs::absolute(named).string();
    boost::system::error_code made;
    fs::create_directories(path, made);
    boost::system::error_code ignored;
    if (!fs::is_directory(path, ignored)) {
      // Said of the file in the way, where one is: the library's own text
      // for it ("File exists") names neither it nor the problem.
      std::string why = made ? made.message() : "it is not a folder";
      for (fs::path up = path; !up.empty(); up = up.parent_path()) {
        const fs::file_status status = fs::symlink_status(up, ignored);
        if (!fs::exists(status)) continue;
        if (!fs::is_directory(fs::status(up, ignored))) {
          why = up == fs::path(path) ? "it is not a folder" : up.string() + " is not a folder";
        }
        break;
      }
      throw StateFolderError("cannot make the state folder " + path + ": " + why);
    }
    return;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      (fs::path(base && *base ? base : "/tmp") / "controller-sim-XXXXXX").string();
  if (mkdtemp(&pattern[0]) == nullptr) {
    throw StateFolderError("cannot make a temporary state folder from " + pattern);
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
  recovered_ = recoverSettings(settings_);
  const auto partial = [](const std::string& name) { return isScratchName(name, kPartialPrefix); };
  removeUnfinished(temp_, partial, recovered_);
  removeUnfinished(store_, partial, recovered_);
  removeUnfinished(kep_, partial, recovered_);
  // A setting being written.
  removeUnfinished(
      settings_, [](const std::string& name) { return isScratchName(name, kWritePrefix); },
      recovered_);
  for (const std::string* folder : {&temp_, &settings_, &store_, &kep_, &locked_}) {
    fs::create_directories(*folder);
  }
}

}  // namespace zpx_sim

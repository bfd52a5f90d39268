/*
 * Replaces, copies, links, reads and lists files for a simulator so that failure of the system
 * calls can be rehearsed. The wrappers in sys pass through faulted(), which asks the process-wide
 * FaultPlan first, then runs the hook, then makes the real call. Writers fill a TemporaryFile
 * beside the target and call place(), which renames it over the target, so a write that breaks off
 * leaves the old file standing. Failures leave as StorageError with the errno value, and
 * destructors close descriptors and remove leftovers. Calls written with a bare :: bypass both
 * plan and hook.
 */
#include "archive/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "text/text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

// One rule of a fault plan.
struct FaultRule {
  // Compared with the literal that a wrapper hands to faulted(). The parser does not check it, so
  // a misspelt name gives a rule that never matches.
  std::string call;
  long occurrence = 0;  // 0: every call
  int error = 0;        // 0: kill
};

// Returns 0 for an unknown name, which works as "not found" because no errno constant is 0.
int errnoNamed(const std::string& name) {
  static const std::pair<const char*, int> kNames[] = {
      {"EIO", EIO},       {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOSPC", ENOSPC},
      {"EINVAL", EINVAL}, {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT},
      {"EROFS", EROFS},   {"EXDEV", EXDEV},   {"EBUSY", EBUSY},   {"EAGAIN", EAGAIN},
      {"EDQUOT", EDQUOT}, {"ENOMEM", ENOMEM}, {"ELOOP", ELOOP},   {"ENOTDIR", ENOTDIR},
      {"EISDIR", EISDIR}, {"ENXIO", ENXIO},   {"ENOSYS", ENOSYS}, {"ENOTSUP", ENOTSUP},
  };
  for (const auto& [text, code] : kNames) {
    if (name == text) return code;
  }
  return 0;
}

// Splits the plan at commas and each piece at its first two colons. "fsync:2:EIO" has colons at 5
// and 7, giving call "fsync", count "2" and error EIO: the second fsync fails and the others are
// made. Empty pieces are skipped, and an empty plan gives no rules.
std::vector<FaultRule> parseFaultPlan(const std::string& plan) {
  std::vector<FaultRule> rules;
  std::size_t at = 0;
  while (at < plan.size()) {
    std::size_t end = plan.find(',', at);
    if (end == std::string::npos) end = plan.size();
    const std::string text = plan.substr(at, end - at);
    // For the last piece end is plan.size(), so this steps past the end and stops the loop.
    at = end + 1;
    if (text.empty()) continue;
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
      throw std::invalid_argument("a fault is CALL:N:WHAT, not \"" + text + "\"");
    }
    FaultRule rule;
    rule.call = text.substr(0, first);
    const std::string count = text.substr(first + 1, second - first - 1);
    const std::string what = text.substr(second + 1);
    if (count != "*") {
      // The order matters: std::stol runs only on one to nine digits, so it can neither throw nor
      // overflow. "0" and "000" are refused because 0 already stands for "*" in the rule.
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
          count.size() > 9 || std::stol(count) == 0) {
        throw std::invalid_argument("the count of the fault \"" + text +
                                    "\" is not * or a number from 1");
      }
      rule.occurrence = std::stol(count);
    }
    // The error is assigned inside the condition. For "kill" the lookup is skipped and error stays
    // 0, the value that before() takes as the order to end the process.
    if (what != "kill" && (rule.error = errnoNamed(what)) == 0) {
      throw std::invalid_argument("the fault \"" + text + "\" names no error this plan knows");
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The fault plan and how often each call was made since it was set.
class FaultPlan {
 public:
  static FaultPlan& instance() {
    static FaultPlan plan;
    return plan;
  }

  // Counting starts afresh with each plan, so "the 2nd call" means the second since this point.
  void set(std::vector<FaultRule> rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
    counts_.clear();
    active_ = !rules_.empty();
  }

  // The error the call is to fail with, or 0 to make it; ends the process
  // where the plan says so.
  int before(const char* call) {
    // Without rules this returns before taking the lock, and nothing is counted.
    if (!active_) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const long count = ++counts_[call];
    // The first matching rule decides. With "read:*:EIO,read:3:EINTR" the third read fails with
    // EIO, since the earlier rule already covers it.
    for (const FaultRule& rule : rules_) {
      if (rule.call != call || (rule.occurrence != 0 && rule.occurrence != count)) continue;
      const std::string what = rule.error == 0 ? "kill" : std::strerror(rule.error);
      const std::string line =
          "controller-sim: fault: " + rule.call + " #" + std::to_string(count) + ": " + what + "\n";
      // Written straight to the system: sys::write would enter before() again and wait for mutex_,
      // which this thread already holds.
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
      // SIGKILL cannot be caught, so no destructor runs and temporary files stay on disk, as after
      // a real crash.
      if (rule.error == 0) ::kill(::getpid(), SIGKILL);
      return rule.error;
    }
    return 0;
  }

 private:
  // Runs once, at the first use of instance(), so later changes to the environment variable have
  // no effect. A plan that cannot be parsed ends the process with status 2 instead of running
  // without the faults asked for.
  FaultPlan() {
    if (const char* plan = std::getenv("ZPX_SIM_FAULTS")) {
      try {
        rules_ = parseFaultPlan(plan);
        active_ = !rules_.empty();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "controller-sim: ZPX_SIM_FAULTS: %s\n", e.what());
        std::exit(2);
      }
    }
  }

  // Guards rules_ and counts_. active_ is atomic because before() reads it without the lock.
  std::mutex mutex_;
  std::atomic<bool> active_{false};
  std::vector<FaultRule> rules_;
  std::map<std::string, long> counts_;
};

// Holds the one hook of the process; an empty function means there is none.
std::function<void(const char*)>& callHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

// Makes the call `made` unless the plan fails it: then -1 (or `failed`) with
// errno set.
template <typename Result, typename Made>
Result faulted(const char* call, Result failed, Made&& made) {
  if (const int error = FaultPlan::instance().before(call)) {
    errno = error;
    return failed;
  }
  if (callHook()) callHook()(call);
  return made();
}

// Takes the code as a value because building the message may itself change errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int code) {
  throw StorageError(what + " " + path + ": " + std::strerror(code), code);
}

std::string folderOf(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

// A temporary file made beside a target; removed by the destructor unless it
// was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& target, const std::string& prefix) {
    const fs::path folder = fs::path(target).parent_path();
    // The file must lie in the target's own folder, since rename() cannot cross file systems.
    // Target "a/b.txt" with prefix "p-" gives the pattern "a/p-XXXXXX"; mkstemp then overwrites
    // the six X in place, so path_ holds the real name.
    path_ = ((folder.empty() ? fs::path(".") : folder) / (prefix + "XXXXXX")).string();
    fd_ = mkstemp(&path_[0]);
    if (fd_ < 0) fail("cannot make a temporary file for", target, errno);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(const char* data, std::size_t size) { writeAll(fd_, data, size, path_); }

  // Flushes (with kToDisk), closes and renames the file to `target`. With
  // kToDisk the rename is flushed too; where that fails, the file that was at
  // `target` (kept as a hard link beside it meanwhile, where the file system
  // has them) is put back, so that a failure leaves `target` as it was.
  void place(const std::string& target, Flush flush, const std::string& prefix) {
    // The content is flushed before the rename; otherwise a power cut could leave the target's
    // name on a file whose data never reached the disk.
    if (flush == Flush::kToDisk && sys::fsync(fd_) != 0) fail("cannot flush", path_, errno);
    const int closed = ::close(fd_);
    // Cleared before the result is checked: the number is given up even if close() failed, and the
    // destructor must not close a descriptor that another thread may have received since.
    fd_ = -1;
    if (closed != 0) fail("cannot close", path_, errno);
    if (flush != Flush::kToDisk) {
      if (sys::rename(path_.c_str(), target.c_str()) != 0)
        fail("cannot rename into", target, errno);
      placed_ = true;
      return;
    }
    const std::string folder = folderOf(target);
    // Opened first: the flush cannot then fail for want of a descriptor.
    Descriptor folderFd(sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) fail("cannot open", folder, errno);
    // Reserves a name for the second link to the old file. Its destructor removes that link when
    // place() returns; after an undo the name is already gone, which is no error there.
    ScratchPath kept((fs::path(folder) / (prefix + "XXXXXX")).string(), ScratchPath::Kind::kFile);
    const bool hadOld = sys::link(target.c_str(), kept.path().c_str()) == 0;
    // Nothing at `target`, or a file system without hard links (whose old
    // file cannot be put back).
    const bool none = !hadOld && errno == ENOENT;
    // Three cases go on: the old file was linked, there was none (ENOENT), or links are not
    // possible here. Any other error stops before the target is touched.
    if (!hadOld && !none && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
      fail("cannot keep the file that is at", target, errno);
    }
    if (sys::rename(path_.c_str(), target.c_str()) != 0) fail("cannot rename into", target, errno);
    placed_ = true;
    // EINVAL means that this file system cannot flush a folder, so it counts as success. In a
    // fresh process the plan "fsync:2:EIO" fails this call on the first flushed write, the file's
    // own flush being number 1.
    if (sys::fsync(folderFd.get()) == 0 || errno == EINVAL) return;
    const int code = errno;
    // An old file is renamed back over the new one; where there was none, the new one is removed.
    // If neither is possible, the plain flush error is thrown and the new file stays in place.
    const bool undone = hadOld ? sys::rename(kept.path().c_str(), target.c_str()) == 0
                               : none && ::unlink(target.c_str()) == 0;
    if (!undone) fail("cannot flush", folder, code);
    [[maybe_unused]] const int again = ::fsync(folderFd.get());
    throw StorageError(
        "cannot flush " + folder + ": " + std::strerror(code) + "; " + target + " is as it was",
        code);
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

}  // namespace

// The plan is parsed before set() is called, so a malformed one throws and leaves the current plan
// and its counts in force.
void setFaultPlan(const std::string& plan) { FaultPlan::instance().set(parseFaultPlan(plan)); }

void setCallHook(std::function<void(const char* call)> hook) { callHook() = std::move(hook); }

namespace sys {

int open(const char* path, int flags, mode_t mode) {
  return faulted("open", -1, [&] { return ::open(path, flags, mode); });
}
int openat(int folder, const char* name, int flags, mode_t mode) {
  return faulted("openat", -1, [&] { return ::openat(folder, name, flags, mode); });
}
DIR* opendir(const char* path) {
  return faulted("opendir", static_cast<DIR*>(nullptr), [&] { return ::opendir(path); });
}
dirent* readdir(DIR* listing) {
  return faulted("readdir", static_cast<dirent*>(nullptr), [&] {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared here, after the hook has run, so that nothing stale is taken for an error.
    errno = 0;
    return ::readdir(listing);
  });
}
int fstatat(int folder, const char* name, struct stat* status, int flags) {
  return faulted("fstatat", -1, [&] { return ::fstatat(folder, name, status, flags); });
}
ssize_t read(int fd, void* into, std::size_t size) {
  return faulted("read", ssize_t{-1}, [&] { return ::read(fd, into, size); });
}
ssize_t write(int fd, const void* from, std::size_t size) {
  return faulted("write", ssize_t{-1}, [&] { return ::write(fd, from, size); });
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  // Shares the name "write" with write and pwrite, so the plan counts the three together.
  return faulted("write", ssize_t{-1}, [&] { return ::writev(fd, parts, count); });
}
ssize_t pwrite(int fd, const void* from, std::size_t size, off_t at) {
  return faulted("write", ssize_t{-1}, [&] { return ::pwrite(fd, from, size, at); });
}
int fsync(int fd) {
  return faulted("fsync", -1, [&] { return ::fsync(fd); });
}
int syncfs(int fd) {
  return faulted("syncfs", -1, [&] { return ::syncfs(fd); });
}
int rename(const char* from, const char* to) {
  return faulted("rename", -1, [&] { return ::rename(from, to); });
}
int exchange(const char* a, const char* b) {
  return faulted("exchange", -1, [&] {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    const int result =
        static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
    // Turns "no such call" and "not supported" into EINVAL, the code also given where the exchange
    // is not compiled in, so callers have one value to test.
    if (result != 0 && (errno == ENOSYS || errno == ENOTSUP)) errno = EINVAL;
    return result;
#else
    (void)a;
    (void)b;
    errno = EINVAL;
    return -1;
#endif
  });
}
int link(const char* from, const char* to) {
  return faulted("link", -1, [&] { return ::link(from, to); });
}
int mkdir(const char* path, mode_t mode) {
  return faulted("mkdir", -1, [&] { return ::mkdir(path, mode); });
}

}  // namespace sys

StorageError::StorageError(const std::string& what, int code)
    : std::runtime_error(what), code_(code) {}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// Lets the caller see the result of closing, which the destructor drops. fd_ is cleared even on
// failure, so the destructor does not close it again.
int Descriptor::close() {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

// Goes on after short writes: if 4 of 10 bytes are taken, the next call offers the remaining 6.
// Each round is a separate "write" to the fault plan, and size 0 makes no call.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = sys::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string readFile(const std::string& path) {
  Descriptor fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = fd.get() < 0 ? errno : EISDIR;
    // These codes share one message but keep their own number, so a caller can still tell a
    // missing file from a folder.
    if (code == ENOENT || code == EISDIR || code == ENOTDIR) {
      throw StorageError("no file at " + path, code);
    }
    fail("cannot open", path, code);
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    // Reads until 0 bytes come back and does not rely on the size from fstat, so a file that grows
    // meanwhile is still read to its end.
    const ssize_t n = sys::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

void writeFile(const std::string& path, const std::string& content, Flush flush) {
  // ".#" makes the temporary name one that no setting key can have; it does
  // not grow with the file's name, so a name as long as a file system allows
  // can be written.
  TemporaryFile temp(path, kWritePrefix);
  temp.write(content.data(), content.size());
  temp.place(path, flush, kWritePrefix);
}

void copyFileDurably(const std::string& from, const std::string& to, const std::string& tempPrefix,
                     Flush flush) {
  Descriptor in(sys::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("cannot open", from, errno);
  struct stat info;
  if (::fstat(in.get(), &info) != 0) fail("cannot read", from, errno);
  if (!S_ISREG(info.st_mode)) fail("cannot copy", from, EISDIR);
  TemporaryFile temp(to, tempPrefix);
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t n = sys::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", from, errno);
    }
    if (n == 0) break;
    temp.write(buffer.data(), static_cast<std::size_t>(n));
  }
  temp.place(to, flush, tempPrefix);
}

// After a successful link both names are the same file, so writing into one in place changes the
// other. Neither way flushes anything; a caller that needs durability must do that itself.
void linkOrCopy(const std::string& from, const std::string& to) {
  struct stat info;
  if (::stat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw StorageError("no file at " + from, ENOENT);
  }
  if (sys::link(from.c_str(), to.c_str()) == 0) return;
  // These errors say that a link cannot be made here, such as across file systems (EXDEV) or past
  // the link limit (EMLINK). Others, among them EEXIST for an occupied `to`, are thrown.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
    fail("cannot link", to, errno);
  }
  copyFileDurably(from, to, kPartialPrefix, Flush::kNo);
}

// The pattern must end in the six X that mkstemp and mkdtemp require. A folder exists once this
// returns, while for a file only a name is left, with nothing there.
ScratchPath::ScratchPath(std::string pattern, Kind kind, Report report)
    : path_(pattern), report_(std::move(report)) {
  if (kind == Kind::kFolder) {
    if (mkdtemp(&path_[0]) == nullptr) {
      path_.clear();
      fail("cannot make a folder like", pattern, errno);
    }
    return;
  }
  // A unique name: made as an empty file, then given up so that the owner
  // can create (or link) the file there.
  const int fd = mkstemp(&path_[0]);
  if (fd < 0) {
    path_.clear();
    fail("cannot make a file like", pattern, errno);
  }
  ::close(fd);
  ::unlink(path_.c_str());
}

ScratchPath::~ScratchPath() {
  if (path_.empty()) return;
  boost::system::error_code error;
  fs::remove_all(path_, error);
  if (!error || !report_) return;
  // An exception that left the destructor would end the process, and both building the text and
  // the report may throw.
  try {
    report_("could not remove " + quoted(path_) + " (" + error.message() +
            "); it stays until the next start");
  } catch (...) {
    // Nothing more can be said; the next start clears it all the same.
  }
}

// Tells whether a name has the form mkstemp or mkdtemp gives: the prefix and six ASCII letters or
// digits. With prefix "p-", "p-aB3xY9" (2 + 6 characters) matches and "p-aB3xY" does not.
bool isScratchName(const std::string& name, const std::string& prefix) {
  constexpr std::size_t kUnique = 6;
  if (name.size() != prefix.size() + kUnique || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Makes created, renamed or removed names in the folder durable; flushing a file does not cover
// its entry in the folder. EINVAL is accepted as in place().
void syncFolder(const std::string& folder) {
  Descriptor fd(sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", folder, errno);
  if (sys::fsync(fd.get()) != 0 && errno != EINVAL) fail("cannot flush", folder, errno);
}

FileSystemFlush::FileSystemFlush(const std::string& folder)
    : folder_(folder), fd_(sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_.get() < 0) fail("cannot open", folder, errno);
}

// Flushes the whole file system that holds the folder, so one call can cover many files written
// without a flush. Unlike syncFolder, it lets no error pass.
void FileSystemFlush::flush() {
  if (sys::syncfs(fd_.get()) != 0) fail("cannot flush the file system of", folder_, errno);
}

void makeFolders(const std::string& folder) {
  if (folder.empty()) return;
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  const fs::path parent = fs::path(folder).parent_path();
  // Parents come first, so an error names the outermost path in the way. The comparison stops the
  // recursion at a path that is its own parent.
  if (!parent.empty() && parent != fs::path(folder)) makeFolders(parent.string());
  if (sys::mkdir(folder.c_str(), 0777) == 0) return;
  const int code = errno;
  if (code == EEXIST) {
    struct stat link;
    // Also reached with a trailing slash: for "a/b/" the recursion has already made "a/b", so
    // mkdir reports EEXIST.
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;  // made meanwhile
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      throw StorageError(
          "cannot make the folder " + folder + ": it is a symbolic link that points to no folder",
          ENOTDIR);
    }
    throw StorageError(
        "cannot make the folder " + folder + ": a file that is not a folder is there", ENOTDIR);
  }
  fail("cannot make the folder", folder, code);
}

std::vector<std::string> listFolder(const std::string& folder) {
  struct Closer {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, Closer> listing(sys::opendir(folder.c_str()));
  if (!listing) fail("cannot list the folder", folder, errno);
  std::vector<std::string> names;
  // Names keep the order the system gives them. A readdir failed by the plan also returns null,
  // and the errno check after the loop turns that into an exception instead of a short list.
  while (const dirent* entry = sys::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) fail("cannot list the folder", folder, errno);
  return names;
}

// Finds the errno value to pass on for a caught exception; those that carry no code, such as
// std::bad_alloc, count as EIO.
int errorNumber(const std::exception& failure) {
  if (const auto* storage = dynamic_cast<const StorageError*>(&failure)) return storage->code();
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    return system->code().value();
  }
  return EIO;
}

}  // namespace zpx_sim

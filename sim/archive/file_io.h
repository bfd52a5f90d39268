// The simulated controller's file work: whole-file reads and writes for small
// files, and the durable steps that keep a file whole across a failed or
// killed write: a temporary name in the target's folder, written, flushed to
// disk and renamed into place.
// Flushing to disk is asked for (Flush::kToDisk) where the files outlive the
// run; a temporary state folder, removed at exit, needs the whole-or-nothing
// renames but not the flushes.
// Failures throw StorageError, which carries the system error number.
// Thread-safety: functions only; callers must not write the same path at once.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zpx_sim {

enum class Flush { kNo, kToDisk };

// The name prefix of unfinished work (a file being uploaded, downloaded or
// copied, a request's copy of an archive, a snapshot of the settings).
constexpr const char* kPartialPrefix = ".partial-";

// The name prefix of a file being written by writeFile: ".#" and six letters
// or digits, a name that no setting key can have.
constexpr const char* kWritePrefix = ".#";

// A failed file operation: what() names the operation and the path, `code`
// is the system error number (errno).
class StorageError : public std::runtime_error {
 public:
  StorageError(const std::string& what, int code);
  int code() const { return code_; }

 private:
  int code_;
};

// A file descriptor, closed by the destructor unless given away.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close reports.
  int close();
  // Gives the descriptor away: the destructor leaves it open.
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// The whole content of a small regular file. Throws StorageError, with the
// text "no file at PATH" when there is none.
std::string readFile(const std::string& path);

// Writes the `size` bytes at `data` to the descriptor `fd`, whole, going on
// after short writes and interruptions. Throws StorageError naming `path`.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path);

// Replaces `path` by a file holding `content`: written under a temporary name
// beside it (kWritePrefix and six letters or digits, however long the name of
// `path`) and renamed into place, so that readers and hard links to the old
// file never see a partial one. With kToDisk the file and the rename are
// flushed; where the rename's flush fails, the old file is put back (it is
// kept as a hard link meanwhile, under the same kind of temporary name), so
// that a failure leaves `path` as it was.
void writeFile(const std::string& path, const std::string& content, Flush flush = Flush::kNo);

// Copies the regular file `from` to `to` whole or not at all: into a
// temporary file beside `to` whose name starts with `tempPrefix`, flushed to
// disk (with kToDisk), renamed into place, and the folder flushed (as
// writeFile does). A failed copy leaves `to` as it was and removes the
// temporary file. Works across file systems.
void copyFileDurably(const std::string& from, const std::string& to, const std::string& tempPrefix,
                     Flush flush);

// Makes `to` a hard link to the regular file `from`, or, where that cannot be
// (another file system), a copy of it, made under a kPartialPrefix name
// beside `to`. Throws StorageError ("no file at FROM"
// when there is none).
void linkOrCopy(const std::string& from, const std::string& to);

// A path owned for a while: the file or folder there (if any) is removed
// with the object. Made with a fresh unique name from `pattern`, which ends
// in "XXXXXX". What cannot be removed stays (the next start of a named state
// folder clears it) and is told to the object's Report, if it has one.
class ScratchPath {
 public:
  enum class Kind { kFile, kFolder };
  // Hears a line that names what could not be removed and why. Must not
  // throw.
  using Report = std::function<void(const std::string& line)>;
  // A file is only named (nothing is created); a folder is made.
  ScratchPath(std::string pattern, Kind kind, Report report = {});
  ~ScratchPath();
  ScratchPath(const ScratchPath&) = delete;
  ScratchPath& operator=(const ScratchPath&) = delete;
  const std::string& path() const { return path_; }
  // Gives up the path: the destructor leaves what is there.
  void release() { path_.clear(); }

 private:
  std::string path_;
  Report report_;
};

// Whether `name` is one that a unique name made from `prefix` + "XXXXXX" can
// have (by ScratchPath or a temporary file): the prefix and six
// letters or digits. Only such names are cleared as leftovers.
bool isScratchName(const std::string& name, const std::string& prefix);

// Flushes the folder's entries (a rename or a new file in it) to disk.
void syncFolder(const std::string& folder);

// One flush to disk for many files: everything written on the file system
// that holds `folder` (syncfs), at the cost of about one file's flush however
// many there are. Made before the files are written, it reports a failed
// write-back of any of them, also one that happened before flush() was
// called. Throws StorageError.
class FileSystemFlush {
 public:
  explicit FileSystemFlush(const std::string& folder);
  void flush();

 private:
  std::string folder_;
  Descriptor fd_;
};

// A StorageError's number, or for any other failure EIO.
int errorNumber(const std::exception& failure);

// Makes `folder` and the folders above it that are missing. Throws
// StorageError naming the first path that is not a folder and why: a file, a
// symbolic link that points to nothing, or the system's reason.
void makeFolders(const std::string& folder);

// The names in `folder` (without "." and ".."), in the folder's own order.
// Throws StorageError naming the folder for any error of the listing,
// also one partway through it.
std::vector<std::string> listFolder(const std::string& folder);

// The system calls of the file work, made through one seam so that tests can
// make any of them fail or kill the process at it. A fault plan is a list of
// rules "CALL:N:WHAT", separated by commas: the Nth call (counted from the
// start of the process, or "*" for every one) of CALL fails with the errno
// WHAT (a name such as EIO or EMFILE), or with WHAT "kill" the process ends
// by SIGKILL just before the call is made. The calls: open, openat,
// opendir, readdir, fstatat, read, write, fsync, syncfs, rename, exchange
// (renameat2's RENAME_EXCHANGE), link and mkdir. A fault that fires is told
// on standard error ("controller-sim: fault: CALL #N: WHAT"), so that a test
// can tell which calls a run makes.
// controller-sim takes its plan from the environment variable
// ZPX_SIM_FAULTS at its first file work; a test in the same process sets it
// with setFaultPlan while no file work runs.
namespace sys {
int open(const char* path, int flags, mode_t mode = 0);
int openat(int folder, const char* name, int flags, mode_t mode = 0);
DIR* opendir(const char* path);
// Sets errno to 0 at the end of the folder, so that an error shows.
dirent* readdir(DIR* listing);
int fstatat(int folder, const char* name, struct stat* status, int flags);
ssize_t read(int fd, void* into, std::size_t size);
ssize_t write(int fd, const void* from, std::size_t size);
// Both fail as "write" does in the fault plan.
ssize_t writev(int fd, const struct iovec* parts, int count);
ssize_t pwrite(int fd, const void* from, std::size_t size, off_t at);
int fsync(int fd);
int syncfs(int fd);
int rename(const char* from, const char* to);
// Exchanges the two paths in one step; -1 with EINVAL where the system or the
// file system cannot.
int exchange(const char* a, const char* b);
int link(const char* from, const char* to);
int mkdir(const char* path, mode_t mode);
}  // namespace sys

// Replaces the fault plan (see namespace sys); throws std::invalid_argument
// for a rule it cannot read. An empty plan makes no faults.
void setFaultPlan(const std::string& plan);

// Calls `hook` with the call's name before each call of namespace sys (after
// the fault plan has let it be made), for a test in the same process to act
// on the files meanwhile; an empty one ends that. Set while no file work
// runs.
void setCallHook(std::function<void(const char* call)> hook);

// The buffer size of every streamed copy.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

}  // namespace zpx_sim

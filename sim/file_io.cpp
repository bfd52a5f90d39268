/*
 * Reads, writes, copies and links files through POSIX calls, and turns failures into StorageError
 * exceptions that carry an errno value. New content never goes straight into its target: it is
 * written to a temporary file in the same folder, optionally flushed, then renamed over the
 * target, so a reader opening the target sees either the old content or the whole new one. With
 * kToDisk the folder is synced last, after the rename. Destructors close descriptors and remove
 * temporary paths, so an exception partway leaves cleanup to them.
 */
#include "file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;

[[noreturn]] void fail(const std::string& what, const std::string& path, int code) {
  throw StorageError(what + " " + path + ": " + std::strerror(code), code);
}

std::string folderOf(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  // A bare name has no parent, and an empty path cannot be opened, so "a/b.txt" gives "a" while
  // "b.txt" gives ".".
  return folder.empty() ? "." : folder.string();
}

// A temporary file made beside a target; removed by the destructor unless it
// was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& target, const std::string& prefix) {
    const fs::path folder = fs::path(target).parent_path();
    // The file must share the target's folder because rename cannot move a file between file
    // systems.
    path_ = ((folder.empty() ? fs::path(".") : folder) / (prefix + "XXXXXX")).string();
    // mkstemp overwrites the six X's in place, so path_ then holds the real name. The file is
    // created with owner-only access, which the target keeps after the rename.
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

  // Flushes (with kToDisk), closes and renames the file to `target`.
  void place(const std::string& target, Flush flush) {
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content.
    if (flush == Flush::kToDisk && ::fsync(fd_) != 0) fail("cannot flush", path_, errno);
    const int closed = ::close(fd_);
    // Cleared before the result is checked, so the destructor does not close the same number again
    // when the next line throws.
    fd_ = -1;
    if (closed != 0) fail("cannot close", path_, errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot rename into", target, errno);
    // Set only after the rename succeeds; on an earlier throw the destructor still unlinks the
    // temporary file.
    placed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

}  // namespace

StorageError::StorageError(const std::string& what, int code)
    : std::runtime_error(what), code_(code) {}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int Descriptor::close() {
  const int result = ::close(fd_);
  // Forgotten even when closing failed, since the number may already belong to another file and
  // the destructor must not close it.
  fd_ = -1;
  return result;
}

// One write may accept only part of the data: if 60 of 100 bytes go through, the loop advances by
// 60 and tries the other 40. A call interrupted by a signal is repeated with nothing advanced.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string readFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  // Opening a directory for reading succeeds, so the file type has to be checked too; an opened
  // path that is not a regular file is reported as EISDIR.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = fd.get() < 0 ? errno : EISDIR;
    if (code == ENOENT || code == EISDIR || code == ENOTDIR) {
      throw StorageError("no file at " + path, code);
    }
    fail("cannot open", path, code);
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    // Zero bytes means end of file; an empty file therefore gives an empty string, not an error.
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
  temp.place(path, flush);
  // The rename changes the folder, not the file, so the folder needs its own sync for the new name
  // to survive a crash.
  if (flush == Flush::kToDisk) syncFolder(folderOf(path));
}

void copyFileDurably(const std::string& from, const std::string& to, const std::string& tempPrefix,
                     Flush flush) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("cannot open", from, errno);
  struct stat info;
  if (::fstat(in.get(), &info) != 0) fail("cannot read", from, errno);
  if (!S_ISREG(info.st_mode)) fail("cannot copy", from, EISDIR);
  // Made only after the source has passed its checks, so a bad source leaves nothing beside the
  // target.
  TemporaryFile temp(to, tempPrefix);
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", from, errno);
    }
    if (n == 0) break;
    temp.write(buffer.data(), static_cast<std::size_t>(n));
  }
  temp.place(to, flush);
  if (flush == Flush::kToDisk) syncFolder(folderOf(to));
}

void linkOrCopy(const std::string& from, const std::string& to) {
  struct stat info;
  if (::stat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw StorageError("no file at " + from, ENOENT);
  }
  // On success both names share one file, so a later in-place change through either name shows in
  // both.
  if (::link(from.c_str(), to.c_str()) == 0) return;
  // These codes mean a hard link is not possible here, for example across file systems (EXDEV),
  // and lead to a copy. Other codes, such as EEXIST for a target already present, are thrown.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
    fail("cannot link", to, errno);
  }
  // With kNo nothing is forced to disk here, just as after a successful link.
  copyFileDurably(from, to, kPartialPrefix, Flush::kNo);
}

// The pattern must end in "XXXXXX", which is replaced in path_; the pattern itself stays unchanged
// for the error message.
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
  // This overload reports through the error code instead of throwing. A path that no longer exists
  // is no error, so the owner may have moved it away or never created it.
  fs::remove_all(path_, error);
  if (!error || !report_) return;
  // An exception leaving a destructor would end the program, so whatever the report throws is
  // swallowed.
  try {
    report_("could not remove " + quoted(path_) + " (" + error.message() +
            "); it stays until the next start");
  } catch (...) {
    // Nothing more can be said; the next start clears it all the same.
  }
}

// Accepts the prefix plus exactly six ASCII letters or digits, the form that a filled-in "XXXXXX"
// takes. With prefix "tmp-", "tmp-aB3x9Z" passes, while "tmp-aB3x9" is too short and "tmp-aB3.9Z"
// has a dot.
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

void syncFolder(const std::string& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", folder, errno);
  // EINVAL is tolerated because some file systems do not support fsync on a folder.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("cannot flush", folder, errno);
}

FileSystemFlush::FileSystemFlush(const std::string& folder)
    : folder_(folder), fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_.get() < 0) fail("cannot open", folder, errno);
}

void FileSystemFlush::flush() {
  // syncfs flushes the whole file system that holds the open folder, so one call covers many files
  // written there without their own flush.
  if (::syncfs(fd_.get()) != 0) fail("cannot flush the file system of", folder_, errno);
}

// Exceptions that carry no code of their own are given EIO, so the caller always gets a number.
int errorNumber(const std::exception& failure) {
  if (const auto* storage = dynamic_cast<const StorageError*>(&failure)) return storage->code();
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    return system->code().value();
  }
  return EIO;
}

}  // namespace zpx_sim

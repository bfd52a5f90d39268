/*
 * Keeps uploaded files in one folder and fails in the ways the module expects from the server.
 * Each interface call first checks whether the server is down, then turns the remote name into a
 * path, and only then touches the disk. Errors from the disk work are noted on the transcript and
 * rethrown as BootUDException, while a bad name or a missing stored file keeps its own exception
 * type.
 */
#include "servers/file_server.h"

#include <cerrno>
#include <stdexcept>

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <boost/filesystem.hpp>

#include "archive/file_io.h"

namespace zpx_sim {

namespace {

namespace fs = boost::filesystem;

}  // namespace

std::string FileServer::storePath(const std::string& remoteName) const {
  // Separators of both kinds are refused on every platform, so "a/b" and "..\\x" cannot name a
  // path outside the store's top level.
  if (remoteName.empty() || remoteName == "." || remoteName == ".." ||
      remoteName.find('/') != std::string::npos || remoteName.find('\\') != std::string::npos) {
    throw std::invalid_argument("the file server stores plain names only, not " +
                                quoted(remoteName));
  }
  return (fs::path(store_) / remoteName).string();
}

void FileServer::enter() const {
  std::optional<std::int32_t> down;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and thrown after it, so one call sees one consistent code.
    down = down_;
  }
  if (down) throw zel::dvcprx::zpx::BootUDException(*down);
}

[[noreturn]] void FileServer::storageFailed(const std::exception& failure) {
  transcript_.note(Party::kFileServer, failure.what());
  throw zel::dvcprx::zpx::BootUDException(errorNumber(failure));
}

void FileServer::downloadFile(const std::string& localPath, const std::string& remoteName) {
  enter();
  const std::string stored = storePath(remoteName);
  // Outside the try, so that the catch below cannot turn it into a storage failure.
  if (!fs::is_regular_file(stored)) throw zel::dvcprx::zpx::FileNotFoundException();
  try {
    const fs::path target(localPath);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    copyFileDurably(stored, localPath, kPartialPrefix, flush_);
  } catch (const std::exception& e) {
    storageFailed(e);
  }
}

void FileServer::uploadFile(const std::string& localPath, const std::string& remoteName) {
  enter();
  const std::string stored = storePath(remoteName);
  try {
    if (!fs::is_regular_file(localPath)) {
      // Thrown inside the try on purpose: a missing local file is noted and reported like a
      // storage failure.
      throw StorageError("the file server found no file to upload at " + quoted(localPath), ENOENT);
    }
    // Into a temporary file in the store, flushed and renamed: a failed or
    // killed upload leaves the stored file whole.
    copyFileDurably(localPath, stored, kPartialPrefix, flush_);
  } catch (const std::exception& e) {
    storageFailed(e);
  }
}

void FileServer::deleteFile(const std::string& remoteName) {
  enter();
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(stored)) throw zel::dvcprx::zpx::FileNotFoundException();
  try {
    fs::remove(stored);
  } catch (const std::exception& e) {
    storageFailed(e);
  }
}

void FileServer::setDown(std::optional<std::int32_t> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  down_ = code;
}

bool FileServer::holds(const std::string& remoteName) const {
  // Skips enter(), so a scenario can look into the store while the server is down.
  return fs::is_regular_file(storePath(remoteName));
}

// Also works while down; a file that is not there is no error, as fs::remove then just returns
// false.
void FileServer::remove(const std::string& remoteName) { fs::remove(storePath(remoteName)); }

}  // namespace zpx_sim

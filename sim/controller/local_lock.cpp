/*
 * Swaps a file for a folder with something in it, and back again. The path in locked_ is the
 * state: empty means unlocked, and hadFile_ remembers whether unlock has a file to put back.
 */
#include "controller/local_lock.h"

#include <boost/filesystem.hpp>

#include "archive/file_io.h"
#include "text/text.h"

namespace zpx_sim {

namespace fs = boost::filesystem;

namespace {

// Throws what a failed step of `local lock` or `unlock` did to `path`, in
// our words, with the system's reason.
void check(const boost::system::error_code& error, const std::string& what,
           const std::string& path) {
  if (error) {
    throw StorageError("cannot " + what + " " + quoted(path) + ": " + error.message(),
                       error.value());
  }
}

}  // namespace

std::string LocalLock::lock(const std::string& path) {
  if (!locked_.empty()) return "already locked: " + quoted(locked_);
  boost::system::error_code error;
  hadFile_ = fs::is_regular_file(path, error);
  // Removing a name that does not exist is no error, so a first lock passes here too.
  fs::remove(aside_, error);
  check(error, "clear the place for the locked file at", aside_);
  if (hadFile_) {
    fs::rename(path, aside_, error);
    check(error, "move aside the file to lock at", path);
  }
  makeFolders(path);
  writeFile((fs::path(path) / "in-use").string(), "");
  // Set last, so a step that throws leaves the lock reported as not held.
  locked_ = path;
  return std::string("locked ") + quoted(path) + (hadFile_ ? "" : " (no file was there)");
}

std::string LocalLock::unlock() {
  if (locked_.empty()) return "nothing is locked";
  boost::system::error_code error;
  // The folder goes first, since a file cannot be renamed onto a folder.
  fs::remove_all(locked_, error);
  check(error, "remove the folder that locks", locked_);
  if (hadFile_) {
    fs::rename(aside_, locked_, error);
    check(error, "put back the locked file at", locked_);
  }
  const std::string text = "unlocked " + quoted(locked_);
  locked_.clear();
  return text;
}

}  // namespace zpx_sim

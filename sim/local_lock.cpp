/*
 * Pairs lock and unlock around locked_, which is set once the swap is complete and cleared once it
 * is undone, so a throw midway leaves it as it was.
 */
#include "local_lock.h"

#include <boost/filesystem.hpp>

#include "file_io.h"
#include "text.h"

namespace zpx_sim {

namespace fs = boost::filesystem;

std::string LocalLock::lock(const std::string& path) {
  if (!locked_.empty()) return "already locked: " + quoted(locked_);
  hadFile_ = fs::is_regular_file(path);
  fs::remove(aside_);
  if (hadFile_) fs::rename(path, aside_);
  fs::create_directories(path);
  writeFile((fs::path(path) / "in-use").string(), "");
  locked_ = path;
  return std::string("locked ") + quoted(path) + (hadFile_ ? "" : " (no file was there)");
}

std::string LocalLock::unlock() {
  if (locked_.empty()) return "nothing is locked";
  // The folder has to go first, because a file cannot be renamed onto a folder.
  fs::remove_all(locked_);
  if (hadFile_) fs::rename(aside_, locked_);
  const std::string text = "unlocked " + quoted(locked_);
  locked_.clear();
  return text;
}

}  // namespace zpx_sim

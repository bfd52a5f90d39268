// The simulated controller's state folder and the paths in it:
//
//   <root>/tmp         the "TEMP" folder the module builds its local path in
//   <root>/settings    the controller's settings, one file a setting
//   <root>/fileserver  the boot-and-update/download server's store
//   <root>/kep         where the backup-restore server writes its backups
//   <root>/locked      where `local lock` keeps the file it stands in for
//
// A temporary folder is made fresh and removed with the object (unless kept);
// a folder named by the user is made when missing and always kept. Opening a
// kept folder first clears what a killed run left unfinished in it: files and
// folders named kPartialPrefix + XXXXXX in tmp, fileserver and kep (an
// archive being written among them), the settings of an interrupted restore
// (settings.partial-XXXXXX, settings.old-XXXXXX) and half-written settings
// (".#XXXXXX"); nothing else, however much its name looks alike.
//
// One run at a time: a folder is locked before anything in it is looked at
// or cleared, and stays locked until the object is gone (see FolderLock).
// Thread-safety: immutable once made.
#pragma once

#include <stdexcept>
#include <string>

#include "archive/file_io.h"

#include <vector>

namespace zpx_sim {

// The folder cannot be made. Reported like a usage error.
class StateFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exclusive lock on a folder: an flock on the folder itself, which the
// kernel lets go of when the process ends, however it ends, so that a killed
// run leaves no stale lock, and which nobody breaks by removing a file.
class FolderLock {
 public:
  // Throws StateFolderError at once when another process holds the folder,
  // naming the folder and that process (as the kernel tells it while the
  // lock is held, or as unknown), or when the folder cannot be opened or
  // locked. Nothing in the folder is changed.
  explicit FolderLock(const std::string& folder);

 private:
  Descriptor fd_;  // the lock goes with it
};

class StateFolder {
 public:
  // `named` empty: a fresh temporary folder under TMPDIR (or /tmp), removed
  // by the destructor unless `keep`. Throws StateFolderError, also when
  // another run holds the folder.
  StateFolder(const std::string& named, bool keep);
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  // Whether the destructor leaves the folder in place.
  bool kept() const { return !root_.removed; }
  // Whether it was made fresh, rather than named by the user.
  bool temporary() const { return root_.temporary; }

  const std::string& root() const { return root_.path; }
  const std::string& temp() const { return temp_; }
  const std::string& settings() const { return settings_; }
  const std::string& store() const { return store_; }
  const std::string& kep() const { return kep_; }
  const std::string& locked() const { return locked_; }

  // What the constructor cleared up, one line each.
  const std::vector<std::string>& recovered() const { return recovered_; }

 private:
  // Owns the folder itself, so that it is removed even when making the
  // paths in it fails.
  struct Root {
    Root(const std::string& named, bool keep);
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    std::string path;
    bool temporary = false;
    bool removed = false;  // a temporary folder that is not kept
  };

  Root root_;
  FolderLock lock_;  // before the clearing, and let go of before the root goes
  std::string temp_, settings_, store_, kep_, locked_;
  std::vector<std::string> recovered_;
};

}  // namespace zpx_sim

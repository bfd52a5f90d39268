#include "state_folder.h"

#include <stdlib.h>

#include <cstdlib>

#include <boost/filesystem.hpp>

#include "backup_archive.h"
#include "file_io.h"
#include "settings_store.h"
#include "transcript.h"

namespace zpx {
namespace sim {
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
  for (const fs::path& path : found) {
    fs::remove_all(path);
    done.push_back("removed the unfinished " + quoted(path.string()));
  }
}

}  // namespace

StateFolder::Root::Root(const std::string& named, bool keep) {
  if (!named.empty()) {
    path = fs::absolute(named).string();
    try {
      fs::create_directories(path);
    } catch (const std::exception& e) {
      throw StateFolderError("cannot make the state folder " + path + ": " + e.what());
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
  removeUnfinished(
      kep_, [](const std::string& name) { return isScratchName(name, "backup.zip."); }, recovered_);
  // A setting being written.
  removeUnfinished(
      settings_, [](const std::string& name) { return isScratchName(name, kWritePrefix); },
      recovered_);
  for (const std::string* folder : {&temp_, &settings_, &store_, &kep_, &locked_}) {
    fs::create_directories(*folder);
  }
}

}  // namespace sim
}  // namespace zpx

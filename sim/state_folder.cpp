#include "state_folder.h"

#include <stdlib.h>

#include <cstdlib>

#include <boost/filesystem.hpp>

#include "settings_store.h"
#include "transcript.h"

namespace zpx {
namespace sim {
namespace {

namespace fs = boost::filesystem;

// Removes what in `folder` has a name starting with `prefix`.
void removeUnfinished(const std::string& folder, const std::string& prefix,
                      std::vector<std::string>& done) {
  if (!fs::is_directory(folder)) return;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) {
      found.push_back(entry.path());
    }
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
  removeUnfinished(temp_, kPartialPrefix, recovered_);
  removeUnfinished(store_, kPartialPrefix, recovered_);
  removeUnfinished(kep_, kPartialPrefix, recovered_);
  removeUnfinished(kep_, "backup.zip.", recovered_);
  removeUnfinished(settings_, ".#", recovered_);
  for (const std::string* folder : {&temp_, &settings_, &store_, &kep_, &locked_}) {
    fs::create_directories(*folder);
  }
}

}  // namespace sim
}  // namespace zpx

#include "state_folder.h"

#include <stdlib.h>

#include <cstdlib>

#include <boost/filesystem.hpp>

namespace zpx {
namespace sim {
namespace {

namespace fs = boost::filesystem;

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
  for (const std::string* folder : {&temp_, &settings_, &store_, &kep_, &locked_}) {
    fs::create_directories(*folder);
  }
}

}  // namespace sim
}  // namespace zpx

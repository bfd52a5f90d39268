// The file work that keeps the simulated controller's data whole: the
// settings folder's swap where the file system cannot exchange two names in
// one step.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.h"
#include "settings_store.h"

namespace zpx {
namespace sim {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which then differs from the "old" or
// "new" a test expects.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted, because a directory iterator gives its entries in no particular order.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScratchPath made((fs::temp_directory_path() / "file-work-XXXXXX").string(),
                     ScratchPath::Kind::kFolder);
    root_ = made.path();
    // The folder is used for the whole test, while `made` ends with SetUp(); from here on
    // TearDown() does the removing.
    made.release();
    fs::create_directories(root_ / "settings");
    // The temporary stream closes at the end of the statement, so the content is written before a
    // test moves the folder.
    std::ofstream(root_ / "settings" / "mode") << "old";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

// Looking at the names in root_ shows that neither "new" nor any name used on the way is left
// behind.
TEST_F(FileWorkTest, SwapByRenamesPutsTheNewFolderInPlaceAndRemovesTheOld) {
  fs::create_directories(root_ / "new");
  std::ofstream(root_ / "new" / "mode") << "new";
  swapByRenames((root_ / "new").string(), (root_ / "settings").string());
  EXPECT_EQ(contentOf(root_ / "settings" / "mode"), "new");
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"settings"});
}

// The new folder does not exist, so it cannot be put in place. The old settings must then be back
// under their own name, with nothing beside them.
TEST_F(FileWorkTest, SwapByRenamesThatCannotPlaceTheNewFolderKeepsTheOldSettings) {
  try {
    swapByRenames((root_ / "missing").string(), (root_ / "settings").string());
    ADD_FAILURE() << "the swap of a missing folder succeeded";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.code(), ENOENT) << e.what();
  }
  EXPECT_EQ(contentOf(root_ / "settings" / "mode"), "old");
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"settings"});
}

}  // namespace
}  // namespace sim
}  // namespace zpx

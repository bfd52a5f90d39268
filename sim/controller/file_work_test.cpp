// The file work that keeps the simulated controller's data whole: the
// settings folder's swap where the file system cannot exchange two names in
// one step, and the clearing of leftovers in a named state folder, which
// removes what a killed run left and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/file_io.h"
#include "archive/settings_store.h"
#include "controller/state_folder.h"

namespace zpx_sim {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    made.release();
    fs::create_directories(root_ / "settings");
    std::ofstream(root_ / "settings" / "mode") << "old";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(FileWorkTest, SwapByRenamesPutsTheNewFolderInPlaceAndRemovesTheOld) {
  fs::create_directories(root_ / "new");
  std::ofstream(root_ / "new" / "mode") << "new";
  swapByRenames((root_ / "new").string(), (root_ / "settings").string());
  EXPECT_EQ(contentOf(root_ / "settings" / "mode"), "new");
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"settings"});
}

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

TEST_F(FileWorkTest, AReplacedSettingsFolderKeepsItsModeAndTheOldOneGoesWhenLetGo) {
  const fs::path settings = root_ / "settings";
  fs::permissions(settings, fs::perms(0750), fs::perm_options::replace);
  std::unique_ptr<ScratchPath> replaced = replaceSettings(
      settings.string(),
      [](const std::string& folder) { std::ofstream(fs::path(folder) / "mode") << "new"; },
      Flush::kToDisk);
  EXPECT_EQ(contentOf(settings / "mode"), "new");
  EXPECT_EQ(fs::status(settings).permissions(), fs::perms(0750));
  // The old settings stay beside, under a name the next start clears, until
  // the caller lets go of them.
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(contentOf(fs::path(replaced->path()) / "mode"), "old");
  replaced.reset();
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"settings"});
}

TEST_F(FileWorkTest, OpeningANamedStateFolderClearsOnlyTheLeftoversOfAKilledRun) {
  // Each folder with names that unfinished work had, and names alike that a
  // user may have put there.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"tmp", {".partial-a1B2c3"}},
      {"fileserver", {".partial-Xy9z00"}},
      {"kep", {".partial-q1w2e3"}},
      {"settings", {".#AbC123"}},
      {".", {"settings.partial-r5t6y7", "settings.old-u8i9o0"}},
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> alike{
      {"tmp", {".partial-notes.txt", ".partial-"}},
      {"fileserver", {".partial-backup.zip", "backup.zip"}},
      {"kep", {"backup.zip.orig", "backup.zip.bak-01", "backup.zip.k3l4m5", ".partial-12345"}},
      {"settings", {".#mode", ".#notes.txt~", "mode"}},
      {".", {"settings.old", "settings.partial-kept-by-hand", "settings.old-2024-01-01"}},
  };
  for (const auto* table : {&cases, &alike}) {
    for (const auto& [folder, names] : *table) {
      fs::create_directories(root_ / folder);
      for (const std::string& name : names) std::ofstream(root_ / folder / name) << "kept";
    }
  }
  const StateFolder state(root_.string(), false);
  for (const auto& [folder, names] : cases) {
    for (const std::string& name : names) {
      EXPECT_FALSE(fs::exists(root_ / folder / name)) << folder << "/" << name;
    }
  }
  for (const auto& [folder, names] : alike) {
    for (const std::string& name : names) {
      EXPECT_EQ(contentOf(root_ / folder / name), "kept") << folder << "/" << name;
    }
  }
  EXPECT_EQ(state.recovered().size(), 6u);
}

// A setting rewritten in place while a backup reads it: the read of
// `rewrites` reads of it is preceded by a rewrite with another value (the
// file's times then move on: the clock's tick is passed first).
struct ChangingRead {
  const char* name;
  int rewrites;       // how many of its reads a rewrite precedes
  const char* value;  // what the snapshot then holds, or nullptr
};

void PrintTo(const ChangingRead& c, std::ostream* os) { *os << c.name; }

class ChangingSettingTest : public FileWorkTest,
                            public ::testing::WithParamInterface<ChangingRead> {
 protected:
  void TearDown() override {
    setCallHook({});
    FileWorkTest::TearDown();
  }
};

TEST_P(ChangingSettingTest, IsReadAgainOrFailsByNameAndNeverStoredTorn) {
  const fs::path big = root_ / "settings" / "big";
  constexpr std::size_t kSize = 3 * kCopyBufferSize;
  std::ofstream(big, std::ios::binary) << std::string(kSize, 'a');
  const fs::path snapshot = root_ / "snapshot";
  fs::create_directories(snapshot);
  int reads = 0;
  int rewrites = 0;
  char next = 'b';
  // Before the second read of each attempt on the big setting (the one
  // setting of that size): what was read is then old, the rest new.
  setCallHook([&](const char* call) {
    if (std::string(call) != "read" || ++reads % 2 != 0 || rewrites == GetParam().rewrites) {
      return;
    }
    ++rewrites;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string value(kSize, next++);
    ASSERT_EQ(::pwrite(fd, value.data(), value.size(), 0), static_cast<ssize_t>(value.size()));
    ::close(fd);
  });
  const fs::path settings = root_ / "settings";
  // The big setting alone, so that every read is one of it.
  fs::remove(settings / "mode");
  try {
    snapshotSettings(settings.string(), snapshot.string());
    ASSERT_NE(GetParam().value, nullptr) << "a setting that always changed was stored";
    EXPECT_TRUE(contentOf(snapshot / "big") == std::string(kSize, *GetParam().value))
        << "the snapshot holds a value the setting never had";
  } catch (const StorageError& e) {
    ASSERT_EQ(GetParam().value, nullptr) << e.what();
    EXPECT_EQ(std::string(e.what()),
              "settings/big changed while it was read, 3 times in a row; the backup is not "
              "made, so that it holds no value the setting never had");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, ChangingSettingTest,
    ::testing::Values(ChangingRead{"Never", 0, "a"}, ChangingRead{"Once", 1, "b"},
                      ChangingRead{"Twice", 2, "c"}, ChangingRead{"Always", 100, nullptr}),
    [](const ::testing::TestParamInfo<ChangingRead>& info) { return info.param.name; });

// With folders of earlier restores that could not be removed beside it and
// no settings folder, a start puts back the one that the swap's record
// names, whatever the listing's order, and with no record guesses at none.
TEST_F(FileWorkTest, RecoveryPutsBackTheFolderTheSwapRecorded) {
  const fs::path settings = root_ / "settings";
  for (const bool recorded : {true, false}) {
    fs::remove_all(settings);
    for (const char* name : {"settings.old-0stale", "settings.old-zstale"}) {
      fs::create_directories(root_ / name);
      std::ofstream(root_ / name / "mode") << "stale";
    }
    fs::create_directories(root_ / "settings.old-Mreal1");
    std::ofstream(root_ / "settings.old-Mreal1" / "mode") << "real";
    if (recorded) {
      std::ofstream(root_ / "settings.journal") << "old=settings.old-Mreal1\n"
                                                << "new=settings.partial-Mnew01\n";
    }
    const std::vector<std::string> done = recoverSettings(settings.string());
    if (recorded) {
      EXPECT_EQ(contentOf(settings / "mode"), "real");
      EXPECT_EQ(namesIn(root_), std::vector<std::string>{"settings"});
    } else {
      EXPECT_FALSE(fs::exists(settings));
      ASSERT_EQ(done.size(), 1u);
      EXPECT_NE(done[0].find("no record says which of"), std::string::npos) << done[0];
      EXPECT_EQ(namesIn(root_),
                (std::vector<std::string>{"settings.old-0stale", "settings.old-Mreal1",
                                          "settings.old-zstale"}));
    }
  }
}

}  // namespace
}  // namespace zpx_sim

// controller-sim on a named state folder that something else stands in the
// way of: a second run on the same folder, a settings folder that is a mount
// point, a scratch folder that cannot be removed. Each runs controller-sim as
// a child process and checks what a user relies on: the other run's work is
// untouched, the settings are as they were, and what went wrong is said.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/target_command.h"

namespace {

namespace fs = std::filesystem;

// A child's exit status that says the machine does not allow what the test
// needs (a mount namespace); the child's output says why.
constexpr int kNotAllowed = 77;

// The backup's answer is held back, so that the run waits in its second
// transition, with its snapshot of the settings in kep/, until it is killed.
const char* const kHeldBackup =
    "request backup on\ntransition arm\nkep hold\ntimeout 3600\ntransition sleep\n"
    "expect completions 1\n";
const char* const kBackup =
    "timeout 120\nrequest backup on\ntransition arm\ntransition sleep\nexpect remote present\n";
const char* const kRestore =
    "timeout 120\nrequest restore on\ntransition idle\nexpect completions 1\n";

// The name /proc gives a run's process: controller-sim's own, or under an
// emulator the emulator's (as long as the kernel keeps a name: 15 bytes).
std::string runProgramName() {
  const std::vector<std::string> emulator = zpx_test::targetEmulator();
  return emulator.empty() ? "controller-sim"
                          : fs::path(emulator[0]).filename().string().substr(0, 15);
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path under `folder` with its size (0 for folders), in order.
std::string listing(const fs::path& folder) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    lines.push_back(entry.path().string() + " " +
                    std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Sets or clears the immutable attribute of a file; false where the file
// system or the process's privileges do not allow it.
bool setImmutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(base && *base ? base : "/tmp") / "state-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    state_ = root_ / "state";
    fs::create_directories(state_ / "settings");
  }

  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      if (entry.is_regular_file()) setImmutable(entry.path(), false);
    }
    fs::remove_all(root_, ignored);
  }

  void setting(const std::string& key, const std::string& value) {
    std::ofstream(state_ / "settings" / key, std::ios::binary) << value;
  }

  // Starts controller-sim on the state folder with `scenario`; `inChild`
  // runs in the child before it becomes controller-sim.
  // `options` stand in for "--module MODULE --state STATE" where given.
  pid_t start(const std::string& scenario, const std::function<void()>& inChild = {},
              std::vector<std::string> options = {}) {
    const int run = ++runs_;
    const fs::path file = root_ / ("run" + std::to_string(run) + ".scn");
    std::ofstream(file) << scenario;
    const fs::path log = root_ / ("run" + std::to_string(run) + ".log");
    if (options.empty()) options = {"--module", ZPX_MODULE_PATH, "--state", state_.string()};
    options.push_back(file.string());
    // Made before the fork: the child only duplicates descriptors and execs.
    const zpx_test::ExecStrings argv(zpx_test::targetCommand(ZPX_CONTROLLER_SIM, options));
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      if (inChild) inChild();
      ::execv(argv.get()[0], argv.get());
      ::_exit(127);
    }
    started_.push_back(pid);
    logs_[pid] = log;
    return pid;
  }

  // Waits for the child; its exit status (-1 when a signal ended it) and
  // output.
  std::pair<int, std::string> finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    started_.erase(std::find(started_.begin(), started_.end(), pid));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contentOf(logs_.at(pid))};
  }

  std::pair<int, std::string> run(const std::string& scenario,
                                  const std::function<void()>& inChild = {},
                                  const std::vector<std::string>& options = {}) {
    return finish(start(scenario, inChild, options));
  }

  // Waits until the output of the run `pid` holds `text`; false when it did
  // not within a minute.
  bool waitForOutput(pid_t pid, const std::string& text) const {
    for (int i = 0; i < 6000; ++i) {
      if (contentOf(logs_.at(pid)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The unfinished work in kep/ (a snapshot or a request's archive), or
  // nothing.
  fs::path scratchInKep() const {
    for (const auto& entry : fs::directory_iterator(state_ / "kep")) {
      if (entry.path().filename().string().rfind(".partial-", 0) == 0) return entry.path();
    }
    return {};
  }

  fs::path root_;
  fs::path state_;
  std::vector<pid_t> started_;
  std::map<pid_t, fs::path> logs_;
  int runs_ = 0;
};

TEST_F(StateFolderTest, ASecondRunOnAFolderInUseStopsAtOnceAndTouchesNothing) {
  setting("marker", "first");
  const pid_t first = start(kHeldBackup);
  // The snapshot is whole once the answer is held back.
  ASSERT_TRUE(waitForOutput(first, "kep: holding back backupCreated")) << contentOf(logs_[first]);
  const fs::path snapshot = scratchInKep();
  ASSERT_FALSE(snapshot.empty()) << "the first run made no snapshot";
  ASSERT_EQ(contentOf(snapshot / "marker"), "first");
  const std::string before = listing(state_);

  const auto [status, output] = run(kBackup);
  EXPECT_EQ(status, 2) << output;
  EXPECT_EQ(output, "controller-sim: cannot use the state folder " + state_.string() +
                        ": it is in use by process " + std::to_string(first) + " (" +
                        runProgramName() + "); a state folder takes one run at a time\n");
  EXPECT_EQ(listing(state_), before);

  // The kernel lets go of the lock of a killed run: the next run starts, and
  // clears what the killed one left.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(finish(first).first, -1);
  const auto [after, afterOutput] = run("expect remote absent\n");
  EXPECT_EQ(after, 0) << afterOutput;
  EXPECT_NE(afterOutput.find("state: removed the unfinished \"" + snapshot.string() + "\""),
            std::string::npos)
      << afterOutput;
}

// What is in the state folder does not make the lock: a file there that an
// earlier version locked, holding the ID of a run long gone (as it does
// until a new holder writes its own), is not believed, and removing it lets
// no second run in.
TEST_F(StateFolderTest, NoFileInTheFolderBreaksTheLockOrNamesAnotherHolder) {
  setting("marker", "first");
  const pid_t first = start(kHeldBackup);
  ASSERT_TRUE(waitForOutput(first, "kep: holding back backupCreated")) << contentOf(logs_[first]);
  const std::string refused = "controller-sim: cannot use the state folder " + state_.string() +
                              ": it is in use by process " + std::to_string(first) + " (" +
                              runProgramName() + "); a state folder takes one run at a time\n";
  std::ofstream(state_ / "controller-sim.lock") << "1\n";
  const auto [stale, staleOutput] = run(kBackup);
  EXPECT_EQ(stale, 2) << staleOutput;
  EXPECT_EQ(staleOutput, refused);
  fs::remove(state_ / "controller-sim.lock");
  const auto [removed, removedOutput] = run(kBackup);
  EXPECT_EQ(removed, 2) << removedOutput;
  EXPECT_EQ(removedOutput, refused);
}

// A state folder that cannot be used says what is wrong, with the path and
// the system's reason, in words of this program.
TEST_F(StateFolderTest, AStateFolderThatCannotBeUsedIsToldInOurWords) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& state)> make;
    std::vector<std::string> options;  // empty: --state STATE
    std::string message;
  };
  const fs::path state = state_;
  const std::string module = ZPX_MODULE_PATH;
  const Case cases[] = {
      {"settings is a file",
       [](const fs::path& s) {
         fs::remove_all(s / "settings");
         std::ofstream(s / "settings") << "x";
       },
       {},
       "controller-sim: cannot use the state folder " + state.string() +
           ": cannot make the folder " + (state / "settings").string() +
           ": a file that is not a folder is there\n"},
      {"settings is a dangling link",
       [](const fs::path& s) {
         fs::remove_all(s / "settings");
         fs::create_symlink("nowhere", s / "settings");
       },
       {},
       "controller-sim: cannot use the state folder " + state.string() +
           ": cannot make the folder " + (state / "settings").string() +
           ": it is a symbolic link that points to no folder\n"},
      {"state is a file",
       [](const fs::path& s) {
         fs::remove_all(s);
         std::ofstream(s) << "x";
       },
       {},
       "controller-sim: cannot make the state folder " + state.string() +
           ": cannot make the folder " + state.string() +
           ": a file that is not a folder is there\n"},
      {"no temporary folder",
       [](const fs::path&) { ::setenv("TMPDIR", "/nonexistent/tmp", 1); },
       {"--module", module},
       "controller-sim: cannot make a temporary state folder from "
       "/nonexistent/tmp/controller-sim-XXXXXX: " +
           std::string(std::strerror(ENOENT)) + "\n"},
      {"state cannot be listed",
       [](const fs::path&) { ::setenv("ZPX_SIM_FAULTS", "opendir:1:EACCES", 1); },
       {},
       "controller-sim: cannot clear the state folder " + state.string() +
           ": cannot list the folder " + state.string() + ": " + std::strerror(EACCES) + "\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "state");
    fs::create_directories(state_ / "settings");
    const auto [status, output] = run(
        "expect count restore 0\n", [&c, &state] { c.make(state); }, c.options);
    EXPECT_EQ(status, 2) << c.name << "\n" << output;
    // The fault plan tells its fault first.
    const std::size_t last = output.rfind("controller-sim: c");
    const std::string told = last == std::string::npos ? output : output.substr(last);
    EXPECT_EQ(told, c.message) << c.name << "\n" << output;
  }
}

// What stands at the old lock file's name, whatever it is, keeps no run
// out: the folder itself is locked.
TEST_F(StateFolderTest, WhatIsAtTheOldLockFilesNameDoesNotMatter) {
  for (const char* kind : {"dangling link", "link to a folder", "fifo"}) {
    const fs::path lock = state_ / "controller-sim.lock";
    fs::remove_all(lock);
    if (std::string(kind) == "dangling link") fs::create_symlink("nowhere", lock);
    if (std::string(kind) == "link to a folder") fs::create_symlink(".", lock);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    }
    const auto [status, output] = run(kBackup);
    EXPECT_EQ(status, 0) << kind << "\n" << output;
  }
}

// A module library named by a file name alone is that file, in the working
// folder, not one on the library search path.
TEST_F(StateFolderTest, AModuleNamedWithoutASlashIsLoadedFromTheWorkingFolder) {
  const fs::path library = fs::path(ZPX_MODULE_PATH);
  const fs::path folder = library.parent_path();
  const auto [status, output] =
      run("expect completions 0\n", [&folder] { (void)::chdir(folder.c_str()); },
          {"--module", library.filename().string(), "--state", state_.string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("controller-sim: module ./" + library.filename().string()),
            std::string::npos)
      << output;
}

TEST_F(StateFolderTest,
       ARestoreOntoASettingsFolderThatIsAMountPointIsRefusedBeforeAnythingChanges) {
  setting("marker", "first");
  const auto [made, madeOutput] = run(kBackup);
  ASSERT_EQ(made, 0) << madeOutput;

  // The mount lives in the child's own mount namespace, and ends with it:
  // the scenario itself looks at the settings it holds.
  const fs::path settings = state_ / "settings";
  const auto mountSettings = [&settings] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", settings.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::printf("cannot mount a tmpfs in a mount namespace of its own: %s\n",
                  std::strerror(errno));
      std::fflush(stdout);
      ::_exit(kNotAllowed);
    }
  };
  const auto [status, output] =
      run("setting marker second\n" + std::string(kRestore) + "expect setting marker second\n",
          mountSettings);
  if (status == kNotAllowed) GTEST_SKIP() << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("kep: cannot restore: the settings folder " + settings.string() +
                        " is a mount point, which a restore cannot replace (it swaps a new "
                        "folder in by renaming); nothing was changed\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("kep: answer backupRestored(0, 1)"), std::string::npos) << output;
  EXPECT_EQ(output.find("settings.partial-"), std::string::npos) << output;
}

TEST_F(StateFolderTest, AScratchFolderThatCannotBeRemovedIsReportedAndTheNextStartsCarryOn) {
  setting("marker", "first");
  const auto [made, madeOutput] = run(kBackup);
  ASSERT_EQ(made, 0) << madeOutput;

  // A file that not even root may remove, in the settings that the restore
  // replaces: the old folder cannot be removed after the swap.
  setting("marker", "second");
  setting("stuck", "x");
  if (!setImmutable(state_ / "settings" / "stuck", true)) {
    GTEST_SKIP() << "cannot make a file immutable here: " << std::strerror(errno);
  }
  const auto [restored, output] = run(std::string(kRestore) + "expect setting marker first\n");
  EXPECT_EQ(restored, 0) << output;
  const std::string leftover = "\"" + state_.string() + "/settings.partial-";
  EXPECT_NE(output.find("kep: could not remove " + leftover), std::string::npos) << output;
  EXPECT_NE(output.find("(Operation not permitted); it stays until the next start\n"),
            std::string::npos)
      << output;

  // A start that cannot clear it either says so and runs.
  const auto [next, nextOutput] = run("expect setting marker first\n");
  EXPECT_EQ(next, 0) << nextOutput;
  EXPECT_NE(nextOutput.find("state: could not remove the unfinished " + leftover),
            std::string::npos)
      << nextOutput;
  for (const auto& entry : fs::recursive_directory_iterator(state_)) {
    if (entry.path().filename() == "stuck") setImmutable(entry.path(), false);
  }
  const auto [cleared, clearedOutput] = run("expect setting marker first\n");
  EXPECT_EQ(cleared, 0) << clearedOutput;
  EXPECT_NE(clearedOutput.find("state: removed the unfinished " + leftover), std::string::npos)
      << clearedOutput;
}

}  // namespace

// controller-sim given several scenarios, run as a child process: each
// scenario in a controller of its own (under --state DIR, a folder of its own
// in DIR), a state folder in use stopping the scenarios after it, and a signal
// stopping the run with the JUnit report still written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/target_command.h"

namespace {

namespace fs = std::filesystem;

// Waits in its second transition, its backup's answer held back, until it is
// stopped.
const char* const kHeldBackup =
    "request backup on\ntransition arm\nkep hold\ntimeout 3600\ntransition sleep\n"
    "expect completions 1\n";
// Runs to its end and leaves two traces in its state folder that the tests look for: the setting
// `marker` with the value `one`, and fileserver/backup.zip.
const char* const kBackup =
    "setting marker one\ntimeout 120\nrequest backup on\ntransition arm\ntransition sleep\n"
    "expect remote present\n";

std::string contentOf(const fs::path& path) {
  // A file that is not there reads as empty, so waitForOutput can poll a log before the child has
  // created it.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SeveralScenariosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty. mkdtemp writes the chosen name into the
    // string's own buffer.
    std::string pattern =
        (fs::path(base && *base ? base : "/tmp") / "several-scenarios-XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    // Holds the children that finish() has not reaped, such as one a failed assertion left behind.
    // They are killed and waited for before the folder is removed, so that none of them still
    // writes into it.
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path scenario(const fs::path& name, const std::string& text) {
    const fs::path file = root_ / name;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child is given its path.
    std::ofstream(file) << text;
    return file;
  }

  // Starts controller-sim with `arguments` (after --module), its standard
  // output and error in one log.
  pid_t start(const std::vector<std::string>& arguments) {
    // The first child logs to run1.log, one started while it is unfinished to run2.log.
    const fs::path log = root_ / ("run" + std::to_string(started_.size() + 1) + ".log");
    std::vector<std::string> options{"--module", ZPX_MODULE_PATH};
    options.insert(options.end(), arguments.begin(), arguments.end());
    // Made before the fork: the child only duplicates descriptors and execs.
    const zpx_test::ExecStrings argv(zpx_test::targetCommand(ZPX_CONTROLLER_SIM, options));
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Both outputs share this one open file and its offset, so neither overwrites the other. If
      // the exec fails, _exit leaves with 127 without running the exit handlers copied from the
      // parent.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execv(argv.get()[0], argv.get());
      ::_exit(127);
    }
    started_.push_back(pid);
    logs_.emplace_back(pid, log);
    return pid;
  }

  fs::path logOf(pid_t pid) const {
    for (const auto& [started, log] : logs_) {
      if (started == pid) return log;
    }
    return {};
  }

  // Waits for the child: its wait status and output.
  std::pair<int, std::string> finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Once reaped, its number may be given to another process, so TearDown must not signal it.
    // `pid` has to come from start() and not be finished yet; otherwise the erase is given end().
    started_.erase(std::find(started_.begin(), started_.end(), pid));
    return {status, contentOf(logOf(pid))};
  }

  // Waits until the output of `pid` holds `text`; false when it did not
  // within a minute.
  bool waitForOutput(pid_t pid, const std::string& text) const {
    // 6000 tries 10 ms apart make the minute; the whole log is read again each time, so text split
    // over two writes is found too.
    for (int i = 0; i < 6000; ++i) {
      if (contentOf(logOf(pid)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
  std::vector<pid_t> started_;
  std::vector<std::pair<pid_t, fs::path>> logs_;
};

TEST_F(SeveralScenariosTest, EachScenarioHasAStateFolderOfItsOwnUnderState) {
  // Two files of one name in different folders, to make the names of their state folders collide.
  const fs::path first = scenario("a/backup.scn", kBackup);
  const fs::path second = scenario("b/backup.scn", kBackup);
  // Nothing of the backups before it: a fresh controller.
  const fs::path fresh = scenario("fresh.scn", "expect remote absent\nexpect count backup 0\n");
  const fs::path state = root_ / "state";

  const auto [status, output] = finish(start(
      {"--quiet", "--state", state.string(), first.string(), second.string(), fresh.string()}));
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("main SUMMARY 3 scenarios: 3 passed, 0 failed\n"), std::string::npos)
      << output;
  // The same name twice: the second gets "-2".
  for (const char* folder : {"backup", "backup-2"}) {
    EXPECT_TRUE(fs::is_regular_file(state / folder / "fileserver" / "backup.zip")) << folder;
    EXPECT_EQ(contentOf(state / folder / "settings" / "marker"), "one") << folder;
  }
  EXPECT_TRUE(fs::is_directory(state / "fresh"));
  EXPECT_FALSE(fs::exists(state / "fresh" / "fileserver" / "backup.zip"));
  EXPECT_FALSE(fs::exists(state / "fileserver")) << "DIR itself is no scenario's state folder";
}

TEST_F(SeveralScenariosTest, AStateFolderInUseStopsTheScenariosAfterIt) {
  const fs::path held = scenario("held.scn", kHeldBackup);
  const fs::path first = scenario("one/first.scn", kBackup);
  const fs::path second = scenario("one/second.scn", kBackup);
  const fs::path state = root_ / "state";
  // Alone in its run, this scenario uses the folder given to --state itself. That is state/second,
  // the folder the other run will pick for second.scn.
  const pid_t holder = start({"--state", (state / "second").string(), held.string()});
  // Without this wait the second run could start before the holder has taken the folder.
  ASSERT_TRUE(waitForOutput(holder, "kep: holding back backupCreated")) << contentOf(logOf(holder));

  const fs::path report = root_ / "report.xml";
  const fs::path third = scenario("third.scn", kBackup);
  // The folder `one` stands for its two scenarios, so with third.scn there are 3: the first
  // passes, the second is refused, the third is not run.
  const auto [status, output] =
      finish(start({"--quiet", "--junit", report.string(), "--state", state.string(),
                    first.parent_path().string(), third.string()}));
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 2) << output;
  // execv keeps the process id that fork returned, so the message is expected to name `holder`.
  EXPECT_NE(
      output.find("controller-sim: cannot use the state folder " + (state / "second").string() +
                  ": it is in use by process " + std::to_string(holder)),
      std::string::npos)
      << output;
  EXPECT_NE(output.find("main SUMMARY 3 scenarios: 1 passed, 0 failed, 1 refused (" +
                        second.string() + "), 1 not run (" + third.string() + ")\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(fs::is_regular_file(state / "first" / "fileserver" / "backup.zip"));
  EXPECT_FALSE(fs::exists(state / "third"));
  const std::string xml = contentOf(report);
  EXPECT_NE(xml.find("<skipped type=\"not run\" message=\"not run: the run of " + second.string() +
                     " could not be started\"/>"),
            std::string::npos)
      << xml;
}

TEST_F(SeveralScenariosTest, ASignalStopsTheRunAndTheReportIsStillWritten) {
  const fs::path held = scenario("held.scn", kHeldBackup);
  const fs::path after = scenario("after.scn", kBackup);
  const fs::path report = root_ / "report.xml";
  const pid_t run = start({"--junit", report.string(), held.string(), after.string()});
  ASSERT_TRUE(waitForOutput(run, "kep: holding back backupCreated")) << contentOf(logOf(run));
  // Sent while the scenario waits under its timeout of 3600 s, so the run ends by the signal and
  // not by itself.
  ASSERT_EQ(::kill(run, SIGTERM), 0);

  const auto [status, output] = finish(run);
  // The run has to die of the signal and not exit with a code, so that its parent can tell it was
  // stopped; the report must be written before that.
  ASSERT_TRUE(WIFSIGNALED(status)) << output;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(output.find("SUMMARY"), std::string::npos) << output;
  EXPECT_EQ(output.find(after.string() + ":"), std::string::npos) << "the second scenario ran";
  const std::string xml = contentOf(report);
  EXPECT_NE(xml.find("<error type=\"stopped\" message=\"SIGTERM stopped the run before its "
                     "end\""),
            std::string::npos)
      << xml;
  // The scenario that never started is reported too, as skipped, so both scenarios given appear in
  // the report.
  EXPECT_NE(xml.find("<skipped type=\"not run\" message=\"not run: SIGTERM stopped the run\"/>"),
            std::string::npos)
      << xml;
}

}  // namespace

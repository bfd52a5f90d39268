// controller-sim stopped from outside: by a signal while a transition waits,
// and by a closed standard output. Each run must unload the module, leave no
// temporary state folder behind (unless --keep) and end by the signal.
#include "events/interruption.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/target_command.h"

extern char** environ;

namespace zpx_sim {
namespace {

namespace fs = std::filesystem;

// The backup's answer is held back, so the second transition waits for its
// completion for an hour unless the run is stopped.
constexpr const char* kWaits =
    "request backup on\n"
    "transition arm\n"
    "kep hold\n"
    "timeout 3600\n"
    "transition sleep\n"
    "expect completions 1\n";

// The same, but the first wait ends after 5 s and then the run writes on;
// 5 s leave a loaded machine time to close the output during the wait.
// Should the run still get past it, the second wait ends too, so that the
// test fails on the line it names instead of hanging.
constexpr const char* kWritesOn =
    "request backup on\n"
    "transition arm\n"
    "kep hold\n"
    "timeout 5\n"
    "transition sleep\n"
    "timeout 5\n"
    "transition sleep\n"
    "expect completions 1\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own: the scenario, the TMPDIR that controller-sim makes its
// temporary state folder in, and its standard error.
class InterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/interruption-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts controller-sim on `scenario` with the given options, standard
  // output into a pipe, and the signals it handles at their defaults.
  void start(const std::string& scenario, std::vector<std::string> options) {
    std::ofstream(root_ / "run.scn") << scenario;
    options.push_back((root_ / "run.scn").string());
    const zpx_test::ExecStrings argv(zpx_test::targetCommand(ZPX_CONTROLLER_SIM, options));

    std::vector<std::string> env{"TMPDIR=" + (root_ / "tmp").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    }
    const zpx_test::ExecStrings envp(std::move(env));

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    const std::string err = (root_ / "err.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        posix_spawn(&pid_, argv.get()[0], &actions, &attributes, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    out_ = pipe[0];
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  }

  // Reads standard output until it holds `marker`; false at its end.
  bool readUntil(const std::string& marker) {
    char buffer[4096];
    while (output_.find(marker) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits until the temporary state folder exists: from then on a signal
  // stops the run.
  fs::path waitForStateFolder() {
    for (int i = 0; i < 6000; ++i) {
      for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
        if (fs::exists(entry.path() / "locked")) return entry.path();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Waits for the end; the wait status.
  int finish() {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out_, buffer, sizeof buffer)) > 0) {
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  std::vector<fs::path> leftInTmp() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) left.push_back(entry.path());
    return left;
  }

  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class StopSignalTest : public InterruptionTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, CutsTheWaitShortUnloadsRemovesTheFolderAndEndsByTheSignal) {
  const int signal = GetParam();
  start(kWaits, {});
  ASSERT_TRUE(readUntil("run.scn:5: transition sleep\n")) << output_;
  ASSERT_EQ(::kill(pid_, signal), 0);
  const int status = finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "\n" << output_;
  EXPECT_EQ(WTERMSIG(status), signal);
  EXPECT_NE(output_.find("the transition ends without waiting"), std::string::npos) << output_;
  EXPECT_NE(output_.find("vor2: confirmTerminateModule"), std::string::npos) << output_;
  EXPECT_NE(output_.find("-- unloaded"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("PASS"), std::string::npos) << output_;
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{});
  EXPECT_NE(
      readFile(root_ / "err.txt").find("stopped the run at " + (root_ / "run.scn").string() + ":5"),
      std::string::npos)
      << readFile(root_ / "err.txt");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return stopReason(info.param).substr(3);
                         });

TEST_F(InterruptionTest, KeepNamesTheFolderOnStandardErrorEvenWhenQuiet) {
  start(kWaits, {"--quiet", "--keep"});
  const fs::path state = waitForStateFolder();
  ASSERT_FALSE(state.empty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const int status = finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << output_;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(fs::is_directory(state / "settings"));
  EXPECT_NE(
      readFile(root_ / "err.txt").find("controller-sim: state kept in " + state.string() + "\n"),
      std::string::npos)
      << readFile(root_ / "err.txt");
}

TEST_F(InterruptionTest, AClosedOutputStopsTheRunAsSigpipeWouldAfterCleaningUp) {
  start(kWritesOn, {});
  ASSERT_TRUE(readUntil("run.scn:5: transition sleep\n")) << output_;
  ::close(out_);
  out_ = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{});
  EXPECT_NE(readFile(root_ / "err.txt")
                .find("a closed standard output stopped the run at " +
                      (root_ / "run.scn").string() + ":5"),
            std::string::npos)
      << readFile(root_ / "err.txt");
}

}  // namespace
}  // namespace zpx_sim

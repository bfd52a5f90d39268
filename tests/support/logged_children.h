// Programs a test starts as child processes, each with its standard output
// and error in one log file that the test reads while it runs and after.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/target_command.h"

namespace zpx_test {

class LoggedChildren {
 public:
  LoggedChildren() = default;
  LoggedChildren(const LoggedChildren&) = delete;
  LoggedChildren& operator=(const LoggedChildren&) = delete;
  ~LoggedChildren() { killAll(); }

  // Starts `command` (its words, see targetCommand), its output and error in
  // `log`; `inChild` runs in the child before it execs.
  pid_t start(const std::vector<std::string>& command, const std::filesystem::path& log,
              const std::function<void()>& inChild = {}) {
    // Made before the fork: the child only duplicates descriptors and execs.
    const ExecStrings argv(command);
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
    logs_.emplace_back(pid, log);
    return pid;
  }

  // The log of the child `pid`.
  std::filesystem::path logOf(pid_t pid) const {
    for (const auto& [started, log] : logs_) {
      if (started == pid) return log;
    }
    return {};
  }

  // What the child `pid` has written so far.
  std::string output(pid_t pid) const {
    std::ifstream in(logOf(pid), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Waits for the child `pid`: its wait status and output.
  std::pair<int, std::string> finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    started_.erase(std::find(started_.begin(), started_.end(), pid));
    return {status, output(pid)};
  }

  // Waits until the output of `pid` holds `text`; false when it did not
  // within a minute.
  bool waitForOutput(pid_t pid, const std::string& text) const {
    for (int i = 0; i < 6000; ++i) {
      if (output(pid).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Kills and waits for every child not waited for yet.
  void killAll() {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    started_.clear();
  }

  // How many children were started.
  std::size_t count() const { return logs_.size(); }

 private:
  std::vector<pid_t> started_;
  std::vector<std::pair<pid_t, std::filesystem::path>> logs_;
};

}  // namespace zpx_test

// A shell command run to its end, for tests that check an archive with
// readers of another make (unzip, Python's zipfile).
#pragma once

#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

namespace zpx_sim {

// What `command` prints on stdout and stderr, with its exit status; -1 when
// it could not be started or did not exit.
inline std::pair<int, std::string> runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace zpx_sim

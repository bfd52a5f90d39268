// The command line that starts a program built for this build's target. In a
// cross build whose tests run under an emulator (CMAKE_CROSSCOMPILING_EMULATOR,
// e.g. qemu-user for ARM), a target program cannot be executed directly: the
// emulator's words come first. In a native build the program stands alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zpx_target_emulator.h"

namespace zpx_test {

// The emulator's words; empty in a native build.
inline std::vector<std::string> targetEmulator() { return ZPX_TARGET_EMULATOR; }

// `program` and `arguments`, after the emulator's words.
inline std::vector<std::string> targetCommand(const std::string& program,
                                              const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> words = targetEmulator();
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

// Strings as the null-ended array of pointers that execv, execve and
// posix_spawn take. Made before a fork, so that the child only execs.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (std::string& s : strings_) pointers_.push_back(&s[0]);
    pointers_.push_back(nullptr);
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;

  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace zpx_test

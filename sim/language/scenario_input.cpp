/*
 * Turns a path or "-" into scenario text, or throws InputError. readScenarioInput checks what kind
 * of input it has, then hands the descriptor to readAll, which stops just past the size limit.
 * Failures all go through refuse, so they share one wording.
 */
#include "language/scenario_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "language/scenario.h"

namespace zpx_sim {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    // Runs on the throwing paths too, so a refusal after the open does not leak the descriptor.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw InputError("cannot read " + name + ": " + why);
}

std::string readAll(int fd, const std::string& name) {
  std::string text;
  char buffer[65536];
  // A text of exactly the limit reads on, to tell a full scenario from one that is too long.
  while (text.size() <= kMaxScenarioBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      refuse(name, std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The last read can overshoot by up to 65535 bytes.
  if (text.size() > kMaxScenarioBytes + 1) text.resize(kMaxScenarioBytes + 1);
  return text;
}

}  // namespace

std::string readScenarioInput(const std::string& path, const std::string& name) {
  struct stat info {};
  if (path == "-") {
    if (::fstat(STDIN_FILENO, &info) != 0) {
      refuse(name, errno == EBADF ? "standard input is closed" : std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) refuse(name, "standard input is a directory");
    return readAll(STDIN_FILENO, name);
  }
  // Looked at before it is opened: opening a device may already do something.
  if (::stat(path.c_str(), &info) != 0) refuse(name, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) refuse(name, "is a directory");
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    refuse(name, "is not a regular file or a pipe");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse(name, std::strerror(errno));
  const Descriptor closer(fd);
  // It may have been replaced in between.
  if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))) {
    refuse(name, "is not a regular file or a pipe");
  }
  return readAll(fd, name);
}

}  // namespace zpx_sim

// `local lock`: makes the local backup file impossible to remove. A non-empty
// folder takes its place (root may remove any file, but nobody removes a
// non-empty folder with a plain remove); the file is kept aside meanwhile.
// Unlocking puts the file back.
// Thread-safety: not thread-safe; used from the command loop only.
#pragma once

#include <string>
#include <utility>

namespace zpx_sim {

class LocalLock {
 public:
  // `aside` is where the locked file is kept.
  explicit LocalLock(std::string aside) : aside_(std::move(aside)) {}
  LocalLock(const LocalLock&) = delete;
  LocalLock& operator=(const LocalLock&) = delete;

  // Each returns what it did, for the transcript.
  std::string lock(const std::string& path);
  std::string unlock();
  bool locked() const { return !locked_.empty(); }

 private:
  std::string aside_;
  std::string locked_;
  bool hadFile_ = false;
};

}  // namespace zpx_sim

// The local backup path: the one the module last handed to a server. It
// starts as the path the module builds from "TEMP".
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace zpx_sim {

class LocalPath {
 public:
  explicit LocalPath(std::string initial) : path_(std::move(initial)) {}
  LocalPath(const LocalPath&) = delete;
  LocalPath& operator=(const LocalPath&) = delete;

  void set(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace zpx_sim

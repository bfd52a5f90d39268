// The transcript of a controller-sim run: one event a line on standard
// output. Quiet transcripts print only failures and the summary.
// Thread-safety: every operation may be called from any thread; lines from
// different threads never mix.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace zpx {
namespace sim {

class Transcript {
 public:
  Transcript(std::FILE* out, bool quiet) : out_(out), quiet_(quiet) {}
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // An event line; dropped when quiet.
  void line(const std::string& text);
  // A failure; always printed and counted.
  void failure(const std::string& text);
  // A line printed even when quiet (the summary).
  void always(const std::string& text);

  int failures() const;

 private:
  void write(const std::string& text);

  std::FILE* out_;
  bool quiet_;
  mutable std::mutex mutex_;
  int failures_ = 0;
};

// `text` in double quotes, with quotes, backslashes and control characters
// escaped.
std::string quoted(const std::string& text);

}  // namespace sim
}  // namespace zpx

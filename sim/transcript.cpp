/*
 * Writes whole lines to one stdio stream, flushing after each, with one mutex guarding both the
 * stream and the failure count. A separate helper quotes and escapes text.
 */
#include "transcript.h"

namespace zpx {
namespace sim {

void Transcript::line(const std::string& text) {
  if (!quiet_) write(text);
}

// Prints by itself, since write() would lock the same non-recursive mutex again.
void Transcript::failure(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++failures_;
  std::fprintf(out_, "FAILED %s\n", text.c_str());
  std::fflush(out_);
}

void Transcript::always(const std::string& text) { write(text); }

int Transcript::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

void Transcript::write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up pass through as they are; a signed one would compare
  // below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace sim
}  // namespace zpx

// Reads the text of a scenario from a file or from standard input, refusing
// what cannot be a scenario before holding more of it than a scenario may be.
// Thread-safety: shares nothing.
#pragma once

#include <stdexcept>
#include <string>

namespace zpx_sim {

// The input cannot be read as a scenario; what() says why, e.g.
// "cannot read /tmp: is a directory".
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text at `path` ("-" for standard input), at most kMaxScenarioBytes + 1
// bytes of it, so that parseScenario can name the line where the limit is
// crossed. A file must be a regular file or a pipe; standard input may be any
// stream but a directory. `name` names the input in errors. Throws
// InputError.
std::string readScenarioInput(const std::string& path, const std::string& name);

}  // namespace zpx_sim

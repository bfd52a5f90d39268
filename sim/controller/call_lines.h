// The transcript's lines of the module's calls into the simulated servers,
// as an observer of the forwarding wrappers in front of them
// (forwarding/call.h): one line a call, its text arguments quoted, led by the
// server's label ("config: isBackupRequested() -> true", "kep:
// createBackup(1)"); the configuration server's lines carry what it returned,
// the file server's outcome gets a line of its own ("fileserver: -> done",
// "fileserver: -> BootUDException(7)"), a connection's calls name its client
// ("kep: close() on connection \"...\""). The active objects' calls have no
// lines.
// Thread-safety: called from any thread; the transcript keeps the lines
// whole.
#pragma once

#include <exception>
#include <string>

#include "events/transcript.h"
#include "forwarding/call.h"

namespace zpx_sim {

class CallLines final : public zel::platform::forwarding::CallObserver {
 public:
  explicit CallLines(Transcript& transcript) : transcript_(transcript) {}

  void calling(const zel::platform::forwarding::Call& call) override;
  void returned(const zel::platform::forwarding::Call& call, const std::string& value) override;
  void failed(const zel::platform::forwarding::Call& call,
              const std::exception_ptr& error) override;

 private:
  Transcript& transcript_;
};

// How a failure reads on the transcript: "BootUDException(7)",
// "FileNotFoundException", or what() of another exception.
std::string failureText(const std::exception_ptr& error);

}  // namespace zpx_sim

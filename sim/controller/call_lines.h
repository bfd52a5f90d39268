// The transcript's lines of the module's calls into the simulated servers,
// as an observer of the forwarding wrappers in front of them
// (forwarding/call.h): one line a call, its text arguments quoted, led by the
// server's label ("config: isBackupRequested() -> true", "kep:
// createBackup(1)"); the configuration server's lines carry what it returned,
// the file server's outcome gets a line of its own ("fileserver: -> done",
// "fileserver: -> BootUDException(7)"), a connection's calls name its client
// ("kep: close() on connection \"...\""). The active objects' calls have no
// lines.
// The servers' calls into the module (forwarding wrappers in front of the
// module's client and monitors) get a line as they are made, the kinds and
// answers by their words, a completion by its name ("module:
// doAction(ARM, completion #1)", "kep: answer backupCreated(\"...\", 0, 0)"),
// and the module's line as they return or fail ("module: evaluateState(ARM)
// -> SOMETHING_TO_DO", "module: backupCreated returned", or what the module
// threw).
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
  // Which lines of the calls into the module it writes: all, or only those
  // written as a call is made or only those written as it ends (for a switch
  // point to come between them).
  enum class Part { kWhole, kCalls, kEndings };

  explicit CallLines(Transcript& transcript, Part part = Part::kWhole)
      : transcript_(transcript), part_(part) {}

  void calling(const zel::platform::forwarding::Call& call) override;
  void returned(const zel::platform::forwarding::Call& call, const std::string& value) override;
  void failed(const zel::platform::forwarding::Call& call,
              const std::exception_ptr& error) override;

 private:
  Transcript& transcript_;
  const Part part_;
};

// How a failure reads on the transcript: "BootUDException(7)",
// "FileNotFoundException", or what() of another exception.
std::string failureText(const std::exception_ptr& error);

}  // namespace zpx_sim

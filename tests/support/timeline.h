// One timeline of everything a controller can observe of the module, in the
// order it happens: the calls it makes to the servers, the diagnostics
// records it writes, the completions it posts and what running them calls,
// and the moments it lets go of the backup-restore server, the connection
// and the service. Tests compare an ending's whole timeline with its
// expected one, so that the order is pinned as well as the set.
//
// The servers handed to the module are the platform's forwarding wrappers in
// front of the GoogleMock mocks of a MockPlatform, with the timeline as their
// observer (forwarding/call.h), so tests keep setting the mocks' behaviour as
// usual. A call's entry is its Call::text().
//
// Entries: "IConfigServer::setRestoreRequested(false)", "trace 2 <text>",
// "message 11957 <text>", "event 8", "post <text>" (followed by what
// `postSuffix` returns), "~IKepServer", "~IKepServerConnection",
// "~IKepBackupRestoreService", and whatever a test adds itself.
// Thread-safety: add() and take() may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/scoped_platform.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/mocks.h"

namespace zpx_test {

class Timeline {
 public:
  // Captures the diagnostics records while it lives (the sink it replaced
  // comes back after).
  Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  void add(std::string entry);
  // The entries so far, forgotten.
  std::vector<std::string> take();

  // Recording stand-ins in front of `mocks`, and an active-object factory
  // whose active objects record each post and keep the actions in `objects`.
  zel::platform::PlatformServers servers(const MockPlatform& mocks,
                                         std::shared_ptr<ManualObjectFactory> objects);

  // Appended to each "post" entry, read at the moment of the post (for
  // example the client's restart flag). Set it before anything is posted.
  std::function<std::string()> postSuffix;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  const zel::platform::diagnostics::ScopedSink records_;  // last: removed first
};

}  // namespace zpx_test

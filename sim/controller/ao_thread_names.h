// Names the threads of the active objects "ao" in the transcript: an
// observer of the forwarding wrappers in front of the active objects
// (forwarding/call.h), which names the thread an action runs on as it starts.
// Thread-safety: called on the action's thread; names only that thread.
#pragma once

#include "forwarding/call.h"

namespace zpx_sim {

class AoThreadNames final : public zel::platform::forwarding::CallObserver {
 public:
  void calling(const zel::platform::forwarding::Call& call) override;
};

}  // namespace zpx_sim

// The simulated restore server of the data-management connector: it only
// keeps whether a restore is in progress. A double on the interface's
// forwarding wrapper.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>

#include "forwarding/data_management_connector.h"

namespace zpx_sim {

class RestoreServer final : public zel::platform::forwarding::RestoreServerWrapper {
 public:
  void setRestoreInProgress(bool inProgress) override { inProgress_ = inProgress; }
  bool inProgress() const { return inProgress_; }

 private:
  std::atomic<bool> inProgress_{false};
};

}  // namespace zpx_sim

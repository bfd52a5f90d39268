// The simulated restore server of the data-management connector: it only
// keeps whether a restore is in progress. A double on the interface itself.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>

#include <zel/dvcprx/vots/IRestoreServer.h>

namespace zpx_sim {

class RestoreServer final : public zel::dvcprx::vots::IRestoreServer {
 public:
  void setRestoreInProgress(bool inProgress) override { inProgress_ = inProgress; }
  bool inProgress() const { return inProgress_; }

 private:
  std::atomic<bool> inProgress_{false};
};

}  // namespace zpx_sim

// The simulated restore server of the data-management connector: it only
// keeps whether a restore is in progress.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>

#include <zel/dvcprx/vots/IRestoreServer.h>

#include "transcript.h"

namespace zpx_sim {

class RestoreServer final : public zel::dvcprx::vots::IRestoreServer {
 public:
  explicit RestoreServer(Transcript& transcript) : transcript_(transcript) {}
  void setRestoreInProgress(bool inProgress) override;
  bool inProgress() const { return inProgress_; }

 private:
  Transcript& transcript_;
  std::atomic<bool> inProgress_{false};
};

}  // namespace zpx_sim

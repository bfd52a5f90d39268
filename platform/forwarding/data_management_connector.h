// The forwarding wrapper of the data-management connector's restore server
// (forwarding/call.h).
// Thread-safety: as the target's.
// Header only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <zel/dvcprx/vots/IRestoreServer.h>

#include "forwarding/forwarding.h"

namespace zel {
namespace platform {
namespace forwarding {

class RestoreServerWrapper : public Forwarding<dvcprx::vots::IRestoreServer> {
 public:
  explicit RestoreServerWrapper(std::shared_ptr<dvcprx::vots::IRestoreServer> target = nullptr,
                                ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IRestoreServer", std::move(target), std::move(observers), std::move(subject)) {}

  void setRestoreInProgress(bool inProgress) override {
    observed("setRestoreInProgress", {Argument::flag(inProgress)},
             [&] { target().setRestoreInProgress(inProgress); });
  }
};

}  // namespace forwarding
}  // namespace platform
}  // namespace zel

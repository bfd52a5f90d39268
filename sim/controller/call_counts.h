// How often the module made each call, as an observer of the forwarding
// wrappers in front of the simulated servers (forwarding/call.h), for
// `expect count`. A call counts as it is made, whatever its outcome.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "forwarding/call.h"

namespace zpx_sim {

class CallCounts final : public zel::platform::forwarding::CallObserver {
 public:
  void calling(const zel::platform::forwarding::Call& call) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[call.name()];
  }
  // The calls of `name` ("IBootAndUDServer::uploadFile") so far.
  int count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace zpx_sim

// The completions the module posts, by their outcome texts ("Backup
// completed", "restore completed (failed)", ...), in the order it posted
// them: an observer of the active objects' forwarding wrappers that reads
// the text of each action enqueued, before the active object gets it. The
// module posts each completion as a zel::service::LoggingAction, which
// carries the text; the text is read whether the completion's callback will
// run or is empty.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "forwarding/call.h"

namespace zpx_sim {

class PostedCompletions final : public zel::platform::forwarding::CallObserver {
 public:
  // The text of an action that is no LoggingAction, which names no outcome.
  static constexpr const char* kNoText = "(an action that names no outcome)";

  void calling(const zel::platform::forwarding::Call& call) override;

  // The text of the last completion posted; none before the first.
  std::optional<std::string> last() const;
  int count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_;
  int count_ = 0;
};

}  // namespace zpx_sim

// The completions the module posts, by their outcome texts ("Backup
// completed", "restore completed (failed)", ...), in the order it posted
// them: an active-object factory that wraps another one and reads the text of
// each action handed to its active objects before passing the action on. The
// module posts each completion as a zel::service::LoggingAction, which
// carries the text; the text is read whether the completion's callback will
// run or is empty.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zel/iface/ao/IObjectFactory.h>

namespace zpx_sim {

class PostedCompletions {
 public:
  // The text of an action that is no LoggingAction, which names no outcome.
  static constexpr const char* kNoText = "(an action that names no outcome)";

  void add(std::string text);
  // The text of the last completion posted; none before the first.
  std::optional<std::string> last() const;
  int count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_;
  int count_ = 0;
};

// Active objects of `inner` whose enqueued actions are told to `posted`
// before `inner` gets them.
std::shared_ptr<zel::iface::ao::IObjectFactory> completionReadingFactory(
    std::shared_ptr<PostedCompletions> posted,
    std::shared_ptr<zel::iface::ao::IObjectFactory> inner);

}  // namespace zpx_sim

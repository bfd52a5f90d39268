/*
 * Lists the outcome texts of the queued actions, oldest first, without running or removing them.
 */
#include "support/mocks.h"

#include "service/action_service.h"

namespace zpx_test {

std::vector<std::string> ManualActiveObject::queuedTexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& action : queue_) {
    // The cast needs the inner action, not a forwarding wrapper around it.
    const auto* logging = dynamic_cast<const zel::service::LoggingAction*>(
        zel::platform::forwarding::unwrapped(action.get()));
    texts.push_back(logging != nullptr ? logging->getText() : std::string("<not a LoggingAction>"));
  }
  return texts;
}

}  // namespace zpx_test

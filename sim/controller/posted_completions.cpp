#include "controller/posted_completions.h"

#include <typeinfo>
#include <utility>

#include "forwarding/active_object.h"
#include "service/action_service.h"

namespace zpx_sim {
namespace {

namespace ao = zel::iface::ao;

// The outcome text of a posted action. The module is a library of its own,
// with its own copy of LoggingAction's type information: the types are
// compared by name (as the C++ runtime compares them across libraries), not
// by the address of a virtual table that each library has once.
std::string outcomeText(const ao::IAction& action) {
  if (typeid(action) != typeid(zel::service::LoggingAction)) return PostedCompletions::kNoText;
  return static_cast<const zel::service::LoggingAction&>(action).getText();
}

}  // namespace

void PostedCompletions::calling(const zel::platform::forwarding::Call& call) {
  if (!call.is(zel::platform::forwarding::op::kEnqueue) || call.arguments.empty()) return;
  const auto* action = dynamic_cast<const ao::IAction*>(call.arguments.front().reference);
  if (action == nullptr) return;
  std::string text = outcomeText(*zel::platform::forwarding::unwrapped(action));
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::move(text);
  ++count_;
}

std::optional<std::string> PostedCompletions::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

int PostedCompletions::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace zpx_sim

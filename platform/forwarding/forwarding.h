// The base of every forwarding wrapper (forwarding/*.h): the target it
// forwards to, the observers it tells of each call, and the name of the
// interface it stands for.
// Thread-safety: the target and the observers are fixed at construction;
// calls may come from any thread, as the target allows.
// Header only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "forwarding/call.h"

namespace zel {
namespace platform {
namespace forwarding {

// `object` behind a wrapper of type W with `observers` (named `subject`), so
// that its calls are observed; as it is without observers, nullptr as
// nullptr. For an object handed over to one that is no wrapper (the module's
// client and monitors, handed to a server).
template <typename W, typename T>
std::shared_ptr<T> observedBy(std::shared_ptr<T> object, const ObserversPtr& observers,
                              std::string subject = {}) {
  if (!observers || !object) return object;
  return std::make_shared<W>(std::move(object), observers, std::move(subject));
}

template <typename Interface>
class Forwarding : public Interface {
 public:
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  ~Forwarding() override {
    if (observers_) observers_->released(interfaceName_, subject_);
  }

  // The object this one forwards to; throws std::logic_error when there is
  // none (a double that overrides every operation it is called for needs
  // none).
  Interface& target() const {
    if (!target_) throw std::logic_error(std::string(interfaceName_) + ": forwards to nothing");
    return *target_;
  }
  const std::shared_ptr<Interface>& targetPointer() const { return target_; }
  // nullptr: nobody is told of the calls.
  const ObserversPtr& observers() const { return observers_; }
  const std::string& subject() const { return subject_; }

 protected:
  Forwarding(const char* interfaceName, std::shared_ptr<Interface> target, ObserversPtr observers,
             std::string subject = {})
      : interfaceName_(interfaceName),
        target_(std::move(target)),
        observers_(std::move(observers)),
        subject_(std::move(subject)) {}

  // Runs `forward` as the call `operation(arguments)`, observed.
  template <typename Forward>
  auto observed(const char* operation, std::vector<Argument> arguments, Forward&& forward) const
      -> decltype(forward()) {
    if (!observers_) return forward();
    return observers_->run(
        Call(interfaceName_, operation, std::move(arguments), reference(), subject_),
        std::forward<Forward>(forward));
  }

  // The same, for an operation of the op:: constants (call.h), which name
  // the call whole.
  template <typename Forward>
  auto observed(const Operation& operation, std::vector<Argument> arguments,
                Forward&& forward) const -> decltype(forward()) {
    if (!observers_) return forward();
    return observers_->run(Call(operation.interfaceName, operation.operation, std::move(arguments),
                                reference(), subject_),
                           std::forward<Forward>(forward));
  }

  // `object` behind a wrapper of type W with the same observers (named
  // `subject`), so that its calls are observed too; as it is without
  // observers, nullptr as nullptr.
  template <typename W, typename T>
  std::shared_ptr<T> wrapped(std::shared_ptr<T> object, std::string subject = {}) const {
    return observedBy<W>(std::move(object), observers_, std::move(subject));
  }

 private:
  // The target as a platform reference; nullptr for an interface that is
  // none (a monitor).
  const iface::IReference* reference() const {
    if constexpr (std::is_base_of_v<iface::IReference, Interface>) {
      return target_.get();
    } else {
      return nullptr;
    }
  }

  const char* const interfaceName_;
  const std::shared_ptr<Interface> target_;
  const ObserversPtr observers_;
  const std::string subject_;
};

}  // namespace forwarding
}  // namespace platform
}  // namespace zel

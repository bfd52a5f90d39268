// The forwarding layer's one call event, and its observers.
//
// Every platform interface has one forwarding wrapper (forwarding/*.h, in the
// manner of LevelDB's EnvWrapper: each operation forwards to target()), and so
// has each interface the module offers its servers (the transition-action
// client, the backup-restore monitors), for a server to observe its calls into
// the module (observedBy, forwarding/forwarding.h). A wrapper made with
// observers tells them of every call that goes through it, as one Call: before
// it goes on to the target (calling, which may throw to make the call fail
// there: a fault), and how it ended (returned, failed); and, when the wrapper
// is destroyed, that its object was let go (released). A partial double, one
// with a real object behind it, derives from the wrapper and overrides only
// what it changes; a full double (a mock, a fake, a simulated server) derives
// from the interface itself, so that one that misses an operation does not
// compile. What observes them (the tests' timeline and call log, the
// simulator's transcript lines and counts, thread names) is an observer of
// wrappers put in front of them (observed(), common/scoped_platform.h). The
// stand-ins' getters report their calls the same way
// (forwarding/installed_server.h), so that a test can make a getter fail too.
//
// A call is written one way, Call::text(): "IConfigServer::isDeleteRequested()",
// "IBootAndUDServer::uploadFile(/tmp/backup.zip,backup.zip)"; an observer
// that shows calls to a person may write the text arguments its own way
// (signature()).
// Thread-safety: a Call is a plain value. Observers are called on the thread
// that makes the call, from any thread, at the same time; they must be
// thread-safe, and must not throw from anything but calling.
// Header only.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <zel/iface/IReference.h>

namespace zel {
namespace platform {
namespace forwarding {

// One argument of a call.
struct Argument {
  enum class Kind { kText, kNumber, kFlag, kObject };

  static Argument text(std::string value) { return {Kind::kText, std::move(value), nullptr}; }
  static Argument number(long long value) {
    return {Kind::kNumber, std::to_string(value), nullptr};
  }
  static Argument flag(bool value) { return {Kind::kFlag, value ? "true" : "false", nullptr}; }
  // An object handed over: a platform reference (an action, a client), or
  // nullptr for what is none (a monitor). It is not written.
  static Argument object(const iface::IReference* reference = nullptr) {
    return {Kind::kObject, {}, reference};
  }

  Kind kind;
  std::string value;  // the text itself, the number in decimal, "true" or "false"
  const iface::IReference* reference;
};

// An operation of a platform interface, as a Call names it. The constants
// of namespace op (beside each wrapper, forwarding/*.h) are the ones the
// wrappers call their operations by, so that an observer that tests a call
// with Call::is names an operation that exists: a misspelt one does not
// compile.
struct Operation {
  const char* interfaceName;  // "IConfigServer"
  const char* operation;      // "isDeleteRequested"

  // "IConfigServer::isDeleteRequested"
  std::string name() const { return std::string(interfaceName) + "::" + operation; }
};

// One call of an operation through a wrapper, or of a stand-in's getter.
struct Call {
  Call(const char* interfaceName, const char* operation, std::vector<Argument> arguments = {},
       const iface::IReference* target = nullptr, std::string subject = {})
      : interfaceName(interfaceName),
        operation(operation),
        arguments(std::move(arguments)),
        target(target),
        subject(std::move(subject)) {}

  const char* interfaceName;  // "IConfigServer"; a getter's class: "Connector"
  const char* operation;      // "isDeleteRequested"
  std::vector<Argument> arguments;
  // The object called (the wrapper's target); nullptr for a getter.
  const iface::IReference* target;
  // The name of the object called, where objects of one interface have one
  // (a connection: its client's name); empty otherwise.
  std::string subject;

  // "IConfigServer::isDeleteRequested"
  std::string name() const { return std::string(interfaceName) + "::" + operation; }
  bool is(const Operation& wanted) const {
    return std::string_view(interfaceName) == wanted.interfaceName &&
           std::string_view(operation) == wanted.operation;
  }
  bool of(std::string_view wanted) const { return wanted == interfaceName; }

  // The operation and its arguments, "uploadFile(a,b)": every argument but
  // the objects, in order, `separator` between two, a text argument as
  // `writeText` gives it (as it is, without one).
  std::string signature(std::string (*writeText)(std::string_view) = nullptr,
                        std::string_view separator = ",") const {
    std::string out = std::string(operation) + "(";
    bool first = true;
    for (const Argument& a : arguments) {
      if (a.kind == Argument::Kind::kObject) continue;
      if (!first) out += separator;
      first = false;
      out += a.kind == Argument::Kind::kText && writeText != nullptr ? writeText(a.value) : a.value;
    }
    return out + ")";
  }
  // How a call is written: "IConfigServer::setRestoreRequested(false)".
  std::string text() const { return std::string(interfaceName) + "::" + signature(); }
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Before the call goes on to its target. An exception thrown here ends the
  // call with it, as if the target had thrown it.
  virtual void calling(const Call& call) { (void)call; }
  // The call returned; `value` is what it returned, written out ("true",
  // "4711"), empty for nothing or an object.
  virtual void returned(const Call& call, const std::string& value) {
    (void)call;
    (void)value;
  }
  // The call ended with `error`, from the target or from an observer.
  virtual void failed(const Call& call, const std::exception_ptr& error) {
    (void)call;
    (void)error;
  }
  // The wrapper in front of an object of `interfaceName` (named `subject`, see
  // Call) was destroyed: whoever held it let go of it.
  virtual void released(const char* interfaceName, const std::string& subject) {
    (void)interfaceName;
    (void)subject;
  }
};

// What a returned value is written as.
template <typename T>
std::string writtenValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(value));
  } else {
    (void)value;
    return {};
  }
}

// The observers of a set of wrappers, in order.
class Observers {
 public:
  explicit Observers(std::vector<std::shared_ptr<CallObserver>> observers)
      : observers_(std::move(observers)) {}

  // Makes the call `call` by running `forward`, telling every observer. When
  // an observer throws from calling, the call ends there with that
  // exception, and only the observers before it are told that it failed.
  template <typename Forward>
  auto run(const Call& call, Forward&& forward) const -> decltype(forward()) {
    using Result = decltype(forward());
    std::size_t told = 0;
    try {
      for (; told < observers_.size(); ++told) observers_[told]->calling(call);
    } catch (...) {
      failed(call, std::current_exception(), told);
      throw;
    }
    if constexpr (std::is_void_v<Result>) {
      try {
        forward();
      } catch (...) {
        failed(call, std::current_exception(), told);
        throw;
      }
      for (const auto& observer : observers_) observer->returned(call, {});
    } else {
      Result result{};
      try {
        result = forward();
      } catch (...) {
        failed(call, std::current_exception(), told);
        throw;
      }
      const std::string value = writtenValue(result);
      for (const auto& observer : observers_) observer->returned(call, value);
      return result;
    }
  }

  // Tells every observer; what one throws goes no further.
  void released(const char* interfaceName, const std::string& subject) const noexcept {
    for (const auto& observer : observers_) {
      try {
        observer->released(interfaceName, subject);
      } catch (...) {
        // An observer that throws here has nobody to tell.
      }
    }
  }

 private:
  void failed(const Call& call, const std::exception_ptr& error, std::size_t told) const {
    for (std::size_t i = 0; i < told; ++i) observers_[i]->failed(call, error);
  }

  std::vector<std::shared_ptr<CallObserver>> observers_;
};

using ObserversPtr = std::shared_ptr<const Observers>;

inline ObserversPtr makeObservers(std::vector<std::shared_ptr<CallObserver>> observers) {
  return std::make_shared<const Observers>(std::move(observers));
}

}  // namespace forwarding
}  // namespace platform
}  // namespace zel

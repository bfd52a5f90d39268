// Forwarding wrappers of the active-object library: the factory, an active
// object and an action (forwarding/call.h). With observers, the active
// objects a factory makes are handed on behind wrappers of their own, and so
// is every action enqueued on them, so that its execute() is observed too
// (on the thread it runs on).
// Thread-safety: as the target's.
// Header only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <zel/iface/ao/IAction.h>
#include <zel/iface/ao/IActiveObject.h>
#include <zel/iface/ao/IObjectFactory.h>

#include "forwarding/forwarding.h"

namespace zel {
namespace platform {
namespace forwarding {

// The operations observers test for (Call::is).
namespace op {
constexpr Operation kExecute{"IAction", "execute"};
constexpr Operation kEnqueue{"IActiveObject", "enqueue"};
}  // namespace op

class ActionWrapper : public Forwarding<iface::ao::IAction> {
 public:
  explicit ActionWrapper(std::shared_ptr<iface::ao::IAction> target = nullptr,
                         ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IAction", std::move(target), std::move(observers), std::move(subject)) {}

  void execute() override {
    observed(op::kExecute, {}, [&] { target().execute(); });
  }
};

// The action behind any wrappers, as the module made it.
inline const iface::ao::IAction* unwrapped(const iface::ao::IAction* action) {
  while (const auto* wrapper = dynamic_cast<const ActionWrapper*>(action)) {
    if (!wrapper->targetPointer()) break;
    action = wrapper->targetPointer().get();
  }
  return action;
}

class ActiveObjectWrapper : public Forwarding<iface::ao::IActiveObject> {
 public:
  explicit ActiveObjectWrapper(std::shared_ptr<iface::ao::IActiveObject> target = nullptr,
                               ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IActiveObject", std::move(target), std::move(observers), std::move(subject)) {}

  void enqueue(std::shared_ptr<iface::ao::IAction> action) override {
    observed(op::kEnqueue, {Argument::object(action.get())},
             [&] { target().enqueue(wrapped<ActionWrapper>(std::move(action))); });
  }
};

class ObjectFactoryWrapper : public Forwarding<iface::ao::IObjectFactory> {
 public:
  explicit ObjectFactoryWrapper(std::shared_ptr<iface::ao::IObjectFactory> target = nullptr,
                                ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IObjectFactory", std::move(target), std::move(observers), std::move(subject)) {}

  std::shared_ptr<iface::ao::IActiveObject> createActiveObject() override {
    return wrapped<ActiveObjectWrapper>(
        observed("createActiveObject", {}, [&] { return target().createActiveObject(); }));
  }
};

}  // namespace forwarding
}  // namespace platform
}  // namespace zel

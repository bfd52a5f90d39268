// An object with a thread of its own that runs the actions handed to it.
// Thread-safety: enqueue may be called from any thread at any time.
#pragma once

#include <memory>

#include <zel/iface/IReference.h>
#include <zel/iface/ao/IAction.h>

namespace zel {
namespace iface {
namespace ao {

class IActiveObject : public IReference {
 public:
  ~IActiveObject() override = default;
  // Takes shared ownership of `action` and returns without running it; the
  // action's execute() runs later, once, on the active object's thread.
  virtual void enqueue(std::shared_ptr<IAction> action) = 0;
};

}  // namespace ao
}  // namespace iface
}  // namespace zel

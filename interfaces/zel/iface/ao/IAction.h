// A unit of work handed to an active object, which runs execute() once on
// its own thread. Owned through std::shared_ptr, shared with the active object.
#pragma once

#include <zel/iface/IReference.h>

namespace zel {
namespace iface {
namespace ao {

class IAction : public IReference {
 public:
  ~IAction() override = default;
  virtual void execute() = 0;
};

}  // namespace ao
}  // namespace iface
}  // namespace zel

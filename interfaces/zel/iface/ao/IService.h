// A service object of the active-object library. The two operations are the
// library's hooks; callers of this module never invoke them.
#pragma once

#include <zel/iface/IReference.h>

namespace zel {
namespace iface {
namespace ao {

class IService : public IReference {
 public:
  ~IService() override = default;
  // True while the service has work of its own under way.
  virtual bool isActive() = 0;
  // Asks the service to do its work.
  virtual void activate() = 0;
};

}  // namespace ao
}  // namespace iface
}  // namespace zel

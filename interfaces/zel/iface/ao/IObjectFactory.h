// Entry point of the active-object library: makes active objects.
// Thread-safety: both operations may be called from any thread.
#pragma once

#include <memory>

#include <zel/iface/IReference.h>
#include <zel/iface/ao/IActiveObject.h>

namespace zel {
namespace iface {
namespace ao {

class IObjectFactory : public IReference {
 public:
  // The library's factory; never empty.
  static std::shared_ptr<IObjectFactory> GetObjectFactory();

  ~IObjectFactory() override = default;
  // A new active object, ready at once and independent of the factory.
  virtual std::shared_ptr<IActiveObject> createActiveObject() = 0;
};

}  // namespace ao
}  // namespace iface
}  // namespace zel

// Root of every platform interface that is shared across library boundaries.
// Objects behind it are owned through std::shared_ptr and destroyed whole
// through a pointer to the interface.
#pragma once

namespace zel {
namespace iface {

class IReference {
 public:
  virtual ~IReference() = default;

 protected:
  IReference() = default;
  IReference(const IReference&) = default;
  IReference& operator=(const IReference&) = default;
};

}  // namespace iface
}  // namespace zel

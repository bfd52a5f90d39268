// The data-management restore server: knows whether a restore is under way.
#pragma once

#include <zel/iface/IReference.h>

namespace zel {
namespace dvcprx {
namespace vots {

class IRestoreServer : public iface::IReference {
 public:
  ~IRestoreServer() override = default;
  virtual void setRestoreInProgress(bool inProgress) = 0;
};

}  // namespace vots
}  // namespace dvcprx
}  // namespace zel

// The controller's transition-action server: calls its registered clients at
// every transition.
#pragma once

#include <memory>

#include <zel/dvcprx/zpx/ITransitionActionClient.h>
#include <zel/iface/IReference.h>

namespace zel {
namespace dvcprx {
namespace zpx {

class ITransitionActionServer : public iface::IReference {
 public:
  ~ITransitionActionServer() override = default;

  // From now on the server calls `client` at transitions; it shares ownership.
  virtual void registerClient(std::shared_ptr<ITransitionActionClient> client) = 0;
  virtual void unregisterClient(std::shared_ptr<ITransitionActionClient> client) = 0;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

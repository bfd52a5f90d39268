// Controller connector library: hands out the controller's servers.
// Every getter returns a usable server (never empty) or throws.
// Thread-safety: the getters may be called from any thread.
#pragma once

#include <memory>

#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>

namespace zel {
namespace dvcprx {
namespace zpx {

class Connector {
 public:
  Connector() = delete;
  static std::shared_ptr<IConfigServer> getConfigServer();
  static std::shared_ptr<ITransitionActionServer> getTransitionActionServer();
  static std::shared_ptr<IBootAndUDServer> getBootAndUDServer();
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

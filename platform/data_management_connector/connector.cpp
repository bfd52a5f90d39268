// Data-management-connector stand-in: hands out the restore server installed
// through the seam.

#include <zel/dvcprx/vots/Connector.h>

#include <memory>
#include <utility>

#include "data_management_connector/data_management_connector_seam.h"
#include "forwarding/installed_server.h"

namespace zel {
namespace platform {
namespace vots {
namespace {

InstalledServer<dvcprx::vots::IRestoreServer>& restoreServer() {
  static auto* const slot = new InstalledServer<dvcprx::vots::IRestoreServer>(
      "vots::Connector", "getRestoreServer", "no restore server installed");
  return *slot;
}

}  // namespace

void installRestoreServer(std::shared_ptr<dvcprx::vots::IRestoreServer> server) {
  restoreServer().install(std::move(server));
}

void observeGetters(forwarding::ObserversPtr observers) {
  restoreServer().observe(std::move(observers));
}

}  // namespace vots
}  // namespace platform

namespace dvcprx {
namespace vots {

std::shared_ptr<IRestoreServer> Connector::getRestoreServer() {
  return platform::vots::restoreServer().get();
}

}  // namespace vots
}  // namespace dvcprx
}  // namespace zel

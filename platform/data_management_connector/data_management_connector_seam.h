// Seam of the data-management-connector stand-in (not part of the platform's
// interface). Connector::getRestoreServer with nothing installed throws
// std::logic_error.
#pragma once

#include <memory>

#include <zel/dvcprx/vots/IRestoreServer.h>

namespace zel {
namespace platform {
namespace vots {

// nullptr uninstalls.
void installRestoreServer(std::shared_ptr<dvcprx::vots::IRestoreServer> server);

}  // namespace vots
}  // namespace platform
}  // namespace zel

// Seam of the data-management-connector stand-in (not part of the platform's
// interface). Connector::getRestoreServer with nothing installed throws
// std::logic_error.
#pragma once

#include <memory>

#include <zel/dvcprx/vots/IRestoreServer.h>

#include "forwarding/call.h"

namespace zel {
namespace platform {
namespace vots {

// nullptr uninstalls.
void installRestoreServer(std::shared_ptr<dvcprx::vots::IRestoreServer> server);

// The getter's calls are told to `observers` from now on (nullptr: to
// nobody), as "vots::Connector::getRestoreServer"; one that throws from
// calling makes the getter throw.
void observeGetters(forwarding::ObserversPtr observers);

}  // namespace vots
}  // namespace platform
}  // namespace zel

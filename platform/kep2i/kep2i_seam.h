// Seam of the backup-restore-interface stand-in (not part of the platform's
// interface). IKepServer::Connect with nothing installed throws
// std::logic_error.
#pragma once

#include <memory>

#include <zel/iface/kep2i/IKepServer.h>

namespace zel {
namespace platform {
namespace kep2i {

// nullptr uninstalls.
void installKepServer(std::shared_ptr<iface::kep2i::IKepServer> server);

}  // namespace kep2i
}  // namespace platform
}  // namespace zel

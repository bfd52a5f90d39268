// Seam of the backup-restore-interface stand-in (not part of the platform's
// interface). IKepServer::Connect with nothing installed throws
// std::logic_error, or returns nullptr once connectReturnsNullWhenMissing(true)
// asked for that.
#pragma once

#include <memory>

#include <zel/iface/kep2i/IKepServer.h>

#include "forwarding/call.h"

namespace zel {
namespace platform {
namespace kep2i {

// nullptr uninstalls.
void installKepServer(std::shared_ptr<iface::kep2i::IKepServer> server);

// With nothing installed, IKepServer::Connect returns nullptr (true) or
// throws std::logic_error (false, the default).
void connectReturnsNullWhenMissing(bool yes);

// IKepServer::Connect's calls are told to `observers` from now on (nullptr:
// to nobody), as "IKepServer::Connect"; one that throws from calling makes
// it throw.
void observeGetters(forwarding::ObserversPtr observers);

}  // namespace kep2i
}  // namespace platform
}  // namespace zel

// Seam of the controller-connector stand-in (not part of the platform's
// interface): install the servers that the Connector getters hand out.
// A getter with nothing installed throws std::logic_error naming the server.
// Thread-safety: installing and getting may run on any thread.
#pragma once

#include <memory>

#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>

#include "forwarding/call.h"

namespace zel {
namespace platform {
namespace controller_connector {

// nullptr uninstalls.
void installConfigServer(std::shared_ptr<dvcprx::zpx::IConfigServer> server);
void installTransitionActionServer(std::shared_ptr<dvcprx::zpx::ITransitionActionServer> server);
void installBootAndUDServer(std::shared_ptr<dvcprx::zpx::IBootAndUDServer> server);

// The getters' calls are told to `observers` from now on (nullptr: to
// nobody), as "Connector::getConfigServer" etc.; one that throws from
// calling makes the getter throw.
void observeGetters(forwarding::ObserversPtr observers);

}  // namespace controller_connector
}  // namespace platform
}  // namespace zel

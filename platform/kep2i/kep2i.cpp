// Backup-restore-interface stand-in: hands out the backup-restore server
// installed through the seam, and the identification value class.

#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IdentificationSet.h>

#include <memory>
#include <string>
#include <utility>

#include "forwarding/installed_server.h"
#include "kep2i/kep2i_seam.h"

namespace zel {
namespace platform {
namespace kep2i {
namespace {

// Keeps one server slot for the whole process, reached only through kepServer(): installKepServer
// fills or empties it, observeGetters sets who is told of Connect's calls, and IKepServer::Connect
// reads it. A server must therefore be installed before the first Connect. IdentificationSet is a
// separate value class and does not touch the slot.
InstalledServer<iface::kep2i::IKepServer>& kepServer() {
  // Allocated on first use and never deleted, so the slot stays usable even for calls made from
  // static destructors.
  static auto* const slot = new InstalledServer<iface::kep2i::IKepServer>(
      "IKepServer", "Connect", "no backup-restore server installed");
  return *slot;
}

}  // namespace

void installKepServer(std::shared_ptr<iface::kep2i::IKepServer> server) {
  kepServer().install(std::move(server));
}

void connectReturnsNullWhenMissing(bool yes) { kepServer().handOutNullWhenEmpty(yes); }

void observeGetters(forwarding::ObserversPtr observers) {
  kepServer().observe(std::move(observers));
}

}  // namespace kep2i
}  // namespace platform

namespace iface {
namespace kep2i {

std::shared_ptr<IKepServer> IKepServer::Connect() { return platform::kep2i::kepServer().get(); }

IdentificationSet::IdentificationSet() = default;
IdentificationSet::IdentificationSet(const IdentificationSet& other) = default;
IdentificationSet& IdentificationSet::operator=(const IdentificationSet& other) = default;
IdentificationSet::~IdentificationSet() = default;

// Returns a string of its own, which a later setSerialnumber does not change.
std::string IdentificationSet::getSerialnumber() const { return serialnumber_; }
void IdentificationSet::setSerialnumber(const std::string& serialnumber) {
  serialnumber_ = serialnumber;
}

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

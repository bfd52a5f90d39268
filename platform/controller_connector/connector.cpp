// Controller-connector stand-in: hands out the servers installed through the
// seam, and the boot-and-update/download server's exceptions.

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/Connector.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>

#include <memory>
#include <utility>

#include "controller_connector/controller_connector_seam.h"
#include "forwarding/installed_server.h"

namespace zel {
namespace platform {
namespace controller_connector {
namespace {

using dvcprx::zpx::IBootAndUDServer;
using dvcprx::zpx::IConfigServer;
using dvcprx::zpx::ITransitionActionServer;

// Each server interface has one slot for the whole process, and the install, observe and getter
// functions below all reach it through an accessor like this one, so a server put in by
// installConfigServer is the one Connector::getConfigServer hands out.
InstalledServer<IConfigServer>& configServer() {
  // Made on the first call, which C++ guarantees happens once even with concurrent callers, and
  // never deleted, so a getter called from a static destructor still finds its slot.
  static auto* const slot = new InstalledServer<IConfigServer>("Connector", "getConfigServer",
                                                               "no configuration server installed");
  return *slot;
}

InstalledServer<ITransitionActionServer>& transitionActionServer() {
  static auto* const slot = new InstalledServer<ITransitionActionServer>(
      "Connector", "getTransitionActionServer", "no transition-action server installed");
  return *slot;
}

InstalledServer<IBootAndUDServer>& bootAndUDServer() {
  static auto* const slot = new InstalledServer<IBootAndUDServer>(
      "Connector", "getBootAndUDServer", "no boot-and-update/download server installed");
  return *slot;
}

}  // namespace

void installConfigServer(std::shared_ptr<IConfigServer> server) {
  configServer().install(std::move(server));
}

void installTransitionActionServer(std::shared_ptr<ITransitionActionServer> server) {
  transitionActionServer().install(std::move(server));
}

void installBootAndUDServer(std::shared_ptr<IBootAndUDServer> server) {
  bootAndUDServer().install(std::move(server));
}

void observeGetters(forwarding::ObserversPtr observers) {
  // The first two slots get copies and only the last takes the pointer by move; moving it earlier
  // would leave the later slots with nullptr, hence unobserved.
  configServer().observe(observers);
  transitionActionServer().observe(observers);
  bootAndUDServer().observe(std::move(observers));
}

}  // namespace controller_connector
}  // namespace platform

namespace dvcprx {
namespace zpx {

// The accessors have internal linkage, so the getters must stay in this source file to reach them.
std::shared_ptr<IConfigServer> Connector::getConfigServer() {
  return platform::controller_connector::configServer().get();
}

std::shared_ptr<ITransitionActionServer> Connector::getTransitionActionServer() {
  return platform::controller_connector::transitionActionServer().get();
}

std::shared_ptr<IBootAndUDServer> Connector::getBootAndUDServer() {
  return platform::controller_connector::bootAndUDServer().get();
}

BootUDException::BootUDException(std::int32_t code) noexcept : errorCode(code) {}
BootUDException::~BootUDException() = default;
// The text is fixed and leaves out the code, which a handler reads from errorCode.
const char* BootUDException::what() const noexcept {
  return "boot-and-update/download server unreachable";
}

FileNotFoundException::FileNotFoundException() noexcept = default;
FileNotFoundException::~FileNotFoundException() = default;
// A literal needs no allocation, which keeps this noexcept; the path is not in it, since the
// constructor takes none.
const char* FileNotFoundException::what() const noexcept {
  return "file not found on the boot-and-update/download server";
}

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

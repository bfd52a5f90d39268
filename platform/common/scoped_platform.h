// The one way tests and hosts put servers into the stand-ins' seams: a
// ScopedPlatform installs the servers it is given (and the active-object
// factory) and, when destroyed, removes exactly those again, in reverse order.
// A server left empty is neither installed nor removed, so a test may install
// one of them on its own. Given observers for the getters, it has them told
// of every getter's call while it lives (a test makes the getters fail so).
// observed() puts forwarding wrappers with observers in front of a set of
// servers, so that every call the module makes to them (and to what they
// hand out) is observed (forwarding/call.h).
// Needs the controller-connector, data-management-connector, kep2i and
// active-object stand-ins linked.
// Thread-safety: one ScopedPlatform at a time per process (the seams are
// process-wide); make and destroy it on one thread.
#pragma once

#include <memory>

#include <zel/dvcprx/vots/IRestoreServer.h>
#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>
#include <zel/iface/ao/IObjectFactory.h>
#include <zel/iface/kep2i/IKepServer.h>

#include "active_object/ao_seam.h"
#include "controller_connector/controller_connector_seam.h"
#include "data_management_connector/data_management_connector_seam.h"
#include "forwarding/active_object.h"
#include "forwarding/call.h"
#include "forwarding/controller_connector.h"
#include "forwarding/data_management_connector.h"
#include "forwarding/kep2i.h"
#include "kep2i/kep2i_seam.h"

namespace zel {
namespace platform {

// What a controller hands the module through the platform's getters.
struct PlatformServers {
  std::shared_ptr<dvcprx::zpx::IConfigServer> config;
  std::shared_ptr<dvcprx::zpx::ITransitionActionServer> transitions;
  std::shared_ptr<dvcprx::zpx::IBootAndUDServer> files;
  std::shared_ptr<dvcprx::vots::IRestoreServer> restore;
  std::shared_ptr<iface::kep2i::IKepServer> kep;
  std::shared_ptr<iface::ao::IObjectFactory> objects;
};

// `server` behind a forwarding wrapper of type W that tells `observers`;
// nullptr as nullptr.
template <typename W, typename Server>
std::shared_ptr<Server> observed(const std::shared_ptr<Server>& server,
                                 const forwarding::ObserversPtr& observers) {
  if (!server) return nullptr;
  return std::make_shared<W>(server, observers);
}

// Each server of `servers` behind a forwarding wrapper that tells
// `observers`; the empty ones stay empty.
inline PlatformServers observed(const PlatformServers& servers,
                                const forwarding::ObserversPtr& observers) {
  namespace f = forwarding;
  return {observed<f::ConfigServerWrapper>(servers.config, observers),
          observed<f::TransitionActionServerWrapper>(servers.transitions, observers),
          observed<f::BootAndUDServerWrapper>(servers.files, observers),
          observed<f::RestoreServerWrapper>(servers.restore, observers),
          observed<f::KepServerWrapper>(servers.kep, observers),
          observed<f::ObjectFactoryWrapper>(servers.objects, observers)};
}

class ScopedPlatform final {
 public:
  explicit ScopedPlatform(const PlatformServers& servers,
                          forwarding::ObserversPtr getterObservers = nullptr)
      : getters_(getterObservers != nullptr),
        config_(servers.config != nullptr),
        transitions_(servers.transitions != nullptr),
        files_(servers.files != nullptr),
        restore_(servers.restore != nullptr),
        kep_(servers.kep != nullptr),
        objects_(servers.objects != nullptr) {
    if (config_) controller_connector::installConfigServer(servers.config);
    if (transitions_) controller_connector::installTransitionActionServer(servers.transitions);
    if (files_) controller_connector::installBootAndUDServer(servers.files);
    if (restore_) vots::installRestoreServer(servers.restore);
    if (kep_) kep2i::installKepServer(servers.kep);
    if (objects_) ao::installObjectFactory(servers.objects);
    if (getters_) {
      controller_connector::observeGetters(getterObservers);
      vots::observeGetters(getterObservers);
      kep2i::observeGetters(getterObservers);
    }
  }

  ~ScopedPlatform() {
    if (getters_) {
      kep2i::observeGetters(nullptr);
      vots::observeGetters(nullptr);
      controller_connector::observeGetters(nullptr);
    }
    if (objects_) ao::installObjectFactory(nullptr);
    if (kep_) kep2i::installKepServer(nullptr);
    if (restore_) vots::installRestoreServer(nullptr);
    if (files_) controller_connector::installBootAndUDServer(nullptr);
    if (transitions_) controller_connector::installTransitionActionServer(nullptr);
    if (config_) controller_connector::installConfigServer(nullptr);
  }

  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  const bool getters_, config_, transitions_, files_, restore_, kep_, objects_;
};

}  // namespace platform
}  // namespace zel

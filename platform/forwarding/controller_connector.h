// Forwarding wrappers of the controller connector's servers: the
// configuration server, the transition-action server and the
// boot-and-update/download server (forwarding/call.h); and of the one
// interface the module offers that connector, the transition-action client,
// for a server to observe its calls into the module.
// Thread-safety: as the target's.
// Header only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionClient.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>

#include "forwarding/forwarding.h"

namespace zel {
namespace platform {
namespace forwarding {

// The operations observers test for (Call::is).
namespace op {
constexpr Operation kSetDeleteRequested{"IConfigServer", "setDeleteRequested"};
constexpr Operation kDownloadFile{"IBootAndUDServer", "downloadFile"};
constexpr Operation kUploadFile{"IBootAndUDServer", "uploadFile"};
constexpr Operation kDeleteFile{"IBootAndUDServer", "deleteFile"};
constexpr Operation kEvaluateState{"ITransitionActionClient", "evaluateState"};
constexpr Operation kDoAction{"ITransitionActionClient", "doAction"};
constexpr Operation kEndTransition{"ITransitionActionClient", "endTransition"};
}  // namespace op

// A completion callback that its maker names ("completion #3"): handed to
// doAction as one, it is written as its name; any other callback is an
// object, not written.
struct NamedCompletion {
  std::string name;
  std::function<void()> run;
  void operator()() const { run(); }
};

class ConfigServerWrapper : public Forwarding<dvcprx::zpx::IConfigServer> {
 public:
  explicit ConfigServerWrapper(std::shared_ptr<dvcprx::zpx::IConfigServer> target = nullptr,
                               ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IConfigServer", std::move(target), std::move(observers), std::move(subject)) {}

  int getControllerSerialNumber() override {
    return observed("getControllerSerialNumber", {},
                    [&] { return target().getControllerSerialNumber(); });
  }
  void reportBootUDError(int errorCode) override {
    observed("reportBootUDError", {Argument::number(errorCode)},
             [&] { target().reportBootUDError(errorCode); });
  }
  bool isBackupRequested() override {
    return observed("isBackupRequested", {}, [&] { return target().isBackupRequested(); });
  }
  void clearBackupRequest() override {
    observed("clearBackupRequest", {}, [&] { target().clearBackupRequest(); });
  }
  bool isRestoreRequested() override {
    return observed("isRestoreRequested", {}, [&] { return target().isRestoreRequested(); });
  }
  void setRestoreRequested(bool requested) override {
    observed("setRestoreRequested", {Argument::flag(requested)},
             [&] { target().setRestoreRequested(requested); });
  }
  bool isDeleteRequested() override {
    return observed("isDeleteRequested", {}, [&] { return target().isDeleteRequested(); });
  }
  void setDeleteRequested(bool requested) override {
    observed(op::kSetDeleteRequested, {Argument::flag(requested)},
             [&] { target().setDeleteRequested(requested); });
  }
};

// Clients are handed on as they are, not behind wrappers as actions are: wrapped() makes a new
// object each time, so the pointer given to unregisterClient would differ from the one registered.
class TransitionActionServerWrapper : public Forwarding<dvcprx::zpx::ITransitionActionServer> {
 public:
  explicit TransitionActionServerWrapper(
      std::shared_ptr<dvcprx::zpx::ITransitionActionServer> target = nullptr,
      ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("ITransitionActionServer", std::move(target), std::move(observers),
                   std::move(subject)) {}

  void registerClient(std::shared_ptr<dvcprx::zpx::ITransitionActionClient> client) override {
    // client.get() is read while the arguments are built, before the lambda moves client on; after
    // the move it would be null.
    observed("registerClient", {Argument::object(client.get())},
             [&] { target().registerClient(std::move(client)); });
  }
  void unregisterClient(std::shared_ptr<dvcprx::zpx::ITransitionActionClient> client) override {
    observed("unregisterClient", {Argument::object(client.get())},
             [&] { target().unregisterClient(std::move(client)); });
  }
};

class BootAndUDServerWrapper : public Forwarding<dvcprx::zpx::IBootAndUDServer> {
 public:
  explicit BootAndUDServerWrapper(std::shared_ptr<dvcprx::zpx::IBootAndUDServer> target = nullptr,
                                  ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("IBootAndUDServer", std::move(target), std::move(observers),
                   std::move(subject)) {}

  void downloadFile(const std::string& localPath, const std::string& remoteName) override {
    observed(op::kDownloadFile, {Argument::text(localPath), Argument::text(remoteName)},
             [&] { target().downloadFile(localPath, remoteName); });
  }
  void uploadFile(const std::string& localPath, const std::string& remoteName) override {
    observed(op::kUploadFile, {Argument::text(localPath), Argument::text(remoteName)},
             [&] { target().uploadFile(localPath, remoteName); });
  }
  void deleteFile(const std::string& remoteName) override {
    observed(op::kDeleteFile, {Argument::text(remoteName)},
             [&] { target().deleteFile(remoteName); });
  }
};

// In front of the module's client, for the server that calls it.
class TransitionActionClientWrapper : public Forwarding<dvcprx::zpx::ITransitionActionClient> {
 public:
  explicit TransitionActionClientWrapper(
      std::shared_ptr<dvcprx::zpx::ITransitionActionClient> target = nullptr,
      ObserversPtr observers = nullptr, std::string subject = {})
      : Forwarding("ITransitionActionClient", std::move(target), std::move(observers),
                   std::move(subject)) {}

  dvcprx::zpx::EvaluationResult evaluateState(dvcprx::zpx::TransitionKind kind) override {
    return observed(op::kEvaluateState, {Argument::number(kind)},
                    [&] { return target().evaluateState(kind); });
  }
  void doAction(dvcprx::zpx::TransitionKind kind,
                const dvcprx::zpx::CompletionCallback& callback) override {
    const NamedCompletion* named = callback.target<NamedCompletion>();
    observed(op::kDoAction,
             {Argument::number(kind),
              named != nullptr ? Argument::text(named->name) : Argument::object()},
             [&] { target().doAction(kind, callback); });
  }
  void endTransition(dvcprx::zpx::TransitionKind kind) override {
    observed(op::kEndTransition, {Argument::number(kind)}, [&] { target().endTransition(kind); });
  }
};

}  // namespace forwarding
}  // namespace platform
}  // namespace zel

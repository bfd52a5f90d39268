// Hand-written fakes of the controller's servers (reliability tests, fuzzers):
// they keep the state a real server keeps (request flags, the remote backup
// file, restore in progress) and hand the backup-restore service's answers to
// a responder that the test chooses (on the calling thread, or later on
// threads of its own). Each derives from its interface itself, so that one that
// misses an operation does not compile; installed, they sit behind observing wrappers whose
// Recording observer logs every call the module makes and lets a hook make
// any of them throw.
//
// Thread-safety: every operation may be called from any thread. Hooks and
// responders are set before the client is driven and not changed while it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zel/dvcprx/vots/IRestoreServer.h>
#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>
#include <zel/iface/kep2i/IKepServer.h>

#include "common/scoped_platform.h"
#include "forwarding/call.h"
#include "forwarding/controller_connector.h"
#include "forwarding/data_management_connector.h"
#include "forwarding/kep2i.h"
#include "support/faults.h"
#include "support/identification.h"
#include "support/namespaces.h"

namespace zpx_test {

// Called before every call the module makes to an installed fake (and, when
// the getters are observed, to a getter), with the call's name
// ("IConfigServer::isDeleteRequested"); may throw.
using CallHook = std::function<void(const std::string& call)>;

// A hook that throws `fault` from the `occurrence`-th (1-based) call named
// `call`, once.
class FaultPlan {
 public:
  void arm(const std::string& call, Fault fault, int occurrence = 1);
  void disarm();
  bool fired() const;
  void check(const std::string& call);

 private:
  mutable std::mutex mutex_;
  std::string call_;
  Fault fault_ = Fault::kNone;
  int remaining_ = 0;
  bool fired_ = false;
};

// The calls made, in order, as each is written (Call::text()):
// "Interface::operation(arguments)".
class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> take();  // returns and forgets them
  std::size_t count(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The observer of the installed fakes: runs the hook, then logs the call; a
// fault the hook throws is logged as well ("... threw"), so that a test sees
// where it struck.
class Recording final : public zel::platform::forwarding::CallObserver {
 public:
  Recording(CallLog& log, const CallHook& hook) : log_(log), hook_(hook) {}
  void calling(const zel::platform::forwarding::Call& call) override;

 private:
  CallLog& log_;
  const CallHook& hook_;
};

class FakeConfigServer final : public zel::dvcprx::zpx::IConfigServer {
 public:
  int getControllerSerialNumber() override;
  void reportBootUDError(int errorCode) override;
  bool isBackupRequested() override;
  void clearBackupRequest() override;
  bool isRestoreRequested() override;
  void setRestoreRequested(bool requested) override;
  bool isDeleteRequested() override;
  void setDeleteRequested(bool requested) override;

  std::atomic<bool> backup{false};
  std::atomic<bool> restore{false};
  std::atomic<bool> remove{false};  // the delete request
  std::atomic<int> serial{4711};
  // Set when the module ever raised a request (it only withdraws them).
  std::atomic<bool> raisedByModule{false};
};

class FakeFileServer final : public zel::dvcprx::zpx::IBootAndUDServer {
 public:
  void downloadFile(const std::string& localPath, const std::string& remoteName) override;
  void uploadFile(const std::string& localPath, const std::string& remoteName) override;
  void deleteFile(const std::string& remoteName) override;

  std::atomic<bool> up{true};         // down: every operation throws BootUDException
  std::atomic<bool> hasBackup{true};  // "backup.zip" is on the server
  std::atomic<int> downCode{kInjectedErrorCode};
};

class FakeRestoreServer final : public zel::dvcprx::vots::IRestoreServer {
 public:
  void setRestoreInProgress(bool inProgress) override;
  std::atomic<bool> inProgress{false};
};

class FakeTransitionActionServer final : public zel::dvcprx::zpx::ITransitionActionServer {
 public:
  void registerClient(std::shared_ptr<zpx::ITransitionActionClient> client) override;
  void unregisterClient(std::shared_ptr<zpx::ITransitionActionClient> client) override;
  // Like the real server, it shares ownership of a registered client.
  std::shared_ptr<zpx::ITransitionActionClient> registered() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<zpx::ITransitionActionClient> client_;
};

// One request to the backup-restore service, with the monitor it came with.
struct ServiceRequest {
  enum class Kind { kCreate, kProperties, kRestore } kind;
  std::string path;  // properties and restore
  std::shared_ptr<kep2i::IBackupCreatedMonitor> created;
  std::shared_ptr<kep2i::IBackupPropertiesMonitor> properties;
  std::shared_ptr<kep2i::IRestoreMonitor> restored;
};
using Responder = std::function<void(ServiceRequest request)>;

class FakeBackupRestoreService final : public zel::iface::kep2i::IKepBackupRestoreService {
 public:
  explicit FakeBackupRestoreService(const Responder& responder) : responder_(responder) {}
  void requestBackupProperties(const std::string& backupPath,
                               std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) override;
  void createBackup(std::int32_t kind,
                    std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) override;
  void restoreBackup(std::int32_t kind, const std::string& backupPath,
                     std::shared_ptr<kep2i::IRestoreMonitor> monitor) override;

 private:
  const Responder& responder_;
};

// Hands out the one service.
class FakeKepConnection final : public zel::iface::kep2i::IKepServerConnection {
 public:
  explicit FakeKepConnection(std::shared_ptr<FakeBackupRestoreService> service)
      : service_(std::move(service)) {}
  std::shared_ptr<kep2i::IKepBackupRestoreService> getBackupRestoreService() override;
  void close() override {}

 private:
  std::shared_ptr<FakeBackupRestoreService> service_;
};

class FakeKepServer final : public zel::iface::kep2i::IKepServer {
 public:
  explicit FakeKepServer(std::shared_ptr<FakeBackupRestoreService> service)
      : service_(std::move(service)) {}
  std::shared_ptr<kep2i::IKepServerConnection> openConnection(const std::string& name) override;

 private:
  std::shared_ptr<FakeBackupRestoreService> service_;
};

// All servers of one controller, sharing one log and one hook.
struct FakeController {
  FakeController();
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // Whether the getters' calls are logged and go through the hook too.
  enum class Getters { kAsTheyAre, kObserved };

  // Installs the servers through the stand-ins' seams, behind observing
  // wrappers (the Recording, then `observers`) / removes them again (also
  // done by the destructor).
  void install(Getters getters = Getters::kAsTheyAre);
  void uninstall();

  CallLog log;
  CallHook hook;        // empty: no faults
  Responder responder;  // empty: requests stay unanswered
  // Observers of the calls besides the log, told after it; set before
  // install().
  std::vector<std::shared_ptr<zel::platform::forwarding::CallObserver>> observers;
  std::shared_ptr<FakeConfigServer> config;
  std::shared_ptr<FakeFileServer> files;
  std::shared_ptr<FakeRestoreServer> restore;
  std::shared_ptr<FakeTransitionActionServer> transitions;
  std::shared_ptr<FakeBackupRestoreService> service;
  std::shared_ptr<FakeKepServer> kep;

 private:
  std::optional<zel::platform::ScopedPlatform> installed_;
};

using zpx_test::identification;

}  // namespace zpx_test

// The backup-restore transition-action client. The transition-action server
// asks it at every controller transition whether it has something to do and
// has it do it: a backup at sleep (once armed), a deletion or a restore at
// idle. The backup-restore server answers its requests through the three
// monitor callbacks. Every action ends by posting the transition's completion
// callback with an outcome text to the client's action service.
//
// Ownership: always under shared ownership (the module, the transition-action
// server once registered, and the backup-restore service while a request is
// outstanding).
// Thread-safety: connect()/disconnect() run on the module infrastructure's
// thread, the transition operations on the transition-action server's threads,
// the monitors on the backup-restore server's threads. The flags are atomic;
// the callback and the server references are guarded by a small mutex that is
// never held across a call out of the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zel/dvcprx/vots/IRestoreServer.h>
#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/ITransitionActionClient.h>
#include <zel/iface/kep2i/IBackupCreatedMonitor.h>
#include <zel/iface/kep2i/IBackupPropertiesMonitor.h>
#include <zel/iface/kep2i/IKepBackupRestoreService.h>
#include <zel/iface/kep2i/IKepServerConnection.h>
#include <zel/iface/kep2i/IRestoreMonitor.h>

#include "service/action_service.h"

namespace zel {
namespace dvcprx {
namespace zpx {

// The action started in the current transition.
using PendingAction = std::int32_t;
constexpr PendingAction PENDING_NONE = 0;
constexpr PendingAction PENDING_BACKUP = 1;
constexpr PendingAction PENDING_RESTORE = 2;
constexpr PendingAction PENDING_DELETE = 3;

// A backup's serial-number text as a base-10 number: leading blanks, one
// optional sign, then digits up to the first non-digit. Empty when there are
// no digits there or the value does not fit 32 bits.
std::optional<std::int32_t> parseSerialNumber(const std::string& text);

class ABackupRestoreActionClient final
    : public ITransitionActionClient,
      public iface::kep2i::IBackupCreatedMonitor,
      public iface::kep2i::IRestoreMonitor,
      public iface::kep2i::IBackupPropertiesMonitor,
      public std::enable_shared_from_this<ABackupRestoreActionClient> {
 public:
  ABackupRestoreActionClient();
  ~ABackupRestoreActionClient() override;

  ABackupRestoreActionClient(const ABackupRestoreActionClient&) = delete;
  ABackupRestoreActionClient& operator=(const ABackupRestoreActionClient&) = delete;

  // Registers with the transition-action server, then opens the connection to
  // the backup-restore server and keeps its service, the boot-and-update/
  // download server and the restore server. Throws std::bad_weak_ptr, before
  // anything is registered, when not under shared ownership.
  void connect();
  // Drops the four references, closes the connection (when one is held) and
  // unregisters from the transition-action server.
  void disconnect();

  EvaluationResult evaluateState(TransitionKind kind) override;
  void doAction(TransitionKind kind, const CompletionCallback& callback) override;
  void endTransition(TransitionKind kind) override;

  void backupCreated(const std::string& backupPath, std::int32_t ignored,
                     iface::kep2i::CreateResult result) override;
  void backupRestored(std::int32_t ignored, std::int32_t result) override;
  void propertiesCreated(std::int32_t ignored,
                         const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
                         std::int32_t result) override;

  // Observers, for hosts and tests.
  PendingAction getPendingAction() const { return pendingAction.load(); }
  bool isArmedForBackup() const { return armedForBackup.load(); }
  bool isRestartRequired() const { return restartRequired.load(); }
  bool hasCompletionCallback() const;
  bool isConnected() const;  // true while any server reference is held

 private:
  void startBackup();
  void deleteBackup();
  void startRestore();

  // Posts a copy of completionCallback, as it is now, with `text`.
  void postCompletion(const std::string& text);

  // Copies of the server references, taken under the lock.
  std::shared_ptr<iface::kep2i::IKepServerConnection> currentConnection() const;
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> currentBackupRestoreService() const;
  std::shared_ptr<IBootAndUDServer> currentBootAndUDServer() const;
  std::shared_ptr<vots::IRestoreServer> currentRestoreServer() const;

  service::ActionService actionService;
  mutable std::mutex fieldsMutex;  // guards completionCallback and the references
  // Shared and immutable, so that taking it under the lock copies a pointer
  // only: the callback itself is copied outside the lock.
  std::shared_ptr<const CompletionCallback> completionCallback;
  std::atomic<bool> armedForBackup;
  std::atomic<PendingAction> pendingAction;
  std::atomic<bool> restartRequired;
  std::shared_ptr<iface::kep2i::IKepServerConnection> connection;
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> backupRestoreService;
  std::shared_ptr<IBootAndUDServer> bootAndUDServer;
  std::shared_ptr<vots::IRestoreServer> restoreServer;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

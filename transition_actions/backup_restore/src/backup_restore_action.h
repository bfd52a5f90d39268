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
// the callback, the transition and action numbers, the outstanding requests
// and the server references are guarded by a small mutex that is never held
// across a call out of the client.
//
// Completions belong to their transition: doAction and endTransition each
// advance a transition number, every request to the backup-restore service
// remembers the number of the transition that made it, and a completion
// carries that transition's callback only while it is still open (an empty
// callback once it has ended or a later doAction has replaced the callback).
// The transition number binds the callback, not the action: a backup stays
// pending until endTransition or a doAction that starts a deletion or a
// restore, and its answer is handled while it is. A restore is outstanding
// from restoreBackup until its outcome has been handled, or until connect()
// opens a new connection; no second restore starts meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
  bool isConnected() const;           // true while any server reference is held
  bool isRestoreOutstanding() const;  // from restoreBackup until its outcome is handled

 private:
  // The number of a transition, as doAction and endTransition advance it.
  using TransitionNumber = std::uint64_t;
  // The number of the action pendingAction stands for, advanced each time
  // pendingAction changes and at every endTransition.
  using ActionNumber = std::uint64_t;
  // A request to the backup-restore service not yet answered: the transition
  // whose callback its completion carries, and the action it was made in.
  struct Request {
    TransitionNumber transition = 0;
    ActionNumber action = 0;
  };
  // Where the one restore of this client stands.
  enum class RestoreState { kNone, kOutstanding, kHandling };

  // Sets pendingAction, before the action starts; returns the action's number.
  ActionNumber choosePendingAction(PendingAction action);

  void startBackup(const Request& owner);
  void deleteBackup(TransitionNumber transition);
  void startRestore(TransitionNumber transition);

  // Posts `text` with the callback of `transition` while that transition is
  // open, else with an empty callback. Taking the callback and checking the
  // transition are one step under the lock; the copy is made outside it.
  void postCompletion(TransitionNumber transition, const std::string& text);
  // The callback of `transition` while it is open, else null. REQUIRES: the
  // lock is held.
  std::shared_ptr<const CompletionCallback> callbackOfLocked(TransitionNumber transition) const;
  // Ends the handling of the restore `transition` asked for. A restore that
  // connect() has forgotten meanwhile is not touched, nor is one asked for
  // since. REQUIRES: the lock is held.
  void endHandledRestoreLocked(TransitionNumber transition);

  // The requests to the backup-restore service not yet answered, oldest
  // first. An answer belongs to the oldest; {0, 0} when none is outstanding.
  // dropRequest forgets the latest entry equal to `request` (one that was
  // never handed over).
  void addRequest(std::deque<Request>& requests, const Request& request);
  void dropRequest(std::deque<Request>& requests, const Request& request);
  Request takeRequest(std::deque<Request>& requests);

  // Copies of the server references, taken under the lock.
  std::shared_ptr<iface::kep2i::IKepServerConnection> currentConnection() const;
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> currentBackupRestoreService() const;
  std::shared_ptr<IBootAndUDServer> currentBootAndUDServer() const;
  std::shared_ptr<vots::IRestoreServer> currentRestoreServer() const;

  service::ActionService actionService;
  mutable std::mutex fieldsMutex;  // guards every field below but the three atomics
  // Shared and immutable, so that taking it under the lock copies a pointer
  // only: the callback itself is copied outside the lock.
  std::shared_ptr<const CompletionCallback> completionCallback;
  std::atomic<bool> armedForBackup;
  std::atomic<PendingAction> pendingAction;
  std::atomic<bool> restartRequired;
  // Guarded by fieldsMutex: the current transition (advanced by doAction and
  // endTransition; the one doAction started stays open until the next
  // advance), the current action (pendingAction is written under the lock
  // too), the create and properties requests not yet answered, and the
  // restore with the transition that asked for it.
  TransitionNumber transitionNumber = 0;
  ActionNumber actionNumber = 0;
  std::deque<Request> backupRequests;
  std::deque<Request> propertiesRequests;
  RestoreState restoreState = RestoreState::kNone;
  TransitionNumber restoreTransition = 0;
  std::shared_ptr<iface::kep2i::IKepServerConnection> connection;
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> backupRestoreService;
  std::shared_ptr<IBootAndUDServer> bootAndUDServer;
  std::shared_ptr<vots::IRestoreServer> restoreServer;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

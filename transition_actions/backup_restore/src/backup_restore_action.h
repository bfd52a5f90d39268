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
// across a call out of the client. The lock rules are annotations that
// clang's -Wthread-safety checks (thread_annotations.h).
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
#include "thread_annotations.h"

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
  void connect() ZPX_EXCLUDES(fieldsMutex);
  // Drops the four references, closes the connection (when one is held) and
  // unregisters from the transition-action server.
  void disconnect() ZPX_EXCLUDES(fieldsMutex);

  EvaluationResult evaluateState(TransitionKind kind) override ZPX_EXCLUDES(fieldsMutex);
  void doAction(TransitionKind kind, const CompletionCallback& callback) override
      ZPX_EXCLUDES(fieldsMutex);
  void endTransition(TransitionKind kind) override ZPX_EXCLUDES(fieldsMutex);

  void backupCreated(const std::string& backupPath, std::int32_t ignored,
                     iface::kep2i::CreateResult result) override ZPX_EXCLUDES(fieldsMutex);
  void backupRestored(std::int32_t ignored, std::int32_t result) override ZPX_EXCLUDES(fieldsMutex);
  void propertiesCreated(std::int32_t ignored,
                         const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
                         std::int32_t result) override ZPX_EXCLUDES(fieldsMutex);

  // Observers, for hosts and tests.
  PendingAction getPendingAction() const { return pendingAction.load(); }
  bool isArmedForBackup() const { return armedForBackup.load(); }
  bool isRestartRequired() const { return restartRequired.load(); }
  bool hasCompletionCallback() const ZPX_EXCLUDES(fieldsMutex);
  // True while any server reference is held.
  bool isConnected() const ZPX_EXCLUDES(fieldsMutex);
  // From restoreBackup until its outcome is handled.
  bool isRestoreOutstanding() const ZPX_EXCLUDES(fieldsMutex);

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
  ActionNumber choosePendingAction(PendingAction action) ZPX_EXCLUDES(fieldsMutex);

  void startBackup(const Request& owner) ZPX_EXCLUDES(fieldsMutex);
  void deleteBackup(TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);
  void startRestore(TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);

  // Posts `text` with the callback of `transition` while that transition is
  // open, else with an empty callback. Taking the callback and checking the
  // transition are one step under the lock; the copy is made outside it.
  void postCompletion(TransitionNumber transition, const std::string& text)
      ZPX_EXCLUDES(fieldsMutex);
  // The callback of `transition` while it is open, else null.
  std::shared_ptr<const CompletionCallback> callbackOfLocked(TransitionNumber transition) const
      ZPX_REQUIRES(fieldsMutex);
  // Ends the restore `transition` asked for while it stands at `stage`:
  // kOutstanding for one that was never handed over, kHandling for one whose
  // outcome has been handled. A restore that connect() has forgotten
  // meanwhile is not touched, nor is one asked for since. endRestore takes
  // the lock itself.
  void endRestoreLocked(RestoreState stage, TransitionNumber transition) ZPX_REQUIRES(fieldsMutex);
  void endRestore(RestoreState stage, TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);

  // The requests to the backup-restore service not yet answered, oldest
  // first (backupRequests, propertiesRequests); new ones go to the back, and
  // an answer belongs to the oldest. takeRequest takes the oldest, {0, 0}
  // when none is outstanding; its caller holds the lock, which passing a
  // guarded queue by reference needs. The two drops take the lock
  // themselves and forget the latest entry equal to `request`, one that was
  // never handed over.
  static Request takeRequest(std::deque<Request>& requests);
  void dropBackupRequest(const Request& request) ZPX_EXCLUDES(fieldsMutex);
  void dropPropertiesRequest(const Request& request) ZPX_EXCLUDES(fieldsMutex);
  static void dropLatest(std::deque<Request>& requests, const Request& request);

  // Copies of the server references, taken under the lock.
  std::shared_ptr<iface::kep2i::IKepServerConnection> currentConnection() const
      ZPX_EXCLUDES(fieldsMutex);
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> currentBackupRestoreService() const
      ZPX_EXCLUDES(fieldsMutex);
  std::shared_ptr<IBootAndUDServer> currentBootAndUDServer() const ZPX_EXCLUDES(fieldsMutex);
  std::shared_ptr<vots::IRestoreServer> currentRestoreServer() const ZPX_EXCLUDES(fieldsMutex);

  service::ActionService actionService;
  mutable Mutex fieldsMutex;  // guards every field below but the three atomics
  // Shared and immutable, so that taking it under the lock copies a pointer
  // only: the callback itself is copied outside the lock.
  std::shared_ptr<const CompletionCallback> completionCallback ZPX_GUARDED_BY(fieldsMutex);
  std::atomic<bool> armedForBackup;
  std::atomic<PendingAction> pendingAction;  // written under fieldsMutex, read without
  std::atomic<bool> restartRequired;
  // The current transition (advanced by doAction and endTransition; the one
  // doAction started stays open until the next advance), the current action,
  // the create and properties requests not yet answered, and the restore
  // with the transition that asked for it.
  TransitionNumber transitionNumber ZPX_GUARDED_BY(fieldsMutex) = 0;
  ActionNumber actionNumber ZPX_GUARDED_BY(fieldsMutex) = 0;
  std::deque<Request> backupRequests ZPX_GUARDED_BY(fieldsMutex);
  std::deque<Request> propertiesRequests ZPX_GUARDED_BY(fieldsMutex);
  RestoreState restoreState ZPX_GUARDED_BY(fieldsMutex) = RestoreState::kNone;
  TransitionNumber restoreTransition ZPX_GUARDED_BY(fieldsMutex) = 0;
  std::shared_ptr<iface::kep2i::IKepServerConnection> connection ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> backupRestoreService
      ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<IBootAndUDServer> bootAndUDServer ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<vots::IRestoreServer> restoreServer ZPX_GUARDED_BY(fieldsMutex);
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

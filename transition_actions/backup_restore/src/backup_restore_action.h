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
// restore, and its answer is handled while it is.
//
// Answers belong to their requests: each request hands the service a monitor
// of its own, which shares ownership of the client and answers with the
// request's number, so an answer is only ever handled as the answer to the
// request that asked for it, in whatever order the answers come and across
// connect(). A request's answer is handled once; every answer that is
// ignored (late, unasked, answered already) is traced at level 1 as
// "REASON: NAME answer ignored". A call on the client's own monitor
// operations carries no request: it is taken as the answer to the oldest
// request of its kind not yet answered.
//
// A restore is outstanding from restoreBackup until its outcome has been
// handled; no second restore starts while one asked for on the current
// connection is outstanding. One asked for on an earlier connection blocks
// nothing (its answer may never come), but its outcome is still handled.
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
#include "thread_safety/thread_annotations.h"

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
  // From restoreBackup on the current connection until its outcome is
  // handled.
  bool isRestoreOutstanding() const ZPX_EXCLUDES(fieldsMutex);

 private:
  // The number of a transition, as doAction and endTransition advance it.
  using TransitionNumber = std::uint64_t;
  // The number of the action pendingAction stands for, advanced each time
  // pendingAction changes and at every endTransition.
  using ActionNumber = std::uint64_t;
  // The number of a request to the backup-restore service, unique for the
  // client's life; 0 stands for none (an answer that names no request).
  using RequestId = std::uint64_t;
  // A create or properties request not yet answered: its number, the
  // transition whose callback its completion carries, and the action it was
  // made in.
  struct Request {
    RequestId id = 0;
    TransitionNumber transition = 0;
    ActionNumber action = 0;
  };
  // A restore asked for and not yet handled to the end: `handling` once its
  // outcome is being handled, `blocking` while it was asked for on the
  // current connection.
  struct Restore {
    RequestId id = 0;
    TransitionNumber transition = 0;
    bool handling = false;
    bool blocking = true;
  };
  // The monitors handed with each request (defined with the client).
  class CreateMonitor;
  class PropertiesMonitor;
  class RestoreMonitor;
  // The three kinds of request, as forget() tells them apart.
  enum class RequestKind { kCreate, kProperties, kRestore };
  // Made right before the call that hands a remembered request over to the
  // service: forgets the request should that call throw (defined with the
  // client).
  class HandOver;
  // Ends a restore whose outcome is being handled, however the handling is
  // left (defined with the client).
  class RestoreEnding;
  // A restore remembered as outstanding and not yet asked for: its number
  // and the servers that take it. `refused` instead names why none may be
  // asked for now (nothing remembered then).
  struct RestoreRequest {
    RequestId id = 0;
    const char* refused = nullptr;
    std::shared_ptr<vots::IRestoreServer> restoreServer;
    std::shared_ptr<iface::kep2i::IKepBackupRestoreService> service;
  };

  // Sets pendingAction, before the action starts; returns the action's number.
  ActionNumber choosePendingAction(PendingAction action) ZPX_EXCLUDES(fieldsMutex);

  void startBackup(TransitionNumber transition, ActionNumber action) ZPX_EXCLUDES(fieldsMutex);
  void deleteBackup(TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);
  void startRestore(TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);

  // The answers, with the number of the request they answer (0: the oldest
  // of their kind).
  void backupCreated(RequestId id, const std::string& backupPath, iface::kep2i::CreateResult result)
      ZPX_EXCLUDES(fieldsMutex);
  void propertiesCreated(RequestId id,
                         const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
                         std::int32_t result) ZPX_EXCLUDES(fieldsMutex);
  void backupRestored(RequestId id, std::int32_t result) ZPX_EXCLUDES(fieldsMutex);

  // The restore that the properties answered for `transition` allow, while
  // both servers are there and no restore asked for on this connection is
  // outstanding. The caller asks for it (through a HandOver).
  RestoreRequest requestRestore(TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);
  // The restore the properties answered for `transition` will not happen:
  // the restore request is withdrawn and the restore ends failed.
  void withdrawRestoreRequest(TransitionNumber transition) ZPX_EXCLUDES(fieldsMutex);
  // Marks the restore `id` (0: the oldest whose outcome is not yet being
  // handled) as being handled and hands it back; empty when it is not there
  // or already being handled.
  std::optional<Restore> startHandlingLocked(RequestId id) ZPX_REQUIRES(fieldsMutex);

  // Posts `text` with the callback of `transition` while that transition is
  // open, else with an empty callback. Taking the callback and checking the
  // transition are one step under the lock; the copy is made outside it.
  void postCompletion(TransitionNumber transition, const std::string& text)
      ZPX_EXCLUDES(fieldsMutex);
  // The callback of `transition` while it is open, else null.
  std::shared_ptr<const CompletionCallback> callbackOfLocked(TransitionNumber transition) const
      ZPX_REQUIRES(fieldsMutex);
  // Forgets the restore `id` (asked for, or being handled); endRestore takes
  // the lock itself.
  void endRestoreLocked(RequestId id) ZPX_REQUIRES(fieldsMutex);
  void endRestore(RequestId id) ZPX_EXCLUDES(fieldsMutex);
  bool restoreBlockingLocked() const ZPX_REQUIRES(fieldsMutex);

  // A new request's number; remembers it in `requests` (the caller holds the
  // lock, which passing a guarded queue by reference needs).
  RequestId rememberLocked(std::deque<Request>& requests, TransitionNumber transition,
                           ActionNumber action) ZPX_REQUIRES(fieldsMutex);
  // Takes the request `id` out of `requests` (id 0: the oldest); empty when
  // it is not there.
  static std::optional<Request> takeRequest(std::deque<Request>& requests, RequestId id);
  // Forgets the request `id` of `kind`, one that was never handed over.
  void forget(RequestKind kind, RequestId id) ZPX_EXCLUDES(fieldsMutex);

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
  // the last request number handed out, the create and properties requests
  // not yet answered (oldest first) and the restores not yet handled.
  TransitionNumber transitionNumber ZPX_GUARDED_BY(fieldsMutex) = 0;
  ActionNumber actionNumber ZPX_GUARDED_BY(fieldsMutex) = 0;
  RequestId lastRequestId ZPX_GUARDED_BY(fieldsMutex) = 0;
  std::deque<Request> backupRequests ZPX_GUARDED_BY(fieldsMutex);
  std::deque<Request> propertiesRequests ZPX_GUARDED_BY(fieldsMutex);
  std::deque<Restore> restores ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<iface::kep2i::IKepServerConnection> connection ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> backupRestoreService
      ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<IBootAndUDServer> bootAndUDServer ZPX_GUARDED_BY(fieldsMutex);
  std::shared_ptr<vots::IRestoreServer> restoreServer ZPX_GUARDED_BY(fieldsMutex);
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

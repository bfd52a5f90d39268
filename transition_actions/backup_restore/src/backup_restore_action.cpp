#include "backup_restore_action.h"

#include <cctype>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include <zel/dvcprx/vots/Connector.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/Connector.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IdentificationSet.h>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "backup_files.h"
#include "diagnostics/trace.h"

namespace zel {
namespace dvcprx {
namespace zpx {

namespace {

constexpr const char* kConnectionName = "BackupRestoreTransitionAction";
constexpr std::int32_t kWholeController = 1;

constexpr std::int32_t kEventBackupStored = 8;
constexpr std::int32_t kEventRestoreSucceeded = 1;
constexpr std::int32_t kMessageBackupStoreFailed = 11968;
constexpr std::int32_t kMessageNoBackup = 11973;
constexpr std::int32_t kMessageRestoreFailed = 11957;

// The configuration server is fetched afresh for every single call; the
// temporary reference is released at the end of the calling expression.
std::shared_ptr<IConfigServer> configServer() { return Connector::getConfigServer(); }

// Why an answer is ignored, in the records' one form "REASON: NAME answer
// ignored".
constexpr const char* kNoRequestOutstanding = "No request outstanding";
constexpr const char* kAnsweredAlready = "Its request was answered already";
constexpr const char* kBackupNoLongerPending = "Its backup is no longer pending";
constexpr const char* kNotConnected = "Not connected to the servers";
constexpr const char* kRestoreOutstanding = "A restore is still outstanding";

// Why an answer whose request is not there is ignored: one that names no
// request (0) found none outstanding, one that names its request came again.
const char* notThereReason(std::uint64_t requestId) {
  return requestId == 0 ? kNoRequestOutstanding : kAnsweredAlready;
}

const char* answerName(EvaluationResult answer) {
  switch (answer) {
    case SYSTEM_RESTART_REQUIRED:
      return "SYSTEM_RESTART_REQUIRED";
    case SOMETHING_TO_DO:
      return "SOMETHING_TO_DO";
    default:
      return "NOTHING_TO_DO";
  }
}

}  // namespace

std::optional<std::int32_t> parseSerialNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::int64_t limit =
      negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
               : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    anyDigit = true;
    value = value * 10 + (text[i] - '0');
    if (value > limit) {
      return std::nullopt;
    }
  }
  if (!anyDigit) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Each request's own monitor: it shares ownership of the client, so the
// client lives until the service has let go of it, and answers with the
// request's number. Called on the service's threads.
class ABackupRestoreActionClient::CreateMonitor final : public iface::kep2i::IBackupCreatedMonitor {
 public:
  CreateMonitor(std::shared_ptr<ABackupRestoreActionClient> client, RequestId id)
      : client_(std::move(client)), id_(id) {}
  void backupCreated(const std::string& backupPath, std::int32_t,
                     iface::kep2i::CreateResult result) override {
    client_->backupCreated(id_, backupPath, result);
  }

 private:
  const std::shared_ptr<ABackupRestoreActionClient> client_;
  const RequestId id_;
};

class ABackupRestoreActionClient::PropertiesMonitor final
    : public iface::kep2i::IBackupPropertiesMonitor {
 public:
  PropertiesMonitor(std::shared_ptr<ABackupRestoreActionClient> client, RequestId id)
      : client_(std::move(client)), id_(id) {}
  void propertiesCreated(std::int32_t,
                         const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
                         std::int32_t result) override {
    client_->propertiesCreated(id_, identification, result);
  }

 private:
  const std::shared_ptr<ABackupRestoreActionClient> client_;
  const RequestId id_;
};

class ABackupRestoreActionClient::RestoreMonitor final : public iface::kep2i::IRestoreMonitor {
 public:
  RestoreMonitor(std::shared_ptr<ABackupRestoreActionClient> client, RequestId id)
      : client_(std::move(client)), id_(id) {}
  void backupRestored(std::int32_t, std::int32_t result) override {
    client_->backupRestored(id_, result);
  }

 private:
  const std::shared_ptr<ABackupRestoreActionClient> client_;
  const RequestId id_;
};

// A request is remembered before the call that hands it over, since its
// answer may come before the call returns. Should that call throw, the
// request was never handed over and gets no answer: it is forgotten, and the
// exception goes on.
class ABackupRestoreActionClient::HandOver final {
 public:
  HandOver(ABackupRestoreActionClient& client, RequestKind kind, RequestId id) noexcept
      : client_(client), kind_(kind), id_(id), exceptions_(std::uncaught_exceptions()) {}
  ~HandOver() {
    if (std::uncaught_exceptions() > exceptions_) client_.forget(kind_, id_);
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

 private:
  ABackupRestoreActionClient& client_;
  const RequestKind kind_;
  const RequestId id_;
  const int exceptions_;  // in flight when the call began
};

// Should the handling of a restore's outcome fail, the restore is no longer
// outstanding all the same, and a restore that has happened still asks for
// the restart. finish() ends it at the end of the handling instead, in the
// same step as the completion takes its callback.
class ABackupRestoreActionClient::RestoreEnding final {
 public:
  RestoreEnding(ABackupRestoreActionClient& client, RequestId id, bool restored) noexcept
      : client_(client), id_(id), restored_(restored) {}
  ~RestoreEnding() {
    if (finished_) return;
    if (restored_) client_.restartRequired.store(true);
    client_.endRestore(id_);
  }
  RestoreEnding(const RestoreEnding&) = delete;
  RestoreEnding& operator=(const RestoreEnding&) = delete;

  // Ends the restore; the callback of `transition` while it is open, else
  // null.
  std::shared_ptr<const CompletionCallback> finish(TransitionNumber transition)
      ZPX_EXCLUDES(client_.fieldsMutex) {
    MutexLock lock(client_.fieldsMutex);
    std::shared_ptr<const CompletionCallback> callback = client_.callbackOfLocked(transition);
    client_.endRestoreLocked(id_);
    finished_ = true;
    return callback;
  }

 private:
  ABackupRestoreActionClient& client_;
  const RequestId id_;
  const bool restored_;
  bool finished_ = false;
};

ABackupRestoreActionClient::ABackupRestoreActionClient()
    : armedForBackup(false), pendingAction(PENDING_NONE), restartRequired(false) {
  ZPX_TRACE(3, "ABackupRestoreActionClient constructor");
}

ABackupRestoreActionClient::~ABackupRestoreActionClient() {
  ZPX_TRACE(3, "ABackupRestoreActionClient destructor");
}

bool ABackupRestoreActionClient::hasCompletionCallback() const {
  std::shared_ptr<const CompletionCallback> callback;
  {
    MutexLock lock(fieldsMutex);
    callback = completionCallback;
  }
  return callback && !callback->empty();
}

bool ABackupRestoreActionClient::isRestoreOutstanding() const {
  MutexLock lock(fieldsMutex);
  return restoreBlockingLocked();
}

bool ABackupRestoreActionClient::restoreBlockingLocked() const {
  for (const Restore& restore : restores) {
    if (restore.blocking) return true;
  }
  return false;
}

bool ABackupRestoreActionClient::isConnected() const {
  MutexLock lock(fieldsMutex);
  return connection || backupRestoreService || bootAndUDServer || restoreServer;
}

std::shared_ptr<iface::kep2i::IKepServerConnection> ABackupRestoreActionClient::currentConnection()
    const {
  MutexLock lock(fieldsMutex);
  return connection;
}

std::shared_ptr<iface::kep2i::IKepBackupRestoreService>
ABackupRestoreActionClient::currentBackupRestoreService() const {
  MutexLock lock(fieldsMutex);
  return backupRestoreService;
}

std::shared_ptr<IBootAndUDServer> ABackupRestoreActionClient::currentBootAndUDServer() const {
  MutexLock lock(fieldsMutex);
  return bootAndUDServer;
}

std::shared_ptr<vots::IRestoreServer> ABackupRestoreActionClient::currentRestoreServer() const {
  MutexLock lock(fieldsMutex);
  return restoreServer;
}

void ABackupRestoreActionClient::connect() {
  std::shared_ptr<ITransitionActionServer> transitionActionServer =
      Connector::getTransitionActionServer();
  transitionActionServer->registerClient(shared_from_this());

  // A backup-restore server or connection that is not there leaves the client
  // without the connection and the service, as if it were not connected.
  std::shared_ptr<iface::kep2i::IKepServer> kepServer = iface::kep2i::IKepServer::Connect();
  std::shared_ptr<iface::kep2i::IKepServerConnection> newConnection =
      kepServer ? kepServer->openConnection(kConnectionName) : nullptr;
  kepServer.reset();
  // Each store swaps the new reference in under the lock. The lock, taken
  // after `previous`, is given up before `previous` releases the old
  // reference at the end of its block, so no outside destructor runs under
  // the lock, and the old reference is gone before the next is fetched.
  {
    // A new connection: the requests made on the old one keep their answers
    // (each is handled as its own request's), but a restore asked for there
    // no longer keeps another from starting, since its answer may never come.
    std::shared_ptr<iface::kep2i::IKepServerConnection> previous = newConnection;
    MutexLock lock(fieldsMutex);
    connection.swap(previous);
    for (Restore& restore : restores) restore.blocking = false;
  }
  {
    std::shared_ptr<iface::kep2i::IKepBackupRestoreService> previous =
        newConnection ? newConnection->getBackupRestoreService() : nullptr;
    MutexLock lock(fieldsMutex);
    backupRestoreService.swap(previous);
  }
  {
    std::shared_ptr<IBootAndUDServer> previous = Connector::getBootAndUDServer();
    MutexLock lock(fieldsMutex);
    bootAndUDServer.swap(previous);
  }
  {
    std::shared_ptr<vots::IRestoreServer> previous = vots::Connector::getRestoreServer();
    MutexLock lock(fieldsMutex);
    restoreServer.swap(previous);
  }
}

void ABackupRestoreActionClient::disconnect() {
  // Each reference is cleared under the lock and released after it, as in
  // connect().
  {
    std::shared_ptr<vots::IRestoreServer> previous;
    MutexLock lock(fieldsMutex);
    restoreServer.swap(previous);
  }
  {
    std::shared_ptr<IBootAndUDServer> previous;
    MutexLock lock(fieldsMutex);
    bootAndUDServer.swap(previous);
  }
  {
    std::shared_ptr<iface::kep2i::IKepBackupRestoreService> previous;
    MutexLock lock(fieldsMutex);
    backupRestoreService.swap(previous);
  }

  std::shared_ptr<iface::kep2i::IKepServerConnection> oldConnection = currentConnection();
  if (oldConnection) {
    oldConnection->close();
    {
      std::shared_ptr<iface::kep2i::IKepServerConnection> previous;
      MutexLock lock(fieldsMutex);
      connection.swap(previous);
    }
    oldConnection.reset();  // released before unregistering
  }

  std::shared_ptr<ITransitionActionServer> transitionActionServer =
      Connector::getTransitionActionServer();
  transitionActionServer->unregisterClient(shared_from_this());
}

EvaluationResult ABackupRestoreActionClient::evaluateState(TransitionKind kind) {
  ZPX_TRACE(2, "Evaluating state...");
  EvaluationResult answer = restartRequired.load() ? SYSTEM_RESTART_REQUIRED : NOTHING_TO_DO;
  if (kind == TRANSITION_SLEEP) {
    const bool backupRequested = configServer()->isBackupRequested();
    if (backupRequested && armedForBackup.load()) {
      ZPX_TRACE(2, "Evaluated state. SLEEP ...something todo");
      answer = SOMETHING_TO_DO;
    }
  } else if (kind == TRANSITION_IDLE) {
    // Each configuration-server reference is released before the next call.
    bool somethingToDo = configServer()->isDeleteRequested();
    if (!somethingToDo) {
      const bool restoreRequested = configServer()->isRestoreRequested();
      // While a restore is outstanding, no second one starts.
      somethingToDo = restoreRequested && !isRestoreOutstanding();
    }
    if (somethingToDo) {
      ZPX_TRACE(2, "Evaluated state . IDLE ...something todo");
      answer = SOMETHING_TO_DO;
    }
  }
  ZPX_TRACE(2, "ABackupRestoreActionClient has %s", answerName(answer));
  return answer;
}

void ABackupRestoreActionClient::doAction(TransitionKind kind, const CompletionCallback& callback) {
  // The copy is made first, so a failed copy leaves the old callback; the old
  // one is destroyed, uncalled, outside the lock. Storing it opens a new
  // transition.
  std::shared_ptr<const CompletionCallback> stored =
      std::make_shared<const CompletionCallback>(callback);
  TransitionNumber transition = 0;
  {
    MutexLock lock(fieldsMutex);
    completionCallback.swap(stored);
    transition = ++transitionNumber;
  }
  stored.reset();

  ZPX_TRACE(2, "--> BackupRestoreActionClient::doing action...");
  // pendingAction is set before the action starts: its answer may arrive on
  // another thread before the action operation returns.
  if (kind == TRANSITION_SLEEP) {
    const ActionNumber action = choosePendingAction(PENDING_BACKUP);
    startBackup(transition, action);
  } else if (kind == TRANSITION_IDLE) {
    if (configServer()->isDeleteRequested()) {
      choosePendingAction(PENDING_DELETE);
      deleteBackup(transition);
    } else {
      choosePendingAction(PENDING_RESTORE);
      startRestore(transition);
    }
  }
  ZPX_TRACE(2, "<-- Action done.");
}

void ABackupRestoreActionClient::endTransition(TransitionKind kind) {
  if (kind == TRANSITION_SLEEP) {
    armedForBackup.store(false);
  } else if (kind == TRANSITION_ARM_BACKUP) {
    armedForBackup.store(true);
  }
  // Ends the pending action and closes the transition: a later answer to a
  // backup is ignored, and a later completion of its actions carries an
  // empty callback.
  std::shared_ptr<const CompletionCallback> old;
  {
    MutexLock lock(fieldsMutex);
    pendingAction.store(PENDING_NONE);
    ++actionNumber;
    completionCallback.swap(old);
    ++transitionNumber;
  }
}

ABackupRestoreActionClient::ActionNumber ABackupRestoreActionClient::choosePendingAction(
    PendingAction action) {
  // A doAction that chooses the action already pending (a second sleep)
  // keeps it: the answers of both backups are handled.
  MutexLock lock(fieldsMutex);
  if (pendingAction.load() != action) {
    pendingAction.store(action);
    ++actionNumber;
  }
  return actionNumber;
}

std::shared_ptr<const CompletionCallback> ABackupRestoreActionClient::callbackOfLocked(
    TransitionNumber transition) const {
  if (transition == 0 || transition != transitionNumber) {
    return nullptr;
  }
  return completionCallback;
}

void ABackupRestoreActionClient::postCompletion(TransitionNumber transition,
                                                const std::string& text) {
  std::shared_ptr<const CompletionCallback> callback;
  {
    MutexLock lock(fieldsMutex);
    callback = callbackOfLocked(transition);
  }
  actionService.post(callback ? *callback : CompletionCallback(), text);
}

void ABackupRestoreActionClient::endRestoreLocked(RequestId id) {
  for (auto it = restores.begin(); it != restores.end(); ++it) {
    if (it->id == id) {
      restores.erase(it);
      return;
    }
  }
}

void ABackupRestoreActionClient::endRestore(RequestId id) {
  MutexLock lock(fieldsMutex);
  endRestoreLocked(id);
}

ABackupRestoreActionClient::RequestId ABackupRestoreActionClient::rememberLocked(
    std::deque<Request>& requests, TransitionNumber transition, ActionNumber action) {
  const RequestId id = ++lastRequestId;
  requests.push_back(Request{id, transition, action});
  return id;
}

std::optional<ABackupRestoreActionClient::Request> ABackupRestoreActionClient::takeRequest(
    std::deque<Request>& requests, RequestId id) {
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (id == 0 || it->id == id) {
      const Request request = *it;
      requests.erase(it);
      return request;
    }
  }
  return std::nullopt;
}

void ABackupRestoreActionClient::forget(RequestKind kind, RequestId id) {
  MutexLock lock(fieldsMutex);
  switch (kind) {
    case RequestKind::kCreate:
      takeRequest(backupRequests, id);
      return;
    case RequestKind::kProperties:
      takeRequest(propertiesRequests, id);
      return;
    case RequestKind::kRestore:
      endRestoreLocked(id);
      return;
  }
}

void ABackupRestoreActionClient::startBackup(TransitionNumber transition, ActionNumber action) {
  ZPX_TRACE(2, "Starting backup...");
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> service = currentBackupRestoreService();
  if (!service) {
    // Not connected: the request stays standing and the transition ends.
    ZPX_TRACE(1, "Not connected to the backup-restore server: %s not done", "backup");
    postCompletion(transition, "Backup completed");
    return;
  }
  RequestId id = 0;
  {
    MutexLock lock(fieldsMutex);
    id = rememberLocked(backupRequests, transition, action);
  }
  const HandOver handOver(*this, RequestKind::kCreate, id);
  service->createBackup(kWholeController, std::make_shared<CreateMonitor>(shared_from_this(), id));
}

void ABackupRestoreActionClient::backupCreated(const std::string& backupPath, std::int32_t,
                                               iface::kep2i::CreateResult result) {
  backupCreated(RequestId{0}, backupPath, result);
}

void ABackupRestoreActionClient::backupCreated(RequestId id, const std::string& backupPath,
                                               iface::kep2i::CreateResult result) {
  // The answer is acted on only while its request's backup is still the
  // pending action (no endTransition and no deletion or restore chosen
  // since); a late one is ignored (the backup request stays standing). Its
  // completion carries the callback only while the request's transition is
  // open.
  TransitionNumber transition = 0;
  const char* ignored = nullptr;
  {
    MutexLock lock(fieldsMutex);
    const std::optional<Request> request = takeRequest(backupRequests, id);
    if (!request) {
      ignored = notThereReason(id);
    } else if (request->action != actionNumber) {
      ignored = kBackupNoLongerPending;
    } else {
      transition = request->transition;
    }
  }
  if (ignored != nullptr) {
    ZPX_TRACE(1, "%s: %s answer ignored", ignored, "backupCreated");
    return;
  }
  if (result != iface::kep2i::CREATERESULT_NO_ERROR) {
    // No file was made: nothing to upload, the local path stays as it was.
    const auto code = static_cast<std::int32_t>(result);
    ZPX_TRACE(1, "KEP failed to create a backup: %d", code);
    ZPX_SDS_MESSAGE(kMessageBackupStoreFailed, "%d", code);
    configServer()->clearBackupRequest();
    postCompletion(transition, "Backup completed");
    return;
  }
  std::shared_ptr<IBootAndUDServer> server = currentBootAndUDServer();
  if (!server) {
    // Nothing to upload to: the request stays standing and the transition ends.
    ZPX_TRACE(1, "%s: %s answer ignored", kNotConnected, "backupCreated");
    postCompletion(transition, "Backup completed");
    return;
  }

  // The reported path is the local backup path from now on.
  replaceLocalBackupPath(backupPath);
  const std::string& localPath = backupPath;
  ZPX_TRACE(2, "wendle backup created... %s", localPath.c_str());
  try {
    server->uploadFile(localPath, remoteBackupName);
    ZPX_TRACE(1, "Backup successful");
    ZPX_SDS_EVENT(kEventBackupStored);
  } catch (const BootUDException& e) {
    const std::int32_t code = e.errorCode;
    configServer()->reportBootUDError(code);
    ZPX_TRACE(1, "Backup failed: %d", code);
    ZPX_SDS_MESSAGE(kMessageBackupStoreFailed, "%d", code);
  }
  configServer()->clearBackupRequest();
  postCompletion(transition, "Backup completed");
}

void ABackupRestoreActionClient::deleteBackup(TransitionNumber transition) {
  ZPX_TRACE(2, "--> Deleting backup...");
  std::shared_ptr<IBootAndUDServer> server = currentBootAndUDServer();
  if (!server) {
    // Not connected: the request stays standing for the next idle transition.
    ZPX_TRACE(1, "Not connected to the boot-and-update/download server: %s not done", "delete");
    postCompletion(transition, "delete completed (failed)");
  } else {
    try {
      server->deleteFile(remoteBackupName);
      configServer()->setDeleteRequested(false);
      postCompletion(transition, "delete completed");
    } catch (const FileNotFoundException&) {
      configServer()->setDeleteRequested(false);
      postCompletion(transition, "delete failed (backup file was not found on server)");
    } catch (const BootUDException& e) {
      configServer()->reportBootUDError(e.errorCode);
      ZPX_TRACE(1, "Connection lost during delete, but we're going to try again");
      postCompletion(transition, "delete completed (failed)");
    }
  }
  ZPX_TRACE(2, "<-- Deleted.");
}

void ABackupRestoreActionClient::startRestore(TransitionNumber transition) {
  ZPX_TRACE(2, "--> Restoring...");
  std::shared_ptr<IBootAndUDServer> server = currentBootAndUDServer();
  std::shared_ptr<iface::kep2i::IKepBackupRestoreService> service = currentBackupRestoreService();
  if (!server || !service) {
    // Not connected: the request stays standing for the next idle transition.
    ZPX_TRACE(1, "Not connected to the servers: %s not done", "restore");
    postCompletion(transition, "restore completed (failed)");
  } else if (isRestoreOutstanding()) {
    // The backup-restore server may be restoring from the local file: nothing
    // is downloaded onto it, and the outstanding restore ends the request.
    ZPX_TRACE(1, "A restore is still outstanding: %s not done", "restore");
    postCompletion(transition, "restore completed (failed)");
  } else {
    try {
      const std::string localPath = currentLocalBackupPath();
      server->downloadFile(localPath, remoteBackupName);
      RequestId id = 0;
      {
        MutexLock lock(fieldsMutex);
        id = rememberLocked(propertiesRequests, transition, 0);
      }
      const HandOver handOver(*this, RequestKind::kProperties, id);
      service->requestBackupProperties(localPath,
                                       std::make_shared<PropertiesMonitor>(shared_from_this(), id));
    } catch (const FileNotFoundException&) {
      ZPX_SDS_MESSAGE(kMessageNoBackup, "No backup found");
      configServer()->setRestoreRequested(false);
      postCompletion(transition, "restore failed (there is no backup)");
    } catch (const BootUDException& e) {
      configServer()->reportBootUDError(e.errorCode);
      ZPX_TRACE(1, "Connection lost during restore, but we're going to try again");
      postCompletion(transition, "restore completed (failed)");
    }
  }
  ZPX_TRACE(2, "<-- Restored.");
}

void ABackupRestoreActionClient::propertiesCreated(
    std::int32_t, const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
    std::int32_t result) {
  propertiesCreated(RequestId{0}, identification, result);
}

void ABackupRestoreActionClient::propertiesCreated(
    RequestId id, const std::shared_ptr<iface::kep2i::IdentificationSet>& identification,
    std::int32_t result) {
  // Handled in full whenever it arrives; its completions belong to the
  // transition that asked for the properties (empty once that has ended).
  // An answer with no request of its own is ignored.
  std::optional<Request> request;
  {
    MutexLock lock(fieldsMutex);
    request = takeRequest(propertiesRequests, id);
  }
  if (!request) {
    ZPX_TRACE(1, "%s: %s answer ignored", notThereReason(id), "propertiesCreated");
    return;
  }
  const TransitionNumber transition = request->transition;
  const bool level1 = trace_enabled(1) != 0;
  if (result != 0) {
    if (level1) {
      ZPX_TRACE_ENABLED("Restore failed, unable to retrieve properties: %d", result);
    }
    ZPX_SDS_MESSAGE(kMessageRestoreFailed, "%d", result);
    withdrawRestoreRequest(transition);
    return;
  }

  if (level1) {
    ZPX_TRACE_ENABLED("Wendle propertiesCreated");
  }
  // A missing identification reads as an empty serial number, which does not
  // convert.
  const iface::kep2i::IdentificationSet copy =
      identification ? *identification : iface::kep2i::IdentificationSet();
  const std::string serialText = copy.getSerialnumber();
  const std::optional<std::int32_t> backupSerial = parseSerialNumber(serialText);
  if (!backupSerial) {
    ZPX_TRACE(1, "Restore failed: invalid serial number in backup (%s)", serialText.c_str());
    ZPX_SDS_MESSAGE(kMessageRestoreFailed, "Invalid serial number in backup (%s)",
                    serialText.c_str());
    withdrawRestoreRequest(transition);
    return;
  }

  const std::int32_t controllerSerial = configServer()->getControllerSerialNumber();
  if (*backupSerial != controllerSerial) {
    ZPX_TRACE(1, "Restore failed: Serial number mismatch between backup (%d) and controller(%d)",
              *backupSerial, controllerSerial);
    ZPX_SDS_MESSAGE(kMessageRestoreFailed,
                    "Serial number mismatch between backup (%d) and controller(%d)", *backupSerial,
                    controllerSerial);
    withdrawRestoreRequest(transition);
    return;
  }

  const RestoreRequest restore = requestRestore(transition);
  if (restore.refused != nullptr) {
    // Nobody to restore, or the outstanding restore ends the request: it
    // stays standing and the transition ends.
    ZPX_TRACE(1, "%s: %s answer ignored", restore.refused, "propertiesCreated");
    postCompletion(transition, "restore completed (failed)");
    return;
  }
  const HandOver handOver(*this, RequestKind::kRestore, restore.id);
  const std::string localPath = currentLocalBackupPath();
  ZPX_TRACE(1, "restoreBackup %s", localPath.c_str());
  restore.restoreServer->setRestoreInProgress(true);
  restore.service->restoreBackup(kWholeController, localPath,
                                 std::make_shared<RestoreMonitor>(shared_from_this(), restore.id));
}

ABackupRestoreActionClient::RestoreRequest ABackupRestoreActionClient::requestRestore(
    TransitionNumber transition) {
  RestoreRequest request;
  request.restoreServer = currentRestoreServer();
  request.service = currentBackupRestoreService();
  if (!request.restoreServer || !request.service) {
    request.refused = kNotConnected;
    return request;
  }
  MutexLock lock(fieldsMutex);
  if (restoreBlockingLocked()) {
    request.refused = kRestoreOutstanding;
    return request;
  }
  request.id = ++lastRequestId;
  restores.push_back(Restore{request.id, transition, false, true});
  return request;
}

void ABackupRestoreActionClient::withdrawRestoreRequest(TransitionNumber transition) {
  configServer()->setRestoreRequested(false);
  postCompletion(transition, "restore completed (failed)");
}

std::optional<ABackupRestoreActionClient::Restore> ABackupRestoreActionClient::startHandlingLocked(
    RequestId id) {
  for (Restore& restore : restores) {
    if (id == 0 ? !restore.handling : restore.id == id) {
      if (restore.handling) return std::nullopt;
      restore.handling = true;
      return restore;
    }
  }
  return std::nullopt;
}

void ABackupRestoreActionClient::backupRestored(std::int32_t, std::int32_t result) {
  backupRestored(RequestId{0}, result);
}

void ABackupRestoreActionClient::backupRestored(RequestId id, std::int32_t result) {
  // Handled whenever its restore is outstanding, whatever pendingAction says
  // and whichever connection asked for it; an outcome with none outstanding
  // (none asked for, or already answered) is ignored.
  std::optional<Restore> handled;
  {
    MutexLock lock(fieldsMutex);
    handled = startHandlingLocked(id);
  }
  if (!handled) {
    ZPX_TRACE(1, "%s: %s answer ignored", notThereReason(id), "backupRestored");
    return;
  }
  RestoreEnding ending(*this, handled->id, result == 0);
  std::shared_ptr<vots::IRestoreServer> server = currentRestoreServer();

  const std::string localPath = currentLocalBackupPath();
  try {
    boost::filesystem::remove(boost::filesystem::path(localPath));
  } catch (const boost::filesystem::filesystem_error& e) {
    // The restore has happened all the same: report it and ask for the restart.
    const std::string reason = e.code().message();
    ZPX_TRACE(1, "Could not remove %s: %s", localPath.c_str(), reason.c_str());
  }

  if (result == 0) {
    ZPX_TRACE(1, "Restore successful");
    ZPX_SDS_EVENT(kEventRestoreSucceeded);
  } else {
    if (server) {
      server->setRestoreInProgress(false);
    } else {
      ZPX_TRACE(1, "Not connected to the restore server: %s not done",
                "setRestoreInProgress(false)");
    }
    ZPX_TRACE(1, "Restore failed: %d", result);
    ZPX_SDS_MESSAGE(kMessageRestoreFailed, "%d", result);
  }
  configServer()->setRestoreRequested(false);
  configServer()->clearBackupRequest();
  restartRequired.store(true);
  // Handled: the restore is no longer outstanding, in the same step as the
  // completion takes its callback.
  const std::shared_ptr<const CompletionCallback> callback = ending.finish(handled->transition);
  actionService.post(callback ? *callback : CompletionCallback(), "restore completed");
}

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

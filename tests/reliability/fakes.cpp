/*
 * In-memory servers for testing a backup and restore client, with a log of calls and a way to make
 * a chosen call fail. A server call first passes through Recorder::enter, which runs the test's
 * hook and writes the log entry, and only then reads or changes the fake's state. A FaultPlan fits
 * behind that hook: arm it, and check throws at the chosen call. Backup service requests go to a
 * responder, which gets the monitor to answer through. FakeController wires the fakes together and
 * install puts them in place as the platform's servers.
 */
#include "reliability/fakes.h"

#include <stdexcept>
#include <utility>

namespace zpx_reliability {

// Replaces any earlier plan. The occurrence counts from 1: with 2, the first matching call lowers
// it to 1 and passes, the second reaches 0 and throws.
void FaultPlan::arm(const std::string& call, Fault fault, int occurrence) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_ = call;
  fault_ = fault;
  remaining_ = occurrence;
  fired_ = false;
}

// Leaves fired_ alone, so a test can still ask afterwards whether the fault struck.
void FaultPlan::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = Fault::kNone;
  remaining_ = 0;
}

bool FaultPlan::fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

void FaultPlan::check(const std::string& call) {
  Fault fault = Fault::kNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The order of the tests matters: only a call with the armed name lowers the count.
    if (fault_ == Fault::kNone || call != call_ || --remaining_ != 0) return;
    fault = fault_;
    // Cleared before the throw, so a fault strikes once and later calls of the same name pass.
    fault_ = Fault::kNone;
    fired_ = true;
  }
  // Thrown from the local copy, after the lock is released.
  throwFault(fault);
}

void CallLog::add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

// Empties the log as it reads it, so a later take or count sees only newer calls.
std::vector<std::string> CallLog::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(calls_);
  return out;
}

std::size_t CallLog::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const std::string& call : calls_) {
    // An entry shorter than the prefix doesn't match, an empty prefix matches all, and entries
    // ending in " threw" count too.
    if (call.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// A throwing hook leaves its mark in the log, such as "IConfigServer::isBackupRequested() threw",
// and the exception goes on to the caller before the fake has changed anything.
void Recorder::enter(const char* call, const std::string& arguments) {
  std::string entry = std::string(call) + "(" + arguments + ")";
  if (hook_) {
    try {
      // The hook sees the bare name without arguments, so faults are matched by name alone.
      hook_(call);
    } catch (...) {
      log_.add(entry + " threw");
      throw;
    }
  }
  log_.add(std::move(entry));
}

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

int FakeConfigServer::getControllerSerialNumber() {
  enter("IConfigServer::getControllerSerialNumber");
  return serial.load();
}
void FakeConfigServer::reportBootUDError(int errorCode) {
  enter("IConfigServer::reportBootUDError", std::to_string(errorCode));
}
bool FakeConfigServer::isBackupRequested() {
  enter("IConfigServer::isBackupRequested");
  return backup.load();
}
void FakeConfigServer::clearBackupRequest() {
  enter("IConfigServer::clearBackupRequest");
  backup.store(false);
}
bool FakeConfigServer::isRestoreRequested() {
  enter("IConfigServer::isRestoreRequested");
  return restore.load();
}
void FakeConfigServer::setRestoreRequested(bool requested) {
  enter("IConfigServer::setRestoreRequested", flag(requested));
  // Stays set when the request is later withdrawn; a test that stores into the flag directly
  // doesn't touch it.
  if (requested) raisedByModule.store(true);
  restore.store(requested);
}
bool FakeConfigServer::isDeleteRequested() {
  enter("IConfigServer::isDeleteRequested");
  return remove.load();
}
void FakeConfigServer::setDeleteRequested(bool requested) {
  enter("IConfigServer::setDeleteRequested", flag(requested));
  if (requested) raisedByModule.store(true);
  remove.store(requested);
}

void FakeFileServer::downloadFile(const std::string& localPath, const std::string& remoteName) {
  enter("IBootAndUDServer::downloadFile", localPath + "," + remoteName);
  // Checked before the name, so a server that is down reports the lost connection even for a
  // missing file.
  if (!up.load()) throw zpx::BootUDException(downCode.load());
  // Success writes nothing to localPath.
  if (remoteName != "backup.zip" || !hasBackup.load()) throw zpx::FileNotFoundException();
}
void FakeFileServer::uploadFile(const std::string& localPath, const std::string& remoteName) {
  enter("IBootAndUDServer::uploadFile", localPath + "," + remoteName);
  if (!up.load()) throw zpx::BootUDException(downCode.load());
  // Uploads under other names succeed but are not remembered.
  if (remoteName == "backup.zip") hasBackup.store(true);
}
void FakeFileServer::deleteFile(const std::string& remoteName) {
  enter("IBootAndUDServer::deleteFile", remoteName);
  if (!up.load()) throw zpx::BootUDException(downCode.load());
  // The exchange tests and clears in one step, so of two concurrent deletions only one succeeds.
  // Another name fails before reaching it and leaves the backup in place.
  if (remoteName != "backup.zip" || !hasBackup.exchange(false)) throw zpx::FileNotFoundException();
}

void FakeRestoreServer::setRestoreInProgress(bool value) {
  enter("IRestoreServer::setRestoreInProgress", flag(value));
  inProgress.store(value);
}

void FakeTransitionActionServer::registerClient(
    std::shared_ptr<zpx::ITransitionActionClient> client) {
  enter("ITransitionActionServer::registerClient");
  std::lock_guard<std::mutex> lock(mutex_);
  // The previous client moves into the parameter, which outlives the lock, so its last reference
  // is not dropped under the mutex.
  client_.swap(client);
}
void FakeTransitionActionServer::unregisterClient(
    std::shared_ptr<zpx::ITransitionActionClient> client) {
  enter("ITransitionActionServer::unregisterClient");
  // Declared before the lock and so destroyed after it: a client released here may run its
  // destructor without the mutex held.
  std::shared_ptr<zpx::ITransitionActionClient> old;
  std::lock_guard<std::mutex> lock(mutex_);
  // A client other than the registered one changes nothing.
  if (client_ == client) old.swap(client_);
}
std::shared_ptr<zpx::ITransitionActionClient> FakeTransitionActionServer::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

void FakeBackupRestoreService::requestBackupProperties(
    const std::string& backupPath, std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) {
  enter("IKepBackupRestoreService::requestBackupProperties", backupPath);
  // Without a responder the request is only logged and its monitor is released unanswered.
  if (responder_) {
    ServiceRequest request{
        ServiceRequest::Kind::kProperties, backupPath, {}, std::move(monitor), {}};
    responder_(std::move(request));
  }
}
void FakeBackupRestoreService::createBackup(std::int32_t kind,
                                            std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) {
  enter("IKepBackupRestoreService::createBackup", std::to_string(kind));
  if (responder_) {
    // The kind reaches the log but not the responder.
    ServiceRequest request{ServiceRequest::Kind::kCreate, "", std::move(monitor), {}, {}};
    responder_(std::move(request));
  }
}
void FakeBackupRestoreService::restoreBackup(std::int32_t kind, const std::string& backupPath,
                                             std::shared_ptr<kep2i::IRestoreMonitor> monitor) {
  enter("IKepBackupRestoreService::restoreBackup", std::to_string(kind) + "," + backupPath);
  if (responder_) {
    ServiceRequest request{ServiceRequest::Kind::kRestore, backupPath, {}, {}, std::move(monitor)};
    responder_(std::move(request));
  }
}

std::shared_ptr<kep2i::IKepBackupRestoreService> FakeKepConnection::getBackupRestoreService() {
  enter("IKepServerConnection::getBackupRestoreService");
  return service_;
}
void FakeKepConnection::close() { enter("IKepServerConnection::close"); }

std::shared_ptr<kep2i::IKepServerConnection> FakeKepServer::openConnection(
    const std::string& name) {
  enter("IKepServer::openConnection", name);
  // Each call makes a new connection, but all share one backup service.
  return std::make_shared<FakeKepConnection>(log_, hook_, service_);
}

// Members initialise in the order of their declaration, not of this list, so service must be
// declared before kep, which copies it.
FakeController::FakeController()
    : config(std::make_shared<FakeConfigServer>(log, hook)),
      files(std::make_shared<FakeFileServer>(log, hook)),
      restore(std::make_shared<FakeRestoreServer>(log, hook)),
      transitions(std::make_shared<FakeTransitionActionServer>(log, hook)),
      service(std::make_shared<FakeBackupRestoreService>(log, hook, responder)),
      kep(std::make_shared<FakeKepServer>(log, hook, service)) {}

FakeController::~FakeController() = default;

void FakeController::install() {
  // Ends an earlier installation first, so install can be repeated.
  installed_.reset();
  installed_.emplace(zel::platform::PlatformServers{config, transitions, files, restore, kep, {}});
}

// The controller still holds its fakes, so their state and log stay readable.
void FakeController::uninstall() { installed_.reset(); }

}  // namespace zpx_reliability

/*
 * Keeps the state behind a controller's fake servers and lets a test make calls to them fail.
 * install() puts observing wrappers in front of the fakes; Recording runs the hook and writes the
 * log there, so the fakes do neither themselves. A FaultPlan acts only when the hook calls its
 * check(). Backup service requests go to the responder together with their monitor, and the answer
 * is left to it. Recording and the service hold references into FakeController, which must outlive
 * them.
 */
#include "support/fakes.h"

#include <stdexcept>
#include <utility>

namespace zpx_test {

void FaultPlan::arm(const std::string& call, Fault fault, int occurrence) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_ = call;
  fault_ = fault;
  remaining_ = occurrence;
  fired_ = false;
}

void FaultPlan::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  // fired_ is left alone, so a test can still ask after disarming whether the fault struck.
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
    // Only calls with the armed name count down: with occurrence 2 the first match leaves 1 and
    // returns, the second reaches 0 and goes on to throw.
    if (fault_ == Fault::kNone || call != call_ || --remaining_ != 0) return;
    fault = fault_;
    // Cleared before the throw, so later calls of the same name pass until arm() is called again.
    fault_ = Fault::kNone;
    fired_ = true;
  }
  throwFault(fault);
}

void CallLog::add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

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
    if (call.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

void Recording::calling(const zel::platform::forwarding::Call& call) {
  std::string entry = call.text();
  if (hook_) {
    try {
      hook_(call.name());
    } catch (...) {
      log_.add(entry + " threw");
      throw;
    }
  }
  log_.add(std::move(entry));
}

int FakeConfigServer::getControllerSerialNumber() { return serial.load(); }
void FakeConfigServer::reportBootUDError(int) {}
bool FakeConfigServer::isBackupRequested() { return backup.load(); }
void FakeConfigServer::clearBackupRequest() { backup.store(false); }
bool FakeConfigServer::isRestoreRequested() { return restore.load(); }
void FakeConfigServer::setRestoreRequested(bool requested) {
  // Latches on true only: withdrawing a request leaves it set, and a test writing `restore`
  // directly does not touch it.
  if (requested) raisedByModule.store(true);
  restore.store(requested);
}
bool FakeConfigServer::isDeleteRequested() { return remove.load(); }
void FakeConfigServer::setDeleteRequested(bool requested) {
  if (requested) raisedByModule.store(true);
  remove.store(requested);
}

void FakeFileServer::downloadFile(const std::string&, const std::string& remoteName) {
  if (!up.load()) throw zpx::BootUDException(downCode.load());
  if (remoteName != "backup.zip" || !hasBackup.load()) throw zpx::FileNotFoundException();
}
void FakeFileServer::uploadFile(const std::string&, const std::string& remoteName) {
  if (!up.load()) throw zpx::BootUDException(downCode.load());
  if (remoteName == "backup.zip") hasBackup.store(true);
}
void FakeFileServer::deleteFile(const std::string& remoteName) {
  if (!up.load()) throw zpx::BootUDException(downCode.load());
  // Another name short-circuits before the exchange and leaves the backup in place. The exchange
  // tests and clears in one step, so of two concurrent deletes one succeeds and the other throws.
  if (remoteName != "backup.zip" || !hasBackup.exchange(false)) throw zpx::FileNotFoundException();
}

void FakeRestoreServer::setRestoreInProgress(bool value) { inProgress.store(value); }

void FakeTransitionActionServer::registerClient(
    std::shared_ptr<zpx::ITransitionActionClient> client) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The previous client moves into the parameter, which outlives the lock, so this reference is
  // not released under mutex_.
  client_.swap(client);
}
void FakeTransitionActionServer::unregisterClient(
    std::shared_ptr<zpx::ITransitionActionClient> client) {
  // Declared before the lock and so destroyed after it; stays empty when another client is
  // registered.
  std::shared_ptr<zpx::ITransitionActionClient> old;
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ == client) old.swap(client_);
}
std::shared_ptr<zpx::ITransitionActionClient> FakeTransitionActionServer::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

void FakeBackupRestoreService::requestBackupProperties(
    const std::string& backupPath, std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) {
  if (responder_) {
    ServiceRequest request{
        ServiceRequest::Kind::kProperties, backupPath, {}, std::move(monitor), {}};
    responder_(std::move(request));
  }
}
void FakeBackupRestoreService::createBackup(std::int32_t,
                                            std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) {
  if (responder_) {
    ServiceRequest request{ServiceRequest::Kind::kCreate, "", std::move(monitor), {}, {}};
    responder_(std::move(request));
  }
}
void FakeBackupRestoreService::restoreBackup(std::int32_t, const std::string& backupPath,
                                             std::shared_ptr<kep2i::IRestoreMonitor> monitor) {
  if (responder_) {
    ServiceRequest request{ServiceRequest::Kind::kRestore, backupPath, {}, {}, std::move(monitor)};
    responder_(std::move(request));
  }
}

std::shared_ptr<kep2i::IKepBackupRestoreService> FakeKepConnection::getBackupRestoreService() {
  return service_;
}

std::shared_ptr<kep2i::IKepServerConnection> FakeKepServer::openConnection(const std::string&) {
  return std::make_shared<FakeKepConnection>(service_);
}

// The service refers to `responder` itself, so one assigned after construction still takes effect.
// `service` must stay declared before `kep`, which is built from it.
FakeController::FakeController()
    : config(std::make_shared<FakeConfigServer>()),
      files(std::make_shared<FakeFileServer>()),
      restore(std::make_shared<FakeRestoreServer>()),
      transitions(std::make_shared<FakeTransitionActionServer>()),
      service(std::make_shared<FakeBackupRestoreService>(responder)),
      kep(std::make_shared<FakeKepServer>(service)) {}

// installed_ is declared last and so destroyed first, while the log and hook its observer refers
// to still exist.
FakeController::~FakeController() = default;

void FakeController::install(Getters getters) {
  installed_.reset();
  std::vector<std::shared_ptr<zel::platform::forwarding::CallObserver>> all{
      std::make_shared<Recording>(log, hook)};
  all.insert(all.end(), observers.begin(), observers.end());
  const auto observing = zel::platform::forwarding::makeObservers(std::move(all));
  installed_.emplace(
      zel::platform::observed({config, transitions, files, restore, kep, {}}, observing),
      getters == Getters::kObserved ? observing : nullptr);
}

void FakeController::uninstall() { installed_.reset(); }

}  // namespace zpx_test

/*
 * Simulates the surroundings of a controller's backup module: the configuration flags, a file
 * store, a backup-restore server, the server that drives transitions, and active objects whose
 * posted work is counted. The module's calls are written to one transcript, and the local path it
 * last handed over is shared by the file store and the backup-restore server. KepServer takes a
 * request on the caller's thread, queues the answer and gives it from its own worker thread,
 * unless answers are held. TransitionServer evaluates, acts, waits for the numbered completions
 * and ends. Where a server's mutex and a transcript line or a call into the module meet, the mutex
 * is let go first, because the module may call straight back.
 */
#include "controller.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <zel/iface/kep2i/IKepBackupRestoreService.h>
#include <zel/iface/kep2i/IKepServerConnection.h>
#include <zel/iface/kep2i/IdentificationSet.h>
#include <boost/filesystem.hpp>

namespace zpx {
namespace sim {
namespace {

namespace fs = boost::filesystem;
namespace kep2i = zel::iface::kep2i;
namespace ao = zel::iface::ao;

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

StateFolder::StateFolder(const std::string& rootFolder)
    : root(rootFolder),
      temp((fs::path(rootFolder) / "tmp").string()),
      settings((fs::path(rootFolder) / "settings").string()),
      store((fs::path(rootFolder) / "fileserver").string()),
      kep((fs::path(rootFolder) / "kep").string()),
      locked((fs::path(rootFolder) / "locked").string()) {
  // The folders lie below the root, so this makes the root too. An existing folder is no error and
  // keeps its contents, which lets a new run go on from the state of an earlier one.
  for (const std::string* folder : {&temp, &settings, &store, &kep, &locked}) {
    fs::create_directories(*folder);
  }
}

void LocalPath::set(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
}

// Returns a copy made under the lock, since another thread may set a new path at the same moment.
std::string LocalPath::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

// ---------------------------------------------------------------- config

int ConfigServer::getControllerSerialNumber() {
  const std::int32_t value = serial();
  transcript_.line("  config: getControllerSerialNumber() -> " + std::to_string(value));
  return value;
}

// Keeps just the latest code. lastError() is empty until the first report, so a reported 0 can be
// told from no report.
void ConfigServer::reportBootUDError(int errorCode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = errorCode;
  }
  transcript_.line("  config: reportBootUDError(" + std::to_string(errorCode) + ")");
}

bool ConfigServer::query(Request request, const char* call) {
  // `this->` is needed: the parameter has the same name as the member function and hides it.
  // request() itself writes nothing, so reading a flag through it leaves no trace in the
  // transcript, while the module's queries do.
  const bool value = this->request(request);
  transcript_.line(std::string("  config: ") + call + "() -> " + boolText(value));
  return value;
}

bool ConfigServer::isBackupRequested() { return query(Request::kBackup, "isBackupRequested"); }
bool ConfigServer::isRestoreRequested() { return query(Request::kRestore, "isRestoreRequested"); }
bool ConfigServer::isDeleteRequested() { return query(Request::kDelete, "isDeleteRequested"); }

void ConfigServer::clearBackupRequest() {
  setRequest(Request::kBackup, false);
  transcript_.line("  config: clearBackupRequest()");
}

void ConfigServer::setRestoreRequested(bool requested) {
  setRequest(Request::kRestore, requested);
  transcript_.line(std::string("  config: setRestoreRequested(") + boolText(requested) + ")");
}

void ConfigServer::setDeleteRequested(bool requested) {
  setRequest(Request::kDelete, requested);
  transcript_.line(std::string("  config: setDeleteRequested(") + boolText(requested) + ")");
}

void ConfigServer::setSerial(std::int32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  serial_ = serial;
}

std::int32_t ConfigServer::serial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

void ConfigServer::setRequest(Request request, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The enum's value is the index, so requests_ needs a slot for each Request.
  requests_[static_cast<int>(request)] = on;
}

bool ConfigServer::request(Request request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_[static_cast<int>(request)];
}

std::optional<std::int32_t> ConfigServer::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

// ---------------------------------------------------------------- file server

std::string FileServer::storePath(const std::string& remoteName) const {
  // An empty name, "." or ".." would mean the store folder itself or its parent, and a separator,
  // as in "a/b", would lead to another folder. holds() and remove() come through here too, so they
  // throw for such names as well.
  if (remoteName.empty() || remoteName == "." || remoteName == ".." ||
      remoteName.find('/') != std::string::npos || remoteName.find('\\') != std::string::npos) {
    throw std::invalid_argument("the file server stores plain names only, not " +
                                quoted(remoteName));
  }
  return (fs::path(state_.store) / remoteName).string();
}

// The common start of the three file operations: count, record, then fail if the server is down. A
// failing call is counted too, so three uploads while down give a count of 3. This runs before the
// name and the file are looked at, so BootUDException comes ahead of the other errors.
void FileServer::enter(Call call, const std::string& description) {
  std::optional<std::int32_t> down;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The chained conditional yields the counter itself, not a copy, so ++ changes the member.
    // What is neither an upload nor a download counts as a delete.
    ++(call == Call::kUpload ? uploads_ : call == Call::kDownload ? downloads_ : deletes_);
    // Copied under the lock, so that the test and the throw below use one value even if setDown
    // runs in between.
    down = down_;
  }
  transcript_.line("  fileserver: " + description);
  if (down) {
    transcript_.line("  fileserver: -> BootUDException(" + std::to_string(*down) + ")");
    throw zel::dvcprx::zpx::BootUDException(*down);
  }
}

void FileServer::downloadFile(const std::string& localPath, const std::string& remoteName) {
  // Set before enter(), which may throw: the path is then known even when the download fails.
  // uploadFile keeps the same order.
  local_.set(localPath);
  enter(Call::kDownload, "downloadFile(" + quoted(localPath) + ", " + quoted(remoteName) + ")");
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(stored)) {
    transcript_.line("  fileserver: -> FileNotFoundException");
    throw zel::dvcprx::zpx::FileNotFoundException();
  }
  const fs::path target(localPath);
  // A bare file name has no parent path, so there is no folder to make for it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // Without overwrite_existing the copy would fail when an earlier download is still there.
  fs::copy_file(stored, target, fs::copy_options::overwrite_existing);
  transcript_.line("  fileserver: -> done");
}

void FileServer::uploadFile(const std::string& localPath, const std::string& remoteName) {
  local_.set(localPath);
  enter(Call::kUpload, "uploadFile(" + quoted(localPath) + ", " + quoted(remoteName) + ")");
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(localPath)) {
    // A missing local file is a plain runtime_error. FileNotFoundException is kept for names
    // missing from the store, so the two cases look different to the module.
    throw std::runtime_error("the file server found no file to upload at " + quoted(localPath));
  }
  fs::copy_file(localPath, stored, fs::copy_options::overwrite_existing);
  transcript_.line("  fileserver: -> done");
}

void FileServer::deleteFile(const std::string& remoteName) {
  enter(Call::kDelete, "deleteFile(" + quoted(remoteName) + ")");
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(stored)) {
    transcript_.line("  fileserver: -> FileNotFoundException");
    throw zel::dvcprx::zpx::FileNotFoundException();
  }
  fs::remove(stored);
  transcript_.line("  fileserver: -> done");
}

void FileServer::setDown(std::optional<std::int32_t> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  down_ = code;
}

// Looks straight into the store: it is not counted, not written to the transcript, and works while
// the server is down.
bool FileServer::holds(const std::string& remoteName) const {
  return fs::is_regular_file(storePath(remoteName));
}

// Bypasses counters and the down state as holds() does. Removing a file that is not there is no
// error, unlike deleteFile.
void FileServer::remove(const std::string& remoteName) { fs::remove(storePath(remoteName)); }

int FileServer::count(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (call) {
    case Call::kUpload:
      return uploads_;
    case Call::kDownload:
      return downloads_;
    case Call::kDelete:
      return deletes_;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- restore server

void RestoreServer::setRestoreInProgress(bool inProgress) {
  inProgress_ = inProgress;
  transcript_.line(std::string("  restore: setRestoreInProgress(") + boolText(inProgress) + ")");
}

// ---------------------------------------------------------------- backup-restore server

namespace {

// Passes the calls on to the server. It shares ownership, so a service the module keeps after
// letting go of its connection still has a living server behind it.
class KepService final : public kep2i::IKepBackupRestoreService {
 public:
  explicit KepService(std::shared_ptr<KepServer> server) : server_(std::move(server)) {}

  void requestBackupProperties(const std::string& backupPath,
                               std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) override {
    server_->requestBackupProperties(backupPath, std::move(monitor));
  }
  void createBackup(std::int32_t kind,
                    std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) override {
    server_->createBackup(kind, std::move(monitor));
  }
  void restoreBackup(std::int32_t kind, const std::string& backupPath,
                     std::shared_ptr<kep2i::IRestoreMonitor> monitor) override {
    server_->restoreBackup(kind, backupPath, std::move(monitor));
  }

 private:
  std::shared_ptr<KepServer> server_;
};

class KepConnection final : public kep2i::IKepServerConnection {
 public:
  KepConnection(std::shared_ptr<KepServer> server, Transcript& transcript, std::string name)
      : server_(std::move(server)), transcript_(transcript), name_(std::move(name)) {}

  std::shared_ptr<kep2i::IKepBackupRestoreService> getBackupRestoreService() override {
    transcript_.line("  kep: getBackupRestoreService() on connection " + quoted(name_));
    return std::make_shared<KepService>(server_);
  }
  // Closing just writes a line. Answers already queued are still given, and services from this
  // connection go on working.
  void close() override { transcript_.line("  kep: close() connection " + quoted(name_)); }

 private:
  std::shared_ptr<KepServer> server_;
  Transcript& transcript_;
  std::string name_;
};

// The bytes of the file at `path`, or the reason they cannot be read.
std::string takeFile(const std::string& path, std::string& error) {
  try {
    return readFile(path);
  } catch (const std::exception& e) {
    error = e.what();
    // Empty bytes alone do not mean failure, since a file may be empty; the callers look at
    // `error` instead.
    return {};
  }
}

}  // namespace

KepServer::KepServer(Transcript& transcript, const StateFolder& state, LocalPath& local,
                     ConfigServer& config)
    : transcript_(transcript), state_(state), local_(local), config_(config) {
  // Started in the body, after the members are initialised, because work() uses the mutex, the
  // queue and the flags at once.
  worker_ = std::thread([this] { work(); });
}

KepServer::~KepServer() { stop(); }

std::shared_ptr<kep2i::IKepServerConnection> KepServer::openConnection(
    const std::string& clientName) {
  transcript_.line("  kep: openConnection(" + quoted(clientName) + ")");
  // shared_from_this() needs the server to be owned by a shared_ptr already.
  return std::make_shared<KepConnection>(shared_from_this(), transcript_, clientName);
}

std::string KepServer::backupPath() const { return (fs::path(state_.kep) / "backup.zip").string(); }

void KepServer::createBackup(std::int32_t kind,
                             std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) {
  transcript_.line("  kep: createBackup(" + std::to_string(kind) + ")");
  // The result, the serial and the settings are taken now, the archive is written when the answer
  // runs. A later change of result or settings therefore does not touch a backup already asked
  // for, and while the answer is held no file is made.
  std::int32_t result;
  BackupContent content;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++creates_;
    result = createResult_;
    if (serialText_) content.serial = *serialText_;
  }
  // Without a serial text, or with an empty one, the controller's number is used, so 1234 becomes
  // "1234". The mutex is already released here, so it is not held while ConfigServer takes its
  // own.
  if (content.serial.empty()) content.serial = std::to_string(config_.serial());
  content.settings = readSettingsFolder(state_.settings);
  const std::string path = backupPath();
  enqueue("backupCreated", [this, monitor, result, content, path] {
    std::int32_t answer = result;
    std::string reported;
    // Another configured result is passed on as it is, with an empty path and without writing an
    // archive.
    if (answer == kep2i::CREATERESULT_NO_ERROR) {
      try {
        writeBackupArchive(path, content);
        reported = path;
        transcript_.line("  kep: made " + quoted(path) + " with " +
                         std::to_string(content.settings.size()) + " settings, serial " +
                         quoted(content.serial));
      } catch (const std::exception& e) {
        transcript_.line(std::string("  kep: cannot make the backup: ") + e.what());
        // `reported` is set after the write, so a write that throws is answered with the error
        // code and an empty path.
        answer = kep2i::CREATERESULT_ERROR;
      }
    }
    transcript_.line("  kep: answer backupCreated(" + quoted(reported) + ", 0, " +
                     std::to_string(answer) + ")");
    monitor->backupCreated(reported, 0, static_cast<kep2i::CreateResult>(answer));
  });
}

void KepServer::requestBackupProperties(const std::string& backupPath,
                                        std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) {
  local_.set(backupPath);
  transcript_.line("  kep: requestBackupProperties(" + quoted(backupPath) + ")");
  std::int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++properties_;
    result = propertiesResult_;
  }
  std::string error;
  // Read on the caller's thread and not when the answer runs, because the module may remove or
  // replace the file while the answer is held. With a configured failure the file is not touched
  // at all.
  const std::string bytes = result == 0 ? takeFile(backupPath, error) : std::string();
  enqueue("propertiesCreated", [this, monitor, result, bytes, error] {
    std::int32_t answer = result;
    std::shared_ptr<kep2i::IdentificationSet> identification;
    if (answer == 0) {
      try {
        // Throwing the stored reason here sends an unreadable file down the same way as a damaged
        // archive: a transcript line, no identification and answer 1.
        if (!error.empty()) throw std::runtime_error(error);
        const BackupContent content = readBackupArchive(bytes);
        identification = std::make_shared<kep2i::IdentificationSet>();
        identification->setSerialnumber(content.serial);
      } catch (const std::exception& e) {
        transcript_.line(std::string("  kep: cannot read the backup's properties: ") + e.what());
        answer = 1;
      }
    }
    transcript_.line("  kep: answer propertiesCreated(0, " +
                     (identification ? "serial " + quoted(identification->getSerialnumber())
                                     : std::string("no identification")) +
                     ", " + std::to_string(answer) + ")");
    monitor->propertiesCreated(0, identification, answer);
  });
}

void KepServer::restoreBackup(std::int32_t kind, const std::string& backupPath,
                              std::shared_ptr<kep2i::IRestoreMonitor> monitor) {
  local_.set(backupPath);
  transcript_.line("  kep: restoreBackup(" + std::to_string(kind) + ", " + quoted(backupPath) +
                   ")");
  std::int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++restores_;
    result = restoreResult_;
  }
  std::string error;
  const std::string bytes = result == 0 ? takeFile(backupPath, error) : std::string();
  enqueue("backupRestored", [this, monitor, result, bytes, error] {
    std::int32_t answer = result;
    if (answer == 0) {
      try {
        if (!error.empty()) throw std::runtime_error(error);
        const BackupContent content = readBackupArchive(bytes);
        // The archive is decoded first, so a damaged one throws before the settings are touched.
        // This runs with the answer, so a held restore leaves the settings as they are until it is
        // released.
        replaceSettingsFolder(state_.settings, content.settings);
        transcript_.line("  kep: restored " + std::to_string(content.settings.size()) +
                         " settings");
      } catch (const std::exception& e) {
        transcript_.line(std::string("  kep: cannot restore: ") + e.what());
        answer = 1;
      }
    }
    transcript_.line("  kep: answer backupRestored(0, " + std::to_string(answer) + ")");
    monitor->backupRestored(0, answer);
  });
}

void KepServer::enqueue(std::string description, std::function<void()> run) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    transcript_.line("  kep: stopped; " + description + " is never answered");
    return;
  }
  queue_.push_back(Answer{std::move(description), std::move(run)});
  if (held_ && budget_ == 0) {
    // Copied while the lock is still held: once it is released, another thread may let the answers
    // go and the worker may take the entry out of the queue.
    const std::string what = queue_.back().description;
    lock.unlock();
    transcript_.line("  kep: holding back " + what);
    return;
  }
  // Wakes them all because waitIdle() waits on the same condition variable; a single wake-up could
  // reach such a waiter and leave the worker asleep.
  changed_.notify_all();
}

// The caller must hold mutex_. While answers are held, budget_ is the number that may still go.
bool KepServer::mayRun() const { return !held_ || budget_ > 0; }

void KepServer::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Stopping goes before queued answers: when both hold, the loop ends and the queue is left to
    // stop().
    changed_.wait(lock, [this] { return stopped_ || (!queue_.empty() && mayRun()); });
    if (stopped_) return;
    Answer answer = std::move(queue_.front());
    queue_.pop_front();
    // Paid when the answer is taken. With three answers held and release(2), the budget goes 2, 1,
    // 0 and the third stays queued.
    if (held_) --budget_;
    // Covers the time when the answer has left the queue but still runs. Without it waitIdle()
    // could find an empty queue and return too early.
    busy_ = true;
    // The answer runs unlocked, since the monitor may make its next request from inside it, and
    // that request locks this mutex again.
    lock.unlock();
    // An exception leaving a thread's function would end the whole program; here it is recorded as
    // a failure and the worker goes on to the next answer.
    try {
      answer.run();
    } catch (const std::exception& e) {
      transcript_.failure("the module's " + answer.description +
                          " let an exception reach the backup-restore server: " + e.what());
    } catch (...) {
      transcript_.failure("the module's " + answer.description +
                          " let an exception reach the backup-restore server");
    }
    answer = Answer{};  // lets go of the monitor before the answer counts as done
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void KepServer::setCreateResult(std::int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  createResult_ = result;
}

void KepServer::setPropertiesResult(std::int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  propertiesResult_ = result;
}

void KepServer::setRestoreResult(std::int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  restoreResult_ = result;
}

void KepServer::setSerialText(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  serialText_ = std::move(text);
}

void KepServer::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
  // Forgets what is left of an earlier partial release, so the next answer is held at once. An
  // answer already running is not interrupted.
  budget_ = 0;
}

// A count of 0 ends the hold. Another count adds to the budget, so release(1) twice lets two
// answers go, and it may be given before they are queued. Without a hold it changes nothing, as
// answers run freely anyway.
void KepServer::release(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count == 0) {
    held_ = false;
    budget_ = 0;
  } else if (held_) {
    budget_ += count;
  }
  changed_.notify_all();
}

int KepServer::count(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (call) {
    case Call::kBackup:
      return creates_;
    case Call::kProperties:
      return properties_;
    case Call::kRestore:
      return restores_;
    default:
      return 0;
  }
}

bool KepServer::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A queue that is held back counts as idle, because nothing moves until a release. waitIdle()
  // spells out the same condition, so the two must be changed together.
  return !busy_ && (queue_.empty() || !mayRun() || stopped_);
}

bool KepServer::waitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(
      lock, deadline, [this] { return !busy_ && (queue_.empty() || !mayRun() || stopped_); });
}

void KepServer::stop() {
  std::deque<Answer> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns early only once the worker has been joined as well. After a stop() made from the
    // worker itself, which cannot join, a later call still gets to the join.
    if (stopped_ && !worker_.joinable()) return;
    stopped_ = true;
    // Swapped out under the lock but destroyed after it is released, because destroying an answer
    // can destroy a monitor of the module, whose code may call back.
    dropped.swap(queue_);
    changed_.notify_all();
  }
  // A thread cannot join itself, so a call from the worker skips this; the loop then ends when it
  // next looks at stopped_.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  if (!dropped.empty()) {
    transcript_.line("  kep: " + std::to_string(dropped.size()) +
                     " answers held back are never given");
  }
  dropped.clear();  // lets go of their monitors
}

// ---------------------------------------------------------------- transition-action server

void TransitionServer::registerClient(
    std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(std::move(client));
  }
  transcript_.line("  ta: registerClient()");
}

void TransitionServer::unregisterClient(
    std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end()) {
      clients_.erase(it);
      found = true;
    }
    // Keeps a client that unregisters between evaluate() and act() from being called. The
    // registration above loses just the first match, while this removes each entry of the client.
    toAct_.erase(std::remove(toAct_.begin(), toAct_.end(), client), toAct_.end());
  }
  transcript_.line(found ? "  ta: unregisterClient()"
                         : "  ta: unregisterClient() of a client that is not registered");
}

std::vector<TransitionServer::ClientPtr> TransitionServer::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so that callers can go through it unlocked while clients come and go; the shared
  // pointers keep the clients alive meanwhile.
  return clients_;
}

bool TransitionServer::evaluate(std::int32_t kind) {
  const auto all = clients();
  if (all.empty()) transcript_.line("  ta: no client is registered");
  std::vector<ClientPtr> toAct;
  for (const auto& client : all) {
    transcript_.line("  module: evaluateState(" + kindName(kind) + ")");
    const std::int32_t answer = client->evaluateState(kind);
    transcript_.line("  module: evaluateState(" + kindName(kind) + ") -> " + answerName(answer));
    std::lock_guard<std::mutex> lock(mutex_);
    // With several clients the last one asked sets the remembered answer, while the result of
    // evaluate() is true if at least one of them has something to do.
    lastAnswer_ = answer;
    if (answer == kSomethingToDo) toAct.push_back(client);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the earlier list, so act() goes by the latest evaluation and not by a sum of several.
  toAct_ = toAct;
  return !toAct.empty();
}

int TransitionServer::act(std::int32_t kind, bool onlyThoseWithSomethingToDo) {
  std::vector<ClientPtr> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets = onlyThoseWithSomethingToDo ? toAct_ : clients_;
  }
  if (targets.empty() && !onlyThoseWithSomethingToDo) {
    transcript_.line("  ta: no client is registered");
  }
  for (const auto& client : targets) {
    int number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Numbers run on over the whole life of the server, so each doAction has its own and a late
      // completion can be told from a new one.
      number = ++transitions_;
    }
    const zel::dvcprx::zpx::CompletionCallback callback = [this, number, kind] {
      completed(number, kind);
    };
    transcript_.line("  module: doAction(" + kindName(kind) + ", completion #" +
                     std::to_string(number) + ")");
    // Called unlocked, because the module may run the callback before doAction returns, and
    // completed() takes the lock.
    client->doAction(kind, callback);
    transcript_.line("  module: doAction(" + kindName(kind) + ") returned");
  }
  return static_cast<int>(targets.size());
}

// Goes to each registered client, also to one that had nothing to do.
void TransitionServer::end(std::int32_t kind) {
  for (const auto& client : clients()) {
    transcript_.line("  module: endTransition(" + kindName(kind) + ")");
    client->endTransition(kind);
    transcript_.line("  module: endTransition(" + kindName(kind) + ") returned");
  }
}

void TransitionServer::transition(std::int32_t kind, std::chrono::duration<double> timeout) {
  if (evaluate(kind)) {
    int first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken before act() gives out numbers. After four earlier actions, two clients get 5 and 6,
      // and the wait below looks for exactly these, so a late completion of #4 does not satisfy
      // it.
      first = transitions_ + 1;
    }
    const int acted = act(kind, true);
    // The time starts after act() has returned, so what the doAction calls themselves take does
    // not count against the timeout.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    // The test is made before the first sleep, so completions that already ran inside doAction end
    // the wait at once. With nobody to wait for, the loop has no turns and the test is true.
    const bool done = completed_.wait_until(lock, deadline, [&] {
      for (int n = first; n < first + acted; ++n) {
        if (std::find(completedTransitions_.begin(), completedTransitions_.end(), n) ==
            completedTransitions_.end()) {
          return false;
        }
      }
      return true;
    });
    lock.unlock();
    if (!done) {
      std::ostringstream seconds;
      seconds << timeout.count();
      transcript_.line("  ta: no completion within " + seconds.str() +
                       " s; the transition ends without it");
    }
  }
  // Reached on each way through: nothing to do, all completed, or time run out.
  end(kind);
}

void TransitionServer::completed(int transition, std::int32_t kind) {
  int count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = ++completions_;
    // Stored before the notification, so the waiting transition finds the number when it wakes.
    completedTransitions_.push_back(transition);
  }
  transcript_.line("  completion #" + std::to_string(transition) + " (" + kindName(kind) +
                   ") ran; " + std::to_string(count) + " so far");
  completed_.notify_all();
}

std::optional<std::int32_t> TransitionServer::lastAnswer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAnswer_;
}

int TransitionServer::completions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completions_;
}

void TransitionServer::dropClients() {
  // Declared outside the locked block so that the clients are let go after the mutex is free; a
  // client's destructor may call back into this server.
  std::vector<ClientPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(clients_);
    toAct_.clear();
  }
  if (!dropped.empty()) {
    transcript_.line("  ta: lets go of " + std::to_string(dropped.size()) +
                     " registered client(s)");
  }
}

// ---------------------------------------------------------------- active objects

namespace {

// Wraps a posted action and takes it off the pending count once, after it has run or when it is
// destroyed without running. `ran_` keeps the two from both counting. The factory is held by
// reference, so it must outlive the actions.
class CountingAction final : public ao::IAction {
 public:
  CountingAction(std::shared_ptr<ao::IAction> inner, CountingObjectFactory& factory)
      : inner_(std::move(inner)), factory_(factory) {}
  ~CountingAction() override {
    if (!ran_) factory_.executed();  // dropped without running
  }

  void execute() override {
    try {
      inner_->execute();
    } catch (const std::exception& e) {
      factory_.transcript().line(std::string("  ao: a posted completion threw: ") + e.what());
    } catch (...) {
      factory_.transcript().line("  ao: a posted completion threw");
    }
    // Comes after the catch blocks, so an action that threw is counted as done too; otherwise
    // waitIdle() would wait for it until the deadline.
    if (!ran_) {
      ran_ = true;
      factory_.executed();
    }
  }

 private:
  std::shared_ptr<ao::IAction> inner_;
  CountingObjectFactory& factory_;
  bool ran_ = false;
};

class CountingActiveObject final : public ao::IActiveObject {
 public:
  CountingActiveObject(std::shared_ptr<ao::IActiveObject> inner, CountingObjectFactory& factory)
      : inner_(std::move(inner)), factory_(factory) {}

  void enqueue(std::shared_ptr<ao::IAction> action) override {
    // Counted before it is handed on, because the inner object may run the action at once on
    // another thread. Counting afterwards would let the number fall below the true one and idle()
    // answer too early.
    factory_.enqueued();
    inner_->enqueue(std::make_shared<CountingAction>(std::move(action), factory_));
  }

 private:
  std::shared_ptr<ao::IActiveObject> inner_;
  CountingObjectFactory& factory_;
};

}  // namespace

std::shared_ptr<ao::IActiveObject> CountingObjectFactory::createActiveObject() {
  return std::make_shared<CountingActiveObject>(inner_->createActiveObject(), *this);
}

void CountingObjectFactory::enqueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
}

void CountingObjectFactory::executed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --pending_;
  changed_.notify_all();
}

bool CountingObjectFactory::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts actions that are posted and not yet finished, so one that is still running keeps this
  // false.
  return pending_ <= 0;
}

// Returns false when the deadline passes with actions still pending, and true at once when there
// are none.
bool CountingObjectFactory::waitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return pending_ <= 0; });
}

}  // namespace sim
}  // namespace zpx

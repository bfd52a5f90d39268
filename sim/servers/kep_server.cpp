#include "servers/kep_server.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <zel/iface/kep2i/IKepBackupRestoreService.h>
#include <zel/iface/kep2i/IKepServerConnection.h>
#include <zel/iface/kep2i/IdentificationSet.h>
#include <boost/filesystem.hpp>

#include "backup_archive.h"
#include "file_io.h"
#include "settings_store.h"

namespace zpx {
namespace sim {

namespace {

namespace fs = boost::filesystem;
namespace kep2i = zel::iface::kep2i;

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
    transcript_.call(Party::kModule, Party::kKepServer,
                     "getBackupRestoreService() on connection " + quoted(name_));
    return std::make_shared<KepService>(server_);
  }
  void close() override {
    transcript_.call(Party::kModule, Party::kKepServer, "close() connection " + quoted(name_));
  }

 private:
  std::shared_ptr<KepServer> server_;
  Transcript& transcript_;
  std::string name_;
};

using Scratch = std::shared_ptr<const ScratchPath>;

// Runs `take` now; when it throws, what it threw is kept to be thrown again
// on the worker that answers.
template <typename Take>
Scratch takeNow(Take&& take, std::exception_ptr& error) {
  try {
    return take();
  } catch (...) {
    error = std::current_exception();
    return nullptr;
  }
}

}  // namespace

KepServer::KepServer(Transcript& transcript, std::string folder, std::string settings,
                     LocalPath& local, ConfigServer& config, Flush flush)
    : transcript_(transcript),
      folder_(std::move(folder)),
      settings_(std::move(settings)),
      local_(local),
      config_(config),
      flush_(flush) {
  worker_ = std::thread([this] { work(); });
}

KepServer::~KepServer() { stop(); }

std::shared_ptr<kep2i::IKepServerConnection> KepServer::openConnection(
    const std::string& clientName) {
  transcript_.call(Party::kModule, Party::kKepServer, "openConnection(" + quoted(clientName) + ")");
  return std::make_shared<KepConnection>(shared_from_this(), transcript_, clientName);
}

std::string KepServer::backupPath() const { return (fs::path(folder_) / "backup.zip").string(); }

std::string KepServer::scratchPattern() const {
  return (fs::path(folder_) / (std::string(kPartialPrefix) + "XXXXXX")).string();
}

ScratchPath::Report KepServer::reportLeftover() const {
  return [&transcript = transcript_](const std::string& line) {
    transcript.note(Party::kKepServer, line);
  };
}

Scratch KepServer::takeFile(const std::string& path) const {
  auto copy = std::make_shared<const ScratchPath>(scratchPattern(), ScratchPath::Kind::kFile,
                                                  reportLeftover());
  linkOrCopy(path, copy->path());
  return copy;
}

void KepServer::createBackup(std::int32_t kind,
                             std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) {
  transcript_.call(Party::kModule, Party::kKepServer, "createBackup(" + std::to_string(kind) + ")");
  std::int32_t result;
  std::string serial;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++creates_;
    result = createResult_;
    if (serialText_) serial = *serialText_;
  }
  if (serial.empty()) serial = std::to_string(config_.serial());
  // The settings as they are now, without copying them.
  std::exception_ptr error;
  const Scratch snapshot = takeNow(
      [this] {
        auto folder = std::make_shared<const ScratchPath>(
            scratchPattern(), ScratchPath::Kind::kFolder, reportLeftover());
        snapshotSettings(settings_, folder->path());
        return folder;
      },
      error);
  const std::string path = backupPath();
  enqueue("backupCreated", [this, monitor, result, serial, snapshot, error, path] {
    std::int32_t answer = result;
    std::string reported;
    if (answer == kep2i::CREATERESULT_NO_ERROR) {
      try {
        if (error) std::rethrow_exception(error);
        const std::size_t settings = writeBackupArchive(path, serial, snapshot->path());
        reported = path;
        transcript_.note(Party::kKepServer, "made " + quoted(path) + " with " +
                                                std::to_string(settings) + " settings, serial " +
                                                quoted(serial));
      } catch (const std::exception& e) {
        transcript_.note(Party::kKepServer, std::string("cannot make the backup: ") + e.what());
        answer = kep2i::CREATERESULT_ERROR;
      }
    }
    transcript_.answer(
        Party::kKepServer, Party::kModule,
        "backupCreated(" + quoted(reported) + ", 0, " + std::to_string(answer) + ")");
    monitor->backupCreated(reported, 0, static_cast<kep2i::CreateResult>(answer));
    transcript_.returned(Party::kModule, Party::kKepServer, "backupCreated");
  });
}

void KepServer::requestBackupProperties(const std::string& backupPath,
                                        std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) {
  local_.set(backupPath);
  transcript_.call(Party::kModule, Party::kKepServer,
                   "requestBackupProperties(" + quoted(backupPath) + ")");
  std::int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++properties_;
    result = propertiesResult_;
  }
  std::exception_ptr error;
  const Scratch archive =
      result == 0 ? takeNow([&] { return takeFile(backupPath); }, error) : nullptr;
  enqueue("propertiesCreated", [this, monitor, result, archive, error] {
    std::int32_t answer = result;
    std::shared_ptr<kep2i::IdentificationSet> identification;
    if (answer == 0) {
      try {
        if (error) std::rethrow_exception(error);
        const BackupArchive backup(archive->path(), limits_);
        identification = std::make_shared<kep2i::IdentificationSet>();
        identification->setSerialnumber(backup.serial());
      } catch (const std::exception& e) {
        transcript_.note(Party::kKepServer,
                         std::string("cannot read the backup's properties: ") + e.what());
        answer = kErrorResult;
      }
    }
    transcript_.answer(Party::kKepServer, Party::kModule,
                       "propertiesCreated(0, " +
                           (identification ? "serial " + quoted(identification->getSerialnumber())
                                           : std::string("no identification")) +
                           ", " + std::to_string(answer) + ")");
    monitor->propertiesCreated(0, identification, answer);
    transcript_.returned(Party::kModule, Party::kKepServer, "propertiesCreated");
  });
}

void KepServer::restoreBackup(std::int32_t kind, const std::string& backupPath,
                              std::shared_ptr<kep2i::IRestoreMonitor> monitor) {
  local_.set(backupPath);
  transcript_.call(Party::kModule, Party::kKepServer,
                   "restoreBackup(" + std::to_string(kind) + ", " + quoted(backupPath) + ")");
  std::int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++restores_;
    result = restoreResult_;
  }
  std::exception_ptr error;
  const Scratch archive =
      result == 0 ? takeNow([&] { return takeFile(backupPath); }, error) : nullptr;
  enqueue("backupRestored", [this, monitor, result, archive, error] {
    std::int32_t answer = result;
    if (answer == 0) {
      try {
        if (error) std::rethrow_exception(error);
        BackupArchive backup(archive->path(), limits_);
        replaceSettings(
            settings_,
            [this, &backup](const std::string& folder) { backup.extractTo(folder, flush_); },
            flush_, reportLeftover());
        transcript_.note(Party::kKepServer,
                         "restored " + std::to_string(backup.settings()) + " settings");
      } catch (const std::exception& e) {
        transcript_.note(Party::kKepServer, std::string("cannot restore: ") + e.what());
        answer = kErrorResult;
      }
    }
    transcript_.answer(Party::kKepServer, Party::kModule,
                       "backupRestored(0, " + std::to_string(answer) + ")");
    monitor->backupRestored(0, answer);
    transcript_.returned(Party::kModule, Party::kKepServer, "backupRestored");
  });
}

void KepServer::enqueue(std::string description, std::function<void()> run) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    transcript_.note(Party::kKepServer, "stopped; " + description + " is never answered");
    return;
  }
  queue_.push_back(Answer{std::move(description), std::move(run)});
  if (held_ && budget_ == 0) {
    const std::string what = queue_.back().description;
    lock.unlock();
    transcript_.note(Party::kKepServer, "holding back " + what);
    return;
  }
  changed_.notify_all();
}

bool KepServer::mayRun() const { return !held_ || budget_ > 0; }

void KepServer::work() {
  nameThread("kep");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || (!queue_.empty() && mayRun()); });
    if (stopped_) return;
    Answer answer = std::move(queue_.front());
    queue_.pop_front();
    if (held_) --budget_;
    busy_ = true;
    lock.unlock();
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
  budget_ = 0;
}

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
    if (stopped_ && !worker_.joinable()) return;
    stopped_ = true;
    dropped.swap(queue_);
    changed_.notify_all();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  if (!dropped.empty()) {
    transcript_.note(Party::kKepServer,
                     std::to_string(dropped.size()) + " answers held back are never given");
  }
  dropped.clear();  // lets go of their monitors
}

}  // namespace sim
}  // namespace zpx

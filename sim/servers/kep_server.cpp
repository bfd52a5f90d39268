/*
 * Handles each request in two halves. On the caller's thread it copies the result set for it,
 * wraps the monitor for the observers and takes hold of its input as scratch work; the closure it
 * then queues on `answers_` runs on the worker, does any archive work and calls the monitor. A
 * failure in the first half travels as text and is thrown again in the second, so both halves fail
 * into the same catch block. Connections and services share ownership of the server and carry a
 * connection id, which goes with every answer they queue.
 */
#include "servers/kep_server.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <zel/iface/kep2i/IKepBackupRestoreService.h>
#include <zel/iface/kep2i/IKepServerConnection.h>
#include <zel/iface/kep2i/IdentificationSet.h>
#include <boost/filesystem.hpp>

#include "archive/backup_archive.h"
#include "archive/file_io.h"
#include "archive/settings_store.h"
#include "forwarding/kep2i.h"

namespace zpx_sim {

namespace {

namespace fs = boost::filesystem;
namespace kep2i = zel::iface::kep2i;
namespace forwarding = zel::platform::forwarding;

using ConnectionId = AnswerQueue::ConnectionId;

// The service a connection hands out: the server's requests, made on that
// connection.
class KepService final : public zel::iface::kep2i::IKepBackupRestoreService {
 public:
  KepService(std::shared_ptr<KepServer> server, ConnectionId connection)
      : server_(std::move(server)), connection_(connection) {}

  void requestBackupProperties(const std::string& backupPath,
                               std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) override {
    server_->requestBackupProperties(connection_, backupPath, std::move(monitor));
  }
  void createBackup(std::int32_t kind,
                    std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) override {
    server_->createBackup(connection_, kind, std::move(monitor));
  }
  void restoreBackup(std::int32_t kind, const std::string& backupPath,
                     std::shared_ptr<kep2i::IRestoreMonitor> monitor) override {
    server_->restoreBackup(connection_, kind, backupPath, std::move(monitor));
  }

 private:
  // Shared ownership keeps the server alive while a client still holds a service, even after the
  // connection it came from is gone.
  std::shared_ptr<KepServer> server_;
  const ConnectionId connection_;
};

// A client's connection: hands out the service. Closing it, or letting go
// of it, tells the server's answers (which keep or drop its answers to come).
class KepConnection final : public zel::iface::kep2i::IKepServerConnection {
 public:
  KepConnection(std::shared_ptr<KepServer> server, ConnectionId id)
      : server_(std::move(server)), id_(id) {}
  // Runs after an explicit close() as well, so the queue can be told of the same id twice.
  ~KepConnection() override { server_->answers().closed(id_); }

  std::shared_ptr<kep2i::IKepBackupRestoreService> getBackupRestoreService() override {
    // The service gets the id but no reference to the connection, so holding on to a service does
    // not delay the close that the connection's destructor reports.
    return std::make_shared<KepService>(server_, id_);
  }
  void close() override { server_->answers().closed(id_); }

 private:
  std::shared_ptr<KepServer> server_;
  const ConnectionId id_;
};

using Scratch = std::shared_ptr<const ScratchPath>;

// Why a request could not take what it needs: empty when it could.
using TakeError = std::optional<std::string>;

// Runs `take` now; when it throws, the reason is kept, to be given by the
// worker that answers. The reason is kept as text, not as the exception: an
// exception object shared between two threads is released by whichever lets
// go of it last, through a count that ThreadSanitizer cannot see.
template <typename Take>
Scratch takeNow(Take&& take, TakeError& error) {
  try {
    return take();
  } catch (const std::exception& e) {
    // A null result and a filled `error` go together, so the worker has to call throwIfTaken
    // before it uses what was taken.
    error = e.what();
  } catch (...) {
    error = "an unknown error";
  }
  return nullptr;
}

// Throws the reason a request could not take what it needs, if it has one.
void throwIfTaken(const TakeError& error) {
  // Called inside the worker's try blocks: a failed take is then noted and answered like a failure
  // of the archive work itself.
  if (error) throw std::runtime_error(*error);
}

}  // namespace

KepServer::KepServer(Transcript& transcript, std::string folder, std::string settings,
                     ConfigServer& config, Flush flush)
    : transcript_(transcript),
      folder_(std::move(folder)),
      settings_(std::move(settings)),
      config_(config),
      flush_(flush),
      answers_(transcript) {}

// The queued closures hold a plain `this`, so the queue is stopped here, while all the members
// they use still exist.
KepServer::~KepServer() { answers_.stop(); }

void KepServer::observeCallsIn(forwarding::ObserversPtr observers) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_ = std::move(observers);
}

std::shared_ptr<kep2i::IKepServerConnection> KepServer::openConnection(const std::string&) {
  ConnectionId id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted up before use, so the first connection gets 1 and not 0.
    id = ++lastConnection_;
  }
  // shared_from_this needs a server already owned by a shared_ptr; without one it throws
  // std::bad_weak_ptr.
  return std::make_shared<KepConnection>(shared_from_this(), id);
}

std::string KepServer::backupPath() const { return (fs::path(folder_) / "backup.zip").string(); }

std::string KepServer::scratchPattern() const {
  return (fs::path(folder_) / (std::string(kPartialPrefix) + "XXXXXX")).string();
}

ScratchPath::Report KepServer::reportLeftover() const {
  // Captures the transcript and not `this`, so the report depends on the transcript's lifetime and
  // not on the server's.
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

void KepServer::createBackup(ConnectionId connection, std::int32_t,
                             std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) {
  std::int32_t result;
  std::string serial;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock together with the serial text and the observers: a setter called later
    // changes later requests, not this one, however long its answer is held back.
    result = createResult_;
    if (serialText_) serial = *serialText_;
    monitor = forwarding::observedBy<forwarding::BackupCreatedMonitorWrapper>(std::move(monitor),
                                                                              observers_);
  }
  // An empty text counts as unset, so setSerialText with an empty string brings back the
  // configuration server's number. That server is asked after `mutex_` is released, so the two are
  // not locked one inside the other.
  if (serial.empty()) serial = std::to_string(config_.serial());
  // The settings as they are now, or the reason they cannot be backed up.
  TakeError error;
  // Taken even when an error result is set, unlike the archive in the two other requests; the
  // worker then leaves the snapshot unused.
  const Scratch snapshot = takeNow(
      [this] {
        auto folder = std::make_shared<const ScratchPath>(
            scratchPattern(), ScratchPath::Kind::kFolder, reportLeftover());
        snapshotSettings(settings_, folder->path());
        return folder;
      },
      error);
  const std::string path = backupPath();
  answers_.enqueue(
      "backupCreated", connection, [this, monitor, result, serial, snapshot, error, path] {
        std::int32_t answer = result;
        std::string reported;
        // An error result set beforehand skips the archive: the monitor gets an empty path and
        // that result. `reported` is filled after the archive is written, so a failed write gives
        // an empty path too.
        if (answer == kep2i::CREATERESULT_NO_ERROR) {
          try {
            throwIfTaken(error);
            const std::size_t settings =
                writeBackupArchive(path, serial, snapshot->path(), limits_);
            reported = path;
            transcript_.note(Party::kKepServer, "made " + quoted(path) + " with " +
                                                    std::to_string(settings) +
                                                    " settings, serial " + quoted(serial));
          } catch (const std::exception& e) {
            transcript_.note(Party::kKepServer, std::string("cannot make the backup: ") + e.what());
            answer = kep2i::CREATERESULT_ERROR;
          }
        }
        // Outside the try block, so success and failure share this one call, and an exception from
        // the monitor is not taken for a failed backup.
        monitor->backupCreated(reported, 0, static_cast<kep2i::CreateResult>(answer));
      });
}

void KepServer::requestBackupProperties(ConnectionId connection, const std::string& backupPath,
                                        std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) {
  std::int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = propertiesResult_;
    monitor = forwarding::observedBy<forwarding::BackupPropertiesMonitorWrapper>(std::move(monitor),
                                                                                 observers_);
  }
  TakeError error;
  // A result other than 0 leaves `archive` null and `error` empty; the worker tests the same value
  // and so does not touch the null pointer.
  const Scratch archive =
      result == 0 ? takeNow([&] { return takeFile(backupPath); }, error) : nullptr;
  answers_.enqueue("propertiesCreated", connection, [this, monitor, result, archive, error] {
    std::int32_t answer = result;
    std::shared_ptr<kep2i::IdentificationSet> identification;
    if (answer == 0) {
      try {
        throwIfTaken(error);
        const BackupArchive backup(archive->path(), limits_);
        // Made after the archive is open, so an archive that is refused gets a null identification
        // along with kErrorResult.
        identification = std::make_shared<kep2i::IdentificationSet>();
        identification->setSerialnumber(backup.serial());
      } catch (const std::exception& e) {
        transcript_.note(Party::kKepServer,
                         std::string("cannot read the backup's properties: ") + e.what());
        answer = kErrorResult;
      }
    }
    monitor->propertiesCreated(0, identification, answer);
  });
}

void KepServer::restoreBackup(ConnectionId connection, std::int32_t, const std::string& backupPath,
                              std::shared_ptr<kep2i::IRestoreMonitor> monitor) {
  std::int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = restoreResult_;
    monitor =
        forwarding::observedBy<forwarding::RestoreMonitorWrapper>(std::move(monitor), observers_);
  }
  TakeError error;
  const Scratch archive =
      result == 0 ? takeNow([&] { return takeFile(backupPath); }, error) : nullptr;
  answers_.enqueue("backupRestored", connection, [this, monitor, result, archive, error] {
    std::int32_t answer = result;
    // The settings the restore replaced: removed once the answer is given,
    // which the removal of many files would otherwise hold up.
    std::unique_ptr<ScratchPath> replaced;
    if (answer == 0) {
      try {
        throwIfTaken(error);
        // Opened before replaceSettings, so an archive that cannot be opened fails before any new
        // folder is made.
        BackupArchive backup(archive->path(), limits_);
        // extractTo runs inside replaceSettings as its fill step; an exception from it passes
        // through to the catch below with the old settings still in place.
        replaced = replaceSettings(
            settings_, [&backup](const std::string& folder) { backup.extractTo(folder); }, flush_,
            reportLeftover());
        transcript_.note(Party::kKepServer,
                         "restored " + std::to_string(backup.settings()) + " settings");
      } catch (const std::exception& e) {
        transcript_.note(Party::kKepServer, std::string("cannot restore: ") + e.what());
        answer = kErrorResult;
      }
    }
    monitor->backupRestored(0, answer);
  });
}

// A request copies this value when it is made. With a backup held back and 0 in force, a later
// setCreateResult(1) leaves that backup's result alone and applies to the next; the two setters
// below work alike.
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

}  // namespace zpx_sim

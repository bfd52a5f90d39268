// The simulated backup-restore server. Requests are taken when they are made
// (the result to give, the settings to back up, the bytes of the archive
// named); each is answered once, in order, on the server's one worker thread
// (its AnswerQueue), which writes or reads the archive and calls the monitor.
// A scenario can hold the answers back and let them go one by one.
// What a request takes is held in the server's folder until the answer is
// done: the settings as a snapshot folder of copies, each a value the setting
// held (snapshotSettings), the archive named as a hard link. Archives are
// read within ArchiveLimits; an archive refused or unreadable gets the error
// result 1 and a transcript line that says why. A restore builds the new
// settings folder beside the old one and swaps it in, so that a failed
// restore leaves the settings as they were.
// A double on the interface itself (as are its connections and its
// service); the module's calls reach it through observing wrappers, which
// write them to the transcript. It answers the monitors it is given through
// wrappers of its own (observeCallsIn), whose observers write the answers.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zel/iface/kep2i/IKepServer.h>

#include "archive/backup_archive.h"
#include "archive/file_io.h"
#include "events/transcript.h"
#include "forwarding/call.h"
#include "language/vocabulary.h"
#include "servers/answer_queue.h"
#include "servers/config_server.h"

namespace zpx_sim {

class KepServer final : public zel::iface::kep2i::IKepServer,
                        public std::enable_shared_from_this<KepServer> {
 public:
  // Backups are made in `folder`, from and into the settings folder
  // `settings`; the serial number recorded is the configuration server's.
  // `flush` says whether restored settings are flushed to disk. What the
  // server does (the archives it makes and reads) is noted on `transcript`.
  KepServer(Transcript& transcript, std::string folder, std::string settings, ConfigServer& config,
            Flush flush);
  ~KepServer() override;

  std::shared_ptr<zel::iface::kep2i::IKepServerConnection> openConnection(
      const std::string& clientName) override;

  // The observers of its answers to the monitors of requests made from now
  // on (forwarding/call.h); nullptr for none. Set before the module is loaded.
  void observeCallsIn(zel::platform::forwarding::ObserversPtr observers);

  // The service's requests, made on `connection` (called through the
  // connection's service).
  void requestBackupProperties(
      AnswerQueue::ConnectionId connection, const std::string& backupPath,
      std::shared_ptr<zel::iface::kep2i::IBackupPropertiesMonitor> monitor);
  void createBackup(AnswerQueue::ConnectionId connection, std::int32_t kind,
                    std::shared_ptr<zel::iface::kep2i::IBackupCreatedMonitor> monitor);
  void restoreBackup(AnswerQueue::ConnectionId connection, std::int32_t kind,
                     const std::string& backupPath,
                     std::shared_ptr<zel::iface::kep2i::IRestoreMonitor> monitor);

  void setCreateResult(std::int32_t result);
  void setPropertiesResult(std::int32_t result);
  void setRestoreResult(std::int32_t result);
  // Serial text recorded in later backups; unset, the controller's number.
  void setSerialText(std::string text);

  // The answers to come: held back, let go, waited for, stopped.
  AnswerQueue& answers() { return answers_; }

 private:
  std::string backupPath() const;
  // A fresh name for unfinished work in the server's folder.
  std::string scratchPattern() const;
  // A link to (or copy of) the file at `path`, owned by the answer to come.
  std::shared_ptr<const ScratchPath> takeFile(const std::string& path) const;
  // Tells on the transcript what scratch work could not be removed.
  ScratchPath::Report reportLeftover() const;

  // The answer to a backup it cannot read or restore.
  static constexpr std::int32_t kErrorResult = 1;

  Transcript& transcript_;
  const ArchiveLimits limits_;
  const std::string folder_;
  const std::string settings_;
  ConfigServer& config_;
  const Flush flush_;

  mutable std::mutex mutex_;
  zel::platform::forwarding::ObserversPtr observers_;
  std::int32_t createResult_ = 0, propertiesResult_ = 0, restoreResult_ = 0;
  std::optional<std::string> serialText_;
  AnswerQueue::ConnectionId lastConnection_ = 0;
  // Last, so that its worker, which runs answers that use the members above,
  // stops first.
  AnswerQueue answers_;
};

}  // namespace zpx_sim

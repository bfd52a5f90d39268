// The simulated backup-restore server. Requests are taken when they are made
// (the result to give, the settings to back up, the bytes of the archive
// named); each is answered once, in order, on the server's one worker thread
// (its AnswerQueue), which writes or reads the archive and calls the monitor.
// A scenario can hold the answers back and let them go one by one.
// What a request takes is held without copying: the settings as hard links in
// a snapshot folder, the archive named as a hard link, each in the server's
// folder until the answer is done. Archives are read within ArchiveLimits; an
// archive refused or unreadable gets the error result 1 and a transcript line
// that says why. A restore builds the new settings folder beside the old one
// and swaps it in, so that a failed restore leaves the settings as they were.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zel/iface/kep2i/IKepServer.h>

#include "backup_archive.h"
#include "file_io.h"
#include "local_path.h"
#include "servers/answer_queue.h"
#include "servers/config_server.h"
#include "transcript.h"
#include "vocabulary.h"

namespace zpx_sim {

class KepServer final : public zel::iface::kep2i::IKepServer,
                        public std::enable_shared_from_this<KepServer> {
 public:
  // Backups are made in `folder`, from and into the settings folder
  // `settings`; the serial number recorded is the configuration server's.
  // `flush` says whether restored settings are flushed to disk.
  KepServer(Transcript& transcript, std::string folder, std::string settings, LocalPath& local,
            ConfigServer& config, Flush flush);
  ~KepServer() override;

  std::shared_ptr<zel::iface::kep2i::IKepServerConnection> openConnection(
      const std::string& clientName) override;

  // The service's requests (called through the connection's service).
  void requestBackupProperties(
      const std::string& backupPath,
      std::shared_ptr<zel::iface::kep2i::IBackupPropertiesMonitor> monitor);
  void createBackup(std::int32_t kind,
                    std::shared_ptr<zel::iface::kep2i::IBackupCreatedMonitor> monitor);
  void restoreBackup(std::int32_t kind, const std::string& backupPath,
                     std::shared_ptr<zel::iface::kep2i::IRestoreMonitor> monitor);

  void setCreateResult(std::int32_t result);
  void setPropertiesResult(std::int32_t result);
  void setRestoreResult(std::int32_t result);
  // Serial text recorded in later backups; unset, the controller's number.
  void setSerialText(std::string text);
  int count(Call call) const;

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
  LocalPath& local_;
  ConfigServer& config_;
  const Flush flush_;

  mutable std::mutex mutex_;
  std::int32_t createResult_ = 0, propertiesResult_ = 0, restoreResult_ = 0;
  std::optional<std::string> serialText_;
  int creates_ = 0, properties_ = 0, restores_ = 0;
  // Last, so that its worker, which runs answers that use the members above,
  // stops first.
  AnswerQueue answers_;
};

}  // namespace zpx_sim

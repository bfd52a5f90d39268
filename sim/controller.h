// The simulated controller: every service the module talks to, with real
// files under one state folder and real threads.
//
//   <state>/tmp         the "TEMP" folder the module builds its local path in
//   <state>/settings    the controller's settings, one file a setting
//   <state>/fileserver  the boot-and-update/download server's store
//   <state>/kep         where the backup-restore server writes its backups
//   <state>/locked      where `local lock` keeps the file it stands in for
//
// Each server writes its calls to the transcript. The servers hold the module
// only through the references it hands them (its transition-action client and
// its monitors); Controller::dropModuleReferences lets go of all of them.
// Thread-safety: every server may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zel/dvcprx/vots/IRestoreServer.h>
#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>
#include <zel/iface/ao/IObjectFactory.h>
#include <zel/iface/kep2i/IKepServer.h>

#include "backup_archive.h"
#include "scenario.h"
#include "transcript.h"

namespace zpx {
namespace sim {

using Clock = std::chrono::steady_clock;

// The state folder and the paths in it.
struct StateFolder {
  explicit StateFolder(const std::string& root);
  std::string root, temp, settings, store, kep, locked;
};

// The local path that the module last handed to a server; the starting value
// is the one the module builds from "TEMP".
class LocalPath {
 public:
  explicit LocalPath(std::string initial) : path_(std::move(initial)) {}
  void set(const std::string& path);
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

class ConfigServer final : public zel::dvcprx::zpx::IConfigServer {
 public:
  explicit ConfigServer(Transcript& transcript) : transcript_(transcript) {}

  int getControllerSerialNumber() override;
  void reportBootUDError(int errorCode) override;
  bool isBackupRequested() override;
  void clearBackupRequest() override;
  bool isRestoreRequested() override;
  void setRestoreRequested(bool requested) override;
  bool isDeleteRequested() override;
  void setDeleteRequested(bool requested) override;

  void setSerial(std::int32_t serial);
  std::int32_t serial() const;
  void setRequest(Request request, bool on);
  bool request(Request request) const;
  std::optional<std::int32_t> lastError() const;

 private:
  bool query(Request request, const char* call);

  Transcript& transcript_;
  mutable std::mutex mutex_;
  std::int32_t serial_ = 4711;
  bool requests_[3] = {false, false, false};
  std::optional<std::int32_t> lastError_;
};

// The boot-and-update/download server: a folder store.
class FileServer final : public zel::dvcprx::zpx::IBootAndUDServer {
 public:
  FileServer(Transcript& transcript, const StateFolder& state, LocalPath& local)
      : transcript_(transcript), state_(state), local_(local) {}

  void downloadFile(const std::string& localPath, const std::string& remoteName) override;
  void uploadFile(const std::string& localPath, const std::string& remoteName) override;
  void deleteFile(const std::string& remoteName) override;

  // While down, every operation throws BootUDException(code).
  void setDown(std::optional<std::int32_t> code);
  bool holds(const std::string& remoteName) const;
  void remove(const std::string& remoteName);
  int count(Call call) const;

 private:
  std::string storePath(const std::string& remoteName) const;
  void enter(Call call, const std::string& description);

  Transcript& transcript_;
  const StateFolder& state_;
  LocalPath& local_;
  mutable std::mutex mutex_;
  std::optional<std::int32_t> down_;
  int uploads_ = 0, downloads_ = 0, deletes_ = 0;
};

class RestoreServer final : public zel::dvcprx::vots::IRestoreServer {
 public:
  explicit RestoreServer(Transcript& transcript) : transcript_(transcript) {}
  void setRestoreInProgress(bool inProgress) override;
  bool inProgress() const { return inProgress_; }

 private:
  Transcript& transcript_;
  std::atomic<bool> inProgress_{false};
};

// The backup-restore server. Requests are taken when they are made (the
// result to give, the settings to back up, the bytes of the archive named);
// each is answered once, in order, on the server's one worker thread, which
// writes or reads the archive and calls the monitor.
class KepServer final : public zel::iface::kep2i::IKepServer,
                        public std::enable_shared_from_this<KepServer> {
 public:
  KepServer(Transcript& transcript, const StateFolder& state, LocalPath& local,
            ConfigServer& config);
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
  void hold();
  // Lets `count` answers go and holds again; 0 ends the hold.
  void release(int count);
  int count(Call call) const;

  // Waits until every answer that is not held back has run; false on time-out.
  bool waitIdle(Clock::time_point deadline);
  bool idle() const;
  // Drops the answers still queued (and the monitors they hold) and stops the
  // worker. Later requests are dropped as they come.
  void stop();

 private:
  struct Answer {
    std::string description;
    std::function<void()> run;
  };

  void enqueue(std::string description, std::function<void()> run);
  void work();
  bool mayRun() const;  // REQUIRES: mutex_ held
  std::string backupPath() const;

  Transcript& transcript_;
  const StateFolder& state_;
  LocalPath& local_;
  ConfigServer& config_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> queue_;
  bool held_ = false;
  int budget_ = 0;  // answers allowed through while held
  bool busy_ = false;
  bool stopped_ = false;
  std::int32_t createResult_ = 0, propertiesResult_ = 0, restoreResult_ = 0;
  std::optional<std::string> serialText_;
  int creates_ = 0, properties_ = 0, restores_ = 0;
  std::thread worker_;
};

// The transition-action server: runs transitions over its registered clients
// and counts the completion callbacks that they run.
class TransitionServer final : public zel::dvcprx::zpx::ITransitionActionServer {
 public:
  explicit TransitionServer(Transcript& transcript) : transcript_(transcript) {}

  void registerClient(std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) override;
  void unregisterClient(std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) override;

  // Each asks every registered client; the module's exceptions pass to the
  // caller. evaluate returns whether some client answered SOMETHING_TO_DO.
  bool evaluate(std::int32_t kind);
  // Returns how many clients were asked to act.
  int act(std::int32_t kind, bool onlyThoseWithSomethingToDo);
  void end(std::int32_t kind);
  // evaluate, act where there is something to do, wait for those completions
  // at most `timeout`, end.
  void transition(std::int32_t kind, std::chrono::duration<double> timeout);

  std::optional<std::int32_t> lastAnswer() const;
  int completions() const;
  void dropClients();

 private:
  using ClientPtr = std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient>;
  std::vector<ClientPtr> clients() const;
  void completed(int transition, std::int32_t kind);

  Transcript& transcript_;
  mutable std::mutex mutex_;
  std::condition_variable completed_;
  std::vector<ClientPtr> clients_;
  std::vector<ClientPtr> toAct_;  // clients that answered SOMETHING_TO_DO last
  std::optional<std::int32_t> lastAnswer_;
  int transitions_ = 0;  // numbers the doAction calls' callbacks
  int completions_ = 0;
  std::vector<int> completedTransitions_;
};

// The active-object factory installed for the module: the platform's threaded
// active objects, with every enqueued action counted until it has run, so that
// `settle` knows when the posted completions are done.
class CountingObjectFactory final : public zel::iface::ao::IObjectFactory {
 public:
  CountingObjectFactory(Transcript& transcript,
                        std::shared_ptr<zel::iface::ao::IObjectFactory> inner)
      : transcript_(transcript), inner_(std::move(inner)) {}

  std::shared_ptr<zel::iface::ao::IActiveObject> createActiveObject() override;

  void enqueued();
  void executed();
  bool waitIdle(Clock::time_point deadline);
  bool idle() const;
  Transcript& transcript() { return transcript_; }

 private:
  Transcript& transcript_;
  std::shared_ptr<zel::iface::ao::IObjectFactory> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  long pending_ = 0;
};

}  // namespace sim
}  // namespace zpx

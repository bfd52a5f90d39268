// How the module ends every road, as one table: each row drives the client
// and compares the whole timeline (server calls, diagnostics records, posted
// completions, the callbacks they run and the references the client lets
// go) with the one expected. Lines starting with "> " are the test's own
// steps; "= " is an evaluation's answer; "! " an exception that reached the
// caller; "callback N" the callback of the N-th doAction, "empty callback"
// a completion posted after its transition ended.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>

#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/identification.h"
#include "support/mocks.h"
#include "support/timeline.h"

namespace {

using testing::_;
using testing::Return;
using testing::Throw;
namespace zpx = zel::dvcprx::zpx;
namespace kep2i = zel::iface::kep2i;
using Entries = std::vector<std::string>;

class EndingTimelineTest;

struct Ending {
  const char* name;
  std::function<void(EndingTimelineTest&)> drive;
  Entries timeline;
};

const char* answerName(int answer) {
  switch (answer) {
    case zpx::SOMETHING_TO_DO:
      return "SOMETHING_TO_DO";
    case zpx::SYSTEM_RESTART_REQUIRED:
      return "SYSTEM_RESTART_REQUIRED";
    default:
      return "NOTHING_TO_DO";
  }
}

class EndingTimelineTest : public ::testing::TestWithParam<Ending>, public zpx_test::MockPlatform {
 public:
  void SetUp() override {
    savedPath_ = zpx::currentLocalBackupPath();
    zpx::replaceLocalBackupPath("/nonexistent-zpx-timeline/backup.zip");
    zel::platform::diagnostics::setTraceLevel(3);
    platform_.emplace(timeline.servers(*this, factory_));
    timeline.postSuffix = [this] {
      return client && client->isRestartRequired() ? " [restart required]" : "";
    };
    ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  }
  void TearDown() override {
    client.reset();
    platform_.reset();
    zel::platform::diagnostics::setTraceLevel(0);
    zpx::replaceLocalBackupPath(savedPath_);
  }

  // A connected client; its construction and connection are left out.
  void connected() {
    client = std::make_shared<zpx::ABackupRestoreActionClient>();
    client->connect();
    timeline.take();
  }
  // Disconnects and leaves that out.
  void disconnected() {
    Entries before = timeline.take();
    client->disconnect();
    timeline.take();
    for (std::string& entry : before) timeline.add(std::move(entry));
  }
  void fresh() {
    step("> new client");
    client = std::make_shared<zpx::ABackupRestoreActionClient>();
  }
  void destroy() {
    step("> destroy client");
    client.reset();
  }
  void connect() {
    step("> connect");
    client->connect();
  }
  void disconnect() {
    step("> disconnect");
    client->disconnect();
  }
  void level(int n) { zel::platform::diagnostics::setTraceLevel(n); }
  void evaluate(int kind) {
    step("> evaluateState(" + std::to_string(kind) + ")");
    guarded([&] { timeline.add(std::string("= ") + answerName(client->evaluateState(kind))); });
  }
  void act(int kind) {
    step("> doAction(" + std::to_string(kind) + ")");
    const int n = ++callbacks_;
    zpx_test::Timeline* t = &timeline;
    guarded([&] { client->doAction(kind, [t, n] { t->add("callback " + std::to_string(n)); }); });
  }
  void end(int kind) {
    step("> endTransition(" + std::to_string(kind) + ")");
    client->endTransition(kind);
  }
  void created(const std::string& path, int result = 0) {
    step("> backupCreated(" + path + "," + std::to_string(result) + ")");
    guarded([&] { client->backupCreated(path, 0, static_cast<kep2i::CreateResult>(result)); });
  }
  void properties(const std::string& serial, int result = 0) {
    step("> propertiesCreated(" + serial + "," + std::to_string(result) + ")");
    guarded([&] { client->propertiesCreated(0, zpx_test::identification(serial), result); });
  }
  void restored(int result) {
    step("> backupRestored(" + std::to_string(result) + ")");
    guarded([&] { client->backupRestored(0, result); });
  }
  // Runs the posted completions in order.
  void run() {
    step("> run");
    while (factory_->last && factory_->last->queued() > 0) {
      try {
        factory_->last->runOne();
      } catch (const boost::bad_function_call&) {
        timeline.add("empty callback");
      }
    }
  }

  zpx_test::Timeline timeline;
  std::shared_ptr<zpx::ABackupRestoreActionClient> client;

 private:
  void step(std::string text) { timeline.add(std::move(text)); }
  template <typename F>
  void guarded(F f) {
    try {
      f();
    } catch (const std::exception& e) {
      timeline.add(std::string("! ") + e.what());
    }
  }

  std::shared_ptr<zpx_test::ManualObjectFactory> factory_ =
      std::make_shared<zpx_test::ManualObjectFactory>();
  std::optional<zel::platform::ScopedPlatform> platform_;
  std::string savedPath_;
  int callbacks_ = 0;
};

TEST_P(EndingTimelineTest, WholeTimelineIsTheExpectedOne) {
  GetParam().drive(*this);
  EXPECT_EQ(timeline.take(), GetParam().timeline);
}

Entries join(std::initializer_list<Entries> parts) {
  Entries out;
  for (const Entries& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

#define LOCAL "/nonexistent-zpx-timeline/backup.zip"

// Recurring stretches of the timeline.
const Entries kSleepBackupRequested = {
    "> doAction(7)", "trace 2 --> BackupRestoreActionClient::doing action...",
    "trace 2 Starting backup...", "IKepBackupRestoreService::createBackup(1)",
    "trace 2 <-- Action done."};
const Entries kIdleAction = {"> doAction(5)",
                             "trace 2 --> BackupRestoreActionClient::doing action...",
                             "IConfigServer::isDeleteRequested()"};
const Entries kPropertiesRequested = {
    "trace 2 --> Restoring...", "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
    "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")", "trace 2 <-- Restored.",
    "trace 2 <-- Action done."};
const Entries kRestoreAskedFor = {"> propertiesCreated(4711,0)",
                                  "trace 1 Wendle propertiesCreated",
                                  "IConfigServer::getControllerSerialNumber()",
                                  "trace 1 restoreBackup " LOCAL,
                                  "IRestoreServer::setRestoreInProgress(true)",
                                  "IKepBackupRestoreService::restoreBackup(1," LOCAL ")"};
const Entries kRestoreOutcomeDone = {"IConfigServer::setRestoreRequested(false)",
                                     "IConfigServer::clearBackupRequest()",
                                     "post restore completed [restart required]"};

void deletion(EndingTimelineTest& t) {
  ON_CALL(*t.config, isDeleteRequested()).WillByDefault(Return(true));
}
void restoreAskedFor(EndingTimelineTest& t) {
  t.act(5);
  t.properties("4711");
}

const Ending kEndings[] = {
    // --- Connections ---------------------------------------------------------
    {"Connect",
     [](auto& t) {
       t.fresh();
       t.connect();
     },
     {"> new client", "trace 3 ABackupRestoreActionClient constructor", "> connect",
      "ITransitionActionServer::registerClient()",
      "IKepServer::openConnection(BackupRestoreTransitionAction)", "~IKepServer",
      "IKepServerConnection::getBackupRestoreService()"}},
    {"Disconnect",
     [](auto& t) {
       t.connected();
       t.disconnect();
     },
     {"> disconnect", "~IKepBackupRestoreService", "IKepServerConnection::close()",
      "~IKepServerConnection", "ITransitionActionServer::unregisterClient()"}},
    {"SecondConnectReleasesTheOldConnectionUnclosed",
     [](auto& t) {
       t.connected();
       t.connect();
     },
     {"> connect", "ITransitionActionServer::registerClient()",
      "IKepServer::openConnection(BackupRestoreTransitionAction)", "~IKepServer",
      "~IKepServerConnection", "IKepServerConnection::getBackupRestoreService()",
      "~IKepBackupRestoreService"}},
    {"DestroyingAConnectedClient",
     [](auto& t) {
       t.connected();
       t.destroy();
     },
     {"> destroy client", "trace 3 ABackupRestoreActionClient destructor",
      "~IKepBackupRestoreService", "~IKepServerConnection"}},

    // --- Evaluation -----------------------------------------------------------
    {"SleepWithABackupToDo",
     [](auto& t) {
       t.connected();
       ON_CALL(*t.config, isBackupRequested()).WillByDefault(Return(true));
       t.end(6);
       t.evaluate(7);
     },
     {"> endTransition(6)", "> evaluateState(7)", "trace 2 Evaluating state...",
      "IConfigServer::isBackupRequested()", "trace 2 Evaluated state. SLEEP ...something todo",
      "trace 2 ABackupRestoreActionClient has SOMETHING_TO_DO", "= SOMETHING_TO_DO"}},
    {"IdleWithNothingToDo",
     [](auto& t) {
       t.connected();
       t.evaluate(5);
     },
     {"> evaluateState(5)", "trace 2 Evaluating state...", "IConfigServer::isDeleteRequested()",
      "IConfigServer::isRestoreRequested()", "trace 2 ABackupRestoreActionClient has NOTHING_TO_DO",
      "= NOTHING_TO_DO"}},
    {"IdleWithOnlyARestoreRequestedWhileOneIsOutstanding",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       ON_CALL(*t.config, isRestoreRequested()).WillByDefault(Return(true));
       t.evaluate(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)", "> evaluateState(5)", "trace 2 Evaluating state...",
            "IConfigServer::isDeleteRequested()", "IConfigServer::isRestoreRequested()",
            "trace 2 ABackupRestoreActionClient has NOTHING_TO_DO", "= NOTHING_TO_DO"}})},

    // --- Backup ---------------------------------------------------------------
    {"BackupUploaded",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.created("/srv/kep/b.zip");
       t.run();
     },
     join({kSleepBackupRequested,
           {"> backupCreated(/srv/kep/b.zip,0)", "trace 2 wendle backup created... /srv/kep/b.zip",
            "IBootAndUDServer::uploadFile(/srv/kep/b.zip,backup.zip)", "trace 1 Backup successful",
            "event 8", "IConfigServer::clearBackupRequest()", "post Backup completed", "> run",
            "callback 1"}})},
    {"BackupUploadedWithEveryLevelOff",
     [](auto& t) {
       t.connected();
       t.level(0);
       t.act(7);
       t.created(LOCAL);
     },
     {"> doAction(7)", "IKepBackupRestoreService::createBackup(1)", "> backupCreated(" LOCAL ",0)",
      "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "event 8",
      "IConfigServer::clearBackupRequest()", "post Backup completed"}},
    {"BackupUploadConnectionLost",
     [](auto& t) {
       t.connected();
       EXPECT_CALL(*t.fileServer, uploadFile(_, _)).WillOnce(Throw(zpx::BootUDException(42)));
       t.act(7);
       t.created(LOCAL);
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)", "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)",
            "IConfigServer::reportBootUDError(42)", "trace 1 Backup failed: 42", "message 11968 42",
            "IConfigServer::clearBackupRequest()", "post Backup completed"}})},
    {"BackupNotMade",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.created("/elsewhere.zip", 17);
     },
     join({kSleepBackupRequested,
           {"> backupCreated(/elsewhere.zip,17)", "trace 1 KEP failed to create a backup: 17",
            "message 11968 17", "IConfigServer::clearBackupRequest()", "post Backup completed"}})},
    {"BackupAnswerAfterItsTransitionEnded",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.end(7);
       t.created(LOCAL);
     },
     join({kSleepBackupRequested, {"> endTransition(7)", "> backupCreated(" LOCAL ",0)"}})},
    {"NextTransitionBeginsDuringTheUpload",
     [](auto& t) {
       t.connected();
       EXPECT_CALL(*t.fileServer, uploadFile(_, _)).WillOnce([&t](auto&, auto&) {
         t.end(7);
         t.act(6);
       });
       t.act(7);
       t.created(LOCAL);
       t.run();
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)", "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "> endTransition(7)",
            "> doAction(6)", "trace 2 --> BackupRestoreActionClient::doing action...",
            "trace 2 <-- Action done.", "trace 1 Backup successful", "event 8",
            "IConfigServer::clearBackupRequest()", "post Backup completed", "> run",
            "empty callback"}})},
    {"BackupWhileNotConnected",
     [](auto& t) {
       t.connected();
       t.disconnected();
       t.act(7);
     },
     {"> doAction(7)", "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "trace 1 Not connected to the backup-restore server: backup not done",
      "post Backup completed", "trace 2 <-- Action done."}},
    {"BackupAnswerWhileNotConnected",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.disconnected();
       t.created(LOCAL);
       t.run();
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)",
            "trace 1 Not connected to the servers: backupCreated answer ignored",
            "post Backup completed", "> run", "callback 1"}})},
    {"UploadFailsInAnotherWay",
     [](auto& t) {
       t.connected();
       EXPECT_CALL(*t.fileServer, uploadFile(_, _)).WillOnce(Throw(std::runtime_error("disk")));
       t.act(7);
       t.created(LOCAL);
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)", "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "! disk"}})},

    // --- Deletion -------------------------------------------------------------
    {"Deleted",
     [](auto& t) {
       t.connected();
       deletion(t);
       t.act(5);
       t.run();
     },
     join({kIdleAction,
           {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
            "IConfigServer::setDeleteRequested(false)", "post delete completed",
            "trace 2 <-- Deleted.", "trace 2 <-- Action done.", "> run", "callback 1"}})},
    {"DeleteFindsNoBackup",
     [](auto& t) {
       t.connected();
       deletion(t);
       EXPECT_CALL(*t.fileServer, deleteFile(_)).WillOnce(Throw(zpx::FileNotFoundException()));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
            "IConfigServer::setDeleteRequested(false)",
            "post delete failed (backup file was not found on server)", "trace 2 <-- Deleted.",
            "trace 2 <-- Action done."}})},
    {"DeleteConnectionLost",
     [](auto& t) {
       t.connected();
       deletion(t);
       EXPECT_CALL(*t.fileServer, deleteFile(_)).WillOnce(Throw(zpx::BootUDException(7)));
       t.act(5);
     },
     join(
         {kIdleAction,
          {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
           "IConfigServer::reportBootUDError(7)",
           "trace 1 Connection lost during delete, but we're going to try again",
           "post delete completed (failed)", "trace 2 <-- Deleted.", "trace 2 <-- Action done."}})},
    {"DeleteWhileNotConnected",
     [](auto& t) {
       t.connected();
       t.disconnected();
       deletion(t);
       t.act(5);
     },
     join(
         {kIdleAction,
          {"trace 2 --> Deleting backup...",
           "trace 1 Not connected to the boot-and-update/download server: delete not done",
           "post delete completed (failed)", "trace 2 <-- Deleted.", "trace 2 <-- Action done."}})},
    {"DeleteFailsInAnotherWay",
     [](auto& t) {
       t.connected();
       deletion(t);
       EXPECT_CALL(*t.fileServer, deleteFile(_)).WillOnce(Throw(std::runtime_error("gone")));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
            "! gone"}})},

    // --- Restore: fetch and properties ----------------------------------------
    {"RestoreFindsNoBackup",
     [](auto& t) {
       t.connected();
       EXPECT_CALL(*t.fileServer, downloadFile(_, _)).WillOnce(Throw(zpx::FileNotFoundException()));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Restoring...", "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
            "message 11973 No backup found", "IConfigServer::setRestoreRequested(false)",
            "post restore failed (there is no backup)", "trace 2 <-- Restored.",
            "trace 2 <-- Action done."}})},
    {"RestoreConnectionLost",
     [](auto& t) {
       t.connected();
       EXPECT_CALL(*t.fileServer, downloadFile(_, _)).WillOnce(Throw(zpx::BootUDException(9)));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Restoring...", "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
            "IConfigServer::reportBootUDError(9)",
            "trace 1 Connection lost during restore, but we're going to try again",
            "post restore completed (failed)", "trace 2 <-- Restored.",
            "trace 2 <-- Action done."}})},
    {"RestoreWhileNotConnected",
     [](auto& t) {
       t.connected();
       t.disconnected();
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Restoring...", "trace 1 Not connected to the servers: restore not done",
            "post restore completed (failed)", "trace 2 <-- Restored.",
            "trace 2 <-- Action done."}})},
    {"PropertiesNotRead",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.properties("", 3);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(,3)", "trace 1 Restore failed, unable to retrieve properties: 3",
            "message 11957 3", "IConfigServer::setRestoreRequested(false)",
            "post restore completed (failed)", "> run", "callback 1"}})},
    {"SerialNumbersDiffer",
     [](auto& t) {
       t.connected();
       ON_CALL(*t.config, getControllerSerialNumber()).WillByDefault(Return(999));
       t.act(5);
       t.properties("1000");
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(1000,0)", "trace 1 Wendle propertiesCreated",
            "IConfigServer::getControllerSerialNumber()",
            "trace 1 Restore failed: Serial number mismatch between backup (1000) and "
            "controller(999)",
            "message 11957 Serial number mismatch between backup (1000) and controller(999)",
            "IConfigServer::setRestoreRequested(false)", "post restore completed (failed)"}})},
    {"SerialNumbersDifferWithEveryLevelOff",
     [](auto& t) {
       t.connected();
       t.level(0);
       t.act(5);
       t.properties("2");
     },
     {"> doAction(5)", "IConfigServer::isDeleteRequested()",
      "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
      "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")", "> propertiesCreated(2,0)",
      "IConfigServer::getControllerSerialNumber()",
      "message 11957 Serial number mismatch between backup (2) and controller(4711)",
      "IConfigServer::setRestoreRequested(false)", "post restore completed (failed)"}},
    {"BackupSerialNumberIsNoNumber",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.properties("SN-12");
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(SN-12,0)", "trace 1 Wendle propertiesCreated",
            "trace 1 Restore failed: invalid serial number in backup (SN-12)",
            "message 11957 Invalid serial number in backup (SN-12)",
            "IConfigServer::setRestoreRequested(false)", "post restore completed (failed)"}})},
    {"SerialNumbersEqual",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
     },
     join({kIdleAction, kPropertiesRequested, kRestoreAskedFor})},
    {"PropertiesAnswerWhileNotConnected",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.disconnected();
       t.properties("4711");
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(4711,0)", "trace 1 Wendle propertiesCreated",
            "IConfigServer::getControllerSerialNumber()",
            "trace 1 Not connected to the servers: propertiesCreated answer ignored",
            "post restore completed (failed)", "> run", "callback 1"}})},
    {"LatePropertiesFailureAfterTheNextTransitionBegan",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.end(5);
       t.act(6);
       t.properties("", 3);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> endTransition(5)", "> doAction(6)",
            "trace 2 --> BackupRestoreActionClient::doing action...", "trace 2 <-- Action done.",
            "> propertiesCreated(,3)", "trace 1 Restore failed, unable to retrieve properties: 3",
            "message 11957 3", "IConfigServer::setRestoreRequested(false)",
            "post restore completed (failed)", "> run", "empty callback"}})},
    {"SecondRestoreAskedForWhileOneIsOutstanding",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       t.act(5);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)"},
           kIdleAction,
           {"trace 2 --> Restoring...", "trace 1 A restore is still outstanding: restore not done",
            "post restore completed (failed)", "trace 2 <-- Restored.", "trace 2 <-- Action done.",
            "> run", "callback 2"}})},
    {"PropertiesAnswerWhileARestoreIsOutstanding",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.end(5);
       t.act(5);
       t.properties("4711");
       t.properties("4711");
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> endTransition(5)"},
           kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> propertiesCreated(4711,0)", "trace 1 Wendle propertiesCreated",
            "IConfigServer::getControllerSerialNumber()",
            "trace 1 A restore is still outstanding: propertiesCreated answer ignored",
            "post restore completed (failed)", "> run", "callback 2"}})},

    // --- Restore completion ---------------------------------------------------
    {"RestoreSucceeded",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.restored(0);
       t.run();
       t.end(5);
       t.evaluate(6);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> run", "callback 1", "> endTransition(5)", "> evaluateState(6)",
            "trace 2 Evaluating state...",
            "trace 2 ABackupRestoreActionClient has SYSTEM_RESTART_REQUIRED",
            "= SYSTEM_RESTART_REQUIRED"}})},
    {"RestoreFailed",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.restored(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(5)", "IRestoreServer::setRestoreInProgress(false)",
            "trace 1 Restore failed: 5", "message 11957 5"},
           kRestoreOutcomeDone})},
    {"RestoreFailedWhileNotConnected",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.disconnected();
       t.restored(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(5)",
            "trace 1 Not connected to the restore server: setRestoreInProgress(false) not done",
            "trace 1 Restore failed: 5", "message 11957 5"},
           kRestoreOutcomeDone})},
    {"RestoreOutcomeAfterItsTransitionEnded",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       t.restored(0);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)", "> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> run", "empty callback"}})},
    {"RestoreOutcomeWithNoRestoreAskedFor",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.restored(0);
     },
     join({kIdleAction, kPropertiesRequested, {"> backupRestored(0)"}})},
    {"RestoreOutcomeAlreadyHandled",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.restored(0);
       t.restored(0);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> backupRestored(0)"}})},
};

INSTANTIATE_TEST_SUITE_P(Endings, EndingTimelineTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

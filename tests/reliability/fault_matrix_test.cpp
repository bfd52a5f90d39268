// Fault matrix: every call the client makes to a server or to a platform
// getter, in every road through the client, fails once with
// BootUDException, FileNotFoundException or a foreign std::runtime_error.
//
// Each scenario is first run without a fault to list the calls it makes; then
// each of those calls (each occurrence) is made to fail in turn. Where the
// failure lands inside one of the client's guarded blocks (the table
// kGuardedCalls) it must end the action with that block's completion;
// everywhere else it must reach the caller of the client, with no completion
// posted and pendingAction as far as the client had got. restartRequired is
// set only when the failure strikes while a successful restore outcome is
// handled: that restore has happened. After every cell the client must still
// do a clean next transition.
//
// The getters (Connector::get..., IKepServer::Connect) fail like every other
// call: the fakes are installed with the getters observed, so that the fault
// plan's hook sees their calls too.
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "active_object/ao_seam.h"
#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/fakes.h"
#include "support/mocks.h"

namespace {

using namespace zpx_test;

// The fault the hook may throw.
FaultPlan plan;

std::shared_ptr<FakeController> makeWorld() {
  auto w = std::make_shared<FakeController>();
  w->hook = [](const std::string& call) { plan.check(call); };
  w->install(FakeController::Getters::kObserved);
  return w;
}

enum class Scenario {
  kConnect,
  kDisconnect,
  kEvaluateSleep,
  kEvaluateIdleDelete,
  kEvaluateIdleRestore,
  kBackup,
  kBackupCreateFailed,
  kBackupUploadLost,
  kDelete,
  kDeleteMissing,
  kDeleteLost,
  kRestore,
  kRestoreFailed,
  kRestoreNoBackup,
  kRestoreLost,
  kPropertiesFailed,
  kSerialMismatch,
  kSerialInvalid,
};

const char* scenarioName(Scenario s) {
  static const char* const names[] = {"Connect",
                                      "Disconnect",
                                      "EvaluateSleep",
                                      "EvaluateIdleDelete",
                                      "EvaluateIdleRestore",
                                      "Backup",
                                      "BackupCreateFailed",
                                      "BackupUploadLost",
                                      "Delete",
                                      "DeleteMissing",
                                      "DeleteLost",
                                      "Restore",
                                      "RestoreFailed",
                                      "RestoreNoBackup",
                                      "RestoreLost",
                                      "PropertiesFailed",
                                      "SerialMismatch",
                                      "SerialInvalid"};
  return names[static_cast<int>(s)];
}

const std::set<Scenario> kBackups = {Scenario::kBackup, Scenario::kBackupCreateFailed,
                                     Scenario::kBackupUploadLost};
const std::set<Scenario> kDeletes = {Scenario::kDelete, Scenario::kDeleteMissing,
                                     Scenario::kDeleteLost};
const std::set<Scenario> kRestores = {Scenario::kRestore,          Scenario::kRestoreFailed,
                                      Scenario::kRestoreNoBackup,  Scenario::kRestoreLost,
                                      Scenario::kPropertiesFailed, Scenario::kSerialMismatch,
                                      Scenario::kSerialInvalid};
const std::set<Scenario> kRestoresPastDownload = {
    Scenario::kRestore, Scenario::kRestoreFailed, Scenario::kPropertiesFailed,
    Scenario::kSerialMismatch, Scenario::kSerialInvalid};

// The client's guarded blocks: a call that fails there with one of the two
// exceptions the block catches ends the action with the completion given
// ("" = that exception is not caught there).
struct GuardedCall {
  std::set<Scenario> scenarios;
  std::string call;
  int occurrence;
  std::string onFileNotFound;
  std::string onBootUD;
};
const char* const kNoBackupOnServer = "delete failed (backup file was not found on server)";
const std::vector<GuardedCall> kGuardedCalls = {
    // backupCreated: the upload; only the lost connection is caught.
    {{Scenario::kBackup, Scenario::kBackupUploadLost},
     "IBootAndUDServer::uploadFile",
     1,
     "",
     "Backup completed"},
    // deleteBackup: the deletion, the withdrawal of the request, the post.
    {kDeletes, "IBootAndUDServer::deleteFile", 1, kNoBackupOnServer, "delete completed (failed)"},
    {{Scenario::kDelete},
     "Connector::getConfigServer",
     2,
     kNoBackupOnServer,
     "delete completed (failed)"},
    {{Scenario::kDelete},
     "IConfigServer::setDeleteRequested",
     1,
     kNoBackupOnServer,
     "delete completed (failed)"},
    // startRestore: the download and the properties request.
    {kRestores, "IBootAndUDServer::downloadFile", 1, "restore failed (there is no backup)",
     "restore completed (failed)"},
    {kRestoresPastDownload, "IKepBackupRestoreService::requestBackupProperties", 1,
     "restore failed (there is no backup)", "restore completed (failed)"},
};

struct CellResult {
  bool escaped = false;
  std::vector<std::string> completions;
  zpx::PendingAction pending = zpx::PENDING_NONE;
  bool restartRequired = false;
  bool fired = false;
};

// The call's name as logged, without its arguments and outcome.
std::string callName(const std::string& entry) { return entry.substr(0, entry.find('(')); }

class FaultMatrixTest : public ::testing::TestWithParam<std::tuple<Scenario, Fault>> {
 protected:
  void SetUp() override {
    savedPath_ = zpx::currentLocalBackupPath();
    zpx::replaceLocalBackupPath("/nonexistent-zpx-faults/backup.zip");
    zel::platform::diagnostics::setTraceLevel(2);
    zel::platform::ao::installObjectFactory(factory_);
  }
  void TearDown() override {
    zel::platform::ao::installObjectFactory(nullptr);
    zel::platform::diagnostics::setTraceLevel(0);
    zpx::replaceLocalBackupPath(savedPath_);
    world_.reset();
  }

  // Runs `scenario` on a fresh world and client, with `fault` armed for the
  // `occurrence`-th call named `call` (none when `call` is empty). Leaves the
  // calls made in `calls` and the client in `client_`.
  CellResult run(Scenario scenario, const std::string& call, int occurrence, Fault fault,
                 std::vector<std::string>* calls) {
    world_.reset();  // uninstalls the last cell's world before this one is installed
    world_ = makeWorld();
    answers_.clear();
    world_->responder = [this](ServiceRequest request) { answers_.push_back(std::move(request)); };
    FakeConfigServer& config = *world_->config;
    FakeFileServer& files = *world_->files;
    kep2i::CreateResult createResult = kep2i::CREATERESULT_NO_ERROR;
    int propertiesResult = 0;
    std::string serial = std::to_string(config.serial.load());
    int restoreResult = 0;
    switch (scenario) {
      case Scenario::kEvaluateSleep:
        config.backup = true;
        break;
      case Scenario::kEvaluateIdleDelete:
      case Scenario::kDelete:
        config.remove = true;
        break;
      case Scenario::kDeleteMissing:
        config.remove = true;
        files.hasBackup = false;
        break;
      case Scenario::kDeleteLost:
        config.remove = true;
        files.up = false;
        break;
      case Scenario::kEvaluateIdleRestore:
        config.restore = true;
        break;
      case Scenario::kBackupCreateFailed:
        createResult = kep2i::CREATERESULT_ERROR;
        break;
      case Scenario::kBackupUploadLost:
      case Scenario::kRestoreLost:
        files.up = false;
        break;
      case Scenario::kRestoreFailed:
        restoreResult = 5;
        break;
      case Scenario::kRestoreNoBackup:
        files.hasBackup = false;
        break;
      case Scenario::kPropertiesFailed:
        propertiesResult = 3;
        break;
      case Scenario::kSerialMismatch:
        serial = "999";
        break;
      case Scenario::kSerialInvalid:
        serial = "serial";
        break;
      default:
        break;
    }
    if (kRestores.count(scenario) != 0) config.restore = true;
    if (kBackups.count(scenario) != 0) config.backup = true;

    client_ = std::make_shared<zpx::ABackupRestoreActionClient>();
    if (scenario != Scenario::kConnect) client_->connect();
    if (scenario == Scenario::kEvaluateSleep) client_->endTransition(zpx::TRANSITION_ARM_BACKUP);
    world_->log.take();
    if (!call.empty()) plan.arm(call, fault, occurrence);

    CellResult result;
    auto guarded = [&result](const std::function<void()>& step) {
      try {
        step();
      } catch (...) {
        result.escaped = true;
      }
    };
    auto callback = [] {};
    switch (scenario) {
      case Scenario::kConnect:
        guarded([&] { client_->connect(); });
        break;
      case Scenario::kDisconnect:
        guarded([&] { client_->disconnect(); });
        break;
      case Scenario::kEvaluateSleep:
        guarded([&] { client_->evaluateState(zpx::TRANSITION_SLEEP); });
        break;
      case Scenario::kEvaluateIdleDelete:
      case Scenario::kEvaluateIdleRestore:
        guarded([&] { client_->evaluateState(zpx::TRANSITION_IDLE); });
        break;
      default:
        guarded([&] {
          client_->doAction(
              kBackups.count(scenario) != 0 ? zpx::TRANSITION_SLEEP : zpx::TRANSITION_IDLE,
              callback);
        });
        break;
    }
    // The backup-restore server answers each request, in order.
    while (!answers_.empty()) {
      ServiceRequest request = std::move(answers_.front());
      answers_.pop_front();
      guarded([&] {
        switch (request.kind) {
          case ServiceRequest::Kind::kCreate:
            request.created->backupCreated("/nonexistent-zpx-faults/made.zip", 0, createResult);
            break;
          case ServiceRequest::Kind::kProperties:
            request.properties->propertiesCreated(0, identification(serial), propertiesResult);
            break;
          case ServiceRequest::Kind::kRestore:
            request.restored->backupRestored(0, restoreResult);
            break;
        }
      });
    }
    result.fired = plan.fired();
    plan.disarm();
    if (calls != nullptr) *calls = world_->log.take();
    result.completions = factory_->last->queuedTexts();
    factory_->last->runAll();
    result.pending = client_->getPendingAction();
    result.restartRequired = client_->isRestartRequired();
    return result;
  }

  // The transition after a cell: a deletion with nothing failing.
  void expectCleanNextTransition(Scenario scenario) {
    client_->endTransition(zpx::TRANSITION_IDLE);
    answers_.clear();
    world_->config->remove = true;
    world_->files->up = true;
    world_->files->hasBackup = true;
    ASSERT_EQ(client_->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
    client_->doAction(zpx::TRANSITION_IDLE, [] {});
    const std::vector<std::string> texts = factory_->last->queuedTexts();
    factory_->last->runAll();
    client_->endTransition(zpx::TRANSITION_IDLE);
    ASSERT_EQ(texts.size(), 1u);
    if (scenario == Scenario::kConnect || scenario == Scenario::kDisconnect) {
      // Without the file server the deletion waits for the next idle transition.
      EXPECT_TRUE(texts[0] == "delete completed" || texts[0] == "delete completed (failed)")
          << texts[0];
    } else {
      EXPECT_EQ(texts[0], "delete completed");
    }
  }

  // Drops every record while the test runs (declared first: removed last).
  const zel::platform::diagnostics::ScopedSink silent_{
      zel::platform::diagnostics::Sink([](const zel::platform::diagnostics::Record&) {})};
  std::shared_ptr<zpx_test::ManualObjectFactory> factory_ =
      std::make_shared<zpx_test::ManualObjectFactory>();
  std::shared_ptr<FakeController> world_;
  std::deque<ServiceRequest> answers_;
  std::shared_ptr<zpx::ABackupRestoreActionClient> client_;
  std::string savedPath_;
};

// How far doAction gets before pendingAction is set: for an idle transition,
// past fetching the configuration server and asking isDeleteRequested.
zpx::PendingAction pendingOnEscape(Scenario scenario, std::size_t callIndex) {
  if (kBackups.count(scenario) != 0) return zpx::PENDING_BACKUP;
  if (kDeletes.count(scenario) != 0) return callIndex < 2 ? zpx::PENDING_NONE : zpx::PENDING_DELETE;
  if (kRestores.count(scenario) != 0) {
    return callIndex < 2 ? zpx::PENDING_NONE : zpx::PENDING_RESTORE;
  }
  return zpx::PENDING_NONE;
}

// Whether the call at `callIndex` fails while a successful restore outcome is
// handled: after the restore request, in a restore that succeeds.
bool duringRestoredOutcome(Scenario scenario, const std::vector<std::string>& calls,
                           std::size_t callIndex) {
  if (scenario != Scenario::kRestore) return false;
  for (std::size_t i = 0; i < callIndex; ++i) {
    if (callName(calls[i]) == "IKepBackupRestoreService::restoreBackup") return true;
  }
  return false;
}

int cellsRun = 0;
std::map<std::string, int> guardedHits;

TEST_P(FaultMatrixTest, EveryCallFailsAsDocumented) {
  const Scenario scenario = std::get<0>(GetParam());
  const Fault fault = std::get<1>(GetParam());
  std::vector<std::string> calls;
  const CellResult clean = run(scenario, "", 0, Fault::kNone, &calls);
  ASSERT_FALSE(clean.escaped) << "the scenario itself fails";
  ASSERT_FALSE(calls.empty());

  std::map<std::string, int> seen;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    const std::string name = callName(calls[index]);
    const int occurrence = ++seen[name];
    SCOPED_TRACE(std::string(scenarioName(scenario)) + ": " + faultName(fault) + " from " + name +
                 " #" + std::to_string(occurrence));
    const GuardedCall* guard = nullptr;
    for (const GuardedCall& g : kGuardedCalls) {
      if (g.scenarios.count(scenario) != 0 && g.call == name && g.occurrence == occurrence) {
        guard = &g;
      }
    }
    std::string caughtWith;
    if (guard != nullptr && fault == Fault::kFileNotFound) caughtWith = guard->onFileNotFound;
    if (guard != nullptr && fault == Fault::kBootUD) caughtWith = guard->onBootUD;

    std::vector<std::string> faultedCalls;
    const CellResult cell = run(scenario, name, occurrence, fault, &faultedCalls);
    ++cellsRun;
    ASSERT_TRUE(cell.fired);
    if (!caughtWith.empty()) {
      ++guardedHits[guard->call + "#" + std::to_string(guard->occurrence)];
      EXPECT_FALSE(cell.escaped);
      EXPECT_EQ(cell.completions, std::vector<std::string>{caughtWith});
      if (fault == Fault::kBootUD) {
        bool reported = false;
        for (const std::string& c : faultedCalls) {
          reported = reported || c == "IConfigServer::reportBootUDError(7)";
        }
        EXPECT_TRUE(reported) << "the lost connection was not reported with its error code";
      }
    } else {
      EXPECT_TRUE(cell.escaped) << "the failure did not reach the caller";
      EXPECT_TRUE(cell.completions.empty()) << "a completion was posted: " << cell.completions[0];
      EXPECT_EQ(cell.pending, pendingOnEscape(scenario, index));
    }
    EXPECT_EQ(cell.restartRequired, duringRestoredOutcome(scenario, calls, index));
    expectCleanNextTransition(scenario);
    if (HasFatalFailure()) return;
  }
}

std::string cellName(const ::testing::TestParamInfo<std::tuple<Scenario, Fault>>& info) {
  const char* faults[] = {"None", "BootUD", "FileNotFound", "Foreign"};
  return std::string(scenarioName(std::get<0>(info.param))) +
         faults[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    AllCalls, FaultMatrixTest,
    ::testing::Combine(::testing::Values(Scenario::kConnect, Scenario::kDisconnect,
                                         Scenario::kEvaluateSleep, Scenario::kEvaluateIdleDelete,
                                         Scenario::kEvaluateIdleRestore, Scenario::kBackup,
                                         Scenario::kBackupCreateFailed, Scenario::kBackupUploadLost,
                                         Scenario::kDelete, Scenario::kDeleteMissing,
                                         Scenario::kDeleteLost, Scenario::kRestore,
                                         Scenario::kRestoreFailed, Scenario::kRestoreNoBackup,
                                         Scenario::kRestoreLost, Scenario::kPropertiesFailed,
                                         Scenario::kSerialMismatch, Scenario::kSerialInvalid),
                       ::testing::Values(Fault::kBootUD, Fault::kFileNotFound, Fault::kForeign)),
    cellName);

// Every guarded block of the table was really struck (in a run of the whole
// suite; skipped when a filter runs only part of it).
class FaultMatrixCoverage : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("fault matrix: %d cells\n", cellsRun);
    if (cellsRun < 100) return;
    for (const GuardedCall& g : kGuardedCalls) {
      EXPECT_GT(guardedHits[g.call + "#" + std::to_string(g.occurrence)], 0)
          << "guarded call never struck: " << g.call;
    }
  }
};
const auto* const kCoverage = ::testing::AddGlobalTestEnvironment(new FaultMatrixCoverage);

}  // namespace

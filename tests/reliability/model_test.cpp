// The client against a small reference model of its behaviour: the decision
// table, the arm gate, the pending action, the request flags, the restart
// flag and the endings of the three actions, written from the behaviour
// description and not from the client's code.
//
// A step is one of: a transition of kind 5, 6, 7 or another kind (evaluate,
// doAction when there is something to do, the server's answers on the calling
// thread, the completions run, endTransition); a request flag raised or
// withdrawn; the file server up or down; the backup-restore server's next
// answers succeeding or failing in one of its ways. After every step the
// answer, the server calls, the completions and the flags must agree.
//
// Every sequence up to ZPX_MODEL_LENGTH steps is run (default 5, the longest
// whose full set takes well under a minute; 4 under the sanitizers, which
// run it several times slower), and ZPX_MODEL_RANDOM (default 20000) seeded
// random sequences of 30 steps (ZPX_MODEL_SEED replays a seed).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "active_object/ao_seam.h"
#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "reliability/fakes.h"
#include "support/mocks.h"

namespace {

using namespace zpx_reliability;
using Calls = std::vector<std::string>;

enum Step {
  kIdle,
  kArm,
  kSleep,
  kOtherKind,
  kRaiseBackup,
  kWithdrawBackup,
  kRaiseRestore,
  kWithdrawRestore,
  kRaiseDelete,
  kWithdrawDelete,
  kServerUp,
  kServerDown,
  kAnswersSucceed,
  kCreateFails,
  kPropertiesFail,
  kSerialDiffers,
  kRestoreFails,
  kStepCount
};
const char* const kStepNames[] = {"T5",
                                  "T6",
                                  "T7",
                                  "T3",
                                  "+backup",
                                  "-backup",
                                  "+restore",
                                  "-restore",
                                  "+delete",
                                  "-delete",
                                  "up",
                                  "down",
                                  "answers-ok",
                                  "create-fails",
                                  "properties-fail",
                                  "serial-differs",
                                  "restore-fails"};

enum class Answers { kSucceed, kCreateFails, kPropertiesFail, kSerialDiffers, kRestoreFails };

constexpr const char* kInitialPath = "/nonexistent-zpx-model/backup.zip";
constexpr const char* kMadePath = "/nonexistent-zpx-model/made.zip";
constexpr int kSerial = 4711;

// What the client should do, from the behaviour description.
struct Model {
  // World.
  bool backupRequested = false, restoreRequested = false, deleteRequested = false;
  bool serverUp = true, backupOnServer = true, restoreInProgress = false;
  Answers answers = Answers::kSucceed;
  // Client.
  bool armed = false, restartRequired = false;
  std::string localPath = kInitialPath;

  // Outputs of the last step.
  int answer = -1;
  Calls calls;
  std::vector<std::string> completions;

  void call(const std::string& c) { calls.push_back(c); }
  void post(const std::string& text) { completions.push_back(text); }

  int evaluate(int kind) {
    int result = restartRequired ? 4 : 0;
    if (kind == 7) {
      call("IConfigServer::isBackupRequested()");
      if (backupRequested && armed) result = 1;
    } else if (kind == 5) {
      call("IConfigServer::isDeleteRequested()");
      if (deleteRequested) {
        result = 1;
      } else {
        call("IConfigServer::isRestoreRequested()");
        if (restoreRequested) result = 1;
      }
    }
    return result;
  }

  void backup() {
    call("IKepBackupRestoreService::createBackup(1)");
    // The answer, while the backup is pending.
    if (answers == Answers::kCreateFails) {
      // No file was made: the request is withdrawn and the transition ends.
      call("IConfigServer::clearBackupRequest()");
      backupRequested = false;
      post("Backup completed");
      return;
    }
    localPath = kMadePath;
    call("IBootAndUDServer::uploadFile(" + localPath + ",backup.zip)");
    if (serverUp) {
      backupOnServer = true;
    } else {
      call("IConfigServer::reportBootUDError(7)");
    }
    call("IConfigServer::clearBackupRequest()");
    backupRequested = false;
    post("Backup completed");
  }

  void remove() {
    call("IBootAndUDServer::deleteFile(backup.zip)");
    if (!serverUp) {
      call("IConfigServer::reportBootUDError(7)");
      post("delete completed (failed)");
    } else if (!backupOnServer) {
      call("IConfigServer::setDeleteRequested(false)");
      deleteRequested = false;
      post("delete failed (backup file was not found on server)");
    } else {
      backupOnServer = false;
      call("IConfigServer::setDeleteRequested(false)");
      deleteRequested = false;
      post("delete completed");
    }
  }

  void withdrawRestore() {
    call("IConfigServer::setRestoreRequested(false)");
    restoreRequested = false;
  }

  void restore() {
    call("IBootAndUDServer::downloadFile(" + localPath + ",backup.zip)");
    if (!serverUp) {
      call("IConfigServer::reportBootUDError(7)");
      post("restore completed (failed)");
      return;
    }
    if (!backupOnServer) {
      withdrawRestore();
      post("restore failed (there is no backup)");
      return;
    }
    call("IKepBackupRestoreService::requestBackupProperties(" + localPath + ")");
    // The properties answer.
    if (answers == Answers::kPropertiesFail) {
      withdrawRestore();
      post("restore completed (failed)");
      return;
    }
    call("IConfigServer::getControllerSerialNumber()");
    if (answers == Answers::kSerialDiffers) {
      withdrawRestore();
      post("restore completed (failed)");
      return;
    }
    call("IRestoreServer::setRestoreInProgress(true)");
    restoreInProgress = true;
    call("IKepBackupRestoreService::restoreBackup(1," + localPath + ")");
    // The restore answer, while the restore is pending.
    if (answers == Answers::kRestoreFails) {
      call("IRestoreServer::setRestoreInProgress(false)");
      restoreInProgress = false;
    }
    withdrawRestore();
    call("IConfigServer::clearBackupRequest()");
    backupRequested = false;
    restartRequired = true;
    post("restore completed");
  }

  void transition(int kind) {
    answer = evaluate(kind);
    if (answer == 1) {
      if (kind == 7) {
        backup();
      } else if (kind == 5) {
        call("IConfigServer::isDeleteRequested()");
        if (deleteRequested) {
          remove();
        } else {
          restore();
        }
      }
    }
    if (kind == 7) armed = false;
    if (kind == 6) armed = true;
  }

  void apply(Step step) {
    answer = -1;
    calls.clear();
    completions.clear();
    switch (step) {
      case kIdle:
        transition(5);
        break;
      case kArm:
        transition(6);
        break;
      case kSleep:
        transition(7);
        break;
      case kOtherKind:
        transition(3);
        break;
      case kRaiseBackup:
        backupRequested = true;
        break;
      case kWithdrawBackup:
        backupRequested = false;
        break;
      case kRaiseRestore:
        restoreRequested = true;
        break;
      case kWithdrawRestore:
        restoreRequested = false;
        break;
      case kRaiseDelete:
        deleteRequested = true;
        break;
      case kWithdrawDelete:
        deleteRequested = false;
        break;
      case kServerUp:
        serverUp = true;
        break;
      case kServerDown:
        serverUp = false;
        break;
      case kAnswersSucceed:
        answers = Answers::kSucceed;
        break;
      case kCreateFails:
        answers = Answers::kCreateFails;
        break;
      case kPropertiesFail:
        answers = Answers::kPropertiesFail;
        break;
      case kSerialDiffers:
        answers = Answers::kSerialDiffers;
        break;
      case kRestoreFails:
        answers = Answers::kRestoreFails;
        break;
      default:
        break;
    }
  }
};

std::string describe(const std::vector<Step>& steps, std::size_t upTo) {
  std::ostringstream out;
  for (std::size_t i = 0; i <= upTo && i < steps.size(); ++i) {
    out << (i == 0 ? "" : " ") << kStepNames[steps[i]];
  }
  return out.str();
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = zpx::currentLocalBackupPath();
    zel::platform::diagnostics::setTraceLevel(0);
    zel::platform::diagnostics::setSink([](const zel::platform::diagnostics::Record&) {});
    zel::platform::ao::installObjectFactory(factory_);
    world_.responder = [this](ServiceRequest request) { answer(std::move(request)); };
    world_.install();
  }
  void TearDown() override {
    world_.uninstall();
    zel::platform::ao::installObjectFactory(nullptr);
    zel::platform::diagnostics::setSink({});
    zpx::replaceLocalBackupPath(savedPath_);
  }

  // The backup-restore server answers at once, on the calling thread.
  void answer(ServiceRequest request) {
    switch (request.kind) {
      case ServiceRequest::Kind::kCreate:
        request.created->backupCreated(kMadePath, 0,
                                       answers_ == Answers::kCreateFails
                                           ? kep2i::CREATERESULT_ERROR
                                           : kep2i::CREATERESULT_NO_ERROR);
        break;
      case ServiceRequest::Kind::kProperties:
        request.properties->propertiesCreated(
            0, identification(answers_ == Answers::kSerialDiffers ? "999" : "4711"),
            answers_ == Answers::kPropertiesFail ? 3 : 0);
        break;
      case ServiceRequest::Kind::kRestore:
        request.restored->backupRestored(0, answers_ == Answers::kRestoreFails ? 5 : 0);
        break;
    }
  }

  // Runs `steps` on a fresh client and model; false (with failures added) at
  // the first step where they disagree.
  bool check(const std::vector<Step>& steps) {
    FakeConfigServer& config = *world_.config;
    config.backup = false;
    config.restore = false;
    config.remove = false;
    config.serial = kSerial;
    world_.files->up = true;
    world_.files->hasBackup = true;
    world_.restore->inProgress = false;
    answers_ = Answers::kSucceed;
    zpx::replaceLocalBackupPath(kInitialPath);
    auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
    client->connect();
    world_.log.take();
    Model model;

    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step step = steps[i];
      model.apply(step);
      int answer = -1;
      switch (step) {
        case kIdle:
          answer = transition(*client, 5);
          break;
        case kArm:
          answer = transition(*client, 6);
          break;
        case kSleep:
          answer = transition(*client, 7);
          break;
        case kOtherKind:
          answer = transition(*client, 3);
          break;
        case kRaiseBackup:
          config.backup = true;
          break;
        case kWithdrawBackup:
          config.backup = false;
          break;
        case kRaiseRestore:
          config.restore = true;
          break;
        case kWithdrawRestore:
          config.restore = false;
          break;
        case kRaiseDelete:
          config.remove = true;
          break;
        case kWithdrawDelete:
          config.remove = false;
          break;
        case kServerUp:
          world_.files->up = true;
          break;
        case kServerDown:
          world_.files->up = false;
          break;
        case kAnswersSucceed:
          answers_ = Answers::kSucceed;
          break;
        case kCreateFails:
          answers_ = Answers::kCreateFails;
          break;
        case kPropertiesFail:
          answers_ = Answers::kPropertiesFail;
          break;
        case kSerialDiffers:
          answers_ = Answers::kSerialDiffers;
          break;
        case kRestoreFails:
          answers_ = Answers::kRestoreFails;
          break;
        default:
          break;
      }
      const Calls calls = world_.log.take();
      const std::vector<std::string> completions = completions_;
      completions_.clear();
      const bool same =
          answer == model.answer && calls == model.calls && completions == model.completions &&
          config.backup == model.backupRequested && config.restore == model.restoreRequested &&
          config.remove == model.deleteRequested &&
          world_.files->hasBackup == model.backupOnServer &&
          world_.restore->inProgress == model.restoreInProgress &&
          client->isRestartRequired() == model.restartRequired &&
          client->isArmedForBackup() == model.armed &&
          client->getPendingAction() == zpx::PENDING_NONE &&
          zpx::currentLocalBackupPath() == model.localPath;
      if (!same) {
        SCOPED_TRACE("after " + describe(steps, i));
        EXPECT_EQ(answer, model.answer);
        EXPECT_EQ(calls, model.calls);
        EXPECT_EQ(completions, model.completions);
        EXPECT_EQ(config.backup, model.backupRequested);
        EXPECT_EQ(config.restore, model.restoreRequested);
        EXPECT_EQ(config.remove, model.deleteRequested);
        EXPECT_EQ(world_.files->hasBackup, model.backupOnServer);
        EXPECT_EQ(world_.restore->inProgress, model.restoreInProgress);
        EXPECT_EQ(client->isRestartRequired(), model.restartRequired);
        EXPECT_EQ(client->isArmedForBackup(), model.armed);
        EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
        EXPECT_EQ(zpx::currentLocalBackupPath(), model.localPath);
        client->disconnect();
        return false;
      }
    }
    client->disconnect();
    return true;
  }

  // One transition as the server runs it; the completions are run at once.
  int transition(zpx::ABackupRestoreActionClient& client, int kind) {
    const int answer = client.evaluateState(kind);
    if (answer == zpx::SOMETHING_TO_DO) client.doAction(kind, [] {});
    completions_ = factory_->last->queuedTexts();
    factory_->last->runAll();
    client.endTransition(kind);
    return answer;
  }

  std::shared_ptr<zpx_test::ManualObjectFactory> factory_ =
      std::make_shared<zpx_test::ManualObjectFactory>();
  FakeController world_;
  Answers answers_ = Answers::kSucceed;
  std::vector<std::string> completions_;
  std::string savedPath_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDefaultLength = 4;
#else
constexpr std::uint64_t kDefaultLength = 5;
#endif

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST_F(ModelTest, EverySequenceUpToTheMaximumLengthAgrees) {
  const std::size_t length = envNumber("ZPX_MODEL_LENGTH", kDefaultLength);
  // Counting through all kStepCount^length sequences; each prefix is checked
  // on its own way through, so a failure names the shortest sequence.
  std::vector<Step> steps(length, kIdle);
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < length; ++i) total *= kStepCount;
  std::uint64_t run = 0;
  for (std::uint64_t n = 0; n < total; ++n) {
    std::uint64_t rest = n;
    for (std::size_t i = 0; i < length; ++i) {
      steps[i] = static_cast<Step>(rest % kStepCount);
      rest /= kStepCount;
    }
    ++run;
    ASSERT_TRUE(check(steps)) << describe(steps, length);
  }
  std::printf("model: %llu sequences of length %zu (all shorter ones as their prefixes)\n",
              static_cast<unsigned long long>(run), length);
}

TEST_F(ModelTest, SeededRandomSequencesOfThirtyStepsAgree) {
  const std::uint64_t seed = envNumber("ZPX_MODEL_SEED", std::random_device{}());
  const std::uint64_t count = envNumber("ZPX_MODEL_RANDOM", 20000);
  SCOPED_TRACE("model seed " + std::to_string(seed) +
               " (replay with ZPX_MODEL_SEED=" + std::to_string(seed) + ")");
  std::mt19937_64 rng(seed);
  std::vector<Step> steps(30);
  for (std::uint64_t n = 0; n < count; ++n) {
    for (Step& s : steps) s = static_cast<Step>(rng() % kStepCount);
    ASSERT_TRUE(check(steps)) << describe(steps, steps.size());
  }
  std::printf("model: %llu random sequences of 30 steps, seed %llu\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(seed));
}

}  // namespace

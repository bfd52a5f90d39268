// The client against a small reference model of its behaviour: the decision
// table, the arm gate, the pending action, the request flags, the restart
// flag and the endings of the three actions, written from the behaviour
// description and not from the client's code.
//
// A step is one of: a transition of kind 5, 6, 7 or another kind (evaluate,
// doAction when there is something to do, the server's answers on the calling
// thread, the completions run, endTransition); a request flag raised or
// withdrawn; the file server up or down; the backup-restore server's next
// answers succeeding or failing in one of its ways; the next transition's
// answers held back until after its endTransition, or until after the
// following transition's doAction. After every step the answer, the server
// calls, the completions (with the callback each one runs) and the flags must
// agree.
//
// Every sequence up to ZPX_MODEL_LENGTH steps is run (default 5, the longest
// whose full set takes well under a minute; 4 under the sanitizers, which
// run it several times slower), and ZPX_MODEL_RANDOM (default 20000) seeded
// random sequences of 30 steps (ZPX_MODEL_SEED replays a seed).
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/function/function_base.hpp>

#include "active_object/ao_seam.h"
#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/fakes.h"
#include "support/mocks.h"

namespace {

using namespace zpx_test;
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
  kLateAfterEnd,
  kLateIntoNext,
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
                                  "restore-fails",
                                  "late",
                                  "late-into-next"};

enum class Answers { kSucceed, kCreateFails, kPropertiesFail, kSerialDiffers, kRestoreFails };
// When the answers to one transition's requests come.
enum class Late { kNone, kAfterEnd, kIntoNext };
enum class Request { kCreate, kProperties, kRestore };

constexpr const char* kInitialPath = "/nonexistent-zpx-model/backup.zip";
constexpr const char* kMadePath = "/nonexistent-zpx-model/made.zip";
constexpr int kSerial = 4711;

// What the client should do, from the behaviour description.
struct Model {
  // World.
  bool backupRequested = false, restoreRequested = false, deleteRequested = false;
  bool serverUp = true, backupOnServer = true, restoreInProgress = false;
  Answers answers = Answers::kSucceed;
  Late lateNext = Late::kNone;
  // Client.
  bool armed = false, restartRequired = false;
  std::string localPath = kInitialPath;
  // The transition number (doAction and endTransition advance it), the action
  // pending in it, the requests not yet answered (oldest first, each with the
  // transition that made it) and the outstanding restore.
  std::uint64_t number = 0;
  int pending = 0;
  // Each request as (its number, its transition); an answer belongs to its
  // own request.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> backupRequests, propertiesRequests;
  std::uint64_t lastRequest = 0;
  bool restoreOutstanding = false;
  std::uint64_t restoreTransition = 0;
  // Answers held back, with what they will answer.
  bool holding = false;
  struct Held {
    Request kind;
    Answers given;
    std::uint64_t request;
  };
  std::vector<Held> held, heldIntoNext;

  // Outputs of the last step.
  int answer = -1;
  Calls calls;
  std::vector<std::string> completions;

  void call(const std::string& c) { calls.push_back(c); }
  // A completion of `owner`'s action: its callback while it is open.
  void post(std::uint64_t owner, const std::string& text) {
    completions.push_back(text + (owner != 0 && owner == number ? " -> T" + std::to_string(owner)
                                                                : std::string(" -> empty")));
  }
  // The transition of request `id`, taken out; 0 when it is not there.
  static std::uint64_t take(std::deque<std::pair<std::uint64_t, std::uint64_t>>& requests,
                            std::uint64_t id) {
    for (auto it = requests.begin(); it != requests.end(); ++it) {
      if (it->first == id) {
        const std::uint64_t owner = it->second;
        requests.erase(it);
        return owner;
      }
    }
    return 0;
  }
  void request(Request kind, std::uint64_t id) {
    if (holding) {
      held.push_back(Held{kind, answers, id});
    } else {
      respond(kind, answers, id);
    }
  }
  void respond(Request kind, Answers given, std::uint64_t id) {
    switch (kind) {
      case Request::kCreate:
        backupCreated(given, id);
        break;
      case Request::kProperties:
        propertiesCreated(given, id);
        break;
      case Request::kRestore:
        backupRestored(given);
        break;
    }
  }
  void deliver(std::vector<Held>& answersHeld) {
    std::vector<Held> now;
    now.swap(answersHeld);
    for (const Held& h : now) respond(h.kind, h.given, h.request);
  }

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
        if (restoreRequested && !restoreOutstanding) result = 1;
      }
    }
    return result;
  }

  void backup() {
    call("IKepBackupRestoreService::createBackup(1)");
    backupRequests.emplace_back(++lastRequest, number);
    request(Request::kCreate, lastRequest);
  }
  void backupCreated(Answers given, std::uint64_t id) {
    const std::uint64_t owner = take(backupRequests, id);
    if (owner == 0 || owner != number || pending != 1) return;  // late: ignored
    if (given == Answers::kCreateFails) {
      // No file was made: the request is withdrawn and the transition ends.
      call("IConfigServer::clearBackupRequest()");
      backupRequested = false;
      post(owner, "Backup completed");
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
    post(owner, "Backup completed");
  }

  void remove() {
    call("IBootAndUDServer::deleteFile(backup.zip)");
    if (!serverUp) {
      call("IConfigServer::reportBootUDError(7)");
      post(number, "delete completed (failed)");
    } else if (!backupOnServer) {
      call("IConfigServer::setDeleteRequested(false)");
      deleteRequested = false;
      post(number, "delete failed (backup file was not found on server)");
    } else {
      backupOnServer = false;
      call("IConfigServer::setDeleteRequested(false)");
      deleteRequested = false;
      post(number, "delete completed");
    }
  }

  void withdrawRestore() {
    call("IConfigServer::setRestoreRequested(false)");
    restoreRequested = false;
  }

  void restore() {
    if (restoreOutstanding) {
      // Nothing is downloaded onto the file being restored from.
      post(number, "restore completed (failed)");
      return;
    }
    call("IBootAndUDServer::downloadFile(" + localPath + ",backup.zip)");
    if (!serverUp) {
      call("IConfigServer::reportBootUDError(7)");
      post(number, "restore completed (failed)");
      return;
    }
    if (!backupOnServer) {
      withdrawRestore();
      post(number, "restore failed (there is no backup)");
      return;
    }
    call("IKepBackupRestoreService::requestBackupProperties(" + localPath + ")");
    propertiesRequests.emplace_back(++lastRequest, number);
    request(Request::kProperties, lastRequest);
  }
  void propertiesCreated(Answers given, std::uint64_t id) {
    const std::uint64_t owner = take(propertiesRequests, id);  // handled in full whenever it comes
    if (given == Answers::kPropertiesFail) {
      withdrawRestore();
      post(owner, "restore completed (failed)");
      return;
    }
    call("IConfigServer::getControllerSerialNumber()");
    if (given == Answers::kSerialDiffers) {
      withdrawRestore();
      post(owner, "restore completed (failed)");
      return;
    }
    if (restoreOutstanding) {
      post(owner, "restore completed (failed)");  // no second restore
      return;
    }
    restoreOutstanding = true;
    restoreTransition = owner;
    call("IRestoreServer::setRestoreInProgress(true)");
    restoreInProgress = true;
    call("IKepBackupRestoreService::restoreBackup(1," + localPath + ")");
    request(Request::kRestore, ++lastRequest);
  }
  void backupRestored(Answers given) {
    if (!restoreOutstanding) return;  // none asked for, or already answered
    if (given == Answers::kRestoreFails) {
      call("IRestoreServer::setRestoreInProgress(false)");
      restoreInProgress = false;
    }
    withdrawRestore();
    call("IConfigServer::clearBackupRequest()");
    backupRequested = false;
    restartRequired = true;
    restoreOutstanding = false;
    post(restoreTransition, "restore completed");
  }

  void transition(int kind) {
    const Late late = lateNext;
    lateNext = Late::kNone;
    holding = late != Late::kNone;
    answer = evaluate(kind);
    if (answer == 1 && (kind == 7 || kind == 5)) {
      ++number;  // doAction opens the transition
      if (kind == 7) {
        pending = 1;
        backup();
      } else {
        call("IConfigServer::isDeleteRequested()");
        if (deleteRequested) {
          pending = 3;
          remove();
        } else {
          pending = 2;
          restore();
        }
      }
    }
    holding = false;
    deliver(heldIntoNext);  // the previous transition's answers, after this doAction
    if (kind == 7) armed = false;
    if (kind == 6) armed = true;
    pending = 0;
    ++number;  // endTransition closes it
    if (late == Late::kAfterEnd) deliver(held);
    if (late == Late::kIntoNext) heldIntoNext.swap(held);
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
      case kLateAfterEnd:
        lateNext = Late::kAfterEnd;
        break;
      case kLateIntoNext:
        lateNext = Late::kIntoNext;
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
    zel::platform::ao::installObjectFactory(factory_);
    world_.responder = [this](ServiceRequest request) {
      if (holding_) {
        held_.emplace_back(std::move(request), answers_);
      } else {
        answer(std::move(request), answers_);
      }
    };
    world_.install();
  }
  void TearDown() override {
    world_.uninstall();
    zel::platform::ao::installObjectFactory(nullptr);
    zpx::replaceLocalBackupPath(savedPath_);
  }

  // The backup-restore server answers on the calling thread: at once, or,
  // held back, when the test delivers the answers.
  void answer(ServiceRequest request, Answers given) {
    switch (request.kind) {
      case ServiceRequest::Kind::kCreate:
        request.created->backupCreated(kMadePath, 0,
                                       given == Answers::kCreateFails
                                           ? kep2i::CREATERESULT_ERROR
                                           : kep2i::CREATERESULT_NO_ERROR);
        break;
      case ServiceRequest::Kind::kProperties:
        request.properties->propertiesCreated(
            0, identification(given == Answers::kSerialDiffers ? "999" : "4711"),
            given == Answers::kPropertiesFail ? 3 : 0);
        break;
      case ServiceRequest::Kind::kRestore:
        request.restored->backupRestored(0, given == Answers::kRestoreFails ? 5 : 0);
        break;
    }
  }
  using Held = std::vector<std::pair<ServiceRequest, Answers>>;
  void deliver(Held& answersHeld) {
    Held now;
    now.swap(answersHeld);
    for (auto& [request, given] : now) answer(std::move(request), given);
  }
  // Runs the posted completions, noting for each the callback it ran.
  void runCompletions() {
    for (const std::string& text : factory_->last->queuedTexts()) {
      ranFor_ = 0;
      try {
        factory_->last->runOne();
        completions_.push_back(text + " -> T" + std::to_string(ranFor_));
      } catch (const boost::bad_function_call&) {
        completions_.push_back(text + " -> empty");
      }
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
    lateNext_ = Late::kNone;
    holding_ = false;
    held_.clear();
    heldIntoNext_.clear();
    number_ = 0;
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
        case kLateAfterEnd:
          lateNext_ = Late::kAfterEnd;
          break;
        case kLateIntoNext:
          lateNext_ = Late::kIntoNext;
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
          client->isRestoreOutstanding() == model.restoreOutstanding &&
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
        EXPECT_EQ(client->isRestoreOutstanding(), model.restoreOutstanding);
        EXPECT_EQ(zpx::currentLocalBackupPath(), model.localPath);
        held_.clear();
        heldIntoNext_.clear();
        client->disconnect();
        return false;
      }
    }
    held_.clear();
    heldIntoNext_.clear();
    client->disconnect();
    return true;
  }

  // One transition as the server runs it; the completions are run before it
  // ends. Answers held into it from the previous transition come after its
  // doAction; its own, when held, after its endTransition or in the next one.
  int transition(zpx::ABackupRestoreActionClient& client, int kind) {
    const Late late = lateNext_;
    lateNext_ = Late::kNone;
    holding_ = late != Late::kNone;
    const int answer = client.evaluateState(kind);
    if (answer == zpx::SOMETHING_TO_DO) {
      const std::uint64_t number = ++number_;
      client.doAction(kind, [this, number] { ranFor_ = number; });
    }
    holding_ = false;
    deliver(heldIntoNext_);
    runCompletions();
    client.endTransition(kind);
    ++number_;
    if (late == Late::kAfterEnd) {
      deliver(held_);
      runCompletions();
    } else if (late == Late::kIntoNext) {
      heldIntoNext_.swap(held_);
    }
    return answer;
  }

  // Drops every record while the test runs (declared first: removed last).
  const zel::platform::diagnostics::ScopedSink silent_{
      zel::platform::diagnostics::Sink([](const zel::platform::diagnostics::Record&) {})};
  std::shared_ptr<zpx_test::ManualObjectFactory> factory_ =
      std::make_shared<zpx_test::ManualObjectFactory>();
  FakeController world_;
  Answers answers_ = Answers::kSucceed;
  Late lateNext_ = Late::kNone;
  bool holding_ = false;
  Held held_, heldIntoNext_;
  std::uint64_t number_ = 0;  // as doAction and endTransition advance it
  std::uint64_t ranFor_ = 0;  // the transition whose callback ran last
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

// Concurrency stress: several transition-server threads and several
// backup-restore-server answer threads drive one connected client with random,
// seeded sequences (transitions of every kind, answers on time, late, after
// endTransition and twice, a file server that goes down, loses its file or
// fails in a foreign way) on the real threaded active object. Some answers are
// held back past the end of their transition and released while the next
// one runs.
//
// Checked: every ending the client handles posts exactly one completion; no
// callback runs that the client was not given, and none runs on a server's
// thread; the client never raises a request; restartRequired never goes back
// to false; each transition's callback runs at most once, and only as the
// completion of the action its own doAction started; every restore asked for
// has its outcome handled exactly once; afterwards the client still does a
// clean transition. Run it under the asan and tsan presets for the sanitizer
// half of the bargain.
//
// A second test connects and disconnects the client over and over while
// transitions run and answers come, so that a server reference replaced
// while an answer reads it shows (under tsan, as a race).
//
// Bounds: ZPX_STRESS_ITERATIONS transitions (default 20000) or
// ZPX_STRESS_SECONDS (default 15; the second test takes a third of it),
// whichever ends first. ZPX_STRESS_SEED replays a seed; every failure message
// names the seed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "active_object/ao_seam.h"
#include "active_object/counting_objects.h"
#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "forwarding/active_object.h"
#include "forwarding/call.h"
#include "reliability/fakes.h"
#include "service/action_service.h"
#include "support/client_fixture.h"

namespace {

using namespace zpx_reliability;
using Clock = std::chrono::steady_clock;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// How the backup-restore server answers the requests of one transition:
// kAfterEnd once the transition has ended, kDuringNext held back until the
// next transition has called doAction (or at least evaluated).
enum class Timing { kOnTime, kLate, kAfterEnd, kTwice, kDuringNext };
constexpr int kTimings = 5;

// Which completion each callback ran under: the outcome text of the posted
// action that is running on this thread.
thread_local const std::string* runningCompletion = nullptr;

// Sets runningCompletion around each action that runs: an observer of the
// forwarding wrappers in front of the active objects.
class CompletionNaming final : public zel::platform::forwarding::CallObserver {
 public:
  void calling(const zel::platform::forwarding::Call& call) override {
    if (!call.is("IAction::execute")) return;
    const auto* logging = dynamic_cast<const zel::service::LoggingAction*>(call.target);
    runningCompletion = logging != nullptr ? &logging->getText() : nullptr;
  }
  void returned(const zel::platform::forwarding::Call& call, const std::string&) override {
    if (call.is("IAction::execute")) runningCompletion = nullptr;
  }
  void failed(const zel::platform::forwarding::Call& call, const std::exception_ptr&) override {
    if (call.is("IAction::execute")) runningCompletion = nullptr;
  }
};

// Answer threads: each job waits until its time, until the transition it
// belongs to has ended (kAfterEnd) and until a later one has acted
// (kDuringNext), then runs.
class AnswerPool {
 public:
  AnswerPool(int threads, std::function<void(std::exception_ptr)> onError)
      : onError_(std::move(onError)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~AnswerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void post(Clock::time_point notBefore, std::uint64_t afterEnded, bool onTime,
            std::function<void()> job, std::uint64_t afterActed = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({notBefore, afterEnded, afterActed, onTime, std::move(job)});
      ++outstanding_;
      if (onTime) ++onTimeOutstanding_;
    }
    wake_.notify_all();
  }
  void transitionEnded(std::uint64_t ended) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = ended;
    }
    wake_.notify_all();
  }
  // Transition `acted` has called doAction (or found nothing to do).
  void transitionActed(std::uint64_t acted) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      acted_ = acted;
    }
    wake_.notify_all();
  }
  // Waits for the on-time answers (including those they cause).
  bool waitOnTime(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return onTimeOutstanding_ == 0; });
  }
  bool waitAll(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return outstanding_ == 0; });
  }
  std::set<std::thread::id> threadIds() const {
    std::set<std::thread::id> ids;
    for (const std::thread& t : threads_) ids.insert(t.get_id());
    return ids;
  }

 private:
  struct Job {
    Clock::time_point notBefore;
    std::uint64_t afterEnded;
    std::uint64_t afterActed;
    bool onTime;
    std::function<void()> run;
  };

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      auto ready = jobs_.end();
      Clock::time_point earliest = Clock::time_point::max();
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->afterEnded > ended_ || it->afterActed > acted_) continue;
        if (it->notBefore <= Clock::now()) {
          ready = it;
          break;
        }
        earliest = std::min(earliest, it->notBefore);
      }
      if (ready == jobs_.end()) {
        if (stopping_ && jobs_.empty()) return;
        if (earliest == Clock::time_point::max()) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, earliest);
        }
        continue;
      }
      Job job = std::move(*ready);
      jobs_.erase(ready);
      lock.unlock();
      try {
        job.run();
      } catch (...) {
        onError_(std::current_exception());
      }
      job.run = nullptr;  // drops the monitor before the job counts as done
      lock.lock();
      --outstanding_;
      if (job.onTime) --onTimeOutstanding_;
      idle_.notify_all();
    }
  }

  std::function<void(std::exception_ptr)> onError_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::uint64_t ended_ = 0;
  std::uint64_t acted_ = 0;
  int outstanding_ = 0;
  int onTimeOutstanding_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = zpx::currentLocalBackupPath();
    zpx::replaceLocalBackupPath("/nonexistent-zpx-stress/backup.zip");
    zel::platform::diagnostics::setTraceLevel(2);
    records_ = std::make_unique<zpx_test::RecordCapture>();
    zel::platform::ao::installObjectFactory(
        std::make_shared<zel::platform::forwarding::ObjectFactoryWrapper>(
            countingObjectFactory(counts_),
            zel::platform::forwarding::makeObservers({std::make_shared<CompletionNaming>()})));
    world_.install();
  }
  void TearDown() override {
    world_.uninstall();
    zel::platform::ao::installObjectFactory(nullptr);
    zel::platform::diagnostics::setTraceLevel(0);
    records_.reset();
    zpx::replaceLocalBackupPath(savedPath_);
  }

  // The client still does a clean transition: a deletion, answered at once.
  void expectCleanDeletion(zpx::ABackupRestoreActionClient& client) {
    world_.hook = nullptr;
    world_.files->up.store(true);
    world_.files->hasBackup.store(true);
    world_.config->remove.store(true);
    const int before = counts_->enqueued.load();
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_EQ(client.evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
    client.doAction(zpx::TRANSITION_IDLE, [calls] { ++*calls; });
    ASSERT_TRUE(counts_->waitIdle(std::chrono::seconds(5)));
    client.endTransition(zpx::TRANSITION_IDLE);
    EXPECT_EQ(counts_->enqueued.load(), before + 1);
    EXPECT_EQ(calls->load(), 1);
    EXPECT_FALSE(world_.config->remove.load());
  }

  void violation(const std::string& what) {
    std::lock_guard<std::mutex> lock(violationsMutex_);
    if (violations_.size() < 20) violations_.push_back(what);
  }

  std::shared_ptr<zel::platform::ao::ActionCounts> counts_ =
      std::make_shared<zel::platform::ao::ActionCounts>();
  FakeController world_;
  std::unique_ptr<zpx_test::RecordCapture> records_;
  std::string savedPath_;
  std::mutex violationsMutex_;
  std::vector<std::string> violations_;
};

TEST_F(StressTest, RandomTransitionsAndAnswersKeepTheInvariants) {
  const std::uint64_t seed = envNumber("ZPX_STRESS_SEED", std::random_device{}());
  const std::uint64_t iterations = envNumber("ZPX_STRESS_ITERATIONS", 20000);
  const auto budget = std::chrono::seconds(envNumber("ZPX_STRESS_SECONDS", 15));
  SCOPED_TRACE("stress seed " + std::to_string(seed) +
               " (replay with ZPX_STRESS_SEED=" + std::to_string(seed) + ")");
  constexpr int kDrivers = 3;
  constexpr int kAnswerThreads = 3;

  // Shared between the drivers, the responder and the answer threads.
  std::mutex transitionMutex;  // the server runs one transition at a time
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<int> timing{static_cast<int>(Timing::kOnTime)};
  std::atomic<int> inClientCall{0};  // transition operations under way
  std::atomic<int> propertiesEndings{0};
  std::atomic<int> answersOverlapping{0};
  std::atomic<int> answersAfterEnd{0};
  std::atomic<int> answersTwice{0};
  std::atomic<int> answersDuringNext{0};
  std::atomic<int> answersDelivered{0};
  std::atomic<int> foreignFromAnswers{0};
  std::atomic<int> foreignFromDoAction{0};
  std::atomic<std::uint64_t> salt{seed};

  auto randomFor = [&salt]() { return std::mt19937_64(salt.fetch_add(0x9E3779B97F4A7C15ULL)); };

  AnswerPool pool(kAnswerThreads, [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "injected foreign failure") {
        ++foreignFromAnswers;  // passed through the client to its caller, as it must
        return;
      }
      violation(std::string("answer thread got an unexpected exception: ") + e.what());
    } catch (const std::exception& e) {
      violation(std::string("answer thread got an unexpected exception: ") + e.what());
    }
  });

  const int controllerSerial = world_.config->serial.load();
  world_.responder = [&](ServiceRequest request) {
    thread_local std::mt19937_64 rng = randomFor();
    const auto mode = static_cast<Timing>(timing.load());
    std::function<void()> answer;
    switch (request.kind) {
      case ServiceRequest::Kind::kCreate: {
        const auto result =
            rng() % 5 == 0 ? kep2i::CREATERESULT_ERROR : kep2i::CREATERESULT_NO_ERROR;
        const std::string path =
            "/nonexistent-zpx-stress/made" + std::to_string(rng() % 3) + ".zip";
        answer = [monitor = request.created, path, result] {
          monitor->backupCreated(path, 0, result);
        };
        break;
      }
      case ServiceRequest::Kind::kProperties: {
        const unsigned pick = rng() % 6;
        std::string serial = std::to_string(controllerSerial);
        int result = 0;
        if (pick == 0) result = 3;
        if (pick == 1) serial = "999";
        if (pick == 2) serial = "no digits";
        if (pick == 3) serial = "99999999999999999999";
        if (pick <= 3) ++propertiesEndings;  // each of these ends the restore
        answer = [monitor = request.properties, serial, result] {
          monitor->propertiesCreated(0, identification(serial), result);
        };
        break;
      }
      case ServiceRequest::Kind::kRestore: {
        const int result = rng() % 4 == 0 ? 5 : 0;
        answer = [monitor = request.restored, result] { monitor->backupRestored(0, result); };
        break;
      }
    }
    // Properties answers are handled whenever they arrive, so each counts as
    // one ending; they are therefore never delivered twice.
    const bool duplicate =
        mode == Timing::kTwice && request.kind != ServiceRequest::Kind::kProperties;
    const std::uint64_t belongsTo = started.load();
    auto deliver = [&, answer](bool late) {
      return [&, answer, late, belongsTo] {
        if (inClientCall.load() > 0) ++answersOverlapping;
        if (ended.load() >= belongsTo && belongsTo > 0 && late) ++answersAfterEnd;
        ++answersDelivered;
        answer();
      };
    };
    const auto now = Clock::now();
    const auto jitter = std::chrono::microseconds(rng() % 400);
    switch (mode) {
      case Timing::kOnTime:
        pool.post(now, 0, true, deliver(false));
        break;
      case Timing::kLate:
        pool.post(now + jitter, 0, false, deliver(true));
        break;
      case Timing::kAfterEnd:
        pool.post(now + jitter, belongsTo, false, deliver(true));
        break;
      case Timing::kTwice:
        pool.post(now, 0, true, deliver(false));
        if (duplicate) {
          ++answersTwice;
          pool.post(now + jitter, 0, false, deliver(true));
        }
        break;
      case Timing::kDuringNext:
        ++answersDuringNext;
        pool.post(now, belongsTo, false, deliver(true), belongsTo + 1);
        break;
    }
  };
  // Now and then a foreign failure from the file server.
  world_.hook = [&](const std::string& call) {
    thread_local std::mt19937_64 rng = randomFor();
    if (call.rfind("IBootAndUDServer::", 0) == 0 && rng() % 30 == 0) throwFault(Fault::kForeign);
  };

  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  client->connect();

  // Completion callbacks: one id per doAction.
  std::mutex givenMutex;
  std::set<int> given;
  std::set<std::thread::id> serverThreads = pool.threadIds();
  std::atomic<int> nextId{0};
  std::atomic<int> callbackRuns{0};
  // What each doAction started (by callback id), and each callback's runs
  // with the completion it ran under.
  std::map<int, std::pair<zpx::TransitionKind, zpx::PendingAction>> started_actions;
  std::map<int, std::vector<std::string>> runs;
  auto makeCallback = [&](int id) {
    return [&, id] {
      ++callbackRuns;
      {
        std::lock_guard<std::mutex> lock(givenMutex);
        runs[id].push_back(runningCompletion != nullptr ? *runningCompletion : "?");
        if (given.count(id) == 0)
          violation("callback " + std::to_string(id) + " ran but was never given");
        if (serverThreads.count(std::this_thread::get_id()) != 0) {
          violation("a completion callback ran on a server thread");
        }
      }
    };
  };

  // restartRequired must never go back to false.
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    bool seen = false;
    while (watching.load()) {
      const bool now = client->isRestartRequired();
      if (seen && !now) violation("restartRequired went back to false");
      seen = seen || now;
      std::this_thread::yield();
    }
  });

  const auto deadline = Clock::now() + budget;
  std::atomic<std::uint64_t> transitionsRun{0};
  std::vector<std::thread> drivers;
  std::mutex driverIdsMutex;
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&] {
      {
        std::lock_guard<std::mutex> lock(givenMutex);
        serverThreads.insert(std::this_thread::get_id());
      }
      std::mt19937_64 rng = randomFor();
      bool sawRestart = false;
      while (Clock::now() < deadline) {
        if (transitionsRun.fetch_add(1) >= iterations) break;
        // The world changes between (and, on other drivers, during) transitions.
        switch (rng() % 6) {
          case 0:
            world_.config->backup.store(rng() % 4 != 0);
            break;
          case 1:
            world_.config->restore.store(rng() % 2 == 0);
            break;
          case 2:
            world_.config->remove.store(rng() % 4 == 0);
            break;
          case 3:
            world_.files->up.store(rng() % 4 != 0);
            break;
          case 4:
            world_.files->hasBackup.store(rng() % 4 != 0);
            break;
          default:
            break;
        }
        const zpx::TransitionKind kinds[] = {zpx::TRANSITION_IDLE, zpx::TRANSITION_ARM_BACKUP,
                                             zpx::TRANSITION_SLEEP, 3};
        const zpx::TransitionKind kind = kinds[rng() % 4];
        const int id = nextId.fetch_add(1);
        std::lock_guard<std::mutex> transition(transitionMutex);
        const std::uint64_t number = started.fetch_add(1) + 1;
        timing.store(static_cast<int>(rng() % kTimings));
        ++inClientCall;
        const zpx::EvaluationResult answer = client->evaluateState(kind);
        if (answer == zpx::SYSTEM_RESTART_REQUIRED) sawRestart = true;
        if (sawRestart && answer == zpx::NOTHING_TO_DO) {
          violation("NOTHING_TO_DO after SYSTEM_RESTART_REQUIRED");
        }
        // Mostly the server follows the answer; now and then it acts anyway.
        if (answer == zpx::SOMETHING_TO_DO || rng() % 10 == 0) {
          {
            std::lock_guard<std::mutex> lock(givenMutex);
            given.insert(id);
          }
          try {
            client->doAction(kind, makeCallback(id));
          } catch (const std::runtime_error&) {
            ++foreignFromDoAction;
          }
          std::lock_guard<std::mutex> lock(givenMutex);
          started_actions[id] = {kind, client->getPendingAction()};
        }
        --inClientCall;
        // Answers held back for the next transition arrive from here on.
        pool.transitionActed(number);
        if (static_cast<Timing>(timing.load()) == Timing::kOnTime ||
            static_cast<Timing>(timing.load()) == Timing::kTwice) {
          if (!pool.waitOnTime(std::chrono::seconds(5))) violation("on-time answers never came");
        } else if (rng() % 2 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        }
        ++inClientCall;
        client->endTransition(kind);
        --inClientCall;
        ended.store(number);
        pool.transitionEnded(number);
      }
    });
  }
  for (std::thread& t : drivers) t.join();
  pool.transitionActed(started.load() + 1);  // the last transition's held answers
  ASSERT_TRUE(pool.waitAll(std::chrono::seconds(20))) << "answers still outstanding";
  ASSERT_TRUE(counts_->waitIdle(std::chrono::seconds(20))) << "completions never ran";
  watching.store(false);
  watcher.join();

  // Endings counted from the servers' side: each delete call that returned or
  // threw one of the two handled exceptions, each download that failed so,
  // each properties answer that ends the restore, and each handled backup or
  // restore answer (they always send a service-diagnostic record).
  int deleteEndings = 0;
  int downloads = 0;
  int propertiesRequests = 0;
  int restoreRequests = 0;
  for (const std::string& call : world_.log.take()) {
    if (call.rfind("IKepBackupRestoreService::restoreBackup(", 0) == 0) ++restoreRequests;
    if (call == "IBootAndUDServer::deleteFile(backup.zip)") ++deleteEndings;
    if (call.rfind("IBootAndUDServer::downloadFile(", 0) == 0 &&
        call.find(" threw") == std::string::npos) {
      ++downloads;
    }
    if (call.rfind("IKepBackupRestoreService::requestBackupProperties(", 0) == 0) {
      ++propertiesRequests;
    }
  }
  int answerEndings = 0;
  int restoresDone = 0;
  int refusedRestores = 0;  // a second restore asked for while one is outstanding
  for (const zpx_test::Record& r : records_->all()) {
    if (r.kind == zpx_test::RecordKind::kTrace) {
      if (r.text.rfind("A restore is still outstanding: ", 0) == 0) ++refusedRestores;
      continue;
    }
    if (r.function == "zel::dvcprx::zpx::ABackupRestoreActionClient::backupCreated") {
      ++answerEndings;
    }
    if (r.function == "zel::dvcprx::zpx::ABackupRestoreActionClient::backupRestored") {
      ++answerEndings;
      ++restoresDone;
    }
  }
  const int expected = deleteEndings + (downloads - propertiesRequests) + propertiesEndings.load() +
                       answerEndings + refusedRestores;

  EXPECT_EQ(counts_->enqueued.load(), expected)
      << "completions posted vs endings handled (delete " << deleteEndings << ", failed downloads "
      << downloads - propertiesRequests << ", properties " << propertiesEndings.load()
      << ", backup/restore answers " << answerEndings << ", refused restores " << refusedRestores
      << ")";
  EXPECT_EQ(counts_->ranFailed.load(), 0);
  EXPECT_EQ(counts_->ran.load(), callbackRuns.load());
  EXPECT_EQ(counts_->threads.size(), 1u)
      << "completions ran on more than the active object's thread";
  EXPECT_FALSE(world_.config->raisedByModule.load()) << "the client raised a request";
  EXPECT_EQ(client->isRestartRequired(), restoresDone > 0);
  // Every restore asked for had its outcome handled, once: no second restore
  // is asked for while one is outstanding, and every request is answered.
  EXPECT_EQ(restoresDone, restoreRequests) << "restore outcomes handled vs restores asked for";
  EXPECT_FALSE(client->isRestoreOutstanding());
  // Each transition's callback ran at most once, and only as the completion
  // of the action its doAction started.
  const std::set<std::string> deleteTexts = {"delete completed", "delete completed (failed)",
                                             "delete failed (backup file was not found on server)"};
  const std::set<std::string> restoreEndings = {"restore completed", "restore completed (failed)",
                                                "restore failed (there is no backup)"};
  for (const auto& [id, texts] : runs) {
    if (texts.size() > 1) {
      ADD_FAILURE() << "callback " << id << " ran " << texts.size() << " times";
      continue;
    }
    const auto action = started_actions.find(id);
    if (action == started_actions.end()) {
      ADD_FAILURE() << "callback " << id << " ran for no action";
      continue;
    }
    const auto [kind, pending] = action->second;
    const std::string& text = texts.front();
    const bool own = (kind == zpx::TRANSITION_SLEEP && text == "Backup completed") ||
                     (kind == zpx::TRANSITION_IDLE && pending == zpx::PENDING_DELETE &&
                      deleteTexts.count(text) != 0) ||
                     (kind == zpx::TRANSITION_IDLE && pending == zpx::PENDING_RESTORE &&
                      restoreEndings.count(text) != 0);
    EXPECT_TRUE(own) << "callback " << id << " of kind " << kind << " (pending " << pending
                     << ") ran as \"" << text << "\"";
  }
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
  EXPECT_FALSE(client->hasCompletionCallback());
  for (const std::string& v : violations_) ADD_FAILURE() << v;

  expectCleanDeletion(*client);
  client->disconnect();
  std::printf(
      "stress seed %llu: %llu transitions on %d threads, %d answers on %d threads (%d during a "
      "transition call, %d after their transition ended, %d held into the next, %d duplicated), "
      "%d completions, %d with an empty callback, %d restores, %d foreign failures passed "
      "through\n",
      static_cast<unsigned long long>(seed),
      static_cast<unsigned long long>(std::min<std::uint64_t>(transitionsRun.load(), iterations)),
      kDrivers, answersDelivered.load(), kAnswerThreads, answersOverlapping.load(),
      answersAfterEnd.load(), answersDuringNext.load(), answersTwice.load(),
      counts_->enqueued.load(), counts_->ranEmpty.load(), restoresDone,
      foreignFromAnswers.load() + foreignFromDoAction.load());
  RecordProperty("seed", std::to_string(seed));
}

TEST_F(StressTest, ConnectAndDisconnectWhileTransitionsRunAndAnswersCome) {
  const std::uint64_t seed = envNumber("ZPX_STRESS_SEED", std::random_device{}());
  const std::uint64_t iterations = envNumber("ZPX_STRESS_ITERATIONS", 20000);
  const auto budget = std::chrono::seconds(envNumber("ZPX_STRESS_SECONDS", 15)) / 3;
  SCOPED_TRACE("stress seed " + std::to_string(seed) +
               " (replay with ZPX_STRESS_SEED=" + std::to_string(seed) + ")");
  constexpr int kDrivers = 2;
  constexpr int kAnswerThreads = 3;
  std::atomic<std::uint64_t> salt{seed};
  auto randomFor = [&salt]() { return std::mt19937_64(salt.fetch_add(0x9E3779B97F4A7C15ULL)); };

  AnswerPool pool(kAnswerThreads, [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      violation(std::string("answer thread got an exception: ") + e.what());
    }
  });
  const std::string controllerSerial = std::to_string(world_.config->serial.load());
  world_.responder = [&](ServiceRequest request) {
    thread_local std::mt19937_64 rng = randomFor();
    std::function<void()> answer;
    switch (request.kind) {
      case ServiceRequest::Kind::kCreate:
        answer = [monitor = request.created] {
          monitor->backupCreated("/nonexistent-zpx-stress/made.zip", 0,
                                 kep2i::CREATERESULT_NO_ERROR);
        };
        break;
      case ServiceRequest::Kind::kProperties:
        answer = [monitor = request.properties, controllerSerial] {
          monitor->propertiesCreated(0, identification(controllerSerial), 0);
        };
        break;
      case ServiceRequest::Kind::kRestore: {
        const int result = rng() % 2 == 0 ? 5 : 0;
        answer = [monitor = request.restored, result] { monitor->backupRestored(0, result); };
        break;
      }
    }
    pool.post(Clock::now() + std::chrono::microseconds(rng() % 200), 0, false, std::move(answer));
  };
  world_.config->backup.store(true);

  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  client->connect();
  std::mutex givenMutex;
  std::map<int, int> runs;  // callback id: times run
  std::atomic<int> nextId{0};
  const auto deadline = Clock::now() + budget;
  std::atomic<bool> driving{true};
  std::atomic<int> reconnects{0};
  std::atomic<int> connectedSeen{0};

  // The infrastructure's thread.
  std::thread lifecycle([&] {
    std::mt19937_64 rng = randomFor();
    while (driving.load()) {
      client->disconnect();
      if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
      client->connect();
      ++reconnects;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
  });
  // The transition-action server: one transition at a time, each acting.
  std::mutex transitionMutex;
  std::atomic<std::uint64_t> transitionsRun{0};
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&] {
      std::mt19937_64 rng = randomFor();
      while (Clock::now() < deadline && transitionsRun.fetch_add(1) < iterations) {
        world_.config->remove.store(rng() % 4 == 0);
        world_.config->restore.store(rng() % 2 == 0);
        const zpx::TransitionKind kinds[] = {zpx::TRANSITION_IDLE, zpx::TRANSITION_SLEEP,
                                             zpx::TRANSITION_ARM_BACKUP};
        const zpx::TransitionKind kind = kinds[rng() % 3];
        const int id = nextId.fetch_add(1);
        std::lock_guard<std::mutex> transition(transitionMutex);
        // A host may ask while the references change; either answer is right.
        connectedSeen += client->isConnected() ? 1 : 0;
        client->evaluateState(kind);
        client->doAction(kind, [&, id] {
          std::lock_guard<std::mutex> lock(givenMutex);
          ++runs[id];
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        client->endTransition(kind);
      }
    });
  }
  for (std::thread& t : drivers) t.join();
  driving.store(false);
  lifecycle.join();
  ASSERT_TRUE(pool.waitAll(std::chrono::seconds(20))) << "answers still outstanding";
  ASSERT_TRUE(counts_->waitIdle(std::chrono::seconds(20))) << "completions never ran";

  for (const std::string& v : violations_) ADD_FAILURE() << v;
  EXPECT_EQ(counts_->ranFailed.load(), 0);
  for (const auto& [id, times] : runs) {
    EXPECT_EQ(times, 1) << "callback " << id << " ran " << times << " times";
  }
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isRestoreOutstanding()) << "every restore asked for was answered";
  EXPECT_GT(reconnects.load(), 0);

  expectCleanDeletion(*client);
  client->disconnect();
  std::printf(
      "stress seed %llu: %llu transitions (%d found it connected), %d reconnects, %d completions\n",
      static_cast<unsigned long long>(seed),
      static_cast<unsigned long long>(std::min<std::uint64_t>(transitionsRun.load(), iterations)),
      connectedSeen.load(), reconnects.load(), counts_->enqueued.load());
  RecordProperty("seed", std::to_string(seed));
}

}  // namespace

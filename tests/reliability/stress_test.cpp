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
// Endings are counted from the recording layer's events (forwarding/call.h):
// each doAction and each answer the client is handed is a cause, and the
// calls the client makes and the completions it posts are put down to the
// cause running on their thread. A cause ends an action, and must post one
// completion, when the client made a server call in it, did not hand the
// action on to the backup-restore server (a createBackup,
// requestBackupProperties or restoreBackup that returned) and let no failure
// reach the caller; every other cause posts none (an answer the client
// ignores makes no call at all), and nothing is posted outside a cause.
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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "active_object/ao_seam.h"
#include "active_object/counting_objects.h"
#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "forwarding/active_object.h"
#include "forwarding/call.h"
#include "forwarding/kep2i.h"
#include "service/action_service.h"
#include "support/fakes.h"

namespace {

using namespace zpx_test;
using Clock = std::chrono::steady_clock;
namespace forwarding = zel::platform::forwarding;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// How long a run goes on, and the seed it replays.
struct Bounds {
  // The second test takes a third of the time (`share` 3).
  static Bounds fromEnvironment(int share) {
    Bounds b;
    b.seed = envNumber("ZPX_STRESS_SEED", std::random_device{}());
    b.iterations = envNumber("ZPX_STRESS_ITERATIONS", 20000);
    b.deadline = Clock::now() + std::chrono::seconds(envNumber("ZPX_STRESS_SECONDS", 15)) / share;
    return b;
  }
  std::string replay() const {
    return "stress seed " + std::to_string(seed) +
           " (replay with ZPX_STRESS_SEED=" + std::to_string(seed) + ")";
  }

  std::uint64_t seed = 0;
  std::uint64_t iterations = 0;
  Clock::time_point deadline;
};

// One random generator for each thread of a run, all from the run's seed.
class Seeds {
 public:
  explicit Seeds(std::uint64_t seed) : salt_(seed) {}
  std::mt19937_64 next() { return std::mt19937_64(salt_.fetch_add(0x9E3779B97F4A7C15ULL)); }

 private:
  std::atomic<std::uint64_t> salt_;
};

// What went wrong on some thread, reported on the test's (the first 20).
class Violations {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found_.size() < 20) found_.push_back(what);
  }
  void report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& v : found_) ADD_FAILURE() << v;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> found_;
};

// Which completion each callback ran under: the outcome text of the posted
// action that is running on this thread.
thread_local const std::string* runningCompletion = nullptr;

// Sets runningCompletion around each action that runs: an observer of the
// forwarding wrappers in front of the active objects.
class CompletionNaming final : public forwarding::CallObserver {
 public:
  void calling(const forwarding::Call& call) override {
    if (!call.is(forwarding::op::kExecute)) return;
    const auto* logging = dynamic_cast<const zel::service::LoggingAction*>(call.target);
    runningCompletion = logging != nullptr ? &logging->getText() : nullptr;
  }
  void returned(const forwarding::Call& call, const std::string&) override {
    if (call.is(forwarding::op::kExecute)) runningCompletion = nullptr;
  }
  void failed(const forwarding::Call& call, const std::exception_ptr&) override {
    if (call.is(forwarding::op::kExecute)) runningCompletion = nullptr;
  }
};

// The endings, counted from the recording layer's events (see the top).
class EndingLedger final : public forwarding::CallObserver {
 public:
  enum class Kind { kDoAction, kBackupAnswer, kPropertiesAnswer, kRestoreAnswer };
  static constexpr int kKinds = 4;

  explicit EndingLedger(Violations& violations) : violations_(violations) {}

  // Runs `body` as a cause of `kind`, on this thread; `escaped` says whether
  // a failure reached the caller. Afterwards its completions must be the
  // ones it owes.
  template <typename Body>
  void cause(Kind kind, const std::string& what, Body&& body) {
    Cause cause;
    Cause* const outer = current;
    current = &cause;
    bool escaped = false;
    try {
      body();
    } catch (...) {
      escaped = true;
      current = outer;
      settle(kind, what, cause, escaped);
      throw;
    }
    current = outer;
    settle(kind, what, cause, escaped);
  }

  // From start() to stop(), a completion posted outside every cause is a
  // violation (and owed nothing).
  void start() { strict_.store(true); }
  void stop() { strict_.store(false); }

  void calling(const forwarding::Call& call) override {
    if (call.of("IObjectFactory") || call.of("IAction")) return;
    if (call.is(forwarding::op::kEnqueue)) {
      if (current != nullptr) {
        ++current->posts;
      } else if (strict_.load()) {
        violations_.add("a completion was posted outside any doAction or answer");
        strays_.fetch_add(1);
      }
      return;
    }
    if (current != nullptr) current->calls.push_back(call.text());
  }

  void returned(const forwarding::Call& call, const std::string&) override {
    if (current == nullptr) return;
    if (call.is(forwarding::op::kCreateBackup) ||
        call.is(forwarding::op::kRequestBackupProperties) ||
        call.is(forwarding::op::kRestoreBackup)) {
      current->handedOver = true;
    }
    if (call.is(forwarding::op::kRestoreBackup)) restoreRequests_.fetch_add(1);
  }

  // Completions owed by every cause, and those posted outside any (which
  // count as owed, so that the sum shows them too).
  int owed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int sum = 0;
    for (int n : owed_) sum += n;
    return sum + strays_.load();
  }
  int owed(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owed_[static_cast<int>(kind)];
  }
  // Restore outcomes the client handled, and restores it asked for.
  int restoresDone() const { return owed(Kind::kRestoreAnswer); }
  int restoreRequests() const { return restoreRequests_.load(); }

 private:
  struct Cause {
    std::vector<std::string> calls;  // as written
    bool handedOver = false;
    int posts = 0;
  };

  void settle(Kind kind, const std::string& what, const Cause& cause, bool escaped) {
    const int expected = !cause.calls.empty() && !cause.handedOver && !escaped ? 1 : 0;
    if (cause.posts != expected) {
      std::string calls;
      for (const std::string& c : cause.calls) calls += "\n    " + c;
      violations_.add(what + " posted " + std::to_string(cause.posts) + " completion(s), " +
                      std::to_string(expected) + " owed (" +
                      (cause.handedOver ? "handed on to the backup-restore server, " : "") +
                      (escaped ? "a failure reached the caller, " : "") +
                      "calls:" + (calls.empty() ? std::string(" none") : calls) + ")");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    owed_[static_cast<int>(kind)] += expected;
  }

  static thread_local Cause* current;

  Violations& violations_;
  mutable std::mutex mutex_;
  int owed_[kKinds] = {};
  std::atomic<bool> strict_{false};
  std::atomic<int> strays_{0};
  std::atomic<int> restoreRequests_{0};
};

thread_local EndingLedger::Cause* EndingLedger::current = nullptr;

// The world of a stress run: the fake controller's servers behind the
// recording layer (with the ledger of endings among its observers), the
// counting active objects that run the completions on real threads, and the
// local backup path; installed while it lives. The test drives it through
// the client.
class StressWorld {
 public:
  StressWorld()
      : ledger_(std::make_shared<EndingLedger>(violations_)),
        savedPath_(zpx::currentLocalBackupPath()) {
    zpx::replaceLocalBackupPath("/nonexistent-zpx-stress/backup.zip");
    zel::platform::diagnostics::setTraceLevel(2);
    zel::platform::ao::installObjectFactory(std::make_shared<forwarding::ObjectFactoryWrapper>(
        countingObjectFactory(counts_),
        forwarding::makeObservers({std::make_shared<CompletionNaming>(), ledger_})));
    servers_.observers.push_back(ledger_);
    servers_.install();
  }
  ~StressWorld() {
    servers_.uninstall();
    zel::platform::ao::installObjectFactory(nullptr);
    zel::platform::diagnostics::setTraceLevel(0);
    zpx::replaceLocalBackupPath(savedPath_);
  }
  StressWorld(const StressWorld&) = delete;
  StressWorld& operator=(const StressWorld&) = delete;

  FakeController& servers() { return servers_; }
  zel::platform::ao::ActionCounts& counts() { return *counts_; }
  EndingLedger& endings() { return *ledger_; }
  Violations& violations() { return violations_; }

  // The world changes between (and, on other drivers, during) transitions.
  void change(std::mt19937_64& rng) {
    switch (rng() % 6) {
      case 0:
        servers_.config->backup.store(rng() % 4 != 0);
        break;
      case 1:
        servers_.config->restore.store(rng() % 2 == 0);
        break;
      case 2:
        servers_.config->remove.store(rng() % 4 == 0);
        break;
      case 3:
        servers_.files->up.store(rng() % 4 != 0);
        break;
      case 4:
        servers_.files->hasBackup.store(rng() % 4 != 0);
        break;
      default:
        break;
    }
  }

  // The client still does a clean transition: a deletion, answered at once.
  void expectCleanDeletion(zpx::ABackupRestoreActionClient& client) {
    servers_.hook = nullptr;
    servers_.files->up.store(true);
    servers_.files->hasBackup.store(true);
    servers_.config->remove.store(true);
    const int before = counts_->enqueued.load();
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_EQ(client.evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
    client.doAction(zpx::TRANSITION_IDLE, [calls] { ++*calls; });
    ASSERT_TRUE(counts_->waitIdle(std::chrono::seconds(5)));
    client.endTransition(zpx::TRANSITION_IDLE);
    EXPECT_EQ(counts_->enqueued.load(), before + 1);
    EXPECT_EQ(calls->load(), 1);
    EXPECT_FALSE(servers_.config->remove.load());
  }

 private:
  // Drops every record while the world lives (declared first: removed last).
  const zel::platform::diagnostics::ScopedSink silent_{
      zel::platform::diagnostics::Sink([](const zel::platform::diagnostics::Record&) {})};
  Violations violations_;
  std::shared_ptr<zel::platform::ao::ActionCounts> counts_ =
      std::make_shared<zel::platform::ao::ActionCounts>();
  std::shared_ptr<EndingLedger> ledger_;
  FakeController servers_;
  std::string savedPath_;
};

// Answer threads: each job waits until its time, until the transition it
// belongs to has ended (afterEnded) and until a later one has acted
// (afterActed), then runs.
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
  AnswerPool(const AnswerPool&) = delete;
  AnswerPool& operator=(const AnswerPool&) = delete;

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

// How the backup-restore server answers the requests of one transition:
// kAfterEnd once the transition has ended, kDuringNext held back until the
// next transition has called doAction (or at least evaluated).
enum class Timing { kOnTime, kLate, kAfterEnd, kTwice, kDuringNext };
constexpr int kTimings = 5;

// Where the transitions are, shared by the drivers and the responder.
struct TransitionClock {
  std::mutex transition;  // the server runs one transition at a time
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<int> timing{static_cast<int>(Timing::kOnTime)};  // of the current transition
  std::atomic<int> inClientCall{0};                            // transition operations under way
};

// The backup-restore server of the first test: answers each request with a
// random result, at the time the current transition's Timing says, on its
// pool of `threads` answer threads (which hand what the client lets through
// to `onError`), each answer a cause of the ledger.
class RandomAnswers {
 public:
  RandomAnswers(StressWorld& world, TransitionClock& clock, Seeds& seeds, int threads,
                std::function<void(std::exception_ptr)> onError)
      : world_(world), clock_(clock), seeds_(seeds), pool_(threads, std::move(onError)) {}

  AnswerPool& pool() { return pool_; }

  void respond(ServiceRequest request) {
    thread_local std::mt19937_64 rng = seeds_.next();
    const auto mode = static_cast<Timing>(clock_.timing.load());
    std::function<void()> answer;
    EndingLedger::Kind kind = EndingLedger::Kind::kBackupAnswer;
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
        std::string serial = std::to_string(world_.servers().config->serial.load());
        int result = 0;
        if (pick == 0) result = 3;
        if (pick == 1) serial = "999";
        if (pick == 2) serial = "no digits";
        if (pick == 3) serial = "99999999999999999999";
        answer = [monitor = request.properties, serial, result] {
          monitor->propertiesCreated(0, identification(serial), result);
        };
        kind = EndingLedger::Kind::kPropertiesAnswer;
        break;
      }
      case ServiceRequest::Kind::kRestore: {
        const int result = rng() % 4 == 0 ? 5 : 0;
        answer = [monitor = request.restored, result] { monitor->backupRestored(0, result); };
        kind = EndingLedger::Kind::kRestoreAnswer;
        break;
      }
    }
    // Properties answers are handled whenever they arrive, so each counts as
    // one ending; they are therefore never delivered twice.
    const bool duplicate =
        mode == Timing::kTwice && request.kind != ServiceRequest::Kind::kProperties;
    const std::uint64_t belongsTo = clock_.started.load();
    const auto now = Clock::now();
    const auto jitter = std::chrono::microseconds(rng() % 400);
    switch (mode) {
      case Timing::kOnTime:
        pool_.post(now, 0, true, deliver(kind, answer, false, belongsTo));
        break;
      case Timing::kLate:
        pool_.post(now + jitter, 0, false, deliver(kind, answer, true, belongsTo));
        break;
      case Timing::kAfterEnd:
        pool_.post(now + jitter, belongsTo, false, deliver(kind, answer, true, belongsTo));
        break;
      case Timing::kTwice:
        pool_.post(now, 0, true, deliver(kind, answer, false, belongsTo));
        if (duplicate) {
          ++twice;
          pool_.post(now + jitter, 0, false, deliver(kind, answer, true, belongsTo));
        }
        break;
      case Timing::kDuringNext:
        ++duringNext;
        pool_.post(now, belongsTo, false, deliver(kind, answer, true, belongsTo), belongsTo + 1);
        break;
    }
  }

  // What happened to the answers.
  std::atomic<int> delivered{0};
  std::atomic<int> overlapping{0};  // during a transition call
  std::atomic<int> afterEnd{0};     // after their transition ended
  std::atomic<int> twice{0};
  std::atomic<int> duringNext{0};

 private:
  std::function<void()> deliver(EndingLedger::Kind kind, std::function<void()> answer, bool late,
                                std::uint64_t belongsTo) {
    return [this, kind, answer = std::move(answer), late, belongsTo] {
      if (clock_.inClientCall.load() > 0) ++overlapping;
      if (clock_.ended.load() >= belongsTo && belongsTo > 0 && late) ++afterEnd;
      ++delivered;
      world_.endings().cause(kind, kindName(kind), answer);
    };
  }

  static const char* kindName(EndingLedger::Kind kind) {
    switch (kind) {
      case EndingLedger::Kind::kBackupAnswer:
        return "a backupCreated answer";
      case EndingLedger::Kind::kPropertiesAnswer:
        return "a propertiesCreated answer";
      case EndingLedger::Kind::kRestoreAnswer:
        return "a backupRestored answer";
      default:
        return "an answer";
    }
  }

  StressWorld& world_;
  TransitionClock& clock_;
  Seeds& seeds_;
  AnswerPool pool_;  // last: its threads stop before what their answers use goes
};

// The completion callbacks the drivers hand out, one id per doAction: which
// were given, what each doAction started, and each callback's runs with the
// completion it ran under.
class Callbacks {
 public:
  Callbacks(Violations& violations, std::set<std::thread::id> serverThreads)
      : violations_(violations), serverThreads_(std::move(serverThreads)) {}

  // This thread is one of the transition-action server's.
  void serverThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    serverThreads_.insert(std::this_thread::get_id());
  }
  int newId() { return nextId_.fetch_add(1); }

  zpx::CompletionCallback give(int id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      given_.insert(id);
    }
    return [this, id] { ran(id); };
  }
  void started(int id, zpx::TransitionKind kind, zpx::PendingAction pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_[id] = {kind, pending};
  }

  int runs() const { return runs_.load(); }

  // Each transition's callback ran at most once, and only as the completion
  // of the action its doAction started.
  void expectEachRanAsItsOwnCompletion() const {
    const std::set<std::string> deleteTexts = {
        "delete completed", "delete completed (failed)",
        "delete failed (backup file was not found on server)"};
    const std::set<std::string> restoreEndings = {"restore completed", "restore completed (failed)",
                                                  "restore failed (there is no backup)"};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, texts] : ranAs_) {
      if (texts.size() > 1) {
        ADD_FAILURE() << "callback " << id << " ran " << texts.size() << " times";
        continue;
      }
      const auto action = started_.find(id);
      if (action == started_.end()) {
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
  }

 private:
  void ran(int id) {
    ++runs_;
    std::lock_guard<std::mutex> lock(mutex_);
    ranAs_[id].push_back(runningCompletion != nullptr ? *runningCompletion : "?");
    if (given_.count(id) == 0) {
      violations_.add("callback " + std::to_string(id) + " ran but was never given");
    }
    if (serverThreads_.count(std::this_thread::get_id()) != 0) {
      violations_.add("a completion callback ran on a server thread");
    }
  }

  Violations& violations_;
  mutable std::mutex mutex_;
  std::set<std::thread::id> serverThreads_;
  std::set<int> given_;
  std::map<int, std::pair<zpx::TransitionKind, zpx::PendingAction>> started_;
  std::map<int, std::vector<std::string>> ranAs_;
  std::atomic<int> nextId_{0};
  std::atomic<int> runs_{0};
};

// restartRequired must never go back to false: a thread that keeps looking.
class RestartWatcher {
 public:
  RestartWatcher(const zpx::ABackupRestoreActionClient& client, Violations& violations)
      : thread_([this, &client, &violations] {
          bool seen = false;
          while (watching_.load()) {
            const bool now = client.isRestartRequired();
            if (seen && !now) violations.add("restartRequired went back to false");
            seen = seen || now;
            std::this_thread::yield();
          }
        }) {}
  ~RestartWatcher() { stop(); }
  void stop() {
    watching_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> watching_{true};
  std::thread thread_;
};

// Threads of the transition-action server: run() starts `count` of them, each
// driving transitions while another() says so (within the run's bounds).
class Drivers {
 public:
  explicit Drivers(const Bounds& bounds) : bounds_(bounds) {}
  virtual ~Drivers() = default;
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;

  void run(int count) {
    std::vector<std::thread> drivers;
    for (int d = 0; d < count; ++d) drivers.emplace_back([this] { drive(); });
    for (std::thread& t : drivers) t.join();
  }
  // The transitions started.
  std::uint64_t transitions() const {
    return std::min<std::uint64_t>(started_.load(), bounds_.iterations);
  }

 protected:
  // Whether to start another transition: before the deadline, and fewer
  // than the bound started so far.
  bool another() {
    return Clock::now() < bounds_.deadline && started_.fetch_add(1) < bounds_.iterations;
  }
  virtual void drive() = 0;

 private:
  const Bounds& bounds_;
  std::atomic<std::uint64_t> started_{0};
};

// The transition-action server of the first test: `count` threads, one
// transition at a time, each of a random kind with the world changed before
// it, acting when the client says so (and now and then when it does not).
class TransitionDrivers final : public Drivers {
 public:
  TransitionDrivers(StressWorld& world, zpx::ABackupRestoreActionClient& client,
                    TransitionClock& clock, AnswerPool& pool, Callbacks& callbacks, Seeds& seeds,
                    const Bounds& bounds)
      : Drivers(bounds),
        world_(world),
        client_(client),
        clock_(clock),
        pool_(pool),
        callbacks_(callbacks),
        seeds_(seeds) {}

  std::atomic<int> foreignFromDoAction{0};

 private:
  void drive() override {
    callbacks_.serverThread();
    std::mt19937_64 rng = seeds_.next();
    bool sawRestart = false;
    while (another()) {
      world_.change(rng);
      const zpx::TransitionKind kinds[] = {zpx::TRANSITION_IDLE, zpx::TRANSITION_ARM_BACKUP,
                                           zpx::TRANSITION_SLEEP, 3};
      const zpx::TransitionKind kind = kinds[rng() % 4];
      const int id = callbacks_.newId();
      std::lock_guard<std::mutex> transition(clock_.transition);
      const std::uint64_t number = clock_.started.fetch_add(1) + 1;
      clock_.timing.store(static_cast<int>(rng() % kTimings));
      ++clock_.inClientCall;
      const zpx::EvaluationResult answer = client_.evaluateState(kind);
      if (answer == zpx::SYSTEM_RESTART_REQUIRED) sawRestart = true;
      if (sawRestart && answer == zpx::NOTHING_TO_DO) {
        world_.violations().add("NOTHING_TO_DO after SYSTEM_RESTART_REQUIRED");
      }
      // Mostly the server follows the answer; now and then it acts anyway.
      if (answer == zpx::SOMETHING_TO_DO || rng() % 10 == 0) act(kind, id);
      --clock_.inClientCall;
      // Answers held back for the next transition arrive from here on.
      pool_.transitionActed(number);
      const auto timing = static_cast<Timing>(clock_.timing.load());
      if (timing == Timing::kOnTime || timing == Timing::kTwice) {
        if (!pool_.waitOnTime(std::chrono::seconds(5))) {
          world_.violations().add("on-time answers never came");
        }
      } else if (rng() % 2 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      }
      ++clock_.inClientCall;
      client_.endTransition(kind);
      --clock_.inClientCall;
      clock_.ended.store(number);
      pool_.transitionEnded(number);
    }
  }

  void act(zpx::TransitionKind kind, int id) {
    try {
      world_.endings().cause(EndingLedger::Kind::kDoAction,
                             "doAction(" + std::to_string(kind) + ")",
                             [&] { client_.doAction(kind, callbacks_.give(id)); });
    } catch (const std::runtime_error&) {
      ++foreignFromDoAction;
    }
    callbacks_.started(id, kind, client_.getPendingAction());
  }

  StressWorld& world_;
  zpx::ABackupRestoreActionClient& client_;
  TransitionClock& clock_;
  AnswerPool& pool_;
  Callbacks& callbacks_;
  Seeds& seeds_;
};

class StressTest : public ::testing::Test {
 protected:
  StressWorld world_;
};

TEST_F(StressTest, RandomTransitionsAndAnswersKeepTheInvariants) {
  const Bounds bounds = Bounds::fromEnvironment(1);
  SCOPED_TRACE(bounds.replay());
  constexpr int kDrivers = 3;
  constexpr int kAnswerThreads = 3;
  Seeds seeds(bounds.seed);
  Violations& violations = world_.violations();

  std::atomic<int> foreignFromAnswers{0};
  TransitionClock clock;
  RandomAnswers answers(world_, clock, seeds, kAnswerThreads, [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "injected foreign failure") {
        ++foreignFromAnswers;  // passed through the client to its caller, as it must
        return;
      }
      violations.add(std::string("answer thread got an unexpected exception: ") + e.what());
    } catch (const std::exception& e) {
      violations.add(std::string("answer thread got an unexpected exception: ") + e.what());
    }
  });
  AnswerPool& pool = answers.pool();
  world_.servers().responder = [&answers](ServiceRequest request) {
    answers.respond(std::move(request));
  };
  // Now and then a foreign failure from the file server.
  world_.servers().hook = [&seeds](const std::string& call) {
    thread_local std::mt19937_64 rng = seeds.next();
    if (call.rfind("IBootAndUDServer::", 0) == 0 && rng() % 30 == 0) throwFault(Fault::kForeign);
  };

  // Made before the client, so that it outlives every callback it gives.
  Callbacks callbacks(violations, pool.threadIds());
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  client->connect();
  EndingLedger& endings = world_.endings();
  endings.start();
  RestartWatcher watcher(*client, violations);
  TransitionDrivers drivers(world_, *client, clock, pool, callbacks, seeds, bounds);
  drivers.run(kDrivers);
  pool.transitionActed(clock.started.load() + 1);  // the last transition's held answers
  ASSERT_TRUE(pool.waitAll(std::chrono::seconds(20))) << "answers still outstanding";
  zel::platform::ao::ActionCounts& counts = world_.counts();
  ASSERT_TRUE(counts.waitIdle(std::chrono::seconds(20))) << "completions never ran";
  watcher.stop();
  endings.stop();

  // Every ending posted one completion, and nothing else did (each cause is
  // checked as it ends; this is the sum).
  EXPECT_EQ(counts.enqueued.load(), endings.owed())
      << "completions posted vs endings handled (doAction "
      << endings.owed(EndingLedger::Kind::kDoAction) << ", backup answers "
      << endings.owed(EndingLedger::Kind::kBackupAnswer) << ", properties answers "
      << endings.owed(EndingLedger::Kind::kPropertiesAnswer) << ", restore answers "
      << endings.owed(EndingLedger::Kind::kRestoreAnswer) << ")";
  EXPECT_EQ(counts.ranFailed.load(), 0);
  EXPECT_EQ(counts.ran.load(), callbacks.runs());
  EXPECT_EQ(counts.threadsSeen(), 1u) << "completions ran on more than the active object's thread";
  EXPECT_FALSE(world_.servers().config->raisedByModule.load()) << "the client raised a request";
  const int restoresDone = endings.restoresDone();
  EXPECT_EQ(client->isRestartRequired(), restoresDone > 0);
  // Every restore asked for had its outcome handled, once: no second restore
  // is asked for while one is outstanding, and every request is answered.
  EXPECT_EQ(restoresDone, endings.restoreRequests())
      << "restore outcomes handled vs restores asked for";
  EXPECT_FALSE(client->isRestoreOutstanding());
  callbacks.expectEachRanAsItsOwnCompletion();
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
  EXPECT_FALSE(client->hasCompletionCallback());
  violations.report();

  world_.expectCleanDeletion(*client);
  client->disconnect();
  std::printf(
      "stress seed %llu: %llu transitions on %d threads, %d answers on %d threads (%d during a "
      "transition call, %d after their transition ended, %d held into the next, %d duplicated), "
      "%d completions, %d with an empty callback, %d restores, %d foreign failures passed "
      "through\n",
      static_cast<unsigned long long>(bounds.seed),
      static_cast<unsigned long long>(drivers.transitions()), kDrivers, answers.delivered.load(),
      kAnswerThreads, answers.overlapping.load(), answers.afterEnd.load(),
      answers.duringNext.load(), answers.twice.load(), counts.enqueued.load(),
      counts.ranEmpty.load(), restoresDone,
      foreignFromAnswers.load() + drivers.foreignFromDoAction.load());
  RecordProperty("seed", std::to_string(bounds.seed));
}

// The backup-restore server of the second test: every request answered with
// success (a restore now and then failing), a little later, on its pool of
// `threads` answer threads.
class PlainAnswers {
 public:
  PlainAnswers(StressWorld& world, Seeds& seeds, int threads,
               std::function<void(std::exception_ptr)> onError)
      : serial_(std::to_string(world.servers().config->serial.load())),
        seeds_(seeds),
        pool_(threads, std::move(onError)) {}

  AnswerPool& pool() { return pool_; }

  void respond(ServiceRequest request) {
    thread_local std::mt19937_64 rng = seeds_.next();
    std::function<void()> answer;
    switch (request.kind) {
      case ServiceRequest::Kind::kCreate:
        answer = [monitor = request.created] {
          monitor->backupCreated("/nonexistent-zpx-stress/made.zip", 0,
                                 kep2i::CREATERESULT_NO_ERROR);
        };
        break;
      case ServiceRequest::Kind::kProperties:
        answer = [monitor = request.properties, serial = serial_] {
          monitor->propertiesCreated(0, identification(serial), 0);
        };
        break;
      case ServiceRequest::Kind::kRestore: {
        const int result = rng() % 2 == 0 ? 5 : 0;
        answer = [monitor = request.restored, result] { monitor->backupRestored(0, result); };
        break;
      }
    }
    pool_.post(Clock::now() + std::chrono::microseconds(rng() % 200), 0, false, std::move(answer));
  }

 private:
  const std::string serial_;
  Seeds& seeds_;
  AnswerPool pool_;  // last: its threads stop before what their answers use goes
};

// The module infrastructure's thread of the second test: disconnects and
// connects the client over and over until stopped.
class Reconnector {
 public:
  Reconnector(zpx::ABackupRestoreActionClient& client, Seeds& seeds)
      : thread_([this, &client, rng = seeds.next()]() mutable {
          while (driving_.load()) {
            client.disconnect();
            if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            client.connect();
            ++reconnects_;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
          }
        }) {}
  ~Reconnector() { stop(); }
  void stop() {
    driving_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  int reconnects() const { return reconnects_.load(); }

 private:
  std::atomic<bool> driving_{true};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

// How often each callback of the second test ran.
class CallbackRuns {
 public:
  zpx::CompletionCallback give() {
    const int id = nextId_.fetch_add(1);
    return [this, id] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++runs_[id];
    };
  }
  void expectEachRanOnce() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, times] : runs_) {
      EXPECT_EQ(times, 1) << "callback " << id << " ran " << times << " times";
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, int> runs_;  // callback id: times run
  std::atomic<int> nextId_{0};
};

// The transition-action server of the second test: `count` threads, one
// transition at a time, each acting, with the requests changed before it.
class ActingDrivers final : public Drivers {
 public:
  ActingDrivers(StressWorld& world, zpx::ABackupRestoreActionClient& client, CallbackRuns& runs,
                Seeds& seeds, const Bounds& bounds)
      : Drivers(bounds), world_(world), client_(client), runs_(runs), seeds_(seeds) {}

  std::atomic<int> connectedSeen{0};

 private:
  void drive() override {
    std::mt19937_64 rng = seeds_.next();
    while (another()) {
      world_.servers().config->remove.store(rng() % 4 == 0);
      world_.servers().config->restore.store(rng() % 2 == 0);
      const zpx::TransitionKind kinds[] = {zpx::TRANSITION_IDLE, zpx::TRANSITION_SLEEP,
                                           zpx::TRANSITION_ARM_BACKUP};
      const zpx::TransitionKind kind = kinds[rng() % 3];
      std::lock_guard<std::mutex> transition(transition_);
      // A host may ask while the references change; either answer is right.
      connectedSeen += client_.isConnected() ? 1 : 0;
      client_.evaluateState(kind);
      client_.doAction(kind, runs_.give());
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      client_.endTransition(kind);
    }
  }

  StressWorld& world_;
  zpx::ABackupRestoreActionClient& client_;
  CallbackRuns& runs_;
  Seeds& seeds_;
  std::mutex transition_;
};

TEST_F(StressTest, ConnectAndDisconnectWhileTransitionsRunAndAnswersCome) {
  const Bounds bounds = Bounds::fromEnvironment(3);
  SCOPED_TRACE(bounds.replay());
  constexpr int kDrivers = 2;
  constexpr int kAnswerThreads = 3;
  Seeds seeds(bounds.seed);
  Violations& violations = world_.violations();

  PlainAnswers answers(world_, seeds, kAnswerThreads, [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      violations.add(std::string("answer thread got an exception: ") + e.what());
    }
  });
  AnswerPool& pool = answers.pool();
  world_.servers().responder = [&answers](ServiceRequest request) {
    answers.respond(std::move(request));
  };
  world_.servers().config->backup.store(true);

  // Made before the client, so that it outlives every callback it gives.
  CallbackRuns runs;
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  client->connect();
  Reconnector lifecycle(*client, seeds);
  ActingDrivers drivers(world_, *client, runs, seeds, bounds);
  drivers.run(kDrivers);
  lifecycle.stop();
  ASSERT_TRUE(pool.waitAll(std::chrono::seconds(20))) << "answers still outstanding";
  zel::platform::ao::ActionCounts& counts = world_.counts();
  ASSERT_TRUE(counts.waitIdle(std::chrono::seconds(20))) << "completions never ran";

  violations.report();
  EXPECT_EQ(counts.ranFailed.load(), 0);
  runs.expectEachRanOnce();
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isRestoreOutstanding()) << "every restore asked for was answered";
  EXPECT_GT(lifecycle.reconnects(), 0);

  world_.expectCleanDeletion(*client);
  client->disconnect();
  std::printf(
      "stress seed %llu: %llu transitions (%d found it connected), %d reconnects, %d completions\n",
      static_cast<unsigned long long>(bounds.seed),
      static_cast<unsigned long long>(drivers.transitions()), drivers.connectedSeen.load(),
      lifecycle.reconnects(), counts.enqueued.load());
  RecordProperty("seed", std::to_string(bounds.seed));
}

}  // namespace

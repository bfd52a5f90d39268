// A seeded deterministic scheduler: the threads of a run take turns, one
// running at a time, and at every switch point (a hook's point(), a wait, a
// thread's start and end) the seed chooses which runnable thread goes on.
// The same seed and the same program give the same order of turns, on every
// machine (the choices come from a 64-bit Mersenne twister and no library
// distribution). Waits and deadlines run on a simulated clock that moves
// only when every thread is blocked: then it jumps to the earliest deadline.
// When every thread is blocked and none has a deadline, the run is stuck (a
// deadlock): the stuck handler is told which thread waits for what. So it is
// when a running thread does not come back to the scheduler within the stall
// limit of wall time (it blocks outside the scheduler, on a lock that a
// parked thread holds).
//
// Strategies: a random walk (every switch point chooses uniformly among the
// runnable threads), or PCT (every thread a random priority, the highest
// runnable one runs; at `depth - 1` switch points chosen uniformly from the
// first `horizon`, the running thread's priority drops below all others'),
// which finds an ordering fault of depth d with a probability of at least
// 1 / (n * k^(d-1)) for n threads and k steps.
//
// Waiting threads are woken by their readiness, not by notifications: at
// every choice the scheduler calls each blocked waiter's ready() under the
// waiter's lock. So no thread may be parked holding a lock that a waiter or
// another thread of the run takes: switch points and waits are reached with
// no lock held (a wait releases its own).
// Thread-safety: the hooks are called by the threads of the run; adopt and
// leave by the thread that owns the run, before and after the others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/thread_hooks.h"
#include "thread_safety/thread_annotations.h"

namespace zpx_sim {

enum class Strategy { kRandomWalk, kPct };

struct ScheduleOptions {
  std::uint64_t seed = 0;
  Strategy strategy = Strategy::kPct;
  int depth = 3;                 // PCT: depth - 1 priority change points
  std::uint64_t horizon = 1000;  // PCT: the change points fall in the first `horizon` steps
  std::chrono::milliseconds stallLimit{60000};
};

// The strategy a seed of controller-sim stands for: odd seeds walk at random,
// even ones use PCT of depth 3 with `horizon` steps.
ScheduleOptions optionsForSeed(std::uint64_t seed, std::uint64_t horizon);

class Scheduler final : public zel::platform::ThreadHooks {
 public:
  // Told, once, that the run is stuck, with what each thread waits for; it
  // should end the process (the threads cannot be got back). Called with no
  // lock of the scheduler held.
  using StuckHandler = std::function<void(const std::string& what)>;

  Scheduler(ScheduleOptions options, StuckHandler onStuck);
  // REQUIRES: leave() was called, or adopt() never.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The calling thread becomes the run's first thread (`name`) and runs.
  void adopt(const char* name);
  // On the adopted thread: waits until every other thread has ended, then
  // leaves the run; the hooks are plain calls for it from then on.
  void leave();

  // Switch points passed so far.
  std::uint64_t steps() const;
  // The turns taken, as the numbers of the threads that ran, one a switch
  // point where another thread could have run.
  std::vector<int> turns() const;

  int starting(const char* name) override;
  void started(int thread) override;
  void ending() override;
  void joining(int thread) override;
  void point() override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                 const std::function<bool()>& ready, std::optional<TimePoint> deadline,
                 const char* what) override;
  TimePoint now() override;

 private:
  enum class State { kRunnable, kBlocked, kEnded };
  struct Thread {
    std::string name;
    State state = State::kRunnable;
    zel::dvcprx::zpx::CondVar turn;
    std::uint64_t priority = 0;
    // While blocked:
    const std::function<bool()>* ready = nullptr;
    std::mutex* lock = nullptr;  // ready()'s lock; nullptr: the scheduler's
    std::optional<TimePoint> deadline;
    bool timedOut = false;
    std::string what;
  };

  int self() const;  // the calling thread's number in this run; -1 for none
  std::uint64_t draw() ZPX_REQUIRES(mutex_);
  // Chooses the thread to run next and hands it the turn; returns when the
  // calling thread `me` has it again (at once for an ended one).
  void reschedule(int me) ZPX_REQUIRES(mutex_);
  int choose() ZPX_REQUIRES(mutex_);
  void wake() ZPX_REQUIRES(mutex_);
  void park(int me) ZPX_REQUIRES(mutex_);
  // Gives the lock up, tells the stuck handler and ends the process.
  [[noreturn]] void stuck(const std::string& what) ZPX_RELEASE(mutex_);
  std::string blockedList() const ZPX_REQUIRES(mutex_);

  const ScheduleOptions options_;
  const StuckHandler onStuck_;
  // Guards the threads (and what each Thread holds), the turn and the draws.
  mutable zel::dvcprx::zpx::Mutex mutex_;
  std::vector<std::unique_ptr<Thread>> threads_ ZPX_GUARDED_BY(mutex_);
  int current_ ZPX_GUARDED_BY(mutex_) = -1;
  std::mt19937_64 random_ ZPX_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> changePoints_ ZPX_GUARDED_BY(mutex_);  // PCT, in the order they come
  std::uint64_t steps_ ZPX_GUARDED_BY(mutex_) = 0;
  std::vector<int> turns_ ZPX_GUARDED_BY(mutex_);
  // The simulated clock's time since its start, in TimePoint's ticks.
  std::atomic<TimePoint::rep> clock_{0};
  bool stuck_ ZPX_GUARDED_BY(mutex_) = false;
};

}  // namespace zpx_sim

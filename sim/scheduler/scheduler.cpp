/*
 * Lets the threads of a run proceed one at a time and chooses at each scheduling point which goes
 * next, with choices drawn from a seed. The first thread joins with adopt(); others are registered
 * by starting(), enter with started() and finish with ending(), and leave() waits for them.
 * Control passes through reschedule(), which picks a thread with choose(), signals it and parks
 * the caller. The run's state is shared under mutex_, and its clock moves just when no thread can
 * run. Calls from threads outside the run mostly do nothing or fall back to real waiting.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zpx_sim {
namespace {

// The run and number of the calling thread, while it takes part in one.
struct Membership {
  const Scheduler* scheduler = nullptr;
  int number = -1;
};
thread_local Membership membership;

// Starting priorities carry this bit, which puts them above the small numbers that change points
// assign in reschedule().
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

}  // namespace

// Odd seeds give a random walk, even ones kPct. The horizon is at least 1 because the constructor
// divides by it.
ScheduleOptions optionsForSeed(std::uint64_t seed, std::uint64_t horizon) {
  ScheduleOptions options;
  options.seed = seed;
  options.strategy = seed % 2 == 1 ? Strategy::kRandomWalk : Strategy::kPct;
  options.depth = 3;
  options.horizon = std::max<std::uint64_t>(horizon, 1);
  return options;
}

Scheduler::Scheduler(ScheduleOptions options, StuckHandler onStuck)
    : options_(options), onStuck_(std::move(onStuck)), random_(options.seed) {
  if (options_.strategy == Strategy::kPct) {
    // Depth 3 gives two points, each between 1 and the horizon. They are sorted because
    // reschedule() takes them from the front.
    for (int i = 1; i < options_.depth; ++i) changePoints_.push_back(1 + draw() % options_.horizon);
    std::sort(changePoints_.begin(), changePoints_.end());
  }
}

Scheduler::~Scheduler() {
  if (membership.scheduler == this) membership = {};
}

// All random choices share this one sequence, so an added or removed draw changes every later
// choice for the same seed.
std::uint64_t Scheduler::draw() { return random_(); }

int Scheduler::self() const { return membership.scheduler == this ? membership.number : -1; }

void Scheduler::adopt(const char* name) {
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  threads_.push_back(std::make_unique<Thread>());
  threads_.back()->name = name;
  threads_.back()->priority = draw() | kTopBit;
  current_ = static_cast<int>(threads_.size()) - 1;
  membership = {this, current_};
}

void Scheduler::leave() {
  const int me = self();
  if (me < 0) return;
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  // The blocked thread keeps a pointer to this local function, which stays valid because
  // reschedule() returns only when the thread has its turn again.
  const std::function<bool()> othersEnded = [this, me]() ZPX_REQUIRES(mutex_) {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (static_cast<int>(i) != me && threads_[i]->state != State::kEnded) return false;
    }
    return true;
  };
  if (!othersEnded()) {
    Thread& t = *threads_[me];
    t.state = State::kBlocked;
    t.ready = &othersEnded;
    t.lock = nullptr;
    t.deadline.reset();
    t.what = "waits for the other threads to end";
    reschedule(me);
  }
  threads_[me]->state = State::kEnded;
  current_ = -1;
  membership = {};
}

std::uint64_t Scheduler::steps() const {
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  return steps_;
}

std::vector<int> Scheduler::turns() const {
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  return turns_;
}

// Numbers follow the order of these calls, not the order in which the system gets the threads
// going.
int Scheduler::starting(const char* name) {
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  threads_.push_back(std::make_unique<Thread>());
  threads_.back()->name = name;
  threads_.back()->priority = draw() | kTopBit;
  return static_cast<int>(threads_.size()) - 1;
}

void Scheduler::started(int thread) {
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  membership = {this, thread};
  // Returns at once if the thread was already chosen before it got here.
  park(thread);
}

void Scheduler::ending() {
  const int me = self();
  if (me < 0) return;
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  // Set before reschedule(), so that a joining thread can be woken in the same step and this one
  // is not parked.
  threads_[me]->state = State::kEnded;
  membership = {};
  reschedule(me);
}

void Scheduler::joining(int thread) {
  const int me = self();
  if (me < 0) return;
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  const std::function<bool()> ended = [this, thread]() ZPX_REQUIRES(mutex_) {
    return threads_.at(thread)->state == State::kEnded;
  };
  if (ended()) return;
  Thread& t = *threads_[me];
  t.state = State::kBlocked;
  t.ready = &ended;
  t.lock = nullptr;
  t.deadline.reset();
  t.what = "waits for " + threads_[thread]->name + " to end";
  reschedule(me);
  t.ready = nullptr;
}

void Scheduler::point() {
  const int me = self();
  if (me < 0) return;
  zel::dvcprx::zpx::MutexLock guard(mutex_);
  reschedule(me);
}

bool Scheduler::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          const std::function<bool()>& ready, std::optional<TimePoint> deadline,
                          const char* what) {
  const int me = self();
  if (me < 0) {
    // A thread outside the run waits on the real condition variable. Members don't use `changed`;
    // wake() tests their ready() at scheduling points.
    if (deadline) return changed.wait_until(lock, *deadline, ready);
    changed.wait(lock, ready);
    return true;
  }
  if (ready()) return true;
  // wake() takes a waiter's lock while holding mutex_. Keeping the caller's lock while taking
  // mutex_ would reverse that order and could deadlock.
  lock.unlock();
  mutex_.lock();
  Thread& t = *threads_[me];
  if (deadline && *deadline <= now()) {
    mutex_.unlock();
    lock.lock();
    return ready();
  }
  t.state = State::kBlocked;
  t.ready = &ready;
  t.lock = lock.mutex();
  t.deadline = deadline;
  t.timedOut = false;
  t.what = what;
  reschedule(me);
  const bool timedOut = t.timedOut;
  t.ready = nullptr;
  t.lock = nullptr;
  mutex_.unlock();
  lock.lock();
  return timedOut ? ready() : true;
}

// Without the scheduler's lock: a caller may hold a lock that a waiter's
// ready() takes, which the scheduler takes under its own.
Scheduler::TimePoint Scheduler::now() { return TimePoint(TimePoint::duration(clock_.load())); }

// Needs mutex_ held. With change points at steps 10 and 40, the thread that reaches step 10 drops
// to priority 2 and the one at step 40 to 1.
void Scheduler::reschedule(int me) {
  ++steps_;
  while (!changePoints_.empty() && changePoints_.front() <= steps_) {
    // The later a change point, the lower the priority it leaves.
    threads_[me]->priority = static_cast<std::uint64_t>(changePoints_.size());
    changePoints_.erase(changePoints_.begin());
  }
  const int next = choose();
  if (next != me) {
    current_ = next;
    threads_[next]->turn.signal();
  }
  if (threads_[me]->state != State::kEnded) park(me);
}

int Scheduler::choose() {
  wake();
  std::vector<int> candidates;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i]->state == State::kRunnable) candidates.push_back(static_cast<int>(i));
  }
  if (candidates.empty()) {
    // Everyone waits: time moves on to the earliest deadline.
    std::optional<TimePoint> earliest;
    for (const auto& t : threads_) {
      if (t->state == State::kBlocked && t->deadline && (!earliest || *t->deadline < *earliest))
        earliest = t->deadline;
    }
    if (!earliest) stuck("every thread is blocked: " + blockedList());
    // waitUntil() blocks just for deadlines after now(), so the clock does not run backwards. With
    // deadlines 50, 50 and 80 it moves to 50 and the first two threads become candidates.
    clock_.store(earliest->time_since_epoch().count());
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      Thread& t = *threads_[i];
      if (t.state == State::kBlocked && t.deadline && *t.deadline <= *earliest) {
        t.state = State::kRunnable;
        t.timedOut = true;
        candidates.push_back(static_cast<int>(i));
      }
    }
  }
  int next = candidates.front();
  if (options_.strategy == Strategy::kRandomWalk) {
    next = candidates[draw() % candidates.size()];
  } else {
    for (int c : candidates) {
      if (threads_[c]->priority > threads_[next]->priority) next = c;
    }
  }
  // Records just the turns where there was a real choice.
  if (candidates.size() > 1) turns_.push_back(next);
  return next;
}

void Scheduler::wake() {
  for (const auto& t : threads_) {
    if (t->state != State::kBlocked) continue;
    bool ready;
    if (t->lock != nullptr) {
      // A member must not enter the scheduler while holding this mutex, or the lock here would
      // wait for its own thread.
      std::lock_guard<std::mutex> held(*t->lock);
      ready = (*t->ready)();
    } else {
      ready = (*t->ready)();
    }
    if (ready) {
      t->state = State::kRunnable;
      t->timedOut = false;
    }
  }
}

void Scheduler::park(int me) {
  Thread& t = *threads_[me];
  while (current_ != me) {
    const std::uint64_t before = steps_;
    const int running = current_;
    // The limit is wall time: a thread that does not come back is blocked
    // outside the scheduler, whose clock stands still meanwhile.
    const bool woke =
        t.turn.waitUntil(mutex_, std::chrono::steady_clock::now() + options_.stallLimit);
    // A timeout alone proves nothing: it counts as a stall just when the same thread is still
    // current and no step was taken meanwhile.
    if (!woke && current_ == running && steps_ == before && current_ != me && !stuck_) {
      stuck((running >= 0 ? threads_[running]->name : std::string("no thread")) + " has run for " +
            std::to_string(options_.stallLimit.count()) +
            " ms without coming back to the scheduler: it is blocked outside it (on "
            "a lock that a parked thread holds?); the others: " +
            blockedList());
    }
  }
}

void Scheduler::stuck(const std::string& what) {
  // Set before unlocking, so that other parked threads don't report as well. Unlocking lets the
  // handler call steps() or turns(), which take mutex_.
  stuck_ = true;
  mutex_.unlock();
  if (onStuck_) onStuck_(what);
  std::abort();
}

std::string Scheduler::blockedList() const {
  std::string out;
  for (const auto& t : threads_) {
    if (t->state == State::kEnded) continue;
    if (!out.empty()) out += ", ";
    out += t->name + (t->state == State::kBlocked ? " " + t->what : std::string(" runs"));
  }
  return out;
}

}  // namespace zpx_sim

/*
 * Hands queued answers one at a time to a single worker thread, which runs each with the mutex
 * released. Holding works by a budget: while held, the worker takes an answer only if the budget
 * is above zero, and the first `budget_` entries of the queue are the ones let go. The worker and
 * those waiting for idle share one condition variable, so changes that may free either signal all.
 * Dropped answers are moved out under the lock and destroyed after it, as their destructors may
 * run foreign code.
 */
#include "servers/answer_queue.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>

#include "active_object/ao_seam.h"

namespace zpx_sim {

AnswerQueue::AnswerQueue(Transcript& transcript)
    : transcript_(transcript), hooks_(zel::platform::ao::threadHooks()) {
  const int thread = hooks_ ? hooks_->starting("kep") : -1;
  worker_ = std::thread([this, thread] {
    const zel::platform::HookedThreadScope scope(hooks_, thread);
    work();
  });
  // Read only by stop(); the worker uses its captured copy, since it may already be running here.
  workerNumber_ = thread;
}

AnswerQueue::~AnswerQueue() { stop(); }

void AnswerQueue::enqueue(std::string description, ConnectionId connection,
                          std::function<void()> run) {
  std::string note;  // told with the lock given up
  {
    MutexLock lock(mutex_);
    if (stopped_) {
      note = "stopped; " + description + " is never answered";
    } else if (!answerClosed_ &&
               std::find(closed_.begin(), closed_.end(), connection) != closed_.end()) {
      note = "the connection is closed; " + description + " is never answered";
    } else {
      queue_.push_back(Answer{std::move(description), connection, std::move(run)});
      // With no budget the worker still may not run and idle is unchanged, so nobody needs waking.
      // The text is read from the queue because `description` has been moved from.
      if (held_ && budget_ == 0) {
        note = "holding back " + queue_.back().description;
      } else {
        changed_.signalAll();
      }
    }
  }
  if (!note.empty()) transcript_.note(Party::kKepServer, note);
}

bool AnswerQueue::mayRun() const { return !held_ || budget_ > 0; }

// Held-back answers do not count as work: three queued, held with budget 0 and none running, is
// idle.
bool AnswerQueue::idleLocked() const { return !busy_ && (queue_.empty() || !mayRun() || stopped_); }

void AnswerQueue::work() {
  nameThread("kep");
  mutex_.lock();
  for (;;) {
    zel::platform::wait(
        hooks_, mutex_, changed_,
        [this]() ZPX_REQUIRES(mutex_) { return stopped_ || (!queue_.empty() && mayRun()); },
        "waits for an answer to give");
    // Checked before the queue, so that no further answer starts after stop().
    if (stopped_) {
      mutex_.unlock();
      return;
    }
    Answer answer = std::move(queue_.front());
    queue_.pop_front();
    if (held_) --budget_;
    // Set in the same locked stretch as the pop; otherwise idle() could see an empty queue while
    // the answer is still to run.
    busy_ = true;
    mutex_.unlock();
    zel::platform::switchPoint(hooks_);
    try {
      answer.run();
    } catch (const std::exception& e) {
      transcript_.failure("the module's " + answer.description +
                          " let an exception reach the backup-restore server: " + e.what());
    } catch (...) {
      transcript_.failure("the module's " + answer.description +
                          " let an exception reach the backup-restore server");
    }
    answer = Answer{};  // lets go of the monitor before the answer counts as done
    zel::platform::switchPoint(hooks_);
    mutex_.lock();
    busy_ = false;
    changed_.signalAll();
  }
}

void AnswerQueue::hold() {
  MutexLock lock(mutex_);
  held_ = true;
  // Passes not yet used are forfeited; an answer the worker has already taken still runs.
  budget_ = 0;
}

void AnswerQueue::release(int count) {
  MutexLock lock(mutex_);
  if (count == 0) {
    held_ = false;
    budget_ = 0;
  } else if (held_) {
    // Passes may outnumber the queue: release(2) with one answer waiting lets the next one
    // enqueued go too. Without a hold, a nonzero count changes nothing.
    budget_ += count;
  }
  changed_.signalAll();
}

void AnswerQueue::releaseOne(int position) {
  std::string what;
  {
    MutexLock lock(mutex_);
    what = letOneGo(position);
  }
  transcript_.note(Party::kKepServer, "letting " + what + " go first");
}

std::string AnswerQueue::letOneGo(int position) {
  // The answers already let go (budget_) run first; the held ones follow.
  const std::size_t let = held_ ? static_cast<std::size_t>(budget_) : queue_.size();
  // The budget can exceed the queue's length, and the unsigned difference would then wrap.
  const std::size_t heldBack = queue_.size() > let ? queue_.size() - let : 0;
  if (!held_ || position < 0 || static_cast<std::size_t>(position) > heldBack || heldBack == 0) {
    throw std::runtime_error((position == 0 ? std::string("kep release-newest")
                                            : "kep release-one " + std::to_string(position)) +
                             ": " + std::to_string(heldBack) +
                             (heldBack == 1 ? " answer is" : " answers are") + " held back");
  }
  // With queue A B C D and budget 1, `let` is 1 and three are held back. Position 0 gives 1 + 3 -
  // 1 = 3, D; position 2 gives 1 + 2 - 1 = 2, C. Choosing D leaves A D B C with budget 2, so D
  // runs right after A.
  const std::size_t at = let + (position == 0 ? heldBack - 1 : position - 1);
  Answer chosen = std::move(queue_[at]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string what = chosen.description;
  queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(let), std::move(chosen));
  ++budget_;
  changed_.signalAll();
  return what;
}

void AnswerQueue::setAnswerClosed(bool answer) {
  MutexLock lock(mutex_);
  answerClosed_ = answer;
}

void AnswerQueue::closed(ConnectionId connection) {
  std::deque<Answer> dropped;
  {
    MutexLock lock(mutex_);
    // Recorded under either policy, so that a later switch to dropping also covers new requests on
    // this connection.
    if (std::find(closed_.begin(), closed_.end(), connection) == closed_.end()) {
      closed_.push_back(connection);
    }
    if (answerClosed_) return;
    const std::size_t let = held_ ? static_cast<std::size_t>(budget_) : queue_.size();
    std::deque<Answer> kept;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i].connection == connection) {
        // A dropped answer takes its pass with it. With budget 1 and the queue A1 B1 A2, closing A
        // leaves B1 held with budget 0; an unchanged budget would let B1 go.
        if (held_ && i < let) --budget_;
        dropped.push_back(std::move(queue_[i]));
      } else {
        kept.push_back(std::move(queue_[i]));
      }
    }
    queue_.swap(kept);
    changed_.signalAll();
  }
  for (const Answer& answer : dropped) {
    transcript_.note(Party::kKepServer,
                     "the connection is closed; " + answer.description + " is never answered");
  }
  dropped.clear();  // lets go of their monitors
}

bool AnswerQueue::idle() const {
  MutexLock lock(mutex_);
  return idleLocked();
}

bool AnswerQueue::waitIdle(Clock::time_point deadline) {
  MutexLock lock(mutex_);
  return zel::platform::waitUntil(
      hooks_, mutex_, changed_, deadline, [this]() ZPX_REQUIRES(mutex_) { return idleLocked(); },
      "waits for the answers to be given");
}

void AnswerQueue::stop() {
  std::deque<Answer> dropped;
  {
    MutexLock lock(mutex_);
    if (stopped_ && !worker_.joinable()) return;
    stopped_ = true;
    dropped.swap(queue_);
    changed_.signalAll();
  }
  // A thread cannot join itself, so a stop() from within an answer only sets the flag. The worker
  // stays joinable, and a later call from another thread gets past the early return and joins it.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    if (hooks_) hooks_->joining(workerNumber_);
    worker_.join();
  }
  if (!dropped.empty()) {
    transcript_.note(Party::kKepServer,
                     std::to_string(dropped.size()) + " answers held back are never given");
  }
  dropped.clear();  // lets go of their monitors
}

}  // namespace zpx_sim

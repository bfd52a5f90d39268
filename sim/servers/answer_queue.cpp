#include "servers/answer_queue.h"

#include <exception>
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
  workerNumber_ = thread;
}

AnswerQueue::~AnswerQueue() { stop(); }

void AnswerQueue::enqueue(std::string description, std::function<void()> run) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    transcript_.note(Party::kKepServer, "stopped; " + description + " is never answered");
    return;
  }
  queue_.push_back(Answer{std::move(description), std::move(run)});
  if (held_ && budget_ == 0) {
    const std::string what = queue_.back().description;
    lock.unlock();
    transcript_.note(Party::kKepServer, "holding back " + what);
    return;
  }
  changed_.notify_all();
}

bool AnswerQueue::mayRun() const { return !held_ || budget_ > 0; }

bool AnswerQueue::idleLocked() const { return !busy_ && (queue_.empty() || !mayRun() || stopped_); }

void AnswerQueue::work() {
  nameThread("kep");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    zel::platform::wait(
        hooks_, lock, changed_, [this] { return stopped_ || (!queue_.empty() && mayRun()); },
        "waits for an answer to give");
    if (stopped_) return;
    Answer answer = std::move(queue_.front());
    queue_.pop_front();
    if (held_) --budget_;
    busy_ = true;
    lock.unlock();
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
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void AnswerQueue::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
  budget_ = 0;
}

void AnswerQueue::release(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count == 0) {
    held_ = false;
    budget_ = 0;
  } else if (held_) {
    budget_ += count;
  }
  changed_.notify_all();
}

bool AnswerQueue::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idleLocked();
}

bool AnswerQueue::waitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return zel::platform::waitUntil(
      hooks_, lock, changed_, deadline, [this] { return idleLocked(); },
      "waits for the answers to be given");
}

void AnswerQueue::stop() {
  std::deque<Answer> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ && !worker_.joinable()) return;
    stopped_ = true;
    dropped.swap(queue_);
    changed_.notify_all();
  }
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

// An active-object factory for the reliability tests: the stand-in's real
// threaded active objects, with every enqueued action counted and every run
// recorded (its thread, and whether the callback was empty). Runs happen on
// the real worker thread, so completions keep their true threading.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <zel/iface/ao/IObjectFactory.h>

namespace zpx_reliability {

struct CompletionCounts {
  std::atomic<int> enqueued{0};
  std::atomic<int> ran{0};        // callback held a function
  std::atomic<int> ranEmpty{0};   // callback was empty: boost::bad_function_call
  std::atomic<int> ranFailed{0};  // any other exception from execute()
  mutable std::mutex mutex;
  std::set<std::thread::id> threads;  // where actions ran

  int finished() const { return ran.load() + ranEmpty.load() + ranFailed.load(); }
  // Waits until every enqueued action has run; false after `timeout`.
  bool waitIdle(std::chrono::milliseconds timeout) const;
};

// Creates threaded active objects that report into `counts`.
std::shared_ptr<zel::iface::ao::IObjectFactory> countingObjectFactory(
    std::shared_ptr<CompletionCounts> counts);

}  // namespace zpx_reliability

// Seam of the active-object stand-in for hosts and tests (not part of the
// platform's interface): an active-object factory that wraps another one (by
// default the threaded factory, so actions keep their true threading) and
// counts every action enqueued on its active objects until it has run, or has
// been dropped without running. Hosts use it to know when the posted actions
// are done; tests also read how each ran and on which threads.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <zel/iface/ao/IObjectFactory.h>

#include "active_object/ao_seam.h"
#include "thread_safety/thread_annotations.h"

namespace zel {
namespace platform {
namespace ao {

// What a counting factory has seen. Shared by the factory, its active objects
// and their actions, so it outlives whichever of them goes last.
struct ActionCounts {
  std::atomic<int> enqueued{0};
  std::atomic<int> ran{0};        // execute() returned
  std::atomic<int> ranEmpty{0};   // the action's callback was empty (boost::bad_function_call)
  std::atomic<int> ranFailed{0};  // execute() threw anything else
  std::atomic<int> dropped{0};    // destroyed without running
  mutable dvcprx::zpx::Mutex mutex;
  mutable dvcprx::zpx::CondVar changed;  // notified under `mutex` when an action finishes
  std::set<std::thread::id> threads ZPX_GUARDED_BY(mutex);  // where actions ran

  int finished() const { return ran.load() + ranEmpty.load() + ranFailed.load() + dropped.load(); }
  // How many threads actions ran on.
  std::size_t threadsSeen() const {
    dvcprx::zpx::MutexLock lock(mutex);
    return threads.size();
  }
  // Whether every enqueued action has finished.
  bool idle() const { return finished() >= enqueued.load(); }
  // Waits until idle; false when `deadline` passes first (on the clock of the
  // thread hooks, when installed).
  bool waitIdle(std::chrono::steady_clock::time_point deadline) const;
  bool waitIdle(std::chrono::milliseconds timeout) const {
    return waitIdle(platform::now(threadHooks()) + timeout);
  }
};

// Told about each action that threw, on the thread it ran on: `what` is the
// exception's what(), or nullptr for one that is no std::exception. The
// exception goes no further.
using ActionFailureListener = std::function<void(const char* what)>;

// A factory whose active objects are `inner`'s (nullptr: the threaded
// factory) and report into `counts`.
std::shared_ptr<iface::ao::IObjectFactory> countingObjectFactory(
    std::shared_ptr<ActionCounts> counts, ActionFailureListener onFailure = {},
    std::shared_ptr<iface::ao::IObjectFactory> inner = nullptr);

}  // namespace ao
}  // namespace platform
}  // namespace zel

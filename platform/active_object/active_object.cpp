// Active-object stand-in: a threaded factory whose active objects each own a
// worker thread and a FIFO queue of actions.
//
// The queue and its lock live in a state object that the worker shares, so
// the active object itself may be destroyed on its own worker thread (an
// action holding the last reference to it): the destructor then detaches the
// worker, which drains the queue from the shared state and exits without
// touching the destroyed object.
//
// Shutdown: dropping the last reference marks the queue as closing; the worker
// still runs every action queued before, and also every action enqueued while
// it drains (e.g. by a running action through a pointer it kept), and exits
// once the queue is empty.
//
// Under thread hooks (common/thread_hooks.h: a host's scheduler), each
// worker is announced to them before it starts, waits through them and is
// joined through them; the hooks are those installed when the active object
// is made.
//
// A Windows process that exits ends every thread but the exiting one before
// it runs the libraries' static destructors, wherever those threads were: a
// worker may have been ended holding the queue's lock, inside the condition
// variable or inside the thread library. An active object released there
// whose worker has ended already touches neither the queue nor the thread:
// the process is ending.

#include <zel/iface/ao/IObjectFactory.h>

#if defined(_WIN32)
#include <pthread.h>
#include <windows.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "active_object/ao_seam.h"
#include "common/thread_hooks.h"

namespace zel {
namespace platform {
namespace ao {
namespace {

using iface::ao::IAction;
using iface::ao::IActiveObject;
using iface::ao::IObjectFactory;

struct QueueState {
  explicit QueueState(ThreadHooks* hooks)
      : hooks(hooks), thread(hooks ? hooks->starting("ao") : -1) {}
  ThreadHooks* const hooks;
  const int thread;  // the worker's number for the hooks
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<IAction>> actions;
  bool closing = false;
  bool sleeping = false;  // the worker waits on `wake`; only then is it signalled
};

void runAction(IAction& action) {
  try {
    action.execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "active object: action failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "active object: action failed: unknown exception\n");
  }
}

// The worker's loop. Owns `state` jointly with the active object. Takes
// everything queued in one go and runs it in order, so a busy queue costs
// the posters no signalling.
void work(std::shared_ptr<QueueState> state) {
  const HookedThreadScope scope(state->hooks, state->thread);
  std::deque<std::shared_ptr<IAction>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->actions.empty() && !state->closing) {
        state->sleeping = true;
        wait(
            state->hooks, lock, state->wake,
            [&] { return !state->actions.empty() || state->closing; }, "waits for an action");
        state->sleeping = false;
      }
      if (state->actions.empty()) return;  // closing, and nothing left to run
      batch.swap(state->actions);
    }
    while (!batch.empty()) {
      runAction(*batch.front());
      // Released without the lock: the action may hold the last reference to
      // this active object, whose destructor takes the lock.
      batch.pop_front();
    }
  }
}

// Tells whether a thread has ended. Its worker ends by itself only once the
// active object has marked the queue closing, so before that only the system
// can have ended it (a Windows process exiting).
#if defined(_WIN32)
class EndedCheck {
 public:
  // Asks the thread library for the thread's handle now, while nothing has
  // been ended that may hold its locks.
  explicit EndedCheck(std::thread& thread)
      : handle_(static_cast<HANDLE>(pthread_gethandle(thread.native_handle()))) {}
  bool ended() const {
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
  }

 private:
  const HANDLE handle_;
};
#else
// Elsewhere a process ends its threads only after the static destructors.
class EndedCheck {
 public:
  explicit EndedCheck(std::thread&) {}
  bool ended() const { return false; }
};
#endif

class ThreadedActiveObject final : public IActiveObject {
 public:
  ThreadedActiveObject()
      : state_(std::make_shared<QueueState>(threadHooks())),
        worker_(work, state_),
        workerCheck_(worker_) {}

  ~ThreadedActiveObject() override {
    if (workerCheck_.ended()) {
      // Joining or detaching it takes locks of the thread library that the
      // ended thread may hold: its std::thread is left behind instead, and
      // the queue with it.
      new std::thread(std::move(worker_));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->closing = true;
    }
    state_->wake.notify_one();
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // we are inside the worker; it finishes the queue on its own
    } else {
      if (state_->hooks) state_->hooks->joining(state_->thread);
      worker_.join();
    }
  }

  // A null action is ignored.
  void enqueue(std::shared_ptr<IAction> action) override {
    if (!action) return;
    bool sleeping = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->actions.push_back(std::move(action));
      sleeping = state_->sleeping;
    }
    if (sleeping) state_->wake.notify_one();
  }

 private:
  std::shared_ptr<QueueState> state_;
  std::thread worker_;
  const EndedCheck workerCheck_;
};

class ThreadedObjectFactory final : public IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject() override {
    return std::make_shared<ThreadedActiveObject>();
  }
};

std::atomic<ThreadHooks*> installedHooks{nullptr};

// Both slots live for the whole process, so factories stay reachable from
// other libraries' static destructors.
struct FactorySlot {
  std::mutex mutex;
  std::shared_ptr<IObjectFactory> installed;
};

FactorySlot& factorySlot() {
  static FactorySlot* const instance = new FactorySlot;
  return *instance;
}

}  // namespace

std::shared_ptr<IObjectFactory> threadedObjectFactory() {
  static const auto* const instance =
      new std::shared_ptr<IObjectFactory>(std::make_shared<ThreadedObjectFactory>());
  return *instance;
}

void installThreadHooks(ThreadHooks* hooks) { installedHooks.store(hooks); }

ThreadHooks* threadHooks() { return installedHooks.load(); }

void installObjectFactory(std::shared_ptr<IObjectFactory> factory) {
  FactorySlot& slot = factorySlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.installed.swap(factory);
}

}  // namespace ao
}  // namespace platform

namespace iface {
namespace ao {

std::shared_ptr<IObjectFactory> IObjectFactory::GetObjectFactory() {
  {
    platform::ao::FactorySlot& slot = platform::ao::factorySlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.installed) return slot.installed;
  }
  return platform::ao::threadedObjectFactory();
}

}  // namespace ao
}  // namespace iface
}  // namespace zel

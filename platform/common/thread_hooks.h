// Thread hooks: how a host that runs the threads of the stand-ins and its
// simulated servers one at a time (a deterministic scheduler) takes part in
// their thread starts, joins, waits and clock. Where no hooks are installed
// (every run but a scheduled one), the helpers below are the plain standard
// calls, so both ways share every other line.
//
// The hooks are kept by the active-object stand-in (active_object/ao_seam.h:
// installThreadHooks, threadHooks), whose threads are the platform's.
// Thread-safety: as the installed hooks promise; a waiter is called with its
// lock held and never parks holding it.
// Header only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "thread_safety/thread_annotations.h"

namespace zel {
namespace platform {

class ThreadHooks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ThreadHooks() = default;

  // On the thread about to start another, before it does: the new thread's
  // number, which the new thread hands to started(). `name` says what it is.
  virtual int starting(const char* name) = 0;
  // First thing on a thread announced by starting(): returns once it may run.
  virtual void started(int thread) = 0;
  // Last thing on such a thread; it calls no hook afterwards.
  virtual void ending() = 0;
  // Before std::thread::join of `thread`: returns once it has called ending().
  virtual void joining(int thread) = 0;
  // A point where another thread may run.
  virtual void point() = 0;
  // Waits until `ready()` holds or `deadline` passes (never, without one),
  // `lock` released meanwhile and held on return; whether `ready()` holds.
  // `ready` is called with `lock` held, possibly on another thread. `what`
  // names the wait in reports ("waits for an answer").
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         const std::function<bool()>& ready, std::optional<TimePoint> deadline,
                         const char* what) = 0;
  // The clock of deadlines and waits.
  virtual TimePoint now() = 0;
};

// The plain calls where `hooks` is nullptr, the hooks' otherwise.
inline ThreadHooks::TimePoint now(ThreadHooks* hooks) {
  return hooks ? hooks->now() : std::chrono::steady_clock::now();
}

inline void switchPoint(ThreadHooks* hooks) {
  if (hooks) hooks->point();
}

template <typename Ready>
void wait(ThreadHooks* hooks, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
          Ready ready, const char* what) {
  if (!hooks) return changed.wait(lock, std::move(ready));
  hooks->waitUntil(lock, changed, std::function<bool()>(std::move(ready)), std::nullopt, what);
}

template <typename Ready>
bool waitUntil(ThreadHooks* hooks, std::unique_lock<std::mutex>& lock,
               std::condition_variable& changed, ThreadHooks::TimePoint deadline, Ready ready,
               const char* what) {
  if (!hooks) return changed.wait_until(lock, deadline, std::move(ready));
  return hooks->waitUntil(lock, changed, std::function<bool()>(std::move(ready)), deadline, what);
}

// The waits above on an annotated Mutex and CondVar, which the caller holds;
// held again on return.
template <typename Ready>
void wait(ThreadHooks* hooks, dvcprx::zpx::Mutex& mutex, dvcprx::zpx::CondVar& changed, Ready ready,
          const char* what) ZPX_REQUIRES(mutex) {
  std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
  wait(hooks, lock, changed.native(), std::move(ready), what);
  lock.release();
}

template <typename Ready>
bool waitUntil(ThreadHooks* hooks, dvcprx::zpx::Mutex& mutex, dvcprx::zpx::CondVar& changed,
               ThreadHooks::TimePoint deadline, Ready ready, const char* what) ZPX_REQUIRES(mutex) {
  std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
  const bool held = waitUntil(hooks, lock, changed.native(), deadline, std::move(ready), what);
  lock.release();
  return held;
}

// Runs on a thread announced by starting(): started() on construction,
// ending() on destruction; nothing without hooks.
class HookedThreadScope {
 public:
  HookedThreadScope(ThreadHooks* hooks, int thread) : hooks_(hooks) {
    if (hooks_) hooks_->started(thread);
  }
  ~HookedThreadScope() {
    if (hooks_) hooks_->ending();
  }
  HookedThreadScope(const HookedThreadScope&) = delete;
  HookedThreadScope& operator=(const HookedThreadScope&) = delete;

 private:
  ThreadHooks* const hooks_;
};

}  // namespace platform
}  // namespace zel

// Lock rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety) reads these annotations and reports, at compile time, a
// guarded field touched without its mutex, a function called without the
// lock it requires or with a lock it must not be called under, and a lock
// still held at the end of a function. Other compilers see nothing: every
// macro expands to nothing there.
//
// Mutex and MutexLock are the mutex type and its scoped lock of the module,
// the platform's stand-ins and controller-sim, both annotated, so that the
// analysis knows where a lock is taken and given up; CondVar is the
// condition variable that waits on a Mutex, and a wait on it requires the
// Mutex held. std::lock_guard is not annotated: code that locks a Mutex uses
// MutexLock.
//
// The analysis does not look into catch handlers, constructors and
// destructors: code there reaches guarded fields only through a function
// that takes the lock itself, whose body the analysis checks.
//
// Thread-safety: a Mutex is locked and unlocked from any thread, as
// std::mutex is; a MutexLock belongs to the thread that made it; a CondVar
// is waited on and notified from any thread, as std::condition_variable is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define ZPX_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef ZPX_THREAD_ANNOTATION
#define ZPX_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (a mutex), named `name` in reports.
#define ZPX_CAPABILITY(name) ZPX_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock from construction to destruction.
#define ZPX_SCOPED_CAPABILITY ZPX_THREAD_ANNOTATION(scoped_lockable)
// On a field or variable: read and written only while `mutex` is held.
#define ZPX_GUARDED_BY(mutex) ZPX_THREAD_ANNOTATION(guarded_by(mutex))
// On a function: its caller holds the mutexes.
#define ZPX_REQUIRES(...) ZPX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its caller does not hold the mutexes (the function takes them).
#define ZPX_EXCLUDES(...) ZPX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the mutexes (no argument: the object itself) and
// returns with them held.
#define ZPX_ACQUIRE(...) ZPX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it gives up the mutexes (no argument: the object itself).
#define ZPX_RELEASE(...) ZPX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: the analysis does not check its body (a wait that hands
// the lock to the standard library and gets it back).
#define ZPX_NO_THREAD_SAFETY_ANALYSIS ZPX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zel {
namespace dvcprx {
namespace zpx {

// A non-recursive mutex. Not constant-initialised everywhere (MinGW-w64's
// std::mutex is not): at namespace scope, define it before the objects whose
// construction or destruction takes it, in the same source file.
class ZPX_CAPABILITY("mutex") Mutex final {
 public:
  Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZPX_ACQUIRE() { mutex.lock(); }
  void unlock() ZPX_RELEASE() { mutex.unlock(); }

  // The standard mutex inside, for a wait that takes a std::unique_lock
  // (adopted while this Mutex is held, and released before the caller goes
  // on): only for code that waits through a hook of its own.
  std::mutex& native() { return mutex; }

 private:
  std::mutex mutex;
};

// A condition variable whose waits name the Mutex they wait on, which the
// analysis checks is held: the wait gives it up while it waits and holds it
// again on return, as std::condition_variable does. Waits may wake without a
// notification: callers wait in a loop on what they wait for.
class CondVar final {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) ZPX_REQUIRES(mutex) { waitHeld(mutex); }
  // Whether it woke before `deadline` (false: the deadline passed).
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      ZPX_REQUIRES(mutex) {
    return waitUntilHeld(mutex, deadline);
  }
  void signal() { changed.notify_one(); }
  void signalAll() { changed.notify_all(); }

  // The standard condition variable inside, for a wait through a hook that
  // takes one (with Mutex::native()).
  std::condition_variable& native() { return changed; }

 private:
  void waitHeld(Mutex& mutex) ZPX_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    changed.wait(lock);
    lock.release();
  }
  template <typename Clock, typename Duration>
  bool waitUntilHeld(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      ZPX_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    const bool woke = changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woke;
  }

  std::condition_variable changed;
};

// Holds `mutex` from its construction to its destruction.
class ZPX_SCOPED_CAPABILITY MutexLock final {
 public:
  explicit MutexLock(Mutex& mutex) ZPX_ACQUIRE(mutex) : held(mutex) { held.lock(); }
  ~MutexLock() ZPX_RELEASE() { held.unlock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& held;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// Uses of the annotated Mutex, MutexLock and CondVar, one per ZPX_PROBE_*
// macro, for the thread-safety check (check_thread_safety.cmake): the sound
// one must compile without a word under clang's -Wthread-safety -Werror,
// every other one must be refused for the lock rule it breaks.
#include "common/thread_hooks.h"
#include "thread_safety/thread_annotations.h"

namespace {

using zel::dvcprx::zpx::CondVar;
using zel::dvcprx::zpx::Mutex;
using zel::dvcprx::zpx::MutexLock;

class Counter {
 public:
  void increment() ZPX_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    incrementLocked();
  }
  void probe() ZPX_EXCLUDES(mutex);
  void waitForOne() ZPX_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    while (value == 0) changed.wait(mutex);
  }

 private:
  void incrementLocked() ZPX_REQUIRES(mutex) { ++value; }
  static void add(int& to) { ++to; }

  Mutex mutex;
  Mutex other;
  CondVar changed;
  int value ZPX_GUARDED_BY(mutex) = 0;
};

void Counter::probe() {
#if defined(ZPX_PROBE_SOUND)
  {
    MutexLock lock(mutex);
    incrementLocked();
    add(value);
  }
  increment();  // the block above gave the lock up
  mutex.lock();
  ++value;
  mutex.unlock();
  changed.signalAll();
  waitForOne();
  {
    MutexLock lock(mutex);
    zel::platform::wait(
        nullptr, mutex, changed, [] { return true; }, "waits");
  }
  {
    MutexLock lock(mutex);
    changed.waitUntil(mutex, std::chrono::steady_clock::now());
    ++value;
  }
#elif defined(ZPX_PROBE_READ_UNLOCKED)
  const int seen = value;
  static_cast<void>(seen);
#elif defined(ZPX_PROBE_WRITE_UNLOCKED)
  value = 1;
#elif defined(ZPX_PROBE_REFERENCE_UNLOCKED)
  add(value);
#elif defined(ZPX_PROBE_REQUIRES_UNLOCKED)
  incrementLocked();
#elif defined(ZPX_PROBE_EXCLUDES_LOCKED)
  MutexLock lock(mutex);
  increment();
#elif defined(ZPX_PROBE_AFTER_LOCK_SCOPE)
  {
    MutexLock lock(mutex);
    ++value;
  }
  value = 0;
#elif defined(ZPX_PROBE_WAIT_UNLOCKED)
  changed.wait(mutex);
#elif defined(ZPX_PROBE_WAIT_ON_OTHER)
  MutexLock lock(mutex);
  changed.waitUntil(other, std::chrono::steady_clock::now());
#elif defined(ZPX_PROBE_HOOK_WAIT_UNLOCKED)
  zel::platform::wait(
      nullptr, mutex, changed, [] { return true; }, "waits");
#elif defined(ZPX_PROBE_STILL_HELD)
  mutex.lock();
  ++value;
#else
#error "name a probe: -DZPX_PROBE_<CASE>"
#endif
}

}  // namespace

int main() {
  Counter counter;
  counter.probe();
  return 0;
}

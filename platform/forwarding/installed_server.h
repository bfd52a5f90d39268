// The one slot through which a test or the host installs a server and a
// platform stand-in's getter hands it out (each connector keeps one per getter).
// The slot lives for the whole process (it is never destroyed), so getters
// still work from other libraries' static destructors.
// A getter's calls can be observed like a server's (forwarding/call.h): an
// observer that throws from calling makes the getter throw that, which is
// how a test makes a getter fail.
// Thread-safety: install, observe and get may run on any thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "forwarding/call.h"
#include "thread_safety/thread_annotations.h"

namespace zel {
namespace platform {

template <typename Server>
class InstalledServer final {
 public:
  // The getter is `owner::getter` ("Connector", "getConfigServer") to its
  // observers. `missing` is the text of the std::logic_error that get()
  // throws while the slot is empty. All three must outlive the slot (string
  // literals).
  InstalledServer(const char* owner, const char* getter, const char* missing)
      : owner_(owner), getter_(getter), missing_(missing) {}
  InstalledServer(const InstalledServer&) = delete;
  InstalledServer& operator=(const InstalledServer&) = delete;

  // nullptr empties the slot. The previous server is released (with the
  // parameter) after the lock is given up.
  void install(std::shared_ptr<Server> server) {
    zel::dvcprx::zpx::MutexLock lock(mutex_);
    server_.swap(server);
  }

  // While set, an empty slot hands out nullptr instead of throwing (a
  // platform that answers "no server" so).
  void handOutNullWhenEmpty(bool yes) {
    zel::dvcprx::zpx::MutexLock lock(mutex_);
    nullWhenEmpty_ = yes;
  }

  // From now on `observers` (nullptr: none) are told of every get().
  void observe(forwarding::ObserversPtr observers) {
    zel::dvcprx::zpx::MutexLock lock(mutex_);
    observers_.swap(observers);
  }

  // The installed server; throws std::logic_error when there is none (or
  // hands out nullptr, see handOutNullWhenEmpty), or what an observer throws.
  std::shared_ptr<Server> get() const {
    std::shared_ptr<Server> server;
    forwarding::ObserversPtr observers;
    bool nullWhenEmpty = false;
    {
      zel::dvcprx::zpx::MutexLock lock(mutex_);
      server = server_;
      observers = observers_;
      nullWhenEmpty = nullWhenEmpty_;
    }
    const auto hand = [&] {
      if (!server && !nullWhenEmpty) throw std::logic_error(missing_);
      return server;
    };
    if (!observers) return hand();
    return observers->run(forwarding::Call(owner_, getter_), hand);
  }

 private:
  const char* const owner_;
  const char* const getter_;
  const char* const missing_;
  mutable zel::dvcprx::zpx::Mutex mutex_;
  std::shared_ptr<Server> server_ ZPX_GUARDED_BY(mutex_);
  forwarding::ObserversPtr observers_ ZPX_GUARDED_BY(mutex_);
  bool nullWhenEmpty_ ZPX_GUARDED_BY(mutex_) = false;
};

}  // namespace platform
}  // namespace zel

// Internal to the stand-ins: the one slot through which a test or the host
// installs a server and the platform getters hand it out.
// The slot lives for the whole process (it is never destroyed), so getters
// still work from other libraries' static destructors.
// Thread-safety: install and get may run on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zel {
namespace platform {

template <typename Server>
class InstalledServer final {
 public:
  // `missing` is the text of the std::logic_error that get() throws while the
  // slot is empty; it must outlive the slot (a string literal).
  explicit InstalledServer(const char* missing) : missing_(missing) {}
  InstalledServer(const InstalledServer&) = delete;
  InstalledServer& operator=(const InstalledServer&) = delete;

  // nullptr empties the slot. The previous server is released (with the
  // parameter) after the lock is given up.
  void install(std::shared_ptr<Server> server) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_.swap(server);
  }

  // The installed server; throws std::logic_error when there is none.
  std::shared_ptr<Server> get() const {
    std::shared_ptr<Server> server;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server = server_;
    }
    if (!server) throw std::logic_error(missing_);
    return server;
  }

 private:
  const char* const missing_;
  mutable std::mutex mutex_;
  std::shared_ptr<Server> server_;
};

}  // namespace platform
}  // namespace zel

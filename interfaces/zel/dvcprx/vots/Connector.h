// Data-management connector library: hands out the restore server.
// The getter returns a usable server (never empty) or throws.
// Thread-safety: may be called from any thread.
#pragma once

#include <memory>

#include <zel/dvcprx/vots/IRestoreServer.h>

namespace zel {
namespace dvcprx {
namespace vots {

class Connector {
 public:
  Connector() = delete;
  static std::shared_ptr<IRestoreServer> getRestoreServer();
};

}  // namespace vots
}  // namespace dvcprx
}  // namespace zel

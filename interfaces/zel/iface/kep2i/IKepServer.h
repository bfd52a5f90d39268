// Entry point of the backup-restore interface library.
#pragma once

#include <memory>
#include <string>

#include <zel/iface/IReference.h>
#include <zel/iface/kep2i/IKepServerConnection.h>

namespace zel {
namespace iface {
namespace kep2i {

class IKepServer : public IReference {
 public:
  // The backup-restore server; never empty, or throws.
  static std::shared_ptr<IKepServer> Connect();

  ~IKepServer() override = default;
  virtual std::shared_ptr<IKepServerConnection> openConnection(const std::string& clientName) = 0;
};

}  // namespace kep2i
}  // namespace iface
}  // namespace zel

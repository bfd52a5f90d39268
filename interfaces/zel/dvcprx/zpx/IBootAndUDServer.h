// The controller's boot-and-update/download server: a file store reached over
// a connection.
// Every operation throws BootUDException when the server cannot be reached;
// downloadFile and deleteFile throw FileNotFoundException when the store holds
// no file named `remoteName`.
#pragma once

#include <string>

#include <zel/iface/IReference.h>

namespace zel {
namespace dvcprx {
namespace zpx {

class IBootAndUDServer : public iface::IReference {
 public:
  ~IBootAndUDServer() override = default;

  // On return the file is at `localPath`.
  virtual void downloadFile(const std::string& localPath, const std::string& remoteName) = 0;
  // On return the file at `localPath` is stored as `remoteName`.
  virtual void uploadFile(const std::string& localPath, const std::string& remoteName) = 0;
  // On return the store holds no file named `remoteName`.
  virtual void deleteFile(const std::string& remoteName) = 0;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the backup-restore interface: its server and the identification set.
#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IdentificationSet.h>

int main() {
  const zel::iface::kep2i::IdentificationSet set;
  const zel::iface::kep2i::IdentificationSet copy(set);
  return zel::iface::kep2i::IKepServer::Connect() && copy.getSerialnumber().empty() ? 0 : 1;
}

// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the module infrastructure: the module object, its steps and its registry.
#include <zel/iface/vor2/Module.h>

namespace {

class Probe : public zel::iface::vor2::Module {
 public:
  Probe() : Module("probe") {}
  void confirmAll() {
    confirmRegisterModule();
    confirmConnectModule();
    confirmDisconnectModule();
    confirmTerminateModule();
  }
};

}  // namespace

int main() {
  Probe probe;
  probe.confirmAll();
  return zel::iface::vor2::Module::GetModule("probe") == nullptr ? 1 : 0;
}

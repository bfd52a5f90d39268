// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the controller connector: its servers and the exceptions they throw.
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/Connector.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>

int main() {
  using zel::dvcprx::zpx::Connector;
  const bool servers = Connector::getConfigServer() && Connector::getTransitionActionServer() &&
                       Connector::getBootAndUDServer();
  try {
    throw zel::dvcprx::zpx::BootUDException(1);
  } catch (const zel::dvcprx::zpx::FileNotFoundException& e) {
    return e.what() != nullptr ? 2 : 3;
  } catch (const zel::dvcprx::zpx::BootUDException& e) {
    return servers ? e.errorCode : 4;
  }
}

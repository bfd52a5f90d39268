// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the data-management connector: its restore server.
#include <zel/dvcprx/vots/Connector.h>

int main() { return zel::dvcprx::vots::Connector::getRestoreServer() ? 0 : 1; }

// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the active object library: its factory.
#include <zel/iface/ao/IObjectFactory.h>

int main() { return zel::iface::ao::IObjectFactory::GetObjectFactory() ? 0 : 1; }

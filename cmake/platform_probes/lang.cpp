// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the language support library: the system's properties.
#include <zel/lang/System.h>

int main() { return zel::lang::System::getProperty("TEMP").empty() ? 1 : 0; }

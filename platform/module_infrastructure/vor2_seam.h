// Test and host seam of the module-infrastructure stand-in (not part of the
// platform's interface): observe the confirm...Module() calls.
#pragma once

#include <functional>
#include <string>

namespace zel {
namespace platform {
namespace vor2 {

enum class Confirmation { kRegister, kConnect, kDisconnect, kTerminate };

// "confirmRegisterModule", "confirmConnectModule", ...
const char* confirmationName(Confirmation confirmation);

// Called on the confirming thread with the module's name. An empty listener
// (the default) discards confirmations. Replacing the listener is safe while
// another thread confirms; the old listener may still see that one call.
using ConfirmationListener = std::function<void(const std::string& module, Confirmation)>;
void setConfirmationListener(ConfirmationListener listener);

}  // namespace vor2
}  // namespace platform
}  // namespace zel

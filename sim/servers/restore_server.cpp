/*
 * Stores the flag before writing the call to the transcript, where it appears as the module's call
 * with the argument spelled out.
 */
#include "servers/restore_server.h"

#include <string>

namespace zpx_sim {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void RestoreServer::setRestoreInProgress(bool inProgress) {
  inProgress_ = inProgress;
  transcript_.call(Party::kModule, Party::kRestoreServer,
                   std::string("setRestoreInProgress(") + boolText(inProgress) + ")");
}

}  // namespace zpx_sim

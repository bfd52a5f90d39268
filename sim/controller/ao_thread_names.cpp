#include "controller/ao_thread_names.h"

#include "events/transcript.h"

namespace zpx_sim {

void AoThreadNames::calling(const zel::platform::forwarding::Call& call) {
  if (call.is("IAction::execute")) nameThread("ao");
}

}  // namespace zpx_sim

/*
 * Labels the current thread "ao" when an execute call is observed; other calls change nothing.
 */
#include "controller/ao_thread_names.h"

#include "events/transcript.h"
#include "forwarding/active_object.h"

namespace zpx_sim {

void AoThreadNames::calling(const zel::platform::forwarding::Call& call) {
  if (call.is(zel::platform::forwarding::op::kExecute)) nameThread("ao");
}

}  // namespace zpx_sim

// A configure-time probe (cmake/ZpxRealPlatform.cmake): what the module uses of
// the diagnostics library: trace records, messages and events.
#include <kiv_diagnostics.h>

int main() {
  if (trace_enabled(1) != 0) kiv_trc_log("f", 1, "g", "C", kiv_trc_msg("%d", 1));
  kiv_sds_log("f", 1, "g", "C", kiv_sds_msg(1, "%d", 1));
  kiv_sds_log("f", 1, "g", "C", kiv_sds_event(1, ""));
  return 0;
}

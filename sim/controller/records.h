// What the simulated controller's diagnostics library is handed: every trace
// record, sds message and sds event the module emits, written to the
// transcript as it comes and kept for `expect` until the next `clear`.
// While a RecordCapture lives, it is the diagnostics stand-in's sink.
// Thread-safety: records may arrive on any thread; every operation may be
// called from any thread.
#pragma once

#include <string>

#include "diagnostics/diagnostics_seam.h"
#include "events/transcript.h"

namespace zpx_sim {

using Record = zel::platform::diagnostics::Record;
using RecordKind = zel::platform::diagnostics::RecordKind;

class RecordCapture : public zel::platform::diagnostics::RecordCapture {
 public:
  explicit RecordCapture(Transcript& transcript);
};

// "trace LEVEL FUNCTION: TEXT", "sds message ID FUNCTION: TEXT" or
// "sds event ID FUNCTION", with the record's full function name or `function`
// in its place (transcript lines show it shortened).
std::string describe(const Record& record);
std::string describe(const Record& record, const std::string& function);

}  // namespace zpx_sim

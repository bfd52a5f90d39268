#include "controller/records.h"

#include "active_object/ao_seam.h"

namespace zpx_sim {

namespace diag = zel::platform::diagnostics;

RecordCapture::RecordCapture(Transcript& transcript)
    : diag::RecordCapture([&transcript](const Record& record) {
        transcript.record(describe(record, shortFunction(record.function)));
        // A record is a call of the module across the platform's seam: under
        // a scheduled run, another thread may run on from here.
        zel::platform::switchPoint(zel::platform::ao::threadHooks());
      }) {}

std::string describe(const Record& record) { return describe(record, record.function); }

std::string describe(const Record& record, const std::string& function) {
  switch (record.kind) {
    case RecordKind::kTrace:
      return "trace " + std::to_string(record.code) + " " + function + ": " + record.text;
    case RecordKind::kMessage:
      return "sds message " + std::to_string(record.code) + " " + function + ": " + record.text;
    case RecordKind::kEvent:
      return "sds event " + std::to_string(record.code) + " " + function;
  }
  return "record";
}

}  // namespace zpx_sim

/*
 * Receives diagnostics records through a sink, keeps each in a mutex-guarded list and writes it to
 * the transcript as one line.
 */
#include "records.h"

#include "active_object/ao_seam.h"

namespace zpx_sim {

namespace diag = zel::platform::diagnostics;

RecordCapture::RecordCapture(Transcript& transcript) : transcript_(transcript) {
  diag::setSink([this](const Record& record) { add(record); });
}

// The sink captures this, so it is replaced by an empty one before the members go.
RecordCapture::~RecordCapture() { diag::setSink({}); }

void RecordCapture::add(const Record& record) {
  {
    // Held for the push alone: a thread that runs on from the switch point below may need this
    // mutex too.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  transcript_.record(describe(record, shortFunction(record.function)));
  // A record is a call of the module across the platform's seam: under a
  // scheduled run, another thread may run on from here.
  zel::platform::switchPoint(zel::platform::ao::threadHooks());
}

void RecordCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::vector<Record> RecordCapture::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock, so the caller's list stays unchanged by later records.
  return records_;
}

std::string describe(const Record& record) { return describe(record, record.function); }

// A trace with code 3, function f and text x gives "trace 3 f: x"; an event's line leaves the text
// out.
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

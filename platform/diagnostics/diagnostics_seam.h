// Seam of the diagnostics stand-in (not part of the platform's interface).
//
// Levels: KIV_TRACE_LEVEL=N in the environment enables levels 1..N (default
// 0: none); setTraceLevel overrides it. Records go to the installed sink, or,
// with none installed, one line each to standard error:
//   file:line function [category] TRACE<level>|SDS-MSG <id>|SDS-EVENT <id>: text
// A record with empty text (usual for events) ends after the tag, without ": ".
// A trace record's level is the one last asked with trace_enabled on the
// emitting thread (the calling sequence asks right before each record).
// Thread-safety: everything may be called from any thread; the sink is called
// on the emitting thread, with no lock of the library held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "thread_safety/thread_annotations.h"

namespace zel {
namespace platform {
namespace diagnostics {

enum class RecordKind { kTrace, kMessage, kEvent };

struct Record {
  RecordKind kind;
  std::int32_t code;  // trace level, message id or event id
  std::string file;
  std::int32_t line;
  std::string function;
  std::string category;
  std::string text;
};

// Enables levels 1..level; 0 (or a negative level) disables all.
void setTraceLevel(std::int32_t level);
// The current level: the one last set, else the one KIV_TRACE_LEVEL gave.
std::int32_t traceLevel();

// How KIV_TRACE_LEVEL is read: one or more decimal digits, nothing else, at
// most INT32_MAX. Anything else (nullptr, empty, a sign, spaces) gives 0.
std::int32_t parseTraceLevel(const char* text);

// An empty sink restores standard error. Prefer ScopedSink (below), which
// puts the previous sink back however its scope is left.
using Sink = std::function<void(const Record&)>;
void setSink(Sink sink);

// The same record without copies: the views are valid during the call only.
// For sinks on a hot path (benchmarks); installing one replaces a Sink.
struct RecordView {
  RecordKind kind;
  std::int32_t code;
  std::string_view file;
  std::int32_t line;
  std::string_view function;
  std::string_view category;
  std::string_view text;
};
using ViewSink = std::function<void(const RecordView&)>;
void setViewSink(ViewSink sink);

// Installs a sink for as long as it lives, then puts back the one it replaced
// (or standard error), also when the scope is left by a failed assertion or an
// exception. Scopes nest: destroy them in the reverse order of their making.
// A sink installed with setSink meanwhile is replaced by the restore.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  explicit ScopedSink(ViewSink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<const ViewSink> previous_;
};

// While it lives, the sink: keeps every record, from any thread, in the order
// they came, and hands each to `then` (if given) after keeping it, on the
// emitting thread.
class RecordCapture {
 public:
  RecordCapture();
  explicit RecordCapture(Sink then);
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  // The records since the last clear.
  std::vector<Record> all() const;
  // Trace records as "level:text", messages as "id:text", events as "id".
  std::vector<std::string> traces() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> events() const;
  void clear();

 private:
  std::vector<std::string> summaries(RecordKind kind) const;

  const Sink then_;
  mutable zel::dvcprx::zpx::Mutex mutex_;
  std::vector<Record> records_ ZPX_GUARDED_BY(mutex_);
  ScopedSink sink_;  // last: removed before the records go
};

// "file:line function [category] TRACE2: text", as written to standard error.
std::string formatRecord(const Record& record);

}  // namespace diagnostics
}  // namespace platform
}  // namespace zel

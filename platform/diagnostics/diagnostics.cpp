// Diagnostics stand-in: the trace level, message building and the record sink.
//
// trace_enabled is on every trace site's path, so after the first call it is
// one relaxed atomic load and a thread-local store. Messages built from the
// format "%s" keep the caller's pointer; other formats are printed into a
// per-thread buffer that is reused. Records without a sink are formatted into
// a per-thread line buffer and written to standard error in one write.

#include <kiv_diagnostics.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics_seam.h"

namespace zel {
namespace platform {
namespace diagnostics {
namespace {

// Until the first use, the level holds this marker; setTraceLevel never
// stores it because it clamps negative levels to 0.
constexpr std::int32_t kLevelUnread = INT32_MIN;
std::atomic<std::int32_t> g_level{kLevelUnread};

// The level the emitting thread last asked about; tags its next trace record.
thread_local std::int32_t t_askedLevel = 0;
// Text of the thread's last message built from a format other than "%s".
thread_local std::string t_text;
// The thread's last record line for standard error.
thread_local std::string t_line;

// kiv_msg_t::kind values.
enum : std::int32_t { kKindTrace = 0, kKindMessage = 1, kKindEvent = 2 };

std::int32_t readLevelSlow() {
  std::int32_t level = parseTraceLevel(std::getenv("KIV_TRACE_LEVEL"));
  std::int32_t expected = kLevelUnread;
  // A concurrent setTraceLevel wins over the environment.
  if (!g_level.compare_exchange_strong(expected, level, std::memory_order_relaxed)) {
    level = expected;
  }
  return level;
}

inline std::int32_t currentLevel() {
  std::int32_t level = g_level.load(std::memory_order_relaxed);
  if (__builtin_expect(level == kLevelUnread, 0)) level = readLevelSlow();
  return level;
}

// The installed sink. Lives for the whole process, so records logged from
// static destructors still find it. `installed` lets the no-sink path skip
// the lock.
struct SinkSlot {
  zel::dvcprx::zpx::Mutex mutex;
  std::shared_ptr<const ViewSink> sink ZPX_GUARDED_BY(mutex);
  std::atomic<bool> installed{false};
};

SinkSlot& sinkSlot() {
  static SinkSlot* const instance = new SinkSlot;
  return *instance;
}

std::shared_ptr<const ViewSink> currentSink() {
  SinkSlot& slot = sinkSlot();
  if (!slot.installed.load(std::memory_order_acquire)) return nullptr;
  zel::dvcprx::zpx::MutexLock lock(slot.mutex);
  return slot.sink;
}

// Installs `sink` (nullptr: standard error) and hands back the one it
// replaced, which the caller releases outside the lock.
std::shared_ptr<const ViewSink> exchangeSink(std::shared_ptr<const ViewSink> sink) {
  SinkSlot& slot = sinkSlot();
  zel::dvcprx::zpx::MutexLock lock(slot.mutex);
  slot.sink.swap(sink);
  slot.installed.store(slot.sink != nullptr, std::memory_order_release);
  return sink;
}

// A Sink as the ViewSink that copies each record for it; empty stays empty.
ViewSink viewSinkOf(Sink sink) {
  if (!sink) return {};
  return [sink = std::move(sink)](const RecordView& view) {
    const Record record{view.kind,
                        view.code,
                        std::string(view.file),
                        view.line,
                        std::string(view.function),
                        std::string(view.category),
                        std::string(view.text)};
    sink(record);
  };
}

RecordKind recordKind(std::int32_t kind) {
  switch (kind) {
    case kKindMessage:
      return RecordKind::kMessage;
    case kKindEvent:
      return RecordKind::kEvent;
    default:
      return RecordKind::kTrace;
  }
}

void appendNumber(std::string& out, std::int32_t value) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void appendLine(std::string& out, std::string_view file, std::int32_t line,
                std::string_view function, std::string_view category, RecordKind kind,
                std::int32_t code, std::string_view text) {
  out.append(file);
  out.push_back(':');
  appendNumber(out, line);
  out.push_back(' ');
  out.append(function);
  out.append(" [");
  out.append(category);
  out.append("] ");
  switch (kind) {
    case RecordKind::kTrace:
      out.append("TRACE");
      break;
    case RecordKind::kMessage:
      out.append("SDS-MSG ");
      break;
    case RecordKind::kEvent:
      out.append("SDS-EVENT ");
      break;
  }
  appendNumber(out, code);
  if (!text.empty()) {
    out.append(": ");
    out.append(text);
  }
}

void writeToStderr(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

const char* orEmpty(const char* text) { return text ? text : ""; }

// Consumes `args`.
kiv_msg_t buildMessage(std::int32_t kind, std::int32_t id, const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return kiv_msg_t{"", kind, id};
  if (std::strcmp(format, "%s") == 0) {
    const char* text = va_arg(args, const char*);
    return kiv_msg_t{text ? text : "(null)", kind, id};
  }
  std::string& buffer = t_text;
  if (buffer.capacity() < 256) buffer.reserve(256);
  buffer.resize(buffer.capacity());
  va_list retry;
  va_copy(retry, args);
  int length = std::vsnprintf(&buffer[0], buffer.size() + 1, format, args);
  if (length < 0) {
    buffer.clear();
  } else if (static_cast<std::size_t>(length) > buffer.size()) {
    buffer.resize(static_cast<std::size_t>(length));
    std::vsnprintf(&buffer[0], buffer.size() + 1, format, retry);
  } else {
    buffer.resize(static_cast<std::size_t>(length));
  }
  va_end(retry);
  return kiv_msg_t{buffer.c_str(), kind, id};
}

void logRecord(const char* file, std::int32_t line, const char* function, const char* category,
               const kiv_msg_t& message) {
  RecordKind kind = recordKind(message.kind);
  if (std::shared_ptr<const ViewSink> sink = currentSink()) {
    const RecordView record{kind,
                            message.id,
                            orEmpty(file),
                            line,
                            orEmpty(function),
                            orEmpty(category),
                            orEmpty(message.text)};
    (*sink)(record);
    return;
  }
  std::string& out = t_line;
  out.clear();
  appendLine(out, orEmpty(file), line, orEmpty(function), orEmpty(category), kind, message.id,
             orEmpty(message.text));
  out.push_back('\n');
  writeToStderr(out.data(), out.size());
}

}  // namespace

std::int32_t parseTraceLevel(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  std::int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (*c - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<std::int32_t>(value);
}

void setTraceLevel(std::int32_t level) {
  g_level.store(level < 0 ? 0 : level, std::memory_order_relaxed);
}

std::int32_t traceLevel() { return currentLevel(); }

void setSink(Sink sink) { setViewSink(viewSinkOf(std::move(sink))); }

void setViewSink(ViewSink sink) {
  std::shared_ptr<const ViewSink> installed;
  if (sink) installed = std::make_shared<const ViewSink>(std::move(sink));
  exchangeSink(std::move(installed));
  // The previous sink is released here, outside the lock.
}

ScopedSink::ScopedSink(Sink sink) : ScopedSink(viewSinkOf(std::move(sink))) {}

ScopedSink::ScopedSink(ViewSink sink)
    : previous_(exchangeSink(sink ? std::make_shared<const ViewSink>(std::move(sink)) : nullptr)) {}

ScopedSink::~ScopedSink() { exchangeSink(std::move(previous_)); }

RecordCapture::RecordCapture() : RecordCapture(Sink{}) {}

RecordCapture::RecordCapture(Sink then)
    : then_(std::move(then)), sink_([this](const Record& record) {
        {
          zel::dvcprx::zpx::MutexLock lock(mutex_);
          records_.push_back(record);
        }
        if (then_) then_(record);
      }) {}

std::vector<Record> RecordCapture::all() const {
  zel::dvcprx::zpx::MutexLock lock(mutex_);
  return records_;
}

std::vector<std::string> RecordCapture::summaries(RecordKind kind) const {
  std::vector<std::string> out;
  for (const Record& record : all()) {
    if (record.kind != kind) continue;
    std::string summary = std::to_string(record.code);
    if (kind != RecordKind::kEvent) summary += ":" + record.text;
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<std::string> RecordCapture::traces() const { return summaries(RecordKind::kTrace); }
std::vector<std::string> RecordCapture::messages() const { return summaries(RecordKind::kMessage); }
std::vector<std::string> RecordCapture::events() const { return summaries(RecordKind::kEvent); }

void RecordCapture::clear() {
  zel::dvcprx::zpx::MutexLock lock(mutex_);
  records_.clear();
}

std::string formatRecord(const Record& record) {
  std::string out;
  appendLine(out, record.file, record.line, record.function, record.category, record.kind,
             record.code, record.text);
  return out;
}

}  // namespace diagnostics
}  // namespace platform
}  // namespace zel

namespace diag = zel::platform::diagnostics;

extern "C" {

int32_t trace_enabled(int32_t level) {
  diag::t_askedLevel = level;
  return level >= 1 && level <= diag::currentLevel() ? 1 : 0;
}

kiv_msg_t kiv_trc_msg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kiv_msg_t message = diag::buildMessage(diag::kKindTrace, diag::t_askedLevel, format, args);
  va_end(args);
  return message;
}

void kiv_trc_log(const char* file, int32_t line, const char* function, const char* category,
                 kiv_msg_t message) {
  diag::logRecord(file, line, function, category, message);
}

kiv_msg_t kiv_sds_msg(int32_t id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kiv_msg_t message = diag::buildMessage(diag::kKindMessage, id, format, args);
  va_end(args);
  return message;
}

kiv_msg_t kiv_sds_event(int32_t id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kiv_msg_t message = diag::buildMessage(diag::kKindEvent, id, format, args);
  va_end(args);
  return message;
}

void kiv_sds_log(const char* file, int32_t line, const char* function, const char* category,
                 kiv_msg_t message) {
  diag::logRecord(file, line, function, category, message);
}

}  // extern "C"

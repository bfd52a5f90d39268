// Items 1 to 3: what a trace site costs with its level off and on, and what
// the message formatter costs for short, long and too-long texts.
//
// The module's sites are the real ZPX_TRACE macro, expanded here exactly as in
// the client, into the diagnostics stand-in with a sink that drops records.
// Anchors: the bare trace_enabled call (the floor for a disabled site),
// snprintf into a stack buffer plus one std::string (the floor for a written
// record), and spdlog with a null sink, as a user would log instead.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <kiv_diagnostics.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "allocation_counter.h"
#include "diagnostics/diagnostics_seam.h"
#include "diagnostics/format_message.h"
#include "diagnostics/trace.h"
#include "table_reporter.h"

namespace zpx_bench {
namespace {

namespace diag = zel::platform::diagnostics;
using zel::dvcprx::zpx::formatMessage;
using zel::dvcprx::zpx::kFormatBufferSize;

// The argument of the module's "restoreBackup %s" record: the local backup path.
const std::string kPath = "/var/opt/controller/tmp/backup.zip";
constexpr int kLevel = 1;

void traceOff() { diag::setTraceLevel(0); }

// Tracing on, into a sink that drops every record, while it lives.
struct TraceIntoNullSink {
  TraceIntoNullSink() { diag::setTraceLevel(3); }
  ~TraceIntoNullSink() { traceOff(); }
  TraceIntoNullSink(const TraceIntoNullSink&) = delete;
  TraceIntoNullSink& operator=(const TraceIntoNullSink&) = delete;
  const diag::ScopedSink sink{diag::ViewSink([](const diag::RecordView&) {})};
};

std::shared_ptr<spdlog::logger> nullLogger(spdlog::level::level_enum level) {
  auto logger =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(level);
  return logger;
}

// The floor of a written record: format into a stack buffer, keep one string.
std::string snprintfAndString(const char* format, const char* argument) {
  char buffer[kFormatBufferSize];
  const int needed = std::snprintf(buffer, sizeof buffer, format, argument);
  return std::string(buffer, static_cast<std::size_t>(needed < 0 ? 0 : needed));
}

// Item 1: a disabled site.

void disabledFloor(benchmark::State& state) {
  traceOff();
  AllocationMeter allocations;
  for (auto _ : state) benchmark::DoNotOptimize(trace_enabled(kLevel));
  allocations.report(state);
}

void disabledModule(benchmark::State& state) {
  traceOff();
  AllocationMeter allocations;
  for (auto _ : state) {
    ZPX_TRACE(kLevel, "restoreBackup %s", kPath.c_str());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}

void disabledSpdlog(benchmark::State& state) {
  auto logger = nullLogger(spdlog::level::off);
  AllocationMeter allocations;
  for (auto _ : state) {
    logger->info("restoreBackup {}", kPath.c_str());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}

// Item 2: an enabled site with a path argument, written to a null sink.

void enabledFloor(benchmark::State& state) {
  AllocationMeter allocations;
  for (auto _ : state) {
    std::string text = snprintfAndString("restoreBackup %s", kPath.c_str());
    benchmark::DoNotOptimize(text.data());
  }
  allocations.report(state);
}

void enabledModule(benchmark::State& state) {
  const TraceIntoNullSink trace;
  AllocationMeter allocations;
  for (auto _ : state) {
    ZPX_TRACE(kLevel, "restoreBackup %s", kPath.c_str());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}

// The diagnostics stand-in's part of an enabled site: its two calls with the
// text already formatted. What is left of enabledModule is the module's own.
void enabledStandIn(benchmark::State& state) {
  const TraceIntoNullSink trace;
  const std::string text = "restoreBackup " + kPath;
  const std::string function = "zel::dvcprx::zpx::ABackupRestoreActionClient::propertiesCreated";
  AllocationMeter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(trace_enabled(kLevel));
    const kiv_msg_t message = kiv_trc_msg("%s", text.c_str());
    kiv_trc_log(__FILE__, __LINE__, function.c_str(), "ZPX", message);
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}

void enabledSpdlog(benchmark::State& state) {
  auto logger = nullLogger(spdlog::level::trace);
  AllocationMeter allocations;
  for (auto _ : state) {
    logger->info("restoreBackup {}", kPath.c_str());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}

// Item 3: formatMessage("%s", text) for texts of each size; 8192 characters
// do not fit and give the fallback text.

void formatModule(benchmark::State& state) {
  const std::string argument(static_cast<std::size_t>(state.range(0)), 'x');
  AllocationMeter allocations;
  for (auto _ : state) {
    std::string text = formatMessage("%s", argument.c_str());
    benchmark::DoNotOptimize(text.data());
  }
  allocations.report(state);
}

void formatFloor(benchmark::State& state) {
  const std::string argument(static_cast<std::size_t>(state.range(0)), 'x');
  AllocationMeter allocations;
  for (auto _ : state) {
    std::string text = snprintfAndString("%s", argument.c_str());
    benchmark::DoNotOptimize(text.data());
  }
  allocations.report(state);
}

// A text that does not fit: the floor is the formatting attempt plus one copy
// of a text as long as the fallback.
void formatFloorTooLong(benchmark::State& state) {
  const std::string argument(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string fallback(zel::dvcprx::zpx::fallbackText().size(), '<');
  AllocationMeter allocations;
  for (auto _ : state) {
    char buffer[kFormatBufferSize];
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%s", argument.c_str()));
    std::string text = fallback;
    benchmark::DoNotOptimize(text.data());
  }
  allocations.report(state);
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("disabled_site.floor", disabledFloor);
  benchmark::RegisterBenchmark("disabled_site.module", disabledModule);
  benchmark::RegisterBenchmark("disabled_site.spdlog", disabledSpdlog);
  benchmark::RegisterBenchmark("enabled_site.floor", enabledFloor);
  benchmark::RegisterBenchmark("enabled_site.module", enabledModule);
  benchmark::RegisterBenchmark("enabled_site.stand_in", enabledStandIn);
  benchmark::RegisterBenchmark("enabled_site.spdlog", enabledSpdlog);

  struct Size {
    int length;
    const char* label;
  };
  for (const Size& size :
       {Size{16, "16"}, Size{1024, "1 KiB"}, Size{8191, "8191"}, Size{8192, "8192 (fallback)"}}) {
    const std::string suffix = std::to_string(size.length);
    const bool fits = size.length <= 8191;
    benchmark::RegisterBenchmark(("format.module." + suffix).c_str(), formatModule)
        ->Arg(size.length);
    benchmark::RegisterBenchmark(("format.floor." + suffix).c_str(),
                                 fits ? formatFloor : formatFloorTooLong)
        ->Arg(size.length);
    const std::string floor = fits ? "snprintf + std::string" : "snprintf + 85-char copy";
    addRow({3,
            std::string("formatMessage, ") + size.label + " chars",
            {"format.module." + suffix},
            Unit::kNanoseconds,
            floor,
            {"format.floor." + suffix}});
    addRow({3,
            std::string("formatMessage, ") + size.label + " chars",
            {"format.module." + suffix, "allocs/op"},
            Unit::kAllocations,
            floor,
            {"format.floor." + suffix, "allocs/op"},
            Goal::kValueAtMost,
            1});
  }

  addRow({1,
          "disabled trace site",
          {"disabled_site.module"},
          Unit::kNanoseconds,
          "bare trace_enabled (floor)",
          {"disabled_site.floor"},
          Goal::kRatioAtMost,
          1.2});
  addRow({1,
          "disabled trace site",
          {"disabled_site.module"},
          Unit::kNanoseconds,
          "spdlog, level off",
          {"disabled_site.spdlog"}});
  addRow({1,
          "disabled trace site",
          {"disabled_site.module", "allocs/op"},
          Unit::kAllocations,
          "spdlog, level off",
          {"disabled_site.spdlog", "allocs/op"},
          Goal::kValueAtMost,
          0});

  addRow({2,
          "enabled trace, path arg, null sink",
          {"enabled_site.module"},
          Unit::kNanoseconds,
          "snprintf + std::string (floor)",
          {"enabled_site.floor"},
          Goal::kRatioAtMost,
          1.2});
  addRow({2,
          "enabled trace, path arg, null sink",
          {"enabled_site.module"},
          Unit::kNanoseconds,
          "spdlog, null sink",
          {"enabled_site.spdlog"}});
  addRow({2,
          "  of which the diagnostics stand-in",
          {"enabled_site.stand_in"},
          Unit::kNanoseconds,
          "snprintf + std::string (floor)",
          {"enabled_site.floor"}});
  addRow({2,
          "  of which the module (rest)",
          {"enabled_site.module", "", "enabled_site.stand_in"},
          Unit::kNanoseconds,
          "snprintf + std::string (floor)",
          {"enabled_site.floor"},
          Goal::kRatioAtMost,
          1.2});
  addRow({2,
          "enabled trace, path arg, null sink",
          {"enabled_site.module", "allocs/op"},
          Unit::kAllocations,
          "snprintf + std::string (floor)",
          {"enabled_site.floor", "allocs/op"},
          Goal::kValueAtMost,
          1});
  addRow({2,
          "  of which the diagnostics stand-in",
          {"enabled_site.stand_in", "allocs/op"},
          Unit::kAllocations,
          "spdlog, null sink",
          {"enabled_site.spdlog", "allocs/op"}});
  addRow({2,
          "  of which the module (rest)",
          {"enabled_site.module", "allocs/op", "enabled_site.stand_in"},
          Unit::kAllocations,
          "snprintf + std::string (floor)",
          {"enabled_site.floor", "allocs/op"},
          Goal::kValueAtMost,
          1});
  return true;
}();

}  // namespace
}  // namespace zpx_bench

// zpx_bench: runs the registered benchmarks and prints the table of figures
// and anchors on standard output; Google Benchmark's own progress goes to
// standard error. Takes Google Benchmark's usual flags.
// Exit status: 0 the table was printed; 1 an unknown flag, no benchmark that
// the filter matches, or none that could be measured.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "table_reporter.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zpx_bench::TableReporter reporter;
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (matched == 0) {
    std::fprintf(stderr,
                 "zpx_bench: no benchmark matches the filter; nothing was measured "
                 "(--benchmark_list_tests=true names them)\n");
    return 1;
  }
  // --benchmark_list_tests names them and runs none.
  if (reporter.reportedNone()) return 0;
  if (!reporter.measuredAny()) {
    std::fprintf(stderr, "zpx_bench: no benchmark could be measured (the table says why)\n");
    return 1;
  }
  return 0;
}

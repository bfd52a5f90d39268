// zpx_bench: runs the registered benchmarks and prints the table of figures
// and anchors on standard output; Google Benchmark's own progress goes to
// standard error. Takes Google Benchmark's usual flags.
#include <benchmark/benchmark.h>

#include "table_reporter.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zpx::bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Heap allocations of the whole benchmark process. The binary replaces the
// global operator new; every form of it adds one to a process-wide counter,
// on every thread, in every library loaded into the process.
// Thread-safety: any thread.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace zpx_bench {

// Allocations made since the process started.
std::uint64_t allocationCount();

// Reports the allocations made between construction and report() as the
// counter "allocs/op": per iteration of the benchmark loop, divided by the
// operations that one iteration makes.
class AllocationMeter {
 public:
  AllocationMeter() : start_(allocationCount()) {}
  void report(benchmark::State& state, double operationsPerIteration = 1) const {
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocationCount() - start_) / operationsPerIteration,
                           benchmark::Counter::kAvgIterations);
  }

 private:
  std::uint64_t start_;
};

}  // namespace zpx_bench

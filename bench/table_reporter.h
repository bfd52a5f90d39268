// The one table that scripts/bench prints: each figure beside its anchor (what
// a user would use instead, or the floor that no implementation can beat) and
// the ratio of the two, with the target where there is one.
//
// Each benchmark source declares its own rows with addRow() at static
// initialisation; rows print grouped by item, in declaration order within an
// item. Every repetition of a benchmark is a round: a value is the median of
// its rounds, a ratio is given as the least, the median and the largest of
// the rounds' ratios, and a target counts as met (or missed) only where every
// round meets (or misses) it; otherwise the row says that the figure is
// unstable on this machine. TableReporter passes every run on to the console reporter (progress,
// on standard error) and prints the table on standard output at the end.
// Thread-safety: rows are added before main runs; the reporter runs on the
// benchmark thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace zpx_bench {

// One measured value: the real time per iteration of a benchmark (in ns), or
// one of its user counters. `benchmark` is the name it was registered under.
struct Measure {
  Measure() = default;
  Measure(std::string benchmark, std::string counter = "", std::string minus = "")
      : benchmark(std::move(benchmark)), counter(std::move(counter)), minus(std::move(minus)) {}

  std::string benchmark;
  std::string counter;  // empty: time per iteration
  // When set, this benchmark's value is subtracted (for a share of a figure).
  std::string minus;
};

// kMebibytes: a counter held in MiB.
enum class Unit { kNanoseconds, kMicroseconds, kSeconds, kAllocations, kPerSecond, kMebibytes };

// What the ratio (figure / anchor) or the figure itself must meet.
enum class Goal { kNone, kRatioAtMost, kRatioAtLeast, kValueAtMost };

struct Row {
  Row(int item, std::string figure, Measure value, Unit unit, std::string anchor = "",
      Measure anchorValue = {}, Goal goal = Goal::kNone, double limit = 0)
      : item(item),
        figure(std::move(figure)),
        value(std::move(value)),
        unit(unit),
        anchor(std::move(anchor)),
        anchorValue(std::move(anchorValue)),
        goal(goal),
        limit(limit) {}

  int item;
  std::string figure;  // what the module's figure is
  Measure value;
  Unit unit;
  std::string anchor;  // empty: no anchor
  Measure anchorValue;
  Goal goal;
  double limit;  // in the row's unit
};

// Returns true, so that it can initialise a namespace-scope constant.
bool addRow(Row row);

class TableReporter final : public benchmark::ConsoleReporter {
 public:
  TableReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  // Whether some benchmark gave a figure; whether none was run at all.
  bool measuredAny() const;
  bool reportedNone() const { return results_.empty(); }

 private:
  struct Round {
    double nanoseconds = 0;
    std::map<std::string, double> counters;
  };
  struct Result {
    bool measured = false;
    std::string error;
    std::vector<Round> rounds;
  };
  // Looks up a measure in every round; false with `why` set when it cannot
  // be had.
  bool lookup(const Measure& measure, std::vector<double>& values, std::string& why) const;

  std::map<std::string, Result> results_;
};

}  // namespace zpx_bench

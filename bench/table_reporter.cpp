#include "table_reporter.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

namespace zpx_bench {
namespace {

std::vector<Row>& rows() {
  static std::vector<Row> instance;
  return instance;
}

double toNanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return value;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kSecond:
      return value * 1e9;
  }
  return value;
}

// A value in the row's display unit (times are held in ns).
double inUnit(Unit unit, double value) {
  switch (unit) {
    case Unit::kMicroseconds:
      return value / 1e3;
    case Unit::kSeconds:
      return value / 1e9;
    case Unit::kPerSecond:
      return value / 1e6;
    default:
      return value;
  }
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string show(Unit unit, double value) {
  const double v = inUnit(unit, value);
  switch (unit) {
    case Unit::kNanoseconds:
      return format(v < 100 ? "%.2f ns" : "%.0f ns", v);
    case Unit::kMicroseconds:
      return format("%.2f us", v);
    case Unit::kSeconds:
      return format("%.3f s", v);
    case Unit::kAllocations:
      return format("%.2f allocs", v);
    case Unit::kPerSecond:
      return format("%.2f M/s", v);
    case Unit::kMebibytes:
      return format("%.1f MiB", v);
  }
  return format("%g", v);
}

std::string unitName(Unit unit) {
  switch (unit) {
    case Unit::kNanoseconds:
      return " ns";
    case Unit::kMicroseconds:
      return " us";
    case Unit::kSeconds:
      return " s";
    case Unit::kAllocations:
      return " allocs";
    case Unit::kPerSecond:
      return " M/s";
    case Unit::kMebibytes:
      return " MiB";
  }
  return "";
}

std::string showTarget(const Row& row) {
  switch (row.goal) {
    case Goal::kNone:
      return "-";
    case Goal::kRatioAtMost:
      return format("ratio <= %g", row.limit);
    case Goal::kRatioAtLeast:
      return format("ratio >= %g", row.limit);
    case Goal::kValueAtMost:
      return format("<= %g", row.limit) + unitName(row.unit);
  }
  return "-";
}

void printTable(const std::vector<std::vector<std::string>>& cells) {
  std::vector<std::size_t> width;
  for (const auto& line : cells) {
    width.resize(std::max(width.size(), line.size()));
    for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  auto print = [&](const std::vector<std::string>& line) {
    std::string out = "|";
    for (std::size_t i = 0; i < width.size(); ++i) {
      const std::string cell = i < line.size() ? line[i] : "";
      out += " " + cell + std::string(width[i] - cell.size(), ' ') + " |";
    }
    std::cout << out << "\n";
  };
  print(cells.front());
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.push_back(std::string(w, '-'));
  print(rule);
  for (std::size_t i = 1; i < cells.size(); ++i) print(cells[i]);
  std::cout.flush();
}

}  // namespace

bool addRow(Row row) {
  rows().push_back(std::move(row));
  return true;
}

TableReporter::TableReporter() : ConsoleReporter(OO_Tabular) { SetOutputStream(&std::cerr); }

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // With repetitions, the median stands for the benchmark; it is reported
    // after the repetitions themselves.
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
    Result& result = results_[run.run_name.function_name];
    if (run.error_occurred) {
      result.measured = false;
      result.error = run.error_message;
      continue;
    }
    result.measured = true;
    result.nanoseconds = toNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
    result.counters.clear();
    for (const auto& counter : run.counters) result.counters[counter.first] = counter.second.value;
  }
}

bool TableReporter::measuredAny() const {
  return std::any_of(results_.begin(), results_.end(),
                     [](const auto& result) { return result.second.measured; });
}

bool TableReporter::lookup(const Measure& measure, double& value, std::string& why) const {
  auto one = [&](const std::string& name, double& out) {
    auto found = results_.find(name);
    if (found == results_.end()) {
      why = "not run";
      return false;
    }
    if (!found->second.measured) {
      why = "not measured: " + found->second.error;
      return false;
    }
    if (measure.counter.empty()) {
      out = found->second.nanoseconds;
      return true;
    }
    auto counter = found->second.counters.find(measure.counter);
    if (counter == found->second.counters.end()) {
      why = "no counter " + measure.counter;
      return false;
    }
    out = counter->second;
    return true;
  };
  if (!one(measure.benchmark, value)) return false;
  if (!measure.minus.empty()) {
    double subtracted = 0;
    if (!one(measure.minus, subtracted)) return false;
    value -= subtracted;
  }
  return true;
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::vector<Row> sorted = rows();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Row& a, const Row& b) { return a.item < b.item; });

  std::vector<std::vector<std::string>> cells;
  cells.push_back({"#", "figure", "value", "anchor", "anchor value", "ratio", "target", "met"});
  for (const Row& row : sorted) {
    std::vector<std::string> line{std::to_string(row.item), row.figure};
    double value = 0;
    std::string why;
    const bool haveValue = lookup(row.value, value, why);
    line.push_back(haveValue ? show(row.unit, value) : why);

    double anchor = 0;
    bool haveAnchor = false;
    if (row.anchor.empty()) {
      line.insert(line.end(), {"-", "-", "-"});
    } else {
      std::string anchorWhy;
      haveAnchor = lookup(row.anchorValue, anchor, anchorWhy);
      line.push_back(row.anchor);
      line.push_back(haveAnchor ? show(row.unit, anchor) : anchorWhy);
      const double ratio = anchor != 0 ? value / anchor : 0;
      // Small ratios (a share of a figure) keep their first significant digits.
      line.push_back(haveValue && haveAnchor && anchor != 0
                         ? format(ratio < 0.1 ? "%.4fx" : "%.2fx", ratio)
                         : "-");
    }
    line.push_back(showTarget(row));

    std::string met = "-";
    if (row.goal == Goal::kValueAtMost && haveValue) {
      // Allocations are counted process-wide, so a stray one elsewhere (the
      // benchmark library, another thread) shows up as a tiny fraction per
      // operation; anything below the printed precision counts as none.
      const double slack = row.unit == Unit::kAllocations ? 0.005 : 0.0;
      met = inUnit(row.unit, value) <= row.limit + slack ? "yes" : "NO";
    } else if ((row.goal == Goal::kRatioAtMost || row.goal == Goal::kRatioAtLeast) && haveValue &&
               haveAnchor && anchor != 0) {
      const double ratio = value / anchor;
      const bool ok = row.goal == Goal::kRatioAtMost ? ratio <= row.limit : ratio >= row.limit;
      met = ok ? "yes" : "NO";
    } else if (row.goal != Goal::kNone) {
      met = "not measured";
    }
    line.push_back(met);
    cells.push_back(std::move(line));
  }
  printTable(cells);
}

}  // namespace zpx_bench

/*
 * Collects the rounds of every benchmark as they finish and, at the end, turns the declared rows
 * into one table of values, anchors, ratios and verdicts. Rows gather in a shared list during
 * static initialisation, while ReportRuns files each repetition under its benchmark's name.
 * Finalize then looks up both measures of a row, derives ratios round by round where it can, and
 * prints everything at once, because column widths depend on all cells. Times stay in nanoseconds
 * until they are shown or compared with a limit.
 */
#include "table_reporter.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

namespace zpx_bench {
namespace {

// A function-local static is built on first use, so addRow works from another source's static
// initialiser whatever order those run in.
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
    // A rate counter is held per second and shown in millions: 2500000 becomes 2.5.
    case Unit::kPerSecond:
      return value / 1e6;
    default:
      return value;
  }
}

// Formats exactly one number; a result longer than 63 characters would be cut.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string show(Unit unit, double value) {
  const double v = inUnit(unit, value);
  switch (unit) {
    case Unit::kNanoseconds:
      // Two decimals matter only for short times: 3.14159 shows as "3.14 ns", 250.4 as "250 ns".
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

// The leading space lets the name follow a bare limit, as in "<= 0 allocs".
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

// Limits are already in the row's display unit, so they are printed without conversion.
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

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. An
// empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// The ratio of each round: round by round where both ran as often, else
// every value against every anchor. Rounds whose anchor is 0 have none.
std::vector<double> roundRatios(const std::vector<double>& values,
                                const std::vector<double>& anchors) {
  std::vector<double> ratios;
  const auto add = [&ratios](double value, double anchor) {
    if (anchor != 0) ratios.push_back(value / anchor);
  };
  // Values 2, 4 against anchors 1, 2 pair up to 2, 2. With a third anchor, each value meets each
  // anchor and six ratios result.
  if (values.size() == anchors.size()) {
    for (std::size_t i = 0; i < values.size(); ++i) add(values[i], anchors[i]);
  } else {
    for (double value : values) {
      for (double anchor : anchors) add(value, anchor);
    }
  }
  return ratios;
}

std::string showRatio(double ratio) {
  // Small ratios (a share of a figure) keep their first significant digits.
  return format(ratio < 0.1 ? "%.4fx" : "%.2fx", ratio);
}

// Needs at least one ratio, as front and back are undefined on an empty list; Finalize prints "-"
// in that case.
std::string showRatios(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  return showRatio(ratios.front()) + " / " + showRatio(median(ratios)) + " / " +
         showRatio(ratios.back());
}

// "yes" where every round meets the target, "NO" where none does.
template <typename Meets>
std::string verdict(const std::vector<double>& rounds, Meets&& meets) {
  const auto met = std::count_if(rounds.begin(), rounds.end(), meets);
  // An empty list would count as "yes" here, so callers pass only lists with at least one round.
  if (met == static_cast<std::ptrdiff_t>(rounds.size())) return "yes";
  if (met == 0) return "NO";
  return "unstable on this machine";
}

// The first line is the header and must exist. Widths are counted in bytes, and a line shorter
// than the widest one is filled with blank cells.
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
      // The subtraction cannot wrap, because each width is the largest size found in its column.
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

// Progress goes to standard error so that standard output carries the table alone.
TableReporter::TableReporter() : ConsoleReporter(OO_Tabular) { SetOutputStream(&std::cerr); }

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // The rounds themselves, not Google Benchmark's aggregates of them.
    if (run.run_type == Run::RT_Aggregate) continue;
    // The function name leaves out argument suffixes, so a benchmark registered as
    // format.module.16 with argument 16 is still found under the name its row uses.
    Result& result = results_[run.run_name.function_name];
    if (run.error_occurred) {
      result.measured = false;
      result.error = run.error_message;
      // Drops rounds that succeeded earlier too, so a failed benchmark never shows a figure from
      // part of its repetitions.
      result.rounds.clear();
      continue;
    }
    if (!result.error.empty()) continue;  // one failed round spoils the figure
    result.measured = true;
    Round round;
    // The library reports time per iteration in the benchmark's own unit; converting here lets
    // figures and anchors be divided directly.
    round.nanoseconds = toNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
    for (const auto& counter : run.counters) round.counters[counter.first] = counter.second.value;
    result.rounds.push_back(std::move(round));
  }
}

bool TableReporter::measuredAny() const {
  return std::any_of(results_.begin(), results_.end(),
                     [](const auto& result) { return result.second.measured; });
}

// On success `values` holds one entry per round and is never empty. On failure `why` is the text
// the table shows in place of the value, and `values` may be partly filled.
bool TableReporter::lookup(const Measure& measure, std::vector<double>& values,
                           std::string& why) const {
  auto one = [&](const std::string& name, std::vector<double>& out) {
    auto found = results_.find(name);
    if (found == results_.end()) {
      why = "not run";
      return false;
    }
    if (!found->second.measured || found->second.rounds.empty()) {
      why = "not measured: " + found->second.error;
      return false;
    }
    out.clear();
    for (const Round& round : found->second.rounds) {
      if (measure.counter.empty()) {
        out.push_back(round.nanoseconds);
        continue;
      }
      auto counter = round.counters.find(measure.counter);
      if (counter == round.counters.end()) {
        why = "no counter " + measure.counter;
        return false;
      }
      out.push_back(counter->second);
    }
    return true;
  };
  if (!one(measure.benchmark, values)) return false;
  if (!measure.minus.empty()) {
    // The subtracted benchmark is read through the same counter, so time is taken from time and
    // allocations from allocations.
    std::vector<double> subtracted;
    if (!one(measure.minus, subtracted)) return false;
    // Round by round where both ran as often, else from the other's median.
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Rounds 10, 12 minus 3, 4 give 7, 8. Minus 3, 4, 8 they give 6, 8, since the counts differ
      // and the median 4 is used. Noise can make a result negative.
      values[i] -= subtracted.size() == values.size() ? subtracted[i] : median(subtracted);
    }
  }
  return true;
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::vector<Row> sorted = rows();
  // The sort must be stable to keep declaration order within an item.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Row& a, const Row& b) { return a.item < b.item; });

  std::vector<std::vector<std::string>> cells;
  cells.push_back({"#", "figure", "value", "anchor", "anchor value", "ratio (min / median / max)",
                   "target", "met"});
  for (const Row& row : sorted) {
    std::vector<std::string> line{std::to_string(row.item), row.figure};
    std::vector<double> values;
    std::string why;
    const bool haveValue = lookup(row.value, values, why);
    line.push_back(haveValue ? show(row.unit, median(values)) : why);

    std::vector<double> ratios;
    bool haveAnchor = false;
    // The anchor's label decides whether there is one; without it, three dashes keep the later
    // columns aligned.
    if (row.anchor.empty()) {
      line.insert(line.end(), {"-", "-", "-"});
    } else {
      std::vector<double> anchors;
      std::string anchorWhy;
      haveAnchor = lookup(row.anchorValue, anchors, anchorWhy);
      line.push_back(row.anchor);
      line.push_back(haveAnchor ? show(row.unit, median(anchors)) : anchorWhy);
      // Ratios stay empty when either side is missing or every anchor is 0.
      if (haveValue && haveAnchor) ratios = roundRatios(values, anchors);
      line.push_back(ratios.empty() ? "-" : showRatios(ratios));
    }
    line.push_back(showTarget(row));

    std::string met = "-";
    if (row.goal == Goal::kValueAtMost && haveValue) {
      // Allocations are counted process-wide, so a stray one elsewhere (the
      // benchmark library, another thread) shows up as a tiny fraction per
      // operation; anything below the printed precision counts as none.
      const double slack = row.unit == Unit::kAllocations ? 0.005 : 0.0;
      // Each round is judged, not the median, and is first converted to the limit's unit. With a
      // limit of 0 allocations, 0.004 passes and 0.006 does not.
      met = verdict(values, [&](double v) { return inUnit(row.unit, v) <= row.limit + slack; });
    } else if ((row.goal == Goal::kRatioAtMost || row.goal == Goal::kRatioAtLeast) &&
               !ratios.empty()) {
      met = verdict(ratios, [&](double r) {
        return row.goal == Goal::kRatioAtMost ? r <= row.limit : r >= row.limit;
      });
    } else if (row.goal != Goal::kNone) {
      // A target exists, but there is no value or no ratio to hold against it.
      met = "not measured";
    }
    line.push_back(met);
    cells.push_back(std::move(line));
  }
  printTable(cells);
}

}  // namespace zpx_bench

// What became of each scenario of a controller-sim run, and the JUnit XML
// report of them (--junit FILE): the format that GitLab, Jenkins and GitHub's
// test reporters read. One testsuite "controller-sim"; one testcase a
// scenario, named by its file relative to the current folder (as the
// transcript names it when it has none); a run that failed (an expectation,
// or the module misbehaving) one <failure> whose message is the text of
// each of its FAILED lines (file:line, what was expected and what was seen),
// separated by "; ";
// a scenario that could not be read, parsed or started an <error>; one that
// did not run a <skipped>; the whole transcript, quiet or not, as
// <system-out>.
// Thread-safety: a ScenarioReport takes events under the transcript's lock
// (one at a time); the rest shares nothing.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "events/events.h"

namespace zpx_sim {

// One failure of a run, as the report gives it.
struct ReportedFailure {
  std::string text;          // the FAILED line without "FAILED ": "file:line: expected X, saw Y"
  std::string command;       // "file:line: command" when it came from that command, else empty
  bool expectation = false;  // it came from an `expect` command
};

struct ScenarioResult {
  enum class Outcome {
    kPassed,   // exit status 0
    kFailed,   // 1: an expectation failed or the module misbehaved
    kRefused,  // 2: could not be read, parsed or started
    kStopped,  // 128+N: a signal stopped it
    kNotRun,   // a run before it could not be started, or was stopped
  };

  std::string name;  // as errors and the transcript name it
  // The file relative to the current folder, escaped as names are ("" for
  // standard input and the built-in demo).
  std::string file;
  Outcome outcome = Outcome::kNotRun;
  // kRefused: each reason, "file:line: message" or "controller-sim: message";
  // kStopped and kNotRun: why.
  std::vector<std::string> errors;
  std::vector<ReportedFailure> failures;
  std::vector<std::string> transcript;  // its lines, without colour
  double seconds = 0;
  // A scheduled run's seed, or the seeds explored ("1..100"); empty for none.
  std::string schedule;
};

// Collects the transcript and the failures of one run into `result`.
class ScenarioReport final : public EventSink {
 public:
  explicit ScenarioReport(ScenarioResult& result) : result_(result) {}
  void event(const Event& event) override;

 private:
  ScenarioResult& result_;
  std::string commandLabel_;  // "file:line" of the command running
  std::string command_;       // "file:line: command"
  bool commandIsExpectation_ = false;
};

// The report as XML 1.0 text. `timestamp` is the start of the run
// ("2024-05-01T12:00:00"), `hostname` where it ran; either may be empty.
std::string junitXml(const std::vector<ScenarioResult>& results, const std::string& timestamp,
                     const std::string& hostname);

// Writes junitXml of `results` to `path`, stamped with `started` (UTC) and
// this host's name. Throws std::runtime_error naming the file when it cannot
// be written.
void writeJUnitReport(const std::string& path, const std::vector<ScenarioResult>& results,
                      std::time_t started);

}  // namespace zpx_sim

// Plays a scenario against a module library in a simulated controller.
// Before the first command the module is loaded, registered and connected;
// after the last it is disconnected, terminated (as far as the scenario has
// not done so itself) and unloaded.
// Thread-safety: one run at a time per process (the platform's seams are
// process-wide).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "events/events.h"
#include "language/scenario.h"

namespace zpx_sim {

// Every command of controller-sim's scenario language, in the order the help
// lists them (commands.cpp): the table its scenarios are parsed by.
const CommandTable& commandTable();

struct RunOptions {
  std::string modulePath;
  std::string stateFolder;  // empty: a fresh temporary folder
  bool keep = false;        // keep a temporary state folder
  int traceLevel = 3;
  bool quiet = false;
  std::string diagramPath;  // empty: no diagram; else where the sequence diagram goes
  // A scheduled run: every thread of the run one at a time, chosen by this
  // seed at every switch point, waits on a simulated clock (scheduler.h).
  std::optional<std::uint64_t> schedule;
};

// How a scheduled run's seed is written in the transcript and reports:
// "17 (random walk)", "42 (PCT, depth 3, horizon 600 steps)".
std::string scheduleText(std::uint64_t seed, const Scenario& scenario);

// The run could not start: the module does not load, the state folder cannot
// be made. Reported like a usage error.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the scenario on the calling thread (named "main" in the transcript),
// writing the transcript to `out` and, if asked, the sequence diagram to its
// file; `observer`, if given, sees every event of the run, quiet or not (a
// report of the run). Returns 0 when every expectation held and nothing
// failed, 1 otherwise, 128 + N when signal N stopped the run (see
// interruption.h). Throws SetupError, also when the diagram cannot be
// written.
int runScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out,
                EventSink* observer = nullptr);

}  // namespace zpx_sim

// A controller-sim run over the scenarios of its command line: each one read
// first (a scenario error is known before anything runs), then each run in a
// controller of its own (its own state folder, a fresh load of the module),
// one after the other; or, with --check, each only read, every error of it
// reported. A run of several scenarios ends with a summary line, and the
// results can be written as a JUnit XML report (junit_report.h).
//
// Under exploration each scenario runs under one seed after the other, its
// transcripts kept back; the first that fails is printed whole, with its
// seed and the command that replays it, and ends the scenario's exploration.
//
// The exit status is the worst of the scenarios': a signal that stopped the
// run (128+N) is worse than a scenario that could not be read, parsed or
// started (2), which is worse than a failed one (1), which is worse than a
// passed one (0).
// Thread-safety: runs on the main thread, once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner.h"

namespace zpx_sim {

// A scenario to read and how it is named.
struct ScenarioSource {
  std::string path;  // the file; "-" standard input; empty: the built-in demo
  std::string name;  // how errors, the transcript and the report name it
  // Its own state folder's name, under --state DIR in a run of several: its
  // file's name without ".scn" ("stdin" for standard input), with "-2",
  // "-3", ... when an earlier scenario of the run has that name.
  std::string folder;
};

// The scenarios that the command line's SCENARIO words name, in order: a
// file, "-" for standard input, a folder for the *.scn files in it (not in
// its subfolders) in the byte order of their names. No words: the built-in
// demo. Throws InputError for a folder that cannot be read or holds no *.scn
// file, and for standard input named twice.
std::vector<ScenarioSource> scenarioSources(const std::vector<std::string>& words);

// Whether the words make a run of several scenarios: more than one word, or
// a folder.
bool namesSeveral(const std::vector<std::string>& words);

struct SuiteOptions {
  RunOptions run;
  // A run of several: a summary line at the end, and under --state DIR a
  // state folder for each scenario, DIR/FOLDER (ScenarioSource::folder).
  bool several = false;
  bool check = false;     // only read the scenarios and report every error
  std::string junitPath;  // where the JUnit report goes; empty: none
  // Runs each scenario under this many seeds, from run.schedule (0 without
  // one) on, until one fails; 0: once, as run.schedule says.
  std::uint64_t explore = 0;
  // The words of the command line that a replay repeats ("--trace-level", "2").
  std::vector<std::string> replayOptions;
};

// Reads every scenario, then runs each (or, with `check`, reports what it
// read) and writes the report. A scenario error is printed on standard error
// before anything runs (all of a file's errors with `check`, its first
// otherwise), and that scenario does not run; the others do. A run that
// cannot be started (the module does not load, the state folder is in use)
// stops the scenarios after it. Returns the worst exit status (see above):
// 128+N when signal N stopped a run, and then no further scenario runs.
int runSuite(const std::vector<ScenarioSource>& sources, const SuiteOptions& options);

// The worse of two exit statuses, by the order above.
int worseStatus(int a, int b);

}  // namespace zpx_sim

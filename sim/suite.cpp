#include "suite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem.hpp>

#include "demo_scenario.h"
#include "events/interruption.h"
#include "events/transcript.h"
#include "junit_report.h"
#include "language/scenario.h"
#include "language/scenario_input.h"
#include "text/text.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;
using Outcome = ScenarioResult::Outcome;

// The status for anything that could not be read, started or reported. worseStatus ranks it above
// a failed run's 1 and below a stop by a signal.
constexpr int kRefusedStatus = 2;
constexpr const char* kExtension = ".scn";

bool hasExtension(const std::string& name) {
  const std::size_t n = std::char_traits<char>::length(kExtension);
  // The length must be greater, not equal: a file named just ".scn" has no stem and does not count
  // as a scenario.
  return name.size() > n && name.compare(name.size() - n, n, kExtension) == 0;
}

// A word that cannot be looked at is taken for a file: reading it says why.
bool isFolder(const std::string& word) {
  boost::system::error_code error;
  return fs::is_directory(word, error);
}

// The *.scn files in `folder`, by name.
std::vector<std::string> scenariosIn(const std::string& folder) {
  std::vector<std::string> names;
  boost::system::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (hasExtension(name) && fs::is_regular_file(it->path(), error)) names.push_back(name);
    // An entry that cannot be looked at is skipped, and its error must not end the loop. What is
    // left in `error` after the loop therefore comes from opening or advancing the listing, and
    // that does throw.
    error.clear();
  }
  if (error) throw InputError("cannot read " + escapeText(folder) + ": " + error.message());
  if (names.empty()) throw InputError("no *.scn file in " + escapeText(folder));
  std::sort(names.begin(), names.end());
  // "runs" and "runs/" both give "runs/a.scn".
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (std::string& name : names) name = prefix + name;
  return names;
}

// The name of a scenario's own state folder, unique in the run.
std::string folderName(const std::string& path, std::set<std::string>& taken) {
  std::string stem = path == "-"    ? "stdin"
                     : path.empty() ? "demo"
                                    : fs::path(path).filename().string();
  if (hasExtension(stem)) stem.resize(stem.size() - std::char_traits<char>::length(kExtension));
  // Cutting the extension can leave a name that is no folder of its own: "..scn" becomes "." and
  // "...scn" becomes "..", which would put the state in the parent folder itself or outside it.
  if (stem.empty() || stem == "." || stem == "..") stem = "scenario";
  std::string name = stem;
  // insert both tests and claims a name. With a/x.scn and b/x.scn the first gets "x"; for the
  // second "x" is refused and "x-2" is taken.
  for (int n = 2; !taken.insert(name).second; ++n) name = stem + "-" + std::to_string(n);
  return name;
}

// A closed standard output or error would let the next file opened take its
// number, and the transcript or an error message would be written into it
// (a settings file, a backup). Each one closed is opened on /dev/null.
void keepStandardStreamsOpen() {
  // Going upwards matters: open returns the lowest free number, so with the lower ones already
  // filled it lands on `fd` itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) close(opened);
    }
  }
}

// Standard output first, so that the lines keep their order where both
// streams go to one file.
void printError(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// A message from anywhere but the parser: a path from the command line may
// be in it.
std::string programError(const std::exception& e) {
  return "controller-sim: " + escapeInvisible(e.what());
}

// A scenario as read: its commands, or why it cannot run.
struct ReadScenario {
  Scenario scenario;
  std::vector<std::string> errors;
};

// Every error of the scenario is kept, for the report; the run prints only
// the first.
ReadScenario readOne(const ScenarioSource& source) {
  ReadScenario read;
  try {
    const std::string text = source.path.empty() ? std::string(kDemoScenario)
                                                 : readScenarioInput(source.path, source.name);
    std::vector<ScenarioError> errors =
        checkScenario(source.name, text, commandTable(), &read.scenario);
    // A bad line may be a mistyped expectation: the missing expectation is
    // said only of a scenario that reads.
    if (errors.empty()) errors = expectationErrors(read.scenario, text);
    for (const ScenarioError& e : errors) read.errors.emplace_back(e.what());
  } catch (const std::exception& e) {
    read.errors.push_back(programError(e));
  }
  return read;
}

ScenarioResult resultOf(const ScenarioSource& source) {
  ScenarioResult result;
  result.name = source.name;
  if (!source.path.empty() && source.path != "-") {
    fs::path file(source.path);
    boost::system::error_code error;
    const fs::path here = fs::current_path(error);
    if (file.is_absolute() && !error) file = file.lexically_proximate(here);
    result.file = escapeText(file.string());
  }
  return result;
}

// "2 failed (a.scn, b.scn)"; the good ones ("3 passed") are not named.
std::string counted(const std::vector<ScenarioResult>& results, Outcome outcome, const char* what,
                    bool always, bool named = true) {
  std::string names;
  int count = 0;
  for (const ScenarioResult& result : results) {
    if (result.outcome != outcome) continue;
    ++count;
    names += (names.empty() ? "" : ", ") + result.name;
  }
  if (count == 0 && !always) return {};
  std::string out = ", " + std::to_string(count) + " " + what;
  return count == 0 || !named ? out : out + " (" + names + ")";
}

std::string summaryLine(const std::vector<ScenarioResult>& results, bool check) {
  std::string out =
      "SUMMARY " + std::to_string(results.size()) + (check ? " scenarios read" : " scenarios");
  const std::string parts = check
                                ? counted(results, Outcome::kNotRun, "without error", true, false) +
                                      counted(results, Outcome::kRefused, "refused", true)
                                : counted(results, Outcome::kPassed, "passed", true, false) +
                                      counted(results, Outcome::kFailed, "failed", true) +
                                      counted(results, Outcome::kRefused, "refused", false) +
                                      counted(results, Outcome::kNotRun, "not run", false);
  return out + ": " + parts.substr(2);
}

// Runs one scenario that was read and returns its exit status; a
// SetupError or any other failure to run it passes on.
int runOne(const Scenario& scenario, const ScenarioSource& source, const SuiteOptions& options,
           ScenarioResult& result) {
  RunOptions run = options.run;
  if (options.several && !run.stateFolder.empty()) {
    run.stateFolder = (fs::path(run.stateFolder) / source.folder).string();
  }
  ScenarioReport report(result);
  const auto start = std::chrono::steady_clock::now();
  const int status =
      runScenario(scenario, run, stdout, options.junitPath.empty() ? nullptr : &report);
  if (run.schedule) result.schedule = scheduleText(*run.schedule, scenario);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status >= 128) {
    result.outcome = Outcome::kStopped;
    result.errors.push_back(stopReason(status - 128) + " stopped the run before its end");
  } else {
    result.outcome = status == 0 ? Outcome::kPassed : Outcome::kFailed;
  }
  return status;
}

// `word` as a POSIX shell reads it back: as it is when it holds nothing the
// shell treats specially, else in single quotes.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./+-@%:=,", c) != nullptr;
  });
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Copies what `from` holds to standard output.
void copyOut(std::FILE* from) {
  std::rewind(from);
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::fflush(stdout);
}

// Runs the scenario under options.explore seeds, each transcript held back
// in a scratch file, until one fails: that one is printed, with the command
// that replays it. The status of the failing run, or 0.
int exploreOne(const Scenario& scenario, const ScenarioSource& source, const SuiteOptions& options,
               ScenarioResult& result) {
  const std::uint64_t first = options.run.schedule.value_or(0);
  const std::uint64_t last = first + options.explore - 1;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (std::uint64_t seed = first;; ++seed) {
    SuiteOptions one = options;
    one.run.schedule = seed;
    ScenarioResult attempt = result;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> held(std::tmpfile(), &std::fclose);
    if (!held) throw std::runtime_error("cannot make a scratch file for the transcripts");
    RunOptions run = one.run;
    if (options.several && !run.stateFolder.empty()) {
      run.stateFolder = (fs::path(run.stateFolder) / source.folder).string();
    }
    ScenarioReport report(attempt);
    const int status =
        runScenario(scenario, run, held.get(), options.junitPath.empty() ? nullptr : &report);
    const bool failed = status != 0 || seed == last;
    if (!failed) continue;
    result = std::move(attempt);
    result.seconds = elapsed();
    if (status >= 128) {
      copyOut(held.get());
      result.outcome = Outcome::kStopped;
      result.errors.push_back(stopReason(status - 128) + " stopped the run before its end");
      return status;
    }
    std::ostringstream took;
    took.precision(3);
    took << elapsed();
    if (status == 0) {
      result.outcome = Outcome::kPassed;
      result.schedule = std::to_string(first) + ".." + std::to_string(last);
      Transcript(stdout, options.run.quiet)
          .summary(true, "EXPLORE " + source.name + ": " + std::to_string(options.explore) +
                             " seeds (" + result.schedule + ") passed in " + took.str() + " s");
      return 0;
    }
    copyOut(held.get());
    result.outcome = Outcome::kFailed;
    result.schedule = scheduleText(seed, scenario);
    std::string replay = "controller-sim --schedule " + std::to_string(seed);
    for (const std::string& word : options.replayOptions) replay += " " + shellWord(word);
    if (!source.path.empty()) replay += " " + shellWord(source.path);
    Transcript(stdout, options.run.quiet)
        .summary(false, "EXPLORE " + source.name + ": fails under seed " +
                            scheduleText(seed, scenario) + ", seed " +
                            std::to_string(seed - first + 1) + " of " +
                            std::to_string(options.explore) + ", after " + took.str() +
                            " s; replay: " + replay);
    return status;
  }
}

}  // namespace

// Ranks 0 below 1, 1 below 2 and everything above, and those below a stop by a signal (128 and
// up). On equal rank the earlier status `a` stays: 2 and 130 give 130, but 130 and 143 also give
// 130.
int worseStatus(int a, int b) {
  const auto rank = [](int status) { return status >= 128 ? 3 : std::min(status, 2); };
  return rank(b) > rank(a) ? b : a;
}

// Keeps the order of the words, with a folder's files sorted in its place. A file named twice is
// listed twice, under different state folder names. Throws InputError for a second "-", and for a
// folder that cannot be listed or has no scenario in it.
std::vector<ScenarioSource> scenarioSources(const std::vector<std::string>& words) {
  std::vector<ScenarioSource> sources;
  std::set<std::string> folders;
  if (words.empty()) {
    sources.push_back({"", kDemoScenarioName, folderName("", folders)});
    return sources;
  }
  bool standardInput = false;
  for (const std::string& word : words) {
    if (word == "-") {
      if (standardInput) throw InputError("standard input (-) can be read only once");
      standardInput = true;
      sources.push_back({word, "<stdin>", folderName(word, folders)});
    } else if (isFolder(word)) {
      for (const std::string& path : scenariosIn(word)) {
        sources.push_back({path, escapeText(path), folderName(path, folders)});
      }
    } else {
      sources.push_back({word, escapeText(word), folderName(word, folders)});
    }
  }
  return sources;
}

// One folder counts as several even if it holds a single scenario. "-" is tested first, as in
// scenarioSources, so a folder of that name is not meant by it.
bool namesSeveral(const std::vector<std::string>& words) {
  return words.size() > 1 || std::any_of(words.begin(), words.end(), [](const std::string& w) {
           return w != "-" && isFolder(w);
         });
}

int runSuite(const std::vector<ScenarioSource>& sources, const SuiteOptions& options) {
  nameThread("main");
  const std::time_t started = std::time(nullptr);
  std::vector<ScenarioResult> results;
  std::vector<Scenario> scenarios;
  int status = 0;
  for (const ScenarioSource& source : sources) {
    ReadScenario read = readOne(source);
    results.push_back(resultOf(source));
    ScenarioResult& result = results.back();
    if (read.errors.empty()) {
      // --check reads without running: its report counts the scenario as
      // skipped, not as passed.
      result.outcome = Outcome::kNotRun;
      if (options.check) result.errors.push_back("not run: --check only reads the scenario");
      if (options.check && !options.run.quiet) {
        std::printf("%s: %zu commands, no error\n", source.name.c_str(),
                    read.scenario.commands.size());
        std::fflush(stdout);
      }
    } else {
      result.outcome = Outcome::kRefused;
      result.errors = std::move(read.errors);
      if (options.check) {
        for (const std::string& error : result.errors) printError(error);
      } else {
        printError(result.errors.front());
      }
      status = kRefusedStatus;
    }
    scenarios.push_back(std::move(read.scenario));
  }

  bool stopped = false;
  const bool runnable = std::any_of(results.begin(), results.end(), [](const ScenarioResult& r) {
    return r.outcome == Outcome::kNotRun;
  });
  if (!options.check && runnable) {
    keepStandardStreamsOpen();
    // From here on there is a state folder to clean up: a signal stops the
    // run instead of the program.
    watchForStop();
    std::string cause;  // why the scenarios from here on do not run
    for (std::size_t i = 0; i < sources.size(); ++i) {
      ScenarioResult& result = results[i];
      if (result.outcome == Outcome::kRefused) continue;
      if (cause.empty() && stopRequested() != 0) {
        stopped = true;
        status = worseStatus(status, 128 + stopRequested());
        cause = "not run: " + stopReason(stopRequested()) + " stopped the run";
      }
      if (!cause.empty()) {
        result.errors.push_back(cause);
        continue;
      }
      try {
        const int ran = options.explore > 0 ? exploreOne(scenarios[i], sources[i], options, result)
                                            : runOne(scenarios[i], sources[i], options, result);
        status = worseStatus(status, ran);
        if (ran >= 128) {
          stopped = true;
          cause = "not run: " + stopReason(ran - 128) + " stopped the run";
        }
      } catch (const std::exception& e) {
        result.outcome = Outcome::kRefused;
        result.errors.push_back(programError(e));
        printError(result.errors.back());
        status = worseStatus(status, kRefusedStatus);
        cause = "not run: the run of " + result.name + " could not be started";
      }
    }
  }

  if (!options.junitPath.empty()) {
    try {
      writeJUnitReport(options.junitPath, results, started);
    } catch (const std::exception& e) {
      printError(programError(e));
      status = worseStatus(status, kRefusedStatus);
    }
  }
  if (options.several && !stopped) {
    const bool passed = status == 0;
    if (options.check) {
      std::printf("%s\n", summaryLine(results, true).c_str());
      std::fflush(stdout);
    } else {
      Transcript(stdout, options.run.quiet).summary(passed, summaryLine(results, false));
    }
  }
  return status;
}

}  // namespace zpx_sim

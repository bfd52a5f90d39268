// controller-sim: runs the backup-restore module in a simulated controller,
// scripted by scenario files, each in a controller of its own. Exit status:
// the worst of the scenarios': 0 every expectation held, 1 one failed, 2
// usage or scenario error (a state folder in use by another run too), 128+N
// signal N stopped the run.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backup_archive.h"
#include "interruption.h"
#include "scenario.h"
#include "suite.h"
#include "text.h"

#ifndef ZPX_DEFAULT_MODULE
#define ZPX_DEFAULT_MODULE ""
#endif
#ifndef ZPX_SIM_VERSION
#define ZPX_SIM_VERSION "0"
#endif

namespace {

constexpr int kUsageError = 2;

// A whole decimal number from MIN to MAX and nothing else: CLI11 on its own
// would also take "0x3", "010" (as 8), "+3" and " 3". The text is handed on in
// its plain form.
CLI::Validator strictInteger(long long min, long long max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        const std::string why =
            "expected a whole decimal number from " + range + ", got " + zpx_sim::quoteText(text);
        if (text.empty() || text.size() > 18) return why;
        for (char c : text) {
          if (c < '0' || c > '9') return why;
        }
        const long long value = std::stoll(text);
        if (value < min || value > max) return why;
        text = std::to_string(value);
        return {};
      },
      "");
}

// The scenario commands, one a line, from the command table: the syntax, and
// the help line beside it (below it, when the syntax is long).
std::string commandHelp() {
  constexpr std::size_t kColumn = 40;
  std::string out =
      "Scenario commands, one a line (sim/README.md tells the whole language, the transcript and "
      "the exit codes):\n";
  for (const zpx_sim::CommandRow& row : zpx_sim::commandTable()) {
    std::string help = row.help;
    help.erase(std::remove(help.begin(), help.end(), '`'), help.end());
    const std::string syntax = "  " + row.syntax();
    out += syntax.size() + 2 <= kColumn ? syntax + std::string(kColumn - syntax.size(), ' ')
                                        : syntax + "\n" + std::string(kColumn, ' ');
    out += help + "\n";
  }
  return out;
}

// An empty path would otherwise quietly mean the default.
CLI::Validator nonEmpty(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        return text.empty() ? "an empty path names no " + what : std::string();
      },
      "");
}

// A file that cannot be written is refused before anything runs (and is
// made, empty, when it can be).
bool writable(const std::string& path, const char* what) {
  if (path.empty() || std::ofstream(path, std::ios::app)) return true;
  std::cerr << "controller-sim: cannot write the " << what << " " << zpx_sim::escapeInvisible(path)
            << ": " << std::strerror(errno) << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  zpx_sim::SuiteOptions suite;
  zpx_sim::RunOptions& options = suite.run;
  options.modulePath = ZPX_DEFAULT_MODULE;
  std::vector<std::string> scenarioPaths;

  CLI::App app(
      "Runs the backup-restore module in a simulated printer controller, scripted by scenario "
      "files (a folder: its *.scn files in name order; - for standard input), each in a "
      "controller of its own. Without a scenario, the built-in demo runs.",
      "controller-sim");
  app.set_version_flag("--version", std::string("controller-sim ") + ZPX_SIM_VERSION);
  app.add_option("--module", options.modulePath, "The module library to load")
      ->capture_default_str();
  app.add_option("--state", options.stateFolder,
                 "State folder (default: a fresh temporary folder, removed at exit); one run at a "
                 "time. With several scenarios, DIR/NAME for each (NAME: its file's name without "
                 ".scn)")
      ->check(nonEmpty("folder"));
  app.add_flag("--keep", options.keep,
               "Keep the temporary state folder and name it on standard error");
  app.add_option("--trace-level", options.traceLevel,
                 "Enable trace levels 1..N (N from 0 to 1000; 0: none)")
      ->capture_default_str()
      ->check(strictInteger(0, 1000));
  unsigned backupWorkers = 0;
  app.add_option("--backup-workers", backupWorkers,
                 "Threads each backup deflates on (N from 0 to 64; 0, the default: one for each "
                 "core the process may run on)")
      ->type_name("N")
      ->check(strictInteger(0, 64));
  app.add_flag("--quiet", options.quiet, "Print only failures and the summary lines");
  CLI::Option* diagram =
      app.add_option("--diagram", options.diagramPath,
                     "Also write the run as a Mermaid sequence diagram to FILE (a Markdown page "
                     "when FILE ends in .md); one scenario only")
          ->type_name("FILE")
          ->check(nonEmpty("file"));
  app.add_option("--junit", suite.junitPath,
                 "Also write the results as a JUnit XML report to FILE: a testcase a scenario")
      ->type_name("FILE")
      ->check(nonEmpty("file"));
  app.add_flag("--check", suite.check,
               "Only read the scenarios and report every error in them (file:line each); exit "
               "status 2 if there is one, else 0")
      ->excludes(diagram);
  app.add_option("SCENARIO", scenarioPaths,
                 "Scenario files or folders (their *.scn files, in name order), or - for "
                 "standard input")
      ->check(nonEmpty("file"));
  app.footer(
      commandHelp() +
      "\nTranscript lines start with the thread they come from: main (the scenario and the module "
      "infrastructure), ta (transition-action server), kep (backup-restore server), ao (active "
      "objects). Colour on a terminal unless NO_COLOR is set. Several scenarios end with a "
      "SUMMARY line.\n"
      "Exit status, the worst of the scenarios': 0 every expectation held, 1 one failed, 2 usage "
      "or scenario error, or a state folder that another run is using. SIGINT, "
      "SIGTERM, SIGHUP or a closed standard output stop the run: the module is unloaded, the "
      "temporary state folder removed (unless --keep), no further scenario runs, and the program "
      "ends by that signal (status 128+N).");

  // One line for every refusal, named like the program's other errors.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("controller-sim: ") + e.what() + "\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }

  zpx_sim::setBackupWorkers(backupWorkers);
  if (options.modulePath.empty()) {
    std::cerr << "controller-sim: no module library given (--module PATH)\n";
    return kUsageError;
  }
  // A file name alone names that file, not a library on the search path.
  if (options.modulePath.find('/') == std::string::npos)
    options.modulePath = "./" + options.modulePath;
  // Everything from here on, reading the scenarios included, runs inside the
  // error handling: even a failed allocation ends as a usage error.
  try {
    const std::vector<zpx_sim::ScenarioSource> sources = zpx_sim::scenarioSources(scenarioPaths);
    suite.several = zpx_sim::namesSeveral(scenarioPaths);
    if (!options.diagramPath.empty() && sources.size() > 1) {
      std::cerr << "controller-sim: --diagram draws one scenario, and " << sources.size()
                << " are given\n";
      return kUsageError;
    }
    if (!writable(options.diagramPath, "diagram") || !writable(suite.junitPath, "JUnit report")) {
      return kUsageError;
    }
    return zpx_sim::exitStatusAfterStop(zpx_sim::runSuite(sources, suite));
  } catch (const std::exception& e) {
    // A path from the command line may be in it.
    std::cerr << "controller-sim: " << zpx_sim::escapeInvisible(e.what()) << "\n";
  }
  return zpx_sim::exitStatusAfterStop(kUsageError);
}

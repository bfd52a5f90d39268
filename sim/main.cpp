// controller-sim: runs the backup-restore module in a simulated controller,
// scripted by a scenario file. Exit status: 0 every expectation held, 1 one
// failed, 2 usage or scenario error (a state folder in use by another run
// too).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "demo_scenario.h"
#include "interruption.h"
#include "runner.h"
#include "scenario.h"
#include "scenario_input.h"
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

// A closed standard output or error would let the next file opened take its
// number, and the transcript or an error message would be written into it
// (a settings file, a backup). Each one closed is opened on /dev/null.
void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  zpx_sim::RunOptions options;
  options.modulePath = ZPX_DEFAULT_MODULE;
  std::string scenarioPath;

  CLI::App app(
      "Runs the backup-restore module in a simulated printer controller, scripted by a scenario "
      "file (or - for standard input). Without a scenario, the built-in demo runs.",
      "controller-sim");
  app.set_version_flag("--version", std::string("controller-sim ") + ZPX_SIM_VERSION);
  app.add_option("--module", options.modulePath, "The module library to load")
      ->capture_default_str();
  app.add_option("--state", options.stateFolder,
                 "State folder (default: a fresh temporary folder, removed at exit); one run at a "
                 "time")
      ->check(nonEmpty("folder"));
  app.add_flag("--keep", options.keep,
               "Keep the temporary state folder and name it on standard error");
  app.add_option("--trace-level", options.traceLevel,
                 "Enable trace levels 1..N (N from 0 to 1000; 0: none)")
      ->capture_default_str()
      ->check(strictInteger(0, 1000));
  app.add_flag("--quiet", options.quiet, "Print only failures and the summary line");
  app.add_option("--diagram", options.diagramPath,
                 "Also write the run as a Mermaid sequence diagram to FILE (a Markdown page "
                 "when FILE ends in .md)")
      ->type_name("FILE")
      ->check(nonEmpty("file"));
  app.add_option("SCENARIO", scenarioPath, "Scenario file, or - for standard input")
      ->check(nonEmpty("file"));
  app.footer(
      commandHelp() +
      "\nTranscript lines start with the thread they come from: main (the scenario and the module "
      "infrastructure), ta (transition-action server), kep (backup-restore server), ao (active "
      "objects). Colour on a terminal unless NO_COLOR is set.\n"
      "Exit status: 0 every expectation held, 1 one failed, 2 usage or scenario error, or a state "
      "folder that another run is using. SIGINT, "
      "SIGTERM, SIGHUP or a closed standard output stop the run: the module is unloaded, the "
      "temporary state folder removed (unless --keep), and the program ends by that signal "
      "(status 128+N).");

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

  if (options.modulePath.empty()) {
    std::cerr << "controller-sim: no module library given (--module PATH)\n";
    return kUsageError;
  }
  if (!options.diagramPath.empty() && !std::ofstream(options.diagramPath, std::ios::app)) {
    std::cerr << "controller-sim: cannot write the diagram "
              << zpx_sim::escapeInvisible(options.diagramPath) << ": " << std::strerror(errno)
              << "\n";
    return kUsageError;
  }
  // Everything from here on, reading the scenario included, runs inside the
  // error handling: even a failed allocation ends as a usage error.
  try {
    std::string name = zpx_sim::kDemoScenarioName;
    std::string text = zpx_sim::kDemoScenario;
    if (!scenarioPath.empty()) {
      name = scenarioPath == "-" ? "<stdin>" : zpx_sim::escapeText(scenarioPath);
      text = zpx_sim::readScenarioInput(scenarioPath, name);
    }
    const zpx_sim::Scenario scenario = zpx_sim::parseScenario(name, text);
    keepStandardStreamsOpen();
    // From here on there is a state folder to clean up: a signal stops the
    // run instead of the program.
    zpx_sim::watchForStop();
    const int status = zpx_sim::runScenario(scenario, options, stdout);
    return zpx_sim::exitStatusAfterStop(status);
  } catch (const zpx_sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
  } catch (const std::exception& e) {
    // A path from the command line may be in it.
    std::cerr << "controller-sim: " << zpx_sim::escapeInvisible(e.what()) << "\n";
  }
  return zpx_sim::exitStatusAfterStop(kUsageError);
}

// controller-sim: runs the backup-restore module in a simulated controller,
// scripted by scenario files, each in a controller of its own. Exit status:
// the worst of the scenarios': 0 every expectation held, 1 one failed, 2
// usage or scenario error (a state folder in use by another run too), 128+N
// signal N stopped the run.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "archive/backup_archive.h"
#include "events/interruption.h"
#include "language/scenario.h"
#include "suite.h"
#include "text/text.h"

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

// A file that cannot be written is refused before anything runs. With
// `keepMade`, a file made to find out stays, empty; without, it is removed
// again, so that a run that ends before writing leaves none.
bool writable(const std::string& path, const char* what, bool keepMade) {
  if (path.empty()) return true;
  std::error_code error;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, error));
  if (std::ofstream(path, std::ios::app)) {
    if (!existed && !keepMade) std::filesystem::remove(path, error);
    return true;
  }
  std::cerr << "controller-sim: cannot write the " << what << " " << zpx_sim::escapeInvisible(path)
            << ": " << std::strerror(errno) << "\n";
  return false;
}

// The long option that a misspelt one was most likely meant as: a slip of
// the keyboard away, as the scenario commands' "did you mean" takes it; empty
// when none is that near.
std::string nearestOption(const CLI::App& app, std::string word) {
  word = word.substr(0, word.find('='));
  word.erase(0, word.find_first_not_of('-'));
  std::string nearest;
  std::size_t best = 0;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      const std::size_t edits = zpx_sim::editDistance(word, name);
      if (edits <= zpx_sim::slipsAllowed(name.size()) && (nearest.empty() || edits < best)) {
        nearest = "--" + name;
        best = edits;
      }
    }
  }
  return nearest;
}

// An argument that no option takes: said with the option most likely meant.
std::string unknownArgument(const CLI::App& app) {
  const std::vector<std::string> extras = app.remaining();
  std::string word = extras.empty() ? std::string() : extras.front();
  for (const std::string& extra : extras) {
    if (!extra.empty() && extra[0] == '-') {
      word = extra;
      break;
    }
  }
  std::string out = "controller-sim: unknown option " + zpx_sim::quoteText(word);
  const std::string meant = nearestOption(app, word);
  if (!meant.empty()) out += "; did you mean '" + meant + "'?";
  return out + " (controller-sim --help lists the options)\n";
}

// The help's option lines: the option and its argument's name, then the
// description, and after it what CLI11 would put between the two (the
// default, the options it excludes).
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    std::string out;
    if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
      out += " " + option->get_type_name();
      if (option->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    }
    return out;
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    std::string out = option->get_description();
    if (option->get_type_size() != 0 && !option->get_default_str().empty()) {
      out += " (default: " + option->get_default_str() + ")";
    }
    if (!option->get_excludes().empty()) {
      std::string names;
      for (const CLI::Option* other : option->get_excludes()) {
        names += (names.empty() ? "" : ", ") + other->get_name();
      }
      out += "; not with " + names;
    }
    return out;
  }
};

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
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version", std::string("controller-sim ") + ZPX_SIM_VERSION);
  app.add_option("--module", options.modulePath, "The module library to load")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--state", options.stateFolder,
                 "State folder (default: a fresh temporary folder, removed at exit); one run at a "
                 "time. With several scenarios, DIR/NAME for each (NAME: its file's name without "
                 ".scn)")
      ->type_name("DIR")
      ->check(nonEmpty("folder"));
  app.add_flag("--keep", options.keep,
               "Keep the temporary state folder and name it on standard error");
  app.add_option("--trace-level", options.traceLevel,
                 "Enable trace levels 1..N (N from 0 to 1000; 0: none)")
      ->type_name("N")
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
  std::uint64_t seed = 0;
  CLI::Option* schedule =
      app.add_option("--schedule", seed,
                     "Run every thread of the run one at a time, the seed SEED choosing which at "
                     "every switch point, waits on a simulated clock; the same seed gives the same "
                     "transcript. With --explore, the first seed")
          ->type_name("SEED")
          ->check(strictInteger(0, 999999999999999999LL))
          ->excludes(diagram);
  app.add_option("--explore", suite.explore,
                 "Run each scenario under N seeds (from --schedule's, else 0, on), stopping at the "
                 "first that fails: its transcript, its seed and the command that replays it; "
                 "exit status 1 then")
      ->type_name("N")
      ->check(strictInteger(1, 1000000000))
      ->excludes(diagram);
  app.add_option("SCENARIO", scenarioPaths,
                 "Scenario files or folders (their *.scn files, in name order), or - for "
                 "standard input")
      ->type_name("")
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
  } catch (const CLI::ExtrasError&) {
    std::cerr << unknownArgument(app);
    return kUsageError;
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }

  if (*schedule) options.schedule = seed;
  // A replay repeats what changes the run.
  if (options.modulePath != ZPX_DEFAULT_MODULE) {
    suite.replayOptions.insert(suite.replayOptions.end(), {"--module", options.modulePath});
  }
  if (options.traceLevel != 3) {
    suite.replayOptions.insert(suite.replayOptions.end(),
                               {"--trace-level", std::to_string(options.traceLevel)});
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
    // The JUnit report is written whatever becomes of the scenarios; the
    // diagram only of a run.
    if (!writable(options.diagramPath, "diagram", false) ||
        !writable(suite.junitPath, "JUnit report", true)) {
      return kUsageError;
    }
    return zpx_sim::exitStatusAfterStop(zpx_sim::runSuite(sources, suite));
  } catch (const std::exception& e) {
    // A path from the command line may be in it.
    std::cerr << "controller-sim: " << zpx_sim::escapeInvisible(e.what()) << "\n";
  }
  return zpx_sim::exitStatusAfterStop(kUsageError);
}

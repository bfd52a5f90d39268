// controller-sim: runs the backup-restore module in a simulated controller,
// scripted by a scenario file. Exit status: 0 every expectation held, 1 one
// failed, 2 usage or scenario error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "demo_scenario.h"
#include "runner.h"
#include "scenario.h"

#ifndef ZPX_DEFAULT_MODULE
#define ZPX_DEFAULT_MODULE ""
#endif
#ifndef ZPX_SIM_VERSION
#define ZPX_SIM_VERSION "0"
#endif

namespace {

constexpr int kUsageError = 2;

bool readScenario(const std::string& path, std::string& text) {
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  zpx::sim::RunOptions options;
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
                 "State folder (default: a fresh temporary folder, removed at exit)");
  app.add_flag("--keep", options.keep, "Keep the temporary state folder");
  app.add_option("--trace-level", options.traceLevel, "Enable trace levels 1..N (0: none)")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  app.add_flag("--quiet", options.quiet, "Print only failures and the summary line");
  app.add_option("SCENARIO", scenarioPath, "Scenario file, or - for standard input");
  app.footer("Exit status: 0 every expectation held, 1 one failed, 2 usage or scenario error.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }

  std::string name = zpx::sim::kDemoScenarioName;
  std::string text = zpx::sim::kDemoScenario;
  if (!scenarioPath.empty()) {
    name = scenarioPath == "-" ? "<stdin>" : scenarioPath;
    if (!readScenario(scenarioPath, text)) {
      std::cerr << "controller-sim: cannot read " << scenarioPath << "\n";
      return kUsageError;
    }
  }
  if (options.modulePath.empty()) {
    std::cerr << "controller-sim: no module library given (--module PATH)\n";
    return kUsageError;
  }

  try {
    const zpx::sim::Scenario scenario = zpx::sim::parseScenario(name, text);
    return zpx::sim::runScenario(scenario, options, stdout);
  } catch (const zpx::sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
  } catch (const zpx::sim::SetupError& e) {
    std::cerr << "controller-sim: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "controller-sim: " << e.what() << "\n";
  }
  return kUsageError;
}

// controller-sim's scenario language with arbitrary text. The parser returns a
// scenario or throws ScenarioError naming the scenario and a line of it
// ("name:line: message"). A scenario it returns is then played against the
// module in a simulated controller, every wait cut to a few milliseconds so
// that a run takes milliseconds. Faults: any other exception, a crash or a
// sanitizer's report, a run that ends other than with 0 or 1, and a temporary
// state folder left behind.
//
// Each run loads and unloads the module library, as controller-sim does. The
// libFuzzer binary (ZPX_FUZZ_RUN_IN_CHILD) plays each run in a child process:
// libFuzzer keeps the coverage counters of every instrumented library it has
// seen and would read those of an unloaded one. Its guidance then comes from
// the parser; the runs are checked all the same.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_target.h"
#include "language/scenario.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;
namespace sim = zpx_sim;

// Longer scenarios are only parsed: a run of this many commands, each waiting
// at most kLongestWait, stays within the fuzzer's time limit.
constexpr std::size_t kMostCommandsRun = 100;
constexpr double kLongestWait = 0.01;

// The folder every run makes its temporary state folder in (TMPDIR), and the
// transcript's destination; made once for the process.
struct Setting {
  Setting() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scenario-fuzz-XXXXXX";
    fuzzCheck(mkdtemp(&pattern[0]) != nullptr, "cannot make a folder for the runs");
    folder = pattern;
    setenv("TMPDIR", folder.c_str(), 1);
    out = std::fopen("/dev/null", "w");
    fuzzCheck(out != nullptr, "cannot open /dev/null");
    options.modulePath = ZPX_FUZZ_MODULE;
    options.quiet = true;
  }
  ~Setting() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  std::FILE* out = nullptr;
  sim::RunOptions options;
};

// The scenario with its transitions' default wait and every `timeout` cut to
// kLongestWait.
sim::Scenario withShortWaits(sim::Scenario scenario) {
  for (sim::Command& command : scenario.commands) {
    if (command.is("timeout")) command.seconds = std::min(command.seconds, kLongestWait);
  }
  sim::Command first = sim::parseCommand("fuzz.scn", 1, "timeout " + std::to_string(kLongestWait),
                                         sim::commandTable());
  scenario.commands.insert(scenario.commands.begin(), first);
  return scenario;
}

Setting& setting() {
  static Setting instance;
  return instance;
}

void runHere(const sim::Scenario& scenario) {
  const Setting& setting = ::setting();
  int status = -1;
  try {
    status = sim::runScenario(withShortWaits(scenario), setting.options, setting.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the run threw: %s\n", e.what());
    fuzzCheck(false, "a run threw");
  }
  fuzzCheck(status == 0 || status == 1, "a run ended other than with 0 or 1");
  fuzzCheck(fs::is_empty(setting.folder), "a run left its temporary state folder behind");
}

void run(const sim::Scenario& scenario) {
#ifdef ZPX_FUZZ_RUN_IN_CHILD
  setting();  // made once, by this process
  std::fflush(nullptr);
  const pid_t child = fork();
  fuzzCheck(child >= 0, "cannot start a child process for the run");
  if (child == 0) {
    runHere(scenario);  // aborts on a fault
    _exit(0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);  // libFuzzer's timers
  fuzzCheck(waited == child, "lost the child process of the run");
  fuzzCheck(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the run failed in its child process");
#else
  runHere(scenario);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  sim::Scenario scenario;
  try {
    scenario = sim::parseScenario("fuzz.scn", text, sim::commandTable());
  } catch (const sim::ScenarioError& e) {
    const std::string prefix = "fuzz.scn:" + std::to_string(e.line()) + ": ";
    fuzzCheck(std::string(e.what()).compare(0, prefix.size(), prefix) == 0,
              "a scenario error does not start with name:line:");
    fuzzCheck(std::string(e.what()).find('\n') == std::string::npos,
              "a scenario error is more than one line");
    fuzzCheck(e.line() >= 1 && e.line() <= lines, "a scenario error names a line not in the text");
    return 0;
  } catch (...) {
    fuzzCheck(false, "the parser threw something other than ScenarioError");
  }
  for (const sim::Command& command : scenario.commands) {
    fuzzCheck(command.line >= 1 && command.line <= lines, "a command names a line not in the text");
  }
  if (scenario.commands.size() <= kMostCommandsRun) run(scenario);
  return 0;
}

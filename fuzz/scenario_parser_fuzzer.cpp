// controller-sim's scenario parser with arbitrary text: it returns a scenario
// or throws ScenarioError naming the scenario and a line of it
// ("name:line: message"); any other exception, or a crash, is a fault.
#include <cstdint>
#include <string>

#include "fuzz_target.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  try {
    const zpx::sim::Scenario scenario = zpx::sim::parseScenario("fuzz.scn", text);
    for (const zpx::sim::Command& command : scenario.commands) {
      fuzzCheck(command.line >= 1 && command.line <= lines,
                "a command names a line not in the text");
    }
  } catch (const zpx::sim::ScenarioError& e) {
    const std::string prefix = "fuzz.scn:" + std::to_string(e.line()) + ": ";
    fuzzCheck(std::string(e.what()).compare(0, prefix.size(), prefix) == 0,
              "a scenario error does not start with name:line:");
    fuzzCheck(e.line() >= 1 && e.line() <= lines, "a scenario error names a line not in the text");
  } catch (...) {
    fuzzCheck(false, "the parser threw something other than ScenarioError");
  }
  return 0;
}

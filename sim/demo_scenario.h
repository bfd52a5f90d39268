// The built-in demo scenario, the text of scenarios/demo.scn.
#pragma once

namespace zpx_sim {

extern const char* const kDemoScenarioName;
extern const char* const kDemoScenario;

}  // namespace zpx_sim

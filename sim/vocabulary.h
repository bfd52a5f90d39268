// The words that the scenario language and the simulated controller share:
// the requests of the configuration server, the calls a scenario can count,
// the module's lifecycle steps and the answers of evaluateState, with the
// names transcripts give them. Servers include this, never the parser.
// Thread-safety: constants and pure functions only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zpx {
namespace sim {

// The clock that every deadline of the simulation is measured on.
using Clock = std::chrono::steady_clock;

enum class Request { kBackup, kRestore, kDelete };
enum class ModuleStep { kRegister, kConnect, kDisconnect, kTerminate };
enum class Call { kUpload, kDownload, kDelete, kBackup, kProperties, kRestore };

// The three answers of evaluateState that a scenario can name.
constexpr std::int32_t kNothingToDo = 0;
constexpr std::int32_t kSomethingToDo = 1;
constexpr std::int32_t kSystemRestartRequired = 4;

// "IDLE", "ARM", "SLEEP" or the number, for transcripts.
std::string kindName(std::int64_t kind);
// "NOTHING_TO_DO", "SOMETHING_TO_DO", "SYSTEM_RESTART_REQUIRED" or the number.
std::string answerName(std::int64_t answer);
const char* requestName(Request request);
const char* moduleStepName(ModuleStep step);
const char* callName(Call call);

}  // namespace sim
}  // namespace zpx

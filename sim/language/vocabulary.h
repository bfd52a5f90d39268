// The words that the scenario language and the simulated controller share:
// the transition kinds and the answers of evaluateState (their numbers are
// the interface's), the requests of the configuration server, the calls a
// scenario can count and the module's lifecycle steps, with the names
// transcripts give them. Servers include this, never the parser.
// Thread-safety: constants and pure functions only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <zel/dvcprx/zpx/ITransitionActionClient.h>

namespace zpx_sim {

// The clock that every deadline of the simulation is measured on.
using Clock = std::chrono::steady_clock;

enum class Request { kBackup, kRestore, kDelete };
enum class ModuleStep { kRegister, kConnect, kDisconnect, kTerminate };

// The transition kinds that have a name: the word a scenario may write for
// the number, and the name transcripts give it.
struct KindName {
  zel::dvcprx::zpx::TransitionKind kind;
  const char* word;
  const char* name;
};
constexpr KindName kKindNames[] = {{zel::dvcprx::zpx::TRANSITION_IDLE, "idle", "IDLE"},
                                   {zel::dvcprx::zpx::TRANSITION_ARM_BACKUP, "arm", "ARM"},
                                   {zel::dvcprx::zpx::TRANSITION_SLEEP, "sleep", "SLEEP"}};

// The answers of evaluateState, by the names scenarios and transcripts use.
struct AnswerName {
  zel::dvcprx::zpx::EvaluationResult answer;
  const char* name;
};
constexpr AnswerName kAnswerNames[] = {
    {zel::dvcprx::zpx::NOTHING_TO_DO, "NOTHING_TO_DO"},
    {zel::dvcprx::zpx::SOMETHING_TO_DO, "SOMETHING_TO_DO"},
    {zel::dvcprx::zpx::SYSTEM_RESTART_REQUIRED, "SYSTEM_RESTART_REQUIRED"}};

// The calls a scenario can count (`expect count`): its word, and the name of
// the call (forwarding/call.h).
struct CountedCall {
  const char* word;
  const char* call;
};
constexpr CountedCall kCountedCalls[] = {
    {"upload", "IBootAndUDServer::uploadFile"},
    {"download", "IBootAndUDServer::downloadFile"},
    {"delete", "IBootAndUDServer::deleteFile"},
    {"backup", "IKepBackupRestoreService::createBackup"},
    {"properties", "IKepBackupRestoreService::requestBackupProperties"},
    {"restore", "IKepBackupRestoreService::restoreBackup"}};

// "IDLE", "ARM", "SLEEP" or the number, for transcripts.
std::string kindName(std::int64_t kind);
// "NOTHING_TO_DO", "SOMETHING_TO_DO", "SYSTEM_RESTART_REQUIRED" or the number.
std::string answerName(std::int64_t answer);
const char* requestName(Request request);
const char* moduleStepName(ModuleStep step);

}  // namespace zpx_sim

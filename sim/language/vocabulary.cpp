/*
 * Turns numbers and enumerators into the names that transcripts show. Kinds and answers are looked
 * up in the header's tables, and a number without an entry is written in decimal, so unknown
 * values stay visible.
 */
#include "language/vocabulary.h"

namespace zpx_sim {

std::string kindName(std::int64_t kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return std::to_string(kind);
}

std::string answerName(std::int64_t answer) {
  for (const AnswerName& a : kAnswerNames) {
    if (a.answer == answer) return a.name;
  }
  return std::to_string(answer);
}

const char* requestName(Request request) {
  switch (request) {
    case Request::kBackup:
      return "backup";
    case Request::kRestore:
      return "restore";
    case Request::kDelete:
      return "delete";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

const char* moduleStepName(ModuleStep step) {
  switch (step) {
    case ModuleStep::kRegister:
      return "register";
    case ModuleStep::kConnect:
      return "connect";
    case ModuleStep::kDisconnect:
      return "disconnect";
    case ModuleStep::kTerminate:
      return "terminate";
  }
  return "?";
}

}  // namespace zpx_sim

// What a transition-action client offers the controller's transition-action
// server. For every controller transition the server asks each registered
// client evaluateState, calls doAction when the answer was SOMETHING_TO_DO,
// and endTransition when the transition is over. The client tells the server
// that its action has finished by running the completion callback.
// Thread-safety: the server calls these on its own threads.
#pragma once

#include <cstdint>

#include <zel/iface/IReference.h>
#include <boost/function.hpp>

namespace zel {
namespace dvcprx {
namespace zpx {

// Code of a controller transition; values other than the named ones occur.
using TransitionKind = std::int32_t;
constexpr TransitionKind TRANSITION_IDLE = 5;
constexpr TransitionKind TRANSITION_ARM_BACKUP = 6;
constexpr TransitionKind TRANSITION_SLEEP = 7;

// Answer of evaluateState.
using EvaluationResult = std::int32_t;
constexpr EvaluationResult NOTHING_TO_DO = 0;
constexpr EvaluationResult SOMETHING_TO_DO = 1;
constexpr EvaluationResult SYSTEM_RESTART_REQUIRED = 4;

// Run once to say that the action of a transition has finished.
using CompletionCallback = boost::function<void()>;

class ITransitionActionClient : public iface::IReference {
 public:
  ~ITransitionActionClient() override = default;

  virtual EvaluationResult evaluateState(TransitionKind kind) = 0;
  virtual void doAction(TransitionKind kind, const CompletionCallback& callback) = 0;
  virtual void endTransition(TransitionKind kind) = 0;
};

}  // namespace zpx
}  // namespace dvcprx
}  // namespace zel

// The simulated servers' calls into the module, as the call lines write them:
// through the wrappers the servers put in front of the module's objects.
#include "controller/call_lines.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "controller/call_counts.h"
#include "events/testing/captured.h"
#include "servers/transition_server.h"

namespace zpx_sim {
namespace {

namespace zpx = zel::dvcprx::zpx;

// A module's client that has something to do, and throws where told.
class Client final : public zpx::ITransitionActionClient {
 public:
  explicit Client(bool throwFromEnd) : throwFromEnd_(throwFromEnd) {}
  zpx::EvaluationResult evaluateState(zpx::TransitionKind) override { return zpx::SOMETHING_TO_DO; }
  // The completion runs before doAction returns, so its line falls between the two lines of the
  // call.
  void doAction(zpx::TransitionKind, const zpx::CompletionCallback& done) override { done(); }
  void endTransition(zpx::TransitionKind) override {
    if (throwFromEnd_) throw std::runtime_error("the module threw");
  }

 private:
  const bool throwFromEnd_;
};

struct Served {
  explicit Served(bool throwFromEnd) {
    // Observers are told in list order: one CallLines writes the line of a call as it is made, the
    // other the line of how it ended, with the counts between them.
    server->observeCallsIn(zel::platform::forwarding::makeObservers(
        {std::make_shared<CallLines>(transcript, CallLines::Part::kCalls), counts,
         std::make_shared<CallLines>(transcript, CallLines::Part::kEndings)}));
    server->registerClient(std::make_shared<Client>(throwFromEnd));
  }
  // Members are initialised in the order they are declared, so this stays above the transcript
  // that writes to its file, and the transcript above the server that takes it.
  Captured out;
  Transcript transcript{out.file(), false, Transcript::Colour::kOff};
  std::shared_ptr<CallCounts> counts = std::make_shared<CallCounts>();
  std::shared_ptr<TransitionServer> server = std::make_shared<TransitionServer>(transcript);
};

TEST(CallsIntoTheModuleTest, AreWrittenAndCountedWithTheirKindsAnswersAndCompletions) {
  Served served(false);
  EXPECT_TRUE(served.server->evaluate(zpx::TRANSITION_ARM_BACKUP));
  EXPECT_EQ(served.server->act(zpx::TRANSITION_ARM_BACKUP, true), 1);
  served.server->end(zpx::TRANSITION_ARM_BACKUP);
  // Three calls give two lines each, and the completion adds a seventh inside doAction's pair. An
  // answer follows the arrow; a call without one ends in "returned".
  EXPECT_EQ(served.out.text(),
            "ta     module: evaluateState(ARM)\n"
            "ta     module: evaluateState(ARM) -> SOMETHING_TO_DO\n"
            "ta     module: doAction(ARM, completion #1)\n"
            "ta     completion #1 (ARM) ran; 1 so far\n"
            "ta     module: doAction(ARM) returned\n"
            "ta     module: endTransition(ARM)\n"
            "ta     module: endTransition(ARM) returned\n");
  // Each count is 1 although each call wrote two lines.
  EXPECT_EQ(served.counts->count("ITransitionActionClient::evaluateState"), 1);
  EXPECT_EQ(served.counts->count("ITransitionActionClient::doAction"), 1);
  EXPECT_EQ(served.counts->count("ITransitionActionClient::endTransition"), 1);
}

TEST(CallsIntoTheModuleTest, AThrowFromTheModuleEndsTheCallWithALineThatSaysWhat) {
  Served served(true);
  // The wrapper's observers see the exception, but it still reaches the caller of end.
  EXPECT_THROW(served.server->end(zpx::TRANSITION_ARM_BACKUP), std::runtime_error);
  // The exception's text stands where an answer would, and no "returned" line follows.
  EXPECT_EQ(served.out.text(),
            "ta     module: endTransition(ARM)\n"
            "ta     module: endTransition(ARM) -> the module threw\n");
  // A call that throws is counted like one that returns.
  EXPECT_EQ(served.counts->count("ITransitionActionClient::endTransition"), 1);
}

}  // namespace
}  // namespace zpx_sim

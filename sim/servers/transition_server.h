// The simulated transition-action server: runs transitions over its
// registered clients and counts the completion callbacks that they run. A
// double on the interface itself: the module's calls to it
// reach it through an observing wrapper, which writes them to the
// transcript; it calls the clients it is given through wrappers of its own
// (observeCallsIn), whose observers write those calls. What it reports about
// itself it writes itself.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/thread_hooks.h"
#include "events/transcript.h"
#include "forwarding/call.h"
#include "forwarding/controller_connector.h"
#include "language/vocabulary.h"

namespace zpx_sim {

class TransitionServer final : public zel::dvcprx::zpx::ITransitionActionServer {
 public:
  // Under the process's thread hooks when it is made (a scheduled run), the
  // wait for the completions runs on their clock.
  explicit TransitionServer(Transcript& transcript);

  // The observers of its calls into the clients registered from now on
  // (forwarding/call.h); nullptr for none. Set before the module is loaded.
  void observeCallsIn(zel::platform::forwarding::ObserversPtr observers);

  void registerClient(std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) override;
  void unregisterClient(std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) override;

  // Each asks every registered client; the module's exceptions pass to the
  // caller. evaluate returns whether some client answered SOMETHING_TO_DO.
  bool evaluate(std::int32_t kind);
  // Returns how many clients were asked to act.
  int act(std::int32_t kind, bool onlyThoseWithSomethingToDo);
  void end(std::int32_t kind);
  // evaluate, act where there is something to do, wait for those completions
  // at most `timeout`, end.
  void transition(std::int32_t kind, std::chrono::duration<double> timeout);

  // From now on a transition waits for no completion: the run is stopping.
  void interrupt();

  // Called by transition() on its thread after its wait for the completions,
  // before it ends the transition (the controller plays a run in steps with
  // it); empty for none.
  void setBeforeEnd(std::function<void()> hook);

  std::optional<std::int32_t> lastAnswer() const;
  int completions() const;
  void dropClients();

 private:
  using ClientPtr = std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient>;
  // A registered client, as the module gave it and as the server calls it
  // (behind the observing wrapper).
  struct Registered {
    ClientPtr client;
    ClientPtr calls;
  };
  std::vector<Registered> clients() const;
  void completed(int transition, std::int32_t kind);

  Transcript& transcript_;
  zel::platform::ThreadHooks* const hooks_;
  mutable std::mutex mutex_;
  std::condition_variable completed_;
  zel::platform::forwarding::ObserversPtr observers_;
  std::vector<Registered> clients_;
  std::vector<Registered> toAct_;  // clients that answered SOMETHING_TO_DO last
  std::optional<std::int32_t> lastAnswer_;
  int transitions_ = 0;  // numbers the doAction calls' callbacks
  int completions_ = 0;
  std::vector<int> completedTransitions_;
  bool interrupted_ = false;
  std::function<void()> beforeEnd_;
};

}  // namespace zpx_sim

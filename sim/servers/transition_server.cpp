/*
 * Plays a transition over the registered clients in three stages: evaluate() asks which have
 * something to do, act() gives them numbered completions, and end() closes it; transition() runs
 * the stages with a bounded wait before the last. A completion returns through completed(), which
 * records its number and wakes that wait. Lists, counters and flags are shared under `mutex_`, but
 * calls into clients are made on copies with the lock released, so a client may register,
 * unregister or complete from inside such a call.
 */
#include "servers/transition_server.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>

#include "active_object/ao_seam.h"
#include "forwarding/controller_connector.h"

namespace zpx_sim {
namespace {

// The scenario's thread plays the transition-action server's thread while it
// is inside the server; its lines say so.
constexpr const char* kThreadName = "ta";

}  // namespace

TransitionServer::TransitionServer(Transcript& transcript)
    : transcript_(transcript), hooks_(zel::platform::ao::threadHooks()) {}

void TransitionServer::observeCallsIn(zel::platform::forwarding::ObserversPtr observers) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_ = std::move(observers);
}

void TransitionServer::registerClient(
    std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both pointers are kept: unregisterClient compares with the one the module gave, while calls go
  // through the observed one. A client registered twice is listed, and asked, twice.
  ClientPtr calls = zel::platform::forwarding::observedBy<
      zel::platform::forwarding::TransitionActionClientWrapper>(client, observers_);
  clients_.push_back({std::move(client), std::move(calls)});
}

void TransitionServer::unregisterClient(
    std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> client) {
  // Let go of after the lock: a wrapper tells its observers as it goes.
  std::vector<Registered> removed;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto isIt = [&client](const Registered& r) { return r.client == client; };
    const auto it = std::find_if(clients_.begin(), clients_.end(), isIt);
    if (it != clients_.end()) {
      removed.push_back(std::move(*it));
      clients_.erase(it);
      found = true;
    }
    // Moves this client's entries to the back and keeps the others in order: taking B out of A, B,
    // C gives A, C, B, and B then goes to `removed`. remove_if would not do, as it leaves the
    // tail's values unspecified.
    const auto acting = std::stable_partition(toAct_.begin(), toAct_.end(),
                                              [&isIt](const Registered& r) { return !isIt(r); });
    std::move(acting, toAct_.end(), std::back_inserter(removed));
    toAct_.erase(acting, toAct_.end());
  }
  if (!found)
    transcript_.note(Party::kTransitionServer, "the client to unregister is not registered");
}

std::vector<TransitionServer::Registered> TransitionServer::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

bool TransitionServer::evaluate(std::int32_t kind) {
  const ThreadRole role(kThreadName);
  transcript_.transitionBegin(kindName(kind));
  const auto all = clients();
  if (all.empty()) transcript_.note(Party::kTransitionServer, "no client is registered");
  std::vector<Registered> toAct;
  for (const auto& client : all) {
    const std::int32_t answer = client.calls->evaluateState(kind);
    // Locked after the client has answered and released before the next is asked. With several
    // clients, `lastAnswer_` ends as the answer of the last one.
    std::lock_guard<std::mutex> lock(mutex_);
    lastAnswer_ = answer;
    if (answer == zel::dvcprx::zpx::SOMETHING_TO_DO) toAct.push_back(client);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaced as a whole at the end: when a client throws, the list of the previous evaluation
  // stays.
  toAct_ = toAct;
  return !toAct.empty();
}

int TransitionServer::act(std::int32_t kind, bool onlyThoseWithSomethingToDo) {
  const ThreadRole role(kThreadName);
  std::vector<Registered> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets = onlyThoseWithSomethingToDo ? toAct_ : clients_;
  }
  if (targets.empty() && !onlyThoseWithSomethingToDo) {
    transcript_.note(Party::kTransitionServer, "no client is registered");
  }
  for (const auto& client : targets) {
    int number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Numbered before doAction, which may run the callback before it returns. After three
      // earlier actions, two clients get #4 and #5.
      number = ++transitions_;
    }
    const zel::dvcprx::zpx::CompletionCallback callback =
        zel::platform::forwarding::NamedCompletion{
            "completion #" + std::to_string(number),
            [this, number, kind] { completed(number, kind); }};
    client.calls->doAction(kind, callback);
  }
  return static_cast<int>(targets.size());
}

void TransitionServer::end(std::int32_t kind) {
  const ThreadRole role(kThreadName);
  for (const auto& client : clients()) client.calls->endTransition(kind);
  transcript_.transitionEnd(kindName(kind));
}

void TransitionServer::transition(std::int32_t kind, std::chrono::duration<double> timeout) {
  const ThreadRole role(kThreadName);
  if (evaluate(kind)) {
    int first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Read before act() draws its numbers: with `transitions_` at 3 and two clients acting, the
      // wait below is for 4 and 5.
      first = transitions_ + 1;
    }
    const int acted = act(kind, true);
    // Counted from the return of act(), so time spent inside doAction does not use up the timeout.
    const auto deadline =
        zel::platform::now(hooks_) + std::chrono::duration_cast<Clock::duration>(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = zel::platform::waitUntil(
        hooks_, lock, completed_, deadline,
        [&] {
          if (interrupted_) return true;
          // Looks for the numbers and not for a count: a late completion of an earlier transition
          // does not stand in for one of these, and one that ran during act() is already recorded.
          for (int n = first; n < first + acted; ++n) {
            if (std::find(completedTransitions_.begin(), completedTransitions_.end(), n) ==
                completedTransitions_.end()) {
              return false;
            }
          }
          return true;
        },
        "waits for the completions");
    // Copied under the lock, which is released before the hook runs, so the hook may call this
    // server's methods.
    const bool interrupted = interrupted_;
    const std::function<void()> beforeEnd = beforeEnd_;
    lock.unlock();
    if (interrupted) {
      transcript_.note(Party::kTransitionServer,
                       "the run is stopping; the transition ends without waiting");
    } else if (!done) {
      std::ostringstream seconds;
      seconds << timeout.count();
      transcript_.note(Party::kTransitionServer, "no completion within " + seconds.str() +
                                                     " s; the transition ends without it");
    }
    if (beforeEnd) beforeEnd();
  }
  end(kind);
}

void TransitionServer::setBeforeEnd(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  beforeEnd_ = std::move(hook);
}

void TransitionServer::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex the waiter holds while it tests its predicate, so the wake-up cannot
    // slip in between the test and the sleep.
    interrupted_ = true;
  }
  completed_.notify_all();
}

void TransitionServer::completed(int transition, std::int32_t kind) {
  int count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = ++completions_;
    // A callback run twice raises the count twice, but the wait needs its number once.
    completedTransitions_.push_back(transition);
  }
  transcript_.completion(Party::kActiveObject, Party::kTransitionServer,
                         "completion #" + std::to_string(transition) + " (" + kindName(kind) +
                             ") ran; " + std::to_string(count) + " so far");
  completed_.notify_all();
}

std::optional<std::int32_t> TransitionServer::lastAnswer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAnswer_;
}

int TransitionServer::completions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completions_;
}

void TransitionServer::dropClients() {
  std::vector<Registered> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `dropped` is destroyed at the end of the method, so the wrappers it holds go with the mutex
    // free.
    dropped.swap(clients_);
    toAct_.clear();
  }
  if (!dropped.empty()) {
    const ThreadRole role(kThreadName);
    transcript_.note(Party::kTransitionServer,
                     "lets go of " + std::to_string(dropped.size()) + " registered client(s)");
  }
}

}  // namespace zpx_sim

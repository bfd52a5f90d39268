#include "controller/controller.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include <boost/filesystem.hpp>

#include "active_object/ao_seam.h"
#include "controller/ao_thread_names.h"
#include "controller/call_lines.h"
#include "diagnostics/diagnostics_seam.h"
#include "events/interruption.h"
#include "forwarding/controller_connector.h"

namespace zpx_sim {
namespace {

namespace fs = boost::filesystem;
using zel::platform::forwarding::CallObserver;

constexpr std::chrono::seconds kSettleLimit(30);

// Under a scheduled run, every call of the module out of it, every action
// the active objects run, and every call of the transition-action server
// into the module, is a switch point before and after. `only`: the interface
// whose calls it stops at; nullptr for all.
class SwitchPoints final : public CallObserver {
 public:
  explicit SwitchPoints(zel::platform::ThreadHooks* hooks, const char* only = nullptr)
      : hooks_(hooks), only_(only) {}
  void calling(const zel::platform::forwarding::Call& call) override { at(call); }
  void returned(const zel::platform::forwarding::Call& call, const std::string&) override {
    at(call);
  }
  void failed(const zel::platform::forwarding::Call& call, const std::exception_ptr&) override {
    at(call);
  }

 private:
  void at(const zel::platform::forwarding::Call& call) const {
    if (only_ == nullptr || call.of(only_)) zel::platform::switchPoint(hooks_);
  }

  zel::platform::ThreadHooks* const hooks_;
  const char* const only_;
};

// The module reads "TEMP" once, when it is loaded, and builds its local path
// in it; the variable is set before any thread of the simulation starts.
std::string exportTemp(const StateFolder& state) {
  setenv("TEMP", state.temp().c_str(), 1);
  return (fs::path(state.temp()) / "backup.zip").string();
}

// The controller's own observers of the module's calls, then `more`.
zel::platform::forwarding::ObserversPtr observersOf(
    Transcript& transcript, const std::shared_ptr<CallCounts>& calls,
    const std::shared_ptr<PostedCompletions>& posted,
    std::vector<std::shared_ptr<CallObserver>> more) {
  std::vector<std::shared_ptr<CallObserver>> all{std::make_shared<CallLines>(transcript), calls,
                                                 std::make_shared<AoThreadNames>(), posted};
  all.insert(all.end(), more.begin(), more.end());
  if (zel::platform::ThreadHooks* hooks = zel::platform::ao::threadHooks())
    all.push_back(std::make_shared<SwitchPoints>(hooks));
  return zel::platform::forwarding::makeObservers(std::move(all));
}

// The observers of the servers' calls into the module: the line of a call as
// it is made, the counts, and the line of how it ended; under a scheduled run,
// a transition-action call is a switch point between the two lines and the
// call, on both sides. The answers to the monitors are switch points where
// the answer queue runs them.
zel::platform::forwarding::ObserversPtr callsInObserversOf(
    Transcript& transcript, const std::shared_ptr<CallCounts>& calls) {
  std::vector<std::shared_ptr<CallObserver>> all{
      std::make_shared<CallLines>(transcript, CallLines::Part::kCalls), calls};
  if (zel::platform::ThreadHooks* hooks = zel::platform::ao::threadHooks()) {
    all.push_back(std::make_shared<SwitchPoints>(
        hooks, zel::platform::forwarding::op::kEvaluateState.interfaceName));
  }
  all.push_back(std::make_shared<CallLines>(transcript, CallLines::Part::kEndings));
  return zel::platform::forwarding::makeObservers(std::move(all));
}

}  // namespace

Controller::Controller(Transcript& transcript, const std::string& stateFolder, bool keep,
                       int traceLevel, std::vector<std::shared_ptr<CallObserver>> observers)
    : transcript_(transcript),
      state_(stateFolder, keep),
      moduleLocalPath_(exportTemp(state_)),
      lock_((fs::path(state_.locked()) / "backup").string()),
      config_(std::make_shared<ConfigServer>()),
      files_(std::make_shared<FileServer>(transcript, state_.store(), flush())),
      restore_(std::make_shared<RestoreServer>()),
      kep_(std::make_shared<KepServer>(transcript, state_.kep(), state_.settings(), *config_,
                                       flush())),
      transitions_(std::make_shared<TransitionServer>(transcript)),
      actions_(std::make_shared<zel::platform::ao::ActionCounts>()),
      calls_(std::make_shared<CallCounts>()),
      posted_(std::make_shared<PostedCompletions>()),
      records_(transcript),
      platform_(zel::platform::observed(
          zel::platform::PlatformServers{
              config_, transitions_, files_, restore_, kep_,
              zel::platform::ao::countingObjectFactory(
                  actions_,
                  [&transcript](const char* what) {
                    transcript.note(Party::kActiveObject,
                                    what ? std::string("a posted completion threw: ") + what
                                         : std::string("a posted completion threw"));
                  })},
          observersOf(transcript, calls_, posted_, std::move(observers)))) {
  const auto callsIn = callsInObserversOf(transcript, calls_);
  transitions_->observeCallsIn(callsIn);
  kep_->observeCallsIn(callsIn);
  zel::platform::diagnostics::setTraceLevel(traceLevel);
  for (const std::string& line : state_.recovered()) transcript_.line("state: " + line);
}

Controller::~Controller() {
  transitions_->setBeforeEnd({});
  // A kept temporary folder is named on standard error even when quiet: its
  // name is known nowhere else.
  if (state_.temporary() && state_.kept()) {
    std::fprintf(stderr, "controller-sim: state kept in %s\n",
                 escapeInvisible(state_.root()).c_str());
  } else if (state_.kept()) {
    transcript_.line("state kept in " + state_.root());
  }
}

bool Controller::settle() {
  const auto deadline = zel::platform::now(zel::platform::ao::threadHooks()) + kSettleLimit;
  for (;;) {
    const bool kepDone = kep_->answers().waitIdle(deadline);
    const bool aoDone = actions_->waitIdle(deadline);
    if (!kepDone || !aoDone) return false;
    // A completion never makes a request, and an answer posts its completion
    // before it counts as done, so both idle at once is final.
    if (kep_->answers().idle() && actions_->idle()) return true;
  }
}

void Controller::playInSteps(std::function<void()> rested) {
  rested_ = std::move(rested);
  transitions_->setBeforeEnd([this] { rest(); });
}

void Controller::rest() {
  if (!rested_) return;
  // A run that does not come to rest is drawn as it comes; settle, the
  // scenario's command, reports it.
  if (stopRequested() == 0) settle();
  rested_();
}

bool Controller::dropModuleReferences() {
  kep_->answers().stop();
  transitions_->dropClients();
  return actions_->waitIdle(zel::platform::now(zel::platform::ao::threadHooks()) + kSettleLimit);
}

}  // namespace zpx_sim

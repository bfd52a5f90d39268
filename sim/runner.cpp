#include "runner.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "active_object/ao_seam.h"
#include "controller/controller.h"
#include "controller/module_host.h"
#include "events/interruption.h"
#include "events/sequence_diagram.h"
#include "events/transcript.h"
#include "run.h"
#include "scheduler/scheduler.h"

namespace zpx_sim {
namespace {

// Hands each event to the diagram and to the observer, those of them that
// are there.
class BothSinks final : public EventSink {
 public:
  BothSinks(EventSink* first, EventSink* second) : first_(first), second_(second) {}
  void event(const Event& event) override {
    if (first_ != nullptr) first_->event(event);
    if (second_ != nullptr) second_->event(event);
  }

 private:
  EventSink* first_;
  EventSink* second_;
};

// The switch points PCT's change points are spread over: about what a
// command of a committed scenario passes.
constexpr std::uint64_t kStepsPerCommand = 6;

ScheduleOptions scheduleOptions(std::uint64_t seed, const Scenario& scenario) {
  return optionsForSeed(seed, kStepsPerCommand * (scenario.commands.size() + 4));
}

// The scheduled run of `options`, for as long as it lives: its scheduler
// adopts the calling thread and is the process's thread hooks. A run stuck
// under it cannot be got back: it is reported and the process ends (status 1).
class ScheduledRun {
 public:
  ScheduledRun(const RunOptions& options, const Scenario& scenario, Transcript& transcript) {
    if (!options.schedule) return;
    const std::uint64_t seed = *options.schedule;
    const std::string name = scenario.name;
    scheduler_ = std::make_unique<Scheduler>(
        scheduleOptions(seed, scenario), [&transcript, seed, name](const std::string& what) {
          transcript.failure("the run is stuck under --schedule " + std::to_string(seed) + ": " +
                             what);
          std::fflush(stdout);
          std::fprintf(stderr, "controller-sim: %s is stuck under --schedule %llu: %s\n",
                       name.c_str(), static_cast<unsigned long long>(seed), what.c_str());
          std::fflush(stderr);
          std::_Exit(1);
        });
    scheduler_->adopt("main");
    zel::platform::ao::installThreadHooks(scheduler_.get());
  }
  ~ScheduledRun() { end(); }
  ScheduledRun(const ScheduledRun&) = delete;
  ScheduledRun& operator=(const ScheduledRun&) = delete;

  // Waits for the run's other threads to end; the hooks go.
  void end() {
    if (!scheduler_) return;
    scheduler_->leave();
    zel::platform::ao::installThreadHooks(nullptr);
    scheduler_.reset();
  }

 private:
  std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace

std::string scheduleText(std::uint64_t seed, const Scenario& scenario) {
  const ScheduleOptions options = scheduleOptions(seed, scenario);
  if (options.strategy == Strategy::kRandomWalk) return std::to_string(seed) + " (random walk)";
  return std::to_string(seed) + " (PCT, depth " + std::to_string(options.depth) + ", horizon " +
         std::to_string(options.horizon) + " steps)";
}

Run::Run(const Scenario& scenario, const RunOptions& options, Transcript& transcript,
         Controller& controller, const LocalPath& local)
    : scenario_(scenario),
      options_(options),
      transcript_(transcript),
      controller_(controller),
      local_(local) {}

Run::~Run() = default;

int Run::play() {
  transcript_.line("controller-sim: module " + options_.modulePath);
  transcript_.line("controller-sim: state " + controller_.state().root());
  if (options_.schedule) {
    transcript_.line("controller-sim: schedule seed " +
                     scheduleText(*options_.schedule, scenario_));
  }
  try {
    host_ = std::make_unique<ModuleHost>(transcript_, options_.modulePath, kModuleName);
  } catch (const std::exception& e) {
    throw SetupError(e.what());
  }
  transcript_.line("-- loaded; registering and connecting the module");
  const bool ready =
      host_->step(ModuleStep::kRegister, "start") && host_->step(ModuleStep::kConnect, "start");
  if (ready) {
    for (const Command& command : scenario_.commands) {
      if (stopRequested() != 0) break;
      // The scenario's thread hands over between commands, as the
      // controller's threads run on while it does.
      zel::platform::switchPoint(zel::platform::ao::threadHooks());
      controller_.rest();
      transcript_.command(scenario_.name + ":" + std::to_string(command.line), command.source);
      where_ = scenario_.name + ":" + std::to_string(command.line);
      try {
        execute(command);
      } catch (const std::exception& e) {
        transcript_.failure(where_ + ": " + e.what());
      }
    }
  } else {
    transcript_.failure("the module could not be started; the scenario was not played");
  }
  const std::string stoppedAt = where_;
  teardown();
  if (const int signal = stopRequested()) {
    // Not a result: the scenario did not run to its end.
    std::fprintf(stderr, "controller-sim: %s stopped the run at %s; the module was unloaded\n",
                 stopReason(signal).c_str(), stoppedAt.c_str());
    return 128 + signal;
  }
  return summary();
}

void Run::execute(const Command& command) {
  const CommandRow& row = *command.row;
  if (!row.isExpectation()) {
    row.action(*this, command);
    return;
  }
  const Verdict verdict = row.expectation(*this, command);
  // Counted after the evaluation, so an expectation that throws adds a failure but is not counted
  // as checked.
  ++expectations_;
  if (verdict.held) {
    transcript_.expectationHeld();
  } else {
    transcript_.failure(where_ + ": expected " + verdict.expected + ", saw " + verdict.seen);
  }
}

// Undoes the start in reverse: the controller settles, the module is disconnected and terminated,
// and the controller drops its references to it. Only then does host_.reset() close the library,
// since objects from the module need its code to stay loaded.
void Run::teardown() {
  where_ = "end";
  transcript_.line("-- end of scenario; stopping the module");
  settleOrFail();
  controller_.rest();
  if (host_->connected()) host_->step(ModuleStep::kDisconnect, "end");
  if (host_->registered()) host_->step(ModuleStep::kTerminate, "end");
  if (!controller_.dropModuleReferences()) {
    transcript_.failure("end: posted completions still had not run after 30 s");
  }
  controller_.rest();
  // A scenario may end while the path is still locked; this puts the file back.
  if (controller_.localLock().locked()) controller_.localLock().unlock();
  host_.reset();
  transcript_.line("-- unloaded");
}

int Run::summary() {
  const int failures = transcript_.failures();
  // Failures also come from lifecycle steps and throwing commands, so they are not a share of
  // expectations_. Three held expectations and one throwing action give "1 failure(s), 3
  // expectations checked".
  if (failures == 0) {
    transcript_.summary(true, "PASS " + scenario_.name + ": " + std::to_string(expectations_) +
                                  " expectations held");
    return 0;
  }
  transcript_.summary(false, "FAIL " + scenario_.name + ": " + std::to_string(failures) +
                                 " failure(s), " + std::to_string(expectations_) +
                                 " expectations checked");
  return 1;
}

std::string Run::expand(const std::string& text) const {
  return expandPlaceholders(text, local(), controller_.state().root());
}

void Run::settleOrFail() {
  if (!controller_.settle()) transcript_.failure(where_ + ": settle: still busy after 30 s");
}

int runScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out,
                EventSink* observer) {
  nameThread("main");
  SequenceDiagram diagram(scenario.name);
  Transcript transcript(out, options.quiet);
  const bool drawn = !options.diagramPath.empty();
  BothSinks sinks(drawn ? &diagram : nullptr, observer);
  if (drawn || observer != nullptr) transcript.setSink(&sinks);
  // Before the controller, whose servers start their threads under it.
  ScheduledRun scheduled(options, scenario, transcript);
  // The local backup path follows the module's calls from the start.
  const auto local = std::make_shared<LocalPath>();
  std::unique_ptr<Controller> controller;
  try {
    controller = std::make_unique<Controller>(
        transcript, options.stateFolder, options.keep, options.traceLevel,
        std::vector<std::shared_ptr<zel::platform::forwarding::CallObserver>>{local});
  } catch (const StateFolderError& e) {
    throw SetupError(e.what());
  }
  local->set(controller->moduleLocalPath());
  diagram.replace(controller->state().root(), "{state}");
  // A diagram is drawn from a run played in steps, so that the same scenario
  // draws the same diagram on every run.
  if (drawn) {
    diagram.drawInSteps();
    controller->playInSteps([&diagram] { diagram.rested(); });
  }
  // A stop cuts short the wait of a transition; the command loop then ends
  // the run as after its last command.
  int status;
  {
    const StopAction stop([&controller] { controller->transitions().interrupt(); });
    Run run(scenario, options, transcript, *controller, *local);
    status = run.play();
  }
  controller.reset();
  scheduled.end();
  transcript.setSink(nullptr);
  if (drawn) {
    try {
      writeDiagramFile(options.diagramPath, diagram);
    } catch (const std::exception& e) {
      throw SetupError(e.what());
    }
  }
  return status;
}

}  // namespace zpx_sim

#include "runner.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <boost/filesystem.hpp>

#include "backup_archive.h"
#include "controller.h"
#include "diagnostics/diagnostics_seam.h"
#include "file_io.h"
#include "interruption.h"
#include "module_host.h"
#include "records.h"
#include "sequence_diagram.h"
#include "transcript.h"

namespace zpx {
namespace sim {
namespace {

namespace fs = boost::filesystem;
namespace diag = zel::platform::diagnostics;

constexpr const char* kRemoteName = "backup.zip";

const char* onOff(bool on) { return on ? "on" : "off"; }
const char* presence(bool present) { return present ? "present" : "absent"; }

// One run of a scenario in a simulated controller: loads the module, plays
// the commands in order, checks the expectations, stops and unloads.
class Run {
 public:
  Run(const Scenario& scenario, const RunOptions& options, Transcript& transcript,
      Controller& controller)
      : scenario_(scenario), options_(options), transcript_(transcript), controller_(controller) {}

  int play() {
    transcript_.line("controller-sim: module " + options_.modulePath);
    transcript_.line("controller-sim: state " + controller_.state().root());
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

 private:
  void teardown() {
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
    if (controller_.localLock().locked()) controller_.localLock().unlock();
    host_.reset();
    transcript_.line("-- unloaded");
  }

  int summary() {
    const int failures = transcript_.failures();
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

  void settleOrFail() {
    if (!controller_.settle()) transcript_.failure(where_ + ": settle: still busy after 30 s");
  }

  void expect(bool held, const std::string& expected, const std::string& seen) {
    ++expectations_;
    if (held) {
      transcript_.expectationHeld();
    } else {
      transcript_.failure(where_ + ": expected " + expected + ", saw " + seen);
    }
  }

  void expectRecord(const Command& c, RecordKind kind, bool withText) {
    const std::string pattern =
        expandPlaceholders(c.text, controller_.local().get(), controller_.state().root());
    const auto all = controller_.records().all();
    std::string seen;
    int candidates = 0;
    for (const auto& record : all) {
      if (record.kind != kind) continue;
      if (record.code == c.number && (!withText || textMatches(pattern, record.text))) {
        expect(true, "", "");
        return;
      }
      ++candidates;
      if (seen.size() < 2000) seen += "\n    " + describe(record);
    }
    const char* what = kind == RecordKind::kTrace     ? "trace"
                       : kind == RecordKind::kMessage ? "sds message"
                                                      : "sds event";
    std::string expected = std::string(what) + " " + std::to_string(c.number);
    if (withText) expected += " " + quoted(pattern);
    expect(false, expected,
           candidates == 0 ? std::string("no ") + what + " since the last clear" : seen);
  }

  void expectNone(bool traces) {
    std::string seen;
    for (const auto& record : controller_.records().all()) {
      if ((record.kind == RecordKind::kTrace) == traces) seen += "\n    " + describe(record);
    }
    expect(seen.empty(), traces ? "no trace" : "no sds", seen);
  }

  void execute(const Command& c) {
    switch (c.op) {
      case Op::kSerial:
        controller_.config().setSerial(static_cast<std::int32_t>(c.number));
        break;
      case Op::kRequest:
        controller_.config().setRequest(c.request, c.on);
        break;
      case Op::kFileserverDown:
        controller_.files().setDown(static_cast<std::int32_t>(c.number));
        break;
      case Op::kFileserverUp:
        controller_.files().setDown(std::nullopt);
        break;
      case Op::kFileserverRemove:
        controller_.files().remove(kRemoteName);
        break;
      case Op::kKepCreateResult:
        controller_.kep().setCreateResult(static_cast<std::int32_t>(c.number));
        break;
      case Op::kKepPropertiesResult:
        controller_.kep().setPropertiesResult(static_cast<std::int32_t>(c.number));
        break;
      case Op::kKepRestoreResult:
        controller_.kep().setRestoreResult(static_cast<std::int32_t>(c.number));
        break;
      case Op::kKepSerial:
        controller_.kep().setSerialText(c.text);
        break;
      case Op::kKepHold:
        controller_.kep().hold();
        break;
      case Op::kKepRelease:
        controller_.kep().release(static_cast<int>(c.number));
        break;
      case Op::kLocalLock:
        transcript_.note(Party::kScenario, controller_.localLock().lock(controller_.local().get()),
                         "local");
        break;
      case Op::kLocalUnlock:
        transcript_.note(Party::kScenario, controller_.localLock().unlock(), "local");
        break;
      case Op::kSetting:
        writeFile((fs::path(controller_.state().settings()) / c.key).string(), c.text,
                  controller_.flush());
        break;
      case Op::kTraceLevel:
        diag::setTraceLevel(static_cast<std::int32_t>(c.number));
        break;
      case Op::kTimeout:
        timeout_ = std::chrono::duration<double>(c.seconds);
        break;
      case Op::kTransition:
        controller_.transitions().transition(static_cast<std::int32_t>(c.number), timeout_);
        break;
      case Op::kEvaluate:
        controller_.transitions().evaluate(static_cast<std::int32_t>(c.number));
        break;
      case Op::kAct:
        controller_.transitions().act(static_cast<std::int32_t>(c.number), false);
        break;
      case Op::kEnd:
        controller_.transitions().end(static_cast<std::int32_t>(c.number));
        break;
      case Op::kSettle:
        settleOrFail();
        break;
      case Op::kClear:
        controller_.records().clear();
        break;
      case Op::kModule:
        host_->step(c.step, where_);
        break;
      case Op::kExpectAnswer: {
        const auto answer = controller_.transitions().lastAnswer();
        expect(answer && *answer == c.number, answerName(c.number),
               answer ? answerName(*answer) : "no evaluateState answer yet");
        break;
      }
      case Op::kExpectRequest: {
        const bool on = controller_.config().request(c.request);
        expect(on == c.on, std::string(requestName(c.request)) + " request " + onOff(c.on),
               onOff(on));
        break;
      }
      case Op::kExpectRemote: {
        const bool present = controller_.files().holds(kRemoteName);
        expect(present == c.on, std::string("remote ") + presence(c.on), presence(present));
        break;
      }
      case Op::kExpectRemoteValid: {
        std::string seen = "absent";
        bool valid = false;
        if (controller_.files().holds(kRemoteName)) {
          try {
            BackupArchive archive(controller_.files().storedPath(kRemoteName));
            archive.verify();
            valid = true;
          } catch (const std::exception& e) {
            seen = std::string("not a whole backup (") + e.what() + ")";
          }
        }
        expect(valid, "remote valid", seen);
        break;
      }
      case Op::kExpectLocal: {
        const std::string path = controller_.local().get();
        const bool present = fs::exists(path);
        expect(present == c.on, std::string("local ") + presence(c.on) + " (" + quoted(path) + ")",
               presence(present));
        break;
      }
      case Op::kExpectSetting: {
        const std::string path = (fs::path(controller_.state().settings()) / c.key).string();
        const bool present = fs::is_regular_file(path);
        const std::string value = present ? readFile(path) : std::string();
        expect(present && value == c.text, "setting " + c.key + " " + quoted(c.text),
               present ? quoted(value) : "no such setting");
        break;
      }
      case Op::kExpectError: {
        const auto error = controller_.config().lastError();
        expect(error && *error == c.number, "error " + std::to_string(c.number),
               error ? std::to_string(*error) : "no reportBootUDError");
        break;
      }
      case Op::kExpectRestoreInProgress: {
        const bool on = controller_.restore().inProgress();
        expect(on == c.on, std::string("restore-in-progress ") + onOff(c.on), onOff(on));
        break;
      }
      case Op::kExpectCompletions: {
        const int count = controller_.transitions().completions();
        expect(count == c.number, std::to_string(c.number) + " completions", std::to_string(count));
        break;
      }
      case Op::kExpectCount: {
        const int count =
            c.call == Call::kUpload || c.call == Call::kDownload || c.call == Call::kDelete
                ? controller_.files().count(c.call)
                : controller_.kep().count(c.call);
        expect(count == c.number, std::to_string(c.number) + " " + callName(c.call) + " calls",
               std::to_string(count));
        break;
      }
      case Op::kExpectTrace:
        expectRecord(c, RecordKind::kTrace, true);
        break;
      case Op::kExpectSdsMessage:
        expectRecord(c, RecordKind::kMessage, true);
        break;
      case Op::kExpectSdsEvent:
        expectRecord(c, RecordKind::kEvent, false);
        break;
      case Op::kExpectNoTrace:
        expectNone(true);
        break;
      case Op::kExpectNoSds:
        expectNone(false);
        break;
    }
  }

  const Scenario& scenario_;
  const RunOptions& options_;
  Transcript& transcript_;
  Controller& controller_;
  std::unique_ptr<ModuleHost> host_;
  std::string where_ = "start";
  std::chrono::duration<double> timeout_{5.0};
  int expectations_ = 0;
};

}  // namespace

int runScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out) {
  nameThread("main");
  SequenceDiagram diagram(scenario.name);
  Transcript transcript(out, options.quiet);
  const bool drawn = !options.diagramPath.empty();
  if (drawn) transcript.setSink(&diagram);
  std::unique_ptr<Controller> controller;
  try {
    controller = std::make_unique<Controller>(transcript, options.stateFolder, options.keep,
                                              options.traceLevel);
  } catch (const StateFolderError& e) {
    throw SetupError(e.what());
  }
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
    Run run(scenario, options, transcript, *controller);
    status = run.play();
  }
  controller.reset();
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

}  // namespace sim
}  // namespace zpx

#include "runner.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/filesystem.hpp>

#include "active_object/ao_seam.h"
#include "backup_archive.h"
#include "controller.h"
#include "controller_connector/controller_connector_seam.h"
#include "data_management_connector/data_management_connector_seam.h"
#include "diagnostics/diagnostics_seam.h"
#include "kep2i/kep2i_seam.h"
#include "module_host.h"
#include "module_infrastructure/vor2_seam.h"
#include "transcript.h"

namespace zpx {
namespace sim {
namespace {

namespace fs = boost::filesystem;
namespace diag = zel::platform::diagnostics;
namespace vor2 = zel::platform::vor2;

constexpr const char* kRemoteName = "backup.zip";
constexpr std::chrono::seconds kSettleLimit(30);

// Records the module emitted since the last `clear`.
class Records {
 public:
  void add(const diag::Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  std::vector<diag::Record> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<diag::Record> records_;
};

std::string describe(const diag::Record& record) {
  switch (record.kind) {
    case diag::RecordKind::kTrace:
      return "trace " + std::to_string(record.code) + " " + record.function + ": " + record.text;
    case diag::RecordKind::kMessage:
      return "sds message " + std::to_string(record.code) + " " + record.function + ": " +
             record.text;
    case diag::RecordKind::kEvent:
      return "sds event " + std::to_string(record.code) + " " + record.function;
  }
  return "record";
}

const char* onOff(bool on) { return on ? "on" : "off"; }
const char* presence(bool present) { return present ? "present" : "absent"; }

// Makes the local backup file impossible to remove: a non-empty folder takes
// its place (root may remove any file, but nobody removes a non-empty folder
// with a plain remove). Unlocking puts the file back.
class LocalLock {
 public:
  explicit LocalLock(std::string aside) : aside_(std::move(aside)) {}

  std::string lock(const std::string& path) {
    if (!locked_.empty()) return "already locked: " + quoted(locked_);
    hadFile_ = fs::is_regular_file(path);
    fs::remove(aside_);
    if (hadFile_) fs::rename(path, aside_);
    fs::create_directories(path);
    writeFile((fs::path(path) / "in-use").string(), "");
    locked_ = path;
    return std::string("locked ") + quoted(path) + (hadFile_ ? "" : " (no file was there)");
  }

  std::string unlock() {
    if (locked_.empty()) return "nothing is locked";
    fs::remove_all(locked_);
    if (hadFile_) fs::rename(aside_, locked_);
    const std::string text = "unlocked " + quoted(locked_);
    locked_.clear();
    return text;
  }

  bool locked() const { return !locked_.empty(); }

 private:
  std::string aside_;
  std::string locked_;
  bool hadFile_ = false;
};

class Run {
 public:
  Run(const Scenario& scenario, const RunOptions& options, std::FILE* out)
      : scenario_(scenario), options_(options), transcript_(out, options.quiet) {}

  int play() {
    makeStateFolder();
    int status;
    try {
      status = playInState();
    } catch (...) {
      removeStateFolder();
      throw;
    }
    removeStateFolder();
    return status;
  }

 private:
  int playInState() {
    state_ = std::make_unique<StateFolder>(root_);
    // The module reads "TEMP" once, when it is loaded; set before any thread
    // of the sim starts.
    setenv("TEMP", state_->temp.c_str(), 1);
    local_ = std::make_unique<LocalPath>(state_->temp + "/backup.zip");
    lock_ = std::make_unique<LocalLock>((fs::path(state_->locked) / "backup").string());
    config_ = std::make_shared<ConfigServer>(transcript_);
    files_ = std::make_shared<FileServer>(transcript_, *state_, *local_);
    restore_ = std::make_shared<RestoreServer>(transcript_);
    kep_ = std::make_shared<KepServer>(transcript_, *state_, *local_, *config_);
    ta_ = std::make_shared<TransitionServer>(transcript_);
    ao_ = std::make_shared<CountingObjectFactory>(transcript_,
                                                  zel::platform::ao::threadedObjectFactory());
    install();
    int status;
    try {
      status = playLoaded();
    } catch (...) {
      uninstall();
      throw;
    }
    uninstall();
    return status;
  }

  void makeStateFolder() {
    if (!options_.stateFolder.empty()) {
      root_ = fs::absolute(options_.stateFolder).string();
      temporary_ = false;
      try {
        fs::create_directories(root_);
      } catch (const std::exception& e) {
        throw SetupError("cannot make the state folder " + root_ + ": " + e.what());
      }
      return;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(base && *base ? base : "/tmp") / "controller-sim-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw SetupError("cannot make a temporary state folder from " + pattern);
    }
    root_ = pattern;
    temporary_ = true;
  }

  void removeStateFolder() {
    if (temporary_ && !options_.keep) {
      boost::system::error_code ignored;
      fs::remove_all(root_, ignored);
    } else {
      transcript_.line("state kept in " + root_);
    }
  }

  void install() {
    zel::platform::zpx::installConfigServer(config_);
    zel::platform::zpx::installTransitionActionServer(ta_);
    zel::platform::zpx::installBootAndUDServer(files_);
    zel::platform::vots::installRestoreServer(restore_);
    zel::platform::kep2i::installKepServer(kep_);
    zel::platform::ao::installObjectFactory(ao_);
    diag::setTraceLevel(options_.traceLevel);
    diag::setSink([this](const diag::Record& record) {
      records_.add(record);
      transcript_.line("  " + describe(record));
    });
    vor2::setConfirmationListener(
        [this](const std::string& module, vor2::Confirmation confirmation) {
          confirmations_.fetch_add(1);
          lastConfirmation_.store(static_cast<int>(confirmation));
          transcript_.line(std::string("  vor2: ") + vor2::confirmationName(confirmation) + " (" +
                           module + ")");
        });
  }

  void uninstall() {
    vor2::setConfirmationListener({});
    diag::setSink({});
    zel::platform::ao::installObjectFactory(nullptr);
    zel::platform::kep2i::installKepServer(nullptr);
    zel::platform::vots::installRestoreServer(nullptr);
    zel::platform::zpx::installBootAndUDServer(nullptr);
    zel::platform::zpx::installTransitionActionServer(nullptr);
    zel::platform::zpx::installConfigServer(nullptr);
  }

  int playLoaded() {
    transcript_.line("controller-sim: module " + options_.modulePath);
    transcript_.line("controller-sim: state " + root_);
    try {
      host_ = std::make_unique<ModuleHost>(options_.modulePath, kModuleName);
    } catch (const std::exception& e) {
      throw SetupError(e.what());
    }
    transcript_.line("-- loaded; registering and connecting the module");
    const bool ready =
        lifecycle(ModuleStep::kRegister, "start") && lifecycle(ModuleStep::kConnect, "start");
    if (ready) {
      for (const Command& command : scenario_.commands) {
        transcript_.line(scenario_.name + ":" + std::to_string(command.line) + ": " +
                         command.source);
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
    teardown();
    return summary();
  }

  void teardown() {
    where_ = "end";
    transcript_.line("-- end of scenario; stopping the module");
    settle();
    if (connected_) lifecycle(ModuleStep::kDisconnect, "end");
    if (registered_) lifecycle(ModuleStep::kTerminate, "end");
    kep_->stop();
    ta_->dropClients();
    if (!ao_->waitIdle(Clock::now() + kSettleLimit)) {
      transcript_.failure("end: posted completions still had not run after 30 s");
    }
    if (lock_->locked()) lock_->unlock();
    host_.reset();
    transcript_.line("-- unloaded");
  }

  int summary() {
    const int failures = transcript_.failures();
    if (failures == 0) {
      transcript_.always("PASS " + scenario_.name + ": " + std::to_string(expectations_) +
                         " expectations held");
      return 0;
    }
    transcript_.always("FAIL " + scenario_.name + ": " + std::to_string(failures) +
                       " failure(s), " + std::to_string(expectations_) + " expectations checked");
    return 1;
  }

  // Runs one lifecycle step; false when it threw.
  bool lifecycle(ModuleStep step, const std::string& where) {
    static const vor2::Confirmation kConfirmation[] = {
        vor2::Confirmation::kRegister, vor2::Confirmation::kConnect,
        vor2::Confirmation::kDisconnect, vor2::Confirmation::kTerminate};
    const int before = confirmations_.load();
    transcript_.line(std::string("  module: ") + moduleStepName(step) + "Module()");
    try {
      auto& module = host_->module();
      switch (step) {
        case ModuleStep::kRegister:
          module.registerModule();
          registered_ = true;
          break;
        case ModuleStep::kConnect:
          module.connectModule();
          connected_ = true;
          break;
        case ModuleStep::kDisconnect:
          module.disconnectModule();
          connected_ = false;
          break;
        case ModuleStep::kTerminate:
          module.terminateModule();
          registered_ = false;
          connected_ = false;
          break;
      }
    } catch (const std::exception& e) {
      transcript_.failure(where + ": " + moduleStepName(step) + "Module() threw: " + e.what());
      return false;
    }
    const vor2::Confirmation expected = kConfirmation[static_cast<int>(step)];
    if (confirmations_.load() == before || lastConfirmation_.load() != static_cast<int>(expected)) {
      transcript_.failure(where + ": " + moduleStepName(step) + "Module() returned without " +
                          vor2::confirmationName(expected));
    }
    return true;
  }

  void settle() {
    const auto deadline = Clock::now() + kSettleLimit;
    for (;;) {
      const bool kepDone = kep_->waitIdle(deadline);
      const bool aoDone = ao_->waitIdle(deadline);
      if (!kepDone || !aoDone) {
        transcript_.failure(where_ + ": settle: still busy after 30 s");
        return;
      }
      // A completion never makes a request, and an answer posts its
      // completion before it counts as done, so both idle at once is final.
      if (kep_->idle() && ao_->idle()) return;
    }
  }

  void expect(bool held, const std::string& expected, const std::string& seen) {
    ++expectations_;
    if (held) {
      transcript_.line("  ok");
    } else {
      transcript_.failure(where_ + ": expected " + expected + ", saw " + seen);
    }
  }

  void expectRecord(const Command& c, diag::RecordKind kind, bool withText) {
    const std::string pattern = expandPlaceholders(c.text, local_->get(), root_);
    const auto all = records_.all();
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
    const char* what = kind == diag::RecordKind::kTrace     ? "trace"
                       : kind == diag::RecordKind::kMessage ? "sds message"
                                                            : "sds event";
    std::string expected = std::string(what) + " " + std::to_string(c.number);
    if (withText) expected += " " + quoted(pattern);
    expect(false, expected,
           candidates == 0 ? std::string("no ") + what + " since the last clear" : seen);
  }

  void expectNone(bool traces) {
    std::string seen;
    for (const auto& record : records_.all()) {
      if ((record.kind == diag::RecordKind::kTrace) == traces) seen += "\n    " + describe(record);
    }
    expect(seen.empty(), traces ? "no trace" : "no sds", seen);
  }

  void execute(const Command& c) {
    switch (c.op) {
      case Op::kSerial:
        config_->setSerial(static_cast<std::int32_t>(c.number));
        break;
      case Op::kRequest:
        config_->setRequest(c.request, c.on);
        break;
      case Op::kFileserverDown:
        files_->setDown(static_cast<std::int32_t>(c.number));
        break;
      case Op::kFileserverUp:
        files_->setDown(std::nullopt);
        break;
      case Op::kFileserverRemove:
        files_->remove(kRemoteName);
        break;
      case Op::kKepCreateResult:
        kep_->setCreateResult(static_cast<std::int32_t>(c.number));
        break;
      case Op::kKepPropertiesResult:
        kep_->setPropertiesResult(static_cast<std::int32_t>(c.number));
        break;
      case Op::kKepRestoreResult:
        kep_->setRestoreResult(static_cast<std::int32_t>(c.number));
        break;
      case Op::kKepSerial:
        kep_->setSerialText(c.text);
        break;
      case Op::kKepHold:
        kep_->hold();
        break;
      case Op::kKepRelease:
        kep_->release(static_cast<int>(c.number));
        break;
      case Op::kLocalLock:
        transcript_.line("  local: " + lock_->lock(local_->get()));
        break;
      case Op::kLocalUnlock:
        transcript_.line("  local: " + lock_->unlock());
        break;
      case Op::kSetting:
        writeFile((fs::path(state_->settings) / c.key).string(), c.text);
        break;
      case Op::kTraceLevel:
        diag::setTraceLevel(static_cast<std::int32_t>(c.number));
        break;
      case Op::kTimeout:
        timeout_ = std::chrono::duration<double>(c.seconds);
        break;
      case Op::kTransition:
        ta_->transition(static_cast<std::int32_t>(c.number), timeout_);
        break;
      case Op::kEvaluate:
        ta_->evaluate(static_cast<std::int32_t>(c.number));
        break;
      case Op::kAct:
        ta_->act(static_cast<std::int32_t>(c.number), false);
        break;
      case Op::kEnd:
        ta_->end(static_cast<std::int32_t>(c.number));
        break;
      case Op::kSettle:
        settle();
        break;
      case Op::kClear:
        records_.clear();
        break;
      case Op::kModule:
        lifecycle(c.step, where_);
        break;
      case Op::kExpectAnswer: {
        const auto answer = ta_->lastAnswer();
        expect(answer && *answer == c.number, answerName(c.number),
               answer ? answerName(*answer) : "no evaluateState answer yet");
        break;
      }
      case Op::kExpectRequest: {
        const bool on = config_->request(c.request);
        expect(on == c.on, std::string(requestName(c.request)) + " request " + onOff(c.on),
               onOff(on));
        break;
      }
      case Op::kExpectRemote: {
        const bool present = files_->holds(kRemoteName);
        expect(present == c.on, std::string("remote ") + presence(c.on), presence(present));
        break;
      }
      case Op::kExpectLocal: {
        const std::string path = local_->get();
        const bool present = fs::exists(path);
        expect(present == c.on, std::string("local ") + presence(c.on) + " (" + quoted(path) + ")",
               presence(present));
        break;
      }
      case Op::kExpectSetting: {
        const std::string path = (fs::path(state_->settings) / c.key).string();
        const bool present = fs::is_regular_file(path);
        const std::string value = present ? readFile(path) : std::string();
        expect(present && value == c.text, "setting " + c.key + " " + quoted(c.text),
               present ? quoted(value) : "no such setting");
        break;
      }
      case Op::kExpectError: {
        const auto error = config_->lastError();
        expect(error && *error == c.number, "error " + std::to_string(c.number),
               error ? std::to_string(*error) : "no reportBootUDError");
        break;
      }
      case Op::kExpectRestoreInProgress: {
        const bool on = restore_->inProgress();
        expect(on == c.on, std::string("restore-in-progress ") + onOff(c.on), onOff(on));
        break;
      }
      case Op::kExpectCompletions: {
        const int count = ta_->completions();
        expect(count == c.number, std::to_string(c.number) + " completions", std::to_string(count));
        break;
      }
      case Op::kExpectCount: {
        const int count =
            c.call == Call::kUpload || c.call == Call::kDownload || c.call == Call::kDelete
                ? files_->count(c.call)
                : kep_->count(c.call);
        expect(count == c.number, std::to_string(c.number) + " " + callName(c.call) + " calls",
               std::to_string(count));
        break;
      }
      case Op::kExpectTrace:
        expectRecord(c, diag::RecordKind::kTrace, true);
        break;
      case Op::kExpectSdsMessage:
        expectRecord(c, diag::RecordKind::kMessage, true);
        break;
      case Op::kExpectSdsEvent:
        expectRecord(c, diag::RecordKind::kEvent, false);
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
  Transcript transcript_;
  std::string root_;
  bool temporary_ = false;
  std::string where_ = "start";

  std::unique_ptr<StateFolder> state_;
  std::unique_ptr<LocalPath> local_;
  std::unique_ptr<LocalLock> lock_;
  std::shared_ptr<ConfigServer> config_;
  std::shared_ptr<FileServer> files_;
  std::shared_ptr<RestoreServer> restore_;
  std::shared_ptr<KepServer> kep_;
  std::shared_ptr<TransitionServer> ta_;
  std::shared_ptr<CountingObjectFactory> ao_;
  Records records_;
  std::atomic<int> confirmations_{0};
  std::atomic<int> lastConfirmation_{-1};

  std::unique_ptr<ModuleHost> host_;
  bool registered_ = false;
  bool connected_ = false;
  std::chrono::duration<double> timeout_{5.0};
  int expectations_ = 0;
};

}  // namespace

int runScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out) {
  Run run(scenario, options, out);
  return run.play();
}

}  // namespace sim
}  // namespace zpx

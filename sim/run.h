// One run of a scenario in a simulated controller: loads the module, plays
// the commands in order (each by its row of the command table: an action, or
// an expectation that the run counts and reports), stops and unloads.
// What the commands act on is here: the controller, the module host, the
// transcript, the local backup path (which `{local}` stands for) and the
// run's own settings.
// Thread-safety: driven from one thread, the one that plays the scenario.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "controller/controller.h"
#include "controller/local_path.h"
#include "controller/module_host.h"
#include "events/transcript.h"
#include "language/scenario.h"

namespace zpx_sim {

// How the run was asked for (runner.h); Run keeps a reference.
struct RunOptions;

class Run {
 public:
  // `local` follows the module's calls to `controller`'s servers.
  Run(const Scenario& scenario, const RunOptions& options, Transcript& transcript,
      Controller& controller, const LocalPath& local);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Plays the scenario; the exit status of runScenario.
  int play();

  Controller& controller() { return controller_; }
  ModuleHost& host() { return *host_; }
  Transcript& transcript() { return transcript_; }
  // The local path the module last handed to a server.
  std::string local() const { return local_.get(); }
  // `text` with `{local}` and `{state}` replaced by what they stand for.
  std::string expand(const std::string& text) const;
  // "file:line" of the command being run ("start", "end" around them).
  const std::string& where() const { return where_; }

  // How long a transition waits for its completion.
  std::chrono::duration<double> timeout() const { return timeout_; }
  void setTimeout(std::chrono::duration<double> timeout) { timeout_ = timeout; }

  // Waits as `settle` does; a failure when the controller does not come to
  // rest.
  void settleOrFail();

 private:
  void execute(const Command& command);
  void teardown();
  int summary();

  const Scenario& scenario_;
  const RunOptions& options_;
  Transcript& transcript_;
  Controller& controller_;
  const LocalPath& local_;
  std::unique_ptr<ModuleHost> host_;
  std::string where_ = "start";
  std::chrono::duration<double> timeout_{5.0};
  int expectations_ = 0;
};

}  // namespace zpx_sim

// The simulated controller: what a printer controller is made of, as the
// module sees it. It owns the state folder, the simulated servers (each in
// sim/servers/), the counting active-object factory that tells when posted
// completions have run, the capture of the diagnostics records, and their
// installation into the platform stand-ins' seams, from construction until
// destruction: behind forwarding wrappers whose observers write the module's
// calls to the transcript (CallLines), count them (CallCounts), name the
// active objects' threads, read the outcome texts of the posted completions
// (PostedCompletions), and whatever else the host asks for.
//
// The servers hold the module only through the references it hands them (its
// transition-action client and its monitors); dropModuleReferences lets go of
// all of them, before the module is unloaded.
// Thread-safety: one Controller at a time per process (the seams are
// process-wide). The servers may be called from any thread; the Controller's
// own operations run on the command loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "active_object/counting_objects.h"
#include "common/scoped_platform.h"
#include "controller/call_counts.h"
#include "controller/local_lock.h"
#include "controller/posted_completions.h"
#include "controller/records.h"
#include "controller/state_folder.h"
#include "events/transcript.h"
#include "forwarding/call.h"
#include "servers/config_server.h"
#include "servers/file_server.h"
#include "servers/kep_server.h"
#include "servers/restore_server.h"
#include "servers/transition_server.h"

namespace zpx_sim {

class Controller {
 public:
  // `stateFolder` empty: a fresh temporary folder, removed at the end unless
  // `keep`. Sets "TEMP" to the state's tmp folder before any thread of the
  // simulation starts. `observers` are told of the module's calls too, after
  // the controller's own. Throws StateFolderError.
  Controller(Transcript& transcript, const std::string& stateFolder, bool keep, int traceLevel,
             std::vector<std::shared_ptr<zel::platform::forwarding::CallObserver>> observers = {});
  // Removes the servers from the seams; says where the state is when it is
  // kept (a kept temporary folder on standard error, even when quiet).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const StateFolder& state() const { return state_; }
  // Whether files are flushed to disk: only where they outlive the run.
  Flush flush() const { return state_.kept() ? Flush::kToDisk : Flush::kNo; }
  // The local backup path the module builds from "TEMP" when it is loaded.
  const std::string& moduleLocalPath() const { return moduleLocalPath_; }
  LocalLock& localLock() { return lock_; }
  RecordCapture& records() { return records_; }
  // The outcome texts of the completions the module posted.
  const PostedCompletions& posted() const { return *posted_; }

  ConfigServer& config() { return *config_; }
  FileServer& files() { return *files_; }
  RestoreServer& restore() { return *restore_; }
  KepServer& kep() { return *kep_; }
  TransitionServer& transitions() { return *transitions_; }
  // The module's calls so far.
  const CallCounts& calls() const { return *calls_; }

  // Waits until every answer that is not held back and every posted
  // completion has run; false when they are still busy after 30 s.
  bool settle();
  // Plays the run in steps from now on, so that what it does, and the order
  // in which a sequence diagram draws it, is the same on every run of a
  // scenario: at each point of rest (rest(), and a transition's, after its
  // wait for the completions and before it ends) the controller lets every
  // answer that is not held back and every posted completion run, then calls
  // `rested` on the thread that rests. Called before the module is loaded.
  void playInSteps(std::function<void()> rested);
  // In steps, a point of rest: waits as settle does (at most 30 s; not once a
  // stop is requested) and calls `rested`. Otherwise does nothing.
  void rest();
  // Stops the backup-restore server (dropping what it still holds back),
  // lets go of the registered clients and waits for the posted completions;
  // false when they still had not run after 30 s.
  bool dropModuleReferences();

 private:
  Transcript& transcript_;
  StateFolder state_;
  const std::string moduleLocalPath_;
  LocalLock lock_;
  std::shared_ptr<ConfigServer> config_;
  std::shared_ptr<FileServer> files_;
  std::shared_ptr<RestoreServer> restore_;
  std::shared_ptr<KepServer> kep_;
  std::shared_ptr<TransitionServer> transitions_;
  std::shared_ptr<zel::platform::ao::ActionCounts> actions_;
  std::shared_ptr<CallCounts> calls_;
  std::shared_ptr<PostedCompletions> posted_;
  RecordCapture records_;
  std::function<void()> rested_;  // set once, before the module is loaded
  zel::platform::ScopedPlatform platform_;
};

}  // namespace zpx_sim

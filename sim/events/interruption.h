// Stopping a run from outside: Ctrl-C (SIGINT), SIGTERM, SIGHUP and a closed
// standard output (SIGPIPE, seen as EPIPE by the transcript) ask the run to
// stop. The run then ends as it does after its last command (the module is
// stopped and unloaded, a temporary state folder removed unless kept), and
// the program ends with the usual status for the signal.
//
// No signal handler runs: the stop signals are blocked in every thread and a
// watcher thread takes them from a signalfd, records the first and runs the
// stop action, on an ordinary thread.
// Thread-safety: requestStop may be called from any thread, holding any lock;
// the rest from the main thread.
#pragma once

#include <functional>
#include <string>

namespace zpx_sim {

// Blocks the stop signals in the calling thread and starts the watcher; once
// per process, before the run starts and before any other thread is started,
// so that every thread inherits the mask. A signal ignored when the program
// started (as `nohup` and background jobs of scripts do) stays ignored.
// SIGPIPE is ignored from now on: writing to a closed output fails with EPIPE
// instead.
void watchForStop();

// Asks the run to stop; the first request wins. Never blocks.
void requestStop(int signal);

// 0, or the signal that asked the run to stop.
int stopRequested();

// "SIGINT", "SIGTERM", "SIGHUP", or "a closed standard output" for SIGPIPE.
std::string stopReason(int signal);

// While it lives, the watcher runs `action` once when a stop is requested, or
// at once if one already was. `action` runs on the watcher's thread.
class StopAction {
 public:
  explicit StopAction(std::function<void()> action);
  ~StopAction();
  StopAction(const StopAction&) = delete;
  StopAction& operator=(const StopAction&) = delete;
};

// `status` when no stop was requested. Otherwise ends the program by the
// requested signal, with its default action, so that the caller sees it as
// killed by that signal; where the signal was ignored when the program
// started, returns 128 + its number instead.
int exitStatusAfterStop(int status);

}  // namespace zpx_sim

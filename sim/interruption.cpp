/*
 * Carries a stop request from a signal handler to ordinary code. requestStop stores the signal in
 * `requested` and wakes the detached watcher through a pipe, and the watcher runs the action that
 * a living StopAction has registered. watchForStop sets up the pipe before it installs the
 * handlers. exitStatusAfterStop comes last, as it may end the process by the stored signal.
 */
#include "interruption.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zpx_sim {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Leaves 0 once, for the first signal, and is not reset afterwards.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the signal");
int wakeRead = -1;
int wakeWrite = -1;  // non-blocking: a handler never waits
bool ignoredAtStart[NSIG] = {};

// The action and its lock outlive the static destructors: the watcher may
// still wake while the program exits.
struct Action {
  std::mutex mutex;
  std::function<void()> run;  // guarded by mutex
  bool ran = false;           // guarded by mutex
};
Action& action() {
  static Action* const instance = new Action;
  return *instance;
}

// Called by the watcher and by StopAction's constructor; `ran` lets only the first of them run the
// action. The mutex stays locked during the run, so an action that makes or destroys a StopAction
// would deadlock.
void runActionOnce() {
  Action& a = action();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.ran || !a.run || requested.load() == 0) return;
  a.ran = true;
  a.run();
}

extern "C" void onSignal(int signal) { requestStop(signal); }

void watch() {
  for (;;) {
    unsigned char signal = 0;
    const ssize_t got = ::read(wakeRead, &signal, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    runActionOnce();
  }
}

}  // namespace

void watchForStop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("controller-sim: cannot make the stop pipe");
    return;
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  ::fcntl(wakeWrite, F_SETFL, ::fcntl(wakeWrite, F_GETFL) | O_NONBLOCK);
  action();  // made before the watcher can use it
  std::thread(watch).detach();

  for (int signal : kSignals) {
    struct sigaction old {};
    ::sigaction(signal, nullptr, &old);
    // Noted before the handler is replaced, for SIGPIPE too, because exitStatusAfterStop needs the
    // state at the start.
    ignoredAtStart[signal] = old.sa_handler == SIG_IGN;
    if (signal == SIGPIPE) {
      ::signal(SIGPIPE, SIG_IGN);
      continue;
    }
    if (ignoredAtStart[signal]) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

void requestStop(int signal) {
  // A handler may interrupt code that is about to read errno, and write can change it.
  const int savedErrno = errno;
  int expected = 0;
  // Only the request that changes 0 writes, so the pipe gets at most one byte.
  if (requested.compare_exchange_strong(expected, signal) && wakeWrite >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
  }
  errno = savedErrno;
}

int stopRequested() { return requested.load(); }

std::string stopReason(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "a closed standard output";
    default:
      return "signal " + std::to_string(signal);
  }
}

// The inner block frees the mutex before runActionOnce locks it again. If a stop was already
// requested, the action runs here, on the constructing thread.
StopAction::StopAction(std::function<void()> run) {
  {
    Action& a = action();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.run = std::move(run);
    a.ran = false;
  }
  runActionOnce();
}

// Waits for a running action to finish, so what it captured may be destroyed afterwards.
StopAction::~StopAction() {
  Action& a = action();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.run = nullptr;
}

int exitStatusAfterStop(int status) {
  const int signal = requested.load();
  if (signal == 0) return status;
  // Death by a signal skips the flushing that a normal exit does.
  std::fflush(nullptr);
  if (!ignoredAtStart[signal]) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
  }
  // Reached when the signal was ignored at the start: SIGTERM, number 15, gives 143.
  return 128 + signal;
}

}  // namespace zpx_sim

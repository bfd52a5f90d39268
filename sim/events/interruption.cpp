#include "events/interruption.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zpx_sim {
namespace {

// The signals that stop the run; SIGPIPE is ignored instead (see
// watchForStop).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> requested{0};
int signals = -1;  // signalfd for the stop signals not ignored at start
int wake = -1;     // eventfd: a stop requested from inside the program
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

void runActionOnce() {
  Action& a = action();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.ran || !a.run || requested.load() == 0) return;
  a.ran = true;
  a.run();
}

bool record(int signal) {
  int expected = 0;
  return requested.compare_exchange_strong(expected, signal);
}

// The watcher: takes the blocked stop signals from the signalfd and the
// program's own requests from the eventfd, and runs the stop action.
void watch() {
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        record(static_cast<int>(info.ssi_signo));
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
    }
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return;
    runActionOnce();
  }
}

}  // namespace

void watchForStop() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) {
    struct sigaction old {};
    ::sigaction(signal, nullptr, &old);
    ignoredAtStart[signal] = old.sa_handler == SIG_IGN;
    if (!ignoredAtStart[signal]) sigaddset(&set, signal);
  }
  {
    struct sigaction old {};
    ::sigaction(SIGPIPE, nullptr, &old);
    ignoredAtStart[SIGPIPE] = old.sa_handler == SIG_IGN;
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Blocked in this thread before the watcher starts, and so in every thread
  // started from here on: the signals wait in the signalfd for the watcher
  // and are never delivered to a thread.
  const int blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals = blocked == 0 ? ::signalfd(-1, &set, SFD_CLOEXEC) : -1;
  wake = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || wake < 0) {
    std::perror("controller-sim: cannot watch for stop signals");
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (signals >= 0) ::close(signals);
    if (wake >= 0) ::close(wake);
    signals = wake = -1;
    return;
  }
  action();  // made before the watcher can use it
  std::thread(watch).detach();
}

void requestStop(int signal) {
  if (record(signal) && wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  }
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

StopAction::StopAction(std::function<void()> run) {
  {
    Action& a = action();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.run = std::move(run);
    a.ran = false;
  }
  runActionOnce();
}

StopAction::~StopAction() {
  Action& a = action();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.run = nullptr;
}

int exitStatusAfterStop(int status) {
  const int signal = requested.load();
  if (signal == 0) return status;
  std::fflush(nullptr);
  if (!ignoredAtStart[signal]) {
    // The signal itself was taken by the watcher: raise it again, at its
    // default action and unblocked in this thread, which it then ends. The
    // watcher's signalfd is emptied first, so that it cannot take the raised
    // signal as well: an emulator (qemu-user) raises it for the whole
    // process, where the watcher's signalfd would read it before this thread
    // unblocks it, and the program would never end.
    if (signals >= 0) {
      sigset_t none;
      sigemptyset(&none);
      ::signalfd(signals, &none, 0);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return 128 + signal;
}

}  // namespace zpx_sim

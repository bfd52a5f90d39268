// The backup-restore server's answers: each request's answer is queued when
// the request is made and run once, in order, on the server's one worker
// thread (named "kep" in the transcript). A scenario can hold the answers
// back and let them go one by one, in order or in another (the newest, or a
// chosen one, first). Each answer belongs to the connection whose request it
// answers; when that connection is closed, its answers still to come are
// given (the default) or dropped, as the server's policy says.
// Thread-safety: every operation may be called from any thread; the answers
// run on the worker, with no lock held. Under the thread hooks installed when
// it is made (a scheduled run), the worker starts, waits and is joined
// through them, and each answer is a switch point before and after.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_hooks.h"
#include "events/transcript.h"
#include "language/vocabulary.h"
#include "thread_safety/thread_annotations.h"

namespace zpx_sim {

using zel::dvcprx::zpx::CondVar;
using zel::dvcprx::zpx::Mutex;
using zel::dvcprx::zpx::MutexLock;

class AnswerQueue {
 public:
  // Starts the worker. What the queue does with the answers (holding one
  // back, dropping them) is noted on `transcript`.
  explicit AnswerQueue(Transcript& transcript);
  ~AnswerQueue();  // stop()
  AnswerQueue(const AnswerQueue&) = delete;
  AnswerQueue& operator=(const AnswerQueue&) = delete;

  // The number of a connection, for the answers to its requests.
  using ConnectionId = unsigned long long;

  // Queues `run`, the answer `description` names ("backupCreated") to a
  // request on `connection`. An exception from it is a failure of the
  // module, which let it reach the server.
  void enqueue(std::string description, ConnectionId connection, std::function<void()> run);

  // From now on the answers wait.
  void hold();
  // Lets `count` answers go and holds again; 0 ends the hold.
  void release(int count);
  // Lets the `position`-th answer held back (1: the oldest; 0: the newest)
  // go before the others and holds again. Throws std::runtime_error, and
  // lets nothing go, when no answer is held back there.
  void releaseOne(int position);

  // What becomes of the answers still to come on a connection once it is
  // closed: given as if it were open (true, the default) or dropped.
  void setAnswerClosed(bool answer);
  // `connection` was closed (or let go of): under the drop policy its
  // answers not yet given are dropped, with what they hold, and so are those
  // of later requests on it.
  void closed(ConnectionId connection);

  // Whether every answer that is not held back has run.
  bool idle() const;
  // Waits until idle; false on time-out.
  bool waitIdle(Clock::time_point deadline);
  // Drops the answers still queued (and what they hold, the module's
  // monitors) and stops the worker. Later answers are dropped as they come.
  void stop();

 private:
  struct Answer {
    std::string description;
    ConnectionId connection = 0;
    std::function<void()> run;
  };

  bool idleLocked() const ZPX_REQUIRES(mutex_);
  bool mayRun() const ZPX_REQUIRES(mutex_);
  void work() ZPX_EXCLUDES(mutex_);
  // Moves the held-back answer at `position` (0: the newest) to the front of
  // the held ones and lets it go; its description. Throws when there is none.
  std::string letOneGo(int position) ZPX_REQUIRES(mutex_);

  Transcript& transcript_;
  // The process's thread hooks when the queue was made (a scheduled run's).
  zel::platform::ThreadHooks* const hooks_;
  int workerNumber_ = -1;  // the worker's number for the hooks
  mutable Mutex mutex_;
  CondVar changed_;
  std::deque<Answer> queue_ ZPX_GUARDED_BY(mutex_);
  bool held_ ZPX_GUARDED_BY(mutex_) = false;
  int budget_ ZPX_GUARDED_BY(mutex_) = 0;  // answers allowed through while held
  bool busy_ ZPX_GUARDED_BY(mutex_) = false;
  bool stopped_ ZPX_GUARDED_BY(mutex_) = false;
  bool answerClosed_ ZPX_GUARDED_BY(mutex_) = true;
  std::vector<ConnectionId> closed_ ZPX_GUARDED_BY(mutex_);  // the closed connections
  std::thread worker_;
};

}  // namespace zpx_sim

/*
 * Puts counting wrappers around a factory, the active objects it makes and the actions enqueued on
 * them. One shared set of counts and one failure listener pass from the factory to its active
 * objects and on to each action. An action adds to enqueued on entry and to one outcome counter
 * when it has run or is destroyed unrun. waitIdle sleeps on the counts' condition variable until
 * the two sides balance or the deadline passes.
 */
#include "active_object/counting_objects.h"

#include <exception>
#include <utility>

#include <boost/function/function_base.hpp>

#include "active_object/ao_seam.h"
#include "forwarding/active_object.h"

namespace zel {
namespace platform {
namespace ao {
namespace {

using iface::ao::IAction;
using iface::ao::IActiveObject;
using iface::ao::IObjectFactory;
namespace forwarding = platform::forwarding;

// Counts `field` up and wakes the waiters, under the counts' lock so that no
// waiter misses the change.
void finish(ActionCounts& counts, std::atomic<int>& field) {
  dvcprx::zpx::MutexLock lock(counts.mutex);
  ++field;
  counts.changed.signalAll();
}

// An action counted until it has run or is dropped; what it throws stops here.
class CountedAction final : public forwarding::ActionWrapper {
 public:
  CountedAction(std::shared_ptr<IAction> inner, std::shared_ptr<ActionCounts> counts,
                std::shared_ptr<const ActionFailureListener> onFailure)
      : ActionWrapper(std::move(inner)),
        counts_(std::move(counts)),
        onFailure_(std::move(onFailure)) {}
  ~CountedAction() override {
    if (!finished_) finish(*counts_, counts_->dropped);
  }

  void execute() override {
    {
      // Held for the insert alone: the wrapped action runs unlocked, because another counted
      // action finishing or being dropped meanwhile takes this same mutex.
      dvcprx::zpx::MutexLock lock(counts_->mutex);
      counts_->threads.insert(std::this_thread::get_id());
    }
    std::atomic<int>* outcome = &counts_->ran;
    // boost::bad_function_call derives from std::exception, so its handler must come first; after
    // the general one, an empty callback would count as ranFailed.
    try {
      target().execute();
    } catch (const boost::bad_function_call& e) {
      outcome = &counts_->ranEmpty;
      failed(e.what());
    } catch (const std::exception& e) {
      outcome = &counts_->ranFailed;
      failed(e.what());
    } catch (...) {
      outcome = &counts_->ranFailed;
      failed(nullptr);
    }
    // Reached after the listener has returned, so a waiter woken here finds the failure already
    // reported. The flag keeps a repeated run, and later the destructor, from counting this action
    // twice.
    if (!finished_) {
      finished_ = true;
      finish(*counts_, *outcome);
    }
  }

 private:
  void failed(const char* what) noexcept {
    if (!*onFailure_) return;
    try {
      (*onFailure_)(what);
    } catch (...) {
      // A listener that throws is not the action's failure.
    }
  }

  std::shared_ptr<ActionCounts> counts_;
  std::shared_ptr<const ActionFailureListener> onFailure_;
  bool finished_ = false;
};

// Counts what is enqueued, and hands it on counted.
class CountingActiveObject final : public forwarding::ActiveObjectWrapper {
 public:
  CountingActiveObject(std::shared_ptr<IActiveObject> inner, std::shared_ptr<ActionCounts> counts,
                       std::shared_ptr<const ActionFailureListener> onFailure)
      : ActiveObjectWrapper(std::move(inner)),
        counts_(std::move(counts)),
        onFailure_(std::move(onFailure)) {}

  void enqueue(std::shared_ptr<IAction> action) override {
    // Counted before the hand-over; otherwise the action could sit in the inner queue while idle()
    // still held. No signal is needed, since a higher enqueued cannot end a wait.
    ++counts_->enqueued;
    target().enqueue(std::make_shared<CountedAction>(std::move(action), counts_, onFailure_));
  }

 private:
  std::shared_ptr<ActionCounts> counts_;
  std::shared_ptr<const ActionFailureListener> onFailure_;
};

// Makes the inner factory's active objects counting ones.
class CountingFactory final : public forwarding::ObjectFactoryWrapper {
 public:
  CountingFactory(std::shared_ptr<ActionCounts> counts, ActionFailureListener onFailure,
                  std::shared_ptr<IObjectFactory> inner)
      : ObjectFactoryWrapper(std::move(inner)),
        counts_(std::move(counts)),
        onFailure_(std::make_shared<const ActionFailureListener>(std::move(onFailure))) {}

  std::shared_ptr<IActiveObject> createActiveObject() override {
    return std::make_shared<CountingActiveObject>(target().createActiveObject(), counts_,
                                                  onFailure_);
  }

 private:
  std::shared_ptr<ActionCounts> counts_;
  std::shared_ptr<const ActionFailureListener> onFailure_;
};

}  // namespace

// With 3 enqueued, 1 ran, 1 ranFailed and 1 dropped, finished() is 3 and the wait ends. An action
// that calls this waits on itself, as it is not yet counted, and gets false at the deadline.
bool ActionCounts::waitIdle(std::chrono::steady_clock::time_point deadline) const {
  dvcprx::zpx::MutexLock lock(mutex);
  return platform::waitUntil(
      threadHooks(), mutex, changed, deadline, [this] { return idle(); },
      "waits for the posted actions");
}

std::shared_ptr<IObjectFactory> countingObjectFactory(std::shared_ptr<ActionCounts> counts,
                                                      ActionFailureListener onFailure,
                                                      std::shared_ptr<IObjectFactory> inner) {
  // Taken directly rather than through GetObjectFactory, so an installed factory, perhaps itself a
  // counting one, is not wrapped by default.
  if (!inner) inner = threadedObjectFactory();
  return std::make_shared<CountingFactory>(std::move(counts), std::move(onFailure),
                                           std::move(inner));
}

}  // namespace ao
}  // namespace platform
}  // namespace zel

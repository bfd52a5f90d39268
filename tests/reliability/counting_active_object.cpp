/*
 * Wraps the threaded active objects in three layers: the factory wraps each object it creates, the
 * object wraps each action it is given, and the action sorts its own outcome into a counter once
 * it has run. All layers share one CompletionCounts, to which the worker threads write while a
 * test polls it through waitIdle().
 */
#include "reliability/counting_active_object.h"

#include <utility>

#include <boost/function/function_base.hpp>

#include "active_object/ao_seam.h"

namespace zpx_reliability {

namespace ao = zel::iface::ao;

bool CompletionCounts::waitIdle(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (finished() < enqueued.load()) {
    // Checked only after the counts were found unequal, so a zero timeout still returns true when
    // nothing is outstanding.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

namespace {

class CountedAction final : public ao::IAction {
 public:
  CountedAction(std::shared_ptr<ao::IAction> inner, std::shared_ptr<CompletionCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  void execute() override {
    {
      // The set is not atomic and needs the mutex; the lock ends before the action runs, so a long
      // action does not block other threads.
      std::lock_guard<std::mutex> lock(counts_->mutex);
      counts_->threads.insert(std::this_thread::get_id());
    }
    try {
      inner_->execute();
      // Counted after the return, so finished() catches up with enqueued only once the action's
      // effects are done.
      ++counts_->ran;
    } catch (const boost::bad_function_call&) {
      ++counts_->ranEmpty;
    } catch (...) {
      // Swallowed after counting: a throwing action still counts as finished, and the exception
      // does not reach the thread that runs it.
      ++counts_->ranFailed;
    }
  }

 private:
  std::shared_ptr<ao::IAction> inner_;
  std::shared_ptr<CompletionCounts> counts_;
};

class CountingActiveObject final : public ao::IActiveObject {
 public:
  CountingActiveObject(std::shared_ptr<ao::IActiveObject> inner,
                       std::shared_ptr<CompletionCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  void enqueue(std::shared_ptr<ao::IAction> action) override {
    // Must precede the hand-over: a fast worker could otherwise finish first, and waitIdle() could
    // see 0 of 0 and return too early.
    ++counts_->enqueued;
    inner_->enqueue(std::make_shared<CountedAction>(std::move(action), counts_));
  }

 private:
  std::shared_ptr<ao::IActiveObject> inner_;
  std::shared_ptr<CompletionCounts> counts_;
};

class CountingFactory final : public ao::IObjectFactory {
 public:
  explicit CountingFactory(std::shared_ptr<CompletionCounts> counts) : counts_(std::move(counts)) {}
  std::shared_ptr<ao::IActiveObject> createActiveObject() override {
    return std::make_shared<CountingActiveObject>(
        zel::platform::ao::threadedObjectFactory()->createActiveObject(), counts_);
  }

 private:
  std::shared_ptr<CompletionCounts> counts_;
};

}  // namespace

std::shared_ptr<ao::IObjectFactory> countingObjectFactory(
    std::shared_ptr<CompletionCounts> counts) {
  return std::make_shared<CountingFactory>(std::move(counts));
}

}  // namespace zpx_reliability

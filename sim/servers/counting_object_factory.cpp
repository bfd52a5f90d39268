/*
 * Wraps each active object the inner factory creates, and each action enqueued on it, to keep a
 * count of posted work not yet finished. `enqueue` raises the count and the wrapped action lowers
 * it once, after running or when dropped unrun. `waitIdle` sleeps until the count is back at zero.
 * The wrappers hold plain references to the factory, so it must outlive them.
 */
#include "servers/counting_object_factory.h"

#include <string>

namespace zpx {
namespace sim {

namespace {

namespace ao = zel::iface::ao;

}  // namespace

namespace {

class CountingAction final : public ao::IAction {
 public:
  CountingAction(std::shared_ptr<ao::IAction> inner, CountingObjectFactory& factory)
      : inner_(std::move(inner)), factory_(factory) {}
  ~CountingAction() override {
    // Without this, an action discarded by its active object would leave `pending_` above zero and
    // `waitIdle` would run to its deadline.
    if (!ran_) factory_.executed();  // dropped without running
  }

  void execute() override {
    // Exceptions end here, so a throwing completion is still counted as done below and doesn't
    // reach the active object's thread.
    try {
      inner_->execute();
    } catch (const std::exception& e) {
      factory_.transcript().line(std::string("  ao: a posted completion threw: ") + e.what());
    } catch (...) {
      factory_.transcript().line("  ao: a posted completion threw");
    }
    // A second `execute` runs the inner action again but must not lower the count twice for one
    // `enqueued()`.
    if (!ran_) {
      ran_ = true;
      factory_.executed();
    }
  }

 private:
  std::shared_ptr<ao::IAction> inner_;
  CountingObjectFactory& factory_;
  bool ran_ = false;
};

class CountingActiveObject final : public ao::IActiveObject {
 public:
  CountingActiveObject(std::shared_ptr<ao::IActiveObject> inner, CountingObjectFactory& factory)
      : inner_(std::move(inner)), factory_(factory) {}

  void enqueue(std::shared_ptr<ao::IAction> action) override {
    // Counted before the hand-over, as the action may run at once on another thread. A completion
    // that posts another takes the count from 1 to 2 and back to 1, so no waiter sees zero in
    // between.
    factory_.enqueued();
    inner_->enqueue(std::make_shared<CountingAction>(std::move(action), factory_));
  }

 private:
  std::shared_ptr<ao::IActiveObject> inner_;
  CountingObjectFactory& factory_;
};

}  // namespace

std::shared_ptr<ao::IActiveObject> CountingObjectFactory::createActiveObject() {
  return std::make_shared<CountingActiveObject>(inner_->createActiveObject(), *this);
}

void CountingObjectFactory::enqueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
}

void CountingObjectFactory::executed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --pending_;
  changed_.notify_all();
}

bool CountingObjectFactory::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_ <= 0;
}

bool CountingObjectFactory::waitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return pending_ <= 0; });
}

}  // namespace sim
}  // namespace zpx

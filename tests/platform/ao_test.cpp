// Tests of the active-object stand-in: the threaded factory's worker, queue
// and shutdown, and the factory seam.

#include <zel/iface/ao/IObjectFactory.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "active_object/ao_seam.h"
#include "forwarding/active_object.h"

namespace {

using zel::iface::ao::IAction;
using zel::iface::ao::IActiveObject;
using zel::iface::ao::IObjectFactory;
using zel::platform::ao::installObjectFactory;
using zel::platform::ao::threadedObjectFactory;

// Upper limit for waiting on a worker. wait_for returns as soon as the future is ready, so the
// full time is spent only when an action fails to run.
constexpr auto kPatience = std::chrono::seconds(10);

// Turns a callable into an action. Whatever the body throws leaves execute() unchanged and reaches
// the worker, which the test of failing actions relies on.
class FunctionAction final : public zel::iface::ao::IAction {
 public:
  explicit FunctionAction(std::function<void()> body) : body_(std::move(body)) {}
  void execute() override { body_(); }

 private:
  std::function<void()> body_;
};

std::shared_ptr<IAction> action(std::function<void()> body) {
  return std::make_shared<FunctionAction>(std::move(body));
}

std::shared_ptr<IActiveObject> newActiveObject() {
  return threadedObjectFactory()->createActiveObject();
}

// Blocks the worker until opened.
class Gate {
 public:
  // Reads promise_, which must therefore stay declared before opened_. The shared future lets
  // several actions wait for the same opening.
  Gate() : opened_(promise_.get_future().share()) {}
  std::shared_ptr<IAction> waitAction() {
    // The action gets its own copy of the future and refers to no member of the Gate, so it may
    // outlive it. Destroying an unopened Gate also ends the wait, because the promise's destructor
    // makes the state ready.
    auto opened = opened_;
    return action([opened] { opened.wait(); });
  }
  // To be called once per Gate; a second set_value would throw.
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
};

TEST(ActiveObjectTest, RunsActionsInOrderOnOneThreadOfItsOwn) {
  auto object = newActiveObject();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    // The vectors need no lock: only the worker writes them, and the test reads them after the
    // last action, number 99, has fulfilled the promise.
    object->enqueue(action([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == kCount - 1) done.set_value();
    }));
  }
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  ASSERT_FALSE(threads.empty());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  // Together with the check above: all actions ran on one thread, and it was not the test's.
  EXPECT_THAT(threads, ::testing::Each(threads.front()));
}

TEST(ActiveObjectTest, EachActiveObjectHasItsOwnWorker) {
  auto first = newActiveObject();
  auto second = newActiveObject();
  Gate gate;
  // With a shared worker the second object's action would be stuck behind this one and the wait
  // below would time out.
  first->enqueue(gate.waitAction());  // first's worker is busy until the end
  std::promise<void> ran;
  second->enqueue(action([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  // Must come before the objects are destroyed, since destruction waits for the queue and the
  // queue waits for the gate. The check above is an EXPECT, so this line is reached even when it
  // fails.
  gate.open();
}

TEST(ActiveObjectTest, ActionEnqueuedByARunningActionRunsAfterIt) {
  auto object = newActiveObject();
  // A raw pointer, so that the queued action does not become an owner of the object whose queue it
  // is in. It stays valid because object lives until the end of the test.
  IActiveObject* self = object.get();
  std::vector<int> order;
  std::promise<void> done;
  Gate gate;
  object->enqueue(gate.waitAction());  // holds the worker until 1 and 2 are both queued
  // Once the gate opens, this action queues 3 behind the waiting 2 and then records 1, giving 1,
  // 2, 3. If enqueue ran the action on the spot, the result would be 3, 1, 2.
  object->enqueue(action([&] {
    self->enqueue(action([&] {
      order.push_back(3);
      done.set_value();
    }));
    order.push_back(1);
  }));
  object->enqueue(action([&] { order.push_back(2); }));
  gate.open();
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3));
}

TEST(ActiveObjectTest, ActionsFromManyThreadsRunOnceEachInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // One slot per action, at t * 500 + i: action 7 of thread 2 uses slot 1007. A size of exactly 1
  // rules out both lost and repeated runs.
  std::vector<std::vector<int>> runs(kThreads * kPerThread);
  std::vector<std::vector<int>> orderPerProducer(kThreads);
  {
    auto object = newActiveObject();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Only the worker touches these vectors.
          object->enqueue(action([&, t, i] {
            runs[t * kPerThread + i].push_back(1);
            orderPerProducer[t].push_back(i);
          }));
        }
      });
    }
    // The producers use object by reference and have to finish before it goes out of scope.
    for (auto& producer : producers) producer.join();
  }  // destruction drains the queue and joins the worker
  for (const auto& run : runs) ASSERT_EQ(run.size(), 1u);
  for (const auto& order : orderPerProducer) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(order[i], i);
  }
}

TEST(ActiveObjectTest, FailingActionIsReportedAndTheWorkerGoesOn) {
  auto object = newActiveObject();
  std::promise<void> after;
  ::testing::internal::CaptureStderr();
  // An exception derived from std::exception is reported with its text, the thrown int as "unknown
  // exception". The third action shows that the worker survived both.
  object->enqueue(action([] { throw std::runtime_error("disk on fire"); }));
  object->enqueue(action([] { throw 42; }));
  object->enqueue(action([&] { after.set_value(); }));
  // The result is kept and checked later, so that no assertion can leave the test while stderr is
  // still captured.
  const bool ran = after.get_future().wait_for(kPatience) == std::future_status::ready;
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_THAT(errors, ::testing::HasSubstr("active object: action failed: disk on fire\n"));
  EXPECT_THAT(errors, ::testing::HasSubstr("active object: action failed: unknown exception\n"));
}

TEST(ActiveObjectTest, DestructionRunsWhatIsStillQueued) {
  auto object = newActiveObject();
  std::weak_ptr<IActiveObject> watch = object;
  Gate gate;
  std::atomic<int> ran{0};
  constexpr int kQueued = 50;
  object->enqueue(gate.waitAction());
  for (int i = 0; i < kQueued; ++i) object->enqueue(action([&] { ++ran; }));

  // Needs a thread of its own: the reset blocks until the queue is drained, and that waits for the
  // gate this thread opens afterwards.
  std::thread releaser([&] { object.reset(); });
  // Open the gate only once the last reference is gone, so that all the
  // counting actions are still queued when destruction begins.
  while (!watch.expired()) std::this_thread::yield();
  gate.open();
  releaser.join();
  EXPECT_EQ(ran, kQueued);
}

// How an action holding the last reference to its own active object lets go.
enum class LastRelease { kInsideExecute, kWhenTheActionIsDestroyed };

class SelfReleaseTest : public ::testing::TestWithParam<LastRelease> {};

// Forms a cycle, since the object's queue owns the action and the action owns the object. It is
// broken either inside execute() or when the worker destroys the finished action; both drop the
// last reference on the object's own worker thread.
class HoldsItsObject final : public zel::iface::ao::IAction {
 public:
  HoldsItsObject(std::shared_ptr<IActiveObject> object, bool releaseInExecute)
      : object_(std::move(object)), releaseInExecute_(releaseInExecute) {}
  void execute() override {
    if (releaseInExecute_) object_.reset();
  }

 private:
  std::shared_ptr<IActiveObject> object_;
  bool releaseInExecute_;
};

TEST_P(SelfReleaseTest, LastReferenceDroppedOnTheWorkerFinishesTheQueue) {
  const bool inExecute = GetParam() == LastRelease::kInsideExecute;
  // The outcome depends on how the worker and the test thread interleave, so a single round would
  // show little.
  for (int round = 0; round < 300; ++round) {
    // Shared with the last action, which may still be inside set_value when the test moves on to
    // the next round and drops its own share.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    {
      auto object = newActiveObject();
      auto gate = std::make_shared<Gate>();
      object->enqueue(gate->waitAction());
      object->enqueue(std::make_shared<HoldsItsObject>(object, inExecute));
      // Queued behind the releasing action: must still run after the object
      // is gone.
      object->enqueue(action([finished] { finished->set_value(); }));
      // Must happen before the gate opens. Otherwise the releasing action could finish first, and
      // the last reference would be dropped by the test thread.
      object.reset();  // the releasing action now holds the last reference
      gate->open();
    }
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SelfReleaseTest,
                         ::testing::Values(LastRelease::kInsideExecute,
                                           LastRelease::kWhenTheActionIsDestroyed),
                         [](const auto& info) {
                           // These strings become part of the test names, which may contain only
                           // letters, digits and underscores.
                           return info.param == LastRelease::kInsideExecute
                                      ? "InsideExecute"
                                      : "WhenTheActionIsDestroyed";
                         });

// Returns no object, as the test only looks at the count and at which factory is handed out.
class CountingFactory final : public zel::iface::ao::IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject() override {
    ++created;
    return nullptr;
  }
  int created = 0;
};

TEST(ObjectFactoryTest, InstalledFactoryIsHandedOutUntilUninstalled) {
  // Kept for the comparison at the end: uninstalling must bring back this same instance, not
  // merely an equivalent one.
  const auto threaded = IObjectFactory::GetObjectFactory();
  ASSERT_NE(threaded, nullptr);
  EXPECT_EQ(threaded, threadedObjectFactory());

  auto fake = std::make_shared<CountingFactory>();
  installObjectFactory(fake);
  EXPECT_EQ(IObjectFactory::GetObjectFactory(), fake);
  IObjectFactory::GetObjectFactory()->createActiveObject();
  EXPECT_EQ(fake->created, 1);

  installObjectFactory(nullptr);
  EXPECT_EQ(IObjectFactory::GetObjectFactory(), threaded);
}

}  // namespace

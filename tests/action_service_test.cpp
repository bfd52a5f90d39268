// Completion dispatch: ActionService, LoggingAction and NullService.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/function/function_base.hpp>

#include "active_object/ao_seam.h"
#include "service/action_service.h"
#include "support/mocks.h"

namespace {

using zel::service::ActionService;
using zel::service::LoggingAction;
using zel::service::NullService;
using zpx_test::ManualObjectFactory;

// The factory has to be installed before a test body builds its service, because the service asks
// for its active object while it is constructed. Tests then drive that object by hand through
// factory->last. Uninstalling it afterwards keeps it away from the threaded tests below, which
// need an object with a thread of its own.
class ActionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { zel::platform::ao::installObjectFactory(factory); }
  void TearDown() override { zel::platform::ao::installObjectFactory(nullptr); }
  std::shared_ptr<ManualObjectFactory> factory = std::make_shared<ManualObjectFactory>();
};

TEST_F(ActionServiceTest, AsksTheFactoryOnceAndKeepsNoReferenceToIt) {
  {
    ActionService service;
    EXPECT_EQ(factory->created, 1);
    // The seam gives up its reference here, which leaves the fixture as the one expected owner. A
    // service that had kept the factory would make the count 2.
    zel::platform::ao::installObjectFactory(nullptr);
    EXPECT_EQ(factory.use_count(), 1);
  }
  // Destroying the service releases the active object.
  EXPECT_EQ(factory->last.use_count(), 1);
}

TEST_F(ActionServiceTest, EachPostEnqueuesOneActionAndNeverRunsIt) {
  ActionService service;
  int calls = 0;
  boost::function<void()> callback = [&calls] { ++calls; };
  service.post(callback, "first");
  service.post(callback, "second");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(factory->last->enqueued(), 2);
  EXPECT_EQ(factory->last->queuedTexts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(factory->last->runAll(), 2);
  EXPECT_EQ(calls, 2);
}

TEST_F(ActionServiceTest, PostedActionKeepsItsOwnCopyOfTheCallback) {
  ActionService service;
  int first = 0;
  int second = 0;
  boost::function<void()> callback = [&first] { ++first; };
  service.post(callback, "done");
  // The caller's function is changed and then emptied after the post. If the action referred to it
  // instead of holding a copy, the run would raise bad_function_call and first would stay 0.
  callback = [&second] { ++second; };
  callback.clear();
  factory->last->runAll();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST_F(ActionServiceTest, EmptyCallbackIsEnqueuedAndRaisesBadFunctionCallWhenRun) {
  ActionService service;
  service.post(boost::function<void()>(), "late");
  EXPECT_EQ(factory->last->enqueued(), 1);
  // Caught by hand rather than with EXPECT_THROW because the message is checked as well.
  try {
    factory->last->runOne();
    FAIL() << "expected boost::bad_function_call";
  } catch (const boost::bad_function_call& e) {
    EXPECT_STREQ(e.what(), "call to empty boost::function");
  }
}

TEST(LoggingActionTest, CallbackExceptionsPassToTheCaller) {
  // No queue is involved: execute() is called directly, so the exception reaches whoever runs the
  // action.
  LoggingAction action([] { throw std::runtime_error("boom"); }, "text");
  EXPECT_THROW(action.execute(), std::runtime_error);
}

TEST(NullServiceTest, HasNoBehaviour) {
  NullService service;
  EXPECT_FALSE(service.isActive());
  service.activate();
  EXPECT_FALSE(service.isActive());
}

TEST(ActionServiceThreadedTest, CallbackRunsOnTheActiveObjectsThread) {
  ActionService service;
  std::promise<std::thread::id> ran;
  service.post([&ran] { ran.set_value(std::this_thread::get_id()); }, "done");
  auto future = ran.get_future();
  // Must be an ASSERT: if the callback never ran, the get() below would block forever.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(ActionServiceThreadedTest, EmptyCallbackDoesNotStopTheActiveObject) {
  ActionService service;
  // Queued ahead of the callback that sets the promise, so that one is reached only if the thread
  // outlives the failed call.
  service.post(boost::function<void()>(), "late");
  std::promise<void> ran;
  service.post([&ran] { ran.set_value(); }, "next");
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

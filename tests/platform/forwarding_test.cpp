// The forwarding layer (platform/forwarding): every wrapper hands each
// operation on to its target with its arguments and tells its observers one
// call event, written one way; an observer can make a call fail before it
// reaches the target; what a wrapper hands out is observed too; and the
// stand-ins' getters report their calls the same way.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/dvcprx/vots/Connector.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/Connector.h>
#include <zel/dvcprx/zpx/ITransitionActionClient.h>
#include <zel/iface/kep2i/IBackupCreatedMonitor.h>
#include <zel/iface/kep2i/IBackupPropertiesMonitor.h>
#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IRestoreMonitor.h>
#include <zel/iface/kep2i/IdentificationSet.h>

#include "common/scoped_platform.h"
#include "forwarding/active_object.h"
#include "forwarding/call.h"
#include "forwarding/controller_connector.h"
#include "forwarding/data_management_connector.h"
#include "forwarding/kep2i.h"
#include "support/fakes.h"
#include "support/mocks.h"
#include "support/namespaces.h"

namespace {

namespace fw = zel::platform::forwarding;
using testing::_;
using testing::Return;
using testing::Throw;

// Writes down what it is told, as "calling X", "returned X = V",
// "failed X", "released I [subject]"; throws from calling `failAt`.
class Log final : public fw::CallObserver {
 public:
  // `failAt` is compared with the call's name, which has no argument list:
  // "IBootAndUDServer::deleteFile" matches, "IBootAndUDServer::deleteFile(backup.zip)" would not.
  // The empty default is for a log that only writes down.
  explicit Log(std::string failAt = {}) : failAt_(std::move(failAt)) {}
  void calling(const fw::Call& call) override {
    // Written before the check below, so a log that refuses a call still shows that it was told of
    // it.
    add("calling " + call.text() + (call.subject.empty() ? "" : " on " + call.subject));
    if (call.name() == failAt_) throw std::runtime_error("refused by the observer");
  }
  // An empty value, as for operations that return nothing or hand out an object, leaves out the "
  // = " part.
  void returned(const fw::Call& call, const std::string& value) override {
    add("returned " + call.name() + (value.empty() ? "" : " = " + value));
  }
  // The exception itself is not written down; the tests check its type where it reaches the
  // caller.
  void failed(const fw::Call& call, const std::exception_ptr&) override {
    add("failed " + call.name());
  }
  void released(const char* interfaceName, const std::string& subject) override {
    add(std::string("released ") + interfaceName + (subject.empty() ? "" : " " + subject));
  }
  // Hands over the entries and leaves the log empty, so each check sees only what was added since
  // the one before.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(entries_);
    return out;
  }

 private:
  // Takes the lock for a single entry; the callbacks above do not hold it themselves, as the mutex
  // is not recursive.
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::string failAt_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The mocks and servers() come from MockPlatform. The expectations are set on the mocks, while the
// calls go through wrappers around them that report to `log`.
class ForwardingTest : public ::testing::Test, protected zpx_test::MockPlatform {
 protected:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  fw::ObserversPtr observers = fw::makeObservers({log});
};

// A full double (nothing real behind it) derives from its interface, not from
// the interface's wrapper, so that one missing an operation does not compile
// where it would otherwise throw "forwards to nothing" when called.
template <typename Interface, typename... Doubles>
constexpr bool fullDoublesOf() {
  return ((std::is_base_of_v<Interface, Doubles> &&
           !std::is_base_of_v<fw::Forwarding<Interface>, Doubles>)&&...);
}
static_assert(
    fullDoublesOf<zpx::IConfigServer, zpx_test::MockConfigServer, zpx_test::FakeConfigServer>());
static_assert(fullDoublesOf<zpx::ITransitionActionServer, zpx_test::MockTransitionActionServer,
                            zpx_test::FakeTransitionActionServer>());
static_assert(fullDoublesOf<zpx::IBootAndUDServer, zpx_test::MockBootAndUDServer,
                            zpx_test::FakeFileServer>());
static_assert(fullDoublesOf<vots::IRestoreServer, zpx_test::MockRestoreServer,
                            zpx_test::FakeRestoreServer>());
static_assert(fullDoublesOf<kep2i::IKepBackupRestoreService, zpx_test::MockBackupRestoreService,
                            zpx_test::FakeBackupRestoreService>());
static_assert(fullDoublesOf<kep2i::IKepServerConnection, zpx_test::MockKepServerConnection,
                            zpx_test::FakeKepConnection>());
static_assert(fullDoublesOf<kep2i::IKepServer, zpx_test::MockKepServer, zpx_test::FakeKepServer>());
static_assert(fullDoublesOf<ao::IActiveObject, zpx_test::ManualActiveObject>());
static_assert(fullDoublesOf<ao::IObjectFactory, zpx_test::ManualObjectFactory>());

// Every operation of every server, as the observers see it written.
TEST_F(ForwardingTest, EveryOperationReachesItsTargetAndIsWrittenOneWay) {
  const zel::platform::PlatformServers s = zel::platform::observed(servers(), observers);
  EXPECT_CALL(*config, getControllerSerialNumber()).WillOnce(Return(4711));
  EXPECT_CALL(*config, reportBootUDError(7));
  EXPECT_CALL(*config, isBackupRequested()).WillOnce(Return(true));
  EXPECT_CALL(*config, clearBackupRequest());
  EXPECT_CALL(*config, isRestoreRequested()).WillOnce(Return(false));
  EXPECT_CALL(*config, setRestoreRequested(false));
  EXPECT_CALL(*config, isDeleteRequested()).WillOnce(Return(true));
  EXPECT_CALL(*config, setDeleteRequested(true));
  EXPECT_CALL(*transitionServer, registerClient(_));
  EXPECT_CALL(*transitionServer, unregisterClient(_));
  EXPECT_CALL(*fileServer, downloadFile("/tmp/b.zip", "backup.zip"));
  EXPECT_CALL(*fileServer, uploadFile("/tmp/b.zip", "backup.zip"));
  EXPECT_CALL(*fileServer, deleteFile("backup.zip"));
  EXPECT_CALL(*restoreServer, setRestoreInProgress(true));
  EXPECT_CALL(*service, requestBackupProperties("/tmp/b.zip", _));
  EXPECT_CALL(*service, createBackup(1, _));
  EXPECT_CALL(*service, restoreBackup(1, "/tmp/b.zip", _));
  EXPECT_CALL(*connection, close());

  EXPECT_EQ(s.config->getControllerSerialNumber(), 4711);
  s.config->reportBootUDError(7);
  EXPECT_TRUE(s.config->isBackupRequested());
  s.config->clearBackupRequest();
  EXPECT_FALSE(s.config->isRestoreRequested());
  s.config->setRestoreRequested(false);
  EXPECT_TRUE(s.config->isDeleteRequested());
  s.config->setDeleteRequested(true);
  s.transitions->registerClient(nullptr);
  s.transitions->unregisterClient(nullptr);
  s.files->downloadFile("/tmp/b.zip", "backup.zip");
  s.files->uploadFile("/tmp/b.zip", "backup.zip");
  s.files->deleteFile("backup.zip");
  s.restore->setRestoreInProgress(true);
  const auto opened = s.kep->openConnection("Client");
  const auto handed = opened->getBackupRestoreService();
  handed->requestBackupProperties("/tmp/b.zip", nullptr);
  handed->createBackup(1, nullptr);
  handed->restoreBackup(1, "/tmp/b.zip", nullptr);
  opened->close();

  std::vector<std::string> calls;
  for (const std::string& entry : log->take()) {
    if (entry.rfind("calling ", 0) == 0) calls.push_back(entry.substr(8));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "IConfigServer::getControllerSerialNumber()",
                       "IConfigServer::reportBootUDError(7)",
                       "IConfigServer::isBackupRequested()",
                       "IConfigServer::clearBackupRequest()",
                       "IConfigServer::isRestoreRequested()",
                       "IConfigServer::setRestoreRequested(false)",
                       "IConfigServer::isDeleteRequested()",
                       "IConfigServer::setDeleteRequested(true)",
                       "ITransitionActionServer::registerClient()",
                       "ITransitionActionServer::unregisterClient()",
                       "IBootAndUDServer::downloadFile(/tmp/b.zip,backup.zip)",
                       "IBootAndUDServer::uploadFile(/tmp/b.zip,backup.zip)",
                       "IBootAndUDServer::deleteFile(backup.zip)",
                       "IRestoreServer::setRestoreInProgress(true)",
                       "IKepServer::openConnection(Client)",
                       "IKepServerConnection::getBackupRestoreService() on Client",
                       "IKepBackupRestoreService::requestBackupProperties(/tmp/b.zip)",
                       "IKepBackupRestoreService::createBackup(1)",
                       "IKepBackupRestoreService::restoreBackup(1,/tmp/b.zip)",
                       "IKepServerConnection::close() on Client",
                   }));
  // The constants observers test calls by are calls these wrappers make.
  for (const fw::Operation& operation :
       {fw::op::kSetDeleteRequested, fw::op::kDownloadFile, fw::op::kUploadFile,
        fw::op::kDeleteFile, fw::op::kRequestBackupProperties, fw::op::kCreateBackup,
        fw::op::kRestoreBackup}) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
      return call.rfind(operation.name() + "(", 0) == 0;
    })) << operation.name();
  }
}

// The module's own objects, as a server calls them.
class MockClient : public zpx::ITransitionActionClient {
 public:
  MOCK_METHOD(zpx::EvaluationResult, evaluateState, (zpx::TransitionKind), (override));
  MOCK_METHOD(void, doAction, (zpx::TransitionKind, const zpx::CompletionCallback&), (override));
  MOCK_METHOD(void, endTransition, (zpx::TransitionKind), (override));
};
class MockCreated : public kep2i::IBackupCreatedMonitor {
 public:
  MOCK_METHOD(void, backupCreated, (const std::string&, std::int32_t, kep2i::CreateResult),
              (override));
};
class MockProperties : public kep2i::IBackupPropertiesMonitor {
 public:
  MOCK_METHOD(void, propertiesCreated,
              (std::int32_t, const std::shared_ptr<kep2i::IdentificationSet>&, std::int32_t),
              (override));
};
class MockRestored : public kep2i::IRestoreMonitor {
 public:
  MOCK_METHOD(void, backupRestored, (std::int32_t, std::int32_t), (override));
};

// The calls into the module go through the same layer: each reaches the
// module's object, is written one way (a named completion by its name, an
// identification by its serial), and a throw from the module is a failure.
TEST_F(ForwardingTest, CallsIntoTheModuleAreObservedTheSameWay) {
  const auto client = std::make_shared<MockClient>();
  const auto created = std::make_shared<MockCreated>();
  const auto properties = std::make_shared<MockProperties>();
  const auto restored = std::make_shared<MockRestored>();
  int completed = 0;
  EXPECT_CALL(*client, evaluateState(6)).WillOnce(Return(zpx::SOMETHING_TO_DO));
  EXPECT_CALL(*client, doAction(6, _))
      .Times(2)
      .WillRepeatedly([](zpx::TransitionKind, const zpx::CompletionCallback& done) { done(); });
  EXPECT_CALL(*client, endTransition(6)).WillOnce(Throw(std::runtime_error("module threw")));
  EXPECT_CALL(*created, backupCreated("/tmp/b.zip", 0, kep2i::CREATERESULT_NO_ERROR));
  EXPECT_CALL(*properties, propertiesCreated(0, _, 0)).Times(2);
  EXPECT_CALL(*restored, backupRestored(0, 1));

  const auto c = fw::observedBy<fw::TransitionActionClientWrapper>(
      std::shared_ptr<zpx::ITransitionActionClient>(client), observers);
  EXPECT_EQ(c->evaluateState(6), zpx::SOMETHING_TO_DO);
  c->doAction(6, fw::NamedCompletion{"completion #3", [&] { ++completed; }});
  c->doAction(6, [&] { ++completed; });
  EXPECT_THROW(c->endTransition(6), std::runtime_error);
  fw::observedBy<fw::BackupCreatedMonitorWrapper>(
      std::shared_ptr<kep2i::IBackupCreatedMonitor>(created), observers)
      ->backupCreated("/tmp/b.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  const auto p = fw::observedBy<fw::BackupPropertiesMonitorWrapper>(
      std::shared_ptr<kep2i::IBackupPropertiesMonitor>(properties), observers);
  auto identification = std::make_shared<kep2i::IdentificationSet>();
  identification->setSerialnumber("4711");
  p->propertiesCreated(0, identification, 0);
  p->propertiesCreated(0, nullptr, 0);
  fw::observedBy<fw::RestoreMonitorWrapper>(std::shared_ptr<kep2i::IRestoreMonitor>(restored),
                                            observers)
      ->backupRestored(0, 1);

  EXPECT_EQ(completed, 2);
  const std::vector<std::string> log = this->log->take();
  std::vector<std::string> calls;
  for (const std::string& entry : log) {
    if (entry.rfind("released ", 0) != 0) calls.push_back(entry);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "calling ITransitionActionClient::evaluateState(6)",
                       "returned ITransitionActionClient::evaluateState = 1",
                       "calling ITransitionActionClient::doAction(6,completion #3)",
                       "returned ITransitionActionClient::doAction",
                       "calling ITransitionActionClient::doAction(6)",
                       "returned ITransitionActionClient::doAction",
                       "calling ITransitionActionClient::endTransition(6)",
                       "failed ITransitionActionClient::endTransition",
                       "calling IBackupCreatedMonitor::backupCreated(/tmp/b.zip,0,0)",
                       "returned IBackupCreatedMonitor::backupCreated",
                       "calling IBackupPropertiesMonitor::propertiesCreated(0,4711,0)",
                       "returned IBackupPropertiesMonitor::propertiesCreated",
                       "calling IBackupPropertiesMonitor::propertiesCreated(0,0)",
                       "returned IBackupPropertiesMonitor::propertiesCreated",
                       "calling IRestoreMonitor::backupRestored(0,1)",
                       "returned IRestoreMonitor::backupRestored",
                   }));
  // Without observers, the module's object is handed on as it is.
  EXPECT_EQ(fw::observedBy<fw::TransitionActionClientWrapper>(
                std::shared_ptr<zpx::ITransitionActionClient>(client), nullptr),
            client);
}

// A call is tested by an operation's constant, interface and operation both;
// a name written as text is no operation, so a misspelt one cannot compile.
TEST(OperationTest, ACallIsItsOperationAndNoOther) {
  static_assert(!std::is_convertible_v<const char*, fw::Operation>);
  static_assert(!std::is_convertible_v<std::string, fw::Operation>);
  const fw::Call upload("IBootAndUDServer", "uploadFile");
  EXPECT_TRUE(upload.is(fw::op::kUploadFile));
  EXPECT_FALSE(upload.is(fw::op::kDownloadFile));
  EXPECT_FALSE(fw::Call("IKepBackupRestoreService", "uploadFile").is(fw::op::kUploadFile));
  EXPECT_EQ(fw::op::kEnqueue.name(), "IActiveObject::enqueue");
}

TEST_F(ForwardingTest, ObserversHearOfTheValueAndOfAFailureOfTheTarget) {
  fw::ConfigServerWrapper wrapper(config, observers);
  EXPECT_CALL(*config, getControllerSerialNumber()).WillOnce(Return(4711));
  EXPECT_CALL(*config, clearBackupRequest()).WillOnce(Throw(zpx::BootUDException(7)));
  wrapper.getControllerSerialNumber();
  // The exception of the target has to come through the wrapper with its type unchanged.
  EXPECT_THROW(wrapper.clearBackupRequest(), zpx::BootUDException);
  // Each call ends in either "returned" or "failed", and the failed one carries no value.
  EXPECT_EQ(log->take(), (std::vector<std::string>{
                             "calling IConfigServer::getControllerSerialNumber()",
                             "returned IConfigServer::getControllerSerialNumber = 4711",
                             "calling IConfigServer::clearBackupRequest()",
                             "failed IConfigServer::clearBackupRequest",
                         }));
}

// A fault: the call fails where the observer says, before its target, and
// the observers after it never hear of it.
TEST_F(ForwardingTest, AnObserverThatThrowsMakesTheCallFailBeforeItsTarget) {
  auto faulting = std::make_shared<Log>("IBootAndUDServer::deleteFile");
  auto after = std::make_shared<Log>();
  // The order matters: observers are told in the order of this list, so `log` hears of the call
  // before `faulting` refuses it and `after` would come last.
  fw::BootAndUDServerWrapper wrapper(fileServer, fw::makeObservers({log, faulting, after}));
  // Makes the test fail if the call reaches the target in spite of the refusal.
  EXPECT_CALL(*fileServer, deleteFile(_)).Times(0);
  EXPECT_THROW(wrapper.deleteFile("backup.zip"), std::runtime_error);
  // An observer that was told "calling" is also told how the call ended, even when a later
  // observer caused the failure.
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"calling IBootAndUDServer::deleteFile(backup.zip)",
                                      "failed IBootAndUDServer::deleteFile"}));
  // The refusing observer gets no "failed" for its own refusal.
  EXPECT_EQ(faulting->take(),
            std::vector<std::string>{"calling IBootAndUDServer::deleteFile(backup.zip)"});
  EXPECT_TRUE(after->take().empty());
}

TEST_F(ForwardingTest, WhatAServerHandsOutIsObservedUntilItIsLetGo) {
  {
    // The inner block ends the wrapper's life before the log is read, so its release is in the
    // list too.
    fw::KepServerWrapper wrapper(kepServer, observers);
    // Both results are temporaries and die at the end of this statement in reverse order of
    // creation, first the service, then the connection. The wrapper follows at the closing brace,
    // which gives the order of the three "released" entries.
    wrapper.openConnection("Client")->getBackupRestoreService();
  }
  EXPECT_EQ(log->take(), (std::vector<std::string>{
                             "calling IKepServer::openConnection(Client)",
                             "returned IKepServer::openConnection",
                             "calling IKepServerConnection::getBackupRestoreService() on Client",
                             "returned IKepServerConnection::getBackupRestoreService",
                             "released IKepBackupRestoreService",
                             "released IKepServerConnection Client",
                             "released IKepServer",
                         }));
}

TEST_F(ForwardingTest, ActionsEnqueuedOnAnObservedActiveObjectAreObservedAsTheyRun) {
  auto manual = std::make_shared<zpx_test::ManualObjectFactory>();
  fw::ObjectFactoryWrapper factory(manual, observers);
  auto ran = std::make_shared<int>(0);
  class Counting final : public zel::iface::ao::IAction {
   public:
    explicit Counting(std::shared_ptr<int> ran) : ran_(std::move(ran)) {}
    void execute() override { ++*ran_; }

   private:
    std::shared_ptr<int> ran_;
  };
  const auto action = std::make_shared<Counting>(ran);
  const auto object = factory.createActiveObject();
  object->enqueue(action);
  ASSERT_EQ(manual->last->queued(), 1u);
  EXPECT_EQ(manual->last->runAll(), 1);
  EXPECT_EQ(*ran, 1);
  EXPECT_EQ(log->take(), (std::vector<std::string>{
                             "calling IObjectFactory::createActiveObject()",
                             "returned IObjectFactory::createActiveObject",
                             "calling IActiveObject::enqueue()",
                             "returned IActiveObject::enqueue",
                             "calling IAction::execute()",
                             "returned IAction::execute",
                             "released IAction",
                         }));
  // The action as its maker made it, behind any wrappers.
  const fw::ActionWrapper outer(std::make_shared<fw::ActionWrapper>(action, observers));
  EXPECT_EQ(fw::unwrapped(&outer), action.get());
}

TEST(ForwardingWithoutTargetTest, AnOperationNobodyOverridesSaysSo) {
  // Default construction leaves the wrapper without a target. That suits classes that override
  // just the operations they need; the others throw a logic_error naming the interface.
  fw::RestoreServerWrapper nothing;
  try {
    nothing.setRestoreInProgress(true);
    // Reached only if the call above returns normally.
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "IRestoreServer: forwards to nothing");
  }
}

// The getters of the stand-ins tell the getter observers, which can make
// them fail; without observers they are as before.
TEST_F(ForwardingTest, GettersReportTheirCallsAndFailWhereAnObserverSays) {
  // The getters of vots::Connector are reported with their namespace and those of zpx::Connector
  // without it, which keeps the two classes apart in names and logs.
  auto faulting = std::make_shared<Log>("vots::Connector::getRestoreServer");
  {
    // Installs the servers and the getter observers for this block only; its destructor has run
    // before the second platform is installed below.
    const zel::platform::ScopedPlatform platform(servers(), fw::makeObservers({log, faulting}));
    // The getter returns the mock itself: observers given here hear of the getter calls, while the
    // servers handed out are not wrapped.
    EXPECT_EQ(zpx::Connector::getConfigServer(), config);
    EXPECT_THROW(vots::Connector::getRestoreServer(), std::runtime_error);
    EXPECT_EQ(kep2i::IKepServer::Connect(), kepServer);
    EXPECT_EQ(log->take(), (std::vector<std::string>{
                               "calling Connector::getConfigServer()",
                               "returned Connector::getConfigServer",
                               "calling vots::Connector::getRestoreServer()",
                               "failed vots::Connector::getRestoreServer",
                               "calling IKepServer::Connect()",
                               "returned IKepServer::Connect",
                           }));
  }
  const zel::platform::ScopedPlatform platform(servers());
  // The getter that was refused above now succeeds, and the log stays empty since this platform
  // was set up without observers.
  EXPECT_EQ(vots::Connector::getRestoreServer(), restoreServer);
  EXPECT_TRUE(log->take().empty());
}

}  // namespace

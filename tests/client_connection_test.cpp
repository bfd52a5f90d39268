// The client's shape, its connections to the servers and its teardown.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/scoped_platform.h"
#include "controller_connector/controller_connector_seam.h"
#include "data_management_connector/data_management_connector_seam.h"
#include "diagnostics/diagnostics_seam.h"
#include "kep2i/kep2i_seam.h"
#include "support/client_fixture.h"
#include "support/identification.h"
#include "support/namespaces.h"

namespace {

using testing::_;
using testing::InSequence;
using testing::Return;
using testing::Throw;
using zpx_test::ClientTest;

using ClientConnectionTest = ClientTest;

// The client is built here rather than by a fixture helper, so the trace records and the factory
// count checked below come from this one construction.
TEST_F(ClientConnectionTest, NewClientStartsEmptyAndTracesItsConstruction) {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  EXPECT_FALSE(client->isConnected());
  EXPECT_FALSE(client->hasCompletionCallback());
  EXPECT_FALSE(client->isArmedForBackup());
  EXPECT_FALSE(client->isRestartRequired());
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
  // ASSERT and not EXPECT: front() on an empty vector is undefined, so the test must stop here if
  // nothing was traced.
  ASSERT_EQ(records->all().size(), 1u);
  const auto record = records->all().front();
  EXPECT_EQ(record.code, 3);
  EXPECT_EQ(record.text, "ABackupRestoreActionClient constructor");
  EXPECT_EQ(record.function,
            "zel::dvcprx::zpx::ABackupRestoreActionClient::ABackupRestoreActionClient");
  EXPECT_EQ(record.file, "transition_actions/backup_restore/src/backup_restore_action.cpp");
  EXPECT_EQ(factory->created, 1);
}

TEST_F(ClientConnectionTest, DestructorTracesFirstWithItsOwnName) {
  // The temporary shared_ptr is the sole owner, so reset() destroys the client within this
  // statement. The constructor's record is then at index 0 and the destructor's at index 1.
  std::make_shared<zpx::ABackupRestoreActionClient>().reset();
  ASSERT_EQ(records->all().size(), 2u);
  EXPECT_EQ(records->all()[1].text, "ABackupRestoreActionClient destructor");
  EXPECT_EQ(records->all()[1].function,
            "zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient");
}

TEST_F(ClientConnectionTest, ConnectRegistersFirstThenOpensTheNamedConnection) {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  {
    // Expectations set while this object lives must be met in the order they are written. They
    // keep that order after the block ends, which is why connect() can be called outside it.
    InSequence order;
    // The lambda runs inside connect(), so it sees the state between two steps: the client is
    // already handed to the server but holds no connection yet.
    EXPECT_CALL(*transitionServer, registerClient(_)).WillOnce([&](auto registered) {
      EXPECT_EQ(registered.get(), client.get());
      EXPECT_FALSE(client->isConnected());
    });
    EXPECT_CALL(*kepServer, openConnection("BackupRestoreTransitionAction"))
        .WillOnce(Return(connection));
    EXPECT_CALL(*connection, getBackupRestoreService()).WillOnce(Return(service));
  }
  EXPECT_CALL(*connection, close()).Times(0);
  client->connect();
  EXPECT_TRUE(client->isConnected());
  // The backup-restore server reference itself is not kept.
  EXPECT_EQ(kepServer.use_count(), 2);  // this fixture and the seam
}

TEST_F(ClientConnectionTest, DisconnectDropsReferencesClosesThenUnregistersLast) {
  auto client = makeConnectedClient();
  // The counts are taken after connecting and so include the client's own references. A released
  // reference shows as one less than the value stored here.
  const long fileServerOwners = fileServer.use_count();
  const long restoreServerOwners = restoreServer.use_count();
  const long serviceOwners = service.use_count();
  {
    InSequence order;
    // These checks run in the middle of disconnect(). isConnected() is still true because the
    // client lets go of the connection itself only after close() has returned.
    EXPECT_CALL(*connection, close()).WillOnce([&] {
      // The three references are dropped before the connection is closed,
      // and the connection only after.
      EXPECT_EQ(fileServer.use_count(), fileServerOwners - 1);
      EXPECT_EQ(restoreServer.use_count(), restoreServerOwners - 1);
      EXPECT_EQ(service.use_count(), serviceOwners - 1);
      EXPECT_TRUE(client->isConnected());
    });
    EXPECT_CALL(*transitionServer, unregisterClient(_)).WillOnce([&](auto unregistered) {
      EXPECT_EQ(unregistered.get(), client.get());
      EXPECT_FALSE(client->isConnected());
    });
  }
  client->disconnect();
  EXPECT_FALSE(client->isConnected());
}

TEST_F(ClientConnectionTest, SecondConnectRegistersAgainAndReleasesTheFirstConnectionUnclosed) {
  auto client = makeConnectedClient();
  auto second = std::make_shared<testing::NiceMock<zpx_test::MockKepServerConnection>>();
  // The second connection hands out the same service mock, so the two connects differ in the
  // connection object alone.
  ON_CALL(*second, getBackupRestoreService()).WillByDefault(Return(service));
  EXPECT_CALL(*transitionServer, registerClient(_)).Times(1);
  EXPECT_CALL(*kepServer, openConnection("BackupRestoreTransitionAction")).WillOnce(Return(second));
  EXPECT_CALL(*connection, close()).Times(0);
  const long before = connection.use_count();
  client->connect();
  // One owner fewer means the client replaced its reference to the first connection. The fixture
  // still holds that mock, so the Times(0) on close() above can still catch a late call.
  EXPECT_EQ(connection.use_count(), before - 1);
  EXPECT_CALL(*second, close()).Times(1);
  client->disconnect();
}

TEST_F(ClientConnectionTest, DestroyingAConnectedClientNeitherClosesNorUnregisters) {
  auto client = makeConnectedClient();
  EXPECT_CALL(*connection, close()).Times(0);
  EXPECT_CALL(*transitionServer, unregisterClient(_)).Times(0);
  const long before = connection.use_count();
  client.reset();
  // The drop by one shows that the client was really destroyed and released its connection. With
  // another owner left, reset() would destroy nothing and the two Times(0) expectations would
  // prove little.
  EXPECT_EQ(connection.use_count(), before - 1);
}

TEST_F(ClientConnectionTest, ConnectOutsideSharedOwnershipFailsBeforeAnythingIsStored) {
  // A client on the stack has no shared_ptr owner, so obtaining a shared pointer to itself throws
  // std::bad_weak_ptr. The Times(0) expectations show that this happens before registration and
  // before a connection is opened.
  zpx::ABackupRestoreActionClient client;
  EXPECT_CALL(*transitionServer, registerClient(_)).Times(0);
  EXPECT_CALL(*kepServer, openConnection(_)).Times(0);
  EXPECT_THROW(client.connect(), std::bad_weak_ptr);
  EXPECT_FALSE(client.isConnected());
}

TEST_F(ClientConnectionTest, DisconnectWithoutConnectionSkipsCloseAndStillUnregisters) {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  EXPECT_CALL(*transitionServer, unregisterClient(_)).Times(1);
  client->disconnect();
  EXPECT_FALSE(client->isConnected());
}

// One step of connect() fails, or hands out no server. What was done before
// stays done (the client is registered from the first step on), the client
// keeps the references stored up to there and reports itself connected while
// it holds any, and every action then finds or misses its servers by what is
// held, without touching a missing one.
enum class ConnectStep {
  kRegister,
  // This step and the next both uninstall the server. They differ in the seam's switch, which
  // decides whether asking for the missing server throws or returns null.
  kKepServerThrows,
  kKepServerNull,
  kOpenConnection,
  kNoConnection,
  kService,
  kNoService,
  kBootAndUDServerMissing,
  kRestoreServerMissing
};

struct PartialConnectionCase {
  const char* name;
  ConnectStep step;
  // The rows fill these fields by position, and five bools follow one another: throws, connection,
  // service, files, restore. Swapping two of them still compiles, so keep the order here and in
  // the rows the same.
  bool throws;
  // What the client holds afterwards.
  bool connection;
  bool service;
  bool files;
  bool restore;
};

class PartialConnectionTest : public ClientTest,
                              public ::testing::WithParamInterface<PartialConnectionCase> {};

// Each row breaks one step of connect(), compares the references the client then holds with the
// row, and runs a backup, a restore and a deletion on that partly connected client before
// disconnecting it.
TEST_P(PartialConnectionTest, KeepsWhatWasStoredAndEveryActionCopesWithWhatIsMissing) {
  const PartialConnectionCase& c = GetParam();
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  // The owners are counted before connect(), so a rise afterwards is a reference the client
  // stored. The lambdas below capture the mocks by reference and add no owners of their own.
  const long connectionOwners = connection.use_count();
  const long serviceOwners = service.use_count();
  const long filesOwners = fileServer.use_count();
  const long restoreOwners = restoreServer.use_count();
  auto fail = [] { throw std::runtime_error("step failed"); };
  // The expectation is kept by reference so that the kRegister case can add a throwing action.
  // Left without an action it still demands exactly one call, so registration is checked in the
  // other rows too.
  auto& registering = EXPECT_CALL(*transitionServer, registerClient(_));
  switch (c.step) {
    case ConnectStep::kRegister:
      registering.WillOnce([&](auto) { fail(); });
      break;
    case ConnectStep::kKepServerThrows:
      zel::platform::kep2i::installKepServer(nullptr);
      break;
    case ConnectStep::kKepServerNull:
      zel::platform::kep2i::installKepServer(nullptr);
      zel::platform::kep2i::connectReturnsNullWhenMissing(true);
      break;
    case ConnectStep::kOpenConnection:
      EXPECT_CALL(*kepServer, openConnection(_)).WillOnce([&](auto&) {
        // fail() always throws, so the return after it is not reached. It is there to give the
        // lambda the return type the mocked method needs.
        fail();
        return connection;
      });
      break;
    case ConnectStep::kNoConnection:
      EXPECT_CALL(*kepServer, openConnection(_)).WillOnce(Return(nullptr));
      break;
    case ConnectStep::kService:
      EXPECT_CALL(*connection, getBackupRestoreService()).WillOnce([&] {
        fail();
        return service;
      });
      break;
    case ConnectStep::kNoService:
      EXPECT_CALL(*connection, getBackupRestoreService()).WillOnce(Return(nullptr));
      break;
    case ConnectStep::kBootAndUDServerMissing:
      zel::platform::controller_connector::installBootAndUDServer(nullptr);
      break;
    case ConnectStep::kRestoreServerMissing:
      zel::platform::vots::installRestoreServer(nullptr);
      break;
  }
  // Exceptions are caught here so that the seam's switch is reset below and the checks still run
  // in rows where connect() throws.
  const bool threw = [&] {
    try {
      client->connect();
    } catch (const std::exception&) {
      return true;
    }
    return false;
  }();
  // The switch belongs to the seam and not to this test object, so it must be put back or later
  // tests would get null where they expect an exception.
  zel::platform::kep2i::connectReturnsNullWhenMissing(false);
  EXPECT_EQ(threw, c.throws);
  // The owners the seam dropped with an uninstalled server are not the client's.
  const auto held = [](const auto& server, long before, bool uninstalled) {
    // Uninstalling a server removes the seam's own reference, which the last term adds back. With
    // 3 owners before, the seam's gone and none stored by the client, this gives 2 - 3 + 1 = 0. If
    // the client held one, it would give 3 - 3 + 1 = 1.
    return server.use_count() - before + (uninstalled ? 1 : 0);
  };
  EXPECT_EQ(held(connection, connectionOwners, false), c.connection ? 1 : 0);
  EXPECT_EQ(held(service, serviceOwners, false), c.service ? 1 : 0);
  EXPECT_EQ(held(fileServer, filesOwners, c.step == ConnectStep::kBootAndUDServerMissing),
            c.files ? 1 : 0);
  EXPECT_EQ(held(restoreServer, restoreOwners, c.step == ConnectStep::kRestoreServerMissing),
            c.restore ? 1 : 0);
  // A missing connection alone does not make the client disconnected. In the NoConnection row the
  // file and restore servers are still held, so true is expected.
  EXPECT_EQ(client->isConnected(), c.connection || c.service || c.files || c.restore);

  // A backup, a restore and a deletion, each request answered at once.
  zpx_test::CountingCallback done;
  // Both servers are available again from here on. Rows without files still expect no upload and
  // no delete, which shows that the actions use what connect() stored and do not ask the getters
  // again.
  zel::platform::controller_connector::installBootAndUDServer(fileServer);
  zel::platform::vots::installRestoreServer(restoreServer);
  // This serial number matches the identification passed to propertiesCreated() below, so the
  // restore fails for want of a server and not because the backup belongs to another controller.
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  // Creating a backup needs the service, and uploading it needs the file server as well.
  // BootAndUDServerMissing therefore expects one createBackup() and no upload,
  // RestoreServerMissing expects one of each, and NoConnection expects neither.
  EXPECT_CALL(*service, createBackup(1, _)).Times(c.service ? 1 : 0);
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(c.service && c.files ? 1 : 0);
  client->doAction(zpx::TRANSITION_SLEEP, done.callback());
  // The test plays the service's answer itself, and just in the rows where a request was made.
  // Without a service the backup has to complete with no answer.
  if (c.service) {
    client->backupCreated("/tmp/zpx-test/backup.zip", 0, zel::iface::kep2i::CREATERESULT_NO_ERROR);
  }
  client->endTransition(zpx::TRANSITION_SLEEP);
  EXPECT_CALL(*fileServer, downloadFile(_, _)).Times(c.files && c.service ? 1 : 0);
  EXPECT_CALL(*service, requestBackupProperties(_, _)).Times(c.files && c.service ? 1 : 0);
  EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(0);  // no row holds all four
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  // An answer is due just where the properties were requested, which takes both the file server
  // and the service.
  if (c.files && c.service) client->propertiesCreated(0, zpx_test::identification("4711"), 0);
  client->endTransition(zpx::TRANSITION_IDLE);
  // With a deletion requested, the same idle transition that started a restore above now deletes
  // the file instead. That needs the file server alone.
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  EXPECT_CALL(*fileServer, deleteFile(_)).Times(c.files ? 1 : 0);
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  // The completions come in the order of the actions. The backup's text is the same whether or not
  // it could run, the restore fails in each row, and the deletion's text depends on the file
  // server.
  EXPECT_EQ(runCompletions(),
            (std::vector<std::string>{"Backup completed", "restore completed (failed)",
                                      c.files ? "delete completed" : "delete completed (failed)"}));

  // close() is expected according to the connection alone: a client that holds just the file and
  // restore servers has nothing to close, yet disconnect() must still leave it unconnected.
  EXPECT_CALL(*connection, close()).Times(c.connection ? 1 : 0);
  client->disconnect();
  EXPECT_FALSE(client->isConnected());
}

// A step that throws ends connect(), so the references after it are false: ServiceFails keeps the
// connection and nothing more. A step that yields null lets connect() go on, so NoService still
// ends with files and restore held. GoogleTest uses the names as test names, so they must be
// unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Steps, PartialConnectionTest,
    ::testing::Values(
        PartialConnectionCase{"RegisterFails", ConnectStep::kRegister, true, false, false, false,
                              false},
        PartialConnectionCase{"BackupRestoreServerThrows", ConnectStep::kKepServerThrows, true,
                              false, false, false, false},
        PartialConnectionCase{"NoBackupRestoreServer", ConnectStep::kKepServerNull, false, false,
                              false, true, true},
        PartialConnectionCase{"OpenConnectionFails", ConnectStep::kOpenConnection, true, false,
                              false, false, false},
        PartialConnectionCase{"NoConnection", ConnectStep::kNoConnection, false, false, false, true,
                              true},
        PartialConnectionCase{"ServiceFails", ConnectStep::kService, true, true, false, false,
                              false},
        PartialConnectionCase{"NoService", ConnectStep::kNoService, false, true, false, true, true},
        PartialConnectionCase{"BootAndUDServerMissing", ConnectStep::kBootAndUDServerMissing, true,
                              true, true, false, false},
        PartialConnectionCase{"RestoreServerMissing", ConnectStep::kRestoreServerMissing, true,
                              true, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The lock rule and the orders, watched at every platform call ---------

namespace forwarding = zel::platform::forwarding;

// Every platform call the module makes and every reference it lets go of,
// as the observers of the servers' wrappers and of the getters see them.
// Each one asks, from another thread and under a time-out, whether the
// client's lock is free (isConnected() takes it): a call or a release made
// under the lock is noted. Each is also written to one log, with what a test
// adds itself.
class WatchingObserver final : public forwarding::CallObserver {
 public:
  // The client is kept as a weak pointer, so watching it neither prolongs its life nor hides its
  // destruction from the tests.
  void watch(const std::shared_ptr<zpx::ABackupRestoreActionClient>& client) { client_ = client; }

  void calling(const forwarding::Call& call) override {
    // Calls on these three interfaces are neither logged nor probed, so they do not appear in the
    // exact sequences the tests compare.
    if (call.of("IObjectFactory") || call.of("IActiveObject") || call.of("IAction")) return;
    note(call.text());
  }
  void released(const char* interfaceName, const std::string&) override {
    // The tilde tells a release from a call in the shared log, as in "~IBootAndUDServer".
    note(std::string("~") + interfaceName);
  }
  void add(std::string entry) {
    // add() takes the mutex itself. Since std::mutex is not recursive, note() must call it before
    // taking the lock on its own behalf.
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(entry));
  }

  std::vector<std::string> log() const {
    // The log is returned as a copy made under the mutex, so a caller can walk through it while
    // other threads go on adding entries.
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  std::vector<std::string> underTheLock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return underTheLock_;
  }
  // Waits for the probes still running (each ends once the lock is free).
  void finish() {
    std::vector<std::future<void>> probes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The probes are moved out under the mutex and waited for without it, so a note() on another
      // thread is not blocked in the meantime.
      probes.swap(probes_);
    }
    for (auto& probe : probes) probe.wait();
  }

 private:
  // The entry is logged first, so the log keeps the order of the calls however long the probe
  // takes and even when no client is watched.
  void note(std::string what) {
    add(what);
    const std::shared_ptr<zpx::ABackupRestoreActionClient> client = client_.lock();
    if (!client) return;  // not watched yet, or being destroyed
    std::future<void> probe =
        std::async(std::launch::async, [client] { static_cast<void>(client->isConnected()); });
    // The observed call is held up here while the probe runs. If the caller holds the client's
    // lock, isConnected() cannot return, the five seconds pass and the call is noted as made under
    // the lock.
    const bool free = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free) underTheLock_.push_back(what);
    // The destructor of a future from std::async waits for its task. Dropping a blocked probe here
    // would wait for a lock that the calling thread cannot release until this method returns, so
    // it is kept for finish().
    probes_.push_back(std::move(probe));  // its end may wait for the lock
  }

  std::weak_ptr<zpx::ABackupRestoreActionClient> client_;
  // Guards the log, the list of calls under the lock and the probes. It is mutable so that the
  // const readers can take it.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> underTheLock_;
  std::vector<std::future<void>> probes_;
};

class WatchedClientTest : public ::testing::Test, protected zpx_test::MockPlatform {
 protected:
  void SetUp() override {
    zel::platform::diagnostics::setTraceLevel(0);
    const auto observers = forwarding::makeObservers({watcher});
    // The platform must be in place before the client is built, since the constructor already uses
    // it. watch() comes last, so calls made during construction are logged but not probed.
    platform.emplace(zel::platform::observed(servers(factory), observers), observers);
    client = std::make_shared<zpx::ABackupRestoreActionClient>();
    watcher->watch(client);
  }
  void TearDown() override {
    // The order matters: unfinished probes hold copies of the client, so they must end before
    // reset() can destroy it, and the client must go while the platform is still installed.
    watcher->finish();
    client.reset();
    platform.reset();
  }
  // connect(), with the boot-and-update and restore servers behind fresh
  // wrappers that the getters hand out only to it: the module then holds the
  // last references, and letting go of them runs the wrappers' destructors.
  void connectHoldingTheLastReferences() {
    zel::platform::controller_connector::installBootAndUDServer(
        zel::platform::observed<forwarding::BootAndUDServerWrapper>(
            std::shared_ptr<zpx::IBootAndUDServer>(fileServer),
            forwarding::makeObservers({watcher})));
    zel::platform::vots::installRestoreServer(
        zel::platform::observed<forwarding::RestoreServerWrapper>(
            std::shared_ptr<zel::dvcprx::vots::IRestoreServer>(restoreServer),
            forwarding::makeObservers({watcher})));
    client->connect();
    // Uninstalling drops the getters' references to the wrappers. Otherwise a wrapper would
    // outlive the client's release of it, and no release would be logged at that point.
    zel::platform::controller_connector::installBootAndUDServer(nullptr);
    zel::platform::vots::installRestoreServer(nullptr);
  }

  std::shared_ptr<zpx_test::ManualObjectFactory> factory =
      std::make_shared<zpx_test::ManualObjectFactory>();
  std::shared_ptr<WatchingObserver> watcher = std::make_shared<WatchingObserver>();
  std::optional<zel::platform::ScopedPlatform> platform;
  std::shared_ptr<zpx::ABackupRestoreActionClient> client;
};

TEST_F(WatchedClientTest, NoPlatformCallAndNoReleaseHappensUnderTheClientsLock) {
  // The monitors are collected so that the test can answer each request after the call that made
  // it has returned. at(0) below throws if a request was never made.
  std::vector<std::shared_ptr<kep2i::IBackupCreatedMonitor>> creates;
  std::vector<std::shared_ptr<kep2i::IBackupPropertiesMonitor>> properties;
  std::vector<std::shared_ptr<kep2i::IRestoreMonitor>> restores;
  ON_CALL(*service, createBackup(_, _)).WillByDefault([&](auto, auto m) { creates.push_back(m); });
  ON_CALL(*service, requestBackupProperties(_, _)).WillByDefault([&](auto&, auto m) {
    properties.push_back(m);
  });
  ON_CALL(*service, restoreBackup(_, _, _)).WillByDefault([&](auto, auto&, auto m) {
    restores.push_back(m);
  });
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  connectHoldingTheLastReferences();
  connectHoldingTheLastReferences();  // lets go of the first connection's references
  client->doAction(zpx::TRANSITION_SLEEP, {});
  creates.at(0)->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  client->endTransition(zpx::TRANSITION_SLEEP);
  client->doAction(zpx::TRANSITION_IDLE, {});
  properties.at(0)->propertiesCreated(0, zpx_test::identification("4711"), 0);
  restores.at(0)->backupRestored(0, 7);
  client->endTransition(zpx::TRANSITION_IDLE);
  client->disconnect();
  watcher->finish();
  EXPECT_EQ(watcher->underTheLock(), std::vector<std::string>{});
  // The probe saw the getters, the server calls and the releases.
  const std::vector<std::string> log = watcher->log();
  // An empty list of calls under the lock would also result if the observer had seen nothing, so
  // this checks that the important calls and releases really passed through it.
  for (const char* seen :
       {"Connector::getTransitionActionServer()", "Connector::getBootAndUDServer()",
        "vots::Connector::getRestoreServer()", "IKepServer::Connect()", "~IKepServerConnection",
        "~IKepBackupRestoreService", "~IBootAndUDServer", "~IRestoreServer",
        "IRestoreServer::setRestoreInProgress(false)", "IKepServerConnection::close()"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), seen), log.end()) << seen;
  }
}

TEST_F(WatchedClientTest, DisconnectLetsGoInOrderAndClosesBeforeAskingForTheServer) {
  connectHoldingTheLastReferences();
  watcher->finish();
  // Remembering the length of the log lets the test compare just what disconnect() adds, without
  // the entries from construction and connect().
  const std::size_t before = watcher->log().size();
  client->disconnect();
  const std::vector<std::string> log = watcher->log();
  // The references go in the reverse order of connecting: restore server, file server, service.
  // The connection is closed and then released, and only afterwards is the transition server asked
  // for, so unregistering comes last.
  EXPECT_EQ(
      std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
      (std::vector<std::string>{"~IRestoreServer", "~IBootAndUDServer", "~IKepBackupRestoreService",
                                "IKepServerConnection::close()", "~IKepServerConnection",
                                "Connector::getTransitionActionServer()",
                                "ITransitionActionServer::unregisterClient()"}));
}

TEST_F(WatchedClientTest, ACallbackReplacedByDoActionIsGoneBeforeTheActionStarts) {
  client->connect();
  // A callback whose last copy writes to the log when it goes.
  struct Token {
    WatchingObserver& log;
    ~Token() { log.add("~callback"); }
  };
  {
    // make_shared copies the temporary Token, whose destructor writes a "~callback" of its own.
    // That entry falls before the log length is taken below, so it does not count. The block ends
    // the local copy, leaving the client's stored callback as the last owner.
    auto token = std::make_shared<Token>(Token{*watcher});
    client->doAction(zpx::TRANSITION_ARM_BACKUP, [token] {});
  }
  watcher->finish();
  const std::size_t before = watcher->log().size();
  // Starting this action replaces the stored callback with an empty one. The old one must be
  // destroyed before createBackup() is called, so its entry comes first in the expected log.
  client->doAction(zpx::TRANSITION_SLEEP, {});
  const std::vector<std::string> log = watcher->log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<std::string>{"~callback", "IKepBackupRestoreService::createBackup(1)"}));
}

}  // namespace

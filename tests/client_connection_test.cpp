// The client's shape, its connections to the servers and its teardown.
#include <memory>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_connector/controller_connector_seam.h"
#include "support/client_fixture.h"

namespace {

using testing::_;
using testing::InSequence;
using testing::Return;
using zpx_test::ClientTest;
namespace zpx = zel::dvcprx::zpx;

using ClientConnectionTest = ClientTest;

TEST_F(ClientConnectionTest, NewClientStartsEmptyAndTracesItsConstruction) {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  EXPECT_FALSE(client->isConnected());
  EXPECT_FALSE(client->hasCompletionCallback());
  EXPECT_FALSE(client->isArmedForBackup());
  EXPECT_FALSE(client->isRestartRequired());
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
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
  std::make_shared<zpx::ABackupRestoreActionClient>().reset();
  ASSERT_EQ(records->all().size(), 2u);
  EXPECT_EQ(records->all()[1].text, "ABackupRestoreActionClient destructor");
  EXPECT_EQ(records->all()[1].function,
            "zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient");
}

TEST_F(ClientConnectionTest, ConnectRegistersFirstThenOpensTheNamedConnection) {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  {
    InSequence order;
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
  const long fileServerOwners = fileServer.use_count();
  {
    InSequence order;
    EXPECT_CALL(*connection, close()).WillOnce([&] {
      // The references are dropped before the connection is closed.
      EXPECT_EQ(fileServer.use_count(), fileServerOwners - 1);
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
  ON_CALL(*second, getBackupRestoreService()).WillByDefault(Return(service));
  EXPECT_CALL(*transitionServer, registerClient(_)).Times(1);
  EXPECT_CALL(*kepServer, openConnection("BackupRestoreTransitionAction")).WillOnce(Return(second));
  EXPECT_CALL(*connection, close()).Times(0);
  const long before = connection.use_count();
  client->connect();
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
  EXPECT_EQ(connection.use_count(), before - 1);
}

TEST_F(ClientConnectionTest, ConnectOutsideSharedOwnershipFailsBeforeAnythingIsStored) {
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

TEST_F(ClientConnectionTest, ConnectFailingAfterRegisteringKeepsWhatWasDone) {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  zel::platform::zpx::installBootAndUDServer(nullptr);
  EXPECT_CALL(*transitionServer, registerClient(_)).Times(1);
  EXPECT_THROW(client->connect(), std::logic_error);
  EXPECT_TRUE(client->isConnected());  // connection and service are stored
  EXPECT_CALL(*connection, close()).Times(1);
  client->disconnect();
  EXPECT_FALSE(client->isConnected());
}

}  // namespace

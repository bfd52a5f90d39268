// Every completion belongs to its own transition, and a restore that has
// happened is never lost: answers of the backup-restore server that cross the
// end of their transition (or the start of the next), and restores asked for
// while one is outstanding.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <boost/filesystem.hpp>

#include "backup_files.h"
#include "support/client_fixture.h"
#include "support/identification.h"

namespace {

using testing::_;
using testing::Return;
using testing::Throw;
using zpx_test::ClientTest;
using zpx_test::CountingCallback;
using zpx_test::identification;
namespace zpx = zel::dvcprx::zpx;
namespace kep2i = zel::iface::kep2i;
using Texts = std::vector<std::string>;

class TransitionOwnershipTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client = makeConnectedClient();
    ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  }
  // Runs the queued completions; an empty callback counts as "empty".
  Texts runAllNoting() {
    Texts ran;
    for (const std::string& text : factory->last->queuedTexts()) {
      try {
        factory->last->runOne();
        ran.push_back(text);
      } catch (const boost::bad_function_call&) {
        ran.push_back(text + " [empty]");
      }
    }
    return ran;
  }
  // An idle transition whose restore has been asked for (restoreBackup).
  void restoreAskedFor(const CountingCallback& callback) {
    client->doAction(zpx::TRANSITION_IDLE, callback.callback());
    client->propertiesCreated(0, identification("4711"), 0);
    ASSERT_TRUE(client->isRestoreOutstanding());
  }

  std::shared_ptr<zpx::ABackupRestoreActionClient> client;
  CountingCallback first;
  CountingCallback second;
};

// --- Section 1: a completion never finishes another transition's action ---

TEST_F(TransitionOwnershipTest, BackupAnswerOutlivingItsTransitionNeverRunsTheNextCallback) {
  // The transition ends during the upload and the next sleep transition
  // starts its own backup.
  EXPECT_CALL(*fileServer, uploadFile(_, _))
      .WillOnce([&](auto&, auto&) {
        client->endTransition(zpx::TRANSITION_SLEEP);
        client->doAction(zpx::TRANSITION_SLEEP, second.callback());
      })
      .WillOnce(Return());
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed [empty]"});
  EXPECT_EQ(*second.calls, 0);
  // The second transition's own answer completes it, once.
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, LateBackupAnswerDuringTheNextBackupIsIgnored) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->endTransition(zpx::TRANSITION_SLEEP);
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(1);
  client->backupCreated("/old.zip", 0, kep2i::CREATERESULT_NO_ERROR);  // the first's
  EXPECT_EQ(factory->last->queued(), 0u);
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
  client->backupCreated("/new.zip", 0, kep2i::CREATERESULT_NO_ERROR);  // the second's
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/new.zip");
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, ASecondBackupAnswerInTheSameTransitionIsIgnored) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(0);
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(*first.calls, 1);
}

TEST_F(TransitionOwnershipTest, LatePropertiesFailureNeverCompletesTheNextTransition) {
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  EXPECT_CALL(*config, setRestoreRequested(false));
  client->propertiesCreated(0, nullptr, 3);  // handled in full all the same
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed) [empty]"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 0);
}

TEST_F(TransitionOwnershipTest, LatePropertiesAnswerDuringTheNextRestoreBelongsToItsOwnRequest) {
  // Both idle transitions asked for properties; the answers come in order.
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  client->propertiesCreated(0, nullptr, 3);  // the first transition's
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed) [empty]"});
  client->propertiesCreated(0, nullptr, 3);  // the second's
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, RestoreOutcomeAfterTheNextTransitionBeganRunsNoCallback) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  client->backupRestored(0, 0);
  EXPECT_EQ(runAllNoting(), Texts{"restore completed [empty]"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 0);
  EXPECT_TRUE(client->isRestartRequired());
}

TEST_F(TransitionOwnershipTest, DeleteCompletionCarriesNoCallbackOnceItsTransitionEnded) {
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  EXPECT_CALL(*fileServer, deleteFile(_)).WillOnce([&](auto&) {
    client->endTransition(zpx::TRANSITION_IDLE);
    client->doAction(zpx::TRANSITION_ARM_BACKUP, second.callback());
  });
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  EXPECT_EQ(runAllNoting(), Texts{"delete completed [empty]"});
  EXPECT_EQ(*second.calls, 0);
}

TEST_F(TransitionOwnershipTest, EarlyRestoreFailureCarriesNoCallbackOnceItsTransitionEnded) {
  EXPECT_CALL(*fileServer, downloadFile(_, _)).WillOnce([&](auto&, auto&) {
    client->endTransition(zpx::TRANSITION_IDLE);
    client->doAction(zpx::TRANSITION_ARM_BACKUP, second.callback());
    throw zpx::FileNotFoundException();
  });
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  EXPECT_EQ(runAllNoting(), Texts{"restore failed (there is no backup) [empty]"});
  EXPECT_EQ(*second.calls, 0);
}

TEST_F(TransitionOwnershipTest, ACallbackReplacedByASecondDoActionIsNotCompletedByTheFirstAction) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->doAction(zpx::TRANSITION_ARM_BACKUP, second.callback());
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(factory->last->queued(), 0u);  // the backup is no longer pending
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 0);
}

// --- Section 2: a restore outcome is handled whenever it comes -------------

TEST_F(TransitionOwnershipTest, RestoreOutcomeAfterTheTransitionEndedIsHandledInFull) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_CALL(*config, setRestoreRequested(false));
  EXPECT_CALL(*config, clearBackupRequest());
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_FALSE(client->isRestoreOutstanding());
  EXPECT_EQ(records->events(), Texts{"1"});
  EXPECT_EQ(runAllNoting(), Texts{"restore completed [empty]"});
}

TEST_F(TransitionOwnershipTest, RestoreAskedForByALatePropertiesAnswerIsHandledWhenItEnds) {
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_CALL(*service, restoreBackup(1, "/tmp/zpx-test/backup.zip", _));
  client->propertiesCreated(0, identification("4711"), 0);
  EXPECT_TRUE(client->isRestoreOutstanding());
  EXPECT_CALL(*config, setRestoreRequested(false));
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(runAllNoting(), Texts{"restore completed [empty]"});
  EXPECT_EQ(*first.calls, 0);
}

TEST_F(TransitionOwnershipTest, WhileARestoreIsOutstandingIdleFindsOnlyADeletionToDo) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  ON_CALL(*config, isRestoreRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::NOTHING_TO_DO);
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
  // Once the outcome is handled the restart is required, and a restore asked
  // for again is something to do again.
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
  client->backupRestored(0, 0);
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
}

TEST_F(TransitionOwnershipTest, DoActionWhileARestoreIsOutstandingFailsAtOnceWithoutDownloading) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  runAllNoting();
  records->clear();
  EXPECT_CALL(*fileServer, downloadFile(_, _)).Times(0);
  EXPECT_CALL(*service, requestBackupProperties(_, _)).Times(0);
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_RESTORE);
  EXPECT_EQ(records->traces(),
            (Texts{"2:--> BackupRestoreActionClient::doing action...", "2:--> Restoring...",
                   "1:A restore is still outstanding: restore not done", "2:<-- Restored.",
                   "2:<-- Action done."}));
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*second.calls, 1);
  EXPECT_TRUE(client->isRestoreOutstanding());
}

TEST_F(TransitionOwnershipTest, APropertiesAnswerWhileARestoreIsOutstandingAsksForNoSecondOne) {
  // Two idle transitions asked for properties before either was answered.
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(1);
  EXPECT_CALL(*restoreServer, setRestoreInProgress(true)).Times(1);
  client->propertiesCreated(0, identification("4711"), 0);
  records->clear();
  client->propertiesCreated(0, identification("4711"), 0);
  EXPECT_EQ(records->traces(),
            (Texts{"1:Wendle propertiesCreated",
                   "1:A restore is still outstanding: propertiesCreated answer ignored"}));
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, ANewConnectionEndsTheOutstandingRestore) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  client->connect();
  EXPECT_FALSE(client->isRestoreOutstanding());
  ON_CALL(*config, isRestoreRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  client->backupRestored(0, 0);  // the old connection's: ignored
  EXPECT_FALSE(client->isRestartRequired());
}

TEST_F(TransitionOwnershipTest, ARestoreAskedForOnANewConnectionOutlivesTheOldOutcomesHandling) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  // While the old connection's outcome is being handled, a new connection
  // opens and the next idle transition asks for its own restore.
  EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(1);
  EXPECT_CALL(*config, setRestoreRequested(false))
      .WillOnce([&](bool) {
        client->connect();
        client->doAction(zpx::TRANSITION_IDLE, second.callback());
        client->propertiesCreated(0, identification("4711"), 0);
      })
      .WillOnce(Return());
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestoreOutstanding());
  // Its own outcome is handled and completes it.
  client->backupRestored(0, 0);
  EXPECT_FALSE(client->isRestoreOutstanding());
  EXPECT_EQ(runAllNoting(), (Texts{"restore completed [empty]", "restore completed"}));
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, AFailedRestoreRequestLeavesNoRestoreOutstanding) {
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  EXPECT_CALL(*service, restoreBackup(_, _, _)).WillOnce([](auto, auto&, auto) {
    throw std::runtime_error("backup-restore server gone");
  });
  EXPECT_THROW(client->propertiesCreated(0, identification("4711"), 0), std::runtime_error);
  EXPECT_FALSE(client->isRestoreOutstanding());
}

}  // namespace

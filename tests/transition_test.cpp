// State evaluation, action dispatch and the end of a transition.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/scoped_platform.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/client_fixture.h"
#include "support/identification.h"
#include "support/namespaces.h"

namespace {

using testing::_;
using testing::InSequence;
using testing::Return;
using zpx_test::ClientTest;
using zpx_test::CountingCallback;

// Shared base for the tests below. They drive the client directly, playing the servers' part
// through the mocks, and read the outcome from its return values, its flags and the captured trace
// records.
class TransitionTest : public ClientTest {
 protected:
  // Drives a successful restore so that the client requires a restart.
  void requireRestart(zpx::ABackupRestoreActionClient& client) {
    // Both defaults are needed to reach the restore: no deletion, so the idle action chooses
    // restore, and a controller serial of 4711 that equals the one in the backup's identification.
    // A mismatch would withdraw the request before any restore began.
    ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
    ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
    client.doAction(zpx::TRANSITION_IDLE, CountingCallback().callback());
    // These calls answer for the servers. The first finds the properties request left by doAction
    // and starts the restore, the second finds that restore and sets the restart flag, so neither
    // may come earlier: an answer without its request is ignored.
    client.propertiesCreated(0, zpx_test::identification("4711"), 0);
    client.backupRestored(0, 0);
    client.endTransition(zpx::TRANSITION_IDLE);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(client.isRestartRequired());
    runCompletions();
    records->clear();
    // Clears expectations only. The ON_CALL defaults set above stay in force for the rest of the
    // test, so a test that wants a deletion must set its own default or expectation after this
    // helper.
    testing::Mock::VerifyAndClearExpectations(config.get());
  }
};

// One row of the decision table. The three request fields have three states: 0 answers false, 1
// answers true, and -1 makes any call of that query a failure.
struct DecisionCase {
  const char* name;
  zpx::TransitionKind kind;
  bool armed;
  bool restart;
  int backupRequested;   // -1: must not be asked
  int deleteRequested;   // -1: must not be asked
  int restoreRequested;  // -1: must not be asked
  zpx::EvaluationResult answer;
};

class DecisionTableTest : public TransitionTest,
                          public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTableTest, AnswersFromTheFlagsAskingOnlyWhatIsNeeded) {
  const DecisionCase& c = GetParam();
  auto client = makeConnectedClient();
  // The setup runs before the expectations are set, because requireRestart itself makes the client
  // ask isDeleteRequested and would use up or break them. Its endTransition is for idle, which
  // leaves the armed flag alone.
  if (c.restart) requireRestart(*client);
  if (c.armed) client->endTransition(zpx::TRANSITION_ARM_BACKUP);

  if (c.backupRequested < 0) {
    EXPECT_CALL(*config, isBackupRequested()).Times(0);
  } else {
    // WillOnce without a count demands exactly one call, so asking twice fails the row as surely
    // as not asking at all.
    EXPECT_CALL(*config, isBackupRequested()).WillOnce(Return(c.backupRequested == 1));
  }
  if (c.deleteRequested < 0) {
    EXPECT_CALL(*config, isDeleteRequested()).Times(0);
  } else {
    EXPECT_CALL(*config, isDeleteRequested()).WillOnce(Return(c.deleteRequested == 1));
  }
  if (c.restoreRequested < 0) {
    EXPECT_CALL(*config, isRestoreRequested()).Times(0);
  } else {
    EXPECT_CALL(*config, isRestoreRequested()).WillOnce(Return(c.restoreRequested == 1));
  }
  // The restart flag gives only the starting answer, and work to do overrides it. In
  // IdleRestoreRestart the answer starts as SYSTEM_RESTART_REQUIRED, delete is 0 and restore is 1
  // with none outstanding, so it ends as SOMETHING_TO_DO.
  EXPECT_EQ(client->evaluateState(c.kind), c.answer);
}

constexpr zpx::EvaluationResult kNothing = zpx::NOTHING_TO_DO;
constexpr zpx::EvaluationResult kSomething = zpx::SOMETHING_TO_DO;
constexpr zpx::EvaluationResult kRestart = zpx::SYSTEM_RESTART_REQUIRED;

// The kinds are raw numbers: evaluateState treats 7 as sleep and 5 as idle, while 6, 42 and -1 ask
// the configuration nothing and yield just the restart flag's answer. The row names become test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecisionTableTest,
    ::testing::Values(DecisionCase{"SleepNotRequested", 7, true, false, 0, -1, -1, kNothing},
                      DecisionCase{"SleepRequestedNotArmed", 7, false, false, 1, -1, -1, kNothing},
                      DecisionCase{"SleepRequestedArmed", 7, true, false, 1, -1, -1, kSomething},
                      DecisionCase{"SleepNotArmedRestart", 7, false, true, 1, -1, -1, kRestart},
                      DecisionCase{"SleepArmedRestart", 7, true, true, 1, -1, -1, kSomething},
                      DecisionCase{"IdleDelete", 5, false, false, -1, 1, -1, kSomething},
                      DecisionCase{"IdleRestore", 5, false, false, -1, 0, 1, kSomething},
                      DecisionCase{"IdleNothing", 5, false, false, -1, 0, 0, kNothing},
                      DecisionCase{"IdleNothingRestart", 5, false, true, -1, 0, 0, kRestart},
                      DecisionCase{"IdleRestoreRestart", 5, false, true, -1, 0, 1, kSomething},
                      DecisionCase{"ArmBackup", 6, true, false, -1, -1, -1, kNothing},
                      DecisionCase{"ArmBackupRestart", 6, false, true, -1, -1, -1, kRestart},
                      DecisionCase{"OtherKind", 42, true, false, -1, -1, -1, kNothing},
                      DecisionCase{"NegativeKindRestart", -1, true, true, -1, -1, -1, kRestart}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransitionTest, SleepWithSomethingToDoWritesExactlyThreeTraces) {
  auto client = makeConnectedClient();
  client->endTransition(zpx::TRANSITION_ARM_BACKUP);
  ON_CALL(*config, isBackupRequested()).WillByDefault(Return(true));
  client->evaluateState(zpx::TRANSITION_SLEEP);
  // The whole list is compared, so an extra, missing or reordered trace fails. Arming adds none,
  // since endTransition writes no trace.
  EXPECT_EQ(records->traces(),
            (std::vector<std::string>{"2:Evaluating state...",
                                      "2:Evaluated state. SLEEP ...something todo",
                                      "2:ABackupRestoreActionClient has SOMETHING_TO_DO"}));
  for (const auto& r : records->all()) {
    EXPECT_EQ(r.function, "zel::dvcprx::zpx::ABackupRestoreActionClient::evaluateState");
  }
}

TEST_F(TransitionTest, IdleTraceTextsAndRestartAnswerName) {
  auto client = makeConnectedClient();
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  client->evaluateState(zpx::TRANSITION_IDLE);
  EXPECT_EQ(records->traces(),
            (std::vector<std::string>{"2:Evaluating state...",
                                      "2:Evaluated state . IDLE ...something todo",
                                      "2:ABackupRestoreActionClient has SOMETHING_TO_DO"}));
  // The helper's own default for isDeleteRequested replaces the true set above; otherwise its
  // doAction would delete instead of restoring. It also clears the records, so the last trace read
  // below comes from the second evaluation.
  requireRestart(*client);
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
  client->evaluateState(zpx::TRANSITION_IDLE);
  EXPECT_EQ(records->traces().back(), "2:ABackupRestoreActionClient has SYSTEM_RESTART_REQUIRED");
}

TEST_F(TransitionTest, ArmGateOpensAtTheEndOfArmAndClosesAtTheEndOfSleep) {
  auto client = makeConnectedClient();
  ON_CALL(*config, isBackupRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_SLEEP), zpx::NOTHING_TO_DO);
  client->endTransition(zpx::TRANSITION_ARM_BACKUP);
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_SLEEP), zpx::SOMETHING_TO_DO);
  // Only the end of sleep or of arming changes the flag, so an idle transition in between must
  // leave the client armed.
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_TRUE(client->isArmedForBackup());
  client->endTransition(zpx::TRANSITION_SLEEP);
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_SLEEP), zpx::NOTHING_TO_DO);
}

// The client's reference is a temporary that lives until the end of the calling expression. With n
// owners beforehand, both counts should be n + 1; a reference kept from the first question would
// make the second n + 2.
TEST_F(TransitionTest, IdleEvaluationReleasesEachConfigurationReferenceBeforeTheNext) {
  auto client = makeConnectedClient();
  long whileAskingDelete = 0;
  long whileAskingRestore = 0;
  EXPECT_CALL(*config, isDeleteRequested()).WillOnce([&] {
    whileAskingDelete = config.use_count();
    return false;
  });
  EXPECT_CALL(*config, isRestoreRequested()).WillOnce([&] {
    whileAskingRestore = config.use_count();
    return false;
  });
  client->evaluateState(zpx::TRANSITION_IDLE);
  EXPECT_EQ(whileAskingRestore, whileAskingDelete);  // one reference of the client's at a time
}

TEST_F(TransitionTest, PendingActionCarriesTheValuesOfTheSharedType) {
  auto client = makeConnectedClient();
  // Plain numbers are compared here instead of the enumerators, so that renumbering the
  // enumeration fails the test.
  EXPECT_EQ(client->getPendingAction(), 0);
  client->doAction(zpx::TRANSITION_SLEEP, CountingCallback().callback());
  EXPECT_EQ(client->getPendingAction(), 1);
  client->doAction(zpx::TRANSITION_IDLE, CountingCallback().callback());
  EXPECT_EQ(client->getPendingAction(), 2);
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  client->doAction(zpx::TRANSITION_IDLE, CountingCallback().callback());
  // The deletion has already finished inside doAction, yet the action stays pending: finishing an
  // action does not reset it, endTransition does.
  EXPECT_EQ(client->getPendingAction(), 3);
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_EQ(client->getPendingAction(), 0);
}

TEST_F(TransitionTest, EvaluateFailureLeavesNoAnswerAndNoFinalTrace) {
  auto client = makeConnectedClient();
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void, which does not fit a bool method.
  EXPECT_CALL(*config, isDeleteRequested()).WillOnce([]() -> bool {
    throw std::runtime_error("configuration server gone");
  });
  EXPECT_THROW(client->evaluateState(zpx::TRANSITION_IDLE), std::runtime_error);
  EXPECT_EQ(records->traces(), std::vector<std::string>{"2:Evaluating state..."});
}

TEST_F(TransitionTest, DoActionStartsTheActionOfTheKindWithoutAskingForRequests) {
  auto client = makeConnectedClient();
  EXPECT_CALL(*config, isBackupRequested()).Times(0);
  // Connecting hands the client to the transition action server, which may keep a reference, so
  // the count is measured and not assumed to be 1.
  const long owners = client.use_count();
  EXPECT_CALL(*service, createBackup(1, _)).WillOnce([&](auto, auto monitor) {
    EXPECT_EQ(client->getPendingAction(), zpx::PENDING_BACKUP);
    // The request's own monitor, which shares ownership of the client.
    ASSERT_NE(monitor, nullptr);
    // Exactly one more owner: the monitor's constructor moves the reference it is given into its
    // member, so no temporary copy is still counted during the call.
    EXPECT_EQ(client.use_count(), owners + 1);
  });
  client->doAction(zpx::TRANSITION_SLEEP, CountingCallback().callback());
  EXPECT_EQ(records->traces(),
            (std::vector<std::string>{"2:--> BackupRestoreActionClient::doing action...",
                                      "2:Starting backup...", "2:<-- Action done."}));
}

TEST_F(TransitionTest, IdleDoActionAsksForDeletionAnewAndPicksRestoreOtherwise) {
  auto client = makeConnectedClient();
  EXPECT_CALL(*config, isRestoreRequested()).Times(0);
  {
    // The sequence decides which isDeleteRequested expectation answers. Without it the newest
    // matching one is tried first, and the first doAction would get true. It also requires the
    // download to come before the properties request that reads the file.
    InSequence order;
    EXPECT_CALL(*config, isDeleteRequested()).WillOnce(Return(false));
    EXPECT_CALL(*fileServer, downloadFile("/tmp/zpx-test/backup.zip", "backup.zip"));
    EXPECT_CALL(*service, requestBackupProperties("/tmp/zpx-test/backup.zip", _))
        .WillOnce([&](auto, auto) { EXPECT_EQ(client->getPendingAction(), zpx::PENDING_RESTORE); });
    EXPECT_CALL(*config, isDeleteRequested()).WillOnce(Return(true));
    EXPECT_CALL(*fileServer, deleteFile("backup.zip")).WillOnce([&](auto) {
      EXPECT_EQ(client->getPendingAction(), zpx::PENDING_DELETE);
    });
  }
  client->doAction(zpx::TRANSITION_IDLE, CountingCallback().callback());
  client->doAction(zpx::TRANSITION_IDLE, CountingCallback().callback());
}

TEST_F(TransitionTest, DoActionForAnotherKindOnlyStoresTheCallbackAndTraces) {
  auto client = makeConnectedClient();
  EXPECT_CALL(*config, isDeleteRequested()).Times(0);
  client->doAction(zpx::TRANSITION_ARM_BACKUP, CountingCallback().callback());
  EXPECT_TRUE(client->hasCompletionCallback());
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
  // The two traces are the opening and closing ones of doAction, which are written for every kind.
  EXPECT_EQ(records->traces().size(), 2u);
  EXPECT_EQ(factory->last->enqueued(), 0);
}

TEST_F(TransitionTest, ActionDoneIsTracedAfterTheDeletionCompletionWasPosted) {
  auto client = makeConnectedClient();
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  int postedWhenDone = -1;
  {
    // The sink sees each record as it is written, so the queue is counted at the moment of the
    // closing trace and not after doAction has returned.
    const zel::platform::diagnostics::ScopedSink watch([&](const zpx_test::Record& record) {
      if (record.text == "<-- Action done.") postedWhenDone = factory->last->enqueued();
    });
    client->doAction(zpx::TRANSITION_IDLE, CountingCallback().callback());
  }
  EXPECT_EQ(postedWhenDone, 1);  // -1: the record was never written
}

TEST_F(TransitionTest, EndTransitionResetsPendingAndDropsTheCallbackUncalled) {
  auto client = makeConnectedClient();
  CountingCallback first;
  CountingCallback second;
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  // Storing the second callback discards the first, and endTransition then discards the second. No
  // backup answer arrives, so no completion is posted that could call either.
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_NONE);
  EXPECT_FALSE(client->hasCompletionCallback());
  EXPECT_FALSE(client->isArmedForBackup());
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 0);
  EXPECT_TRUE(records->messages().empty());
}

TEST_F(TransitionTest, ActionExceptionReachesTheServerWithPendingSetAndNoActionDone) {
  auto client = makeConnectedClient();
  EXPECT_CALL(*service, createBackup(_, _)).WillOnce([](auto, auto) {
    throw std::runtime_error("backup-restore server gone");
  });
  EXPECT_THROW(client->doAction(zpx::TRANSITION_SLEEP, CountingCallback().callback()),
               std::runtime_error);
  // The exception passes straight through doAction, so the pending action and callback stay until
  // endTransition; only the request that was never handed over is forgotten.
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_BACKUP);
  EXPECT_TRUE(client->hasCompletionCallback());
  EXPECT_NE(records->traces().back(), "2:<-- Action done.");
  EXPECT_EQ(factory->last->enqueued(), 0);
}

// Each mock answers before the client's call to it returns. This works because the client
// remembers the request first and makes the call without holding its mutex, which is not
// recursive: an answer arriving under the lock would block on its own thread.
TEST_F(TransitionTest, ServersAnsweringOnTheCallingThreadDoNotDeadlock) {
  auto client = makeConnectedClient();
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  ON_CALL(*service, createBackup(_, _)).WillByDefault([](auto, auto monitor) {
    monitor->backupCreated("/tmp/zpx-test/backup.zip", 0, zel::iface::kep2i::CREATERESULT_NO_ERROR);
  });
  ON_CALL(*service, requestBackupProperties(_, _)).WillByDefault([](auto&, auto monitor) {
    monitor->propertiesCreated(0, zpx_test::identification("4711"), 0);
  });
  ON_CALL(*service, restoreBackup(_, _, _)).WillByDefault([](auto, auto&, auto monitor) {
    monitor->backupRestored(0, 0);
  });
  CountingCallback done;
  client->doAction(zpx::TRANSITION_SLEEP, done.callback());
  // The backup's completion took its callback when it was posted, so ending the transition before
  // the queue runs does not empty it. Both callbacks therefore still count, giving 2.
  client->endTransition(zpx::TRANSITION_SLEEP);
  // The whole restore nests inside this one call: the properties answer starts the restore, whose
  // answer in turn posts the completion.
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_EQ(runCompletions(), (std::vector<std::string>{"Backup completed", "restore completed"}));
  EXPECT_EQ(*done.calls, 2);
  EXPECT_TRUE(client->isRestartRequired());
}

TEST(TransitionThreadedTest, CompletionRunsOnceOnTheActiveObjectsThread) {
  zpx_test::RecordCapture records;
  zpx_test::MockPlatform mocks;
  ON_CALL(*mocks.config, isDeleteRequested()).WillByDefault(Return(true));
  zel::platform::ScopedPlatform platform(mocks.servers());
  {
    // The client must be owned by a shared_ptr, since connect passes shared_from_this() to the
    // server.
    auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
    client->connect();
    std::promise<std::thread::id> ran;
    auto calls = std::make_shared<std::atomic<int>>(0);
    client->doAction(zpx::TRANSITION_IDLE, [&ran, calls] {
      // Only the first run sets the promise, as a second set_value would throw; further runs are
      // still counted for the check at the end.
      if (calls->fetch_add(1) == 0) ran.set_value(std::this_thread::get_id());
    });
    // The callback may already have run by now; the promise keeps its value until the future is
    // fetched.
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    client->endTransition(zpx::TRANSITION_IDLE);
    client.reset();  // drains the active object
    // Read after the drain, so a second run still queued when the future became ready would show
    // up here as 2.
    EXPECT_EQ(calls->load(), 1);
  }
}

}  // namespace

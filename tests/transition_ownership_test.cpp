// Every completion belongs to its own transition, and a restore outcome is
// handled whenever one is outstanding: answers of the backup-restore server
// that cross the end of their transition (or the start of the next), a
// doAction that replaces the callback of a pending backup, requests that
// failed or were made on an old connection, and restores asked for while one
// is outstanding.
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <boost/filesystem.hpp>

#include "backup_files.h"
#include "support/client_fixture.h"
#include "support/identification.h"
#include "support/namespaces.h"

namespace {

using testing::_;
using testing::Return;
using testing::Throw;
using zpx_test::ClientTest;
using zpx_test::CountingCallback;
using zpx_test::identification;
using Texts = std::vector<std::string>;

// Each test gets a freshly connected client and two counting callbacks, so it can tell whose
// callback ran. Completions are only queued until a test calls runAllNoting, which is what lets a
// transition end between the posting of a completion and its run.
class TransitionOwnershipTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client = makeConnectedClient();
    // This serial number has to agree with identification("4711"), the one the tests put into a
    // successful properties answer; restoreAskedFor relies on the pair to get as far as the
    // restore request.
    ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  }
  // Runs the queued completions; an empty callback counts as "empty".
  Texts runAllNoting() {
    Texts ran;
    // Texts and completions are paired by position, so runOne has to run the entry whose text
    // comes next in the list.
    for (const std::string& text : factory->last->queuedTexts()) {
      try {
        factory->last->runOne();
        ran.push_back(text);
      } catch (const boost::bad_function_call&) {
        // Calling an empty boost::function throws before the push_back above is reached, so a
        // completion is noted once, either plain or with the suffix. The suffix therefore proves
        // that the completion was posted without a callback, not merely that no counter moved.
        ran.push_back(text + " [empty]");
      }
    }
    return ran;
  }
  // An idle transition whose restore has been asked for (restoreBackup).
  void restoreAskedFor(const CountingCallback& callback) {
    // An idle doAction first asks for the backup's properties. Only the answer with result 0 and
    // the matching identification makes the client ask for the restore, so both calls are needed
    // to reach the outstanding state.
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
        // Both calls run inside the upload, while the first backupCreated is still on the stack.
        // When the upload returns, the client already holds the second callback and a second
        // pending backup, and the first handling must take neither.
        client->endTransition(zpx::TRANSITION_SLEEP);
        client->doAction(zpx::TRANSITION_SLEEP, second.callback());
      })
      .WillOnce(Return());
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  // The first backup still posts its completion, but with nothing to call: its own callback went
  // with endTransition, and the one now stored belongs to the next transition.
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed [empty]"});
  EXPECT_EQ(*second.calls, 0);
  // The second transition's own answer completes it, once.
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  // This answer would be ignored if the first handling had reset the second transition's pending
  // backup when it finished.
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

// Two create requests are open, and answers are matched to them in the order of asking. "/old.zip"
// therefore goes to the first request, whose transition has ended, and "/new.zip" to the second.
// Matching by the pending action alone would take the old file for the new backup.
TEST_F(TransitionOwnershipTest, LateBackupAnswerDuringTheNextBackupIsIgnored) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->endTransition(zpx::TRANSITION_SLEEP);
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(1);
  client->backupCreated("/old.zip", 0, kep2i::CREATERESULT_NO_ERROR);  // the first's
  EXPECT_EQ(factory->last->queued(), 0u);
  // The stored path is still the initial one, so the ignored answer changed nothing that a later
  // restore would read.
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
  client->backupCreated("/new.zip", 0, kep2i::CREATERESULT_NO_ERROR);  // the second's
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/new.zip");
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, ASecondBackupAnswerInTheSameTransitionIsIgnored) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  // These expectations come after the first answer was handled, so they speak only of the second
  // one. One request was made and the first answer used it up, which leaves the second with
  // nothing to match.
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
  // A late backup answer is dropped, but a late properties failure still withdraws the restore
  // request and posts its completion. Only the callback is withheld, although a callback is stored
  // at this moment.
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
  // The two answers are identical, so only their order tells them apart: the first meets the ended
  // transition and runs nothing, the second meets the current one and runs its callback once.
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, RestoreOutcomeAfterTheNextTransitionBeganRunsNoCallback) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  // The pending action is a backup by now, so the outcome cannot be recognised by it. The
  // outstanding restore is tracked apart from the transition, and the restart it requires applies
  // to the client as a whole.
  client->backupRestored(0, 0);
  EXPECT_EQ(runAllNoting(), Texts{"restore completed [empty]"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 0);
  EXPECT_TRUE(client->isRestartRequired());
}

TEST_F(TransitionOwnershipTest, DeleteCompletionCarriesNoCallbackOnceItsTransitionEnded) {
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  // The deletion runs synchronously within doAction, so the transition changes beneath it. The arm
  // doAction starts no action but does store a callback; a completion that picked up whatever is
  // stored after deleteFile returns would run the second callback.
  EXPECT_CALL(*fileServer, deleteFile(_)).WillOnce([&](auto&) {
    client->endTransition(zpx::TRANSITION_IDLE);
    client->doAction(zpx::TRANSITION_ARM_BACKUP, second.callback());
  });
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  EXPECT_EQ(runAllNoting(), Texts{"delete completed [empty]"});
  EXPECT_EQ(*second.calls, 0);
}

TEST_F(TransitionOwnershipTest, EarlyRestoreFailureCarriesNoCallbackOnceItsTransitionEnded) {
  // The same change of transition, but on the error path: the exception from the download is
  // turned into a failure completion rather than passed to doAction's caller, and that completion
  // too must check whose transition it belongs to.
  EXPECT_CALL(*fileServer, downloadFile(_, _)).WillOnce([&](auto&, auto&) {
    client->endTransition(zpx::TRANSITION_IDLE);
    client->doAction(zpx::TRANSITION_ARM_BACKUP, second.callback());
    throw zpx::FileNotFoundException();
  });
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  EXPECT_EQ(runAllNoting(), Texts{"restore failed (there is no backup) [empty]"});
  EXPECT_EQ(*second.calls, 0);
}

// --- A doAction replaces the callback; the pending action stays -----------

// A doAction that starts nothing keeps the pending backup: its answer is
// handled in full, and its completion carries an empty callback, since the
// callback it would run was replaced.
struct KeptBackupCase {
  const char* name;
  zpx::TransitionKind kind;  // of the second doAction
  // The test casts this number to the create result. In the failing row 17 comes back unchanged in
  // the trace and after the colon of the message "11968:17".
  int result;                // the create result
  int uploads;
  Texts traces;
  Texts messages;
  Texts events;
};

class KeptBackupTest : public TransitionOwnershipTest,
                       public ::testing::WithParamInterface<KeptBackupCase> {};

// The second doAction replaces the callback but neither starts an action nor ends the transition,
// so the create request stays valid. The records are cleared before the answer, which leaves only
// the texts written while handling it.
TEST_P(KeptBackupTest, ItsAnswerIsHandledInFullWithAnEmptyCallback) {
  const KeptBackupCase& c = GetParam();
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->doAction(c.kind, second.callback());
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_BACKUP);
  records->clear();
  EXPECT_CALL(*fileServer, uploadFile("/new.zip", "backup.zip")).Times(c.uploads);
  // Expected once in every row, the failed creation included: an answered backup request is
  // cleared whether or not there is a file to upload.
  EXPECT_CALL(*config, clearBackupRequest());
  client->backupCreated("/new.zip", 0, static_cast<kep2i::CreateResult>(c.result));
  EXPECT_EQ(records->traces(), c.traces);
  EXPECT_EQ(records->messages(), c.messages);
  EXPECT_EQ(records->events(), c.events);
  // Only a created backup moves the stored path. In the row with result 17 there are 0 uploads and
  // the path stays at its initial value.
  EXPECT_EQ(zpx::currentLocalBackupPath(), c.uploads > 0 ? "/new.zip" : "/tmp/zpx-test/backup.zip");
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed [empty]"});
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 0);
}

// The value 42 stands for a kind that doAction has no action for, and it has to behave just like
// the arm transition. The row with 17 shows that a failed creation takes the same route to an
// empty completion.
INSTANTIATE_TEST_SUITE_P(
    SecondDoAction, KeptBackupTest,
    ::testing::Values(KeptBackupCase{"ArmBackup",
                                     zpx::TRANSITION_ARM_BACKUP,
                                     0,
                                     1,
                                     {"2:wendle backup created... /new.zip", "1:Backup successful"},
                                     {},
                                     {"8"}},
                      KeptBackupCase{"OtherKind",
                                     42,
                                     0,
                                     1,
                                     {"2:wendle backup created... /new.zip", "1:Backup successful"},
                                     {},
                                     {"8"}},
                      KeptBackupCase{"ArmBackupCreationFailed",
                                     zpx::TRANSITION_ARM_BACKUP,
                                     17,
                                     0,
                                     {"1:KEP failed to create a backup: 17"},
                                     {"11968:17"},
                                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransitionOwnershipTest, ASecondSleepDoActionKeepsTheFirstBackupPendingToo) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  // Both requests belong to one transition, so neither is stale and both files are uploaded, in
  // the order of asking; the path ends at the later one. Compare
  // LateBackupAnswerDuringTheNextBackupIsIgnored, where an endTransition between the two requests
  // makes the first answer void.
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(2);
  EXPECT_CALL(*config, clearBackupRequest()).Times(2);
  client->backupCreated("/first.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  client->backupCreated("/second.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  // The stored callback came with the second request, so only that request's completion may run
  // it. Giving it to the first answer would report the second backup as done too early.
  EXPECT_EQ(runAllNoting(), (Texts{"Backup completed [empty]", "Backup completed"}));
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/second.zip");
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

// A doAction that chooses a deletion or a restore ends the pending backup:
// its answer is ignored.
struct EndedBackupCase {
  const char* name;
  bool deleteRequested;
  Texts completions;  // of the second doAction's own action
};

class EndedBackupTest : public TransitionOwnershipTest,
                        public ::testing::WithParamInterface<EndedBackupCase> {};

TEST_P(EndedBackupTest, ItsAnswerIsIgnored) {
  const EndedBackupCase& c = GetParam();
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(c.deleteRequested));
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  EXPECT_EQ(runAllNoting(), c.completions);
  records->clear();
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(0);
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  client->backupCreated("/new.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(records->traces(),
            Texts{"1:Its backup is no longer pending: backupCreated answer ignored"});
  EXPECT_EQ(factory->last->queued(), 0u);
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
  EXPECT_EQ(*first.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(SecondDoAction, EndedBackupTest,
                         ::testing::Values(EndedBackupCase{"Deletion", true, {"delete completed"}},
                                           EndedBackupCase{"Restore", false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Requests that leave no stale entry behind -----------------------------

// What might leave an entry in a request queue, in a transition that the
// test then ends; the next transition's own answer must still be matched to
// its own request. Each for the create requests of a sleep transition and
// the properties requests of an idle one.
enum class Leftover {
  kRequestThatFailed,
  kRequestThatLostTheConnection,
  kRequestOnTheOldConnection,
  kAnswerAfterItsTransitionEnded,
  kAnswerNobodyAskedFor
};

class StaleRequestTest
    : public TransitionOwnershipTest,
      public ::testing::WithParamInterface<std::tuple<zpx::TransitionKind, Leftover>> {
 protected:
  bool properties() const { return std::get<0>(GetParam()) == zpx::TRANSITION_IDLE; }
  void SetUp() override {
    TransitionOwnershipTest::SetUp();
    ON_CALL(*service, requestBackupProperties(_, _)).WillByDefault([this](auto&, auto monitor) {
      propertiesMonitors.push_back(monitor);
    });
    ON_CALL(*service, createBackup(_, _)).WillByDefault([this](auto, auto monitor) {
      createMonitors.push_back(monitor);
    });
  }
  // The request's next call to the backup-restore service throws `fault`.
  void failsOnce(const std::function<void()>& fault) {
    if (properties()) {
      EXPECT_CALL(*service, requestBackupProperties(_, _))
          .WillOnce([fault](auto&, auto) { fault(); })
          .WillRepeatedly([this](auto&, auto monitor) { propertiesMonitors.push_back(monitor); });
    } else {
      EXPECT_CALL(*service, createBackup(_, _))
          .WillOnce([fault](auto, auto) { fault(); })
          .WillRepeatedly([this](auto, auto monitor) { createMonitors.push_back(monitor); });
    }
  }
  // Through the monitor of the newest request (each answers once), or on the
  // client itself when no request was handed over.
  void answer(const std::string& path) {
    if (properties()) {
      if (propertiesMonitors.empty()) {
        client->propertiesCreated(0, nullptr, 3);
      } else {
        propertiesMonitors.back()->propertiesCreated(0, nullptr, 3);
        propertiesMonitors.pop_back();
      }
    } else if (createMonitors.empty()) {
      client->backupCreated(path, 0, kep2i::CREATERESULT_NO_ERROR);
    } else {
      createMonitors.back()->backupCreated(path, 0, kep2i::CREATERESULT_NO_ERROR);
      createMonitors.pop_back();
    }
  }
  // Leaves `leftover` behind in a transition of the parameter's kind, ended.
  void leave(Leftover leftover) {
    const zpx::TransitionKind kind = std::get<0>(GetParam());
    switch (leftover) {
      case Leftover::kRequestThatFailed:
        failsOnce([] { throw std::runtime_error("backup-restore server gone"); });
        EXPECT_THROW(client->doAction(kind, {}), std::runtime_error);
        break;
      case Leftover::kRequestThatLostTheConnection:
        // Handled by the restore; the backup passes it on.
        failsOnce([] { throw zpx::BootUDException(9); });
        if (properties()) {
          client->doAction(kind, {});
        } else {
          EXPECT_THROW(client->doAction(kind, {}), zpx::BootUDException);
        }
        break;
      case Leftover::kRequestOnTheOldConnection:
        client->doAction(kind, {});
        client->connect();
        break;
      case Leftover::kAnswerAfterItsTransitionEnded:
        client->doAction(kind, {});
        client->endTransition(kind);
        answer("/late.zip");
        break;
      case Leftover::kAnswerNobodyAskedFor:
        answer("/unasked.zip");
        break;
    }
    client->endTransition(kind);
    runAllNoting();
    records->clear();
  }
  void TearDown() override {
    createMonitors.clear();
    propertiesMonitors.clear();
    TransitionOwnershipTest::TearDown();
  }

  std::vector<std::shared_ptr<kep2i::IBackupCreatedMonitor>> createMonitors;
  std::vector<std::shared_ptr<kep2i::IBackupPropertiesMonitor>> propertiesMonitors;
};

TEST_P(StaleRequestTest, TheNextTransitionsAnswerIsMatchedToItsOwnRequest) {
  leave(std::get<1>(GetParam()));
  EXPECT_CALL(*fileServer, uploadFile("/fresh.zip", "backup.zip")).Times(properties() ? 0 : 1);
  client->doAction(std::get<0>(GetParam()), second.callback());
  answer("/fresh.zip");
  EXPECT_EQ(runAllNoting(),
            Texts{properties() ? "restore completed (failed)" : "Backup completed"});
  EXPECT_EQ(*second.calls, 1);
}

// A request whose call threw was never handed over: an answer that names no
// request (on the client's own operation) is the next request's, not its.
using FailedRequestTest = StaleRequestTest;

TEST_P(FailedRequestTest, IsNotTakenForAnAnswerThatNamesNoRequest) {
  leave(std::get<1>(GetParam()));
  EXPECT_CALL(*fileServer, uploadFile("/fresh.zip", "backup.zip")).Times(properties() ? 0 : 1);
  client->doAction(std::get<0>(GetParam()), second.callback());
  if (properties()) {
    client->propertiesCreated(0, nullptr, 3);
  } else {
    client->backupCreated("/fresh.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  }
  EXPECT_EQ(runAllNoting(),
            Texts{properties() ? "restore completed (failed)" : "Backup completed"});
  EXPECT_EQ(*second.calls, 1);
}

// The enumerator's value is the index into kLeftovers, so the array must keep the order of
// Leftover. For example, a sleep transition with kRequestOnTheOldConnection, value 2, gives
// "CreateRequestOnTheOldConnection".
std::string leftoverCaseName(
    const ::testing::TestParamInfo<std::tuple<zpx::TransitionKind, Leftover>>& info) {
  static const char* const kLeftovers[] = {"RequestThatFailed", "RequestThatLostTheConnection",
                                           "RequestOnTheOldConnection",
                                           "AnswerAfterItsTransitionEnded", "AnswerNobodyAskedFor"};
  const bool create = std::get<0>(info.param) == zpx::TRANSITION_SLEEP;
  return std::string(create ? "Create" : "Properties") +
         kLeftovers[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, StaleRequestTest,
    ::testing::Combine(::testing::Values(zpx::TRANSITION_SLEEP, zpx::TRANSITION_IDLE),
                       ::testing::Values(Leftover::kRequestThatFailed,
                                         Leftover::kRequestThatLostTheConnection,
                                         Leftover::kRequestOnTheOldConnection,
                                         Leftover::kAnswerAfterItsTransitionEnded,
                                         Leftover::kAnswerNobodyAskedFor)),
    leftoverCaseName);

INSTANTIATE_TEST_SUITE_P(
    Leftovers, FailedRequestTest,
    ::testing::Combine(::testing::Values(zpx::TRANSITION_SLEEP, zpx::TRANSITION_IDLE),
                       ::testing::Values(Leftover::kRequestThatFailed,
                                         Leftover::kRequestThatLostTheConnection)),
    leftoverCaseName);

TEST_F(TransitionOwnershipTest, AFailedSecondCreateRequestLeavesTheFirstOneOutstanding) {
  // Both in one transition: the answer is the first request's, whose
  // callback the second doAction replaced.
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  // Set after the first doAction, so it is the second create request that throws.
  EXPECT_CALL(*service, createBackup(_, _)).WillOnce([](auto, auto) {
    throw std::runtime_error("backup-restore server gone");
  });
  EXPECT_THROW(client->doAction(zpx::TRANSITION_SLEEP, second.callback()), std::runtime_error);
  // The failed request must take back its own entry and not the older one. If it removed the
  // first's, "/first.zip" would match nothing and would not be uploaded.
  EXPECT_CALL(*fileServer, uploadFile("/first.zip", "backup.zip"));
  client->backupCreated("/first.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed [empty]"});
  EXPECT_EQ(*second.calls, 0);
}

// --- Section 2: a restore outcome is handled whenever it comes -------------

TEST_F(TransitionOwnershipTest, RestoreOutcomeAfterTheTransitionEndedIsHandledInFull) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  // Both flags are cleared even though no transition is running. Skipping this would leave the
  // restore requested, and the next idle evaluation would find it again.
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
  // The restore is asked for only now, after its transition has ended. It is therefore outstanding
  // without ever having had a callback to run, yet its outcome is still awaited and handled.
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
  // A requested restore does not count while another is outstanding, since doAction could only
  // refuse it. A deletion does not depend on the restore and is still reported.
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::NOTHING_TO_DO);
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
  // Once the outcome is handled the restart is required, and a restore asked
  // for again is something to do again.
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
  client->backupRestored(0, 0);
  // The mock goes on answering that a restore is requested, whatever setRestoreRequested was told.
  // With the outcome handled that request counts again, and it takes precedence over the required
  // restart.
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
}

TEST_F(TransitionOwnershipTest, DoActionWhileARestoreIsOutstandingFailsAtOnceWithoutDownloading) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  runAllNoting();
  records->clear();
  EXPECT_CALL(*fileServer, downloadFile(_, _)).Times(0);
  EXPECT_CALL(*service, requestBackupProperties(_, _)).Times(0);
  // The refused restore leaves the request in the configuration untouched, so a later idle
  // transition can still carry it out.
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  EXPECT_EQ(client->getPendingAction(), zpx::PENDING_RESTORE);
  EXPECT_EQ(records->traces(),
            (Texts{"2:--> BackupRestoreActionClient::doing action...", "2:--> Restoring...",
                   "1:A restore is still outstanding: restore not done", "2:<-- Restored.",
                   "2:<-- Action done."}));
  // The failure belongs to the running transition, so its callback does run, and the server is not
  // left waiting. The earlier restore is unaffected and still awaits its outcome.
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*second.calls, 1);
  EXPECT_TRUE(client->isRestoreOutstanding());
}

TEST_F(TransitionOwnershipTest, APropertiesAnswerWhileARestoreIsOutstandingAsksForNoSecondOne) {
  // Two idle transitions asked for properties before either was answered.
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  // The first answer asks for the restore although its transition has ended. The second finds that
  // restore outstanding and is refused, so the restore is requested and marked as in progress only
  // once.
  EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(1);
  EXPECT_CALL(*restoreServer, setRestoreInProgress(true)).Times(1);
  client->propertiesCreated(0, identification("4711"), 0);
  records->clear();
  client->propertiesCreated(0, identification("4711"), 0);
  EXPECT_EQ(records->traces(),
            (Texts{"1:Wendle propertiesCreated",
                   "1:A restore is still outstanding: propertiesCreated answer ignored"}));
  // Refusing the answer must still complete the second transition, whose restore would otherwise
  // never finish.
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(TransitionOwnershipTest, ANewConnectionLetsARestoreStartAndStillHandlesTheOldOutcome) {
  restoreAskedFor(first);
  client->endTransition(zpx::TRANSITION_IDLE);
  client->connect();
  // Its answer may never come: it keeps no restore from starting.
  EXPECT_FALSE(client->isRestoreOutstanding());
  ON_CALL(*config, isRestoreRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
  // Should it come, the restore has happened: it is handled in full.
  EXPECT_CALL(*config, setRestoreRequested(false));
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(runAllNoting(), Texts{"restore completed [empty]"});
}

// While an old connection's restore outcome is being handled, a new
// connection opens and a new restore is asked for. The old handling, ended
// or failed, ends only its own restore: the new one stays outstanding and its
// own outcome is handled. "Late" restores come from properties answers
// that came after their transition ended, so that both belong to no open
// transition.
struct OverlapCase {
  const char* name;
  bool late;
  bool oldHandlingFails;
  // The completions of both restores in order. A failed old handling posts none, so its rows list
  // only the new restore's.
  Texts completions;
};

class RestoreOverlapTest : public TransitionOwnershipTest,
                           public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(RestoreOverlapTest, OneRestoresHandlingNeverEndsAnothers) {
  const OverlapCase& c = GetParam();
  EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(2);
  if (c.late) {
    client->doAction(zpx::TRANSITION_IDLE, {});
    client->endTransition(zpx::TRANSITION_IDLE);
    client->propertiesCreated(0, identification("4711"), 0);
  } else {
    restoreAskedFor(first);
    client->endTransition(zpx::TRANSITION_IDLE);
  }
  ASSERT_TRUE(client->isRestoreOutstanding());
  EXPECT_CALL(*config, setRestoreRequested(false))
      .WillOnce([&](bool) {
        client->connect();
        client->doAction(zpx::TRANSITION_IDLE,
                         c.late ? zpx::CompletionCallback() : second.callback());
        if (c.late) client->endTransition(zpx::TRANSITION_IDLE);
        client->propertiesCreated(0, identification("4711"), 0);
        if (c.oldHandlingFails) throw std::runtime_error("configuration server gone");
      })
      .WillOnce(Return());
  if (c.oldHandlingFails) {
    EXPECT_THROW(client->backupRestored(0, 0), std::runtime_error);
  } else {
    client->backupRestored(0, 0);
  }
  EXPECT_TRUE(client->isRestoreOutstanding());
  // Its own outcome is handled and completes it.
  client->backupRestored(0, 0);
  EXPECT_FALSE(client->isRestoreOutstanding());
  EXPECT_EQ(runAllNoting(), c.completions);
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, c.late ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    NewConnection, RestoreOverlapTest,
    ::testing::Values(
        OverlapCase{"Asked", false, false, {"restore completed [empty]", "restore completed"}},
        OverlapCase{"AskedOldHandlingFails", false, true, {"restore completed"}},
        OverlapCase{
            "Late", true, false, {"restore completed [empty]", "restore completed [empty]"}},
        OverlapCase{"LateOldHandlingFails", true, true, {"restore completed [empty]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransitionOwnershipTest, AFailedRestoreRequestLeavesNoRestoreOutstanding) {
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  EXPECT_CALL(*service, restoreBackup(_, _, _)).WillOnce([](auto, auto&, auto) {
    throw std::runtime_error("backup-restore server gone");
  });
  // The exception reaches the caller, but the mark set for the request has to be undone first. No
  // outcome will come for it, and a mark left behind would make later restores fail at once.
  EXPECT_THROW(client->propertiesCreated(0, identification("4711"), 0), std::runtime_error);
  EXPECT_FALSE(client->isRestoreOutstanding());
}

// --- Answers through each request's own monitor ---------------------------

// The monitors handed with each request, as the backup-restore server keeps
// them, answered in the order a test chooses.
class RequestMonitorTest : public TransitionOwnershipTest {
 protected:
  void SetUp() override {
    TransitionOwnershipTest::SetUp();
    ON_CALL(*service, createBackup(_, _)).WillByDefault([this](auto, auto monitor) {
      creates.push_back(std::move(monitor));
    });
    ON_CALL(*service, requestBackupProperties(_, _)).WillByDefault([this](auto&, auto monitor) {
      properties.push_back(std::move(monitor));
    });
    ON_CALL(*service, restoreBackup(_, _, _)).WillByDefault([this](auto, auto&, auto monitor) {
      restores.push_back(std::move(monitor));
    });
  }
  void TearDown() override {
    creates.clear();
    properties.clear();
    restores.clear();
    TransitionOwnershipTest::TearDown();
  }
  void created(std::size_t n, const std::string& path) {
    creates.at(n)->backupCreated(path, 0, kep2i::CREATERESULT_NO_ERROR);
  }

  std::vector<std::shared_ptr<kep2i::IBackupCreatedMonitor>> creates;
  std::vector<std::shared_ptr<kep2i::IBackupPropertiesMonitor>> properties;
  std::vector<std::shared_ptr<kep2i::IRestoreMonitor>> restores;
};

TEST_F(RequestMonitorTest, AnOldAnswerAfterAReconnectIsNeverTakenForTheNextRequest) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->endTransition(zpx::TRANSITION_SLEEP);
  client->disconnect();
  client->connect();
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  records->clear();
  EXPECT_CALL(*fileServer, uploadFile("/new.zip", "backup.zip"));
  EXPECT_CALL(*config, clearBackupRequest()).Times(1);
  created(0, "/old.zip");  // the first request's, whose backup has ended
  EXPECT_EQ(records->traces(),
            Texts{"1:Its backup is no longer pending: backupCreated answer ignored"});
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
  created(1, "/new.zip");
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/new.zip");
  EXPECT_EQ(*first.calls, 0);
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(RequestMonitorTest, AnAnswerToATransitionStillOpenAcrossAReconnectIsHandled) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->disconnect();
  client->connect();
  EXPECT_CALL(*fileServer, uploadFile("/made.zip", "backup.zip"));
  EXPECT_CALL(*config, clearBackupRequest());
  created(0, "/made.zip");
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(*first.calls, 1);
}

TEST_F(RequestMonitorTest, TwoBackupsOfOneTransitionAnsweredNewestFirstEachReachTheirOwn) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->doAction(zpx::TRANSITION_SLEEP, second.callback());
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(2);
  created(1, "/second.zip");
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed"});
  EXPECT_EQ(*second.calls, 1);
  created(0, "/first.zip");  // still pending; its callback was replaced
  EXPECT_EQ(runAllNoting(), Texts{"Backup completed [empty]"});
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/first.zip");
  EXPECT_EQ(*first.calls, 0);
}

TEST_F(RequestMonitorTest, TwoPropertiesAnswersNewestFirstEachCompleteTheirOwnTransition) {
  client->doAction(zpx::TRANSITION_IDLE, first.callback());
  client->endTransition(zpx::TRANSITION_IDLE);
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  ASSERT_EQ(properties.size(), 2u);
  properties[1]->propertiesCreated(0, nullptr, 3);
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*second.calls, 1);
  properties[0]->propertiesCreated(0, nullptr, 3);
  EXPECT_EQ(runAllNoting(), Texts{"restore completed (failed) [empty]"});
  EXPECT_EQ(*first.calls, 0);
}

TEST_F(RequestMonitorTest, ARestoreWhoseAnswerNeverComesBlocksNoRestoreAfterAReconnect) {
  restoreAskedFor(first);  // through a direct answer: its monitor is restores[0]
  client->endTransition(zpx::TRANSITION_IDLE);
  client->connect();
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  properties.at(1)->propertiesCreated(0, identification("4711"), 0);
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_TRUE(client->isRestoreOutstanding());
  // The new restore's outcome first, then the old one's: each handled once.
  EXPECT_CALL(*config, setRestoreRequested(false)).Times(2);
  restores[1]->backupRestored(0, 0);
  EXPECT_FALSE(client->isRestoreOutstanding());
  restores[0]->backupRestored(0, 0);
  EXPECT_EQ(runAllNoting(), (Texts{"restore completed", "restore completed [empty]"}));
  EXPECT_EQ(*second.calls, 1);
}

TEST_F(RequestMonitorTest, ASecondAnswerThroughOneMonitorIsIgnoredAndSaysSo) {
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  created(0, "/made.zip");
  client->doAction(zpx::TRANSITION_IDLE, second.callback());
  properties.at(0)->propertiesCreated(0, nullptr, 3);
  runAllNoting();
  records->clear();
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(0);
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  created(0, "/made.zip");
  properties.at(0)->propertiesCreated(0, nullptr, 3);
  EXPECT_EQ(records->traces(),
            (Texts{"1:Its request was answered already: backupCreated answer ignored",
                   "1:Its request was answered already: propertiesCreated answer ignored"}));
  // Traced in the operation that takes the answer.
  for (const auto& record : records->all()) {
    EXPECT_THAT(record.function,
                testing::AnyOf("zel::dvcprx::zpx::ABackupRestoreActionClient::backupCreated",
                               "zel::dvcprx::zpx::ABackupRestoreActionClient::propertiesCreated"));
  }
  EXPECT_EQ(factory->last->queued(), 0u);
}

TEST_F(RequestMonitorTest, AnIgnoredAnswerIsTracedOnlyWhenLevelOneIsOn) {
  zel::platform::diagnostics::setTraceLevel(0);
  client->doAction(zpx::TRANSITION_SLEEP, first.callback());
  client->endTransition(zpx::TRANSITION_SLEEP);
  records->clear();
  created(0, "/late.zip");
  EXPECT_TRUE(records->all().empty());
}

TEST_F(RequestMonitorTest, APropertiesAnswerNobodyAskedForRunsNoCallback) {
  client->doAction(zpx::TRANSITION_ARM_BACKUP, first.callback());  // the first transition
  records->clear();
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  client->propertiesCreated(0, nullptr, 3);
  client->propertiesCreated(0, identification("4711"), 0);
  EXPECT_EQ(factory->last->queued(), 0u);
  EXPECT_EQ(records->traces(),
            Texts(2, "1:No request outstanding: propertiesCreated answer ignored"));
}

}  // namespace

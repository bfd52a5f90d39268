// The endings of the backup, delete and restore actions and of the
// backup-restore server's answers: what each reports, asks of the
// configuration server, and posts.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <boost/filesystem.hpp>

#include "backup_files.h"
#include "controller_connector/controller_connector_seam.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/client_fixture.h"
#include "support/faults.h"
#include "support/identification.h"
#include "support/namespaces.h"

namespace {

using testing::_;
using testing::InSequence;
using testing::Return;
using testing::Throw;
using zpx_test::ClientTest;
using zpx_test::CountingCallback;
using zpx_test::identification;
using Texts = std::vector<std::string>;

// Holds a connected client and the callback handed to its actions. The tests play the
// backup-restore server: they start an action, call the client's answer method themselves, and
// compare the mock calls, the records and the posted completions.
class ActionEndingsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client = makeConnectedClient();
  }
  // Starts an action and then drops what it recorded, so that the expectations that follow cover
  // the server's answer alone. Tests that check the traces of the action itself call doAction
  // directly.
  void startAction(zpx::TransitionKind kind) {
    client->doAction(kind, done.callback());
    records->clear();
  }

  std::shared_ptr<zpx::ABackupRestoreActionClient> client;
  // Counts how often the client's completion reached the caller. The count moves when a posted
  // completion is run, not when it is posted, so tests read it after runCompletions().
  CountingCallback done;
};

// --- Backup ---------------------------------------------------------------

TEST_F(ActionEndingsTest, BackupUploadsTheReportedFileAndPostsBackupCompleted) {
  // The path holds a blank and a %d on purpose: it must come through the upload, the trace and the
  // stored path unchanged, which fails if it is ever used as a format string.
  startAction(zpx::TRANSITION_SLEEP);
  {
    // The request may be withdrawn only after the upload has been made; the other way round, a
    // failing upload would find the request already gone.
    InSequence order;
    EXPECT_CALL(*fileServer, uploadFile("/srv/kep/new backup%d.zip", "backup.zip"));
    EXPECT_CALL(*config, clearBackupRequest());
  }
  EXPECT_CALL(*config, reportBootUDError(_)).Times(0);
  client->backupCreated("/srv/kep/new backup%d.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/srv/kep/new backup%d.zip");
  // A recorded trace is its level, a colon and the text. Messages are recorded the same way with
  // their number in front, and events as the bare number.
  EXPECT_EQ(records->traces(),
            (Texts{"2:wendle backup created... /srv/kep/new backup%d.zip", "1:Backup successful"}));
  EXPECT_EQ(records->events(), Texts{"8"});
  EXPECT_TRUE(records->messages().empty());
  EXPECT_EQ(runCompletions(), Texts{"Backup completed"});
  EXPECT_EQ(*done.calls, 1);
  // A later restore downloads into that same path.
  client->endTransition(zpx::TRANSITION_SLEEP);
  // No delete is requested here, so the idle action takes the restore branch, and its download
  // shows that the path reported by the backup was kept.
  EXPECT_CALL(*fileServer, downloadFile("/srv/kep/new backup%d.zip", "backup.zip"));
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
}

// Unlike a lost delete or restore, a lost upload does not keep its request for another try: the
// error code is reported and the request is withdrawn all the same.
TEST_F(ActionEndingsTest, LostUploadReportsTheExceptionsCodeAndStillWithdrawsTheRequest) {
  // Level 0 silences the traces; the message with the code must appear nevertheless.
  zel::platform::diagnostics::setTraceLevel(0);
  startAction(zpx::TRANSITION_SLEEP);
  EXPECT_CALL(*fileServer, uploadFile(_, _)).WillOnce(Throw(zpx::BootUDException(42)));
  {
    InSequence order;
    EXPECT_CALL(*config, reportBootUDError(42));
    EXPECT_CALL(*config, clearBackupRequest());
  }
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_TRUE(records->traces().empty());
  EXPECT_EQ(records->messages(), Texts{"11968:42"});
  EXPECT_EQ(runCompletions(), Texts{"Backup completed"});
  // Checks the first round here and removes its expectations. Left in place, they would reject the
  // second round, which reports -3 instead of 42 and clears the request once more.
  testing::Mock::VerifyAndClearExpectations(config.get());

  // At level 1 the level 2 traces of the action and of the answer are held back, so the failure is
  // the one trace left, even though the records are cleared before doAction this time.
  zel::platform::diagnostics::setTraceLevel(1);
  records->clear();
  client->doAction(zpx::TRANSITION_SLEEP, done.callback());
  // The newer expectation is matched before the used-up one above, so the file server's mock needs
  // no clearing in between.
  EXPECT_CALL(*fileServer, uploadFile(_, _)).WillOnce(Throw(zpx::BootUDException(-3)));
  client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(records->traces(), Texts{"1:Backup failed: -3"});
}

// A result other than success skips the upload and leaves the stored path alone, though the answer
// names another one. The request is still withdrawn and the completion posted, so the transition
// can end. The number 17 must show up in both the trace and the message.
TEST_F(ActionEndingsTest, FailedCreationIsReportedAndEndsTheTransitionWithoutUpload) {
  startAction(zpx::TRANSITION_SLEEP);
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(0);
  EXPECT_CALL(*config, clearBackupRequest());
  client->backupCreated("/somewhere/else.zip", 0, static_cast<kep2i::CreateResult>(17));
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
  EXPECT_EQ(records->traces(), Texts{"1:KEP failed to create a backup: 17"});
  EXPECT_EQ(records->messages(), Texts{"11968:17"});
  EXPECT_EQ(runCompletions(), Texts{"Backup completed"});
}

// Covers two states in which no backup answer is awaited: an idle transition whose delete action
// is still pending, and an arm transition that has already ended. The pending kind decides, so
// neither a good nor a bad answer may touch the path, the request or the queue.
TEST_F(ActionEndingsTest, BackupAnswerWhileAnotherOrNoActionIsPendingChangesNothing) {
  // Sends the idle action down the delete branch instead of the restore.
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  for (zpx::TransitionKind kind : {zpx::TRANSITION_IDLE, zpx::TRANSITION_ARM_BACKUP}) {
    client->doAction(kind, done.callback());
    if (kind == zpx::TRANSITION_ARM_BACKUP) client->endTransition(kind);
    // Empties the queue of the action's own completion; otherwise the check for zero queued
    // entries below could not tell it from one posted by the ignored answer.
    runCompletions();
    records->clear();
    EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(0);
    EXPECT_CALL(*config, clearBackupRequest()).Times(0);
    // One answer of either result, hence the two equal traces expected below.
    client->backupCreated("/other/path.zip", 0, kep2i::CREATERESULT_NO_ERROR);
    client->backupCreated("/other/path.zip", 0, kep2i::CREATERESULT_ERROR);
    EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
    EXPECT_EQ(records->traces(),
              Texts(2, "1:No request outstanding: backupCreated answer ignored"));
    EXPECT_TRUE(records->messages().empty());
    EXPECT_TRUE(records->events().empty());
    EXPECT_EQ(factory->last->queued(), 0u);
  }
}

// The client handles BootUDException itself; another exception goes through to the caller of
// backupCreated. The request then stays and nothing is posted, so this answer does not end the
// transition.
TEST_F(ActionEndingsTest, UploadFailureOfAnotherKindPassesWithTheRequestStanding) {
  startAction(zpx::TRANSITION_SLEEP);
  EXPECT_CALL(*fileServer, uploadFile(_, _)).WillOnce(Throw(std::runtime_error("disk")));
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  EXPECT_THROW(client->backupCreated("/tmp/zpx-test/backup.zip", 0, kep2i::CREATERESULT_NO_ERROR),
               std::runtime_error);
  EXPECT_EQ(factory->last->queued(), 0u);
}

// --- Delete ---------------------------------------------------------------

struct DeleteCase {
  const char* name;
  // Picks the exception that deleteFile throws; the test body turns the number into the mock's
  // action.
  int failure;  // 0 none, 1 FileNotFoundException, 2 BootUDException(7)
  // Whether setDeleteRequested(false) is expected, which is to say whether the request counts as
  // dealt with.
  bool withdrawn;
  const char* completion;
  // Expected between the "Deleting" and "Deleted" traces; empty where the ending adds none of its
  // own.
  Texts traces;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that the fixture already has.
class DeleteEndingsTest : public ActionEndingsTest,
                          public ::testing::WithParamInterface<DeleteCase> {};

// Runs the whole delete inside doAction, as no answer from the backup-restore server is involved.
// For the case ConnectionLost, failure 2 makes deleteFile throw code 7; that code is reported
// once, the request stays, one level 1 trace is added and "delete completed (failed)" is posted.
TEST_P(DeleteEndingsTest, EachEndingPostsItsTextAndWithdrawsOnlyWhenDone) {
  const DeleteCase& c = GetParam();
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  // Kept as a reference so that a throwing action can be added for the case at hand. With none
  // added, the call returns normally and is still expected exactly once.
  auto& call = EXPECT_CALL(*fileServer, deleteFile("backup.zip"));
  if (c.failure == 1) call.WillOnce(Throw(zpx::FileNotFoundException()));
  if (c.failure == 2) call.WillOnce(Throw(zpx::BootUDException(7)));
  EXPECT_CALL(*config, setDeleteRequested(false)).Times(c.withdrawn ? 1 : 0);
  EXPECT_CALL(*config, reportBootUDError(7)).Times(c.failure == 2 ? 1 : 0);
  // A pending delete takes the place of the restore in this transition, so nothing may be
  // downloaded.
  EXPECT_CALL(*fileServer, downloadFile(_, _)).Times(0);
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  Texts expected{"2:--> BackupRestoreActionClient::doing action...", "2:--> Deleting backup..."};
  expected.insert(expected.end(), c.traces.begin(), c.traces.end());
  // The closing traces are written after a failure too; they mark the end of the step and not its
  // success.
  expected.push_back("2:<-- Deleted.");
  expected.push_back("2:<-- Action done.");
  EXPECT_EQ(records->traces(), expected);
  EXPECT_TRUE(records->messages().empty());
  EXPECT_EQ(runCompletions(), Texts{c.completion});
  EXPECT_EQ(*done.calls, 1);
}

// A file that is not on the server leaves nothing to delete, so that case withdraws the request
// just as a successful delete does. Only the lost connection keeps it.
INSTANTIATE_TEST_SUITE_P(
    Endings, DeleteEndingsTest,
    ::testing::Values(
        DeleteCase{"Deleted", 0, true, "delete completed", {}},
        DeleteCase{
            "NotOnServer", 1, true, "delete failed (backup file was not found on server)", {}},
        DeleteCase{"ConnectionLost",
                   2,
                   false,
                   "delete completed (failed)",
                   {"1:Connection lost during delete, but we're going to try again"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Plays two idle transitions in full. The first loses the connection and leaves the request, so
// the second finds it again, deletes the file and withdraws the request, after which there is
// nothing left to do.
TEST_F(ActionEndingsTest, LostConnectionLeavesTheDeleteRequestForTheNextIdleTransition) {
  // Stands behind both mock methods, so that the client's own withdrawal changes what it reads at
  // the next evaluation. With a fixed return value the last check could not succeed.
  bool requested = true;
  ON_CALL(*config, isDeleteRequested()).WillByDefault([&] { return requested; });
  ON_CALL(*config, setDeleteRequested(_)).WillByDefault([&](bool v) { requested = v; });
  // Two actions in a row also fix the number of calls at two: one throws, the next returns.
  EXPECT_CALL(*fileServer, deleteFile("backup.zip"))
      .WillOnce(Throw(zpx::BootUDException(7)))
      .WillOnce(Return());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
    client->doAction(zpx::TRANSITION_IDLE, done.callback());
    client->endTransition(zpx::TRANSITION_IDLE);
  }
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::NOTHING_TO_DO);
}

// --- Restore: fetch and properties ----------------------------------------

// A restore whose download or properties request throws: no backup withdraws
// the request with a message, a lost connection reports and leaves it.
struct FetchFailureCase {
  const char* name;
  // Where the restore breaks off. The request for the properties comes after the download, so with
  // true the download itself goes through.
  bool atProperties;  // else at the download
  zpx_test::Fault fault;
  Texts messages;
  Texts traces;  // between "--> Restoring..." and "<-- Restored."
  const char* completion;
};

// The fault and the place where it strikes come from the parameter; client and mocks come from the
// base.
class RestoreFetchFailureTest : public ActionEndingsTest,
                                public ::testing::WithParamInterface<FetchFailureCase> {};

// Both faults end the restore within doAction, before any answer of the backup-restore server.
// What differs is whether the request survives.
TEST_P(RestoreFetchFailureTest, EndsTheRestoreAsTheFailureSays) {
  const FetchFailureCase& c = GetParam();
  // Takes no arguments, which lets the mock use it as the action for either method, whatever
  // parameters that method has.
  const auto fail = [&c] { zpx_test::throwFault(c.fault); };
  if (c.atProperties) {
    EXPECT_CALL(*service, requestBackupProperties(_, _)).WillOnce(fail);
  } else {
    EXPECT_CALL(*fileServer, downloadFile(_, _)).WillOnce(fail);
  }
  // Splits the two endings. A lost connection reports its code and must not touch the request, so
  // that a later idle transition can try again; a missing backup reports no code and withdraws the
  // request, since another try would find nothing either.
  const bool lost = c.fault == zpx_test::Fault::kBootUD;
  EXPECT_CALL(*config, reportBootUDError(zpx_test::kInjectedErrorCode)).Times(lost ? 1 : 0);
  if (lost) {
    EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  } else {
    EXPECT_CALL(*config, setRestoreRequested(false));
  }
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  Texts expected{"2:--> BackupRestoreActionClient::doing action...", "2:--> Restoring..."};
  expected.insert(expected.end(), c.traces.begin(), c.traces.end());
  // As with the delete, the closing traces come after a failure as well.
  expected.push_back("2:<-- Restored.");
  expected.push_back("2:<-- Action done.");
  EXPECT_EQ(records->traces(), expected);
  EXPECT_EQ(records->messages(), c.messages);
  EXPECT_EQ(runCompletions(), Texts{c.completion});
}

const Texts kNoBackupFound{"11973:No backup found"};
const Texts kRestoreConnectionLost{
    "1:Connection lost during restore, but we're going to try again"};

// Two faults at two places. The expectations for one fault are the same at both places, so the
// ending depends on the fault alone.
INSTANTIATE_TEST_SUITE_P(Endings, RestoreFetchFailureTest,
                         ::testing::Values(FetchFailureCase{"NoBackupAtDownload",
                                                            false,
                                                            zpx_test::Fault::kFileNotFound,
                                                            kNoBackupFound,
                                                            {},
                                                            "restore failed (there is no backup)"},
                                           FetchFailureCase{"NoBackupAtProperties",
                                                            true,
                                                            zpx_test::Fault::kFileNotFound,
                                                            kNoBackupFound,
                                                            {},
                                                            "restore failed (there is no backup)"},
                                           FetchFailureCase{"ConnectionLostAtDownload",
                                                            false,
                                                            zpx_test::Fault::kBootUD,
                                                            {},
                                                            kRestoreConnectionLost,
                                                            "restore completed (failed)"},
                                           FetchFailureCase{"ConnectionLostAtProperties",
                                                            true,
                                                            zpx_test::Fault::kBootUD,
                                                            {},
                                                            kRestoreConnectionLost,
                                                            "restore completed (failed)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A result other than 0 comes with no identification, here a null pointer, so it must be judged
// before the identification is looked at. The controller's serial number is not asked for either.
// The request is withdrawn, and the number 3 shows in the trace and in the message.
TEST_F(ActionEndingsTest, FailedPropertiesAreReportedWithTheResult) {
  startAction(zpx::TRANSITION_IDLE);
  EXPECT_CALL(*config, setRestoreRequested(false));
  EXPECT_CALL(*config, getControllerSerialNumber()).Times(0);
  client->propertiesCreated(0, nullptr, 3);
  EXPECT_EQ(records->traces(), Texts{"1:Restore failed, unable to retrieve properties: 3"});
  EXPECT_EQ(records->messages(), Texts{"11957:3"});
  EXPECT_EQ(runCompletions(), Texts{"restore completed (failed)"});
}

struct SerialCase {
  const char* name;
  // The serial number as text, the way the backup's identification carries it; the client has to
  // parse it before it can compare.
  const char* backup;
  int controller;
  // Whether restoreBackup is to be called. If not, the request is withdrawn at once and the
  // failure is posted.
  bool restores;
  // What follows the trace "1:Wendle propertiesCreated", which is written whatever the comparison
  // gives.
  Texts traces;
  Texts messages;
};

// Runs one comparison for each pair of serial numbers, starting from a pending restore.
class SerialCheckTest : public ActionEndingsTest,
                        public ::testing::WithParamInterface<SerialCase> {};

// Matching numbers are not the end of the restore: the request stays and nothing is posted,
// because the outcome arrives later through backupRestored. A mismatch or an unreadable number
// ends it here.
TEST_P(SerialCheckTest, RestoreIsRequestedOnlyForTheControllersOwnSerialNumber) {
  const SerialCase& c = GetParam();
  startAction(zpx::TRANSITION_IDLE);
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(c.controller));
  if (c.restores) {
    // The restore server must know of the restore before it is requested; a restore that began
    // first would run for a while without the mark.
    InSequence order;
    EXPECT_CALL(*restoreServer, setRestoreInProgress(true));
    EXPECT_CALL(*service, restoreBackup(1, "/tmp/zpx-test/backup.zip", _));
  } else {
    EXPECT_CALL(*restoreServer, setRestoreInProgress(_)).Times(0);
    EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(0);
  }
  // Zero calls when the restore goes ahead, since the request is withdrawn only with the outcome.
  EXPECT_CALL(*config, setRestoreRequested(false)).Times(c.restores ? 0 : 1);
  client->propertiesCreated(0, identification(c.backup), 0);
  Texts traces{"1:Wendle propertiesCreated"};
  traces.insert(traces.end(), c.traces.begin(), c.traces.end());
  EXPECT_EQ(records->traces(), traces);
  EXPECT_EQ(records->messages(), c.messages);
  EXPECT_EQ(runCompletions(), c.restores ? Texts{} : Texts{"restore completed (failed)"});
}

// The failing cases pair the text with the number that a careless parse would produce.
// "2147483648" is one past the 32-bit maximum and would wrap to -2147483648, the controller's
// number there; an empty text read as 0 would match controller 0. "  0123abc" is accepted as 123:
// blanks and the leading zero are skipped and the letters end the number. The lowest value is
// written as -2147483647 - 1 because 2147483648 alone does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Serials, SerialCheckTest,
    ::testing::Values(
        SerialCase{"Equal", "4711", 4711, true, {"1:restoreBackup /tmp/zpx-test/backup.zip"}, {}},
        SerialCase{"BlanksZerosAndTrailingLetters",
                   "  0123abc",
                   123,
                   true,
                   {"1:restoreBackup /tmp/zpx-test/backup.zip"},
                   {}},
        SerialCase{"PlusSign", "+77", 77, true, {"1:restoreBackup /tmp/zpx-test/backup.zip"}, {}},
        SerialCase{"Negative",
                   "-2147483648",
                   -2147483647 - 1,
                   true,
                   {"1:restoreBackup /tmp/zpx-test/backup.zip"},
                   {}},
        SerialCase{"Mismatch",
                   "1000",
                   999,
                   false,
                   {"1:Restore failed: Serial number mismatch between backup (1000) and "
                    "controller(999)"},
                   {"11957:Serial number mismatch between backup (1000) and controller(999)"}},
        SerialCase{"NoDigits",
                   "SN-12",
                   12,
                   false,
                   {"1:Restore failed: invalid serial number in backup (SN-12)"},
                   {"11957:Invalid serial number in backup (SN-12)"}},
        SerialCase{"Empty",
                   "",
                   0,
                   false,
                   {"1:Restore failed: invalid serial number in backup ()"},
                   {"11957:Invalid serial number in backup ()"}},
        SerialCase{"TooLarge",
                   "2147483648",
                   -2147483647 - 1,
                   false,
                   {"1:Restore failed: invalid serial number in backup (2147483648)"},
                   {"11957:Invalid serial number in backup (2147483648)"}},
        SerialCase{"PercentInText",
                   "%s%n",
                   0,
                   false,
                   {"1:Restore failed: invalid serial number in backup (%s%n)"},
                   {"11957:Invalid serial number in backup (%s%n)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests the parser without a client. Leading white space and one sign are accepted, then digits up
// to the first other character, so "12 34" gives 12. No digit at all, a second sign, or a value
// outside 32 bits gives no number.
TEST(ParseSerialNumberTest, FollowsBaseTenStringToIntegerRules) {
  struct Case {
    const char* text;
    // An empty optional keeps an unreadable text apart from a genuine 0, such as the one "-0"
    // gives.
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {{"42", 42},
                        {"\t\n 42", 42},
                        {"-0", 0},
                        {"+", std::nullopt},
                        {"+-1", std::nullopt},
                        {" x1", std::nullopt},
                        {"2147483647", 2147483647},
                        {"-2147483649", std::nullopt},
                        {"99999999999999999999999", std::nullopt},
                        {"12 34", 12}};
  // The text is added to the failure output, as the loop would otherwise not show which case
  // failed.
  for (const Case& c : cases) EXPECT_EQ(zpx::parseSerialNumber(c.text), c.value) << c.text;
}

// Turning the traces off must not hide the reason from the message log, nor change how the restore
// ends.
TEST_F(ActionEndingsTest, SerialMismatchIsStillReportedWithEveryLevelOff) {
  zel::platform::diagnostics::setTraceLevel(0);
  startAction(zpx::TRANSITION_IDLE);
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(1));
  EXPECT_CALL(*config, setRestoreRequested(false));
  client->propertiesCreated(0, identification("2"), 0);
  EXPECT_TRUE(records->traces().empty());
  EXPECT_EQ(records->messages().size(), 1u);
  EXPECT_EQ(runCompletions(), Texts{"restore completed (failed)"});
}

// Ending the transition drops the stored callback but not the handling of a late answer: the
// mismatch still withdraws the request and still queues a completion, which now holds an empty
// callback.
TEST_F(ActionEndingsTest, LatePropertiesAnswerIsHandledInFullWithAnEmptyCallback) {
  startAction(zpx::TRANSITION_IDLE);
  client->endTransition(zpx::TRANSITION_IDLE);
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(1));
  EXPECT_CALL(*config, setRestoreRequested(false));
  client->propertiesCreated(0, identification("2"), 0);
  EXPECT_EQ(factory->last->queued(), 1u);
  // Calling an empty boost::function throws this exception. It comes out when the queued
  // completion is run, not when the answer is handled, so propertiesCreated itself returns
  // normally.
  EXPECT_THROW(factory->last->runOne(), boost::bad_function_call);
  EXPECT_EQ(*done.calls, 0);
}

// --- Restore completion ---------------------------------------------------

class RestoreCompletionTest : public ActionEndingsTest {
 protected:
  // Brings the client to the point where a restore has been requested and its outcome is awaited:
  // a real local file, a pending idle action and matching serial numbers. Tests built on this can
  // call backupRestored right away.
  void SetUp() override {
    ActionEndingsTest::SetUp();
    // A new directory for each test, so that tests running at the same time do not remove each
    // other's files.
    dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(dir);
    local = (dir / "backup.zip").string();
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the client is told of it. The tests look at whether it exists, not at its content.
    std::ofstream(local) << "archive";
    // Must come before the action starts, so that the download and the later removal use this file
    // and not the default path.
    zpx::replaceLocalBackupPath(local);
    startAction(zpx::TRANSITION_IDLE);
    // The serial numbers match: the restore is requested and outstanding.
    ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
    client->propertiesCreated(0, identification("4711"), 0);
    // A fatal failure here skips the test body, which would otherwise check an outcome that nobody
    // awaits.
    ASSERT_TRUE(client->isRestoreOutstanding());
    records->clear();
  }
  // Undoes the set-up in reverse order. The directory goes whether the test removed the file, left
  // it or put a directory in its place.
  void TearDown() override {
    boost::filesystem::remove_all(dir);
    ActionEndingsTest::TearDown();
  }
  boost::filesystem::path dir;
  std::string local;
};

// After a success the restore server is not told that the restore is over; that call belongs to
// the failure alone. Both requests are withdrawn, the restore first and then the backup.
TEST_F(RestoreCompletionTest, SuccessRemovesTheFileWithdrawsAndRequiresARestart) {
  EXPECT_CALL(*restoreServer, setRestoreInProgress(_)).Times(0);
  {
    InSequence order;
    EXPECT_CALL(*config, setRestoreRequested(false));
    EXPECT_CALL(*config, clearBackupRequest());
  }
  // The second argument is the result: 0 is success, another number is the failure that the trace
  // and the message quote.
  client->backupRestored(0, 0);
  EXPECT_FALSE(boost::filesystem::exists(local));
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(records->traces(), Texts{"1:Restore successful"});
  EXPECT_EQ(records->events(), Texts{"1"});
  EXPECT_EQ(runCompletions(), Texts{"restore completed"});
  // The restart outlives the transition: the next evaluation asks for it although no request is
  // left.
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SYSTEM_RESTART_REQUIRED);
}

// A failed restore may have changed the controller already, so it is treated like a success in
// most respects: the file is removed, both requests are withdrawn and a restart is required. The
// completion text is the same as well, without the "(failed)" that restores ended earlier carry.
TEST_F(RestoreCompletionTest, FailureClearsRestoreInProgressAndStillRequiresARestart) {
  EXPECT_CALL(*restoreServer, setRestoreInProgress(false));
  EXPECT_CALL(*config, setRestoreRequested(false));
  EXPECT_CALL(*config, clearBackupRequest());
  client->backupRestored(0, 5);
  EXPECT_FALSE(boost::filesystem::exists(local));
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(records->traces(), Texts{"1:Restore failed: 5"});
  EXPECT_EQ(records->messages(), Texts{"11957:5"});
  EXPECT_EQ(runCompletions(), Texts{"restore completed"});
}

// Removing a file that is already gone counts as done, so no trace about the removal may appear.
TEST_F(RestoreCompletionTest, MissingLocalFileIsNoError) {
  boost::filesystem::remove(local);
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(records->traces(), Texts{"1:Restore successful"});
}

TEST_F(RestoreCompletionTest, UnremovableLocalFileIsTracedAndTheRestoreStillEnds) {
  boost::filesystem::remove(local);
  // A directory that is not empty cannot be removed by a plain remove, whatever rights the test
  // runs with, which makes the failure dependable.
  boost::filesystem::create_directories(boost::filesystem::path(local) / "busy");
  EXPECT_CALL(*config, setRestoreRequested(false));
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestartRequired());
  const Texts traces = records->traces();
  ASSERT_EQ(traces.size(), 2u);
  // Compares only the start of the trace, since the reason after it is the system's own wording.
  EXPECT_EQ(traces[0].rfind("1:Could not remove " + local + ": ", 0), 0u) << traces[0];
  EXPECT_EQ(traces[1], "1:Restore successful");
  EXPECT_EQ(runCompletions(), Texts{"restore completed"});
}

// A call of the outcome's handling fails: the failure reaches the
// backup-restore server, nothing is posted, the restore is no longer
// outstanding (a second outcome is ignored and the next idle transition may
// ask for one again), and a restore that has happened (result 0) still asks
// for the restart.
struct HandlingFailureCase {
  const char* name;
  // 0 for a restore that succeeded, 5 for one that failed; it also decides whether a restart must
  // be remembered after the throw.
  int result;
  std::string failing;  // the call that throws
};

// Starts from the outstanding restore of the base and makes one call of its handling throw.
class RestoreHandlingFailureTest : public RestoreCompletionTest,
                                   public ::testing::WithParamInterface<HandlingFailureCase> {};

// Handles one outcome that breaks off with an exception, then sends the same outcome again to show
// that the first one is not handled twice.
TEST_P(RestoreHandlingFailureTest, EndsTheRestoreAndKeepsARestoreThatHappened) {
  const HandlingFailureCase& c = GetParam();
  auto fail = [] { throw std::runtime_error("server gone"); };
  if (c.failing == "setRestoreInProgress") {
    EXPECT_CALL(*restoreServer, setRestoreInProgress(false)).WillOnce(fail);
  } else if (c.failing == "setRestoreRequested") {
    EXPECT_CALL(*config, setRestoreRequested(false)).WillOnce(fail);
  } else {
    // Stops a case whose name matches none of the three calls, which would otherwise expect a
    // throw from the wrong place.
    ASSERT_EQ(c.failing, "clearBackupRequest");
    EXPECT_CALL(*config, clearBackupRequest()).WillOnce(fail);
  }
  EXPECT_THROW(client->backupRestored(0, c.result), std::runtime_error);
  // With result 0 the restart is remembered even though the handling broke off. With result 5 it
  // is not, although a failed restore whose handling runs to its end does require one.
  EXPECT_EQ(client->isRestartRequired(), c.result == 0);
  EXPECT_FALSE(client->isRestoreOutstanding());
  EXPECT_EQ(factory->last->queued(), 0u);
  // Checks the calls of the first outcome now and drops them with their throwing actions, so that
  // the expectations below speak for the second outcome alone. Defaults set with ON_CALL stay.
  testing::Mock::VerifyAndClearExpectations(config.get());
  testing::Mock::VerifyAndClearExpectations(restoreServer.get());

  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  EXPECT_CALL(*restoreServer, setRestoreInProgress(_)).Times(0);
  client->backupRestored(0, c.result);
  EXPECT_EQ(factory->last->queued(), 0u);
  client->endTransition(zpx::TRANSITION_IDLE);
  // The request is read as still standing, as it is when its withdrawal failed. It takes
  // precedence over the restart: for result 0 a restart is required too, yet the answer is
  // SOMETHING_TO_DO.
  ON_CALL(*config, isRestoreRequested()).WillByDefault(Return(true));
  EXPECT_EQ(client->evaluateState(zpx::TRANSITION_IDLE), zpx::SOMETHING_TO_DO);
}

// setRestoreInProgress fails only together with result 5, because a successful outcome does not
// call it.
INSTANTIATE_TEST_SUITE_P(
    FailingCall, RestoreHandlingFailureTest,
    ::testing::Values(
        HandlingFailureCase{"SucceededWithdrawalFails", 0, "setRestoreRequested"},
        HandlingFailureCase{"SucceededBackupRequestClearFails", 0, "clearBackupRequest"},
        HandlingFailureCase{"FailedRestoreServerFails", 5, "setRestoreInProgress"},
        HandlingFailureCase{"FailedWithdrawalFails", 5, "setRestoreRequested"},
        HandlingFailureCase{"FailedBackupRequestClearFails", 5, "clearBackupRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

// An outcome that arrives after the transition has ended is not dropped, because the restore has
// taken place in the meantime: the file, the requests, the restart and the restore server are all
// dealt with. Only the caller is no longer reached.
TEST_F(RestoreCompletionTest, AnswerAfterTheTransitionEndedIsHandledInFullWithAnEmptyCallback) {
  client->endTransition(zpx::TRANSITION_IDLE);
  EXPECT_CALL(*restoreServer, setRestoreInProgress(false));
  {
    InSequence order;
    EXPECT_CALL(*config, setRestoreRequested(false));
    EXPECT_CALL(*config, clearBackupRequest());
  }
  client->backupRestored(0, 5);
  EXPECT_FALSE(boost::filesystem::exists(local));
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_FALSE(client->isRestoreOutstanding());
  EXPECT_EQ(records->traces(), Texts{"1:Restore failed: 5"});
  EXPECT_EQ(records->messages(), Texts{"11957:5"});
  // Fatal, so that runOne() below has an entry to run; the texts are read without running
  // anything.
  ASSERT_EQ(factory->last->queuedTexts(), Texts{"restore completed"});
  EXPECT_THROW(factory->last->runOne(), boost::bad_function_call);
  EXPECT_EQ(*done.calls, 0);
}

// The first outcome ends the restore, so a second one finds nothing outstanding and must leave
// everything as it is.
TEST_F(RestoreCompletionTest, AnOutcomeAlreadyHandledIsIgnoredAndSaysSo) {
  client->backupRestored(0, 0);
  EXPECT_EQ(runCompletions(), Texts{"restore completed"});
  // Puts the file back, so that a second removal would be noticed. The second outcome is a failure
  // for the same reason: handling it would leave a message and a call to the restore server.
  std::ofstream(local) << "archive";
  records->clear();
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  EXPECT_CALL(*restoreServer, setRestoreInProgress(_)).Times(0);
  client->backupRestored(0, 5);
  EXPECT_TRUE(boost::filesystem::exists(local));
  EXPECT_EQ(records->traces(), Texts{"1:No request outstanding: backupRestored answer ignored"});
  EXPECT_TRUE(records->messages().empty());
  EXPECT_EQ(factory->last->queued(), 0u);
  EXPECT_EQ(*done.calls, 1);
}

// A pending restore action is not enough for an outcome to count; restoreBackup must have been
// requested first, which happens once the properties have arrived and the serial numbers match.
TEST_F(ActionEndingsTest, AnOutcomeWithNoRestoreAskedForIsIgnoredAndSaysSo) {
  startAction(zpx::TRANSITION_IDLE);  // restore pending, properties not answered
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  client->backupRestored(0, 0);
  EXPECT_FALSE(client->isRestartRequired());
  EXPECT_EQ(records->traces(), Texts{"1:No request outstanding: backupRestored answer ignored"});
  EXPECT_TRUE(records->messages().empty());
  EXPECT_TRUE(records->events().empty());
  EXPECT_EQ(factory->last->queued(), 0u);
}

// --- Answers and actions without server references ------------------------

TEST_F(ActionEndingsTest, BackupAnswerWhileNotConnectedPostsBackupCompletedAndKeepsTheRequest) {
  startAction(zpx::TRANSITION_SLEEP);
  // Disconnecting leaves the action pending, so the answer is still awaited but cannot be carried
  // out. The completion is posted all the same, to let the transition end, while the request stays
  // for a later try.
  client->disconnect();
  records->clear();
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  EXPECT_CALL(*fileServer, uploadFile(_, _)).Times(0);
  client->backupCreated("/x.zip", 0, kep2i::CREATERESULT_NO_ERROR);
  EXPECT_EQ(records->traces(),
            Texts{"1:Not connected to the servers: backupCreated answer ignored"});
  // The reported path is not taken over either, as the file was never uploaded.
  EXPECT_EQ(zpx::currentLocalBackupPath(), "/tmp/zpx-test/backup.zip");
  EXPECT_EQ(runCompletions(), Texts{"Backup completed"});
  EXPECT_EQ(*done.calls, 1);
}

TEST_F(ActionEndingsTest, PropertiesAnswerWhileNotConnectedPostsTheRestoreFailure) {
  startAction(zpx::TRANSITION_IDLE);
  client->disconnect();
  records->clear();
  // The numbers match, so the missing connection is the one thing that keeps the restore from
  // being requested.
  ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  EXPECT_CALL(*service, restoreBackup(_, _, _)).Times(0);
  client->propertiesCreated(0, identification("4711"), 0);
  EXPECT_EQ(records->traces(),
            (Texts{"1:Wendle propertiesCreated",
                   "1:Not connected to the servers: propertiesCreated answer ignored"}));
  // Nothing was asked of the service, so a later outcome must be ignored.
  EXPECT_FALSE(client->isRestoreOutstanding());
  EXPECT_EQ(runCompletions(), Texts{"restore completed (failed)"});
  EXPECT_EQ(*done.calls, 1);
}

// Adds nothing to the base but a suite name of its own for the outcomes that arrive after a
// disconnect.
class RestoreOutcomeWhileNotConnectedTest : public RestoreCompletionTest {};

// The configuration server is still called after the disconnect, so both requests are withdrawn in
// the usual order. The call to the restore server is skipped with a trace, and the rest of the
// failure is handled as if connected.
TEST_F(RestoreOutcomeWhileNotConnectedTest, FailedOutcomeSkipsOnlyTheRestoreServerCall) {
  client->disconnect();
  records->clear();
  EXPECT_CALL(*restoreServer, setRestoreInProgress(_)).Times(0);
  {
    InSequence order;
    EXPECT_CALL(*config, setRestoreRequested(false));
    EXPECT_CALL(*config, clearBackupRequest());
  }
  client->backupRestored(0, 5);
  EXPECT_FALSE(boost::filesystem::exists(local));
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(records->traces(),
            (Texts{"1:Not connected to the restore server: setRestoreInProgress(false) not done",
                   "1:Restore failed: 5"}));
  EXPECT_EQ(records->messages(), Texts{"11957:5"});
  EXPECT_EQ(runCompletions(), Texts{"restore completed"});
  EXPECT_EQ(*done.calls, 1);
}

// A success makes no call to the restore server, so here the disconnect leaves no trace of its
// own.
TEST_F(RestoreOutcomeWhileNotConnectedTest, SuccessfulOutcomeNeedsNoServerAndIsHandled) {
  client->disconnect();
  records->clear();
  client->backupRestored(0, 0);
  EXPECT_TRUE(client->isRestartRequired());
  EXPECT_EQ(records->traces(), Texts{"1:Restore successful"});
  EXPECT_EQ(records->events(), Texts{"1"});
  EXPECT_EQ(runCompletions(), Texts{"restore completed"});
}

// Starts the backup, delete and restore actions one after the other without a connection. Each
// posts the text of its own ending at once, without waiting for an answer, and no request is
// withdrawn.
TEST_F(ActionEndingsTest, ActionsWithoutConnectionEndTheTransitionAndKeepTheRequests) {
  client->disconnect();
  EXPECT_CALL(*config, setDeleteRequested(_)).Times(0);
  EXPECT_CALL(*config, setRestoreRequested(_)).Times(0);
  EXPECT_CALL(*config, clearBackupRequest()).Times(0);
  client->doAction(zpx::TRANSITION_SLEEP, done.callback());
  // The latest ON_CALL wins, so switching this answer steers the two idle actions, first to the
  // delete and then to the restore.
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(true));
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
  client->doAction(zpx::TRANSITION_IDLE, done.callback());
  // The completions come out in the order in which the actions were started, one for each.
  EXPECT_EQ(runCompletions(),
            (Texts{"Backup completed", "delete completed (failed)", "restore completed (failed)"}));
  EXPECT_EQ(*done.calls, 3);
}

}  // namespace

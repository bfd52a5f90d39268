// How the module ends every road, as one table: each row drives the client
// and compares the whole timeline (server calls, diagnostics records, posted
// completions, the callbacks they run and the references the client lets
// go) with the one expected. Lines starting with "> " are the test's own
// steps; "= " is an evaluation's answer (or the restart flag's); "! " an
// exception that reached the caller; "callback N" the callback of the N-th
// doAction, "empty callback" a completion posted after its transition ended
// or its callback was replaced.
//
// Each case names the row of docs/behaviour.md that describes it and the
// step that row starts at; BehaviourTableTest checks the document's rows
// against the cases' timelines, both ways.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <winerror.h>
#endif

#include "backup_files.h"
#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "kep2i/kep2i_seam.h"
#include "support/identification.h"
#include "support/mocks.h"
#include "support/namespaces.h"
#include "support/timeline.h"

namespace {

using testing::_;
using testing::Return;
using testing::Throw;
using Entries = std::vector<std::string>;

// Ending::drive takes the fixture, and the fixture is parameterised by Ending. This declaration
// lets Ending name the class before it is defined.
class EndingTimelineTest;

// One case, used in three ways: WholeTimelineIsTheExpectedOne runs drive and compares the
// timeline, LeavesTheClientAsItsRowSays runs drive and checks the client's state, and
// BehaviourTableTest runs nothing and compares the expected timeline with the document's row.
struct Ending {
  const char* name;
  // Has to equal the row's first two cells joined by " | ", character for character. Two cases may
  // name the same row, as the two for a restore outcome with none outstanding do.
  const char* row;   // "Road | What happens" of its row in docs/behaviour.md
  // Has to be one of the timeline's entries, word for word. What comes before it is preparation
  // and is not held against the document's row.
  const char* from;  // the step its row starts at (its last occurrence)
  std::function<void(EndingTimelineTest&)> drive;
  Entries timeline;
};

// Gives the text for the "= " entries. An answer other than the two named values reads as
// NOTHING_TO_DO.
const char* answerName(int answer) {
  switch (answer) {
    case zpx::SOMETHING_TO_DO:
      return "SOMETHING_TO_DO";
    case zpx::SYSTEM_RESTART_REQUIRED:
      return "SYSTEM_RESTART_REQUIRED";
    default:
      return "NOTHING_TO_DO";
  }
}

// The methods below are the steps a case is written in. A step first adds its own "> " line and
// then calls the client, so what the client causes stands after the step that caused it. The mocks
// from MockPlatform, the diagnostics and the posted completions write to the same timeline, which
// makes their order relative to one another part of what is compared.
class EndingTimelineTest : public ::testing::TestWithParam<Ending>, public zpx_test::MockPlatform {
 public:
  void SetUp() override {
    // Has to be read before the next line replaces it; TearDown puts it back, since the path
    // outlives the test.
    savedPath_ = zpx::currentLocalBackupPath();
    // Lies in a folder that does not exist, so the client finds no local copy to remove at the end
    // of a restore. Must be the same text as LOCAL, which the expected timelines use.
    zpx::replaceLocalBackupPath("/nonexistent-zpx-timeline/backup.zip");
    // The timelines hold traces up to level 3, such as those of the constructor and destructor. At
    // a lower level they would be missing from the comparison.
    zel::platform::diagnostics::setTraceLevel(3);
    platform_.emplace(timeline.servers(*this, factory_));
    // Marks a posted completion with the state of the restart flag at that moment, which shows
    // whether the flag was set before the post. The test for client covers the times when there is
    // none.
    timeline.postSuffix = [this] {
      return client && client->isRestartRequired() ? " [restart required]" : "";
    };
    // The serial number the cases use as the matching one. A case that needs another sets its own
    // ON_CALL afterwards, and gMock uses the latest.
    ON_CALL(*config, getControllerSerialNumber()).WillByDefault(Return(4711));
    // The monitor handed with each request, to answer through.
    ON_CALL(*service, createBackup(_, _)).WillByDefault([this](auto, auto monitor) {
      // Keeps the monitors in the order of the requests, so createdThrough(n) can answer the n-th
      // one in whatever order a case wants. Nothing is answered by itself; the case decides when.
      createMonitors_.push_back(std::move(monitor));
    });
    ON_CALL(*service, requestBackupProperties(_, _)).WillByDefault([this](auto&, auto monitor) {
      propertiesMonitors_.push_back(std::move(monitor));
    });
    ON_CALL(*service, restoreBackup(_, _, _)).WillByDefault([this](auto, auto&, auto monitor) {
      restoreMonitors_.push_back(std::move(monitor));
    });
  }
  void TearDown() override {
    // Undoes what noBackupRestoreServer() may have set, which would otherwise reach into the next
    // test.
    zel::platform::kep2i::connectReturnsNullWhenMissing(false);
    createMonitors_.clear();
    propertiesMonitors_.clear();
    restoreMonitors_.clear();
    // The client goes while the platform is still installed and the timeline still exists, because
    // its destructor writes a trace and releases its connection.
    client.reset();
    // scratch_ is filled when a case made a folder of its own; the check keeps remove_all from
    // being called with an empty path.
    if (!scratch_.empty()) boost::filesystem::remove_all(scratch_);
    platform_.reset();
    zel::platform::diagnostics::setTraceLevel(0);
    zpx::replaceLocalBackupPath(savedPath_);
  }

  // A connected client; its construction and connection are left out.
  void connected() {
    client = std::make_shared<zpx::ABackupRestoreActionClient>();
    client->connect();
    // Throws away the entries written so far, so a case's timeline begins with its first own step.
    timeline.take();
  }
  // Disconnects and leaves that out.
  void disconnected() {
    // Sets aside what the case has written, lets the disconnect write its entries, drops those and
    // puts the first ones back in their order. In BackupAnswerWhileNotConnected the five entries
    // of the request stay, while "IKepServerConnection::close()" does not appear.
    Entries before = timeline.take();
    client->disconnect();
    timeline.take();
    for (std::string& entry : before) timeline.add(std::move(entry));
  }
  // Unlike connected(), leaves the construction in the timeline, for the cases that are about
  // connecting itself.
  void fresh() {
    step("> new client");
    client = std::make_shared<zpx::ABackupRestoreActionClient>();
  }
  void destroy() {
    step("> destroy client");
    client.reset();
  }
  void connect() {
    step("> connect");
    // Guarded because connecting can throw, as it does with the server unreachable; the exception
    // then becomes an entry and the case goes on.
    guarded([&] { client->connect(); });
  }
  // IKepServer::Connect() from now on hands out no server (`throws`: throws).
  void noBackupRestoreServer(bool throws) {
    // Taking out the installed server releases it, which is why "~IKepServer" stands before ">
    // connect" in the two cases that call this.
    zel::platform::kep2i::installKepServer(nullptr);
    zel::platform::kep2i::connectReturnsNullWhenMissing(!throws);
  }
  void disconnect() {
    step("> disconnect");
    client->disconnect();
  }
  void level(int n) { zel::platform::diagnostics::setTraceLevel(n); }
  // Makes the local backup path SCRATCH/backup.zip a folder that is not
  // empty, so that it cannot be removed; SCRATCH stands for a new folder.
  void unremovableLocalCopy() {
    scratch_ =
        (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path()).string();
    // A folder takes the place of the file, and the folder "busy" inside keeps it from being
    // empty, so a plain removal fails with the system's text that notEmptyReason() gives.
    boost::filesystem::create_directories(scratch_ + "/backup.zip/busy");
    zpx::replaceLocalBackupPath(scratch_ + "/backup.zip");
  }
  // The local path unremovableLocalCopy() chose, empty before.
  std::string scratchLocalPath() const { return scratch_.empty() ? "" : scratch_ + "/backup.zip"; }
  // The entries so far, with the scratch folder written as SCRATCH.
  Entries entries() {
    Entries out = timeline.take();
    if (scratch_.empty()) return out;
    for (std::string& entry : out) {
      // Replaces each occurrence within an entry. The folder has a new random name in each run, so
      // the expected text can hold only the fixed word. The loop ends because the word put in does
      // not contain the path searched for.
      for (std::size_t at; (at = entry.find(scratch_)) != std::string::npos;) {
        entry.replace(at, scratch_.size(), "SCRATCH");
      }
    }
    return out;
  }
  void evaluate(int kind) {
    step("> evaluateState(" + std::to_string(kind) + ")");
    // The answer is added inside the guard: when the evaluation throws, the timeline gets the "! "
    // entry and no "= " entry.
    guarded([&] { timeline.add(std::string("= ") + answerName(client->evaluateState(kind))); });
  }
  void act(int kind) {
    step("> doAction(" + std::to_string(kind) + ")");
    // Counts each doAction, including those whose callback is not run later. "callback 2"
    // therefore means the second doAction of the case, whatever became of the first.
    const int n = ++callbacks_;
    zpx_test::Timeline* t = &timeline;
    // The callback can run long after this method has returned, so it copies the timeline's
    // address and the number and refers to no local variable.
    guarded([&] { client->doAction(kind, [t, n] { t->add("callback " + std::to_string(n)); }); });
  }
  void end(int kind) {
    step("> endTransition(" + std::to_string(kind) + ")");
    client->endTransition(kind);
  }
  // Gives the answer straight to the client, without saying which request it belongs to.
  // LateBackupAnswerDuringTheNextBackup shows how such an answer is taken: the first counts for
  // the older request, the next for the newer one.
  void created(const std::string& path, int result = 0) {
    step("> backupCreated(" + path + "," + std::to_string(result) + ")");
    guarded([&] { client->backupCreated(path, 0, static_cast<kep2i::CreateResult>(result)); });
  }
  // An empty serial leaves an empty place in the step's text, "> propertiesCreated(,3)", and a
  // case's from has to be written the same way.
  void properties(const std::string& serial, int result = 0) {
    step("> propertiesCreated(" + serial + "," + std::to_string(result) + ")");
    guarded([&] { client->propertiesCreated(0, zpx_test::identification(serial), result); });
  }
  void restored(int result) {
    step("> backupRestored(" + std::to_string(result) + ")");
    guarded([&] { client->backupRestored(0, result); });
  }
  // The same answers through the monitor handed with the n-th request of
  // their kind (1: the first), as the backup-restore server gives them.
  void createdThrough(std::size_t n, const std::string& path, int result = 0) {
    step("> request " + std::to_string(n) + ": backupCreated(" + path + "," +
         std::to_string(result) + ")");
    guarded([&] {
      // n counts from 1. at() throws for a request that was not made, and the guard turns that
      // into a "! " entry, so a mistaken number shows as a difference in the timeline.
      createMonitors_.at(n - 1)->backupCreated(path, 0, static_cast<kep2i::CreateResult>(result));
    });
  }
  void propertiesThrough(std::size_t n, const std::string& serial, int result = 0) {
    step("> request " + std::to_string(n) + ": propertiesCreated(" + serial + "," +
         std::to_string(result) + ")");
    guarded([&] {
      // Uses the monitor of its own request, so the client can tell two outstanding requests apart
      // whatever the order of their answers.
      propertiesMonitors_.at(n - 1)->propertiesCreated(0, zpx_test::identification(serial), result);
    });
  }
  void restoredThrough(std::size_t n, int result) {
    step("> request " + std::to_string(n) + ": backupRestored(" + std::to_string(result) + ")");
    // The monitor stays usable across a later connect(), which is how a case delivers the outcome
    // of a restore asked for on the earlier connection.
    guarded([&] { restoreMonitors_.at(n - 1)->backupRestored(0, result); });
  }
  void restartFlag() {
    step("> isRestartRequired()");
    timeline.add(client->isRestartRequired() ? "= true" : "= false");
  }
  // Runs the posted completions in order.
  void run() {
    step("> run");
    // Goes on until the queue is empty, so a completion posted while another runs is run too. The
    // test for last covers a factory that has made nothing yet. The loop relies on runOne() taking
    // a completion off the queue even when its callback throws.
    while (factory_->last && factory_->last->queued() > 0) {
      try {
        factory_->last->runOne();
      } catch (const boost::bad_function_call&) {
        // Calling an empty boost::function throws bad_function_call. Here that is an expected
        // outcome: the callback was dropped or replaced before its completion ran.
        timeline.add("empty callback");
      }
    }
  }

  // Declared before client and therefore destroyed after it, so entries the client causes while it
  // goes still have a place to land.
  zpx_test::Timeline timeline;
  std::shared_ptr<zpx::ABackupRestoreActionClient> client;

 private:
  void step(std::string text) { timeline.add(std::move(text)); }
  template <typename F>
  void guarded(F f) {
    // Turns an exception that leaves the client into an entry, so a case can take further steps
    // after it, as AskingForTheRestoreFails does with backupRestored(0). Types not derived from
    // std::exception pass through and fail the test.
    try {
      f();
    } catch (const std::exception& e) {
      timeline.add(std::string("! ") + e.what());
    }
  }

  std::shared_ptr<zpx_test::ManualObjectFactory> factory_ =
      std::make_shared<zpx_test::ManualObjectFactory>();
  // Optional so that it can be installed in SetUp, once the mocks exist, and taken out at a chosen
  // point of TearDown.
  std::optional<zel::platform::ScopedPlatform> platform_;
  std::vector<std::shared_ptr<kep2i::IBackupCreatedMonitor>> createMonitors_;
  std::vector<std::shared_ptr<kep2i::IBackupPropertiesMonitor>> propertiesMonitors_;
  std::vector<std::shared_ptr<kep2i::IRestoreMonitor>> restoreMonitors_;
  std::string savedPath_;
  // Empty means that no scratch folder was made; entries(), scratchLocalPath() and TearDown all go
  // by that.
  std::string scratch_;
  int callbacks_ = 0;
};

// Compares the two lists as a whole, so a missing, additional or misplaced entry fails the case
// even when the client's final state is right.
TEST_P(EndingTimelineTest, WholeTimelineIsTheExpectedOne) {
  GetParam().drive(*this);
  EXPECT_EQ(entries(), GetParam().timeline);
}

// Appends the parts in the order given, so a timeline can be put together from the recurring
// stretches and a case's own entries.
Entries join(std::initializer_list<Entries> parts) {
  Entries out;
  for (const Entries& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A macro and not a constant, so that it joins with the string literals beside it. Has to be the
// path that SetUp sets; change both together.
#define LOCAL "/nonexistent-zpx-timeline/backup.zip"

// What the file system says when asked to remove a folder that is not empty,
// as Boost.Filesystem reports it: the system's own text for its own code.
std::string notEmptyReason() {
#ifdef _WIN32
  const int code = ERROR_DIR_NOT_EMPTY;
#else
  const int code = ENOTEMPTY;
#endif
  return boost::system::error_code(code, boost::system::system_category()).message();
}

// Recurring stretches of the timeline.
const Entries kSleepBackupRequested = {
    "> doAction(7)", "trace 2 --> BackupRestoreActionClient::doing action...",
    "trace 2 Starting backup...", "IKepBackupRestoreService::createBackup(1)",
    "trace 2 <-- Action done."};
// Stops after the question about deletion because that answer decides the road: yes leads to the
// delete entries, no to the restore entries. doAction does not ask again whether a restore is
// requested.
const Entries kIdleAction = {"> doAction(5)",
                             "trace 2 --> BackupRestoreActionClient::doing action...",
                             "IConfigServer::isDeleteRequested()"};
// The download comes first because the properties are asked for the local copy it made; both
// entries name the same path. No completion is posted here, as the transition waits for the
// properties.
const Entries kPropertiesRequested = {
    "trace 2 --> Restoring...", "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
    "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")", "trace 2 <-- Restored.",
    "trace 2 <-- Action done."};
// The serial number 4711 equals the one SetUp gives the controller. The comparison comes before
// the restore is asked for, and the restore is marked as in progress before the request goes out.
const Entries kRestoreAskedFor = {"> propertiesCreated(4711,0)",
                                  "trace 1 Wendle propertiesCreated",
                                  "IConfigServer::getControllerSerialNumber()",
                                  "trace 1 restoreBackup " LOCAL,
                                  "IRestoreServer::setRestoreInProgress(true)",
                                  "IKepBackupRestoreService::restoreBackup(1," LOCAL ")"};
// Shared by successful and failed restores: both withdraw the restore request and the backup
// request. The suffix shows that the restart flag is already set when the completion is posted.
const Entries kRestoreOutcomeDone = {"IConfigServer::setRestoreRequested(false)",
                                     "IConfigServer::clearBackupRequest()",
                                     "post restore completed [restart required]"};
// The old connection is released without a close(), and the old service goes after the new one has
// been fetched.
const Entries kReconnect = {"> connect",
                            "ITransitionActionServer::registerClient()",
                            "IKepServer::openConnection(BackupRestoreTransitionAction)",
                            "~IKepServer",
                            "~IKepServerConnection",
                            "IKepServerConnection::getBackupRestoreService()",
                            "~IKepBackupRestoreService"};

// The answer stays yes for as many questions as follow, so a case can set it once, after
// connecting.
void deletion(EndingTimelineTest& t) {
  ON_CALL(*t.config, isDeleteRequested()).WillByDefault(Return(true));
}
// Expects a connected client and the default serial number. Where it comes first in a case, its
// doAction is number 1, and so is the callback.
void restoreAskedFor(EndingTimelineTest& t) {
  t.act(5);
  t.properties("4711");
}
// A restore asked for, a new connection, and then its outcome.
void restoreAnsweredAfterANewConnection(EndingTimelineTest& t) {
  // Leaves the restore outstanding across the connect and then answers it through the monitor of
  // the first request, which was made on the old connection.
  t.connected();
  restoreAskedFor(t);
  t.end(5);
  t.connect();
  t.restoredThrough(1, 0);
}

// Built when the program starts, from the lists above. Objects in one source file are initialised
// in the order of their definitions, so a list used here has to be defined above this table;
// further down it would still be empty. The names become test names and must differ.
const Ending kEndings[] = {
    // --- Connections ---------------------------------------------------------
    {"Connect",
     "Connect | Connection opened",
     "> connect",
     [](auto& t) {
       t.fresh();
       t.connect();
     },
     {"> new client", "trace 3 ABackupRestoreActionClient constructor", "> connect",
      "ITransitionActionServer::registerClient()",
      "IKepServer::openConnection(BackupRestoreTransitionAction)", "~IKepServer",
      "IKepServerConnection::getBackupRestoreService()"}},
    {"Disconnect",
     "Disconnect | Connection closed",
     "> disconnect",
     [](auto& t) {
       // The order matters: the service is let go before the connection it came from is closed,
       // and the client unregisters last.
       t.connected();
       t.disconnect();
     },
     {"> disconnect", "~IKepBackupRestoreService", "IKepServerConnection::close()",
      "~IKepServerConnection", "ITransitionActionServer::unregisterClient()"}},
    {"SecondConnectReleasesTheOldConnectionUnclosed",
     "Connect | A second connect while connected",
     "> connect",
     [](auto& t) {
       // Both connects succeed, so the client swaps a live connection for a new one. The old one
       // is released but not closed, unlike in Disconnect.
       t.connected();
       t.connect();
     },
     {"> connect", "ITransitionActionServer::registerClient()",
      "IKepServer::openConnection(BackupRestoreTransitionAction)", "~IKepServer",
      "~IKepServerConnection", "IKepServerConnection::getBackupRestoreService()",
      "~IKepBackupRestoreService"}},
    {"DestroyingAConnectedClient",
     "Destruction | A connected client is destroyed",
     "> destroy client",
     [](auto& t) {
       // Destruction releases the service and the connection but neither calls close() nor
       // unregisters; a caller that wants those has to call disconnect() first.
       t.connected();
       t.destroy();
     },
     {"> destroy client", "trace 3 ABackupRestoreActionClient destructor",
      "~IKepBackupRestoreService", "~IKepServerConnection"}},

    // --- Evaluation -----------------------------------------------------------
    {"SleepWithABackupToDo",
     "Evaluation | Sleep, backup requested and armed",
     "> evaluateState(7)",
     [](auto& t) {
       t.connected();
       ON_CALL(*t.config, isBackupRequested()).WillByDefault(Return(true));
       t.end(6);
       t.evaluate(7);
     },
     {"> endTransition(6)", "> evaluateState(7)", "trace 2 Evaluating state...",
      "IConfigServer::isBackupRequested()", "trace 2 Evaluated state. SLEEP ...something todo",
      "trace 2 ABackupRestoreActionClient has SOMETHING_TO_DO", "= SOMETHING_TO_DO"}},
    {"IdleWithNothingToDo",
     "Evaluation | Idle, nothing requested",
     "> evaluateState(5)",
     [](auto& t) {
       // Deletion is asked about before restoring, and both have to be answered no before the
       // client says that there is nothing to do.
       t.connected();
       t.evaluate(5);
     },
     {"> evaluateState(5)", "trace 2 Evaluating state...", "IConfigServer::isDeleteRequested()",
      "IConfigServer::isRestoreRequested()", "trace 2 ABackupRestoreActionClient has NOTHING_TO_DO",
      "= NOTHING_TO_DO"}},
    {"IdleWithOnlyARestoreRequestedWhileOneIsOutstanding",
     "Evaluation | Idle with only a restore requested while one is outstanding",
     "> evaluateState(5)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       // Set after the restore went out, so the request still stands while its outcome is awaited.
       // The answer has to be NOTHING_TO_DO, or a second restore would be started beside the
       // first.
       ON_CALL(*t.config, isRestoreRequested()).WillByDefault(Return(true));
       t.evaluate(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)", "> evaluateState(5)", "trace 2 Evaluating state...",
            "IConfigServer::isDeleteRequested()", "IConfigServer::isRestoreRequested()",
            "trace 2 ABackupRestoreActionClient has NOTHING_TO_DO", "= NOTHING_TO_DO"}})},
    {"NothingToDoAfterARestore",
     "Evaluation | Another kind with nothing to do once a restore has finished",
     "> evaluateState(6)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.restored(0);
       // The completion runs before the transition ends, so callback 1 is still held; after end(5)
       // it would be an empty callback.
       t.run();
       t.end(5);
       // Kind 6 asks the configuration server nothing. The finished restore alone turns its answer
       // from NOTHING_TO_DO into SYSTEM_RESTART_REQUIRED.
       t.evaluate(6);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> run", "callback 1", "> endTransition(5)", "> evaluateState(6)",
            "trace 2 Evaluating state...",
            "trace 2 ABackupRestoreActionClient has SYSTEM_RESTART_REQUIRED",
            "= SYSTEM_RESTART_REQUIRED"}})},

    // --- Backup ---------------------------------------------------------------
    {"BackupUploaded", "Sleep backup | Backup made and uploaded", "> doAction(7)",
     [](auto& t) {
       t.connected();
       t.act(7);
       // The upload takes the path from the answer, not the client's own local path, which is why
       // this path differs from LOCAL.
       t.created("/srv/kep/b.zip");
       t.run();
     },
     join({kSleepBackupRequested,
           {"> backupCreated(/srv/kep/b.zip,0)", "trace 2 wendle backup created... /srv/kep/b.zip",
            "IBootAndUDServer::uploadFile(/srv/kep/b.zip,backup.zip)", "trace 1 Backup successful",
            "event 8", "IConfigServer::clearBackupRequest()", "post Backup completed", "> run",
            "callback 1"}})},
    {"BackupUploadedWithEveryLevelOff",
     "Sleep backup | Backup made and uploaded, every trace level off",
     "> doAction(7)",
     [](auto& t) {
       t.connected();
       // Comes after connected(), so just the action runs without traces. The event, the server
       // calls and the completion are left and have to be the same as with traces.
       t.level(0);
       t.act(7);
       t.created(LOCAL);
     },
     {"> doAction(7)", "IKepBackupRestoreService::createBackup(1)", "> backupCreated(" LOCAL ",0)",
      "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "event 8",
      "IConfigServer::clearBackupRequest()", "post Backup completed"}},
    {"BackupUploadConnectionLost",
     "Sleep backup | Upload loses the boot-and-update/download server (`BootUDException`)",
     "> doAction(7)",
     [](auto& t) {
       t.connected();
       // The code 42 has to arrive in three places: the report to the configuration server, the
       // trace and the message. The backup request is withdrawn all the same, unlike the delete
       // and restore requests, which stay standing when the connection is lost.
       EXPECT_CALL(*t.fileServer, uploadFile(_, _)).WillOnce(Throw(zpx::BootUDException(42)));
       t.act(7);
       t.created(LOCAL);
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)", "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)",
            "IConfigServer::reportBootUDError(42)", "trace 1 Backup failed: 42", "message 11968 42",
            "IConfigServer::clearBackupRequest()", "post Backup completed"}})},
    {"BackupNotMade",
     "Sleep backup | Backup-restore server reports that it made no backup (result not 0)",
     "> doAction(7)",
     [](auto& t) {
       t.connected();
       t.act(7);
       // A result other than 0 means that there is no file, so the path is not used and no upload
       // is made. The request is withdrawn even so.
       t.created("/elsewhere.zip", 17);
     },
     join({kSleepBackupRequested,
           {"> backupCreated(/elsewhere.zip,17)", "trace 1 KEP failed to create a backup: 17",
            "message 11968 17", "IConfigServer::clearBackupRequest()", "post Backup completed"}})},
    {"BackupAnswerAfterItsTransitionEnded",
     "Sleep backup | Answer comes after its transition ended", "> doAction(7)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.end(7);
       // The late answer leaves just a trace: no upload, no withdrawal of the request and no
       // completion.
       t.created(LOCAL);
     },
     join({kSleepBackupRequested,
           {"> endTransition(7)", "> backupCreated(" LOCAL ",0)",
            "trace 1 Its backup is no longer pending: backupCreated answer ignored"}})},
    {"NextTransitionBeginsDuringTheUpload",
     "Sleep backup | Transition ends during the upload and the next one begins", "> doAction(7)",
     [](auto& t) {
       t.connected();
       // The mock ends the transition and starts the next from inside uploadFile, so the client is
       // entered again while it still handles the answer. It has to finish the backup it began,
       // but its completion may carry neither the old callback nor the one of doAction(6).
       EXPECT_CALL(*t.fileServer, uploadFile(_, _)).WillOnce([&t](auto&, auto&) {
         t.end(7);
         t.act(6);
       });
       t.act(7);
       t.created(LOCAL);
       t.run();
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)", "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "> endTransition(7)",
            "> doAction(6)", "trace 2 --> BackupRestoreActionClient::doing action...",
            "trace 2 <-- Action done.", "trace 1 Backup successful", "event 8",
            "IConfigServer::clearBackupRequest()", "post Backup completed", "> run",
            "empty callback"}})},
    {"LateBackupAnswerDuringTheNextBackup",
     "Sleep backup | Answer comes after its transition ended and the next backup began",
     "> endTransition(7)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.end(7);
       t.act(7);
       // Two requests have been made and none answered. This first answer counts for the ended
       // transition and is dropped; the second belongs to the open one, so its completion runs
       // callback 2.
       t.created("/old.zip");
       t.created("/new.zip");
       t.run();
     },
     join({kSleepBackupRequested,
           {"> endTransition(7)"},
           kSleepBackupRequested,
           {"> backupCreated(/old.zip,0)",
            "trace 1 Its backup is no longer pending: backupCreated answer ignored",
            "> backupCreated(/new.zip,0)", "trace 2 wendle backup created... /new.zip",
            "IBootAndUDServer::uploadFile(/new.zip,backup.zip)", "trace 1 Backup successful",
            "event 8", "IConfigServer::clearBackupRequest()", "post Backup completed", "> run",
            "callback 2"}})},
    {"DoActionThatStartsNothingBeforeTheAnswer",
     "Sleep backup | A doAction that starts nothing comes before the answer", "> doAction(7)",
     [](auto& t) {
       t.connected();
       t.act(7);
       // Kind 6 has nothing to do but still replaces the callback. The pending backup goes on to
       // its upload, while its completion finds no callback of its own.
       t.act(6);
       t.created(LOCAL);
       t.run();
     },
     join({kSleepBackupRequested,
           {"> doAction(6)", "trace 2 --> BackupRestoreActionClient::doing action...",
            "trace 2 <-- Action done.", "> backupCreated(" LOCAL ",0)",
            "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "trace 1 Backup successful",
            "event 8", "IConfigServer::clearBackupRequest()", "post Backup completed", "> run",
            "empty callback"}})},
    {"BackupWhileNotConnected",
     "Sleep backup | Not connected when it starts",
     "> doAction(7)",
     [](auto& t) {
       t.connected();
       t.disconnected();
       // The completion is posted from within doAction, before "<-- Action done.", because no
       // answer will come that could post it later. The backup request is not withdrawn.
       t.act(7);
     },
     {"> doAction(7)", "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "trace 1 Not connected to the backup-restore server: backup not done",
      "post Backup completed", "trace 2 <-- Action done."}},
    {"BackupAnswerWhileNotConnected", "Sleep backup | Not connected when the answer comes",
     "> doAction(7)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.disconnected();
       // The file is not uploaded and the request stands, yet callback 1 has to run; otherwise the
       // transition would wait for a completion that does not come.
       t.created(LOCAL);
       t.run();
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)",
            "trace 1 Not connected to the servers: backupCreated answer ignored",
            "post Backup completed", "> run", "callback 1"}})},
    {"UploadFailsInAnotherWay", "Sleep backup | Upload fails in another way", "> doAction(7)",
     [](auto& t) {
       t.connected();
       // An exception of a type the client does not handle goes on to the caller. After it there
       // is no withdrawal, no message and no completion.
       EXPECT_CALL(*t.fileServer, uploadFile(_, _)).WillOnce(Throw(std::runtime_error("disk")));
       t.act(7);
       t.created(LOCAL);
     },
     join({kSleepBackupRequested,
           {"> backupCreated(" LOCAL ",0)", "trace 2 wendle backup created... " LOCAL,
            "IBootAndUDServer::uploadFile(" LOCAL ",backup.zip)", "! disk"}})},

    // --- Deletion -------------------------------------------------------------
    {"Deleted", "Idle delete | File deleted", "> doAction(5)",
     [](auto& t) {
       t.connected();
       deletion(t);
       // Deletion has no answer to wait for: the file goes, the request is withdrawn and the
       // completion is posted within this one call. The request is withdrawn after the deletion,
       // so a failing deletion leaves it standing.
       t.act(5);
       t.run();
     },
     join({kIdleAction,
           {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
            "IConfigServer::setDeleteRequested(false)", "post delete completed",
            "trace 2 <-- Deleted.", "trace 2 <-- Action done.", "> run", "callback 1"}})},
    {"DeleteFindsNoBackup", "Idle delete | No backup on the server (`FileNotFoundException`)",
     "> doAction(5)",
     [](auto& t) {
       t.connected();
       deletion(t);
       // A file that is already gone counts as done: the request is withdrawn as after a deletion,
       // and just the completion's text differs.
       EXPECT_CALL(*t.fileServer, deleteFile(_)).WillOnce(Throw(zpx::FileNotFoundException()));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
            "IConfigServer::setDeleteRequested(false)",
            "post delete failed (backup file was not found on server)", "trace 2 <-- Deleted.",
            "trace 2 <-- Action done."}})},
    {"DeleteConnectionLost", "Idle delete | Server connection lost (`BootUDException`)",
     "> doAction(5)",
     [](auto& t) {
       t.connected();
       deletion(t);
       // The delete request is not withdrawn here, which is what allows the further try the trace
       // speaks of.
       EXPECT_CALL(*t.fileServer, deleteFile(_)).WillOnce(Throw(zpx::BootUDException(7)));
       t.act(5);
     },
     join(
         {kIdleAction,
          {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
           "IConfigServer::reportBootUDError(7)",
           "trace 1 Connection lost during delete, but we're going to try again",
           "post delete completed (failed)", "trace 2 <-- Deleted.", "trace 2 <-- Action done."}})},
    {"DeleteWhileNotConnected", "Idle delete | Not connected", "> doAction(5)",
     [](auto& t) {
       t.connected();
       t.disconnected();
       // The configuration server still answers after the disconnect, so the client learns of the
       // delete request and then stops for want of the file server.
       deletion(t);
       t.act(5);
     },
     join(
         {kIdleAction,
          {"trace 2 --> Deleting backup...",
           "trace 1 Not connected to the boot-and-update/download server: delete not done",
           "post delete completed (failed)", "trace 2 <-- Deleted.", "trace 2 <-- Action done."}})},
    {"DeleteFailsInAnotherWay", "Idle delete | Deletion fails in another way", "> doAction(5)",
     [](auto& t) {
       t.connected();
       deletion(t);
       // The exception leaves doAction halfway: the two closing traces are missing as well as the
       // withdrawal and the completion.
       EXPECT_CALL(*t.fileServer, deleteFile(_)).WillOnce(Throw(std::runtime_error("gone")));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Deleting backup...", "IBootAndUDServer::deleteFile(backup.zip)",
            "! gone"}})},

    // --- Restore: fetch and properties ----------------------------------------
    {"PropertiesRequested", "Idle restore | Backup fetched, properties asked for", "> doAction(5)",
     [](auto& t) {
       t.connected();
       t.act(5);
     },
     join({kIdleAction, kPropertiesRequested})},
    {"RestoreFindsNoBackup", "Idle restore | No backup on the server", "> doAction(5)",
     [](auto& t) {
       t.connected();
       // With no backup on the server another try would find nothing either, so the restore
       // request is withdrawn and a message tells of it. No properties are asked for.
       EXPECT_CALL(*t.fileServer, downloadFile(_, _)).WillOnce(Throw(zpx::FileNotFoundException()));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Restoring...", "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
            "message 11973 No backup found", "IConfigServer::setRestoreRequested(false)",
            "post restore failed (there is no backup)", "trace 2 <-- Restored.",
            "trace 2 <-- Action done."}})},
    {"RestoreConnectionLost", "Idle restore | Server connection lost while fetching",
     "> doAction(5)",
     [](auto& t) {
       t.connected();
       // The restore request stays standing, in contrast to the case before, because the failure
       // lies in the connection and not in the backup.
       EXPECT_CALL(*t.fileServer, downloadFile(_, _)).WillOnce(Throw(zpx::BootUDException(9)));
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Restoring...", "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
            "IConfigServer::reportBootUDError(9)",
            "trace 1 Connection lost during restore, but we're going to try again",
            "post restore completed (failed)", "trace 2 <-- Restored.",
            "trace 2 <-- Action done."}})},
    {"RestoreWhileNotConnected", "Idle restore | Not connected", "> doAction(5)",
     [](auto& t) {
       t.connected();
       t.disconnected();
       // Nothing is downloaded, and the completion is posted within doAction, as no properties
       // answer can follow.
       t.act(5);
     },
     join({kIdleAction,
           {"trace 2 --> Restoring...", "trace 1 Not connected to the servers: restore not done",
            "post restore completed (failed)", "trace 2 <-- Restored.",
            "trace 2 <-- Action done."}})},
    {"PropertiesNotRead", "Properties answer | Properties not read (result not 0)",
     "> propertiesCreated(,3)",
     [](auto& t) {
       t.connected();
       t.act(5);
       // The result is looked at before the properties: with 3 the controller's serial number is
       // not even asked for.
       t.properties("", 3);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(,3)", "trace 1 Restore failed, unable to retrieve properties: 3",
            "message 11957 3", "IConfigServer::setRestoreRequested(false)",
            "post restore completed (failed)", "> run", "callback 1"}})},
    {"SerialNumbersDiffer", "Properties answer | Serial numbers differ",
     "> propertiesCreated(1000,0)",
     [](auto& t) {
       t.connected();
       // Takes the place of the 4711 from SetUp, because gMock uses the latest ON_CALL. The
       // backup's number 1000 then stands against 999, and both appear in the trace and in the
       // message.
       ON_CALL(*t.config, getControllerSerialNumber()).WillByDefault(Return(999));
       t.act(5);
       t.properties("1000");
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(1000,0)", "trace 1 Wendle propertiesCreated",
            "IConfigServer::getControllerSerialNumber()",
            "trace 1 Restore failed: Serial number mismatch between backup (1000) and "
            "controller(999)",
            "message 11957 Serial number mismatch between backup (1000) and controller(999)",
            "IConfigServer::setRestoreRequested(false)", "post restore completed (failed)"}})},
    {"SerialNumbersDifferWithEveryLevelOff",
     "Properties answer | Serial numbers differ, every trace level off",
     "> propertiesCreated(2,0)",
     [](auto& t) {
       t.connected();
       // The mismatch has to reach the message even when the trace with the same text is off; here
       // 2 stands against the default 4711.
       t.level(0);
       t.act(5);
       t.properties("2");
     },
     {"> doAction(5)", "IConfigServer::isDeleteRequested()",
      "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
      "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")", "> propertiesCreated(2,0)",
      "IConfigServer::getControllerSerialNumber()",
      "message 11957 Serial number mismatch between backup (2) and controller(4711)",
      "IConfigServer::setRestoreRequested(false)", "post restore completed (failed)"}},
    {"BackupSerialNumberIsNoNumber", "Properties answer | Backup's serial number is no number",
     "> propertiesCreated(SN-12,0)",
     [](auto& t) {
       t.connected();
       t.act(5);
       // A serial number that cannot be read as a number ends the restore before the controller is
       // asked for its own.
       t.properties("SN-12");
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(SN-12,0)", "trace 1 Wendle propertiesCreated",
            "trace 1 Restore failed: invalid serial number in backup (SN-12)",
            "message 11957 Invalid serial number in backup (SN-12)",
            "IConfigServer::setRestoreRequested(false)", "post restore completed (failed)"}})},
    {"SerialNumbersEqual", "Properties answer | Serial numbers equal",
     "> propertiesCreated(4711,0)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
     },
     join({kIdleAction, kPropertiesRequested, kRestoreAskedFor})},
    {"LatePropertiesAnswerAsksForTheRestore",
     "Properties answer | Serial numbers equal, and the answer comes after its transition ended",
     "> propertiesCreated(4711,0)",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.end(5);
       // A properties answer counts even after its transition has ended, unlike a backup answer,
       // which is dropped then.
       t.properties("4711");
     },
     join({kIdleAction, kPropertiesRequested, {"> endTransition(5)"}, kRestoreAskedFor})},
    {"AskingForTheRestoreFails",
     "Properties answer | Serial numbers equal, but asking for the restore fails",
     "> propertiesCreated(4711,0)",
     [](auto& t) {
       t.connected();
       // restoreBackup throws after the restore was marked as in progress. The exception reaches
       // the caller, and the restore must not be counted as outstanding, which the outcome given
       // afterwards proves.
       EXPECT_CALL(*t.service, restoreBackup(_, _, _))
           .WillOnce(Throw(std::runtime_error("backup-restore server gone")));
       t.act(5);
       t.properties("4711");
       t.restored(0);  // none outstanding: ignored
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"! backup-restore server gone", "> backupRestored(0)",
            "trace 1 No request outstanding: backupRestored answer ignored"}})},
    {"PropertiesAnswerWhileNotConnected", "Properties answer | Serial numbers equal, not connected",
     "> propertiesCreated(4711,0)",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.disconnected();
       // The serial numbers are compared first, since the configuration server can still be asked;
       // the lack of a connection shows when the restore is to be asked for. Callback 1 still
       // runs.
       t.properties("4711");
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> propertiesCreated(4711,0)", "trace 1 Wendle propertiesCreated",
            "IConfigServer::getControllerSerialNumber()",
            "trace 1 Not connected to the servers: propertiesCreated answer ignored",
            "post restore completed (failed)", "> run", "callback 1"}})},
    {"LatePropertiesFailureAfterTheNextTransitionBegan",
     "Properties answer | Properties not read, and the answer comes after the next transition "
     "began",
     "> propertiesCreated(,3)",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.end(5);
       t.act(6);
       // The failure is handled in full, message and withdrawal included. Its completion, however,
       // must not run callback 2, which belongs to the transition that has begun since.
       t.properties("", 3);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> endTransition(5)", "> doAction(6)",
            "trace 2 --> BackupRestoreActionClient::doing action...", "trace 2 <-- Action done.",
            "> propertiesCreated(,3)", "trace 1 Restore failed, unable to retrieve properties: 3",
            "message 11957 3", "IConfigServer::setRestoreRequested(false)",
            "post restore completed (failed)", "> run", "empty callback"}})},
    {"SecondRestoreAskedForWhileOneIsOutstanding", "Idle restore | A restore is still outstanding",
     "> doAction(5)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       // The second idle action must not download: the new file would go to the same local path
       // that the outstanding restore was given. It is completed at once as failed, with its own
       // callback.
       t.act(5);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)"},
           kIdleAction,
           {"trace 2 --> Restoring...", "trace 1 A restore is still outstanding: restore not done",
            "post restore completed (failed)", "trace 2 <-- Restored.", "trace 2 <-- Action done.",
            "> run", "callback 2"}})},
    {"PropertiesAnswerWhileARestoreIsOutstanding",
     "Properties answer | Serial numbers equal, but a restore is still outstanding",
     "> propertiesCreated(4711,0)",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.end(5);
       t.act(5);
       t.properties("4711");
       // Two properties requests are open. The first answer starts the restore; this second one
       // would start another beside it, so it is dropped and completed as failed with the callback
       // of the second doAction.
       t.properties("4711");
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> endTransition(5)"},
           kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> propertiesCreated(4711,0)", "trace 1 Wendle propertiesCreated",
            "IConfigServer::getControllerSerialNumber()",
            "trace 1 A restore is still outstanding: propertiesCreated answer ignored",
            "post restore completed (failed)", "> run", "callback 2"}})},

    // --- Restore completion ---------------------------------------------------
    {"RestoreSucceeded", "Restore outcome | Restore succeeded (result 0)", "> backupRestored(0)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       // On success restore in progress is left set; the call that clears it appears just in the
       // failed outcome.
       t.restored(0);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> run", "callback 1"}})},
    {"RestoreFailed", "Restore outcome | Restore failed (result not 0)", "> backupRestored(5)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       // A failed restore clears the progress mark and sends a message, but then withdraws both
       // requests and requires a restart just as a successful one does.
       t.restored(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(5)", "IRestoreServer::setRestoreInProgress(false)",
            "trace 1 Restore failed: 5", "message 11957 5"},
           kRestoreOutcomeDone})},
    {"RestoreFailedWhileNotConnected", "Restore outcome | Failed while not connected",
     "> backupRestored(5)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.disconnected();
       // Without a connection the progress mark cannot be cleared, which a trace records. The rest
       // of the outcome is handled as if connected.
       t.restored(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(5)",
            "trace 1 Not connected to the restore server: setRestoreInProgress(false) not done",
            "trace 1 Restore failed: 5", "message 11957 5"},
           kRestoreOutcomeDone})},
    {"RestoreOutcomeAfterItsTransitionEnded",
     "Restore outcome | Restore succeeded, and the outcome comes after its transition ended",
     "> backupRestored(0)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       // A restore changes the system whether or not its transition is still open, so the outcome
       // is handled in full, and just the callback is gone.
       t.restored(0);
       t.run();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)", "> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> run", "empty callback"}})},
    {"UnremovableLocalCopy", "Restore outcome | Local copy cannot be removed",
     "> backupRestored(0)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       // Comes after the restore was asked for, so the earlier entries still name LOCAL. The
       // client then tries to remove the folder; its failure is traced and does not change the
       // outcome.
       t.unremovableLocalCopy();
       t.restored(0);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)",
            "trace 1 Could not remove SCRATCH/backup.zip: " + notEmptyReason(),
            "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone})},
    {"RestoreHandlingFailsAfterTheWithdrawal",
     "Restore outcome | Restore succeeded, but withdrawing the backup request fails",
     "> backupRestored(0)",
     [](auto& t) {
       t.connected();
       // The second of the two withdrawals throws. The flag read afterwards has to be true, so the
       // client must set it before it starts withdrawing; the completion is not posted.
       EXPECT_CALL(*t.config, clearBackupRequest())
           .WillOnce(Throw(std::runtime_error("configuration server gone")));
       restoreAskedFor(t);
       t.restored(0);
       t.restartFlag();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)", "trace 1 Restore successful", "event 1",
            "IConfigServer::setRestoreRequested(false)", "IConfigServer::clearBackupRequest()",
            "! configuration server gone", "> isRestartRequired()", "= true"}})},
    {"RestoreOutcomeWithNoRestoreAskedFor",
     "Restore outcome | None outstanding (never asked for, or already handled)",
     "> backupRestored(0)",
     [](auto& t) {
       t.connected();
       t.act(5);
       // Fetching the backup and asking for its properties is not yet a restore: an outcome that
       // comes at this point has no request to belong to.
       t.restored(0);
     },
     join({kIdleAction,
           kPropertiesRequested,
           {"> backupRestored(0)",
            "trace 1 No request outstanding: backupRestored answer ignored"}})},
    {"RestoreOutcomeAlreadyHandled",
     "Restore outcome | None outstanding (never asked for, or already handled)",
     "> backupRestored(0)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.restored(0);
       // The first outcome closed the request, so a repeated one may not send the event again or
       // post a second completion.
       t.restored(0);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> backupRestored(0)",
            "trace 1 No request outstanding: backupRestored answer ignored"}})},
    {"RestoreOutcomeFromBeforeANewConnection",
     "Restore outcome | Asked for before the last connect", "> request 1: backupRestored(0)",
     [](auto& t) {
       restoreAnsweredAfterANewConnection(t);
       // Reads the flag as a step of its own, to show that an outcome from before the connect
       // still requires the restart.
       t.restartFlag();
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)"},
           kReconnect,
           {"> request 1: backupRestored(0)", "trace 1 Restore successful", "event 1"},
           kRestoreOutcomeDone,
           {"> isRestartRequired()", "= true"}})},
    {"IdleRestoreWhileOneAskedForBeforeANewConnectionIsOutstanding",
     "Evaluation | Idle with a restore requested while one asked for before the last connect is "
     "outstanding",
     "> evaluateState(5)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.end(5);
       t.connect();
       // The same situation as IdleWithOnlyARestoreRequestedWhileOneIsOutstanding, but with a
       // connect in between. A restore from before the connect no longer holds back a new one, so
       // the answer is SOMETHING_TO_DO.
       ON_CALL(*t.config, isRestoreRequested()).WillByDefault(Return(true));
       t.evaluate(5);
     },
     join({kIdleAction,
           kPropertiesRequested,
           kRestoreAskedFor,
           {"> endTransition(5)"},
           kReconnect,
           {"> evaluateState(5)", "trace 2 Evaluating state...",
            "IConfigServer::isDeleteRequested()", "IConfigServer::isRestoreRequested()",
            "trace 2 Evaluated state . IDLE ...something todo",
            "trace 2 ABackupRestoreActionClient has SOMETHING_TO_DO", "= SOMETHING_TO_DO"}})},

    // --- Answers through their own requests' monitors ------------------------
    {"SecondSleepDoActionBeforeTheAnswers",
     "Sleep backup | A second sleep doAction comes before the answers",
     "> request 1: backupCreated(/first.zip,0)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.act(7);
       // Both backups are uploaded, but the second doAction has replaced the first callback. The
       // first completion is therefore empty, and the second runs callback 2.
       t.createdThrough(1, "/first.zip");
       t.createdThrough(2, "/second.zip");
       t.run();
     },
     {"> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> request 1: backupCreated(/first.zip,0)",
      "trace 2 wendle backup created... /first.zip",
      "IBootAndUDServer::uploadFile(/first.zip,backup.zip)",
      "trace 1 Backup successful",
      "event 8",
      "IConfigServer::clearBackupRequest()",
      "post Backup completed",
      "> request 2: backupCreated(/second.zip,0)",
      "trace 2 wendle backup created... /second.zip",
      "IBootAndUDServer::uploadFile(/second.zip,backup.zip)",
      "trace 1 Backup successful",
      "event 8",
      "IConfigServer::clearBackupRequest()",
      "post Backup completed",
      "> run",
      "empty callback",
      "callback 2"}},
    {"TwoBackupsAnsweredNewestFirst",
     "Sleep backup | Two sleep doActions' answers come newest first",
     "> request 2: backupCreated(/second.zip,0)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.act(7);
       // With the answers the other way round callback 2 runs first: the callback goes with the
       // request and not with the order of the answers.
       t.createdThrough(2, "/second.zip");
       t.createdThrough(1, "/first.zip");
       t.run();
     },
     {"> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> request 2: backupCreated(/second.zip,0)",
      "trace 2 wendle backup created... /second.zip",
      "IBootAndUDServer::uploadFile(/second.zip,backup.zip)",
      "trace 1 Backup successful",
      "event 8",
      "IConfigServer::clearBackupRequest()",
      "post Backup completed",
      "> request 1: backupCreated(/first.zip,0)",
      "trace 2 wendle backup created... /first.zip",
      "IBootAndUDServer::uploadFile(/first.zip,backup.zip)",
      "trace 1 Backup successful",
      "event 8",
      "IConfigServer::clearBackupRequest()",
      "post Backup completed",
      "> run",
      "callback 2",
      "empty callback"}},
    {"SleepIdleSleepInOneTransition",
     "Sleep backup | Sleep, idle and sleep again in one transition's time",
     "> doAction(5)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.act(5);
       t.act(7);
       // A backup is pending again, but it is the third doAction's. The idle action in between
       // ended the first one, so knowing that some backup is pending is not enough to accept this
       // answer.
       t.createdThrough(1, "/first.zip");
     },
     {"> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> doAction(5)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "IConfigServer::isDeleteRequested()",
      "trace 2 --> Restoring...",
      "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
      "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")",
      "trace 2 <-- Restored.",
      "trace 2 <-- Action done.",
      "> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> request 1: backupCreated(/first.zip,0)",
      "trace 1 Its backup is no longer pending: backupCreated answer ignored"}},
    {"OldBackupAnswerAfterAReconnect",
     "Sleep backup | After a reconnect, the old transition's late answer comes first",
     "> request 1: backupCreated(/old.zip,0)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.end(7);
       t.connect();
       t.act(7);
       // The monitor says which request is answered, so the old one is dropped although a backup
       // is pending; the new one's answer then goes through with callback 2.
       t.createdThrough(1, "/old.zip");
       t.createdThrough(2, "/new.zip");
       t.run();
     },
     {"> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> endTransition(7)",
      "> connect",
      "ITransitionActionServer::registerClient()",
      "IKepServer::openConnection(BackupRestoreTransitionAction)",
      "~IKepServer",
      "~IKepServerConnection",
      "IKepServerConnection::getBackupRestoreService()",
      "~IKepBackupRestoreService",
      "> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> request 1: backupCreated(/old.zip,0)",
      "trace 1 Its backup is no longer pending: backupCreated answer ignored",
      "> request 2: backupCreated(/new.zip,0)",
      "trace 2 wendle backup created... /new.zip",
      "IBootAndUDServer::uploadFile(/new.zip,backup.zip)",
      "trace 1 Backup successful",
      "event 8",
      "IConfigServer::clearBackupRequest()",
      "post Backup completed",
      "> run",
      "callback 2"}},
    {"BackupTransitionOpenAcrossAReconnect",
     "Sleep backup | The transition stays open across a reconnect",
     "> request 1: backupCreated(/made.zip,0)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.connect();
       // Connecting again does not end the transition: the backup asked for on the old connection
       // is still uploaded, and callback 1 is still held.
       t.createdThrough(1, "/made.zip");
       t.run();
     },
     {"> doAction(7)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...",
      "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.",
      "> connect",
      "ITransitionActionServer::registerClient()",
      "IKepServer::openConnection(BackupRestoreTransitionAction)",
      "~IKepServer",
      "~IKepServerConnection",
      "IKepServerConnection::getBackupRestoreService()",
      "~IKepBackupRestoreService",
      "> request 1: backupCreated(/made.zip,0)",
      "trace 2 wendle backup created... /made.zip",
      "IBootAndUDServer::uploadFile(/made.zip,backup.zip)",
      "trace 1 Backup successful",
      "event 8",
      "IConfigServer::clearBackupRequest()",
      "post Backup completed",
      "> run",
      "callback 1"}},
    {"BackupAnsweredTwice",
     "Sleep backup | The server answers one request twice",
     "> request 1: backupCreated(/again.zip,0)",
     [](auto& t) {
       t.connected();
       t.act(7);
       t.createdThrough(1, "/made.zip");
       // The second answer names another file, which must not be uploaded. Its trace differs from
       // the one for an ended transition, because here the request itself is closed.
       t.createdThrough(1, "/again.zip");
     },
     {"> doAction(7)", "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 Starting backup...", "IKepBackupRestoreService::createBackup(1)",
      "trace 2 <-- Action done.", "> request 1: backupCreated(/made.zip,0)",
      "trace 2 wendle backup created... /made.zip",
      "IBootAndUDServer::uploadFile(/made.zip,backup.zip)", "trace 1 Backup successful", "event 8",
      "IConfigServer::clearBackupRequest()", "post Backup completed",
      "> request 1: backupCreated(/again.zip,0)",
      "trace 1 Its request was answered already: backupCreated answer ignored"}},
    {"PropertiesAnswerNobodyAskedFor",
     "Properties answer | Nobody asked for it",
     "> propertiesCreated(4711,0)",
     [](auto& t) {
       t.connected();
       t.act(6);
       // Kind 6 asked for no properties, so the answer is dropped before the serial numbers are
       // compared, and nothing is posted.
       t.properties("4711");
     },
     {"> doAction(6)", "trace 2 --> BackupRestoreActionClient::doing action...",
      "trace 2 <-- Action done.", "> propertiesCreated(4711,0)",
      "trace 1 No request outstanding: propertiesCreated answer ignored"}},
    {"TwoPropertiesAnswersNewestFirst",
     "Properties answer | Two idle transitions' answers come newest first",
     "> request 2: propertiesCreated(4711,3)",
     [](auto& t) {
       t.connected();
       t.act(5);
       t.end(5);
       t.act(5);
       // Both answers report the failure 3, so the matching serial number plays no part. Request 2
       // belongs to the open transition and gets callback 2; request 1 is handled as well but
       // finds its callback gone.
       t.propertiesThrough(2, "4711", 3);
       t.propertiesThrough(1, "4711", 3);
       t.run();
     },
     {"> doAction(5)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "IConfigServer::isDeleteRequested()",
      "trace 2 --> Restoring...",
      "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
      "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")",
      "trace 2 <-- Restored.",
      "trace 2 <-- Action done.",
      "> endTransition(5)",
      "> doAction(5)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "IConfigServer::isDeleteRequested()",
      "trace 2 --> Restoring...",
      "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
      "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")",
      "trace 2 <-- Restored.",
      "trace 2 <-- Action done.",
      "> request 2: propertiesCreated(4711,3)",
      "trace 1 Restore failed, unable to retrieve properties: 3",
      "message 11957 3",
      "IConfigServer::setRestoreRequested(false)",
      "post restore completed (failed)",
      "> request 1: propertiesCreated(4711,3)",
      "trace 1 Restore failed, unable to retrieve properties: 3",
      "message 11957 3",
      "IConfigServer::setRestoreRequested(false)",
      "post restore completed (failed)",
      "> run",
      "callback 2",
      "empty callback"}},
    {"ConnectWithNoBackupRestoreServer",
     "Connect | No backup-restore server (`IKepServer::Connect()` hands out none)",
     "> connect",
     [](auto& t) {
       t.fresh();
       // After fresh(), so the client is built as usual and just the connecting finds no server.
       // It is registered, has no connection, and no exception is seen.
       t.noBackupRestoreServer(false);
       t.connect();
     },
     {"> new client", "trace 3 ABackupRestoreActionClient constructor", "~IKepServer", "> connect",
      "ITransitionActionServer::registerClient()"}},
    {"ConnectWithTheBackupRestoreServerUnreachable",
     "Connect | The backup-restore server cannot be reached (`IKepServer::Connect()` throws)",
     "> connect",
     [](auto& t) {
       t.fresh();
       // The client registers before it reaches for the server, so the registration has already
       // been made when the exception arrives.
       t.noBackupRestoreServer(true);
       t.connect();
     },
     {"> new client", "trace 3 ABackupRestoreActionClient constructor", "~IKepServer", "> connect",
      "ITransitionActionServer::registerClient()", "! no backup-restore server installed"}},
    {"IdleNothingToDoAfterARestore",
     "Evaluation | Idle with nothing requested once a restore has finished",
     "> evaluateState(5)",
     [](auto& t) {
       t.connected();
       restoreAskedFor(t);
       t.restored(0);
       // The completion has not been run, which does not matter here: the restart is required from
       // the moment the outcome was handled. Idle still asks both questions before giving that
       // answer.
       t.end(5);
       t.evaluate(5);
     },
     {"> doAction(5)",
      "trace 2 --> BackupRestoreActionClient::doing action...",
      "IConfigServer::isDeleteRequested()",
      "trace 2 --> Restoring...",
      "IBootAndUDServer::downloadFile(" LOCAL ",backup.zip)",
      "IKepBackupRestoreService::requestBackupProperties(" LOCAL ")",
      "trace 2 <-- Restored.",
      "trace 2 <-- Action done.",
      "> propertiesCreated(4711,0)",
      "trace 1 Wendle propertiesCreated",
      "IConfigServer::getControllerSerialNumber()",
      "trace 1 restoreBackup " LOCAL,
      "IRestoreServer::setRestoreInProgress(true)",
      "IKepBackupRestoreService::restoreBackup(1," LOCAL ")",
      "> backupRestored(0)",
      "trace 1 Restore successful",
      "event 1",
      "IConfigServer::setRestoreRequested(false)",
      "IConfigServer::clearBackupRequest()",
      "post restore completed [restart required]",
      "> endTransition(5)",
      "> evaluateState(5)",
      "trace 2 Evaluating state...",
      "IConfigServer::isDeleteRequested()",
      "IConfigServer::isRestoreRequested()",
      "trace 2 ABackupRestoreActionClient has SYSTEM_RESTART_REQUIRED",
      "= SYSTEM_RESTART_REQUIRED"}},
};

INSTANTIATE_TEST_SUITE_P(Endings, EndingTimelineTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// --- docs/behaviour.md, row by row ---------------------------------------

// One row of the document's table of endings, as written.
struct Row {
  // Counted from 1, as editors do; used in the failure messages to point into the document.
  int line;
  std::string key;  // "Road | What happens"
  std::string calls;
  std::string records;
  std::string completion;
  std::string afterwards;
};

// Takes off blanks at both ends but no tabs. For "  a b " the first other character is at 2 and
// the last at 4, which gives 3 characters, "a b". A text of blanks alone gives an empty one,
// without which substr would be handed npos.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of the table under "## Endings".
std::vector<Row> endingRows(const std::string& path) {
  std::ifstream in(path);
  // An EXPECT, since a function that returns a value cannot use ASSERT. Without the file the loop
  // reads nothing, and the callers fail on the missing rows.
  EXPECT_TRUE(in) << path << ": cannot be read";
  std::vector<Row> rows;
  bool inEndings = false;
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before the skips below, so the number is right for lines inside and outside the
    // table.
    ++lineNumber;
    // A heading of this level opens or closes the section. A deeper one starts with "###", does
    // not match and leaves the section open.
    if (line.rfind("## ", 0) == 0) inEndings = line == "## Endings";
    if (!inEndings || line.rfind("| ", 0) != 0 || line.rfind("| Road |", 0) == 0) continue;
    std::vector<std::string> cells;
    std::stringstream cellsIn(line.substr(1));
    // The leading bar was cut off above and getline gives no cell after the closing bar, so a row
    // of six cells comes out as exactly six. A bar inside a cell would split it and be reported
    // below.
    for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(trimmed(cell));
    if (cells.size() != 6) {
      ADD_FAILURE() << path << ":" << lineNumber << ": a row has 6 cells, this one "
                    << cells.size();
      // Goes on with the next line, so a single bad row does not hide the others.
      continue;
    }
    rows.push_back(
        {lineNumber, cells[0] + " | " + cells[1], cells[2], cells[3], cells[4], cells[5]});
  }
  return rows;
}

// The row's texts stand for values where they hold these words.
const std::set<std::string> kPlaceholders = {"PATH", "LOCAL", "CODE", "RESULT",
                                             "B",    "C",     "TEXT", "REASON"};

// The cast is needed because isalnum is undefined for the negative values a plain char can have,
// as in text outside ASCII.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `text` is `pattern` with each placeholder standing for one or more
// characters.
bool matchesFrom(const std::string& pattern, std::size_t p, const std::string& text,
                 std::size_t t) {
  // The text has to be used up as well, so a pattern does not match a text that merely begins like
  // it.
  if (p == pattern.size()) return t == text.size();
  // Tries a placeholder at the start of a word and reads the whole word, so the "B" of "Backup" is
  // not taken for the placeholder B, while the one in "(B)" is.
  if (p == 0 || !isWordChar(pattern[p - 1])) {
    std::size_t end = p;
    while (end < pattern.size() && isWordChar(pattern[end])) ++end;
    if (end > p && kPlaceholders.count(pattern.substr(p, end - p)) != 0) {
      // Starts at t + 1, so a placeholder takes at least one character, and tries longer stretches
      // until the rest fits. For CODE against "42", taking "4" leaves "2" over and fails; taking
      // "42" succeeds.
      for (std::size_t rest = t + 1; rest <= text.size(); ++rest) {
        if (matchesFrom(pattern, end, text, rest)) return true;
      }
      return false;
    }
  }
  return t < text.size() && pattern[p] == text[t] && matchesFrom(pattern, p + 1, text, t + 1);
}
bool matches(const std::string& pattern, const std::string& text) {
  return matchesFrom(pattern, 0, text, 0);
}

// The cell as words and "quoted texts" (the latter with their quotes).
std::vector<std::string> tokens(const std::string& cell) {
  // Keeps a quoted text together, blanks and commas included, so that 1 "a, b" then gives three
  // tokens: 1, "a, b" with its quotes, and then. Outside quotes, blanks, commas and semicolons
  // separate.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cell.size();) {
    if (cell[i] == '"') {
      const std::size_t end = cell.find('"', i + 1);
      // Without a closing quote the rest of the cell becomes one token.
      out.push_back(cell.substr(i, end == std::string::npos ? std::string::npos : end + 1 - i));
      i = end == std::string::npos ? cell.size() : end + 1;
    } else if (cell[i] == ' ' || cell[i] == ',' || cell[i] == ';') {
      ++i;
    } else {
      std::size_t end = i;
      while (end < cell.size() && std::string(" ,;\"").find(cell[end]) == std::string::npos) ++end;
      out.push_back(cell.substr(i, end - i));
      i = end;
    }
  }
  return out;
}
bool quoted(const std::string& token) { return token.size() >= 2 && token.front() == '"'; }
// Cuts off the first and last character without looking at them, so ask quoted() first.
std::string unquoted(const std::string& token) { return token.substr(1, token.size() - 2); }
// Digits alone count: an empty token is no number, nor is one with a sign.
bool number(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// The records a Records cell lists, as timeline entries (with placeholders).
Entries rowRecords(const std::string& cell) {
  const std::vector<std::string> words = tokens(cell);
  Entries out;
  // Looks ahead from each word for one of three forms and passes over words that fit none, so a
  // cell may hold prose such as "first, then" between its records.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool next = i + 1 < words.size();
    const bool nextTwo = i + 2 < words.size();
    if (words[i] == "message" && nextTwo && number(words[i + 1]) && quoted(words[i + 2])) {
      out.push_back("message " + words[i + 1] + " " + unquoted(words[i + 2]));
      // Steps over the words used. Otherwise the code and the text of a message would be read
      // again as a trace: 11968 "CODE" has the form of a level with its text.
      i += 2;
    } else if (words[i] == "event" && next && number(words[i + 1])) {
      out.push_back("event " + words[i + 1]);
      ++i;
    } else if (number(words[i]) && next && quoted(words[i + 1])) {
      out.push_back("trace " + words[i] + " " + unquoted(words[i + 1]));
      ++i;
    }
  }
  return out;
}

// A server call: its operation and its arguments as written.
struct Call {
  std::string operation;
  std::vector<std::string> arguments;
  bool withArguments = false;  // false: the row gives the name alone
};

std::vector<std::string> splitArguments(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  // An empty list gives no argument at all, so "close()" has none. The split goes by commas alone,
  // so a comma inside an argument would make two of it.
  for (std::string argument; std::getline(in, argument, ',');) out.push_back(trimmed(argument));
  return out;
}

// The calls a Server calls cell lists between backquotes.
std::vector<Call> rowCalls(const std::string& cell) {
  std::vector<Call> out;
  for (std::size_t open = cell.find('`'); open != std::string::npos;
       open = cell.find('`', open + 1)) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string text = cell.substr(open + 1, close - open - 1);
    // Moves on to the closing backquote, so the loop's next search starts behind it and does not
    // take it for an opening one.
    open = close;
    Call call;
    const std::size_t paren = text.find('(');
    // Without a parenthesis paren is npos, and substr then gives the whole text as the name.
    call.operation = text.substr(0, paren);
    if (paren != std::string::npos) {
      call.withArguments = true;
      // Drops both parentheses, taking the text's last character for the closing one. In
      // "createBackup(1)" the opening one is at 12 of 15 characters, which leaves 15 - 12 - 2 = 1
      // character, "1".
      call.arguments = splitArguments(text.substr(paren + 1, text.size() - paren - 2));
    }
    out.push_back(call);
  }
  return out;
}

// A timeline entry that is a server call ("IConfigServer::clearBackupRequest()").
std::optional<Call> entryCall(const std::string& entry) {
  // A call begins with the "I" of an interface, has "::" and a parenthesis and ends with ")".
  // Releases, which begin with "~", steps, which begin with ">", and diagnostics records therefore
  // do not count as calls.
  const std::size_t scope = entry.find("::");
  const std::size_t paren = entry.find('(');
  if (entry.empty() || entry[0] != 'I' || scope == std::string::npos ||
      paren == std::string::npos || entry.back() != ')') {
    return std::nullopt;
  }
  // Leaves out the interface's name, because the document's rows give the operation alone.
  Call call{entry.substr(scope + 2, paren - scope - 2),
            splitArguments(entry.substr(paren + 1, entry.size() - paren - 2)), true};
  return call;
}

bool sameCall(const Call& written, const Call& made) {
  if (written.operation != made.operation) return false;
  if (!written.withArguments) return true;
  std::vector<std::string> arguments = made.arguments;
  if (arguments == std::vector<std::string>{}) arguments.clear();
  if (arguments.size() == 1 && arguments[0].empty()) arguments.clear();
  // The number of arguments has to agree even where the row describes them by words instead of
  // values.
  if (written.arguments.size() != arguments.size()) return false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& w = written.arguments[i];
    // Quoted texts, numbers, true and false are compared as values. Another word, such as path,
    // merely names the argument and fits whatever was passed, so uploadFile(path, "backup.zip")
    // fits every source file but just that one target.
    const bool literal = quoted(w) || number(w) || w == "true" || w == "false";
    if (literal && (quoted(w) ? unquoted(w) : w) != arguments[i]) return false;
  }
  return true;
}

// Writes the calls in the row's own notation for the failure messages, "none" included, so the two
// sides can be compared by eye.
std::string describe(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) {
    out += (out.empty() ? "" : ", ") + c.operation;
    if (c.withArguments) {
      std::string list;
      for (const std::string& a : c.arguments) list += (list.empty() ? "" : ", ") + a;
      out += "(" + list + ")";
    }
  }
  return out.empty() ? "none" : out;
}
std::string describe(const Entries& entries) {
  std::string out;
  for (const std::string& e : entries) out += (out.empty() ? "" : "; ") + e;
  return out.empty() ? "none" : out;
}

// Must be the same text that postSuffix adds in SetUp; expectRowDescribes cuts it off again before
// it compares the completions.
constexpr const char* kRestartSuffix = " [restart required]";

// The facts of an Afterwards cell, "; " between two.
std::vector<std::string> afterwardsFacts(const std::string& cell) {
  std::vector<std::string> out;
  // Runs at least once, so an empty cell gives one empty fact, which expectRowDescribes reports as
  // unknown. For "a; b" the first fact ends at 1, the next starts at 3 and ends with the cell.
  for (std::size_t from = 0; from <= cell.size();) {
    const std::size_t end = std::min(cell.find("; ", from), cell.size());
    out.push_back(trimmed(cell.substr(from, end - from)));
    from = end + 2;
  }
  return out;
}
bool afterwardsSays(const Row& row, const std::string& fact) {
  // Compares whole facts, so "no restart required" is not mistaken for "restart required".
  const std::vector<std::string> facts = afterwardsFacts(row.afterwards);
  return std::find(facts.begin(), facts.end(), fact) != facts.end();
}

// Compares beginnings, so a check can leave the arguments open by ending at the parenthesis, as in
// "IBootAndUDServer::uploadFile(".
bool any(const Entries& part, const std::string& prefix) {
  return std::any_of(part.begin(), part.end(),
                     [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// The facts an Afterwards cell may state of what the module did from the
// row's step on, each with its check of that part of the timeline; and
// "answer `NAME`", the last evaluation's answer there.
const std::map<std::string, std::function<bool(const Entries&)>> kTimelineFacts = {
    {"backup request withdrawn",
     [](const Entries& p) { return any(p, "IConfigServer::clearBackupRequest()"); }},
    {"restore request withdrawn",
     [](const Entries& p) { return any(p, "IConfigServer::setRestoreRequested(false)"); }},
    {"delete request withdrawn",
     [](const Entries& p) { return any(p, "IConfigServer::setDeleteRequested(false)"); }},
    {"request standing",
     [](const Entries& p) {
       // Covers the three kinds of request together: the fact holds when the part of the timeline
       // withdraws none of them.
       return !any(p, "IConfigServer::clearBackupRequest()") &&
              !any(p, "IConfigServer::setRestoreRequested(false)") &&
              !any(p, "IConfigServer::setDeleteRequested(false)");
     }},
    {"nothing uploaded", [](const Entries& p) { return !any(p, "IBootAndUDServer::uploadFile("); }},
    {"nothing downloaded",
     [](const Entries& p) { return !any(p, "IBootAndUDServer::downloadFile("); }},
    {"no restore asked for",
     [](const Entries& p) { return !any(p, "IKepBackupRestoreService::restoreBackup("); }},
    {"restore in progress set",
     [](const Entries& p) { return any(p, "IRestoreServer::setRestoreInProgress(true)"); }},
    {"restore in progress cleared",
     [](const Entries& p) { return any(p, "IRestoreServer::setRestoreInProgress(false)"); }},
    {"restore in progress untouched",
     [](const Entries& p) { return !any(p, "IRestoreServer::setRestoreInProgress("); }},
    {"the exception reaches its caller", [](const Entries& p) { return any(p, "! "); }},
    {"the backup-restore server released at once",
     [](const Entries& p) { return any(p, "~IKepServer") && !any(p, "IKepServer::Connect"); }},
    {"the old connection released without `close()`",
     [](const Entries& p) {
       // A release alone is not enough, since an ordinary disconnect releases the connection too;
       // what tells them apart is the missing close().
       return any(p, "~IKepServerConnection") && !any(p, "IKepServerConnection::close()");
     }},
    {"not unregistered",
     [](const Entries& p) { return !any(p, "ITransitionActionServer::unregisterClient("); }},
};

// The client's state when its case has run.
struct EndState {
  // When this is true the client can no longer be asked, and the fields that come from it keep the
  // defaults given here.
  bool destroyed = false;
  bool restartRequired = false;
  bool restoreOutstanding = false;
  bool connected = false;
  bool callback = false;
  int pending = 0;
  // Means a path chosen by the client; the scratch path a case sets itself does not count.
  bool localPathReplaced = false;
  bool localCopyKept = false;
};

// The facts an Afterwards cell may state of the client's state, each with
// its check once the case has run.
const std::map<std::string, std::function<bool(const EndState&)>> kStateFacts = {
    {"restart required", [](const EndState& s) { return s.restartRequired; }},
    {"no restart required", [](const EndState& s) { return !s.restartRequired; }},
    {"a restore is outstanding", [](const EndState& s) { return s.restoreOutstanding; }},
    {"no restore outstanding", [](const EndState& s) { return !s.restoreOutstanding; }},
    {"connected", [](const EndState& s) { return s.connected; }},
    {"not connected", [](const EndState& s) { return !s.connected; }},
    {"callback held", [](const EndState& s) { return s.callback; }},
    {"no callback held", [](const EndState& s) { return !s.callback; }},
    {"backup pending", [](const EndState& s) { return s.pending == zpx::PENDING_BACKUP; }},
    {"restore pending", [](const EndState& s) { return s.pending == zpx::PENDING_RESTORE; }},
    {"delete pending", [](const EndState& s) { return s.pending == zpx::PENDING_DELETE; }},
    {"nothing pending", [](const EndState& s) { return s.pending == zpx::PENDING_NONE; }},
    {"local path replaced", [](const EndState& s) { return s.localPathReplaced; }},
    {"local path unchanged", [](const EndState& s) { return !s.localPathReplaced; }},
    {"local copy kept", [](const EndState& s) { return s.localCopyKept; }},
    {"client destroyed", [](const EndState& s) { return s.destroyed; }},
};

// Checks one row against the timeline of one of its cases.
void expectRowDescribes(const Row& row, const Ending& ending, const std::string& where) {
  // Puts the row and the case into the message of each failure below, which would otherwise not
  // say which of the many pairs it was.
  SCOPED_TRACE(where + ": row \"" + row.key + "\", case " + ending.name);
  const Entries& timeline = ending.timeline;
  // Searches from the end, so the last occurrence counts. In RestoreOutcomeAlreadyHandled ">
  // backupRestored(0)" appears twice, and the row is about the second.
  const auto start = std::find(timeline.rbegin(), timeline.rend(), std::string(ending.from));
  ASSERT_NE(start, timeline.rend()) << "the case has no step \"" << ending.from << "\"";
  // The base of a reverse iterator points one past its element, hence the - 1: the part begins
  // with the step itself. For the second backupRestored(0) of RestoreOutcomeAlreadyHandled it has
  // two entries, the step and its trace.
  const Entries part(start.base() - 1, timeline.end());

  std::vector<Call> made;
  Entries records;
  Entries posts;
  bool emptyCallback = false;
  bool restartRequired = false;
  for (const std::string& entry : part) {
    // Sorts the part into calls, records and completions, keeping the order within each. The order
    // between the three kinds is not compared with the row; the timeline test checks it.
    if (const std::optional<Call> call = entryCall(entry)) made.push_back(*call);
    if ((entry.rfind("trace ", 0) == 0 || entry.rfind("message ", 0) == 0 ||
         entry.rfind("event ", 0) == 0) &&
        entry != "trace 2 --> BackupRestoreActionClient::doing action..." &&
        entry != "trace 2 <-- Action done.") {
      // The two traces that frame a doAction are left out above, so a row must not list them among
      // its records.
      records.push_back(entry);
    }
    if (entry.rfind("post ", 0) == 0) {
      // Skips the 5 characters of "post ".
      std::string text = entry.substr(5);
      const std::size_t suffix = text.find(kRestartSuffix);
      if (suffix != std::string::npos) {
        restartRequired = true;
        // The suffix is the test's own mark and not part of the completion's text, so it goes
        // before the comparison and is remembered as a flag.
        text.erase(suffix);
      }
      posts.push_back(text);
    }
    emptyCallback = emptyCallback || entry == "empty callback";
  }

  const std::vector<Call> written = rowCalls(row.calls);
  bool callsAgree = written.size() == made.size();
  // Stops at the first disagreement and does not start when the sizes differ, so written[i] stays
  // within its bounds.
  for (std::size_t i = 0; callsAgree && i < made.size(); ++i) {
    callsAgree = sameCall(written[i], made[i]);
  }
  EXPECT_TRUE(callsAgree) << "server calls: the row says " << describe(written)
                          << ", the case makes " << describe(made);

  const Entries writtenRecords = rowRecords(row.records);
  bool recordsAgree = writtenRecords.size() == records.size();
  for (std::size_t i = 0; recordsAgree && i < records.size(); ++i) {
    // The row's record comes first, as the pattern; just that side may hold placeholders.
    recordsAgree = matches(writtenRecords[i], records[i]);
  }
  EXPECT_TRUE(recordsAgree) << "records: the row says " << describe(writtenRecords)
                            << ", the case writes " << describe(records);

  Entries writtenPosts;
  for (const std::string& token : tokens(row.completion)) {
    // The quoted texts are the completions; the words around them are prose.
    if (quoted(token)) writtenPosts.push_back(unquoted(token));
  }
  EXPECT_EQ(writtenPosts, posts) << "completions posted";
  // Holds in both directions: the row must have the phrase when the case met an empty callback and
  // must not have it otherwise. A case shows this just when it runs its completions, so one for
  // such a row needs t.run().
  EXPECT_EQ(row.completion.find("with an empty callback") != std::string::npos, emptyCallback)
      << "whether the completion carries an empty callback";
  if (!posts.empty() && restartRequired) {
    EXPECT_TRUE(afterwardsSays(row, "restart required"))
        << "the completion is posted once the restart is required";
  }

  // What the Afterwards column says of the calls and steps; the facts of the
  // client's own state are checked where the case runs (EndState).
  for (const std::string& fact : afterwardsFacts(row.afterwards)) {
    if (kStateFacts.count(fact) != 0) continue;
    const auto check = kTimelineFacts.find(fact);
    if (fact.rfind("answer `", 0) == 0 && fact.back() == '`') {
      // The 8 is the length of the text before the name, and 9 counts the closing backquote as
      // well. With NOTHING_TO_DO the fact has 22 characters, which leaves 13 for the name.
      const std::string wanted = "= " + fact.substr(8, fact.size() - 9);
      std::string last = "no answer";
      for (const std::string& entry : part) {
        if (entry.rfind("= ", 0) == 0) last = entry;
      }
      EXPECT_EQ(last, wanted) << "afterwards: " << fact;
    } else if (check != kTimelineFacts.end()) {
      EXPECT_TRUE(check->second(part)) << "afterwards: " << fact;
    } else {
      // An unknown fact fails instead of being passed over, so a misspelt one in the document
      // cannot stand unchecked.
      ADD_FAILURE() << "afterwards: \"" << fact
                    << "\" is no fact this test knows (the list is above kTimelineFacts)";
    }
  }
}

// Compares the document with the expected timelines and drives no client.
// WholeTimelineIsTheExpectedOne ties the same timelines to what the client does, and so the
// document to the client.
TEST(BehaviourTableTest, EveryRowIsACaseAndEveryCaseARowThatSaysWhatItDoes) {
  const std::string path = ZPX_BEHAVIOUR_TABLE;
  const std::vector<Row> rows = endingRows(path);
  ASSERT_FALSE(rows.empty()) << path << ": no table under \"## Endings\"";
  // Points into rows, which is const and lives as long as the map, so the pointers stay valid.
  std::map<std::string, const Row*> byKey;
  for (const Row& row : rows) {
    const std::string where = path + ":" + std::to_string(row.line);
    // emplace leaves the first row in place when the key is already there, so the cases are held
    // against the first and the second is reported.
    EXPECT_TRUE(byKey.emplace(row.key, &row).second)
        << where << ": a second row \"" << row.key << "\"";
  }
  std::set<std::string> named;
  for (const Ending& ending : kEndings) {
    const auto row = byKey.find(ending.row);
    if (row == byKey.end()) {
      ADD_FAILURE() << path << ": no row \"" << ending.row << "\" for the case " << ending.name;
      // Goes on to the next case, so one run reports all the cases without a row.
      continue;
    }
    named.insert(ending.row);
    expectRowDescribes(*row->second, ending, path + ":" + std::to_string(row->second->line));
  }
  // The other direction: a row that no case names describes something no test shows, and fails
  // here.
  for (const Row& row : rows) {
    EXPECT_EQ(named.count(row.key), 1u)
        << path << ":" << row.line << ": no case in tests/ending_timeline_test.cpp names the row \""
        << row.key << "\"";
  }
}

// The checker itself: placeholders, records and calls as a row writes them.
TEST(BehaviourTableTest, ReadsTheRowsNotation) {
  EXPECT_TRUE(matches("trace 1 Backup failed: CODE", "trace 1 Backup failed: 42"));
  // A placeholder must stand for at least one character, so a record whose code is missing does
  // not pass.
  EXPECT_FALSE(matches("trace 1 Backup failed: CODE", "trace 1 Backup failed: "));
  EXPECT_FALSE(matches("trace 1 Backup failed: CODE", "trace 1 Backup lost: 42"));
  // Lone letters between parentheses are placeholders here, while "backup" and "controller" are
  // compared as they stand.
  EXPECT_TRUE(matches("message 11957 backup (B) and controller(C)",
                      "message 11957 backup (1000) and controller(999)"));
  EXPECT_FALSE(matches("trace 1 Backup successful", "trace 1 Backup successful!"));
  // Covers a leading level number, prose between the records and a text with two placeholders,
  // which rowRecords() hands on as written.
  EXPECT_EQ(rowRecords("1 \"Could not remove PATH: REASON\" first, then message 11968 \"CODE\", "
                       "event 8"),
            (Entries{"trace 1 Could not remove PATH: REASON", "message 11968 CODE", "event 8"}));
  EXPECT_TRUE(rowRecords("none").empty());
  const std::vector<Call> calls =
      rowCalls("`createBackup(1)`; on the answer `uploadFile(path, \"backup.zip\")`, `close`");
  // Ends the test on a wrong count, as the lines below use the indexes 0 to 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(sameCall(calls[0], *entryCall("IKepBackupRestoreService::createBackup(1)")));
  EXPECT_FALSE(sameCall(calls[0], *entryCall("IKepBackupRestoreService::createBackup(2)")));
  // The unquoted word path accepts a file name with a blank in it; the next line shows that the
  // quoted target still has to agree.
  EXPECT_TRUE(sameCall(calls[1], *entryCall("IBootAndUDServer::uploadFile(/a b.zip,backup.zip)")));
  EXPECT_FALSE(sameCall(calls[1], *entryCall("IBootAndUDServer::uploadFile(/a.zip,other.zip)")));
  // A name without parentheses says nothing of the arguments, so it fits a call by its operation
  // alone.
  EXPECT_TRUE(sameCall(calls[2], *entryCall("IKepServerConnection::close()")));
  EXPECT_FALSE(entryCall("~IKepServer").has_value());
  EXPECT_FALSE(entryCall("> connect").has_value());
}

// What the Afterwards column of each case's row says of the client's state
// holds once the case has run.
TEST_P(EndingTimelineTest, LeavesTheClientAsItsRowSays) {
  const std::string path = ZPX_BEHAVIOUR_TABLE;
  // Static, so the document is read and parsed once and not again for each case.
  static const std::vector<Row> rows = endingRows(path);
  const auto row =
      std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.key == GetParam().row; });
  ASSERT_NE(row, rows.end()) << path << ": no row \"" << GetParam().row << "\"";
  // Read before the case runs but after SetUp, so it is the test's path and not the one the
  // program began with.
  const std::string initialPath = zpx::currentLocalBackupPath();
  GetParam().drive(*this);
  // Empties the timeline and drops the result: the entries are not needed here, as the other test
  // compares them.
  entries();
  EndState state;
  state.destroyed = !client;
  // After DestroyingAConnectedClient there is no client to ask, and the defaults of EndState
  // stand.
  if (client) {
    state.restartRequired = client->isRestartRequired();
    state.restoreOutstanding = client->isRestoreOutstanding();
    state.connected = client->isConnected();
    state.callback = client->hasCompletionCallback();
    state.pending = client->getPendingAction();
  }
  const std::string localPath = zpx::currentLocalBackupPath();
  // In UnremovableLocalCopy the path has changed too, but by the test's own hand, so that one is
  // excepted.
  state.localPathReplaced = localPath != initialPath && localPath != scratchLocalPath();
  // Looks at the path in use at the end, so a replaced path is checked at its new place. The path
  // from SetUp does not exist and gives false.
  state.localCopyKept = boost::filesystem::exists(localPath);
  for (const std::string& fact : afterwardsFacts(row->afterwards)) {
    const auto check = kStateFacts.find(fact);
    // Facts that are not about the client's state are passed over here; expectRowDescribes checks
    // those and reports unknown ones.
    if (check != kStateFacts.end()) {
      EXPECT_TRUE(check->second(state)) << path << ":" << row->line << ": afterwards: " << fact;
    }
  }
}

}  // namespace

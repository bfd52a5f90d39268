// Loads the built module library the way the controller does (dlopen, or
// LoadLibrary on Windows) and drives its lifecycle against the stand-in
// platform.
#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zel/iface/vor2/Module.h>

#include "active_object/ao_seam.h"
#include "diagnostics/diagnostics_seam.h"
#include "forwarding/active_object.h"
#include "module_infrastructure/vor2_seam.h"
#include "support/mocks.h"
#include "support/namespaces.h"

namespace {

using testing::_;
using testing::NiceMock;
using testing::Return;
using namespace zpx_test;

// The name load() asks the library for. The confirmation events start with the same text, so the
// expected lists are built from it.
constexpr const char* kModuleName = "ZPX_TA_BACKUP_RESTORE Module";
using GetVor2ModuleFunction = vor2::IModule* (*)(const std::string&);

// The system's library loader. On Windows ZPX_MODULE_PATH is the DLL's file
// name: the DLL lies beside this program, as do the stand-ins' DLLs and the
// runtime's, and LoadLibrary finds it there first.
#if defined(_WIN32)
void* openLibrary() { return LoadLibraryA(ZPX_MODULE_PATH); }
// FreeLibrary signals success with a nonzero value and dlclose with zero; both variants turn that
// into true.
bool closeLibrary(void* handle) { return FreeLibrary(static_cast<HMODULE>(handle)) != 0; }
// GetModuleHandleA adds no reference to the DLL, so there is nothing to give back here, unlike in
// the dlopen variant.
bool libraryLoaded() { return GetModuleHandleA(ZPX_MODULE_PATH) != nullptr; }
void* librarySymbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
std::string loaderError() { return "LoadLibrary error " + std::to_string(GetLastError()); }
void setEnvironment(const char* name, const char* value) { _putenv_s(name, value); }
// With an empty value _putenv_s removes the variable, so getenv then returns null as it does after
// unsetenv.
void unsetEnvironment(const char* name) { _putenv_s(name, ""); }
#else
// RTLD_NOW resolves the library's undefined symbols at once, so a missing one fails here and not
// in the middle of a test. RTLD_LOCAL keeps its symbols out of the global scope, which is why the
// entry point is looked up through the handle.
void* openLibrary() { return dlopen(ZPX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
bool closeLibrary(void* handle) { return dlclose(handle) == 0; }
bool libraryLoaded() {
  // RTLD_NOLOAD yields a handle only if the library is already resident. That handle counts as a
  // reference, so without the dlclose below the check itself would keep the library loaded.
  void* handle = dlopen(ZPX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}
void* librarySymbol(void* handle, const char* name) { return dlsym(handle, name); }
std::string loaderError() {
  // dlerror returns null when nothing has failed since the last call, and a std::string must not
  // be built from null.
  const char* text = dlerror();
  return text != nullptr ? text : "";
}
// The last argument makes setenv overwrite a value that is already there.
void setEnvironment(const char* name, const char* value) { setenv(name, value, 1); }
void unsetEnvironment(const char* name) { unsetenv(name); }
#endif

// Unloading a DLL runs its static destructors under the Windows loader lock,
// and a thread cannot end while another holds that lock: releasing a client
// there waits for its active object's thread for ever. A Windows controller
// terminates the module before it unloads it (README).
#if defined(_WIN32)
#define SKIP_UNLOAD_WITH_A_CLIENT_HELD()                                                        \
  GTEST_SKIP() << "Windows: unloading with a client held waits for the active object's thread " \
                  "under the loader lock"
#else
// An expression without effect, so that the macro still reads as a statement ending in a
// semicolon. Where GTEST_SKIP stands instead, it returns from the test body.
#define SKIP_UNLOAD_WITH_A_CLIENT_HELD() static_cast<void>(0)
#endif

// Trace records, confirmations and noted server calls go into one event list, which lets a test
// check their order relative to each other. The fixture also stands in for the server's ownership
// of the client: as long as registered is set, the client outlives the module's own release of it.
class ModuleLoadTest : public ::testing::Test, protected MockPlatform {
 protected:
  void SetUp() override {
    zel::platform::diagnostics::setTraceLevel(3);
    // This sink and the listener below append to the same vector from whichever thread calls them,
    // hence the shared mutex.
    sink.emplace([this](const zel::platform::diagnostics::Record& r) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(r.text);
    });
    zel::platform::vor2::setConfirmationListener(
        [this](const std::string& module, zel::platform::vor2::Confirmation c) {
          std::lock_guard<std::mutex> lock(mutex);
          events.push_back(module + ": " + zel::platform::vor2::confirmationName(c));
        });
    platform.emplace(servers());
    // The default keeps a share of the client. A test that gives registerClient an action of its
    // own replaces this one and must store the client itself if it needs it.
    ON_CALL(*transitionServer, registerClient(_)).WillByDefault([this](auto client) {
      registered = client;
    });
  }

  // The order matters. The client goes first because its destructor lies in the library and could
  // not run after the unload. The platform and the sink outlast the unload, since static
  // destruction in the library may still trace. The listener and the sink hold this fixture's
  // address and are removed before it disappears.
  void TearDown() override {
    registered.reset();
    if (handle != nullptr) unload();
    platform.reset();
    zel::platform::vor2::setConfirmationListener({});
    sink.reset();
    zel::platform::diagnostics::setTraceLevel(0);
    unsetEnvironment("TEMP");
  }

  // Sets TEMP before the library is opened, so the module finds it however early it reads it. A
  // null temp leaves the variable as it is. Failures are recorded with EXPECT, as ASSERT cannot be
  // used in a function that returns a value; callers must therefore check the result for null.
  vor2::IModule* load(const char* temp) {
    if (temp != nullptr) setEnvironment("TEMP", temp);
    handle = openLibrary();
    EXPECT_NE(handle, nullptr) << loaderError();
    if (handle == nullptr) return nullptr;
    // The lookup returns an untyped pointer. Nothing checks the cast, so GetVor2ModuleFunction
    // must match the exported function's signature exactly.
    getModule = reinterpret_cast<GetVor2ModuleFunction>(librarySymbol(handle, "GetVor2Module"));
    EXPECT_NE(getModule, nullptr);
    return getModule != nullptr ? getModule(kModuleName) : nullptr;
  }

  // Closing succeeds even if someone else still holds a reference, so a second check asks whether
  // the library has really gone. The handle is cleared in between to keep TearDown from closing it
  // again.
  void unload() {
    ASSERT_TRUE(closeLibrary(handle));
    handle = nullptr;
    EXPECT_FALSE(libraryLoaded()) << "still loaded";
  }

  // Adds a server call to the events, between the records and confirmations.
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(call);
  }

  // Empties the list as it returns it, so each call shows only what happened since the one before.
  // Tests also call it just to discard the events of their preparation.
  std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  // The local backup path the module uses, seen through a restore's download.
  std::string localBackupPath() {
    std::string seen;
    ON_CALL(*config, isDeleteRequested()).WillByDefault(Return(false));
    // The expectation asks for one download with "backup.zip" as second argument and copies the
    // first. It writes to a local variable by reference, so the download has to happen before this
    // function returns.
    EXPECT_CALL(*fileServer, downloadFile(_, "backup.zip")).WillOnce([&](auto& local, auto&) {
      seen = local;
    });
    // Needs a registered client, so callers connect the module first.
    registered->doAction(5, {});
    registered->endTransition(5);
    return seen;
  }

  // Optional, so that SetUp and TearDown decide when the platform is put in place and taken away,
  // not the fixture's constructor and destructor.
  std::optional<zel::platform::ScopedPlatform> platform;
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<zel::platform::diagnostics::ScopedSink> sink;  // into events
  std::shared_ptr<zel::dvcprx::zpx::ITransitionActionClient> registered;
  void* handle = nullptr;
  // Points into the library and must not be called after unload().
  GetVor2ModuleFunction getModule = nullptr;
};

// Compares the exported function with the registry's own lookup, called from the test program. For
// the second name only equality counts, so two null results would pass as well.
TEST_F(ModuleLoadTest, GetVor2ModuleForwardsEveryNameToTheRegistry) {
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module, vor2::Module::GetModule(kModuleName));
  EXPECT_EQ(getModule("ZPX_TA_BACKUP_RESTORE"), vor2::Module::GetModule("ZPX_TA_BACKUP_RESTORE"));
  EXPECT_EQ(getModule(""), nullptr);
  unload();
  // Asks the registry directly because getModule is no longer callable. Null shows that the
  // module's entry went away with the library.
  EXPECT_EQ(vor2::Module::GetModule(kModuleName), nullptr);
}

TEST_F(ModuleLoadTest, FullLifecycleConfirmsEachStepInOrder) {
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  EXPECT_CALL(*transitionServer, registerClient(_)).WillOnce([this](auto client) {
    registered = client;
    note("registerClient");
  });
  EXPECT_CALL(*connection, close()).WillOnce([this] { note("close"); });
  // Giving up the test's share here leaves the module as last owner. That is why the destructor
  // trace appears between the disconnect and the terminate confirmation.
  EXPECT_CALL(*transitionServer, unregisterClient(_)).WillOnce([this](auto) {
    note("unregisterClient");
    registered.reset();
  });
  module->registerModule();
  module->connectModule();
  ASSERT_NE(registered, nullptr);
  module->disconnectModule();
  module->terminateModule();
  const std::string prefix = std::string(kModuleName) + ": ";
  // The whole list is compared, so an additional event fails the test just as a missing or
  // misplaced one does.
  EXPECT_EQ(takeEvents(),
            (std::vector<std::string>{
                "ABackupRestoreActionClient constructor", prefix + "confirmRegisterModule",
                "registerClient", prefix + "confirmConnectModule", "close", "unregisterClient",
                prefix + "confirmDisconnectModule", "ABackupRestoreActionClient destructor",
                prefix + "confirmTerminateModule"}));
}

TEST_F(ModuleLoadTest, FailedConnectAndDisconnectAreNotConfirmed) {
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  module->registerModule();
  takeEvents();
  // The actions are used up in order: the first connect throws, the second succeeds. This shows
  // that a failed connect leaves the module able to try again.
  EXPECT_CALL(*transitionServer, registerClient(_))
      .WillOnce([](auto) { throw std::runtime_error("transition-action server gone"); })
      .WillOnce([this](auto client) { registered = client; });
  EXPECT_THROW(module->connectModule(), std::runtime_error);
  EXPECT_TRUE(takeEvents().empty());
  module->connectModule();
  takeEvents();
  EXPECT_CALL(*connection, close()).WillOnce([] { throw std::runtime_error("connection gone"); });
  EXPECT_THROW(module->disconnectModule(), std::runtime_error);
  EXPECT_TRUE(takeEvents().empty());
  // The test's share is dropped while the library is still loaded, before the module lets go of
  // its own.
  registered.reset();
  module->terminateModule();
}

TEST_F(ModuleLoadTest, StepsWithoutAClientOnlyConfirm) {
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  // registerModule was not called, so there is no client to hand to the server, yet the three
  // steps still confirm themselves.
  EXPECT_CALL(*transitionServer, registerClient(_)).Times(0);
  module->connectModule();
  module->disconnectModule();
  module->terminateModule();
  const std::string prefix = std::string(kModuleName) + ": ";
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{prefix + "confirmConnectModule",
                                                    prefix + "confirmDisconnectModule",
                                                    prefix + "confirmTerminateModule"}));
}

TEST_F(ModuleLoadTest, SecondRegisterReplacesTheClientWhichLivesOnlyWhileOthersHoldIt) {
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  module->registerModule();
  module->registerModule();  // the first client had no other owner
  module->connectModule();   // the transition-action server now shares the second
  module->registerModule();  // the second survives through that server
  // The replaced client is gone before the register step confirms itself.
  const std::string confirmed = std::string(kModuleName) + ": confirmRegisterModule";
  // The second constructor comes before the first destructor: the replacement is built before the
  // old client is released. Three constructors face a single destructor, because registered still
  // shares the second client.
  EXPECT_EQ(takeEvents(),
            (std::vector<std::string>{"ABackupRestoreActionClient constructor", confirmed,
                                      "ABackupRestoreActionClient constructor",
                                      "ABackupRestoreActionClient destructor", confirmed,
                                      std::string(kModuleName) + ": confirmConnectModule",
                                      "ABackupRestoreActionClient constructor", confirmed}));
  registered.reset();
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"ABackupRestoreActionClient destructor"});
  module->terminateModule();
}

TEST_F(ModuleLoadTest, ClientDestroyedAtUnloadStillTracesItsFullSite) {
  SKIP_UNLOAD_WITH_A_CLIENT_HELD();
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  std::vector<std::string> functions;
  {
    // Lives in an inner block that also encloses the unload, and is declared after the vector it
    // fills. The names are stored as the test's own strings, so comparing them afterwards reads
    // nothing from the unloaded library.
    const zel::platform::diagnostics::ScopedSink destructors(
        [&functions](const zel::platform::diagnostics::Record& r) {
          if (r.text == "ABackupRestoreActionClient destructor") functions.push_back(r.function);
        });
    module->registerModule();
    module->registerModule();  // the first client's destructor traces before unload
    unload();                  // the second one's during the library's static destruction
  }
  const std::string expected =
      "zel::dvcprx::zpx::ABackupRestoreActionClient::~ABackupRestoreActionClient";
  EXPECT_EQ(functions, (std::vector<std::string>{expected, expected}));
}

TEST_F(ModuleLoadTest, UnloadReleasesAClientStillHeld) {
  SKIP_UNLOAD_WITH_A_CLIENT_HELD();
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  module->registerModule();
  takeEvents();
  // terminateModule was not called, so the destructor trace is expected without a terminate
  // confirmation.
  unload();
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"ABackupRestoreActionClient destructor"});
}

// A controller that exits with the module loaded and a client held: the
// process ends, and the client is released on the way (on Windows after the
// process's other threads, its active object's among them, have ended).
TEST_F(ModuleLoadTest, ProcessExitWithAClientHeldEndsAndReleasesIt) {
  // In this style the child process runs the test binary afresh up to this statement and does not
  // carry on from a bare fork, which copies only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees only the child's exit code and stderr, so the trace is printed there and
  // matched. A failed load leaves with code 2 through _Exit, which skips static destructors.
  EXPECT_EXIT(
      {
        GMOCK_FLAG_SET(catch_leaked_mocks, false);  // the fixture's mocks live on
        // std::exit unwinds no stack: the sink stays for the static destructors.
        const zel::platform::diagnostics::ScopedSink toStderr(
            [](const zel::platform::diagnostics::Record& r) {
              std::fprintf(stderr, "trace: %s\n", r.text.c_str());
            });
        vor2::IModule* module = load("/tmp");
        if (module == nullptr) std::_Exit(2);
        module->registerModule();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "trace: ABackupRestoreActionClient destructor");
}

// Makes the creation of an active object fail, which is how the test below gets registerModule to
// throw.
class ThrowingObjectFactory : public zel::iface::ao::IObjectFactory {
 public:
  std::shared_ptr<zel::iface::ao::IActiveObject> createActiveObject() override {
    throw std::runtime_error("no threads left");
  }
};

TEST_F(ModuleLoadTest, FailedRegisterKeepsTheHeldClientAndDoesNotConfirm) {
  vor2::IModule* module = load("/tmp");
  ASSERT_NE(module, nullptr);
  module->registerModule();
  takeEvents();
  zel::platform::ao::installObjectFactory(std::make_shared<ThrowingObjectFactory>());
  EXPECT_THROW(module->registerModule(), std::runtime_error);
  // Null brings back the default factory, so the later steps no longer meet the throwing one.
  zel::platform::ao::installObjectFactory(nullptr);
  EXPECT_TRUE(takeEvents().empty());  // no confirmation, no client destroyed
  // Connecting after the failed register still hands a client to the server: the one from the
  // first, successful register.
  module->connectModule();
  EXPECT_NE(registered, nullptr);
  module->disconnectModule();
  registered.reset();
  module->terminateModule();
}

struct TempCase {
  const char* name;
  const char* temp;  // nullptr: unset
  // Not used when temp is null; the test then works out the path from TMPDIR.
  std::string expected;
};

class LocalBackupPathTest : public ModuleLoadTest,
                            public ::testing::WithParamInterface<TempCase> {};

TEST_P(LocalBackupPathTest, IsTheTempPropertyFollowedDirectlyBySlashBackupZip) {
  // load() does not touch TEMP for a null parameter, so a value inherited from the environment has
  // to be removed first.
  unsetEnvironment("TEMP");
  vor2::IModule* module = load(GetParam().temp);
  ASSERT_NE(module, nullptr);
  module->registerModule();
  module->connectModule();
  ASSERT_NE(registered, nullptr);
  // Without TEMP the path follows TMPDIR, or "/tmp" if that is unset too: the expected result is
  // then "/tmp/backup.zip".
  const std::string tmpdir = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
  const std::string expected =
      GetParam().temp != nullptr ? GetParam().expected : tmpdir + "/backup.zip";
  EXPECT_EQ(localBackupPath(), expected);
  module->disconnectModule();
  registered.reset();
  module->terminateModule();
}

// The slash is added whatever the value ends with: "/var/tmp/" becomes "/var/tmp//backup.zip", and
// a trailing backslash stays in front of it.
INSTANTIATE_TEST_SUITE_P(
    Temp, LocalBackupPathTest,
    ::testing::Values(TempCase{"Plain", "/var/tmp/zpx", "/var/tmp/zpx/backup.zip"},
                      TempCase{"TrailingSlash", "/var/tmp/", "/var/tmp//backup.zip"},
                      TempCase{"TrailingBackslash", "C:\\Temp\\", "C:\\Temp\\/backup.zip"},
                      TempCase{"Unset", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Tests of the connector stand-ins (controller, data management and
// backup-restore): the getters hand out what is installed and throw while
// nothing is; the value and exception classes behind them.

#include <zel/dvcprx/vots/Connector.h>
#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/Connector.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IdentificationSet.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_connector/controller_connector_seam.h"
#include "data_management_connector/data_management_connector_seam.h"
#include "forwarding/kep2i.h"
#include "kep2i/kep2i_seam.h"
#include "support/mocks.h"
#include "support/namespaces.h"

namespace {

using zpx_test::MockBootAndUDServer;
using zpx_test::MockConfigServer;
using zpx_test::MockKepServer;
using zpx_test::MockRestoreServer;
using zpx_test::MockTransitionActionServer;

// One row per getter: how to install its server, how to get it, and what the
// getter says while nothing is installed.
struct ConfigServerGetter {
  using Mock = MockConfigServer;
  // The typed tests use nothing of a row beyond Mock, install, uninstall, get and kMissing, so a
  // new getter needs just these five and an entry in Getters.
  static void install(std::shared_ptr<Mock> s) {
    zel::platform::controller_connector::installConfigServer(s);
  }
  // Installing null is how a server is uninstalled, here and in the other rows.
  static void uninstall() { zel::platform::controller_connector::installConfigServer(nullptr); }
  static auto get() { return zpx::Connector::getConfigServer(); }
  // Compared in full with the exception's text, so the two have to be changed together.
  static constexpr const char* kMissing = "no configuration server installed";
};

struct TransitionActionServerGetter {
  using Mock = MockTransitionActionServer;
  static void install(std::shared_ptr<Mock> s) {
    zel::platform::controller_connector::installTransitionActionServer(s);
  }
  static void uninstall() {
    zel::platform::controller_connector::installTransitionActionServer(nullptr);
  }
  static auto get() { return zpx::Connector::getTransitionActionServer(); }
  static constexpr const char* kMissing = "no transition-action server installed";
};

struct BootAndUDServerGetter {
  using Mock = MockBootAndUDServer;
  static void install(std::shared_ptr<Mock> s) {
    zel::platform::controller_connector::installBootAndUDServer(s);
  }
  static void uninstall() { zel::platform::controller_connector::installBootAndUDServer(nullptr); }
  static auto get() { return zpx::Connector::getBootAndUDServer(); }
  static constexpr const char* kMissing = "no boot-and-update/download server installed";
};

struct RestoreServerGetter {
  using Mock = MockRestoreServer;
  static void install(std::shared_ptr<Mock> s) { zel::platform::vots::installRestoreServer(s); }
  static void uninstall() { zel::platform::vots::installRestoreServer(nullptr); }
  static auto get() { return vots::Connector::getRestoreServer(); }
  static constexpr const char* kMissing = "no restore server installed";
};

struct KepServerGetter {
  using Mock = MockKepServer;
  static void install(std::shared_ptr<Mock> s) { zel::platform::kep2i::installKepServer(s); }
  static void uninstall() { zel::platform::kep2i::installKepServer(nullptr); }
  // Throws for a missing server only while connectReturnsNullWhenMissing is off, so the typed
  // tests depend on that setting having been put back.
  static auto get() { return kep2i::IKepServer::Connect(); }
  static constexpr const char* kMissing = "no backup-restore server installed";
};

template <typename Getter>
class ServerGetterTest : public ::testing::Test {
 protected:
  // Some tests end with a server installed. It would otherwise stay in place beyond the test and
  // break the one that expects none.
  void TearDown() override { Getter::uninstall(); }
};

using Getters = ::testing::Types<ConfigServerGetter, TransitionActionServerGetter,
                                 BootAndUDServerGetter, RestoreServerGetter, KepServerGetter>;
// Runs each typed test below once for each of the five rows.
TYPED_TEST_SUITE(ServerGetterTest, Getters);

TYPED_TEST(ServerGetterTest, ThrowsLogicErrorNamingTheServerWhileNoneIsInstalled) {
  try {
    // FAIL is reached only if the getter returns. An exception of another type is not caught here
    // and is reported by the test framework as a failure.
    TypeParam::get();
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), TypeParam::kMissing);
  }
}

TYPED_TEST(ServerGetterTest, HandsOutTheInstalledServerUntilUninstalled) {
  auto first = std::make_shared<typename TypeParam::Mock>();
  TypeParam::install(first);
  EXPECT_EQ(TypeParam::get(), first);

  auto second = std::make_shared<typename TypeParam::Mock>();
  // Installed over the first without uninstalling it, to show that the newer server simply
  // replaces the older.
  TypeParam::install(second);
  EXPECT_EQ(TypeParam::get(), second);

  TypeParam::uninstall();
  EXPECT_THROW(TypeParam::get(), std::logic_error);
}

TYPED_TEST(ServerGetterTest, GettingWhileAnotherThreadReinstallsIsSafe) {
  auto server = std::make_shared<typename TypeParam::Mock>();
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Even rounds uninstall and odd rounds install: round 0 passes null, round 1 the server.
      TypeParam::install(i % 2 ? server : nullptr);
    }
    // Makes the final state independent of the number of rounds. It precedes stop, so the last
    // check of the test can rely on an installed server.
    TypeParam::install(server);
    stop = true;
  });
  // A plain bool suffices because only the test thread touches it. It is checked after the join,
  // once the installer has ended.
  bool wrongServer = false;
  while (!stop) {
    try {
      // During the race a call may return this server or throw logic_error. Null or any other
      // pointer counts as wrong.
      if (TypeParam::get() != server) wrongServer = true;
    } catch (const std::logic_error&) {
      // uninstalled at this instant
    }
  }
  installer.join();
  EXPECT_FALSE(wrongServer);
  EXPECT_EQ(TypeParam::get(), server);
}

TEST(KepServerConnectTest, ReturnsNullWhileNoneIsInstalledWhenAskedTo) {
  auto server = std::make_shared<zel::platform::forwarding::KepServerWrapper>();
  // Changes only what Connect does without a server: it returns null where it would otherwise
  // throw.
  zel::platform::kep2i::connectReturnsNullWhenMissing(true);
  EXPECT_EQ(kep2i::IKepServer::Connect(), nullptr);
  zel::platform::kep2i::installKepServer(server);
  EXPECT_EQ(kep2i::IKepServer::Connect(), server);  // an installed one all the same
  zel::platform::kep2i::installKepServer(nullptr);
  // The setting outlives the test unless it is switched back. The throw expected below confirms
  // that it was.
  zel::platform::kep2i::connectReturnsNullWhenMissing(false);
  EXPECT_THROW(kep2i::IKepServer::Connect(), std::logic_error);
}

TEST(BootUDExceptionTest, CarriesItsCodeAndSaysTheServerIsUnreachable) {
  const zpx::BootUDException error(-7);
  EXPECT_EQ(error.errorCode, -7);
  EXPECT_STREQ(error.what(), "boot-and-update/download server unreachable");
  // Going through the base class shows that what() is overridden, so a handler for std::exception
  // gets the same text.
  const std::exception& base = error;
  EXPECT_STREQ(base.what(), error.what());
}

TEST(FileNotFoundExceptionTest, SaysTheFileIsMissing) {
  const zpx::FileNotFoundException error;
  const std::exception& base = error;
  EXPECT_STREQ(base.what(), "file not found on the boot-and-update/download server");
}

TEST(IdentificationSetTest, IsAValueHoldingTheSerialText) {
  kep2i::IdentificationSet original;
  EXPECT_EQ(original.getSerialnumber(), "");
  // The leading zeros would be lost if the serial were held as a number.
  original.setSerialnumber("004711");

  kep2i::IdentificationSet copy(original);
  kep2i::IdentificationSet assigned;
  // Kept apart from the declaration, because an initialisation with = would use the copy
  // constructor again and leave assignment untested.
  assigned = original;
  // Changed after both copies were made: had they shared the text with the original, they would
  // now read "changed".
  original.setSerialnumber("changed");

  EXPECT_EQ(copy.getSerialnumber(), "004711");
  EXPECT_EQ(assigned.getSerialnumber(), "004711");
  EXPECT_EQ(original.getSerialnumber(), "changed");
}

}  // namespace

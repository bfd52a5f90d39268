// Tests of the module-infrastructure stand-in: the by-name registry and the
// confirmation listener.

#include <zel/iface/vor2/Module.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_infrastructure/vor2_seam.h"

namespace {

using zel::iface::vor2::IModule;
using zel::iface::vor2::Module;
using zel::platform::vor2::Confirmation;
using zel::platform::vor2::confirmationName;
using zel::platform::vor2::setConfirmationListener;

// Makes the confirm operations public, so that the tests can call them from outside the class.
class TestModule final : public Module {
 public:
  explicit TestModule(const std::string& name) : Module(name) {}
  using Module::confirmConnectModule;
  using Module::confirmDisconnectModule;
  using Module::confirmRegisterModule;
  using Module::confirmTerminateModule;
};

// Names are matched exactly: a different case, an empty name or a longer name finds nothing. The
// registry does not own the module; destroying it removes the entry, so no stale pointer is
// returned.
TEST(ModuleRegistryTest, FindsAModuleUnderItsNameUntilItIsDestroyed) {
  auto module = std::make_unique<TestModule>("backup");
  EXPECT_EQ(Module::GetModule("backup"), module.get());
  EXPECT_EQ(Module::GetModule("Backup"), nullptr);
  EXPECT_EQ(Module::GetModule(""), nullptr);
  EXPECT_EQ(Module::GetModule("backup2"), nullptr);
  module.reset();
  EXPECT_EQ(Module::GetModule("backup"), nullptr);
}

// The newer module takes over the name. The older one's destructor must remove the entry only if
// it still points to itself; removing by name alone would make the newer module impossible to
// find.
TEST(ModuleRegistryTest, DestroyingATakenOverModuleLeavesTheNewerOneRegistered) {
  auto older = std::make_unique<TestModule>("shared");
  auto newer = std::make_unique<TestModule>("shared");
  EXPECT_EQ(Module::GetModule("shared"), newer.get());
  older.reset();
  EXPECT_EQ(Module::GetModule("shared"), newer.get());
  newer.reset();
  EXPECT_EQ(Module::GetModule("shared"), nullptr);
}

TEST(ModuleRegistryTest, ModulesComeAndGoOnManyThreads) {
  // Stays registered throughout, so the workers can check that their own coming and going does not
  // disturb other entries.
  TestModule steady("steady");
  std::atomic<bool> lost{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `lost` is shared
    // and therefore atomic.
    threads.emplace_back([t, &lost] {
      const std::string name = "worker" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        TestModule module(name);
        // Each worker uses a name of its own, so the lookup has to return exactly the module it
        // has just made.
        if (Module::GetModule(name) != &module) lost = true;
        if (Module::GetModule("steady") == nullptr) lost = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(lost);
  EXPECT_EQ(Module::GetModule("worker0"), nullptr);
  EXPECT_EQ(Module::GetModule("steady"), &steady);
}

// Collects each confirmation with its module name, under a lock. The listener captures the
// fixture, so it has to be removed before the fixture is destroyed.
class ConfirmationTest : public ::testing::Test {
 protected:
  using Seen = std::pair<std::string, Confirmation>;

  void SetUp() override {
    setConfirmationListener([this](const std::string& module, Confirmation confirmation) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(module, confirmation);
    });
  }
  void TearDown() override { setConfirmationListener(nullptr); }

  // Hands out a copy made under the lock.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(ConfirmationTest, EachConfirmReachesTheListenerWithTheModuleName) {
  TestModule module("backup");
  module.confirmRegisterModule();
  module.confirmConnectModule();
  module.confirmDisconnectModule();
  module.confirmTerminateModule();
  EXPECT_THAT(seen(), ::testing::ElementsAre(Seen{"backup", Confirmation::kRegister},
                                             Seen{"backup", Confirmation::kConnect},
                                             Seen{"backup", Confirmation::kDisconnect},
                                             Seen{"backup", Confirmation::kTerminate}));
}

// The lifecycle operations that TestModule does not override must not confirm on their own; a
// confirmation comes only from an explicit call to one of the confirm operations.
TEST_F(ConfirmationTest, InheritedLifecycleOperationsConfirmNothing) {
  TestModule module("quiet");
  // Calls through the interface, so the implementations that the module inherits are the ones that
  // run.
  IModule& lifecycle = module;
  lifecycle.initModule();
  lifecycle.infraRegisterModule();
  lifecycle.registerModule();
  lifecycle.connectModule();
  lifecycle.recoverInternalModule();
  lifecycle.recoverSynchronizeModule();
  lifecycle.recoverCleanupModule();
  lifecycle.startupExternalModule();
  lifecycle.prepareModule();
  lifecycle.startModule();
  lifecycle.stopModule();
  lifecycle.infraStopModule();
  lifecycle.disconnectModule();
  lifecycle.terminateModule();
  EXPECT_THAT(seen(), ::testing::IsEmpty());
}

TEST(ConfirmationListenerTest, ListenerMayReplaceItselfWhileCalled) {
  int calls = 0;
  setConfirmationListener([&calls](const std::string&, Confirmation) {
    ++calls;
    setConfirmationListener(nullptr);  // would deadlock if called under the lock
  });
  TestModule module("once");
  module.confirmRegisterModule();
  // The first call removed the listener, so this one finds none and the count stays at 1.
  module.confirmRegisterModule();
  EXPECT_EQ(calls, 1);
}

TEST(ConfirmationListenerTest, WithoutListenerConfirmationsAreDiscarded) {
  // Set explicitly, so that the test does not depend on what ran before it.
  setConfirmationListener(nullptr);
  TestModule module("unheard");
  EXPECT_NO_THROW(module.confirmConnectModule());
}

// The name is that of the Module operation which sends the confirmation, so the two have to be
// changed together.
TEST(ConfirmationNameTest, NamesTheConfirmOperation) {
  EXPECT_STREQ(confirmationName(Confirmation::kRegister), "confirmRegisterModule");
  EXPECT_STREQ(confirmationName(Confirmation::kConnect), "confirmConnectModule");
  EXPECT_STREQ(confirmationName(Confirmation::kDisconnect), "confirmDisconnectModule");
  EXPECT_STREQ(confirmationName(Confirmation::kTerminate), "confirmTerminateModule");
}

}  // namespace

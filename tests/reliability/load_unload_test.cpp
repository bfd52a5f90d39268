// Loads and unloads the module library a thousand times (ZPX_LOAD_CYCLES),
// each time with a whole lifecycle against fake servers installed through
// the stand-ins' seams: register, connect, one deletion whose completion runs
// on the real threaded active object, disconnect, terminate. Every cycle must
// really unload the library (static destruction runs each time) and leave
// nothing behind: the client is destroyed, the servers hold no reference to
// it, and the asan preset finds no leak.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zel/iface/vor2/IModule.h>

#include "diagnostics/diagnostics_seam.h"
#include "support/fakes.h"

namespace {

using namespace zpx_test;
using GetModule = zel::iface::vor2::IModule* (*)(const std::string&);

TEST(LoadUnloadTest, AThousandFullLifecyclesLoadAndUnloadCleanly) {
  const char* cyclesText = std::getenv("ZPX_LOAD_CYCLES");
  const int cycles = cyclesText != nullptr ? std::atoi(cyclesText) : 1000;
  zel::platform::diagnostics::setTraceLevel(3);
  std::atomic<int> records{0};
  const zel::platform::diagnostics::ScopedSink counting(
      [&records](const zel::platform::diagnostics::Record&) { ++records; });
  FakeController world;
  world.install();

  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    void* handle = dlopen(ZPX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getModule = reinterpret_cast<GetModule>(dlsym(handle, "GetVor2Module"));
    ASSERT_NE(getModule, nullptr) << dlerror();
    zel::iface::vor2::IModule* module = getModule("ZPX_TA_BACKUP_RESTORE Module");
    ASSERT_NE(module, nullptr);

    module->registerModule();
    module->connectModule();
    auto client = world.transitions->registered();
    ASSERT_NE(client, nullptr);
    world.config->remove = true;
    world.files->hasBackup = true;
    ASSERT_EQ(client->evaluateState(zel::dvcprx::zpx::TRANSITION_IDLE),
              zel::dvcprx::zpx::SOMETHING_TO_DO);
    auto done = std::make_shared<std::atomic<int>>(0);
    client->doAction(zel::dvcprx::zpx::TRANSITION_IDLE, [done] { ++*done; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done->load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(done->load(), 1) << "the completion never ran";
    client->endTransition(zel::dvcprx::zpx::TRANSITION_IDLE);
    {
      // Released before dlclose: its control block belongs to the library.
      std::weak_ptr<zel::dvcprx::zpx::ITransitionActionClient> watch = client;
      client.reset();
      module->disconnectModule();
      module->terminateModule();
      EXPECT_TRUE(watch.expired()) << "the client outlived terminate";
    }
    EXPECT_EQ(world.transitions->registered(), nullptr);

    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    ASSERT_EQ(dlopen(ZPX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library stayed loaded after dlclose";
  }
  world.uninstall();
  zel::platform::diagnostics::setTraceLevel(0);
  // Constructor and destructor traces at least, every cycle.
  EXPECT_GE(records.load(), 2 * cycles);
  std::printf("load/unload: %d cycles\n", cycles);
}

}  // namespace

// Linked into every test program of a build whose tests run under an
// emulator. A death test's child re-executes the test program; a program
// built for another processor cannot be executed directly here, so the child
// starts it through the emulator, with the command line the test program got.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/target_command.h"

namespace {

class EmulatedDeathTests : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> argv = zpx_test::targetEmulator();
    const std::vector<std::string> own = ::testing::internal::GetArgvs();
    argv.insert(argv.end(), own.begin(), own.end());
    ::testing::internal::SetInjectableArgvs(argv);
  }
};

// Registered before main runs; GoogleTest owns it.
[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new EmulatedDeathTests);

}  // namespace

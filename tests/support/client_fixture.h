// A fixture that builds a backup-restore client connected to mock servers,
// with a manual active object and every diagnostics record captured.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_restore_action.h"
#include "diagnostics/diagnostics_seam.h"
#include "support/mocks.h"

namespace zpx_test {

using zel::platform::diagnostics::Record;
using zel::platform::diagnostics::RecordKind;

using zel::platform::diagnostics::RecordCapture;

// The mocks (MockPlatform's members) are installed for each test.
class ClientTest : public ::testing::Test, protected MockPlatform {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client under shared ownership, connected to the mocks.
  std::shared_ptr<zpx::ABackupRestoreActionClient> makeConnectedClient();
  // Runs the posted completions; returns their outcome texts in order.
  std::vector<std::string> runCompletions();

  std::shared_ptr<ManualObjectFactory> factory = std::make_shared<ManualObjectFactory>();
  std::unique_ptr<RecordCapture> records;
  std::string savedLocalBackupPath;

 private:
  std::optional<zel::platform::ScopedPlatform> platform_;
};

// A completion callback that counts its calls.
struct CountingCallback {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  zpx::CompletionCallback callback() const {
    auto c = calls;
    return [c] { ++*c; };
  }
};

}  // namespace zpx_test

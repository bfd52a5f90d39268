/*
 * Gives each test its own path, record capture, tracing and mock servers, and undoes them in
 * reverse order afterwards.
 */
#include "support/client_fixture.h"

#include "backup_files.h"

namespace zpx_test {

void ClientTest::SetUp() {
  savedLocalBackupPath = zpx::currentLocalBackupPath();
  zpx::replaceLocalBackupPath("/tmp/zpx-test/backup.zip");
  records = std::make_unique<RecordCapture>();
  zel::platform::diagnostics::setTraceLevel(3);
  platform_.emplace(servers(factory));
}

void ClientTest::TearDown() {
  platform_.reset();
  zel::platform::diagnostics::setTraceLevel(0);
  records.reset();
  zpx::replaceLocalBackupPath(savedLocalBackupPath);
}

std::shared_ptr<zpx::ABackupRestoreActionClient> ClientTest::makeConnectedClient() {
  auto client = std::make_shared<zpx::ABackupRestoreActionClient>();
  client->connect();
  records->clear();
  return client;
}

std::vector<std::string> ClientTest::runCompletions() {
  // Read before runAll() empties the queue; an action queued while the others run is executed too,
  // but its text is not in the result.
  std::vector<std::string> texts =
      factory->last ? factory->last->queuedTexts() : std::vector<std::string>{};
  if (factory->last) factory->last->runAll();
  return texts;
}

}  // namespace zpx_test

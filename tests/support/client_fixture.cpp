#include "support/client_fixture.h"

#include "active_object/ao_seam.h"
#include "backup_files.h"
#include "controller_connector/controller_connector_seam.h"
#include "data_management_connector/data_management_connector_seam.h"
#include "kep2i/kep2i_seam.h"

namespace zpx_test {

using testing::_;
using testing::Return;

RecordCapture::RecordCapture() {
  zel::platform::diagnostics::setSink([this](const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  });
}

RecordCapture::~RecordCapture() { zel::platform::diagnostics::setSink({}); }

std::vector<Record> RecordCapture::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> RecordCapture::traces() const {
  std::vector<std::string> out;
  for (const Record& r : all()) {
    if (r.kind == RecordKind::kTrace) out.push_back(std::to_string(r.code) + ":" + r.text);
  }
  return out;
}

std::vector<std::string> RecordCapture::messages() const {
  std::vector<std::string> out;
  for (const Record& r : all()) {
    if (r.kind == RecordKind::kMessage) out.push_back(std::to_string(r.code) + ":" + r.text);
  }
  return out;
}

std::vector<std::string> RecordCapture::events() const {
  std::vector<std::string> out;
  for (const Record& r : all()) {
    if (r.kind == RecordKind::kEvent) out.push_back(std::to_string(r.code));
  }
  return out;
}

void RecordCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void ClientTest::SetUp() {
  savedLocalBackupPath = zpx::currentLocalBackupPath();
  zpx::replaceLocalBackupPath("/tmp/zpx-test/backup.zip");
  records = std::make_unique<RecordCapture>();
  zel::platform::diagnostics::setTraceLevel(3);
  zel::platform::ao::installObjectFactory(factory);
  zel::platform::zpx::installConfigServer(config);
  zel::platform::zpx::installTransitionActionServer(transitionServer);
  zel::platform::zpx::installBootAndUDServer(fileServer);
  zel::platform::vots::installRestoreServer(restoreServer);
  zel::platform::kep2i::installKepServer(kepServer);
  ON_CALL(*kepServer, openConnection(_)).WillByDefault(Return(connection));
  ON_CALL(*connection, getBackupRestoreService()).WillByDefault(Return(service));
}

void ClientTest::TearDown() {
  zel::platform::kep2i::installKepServer(nullptr);
  zel::platform::vots::installRestoreServer(nullptr);
  zel::platform::zpx::installBootAndUDServer(nullptr);
  zel::platform::zpx::installTransitionActionServer(nullptr);
  zel::platform::zpx::installConfigServer(nullptr);
  zel::platform::ao::installObjectFactory(nullptr);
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
  std::vector<std::string> texts =
      factory->last ? factory->last->queuedTexts() : std::vector<std::string>{};
  if (factory->last) factory->last->runAll();
  return texts;
}

}  // namespace zpx_test

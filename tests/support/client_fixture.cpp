/*
 * Routes diagnostics records into a locked list and gives each test mock servers and a temporary
 * backup path. SetUp starts the capture before the servers go in, and TearDown undoes the steps in
 * reverse, so records made while the servers are removed are still caught. Tests then connect a
 * client and run its queued completions by hand.
 */
#include "support/client_fixture.h"

#include "backup_files.h"

namespace zpx_test {

RecordCapture::RecordCapture() {
  zel::platform::diagnostics::setSink([this](const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  });
}

// The sink holds this object's address, so it is replaced before the members are destroyed.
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
  // Drops what connecting recorded, so a test sees only later records.
  records->clear();
  return client;
}

std::vector<std::string> ClientTest::runCompletions() {
  // Texts are read first because runAll() empties the queue; an action queued by a running one
  // also runs, but its text is missing from the result.
  std::vector<std::string> texts =
      factory->last ? factory->last->queuedTexts() : std::vector<std::string>{};
  if (factory->last) factory->last->runAll();
  return texts;
}

}  // namespace zpx_test

// GoogleMock mocks of every platform server the module talks to, MockPlatform
// (one of each, wired as the platform wires them), and a deterministic active
// object whose actions run only when a test says. Each derives from its
// interface itself, a mock overriding every operation.
// Header only, so that tests which load the module library themselves can use
// the mocks without linking the module's objects (ManualActiveObject's
// queuedTexts excepted).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <zel/dvcprx/vots/IRestoreServer.h>
#include <zel/dvcprx/zpx/IBootAndUDServer.h>
#include <zel/dvcprx/zpx/IConfigServer.h>
#include <zel/dvcprx/zpx/ITransitionActionClient.h>
#include <zel/dvcprx/zpx/ITransitionActionServer.h>
#include <zel/iface/ao/IObjectFactory.h>
#include <zel/iface/kep2i/IKepBackupRestoreService.h>
#include <zel/iface/kep2i/IKepServer.h>
#include <zel/iface/kep2i/IKepServerConnection.h>

#include "common/scoped_platform.h"
#include "forwarding/active_object.h"
#include "forwarding/controller_connector.h"
#include "forwarding/data_management_connector.h"
#include "forwarding/kep2i.h"
#include "support/namespaces.h"

namespace zpx_test {

class MockConfigServer : public zel::dvcprx::zpx::IConfigServer {
 public:
  MOCK_METHOD(int, getControllerSerialNumber, (), (override));
  MOCK_METHOD(void, reportBootUDError, (int), (override));
  MOCK_METHOD(bool, isBackupRequested, (), (override));
  MOCK_METHOD(void, clearBackupRequest, (), (override));
  MOCK_METHOD(bool, isRestoreRequested, (), (override));
  MOCK_METHOD(void, setRestoreRequested, (bool), (override));
  MOCK_METHOD(bool, isDeleteRequested, (), (override));
  MOCK_METHOD(void, setDeleteRequested, (bool), (override));
};

class MockTransitionActionServer : public zel::dvcprx::zpx::ITransitionActionServer {
 public:
  MOCK_METHOD(void, registerClient, (std::shared_ptr<zpx::ITransitionActionClient>), (override));
  MOCK_METHOD(void, unregisterClient, (std::shared_ptr<zpx::ITransitionActionClient>), (override));
};

class MockBootAndUDServer : public zel::dvcprx::zpx::IBootAndUDServer {
 public:
  MOCK_METHOD(void, downloadFile, (const std::string&, const std::string&), (override));
  MOCK_METHOD(void, uploadFile, (const std::string&, const std::string&), (override));
  MOCK_METHOD(void, deleteFile, (const std::string&), (override));
};

class MockRestoreServer : public zel::dvcprx::vots::IRestoreServer {
 public:
  MOCK_METHOD(void, setRestoreInProgress, (bool), (override));
};

class MockBackupRestoreService : public zel::iface::kep2i::IKepBackupRestoreService {
 public:
  MOCK_METHOD(void, requestBackupProperties,
              (const std::string&, std::shared_ptr<kep2i::IBackupPropertiesMonitor>), (override));
  MOCK_METHOD(void, createBackup, (std::int32_t, std::shared_ptr<kep2i::IBackupCreatedMonitor>),
              (override));
  MOCK_METHOD(void, restoreBackup,
              (std::int32_t, const std::string&, std::shared_ptr<kep2i::IRestoreMonitor>),
              (override));
};

class MockKepServerConnection : public zel::iface::kep2i::IKepServerConnection {
 public:
  MOCK_METHOD(std::shared_ptr<kep2i::IKepBackupRestoreService>, getBackupRestoreService, (),
              (override));
  MOCK_METHOD(void, close, (), (override));
};

class MockKepServer : public zel::iface::kep2i::IKepServer {
 public:
  MOCK_METHOD(std::shared_ptr<kep2i::IKepServerConnection>, openConnection, (const std::string&),
              (override));
};

// One nice mock of each server, wired as the platform wires them: the kep
// server opens `connection`, whose service is `service`. servers() hands them
// to a zel::platform::ScopedPlatform.
struct MockPlatform {
  MockPlatform() {
    ON_CALL(*kepServer, openConnection(testing::_)).WillByDefault(testing::Return(connection));
    ON_CALL(*connection, getBackupRestoreService()).WillByDefault(testing::Return(service));
  }

  // `objects` empty: the active-object factory is left as it is.
  zel::platform::PlatformServers servers(
      std::shared_ptr<ao::IObjectFactory> objects = nullptr) const {
    return {config, transitionServer, fileServer, restoreServer, kepServer, std::move(objects)};
  }

  std::shared_ptr<testing::NiceMock<MockConfigServer>> config =
      std::make_shared<testing::NiceMock<MockConfigServer>>();
  std::shared_ptr<testing::NiceMock<MockTransitionActionServer>> transitionServer =
      std::make_shared<testing::NiceMock<MockTransitionActionServer>>();
  std::shared_ptr<testing::NiceMock<MockBootAndUDServer>> fileServer =
      std::make_shared<testing::NiceMock<MockBootAndUDServer>>();
  std::shared_ptr<testing::NiceMock<MockRestoreServer>> restoreServer =
      std::make_shared<testing::NiceMock<MockRestoreServer>>();
  std::shared_ptr<testing::NiceMock<MockKepServer>> kepServer =
      std::make_shared<testing::NiceMock<MockKepServer>>();
  std::shared_ptr<testing::NiceMock<MockKepServerConnection>> connection =
      std::make_shared<testing::NiceMock<MockKepServerConnection>>();
  std::shared_ptr<testing::NiceMock<MockBackupRestoreService>> service =
      std::make_shared<testing::NiceMock<MockBackupRestoreService>>();
};

// An active object that keeps what it is given until runAll()/runOne().
// Thread-safe: enqueue from any thread; run on the test's thread.
class ManualActiveObject : public zel::iface::ao::IActiveObject {
 public:
  void enqueue(std::shared_ptr<ao::IAction> action) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(action));
    ++enqueued_;
  }
  // Runs the oldest queued action; false when there is none. Exceptions pass.
  bool runOne() {
    std::shared_ptr<ao::IAction> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      action = std::move(queue_.front());
      queue_.pop_front();
    }
    action->execute();
    return true;
  }
  int runAll() {
    int n = 0;
    while (runOne()) ++n;
    return n;
  }
  std::size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  int enqueued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enqueued_;
  }
  // Outcome texts of the queued actions (they are LoggingActions, maybe
  // behind forwarding wrappers).
  std::vector<std::string> queuedTexts() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<ao::IAction>> queue_;
  int enqueued_ = 0;
};

class ManualObjectFactory : public zel::iface::ao::IObjectFactory {
 public:
  std::shared_ptr<ao::IActiveObject> createActiveObject() override {
    ++created;
    last = std::make_shared<ManualActiveObject>();
    return last;
  }
  int created = 0;
  std::shared_ptr<ManualActiveObject> last;
};

}  // namespace zpx_test

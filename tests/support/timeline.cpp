#include "support/timeline.h"

#include <utility>

#include "diagnostics/diagnostics_seam.h"
#include "kep2i/kep2i_seam.h"
#include "service/action_service.h"

namespace zpx_test {

namespace {

using zel::platform::diagnostics::Record;
using zel::platform::diagnostics::RecordKind;

const char* flag(bool value) { return value ? "true" : "false"; }

class RecordingConfigServer final : public zpx::IConfigServer {
 public:
  RecordingConfigServer(Timeline& timeline, std::shared_ptr<zpx::IConfigServer> target)
      : timeline_(timeline), target_(std::move(target)) {}
  int getControllerSerialNumber() override {
    timeline_.add("IConfigServer::getControllerSerialNumber()");
    return target_->getControllerSerialNumber();
  }
  void reportBootUDError(int errorCode) override {
    timeline_.add("IConfigServer::reportBootUDError(" + std::to_string(errorCode) + ")");
    target_->reportBootUDError(errorCode);
  }
  bool isBackupRequested() override {
    timeline_.add("IConfigServer::isBackupRequested()");
    return target_->isBackupRequested();
  }
  void clearBackupRequest() override {
    timeline_.add("IConfigServer::clearBackupRequest()");
    target_->clearBackupRequest();
  }
  bool isRestoreRequested() override {
    timeline_.add("IConfigServer::isRestoreRequested()");
    return target_->isRestoreRequested();
  }
  void setRestoreRequested(bool requested) override {
    timeline_.add(std::string("IConfigServer::setRestoreRequested(") + flag(requested) + ")");
    target_->setRestoreRequested(requested);
  }
  bool isDeleteRequested() override {
    timeline_.add("IConfigServer::isDeleteRequested()");
    return target_->isDeleteRequested();
  }
  void setDeleteRequested(bool requested) override {
    timeline_.add(std::string("IConfigServer::setDeleteRequested(") + flag(requested) + ")");
    target_->setDeleteRequested(requested);
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<zpx::IConfigServer> target_;
};

class RecordingTransitionActionServer final : public zpx::ITransitionActionServer {
 public:
  RecordingTransitionActionServer(Timeline& timeline,
                                  std::shared_ptr<zpx::ITransitionActionServer> target)
      : timeline_(timeline), target_(std::move(target)) {}
  void registerClient(std::shared_ptr<zpx::ITransitionActionClient> client) override {
    timeline_.add("ITransitionActionServer::registerClient()");
    target_->registerClient(std::move(client));
  }
  void unregisterClient(std::shared_ptr<zpx::ITransitionActionClient> client) override {
    timeline_.add("ITransitionActionServer::unregisterClient()");
    target_->unregisterClient(std::move(client));
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<zpx::ITransitionActionServer> target_;
};

class RecordingBootAndUDServer final : public zpx::IBootAndUDServer {
 public:
  RecordingBootAndUDServer(Timeline& timeline, std::shared_ptr<zpx::IBootAndUDServer> target)
      : timeline_(timeline), target_(std::move(target)) {}
  void downloadFile(const std::string& localPath, const std::string& remoteName) override {
    timeline_.add("IBootAndUDServer::downloadFile(" + localPath + "," + remoteName + ")");
    target_->downloadFile(localPath, remoteName);
  }
  void uploadFile(const std::string& localPath, const std::string& remoteName) override {
    timeline_.add("IBootAndUDServer::uploadFile(" + localPath + "," + remoteName + ")");
    target_->uploadFile(localPath, remoteName);
  }
  void deleteFile(const std::string& remoteName) override {
    timeline_.add("IBootAndUDServer::deleteFile(" + remoteName + ")");
    target_->deleteFile(remoteName);
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<zpx::IBootAndUDServer> target_;
};

class RecordingRestoreServer final : public vots::IRestoreServer {
 public:
  RecordingRestoreServer(Timeline& timeline, std::shared_ptr<vots::IRestoreServer> target)
      : timeline_(timeline), target_(std::move(target)) {}
  void setRestoreInProgress(bool inProgress) override {
    timeline_.add(std::string("IRestoreServer::setRestoreInProgress(") + flag(inProgress) + ")");
    target_->setRestoreInProgress(inProgress);
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<vots::IRestoreServer> target_;
};

// The stand-ins below are handed out fresh, one per request, so that the
// module holds the only reference and its letting go shows in the timeline.
class RecordingService final : public kep2i::IKepBackupRestoreService {
 public:
  RecordingService(Timeline& timeline, std::shared_ptr<kep2i::IKepBackupRestoreService> target)
      : timeline_(timeline), target_(std::move(target)) {}
  ~RecordingService() override { timeline_.add("~IKepBackupRestoreService"); }
  void requestBackupProperties(const std::string& backupPath,
                               std::shared_ptr<kep2i::IBackupPropertiesMonitor> monitor) override {
    timeline_.add("IKepBackupRestoreService::requestBackupProperties(" + backupPath + ")");
    target_->requestBackupProperties(backupPath, std::move(monitor));
  }
  void createBackup(std::int32_t kind,
                    std::shared_ptr<kep2i::IBackupCreatedMonitor> monitor) override {
    timeline_.add("IKepBackupRestoreService::createBackup(" + std::to_string(kind) + ")");
    target_->createBackup(kind, std::move(monitor));
  }
  void restoreBackup(std::int32_t kind, const std::string& backupPath,
                     std::shared_ptr<kep2i::IRestoreMonitor> monitor) override {
    timeline_.add("IKepBackupRestoreService::restoreBackup(" + std::to_string(kind) + "," +
                  backupPath + ")");
    target_->restoreBackup(kind, backupPath, std::move(monitor));
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<kep2i::IKepBackupRestoreService> target_;
};

class RecordingConnection final : public kep2i::IKepServerConnection {
 public:
  RecordingConnection(Timeline& timeline, std::shared_ptr<kep2i::IKepServerConnection> target)
      : timeline_(timeline), target_(std::move(target)) {}
  ~RecordingConnection() override { timeline_.add("~IKepServerConnection"); }
  std::shared_ptr<kep2i::IKepBackupRestoreService> getBackupRestoreService() override {
    timeline_.add("IKepServerConnection::getBackupRestoreService()");
    return std::make_shared<RecordingService>(timeline_, target_->getBackupRestoreService());
  }
  void close() override {
    timeline_.add("IKepServerConnection::close()");
    target_->close();
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<kep2i::IKepServerConnection> target_;
};

// IKepServer::Connect hands out what the seam holds. Once a connection is
// opened, a fresh stand-in takes this one's place in the seam, so the module's
// reference is the last one and ~IKepServer marks when it lets go.
class RecordingKepServer final : public kep2i::IKepServer {
 public:
  RecordingKepServer(Timeline& timeline, std::shared_ptr<kep2i::IKepServer> target)
      : timeline_(timeline), target_(std::move(target)) {}
  ~RecordingKepServer() override { timeline_.add("~IKepServer"); }
  std::shared_ptr<kep2i::IKepServerConnection> openConnection(const std::string& name) override {
    timeline_.add("IKepServer::openConnection(" + name + ")");
    auto connection =
        std::make_shared<RecordingConnection>(timeline_, target_->openConnection(name));
    zel::platform::kep2i::installKepServer(
        std::make_shared<RecordingKepServer>(timeline_, target_));
    return connection;
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<kep2i::IKepServer> target_;
};

class RecordingActiveObject final : public ao::IActiveObject {
 public:
  RecordingActiveObject(Timeline& timeline, std::shared_ptr<ao::IActiveObject> target)
      : timeline_(timeline), target_(std::move(target)) {}
  void enqueue(std::shared_ptr<ao::IAction> action) override {
    const auto* logging = dynamic_cast<const zel::service::LoggingAction*>(action.get());
    std::string entry = "post " + (logging != nullptr ? logging->getText() : "?");
    if (timeline_.postSuffix) entry += timeline_.postSuffix();
    timeline_.add(std::move(entry));
    target_->enqueue(std::move(action));
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<ao::IActiveObject> target_;
};

class RecordingObjectFactory final : public ao::IObjectFactory {
 public:
  RecordingObjectFactory(Timeline& timeline, std::shared_ptr<ManualObjectFactory> target)
      : timeline_(timeline), target_(std::move(target)) {}
  std::shared_ptr<ao::IActiveObject> createActiveObject() override {
    return std::make_shared<RecordingActiveObject>(timeline_, target_->createActiveObject());
  }

 private:
  Timeline& timeline_;
  std::shared_ptr<ManualObjectFactory> target_;
};

}  // namespace

Timeline::Timeline() {
  zel::platform::diagnostics::setSink([this](const Record& record) {
    switch (record.kind) {
      case RecordKind::kTrace:
        add("trace " + std::to_string(record.code) + " " + record.text);
        break;
      case RecordKind::kMessage:
        add("message " + std::to_string(record.code) + " " + record.text);
        break;
      case RecordKind::kEvent:
        add("event " + std::to_string(record.code));
        break;
    }
  });
}

Timeline::~Timeline() { zel::platform::diagnostics::setSink({}); }

void Timeline::add(std::string entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Timeline::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(entries_);
  return out;
}

zel::platform::PlatformServers Timeline::servers(const MockPlatform& mocks,
                                                 std::shared_ptr<ManualObjectFactory> objects) {
  return {std::make_shared<RecordingConfigServer>(*this, mocks.config),
          std::make_shared<RecordingTransitionActionServer>(*this, mocks.transitionServer),
          std::make_shared<RecordingBootAndUDServer>(*this, mocks.fileServer),
          std::make_shared<RecordingRestoreServer>(*this, mocks.restoreServer),
          std::make_shared<RecordingKepServer>(*this, mocks.kepServer),
          std::make_shared<RecordingObjectFactory>(*this, std::move(objects))};
}

}  // namespace zpx_test

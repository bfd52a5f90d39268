#include "servers/config_server.h"

#include <string>

namespace zpx_sim {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

int ConfigServer::getControllerSerialNumber() {
  const std::int32_t value = serial();
  transcript_.call(Party::kModule, Party::kConfigServer, "getControllerSerialNumber()",
                   std::to_string(value));
  return value;
}

void ConfigServer::reportBootUDError(int errorCode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = errorCode;
  }
  transcript_.call(Party::kModule, Party::kConfigServer,
                   "reportBootUDError(" + std::to_string(errorCode) + ")");
}

bool ConfigServer::query(Request request, const char* call) {
  const bool value = this->request(request);
  transcript_.call(Party::kModule, Party::kConfigServer, std::string(call) + "()", boolText(value));
  return value;
}

bool ConfigServer::isBackupRequested() { return query(Request::kBackup, "isBackupRequested"); }
bool ConfigServer::isRestoreRequested() { return query(Request::kRestore, "isRestoreRequested"); }
bool ConfigServer::isDeleteRequested() { return query(Request::kDelete, "isDeleteRequested"); }

void ConfigServer::clearBackupRequest() {
  setRequest(Request::kBackup, false);
  transcript_.call(Party::kModule, Party::kConfigServer, "clearBackupRequest()");
}

void ConfigServer::setRestoreRequested(bool requested) {
  setRequest(Request::kRestore, requested);
  transcript_.call(Party::kModule, Party::kConfigServer,
                   std::string("setRestoreRequested(") + boolText(requested) + ")");
}

void ConfigServer::setDeleteRequested(bool requested) {
  setRequest(Request::kDelete, requested);
  transcript_.call(Party::kModule, Party::kConfigServer,
                   std::string("setDeleteRequested(") + boolText(requested) + ")");
}

void ConfigServer::setSerial(std::int32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  serial_ = serial;
}

std::int32_t ConfigServer::serial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

void ConfigServer::setRequest(Request request, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_[static_cast<int>(request)] = on;
}

bool ConfigServer::request(Request request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_[static_cast<int>(request)];
}

std::optional<std::int32_t> ConfigServer::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace zpx_sim

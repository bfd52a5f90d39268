/*
 * Keeps a serial number, three request flags and the last reported error behind one mutex. The
 * interface's overrides and the scenario's setters meet in the same `request` and `setRequest`, so
 * each side sees what the other changed.
 */
#include "servers/config_server.h"

namespace zpx_sim {

// Takes no lock here, because `serial()` locks `mutex_`, which is not recursive.
int ConfigServer::getControllerSerialNumber() { return serial(); }

void ConfigServer::reportBootUDError(int errorCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastError_ = errorCode;
}

bool ConfigServer::isBackupRequested() { return request(Request::kBackup); }
bool ConfigServer::isRestoreRequested() { return request(Request::kRestore); }
bool ConfigServer::isDeleteRequested() { return request(Request::kDelete); }
void ConfigServer::clearBackupRequest() { setRequest(Request::kBackup, false); }
void ConfigServer::setRestoreRequested(bool requested) { setRequest(Request::kRestore, requested); }
void ConfigServer::setDeleteRequested(bool requested) { setRequest(Request::kDelete, requested); }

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
  // The enumerator is the index, so the values of `Request` must stay within 0 to 2, the bounds of
  // `requests_`.
  requests_[static_cast<int>(request)] = on;
}

bool ConfigServer::request(Request request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_[static_cast<int>(request)];
}

// Empty until the first report; after that each report overwrites the one before.
std::optional<std::int32_t> ConfigServer::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace zpx_sim

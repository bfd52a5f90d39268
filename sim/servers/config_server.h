// The simulated configuration server: the controller's serial number, its
// backup, restore and delete requests, and the last error the module reported.
// A double on the interface itself; the module's calls reach it through an
// observing wrapper, which writes them to the transcript.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <zel/dvcprx/zpx/IConfigServer.h>

#include "language/vocabulary.h"

namespace zpx_sim {

class ConfigServer final : public zel::dvcprx::zpx::IConfigServer {
 public:
  int getControllerSerialNumber() override;
  void reportBootUDError(int errorCode) override;
  bool isBackupRequested() override;
  void clearBackupRequest() override;
  bool isRestoreRequested() override;
  void setRestoreRequested(bool requested) override;
  bool isDeleteRequested() override;
  void setDeleteRequested(bool requested) override;

  void setSerial(std::int32_t serial);
  std::int32_t serial() const;
  void setRequest(Request request, bool on);
  bool request(Request request) const;
  std::optional<std::int32_t> lastError() const;

 private:
  mutable std::mutex mutex_;
  std::int32_t serial_ = 4711;
  bool requests_[3] = {false, false, false};
  std::optional<std::int32_t> lastError_;
};

}  // namespace zpx_sim

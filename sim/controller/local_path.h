// The local backup path: the one the module last handed to a server, which
// `{local}` and `expect local` stand for and `local lock` locks. It starts as
// the path the module builds from "TEMP" and follows the module's calls, as
// an observer of the forwarding wrappers in front of the simulated servers
// (forwarding/call.h): the local path of a download or upload, the backup
// path of a properties or restore request.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "forwarding/call.h"
#include "forwarding/controller_connector.h"
#include "forwarding/kep2i.h"

namespace zpx_sim {

class LocalPath final : public zel::platform::forwarding::CallObserver {
 public:
  void calling(const zel::platform::forwarding::Call& call) override {
    if (call.is(zel::platform::forwarding::op::kDownloadFile) ||
        call.is(zel::platform::forwarding::op::kUploadFile) ||
        call.is(zel::platform::forwarding::op::kRequestBackupProperties)) {
      set(call.arguments.at(0).value);
    } else if (call.is(zel::platform::forwarding::op::kRestoreBackup)) {
      set(call.arguments.at(1).value);
    }
  }

  void set(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = std::move(path);
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace zpx_sim

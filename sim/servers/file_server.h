// The simulated boot-and-update/download server: a folder store of plain
// names. Each call of the module is written to the transcript; a scenario can
// take the server down, so that every call throws BootUDException.
// Uploads and downloads write a temporary file beside the target, flush it
// (where the state outlives the run) and rename it into place, so that a failed or killed transfer
// leaves the earlier file whole; a storage failure (a full disk, a read-only store) reaches the
// module as BootUDException with the system error number as its code.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <zel/dvcprx/zpx/IBootAndUDServer.h>

#include "file_io.h"
#include "local_path.h"
#include "transcript.h"
#include "vocabulary.h"

namespace zpx_sim {

class FileServer final : public zel::dvcprx::zpx::IBootAndUDServer {
 public:
  // `store` is the folder holding the stored files; `flush` says whether
  // transfers are flushed to disk.
  FileServer(Transcript& transcript, std::string store, LocalPath& local, Flush flush)
      : transcript_(transcript), store_(std::move(store)), local_(local), flush_(flush) {}

  void downloadFile(const std::string& localPath, const std::string& remoteName) override;
  void uploadFile(const std::string& localPath, const std::string& remoteName) override;
  void deleteFile(const std::string& remoteName) override;

  // While down, every operation throws BootUDException(code).
  void setDown(std::optional<std::int32_t> code);
  bool holds(const std::string& remoteName) const;
  // Where the store keeps `remoteName`.
  std::string storedPath(const std::string& remoteName) const { return storePath(remoteName); }
  void remove(const std::string& remoteName);
  int count(Call call) const;

 private:
  std::string storePath(const std::string& remoteName) const;
  void enter(Call call, const std::string& description);
  // Reports a storage failure and throws it as BootUDException, with the
  // system error number as its code.
  [[noreturn]] void storageFailed(const std::exception& failure);

  Transcript& transcript_;
  const std::string store_;
  LocalPath& local_;
  const Flush flush_;
  mutable std::mutex mutex_;
  std::optional<std::int32_t> down_;
  int uploads_ = 0, downloads_ = 0, deletes_ = 0;
};

}  // namespace zpx_sim

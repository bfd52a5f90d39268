// The simulated boot-and-update/download server: a folder store of plain
// names. A double on the interface itself; the module's calls reach it
// through an observing wrapper, which writes them and their outcome
// to the transcript. A scenario can take the server down, so that every call
// throws BootUDException.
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

#include "archive/file_io.h"
#include "events/transcript.h"

namespace zpx_sim {

class FileServer final : public zel::dvcprx::zpx::IBootAndUDServer {
 public:
  // `store` is the folder holding the stored files; `flush` says whether
  // transfers are flushed to disk. What goes wrong with the storage is noted
  // on `transcript`.
  FileServer(Transcript& transcript, std::string store, Flush flush)
      : transcript_(transcript), store_(std::move(store)), flush_(flush) {}

  void downloadFile(const std::string& localPath, const std::string& remoteName) override;
  void uploadFile(const std::string& localPath, const std::string& remoteName) override;
  void deleteFile(const std::string& remoteName) override;

  // While down, every operation throws BootUDException(code).
  void setDown(std::optional<std::int32_t> code);
  bool holds(const std::string& remoteName) const;
  // Where the store keeps `remoteName`.
  std::string storedPath(const std::string& remoteName) const { return storePath(remoteName); }
  void remove(const std::string& remoteName);

 private:
  std::string storePath(const std::string& remoteName) const;
  // Throws BootUDException while the server is down.
  void enter() const;
  // Reports a storage failure and throws it as BootUDException, with the
  // system error number as its code.
  [[noreturn]] void storageFailed(const std::exception& failure);

  Transcript& transcript_;
  const std::string store_;
  const Flush flush_;
  mutable std::mutex mutex_;
  std::optional<std::int32_t> down_;
};

}  // namespace zpx_sim

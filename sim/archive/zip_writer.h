// A zip archive written into a new file one entry at a time, each entry
// deflated at zip's default level (level 6) on a pool of worker threads and
// written in the entry's order, as one standard deflate stream an entry:
// - an entry larger than a block (ZipWriterOptions::blockSize) is split into
//   blocks, each deflated on its own by libdeflate and, but for the last,
//   ended as a sync flush ends (an empty stored block), so that the blocks
//   together are one deflate stream and one large entry spreads over every
//   worker; the blocks' checksums are combined;
// - smaller entries go to the workers in batches of about a block (at most
//   2,048 entries), each deflated whole (libdeflate; zlib with a small
//   window for those under 1 KiB, which is quicker to set up);
// - an entry that deflate does not shrink (judged by its first block), and
//   one of less than 64 bytes, is stored.
// Memory is bounded by the blocks in flight (at most 10 with 1 MiB blocks,
// about 2 MiB each with their output, whatever the entries' sizes and
// number) and the workers' deflate states (under 1 MiB each), plus the
// central directory kept for the end (about 55 bytes and the name an
// entry). Each entry carries
// its Unix mode in its external attributes and its modification time, as
// unzip and Python's zipfile read them. Archives of 65,535 entries or more,
// or past 4 GiB, get the zip64 records the format defines for them.
// Failures throw StorageError (the file written or read, with the system
// error number) or ArchiveError (deflate); a failure on a worker, whatever it
// throws, is thrown by the call that writes the block, with its reason. After
// a failure the writer only takes its destruction.
// Thread-safety: one writer, used by one thread; its workers are its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace zpx_sim {

// The cores this process may run on (sched_getaffinity), at least 1.
unsigned availableCores();

struct ZipWriterOptions {
  // Deflating threads; 0: one for each core the process may run on. More
  // than the blocks in flight allow are not started.
  unsigned workers = 0;
  // The size of the blocks a large entry is split into and of a batch of
  // small ones; at least 64 KiB.
  std::size_t blockSize = std::size_t{1} << 20;
  // Called on a worker (on several at once) before each block or small
  // entry is deflated, with the entry's name; what it throws fails the
  // archive (for tests).
  std::function<void(const std::string& name)> beforeDeflate;
};

class ZipWriter {
 public:
  // Creates the file at `path`, which must not be there.
  explicit ZipWriter(const std::string& path, ZipWriterOptions options = {});
  // Without close(), what was written stays as it is, and is no archive.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the entry `name`, a regular file with the permissions `mode` (its
  // low 12 bits), last changed at `modified`, holding the `size` bytes read
  // from the descriptor `fd` (`origin` names it in errors; fewer bytes than
  // `size` are an error). The bytes are read before the call returns.
  void addFile(const std::string& name, int fd, const std::string& origin, std::uint64_t size,
               std::time_t modified, mode_t mode);
  // Adds the entry `name` holding `bytes`.
  void addBytes(const std::string& name, const std::string& bytes, std::time_t modified,
                mode_t mode);
  // Writes what is in flight, the central directory and the end records and
  // closes the file.
  void close();

  // The worker threads it deflates on.
  unsigned workers() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zpx_sim

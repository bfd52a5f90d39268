// A zip archive written into a new file one entry at a time by libarchive,
// each entry streamed and deflated at zip's own default level (one of less
// than 64 bytes stored), so that
// memory does not grow with the entries' bytes; what it holds for each entry
// until the end is its central directory record (about 90 bytes and the
// name). Each entry carries its Unix mode in its external attributes, as
// unzip and Python's zipfile read it. Archives of more than 65,535 entries,
// or past 4 GiB, get the zip64 records the format defines for them.
// Failures throw StorageError (the file; with the system error number) or
// ArchiveError (libarchive).
// Thread-safety: one writer, one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace zpx_sim {

class ZipWriter {
 public:
  // Creates the file at `path`, which must not be there.
  explicit ZipWriter(const std::string& path);
  // Without close(), what was written stays as it is, and is no archive.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts the entry `name`, a regular file of `size` bytes with the
  // permissions `mode` (its low 12 bits), last changed at `modified`.
  void begin(const std::string& name, std::uint64_t size, std::time_t modified, mode_t mode);
  // The entry's next bytes.
  void write(const char* data, std::size_t length);
  // Ends the entry begun last.
  void end();
  // Writes the central directory and the end records and closes the file.
  void close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zpx_sim

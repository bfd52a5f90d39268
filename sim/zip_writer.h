// A zip archive written into a new file one entry at a time, each entry
// streamed through fixed buffers and deflated at zip's own default level, so
// that memory does not grow with the entries' bytes; what it holds for each
// entry until the end is its central directory record (46 bytes and the
// name). Archives of 65,535 entries or more get the zip64 end record that
// counts them.
// Failures throw StorageError (the file; with the system error number) or
// ArchiveError (minizip or zlib).
// Thread-safety: one writer, one thread.
#pragma once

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

  // Starts the entry `name`, of about `size` bytes (only a size of 4 GiB or
  // more matters beforehand), last changed at `modified`.
  void begin(const std::string& name, std::uint64_t size, std::time_t modified);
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

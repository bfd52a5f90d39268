// A zip archive's end record and central directory, read on their own, so
// that what the entries' local headers say (which a streaming reader follows)
// can be held against what every other zip reader follows: the central
// directory that the last end record names. Only the fields a backup needs
// are read; the zip64 end record and zip64 extra fields are honoured.
// Failures throw ArchiveError, saying what is wrong.
// Thread-safety: a CentralDirectory is used by one thread at a time; the
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zpx_sim {

// An archive that is not a backup, is damaged, or exceeds the limits.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `size` bytes at `offset` of the archive into `into`; false when they
// cannot all be read.
using ReadAt = std::function<bool(std::uint64_t offset, void* into, std::size_t size)>;

// What the end record declares (the zip64 one's figures where a locator
// right before it names one).
struct EndRecord {
  std::uint64_t at = 0;         // where the end-of-central-directory record starts
  std::uint64_t entries = 0;    // the entries it counts
  std::uint64_t size = 0;       // the central directory's size in bytes
  std::uint64_t directory = 0;  // where the central directory starts
  bool zip64 = false;
};

// The end record of an archive of `length` bytes as zip readers find it: the
// last record signature within the last 64 KiB and 22 bytes (the longest
// comment and the record), so that bytes of an entry's data that look like
// one are never taken for it. None for what is no zip archive. Throws
// ArchiveError for a record whose central directory cannot lie before it, or
// whose zip64 record is missing.
std::optional<EndRecord> findEndRecord(std::uint64_t length, const ReadAt& read);

// One entry of the central directory.
struct CentralEntry {
  std::string name;              // at most `nameBytes` of it (see below)
  std::uint64_t nameLength = 0;  // the name's whole length
  std::uint64_t at = 0;          // where its central header starts
  std::uint16_t madeBy = 0;      // the writer's system in the high byte (3: Unix)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of its local header
  std::uint32_t external = 0;
};

// The central directory that `end` names, read one entry at a time through
// a fixed buffer; each entry's name is kept up to `nameBytes` bytes.
class CentralDirectory {
 public:
  CentralDirectory(ReadAt read, const EndRecord& end, std::size_t nameBytes);
  // The next entry into `entry`; false after the last. Throws ArchiveError
  // where a header is damaged or runs past the directory, and where the
  // directory holds another number of entries than the end record counts.
  bool next(CentralEntry& entry);

 private:
  bool fill(std::uint64_t at, std::size_t size);

  ReadAt read_;
  EndRecord end_;
  std::size_t nameBytes_;
  std::uint64_t position_;
  std::uint64_t seen_ = 0;
  std::vector<unsigned char> window_;
  std::uint64_t windowStart_ = 0;
  std::size_t windowLength_ = 0;
  const unsigned char* bytes_ = nullptr;  // what fill() made available
};

}  // namespace zpx_sim

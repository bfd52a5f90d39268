// The end of a zip archive, read before the archive is opened. Its
// end-of-central-directory record (with the zip64 record that a locator right
// before it names) says how many entries the archive has and how large its
// central directory is; a reader opening the archive reads or walks the
// central directory of every such record that could be the archive's.
// Checking what these records declare first bounds that work.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zpx_sim {

// What one end record declares.
struct EndRecord {
  std::uint64_t at = 0;       // where the (32-bit) record starts in the archive
  std::uint64_t entries = 0;  // the largest of the entry counts it declares
  std::uint64_t size = 0;     // the central directory's size in bytes
  bool zip64 = false;         // the counts and size are the zip64 record's
};

// Reads `size` bytes at `offset` of the archive into `into`; false when they
// cannot all be read.
using ReadAt = std::function<bool(std::uint64_t offset, void* into, std::size_t size)>;

// The end records in the last 64 KiB and 42 bytes of an archive of `length`
// bytes (the longest archive comment and the records themselves) whose
// central directory lies before them, so that a reader may take them for the
// archive's own: none for what is no zip archive, several where a comment or
// the last entry's data holds more. A read that fails reads as no record.
std::vector<EndRecord> findEndRecords(std::uint64_t length, const ReadAt& read);

// The zip64 end record and its locator for an archive of `entries` entries
// whose end record, with no comment, is its last 22 bytes: the bytes to write
// over that end record (the two records and the end record again), so that
// the count that the end record's 16 bits cannot hold is found. Empty where
// the last 22 bytes, `end`, are no such end record.
std::string zip64EndRecords(const unsigned char (&end)[22], std::uint64_t at,
                            std::uint64_t entries);

}  // namespace zpx_sim

// Zip archives written byte by byte, so that they can lie: each entry's local
// header, data (and data descriptor) and central header, then the end records.
// Every field a hostile or damaged archive may get wrong can be set on its
// own; what is not set is what an honest writer would write. For the archive
// reader's tests and its fuzz target's seeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpx_sim::raw_zip {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;                     // raw deflate at level 9; else stored
  std::uint16_t flags = 0;                  // 0x8: a data descriptor after the data
  std::optional<std::uint16_t> method;      // instead of what `deflate` says
  std::optional<std::uint32_t> crc;         // instead of the data's
  std::optional<std::uint64_t> compressed;  // declared instead of the stored bytes' size
  std::optional<std::uint64_t> size;        // declared instead of the data's
  bool zip64 = false;                       // sizes (and offset) in zip64 extra fields
  std::uint16_t madeBy = 0x031e;            // Unix, version 3.0
  std::uint32_t external = 0;               // external attributes (Unix mode << 16)
  std::string extra;                        // extra field, in both headers
  std::optional<std::string> localName;     // the local header's, instead of `name`
  std::optional<std::uint64_t> offset;      // the central header's, instead of its own
  bool local = true;                        // false: a central header only
};

// An entry of `name` holding `data`, honest in every other field.
Entry entry(const std::string& name, const std::string& data, bool deflate = false);

struct Archive {
  Archive() = default;
  Archive(std::vector<Entry> all) : entries(std::move(all)) {}  // NOLINT: a table's rows
  std::vector<Entry> entries;
  bool zip64End = false;  // a zip64 end record and locator, which the end record defers to
  std::optional<std::uint64_t> entriesClaimed;  // in the end (or zip64 end) record
  std::string comment;
};

// The archive's bytes.
std::string build(const Archive& archive);

// Appends the `bytes` low bytes of `value`, least significant first.
void put(std::string& out, std::uint64_t value, int bytes);

}  // namespace zpx_sim::raw_zip

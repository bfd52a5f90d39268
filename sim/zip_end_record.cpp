#include "zip_end_record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace zpx_sim {
namespace {

constexpr std::size_t kEndLength = 22;       // the end-of-central-directory record
constexpr std::size_t kLocatorLength = 20;   // the zip64 locator before it
constexpr std::size_t kZip64EndLength = 56;  // the zip64 end record
constexpr std::size_t kMaxCommentLength = 0xffff;
constexpr char kEndMagic[] = "PK\x05\x06";
constexpr char kLocatorMagic[] = "PK\x06\x07";
constexpr char kZip64EndMagic[] = "PK\x06\x06";

std::uint64_t little(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

bool magicAt(const std::vector<unsigned char>& data, std::size_t i, const char* magic) {
  return i + 4 <= data.size() && std::memcmp(&data[i], magic, 4) == 0;
}

void put(std::string& bytes, std::uint64_t value, int length) {
  for (int i = 0; i < length; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string zip64EndRecords(const unsigned char (&end)[kEndLength], std::uint64_t at,
                            std::uint64_t entries) {
  if (std::memcmp(end, kEndMagic, 4) != 0 || little(&end[20], 2) != 0) return {};
  const std::uint64_t size = little(&end[12], 4);
  const std::uint64_t offset = little(&end[16], 4);
  std::string bytes;
  // The zip64 end record: its size after the first 12 bytes, made by and
  // needed: 4.5, this disk and the directory's 0, the counts, the directory.
  for (const char c : std::string_view(kZip64EndMagic, 4)) bytes.push_back(c);
  put(bytes, kZip64EndLength - 12, 8);
  put(bytes, 45, 2), put(bytes, 45, 2), put(bytes, 0, 4), put(bytes, 0, 4);
  put(bytes, entries, 8), put(bytes, entries, 8), put(bytes, size, 8), put(bytes, offset, 8);
  // The locator: the zip64 end record's disk, where it starts, one disk.
  for (const char c : std::string_view(kLocatorMagic, 4)) bytes.push_back(c);
  put(bytes, 0, 4), put(bytes, at, 8), put(bytes, 1, 4);
  // The end record, its two counts saying "see the zip64 record".
  std::string last(reinterpret_cast<const char*>(end), kEndLength);
  last.replace(8, 4, 4, static_cast<char>(0xff));
  return bytes + last;
}

std::vector<EndRecord> findEndRecords(std::uint64_t length, const ReadAt& read) {
  std::vector<EndRecord> found;
  if (length < kEndLength) return found;
  const std::size_t tail = static_cast<std::size_t>(
      std::min<std::uint64_t>(length, kMaxCommentLength + kEndLength + kLocatorLength));
  const std::uint64_t start = length - tail;
  std::vector<unsigned char> data(tail);
  if (!read(start, data.data(), tail)) return found;

  for (std::size_t i = tail - kEndLength + 1; i-- > 0;) {
    if (!magicAt(data, i, kEndMagic)) continue;
    EndRecord record;
    record.at = start + i;
    record.entries = std::max(little(&data[i + 8], 2), little(&data[i + 10], 2));
    record.size = little(&data[i + 12], 4);
    std::uint64_t offset = little(&data[i + 16], 4);
    // A zip64 record, where a locator right before names one that is there:
    // its counts and size are the ones a reader takes.
    if (i >= kLocatorLength && magicAt(data, i - kLocatorLength, kLocatorMagic)) {
      const std::uint64_t zip64At = little(&data[i - kLocatorLength + 8], 8);
      unsigned char zip64[kZip64EndLength];
      if (record.at >= kLocatorLength + kZip64EndLength &&
          zip64At <= record.at - kLocatorLength - kZip64EndLength &&
          read(zip64At, zip64, sizeof zip64) && std::memcmp(zip64, kZip64EndMagic, 4) == 0) {
        record.zip64 = true;
        record.entries = std::max(little(&zip64[24], 8), little(&zip64[32], 8));
        record.size = little(&zip64[40], 8);
        offset = little(&zip64[48], 8);
      }
    }
    // A central directory that would run into the record is none a reader
    // takes.
    if (record.size <= record.at && offset <= record.at - record.size) found.push_back(record);
  }
  return found;
}

}  // namespace zpx_sim

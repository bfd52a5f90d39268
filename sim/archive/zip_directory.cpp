/*
 * Finds the end record by searching the archive's tail backwards, then walks the central directory
 * it points to, one header a call. The bounds findEndRecord checks carry over to the walk: a
 * directory that ends before the end record has an offset and size whose sum cannot wrap. The walk
 * reads through one window that moves along the directory. Moving it overwrites the earlier bytes,
 * so a header's fixed fields are copied out before its name and extra field are fetched.
 */
#include "archive/zip_directory.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zpx_sim {
namespace {

constexpr std::size_t kEndLength = 22;       // the end-of-central-directory record
constexpr std::size_t kLocatorLength = 20;   // the zip64 locator right before it
constexpr std::size_t kZip64EndLength = 56;  // the zip64 end record, without extensible data
constexpr std::size_t kCentralLength = 46;   // a central header's fixed part
constexpr std::size_t kMaxCommentLength = 0xffff;
constexpr std::size_t kWindow = std::size_t{128} * 1024;  // a header with its longest extra field
constexpr std::uint32_t kEndMagic = 0x06054b50;
constexpr std::uint32_t kLocatorMagic = 0x07064b50;
constexpr std::uint32_t kZip64EndMagic = 0x06064b50;
constexpr std::uint32_t kCentralMagic = 0x02014b50;
constexpr std::uint16_t kZip64Extra = 0x0001;

// Goes from the last byte down, so the first ends up lowest: 50 4b 05 06 gives 0x06054b50. At most
// 8 bytes fit the result.
std::uint64_t little(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::optional<EndRecord> findEndRecord(std::uint64_t length, const ReadAt& read) {
  if (length < kEndLength) return std::nullopt;
  const std::size_t tail =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxCommentLength + kEndLength));
  const std::uint64_t start = length - tail;
  std::vector<unsigned char> data(tail);
  if (!read(start, data.data(), tail)) return std::nullopt;
  // The record nearest the end whose comment ends within the archive.
  std::optional<std::size_t> found;
  // Starts at the last place where a whole record fits and goes down to 0. With a tail of 22
  // bytes, i starts at 1 and only place 0 is tried. The comment's length must fit as well, so a
  // signature inside a comment is passed over when the length read there points past the archive's
  // end.
  for (std::size_t i = tail - kEndLength + 1; i-- > 0 && !found;) {
    if (little(&data[i], 4) == kEndMagic && i + kEndLength + little(&data[i + 20], 2) <= tail) {
      found = i;
    }
  }
  if (!found) return std::nullopt;
  const unsigned char* end = &data[*found];
  EndRecord record;
  record.at = start + *found;
  // The record holds two counts, the entries on this disk and in total. The larger is kept, and
  // next() holds the directory to it.
  record.entries = std::max(little(end + 8, 2), little(end + 10, 2));
  record.size = little(end + 12, 4);
  record.directory = little(end + 16, 4);
  std::uint64_t before = record.at;  // what the central directory must end before

  unsigned char locator[kLocatorLength];
  // Without a readable locator signature right before the record, the figures read above stand.
  if (record.at >= kLocatorLength && read(record.at - kLocatorLength, locator, sizeof locator) &&
      little(locator, 4) == kLocatorMagic) {
    const std::uint64_t zip64At = little(locator + 8, 8);
    unsigned char zip64[kZip64EndLength];
    // The first test keeps the subtraction in the second from wrapping. The zip64 record must end
    // before the locator: with the end record at 200, the locator is at 180 and the zip64 record
    // can start at 124 at the latest.
    if (record.at < kLocatorLength + kZip64EndLength ||
        zip64At > record.at - kLocatorLength - kZip64EndLength ||
        !read(zip64At, zip64, sizeof zip64) || little(zip64, 4) != kZip64EndMagic) {
      throw ArchiveError("the zip64 end record that the archive's end names at offset " +
                         number(zip64At) + " is not there");
    }
    record.zip64 = true;
    record.entries = std::max(little(zip64 + 24, 8), little(zip64 + 32, 8));
    record.size = little(zip64 + 40, 8);
    record.directory = little(zip64 + 48, 8);
    before = zip64At;
  }
  // The size is tested first so that the subtraction cannot wrap. With 1000 bytes before the
  // record and a directory of 300, it may start at 700 at the latest; an earlier start, which
  // leaves a gap, is accepted.
  if (record.size > before || record.directory > before - record.size) {
    throw ArchiveError("the end record's central directory (" + number(record.size) +
                       " bytes at offset " + number(record.directory) +
                       ") does not lie before it, at offset " + number(before));
  }
  return record;
}

CentralDirectory::CentralDirectory(ReadAt read, const EndRecord& end, std::size_t nameBytes)
    : read_(std::move(read)),
      end_(end),
      nameBytes_(nameBytes),
      position_(end.directory),
      window_(kWindow) {}

// Points bytes_ at `size` bytes from offset `at`, and returns false when they reach past the
// directory or cannot be read. Pointers from an earlier call must not be used after this one,
// since the window may have been refilled. Lengths asked for come from 2-byte fields or the fixed
// header, so they are at most 65535 and fit the window.
bool CentralDirectory::fill(std::uint64_t at, std::size_t size) {
  if (at >= windowStart_ && at + size <= windowStart_ + windowLength_) {
    bytes_ = window_.data() + (at - windowStart_);
    return true;
  }
  const std::uint64_t limit = end_.directory + end_.size;
  if (at > limit || size > limit - at) return false;
  // Reads ahead as far as the window and the directory allow, so that one read serves many
  // headers: in a directory of 300000 bytes, the first request for 46 bytes fetches 131072.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), limit - at));
  if (!read_(at, window_.data(), length)) return false;
  windowStart_ = at;
  windowLength_ = length;
  bytes_ = window_.data();
  return true;
}

bool CentralDirectory::next(CentralEntry& entry) {
  const std::uint64_t limit = end_.directory + end_.size;
  // Either sign of the end stops the walk, but both must hold. With 3 entries counted and 2
  // present, the bytes run out first and the error says 2; with 2 counted and 3 present, it says
  // "more". An empty directory with a count of 0 ends at once.
  if (position_ == limit || seen_ == end_.entries) {
    if (position_ != limit || seen_ != end_.entries) {
      throw ArchiveError("the end record counts " + number(end_.entries) +
                         " entries, and the central directory holds " +
                         (position_ == limit ? number(seen_) : "more"));
    }
    return false;
  }
  if (!fill(position_, kCentralLength) || little(bytes_, 4) != kCentralMagic) {
    throw ArchiveError("the central directory is damaged at offset " + number(position_) +
                       ", after " + number(seen_) + " of the " + number(end_.entries) +
                       " entries the end record counts");
  }
  // Points into the window, so it is valid only until the next fill(); every fixed field is taken
  // before that.
  const unsigned char* h = bytes_;
  entry.at = position_;
  entry.madeBy = static_cast<std::uint16_t>(little(h + 4, 2));
  entry.flags = static_cast<std::uint16_t>(little(h + 8, 2));
  entry.method = static_cast<std::uint16_t>(little(h + 10, 2));
  entry.crc = static_cast<std::uint32_t>(little(h + 16, 4));
  entry.compressed = little(h + 20, 4);
  entry.size = little(h + 24, 4);
  entry.nameLength = little(h + 28, 2);
  const std::uint64_t extraLength = little(h + 30, 2);
  const std::uint64_t commentLength = little(h + 32, 2);
  const std::uint64_t disk = little(h + 34, 2);
  entry.external = static_cast<std::uint32_t>(little(h + 38, 4));
  entry.offset = little(h + 42, 4);
  const std::uint64_t headerEnd =
      position_ + kCentralLength + entry.nameLength + extraLength + commentLength;
  // Checked before the name and extra field are fetched, so both lie within the directory. The
  // entry's comment counts towards the length but is not read.
  if (headerEnd > limit) {
    throw ArchiveError("the central directory's entry at offset " + number(position_) +
                       " runs past its end");
  }
  // The name may be cut here; nameLength keeps the full length, by which a caller can tell.
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(entry.nameLength, nameBytes_));
  fill(position_ + kCentralLength, kept);
  entry.name.assign(reinterpret_cast<const char*>(bytes_), kept);

  // The zip64 extra field holds, in this order, each figure whose field
  // above is full.
  fill(position_ + kCentralLength + entry.nameLength, static_cast<std::size_t>(extraLength));
  const unsigned char* extra = bytes_;
  // Each field is a 2-byte tag, a 2-byte size and its data. A field of 5 data bytes at 0 puts the
  // next at 9. A rest too short for a tag and size, or a field that claims more than is left, ends
  // the search.
  for (std::uint64_t at = 0; at + 4 <= extraLength;) {
    const std::uint64_t tag = little(extra + at, 2);
    const std::uint64_t size = little(extra + at + 2, 2);
    if (at + 4 + size > extraLength) break;
    if (tag == kZip64Extra) {
      const unsigned char* field = extra + at + 4;
      std::uint64_t left = size;
      // Takes the next figure and moves past it; when too few bytes are left, the value stays as
      // the header gave it. If size and offset are full but compressed is 500, the first 8 bytes
      // are the size and the next 8 the offset.
      const auto take = [&field, &left](std::uint64_t& value, int bytes) {
        if (left < static_cast<std::uint64_t>(bytes)) return;
        value = little(field, bytes);
        field += bytes;
        left -= static_cast<std::uint64_t>(bytes);
      };
      std::uint64_t ignored = 0;
      if (entry.size == 0xffffffffu) take(entry.size, 8);
      if (entry.compressed == 0xffffffffu) take(entry.compressed, 8);
      if (entry.offset == 0xffffffffu) take(entry.offset, 8);
      if (disk == 0xffff) take(ignored, 4);
    }
    at += 4 + size;
  }
  // Moved on only once the entry is complete, so a call that threw leaves the walk at the same
  // header.
  position_ = headerEnd;
  ++seen_;
  return true;
}

}  // namespace zpx_sim

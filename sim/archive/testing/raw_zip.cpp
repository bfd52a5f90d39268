/*
 * Builds an archive in one pass over its entries, growing two strings side by side: the local
 * headers with their data go to the output, the central headers to a directory that is appended
 * once the last entry is done. The end records come last, since they need the directory's start
 * and size. Declared values are settled once per entry, before its headers are written, so an
 * override changes what is declared and leaves the stored bytes as they are.
 */
#include "archive/testing/raw_zip.h"

#include <zlib.h>

namespace zpx_sim::raw_zip {
namespace {

// Negative window bits make zlib write a bare deflate stream, without its own header and checksum,
// which is the form zip entries hold. The output is sized by deflateBound, so a single call with
// Z_FINISH has room to finish; it is then cut to the bytes produced.
std::string rawDeflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

// Writing 0x04034b50 in 4 bytes appends 50 4b 03 04. Higher bytes are dropped, so a 2-byte field
// keeps only the value modulo 65536.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

Entry entry(const std::string& name, const std::string& data, bool deflate) {
  Entry e;
  e.name = name;
  e.data = data;
  e.deflate = deflate;
  return e;
}

std::string build(const Archive& archive) {
  std::string out, directory;
  for (const Entry& e : archive.entries) {
    const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint64_t compressed = e.compressed.value_or(stored.size());
    const std::uint64_t size = e.size.value_or(e.data.size());
    // Taken before the local header is appended, while the output's size is still the place where
    // that header will start.
    const std::uint64_t offset = e.offset.value_or(out.size());
    const auto header = [&](std::string& to, bool central) {
      const std::string& name = central ? e.name : e.localName.value_or(e.name);
      std::string extra;
      if (e.zip64) {
        put(extra, 1, 2);
        // The extra field's length without its 4-byte tag and length: two 8-byte sizes locally,
        // and the 8-byte offset as well in the central header.
        put(extra, central ? 24 : 16, 2);
        put(extra, size, 8);
        put(extra, compressed, 8);
        if (central) put(extra, offset, 8);
      }
      extra += e.extra;
      put(to, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put(to, e.madeBy, 2);
      put(to, e.zip64 ? 45 : 20, 2);
      put(to, e.flags, 2);
      put(to, method, 2);
      put(to, 0, 4);  // time and date
      put(to, crc, 4);
      put(to, e.zip64 ? 0xffffffff : compressed, 4);
      put(to, e.zip64 ? 0xffffffff : size, 4);
      put(to, name.size(), 2);
      put(to, extra.size(), 2);
      if (central) {
        put(to, 0, 2);  // comment
        put(to, 0, 2);  // disk
        put(to, 0, 2);  // internal attributes
        put(to, e.external, 4);
        put(to, e.zip64 ? 0xffffffff : offset, 4);
      }
      to += name + extra;
    };
    if (e.local) {
      header(out, false);
      out += stored;
      if (e.flags & 0x8) {
        put(out, 0x08074b50, 4);
        put(out, crc, 4);
        put(out, compressed, 4);
        put(out, size, 4);
      }
    }
    header(directory, true);
  }
  const std::uint64_t start = out.size();
  out += directory;
  const std::uint64_t count = archive.entriesClaimed.value_or(archive.entries.size());
  if (archive.zip64End) {
    const std::uint64_t zip64End = out.size();
    put(out, 0x06064b50, 4);
    // The whole record is 56 bytes; its 4-byte signature and this 8-byte field are not counted,
    // which leaves 44.
    put(out, 44, 8);  // the record's size after this field
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, directory.size(), 8);
    put(out, start, 8);
    put(out, 0x07064b50, 4);  // the locator
    put(out, 0, 4);
    put(out, zip64End, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  // Full fields (all bits set) send a reader to the zip64 record for the real figures.
  put(out, archive.zip64End ? 0xffff : count, 2);
  put(out, archive.zip64End ? 0xffff : count, 2);
  put(out, archive.zip64End ? 0xffffffff : directory.size(), 4);
  put(out, archive.zip64End ? 0xffffffff : start, 4);
  put(out, archive.comment.size(), 2);
  out += archive.comment;
  return out;
}

}  // namespace zpx_sim::raw_zip

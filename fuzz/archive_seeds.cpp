// Writes the seeds of the archive_reader fuzz target: small zip archives,
// each of a kind a hostile or damaged backup can be (names that leave the
// settings folder, links, duplicates, names with NUL or newline, deep paths,
// zip64 records that lie, end records that claim too much or too little,
// local headers that name another entry, shared and overlapping data, wrong checksums,
// encryption, sizes that lie, bombs), written byte by byte so that each
// starts the fuzzer past the zip headers, in the code that checks them.
//   archive_seeds FOLDER   writes FOLDER/NAME.zip for each kind (made if missing)
// Exit status: 0 written, 1 a file could not be written, 2 a usage error.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint16_t flags = 0;
  std::optional<std::uint16_t> method;   // instead of what `deflate` says
  std::optional<std::uint32_t> crc;      // instead of the data's
  std::optional<std::uint32_t> size;     // declared instead of the data's
  std::uint32_t external = 0;            // external attributes (Unix mode << 16)
  std::string extra;                     // extra field, in both headers
  std::optional<std::string> localName;  // the local header's, instead of `name`
  std::optional<std::uint32_t> offset;   // the central header's, instead of its own
  bool local = true;                     // false: a central header only
};

struct Archive {
  std::vector<Entry> entries;
  bool zip64 = false;
  std::optional<std::uint64_t> entriesClaimed;  // in the end (or zip64 end) record
  std::string comment;
};

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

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

std::string build(const Archive& archive) {
  std::string out, directory;
  for (const Entry& e : archive.entries) {
    const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto offset = e.offset.value_or(static_cast<std::uint32_t>(out.size()));
    const auto header = [&](std::string& to, bool central) {
      const std::string& name = central ? e.name : e.localName.value_or(e.name);
      put(to, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put(to, 0x031e, 2);  // made by Unix, version 3.0
      put(to, 20, 2);
      put(to, e.flags, 2);
      put(to, method, 2);
      put(to, 0, 4);  // time and date
      put(to, crc, 4);
      put(to, stored.size(), 4);
      put(to, size, 4);
      put(to, name.size(), 2);
      put(to, e.extra.size(), 2);
      if (central) {
        put(to, 0, 2);  // comment
        put(to, 0, 2);  // disk
        put(to, 0, 2);  // internal attributes
        put(to, e.external, 4);
        put(to, offset, 4);
      }
      to += name + e.extra;
    };
    if (e.local) {
      header(out, false);
      out += stored;
    }
    if (e.local && (e.flags & 0x8)) {  // a data descriptor after the data
      put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, stored.size(), 4);
      put(out, size, 4);
    }
    header(directory, true);
  }
  const std::uint64_t start = out.size();
  out += directory;
  const std::uint64_t count = archive.entriesClaimed.value_or(archive.entries.size());
  if (archive.zip64) {
    const std::uint64_t zip64End = out.size();
    put(out, 0x06064b50, 4);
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
  put(out, archive.zip64 ? 0xffff : count, 2);
  put(out, archive.zip64 ? 0xffff : count, 2);
  put(out, archive.zip64 ? 0xffffffff : directory.size(), 4);
  put(out, archive.zip64 ? 0xffffffff : start, 4);
  put(out, archive.comment.size(), 2);
  out += archive.comment;
  return out;
}

Entry entry(const std::string& name, const std::string& data, bool deflate = false) {
  Entry e;
  e.name = name;
  e.data = data;
  e.deflate = deflate;
  return e;
}

Entry setting(const std::string& key, const std::string& value, bool deflate = false) {
  return entry("settings/" + key, value, deflate);
}

const Entry kManifest = entry("manifest.txt", "serial=4711\n");

// An end record that claims `entries` entries in an empty central directory
// at the start of the archive: one a reader may take for the archive's own.
std::string endRecordClaiming(std::uint16_t entries) {
  std::string out;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, entries, 2);
  put(out, entries, 2);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, 0, 2);
  return out;
}

std::vector<std::pair<std::string, Archive>> seeds() {
  std::vector<std::pair<std::string, Archive>> all;
  const auto add = [&all](const std::string& name, std::vector<Entry> entries) {
    Archive a;
    a.entries = std::move(entries);
    all.emplace_back(name, a);
    return &all.back().second;
  };
  add("valid",
      {kManifest, setting("language", "de"), setting("copies", std::string(300, '2'), true)});
  add("traversal", {kManifest, setting("../evil", "x")});
  add("absolute", {kManifest, entry("/settings/x", "x")});
  Entry link = setting("link", "/etc/passwd");
  link.external = 0120777u << 16;
  add("symlink", {kManifest, link});
  add("duplicate_setting", {kManifest, setting("a", "1"), setting("a", "2")});
  add("duplicate_manifest", {kManifest, kManifest, setting("a", "1")});
  add("nul_in_name", {kManifest, setting(std::string("a\0b", 3), "x")});
  add("newline_in_name", {kManifest, setting("a\nb", "x")});
  add("name_over_the_limit", {kManifest, setting(std::string(256, 'k'), "x")});
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += "a/";
  add("deep_nesting", {kManifest, setting(deep + "x", "x")});
  add("zip64", {kManifest, setting("a", "1", true)})->zip64 = true;
  Archive* lying64 = add("zip64_claims_many", {kManifest, setting("a", "1")});
  lying64->zip64 = true;
  lying64->entriesClaimed = std::uint64_t{1} << 40;
  add("end_claims_many", {kManifest, setting("a", "1")})->entriesClaimed = 65535;
  Entry padded = setting("a", "1");
  padded.extra = std::string(4, '\0') + std::string(1200, 'e');
  padded.extra[0] = 'x';
  padded.extra[2] = static_cast<char>(1200 & 0xff);
  padded.extra[3] = static_cast<char>(1200 >> 8);
  add("directory_over_budget", {kManifest, padded});
  add("second_end_record_in_comment", {kManifest, setting("a", "1")})->comment =
      "note " + endRecordClaiming(60000);
  Entry badCrc = setting("a", "value");
  badCrc.crc = 0xdeadbeef;
  add("checksum_mismatch", {kManifest, badCrc});
  Entry encrypted = setting("a", std::string(12, 'e') + "value");
  encrypted.flags = 0x1;
  add("encrypted", {kManifest, encrypted});
  Entry larger = setting("a", "abc");
  larger.size = 1000;
  add("size_claims_more", {kManifest, larger});
  Entry smaller = setting("a", "abcdef", true);
  smaller.size = 2;
  add("size_claims_less", {kManifest, smaller});
  add("deflate_bomb", {kManifest, setting("zeros", std::string(256 * 1024, '\0'), true)});
  std::vector<Entry> small{kManifest};
  for (int i = 0; i < 20; ++i)
    small.push_back(setting("z" + std::to_string(i), std::string(60 * 1024, '\0'), true));
  add("small_bombs_in_all", small);
  add("no_serial", {entry("manifest.txt", "version=1\n"), setting("a", "1")});
  // Text that does not compress, so that the manifest's own limit is met first.
  std::string lines = "serial=4711\n";
  for (std::uint32_t x = 1; lines.size() < 70 * 1024;) {
    x = x * 1103515245u + 12345u;
    lines += static_cast<char>('!' + (x >> 16) % 90);
  }
  add("manifest_over_the_limit", {entry("manifest.txt", lines, true)});
  Entry method = setting("a", "1");
  method.method = 99;
  add("unknown_method", {kManifest, method});
  Entry described = setting("a", "described", true);
  described.flags = 0x8;
  add("data_descriptor", {kManifest, described});
  add("end_counts_fewer", {kManifest, setting("a", "1"), setting("b", "2")})->entriesClaimed = 2;
  Entry renamed = setting("a", "1");
  renamed.localName = "settings/b";
  add("local_name_differs", {kManifest, renamed});
  // Deflated zeros shared by several central entries, and an entry that
  // starts inside another's data.
  Entry zeros = setting("z0", std::string(64 * 1024, '\0'), true);
  std::vector<Entry> shared{kManifest, zeros};
  for (int i = 1; i < 8; ++i) {
    Entry again = zeros;
    again.name = "settings/z" + std::to_string(i);
    again.offset = static_cast<std::uint32_t>(30 + kManifest.name.size() + kManifest.data.size());
    again.local = false;
    shared.push_back(again);
  }
  add("shared_data", shared);
  Entry inside = setting("b", "2");
  inside.offset =
      static_cast<std::uint32_t>(30 + kManifest.name.size() + kManifest.data.size() + 40);
  inside.local = false;
  add("overlapping_data", {kManifest, setting("a", std::string(100, 'a')), inside});
  add("empty", {});
  add("with_comment", {kManifest, setting("a", "1")})->comment = "made by hand";
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: archive_seeds FOLDER\n"
                 "Writes small hostile zip archives, the archive_reader fuzz target's seeds, as\n"
                 "FOLDER/NAME.zip. Exit status: 0 written, 1 a file could not be written, 2 a\n"
                 "usage error.\n");
    return argc == 2 ? 0 : 2;
  }
  const std::filesystem::path folder(argv[1]);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const auto& [name, archive] : seeds()) {
    const std::filesystem::path path = folder / (name + ".zip");
    const std::string bytes = build(archive);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      std::fprintf(stderr, "archive_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

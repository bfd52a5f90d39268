// Writes the seeds of the archive_reader fuzz target: small zip archives,
// each of a kind a hostile or damaged backup can be (names that leave the
// settings folder, links, duplicates, names with NUL or newline, deep paths,
// zip64 records that lie, end records that claim too much or too little,
// local headers that name another entry, shared and overlapping data, wrong checksums,
// encryption, sizes that lie, bombs), written byte by byte so that each
// starts the fuzzer past the zip headers, in the code that checks them.
//   archive_seeds FOLDER   writes FOLDER/NAME.zip for each kind (made if missing)
// Exit status: 0 written, 1 a file could not be written, 2 a usage error.
#include "archive/testing/raw_zip.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zpx_sim::raw_zip::Archive;
using zpx_sim::raw_zip::build;
using zpx_sim::raw_zip::entry;
using zpx_sim::raw_zip::Entry;
using zpx_sim::raw_zip::put;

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
  add("zip64", {kManifest, setting("a", "1", true)})->zip64End = true;
  Archive* lying64 = add("zip64_claims_many", {kManifest, setting("a", "1")});
  lying64->zip64End = true;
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

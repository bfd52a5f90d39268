// The backup archive reader's limits and checks, on archives made here with
// libzip: each limit refuses an archive one step over it and takes one at it,
// and damage shows as ArchiveError, never as more memory or a crash. And the
// writer: it refuses what the reader would refuse, with the reader's reason,
// and its archives of many entries read back whole, by libzip too.
#include "archive/backup_archive.h"

#include "archive/testing/raw_zip.h"
#include "archive/testing/run_command.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zpx_sim {
namespace {

struct Entry {
  std::string name;
  std::string data;
  bool stored;  // no compression
};

// The bytes of an archive holding `entries`, made in memory.
std::string makeArchive(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  for (const Entry& entry : entries) {
    const zip_int64_t index =
        zip_file_add(archive, entry.name.c_str(),
                     zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0), 0);
    if (entry.stored) {
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
  }
  zip_close(archive);
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(target, &bytes[0], static_cast<zip_uint64_t>(size));
  zip_source_close(target);
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

const Entry kManifest{"manifest.txt", "serial=4711\n", false};

std::string refusal(const std::string& bytes, const ArchiveLimits& limits) {
  try {
    BackupArchive archive(bytes.data(), bytes.size(), limits);
    archive.verify();
  } catch (const ArchiveError& e) {
    return e.what();
  }
  return "";
}

ArchiveLimits small() {
  ArchiveLimits limits;
  limits.entrySize = 1000;
  limits.totalSize = 2500;
  limits.entries = 4;
  limits.nameBytes = 20;
  limits.manifestSize = 100;
  limits.ratio = 50;
  limits.ratioFloor = 100;
  return limits;
}

struct LimitCase {
  const char* name;
  std::vector<Entry> entries;  // besides the manifest
  const char* refused;         // part of the reason; empty: taken
  std::string manifest = kManifest.data;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ArchiveLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ArchiveLimitTest, RefusesOnlyWhatExceedsTheLimits) {
  std::vector<Entry> entries{{kManifest.name, GetParam().manifest, kManifest.stored}};
  entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
  const std::string reason = refusal(makeArchive(entries), small());
  if (*GetParam().refused == '\0') {
    EXPECT_EQ(reason, "");
  } else {
    EXPECT_NE(reason.find(GetParam().refused), std::string::npos) << reason;
  }
}

std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ArchiveLimitTest,
    ::testing::Values(
        LimitCase{"EntryAtTheLimit", {{"settings/a", noise(1000), true}}, ""},
        LimitCase{"EntryOverTheLimit",
                  {{"settings/a", noise(1001), true}},
                  "declares 1001 bytes; the limit is 1000"},
        LimitCase{"TotalAtTheLimit",
                  {{"settings/a", noise(1000), true},
                   {"settings/b", noise(1000), true},
                   {"settings/c", noise(488), true}},
                  ""},
        LimitCase{"TotalOverTheLimit",
                  {{"settings/a", noise(1000), true},
                   {"settings/b", noise(1000), true},
                   {"settings/c", noise(1000), true}},
                  "more than 2500 bytes in all"},
        LimitCase{"CountAtTheLimit",
                  {{"settings/a", "1", true}, {"settings/b", "2", true}, {"settings/c", "3", true}},
                  ""},
        LimitCase{"CountOverTheLimit",
                  {{"settings/a", "1", true},
                   {"settings/b", "2", true},
                   {"settings/c", "3", true},
                   {"settings/d", "4", true}},
                  "holds 5 entries; the limit is 4"},
        LimitCase{"SmallEntryMayCompressWell", {{"settings/a", std::string(100, 'z'), false}}, ""},
        LimitCase{"LargeEntryExpandingTooMuch",
                  {{"settings/a", std::string(1000, 'z'), false}},
                  "the limit of the expansion ratio is 50"},
        LimitCase{"NameAtTheLimit", {{"settings/abcdefghijk", "x", true}}, ""},
        LimitCase{"NameOverTheLimit",
                  {{"settings/abcdefghijkl", "x", true}},
                  "the entry name \"settings/abcdefghijkl\" is 21 bytes long; the limit is 20"},
        LimitCase{"ManifestAtTheLimit", {}, "", "serial=4711\n" + std::string(88, '#')},
        LimitCase{"ManifestOverTheLimit",
                  {},
                  "the manifest declares 101 bytes; the limit is 100",
                  "serial=4711\n" + std::string(89, '#')},
        LimitCase{"PathOutsideTheSettings",
                  {{"settings/../evil", "x", true}},
                  "unexpected entry \"settings/../evil\""}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// What libzip reads of an archive's entries: sizes in all and the largest
// expansion ratio of one entry, and what its end record declares.
struct Measure {
  std::uint64_t size = 0, compressed = 0, entryRatio = 0;
  std::uint64_t entries = 0, centralDirectory = 0;
};

Measure measure(const std::string& bytes) {
  Measure m;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    m.size += stat.size;
    m.compressed += stat.comp_size;
    m.entryRatio = std::max<std::uint64_t>(m.entryRatio, stat.size / stat.comp_size);
  }
  zip_discard(archive);
  zip_error_fini(&error);
  // The end record is the last 22 bytes of an archive without a comment.
  const auto little = [&bytes](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  m.entries = little(bytes.size() - 12, 2);
  m.centralDirectory = little(bytes.size() - 10, 4);
  return m;
}

// The limits that the archive's own figures meet, one at the limit and one a
// step over it: each taken at the first and refused at the second.
TEST(BackupArchiveTest, EachMeasuredLimitTakesTheArchiveAtItAndRefusesItOneStepOver) {
  // Many small, very compressible entries, each under the ratio floor, and
  // one larger one over it.
  std::vector<Entry> entries{kManifest};
  for (const char* key : {"settings/a", "settings/b", "settings/c"}) {
    entries.push_back({key, std::string(100, 'z'), false});
  }
  entries.push_back({"settings/d", std::string(900, 'z'), false});
  const std::string bytes = makeArchive(entries);
  const Measure m = measure(bytes);
  ASSERT_EQ(m.entries, 5u);

  struct Step {
    const char* what;
    void (*set)(ArchiveLimits&, const Measure&, bool over);
    const char* refused;
  };
  const Step steps[] = {
      {"central directory",
       [](ArchiveLimits& l, const Measure& m, bool over) {
         // The least a central entry may take for this archive to pass.
         l.centralEntryBytes = (m.centralDirectory + m.entries - 1) / m.entries - (over ? 1 : 0);
       },
       "bytes is larger than 5 entries take"},
      {"ratio of an entry",
       [](ArchiveLimits& l, const Measure& m, bool over) {
         l.ratio = m.entryRatio + (over ? 0 : 1);
       },
       "the entry \"settings/d\" expands"},
      {"ratio in all",
       [](ArchiveLimits& l, const Measure& m, bool over) {
         l.ratioFloor = 1000;  // over the large entry, under the sum
         l.ratio = m.size / m.compressed + (over ? 0 : 1);
       },
       " in all; the limit of the expansion ratio is"},
  };
  for (const Step& step : steps) {
    ArchiveLimits at;
    at.entries = 5;
    at.ratioFloor = 100;
    ArchiveLimits over = at;
    step.set(at, m, false);
    step.set(over, m, true);
    EXPECT_EQ(refusal(bytes, at), "") << step.what;
    EXPECT_NE(refusal(bytes, over).find(step.refused), std::string::npos)
        << step.what << ": " << refusal(bytes, over);
  }
}

TEST(BackupArchiveTest, ReadsTheSerialAndNeedsAManifest) {
  const std::string good = makeArchive({kManifest, {"settings/a", "x", false}});
  BackupArchive archive(good.data(), good.size());
  EXPECT_EQ(archive.serial(), "4711");
  EXPECT_EQ(archive.settings(), 1u);
  EXPECT_NE(refusal(makeArchive({{"settings/a", "x", false}}), {}).find("no serial number"),
            std::string::npos);
}

TEST(BackupArchiveTest, SettingsThatAreGoneAreNoBackupOfNoSettings) {
  const std::string folder = ::testing::TempDir() + "/backup-archive-gone";
  try {
    writeBackupArchive(folder + ".zip", "4711", folder);
    ADD_FAILURE() << "an archive was made from a folder that is not there";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()), "the settings to back up are gone: no folder at " + folder);
  }
}

TEST(BackupArchiveTest, DamageShowsWhenTheEntriesAreRead) {
  std::string bytes = makeArchive({kManifest, {"settings/a", noise(200), true}});
  // Flip a byte of the stored setting: its checksum no longer matches.
  const std::size_t at = bytes.find("settings/a") + 10 + 50;
  bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
  EXPECT_NE(refusal(bytes, {}), "");
  EXPECT_NE(refusal(bytes.substr(0, bytes.size() / 2), {}).find("not a zip archive"),
            std::string::npos);
}

// Every occurrence of `from` in the archive's bytes (its local and central
// headers) replaced by `to`, of the same length.
std::string patched(std::string bytes, const std::string& from, const std::string& to) {
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

TEST(BackupArchiveTest, RefusesWhatItCannotExtractFaithfully) {
  // Two entries of one name: which one would a restore keep?
  const std::string twice =
      patched(makeArchive({kManifest, {"settings/a", "1", true}, {"settings/b", "2", true}}),
              "settings/b", "settings/a");
  EXPECT_EQ(refusal(twice, {}), "the setting a is in it twice");
  // A method a backup does not use (here bzip2), in both headers.
  std::string bytes = makeArchive({kManifest, {"settings/a", "x", true}});
  for (const char* header : {"PK\x03\x04", "PK\x01\x02"}) {
    const std::size_t method = std::string(header).substr(2) == "\x03\x04" ? 8 : 10;
    for (std::size_t at = bytes.find(header); at != std::string::npos;
         at = bytes.find(header, at + 4)) {
      bytes[at + method] = 12;
    }
  }
  EXPECT_NE(refusal(bytes, {}).find("is compressed by method 12, which a backup does not use"),
            std::string::npos)
      << refusal(bytes, {});
}

// Archives written byte by byte, so that they can lie.
using RawArchive = raw_zip::Archive;
using RawEntry = raw_zip::Entry;
using raw_zip::build;

RawEntry raw(const std::string& name, const std::string& data, bool deflate = false) {
  RawEntry e = raw_zip::entry(name, data, deflate);
  e.madeBy = 0x0314;  // Unix
  e.external = 0100644u << 16;
  return e;
}

struct LyingCase {
  const char* name;
  std::function<RawArchive()> make;
  std::string refused;  // the whole reason; empty: taken
};

void PrintTo(const LyingCase& c, std::ostream* os) { *os << c.name; }

class LyingArchiveTest : public ::testing::TestWithParam<LyingCase> {};

TEST_P(LyingArchiveTest, IsRefusedSayingWhatDisagrees) {
  const std::string bytes = build(GetParam().make());
  std::string reason;
  try {
    BackupArchive archive(bytes.data(), bytes.size());
    archive.verify();
    // Extracting reads what verify reads: nothing more is taken.
  } catch (const ArchiveError& e) {
    reason = e.what();
  }
  EXPECT_EQ(reason, GetParam().refused);
}

const RawEntry kRawManifest = raw("manifest.txt", "serial=4711\n");

// One entry's data shared by `count` central entries: were it deflated
// zeros, the archive would be small and what it restores would not.
RawArchive sharedData(int count) {
  RawArchive a{{kRawManifest, raw("settings/z0", std::string(1000, 'z'))}};
  for (int i = 1; i < count; ++i) {
    RawEntry again = a.entries[1];
    again.name = "settings/z" + std::to_string(i);
    again.offset = kRawManifest.name.size() + kRawManifest.data.size() + 30;
    again.local = false;
    a.entries.push_back(again);
  }
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Lies, LyingArchiveTest,
    ::testing::Values(
        LyingCase{"Honest",
                  [] {
                    return RawArchive{{kRawManifest, raw("settings/a", "1")}};
                  },
                  ""},
        LyingCase{"SizesInZip64ExtraFields",
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/a", std::string(5000, 'a'), true)}};
                    for (RawEntry& e : a.entries) e.zip64 = true;
                    return a;
                  },
                  ""},
        LyingCase{"EndRecordCountsFewer",
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/a", "1"), raw("settings/b", "2")}};
                    a.entriesClaimed = 2;
                    return a;
                  },
                  "the end record counts 2 entries, and the central directory holds more"},
        LyingCase{"EndRecordCountsMore",
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/a", "1")}};
                    a.entriesClaimed = 3;
                    return a;
                  },
                  "the end record counts 3 entries, and the central directory holds 2"},
        LyingCase{"LocalNameDiffers",
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/a", "1")}};
                    a.entries[1].localName = "settings/b";
                    return a;
                  },
                  "the local header at offset 54 names the entry \"settings/b\", and the central "
                  "directory \"settings/a\""},
        LyingCase{"SharedData", [] { return sharedData(8); },
                  "the entry \"settings/z1\" at offset 54 lies within the bytes of the entry "
                  "\"settings/z0\" (offsets 54 to 1095)"},
        LyingCase{"OverlappingData",
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/a", std::string(100, 'a')),
                                  raw("settings/b", "2")}};
                    a.entries[2].offset = 54 + 30 + 10 + 50;
                    a.entries[2].local = false;
                    return a;
                  },
                  "the entry \"settings/b\" at offset 144 lies within the bytes of the entry "
                  "\"settings/a\" (offsets 54 to 194)"},
        LyingCase{"CompressedSizeClaimsMore",
                  // 1 MiB declared where the data takes 1,000 bytes: a ratio
                  // that passes, bytes that the entry does not have.
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/z", std::string(1000, 'z'))}};
                    a.entries[1].compressed = 1 << 20;
                    return a;
                  },
                  "the central directory at offset 1094 lies within the bytes of the entry "
                  "\"settings/z\" (offsets 54 to 1048670)"},
        LyingCase{"ASymbolicLink",
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/a", "/etc/passwd")}};
                    a.entries[1].external = 0120777u << 16;
                    return a;
                  },
                  "the entry \"settings/a\" is no regular file (mode 120777)"},
        LyingCase{"NameOf1000Bytes",
                  [] {
                    return RawArchive{{kRawManifest, raw("settings/" + std::string(991, 'k'), "")}};
                  },
                  "the entry name \"settings/" + std::string(191, 'k') +
                      "\"... is 1000 bytes long; the limit is 264"},
        LyingCase{"NameOf60000Bytes",
                  // Among entries enough for the central directory to hold it.
                  [] {
                    RawArchive a{{kRawManifest, raw("settings/" + std::string(59991, 'k'), "")}};
                    for (int i = 0; i < 120; ++i)
                      a.entries.push_back(raw("settings/" + std::to_string(i), ""));
                    return a;
                  },
                  "the entry name \"settings/" + std::string(191, 'k') +
                      "\"... is 60000 bytes long; the limit is 264"}),
    [](const ::testing::TestParamInfo<LyingCase>& info) { return info.param.name; });

namespace fs = std::filesystem;

// A settings folder of its own, and the archives written from it.
class WrittenArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "backup-writer-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    fs::create_directories(settings());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path settings() const { return root_ / "settings"; }
  void setting(const std::string& key, const std::string& value) const {
    std::ofstream(settings() / key, std::ios::binary) << value;
  }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path root_;
};

struct WriterCase {
  const char* name;
  void (*limit)(ArchiveLimits&);
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class WriterRefusalTest : public WrittenArchiveTest,
                          public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriterRefusalTest, RefusesWhatTheReaderRefusesWithTheReadersReason) {
  setting("a", "1");
  setting("b", "2");
  setting("big", std::string(2000, 'z'));  // compresses well
  ArchiveLimits limits;
  GetParam().limit(limits);
  // The same settings archived without the limit, then read with it.
  const fs::path unlimited = root_ / "unlimited.zip";
  EXPECT_EQ(writeBackupArchive(unlimited.string(), "4711", settings().string()), 3u);
  const std::string reason = refusal(read(unlimited), limits);
  ASSERT_NE(reason, "") << "the reader takes what the case is to refuse";

  const fs::path limited = root_ / "limited.zip";
  try {
    writeBackupArchive(limited.string(), "4711", settings().string(), limits);
    ADD_FAILURE() << "the writer made a backup that the reader refuses: " << reason;
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.what(), reason);
  }
  // Nothing of the refused archive is left.
  EXPECT_EQ(names(), (std::vector<std::string>{"settings", "unlimited.zip"}));
}

INSTANTIATE_TEST_SUITE_P(Limits, WriterRefusalTest,
                         ::testing::Values(
                             // The manifest and the three settings.
                             WriterCase{"Count", [](ArchiveLimits& l) { l.entries = 3; }},
                             WriterCase{"EntrySize", [](ArchiveLimits& l) { l.entrySize = 1999; }},
                             WriterCase{"Total", [](ArchiveLimits& l) { l.totalSize = 2010; }},
                             WriterCase{"NameLength", [](ArchiveLimits& l) { l.nameBytes = 11; }},
                             // Known only once the archive is written.
                             WriterCase{"ExpansionRatio",
                                        [](ArchiveLimits& l) {
                                          l.ratioFloor = 1000;
                                          l.ratio = 10;
                                        }}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                           return info.param.name;
                         });

// Python's zipfile: the entries it lists, that each reads back with its
// checksum, and the Unix mode of `settings/a` when there is one.
std::string readByPython(const fs::path& archive) {
  return runCommand(
             "python3 -c 'import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "bad = z.testzip()\n"
             "names = z.namelist()\n"
             "mode = oct(z.getinfo(\"settings/a\").external_attr >> 16) if \"settings/a\" in "
             "names else \"-\"\n"
             "print(len(names), bad, mode)' " +
             archive.string())
      .second;
}

bool unzipTests(const fs::path& archive) {
  return runCommand("unzip -tqq " + archive.string()).first == 0;
}

TEST_F(WrittenArchiveTest, BackupsAtTheEndRecordsCountsAreReadByEveryReader) {
  // 65,534, 65,535 and 65,536 entries with the manifest: the last count the
  // end record holds, the one it also uses for "see the zip64 record", and
  // the first it cannot hold.
  std::size_t count = 0;
  for (; count < 65533; ++count) setting("s" + std::to_string(count), "");
  for (const std::size_t entries : {65534u, 65535u, 65536u}) {
    for (; count + 1 < entries; ++count) setting("s" + std::to_string(count), "");
    const fs::path path = root_ / ("many-" + std::to_string(entries) + ".zip");
    EXPECT_EQ(writeBackupArchive(path.string(), "4711", settings().string()), count);
    BackupArchive archive(path.string());
    EXPECT_EQ(archive.settings(), count);
    archive.verify();
    EXPECT_EQ(readByPython(path), std::to_string(entries) + " None -\n") << entries;
    EXPECT_TRUE(unzipTests(path)) << entries;
    fs::remove(path);
  }
}

TEST_F(WrittenArchiveTest, EachSettingComesBackWithItsMode) {
  setting("a", "private");
  setting("b", "shared");
  fs::permissions(settings() / "a", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(settings() / "b",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path path = root_ / "modes.zip";
  writeBackupArchive(path.string(), "4711", settings().string());
  EXPECT_EQ(readByPython(path), "3 None 0o100600\n");
  const fs::path restored = root_ / "restored";
  fs::create_directory(restored);
  const mode_t before = ::umask(077);
  BackupArchive(path.string()).extractTo(restored.string());
  ::umask(before);
  struct stat a, b;
  ASSERT_EQ(::stat((restored / "a").c_str(), &a), 0);
  ASSERT_EQ(::stat((restored / "b").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 07777, 0600u);
  EXPECT_EQ(b.st_mode & 07777, 0744u);
  EXPECT_EQ(read(restored / "a"), "private");
}

TEST_F(WrittenArchiveTest, ASettingHoldingAnEndRecordIsBackedUpAndRestored) {
  // An end record of one entry and a central directory of 1,000 bytes at the
  // start, amid bytes that do not compress (so that deflate stores them as
  // they are), near the archive's end.
  const std::string record("PK\x05\x06\0\0\0\0\x01\0\x01\0\xe8\x03\0\0\0\0\0\0\0\0", 22);
  const std::string around = noise(6000);
  setting("a", around.substr(0, 3000) + record + around.substr(3000));
  const fs::path path = root_ / "record.zip";
  writeBackupArchive(path.string(), "4711", settings().string());
  ASSERT_NE(read(path).find(record), std::string::npos)
      << "the record is not in the archive as it is";
  BackupArchive archive(path.string());
  archive.verify();
  const fs::path restored = root_ / "restored";
  fs::create_directory(restored);
  archive.extractTo(restored.string());
  EXPECT_EQ(read(restored / "a"), read(settings() / "a"));
}

// An archive past 4 GiB, of settings within the limits: four settings of
// 1 GiB that do not compress. Needs about 13 GiB of disk and some minutes, so
// it carries the label "large", which the usual runs leave out.
TEST(LargeArchiveTest, ABackupPast4GiBIsReadByEveryReader) {
  if (std::getenv("ZPX_LARGE_TESTS") == nullptr) {
    GTEST_SKIP() << "the test of an archive past 4 GiB runs with the label large "
                    "(ZPX_LARGE_TESTS set)";
  }
  const fs::path root = fs::temp_directory_path() / "backup-large";
  fs::remove_all(root);
  fs::create_directories(root / "settings");
  struct statvfs disk;
  ASSERT_EQ(::statvfs(root.c_str(), &disk), 0);
  if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < (std::uint64_t{13} << 30)) {
    fs::remove_all(root);
    GTEST_SKIP() << "less than 13 GiB free in " << root;
  }
  // 4 GiB with the manifest's 12 bytes: the total is at the limit, and the
  // entries' headers take the archive past 4 GiB (the settings, which do not
  // compress, are stored as they are).
  std::string block = noise(std::size_t{1} << 20);
  for (int i = 0; i < 4; ++i) {
    std::ofstream out(root / "settings" / ("s" + std::to_string(i)), std::ios::binary);
    for (int m = 0; m < 1024; ++m) {
      block[0] = static_cast<char>(m), block[1] = static_cast<char>(i);
      const std::size_t length = i == 3 && m == 1023 ? block.size() - 12 : block.size();
      out.write(block.data(), static_cast<std::streamsize>(length));
    }
  }
  const fs::path path = root / "large.zip";
  EXPECT_EQ(writeBackupArchive(path.string(), "4711", (root / "settings").string()), 4u);
  EXPECT_GT(fs::file_size(path), std::uint64_t{4} << 30);
  EXPECT_EQ(readByPython(path), "5 None -\n");
  EXPECT_TRUE(unzipTests(path));
  fs::remove_all(root / "settings");
  fs::create_directories(root / "restored");
  BackupArchive(path.string()).extractTo((root / "restored").string());
  EXPECT_EQ(fs::file_size(root / "restored" / "s2"), std::uint64_t{1} << 30);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zpx_sim

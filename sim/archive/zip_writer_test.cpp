// The zip writer: entries of every shape it treats apart (stored by size,
// deflated whole by either deflater, split into blocks, stored because they
// do not shrink) read back whole by unzip, Python's zipfile and our reader;
// the same archive whatever the number of workers; a worker's failure is the
// archive's, with its reason.
#include "archive/zip_writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/backup_archive.h"
#include "archive/file_io.h"
#include "archive/testing/run_command.h"

namespace zpx_sim {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 64 * 1024;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Configuration-like lines, several times compressible.
std::string text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes;
  while (bytes.size() < size) {
    bytes += "option_" + std::to_string(random() % 500) + " = " + std::to_string(random() % 10000) +
             "\n";
  }
  bytes.resize(size);
  return bytes;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Shape {
  const char* key;
  std::string bytes;
  int method;  // as zip records it: 0 stored, 8 deflated
};

// One entry of each shape, with blocks of kBlock.
std::vector<Shape> shapes() {
  return {
      {"empty", "", 0},
      {"tiny", text(63, 1), 0},                         // stored by its size
      {"small", text(64, 2), 8},                        // zlib, small window
      {"under-1k", text(1023, 3), 8},                   // zlib, small window
      {"whole", text(5000, 4), 8},                      // libdeflate
      {"whole-noise", noise(5000, 5), 0},               // does not shrink
      {"one-block", text(kBlock, 6), 8},                // libdeflate, the largest whole
      {"block-and-byte", text(kBlock + 1, 7), 8},       // a last block of one byte
      {"blocks", text(3 * kBlock + kBlock / 2, 8), 8},  // primed and flushed blocks
      {"blocks-noise", noise(3 * kBlock + 100, 9), 0},  // stored from its first block
      {"noise-then-text", noise(kBlock, 10) + text(2 * kBlock, 11), 0},
      {"text-then-noise", text(kBlock, 12) + noise(2 * kBlock, 13), 8},
  };
}

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zip-writer-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "settings");
    for (const Shape& shape : shapes()) {
      std::ofstream(root_ / "settings" / shape.key, std::ios::binary) << shape.bytes;
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the backup of every shape, with `options`.
  fs::path write(const std::string& name, ZipWriterOptions options) {
    const fs::path path = root_ / name;
    ZipWriter writer(path.string(), std::move(options));
    writer.addBytes("manifest.txt", "serial=4711\n", 0, 0644);
    for (const Shape& shape : shapes()) {
      const fs::path file = root_ / "settings" / shape.key;
      Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      writer.addFile(std::string("settings/") + shape.key, in.get(), file.string(),
                     shape.bytes.size(), 1700000000, 0640);
    }
    writer.close();
    return path;
  }

  fs::path root_;
};

TEST_F(ZipWriterTest, EveryShapeIsReadWholeByEveryReaderTheSameWithAnyNumberOfWorkers) {
  ZipWriterOptions options;
  options.blockSize = kBlock;
  options.workers = 1;
  const fs::path one = write("one.zip", options);
  options.workers = 4;
  const fs::path four = write("four.zip", options);
  EXPECT_EQ(readAll(one), readAll(four)) << "the workers change the archive";

  EXPECT_EQ(runCommand("unzip -tqq " + four.string()).first, 0)
      << runCommand("unzip -t " + four.string()).second;
  // Python's zipfile: each entry's method, and its bytes against the file's.
  const auto python = runCommand(
      "python3 -c 'import sys, zipfile, os\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  if i.filename.startswith(\"settings/\"):\n"
      "    same = z.read(i) == open(os.path.join(sys.argv[2], i.filename), \"rb\").read()\n"
      "    print(i.filename[9:], i.compress_type, same, oct(i.external_attr >> 16))' " +
      four.string() + " " + root_.string());
  std::string expected;
  for (const Shape& shape : shapes()) {
    expected += std::string(shape.key) + " " + std::to_string(shape.method) + " True 0o100640\n";
  }
  EXPECT_EQ(python.second, expected);

  BackupArchive archive(four.string());
  EXPECT_EQ(archive.serial(), "4711");
  const fs::path restored = root_ / "restored";
  fs::create_directory(restored);
  archive.extractTo(restored.string());
  for (const Shape& shape : shapes())
    EXPECT_EQ(readAll(restored / shape.key), shape.bytes) << shape.key;
}

// A block that is not its entry's last ends where its deflated bytes end,
// on any bit of a byte: 64 entries of two blocks each, of different text.
TEST_F(ZipWriterTest, BlocksEndingOnAnyBitAreReadWhole) {
  const fs::path path = root_ / "ends.zip";
  {
    ZipWriterOptions options;
    options.blockSize = kBlock;
    ZipWriter writer(path.string(), options);
    writer.addBytes("manifest.txt", "serial=4711\n", 0, 0644);
    for (unsigned i = 0; i < 64; ++i) {
      writer.addBytes("settings/s" + std::to_string(i), text(kBlock + 1000 + i, 100 + i), 0, 0644);
    }
    writer.close();
  }
  EXPECT_EQ(runCommand("unzip -tqq " + path.string()).first, 0)
      << runCommand("unzip -t " + path.string()).second;
  BackupArchive archive(path.string());
  archive.verify();
  EXPECT_EQ(archive.settings(), 64u);
}

TEST_F(ZipWriterTest, AWorkersFailureIsTheArchivesWithItsReason) {
  // A small entry in a batch, a block in the middle of a large entry, and
  // something that is no std::exception.
  for (const std::string failing : {"settings/whole", "settings/blocks", "settings/tiny"}) {
    ZipWriterOptions options;
    options.blockSize = kBlock;
    options.workers = 3;
    std::atomic<int> blocks{0};
    options.beforeDeflate = [&failing, &blocks](const std::string& name) {
      if (name != failing) return;
      if (name == "settings/tiny") throw 42;
      if (name != "settings/blocks" || ++blocks == 2) throw std::runtime_error("no " + name);
    };
    std::string reason = "no failure";
    try {
      write("failed.zip", std::move(options));
    } catch (const std::runtime_error& e) {
      reason = e.what();
    } catch (int) {
      reason = "42";
    }
    EXPECT_EQ(reason, failing == "settings/tiny" ? "42" : "no " + failing);
    fs::remove(root_ / "failed.zip");
  }
}

TEST_F(ZipWriterTest, AFileShorterThanItsSizeIsAnErrorNamingIt) {
  const fs::path file = root_ / "settings" / "whole";
  Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ZipWriter writer((root_ / "short.zip").string());
  try {
    writer.addFile("settings/whole", in.get(), file.string(), 5001, 0, 0644);
    FAIL() << "a short file was taken";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + file.string() +
                                         ": it holds less than its 5001 bytes (it changed while "
                                         "it was read)");
  }
}

TEST_F(ZipWriterTest, WorkersFollowTheOptionWithinTheBlocksInFlight) {
  const auto workers = [this](unsigned wanted) {
    ZipWriterOptions options;
    options.workers = wanted;
    ZipWriter writer((root_ / ("w" + std::to_string(wanted) + ".zip")).string(), options);
    return writer.workers();
  };
  EXPECT_EQ(workers(3), 3u);
  EXPECT_EQ(workers(0), std::min(availableCores(), 8u));
  EXPECT_EQ(workers(64), 8u);
}

}  // namespace
}  // namespace zpx_sim

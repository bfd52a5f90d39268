// controller-sim's backup archive reader with arbitrary bytes: it opens the
// archive and reads every entry back, or throws ArchiveError saying why;
// anything else, a crash, or reading more than the limits allow is a fault.
#include <cstdint>
#include <exception>

#include "archive/backup_archive.h"
#include "archive/file_io.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits, so that an input that claims much is refused quickly.
  zpx_sim::ArchiveLimits limits;
  limits.entrySize = 1 << 20;
  limits.totalSize = 4 << 20;
  limits.entries = 1000;
  limits.ratioFloor = 64 << 10;
  try {
    zpx_sim::BackupArchive archive(data, size, limits);
    fuzzCheck(archive.declaredBytes() <= limits.totalSize, "an archive over the total was read");
    fuzzCheck(archive.settings() <= limits.entries, "an archive over the count was read");
    archive.verify();
  } catch (const zpx_sim::ArchiveError&) {
  } catch (...) {
    fuzzCheck(false, "the archive reader threw something other than ArchiveError");
  }
  return 0;
}

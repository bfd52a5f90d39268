#include "archive/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/file_io.h"
#include "archive/zip_directory.h"

namespace zpx_sim {
namespace {

// Entries smaller than this are stored: deflate saves next to nothing on
// them, and setting it up for each entry (libarchive does, for every entry)
// costs more than the bytes (40 us a setting, 4 s at 100,000 settings). zip
// stores what deflate does not shrink, too.
constexpr std::uint64_t kStoredBelow = 64;

}  // namespace

// libarchive writes through the callbacks below into the file, one block of
// kCopyBufferSize bytes at a time, the last one not padded. Keeps the first
// system error for the message.
class ZipWriter::Impl {
 public:
  explicit Impl(const std::string& path)
      : path_(path),
        file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
        archive_(archive_write_new(), &archive_write_free),
        entry_(archive_entry_new(), &archive_entry_free) {
    if (file_.get() < 0) {
      throw StorageError("cannot create " + path + ": " + std::strerror(errno), errno);
    }
    if (archive_ == nullptr || entry_ == nullptr ||
        archive_write_set_format_zip(archive_.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(archive_.get(), static_cast<int>(kCopyBufferSize)) !=
            ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive_.get(), 1) != ARCHIVE_OK ||
        archive_write_open(archive_.get(), this, nullptr, &Impl::writeBlock, nullptr) !=
            ARCHIVE_OK) {
      fail("cannot create " + path);
    }
  }
  ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void begin(const std::string& name, std::uint64_t size, std::time_t modified, mode_t mode) {
    archive_entry_clear(entry_.get());
    archive_entry_copy_pathname(entry_.get(), name.c_str());
    archive_entry_set_filetype(entry_.get(), AE_IFREG);
    archive_entry_set_perm(entry_.get(), mode & 07777);
    archive_entry_set_size(entry_.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry_.get(), modified, 0);
    if ((size < kStoredBelow
             ? archive_write_zip_set_compression_store(archive_.get())
             : archive_write_zip_set_compression_deflate(archive_.get())) != ARCHIVE_OK) {
      fail("cannot add " + name + " to " + path_);
    }
    if (archive_write_header(archive_.get(), entry_.get()) != ARCHIVE_OK)
      fail("cannot add " + name + " to " + path_);
    name_ = name;
  }

  void write(const char* data, std::size_t length) {
    while (length > 0) {
      const la_ssize_t n = archive_write_data(archive_.get(), data, length);
      if (n <= 0) fail("cannot write " + name_ + " into " + path_);
      data += n;
      length -= static_cast<std::size_t>(n);
    }
  }

  void end() {
    if (archive_write_finish_entry(archive_.get()) != ARCHIVE_OK) {
      fail("cannot write " + name_ + " into " + path_);
    }
  }

  void close() {
    if (archive_write_close(archive_.get()) != ARCHIVE_OK || error_ != 0)
      fail("cannot write " + path_);
    if (file_.close() != 0) {
      error_ = errno;
      fail("cannot write " + path_);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    if (error_ != 0) throw StorageError(what + ": " + std::strerror(error_), error_);
    const char* reason = archive_ == nullptr ? nullptr : archive_error_string(archive_.get());
    throw ArchiveError(reason == nullptr ? what : what + ": " + reason);
  }

  static la_ssize_t writeBlock(struct archive*, void* self, const void* data, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    try {
      writeAll(impl->file_.get(), static_cast<const char*>(data), size, impl->path_);
    } catch (const StorageError& e) {
      if (impl->error_ == 0) impl->error_ = e.code();
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }

  std::string path_;
  Descriptor file_;
  std::unique_ptr<struct archive, int (*)(struct archive*)> archive_;
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry_;
  int error_ = 0;
  std::string name_;  // the entry being written
};

ZipWriter::ZipWriter(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
ZipWriter::~ZipWriter() = default;
void ZipWriter::begin(const std::string& name, std::uint64_t size, std::time_t modified,
                      mode_t mode) {
  impl_->begin(name, size, modified, mode);
}
void ZipWriter::write(const char* data, std::size_t length) { impl_->write(data, length); }
void ZipWriter::end() { impl_->end(); }
void ZipWriter::close() { impl_->close(); }

}  // namespace zpx_sim

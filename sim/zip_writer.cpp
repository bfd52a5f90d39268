/*
 * Writes a zip archive by deflating each entry in one reused zlib stream and handing the raw
 * result to minizip, whose output comes back through static callbacks into a stdio file. The order
 * of calls is begin, any number of writes, end, for one entry at a time, and then one close.
 * System errors met in the callbacks are kept in `error_`, since minizip passes on only its own
 * status, and decide which exception is thrown. After minizip has closed the file, close reopens
 * it if the entry count needs a zip64 end record.
 */
#include "zip_writer.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backup_archive.h"
#include "file_io.h"
#include "zip_end_record.h"

namespace zpx_sim {
namespace {

constexpr int kCompressionLevel = 6;  // zip's own default
// Made on Unix by a zip 2.0 writer: the entries carry Unix file modes.
constexpr uLong kMadeBy = (3 << 8) | 20;
constexpr uLong kFileMode = S_IFREG | 0644;

}  // namespace

// minizip writes through stdio's buffer; the entries are deflated here,
// through one deflate stream for them all (minizip would set one up afresh
// for each entry, which for many small settings costs more than deflating
// them). Keeps the first system error for the message.
class ZipWriter::Impl {
 public:
  // The destructor does not run when a constructor throws, so each failing step here releases what
  // the steps before it acquired.
  explicit Impl(const std::string& path)
      : path_(path), buffer_(kCopyBufferSize), deflated_(kCopyBufferSize) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw StorageError("cannot create " + path + ": " + std::strerror(errno), errno);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      throw StorageError("cannot create " + path + ": " + std::strerror(code), code);
    }
    // Must come before the first output on the stream; `buffer_` has to live until the file is
    // closed.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    // Negative window bits make zlib write raw deflate data without its own header and trailer,
    // which is what a zip entry holds.
    if (deflateInit2(&stream_, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      std::fclose(file_);
      throw ArchiveError("cannot set up deflate for " + path);
    }
    zlib_filefunc64_def functions{&Impl::openFile,  &Impl::readFile, &Impl::writeFile,
                                  &Impl::tellFile,  &Impl::seekFile, &Impl::closeFile,
                                  &Impl::fileError, nullptr};
    // `this` goes in as the file name; openFile returns it as the stream, so the other callbacks
    // receive the writer.
    zip_ = zipOpen2_64(this, APPEND_STATUS_CREATE, nullptr, &functions);
    if (zip_ == nullptr) {
      std::fclose(file_);
      deflateEnd(&stream_);
      throw ArchiveError("cannot create " + path);
    }
  }
  ~Impl() {
    if (zip_ != nullptr) zipClose(zip_, nullptr);
    if (file_ != nullptr) std::fclose(file_);
    deflateEnd(&stream_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void begin(const std::string& name, std::uint64_t size, std::time_t modified) {
    zip_fileinfo info{};
    std::tm local{};
    // If the time cannot be converted, the date fields stay zero and the entry is still written.
    if (::localtime_r(&modified, &local) != nullptr) {
      info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
      info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
      info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
      info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
      info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
      // tm_year counts from 1900, so 124 becomes 2024; tm_mon stays zero-based, as minizip expects
      // it.
      info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    // The upper 16 bits of the external attributes hold the Unix mode: 0100644 is 0x81a4, giving
    // 0x81a40000.
    info.external_fa = kFileMode << 16;
    // Raw: minizip takes the bytes deflated here.
    if (zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, kCompressionLevel, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, kMadeBy, 0,
                                size >= 0xffffffffu ? 1 : 0) != ZIP_OK ||
        deflateReset(&stream_) != Z_OK) {
      fail("cannot add " + name + " to " + path_);
    }
    name_ = name;
    crc_ = crc32(0, nullptr, 0);
    size_ = 0;
  }

  void write(const char* data, std::size_t length) {
    // The checksum and the size cover the bytes before deflating; in raw mode minizip cannot work
    // them out, so end passes them on.
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
    size_ += length;
    deflateInto(data, length, Z_NO_FLUSH);
  }

  void end() {
    // An entry with no bytes also gets its closing deflate block here.
    deflateInto(nullptr, 0, Z_FINISH);
    if (zipCloseFileInZipRaw64(zip_, size_, crc_) != ZIP_OK) {
      fail("cannot write " + name_ + " into " + path_);
    }
    ++entries_;
  }

  void close() {
    const int closed = zipClose(zip_, nullptr);
    // zipClose has released the handle whatever it returned, so the destructor must not close it
    // again.
    zip_ = nullptr;
    if (closed != ZIP_OK || error_ != 0) fail("cannot write " + path_);
    // 65,535 is the largest 16-bit value and itself means "see the zip64 record"; 65,534 entries
    // need nothing more.
    if (entries_ >= 0xffff) addZip64End();
  }

 private:
  // Deflates `length` bytes at `data` (with Z_FINISH: what is left) into the
  // entry being written.
  void deflateInto(const char* data, std::size_t length, int mode) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(length);
    int status = Z_OK;
    // Without Z_FINISH, room left in the output means the input is used up. If the output was
    // filled exactly, one more round may produce nothing, so an empty result is skipped and
    // Z_BUF_ERROR is no failure.
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(deflated_.data());
      stream_.avail_out = static_cast<uInt>(deflated_.size());
      status = deflate(&stream_, mode);
      if (status == Z_STREAM_ERROR) fail("cannot deflate " + name_);
      const std::size_t produced = deflated_.size() - stream_.avail_out;
      if (produced > 0 &&
          zipWriteInFileInZip(zip_, deflated_.data(), static_cast<unsigned>(produced)) != ZIP_OK) {
        fail("cannot write " + name_ + " into " + path_);
      }
    } while (mode == Z_FINISH ? status != Z_STREAM_END : stream_.avail_out == 0);
  }

  // The end record counts entries in 16 bits; from 65,535 on, the count is
  // the zip64 end record's, which minizip 1.1 writes only for an archive
  // past 4 GiB. Without it every reader takes the archive for a damaged one,
  // so it is written here, where minizip left it out.
  void addZip64End() {
    Descriptor fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    struct stat info;
    unsigned char end[22];
    const off_t at = fd.get() < 0 || ::fstat(fd.get(), &info) != 0
                         ? -1
                         : info.st_size - static_cast<off_t>(sizeof end);
    // A file shorter than 22 bytes gives a negative position and ends here as well.
    if (at < 0 || ::pread(fd.get(), end, sizeof end, at) != static_cast<ssize_t>(sizeof end)) {
      keep(errno);
      fail("cannot write " + path_);
    }
    unsigned char locator[4];
    if (at >= 20 && ::pread(fd.get(), locator, sizeof locator, at - 20) == 4 &&
        std::memcmp(locator, "PK\x06\x07", 4) == 0) {
      return;  // there already
    }
    // The zip64 record starts where the old end record stood: 56 + 20 + 22 = 98 bytes replace 22,
    // so the file grows by 76.
    const std::string records = zip64EndRecords(end, static_cast<std::uint64_t>(at), entries_);
    if (records.empty()) throw ArchiveError("no end record at the end of " + path_);
    if (::pwrite(fd.get(), records.data(), records.size(), at) !=
            static_cast<ssize_t>(records.size()) ||
        fd.close() != 0) {
      keep(errno);
      fail("cannot write " + path_);
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    if (error_ != 0) throw StorageError(what + ": " + std::strerror(error_), error_);
    throw ArchiveError(what);
  }
  // Later errors are often consequences of the first, so the first stays; a code of 0 becomes EIO,
  // because 0 means no error here.
  void keep(int code) {
    if (error_ == 0) error_ = code != 0 ? code : EIO;
  }

  // minizip's file functions; the "file name" it is opened with is the writer.
  static voidpf openFile(voidpf, const void* writer, int) { return const_cast<void*>(writer); }
  static uLong readFile(voidpf, voidpf, void*, uLong) { return 0; }
  static uLong writeFile(voidpf, voidpf stream, const void* data, uLong size) {
    auto* self = static_cast<Impl*>(stream);
    const std::size_t written = std::fwrite(data, 1, size, self->file_);
    if (written != size) self->keep(errno);
    return static_cast<uLong>(written);
  }
  static ZPOS64_T tellFile(voidpf, voidpf stream) {
    auto* self = static_cast<Impl*>(stream);
    const off_t at = ::ftello(self->file_);
    if (at < 0) self->keep(errno);
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
  }
  // minizip seeks back to fill in an entry's checksum and sizes in its local header once the entry
  // has ended.
  static long seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* self = static_cast<Impl*>(stream);
    const int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                       : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                                                          : SEEK_END;
    if (::fseeko(self->file_, static_cast<off_t>(offset), whence) != 0) {
      self->keep(errno);
      return -1;
    }
    return 0;
  }
  static int closeFile(voidpf, voidpf stream) {
    auto* self = static_cast<Impl*>(stream);
    const int closed = std::fclose(self->file_);
    // fclose ends the stream even when it fails, so the pointer is cleared in both cases and the
    // destructor does not close it twice.
    self->file_ = nullptr;
    if (closed != 0) self->keep(errno);
    return closed;
  }
  static int fileError(voidpf, voidpf stream) {
    return static_cast<Impl*>(stream)->error_ != 0 ? 1 : 0;
  }

  std::string path_;
  std::vector<char> buffer_;  // stdio's
  std::vector<char> deflated_;
  // Zeroed, so that zlib uses its default allocators.
  z_stream stream_{};
  FILE* file_ = nullptr;
  zipFile zip_ = nullptr;
  // Counted by end, after minizip has accepted the entry.
  std::uint64_t entries_ = 0;
  int error_ = 0;
  // The entry being written.
  std::string name_;
  uLong crc_ = 0;
  std::uint64_t size_ = 0;
};

ZipWriter::ZipWriter(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
ZipWriter::~ZipWriter() = default;
void ZipWriter::begin(const std::string& name, std::uint64_t size, std::time_t modified) {
  impl_->begin(name, size, modified);
}
void ZipWriter::write(const char* data, std::size_t length) { impl_->write(data, length); }
void ZipWriter::end() { impl_->end(); }
void ZipWriter::close() { impl_->close(); }

}  // namespace zpx_sim

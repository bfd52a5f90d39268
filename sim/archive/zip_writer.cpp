#include "archive/zip_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "archive/file_io.h"
#include "archive/zip_directory.h"

namespace zpx_sim {
namespace {

// Entries smaller than this are stored: deflate saves next to nothing on
// them. zip stores them too.
constexpr std::uint64_t kStoredBelow = 64;
// Entries smaller than this are deflated by zlib with a window and hash
// table of their size, which it sets up in a fraction of the time libdeflate
// takes to clear its tables.
constexpr std::size_t kSmallEntry = 1024;
constexpr std::size_t kMinBlock = 64 * 1024;
// The most entries in a batch: what the writer keeps of an entry in flight
// (its name, header fields and place, about 250 bytes) stays under 1 MiB a
// batch however small the entries.
constexpr std::size_t kBatchEntries = 2048;
// The central directory is kept in chunks of this size.
constexpr std::size_t kCentralChunk = std::size_t{1} << 20;
constexpr int kSmallWindowBits = 10;
constexpr int kSmallMemLevel = 3;
constexpr int kLevel = 6;
// What the blocks in flight may take, their input and their output: 10
// blocks of 1 MiB, for at most 8 workers (a worker's block, and two more to
// read into and to write from while they deflate).
constexpr std::size_t kInFlightBytes = std::size_t{22} << 20;
// Entries of this size or more get a zip64 extra field in their local
// header: with deflate's few bytes of overhead a block, their compressed
// size might not fit in 32 bits.
constexpr std::uint64_t kZip64Entry = 0xF0000000u;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr int kUndecided = -1;

// Little-endian fields appended to a header.
void put16(std::string& to, std::uint32_t value) {
  to.push_back(static_cast<char>(value & 0xFF));
  to.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& to, std::uint32_t value) {
  put16(to, value & 0xFFFF);
  put16(to, value >> 16);
}
void put64(std::string& to, std::uint64_t value) {
  put32(to, static_cast<std::uint32_t>(value));
  put32(to, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) {
  return value >= kMax32 ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(value);
}

// A buffer whose bytes are not cleared when it grows: each byte is written
// before it is read.
class Buffer {
 public:
  char* data() const { return data_.get(); }
  void reserve(std::size_t size) {
    if (size <= capacity_) return;
    data_.reset(new char[size]);
    capacity_ = size;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// An entry from its first byte read to its last one written.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  mode_t mode = 0;
  bool blocks = false;  // split into blocks
  // kStored or kDeflated, decided by the worker of its first block; read by
  // the workers of the others, which deflate it while it is undecided.
  std::atomic<int> method{kUndecided};
  // The writer's.
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;
};

// An entry's block, or a whole entry: the `length` bytes of its task's input
// at `begin`.
struct Piece {
  std::shared_ptr<Entry> entry;
  std::size_t begin = 0;
  std::size_t length = 0;
  bool first = false;
  bool last = false;
  // The worker's: the checksum of the bytes and, when deflated, where the
  // deflated bytes are in the task's output.
  std::uint32_t crc = 0;
  bool deflated = false;
  std::size_t out = 0;
  std::size_t outLength = 0;
};

// What one hand-over to a worker holds: a block, or a batch of small entries.
struct Task {
  Buffer input;
  std::size_t used = 0;  // bytes of input
  std::vector<Piece> pieces;
  Buffer output;
  std::exception_ptr error;
  bool done = false;  // under the pool's lock
  void clear() {
    used = 0;
    pieces.clear();
    error = nullptr;
    done = false;
  }
};

// A worker's deflate state, set up once and reset for each piece.
//
// A block of an entry split into blocks is deflated by libdeflate on its
// own, as a whole deflate stream; all but the entry's last are then made to
// go on into the next: the final-block bit of the stream's last block is
// cleared and an empty stored block (the bytes a sync flush ends with) ends
// the block on a byte. The last block keeps its final-block bit, so that the
// entry's blocks together are one deflate stream. Where the last block's
// header is, zlib's inflate finds (stopping at each block boundary); that
// also checks what libdeflate made. Matches do not reach back into the
// block before: at 1 MiB a block that costs less than libdeflate gains over
// zlib (about 9% smaller output on configuration text, at a third of the
// time, the inflate included).
class Deflater {
 public:
  Deflater() : libdeflate_(libdeflate_alloc_compressor(kLevel)) {
    if (libdeflate_ == nullptr) throw std::bad_alloc();
    if (deflateInit2(&small_, kLevel, Z_DEFLATED, -kSmallWindowBits, kSmallMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      libdeflate_free_compressor(libdeflate_);
      throw std::bad_alloc();
    }
    if (inflateInit2(&scan_, -MAX_WBITS) != Z_OK) {
      deflateEnd(&small_);
      libdeflate_free_compressor(libdeflate_);
      throw std::bad_alloc();
    }
  }
  ~Deflater() {
    inflateEnd(&scan_);
    deflateEnd(&small_);
    libdeflate_free_compressor(libdeflate_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The most bytes the piece deflates to.
  std::size_t bound(const Piece& piece) {
    if (piece.first && piece.last && piece.length < kSmallEntry) {
      return deflateBound(&small_, static_cast<uLong>(piece.length));
    }
    // And the empty stored block a block that is not the last ends with.
    return libdeflate_deflate_compress_bound(libdeflate_, piece.length) + 5;
  }

  // Deflates the piece's bytes at `in` into `out` (bound() bytes); returns
  // the bytes written.
  std::size_t deflatePiece(const Piece& piece, const char* in, char* out, std::size_t room) {
    if (piece.first && piece.last && piece.length < kSmallEntry)
      return deflateSmall(piece, in, out, room);
    const std::size_t n = libdeflate_deflate_compress(libdeflate_, in, piece.length, out, room - 5);
    if (n == 0) fail(piece, "no room for the deflated bytes");
    if (piece.last) return n;
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    const auto [last, end] = lastBlock(piece, bytes, n);
    bytes[last / 8] = static_cast<unsigned char>(bytes[last / 8] & ~(1u << (last % 8)));
    // The empty stored block: its 3 header bits (all 0) after the stream's
    // end, padding to the byte, then LEN 0 and NLEN 0xFFFF.
    std::size_t size = n;
    const std::uint64_t padding = std::uint64_t{n} * 8 - end;
    if (padding > 0)
      bytes[n - 1] = static_cast<unsigned char>(bytes[n - 1] & ((1u << (8 - padding)) - 1));
    if (padding < 3) bytes[size++] = 0;
    for (const unsigned char c : {0x00, 0x00, 0xFF, 0xFF}) bytes[size++] = c;
    return size;
  }

 private:
  std::size_t deflateSmall(const Piece& piece, const char* in, char* out, std::size_t room) {
    z_stream& z = small_;
    if (deflateReset(&z) != Z_OK) fail(piece, z.msg);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(piece.length);
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(room);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail(piece, z.msg);
    return room - z.avail_out;
  }

  // The bit where the last block's header starts in the deflate stream of
  // `size` bytes at `bytes`, and the bit where that block ends.
  std::pair<std::uint64_t, std::uint64_t> lastBlock(const Piece& piece, const unsigned char* bytes,
                                                    std::size_t size) {
    if (inflateReset(&scan_) != Z_OK) fail(piece, scan_.msg);
    scan_.next_in = const_cast<Bytef*>(bytes);
    scan_.avail_in = static_cast<uInt>(size);
    std::uint64_t header = 0;
    std::optional<std::uint64_t> end;
    for (;;) {
      scan_.next_out = scratch_;
      scan_.avail_out = sizeof scratch_;
      const int status = inflate(&scan_, Z_BLOCK);
      if (status == Z_STREAM_END) {
        if (scan_.avail_in != 0 || !end) fail(piece, "an unexpected end of the deflate stream");
        return {header, *end};
      }
      if (status != Z_OK)
        fail(piece, scan_.msg == nullptr ? "a damaged deflate stream" : scan_.msg);
      // At a block boundary: where the next block's header starts, or, once
      // the last block has begun, where it ends.
      if ((scan_.data_type & 128) != 0) {
        const auto unused = static_cast<std::uint64_t>(scan_.data_type & 63);
        const std::uint64_t at = std::uint64_t{scan_.total_in} * 8 - unused;
        if ((scan_.data_type & 64) == 0) {
          header = at;
        } else {
          end = at;
        }
      }
    }
  }

  [[noreturn]] static void fail(const Piece& piece, const char* reason) {
    throw ArchiveError("cannot deflate " + piece.entry->name + ": " +
                       (reason == nullptr ? "zlib failed" : reason));
  }

  libdeflate_compressor* libdeflate_;
  z_stream small_{};  // whole entries under kSmallEntry
  z_stream scan_{};   // finds a block's last deflate block
  Bytef scratch_[16 * 1024];
};

// The DOS date and time of `when`, local time, as zip records it.
std::uint32_t dosTime(std::time_t when) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr || local.tm_year < 80) return (1 << 21) | (1 << 16);
  if (local.tm_year > 207) local.tm_year = 207;
  return static_cast<std::uint32_t>(((local.tm_year - 80) << 25) | ((local.tm_mon + 1) << 21) |
                                    (local.tm_mday << 16) | (local.tm_hour << 11) |
                                    (local.tm_min << 5) | (local.tm_sec / 2));
}

bool isAscii(const std::string& name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

}  // namespace

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// The caller's thread reads the entries into tasks, hands them to the
// workers and writes the finished ones in order; the workers only deflate.
class ZipWriter::Impl {
 public:
  Impl(const std::string& path, ZipWriterOptions options)
      : path_(path),
        options_(std::move(options)),
        file_(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
    if (file_.get() < 0) {
      throw StorageError("cannot create " + path + ": " + std::strerror(errno), errno);
    }
    options_.blockSize = std::max<std::size_t>(options_.blockSize, kMinBlock);
    const std::size_t taskBytes = 2 * options_.blockSize + 4096;
    inFlight_ = std::clamp<std::size_t>(kInFlightBytes / taskBytes, 3, 66);
    const unsigned wanted = options_.workers == 0 ? availableCores() : options_.workers;
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(wanted, inFlight_ - 2));
    inFlight_ = std::min<std::size_t>(inFlight_, workers + std::size_t{2});
    threads_.reserve(workers);
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Impl() { stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Adds an entry whose bytes `read(into, length)` gives in order.
  template <typename Read>
  void add(const std::string& name, std::uint64_t size, std::time_t modified, mode_t mode,
           Read&& read) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->size = size;
    entry->modified = modified;
    entry->mode = mode;
    const std::size_t block = options_.blockSize;
    if (size <= block) {
      const auto length = static_cast<std::size_t>(size);
      if (batch_ != nullptr &&
          (batch_->used + length > block || batch_->pieces.size() >= kBatchEntries)) {
        submit(std::move(batch_));
      }
      if (batch_ == nullptr) batch_ = task(block);
      Piece piece;
      piece.entry = std::move(entry);
      piece.begin = batch_->used;
      piece.length = length;
      piece.first = piece.last = true;
      read(batch_->input.data() + batch_->used, length);
      batch_->used += length;
      batch_->pieces.push_back(std::move(piece));
      return;
    }
    if (batch_ != nullptr) submit(std::move(batch_));
    entry->blocks = true;
    for (std::uint64_t offset = 0; offset < size;) {
      std::unique_ptr<Task> current = task(block);
      Piece piece;
      piece.entry = entry;
      piece.length = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - offset));
      piece.first = offset == 0;
      offset += piece.length;
      piece.last = offset == size;
      read(current->input.data(), piece.length);
      current->used = piece.length;
      current->pieces.push_back(std::move(piece));
      submit(std::move(current));
    }
  }

  void close() {
    if (batch_ != nullptr) submit(std::move(batch_));
    while (!flight_.empty()) writeHead();
    spare_.clear();
    const std::uint64_t directory = position_;
    std::uint64_t directorySize = 0;
    for (std::string& chunk : central_) {
      writeAll(file_.get(), chunk.data(), chunk.size(), path_);
      directorySize += chunk.size();
      std::string().swap(chunk);
    }
    position_ += directorySize;
    std::string end;
    const bool zip64 = entries_ >= kMax16 || directory >= kMax32 || directorySize >= kMax32;
    if (zip64) {
      put32(end, 0x06064b50);
      put64(end, 44);
      put16(end, (3 << 8) | 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, entries_);
      put64(end, entries_);
      put64(end, directorySize);
      put64(end, directory);
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, position_);
      put32(end, 1);
    }
    const auto count =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(entries_, std::uint64_t{kMax16}));
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, count);
    put16(end, count);
    put32(end, clamp32(directorySize));
    put32(end, clamp32(directory));
    put16(end, 0);
    writeAll(file_.get(), end.data(), end.size(), path_);
    if (file_.close() != 0) {
      throw StorageError("cannot write " + path_ + ": " + std::strerror(errno), errno);
    }
  }

 private:
  // A task with room for `bytes` of input, reused where one is spare.
  std::unique_ptr<Task> task(std::size_t bytes) {
    std::unique_ptr<Task> t;
    if (spare_.empty()) {
      t = std::make_unique<Task>();
    } else {
      t = std::move(spare_.back());
      spare_.pop_back();
    }
    t->input.reserve(bytes);
    return t;
  }

  // Hands `t` to the workers, then writes the finished tasks at the head,
  // waiting for the head while too many are in flight.
  void submit(std::unique_ptr<Task> t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(t.get());
    }
    work_.notify_one();
    flight_.push_back(std::move(t));
    while (flight_.size() >= inFlight_) writeHead();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flight_.empty() || !flight_.front()->done) break;
      }
      writeHead();
    }
  }

  // Waits for the task at the head, writes it and keeps it spare.
  void writeHead() {
    std::unique_ptr<Task> t = std::move(flight_.front());
    flight_.pop_front();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&t] { return t->done; });
    }
    if (t->error) std::rethrow_exception(t->error);
    write(*t);
    t->clear();
    spare_.push_back(std::move(t));
  }

  void work() {
    std::unique_ptr<Deflater> deflater;
    std::exception_ptr setup;
    try {
      deflater = std::make_unique<Deflater>();
    } catch (...) {
      setup = std::current_exception();
    }
    for (;;) {
      Task* t = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        t = queue_.front();
        queue_.pop_front();
      }
      std::exception_ptr error = setup;
      if (!error) {
        try {
          deflate(*t, *deflater);
        } catch (...) {
          error = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        t->error = error;
        t->done = true;
      }
      done_.notify_all();
    }
  }

  void deflate(Task& t, Deflater& deflater) {
    std::size_t room = 0;
    for (const Piece& piece : t.pieces) room += deflater.bound(piece);
    t.output.reserve(room);
    std::size_t out = 0;
    for (Piece& piece : t.pieces) {
      Entry& entry = *piece.entry;
      if (options_.beforeDeflate) options_.beforeDeflate(entry.name);
      const char* in = t.input.data() + piece.begin;
      piece.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, in, piece.length));
      if (entry.size < kStoredBelow || entry.method.load(std::memory_order_acquire) == kStored) {
        if (piece.first) entry.method.store(kStored, std::memory_order_release);
        continue;
      }
      const std::size_t bound = deflater.bound(piece);
      piece.outLength = deflater.deflatePiece(piece, in, t.output.data() + out, bound);
      piece.out = out;
      piece.deflated = true;
      out += piece.outLength;
      if (piece.first) {
        // A whole entry is stored where deflate does not shrink it; a block
        // where it saves less than 1/64, and the entry with it.
        const bool shrinks = piece.last ? piece.outLength < piece.length
                                        : piece.outLength < piece.length - piece.length / 64;
        entry.method.store(shrinks ? kDeflated : kStored, std::memory_order_release);
      }
    }
  }

  // The local header of `entry`, with what is known of it.
  std::string localHeader(const Entry& entry) const {
    const bool zip64 = entry.size >= kZip64Entry;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, zip64 ? 45 : 20);
    put16(h, isAscii(entry.name) ? 0 : 0x0800);
    put16(h, static_cast<std::uint16_t>(entry.method.load(std::memory_order_acquire)));
    put32(h, dosTime(entry.modified));
    put32(h, entry.crc);
    put32(h, zip64 ? static_cast<std::uint32_t>(kMax32) : clamp32(entry.compressed));
    put32(h, zip64 ? static_cast<std::uint32_t>(kMax32) : clamp32(entry.size));
    put16(h, static_cast<std::uint32_t>(entry.name.size()));
    put16(h, (zip64 ? 20 : 0) + 9);
    h += entry.name;
    if (zip64) {
      put16(h, 0x0001);
      put16(h, 16);
      put64(h, entry.size);
      put64(h, entry.compressed);
    }
    appendTime(h, entry);
    return h;
  }

  static void appendTime(std::string& h, const Entry& entry) {
    put16(h, 0x5455);
    put16(h, 5);
    h.push_back(1);
    put32(h, static_cast<std::uint32_t>(std::clamp<std::time_t>(entry.modified, 0, kMax32)));
  }

  void appendCentral(const Entry& entry) {
    std::string zip64;
    if (entry.size >= kMax32) put64(zip64, entry.size);
    if (entry.compressed >= kMax32) put64(zip64, entry.compressed);
    if (entry.offset >= kMax32) put64(zip64, entry.offset);
    const std::uint16_t version = !zip64.empty() || entry.size >= kZip64Entry ? 45 : 20;
    const std::size_t record = 46 + entry.name.size() + 28 + 9;
    if (central_.empty() || central_.back().size() + record > kCentralChunk) {
      central_.emplace_back();
      central_.back().reserve(kCentralChunk);
    }
    std::string& h = central_.back();
    put32(h, 0x02014b50);
    put16(h, (3 << 8) | version);
    put16(h, version);
    put16(h, isAscii(entry.name) ? 0 : 0x0800);
    put16(h, static_cast<std::uint16_t>(entry.method.load(std::memory_order_acquire)));
    put32(h, dosTime(entry.modified));
    put32(h, entry.crc);
    put32(h, clamp32(entry.compressed));
    put32(h, clamp32(entry.size));
    put16(h, static_cast<std::uint32_t>(entry.name.size()));
    put16(h, static_cast<std::uint32_t>((zip64.empty() ? 0 : 4 + zip64.size()) + 9));
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, static_cast<std::uint32_t>(S_IFREG | (entry.mode & 07777)) << 16);
    put32(h, clamp32(entry.offset));
    h += entry.name;
    if (!zip64.empty()) {
      put16(h, 0x0001);
      put16(h, static_cast<std::uint32_t>(zip64.size()));
      h += zip64;
    }
    appendTime(h, entry);
    ++entries_;
  }

  // Writes a finished task's pieces: local headers, bytes, and for an entry
  // split into blocks its local header again once its checksum and size are
  // known.
  void write(Task& t) {
    struct Part {
      bool header;  // in headers, else at `data`
      const char* data;
      std::size_t at, length;
    };
    std::string headers;
    std::vector<Part> parts;
    std::vector<const Entry*> patches;
    std::uint64_t position = position_;
    for (const Piece& piece : t.pieces) {
      Entry& entry = *piece.entry;
      const bool stored = entry.method.load(std::memory_order_acquire) == kStored;
      const std::size_t length = stored ? piece.length : piece.outLength;
      if (!stored && !piece.deflated) throw ArchiveError("cannot deflate " + entry.name);
      entry.crc = piece.first ? piece.crc
                              : static_cast<std::uint32_t>(crc32_combine(
                                    entry.crc, piece.crc, static_cast<z_off_t>(piece.length)));
      entry.compressed += length;
      if (piece.first) {
        entry.offset = position;
        const std::string header = localHeader(entry);
        parts.push_back(Part{true, nullptr, headers.size(), header.size()});
        headers += header;
        position += header.size();
      }
      parts.push_back(Part{
          false, stored ? t.input.data() + piece.begin : t.output.data() + piece.out, 0, length});
      position += length;
      if (piece.last) {
        if (entry.blocks) patches.push_back(&entry);
        appendCentral(entry);
      }
    }
    std::vector<struct iovec> vectors;
    vectors.reserve(parts.size());
    for (const Part& part : parts) {
      if (part.length == 0) continue;
      const char* data = part.header ? headers.data() + part.at : part.data;
      vectors.push_back(iovec{const_cast<char*>(data), part.length});
    }
    writeVectors(vectors);
    position_ = position;
    for (const Entry* entry : patches) {
      const std::string header = localHeader(*entry);
      std::size_t done = 0;
      while (done < header.size()) {
        const ssize_t n = sys::pwrite(file_.get(), header.data() + done, header.size() - done,
                                      static_cast<off_t>(entry->offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw StorageError("cannot write " + path_ + ": " + std::strerror(errno), errno);
        done += static_cast<std::size_t>(n);
      }
    }
  }

  void writeVectors(std::vector<struct iovec>& vectors) {
    std::size_t next = 0;
    while (next < vectors.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
      const ssize_t n = sys::writev(file_.get(), vectors.data() + next, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw StorageError("cannot write " + path_ + ": " + std::strerror(errno), errno);
      // Past what was written whole; into the part written in part.
      auto left = static_cast<std::size_t>(n);
      while (next < vectors.size() && left >= vectors[next].iov_len) {
        left -= vectors[next].iov_len;
        ++next;
      }
      if (left > 0) {
        vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + left;
        vectors[next].iov_len -= left;
      }
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  std::string path_;
  ZipWriterOptions options_;
  Descriptor file_;
  std::size_t inFlight_ = 2;  // the most tasks handed over and not written
  std::uint64_t position_ = 0;
  std::uint64_t entries_ = 0;
  // The central directory, written at the end, in chunks: a string grown
  // to its size would hold it twice while it grows.
  std::vector<std::string> central_;
  std::unique_ptr<Task> batch_;               // the small entries not yet handed over
  std::deque<std::unique_ptr<Task>> flight_;  // handed over, in the archive's order
  std::vector<std::unique_ptr<Task>> spare_;

  std::mutex mutex_;
  std::condition_variable work_;  // a task queued, or stopping
  std::condition_variable done_;  // a task finished
  std::deque<Task*> queue_;       // not yet taken by a worker
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace {

// Reads `length` bytes of `fd` into `into`, whole.
void readWhole(int fd, const std::string& origin, std::uint64_t size, char* into,
               std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::read(fd, into, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StorageError("cannot read " + origin + ": " + std::strerror(errno), errno);
    if (n == 0) {
      throw StorageError("cannot read " + origin + ": it holds less than its " +
                             std::to_string(size) + " bytes (it changed while it was read)",
                         EIO);
    }
    into += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

ZipWriter::ZipWriter(const std::string& path, ZipWriterOptions options)
    : impl_(std::make_unique<Impl>(path, std::move(options))) {}
ZipWriter::~ZipWriter() = default;

void ZipWriter::addFile(const std::string& name, int fd, const std::string& origin,
                        std::uint64_t size, std::time_t modified, mode_t mode) {
  impl_->add(name, size, modified, mode,
             [&](char* into, std::size_t length) { readWhole(fd, origin, size, into, length); });
}

void ZipWriter::addBytes(const std::string& name, const std::string& bytes, std::time_t modified,
                         mode_t mode) {
  std::size_t at = 0;
  impl_->add(name, bytes.size(), modified, mode, [&](char* into, std::size_t length) {
    std::memcpy(into, bytes.data() + at, length);
    at += length;
  });
}

void ZipWriter::close() { impl_->close(); }
unsigned ZipWriter::workers() const { return impl_->workers(); }

}  // namespace zpx_sim

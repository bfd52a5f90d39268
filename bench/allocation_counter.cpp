// The counting global operator new and its matching deletes. They must be
// visible to the shared libraries loaded into the process (the platform
// stand-ins, spdlog, fmt), so they are exported despite hidden visibility.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialized, so it is ready for allocations made by other static initializers, before
// main. Relaxed order is enough: the counter publishes no other data.
std::atomic<std::uint64_t> g_allocations{0};

// Counts the request before trying it, so a failed one is counted too.
void* allocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here; asking for one byte gives a
  // zero-size new a pointer of its own.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The rounding is up to the next multiple: 100 bytes at alignment 64 give (100 + 63) / 64 * 64 =
// 128. A size of 0 rounds to 0 and is replaced by one full alignment unit.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace zpx_bench {

// Counts made by another thread are certain to be included only once that thread's work is ordered
// before this call, for example by a join.
std::uint64_t allocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace zpx_bench

#define ZPX_BENCH_EXPORT __attribute__((visibility("default")))

// Each form calls its helper directly, not another operator new, so one request adds exactly one.
ZPX_BENCH_EXPORT void* operator new(std::size_t size) { return allocate(size); }
ZPX_BENCH_EXPORT void* operator new[](std::size_t size) { return allocate(size); }
// The exception must be caught here: leaving a noexcept function, it would end the process.
ZPX_BENCH_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
ZPX_BENCH_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
ZPX_BENCH_EXPORT void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
ZPX_BENCH_EXPORT void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
ZPX_BENCH_EXPORT void* operator new(std::size_t size, std::align_val_t alignment,
                                    const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
ZPX_BENCH_EXPORT void* operator new[](std::size_t size, std::align_val_t alignment,
                                      const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Memory from both malloc and aligned_alloc is released with free, so the forms below can ignore
// size and alignment. Null is accepted. The counter is left alone: it tallies allocations made,
// not blocks still held.
ZPX_BENCH_EXPORT void operator delete(void* p) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
ZPX_BENCH_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
ZPX_BENCH_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
ZPX_BENCH_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
ZPX_BENCH_EXPORT void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

// The one entry point every fuzz target defines. libFuzzer calls it with each
// input; regression_main.cpp calls it with each file of a committed corpus.
// A target reports a broken promise by aborting (fuzzCheck), never by
// returning a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Aborts with `what` when `condition` does not hold.
inline void fuzzCheck(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

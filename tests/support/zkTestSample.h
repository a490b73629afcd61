// How much of a long case table one run visits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "zkllTypes.h"  // ZK_ADDRESS_SANITIZER

// The stride at which a long case table (every byte of a stream, every
// random input of a series) is visited: every point in an optimised build,
// every `sanitizerStride`-th under the sanitizers, where a point costs ten
// to a hundred times as much. The test command runs the unit in both trees
// (cmake/ZelkorOptimisedTests.cmake), so the optimised run covers the whole
// table and the sanitized run still passes through every kind of point.
// ZK_TEST_SAMPLE=<n> sets the stride in any build (1: every point, e.g. to
// run a sanitizer tree's tables whole by hand).
inline uint64_t zkTestSampleStride(uint64_t sanitizerStride) {
  if (const char* text = std::getenv("ZK_TEST_SAMPLE"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long stride = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || stride == 0) {
      throw std::invalid_argument("ZK_TEST_SAMPLE must be a positive whole number, not \"" + std::string(text) + "\"");
    }
    return stride;
  }
#ifdef ZK_ADDRESS_SANITIZER
  return sanitizerStride;
#else
  static_cast<void>(sanitizerStride);
  return 1;
#endif
}

// The size of a workload that only grows one case (a longer BLOB, more
// records in a bulk build): `full` in an optimised build, `full / divisor`
// under the sanitizers, at least `minimum`. ZK_TEST_SAMPLE=<n> divides by n
// in any build, as it sets the stride above.
inline uint64_t zkTestSampleSize(uint64_t full, uint64_t sanitizerDivisor, uint64_t minimum = 1) {
  const uint64_t size = full / zkTestSampleStride(sanitizerDivisor);
  return size < minimum ? minimum : size;
}

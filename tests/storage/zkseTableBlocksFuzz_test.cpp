// The fuzz entry over the data blocks of a workload table (records, heaps,
// BLOB items, index nodes) in both layouts, over seeded patch lists: each
// input may end only with engine errors, and the checker must account for
// every read that gives other data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "zkseStorageFuzzEntries.h"
#include "zksrStorageTestSupport.h"

namespace {

TEST(TableBlocksFuzz, PatchedDataBlocksFailCleanlyOrAreFlagged) {
  TzkStorageUnits units;
#if defined(ZK_ADDRESS_SANITIZER)
  const int iterations = 40;
#else
  const int iterations = 600;
#endif
  std::mt19937 rng(4711);
  // The unpatched tables, with and without changes.
  for (uint8_t control = 0; control < 4; ++control) ASSERT_NO_THROW(zkTableBlocksFuzzEntry(&control, 1));
  for (int i = 0; i < iterations; ++i) {
    std::vector<uint8_t> input{static_cast<uint8_t>(rng() % 4)};
    const int patches = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < patches; ++p) {
      const uint8_t kind = static_cast<uint8_t>(1 + rng() % 4);  // a data block kind
      const uint8_t n = static_cast<uint8_t>(rng() % 4);        // 1..4 bytes
      input.insert(input.end(), {kind, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng() % 16), n});
      for (int b = 0; b <= n; ++b) input.push_back(static_cast<uint8_t>(rng()));
    }
    ASSERT_NO_THROW(zkTableBlocksFuzzEntry(input.data(), input.size())) << "iteration " << i;
  }
  RecordProperty("iterations", iterations);
}

}  // namespace

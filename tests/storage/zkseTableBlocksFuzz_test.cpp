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

// Inputs the fuzzer found (also in the kept corpus).
TEST(TableBlocksFuzz, FoundInputsFailCleanlyOrAreFlagged) {
  TzkStorageUnits units;
  const std::vector<std::vector<uint8_t>> inputs = {
      // A BLOB data byte changed, and a byte of block 1 changed by one patch
      // and put back by a later one: payload-only damage.
      {0xfa, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x45, 0x41, 0x44,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5a, 0x74, 0x6b},
      // The length byte of a short BLOB item shrunk over its data bytes.
      {0x45, 0x03, 0x00, 0xdd, 0x03, 0xfe, 0x00, 0x01},
      // The segment length of a BLOB's root leaf shrunk by 768 in place.
      {0xf7, 0xff, 0x2c, 0xad, 0x07, 0x00, 0x00, 0xff, 0xe3, 0x02},
      // A simple BLOB's length and byte count both set to 0 (it reads as
      // empty; only the bytes left past the count show the damage).
      {0x00, 0x03, 0x04, 0x15, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f},
      // A BLOB field whose number names no block (-1): no chain to walk.
      {0x52, 0x65, 0x5a, 0x4b, 0x21, 0x31, 0xff, 0xe6, 0xff, 0xff, 0xff, 0xff},
  };
  for (size_t i = 0; i < inputs.size(); ++i)
    ASSERT_NO_THROW(zkTableBlocksFuzzEntry(inputs[i].data(), inputs[i].size())) << "input " << i;
}

}  // namespace

// The single durable commit as the disk sees it: the journal checksum
// (the processor's instruction against the portable table and published
// check values), what a steady stream of one-record commits costs in
// file-system operations, and that it stays recoverable.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksrFaultFileSystem.h"
#include "zkseJournalEngine.h"
#include "zkseJournalTestSupport.h"
#include "zksrStartupInternal.h"

namespace {

// CRC-32C bit by bit, straight from the definition (reflected polynomial
// 0x82F63B78, initial value and final xor 0xFFFFFFFF).
uint32_t ReferenceCrc32c(uint32_t crc, const uint8_t* data, size_t count) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

TEST(JournalChecksum, PublishedCheckValues) {
  const struct {
    std::vector<uint8_t> Data;
    uint32_t Crc;
  } cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {{}, 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zkJournalChecksum(0, c.Data.data(), c.Data.size()), c.Crc);
    EXPECT_EQ(zkJournalChecksumPortable(0, c.Data.data(), c.Data.size()), c.Crc);
  }
}

// Every length around the 8-byte steps, at every alignment, whole and
// continued from a split point, gives the definition's value; so journals
// written on a machine with the instruction are read on one without it and
// the other way round.
TEST(JournalChecksum, InstructionAndTableAgreeAtEveryLengthAlignmentAndSplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(4096 + 64);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                          size_t{63}, size_t{268}, size_t{4096 + 268 - 300}, size_t{4096 + 3}}) {
      const uint8_t* p = buffer.data() + offset;
      const uint32_t expected = ReferenceCrc32c(0, p, length);
      EXPECT_EQ(zkJournalChecksum(0, p, length), expected) << offset << " " << length;
      EXPECT_EQ(zkJournalChecksumPortable(0, p, length), expected) << offset << " " << length;
      for (size_t split : {size_t{1}, size_t{5}, length / 2}) {
        if (split > length) continue;
        EXPECT_EQ(zkJournalChecksum(zkJournalChecksumPortable(0, p, split), p + split, length - split), expected);
        EXPECT_EQ(zkJournalChecksumPortable(zkJournalChecksum(0, p, split), p + split, length - split), expected);
      }
    }
  }
}

}  // namespace

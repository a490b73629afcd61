// The non-fragmenting block heap on plain block buffers: the layout cases,
// segment numbering, compaction, errors, a randomized run against a model
// with an independent checker of the block format, and damaged blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "zkllTypes.h"
#include "zkseBlockHeapEngineNonfragmenting.h"
#include "zkseTableFileTestSupport.h"
#include "zkTestSample.h"

namespace {

// The heap may use 4092 bytes of a block. The fixture's buffer is 4 bytes longer, to show writes
// past that size.
constexpr int32_t kUsable = 4092;
constexpr uint16_t kHeader = 16;

struct TzkNotice {
  uint16_t Live = 0;
  uint16_t Reusable = 0;
  uint16_t FreeArea = 0;
  int Count = 0;
};

// Keeps only the latest report, so a test compares it right after the call that caused it.
class TzkRecordingOwner : public IzkBlockHeapOwner {
 public:
  void BlockChanged(uint8_t*, uint16_t live, uint16_t reusable, uint16_t freeArea) override {
    last.Live = live;
    last.Reusable = reusable;
    last.FreeArea = freeArea;
    ++last.Count;
  }
  TzkNotice last;
};

// Reads a block by the format alone and checks every invariant; returns
// the live segments (number -> bytes).
std::map<uint32_t, std::vector<uint8_t>> CheckBlock(const uint8_t* b, uint32_t u, uint32_t p) {
  std::map<uint32_t, std::vector<uint8_t>> live;
  // The directory grows down from the block's end. The last word is the entry count c, before it
  // come the first reusable number and the reusable byte count, then entry k at u - 6 - 2k, and
  // below the last entry the offset of the free area.
  const uint32_t c = zkLoadLE16(b + u - 2);
  EXPECT_LE(8 + 2 * c + p, u);
  // Each new entry moves this word down by two bytes. With u = 4092 it lies at 4084 in an empty
  // block and at 4082 with one entry.
  const uint32_t w = u - 8 - 2 * c;
  const uint32_t x = zkLoadLE16(b + w);
  std::vector<std::pair<uint32_t, uint32_t>> used;  // [start, end)
  // Offset 0 means there is no free area. Otherwise the area starts with the size s of the largest
  // segment it can take; the 4 bytes beyond s are room for that segment's length word and a new
  // directory entry. Empty block: 20 + 4060 + 4 = 4084.
  if (x != 0) {
    const uint32_t s = zkLoadLE16(b + x);
    EXPECT_EQ(x % 4, 0u);
    EXPECT_GE(x, p);
    EXPECT_EQ(x + s + 4, w) << "the free area must end at the free-area word";
    used.push_back({x, w});
  }
  std::vector<uint32_t> reusable;
  for (uint32_t k = 1; k <= c; ++k) {
    const uint16_t e = zkLoadLE16(b + u - 6 - 2 * k);
    // Segments start at multiples of four, which leaves the two low bits of an entry for a tag.
    // Tag 0 makes the entry itself the segment's offset.
    switch (e & 3) {
      case 0: {
        const uint32_t len = zkLoadLE16(b + e);
        EXPECT_GE(e, p);
        EXPECT_LE(e + 2 + len, w) << "segment " << k << " reaches into the directory";
        used.push_back({e, e + 2 + len});
        live[k] = std::vector<uint8_t>(b + e + 2, b + e + 2 + len);
        break;
      }
      // The segment is deleted, but its number is not reusable yet, so it belongs neither to the
      // live segments nor to the chain.
      case 1:
        break;
      case 2:
        reusable.push_back(k);
        break;
      default:
        ADD_FAILURE() << "entry " << k << " has tag 11";
    }
  }
  // Once sorted by start, comparing neighbours is enough to find any overlap. Gaps are allowed,
  // because deleted segments leave them until the block is compacted.
  std::sort(used.begin(), used.end());
  for (size_t i = 1; i < used.size(); ++i) EXPECT_LE(used[i - 1].second, used[i].first) << "overlapping regions";
  EXPECT_EQ(zkLoadLE16(b + p - 4), live.size()) << "live segment count";
  // The reusable chain holds exactly the reusable entries, ascending.
  std::vector<uint32_t> chain;
  // A chain that runs in a circle stops after c + 1 numbers and then fails the comparison, as it
  // is longer than the list of reusable entries can be.
  for (uint32_t k = zkLoadLE16(b + u - 4); k != 0 && chain.size() <= c;) {
    chain.push_back(k);
    const uint16_t e = zkLoadLE16(b + u - 6 - 2 * k);
    EXPECT_EQ(e & 3, 2);
    // The upper 14 bits of a reusable entry name the next reusable number, and 0 ends the chain.
    k = e >> 2;
  }
  EXPECT_EQ(chain, reusable);
  return live;
}

class BlockHeapTest : public ::testing::Test {
 protected:
  // Filling the buffer with 0xEE before InitBlock gives the 4 bytes behind the usable size a known
  // value that must survive.
  BlockHeapTest() : engine_(nullptr, kHeader, kUsable), block_(kUsable + 4, 0xEE) {
    engine_.SetOwner(&owner_);
    zkStoreLE32(block_.data() + 4, 77);
    engine_.InitBlock(block_.data());
  }
  uint8_t* B() { return block_.data(); }
  // Returns the new segment's number, or 0 if there is no room; numbers start at 1, so 0 is free
  // for that. Every byte is filled, so segments that overlap would spoil each other's content.
  uint32_t Alloc(uint16_t size, uint8_t fill) {
    uint32_t n = 0;
    uint8_t* data = engine_.AllocSegment(B(), size, n);
    if (!data) return 0;
    std::memset(data, fill, size);
    return n;
  }
  std::map<uint32_t, std::vector<uint8_t>> Check() {
    return CheckBlock(B(), kUsable, engine_.GetSegmentAreaStart());
  }

  // Declared before engine_ and so destroyed after it, since the engine is given its address.
  TzkRecordingOwner owner_;
  TzkNonfragmentingBlockHeapEngine engine_;
  std::vector<uint8_t> block_;
};

TEST_F(BlockHeapTest, EmptyBlockGeometryAndTheWholeFreeArea) {
  EXPECT_EQ(engine_.GetSegmentAreaStart(), 20);
  // 4092 usable bytes less 20 before the segment area, 8 of trailer words, 2 for the directory
  // entry and 2 for the length word leave 4060.
  EXPECT_EQ(engine_.GetMaxSegmentSize(), 4060);
  EXPECT_EQ(engine_.GetFreeSpace(B()), 4060);
  EXPECT_EQ(TzkNonfragmentingBlockHeapEngine(nullptr, 24, kUsable).GetSegmentAreaStart(), 28);
  // The segment takes bytes 20 to 4082 with its length word, which is exactly where the free-area
  // word moves with one entry.
  EXPECT_EQ(Alloc(4060, 1), 1u);
  EXPECT_EQ(engine_.GetFreeSpace(B()), 0);
  EXPECT_EQ(Alloc(1, 2), 0u);
  EXPECT_EQ(block_[kUsable], 0xEE) << "nothing is written past the usable size";
  Check();
}

TEST_F(BlockHeapTest, RegionsAreRoundedToFourBytes) {
  // The region is the size plus the 2-byte length word, rounded up: 2 bytes give 4, 3 bytes give 5
  // and so 8.
  struct {
    uint16_t size;
    uint32_t region;
  } const cases[] = {{1, 4}, {2, 4}, {3, 8}, {6, 8}, {7, 12}};
  for (const auto& c : cases) {
    // A fresh block for each size, so the number is 1 every time and no earlier rounding counts.
    engine_.InitBlock(B());
    const uint16_t before = engine_.GetFreeSpace(B());
    ASSERT_EQ(Alloc(c.size, 1), 1u);
    // The region and the new directory entry (2 bytes) leave the free area.
    EXPECT_EQ(before - engine_.GetFreeSpace(B()), c.region + 2) << c.size;
    EXPECT_EQ(owner_.last.Live, 1);
    EXPECT_EQ(owner_.last.FreeArea, engine_.GetFreeSpace(B()));
  }
}

TEST_F(BlockHeapTest, NumbersAreReusedOnlyAfterCompaction) {
  ASSERT_EQ(Alloc(100, 1), 1u);
  ASSERT_EQ(Alloc(100, 2), 2u);
  ASSERT_EQ(Alloc(100, 3), 3u);
  engine_.DeleteSegment(B(), 2);
  // Number 2 is deleted but not reusable before a compaction, so the directory grows instead.
  EXPECT_EQ(Alloc(100, 4), 4u);
  // Fill the rest, so the next placement needs the reusable bytes.
  const uint16_t rest = engine_.GetFreeSpace(B());
  ASSERT_GT(rest, 104);
  // The free space counts the 104 bytes of deleted segment 2 as well. Without them the rest is the
  // size the free area can take, so the filler uses it up completely.
  const uint32_t filler = Alloc(static_cast<uint16_t>(rest - 104), 5);
  ASSERT_NE(filler, 0u);
  // Compaction regains the 104 bytes. After the padding behind the filler and the 4 bytes kept
  // aside, the new free area takes up to 98 bytes, enough for 90.
  EXPECT_EQ(Alloc(90, 6), 2u) << "compaction makes number 2 reusable";
  auto live = Check();
  EXPECT_EQ(live.size(), 5u);
  EXPECT_EQ(live[1], std::vector<uint8_t>(100, 1));
  EXPECT_EQ(live[3], std::vector<uint8_t>(100, 3));
  EXPECT_EQ(live[4], std::vector<uint8_t>(100, 4));
  EXPECT_EQ(live[2], std::vector<uint8_t>(90, 6));
}

TEST_F(BlockHeapTest, DeletingEverythingAndCompactingEmptiesTheBlock) {
  ASSERT_EQ(Alloc(4060, 1), 1u);
  engine_.DeleteSegment(B(), 1);
  EXPECT_EQ(owner_.last.Live, 0);
  // The first segment left no free area, so this placement has to compact. Without compaction the
  // number would be 2.
  EXPECT_EQ(Alloc(100, 2), 1u) << "the directory was emptied (c = 0)";
  EXPECT_EQ(zkLoadLE16(B() + kUsable - 2), 1);
  EXPECT_EQ(engine_.GetFreeSpace(B()), 4060 - 104 - 2);
  Check();
}

TEST_F(BlockHeapTest, CompactionThatLeavesNoFreeAreaAnswersNoRoom) {
  // Two bytes asked, four reusable bytes, no gap: the estimate says yes,
  // the packed block has no free area.
  ASSERT_EQ(Alloc(2, 1), 1u);
  // Segment 1 covers bytes 20 to 24, and this one, with its length word, 24 to 4080. That is where
  // the free-area word lies with two entries, so nothing remains between them.
  ASSERT_EQ(Alloc(4054, 2), 2u);
  ASSERT_EQ(zkLoadLE16(B() + kUsable - 8 - 4), 0) << "no free area";
  engine_.DeleteSegment(B(), 1);
  ASSERT_EQ(zkLoadLE16(B() + kUsable - 6), 4) << "four reusable bytes";
  // Starts at a value other than 0, so the check below shows that the failed call itself sets the
  // number to 0.
  uint32_t n = 99;
  // Packing moves segment 2 down to 20 and leaves bytes 4076 to 4080 open. A free area needs those
  // 4 bytes for the length word and the entry alone, so no byte is left for data.
  EXPECT_EQ(engine_.AllocSegment(B(), 2, n), nullptr);
  EXPECT_EQ(n, 0u);
  auto live = Check();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[2], std::vector<uint8_t>(4054, 2));
  EXPECT_EQ(engine_.GetFreeSpace(B()), 0);
  EXPECT_EQ(owner_.last.Reusable, 0) << "the owner hears the compacted state";
}

TEST_F(BlockHeapTest, SegmentNumberErrors) {
  ASSERT_EQ(Alloc(10, 1), 1u);
  ASSERT_EQ(Alloc(10, 2), 2u);
  // Leaves entry 1 in the directory as deleted, while 3 lies beyond its count; the two cases raise
  // different errors.
  engine_.DeleteSegment(B(), 1);
  uint16_t length = 0;
  std::string message;
  struct {
    std::function<void()> op;
    TzkErrorCode code;
    const char* text;
  } const cases[] = {
      {[&] { engine_.GetSegment(B(), 1, length); }, zkErrSegmentDeleted, "segment deleted (1)"},
      {[&] { engine_.GetSegment(B(), 0, length); }, zkErrInvalidSegment, "invalid segment number (0)"},
      {[&] { engine_.GetSegment(B(), 3, length); }, zkErrInvalidSegment, "invalid segment number (3)"},
      {[&] { engine_.DeleteSegment(B(), 1); }, zkErrSegmentDeleted, "segment already deleted (1)"},
      {[&] { engine_.ResizeSegment(B(), 5, 1); }, zkErrSegmentDeleted, "segment deleted (1)"},
  };
  // The message is compared as well, because several cases share a code and differ only in the
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(zkErrorCodeOf(c.op, &message), c.code) << c.text;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
  uint32_t n = 0;
  // Starting from 0, the walk must pass over deleted number 1 and deliver segment 2.
  EXPECT_EQ(engine_.NextSegment(B(), n, length), engine_.GetSegment(B(), 2, length));
  EXPECT_EQ(n, 2u);
  // A start far beyond the directory is allowed and begins at the last live segment. Below 2 there
  // is only the deleted number, so the second call ends the walk.
  n = 1000;
  EXPECT_NE(engine_.PriorSegment(B(), n, length), nullptr);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(engine_.PriorSegment(B(), n, length), nullptr);
}

TEST_F(BlockHeapTest, ResizeKeepsBytesAndZeroesTheGrowth) {
  ASSERT_EQ(Alloc(10, 1), 1u);
  ASSERT_EQ(Alloc(10, 2), 2u);
  // Grows 1 by moving it to the free area, then 2 in place into the area.
  uint8_t* d = engine_.ResizeSegment(B(), 40, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 10), std::vector<uint8_t>(10, 1));
  EXPECT_EQ(std::vector<uint8_t>(d + 10, d + 40), std::vector<uint8_t>(30, 0));
  // Segment 2 goes from 10 bytes to 3 here and must keep its first three.
  d = engine_.ResizeSegment(B(), 3, 2);
  ASSERT_NE(d, nullptr);
  auto live = Check();
  EXPECT_EQ(live[2], std::vector<uint8_t>(3, 2));
  EXPECT_EQ(live[1].size(), 40u);
  // Too large for the block: nothing changes.
  const std::vector<uint8_t> before = block_;
  // 4070 is more than the 4060 bytes even an empty block can take. The whole buffer is compared,
  // so a compaction before the refusal would be noticed too.
  EXPECT_EQ(engine_.ResizeSegment(B(), 4070, 2), nullptr);
  EXPECT_EQ(block_, before);
}

// Random placements, resizes and deletes against a model, with the format
// checked after every step.
TEST(BlockHeapRandom, ModelRunsWithTheChecker) {
  constexpr int kSteps = 20000;
  const uint64_t checkStride = zkTestSampleStride(4);
  // The two header sizes put the segment area at 20 and at 28, so a start that is fixed in the
  // code would show.
  for (const uint16_t header : {uint16_t{16}, uint16_t{24}}) {
    TzkRecordingOwner owner;
    TzkNonfragmentingBlockHeapEngine engine(nullptr, header, kUsable);
    engine.SetOwner(&owner);
    // Exactly the usable size, with no spare bytes, so a sanitizer can notice an access behind it.
    std::vector<uint8_t> block(kUsable, 0);
    engine.InitBlock(block.data());
    std::map<uint32_t, std::vector<uint8_t>> model;
    std::mt19937 rng(header * 7919u);
    for (int step = 0; step < kSteps; ++step) {
      // Half of the steps place a segment, three in ten delete one and two in ten resize one; an
      // empty model forces a placement.
      const int op = rng() % 10;
      if (op < 5 || model.empty()) {
        const uint16_t size = static_cast<uint16_t>(rng() % (rng() % 4 == 0 ? 1500 : 120) + 1);
        // Reads the free area's size from the raw block before the call. If it holds the size, the
        // placement must succeed; if not, compaction may still make room, so either answer is
        // accepted.
        const uint32_t freeWord = kUsable - 8 - 2u * zkLoadLE16(block.data() + kUsable - 2);
        const uint32_t freeOffset = zkLoadLE16(block.data() + freeWord);
        const uint32_t freeArea = freeOffset != 0 ? zkLoadLE16(block.data() + freeOffset) : 0;
        uint32_t n = 0;
        uint8_t* data = engine.AllocSegment(block.data(), size, n);
        if (freeArea >= size) {
          ASSERT_NE(data, nullptr) << "a free area that holds the size must take it";
        }
        if (data) {
          // A number still in use must not be given out again.
          ASSERT_EQ(model.count(n), 0u);
          std::vector<uint8_t> bytes(size);
          for (auto& v : bytes) v = static_cast<uint8_t>(rng());
          std::memcpy(data, bytes.data(), size);
          model[n] = bytes;
        }
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        if (op < 8) {
          // The engine is called first, because erasing the entry makes the iterator invalid.
          engine.DeleteSegment(block.data(), it->first);
          model.erase(it);
        } else {
          const uint16_t size = static_cast<uint16_t>(rng() % 600 + 1);
          uint8_t* data = engine.ResizeSegment(block.data(), size, it->first);
          // A null result leaves the model as it is, so the next comparison also checks that a
          // refused resize lost nothing.
          if (data) {
            it->second.resize(size, 0);
            ASSERT_EQ(std::vector<uint8_t>(data, data + size), it->second) << "old bytes kept, growth zero";
            // Every byte changes after a resize, so a directory entry still leading to an old copy
            // would show wrong content.
            for (auto& v : it->second) v = static_cast<uint8_t>(v + 1);
            std::memcpy(data, it->second.data(), size);
          }
        }
      }
      // The whole block against the model after every step; under the
      // sanitizers after every fourth (and the last).
      if (static_cast<uint64_t>(step) % checkStride != 0 && step + 1 != kSteps) continue;
      const auto live = CheckBlock(block.data(), kUsable, engine.GetSegmentAreaStart());
      ASSERT_EQ(live, model) << "step " << step;
      ASSERT_EQ(owner.last.Live, model.size());
      ASSERT_EQ(engine.GetFreeSpace(block.data()), owner.last.Reusable + owner.last.FreeArea);
      // The checker's expectations do not stop the test by themselves; this ends the run at the
      // first bad block instead of repeating the failure for thousands of steps.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Damaged blocks: every operation raises a coded error or answers, never
// reads or writes outside the block.
TEST(BlockHeapDamaged, RandomBytesNeverEscapeTheBlock) {
  TzkNonfragmentingBlockHeapEngine engine(nullptr, kHeader, kUsable);
  std::mt19937 rng(4711);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> block(kUsable);
    engine.InitBlock(block.data());
    // Twelve segments of up to 300 bytes always fit: at most 12 * 304 bytes of regions and 24 of
    // directory entries.
    for (uint32_t k = 0; k < 12; ++k) {
      uint32_t n = 0;
      uint8_t* d = engine.AllocSegment(block.data(), static_cast<uint16_t>(rng() % 300 + 1), n);
      if (d) d[0] = 1;
    }
    // Damage a few bytes of the trailer, the directory or the segments.
    for (int hits = 0; hits < 3; ++hits) {
      // A third of the hits go to the last 40 bytes, which cover the trailer words and all twelve
      // entries; evenly spread hits would seldom reach them.
      const uint32_t at = rng() % 3 == 0 ? kUsable - 1 - rng() % 40 : rng() % kUsable;
      block[at] = static_cast<uint8_t>(rng());
    }
    // Code 0 means the operation gave an answer. Any error other than these three fails the test.
    auto attempt = [&](const std::function<void()>& op) {
      const TzkErrorCode code = zkErrorCodeOf(op);
      EXPECT_TRUE(code == 0 || code == zkErrFileCorrupt || code == zkErrInvalidSegment ||
                  code == zkErrSegmentDeleted)
          << code;
    };
    uint16_t length = 0;
    // Numbers 0 and 13 lie outside the twelve entries made above. The operations share one damaged
    // block, so later ones also meet what earlier ones left behind.
    for (uint32_t seg = 0; seg < 14; ++seg) {
      attempt([&] {
        // Touches the last byte of the returned segment without changing its value, so a length
        // that reaches outside the buffer leads to an access there. Length 0 uses the first byte.
        if (uint8_t* d = engine.GetSegment(block.data(), seg, length)) d[length ? length - 1 : 0] ^= 0;
      });
      attempt([&] { engine.ResizeSegment(block.data(), static_cast<uint16_t>(rng() % 500), seg); });
      attempt([&] {
        uint32_t n = 0;
        engine.AllocSegment(block.data(), static_cast<uint16_t>(rng() % 200 + 1), n);
      });
      attempt([&] { engine.DeleteSegment(block.data(), seg); });
    }
    attempt([&] {
      uint32_t n = 0;
      // The walk must also come to an end on a damaged directory, by a null result or an error.
      while (engine.NextSegment(block.data(), n, length)) {
      }
    });
    attempt([&] { engine.GetFreeSpace(block.data()); });
  }
}

}  // namespace

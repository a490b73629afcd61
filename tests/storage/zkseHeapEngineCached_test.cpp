// The cached heap: the first allocation, giving blocks back, items larger
// than a block, a second map block, rollback, and a randomized run against
// a model with a checker of the map (in memory and on disk).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "zkllTypes.h"
#include "zksrRecordStorageTestSupport.h"

namespace {

// Keeps the first map block in a 4-byte section and the data blocks in a
// set (the test's view of the heap's blocks).
class TzkTestHeapHandler final : public TzkHeapHeaderHandler {
 public:
  TzkTestHeapHandler(uint16_t section, std::set<uint32_t>& blocks) : section_(section), blocks_(blocks) {}
  void InitDataBlock(TzkBaseTransaction&, TzkBaseFileHeaderAccess&, uint8_t* block) override {
    EXPECT_TRUE(blocks_.insert(zkLoadLE32(block + 4)).second);
  }
  void ReleaseDataBlock(TzkBaseTransaction&, TzkBaseFileHeaderAccess&, uint8_t* block) override {
    EXPECT_EQ(blocks_.erase(zkLoadLE32(block + 4)), 1u);
  }
  int32_t GetFirstMapBlock(TzkBaseFileHeaderAccess& header) override {
    return zkLoadLEInt32(zkHeaderImage(header) + section_);
  }
  void SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) override {
    zkStoreLEInt32(zkHeaderImage(header) + section_, block);
  }

 private:
  uint16_t section_;
  std::set<uint32_t>& blocks_;
};

class HeapTest : public RecordStorageTest {
 protected:
  void SetUp() override {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    zkMakeVariableRecordDictionary(*dictionary_);
    NewFile();
    TzkTestTransaction t(manager_);
    {
      std::unique_ptr<TzkBaseFileHeaderAccess> h = access_->OpenHeader(&t, true);
      section_ = h->FindSection("HeapTest", 4, false, true);
      zkStoreLE32(zkHeaderImage(*h) + section_, 0);
    }
    t.Commit();
    heap_ = TzkBaseHeapEngine::CreateForDescriptor(HeapDescriptor(), *access_,
                                                  std::make_unique<TzkTestHeapHandler>(section_, blocks_));
  }
  void TearDown() override { heap_.reset(); }
  const TzkBaseHeapDescriptor* HeapDescriptor() {
    return static_cast<TzkHeapRecordDescriptor*>(dictionary_->GetRecordDescriptor())->GetHeapDescriptor();
  }
  TzkCachedHeapEngine& Cached() { return static_cast<TzkCachedHeapEngine&>(*heap_); }
  uint16_t M() { return heap_->BlockHeap().GetMaxSegmentSize(); }
  int32_t FirstMapBlock(TzkBaseTransaction* t = nullptr) {
    std::unique_ptr<TzkBaseFileHeaderAccess> h = access_->OpenHeader(t, false);
    return zkLoadLEInt32(zkHeaderImage(*h) + section_);
  }
  TzkHeapItemRef Alloc(TzkBaseTransaction& t, const std::vector<uint8_t>& bytes) {
    const TzkHeapPiece piece{bytes.data(), static_cast<int32_t>(bytes.size())};
    return heap_->AllocItem(t, std::span<const TzkHeapPiece>(&piece, 1));
  }
  std::vector<uint8_t> ReadItem(TzkBaseTransaction* t, TzkHeapItemRef ref) {
    TzkHeapBlockRelease r;
    uint8_t* block = nullptr;
    uint16_t length = 0;
    const uint8_t* d = heap_->GetItem(t, false, r, block, length, zkHeapItemSegment(ref), zkHeapItemBlock(ref));
    return std::vector<uint8_t>(d, d + length);
  }
  void DeleteItem(TzkBaseTransaction& t, TzkHeapItemRef ref) {
    TzkHeapBlockRelease r;
    uint8_t* block = nullptr;
    uint16_t length = 0;
    heap_->GetItem(&t, true, r, block, length, zkHeapItemSegment(ref), zkHeapItemBlock(ref));
    heap_->BlockHeap().DeleteSegment(block, zkHeapItemSegment(ref));
  }
  // The map in memory against the data blocks and against the map blocks.
  void CheckMap(TzkBaseTransaction* t) {
    ASSERT_TRUE(Cached().IsMapLoaded());
    std::map<uint32_t, uint16_t> listed;
    for (const auto& info : Cached().MapInfos())
      for (const auto& e : info.Entries) ASSERT_TRUE(listed.emplace(e.Block, e.FreeSpace).second) << e.Block;
    for (uint32_t b : blocks_) {
      TzkHeapBlockRelease r;
      const uint8_t* image = heap_->GetDataBlock(t, b, r, false);
      const uint16_t f = heap_->BlockHeap().GetFreeSpace(image);
      if (f >= TzkCachedHeapEngine::kFreeSpaceThreshold) {
        ASSERT_EQ(listed.count(b), 1u) << "block " << b << " offers " << f;
        ASSERT_EQ(listed[b], f) << "block " << b;
      } else {
        ASSERT_EQ(listed.count(b), 0u) << "block " << b;
      }
    }
    for (const auto& [b, f] : listed) ASSERT_EQ(blocks_.count(b), 1u) << "listed block " << b << " is not a data block";
    // The map blocks hold exactly the map in memory.
    uint32_t number = static_cast<uint32_t>(FirstMapBlock(t));
    for (const auto& info : Cached().MapInfos()) {
      ASSERT_EQ(number, info.Block);
      TzkBlockRelease r;
      const uint8_t* image = manager_.GetBlock(*file_, t, r, false, number);
      ASSERT_EQ(std::memcmp(image, "ZKHM", 4), 0);
      ASSERT_EQ(zkLoadLE16(image + 20), info.Entries.size());
      for (size_t i = 0; i < info.Entries.size(); ++i) {
        ASSERT_EQ(zkLoadLE32(image + 22 + 6 * i), info.Entries[i].Block);
        ASSERT_EQ(zkLoadLE16(image + 26 + 6 * i), info.Entries[i].FreeSpace);
      }
      number = zkLoadLE32(image + 16);
    }
    ASSERT_EQ(number, 0u);
  }

  std::unique_ptr<TzkDataDictionary> dictionary_;
  uint16_t section_ = 0;
  std::set<uint32_t> blocks_;
  std::unique_ptr<TzkBaseHeapEngine> heap_;
};

TEST_F(HeapTest, FirstAllocationCreatesADataBlockAndTheMap) {
  EXPECT_EQ(Cached().EntriesPerMapBlock(), 678) << "(4092 - 22) div 6";
  TzkTestTransaction t(manager_);
  const std::vector<uint8_t> bytes(100, 7);
  EXPECT_EQ(Alloc(t, {}), 0) << "an empty item is no item";
  const TzkHeapItemRef ref = Alloc(t, bytes);
  ASSERT_NE(ref, 0);
  EXPECT_EQ(zkHeapItemSegment(ref), 1u);
  EXPECT_EQ(blocks_, std::set<uint32_t>{zkHeapItemBlock(ref)});
  ASSERT_EQ(Cached().MapInfos().size(), 1u);
  EXPECT_EQ(FirstMapBlock(&t), static_cast<int32_t>(Cached().MapInfos()[0].Block));
  EXPECT_EQ(ReadItem(&t, ref), bytes);
  CheckMap(&t);
  t.Commit();
  EXPECT_EQ(ReadItem(nullptr, ref), bytes);
}

// The data block goes back at once; the emptied map block stays for the
// transaction's next entries and goes back at its commit.
TEST_F(HeapTest, DeletingTheOnlyItemGivesTheBlocksBack) {
  TzkTestTransaction t(manager_);
  const TzkHeapItemRef ref = Alloc(t, std::vector<uint8_t>(100, 7));
  DeleteItem(t, ref);
  EXPECT_TRUE(blocks_.empty());
  ASSERT_EQ(Cached().MapInfos().size(), 1u);
  EXPECT_TRUE(Cached().MapInfos()[0].Entries.empty());
  const uint32_t mapBlock = Cached().MapInfos()[0].Block;
  CheckMap(&t);
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { ReadItem(&t, ref); }, &message), zkErrNotAHeapBlock);
  EXPECT_NE(message.find("not a valid heap block [/r.zk1, block"), std::string::npos) << message;
  // The freed data block serves the next allocation, listed in the kept
  // map block.
  const int32_t count = BlockCount(&t);
  const TzkHeapItemRef again = Alloc(t, std::vector<uint8_t>(100, 8));
  EXPECT_EQ(BlockCount(&t), count);
  ASSERT_EQ(Cached().MapInfos().size(), 1u);
  EXPECT_EQ(Cached().MapInfos()[0].Block, mapBlock);
  DeleteItem(t, again);
  t.Commit();
  EXPECT_TRUE(Cached().MapInfos().empty());
  EXPECT_EQ(FirstMapBlock(), 0);
  TzkBlockRelease r;
  EXPECT_EQ(file_->HeaderFactory()->GetOwnerID(manager_.GetBlock(*file_, nullptr, r, false, mapBlock)), 0)
      << "the map block went back to the file";
}

// Items that fill their data block one after another, as BLOBs do: each
// listing and unlisting reuses one map block within the transaction.
TEST_F(HeapTest, OneMapBlockServesATransactionOfFillingItems) {
  TzkTestTransaction t(manager_);
  const std::vector<uint8_t> partial(M() - 100u, 5);
  uint32_t mapBlock = 0;
  for (int i = 0; i < 20; ++i) {
    const TzkHeapItemRef ref = Alloc(t, partial);  // listed: 100 bytes left
    ASSERT_EQ(Cached().MapInfos().size(), 1u);
    if (i == 0) mapBlock = Cached().MapInfos()[0].Block;
    EXPECT_EQ(Cached().MapInfos()[0].Block, mapBlock);
    const TzkHeapItemRef filler = Alloc(t, std::vector<uint8_t>(90, 6));  // takes the rest: unlisted
    EXPECT_EQ(zkHeapItemBlock(filler), zkHeapItemBlock(ref));
    EXPECT_TRUE(Cached().MapInfos()[0].Entries.empty());
  }
  CheckMap(&t);
  t.Commit();
  EXPECT_EQ(FirstMapBlock(), 0);
  EXPECT_TRUE(Cached().MapInfos().empty());
}

TEST_F(HeapTest, ItemsLargerThanAnEmptyBlock) {
  TzkTestTransaction t(manager_);
  EXPECT_EQ(Alloc(t, std::vector<uint8_t>(M() + 1u, 1)), 0);
  EXPECT_NE(Alloc(t, std::vector<uint8_t>(M(), 1)), 0);
  std::vector<uint8_t> big(M() + 300u);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  const TzkHeapPiece pieces[] = {{big.data(), 4}, {big.data() + 4, static_cast<int32_t>(big.size() - 4)}};
  int32_t allocated = 0;
  const TzkHeapItemRef ref = heap_->AllocItemPartial(t, pieces, false, 10, 4, allocated, 14);
  ASSERT_NE(ref, 0);
  EXPECT_EQ(allocated, 4 + 10 * ((M() - 4) / 10));
  EXPECT_EQ(ReadItem(&t, ref), std::vector<uint8_t>(big.begin(), big.begin() + allocated));
  t.Commit();
}

TEST_F(HeapTest, ReallocItemPartialKeepsOldBytesForPiecesWithoutData) {
  TzkTestTransaction t(manager_);
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const TzkHeapItemRef ref = Alloc(t, bytes);
  // Fill the block so that the item cannot grow in place.
  uint16_t freeSpace = 0;
  {
    TzkHeapBlockRelease r;
    freeSpace = heap_->BlockHeap().GetFreeSpace(heap_->GetDataBlock(&t, zkHeapItemBlock(ref), r, false));
  }
  ASSERT_EQ(zkHeapItemBlock(Alloc(t, std::vector<uint8_t>(freeSpace - 8u, 9))), zkHeapItemBlock(ref));
  TzkHeapBlockRelease r;
  uint8_t* block = nullptr;
  uint16_t length = 0;
  heap_->GetItem(&t, true, r, block, length, zkHeapItemSegment(ref), zkHeapItemBlock(ref));
  const std::vector<uint8_t> tail(200, 0xAA);
  const TzkHeapPiece pieces[] = {{nullptr, 64}, {tail.data(), 200}};
  int32_t allocated = 0;
  const TzkHeapItemRef moved =
      heap_->ReallocItemPartial(t, block, true, 1, 0, allocated, 1, pieces, zkHeapItemSegment(ref));
  r.Release();
  ASSERT_NE(moved, 0);
  EXPECT_NE(zkHeapItemBlock(moved), zkHeapItemBlock(ref)) << "the full block cannot hold the grown item";
  EXPECT_EQ(allocated, 264);
  std::vector<uint8_t> expected = bytes;
  // Room up front: GCC 12 otherwise reports a false -Warray-bounds in the
  // inlined copy of the growing insert.
  expected.reserve(bytes.size() + tail.size());
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ReadItem(&t, moved), expected);
  EXPECT_EQ(zkErrorCodeOf([&] { ReadItem(&t, ref); }), zkErrSegmentDeleted);
  CheckMap(&t);
  t.Commit();
}

TEST_F(HeapTest, ASecondMapBlockPastTheFirstOnesCapacity) {
  TzkTestTransaction t(manager_);
  // Each item leaves its block with 100 free bytes, so every item takes a
  // new block and every block is listed.
  const std::vector<uint8_t> bytes(M() - 100u, 3);
  const int32_t entries = Cached().EntriesPerMapBlock();
  for (int32_t i = 0; i < entries; ++i) Alloc(t, bytes);
  EXPECT_EQ(Cached().MapInfos().size(), 1u);
  EXPECT_EQ(Cached().FirstMapBlockWithRoom(), TzkCachedHeapEngine::kNoMapBlock);
  const TzkHeapItemRef last = Alloc(t, bytes);
  ASSERT_EQ(Cached().MapInfos().size(), 2u);
  EXPECT_EQ(Cached().MapInfos()[1].Entries.size(), 1u);
  CheckMap(&t);
  t.Commit();
  // Emptying the block listed in the second map block gives it back.
  TzkTestTransaction t2(manager_);
  DeleteItem(t2, last);
  CheckMap(&t2);
  t2.Commit();
  EXPECT_EQ(Cached().MapInfos().size(), 1u);
}

// The listed free space is an estimate: shrinking and then deleting the
// segment below the directory counts the same bytes twice. An allocation
// that the compacted block still cannot hold goes to a new block, and the
// block is listed with what it really offers.
TEST_F(HeapTest, AnOverPromisingBlockIsCorrectedAndANewBlockTaken) {
  TzkTestTransaction t(manager_);
  const TzkHeapItemRef a = Alloc(t, std::vector<uint8_t>(100, 1));
  const uint32_t block = zkHeapItemBlock(a);
  uint16_t rest = 0;
  {
    TzkHeapBlockRelease r;
    rest = heap_->BlockHeap().GetFreeSpace(heap_->GetDataBlock(&t, block, r, false));
  }
  // Takes the whole free area: the segment lies directly below the directory.
  const TzkHeapItemRef b = Alloc(t, std::vector<uint8_t>(rest, 2));
  ASSERT_EQ(zkHeapItemBlock(b), block);
  EXPECT_EQ(Cached().ListedFreeSpace(block), -1) << "the block is full";
  {
    TzkHeapBlockRelease r;
    uint8_t* image = nullptr;
    uint16_t length = 0;
    heap_->GetItem(&t, true, r, image, length, zkHeapItemSegment(b), block);
    ASSERT_NE(heap_->BlockHeap().ResizeSegment(image, 10, zkHeapItemSegment(b)), nullptr);
  }
  DeleteItem(t, b);
  ASSERT_GE(Cached().ListedFreeSpace(block), 4000) << "the estimate promises more than the block has";
  const TzkHeapItemRef big = Alloc(t, std::vector<uint8_t>(4000, 3));
  ASSERT_NE(big, 0);
  EXPECT_NE(zkHeapItemBlock(big), block);
  EXPECT_EQ(Cached().ListedFreeSpace(block), rest) << "compacted: the real free area";
  EXPECT_EQ(ReadItem(&t, a), std::vector<uint8_t>(100, 1));
  CheckMap(&t);
  t.Commit();
}

// Items of mixed sizes placed one after another: by default a later item
// may take room an earlier block has left (the block with the most room
// wins); a heap told to keep insertion order takes only the block of the
// last new item or a new block, so the items lie in the order they were
// made (blocks in the order they were taken, segments ascending in each),
// also once every item is deleted and the heap is filled again, and after
// a rolled back fill.
TEST_F(HeapTest, KeepingInsertionOrderPlacesItemsInTheOrderTheyWereMade) {
  // Whether the items lie in their order: each one in the block of the one
  // before it at a higher segment, or in a block not used before.
  const auto inOrder = [](const std::vector<TzkHeapItemRef>& refs) {
    std::set<uint32_t> used;
    for (size_t i = 0; i < refs.size(); ++i) {
      const uint32_t block = zkHeapItemBlock(refs[i]);
      const bool sameBlock = i > 0 && block == zkHeapItemBlock(refs[i - 1]);
      if (sameBlock ? zkHeapItemSegment(refs[i]) <= zkHeapItemSegment(refs[i - 1]) : !used.insert(block).second)
        return false;
    }
    return true;
  };
  const auto fill = [&](TzkBaseTransaction& t, uint32_t seed) {
    std::vector<TzkHeapItemRef> refs;
    for (uint32_t i = 0; i < 400; ++i) {
      const TzkHeapItemRef ref = Alloc(t, std::vector<uint8_t>((i * seed) % 900 + 1, static_cast<uint8_t>(i)));
      EXPECT_NE(ref, 0);
      refs.push_back(ref);
    }
    return refs;
  };
  const auto empty = [&](TzkBaseTransaction& t, const std::vector<TzkHeapItemRef>& refs) {
    for (size_t i = refs.size(); i-- > 0;) DeleteItem(t, refs[i]);
    EXPECT_TRUE(blocks_.empty());
  };
  {
    TzkTestTransaction t(manager_);
    const std::vector<TzkHeapItemRef> refs = fill(t, 37);
    EXPECT_FALSE(inOrder(refs)) << "the default placement fills earlier blocks' room";
    empty(t, refs);
    t.Commit();
  }
  heap_->KeepInsertionOrder();
  TzkTestTransaction t(manager_);
  std::vector<TzkHeapItemRef> refs = fill(t, 37);
  EXPECT_TRUE(inOrder(refs));
  for (const uint32_t seed : {53u, 11u, 37u}) {
    empty(t, refs);
    refs = fill(t, seed);
    EXPECT_TRUE(inOrder(refs)) << seed;
    for (size_t i = 0; i < refs.size(); i += 97)
      EXPECT_EQ(ReadItem(&t, refs[i]), std::vector<uint8_t>((i * seed) % 900 + 1, static_cast<uint8_t>(i)));
    CheckMap(&t);
  }
  t.Commit();
  // A fill rolled back: the next fill still follows the last item kept.
  {
    TzkTestTransaction rolled(manager_);
    empty(rolled, refs);
    static_cast<void>(fill(rolled, 53));
    rolled.Rollback();
    heap_->AfterRollback(rolled);
  }
  TzkTestTransaction after(manager_);
  std::vector<TzkHeapItemRef> more = refs;
  for (uint32_t i = 0; i < 100; ++i) more.push_back(Alloc(after, std::vector<uint8_t>((i * 29) % 700 + 1, 9)));
  EXPECT_TRUE(inOrder(more));
  CheckMap(&after);
  after.Commit();
}

TEST_F(HeapTest, RollbackReloadsTheMap) {
  TzkHeapItemRef first = 0;
  {
    TzkTestTransaction t(manager_);
    first = Alloc(t, std::vector<uint8_t>(100, 1));
    t.Commit();
  }
  uint32_t rolledBack = 0;
  {
    TzkTestTransaction t(manager_);
    const TzkHeapItemRef big = Alloc(t, std::vector<uint8_t>(M() - 50u, 2));
    rolledBack = zkHeapItemBlock(big);
    ASSERT_NE(rolledBack, zkHeapItemBlock(first));
    EXPECT_GE(Cached().ListedFreeSpace(rolledBack), 0);
    t.Rollback();
    heap_->AfterRollback(t);
    blocks_.erase(rolledBack);
  }
  EXPECT_FALSE(Cached().IsMapLoaded());
  TzkTestTransaction t(manager_);
  const TzkHeapItemRef next = Alloc(t, std::vector<uint8_t>(150, 3));
  EXPECT_EQ(zkHeapItemBlock(next), zkHeapItemBlock(first)) << "the map does not know the rolled-back block";
  EXPECT_EQ(Cached().ListedFreeSpace(rolledBack), -1);
  CheckMap(&t);
  t.Commit();
}

// Random allocations, resizes, reallocations and deletes over many blocks,
// checked against a model and the map checker.
TEST_F(HeapTest, RandomRunAgainstAModel) {
  std::mt19937 rng(2024);
  std::map<TzkHeapItemRef, std::vector<uint8_t>> model;
  for (int round = 0; round < 20; ++round) {
    TzkTestTransaction t(manager_);
    for (int step = 0; step < 300; ++step) {
      const int op = rng() % 10;
      if (op < 5 || model.empty()) {
        std::vector<uint8_t> bytes(rng() % (rng() % 8 == 0 ? 3000 : 300) + 1);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        const TzkHeapItemRef ref = Alloc(t, bytes);
        ASSERT_NE(ref, 0);
        ASSERT_EQ(model.count(ref), 0u);
        model[ref] = bytes;
        continue;
      }
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op < 7) {
        DeleteItem(t, it->first);
        model.erase(it);
      } else if (op < 8) {
        // A new item of whole units that keeps the old bytes of its first
        // piece (what the BLOB engine does).
        TzkHeapBlockRelease r;
        uint8_t* block = nullptr;
        uint16_t length = 0;
        heap_->GetItem(&t, true, r, block, length, zkHeapItemSegment(it->first), zkHeapItemBlock(it->first));
        std::vector<uint8_t> tail(rng() % 3000 + 1, static_cast<uint8_t>(rng()));
        const TzkHeapPiece pieces[] = {{nullptr, length}, {tail.data(), static_cast<int32_t>(tail.size())}};
        int32_t allocated = 0;
        const TzkHeapItemRef moved =
            heap_->ReallocItemPartial(t, block, false, 1, 0, allocated, 1, pieces, zkHeapItemSegment(it->first));
        r.Release();
        ASSERT_NE(moved, 0);
        std::vector<uint8_t> bytes = it->second;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        bytes.resize(static_cast<size_t>(allocated));
        model.erase(it);
        ASSERT_EQ(model.count(moved), 0u);
        model[moved] = bytes;
      } else {
        // Grow or shrink in place through the block heap; a refusal keeps
        // the item.
        TzkHeapBlockRelease r;
        uint8_t* block = nullptr;
        uint16_t length = 0;
        heap_->GetItem(&t, true, r, block, length, zkHeapItemSegment(it->first), zkHeapItemBlock(it->first));
        const uint16_t size = static_cast<uint16_t>(rng() % 800 + 1);
        if (uint8_t* d = heap_->BlockHeap().ResizeSegment(block, size, zkHeapItemSegment(it->first))) {
          it->second.resize(size, 0);
          std::memcpy(d, it->second.data(), size);
        }
      }
    }
    CheckMap(&t);
    if (HasFatalFailure()) return;
    for (const auto& [ref, bytes] : model) ASSERT_EQ(ReadItem(&t, ref), bytes);
    t.Commit();
  }
  for (const auto& [ref, bytes] : model) ASSERT_EQ(ReadItem(nullptr, ref), bytes);
  // Deleting every item gives every block back.
  TzkTestTransaction t(manager_);
  for (const auto& [ref, bytes] : model) DeleteItem(t, ref);
  EXPECT_TRUE(blocks_.empty());
  CheckMap(&t);
  // Its map blocks go back at the commit.
  t.Commit();
  EXPECT_TRUE(Cached().MapInfos().empty());
  EXPECT_EQ(FirstMapBlock(), 0);
  int32_t owned = 0;
  for (int32_t b = 1; b < BlockCount(nullptr); ++b) {
    TzkBlockRelease r;
    if (file_->HeaderFactory()->GetOwnerID(manager_.GetBlock(*file_, nullptr, r, false, b)) == heap_->GetID())
      ++owned;
  }
  EXPECT_EQ(owned, 0) << "no block of the heap is left";
}

}  // namespace

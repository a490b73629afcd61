// The copy a transaction level makes of a block on its first change. A disk
// block whose committed image the file holds as it is (past the committed
// end or not) gives its committed memory to the first copy instead of
// copying it; another reader or a rollback then reads the image back from
// the file. A pinned committed image is copied, and so is one inside the
// committed count for a transaction that changed fewer than
// kCopiedCommittedImages blocks so far (its commit journals the before
// image from memory). Whatever the block, every rollback of every level
// must give back exactly the image that level started from.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksrBufferManagerTestFixture.h"

namespace {

constexpr uint8_t kOld = 0x11;  // the committed content of every block

// The ranges a take names (the finder's context), and the finder that
// answers them (none when they do not fit the room).
struct TzkListedRanges {
  std::vector<TzkByteRange> Ranges;
};
uint32_t FindListedRanges(const uint8_t*, TzkByteRange* out, uint32_t room, void* context) {
  const auto& ranges = static_cast<TzkListedRanges*>(context)->Ranges;
  if (ranges.size() > room) return 0;
  for (size_t i = 0; i < ranges.size(); ++i) out[i] = ranges[i];
  return static_cast<uint32_t>(ranges.size());
}

class CopyOnChangeTest : public BufferManagerTest {
 protected:
  // Blocks 1..5 committed and written, then the block count lowered to 3:
  // blocks 3..5 keep their committed images in the cache and in the file
  // but lie past the committed end.
  TzkBaseFile& MakeFile() {
    TzkBaseFile& f = Create("/c.zk1");
    Fill(f, 5, kOld);
    TzkTestTransaction t(manager_);
    TzkBlockRelease r;
    zkStoreLE32(manager_.GetBlock(f, &t, r, true, 0) + 32, 3);
    r.Release();
    f.SetTransactionBlockCount(3);
    t.Commit();
    EXPECT_EQ(f.CommittedBlockCount(), 3);
    return f;
  }
  int32_t Pages() { return manager_.UsedPages(0) + manager_.UsedPages(1); }
};

TEST_F(CopyOnChangeTest, ACommittedImageIsCopiedWhenPinnedOrForAShortTransaction) {
  TzkBaseFile& f = MakeFile();
  // A long transaction first changes this many blocks of another file.
  constexpr uint32_t kEarlier = TzkBufferManager::kCopiedCommittedImages;
  TzkBaseFile& other = Create("/o.zk1");
  Fill(other, kEarlier, kOld);
  struct Case {
    uint32_t Block;
    bool Pinned;
    bool Long;
    int32_t NewPages;
  };
  for (const Case& c : {Case{1, false, true, 0}, Case{1, false, false, 1}, Case{4, false, false, 0},
                        Case{2, true, true, 1}}) {
    SCOPED_TRACE(testing::Message() << c.Block << (c.Long ? " long" : " short"));
    ASSERT_EQ(Get(f, nullptr, c.Block), kOld);  // the committed image is cached
    TzkBlockRelease pin;
    if (c.Pinned) {
      ASSERT_EQ(manager_.GetBlock(f, nullptr, pin, false, c.Block)[100], kOld);
    }
    TzkTestTransaction t(manager_);
    if (c.Long)
      for (uint32_t n = 1; n <= kEarlier; ++n) Put(other, t, n, 0xB2);
    const int32_t before = Pages();
    Put(f, t, c.Block, 0xA1);
    EXPECT_EQ(Pages() - before, c.NewPages);
    EXPECT_EQ(Get(f, &t, c.Block), 0xA1);
    EXPECT_EQ(Get(f, nullptr, c.Block), kOld);  // the committed view, from memory or the file
    t.Rollback();
    pin.Release();
    EXPECT_EQ(Get(f, nullptr, c.Block), kOld);
  }
}

// Each scenario runs on a block in the file and on one past the committed
// end; after every step the transaction sees the image of its current
// level, and the other readers the committed one.
TEST_F(CopyOnChangeTest, EveryRollbackOfEveryLevelGivesBackTheLevelsImage) {
  TzkBaseFile& f = MakeFile();
  struct Step {
    enum Kind { Start, Write, Commit, Rollback } What;
    uint8_t Value;     // Write: the byte written
    uint8_t Expected;  // the transaction's view afterwards (when it lives)
  };
  struct Scenario {
    const char* Name;
    std::vector<Step> Steps;
    uint8_t Final;  // the committed image at the end
  };
  const std::vector<Scenario> scenarios = {
      {"outer change rolled back", {{Step::Write, 0xA1, 0xA1}, {Step::Rollback, 0, 0}}, kOld},
      {"outer and nested change, both rolled back",
       {{Step::Write, 0xA1, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Write, 0xB2, 0xB2},
        {Step::Rollback, 0, 0xA1},
        {Step::Rollback, 0, 0}},
       kOld},
      {"first change at a nested level rolled back",
       {{Step::Start, 0, kOld}, {Step::Write, 0xB2, 0xB2}, {Step::Rollback, 0, kOld}, {Step::Rollback, 0, 0}},
       kOld},
      {"two nested levels over one outer change",
       {{Step::Write, 0xA1, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Write, 0xC3, 0xC3},
        {Step::Rollback, 0, 0xA1},
        {Step::Write, 0xB2, 0xB2},
        {Step::Rollback, 0, 0xA1},
        {Step::Rollback, 0, 0}},
       kOld},
      {"nested change committed, outer rolled back",
       {{Step::Start, 0, kOld}, {Step::Write, 0xB2, 0xB2}, {Step::Commit, 0, 0xB2}, {Step::Rollback, 0, 0}},
       kOld},
      {"nested change committed into a middle level, which rolls back",
       {{Step::Write, 0xA1, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Write, 0xC3, 0xC3},
        {Step::Commit, 0, 0xC3},
        {Step::Rollback, 0, 0xA1},
        {Step::Commit, 0, 0}},
       0xA1},
      {"changes at two nested levels committed down, outer rolled back",
       {{Step::Write, 0xA1, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Write, 0xB2, 0xB2},
        {Step::Start, 0, 0xB2},
        {Step::Write, 0xC3, 0xC3},
        {Step::Commit, 0, 0xC3},
        {Step::Commit, 0, 0xC3},
        {Step::Rollback, 0, 0}},
       0xA1},  // what the scenario before committed
      {"nested change committed into the outer one, both committed",
       {{Step::Write, 0xA1, 0xA1},
        {Step::Start, 0, 0xA1},
        {Step::Write, 0xB2, 0xB2},
        {Step::Commit, 0, 0xB2},
        {Step::Commit, 0, 0}},
       0xB2},
  };
  uint8_t committed[6] = {0, kOld, kOld, kOld, kOld, kOld};
  for (uint32_t block : {2u, 5u}) {
    for (const Scenario& s : scenarios) {
      SCOPED_TRACE(std::string(s.Name) + (block < 3 ? ", in the file" : ", past the committed end"));
      auto t = std::make_unique<TzkTestTransaction>(manager_);
      for (size_t i = 0; i < s.Steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = s.Steps[i];
        switch (step.What) {
          case Step::Start:
            t->StartLevel();
            break;
          case Step::Write:
            Put(f, *t, block, step.Value);
            break;
          case Step::Commit:
            t->Commit();
            break;
          case Step::Rollback:
            t->Rollback();
            break;
        }
        if (!t->Ended()) {
          EXPECT_EQ(Get(f, t.get(), block), step.Expected);
        }
        EXPECT_EQ(Get(f, nullptr, block), t->Ended() ? s.Final : committed[block]);
      }
      ASSERT_TRUE(t->Ended());
      committed[block] = s.Final;
      EXPECT_EQ(Get(f, nullptr, block), s.Final);
    }
  }
}

// A nested level (a statement's) that changes a block the enclosing level
// copied already changes that copy in place, keeping only a before image;
// a level that changes nothing makes nothing.
TEST_F(CopyOnChangeTest, ANestedLevelChangesTheEnclosingCopyInPlace) {
  TzkBaseFile& f = MakeFile();
  for (uint32_t block : {2u, 5u}) {
    SCOPED_TRACE(block);
    TzkTestTransaction t(manager_);
    Put(f, t, block, 0xA1);
    EXPECT_EQ(t.CurrentLevel()->CopyCount(), 1);

    t.StartLevel();
    const int32_t pages = Pages();
    const int64_t undos = manager_.LevelUndoCount();
    EXPECT_EQ(Get(f, &t, block), 0xA1);
    t.Commit();  // read only: nothing copied, nothing kept
    EXPECT_EQ(Pages(), pages);
    EXPECT_EQ(manager_.LevelUndoCount(), undos);

    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "rolled back");
      t.StartLevel();
      const int32_t before = Pages();
      Put(f, t, block, 0xB2);
      Put(f, t, block, 0xC3);
      EXPECT_EQ(Pages(), before);
      EXPECT_EQ(t.CurrentLevel()->CopyCount(), 0);
      EXPECT_EQ(t.CurrentLevel()->UndoCount(), 1);
      EXPECT_EQ(Get(f, &t, block), 0xC3);
      EXPECT_EQ(Get(f, nullptr, block), kOld);
      if (commit)
        t.Commit();
      else
        t.Rollback();
      EXPECT_EQ(Get(f, &t, block), commit ? 0xC3 : 0xA1);
      EXPECT_EQ(t.CurrentLevel()->CopyCount(), 1);
      EXPECT_EQ(t.CurrentLevel()->UndoCount(), 0);
    }
    EXPECT_EQ(manager_.LevelUndoCount(), undos + 2);
    t.Rollback();
    EXPECT_EQ(Get(f, nullptr, block), kOld);
  }
}

// Statement levels in a row over blocks the transaction changed: each
// level keeps a before image of every block it changes (records and memory
// handed on from the levels before it), and each rollback gives back
// exactly what the level started from, whatever the order of its writes.
// The transaction reads its own copies, the others the committed images.
TEST_F(CopyOnChangeTest, StatementLevelsInARowRollBackToTheirOwnStart) {
  TzkBaseFile& f = MakeFile();
  const std::vector<uint32_t> blocks = {1, 2, 4};  // in the file, and one past the committed end
  TzkTestTransaction t(manager_);
  std::vector<uint8_t> view = {0xA1, 0xA2, 0xA4};
  for (size_t b = 0; b < blocks.size(); ++b) Put(f, t, blocks[b], view[b]);
  for (int statement = 0; statement < 12; ++statement) {
    SCOPED_TRACE(statement);
    t.StartLevel();
    std::vector<uint8_t> changed = view;
    // A different first block and a second write to one of them per level.
    for (size_t i = 0; i < blocks.size(); ++i) {
      const size_t b = (i + static_cast<size_t>(statement)) % blocks.size();
      changed[b] = static_cast<uint8_t>(0x10 * (statement + 1) + b);
      Put(f, t, blocks[b], changed[b]);
      if (i == 1) Put(f, t, blocks[b], ++changed[b]);
    }
    for (size_t b = 0; b < blocks.size(); ++b) EXPECT_EQ(Get(f, &t, blocks[b]), changed[b]);
    if (statement % 3 == 1) {
      t.Rollback();
    } else {
      t.Commit();
      view = changed;
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(Get(f, &t, blocks[b]), view[b]);
      EXPECT_EQ(Get(f, nullptr, blocks[b]), kOld);
    }
  }
  EXPECT_EQ(t.CurrentLevel()->UndoCount(), 0);
  t.Commit();
  for (size_t b = 0; b < blocks.size(); ++b) EXPECT_EQ(Get(f, nullptr, blocks[b]), view[b]);
}

// Many blocks under a small budget: the enclosing level's copies leave
// memory (temporary storage, or the table for new blocks) before and while
// nested levels change them; past the before images' limit a nested level
// copies again. Every level still gets its images back, and the block
// count in block 0 with them.
TEST_F(CopyOnChangeTest, NestedChangesUnderMemoryPressureRollBackAndCommit) {
  constexpr uint32_t kCommitted = 100;
  constexpr uint32_t kBlocks = 500;  // 2 MB, twice the budget
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(int64_t{8} << 20);
  TzkBaseFile& f = Create("/p.zk1");
  Fill(f, kCommitted, kOld);
  TzkTestTransaction t(manager_);
  for (uint32_t n = 1; n <= kBlocks; ++n) zkWriteTestBlock(manager_, f, t, n, 0xA1);
  // Other readers see the committed blocks only.
  auto expectAll = [&](TzkBaseTransaction* reader, uint8_t value, uint32_t blocks) {
    int32_t wrong = 0;
    for (uint32_t n = 1; n <= blocks; ++n)
      if (Get(f, reader, n) != value) ++wrong;
    EXPECT_EQ(wrong, 0);
  };
  const int64_t undos = manager_.LevelUndoCount();
  t.StartLevel();
  for (uint32_t n = 1; n <= kBlocks + 1; ++n) zkWriteTestBlock(manager_, f, t, n, 0xB2);
  EXPECT_GT(manager_.LevelUndoCount(), undos);
  EXPECT_GT(t.CurrentLevel()->CopyCount(), 0);  // past the images' limit
  EXPECT_EQ(f.TransactionBlockCount(), static_cast<int32_t>(kBlocks + 2));
  t.Rollback();
  EXPECT_EQ(f.TransactionBlockCount(), static_cast<int32_t>(kBlocks + 1));
  expectAll(&t, 0xA1, kBlocks);
  expectAll(nullptr, kOld, kCommitted);

  t.StartLevel();
  for (uint32_t n = 1; n <= kBlocks; ++n) zkWriteTestBlock(manager_, f, t, n, 0xC3);
  t.Commit();
  expectAll(&t, 0xC3, kBlocks);
  expectAll(nullptr, kOld, kCommitted);
  t.Commit();
  expectAll(nullptr, 0xC3, kBlocks);
}

// Levels that name the bytes they write (ModifyCachedRanges) keep only those
// in their range log while the copy belongs to an older level; a change
// through any other call takes a whole image (newer than the level's logged
// ranges of the copy), and a committed level hands its log, then its whole
// images, to its parent unless the parent owns the copy or keeps a whole
// image of it.
// Random runs of nested levels over blocks the outer level changed, blocks
// it did not and blocks first changed inside a level, against a model of
// every level's starting bytes: after each step the transaction reads the
// model's bytes, the others the committed ones.
TEST_F(CopyOnChangeTest, LevelsThatNameTheirRangesRollBackToTheirOwnStart) {
  TzkBaseFile& f = MakeFile();
  const uint32_t size = f.BlockSize();
  constexpr uint32_t kFirst = 64;  // the block's own header stays as the manager writes it
  const std::vector<uint32_t> blocks = {1, 2, 4};
  auto read = [&](TzkBaseTransaction* t, uint32_t n) {
    TzkBlockRelease r;
    const uint8_t* data = manager_.GetBlock(f, t, r, false, n);
    return std::vector<uint8_t>(data + kFirst, data + size);
  };
  std::vector<std::vector<uint8_t>> committed;
  for (uint32_t n : blocks) committed.push_back(read(nullptr, n));
  const TzkRangeFinder find = FindListedRanges;
  std::mt19937 random(7);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const int64_t partialBefore = manager_.PartialUndoCount();
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE(run);
    TzkTestTransaction t(manager_);
    std::vector<std::vector<uint8_t>> view = committed;
    std::vector<std::vector<std::vector<uint8_t>>> starts;  // per open nested level
    // The outer level changes the first block, or the first two.
    for (size_t b = 0; b < 1 + static_cast<size_t>(run % 2); ++b) {
      Put(f, t, blocks[b], static_cast<uint8_t>(run));
      view[b][100 - kFirst] = static_cast<uint8_t>(run);
    }
    for (int step = 0; step < 60; ++step) {
      const uint32_t what = below(10);
      const size_t b = below(static_cast<uint32_t>(blocks.size()));
      if (what < 2 || starts.empty()) {
        t.StartLevel();
        starts.push_back(view);
      } else if (what < 6) {
        // Named ranges, written inside (and, once whole, beyond them too).
        TzkListedRanges ranges;
        for (uint32_t i = 0, count = 1 + below(3); i < count; ++i) {
          const uint32_t offset = kFirst + below(size - kFirst - 300);
          ranges.Ranges.push_back({offset, 1 + below(300)});
        }
        bool whole = false;
        uint8_t* data = manager_.ModifyCachedRanges(f, blocks[b], t, find, &ranges, whole);
        ASSERT_NE(data, nullptr);
        for (const TzkByteRange& range : ranges.Ranges)
          for (uint32_t i = range.Offset; i < range.Offset + range.Length; i += 1 + below(7)) {
            data[i] = static_cast<uint8_t>(random());
            view[b][i - kFirst] = data[i];
          }
        if (whole) {
          const uint32_t at = kFirst + below(size - kFirst);
          data[at] = static_cast<uint8_t>(random());
          view[b][at - kFirst] = data[at];
        }
      } else if (what < 7) {
        const auto value = static_cast<uint8_t>(random());
        Put(f, t, blocks[b], value);
        view[b][100 - kFirst] = value;
      } else if (what < 9) {
        t.Rollback();
        view = starts.back();
        starts.pop_back();
      } else {
        t.Commit();
        starts.pop_back();
      }
      for (size_t k = 0; k < blocks.size(); ++k) {
        ASSERT_EQ(read(&t, blocks[k]), view[k]) << "block " << blocks[k] << " after step " << step;
        ASSERT_EQ(read(nullptr, blocks[k]), committed[k]) << "block " << blocks[k] << " after step " << step;
      }
    }
    while (!starts.empty()) {
      t.Rollback();
      view = starts.back();
      starts.pop_back();
    }
    for (size_t k = 0; k < blocks.size(); ++k) ASSERT_EQ(read(&t, blocks[k]), view[k]);
    if (run % 3 == 2) {
      t.Rollback();
    } else {
      t.Commit();
      committed = view;
    }
    for (size_t k = 0; k < blocks.size(); ++k) ASSERT_EQ(read(nullptr, blocks[k]), committed[k]);
  }
  EXPECT_GT(manager_.PartialUndoCount(), partialBefore);
}

// A level's range log over more blocks than the budget holds: the copies it
// logged leave memory (to the temporary storage, never to the table, where
// the rollback could not write the ranges back) while other blocks are read,
// and the rollback gives every block its bytes back, block 0 (whose logged
// count the level raised) with the transaction's block count. A committed
// level leaves nothing logged in a parent that owns every copy.
TEST_F(CopyOnChangeTest, ARangeLogSurvivesEvictionAndGivesBlockZerosCountBack) {
  constexpr uint32_t kCommitted = 100;
  constexpr uint32_t kBlocks = 500;  // 2 MB, twice the budget
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(int64_t{8} << 20);
  TzkBaseFile& f = Create("/r.zk1");
  Fill(f, kCommitted, kOld);
  TzkBaseFile& other = Create("/o.zk1");
  Fill(other, 600, 0x22);
  TzkTestTransaction t(manager_);
  for (uint32_t n = 1; n <= kBlocks; ++n) zkWriteTestBlock(manager_, f, t, n, 0xA1);
  const int32_t count = f.TransactionBlockCount();
  ASSERT_EQ(count, static_cast<int32_t>(kBlocks + 1));
  const TzkRangeFinder find = FindListedRanges;
  // Block n's logged ranges: its test byte and 4 bytes at a place of its own.
  auto at = [](uint32_t n) { return 200 + (n % 50) * 8; };
  auto readAt = [&](uint32_t n, uint32_t offset) {
    TzkBlockRelease r;
    return manager_.GetBlock(f, &t, r, false, n)[offset];
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    TzkBaseTransactionLevel* level = t.StartLevel();
    // A new block, block 0's count raised through a range as an
    // allocation would.
    TzkListedRanges countRange{{{32, 4}}};
    bool whole = true;
    // Block 0 cached again, its copy in memory (the other file's reads
    // may have pushed it out in the first round), as the blocks below are.
    (void)Get(f, &t, 0);
    uint8_t* block0 = manager_.ModifyCachedRanges(f, 0, t, find, &countRange, whole);
    ASSERT_NE(block0, nullptr);
    EXPECT_FALSE(whole);
    zkStoreLE32(block0 + 32, kBlocks + 2);
    f.SetTransactionBlockCount(static_cast<int32_t>(kBlocks + 2));
    {
      TzkBlockRelease r;
      uint8_t* image = manager_.GetNewBlock(f, t, r, kBlocks + 1);
      std::memcpy(image, "DATA", 4);
      zkStoreLE32(image + 4, kBlocks + 1);
      std::memset(image + 16, 0xB2, f.UsableSize() - 16);
    }
    int32_t logged = 0;
    for (uint32_t n = 1; n <= kBlocks; ++n) {
      ASSERT_EQ(Get(f, &t, n), 0xA1) << n;  // cached again, its copy in memory
      TzkListedRanges ranges{{{100, 1}, {at(n), 4}}};
      uint8_t* data = manager_.ModifyCachedRanges(f, n, t, find, &ranges, whole);
      ASSERT_NE(data, nullptr) << n;
      if (!whole) ++logged;
      data[100] = 0xB2;
      std::memset(data + at(n), 0xB3, 4);
    }
    // The committed blocks' copies come back from the temporary storage and
    // are logged; new blocks that eviction wrote to the table are taken
    // whole. The log holds the logged ones' ranges and nothing else.
    EXPECT_GE(logged, static_cast<int32_t>(kCommitted - 1));
    EXPECT_EQ(level->LoggedRangeCount(), 1 + 2 * logged);
    // Other reads push the logged copies out of memory.
    for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(Get(other, nullptr, n), 0x22) << n;
    int32_t wrong = 0;
    for (uint32_t n = 1; n <= kBlocks; ++n)
      if (readAt(n, 100) != 0xB2 || readAt(n, at(n) + 3) != 0xB3) ++wrong;
    EXPECT_EQ(wrong, 0);
    if (commit) {
      t.Commit();
      EXPECT_EQ(t.CurrentLevel()->LoggedRangeCount(), 0);
      EXPECT_EQ(f.TransactionBlockCount(), static_cast<int32_t>(kBlocks + 2));
    } else {
      t.Rollback();
      EXPECT_EQ(f.TransactionBlockCount(), count);
      for (uint32_t n = 1; n <= kBlocks; ++n)
        if (readAt(n, 100) != 0xA1 || readAt(n, at(n) + 3) != 0xA1 || readAt(n, at(n) + 4) != 0xA1) ++wrong;
      EXPECT_EQ(wrong, 0);
    }
  }
  t.Commit();
  int32_t wrong = 0;
  for (uint32_t n = 1; n <= kBlocks + 1; ++n)
    if (Get(f, nullptr, n) != 0xB2) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(f.CommittedBlockCount(), static_cast<int32_t>(kBlocks + 2));
}

// A take of ranges that names the caller's pin logs them without the
// padlock only when the pin holds the very block asked for: with a pin of
// another block of the file, of the same number in another file, or none,
// the padlock's path answers the block asked for. Either way the nested
// level's rollback gives the block its bytes back and its commit keeps
// them, and no other block changes.
TEST_F(CopyOnChangeTest, APinnedTakeOfRangesAnswersOnlyThePinnedBlock) {
  TzkBaseFile& f = MakeFile();
  TzkBaseFile& g = Create("/g.zk1");
  Fill(g, 3, 0x22);
  struct TzkFind {
    TzkByteRange Range;
  };
  const TzkRangeFinder find = [](const uint8_t*, TzkByteRange* out, uint32_t room, void* context) -> uint32_t {
    if (room < 1) return 0;
    out[0] = static_cast<TzkFind*>(context)->Range;
    return 1;
  };
  struct Case {
    const char* Name;
    bool OtherFile;   // the pin holds a block of g
    uint32_t Pinned;  // its number; 0: no pin
  };
  const Case cases[] = {{"own pin", false, 2}, {"another block's pin", false, 1}, {"another file's pin", true, 2},
                        {"no pin", false, 0}};
  for (const Case& c : cases)
    for (const bool olderOnly : {false, true})
      for (const bool commit : {false, true}) {
        SCOPED_TRACE(std::string(c.Name) + (olderOnly ? ", older copy's ranges" : ", cached ranges") +
                     (commit ? ", committed" : ", rolled back"));
        TzkTestTransaction t(manager_);
        // The outer level's copies, each with a byte of its own.
        Put(f, t, 1, 0xA1);
        Put(f, t, 2, 0xA2);
        Put(g, t, 2, 0xC2);
        TzkBlockRelease pin;
        if (c.Pinned != 0) ASSERT_NE(manager_.GetBlock(c.OtherFile ? g : f, &t, pin, false, c.Pinned), nullptr);
        t.StartLevel();
        TzkFind range{{100, 1}};
        uint8_t* data = nullptr;
        if (olderOnly) {
          data = manager_.ModifyOlderCopyRanges(f, 2, t, find, &range, &pin);
        } else {
          bool whole = true;
          data = manager_.ModifyCachedRanges(f, 2, t, find, &range, whole, &pin);
          EXPECT_FALSE(whole);
        }
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data[100], 0xA2);  // block 2 of f, as the outer level left it
        data[100] = 0xB2;
        EXPECT_EQ(Get(f, &t, 2), 0xB2);
        if (commit) {
          t.Commit();
        } else {
          t.Rollback();
        }
        pin.Release();
        EXPECT_EQ(Get(f, &t, 2), commit ? 0xB2 : 0xA2);
        EXPECT_EQ(Get(f, &t, 1), 0xA1);
        EXPECT_EQ(Get(g, &t, 2), 0xC2);
        EXPECT_EQ(Get(f, nullptr, 2), kOld);
        t.Rollback();
      }
}

// A level's logged ranges give back exactly their bytes whatever their
// length: short ones (a counter, a count, a bitmap byte) go into the log by
// other copies than long ones, one way per band of lengths. Two ranges per
// take and two takes of the same block in one level, at odd offsets, over a
// pattern the outer level wrote; the rollback gives back the pattern, the
// commit keeps the level's bytes, and nothing around them moves.
TEST_F(CopyOnChangeTest, ALoggedRangeOfAnyLengthComesBackExactly) {
  TzkBaseFile& f = MakeFile();
  const TzkRangeFinder find = FindListedRanges;
  constexpr uint32_t kFrom = 201;
  constexpr uint32_t kTo = 401;
  auto image = [&](TzkBaseTransaction& t) {
    TzkBlockRelease r;
    const uint8_t* data = manager_.GetBlock(f, &t, r, false, 2);
    return std::vector<uint8_t>(data + kFrom - 8, data + kTo + 64);
  };
  for (uint32_t length = 1; length <= 24; ++length)
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(testing::Message() << "length " << length << (commit ? ", committed" : ", rolled back"));
      TzkTestTransaction t(manager_);
      {
        TzkBlockRelease r;
        uint8_t* data = manager_.GetBlock(f, &t, r, true, 2);
        for (uint32_t i = kFrom - 8; i < kTo + 64; ++i) data[i] = static_cast<uint8_t>(i * 7 + length);
      }
      const std::vector<uint8_t> before = image(t);
      t.StartLevel();
      std::vector<uint8_t> written = before;
      for (const uint32_t at : {kFrom, kFrom + 100}) {
        TzkListedRanges ranges{{{at, length}, {at + length + 3, length}}};
        bool whole = true;
        uint8_t* data = manager_.ModifyCachedRanges(f, 2, t, find, &ranges, whole);
        ASSERT_NE(data, nullptr);
        EXPECT_FALSE(whole);
        for (const TzkByteRange& range : ranges.Ranges)
          for (uint32_t i = range.Offset; i < range.Offset + range.Length; ++i) {
            data[i] = static_cast<uint8_t>(0xE0 + i % 16);
            written[i - (kFrom - 8)] = data[i];
          }
      }
      ASSERT_EQ(image(t), written);
      if (commit) {
        t.Commit();
        EXPECT_EQ(image(t), written);
      } else {
        t.Rollback();
        EXPECT_EQ(image(t), before);
      }
      t.Rollback();
    }
}

}  // namespace

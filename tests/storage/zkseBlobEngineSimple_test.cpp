/*
 * Checks the simple BLOB engine from two sides: through its calls, and through the raw blocks it
 * leaves in the file. The fixture opens a table for each test, and its helpers write BLOBs, walk
 * the block chain by its stored next numbers, and damage single blocks. Many tests keep a byte
 * vector as a model, apply each write or truncation to both, and compare what they read back. The
 * later tests cover refused numbers and offsets, broken chains, and the file and link BLOBs, which
 * hold a name instead of data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zkseBlobEngineSimple.h"
#include "zksrBlobTestSupport.h"

namespace {

class SimpleBlobTest : public BlobEngineTest {
 protected:
  void SetUp() override { SetUpTable("zk1xSimple"); }

  // The cast is unchecked, so it holds only while SetUp creates the table with the simple engine.
  TzkSimpleBlobEngine& Engine() { return static_cast<TzkSimpleBlobEngine&>(*engine_); }
  uint32_t Capacity() { return Engine().BlockCapacity(); }

  // Creates a BLOB inside the caller's transaction and fills it from offset 0. With no content it
  // makes no write call at all, so the result is the bare head block.
  TzkBlobNumber NewBlob(TzkBaseTransaction& t, const std::vector<uint8_t>& content = {}) {
    TzkBlobNumber nr = 0;
    engine_->CreateBlob(t, nr);
    if (!content.empty()) engine_->WriteBlob(t, 0, content.data(), static_cast<uint32_t>(content.size()), nr);
    return nr;
  }
  // Applies one write to the engine and to the model. The model only grows here: an overwrite in
  // the middle keeps the bytes behind it, as the engine must. The offset may be at most the
  // model's size, because the engine refuses a write that would leave a gap.
  void Write(TzkBaseTransaction& t, TzkBlobNumber nr, uint32_t offset, const std::vector<uint8_t>& data,
             std::vector<uint8_t>& model) {
    engine_->WriteBlob(t, offset, data.data(), static_cast<uint32_t>(data.size()), nr);
    if (offset + data.size() > model.size()) model.resize(offset + data.size());
    std::copy(data.begin(), data.end(), model.begin() + offset);
  }
  // The byte counts of the chain's blocks.
  std::vector<uint32_t> ChainCounts(TzkBaseTransaction* t, TzkBlobNumber nr) {
    std::vector<uint32_t> counts;
    int32_t number = static_cast<int32_t>(nr);
    // The next number is read as signed, and -1 ends the chain. The limit of 10000 blocks ends the
    // walk if a chain runs in a circle.
    while (number != -1 && counts.size() < 10000) {
      TzkBlockRelease release;
      const uint8_t* block = MainAccess(*file_).GetBlock(t, static_cast<uint32_t>(number), release, false, 0);
      counts.push_back(zkLoadLE16(block + zkSimpleBlobCount));
      number = static_cast<int32_t>(zkLoadLE32(block + zkSimpleBlobNext));
    }
    return counts;
  }
  // Changes the bytes of one block in a transaction of its own, so that reads with a null
  // transaction see the damage afterwards.
  template <class F>
  void PatchBlock(uint32_t number, F&& change) {
    TzkTestTransaction t(manager_);
    {
      // The inner scope ends the block access before Commit runs.
      TzkBlockRelease release;
      change(MainAccess(*file_).GetBlock(&t, number, release, true, 0));
    }
    t.Commit();
  }
};

TEST_F(SimpleBlobTest, ANewBlobIsOneEmptyHeadBlock) {
  TzkTestTransaction t(manager_);
  const TzkBlobNumber nr = NewBlob(t);
  // The number is the head's block number, which ChainCounts relies on when it narrows it to 32
  // bits.
  EXPECT_EQ(nr >> 32, 0u);
  EXPECT_EQ(Length(&t, nr), 0u);
  EXPECT_TRUE(ReadRange(&t, nr, 0, 10).empty());
  EXPECT_EQ(ChainCounts(&t, nr), std::vector<uint32_t>{0});
  t.Commit();
}

// A write inside the chain keeps every block's byte count; a write starting
// inside a full block starts there; one starting at the end of a full block
// starts in the next block.
TEST_F(SimpleBlobTest, WritesKeepTheChainWhole) {
  TzkTestTransaction t(manager_);
  const uint32_t cap = Capacity();
  std::vector<uint8_t> model;
  const TzkBlobNumber nr = NewBlob(t);
  Write(t, nr, 0, zkBlobPattern(cap, 1), model);
  // Exactly cap bytes fill the head, and no empty second block is chained on.
  EXPECT_EQ(ChainCounts(&t, nr), std::vector<uint32_t>{cap});
  Write(t, nr, cap, zkBlobPattern(5, 2), model);
  EXPECT_EQ(ChainCounts(&t, nr), (std::vector<uint32_t>{cap, 5}));
  Write(t, nr, cap + 5, zkBlobPattern(2 * cap, 3), model);
  // The 2 * cap bytes go in as cap - 5 to fill the second block, cap for a third, and the last 5
  // into a fourth.
  EXPECT_EQ(ChainCounts(&t, nr), (std::vector<uint32_t>{cap, cap, cap, 5}));
  // Middle overwrites: inside one block, across a border, from a block's end.
  Write(t, nr, 100, zkBlobPattern(10, 4), model);
  // Three bytes land at the end of the head and seven at the start of the second block.
  Write(t, nr, cap - 3, zkBlobPattern(10, 5), model);
  // Fills the third block whole and replaces 2 of the 5 bytes in the fourth. The last count must
  // stay 5, since an overwrite must not shorten the chain's end.
  Write(t, nr, 2 * cap, zkBlobPattern(cap + 2, 6), model);
  EXPECT_EQ(ChainCounts(&t, nr), (std::vector<uint32_t>{cap, cap, cap, 5}));
  EXPECT_EQ(ReadAll(&t, nr), model);
  // Truncation at a block border, then growth again.
  engine_->TruncateBlob(t, 2 * cap, nr);
  model.resize(2 * cap);
  EXPECT_EQ(ChainCounts(&t, nr), (std::vector<uint32_t>{cap, cap}));
  Write(t, nr, 2 * cap, zkBlobPattern(7, 7), model);
  EXPECT_EQ(ChainCounts(&t, nr), (std::vector<uint32_t>{cap, cap, 7}));
  EXPECT_EQ(ReadAll(&t, nr), model);
  t.Commit();
}

// What a truncation cuts off is zeroed in the block that ends the chain,
// so that block holds nothing past its byte count.
TEST_F(SimpleBlobTest, TruncationZeroesTheCutOffBytes) {
  const uint32_t cap = Capacity();
  // The cuts leave an empty head, a partly filled head, and a second block with 7 bytes.
  for (const uint32_t cut : {0u, 50u, cap + 7}) {
    TzkTestTransaction t(manager_);
    const TzkBlobNumber nr = NewBlob(t, zkBlobPattern(2 * cap, 9));
    engine_->TruncateBlob(t, cut, nr);
    uint32_t last = static_cast<uint32_t>(nr);
    // Follows the chain to its last block. The block pointer is used only within the turn whose
    // release object covers it.
    for (;;) {
      TzkBlockRelease release;
      const uint8_t* block = MainAccess(*file_).GetBlock(&t, last, release, false, 0);
      const int32_t next = static_cast<int32_t>(zkLoadLE32(block + zkSimpleBlobNext));
      if (next == -1) {
        const uint32_t count = zkLoadLE16(block + zkSimpleBlobCount);
        // The remainder gives the right count because no cut other than 0 is a multiple of cap; a
        // cut at cap itself would leave a full block, not an empty one.
        EXPECT_EQ(count, cut % cap) << cut;
        EXPECT_TRUE(std::all_of(block + zkSimpleBlobData + count, block + zkSimpleBlobData + cap,
                                [](uint8_t c) { return c == 0; }))
            << cut;
        break;
      }
      last = static_cast<uint32_t>(next);
    }
    EXPECT_EQ(ReadAll(&t, nr), [&] {
      std::vector<uint8_t> model = zkBlobPattern(2 * cap, 9);
      model.resize(cut);
      return model;
    }());
    t.Commit();
  }
}

TEST_F(SimpleBlobTest, RandomWritesAndTruncationsMatchAModel) {
  // The fixed seed makes a failing step come up again on the next run.
  std::mt19937 random(7);
  std::vector<uint8_t> model;
  TzkBlobNumber nr = 0;
  int32_t baseline;
  {
    TzkTestTransaction t(manager_);
    // Counted before the BLOB exists, so the comparison at the end also notices a head that was
    // not given back.
    baseline = CountEngineBlocks(&t);
    nr = NewBlob(t);
    t.Commit();
  }
  uint32_t seed = 10;
  for (int step = 0; step < 150; ++step) {
    TzkTestTransaction t(manager_);
    if (random() % 10 < 8 || model.empty()) {
      // The + 1 makes the end of the BLOB a possible offset, which is an append.
      size_t offset = model.empty() ? 0 : random() % (model.size() + 1);
      // During the first 90 steps about half of the writes are forced to append, so the chain
      // becomes long before the later steps mostly overwrite and cut.
      if (step < 90 && random() % 2 == 0) offset = model.size();
      const size_t count = random() % 3 == 0 ? random() % 100 : random() % 60000;
      Write(t, nr, static_cast<uint32_t>(offset), zkBlobPattern(count, ++seed), model);
    } else {
      // Cuts off at most a fortieth of the length, or in one of four cases at most half. With 1000
      // bytes and the divisor 40, 0 to 25 bytes go. The + 1 keeps the modulus above zero for short
      // BLOBs.
      const size_t cut = model.size() - random() % (model.size() / (random() % 4 == 0 ? 2 : 40) + 1);
      engine_->TruncateBlob(t, static_cast<uint32_t>(cut), nr);
      model.resize(cut);
    }
    ASSERT_EQ(Length(&t, nr), model.size()) << step;
    const uint32_t at = model.empty() ? 0 : static_cast<uint32_t>(random() % model.size());
    ASSERT_EQ(ReadRange(&t, nr, at, 5000),
              std::vector<uint8_t>(model.begin() + at, model.begin() + std::min<size_t>(at + 5000, model.size())))
        << step;
    // Reading everything is left to every 25th step; the other steps compare one window of up to
    // 5000 bytes.
    if (step % 25 == 0) {
      ASSERT_EQ(ReadAll(&t, nr), model) << step;
    }
    t.Commit();
  }
  // Each step has committed and its transaction is gone, so the reopened table must deliver the
  // whole content.
  ReopenTable();
  TzkTestTransaction t(manager_);
  EXPECT_EQ(ReadAll(&t, nr), model);
  // Freeing gives every block back, the head included.
  engine_->FreeBlob(t, nr);
  EXPECT_EQ(CountEngineBlocks(&t), baseline);
  t.Commit();
}

TEST_F(SimpleBlobTest, FreeBlobIfEmptyOnlyFreesEmptyOrdinaryBlobs) {
  TzkTestTransaction t(manager_);
  const int32_t baseline = CountEngineBlocks(&t);
  const TzkBlobNumber empty = NewBlob(t);
  const TzkBlobNumber full = NewBlob(t, zkBlobPattern(3, 1));
  // Without a transaction nothing is freed, even though this BLOB is empty.
  EXPECT_FALSE(engine_->FreeBlobIfEmpty(nullptr, empty));
  EXPECT_FALSE(engine_->FreeBlobIfEmpty(&t, full));
  EXPECT_TRUE(engine_->FreeBlobIfEmpty(&t, empty));
  engine_->FreeBlob(t, full);
  EXPECT_EQ(CountEngineBlocks(&t), baseline);
  // A freed head is no BLOB block any more.
  std::string message;
  // The block number still lies within the file, so the error comes from the block's content and
  // not from the number.
  EXPECT_EQ(zkErrorCodeOf([&] { Length(&t, full); }, &message), zkErrBlobError);
  EXPECT_NE(message.find("Block just read from file is not a valid BLOB data block"), std::string::npos) << message;
  t.Commit();
}

TEST_F(SimpleBlobTest, BadNumbersAndBadOffsets) {
  TzkTestTransaction t(manager_);
  const TzkBlobNumber nr = NewBlob(t, zkBlobPattern(40, 1));
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { Length(&t, 0); }, &message), zkErrInvalidBlobHandle);
  EXPECT_NE(message.find("Number is not a valid Zelkor BLOB number"), std::string::npos);
  // A bit above the low 32 is refused as a bad handle, while 100000 has the right form and fails
  // as a block number.
  EXPECT_EQ(zkErrorCodeOf([&] { Length(&t, nr | (1ull << 32)); }), zkErrInvalidBlobHandle);
  EXPECT_EQ(zkErrorCodeOf([&] { Length(&t, 100000); }), zkErrInvalidBlockNumber);
  // The BLOB has 40 bytes: offset 40 would append, 41 would leave a gap. Likewise a truncation to
  // 41 would have to lengthen it.
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 41, "x", 1, nr); }), zkErrInvalidBlobOffset);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->TruncateBlob(t, 41, nr); }), zkErrInvalidBlobLength);
  // 40 + 0x7FFFFFE0 is 0x80000008, past the largest signed 32-bit value. The source holds far
  // fewer bytes than the count says, so the refusal must come before any of them are copied.
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 40, "x", 0x7FFFFFE0u, nr); }), zkErrBlobTooLarge);
  EXPECT_EQ(ReadAll(&t, nr), zkBlobPattern(40, 1));
  t.Commit();
}

TEST_F(SimpleBlobTest, DamagedChainsAreReported) {
  TzkBlobNumber nr = 0;
  {
    TzkTestTransaction t(manager_);
    nr = NewBlob(t, zkBlobPattern(3 * Capacity(), 2));
    t.Commit();
  }
  const auto head = static_cast<uint32_t>(nr);
  // Takes the second block's number from the head. A chain of one block gives 0, which the
  // assertion below stops before block 0 could be patched.
  const uint32_t second = ChainCounts(nullptr, nr).size() > 1 ? [&] {
    TzkBlockRelease release;
    return zkLoadLE32(MainAccess(*file_).GetBlock(nullptr, head, release, false, 0) + zkSimpleBlobNext);
  }() : 0;
  ASSERT_NE(second, 0u);
  // A chain that loops on a short block: the walk ends at the file's block
  // count.
  PatchBlock(second, [&](uint8_t* block) {
    // The block now leads to itself and counts one byte, so each turn gains a single byte and the
    // wanted offset is 2 * cap - 2 bytes past the head.
    zkStoreLE32(block + zkSimpleBlobNext, second);
    zkStoreLE16(block + zkSimpleBlobCount, 1);
  });
  EXPECT_EQ(zkErrorCodeOf([&] { ReadRange(nullptr, nr, 3 * Capacity() - 2, 2); }), zkErrBlobError);
  // A byte count beyond the block.
  PatchBlock(second, [&](uint8_t* block) { zkStoreLE16(block + zkSimpleBlobCount, 0xFFFF); });
  // Offset cap is the first byte of the second block, so the read meets the bad count there. The
  // damage adds up: this block still points to itself.
  EXPECT_EQ(zkErrorCodeOf([&] { ReadRange(nullptr, nr, Capacity(), 2); }), zkErrBlobError);
  // An unknown kind in the head.
  PatchBlock(head, [&](uint8_t* block) { block[zkSimpleBlobKind] = 7; });
  EXPECT_EQ(zkErrorCodeOf([&] { Length(nullptr, nr); }), zkErrBlobError);
}

TEST_F(SimpleBlobTest, FileBlobsHoldNamesUpToTheBlocksRoom) {
  TzkTestTransaction t(manager_);
  const uint32_t usable = static_cast<uint32_t>(file_->UsableSize());
  TzkBlobNumber nr = 0;
  // The longest file name leaves 29 bytes of the usable size; one character more must be refused.
  const std::string longest(usable - 29, 'n');
  engine_->CreateFileBlob(t, longest, nr);
  std::string name;
  ASSERT_TRUE(engine_->GetFileBlobName(&t, name, nr));
  EXPECT_EQ(name, longest);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->CreateFileBlob(t, std::string(usable - 28, 'n'), nr); }),
            zkErrInvalidParameter);

  // A table name gets ten bytes less room than a file name in the same block.
  const std::string longestTable(usable - 39, 't');
  engine_->CreateLinkBlob(t, longestTable, nr, 0xABCDEF0123ull);
  TzkBlobNumber target = 0;
  ASSERT_TRUE(engine_->GetLinkBlobInfo(&t, name, target, nr));
  EXPECT_EQ(name, longestTable);
  // The target needs more than 32 bits, so it must come back whole, although this engine's own
  // numbers stay below that.
  EXPECT_EQ(target, 0xABCDEF0123ull);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->CreateLinkBlob(t, std::string(usable - 38, 't'), nr, 1); }),
            zkErrInvalidParameter);
  t.Commit();
}

TEST_F(SimpleBlobTest, FileAndLinkBlobsRefuseWritesAndTruncation) {
  {
    TzkOpenOptions options;
    options.Access = TzkFileAccess::ReadWrite;
    options.Creation = TzkFileCreation::CreateAlways;
    // The file is written and closed before the BLOB that names it is created; the length and
    // bytes read below come from here.
    std::unique_ptr<IzkFile> h = fs_.Open("/data/pic.bin", options);
    const std::vector<uint8_t> content = zkBlobPattern(300, 3);
    h->WriteAt(content.data(), content.size(), 0);
    h->Close();
  }
  TzkTestTransaction t(manager_);
  TzkBlobNumber file = 0, link = 0;
  engine_->CreateFileBlob(t, "pic.bin", file);
  engine_->CreateLinkBlob(t, "Other", link, 5);
  EXPECT_EQ(Length(&t, file), 300u);
  const std::vector<uint8_t> content = zkBlobPattern(300, 3);
  // Only 10 of the 50 bytes asked for exist after offset 290, and the read stops at the end of the
  // file.
  EXPECT_EQ(ReadRange(&t, file, 290, 50), std::vector<uint8_t>(content.begin() + 290, content.end()));
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 0, "x", 1, file); }, &message), zkErrFieldReadOnly);
  EXPECT_NE(message.find("Cannot write to a file BLOB"), std::string::npos);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->TruncateBlob(t, 0, file); }), zkErrFieldReadOnly);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 0, "x", 1, link); }, &message), zkErrFieldReadOnly);
  EXPECT_NE(message.find("Cannot write to a link BLOB"), std::string::npos);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->TruncateBlob(t, 1, link); }), zkErrFieldReadOnly);
  std::string table;
  TzkBlobNumber target = 0;
  // The refused calls must have left the link's table name and target as they were.
  ASSERT_TRUE(engine_->GetLinkBlobInfo(&t, table, target, link));
  EXPECT_EQ(table, "Other");
  EXPECT_EQ(target, 5u);
  t.Commit();
}

}  // namespace

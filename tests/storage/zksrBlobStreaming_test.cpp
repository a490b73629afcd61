// BLOBs written as streams: content that crosses block, leaf and index-node
// borders in whatever pieces it arrives, several BLOBs growing side by side
// in one transaction, a nested level of BLOB writes rolled back, and a
// transaction of BLOBs several times larger than the cache, whose blocks
// must leave memory while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zkseBlobEngineSegmented.h"
#include "zkseJournalEngine.h"
#include "zkllTypes.h"
#include "zksrBlobTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"
#include "zkTestSample.h"

namespace {

struct TzkEngineCase {
  const char* Engine;
  const char* Name;
};

class BlobStreamingTest : public BlobEngineTest, public ::testing::WithParamInterface<TzkEngineCase> {
 protected:
  void SetUp() override { SetUpTable(GetParam().Engine); }

  TzkBlobNumber NewBlob(TzkBaseTransaction& t) {
    TzkBlobNumber nr = 0;
    engine_->CreateBlob(t, nr);
    return nr;
  }
  // Appends `bytes` in pieces of `piece` bytes.
  void Append(TzkBaseTransaction& t, TzkBlobNumber nr, const std::vector<uint8_t>& bytes, size_t from, size_t to,
              size_t piece) {
    for (size_t at = from; at < to; at += piece) {
      const size_t n = std::min(piece, to - at);
      engine_->WriteBlob(t, static_cast<uint32_t>(at), bytes.data() + at, static_cast<uint32_t>(n), nr);
    }
  }
  // Every range of up to 3 bytes around each multiple of `step`, and a few
  // long ranges, read back equal to the model.
  void ExpectRanges(TzkBaseTransaction* t, TzkBlobNumber nr, const std::vector<uint8_t>& model, size_t step) {
    ASSERT_EQ(ReadAll(t, nr), model);
    for (size_t border = step; border < model.size(); border += step) {
      const size_t at = border - 1;
      const size_t n = std::min<size_t>(3, model.size() - at);
      ASSERT_EQ(ReadRange(t, nr, static_cast<uint32_t>(at), static_cast<uint32_t>(n)),
                std::vector<uint8_t>(model.begin() + static_cast<ptrdiff_t>(at),
                                     model.begin() + static_cast<ptrdiff_t>(at + n)))
          << "border " << border;
    }
    const size_t third = model.size() / 3;
    EXPECT_EQ(ReadRange(t, nr, static_cast<uint32_t>(third), static_cast<uint32_t>(third)),
              std::vector<uint8_t>(model.begin() + static_cast<ptrdiff_t>(third),
                                   model.begin() + static_cast<ptrdiff_t>(2 * third)));
    // Past the end: fewer bytes, not an error.
    EXPECT_EQ(ReadRange(t, nr, static_cast<uint32_t>(model.size() - 1), 100).size(), 1u);
  }
  // The data bytes one block holds for the engine (a leaf of the segmented
  // engine, a chain block of the simple one): the step between borders.
  size_t DataPerBlock() {
    if (std::string(GetParam().Engine) == "zk1xSimple") return MainAccess(*file_).GetUsableSize() - 27u;
    return static_cast<TzkSegmentedBlobEngine&>(*engine_).Heap().BlockHeap().GetMaxSegmentSize() - 1u;
  }
};

// Sizes and piece lengths around the borders: a whole block's data, one
// byte either side, a root index node that overflows into a second level
// (the segmented root holds about 340 entries), written at once or in
// pieces that do not divide the block.
TEST_P(BlobStreamingTest, RoundTripsAcrossBlockAndLeafBorders) {
  const size_t d = DataPerBlock();
  struct TzkCase {
    size_t Size;
    size_t Piece;
  };
  const TzkCase cases[] = {
      {11, 11},       {12, 5},          {d - 1, d - 1},   {d, d},           {d + 1, d + 1},
      {2 * d, 1000},  {2 * d + 1, 7},   {5 * d + 3, d},   {64 * d, 65536},  {400 * d + 17, 100000},
      {400 * d, 4095}};
  std::vector<TzkBlobNumber> numbers;
  std::vector<std::vector<uint8_t>> models;
  {
    TzkTestTransaction t(manager_);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(testing::Message() << "size " << cases[i].Size << " in pieces of " << cases[i].Piece);
      models.push_back(zkBlobPattern(cases[i].Size, static_cast<uint32_t>(i + 1)));
      numbers.push_back(NewBlob(t));
      Append(t, numbers.back(), models.back(), 0, models.back().size(), cases[i].Piece);
      ExpectRanges(&t, numbers.back(), models.back(), d);
    }
    t.Commit();
  }
  ReopenTable();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "size " << cases[i].Size << " after a reopen");
    ExpectRanges(nullptr, numbers[i], models[i], d);
  }
  if (std::string(GetParam().Engine) != "zk1xSimple") {
    auto& segmented = static_cast<TzkSegmentedBlobEngine&>(*engine_);
    // More leaves than one index node holds: index levels below the root.
    EXPECT_GE(segmented.GetTreeDepth(nullptr, numbers[std::size(cases) - 2]), 2);
  }
}

// Three BLOBs appended in turn: their blocks interleave in the file, and
// each reads back whole, in the transaction, after the commit and after a
// reopen.
TEST_P(BlobStreamingTest, BlobsGrowingSideBySideInOneTransaction) {
  const size_t d = DataPerBlock();
  const size_t sizes[] = {30 * d + 5, 12 * d, 45 * d + 1000};
  const size_t pieces[] = {3000, d, 777};
  std::vector<std::vector<uint8_t>> models;
  std::vector<TzkBlobNumber> numbers;
  {
    TzkTestTransaction t(manager_);
    for (size_t b = 0; b < 3; ++b) {
      models.push_back(zkBlobPattern(sizes[b], static_cast<uint32_t>(100 + b)));
      numbers.push_back(NewBlob(t));
    }
    std::vector<size_t> done(3, 0);
    while (done[0] < sizes[0] || done[1] < sizes[1] || done[2] < sizes[2]) {
      for (size_t b = 0; b < 3; ++b) {
        if (done[b] >= sizes[b]) continue;
        const size_t to = std::min(sizes[b], done[b] + pieces[b]);
        Append(t, numbers[b], models[b], done[b], to, pieces[b]);
        done[b] = to;
      }
    }
    for (size_t b = 0; b < 3; ++b) ExpectRanges(&t, numbers[b], models[b], d);
    t.Commit();
  }
  for (size_t b = 0; b < 3; ++b) ExpectRanges(nullptr, numbers[b], models[b], d);
  ReopenTable();
  for (size_t b = 0; b < 3; ++b) ExpectRanges(nullptr, numbers[b], models[b], d);
}

// A nested level appends to one BLOB, makes another and truncates a third;
// rolling the level back (and telling the engine, as the server does)
// restores the parent level's BLOBs and the heap's view of free space, so
// the outer level can go on writing and commit a sound file.
TEST_P(BlobStreamingTest, RollingBackANestedLevelOfBlobWrites) {
  const size_t d = DataPerBlock();
  const std::vector<uint8_t> grown = zkBlobPattern(20 * d + 9, 7);
  const std::vector<uint8_t> cut = zkBlobPattern(9 * d + 1, 8);
  TzkTestTransaction t(manager_);
  const TzkBlobNumber a = NewBlob(t);
  Append(t, a, grown, 0, 3 * d + 2, 5000);
  const TzkBlobNumber c = NewBlob(t);
  Append(t, c, cut, 0, cut.size(), 4096);
  const int32_t blocksBefore = CountEngineBlocks(&t);

  t.StartLevel();
  Append(t, a, grown, 3 * d + 2, grown.size(), 3000);
  const TzkBlobNumber b = NewBlob(t);
  const std::vector<uint8_t> other = zkBlobPattern(15 * d, 9);
  Append(t, b, other, 0, other.size(), 65536);
  engine_->TruncateBlob(t, 100, c);
  EXPECT_GT(CountEngineBlocks(&t), blocksBefore);
  t.Rollback();
  engine_->AfterRollback(t);

  EXPECT_EQ(ReadAll(&t, a), std::vector<uint8_t>(grown.begin(), grown.begin() + 3 * d + 2));
  EXPECT_EQ(ReadAll(&t, c), cut);
  EXPECT_EQ(CountEngineBlocks(&t), blocksBefore);
  // The outer level goes on: new BLOBs find room in the blocks as the
  // parent level has them.
  Append(t, a, grown, 3 * d + 2, grown.size(), 3000);
  const TzkBlobNumber e = NewBlob(t);
  Append(t, e, other, 0, other.size(), 4000);
  t.Commit();
  ReopenTable();
  EXPECT_EQ(ReadAll(nullptr, a), grown);
  EXPECT_EQ(ReadAll(nullptr, c), cut);
  EXPECT_EQ(ReadAll(nullptr, e), other);
}

// A BLOB four times the cache appended in small pieces inside one
// transaction: each piece costs a bounded number of images brought back
// into memory, not a walk over the BLOB so far (which would bring back
// every block pushed out to the temporary storage, for every piece).
TEST_P(BlobStreamingTest, AppendingPieceByPieceDoesNotWalkTheBlobAgain) {
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(1);
  const std::vector<uint8_t> model = zkBlobPattern(size_t{4} << 20, 21);
  const size_t blocks = model.size() / DataPerBlock();
  TzkTestTransaction t(manager_);
  const TzkBlobNumber nr = NewBlob(t);
  const int64_t missesBefore = manager_.MissCount();
  Append(t, nr, model, 0, model.size(), 2000);
  EXPECT_LT(manager_.MissCount() - missesBefore, static_cast<int64_t>(4 * blocks));
  // Out of memory: in the temporary storage or, new blocks, in the table.
  EXPECT_GT(manager_.TempStorage().BytesInUse() + manager_.DirectWriteCount() * 4096, int64_t{2} << 20);
  t.Commit();
  EXPECT_EQ(ReadAll(nullptr, nr), model);
}

// A committed BLOB four times the cache (twice under the sanitizers, where
// each piece costs ten times as much) read in small pieces: each piece
// reads a bounded number of blocks from the file, not the BLOB up to it.
// After another transaction cut the BLOB and wrote it again to the same
// length, reading in pieces gives the new bytes.
TEST_P(BlobStreamingTest, ReadingPieceByPieceDoesNotWalkTheBlobAgain) {
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(1);
  const std::vector<uint8_t> model = zkBlobPattern(zkTestSampleSize(uint64_t{4} << 20, 2, uint64_t{2} << 20), 41);
  const size_t blocks = model.size() / DataPerBlock();
  TzkBlobNumber nr = 0;
  {
    TzkTestTransaction t(manager_);
    nr = NewBlob(t);
    Append(t, nr, model, 0, model.size(), 1 << 20);
    t.Commit();
  }
  auto readInPieces = [&](TzkBaseTransaction* t) {
    std::vector<uint8_t> all;
    for (size_t at = 0; at < model.size(); at += 3000) {
      const std::vector<uint8_t> piece = ReadRange(t, nr, static_cast<uint32_t>(at), 3000);
      all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
  };
  const int64_t missesBefore = manager_.MissCount();
  EXPECT_EQ(readInPieces(nullptr), model);
  EXPECT_LT(manager_.MissCount() - missesBefore, static_cast<int64_t>(4 * blocks));

  // The blocks cut off go to another BLOB first, so the BLOB's new tail
  // lies in other blocks than the old one.
  const std::vector<uint8_t> other = zkBlobPattern(model.size(), 42);
  const size_t third = model.size() / 3;
  std::vector<uint8_t> mixed(model.begin(), model.begin() + static_cast<ptrdiff_t>(third));
  mixed.insert(mixed.end(), other.begin() + static_cast<ptrdiff_t>(third), other.end());
  const auto tail = [&](const std::vector<uint8_t>& bytes) {
    return std::vector<uint8_t>(bytes.end() - 3000, bytes.end());
  };
  {
    TzkTestTransaction t(manager_);
    engine_->TruncateBlob(t, static_cast<uint32_t>(third), nr);
    const TzkBlobNumber filler = NewBlob(t);
    Append(t, filler, other, 0, model.size() / 2, 1 << 20);
    Append(t, nr, other, third, other.size(), 1 << 20);
    EXPECT_EQ(readInPieces(&t), mixed);
    EXPECT_EQ(readInPieces(nullptr), model);  // the committed view, beside the change
    t.Commit();
  }
  EXPECT_EQ(ReadRange(nullptr, nr, static_cast<uint32_t>(model.size() - 3000), 3000), tail(mixed));
  EXPECT_EQ(readInPieces(nullptr), mixed);
}

// Appending to a committed BLOB changes its head and its end only: the
// blocks in between keep the stamp of the transaction that wrote them (an
// outer commit stamps every block it changed).
TEST_P(BlobStreamingTest, AppendingToACommittedBlobLeavesItsMiddleUntouched) {
  const size_t d = DataPerBlock();
  std::vector<uint8_t> model = zkBlobPattern(20 * d + 100, 31);
  TzkBlobNumber nr = 0;
  {
    TzkTestTransaction t(manager_);
    nr = NewBlob(t);
    Append(t, nr, model, 0, model.size(), 65536);
    t.Commit();
  }
  std::vector<uint32_t> before;
  std::vector<int64_t> stamps;
  {
    TzkBlockAccess& access = MainAccess(*file_);
    std::unique_ptr<TzkBaseFileHeaderAccess> header = access.OpenHeader(nullptr, false);
    for (int32_t n = 1; n < header->BlockCount(); ++n) {
      TzkBlockRelease release;
      const uint8_t* image = access.GetBlock(nullptr, static_cast<uint32_t>(n), release, false, 0);
      before.push_back(static_cast<uint32_t>(n));
      stamps.push_back(static_cast<int64_t>(zkLoadLE64(image + 8)));
    }
  }
  const std::vector<uint8_t> more = zkBlobPattern(3 * d, 32);
  model.insert(model.end(), more.begin(), more.end());
  int64_t number = 0;
  {
    TzkTestTransaction t(manager_);
    number = t.Number();
    engine_->WriteBlob(t, static_cast<uint32_t>(model.size() - more.size()), more.data(),
                       static_cast<uint32_t>(more.size()), nr);
    t.Commit();
  }
  EXPECT_EQ(ReadAll(nullptr, nr), model);
  int changed = 0;
  TzkBlockAccess& access = MainAccess(*file_);
  for (size_t i = 0; i < before.size(); ++i) {
    TzkBlockRelease release;
    const uint8_t* image = access.GetBlock(nullptr, before[i], release, false, 0);
    if (static_cast<int64_t>(zkLoadLE64(image + 8)) == number) ++changed;
  }
  // The BLOB's head (its length, and its root index for the segmented
  // engine) and its last block or two; never the twenty blocks between.
  EXPECT_LE(changed, 4);
}

INSTANTIATE_TEST_SUITE_P(Engines, BlobStreamingTest,
                         ::testing::Values(TzkEngineCase{"wd2fQhonpmn", "Segmented"},
                                           TzkEngineCase{"zk1xSimple", "Simple"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Larger than the cache -------------------------------------------------------------------------

constexpr uint8_t kAll = zkTableRecords | zkTableIndices | zkTableBlobs;

// Every outer commit journaled in the table's folder, as the server does.
class TzkFolderTransactionMgr : public TzkBaseTransactionMgr {
 public:
  TzkFolderTransactionMgr(TzkBufferManager& manager, std::string folder)
      : TzkBaseTransactionMgr(manager), folder_(std::move(folder)) {}
  std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t transactionNumber) override {
    return zkCreateJournalEngine(zkJournalFileName(folder_, transactionNumber));
  }

 private:
  std::string folder_;
};

class BlobTransactionLargerThanCacheTest : public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/db");
    zkMakeWorkloadDictionary(dictionary_, GetParam());
  }

  // Records 1 .. kRecords with BLOBs of 20 to 220 KB (about 4.6 MB in all)
  // inserted in one transaction and committed, in a buffer manager of
  // `cacheMB`; the largest number of cache pages in use after any insert
  // comes back in `peakPages`.
  std::vector<uint8_t> Build(TzkBufferManager& manager, const std::string& path, int32_t& peakPages) {
    static constexpr int32_t kRecords = 40;
    TzkFolderTransactionMgr transactions(manager, "/db");
    TzkTableFileOptions options;
    options.Transactions = &transactions;
    options.SyncAtCommit = true;
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Create(manager, dictionary_, path, kAll, options);
    peakPages = 0;
    {
      TzkTestTransaction t(manager, false, true);
      for (int32_t id = 1; id <= kRecords; ++id) {
        TzkWorkloadRecord r = zkWorkloadRecord(id, 11);
        r.Data = zkBlobPattern(20000 + static_cast<size_t>(id % 9) * 25000, static_cast<uint32_t>(id));
        zkWorkloadInsert(*table, t, r);
        peakPages = std::max(peakPages, manager.UsedPages(0) + manager.UsedPages(1));
      }
      tempBytesBeforeCommit_ = manager.TempStorage().BytesInUse() + manager.DirectWriteCount() * 4096;
      t.Commit();
    }
    const TzkTableCheckResult check = zkCheckTable(*table);
    EXPECT_TRUE(check.Findings.empty()) << zkFindingsText(check.Findings);
    EXPECT_EQ(check.Blobs, kRecords);
    std::vector<uint8_t> content = zkReadTableContent(*table);
    table->Close();
    return content;
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkDataDictionary dictionary_;
  int64_t tempBytesBeforeCommit_ = 0;
};

TEST_P(BlobTransactionLargerThanCacheTest, KeepsTheCacheWithinBudgetAndCommitsTheSameTable) {
  // A cache of 1 MB with a temporary storage, against one that holds
  // everything: the same inserts give the same logical table.
  TzkBufferManager small("");
  small.SetMaxRAM(1);
  small.SetTempStoreSize(1);
  const int32_t budget = small.TargetPages(0) + small.TargetPages(1);
  int32_t smallPeak = 0;
  const std::vector<uint8_t> content = Build(small, "/db/small.zk1", smallPeak);
  EXPECT_LE(smallPeak, budget);
  // More than three caches' worth had left memory before the commit.
  EXPECT_GT(tempBytesBeforeCommit_, int64_t{3} << 20);

  TzkBufferManager large("");
  large.SetMaxRAM(256);
  int32_t largePeak = 0;
  EXPECT_EQ(Build(large, "/db/large.zk1", largePeak), content);
  EXPECT_GT(largePeak, 4 * budget);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlobTransactionLargerThanCacheTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const auto& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? std::string("StaticSimple")
                                                                                : std::string("VariableSegmented");
                         });

}  // namespace

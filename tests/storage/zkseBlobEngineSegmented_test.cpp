/*
 * Exercises the BLOB engine that keeps each BLOB as items in a heap and changes the root item's
 * kind with the length: empty, small, leaf, or index with leaves below it. The tests write, cut
 * and read through the engine, compare with a byte vector kept beside it, and also look at the raw
 * root item, the tree depth or the number of blocks. PatchRoot damages stored items on purpose.
 * File BLOBs, whose content lies in an external file, and link BLOBs, answered by callbacks, go
 * through the same calls but refuse writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zkseBlobEngineSegmented.h"
#include "zksrBlobTestSupport.h"
#include "zksrFaultFileSystem.h"

namespace {

class SegmentedBlobTest : public BlobEngineTest {
 protected:
  void SetUp() override { SetUpTable("wd2fQhonpmn"); }

  // The cast is unchecked. It holds as long as the table made in SetUp uses the segmented engine.
  TzkSegmentedBlobEngine& Engine() { return static_cast<TzkSegmentedBlobEngine&>(*engine_); }

  // Creating gives the number, and a separate write at offset 0 brings the content. Without
  // content nothing is written and the root stays empty. The commit is left to the caller.
  TzkBlobNumber NewBlob(TzkBaseTransaction& t, const std::vector<uint8_t>& content = {}) {
    TzkBlobNumber nr = 0;
    engine_->CreateBlob(t, nr);
    if (!content.empty()) engine_->WriteBlob(t, 0, content.data(), static_cast<uint32_t>(content.size()), nr);
    return nr;
  }
  // The root item's length as stored.
  uint16_t RootItemLength(TzkBaseTransaction* t, TzkBlobNumber nr) {
    TzkHeapBlockRelease release;
    uint8_t* block = nullptr;
    uint16_t length = 0;
    // A BLOB number is the heap address of its root item: the low 32 bits go in first, then the
    // high 32 bits.
    Engine().Heap().GetItem(t, false, release, block, length, static_cast<uint32_t>(nr),
                            static_cast<uint32_t>(nr >> 32));
    return length;
  }
  // Runs `change` on the root item's bytes inside a committed transaction.
  template <class F>
  void PatchRoot(TzkBlobNumber nr, F&& change) {
    TzkTestTransaction t(manager_);
    {
      // The inner scope ends the life of the release object before the commit. The argument true
      // asks for the item for writing, where RootItemLength passes false.
      TzkHeapBlockRelease release;
      uint8_t* block = nullptr;
      uint16_t length = 0;
      uint8_t* data = Engine().Heap().GetItem(&t, true, release, block, length, static_cast<uint32_t>(nr),
                                              static_cast<uint32_t>(nr >> 32));
      change(data, length);
    }
    t.Commit();
  }
};

TEST_F(SegmentedBlobTest, KindsFollowTheLengthUpAndDownAgain) {
  TzkTestTransaction t(manager_);
  const TzkBlobNumber nr = NewBlob(t);
  EXPECT_EQ(Engine().GetRootKind(&t, nr), zkBlobItemEmpty);
  EXPECT_EQ(Length(&t, nr), 0u);
  EXPECT_TRUE(ReadRange(&t, nr, 0, 100).empty());

  std::vector<uint8_t> model = zkBlobPattern(5, 1);
  engine_->WriteBlob(t, 0, model.data(), 5, nr);
  EXPECT_EQ(Engine().GetRootKind(&t, nr), zkBlobItemSmall);
  // The small item takes 13 bytes for 5 bytes of content. The leaf further down takes one byte
  // more than its content, 1 + 25 = 26.
  EXPECT_EQ(RootItemLength(&t, nr), 13);

  const std::vector<uint8_t> more = zkBlobPattern(20, 2);
  engine_->WriteBlob(t, 5, more.data(), 20, nr);
  model.insert(model.end(), more.begin(), more.end());
  EXPECT_EQ(Engine().GetRootKind(&t, nr), zkBlobItemLeaf);
  EXPECT_EQ(RootItemLength(&t, nr), 26);

  const std::vector<uint8_t> big = zkBlobPattern(10000, 3);
  // The write starts at 25, the present end, and brings the BLOB to 10025 bytes. That is more than
  // one 4 KiB block can hold, so the root becomes an index over leaves, while nr goes on naming
  // the BLOB.
  engine_->WriteBlob(t, 25, big.data(), 10000, nr);
  model.insert(model.end(), big.begin(), big.end());
  EXPECT_EQ(Engine().GetRootKind(&t, nr), zkBlobItemIndex);
  EXPECT_EQ(Engine().GetTreeDepth(&t, nr), 1);
  EXPECT_EQ(ReadAll(&t, nr), model);
  // Ranges across leaf borders.
  for (uint32_t offset : {0u, 3000u, 4050u, 8100u, 9990u})
    EXPECT_EQ(ReadRange(&t, nr, offset, 200),
              std::vector<uint8_t>(model.begin() + offset, model.begin() + std::min<size_t>(offset + 200, model.size())));

  const TzkBlobNumber original = nr;
  for (uint32_t cut : {6000u, 100u, 5u, 0u}) {
    engine_->TruncateBlob(t, cut, nr);
    model.resize(cut);
    EXPECT_EQ(ReadAll(&t, nr), model) << cut;
  }
  EXPECT_EQ(nr, original);
  EXPECT_EQ(Engine().GetRootKind(&t, nr), zkBlobItemEmpty);
  t.Commit();
}

TEST_F(SegmentedBlobTest, TruncatingALargeBlobToAFewBytesLeavesASmallRootAndFreesTheLeaves) {
  TzkTestTransaction t(manager_);
  const int32_t baseline = CountEngineBlocks(&t);
  const std::vector<uint8_t> content = zkBlobPattern(50000, 4);
  const TzkBlobNumber nr = NewBlob(t, content);
  // 50000 bytes fill at least 13 blocks of 4 KiB, so this bound shows that there are leaves for
  // the truncation to free.
  EXPECT_GT(CountEngineBlocks(&t), baseline + 10);
  engine_->TruncateBlob(t, 5, nr);
  EXPECT_EQ(Engine().GetRootKind(&t, nr), zkBlobItemSmall);
  EXPECT_EQ(ReadAll(&t, nr), std::vector<uint8_t>(content.begin(), content.begin() + 5));
  // Only the root's block (and the heap map) remain.
  EXPECT_LE(CountEngineBlocks(&t), baseline + 2);
  t.Commit();
}

// A random run of writes and truncations against a byte vector, up to about
// 2 MB (two index levels with 4 KiB blocks); afterwards the BLOB is freed and
// the engine's blocks are back at the baseline.
TEST_F(SegmentedBlobTest, RandomWritesAndTruncationsMatchAModel) {
  // With a fixed seed each run makes the same steps. The numbers are reduced with % because the
  // standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 random(20240611);
  std::vector<uint8_t> model;
  TzkBlobNumber nr = 0;
  int32_t baseline;
  {
    TzkTestTransaction t(manager_);
    // Counted before the BLOB exists, so that the blocks of its root have to be given back too.
    baseline = CountEngineBlocks(&t);
    nr = NewBlob(t);
    t.Commit();
  }
  int maxDepth = 0;
  size_t maxSize = 0;
  uint32_t seed = 100;
  for (int step = 0; step < 240; ++step) {
    TzkTestTransaction t(manager_);
    // The first part grows the BLOB towards 2 MB; later steps mix writes
    // anywhere with cuts of every size.
    const bool growing = step < 150;
    const int action = static_cast<int>(random() % 10);
    // Nine of ten steps write while the BLOB grows, later six of ten. An empty model always gets a
    // write, since there is nothing to cut.
    if (action < (growing ? 9 : 6) || model.empty()) {
      // The + 1 lets the offset equal the length, which appends. It never lies beyond the length,
      // because the engine refuses such a write.
      size_t offset = model.empty() ? 0 : random() % (model.size() + 1);
      if (growing && random() % 2 == 0) offset = model.size();
      size_t count = random() % 3 == 0 ? random() % 64 : random() % 40000;
      // The line above draws a third of the writes below 64 bytes, 0 included, and the rest below
      // 40000. Up to 1900000 bytes, a third of all draws is then replaced by 20000 to 79999 bytes
      // so that the BLOB gets large enough.
      if (model.size() < 1900000 && random() % 3 == 0) count = 20000 + random() % 60000;
      const std::vector<uint8_t> data = zkBlobPattern(count, ++seed);
      engine_->WriteBlob(t, static_cast<uint32_t>(offset), data.data(), static_cast<uint32_t>(count), nr);
      // Only a write that runs past the end changes the length: 30 bytes at 90 in a BLOB of 100
      // make it 120, while 30 bytes at 10 leave it at 100.
      if (offset + count > model.size()) model.resize(offset + count);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(offset));
    } else {
      // A quarter of the cuts may remove up to half of the content, the others up to a fiftieth.
      // From 1000000 bytes that is at most 500000 or 20000. A cut therefore never empties the
      // BLOB.
      const size_t divisor = random() % 4 == 0 ? 2 : 50;
      const size_t cut = model.size() - random() % (model.size() / divisor + 1);
      engine_->TruncateBlob(t, static_cast<uint32_t>(cut), nr);
      model.resize(cut);
    }
    maxSize = std::max(maxSize, model.size());
    ASSERT_EQ(Length(&t, nr), model.size()) << step;
    const uint32_t at = model.empty() ? 0 : static_cast<uint32_t>(random() % model.size());
    const uint32_t count = static_cast<uint32_t>(random() % 9000);
    ASSERT_EQ(ReadRange(&t, nr, at, count),
              std::vector<uint8_t>(model.begin() + at, model.begin() + std::min<size_t>(at + count, model.size())))
        << step;
    if (step % 20 == 0) {
      ASSERT_EQ(ReadAll(&t, nr), model) << step;
    }
    maxDepth = std::max(maxDepth, Engine().GetTreeDepth(&t, nr));
    t.Commit();
  }
  // Without these two checks the test could pass on a run that stayed small and never reached a
  // second index level.
  EXPECT_GE(maxSize, 1500000u);
  EXPECT_GE(maxDepth, 2);
  {
    TzkTestTransaction t(manager_);
    EXPECT_EQ(ReadAll(&t, nr), model);
    engine_->FreeBlob(t, nr);
    // The emptied heap map block goes back at the commit.
    t.Commit();
    // The transaction is over, so the blocks are counted without one, in the committed state.
    EXPECT_EQ(CountEngineBlocks(nullptr), baseline) << "blocks of the BLOB's heap were not given back";
  }
}

TEST_F(SegmentedBlobTest, AppendingInSmallPiecesKeepsTheNumberAndTheContent) {
  TzkTestTransaction t(manager_);
  const TzkBlobNumber nr = NewBlob(t);
  std::vector<uint8_t> model;
  for (uint32_t i = 0; i < 300; ++i) {
    // The pieces grow from 1000 to 1299 bytes and add up to 344850, each written exactly at the
    // present end.
    const std::vector<uint8_t> piece = zkBlobPattern(1000 + i, i);
    engine_->WriteBlob(t, static_cast<uint32_t>(model.size()), piece.data(), static_cast<uint32_t>(piece.size()), nr);
    model.insert(model.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(ReadAll(&t, nr), model);
  t.Commit();
  ReopenTable();
  EXPECT_EQ(ReadAll(nullptr, nr), model);
}

TEST_F(SegmentedBlobTest, ManyBlobsShareBlocksAndSurviveAReopen) {
  std::vector<std::pair<TzkBlobNumber, std::vector<uint8_t>>> blobs;
  {
    TzkTestTransaction t(manager_);
    for (uint32_t i = 0; i < 60; ++i) {
      // The sizes jump about: 0 for the first BLOB, 397 for the second, 8734 for i = 22 and 131
      // for i = 23. Empty, single-item and tree BLOBs thus lie in one heap.
      std::vector<uint8_t> content = zkBlobPattern(i * 397 % 9000, i);
      // Moving in the same call is fine: std::move is only a cast, and the vector is emptied when
      // emplace_back builds the pair, after NewBlob has returned.
      blobs.emplace_back(NewBlob(t, content), std::move(content));
    }
    t.Commit();
  }
  ReopenTable();
  for (const auto& [nr, content] : blobs) EXPECT_EQ(ReadAll(nullptr, nr), content);
}

TEST_F(SegmentedBlobTest, RollbackUndoesAWriteAndDropsTheHeapMap) {
  std::vector<uint8_t> content = zkBlobPattern(3000, 5);
  TzkBlobNumber nr = 0;
  {
    TzkTestTransaction t(manager_);
    nr = NewBlob(t, content);
    t.Commit();
  }
  {
    TzkTestTransaction t(manager_);
    const std::vector<uint8_t> other = zkBlobPattern(20000, 6);
    // The write takes the BLOB from 3000 to 20100 bytes, so the heap has to allocate items that
    // the rollback then takes back.
    engine_->WriteBlob(t, 100, other.data(), 20000, nr);
    t.Rollback();
    engine_->AfterRollback(t);
  }
  EXPECT_EQ(ReadAll(nullptr, nr), content);
  TzkTestTransaction t(manager_);
  // A new BLOB allocates again from the heap after the rollback. Reading both BLOBs shows that it
  // did not land on the first one.
  const TzkBlobNumber second = NewBlob(t, zkBlobPattern(5000, 7));
  EXPECT_EQ(ReadAll(&t, second), zkBlobPattern(5000, 7));
  EXPECT_EQ(ReadAll(&t, nr), content);
  t.Commit();
}

TEST_F(SegmentedBlobTest, ErrorsLeaveTheBlobUnchanged) {
  TzkTestTransaction t(manager_);
  const std::vector<uint8_t> content = zkBlobPattern(40, 8);
  const TzkBlobNumber nr = NewBlob(t, content);
  std::string message;
  // 41 is one past the end of the 40 bytes. Offset 40 would be an append, which is allowed.
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 41, content.data(), 1, nr); }, &message),
            zkErrInvalidBlobOffset);
  EXPECT_NE(message.find("Offset value is greater than the length of the BLOB"), std::string::npos) << message;
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->TruncateBlob(t, 41, nr); }), zkErrInvalidBlobLength);
  // Growth past 2^31 - 1 is refused before any byte is read.
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 40, content.data(), 0x7FFFFFF0u, nr); }), zkErrBlobTooLarge);
  EXPECT_EQ(ReadAll(&t, nr), content);
  t.Commit();
}

TEST_F(SegmentedBlobTest, DamagedItemsAreReportedNotFollowed) {
  TzkBlobNumber small = 0, tree = 0;
  {
    TzkTestTransaction t(manager_);
    small = NewBlob(t, zkBlobPattern(8, 9));
    tree = NewBlob(t, zkBlobPattern(30000, 10));
    t.Commit();
  }
  PatchRoot(small, [](uint8_t* data, uint16_t) { data[0] = 9; });
  EXPECT_EQ(zkErrorCodeOf([&] { Length(nullptr, small); }), zkErrBlobError);
  // The kind is put back first, so the next read meets only the wrong value in byte 12, the last
  // one of the item.
  PatchRoot(small, [](uint8_t* data, uint16_t) {
    data[0] = zkBlobItemSmall;
    data[12] = 200;
  });
  EXPECT_EQ(zkErrorCodeOf([&] { ReadAll(nullptr, small); }), zkErrBlobError);

  // An index node whose only entry points back at itself: the walk stops at
  // the depth bound instead of recursing for ever.
  TzkBlobNumber loop = 0;
  {
    TzkTestTransaction t(manager_);
    // The item is allocated before it has content, because its own number must be known before it
    // can point at itself. 13 bytes are one for the kind and 12 for a single entry.
    const TzkHeapPiece pieces[] = {{nullptr, 13}};
    loop = static_cast<TzkBlobNumber>(Engine().Heap().AllocItem(t, pieces));
    t.Commit();
  }
  PatchRoot(loop, [&](uint8_t* data, uint16_t length) {
    // A failed assertion here leaves only the lambda; PatchRoot would still commit.
    ASSERT_EQ(length, 13);
    data[0] = zkBlobItemIndex;
    zkStoreLE32(data + 1, static_cast<uint32_t>(loop));
    zkStoreLE32(data + 5, static_cast<uint32_t>(loop >> 32));
    // An entry is the child's number in two halves of 4 bytes, then the offset at which its
    // content ends.
    zkStoreLE32(data + 9, 10);
  });
  // The length comes from the stored end offset without going down the tree, so it is still
  // answered. Reading has to follow the entry and fails.
  EXPECT_EQ(Length(nullptr, loop), 10u);
  EXPECT_EQ(zkErrorCodeOf([&] { ReadRange(nullptr, loop, 0, 5); }), zkErrBlobError);
  // Decreasing end offsets.
  PatchRoot(tree, [&](uint8_t* data, uint16_t) { zkStoreLE32(data + 1 + 8, 0); });
  // The patch hit the end offset of the first entry, at byte 1 + 8. Here even asking for the
  // length reports the damage, as the offsets of the root are checked on the way.
  EXPECT_EQ(zkErrorCodeOf([&] { Length(nullptr, tree); }), zkErrBlobError);
}

TEST_F(SegmentedBlobTest, FreeBlobIfEmptyFreesOnlyEmptyBlobs) {
  TzkTestTransaction t(manager_);
  const TzkBlobNumber empty = NewBlob(t);
  const TzkBlobNumber full = NewBlob(t, zkBlobPattern(3, 11));
  // Without a transaction nothing is freed, even though the BLOB is empty. The third call can
  // therefore still free it.
  EXPECT_FALSE(engine_->FreeBlobIfEmpty(nullptr, empty));
  EXPECT_FALSE(engine_->FreeBlobIfEmpty(&t, full));
  EXPECT_TRUE(engine_->FreeBlobIfEmpty(&t, empty));
  EXPECT_EQ(zkErrorCodeOf([&] { Length(&t, empty); }), zkErrSegmentDeleted);
  t.Commit();
}

// ---- File and link BLOBs ----------------------------------------------------------------

void WriteExternal(TzkFaultFileSystem& fs, const std::string& path, const std::vector<uint8_t>& content) {
  TzkOpenOptions options;
  options.Access = TzkFileAccess::ReadWrite;
  options.Creation = TzkFileCreation::CreateAlways;
  std::unique_ptr<IzkFile> h = fs.Open(path, options);
  h->WriteAt(content.data(), content.size(), 0);
  h->Close();
}

TEST_F(SegmentedBlobTest, FileBlobsReadTheExternalFileAndRefuseWrites) {
  const std::vector<uint8_t> content = zkBlobPattern(5000, 12);
  // A relative name is looked up under /data, where this file is put; an absolute name is used as
  // it stands.
  WriteExternal(fs_, "/data/ext.bin", content);
  WriteExternal(fs_, "/tmp/abs.bin", zkBlobPattern(7, 13));
  TzkTestTransaction t(manager_);
  TzkBlobNumber relative = 0, absolute = 0;
  engine_->CreateFileBlob(t, "ext.bin", relative);
  engine_->CreateFileBlob(t, "/tmp/abs.bin", absolute);
  std::string name;
  ASSERT_TRUE(engine_->GetFileBlobName(&t, name, relative));
  // The name comes back as it was given, without the directory.
  EXPECT_EQ(name, "ext.bin");
  EXPECT_EQ(Length(&t, relative), 5000u);
  EXPECT_EQ(ReadRange(&t, relative, 4990, 100), std::vector<uint8_t>(content.begin() + 4990, content.end()));
  EXPECT_EQ(ReadAll(&t, absolute), zkBlobPattern(7, 13));
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 0, "x", 1, relative); }), zkErrFieldReadOnly);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->TruncateBlob(t, 1, relative); }), zkErrFieldReadOnly);
  // Truncating to 0 turns it into an empty BLOB.
  engine_->TruncateBlob(t, 0, absolute);
  EXPECT_FALSE(engine_->GetFileBlobName(&t, name, absolute));
  EXPECT_EQ(Length(&t, absolute), 0u);
  t.Commit();
}

struct TFileFault {
  const char* Name;
  uint32_t Kinds;
  TzkErrorCode Expected;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in that base a second time.
class SegmentedFileBlobFaultTest : public SegmentedBlobTest, public ::testing::WithParamInterface<TFileFault> {};

// The external file's open, read and close failures become result codes.
TEST_P(SegmentedFileBlobFaultTest, FileLayerFailuresBecomeResults) {
  WriteExternal(fs_, "/data/ext.bin", zkBlobPattern(100, 14));
  TzkBlobNumber nr = 0;
  {
    TzkTestTransaction t(manager_);
    engine_->CreateFileBlob(t, "ext.bin", nr);
    t.Commit();
  }
  // Each call reads into a new stream and without a transaction, so that repeated calls do the
  // same file operations.
  auto read = [&] {
    TzkMemoryStream stream;
    return engine_->ReadBlob(nullptr, 0, stream, nullptr, nullptr, 100, nr);
  };
  ASSERT_EQ(read(), 0u);
  // The last operation of the counted kind belongs to the external file.
  fs_.FailOperation(0, EIO, false, GetParam().Kinds);
  // This run fails nothing and only counts the operations of the chosen kind. If it counts three,
  // the third one is made to fail in the next run, which works because both runs do the same
  // operations in the same order.
  ASSERT_EQ(read(), 0u);
  const uint64_t last = fs_.OperationCount();
  ASSERT_GT(last, 0u);
  fs_.FailOperation(last, EIO, false, GetParam().Kinds);
  EXPECT_EQ(read(), GetParam().Expected);
  fs_.ClearFaults();
  TzkErrorCode parked = 0;
  std::string message;
  EzkBaseException::GetParkedError(parked, message);
  // The code is returned and not thrown; the same code is also parked, where GetParkedError finds
  // it.
  EXPECT_EQ(parked, GetParam().Expected);
}

// The names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SegmentedFileBlobFaultTest,
                         ::testing::Values(TFileFault{"Open", TzkFaultFileSystem::opOpen, zkErrFileBlobOpenFailed},
                                           TFileFault{"Read", TzkFaultFileSystem::opRead, zkErrFileBlobReadFailed},
                                           TFileFault{"Close", TzkFaultFileSystem::opClose, zkErrFileBlobCloseFailed}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SegmentedBlobTest, AMissingExternalFileIsAnOpenFailure) {
  TzkTestTransaction t(manager_);
  TzkBlobNumber nr = 0;
  // Creating the BLOB succeeds although the file does not exist. The failure comes when the length
  // is asked for and the file has to be opened.
  engine_->CreateFileBlob(t, "missing.bin", nr);
  uint32_t length = 0;
  EXPECT_EQ(engine_->GetBlobLength(&t, length, nullptr, nullptr, nr), zkErrFileBlobOpenFailed);
  t.Commit();
}

struct TLinkAnswer {
  std::string Table;
  TzkBlobNumber Target = 0;
};

TzkErrorCode LinkLength(void* userData, std::string_view table, uint32_t& length, TzkBlobNumber target) {
  auto* answer = static_cast<TLinkAnswer*>(userData);
  // The view is copied into a string, so the test can still look at the name after the call.
  answer->Table = table;
  answer->Target = target;
  length = 77;
  return 0;
}

TzkErrorCode LinkRead(void* userData, std::string_view table, uint32_t offset, TStream& stream, uint32_t count,
                      TzkBlobNumber target) {
  auto* answer = static_cast<TLinkAnswer*>(userData);
  answer->Table = table;
  answer->Target = target;
  // The text carries the offset and count that arrived, so the stream shows whether both were
  // passed on: 3 and 9 give "link3:9".
  const std::string text = "link" + std::to_string(offset) + ":" + std::to_string(count);
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  return 0;
}

TEST_F(SegmentedBlobTest, LinkBlobsAskTheCallerAndRefuseWrites) {
  TzkTestTransaction t(manager_);
  for (const std::string table : {"AB", "Customer:Orders"}) {
    TzkBlobNumber nr = 0;
    // The target needs more than 32 bits, so a number cut to its low half would come back as
    // 0x23456789 and be noticed.
    engine_->CreateLinkBlob(t, table, nr, 0x123456789ull);
    std::string name;
    TzkBlobNumber target = 0;
    ASSERT_TRUE(engine_->GetLinkBlobInfo(&t, name, target, nr));
    EXPECT_EQ(name, table);
    EXPECT_EQ(target, 0x123456789ull);
    TLinkAnswer answer;
    uint32_t length = 0;
    EXPECT_EQ(engine_->GetBlobLength(&t, length, &LinkLength, &answer, nr), 0u);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(answer.Table, table);
    TzkMemoryStream stream;
    EXPECT_EQ(engine_->ReadBlob(&t, 3, stream, &LinkRead, &answer, 9, nr), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), stream.Size()), "link3:9");
    // Without a callback nobody can answer for the linked table, and the call returns an error
    // code instead of throwing.
    EXPECT_EQ(engine_->GetBlobLength(&t, length, nullptr, nullptr, nr), zkErrNotSupported);
    EXPECT_EQ(zkErrorCodeOf([&] { engine_->WriteBlob(t, 0, "x", 1, nr); }), zkErrFieldReadOnly);
    // As with file BLOBs, cutting to 0 is the one change allowed. It drops the link, so no link
    // information is found afterwards.
    engine_->TruncateBlob(t, 0, nr);
    EXPECT_FALSE(engine_->GetLinkBlobInfo(&t, name, target, nr));
  }
  t.Commit();
}

TEST_F(SegmentedBlobTest, DescriptorChecks) {
  TzkBaseBlobDescriptor& blob = *dictionary_->GetBlobDescriptor();
  EXPECT_NO_THROW(TzkBaseBlobEngine::CheckDictionary(*dictionary_));
  static_cast<TzkHeapBlobDescriptor&>(blob).RemoveHeapDescriptor();
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseBlobEngine::CheckDictionary(*dictionary_); }, &message),
            zkErrInvalidDescriptor);
  EXPECT_NE(message.find("A HeapDescriptor is required"), std::string::npos);
  TzkBaseBlobDescriptor* plain = dictionary_->AddBlobDescriptor(&TzkBaseBlobDescriptor::StaticClassInfo());
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseBlobEngine::CheckDictionary(*dictionary_); }, &message),
            zkErrInvalidDescriptor);
  EXPECT_NE(message.find("Blob descriptor must be a TzkHeapBlobDescriptor is required"), std::string::npos);
  // The descriptor is still of the wrong class, yet the unknown name is what gets reported: the
  // engine is looked up before its descriptor is checked.
  plain->SetEngineName("NoSuchEngine");
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseBlobEngine::CheckDictionary(*dictionary_); }, &message),
            zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown BLOB engine: \"NoSuchEngine\""), std::string::npos) << message;
}

}  // namespace

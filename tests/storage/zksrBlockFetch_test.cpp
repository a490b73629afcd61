// The block fetch path: a fetch checks the block's range and header in one
// padlock hold, and an image remembers the checks it passed. What matters
// is that a remembered check never outlives the bytes it was made on: a
// committed image replaced by a commit (moved in, or copied under a
// reader's pin), a transaction's copy handed out for writing, a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zkllTypes.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

TzkErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EzkBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

class BlockFetchTest : public ::testing::Test {
 public:
  void SetUp() override {
    dictionary_.GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
    table_ = TzkTestTable::Create(manager_, dictionary_, "/t.zk1", zkTableRecords);
    std::vector<uint8_t> record(table_->Records()->GetRecordLength());
    dictionary_.GetFieldsDescriptor()->InitRecord(record.data());
    TzkTestTransaction t(manager_);
    table_->Records()->Insert(t, refNr_, record.data());
    t.Commit();
    block_ = static_cast<uint32_t>(static_cast<uint64_t>(refNr_) >> 32);
    owner_ = OwnerOf(nullptr);
    ASSERT_NE(owner_, 0);
    // A second valid owner id for the changes below (expecting owner 0
    // would skip the owner check altogether).
    other_ = owner_ + 1;
    if (table_->File().CurrentBlockOwnerID() < other_) table_->File().SetCurrentBlockOwnerID(other_);
  }
  void TearDown() override { table_->Close(); }

  TzkBlockAccess& Access() { return table_->Access(); }
  // The error code of a header-checked fetch expecting `owner`.
  TzkErrorCode Fetch(TzkBaseTransaction* t, int32_t owner) {
    return CodeOf([&] {
      TzkBlockRelease r;
      Access().GetBlock(t, block_, r, false, owner);
    });
  }
  int32_t OwnerOf(TzkBaseTransaction* t) {
    int32_t owner = -1;
    TzkBlockRelease r;
    EXPECT_NE(Access().GetValidBlock(t, block_, r, false, 0, &owner), nullptr);
    return owner;
  }
  // Gives the data block another (valid) owner id inside `t`.
  void Reown(TzkBaseTransaction& t, int32_t owner) {
    TzkBlockRelease r;
    uint8_t* image = Access().GetBlock(&t, block_, r, true, 0);
    zkStoreLEInt32(image + table_->File().UsableSize(), owner);
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkBufferManager manager_{""};
  TzkDataDictionary dictionary_;
  std::unique_ptr<TzkTestTable> table_;
  TzkRefNr refNr_ = 0;
  uint32_t block_ = 0;
  int32_t owner_ = 0;
  int32_t other_ = 0;
};

TEST_F(BlockFetchTest, ARememberedCheckHoldsOnlyForTheOwnerItAccepted) {
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  EXPECT_EQ(Fetch(nullptr, other_), zkErrFileCorrupt);
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  EXPECT_EQ(OwnerOf(nullptr), owner_);
}

// An owner's remembered check also answers a fetch that expects no owner
// (the header check accepts such an image); a check made expecting none
// answers no owner's fetch.
TEST_F(BlockFetchTest, AnOwnersCheckAnswersAFetchExpectingNoOwnerButNotTheReverse) {
  EXPECT_EQ(OwnerOf(nullptr), owner_);  // a check expecting no owner
  EXPECT_EQ(Fetch(nullptr, other_), zkErrFileCorrupt);
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  EXPECT_EQ(OwnerOf(nullptr), owner_);
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  EXPECT_EQ(Fetch(nullptr, other_), zkErrFileCorrupt);
  EXPECT_EQ(OwnerOf(nullptr), owner_);
}

// Each way a committed image gets new bytes, after its check was
// remembered: the old owner must fail and the new one pass.
TEST_F(BlockFetchTest, ACommitThatChangesTheOwnerIsSeenByTheNextFetch) {
  struct Case {
    const char* Name;
    bool ReaderPinsDuringCommit;  // the commit replaces the pinned image, which keeps its bytes
  };
  for (const Case& c : {Case{"image moved in", false}, Case{"replaced under a reader's pin", true}}) {
    SCOPED_TRACE(c.Name);
    const int32_t before = OwnerOf(nullptr);
    const int32_t after = before == owner_ ? other_ : owner_;
    ASSERT_EQ(Fetch(nullptr, before), 0);  // remembered
    TzkBlockRelease reader;
    const uint8_t* seen = nullptr;
    if (c.ReaderPinsDuringCommit) seen = Access().GetBlock(nullptr, block_, reader, false, before);
    {
      TzkTestTransaction t(manager_);
      Reown(t, after);
      EXPECT_EQ(Fetch(nullptr, before), 0);  // others still see the committed image
      t.Commit();
    }
    if (seen) {
      // The reader's pinned image kept the bytes it was handed.
      EXPECT_EQ(zkLoadLEInt32(seen + table_->File().UsableSize()), before);
      reader.Release();
    }
    EXPECT_EQ(Fetch(nullptr, before), zkErrFileCorrupt);
    EXPECT_EQ(Fetch(nullptr, after), 0);
    EXPECT_EQ(OwnerOf(nullptr), after);
  }
}

// A transaction's own copy remembers its checks while nobody holds it; a
// writable hand-out of any kind forgets them; a rollback returns to the
// committed image and its own marks.
TEST_F(BlockFetchTest, AWritableHandOutOfACopyForgetsItsChecks) {
  struct Case {
    const char* Name;
    std::function<void(BlockFetchTest&, TzkBaseTransaction&)> Write;
  };
  const std::vector<Case> cases = {
      {"fetch for writing",
       [](BlockFetchTest& f, TzkBaseTransaction& t) { f.Reown(t, f.other_); }},
      {"ModifyCachedBlock under a read pin",
       [](BlockFetchTest& f, TzkBaseTransaction& t) {
         TzkBlockRelease r;
         f.Access().GetBlock(&t, f.block_, r, false, f.owner_);
         uint8_t* image = f.Access().ModifyCachedBlock(f.block_, t);
         ASSERT_NE(image, nullptr);
         zkStoreLEInt32(image + f.table_->File().UsableSize(), f.other_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Fetch(nullptr, owner_), 0);
    TzkTestTransaction t(manager_);
    {
      // The copy exists and its check is remembered.
      TzkBlockRelease r;
      Access().GetBlock(&t, block_, r, true, owner_);
    }
    EXPECT_EQ(Fetch(&t, owner_), 0);
    EXPECT_EQ(Fetch(&t, owner_), 0);
    c.Write(*this, t);
    EXPECT_EQ(Fetch(&t, owner_), zkErrFileCorrupt);
    EXPECT_EQ(Fetch(&t, other_), 0);
    EXPECT_EQ(OwnerOf(&t), other_);
    EXPECT_EQ(Fetch(nullptr, owner_), 0);  // the committed image is untouched
    t.Rollback();
  }
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  EXPECT_EQ(Fetch(nullptr, other_), zkErrFileCorrupt);
}

// The owner's own fetches for writing keep the copy's remembered check: the
// header is checked once per level's copy, not at every fetch. The probe:
// bytes the owner must never write (its owner id) changed behind the cache
// stay unseen by the owner's fetches at that level, and a nested level's
// new copy is checked again; a writable hand-out naming no owner forgets.
TEST_F(BlockFetchTest, AnOwnersWritableFetchesCheckTheCopyOncePerLevel) {
  TzkTestTransaction t(manager_);
  uint8_t* image = nullptr;
  {
    TzkBlockRelease r;
    image = Access().GetBlock(&t, block_, r, true, owner_);
  }
  zkStoreLEInt32(image + table_->File().UsableSize(), other_);
  for (bool forWrite : {true, false, true}) {
    TzkBlockRelease r;
    EXPECT_EQ(CodeOf([&] { Access().GetBlock(&t, block_, r, forWrite, owner_); }), 0) << forWrite;
  }
  t.StartLevel();
  EXPECT_EQ(CodeOf([&] {
              TzkBlockRelease r;
              Access().GetBlock(&t, block_, r, true, owner_);
            }),
            zkErrFileCorrupt);
  {
    TzkBlockRelease r;
    uint8_t* nested = Access().GetBlock(&t, block_, r, true, other_);
    zkStoreLEInt32(nested + table_->File().UsableSize(), owner_);
  }
  EXPECT_EQ(Fetch(&t, other_), 0);  // the owner's writes leave the mark
  Reown(t, owner_);                 // a hand-out naming no owner forgets it
  EXPECT_EQ(Fetch(&t, other_), zkErrFileCorrupt);
  EXPECT_EQ(Fetch(&t, owner_), 0);
  t.Rollback();
  t.Rollback();
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
}

TEST_F(BlockFetchTest, AValidBlockFetchAnswersNothingOutsideTheFileAndPinsNothing) {
  const uint32_t count = static_cast<uint32_t>(table_->File().CommittedBlockCount());
  for (uint32_t number : {0u, count, count + 1000u}) {
    SCOPED_TRACE(number);
    TzkBlockRelease r;
    EXPECT_EQ(Access().GetValidBlock(nullptr, number, r, false, 0), nullptr);
    EXPECT_FALSE(r.Holds());
  }
  // A block the transaction added is in the file for it alone.
  TzkTestTransaction t(manager_);
  std::vector<uint8_t> record(table_->Records()->GetRecordLength());
  dictionary_.GetFieldsDescriptor()->InitRecord(record.data());
  const uint32_t perBlock = static_cast<uint32_t>(table_->File().UsableSize() / record.size());
  TzkRefNr refNr = 0;
  for (uint32_t i = 0; i <= perBlock && (static_cast<uint64_t>(refNr) >> 32) < count; ++i)
    table_->Records()->Insert(t, refNr, record.data());
  const uint32_t added = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  ASSERT_GE(added, count);
  TzkBlockRelease mine, others;
  EXPECT_NE(Access().GetValidBlock(&t, added, mine, false, 0), nullptr);
  EXPECT_EQ(Access().GetValidBlock(nullptr, added, others, false, 0), nullptr);
  mine.Release();
  t.Rollback();
}

}  // namespace

// A read of the transaction's own copy whose marks a level's first change
// cleared checks the copy's bytes as they are now, at every fetch: a copy
// given another owner at the level answers that owner and refuses the old
// one, read after read; the level's rollback brings back the old owner.
TEST_F(BlockFetchTest, AReadOfTheOwnCopyAtANewLevelChecksTheBytesItHolds) {
  TzkTestTransaction t(manager_);
  {
    TzkBlockRelease r;
    Access().GetBlock(&t, block_, r, true, owner_);
  }
  EXPECT_EQ(Fetch(&t, owner_), 0);
  t.StartLevel();
  {
    TzkBlockRelease r;
    Access().GetBlock(&t, block_, r, false, owner_);
    uint8_t* image = Access().ModifyCachedBlock(block_, t);
    ASSERT_NE(image, nullptr);
    zkStoreLEInt32(image + table_->File().UsableSize(), other_);
  }
  for (int read = 0; read < 3; ++read) {
    SCOPED_TRACE(read);
    EXPECT_EQ(Fetch(&t, owner_), zkErrFileCorrupt);
    EXPECT_EQ(Fetch(&t, other_), 0);
    EXPECT_EQ(Fetch(&t, 0), 0);
    EXPECT_EQ(OwnerOf(&t), other_);
  }
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
  t.Rollback();
  EXPECT_EQ(Fetch(&t, other_), zkErrFileCorrupt);
  EXPECT_EQ(Fetch(&t, owner_), 0);
  EXPECT_EQ(OwnerOf(&t), owner_);
  t.Rollback();
  EXPECT_EQ(Fetch(nullptr, owner_), 0);
}

// A table four times the cache: every read evicts a clean image, and the
// read after it takes that image's memory for another block. The checks an
// image remembered belong to the bytes it held: all data blocks but one
// belong to one owner and are fetched checking it (every image in the
// cache remembers that owner), the one left was given another owner; each
// round, read after the others, it must fail the first owner's check and
// pass its own, and every record of the other blocks reads back as
// inserted.
class BlockFetchEvictionTest : public BlockFetchTest {
 public:
  void SetUp() override {
    // A wide field first: a few records a block, many blocks.
    dictionary_.GetFieldsDescriptor()->AddField("W", "", nullptr, zktNullString, 1500, 0, false);
    BlockFetchTest::SetUp();
  }
};

TEST_F(BlockFetchEvictionTest, ImagesTakenFromEvictedBlocksCheckTheirNewBytes) {
  manager_.SetMaxRAM(1);  // 256 pages
  const TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
  std::vector<uint8_t> record(table_->Records()->GetRecordLength());
  std::vector<std::pair<TzkRefNr, int32_t>> rows;
  {
    TzkTestTransaction t(manager_);
    for (int32_t i = 1; i <= 3000; ++i) {
      fields.InitRecord(record.data());
      fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromString(std::string(1 + i % 700, 'a' + i % 26)));
      fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(i));
      TzkRefNr refNr = 0;
      table_->Records()->Insert(t, refNr, record.data());
      rows.emplace_back(refNr, i);
    }
    t.Commit();
  }
  std::vector<uint32_t> blocks;
  for (const auto& row : rows) blocks.push_back(static_cast<uint32_t>(static_cast<uint64_t>(row.first) >> 32));
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  ASSERT_GT(blocks.size(), 4u * 256u);
  const uint32_t odd = blocks[blocks.size() / 2];
  {
    TzkTestTransaction t(manager_);
    TzkBlockRelease r;
    uint8_t* image = Access().GetBlock(&t, odd, r, true, 0);
    zkStoreLEInt32(image + table_->File().UsableSize(), other_);
    r.Release();
    t.Commit();
  }
  const auto fetch = [&](uint32_t block, int32_t owner) {
    return CodeOf([&] {
      TzkBlockRelease r;
      Access().GetBlock(nullptr, block, r, false, owner);
    });
  };
  const uint64_t readsBefore = manager_.BlocksRead();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const uint32_t block : blocks)
      if (block != odd) ASSERT_EQ(fetch(block, owner_), 0) << block;
    EXPECT_EQ(fetch(odd, owner_), zkErrFileCorrupt);
    EXPECT_EQ(fetch(odd, other_), 0);
    EXPECT_LE(manager_.MappedPages(), 256 + 8);
  }
  EXPECT_GT(manager_.BlocksRead(), readsBefore + 2 * (blocks.size() - 256));
  TzkVariant value;
  for (const auto& [refNr, i] : rows) {
    if (static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32) == odd) continue;  // another owner's now
    table_->Records()->Read(nullptr, record.data(), refNr);
    fields.ReadFieldAsVariant(record.data(), 1, value);
    ASSERT_EQ(value.AsInt64(), i);
    fields.ReadFieldAsVariant(record.data(), 0, value);
    ASSERT_EQ(value.AsAnsiString(), std::string(1 + i % 700, 'a' + i % 26));
  }
}


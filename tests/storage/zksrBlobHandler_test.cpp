/*
 * Tests the handlers that stand between a record being edited and its BLOBs in the table. The
 * caching handler keeps changes to existing BLOBs in a cache store until BeforeModifyPost and
 * ModifyPost carry them into the table; the passthrough handler changes the table at once, and the
 * null handler refuses BLOBs. The fixture sets up a table with two BLOB fields, and the tests
 * compare what a handler reads with what the engine reads directly, before and after the post.
 * Handlers report failures as return codes, whereas engine calls such as Length throw.
 */
#include <gtest/gtest.h>

#include <map>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksrBlobHandlerCaching.h"
#include "zksrBlobHandlerPassthrough.h"
#include "zksrBlobTestSupport.h"

namespace {

// An in-memory cache store: rows by BLOB number and copies by number.
class TTestCacheStore final : public IzkBlobCacheStore {
 public:
  // A copy with a file name stands for a file BLOB, which cannot be written.
  struct TCopy {
    std::vector<uint8_t> Data;
    std::string File;
  };

  bool FindRow(TzkBlobNumber blobNr, TzkBlobCacheRow& row) override {
    const auto it = Rows.find(blobNr);
    if (it == Rows.end()) return false;
    row = it->second;
    return true;
  }
  void InsertRow(const TzkBlobCacheRow& row) override {
    // A second row for the same BLOB is an error and leaves the first row in place.
    if (!Rows.emplace(row.BlobNr, row).second) throw EzkBaseException(zkErrKeyViolation);
  }
  bool DeleteRow(TzkBlobNumber blobNr) override {
    const auto it = Rows.find(blobNr);
    if (it == Rows.end()) return false;
    // The copy belongs to the row and goes with it. Its number is read from the row, so this must
    // come before the row is erased.
    Copies.erase(it->second.CachedBlob);
    Rows.erase(it);
    return true;
  }
  int64_t RowCount() override { return static_cast<int64_t>(Rows.size()); }
  TzkBlobNumber CreateCachedBlob() override {
    // Numbers count up from 1001 and are not given out again after a delete, so an outdated number
    // finds no copy.
    Copies[++last_] = {};
    return last_;
  }
  TzkBlobNumber CreateCachedFileBlob(std::string_view fileName) override {
    Copies[++last_] = TCopy{{}, std::string(fileName)};
    return last_;
  }
  uint32_t GetCachedBlobLength(TzkBlobNumber cached) override {
    return static_cast<uint32_t>(Copy(cached).Data.size());
  }
  void ReadCachedBlob(TzkBlobNumber cached, uint32_t offset, uint32_t count, TStream& stream) override {
    // A read past the end writes nothing, and one that crosses the end is cut short: with 10 bytes
    // stored, offset 8 and count 5 give 2 bytes.
    const std::vector<uint8_t>& data = Copy(cached).Data;
    if (offset < data.size())
      stream.WriteBuffer(data.data() + offset, std::min<int64_t>(count, static_cast<int64_t>(data.size() - offset)));
  }
  void WriteCachedBlob(TzkBlobNumber cached, uint32_t offset, const void* source, uint32_t count) override {
    TCopy& copy = Copy(cached);
    if (!copy.File.empty()) throw EzkBaseException(zkErrFieldReadOnly);
    // A write may start right at the end, which appends, but not behind it: with 10 bytes stored,
    // offset 10 is accepted and 11 refused. No gap of undefined bytes can arise.
    if (offset > copy.Data.size()) throw EzkBaseException(zkErrInvalidBlobOffset);
    // The copy grows when the write passes its end; a write inside it keeps the length.
    if (offset + count > copy.Data.size()) copy.Data.resize(offset + count);
    std::memcpy(copy.Data.data() + offset, source, count);
  }
  void TruncateCachedBlob(TzkBlobNumber cached, uint32_t length) override {
    TCopy& copy = Copy(cached);
    // Truncating cannot lengthen a copy; resize alone would fill it up with zeros.
    if (length > copy.Data.size()) throw EzkBaseException(zkErrInvalidBlobLength);
    copy.Data.resize(length);
  }

  std::map<TzkBlobNumber, TzkBlobCacheRow> Rows;
  std::map<TzkBlobNumber, TCopy> Copies;

 private:
  TCopy& Copy(TzkBlobNumber cached) {
    const auto it = Copies.find(cached);
    if (it == Copies.end()) throw EzkBaseException(zkErrBlobError);
    return it->second;
  }
  TzkBlobNumber last_ = 1000;
};

// A freed BLOB's number now names a deleted segment or a block given back.
bool Gone(TzkErrorCode code) {
  // Which of the codes appears depends on whether just the segment was deleted or its whole block
  // was given back, so tests accept each of them.
  return code == zkErrSegmentDeleted || code == zkErrNotAHeapBlock || code == zkErrInvalidBlockNumber;
}

class BlobHandlerTest : public BlobEngineTest {
 protected:
  void SetUp() override {
    SetUpTable("wd2fQhonpmn");
    TzkFieldsDescriptor& fields = Fields();
    id_ = fields.AddField("Id", "", nullptr, zktInt32, 0, 0, false)->GetFieldNumber();
    memo_ = fields.AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false)->GetFieldNumber();
    pic_ = fields.AddField("Pic", "", nullptr, zktBlob, 0, 0, false)->GetFieldNumber();
    // The fields are added first because the handlers are built on the descriptor. The factory
    // passes ownership of the store to its caller and keeps a plain pointer in store_, so store_
    // must not be used once caching_ is reset.
    caching_ = std::make_unique<TzkCachingBlobHandler>(fields, nullptr, *engine_, [this] {
      auto store = std::make_unique<TTestCacheStore>();
      store_ = store.get();
      return store;
    });
    passthrough_ = std::make_unique<TzkPassthroughBlobHandler>(fields, nullptr, *engine_);
  }
  void TearDown() override {
    // The handlers were built on the engine of the base fixture, so they go before it does.
    caching_.reset();
    passthrough_.reset();
  }

  TzkFieldsDescriptor& Fields() { return *dictionary_->GetFieldsDescriptor(); }
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> record(static_cast<size_t>(Fields().GetRecordLength()));
    Fields().InitRecord(record.data());
    return record;
  }
  void SetBlob(std::vector<uint8_t>& record, int32_t field, TzkBlobNumber nr) {
    uint8_t bytes[8];
    // A record holds the BLOB number as 8 bytes, low byte first.
    zkStoreLE64(bytes, nr);
    Fields().SetFieldValue(field, record.data(), bytes);
  }
  bool IsNull(const std::vector<uint8_t>& record, int32_t field) { return Fields().IsFieldNull(field, record.data()); }
  // A committed table BLOB with content.
  TzkBlobNumber TableBlob(const std::vector<uint8_t>& content) {
    // Uses its own committed transaction, so the BLOB exists before the edit under test begins and
    // does not count as created by it.
    TzkTestTransaction t(manager_);
    TzkBlobNumber nr = 0;
    engine_->CreateBlob(t, nr);
    // Empty content skips the write and leaves a BLOB of length 0.
    if (!content.empty()) engine_->WriteBlob(t, 0, content.data(), static_cast<uint32_t>(content.size()), nr);
    t.Commit();
    return nr;
  }
  std::vector<uint8_t> HandlerRead(TzkBaseBlobHandler& handler, TzkBaseTransaction& t, TzkBlobNumber nr,
                                   bool fromTable = false, TzkErrorCode expected = 0) {
    TzkMemoryStream stream;
    // The largest signed 32-bit count, from offset 0, asks for the whole BLOB. Tests of a refused
    // read pass the expected code and ignore the returned bytes.
    EXPECT_EQ(handler.ReadBlob(t, memo_, stream, 0x7FFFFFFF, 0, nr, fromTable), expected);
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(data, data + stream.Size());
  }

  int32_t id_ = 0, memo_ = 0, pic_ = 0;
  std::unique_ptr<TzkCachingBlobHandler> caching_;
  std::unique_ptr<TzkPassthroughBlobHandler> passthrough_;
  TTestCacheStore* store_ = nullptr;
};

TEST_F(BlobHandlerTest, HandlersKnowTheBlobFields) {
  EXPECT_EQ(caching_->BlobFields(), (std::vector<int32_t>{memo_, pic_}));
  EXPECT_FALSE(caching_->HasCachedBlobs());
  EXPECT_FALSE(caching_->NeedsImplicitTransaction());
}

TEST_F(BlobHandlerTest, ABlobCreatedForAnInsertedRecordStaysAfterThePost) {
  TzkTestTransaction t(manager_);
  std::vector<uint8_t> record = NewRecord();
  TzkBlobNumber kept = 0, empty = 0;
  ASSERT_EQ(caching_->CreateBlob(t, memo_, kept), 0u);
  ASSERT_EQ(caching_->CreateBlob(t, pic_, empty), 0u);
  // Creating a BLOB touches the table before the record is posted, so from here on the handler
  // asks for a transaction around the edit.
  EXPECT_TRUE(caching_->NeedsImplicitTransaction());
  const std::vector<uint8_t> content = zkBlobPattern(9000, 1);
  ASSERT_EQ(caching_->WriteBlob(t, memo_, content.data(), 9000, 0, kept), 0u);
  // A created BLOB lives in the table at once.
  EXPECT_EQ(ReadAll(&t, kept), content);
  SetBlob(record, memo_, kept);
  SetBlob(record, pic_, empty);
  // Looks at the BLOBs created for this record: the one with content stays in its field, the empty
  // one is removed. The record must carry the BLOB numbers by now.
  ASSERT_EQ(caching_->BeforeInsertPost(t, record.data()), 0u);
  EXPECT_FALSE(IsNull(record, memo_));
  // The empty BLOB is freed and its field set NULL.
  EXPECT_TRUE(IsNull(record, pic_));
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, empty); })));
  EXPECT_FALSE(caching_->HasCachedBlobs());
  EXPECT_EQ(ReadAll(&t, kept), content);
  t.Commit();
}

TEST_F(BlobHandlerTest, ChangesReachTheTableOnlyAtThePost) {
  const std::vector<uint8_t> original = zkBlobPattern(5000, 2);
  const TzkBlobNumber nr = TableBlob(original);
  std::vector<uint8_t> oldRecord = NewRecord();
  SetBlob(oldRecord, memo_, nr);
  std::vector<uint8_t> edited = oldRecord;
  TzkTestTransaction t(manager_);
  const std::vector<uint8_t> patch = zkBlobPattern(3000, 3);
  // The patch covers bytes 4000 to 6999 of a 5000-byte BLOB, so it overwrites 1000 bytes and
  // appends 2000. The truncation then cuts the 7000 bytes to 6500.
  ASSERT_EQ(caching_->WriteBlob(t, memo_, patch.data(), 3000, 4000, nr), 0u);
  ASSERT_EQ(caching_->TruncateBlob(t, memo_, 6500, nr), 0u);
  std::vector<uint8_t> expected = original;
  // Built in the same order as the calls above: grow, overwrite, cut.
  expected.resize(7000);
  std::copy(patch.begin(), patch.end(), expected.begin() + 4000);
  expected.resize(6500);
  bool cached = false;
  ASSERT_EQ(caching_->IsBlobCached(t, memo_, cached, nr), 0u);
  EXPECT_TRUE(cached);
  EXPECT_EQ(HandlerRead(*caching_, t, nr), expected);
  uint32_t length = 0;
  EXPECT_EQ(caching_->GetBlobLength(t, memo_, length, nr, false), 0u);
  EXPECT_EQ(length, 6500u);
  // The table still holds the old content ("from table" reads it).
  EXPECT_EQ(HandlerRead(*caching_, t, nr, true), original);
  EXPECT_EQ(ReadAll(&t, nr), original);

  // The post has two steps. BeforeModifyPost can still change the edited record, as when an
  // emptied BLOB's field becomes NULL; ModifyPost then works from the old and the edited record
  // together.
  ASSERT_EQ(caching_->BeforeModifyPost(t, edited.data()), 0u);
  ASSERT_EQ(caching_->ModifyPost(t, oldRecord.data(), edited.data()), 0u);
  EXPECT_EQ(ReadAll(&t, nr), expected);
  EXPECT_FALSE(caching_->HasCachedBlobs());
  EXPECT_TRUE(store_->Copies.empty());
  t.Commit();
}

TEST_F(BlobHandlerTest, CancellingAnEditLeavesTheTableBlob) {
  const std::vector<uint8_t> original = zkBlobPattern(100, 4);
  const TzkBlobNumber nr = TableBlob(original);
  {
    TzkTestTransaction t(manager_);
    ASSERT_EQ(caching_->WriteBlob(t, memo_, "changed", 7, 0, nr), 0u);
    // The commit does not carry the change over: without ModifyPost it exists in the cache alone.
    t.Commit();
  }
  // The edit is cancelled: the handler (and its cache) goes away.
  caching_.reset();
  EXPECT_EQ(ReadAll(nullptr, nr), original);
}

TEST_F(BlobHandlerTest, ABlobFreedDuringTheEditIsGoneForReadsAndFreedAtThePost) {
  const TzkBlobNumber nr = TableBlob(zkBlobPattern(50, 5));
  std::vector<uint8_t> oldRecord = NewRecord();
  SetBlob(oldRecord, memo_, nr);
  // The edited record has no BLOB number in the field, as after a free, while the old record still
  // names the BLOB. ModifyPost needs that difference to free it.
  std::vector<uint8_t> edited = NewRecord();
  TzkTestTransaction t(manager_);
  ASSERT_EQ(caching_->FreeBlob(t, memo_, nr), 0u);
  HandlerRead(*caching_, t, nr, false, zkErrBlobError);
  // After the free, reading, writing and a second free all fail alike, although the table still
  // holds the content until the post.
  EXPECT_EQ(caching_->WriteBlob(t, memo_, "x", 1, 0, nr), zkErrBlobError);
  EXPECT_EQ(caching_->FreeBlob(t, memo_, nr), zkErrBlobError);
  EXPECT_EQ(ReadAll(&t, nr), zkBlobPattern(50, 5));
  ASSERT_EQ(caching_->BeforeModifyPost(t, edited.data()), 0u);
  ASSERT_EQ(caching_->ModifyPost(t, oldRecord.data(), edited.data()), 0u);
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, nr); })));
  t.Commit();
}

TEST_F(BlobHandlerTest, ABlobEmptiedDuringTheEditIsFreedAtThePost) {
  const TzkBlobNumber nr = TableBlob(zkBlobPattern(50, 6));
  std::vector<uint8_t> oldRecord = NewRecord();
  SetBlob(oldRecord, memo_, nr);
  std::vector<uint8_t> edited = oldRecord;
  TzkTestTransaction t(manager_);
  // Truncating to 0 is not a free: the field keeps its number until BeforeModifyPost finds the
  // BLOB empty and sets the field NULL.
  ASSERT_EQ(caching_->TruncateBlob(t, memo_, 0, nr), 0u);
  ASSERT_EQ(caching_->BeforeModifyPost(t, edited.data()), 0u);
  EXPECT_TRUE(IsNull(edited, memo_));
  ASSERT_EQ(caching_->ModifyPost(t, oldRecord.data(), edited.data()), 0u);
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, nr); })));
  EXPECT_FALSE(caching_->HasCachedBlobs());
  t.Commit();
}

TEST_F(BlobHandlerTest, ReplacingABlobFreesTheOldOneAndKeepsTheNewOne) {
  const TzkBlobNumber oldNr = TableBlob(zkBlobPattern(50, 7));
  std::vector<uint8_t> oldRecord = NewRecord();
  SetBlob(oldRecord, memo_, oldNr);
  TzkTestTransaction t(manager_);
  TzkBlobNumber newNr = 0;
  ASSERT_EQ(caching_->FreeBlob(t, memo_, oldNr), 0u);
  // The new BLOB goes into the table at once, while the old one stays there until ModifyPost. Both
  // exist for a time, so they have different numbers.
  ASSERT_EQ(caching_->CreateBlob(t, memo_, newNr), 0u);
  ASSERT_EQ(caching_->WriteBlob(t, memo_, "new", 3, 0, newNr), 0u);
  std::vector<uint8_t> edited = NewRecord();
  SetBlob(edited, memo_, newNr);
  ASSERT_EQ(caching_->BeforeModifyPost(t, edited.data()), 0u);
  ASSERT_EQ(caching_->ModifyPost(t, oldRecord.data(), edited.data()), 0u);
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, oldNr); })));
  EXPECT_EQ(ReadAll(&t, newNr), std::vector<uint8_t>({'n', 'e', 'w'}));
  EXPECT_FALSE(caching_->HasCachedBlobs());
  t.Commit();
}

// Free-if-empty: a BLOB created during the edit is freed and reported as
// freed, so the cursor clears the field; for other BLOBs the edit's change
// is dropped and the table's BLOB stays.
TEST_F(BlobHandlerTest, FreeIfEmptyReportsWhetherTheBlobIsGone) {
  const std::vector<uint8_t> original = zkBlobPattern(40, 8);
  const TzkBlobNumber changed = TableBlob(original);
  // Empty, but neither created nor changed by this edit, so FreeBlobIfEmpty must leave it alone.
  const TzkBlobNumber untouched = TableBlob({});
  TzkTestTransaction t(manager_);
  TzkBlobNumber created = 0;
  ASSERT_EQ(caching_->CreateBlob(t, memo_, created), 0u);
  ASSERT_EQ(caching_->WriteBlob(t, memo_, "abc", 3, 0, changed), 0u);
  bool freed = false;
  ASSERT_EQ(caching_->FreeBlobIfEmpty(t, memo_, freed, created), 0u);
  EXPECT_TRUE(freed);
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, created); })));
  // The flag is still true from the call before, so the check below shows that the handler writes
  // it in this case too.
  ASSERT_EQ(caching_->FreeBlobIfEmpty(t, memo_, freed, changed), 0u);
  EXPECT_FALSE(freed);
  // The cached "abc" is dropped, and a read through the handler reaches the table content again.
  EXPECT_EQ(HandlerRead(*caching_, t, changed), original);
  ASSERT_EQ(caching_->FreeBlobIfEmpty(t, memo_, freed, untouched), 0u);
  EXPECT_FALSE(freed);
  EXPECT_EQ(Length(&t, untouched), 0u);
  EXPECT_FALSE(caching_->HasCachedBlobs());
  t.Commit();
}

TEST_F(BlobHandlerTest, RefusedChangesLeaveNoCacheRow) {
  const TzkBlobNumber nr = TableBlob(zkBlobPattern(10, 9));
  TzkTestTransaction t(manager_);
  TzkBlobNumber file = 0;
  engine_->CreateFileBlob(t, "some.bin", file);
  EXPECT_EQ(caching_->WriteBlob(t, memo_, "x", 1, 0, file), zkErrFieldReadOnly);
  // The BLOB is 10 bytes long. Offset 10 would append, so 11 is the first offset refused; for the
  // truncation below, 11 is likewise the first length refused.
  EXPECT_EQ(caching_->WriteBlob(t, memo_, "x", 1, 11, nr), zkErrInvalidBlobOffset);
  EXPECT_EQ(caching_->TruncateBlob(t, memo_, 11, nr), zkErrInvalidBlobLength);
  // A row left behind by a refused change would be taken for a real edit at the post.
  EXPECT_FALSE(caching_->HasCachedBlobs());
  t.Commit();
}

TEST_F(BlobHandlerTest, AnInconsistentPostFailsAndMarksTheTransaction) {
  const TzkBlobNumber first = TableBlob(zkBlobPattern(10, 10));
  const TzkBlobNumber second = TableBlob(zkBlobPattern(10, 11));
  std::vector<uint8_t> oldRecord = NewRecord();
  SetBlob(oldRecord, memo_, first);
  std::vector<uint8_t> edited = NewRecord();
  // The two records name different BLOBs, as if the field had been replaced, but without the
  // FreeBlob and CreateBlob calls that normally go with it.
  SetBlob(edited, memo_, second);
  TzkTestTransaction t(manager_);
  // A cache row exists, but neither BLOB has the row the post expects.
  ASSERT_EQ(caching_->WriteBlob(t, pic_, "x", 1, 0, second), 0u);
  EXPECT_EQ(caching_->ModifyPost(t, oldRecord.data(), edited.data()), zkErrBlobError);
  // The post may have stopped halfway, so the transaction is marked and has to be rolled back
  // instead of committed.
  EXPECT_EQ(t.GetStatus(), zkErrTransactionCorrupt);
  t.Rollback();
}

TEST_F(BlobHandlerTest, DeletingARecordFreesItsBlobsAndDropsTheirRows) {
  const TzkBlobNumber memo = TableBlob(zkBlobPattern(10, 12));
  const TzkBlobNumber pic = TableBlob(zkBlobPattern(10, 13));
  std::vector<uint8_t> record = NewRecord();
  SetBlob(record, memo_, memo);
  SetBlob(record, pic_, pic);
  TzkTestTransaction t(manager_);
  // Gives memo a cache row while pic has none; deleting the record must free both BLOBs and drop
  // the row.
  ASSERT_EQ(caching_->WriteBlob(t, memo_, "x", 1, 0, memo), 0u);
  ASSERT_EQ(caching_->RecordDeleted(t, record.data()), 0u);
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, memo); })));
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, pic); })));
  EXPECT_FALSE(caching_->HasCachedBlobs());
  t.Commit();
}

TEST_F(BlobHandlerTest, PassthroughChangesTheTableAtOnce) {
  const TzkBlobNumber nr = TableBlob(zkBlobPattern(20, 14));
  std::vector<uint8_t> record = NewRecord();
  SetBlob(record, memo_, nr);
  TzkTestTransaction t(manager_);
  // Offset 20 is the end of the 20-byte BLOB, so the three bytes are appended and the length
  // becomes 23 before any post.
  ASSERT_EQ(passthrough_->WriteBlob(t, memo_, "xyz", 3, 20, nr), 0u);
  EXPECT_EQ(Length(&t, nr), 23u);
  EXPECT_EQ(HandlerRead(*passthrough_, t, nr).size(), 23u);
  // Without a cache there is no separate table version to ask for, so both this read and
  // IsBlobCached are refused as not supported.
  HandlerRead(*passthrough_, t, nr, true, zkErrNotSupported);
  bool cached = true;
  EXPECT_EQ(passthrough_->IsBlobCached(t, memo_, cached, nr), zkErrNotSupported);
  EXPECT_EQ(passthrough_->WriteBlob(t, memo_, "x", 1, 100, nr), zkErrInvalidBlobOffset);
  // Succeeds with nothing left to carry over, since the write has already reached the table.
  EXPECT_EQ(passthrough_->BeforeModifyPost(t, record.data()), 0u);
  ASSERT_EQ(passthrough_->RecordDeleted(t, record.data()), 0u);
  EXPECT_TRUE(Gone(zkErrorCodeOf([&] { Length(&t, nr); })));
  t.Commit();
}

TEST_F(BlobHandlerTest, TheNullHandlerSupportsNoBlobs) {
  TzkNullBlobHandler handler;
  TzkTestTransaction t(manager_);
  TzkBlobNumber nr = 0;
  EXPECT_EQ(handler.CreateBlob(t, memo_, nr), zkErrNotSupported);
  EXPECT_EQ(handler.WriteBlob(t, memo_, "x", 1, 0, 1), zkErrNotSupported);
  std::string table;
  EXPECT_FALSE(handler.GetLinkBlobInfo(t, memo_, nr, table, 1));
  // Deleting a record succeeds even without a record buffer: a table without BLOBs has nothing to
  // free, and an error here would block each delete.
  EXPECT_EQ(handler.RecordDeleted(t, nullptr), 0u);
  EXPECT_FALSE(handler.HasCachedBlobs());
  t.Commit();
}

TEST(BlobCacheDictionary, HasTheFourFieldsAndTheDefaultIndex) {
  TzkStorageUnits units;
  const TzkDataDictionary& dictionary = zkGetBlobCacheDictionary();
  // Two calls return the same object, so the dictionary is shared and not built anew; being
  // read-only, it cannot be changed by one of its users.
  EXPECT_EQ(&dictionary, &zkGetBlobCacheDictionary());
  const TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  ASSERT_EQ(fields.GetFieldCount(), 4);
  // Entry i is compared with field i, so the order of the fields is part of what is checked.
  const struct {
    const char* Name;
    TzkFieldType Type;
    bool Required;
  } expected[] = {{"BlobNr", zktInt64, true},
                  {"BlobStateInfo", zktByte, true},
                  {"CachedBlob", zktBlob, false},
                  {"FieldNo", zktInt32, true}};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fields.GetField(i)->GetName(), expected[i].Name);
    EXPECT_EQ(fields.GetField(i)->GetFieldType(), expected[i].Type);
    EXPECT_EQ(fields.GetField(i)->GetRequired(), expected[i].Required);
  }
  const int32_t index = dictionary.GetIndexNumber("Default");
  // Stops the test here, because the number is used as an index below.
  ASSERT_GE(index, 0);
  const auto* key = dynamic_cast<const TzkCompKeyDescriptor*>(
      dictionary.GetIndicesDescriptor()->GetIndex(index)->GetKeyDescriptor());
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->GetKeyFieldCount(), 1);
  // Field 0 is BlobNr, so cache rows are found by the number of the BLOB they belong to.
  EXPECT_EQ(key->GetKeyField(0)->GetFieldNumber(), 0);
  EXPECT_NE(dictionary.GetBlobDescriptor(), nullptr);
  EXPECT_TRUE(dictionary.IsReadOnly());
}

}  // namespace

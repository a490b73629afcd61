// Block reads of the client dataset over a real engine cursor, seen
// through a cursor wrapper that records each batch's record count and can
// damage a batch: walks in small batches with and without bookmarks and
// under FlipOrder, the empty final batch, the size kept across close,
// damaged batches refused (15498) and BLOBs read from the batch.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zkdbBlobStreams.h"
#include "zkdbDatasetTestUtils.h"
#include "zkdbFields.h"
#include "zkllBde.h"

namespace {

// Passes every call to the cursor it owns; counts the batches.
class TzkBatchCursor final : public TzkAbstractCursor {
 public:
  explicit TzkBatchCursor(TzkServerObjectPtr<TzkAbstractCursor> target)
      : TzkAbstractCursor(nullptr, 0), owned_(std::move(target)), target_(owned_.get()) {}

  int batches = 0;
  std::vector<int32_t> counts;  // the record count of each batch
  // Runs on each batch the engine wrote (a damaged stream).
  std::function<void(TzkMemoryStream&)> damage;

  TzkDataDictionary* GetDataDictionary() override { return target_->GetDataDictionary(); }
  TzkBaseTableDescriptor* GetTableDescriptor() override { return target_->GetTableDescriptor(); }
  [[nodiscard]] TzkErrorCode GetTableName(std::string& name) override { return target_->GetTableName(name); }
  void GetFieldValue(const void* record, int32_t field, TzkVariant& value) override { target_->GetFieldValue(record, field, value); }
  [[nodiscard]] TzkErrorCode SetToBegin() override { return target_->SetToBegin(); }
  [[nodiscard]] TzkErrorCode SetToCursor(TzkAbstractCursor* other) override { return target_->SetToCursor(other); }
  [[nodiscard]] TzkErrorCode SetToEnd() override { return target_->SetToEnd(); }
  [[nodiscard]] TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter, TzkBaseFilterDescriptor* keyFilter, bool forward) override { return target_->FindRecord(recordFilter, keyFilter, forward); }
  [[nodiscard]] TzkErrorCode GetBookmark(void* buffer, int32_t size) override { return target_->GetBookmark(buffer, size); }
  [[nodiscard]] TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result, int32_t size) override { return target_->CompareBookmarks(bookmark1, bookmark2, result, size); }
  [[nodiscard]] TzkErrorCode SetToBookmark(const void* bookmark, int32_t size) override { return target_->SetToBookmark(bookmark, size); }
  [[nodiscard]] TzkErrorCode BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) override { return target_->BookmarkToVariant(bookmark, size, value); }
  [[nodiscard]] TzkErrorCode RecNoSupported() override { return target_->RecNoSupported(); }
  [[nodiscard]] TzkErrorCode GetRecNo(int32_t& number, bool fromEnd) override { return target_->GetRecNo(number, fromEnd); }
  [[nodiscard]] TzkErrorCode SetRecNo(int32_t number, bool fromEnd) override { return target_->SetRecNo(number, fromEnd); }
  [[nodiscard]] TzkErrorCode GetRecord(bool lock, void* record) override { return target_->GetRecord(lock, record); }
  [[nodiscard]] TzkErrorCode Next(bool lock, void* record) override { return target_->Next(lock, record); }
  [[nodiscard]] TzkErrorCode Prior(bool lock, void* record) override { return target_->Prior(lock, record); }
  [[nodiscard]] TzkErrorCode Insert(bool lock, void* record) override { return target_->Insert(lock, record); }
  [[nodiscard]] TzkErrorCode Modify(void* record, bool releaseLock) override { return target_->Modify(record, releaseLock); }
  [[nodiscard]] TzkErrorCode Delete() override { return target_->Delete(); }
  [[nodiscard]] TzkErrorCode IsRecordLocked(int32_t lockType, bool& state) override { return target_->IsRecordLocked(lockType, state); }
  [[nodiscard]] TzkErrorCode ReleaseRecordLock(bool all) override { return target_->ReleaseRecordLock(all); }
  [[nodiscard]] TzkErrorCode GetAutoIncValue(uint32_t& value) override { return target_->GetAutoIncValue(value); }
  [[nodiscard]] TzkErrorCode SetAutoIncValue(uint32_t value) override { return target_->SetAutoIncValue(value); }
  [[nodiscard]] TzkErrorCode AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) override { return target_->AddExpressionFilter(expression, size, handle); }
  [[nodiscard]] TzkErrorCode AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override { return target_->AddCallbackFilter(callbackData, callback, handle); }
  [[nodiscard]] TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override { return target_->AddFilter(descriptor, handle); }
  [[nodiscard]] TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override { return target_->SetFilterTimeout(milliseconds); }
  [[nodiscard]] TzkErrorCode ActivateFilter(uint32_t handle) override { return target_->ActivateFilter(handle); }
  [[nodiscard]] TzkErrorCode DeactivateFilter(uint32_t handle) override { return target_->DeactivateFilter(handle); }
  [[nodiscard]] TzkErrorCode RemoveFilter(uint32_t handle) override { return target_->RemoveFilter(handle); }
  [[nodiscard]] TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override { return target_->SwitchToIndex(indexName, indexNumber, keepPosition); }
  [[nodiscard]] TzkErrorCode GetIndexNumber(int32_t& number) override { return target_->GetIndexNumber(number); }
  [[nodiscard]] TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey, int32_t partialLength) override { return target_->SetToKey(searchMode, fieldCount, keyOrRecord, isKey, partialLength); }
  [[nodiscard]] TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward, void* record, const void* keyOrRecord, bool isKey) override { return target_->FindRecordByKey(fieldCount, partialLength, fromStart, forward, record, keyOrRecord, isKey); }
  [[nodiscard]] TzkErrorCode ResetRange() override { return target_->ResetRange(); }
  [[nodiscard]] TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) override { return target_->SetRange(start, end); }
  [[nodiscard]] TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second, bool secondIsKey, const void* first, bool firstIsKey) override { return target_->CompareKeys(fieldCount, partialLength, result, second, secondIsKey, first, firstIsKey); }
  [[nodiscard]] TzkErrorCode AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) override { return target_->AddExpressionKeyFilter(expression, size, handle); }
  [[nodiscard]] TzkErrorCode AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override { return target_->AddCallbackKeyFilter(callbackData, callback, handle); }
  [[nodiscard]] TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override { return target_->AddKeyFilter(descriptor, handle); }
  [[nodiscard]] TzkErrorCode ActivateKeyFilter(uint32_t handle) override { return target_->ActivateKeyFilter(handle); }
  [[nodiscard]] TzkErrorCode DeactivateKeyFilter(uint32_t handle) override { return target_->DeactivateKeyFilter(handle); }
  [[nodiscard]] TzkErrorCode RemoveKeyFilter(uint32_t handle) override { return target_->RemoveKeyFilter(handle); }
  [[nodiscard]] TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward, int32_t maximumCount, TStream& stream) override {
    ++batches;
    const TzkErrorCode code = target_->GetRecordBatch(requestedSize, options, forward, maximumCount, stream);
    auto& memory = static_cast<TzkMemoryStream&>(stream);
    int32_t count = 0;
    if (memory.Size() >= 8) std::memcpy(&count, static_cast<uint8_t*>(memory.Memory()) + 4, 4);
    counts.push_back(count);
    if (code == 0 && damage) damage(memory);
    return code;
  }
  [[nodiscard]] TzkErrorCode InsertRecordBatch(TStream& stream) override { return target_->InsertRecordBatch(stream); }
  [[nodiscard]] TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, int32_t commitInterval) override { return target_->CopyRecords(target, blobCopyMode, commitInterval); }
  [[nodiscard]] TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate, int32_t commitInterval) override { return target_->CopyRecordsEx(target, blobCopyMode, validate, commitInterval); }
  [[nodiscard]] TzkErrorCode DeleteRecords() override { return target_->DeleteRecords(); }
  [[nodiscard]] TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override { return target_->CreateBlob(field, blobNumber); }
  [[nodiscard]] TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) override { return target_->CreateFileBlob(field, fileName, blobNumber); }
  [[nodiscard]] TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override { return target_->DeleteBlob(blobNumber); }
  [[nodiscard]] TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override { return target_->FreeBlob(field, blobNumber); }
  [[nodiscard]] TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target, bool oldValue) override { return target_->ReadBlob(field, blobNumber, offset, length, target, oldValue); }
  [[nodiscard]] TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, const void* data) override { return target_->WriteBlob(field, blobNumber, offset, length, data); }
  [[nodiscard]] TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override { return target_->TruncateBlob(field, blobNumber, length); }
  [[nodiscard]] TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) override { return target_->GetBlobLength(field, blobNumber, length, oldValue); }
  [[nodiscard]] TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) override { return target_->CachedBlobOperation(field, cached, blobNumber); }
  [[nodiscard]] TzkErrorCode GetStreamNames(TStringList& list) override { return target_->GetStreamNames(list); }
  [[nodiscard]] TzkErrorCode WriteStream(std::string_view streamName, TStream& stream) override { return target_->WriteStream(streamName, stream); }
  [[nodiscard]] TzkErrorCode ReadStream(std::string_view streamName, TStream& stream) override { return target_->ReadStream(streamName, stream); }
  [[nodiscard]] TzkErrorCode DeleteStream(std::string_view streamName) override { return target_->DeleteStream(streamName); }
  [[nodiscard]] TzkErrorCode IsTableLocked(int32_t lockType, bool& state) override { return target_->IsTableLocked(lockType, state); }
  [[nodiscard]] TzkErrorCode LockTable(int32_t lockType) override { return target_->LockTable(lockType); }
  [[nodiscard]] TzkErrorCode UnlockTable(int32_t lockType, bool all) override { return target_->UnlockTable(lockType, all); }
  [[nodiscard]] TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) override { return target_->CloneCursor(openMode, cursor); }
  [[nodiscard]] TzkErrorCode ChangePassword(std::string_view newPassword) override { return target_->ChangePassword(newPassword); }
  [[nodiscard]] TzkErrorCode GetRecordCount(uint32_t& count, bool quick) override { return target_->GetRecordCount(count, quick); }
  [[nodiscard]] TzkErrorCode GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override { return target_->GetRecordCountAsync(taskInfo); }
  [[nodiscard]] TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) override { return target_->GetRecordCountEx(countMode, count, quick); }
  [[nodiscard]] TzkErrorCode RecordCountAsync(int32_t countMode, TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override { return target_->RecordCountAsync(countMode, taskInfo); }

 private:
  TzkServerObjectPtr<TzkAbstractCursor> owned_;
  TzkAbstractCursor* target_;
};

// A dataset over People in physical order whose engine cursor is wrapped.
class TBatchDataset : public TzkDataset {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TBatchDataset() = default;
  using TDataSet::BookmarkSize;
  TzkBatchCursor* wrapper = nullptr;
  std::function<void(TzkMemoryStream&)> damage;

 protected:
  void OpenEngineCursor() override {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    CheckEngine(Database()->EngineDatabase()->OpenCursor(cursor, "People", false, GetEffectiveTimeout(), 1, 2, ""));
    CheckEngine(cursor->SwitchToIndex("", -1, false));
    auto* w = new TzkBatchCursor(std::move(cursor));
    w->damage = damage;
    wrapper = w;
    TakeEngineCursor(TzkServerObjectPtr<TzkAbstractCursor>(w));
  }
};

const TzkClassInfo& TBatchDataset::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TBatchDataset", &TzkDataset::StaticClassInfo());
  return info;
}

constexpr int32_t kBlobs = static_cast<int32_t>(TzkRecordGetBatchExOption::gboBlobs);
constexpr int32_t kBookmarks = static_cast<int32_t>(TzkRecordGetBatchExOption::gboBookmarks);

class BlockReadTest : public DatasetTest {
 protected:
  void SetUp() override {
    DatasetTest::SetUp();
    MakePeople({{1, "a", "X"}, {2, "b", "X"}, {3, "c", "X"}, {4, "d", "X"}, {5, "e", "X"}, {6, "f", "X"},
                {7, "g", "X"}});
    data_ = TComponent::Create<TBatchDataset>();
    data_->SetName("Data");
    data_->SetDatabase(database_.get());
  }
  void TearDown() override {
    data_.reset();
    DatasetTest::TearDown();
  }
  // Bytes of one batch entry without BLOBs: length word, record, bookmark.
  int32_t EntrySize(bool bookmarks) const {
    return 4 + data_->RecordLength() + (bookmarks ? data_->BookmarkSize() : 0);
  }
  void SetNotes(int32_t id, const std::string& text) {
    TzkTable& t = Table("People");
    t.Open();
    ASSERT_TRUE(t.Locate("ID", TzkVariant::FromInteger(id), 0));
    t.Edit();
    t.FieldByName("Notes")->SetAsString(text);
    t.Post();
    t.Close();
  }

  TzkComponentPtr<TBatchDataset> data_;
};

std::vector<std::string> Ids(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) ids.push_back(std::to_string(i));
  return ids;
}

TEST_F(BlockReadTest, WalksEveryRecordInBatchesOfAnySize) {
  struct TCase {
    int size;  // 0: three entries per batch
    int32_t options;
    bool flip;
  };
  const TCase cases[] = {
      {1, kBlobs | kBookmarks, false},  // below one entry: still one record per batch
      {1, 0, true},
      {0, kBookmarks, false},
      {0, kBlobs, true},
      {0, kBlobs | kBookmarks, true},
      {2147483647, kBlobs | kBookmarks, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " options " << c.options << " flip " << c.flip);
    data_->SetFlipOrder(c.flip);
    data_->SetBlockReadOptions(c.options);
    data_->Open();
    const int size = c.size != 0 ? c.size : 8 + 3 * EntrySize((c.options & kBookmarks) != 0);
    data_->SetBlockReadSize(size);
    EXPECT_EQ(dsBlockRead, data_->State());
    EXPECT_TRUE(data_->IsUniDirectional());
    EXPECT_EQ(c.flip ? Ids(7, 1) : Ids(1, 7), Walk(*data_));
    EXPECT_TRUE(data_->Eof());
    int32_t total = 0;
    for (int32_t n : data_->wrapper->counts) total += n;
    EXPECT_EQ(7, total);
    if (c.size == 1) {
      EXPECT_EQ(8, data_->wrapper->batches);  // one per record, then the end
    }
    if (c.size == 0) {
      EXPECT_EQ((std::vector<int32_t>{3, 3, 1}), data_->wrapper->counts);
    }
    // First starts a new walk from the first batch.
    data_->First();
    EXPECT_EQ(c.flip ? "7" : "1", data_->FieldByName("ID")->AsString());
    EXPECT_THROW(data_->Prior(), EDatabaseError);
    data_->Close();
    data_->SetBlockReadSize(0);
  }
}

TEST_F(BlockReadTest, FinalBatchWithoutRecordsEndsTheWalk) {
  data_->Open();
  // Exactly seven entries fill the first batch; the second finds the end.
  data_->SetBlockReadSize(8 + 7 * EntrySize(true));
  EXPECT_EQ(Ids(1, 7), Walk(*data_));
  EXPECT_TRUE(data_->Eof());
  EXPECT_EQ((std::vector<int32_t>{7, 0}), data_->wrapper->counts);
  data_->Next();  // past the end: nothing more is asked for
  EXPECT_EQ(2, data_->wrapper->batches);
}

TEST_F(BlockReadTest, EmptyTableIsEmptyAtOnce) {
  {
    TzkTable& t = Table("People");
    t.Open();
    while (!t.IsEmpty()) t.Delete();
    t.Close();
  }
  data_->SetBlockReadSize(4096);
  data_->Open();
  EXPECT_EQ(dsBlockRead, data_->State());
  EXPECT_TRUE(data_->IsEmpty());
  EXPECT_TRUE(data_->Eof());
  EXPECT_TRUE(Walk(*data_).empty());
}

TEST_F(BlockReadTest, SizeIsKeptAcrossCloseAndAppliedAtOpen) {
  data_->Open();
  const int32_t size = 8 + 2 * EntrySize(true);
  data_->Close();
  data_->SetBlockReadSize(size);
  EXPECT_EQ(size, data_->BlockReadSize());
  for (int round = 0; round < 2; ++round) {
    data_->Open();
    EXPECT_EQ(dsBlockRead, data_->State());
    // Nothing was read before the first batch: the walk starts at 1.
    EXPECT_EQ(Ids(1, 7), Walk(*data_));
    EXPECT_EQ((std::vector<int32_t>{2, 2, 2, 1}), data_->wrapper->counts);
    data_->Close();
    EXPECT_EQ(size, data_->BlockReadSize());
  }
}

TEST_F(BlockReadTest, BookmarksComeFromTheBatchOnlyWithTheOption) {
  data_->Open();
  data_->SetBlockReadSize(8 + 2 * EntrySize(true));
  data_->MoveBy(2);
  ASSERT_EQ("3", data_->FieldByName("ID")->AsString());
  const TBookmark third = data_->GetBookmark();
  ASSERT_EQ(static_cast<size_t>(data_->BookmarkSize()), third.size());
  EXPECT_FALSE(data_->GetBookmarkAsVariant().IsNull());
  data_->Next();
  data_->Next();
  ASSERT_EQ("5", data_->FieldByName("ID")->AsString());
  // Back to browsing on the record the walk was on, though the engine read
  // ahead to the end of the batch.
  data_->SetBlockReadSize(0);
  EXPECT_EQ(dsBrowse, data_->State());
  EXPECT_FALSE(data_->IsUniDirectional());
  EXPECT_EQ("5", data_->FieldByName("ID")->AsString());
  data_->GotoBookmark(third);
  EXPECT_EQ("3", data_->FieldByName("ID")->AsString());
  data_->Close();

  data_->SetBlockReadOptions(kBlobs);
  data_->Open();
  data_->SetBlockReadSize(4096);
  EXPECT_EQ(zkErrNotSupported, CodeOf([&] { (void)data_->GetBookmark(); }));
  EXPECT_EQ(zkErrNotSupported, CodeOf([&] { (void)data_->GetBookmarkStr(); }));
  EXPECT_EQ(zkErrNotSupported, CodeOf([&] { (void)data_->GetBookmarkAsVariant(); }));
}

TEST_F(BlockReadTest, DamagedBatchIsRefused) {
  struct TCase {
    const char* what;
    std::function<void(uint8_t* memory, int64_t size)> damage;
  };
  const auto put = [](uint8_t* at, int32_t value) { std::memcpy(at, &value, 4); };
  const TCase cases[] = {
      {"count beyond the stream", [&](uint8_t* m, int64_t) { put(m + 4, 1000000); }},
      {"negative count", [&](uint8_t* m, int64_t) { put(m + 4, -1); }},
      {"entry beyond the stream", [&](uint8_t* m, int64_t size) { put(m + 8, static_cast<int32_t>(size)); }},
      {"entry shorter than a record", [&](uint8_t* m, int64_t) { put(m + 8, 3); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    data_->damage = [&](TzkMemoryStream& s) { c.damage(static_cast<uint8_t*>(s.Memory()), s.Size()); };
    data_->SetBlockReadSize(4096);
    EXPECT_EQ(zkErrIncompatibleStream, CodeOf([&] { data_->Open(); }));
    // Block reading is switched off; the dataset browses from the first record.
    EXPECT_EQ(0, data_->BlockReadSize());
    if (data_->Active()) {
      EXPECT_EQ(dsBrowse, data_->State());
      EXPECT_EQ("1", data_->FieldByName("ID")->AsString());
    }
    data_->Close();
  }
}

TEST_F(BlockReadTest, BatchStatusDecidesHowTheWalkGoesOn) {
  // The first batch's status is replaced; later batches are left alone.
  const auto setFirstStatus = [&](int32_t status) {
    data_->damage = [status, first = true](TzkMemoryStream& s) mutable {
      if (first) std::memcpy(s.Memory(), &status, 4);
      first = false;
    };
  };
  data_->Open();
  const int32_t size = 8 + 3 * EntrySize(true);
  data_->Close();
  data_->SetBlockReadSize(size);

  // A filter time-out inside a batch keeps its records; the walk goes on.
  setFirstStatus(zkErrFilterTimeout);
  data_->Open();
  EXPECT_EQ(Ids(1, 7), Walk(*data_));
  data_->Close();

  // The end reported early: the batch's records are the last ones.
  setFirstStatus(zkErrEndOfTable);
  data_->Open();
  EXPECT_EQ(Ids(1, 3), Walk(*data_));
  EXPECT_EQ(1, data_->wrapper->batches);
  data_->Close();

  // Any other code is raised.
  setFirstStatus(zkErrTimeout);
  data_->SetBlockReadSize(size);
  EXPECT_EQ(zkErrTimeout, CodeOf([&] { data_->Open(); }));
}

TEST_F(BlockReadTest, BlobsAreReadFromTheBatch) {
  std::string text(3000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  SetNotes(2, text);
  SetNotes(3, "short");
  data_->Open();
  data_->SetBlockReadSize(4096);
  TBlobField& notes = static_cast<TBlobField&>(*data_->FieldByName("Notes"));
  {
    auto stream = data_->CreateBlobStream(&notes, bmRead);
    ASSERT_NE(nullptr, dynamic_cast<TzkBlockModeBlobStream*>(stream.get()));
    EXPECT_EQ(0, stream->Size());  // record 1 has none
  }
  data_->Next();
  {
    auto stream = data_->CreateBlobStream(&notes, bmRead);
    ASSERT_NE(nullptr, dynamic_cast<TzkBlockModeBlobStream*>(stream.get()));
    EXPECT_EQ(3000, stream->Size());
    EXPECT_EQ(2990, stream->Seek(-10, soEnd));
    char tail[16] = {};
    EXPECT_EQ(10, stream->Read(tail, sizeof tail));
    EXPECT_EQ(text.substr(2990), std::string(tail, 10));
    EXPECT_EQ(0, stream->Read(tail, sizeof tail));
    EXPECT_EQ(0, stream->Seek(-5, soBeginning));  // never before the BLOB
    EXPECT_EQ(0, stream->Write("y", 1));
    EXPECT_EQ(zkErrFieldReadOnly, CodeOf([&] { static_cast<TzkBaseBlobStream&>(*stream).Truncate(); }));
  }
  EXPECT_EQ(text, notes.AsString());
  EXPECT_EQ(zkErrFieldReadOnly, CodeOf([&] { (void)data_->CreateBlobStream(&notes, bmReadWrite); }));
  data_->Next();
  EXPECT_EQ("short", notes.AsString());
  data_->Close();

  // Without gboBlobs the BLOB comes from the engine.
  data_->SetBlockReadOptions(kBookmarks);
  data_->Open();
  data_->Next();
  // Default fields are made anew at each open.
  TBlobField& reopened = static_cast<TBlobField&>(*data_->FieldByName("Notes"));
  auto stream = data_->CreateBlobStream(&reopened, bmRead);
  EXPECT_EQ(nullptr, dynamic_cast<TzkBlockModeBlobStream*>(stream.get()));
  stream.reset();
  EXPECT_EQ(text, reopened.AsString());
}

TEST_F(BlockReadTest, BlobOffsetOutsideTheEntryIsRefused) {
  SetNotes(1, "some notes");
  data_->damage = [&](TzkMemoryStream& s) {
    const int32_t offset = data_->FieldsDescriptor()->GetField(4)->GetOffset();
    const int64_t outside = s.Size() + 100;
    std::memcpy(static_cast<uint8_t*>(s.Memory()) + 8 + 4 + offset, &outside, 8);
  };
  data_->Open();
  data_->SetBlockReadSize(4096);
  TBlobField& notes = static_cast<TBlobField&>(*data_->FieldByName("Notes"));
  EXPECT_EQ(zkErrIncompatibleStream, CodeOf([&] { (void)data_->CreateBlobStream(&notes, bmRead); }));
}

}  // namespace

namespace {

// The "_Key" field reads the bookmark of the record it is shown for: in
// block-read state that of the current batch entry.
TEST_F(BlockReadTest, KeyFieldFollowsTheBatchEntry) {
  TzkTable& t = Table("People", "Keyed", "ByID");
  t.SetOptions(dsoAddKeyAsVariantField);
  t.SetBlockReadSize(1);
  t.Open();
  ASSERT_EQ(dsBlockRead, t.State());
  std::vector<std::string> keys;
  for (; !t.Eof(); t.Next()) keys.push_back(t.FieldByName(SzkKeyFieldName)->AsString());
  EXPECT_EQ(Ids(1, 7), keys);
}

}  // namespace

namespace {

// The engine cursor has read ahead of the record shown: editing there
// would change another record.
TEST_F(BlockReadTest, RecordsAreNotEditedInBlockReadState) {
  TzkTable& t = Table("People");
  t.SetBlockReadSize(1);
  t.Open();
  t.Next();
  ASSERT_EQ("2", t.FieldByName("ID")->AsString());
  EXPECT_THROW(t.Edit(), EDatabaseError);
  EXPECT_THROW(t.Insert(), EDatabaseError);
  EXPECT_THROW(t.Append(), EDatabaseError);
  EXPECT_THROW(t.Delete(), EDatabaseError);
  EXPECT_EQ(dsBlockRead, t.State());
  t.SetBlockReadSize(0);
  EXPECT_EQ(7, t.RecordCount());
  EXPECT_EQ("2", t.FieldByName("ID")->AsString());
}

}  // namespace

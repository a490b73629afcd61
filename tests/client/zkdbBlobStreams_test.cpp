// BLOB streams of the client dataset over a real engine cursor, seen
// through a cursor wrapper that counts the BLOB calls and can inject
// errors: chunked transfers, write mode, refusals, the open-stream guard,
// cancelled edits, and read retries that end; memo fields.
#include <gtest/gtest.h>

#include "zkdbBlobStreams.h"
#include "zkdbDatasetTestUtils.h"
#include "zkdbFields.h"
#include "zkllWideString.h"

namespace {

// Passes every call to the cursor it owns; counts BLOB transfers and fails
// ReadBlob with 15409 while `failReads` is above 0 (-1: always). `beforeFail`
// runs before an injected failure (a writer elsewhere replacing the BLOB).
class TzkCountingCursor final : public TzkAbstractCursor {
 public:
  explicit TzkCountingCursor(TzkServerObjectPtr<TzkAbstractCursor> target)
      : TzkAbstractCursor(nullptr, 0), owned_(std::move(target)), target_(owned_.get()) {}

  int reads = 0, writes = 0, frees = 0, failReads = 0;
  std::vector<uint32_t> readLengths;
  std::function<void()> beforeFail;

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
  [[nodiscard]] TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward, int32_t maximumCount, TStream& stream) override { return target_->GetRecordBatch(requestedSize, options, forward, maximumCount, stream); }
  [[nodiscard]] TzkErrorCode InsertRecordBatch(TStream& stream) override { return target_->InsertRecordBatch(stream); }
  [[nodiscard]] TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, int32_t commitInterval) override { return target_->CopyRecords(target, blobCopyMode, commitInterval); }
  [[nodiscard]] TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate, int32_t commitInterval) override { return target_->CopyRecordsEx(target, blobCopyMode, validate, commitInterval); }
  [[nodiscard]] TzkErrorCode DeleteRecords() override { return target_->DeleteRecords(); }
  [[nodiscard]] TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override { return target_->CreateBlob(field, blobNumber); }
  [[nodiscard]] TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) override { return target_->CreateFileBlob(field, fileName, blobNumber); }
  [[nodiscard]] TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override { return target_->DeleteBlob(blobNumber); }
  [[nodiscard]] TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override {
    ++frees;
    return target_->FreeBlob(field, blobNumber);
  }
  [[nodiscard]] TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target, bool oldValue) override {
    ++reads;
    readLengths.push_back(length);
    if (failReads != 0) {
      if (failReads > 0) --failReads;
      if (beforeFail) beforeFail();
      return EzkBaseException::ParkError(zkErrInvalidBlockNumber, {});
    }
    return target_->ReadBlob(field, blobNumber, offset, length, target, oldValue);
  }
  [[nodiscard]] TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, const void* data) override {
    ++writes;
    return target_->WriteBlob(field, blobNumber, offset, length, data);
  }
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
class TWrappedDataset : public TzkDataset {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TWrappedDataset() = default;
  std::string tableName = "People";
  TzkCountingCursor* wrapper = nullptr;
  bool GetCanModify() const override { return true; }

 protected:
  void OpenEngineCursor() override {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    CheckEngine(Database()->EngineDatabase()->OpenCursor(cursor, tableName, false, GetEffectiveTimeout(), 1, 2, ""));
    CheckEngine(cursor->SwitchToIndex("", -1, false));
    auto* w = new TzkCountingCursor(std::move(cursor));
    wrapper = w;
    TakeEngineCursor(TzkServerObjectPtr<TzkAbstractCursor>(w));
  }
};

const TzkClassInfo& TWrappedDataset::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TWrappedDataset", &TzkDataset::StaticClassInfo());
  return info;
}

class BlobStreamTest : public DatasetTest {
 protected:
  void SetUp() override {
    DatasetTest::SetUp();
    MakePeople({{1, "Alice", "Bergen"}, {2, "bob", "Oslo"}});
    data_ = TComponent::Create<TWrappedDataset>();
    data_->SetName("Data");
    data_->SetDatabase(database_.get());
  }
  void TearDown() override {
    zkBlobChunkSize = zkDefaultBlobChunkSize;
    data_.reset();
    DatasetTest::TearDown();
  }
  TBlobField& Notes() const { return static_cast<TBlobField&>(*data_->FieldByName("Notes")); }
  void SetNotes(TzkDataset& d, const std::string& text) {
    d.Edit();
    d.FieldByName("Notes")->SetAsString(text);
    d.Post();
  }

  // Replaces the current record's BLOB by a new one: the stored BLOB is
  // freed during the edit (the caching BLOB handler's protocol), then a
  // new one written.
  static void Replace(TzkTable& t, const std::string& text) {
    t.Edit();
    std::vector<uint8_t> record(static_cast<size_t>(t.RecordLength()));
    ASSERT_EQ(0, t.EngineCursor()->GetRecord(false, record.data()));
    const uint8_t* data = t.FieldsDescriptor()->GetFieldDataPtr(4, record.data());
    if (data != nullptr) {
      ASSERT_EQ(0, t.EngineCursor()->DeleteBlob(zkLoadLE64(data)));
    }
    t.FieldByName("Notes")->Clear();
    t.FieldByName("Notes")->SetAsString(text);
    t.Post();
  }

  TzkComponentPtr<TWrappedDataset> data_;
};

TEST_F(BlobStreamTest, RoundTripInChunks) {
  zkBlobChunkSize = 7;
  data_->Open();
  std::string text;
  for (int i = 0; i < 50; ++i) text += static_cast<char>('a' + i % 26);
  SetNotes(*data_, text);
  EXPECT_EQ(8, data_->wrapper->writes);  // 7 x 7 + 1
  data_->Close();
  data_->Open();
  EXPECT_EQ(text, Notes().AsString());
  // Chunks of at most 7 bytes; the short eighth ends the read.
  EXPECT_EQ(8, data_->wrapper->reads);
  for (uint32_t length : data_->wrapper->readLengths) EXPECT_LE(length, 7u);
  // Positions, seeks and partial reads.
  auto stream = data_->CreateBlobStream(&Notes(), bmRead);
  EXPECT_EQ(50, stream->Size());
  EXPECT_EQ(45, stream->Seek(-5, soEnd));
  char tail[10] = {};
  EXPECT_EQ(5, stream->Read(tail, 10));
  EXPECT_EQ(text.substr(45), std::string(tail, 5));
  EXPECT_EQ(0, stream->Read(tail, 10));
  // Writing needs edit mode; a read stream cannot change the size.
  EXPECT_EQ(0, stream->Write("x", 1));
  EXPECT_EQ(zkErrFieldReadOnly, CodeOf([&] { stream->SetSize(0); }));
}

TEST_F(BlobStreamTest, WriteModeEmptiesAtOnce) {
  data_->Open();
  SetNotes(*data_, "hello");
  data_->Edit();
  Notes().SetModified(false);
  data_->CreateBlobStream(&Notes(), bmWrite).reset();
  EXPECT_TRUE(Notes().Modified());
  EXPECT_EQ("", Notes().AsString());
  data_->Post();
  EXPECT_FALSE(Notes().Modified());
  data_->Close();
  data_->Open();
  EXPECT_EQ("", Notes().AsString());
  // Read-write keeps the contents and writes over them.
  SetNotes(*data_, "hello");
  data_->Edit();
  {
    auto stream = data_->CreateBlobStream(&Notes(), bmReadWrite);
    stream->Seek(1, soBeginning);
    stream->WriteBuffer("EL", 2);
  }
  data_->Post();
  EXPECT_EQ("hELlo", Notes().AsString());
}

TEST_F(BlobStreamTest, RefusalsAndTheOpenStreamGuard) {
  data_->Open();
  // Writing outside an edit; reading while browsing works.
  EXPECT_NE(std::string::npos, MessageOf([&] { data_->CreateBlobStream(&Notes(), bmWrite); })
                                   .find(std::string("Data (FieldName: Notes): ") + SzkBlobNotEditing));
  EXPECT_NE(nullptr, data_->CreateBlobStream(&Notes(), bmRead));
  EXPECT_EQ(zkErrInvalidParameter, CodeOf([&] { data_->CreateBlobStream(nullptr, bmRead); }));
  EXPECT_EQ(zkErrNotABlob, CodeOf([&] { data_->CreateBlobStream(data_->FieldByName("Name"), bmRead); }));
  Notes().SetReadOnly(true);
  data_->Edit();
  EXPECT_NE(std::string::npos, MessageOf([&] { data_->CreateBlobStream(&Notes(), bmReadWrite); })
                                   .find(std::string("Data (FieldName: Notes): ") + SzkBlobReadOnlyField));
  data_->Cancel();
  Notes().SetReadOnly(false);
  // No state change while a stream is open.
  {
    auto stream = data_->CreateBlobStream(&Notes(), bmRead);
    EXPECT_NE(std::string::npos, MessageOf([&] { data_->Edit(); }).find(SzkBlobStreamsOpen));
    EXPECT_EQ(dsBrowse, data_->State());
    EXPECT_THROW(data_->Close(), EzkDatabaseError);
  }
  data_->Edit();
  EXPECT_EQ(dsEdit, data_->State());
  data_->Cancel();
}

TEST_F(BlobStreamTest, CancelledEditGivesTheNewBlobBack) {
  data_->Open();
  data_->Edit();
  Notes().SetAsString("draft");
  EXPECT_TRUE(Notes().Modified());
  data_->Cancel();
  EXPECT_EQ(1, data_->wrapper->frees);
  EXPECT_FALSE(Notes().Modified());
  EXPECT_TRUE(Notes().IsNull());
  // A posted BLOB is not freed by a later cancel.
  SetNotes(*data_, "kept");
  data_->Edit();
  data_->Cancel();
  EXPECT_EQ(1, data_->wrapper->frees);
  EXPECT_EQ("kept", Notes().AsString());
}

TEST_F(BlobStreamTest, ReadRetriesOnlyWhenTheBlobNumberChanged) {
  data_->Open();
  SetNotes(*data_, "old text");
  data_->Close();
  data_->Open();  // the buffer holds the first BLOB's number
  // Another dataset replaces the BLOB with a new one meanwhile: the read
  // fails once, the record is read again and the new BLOB is read.
  TzkTable& other = Table("People");
  other.Open();
  data_->wrapper->failReads = 1;
  data_->wrapper->beforeFail = [&] {
    Replace(other, "new text");
  };
  EXPECT_EQ("new text", Notes().AsString());
  EXPECT_EQ(2, data_->wrapper->reads);
  // A persistent error on an unchanged BLOB is raised at once: no loop.
  data_->wrapper->beforeFail = nullptr;
  data_->wrapper->failReads = -1;
  data_->wrapper->reads = 0;
  EXPECT_EQ(zkErrInvalidBlockNumber, CodeOf([&] { Notes().AsString(); }));
  EXPECT_EQ(1, data_->wrapper->reads);
  // A number that keeps changing is followed at most three times per chunk.
  int changes = 0;
  data_->wrapper->reads = 0;
  data_->wrapper->beforeFail = [&] {
    Replace(other, "text " + std::to_string(++changes));
  };
  EXPECT_EQ(zkErrInvalidBlockNumber, CodeOf([&] { Notes().AsString(); }));
  EXPECT_EQ(1 + zkBlobReadRetries, data_->wrapper->reads);
  data_->wrapper->failReads = 0;
  data_->wrapper->beforeFail = nullptr;
  other.Close();
}

// ---- Memo fields: the text as stored (UTF-16 for a wide memo, the field's
// code page for an 8-bit memo) against 8-bit text and the wide variant.


class MemoFieldTest : public DatasetTest {
 protected:
  // "Memos": ID, M an 8-bit memo in the Cyrillic code page (1251), W a wide
  // memo, P a memo without locale.
  TzkTable& OpenMemos() {
    TzkDataDictionary dict;
    TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
    f.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("M", "", nullptr, zktBlobMemo, 0, 0, false)->AddLocaleDescriptor()->SetLocale(1049);
    f.AddField("W", "", nullptr, zktBlobWideMemo, 0, 0, false);
    dict.AddBlobDescriptor();
    CreateTable("Memos", dict);
    TzkTable& t = Table("Memos", "MemoTable", "");
    t.Open();
    t.Append();
    t.FieldByName("ID")->SetAsInteger(1);
    t.Post();
    return t;
  }
  // The BLOB's bytes as stored.
  static std::string Raw(TzkTable& t, const char* field) {
    TField* f = t.FieldByName(field);
    const bool saved = f->Transliterate();
    f->SetTransliterate(false);
    auto stream = t.CreateBlobStream(f, bmRead);
    f->SetTransliterate(saved);
    std::string bytes(static_cast<size_t>(stream->Size()), '\0');
    stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
  }
};

TEST_F(MemoFieldTest, CodePagesBothWays) {
  TzkTable& t = OpenMemos();
  auto* m = dynamic_cast<TzkMemoField*>(t.FieldByName("M"));
  auto* w = dynamic_cast<TzkMemoField*>(t.FieldByName("W"));
  ASSERT_NE(nullptr, m) << t.FieldByName("M")->ClassName();
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(1251, m->CodePage());
  EXPECT_TRUE(w->IsWide());
  const std::u16string russian = u"\u041f\u0440\u0438\u0432\u0435\u0442";  // "Privet"
  t.Edit();
  m->SetAsVariant(TzkVariant::FromWideString(russian));
  w->SetAsVariant(TzkVariant::FromWideString(russian));
  t.Post();
  // Stored exactly: 1251 bytes, UTF-16 units.
  EXPECT_EQ("\xCF\xF0\xE8\xE2\xE5\xF2", Raw(t, "M"));
  std::string utf16(russian.size() * 2, '\0');
  for (size_t i = 0; i < russian.size(); ++i) {
    utf16[2 * i] = static_cast<char>(russian[i] & 0xFF);
    utf16[2 * i + 1] = static_cast<char>(russian[i] >> 8);
  }
  EXPECT_EQ(utf16, Raw(t, "W"));
  // The variant stays wide; AsString is the default 8-bit text.
  EXPECT_EQ(russian, m->AsVariant().WideValue());
  EXPECT_EQ(russian, w->AsVariant().WideValue());
  EXPECT_EQ(zkWideStringToString(russian, 0), w->AsString());
  EXPECT_EQ(zkWideStringToString(russian, 0), m->AsString());
  // AsString of a wide memo converts even with Transliterate off.
  w->SetTransliterate(false);
  EXPECT_EQ(zkWideStringToString(russian, 0), w->AsString());
  w->SetTransliterate(true);
  // 8-bit text written through AsString is stored converted.
  t.Edit();
  m->SetAsString("abc");
  w->SetAsString("abc");
  t.Post();
  EXPECT_EQ("abc", Raw(t, "M"));
  EXPECT_EQ(std::string("a\0b\0c\0", 6), Raw(t, "W"));
  // A shorter text leaves nothing of the longer one; an empty one empties.
  t.Edit();
  w->SetAsString("z");
  m->SetAsString("");
  t.Post();
  EXPECT_EQ(std::string("z\0", 2), Raw(t, "W"));
  EXPECT_EQ("", Raw(t, "M"));
  EXPECT_EQ("", m->AsString());
  // Null or empty variants clear the field.
  t.Edit();
  w->SetAsVariant(TzkVariant::Null());
  t.Post();
  EXPECT_TRUE(w->IsNull());
  EXPECT_TRUE(w->AsVariant().IsNull());
}

// ---- The key field.

class KeyFieldTest : public DatasetTest {};

TEST_F(KeyFieldTest, ShowsTheBookmarkJoined) {
  MakePeople();
  TzkTable& t = Table("People", "Keyed", "ByCityName");
  t.SetOptions(dsoAddKeyAsVariantField);
  t.Open();
  TField* key = t.FieldByName(SzkKeyFieldName);
  ASSERT_NE(nullptr, dynamic_cast<TzkKeyAsVariantField*>(key));
  EXPECT_EQ(fkCalculated, key->FieldKind());
  const TzkVariant value = key->AsVariant();
  ASSERT_TRUE(value.IsVariantArray());
  std::string expected;
  for (const TzkVariant& item : value.Items()) expected += (expected.empty() ? "" : ", ") + item.AsAnsiString();
  EXPECT_EQ(0u, key->AsString().find("Bergen, Alice")) << key->AsString();
  EXPECT_EQ(expected, key->AsString());
  t.Next();
  EXPECT_EQ(0u, key->AsString().find("Bergen, bob")) << key->AsString();
  // Setting a value does nothing.
  key->SetAsVariant(TzkVariant::FromInteger(1));
  EXPECT_EQ(0u, key->AsString().find("Bergen, bob"));
  t.Close();
  t.SetOptions(0);
  t.Open();
  EXPECT_EQ(nullptr, t.FindField(SzkKeyFieldName));
}

}  // namespace

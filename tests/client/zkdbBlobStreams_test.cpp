// BLOB streams of the client dataset over a real engine cursor, seen
// through a cursor wrapper that counts the BLOB calls and can inject
// errors: chunked transfers, write mode, refusals, the open-stream guard,
// cancelled edits, and read retries that end; memo fields.
#include <gtest/gtest.h>

#include "zkdbBlobStreams.h"
#include "zkdbDatasetTestUtils.h"
#include "zkdbForwardingTestCursor.h"
#include "zkdbFields.h"
#include "zkllWideString.h"

namespace {

// Passes every call to the cursor it owns; counts BLOB transfers and fails
// ReadBlob with 15409 while `failReads` is above 0 (-1: always). `beforeFail`
// runs before an injected failure (a writer elsewhere replacing the BLOB).
class TzkCountingCursor final : public TzkForwardingTestCursor {
 public:
  explicit TzkCountingCursor(TzkServerObjectPtr<TzkAbstractCursor> target)
      : TzkForwardingTestCursor(std::move(target)) {}

  int reads = 0, writes = 0, frees = 0, failReads = 0;
  std::vector<uint32_t> readLengths;
  std::function<void()> beforeFail;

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

TEST_F(BlobStreamTest, EveryStepOffTheRecordWaitsForOpenStreams) {
  // A stream reads the current record's BLOB: no step may leave, reload or
  // change that record while it is open.
  data_->Open();
  data_->Next();
  ASSERT_EQ(2, data_->FieldByName("ID")->AsInteger());
  const std::vector<std::pair<const char*, std::function<void()>>> browseSteps{
      {"Next", [&] { data_->Next(); }},     {"Prior", [&] { data_->Prior(); }},
      {"First", [&] { data_->First(); }},   {"Last", [&] { data_->Last(); }},
      {"Refresh", [&] { data_->Refresh(); }}, {"MoveBy", [&] { data_->MoveBy(-1); }},
      {"Edit", [&] { data_->Edit(); }},     {"Insert", [&] { data_->Insert(); }},
      {"Delete", [&] { data_->Delete(); }}, {"Close", [&] { data_->Close(); }},
  };
  {
    auto stream = data_->CreateBlobStream(&Notes(), bmRead);
    for (const auto& [what, step] : browseSteps) {
      SCOPED_TRACE(what);
      EXPECT_NE(std::string::npos, MessageOf(step).find(SzkBlobStreamsOpen));
      EXPECT_EQ(dsBrowse, data_->State());
      EXPECT_EQ(2, data_->FieldByName("ID")->AsInteger());
    }
  }
  // In an edit: neither post nor cancel.
  data_->Edit();
  {
    auto stream = data_->CreateBlobStream(&Notes(), bmReadWrite);
    stream->WriteBuffer("new", 3);
    EXPECT_NE(std::string::npos, MessageOf([&] { data_->Post(); }).find(SzkBlobStreamsOpen));
    EXPECT_NE(std::string::npos, MessageOf([&] { data_->Cancel(); }).find(SzkBlobStreamsOpen));
    EXPECT_EQ(dsEdit, data_->State());
  }
  data_->Post();
  // With the streams gone every step runs again.
  data_->First();
  EXPECT_EQ(1, data_->FieldByName("ID")->AsInteger());
  data_->Next();
  data_->Refresh();
  EXPECT_EQ(2, data_->FieldByName("ID")->AsInteger());
  EXPECT_EQ("new", Notes().AsString());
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

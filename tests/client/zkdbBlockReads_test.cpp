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
#include "zkdbForwardingTestCursor.h"
#include "zkdbFields.h"
#include "zkllBde.h"

namespace {

// Passes every call to the cursor it owns; counts the batches.
class TzkBatchCursor final : public TzkForwardingTestCursor {
 public:
  explicit TzkBatchCursor(TzkServerObjectPtr<TzkAbstractCursor> target)
      : TzkForwardingTestCursor(std::move(target)) {}

  int batches = 0;
  std::vector<int32_t> counts;  // the record count of each batch
  // Runs on each batch the engine wrote (a damaged stream).
  std::function<void(TzkMemoryStream&)> damage;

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

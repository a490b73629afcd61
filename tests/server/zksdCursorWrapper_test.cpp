// The cursor wrapper: its states and their texts, field assignment, record
// locks on table cursors, and BLOB text over both BLOB handler behaviours
// (modelled by fake cursors: pass-through frees at once, caching frees at
// the post; real table cursors are covered once they write BLOBs).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdCursorWrapper.h"
#include "zksdFakeCursor.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

// The caching handler's behaviour as the wrapper relies on it: a stored
// BLOB deleted during an edit is freed by the next successful Modify; a
// BLOB created during the edit is freed at once; FreeBlob drops the edit's
// change (frees a created BLOB, takes a release back).
class CachingFakeCursor : public TzkFakeCursor {
 public:
  using TzkFakeCursor::TzkFakeCursor;

  TzkErrorCode CachedBlobOperation(int32_t, bool& cached, TzkBlobNumber number) override {
    cached = released_.count(number) != 0 || created_.count(number) != 0;
    return 0;
  }
  TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& number) override {
    const TzkErrorCode code = TzkFakeCursor::CreateBlob(field, number);
    if (code == 0) created_.insert(number);
    return code;
  }
  TzkErrorCode DeleteBlob(TzkBlobNumber number) override {
    if (created_.erase(number)) return TzkFakeCursor::DeleteBlob(number);
    if (!Table().blobs.count(number) || released_.count(number)) return zkErrInvalidBlobHandle;
    released_.insert(number);
    return 0;
  }
  TzkErrorCode FreeBlob(int32_t, TzkBlobNumber number) override {
    if (created_.erase(number)) return TzkFakeCursor::DeleteBlob(number);
    released_.erase(number);
    return 0;
  }
  TzkErrorCode Insert(bool lock, void* record) override {
    const TzkErrorCode code = TzkFakeCursor::Insert(lock, record);
    if (code == 0) created_.clear();
    return code;
  }
  TzkErrorCode Modify(void* record, bool releaseLock) override {
    if (failModify != 0) return EzkBaseException::ParkError(failModify, {});
    const TzkErrorCode code = TzkFakeCursor::Modify(record, releaseLock);
    if (code != 0) return code;
    for (TzkBlobNumber number : released_) Table().blobs.erase(number);
    released_.clear();
    created_.clear();
    return 0;
  }

  TzkErrorCode failModify = 0;

 private:
  std::set<TzkBlobNumber> created_;
  std::set<TzkBlobNumber> released_;
};

class FailingModifyCursor : public TzkFakeCursor {
 public:
  using TzkFakeCursor::TzkFakeCursor;
  TzkErrorCode Modify(void* record, bool releaseLock) override {
    if (failModify != 0) return EzkBaseException::ParkError(failModify, {});
    return TzkFakeCursor::Modify(record, releaseLock);
  }
  TzkErrorCode failModify = 0;
};

// Expects `op` to raise exactly class E with the code and (when given) the
// message.
template <class E>
void ExpectRaise(const std::function<void()>& op, TzkErrorCode code, const std::string& message = {}) {
  try {
    op();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    EXPECT_EQ(std::string(E("").ClassName()), e.ClassName());
    EXPECT_EQ(code, e.GetErrorCode());
    if (!message.empty()) {
      EXPECT_EQ(message, e.GetMessageBody());
    }
  }
}

class CursorWrapperFakeTest : public ::testing::Test {
 protected:
  CursorWrapperFakeTest() {
    TzkFieldsDescriptor& fields = *dict_.GetFieldsDescriptor();
    fields.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    fields.AddField("Text", "", nullptr, zktBlobMemo, 0, 0, false);
    table_ = database_.AddTable("Log", dict_);
  }

  template <class C = TzkFakeCursor>
  std::unique_ptr<TzksdCursorWrapper> Wrap(C** cursor = nullptr) {
    auto made = zkMakeServerObject<C>(&database_, table_);
    if (cursor) *cursor = made.get();
    return std::make_unique<TzksdCursorWrapper>(TzkServerObjectPtr<TzkAbstractCursor>(made.release()));
  }

  // The stored record with the ID: its text, "<null>" for none.
  std::string StoredText(int32_t id, bool current = false) {
    const TzkFieldsDescriptor& fields = *dict_.GetFieldsDescriptor();
    for (const auto& record : table_->records) {
      TzkVariant v;
      fields.ReadFieldAsVariant(record.data(), 0, v);
      if (v.AsInteger() != id) continue;
      if (fields.IsFieldNull(1, record.data())) return "<null>";
      const TzkBlobNumber number = zkLoadLE64(record.data() + fields.GetField(1)->GetOffset());
      auto it = table_->blobs.find(number);
      if (it == table_->blobs.end()) return "<dangling>";
      return current ? it->second.current : it->second.stored;
    }
    return "<no record>";
  }
  // BLOBs no record refers to.
  size_t Orphans() {
    const TzkFieldsDescriptor& fields = *dict_.GetFieldsDescriptor();
    std::set<TzkBlobNumber> used;
    for (const auto& record : table_->records)
      if (!fields.IsFieldNull(1, record.data())) used.insert(zkLoadLE64(record.data() + fields.GetField(1)->GetOffset()));
    size_t orphans = 0;
    for (const auto& [number, blob] : table_->blobs) orphans += used.count(number) ? 0 : 1;
    return orphans;
  }
  void AddRow(TzksdCursorWrapper& w, int32_t id, const std::string& text) {
    w.Append();
    w.SetFieldValue("ID", TzkVariant::FromInteger(id));
    w.SetBlobAsString("Text", text);
    w.Post();
  }
  // Positions the wrapper on the record with the ID.
  static void Seek(TzksdCursorWrapper& w, int32_t id) {
    ASSERT_EQ(0, w.First());
    for (;;) {
      TzkVariant v;
      w.Cursor().GetTableDescriptor()->GetFieldsDescriptor()->ReadFieldAsVariant(w.Record(), 0, v);
      if (v.AsInteger() == id) return;
      ASSERT_EQ(0, w.Cursor().Next(false, const_cast<void*>(w.Record())));
    }
  }

  TzkDataDictionary dict_;
  TzkFakeSession session_{"log"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
};

// ---- States -----------------------------------------------------------------------------------

TEST_F(CursorWrapperFakeTest, StatesRaiseTheExactTextsAndClasses) {
  auto w = Wrap();
  EXPECT_EQ(TzksdCursorWrapper::kBrowse, w->State());
  EXPECT_TRUE(w->AtEnd());  // an empty table
  struct TCase {
    const char* what;
    std::function<void(TzksdCursorWrapper&)> setUp;
    std::function<void(TzksdCursorWrapper&)> op;
    const char* text;
  };
  const TCase cases[] = {
      {"Post right after Create", {}, [](TzksdCursorWrapper& x) { x.Post(); }, "Not in Insert or Edit mode"},
      {"Cancel in browse", {}, [](TzksdCursorWrapper& x) { x.Cancel(); }, "Not in Insert or Edit mode"},
      {"SetFieldValue in browse", {},
       [](TzksdCursorWrapper& x) { x.SetFieldValue("ID", TzkVariant::FromInteger(1)); }, "Not in Insert or Edit mode"},
      {"SetBlobAsString in browse", {}, [](TzksdCursorWrapper& x) { x.SetBlobAsString("Text", "x"); },
       "Not in Insert or Edit mode"},
      {"Append twice", [](TzksdCursorWrapper& x) { x.Append(); }, [](TzksdCursorWrapper& x) { x.Append(); },
       "Already in Insert or Edit mode"},
      {"Edit while inserting", [](TzksdCursorWrapper& x) { x.Append(); }, [](TzksdCursorWrapper& x) { x.Edit(); },
       "Already in Insert or Edit mode"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto x = Wrap();
    if (tc.setUp) tc.setUp(*x);
    ExpectRaise<EzkBaseException>([&] { tc.op(*x); }, 0, tc.text);
    try {
      tc.op(*x);
    } catch (const Exception& e) {
      // The text alone as the body, no code.
      EXPECT_EQ("Zelkor: " + std::string(tc.text) + " [no error code]", e.what());
    }
  }
  // A failing cursor code: the dictionary exception with the code.
  auto failing = Wrap();
  ExpectRaise<EzkBaseDictionaryException>([&] { failing->Edit(); }, zkErrNoCurrentRecord);
}

TEST_F(CursorWrapperFakeTest, AppendPostAndEditWriteRecords) {
  auto w = Wrap();
  w->Append();
  EXPECT_EQ(TzksdCursorWrapper::kInsert, w->State());
  w->SetFieldValue("ID", TzkVariant::FromInteger(7));
  w->Post();
  EXPECT_EQ(TzksdCursorWrapper::kBrowse, w->State());
  ASSERT_EQ(1u, table_->records.size());
  ASSERT_EQ(0, w->First());
  w->Edit();
  EXPECT_EQ(TzksdCursorWrapper::kEdit, w->State());
  w->SetFieldValue("ID", TzkVariant::FromInteger(8));
  w->Post();
  EXPECT_EQ("<null>", StoredText(8));
  w->Append();
  w->Cancel();
  EXPECT_EQ(1u, table_->records.size());
}

// ---- BLOBs ------------------------------------------------------------------------------------

TEST_F(CursorWrapperFakeTest, EmptyTextOnANewRecordLeavesTheFieldNullAndCreatesNoBlob) {
  auto w = Wrap();
  AddRow(*w, 1, "");
  EXPECT_EQ("<null>", StoredText(1));
  EXPECT_TRUE(table_->blobs.empty());
}

// Set, shorten, clear and cancel, with the pass-through and the caching
// behaviour: afterwards every BLOB belongs to a record and the stored texts
// are what the posts made them.
TEST_F(CursorWrapperFakeTest, BlobTextsLeaveNoOrphansOnBothHandlers) {
  for (bool caching : {false, true}) {
    SCOPED_TRACE(caching ? "caching" : "pass-through");
    table_->records.clear();
    table_->recordIds.clear();
    table_->blobs.clear();
    std::unique_ptr<TzksdCursorWrapper> w = caching ? Wrap<CachingFakeCursor>() : Wrap();

    AddRow(*w, 1, "a long first text");
    AddRow(*w, 2, "keep");
    EXPECT_EQ("a long first text", StoredText(1, true));

    // Shorten: the new text replaces the old one completely.
    Seek(*w, 1);
    w->Edit();
    w->SetBlobAsString("Text", "short");
    w->SetBlobAsString("Text", "shorter!");  // the edit's own BLOB, written again
    w->Post();
    EXPECT_EQ("shorter!", StoredText(1, true));
    EXPECT_EQ(0u, Orphans());

    // Clear: the field goes NULL and the BLOB with it.
    Seek(*w, 1);
    w->Edit();
    w->SetBlobAsString("Text", "");
    w->Post();
    EXPECT_EQ("<null>", StoredText(1));
    EXPECT_EQ(0u, Orphans());

    // A cancelled edit leaves the stored text and no new BLOB.
    Seek(*w, 2);
    w->Edit();
    w->SetBlobAsString("Text", "changed");
    w->SetBlobAsString("Text", "");
    w->SetBlobAsString("Text", "again");
    w->Cancel();
    EXPECT_EQ("keep", StoredText(2, true));
    EXPECT_EQ(0u, Orphans());

    // A cancelled append gives its BLOB back.
    w->Append();
    w->SetFieldValue("ID", TzkVariant::FromInteger(3));
    w->SetBlobAsString("Text", "never posted");
    w->Cancel();
    EXPECT_EQ(0u, Orphans());
    EXPECT_EQ(1u, table_->blobs.size());

    // A wrapper freed in the middle of an append does the same.
    w->Append();
    w->SetBlobAsString("Text", "dropped");
    w.reset();
    EXPECT_EQ(0u, Orphans());
  }
}

// A failed Modify frees nothing the stored record refers to; Cancel then
// gives the edit's new BLOB back.
TEST_F(CursorWrapperFakeTest, FailedPostKeepsTheStoredBlobAndCancelCleansUp) {
  for (bool caching : {false, true}) {
    SCOPED_TRACE(caching ? "caching" : "pass-through");
    table_->records.clear();
    table_->recordIds.clear();
    table_->blobs.clear();
    CachingFakeCursor* cachingCursor = nullptr;
    FailingModifyCursor* plainCursor = nullptr;
    std::unique_ptr<TzksdCursorWrapper> w =
        caching ? Wrap<CachingFakeCursor>(&cachingCursor) : Wrap<FailingModifyCursor>(&plainCursor);
    AddRow(*w, 1, "stored");
    Seek(*w, 1);
    w->Edit();
    w->SetBlobAsString("Text", "new");
    if (caching) {
      cachingCursor->failModify = 10258;
    } else {
      plainCursor->failModify = 10258;
    }
    ExpectRaise<EzkBaseDictionaryException>([&] { w->Post(); }, 10258);
    EXPECT_EQ(TzksdCursorWrapper::kEdit, w->State());
    EXPECT_EQ("stored", StoredText(1, true));
    w->Cancel();
    EXPECT_EQ("stored", StoredText(1, true));
    EXPECT_EQ(0u, Orphans());
  }
}

TEST_F(CursorWrapperFakeTest, AFailedLengthReadRaisesTheItemException) {
  auto w = Wrap();
  AddRow(*w, 1, "text");
  Seek(*w, 1);
  w->Edit();
  table_->blobs.clear();  // the record's BLOB is gone
  ExpectRaise<EzkDictionaryItemException>([&] { w->SetBlobAsString("Text", "x"); }, zkErrInvalidBlobHandle);
  ExpectRaise<EzkDictionaryItemException>([&] { w->SetBlobAsString("ID", "x"); }, zkErrInvalidParameter);
}

// ---- Table cursors: record locks and the real BLOB handlers ---------------------------------------

class CursorWrapperTableTest : public TableCursorTest {
 protected:
  std::unique_ptr<TzksdCursorWrapper> Wrap(TzkServerRootTable& table, bool caching = false) {
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db_.get(), caching, zkShareShared, zkOpenReadWrite, 0, table);
    return std::make_unique<TzksdCursorWrapper>(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
  }
};

TEST_F(CursorWrapperTableTest, EditingALockedRecordRaisesTheLockErrorAndLeavingEditReleasesLocks) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("L", *dict);
  TzkServerTableCursor& other = OpenCursor(table, true);
  {
    TRecord r = Record(other, 1, "one");
    ASSERT_EQ(0, other.Insert(false, r.data()));
  }
  auto w = Wrap(table);
  ASSERT_FALSE(w->AtEnd());

  // Another session's cursor holds the record.
  TRecord r = Empty(other);
  ASSERT_EQ(0, other.SetToBegin());
  ASSERT_EQ(0, other.Next(true, r.data()));
  try {
    w->Edit();
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseDictionaryException& e) {
    EXPECT_NE(0, e.GetErrorCode());
    bool locked = false;
    ASSERT_EQ(0, other.IsRecordLocked(1, locked));
    EXPECT_TRUE(locked);
  }
  EXPECT_EQ(TzksdCursorWrapper::kBrowse, w->State());
  ASSERT_EQ(0, other.ReleaseRecordLock(true));

  // The wrapper's own lock goes with Cancel and with Post.
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "post" : "cancel");
    ASSERT_EQ(0, w->First());
    w->Edit();
    TRecord probe = Empty(other);
    ASSERT_EQ(0, other.SetToBegin());
    EXPECT_NE(0, other.Next(true, probe.data()));  // held by the wrapper
    if (post) {
      w->SetFieldValue("Name", TzkVariant::FromString("posted"));
      w->Post();
    } else {
      w->Cancel();
    }
    ASSERT_EQ(0, other.SetToBegin());
    EXPECT_EQ(0, other.Next(true, probe.data()));
    ASSERT_EQ(0, other.ReleaseRecordLock(true));
  }
  EXPECT_EQ((std::vector<int32_t>{1}), Ids(table));
}

// BLOB texts written and read back through table cursors: both handlers.
TEST_F(CursorWrapperTableTest, BlobTextsOnTableCursors) {
  for (bool caching : {false, true}) {
    SCOPED_TRACE(caching ? "caching" : "pass-through");
    auto dict = Dictionary(false);
    dict->GetFieldsDescriptor()->AddField("Text", "", nullptr, zktBlobMemo, 0, 0, false);
    dict->AddBlobDescriptor();
    TzkServerRootTable& table = MakeTable(caching ? "BC" : "BP", *dict);
    auto w = Wrap(table, caching);
    w->Append();
    w->SetFieldValue("ID", TzkVariant::FromInteger(1));
    w->SetBlobAsString("Text", "stored");
    w->Post();
    auto read = [&] {
      TzkServerTableCursor& c = OpenCursor(table);
      TRecord r = Empty(c);
      EXPECT_EQ(0, c.Next(false, r.data()));
      TzkVariant v;
      c.GetFieldValue(r.data(), 3, v);
      return v.IsNull() || v.IsEmpty() ? std::string("<null>") : zkVarToStr(v);
    };
    EXPECT_EQ("stored", read());
    ASSERT_EQ(0, w->First());
    w->Edit();
    w->SetBlobAsString("Text", "edited");
    w->Cancel();
    EXPECT_EQ("stored", read());
    ASSERT_EQ(0, w->First());
    w->Edit();
    w->SetBlobAsString("Text", "st");
    w->Post();
    EXPECT_EQ("st", read());
    ASSERT_EQ(0, w->First());
    w->Edit();
    w->SetBlobAsString("Text", "");
    w->Post();
    EXPECT_EQ("<null>", read());
  }
}

}  // namespace

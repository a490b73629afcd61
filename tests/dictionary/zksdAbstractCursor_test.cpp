// The abstract cursor, database and session as the lower layers use them,
// exercised through the in-memory fakes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zksdDictionaryTestUtils.h"
#include "zksdFakeCursor.h"

namespace {

// Counts destructions, to see that an object is freed exactly once.
class TzkCountingCursor : public TzkFakeCursor {
 public:
  // The counter is held by reference and must outlive the cursor, because the destructor still
  // writes to it.
  TzkCountingCursor(TzkAbstractDatabase* database, std::shared_ptr<TzkFakeTable> table, int& destroyed)
      : TzkFakeCursor(database, std::move(table)), destroyed_(destroyed) {}
  // Asks for its own release while already being destroyed. The request must do nothing here; a
  // second delete would run this destructor again and raise the count past one.
  ~TzkCountingCursor() override {
    ++destroyed_;
    // An owner walking its children meets this object while it dies.
    FreeUnlessDestroying();
  }

 private:
  int& destroyed_;
};

// The numbers passed to session, database and cursor differ (500, 250, 100), so the timeout check
// shows that the cursor reports the 100 it was given.
TEST(AbstractCursor, TheCurrentUserIsReachedThroughDatabaseAndSession) {
  TzkDataDictionary dict;
  TzkFakeSession session("carol", 500);
  TzkFakeDatabase database(&session, 250);
  TzkFakeCursor cursor(&database, database.AddTable("Orders", dict), 100);
  ASSERT_EQ(cursor.GetDatabase(), &database);
  ASSERT_EQ(cursor.GetSession(), &session);
  EXPECT_EQ(cursor.GetDatabase()->GetSession()->GetUserName(), "carol");
  // The session is the top of the chain and has no session above it.
  EXPECT_EQ(session.GetSession(), nullptr);
  EXPECT_EQ(cursor.GetTimeout(), 100u);
  std::string name;
  EXPECT_EQ(cursor.GetTableName(name), 0u);
  EXPECT_EQ(name, "Orders");
  // Compares addresses: the table refers to the caller's dictionary and not to a copy, so dict has
  // to outlive the database and cursor. Declaring it first ensures that, as locals are destroyed
  // in reverse order.
  EXPECT_EQ(cursor.GetTableDescriptor(), &dict);
}

TEST(AbstractCursor, ImplicitTransactionsAreNotSupportedByTheBaseClass) {
  TzkDataDictionary dict;
  TzkFakeDatabase database(nullptr);
  TzkFakeCursor cursor(&database, database.AddTable("T", dict));
  // The qualified name bypasses virtual dispatch and runs the base version, which raises. The
  // plain call below reaches the fake's own version, which succeeds and turns the flag on.
  ExpectEngineError(12289, [&] { cursor.TzkAbstractCursor::EnableImplicitTransactions(); });
  cursor.EnableImplicitTransactions();
  EXPECT_TRUE(cursor.ImplicitTransactions());
}

TEST(AbstractCursor, DirectOperationsAreNotSupportedByTheBaseClass) {
  TzkDataDictionary dict;
  TzkFakeDatabase database(nullptr);
  TzkFakeCursor cursor(&database, database.AddTable("T", dict));
  // Filled beforehand so that the check below can show the base empties the output even though it
  // refuses the request.
  std::string text = "x";
  EXPECT_EQ(cursor.TzkAbstractCursor::GetRootTableName(text), zkErrNotSupported);
  EXPECT_EQ(text, "");
  EXPECT_EQ(cursor.TzkAbstractCursor::GetTablePassword(text), zkErrNotSupported);
  // These refusals come back as return codes, whereas EnableImplicitTransactions raises.
  EXPECT_EQ(cursor.TzkAbstractCursor::SetCloseCallback(nullptr, nullptr), zkErrNotSupported);
  EXPECT_EQ(cursor.TzkAbstractCursor::GetDefaultValueHandler(), nullptr);
}

// The base's whole-table clone drops the filters the clone inherited.
TEST(AbstractCursor, AWholeTableCloneSeesWhatTheCursorsFilterHides) {
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
  TzkFakeSession session("u");
  TzkFakeDatabase database(&session);
  auto table = database.AddTable("T", dict);
  // The buffer takes its size from the descriptor, so it has to be made after the field is added.
  std::vector<uint8_t> record(static_cast<size_t>(dict.GetFieldsDescriptor()->GetRecordLength()));
  for (int32_t n : {1, 2}) {
    dict.GetFieldsDescriptor()->InitRecord(record.data());
    dict.GetFieldsDescriptor()->SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(n));
    table->AddRecord(record.data());
  }
  auto cursor = zkMakeServerObject<TzkFakeCursor>(&database, table);
  uint32_t handle = 0;
  // The callback rejects whatever record it is given, so a count of 0 means the filter applies and
  // 2 means it is gone.
  ASSERT_EQ(cursor->AddCallbackFilter(nullptr, [](void*, const void*) { return false; }, handle), 0u);
  ASSERT_EQ(cursor->ActivateFilter(handle), 0u);
  // Rewinds first, so the same cursor can be counted again. Any nonzero code ends the loop, and
  // the null buffer means that Next just moves without handing out the record.
  const auto count = [](TzkAbstractCursor& c) {
    int n = 0;
    EXPECT_EQ(c.SetToBegin(), 0u);
    while (c.Next(false, nullptr) == 0) ++n;
    return n;
  };
  EXPECT_EQ(count(*cursor), 0);
  TzkServerObjectPtr<TzkAbstractCursor> clone;
  // A plain clone takes over the active filter and counts 0; this is the contrast for the
  // whole-table clone, which counts both records.
  ASSERT_EQ(cursor->CloneCursor(zkOpenReadWrite, clone), 0u);
  EXPECT_EQ(count(*clone), 0);
  ASSERT_EQ(cursor->CloneCursorWholeTable(zkOpenReadWrite, clone), 0u);
  EXPECT_EQ(count(*clone), 2);
}

TEST(AbstractCursor, FreeUnlessDestroyingFreesOnce) {
  TzkDataDictionary dict;
  TzkFakeDatabase database(nullptr);
  auto table = database.AddTable("T", dict);
  int destroyed = 0;
  {
    // The inner scope makes the pointer release the cursor before the count is read.
    TzkServerObjectPtr<TzkAbstractCursor> cursor = zkMakeServerObject<TzkCountingCursor>(&database, table, destroyed);
    EXPECT_FALSE(cursor->IsDestroying());
  }
  // The destructor itself calls FreeUnlessDestroying, so a count of one shows that the nested call
  // did not free the object again.
  EXPECT_EQ(destroyed, 1);
}

TEST(FakeCursor, OpensWalksAndChangesTheSharedTable) {
  TzkDataDictionary dict;
  TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  fields.AddField("N", "", nullptr, zktInt32, 0, 0, false);
  TzkFakeSession session("u");
  TzkFakeDatabase database(&session);
  database.AddTable("Items", dict);

  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  EXPECT_EQ(database.OpenCursor(cursor, "missing", false, 0, zkShareShared, zkOpenReadWrite, ""), 10024u);
  // The table was added as "Items"; finding it as "ITEMS" shows that the lookup ignores case.
  ASSERT_EQ(database.OpenCursor(cursor, "ITEMS", false, 0, zkShareShared, zkOpenReadWrite, ""), 0u);
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  for (int32_t n : {1, 2, 3}) {
    fields.InitRecord(record.data());
    fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(n));
    ASSERT_EQ(cursor->Insert(false, record.data()), 0u);
  }

  TzkServerObjectPtr<TzkAbstractCursor> clone;
  ASSERT_EQ(cursor->CloneCursor(zkOpenReadWrite, clone), 0u);
  // SetToBegin stands before the first record, so a Next is needed to have a current record for
  // Delete.
  ASSERT_EQ(clone->SetToBegin(), 0u);
  ASSERT_EQ(clone->Next(false, nullptr), 0u);
  ASSERT_EQ(clone->Delete(), 0u);  // the first record goes; Next gives the second
  std::vector<int32_t> seen;
  TzkErrorCode code;
  // The code is kept outside the loop because any failure ends it; the check afterwards tells a
  // normal end of table from another error.
  while ((code = clone->Next(false, record.data())) == 0) {
    TzkVariant value;
    fields.ReadFieldAsVariant(record.data(), 0, value);
    seen.push_back(value.AsInteger());
  }
  EXPECT_EQ(code, zkErrEndOfTable);
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 3}));
  uint32_t count = 0;
  // Asked of the original cursor although the clone did the delete: 3 inserted less 1 gives 2, so
  // both work on the same table.
  EXPECT_EQ(cursor->GetRecordCountEx(4, count, true), 0u);
  EXPECT_EQ(count, 2u);
  // No index was added to the dictionary, so the name cannot be resolved, and the failure is
  // returned instead of raised.
  EXPECT_EQ(cursor->SwitchToIndex("ByName", -1, false), zkErrIndexNotFound);
}

}  // namespace

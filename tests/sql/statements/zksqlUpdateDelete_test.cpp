// UPDATE and DELETE over a real server database: values computed before
// any is stored, each row changed once, key violations and vanished rows
// rolling everything back, DEFAULT / NULL against column defaults, the
// deadline, failures inside START TRANSACTION, texts and stream bodies;
// statements built from SQL text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zksqlDataManipTestFixture.h"

namespace {

std::string Text(const TzkSqlNode& node) { return zkWideToAnsi(zkSqlNodeText16(node), CP_ACP); }

std::string Write(const TzkSqlNode& node) {
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

std::unique_ptr<TzkSqlNode> Read(const std::string& bytes, TzkSqlNode* parent) {
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  return reader.ReadNode(parent);
}

std::string Header(std::string_view cls) {
  return std::string("\xFF\x01\x00\x00\x00", 5) + std::string(1, static_cast<char>(cls.size())) + std::string(cls);
}

// Rows as RowsOf gives them, in sorted order: slots freed by deletes are
// reused, so the table's order after them is not the insertion order.
std::string Sorted(const std::string& rows) {
  std::vector<std::string> items;
  for (size_t start = 0; start < rows.size();) {
    const size_t end = std::min(rows.find("; ", start), rows.size());
    items.push_back(rows.substr(start, end - start));
    start = end + 2;
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

// The injected clock of the deadline tests.
uint64_t gNow = 1000000;
uint64_t FakeTicks() { return gNow; }

}  // namespace

class SqlUpdateDeleteTest : public SqlDataManipTest {
 protected:
  // K: k INT with an index on k (unique or not), v INT.
  void CreateK(bool unique) {
    CreateTable("K", {{"k", zktInt32}, {"v", zktInt32}}, {unique ? 0 : 1, 0, 0, 0, 0, -1});
    Fill("K", {"k", "v"}, {{1, 10}, {2, 20}, {3, 30}});
  }
};

TEST_F(SqlUpdateDeleteTest, SetValuesAreComputedBeforeAnyIsStored) {
  CreateT(false);
  Fill("T", {"a", "b"}, {{1, 10}, {2, 20}});
  auto& swap = Sql<TzkSqlUPDATE>("UPDATE T SET a = b, b = a");
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(swap, affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ("10|1|dflt; 20|2|dflt", RowsOf("T"));
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("UPDATE  T SET a =  b, b =  a", Text(swap));
}

TEST_F(SqlUpdateDeleteTest, IncrementingAnIndexedKeyChangesEachRowOnce) {
  CreateK(false);
  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET k = k + 1");
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(3, affected);
  EXPECT_EQ("2|10; 3|20; 4|30", RowsOf("K"));
}

TEST_F(SqlUpdateDeleteTest, AKeyCollisionReturnsItsCodeAndKeepsEveryRow) {
  CreateK(true);
  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET k = k + 1");
  int32_t affected = -1;
  EXPECT_NE(0, Exec(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
}

TEST_F(SqlUpdateDeleteTest, DefaultAndNullGiveTheColumnDefaultWhereThereIsOne) {
  CreateT(false);
  Fill("T", {"a", "b"}, {{1, 10}});
  // b has the default 5, a none.
  const std::pair<const char*, const char*> cases[] = {{"UPDATE T SET b = DEFAULT", "1|5|dflt"},
                                                       {"UPDATE T SET b = NULL", "1|5|dflt"},
                                                       {"UPDATE T SET a = DEFAULT", "NULL|10|dflt"},
                                                       {"UPDATE T SET a = NULL", "NULL|10|dflt"}};
  for (const auto& [text, rows] : cases) {
    ASSERT_EQ(0, Exec(Sql(text))) << text;
    EXPECT_EQ(rows, RowsOf("T")) << text;
    ASSERT_EQ(0, Exec(Sql("UPDATE T SET a = 1, b = 10")));
  }
}

TEST_F(SqlUpdateDeleteTest, AnUnknownSetColumnFailsAtPrepareWithItsPosition) {
  CreateT(false);
  auto& update = Sql<TzkSqlUPDATE>("UPDATE T SET\n  nosuch = 1");
  TzkSqlContext context(nullptr, zkNow());
  EXPECT_EQ("Error in statement: Unknown column nosuch at line 2, pos 3",
            Message([&] { update.Prepare(false, &context); }));
  EXPECT_FALSE(update.IsPrepared());

  // An item without a token names the exposed table (no text builds one).
  auto& plain = Sql<TzkSqlUPDATE>("UPDATE T tt SET x = 1");
  static_cast<TzkSqlUpdateItem*>(plain.GetItems()->GetItem(0))->SetName("nosuch");
  EXPECT_EQ("Error in statement: Unknown column: tt.nosuch", Message([&] { (void)Exec(plain); }));

  // A FROM item that opens no table names it without a position.
  auto& missing = Sql<TzkSqlDELETE>("DELETE FROM Nowhere");
  EXPECT_EQ("Error in statement: Unable to open table: \"Nowhere\"", Message([&] { (void)Exec(missing); }));
}

TEST_F(SqlUpdateDeleteTest, DeleteByConditionAndDeleteMatchingNothing) {
  CreateK(true);
  auto& none = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k > 100");
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(none, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ(-1, Level());  // committed, nothing left open
  auto& some = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k <= 2");
  ASSERT_EQ(0, Exec(some, affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ("3|30", RowsOf("K"));
  EXPECT_EQ("DELETE FROM  K  WHERE  k <= 2", Text(some));
  auto& all = Sql<TzkSqlDELETE>("DELETE FROM K");
  ASSERT_EQ(0, Exec(all, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ("", RowsOf("K"));
}

// DELETE without WHERE goes through the cursor's bulk delete: over 0, 1
// and many rows (more than an index leaf holds) it counts the rows, takes
// the index entries with them, and a ROLLBACK brings rows and entries back.
TEST_F(SqlUpdateDeleteTest, DeleteEveryRowCountsAndRollsBackWithItsKeys) {
  CreateK(true);
  auto& all = Sql<TzkSqlDELETE>("DELETE FROM K");
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  auto& rollback = Sql<TzkSqlRollbackTransaction>("ROLLBACK");
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(all, affected));
  EXPECT_EQ(3, affected);
  for (const int rows : {0, 1, 700}) {
    std::vector<std::vector<int>> values;
    std::string expected;
    for (int k = 1; k <= rows; ++k) {
      values.push_back({k, 10 * k});
      expected += (k > 1 ? "; " : "") + std::to_string(k) + "|" + std::to_string(10 * k);
    }
    expected = Sorted(expected);
    if (rows > 0) Fill("K", {"k", "v"}, values);
    ASSERT_EQ(0, Exec(start));
    ASSERT_EQ(0, Exec(all, affected));
    EXPECT_EQ(rows, affected) << rows;
    EXPECT_EQ("", RowsOf("K")) << rows;
    EXPECT_TRUE(Db().InExplicitTransaction());
    ASSERT_EQ(0, Exec(rollback));
    EXPECT_EQ(expected, Sorted(RowsOf("K"))) << rows;
    if (rows > 0) {
      // The unique index holds every key again, and finds it.
      const std::string last = std::to_string(rows);
      EXPECT_NE(0, Exec(Sql("INSERT INTO K (k, v) VALUES (" + last + ", 0)"))) << rows;
      ASSERT_EQ(0, Exec(Sql("UPDATE K SET v = 10 * k WHERE k = " + last), affected));
      EXPECT_EQ(1, affected) << rows;
    }
    // Committed: no row and no key left (the same keys go in again).
    ASSERT_EQ(0, Exec(all, affected));
    EXPECT_EQ(rows, affected) << rows;
    EXPECT_EQ(-1, Level());
    EXPECT_EQ("", RowsOf("K")) << rows;
    if (rows > 0) {
      Fill("K", {"k", "v"}, values);
      EXPECT_EQ(expected, Sorted(RowsOf("K"))) << rows;
      ASSERT_EQ(0, Exec(all, affected));
    }
  }
}

// Another session's record lock stops DELETE without WHERE part way, in
// its own transaction and inside START TRANSACTION: the statement fails,
// and every row and every key stays.
TEST_F(SqlUpdateDeleteTest, DeleteEveryRowMeetsAnotherSessionsRecordLock) {
  CreateK(true);
  std::vector<std::vector<int>> values;
  for (int k = 4; k <= 300; ++k) values.push_back({k, 10 * k});
  Fill("K", {"k", "v"}, values);
  const std::string expected = Sorted(RowsOf("K"));
  TzkServerObjectPtr<TzkAbstractSession> session;
  ASSERT_EQ(0, engine_->OpenSession(session, "", 0, "", ""));
  TzkServerObjectPtr<TzkAbstractDatabase> database;
  ASSERT_EQ(0, session->OpenDatabase(database, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/data"));
  TzkServerObjectPtr<TzkAbstractCursor> other;
  ASSERT_EQ(0, database->OpenCursor(other, "K", false, 0, zkShareShared, zkOpenReadWrite, ""));
  std::vector<uint8_t> record(static_cast<size_t>(other->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(0, other->Next(false, record.data()));
  }
  ASSERT_EQ(0, other->Next(true, record.data()));  // a row late in the walk

  auto& all = Sql<TzkSqlDELETE>("DELETE FROM K");
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  for (const bool explicitTransaction : {false, true}) {
    if (explicitTransaction) {
      ASSERT_EQ(0, Exec(start));
    }
    int32_t affected = -1;
    EXPECT_NE(0, Exec(all, affected)) << explicitTransaction;
    EXPECT_EQ(0, affected);
    EXPECT_FALSE(Db().InExplicitTransaction());
    EXPECT_EQ(-1, Level());
    EXPECT_EQ(expected, Sorted(RowsOf("K"))) << explicitTransaction;
    EXPECT_NE(0, Exec(Sql("INSERT INTO K (k, v) VALUES (300, 0)"))) << explicitTransaction;
  }
  ASSERT_EQ(0, other->ReleaseRecordLock(true));
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(all, affected));
  EXPECT_EQ(300, affected);
  EXPECT_EQ("", RowsOf("K"));
}

TEST_F(SqlUpdateDeleteTest, AConditionOnTheAliasAndAnUpdateByCondition) {
  CreateK(true);
  auto& update = Sql<TzkSqlUPDATE>("UPDATE K kk SET v = 99 WHERE kk.k = 2");
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ("1|10; 2|99; 3|30", RowsOf("K"));
}

TEST_F(SqlUpdateDeleteTest, ARowDeletedBetweenThePassesFailsTheWholeStatement) {
  CreateK(true);
  // Someone deletes the last collected row before the change pass reaches it.
  struct THook {
    TzkSqlDatabaseProxy* database;
    static void Run(void* data, const std::vector<int64_t>& references) {
      auto* self = static_cast<THook*>(data);
      auto other = self->database->OpenTable(nullptr, {}, {}, true, 1, {}, "K");
      ASSERT_EQ(0, other->GetRecordByID(true, references.back()));
      ASSERT_EQ(0, other->DeleteRecord());
    }
  } hook{&Db()};

  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K");
  del.SetBetweenPassesHook(&THook::Run, &hook);
  int32_t affected = -1;
  EXPECT_EQ(8708, Exec(del, affected));
  EXPECT_EQ(0, affected);  // the first two deletes were counted, then rolled back
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));

  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET v = 0");
  update.SetBetweenPassesHook(&THook::Run, &hook);
  EXPECT_EQ(8708, Exec(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
}

// The change pass goes by reference while the cursor stays in the index
// the lookup walked: prepared keyed statements re-run with new keys hit
// exactly their row, a key changed by key is found under the new key and
// not the old, and a ROLLBACK brings rows and keys back.
TEST_F(SqlUpdateDeleteTest, PreparedKeyedChangesFollowTheirKeys) {
  CreateK(true);
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  auto& rollback = Sql<TzkSqlRollbackTransaction>("ROLLBACK");
  auto& insert = Sql("INSERT INTO K (k, v) VALUES (12, 0)");
  // (Built last: the block's one parameter serves all three.)
  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET v = v + 1 WHERE k = ?");
  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k = ?");
  auto& move = Sql<TzkSqlUPDATE>("UPDATE K SET k = k + 10 WHERE k = ?");
  struct TStep {
    TzkSqlRootNode* statement;
    int key;
    int32_t affected;
    const char* rows;
  };
  const TStep steps[] = {{&update, 2, 1, "1|10; 2|21; 3|30"}, {&update, 2, 1, "1|10; 2|22; 3|30"},
                         {&update, 9, 0, "1|10; 2|22; 3|30"}, {&del, 1, 1, "2|22; 3|30"},
                         {&del, 1, 0, "2|22; 3|30"},          {&move, 2, 1, "12|22; 3|30"},
                         {&update, 2, 0, "12|22; 3|30"},      {&update, 12, 1, "12|23; 3|30"},
                         {&move, 3, 1, "12|23; 13|30"},       {&del, 13, 1, "12|23"}};
  for (const TStep& step : steps) {
    block_->SetParam(0, TzkVariant::FromInteger(step.key), zktInt32, nullptr);
    int32_t affected = -1;
    ASSERT_EQ(0, Exec(*step.statement, affected)) << step.rows;
    EXPECT_EQ(step.affected, affected) << step.rows;
    EXPECT_EQ(step.rows, Sorted(RowsOf("K")));
  }
  // The unique index holds the moved key: it refuses it a second time.
  EXPECT_NE(0, Exec(insert));

  ASSERT_EQ(0, Exec(start));
  for (const auto& [statement, key] : {std::pair<TzkSqlRootNode*, int>{&move, 12}, {&update, 22}, {&del, 22}}) {
    block_->SetParam(0, TzkVariant::FromInteger(key), zktInt32, nullptr);
    int32_t affected = -1;
    ASSERT_EQ(0, Exec(*statement, affected)) << key;
    EXPECT_EQ(1, affected) << key;
  }
  EXPECT_EQ("", RowsOf("K"));
  ASSERT_EQ(0, Exec(rollback));
  EXPECT_EQ("12|23", RowsOf("K"));
  block_->SetParam(0, TzkVariant::FromInteger(12), zktInt32, nullptr);
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ("12|24", RowsOf("K"));
}

// One row by key, changed or deleted through another cursor between the
// passes: the change pass sees the row as it is then (the new value, or
// the delete's code), not as the lookup read it.
TEST_F(SqlUpdateDeleteTest, AKeyedRowChangedBetweenThePassesIsReadAgain) {
  CreateK(true);
  struct THook {
    TzkSqlDatabaseProxy* database;
    bool remove;
    static void Run(void* data, const std::vector<int64_t>& references) {
      auto* self = static_cast<THook*>(data);
      ASSERT_EQ(1u, references.size());
      auto other = self->database->OpenTable(nullptr, {}, {}, true, 1, {}, "K");
      ASSERT_EQ(0, other->GetRecordByID(true, references.front()));
      if (self->remove) {
        ASSERT_EQ(0, other->DeleteRecord());
      } else {
        ASSERT_TRUE(other->GetField(1)->SetValue(TzkVariant::FromInteger(500), false, true));
        ASSERT_EQ(0, other->ModifyRecord());
      }
    }
  } hook{&Db(), false};
  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET v = v + 1 WHERE k = 2");
  update.SetBetweenPassesHook(&THook::Run, &hook);
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ("1|10; 2|501; 3|30", RowsOf("K"));

  hook.remove = true;
  EXPECT_EQ(8708, Exec(update, affected));
  EXPECT_EQ(0, affected);
  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k = 3");
  del.SetBetweenPassesHook(&THook::Run, &hook);
  EXPECT_EQ(8708, Exec(del, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|501; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
}

// Another session's record lock on the row of a keyed UPDATE or DELETE
// fails the statement and keeps the row; the other rows stay reachable,
// and the row is changed once the lock is gone.
TEST_F(SqlUpdateDeleteTest, KeyedChangesMeetAnotherSessionsRecordLock) {
  CreateK(true);
  TzkServerObjectPtr<TzkAbstractSession> session;
  ASSERT_EQ(0, engine_->OpenSession(session, "", 0, "", ""));
  TzkServerObjectPtr<TzkAbstractDatabase> database;
  ASSERT_EQ(0, session->OpenDatabase(database, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/data"));
  TzkServerObjectPtr<TzkAbstractCursor> other;
  ASSERT_EQ(0, database->OpenCursor(other, "K", false, 0, zkShareShared, zkOpenReadWrite, ""));
  std::vector<uint8_t> record(static_cast<size_t>(other->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(0, other->Next(false, record.data()));
  ASSERT_EQ(0, other->Next(true, record.data()));  // the second row (k = 2) locked

  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET v = v + 1 WHERE k = ?");
  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k = ?");
  block_->SetParam(0, TzkVariant::FromInteger(2), zktInt32, nullptr);
  int32_t affected = -1;
  EXPECT_NE(0, Exec(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_NE(0, Exec(del, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  block_->SetParam(0, TzkVariant::FromInteger(3), zktInt32, nullptr);
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(1, affected);
  ASSERT_EQ(0, other->ReleaseRecordLock(true));
  block_->SetParam(0, TzkVariant::FromInteger(2), zktInt32, nullptr);
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(1, affected);
  ASSERT_EQ(0, Exec(del, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ("1|10; 3|31", RowsOf("K"));
}

TEST_F(SqlUpdateDeleteTest, AFailureInsideStartTransactionEndsIt) {
  CreateK(true);
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  auto& commit = Sql<TzkSqlCommitTransaction>("COMMIT");
  ASSERT_EQ(0, Exec(start));
  ASSERT_EQ(0, Exec(Sql("UPDATE K SET v = 7")));
  EXPECT_TRUE(Db().InExplicitTransaction());
  EXPECT_NE(0, Exec(Sql("UPDATE K SET k = k + 1")));
  EXPECT_FALSE(Db().InExplicitTransaction());
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ("No explicit transaction is currently in progress", Message([&] { (void)Exec(commit); }));
}

TEST_F(SqlUpdateDeleteTest, TheDeadlineEndsTheStatementAndEverythingRollsBack) {
  CreateK(true);
  const TzkTickSource previous = zkSetTickSourceForTesting(&FakeTicks);
  struct TPassDeadline {
    static void Run(void*, const std::vector<int64_t>&) { gNow += 60000; }
  };
  auto code = [&](TzkSqlRootNode& statement, int32_t& affected) -> TzkErrorCode {
    zkSetTimeout(1000, true);
    try {
      (void)Exec(statement, affected);
    } catch (const EzkServerException& e) {
      zkSetTimeout(0, true);
      return e.GetErrorCode();
    }
    zkSetTimeout(0, true);
    return 0;
  };
  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET v = 0");
  update.SetBetweenPassesHook(&TPassDeadline::Run, nullptr);
  int32_t affected = -1;
  EXPECT_EQ(15461, code(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  // DELETE checks after its second delete: two rows go, then come back.
  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K");
  del.SetBetweenPassesHook(&TPassDeadline::Run, nullptr);
  EXPECT_EQ(15461, code(del, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
  zkSetTickSourceForTesting(previous);
}

TEST_F(SqlUpdateDeleteTest, StreamBodiesCopiesAndReferences) {
  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k = 1");
  // DELETE: FROM item as a node, condition as an optional node.
  const std::string body = Write(*del.GetTable()) + "\x01" + Write(*del.GetCondition());
  EXPECT_EQ(Header("TzkSqlDELETE") + body, Write(del));
  auto back = Read(Write(del), block_.get());
  EXPECT_TRUE(back->Equals(del));
  EXPECT_EQ(Text(del), Text(*back));
  EXPECT_TRUE(del.Clone(block_.get())->Equals(del));
  EXPECT_TRUE(del.ReferencesTable("k"));
  EXPECT_TRUE(del.ReferencesColumn("K", "k"));  // qualified first
  EXPECT_FALSE(del.ReferencesColumn("K", "v"));

  auto& update = Sql<TzkSqlUPDATE>("UPDATE K SET v = DEFAULT, k = NULL, w = 3 WHERE k = 1");
  EXPECT_EQ("UPDATE  K SET v = DEFAULT , k = NULL , w =  3 WHERE  k = 1", Text(update));
  auto copy = Read(Write(update), block_.get());
  EXPECT_TRUE(copy->Equals(update));
  EXPECT_EQ(Text(update), Text(*copy));
  // Update item: name, DEFAULT flag, optional expression.
  const auto& item = *static_cast<TzkSqlUpdateItem*>(update.GetItems()->GetItem(0));
  EXPECT_EQ(Header("TzkSqlUpdateItem") + std::string("\x01\x00\x00\x00v\x01\x00", 7), Write(item));
  auto other = update.Clone(block_.get());
  static_cast<TzkSqlUpdateItem*>(static_cast<TzkSqlUPDATE&>(*other).GetItems()->GetItem(0))->Default = false;
  EXPECT_FALSE(other->Equals(update));
}

// A WHERE that is one equality of a unique integer key with a parameter
// finds its row by one index search and changes exactly the rows the row
// builder's pass would: none for NULL, an unassigned value or a key no row
// holds. A value that is no key as it is (a real, a number past INT) goes
// to the row builder; a dropped or replaced index is not searched by a
// kept statement.
TEST_F(SqlUpdateDeleteTest, AChangeByUniqueKeyFindsExactlyTheRowsTheWalkWould) {
  CreateTable("P", {{"k", zktInt32}, {"v", zktInt32}});
  Fill("P", {"k", "v"}, {{1, 10}, {2, 20}, {-3, 30}});
  ASSERT_EQ(0, Exec(Sql("CREATE UNIQUE INDEX ByK ON P (k)")));
  auto& drop = Sql("DROP INDEX P.ByK");
  auto& insert = Sql("INSERT INTO P (k, v) VALUES (2, 200)");
  auto& create = Sql("CREATE INDEX ByK ON P (k)");
  // (Built last: the block's one parameter is its.)
  auto& update = Sql<TzkSqlUPDATE>("UPDATE P SET v = v + 1 WHERE k = ?");
  struct TCase {
    TzkVariant key;
    int32_t affected;
    bool keyed;
  };
  const TCase cases[] = {{TzkVariant::FromInteger(2), 1, true},
                         {TzkVariant::FromInteger(-3), 1, true},
                         {TzkVariant::FromInteger(9), 0, true},
                         {TzkVariant::Null(), 0, true},
                         {TzkVariant(), 0, true},
                         {TzkVariant::FromInt64(4294967298), 0, false},
                         {TzkVariant::FromDouble(1.0), 1, false},
                         {TzkVariant::FromDouble(1.5), 0, false}};
  const char* const expected[] = {"-3|30; 1|10; 2|21", "-3|31; 1|10; 2|21", "-3|31; 1|10; 2|21",
                                  "-3|31; 1|10; 2|21", "-3|31; 1|10; 2|21", "-3|31; 1|10; 2|21",
                                  "-3|31; 1|11; 2|21", "-3|31; 1|11; 2|21"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    const uint64_t before = update.KeyedLookupCount();
    block_->SetParam(0, c.key, c.key.IsNullOrEmpty() ? zktInt32 : c.key.IsInteger() ? zktInt64 : zktDouble, nullptr);
    int32_t affected = -1;
    ASSERT_EQ(0, Exec(update, affected)) << i;
    EXPECT_EQ(c.affected, affected) << i;
    EXPECT_EQ(c.keyed, update.KeyedLookupCount() > before) << i;
    EXPECT_EQ(expected[i], Sorted(RowsOf("P"))) << i;
    // The lookup leaves no range on the cursor (which may serve the
    // table's next statement), as the row builder's scan leaves none.
    EXPECT_FALSE(update.Target()->GetTableCursor()->RangeStart().active) << i;
  }

  // The index dropped under the kept statement: the walk finds the row;
  // a non-unique index of the same name in its place is not searched for
  // one row.
  ASSERT_EQ(0, Exec(drop));
  block_->SetParam(0, TzkVariant::FromInteger(2), zktInt32, nullptr);
  const uint64_t before = update.KeyedLookupCount();
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(1, affected);
  ASSERT_EQ(0, Exec(insert));
  ASSERT_EQ(0, Exec(create));
  block_->SetParam(0, TzkVariant::FromInteger(2), zktInt32, nullptr);
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ(before, update.KeyedLookupCount());
  EXPECT_EQ("-3|31; 1|11; 2|201; 2|23", Sorted(RowsOf("P")));
  // An unassigned value compares as NULL through the index's walk too
  // (it once made the range the whole index: every row changed).
  block_->SetParam(0, TzkVariant(), zktInt32, nullptr);
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("-3|31; 1|11; 2|201; 2|23", Sorted(RowsOf("P")));
}

// An integer key of a unique index is searched with no range (its value
// written into the key field of the bound record): each execution changes
// the rows the walk of an unindexed twin changes, for each integer width
// and a descending index; keys present, absent and negative, one outside
// the field's type right after a found one, NULL, a float and 64-bit
// values, each searched for itself (never the key an earlier execution
// left in the bound record or the search key).
TEST_F(SqlUpdateDeleteTest, AChangeByAnIntegerKeyChangesTheRowsAnUnindexedTwinDoes) {
  struct TTable {
    const char* name;
    TzkFieldType type;
    int32_t descending;
  };
  const TTable tables[] = {{"S", zktInt16, 0}, {"I", zktInt32, 0}, {"D", zktInt32, 1}, {"L", zktInt64, 0}};
  for (const TTable& t : tables) {
    for (const std::string& name : {std::string(t.name), "W" + std::string(t.name)}) {
      CreateTable(name, {{"k", t.type}, {"v", zktInt32}},
                  name[0] == 'W' ? std::vector<int32_t>{} : std::vector<int32_t>{0, 0, 0, 0, t.descending, -1});
      Fill(name, {"k", "v"}, {{1, 10}, {4464, 20}, {-3, 30}, {7, 70}});
      if (t.type == zktInt64) {
        ASSERT_EQ(0, Exec(Sql("INSERT INTO " + name + " (k, v) VALUES (4294967297, 40)")));
      }
    }
  }
  // (Built after the fills: each reads the block's one parameter.)
  std::vector<std::pair<TzkSqlUPDATE*, TzkSqlUPDATE*>> updates;
  for (const TTable& t : tables)
    updates.emplace_back(&Sql<TzkSqlUPDATE>(std::string("UPDATE ") + t.name + " SET v = v + 1 WHERE k = ?"),
                         &Sql<TzkSqlUPDATE>(std::string("UPDATE W") + t.name + " SET v = v + 1 WHERE k = ?"));
  const std::pair<TzkVariant, TzkFieldType> keys[] = {
      {TzkVariant::FromInteger(4464), zktInt32},        {TzkVariant::FromInteger(70000), zktInt32},
      {TzkVariant::FromInteger(-3), zktInt32},          {TzkVariant::FromInteger(9), zktInt32},
      {TzkVariant::FromInteger(7), zktInt32},           {TzkVariant::FromInteger(-70000), zktInt32},
      {TzkVariant::Null(), zktInt32},                   {TzkVariant::FromInt64(4294967297), zktInt64},
      {TzkVariant::FromInteger(1), zktInt32},           {TzkVariant::FromDouble(4464.0), zktDouble},
      {TzkVariant::FromInt64(-3), zktInt64},            {TzkVariant::FromInt64(4294967297 + 65536), zktInt64},
      {TzkVariant::FromInteger(7), zktInt32}};
  for (size_t k = 0; k < std::size(keys); ++k) {
    block_->SetParam(0, keys[k].first, keys[k].second, nullptr);
    for (size_t i = 0; i < updates.size(); ++i) {
      SCOPED_TRACE(std::string(tables[i].name) + " key #" + std::to_string(k));
      int32_t keyed = -1;
      int32_t walked = -1;
      const TzkErrorCode keyedCode = Exec(*updates[i].first, keyed);
      EXPECT_EQ(Exec(*updates[i].second, walked), keyedCode);
      EXPECT_EQ(walked, keyed);
      EXPECT_EQ(Sorted(RowsOf(std::string("W") + tables[i].name)), Sorted(RowsOf(tables[i].name)));
      EXPECT_FALSE(updates[i].first->Target()->GetTableCursor()->RangeStart().active);
    }
  }
  // The present keys were found by the lookup.
  for (const auto& [indexed, twin] : updates) EXPECT_GT(indexed->KeyedLookupCount(), 0u);
}

// The lookup answers one-factor WHEREs only: a second factor, an OR, a
// negation or a column on both sides go to the row builder, whose rows
// decide; DELETE takes the lookup as UPDATE does.
TEST_F(SqlUpdateDeleteTest, OnlyASoleKeyEqualityTakesTheLookup) {
  CreateK(true);
  const std::pair<const char*, bool> cases[] = {{"UPDATE K SET v = v + 1 WHERE k = 2 AND v = 99", false},
                                                {"UPDATE K SET v = v + 1 WHERE k = 2 OR k = 3", false},
                                                {"UPDATE K SET v = v + 1 WHERE NOT k = 2", false},
                                                {"UPDATE K SET v = v + 1 WHERE k = v", false},
                                                {"UPDATE K SET v = v + 1 WHERE 3 = k", true}};
  for (const auto& [text, keyed] : cases) {
    auto& update = Sql<TzkSqlUPDATE>(text);
    ASSERT_EQ(0, Exec(update)) << text;
    EXPECT_EQ(keyed, update.KeyedLookupCount() == 1) << text;
  }
  EXPECT_EQ("1|11; 2|21; 3|33", RowsOf("K"));
  auto& del = Sql<TzkSqlDELETE>("DELETE FROM K WHERE k = 3");
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(del, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ(1u, del.KeyedLookupCount());
  EXPECT_EQ("1|11; 2|21", RowsOf("K"));
}

// SET v = v + 1 and its kind (an INTEGER column of the table plus or minus
// an integer literal) read the column's stored bytes and add; a twin
// table changed by the same value through one more term (+ 0, always the
// expression's walk) must end with the same rows and the same outcome:
// NULLs, the other column, values computed before stored, sums at and past
// the 32-bit bounds (past them the store's own error).
TEST_F(SqlUpdateDeleteTest, ASteppedIntegerSetGivesWhatTheExpressionWalkGives) {
  struct TCase {
    const char* set;
    const char* twin;
    bool steps;
    std::vector<std::vector<int>> rows;
  };
  const std::vector<TCase> cases = {
      {"v = v + 1", "v = v + 1 + 0", true, {{1, 0}, {2, 5}, {3, -7}}},
      {"v = v - 3", "v = v - 3 + 0", true, {{1, 0}, {2, -2147483645}}},
      {"v = v + -2", "v = v + -2 + 0", true, {{1, 4}}},
      {"v = k + 1, k = v - 1", "v = k + 1 + 0, k = v - 1 + 0", true, {{1, 10}, {2, 20}}},
      {"v = v + 2147483648", "v = v + 2147483648 + 0", true, {{1, -1}, {2, -2147483648}}},
      {"v = v + 1", "v = v + 1 + 0", true, {{1, 2147483646}, {2, 2147483647}}},
      {"v = v - 1", "v = v - 1 + 0", true, {{1, -2147483648}}},
      {"v = v + 4294967297", "v = v + 4294967297 + 0", false, {{1, -2147483647}}},
      {"v = v * 2", "v = v * 2 + 0", false, {{1, 3}}},
      {"v = s + 1", "v = s + 1 + 0", false, {{1, 3}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.set);
    std::string outcome[2];
    for (int twin = 0; twin < 2; ++twin) {
      const std::string table = (twin ? "G" : "F") + std::to_string(i);
      CreateTable(table, {{"k", zktInt32}, {"v", zktInt32}, {"s", zktInt16}});
      Fill(table, {"k", "v"}, c.rows);
      ASSERT_EQ(0, Exec(Sql("INSERT INTO " + table + " (k) VALUES (9)")));  // v NULL
      auto& update = Sql<TzkSqlUPDATE>("UPDATE " + table + " SET " + (twin ? c.twin : c.set));
      std::string code;
      const std::string error = Message([&] { code = "code " + std::to_string(Exec(update)); });
      outcome[twin] = code + " " + error + " -> " + Sorted(RowsOf(table));
      bool steps = false;
      for (int32_t item = 0; item < update.GetItems()->GetCount(); ++item)
        steps = steps || update.GetItems()->GetItemAt(item)->Steps();
      EXPECT_EQ(twin ? false : c.steps, steps);
    }
    EXPECT_EQ(outcome[1], outcome[0]);
  }
}

// The assignment rule is checked once per preparation only when every item
// passed by its types: a misfit lone parameter that passed by its NULL
// value is checked again when the next binding (same type) has a value.
TEST_F(SqlUpdateDeleteTest, AMisfitParameterPassedByNullIsCheckedAgainWithAValue) {
  CreateTable("G", {{"k", zktInt32}, {"g", zktGuid}});
  Fill("G", {"k"}, {{1}});
  auto& update = Sql<TzkSqlUPDATE>("UPDATE G SET g = ? WHERE k = 1");
  block_->SetParam(0, TzkVariant::Null(), zktInt32, nullptr);
  ASSERT_EQ(0, Exec(update));
  EXPECT_EQ("1|NULL", RowsOf("G"));
  block_->SetParam(0, TzkVariant::FromInteger(7), zktInt32, nullptr);
  EXPECT_NE(std::string::npos, Message([&] { (void)Exec(update); }).find("Type mismatch"));
  EXPECT_EQ("1|NULL", RowsOf("G"));
}

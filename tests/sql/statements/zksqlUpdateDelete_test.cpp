// UPDATE and DELETE over a real server database: values computed before
// any is stored, each row changed once, key violations and vanished rows
// rolling everything back, DEFAULT / NULL against column defaults, the
// deadline, failures inside START TRANSACTION, texts and stream bodies.
#include <gtest/gtest.h>

#include <string>

#include "zkSQLTok.h"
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

  // k = k + 1
  TSet Increment(const char* column) {
    auto b = B();
    return Set(column, Val(b.E(b.T(toPlus, b.Col("", column)), b.T(toPlus, b.Int(1)))));
  }
};

TEST_F(SqlUpdateDeleteTest, SetValuesAreComputedBeforeAnyIsStored) {
  CreateT(false);
  Fill("T", {"a", "b"}, {{1, 10}, {2, 20}});
  auto& swap = Update("T", [&] {
    std::vector<TSet> sets;
    sets.push_back(Set("a", Val(Col("b"))));
    sets.push_back(Set("b", Val(Col("a"))));
    return sets;
  }());
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(swap, affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ("10|1|dflt; 20|2|dflt", RowsOf("T"));
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("UPDATE  T SET a =  b, b =  a", Text(swap));
}

TEST_F(SqlUpdateDeleteTest, IncrementingAnIndexedKeyChangesEachRowOnce) {
  CreateK(false);
  std::vector<TSet> sets;
  sets.push_back(Increment("k"));
  auto& update = Update("K", std::move(sets));
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(update, affected));
  EXPECT_EQ(3, affected);
  EXPECT_EQ("2|10; 3|20; 4|30", RowsOf("K"));
}

TEST_F(SqlUpdateDeleteTest, AKeyCollisionReturnsItsCodeAndKeepsEveryRow) {
  CreateK(true);
  std::vector<TSet> sets;
  sets.push_back(Increment("k"));
  auto& update = Update("K", std::move(sets));
  int32_t affected = -1;
  EXPECT_NE(0, Exec(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
}

TEST_F(SqlUpdateDeleteTest, DefaultAndNullGiveTheColumnDefaultWhereThereIsOne) {
  CreateT(false);
  Fill("T", {"a", "b"}, {{1, 10}});
  struct Case {
    const char* column;
    bool isDefault;
    const char* rows;
  };
  // b has the default 5, a none.
  const Case cases[] = {{"b", true, "1|5|dflt"}, {"b", false, "1|5|dflt"}, {"a", true, "NULL|10|dflt"},
                        {"a", false, "NULL|10|dflt"}};
  for (const Case& c : cases) {
    std::vector<TSet> sets;
    sets.push_back(Set(c.column, c.isDefault ? Dflt() : Nul()));
    auto& update = Update("T", std::move(sets));
    ASSERT_EQ(0, Exec(update)) << c.column;
    EXPECT_EQ(c.rows, RowsOf("T")) << c.column << (c.isDefault ? " = DEFAULT" : " = NULL");
    std::vector<TSet> back;
    back.push_back(Set("a", Val(Int(1))));
    back.push_back(Set("b", Val(Int(10))));
    ASSERT_EQ(0, Exec(Update("T", std::move(back))));
  }
}

TEST_F(SqlUpdateDeleteTest, AnUnknownSetColumnFailsAtPrepareWithItsPosition) {
  CreateT(false);
  std::unique_ptr<TTokenList> tokens;
  TzkSQLTokenizer tokenizer;
  const std::u16string text = u"UPDATE T SET\n  nosuch = 1";
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), tokens, false));
  std::vector<TSet> sets;
  sets.push_back(Set("x", Val(Int(1))));
  auto& update = Update("T", std::move(sets));
  static_cast<TzkSqlUpdateItem*>(update.GetItems()->GetItem(0))->Name().SetToken(tokens->GetToken(3));
  TzkSqlContext context(nullptr, zkNow());
  EXPECT_EQ("Error in statement: Unknown column nosuch at line 2, pos 3",
            Message([&] { update.Prepare(false, &context); }));
  EXPECT_FALSE(update.IsPrepared());

  std::vector<TSet> untokened;
  untokened.push_back(Set("nosuch", Val(Int(1))));
  auto& plain = Update("T", std::move(untokened), nullptr, "tt");
  EXPECT_EQ("Error in statement: Unknown column: tt.nosuch", Message([&] { (void)Exec(plain); }));

  auto& missing = Delete("Nowhere");
  EXPECT_EQ("Error in statement: Unable to open table: \"Nowhere\"", Message([&] { (void)Exec(missing); }));
}

TEST_F(SqlUpdateDeleteTest, DeleteByConditionAndDeleteMatchingNothing) {
  CreateK(true);
  auto nothing = Where("k", roGreater, 100);
  auto& none = Delete("K", nothing.get());
  int32_t affected = -1;
  ASSERT_EQ(0, Exec(none, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ(-1, Level());  // committed, nothing left open
  auto two = Where("k", roLessEqual, 2);
  auto& some = Delete("K", two.get());
  ASSERT_EQ(0, Exec(some, affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ("3|30", RowsOf("K"));
  EXPECT_EQ("DELETE FROM  K  WHERE  k <= 2", Text(some));
  auto& all = Delete("K");
  ASSERT_EQ(0, Exec(all, affected));
  EXPECT_EQ(1, affected);
  EXPECT_EQ("", RowsOf("K"));
}

TEST_F(SqlUpdateDeleteTest, AConditionOnTheAliasAndAnUpdateByCondition) {
  CreateK(true);
  auto b = B();
  auto where = b.C1(*b.Cmp(*b.E1(b.Col("kk", "k")), roEqual, *Int(2)));
  std::vector<TSet> sets;
  sets.push_back(Set("v", Val(Int(99))));
  auto& update = Update("K", std::move(sets), where.get(), "kk");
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

  auto& del = Delete("K");
  del.SetBetweenPassesHook(&THook::Run, &hook);
  int32_t affected = -1;
  EXPECT_EQ(8708, Exec(del, affected));
  EXPECT_EQ(0, affected);  // the first two deletes were counted, then rolled back
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));

  std::vector<TSet> sets;
  sets.push_back(Set("v", Val(Int(0))));
  auto& update = Update("K", std::move(sets));
  update.SetBetweenPassesHook(&THook::Run, &hook);
  EXPECT_EQ(8708, Exec(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
}

TEST_F(SqlUpdateDeleteTest, AFailureInsideStartTransactionEndsIt) {
  CreateK(true);
  auto& start = Add<TzkSqlBeginTransaction>();
  auto& commit = Add<TzkSqlCommitTransaction>();
  ASSERT_EQ(0, Exec(start));
  std::vector<TSet> sets;
  sets.push_back(Set("v", Val(Int(7))));
  ASSERT_EQ(0, Exec(Update("K", std::move(sets))));
  EXPECT_TRUE(Db().InExplicitTransaction());
  std::vector<TSet> colliding;
  colliding.push_back(Increment("k"));
  EXPECT_NE(0, Exec(Update("K", std::move(colliding))));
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
  std::vector<TSet> sets;
  sets.push_back(Set("v", Val(Int(0))));
  auto& update = Update("K", std::move(sets));
  update.SetBetweenPassesHook(&TPassDeadline::Run, nullptr);
  int32_t affected = -1;
  EXPECT_EQ(15461, code(update, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  // DELETE checks after its second delete: two rows go, then come back.
  auto& del = Delete("K");
  del.SetBetweenPassesHook(&TPassDeadline::Run, nullptr);
  EXPECT_EQ(15461, code(del, affected));
  EXPECT_EQ(0, affected);
  EXPECT_EQ("1|10; 2|20; 3|30", RowsOf("K"));
  EXPECT_EQ(-1, Level());
  zkSetTickSourceForTesting(previous);
}

TEST_F(SqlUpdateDeleteTest, StreamBodiesCopiesAndReferences) {
  auto where = Where("k", roEqual, 1);
  auto& del = Delete("K", where.get());
  // DELETE: FROM item as a node, condition as an optional node.
  TzkSqlTableRef from(block_.get());
  from.SetTableName("K");
  const std::string body = Write(from) + "\x01" + Write(*del.GetCondition());
  EXPECT_EQ(Header("TzkSqlDELETE") + body, Write(del));
  auto back = Read(Write(del), block_.get());
  EXPECT_TRUE(back->Equals(del));
  EXPECT_EQ(Text(del), Text(*back));
  EXPECT_TRUE(del.Clone(block_.get())->Equals(del));
  EXPECT_TRUE(del.ReferencesTable("k"));
  EXPECT_TRUE(del.ReferencesColumn("K", "k"));  // qualified first
  EXPECT_FALSE(del.ReferencesColumn("K", "v"));

  std::vector<TSet> sets;
  sets.push_back(Set("v", Dflt()));
  sets.push_back(Set("k", Nul()));
  sets.push_back(Set("w", Val(Int(3))));
  auto& update = Update("K", std::move(sets), where.get());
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

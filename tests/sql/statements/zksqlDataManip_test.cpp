// Transactions, the DDL bases, the assignment rule and INSERT over a real
// server database and its SQL database proxy.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zksqlDataDef.h"
#include "zksqlDataManipTestFixture.h"
#include "zksrServerTableCursor.h"

namespace {

using V = TzkVariant;

std::string Bytes(TzkMemoryStream& stream) {
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}
std::string Int32(int32_t value) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  return s;
}
std::string SStr(std::string_view text) { return Int32(static_cast<int32_t>(text.size())) + std::string(text); }
std::string Header(std::string_view cls, int32_t version) {
  return "\xFF" + Int32(version) + std::string(1, static_cast<char>(cls.size())) + std::string(cls);
}
std::string Write(const TzkSqlNode& node) {
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return Bytes(stream);
}
std::unique_ptr<TzkSqlNode> Read(const std::string& bytes, TzkSqlNode* parent) {
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  return reader.ReadNode(parent);
}

std::string Text(const TzkSqlNode& node) { return zkWideToAnsi(zkSqlNodeText16(node), CP_ACP); }

// A DDL statement whose execution asks the ATOMIC check.
class TestDDL : public TzkSqlCREATE {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCREATE::TzkSqlCREATE;
  void Assign(const TzkSqlNode&) override {}
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override { return std::make_unique<TestDDL>(parent); }
  bool Equals(const TzkSqlNode& other) const override { return &other.ClassInfo() == &ClassInfo(); }
  void EmitSQL(TzkWideString& text) const override { text = u"CREATE TEST"; }
  void EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) override {}
  void Prepare(bool, TzkSqlContext*) override {}
  TzkErrorCode Execute(TzkSqlContext*, bool&, TzkAbstractCursor*& cursor, int32_t&, int32_t&) override {
    cursor = nullptr;
    CheckNotInAtomicBlock();
    return 0;
  }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
};

const TzkSqlNode::TClass& TestDDL::StaticClassInfo() noexcept {
  static const TClass info("TestDDL", &TzkSqlCREATE::StaticClassInfo(), &zkSqlNodeFactory<TestDDL>);
  return info;
}

}  // namespace

// ---- Transactions ---------------------------------------------------------------------------

TEST_F(SqlDataManipTest, StartTwiceAndEndWithoutStartAreRefused) {
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  auto& commit = Sql<TzkSqlCommitTransaction>("COMMIT");
  auto& rollback = Sql<TzkSqlRollbackTransaction>("ROLLBACK WORK");
  EXPECT_EQ("No explicit transaction is currently in progress", Message([&] { (void)Exec(commit); }));
  EXPECT_EQ("No explicit transaction is currently in progress", Message([&] { (void)Exec(rollback); }));
  EXPECT_EQ(-1, Level());

  ASSERT_EQ(0, Exec(start));
  EXPECT_TRUE(Db().InExplicitTransaction());
  EXPECT_EQ(0, Level());
  EXPECT_EQ("Explicit transaction already in progress - nested transactions are not supported",
            Message([&] { (void)Exec(start); }));
  EXPECT_EQ(0, Level());  // still the one level
  ASSERT_EQ(0, Exec(commit));
  EXPECT_FALSE(Db().InExplicitTransaction());
  EXPECT_EQ(-1, Level());

  ASSERT_EQ(0, Exec(start));
  ASSERT_EQ(0, Exec(rollback));
  EXPECT_FALSE(Db().InExplicitTransaction());
  EXPECT_EQ(-1, Level());

  EXPECT_EQ(TzkSqlTransactionRole::Begin, start.TransactionRole());
  EXPECT_EQ(TzkSqlTransactionRole::Commit, commit.TransactionRole());
  EXPECT_EQ(TzkSqlTransactionRole::Rollback, rollback.TransactionRole());
  EXPECT_EQ(" BEGIN TRANSACTION", Text(start));
  EXPECT_EQ(" COMMIT WORK", Text(commit));
  EXPECT_EQ(" ROLLBACK WORK", Text(rollback));
}

TEST_F(SqlDataManipTest, StartSnapshotStartsASnapshotAndCopiesKeepTheFlag) {
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION SNAPSHOT");
  EXPECT_TRUE(start.Snapshot());
  EXPECT_FALSE(Sql<TzkSqlBeginTransaction>("START TRANSACTION SERIALIZABLE").Snapshot());
  EXPECT_EQ(" BEGIN TRANSACTION", Text(start));
  ASSERT_EQ(0, Exec(start));
  auto& context = static_cast<TzkServerTransContext&>(*Db().ServerTransContext());
  ASSERT_NE(nullptr, context.Transaction());
  EXPECT_TRUE(context.Transaction()->IsSnapshot());
  Db().Rollback();
  Db().SetExplicitTransaction(false);

  auto copy = start.Clone(block_.get());
  EXPECT_TRUE(static_cast<TzkSqlBeginTransaction&>(*copy).Snapshot());
  EXPECT_TRUE(copy->Equals(start));
  TzkSqlBeginTransaction plain(block_.get());
  EXPECT_FALSE(plain.Equals(start));
  plain.Assign(start);
  EXPECT_TRUE(plain.Snapshot());

  // Stream: version 2 carries the flag; a version 1 body is empty.
  EXPECT_EQ(Header("TzkSqlBeginTransaction", 2) + "\x01", Write(start));
  auto v2 = Read(Header("TzkSqlBeginTransaction", 2) + "\x01", block_.get());
  EXPECT_TRUE(static_cast<TzkSqlBeginTransaction&>(*v2).Snapshot());
  auto v1 = Read(Header("TzkSqlBeginTransaction", 1), block_.get());
  EXPECT_FALSE(static_cast<TzkSqlBeginTransaction&>(*v1).Snapshot());
  EXPECT_EQ(Header("TzkSqlCommitTransaction", 1), Write(TzkSqlCommitTransaction(block_.get())));
  EXPECT_EQ(Header("TzkSqlRollbackTransaction", 1), Write(TzkSqlRollbackTransaction(block_.get())));
}

TEST_F(SqlDataManipTest, StartInANestedBlockMustEndThereButMayStayOpenAtTopLevel) {
  // A compound statement at the top level is not checked; one inside it is.
  Sql<TzkSqlStatementBlock>("BEGIN BEGIN START TRANSACTION; END; END");
  int32_t affected = 0;
  EXPECT_EQ("A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back",
            Message([&] { (void)RunBlock(affected); }));

  block_ = std::make_unique<TzkSqlBlock>();
  Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  ASSERT_EQ(0, RunBlock(affected));
  EXPECT_TRUE(Db().InExplicitTransaction());
  EXPECT_EQ(0, Level());
  Db().Rollback();
  Db().SetExplicitTransaction(false);
}

// ---- DDL bases ----------------------------------------------------------------------------------

TEST_F(SqlDataManipTest, DdlIsRefusedInsideAtomicBlocksOnly) {
  const std::string refused = "DDL statements not allowed in ATOMIC blocks";
  // BEGIN ATOMIC ... END around the statement.
  auto& atomic = Add<TzkSqlStatementBlock>();
  atomic.SetAtomic(true);
  TestDDL direct(&atomic);
  EXPECT_TRUE(direct.IsDDL());
  EXPECT_EQ(refused, Message([&] { (void)Exec(direct); }));
  // A plain block inside the ATOMIC one.
  TzkSqlStatementBlock plain(&atomic);
  TestDDL nested(&plain);
  EXPECT_EQ(refused, Message([&] { (void)Exec(nested); }));
  // No ATOMIC block anywhere above.
  auto& free = Add<TzkSqlStatementBlock>();
  TestDDL outside(&free);
  EXPECT_EQ(0, Exec(outside));
  // The request root itself marked ATOMIC.
  block_->SetAtomic(true);
  TestDDL top(block_.get());
  EXPECT_EQ(refused, Message([&] { (void)Exec(top); }));
}

// ---- Assignment rule --------------------------------------------------------------------------

namespace {

// Written from the rule's groups, not from the code. Row: target type;
// column: source type (both in enumeration order).
constexpr const char* kStrict[31] = {
    "1000000000000000000000000000000",  // Boolean
    "0110000000000000000010011100010",  // Char
    "0110000000000000000010011100010",  // WideChar
    "0001111111111110000000000010101",  // Byte
    "0001111111111110000000000010101",  // Word16
    "0001111111111110000000000010101",  // Word32
    "0001111111111110000000000010101",  // Int8
    "0001111111111110000000000010101",  // Int16
    "0001111111111110000000000010101",  // Int32
    "0001111111111110000000000010101",  // Int64
    "0001111111111110000000000010101",  // AutoInc
    "0001111111111110000000000010101",  // Single
    "0001111111111110000000000010101",  // Double
    "0001111111111110000000000010101",  // Extended
    "0001111111111110000000000010101",  // Currency
    "0000000000000001000000000000000",  // Date
    "0000000000000000100000000000000",  // Time
    "0000000000000000010000000000000",  // DateTime
    "0000000000000000001000000000000",  // Interval
    "0000000000000000000101100000000",  // Blob
    "0110000000000000000010011100010",  // BlobMemo
    "0000000000000000000101100000000",  // BlobGraphic
    "0000000000000000000101100000000",  // ByteArray
    "0110000000000000000010011100010",  // ShortString
    "0110000000000000000010011100010",  // NullString
    "0110000000000000000010011100010",  // WideString
    "0001111111111110000000000010101",  // RecRev
    "0000000000000000000000000001000",  // Guid
    "0001111111111110000000000010101",  // BCD
    "0110000000000000000010011100010",  // BlobWideMemo
    "0001111111111110000000000010101",  // FmtBCD
};
constexpr const char* kNonStrict[31] = {
    "1111111111111111111000011111101",  // Boolean
    "1111111111111111111111111111111",  // Char
    "1111111111111111111111111111111",  // WideChar
    "1111111111111111111000011111101",  // Byte
    "1111111111111111111000011111101",  // Word16
    "1111111111111111111000011111101",  // Word32
    "1111111111111111111000011111101",  // Int8
    "1111111111111111111000011111101",  // Int16
    "1111111111111111111000011111101",  // Int32
    "1111111111111111111000011111101",  // Int64
    "1111111111111111111000011111101",  // AutoInc
    "1111111111111111111000011111101",  // Single
    "1111111111111111111000011111101",  // Double
    "1111111111111111111000011111101",  // Extended
    "1111111111111111111000011111101",  // Currency
    "1111111111111111111000011111101",  // Date
    "1111111111111111111000011111101",  // Time
    "1111111111111111111000011111101",  // DateTime
    "1111111111111111111000011111101",  // Interval
    "1111111111111111111101111111101",  // Blob
    "1111111111111111111111111111111",  // BlobMemo
    "1111111111111111111101111111101",  // BlobGraphic
    "1111111111111111111101111111101",  // ByteArray
    "1111111111111111111111111111111",  // ShortString
    "1111111111111111111111111111111",  // NullString
    "1111111111111111111111111111111",  // WideString
    "1111111111111111111000011111101",  // RecRev
    "1111111111111111111000011111101",  // Guid
    "1111111111111111111000011111101",  // BCD
    "1111111111111111111010011111111",  // BlobWideMemo
    "1111111111111111111000011111101",  // FmtBCD
};

}  // namespace

TEST(SqlAssignmentRuleTest, EveryTypePairStrictAndNonStrict) {
  for (int t = 0; t < zkFieldTypeCount; ++t) {
    for (int s = 0; s < zkFieldTypeCount; ++s) {
      const auto source = static_cast<TzkFieldType>(s);
      const auto target = static_cast<TzkFieldType>(t);
      EXPECT_EQ(kStrict[t][s] == '1', zkSqlTypesAssignable(source, target))
          << zkFieldTypeEnumName(s) << " -> " << zkFieldTypeEnumName(t);
      EXPECT_EQ(kNonStrict[t][s] == '1', zkSqlTypesAssignableNonStrict(source, target))
          << zkFieldTypeEnumName(s) << " -> " << zkFieldTypeEnumName(t) << " (non-strict)";
    }
  }
}

TEST_F(SqlDataManipTest, LoneParametersMayMisfitInThreeWaysOnly) {
  auto dict = EveryTypeDictionary();
  MakeDiskTable("E", *dict);
  auto table = Db().OpenTable(nullptr, {}, {}, true, 1, {}, "E");
  ASSERT_NE(nullptr, table);
  auto field = [&](TzkFieldType type) { return table->FieldByName(FieldName(type)); };
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO E VALUES (?, '2020-01-01')");  // the parameters' statement
  TzkSqlSimpleExpression* parm = &ValueAt(insert, 0, 0);
  TzkSqlContext context(nullptr, zkNow());
  auto fits = [&](const V& value, TzkFieldType valueType, TzkFieldType target) {
    block_->SetParam(0, value, valueType, nullptr);
    auto copy = std::unique_ptr<TzkSqlSimpleExpression>(static_cast<TzkSqlSimpleExpression*>(parm->Clone(&insert).release()));
    try {
      zkSqlCheckAssignment(&context, *copy, *field(target), false);
      return true;
    } catch (const Exception&) {
      return false;
    }
  };
  const V stamp = V::FromDouble(45000.5);
  EXPECT_TRUE(fits(stamp, zktDateTime, zktDate));
  EXPECT_TRUE(fits(stamp, zktDateTime, zktTime));
  EXPECT_TRUE(fits(stamp, zktDateTime, zktDateTime));
  EXPECT_FALSE(fits(stamp, zktDateTime, zktInt32));
  EXPECT_FALSE(fits(V::FromDouble(45000.0), zktDate, zktDateTime));  // only DateTime values
  EXPECT_TRUE(fits(V::FromString("{8A2B4C1D-0000-4000-8000-00000000000A}"), zktNullString, zktGuid));
  EXPECT_FALSE(fits(V::FromInteger(7), zktInt32, zktGuid));
  for (TzkFieldType target : {zktInt32, zktGuid, zktDate, zktBoolean, zktBlob})
    EXPECT_TRUE(fits(V::Null(), zktInt32, target)) << zkFieldTypeEnumName(target);
  // Not a lone parameter: a literal DateTime-typed misfit stays refused.
  EXPECT_THROW(zkSqlCheckAssignment(&context, ValueAt(insert, 0, 1), *field(zktDate), false), Exception);
}

TEST_F(SqlDataManipTest, TheMismatchMessageNamesVaryingAndFixedTypes) {
  TzkServerDataDict dict;
  dict.GetFieldsDescriptor()->AddField("n", "", nullptr, zktInt32, 0, 0, false);
  dict.GetFieldsDescriptor()->AddField("vc", "", nullptr, zktNullString, 10, 0, false);
  dict.GetFieldsDescriptor()->AddField("fc", "", nullptr, zktNullString, 10, 1, false);
  ASSERT_EQ(0, Database().InternalCreateTable(false, "S", 0, &dict, "")) << Parked();
  auto table = Db().OpenTable(nullptr, {}, {}, true, 1, {}, "S");
  ASSERT_NE(nullptr, table);
  TzkSqlContext context(nullptr, zkNow());
  auto& values = Sql<TzkSqlINSERT>("INSERT INTO S VALUES (1, 'abc')");
  TzkSqlSimpleExpression* text = &ValueAt(values, 0, 1);
  TzkSqlSimpleExpression* number = &ValueAt(values, 0, 0);
  // A string literal is a fixed-length character value.
  EXPECT_EQ(
      "Type mismatch: The source value type (CHARACTER) and the target site type (column: n, [INTEGER]) "
      "are not assignment compatible",
      Message([&] { zkSqlCheckAssignment(&context, *text, *table->FieldByName("n"), false); }));
  EXPECT_EQ(
      "Type mismatch: The source value type (INTEGER) and the target site type (column: fc, [CHARACTER]) are not "
      "assignment compatible",
      Message([&] { zkSqlCheckAssignment(&context, *number, *table->FieldByName("fc"), false); }));
  EXPECT_EQ(
      "Type mismatch: The source value type (INTEGER) and the target site type (column: vc, [CHARACTER VARYING]) "
      "are not assignment compatible",
      Message([&] { zkSqlCheckAssignment(&context, *number, *table->FieldByName("vc"), false); }));
}

// ---- INSERT ------------------------------------------------------------------------------------------

TEST_F(SqlDataManipTest, ValuesRowsAgainstTheColumnList) {
  CreateT();
  auto& noList = Sql<TzkSqlINSERT>("INSERT INTO T VALUES (1, 2)");
  EXPECT_EQ("Error in INSERT statement:Source table expression's column count does not match target table",
            Message([&] { (void)Exec(noList); }));

  auto& oneColumn = Sql<TzkSqlINSERT>("INSERT INTO T (a) VALUES (1, 2)");
  EXPECT_EQ("Column number mismatch. Source has more columns than target (2 vs 1)",
            Message([&] { (void)Exec(oneColumn); }));
  EXPECT_EQ("", RowsOf("T"));
  EXPECT_FALSE(Db().InExplicitTransaction());
  EXPECT_EQ(-1, Level());

  // A shorter row leaves the rest to their defaults; DEFAULT keeps the
  // default, NULL overrides it.
  auto& three = Sql<TzkSqlINSERT>("INSERT INTO T (a, b, c) VALUES (1, 2), (2, DEFAULT, NULL), (3, NULL, DEFAULT)");
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(three, affected));
  EXPECT_EQ(3, affected);
  EXPECT_EQ("1|2|dflt; 2|5|NULL; 3|NULL|dflt", RowsOf("T"));
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("INSERT INTO T (a, b, c) VALUES ( 1,  2),\r\n( 2, DEFAULT , NULL ),\r\n( 3, NULL , DEFAULT )", Text(three));
  EXPECT_TRUE(three.ReferencesTable("t"));
  EXPECT_FALSE(three.ReferencesTable("u"));
}

TEST_F(SqlDataManipTest, DefaultValuesAndAnUnknownColumnOrTable) {
  CreateT(false);
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T DEFAULT VALUES");
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(insert, affected));
  EXPECT_EQ(1, affected);
  ASSERT_EQ(0, Exec(insert, affected));
  EXPECT_EQ("NULL|5|dflt; NULL|5|dflt", RowsOf("T"));
  EXPECT_EQ("INSERT INTO T DEFAULT VALUES ", Text(insert));

  auto& unknown = Sql<TzkSqlINSERT>("INSERT INTO T (nosuch) VALUES (1)");
  // Names built from text carry their tokens: the messages give positions.
  EXPECT_EQ("Error in statement: Unknown column nosuch at line 1, pos 16", Message([&] { (void)Exec(unknown); }));
  EXPECT_FALSE(unknown.IsPrepared());

  auto& missing = Sql<TzkSqlINSERT>("INSERT INTO Nowhere DEFAULT VALUES");
  EXPECT_EQ("Error in statement: Unable to open table \"Nowhere\"  at line 1, pos 13",
            Message([&] { (void)Exec(missing); }));
}

TEST_F(SqlDataManipTest, AKeyViolationReturnsItsCodeAndKeepsNothing) {
  CreateT();
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T (a) VALUES (1), (2), (1)");
  int32_t affected = 0;
  const TzkErrorCode code = Exec(insert, affected);
  EXPECT_NE(0, code);
  EXPECT_EQ(0, affected);
  EXPECT_EQ("", RowsOf("T"));
  EXPECT_EQ(-1, Level());
}

TEST_F(SqlDataManipTest, ATextTooLongFailsTheWholeStatement) {
  CreateT();
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T (a, c) VALUES (1, 'short'), (2, 'far too long for ten')");
  int32_t affected = 0;
  const std::string message = Message([&] { (void)Exec(insert, affected); });
  EXPECT_NE(std::string::npos, message.find("[Field: c]")) << message;
  EXPECT_EQ(0, affected);
  EXPECT_EQ("", RowsOf("T"));
  EXPECT_EQ(-1, Level());
}

TEST_F(SqlDataManipTest, NonStrictAssignmentLetsTextIntoNumbersButNotBlobs) {
  ASSERT_EQ(0, Session().SetProperty("NONSTRICTASSIGNMENT", "1"));
  CreateT();
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T (a) VALUES ('42')");
  ASSERT_EQ(0, Exec(insert));
  EXPECT_EQ("42|5|dflt", RowsOf("T"));
  ASSERT_EQ(0, Session().SetProperty("NONSTRICTASSIGNMENT", "0"));
  auto& strict = Sql<TzkSqlINSERT>("INSERT INTO T (a) VALUES ('43')");
  EXPECT_NE(std::string::npos, Message([&] { (void)Exec(strict); }).find("Type mismatch"));
}

TEST_F(SqlDataManipTest, FailuresInsideStartTransaction) {
  CreateT();
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  // VALUES: the rows before stay, the transaction stays open.
  ASSERT_EQ(0, Exec(start));
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a) VALUES (1)")));
  int32_t affected = 0;
  EXPECT_NE(0, Exec(Sql("INSERT INTO T (a) VALUES (2), (1)"), affected));
  EXPECT_EQ(0, affected);
  EXPECT_TRUE(Db().InExplicitTransaction());
  EXPECT_EQ("1|5|dflt; 2|5|dflt", RowsOf("T"));
  // An exception inside the explicit transaction leaves it as it is.
  auto& tooWide = Sql<TzkSqlINSERT>("INSERT INTO T (a) VALUES (3, 3)");
  EXPECT_NE("(no exception)", Message([&] { (void)Exec(tooWide); }));
  EXPECT_TRUE(Db().InExplicitTransaction());
  EXPECT_EQ(0, Level());
  Db().Rollback();
  Db().SetExplicitTransaction(false);

  // DEFAULT VALUES: everything of the transaction goes, and it ends.
  auto& defaults = Sql<TzkSqlINSERT>("INSERT INTO T DEFAULT VALUES");
  ASSERT_EQ(0, Exec(start));
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a) VALUES (7)")));
  ASSERT_EQ(0, Exec(defaults));  // a = NULL
  EXPECT_NE(0, Exec(defaults, affected));  // a second NULL key
  EXPECT_EQ(0, affected);
  EXPECT_FALSE(Db().InExplicitTransaction());
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("", RowsOf("T"));
  auto& commit = Sql<TzkSqlCommitTransaction>("COMMIT WORK");
  EXPECT_EQ("No explicit transaction is currently in progress", Message([&] { (void)Exec(commit); }));
}

// Inside a transaction the SQL layer did not start (the API's), each
// statement runs in a transaction level of its own: a failing one takes
// back its own changes, the rows it changed before the failure with them,
// and leaves the rows of the statements before it and the transaction
// open. Each runs several times, so that the levels' before images are
// made and given back again and again over the transaction's own copies.
TEST_F(SqlDataManipTest, AFailingStatementInsideATransactionUndoesOnlyItself) {
  CreateT();
  ASSERT_EQ(0, Db().StartTransaction(false, false));
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a) VALUES (1), (2)")));
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a, b) VALUES (13, 6)")));
  const std::string kept = "1|5|dflt; 2|5|dflt; 13|6|dflt";
  ASSERT_EQ(kept, RowsOf("T"));
  // Each fails on a taken key of a, after changing rows (in key order).
  TzkSqlRootNode* failing[] = {
      &Sql("INSERT INTO T (a, c) VALUES (3, 'new'), (4, 'new'), (1, 'new')"),
      &Sql("UPDATE T SET a = a + 11, c = 'changed' WHERE a < 13"),  // 1 -> 12, then 2 -> 13
      &Sql("UPDATE T SET b = b + 1, a = 13 WHERE a = 1"),
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(failing); ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", statement " << i);
      TzkErrorCode code = 0;
      const std::string message = Message([&] { code = Exec(*failing[i]); });
      EXPECT_TRUE(code != 0 || message != "(no exception)");
      EXPECT_EQ(0, Level());
      EXPECT_EQ(kept, RowsOf("T"));
    }
  }
  // The transaction goes on and commits what its statements did: the
  // failed UPDATEs left no lock on the rows they read for change (the
  // session's own lock refused this one, 10254).
  ASSERT_EQ(0, Exec(Sql("UPDATE T SET b = 7 WHERE a = 2")));
  ASSERT_EQ(0, Exec(Sql("UPDATE T SET b = 8 WHERE a = 1")));
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a) VALUES (3)")));
  Db().Commit();
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("1|8|dflt; 2|7|dflt; 13|6|dflt; 3|5|dflt", RowsOf("T"));
}

TEST_F(SqlDataManipTest, ParametersFeedAPreparedInsert) {
  CreateT();
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T VALUES (?, ?, ?)");
  ASSERT_EQ(3, block_->ParamCount());
  for (int k = 1; k <= 3; ++k) {
    block_->SetParam(0, V::FromInteger(k), zktInt32, nullptr);
    block_->SetParam(1, V::FromInteger(k * 10), zktInt32, nullptr);
    block_->SetParam(2, k == 2 ? V::Null() : V::FromString("p"), zktNullString, nullptr);
    int32_t affected = 0;
    ASSERT_EQ(0, Exec(insert, affected)) << k;
    EXPECT_EQ(1, affected);
  }
  EXPECT_EQ("1|10|p; 2|20|NULL; 3|30|p", RowsOf("T"));
}

TEST_F(SqlDataManipTest, AFreedInsertLetsGoOfWhatItsValuesPrepared) {
  // A statement freed while prepared skips its value rows' resets: a
  // sub-query among the values must still give back the table it opened
  // (its own end), run once or kept for a second run.
  CreateT(false);
  CreateTable("U", {{"k", zktInt32}});
  ASSERT_EQ(0, Exec(Sql("INSERT INTO U VALUES (7)")));
  for (const int runs : {1, 2}) {
    SCOPED_TRACE(runs);
    auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T (a, b) VALUES ((SELECT MAX(k) FROM U), 1 + 2)");
    for (int run = 0; run < runs; ++run) ASSERT_EQ(0, Exec(insert)) << Parked();
    ASSERT_TRUE(insert.IsPrepared());
    block_ = std::make_unique<TzkSqlBlock>();  // the old block and its statements freed
  }
  EXPECT_EQ("7|3|dflt; 7|3|dflt; 7|3|dflt", RowsOf("T"));
  EXPECT_EQ(0, Db().DeleteTable("U")) << Parked();
}

TEST_F(SqlDataManipTest, ACloseRequestUnpreparesOnlyAnUnusedStatement) {
  CreateT(false);
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T DEFAULT VALUES");
  ASSERT_EQ(0, Exec(insert));
  ASSERT_TRUE(insert.IsPrepared());
  auto* cursor = static_cast<TzkServerTableCursor*>(insert.Target()->GetCursor());
  insert.BeginUse();  // as while executing
  std::thread other([&] { cursor->CallCloseCallback(); });
  other.join();
  EXPECT_TRUE(insert.IsPrepared());
  insert.EndUse();
  cursor->CallCloseCallback();
  EXPECT_FALSE(insert.IsPrepared());
  // Prepared again on the next execution.
  ASSERT_EQ(0, Exec(insert));
  EXPECT_EQ("NULL|5|dflt; NULL|5|dflt", RowsOf("T"));
}

TEST_F(SqlDataManipTest, InsertStreamBodies) {
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO db.T DEFAULT VALUES");
  // Version 2: database name, table name, DEFAULT VALUES and nothing after.
  const std::string golden = Header("TzkSqlINSERT", 2) + SStr("db") + SStr("T") + "\x01";
  EXPECT_EQ(golden, Write(insert));
  auto back = Read(golden, block_.get());
  EXPECT_TRUE(back->Equals(insert));
  EXPECT_EQ("INSERT INTO db.T DEFAULT VALUES ", Text(*back));

  // Version 1: no database name; no column list, no query, no rows.
  const std::string v1 = Header("TzkSqlINSERT", 1) + SStr("T") + std::string(4, '\0');
  auto old = Read(v1, block_.get());
  auto& o = static_cast<TzkSqlINSERT&>(*old);
  EXPECT_EQ("T", o.GetTableName());
  EXPECT_EQ("", o.GetDatabaseName());
  EXPECT_FALSE(o.DefaultValues());

  // A column list with VALUES rows survives the trip.
  auto& values = Sql<TzkSqlINSERT>("INSERT INTO T (a, b) VALUES (1, DEFAULT)");
  auto copy = Read(Write(values), block_.get());
  EXPECT_TRUE(copy->Equals(values));
  EXPECT_EQ(Text(values), Text(*copy));
  auto clone = values.Clone(block_.get());
  EXPECT_TRUE(clone->Equals(values));
  EXPECT_FALSE(clone->Equals(insert));
}

TEST_F(SqlDataManipTest, InsertSelectChecksTypesOnItsFirstRowOnly) {
  CreateT();
  CreateTable("S", {{"n", zktInt32}, {"s", zktNullString, 10}});
  Fill("S", {"n"}, {{3}, {4}});
  // Row 3 has no s (NULL), row 4 gets '7'.
  ASSERT_EQ(0, Exec(Sql("UPDATE S SET s = '7' WHERE n = 4")));
  // The first row's NULL checks nothing for that column.
  auto& insert = Sql<TzkSqlINSERT>("INSERT INTO T (a, b) SELECT n, s FROM S");
  int32_t affected = 0;
  ASSERT_EQ(0, Exec(insert, affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ("3|NULL|dflt; 4|7|dflt", RowsOf("T"));
  EXPECT_EQ(-1, Level());

  // A text first row into an integer column is refused.
  CreateTable("S2", {{"n", zktInt32}, {"s", zktNullString, 10}});
  Fill("S2", {"n"}, {{5}});
  ASSERT_EQ(0, Exec(Sql("UPDATE S2 SET s = 'x'")));
  auto& refused = Sql<TzkSqlINSERT>("INSERT INTO T (a, b) SELECT n, s FROM S2");
  EXPECT_EQ(
      "Error in statement: The type for source column 1 (column name \"s\") is incompatible with the type for "
      "target column 1 (column name \"b\")",
      Message([&] { (void)Exec(refused); }));
  auto& narrow = Sql<TzkSqlINSERT>("INSERT INTO T SELECT n FROM S2");
  EXPECT_EQ("Error in INSERT statement:Source table expression's column count does not match target table",
            Message([&] { (void)Exec(narrow); }));
  EXPECT_EQ("3|NULL|dflt; 4|7|dflt", RowsOf("T"));
  EXPECT_EQ(-1, Level());
}

TEST_F(SqlDataManipTest, AFailingInsertSelectInsideStartTransactionEndsIt) {
  CreateT();
  CreateTable("S", {{"n", zktInt32}});
  Fill("S", {"n"}, {{8}, {9}});
  auto& start = Sql<TzkSqlBeginTransaction>("START TRANSACTION");
  ASSERT_EQ(0, Exec(start));
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a) VALUES (9)")));
  int32_t affected = -1;
  EXPECT_NE(0, Exec(Sql("INSERT INTO T (a) SELECT n FROM S"), affected));  // 9 again
  EXPECT_EQ(0, affected);
  EXPECT_FALSE(Db().InExplicitTransaction());
  EXPECT_EQ(-1, Level());
  EXPECT_EQ("", RowsOf("T"));
  // Without the collision every row goes in.
  ASSERT_EQ(0, Exec(Sql("INSERT INTO T (a) SELECT n FROM S"), affected));
  EXPECT_EQ(2, affected);
  EXPECT_EQ("8|5|dflt; 9|5|dflt", RowsOf("T"));
}

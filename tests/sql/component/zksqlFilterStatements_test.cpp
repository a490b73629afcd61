// SQL filters and CHECK constraints over real tables, from SQL text.
#include <gtest/gtest.h>

#include <cstring>

#include "zkllBde.h"
#include "zksdFilterEngineSQL.h"
#include "zksqlEngineTestFixture.h"
#include "zksqlSchema.h"

namespace {

class SqlConditionTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE F (ID INTEGER, NAME VARCHAR(10))", &message_)) << message_;
    ASSERT_EQ(0, Run("INSERT INTO F VALUES (1, 'a'), (2, NULL), (3, 'b'), (4, 'a')", &message_)) << message_;
  }
  TzkServerObjectPtr<TzkAbstractCursor> OpenF() {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, database_->OpenCursor(cursor, "F", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
    // A scan over filtered-out records stops at the filter time-out (15444):
    // long enough that no run reaches it, however slow.
    if (cursor) {
      EXPECT_EQ(0, cursor->SetFilterTimeout(600000));
    }
    return cursor;
  }
  // Adds and activates the filter; the code of the add.
  static TzkErrorCode Filter(TzkAbstractCursor& cursor, std::u16string_view condition) {
    TzkSqlFilterDescriptor descriptor(condition);
    uint32_t handle = 0;
    const TzkErrorCode code = cursor.AddFilter(&descriptor, handle);
    if (code == 0) {
      EXPECT_EQ(0, cursor.ActivateFilter(handle));
    }
    return code;
  }
  std::string message_;
};

TEST_F(SqlConditionTest, FilterPassesTrueRowsOnly) {
  auto cursor = OpenF();
  ASSERT_EQ(0, Filter(*cursor, u"NAME = 'a'")) << Parked();
  EXPECT_EQ((std::vector<int32_t>{1, 4}), ColumnOf(*cursor, "ID"));
}

TEST_F(SqlConditionTest, FilterTextsThatAreRefused) {
  struct TCase {
    const char16_t* condition;
    const char* message;
  };
  const TCase cases[] = {
      // Positions count the 22 characters of the wrapped text's prefix.
      {u") = 1", "Syntax error at line 1 pos 23"},
      {u"1=1; DROP TABLE F", "The statement \"1=1; DROP TABLE F\" cannot be used as a stand-alone SQL filter"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    auto cursor = OpenF();
    EXPECT_NE(0, Filter(*cursor, c.condition));
    EXPECT_NE(std::string::npos, Parked().find(c.message)) << Parked();
  }
  EXPECT_EQ(4u, Column("F", "ID").size());
}

// An EXISTS whose query reads the filtered row (a name only the filtered
// table has) cannot be a stand-alone filter, at any depth and in any
// combination; an EXISTS over its own tables can, and filters all or none.
TEST_F(SqlConditionTest, ExistsReadingTheFilteredRowIsRefused) {
  for (const char* text :
       {"CREATE TABLE T (ID INTEGER PRIMARY KEY, A INTEGER, S VARCHAR(10), D DOUBLE PRECISION)",
        "INSERT INTO T VALUES (1, 10, 'a', 1.5), (2, 20, 'A', NULL), (3, NULL, 'b', 2.5), (4, 10, NULL, 0), "
        "(5, 30, 'a', 3)",
        "CREATE TABLE U (K INTEGER, V VARCHAR(10))",
        "INSERT INTO U VALUES (1, 'x'), (1, 'y'), (3, 'z'), (NULL, 'n'), (6, 'w')"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const auto openT = [&] {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, database_->OpenCursor(cursor, "T", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
    if (cursor) {
      EXPECT_EQ(0, cursor->SetFilterTimeout(600000));
    }
    return cursor;
  };
  for (const char16_t* condition : {
           u"EXISTS (SELECT * FROM U WHERE U.K = ID)",
           u"NOT EXISTS (SELECT * FROM U WHERE K = ID)",
           u"A > 0 OR EXISTS (SELECT V FROM U WHERE U.V = S)",
           u"EXISTS (SELECT * FROM U WHERE U.K IN (SELECT K FROM U WHERE K < ID))",
           u"EXISTS (SELECT * FROM U WHERE EXISTS (SELECT * FROM U AS W WHERE W.K = D))",
       }) {
    const std::string text(condition, condition + std::char_traits<char16_t>::length(condition));
    auto cursor = openT();
    ASSERT_TRUE(cursor);
    EXPECT_NE(0, Filter(*cursor, condition)) << text;
    EXPECT_NE(std::string::npos,
              Parked().find("The statement \"" + text + "\" cannot be used as a stand-alone SQL filter statement"))
        << text;
  }
  const struct {
    const char16_t* condition;
    std::vector<int32_t> rows;
  } accepted[] = {
      {u"EXISTS (SELECT * FROM U WHERE U.K = 3)", {1, 2, 3, 4, 5}},
      {u"EXISTS (SELECT * FROM U WHERE U.K = 4)", {}},
      {u"ID > 2 AND EXISTS (SELECT * FROM U WHERE U.K = U.K)", {3, 4, 5}},
      {u"EXISTS (SELECT * FROM U WHERE EXISTS (SELECT * FROM U AS W WHERE W.K = U.K + 2))", {1, 2, 3, 4, 5}},
  };
  for (const auto& c : accepted) {
    auto cursor = openT();
    ASSERT_TRUE(cursor);
    ASSERT_EQ(0, Filter(*cursor, c.condition)) << Parked();
    EXPECT_EQ(c.rows, ColumnOf(*cursor, "ID"));
  }
}

TEST_F(SqlConditionTest, CheckFailsOnlyOnFalse) {
  ASSERT_EQ(0, Run("CREATE TABLE C (N INTEGER, CHECK (N > 0))", &message_)) << message_;
  EXPECT_EQ(0, Run("INSERT INTO C VALUES (NULL)", &message_)) << message_;
  EXPECT_EQ(0, Run("INSERT INTO C VALUES (5)", &message_)) << message_;
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO C VALUES (0)", &message_));
  EXPECT_NE(std::string::npos, message_.find("CHECK CONSTRAINT")) << message_;
  EXPECT_EQ((std::vector<int32_t>{-1, 5}), Column("C", "N"));
}

// Stored CHECK texts are emitted text that the parser need not accept (or
// that holds more than a condition): the table still opens and reads,
// every insert fails with the condition's message, and nothing of the text
// runs.
TEST_F(SqlConditionTest, StoredChecksThatAreNoConditionFailEachInsertOnly) {
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO T VALUES (7)", &message_)) << message_;
  struct TCase {
    const char* table;
    const char* condition;
    const char* message;
  };
  const TCase cases[] = {
      // Evaluating raises "Stand-alone SQL statement expected": the check
      // fails.
      {"D1", "1=1; DROP TABLE T", "CHECK CONSTRAINT \"1=1; DROP TABLE T\" failed"},
      {"D2", "N >", "Syntax error at line 1 pos 26"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    TzkDataDictionary dictionary;
    dictionary.GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
    zkSqlAddCheckValidation(*dictionary.GetFieldsDescriptor()->AddFieldsValidations(), "C", c.condition);
    ASSERT_EQ(0, database_->CreateTable(false, c.table, false, 0, &dictionary, "")) << Parked();
    EXPECT_EQ((std::vector<int32_t>{}), Column(c.table, "N"));
    EXPECT_NE(0, Run(std::string("INSERT INTO ") + c.table + " VALUES (1)", &message_));
    EXPECT_NE(std::string::npos, message_.find(c.message)) << message_;
    EXPECT_NE(0, Run(std::string("INSERT INTO ") + c.table + " VALUES (2)", &message_));
    EXPECT_EQ((std::vector<int32_t>{7}), Column("T", "N"));
  }
}

TEST_F(SqlConditionTest, RestructureValidatesTheRowsItCopies) {
  ASSERT_EQ(0, Run("CREATE TABLE R (N INTEGER, CHECK (N > 0))", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO R VALUES (1), (2)", &message_)) << message_;
  EXPECT_EQ(0, Run("ALTER TABLE R ADD COLUMN M INTEGER", &message_)) << message_;
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Column("R", "N"));

  EXPECT_NE(0, Run("ALTER TABLE R ADD CONSTRAINT BIG CHECK (N > 1)", &message_));
  EXPECT_NE(std::string::npos, message_.find("9751") + message_.find("CHECK")) << message_;
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Column("R", "N"));
  EXPECT_EQ(0, Run("INSERT INTO R VALUES (1, 0)", &message_)) << message_;
}

TEST_F(SqlConditionTest, ConditionReferencesSeeSubQueriesButNotThePlaceholder) {
  TzkSqlDatabaseProxy& proxy = zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant);
  EXPECT_TRUE(zkSqlConditionReferences(proxy, u"EXISTS (SELECT * FROM F WHERE F.ID > 0)", "F", ""));
  EXPECT_FALSE(zkSqlConditionReferences(proxy, u"N > 0", "F", ""));
  EXPECT_FALSE(zkSqlConditionReferences(proxy, u"N > 0", "x", ""));
  EXPECT_FALSE(zkSqlConditionReferences(proxy, u"N >", "F", ""));
}

// A CHECK of another table that reads a column in a sub-query depends on
// it: a RESTRICT rename of that column is refused. A table named like the
// wrapped text's placeholder is not referred to by every CHECK.
TEST_F(SqlConditionTest, ChecksReferringToAColumnRestrictItsRename) {
  ASSERT_EQ(0, Run("CREATE TABLE T (C INTEGER)", &message_)) << message_;
  // CREATE TABLE refuses sub-queries in CHECK; a stored one can hold one.
  TzkDataDictionary dictionary;
  dictionary.GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
  zkSqlAddCheckValidation(*dictionary.GetFieldsDescriptor()->AddFieldsValidations(), "C",
                          "EXISTS (SELECT * FROM T WHERE T.C > 0)");
  ASSERT_EQ(0, database_->CreateTable(false, "U", false, 0, &dictionary, "")) << Parked();
  EXPECT_NE(0, Run("ALTER TABLE T ALTER COLUMN C RENAME TO D RESTRICT", &message_));
  EXPECT_EQ((std::vector<int32_t>{}), Column("T", "C"));

  ASSERT_EQ(0, Run("CREATE TABLE X (C INTEGER)", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE TABLE V (N INTEGER, CHECK (N > 0))", &message_)) << message_;
  EXPECT_EQ(0, Run("ALTER TABLE X ALTER COLUMN C RENAME TO D RESTRICT", &message_)) << message_;
  EXPECT_EQ(0, Run("ALTER TABLE X RENAME TO X2 RESTRICT", &message_)) << message_;
}

}  // namespace

namespace {

// A CHECK reads a memo stored in code page 1251 as the text it holds: the
// bytes E6 F3 are "жу" there (and "æó" in the default code page).
TEST_F(SqlConditionTest, ACheckReadsAMemoInItsOwnCodePage) {
  ASSERT_EQ(0, Run("CREATE TABLE M (ID INTEGER, NOTE CLOB CODEPAGE 1251, CHECK (NOTE = NCHR(1078) || NCHR(1091)))",
                   &message_)) << message_;
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "INSERT INTO M VALUES (?, ?)", &error)) << Parked();
  // The parameter texts come as UTF-8.
  const struct {
    const char* utf8;
    TzkErrorCode code;
  } cases[] = {{"\xD0\xB6\xD1\x83", 0}, {"\xC3\xA6\xC3\xB3", zkErrExpressionValidityFailed},
               {"\xD0\xB6", zkErrExpressionValidityFailed}};
  int32_t id = 0;
  for (const auto& c : cases) {
    TzkSqlParamList params(2);
    params[0].direction = 1;
    params[0].dataType = zktInt32;
    params[0].value = {static_cast<uint8_t>(++id), 0, 0, 0};
    params[1].direction = 1;
    params[1].dataType = zktBlobMemo;
    params[1].value.assign(c.utf8, c.utf8 + std::strlen(c.utf8));
    TzkMemoryStream ignored;
    ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(c.code, statement->Exec(cursor, 0, &reply)) << c.utf8 << ": " << Parked();
  }
  EXPECT_EQ((std::vector<int32_t>{1}), Column("M", "ID"));
}

}  // namespace

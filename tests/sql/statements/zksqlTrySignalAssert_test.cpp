// TRY / CATCH, SIGNAL and ASSERT from SQL text through the engine: what
// ERROR_MESSAGE reads after a catch, re-raising, nesting, a code returned
// inside TRY, CATCH phrases gathered like any child (DECLARE, the access
// check); the ASSERT messages one by one, and IGNORE ORDER over a BLOB
// column. A foreign exception (std::bad_alloc) caught at node level.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "component/zksqlEngineTestFixture.h"
#include "zksqlCondExp.h"
#include "zksqlContext.h"
#include "zksqlExprTestHelper.h"
#include "zksqlPSM.h"

namespace {

class SqlTryTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    Ok("CREATE TABLE R (M VARCHAR(200))");
    Ok("CREATE TABLE N (ID INTEGER)");
  }
  void Ok(const std::string& text) {
    std::string message;
    ASSERT_EQ(0, Run(text, &message)) << text << ": " << message;
  }
  std::string Fails(const std::string& text) {
    std::string message;
    return Run(text, &message) == 0 ? std::string("(ran)") : message;
  }
  // The texts of R.M, emptied afterwards.
  std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    {
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      EXPECT_EQ(0, database_->OpenCursor(cursor, "R", false, 0, zkShareShared, zkOpenReadOnly, ""));
      const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
      std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
      EXPECT_EQ(0, cursor->SetToBegin());
      while (cursor->Next(false, record.data()) == 0) {
        TzkVariant value;
        fields.ReadFieldAsVariant(record.data(), 0, value);
        texts.push_back(value.IsNull() ? "<null>" : value.AsAnsiString());
      }
    }
    Ok("DELETE FROM R");
    return texts;
  }
  // Runs the TRY statement in a procedure that records E (set from
  // ERROR_MESSAGE by the statement) after it.
  std::string Caught(const std::string& tryStatement) {
    Ok("CREATE PROCEDURE CP() MODIFIES SQL DATA BEGIN DECLARE E VARCHAR(200); " + tryStatement +
       "; INSERT INTO R VALUES (E); END");
    Ok("CALL CP()");
    Ok("DROP PROCEDURE CP");
    const std::vector<std::string> texts = Messages();
    return texts.empty() ? std::string("(none)") : texts.front();
  }
};

TEST_F(SqlTryTextTest, CatchSetsTheErrorMessage) {
  // A SIGNAL leaves exactly its text.
  EXPECT_EQ("boom 7", Caught("TRY SIGNAL 'boom ' || CAST(7 AS VARCHAR(2)); CATCH TRUE SET E = ERROR_MESSAGE(); END"));
  // Another error leaves its full message; a statement's code is caught too.
  Ok("CREATE TABLE U (ID INTEGER PRIMARY KEY)");
  Ok("INSERT INTO U VALUES (1)");
  const std::string duplicate = Caught("TRY INSERT INTO U VALUES (1); CATCH TRUE SET E = ERROR_MESSAGE(); END");
  EXPECT_EQ(0u, duplicate.find("Zelkor: ")) << duplicate;
  EXPECT_EQ(']', duplicate.back()) << duplicate;
  // The first TRUE phrase wins; FALSE and UNKNOWN do not match.
  EXPECT_EQ("second", Caught("TRY SIGNAL 'x'; CATCH FALSE SET E = 'first'; CATCH E = 'z' SET E = 'unknown'; "
                             "CATCH 1 = 1 SET E = 'second'; CATCH TRUE SET E = 'third'; END"));
  // Nested: the inner TRY finds no phrase and re-raises; the outer catches.
  EXPECT_EQ("inner", Caught("TRY TRY SIGNAL 'inner'; CATCH FALSE SET E = 'no'; END; "
                            "CATCH TRUE SET E = ERROR_MESSAGE(); END"));
  // An error inside the chosen phrase is what the outer TRY sees.
  EXPECT_EQ("replaced", Caught("TRY TRY SIGNAL 'first'; CATCH TRUE SIGNAL 'replaced'; END; "
                               "CATCH TRUE SET E = ERROR_MESSAGE(); END"));
}

TEST_F(SqlTryTextTest, UnmatchedOrFailingCatchRaises) {
  EXPECT_NE(std::string::npos, Fails("TRY SIGNAL 'kept'; CATCH FALSE END").find("kept"));
  EXPECT_NE(std::string::npos, Fails("TRY SIGNAL 'kept'; CATCH UNKNOWN END").find("kept"));
  const std::string replaced = Fails("TRY SIGNAL 'one'; CATCH TRUE SIGNAL 'two'; END");
  EXPECT_NE(std::string::npos, replaced.find("two")) << replaced;
  EXPECT_EQ(std::string::npos, replaced.find("one")) << replaced;
  // SIGNAL outside TRY: code 15507 with the text as the body.
  std::string message;
  EXPECT_EQ(15507u, Run("SIGNAL 'plain'", &message));
  EXPECT_NE(std::string::npos, message.find("plain"));
  EXPECT_NE(std::string::npos, Fails("TRY SIGNAL 'x'; CATCH 1 + 1 END").find("CATCH phrases must be Boolean expressions"));
}

// RETURN inside TRY is refused, whatever the TRY's phrases would do.
TEST_F(SqlTryTextTest, ReturnInsideTryFails) {
  Ok("CREATE FUNCTION G() RETURNS INTEGER BEGIN TRY RETURN 1; CATCH FALSE END; RETURN 2; END");
  Ok("INSERT INTO N VALUES (1)");
  EXPECT_NE(std::string::npos, Fails("SELECT G() AS V FROM N")
                                   .find("Calling RETURN from within a TRY..CATCH..END block is not supported"));
}

// A CATCH phrase is part of the routine: its DECLARE is gathered and its
// INSERT meets the SQL-data access check.
TEST_F(SqlTryTextTest, CatchPhrasesAreVisitedLikeAnyChild) {
  EXPECT_NE(std::string::npos,
            Fails("CREATE PROCEDURE PR() READS SQL DATA BEGIN TRY SIGNAL 'x'; CATCH TRUE INSERT INTO N VALUES (1); "
                  "END; END")
                .find("Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT"));
  Ok("CREATE PROCEDURE PD() MODIFIES SQL DATA BEGIN TRY SIGNAL 'x'; CATCH TRUE DECLARE Z INTEGER; SET Z = 5; "
     "INSERT INTO N VALUES (Z); END; END");
  Ok("CALL PD()");
  EXPECT_EQ((std::vector<int32_t>{5}), Column("N", "ID"));
}

// A foreign exception is caught too; its message is the one the engine's
// conversion gives. Every scope pushed is popped. (The throwing statement
// is a test double, so this TRY is built by hand.)
TEST_F(SqlTryTextTest, ForeignExceptionIsCaught) {
  TzkSqlTRY statement(nullptr);
  statement.Block = std::make_unique<TzkSqlStatementBlock>(&statement);
  auto thrower = std::make_unique<TzkSqlTestStatement>(statement.Block.get());
  thrower->action = [](TzkSqlTestStatement&, TzkSqlContext*) { throw std::bad_alloc(); };
  statement.Block->AddStatement(std::move(thrower));
  auto phrase = std::make_unique<TzkSqlCatchBlock>(&statement);
  TzkSqlExprBuilder b(&statement);
  phrase->Condition = b.Adopt(*b.C1(*b.Truth(TzkVariant::FromBoolean(true))), phrase.get());
  statement.AddCatch(std::move(phrase));
  TzkSqlContext context(nullptr, 45000.0);
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  EXPECT_EQ(0u, statement.Execute(&context, live, cursor, read, affected));
  EXPECT_EQ(EzkBaseException(TzkErrorCode{9473}).Message(), context.ErrorMessage());
  EXPECT_EQ(nullptr, context.InnermostScope());
  // A code returned by a statement of the block is caught as well.
  static_cast<TzkSqlTestStatement*>(statement.Block->GetStatement(0))->action = nullptr;
  static_cast<TzkSqlTestStatement*>(statement.Block->GetStatement(0))->result = 9729;
  context.SetErrorMessage("");
  EXPECT_EQ(0u, statement.Execute(&context, live, cursor, read, affected));
  EXPECT_EQ(EzkSqlTestException(TzkErrorCode{9729}).Message(), context.ErrorMessage());
  EXPECT_EQ(nullptr, context.InnermostScope());
}

class SqlAssertTextTest : public SqlTryTextTest {
 protected:
  void SetUp() override {
    SqlTryTextTest::SetUp();
    for (const char* name : {"A", "B", "D", "E", "F"}) Ok(std::string("CREATE TABLE ") + name + " (ID INTEGER, S VARCHAR(10))");
    Ok("CREATE TABLE C (id INTEGER, S VARCHAR(10))");
    Ok("CREATE TABLE W (ID INTEGER, S VARCHAR(12))");
    Ok("INSERT INTO A VALUES (1, 'x'), (2, 'y')");
    Ok("INSERT INTO B VALUES (2, 'y'), (1, 'x')");
    Ok("INSERT INTO C VALUES (1, 'x'), (2, 'y')");
    Ok("INSERT INTO D VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    Ok("INSERT INTO E VALUES (1, NULL), (2, 'y')");
    Ok("INSERT INTO F VALUES (1, 'q'), (2, 'y')");
  }
};

TEST_F(SqlAssertTextTest, Messages) {
  const struct {
    const char* text;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"ASSERT TABLE A = TABLE A", nullptr},
      {"ASSERT TABLE A = TABLE B", "Value of field 0 (ID) differs in row 1 (1 vs 2)"},
      {"ASSERT TABLE A = TABLE B IGNORE ORDER", nullptr},
      {"ASSERT TABLE A = TABLE C", "The names of column #0 differs (ID <> id)"},
      {"ASSERT TABLE A = TABLE W", "The size of column #1 (S) differs"},
      {"ASSERT TABLE A = TABLE R", "Column counts differ"},
      {"ASSERT TABLE A = TABLE D", "Number of rows differ. Table A has 2 rows whereas table D has 3 rows"},
      {"ASSERT TABLE E = TABLE E", nullptr},
      {"ASSERT TABLE E = TABLE F", "Value of field 1 (S) differs in row 1 (<null> vs q)"},
      {"ASSERT TABLE A = TABLE NOPE", "Unable to open table: \"NOPE\""},
  };
  for (const auto& c : cases) {
    std::string message;
    const TzkErrorCode code = Run(c.text, &message);
    if (!c.message) {
      EXPECT_EQ(0u, code) << c.text << ": " << message;
    } else {
      EXPECT_NE(std::string::npos, message.find(c.message)) << c.text << ": " << message;
    }
  }
  // A difference is an error TRY catches like any other.
  EXPECT_EQ("Zelkor: Value of field 1 (S) differs in row 1 (<null> vs q) [no error code]",
            Caught("TRY ASSERT TABLE E = TABLE F; CATCH TRUE SET E = ERROR_MESSAGE(); END"));
}

// The sorted copies key no BLOB column: rows tied on the other columns are
// matched as a multiset, so equal tables agree in any order.
TEST_F(SqlAssertTextTest, IgnoreOrderMatchesTiedRowsDifferingInABlob) {
  for (const char* name : {"G", "H", "K"}) Ok(std::string("CREATE TABLE ") + name + " (ID INTEGER, M BLOB)");
  Ok("INSERT INTO G VALUES (1, X'01'), (1, X'02'), (2, X'03')");
  Ok("INSERT INTO H VALUES (2, X'03'), (1, X'02'), (1, X'01')");
  Ok("INSERT INTO K VALUES (1, X'02'), (2, X'03'), (1, X'04')");
  std::string message;
  EXPECT_EQ(0u, Run("ASSERT TABLE G = TABLE H IGNORE ORDER", &message)) << message;
  EXPECT_EQ(0u, Run("ASSERT TABLE H = TABLE G IGNORE ORDER", &message)) << message;
  EXPECT_NE(0u, Run("ASSERT TABLE G = TABLE K IGNORE ORDER", &message));
  EXPECT_NE(std::string::npos, message.find("Value of field 1 (M) differs in row 1")) << message;
}

}  // namespace

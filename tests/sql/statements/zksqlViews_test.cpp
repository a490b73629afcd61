// Views from SQL text through the engine: CREATE VIEW stores, a FROM item
// opens and reads it (rows kept after the private copy is freed), DROP
// VIEW checks its dependants; the refusals and messages; a view that reads
// itself stops at the nesting limit.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "component/zksqlEngineTestFixture.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlPSMDictionary.h"

namespace {

class SqlViewTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    Ok("CREATE TABLE T (ID INTEGER, B INTEGER)");
    Ok("INSERT INTO T VALUES (1, 10), (2, 20), (3, 30)");
  }
  void Ok(const std::string& text) {
    std::string message;
    ASSERT_EQ(0, Run(text, &message)) << text << ": " << message;
  }
  // The failure message of `text` (empty when it ran).
  std::string Fails(const std::string& text) {
    std::string message;
    const TzkErrorCode code = Run(text, &message);
    return code == 0 ? std::string() : message;
  }
  // The Int32 column of a query's rows.
  std::vector<int32_t> Rows(const std::string& text, const std::string& field) {
    std::string message;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message, 0, &cursor)) << text << ": " << message;
    return cursor ? ColumnOf(*cursor, field) : std::vector<int32_t>{};
  }
  // The stored source and description of a view.
  bool ViewInfo(const std::string& name, std::u16string& source, std::u16string& description) {
    session_->OwnerLock().Enter();
    TzkSqlDatabaseProxy& proxy = zkGetSqlDatabaseProxy(Database(), 1033, dmDefault);
    bool found;
    {
      TzkSqlPSMLockGuard lock(*proxy.GetPSMDictionary());
      found = proxy.GetPSMDictionary()->Info(TzkSqlPSMKind::View, name, source, description);
    }
    session_->OwnerLock().Leave();
    return found;
  }
};

TEST_F(SqlViewTextTest, CreateReadDrop) {
  Ok("CREATE VIEW V DESCRIPTION 'big ones' AS SELECT ID, B FROM T WHERE ID > 1;");
  EXPECT_EQ((std::vector<int32_t>{2, 3}), Rows("SELECT * FROM V", "ID"));
  EXPECT_EQ((std::vector<int32_t>{30}), Rows("SELECT B FROM V WHERE ID = 3", "B"));
  // The view reads the table as it is now.
  Ok("INSERT INTO T VALUES (4, 40)");
  EXPECT_EQ((std::vector<int32_t>{2, 3, 4}), Rows("SELECT ID FROM V", "ID"));
  std::u16string source, description;
  ASSERT_TRUE(ViewInfo("v", source, description));
  EXPECT_EQ(u"CREATE VIEW V DESCRIPTION 'big ones' AS SELECT ID, B FROM T WHERE ID > 1;", source);
  EXPECT_EQ(u"big ones", description);
  Ok("DROP VIEW V");
  EXPECT_FALSE(ViewInfo("V", source, description));
  EXPECT_NE("", Fails("SELECT * FROM V"));
}

TEST_F(SqlViewTextTest, ColumnListRenamesAndIsCountedAtOpen) {
  Ok("CREATE VIEW W (X, Y) AS SELECT ID, B FROM T");
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), Rows("SELECT Y FROM W", "Y"));
  // Stored without looking at the query: fails only when opened.
  Ok("CREATE VIEW W3 (X, Y, Z) AS SELECT ID, B FROM T");
  EXPECT_NE(std::string::npos,
            Fails("SELECT * FROM W3")
                .find("Mismatch between the number of column in the view definition and in the source table expression"));
}

TEST_F(SqlViewTextTest, CreateRefusals) {
  Ok("CREATE VIEW V AS SELECT ID FROM T");
  Ok("CREATE TABLE #H (ID INTEGER)");
  Ok("CREATE FUNCTION TF() RETURNS TABLE READS SQL DATA RETURN SELECT ID FROM T");
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"CREATE VIEW T AS SELECT ID FROM T", "Error at line 1, pos 13: A table named \"T\" already exists in this database"},
      {"CREATE VIEW v AS SELECT ID FROM T", "Error in ViewAddBegin: View already exists: v"},
      {"CREATE VIEW H AS SELECT ID FROM #H", "Views on temporary tables are not supported"},
      {"CREATE VIEW F AS SELECT * FROM TABLE(TF()) x", "Views on temporary tables are not supported"},
      {"CREATE VIEW P AS SELECT ID FROM T WHERE ID = ?", "View definition can not have parameters."},
  };
  for (const auto& c : cases) EXPECT_NE(std::string::npos, Fails(c.text).find(c.message)) << c.text << ": " << Fails(c.text);
}

TEST_F(SqlViewTextTest, DropChecksDependantsAndIfExists) {
  EXPECT_EQ("", Fails("DROP VIEW IF EXISTS NOTHING"));
  EXPECT_NE(std::string::npos, Fails("DROP VIEW NOTHING").find("Unknown view:\"NOTHING\""));
  Ok("CREATE VIEW V1 AS SELECT ID FROM T");
  Ok("CREATE VIEW V2 AS SELECT ID FROM V1 WHERE ID < 3");
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Rows("SELECT ID FROM V2", "ID"));
  EXPECT_NE(std::string::npos,
            Fails("DROP VIEW V1").find("The view \"V1\" cannot be dropped. It is referred to from the view \"V2\""));
  Ok("DROP VIEW V2");
  Ok("DROP VIEW V1");
}

// A FROM item takes a table before a view of the same name; a name that is
// neither opens nothing.
TEST_F(SqlViewTextTest, TableBeforeView) {
  Ok("CREATE VIEW V AS SELECT ID FROM T WHERE ID = 2");
  EXPECT_EQ((std::vector<int32_t>{2}), Rows("SELECT ID FROM V", "ID"));
  // CREATE TABLE refuses a view's name: the table comes from the engine.
  MakeTable("V", 1);
  EXPECT_EQ((std::vector<int32_t>{1}), Rows("SELECT ID FROM V", "ID"));
  EXPECT_NE("", Fails("SELECT ID FROM NEITHER"));
}

// CREATE VIEW never prepares its query, so a view can come to read itself;
// opening it stops at the nesting limit instead of exhausting the stack.
TEST_F(SqlViewTextTest, SelfReadingViewStopsAtTheNestingLimit) {
  Ok("CREATE VIEW S AS SELECT ID FROM T");
  Ok("DROP VIEW S");
  Ok("CREATE VIEW S AS SELECT ID FROM S");
  EXPECT_NE(std::string::npos,
            Fails("SELECT * FROM S").find("Maximum nesting depth of routines and views (64) exceeded"));
  // Through another view as well.
  Ok("CREATE VIEW A AS SELECT ID FROM B");
  Ok("CREATE VIEW B AS SELECT ID FROM A");
  EXPECT_NE(std::string::npos,
            Fails("SELECT * FROM A").find("Maximum nesting depth of routines and views (64) exceeded"));
}

// A view that reads itself is not its own dependant: DROP VIEW removes it
// (under its other dependants' check, which still names another view).
TEST_F(SqlViewTextTest, SelfReadingViewCanBeDropped) {
  Ok("CREATE VIEW VS AS SELECT ID FROM VS");
  Ok("DROP VIEW VS");
  EXPECT_NE(std::string::npos, Fails("SELECT * FROM VS").find("VS"));
  Ok("CREATE VIEW VS AS SELECT ID FROM VS WHERE ID IN (SELECT ID FROM VS)");
  Ok("CREATE VIEW VR AS SELECT ID FROM VS");
  EXPECT_NE(std::string::npos,
            Fails("DROP VIEW VS").find("The view \"VS\" cannot be dropped. It is referred to from the view \"VR\""));
  Ok("DROP VIEW VR");
  Ok("DROP VIEW VS");
  // The name is free again.
  Ok("CREATE VIEW VS AS SELECT ID FROM T");
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Rows("SELECT ID FROM VS", "ID"));
}

TEST_F(SqlViewTextTest, CreateAndDropInsideAtomicBlock) {
  Ok("BEGIN ATOMIC CREATE VIEW V AS SELECT ID FROM T; DROP VIEW V; CREATE VIEW V AS SELECT B FROM T; END");
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), Rows("SELECT B FROM V", "B"));
}

// A CHECK may read a view through a sub-query: the view runs when the
// condition is checked, rows are tested against it, and the table holds
// the view off DROP VIEW.
TEST_F(SqlViewTextTest, TableCheckReadingTheViewBlocksDrop) {
  Ok("CREATE VIEW V AS SELECT ID FROM T");
  Ok("CREATE TABLE C (ID INTEGER, CHECK (ID IN (SELECT ID FROM V)))");
  Ok("INSERT INTO C VALUES (2)");
  std::string message;
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO C VALUES (7)", &message));
  EXPECT_NE(std::string::npos,
            Fails("DROP VIEW V").find("The view \"V\" cannot be dropped. It is referred to from The table \"C\""));
}

// With verbose logging on, opening a view logs its definition.
TEST_F(SqlViewTextTest, VerboseLogShowsTheViewDefinition) {
  Ok("CREATE VIEW V AS SELECT ID FROM T WHERE ID > 1");
  Ok("CREATE TABLE R (ID INTEGER)");
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "#L +\n#V +\nINSERT INTO R SELECT ID FROM V", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  // No result rows: Int32 0, rows affected, rows read, the line count, the
  // lines (Int32 length and text each).
  const std::vector<uint8_t> bytes = Bytes(reply);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(2, Int32At(bytes, 4));
  std::vector<std::string> lines;
  size_t at = 16;
  for (int32_t n = Int32At(bytes, 12); n > 0 && at + 4 <= bytes.size(); --n) {
    const auto length = static_cast<size_t>(Int32At(bytes, at));
    at += 4;
    ASSERT_LE(at + length, bytes.size());
    lines.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
    at += length;
  }
  const auto logged = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("View definition:", 0) == 0; });
  ASSERT_NE(lines.end(), logged) << ::testing::PrintToString(lines);
  EXPECT_EQ("View definition:VIEW V AS SELECT ID FROM T WHERE ID > 1", *logged);
}

}  // namespace

// A view's rows are a snapshot of its query: UPDATE, DELETE and INSERT
// naming a view are refused, and its base table keeps its rows.
TEST_F(SqlViewTextTest, ChangesThroughAViewAreRefused) {
  Ok("CREATE VIEW V AS SELECT ID, B FROM T WHERE ID > 0");
  for (const char* text : {"DELETE FROM V WHERE ID > 0", "UPDATE V SET B = 2", "INSERT INTO V VALUES (9, 9)"})
    EXPECT_FALSE(Fails(text).empty()) << text;
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), Rows("SELECT B FROM T", "B"));
  EXPECT_NE(std::string::npos, Fails("DELETE FROM V").find("The view \"V\" cannot be changed"));
}

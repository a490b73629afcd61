// The catalogue's routine tables over routines created from SQL text
// through the engine: "#FUNCTIONS", "#PROCEDURES", "#VIEWS", "#TRIGGERS"
// and the two argument tables read the CREATE nodes the builder made and
// the store keeps (their stored texts, descriptions, signatures, trigger
// definitions).
#include <string>
#include <vector>

#include "zksqlEngineTestFixture.h"
#include "zksqlMetaRoutineTables.h"

namespace {

class SqlMetaRoutineTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    Ok("CREATE TABLE ORDERS (A INTEGER)");
    Ok("CREATE TABLE ITEMS (A INTEGER, B INTEGER)");
  }
  void Ok(const std::string& text) {
    std::string message;
    ASSERT_EQ(0, Run(text, &message)) << text << ": " << message;
  }
  // The narrow texts of the field types' SQL names.
  static std::string Varying(TzkFieldType type) { return std::string(zkFieldTypeSqlVaryingName(type)); }
  static std::string Named(TzkFieldType type) { return std::string(zkFieldTypeSqlName(type)); }
  // The rows of catalogue table `table` whose columns' prefix is `x`, the
  // stored text (a wide memo) read through a cast.
  std::vector<std::string> Routines(const std::string& table, const std::string& x, const std::string& more = "") {
    return QueryRows("SELECT " + x + "_INDEX, " + x + "_NAME, " + x + "_DESCRIPTION, CAST(" + x +
                     "_SOURCE AS NVARCHAR(250))" + more + " FROM " + table);
  }
};

using Rows = std::vector<std::string>;

TEST_F(SqlMetaRoutineTextTest, FunctionsProceduresAndViewsListNameDescriptionSourceAndSchema) {
  const std::string f1 = "CREATE FUNCTION F1 () RETURNS INTEGER DESCRIPTION 'about F1' RETURN 1";
  const std::string f2 = "CREATE FUNCTION F2 () RETURNS INTEGER RETURN 2;";
  const std::string v1 = "CREATE VIEW V1 DESCRIPTION 'about V1' AS SELECT A FROM ORDERS";
  Ok(f1);
  Ok(f2);
  Ok(v1);
  EXPECT_EQ((Rows{"0|F1|about F1|" + f1, "1|F2||" + f2}), Routines("#FUNCTIONS", "FUNCTION"));
  // A database opened by its path has no alias to name as the schema.
  EXPECT_EQ((Rows{"0|V1|about V1|" + v1 + "|"}), Routines("#VIEWS", "VIEW", ", TABLE_SCHEMA"));
  EXPECT_EQ((Rows{}), Routines("#PROCEDURES", "PROCEDURE"));
  const std::string p1 = "CREATE PROCEDURE P1 () BEGIN DECLARE Q INTEGER; END";
  Ok(p1);
  EXPECT_EQ((Rows{"0|P1||" + p1}), Routines("#PROCEDURES", "PROCEDURE"));
}

TEST_F(SqlMetaRoutineTextTest, ArgumentsGiveTheFunctionsResultRowFirst) {
  Ok("CREATE FUNCTION F (A VARCHAR(20), B DECIMAL(10,2)) RETURNS NVARCHAR(30) RETURN A");
  Ok("CREATE FUNCTION G () RETURNS INTEGER RETURN 1");
  EXPECT_EQ((Rows{"0|F|-|-|" + Varying(zktWideString) + "|RESULT|30|0",
                  "0|F|0|A|" + Varying(zktNullString) + "|IN|20|0",
                  "0|F|1|B|" + Named(zktBCD) + "|IN|10|2",
                  "1|G|-|-|" + Named(zktInt32) + "|RESULT|0|0"}),
            QueryRows("SELECT * FROM #FUNCTION_ARGUMENTS"));
  // Procedures without arguments give no rows.
  Ok("CREATE PROCEDURE P0 () BEGIN DECLARE Q INTEGER; END");
  EXPECT_EQ((Rows{}), QueryRows("SELECT * FROM #PROCEDURE_ARGUMENTS"));
  Ok("CREATE PROCEDURE P1 (OUT X INTEGER, INOUT Y DECIMAL(10,2), Z CHAR(3)) BEGIN DECLARE Q INTEGER; END");
  Ok("CREATE PROCEDURE P2 () BEGIN DECLARE Q INTEGER; END");
  Ok("CREATE PROCEDURE P3 (IN X INTEGER) BEGIN DECLARE Q INTEGER; END");
  EXPECT_EQ((Rows{"1|P1|0|X|" + Named(zktInt32) + "|OUT|0|0", "1|P1|1|Y|" + Named(zktBCD) + "|INOUT|10|2",
                  "1|P1|2|Z|" + Named(zktNullString) + "|IN|3|1", "3|P3|0|X|" + Named(zktInt32) + "|IN|0|0"}),
            QueryRows("SELECT * FROM #PROCEDURE_ARGUMENTS"));
}

TEST_F(SqlMetaRoutineTextTest, TriggersReadTheirDefinitionFromTheStoredNode) {
  const std::string t1 = "CREATE TRIGGER T1 AFTER INSERT, DELETE ON ORDERS REFERENCING NEW AS N OLD AS O "
                         "DESCRIPTION 'about T1' WHEN (  N.A > 1 ) BEGIN DECLARE Q INTEGER; END";
  const std::string t2 = "CREATE TRIGGER T2 BEFORE UPDATE OF A, B ON ITEMS BEGIN DECLARE Q INTEGER; END";
  Ok(t1);
  Ok(t2);
  EXPECT_EQ((Rows{"0|T1|ORDERS|about T1||" + t1 + "|N.A > 1|-|AFTER|INSERT DELETE |N|O|ROW",
                  "1|T2|ITEMS|||" + t2 + "|-|A, B|BEFORE|UPDATE |||ROW"}),
            QueryRows("SELECT TRIGGER_INDEX, TRIGGER_NAME, TRIGGER_TARGET, TRIGGER_DESCRIPTION, TRIGGER_DATABASEALIAS, "
                      "CAST(TRIGGER_SOURCE AS NVARCHAR(250)), TRIGGER_CONDITION, TRIGGER_FOR_UPDATE_OF_COLUMN_LIST, "
                      "TRIGGER_TIMING, TRIGGER_EVENTS, TRIGGER_NEW_REF, TRIGGER_OLD_REF, TRIGGER_FOR_EACH "
                      "FROM #TRIGGERS"));
}

}  // namespace

// Triggers and the drops of routines and triggers from SQL text through
// the engine: CREATE TRIGGER's refusals (another session holding the
// target, a "#" target, a taken name), the trigger as a dependant (UPDATE
// OF, FROM items of its body) and in "#TRIGGERS"; DROP ROUTINE /
// PROCEDURE / FUNCTION with their dependency checks, RESTRICT and
// NORESTRICT; DROP TRIGGER with its target held elsewhere or gone.
#include <memory>
#include <string>
#include <vector>

#include "component/zksqlEngineTestFixture.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlPSMDictionary.h"

namespace {

class SqlTriggerDropTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    Ok("CREATE TABLE T (ID INTEGER, C INTEGER)");
    Ok("CREATE TABLE L (ID INTEGER)");
    Ok("INSERT INTO T VALUES (1, 10), (2, 20)");
  }
  void Ok(const std::string& text) {
    std::string message;
    ASSERT_EQ(0, Run(text, &message)) << text << ": " << message;
  }
  std::string Fails(const std::string& text) {
    std::string message;
    return Run(text, &message) == 0 ? std::string() : message;
  }
  void ExpectFailure(const std::string& text, const std::string& part) {
    const std::string message = Fails(text);
    EXPECT_NE(std::string::npos, message.find(part)) << text << ": " << message;
  }
  std::vector<int32_t> Rows(const std::string& text, const std::string& field) {
    std::string message;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message, 0, &cursor)) << text << ": " << message;
    return cursor ? ColumnOf(*cursor, field) : std::vector<int32_t>{};
  }
  // A second session whose database holds `table` open.
  void HoldElsewhere(const std::string& table) {
    TzkServerObjectPtr<TzkAbstractSession> session;
    ASSERT_EQ(0, engine_->OpenSessionEx(session, "other", 20706, 0, "", ""));
    otherSession_.reset(static_cast<TzkServerSession*>(session.release()));
    ASSERT_EQ(0, otherSession_->OpenDatabase(otherDatabase_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                             folder_.string()));
    ASSERT_EQ(0, otherDatabase_->OpenCursor(held_, table, false, 0, zkShareShared, zkOpenReadWrite, ""));
  }
  void Release() {
    held_.reset();
    otherDatabase_.reset();
    otherSession_.reset();
  }
  void TearDown() override { Release(); }
  // Runs `f` on the store of the fixture's database under the locks.
  template <class F>
  void WithStore(F&& f) {
    session_->OwnerLock().Enter();
    TzkSqlDatabaseProxy& proxy = zkGetSqlDatabaseProxy(Database(), 1033, dmDefault);
    {
      TzkSqlPSMLockGuard lock(*proxy.GetPSMDictionary());
      f(*proxy.GetPSMDictionary());
    }
    session_->OwnerLock().Leave();
  }

  TzkServerObjectPtr<TzkServerSession> otherSession_;
  TzkServerObjectPtr<TzkAbstractDatabase> otherDatabase_;
  TzkServerObjectPtr<TzkAbstractCursor> held_;
};

TEST_F(SqlTriggerDropTest, CreateStoresListsAndRefuses) {
  Ok("CREATE TRIGGER TR AFTER INSERT, DELETE ON T BEGIN INSERT INTO L VALUES (1); END");
  Ok("CREATE TRIGGER TU BEFORE UPDATE OF C ON T REFERENCING OLD AS O NEW ROW AS N WHEN (1 = 1) "
     "BEGIN INSERT INTO L VALUES (2); END;");
  // Stored, never run: the inserts above added nothing to L.
  Ok("INSERT INTO T VALUES (3, 30)");
  EXPECT_EQ((std::vector<int32_t>{}), Rows("SELECT ID FROM L", "ID"));
  EXPECT_EQ((std::vector<int32_t>{0}), Rows("SELECT TRIGGER_INDEX FROM #TRIGGERS WHERE TRIGGER_EVENTS = "
                                            "'INSERT DELETE ' AND TRIGGER_TIMING = 'AFTER'",
                                            "TRIGGER_INDEX"));
  EXPECT_EQ((std::vector<int32_t>{1}),
            Rows("SELECT TRIGGER_INDEX FROM #TRIGGERS WHERE TRIGGER_CONDITION = '1 = 1' AND TRIGGER_OLD_REF = 'O' "
                 "AND TRIGGER_NEW_REF = 'N' AND TRIGGER_FOR_UPDATE_OF_COLUMN_LIST = 'C' AND TRIGGER_TARGET = 'T'",
                 "TRIGGER_INDEX"));
  WithStore([](TzkSqlPSMDictionary& store) {
    std::string name;
    EXPECT_TRUE(store.FindReferencingColumn(TzkSqlPSMKind::Trigger, "t", "c", name));
    EXPECT_EQ("TU", name);
    EXPECT_FALSE(store.FindReferencingColumn(TzkSqlPSMKind::Trigger, "t", "id", name));
    std::u16string source, description;
    std::string target;
    ASSERT_TRUE(store.Info(TzkSqlPSMKind::Trigger, "tu", source, description, &target));
    EXPECT_EQ("T", target);
    EXPECT_EQ(u"CREATE TRIGGER TU BEFORE UPDATE OF C ON T REFERENCING OLD AS O NEW ROW AS N WHEN (1 = 1) "
              u"BEGIN INSERT INTO L VALUES (2); END;",
              source);
  });
  ExpectFailure("ALTER TABLE T DROP COLUMN C", "trigger \"TU\"");
  ExpectFailure("CREATE TRIGGER tr AFTER INSERT ON L BEGIN DECLARE A INTEGER; END", "Error in TriggerAddBegin: Trigger already exists: tr");
  // A body statement that would lose its meaning in the stream is refused.
  ExpectFailure("CREATE TRIGGER TK AFTER INSERT ON L BEGIN DROP TABLE db.X; END",
                "This statement cannot be stored in a routine: DROP TABLE X");
  Ok("CREATE TABLE #H (ID INTEGER)");
  ExpectFailure("CREATE TRIGGER TH AFTER INSERT ON #H BEGIN DECLARE A INTEGER; END", "Triggers on temporary tables are not supported");
  ExpectFailure("CREATE TRIGGER TN AFTER INSERT ON NOTHING BEGIN DECLARE A INTEGER; END", "Unable to open table: \"NOTHING\"");
  HoldElsewhere("T");
  ExpectFailure("CREATE TRIGGER TX AFTER INSERT ON T BEGIN DECLARE A INTEGER; END",
                "Error in statement: Unable to obtain exclusive access to table: \"T\" at line 1, pos 35");
  ExpectFailure("DROP TRIGGER TR", "Error in statement: Unable to open table: \"T\"");
  Release();
  Ok("DROP TRIGGER TR");
  ExpectFailure("DROP TRIGGER TR", "Unknown trigger:TR");
  Ok("DROP TRIGGER IF EXISTS TR");
}

// A trigger whose target is gone is deleted without opening anything.
TEST_F(SqlTriggerDropTest, DropTriggerOfAGoneTarget) {
  Ok("CREATE TABLE U (ID INTEGER)");
  Ok("CREATE TRIGGER TG AFTER INSERT ON U BEGIN DECLARE A INTEGER; END");
  ASSERT_EQ(0, database_->DeleteTable("U", ""));
  Ok("DROP TRIGGER TG");
  WithStore([](TzkSqlPSMDictionary& store) { EXPECT_FALSE(store.TriggerExists("TG")); });
}

TEST_F(SqlTriggerDropTest, CopyingATriggerIsNotImplemented) {
  TzkSqlCREATETRIGGER trigger(nullptr);
  EXPECT_THROW((void)trigger.Clone(nullptr), Exception);
  TzkSqlCREATETRIGGER other(nullptr);
  EXPECT_THROW(other.Assign(trigger), Exception);
}

TEST_F(SqlTriggerDropTest, DropsCheckTheirDependants) {
  Ok("CREATE PROCEDURE P() BEGIN DECLARE A INTEGER; END");
  Ok("CREATE PROCEDURE Q() BEGIN CALL P(); END");
  ExpectFailure("DROP PROCEDURE P", "The routine \"P\" cannot be dropped. It is referred to from the stored procedure \"Q\"");
  // PROCEDURE and FUNCTION check whatever RESTRICT says; ROUTINE only with it.
  ExpectFailure("DROP PROCEDURE P NORESTRICT", "It is referred to from the stored procedure \"Q\"");
  ExpectFailure("DROP ROUTINE P", "It is referred to from the stored procedure \"Q\"");
  Ok("DROP ROUTINE P RESTRICT NORESTRICT");
  // A procedure calling itself is left out of its own check.
  Ok("CREATE PROCEDURE R() BEGIN CALL R(); END");
  Ok("DROP PROCEDURE R");

  Ok("CREATE FUNCTION F(A INTEGER) RETURNS INTEGER RETURN A * 2");
  Ok("CREATE VIEW VF AS SELECT F(ID) AS X FROM T");
  ExpectFailure("DROP FUNCTION F", "The routine \"F\" cannot be dropped. It is referred to from the view \"VF\"");
  Ok("DROP VIEW VF");
  Ok("DROP FUNCTION F");

  Ok("CREATE FUNCTION TF() RETURNS TABLE READS SQL DATA RETURN SELECT ID FROM T");
  Ok("CREATE TRIGGER TT AFTER INSERT ON L BEGIN SELECT * FROM TABLE(TF()) X; END");
  ExpectFailure("DROP ROUTINE TF", "The routine \"TF\" cannot be dropped. It is referred to from the trigger \"TT\"");
  // A trigger that only CALLs a routine does not hold it off.
  Ok("CREATE PROCEDURE S() BEGIN DECLARE A INTEGER; END");
  Ok("CREATE TRIGGER TC AFTER INSERT ON L BEGIN CALL S(); END");
  Ok("DROP PROCEDURE S");

  Ok("DROP FUNCTION IF EXISTS NOTHING");
  Ok("DROP ROUTINE IF EXISTS NOTHING");
  ExpectFailure("DROP FUNCTION NOTHING", "No function found with the name \"NOTHING\"");
  ExpectFailure("DROP PROCEDURE NOTHING", "No procedure found with the name \"NOTHING\"");
  ExpectFailure("DROP ROUTINE NOTHING", "No routine found with the name \"NOTHING\"");
}

// The stream drops DROP ROUTINE's kind: a DROP FUNCTION stored in a
// procedure runs as DROP ROUTINE and drops a procedure of that name.
TEST_F(SqlTriggerDropTest, StoredDropFunctionRunsAsDropRoutine) {
  Ok("CREATE PROCEDURE H() MODIFIES SQL DATA BEGIN DROP FUNCTION X; END");
  Ok("CREATE PROCEDURE X() BEGIN DECLARE A INTEGER; END");
  Ok("CALL H()");
  ExpectFailure("DROP PROCEDURE X", "No procedure found with the name \"X\"");
}

}  // namespace

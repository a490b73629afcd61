// What ALTER TABLE and DROP TABLE ask of the routine store before they
// change a table: stored triggers, functions, procedures and views that
// refer to the table or its column refuse the change (in that order);
// IGNORE skips the checks of RENAME; DROP TABLE deletes the table's
// triggers after the table is gone.
#include <gtest/gtest.h>

#include "zksqlDataDefTestFixture.h"
#include "zksqlPSM.h"
#include "zksqlPSMDictionary.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlViews.h"

namespace {

// A stored object's node that refers to one table column.
class TzkSqlDdlTestRoutine : public TzkSqlTestStatement {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestStatement::TzkSqlTestStatement;
  bool ReferencesTable(const std::string& table) override { return zkSameTextAscii(table, refTable); }
  bool ReferencesColumn(const std::string& table, const std::string& column) override {
    return ReferencesTable(table) && zkSameTextAscii(column, refColumn);
  }
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    writer.WriteString(refTable);
    writer.WriteString(refColumn);
  }
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    refTable = reader.ReadString();
    refColumn = reader.ReadString();
  }
  std::string refTable;
  std::string refColumn;
};

const TzkSqlNode::TClass& TzkSqlDdlTestRoutine::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDdlTestRoutine", &TzkSqlTestStatement::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlDdlTestRoutine>);
  return info;
}

class SqlDataDefDependantsTest : public SqlDataDefTest {
 protected:
  static constexpr TzkSqlPSMKind kKinds[] = {TzkSqlPSMKind::Function, TzkSqlPSMKind::Procedure, TzkSqlPSMKind::View,
                                             TzkSqlPSMKind::Trigger};
  SqlDataDefDependantsTest() { mode_ = dmDefault; }
  void SetUp() override {
    SqlDataDefTest::SetUp();
    zkRegisterPSMClass(TzkSqlDdlTestRoutine::StaticClassInfo());
    // The stored objects here are test nodes, not the CREATE nodes the
    // store expects of their kinds.
    for (TzkSqlPSMKind kind : kKinds) zkSetSqlPSMNodeClass(kind, nullptr);
  }
  void TearDown() override {
    zkSetSqlPSMNodeClass(TzkSqlPSMKind::Function, &TzkSqlCREATEFUNC::StaticClassInfo());
    zkSetSqlPSMNodeClass(TzkSqlPSMKind::Procedure, &TzkSqlCREATEPROC::StaticClassInfo());
    zkSetSqlPSMNodeClass(TzkSqlPSMKind::View, &TzkSqlCREATEVIEW::StaticClassInfo());
    zkSetSqlPSMNodeClass(TzkSqlPSMKind::Trigger, &TzkSqlCREATETRIGGER::StaticClassInfo());
    zkUnregisterPSMClass(TzkSqlDdlTestRoutine::StaticClassInfo());
    SqlDataDefTest::TearDown();
  }

  TzkSqlPSMDictionary& Store() { return *DbProxy().GetPSMDictionary(); }

  void Add(TzkSqlPSMKind kind, const std::string& name, const std::string& table, const std::string& column,
           const std::string& target = "") {
    TzkSqlPSMLockGuard lock(Store());
    std::unique_ptr<TzkMemoryStream> stream = Store().AddBegin(kind, name);
    TzkSqlDdlTestRoutine node(nullptr);
    node.refTable = table;
    node.refColumn = column;
    TzkSqlPSMWriter writer(*stream);
    writer.WriteNode(node);
    Store().AddEnd(kind, name, target, u"", stream, u"CREATE ...");
  }
  void Delete(TzkSqlPSMKind kind, const std::string& name) {
    TzkSqlPSMLockGuard lock(Store());
    Store().Delete(kind, name);
  }
};

}  // namespace

TEST_F(SqlDataDefDependantsTest, StoredObjectsProtectTheirColumnsInOrder) {
  MakeTable("T", 5);
  Add(TzkSqlPSMKind::View, "V", "T", "Amount");
  Add(TzkSqlPSMKind::Procedure, "P", "T", "Amount");
  Add(TzkSqlPSMKind::Function, "F", "T", "Amount");
  Add(TzkSqlPSMKind::Trigger, "Tr", "T", "Amount", "T");
  const struct {
    TzkSqlPSMKind kind;
    const char* name;
    const char* word;
  } order[] = {{TzkSqlPSMKind::Trigger, "Tr", "trigger"},
               {TzkSqlPSMKind::Function, "F", "user-defined function"},
               {TzkSqlPSMKind::Procedure, "P", "stored procedure"},
               {TzkSqlPSMKind::View, "V", "view"}};
  for (const auto& o : order) {
    SCOPED_TRACE(o.word);
    EXPECT_EQ(zkFormat("The column \"T.Amount\" cannot be dropped. It is referred to from the %s \"%s\"", o.word,
                       o.name),
              Failure(*Sql("ALTER TABLE T DROP COLUMN Amount")));
    EXPECT_EQ(zkFormat("The column \"T.Amount\" cannot be recast. It is referred to from the %s \"%s\"", o.word,
                       o.name),
              Failure(*Sql("ALTER TABLE T ALTER COLUMN Amount CAST AS INTEGER RESTRICT")));
    EXPECT_EQ(zkFormat("The table \"T\" cannot be renamed. It is referred to from the %s \"%s\"", o.word, o.name),
              Failure(*Sql("ALTER TABLE T RENAME TO T2 RESTRICT")));
    if (o.kind != TzkSqlPSMKind::Trigger) {
      // A trigger on the table goes with it; the other kinds refuse.
      EXPECT_EQ(zkFormat("The table \"T\" cannot be dropped. It is referred to from the %s \"%s\"", o.word, o.name),
                Failure(*Sql("DROP TABLE T")));
    }
    Delete(o.kind, o.name);
  }
  // Nothing refers to it any more.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP COLUMN Amount"))) << Parked();
}

TEST_F(SqlDataDefDependantsTest, RenameWithIgnoreSkipsTheChecks) {
  MakeTable("T", 5);
  Add(TzkSqlPSMKind::View, "V", "T", "Amount");
  EXPECT_EQ("The column \"T.Amount\" cannot be renamed. It is referred to from the view \"V\"",
            Failure(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME TO Total RESTRICT")));
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME TO Total IGNORE"))) << Parked();
  EXPECT_EQ((std::vector<std::string>{"ID", "Name", "Total", "Day", "Memo"}), ColumnNames("T"));
}

TEST_F(SqlDataDefDependantsTest, DropTableRefusedByAViewAndDeletesItsTriggers) {
  MakeTable("T", 5);
  Add(TzkSqlPSMKind::View, "V", "T", "");
  auto drop = Sql("DROP TABLE T");
  EXPECT_EQ("The table \"T\" cannot be dropped. It is referred to from the view \"V\"", Failure(*drop));
  Delete(TzkSqlPSMKind::View, "V");
  // A trigger on T that refers to another table only: dropped with T.
  MakeTable("Log", 1);
  Add(TzkSqlPSMKind::Trigger, "OnT", "Log", "", "T");
  ASSERT_EQ(0, Run(*drop)) << Parked();
  TzkSqlPSMLockGuard lock(Store());
  EXPECT_FALSE(Store().TriggerExists("OnT"));
}

// ALTER TABLE over a real disk table (built from SQL text where a text
// writes the case): ADD COLUMN of every
// kind the maintenance tool sends (rows, BLOBs, indexes and the stream
// kept; the new column's default or NULL), the other column changes and
// their refusals, constraints, and the node's copy, equality and stream.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zksqlDataDefTestFixture.h"

namespace {

struct AddCase {
  const char* name;
  const char* definition;  // after the name in ADD COLUMN
  TzkFieldType type;
  int32_t units;
  int32_t decimals;
  int32_t defaultKind;
  int64_t literal;  // for kind 1
  bool notNull;
};

}  // namespace

TEST_F(SqlDataDefTest, AddColumnKeepsEverythingAndGivesTheDefault) {
  MakeTable("T");
  const AddCase cases[] = {
      {"S", "SHORTSTRING(20)", zktShortString, 20, 0, 0, 0, false},
      {"B", "BOOLEAN", zktBoolean, 0, 0, 0, 0, false},
      {"N", "DECIMAL(10, 2)", zktBCD, 10, 2, 0, 0, false},
      {"I", "INTEGER DEFAULT 7", zktInt32, 0, 0, 1, 7, false},
      {"DT", "TIMESTAMP DEFAULT CURRENT_TIMESTAMP", zktDateTime, 0, 0, 5, 0, false},
      {"C", "CLOB", zktBlobMemo, 0, 0, 0, 0, false},
      {"D", "DOUBLE PRECISION", zktDouble, 0, 0, 0, 0, false},
      {"G", "GUID DEFAULT NEWGUID", zktGuid, 0, 0, 6, 0, false},
      {"A", "AUTOINC", zktAutoInc, 0, 0, 0, 0, false},
      {"R", "INTEGER DEFAULT 3 NOT NULL", zktInt32, 0, 0, 1, 3, true},
      {"CD", "DATE DEFAULT CURRENT_DATE", zktDate, 0, 0, 3, 0, false},
  };
  std::vector<std::string> expected = {"ID", "Name", "Amount", "Day", "Memo"};
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto alter = Sql<TzkSqlALTERTABLE>(std::string("ALTER TABLE T ADD COLUMN ") + c.name + " " + c.definition);
    // The column definition as the builder reads it.
    const TzkSqlTableElement& definition = *alter->ColumnDefinition;
    EXPECT_EQ(c.type, definition.Type);
    EXPECT_EQ(c.units, definition.Units);
    EXPECT_EQ(c.decimals, definition.Decimals);
    EXPECT_EQ(c.defaultKind, definition.DefaultKind);
    EXPECT_EQ(c.notNull, definition.NotNull);
    ASSERT_EQ(0, Run(*alter)) << Parked();
    expected.push_back(c.name);
    EXPECT_EQ(expected, ColumnNames("T"));
    ExpectOriginalContent("T");
    auto proxy = OpenTable("T");
    ASSERT_NE(nullptr, proxy);
    proxy->SetActiveIndex("ByID");
    ASSERT_TRUE(proxy->First());
    TzkVariant value;
    proxy->FieldByName(c.name)->GetValue(nullptr, value);
    if (c.defaultKind == zkSqlDefaultConstant) {
      EXPECT_EQ(c.literal, value.AsInteger());
    } else if (c.type == zktAutoInc) {
      EXPECT_FALSE(value.IsNull());
    } else if (c.defaultKind == 0) {
      EXPECT_TRUE(value.IsNull());
    }
  }
}

TEST_F(SqlDataDefTest, AddColumnLeavesTheTableOpenableByAnotherSession) {
  MakeTable("T", 50);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD COLUMN E INTEGER")));
  TzkServerObjectPtr<TzkAbstractDatabase> other;
  ASSERT_EQ(0, Open(other, "/data"));
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  EXPECT_EQ(0, static_cast<TzkServerDatabase*>(other.get())
                   ->InternalOpenCursor(cursor, "T", 0, false, zkShareShared, zkOpenReadWrite, 0, {}))
      << Parked();
}

TEST_F(SqlDataDefTest, AddColumnWithKeys) {
  MakeTable("T", 20);
  // UNIQUE over the new column: its NULLs may repeat.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD U INTEGER UNIQUE"))) << Parked();
  auto names = IndexNames("T");
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "$SQL$UNIQUE$INDEX#0"));
  // A second primary key: the column stays, the index is refused.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD PRIMARY KEY (ID)"))) << Parked();
  // Written in text, PRIMARY KEY also makes the column required, which the
  // rows refuse first: the key alone is set by hand.
  auto primary = AddColumn("T", "P", zktInt32);
  primary->ColumnDefinition->PrimaryKey = true;
  EXPECT_EQ("Table T already has a primary key", Failure(*primary));
  names = ColumnNames("T");
  EXPECT_EQ("P", names.back());
}

TEST_F(SqlDataDefTest, AddColumnOfAMissingTableOrAnOpenOne) {
  // The messages end in the table name's position text.
  EXPECT_EQ("Error in statement: Unable to open table \"Nope\"  at line 1, pos 13",
            Failure(*Sql("ALTER TABLE Nope ADD COLUMN E INTEGER")));
  MakeTable("T", 5);
  auto held = OpenTable("T", 1);
  ASSERT_NE(nullptr, held);
  EXPECT_EQ("Error in statement: Unable to open table \"T\"  at line 1, pos 13",
            Failure(*Sql("ALTER TABLE T ADD COLUMN E INTEGER")));
}

TEST_F(SqlDataDefTest, DropColumn) {
  MakeTable("T", 30);
  EXPECT_EQ("Column \"T\".\"Nope\" not found", Failure(*Sql("ALTER TABLE T DROP COLUMN Nope")));
  EXPECT_EQ("", Failure(*Sql("ALTER TABLE T DROP COLUMN IF EXISTS Nope")));
  EXPECT_EQ("The column \"ID\" cannot be dropped. It is referred to from the index \"Index: ByID - Constraint: \"",
            Failure(*Sql("ALTER TABLE T DROP ID")));
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP COLUMN Amount"))) << Parked();
  EXPECT_EQ((std::vector<std::string>{"ID", "Name", "Day", "Memo"}), ColumnNames("T"));
  EXPECT_EQ(30, OpenTable("T")->GetRecordCount());

  TzkDataDictionary one;
  one.GetFieldsDescriptor()->AddField("Only", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, Database().InternalCreateTable(false, "One", 0, &one, ""));
  TzkErrorCode code = 0;
  EXPECT_NE(std::string::npos, Failure(*Sql("ALTER TABLE One DROP COLUMN Only"), &code)
                                   .find("The table descriptor requires a minimum of one column definition"));
  EXPECT_EQ(10003, code);
}

// A column the table's own CHECK names cannot be dropped, nor renamed or
// recast with RESTRICT; another table's CHECK refuses the same.
TEST_F(SqlDataDefTest, OwnAndOtherChecksProtectTheirColumns) {
  MakeTable("T", 10);
  // U stays empty: its CHECK below is not run over rows.
  MakeTable("U", 0);
  OpenTable("T")->AddCheckConstraint("Positive", "Amount >= 0");
  EXPECT_EQ("The column \"T.Amount\" cannot be dropped. It is referred to from the table \"T\"",
            Failure(*Sql("ALTER TABLE T DROP COLUMN Amount")));
  EXPECT_EQ("The column \"T.Amount\" cannot be renamed. It is referred to from the table \"T\"",
            Failure(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME TO Total RESTRICT")));
  // IGNORE skips the checks; the copied rows are validated, and the CHECK
  // no longer finds its column: the rename fails whole.
  EXPECT_NE("", Failure(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME TO Total IGNORE")));
  EXPECT_EQ((std::vector<std::string>{"ID", "Name", "Amount", "Day", "Memo"}), ColumnNames("T"));
  // Another table's CHECK naming T.Name (T's index on Name gone first).
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP CONSTRAINT ByName"))) << Parked();
  OpenTable("U")->AddCheckConstraint("Named", "Name IN (SELECT T.Name FROM T)");
  // The other table's side through a test hook (the fixture restores the
  // engine's): the engine's answer for a condition's sub-query is the
  // query layer's.
  zkSetSqlConditionReferencesHook([](TzkSqlDatabaseProxy&, std::u16string_view condition, std::string_view table,
                                     std::string_view column) {
    return table == "T" && column == "Name" && condition.find(u"T.Name") != std::u16string_view::npos;
  });
  EXPECT_EQ("The column \"T.Name\" cannot be recast. It is referred to from the table \"U\"",
            Failure(*Sql("ALTER TABLE T ALTER COLUMN Name CAST AS NULLSTRING(30) RESTRICT")));
}

TEST_F(SqlDataDefTest, CastWidensAndRefusesALossWhole) {
  MakeTable("T", 100);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER Name CAST NULLSTRING(40) IGNORE"))) << Parked();
  {
    auto proxy = OpenTable("T");
    const TzkFieldDescriptor& field = *proxy->GetFieldsDescriptor()->GetField(1);
    EXPECT_EQ(40, field.GetUnits());
    // A CAST without collation options leaves no locale of the column's own.
    EXPECT_EQ(nullptr, field.GetLocaleDescriptor());
  }
  ExpectOriginalContent("T", 100);
  // V holds 7 everywhere but one 40000, which no SMALLINT holds: the
  // CAST fails whole, with IGNORE as with RESTRICT.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD COLUMN V INTEGER DEFAULT 7"))) << Parked();
  {
    auto proxy = OpenTable("T");
    proxy->InitRecord();
    proxy->GetField(0)->SetValue(TzkVariant::FromInteger(1000), false, false);
    proxy->FieldByName("V")->SetValue(TzkVariant::FromInteger(40000), false, false);
    ASSERT_EQ(0, proxy->InsertRecord(true));
  }
  for (const std::string option : {"IGNORE", "RESTRICT"}) {
    EXPECT_NE("", Failure(*Sql("ALTER TABLE T ALTER COLUMN V CAST AS SMALLINT " + option)));
    EXPECT_EQ(zktInt32, OpenTable("T")->FieldByName("V")->GetType());
  }
  EXPECT_EQ(101, OpenTable("T")->GetRecordCount());
}

TEST_F(SqlDataDefTest, RenameColumn) {
  MakeTable("T", 10);
  TzkErrorCode code = 0;
  Failure(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME TO Name IGNORE"), &code);
  EXPECT_EQ(10009, code);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME Total IGNORE"))) << Parked();
  EXPECT_EQ((std::vector<std::string>{"ID", "Name", "Total", "Day", "Memo"}), ColumnNames("T"));
  EXPECT_EQ("Column Amount not found in table", Failure(*Sql("ALTER TABLE T ALTER COLUMN Amount RENAME TO X IGNORE")));
}

TEST_F(SqlDataDefTest, DefaultsAndRequiredFlags) {
  MakeTable("T", 5);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN Amount SET DEFAULT 9"))) << Parked();
  EXPECT_NE(nullptr, OpenTable("T")->GetFieldsDescriptor()->GetField(2)->GetDefaultValue());
  // SET DEFAULT NULL is DROP DEFAULT.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN Amount SET DEFAULT NULL"))) << Parked();
  EXPECT_EQ(nullptr, OpenTable("T")->GetFieldsDescriptor()->GetField(2)->GetDefaultValue());
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN ID ADD CONSTRAINT NOT NULL"))) << Parked();
  EXPECT_TRUE(OpenTable("T")->GetFieldsDescriptor()->GetField(0)->GetRequired());
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN ID DROP CONSTRAINT NOT NULL"))) << Parked();
  EXPECT_FALSE(OpenTable("T")->GetFieldsDescriptor()->GetField(0)->GetRequired());
  ExpectOriginalContent("T", 5);
}

TEST_F(SqlDataDefTest, UniqueAndPrimaryConstraints) {
  MakeTable("T", 20);
  // Name repeats: the index cannot be built and none is left.
  EXPECT_NE("", Failure(*Sql("ALTER TABLE T ADD UNIQUE (Name)")));
  EXPECT_EQ((std::vector<std::string>{"Sequential Access Index", "ByID", "ByName"}), IndexNames("T"));
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD CONSTRAINT IdAmount UNIQUE (ID, Amount)"))) << Parked();
  EXPECT_EQ("Table T already has a unique constraint with this set of columns",
            Failure(*Sql("ALTER TABLE T ADD UNIQUE (ID, Amount)")));
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD UNIQUE (Amount, ID)"))) << Parked();
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD PRIMARY KEY (ID)"))) << Parked();
  EXPECT_TRUE(OpenTable("T")->GetFieldsDescriptor()->GetField(0)->GetRequired());
  // The second primary key's index name is taken already.
  EXPECT_EQ("Constraint name already in use: \"$SQL$PRIMARYKEY$INDEX#\"",
            Failure(*Sql("ALTER TABLE T ADD PRIMARY KEY (Amount)")));
  EXPECT_EQ("Column Nope referenced in table constraint not found in table T",
            Failure(*Sql("ALTER TABLE T ADD UNIQUE (Nope)")));
  // Dropped by constraint name.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP CONSTRAINT IdAmount"))) << Parked();
  auto names = IndexNames("T");
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "$SQL$UNIQUE$INDEX#0"));
  ExpectOriginalContent("T", 20);
}

TEST_F(SqlDataDefTest, DropConstraintForms) {
  MakeTable("T", 5);
  OpenTable("T")->AddCheckConstraint("Positive", "Amount >= 0");
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP CONSTRAINT positive"))) << Parked();
  {
    auto proxy = OpenTable("T");
    const TzkFieldsValidationsDescriptor* validations = proxy->GetFieldsDescriptor()->GetFieldsValidations();
    EXPECT_TRUE(validations == nullptr || validations->GetCount() == 0);
  }
  EXPECT_EQ("Name of constraint to drop cannot be blank", Failure(*Sql("ALTER TABLE T DROP CONSTRAINT \" \"")));
  EXPECT_EQ("No such constraint found:\"Nope\"", Failure(*Sql("ALTER TABLE T DROP CONSTRAINT Nope")));
  EXPECT_EQ("", Failure(*Sql("ALTER TABLE T DROP CONSTRAINT IF EXISTS Nope")));
  // A plain index by its name.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP CONSTRAINT ByName"))) << Parked();
  EXPECT_EQ((std::vector<std::string>{"Sequential Access Index", "ByID"}), IndexNames("T"));
}

TEST_F(SqlDataDefTest, ForeignKeysOnBothSides) {
  MakeTable("M", 10);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE M ADD PRIMARY KEY (ID)"))) << Parked();
  TzkDataDictionary detail;
  detail.GetFieldsDescriptor()->AddField("K", "", nullptr, zktInt32, 0, 0, false);
  detail.GetFieldsDescriptor()->AddField("MID", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, Database().InternalCreateTable(false, "D", 0, &detail, ""));
  auto fk = Sql<TzkSqlALTERTABLE>("ALTER TABLE D ADD CONSTRAINT ToM FOREIGN KEY (MID) REFERENCES M");
  ASSERT_EQ(0, Run(*fk)) << Parked();
  // The master's dictionary, read at once, has its side.
  {
    auto master = OpenTable("M", 0);
    ASSERT_NE(nullptr, master);
    EXPECT_NE(nullptr, zkFindRefIntegrityDescriptor(*master->GetCursor()->GetTableDescriptor()));
  }
  std::string dependent;
  {
    // Held exclusively elsewhere, the detail still counts.
    TzkServerObjectPtr<TzkServerTableCursor> held;
    ASSERT_EQ(0, Database().InternalOpenCursor(held, "D", 0, false, zkShareExclusive, zkOpenReadWrite, 0, ""));
    EXPECT_TRUE(DbProxy().FindDependentTable("M", dependent));
    EXPECT_EQ("D", dependent);
    EXPECT_TRUE(DbProxy().FindColumnDependentTable("M", "ID", dependent));
    EXPECT_FALSE(DbProxy().FindColumnDependentTable("M", "Amount", dependent));
  }
  // The master's key is referenced: it cannot go.
  EXPECT_NE(std::string::npos,
            Failure(*Sql("ALTER TABLE M DROP CONSTRAINT \"$SQL$PRIMARYKEY$INDEX#\"")).find("cannot be dropped"));
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE D DROP CONSTRAINT ToM"))) << Parked();
  EXPECT_FALSE(DbProxy().FindDependentTable("M", dependent));
  {
    auto master = OpenTable("M", 0);
    const TzkRefIntegrityDescriptor* integrity =
        zkFindRefIntegrityDescriptor(*master->GetCursor()->GetTableDescriptor());
    EXPECT_TRUE(integrity == nullptr || integrity->GetReferenceCount() == 0);
  }
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE M DROP CONSTRAINT \"$SQL$PRIMARYKEY$INDEX#\""))) << Parked();
}

TEST_F(SqlDataDefTest, DescriptionsAndRenameTable) {
  MakeTable("T", 5);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ALTER COLUMN Amount SET DESCRIPTION 'money'"))) << Parked();
  EXPECT_EQ("money", OpenTable("T")->GetFieldsDescriptor()->GetField(2)->GetDescription());
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T RENAME TO T2 RESTRICT"))) << Parked();
  ExpectOriginalContent("T2", 5);
  MakeTable("T", 1);
  EXPECT_EQ(13060, Run(*Sql("ALTER TABLE T RENAME T2 IGNORE")));
}

// FmtBCD and Interval columns cannot be restructured: 10002, table as it
// was.
TEST_F(SqlDataDefTest, TablesWithFmtBcdOrIntervalColumnsAreNotRestructured) {
  for (const TzkFieldType type : {zktFmtBCD, zktInterval}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string name = zkFormat("B%d", static_cast<int>(type));
    TzkDataDictionary dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    dict.GetFieldsDescriptor()->AddField("V", "", nullptr, type, type == zktFmtBCD ? 12 : 0,
                                         type == zktFmtBCD ? 2 : 0, false);
    ASSERT_EQ(0, Database().InternalCreateTable(false, name, 0, &dict, "")) << Parked();
    TzkErrorCode code = 0;
    EXPECT_NE("", Failure(*Sql("ALTER TABLE " + name + " ADD COLUMN E INTEGER"), &code));
    EXPECT_EQ(10002, code);
    EXPECT_EQ((std::vector<std::string>{"ID", "V"}), ColumnNames(name));
  }
}

TEST_F(SqlDataDefTest, AlterInsideAnAtomicBlockIsRefused) {
  // The built block itself: a copy of a block does not keep its ATOMIC flag.
  TzkSqlBlock& built = text_.Build("BEGIN ATOMIC ALTER TABLE T ADD COLUMN E INTEGER; END");
  ASSERT_EQ(1, built.GetStatementCount());
  auto& block = dynamic_cast<TzkSqlStatementBlock&>(*built.GetStatement(0));
  ASSERT_TRUE(block.Atomic());
  ASSERT_EQ(1, block.GetStatementCount());
  auto* alter = dynamic_cast<TzkSqlALTERTABLE*>(block.GetStatement(0));
  ASSERT_NE(nullptr, alter);
  EXPECT_EQ("DDL statements not allowed in ATOMIC blocks", Failure(*alter));
}

// ---- Node: copy, equality, text and stream ----------------------------------------------------

namespace {

// The ALTER TABLE statement `text` builds to, copied without a parent (its
// tokens live as long as `trees`).
std::unique_ptr<TzkSqlALTERTABLE> BuiltAlter(TzkSqlTextTrees& trees, std::string_view text) {
  TzkSqlBlock& block = trees.Build(text);
  if (block.GetStatementCount() != 1) throw Exception(std::string(text) + " builds no statement");
  std::unique_ptr<TzkSqlNode> copy = block.GetStatement(0)->Clone(nullptr);
  return std::unique_ptr<TzkSqlALTERTABLE>(&dynamic_cast<TzkSqlALTERTABLE&>(*copy.release()));
}

std::unique_ptr<TzkSqlALTERTABLE> CastNode(TzkSqlTextTrees& trees) {
  return BuiltAlter(trees, "ALTER TABLE T ALTER COLUMN c CAST AS NULLSTRING(40) COLLATE 'x' IGNORE WIDTH RESTRICT");
}

}  // namespace

// A copy of a CAST is a CAST (it used to run as SET DEFAULT NULL).
TEST(SqlAlterTableNodeTest, CloneAndEqualsCarryEveryField) {
  TzkSqlStarted sql;
  TzkSqlTextTrees trees;
  auto cast = CastNode(trees);
  auto copy = cast->Clone(nullptr);
  const auto& c = static_cast<const TzkSqlALTERTABLE&>(*copy);
  EXPECT_TRUE(c.Cast);
  EXPECT_EQ(zktNullString, c.NewType);
  EXPECT_EQ(40, c.Units);
  EXPECT_EQ("x", c.CollationName);
  ASSERT_NE(nullptr, c.CompareFlags);
  EXPECT_TRUE(c.CompareFlags->IgnoreWidth);
  EXPECT_EQ(zkSqlRestrictRestrict, c.RestrictOption);
  EXPECT_TRUE(cast->Equals(*copy));
  auto other = CastNode(trees);
  other->Units = 41;
  EXPECT_FALSE(cast->Equals(*other));
  other = CastNode(trees);
  other->RestrictOption = zkSqlRestrictIgnore;
  EXPECT_FALSE(cast->Equals(*other));
  other = CastNode(trees);
  other->Cast = false;
  EXPECT_FALSE(cast->Equals(*other));
}

TEST(SqlAlterTableNodeTest, StreamsEveryKind) {
  TzkSqlStarted sql;
  TzkSqlTextTrees trees;
  std::vector<std::unique_ptr<TzkSqlALTERTABLE>> nodes;
  nodes.push_back(CastNode(trees));
  // Kinds 0 to 7 in order.
  for (const char* text : {
           "ALTER TABLE db.T ADD COLUMN n AUTOINC(5) DEFAULT 3",
           "ALTER TABLE db.T ALTER COLUMN c RENAME TO d IGNORE",
           "ALTER TABLE db.T DROP COLUMN IF EXISTS c",
           "ALTER TABLE db.T ADD FOREIGN KEY (a) REFERENCES M (b) ON DELETE CASCADE",
           "ALTER TABLE db.T DROP CONSTRAINT k",
           "ALTER TABLE db.T ALTER COLUMN c SET DESCRIPTION 'col'",
           "ALTER TABLE db.T SET DESCRIPTION 'tab'",
           "ALTER TABLE db.T RENAME TO x RESTRICT",
       }) {
    nodes.push_back(BuiltAlter(trees, text));
    EXPECT_EQ(static_cast<int>(nodes.size()) - 2, static_cast<int>(nodes.back()->Kind)) << text;
    nodes.back()->ExtraName = "x";  // no text sets it
  }
  for (const auto& node : nodes) {
    auto copy = SqlDataDefTest::RoundTrip(*node);
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(node->Equals(*copy)) << static_cast<int>(node->Kind);
  }
}

// A v1 body has no restrict, cast or rename part; it reads as none of them.
TEST(SqlAlterTableNodeTest, ReadsAVersionOneBody) {
  TzkSqlStarted sql;
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  stream.WriteBuffer("\xFF", 1);
  writer.WriteInteger(1);
  writer.WriteShortString("TzkSqlALTERTABLE");
  writer.WriteInteger(4);  // kind DROP CONSTRAINT
  writer.WriteBoolean(true);
  writer.WriteOptionalNode(nullptr);
  writer.WriteInteger(0);
  writer.WriteOptionalNode(nullptr);
  for (int i = 0; i < 3; ++i) writer.WriteBoolean(false);
  writer.WriteOptionalNode(nullptr);
  writer.WriteString("T");
  writer.WriteString("");
  writer.WriteWideString(u"");
  writer.WriteWideString(u"");
  writer.WriteOptionalNode(nullptr);
  writer.WriteString("K");
  writer.WriteString("");
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto node = reader.ReadNodeAs<TzkSqlALTERTABLE>(nullptr);
  EXPECT_EQ(TzkSqlAlterKind::DropConstraint, node->Kind);
  EXPECT_TRUE(node->IfExists);
  EXPECT_EQ("K", node->ConstraintName);
  EXPECT_FALSE(node->Cast);
  EXPECT_EQ(zkSqlRestrictNone, node->RestrictOption);
  EXPECT_EQ(stream.Size(), stream.Position());
}

// The bytes of docs/formats/node-stream-statements.md's example.
TEST(SqlAlterTableNodeTest, GoldenVersionTwoBytes) {
  TzkSqlStarted sql;
  TzkSqlTextTrees trees;
  auto alter = BuiltAlter(trees, "ALTER TABLE T DROP CONSTRAINT K");
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*alter);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  std::vector<uint8_t> expected = {0xFF, 2, 0, 0, 0, 16};
  for (char c : std::string("TzkSqlALTERTABLE")) expected.push_back(static_cast<uint8_t>(c));
  const std::vector<uint8_t> body = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // part 1
                                     1, 0, 0, 0, 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     1, 0, 0, 0, 'K', 0, 0, 0, 0,                    // part 2
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0};                  // part 3
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(expected, bytes);
}

TEST(SqlAlterTableNodeTest, SqlText) {
  TzkSqlStarted sql;
  TzkSqlTextTrees trees;
  const std::pair<const char*, std::u16string> cases[] = {
      {"ALTER TABLE db.T DROP COLUMN c", u"ALTER TABLE db.T DROP  c"},
      {"ALTER TABLE db.T ALTER c SET DEFAULT NULL", u"ALTER TABLE db.T ALTER  c SET DEFAULT NULL"},
      {"ALTER TABLE db.T ALTER COLUMN c DROP DEFAULT", u"ALTER TABLE db.T ALTER  c DROP DEFAULT"},
  };
  for (const auto& [sql, expected] : cases) {
    TzkWideString text;
    BuiltAlter(trees, sql)->EmitSQL(text);
    EXPECT_EQ(expected, text) << sql;
  }
}

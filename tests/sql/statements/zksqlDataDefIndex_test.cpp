// CREATE INDEX, DROP INDEX, DROP TABLE and CREATE TABLE built from SQL text
// over real disk tables and the proxy's "#" tables; their node streams.
#include <gtest/gtest.h>

#include <string>

#include "zkllUtils.h"
#include "zksqlExprTestHelper.h"
#include "zksqlDataDefTestFixture.h"

namespace {

// The statement `text` builds to, copied without a parent (its tokens live
// as long as `trees`).
template <class T>
std::unique_ptr<T> Built(TzkSqlTextTrees& trees, const std::string& text) {
  TzkSqlBlock& block = trees.Build(text);
  // Text that builds nothing or two statements stops here, since the cast below handles statement
  // 0 only.
  if (block.GetStatementCount() != 1) throw Exception(text + " builds no statement");
  std::unique_ptr<TzkSqlNode> copy = block.GetStatement(0)->Clone(nullptr);
  // The reference form of the cast throws std::bad_cast when the text builds another statement
  // class, so a caller does not go on with a null pointer.
  return std::unique_ptr<T>(&dynamic_cast<T&>(*copy.release()));
}

}  // namespace

// ---- CREATE INDEX, DROP INDEX -------------------------------------------------------------------

TEST_F(SqlDataDefTest, CreateIndexUniqueAndOrdered) {
  // Name repeats every seven rows (ExpandFieldThroughATempColumn reads it back as "n" plus ID
  // modulo 7), so with 50 rows IDs 1 and 8 both hold "n1" and a unique index over Name has to
  // fail.
  MakeTable("T", 50);
  // Repeated names: the unique index is refused and not left behind.
  EXPECT_NE("", Failure(*Sql("CREATE UNIQUE INDEX U ON T (Name)")));
  EXPECT_EQ((std::vector<std::string>{"Sequential Access Index", "ByID", "ByName"}), IndexNames("T"));
  // Repeated NULLs are no duplicates.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD COLUMN E INTEGER"))) << Parked();
  // E was added without a default, so the 50 existing rows hold NULL in it when this index is
  // built.
  ASSERT_EQ(0, Run(*Sql("CREATE UNIQUE INDEX ByE ON T (E)"))) << Parked();
  // The node is kept so that the parsed options can be checked before the run, and the same
  // options again in the table's own descriptor after it.
  auto create = Sql<TzkSqlCREATEINDEX>("CREATE INDEX ByAmount ON T (Amount DESC NULLS LAST)");
  EXPECT_TRUE(create->Elements[0]->Descending);
  EXPECT_EQ(zkSqlNullsAtBottom, create->Elements[0]->Nulls);
  ASSERT_EQ(0, Run(*create)) << Parked();
  auto proxy = OpenTable("T");
  const TzkIndexDescriptor* index = proxy->FindIndexDescriptor("ByAmount");
  ASSERT_NE(nullptr, index);
  // This cast is unchecked: it relies on an index made from a column list having a compound key
  // descriptor.
  const auto& key = static_cast<const TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
  EXPECT_FALSE(key.GetKeyField(0)->GetAscend());
  EXPECT_EQ(nbBottom, key.GetKeyField(0)->GetNullBehaviour());
  // First follows the active index, so the new index has to be selected before the read can show
  // its order.
  proxy->SetActiveIndex("ByAmount");
  ASSERT_TRUE(proxy->First());
  TzkVariant id;
  proxy->FieldByName("ID")->GetValue(nullptr, id);
  // Amount grows with the row number, so the descending index brings the last of the 50 rows
  // first.
  EXPECT_EQ(50, id.AsInteger());
  // Gives up the test's own hold on T before the next CREATE INDEX on it, so that the refusal
  // expected there comes from the missing column.
  proxy.reset();
  EXPECT_EQ("Column Nope referenced in CREATE INDEX not found in table T",
            Failure(*Sql("CREATE INDEX X ON T (Nope)")));
  EXPECT_EQ("Error in statement: Unable to open table: \"Nope\"", Failure(*Sql("CREATE INDEX X ON Nope (ID)")));
}

// The tool's index statements: CREATE INDEX "ACCT_NAME" ON account(acct_name
// IGNORE CASE), then DROP INDEX ACCOUNT.Acct_Name (names ignoring case).
TEST_F(SqlDataDefTest, ToolIndexStatements) {
  MakeTable("Account", 20);
  auto create = Sql<TzkSqlCREATEINDEX>("CREATE INDEX \"ACCT_NAME\" ON account(name IGNORE CASE)");
  // IGNORE CASE belongs to the single index element, not to the statement, and so is looked up in
  // Elements.
  EXPECT_TRUE(create->Elements[0]->IgnoreCase);
  ASSERT_EQ(0, Run(*create)) << Parked();
  ASSERT_EQ(0, Run(*Sql("DROP INDEX ACCOUNT.Acct_Name"))) << Parked();
  // The same DROP INDEX now fails, which shows that the run before it found ACCT_NAME under a
  // different spelling and removed it.
  EXPECT_NE("", Failure(*Sql("DROP INDEX ACCOUNT.Acct_Name")));
  // Failure returns an empty text for a statement that succeeds: IF EXISTS turns the missing index
  // into a success.
  EXPECT_EQ("", Failure(*Sql("DROP INDEX IF EXISTS ACCOUNT.Acct_Name")));
  ExpectOriginalContent("Account", 20);
}

TEST_F(SqlDataDefTest, DroppingTheDefaultIndexMakesTheSequentialOneTheDefault) {
  MakeTable("T", 10);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD PRIMARY KEY (ID)"))) << Parked();
  // ALTER TABLE gives the primary index a name that ends in "#", while CREATE TABLE numbers it
  // "#0" (see CreateTableBlockSizesAndKeys). The DROP INDEX below must use the form without a
  // number.
  EXPECT_EQ("$SQL$PRIMARYKEY$INDEX#", OpenTable("T")->GetDefaultIndexName());
  ASSERT_EQ(0, Run(*Sql("DROP INDEX T.\"$SQL$PRIMARYKEY$INDEX#\""))) << Parked();
  EXPECT_EQ("Sequential Access Index", OpenTable("T")->GetDefaultIndexName());
  // T has no foreign key and so no index of this name. The refusal comes from the form of the
  // name, not from a lookup; the primary key's index above could be dropped this way.
  EXPECT_EQ(
      "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead",
      Failure(*Sql("DROP INDEX T.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$M\"")));
}

// A "#" table takes a new index only while it is empty: ByA goes in before the first row, ByA2 is
// refused after it.
TEST_F(SqlDataDefTest, IndexOnAProxyTemporaryTable) {
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE #t (a INTEGER)"))) << Parked();
  ASSERT_EQ(0, Run(*Sql("CREATE INDEX ByA ON #t (a)"))) << Parked();
  {
    // The stored cursor itself (readers get read-only clones).
    TzkAbstractCursor* stored = DbProxy().FindTemporaryTable("#t");
    ASSERT_NE(nullptr, stored);
    auto table = std::make_unique<TzkSqlTableProxy>(nullptr, "", "#t", stored, true, zkSqlFormatSettings(1033));
    // The record buffer is initialised first, then filled, then inserted; one row is enough to
    // make the table non-empty. The proxy is destroyed at the end of this block, before the
    // statements below use the same stored table.
    table->InitRecord();
    table->GetField(0)->SetValue(TzkVariant::FromInteger(1), false, false);
    ASSERT_EQ(0, table->InsertRecord(true)) << Parked();
  }
  EXPECT_EQ("You cannot add an index to a non-empty # table. Use a ## or ### table instead",
            Failure(*Sql("CREATE INDEX ByA2 ON #t (a)")));
  ASSERT_EQ(0, Run(*Sql("DROP TABLE #t"))) << Parked();
  // The count of zero shows that the drop removed the table from the proxy and that CREATE INDEX
  // left no second temporary table behind.
  EXPECT_EQ(0, DbProxy().TemporaryTableCount());
}

// A collation name is resolved when the statement is stored: the stream
// keeps the locale the index is built with.
TEST_F(SqlDataDefTest, IndexCollationResolvedIntoTheStream) {
  // The collation name is derived from locale 1033 instead of being written out, so the test does
  // not depend on what the platform calls it.
  auto root = Sql<TzkSqlCREATEINDEX>("CREATE INDEX i ON T (a COLLATE '" +
                                     zkWideStringToString(zkLocaleToName(1033)) + "')");
  ASSERT_EQ(1u, root->Elements.size());
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*root->Elements[0]);
  // Writing leaves the position at the end of the stream; without the rewind the reader would find
  // nothing to read.
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto copy = reader.ReadNodeAs<TzkSqlIndexElement>(root.get());
  EXPECT_EQ(1033, copy->LocaleId);
  // Building accepts the unknown name. It is refused only when the element is written, because
  // that is where the name is turned into a locale.
  auto unknown = Sql<TzkSqlCREATEINDEX>("CREATE INDEX i ON T (a COLLATE 'No Such Collation')");
  try {
    writer.WriteNode(*unknown->Elements[0]);
    FAIL() << "an unknown collation was stored";
  } catch (const Exception& e) {
    // The std::string makes this a comparison of the texts; two plain character pointers would be
    // compared by address.
    EXPECT_EQ(std::string("Unknown collation:No Such Collation"), e.what());
  }
}

// ---- DROP TABLE ---------------------------------------------------------------------------------

TEST_F(SqlDataDefTest, DropTableForms) {
  EXPECT_EQ("", Failure(*Sql("DROP TABLE IF EXISTS Nope")));
  // The messages end in the name's position text.
  EXPECT_EQ("Can't DROP table. No such table:\"Nope\"  at line 1, pos 12", Failure(*Sql("DROP TABLE Nope")));
  MakeTable("T", 5);
  {
    auto held = OpenTable("T", 1);
    // "DROP TABLE " takes 11 characters, so the name starts at position 12, here as for Nope
    // above.
    EXPECT_EQ("Can't DROP table. Unable to open table for exclusive use:\"T\"  at line 1, pos 12",
              Failure(*Sql("DROP TABLE T")));
  }
  // The cursor went away with the block above, so the same statement now gets its exclusive use.
  ASSERT_EQ(0, Run(*Sql("DROP TABLE T"))) << Parked();
  EXPECT_FALSE(DbProxy().TableExists("T", {}));
  // The database name has no stream form: a stored DROP TABLE db.t would
  // drop the caller's t.
  EXPECT_TRUE(Sql("DROP TABLE T")->KeepsMeaningInNodeStream());
  auto qualified = Sql("DROP TABLE db.T");
  EXPECT_FALSE(qualified->KeepsMeaningInNodeStream());
  // A drop needs the table for itself, and a cursor still open in an earlier statement would
  // refuse it as the held one did above.
  EXPECT_TRUE(qualified->ClosesPreviousStatements());
}

TEST_F(SqlDataDefTest, DropTableWithForeignKeys) {
  MakeTable("M", 5);
  // REFERENCES M names no column and so means M's primary key, which therefore has to exist before
  // D is created.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE M ADD PRIMARY KEY (ID)"))) << Parked();
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE D (K INTEGER, MID INTEGER REFERENCES M)"))) << Parked();
  EXPECT_EQ("The table \"M\" cannot be dropped. It is referred to from the table \"D\"",
            Failure(*Sql("DROP TABLE M")));
  {
    // A master held elsewhere stops the drop before anything changed.
    auto held = OpenTable("M", 1);
    // Dropping the detail table has to open the master too, because M keeps a record of the
    // reference that must go with D.
    EXPECT_EQ("Error in statement: Unable to open table: \"M\"", Failure(*Sql("DROP TABLE D")));
    EXPECT_TRUE(DbProxy().TableExists("D", {}));
  }
  ASSERT_EQ(0, Run(*Sql("DROP TABLE D"))) << Parked();
  {
    auto master = OpenTable("M", 0);
    const TzkRefIntegrityDescriptor* integrity =
        zkFindRefIntegrityDescriptor(*master->GetCursor()->GetTableDescriptor());
    // A missing descriptor and one with no references left both mean that nothing refers to M any
    // more. The block closes M again before it is dropped.
    EXPECT_TRUE(integrity == nullptr || integrity->GetReferenceCount() == 0);
  }
  ASSERT_EQ(0, Run(*Sql("DROP TABLE M"))) << Parked();
}

// ---- CREATE TABLE -------------------------------------------------------------------------------

TEST_F(SqlDataDefTest, CreateTableBlockSizesAndKeys) {
  EXPECT_EQ("Invalid block size specified for CREATE TABLE", Failure(*Sql("CREATE TABLE B BLOCKSIZE 12 (a INTEGER)")));
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE Big BLOCK SIZE 16 (a INTEGER)"))) << Parked();
  {
    auto proxy = OpenTable("Big", 0);
    const auto* dictionary = dynamic_cast<const TzkDataDictionary*>(proxy->GetCursor()->GetTableDescriptor());
    ASSERT_NE(nullptr, dictionary);
    // The size is given in units of 1024 bytes: 16 becomes 16384.
    EXPECT_EQ(16384, dictionary->GetFilesDescriptor()->GetFile(0)->GetBlockSize());
  }

  // A PRIMARY KEY on a column and one in the table's list count together, so a and b make two
  // definitions.
  EXPECT_EQ("Only one primary key definition may exist per table",
            Failure(*Sql("CREATE TABLE P (a INTEGER PRIMARY KEY, b INTEGER, PRIMARY KEY (b))")));
  EXPECT_EQ("Multiple unique constraints defined for the same set of columns",
            Failure(*Sql("CREATE TABLE U (a INTEGER, b INTEGER, UNIQUE (a, b), UNIQUE (a, b))")));
  EXPECT_EQ("Compound constraints may refer to the same column only once",
            Failure(*Sql("CREATE TABLE R (a INTEGER, PRIMARY KEY (a, a))")));
  // The order of the columns counts: (a, b) and (b, a) are different keys and both pass, where U
  // above was refused for repeating (a, b). A single column may also have its own constraint and
  // be part of a compound one.
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE V (a INTEGER, b INTEGER UNIQUE, UNIQUE (a, b), UNIQUE (b, a), PRIMARY KEY (a))")))
      << Parked();
  auto proxy = OpenTable("V", 0);
  EXPECT_EQ("$SQL$PRIMARYKEY$INDEX#0", proxy->GetDefaultIndexName());
  // The text does not say NOT NULL for a; being the primary key makes it required.
  EXPECT_TRUE(proxy->GetFieldsDescriptor()->GetField(0)->GetRequired());
  EXPECT_TRUE(proxy->IndexExists("$SQL$UNIQUE$INDEX#2"));
  proxy.reset();
  // The refused statements left no table behind, so the names P and U are still free.
  EXPECT_FALSE(DbProxy().TableExists("P", {}));
  EXPECT_FALSE(DbProxy().TableExists("U", {}));
}

// CREATE TABLE ... AS (query) WITH [NO] DATA: the query's columns (or the
// column list's names) and types, the sequential index, the rows only WITH
// DATA and in the query's order; a hidden ORDER BY column of the query is
// no column of the table; an existing name is refused.
TEST_F(SqlDataDefTest, CreateTableAsQuery) {
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE T (ID INTEGER PRIMARY KEY, A INTEGER, S VARCHAR(10), D DOUBLE PRECISION)")))
      << Parked();
  // NULLs are spread over the columns: D in row 2, A in row 3, S in row 4. Rows 1 and 4 share A =
  // 10, so a WHERE on A and the order of the copied rows can both be told from the values read
  // back.
  ASSERT_EQ(0, Run(*Sql("INSERT INTO T VALUES (1, 10, 'a', 1.5), (2, 20, 'A', NULL), (3, NULL, 'b', 2.5), "
                        "(4, 10, NULL, 0), (5, 30, 'a', 3)")))
      << Parked();
  // FirstColumn holds the values expected in the new table's first column, in reading order; it is
  // empty for WITH NO DATA.
  struct TCase {
    std::string Text;
    std::string Table;
    std::vector<std::string> Columns;
    std::vector<int32_t> FirstColumn;
  };
  // K9 loses row 3, whose A is NULL, and X receives A: 10, 20, 10, 30. K10 keeps rows 2 (A = 20)
  // and 5 (A = 30), and the descending order puts 5 before 2, although A is not a column of K10.
  const TCase cases[] = {
      {"CREATE TABLE K7 AS (SELECT ID, A FROM T) WITH NO DATA", "K7", {"ID", "A"}, {}},
      {"CREATE TABLE K8 AS (SELECT ID, A FROM T) WITH DATA", "K8", {"ID", "A"}, {1, 2, 3, 4, 5}},
      {"CREATE TABLE K9 (X, Y) AS (SELECT A, ID FROM T WHERE A IS NOT NULL) WITH DATA", "K9", {"X", "Y"},
       {10, 20, 10, 30}},
      {"CREATE TABLE K10 AS (SELECT ID, S FROM T WHERE A > 10 ORDER BY A DESC) WITH DATA", "K10", {"ID", "S"},
       {5, 2}},
      {"CREATE TABLE K11 AS (SELECT ID FROM T ORDER BY D) WITH NO DATA", "K11", {"ID"}, {}},
  };
  for (const TCase& c : cases) {
    ASSERT_EQ(0, Run(*Sql(c.Text))) << c.Text << ": " << Parked();
    EXPECT_EQ(c.Columns, ColumnNames(c.Table)) << c.Text;
    // The primary key of T is not carried over: even the tables that copy ID have the sequential
    // index alone.
    EXPECT_EQ((std::vector<std::string>{"Sequential Access Index"}), IndexNames(c.Table)) << c.Text;
    auto proxy = OpenTable(c.Table, 0);
    ASSERT_NE(nullptr, proxy);
    EXPECT_EQ(int(zktInt32), int(proxy->GetField(0)->GetType())) << c.Text;
    std::vector<int32_t> values;
    // No index is selected, so the rows come by the sequential one, in the order in which the
    // query delivered them.
    for (bool more = proxy->First(); more; more = proxy->Next()) {
      TzkVariant value;
      proxy->GetField(0)->GetValue(nullptr, value);
      values.push_back(value.AsInteger());
    }
    EXPECT_EQ(c.FirstColumn, values) << c.Text;
  }
  // K8 is left from the loop above. Only a part of the message is compared.
  EXPECT_NE(std::string::npos, Failure(*Sql("CREATE TABLE K8 AS (SELECT ID FROM T) WITH DATA"))
                                   .find("A table named \"K8\" already exists in the target database"));
}

TEST_F(SqlDataDefTest, CreateTableLikeKeepsPositionsAndOneAutoInc) {
  // The loop variable is a std::string, so that the + operators below join texts; literals alone
  // could not be added.
  for (const std::string name : {"S1", "S2"})
    ASSERT_EQ(0, Run(*Sql("CREATE TABLE " + name + " (" + name + "id AUTOINC, " + name + "x NULLSTRING(10))")))
        << Parked();
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE L (a INTEGER, LIKE S1, b INTEGER, LIKE S2)"))) << Parked();
  // Each LIKE is replaced by the source's columns at its own place in the list, so b stays between
  // those of S1 and S2.
  EXPECT_EQ((std::vector<std::string>{"a", "S1id", "S1x", "b", "S2id", "S2x"}), ColumnNames("L"));
  auto proxy = OpenTable("L", 0);
  EXPECT_EQ(int(zktAutoInc), int(proxy->GetFieldsDescriptor()->GetField(1)->GetFieldType()));
  // A table holds one AutoInc column. S1id comes first and keeps the type; S2id, field 4, becomes
  // a plain Word32.
  EXPECT_EQ(int(zktWord32), int(proxy->GetFieldsDescriptor()->GetField(4)->GetFieldType()));
  EXPECT_EQ(10, proxy->GetFieldsDescriptor()->GetField(2)->GetUnits());
}

TEST_F(SqlDataDefTest, CreateTableSelfReferenceAndUnknownForeignKeyColumn) {
  // The foreign key refers to the table being created, which does not exist yet, and spells it
  // "tree"; the name is matched ignoring case.
  ASSERT_EQ(0, Run(*Sql("CREATE TABLE Tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id))")))
      << Parked();
  // The detail index ends in the master's name as CREATE TABLE spells it, "Tree", not as
  // REFERENCES does.
  EXPECT_EQ((std::vector<std::string>{"Sequential Access Index", "$SQL$PRIMARYKEY$INDEX#0",
                                      "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Tree"}),
            IndexNames("Tree"));

  EXPECT_EQ("Unknown constraint column:\"missing\"",
            Failure(*Sql("CREATE TABLE X (a INTEGER, FOREIGN KEY (missing) REFERENCES Tree)")));
  EXPECT_FALSE(DbProxy().TableExists("X", {}));
}

TEST(SqlDataDefNodeTest, CreateTableStreamsAndMeaning) {
  // Locals are destroyed in reverse order: the built nodes go first, then the trees that hold
  // their tokens, and this object last. Keep it declared ahead of them.
  TzkSqlStarted sql;
  TzkSqlTextTrees trees;
  auto create = Built<TzkSqlCREATETABLE>(trees,
                                         "CREATE TABLE T DESCRIPTION 'd' BLOCKSIZE 8 (a NULLSTRING(30) LOCALE 0 IGNORE "
                                         "SYMBOLS CONSTRAINT u UNIQUE, FOREIGN KEY (a) REFERENCES M (b) ON UPDATE SET "
                                         "NULL, LIKE S)");
  auto copy = SqlDataDefTest::RoundTrip(*create);
  EXPECT_TRUE(create->Equals(*copy));
  EXPECT_TRUE(create->Clone(nullptr)->Equals(*create));
  TzkWideString text;
  // The emitted text is a short form: the description, LOCALE 0, the constraint name, the
  // referenced column, ON UPDATE and LIKE S do not appear. It cannot replace the comparisons by
  // Equals above.
  create->EmitSQL(text);
  EXPECT_EQ(u"CREATE TABLE T BLOCKSIZE: 8 K ( a NULLSTRING(30) IGNORE SYMBOLS UNIQUE) FOREIGN KEY ( a)  REFERENCES M",
            text);
  EXPECT_TRUE(create->KeepsMeaningInNodeStream());
  create->DatabaseName.Set("db");
  EXPECT_FALSE(create->KeepsMeaningInNodeStream());
  // Clearing the name again leaves the default compare flags as the one reason for the next
  // refusal.
  create->DatabaseName.Set("");
  create->DefaultCompareFlags = std::make_unique<TzkSqlCompareFlags>(create.get());
  EXPECT_FALSE(create->KeepsMeaningInNodeStream());
}

TEST(SqlDataDefNodeTest, IndexAndDropNodesStream) {
  TzkSqlStarted sql;
  TzkSqlTextTrees trees;
  auto index = Built<TzkSqlCREATEINDEX>(trees, "CREATE UNIQUE INDEX i ON db.t (a LOCALE 1033 DESC NO NULLS)");
  EXPECT_TRUE(index->Equals(*SqlDataDefTest::RoundTrip(*index)));
  TzkWideString text;
  index->EmitSQL(text);
  // EmitSQL writes the options in an order of its own: LOCALE 1033 DESC comes out as DESC
  // LOCALE:1033.
  EXPECT_EQ(u"CREATE UNIQUE INDEX i ON t ( a DESC LOCALE:1033 NO NULLS)", text);
  auto drop = Built<TzkSqlDROPINDEX>(trees, "DROP INDEX IF EXISTS db.t.i");
  EXPECT_TRUE(drop->Equals(*SqlDataDefTest::RoundTrip(*drop)));
  // The same string is used again: EmitSQL replaces its content and does not append to it.
  drop->EmitSQL(text);
  EXPECT_EQ(u"DROP INDEX IF EXISTS db.t.i", text);
  auto table = Built<TzkSqlDROPTABLE>(trees, "DROP TABLE IF EXISTS t");
  EXPECT_TRUE(table->Equals(*SqlDataDefTest::RoundTrip(*table)));
  table->EmitSQL(text);
  EXPECT_EQ(u"DROP TABLE IF EXISTS t", text);
  // The parts of statements are checked along with the statements, because a part such as an index
  // element is written to the stream as a node of its own.
  for (const TzkSqlNode::TClass* cls :
       {&TzkSqlALTERTABLE::StaticClassInfo(), &TzkSqlCREATEINDEX::StaticClassInfo(),
        &TzkSqlCREATETABLE::StaticClassInfo(), &TzkSqlDROPINDEX::StaticClassInfo(),
        &TzkSqlDROPTABLE::StaticClassInfo(), &TzkSqlIndexElement::StaticClassInfo(),
        &TzkSqlTableConstraint::StaticClassInfo(), &TzkSqlTableElement::StaticClassInfo(),
        &TzkSqlCloneName::StaticClassInfo()})
    EXPECT_TRUE(zkIsPSMClassRegistered(*cls));
}

// ---- Validation of the copied rows ------------------------------------------------------------
//
// A restructure validates every copied row again: a NOT NULL column without
// a default over rows, a CHECK over a violating row and a primary index
// over NULLs fail whole.

TEST_F(SqlDataDefTest, NotNullColumnWithoutDefaultOverRowsIsRefusedWhole) {
  MakeTable("T", 10);
  // The ten existing rows would get NULL in R, which NOT NULL forbids, so the copy fails and the
  // old columns stay.
  EXPECT_NE("", Failure(*Sql("ALTER TABLE T ADD COLUMN R INTEGER NOT NULL")));
  EXPECT_EQ((std::vector<std::string>{"ID", "Name", "Amount", "Day", "Memo"}), ColumnNames("T"));
  ExpectOriginalContent("T", 10);
}

TEST_F(SqlDataDefTest, CheckOverAViolatingRowIsRefusedWhole) {
  MakeTable("T", 10);
  // Amount < 2 holds for row 1 only.
  EXPECT_NE("", Failure(*Sql("ALTER TABLE T ADD CONSTRAINT Small CHECK (Amount < 2)")));
  ExpectOriginalContent("T", 10);
}

// A primary index whose columns cannot be made required (NULLs) is dropped
// again: no primary key over nullable columns is left. (Passes already:
// making the columns required fails over the NULLs.)
TEST_F(SqlDataDefTest, PrimaryIndexOverNullsIsDroppedAgain) {
  MakeTable("T", 10);
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD COLUMN E INTEGER"))) << Parked();
  // A plain unique index accepts repeated NULLs (see CreateIndexUniqueAndOrdered); a primary one
  // does not, and E is NULL in each of the ten rows.
  EXPECT_NE("", Failure(*Sql("CREATE PRIMARY INDEX PK ON T (E)")));
  // Each check opens the table anew, so it sees the stored state and not that of an earlier
  // cursor.
  EXPECT_FALSE(OpenTable("T")->IndexExists("PK"));
  EXPECT_FALSE(OpenTable("T")->HasPrimaryKey());
}

// Fixture of the data-definition statement tests: real disk tables on the
// fault file system (SqlServerTableTest), statement nodes built in code and
// run against the database proxy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksdValidations.h"
#include "zksqlBlock.h"
#include "zksqlContext.h"
#include "zksqlSchema.h"
#include "zksqlDataDef.h"
#include "zksqlEngine.h"
#include "zksqlExprTextHelper.h"
#include "zksqlNodeStream.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

// Gives a test a filled table, ways to build a statement, a way to run it and checks of the
// result. A typical test calls MakeTable, gets a statement from Alter and its relatives or from
// Sql, passes it to Run or Failure, and then looks at the table through ExpectOriginalContent,
// ColumnNames or IndexNames. Statements and table access share the proxy that DbProxy answers. The
// session's owner lock is held from SetUp to TearDown, around the whole test body.
class SqlDataDefTest : public SqlServerTableTest {
 protected:
#ifdef ZK_ADDRESS_SANITIZER
  // Each restructure under the sanitizers' Debug build costs about a
  // hundred times as much per row.
  static constexpr int kRows = 100;
#else
  // Default for both MakeTable and ExpectOriginalContent. A test that passes its own count to one
  // has to pass the same count to the other.
  static constexpr int kRows = 10000;
#endif

  void SetUp() override {
    SqlServerTableTest::SetUp();
    // Entered only after the base set-up and left only after the base tear-down, so the base's
    // clean-up still runs under the lock. Each Enter needs its Leave.
    Session().OwnerLock().Enter();
  }
  void TearDown() override {
    // The engine component's answer, which the SQL start-up installs.
    zkSetSqlConditionReferencesHook(&zkSqlCheckConditionReferences);
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  // The cast is unchecked: db_ has to hold a TzkServerDatabase by the time this is called.
  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  // The routine store is off unless a fixture asks for it (dmDefault).
  TzkSqlPSMDictionaryMode mode_ = dmDisabled;
  // mode_ is read at each call, so a fixture that wants another mode has to set it before the call
  // that should use it.
  TzkSqlDatabaseProxy& DbProxy() { return zkGetSqlDatabaseProxy(Database(), 1033, mode_); }

  // ID Int32; Name NullString(20), locale 1033; Amount Double; Day Date;
  // Memo Blob. "ByID" (ID, unique), "ByName" (Name ignoring case,
  // duplicates). Rows ID 1..n: Name "n<ID mod 7>", Amount ID / 2, Day
  // 40000 + ID, a BLOB of ID mod 50 + 1 bytes; a stream "Notes".
  void MakeTable(const std::string& name, int rows = kRows) {
    TzkDataDictionary dict;
    TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
    // The order of the AddField calls gives the field numbers 0 to 4. The key fields and the
    // SetValue calls below use these numbers, so a new field belongs at the end.
    f.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("Name", "", nullptr, zktNullString, 20, 0, false)->AddLocaleDescriptor()->SetLocale(1033);
    f.AddField("Amount", "", nullptr, zktDouble, 0, 0, false);
    f.AddField("Day", "", nullptr, zktDate, 0, 0, false);
    f.AddField("Memo", "", nullptr, zktBlob, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *dict.EnsureIndicesDescriptor();
    auto& byId = static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex("ByID", 0, 0)->GetKeyDescriptor());
    byId.AddKeyField(0);
    auto& byName = static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex("ByName", 0, 2)->GetKeyDescriptor());
    static_cast<TzkTextKeyFieldDescriptor*>(byName.AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(true);
    // A failed ASSERT returns from MakeTable only. The calling test goes on unless it checks for
    // the failure itself.
    ASSERT_EQ(0, Database().InternalCreateTable(false, name, 0, &dict, "")) << Parked();
    auto proxy = OpenTable(name);
    ASSERT_NE(nullptr, proxy);
    proxy->BeginBatch();
    for (int i = 1; i <= rows; ++i) {
      proxy->InitRecord();
      proxy->GetField(0)->SetValue(TzkVariant::FromInteger(i), false, false);
      // Seven names in all: ID 7 gives "n0", ID 8 gives "n1". With more than seven rows ByName
      // therefore has to cope with duplicates.
      proxy->GetField(1)->SetValue(TzkVariant::FromString(zkFormat("n%d", i % 7)), false, false);
      proxy->GetField(2)->SetValue(TzkVariant::FromDouble(i / 2.0), false, false);
      proxy->GetField(3)->SetValue(TzkVariant::FromDate(40000 + i), false, false);
      // Length and content both follow from the ID. ID 49 gives 50 bytes of 49; ID 300 gives one
      // byte of 44, since the value wraps at 256.
      proxy->GetField(4)->WriteBlobValue(
          TzkVariant::FromByteArray(std::vector<uint8_t>(static_cast<size_t>(i % 50 + 1), uint8_t(i))));
      ASSERT_EQ(0, proxy->InsertRecord(true)) << Parked();
    }
    proxy->EndBatch(false);
    TzkMemoryStream notes;
    notes.WriteBuffer("notes", 5);
    // Writing left the position at 5; the stream is handed over standing at its first byte.
    notes.SetPosition(0);
    ASSERT_EQ(0, proxy->GetCursor()->WriteStream("Notes", notes)) << Parked();
  }

  std::unique_ptr<TzkSqlTableProxy> OpenTable(const std::string& name, uint8_t mode = 2) {
    // The answer can be null, and the callers here test for that before they use it.
    return DbProxy().OpenTable(nullptr, {}, {}, false, mode, {}, name);
  }

  std::vector<std::string> TableNames() {
    TStringList names;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. After a
    // failure the names gathered so far are still returned.
    EXPECT_EQ(0, Database().InternalGetTableNames(names));
    std::vector<std::string> result;
    for (int i = 0; i < names.Count(); ++i) result.push_back(names[i]);
    return result;
  }

  // Rows, values, BLOBs, indexes (in ID order and in ByName order) and the
  // stream as MakeTable left them; no work table left behind.
  void ExpectOriginalContent(const std::string& name, int rows = kRows) {
    auto proxy = OpenTable(name);
    ASSERT_NE(nullptr, proxy) << Parked();
    EXPECT_EQ(rows, proxy->GetRecordCount());
    proxy->SetActiveIndex("ByID");
    // Serves as the ID due next and as the row counter. Three rows have to read 1, 2, 3 and leave
    // it at 4, so a gap, a duplicate or a wrong order already fails at the comparison of the ID.
    int expected = 1;
    for (bool more = proxy->First(); more; more = proxy->Next(), ++expected) {
      TzkVariant id, amount, memo, day;
      proxy->FieldByName("ID")->GetValue(nullptr, id);
      proxy->FieldByName("Amount")->GetValue(nullptr, amount);
      proxy->FieldByName("Memo")->GetValue(nullptr, memo);
      ASSERT_EQ(expected, id.AsInteger());
      // Halves of whole numbers are exact in a double, so a rebuilt table has no rounding to
      // excuse a difference.
      ASSERT_DOUBLE_EQ(expected / 2.0, amount.AsDouble());
      ASSERT_TRUE(memo.IsArray());
      ASSERT_EQ(static_cast<size_t>(expected % 50 + 1), memo.Bytes().size());
      ASSERT_EQ(uint8_t(expected), memo.Bytes()[0]);
    }
    EXPECT_EQ(rows + 1, expected);
    // ByName orders ignoring case: "n0" .. "n6".
    proxy->SetActiveIndex("ByName");
    // Starts empty, which sorts before any name. The comparison allows equal neighbours because
    // names repeat, and plain string order serves since the names differ only in one digit.
    std::string previous;
    int count = 0;
    for (bool more = proxy->First(); more; more = proxy->Next(), ++count) {
      TzkVariant value;
      proxy->FieldByName("Name")->GetValue(nullptr, value);
      const std::string text = value.AsAnsiString();
      ASSERT_LE(previous, text);
      previous = text;
    }
    // Walking ByName separately finds rows that are in the table but missing from this index, or
    // in it twice.
    EXPECT_EQ(rows, count);
    TzkMemoryStream notes;
    ASSERT_EQ(0, proxy->GetCursor()->ReadStream("Notes", notes)) << Parked();
    EXPECT_EQ(5, notes.Size());
    // Looks at the whole database and not just at the table given, so a test's own tables must not
    // have these parts in their names.
    for (const std::string& table : TableNames()) {
      EXPECT_EQ(std::string::npos, table.find("_REST")) << table;
      EXPECT_EQ(std::string::npos, table.find("_Backup")) << table;
    }
  }

  // Runs the statement on the database proxy; answers its code.
  TzkErrorCode Run(TzkSqlRootNode& statement) {
    // Set at each run, so the builders below can leave the database out. Exceptions of Execute
    // pass through to the caller; Failure is the method that catches them.
    statement.SetDatabase(&DbProxy());
    TzkSqlContext context(nullptr, 0);
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    return statement.Execute(&context, live, cursor, read, affected);
  }

  // The message the statement raised; empty when it ran.
  std::string Failure(TzkSqlRootNode& statement, TzkErrorCode* code = nullptr) {
    try {
      const TzkErrorCode result = Run(statement);
      // A statement that returns an error code without raising also ends in an empty text. Pass
      // code to tell this from success.
      if (code) *code = result;
    } catch (const EzkBaseException& e) {
      // Caught ahead of std::exception because only this class carries an error code.
      if (code) *code = e.GetErrorCode();
      return e.what();
    } catch (const std::exception& e) {
      // Marks an exception that has no error code of its own.
      if (code) *code = 0xFFFF;
      return e.what();
    }
    return {};
  }

  // The first statement of SQL text `text` as the tree builder makes it,
  // copied without a parent (its tokens live as long as the fixture).
  template <class T = TzkSqlRootNode>
  std::unique_ptr<T> Sql(const std::string& text) {
    TzkSqlBlock& built = text_.Build(text);
    if (built.GetStatementCount() < 1) throw Exception(text + " builds no statement");
    // The tree stays with text_; the caller owns the copy and may change it freely.
    std::unique_ptr<TzkSqlNode> copy = built.GetStatement(0)->Clone(nullptr);
    // Tested while copy still owns the node, so a wrong class frees it on the way out. After this
    // the static_cast below can't miss.
    if (!dynamic_cast<T*>(copy.get())) throw Exception(text + " builds " + std::string(copy->ClassName()));
    return std::unique_ptr<T>(static_cast<T*>(copy.release()));
  }

  static std::unique_ptr<TzkSqlColumn> Col(TzkSqlNode* parent, std::string_view name) {
    auto column = std::make_unique<TzkSqlColumn>(parent);
    column->SetName(name);
    return column;
  }

  // Common start of the ALTER TABLE builders. It sets only the table and the kind; the caller
  // fills in the parts that belong to that kind.
  static std::unique_ptr<TzkSqlALTERTABLE> Alter(std::string_view table, TzkSqlAlterKind kind) {
    auto alter = std::make_unique<TzkSqlALTERTABLE>(nullptr);
    alter->TableName.Set(table);
    alter->Kind = kind;
    return alter;
  }

  // Units and decimals stay 0 for types that need none. A text column of 20 characters is
  // AddColumn("T", "x", zktNullString, 20).
  static std::unique_ptr<TzkSqlALTERTABLE> AddColumn(std::string_view table, std::string_view name, TzkFieldType type,
                                                     int32_t units = 0, int32_t decimals = 0) {
    auto alter = Alter(table, TzkSqlAlterKind::AddColumn);
    alter->ColumnDefinition = std::make_unique<TzkSqlTableElement>(alter.get());
    TzkSqlTableElement& def = *alter->ColumnDefinition;
    def.Column = Col(&def, name);
    def.Type = type;
    def.Units = units;
    def.Decimals = decimals;
    return alter;
  }

  // Names the column only. The change itself, such as NewType or Units, is set by the test before
  // it runs the statement.
  static std::unique_ptr<TzkSqlALTERTABLE> AlterColumn(std::string_view table, std::string_view column) {
    auto alter = Alter(table, TzkSqlAlterKind::AlterColumn);
    alter->Column = Col(alter.get(), column);
    return alter;
  }

  static std::unique_ptr<TzkSqlALTERTABLE> DropColumn(std::string_view table, std::string_view column) {
    auto alter = Alter(table, TzkSqlAlterKind::DropColumn);
    alter->Column = Col(alter.get(), column);
    return alter;
  }

  static std::unique_ptr<TzkSqlALTERTABLE> AddKey(std::string_view table, bool primary,
                                                  std::vector<std::string> columns, std::string_view name = {}) {
    auto alter = Alter(table, TzkSqlAlterKind::AddConstraint);
    alter->TableConstraint = std::make_unique<TzkSqlTableConstraint>(alter.get());
    alter->TableConstraint->PrimaryKey = primary;
    // Exactly one of the two flags is true: a key that isn't primary is a unique one. The columns
    // are added in the order given.
    alter->TableConstraint->Unique = !primary;
    alter->TableConstraint->Name = std::string(name);
    for (const std::string& column : columns) alter->TableConstraint->AddColumn(column);
    return alter;
  }

  // Needs the name alone, so no TableConstraint is made.
  static std::unique_ptr<TzkSqlALTERTABLE> DropConstraint(std::string_view table, std::string_view name,
                                                          bool ifExists = false) {
    auto alter = Alter(table, TzkSqlAlterKind::DropConstraint);
    alter->ConstraintName = std::string(name);
    alter->IfExists = ifExists;
    return alter;
  }

  static std::unique_ptr<TzkSqlIntegerLiteral> Int(TzkSqlNode* parent, int64_t value) {
    auto literal = std::make_unique<TzkSqlIntegerLiteral>(parent);
    literal->SetValue(value);
    return literal;
  }


 public:
  // The node written to a stream and read back.
  static std::unique_ptr<TzkSqlNode> RoundTrip(const TzkSqlNode& node) {
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(node);
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto copy = reader.ReadNode(nullptr);
    // Bytes left over mean that writer and reader disagree on the layout, even where the copy
    // looks right.
    EXPECT_EQ(stream.Size(), stream.Position());
    return copy;
  }


 protected:
  std::vector<std::string> ColumnNames(const std::string& table) {
    auto proxy = OpenTable(table, 0);
    std::vector<std::string> names;
    // A table that can't be opened gives an empty list, so a test that expects a name to be gone
    // should also check one that stays.
    if (!proxy) return names;
    for (int32_t i = 0; i < proxy->GetFieldCount(); ++i) names.push_back(proxy->GetField(i)->GetName());
    return names;
  }

  std::vector<std::string> IndexNames(const std::string& table) {
    auto proxy = OpenTable(table, 0);
    std::vector<std::string> names;
    // Empty for a table that doesn't open, just as for one without indexes.
    if (!proxy) return names;
    for (int32_t i = 0; i < proxy->GetIndexCount(); ++i) {
      std::string name;
      proxy->GetIndexName(i, name);
      names.push_back(name);
    }
    return names;
  }
 protected:
  // Holds the trees and tokens behind the statements that Sql returns, so those statements must
  // not outlive the fixture.
  TzkSqlTextTrees text_;
};

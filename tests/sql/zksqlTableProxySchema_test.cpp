// The table proxy's schema changes over real disk tables on the fault file
// system: ADD COLUMN end to end (rows, BLOBs, indexes and named streams
// survive; the new column's default), the column operations and their
// refusals, CHECK constraints, constraint indexes with the primary-key
// rules, foreign keys on both sides, and failures injected into the
// restructure (the old table stays whole, no target is left).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zksdDefaultValues.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksdServerDataDict.h"
#include "zksdValidations.h"
#include "zksqlDefinitions.h"
#include "zksqlEngine.h"
#include "zksqlSchema.h"
#include "zksqlLiveCursorMapping.h"
#include "zksqlServerTableTestFixture.h"
#include "zksqlTestNodes.h"
#include "zksrServerCursorMapping.h"
#include "zksrServerDatabase.h"
#include "zksrServerTasks.h"
#include "zkllClock.h"
#include "zkllDeadline.h"

namespace {

using V = TzkVariant;

// Default row count shared by MakeTable and ExpectOriginalContent, so a test that passes a smaller
// number to one has to pass the same number to the other. At 100 rows, the longest BLOB is 100
// bytes and the byte value stored in it still fits a uint8_t.
constexpr int kRows = 100;

}  // namespace

// Fixture for the schema tests. MakeTable builds a table with known content, Open gives a proxy on
// it, and ExpectOriginalContent reads the content back through a proxy of its own. Tests open a
// new proxy after a column change because the restructure leaves the old one without a cursor. A
// temporary such as Open("T")->RenameColumn(...) is destroyed at the end of its statement, so the
// next statement starts with that proxy gone.
class SqlSchemaTest : public SqlServerTableTest {
 protected:
  // Enters the session's owner lock once the base set-up has run and keeps it for the whole test
  // body, so the database and proxy calls in the tests run with the lock held.
  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
  }
  // Leaves the lock after the base tear-down, so that tear-down still runs under it. Session()
  // therefore has to stay valid until the base class has finished.
  void TearDown() override {
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  // Reads db_ afresh on each call. The fault test replaces db_ in its loop, so a reference kept
  // from an earlier call would dangle there.
  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  TzkSqlDatabaseProxy& DbProxy() { return zkGetSqlDatabaseProxy(Database(), 1033, dmDisabled); }

  // ID Int32, Name NullString 20, Amount Double, Memo Blob; "ByID" (ID,
  // unique), "ByName" (Name ignoring case, duplicates); rows ID 1..n with
  // Name "n<ID mod 7>", Amount ID / 2 and a BLOB of ID bytes; a stream
  // "Notes".
  void MakeTable(const std::string& name, int rows = kRows) {
    // Field numbers follow the order of the AddField calls: ID 0, Name 1, Amount 2, Memo 3. Tests
    // address columns by these numbers and expect an added column at 4, so a new field here would
    // shift their expectations.
    TzkServerDataDict dict;
    TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
    f.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("Name", "", nullptr, zktNullString, 20, 0, false);
    f.AddField("Amount", "", nullptr, zktDouble, 0, 0, false);
    f.AddField("Memo", "", nullptr, zktBlob, 0, 0, false);
    // The indexes descriptor already holds the sequential index at position 0, so ByID and ByName
    // come after it. The last AddIndex argument sets the duplicates rule: 0 for the unique ByID, 2
    // for ByName, which has to accept repeated names.
    TzkMainIndicesDescriptor& indices = *dict.EnsureIndicesDescriptor();
    auto& byId = static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex("ByID", 0, 0)->GetKeyDescriptor());
    byId.AddKeyField(0);
    auto& byName = static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex("ByName", 0, 2)->GetKeyDescriptor());
    static_cast<TzkTextKeyFieldDescriptor*>(byName.AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(true);
    // An ASSERT that fails in a helper returns from the helper alone. The calling test goes on, so
    // its later checks may fail as well when the table could not be made.
    ASSERT_EQ(0, Database().InternalCreateTable(false, name, 0, &dict, "")) << Parked();
    auto proxy = Open(name);
    // IDs start at 1, which gives row 1 the values "n1", 0.5 and one BLOB byte. Names repeat after
    // seven rows (row 8 is "n1" again), which the UNIQUE test relies on, while ID and Amount
    // differ in each row.
    for (int i = 1; i <= rows; ++i) {
      proxy->InitRecord();
      proxy->GetField(0)->SetValue(V::FromInteger(i), false, false);
      proxy->GetField(1)->SetValue(V::FromString(zkFormat("n%d", i % 7)), false, false);
      proxy->GetField(2)->SetValue(V::FromDouble(i / 2.0), false, false);
      // Row i stores i bytes, so the length alone identifies the row a BLOB belongs to. No row has
      // an empty BLOB, which lets the readers expect an array value everywhere.
      proxy->GetField(3)->WriteBlobValue(V::FromByteArray(std::vector<uint8_t>(static_cast<size_t>(i), uint8_t(i))));
      ASSERT_EQ(0, proxy->InsertRecord(true)) << Parked();
    }
    TzkMemoryStream notes;
    notes.WriteBuffer("notes", 5);
    // Writing leaves the position at 5, behind the text. It goes back to 0 before the stream is
    // handed to the cursor, and ExpectOriginalContent later expects a size of 5.
    notes.SetPosition(0);
    ASSERT_EQ(0, proxy->GetCursor()->WriteStream("Notes", notes)) << Parked();
  }

  std::unique_ptr<TzkSqlTableProxy> Open(const std::string& name) {
    // Uses EXPECT because the ASSERT macros need a function that returns void. A failed open is
    // reported here and still hands null to the caller, so tests that depend on the proxy add an
    // ASSERT of their own.
    auto proxy = DbProxy().OpenTable(nullptr, {}, {}, true, 2, {}, name);
    EXPECT_NE(nullptr, proxy);
    return proxy;
  }

  std::vector<std::string> TableNames() {
    TStringList names;
    EXPECT_EQ(0, Database().InternalGetTableNames(names));
    std::vector<std::string> result;
    for (int i = 0; i < names.Count(); ++i) result.push_back(names[i]);
    return result;
  }

  // The table as MakeTable left it (rows, values, BLOBs, indexes, stream).
  void ExpectOriginalContent(const std::string& name, int rows = kRows) {
    // Opens a proxy of its own instead of taking one, so the content is judged from a newly opened
    // table and not from the state of the proxy that made the change.
    auto proxy = Open(name);
    ASSERT_NE(nullptr, proxy);
    EXPECT_EQ(rows, proxy->GetRecordCount());
    EXPECT_TRUE(proxy->IndexExists("ByID"));
    EXPECT_TRUE(proxy->IndexExists("ByName"));
    // Walks by ID because the loop compares each row with a running number. Without a fixed index,
    // the order would depend on the table's default index.
    proxy->SetActiveIndex("ByID");
    int expected = 1;
    // Expected rises with each step and is compared with the ID, so a missing or repeated row
    // stops the loop at the first mismatch. After a full walk it stands one past the last ID, for
    // example 101 for 100 rows.
    for (bool more = proxy->First(); more; more = proxy->Next(), ++expected) {
      V id, amount, memo;
      proxy->FieldByName("ID")->GetValue(nullptr, id);
      proxy->FieldByName("Amount")->GetValue(nullptr, amount);
      proxy->FieldByName("Memo")->GetValue(nullptr, memo);
      ASSERT_EQ(expected, id.AsInteger());
      EXPECT_DOUBLE_EQ(expected / 2.0, amount.AsDouble());
      ASSERT_TRUE(memo.IsArray());
      EXPECT_EQ(static_cast<size_t>(expected), memo.Bytes().size());
    }
    EXPECT_EQ(rows + 1, expected);
    TzkMemoryStream notes;
    ASSERT_EQ(0, proxy->GetCursor()->ReadStream("Notes", notes)) << Parked();
    EXPECT_EQ(5, notes.Size());
    // A table whose name holds _REST or _Backup would be a leftover of the restructure. The check
    // covers the table list of the whole database, so leftovers of an earlier change in the same
    // test are found too.
    for (const std::string& table : TableNames()) {
      EXPECT_EQ(std::string::npos, table.find("_REST")) << table;
      EXPECT_EQ(std::string::npos, table.find("_Backup")) << table;
    }
  }

  // Copies the cursor's table descriptor into a dictionary the caller owns. The copy stays usable
  // after the proxy is closed or loses its cursor, unlike a pointer into the descriptor itself.
  static std::unique_ptr<TzkDataDictionary> DictionaryOf(TzkSqlTableProxy& proxy) {
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->Assign(proxy.GetCursor()->GetTableDescriptor());
    return dict;
  }

  // Runs `op` and answers the engine code it raised (0 when none).
  template <class Op>
  static TzkErrorCode RaisedCode(Op&& op, std::string* message = nullptr) {
    // An engine exception gives its own code and other standard exceptions give 0xFFFF, so a test
    // can tell the two apart. What op returns is dropped: an operation that answers a code has to
    // store it or throw it inside the lambda. The message is written only when something was
    // caught, so a string used twice keeps its old text if the second call raises nothing.
    try {
      op();
    } catch (const EzkBaseException& e) {
      if (message) *message = e.what();
      return e.GetErrorCode();
    } catch (const std::exception& e) {
      if (message) *message = e.what();
      return 0xFFFF;
    }
    return 0;
  }
};

// ---- ADD COLUMN end to end -------------------------------------------------------------

TEST_F(SqlSchemaTest, AddColumnKeepsRowsBlobsIndexesAndStreamsAndGivesTheNewDefault) {
  // One row of the table-driven test: the arguments for AddColumn first, then what the reopened
  // table must show. A nonzero locale also switches on two of the option flags in the call.
  struct Case {
    const char* what;
    TzkFieldType type;
    int32_t units;
    int32_t defaultKind;
    V value;
    int32_t seed;
    int32_t step;
    bool required;
    int32_t locale;
    const TzkClassInfo* defaultClass;  // expected; nullptr: none
    bool rowsNull;                     // the new column in the old rows
    int32_t autoIncSeed;               // 0: no advanced auto-increment descriptor
  };
  const TzkClassInfo* constant = &TzkConstDefaultValueDescriptor::StaticClassInfo();
  // Some cases differ by one value to mark a boundary. A NULL constant is stored as no default at
  // all, while 42 gives a constant descriptor. An auto-increment with seed 1 and step 1 gets no
  // advanced descriptor, while seed 100 does.
  const Case cases[] = {
      {"no default", zktInt32, 0, 0, V(), 1, 1, false, 0, nullptr, true, 0},
      {"constant", zktInt32, 0, zkSqlDefaultConstant, V::FromInteger(42), 1, 1, false, 0, constant, false, 0},
      {"NULL constant", zktInt32, 0, zkSqlDefaultConstant, V::Null(), 1, 1, false, 0, nullptr, true, 0},
      {"EMPTY", zktNullString, 10, zkSqlDefaultEmpty, V(), 1, 1, false, 0,
       &TzkEmptyDefaultValueDescriptor::StaticClassInfo(), false, 0},
      {"CURRENT_DATE", zktDate, 0, zkSqlDefaultCurrentDate, V(), 1, 1, false, 0,
       &TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo(), false, 0},
      {"NEWGUID", zktGuid, 0, zkSqlDefaultNewGuid, V(), 1, 1, false, 0,
       &TzkAutoGuidDefaultValueDescriptor::StaticClassInfo(), false, 0},
      {"autoinc 1/1", zktAutoInc, 0, 0, V(), 1, 1, false, 0, nullptr, false, 0},
      {"autoinc seed 100", zktAutoInc, 0, 0, V(), 100, 1, false, 0, nullptr, false, 100},
      {"NOT NULL with default", zktInt32, 0, zkSqlDefaultConstant, V::FromInteger(7), 1, 1, true, 0, constant, false,
       0},
      {"locale with options", zktNullString, 10, 0, V(), 1, 1, false, 1031, nullptr, true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so each gets its own table, T0 onwards, and starts from
    // unchanged content.
    const std::string table = zkFormat("T%d", n++);
    MakeTable(table);
    {
      // The proxy lives in an inner block so that it is gone before the table is opened again for
      // the checks.
      auto proxy = Open(table);
      // The call takes the step before the seed, although Case lists the seed first. Swapped, the
      // "autoinc seed 100" case would store start 1 and step 100 and fail the checks on the
      // advanced descriptor.
      ASSERT_EQ(0, proxy->AddColumn("Extra", c.type, false, c.locale != 0, false, false, c.locale != 0, c.required,
                                    c.value, c.defaultKind, 0, c.locale, "added", c.step, c.seed, 0, c.units))
          << Parked();
    }
    ExpectOriginalContent(table);
    auto proxy = Open(table);
    auto dict = DictionaryOf(*proxy);
    const int32_t index = dict->GetFieldIndex("Extra");
    // The new column goes behind the four existing ones, so their numbers, and with them the key
    // fields of the indexes, stay as they were.
    ASSERT_EQ(4, index);
    const TzkFieldDescriptor& field = *dict->GetFieldsDescriptor()->GetField(index);
    EXPECT_EQ("added", field.GetDescription());
    EXPECT_EQ(c.required, field.GetRequired());
    // Compares addresses of the static class information, so the default must be of exactly the
    // expected class; a derived class would not match.
    if (c.defaultClass) {
      ASSERT_NE(nullptr, field.GetDefaultValue());
      EXPECT_EQ(c.defaultClass, &field.GetDefaultValue()->ClassInfo());
    } else {
      EXPECT_EQ(nullptr, field.GetDefaultValue());
    }
    // The cast gives null both when the table has no auto-increment descriptor and when it has a
    // plain one. The cases without an advanced descriptor accept either.
    const auto* adv = dynamic_cast<const TzkAdvAutoIncDescriptor*>(dict->GetAutoIncDescriptor());
    if (c.autoIncSeed != 0) {
      ASSERT_NE(nullptr, adv);
      EXPECT_EQ(c.autoIncSeed, adv->GetInitialValue());
      EXPECT_EQ(1, adv->GetStep());
    } else {
      EXPECT_EQ(nullptr, adv);
    }
    // The two options passed as c.locale != 0 come back as ignore kana type and ignore symbols.
    // Ignore width is checked as well, to show that the options left off stay off.
    if (c.locale != 0) {
      ASSERT_NE(nullptr, field.GetOwnLocale());
      EXPECT_EQ(1031, field.GetOwnLocale()->GetLocale());
      EXPECT_TRUE(field.GetOwnLocale()->GetIgnoreKanaType());
      EXPECT_TRUE(field.GetOwnLocale()->GetIgnoreSymbols());
      EXPECT_FALSE(field.GetOwnLocale()->GetIgnoreWidth());
    }
    // The first row stands for the old rows: each of them got the new column during the copy,
    // either as NULL or filled from the default or the counter.
    ASSERT_TRUE(proxy->First());
    V extra;
    proxy->FieldByName("Extra")->GetValue(nullptr, extra);
    EXPECT_EQ(c.rowsNull, extra.IsNull());
    // Only the constant cases have a value known beforehand (42 and 7). For EMPTY, the date and
    // the GUID, the null check above has to do, since their c.value holds nothing to compare with.
    if (c.defaultClass == constant) {
      EXPECT_EQ(c.value.AsInteger(), extra.AsInteger());
    }
  }
}

TEST_F(SqlSchemaTest, PrimaryKeyAfterAddColumnThenASecondOneIsRefused) {
  MakeTable("T");
  {
    auto proxy = Open("T");
    // The constant default also fills the 100 existing rows, so K holds 1 in each of them. That is
    // what makes the key over K fail further down.
    ASSERT_EQ(0, proxy->AddColumn("K", zktInt32, false, false, false, false, false, false, V::FromInteger(1),
                                  zkSqlDefaultConstant, 0, 0, "", 1, 1, 0, 0));
  }
  // What the ALTER TABLE node does for ADD COLUMN ... PRIMARY KEY: reopen,
  // then the constraint index over the new column (every row holds 1).
  auto proxy = Open("T");
  EXPECT_FALSE(proxy->HasPrimaryKey());
  EXPECT_EQ(9729, RaisedCode([&] { proxy->AddIndex("$SQL$PRIMARYKEY$INDEX#", {"K"}, 1, true, true); }));
  // The failed build must not leave the name taken, since the next call uses the same index name
  // over ID and has to succeed.
  EXPECT_FALSE(proxy->IndexExists("$SQL$PRIMARYKEY$INDEX#"));
  proxy->AddIndex("$SQL$PRIMARYKEY$INDEX#", {"ID"}, 1, true, true);
  EXPECT_TRUE(proxy->IndexExists("$SQL$PRIMARYKEY$INDEX#"));
  EXPECT_TRUE(proxy->HasPrimaryKey());
  std::string message;
  // Amount holds a different value in each row, so duplicates cannot be the reason for this
  // refusal. It has to come from the key that already exists, which the message confirms.
  RaisedCode([&] { proxy->AddIndex("$SQL$PRIMARYKEY$INDEX#", {"Amount"}, 1, true, true); }, &message);
  EXPECT_NE(std::string::npos, message.find("Table T already has a primary key")) << message;
  // The first key was not replaced.
  uint8_t duplicates = 0;
  std::string constraint;
  TzkSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = false;
  proxy->GetIndexInfo("$SQL$PRIMARYKEY$INDEX#", duplicates, constraint, segments, count, filtered);
  // One segment over field 0 means the key still runs over ID. Had the refused call replaced it,
  // the segment would name field 2, Amount.
  ASSERT_EQ(1, count);
  EXPECT_EQ(0, segments[0].fieldNumber);
}

// ---- Column operations ------------------------------------------------------------------

TEST_F(SqlSchemaTest, ColumnOperationsChangeTheLayoutAndKeepTheRows) {
  MakeTable("T", 20);
  // Each change in this test gets its own temporary proxy, because a restructure leaves the proxy
  // that asked for it without a cursor.
  ASSERT_EQ(0, Open("T")->RenameColumn("Amount", "Price")) << Parked();
  {
    auto proxy = Open("T");
    ASSERT_NE(nullptr, proxy->FieldByName("Price"));
    EXPECT_EQ(nullptr, proxy->FieldByName("Amount"));
    proxy->SetActiveIndex("ByID");
    // Row 1 by ID held Amount 0.5. Reading the same number under the new name shows that the
    // rename kept the stored data.
    ASSERT_TRUE(proxy->First());
    V price;
    proxy->FieldByName("Price")->GetValue(nullptr, price);
    EXPECT_DOUBLE_EQ(0.5, price.AsDouble());
  }
  ASSERT_EQ(0, Open("T")->AlterColumnType("ID", zktInt64, nullptr, 0, 0)) << Parked();
  ASSERT_EQ(0, Open("T")->SetColumnDefault("Price", V::FromInteger(3))) << Parked();
  ASSERT_EQ(0, Open("T")->SetColumnDescription("Price", "what it costs")) << Parked();
  ASSERT_EQ(0, Open("T")->SetTableDescription("the table")) << Parked();
  // ByName uses the column: the dictionary refuses to drop it.
  EXPECT_NE(0, RaisedCode([&] {
    if (const TzkErrorCode code = Open("T")->DropColumn("Name")) throw EzkBaseException(code);
  }));
  {
    auto proxy = Open("T");
    auto dict = DictionaryOf(*proxy);
    // Price is looked up by name, while the type change is checked on field 0, which is still ID
    // after the changes before it.
    const TzkFieldDescriptor& price = *dict->GetFieldsDescriptor()->GetField(dict->GetFieldIndex("Price"));
    EXPECT_EQ(zktInt64, dict->GetFieldsDescriptor()->GetField(0)->GetFieldType());
    EXPECT_EQ("what it costs", price.GetDescription());
    ASSERT_NE(nullptr, price.GetDefaultValue());
    EXPECT_EQ("the table", dict->GetFilesDescriptor()->GetFile(0)->GetDescription());
    EXPECT_EQ(20, proxy->GetRecordCount());
  }
  // The no-op rules keep the cursor open.
  auto proxy = Open("T");
  // Price is already optional and ID has no default, so both calls answer 0 without a restructure.
  // First() after them works only because the proxy still has its cursor.
  EXPECT_EQ(0, proxy->SetColumnRequired("Price", false));
  EXPECT_EQ(0, proxy->DropColumnDefault("ID"));
  EXPECT_TRUE(proxy->First());
  // Price does have a default, so this call restructures and the proxy loses its cursor. The
  // result is read through a second proxy, where Price is still field 2.
  EXPECT_EQ(0, proxy->DropColumnDefault("Price"));
  auto after = Open("T");
  EXPECT_EQ(nullptr, DictionaryOf(*after)->GetFieldsDescriptor()->GetField(2)->GetDefaultValue());
}

TEST_F(SqlSchemaTest, ColumnOperationRefusalsLeaveTheTableWhole) {
  MakeTable("T", 20);
  struct Case {
    const char* what;
    std::function<void(TzkSqlTableProxy&)> op;
    TzkErrorCode code;  // 0xFFFF: a plain exception
    const char* text;
  };
  // The two rename cases show that column names are compared ignoring case: "name" meets the other
  // column Name, and "AMOUNT" meets the column being renamed. 0xFFFE is a marker of this test for
  // "some nonzero code", used where the exact code is left open.
  const Case cases[] = {
      {"rename onto another column", [](TzkSqlTableProxy& p) { (void)p.RenameColumn("Amount", "name"); }, 10009,
       nullptr},
      {"rename in letter case only", [](TzkSqlTableProxy& p) { (void)p.RenameColumn("Amount", "AMOUNT"); }, 10009,
       nullptr},
      {"missing column", [](TzkSqlTableProxy& p) { (void)p.DropColumn("Nope"); }, 0xFFFF,
       "Column Nope not found in table"},
      {"text to number", [](TzkSqlTableProxy& p) {
         const TzkErrorCode code = p.AlterColumnType("Name", zktInt32, nullptr, 0, 0);
         if (code != 0) throw EzkBaseException(code);
       },
       0xFFFE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    // The temporary proxy lives until the whole expression ends, so it outlasts the operation and
    // is closed before the content check opens the table again.
    const TzkErrorCode code = RaisedCode([&] { c.op(*Open("T")); }, &message);
    if (c.code == 0xFFFE) {
      EXPECT_NE(0, code);
    } else {
      EXPECT_EQ(c.code, code) << message;
    }
    if (c.text) {
      EXPECT_NE(std::string::npos, message.find(c.text)) << message;
    }
    // Runs after each case because the cases share one table. A refusal that changed something is
    // then reported under its own case and not under the next one.
    ExpectOriginalContent("T", 20);
  }
}

TEST_F(SqlSchemaTest, DroppingTheLastColumnIsRefused) {
  TzkServerDataDict dict;
  dict.GetFieldsDescriptor()->AddField("Only", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, Database().InternalCreateTable(false, "One", 0, &dict, ""));
  std::string message;
  // The inner ASSERT demands that DropColumn does not answer an error code, and the outer check
  // demands that something was raised. Together they accept an exception and nothing else; a
  // returned code or a success would fail the test.
  EXPECT_NE(0, RaisedCode([&] { ASSERT_EQ(0, Open("One")->DropColumn("Only")); }, &message)) << message;
  EXPECT_NE(nullptr, Open("One")->FieldByName("Only"));
}

// ---- CHECK constraints -----------------------------------------------------------------

TEST_F(SqlSchemaTest, CheckConstraintsAreAddedByNameAndDroppedIgnoringCase) {
  MakeTable("T", 5);
  // An empty name is replaced by $SQL$DEFAULTCHECK. The five rows meet both conditions (IDs 1 to
  // 5, amounts 0.5 to 2.5), which matters because the restructure checks existing rows against a
  // new condition.
  Open("T")->AddCheckConstraint("", "ID > 0");
  Open("T")->AddCheckConstraint("Positive", "Amount >= 0");
  {
    auto proxy = Open("T");
    auto dict = DictionaryOf(*proxy);
    const TzkFieldsValidationsDescriptor& validations = *dict->GetFieldsDescriptor()->GetFieldsValidations();
    ASSERT_EQ(2, validations.GetCount());
    // A dynamic_cast to a reference throws when the validation is of another class, which ends the
    // test as a failure instead of reading a wrong object.
    const auto& first = dynamic_cast<const TzkSqlCheckValidationDescriptor&>(*validations.GetItem(0));
    EXPECT_EQ("$SQL$DEFAULTCHECK", first.GetName());
    EXPECT_EQ("$SQL$DEFAULTCHECK", first.GetConstraintName());
    EXPECT_EQ(u"ID > 0", first.GetCondition());
    EXPECT_EQ("CHECK CONSTRAINT \"ID > 0\" failed", first.GetErrorMessage());
  }
  auto keep = Open("T");
  EXPECT_FALSE(keep->DropCheckConstraint("nothing"));
  EXPECT_TRUE(keep->First());  // no restructure: the cursor stays
  // Closes this proxy before the next statement changes the same table through another one.
  keep.reset();
  // "POSITIVE" finds the constraint added as "Positive". The unnamed one must survive, hence the
  // count of 1 afterwards.
  EXPECT_TRUE(Open("T")->DropCheckConstraint("POSITIVE"));
  auto proxy = Open("T");
  EXPECT_EQ(1, DictionaryOf(*proxy)->GetFieldsDescriptor()->GetFieldsValidations()->GetCount());
}

// ---- Indexes --------------------------------------------------------------------------

TEST_F(SqlSchemaTest, IndexAdditionsBuildOrLeaveNothing) {
  MakeTable("T", 50);
  // One proxy serves the whole test: adding and dropping these indexes does not cost it the
  // cursor, unlike the column changes.
  auto proxy = Open("T");
  // UNIQUE over duplicate names: the build fails, no index stays.
  EXPECT_EQ(9729, RaisedCode([&] { proxy->AddIndex("U", {"Name"}, 1, false, true); }));
  EXPECT_FALSE(proxy->IndexExists("U"));
  // A BLOB column in the list is left out.
  proxy->AddIndex("ByAmount", {"Amount", "Memo"}, 2, false, false);
  uint8_t duplicates = 0;
  std::string constraint;
  TzkSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = false;
  proxy->GetIndexInfo("ByAmount", duplicates, constraint, segments, count, filtered);
  // Two columns were asked for and one segment is stored. The BLOB column Memo drops out of the
  // list without an error, whereas an unknown column name, tried next, raises.
  EXPECT_EQ(1, count);
  std::string message;
  RaisedCode([&] { proxy->AddIndex("X", {"Nope"}, 2, false, false); }, &message);
  EXPECT_NE(std::string::npos, message.find("Error in AddIndex list. Unknown column:Nope")) << message;
  // Dropped through the cursor.
  proxy->DropIndex("ByAmount");
  EXPECT_FALSE(proxy->IndexExists("ByAmount"));
  // The second drop shows that a missing index is raised as an error and not passed over.
  EXPECT_EQ(zkErrIndexNotFound, RaisedCode([&] { proxy->DropIndex("ByAmount"); }));
}

TEST_F(SqlSchemaTest, ATooWideConstraintKeyRaisesAndKeepsTheIndexOfThatName) {
  TzkServerDataDict dict;
  // Wide is declared with 1500 units so that a key over it cannot fit, while Small gives a key
  // that does. The table stays empty, so the width of the key is what decides.
  dict.GetFieldsDescriptor()->AddField("Wide", "", nullptr, zktNullString, 1500, 0, false);
  dict.GetFieldsDescriptor()->AddField("Small", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, Database().InternalCreateTable(false, "W", 0, &dict, ""));
  auto proxy = Open("W");
  proxy->AddIndex("K", {"Small"}, 2, false, false);
  std::string message;
  // The call reuses the name K for a unique key that does not fit. It has to raise before the
  // existing K over Small is touched, which the next check on K confirms.
  RaisedCode([&] { proxy->AddIndex("K", {"Wide"}, 1, false, false); }, &message);
  EXPECT_NE(std::string::npos, message.find("too wide to fit")) << message;
  EXPECT_TRUE(proxy->IndexExists("K"));
  // A sort index (duplicates allowed) that does not fit is silently skipped.
  proxy->AddIndex("K", {"Wide"}, 2, false, false);
  EXPECT_TRUE(proxy->IndexExists("K"));
  // The first argument of TzkIndexFieldDef is the field number, here 0 for Wide. Other tests pass
  // 1 for Name and 2 for Amount in the same place.
  std::vector<TzkIndexFieldDef> wide{TzkIndexFieldDef(0, 0, false, 0, false, false, false, false, false, false)};
  // Emptied first, because RaisedCode leaves the string alone when nothing is raised and the text
  // of the earlier refusal would then satisfy the check below.
  message.clear();
  RaisedCode([&] { proxy->AddConstraintIndex("C", 1, false, wide, ""); }, &message);
  EXPECT_FALSE(proxy->IndexExists("C"));
  EXPECT_NE(std::string::npos, message.find("too wide to fit")) << message;
}

TEST_F(SqlSchemaTest, PrimaryKeyAnswerFollowsTheSqlIndexNames) {
  struct Case {
    const char* what;
    const char* defaultIndex;  // made the default index; nullptr: none
    bool keepSequential;
    bool expected;
  };
  // Each row sets up the index a table opens with. A default index whose name does not come from
  // SQL counts as a primary key; the sequential index and the unique, sort and detail indexes
  // named by SQL do not.
  const Case cases[] = {
      {"only the sequential index", nullptr, true, false},
      {"a default index made outside SQL", "ByID", false, true},
      {"a unique index as first index", "$SQL$UNIQUE$INDEX#0", false, false},
      {"an SQL sort index as first index", "$SQL$INDEX#0", false, false},
      {"a detail index as first index", "$SQL$FOREIGNKEY$DETAIL$INDEX#0$M", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TzkServerDataDict dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *dict.EnsureIndicesDescriptor();
    // Takes out the sequential index so that the index added next becomes the first one. The case
    // without a named index keeps it.
    if (!c.keepSequential) indices.RemoveIndex(0);
    if (c.defaultIndex) {
      static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex(c.defaultIndex, 0, 1)->GetKeyDescriptor()).AddKeyField(0);
      // The number is looked up by name because the position of the new index depends on whether
      // the sequential index was removed.
      indices.SetDefaultIndex(indices.GetIndexNumber(c.defaultIndex));
    }
    const std::string table = zkFormat("P%d", n++);
    ASSERT_EQ(0, Database().InternalCreateTable(false, table, 0, &dict, "")) << Parked();
    auto proxy = Open(table);
    EXPECT_EQ(c.expected, proxy->HasPrimaryKey());
    // Where no primary key is reported, adding one must be allowed, so the answer has to be right
    // in both directions: a false "yes" would block a legal ADD PRIMARY KEY.
    if (!c.expected) {
      // ADD PRIMARY KEY passes and then counts.
      std::vector<TzkIndexFieldDef> id{TzkIndexFieldDef(0, 0, false, 0, false, false, false, false, false, false)};
      proxy->AddConstraintIndex("$SQL$PRIMARYKEY$INDEX#0", 1, true, id, "");
      EXPECT_TRUE(proxy->HasPrimaryKey());
    }
  }
}

TEST_F(SqlSchemaTest, ConstraintIndexNamesAndUniqueColumnSets) {
  MakeTable("T", 10);
  auto proxy = Open("T");
  std::vector<TzkIndexFieldDef> id{TzkIndexFieldDef(0, 0, false, 0, false, false, false, false, false, false)};
  proxy->AddConstraintIndex("$SQL$UNIQUE$INDEX#0", 1, false, id, "U_ID");
  EXPECT_EQ("U_ID", proxy->FindIndexDescriptor("$SQL$UNIQUE$INDEX#0")->GetConstraintName());
  std::string message;
  // The index name differs from the first (#1 against #0), so the clash is in the constraint name
  // alone, which is compared ignoring case.
  RaisedCode([&] { proxy->AddConstraintIndex("$SQL$UNIQUE$INDEX#1", 1, false, id, "u_id"); }, &message);
  EXPECT_NE(std::string::npos, message.find("Constraint name already in use: \"u_id\"")) << message;
  // The same column set {ID} already carries a unique constraint and is refused, while {Amount},
  // checked afterwards, passes. This call tests the rule without adding an index.
  RaisedCode([&] { proxy->CheckNoUniqueConstraintOnColumns(id); }, &message);
  EXPECT_NE(std::string::npos, message.find("Table T already has a unique constraint with this set of columns"));
  std::vector<TzkIndexFieldDef> amount{TzkIndexFieldDef(2, 0, false, 0, false, false, false, false, false, false)};
  EXPECT_EQ(0, RaisedCode([&] { proxy->CheckNoUniqueConstraintOnColumns(amount); }));
  // Kind 2 (a locale) gives an extended text key with its own locale.
  std::vector<TzkIndexFieldDef> name{TzkIndexFieldDef(1, 0, false, 1031, false, false, false, false, true, false)};
  proxy->AddConstraintIndex("ByNameDe", 2, false, name, "");
  const auto& key = static_cast<const TzkCompKeyDescriptor&>(*proxy->FindIndexDescriptor("ByNameDe")->GetKeyDescriptor());
  const auto* text = dynamic_cast<const TzkExtTextKeyFieldDescriptor*>(key.GetKeyField(0));
  ASSERT_NE(nullptr, text);
  EXPECT_TRUE(text->GetIgnoreCase());
  ASSERT_NE(nullptr, text->GetOwnLocale());
  EXPECT_EQ(1031, text->GetOwnLocale()->GetLocale());
}

TEST_F(SqlSchemaTest, MakeDefaultIndexAndRequiredFields) {
  MakeTable("T", 10);
  Open("T")->MakeDefaultIndex("ByName");
  EXPECT_EQ("ByName", Open("T")->GetDefaultIndexName());
  // Names are matched ignoring case ("id" finds ID), and one call marks both columns. The
  // dictionary is then read through a new proxy.
  Open("T")->MakeFieldsRequired({"id", "Amount"});
  auto proxy = Open("T");
  auto dict = DictionaryOf(*proxy);
  EXPECT_TRUE(dict->GetFieldsDescriptor()->GetField(0)->GetRequired());
  EXPECT_TRUE(dict->GetFieldsDescriptor()->GetField(2)->GetRequired());
  // Nothing to change: no restructure, the cursor stays.
  proxy->MakeFieldsRequired({"ID"});
  EXPECT_TRUE(proxy->First());
}

// After a restructure the proxy has no cursor: every operation that needs
// one raises 12289 (or answers it where the operation answers codes)
// instead of reaching the freed cursor, and the table reopens whole.
TEST_F(SqlSchemaTest, AfterARestructureEveryCursorOperationFailsAndTheTableReopens) {
  using Op = std::function<TzkErrorCode(TzkSqlTableProxy&)>;
  // Wraps a call whose result does not matter into an Op that answers 0. For these operations,
  // raising is the one way left to report the missing cursor. Operations that answer codes are
  // listed without the wrapper so that their code reaches the check.
  const auto none = [](auto&& call) { return Op([call](TzkSqlTableProxy& p) { call(p); return TzkErrorCode{0}; }); };
  const TzkSqlVariantArray one{V::FromInteger(1)};
  const std::vector<TzkIndexFieldDef> idSegment{TzkIndexFieldDef(0, 0, false, 0, false, false, false, false, false, false)};
  // A key from T to itself, so that AddForeignKey can be called with the same proxy as detail and
  // master.
  TzkSqlForeignKeyConstraint key;
  key.ReferencedTable = "T";
  key.AddColumn(0, zktInt32);
  // Builds a new detached index over field 0 for each use. In *byId() the owning temporary lives
  // until the call has returned, so the reference passed on stays valid.
  const auto byId = []() {
    auto index = TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "X");
    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    return index;
  };
  // Each entry must end with zkErrNotSupported, raised or answered. A new proxy operation that
  // uses the cursor belongs in this list. Since the calls must fail before they change anything,
  // the order of the entries does not matter.
  const std::vector<std::pair<const char*, Op>> ops{
      // Navigation, records, batches and iteration.
      {"First", none([](auto& p) { p.First(); })},
      {"Next", none([](auto& p) { p.Next(); })},
      {"IsAtEnd", none([](auto& p) { p.IsAtEnd(); })},
      {"GetRecordByID", [](auto& p) { return p.GetRecordByID(false, 1); }},
      {"GotoRecordByID", [](auto& p) { return p.GotoRecordByID(1); }},
      {"GetRecordCount", none([](auto& p) { p.GetRecordCount(); })},
      {"ApplyDefaults", none([](auto& p) { p.ApplyDefaults(); })},
      {"InsertRecord", [](auto& p) { return p.InsertRecord(true); }},
      {"InsertRecordWithoutDefaults", [](auto& p) { return p.InsertRecordWithoutDefaults(); }},
      {"ModifyRecord", [](auto& p) { return p.ModifyRecord(); }},
      {"DeleteRecord", [](auto& p) { return p.DeleteRecord(); }},
      {"DeleteAllRecords", none([](auto& p) { p.DeleteAllRecords(); })},
      {"Iterate", none([](auto& p) { p.Iterate(nullptr, false, true, [](void*, TzkSqlContext*) { return true; }, nullptr); })},
      {"IterateWithRefNrSet",
       none([](auto& p) { p.IterateWithRefNrSet(nullptr, [](void*, TzkSqlRefNrSet*, int64_t) { return true; }, nullptr); })},
      {"IsNonStrictAssignment", none([](auto& p) { p.IsNonStrictAssignment(); })},
      {"SetCloseRequestCallback", none([](auto& p) { p.SetCloseRequestCallback(nullptr, nullptr); })},
      {"Clone", none([](auto& p) { p.Clone(nullptr); })},
      // Indexes and ranges.
      {"GetIndexCount", none([](auto& p) { p.GetIndexCount(); })},
      {"IndexOf", none([](auto& p) { p.IndexOf("ByID"); })},
      {"GetIndexName", none([](auto& p) { std::string n; p.GetIndexName(0, n); })},
      {"SetActiveIndex", none([](auto& p) { p.SetActiveIndex("ByID"); })},
      {"GetActiveIndexNumber", none([](auto& p) { p.GetActiveIndexNumber(); })},
      {"GetActiveIndexSegmentCount", none([](auto& p) { p.GetActiveIndexSegmentCount(); })},
      {"GetDefaultIndexName", none([](auto& p) { p.GetDefaultIndexName(); })},
      {"HasPrimaryKey", none([](auto& p) { p.HasPrimaryKey(); })},
      {"FindIndexDescriptor", none([](auto& p) { p.FindIndexDescriptor("ByID"); })},
      {"IndexExists", none([](auto& p) { p.IndexExists("ByID"); })},
      {"MakeUniqueIndexName", none([](auto& p) { p.MakeUniqueIndexName("I"); })},
      {"GetIndexInfo", none([](auto& p) {
         uint8_t d = 0;
         std::string c;
         TzkSqlIndexSegmentInfoArray s;
         int32_t n = 0;
         bool f = false;
         p.GetIndexInfo("ByID", d, c, s, n, f);
       })},
      {"GetIndexesForField", none([](auto& p) { TzkSqlStringArray n; p.GetIndexesForField(*p.GetField(0), false, true, false, n); })},
      {"FindIndexForFields", none([](auto& p) { p.FindIndexForFields({}, false, true, false, false); })},
      {"FindIndexOnColumn", none([](auto& p) { std::string t; p.FindIndexOnColumn("ID", t); })},
      {"GetConstraintIndexName", none([](auto& p) { p.GetConstraintIndexName("C", true); })},
      {"IsFullTextIndexActive", none([](auto& p) { p.IsFullTextIndexActive(); })},
      {"GetIndexLocaleID", none([](auto& p) { p.GetIndexLocaleID("ByID"); })},
      {"IsCaseSensitiveTextIndex", none([](auto& p) { p.IsCaseSensitiveTextIndex("ByID"); })},
      {"SetRange", none([&](auto& p) { p.SetRange(one, one, 1, 1, true, true, 0); })},
      {"SetRangeToValue", none([](auto& p) { p.SetRangeToValue(V::FromInteger(1)); })},
      {"ResetRange", [](auto& p) { return p.ResetRange(); }},
      {"SetWordRange", none([](auto& p) { p.SetWordRange(u"w"); })},
      // Sorting, extra indexes and copies.
      {"Sort", [](auto& p) { return p.Sort(nullptr, p.IndexOnAllFieldsBuilder(), nullptr, false, true); }},
      {"AddSortIndex", none([&](auto& p) { p.AddSortIndex(*byId()); })},
      {"KeyFitsInPage", none([&](auto& p) { p.KeyFitsInPage(*byId()); })},
      {"AddExtraIndex", none([](auto& p) { p.AddExtraIndex("E", {"ID"}); })},
      {"HasIndexStartingWith", none([](auto& p) { p.HasIndexStartingWith({"ID"}, 1); })},
      {"HasIndexWithinColumns", none([](auto& p) { p.HasIndexWithinColumns({"ID"}, true); })},
      {"CopyRenamed", none([](auto& p) { p.CopyRenamed({"A"}, 0); })},
      {"CopyTopRows", none([](auto& p) { p.CopyTopRows(nullptr, 1, 0, false, 0); })},
      {"CopyDistinct", none([](auto& p) { p.CopyDistinct(nullptr, nullptr, false, false, true, 0, false); })},
      {"CreateSortedCopy", none([](auto& p) { p.CreateSortedCopy(nullptr); })},
      {"HasDuplicates", none([](auto& p) { p.HasDuplicates(nullptr, false); })},
      // Schema changes and their tests.
      {"AddColumn", [](auto& p) {
         return p.AddColumn("N", zktInt32, false, false, false, false, false, false, V(), 0, 0, 0, "", 1, 1, 0, 0);
       }},
      {"DropColumn", [](auto& p) { return p.DropColumn("Amount"); }},
      {"RenameColumn", [](auto& p) { return p.RenameColumn("Amount", "Sum"); }},
      {"AlterColumnType", [](auto& p) { return p.AlterColumnType("Amount", zktInt32, nullptr, 0, 0); }},
      {"DropColumnDefault", [](auto& p) { return p.DropColumnDefault("Amount"); }},
      {"SetColumnRequired", [](auto& p) { return p.SetColumnRequired("Amount", true); }},
      {"SetColumnDefault", [](auto& p) { return p.SetColumnDefault("Amount", V::FromInteger(1)); }},
      {"SetColumnSpecialDefault", [](auto& p) { return p.SetColumnSpecialDefault("Name", true, false, false, false, false, false); }},
      {"SetColumnDescription", [](auto& p) { return p.SetColumnDescription("Amount", "d"); }},
      {"SetTableDescription", [](auto& p) { return p.SetTableDescription("d"); }},
      {"AddCheckConstraint", none([](auto& p) { p.AddCheckConstraint("C", "ID > 0"); })},
      {"DropCheckConstraint", none([](auto& p) { p.DropCheckConstraint("C"); })},
      {"AddForeignKey", none([&](auto& p) { p.AddForeignKey(key, p); })},
      {"AddReferenceConstraint", none([](auto& p) { p.AddReferenceConstraint("D", "I", 0, 0, true, {"ID"}); })},
      {"DropForeignKey", none([](auto& p) { p.DropForeignKey("D", "", ""); })},
      {"MakeDefaultIndex", none([](auto& p) { p.MakeDefaultIndex("ByID"); })},
      {"MakeFieldsRequired", none([](auto& p) { p.MakeFieldsRequired({"Amount"}); })},
      {"AddIndex", none([](auto& p) { p.AddIndex("I", {"ID"}, 2, false, false); })},
      {"AddConstraintIndex", none([&](auto& p) { p.AddConstraintIndex("I", 1, false, idSegment, "C"); })},
      {"CheckNoUniqueConstraintOnColumns", none([&](auto& p) { p.CheckNoUniqueConstraintOnColumns(idSegment); })},
      {"DropIndex", none([](auto& p) { p.DropIndex("ByName"); })},
      {"IsIndexReferenced", none([](auto& p) { std::string t; p.IsIndexReferenced("ByID", t); })},
      {"DependsOnTable", none([](auto& p) { p.DependsOnTable("D"); })},
      {"CheckReferencesTable", none([](auto& p) { p.CheckReferencesTable("D", ""); })},
      {"KeyFitsInPageFor", none([&](auto& p) { p.KeyFitsInPageFor(*byId()); })},
      {"CopyToTable", none([](auto& p) { p.CopyToTable("", "Copy", true, nullptr, false); })},
      {"CreateLiveCursor", none([](auto& p) { p.CreateLiveCursor(nullptr, u"", {TzkSqlLiveColumn{"ID"}}); })},
  };
  // Two different changes that both cost the proxy its cursor: one to the default index, one to a
  // column's description. The whole list of operations runs after each.
  const std::vector<std::pair<const char*, std::function<void(TzkSqlTableProxy&)>>> restructures{
      {"MakeDefaultIndex", [](TzkSqlTableProxy& p) { p.MakeDefaultIndex("ByName"); }},
      {"SetColumnDescription", [](TzkSqlTableProxy& p) { ASSERT_EQ(0, p.SetColumnDescription("Name", "n")); }},
  };
  MakeTable("T", 10);
  for (const auto& [change, restructure] : restructures) {
    SCOPED_TRACE(change);
    auto proxy = Open("T");
    // Reads row 1 before the change. The record buffer still holds it afterwards, which is why the
    // ID read further down must be 1.
    proxy->SetActiveIndex("ByID");
    ASSERT_TRUE(proxy->First());
    restructure(*proxy);
    EXPECT_EQ(nullptr, proxy->GetCursor());
    for (const auto& entry : ops) {
      SCOPED_TRACE(entry.first);
      TzkErrorCode answered = 0;
      const TzkErrorCode raised = RaisedCode([&] { answered = entry.second(*proxy); });
      // A raised code wins and otherwise the answered one counts, so both ways of reporting are
      // held to the same error.
      EXPECT_EQ(zkErrNotSupported, raised != 0 ? raised : answered);
    }
    // The fields outlive the cursor's dictionary (the row read last stays
    // readable); its BLOBs are out of reach.
    EXPECT_EQ(4, proxy->GetFieldDefList()->GetCount());
    V id;
    proxy->FieldByName("id")->GetValue(nullptr, id);
    EXPECT_EQ(1, id.AsInteger());
    // The ID comes from the record kept in memory, but a BLOB has to be fetched through the
    // cursor, so reading Memo fails with the same error as the operations above.
    EXPECT_EQ(zkErrNotSupported, RaisedCode([&] {
                V memo;
                proxy->FieldByName("Memo")->GetValue(nullptr, memo);
              }));
    proxy.reset();
    auto reopened = Open("T");
    EXPECT_EQ(10, reopened->GetRecordCount());
  }
  // The default index comes from the first restructure. The later calls to drop ByName or make
  // ByID the default must have had no effect.
  EXPECT_EQ("ByName", Open("T")->GetDefaultIndexName());
  // CopyToTable was in the list with the target name "Copy", so a table of that name would mean
  // the call got as far as creating it.
  for (const std::string& table : TableNames()) EXPECT_NE("Copy", table);
}

// ---- Foreign keys ---------------------------------------------------------------------

class SqlForeignKeyTest : public SqlSchemaTest {
 protected:
  // Master M (ID unique as "$SQL$PRIMARYKEY$INDEX#0", the default index);
  // detail D (ID, MasterID, Other).
  void MakeTables() {
    // Both tables are created empty, so no row can break a key that is added later. M starts with
    // its key index; D starts without one, since AddForeignKey makes the detail index itself.
    TzkServerDataDict master;
    master.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *master.EnsureIndicesDescriptor();
    static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex("$SQL$PRIMARYKEY$INDEX#0", 0, 1)->GetKeyDescriptor())
        .AddKeyField(0);
    // Position 1 is the new key index, because the sequential index holds position 0.
    indices.SetDefaultIndex(1);
    ASSERT_EQ(0, Database().InternalCreateTable(false, "M", 0, &master, "")) << Parked();
    TzkServerDataDict detail;
    detail.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    detail.GetFieldsDescriptor()->AddField("MasterID", "", nullptr, zktInt32, 0, 0, false);
    detail.GetFieldsDescriptor()->AddField("Other", "", nullptr, zktInt32, 0, 0, false);
    ASSERT_EQ(0, Database().InternalCreateTable(false, "D", 0, &detail, "")) << Parked();
  }

  // Builds a key from one column of D, given by field number (1 MasterID, 2 Other), to M's primary
  // key. As the tests below show, delete rule 0 leads to a cascade action and 1 to a block; update
  // rule 2 leads to a clear action and 3 to a set-default action.
  static TzkSqlForeignKeyConstraint Key(int32_t column, int32_t deleteRule, int32_t updateRule) {
    TzkSqlForeignKeyConstraint key;
    key.ReferencedTable = "M";
    key.ReferencedIndex = "$SQL$PRIMARYKEY$INDEX#0";
    key.AddColumn(column, zktInt32);
    key.DeleteRule = deleteRule;
    key.UpdateRule = updateRule;
    return key;
  }

  // The result points into the descriptor of the proxy's cursor and is valid only while that proxy
  // is open. Inside one expression, a temporary proxy lives long enough.
  static const TzkRefIntegrityDescriptor* Integrity(TzkSqlTableProxy& proxy) {
    return zkFindRefIntegrityDescriptor(*proxy.GetCursor()->GetTableDescriptor());
  }
};

TEST_F(SqlForeignKeyTest, TwoKeysToOneTableGetNumberedDetailIndexesAndMasterActions) {
  MakeTables();
  {
    // The key changes both tables, so both proxies are given up when the block ends, and the
    // second key starts from newly opened ones.
    auto master = Open("M");
    Open("D")->AddForeignKey(Key(1, 0, 2), *master);
  }
  {
    auto master = Open("M");
    Open("D")->AddForeignKey(Key(2, 1, 3), *master);
  }
  auto detail = Open("D");
  // The number in the detail index name counts the keys from D to the same master, so the second
  // key gets #1 instead of clashing with #0.
  EXPECT_TRUE(detail->IndexExists("$SQL$FOREIGNKEY$DETAIL$INDEX#0$M"));
  EXPECT_TRUE(detail->IndexExists("$SQL$FOREIGNKEY$DETAIL$INDEX#1$M"));
  const TzkRefIntegrityDescriptor* detailRefs = Integrity(*detail);
  ASSERT_NE(nullptr, detailRefs);
  ASSERT_EQ(2, detailRefs->GetReferenceCount());
  const TzkReferenceDescriptor& toMaster = *detailRefs->GetReference(0);
  EXPECT_EQ("M", toMaster.GetTargetCursor().GetTableName());
  EXPECT_EQ("$SQL$PRIMARYKEY$INDEX#0", toMaster.GetTargetIndex());
  // The detail side carries one action, which demands a matching master row. Nulls disable it, so
  // a detail row without a MasterID is accepted.
  ASSERT_EQ(1, toMaster.GetActionCount());
  EXPECT_NE(nullptr, dynamic_cast<const TzkTargetRequiredActionDescriptor*>(toMaster.GetAction(0)));
  EXPECT_TRUE(toMaster.GetAction(0)->GetNullDisablesAction());

  auto master = Open("M");
  const TzkRefIntegrityDescriptor* masterRefs = Integrity(*master);
  ASSERT_NE(nullptr, masterRefs);
  ASSERT_EQ(2, masterRefs->GetReferenceCount());
  const TzkReferenceDescriptor& first = *masterRefs->GetReference(0);
  EXPECT_EQ("D", first.GetTargetCursor().GetTableName());
  EXPECT_EQ("$SQL$FOREIGNKEY$DETAIL$INDEX#0$M", first.GetTargetIndex());
  // The master side carries two actions, the one for updates at 0 and the one for deletes at 1.
  // For the first key, Key(1, 0, 2), these are clear and cascade; for the second, Key(2, 1, 3),
  // set default and block.
  ASSERT_EQ(2, first.GetActionCount());
  EXPECT_NE(nullptr, dynamic_cast<const TzkClearModifyActionDescriptor*>(first.GetAction(0)));
  EXPECT_NE(nullptr, dynamic_cast<const TzkCascadeDeleteActionDescriptor*>(first.GetAction(1)));
  const TzkReferenceDescriptor& second = *masterRefs->GetReference(1);
  EXPECT_NE(nullptr, dynamic_cast<const TzkSetDefaultModifyActionDescriptor*>(second.GetAction(0)));
  EXPECT_NE(nullptr, dynamic_cast<const TzkBlockDeleteActionDescriptor*>(second.GetAction(1)));
  for (int32_t a = 0; a < 2; ++a) EXPECT_TRUE(second.GetAction(a)->GetNullDisablesAction());

  std::string referencing;
  EXPECT_TRUE(master->IsIndexReferenced("$SQL$PRIMARYKEY$INDEX#0", referencing));
  EXPECT_EQ("D", referencing);
  EXPECT_FALSE(master->IsIndexReferenced("Sequential Access Index", referencing));
  // M also holds references to D for its actions, yet it does not depend on D. The dependency runs
  // one way, from the table with the foreign key to the table it refers to.
  EXPECT_TRUE(detail->DependsOnTable("M"));
  EXPECT_FALSE(master->DependsOnTable("D"));
}

TEST_F(SqlForeignKeyTest, DropForeignKeyRemovesBothSides) {
  MakeTables();
  {
    auto master = Open("M");
    Open("D")->AddForeignKey(Key(1, 1, 1), *master);
  }
  // Each call removes the reference from the table it is made on, naming the other table and the
  // index on its own side. Both calls are needed to remove the key completely.
  Open("D")->DropForeignKey("M", "", "$SQL$FOREIGNKEY$DETAIL$INDEX#0$M");
  Open("M")->DropForeignKey("D", "", "$SQL$PRIMARYKEY$INDEX#0");
  // The integrity descriptor itself stays in both tables with no references left, so the count can
  // be read without a null check.
  EXPECT_EQ(0, Integrity(*Open("D"))->GetReferenceCount());
  EXPECT_EQ(0, Integrity(*Open("M"))->GetReferenceCount());
}

// Paths use ".." for one level up and ":" between levels. From T:C:D to T is two levels up,
// "..:..", and from T to T:C:D is the rest of the name, "C:D". An unrelated table keeps its own
// name. Table names are compared ignoring case, so "t" still counts as the owner of T:C.
TEST(SqlRelativeTablePath, NestedTablesGetPathsFromTheOwningTable) {
  EXPECT_EQ("..:..", zkSqlRelativeTablePath("T:C:D", "T"));
  EXPECT_EQ("..", zkSqlRelativeTablePath("T:C", "t"));
  EXPECT_EQ("C:D", zkSqlRelativeTablePath("T", "T:C:D"));
  EXPECT_EQ("Other", zkSqlRelativeTablePath("T", "Other"));
  // The target class follows the same relation: the table itself gives a clone of its cursor, a
  // nested table a relative target, and another table a target by name.
  EXPECT_EQ(&TzkCloneTargetCursorDescriptor::StaticClassInfo(), zkSqlTargetClassFor("T", "t"));
  EXPECT_EQ(&TzkRelativeTargetCursorDescriptor::StaticClassInfo(), zkSqlTargetClassFor("T", "T:C"));
  EXPECT_EQ(&TzkTableTargetCursorDescriptor::StaticClassInfo(), zkSqlTargetClassFor("T", "U"));
}

// ---- Failures inside the restructure -----------------------------------------------------

// Each run on a folder of its own: a failure while the target table file
// is being made can leave that folder unusable for later runs.
TEST_F(SqlSchemaTest, FailuresAcrossTheRestructureLeaveTheOldTableWhole) {
  // For each error and operation kind, n selects which write or sync fails. It rises by one per
  // run until a run finishes without reaching the fault, which means the earlier positions have
  // been tried.
  for (const int error : {EIO, ENOSPC}) {
    for (const uint32_t kinds : {TzkFaultFileSystem::opWrite, TzkFaultFileSystem::opSync}) {
      bool succeeded = false;
      for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
        SCOPED_TRACE(testing::Message() << "error " << error << " kinds " << kinds << " n " << n);
        const std::string folder = zkFormat("/f%d_%u_%d", error, kinds, static_cast<int>(n));
        fs_.CreateFolder(folder);
        fs_.SyncFolder("/");
        // Cursors are let go before the database they belong to, and the database before the next
        // one is opened in the new folder.
        cursors_.clear();
        db_.reset();
        ASSERT_EQ(0, SqlServerTableTest::Open(db_, folder));
        MakeTable("T", 10);
        auto proxy = Open("T");
        ASSERT_NE(nullptr, proxy);
        // Armed only after the table is made and opened, so the fault hits the schema change and
        // not the set-up.
        fs_.FailOperation(n, error, false, kinds);
        TzkErrorCode code = 0;
        try {
          code = proxy->AddColumn("Extra", zktInt32, false, false, false, false, false, false, V::FromInteger(1),
                                  zkSqlDefaultConstant, 0, 0, "", 1, 1, 0, 0);
        } catch (const EzkBaseException& e) {
          // An exception may carry code 0. It is mapped to 1 so that the checks below still treat
          // the run as failed.
          code = e.GetErrorCode() != 0 ? e.GetErrorCode() : 1;
        }
        // Read before ClearFaults, since the decision below depends on whether this run reached
        // its fault. The faults are then cleared before the proxy closes and the table is
        // reopened, so neither of these can fail by injection.
        const bool injected = fs_.FaultsInjected() > 0;
        fs_.ClearFaults();
        proxy.reset();
        if (!injected) {
          // Past the last write or sync of the change: it went through.
          EXPECT_EQ(0, code) << Parked();
          EXPECT_NE(nullptr, Open("T")->FieldByName("Extra"));
          succeeded = true;
          break;
        }
        if (code == 0) continue;  // the failed operation was retried or not needed
        // The change failed, so the old table must open with its ten rows and without the new
        // column.
        auto old = Open("T");
        ASSERT_NE(nullptr, old);
        EXPECT_EQ(nullptr, old->FieldByName("Extra"));
        EXPECT_EQ(10, old->GetRecordCount());
      }
      // Fails when none of the runs got through without a fault, for example if the change came to
      // need 199 or more operations of this kind; the limit on n would then have to grow.
      EXPECT_TRUE(succeeded);
    }
  }
}

namespace timeouthooks {
// The injected clock; the hook moves it past the statement's deadline once
// the records are copied, before the new table is committed.
uint64_t now = 5000000;
// Time stands still unless the hook moves it, so the time-out depends on the hook and not on the
// speed of the machine.
uint64_t Tick() { return now; }
// Moves the clock by 60000 where the test allows 30000: from a start of 5000000 the deadline lies
// at 5030000 and the clock jumps to 5060000.
void PassDeadline(TzkServerRestructureNode&) { now += 60000; }
}  // namespace timeouthooks

// A schema change runs under the statement's deadline: a time-out inside
// the restructure is 15461, the copy rolls back, no target is left and the
// table keeps its rows, BLOBs, indexes and stream.
TEST_F(SqlSchemaTest, TimeOutInsideTheRestructureLeavesTheTableWhole) {
  MakeTable("T", 30);
  // Puts back the hook, the timeout and the old tick source in its destructor, so they are
  // restored even when an ASSERT leaves the test early. These settings are global and would
  // otherwise reach the tests that follow. Being declared before the proxy, the scope also ends
  // after it.
  struct TzkClockScope {
    TzkTickSource old;
    ~TzkClockScope() {
      TzkServerRestructureContainer::afterNodeHook = nullptr;
      zkSetTimeout(0, true);
      zkSetTickSourceForTesting(old);
    }
  } clock{zkSetTickSourceForTesting(&timeouthooks::Tick)};
  auto proxy = Open("T");
  ASSERT_NE(nullptr, proxy);
  TzkServerRestructureContainer::afterNodeHook = &timeouthooks::PassDeadline;
  TzkErrorCode code = 0;
  {
    // The timeout is set before the nesting object is created, and the schema change runs inside
    // that object's lifetime, as it would within a statement.
    zkSetTimeout(30000, true);
    const TzkTimeoutNesting statement;
    TzkErrorCode returned = 0;
    code = RaisedCode([&] {
      returned = proxy->AddColumn("Extra", zktInt32, false, false, false, false, false, false, V::FromInteger(1),
                                  zkSqlDefaultConstant, 0, 0, "", 1, 1, 0, 0);
    });
    // The time-out may be raised or answered; either way it ends up in code for the comparison
    // below.
    if (code == 0) code = returned;
  }
  // Timeout and hook are switched off before the table is read again. The test clock already
  // stands past the deadline, so the checks must not run under it.
  zkSetTimeout(0, true);
  TzkServerRestructureContainer::afterNodeHook = nullptr;
  EXPECT_EQ(zkErrTimeout, code);
  // The time-out was expected, so the parked error is cleared before the table is opened again.
  EzkBaseException::ClearParkedError();
  proxy.reset();
  EXPECT_EQ(nullptr, Open("T")->FieldByName("Extra"));
  ExpectOriginalContent("T", 30);
}

// ---- Copies into new tables --------------------------------------------------------------

TEST_F(SqlSchemaTest, CopyToTableReplacesATableOfThatNameWithRowsAndBlobs) {
  // The source has 12 rows and the table to be replaced has 3, so the row count alone shows whose
  // content "Copy" holds afterwards.
  MakeTable("T", 12);
  MakeTable("Copy", 3);
  // Installs a name test that reserves "#TABLES" ignoring case, so that "#tables" is refused. The
  // hook is global and is taken out again once the copies are made.
  zkSetSqlMetaTableHooks(nullptr, [](std::string_view name) { return zkSameTextAscii(name, "#TABLES"); });
  {
    auto proxy = Open("T");
    // Refused names are judged before the old table goes.
    std::string message;
    RaisedCode([&] { proxy->CopyToTable("", "#tables", true, nullptr, true); }, &message);
    EXPECT_NE(std::string::npos, message.find("\"#tables\" is a reserved table name")) << message;
    // New names are matched to the columns by position, so Memo2 is the copy of Memo.
    const std::vector<std::string> names{"Id2", "Name2", "Amount2", "Memo2"};
    // The two copies differ in the name list and in the last argument. This one ends up without
    // ByID and with the sequential index, while the copy to #Work below keeps ByID.
    proxy->CopyToTable("", "Copy", true, &names, true);
    proxy->CopyToTable("", "#Work", true, nullptr, false);
  }
  zkSetSqlMetaTableHooks(nullptr, nullptr);
  auto copy = Open("Copy");
  EXPECT_EQ(12, copy->GetRecordCount());
  EXPECT_NE(nullptr, copy->FieldByName("Memo2"));
  EXPECT_EQ("", DictionaryOf(*copy)->GetFieldsDescriptor()->GetField(0)->GetDescription());
  EXPECT_FALSE(copy->IndexExists("ByID"));
  EXPECT_TRUE(copy->IndexExists("Sequential Access Index"));
  ASSERT_TRUE(copy->First());
  V memo;
  copy->FieldByName("Memo2")->GetValue(nullptr, memo);
  ASSERT_TRUE(memo.IsArray());
  EXPECT_FALSE(memo.Bytes().empty());
  // A name starting with # is opened as a temporary table here, not through Open like the other
  // tables.
  auto work = DbProxy().OpenTemporaryTable(nullptr, "#Work");
  ASSERT_NE(nullptr, work);
  EXPECT_EQ(12, work->GetRecordCount());
  EXPECT_TRUE(work->IndexExists("ByID"));
}


// ---- Live result cursors ---------------------------------------------------------------

namespace {

// Gives 99 whatever the record holds. No column of the test table contains that value, so reading
// 99 proves that the column was computed and not copied.
class FixedCalculator final : public IzkSqlColumnCalculator {
 public:
  void Evaluate(const void*, TzkVariant& value) override { value = TzkVariant::FromInteger(99); }
};

}  // namespace

TEST_F(SqlSchemaTest, LiveCursorMapsColumnsComputesAndHidesTheIndexSegments) {
  MakeTable("T", 5);
  // The factory replaces the evaluation of expressions, so the leaf node below only has to exist.
  // The setting is global and is reset as soon as the live cursor has been made.
  zkSetSqlColumnCalculatorFactory(
      [](TzkSqlTableProxy&, TzkSqlNode&, TzkSqlContext*) -> std::unique_ptr<IzkSqlColumnCalculator> {
        return std::make_unique<FixedCalculator>();
      });
  auto proxy = Open("T");
  proxy->SetActiveIndex("ByID");
  TzkSqlTestLeaf expression(nullptr);
  std::vector<TzkSqlLiveColumn> columns(2);
  columns[0].Name = "Name";
  // The second column has an expression and a type of its own, while the first is matched to a
  // table column by its name. The blank in "x y" shows that a computed column's name need not be a
  // plain identifier.
  columns[1].Name = "x y";
  columns[1].Expression = &expression;
  columns[1].Type = zktInt32;
  TzkServerMappingCursor& live = proxy->CreateLiveCursor(nullptr, u"", columns);
  zkSetSqlColumnCalculatorFactory(nullptr);
  const TzkFieldsDescriptor& layout = *live.GetTableDescriptor()->GetFieldsDescriptor();
  // Two columns were asked for and three are in the layout. The active index ByID needs ID, which
  // is not among the columns, so it is added at the end as a hidden field.
  ASSERT_EQ(3, layout.GetFieldCount());
  EXPECT_EQ("Name", layout.GetField(0)->GetName());
  EXPECT_EQ(zktInt32, layout.GetField(1)->GetFieldType());
  EXPECT_EQ("ID", layout.GetField(2)->GetName());
  EXPECT_TRUE(layout.GetField(2)->GetHidden());
  std::vector<uint8_t> record(static_cast<size_t>(layout.GetRecordLength()));
  // This places the cursor before the first row, so the first InternalNext delivers row 1. The
  // loop ends at the first nonzero code, and the row count after it shows that the end came where
  // it should.
  ASSERT_EQ(0, live.InternalSetToBegin());
  int rows = 0;
  while (live.InternalNext(false, record.data()) == 0) {
    ++rows;
    TzkVariant id, computed;
    layout.ReadFieldAsVariant(record.data(), 2, id);
    layout.ReadFieldAsVariant(record.data(), 1, computed);
    // The rows arrive in ByID order, so the running count equals the ID. This also shows that the
    // hidden field is filled with real values.
    EXPECT_EQ(rows, id.AsInteger());
    EXPECT_EQ(99, computed.AsInteger());
  }
  EXPECT_EQ(5, rows);
  EXPECT_EQ(&live, proxy->GetMappingCursor());
  // The proxy frees the live cursor and with it its own (sanitizers watch).
  proxy.reset();
  EXPECT_NE(nullptr, Open("T"));
}

TEST_F(SqlSchemaTest, CheckConditionsAnswerTableReferencesThroughTheStatementsHook) {
  MakeTable("T", 3);
  // The restructure checks T's rows against the condition: Other holds them.
  MakeTable("Other", 3);
  // T holds the IDs 1 to 3 and so does Other, so the existing rows pass the condition and the
  // constraint can be added.
  Open("T")->AddCheckConstraint("Lookup", "ID IN (SELECT ID FROM Other)");
  auto proxy = Open("T");
  // The engine's hook parses the condition.
  EXPECT_TRUE(proxy->CheckReferencesTable("Other", ""));
  EXPECT_FALSE(proxy->CheckReferencesTable("Third", ""));
  // The hook is global. Taking it out shows that the answer comes from the hook, since the stored
  // condition stays the same while the result turns to false.
  zkSetSqlConditionReferencesHook(nullptr);
  EXPECT_FALSE(proxy->CheckReferencesTable("Other", ""));  // no hook: refers to nothing
  zkSetSqlConditionReferencesHook([](TzkSqlDatabaseProxy&, std::u16string_view condition, std::string_view table,
                                     std::string_view column) {
    const std::u16string wanted(table.begin(), table.end());
    return condition.find(wanted) != std::u16string_view::npos && (column.empty() || column == "ID");
  });
  EXPECT_TRUE(proxy->CheckReferencesTable("Other", ""));
  EXPECT_TRUE(proxy->CheckReferencesTable("Other", "ID"));
  EXPECT_FALSE(proxy->CheckReferencesTable("Other", "Name"));
  EXPECT_FALSE(proxy->CheckReferencesTable("Third", ""));
  // Without a reference descriptor the CHECK conditions decide.
  EXPECT_TRUE(proxy->DependsOnTable("Other"));
  // Puts the engine's own hook back, because the tests that follow share it.
  zkSetSqlConditionReferencesHook(&zkSqlCheckConditionReferences);
}

// CREATE TABLE through the database proxy over real server tables: the
// generated index names and the default index, defaults and their type
// checks, auto-increment settings, the table locale, CHECK names, the
// temporary-name checks in order, large-object keys, and foreign keys
// (master side added, and taken off again when the creation fails later;
// the key lookup of the referenced table).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zksdRefIntegrityDescriptors.h"
#include "zksdServerDataDict.h"
#include "zksdValidations.h"
#include "zksqlDefinitions.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

namespace {

using V = TzkVariant;

// The reserved-name hook of these tests. It knows a single name and ignores ASCII case, so
// "#tables" is refused while "#Work" stays free for use.
bool ReserveMetaNames(std::string_view name) { return zkSameTextAscii(name, "#TABLES"); }

}  // namespace

class SqlCreateTableTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    SqlServerTableTest::SetUp();
    // Taken only after the base has set up the session that owns the lock. The proxy calls in the
    // tests then run inside an engine entry, as the proxy expects.
    Session().OwnerLock().Enter();
    // The first hook would open meta tables and is not needed here; only the check for reserved
    // names is installed.
    zkSetSqlMetaTableHooks(nullptr, &ReserveMetaNames);
  }
  void TearDown() override {
    // The hooks are not part of the fixture, so they must be cleared or later tests would still
    // see the reserved name. The lock is left last, so that the base teardown still runs under it.
    zkSetSqlMetaTableHooks(nullptr, nullptr);
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  // Returns the one proxy of the database and makes it on the first call. The locale and
  // dmDisabled count only then; later calls get the same object back.
  TzkSqlDatabaseProxy& DbProxy() { return zkGetSqlDatabaseProxy(Database(), 1033, dmDisabled); }

  // ID Int32, Name NullString 20, Memo BlobMemo.
  static void BasicColumns(TzkSqlFieldDefList& columns) {
    // The positions matter: ID is 0, Name 1 and Memo 2, and the index and foreign key lists refer
    // to columns by these numbers. A column that a test adds afterwards is number 3. The two 1s
    // before the type are the seed and step of an auto-increment column.
    columns.Add("ID", "", nullptr, nullptr, false, 0, V(), false, 1, 1, zktInt32, 0, 0);
    columns.Add("Name", "", nullptr, nullptr, false, 0, V(), false, 1, 1, zktNullString, 20, 0);
    columns.Add("Memo", "", nullptr, nullptr, false, 0, V(), false, 1, 1, zktBlobMemo, 0, 0);
  }

  // Asks the database for the dictionary, so the checks look at what the creation stored and not
  // at the definition passed in. A failed read is recorded as a test failure, and the unfilled
  // dictionary is still returned.
  std::unique_ptr<TzkDataDictionary> DictionaryOf(std::string_view table) {
    auto dict = std::make_unique<TzkDataDictionary>();
    EXPECT_EQ(0, Database().InternalGetDictionary(table, {}, *dict)) << Parked();
    return dict;
  }

  template <class Op>
  static std::string Message(Op&& op) {
    try {
      op();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }

  // The master "M": ID unique as its default index.
  void MakeMaster() {
    // Built straight through the database, without CREATE TABLE, so that the tests of the
    // referring side do not depend on the code they check. The index name is the one the foreign
    // keys below refer to.
    TzkServerDataDict master;
    master.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *master.EnsureIndicesDescriptor();
    static_cast<TzkCompKeyDescriptor&>(*indices.AddIndex("$SQL$PRIMARYKEY$INDEX#0", 0, 1)->GetKeyDescriptor())
        .AddKeyField(0);
    // The default index is set by number, and the first index added has number 1, not 0.
    indices.SetDefaultIndex(1);
    ASSERT_EQ(0, Database().InternalCreateTable(false, "M", 0, &master, "")) << Parked();
  }

  int32_t MasterReferences() {
    // Opens the table anew on each call, so the count reflects the dictionary as it is now. A
    // dictionary without a descriptor counts as 0, the same as one whose references were all taken
    // off.
    auto proxy = DbProxy().OpenTable(nullptr, {}, {}, true, 0, {}, "M");
    const TzkRefIntegrityDescriptor* refs = zkFindRefIntegrityDescriptor(*proxy->GetCursor()->GetTableDescriptor());
    return refs ? refs->GetReferenceCount() : 0;
  }
};

TEST_F(SqlCreateTableTest, IndexesGetGeneratedNamesAndThePrimaryOneIsTheDefault) {
  TzkSqlFieldDefList columns;
  BasicColumns(columns);
  TzkSqlTableDefinition def;
  def.Name = "T";
  def.Columns = &columns;
  // The third number of each index entry below picks from this list. The empty text at position 0
  // means that no name was given.
  def.ConstraintNames = {"", "NamedUnique"};
  // unique(Name), unique(ID, Name desc) named, primary(ID), sort(Name).
  def.Indexes = {0, 0, 0, 1, 0, -1, 2, 0, 1, 0, 0, 1, 1, -1, 0, 1, 0, 0, 0, -1, 1, 0, -1, 1, 0, -1};
  DbProxy().CreateTable(def);
  auto dict = DictionaryOf("T");
  const TzkMainIndicesDescriptor& indices = *dict->GetIndicesDescriptor();
  // The numbers count per kind: the two unique indexes get 0 and 1, while the primary key and the
  // sort index each start at 0 again.
  const char* names[] = {"$SQL$UNIQUE$INDEX#0", "$SQL$UNIQUE$INDEX#1", "$SQL$PRIMARYKEY$INDEX#0", "$SQL$INDEX#0"};
  for (const char* name : names) EXPECT_GE(indices.GetIndexNumber(name), 0) << name;
  // The primary key comes third in the list, so its kind makes it the default and not its
  // position.
  EXPECT_EQ(indices.GetIndexNumber("$SQL$PRIMARYKEY$INDEX#0"), indices.GetDefaultIndex());
  // Without a constraint name of its own, the index takes the generated index name for it.
  EXPECT_EQ("$SQL$UNIQUE$INDEX#0", indices.FindIndex("$SQL$UNIQUE$INDEX#0")->GetConstraintName());
  EXPECT_EQ("NamedUnique", indices.FindIndex("$SQL$UNIQUE$INDEX#1")->GetConstraintName());
  EXPECT_EQ("SQL generated key", indices.FindIndex("$SQL$INDEX#0")->GetDescription());
  EXPECT_EQ(1, indices.FindIndex("$SQL$UNIQUE$INDEX#1")->GetDuplicates());
  const auto& key = static_cast<const TzkCompKeyDescriptor&>(*indices.FindIndex("$SQL$UNIQUE$INDEX#1")->GetKeyDescriptor());
  // Checked with ASSERT because the next line reads key field 1, which must exist.
  ASSERT_EQ(2, key.GetKeyFieldCount());
  EXPECT_FALSE(key.GetKeyField(1)->GetAscend());
}

TEST_F(SqlCreateTableTest, DefinitionEdgeCases) {
  // A case fills either message or check. With a message the creation must be refused and check
  // stays null; without one the table is created and its dictionary is handed to check.
  struct Case {
    const char* what;
    std::function<void(TzkSqlFieldDefList&, TzkSqlTableDefinition&)> setup;
    const char* message;  // expected part of the refusal; nullptr: created
    std::function<void(TzkDataDictionary&)> check;
  };
  // Each setup gets the three basic columns and changes only what its case is about. Unknown ids
  // and a Memo key must refuse the whole creation, whereas locale 2048 on its own is accepted and
  // leaves the table without a locale of its own.
  const Case cases[] = {
      {"DEFAULT 'abc' on an INT column",
       [](TzkSqlFieldDefList& c, TzkSqlTableDefinition&) {
         c.Add("N", "", nullptr, nullptr, false, zkSqlDefaultConstant, V::FromString("abc"), false, 1, 1, zktInt32,
               0, 0);
       },
       "Type mismatch in DEFAULT expression for field \"N\"", nullptr},
      {"DEFAULT NULL on any column",
       [](TzkSqlFieldDefList& c, TzkSqlTableDefinition&) {
         // Null passes the type check for a date column too and is not stored as a default: field
         // 3, the column added here, has no default value afterwards.
         c.Add("N", "", nullptr, nullptr, false, zkSqlDefaultConstant, V::Null(), false, 1, 1, zktDate, 0, 0);
       },
       nullptr, [](TzkDataDictionary& d) { EXPECT_EQ(nullptr, d.GetFieldsDescriptor()->GetField(3)->GetDefaultValue()); }},
      {"AUTOINC seed 1 step 1",
       [](TzkSqlFieldDefList& c, TzkSqlTableDefinition&) {
         // Seed 1 and step 1 need no special settings, so the dictionary must not carry the
         // advanced descriptor, which the next case does expect.
         c.Add("A", "", nullptr, nullptr, false, 0, V(), false, 1, 1, zktAutoInc, 0, 0);
       },
       nullptr, [](TzkDataDictionary& d) { EXPECT_EQ(nullptr, dynamic_cast<TzkAdvAutoIncDescriptor*>(d.GetAutoIncDescriptor())); }},
      {"AUTOINC seed 10 step 5",
       [](TzkSqlFieldDefList& c, TzkSqlTableDefinition&) {
         c.Add("A", "", nullptr, nullptr, false, 0, V(), false, 10, 5, zktAutoInc, 0, 0);
       },
       nullptr,
       [](TzkDataDictionary& d) {
         // ASSERT returns from this lambda only, so after a failure the loop still goes on to the
         // remaining cases.
         auto* adv = dynamic_cast<TzkAdvAutoIncDescriptor*>(d.GetAutoIncDescriptor());
         ASSERT_NE(nullptr, adv);
         EXPECT_EQ(10, adv->GetInitialValue());
         EXPECT_EQ(5, adv->GetStep());
       }},
      {"locale 2048 without code page or option",
       [](TzkSqlFieldDefList&, TzkSqlTableDefinition& t) { t.LocaleId = 2048; }, nullptr,
       [](TzkDataDictionary& d) { EXPECT_EQ(nullptr, d.GetOwnLocale()); }},
      {"an unknown locale", [](TzkSqlFieldDefList&, TzkSqlTableDefinition& t) { t.LocaleId = 77777; },
       "Invalid locale id:77777", nullptr},
      {"an unknown code page", [](TzkSqlFieldDefList&, TzkSqlTableDefinition& t) { t.CodePage = 4; },
       "Invalid code page id:4", nullptr},
      {"a CHECK without a name",
       [](TzkSqlFieldDefList&, TzkSqlTableDefinition& t) { t.Checks = {{"", "ID > 0"}, {"a@b", "ID < 9"}}; },
       nullptr,
       [](TzkDataDictionary& d) {
         const TzkFieldsValidationsDescriptor& v = *d.GetFieldsDescriptor()->GetFieldsValidations();
         ASSERT_EQ(2, v.GetCount());
         // The unnamed CHECK is item 0 and takes that number into its name. The message is made
         // from the text of the condition, so "ID > 0" shows up in it unchanged.
         const auto& first = dynamic_cast<const TzkSqlCheckValidationDescriptor&>(*v.GetItem(0));
         EXPECT_EQ("$SQL$DEFAULTCHECK0", first.GetName());
         EXPECT_EQ("CHECK CONSTRAINT \"ID > 0\" failed", first.GetErrorMessage());
       }},
      {"a large-object key column",
       [](TzkSqlFieldDefList&, TzkSqlTableDefinition& t) { t.Indexes = {1, 0, -1, 2, 0, -1}; },
       "Columns of large object type are not allowed in contexts where ordering is required: Memo.", nullptr},
      {"Variable record engine",
       [](TzkSqlFieldDefList&, TzkSqlTableDefinition& t) {
         // Given in lower case but expected back as "Variable", so the spelling of the caller is
         // not what gets stored.
         t.RecordEngine = "variable";
         t.Description = "described";
         t.InitialSize = 4;
         t.GrowSize = 1;
       },
       nullptr,
       [](TzkDataDictionary& d) {
         EXPECT_EQ("Variable", d.GetRecordDescriptor()->GetEngineName());
         EXPECT_EQ("described", d.GetFilesDescriptor()->GetFile(0)->GetDescription());
         EXPECT_EQ(4, d.GetFilesDescriptor()->GetFile(0)->GetInitialSize());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TzkSqlFieldDefList columns;
    BasicColumns(columns);
    TzkSqlTableDefinition def;
    // A fresh name per case, T0, T1 and so on, keeps a table made by one case from clashing with
    // the next.
    def.Name = zkFormat("T%d", n++);
    def.Columns = &columns;
    c.setup(columns, def);
    if (c.message) {
      const std::string message = Message([&] { DbProxy().CreateTable(def); });
      EXPECT_NE(std::string::npos, message.find(c.message)) << message;
      // A refusal must not leave a half-made table behind.
      EXPECT_FALSE(DbProxy().TableExists(def.Name, {}));
    } else {
      DbProxy().CreateTable(def);
      c.check(*DictionaryOf(def.Name));
    }
  }
}

TEST_F(SqlCreateTableTest, TemporaryNamesAreCheckedForExistenceBeforeReservation) {
  TzkSqlFieldDefList columns;
  BasicColumns(columns);
  TzkSqlTableDefinition def;
  def.Columns = &columns;
  // The first creation must succeed and put the table among the temporary ones; the second then
  // meets an existing name.
  def.Name = "#Work";
  DbProxy().CreateTable(def);
  EXPECT_NE(nullptr, DbProxy().FindTemporaryTable("#Work"));
  EXPECT_EQ("Zelkor: Temporary table \"#Work\" already exists [no error code]",
            Message([&] { DbProxy().CreateTable(def); }));
  // Differs in case from the name in the hook and is refused all the same; the message repeats the
  // spelling of the caller.
  def.Name = "#tables";
  EXPECT_NE(std::string::npos, Message([&] { DbProxy().CreateTable(def); }).find("\"#tables\" is a reserved table name"));
  // A name without "#" takes the ordinary path, and its second creation is refused with a
  // different text, recognised by the number in it.
  def.Name = "Plain";
  DbProxy().CreateTable(def);
  EXPECT_NE(std::string::npos, Message([&] { DbProxy().CreateTable(def); }).find("13060"));
}

TEST_F(SqlCreateTableTest, ForeignKeysAddTheMasterSideAndAFailedCreationTakesItOff) {
  MakeMaster();
  // The definition keeps only a pointer to the columns, so each caller declares both side by side
  // and the columns live until CreateTable returns. Column 0 of the new table, ID, refers to the
  // primary index of M.
  const auto withKey = [](TzkSqlFieldDefList& columns, TzkSqlTableDefinition& def, const char* name) {
    BasicColumns(columns);
    def.Name = name;
    def.Columns = &columns;
    TzkSqlForeignKeyConstraint key;
    key.ReferencedTable = "M";
    key.ReferencedIndex = "$SQL$PRIMARYKEY$INDEX#0";
    key.AddColumn(0, zktInt32);
    key.DeleteRule = 1;
    key.UpdateRule = 1;
    def.ForeignKeys.push_back(key);
  };
  {
    // The CHECK names clash: no master is touched.
    TzkSqlFieldDefList columns;
    TzkSqlTableDefinition def;
    withKey(columns, def, "D1");
    // The two names differ only in case, which already counts as a clash.
    def.Checks = {{"C1", "ID > 0"}, {"c1", "ID < 9"}};
    EXPECT_NE("(no exception)", Message([&] { DbProxy().CreateTable(def); }));
    EXPECT_EQ(0, MasterReferences());
    EXPECT_FALSE(DbProxy().TableExists("D1", {}));
  }
  {
    // A later foreign key fails after the master was changed: it is put
    // back.
    TzkSqlFieldDefList columns;
    TzkSqlTableDefinition def;
    withKey(columns, def, "D2");
    // The order is what makes this case work: the first key is good and changes M, and only then
    // does the second fail on the table "Gone". With the bad key first there would be nothing to
    // take back.
    def.ForeignKeys.push_back(def.ForeignKeys[0]);
    def.ForeignKeys[1].ReferencedTable = "Gone";
    EXPECT_NE("(no exception)", Message([&] { DbProxy().CreateTable(def); }));
    EXPECT_EQ(0, MasterReferences());
    EXPECT_FALSE(DbProxy().TableExists("D2", {}));
  }
  TzkSqlFieldDefList columns;
  TzkSqlTableDefinition def;
  withKey(columns, def, "D3");
  DbProxy().CreateTable(def);
  // Exactly one reference, so neither of the failed attempts above has left one on M.
  ASSERT_EQ(1, MasterReferences());
  // Kept open in a variable because the reference below is part of the dictionary of its cursor.
  auto master = DbProxy().OpenTable(nullptr, {}, {}, true, 0, {}, "M");
  const TzkReferenceDescriptor& reference =
      *zkFindRefIntegrityDescriptor(*master->GetCursor()->GetTableDescriptor())->GetReference(0);
  EXPECT_EQ("D3", reference.GetTargetCursor().GetTableName());
  // The generated name of the index on the referring side holds the number of the key, 0, and ends
  // in the name of the referenced table, M.
  EXPECT_EQ("$SQL$FOREIGNKEY$DETAIL$INDEX#0$M", reference.GetTargetIndex());
  auto detail = DictionaryOf("D3");
  EXPECT_GE(detail->GetIndexNumber("$SQL$FOREIGNKEY$DETAIL$INDEX#0$M"), 0);
  // The link is recorded on both sides: the referring table has a descriptor of its own as well.
  ASSERT_NE(nullptr, zkFindRefIntegrityDescriptor(*detail));
}

TEST_F(SqlCreateTableTest, ReferencedKeyLookup) {
  MakeMaster();
  TzkSqlForeignKeyConstraint key;
  key.Name = "FK";
  key.AddColumn(0, zktInt32);
  std::vector<std::string> names;
  // An empty list asks for the default key of M, and the call fills in the column it found. The
  // list is both input and output, so the later steps set or clear it before they call again.
  EXPECT_EQ("$SQL$PRIMARYKEY$INDEX#0", DbProxy().FindReferencedKey("M", "D", {"MasterID"}, key, nullptr, 1, names));
  EXPECT_EQ(std::vector<std::string>{"ID"}, names);
  // With a name given, the column is looked up ignoring case, so "id" finds ID.
  names = {"id"};
  EXPECT_EQ("$SQL$PRIMARYKEY$INDEX#0", DbProxy().FindReferencedKey("M", "D", {"MasterID"}, key, nullptr, 1, names));
  // An implicit reference from two columns finds no key of one.
  names.clear();
  EXPECT_NE(std::string::npos, Message([&] { DbProxy().FindReferencedKey("M", "D", {"A", "B"}, key, nullptr, 2, names); })
                                   .find("does not have a primary key, which matches"));
  names = {"Nope"};
  EXPECT_NE(std::string::npos, Message([&] { DbProxy().FindReferencedKey("M", "D", {"A"}, key, nullptr, 1, names); })
                                   .find("Error: Table \"M\" does not contain a column named \"Nope\""));
  // A referring type the key column may not meet.
  TzkSqlForeignKeyConstraint text;
  // M.ID is an Int32, so a text column cannot refer to it, even though the number of columns fits.
  text.AddColumn(0, zktNullString);
  names.clear();
  EXPECT_NE(std::string::npos, Message([&] { DbProxy().FindReferencedKey("M", "D", {"A"}, text, nullptr, 1, names); })
                                   .find("Type mismatch on foreign reference key. Column:\"ID\""));
  EXPECT_NE(std::string::npos, Message([&] { DbProxy().FindReferencedKey("Gone", "D", {"A"}, key, nullptr, 1, names); })
                                   .find("Table \"Gone\" could not be opened"));
}

// The routine store over real server tables: the four "$SQL$" tables made
// with the database proxy (layout, indexes, kinds by mode), left alone on
// reopening, not made on a read-only database or when disabled; add, load
// (byte-identical), delete, exists, list, info with their messages; trigger
// lists by target; the upgrade of older Name/Target types; and the
// dependency searches over stored CREATE nodes (test node classes stand in
// for the statements unit's).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zksdServerDataDict.h"
#include "zksqlNodeStream.h"
#include "zksqlPSMDictionary.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

namespace {

// A stored CREATE node that refers to one table (and one of its columns).
class TzkSqlTestCreateNode : public TzkSqlTestStatement {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestStatement::TzkSqlTestStatement;
  // The name compare ignores ASCII case, so a node stored with "Orders" is found by a search for
  // "orders".
  bool ReferencesTable(const std::string& table) override { return zkSameTextAscii(table, refTable); }
  // Both parts must match: a column of the same name in another table is not a reference, and a
  // node stored without a column matches only an empty column name.
  bool ReferencesColumn(const std::string& table, const std::string& column) override {
    return ReferencesTable(table) && zkSameTextAscii(column, refColumn);
  }
  // Writes the table, then the column, with nothing to tell the two strings apart. LoadFromPSM
  // must read them in this same order, or they change places without an error.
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

// The info is built on the first call and then keeps one address, so SetUp and TearDown register
// and unregister the same object. It links to the parent's info and carries the factory for this
// class.
const TzkSqlNode::TClass& TzkSqlTestCreateNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestCreateNode", &TzkSqlTestStatement::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestCreateNode>);
  return info;
}

const char* const kStoreTables[] = {"$SQL$PROCEDURES", "$SQL$FUNCTIONS", "$SQL$VIEWS", "$SQL$TRIGGERS"};

}  // namespace

// Runs each test against a database of the base fixture, with the one test node class standing for
// every kind of stored object. The session's owner lock is held from SetUp to TearDown, so the
// tests call the database directly without taking it themselves.
class SqlPSMDictionaryTest : public SqlServerTableTest {
 protected:
  // The base comes first, since the session used here is its work. The node class is registered
  // before the kinds are pointed at it.
  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
    zkRegisterPSMClass(TzkSqlTestCreateNode::StaticClassInfo());
    for (int k = 0; k < zkSqlPSMKindCount; ++k)
      zkSetSqlPSMNodeClass(static_cast<TzkSqlPSMKind>(k), &TzkSqlTestCreateNode::StaticClassInfo());
  }
  // The kinds let go of the class before it is unregistered, so no kind is left naming a class the
  // registry no longer has. The base TearDown still runs under the owner lock, which is left last;
  // Session() must therefore still work after it.
  void TearDown() override {
    for (int k = 0; k < zkSqlPSMKindCount; ++k) zkSetSqlPSMNodeClass(static_cast<TzkSqlPSMKind>(k), nullptr);
    zkUnregisterPSMClass(TzkSqlTestCreateNode::StaticClassInfo());
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  // The store belongs to the database's proxy, so a reference from here ends with Reopen and has
  // to be fetched again. Tests that need another mode pass it on their first call, before a proxy
  // in the default mode exists.
  TzkSqlPSMDictionary& Store(TzkSqlPSMDictionaryMode mode = dmDefault) {
    return *zkGetSqlDatabaseProxy(Database(), 1033, mode).GetPSMDictionary();
  }

  // Frees the database (and its proxy with the store), then opens it again.
  void Reopen(uint8_t openMode = zkOpenReadWrite) {
    // Cursors go before the database they were opened on.
    cursors_.clear();
    db_.reset();
    ASSERT_EQ(0, Session().OpenDatabase(db_, "Path", 0, zkShareShared, openMode, nullptr, "/data"));
  }

  // Result 0 means the table is there. The database is asked directly, not through Store(), so the
  // check itself cannot bring a proxy into being and make the tables it looks for.
  bool HasTable(std::string_view name) { return Database().InternalTableExists(name, {}, 0) == 0; }

  // Fills a dictionary of its own from the open table's descriptor, so that callers can go on
  // reading it after the table proxy has gone at the end of this call.
  std::unique_ptr<TzkDataDictionary> DictionaryOf(std::string_view table) {
    auto proxy = zkGetSqlDatabaseProxy(Database(), 1033, dmDefault).OpenTable(nullptr, {}, {}, true, 0, {}, table);
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->Assign(proxy->GetCursor()->GetTableDescriptor());
    return dict;
  }

  // Stores an object of the kind whose node refers to `table`.`column`.
  static void Add(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind, const std::string& name, const std::string& table,
                  const std::string& column = "", const std::string& target = "") {
    // AddBegin checks the name and hands out the stream, the node is written into it, and AddEnd
    // stores the row. The node's fields must be set before WriteNode, which writes them through
    // SaveToPSM.
    std::unique_ptr<TzkMemoryStream> stream = store.AddBegin(kind, name);
    TzkSqlTestCreateNode node(nullptr);
    node.refTable = table;
    node.refColumn = column;
    TzkSqlPSMWriter writer(*stream);
    writer.WriteNode(node);
    // The description is the name widened byte by byte, which is right for the ASCII names used
    // here: "MyProc" gives "about MyProc".
    store.AddEnd(kind, name, target, u"about " + std::u16string(name.begin(), name.end()), stream, u"CREATE ...");
    // A successful AddEnd takes the stream and leaves the caller's pointer null.
    EXPECT_EQ(nullptr, stream);
  }

  // Turns an exception into its text. A call that raises nothing gives "(no exception)", so a
  // missing error shows up as a text mismatch in the caller's check.
  template <class Op>
  static std::string Message(Op&& op) {
    try {
      op();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }
};

TEST_F(SqlPSMDictionaryTest, TheFirstProxyMakesTheFourTablesWithTheirLayoutAndIndexes) {
  TzkSqlPSMDictionary& store = Store();
  for (const char* table : kStoreTables) EXPECT_TRUE(HasTable(table)) << table;
  auto triggers = DictionaryOf("$SQL$TRIGGERS");
  const TzkFieldsDescriptor& fields = *triggers->GetFieldsDescriptor();
  const char* names[] = {"Name", "Target", "Description", "Code", "Source", "Order", "Disabled", "Filler"};
  const TzkFieldType types[] = {zktNullString, zktNullString, zktWideString, zktBlob,
                                zktBlobWideMemo, zktWord32, zktBoolean, zktByteArray};
  // Stops the test on a wrong count, because the loop below indexes the fields by the positions in
  // the two arrays.
  ASSERT_EQ(8, fields.GetFieldCount());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(names[i], fields.GetField(i)->GetName());
    EXPECT_EQ(types[i], fields.GetField(i)->GetFieldType());
  }
  EXPECT_EQ(128, fields.GetField(0)->GetUnits());
  EXPECT_TRUE(fields.GetField(0)->GetRequired());
  EXPECT_TRUE(fields.GetField(1)->GetRequired());
  EXPECT_EQ("Empty spaced for future enhancements", fields.GetField(7)->GetDescription());
  EXPECT_EQ("The SQL source block the trigger was defined with", fields.GetField(4)->GetDescription());
  EXPECT_EQ("Triggers", triggers->GetFilesDescriptor()->GetFile(0)->GetDescription());
  EXPECT_EQ(4, triggers->GetFilesDescriptor()->GetFile(0)->GetInitialSize());
  EXPECT_EQ(1, triggers->GetFilesDescriptor()->GetFile(0)->GetGrowSize());
  EXPECT_GE(triggers->GetIndexNumber("ixTarget"), 0);
  EXPECT_GE(triggers->GetIndexNumber("ixName"), 0);
  EXPECT_EQ("Stored procedures", DictionaryOf("$SQL$VIEWS")->GetFilesDescriptor()->GetFile(0)->GetDescription());
  // A procedure table has three fields fewer than the eight of the trigger table.
  EXPECT_EQ(5, DictionaryOf("$SQL$PROCEDURES")->GetFieldsDescriptor()->GetFieldCount());
  // "ixName" active; the tables do not count as having a primary key.
  for (int k = 0; k < zkSqlPSMKindCount; ++k) {
    TzkSqlTableProxy* table = store.GetTable(static_cast<TzkSqlPSMKind>(k));
    // GetTable gives null for a kind without a usable table, so this must hold before the pointer
    // is used.
    ASSERT_NE(nullptr, table);
    EXPECT_EQ("ixName", table->GetActiveIndexName());
    EXPECT_FALSE(table->HasPrimaryKey());
  }
  // Reopening changes nothing.
  const int64_t id = DictionaryOf("$SQL$TRIGGERS")->GetCurrentID();
  // Frees the store behind the reference taken at the top; it is not used again.
  Reopen();
  // Called for its effect only: a new proxy goes through the check of the four tables again, this
  // time finding them in place.
  Store();
  EXPECT_EQ(id, DictionaryOf("$SQL$TRIGGERS")->GetCurrentID());
}

TEST_F(SqlPSMDictionaryTest, ObjectsAreAddedLoadedListedAndDeletedByNameIgnoringCase) {
  {
    // The inner block ends the lock guard before Reopen frees the store it refers to.
    TzkSqlPSMDictionary& store = Store();
    TzkSqlPSMLockGuard lock(store);
    Add(store, TzkSqlPSMKind::Procedure, "MyProc", "Orders");
    Add(store, TzkSqlPSMKind::Procedure, "Another", "Lines");
    EXPECT_TRUE(store.ProcedureExists("myproc"));
    EXPECT_FALSE(store.FunctionExists("MyProc"));
    // The message names the object as the caller wrote it, "myproc", not as it is stored.
    EXPECT_EQ("Error in ProcedureAddBegin: Procedure already exists: myproc",
              Message([&] { store.ProcedureAddBegin("myproc"); }));
    EXPECT_NE(std::string::npos, Message([&] { store.FunctionAddBegin(""); }).find("Function name cannot be blank"));
    // Code is the CREATE node's bytes.
    TzkMemoryStream expected;
    {
      TzkSqlTestCreateNode node(nullptr);
      node.refTable = "Orders";
      TzkSqlPSMWriter writer(expected);
      writer.WriteNode(node);
    }
    std::unique_ptr<TzkMemoryStream> loaded = store.ProcedureLoad("MYPROC");
    // The sizes must agree before memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(expected.Size(), loaded->Size());
    // The stream comes back rewound, so the reader below starts at the node's first byte.
    EXPECT_EQ(0, loaded->Position());
    EXPECT_EQ(0, std::memcmp(expected.Memory(), loaded->Memory(), static_cast<size_t>(expected.Size())));
    {
      TzkSqlPSMReader reader(*loaded);
      EXPECT_NE(nullptr, reader.ReadNodeAs<TzkSqlTestCreateNode>(nullptr));
    }
    // Hands the loaded stream back to the store. The reader on it has already ended with its
    // block, and the pointer is empty from here on.
    store.ProcedureRelease(std::move(loaded));
    std::u16string source, description;
    ASSERT_TRUE(store.Info(TzkSqlPSMKind::Procedure, "myproc", source, description));
    EXPECT_EQ(u"CREATE ...", source);
    EXPECT_EQ(u"about MyProc", description);
    std::unique_ptr<TStringList> list = store.List(TzkSqlPSMKind::Procedure);
    ASSERT_EQ(2, list->Count());
    // The list is in name order, not in the order of adding: "MyProc" was stored first but comes
    // second.
    EXPECT_EQ("Another", (*list)[0]);
    EXPECT_EQ("MyProc", (*list)[1]);
    store.ProcedureDelete("MYPROC");
    EXPECT_FALSE(store.ProcedureExists("MyProc"));
    EXPECT_NE(std::string::npos, Message([&] { store.ProcedureDelete("MyProc"); }).find("Procedure MyProc was not found"));
    EXPECT_NE(std::string::npos, Message([&] { store.ViewLoad("V"); }).find("Error loading view V"));
  }
  // Stored objects outlive the proxy.
  Reopen();
  TzkSqlPSMDictionary& again = Store();
  TzkSqlPSMLockGuard lockAgain(again);
  EXPECT_TRUE(again.ProcedureExists("another"));
}

TEST_F(SqlPSMDictionaryTest, TriggerListsFollowTheTargetAndLeaveTheNameIndexActive) {
  TzkSqlPSMDictionary& store = Store();
  TzkSqlPSMLockGuard lock(store);
  Add(store, TzkSqlPSMKind::Trigger, "T1", "Orders", "", "Orders");
  Add(store, TzkSqlPSMKind::Trigger, "T2", "Lines", "", "Lines");
  // The target differs from T1's in case only. The search for "ORDERS" must match both and leave
  // out T2, which makes two entries.
  Add(store, TzkSqlPSMKind::Trigger, "T0", "Orders", "", "orders");
  std::unique_ptr<TStringList> list = store.TriggerListForTable("ORDERS");
  ASSERT_EQ(2, list->Count());
  TzkSqlTableProxy& triggers = *store.GetTable(TzkSqlPSMKind::Trigger);
  EXPECT_EQ("ixName", triggers.GetActiveIndexName());
  std::u16string source, description;
  std::string target;
  ASSERT_TRUE(store.Info(TzkSqlPSMKind::Trigger, "t2", source, description, &target));
  EXPECT_EQ("Lines", target);
  // A failure inside the walk (the target index is gone): the name index
  // comes back all the same.
  triggers.DropIndex("ixTarget");
  // The list needs the dropped index, so the call fails, and the next two checks show that lookups
  // by name still work afterwards.
  EXPECT_THROW(store.TriggerListForTable("Orders"), EzkSqlProxyException);
  EXPECT_EQ("ixName", triggers.GetActiveIndexName());
  EXPECT_TRUE(store.TriggerExists("t1"));
}

TEST_F(SqlPSMDictionaryTest, DependencySearchesReadTheStoredNodes) {
  TzkSqlPSMDictionary& store = Store();
  TzkSqlPSMLockGuard lock(store);
  Add(store, TzkSqlPSMKind::Function, "F1", "Orders", "Amount");
  Add(store, TzkSqlPSMKind::View, "V1", "Lines", "Qty");
  // The name works both ways: going in, it is the object to skip; coming out of a successful
  // search, it is the object found. It is therefore cleared before a search that should skip
  // nothing.
  std::string name = "F1";
  // The function referring to the table is the one being dropped: skipped.
  EXPECT_FALSE(store.FindReferencingTable(TzkSqlPSMKind::Function, "orders", name));
  name.clear();
  EXPECT_TRUE(store.FindReferencingTable(TzkSqlPSMKind::Function, "orders", name));
  EXPECT_EQ("F1", name);
  name = "V1";  // a view (one that reads itself) is not its own dependant either
  EXPECT_FALSE(store.FindReferencingTable(TzkSqlPSMKind::View, "LINES", name));
  name.clear();
  EXPECT_TRUE(store.FindReferencingTable(TzkSqlPSMKind::View, "LINES", name));
  EXPECT_EQ("V1", name);
  // Column searches skip nothing.
  EXPECT_TRUE(store.FindReferencingColumn(TzkSqlPSMKind::View, "Lines", "qty", name));
  // V1 refers to Lines.Qty, so the table matches but the column does not.
  EXPECT_FALSE(store.FindReferencingColumn(TzkSqlPSMKind::View, "Lines", "Other", name));
  EXPECT_FALSE(store.FindReferencingTable(TzkSqlPSMKind::Trigger, "Lines", name));
  // A stored node of another class is a class-cast error.
  name.clear();
  // Now the view kind expects a TzkSqlBlock while V1 was stored as a TzkSqlTestCreateNode. The
  // name was cleared so that V1 is read and not skipped; TearDown resets the class.
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::View, &TzkSqlBlock::StaticClassInfo());
  EXPECT_THROW(store.FindReferencingTable(TzkSqlPSMKind::View, "Lines", name), EInvalidCast);
}

TEST_F(SqlPSMDictionaryTest, DisabledAndReadOnlyStoresAnswerWithoutTables) {
  {
    TzkSqlPSMDictionary& store = Store(dmDisabled);
    TzkSqlPSMLockGuard lock(store);
    for (const char* table : kStoreTables) EXPECT_FALSE(HasTable(table)) << table;
    // Without tables, questions get an empty answer (false or a list of no entries), while adding,
    // loading and deleting raise.
    EXPECT_FALSE(store.ProcedureExists("P"));
    EXPECT_EQ(0, store.List(TzkSqlPSMKind::View)->Count());
    EXPECT_EQ(0, store.TriggerListForTable("T")->Count());
    std::string name;
    EXPECT_FALSE(store.FindReferencingTable(TzkSqlPSMKind::Function, "T", name));
    // Caught by hand because the error code is checked as well as the exception's class.
    try {
      store.ProcedureAddBegin("P");
      FAIL() << "no exception";
    } catch (const EzkSqlPSMException& e) {
      EXPECT_EQ(zkErrNotSupported, e.GetErrorCode());
    }
    EXPECT_THROW(store.ViewLoad("V"), EzkSqlPSMException);
    EXPECT_THROW(store.TriggerDelete("T"), EzkSqlPSMException);
  }
  // The store is now asked for in the default mode, so it is the read-only database alone that
  // keeps the tables from being made.
  Reopen(zkOpenReadOnly);
  TzkSqlPSMDictionary& store = Store();
  TzkSqlPSMLockGuard lock(store);
  for (const char* table : kStoreTables) EXPECT_FALSE(HasTable(table)) << table;
  EXPECT_FALSE(store.ProcedureExists("P"));
  // The stream is made here, without AddBegin, to reach AddEnd's own check for a missing table.
  std::unique_ptr<TzkMemoryStream> stream = std::make_unique<TzkMemoryStream>();
  EXPECT_EQ("No stored procedure table exists for this databaset",
            Message([&] { store.AddEnd(TzkSqlPSMKind::Procedure, "P", "", u"", stream, u""); }));
  EXPECT_NE(nullptr, stream);  // a failed add leaves the stream to the caller
  EXPECT_NE(std::string::npos,
            Message([&] { store.TriggerDelete("T"); }).find("No trigger table is available for this database"));
}

TEST_F(SqlPSMDictionaryTest, DatabaseLocalModeMakesKindTwoTables) {
  // The first proxy of this database is made in the database-local mode; the returned store is not
  // needed.
  Store(dmTemporaryDatabase);
  for (const char* table : kStoreTables) {
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    ASSERT_EQ(0, Database().InternalOpenCursor(cursor, table, 0, false, zkShareShared, zkOpenReadOnly, 0, ""))
        << table;
    EXPECT_EQ(2, cursor->Table().Root().Kind()) << table;
  }
}

TEST_F(SqlPSMDictionaryTest, OlderNameTypesAreUpgradedAndRowsKept) {
  // A trigger table of an older layout: ShortString Name and Target.
  TzkServerDataDict dict;
  TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  f.AddField("Name", "", nullptr, zktShortString, 60, 0, true);
  f.AddField("Target", "", nullptr, zktShortString, 60, 0, true);
  f.AddField("Description", "", nullptr, zktWideString, 128, 0, false);
  f.AddField("Code", "", nullptr, zktBlob, 0, 0, false);
  f.AddField("Source", "", nullptr, zktBlobWideMemo, 0, 0, false);
  // Made before the first call of Store(), so the store finds an older table in place and has to
  // upgrade it.
  ASSERT_EQ(0, Database().InternalCreateTable(false, "$SQL$TRIGGERS", 0, &dict, ""));
  {
    // The cursor closes with this block, before the store opens the table and changes its layout.
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    ASSERT_EQ(0, Database().InternalOpenCursor(cursor, "$SQL$TRIGGERS", 0, false, 0, zkOpenReadWrite, 0, ""));
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    // Gives the whole record a defined start; only the two required fields, at positions 0 and 1,
    // are then set.
    f.InitRecord(record.data());
    f.SetFieldAsVariant(record.data(), 0, TzkVariant::FromString("Old"));
    f.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString("Orders"));
    ASSERT_EQ(0, cursor->InternalInsert(false, 7, record.data())) << Parked();
  }
  // A "$SQL$" table without a Name field is left out, not upgraded.
  TzkServerDataDict broken;
  broken.GetFieldsDescriptor()->AddField("Other", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, Database().InternalCreateTable(false, "$SQL$VIEWS", 0, &broken, ""));

  TzkSqlPSMDictionary& store = Store();
  TzkSqlPSMLockGuard lock(store);
  auto upgraded = DictionaryOf("$SQL$TRIGGERS");
  EXPECT_EQ(zktNullString, upgraded->GetFieldsDescriptor()->GetField(0)->GetFieldType());
  EXPECT_EQ(zktNullString, upgraded->GetFieldsDescriptor()->GetField(1)->GetFieldType());
  // The upgrade changes the type but keeps the old length: 60 units, where a newly made table gets
  // 128.
  EXPECT_EQ(60, upgraded->GetFieldsDescriptor()->GetField(0)->GetUnits());
  // The row written before the upgrade is still found, by name and by target, ignoring case in
  // both.
  EXPECT_TRUE(store.TriggerExists("old"));
  EXPECT_EQ(1, store.TriggerListForTable("orders")->Count());
  // The table without a Name field counts as no table for its kind, so lookups answer false, and
  // its single field shows that it was left as it was.
  EXPECT_EQ(nullptr, store.GetTable(TzkSqlPSMKind::View));
  EXPECT_FALSE(store.ViewExists("V"));
  EXPECT_EQ(1, DictionaryOf("$SQL$VIEWS")->GetFieldsDescriptor()->GetFieldCount());
}

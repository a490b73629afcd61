// The SQL database proxy over real server databases on the fault file
// system: the proxy per database, temporary "#" tables across requests,
// table opens and their failure text, secondary databases sharing one
// transaction, transactions, identity, passwords, the dictionary cache and
// the dependent-table search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkllBde.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"
#include "zksrServerSession.h"

namespace {

// Runs the proxy against a main database on /data under the alias "Main", with a second folder
// under "Second". The tests make temporary tables in memory or disk tables, fill them through
// Insert, and read them back through Rows.
class SqlDatabaseProxyTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    // Called in place of the base SetUp, because the aliases have to exist before the database is
    // opened by one of them.
    Start();
    fs_.CreateFolder("/other");
    ASSERT_EQ(0, Session().AddAlias("Main", "/data"));
    ASSERT_EQ(0, Session().AddAlias("Second", "/other"));
    ASSERT_EQ(0, Open(db_, "Main", "Name"));
    // The proxy runs inside an engine entry of the session.
    Session().OwnerLock().Enter();
  }
  void TearDown() override {
    // The meta table test installs hooks that would otherwise outlive it. The lock is left only
    // after the base teardown, since closing the database also closes its proxy.
    zkSetSqlMetaTableHooks(nullptr, nullptr);
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Db() const { return static_cast<TzkServerDatabase&>(*db_); }
  // Finds the proxy or makes it, so the first call in a test fixes its settings. A test that needs
  // some state to be there when the proxy is made has to set it up before that call.
  TzkSqlDatabaseProxy& Proxy() { return zkGetSqlDatabaseProxy(Db(), 1033, dmDefault); }

  // A is field 0, the one that Insert writes and Rows reads. B is never filled.
  static std::unique_ptr<TzkDataDictionary> SmallDictionary() {
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktNullString, 20, 0, false);
    return dict;
  }

  // Appends records with A = each value through the cursor.
  static void Insert(TzkAbstractCursor& cursor, const std::vector<int32_t>& values) {
    // Wraps the cursor only to get a record buffer and field access. The true leaves the cursor
    // with the caller, so it survives the end of this function.
    TzkSqlTableProxy writer(nullptr, "", "w", &cursor, true, zkSqlFormatSettings(1033));
    auto& server = dynamic_cast<TzkServerBaseCursor&>(cursor);
    for (int32_t value : values) {
      // Starts each record afresh, so nothing of the previous one carries over.
      writer.InitRecord();
      (void)writer.GetField(0)->SetValue(TzkVariant::FromInteger(value), false, true);
      ASSERT_EQ(0, server.InternalInsert(false, 7, writer.GetRecordBuffer())) << Parked();
    }
  }

  // The A values of every record, in cursor order.
  static std::vector<int32_t> Rows(TzkSqlTableProxy& proxy) {
    auto& cursor = dynamic_cast<TzkServerBaseCursor&>(*proxy.GetCursor());
    std::vector<int32_t> rows;
    // Goes back to the start first, so the result does not depend on where earlier inserts or
    // reads left the cursor.
    EXPECT_EQ(0, cursor.InternalSetToBegin());
    // Any nonzero code ends the loop, the end of the table as well as an error, so a failing read
    // shows up as missing rows.
    while (cursor.InternalNext(false, proxy.GetRecordBuffer()) == 0) {
      TzkVariant value;
      proxy.GetField(0)->GetValue(nullptr, value);
      rows.push_back(value.AsInteger());
    }
    return rows;
  }

  // A temporary (kind 3) table holding `values`.
  TzkServerObjectPtr<TzkAbstractCursor> TempTable(const std::vector<int32_t>& values) {
    auto cursor = TzkServerTableCursor::CreateTemporary(Db(), 0, *SmallDictionary());
    Insert(*cursor, values);
    // The release gives up the first pointer's hold, so only the returned one frees the cursor.
    return TzkServerObjectPtr<TzkAbstractCursor>(cursor.release());
  }

  void MakeTable(const std::string& name, const std::vector<int32_t>& values = {}) {
    auto dict = SmallDictionary();
    TzkServerRootTable& table = MakeDiskTable(name, *dict);
    // An empty list opens no cursor on the table; the tests that later open a table exclusively
    // make it this way.
    if (!values.empty()) Insert(OpenCursor(table), values);
  }
};

TEST_F(SqlDatabaseProxyTest, OneProxyPerDatabaseWhateverLocaleOrMode) {
  TzkSqlDatabaseProxy& first = zkGetSqlDatabaseProxy(Db(), 1033, dmDefault);
  // Other arguments on purpose: the answer is still the first proxy, with locale 1033 and
  // dmDefault. The locale and mode apply only when a proxy is made.
  TzkSqlDatabaseProxy& second = zkGetSqlDatabaseProxy(Db(), 1031, dmUncached);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(1033u, second.GetLocale());
  EXPECT_EQ(dmDefault, second.GetDictionaryMode());
  auto cursor = TempTable({});
  // A temporary cursor belongs to the database it was made in, so going through the cursor leads
  // to the same proxy.
  EXPECT_EQ(&first, &zkGetSqlDatabaseProxyOfCursor(*cursor, 1040, dmCached));
}

// Table proxies keep a reference to the SQL format settings instead of a
// copy: one object per resolved locale, for the life of the process.
TEST_F(SqlDatabaseProxyTest, SqlFormatSettingsAreOneObjectPerLocale) {
  struct TCase {
    TzkLCID Locale;
    const char* January;
  };
  // 1033 comes again after 1031, so making the German settings must not have changed the English
  // ones.
  for (const TCase& c : {TCase{1033, "January"}, TCase{1031, "Januar"}, TCase{1033, "January"}}) {
    SCOPED_TRACE(c.Locale);
    const TzkFormatSettings& fs = zkSqlFormatSettings(c.Locale);
    EXPECT_EQ(&fs, &zkSqlFormatSettings(c.Locale));
    // Only the month names follow the locale. The separators and the date format are the same for
    // both, although German usage would swap comma and point.
    EXPECT_EQ(c.January, fs.LongMonthNames[0]);
    EXPECT_EQ(',', fs.ThousandSeparator);
    EXPECT_EQ('.', fs.DecimalSeparator);
    EXPECT_EQ('-', fs.DateSeparator);
    EXPECT_EQ("yyyy-mm-dd", fs.ShortDateFormat);
  }
  // The default locale resolves through the thread's.
  EXPECT_EQ(&zkSqlFormatSettings(zkGetThreadLocale()), &zkSqlFormatSettings(LOCALE_USER_DEFAULT));
  // The database proxy's result tables read the proxy's settings.
  const TzkFormatSettings* settings = &Proxy().GetFormatSettings();
  EXPECT_EQ(&zkSqlFormatSettings(1033), settings);
  TzkSqlFieldDefList columns;
  columns.AddEx("A", "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktInt32, 0, 0,
                false);
  auto result = Proxy().CreateResultTable(nullptr, columns);
  // Compares addresses, not contents: the result table must refer to the settings object of the
  // proxy.
  EXPECT_EQ(settings, &result->GetFormatSettings());
}

TEST_F(SqlDatabaseProxyTest, ProxyMadeUnderASnapshotTransactionDisablesTheStore) {
  auto& context = static_cast<TzkServerTransContext&>(*Db().GetTransContext());
  // Has to come before the first call of Proxy in this test, because the mode is settled when the
  // proxy is made. Proxy asks for dmDefault and gets dmDisabled.
  ASSERT_EQ(0, context.InternalStartTransaction(false, true, false, false));
  EXPECT_EQ(dmDisabled, Proxy().GetDictionaryMode());
  ASSERT_EQ(0, context.InternalCommit());
}

TEST_F(SqlDatabaseProxyTest, TemporaryTableMadeByOneRequestIsReadByTheNext) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  proxy.ReplaceTemporaryTable("#t", TempTable({1, 2, 3}));
  EXPECT_TRUE(proxy.TableExists("#t", ""));
  EXPECT_TRUE(proxy.TableExists("#T", ""));
  // Two rounds, because closing the first round's table must free its clone only and leave the
  // stored table for the next request.
  for (int request = 0; request < 2; ++request) {
    auto table = proxy.OpenTable(nullptr, "", "", true, 0, "x", "#t");
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->IsTemporary());
    EXPECT_EQ("x", table->GetAlias());
    EXPECT_NE(proxy.FindTemporaryTable("#t"), table->GetCursor());  // a clone
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Rows(*table));
  }
  // Replacing drops the old table first.
  proxy.ReplaceTemporaryTable("#t", TempTable({9}));
  // One and not two: the name was replaced, not added a second time.
  EXPECT_EQ(1, proxy.TemporaryTableCount());
  EXPECT_EQ((std::vector<int32_t>{9}), Rows(*proxy.OpenTemporaryTable(nullptr, "#t")));
  // A failed request drops all of them; so does ClearAll, which leaves the
  // explicit transaction to the COMMIT or ROLLBACK of a later request.
  proxy.DropTemporaryTables();
  // A missing temporary table gives an empty pointer even though raising is asked for.
  EXPECT_FALSE(proxy.OpenTable(nullptr, "", "", true, 0, "", "#t"));
  proxy.ReplaceTemporaryTable("#u", TempTable({}));
  proxy.SetExplicitTransaction(true);
  proxy.ClearAll();
  EXPECT_EQ(0, proxy.TemporaryTableCount());
  EXPECT_TRUE(proxy.InExplicitTransaction());
  // ClearAll has left the flag set, so the test takes it back itself.
  proxy.SetExplicitTransaction(false);
}

TEST_F(SqlDatabaseProxyTest, UnknownSingleHashNameGivesNilWithoutErrorAndDoubleHashAsksTheServer) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  EXPECT_FALSE(proxy.OpenTable(nullptr, "", "", true, 1, "", "#nothing"));
  EXPECT_FALSE(proxy.TableExists("#nothing", ""));
  // A name with two hashes is looked up in the database itself, so it is missing until the disk
  // table is made in the next step.
  EXPECT_FALSE(proxy.TableExists("##x", ""));
  MakeTable("##x");
  EXPECT_TRUE(proxy.TableExists("##x", ""));
  EXPECT_TRUE(proxy.OpenTable(nullptr, "", "", true, 0, "", "##x"));
  // A missing base table gives nil even when raising is asked for.
  EXPECT_FALSE(proxy.OpenTable(nullptr, "", "", true, 0, "", "Missing"));
}

TEST_F(SqlDatabaseProxyTest, MetaTableNamesAreNeverLookedUpAmongTemporaryTables) {
  // Static because the hooks are lambdas without captures, which can reach no local variable. It
  // is assigned anew on every run, so no cursor of an earlier run is used.
  static TzkServerTableCursor* metaCursor = nullptr;
  metaCursor = &OpenCursor(MakeDiskTable("Meta", *SmallDictionary()));
  zkSetSqlMetaTableHooks(
      [](TzkSqlDatabaseProxy& p, TzkSqlNode* owner, std::string_view name) -> std::unique_ptr<TzkSqlTableProxy> {
        // Null says that the name is not a meta table; the reserved-name hook below has to
        // recognise the same name.
        if (!zkSameTextAscii(name, "#TABLES")) return nullptr;
        return std::make_unique<TzkSqlTableProxy>(owner, "", name, metaCursor, true, p.GetFormatSettings());
      },
      [](std::string_view name) { return zkSameTextAscii(name, "#TABLES"); });
  TzkSqlDatabaseProxy& proxy = Proxy();
  // A temporary table of the same name is put in the way. Comparing the cursors below shows that
  // the meta table wins.
  proxy.ReplaceTemporaryTable("#TABLES", TempTable({1}));
  auto table = proxy.OpenTable(nullptr, "", "", true, 0, "", "#TABLES");
  ASSERT_TRUE(table);
  EXPECT_EQ(metaCursor, table->GetCursor());
  EXPECT_TRUE(proxy.TableExists("#tables", ""));
}

TEST_F(SqlDatabaseProxyTest, SelectIntoHandsTheFilledCursorOverThroughDetach) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  // The false makes the proxy the owner of the cursor, so it would free the cursor when it goes.
  auto result = std::make_unique<TzkSqlTableProxy>(nullptr, "", "result", TempTable({4, 5}).release(), false,
                                                   proxy.GetFormatSettings());
  result->SetDatabaseProxy(&proxy);
  // Detach ends that ownership and the stored entry takes it over. Passing the plain cursor
  // instead would leave the entry pointing at a freed one after the reset below.
  proxy.ReplaceTemporaryTable("#t", TzkServerObjectPtr<TzkAbstractCursor>(result->Detach()));
  result.reset();  // the result proxy goes; the entry and its cursor stay
  auto table = proxy.OpenTable(nullptr, "", "", true, 0, "", "#t");
  ASSERT_TRUE(table);
  EXPECT_EQ((std::vector<int32_t>{4, 5}), Rows(*table));
  // A proxy over the stored cursor itself takes the entry with it.
  auto* stored = proxy.FindTemporaryTable("#t");
  {
    // Owns the stored cursor this time. At the end of the block it frees the cursor, and because
    // it knows the database proxy the entry goes too and is not left dangling.
    TzkSqlTableProxy owner(nullptr, "", "#t", stored, false, proxy.GetFormatSettings());
    owner.SetDatabaseProxy(&proxy);
  }
  EXPECT_FALSE(proxy.TableExists("#t", ""));
}

TEST_F(SqlDatabaseProxyTest, AnAutoIncrementInsertSetsTheLastIdentity) {
  auto dict = SmallDictionary();
  dict->GetFieldsDescriptor()->AddField("Id", "", nullptr, zktAutoInc, 0, 0, false);
  MakeDiskTable("Auto", *dict);
  TzkSqlDatabaseProxy& proxy = Proxy();
  // Open mode 1 allows writing; mode 0 would refuse the insert.
  auto table = proxy.OpenTable(nullptr, "", "", true, 1, "", "Auto");
  ASSERT_TRUE(table);
  for (int32_t expected = 1; expected <= 2; ++expected) {
    table->InitRecord();
    // Goes through the table proxy and not the server cursor as Insert does, because this is the
    // path that passes the new number on to the database proxy. The values are 1 and then 2.
    ASSERT_EQ(0, table->InsertRecord(false)) << Parked();
    TzkVariant value;
    proxy.GetLastIdentity(value);
    EXPECT_EQ(expected, value.AsInteger());
  }
}

TEST_F(SqlDatabaseProxyTest, DeleteAndDropTable) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  // DeleteTable returns the code, while DropTable raises an exception that carries the same one.
  EXPECT_EQ(zkErrTableNotFound, proxy.DeleteTable("#none"));
  try {
    proxy.DropTable("#none");
    FAIL() << "no exception";
  } catch (const EzkSqlDatabaseProxyException& e) {
    EXPECT_EQ(zkErrTableNotFound, e.GetErrorCode());
  }
  proxy.ReplaceTemporaryTable("#t", TempTable({1}));
  // The same call removes a temporary entry here and a table on disk further down; the name
  // decides which.
  EXPECT_EQ(0, proxy.DeleteTable("#t"));
  EXPECT_FALSE(proxy.TableExists("#t", ""));
  MakeTable("Disk");
  EXPECT_EQ(0, proxy.DeleteTable("Disk")) << Parked();
  EXPECT_FALSE(proxy.TableExists("Disk", ""));
}

TEST_F(SqlDatabaseProxyTest, OpenModesAndTheFailureTextOfATableHeldExclusively) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  MakeTable("T");
  {
    // Writer and reader may be open side by side. Both close at the end of the block, without
    // which the exclusive open in mode 2 could not succeed.
    auto writer = proxy.OpenTable(nullptr, "", "", true, 1, "", "T");
    ASSERT_TRUE(writer);
    Insert(*writer->GetCursor(), {1, 2});
    auto reader = proxy.OpenTable(nullptr, "", "", true, 0, "r", "T");
    ASSERT_TRUE(reader);
    EXPECT_EQ("r", reader->GetAlias());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Rows(*reader));
    // Open mode 0 is read-only.
    EXPECT_NE(0, dynamic_cast<TzkServerBaseCursor&>(*reader->GetCursor())
                     .InternalInsert(false, 7, reader->GetRecordBuffer()));
  }
  auto exclusive = proxy.OpenTable(nullptr, "", "", true, 2, "", "T");
  ASSERT_TRUE(exclusive);
  // With raising turned off the refusal is just an empty pointer; the same open with raising
  // turned on gives the exception examined below.
  EXPECT_FALSE(proxy.OpenTable(nullptr, "", "", false, 0, "", "T"));
  try {
    (void)proxy.OpenTable(nullptr, "", "", true, 0, "", "T");
    FAIL() << "no exception";
  } catch (const EzkSqlDatabaseProxyException& e) {
    EXPECT_NE(0, e.GetErrorCode());
    const std::string prefix = "Unable to open cursor on table \"T\". Reason: ";
    // Only the fixed start is compared, because the rest is the reason given for the code. The
    // checks after it make sure that the placeholder was replaced and that the standard text for
    // the code was put in.
    EXPECT_EQ(prefix, e.GetMessageBody().substr(0, prefix.size())) << e.GetMessageBody();
    EXPECT_EQ(std::string::npos, e.Message().find(std::string(zkStdTextPlaceholder))) << e.Message();
    EXPECT_NE(std::string::npos, e.Message().find(e.GetStandardText(e.GetErrorCode()))) << e.Message();
  }
}

TEST_F(SqlDatabaseProxyTest, SecondaryDatabasesByAliasThenPathWithExactCaseCaching) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  // The empty name and the proxy's own alias, in any case, lead back to the proxy itself and open
  // nothing.
  EXPECT_EQ(&proxy, &proxy.GetDatabase(""));
  EXPECT_EQ(&proxy, &proxy.GetDatabase("MAIN"));
  TzkSqlDatabaseProxy& second = proxy.GetDatabase("Second");
  EXPECT_NE(&proxy, &second);
  EXPECT_TRUE(second.OwnsDatabase());
  EXPECT_EQ(&second, &proxy.GetDatabase("Second"));
  EXPECT_EQ(1, proxy.SecondaryDatabaseCount());
  // Another case opens it again (the cache compares exactly).
  EXPECT_NE(&second, &proxy.GetDatabase("SECOND"));
  EXPECT_EQ(2, proxy.SecondaryDatabaseCount());
  // Not an alias: the name is tried as a path.
  TzkSqlDatabaseProxy& byPath = proxy.GetDatabase("/other");
  EXPECT_EQ(3, proxy.SecondaryDatabaseCount());
  // The secondary database works in the transaction context of the main one, which is what lets
  // one commit cover both.
  EXPECT_EQ(Db().GetTransContext(), byPath.ServerTransContext());
  try {
    (void)proxy.GetDatabase("/nowhere");
    FAIL() << "no exception";
  } catch (const EzkSqlDatabaseProxyException& e) {
    EXPECT_NE(0, e.GetErrorCode());
  }
  // Still three: the open that failed above has left no entry in the cache.
  EXPECT_EQ(3, proxy.SecondaryDatabaseCount());
  // Closes the secondary databases, so the references taken above must not be used after this.
  proxy.ClearAll();
  EXPECT_EQ(0, proxy.SecondaryDatabaseCount());
}

TEST_F(SqlDatabaseProxyTest, OneTransactionCommitsOrRollsBackBothDatabases) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  MakeTable("Here");
  TzkSqlDatabaseProxy& second = proxy.GetDatabase("Second");
  {
    auto dict = SmallDictionary();
    TzkServerRootTable* table = nullptr;
    // Made directly in the folder of the second database, since MakeTable works on the main one.
    ASSERT_EQ(0, second.ServerDatabaseRef().Folder()->CreateRootTable("There", "", table, zkRootTableDisk,
                                                                        dict.get(), 0));
  }
  // The rollback round comes first and must leave both tables empty. Only then does the commit
  // round end with exactly one row in each; the other way round, the committed rows would spoil
  // the count for the rollback.
  for (const bool commit : {false, true}) {
    // Started on the main proxy alone, yet it covers the rows written to "There" as well.
    ASSERT_EQ(0, proxy.StartTransaction(false, false));
    auto here = proxy.OpenTable(nullptr, "", "", true, 1, "", "Here");
    auto there = proxy.OpenTable(nullptr, "Second", "", true, 1, "", "There");
    ASSERT_TRUE(here && there);
    Insert(*here->GetCursor(), {1});
    Insert(*there->GetCursor(), {2});
    if (commit)
      proxy.Commit();
    else
      proxy.Rollback();
    const size_t expected = commit ? 1 : 0;
    EXPECT_EQ(expected, Rows(*here).size()) << commit;
    EXPECT_EQ(expected, Rows(*there).size()) << commit;
  }
  // Without a transaction a rollback does nothing; a commit raises.
  proxy.Rollback();
  EXPECT_THROW(proxy.Commit(), EzkSqlDatabaseProxyException);
}

TEST_F(SqlDatabaseProxyTest, StartTransactionWithTakesTheTablesOrStartsASnapshot) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  auto& context = static_cast<TzkServerTransContext&>(*Db().GetTransContext());
  // An array that holds only a null proxy names no table to take, so the call starts a snapshot
  // transaction. With a real table, as further down, it starts an ordinary one.
  TzkSqlTableProxy* none[] = {nullptr};
  ASSERT_EQ(0, proxy.StartTransactionWith(none, 0, false, false));
  ASSERT_TRUE(context.Transaction());
  EXPECT_TRUE(context.Transaction()->IsSnapshot());
  proxy.Commit();
  MakeTable("T");
  auto table = proxy.OpenTable(nullptr, "", "", true, 1, "", "T");
  TzkSqlTableProxy* tables[] = {table.get()};
  ASSERT_EQ(0, proxy.StartTransactionWith(tables, 0, false, false)) << Parked();
  EXPECT_FALSE(context.Transaction()->IsSnapshot());
  proxy.Rollback();
}

TEST_F(SqlDatabaseProxyTest, LastIdentityIsNullAtZero) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  // Starts at 7 so that the null below can only come from the call. An identity of 0 stands for
  // none yet and is reported as null.
  TzkVariant value = TzkVariant::FromInteger(7);
  proxy.GetLastIdentity(value);
  EXPECT_TRUE(value.IsNull());
  proxy.TableInserted(41);
  proxy.GetLastIdentity(value);
  EXPECT_EQ(41, value.AsInteger());
}

TEST_F(SqlDatabaseProxyTest, UserAndSessionPasswords) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  std::string user = "x";
  proxy.GetCurrentUser(user);
  EXPECT_EQ(Session().GetUserName(), user);
  TStringList list;
  // Deliberately unsorted: the session must keep the passwords in the order they were added.
  list.Add("b");
  list.Add("a");
  list.Add("c");
  proxy.AddSessionPasswords(list);
  ASSERT_EQ(3, Session().Passwords().Count());
  EXPECT_EQ("b", Session().Passwords()[0]);
  EXPECT_EQ("a", Session().Passwords()[1]);
  TStringList gone;
  gone.Add("a");
  gone.Add("unknown");  // its code is ignored
  proxy.RemoveSessionPasswords(gone);
  EXPECT_EQ(2, Session().Passwords().Count());
  EXPECT_EQ(0, proxy.ClearSessionPasswords());
  EXPECT_EQ(0, Session().Passwords().Count());
}

// One name must be the part of the other before its first colon, in either order and ignoring
// case. "a:b:c" therefore has the parent "A", while "order" is no parent of "orders:lines" because
// the whole part has to match. Equal names do not count.
TEST(SqlDatabaseProxyNames, ParentTableName) {
  const struct {
    const char* first;
    const char* second;
    bool parent;
  } cases[] = {
      {"orders:lines", "ORDERS", true}, {"orders", "orders:lines", true}, {"orders", "orders", false},
      {"orders:lines", "lines", false}, {"a:b:c", "A", true},             {"order", "orders:lines", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parent, zkIsParentTableName(c.first, c.second)) << c.first << " " << c.second;
}

TEST_F(SqlDatabaseProxyTest, DictionaryCacheCountsUsersAndCachesOnlySuccesses) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  // Without a Begin, both ending the cache and reading from it are assertion failures.
  EXPECT_THROW(proxy.EndDictionaryCache(), EAssertionFailed);
  EXPECT_THROW((void)proxy.GetCachedDictionary("T"), EAssertionFailed);
  proxy.BeginDictionaryCache();
  // A second user, so that one End further down must not yet close the cache.
  proxy.BeginDictionaryCache();
  EXPECT_EQ(nullptr, proxy.GetCachedDictionary("Later"));
  MakeTable("Later");
  TzkDataDictionary* read = proxy.GetCachedDictionary("Later");
  ASSERT_NE(nullptr, read);  // the failure was not cached
  EXPECT_EQ(2, read->GetFieldsDescriptor()->GetFieldCount());
  // Found ignoring case, and as the same object, so the dictionary was not read again.
  EXPECT_EQ(read, proxy.GetCachedDictionary("LATER"));
  // Takes the count from 2 to 1; the cache stays open and gives back the same pointer.
  proxy.EndDictionaryCache();
  EXPECT_EQ(read, proxy.GetCachedDictionary("Later"));
  proxy.EndDictionaryCache();
  EXPECT_EQ(0, proxy.DictionaryCacheUsers());
  EXPECT_THROW(proxy.EndDictionaryCache(), EAssertionFailed);
}

TEST_F(SqlDatabaseProxyTest, DependentTableSearchSkipsTheRoutineStore) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  MakeTable("Orders");
  MakeTable("Lines");
  MakeTable("$SQL$HELD");
  // Opening a "$SQL$" table would raise: it is held exclusively.
  TzkServerObjectPtr<TzkServerTableCursor> held;
  ASSERT_EQ(0, Db().InternalOpenCursor(held, "$SQL$HELD", 0, false, zkShareExclusive, zkOpenReadWrite, 0, ""));
  // Preset so that the empty text below shows that a search without a result clears it.
  std::string name = "x";
  EXPECT_FALSE(proxy.FindDependentTable("Orders", name));
  EXPECT_EQ("", name);
  EXPECT_FALSE(proxy.FindColumnDependentTable("Orders", "A", name));
  // Another table held exclusively is still read (its dictionary, without
  // opening it): it has no constraint on Orders.
  TzkServerObjectPtr<TzkServerTableCursor> lines;
  // Held exclusively for the rest of the test, so a search that opened the table would fail here.
  ASSERT_EQ(0, Db().InternalOpenCursor(lines, "Lines", 0, false, zkShareExclusive, zkOpenReadWrite, 0, ""));
  EXPECT_FALSE(proxy.FindDependentTable("Orders", name));
}

TEST_F(SqlDatabaseProxyTest, TheDatabaseClosesItsProxyAndItsTemporaryTables) {
  TzkSqlDatabaseProxy& proxy = Proxy();
  // Left in place without cleaning up, as is the second database, so closing the database has both
  // to free.
  proxy.ReplaceTemporaryTable("#t", TempTable({1}));
  (void)proxy.GetDatabase("Second");
  db_.reset();  // the extender closes and frees the proxy (sanitizers watch)
}

}  // namespace

#ifndef NDEBUG
namespace {
TEST_F(SqlDatabaseProxyTest, DebugBuildsAssertTheOwnerLockAtEveryEntry) {
  // Fetched while the lock is still held, so only the two calls after Leave run without it.
  TzkSqlDatabaseProxy& proxy = Proxy();
  Session().OwnerLock().Leave();
  EXPECT_THROW((void)proxy.TableExists("T", ""), EAssertionFailed);
  EXPECT_THROW((void)proxy.StartTransaction(false, false), EAssertionFailed);
  // Needed for more than the last check: TearDown leaves the lock once and counts on it being
  // held.
  Session().OwnerLock().Enter();
  EXPECT_FALSE(proxy.TableExists("T", ""));
}
}  // namespace
#endif

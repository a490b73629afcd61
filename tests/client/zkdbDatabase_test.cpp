// The client database and transaction context on the embedded engine:
// path normalisation, alias rules, opening, shared transactions, Exists,
// time-outs, dependencies and attached cursor holders.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zkdbClientTestUtils.h"
#include "zksdDataDictionary.h"

namespace {

// gtest builds a new fixture for each test, so aliases, tables and default objects made in one
// test do not reach the next.
class DatabaseTest : public ClientTest {};

TEST(zkdbDatabasePath, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Outer blanks go first, then one trailing separator, so "/data//" keeps a slash. A lone
  // separator is a root and stays. A letter with a colon gets a backslash: "C:/" is cut to "C:"
  // and completed to "C:\", while "1:" is no drive and stays as it is. Letter case is kept.
  for (const Case& c : {Case{"", ""}, Case{"  /data/hotel/ ", "/data/hotel"}, Case{"/data//", "/data/"},
                        Case{"/", "/"}, Case{"\\", "\\"}, Case{" / ", "/"}, Case{"C:", "C:\\"}, Case{"c:\\", "c:\\"},
                        Case{"C:/", "C:\\"}, Case{"C:\\Hotel\\", "C:\\Hotel"}, Case{"1:", "1:"},
                        Case{"/Data", "/Data"}})
    EXPECT_EQ(c.out, zkNormalizeAliasPath(c.in)) << "[" << c.in << "]";
}

TEST_F(DatabaseTest, AliasNameAndPathExcludeEachOther) {
  auto database = MakeDatabase("/data");
  // A non-empty value in either property empties the other, so a database is found by name or by
  // path but not by both. The name is trimmed as well.
  database->SetAliasName("  Hotel ");
  EXPECT_EQ("Hotel", database->AliasName());
  EXPECT_EQ("", database->AliasPath());
  // The path is normalised when it is set, so the getter returns "/data" without the trailing
  // slash.
  database->SetAliasPath("/data/");
  EXPECT_EQ("/data", database->AliasPath());
  EXPECT_EQ("", database->AliasName());
  // Empty values clear nothing else.
  database->SetAliasName("");
  EXPECT_EQ("/data", database->AliasPath());
  database->SetAliasName("Hotel");
  database->SetAliasPath("");
  EXPECT_EQ("Hotel", database->AliasName());
}

TEST_F(DatabaseTest, CaseChangesWhileOpen) {
  // The alias is added through the engine session, so the client session has to be started first.
  session_->Activate();
  ASSERT_EQ(0u, session_->EngineSession()->AddAlias("Hotel", "/data"));
  // The empty path changes nothing, which leaves the database free to be found by its alias name.
  auto byName = MakeDatabase("");
  byName->SetAliasName("Hotel");
  byName->Activate();
  byName->SetAliasName("HOTEL");  // case only: accepted while open
  EXPECT_EQ("HOTEL", byName->AliasName());
  EXPECT_EQ(TzkComponentState::Started, byName->State());
  EXPECT_THROW(byName->SetAliasName("Other"), EzkDatabaseError);
  auto byPath = MakeDatabase("/data", "Db2");
  byPath->Activate();
  // Normalised, this equals the current path, so it counts as no change and the rule against
  // changes while open does not apply.
  byPath->SetAliasPath("/data/");  // the same path
  EXPECT_EQ(TzkComponentState::Started, byPath->State());
  // Paths compare exactly: another case is another folder.
  try {
    byPath->SetAliasPath("/DATA");
    FAIL();
  } catch (const EzkDatabaseError& e) {
    // The message is built from the component's name, the text and a note that there is no engine
    // code, which marks it as raised on the client side.
    EXPECT_EQ("Zelkor: Db2: " + std::string(SzkMustBeInactive) + " [no error code]", e.Message());
  }
  // The refused assignment must not leave a half-changed database: the old path still stands.
  EXPECT_EQ("/data", byPath->AliasPath());
  EXPECT_THROW(byPath->SetReadOnly(true), EzkDatabaseError);
  EXPECT_THROW(byPath->SetExclusive(true), EzkDatabaseError);
}

TEST_F(DatabaseTest, ActivationNeedsSessionAndAlias) {
  // Given a valid path, so that the missing session is the one thing that can stop it.
  auto orphan = TComponent::Create<TzkDatabase>();
  orphan->SetName("Orphan");
  orphan->SetAliasPath("/data");
  try {
    orphan->Activate();
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ("Zelkor: Orphan: No owning session [no error code]", e.Message());
  }
  // The opposite case: MakeDatabase sets the session, and the empty path leaves neither name nor
  // path.
  auto bare = MakeDatabase("");
  try {
    bare->Activate();
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ("Zelkor: Db: AliasName or AliasPath must be specified [no error code]", e.Message());
  }
  // A transaction context depends on a session in the same way.
  auto context = TComponent::Create<TzkTransContext>();
  EXPECT_THROW(context->Activate(), EzkDatabaseError);
}

TEST_F(DatabaseTest, OpeningBringsUpSessionAndStoppingTheSessionBringsItDown) {
  auto database = MakeDatabase("/data");
  // The modes of a database with default settings, 2 and 1. With read-only and exclusive set, the
  // test below gets 0 and 0.
  EXPECT_EQ(2, database->OpenMode());
  EXPECT_EQ(1, database->ShareMode());
  // The fixture leaves the session inactive, so it is the database that starts it here.
  database->Activate();
  EXPECT_EQ(TzkComponentState::Started, session_->State());
  ASSERT_NE(nullptr, database->EngineDatabase());
  EXPECT_EQ(1, session_->DatabaseCount());
  session_->Deactivate();
  EXPECT_EQ(TzkComponentState::Inactive, database->State());
  // The engine object does not survive the stop, so pointers taken from EngineDatabase() must not
  // be kept across it.
  EXPECT_EQ(nullptr, database->EngineDatabase());
  // An unknown folder leaves the database not started.
  auto missing = MakeDatabase("/missing", "Missing");
  // The session was stopped above, so this call first starts it again and then fails on the
  // folder.
  EXPECT_THROW(missing->Activate(), EzkDatabaseError);
  // Tests for "not started" instead of a particular state, so the state after a failed start is
  // left open.
  EXPECT_NE(TzkComponentState::Started, missing->State());
}

TEST_F(DatabaseTest, ReadOnlyAndExclusiveModes) {
  auto exclusive = MakeDatabase("/data", "Exclusive");
  exclusive->SetExclusive(true);
  exclusive->SetReadOnly(true);
  EXPECT_EQ(0, exclusive->OpenMode());
  EXPECT_EQ(0, exclusive->ShareMode());
  exclusive->Activate();
  auto second = MakeDatabase("/data", "Second");
  // Both databases belong to the same session, so exclusive use also shuts out the session's own
  // second database.
  EXPECT_THROW(second->Activate(), EzkDatabaseError);
  EXPECT_NE(TzkComponentState::Started, second->State());
  // Another folder is not affected.
  auto other = MakeDatabase("/other", "Other");
  EXPECT_NO_THROW(other->Activate());
  exclusive->Deactivate();
  // The same object that was refused before: a failed activation leaves it fit for another try
  // once the folder is free.
  EXPECT_NO_THROW(second->Activate());
}

TEST_F(DatabaseTest, TransactionsAndInTransaction) {
  auto database = MakeDatabase("/data");
  EXPECT_FALSE(database->InTransaction());  // inactive: the engine is not asked
  // Asking about a transaction is allowed while inactive and answers false, but starting one
  // raises.
  EXPECT_THROW(database->StartTransaction(), EzkDatabaseError);
  database->Activate();
  EXPECT_FALSE(database->InTransaction());
  database->StartTransaction();
  EXPECT_TRUE(database->InTransaction());
  database->Commit();
  EXPECT_FALSE(database->InTransaction());
  database->SetFailSafe(true);
  database->StartTransaction(true);
  EXPECT_TRUE(database->InTransaction());
  database->Rollback();
  EXPECT_FALSE(database->InTransaction());
  // The rollback has just ended the transaction, so the engine refuses. Its code must arrive
  // unchanged in the client exception.
  try {
    database->Commit();
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(zkErrNoTransaction, e.GetErrorCode());
  }
}

TEST_F(DatabaseTest, DatabasesOfOneContextShareItsTransaction) {
  auto context = TComponent::Create<TzkTransContext>();
  context->SetSession(session_.get());
  // Made the default before the databases exist, because MakeDatabase names no context and they
  // can get this one just from the session.
  context->SetDefault(true);
  EXPECT_TRUE(context->GetDefault());
  auto first = MakeDatabase("/data", "First");
  auto second = MakeDatabase("/other", "Second");
  EXPECT_EQ(context.get(), first->TransContext());  // the session's default context
  EXPECT_EQ(context.get(), second->TransContext());
  EXPECT_EQ(2, context->DatabaseCount());
  first->Activate();
  second->Activate();
  EXPECT_EQ(TzkComponentState::Started, context->State());
  // Sharing works because both engine databases sit on the same engine context; the folders play
  // no part.
  EXPECT_EQ(context->EngineContext(), first->EngineDatabase()->GetTransContext());
  EXPECT_EQ(context->EngineContext(), second->EngineDatabase()->GetTransContext());
  first->StartTransaction();
  EXPECT_TRUE(second->InTransaction());
  // Either database may end the transaction, whichever of them started it.
  second->Commit();
  EXPECT_FALSE(first->InTransaction());
  second->StartTransaction();
  EXPECT_TRUE(first->InTransaction());
  first->Rollback();
  EXPECT_FALSE(second->InTransaction());
  // A database without the context has a transaction of its own.
  auto alone = MakeDatabase("/data", "Alone");
  // Null takes the database out of the default context. It uses the same folder as the first
  // database, so its separate transaction shows that sharing follows the context.
  alone->SetTransContext(nullptr);
  alone->Activate();
  first->StartTransaction();
  EXPECT_FALSE(alone->InTransaction());
  // Ended here so that the context is destroyed without an open transaction.
  first->Rollback();
  // Destroying the context takes its databases down and they forget it.
  context.reset();
  EXPECT_EQ(TzkComponentState::Inactive, first->State());
  EXPECT_EQ(nullptr, first->TransContext());
  EXPECT_EQ(nullptr, session_->DefaultTransContext());
  // With the context gone, the database can still be started again without one.
  EXPECT_NO_THROW(first->Activate());
}

TEST_F(DatabaseTest, CatalogueCalls) {
  auto database = MakeDatabase("/data");
  try {
    // The database is not started, yet the error concerns the parameter: the null list is checked
    // before the state.
    database->GetTableNames(nullptr);
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(zkErrInvalidParameter, e.GetErrorCode());
  }
  TStringList names;
  try {
    database->GetTableNames(&names);
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ("Zelkor: Db: " + std::string(SzkMustBeStarted) + " [no error code]", e.Message());
  }
  // TableExists looks at the name before the state. An empty name answers false without an
  // exception, a malformed one like " lead" raises the name error, and a valid one gets as far as
  // the state check, which refuses it.
  EXPECT_FALSE(database->TableExists(""));
  try {
    (void)database->TableExists(" lead");
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(zkErrInvalidTableName, e.GetErrorCode());
  }
  EXPECT_THROW((void)database->TableExists("Guests"), EzkDatabaseError);  // not started
}

// Started: the names of the folder's tables, and their existence, as the
// engine database answers them (reserved "$" names are not listed).
TEST_F(DatabaseTest, CatalogueOfAStartedDatabase) {
  auto database = MakeDatabase("/data");
  database->SetActive(true);
  for (const char* name : {"Guests", "Rooms", "$Audit"}) {
    // A table needs a column, so each gets a dictionary of its own with a single field.
    TzkDataDictionary dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    ASSERT_EQ(0, database->EngineDatabase()->CreateTable(false, name, true, 0, &dict, "")) << name;
  }
  TStringList names;
  database->GetTableNames(&names);
  std::vector<std::string> listed;
  for (int i = 0; i < names.Count(); ++i) listed.push_back(names[i]);
  // The order of the names is not part of what is tested, so they are sorted before comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{"Guests", "Rooms"}), listed);
  EXPECT_TRUE(database->TableExists("Guests"));
  // Table names are found regardless of letter case, unlike folder paths.
  EXPECT_TRUE(database->TableExists("rooms"));
  EXPECT_FALSE(database->TableExists("Missing"));
}

TEST_F(DatabaseTest, ExistsMatrix) {
  session_->Activate();
  ASSERT_EQ(0u, session_->EngineSession()->AddAlias("Hotel", "/data"));
  auto orphan = TComponent::Create<TzkDatabase>();
  orphan->SetAliasPath("/data");
  // Without a session the answer is false, where Activate would raise.
  EXPECT_FALSE(orphan->Exists());
  struct Case {
    const char* name;
    const char* path;
    bool exists;
  };
  // In the last case neither name nor path is given, and the answer is still true, although
  // Activate refuses such a database.
  for (const Case& c : {Case{"Hotel", "", true}, Case{"Nowhere", "", false}, Case{"", "/data", true},
                        Case{"", "/missing", false}, Case{"", "", true}}) {
    auto database = MakeDatabase(c.path, "Probe");
    // Set after the path; an empty name leaves the path alone, so each case ends with the one
    // value it means to test.
    database->SetAliasName(c.name);
    EXPECT_EQ(c.exists, database->Exists()) << c.name << c.path;
    // Exists has to find its answer without opening the database.
    EXPECT_EQ(TzkComponentState::Inactive, database->State());
  }
  auto active = MakeDatabase("/data", "Active");
  active->Activate();
  EXPECT_TRUE(active->Exists());
}

TEST_F(DatabaseTest, TimeoutChain) {
  auto context = TComponent::Create<TzkTransContext>();
  context->SetSession(session_.get());
  auto database = MakeDatabase("/data");
  database->SetTransContext(context.get());
  auto orphan = TComponent::Create<TzkDatabase>();
  EXPECT_EQ(10000u, orphan->GetTimeout());  // no session
  EXPECT_EQ(10000u, database->GetTimeout());  // -1 -> session -> 10000
  database->Activate();
  EXPECT_EQ(10000u, database->EngineDatabase()->GetTimeout());
  EXPECT_EQ(10000u, context->EngineContext()->GetTimeout());
  // A change in the session reaches the running engine database and context at once, since both
  // still have -1 and inherit.
  session_->SetTimeout(3000);
  EXPECT_EQ(3000u, session_->EngineSession()->GetTimeout());
  EXPECT_EQ(3000u, database->EngineDatabase()->GetTimeout());
  EXPECT_EQ(3000u, context->EngineContext()->GetTimeout());
  // 0 is a value in its own right; it is -1 that means "inherit".
  database->SetTimeout(0);
  EXPECT_EQ(0u, database->EngineDatabase()->GetTimeout());
  context->SetTimeout(700);
  EXPECT_EQ(700u, context->EngineContext()->GetTimeout());
  // The session falls back to 10000, but the database keeps its 0 and the context its 700, as they
  // no longer inherit.
  session_->SetTimeout(-1);
  EXPECT_EQ(0u, database->EngineDatabase()->GetTimeout());
  EXPECT_EQ(700u, context->EngineContext()->GetTimeout());
  database->SetTimeout(-1);
  // Back at -1, the database asks the session, which is at -1 too, and so ends at 10000.
  EXPECT_EQ(10000u, database->EngineDatabase()->GetTimeout());
}

TEST_F(DatabaseTest, DefaultDatabase) {
  auto first = MakeDatabase("/data", "First");
  auto second = MakeDatabase("/other", "Second");
  first->SetDefault(true);
  EXPECT_TRUE(first->GetDefault());
  second->SetDefault(false);  // not the default: changes nothing
  EXPECT_TRUE(first->GetDefault());
  // The session holds a single default database, so setting it here takes it from the first.
  second->SetDefault(true);
  EXPECT_FALSE(first->GetDefault());
  // Destroying the default leaves the session with none; it does not go back to the first
  // database.
  second.reset();
  EXPECT_EQ(nullptr, session_->DefaultDatabase());
  // While loading, Default waits for the end of loading.
  auto loaded = TComponent::Create<TzkDatabase>();
  loaded->BeginLoading();
  loaded->SetSession(session_.get());
  loaded->SetDefault(true);
  // Although the session is already set, the request is just remembered until EndLoading carries
  // it out.
  EXPECT_FALSE(loaded->GetDefault());
  loaded->EndLoading();
  EXPECT_TRUE(loaded->GetDefault());
}

TEST_F(DatabaseTest, SessionDestroyedFirst) {
  auto database = MakeDatabase("/data");
  auto context = TComponent::Create<TzkTransContext>();
  context->SetSession(session_.get());
  database->SetTransContext(context.get());
  database->Activate();
  ASSERT_EQ(0u, session_->EngineSession()->AddAlias("Hotel", "/other"));
  // This database is made by the session and goes with it, so the pointer must not be used after
  // the reset below.
  TzkDatabase* implicit = session_->OpenDatabase("Hotel");
  ASSERT_NE(nullptr, implicit);
  session_.reset();  // the implicit database goes with it (ASan checks the rest)
  EXPECT_EQ(TzkComponentState::Inactive, database->State());
  EXPECT_EQ(nullptr, database->Session());
  EXPECT_EQ(nullptr, context->Session());
  // The link between database and context is independent of the session and outlives it.
  EXPECT_EQ(context.get(), database->TransContext());
}

// A cursor holder as the dataset layer attaches one.
class FakeHolder : public TzkComponent, public IzkDatabaseCursorHolder {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  explicit FakeHolder(TzkKind kind) : kind_(kind) {}
  TzkKind CursorHolderKind() const override { return kind_; }
  void DatabaseTimeoutChanged() override { ++timeouts; }
  void ReleaseStatement() override { ++released; }
  // The two counters record the calls the database makes, and the tests read them directly.
  int timeouts = 0;
  int released = 0;

 private:
  TzkKind kind_;
};

// The parent record is the one of TzkComponent; the holder interface is no part of this chain.
const TzkClassInfo& FakeHolder::StaticClassInfo() noexcept {
  static const TzkClassInfo info("FakeHolder", &TzkComponent::StaticClassInfo());
  return info;
}

TEST_F(DatabaseTest, AttachedCursorHolders) {
  auto database = MakeDatabase("/data");
  using K = IzkDatabaseCursorHolder::TzkKind;
  auto table = TComponent::Create<FakeHolder>(K::Table);
  auto statement = TComponent::Create<FakeHolder>(K::Statement);
  auto other = TComponent::Create<FakeHolder>(K::Other);
  // Linked before the database is started, so the counts below need no open database.
  for (FakeHolder* holder : {table.get(), statement.get(), other.get()}) database->LinkComponent(holder);
  EXPECT_EQ(3, database->CursorCount());
  EXPECT_EQ(1, database->TableCursorCount());
  EXPECT_EQ(1, database->StatementCursorCount());
  // The index runs within the holders of this kind: linked second of three, the statement is
  // number 0 here.
  EXPECT_EQ(statement.get(), database->StatementCursors(0));
  database->Activate();
  database->SetTimeout(1234);
  // Exactly one call, so starting the database did not itself count as a change of time-out.
  EXPECT_EQ(1, table->timeouts);
  EXPECT_EQ(1, statement->timeouts);
  database->Deactivate();
  // Stopping the database has the statements let go of what they prepared; tables do not get this
  // call.
  EXPECT_EQ(1, statement->released);
  EXPECT_EQ(0, table->released);
  // A destroyed holder removes itself from the database's lists, so no dangling entry is left to
  // notify.
  statement.reset();
  EXPECT_EQ(2, database->CursorCount());
  EXPECT_EQ(0, database->StatementCursorCount());
}

}  // namespace

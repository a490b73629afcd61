// Function resolvers over a real server database: the resolvers each
// routine store makes (children, labels, the hub attached when the proxy
// is made), lookup order (built-ins hide stored routines, a procedure hides
// a function, a deactivated built-in falls through, no database: built-ins
// only), storing and deleting through the store, membership (added twice,
// removed once; child or hub freed first), active lists and the messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zkllSysUtils.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlFunctions.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

namespace {

// A stored routine that answers a constant: stands for the CREATE nodes in
// the lookup tests (the stream holds the procedure flag and the value).
class TzkSqlTestStoredRoutine : public TzkSqlAbstractFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlAbstractFunc::TzkSqlAbstractFunc;
  bool IsProcedure() const override { return procedure; }
  bool IsStoredFunction() const override { return !procedure; }
  void Evaluate(TzkTypedVariantList*, TzkSqlFieldRef&, TzkSqlContext*, TzkVariant& result) override {
    result = TzkVariant::FromInteger(value);
  }
  void Assign(const TzkSqlNode& source) override {
    const auto& s = AssignSource<TzkSqlTestStoredRoutine>(source);
    procedure = s.procedure, value = s.value;
  }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestStoredRoutine>(parent);
    copy->Assign(*this);
    return copy;
  }
  bool Equals(const TzkSqlNode& other) const override { return &other == this; }
  void EmitSQL(TzkWideString& text) const override { text = u"CREATE"; }
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    writer.WriteBoolean(procedure);
    writer.WriteInteger(value);
  }
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    procedure = reader.ReadBoolean();
    value = reader.ReadInteger();
  }
  void Prepare(bool, TzkSqlContext*) override {}
  TzkErrorCode Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

  bool procedure = false;
  int32_t value = 0;
};

const TzkSqlNode::TClass& TzkSqlTestStoredRoutine::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestStoredRoutine", &TzkSqlAbstractFunc::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestStoredRoutine>);
  return info;
}

template <class Op>
std::string Message(Op&& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// The value a found routine answers (released after).
std::string Answer(TzkSqlAbstractFunc* routine) {
  if (!routine) return "none";
  std::string text = routine->ClassName() == std::string_view("TzkSqlTestStoredRoutine")
                         ? (routine->IsProcedure() ? "procedure " : "function ") +
                               std::to_string(static_cast<TzkSqlTestStoredRoutine*>(routine)->value)
                         : "builtin " + std::string(routine->ClassName());
  routine->Release();
  return text;
}

}  // namespace

class SqlResolverTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
    zkRegisterPSMClass(TzkSqlTestStoredRoutine::StaticClassInfo());
  }
  void TearDown() override {
    zkUnregisterPSMClass(TzkSqlTestStoredRoutine::StaticClassInfo());
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  TzkSqlDatabaseProxy& Proxy() { return zkGetSqlDatabaseProxy(Database(), 1033, dmDefault); }
  TzkSqlDatabaseResolvers& Resolvers() { return *zkSqlDatabaseResolvers(Proxy()); }

  void Store(std::string_view name, bool procedure, int32_t value) {
    TzkSqlTestStoredRoutine node(nullptr);
    node.procedure = procedure, node.value = value;
    if (procedure) {
      Resolvers().StoredProcs().StoreProcedure(Proxy(), name, node, u"d", u"CREATE PROCEDURE ...");
    } else {
      Resolvers().StoredProcs().RegisterFunction(Proxy(), name, true, node, u"d", u"CREATE FUNCTION ...");
    }
  }
};

TEST_F(SqlResolverTest, EachStoreMakesItsHubAndResolversWithTheirLabels) {
  TzkSqlDatabaseResolvers& r = Resolvers();
  TzkServerWideResolverHub* global = zkGetServerWideResolverHub();
  ASSERT_EQ(2, r.Hub().ChildCount());
  EXPECT_EQ(global, r.Hub().Child(0));
  EXPECT_EQ(&r.StoredProcs(), r.Hub().Child(1));
  EXPECT_TRUE(r.Triggers().Hubs().empty());
  EXPECT_EQ(&Proxy(), r.StoredProcs().GetDatabase());
  EXPECT_EQ(&Proxy(), r.Triggers().GetDatabase());
  EXPECT_TRUE(r.Hub().IsInitialized());  // attached when the proxy was made
  EXPECT_EQ("TzkBaseResolverHub", r.Hub().Name());
  EXPECT_EQ("Sql Engine", r.Hub().DisplayCategory());

  struct Labels {
    const TzkBaseSqlFunctionResolver* resolver;
    const char* storage;
    const char* description;
    const char* display;
  } labels[] = {
      {&global->Internal(), "InternalStorage", "Zelkor Core", "(Internal)"},
      {&r.StoredProcs(), "StoredProcs", "Stored Procedure Storage", "StoredProcs"},
      {&r.Triggers(), "StoredProcs", "Stored Procedure Storage", "StoredProcs"},
      {global, "ServerWideResolver", "", "SQL Function Resolver"},
  };
  for (const Labels& l : labels) {
    SCOPED_TRACE(l.storage);
    EXPECT_EQ(l.storage, l.resolver->StorageName());
    EXPECT_EQ(l.description, l.resolver->StorageDescription());
    EXPECT_EQ(l.display, l.resolver->DisplayName());
  }
  ASSERT_EQ(1, global->ChildCount());
  EXPECT_EQ(&global->Internal(), global->Child(0));
}

TEST_F(SqlResolverTest, LookupOrderBuiltinsThenProceduresThenFunctions) {
  Store("UPPER", false, 1);
  Store("F", false, 2);
  Store("F", true, 3);
  Store("G", false, 4);
  Store("ABS", false, 5);
  TzkSqlDatabaseProxy* db = &Proxy();

  EXPECT_EQ("builtin TsfUPPER", Answer(zkSqlFindRoutine(db, "UPPER")));  // the stored UPPER is hidden
  EXPECT_EQ("procedure 3", Answer(zkSqlFindRoutine(db, "f")));          // a procedure hides a function
  EXPECT_EQ("function 4", Answer(zkSqlFindRoutine(db, "G")));
  EXPECT_EQ("none", Answer(zkSqlFindRoutine(db, "H")));
  // The column references' lookup is the same.
  EXPECT_EQ(zkSqlFindRoutine(db, "PI"), static_cast<TzkSqlAbstractFunc*>(zkSqlLookupRoutine(db, "PI")));

  // A deactivated built-in falls through to the stored routine.
  TzkInternalSqlFunctionResolver& internal = zkGetServerWideResolverHub()->Internal();
  internal.FindEntry("ABS")->SetActive(false);
  EXPECT_EQ("function 5", Answer(zkSqlFindRoutine(db, "ABS")));
  EXPECT_EQ("none", Answer(zkSqlFindRoutine(nullptr, "ABS")));
  internal.ActivateAll();
  EXPECT_EQ("builtin TsfABS", Answer(zkSqlFindRoutine(db, "ABS")));

  // No database: built-ins only.
  EXPECT_EQ("none", Answer(zkSqlFindRoutine(nullptr, "G")));
  EXPECT_EQ("builtin TsfPI", Answer(zkSqlFindRoutine(nullptr, "PI")));

  // Loading: procedure first; a missing name when not silent.
  auto routine = Resolvers().StoredProcs().LoadRoutine(*db, "F", false);
  EXPECT_TRUE(routine->IsProcedure());
  EXPECT_EQ("A stored procedure with the name X does not exist",
            Message([&] { (void)Resolvers().StoredProcs().LoadRoutine(*db, "X", false); }));
  EXPECT_EQ(nullptr, Resolvers().StoredProcs().LoadRoutine(*db, "X", true));

  // Deleting through the store.
  Resolvers().StoredProcs().DeleteProcedure(*db, "F");
  EXPECT_EQ("function 2", Answer(zkSqlFindRoutine(db, "F")));
  Resolvers().StoredProcs().UnregisterFunction(db, "F");
  EXPECT_EQ("none", Answer(zkSqlFindRoutine(db, "F")));
  // Storing an existing name fails in the store and keeps the row.
  EXPECT_NE("(no exception)", Message([&] { Store("G", false, 9); }));
  EXPECT_EQ("function 4", Answer(zkSqlFindRoutine(db, "G")));
}

TEST_F(SqlResolverTest, ActiveListsAndUnregisterMessages) {
  TzkInternalSqlFunctionResolver& internal = zkGetServerWideResolverHub()->Internal();
  TStringList list;
  internal.FindEntry("COS")->SetActive(false);
  internal.GetActiveList(list);
  ASSERT_EQ(44, list.Count());
  EXPECT_EQ("ABS=1", list[0]);  // name order
  EXPECT_EQ("COS=0", list[list.IndexOfName("COS")]);
  list.Clear();
  list.Add("SIN=1");
  list.Add("COS=1");
  internal.SetActiveList(list);
  EXPECT_TRUE(internal.FindEntry("COS")->Active());
  EXPECT_FALSE(internal.FindEntry("ABS")->Active());
  internal.ActivateAll();
  EXPECT_EQ("Function NOPE does not exist", Message([&] { internal.UnregisterFunction(nullptr, u"NOPE"); }));
  std::u16string name;
  EXPECT_EQ(0, internal.FindEntry("PI")->GetName(name));
  EXPECT_EQ(u"PI", name);
  EXPECT_STREQ("{01BE2275-F8E8-46D2-8E02-B4BB162360FF}", zkSqlFunctionEntryInterfaceId);
}

TEST(SqlResolverMembership, AddedTwiceRemovedOnceAndEitherSideFreedFirst) {
  TzkSqlStarted sql;
  auto hubA = TComponent::Create<TzkDatabaseResolverHub>();
  auto hubB = TComponent::Create<TzkDatabaseResolverHub>();
  auto child = TComponent::Create<TzkStoredProcsResolver>();
  ASSERT_EQ(1, hubA->ChildCount());  // the server-wide hub

  hubA->AddResolver(child.get());
  hubA->AddResolver(child.get());
  EXPECT_EQ(2, hubA->ChildCount());
  EXPECT_EQ(1u, child->Hubs().size());
  hubA->RemoveResolver(child.get());
  EXPECT_EQ(1, hubA->ChildCount());
  EXPECT_TRUE(child->Hubs().empty());
  EXPECT_THROW(hubA->RemoveResolver(child.get()), Exception);

  // A child freed first leaves both its hubs.
  hubA->AddResolver(child.get());
  hubB->AddResolver(child.get());
  EXPECT_EQ(2u, child->Hubs().size());
  child.reset();
  EXPECT_EQ(1, hubA->ChildCount());
  EXPECT_EQ(1, hubB->ChildCount());

  // A hub freed first removes its children without freeing them.
  auto survivor = TComponent::Create<TzkStoredProcsResolver>();
  hubA->AddResolver(survivor.get());
  hubA.reset();
  EXPECT_TRUE(survivor->Hubs().empty());
  hubB->AddResolver(survivor.get());
  EXPECT_EQ(2, hubB->ChildCount());

  // The server-wide hub freed before a database hub leaves it too.
  EXPECT_EQ(zkGetServerWideResolverHub(), hubB->Child(0));
}

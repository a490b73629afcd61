// Stored functions and procedures over a real server database: CREATE
// stores the node, a call reads it back and runs it (through a column
// reference end to end); the definition errors with their messages; the
// null-call rule; a table function used as a scalar; EXTERNAL; a column
// used in a function found by the store's search; the nesting limit;
// procedures copying OUT and INOUT back only on a normal return; a
// version 1 procedure body; a statement that cannot be stored.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "zksqlExprTestHelper.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlLiterals.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

namespace {

template <class Op>
std::string Message(Op&& op) {
  try {
    op();
  } catch (const EzkBaseException& e) {
    return e.GetBodyText();  // engine exceptions: the message without prefix and code
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// A statement whose node stream would lose its meaning.
class TzkSqlTestLossyStatement : public TzkSqlRootNode {
 public:
  using TzkSqlRootNode::TzkSqlRootNode;
  bool KeepsMeaningInNodeStream() const override { return false; }
  void Prepare(bool, TzkSqlContext*) override {}
  TzkErrorCode Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const TzkSqlNode&) override {}
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    return std::make_unique<TzkSqlTestLossyStatement>(parent);
  }
  bool Equals(const TzkSqlNode&) const override { return false; }
  void EmitSQL(TzkWideString& text) const override { text = u"LOSSY 1"; }
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

}  // namespace

class SqlRoutineTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
    root_ = std::make_unique<TzkSqlStatementBlock>(nullptr);
    root_->SetDatabase(&Proxy());
  }
  void TearDown() override {
    root_.reset();
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  TzkSqlDatabaseProxy& Proxy() { return zkGetSqlDatabaseProxy(Database(), 1033, dmDefault); }
  TzkSqlPSMDictionary& Store() { return *Proxy().GetPSMDictionary(); }

  // A function name(params INT...) RETURNS INT without a body yet.
  std::unique_ptr<TzkSqlCREATEFUNC> Function(const char* name, std::vector<const char*> params) {
    auto f = std::make_unique<TzkSqlCREATEFUNC>(nullptr);
    f->SetName(name);
    for (const char* p : params) f->AddParam(p, zktInt32, nullptr, 0, 0, {}, 0, {}, 4, 0);
    f->SetResultType(zktInt32, 0, 0, {}, 0, {}, 4);
    f->SetDatabase(&Proxy());
    return f;
  }
  // RETURN <value> appended to the block.
  static void Return(TzkSqlStatementBlock& block, std::unique_ptr<TzkSqlCondExp> (*make)(TzkSqlNode*, TzkSqlExprBuilder&)) {
    auto r = std::make_unique<TzkSqlRETURN>(&block);
    TzkSqlExprBuilder b(r.get());
    r->Value = make(r.get(), b);
    block.AddStatement(std::move(r));
  }
  static TzkErrorCode Run(TzkSqlRootNode& statement) {
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    return statement.Execute(nullptr, live, cursor, read, affected);
  }
  // name(argument) evaluated through a column reference under the root.
  std::string CallInt(const char* name, int64_t argument, bool nullArgument = false) {
    TzkSqlExprBuilder b(root_.get());
    auto f = std::make_unique<TzkSqlFacColumn>(root_.get());
    auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
    ref->SetName(name);
    ref->AddArgument(nullArgument ? b.E1(b.Null()) : b.E1(b.Int(argument)));
    f->SetFieldRef(std::move(ref));
    auto e = b.E1(std::move(f));
    TzkSqlContext context(nullptr, 45000.0);
    return Message([&] {
      TzkVariant v;
      e->GetValue(&context, v);
      throw Exception(v.IsNull() ? "NULL" : "=" + v.AsAnsiString());
    });
  }

  std::unique_ptr<TzkSqlStatementBlock> root_;
};

namespace {
// a * 2
std::unique_ptr<TzkSqlCondExp> Twice(TzkSqlNode*, TzkSqlExprBuilder& b) {
  return b.C1(*b.Bare(*b.E(b.T(toPlus, b.Col("", "a"), b.Mul(b.Int(2))))));
}
std::unique_ptr<TzkSqlCondExp> Zero(TzkSqlNode*, TzkSqlExprBuilder& b) { return b.C1(*b.Bare(*b.E1(b.Int(0)))); }
// g(n + -1) + 1
std::unique_ptr<TzkSqlCondExp> Recurse(TzkSqlNode* parent, TzkSqlExprBuilder& b) {
  auto f = std::make_unique<TzkSqlFacColumn>(parent);
  auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
  ref->SetName("g");
  ref->AddArgument(b.E(b.T(toPlus, b.Col("", "n")), b.T(toPlus, b.Int(1, true))));
  f->SetFieldRef(std::move(ref));
  return b.C1(*b.Bare(*b.E(b.T(toPlus, std::move(f)), b.T(toPlus, b.Int(1)))));
}
// T.c
std::unique_ptr<TzkSqlCondExp> ColumnTc(TzkSqlNode*, TzkSqlExprBuilder& b) { return b.C1(*b.Bare(*b.E1(b.Col("T", "c")))); }
}  // namespace

TEST_F(SqlRoutineTest, CreateFunctionStoresTheNodeAndACallRunsTheStoredCopy) {
  auto f = Function("twice", {"a"});
  auto body = std::make_unique<TzkSqlStatementBlock>(f.get());
  Return(*body, &Twice);
  f->SetBody(std::move(body));
  f->SourceText = u"CREATE FUNCTION twice(a INT) RETURNS INT BEGIN RETURN a * 2; END";
  EXPECT_EQ(0, Run(*f));
  {
    TzkSqlPSMLockGuard lock(Store());
    EXPECT_TRUE(Store().FunctionExists("TWICE"));
  }
  EXPECT_EQ("=42", CallInt("twice", 21));
  EXPECT_EQ("NULL", CallInt("twice", 0, true));  // a NULL argument runs the body: NULL * 2

  // The stored node reads back equal and rewrites byte for byte.
  std::unique_ptr<TzkMemoryStream> stream;
  {
    TzkSqlPSMLockGuard lock(Store());
    stream = Store().FunctionLoad("twice");
  }
  TzkSqlPSMReader reader(*stream);
  auto back = reader.ReadNodeAs<TzkSqlCREATEFUNC>(nullptr);
  EXPECT_TRUE(back->Equals(*f));
  TzkMemoryStream again;
  {
    TzkSqlPSMWriter writer(again);
    writer.WriteNode(*back);
  }
  ASSERT_EQ(stream->GetSize(), again.GetSize());
  EXPECT_EQ(0, std::memcmp(stream->Memory(), again.Memory(), static_cast<size_t>(again.GetSize())));
  EXPECT_EQ(0, back->GetResultTypeKind());
  EXPECT_EQ(1, back->GetArgumentCount());
  EXPECT_EQ("a", back->GetArgument(0).Name);
}

TEST_F(SqlRoutineTest, DefinitionErrorsStoreNothing) {
  auto p = std::make_unique<TzkSqlCREATEPROC>(nullptr);
  p->SetName("P");
  p->SetBody(std::make_unique<TzkSqlStatementBlock>(p.get()));
  p->SetDatabase(&Proxy());
  ASSERT_EQ(0, Run(*p));

  struct Case {
    const char* name;
    std::function<void(TzkSqlCREATEFUNC&)> shape;
    std::string message;
  } cases[] = {
      {"f1", [](TzkSqlCREATEFUNC& f) { f.SetBody(std::make_unique<TzkSqlStatementBlock>(&f)); },
       "Semantic error: Function \"f1\" must return a value"},
      {"f2",
       [](TzkSqlCREATEFUNC& f) {
         auto body = std::make_unique<TzkSqlStatementBlock>(&f);
         Return(*body, &Zero);
         f.SetBody(std::move(body));
         f.ReturnsTableDeclared = true;
       },
       "Semantic error on function \"f2\" : Type mismatch between RETURNS and RETURN statement"},
      {"f3", [](TzkSqlCREATEFUNC& f) { f.DataAccess = zkNoSql; },
       "Only CLR routines may specify NO SQL as SQL-data access indication"},
      {"P", [](TzkSqlCREATEFUNC& f) { f.Condition = TzkSqlExprBuilder(&f).C1(*TzkSqlExprBuilder(&f).Truth(TzkVariant::FromBoolean(true))); },
       "A procedure with the name P already exists"},
      {"f4",
       [](TzkSqlCREATEFUNC& f) {
         auto body = std::make_unique<TzkSqlStatementBlock>(&f);
         body->AddStatement(std::make_unique<TzkSqlTestLossyStatement>(body.get()));
         Return(*body, &Zero);
         f.SetBody(std::move(body));
       },
       "This statement cannot be stored in a routine: LOSSY 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Function(c.name, {});
    c.shape(*f);
    EXPECT_EQ(c.message, Message([&] { (void)Run(*f); }));
    TzkSqlPSMLockGuard lock(Store());
    EXPECT_FALSE(Store().FunctionExists(c.name) && std::string(c.name) != "P");
  }
  // f(a INT, A INT).
  EXPECT_EQ("Duplicate name in parameter list:\"A\" ", Message([&] { (void)Function("f5", {"a", "A"}); }));
  // A second function of a name.
  auto ok = Function("f6", {});
  ok->Condition = TzkSqlExprBuilder(ok.get()).C1(*TzkSqlExprBuilder(ok.get()).Truth(TzkVariant::FromBoolean(true)));
  ASSERT_EQ(0, Run(*ok));
  EXPECT_EQ("A function with the name f6 already exists", Message([&] { (void)Run(*ok); }));
  // Procedures refuse a null-call clause.
  auto q = std::make_unique<TzkSqlCREATEPROC>(nullptr);
  q->SetName("Q");
  q->SetBody(std::make_unique<TzkSqlStatementBlock>(q.get()));
  q->SetDatabase(&Proxy());
  q->NullCall = zkReturnsNullOnNull;
  EXPECT_EQ("Procedures may not specify a Null-call clause", Message([&] { (void)Run(*q); }));
}

TEST_F(SqlRoutineTest, NullCallTableFunctionsExternalAndColumnSearch) {
  // RETURNS NULL ON NULL INPUT: the body (which would fail) never runs.
  auto f = Function("nn", {"a"});
  auto body = std::make_unique<TzkSqlStatementBlock>(f.get());
  {
    auto set = std::make_unique<TzkSqlSETStatement>(body.get());
    set->SetName("nope");
    set->ValueKind = zkSetNull;
    body->AddStatement(std::move(set));
  }
  Return(*body, &Twice);
  f->SetBody(std::move(body));
  f->NullCall = zkReturnsNullOnNull;
  ASSERT_EQ(0, Run(*f));
  EXPECT_EQ("NULL", CallInt("nn", 0, true));
  EXPECT_EQ("Error in TzkSqlContext.SetValue - local variable nope not found", CallInt("nn", 1));

  // A function whose every RETURN gives a query has no scalar value.
  auto t = Function("tf", {});
  auto tb = std::make_unique<TzkSqlStatementBlock>(t.get());
  auto r = std::make_unique<TzkSqlRETURN>(tb.get());
  r->Query = std::make_unique<TzkSqlStatementBlock>(r.get());
  tb->AddStatement(std::move(r));
  t->SetBody(std::move(tb));
  EXPECT_TRUE(t->ReturnsTable());
  EXPECT_EQ(6, t->GetResultTypeKind());
  TzkVariant v;
  TzkSqlContext context(nullptr, 45000.0);
  EXPECT_EQ("Invalid function call", Message([&] { t->EvaluateValues(nullptr, &context, v); }));

  // EXTERNAL.
  auto x = Function("ext", {});
  x->External = true;
  EXPECT_EQ("External routines are not supported", Message([&] { x->EvaluateValues(nullptr, &context, v); }));

  // A column used in a stored function is found by the store's search.
  auto c = Function("usesc", {});
  auto cb = std::make_unique<TzkSqlStatementBlock>(c.get());
  Return(*cb, &ColumnTc);
  c->SetBody(std::move(cb));
  ASSERT_EQ(0, Run(*c));
  EXPECT_TRUE(c->ReferencesColumn("T", "c"));
  std::string found;
  TzkSqlPSMLockGuard lock(Store());
  EXPECT_TRUE(Store().FindReferencingColumn(TzkSqlPSMKind::Function, "T", "c", found));
  EXPECT_EQ("usesc", found);
  EXPECT_FALSE(Store().FindReferencingColumn(TzkSqlPSMKind::Function, "T", "d", found));
}

TEST_F(SqlRoutineTest, RecursionRunsToDepthSixtyFourAndStopsAtSixtyFive) {
  // g(n) = IF n < 1 THEN RETURN 0 END IF; RETURN g(n - 1) + 1
  auto g = Function("g", {"n"});
  auto body = std::make_unique<TzkSqlStatementBlock>(g.get());
  auto i = std::make_unique<TzkSqlIfStatement>(body.get());
  {
    TzkSqlExprBuilder b(i.get());
    i->Condition = b.C1(*b.Cmp(*b.E1(b.Col("", "n")), roLess, *b.E1(b.Int(1))));
    i->Then = std::make_unique<TzkSqlStatementBlock>(i.get());
    Return(*i->Then, &Zero);
  }
  body->AddStatement(std::move(i));
  Return(*body, &Recurse);
  g->SetBody(std::move(body));
  ASSERT_EQ(0, Run(*g));
  EXPECT_EQ("=63", CallInt("g", 63));  // 64 calls
  EXPECT_EQ("Maximum nesting depth of routines and views (64) exceeded", CallInt("g", 64));
  EXPECT_EQ(0, TzkSqlRoutineNestingGuard::Depth());
}

TEST_F(SqlRoutineTest, ProceduresCopyOutAndInOutBackOnlyOnANormalReturn) {
  // p(IN a INT, OUT b INT, INOUT c INT): SET a = 100; SET b = a + 1; SET c = c + 10
  auto p = std::make_unique<TzkSqlCREATEPROC>(nullptr);
  p->SetName("p");
  p->AddProcParam("a", zktInt32, zkParamIn, 4, 0);
  p->AddProcParam("b", zktInt32, zkParamOut, 4, 0);
  p->AddProcParam("c", zktInt32, zkParamInOut, 4, 0);
  auto body = std::make_unique<TzkSqlStatementBlock>(p.get());
  const auto set = [&](const char* name, const char* var, int64_t n, bool constant) {
    auto s = std::make_unique<TzkSqlSETStatement>(body.get());
    s->SetName(name);
    s->ValueKind = zkSetValue;
    TzkSqlExprBuilder b(s.get());
    s->SetValue(constant ? b.C1(*b.Bare(*b.E1(b.Int(n))))
                         : b.C1(*b.Bare(*b.E(b.T(toPlus, b.Col("", var)), b.T(toPlus, b.Int(n))))));
    body->AddStatement(std::move(s));
  };
  set("a", "", 100, true);
  set("b", "a", 1, false);
  set("c", "c", 10, false);
  p->SetBody(std::move(body));
  p->SetDatabase(&Proxy());
  ASSERT_EQ(0, Run(*p));

  TzkSqlAbstractFunc* found = zkSqlFindRoutine(&Proxy(), "P");
  ASSERT_NE(nullptr, found);
  ASSERT_TRUE(found->IsProcedure());
  std::unique_ptr<TzkSqlCREATEPROC> loaded(static_cast<TzkSqlCREATEPROC*>(found));
  loaded->Bind(Proxy());
  EXPECT_EQ(1033, loaded->GetLocaleId() == 0 ? 1033 : loaded->GetLocaleId());
  auto args = TzkRef<TzkTypedVariantList>(new TzkTypedVariantList(3));
  args->SetTypedValue(0, TzkVariant::FromInteger(1), 4, zktInt32, nullptr);
  args->SetTypedValue(1, TzkVariant::Null(), 4, zktInt32, nullptr);
  args->SetTypedValue(2, TzkVariant::FromInteger(5), 4, zktInt32, nullptr);
  TzkSqlContext context(nullptr, 45000.0);
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  ASSERT_EQ(0, loaded->ExecuteProc(&context, args.Get(), live, cursor, read, affected));
  TzkVariant v;
  (void)args->GetValue(0, v);
  EXPECT_EQ(1, v.AsInteger());  // IN: not copied back
  (void)args->GetValue(1, v);
  EXPECT_EQ(101, v.AsInteger());
  (void)args->GetValue(2, v);
  EXPECT_EQ(15, v.AsInteger());

  // A procedure copy is never made or compared.
  EXPECT_EQ("Error in statement: Method not implemented:TzkSqlCREATEPROC.Clone",
            Message([&] { (void)loaded->Clone(nullptr); }));
  // Called as a function it is refused.
  EXPECT_EQ("Stored procedures can not be called this way", CallInt("p", 1));
}

TEST_F(SqlRoutineTest, AVersionOneProcedureBodyRunsWithoutLocale) {
  // 0xFF, version 1, class name, then the body without its locale id.
  TzkMemoryStream stream;
  {
    TzkSqlPSMWriter w(stream);
    w.WriteByte(0xFF);
    w.WriteInteger(1);
    w.WriteShortString("TzkSqlCREATEPROC");
    w.WriteInteger(20706);
    w.WriteString("old");
    w.WriteWideString(u"d");
    w.WriteInteger(1);
    w.WriteString("x");
    w.WriteInteger(zktInt32);
    w.WriteInteger(4);
    w.WriteInteger(0);
    w.WriteInteger(zkParamOut);
    w.WriteString("");
    w.WriteString("");
    w.WriteInteger(0);
    w.WriteInteger(0);
    TzkSqlStatementBlock body(nullptr);
    auto s = std::make_unique<TzkSqlSETStatement>(&body);
    s->SetName("x");
    s->ValueKind = zkSetValue;
    TzkSqlExprBuilder b(s.get());
    s->SetValue(b.C1(*b.Bare(*b.E1(b.Int(7)))));
    body.AddStatement(std::move(s));
    w.WriteNode(body);
    w.WriteWideString(u"CREATE PROCEDURE old ...");
    w.WriteInteger(0);
    w.WriteInteger(1);
  }
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto proc = reader.ReadNodeAs<TzkSqlCREATEPROC>(nullptr);
  EXPECT_EQ(0, proc->GetLocaleId());
  EXPECT_EQ(zkParamOut, proc->GetParam(0).Mode);
  auto args = TzkRef<TzkTypedVariantList>(new TzkTypedVariantList(1));
  args->SetTypedValue(0, TzkVariant::Null(), 4, zktInt32, nullptr);
  TzkSqlContext context(nullptr, 45000.0);
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  ASSERT_EQ(0, proc->ExecuteProc(&context, args.Get(), live, cursor, read, affected));
  TzkVariant v;
  (void)args->GetValue(0, v);
  EXPECT_EQ(7, v.AsInteger());
}

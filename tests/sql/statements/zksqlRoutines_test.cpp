// Stored functions and procedures over a real server database: CREATE
// stores the node, a call reads it back and runs it (through a column
// reference end to end); the definition errors with their messages; the
// null-call rule; a table function used as a scalar; EXTERNAL; a column
// used in a function found by the store's search; the nesting limit;
// procedures copying OUT and INOUT back only on a normal return; a
// version 1 procedure body; a statement that cannot be stored.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlLiterals.h"
#include "zksqlMetaRoutineTables.h"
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
  // name(argument) built from SQL text, evaluated through a column
  // reference under the root.
  std::string CallInt(const char* name, int64_t argument, bool nullArgument = false) {
    auto e = t_.CopyExpr(std::string(name) + "(" + (nullArgument ? "NULL" : std::to_string(argument)) + ")",
                         root_.get());
    TzkSqlContext context(nullptr, 45000.0);
    return Message([&] {
      TzkVariant v;
      e->GetValue(&context, v);
      throw Exception(v.IsNull() ? "NULL" : "=" + v.AsAnsiString());
    });
  }

  // The CREATE statement of SQL text `text` as the builder makes it, bound
  // to the database (it stays in the built block: procedures have no copy).
  template <class T>
  T& Create(const std::string& text) {
    TzkSqlBlock& block = t_.Build(text);
    if (block.GetStatementCount() != 1) throw Exception(text + " builds no statement");
    auto* statement = dynamic_cast<T*>(block.GetStatement(0));
    if (!statement) throw Exception(text + " builds " + std::string(block.GetStatement(0)->ClassName()));
    statement->SetDatabase(&Proxy());
    return *statement;
  }

  TzkSqlTextTrees t_;
  std::unique_ptr<TzkSqlStatementBlock> root_;
};

namespace {
// a * 2
std::unique_ptr<TzkSqlCondExp> Twice(TzkSqlNode*, TzkSqlExprBuilder& b) {
  return b.C1(*b.Bare(*b.E(b.T(toPlus, b.Col("", "a"), b.Mul(b.Int(2))))));
}
std::unique_ptr<TzkSqlCondExp> Zero(TzkSqlNode*, TzkSqlExprBuilder& b) { return b.C1(*b.Bare(*b.E1(b.Int(0)))); }
}  // namespace

TEST_F(SqlRoutineTest, CreateFunctionStoresTheNodeAndACallRunsTheStoredCopy) {
  auto* f = &Create<TzkSqlCREATEFUNC>("CREATE FUNCTION twice(a INT) RETURNS INT BEGIN RETURN a * 2; END");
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
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE P() LOGMESSAGE('p')")));

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"f1", "CREATE FUNCTION f1() RETURNS INT BEGIN LOGMESSAGE('f1'); END",
       "Semantic error: Function \"f1\" must return a value"},
      {"f2", "CREATE FUNCTION f2() RETURNS TABLE BEGIN RETURN 0; END",
       "Semantic error on function \"f2\" : Type mismatch between RETURNS and RETURN statement"},
      {"f3", "CREATE FUNCTION f3() RETURNS INT NO SQL RETURN 0",
       "Only CLR routines may specify NO SQL as SQL-data access indication"},
      {"P", "CREATE FUNCTION P() RETURNS INT RETURN TRUE", "A procedure with the name P already exists"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto& f = Create<TzkSqlCREATEFUNC>(c.text);
    EXPECT_EQ(c.message, Message([&] { (void)Run(f); }));
    TzkSqlPSMLockGuard lock(Store());
    EXPECT_FALSE(Store().FunctionExists(c.name) && std::string(c.name) != "P");
  }
  // A body statement whose stream would lose its meaning: a test node, as
  // no statement the dialect writes has it inside a routine body.
  {
    auto f = Function("f4", {});
    auto body = std::make_unique<TzkSqlStatementBlock>(f.get());
    body->AddStatement(std::make_unique<TzkSqlTestLossyStatement>(body.get()));
    Return(*body, &Zero);
    f->SetBody(std::move(body));
    EXPECT_EQ("This statement cannot be stored in a routine: LOSSY 1", Message([&] { (void)Run(*f); }));
    TzkSqlPSMLockGuard lock(Store());
    EXPECT_FALSE(Store().FunctionExists("f4"));
  }
  // A duplicate parameter names the routine's position: none without a
  // name token, the name's from text.
  EXPECT_EQ("Duplicate name in parameter list:\"A\" ", Message([&] { (void)Function("f5", {"a", "A"}); }));
  EXPECT_EQ("Duplicate name in parameter list:\"A\"  at line 1, pos 17",
            Message([&] { (void)Create<TzkSqlCREATEFUNC>("CREATE FUNCTION f5(a INT, A INT) RETURNS INT RETURN 0"); }));
  // A second function of a name.
  auto& ok = Create<TzkSqlCREATEFUNC>("CREATE FUNCTION f6() RETURNS INT RETURN TRUE");
  ASSERT_EQ(0, Run(ok));
  EXPECT_EQ("A function with the name f6 already exists", Message([&] { (void)Run(ok); }));
  // Procedures refuse a null-call clause.
  EXPECT_EQ("Procedures may not specify a Null-call clause", Message([&] {
              (void)Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE Q() RETURNS NULL ON NULL INPUT LOGMESSAGE('q')"));
            }));
}

TEST_F(SqlRoutineTest, NullCallTableFunctionsExternalAndColumnSearch) {
  // RETURNS NULL ON NULL INPUT: the body (which would fail) never runs.
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEFUNC>("CREATE FUNCTION nn(a INT) RETURNS INT RETURNS NULL ON NULL INPUT "
                                           "BEGIN SET nope = NULL; RETURN a * 2; END")));
  EXPECT_EQ("NULL", CallInt("nn", 0, true));
  EXPECT_EQ("Error in TzkSqlContext.SetValue - local variable nope not found", CallInt("nn", 1));

  // A function whose every RETURN gives a query has no scalar value.
  auto& t = Create<TzkSqlCREATEFUNC>("CREATE FUNCTION tf() RETURNS INT BEGIN RETURN SELECT c FROM T; END");
  EXPECT_TRUE(t.ReturnsTable());
  EXPECT_EQ(6, t.GetResultTypeKind());
  TzkVariant v;
  TzkSqlContext context(nullptr, 45000.0);
  EXPECT_EQ("Invalid function call", Message([&] { t.EvaluateValues(nullptr, &context, v); }));

  // EXTERNAL.
  auto& x = Create<TzkSqlCREATEFUNC>("CREATE FUNCTION ext() RETURNS INT EXTERNAL NAME lib.cls.fn");
  EXPECT_EQ("External routines are not supported", Message([&] { x.EvaluateValues(nullptr, &context, v); }));

  // A column used in a stored function is found by the store's search.
  auto* c = &Create<TzkSqlCREATEFUNC>("CREATE FUNCTION usesc() RETURNS INT BEGIN RETURN T.c; END");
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
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEFUNC>(
                   "CREATE FUNCTION g(n INT) RETURNS INT BEGIN IF n < 1 THEN RETURN 0; END IF; RETURN g(n + -1) + 1; END")));
  EXPECT_EQ("=63", CallInt("g", 63));  // 64 calls
  EXPECT_EQ("Maximum nesting depth of routines and views (64) exceeded", CallInt("g", 64));
  EXPECT_EQ(0, TzkSqlRoutineNestingGuard::Depth());
}

TEST_F(SqlRoutineTest, ProceduresCopyOutAndInOutBackOnlyOnANormalReturn) {
  // p(IN a INT, OUT b INT, INOUT c INT): SET a = 100; SET b = a + 1; SET c = c + 10
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT) "
                                           "BEGIN SET a = 100; SET b = a + 1; SET c = c + 10; END")));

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

class SqlCallTest : public SqlRoutineTest {
 protected:
  void SetUp() override {
    SqlRoutineTest::SetUp();
    // p(IN a INT, OUT b INT, INOUT c INT): SET a = 100; SET b = a + 1; SET c = c + 10
    auto p = std::make_unique<TzkSqlCREATEPROC>(nullptr);
    p->SetName("p");
    p->AddProcParam("a", zktInt32, zkParamIn, 4, 0);
    p->AddProcParam("b", zktInt32, zkParamOut, 4, 0);
    p->AddProcParam("c", zktInt32, zkParamInOut, 4, 0);
    auto body = std::make_unique<TzkSqlStatementBlock>(p.get());
    Set(*body, "a", nullptr, 100);
    Set(*body, "b", "a", 1);
    Set(*body, "c", "c", 10);
    p->SetBody(std::move(body));
    p->SetDatabase(&Proxy());
    p->DataAccess = zkModifiesSqlData;
    ASSERT_EQ(0, Run(*p));
    // pd(IN v DOUBLE), pb(IN v BYTE): empty bodies.
    for (auto [name, type] : {std::pair{"pd", zktDouble}, std::pair{"pb", zktByte}}) {
      auto q = std::make_unique<TzkSqlCREATEPROC>(nullptr);
      q->SetName(name);
      q->AddProcParam("v", type, zkParamIn, 8, 0);
      q->SetBody(std::make_unique<TzkSqlStatementBlock>(q.get()));
      q->SetDatabase(&Proxy());
      ASSERT_EQ(0, Run(*q));
    }
    for (auto& [name, type] : std::vector<std::pair<std::string, TzkFieldType>>{
             {"x", zktInt32}, {"y", zktInt32}, {"z", zktInt32}, {"s", zktInt16}, {"bt", zktByte}}) {
      auto def = std::make_unique<TzkSqlParmDef>();
      def->Name = name, def->FieldType = type, def->Size = 4;
      defs_.push_back(std::move(def));
    }
    std::vector<TzkSqlVariableName> names;
    for (auto& d : defs_) names.push_back({d->Name, d.get()});
    context_.DeclareVariables(names);
    context_.SetValue("x", TzkVariant::FromInteger(1), nullptr);
    context_.SetValue("z", TzkVariant::FromInteger(5), nullptr);
    context_.SetValue("s", TzkVariant::FromInteger(7), nullptr);
    context_.SetValue("bt", TzkVariant::FromInteger(7), nullptr);
  }

  static void Set(TzkSqlStatementBlock& body, const char* name, const char* var, int64_t n) {
    auto s = std::make_unique<TzkSqlSETStatement>(&body);
    s->SetName(name);
    s->ValueKind = zkSetValue;
    TzkSqlExprBuilder b(s.get());
    s->SetValue(var ? b.C1(*b.Bare(*b.E(b.T(toPlus, b.Col("", var)), b.T(toPlus, b.Int(n)))))
                    : b.C1(*b.Bare(*b.E1(b.Int(n)))));
    body.AddStatement(std::move(s));
  }

  // CALL name(arguments) under `parent`; each argument a variable name or
  // an integer literal ("#300").
  std::unique_ptr<TzkSqlExecStatement> Call(TzkSqlNode* parent, const char* name, std::vector<std::string> args,
                                            bool functionForm = false) {
    auto call = std::make_unique<TzkSqlExecStatement>(parent);
    call->SetRoutineName(name);
    call->FunctionForm = functionForm;
    TzkSqlExprBuilder b(call.get());
    for (const std::string& a : args) {
      call->AddParam(a[0] == '#' ? b.E1(b.Int(std::stoll(a.substr(1)))) : b.E1(b.Col("", a.c_str())));
    }
    call->SetDatabase(&Proxy());
    return call;
  }
  std::string Exec(TzkSqlExecStatement& call) {
    return Message([&] {
      bool live = false;
      TzkAbstractCursor* cursor = nullptr;
      int32_t read = 0, affected = 0;
      throw Exception("code " + std::to_string(call.Execute(&context_, live, cursor, read, affected)));
    });
  }
  std::string Var(const char* name) {
    TzkVariant v;
    context_.GetValue(name, v);
    return v.IsNull() ? "NULL" : v.AsAnsiString();
  }

  std::vector<std::unique_ptr<TzkSqlParmDef>> defs_;
  TzkSqlContext context_{nullptr, 45000.0};
};

TEST_F(SqlCallTest, OutAndInOutComeBackInInVariablesAndINDoesNot) {
  auto call = Call(root_.get(), "p", {"x", "y", "z"});
  EXPECT_EQ("code 0", Exec(*call));
  EXPECT_EQ("1", Var("x"));
  EXPECT_EQ("101", Var("y"));
  EXPECT_EQ("15", Var("z"));
  EXPECT_EQ("code 0", Exec(*call));  // kept resolved: runs again on the new values
  EXPECT_EQ("25", Var("z"));
  TzkWideString text;
  call->EmitSQL(text);
  EXPECT_EQ(u"CALL p( x,  y,  z)", text);
  EXPECT_EQ("Error in statement: Method not implemented:", Message([&] { (void)call->Clone(nullptr); }));
}

TEST_F(SqlCallTest, BindingChecksCountTypesAndCopyBackTargetsBeforeRunning) {
  EXPECT_EQ("Argument count mismatch between declaration (stored procedure: 3) and use (call statement:1) ",
            Exec(*Call(root_.get(), "p", {"x"})));
  EXPECT_EQ("Type mismatch between formal and actual argument (expression: \" 300\")",
            Exec(*Call(root_.get(), "pb", {"#300"})));
  EXPECT_EQ("code 0", Exec(*Call(root_.get(), "pb", {"#200"})));
  EXPECT_EQ("code 0", Exec(*Call(root_.get(), "pd", {"s"})));  // SMALLINT to DOUBLE
  EXPECT_EQ("Type mismatch between formal and actual argument (expression: \" bt\")",
            Exec(*Call(root_.get(), "pd", {"bt"})));  // BYTE to DOUBLE

  // An INOUT literal names no column: refused before the procedure runs,
  // so y (copied back before c) keeps its value.
  EXPECT_NE("code 0", Exec(*Call(root_.get(), "p", {"x", "y", "#5"})));
  EXPECT_EQ("NULL", Var("y"));
}

TEST_F(SqlCallTest, ResolutionAccessAndTheRoutineCallForm) {
  // CALL of a function name fails, and again the same way.
  auto f = Function("fn", {});
  f->Condition = TzkSqlExprBuilder(f.get()).C1(*TzkSqlExprBuilder(f.get()).Truth(TzkVariant::FromBoolean(true)));
  ASSERT_EQ(0, Run(*f));
  auto callF = Call(root_.get(), "fn", {});
  EXPECT_EQ("Only proper stored procedures may be invoked using the CALL construct", Exec(*callF));
  EXPECT_EQ("Only proper stored procedures may be invoked using the CALL construct", Exec(*callF));
  EXPECT_EQ("A stored procedure with the name nope does not exist", Exec(*Call(root_.get(), "nope", {})));

  // A READS SQL DATA function calling a MODIFIES SQL DATA procedure.
  auto reader = Function("rd", {});
  reader->DataAccess = zkReadsSqlData;
  auto body = std::make_unique<TzkSqlStatementBlock>(reader.get());
  TzkSqlStatementBlock& b = *body;
  reader->SetBody(std::move(body));
  (void)b;
  auto inside = Call(reader->GetBody(), "p", {"x", "y", "z"});
  EXPECT_EQ(2, inside->GetCallerDataAccess());
  EXPECT_EQ("You only call procedures and functions with SQL Data access lower or equal to that of the calling scope",
            Exec(*inside));
  EXPECT_EQ("code 0", Exec(*Call(root_.get(), "p", {"x", "y", "z"})));  // top level: 3

  // The routine-call form: a built-in or a RETURN-condition function is refused.
  EXPECT_EQ("Only functions returning cursors may be called this way", Exec(*Call(root_.get(), "UPPER", {"#1"}, true)));
  EXPECT_EQ("Only functions returning cursors may be called this way", Exec(*Call(root_.get(), "fn", {}, true)));
  EXPECT_EQ("Unknown function:\"nope\"", Exec(*Call(root_.get(), "nope", {}, true)));
  TzkSqlExprBuilder eb(root_.get());
  auto upper = std::make_unique<TzkSqlFacColumn>(root_.get());
  auto ref = std::make_unique<TzkSqlFieldRef>(upper.get());
  ref->SetName("UPPER");
  ref->AddArgument(eb.E1(eb.Str("ok")));
  upper->SetFieldRef(std::move(ref));
  auto e = eb.E1(std::move(upper));
  TzkVariant v;
  e->GetValue(&context_, v);
  EXPECT_EQ("OK", v.AsAnsiString());  // UPPER keeps working
}

TEST_F(SqlCallTest, LogMessageWritesALineOnlyWhileLogging) {
  TzkSqlBlock request(nullptr);
  request.SetDatabase(&Proxy());
  auto log = std::make_unique<TzkSqlLogStatement>(&request);
  TzkSqlExprBuilder b(log.get());
  log->AddArgument(b.E1(b.Str("a")));
  log->AddArgument(b.E1(b.Null()));
  log->AddArgument(b.E1(b.Int(5)));
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  request.SetLogging(true);
  ASSERT_EQ(0, log->Execute(&context_, live, cursor, read, affected));
  ASSERT_NE(nullptr, request.LogLines());
  EXPECT_EQ("a, <null>, 5", (*request.LogLines())[request.LogLines()->Count() - 1]);
  TzkWideString text;
  log->EmitSQL(text);
  EXPECT_EQ(u"LOG('a', NULL,  5)", text);
  // A copy keeps its arguments.
  auto copy = log->Clone(&request);
  copy->EmitSQL(text);
  EXPECT_EQ(u"LOG('a', NULL,  5)", text);

  // Logging off: nothing is evaluated, so a failing argument does not fail.
  request.SetLogging(false);
  auto failing = std::make_unique<TzkSqlLogStatement>(&request);
  TzkSqlExprBuilder fb(failing.get());
  failing->AddArgument(fb.E1(fb.Col("", "nosuchvariable")));
  EXPECT_EQ(0, failing->Execute(&context_, live, cursor, read, affected));
  request.SetLogging(true);
  EXPECT_NE("(no exception)", Message([&] { (void)failing->Execute(&context_, live, cursor, read, affected); }));
}



TEST_F(SqlRoutineTest, ArgumentMetaRowsReadTheRealCreateNodes) {
  auto f = Function("twice", {"a"});
  auto body = std::make_unique<TzkSqlStatementBlock>(f.get());
  Return(*body, &Twice);
  f->SetBody(std::move(body));
  ASSERT_EQ(0, Run(*f));
  auto p = std::make_unique<TzkSqlCREATEPROC>(nullptr);
  p->SetName("p");
  p->AddProcParam("o", zktInt32, zkParamOut, 4, 0);
  p->AddProcParam("io", zktInt32, zkParamInOut, 4, 0);
  p->SetBody(std::make_unique<TzkSqlStatementBlock>(p.get()));
  p->SetDatabase(&Proxy());
  ASSERT_EQ(0, Run(*p));

  const auto rows = [&](TzkSqlPSMKind kind) {
    std::vector<std::string> out;
    TzkSqlMetaArgumentRows source(Store(), kind);
    for (bool more = source.First(); more; more = source.Next()) {
      std::string line;
      for (int32_t c = 1; c < static_cast<int32_t>(source.Columns().size()); ++c) {
        const TzkVariant v = source.GetValue(c);
        if (c > 1) line.push_back('|');
        line.append(v.IsNull() ? std::string("NULL") : v.AsAnsiString());
      }
      out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> functions = rows(TzkSqlPSMKind::Function);
  ASSERT_EQ(2u, functions.size());
  EXPECT_NE(std::string::npos, functions[0].find("RESULT"));
  EXPECT_EQ(0u, functions[1].find("twice|0|a|"));
  EXPECT_NE(std::string::npos, functions[1].find("|IN|4|0"));
  const std::vector<std::string> procedures = rows(TzkSqlPSMKind::Procedure);
  ASSERT_EQ(2u, procedures.size());
  EXPECT_NE(std::string::npos, procedures[0].find("|OUT|"));
  EXPECT_NE(std::string::npos, procedures[1].find("|INOUT|"));
}

TEST_F(SqlCallTest, ProcedureRecursionThroughCallStopsAtSixtyFive) {
  // rec(IN n INT): IF n > 0 THEN CALL rec(n + -1) END IF
  auto rec = std::make_unique<TzkSqlCREATEPROC>(nullptr);
  rec->SetName("rec");
  rec->AddProcParam("n", zktInt32, zkParamIn, 4, 0);
  auto body = std::make_unique<TzkSqlStatementBlock>(rec.get());
  auto i = std::make_unique<TzkSqlIfStatement>(body.get());
  {
    TzkSqlExprBuilder b(i.get());
    i->Condition = b.C1(*b.Cmp(*b.E1(b.Col("", "n")), roGreater, *b.E1(b.Int(0))));
    i->Then = std::make_unique<TzkSqlStatementBlock>(i.get());
    auto call = std::make_unique<TzkSqlExecStatement>(i->Then.get());
    call->SetRoutineName("rec");
    TzkSqlExprBuilder cb(call.get());
    call->AddParam(cb.E(cb.T(toPlus, cb.Col("", "n")), cb.T(toPlus, cb.Int(1, true))));
    i->Then->AddStatement(std::move(call));
  }
  body->AddStatement(std::move(i));
  rec->SetBody(std::move(body));
  rec->SetDatabase(&Proxy());
  rec->DataAccess = zkModifiesSqlData;
  ASSERT_EQ(0, Run(*rec));
  EXPECT_EQ("code 0", Exec(*Call(root_.get(), "rec", {"#63"})));  // 64 levels
  EXPECT_EQ("Maximum nesting depth of routines and views (64) exceeded", Exec(*Call(root_.get(), "rec", {"#64"})));
  EXPECT_EQ(0, TzkSqlRoutineNestingGuard::Depth());
}

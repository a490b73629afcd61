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
std::string RoutinesMessage(Op&& op) {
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
    return RoutinesMessage([&] {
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
    EXPECT_EQ(c.message, RoutinesMessage([&] { (void)Run(f); }));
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
    EXPECT_EQ("This statement cannot be stored in a routine: LOSSY 1", RoutinesMessage([&] { (void)Run(*f); }));
    TzkSqlPSMLockGuard lock(Store());
    EXPECT_FALSE(Store().FunctionExists("f4"));
  }
  // A duplicate parameter names the routine's position: none without a
  // name token, the name's from text.
  EXPECT_EQ("Duplicate name in parameter list:\"A\" ", RoutinesMessage([&] { (void)Function("f5", {"a", "A"}); }));
  EXPECT_EQ("Duplicate name in parameter list:\"A\"  at line 1, pos 17",
            RoutinesMessage([&] { (void)Create<TzkSqlCREATEFUNC>("CREATE FUNCTION f5(a INT, A INT) RETURNS INT RETURN 0"); }));
  // A second function of a name.
  auto& ok = Create<TzkSqlCREATEFUNC>("CREATE FUNCTION f6() RETURNS INT RETURN TRUE");
  ASSERT_EQ(0, Run(ok));
  EXPECT_EQ("A function with the name f6 already exists", RoutinesMessage([&] { (void)Run(ok); }));
  // Procedures refuse a null-call clause.
  EXPECT_EQ("Procedures may not specify a Null-call clause", RoutinesMessage([&] {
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
  EXPECT_EQ("Invalid function call", RoutinesMessage([&] { t.EvaluateValues(nullptr, &context, v); }));

  // EXTERNAL.
  auto& x = Create<TzkSqlCREATEFUNC>("CREATE FUNCTION ext() RETURNS INT EXTERNAL NAME lib.cls.fn");
  EXPECT_EQ("External routines are not supported", RoutinesMessage([&] { x.EvaluateValues(nullptr, &context, v); }));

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
  auto args = zkMakeRef<TzkTypedVariantList>(3);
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
            RoutinesMessage([&] { (void)loaded->Clone(nullptr); }));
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
  auto args = zkMakeRef<TzkTypedVariantList>(1);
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
    ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT) MODIFIES SQL DATA "
                                             "BEGIN SET a = 100; SET b = a + 1; SET c = c + 10; END")));
    // Bodies that do nothing while the request does not log.
    ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE pd(IN v DOUBLE PRECISION) LOGMESSAGE(v)")));
    ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE pb(IN v BYTE) LOGMESSAGE(v)")));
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

  // The call statement `text` ("CALL p(x)", or "f(x)" for the routine-call
  // form) as the builder makes it, bound to the database; it stays in its
  // built block (a call has no copy).
  TzkSqlExecStatement* Call(const std::string& text) { return &Create<TzkSqlExecStatement>(text); }
  std::string Exec(TzkSqlExecStatement& call) {
    return RoutinesMessage([&] {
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
  auto* call = Call("CALL p(x, y, z)");
  EXPECT_EQ("code 0", Exec(*call));
  EXPECT_EQ("1", Var("x"));
  EXPECT_EQ("101", Var("y"));
  EXPECT_EQ("15", Var("z"));
  EXPECT_EQ("code 0", Exec(*call));  // kept resolved: runs again on the new values
  EXPECT_EQ("25", Var("z"));
  TzkWideString text;
  call->EmitSQL(text);
  EXPECT_EQ(u"CALL p( x,  y,  z)", text);
  EXPECT_EQ("Error in statement: Method not implemented:", RoutinesMessage([&] { (void)call->Clone(nullptr); }));
}

TEST_F(SqlCallTest, BindingChecksCountTypesAndCopyBackTargetsBeforeRunning) {
  // The messages name the call's position (the routine name's token).
  EXPECT_EQ("Argument count mismatch between declaration (stored procedure: 3) and use (call statement:1)  at line 1, "
            "pos 6",
            Exec(*Call("CALL p(x)")));
  EXPECT_EQ("Type mismatch between formal and actual argument at line 1, pos 6 (expression: \" 300\")",
            Exec(*Call("CALL pb(300)")));
  EXPECT_EQ("code 0", Exec(*Call("CALL pb(200)")));
  EXPECT_EQ("code 0", Exec(*Call("CALL pd(s)")));  // SMALLINT to DOUBLE
  EXPECT_EQ("Type mismatch between formal and actual argument at line 1, pos 6 (expression: \" bt\")",
            Exec(*Call("CALL pd(bt)")));  // BYTE to DOUBLE

  // An INOUT literal names no column: refused before the procedure runs,
  // so y (copied back before c) keeps its value.
  EXPECT_NE("code 0", Exec(*Call("CALL p(x, y, 5)")));
  EXPECT_EQ("NULL", Var("y"));
}

TEST_F(SqlCallTest, ResolutionAccessAndTheRoutineCallForm) {
  // CALL of a function name fails, and again the same way.
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEFUNC>("CREATE FUNCTION fn() RETURNS INT RETURN TRUE")));
  auto* callF = Call("CALL fn()");
  EXPECT_EQ("Only proper stored procedures may be invoked using the CALL construct", Exec(*callF));
  EXPECT_EQ("Only proper stored procedures may be invoked using the CALL construct", Exec(*callF));
  EXPECT_EQ("A stored procedure with the name nope does not exist", Exec(*Call("CALL nope()")));

  // A READS SQL DATA function calling a MODIFIES SQL DATA procedure.
  auto& reader = Create<TzkSqlCREATEFUNC>(
      "CREATE FUNCTION rd() RETURNS INT READS SQL DATA BEGIN CALL p(x, y, z); RETURN 0; END");
  auto* inside = dynamic_cast<TzkSqlExecStatement*>(reader.GetBody()->GetStatement(0));
  ASSERT_NE(nullptr, inside);
  EXPECT_EQ(2, inside->GetCallerDataAccess());
  EXPECT_EQ("You only call procedures and functions with SQL Data access lower or equal to that of the calling scope",
            Exec(*inside));
  EXPECT_EQ("code 0", Exec(*Call("CALL p(x, y, z)")));  // top level: 3

  // The routine-call form: a built-in or a RETURN-condition function is refused.
  EXPECT_EQ("Only functions returning cursors may be called this way", Exec(*Call("UPPER(1)")));
  EXPECT_EQ("Only functions returning cursors may be called this way", Exec(*Call("fn()")));
  EXPECT_EQ("Unknown function:\"nope\"", Exec(*Call("nope()")));
  auto e = t_.CopyExpr("UPPER('ok')", root_.get());
  TzkVariant v;
  e->GetValue(&context_, v);
  EXPECT_EQ("OK", v.AsAnsiString());  // UPPER keeps working
}

TEST_F(SqlCallTest, LogMessageWritesALineOnlyWhileLogging) {
  TzkSqlBlock& request = t_.Build("LOGMESSAGE('a', NULL, 5); LOGMESSAGE(nosuchvariable)");
  ASSERT_EQ(2, request.GetStatementCount());
  request.SetDatabase(&Proxy());
  auto* log = dynamic_cast<TzkSqlLogStatement*>(request.GetStatement(0));
  auto* failing = dynamic_cast<TzkSqlLogStatement*>(request.GetStatement(1));
  ASSERT_TRUE(log && failing);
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
  EXPECT_EQ(0, failing->Execute(&context_, live, cursor, read, affected));
  request.SetLogging(true);
  EXPECT_NE("(no exception)", RoutinesMessage([&] { (void)failing->Execute(&context_, live, cursor, read, affected); }));
}



TEST_F(SqlRoutineTest, ArgumentMetaRowsReadTheRealCreateNodes) {
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEFUNC>(
                   "CREATE FUNCTION twice(a NUMERIC(4)) RETURNS INT BEGIN RETURN a * 2; END")));  // size 4
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE p(OUT o INT, INOUT io INT) LOGMESSAGE(o)")));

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
  ASSERT_EQ(0, Run(Create<TzkSqlCREATEPROC>("CREATE PROCEDURE rec(IN n INT) MODIFIES SQL DATA "
                                           "BEGIN IF n > 0 THEN CALL rec(n + -1); END IF; END")));
  EXPECT_EQ("code 0", Exec(*Call("CALL rec(63)")));  // 64 levels
  EXPECT_EQ("Maximum nesting depth of routines and views (64) exceeded", Exec(*Call("CALL rec(64)")));
  EXPECT_EQ(0, TzkSqlRoutineNestingGuard::Depth());
}

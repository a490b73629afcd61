// Node-stream fuzz seeds of the routine unit: a stored function whose body
// holds every procedural statement, a version 2 procedure with a CALL and
// OUT / INOUT parameters, and a version 1 procedure body.
#include <memory>
#include <string>

#include "zksqlExprTestHelper.h"
#include "zksqlLiterals.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlPSM.h"
#include "zksqlTableExp.h"

namespace {

// Builds the node streams of three stored routines as byte strings and hands each one to the
// fixture's checks. Two seeds start as node trees put together in memory, children under their
// parents, and serialized whole by zksqlWriteNodeStream; the third is written field by field
// through TzkSqlPSMWriter. Both tests call the same builders, so a changed value or order in a
// builder changes what is read, damaged and compared with the committed seed.
std::unique_ptr<TzkSqlCondExp> Less(TzkSqlNode* parent, const char* var, int64_t value) {
  TzkSqlExprBuilder b(parent);
  return b.C1(*b.Cmp(*b.E1(b.Col("", var)), roLess, *b.E1(b.Int(value))));
}

// Wraps a bare integer as a condition node, the form that both SET and RETURN take for their
// value: Value(ret.get(), 7) gives RETURN 7.
std::unique_ptr<TzkSqlCondExp> Value(TzkSqlNode* parent, int64_t value) {
  TzkSqlExprBuilder b(parent);
  return b.C1(*b.Bare(*b.E1(b.Int(value))));
}

std::string FunctionSeed() {
  TzkSqlCREATEFUNC f(nullptr);
  f.SetName("f");
  f.SetDescription(u"every statement");
  f.AddParam("a", zktInt32, nullptr, 0, 0, "", 0, "", 4, 0);
  f.SetResultType(zktInt32, 0, 0, {}, 0, {}, 4);
  // Only stored as text: the body below is assembled by hand and not parsed from this string, so
  // the two need not match.
  f.SourceText = u"CREATE FUNCTION f(a INT) RETURNS INT ...";
  f.NullCall = zkReturnsNullOnNull;
  f.Deterministic = true;
  auto body = std::make_unique<TzkSqlStatementBlock>(&f);
  // Each node gets its parent as a raw pointer at construction. Moving the unique_ptr into the
  // parent later leaves the node at the same address, so pointers taken before the move stay
  // valid.
  auto declare = std::make_unique<TzkSqlDECLAREStatement>(body.get());
  auto literal = std::make_unique<TzkSqlIntegerLiteral>(declare.get());
  literal->SetValue(5);
  declare->AddVariables({"x", "y"}, zktInt32, 0, 4, 1, std::move(literal));
  body->AddStatement(std::move(declare));
  auto set = std::make_unique<TzkSqlSETStatement>(body.get());
  set->SetName("x");
  set->ValueKind = zkSetValue;
  set->SetValue(Value(set.get(), 1));
  body->AddStatement(std::move(set));
  auto i = std::make_unique<TzkSqlIfStatement>(body.get());
  i->Condition = Less(i.get(), "x", 3);
  i->Then = std::make_unique<TzkSqlStatementBlock>(i.get());
  i->Else = std::make_unique<TzkSqlStatementBlock>(i.get());
  // The ELSEIF branch carries its own condition and block, both created with the IF node as
  // parent.
  i->AddElseIf(Less(i.get(), "y", 2), std::make_unique<TzkSqlStatementBlock>(i.get()));
  body->AddStatement(std::move(i));
  auto w = std::make_unique<TzkSqlWHILE>(body.get());
  w->Condition = Less(w.get(), "x", 10);
  w->Body = std::make_unique<TzkSqlStatementBlock>(w.get());
  w->Body->AddStatement(std::make_unique<TzkSqlBreakStatement>(w->Body.get()));
  body->AddStatement(std::move(w));
  auto r = std::make_unique<TzkSqlREPEAT>(body.get());
  r->Condition = Less(r.get(), "x", 10);
  r->Body = std::make_unique<TzkSqlStatementBlock>(r.get());
  r->Body->AddStatement(std::make_unique<TzkSqlContinueStatement>(r->Body.get()));
  body->AddStatement(std::move(r));
  auto log = std::make_unique<TzkSqlLogStatement>(body.get());
  TzkSqlExprBuilder b(log.get());
  log->AddArgument(b.E1(b.Str("x")));
  body->AddStatement(std::move(log));
  auto ret = std::make_unique<TzkSqlRETURN>(body.get());
  ret->Value = Value(ret.get(), 7);
  body->AddStatement(std::move(ret));
  f.SetBody(std::move(body));
  return zksqlWriteNodeStream(f);
}

std::string ProcedureSeed() {
  TzkSqlCREATEPROC p(nullptr);
  p.SetName("p");
  p.AddProcParam("a", zktInt32, zkParamIn, 4, 0);
  p.AddProcParam("b", zktNullString, zkParamOut, 20, 0);
  p.AddProcParam("c", zktDouble, zkParamInOut, 8, 0);
  // A nonzero locale id, a field the version 1 layout below does not have.
  p.SetLocaleId(1031);
  p.DataAccess = zkModifiesSqlData;
  auto body = std::make_unique<TzkSqlStatementBlock>(&p);
  auto call = std::make_unique<TzkSqlExecStatement>(body.get());
  // The target is set by name only, with a database name beside it; this builder neither creates
  // nor looks up q.
  call->SetRoutineName("q");
  call->SetDatabaseName("other");
  TzkSqlExprBuilder b(call.get());
  call->AddParam(b.E1(b.Col("", "a")));
  call->AddParam(b.E1(b.Int(3)));
  body->AddStatement(std::move(call));
  p.SetBody(std::move(body));
  return zksqlWriteNodeStream(p);
}

std::string ProcedureV1Seed() {
  TzkMemoryStream stream;
  TzkSqlPSMWriter w(stream);
  // The stream opens with 0xFF, the version number and the class name; the fields after them have
  // no names, so their order and width must stay as they are.
  w.WriteByte(0xFF);
  w.WriteInteger(1);
  w.WriteShortString("TzkSqlCREATEPROC");
  w.WriteInteger(20706);
  w.WriteString("old");
  w.WriteWideString(u"");
  // The parameter count, followed by the fields of that one parameter, x; a second parameter would
  // need a count of 2 and its own full set of fields.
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
  w.WriteNode(body);
  w.WriteWideString(u"CREATE PROCEDURE old(OUT x INT) BEGIN END");
  w.WriteInteger(0);
  w.WriteInteger(1);
  // The length is passed explicitly because the stream is binary: built from the pointer alone,
  // the string would end at the first zero byte.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

using SqlRoutinesSeedTest = SqlNodeSeedTest;

TEST_F(SqlRoutinesSeedTest, SeedsReadAndDamageFailsCleanly) {
  ExpectSeedReadsAndDamageFailsCleanly(FunctionSeed());
  ExpectSeedReadsAndDamageFailsCleanly(ProcedureSeed());
  ExpectSeedReadsAndDamageFailsCleanly(ProcedureV1Seed());
}

// Each builder is paired with its own seed name, so a deliberate change to a builder also calls
// for a new committed seed under that name.
TEST_F(SqlRoutinesSeedTest, CommittedSeedsAreTheCurrentOnes) {
  ExpectCommittedSeed(FunctionSeed(), "routines-function");
  ExpectCommittedSeed(ProcedureSeed(), "routines-procedure-v2");
  ExpectCommittedSeed(ProcedureV1Seed(), "routines-procedure-v1");
}

}  // namespace

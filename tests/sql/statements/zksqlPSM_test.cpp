// Procedural statements (built from SQL text; the texts test by hand where
// the dialect has no empty statement list): routine-wide
// variables (read before their DECLARE and after the loop, defaults,
// DEFAULT again on the statement stamp), control flow (IF / WHILE on
// UNKNOWN, REPEAT once, LEAVE and ITERATE inside IF inside WHILE, LEAVE at
// the top), the TIME-into-TIMESTAMP check, the scope stack left empty by a
// failing statement of each kind, SQL texts, and the node streams read back
// equal and rewritten byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlLiterals.h"
#include "zksqlPSM.h"

namespace {

template <class Op>
std::string PsmMessage(Op&& op) {
  try {
    op();
  } catch (const EzkBaseException& e) {
    return e.GetBodyText();  // engine exceptions: the message without prefix and code
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Builds statements under their parents.
class TPsmBuilder {
 public:
  // x op value as a condition under `parent`.
  static std::unique_ptr<TzkSqlCondExp> Cmp(TzkSqlNode* parent, const char* var, TzkSqlRelOp op, int64_t value) {
    TzkSqlExprBuilder b(parent);
    return b.C1(*b.Cmp(*b.E1(b.Col("", var)), op, *b.E1(b.Int(value))));
  }
  // var + n as a value.
  static std::unique_ptr<TzkSqlCondExp> Plus(TzkSqlNode* parent, const char* var, int64_t n) {
    TzkSqlExprBuilder b(parent);
    return b.C1(*b.Bare(*b.E(b.T(toPlus, b.Col("", var)), b.T(toPlus, b.Int(n)))));
  }
  static std::unique_ptr<TzkSqlCondExp> Value(TzkSqlNode* parent, std::unique_ptr<TzkSqlFac> factor) {
    TzkSqlExprBuilder b(parent);
    return b.C1(*b.Bare(*b.E1(std::move(factor))));
  }
  static std::unique_ptr<TzkSqlCondExp> Int(TzkSqlNode* parent, int64_t v) {
    TzkSqlExprBuilder b(parent);
    return Value(parent, b.Int(v));
  }
  static TzkSqlSETStatement& Set(TzkSqlStatementBlock& block, const char* name,
                                 std::unique_ptr<TzkSqlCondExp> (*make)(TzkSqlNode*, const char*, int64_t),
                                 const char* var, int64_t n) {
    auto set = std::make_unique<TzkSqlSETStatement>(&block);
    set->SetName(name);
    set->ValueKind = zkSetValue;
    set->SetValue(make(set.get(), var, n));
    TzkSqlSETStatement& ref = *set;
    block.AddStatement(std::move(set));
    return ref;
  }
  static TzkSqlSETStatement& SetInt(TzkSqlStatementBlock& block, const char* name, int64_t v) {
    auto set = std::make_unique<TzkSqlSETStatement>(&block);
    set->SetName(name);
    set->ValueKind = zkSetValue;
    set->SetValue(Int(set.get(), v));
    TzkSqlSETStatement& ref = *set;
    block.AddStatement(std::move(set));
    return ref;
  }
  static TzkSqlDECLAREStatement& Declare(TzkSqlStatementBlock& block, std::vector<std::string> names,
                                         TzkFieldType type, uint8_t kind, int64_t literal = 0) {
    auto d = std::make_unique<TzkSqlDECLAREStatement>(&block);
    std::unique_ptr<TzkSqlNode> lit;
    if (kind == 1) {
      auto l = std::make_unique<TzkSqlIntegerLiteral>(d.get());
      l->SetValue(literal);
      lit = std::move(l);
    }
    d->AddVariables(names, type, 0, 4, kind, std::move(lit));
    TzkSqlDECLAREStatement& ref = *d;
    block.AddStatement(std::move(d));
    return ref;
  }
  // IF var op value THEN <statement> END IF.
  template <class S>
  static TzkSqlIfStatement& IfThen(TzkSqlStatementBlock& block, const char* var, TzkSqlRelOp op, int64_t value) {
    auto i = std::make_unique<TzkSqlIfStatement>(&block);
    i->Condition = Cmp(i.get(), var, op, value);
    i->Then = std::make_unique<TzkSqlStatementBlock>(i.get());
    i->Then->AddStatement(std::make_unique<S>(i->Then.get()));
    TzkSqlIfStatement& ref = *i;
    block.AddStatement(std::move(i));
    return ref;
  }
  template <class L>
  static L& Loop(TzkSqlStatementBlock& block, const char* var, TzkSqlRelOp op, int64_t value) {
    auto w = std::make_unique<L>(&block);
    w->Condition = Cmp(w.get(), var, op, value);
    w->Body = std::make_unique<TzkSqlStatementBlock>(w.get());
    L& ref = *w;
    block.AddStatement(std::move(w));
    return ref;
  }
};

class SqlPSMStatementsTest : public ::testing::Test {
 protected:
  SqlPSMStatementsTest() : body_(nullptr), context_(nullptr, 45000.5) {}

  // The compound statement `text` built from SQL text, copied without a
  // parent (its tokens live in t_).
  std::unique_ptr<TzkSqlStatementBlock> Block(const std::string& text) {
    TzkSqlBlock& built = t_.Build(text);
    EXPECT_EQ(1, built.GetStatementCount()) << text;
    std::unique_ptr<TzkSqlNode> copy = built.GetStatement(0)->Clone(nullptr);
    EXPECT_NE(nullptr, dynamic_cast<TzkSqlStatementBlock*>(copy.get())) << text;
    return std::unique_ptr<TzkSqlStatementBlock>(static_cast<TzkSqlStatementBlock*>(copy.release()));
  }
  // Declares the variables of `block` and runs it in a fresh routine scope
  // of `context`; the message it fails with, empty when it runs.
  static std::string RunIn(TzkSqlStatementBlock& block, TzkSqlContext& context) {
    context.DeclareVariables(zkSqlGatherVariables({}, &block));
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    const std::string message = PsmMessage([&] { (void)block.Execute(&context, live, cursor, read, affected); });
    return message == "(no exception)" ? std::string() : message;
  }

  // Declares the body's variables and runs it in a fresh routine scope.
  TzkErrorCode Run() {
    context_.DeclareVariables(zkSqlGatherVariables({}, &body_));
    return RunAgain();
  }
  TzkErrorCode RunAgain() {
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    return body_.Execute(&context_, live, cursor, read, affected);
  }
  std::string Var(const char* name) {
    TzkVariant v;
    context_.GetValue(name, v);
    return v.IsNull() ? "NULL" : v.AsAnsiString();
  }

  TzkSqlStarted sql_;
  TzkSqlTextTrees t_;
  TzkSqlStatementBlock body_;
  TzkSqlContext context_;
};

using B = TPsmBuilder;

TEST_F(SqlPSMStatementsTest, VariablesAreRoutineWideAndLoopsLeaveAndIterate) {
  auto body = Block(
      "BEGIN DECLARE r INTEGER; SET r = x + 0; DECLARE i, n INTEGER DEFAULT 0; "
      "WHILE i < 10 DO DECLARE x INTEGER DEFAULT 5; SET i = i + 1; "
      "IF i = 2 THEN ITERATE; END IF; IF i = 4 THEN LEAVE; END IF; SET n = n + 1; END WHILE; "
      "SET r = r + 100; END");  // after the loop
  EXPECT_EQ("", RunIn(*body, context_));
  EXPECT_EQ("105", Var("r"));  // x was 5 before its DECLARE ran
  EXPECT_EQ("4", Var("i"));
  EXPECT_EQ("2", Var("n"));  // i = 1 and 3; 2 iterated, 4 left
  EXPECT_EQ("5", Var("x"));  // still readable after the loop
  EXPECT_EQ(0, context_.ScopeDepth());
}

TEST_F(SqlPSMStatementsTest, UnknownConditionsRunNothingAndRepeatRunsOnce) {
  // u is NULL: every comparison is UNKNOWN; the LEAVE would fail outside a
  // loop; REPEAT's UNTIL is TRUE from the start.
  auto body = Block(
      "BEGIN DECLARE u INTEGER; DECLARE c INTEGER DEFAULT 0; IF u = 1 THEN LEAVE; END IF; "
      "WHILE u < 1 DO SET c = c + 100; END WHILE; REPEAT SET c = c + 1; UNTIL c >= 0 END REPEAT; END");
  EXPECT_EQ("", RunIn(*body, context_));
  EXPECT_EQ("1", Var("c"));
  EXPECT_EQ(0, context_.ScopeDepth());
}

TEST_F(SqlPSMStatementsTest, EveryFailingStatementLeavesTheScopeStackEmpty) {
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"BEGIN LEAVE; END", "BREAK may not appear outside loops"},
      {"BEGIN DECLARE v INTEGER DEFAULT 1; IF v = 1 THEN ITERATE; END IF; END", "CONTINUE may not appear outside loops"},
      {"BEGIN DECLARE v INTEGER DEFAULT 1; WHILE v = 1 DO SET nope = v + 1; END WHILE; END",
       "Error in TzkSqlContext.SetValue - local variable nope not found"},
      {"BEGIN DECLARE v INTEGER DEFAULT 1; REPEAT ITERATE; IF v = 1 THEN LEAVE; END IF; UNTIL v = 1 END REPEAT; "
       "SET gone = v + 1; END",
       "Error in TzkSqlContext.SetValue - local variable gone not found"},
      {"BEGIN SET t.c = DEFAULT; END", "DEFAULT cannot be used in this context"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = Block(c.text);
    TzkSqlContext context(nullptr, 45000.5);
    EXPECT_EQ(c.message, RunIn(*body, context));
    EXPECT_EQ(0, context.ScopeDepth());
  }
}

TEST_F(SqlPSMStatementsTest, SetDefaultTakesTheStampAgainAndTimeIntoTimestampFails) {
  auto body = Block("BEGIN DECLARE ts TIMESTAMP DEFAULT CURRENT_TIMESTAMP; SET ts = DEFAULT; END");
  EXPECT_EQ("", RunIn(*body, context_));
  TzkVariant v;
  context_.GetValue("ts", v);
  EXPECT_DOUBLE_EQ(45000.5, v.AsDouble());
  context_.SetStatementTimeValue(45001.25);
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  EXPECT_EQ(0, body->Execute(&context_, live, cursor, read, affected));
  context_.GetValue("ts", v);
  EXPECT_DOUBLE_EQ(45001.25, v.AsDouble());

  // SET ts = CURRENT_TIME: a TIME into a TIMESTAMP variable.
  auto timeSet = Block("BEGIN DECLARE ts TIMESTAMP; SET ts = CURRENT_TIME(); END");
  TzkSqlContext context(nullptr, 45000.5);
  EXPECT_EQ("You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP",
            RunIn(*timeSet, context));
}

TEST_F(SqlPSMStatementsTest, SqlTextsAndStreamsReadBackEqual) {
  auto& set = B::SetInt(body_, "v", 1);
  TzkWideString text;
  set.EmitSQL(text);
  EXPECT_EQ(u"SET v1", text);  // nothing between the name and the value
  B::Declare(body_, {"a", "b"}, zktInt32, 1, 5).EmitSQL(text);
  EXPECT_EQ(u"DECLARE a, b", text);
  auto& w = B::Loop<TzkSqlWHILE>(body_, "a", roLess, 3);
  w.Body->AddStatement(std::make_unique<TzkSqlBreakStatement>(w.Body.get()));
  w.EmitSQL(text);
  EXPECT_EQ(u"WHILE  a < 3 DO BREAK;  END WHILE", text);
  auto& r = B::Loop<TzkSqlREPEAT>(body_, "a", roEqual, 3);
  r.Body->AddStatement(std::make_unique<TzkSqlContinueStatement>(r.Body.get()));
  r.EmitSQL(text);
  EXPECT_EQ(u" REPEATCONTINUE;  UNTIL  a = 3 END REPEAT", text);
  auto& i = B::IfThen<TzkSqlBreakStatement>(body_, "a", roEqual, 1);
  i.Else = std::make_unique<TzkSqlStatementBlock>(&i);
  i.AddElseIf(B::Cmp(&i, "a", roEqual, 2), std::make_unique<TzkSqlStatementBlock>(&i));
  i.EmitSQL(text);
  EXPECT_EQ(u"IF  a = 1 THEN BREAK;  ELSEIF  a = 2 THEN  ELSE  END IF", text);  // a condition's text starts with a blank
  auto ret = std::make_unique<TzkSqlRETURN>(&body_);
  ret->Value = B::Int(ret.get(), 7);
  ret->EmitSQL(text);
  EXPECT_EQ(u" RETURN  7", text);
  body_.AddStatement(std::move(ret));

  // Every statement class through the stream: equal, and rewritten byte for byte.
  TzkMemoryStream first;
  {
    TzkSqlPSMWriter writer(first);
    writer.WriteNode(body_);
  }
  first.SetPosition(0);
  TzkSqlPSMReader reader(first);
  std::unique_ptr<TzkSqlNode> back = reader.ReadNode(nullptr);
  EXPECT_TRUE(back->Equals(body_));
  TzkMemoryStream second;
  {
    TzkSqlPSMWriter writer(second);
    writer.WriteNode(*back);
  }
  ASSERT_EQ(first.GetSize(), second.GetSize());
  EXPECT_EQ(0, std::memcmp(first.Memory(), second.Memory(), static_cast<size_t>(first.GetSize())));
}

}  // namespace

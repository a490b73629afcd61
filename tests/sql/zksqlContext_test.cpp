// The execution context: variables and their defaults, names ignoring case,
// and the scope walks of BREAK, CONTINUE and RETURN.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkllClock.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zksqlContext.h"

namespace {

// The .75 is 18 of 24 hours, and both parts of the stamp are exact in binary. The date kind can
// therefore be expected as 45000.0 and the time kind as 0.75 without a tolerance of its own.
constexpr TDateTime kStamp = 45000.75;  // a day at 18:00

// Ignores the context and always hands out 42, so a variable that starts at 42 must have got its
// value through GetDefaultValue.
class FixedDefault : public IzkSqlDefaultValue {
 public:
  void GetDefaultValue(TzkSqlContext*, TzkVariant& value) override { value = TzkVariant::FromInteger(42); }
};

// Gives the same value on every call, which lets the test build the expected text by calling it a
// second time.
TGUID FixedGuid() {
  TGUID guid;
  guid.D1 = 0x01020304;
  return guid;
}

// Turns a raised message into a comparable string. The fixed text for an action that does not
// throw makes the comparison fail readably instead of passing unnoticed, and a type not derived
// from Exception goes on to the test framework.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

TEST(SqlContext, DefaultKindsGiveTheirStartValues) {
  FixedDefault literal;
  // The setter returns the previous source, which goes back right after the declaration. The
  // values are read only after that, so v6 shows that the GUID default is worked out while the
  // variables are declared.
  const TzkGuidSource oldGuid = zkSetGuidSourceForTesting(&FixedGuid);
  // Sized once before the loop because names keeps pointers to the elements; growing the vector
  // later would leave those pointers dangling.
  std::vector<TzkSqlParmDef> defs(7);
  std::vector<TzkSqlVariableName> names;
  for (int kind = 0; kind < 7; ++kind) {
    defs[static_cast<size_t>(kind)].DefaultKind = static_cast<uint8_t>(kind);
    // Every kind gets the literal although only kind 1 yields 42. The nulls of v0 and v2 thus show
    // that the kind decides, not the presence of a literal.
    defs[static_cast<size_t>(kind)].DefaultLiteral = &literal;
    std::string name(1, 'v');
    name += std::to_string(kind);
    names.push_back({name, &defs[static_cast<size_t>(kind)]});
  }
  TzkSqlContext context(nullptr, kStamp);
  context.DeclareVariables(names);
  zkSetGuidSourceForTesting(oldGuid);

  TzkVariant value;
  for (const char* nullKind : {"v0", "v2"}) {
    context.GetValue(nullKind, value);
    EXPECT_TRUE(value.IsNull()) << nullKind;
  }
  context.GetValue("v1", value);
  EXPECT_EQ(42, value.AsInteger());
  context.GetValue("v3", value);
  // Kind 3 keeps the whole days of 45000.75, kind 4 the fraction and kind 5 both.
  EXPECT_DOUBLE_EQ(45000.0, value.AsDouble());
  context.GetValue("v4", value);
  EXPECT_DOUBLE_EQ(0.75, value.AsDouble());
  context.GetValue("v5", value);
  EXPECT_DOUBLE_EQ(kStamp, value.AsDouble());
  context.GetValue("v6", value);
  EXPECT_EQ(zkGuidToString(FixedGuid()), value.AnsiValue());
}

TEST(SqlContext, NamesIgnoreCaseWhateverOrderTheCallerHandsIn) {
  // Three separate definitions, so the address that FindVariable hands back tells which entry was
  // hit. A lookup that landed on a neighbour would return a value but fail the address check.
  TzkSqlParmDef a, b, c;
  // Deliberately unsorted, and sorted differently by a locale-aware
  // comparer ("_" before letters in some orders, after in ASCII).
  TzkSqlContext context(nullptr, kStamp);
  context.DeclareVariables({{"zeta", &a}, {"_x", &b}, {"Alpha", &c}});
  TzkSqlParmDef* declaration = nullptr;
  EXPECT_NE(nullptr, context.FindVariable("ALPHA", declaration));
  EXPECT_EQ(&c, declaration);
  EXPECT_NE(nullptr, context.FindVariable("_X", declaration));
  EXPECT_EQ(&b, declaration);
  EXPECT_NE(nullptr, context.FindVariable("Zeta", declaration));
  EXPECT_EQ(&a, declaration);
  // Written as "ZETA" and read back as "zeta": both spellings must reach the one slot declared as
  // "zeta".
  context.SetValue("ZETA", TzkVariant::FromInteger(7), nullptr);
  TzkVariant value;
  context.GetValue("zeta", value);
  EXPECT_EQ(7, value.AsInteger());
  EXPECT_EQ(-1, context.IndexOfVariable("missing"));
}

TEST(SqlContext, UnknownNamesRaiseTheirMessages) {
  // No variables are declared here. FindVariable and GetValueLocale answer with null, while
  // reading, writing and resetting raise.
  TzkSqlContext bare(nullptr, kStamp);
  TzkSqlParmDef* declaration = nullptr;
  EXPECT_EQ(nullptr, bare.FindVariable("x", declaration));
  EXPECT_EQ(nullptr, bare.GetValueLocale("x"));
  TzkVariant value;
  EXPECT_EQ("Error in TzkSqlContext.GetValue - local variable x not found",
            MessageOf([&] { bare.GetValue("x", value); }));
  EXPECT_EQ("Error in TzkSqlContext.SetValue - local variable x not found",
            MessageOf([&] { bare.SetValue("x", value, nullptr); }));
  // A reset of an unknown name raises the text of SetValue, not one naming ResetVariable.
  EXPECT_EQ("Error in TzkSqlContext.SetValue - local variable x not found",
            MessageOf([&] { bare.ResetVariable("x"); }));
}

// The stack after pushing the kinds given, innermost last, each scope with
// end 5 and program counter 1.
std::unique_ptr<TzkSqlContext> WithScopes(std::initializer_list<uint8_t> kinds) {
  auto context = std::make_unique<TzkSqlContext>(nullptr, kStamp);
  for (uint8_t kind : kinds) {
    context->PushScope(std::make_unique<TzkSqlExecScope>(kind));
    context->SetScopeEnd(5);
    // A new scope stands before its first statement, so two steps leave the counter at 1. With the
    // end at 5 the scope still has work left, and only a walk can make it done.
    context->NextInScope();
    context->NextInScope();
  }
  return context;
}

TEST(SqlContext, BreakInABlockInALoopEndsBothAndStopsThere) {
  auto context = WithScopes({zkScopeRoutine, zkScopeLoop, zkScopeBlock});
  // The walk marks scopes but pops none; the caller still pops each one. The block and the loop
  // become done with the counter at the end, 5, while the routine below keeps its 1.
  context->BreakLoop();
  EXPECT_TRUE(context->IsScopeDone());
  EXPECT_FALSE(context->NextInScope());
  context->PopScope();
  EXPECT_TRUE(context->IsScopeDone());  // the loop
  EXPECT_EQ(5, context->GetProgramCounter());
  context->PopScope();
  EXPECT_FALSE(context->IsScopeDone());  // the routine goes on
  EXPECT_EQ(1, context->GetProgramCounter());
}

TEST(SqlContext, ContinueInANestedBlockEndsTheBlockAndThePassOnly) {
  auto context = WithScopes({zkScopeLoop, zkScopeBlock, zkScopeBlock});
  // The counter of the loop goes to 5 as it does for BREAK; the difference is that the loop itself
  // does not become done. The returned pointer is the loop that the walk stopped at.
  TzkSqlExecScope* loop = context->ContinueLoop();
  ASSERT_NE(nullptr, loop);
  EXPECT_EQ(zkScopeLoop, loop->Kind());
  EXPECT_TRUE(context->IsScopeDone());
  context->PopScope();
  EXPECT_TRUE(context->IsScopeDone());
  context->PopScope();
  EXPECT_FALSE(context->IsScopeDone());  // the loop runs its next pass
  EXPECT_EQ(5, context->GetProgramCounter());
}

TEST(SqlContext, ReturnEndsEveryScopeUpToTheRoutineScope) {
  // Two routine scopes lie on the stack to show that RETURN stops at the inner one. The three pops
  // below take the block, the loop and that routine, and the outer routine is still at 1.
  auto context = WithScopes({zkScopeRoutine, zkScopeRoutine, zkScopeLoop, zkScopeBlock});
  context->ReturnFromRoutine();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(context->IsScopeDone());
    context->PopScope();
  }
  EXPECT_FALSE(context->IsScopeDone());
  EXPECT_EQ(1, context->GetProgramCounter());
}

// A failed walk changes nothing: a caught BREAK outside loops leaves every
// scope running.
TEST(SqlContext, WalksWithoutTargetRaiseAndLeaveTheStackAlone) {
  TzkSqlContext bare(nullptr, kStamp);
  EXPECT_EQ("BREAK may not appear outside loops", MessageOf([&] { bare.BreakLoop(); }));
  EXPECT_EQ("CONTINUE may not appear outside loops", MessageOf([&] { bare.ContinueLoop(); }));
  EXPECT_EQ("RETURN may not appear outside loops", MessageOf([&] { bare.ReturnFromRoutine(); }));

  auto context = WithScopes({zkScopeRoutine, zkScopeBlock});
  EXPECT_EQ("BREAK may not appear outside loops", MessageOf([&] { context->BreakLoop(); }));
  EXPECT_EQ("CONTINUE may not appear outside loops", MessageOf([&] { context->ContinueLoop(); }));
  auto loops = WithScopes({zkScopeLoop, zkScopeBlock});
  EXPECT_EQ("RETURN may not appear outside loops", MessageOf([&] { loops->ReturnFromRoutine(); }));
  // Pops down through both stacks, since a walk that ended scopes before finding its target would
  // leave traces below the top one too.
  for (auto* c : {context.get(), loops.get()}) {
    while (c->HasScopes()) {
      EXPECT_FALSE(c->IsScopeDone());
      EXPECT_EQ(1, c->GetProgramCounter());
      c->PopScope();
    }
  }
}

TEST(SqlContext, ContinueOutsideALoopScopeIsRefusedByTheScope) {
  TzkSqlExecScope block(zkScopeBlock);
  EXPECT_EQ("Continue is not allowed here", MessageOf([&] { block.ContinueHere(); }));
}

TEST(SqlContext, PoppingTheLastScopeLeavesNoStack) {
  auto context = WithScopes({zkScopeRoutine});
  EXPECT_TRUE(context->HasScopes());
  context->PopScope();
  EXPECT_FALSE(context->HasScopes());
  // With the last scope gone the question itself is an assertion failure, so callers have to ask
  // HasScopes first.
  EXPECT_THROW(context->IsScopeDone(), EAssertionFailed);
}

TEST(SqlContext, TheNullLiteralPermissionIsRestoredOnEveryPath) {
  TzkSqlContext context(nullptr, kStamp);
  try {
    // The throw below leaves the block early, so only the destructor of this guard can take the
    // permission back.
    TzkSqlNullLiteralScope allow(&context);
    EXPECT_TRUE(context.NullLiteralAllowed);
    throw Exception("x");
  } catch (const Exception&) {
  }
  EXPECT_FALSE(context.NullLiteralAllowed);
}

TEST(SqlContext, StatementTimeComesFromTheWallClock) {
  // 123.5 differs from kStamp, so the result cannot be the stamp given to the constructor. The old
  // clock returns before the check.
  const TzkWallClockSource old = zkSetWallClockForTesting([] { return 123.5; });
  TzkSqlContext context(nullptr, kStamp);
  context.SetStatementTime();
  zkSetWallClockForTesting(old);
  EXPECT_DOUBLE_EQ(123.5, context.StatementTime());
}

}  // namespace

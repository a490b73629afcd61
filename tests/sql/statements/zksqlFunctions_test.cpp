// The built-in functions: one table of calls (value or exact message) over
// every name, built from SQL text and evaluated end to end through column
// references with arguments (the routine lookup, argument evaluation and
// the function); registration (44 names, one object each, registration order, gone after
// shut-down, twice); case mapping with and without a locale; the GUID text
// from an injected source; TOSTRING's bound size kept per reference.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "zkllDateUtils.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zksdDataDictionary.h"
#include "zksqlContext.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlFunctions.h"

namespace {

// Expressions are built from SQL text, copied under `root_` and evaluated against `context_`, so a
// test changes what a function sees by changing the context between calls.
class SqlBuiltinFunctionsTest : public ::testing::Test {
 protected:
  SqlBuiltinFunctionsTest() : root_(nullptr), context_(nullptr, kStamp) {}

  // The expression `text` built from SQL text and copied under the root:
  // a call is a column reference with arguments, resolved through the
  // routine lookup.
  std::unique_ptr<TzkSqlSimpleExpression> Expr(const std::string& text) { return t_.CopyExpr(text, &root_); }

  // The value's text, "NULL", or "!" and the message.
  std::string Eval(TzkSqlSimpleExpression& e) {
    // Failures become text, so one table can hold values and errors side by side. NULL is tested
    // before the type, and booleans are spelled out here instead of relying on the variant's own
    // text.
    try {
      TzkVariant v;
      e.GetValue(&context_, v);
      if (v.IsNull()) return "NULL";
      if (v.VarType() == varBoolean) return v.AsBoolean() ? "TRUE" : "FALSE";
      return v.AsAnsiString();
    } catch (const std::exception& ex) {
      return std::string("!") + ex.what();
    }
  }

  static constexpr TDateTime kStamp = 45000.75;  // 2023-03-15 18:00
  // Declared first, so the built-ins are registered before the other members are made and stay
  // registered until those are destroyed.
  TzkSqlStarted sql_;
  TzkSqlTestRoot root_;
  TzkSqlContext context_;
  TzkSqlTextTrees t_;
};

TEST_F(SqlBuiltinFunctionsTest, EveryNameComputesItsValueOrExactMessage) {
  // The name passed in is the one the message uses, which can differ from the SQL name: ATAN
  // reports ARCTAN and ATAN2 reports ARCTAN2.
  const auto NumMsg = [&](const char* n) { return "!The " + std::string(n) + " function only accepts numeric argument values"; };
  const auto IntMsg = [&](const char* n) {
    return "!The " + std::string(n) + " function only accepts argument values in the INTEGER range";
  };
  struct Case {
    const char* text;
    std::string expected;
  };
  // Rows sit at the edges of each rule. 3e9 is above 2147483647, so CEILING rejects it, while MOD
  // must work beyond 32 bits: 5000000001 = 7 * 714285714 + 3. ROUND takes halves away from zero
  // (2.5 to 3, -2.5 to -3); BROUND takes them to the even neighbour (2.5 to 2, 3.5 to 4).
  // TOSTRINGLEN cuts the display text, so NULL, shown as "<null>", gives "<nu" at length 3.
  Case cases[] = {
      {"ABS(-5)", "5"},
      {"ABS('5')", NumMsg("ABS")},
      {"ABS(NULL)", "NULL"},
      {"ABS(-2.5)", "2.5"},
      {"ATAN(0)", "0"},
      {"ATAN('x')", NumMsg("ARCTAN")},
      {"ATN2(0, 1)", "0"},
      {"ATAN2(1, '0')", NumMsg("ARCTAN2")},
      {"CEILING(2.1)", "3"},
      {"CEILING(-2.1)", "-2"},
      {"CEILING(3e9)", IntMsg("CEILING")},
      {"FLOOR(-2.1)", "-3"},
      {"FLOOR(-3e9)", IntMsg("FLOOR")},
      {"CHR(65)", "A"},
      {"CHR(0)", "!The CHR function does not accept 0 as an argument."},
      {"CHR(-1)", "!The CHR function does not accept 0 as an argument."},
      {"NCHR(0)", std::string(1, '\0')},
      {"NCHR(65536)", "!The NCHR function only accepts argument values in the WORD range"},
      {"NCHR(66)", "B"},
      {"COS(0)", "1"},
      {"SIN(0)", "0"},
      {"EXP(0)", "1"},
      {"EXP(1E6)", "!Floating point overflow"},
      {"LN(1)", "0"},
      {"LN(0)", "!Floating point division by zero"},
      {"LN(-1)", "!Invalid floating point operation"},
      {"POWER(2, 10)", "1024"},
      {"POWER(0, -1)", "!Floating point division by zero"},
      {"POWER('2', 1)", NumMsg("POWER")},
      {"SQRT(4)", "2"},
      {"SQRT(-1)", "!The SQRT function only accepts argument values greater or equal to zero"},
      {"ROUND(2.5)", "3"},
      {"ROUND(-2.5)", "-3"},
      {"BROUND(2.5)", "2"},
      {"BROUND(3.5)", "4"},
      {"BROUND(1e300)", "!Invalid floating point operation"},
      {"MOD(7, 3)", "1"},
      {"MOD(5000000001, 7)", "3"},
      {"MOD(7, '3')", NumMsg("MOD")},
      {"ODD(-3)", "TRUE"},
      {"ODD(4)", "FALSE"},
      {"ODD(NULL)", "NULL"},
      {"ORD('A')", "65"},
      {"ORD('AB')", "!Error in argument to ORD standard function. A string with length 1 expected"},
      {"ORD('')", "!Error in argument to ORD standard function. A string with length 1 expected"},
      {"ORD(5)", "!Error in argument to ORD standard function. String type expected"},
      {"PI()", "3.14159265358979"},
      {"EQUIVALENT(NULL, NULL)", "TRUE"},
      {"EQUIVALENT(1, NULL)", "FALSE"},
      {"EQUIVALENT(NULL, 1)", "FALSE"},
      {"EQUIVALENT(2, 2)", "TRUE"},
      {"ERROR_MESSAGE()", "!The ERROR_MESSAGE function may only be called from within a CATCH phrase"},
      {"INSERTING()", "FALSE"},
      {"UPDATING()", "FALSE"},
      {"DELETING()", "FALSE"},
      {"ROWSAFFECTED()", "0"},
      {"ROWSREAD()", "0"},
      {"TOSTRING(NULL)", "<null>"},
      {"TOSTRING(42)", "42"},
      {"TOSTRINGLEN(12345, 3)", "123"},
      {"TOSTRINGLEN(12345, 0)", ""},
      {"TOSTRINGLEN(12345, 99)", "12345"},
      {"TOSTRINGLEN(NULL, 3)", "<nu"},
      {"UPPER('abc')", "ABC"},
      {"LOWER('ABC')", "abc"},
      {"UPPER(NULL)", "NULL"},
      {"IDENTITY()", "NULL"},
      {"LASTAUTOINC()", "NULL"},
      {"CURRENT_USER()", ""},
      {"USER()", ""},
      {"SESSION_USER()", ""},
  };
  // The rows share one context and none of them sets a field in it, so the row modes read FALSE
  // and the counters 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, Eval(*Expr(c.text)));
  }

  // TOSTRINGLEN with a NULL length fails in the conversion; OPTION of NULL
  // in its conversion to text.
  EXPECT_EQ('!', Eval(*Expr("TOSTRINGLEN(1, NULL)"))[0]);
  // Only the leading "!" is compared, which accepts whatever wording the conversion uses. An empty
  // result would give a null character and fail the check.
  EXPECT_EQ('!', Eval(*Expr("OPTION(NULL)"))[0]);
  // ROUND takes exactly one argument.
  // The name built from text carries its position ("SELECT ROUND(...").
  EXPECT_EQ("!Incorrect number of arguments between declaration and use:ROUND at line 1, pos 8",
            Eval(*Expr("ROUND(1, 2)")));

  // Floats: ATAN2(1, 0) is pi/2; RAND in [0, 1).
  TzkVariant v;
  // The order is y, then x: (1, 0) gives pi/2, while (0, 1) gives 0 in the table above. The double
  // is read directly because the text form is rounded, as the PI row shows.
  Expr("ATAN2(1, 0)")->GetValue(&context_, v);
  EXPECT_NEAR(std::numbers::pi / 2, v.AsDouble(), 1e-12);
  // The upper bound is exclusive, so a result of exactly 1.0 fails.
  for (int i = 0; i < 20; ++i) {
    Expr("RAND()")->GetValue(&context_, v);
    EXPECT_GE(v.AsDouble(), 0.0);
    EXPECT_LT(v.AsDouble(), 1.0);
  }
}

TEST_F(SqlBuiltinFunctionsTest, DateFunctionsReadTheStatementStampAndRowModesTheContext) {
  TzkVariant v;
  Expr("CURRENT_TIMESTAMP()")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(kStamp, v.AsDouble());
  Expr("LOCALTIMESTAMP()")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(kStamp, v.AsDouble());
  // The stamp splits at the decimal point: 45000.75 gives the day 45000.0 here and the time of day
  // 0.75 below, where three quarters of a day is 18:00.
  Expr("CURRENT_DATE()")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(45000.0, v.AsDouble());
  Expr("CURRENT_TIME()")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(0.75, v.AsDouble());
  Expr("LOCALTIME()")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(0.75, v.AsDouble());

  // The mode is read from the context at evaluation, so setting the field is enough; no real
  // insert or update has to run.
  context_.RowMode = zkRowModeInsert;
  EXPECT_EQ("TRUE", Eval(*Expr("INSERTING()")));
  context_.RowMode = zkRowModeUpdate;
  EXPECT_EQ("TRUE", Eval(*Expr("UPDATING()")));
  // Modes exclude each other: moving to update turns INSERTING off again.
  EXPECT_EQ("FALSE", Eval(*Expr("INSERTING()")));
  context_.RowMode = zkRowModeNone;
  // The two counters get different values so that a function reading the wrong one is noticed.
  context_.RowsAffected = 7;
  context_.RowsRead = 9;
  EXPECT_EQ("7", Eval(*Expr("ROWSAFFECTED()")));
  EXPECT_EQ("9", Eval(*Expr("ROWSREAD()")));
  // Without a message the same call fails in the table above; once the context holds one, it
  // returns that text.
  context_.SetErrorMessage("boom");
  EXPECT_EQ("boom", Eval(*Expr("ERROR_MESSAGE()")));
}

TEST(SqlBuiltinDisplayText, FormsByValueAndFieldType) {
  const TDateTime day = zkEncodeDate(2024, 2, 29);
  // Single-digit parts and 9 milliseconds make missing zero padding visible: the time must read
  // 07:05:03.009.
  const TDateTime stamp = day + zkEncodeTime(7, 5, 3, 9);
  EXPECT_EQ(u"<null>", zkValueToDisplayText(TzkVariant::Null(), zktInt32));
  EXPECT_EQ(u"[01FF]", zkValueToDisplayText(TzkVariant::FromByteArray(std::vector<uint8_t>{0x01, 0xFF}), zktByteArray));
  EXPECT_EQ(u"2024-02-29", zkValueToDisplayText(TzkVariant::FromDate(day), zktDate));
  // The field type, not the value, picks the form: the same stamp prints as a time here and as
  // date plus time on the next line.
  EXPECT_EQ(u"07:05:03.009", zkValueToDisplayText(TzkVariant::FromDate(stamp), zktTime));
  EXPECT_EQ(u"2024-02-29 07:05:03.009", zkValueToDisplayText(TzkVariant::FromDate(stamp), zktDateTime));
  // A date value under a type that is not a date or time gives empty text, neither a number nor an
  // error.
  EXPECT_EQ(u"", zkValueToDisplayText(TzkVariant::FromDate(stamp), zktInt32));
  EXPECT_EQ(u"12", zkValueToDisplayText(TzkVariant::FromInteger(12), zktInt32));
  EXPECT_EQ(3.0, zkRoundHalfAway(2.5));
  EXPECT_EQ(-3.0, zkRoundHalfAway(-2.5));
  // Just below the half, the value goes to the nearer integer.
  EXPECT_EQ(2.0, zkRoundHalfAway(2.4999));
}

TEST_F(SqlBuiltinFunctionsTest, UpperAndLowerMapByTheLocaleOrOnlyAsciiLetters) {
  // Without a locale only A-Z change; text outside any 8-bit page stays.
  TzkVariant v;
  // Evaluate needs a calling reference, so a bare one with no name or arguments is passed. Calling
  // it directly lets the test choose the locale stored with the argument, which is null in the
  // first list.
  TzkSqlFieldRef caller(&root_);
  auto plain = zkMakeRef<TzkTypedVariantList>(1);
  plain->SetTypedValue(0, TzkVariant::FromWideString(u"\u6F22\u5B57 abc \u00E4"), 10, zktWideString, nullptr);
  zkSqlFindRoutine(nullptr, "UPPER")->Evaluate(plain.Get(), caller, &context_, v);
  EXPECT_EQ(u"\u6F22\u5B57 ABC \u00E4", v.WideValue());
  EXPECT_EQ("ABC", Eval(*Expr("UPPER('abc')")));

  // With a locale the locale's mapping changes the umlaut too.
  TzkLocaleDescriptor german(nullptr);
  // Declared before `list`, which is given its address, so the descriptor is destroyed after it.
  german.SetLocale(1031);
  auto list = zkMakeRef<TzkTypedVariantList>(1);
  list->SetTypedValue(0, TzkVariant::FromWideString(u"stra\u00DFe \u00E4"), 10, zktWideString, &german);
  TzkSqlAbstractFunc* upper = zkSqlFindRoutine(nullptr, "upper");
  ASSERT_NE(nullptr, upper);
  upper->Evaluate(list.Get(), caller, &context_, v);
  // The sharp s stays as it is, so the text keeps its length; only letters with a single
  // upper-case form under this mapping change.
  EXPECT_EQ(u"STRA\u00DFE \u00C4", v.WideValue());
  TzkSqlAbstractFunc* lower = zkSqlFindRoutine(nullptr, "LOWER");
  // Only the value is replaced. The slot keeps its type and the German locale, without which the
  // umlaut would not be lowered.
  list->SetValueOnly(0, TzkVariant::FromWideString(u"\u00C4B"));
  lower->Evaluate(list.Get(), caller, &context_, v);
  EXPECT_EQ(u"\u00E4b", v.WideValue());
  EXPECT_TRUE(upper->IsTransparent());
  EXPECT_TRUE(lower->IsTransparent());
  EXPECT_TRUE(zkSqlFindRoutine(nullptr, "OPTION")->IsTransparent());
  EXPECT_FALSE(zkSqlFindRoutine(nullptr, "ABS")->IsTransparent());
}

// Every byte differs, so a swapped field or byte order shows in the text. D4 holds A0 to A7: its
// first two bytes form the fourth group and the other six the last.
TGUID FixedGuid() {
  TGUID g;
  g.D1 = 0x0123ABCD, g.D2 = 0x4567, g.D3 = 0x89EF;
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

TEST_F(SqlBuiltinFunctionsTest, NewGuidGivesTheRegistryTextOfTheSource) {
  // The source is global to the process, so it is put back before any check. Eval turns a failing
  // evaluation into text, so the restoring call still runs then.
  const TzkGuidSource old = zkSetGuidSourceForTesting(&FixedGuid);
  const std::string text = Eval(*Expr("NEWGUID()"));
  zkSetGuidSourceForTesting(old);
  EXPECT_EQ("{0123ABCD-4567-89EF-A0A1-A2A3A4A5A6A7}", text);
  // With the usual source back, the value is unpredictable and only its length is checked.
  EXPECT_EQ(zkGuidTextLength, zkNewGuidString().size());
}

TEST_F(SqlBuiltinFunctionsTest, ToStringBindsItsSizePerReferenceAndNeverChangesTheObject) {
  // A constant argument: its display text's length; a column: by type.
  auto constant = Expr("TOSTRING(12345)");
  EXPECT_EQ(5, constant->GetSize(&context_));
  auto other = Expr("TOSTRING('abcdefgh')");
  EXPECT_EQ(8, other->GetSize(&context_));
  // Asked again after another TOSTRING was bound to 8, the first reference must still answer 5; a
  // size stored in the shared function would now be 8.
  EXPECT_EQ(5, constant->GetSize(&context_));
  // The function's own size stays at its default, whatever the references have bound.
  EXPECT_EQ(8192, zkSqlFindRoutine(nullptr, "TOSTRING")->ResultSize());
  // The display form of a date, such as 2024-01-02, has 10 characters.
  auto date = Expr("TOSTRING(DATE '2024-01-02')");
  EXPECT_EQ(10, date->GetSize(&context_));
}

// The second round proves that shut-down leaves nothing behind that would block or double the next
// registration.
TEST(SqlBuiltinRegistration, FortyFourNamesOneObjectEachGoneAfterShutDownTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      // The inner scope ends this object's life, and so the engine's, before the checks that
      // follow it.
      TzkSqlStarted sql;
      ASSERT_NE(nullptr, zkGetServerWideResolverHub());
      ASSERT_EQ(44, zkBuiltinFunctionCount());
      const char* expected[] = {"ABS", "ATAN", "ATAN2", "ATN2", "CEILING", "CHR", "CURRENT_DATE", "CURRENT_TIME",
                                "LOCALTIME", "CURRENT_TIMESTAMP", "LOCALTIMESTAMP", "CURRENT_USER", "COS",
                                "DELETING", "EQUIVALENT", "ERROR_MESSAGE", "EXP", "FLOOR", "IDENTITY",
                                "LASTAUTOINC", "INSERTING", "LN", "LOWER", "MOD", "NCHR", "NEWGUID", "ODD", "ORD",
                                "PI", "POWER", "RAND", "BROUND", "ROUND", "ROWSAFFECTED", "ROWSREAD",
                                "SESSION_USER", "SIN", "SQRT", "TOSTRING", "TOSTRINGLEN", "UPPER", "UPDATING",
                                "USER", "OPTION"};
      // Sets drop duplicates, so their sizes count distinct objects and distinct classes. With 44
      // objects but 38 classes, some names share a class, so the name has to come from the object.
      std::set<const TzkSqlAbstractFunc*> objects;
      std::set<std::string> classes;
      for (int i = 0; i < 44; ++i) {
        // Index by index, this pins the registration order, which is not alphabetical: BROUND
        // comes after RAND.
        EXPECT_EQ(expected[i], zkBuiltinFunctionName(i));
        TzkSqlAbstractFunc* f = zkSqlFindRoutine(nullptr, expected[i]);
        // A fatal check, because the lines below dereference the pointer.
        ASSERT_NE(nullptr, f) << expected[i];
        objects.insert(f);
        classes.insert(std::string(f->ClassName()));
        EXPECT_EQ(expected[i], f->GetName());
        // The row counters are the two names that must answer false. The std::string wrapping
        // makes this compare text, not pointers.
        EXPECT_EQ(std::string(expected[i]) != "ROWSAFFECTED" && std::string(expected[i]) != "ROWSREAD",
                  f->IsDeterministic());
      }
      EXPECT_EQ(44u, objects.size());
      EXPECT_EQ(38u, classes.size());
      // Lookups ignore case and answer the shared object each time.
      EXPECT_EQ(zkSqlFindRoutine(nullptr, "Abs"), zkSqlFindRoutine(nullptr, "ABS"));
      EXPECT_EQ(nullptr, zkSqlFindRoutine(nullptr, "NOSUCH"));
      TStringList active;
      zkGetServerWideResolverHub()->Internal().GetActiveList(active);
      EXPECT_EQ(44, active.Count());
      EXPECT_EQ("ABS=1", active[0]);
    }
    // After shut-down the hub pointer is null, and the lookup must cope with that by answering
    // null for a name it knew before.
    EXPECT_EQ(nullptr, zkGetServerWideResolverHub());
    EXPECT_EQ(nullptr, zkSqlLookupRoutine(nullptr, "ABS"));
  }
}

// Built-ins are shared objects that live as long as the engine runs, so printing and cloning must
// throw and releasing must not free them.
TEST_F(SqlBuiltinFunctionsTest, BuiltinsAreNeverStreamedCopiedOrPrinted) {
  TzkSqlAbstractFunc* abs = zkSqlFindRoutine(nullptr, "ABS");
  TzkWideString text;
  const std::string message = "Error in statement: Method not implemented:";
  try {
    // FAIL returns from the test, so an EmitSQL that comes back normally cannot pass unnoticed.
    abs->EmitSQL(text);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(message, e.what());
  }
  EXPECT_THROW((void)abs->Clone(nullptr), Exception);
  EXPECT_FALSE(abs->ReferencesTable("t"));
  abs->Release();  // shared: nothing happens
  // The same pointer must still be registered after the release.
  EXPECT_EQ(abs, zkSqlFindRoutine(nullptr, "ABS"));
}

}  // namespace

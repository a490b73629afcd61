// The built-in functions: one table of calls (value or exact message) over
// every name, evaluated end to end through column references with
// arguments (the routine lookup, argument evaluation and the function);
// registration (44 names, one object each, registration order, gone after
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
#include "zksqlFunctionOrganizer.h"
#include "zksqlFunctions.h"

namespace {

class SqlBuiltinFunctionsTest : public ::testing::Test {
 protected:
  SqlBuiltinFunctionsTest() : root_(nullptr), b_(&root_), context_(nullptr, kStamp) {}

  // name(arguments...) as a one-factor expression under the root.
  template <class... A>
  std::unique_ptr<TzkSqlSimpleExpression> Call(const char* name, std::unique_ptr<A>... arguments) {
    auto f = std::make_unique<TzkSqlFacColumn>(&root_);
    auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
    ref->SetName(name);
    (ref->AddArgument(b_.Adopt<TzkSqlSimpleExpression>(*arguments, ref.get())), ...);
    f->SetFieldRef(std::move(ref));
    return b_.E1(std::move(f));
  }

  // The value's text, "NULL", or "!" and the message.
  std::string Eval(TzkSqlSimpleExpression& e) {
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
  TzkSqlStarted sql_;
  TzkSqlTestRoot root_;
  TzkSqlExprBuilder b_;
  TzkSqlContext context_;
};

using E = std::unique_ptr<TzkSqlSimpleExpression>;

TEST_F(SqlBuiltinFunctionsTest, EveryNameComputesItsValueOrExactMessage) {
  auto& b = b_;
  const auto I = [&](int64_t v) { return b.E1(b.Int(v)); };
  const auto N = [&](int64_t v) { return b.E1(b.Int(v, true)); };
  const auto F = [&](const char* t) { return b.E1(b.Float(t)); };
  const auto S = [&](const char* t) { return b.E1(b.Str(t)); };
  const auto Nul = [&] { return b.E1(b.Null()); };
  const auto NumMsg = [&](const char* n) { return "!The " + std::string(n) + " function only accepts numeric argument values"; };
  const auto IntMsg = [&](const char* n) {
    return "!The " + std::string(n) + " function only accepts argument values in the INTEGER range";
  };
  struct Case {
    E expression;
    std::string expected;
  };
  Case cases[] = {
      {Call("ABS", N(5)), "5"},
      {Call("ABS", S("5")), NumMsg("ABS")},
      {Call("ABS", Nul()), "NULL"},
      {Call("ABS", F("-2.5")), "2.5"},
      {Call("ATAN", I(0)), "0"},
      {Call("ATAN", S("x")), NumMsg("ARCTAN")},
      {Call("ATN2", I(0), I(1)), "0"},
      {Call("ATAN2", I(1), S("0")), NumMsg("ARCTAN2")},
      {Call("CEILING", F("2.1")), "3"},
      {Call("CEILING", F("-2.1")), "-2"},
      {Call("CEILING", F("3e9")), IntMsg("CEILING")},
      {Call("FLOOR", F("-2.1")), "-3"},
      {Call("FLOOR", F("-3e9")), IntMsg("FLOOR")},
      {Call("CHR", I(65)), "A"},
      {Call("CHR", I(0)), "!The CHR function does not accept 0 as an argument."},
      {Call("CHR", N(1)), "!The CHR function does not accept 0 as an argument."},
      {Call("NCHR", I(0)), std::string(1, '\0')},
      {Call("NCHR", I(65536)), "!The NCHR function only accepts argument values in the WORD range"},
      {Call("NCHR", I(66)), "B"},
      {Call("COS", I(0)), "1"},
      {Call("SIN", I(0)), "0"},
      {Call("EXP", I(0)), "1"},
      {Call("EXP", F("1E6")), "!Floating point overflow"},
      {Call("LN", I(1)), "0"},
      {Call("LN", I(0)), "!Floating point division by zero"},
      {Call("LN", N(1)), "!Invalid floating point operation"},
      {Call("POWER", I(2), I(10)), "1024"},
      {Call("POWER", I(0), N(1)), "!Floating point division by zero"},
      {Call("POWER", S("2"), I(1)), NumMsg("POWER")},
      {Call("SQRT", I(4)), "2"},
      {Call("SQRT", N(1)), "!The SQRT function only accepts argument values greater or equal to zero"},
      {Call("ROUND", F("2.5")), "3"},
      {Call("ROUND", F("-2.5")), "-3"},
      {Call("BROUND", F("2.5")), "2"},
      {Call("BROUND", F("3.5")), "4"},
      {Call("BROUND", F("1e300")), "!Invalid floating point operation"},
      {Call("MOD", I(7), I(3)), "1"},
      {Call("MOD", F("5000000001"), I(7)), "3"},
      {Call("MOD", I(7), S("3")), NumMsg("MOD")},
      {Call("ODD", N(3)), "TRUE"},
      {Call("ODD", I(4)), "FALSE"},
      {Call("ODD", Nul()), "NULL"},
      {Call("ORD", S("A")), "65"},
      {Call("ORD", S("AB")), "!Error in argument to ORD standard function. A string with length 1 expected"},
      {Call("ORD", S("")), "!Error in argument to ORD standard function. A string with length 1 expected"},
      {Call("ORD", I(5)), "!Error in argument to ORD standard function. String type expected"},
      {Call("PI"), "3.14159265358979"},
      {Call("EQUIVALENT", Nul(), Nul()), "TRUE"},
      {Call("EQUIVALENT", I(1), Nul()), "FALSE"},
      {Call("EQUIVALENT", Nul(), I(1)), "FALSE"},
      {Call("EQUIVALENT", I(2), I(2)), "TRUE"},
      {Call("ERROR_MESSAGE"), "!The ERROR_MESSAGE function may only be called from within a CATCH phrase"},
      {Call("INSERTING"), "FALSE"},
      {Call("UPDATING"), "FALSE"},
      {Call("DELETING"), "FALSE"},
      {Call("ROWSAFFECTED"), "0"},
      {Call("ROWSREAD"), "0"},
      {Call("TOSTRING", Nul()), "<null>"},
      {Call("TOSTRING", I(42)), "42"},
      {Call("TOSTRINGLEN", I(12345), I(3)), "123"},
      {Call("TOSTRINGLEN", I(12345), I(0)), ""},
      {Call("TOSTRINGLEN", I(12345), I(99)), "12345"},
      {Call("TOSTRINGLEN", Nul(), I(3)), "<nu"},
      {Call("UPPER", S("abc")), "ABC"},
      {Call("LOWER", S("ABC")), "abc"},
      {Call("UPPER", Nul()), "NULL"},
      {Call("IDENTITY"), "NULL"},
      {Call("LASTAUTOINC"), "NULL"},
      {Call("CURRENT_USER"), ""},
      {Call("USER"), ""},
      {Call("SESSION_USER"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(zkSqlTestText(*c.expression));
    EXPECT_EQ(c.expected, Eval(*c.expression));
  }

  // TOSTRINGLEN with a NULL length fails in the conversion; OPTION of NULL
  // in its conversion to text.
  EXPECT_EQ('!', Eval(*Call("TOSTRINGLEN", I(1), Nul()))[0]);
  EXPECT_EQ('!', Eval(*Call("OPTION", Nul()))[0]);
  // ROUND takes exactly one argument.
  EXPECT_EQ("!Incorrect number of arguments between declaration and use:ROUND",
            Eval(*Call("ROUND", I(1), I(2))));

  // Floats: ATAN2(1, 0) is pi/2; RAND in [0, 1).
  TzkVariant v;
  Call("ATAN2", I(1), I(0))->GetValue(&context_, v);
  EXPECT_NEAR(std::numbers::pi / 2, v.AsDouble(), 1e-12);
  for (int i = 0; i < 20; ++i) {
    Call("RAND")->GetValue(&context_, v);
    EXPECT_GE(v.AsDouble(), 0.0);
    EXPECT_LT(v.AsDouble(), 1.0);
  }
}

TEST_F(SqlBuiltinFunctionsTest, DateFunctionsReadTheStatementStampAndRowModesTheContext) {
  TzkVariant v;
  Call("CURRENT_TIMESTAMP")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(kStamp, v.AsDouble());
  Call("LOCALTIMESTAMP")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(kStamp, v.AsDouble());
  Call("CURRENT_DATE")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(45000.0, v.AsDouble());
  Call("CURRENT_TIME")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(0.75, v.AsDouble());
  Call("LOCALTIME")->GetValue(&context_, v);
  EXPECT_DOUBLE_EQ(0.75, v.AsDouble());

  context_.RowMode = zkRowModeInsert;
  EXPECT_EQ("TRUE", Eval(*Call("INSERTING")));
  context_.RowMode = zkRowModeUpdate;
  EXPECT_EQ("TRUE", Eval(*Call("UPDATING")));
  EXPECT_EQ("FALSE", Eval(*Call("INSERTING")));
  context_.RowMode = zkRowModeNone;
  context_.RowsAffected = 7;
  context_.RowsRead = 9;
  EXPECT_EQ("7", Eval(*Call("ROWSAFFECTED")));
  EXPECT_EQ("9", Eval(*Call("ROWSREAD")));
  context_.SetErrorMessage("boom");
  EXPECT_EQ("boom", Eval(*Call("ERROR_MESSAGE")));
}

TEST(SqlBuiltinDisplayText, FormsByValueAndFieldType) {
  const TDateTime day = zkEncodeDate(2024, 2, 29);
  const TDateTime stamp = day + zkEncodeTime(7, 5, 3, 9);
  EXPECT_EQ(u"<null>", zkValueToDisplayText(TzkVariant::Null(), zktInt32));
  EXPECT_EQ(u"[01FF]", zkValueToDisplayText(TzkVariant::FromByteArray(std::vector<uint8_t>{0x01, 0xFF}), zktByteArray));
  EXPECT_EQ(u"2024-02-29", zkValueToDisplayText(TzkVariant::FromDate(day), zktDate));
  EXPECT_EQ(u"07:05:03.009", zkValueToDisplayText(TzkVariant::FromDate(stamp), zktTime));
  EXPECT_EQ(u"2024-02-29 07:05:03.009", zkValueToDisplayText(TzkVariant::FromDate(stamp), zktDateTime));
  EXPECT_EQ(u"", zkValueToDisplayText(TzkVariant::FromDate(stamp), zktInt32));
  EXPECT_EQ(u"12", zkValueToDisplayText(TzkVariant::FromInteger(12), zktInt32));
  EXPECT_EQ(3.0, zkRoundHalfAway(2.5));
  EXPECT_EQ(-3.0, zkRoundHalfAway(-2.5));
  EXPECT_EQ(2.0, zkRoundHalfAway(2.4999));
}

TEST_F(SqlBuiltinFunctionsTest, UpperAndLowerMapByTheLocaleOrOnlyAsciiLetters) {
  // Without a locale only A-Z change; text outside any 8-bit page stays.
  TzkVariant v;
  TzkSqlFieldRef caller(&root_);
  auto plain = TzkRef<TzkTypedVariantList>(new TzkTypedVariantList(1));
  plain->SetTypedValue(0, TzkVariant::FromWideString(u"\u6F22\u5B57 abc \u00E4"), 10, zktWideString, nullptr);
  zkSqlFindRoutine(nullptr, "UPPER")->Evaluate(plain.Get(), caller, &context_, v);
  EXPECT_EQ(u"\u6F22\u5B57 ABC \u00E4", v.WideValue());
  EXPECT_EQ("ABC", Eval(*Call("UPPER", b_.E1(b_.Str("abc")))));

  // With a locale the locale's mapping changes the umlaut too.
  TzkLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  auto list = TzkRef<TzkTypedVariantList>(new TzkTypedVariantList(1));
  list->SetTypedValue(0, TzkVariant::FromWideString(u"stra\u00DFe \u00E4"), 10, zktWideString, &german);
  TzkSqlAbstractFunc* upper = zkSqlFindRoutine(nullptr, "upper");
  ASSERT_NE(nullptr, upper);
  upper->Evaluate(list.Get(), caller, &context_, v);
  EXPECT_EQ(u"STRA\u00DFE \u00C4", v.WideValue());
  TzkSqlAbstractFunc* lower = zkSqlFindRoutine(nullptr, "LOWER");
  list->SetValueOnly(0, TzkVariant::FromWideString(u"\u00C4B"));
  lower->Evaluate(list.Get(), caller, &context_, v);
  EXPECT_EQ(u"\u00E4b", v.WideValue());
  EXPECT_TRUE(upper->IsTransparent());
  EXPECT_TRUE(lower->IsTransparent());
  EXPECT_TRUE(zkSqlFindRoutine(nullptr, "OPTION")->IsTransparent());
  EXPECT_FALSE(zkSqlFindRoutine(nullptr, "ABS")->IsTransparent());
}

TGUID FixedGuid() {
  TGUID g;
  g.D1 = 0x0123ABCD, g.D2 = 0x4567, g.D3 = 0x89EF;
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

TEST_F(SqlBuiltinFunctionsTest, NewGuidGivesTheRegistryTextOfTheSource) {
  const TzkGuidSource old = zkSetGuidSourceForTesting(&FixedGuid);
  const std::string text = Eval(*Call("NEWGUID"));
  zkSetGuidSourceForTesting(old);
  EXPECT_EQ("{0123ABCD-4567-89EF-A0A1-A2A3A4A5A6A7}", text);
  EXPECT_EQ(zkGuidTextLength, zkNewGuidString().size());
}

TEST_F(SqlBuiltinFunctionsTest, ToStringBindsItsSizePerReferenceAndNeverChangesTheObject) {
  // A constant argument: its display text's length; a column: by type.
  auto constant = Call("TOSTRING", b_.E1(b_.Int(12345)));
  EXPECT_EQ(5, constant->GetSize(&context_));
  auto other = Call("TOSTRING", b_.E1(b_.Str("abcdefgh")));
  EXPECT_EQ(8, other->GetSize(&context_));
  EXPECT_EQ(5, constant->GetSize(&context_));
  EXPECT_EQ(8192, zkSqlFindRoutine(nullptr, "TOSTRING")->ResultSize());
  auto date = Call("TOSTRING", b_.E1(b_.Date("'2024-01-02'")));
  EXPECT_EQ(10, date->GetSize(&context_));
}

TEST(SqlBuiltinRegistration, FortyFourNamesOneObjectEachGoneAfterShutDownTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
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
      std::set<const TzkSqlAbstractFunc*> objects;
      std::set<std::string> classes;
      for (int i = 0; i < 44; ++i) {
        EXPECT_EQ(expected[i], zkBuiltinFunctionName(i));
        TzkSqlAbstractFunc* f = zkSqlFindRoutine(nullptr, expected[i]);
        ASSERT_NE(nullptr, f) << expected[i];
        objects.insert(f);
        classes.insert(std::string(f->ClassName()));
        EXPECT_EQ(expected[i], f->GetName());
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
    EXPECT_EQ(nullptr, zkGetServerWideResolverHub());
    EXPECT_EQ(nullptr, zkSqlLookupRoutine(nullptr, "ABS"));
  }
}

TEST_F(SqlBuiltinFunctionsTest, BuiltinsAreNeverStreamedCopiedOrPrinted) {
  TzkSqlAbstractFunc* abs = zkSqlFindRoutine(nullptr, "ABS");
  TzkWideString text;
  const std::string message = "Error in statement: Method not implemented:";
  try {
    abs->EmitSQL(text);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(message, e.what());
  }
  EXPECT_THROW((void)abs->Clone(nullptr), Exception);
  EXPECT_FALSE(abs->ReferencesTable("t"));
  abs->Release();  // shared: nothing happens
  EXPECT_EQ(abs, zkSqlFindRoutine(nullptr, "ABS"));
}

}  // namespace

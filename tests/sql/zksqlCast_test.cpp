// CAST: conversions by target, range checks, money and decimals, text forms,
// date literals, padding, the locale it carries and its stream form.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksdDataDictionary.h"
#include "zksqlExprTestHelper.h"

namespace {

using V = TzkVariant;
using E = std::unique_ptr<TzkSqlSimpleExpression>;

std::string CastFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TDateTime FixedNow() { return zkEncodeDate(2026, 12, 12) + 0.5; }

class SqlCastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return true; };
    previous_ = zkSqlSetExpressionSeams(seams);
    previousClock_ = zkSetWallClockForTesting(&FixedNow);
  }
  void TearDown() override {
    zkSqlSetExpressionSeams(previous_);
    zkSetWallClockForTesting(previousClock_);
  }

  std::unique_ptr<TzkSqlsfCast> Cast(E operand, TzkFieldType target, int32_t size = 0, int32_t decimals = 0) {
    auto c = std::make_unique<TzkSqlsfCast>(&root_);
    if (operand) c->Operand = b_.Adopt(*operand, c.get());
    c->TargetType = target;
    c->Size = size;
    c->Decimals = decimals;
    return c;
  }
  V Value(TzkSqlSimpleFunc& f) {
    V v;
    f.GetValue(nullptr, v);
    return v;
  }
  E Lit(std::unique_ptr<TzkSqlLiteral> l) { return b_.E1(b_.Lit(std::move(l))); }
  E Time(const char* text) {
    auto l = std::make_unique<TzkSqlTimeLiteral>(&root_);
    l->SetText(text);
    return Lit(std::move(l));
  }

  TzkSqlExpressionSeams previous_;
  TzkWallClockSource previousClock_ = nullptr;
  TzkSqlStarted sql_;
  TzkSqlTestParamRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
};

TEST_F(SqlCastTest, ConversionTable) {
  struct Case {
    const char* name;
    std::function<E()> operand;
    TzkFieldType target;
    int32_t size, decimals;
    V expected;           // compared with zkVarEqual when `error` is empty
    const char* error;    // the exception text
  };
  const Case cases[] = {
      {"300 AS TINYINT", [&] { return b_.E1(b_.Int(300)); }, zktByte, 0, 0, V(),
       "Range error while casting: byte value out of range:300"},
      {"-1 AS WORD", [&] { return b_.E1(b_.Int(1, true)); }, zktWord16, 0, 0, V(),
       "Range error while casting: word value out of range:-1"},
      {"65535 AS WORD", [&] { return b_.E1(b_.Int(65535)); }, zktWord16, 0, 0, V::FromWord(65535), ""},
      {"4294967295 AS DWORD", [&] { return b_.E1(b_.Int(4294967295LL)); }, zktWord32, 0, 0, V::FromDouble(4294967295.0),
       ""},
      {"3.99 AS INTEGER", [&] { return b_.E1(b_.Float("3.99")); }, zktInt32, 0, 0, V::FromInteger(3), ""},
      {"-3.99 AS INTEGER", [&] { return b_.E(b_.T(toPlus, b_.Int(0)), b_.T(toMinus, b_.Float("3.99"))); }, zktInt32,
       0, 0, V::FromInteger(-3), ""},
      {"'12' AS INTEGER", [&] { return b_.E1(b_.Str("12")); }, zktInt32, 0, 0, V::FromInteger(12), ""},
      {"TRUE AS INTEGER", [&] { return b_.E1(b_.Bool(V::FromBoolean(true))); }, zktInt32, 0, 0, V::FromInteger(1), ""},
      {"1E300 AS INTEGER", [&] { return b_.E1(b_.Float("1E300")); }, zktInt32, 0, 0, V(),
       "Invalid floating point operation"},
      {"1.23456 AS MONEY", [&] { return b_.E1(b_.Float("1.23456")); }, zktCurrency, 16, 4,
       V::FromCurrency(Currency::FromRaw(12346)), ""},
      {"1E300 AS MONEY", [&] { return b_.E1(b_.Float("1E300")); }, zktCurrency, 16, 4, V(),
       "Invalid floating point operation"},
      {"1.239 AS DECIMAL(10,2)", [&] { return b_.E1(b_.Float("1.239")); }, zktBCD, 10, 2,
       V::FromCurrency(Currency::FromRaw(12300)), ""},
      {"12345.6 AS DECIMAL(5,2)", [&] { return b_.E1(b_.Float("12345.6")); }, zktBCD, 5, 2, V(), "Zelkor: BCD overflow [$2701/9985]"},
      {"1 AS DECIMAL(2,2)", [&] { return b_.E1(b_.Int(1)); }, zktBCD, 2, 2, V(),
       "DECIMAL precision must be greater than scale"},
      {"1E39 AS FLOAT", [&] { return b_.E1(b_.Float("1E39")); }, zktSingle, 0, 0, V(), "Floating point overflow"},
      {"'2024-02-30' AS DATE", [&] { return b_.E1(b_.Str("2024-02-30")); }, zktDate, 0, 0, V(),
       "Error in statement: Cast error: The string \"2024-02-30\" does not represent a valid SQL date"},
      {"'2024-02-03' AS DATE", [&] { return b_.E1(b_.Str("2024-02-03")); }, zktDate, 0, 0,
       V::FromDouble(zkEncodeDate(2024, 2, 3)), ""},
      {"'25:00:00' AS TIME", [&] { return b_.E1(b_.Str("25:00:00")); }, zktTime, 0, 0, V(),
       "Error in statement: Cast error: The string \"25:00:00\" does not represent a valid SQL time"},
      {"'x' AS TIMESTAMP", [&] { return b_.E1(b_.Str("x")); }, zktDateTime, 0, 0, V(),
       "Error in statement: Cast error: The string \"x\" does not represent a valid SQL timestamp"},
      {"TIME '10:00:00' AS DATETIME", [&] { return Time("'12:00:00'"); }, zktDateTime, 0, 0,
       V::FromDate(zkEncodeDate(2026, 12, 12) + 0.5), ""},
      {"12345 AS CHAR(3)", [&] { return b_.E1(b_.Int(12345)); }, zktNullString, 3, 1, V(),
       "Error in statement: Invalid cast string data truncation"},
      {"'abcdef' AS VARCHAR(3)", [&] { return b_.E1(b_.Str("abcdef")); }, zktNullString, 3, 0, V::FromWideString(u"abc"),
       ""},
      {"'ab' AS CHAR(5)", [&] { return b_.E1(b_.Str("ab")); }, zktNullString, 5, 1, V::FromWideString(u"ab   "), ""},
      {"5 AS CHAR(3)", [&] { return b_.E1(b_.Int(5)); }, zktNullString, 3, 1, V::FromWideString(u"5  "), ""},
      {"0.5 AS VARCHAR(10)", [&] { return b_.E1(b_.Float("0.5")); }, zktNullString, 10, 0, V::FromWideString(u".5"),
       ""},
      {"-0.5 AS VARCHAR(10)", [&] { return b_.E(b_.T(toPlus, b_.Int(0)), b_.T(toMinus, b_.Float("0.5"))); },
       zktNullString, 10, 0, V::FromWideString(u"-.5"), ""},
      {"0.0 AS VARCHAR(10)", [&] { return b_.E1(b_.Float("0.0")); }, zktNullString, 10, 0, V::FromWideString(u"0"), ""},
      {"0.123456 AS VARCHAR(3)", [&] { return b_.E1(b_.Float("0.123456")); }, zktNullString, 3, 0,
       V::FromWideString(u".12"), ""},
      {"1.23456 AS VARCHAR(3)", [&] { return b_.E1(b_.Float("1.23456")); }, zktNullString, 3, 0, V(),
       "Error in statement: Invalid cast string data truncation"},
      {"1E-20 AS VARCHAR(3)", [&] { return b_.E1(b_.Float("1E-20")); }, zktNullString, 3, 0, V(),
       "Error in statement: Invalid cast string data truncation"},
      {"TRUE AS VARCHAR(3)", [&] { return b_.E1(b_.Bool(V::FromBoolean(true))); }, zktNullString, 3, 0, V(),
       "Error in statement: Invalid cast string data truncation"},
      {"DATE AS VARCHAR(20)", [&] { return b_.E1(b_.Date("'2024-02-03'")); }, zktNullString, 20, 0,
       V::FromWideString(u"DATE'2024-02-03'"), ""},
      {"'true' AS BOOLEAN", [&] { return b_.E1(b_.Str("true")); }, zktBoolean, 0, 0, V::FromBoolean(true), ""},
      {"DATE AS BOOLEAN", [&] { return b_.E1(b_.Date("'2024-02-03'")); }, zktBoolean, 0, 0, V(),
       "Error in statement: Invalid cast"},
      {"1 AS INTERVAL", [&] { return b_.E1(b_.Int(1)); }, zktInterval, 0, 0, V(), "Error in statement: Invalid cast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cast = Cast(c.operand(), c.target, c.size, c.decimals);
    if (*c.error) {
      EXPECT_EQ(CastFailure([&] { Value(*cast); }), c.error);
      continue;
    }
    const V v = Value(*cast);
    EXPECT_TRUE(zkVarEqual(v, c.expected)) << zkVarToStr(v);
    EXPECT_EQ(v.VarType(), c.expected.VarType());
  }
  // Error classes: range checks and conversions.
  EXPECT_THROW(Value(*Cast(b_.E1(b_.Float("1E300")), zktInt32)), EInvalidOp);
  EXPECT_THROW(Value(*Cast(b_.E1(b_.Float("1E39")), zktSingle)), EOverflow);
  EXPECT_THROW(Value(*Cast(b_.E1(b_.Float("12345.6")), zktBCD, 5, 2)), EzkBcdOverflow);
  // CAST(NULL AS INTEGER) is NULL and static.
  auto null = Cast(nullptr, zktInt32);
  EXPECT_TRUE(null->IsStatic(nullptr));
  EXPECT_TRUE(Value(*null).IsNull());
  EXPECT_TRUE(Value(*Cast(b_.E1(b_.Null()), zktInt32)).IsNull());
}

TEST_F(SqlCastTest, TypesLocaleTextAndStream) {
  auto c = Cast(b_.E1(b_.Str("x")), zktNullString, 10, 0);
  EXPECT_EQ(c->GetType(nullptr), zktNullString);
  EXPECT_EQ(c->GetSize(nullptr), 10);
  EXPECT_NO_THROW(c->CheckType(nullptr, zktBlobMemo));
  EXPECT_THROW(c->CheckType(nullptr, zktInt32), Exception);
  EXPECT_NO_THROW(Cast(b_.E1(b_.Int(1)), zktInt16)->CheckType(nullptr, zktDouble));
  EXPECT_EQ(zkSqlTestText(*c), " CAST('x' AS  NULLSTRING(10) )");
  EXPECT_EQ(zkSqlTestText(*Cast(nullptr, zktInt32)), " CAST(NULL AS  INT )");

  // The locale: built once from the locale and options; none given: the operand's.
  EXPECT_EQ(c->GetLocale(nullptr), nullptr);
  c->LocaleId = 1033;
  c->CodePage = 1252;
  c->CompareFlags = std::make_unique<TzkSqlCompareFlags>(c.get());
  c->CompareFlags->IgnoreWidth = true;
  c->CompareFlags->UseStringSort = true;
  const TzkLocaleDescriptor* locale = c->GetLocale(nullptr);
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->GetLocale(), 1033);
  EXPECT_TRUE(locale->GetIgnoreWidth());
  EXPECT_EQ(c->GetLocale(nullptr), locale);
  EXPECT_EQ(zkSqlTestText(*c->CompareFlags), " IGNORE WIDTH USE STRING SORT");

  // The stream keeps no code page, locale or options.
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*c);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  auto* cast = static_cast<TzkSqlsfCast*>(back.get());
  EXPECT_EQ(cast->GetCodePage(), 0);
  EXPECT_EQ(cast->GetLocaleId(), 0);
  EXPECT_EQ(cast->CompareFlags, nullptr);
  EXPECT_FALSE(back->Equals(*c));
  EXPECT_TRUE(back->Equals(*Cast(b_.E1(b_.Str("x")), zktNullString, 10, 0)));
  EXPECT_TRUE(c->Clone(&root_)->Equals(*c));

  // The options stream in their own order.
  TzkSqlCompareFlags flags(&root_);
  flags.IgnoreKanaType = true;
  flags.IgnoreSymbols = true;
  TzkMemoryStream fs;
  TzkSqlPSMWriter fw(fs);
  fw.WriteNode(flags);
  fs.SetPosition(0);
  TzkSqlPSMReader fr(fs);
  auto fback = fr.ReadNode(&root_);
  EXPECT_TRUE(fback->Equals(flags));
  EXPECT_EQ(zkSqlTestText(flags), " IGNORE KANA TYPE IGNORE SYMBOLS");
}

}  // namespace

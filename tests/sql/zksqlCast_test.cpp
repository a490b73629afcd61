// CAST: conversions by target, range checks, money and decimals, text forms,
// date literals, padding, the locale it carries and its stream form; casts
// built from SQL text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksdDataDictionary.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"

namespace {

using V = TzkVariant;

// Runs `f` and hands back the text of the Exception it throws, so that a table row can compare
// message texts directly. An exception of another type is not caught here and fails the test. When
// nothing is thrown the fixed text "no exception" comes back, which matches no expected message,
// so an unexpected success shows up as a mismatch.
std::string CastFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// Noon on 12 December 2026: a TDateTime counts days, so 0.5 adds twelve hours. With the clock
// fixed here, the row casting TIME '12:00:00' to DATETIME has a known date to expect.
TDateTime FixedNow() { return zkEncodeDate(2026, 12, 12) + 0.5; }

// Builds casts from SQL text and evaluates them under replaced hooks and a fixed clock. SetUp puts
// both replacements in and keeps what was there before, and TearDown puts the old ones back, so
// later tests in the same process do not run with them.
class SqlCastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    // Says yes without looking at the context, so a NULL literal is accepted whatever context is
    // passed.
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return true; };
    // Both setters return the former value. It has to be kept here, as TearDown has no other
    // source for it.
    previous_ = zkSqlSetExpressionSeams(seams);
    previousClock_ = zkSetWallClockForTesting(&FixedNow);
  }
  void TearDown() override {
    zkSqlSetExpressionSeams(previous_);
    zkSetWallClockForTesting(previousClock_);
  }

  // The CAST of `text`, built from SQL text.
  std::unique_ptr<TzkSqlsfCast> Cast(const std::string& text) { return t_.Copy<TzkSqlsfCast>(text, &root_); }
  // Evaluates with a null context, which is enough because the operands here are constants.
  // Exceptions pass through to the caller; CastFailure and the EXPECT_THROW checks rely on that.
  V Value(TzkSqlSimpleFunc& f) {
    V v;
    f.GetValue(nullptr, v);
    return v;
  }

  TzkSqlExpressionSeams previous_;
  TzkWallClockSource previousClock_ = nullptr;
  // Members are destroyed in reverse order: the trees go first, then the root handed out as parent
  // by Cast, and the started SQL layer after both. Keep this order when adding members.
  TzkSqlStarted sql_;
  TzkSqlTestParamRoot root_{nullptr};
  TzkSqlTextTrees t_;
};

TEST_F(SqlCastTest, ConversionTable) {
  struct Case {
    const char* text;  // inside CAST( )
    TzkFieldType target;
    // For text targets `decimals` tells the two kinds apart: 1 for CHAR, which is padded with
    // blanks to its size, and 0 for VARCHAR, which is not.
    int32_t size, decimals;  // as the builder reads the data type
    V expected;           // compared with zkVarEqual when `error` is empty
    const char* error;    // the exception text (positions: the "(" after CAST in "SELECT CAST(")
  };
  // Currency raw values count ten-thousandths. MONEY rounds: 1.23456 is 12345.6 of them and
  // becomes 12346. DECIMAL(10,2) cuts: 1.239 becomes 1.23, raw 12300. DECIMAL(5,2) leaves three
  // digits before the point, so 12345.6 overflows. For VARCHAR(3), text is cut to fit and so are
  // the decimals of .123456, while 1.23456, 1E-20 and TRUE raise a truncation error.
  const Case cases[] = {
      {"300 AS TINYINT", zktByte, 0, 0, V(), "Range error while casting: byte value out of range:300"},
      {"-1 AS WORD", zktWord16, 0, 0, V(), "Range error while casting: word value out of range:-1"},
      {"65535 AS WORD", zktWord16, 0, 0, V::FromWord(65535), ""},
      {"4294967295 AS DWORD", zktWord32, 0, 0, V::FromDouble(4294967295.0), ""},
      {"3.99 AS INTEGER", zktInt32, 0, 0, V::FromInteger(3), ""},
      {"-3.99 AS INTEGER", zktInt32, 0, 0, V::FromInteger(-3), ""},
      {"'12' AS INTEGER", zktInt32, 0, 0, V::FromInteger(12), ""},
      {"TRUE AS INTEGER", zktInt32, 0, 0, V::FromInteger(1), ""},
      {"1E300 AS INTEGER", zktInt32, 0, 0, V(), "Invalid floating point operation"},
      {"1.23456 AS MONEY", zktCurrency, 16, 4, V::FromCurrency(Currency::FromRaw(12346)), ""},
      {"1E300 AS MONEY", zktCurrency, 16, 4, V(), "Invalid floating point operation"},
      {"1.239 AS DECIMAL(10,2)", zktBCD, 10, 2, V::FromCurrency(Currency::FromRaw(12300)), ""},
      {"12345.6 AS DECIMAL(5,2)", zktBCD, 5, 2, V(), "Zelkor: BCD overflow [$2701/9985]"},
      {"1 AS DECIMAL(2,2)", zktBCD, 2, 2, V(), "DECIMAL precision must be greater than scale"},
      {"1E39 AS FLOAT", zktSingle, 0, 0, V(), "Floating point overflow"},
      {"'2024-02-30' AS DATE", zktDate, 0, 0, V(),
       "Error in statement: Cast error: The string \"2024-02-30\" does not represent a valid SQL date"},
      {"'2024-02-03' AS DATE", zktDate, 0, 0, V::FromDouble(zkEncodeDate(2024, 2, 3)), ""},
      {"'25:00:00' AS TIME", zktTime, 0, 0, V(),
       "Error in statement: Cast error: The string \"25:00:00\" does not represent a valid SQL time"},
      {"'x' AS TIMESTAMP", zktDateTime, 0, 0, V(),
       "Error in statement: Cast error: The string \"x\" does not represent a valid SQL timestamp"},
      {"TIME '12:00:00' AS DATETIME", zktDateTime, 0, 0, V::FromDate(zkEncodeDate(2026, 12, 12) + 0.5), ""},
      {"12345 AS CHAR(3)", zktNullString, 3, 1, V(), "Error in statement: Invalid cast at line 1, pos 12 string data truncation"},
      {"'abcdef' AS VARCHAR(3)", zktNullString, 3, 0, V::FromWideString(u"abc"), ""},
      {"'ab' AS CHAR(5)", zktNullString, 5, 1, V::FromWideString(u"ab   "), ""},
      {"5 AS CHAR(3)", zktNullString, 3, 1, V::FromWideString(u"5  "), ""},
      {"0.5 AS VARCHAR(10)", zktNullString, 10, 0, V::FromWideString(u".5"), ""},
      {"-0.5 AS VARCHAR(10)", zktNullString, 10, 0, V::FromWideString(u"-.5"), ""},
      {"0.0 AS VARCHAR(10)", zktNullString, 10, 0, V::FromWideString(u"0"), ""},
      {"0.123456 AS VARCHAR(3)", zktNullString, 3, 0, V::FromWideString(u".12"), ""},
      {"1.23456 AS VARCHAR(3)", zktNullString, 3, 0, V(), "Error in statement: Invalid cast at line 1, pos 12 string data truncation"},
      {"1E-20 AS VARCHAR(3)", zktNullString, 3, 0, V(), "Error in statement: Invalid cast at line 1, pos 12 string data truncation"},
      {"TRUE AS VARCHAR(3)", zktNullString, 3, 0, V(), "Error in statement: Invalid cast at line 1, pos 12 string data truncation"},
      {"DATE '2024-02-03' AS VARCHAR(20)", zktNullString, 20, 0, V::FromWideString(u"DATE'2024-02-03'"), ""},
      {"'true' AS BOOLEAN", zktBoolean, 0, 0, V::FromBoolean(true), ""},
      {"DATE '2024-02-03' AS BOOLEAN", zktBoolean, 0, 0, V(), "Error in statement: Invalid cast at line 1, pos 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cast = Cast(std::string("CAST(") + c.text + ")");
    // The type is checked before the value, and for the error rows as well: DECIMAL(2,2), for
    // instance, is built without complaint and fails only when it is evaluated.
    EXPECT_EQ(cast->TargetType, c.target);
    EXPECT_EQ(cast->Size, c.size);
    EXPECT_EQ(cast->Decimals, c.decimals);
    // An empty text marks a row that must give a value. In the other rows `expected` is a mere
    // filler and is not looked at.
    if (*c.error) {
      EXPECT_EQ(CastFailure([&] { Value(*cast); }), c.error);
      continue;
    }
    const V v = Value(*cast);
    EXPECT_TRUE(zkVarEqual(v, c.expected)) << zkVarToStr(v);
    // zkVarEqual also finds values of different kinds equal, such as TRUE and 1, so a cast that
    // returned its operand unconverted could pass the line above. The kind is therefore compared
    // separately.
    EXPECT_EQ(v.VarType(), c.expected.VarType());
  }
  // Error classes: range checks and conversions.
  EXPECT_THROW(Value(*Cast("CAST(1E300 AS INTEGER)")), EInvalidOp);
  EXPECT_THROW(Value(*Cast("CAST(1E39 AS FLOAT)")), EOverflow);
  EXPECT_THROW(Value(*Cast("CAST(12345.6 AS DECIMAL(5,2))")), EzkBcdOverflow);
  // CAST(NULL AS INTEGER) has no operand; it is NULL and static.
  auto null = Cast("CAST(NULL AS INTEGER)");
  EXPECT_EQ(null->Operand, nullptr);
  EXPECT_TRUE(null->IsStatic(nullptr));
  EXPECT_TRUE(Value(*null).IsNull());
  // Text builds CAST(NULL ...) without an operand; an operand expression
  // holding the NULL literal and a target of INTERVAL (no data type of the
  // dialect) are built by hand (a cast without a token has no position).
  TzkSqlExprBuilder b(&root_);
  auto nullOperand = std::make_unique<TzkSqlsfCast>(&root_);
  nullOperand->Operand = b.Adopt(*b.E1(b.Null()), nullOperand.get());
  // No target type was set on this cast, so the NULL operand alone decides the result.
  EXPECT_TRUE(Value(*nullOperand).IsNull());
  auto interval = std::make_unique<TzkSqlsfCast>(&root_);
  interval->Operand = b.Adopt(*b.E1(b.Int(1)), interval.get());
  interval->TargetType = zktInterval;
  EXPECT_EQ(CastFailure([&] { Value(*interval); }), "Error in statement: Invalid cast");
}

// One cast, `c`, is used throughout and changes on the way: it starts without a locale and is
// given a code page, a locale and options halfway. The type and text checks come before that
// change, and the stream checks depend on it, so the order of the blocks matters.
TEST_F(SqlCastTest, TypesLocaleTextAndStream) {
  auto c = Cast("CAST('x' AS NULLSTRING(10))");
  EXPECT_EQ(c->GetType(nullptr), zktNullString);
  EXPECT_EQ(c->GetSize(nullptr), 10);
  // CheckType raises when the cast's type cannot stand for the requested one. Text passes for a
  // memo but not for an integer, and a small integer passes for a double.
  EXPECT_NO_THROW(c->CheckType(nullptr, zktBlobMemo));
  EXPECT_THROW(c->CheckType(nullptr, zktInt32), Exception);
  EXPECT_NO_THROW(Cast("CAST(1 AS SMALLINT)")->CheckType(nullptr, zktDouble));
  // The text is compared exactly, doubled blanks included. Type names come out in one fixed
  // spelling, so INTEGER in the source returns as INT.
  EXPECT_EQ(zkSqlTestText(*c), " CAST('x' AS  NULLSTRING(10) )");
  EXPECT_EQ(zkSqlTestText(*Cast("CAST(NULL AS INTEGER)")), " CAST(NULL AS  INT )");

  // The locale: built once from the locale and options; none given: the operand's.
  EXPECT_EQ(c->GetLocale(nullptr), nullptr);
  c->LocaleId = 1033;
  c->CodePage = 1252;
  c->CompareFlags = std::make_unique<TzkSqlCompareFlags>(c.get());
  c->CompareFlags->IgnoreWidth = true;
  c->CompareFlags->UseStringSort = true;
  // Locale and options must be complete before this call, since it builds the descriptor and the
  // later call returns the same object, as the pointer comparison below shows. The earlier call
  // that returned null does not stop it from being built now.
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
  // Writing leaves the position at the end, so without the rewind the reader would find nothing to
  // read.
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  auto* cast = static_cast<TzkSqlsfCast*>(back.get());
  EXPECT_EQ(cast->GetCodePage(), 0);
  EXPECT_EQ(cast->GetLocaleId(), 0);
  EXPECT_EQ(cast->CompareFlags, nullptr);
  // Equality takes the lost settings into account: the node read back differs from `c`, yet equals
  // a fresh cast built from the same text.
  EXPECT_FALSE(back->Equals(*c));
  EXPECT_TRUE(back->Equals(*Cast("CAST('x' AS NULLSTRING(10))")));
  // Unlike the stream, cloning keeps the settings that equality looks at.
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
  // Written as a node of its own, the option set survives the stream, although a cast written
  // above came back without its options.
  EXPECT_TRUE(fback->Equals(flags));
  EXPECT_EQ(zkSqlTestText(flags), " IGNORE KANA TYPE IGNORE SYMBOLS");
}

}  // namespace

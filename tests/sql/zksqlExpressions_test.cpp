// Expression nodes, predicates and search conditions over trees built from
// SQL text (the tree builder over a query of a test table); hand-built
// trees only where the dialect cannot write the case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "zkllDateUtils.h"
#include "zkllDeadline.h"
#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;

TzkSqlFakeOptions gOptions;
bool gAllowNull = true;

IzkSqlParamSource* ParamSourceOf(TzkSqlNode& node) {
  TzkSqlNode* root = node.OwnerRoot();
  return root ? dynamic_cast<IzkSqlParamSource*>(root) : nullptr;
}

std::string ExpressionFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

class SqlExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gOptions.Properties.clear();
    gAllowNull = true;
    TzkSqlExpressionSeams seams;
    seams.NodeSessionOptions = [](const TzkSqlNode&) -> const IzkSqlSessionOptions* { return &gOptions; };
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return gAllowNull; };
    previous_ = zkSqlSetExpressionSeams(seams);
    previousParams_ = zkSqlSetParamSourceReader(&ParamSourceOf);
  }
  void TearDown() override {
    zkSqlSetExpressionSeams(previous_);
    zkSqlSetParamSourceReader(previousParams_);
  }

  V Value(TzkSqlSimpleExpression& e) {
    V v;
    e.GetValue(nullptr, v);
    return v;
  }
  V Value(TzkSqlCP& cp) {
    V v;
    cp.GetValue(nullptr, v);
    return v;
  }
  // Parameter `i` of the statement last built.
  void SetParam(int32_t i, const V& value, TzkFieldType type) { t_.Block().SetParam(i, value, type, nullptr); }

  TzkSqlStarted sql_;
  TzkSqlTestParamRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
  TzkSqlTextTrees t_;
  TzkSqlExpressionSeams previous_;
  TzkSqlParamSourceReader previousParams_ = nullptr;
};

// ---- Expressions ---------------------------------------------------------------------------

TEST_F(SqlExprTest, ArithmeticValuesAndTypes) {
  struct Case {
    const char* text;
    V expected;
    TzkFieldType type;
  };
  const Case cases[] = {
      {"7 / 2", V::FromInt64(3), zktInt64},
      {"-7 / 2", V::FromInt64(-3), zktInt64},
      {"7.0 / 2", V::FromDouble(3.5), zktDouble},
      {"65536 * 65536", V::FromInt64(4294967296LL), zktInt64},
      {"1 + 2 - 4", V::FromInt64(-1), zktInt64},
      {"'ab' || 'cd'", V::FromString("abcd"), zktNullString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkSqlSimpleExpression& e = t_.Expr(c.text);
    const V v = Value(e);
    EXPECT_TRUE(zkVarEqual(v, c.expected)) << zkVarToStr(v);
    EXPECT_EQ(e.GetType(nullptr), c.type);
  }
  // Integer results keep the operators' kinds: Int32 while both operands
  // are Int32 and the result fits, else Int64; an Int64 overflow raises.
  // The operands are parameters holding values of the given kinds.
  struct KindCase {
    const char* text;
    V a, b, expected;
  };
  const KindCase kinds[] = {
      {"? * ?", V::FromInteger(46341), V::FromInteger(46340), V::FromInteger(2147441940)},
      {"? * ?", V::FromInteger(46341), V::FromInteger(46341), V::FromInt64(2147488281LL)},
      {"? + ?", V::FromInteger(INT32_MAX), V::FromInteger(1), V::FromInt64(2147483648LL)},
      {"? - ?", V::FromInteger(-INT32_MAX), V::FromInteger(1), V::FromInteger(INT32_MIN)},
      {"? - ?", V::FromInt64(2), V::FromInteger(1), V::FromInt64(1)},
      {"? * ?", V::FromSmallInt(3), V::FromInteger(2), V::FromInteger(6)},  // the operators' own path
  };
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(std::string(c.text) + " " + zkVarToStr(c.a) + " " + zkVarToStr(c.b));
    TzkSqlSimpleExpression& e = t_.Expr(c.text);
    // Numbered in text order: first operand 0, second 1.
    SetParam(0, c.a, zktInt64);
    SetParam(1, c.b, zktInt64);
    const V v = Value(e);
    EXPECT_TRUE(v.Identical(c.expected)) << v.TypeName() << " " << zkVarToStr(v);
  }
  EXPECT_THROW(Value(t_.Expr("9223372036854775807 * 2")), EIntOverflow);
  EXPECT_THROW(Value(t_.Expr("9223372036854775807 + 1")), EIntOverflow);
  // NULL operands: the NULL is seen before the divisor.
  EXPECT_TRUE(Value(t_.Expr("NULL / 0")).IsNull());
  EXPECT_TRUE(Value(t_.Expr("0 / NULL")).IsNull());
  EXPECT_TRUE(Value(t_.Expr("'ab' || NULL")).IsNull());
  // A negated NULL stays NULL.
  EXPECT_TRUE(Value(t_.Expr("-NULL")).IsNull());
}

// Static parts answer every evaluation of an expression: a static term of
// one factor through its factor's kept value, a static term of several
// factors and a static expression through their own, the parameter parts
// evaluated each time.
TEST_F(SqlExprTest, StaticPartsAnswerEachEvaluation) {
  struct Case {
    const char* text;
    TzkFieldType type;
    V first, firstExpected, second, secondExpected;
  };
  const Case cases[] = {
      {"? + 4", zktInt32, V::FromInteger(1), V::FromInteger(5), V::FromInteger(2), V::FromInteger(6)},
      {"? - -4", zktInt32, V::FromInteger(1), V::FromInteger(5), V::FromInteger(-4), V::FromInteger(0)},
      {"2 * 3 + ?", zktInt32, V::FromInteger(1), V::FromInteger(7), V::FromInteger(10), V::FromInteger(16)},
      {"'ab' || ? || 'e'", zktNullString, V::FromString("c"), V::FromString("abce"), V::FromString("d"),
       V::FromString("abde")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkSqlSimpleExpression& e = t_.Expr(c.text);
    SetParam(0, c.first, c.type);
    EXPECT_TRUE(zkVarEqual(Value(e), c.firstExpected)) << zkVarToStr(Value(e));
    EXPECT_FALSE(e.IsStatic(nullptr));
    for (int32_t i = 0; i < e.GetTermCount(); ++i) {
      TzkSqlTerm& term = *e.GetTerm(i);
      bool parameter = false;
      for (int32_t k = 0; k < term.GetFactorCount(); ++k) parameter |= !term.GetFactor(k)->IsStatic(nullptr);
      EXPECT_EQ(term.IsStatic(nullptr), !parameter) << i;
    }
    SetParam(0, c.second, c.type);
    EXPECT_TRUE(zkVarEqual(Value(e), c.secondExpected)) << zkVarToStr(Value(e));
  }
  const std::pair<const char*, V> statics[] = {
      {"'ab'", V::FromString("ab")}, {"-7", V::FromInteger(-7)}, {"2 * 3", V::FromInteger(6)},
      {"2 * 3 + 1", V::FromInteger(7)}, {"1 + 2 * 3", V::FromInteger(7)},
  };
  for (const auto& [text, expected] : statics) {
    SCOPED_TRACE(text);
    TzkSqlSimpleExpression& e = t_.Expr(text);
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(zkVarEqual(Value(e), expected)) << zkVarToStr(Value(e));
      V scratch;
      EXPECT_TRUE(zkVarEqual(e.GetValueRef(nullptr, scratch), expected));
      EXPECT_TRUE(e.IsStatic(nullptr));
      EXPECT_TRUE(e.GetTerm(0)->IsStatic(nullptr));
    }
  }
}

// A value written as a bare string, integer or float literal is built as the
// expression's lone literal; every question of the expression must get the
// answer of the long form (the term and the literal factor around it),
// which the first reader of the terms makes of it.
TEST_F(SqlExprTest, ALoneLiteralAnswersAsItsLongForm) {
  const auto zkVarSameValue = [](const V& a, const V& b) { return a.VarType() == b.VarType() && zkVarEqual(a, b); };
  const TzkFieldType targets[] = {zktInt32, zktInt64, zktNullString, zktWideString, zktBoolean,
                                  zktDouble, zktDate, zktBlob, zktBCD};
  for (const char* text :
       {"7", "0", "2147483648", "1.5", "0.0", "2.5E3", "'abc'", "''", "N'wide'", "'it''s'", "'a' 'b'"}) {
    SCOPED_TRACE(text);
    TzkSqlSimpleExpression& lone = t_.Expr(text);
    TzkSqlSimpleExpression& full = t_.Expr(text);
    ASSERT_TRUE(lone.HoldsLoneLiteral());
    ASSERT_EQ(full.GetTermCount(), 1);
    ASSERT_FALSE(full.HoldsLoneLiteral());
    auto copy = t_.CopyExpr(text, &root_);
    EXPECT_TRUE(copy->HoldsLoneLiteral());

    EXPECT_EQ(lone.GetType(nullptr), full.GetType(nullptr));
    EXPECT_EQ(lone.GetSize(nullptr), full.GetSize(nullptr));
    EXPECT_EQ(lone.GetDecimals(nullptr), full.GetDecimals(nullptr));
    EXPECT_TRUE(zkVarSameValue(Value(lone), Value(full))) << zkVarToStr(Value(lone));
    V scratch;
    EXPECT_TRUE(zkVarSameValue(lone.GetValueRef(nullptr, scratch), Value(full)));
    EXPECT_EQ(lone.IsStatic(nullptr), full.IsStatic(nullptr));
    EXPECT_EQ(lone.GetLocale(nullptr), full.GetLocale(nullptr));
    EXPECT_EQ(lone.GetName(nullptr), full.GetName(nullptr));
    EXPECT_EQ(zkSqlTestText(lone), zkSqlTestText(full));
    for (const bool flag : {false, true}) {
      EXPECT_EQ(lone.IsSimpleValue(flag), full.IsSimpleValue(flag));
      EXPECT_EQ(lone.ContainsAggregate(flag), full.ContainsAggregate(flag));
      EXPECT_EQ(lone.IsAggregateValue(flag), full.IsAggregateValue(flag));
    }
    EXPECT_EQ(lone.IsLiteral(), full.IsLiteral());
    EXPECT_EQ(lone.IsNullLiteral(), full.IsNullLiteral());
    EXPECT_EQ(lone.IsParameter(), full.IsParameter());
    EXPECT_EQ(lone.IsNull(nullptr), full.IsNull(nullptr));
    EXPECT_EQ(lone.HasColumnReference(), full.HasColumnReference());
    EXPECT_EQ(lone.HasBlobTerm(nullptr), full.HasBlobTerm(nullptr));
    EXPECT_EQ(lone.IsBooleanValue(nullptr), full.IsBooleanValue(nullptr));
    EXPECT_EQ(lone.ReferencesTable("T"), full.ReferencesTable("T"));
    EXPECT_EQ(lone.IsCorrelated(nullptr), full.IsCorrelated(nullptr));
    std::string qualifier, name;
    EXPECT_FALSE(lone.GetColumnName(qualifier, name));
    for (const TzkFieldType target : targets)
      EXPECT_EQ(ExpressionFailure([&] { lone.CheckType(nullptr, target); }),
                ExpressionFailure([&] { full.CheckType(nullptr, target); }))
          << target;
    EXPECT_FALSE(lone.Simplify());
    lone.Unprepare();
    EXPECT_EQ(lone.GetType(nullptr), full.GetType(nullptr));
    // Equal in either form, either way round, without a change of form;
    // another literal or the signed one is not.
    EXPECT_TRUE(lone.Equals(*copy));
    EXPECT_TRUE(copy->Equals(full));
    EXPECT_TRUE(full.Equals(*copy));
    EXPECT_FALSE(copy->Equals(t_.Expr("8")));
    TzkSqlSimpleExpression& negated = t_.Expr("-" + std::string(text));
    EXPECT_FALSE(copy->Equals(negated));
    EXPECT_FALSE(negated.Equals(*copy));
    EXPECT_TRUE(copy->HoldsLoneLiteral());

    // The stream holds the long form: the same bytes, read back equal.
    TzkMemoryStream loneBytes, fullBytes;
    TzkSqlPSMWriter(loneBytes).WriteNode(lone);
    TzkSqlPSMWriter(fullBytes).WriteNode(full);
    ASSERT_EQ(loneBytes.GetSize(), fullBytes.GetSize());
    EXPECT_EQ(std::memcmp(loneBytes.Memory(), fullBytes.Memory(), static_cast<size_t>(loneBytes.GetSize())), 0);
    loneBytes.SetPosition(0);
    TzkSqlPSMReader reader(loneBytes);
    EXPECT_TRUE(reader.ReadNode(&root_)->Equals(full));
    // Turned into the long form, the literal is the factor's operand.
    ASSERT_FALSE(lone.HoldsLoneLiteral());
    TzkSqlFac* factor = lone.SingleFactor();
    ASSERT_TRUE(factor && factor->IsLiteral());
    EXPECT_EQ(factor->Operand()->Parent(), factor);
    EXPECT_EQ(factor->Operand()->OwnerRoot(), lone.OwnerRoot());
    EXPECT_TRUE(zkVarSameValue(Value(lone), Value(full)));
  }
  // Only an unsigned string, integer or float literal alone is built so.
  for (const char* text : {"-7", "-1.5", "7 + 1", "(7)", "?", "a", "TRUE", "DATE '2020-01-02'", "X'00'"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(t_.Expr(text).HoldsLoneLiteral());
  }
}

TEST_F(SqlExprTest, DivisionByZeroNamesTheDivisor) {
  EXPECT_EQ(ExpressionFailure([&] { Value(t_.Expr("7 / 0")); }), "Division by 0.\rOperand source:  0");
  EXPECT_EQ(ExpressionFailure([&] { Value(t_.Expr("7 / 0.0")); }), "Division by 0.\rOperand source: 0.0");
  EXPECT_EQ(ExpressionFailure([&] { Value(t_.Expr("7 / -0")); }), "Division by 0.\rOperand source:  -  0");
}

TEST_F(SqlExprTest, OperatorChecksAndDates) {
  // Unary minus on a text, DATE + 1, text * number: operator/operand
  // mismatch, with the position of the operator's token (in "SELECT ...
  // FROM T") where the term or factor has one.
  const std::pair<const char*, const char*> mismatches[] = {
      {"-'a'", "Error in statement: Operator/operand mismatch"},
      {"DATE '2024-01-31' + 1", "Error in statement: Operator/operand mismatch  at line 1, pos 26"},
      {"'a' * 2", "Error in statement: Operator/operand mismatch  at line 1, pos 12"},
  };
  for (const auto& c : mismatches) {
    EXPECT_EQ(ExpressionFailure([&] { t_.Expr(c.first).GetType(nullptr); }), c.second) << c.first;
  }
  // DATE - DATE is a number of days.
  TzkSqlSimpleExpression& diff = t_.Expr("DATE '2024-03-01' - DATE '2024-02-01'");
  EXPECT_EQ(diff.GetType(nullptr), zktDouble);
  EXPECT_DOUBLE_EQ(Value(diff).AsDouble(), 29.0);
  // DATE + INTERVAL applies the interval.
  TzkSqlSimpleExpression& plus = t_.Expr("DATE '2024-01-31' + INTERVAL '10' DAY");
  EXPECT_EQ(plus.GetType(nullptr), zktDate);
  EXPECT_DOUBLE_EQ(Value(plus).AsDate(), zkEncodeDate(2024, 2, 10));
  // An interval literal factor is never static; other literals are.
  EXPECT_FALSE(plus.GetTerm(1)->GetFactor(0)->IsStatic(nullptr));
  EXPECT_TRUE(plus.GetTerm(0)->GetFactor(0)->IsStatic(nullptr));
}

TEST_F(SqlExprTest, TypesOfParameterOperands) {
  struct Case {
    TzkFieldType a, b, result;
    V va, vb;
  };
  const Case cases[] = {
      {zktByte, zktByte, zktInt64, V::FromByte(200), V::FromByte(100)},
      {zktSingle, zktDouble, zktExtended, V::FromSingle(1.5f), V::FromDouble(2)},
      {zktCurrency, zktInt32, zktCurrency, V::FromCurrency(Currency::FromRaw(15000)), V::FromInteger(2)},
  };
  for (const Case& c : cases) {
    TzkSqlSimpleExpression& e = t_.Expr("? + ?");
    SetParam(0, c.va, c.a);
    SetParam(1, c.vb, c.b);
    EXPECT_EQ(e.GetType(nullptr), c.result);
  }
}

TEST_F(SqlExprTest, BlobConcatenationAndNames) {
  TzkSqlSimpleExpression& e = t_.Expr("X'0AFF' || 'ab'");
  const V v = Value(e);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.ArrayLowBound(), 1);
  EXPECT_EQ(v.Bytes(), (std::vector<uint8_t>{0x0A, 0xFF, 'a', 'b'}));
  EXPECT_EQ(e.GetName(nullptr), "EXPR");
  EXPECT_EQ(t_.Expr("1").GetName(nullptr), "LIT");
  EXPECT_EQ(t_.Expr("?").GetName(nullptr), "PARAM");
}

// ---- Parameters --------------------------------------------------------------------------------

TEST_F(SqlExprTest, ParametersNumberTypeAndText) {
  TzkSqlSELECT& s = t_.Select("?, -?, ?");
  TzkSqlSimpleExpression& p0 = TzkSqlTextTrees::ItemValue(s, 0);
  TzkSqlSimpleExpression& p1 = TzkSqlTextTrees::ItemValue(s, 1);
  TzkSqlSimpleExpression& p2 = TzkSqlTextTrees::ItemValue(s, 2);
  EXPECT_EQ(static_cast<TzkSqlFacParm*>(p2.SingleFactor())->Number, 2);
  // Unbound: the placeholder text.
  SetParam(0, V::FromInteger(1), zktInt32);
  EXPECT_EQ(zkSqlTestText(p2), " ? /* 2 */");
  SetParam(1, V::FromInteger(-5), zktInt32);
  EXPECT_EQ(zkSqlTestText(p1), " - -5");
  EXPECT_EQ(Value(p1).AsInteger(), 5);
  // The type stays across executions; the value is read each time.
  EXPECT_EQ(p0.GetType(nullptr), zktInt32);
  SetParam(0, V::FromString("x'y"), zktNullString);
  EXPECT_EQ(p0.GetType(nullptr), zktInt32);
  EXPECT_EQ(Value(p0).AsAnsiString(), "x'y");
  SetParam(2, V::FromString("it's"), zktNullString);
  EXPECT_EQ(zkSqlTestText(p2), "'it''s'");
  // Two parameters with the same number are equal whatever their values.
  EXPECT_TRUE(p0.Equals(*p0.Clone(&root_)));
  EXPECT_FALSE(p0.Equals(p2));
  // Streaming is refused.
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  EXPECT_EQ(ExpressionFailure([&] { writer.WriteNode(p0); }), ":-style parameter references cannot be streamed");
}

TEST_F(SqlExprTest, ParameterWithoutValues) {
  TzkSqlSimpleExpression& p = t_.Expr("?");
  // A statement whose request lost its parameter count.
  t_.Block().SetParamCount(0);
  EXPECT_EQ(ExpressionFailure([&] { p.GetType(nullptr); }).rfind("No parameter values specified for query.", 0), 0u);
  t_.Block().SetParamCount(1);
  EXPECT_EQ(ExpressionFailure([&] { Value(p); }), "Parameter value not yet available");
}

std::vector<uint8_t> Envelope(std::vector<uint8_t> tail) {
  std::vector<uint8_t> bytes = {6, 5, 'z', 'k', 'e', 'n', 'v'};
  for (uint8_t byte : tail) bytes.push_back(byte);
  return bytes;
}

TEST_F(SqlExprTest, BlobParametersAndEnvelopes) {
  struct Case {
    const char* name;
    V value;
    TzkFieldType type;
    bool unassigned;
  };
  const Case cases[] = {
      {"not an array", V::FromString("abc"), zktInterval, false},
      {"plain bytes", V::FromByteArray(std::vector<uint8_t>{1, 2, 3}), zktBlob, false},
      {"six bytes", V::FromByteArray(std::vector<uint8_t>{6, 5, 'z', 'k', 'e', 'n'}), zktBlob, false},
      {"short string, length 0", V::FromByteArray(Envelope({2, 23, 2, 0})), zktShortString, true},
      {"int32 type", V::FromByteArray(Envelope({4, 8, 0, 0, 0})), zktInt32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzkSqlSimpleExpression& p = t_.Expr("?");
    SetParam(0, c.value, zktBlob);
    EXPECT_EQ(p.GetType(nullptr), c.type);
    EXPECT_EQ(t_.Block().ParamEntry(0)->Value.IsEmpty(), c.unassigned);
  }
  // A text envelope replaces the value by its text.
  TzkSqlSimpleExpression& p = t_.Expr("?");
  SetParam(0, V::FromByteArray(Envelope({2, 23, 2, 3, 'a', 'b', 'c'})), zktBlob);
  EXPECT_EQ(p.GetType(nullptr), zktShortString);
  EXPECT_EQ(Value(p).AsAnsiString(), "abc");
}
TEST_F(SqlExprTest, MalformedEnvelopesAreReadErrors) {
  const std::vector<std::vector<uint8_t>> bad = {
      Envelope({}),                        // no type
      Envelope({4, 8, 0}),                 // integer cut short
      Envelope({2, 31}),                   // type outside 0-30
      Envelope({2, static_cast<uint8_t>(-1)}),
      Envelope({9, 1}),                    // not an integer tag
      Envelope({2, 23}),                   // no length
      Envelope({2, 23, 2, 4, 'a', 'b'}),   // text past the end
      Envelope({2, 23, 4, 0xFF, 0xFF, 0xFF, 0x7F}),
      {6, 9, 'z', 'k', 'e', 'n', 'v'},    // marker string past the end
      {7, 5, 'z', 'k', 'e', 'n', 'v', 2, 1},  // not a short string tag
  };
  for (const auto& bytes : bad) {
    TzkFieldType type = zktBlob;
    bool hasText = false;
    std::string text;
    EXPECT_THROW(zkSqlReadParamEnvelope(bytes, type, hasText, text), EReadError);
  }
  TzkFieldType type = zktBlob;
  bool hasText = false;
  std::string text;
  EXPECT_FALSE(zkSqlReadParamEnvelope({6, 5, 'z', 'k', 'e', 'n'}, type, hasText, text));
  EXPECT_FALSE(zkSqlReadParamEnvelope({6, 5, 'Z', 'k', 'e', 'n', 'v', 2, 8}, type, hasText, text));
  // Every prefix of a good envelope is refused or read, never read past.
  const auto good = Envelope({2, 23, 2, 3, 'a', 'b', 'c'});
  for (size_t n = 0; n <= good.size(); ++n) {
    std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      (void)zkSqlReadParamEnvelope(prefix, type, hasText, text);
    } catch (const EReadError&) {
    }
  }
}

// ---- Predicates ---------------------------------------------------------------------------------

TEST_F(SqlExprTest, ComparisonTable) {
  struct Case {
    const char* text;  // "?" is the NULL or non-NULL left side
    V x;
    V expected;  // Null for UNKNOWN
  };
  const Case cases[] = {
      {"? = 1", V::FromInteger(1), V::FromBoolean(true)},
      {"? < 2", V::FromInteger(1), V::FromBoolean(true)},
      {"? <= 1", V::FromInteger(2), V::FromBoolean(false)},
      {"? <> 1.0", V::FromInteger(1), V::FromBoolean(false)},
      {"? = 1", V::Null(), V::Null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + zkVarToStr(c.x));
    auto& cp = t_.Pred<TzkSqlCPSimple>(c.text);
    SetParam(0, c.x, zktInt32);
    const V v = Value(cp);
    EXPECT_EQ(v.IsNull(), c.expected.IsNull());
    if (!c.expected.IsNull()) {
      EXPECT_EQ(v.AsBoolean(), c.expected.AsBoolean());
    }
    // The truth a condition reads agrees with the value, also under NOT.
    const TzkSqlTruth truth = c.expected.IsNull() ? stUnknown : c.expected.AsBoolean() ? stTrue : stFalse;
    EXPECT_EQ(cp.GetTruth(nullptr), truth);
    TzkSqlCondExp& negated = t_.Cond(std::string("NOT ") + c.text);
    SetParam(0, c.x, zktInt32);
    EXPECT_EQ(negated.Evaluate(nullptr), truth == stUnknown ? stUnknown : truth == stTrue ? stFalse : stTrue);
  }
  // A literal NULL on the right is refused by the builder ("Use an IS NULL
  // test instead"), so these comparisons are built by hand.
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto x = b.E1(b.Parm());
  struct NullCase {
    const char* name;
    V x;
    TzkSqlRelOp op;
    V expected;
  };
  const NullCase nullCases[] = {
      {"NULL = NULL literal", V::Null(), roEqual, V::FromBoolean(true)},
      {"NULL < NULL literal", V::Null(), roLess, V::FromBoolean(true)},
      {"1 = NULL literal", V::FromInteger(1), roEqual, V::Null()},
  };
  for (const NullCase& c : nullCases) {
    SCOPED_TRACE(c.name);
    root.Set(0, c.x, zktInt32);
    auto cp = b.Cmp(*x, c.op, *b.E1(b.Null()));
    const V v = Value(*cp);
    EXPECT_EQ(v.IsNull(), c.expected.IsNull());
    if (!c.expected.IsNull()) {
      EXPECT_EQ(v.AsBoolean(), c.expected.AsBoolean());
    }
  }
  // Comparison type errors name the operands.
  EXPECT_EQ(ExpressionFailure([&] { Value(t_.Pred<TzkSqlCPSimple>("1 = 'a'")); }).rfind("Error in statement: Type mismatch", 0),
            0u);
}

// ALL and ANY over rows in a chosen order: a sub-query written in text runs
// only through the engine, so the fake query operand gives the rows.
TEST_F(SqlExprTest, AllAndAnyIndependentOfRowOrder) {
  const V n = V::Null();
  struct Case {
    const char* name;
    bool all;
    TzkSqlRelOp op;
    std::vector<V> rows;
    V expected;
  };
  const Case cases[] = {
      {"> ALL empty", true, roGreater, {}, V::FromBoolean(true)},
      {"= ANY empty", false, roEqual, {}, V::FromBoolean(false)},
      {"> ALL 1, NULL, 7", true, roGreater, {V::FromInteger(1), n, V::FromInteger(7)}, V::FromBoolean(false)},
      {"> ALL 7, NULL", true, roGreater, {V::FromInteger(7), n}, V::FromBoolean(false)},
      {"> ALL NULL, 7", true, roGreater, {n, V::FromInteger(7)}, V::FromBoolean(false)},
      {"> ALL 1, NULL", true, roGreater, {V::FromInteger(1), n}, n},
      {"> ALL NULL, 1", true, roGreater, {n, V::FromInteger(1)}, n},
      {"> ALL 1, 2", true, roGreater, {V::FromInteger(1), V::FromInteger(2)}, V::FromBoolean(true)},
      {"= ANY 1, 5", false, roEqual, {V::FromInteger(1), V::FromInteger(5)}, V::FromBoolean(true)},
      {"= ANY NULL, 1", false, roEqual, {n, V::FromInteger(1)}, n},
      {"= ANY 1, NULL", false, roEqual, {V::FromInteger(1), n}, n},
      {"= ANY NULL, 5", false, roEqual, {n, V::FromInteger(5)}, V::FromBoolean(true)},
      {"= ANY 1, 2", false, roEqual, {V::FromInteger(1), V::FromInteger(2)}, V::FromBoolean(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = b_.AllAny(*b_.E1(b_.Int(5)), c.op, c.all, c.rows);
    const V v = Value(*cp);
    EXPECT_EQ(v.IsNull(), c.expected.IsNull());
    if (!c.expected.IsNull()) {
      EXPECT_EQ(v.AsBoolean(), c.expected.AsBoolean());
    }
  }
}

TEST_F(SqlExprTest, BetweenAgreesWithNotBetweenAndTheSplitForm) {
  struct Case {
    const char* value;
    const char* low;
    const char* high;
  };
  const Case cases[] = {
      {"0.1 + 0.2", "0.3", "0.3"},
      {"'b'", "'a'", "'c'"},
      {"5", "6", "7"},
  };
  for (const Case& c : cases) {
    const std::string value = c.value, low = c.low, high = c.high;
    SCOPED_TRACE(value + " BETWEEN " + low + " AND " + high);
    const bool in = Value(t_.Pred<TzkSqlCPBetween>(value + " BETWEEN " + low + " AND " + high)).AsBoolean();
    EXPECT_NE(in, Value(t_.Pred<TzkSqlCPBetween>(value + " NOT BETWEEN " + low + " AND " + high)).AsBoolean());
    const bool ge = Value(t_.Pred<TzkSqlCPSimple>(value + " >= " + low)).AsBoolean();
    const bool le = Value(t_.Pred<TzkSqlCPSimple>(value + " <= " + high)).AsBoolean();
    EXPECT_EQ(in, ge && le);
  }
  // NULL anywhere: NULL, also when static.
  EXPECT_TRUE(Value(t_.Pred<TzkSqlCPBetween>("1 BETWEEN 0 AND NULL")).IsNull());
  EXPECT_TRUE(Value(t_.Pred<TzkSqlCPBetween>("1 BETWEEN NULL AND 5")).IsNull());
  auto& staticNull = t_.Pred<TzkSqlCPBetween>("3 BETWEEN NULL AND 5");
  EXPECT_TRUE(staticNull.IsStatic(nullptr));
  EXPECT_TRUE(Value(staticNull).IsNull());
  EXPECT_EQ(t_.Cond("3 BETWEEN NULL AND 5").Evaluate(nullptr), stUnknown);
}

TEST_F(SqlExprTest, IsTable) {
  // a + b with a = 1, b NULL.
  TzkSqlSELECT& s = t_.Select("? + ? IS NULL, ? + ? IS NOT NULL");
  SetParam(0, V::FromInteger(1), zktInt32);
  SetParam(1, V::Null(), zktInt32);
  SetParam(2, V::FromInteger(1), zktInt32);
  SetParam(3, V::Null(), zktInt32);
  EXPECT_TRUE(Value(TzkSqlTextTrees::Predicate(TzkSqlTextTrees::ItemCondition(s, 0))).AsBoolean());
  EXPECT_FALSE(Value(TzkSqlTextTrees::Predicate(TzkSqlTextTrees::ItemCondition(s, 1))).AsBoolean());
  struct Case {
    V value;
    const char* test;
    bool expected;
  };
  const Case cases[] = {
      {V::Null(), "IS NOT TRUE", true},          {V::FromBoolean(false), "IS NOT TRUE", true},
      {V::FromBoolean(true), "IS NOT TRUE", false}, {V::FromBoolean(true), "IS TRUE", true},
      {V::Null(), "IS FALSE", false},            {V::FromBoolean(false), "IS FALSE", true},
      {V::Null(), "IS NOT FALSE", true},         {V::Null(), "IS UNKNOWN", true},
      {V::FromBoolean(true), "IS UNKNOWN", false}, {V::FromBoolean(true), "IS NOT UNKNOWN", true},
  };
  for (const Case& c : cases) {
    auto& is = t_.Pred<TzkSqlCPIs>(std::string("? ") + c.test);
    SetParam(0, c.value, zktBoolean);
    EXPECT_EQ(Value(is).AsBoolean(), c.expected) << c.test << " " << zkVarToStr(c.value);
  }
  auto& flag = t_.Pred<TzkSqlCPIs>("? IS UNKNOWN");
  SetParam(0, V::FromInteger(1), zktInt32);
  EXPECT_EQ(ExpressionFailure([&] { Value(flag); }),
            "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
}

// ---- Conditions ----------------------------------------------------------------------------------

TzkSqlTruth Kleene(bool isAnd, TzkSqlTruth x, TzkSqlTruth y) {
  if (isAnd) {
    if (x == stFalse || y == stFalse) return stFalse;
    return (x == stUnknown || y == stUnknown) ? stUnknown : stTrue;
  }
  if (x == stTrue || y == stTrue) return stTrue;
  return (x == stUnknown || y == stUnknown) ? stUnknown : stFalse;
}

std::string TruthText(TzkSqlTruth t) { return t == stUnknown ? "UNKNOWN" : t == stTrue ? "TRUE" : "FALSE"; }

TEST_F(SqlExprTest, ThreeValuedAndOrNot) {
  const TzkSqlTruth truths[] = {stUnknown, stFalse, stTrue};
  for (TzkSqlTruth x : truths)
    for (TzkSqlTruth y : truths) {
      const std::string tx = TruthText(x), ty = TruthText(y);
      SCOPED_TRACE(tx + " " + ty);
      EXPECT_EQ(t_.Cond(tx + " AND " + ty).Evaluate(nullptr), Kleene(true, x, y));
      TzkSqlCondExp& orCond = t_.Cond(tx + " OR " + ty);
      EXPECT_EQ(orCond.Evaluate(nullptr), Kleene(false, x, y));
      // NOT (x AND y) as NOT x OR NOT y.
      const TzkSqlTruth a = Kleene(true, x, y);
      EXPECT_EQ(t_.Cond("NOT (" + tx + " AND " + ty + ")").Evaluate(nullptr),
                a == stUnknown ? stUnknown : (a == stTrue ? stFalse : stTrue));
      // Used as values, UNKNOWN is NULL.
      V v;
      orCond.GetValue(nullptr, v);
      EXPECT_EQ(v.IsNull(), Kleene(false, x, y) == stUnknown);
    }
  // Empty conditions and terms have no text.
  TzkSqlCondExp empty(&root_);
  EXPECT_EQ(empty.Evaluate(nullptr), stUnknown);
  TzkSqlCondTerm emptyTerm(&root_);
  EXPECT_EQ(emptyTerm.Evaluate(nullptr), stTrue);
  EXPECT_EQ(t_.Cond("NOT UNKNOWN").Evaluate(nullptr), stUnknown);
  V v;
  t_.Cond("NOT UNKNOWN").GetValue(nullptr, v);
  EXPECT_TRUE(v.IsNull());
}

TEST_F(SqlExprTest, CheckConstraintCasesWithANullColumn) {
  // a NULL, b = -5: CHECK passes unless its condition is FALSE.
  const auto withColumns = [&](const char* text, const V& b) -> TzkSqlCondExp& {
    TzkSqlCondExp& cond = t_.Cond(text);
    SetParam(0, V::Null(), zktInt32);
    SetParam(1, b, zktInt32);
    return cond;
  };
  EXPECT_EQ(withColumns("? > 0 AND ? > 0", V::FromInteger(-5)).Evaluate(nullptr), stFalse);    // rejected
  EXPECT_EQ(withColumns("? > 0 OR ? > 0", V::FromInteger(-5)).Evaluate(nullptr), stUnknown);  // stored
  // WHERE NOT (a = 1 AND b = 2) with b = 2: UNKNOWN, the row is not returned.
  EXPECT_EQ(withColumns("NOT (? = 1 AND ? = 2)", V::FromInteger(2)).Evaluate(nullptr), stUnknown);
}

TEST_F(SqlExprTest, ForcedTruthAndLevels) {
  TzkSqlCondExp& cond = t_.Cond("FALSE AND FALSE");
  TzkSqlCondTerm* term = cond.GetTerm(0);
  term->GetFactor(0)->ForceTrue();
  EXPECT_EQ(term->ForcedTruth(), stUnknown);
  term->GetFactor(1)->ForceTrue();
  EXPECT_EQ(term->ForcedTruth(), stTrue);
  EXPECT_EQ(term->Evaluate(nullptr), stTrue);
  term->GetFactor(1)->ClearForced();
  EXPECT_EQ(term->ForcedTruth(), stUnknown);
  EXPECT_EQ(term->Evaluate(nullptr), stFalse);
  term->GetFactor(0)->ClearForced();

  // Levels: factors below the level are not evaluated.
  TzkSqlCondExp& levels = t_.Cond("? AND ? AND ?");
  SetParam(0, V::FromBoolean(false), zktBoolean);
  SetParam(1, V::FromBoolean(true), zktBoolean);
  SetParam(2, V::FromBoolean(true), zktBoolean);
  for (int32_t i = 0; i < 3; ++i) levels.GetTerm(0)->GetFactor(i)->Level = i;
  EXPECT_EQ(levels.EvaluateFromLevel(0, nullptr), stFalse);
  EXPECT_EQ(levels.EvaluateFromLevel(1, nullptr), stTrue);
  SetParam(2, V::Null(), zktBoolean);
  EXPECT_EQ(levels.EvaluateFromLevel(2, nullptr), stUnknown);
}

std::string Simplified(TzkSqlCondExp& cond, int* passes = nullptr) {
  int n = 0;
  while (cond.Simplify()) ASSERT_LT(++n, 1000), "";
  if (passes) *passes = n;
  return zkSqlTestText(cond);
}

// A long AND chain: duplicates are found by bucketing the factors first,
// so the comparisons grow with the factors, not with their pairs (20,000
// factors compared pairwise made 2 * 10^8 comparisons), and the
// statement's deadline stops the rewrite as it stops the parse.
TEST_F(SqlExprTest, ALongAndChainLosesItsDuplicatesInLinearWork) {
  constexpr int kFactors = 20000;
  std::string text = "a < 0";
  // Every bound twice: 0 .. 9999, then 0 .. 9999 again.
  for (int i = 1; i < kFactors; ++i) text += " AND a < " + std::to_string(i % (kFactors / 2));
  TzkSqlCondExp& cond = t_.Cond(text);
  const int64_t before = zkSqlDuplicateFactorComparisons();
  ASSERT_TRUE(cond.Simplify());
  EXPECT_LE(zkSqlDuplicateFactorComparisons() - before, kFactors);
  ASSERT_EQ(cond.GetTermCount(), 1);
  EXPECT_EQ(cond.GetTerm(0)->GetFactorCount(), kFactors / 2);
  EXPECT_EQ(zkSqlNodeText(*cond.GetTerm(0)->GetFactor(kFactors / 2 - 1)), " a < 9999");
  // A short term compares pair by pair and removes the same way.
  EXPECT_EQ(Simplified(t_.Cond("a < 1 AND a < 2 AND a < 1 AND a < 2 AND a < 3")), " a < 1 AND a < 2 AND a < 3");

  // Fewer milliseconds left than the check's slack: the first check (at
  // factor 4096) raises the time-out.
  TzkSqlCondExp& late = t_.Cond(text);
  zkSetTimeout(1, true);
  try {
    (void)late.Simplify();
    ADD_FAILURE() << "no time-out";
  } catch (const EzkServerException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15461);
  }
  zkSetTimeout(0, true);
}

TEST_F(SqlExprTest, RewriteTable) {
  // Parameters stand for distinct operands; a repeated operand is a column
  // (parameters number themselves, so "?" twice is two operands).
  struct Case {
    const char* text;
    const char* after;
  };
  const Case cases[] = {
      {"(? = 1 OR ? = 2) AND ? = 3", " ? /* 0 */ = 1 AND ? /* 2 */ = 3 OR ? /* 1 */ = 2 AND ? /* 2 */ = 3"},
      {"a = 1 OR a = 1 AND b = 2", " a = 1"},  // absorption
      {"a = 1 AND a = 1 OR a = 1", " a = 1"},  // duplicates
      {"? BETWEEN 1 AND 5", " ? /* 0 */ >= 1 AND ? /* 0 */ <= 5"},
      {"NOT ? NOT BETWEEN 1 AND 5", " ? /* 0 */ >= 1 AND ? /* 0 */ <= 5"},
      {"? NOT BETWEEN 1 AND 5", " ? /* 0 */ NOT BETWEEN  1 AND  5"},
      {"NOT ? BETWEEN 1 AND 5", " NOT ? /* 0 */ BETWEEN  1 AND  5"},
      {"NOT ? = 1", " ? /* 0 */ <> 1"},
      {"NOT (NOT ? = 1)", " ? /* 0 */ = 1"},
      {"(? = 1 AND ? = 2) AND ? = 3", " ? /* 0 */ = 1 AND ? /* 2 */ = 3 AND ? /* 1 */ = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkSqlCondExp& cond = t_.Cond(c.text);
    EXPECT_EQ(Simplified(cond), c.after);
    EXPECT_FALSE(cond.Simplify());  // a second pass adds nothing
  }
  // Implied relations come only from columns resolved before the rewrites:
  // unresolved ones derive nothing.
  EXPECT_EQ(Simplified(t_.Cond("t1.a = t2.b AND t2.b = 5")), " t1.a = t2.b AND t2.b = 5");
  // 30 terms are rewritten (duplicates go), 31 are not.
  for (int count : {30, 31}) {
    std::string text = "a = 1";
    for (int i = 1; i < count; ++i) text += " OR a = 1";
    TzkSqlCondExp& cond = t_.Cond(text);
    Simplified(cond);
    EXPECT_EQ(cond.GetTermCount(), count == 30 ? 1 : 31);
  }
}
// Columns of the implied-relation cases, resolved through the context's
// column callbacks: a by t1.a, b by t2.b.
struct TImpliedColumns {
  struct Column {
    TzkFieldType type;
    int32_t decimals;  // texts: the trim flag
    TzkLocaleDescriptor* locale;
  };
  Column a, b;
  static int32_t Resolve(void* data, const std::string& name, TzkFieldType& type, int32_t& size,
                         int32_t& decimals, TzkLocaleDescriptor*& locale) {
    auto* columns = static_cast<TImpliedColumns*>(data);
    const Column* column = name == "a" ? &columns->a : name == "b" ? &columns->b : nullptr;
    if (!column) return -1;
    type = column->type, size = 20, decimals = column->decimals, locale = column->locale;
    return name == "a" ? 0 : 1;
  }
};

TEST_F(SqlExprTest, ImpliedRelationsOnlyBetweenColumnsThatCompareAlike) {
  TzkLocaleDescriptor ordinal(nullptr);
  ordinal.SetLocale(1033);
  TzkLocaleDescriptor noCase(nullptr);
  noCase.SetLocale(1033);
  noCase.SetCompareFlags(1);
  using C = TImpliedColumns::Column;
  const char* derived = " t1.a = t2.b AND t2.b ='X' AND t1.a ='X'";
  const char* kept = " t1.a = t2.b AND t2.b ='X'";
  struct Case {
    const char* name;
    C a, b;
    bool number;  // compare t2.b with 5 instead of 'X'
    const char* after;
  };
  const Case cases[] = {
      {"texts, one locale", {zktNullString, 0, &ordinal}, {zktNullString, 0, &ordinal}, false, derived},
      {"texts, no locale", {zktNullString, 0, nullptr}, {zktNullString, 0, nullptr}, false, derived},
      {"text kinds of one class", {zktShortString, 0, nullptr}, {zktNullString, 0, nullptr}, false, derived},
      {"locales differ", {zktNullString, 0, &ordinal}, {zktNullString, 0, &noCase}, false, kept},
      {"one locale only", {zktNullString, 0, nullptr}, {zktNullString, 0, &noCase}, false, kept},
      {"trim flags differ", {zktNullString, 1, nullptr}, {zktNullString, 0, nullptr}, false, kept},
      {"number against text", {zktInt32, 0, nullptr}, {zktNullString, 0, nullptr}, false, kept},
      {"numbers", {zktInt32, 0, nullptr}, {zktInt64, 0, nullptr}, true,
       " t1.a = t2.b AND t2.b = 5 AND t1.a = 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImpliedColumns columns{c.a, c.b};
    TzkSqlContext context(nullptr, 0);
    context.SetColumnCallbacks(&TImpliedColumns::Resolve, nullptr, &columns);
    TzkSqlCondExp& cond = t_.Cond(c.number ? "t1.a = t2.b AND t2.b = 5" : "t1.a = t2.b AND t2.b = 'X'");
    // The first phase of preparation resolves the columns before rewriting.
    cond.EnumerateNodes(
        [](void* data, TzkSqlNode* node, void*) {
          if (node->InheritsFrom(TzkSqlFieldRef::StaticClassInfo()))
            static_cast<TzkSqlFieldRef*>(node)->ResolveType(static_cast<TzkSqlContext*>(data), false);
        },
        &context, nullptr, true);
    EXPECT_EQ(Simplified(cond), c.after);
    EXPECT_FALSE(cond.Simplify());  // a second pass adds nothing
  }
}

TEST_F(SqlExprTest, StreamRoundTripOfEveryClass) {
  const std::string e = "7 / 2.5 - -1";
  TzkSqlCondExp& cond = t_.Cond(e + " < 3 AND NOT " + e + " IS NOT NULL OR " + e + " NOT BETWEEN 1 AND 'x' OR " + e +
                                " > ANY (SELECT a FROM U) OR (TRUE)");
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(cond);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(cond));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(cond));
  // Clone and Equals.
  EXPECT_TRUE(cond.Clone(&root_)->Equals(cond));
}

// The grammar admits 29 nested parentheses; trees at the stream's depth
// bound are built by hand.
TEST_F(SqlExprTest, TreesAtTheNestingLimit) {
  // Each level (condition, term, factor, predicate, expression, term,
  // parenthesised factor) is seven nodes deep; the stream's depth bound
  // limits the tree. Every walk fits a 1 MB stack (the sanitizer run).
  auto cond = b_.C1(*b_.Cmp(*b_.E1(b_.Int(1)), roEqual, *b_.E1(b_.Int(1))));
  const int levels = (zkMaxSqlNodeStreamDepth - 8) / 7;
  for (int i = 0; i < levels; ++i) cond = b_.C1(*b_.Bare(*b_.E1(b_.Paren(*cond))), i % 2 == 0);
  EXPECT_EQ(cond->Evaluate(nullptr), levels % 2 == 0 ? stTrue : stFalse);
  const std::string text = zkSqlTestText(*cond);
  auto copy = cond->Clone(&root_);
  EXPECT_TRUE(copy->Equals(*cond));
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*cond);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_EQ(zkSqlTestText(*back), text);
  // One more level is refused by the writer.
  auto deeper = b_.C1(*b_.Bare(*b_.E1(b_.Paren(*cond))));
  deeper = b_.C1(*b_.Bare(*b_.E1(b_.Paren(*deeper))));
  TzkMemoryStream other;
  TzkSqlPSMWriter refused(other);
  EXPECT_THROW(refused.WriteNode(*deeper), EWriteError);
  // The rewrites unwrap the levels down to one comparison.
  auto* simplified = static_cast<TzkSqlCondExp*>(copy.get());
  Simplified(*simplified);
  EXPECT_EQ(zkSqlTestText(*simplified), levels % 2 == 0 ? " 1 = 1" : " 1 <> 1");
}


TEST_F(SqlExprTest, ColumnFactors) {
  TzkSqlSimpleExpression& col = t_.Expr("t1.a");
  std::string qualifier, name;
  ASSERT_TRUE(col.GetColumnName(qualifier, name));
  EXPECT_EQ(qualifier, "t1");
  EXPECT_EQ(name, "a");
  EXPECT_EQ(zkSqlColumnFactorRef(&col), static_cast<TzkSqlFacColumn*>(col.SingleFactor())->FieldRef());
  EXPECT_EQ(zkSqlColumnFactorRef(&t_.Expr("1")), nullptr);
  EXPECT_TRUE(col.Clone(&root_)->Equals(col));
  EXPECT_FALSE(col.Equals(t_.Expr("t1.b")));
  // A comparison of two columns streams and reads back equal.
  TzkSqlCondExp& cond = t_.Cond("t1.a = -t2.b");
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(cond);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(cond));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(cond));
}

TEST_F(SqlExprTest, StreamEnumerationChecks) {
  // A factor operator 2, a relational operator 11, an IS kind 4, a term
  // operator 3 and a literal where a condition factor is expected.
  auto write = [](const TzkSqlNode& node) {
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(node);
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  };
  auto read = [&](const std::string& bytes) {
    TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TzkSqlPSMReader reader(stream);
    (void)reader.ReadNode(&root_);
  };
  TzkSqlFac* fac = t_.Expr("1").GetTerm(0)->GetFactor(0);
  fac->Operator = 2;
  EXPECT_THROW(read(write(*fac)), EReadError);
  TzkSqlTerm* term = t_.Expr("1").GetTerm(0);
  term->Operator = 3;
  EXPECT_THROW(read(write(*term)), EReadError);
  auto& cmp = t_.Pred<TzkSqlCPSimple>("1 = 1");
  cmp.Operator = static_cast<TzkSqlRelOp>(11);
  EXPECT_THROW(read(write(cmp)), EReadError);
  auto& is = t_.Pred<TzkSqlCPIs>("1 IS NULL");
  is.Kind = 4;
  EXPECT_THROW(read(write(is)), EReadError);
  // A factor whose operand is a term: a checked cast (no text builds it).
  auto wrong = std::make_unique<TzkSqlFacLit>(&root_);
  wrong->SetOperand(b_.T(toPlus, b_.Int(1)));
  EXPECT_THROW(read(write(*wrong)), EInvalidCast);
  // The NOT flag: 1 is NOT, any other value none.
  std::string bytes = write(*t_.Cond("NOT TRUE").GetTerm(0)->GetFactor(0));
  const size_t flagAt = bytes.find(std::string("TzkSqlCondFactor")) + 16;
  bytes[flagAt] = 7;
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_FALSE(static_cast<TzkSqlCondFactor*>(back.get())->Negated);
}

}  // namespace

// Columns resolved through a test root over a fake table proxy: a built
// statement resolves its columns through its FROM items and the engine, so
// these trees are built by hand.

namespace {

// A statement root that resolves columns to the fields of one table proxy.
class TzkSqlTestTableRoot : public TzkSqlTestStatement {
 public:
  using TzkSqlTestStatement::TzkSqlTestStatement;
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext*, bool, const std::string&, const std::string& name,
                                  const std::string&, TzkSqlNode*, int32_t, bool& outer, bool) override {
    outer = false;
    return table ? table->FieldByName(name) : nullptr;
  }
  TzkSqlTableProxy* table = nullptr;
};

class SqlExprColumnTest : public ::testing::Test {
 protected:
  SqlExprColumnTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units, TzkLCID locale) {
      TzkFieldDescriptor* field = f.AddField(name, "", nullptr, type, units, 0, false);
      if (locale != 0) field->AddLocaleDescriptor()->SetLocale(locale);
    };
    add("I1", zktInt32, 0, 0);
    add("I2", zktInt32, 0, 0);
    add("N1", zktNullString, 10, 0);
    add("N2", zktNullString, 10, 0);
    add("L1", zktNullString, 10, 1033);
    add("L2", zktNullString, 10, 1033);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    root_.table = proxy_.get();
  }
  void Set(const char* name, const TzkVariant& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }

  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TzkSqlTestTableRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
};

TEST_F(SqlExprColumnTest, NativeComparerOnlyWhereAllowed) {
  struct Case {
    const char* left;
    const char* right;
    TzkSqlRelOp op;
    bool native;
  };
  const Case cases[] = {
      {"I1", "I2", roEqual, true},  {"I1", "I2", roNotEqual, true}, {"I1", "I2", roLess, false},
      {"N1", "N2", roEqual, true},  {"L1", "L2", roEqual, false},   // collated texts take the value path
  };
  Set("I1", TzkVariant::FromInteger(3));
  Set("I2", TzkVariant::FromInteger(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " " + std::string(zkSqlRelOpText(c.op)) + " " + c.right);
    auto cp = b_.Cmp(*b_.E1(b_.Col("", c.left)), c.op, *b_.E1(b_.Col("", c.right)));
    auto* simple = static_cast<TzkSqlCPSimple*>(cp.get());
    simple->Prepare(nullptr);
    EXPECT_EQ(simple->NativeComparer() != nullptr, c.native);
  }
  auto eq = b_.Cmp(*b_.E1(b_.Col("", "I1")), roEqual, *b_.E1(b_.Col("", "I2")));
  TzkVariant v;
  eq->GetValue(nullptr, v);
  EXPECT_TRUE(v.AsBoolean());
  Set("I2", TzkVariant::Null());
  eq->GetValue(nullptr, v);
  EXPECT_TRUE(v.IsNull());
  // A condition reads the native comparer's truth directly, "<>" too.
  for (const TzkSqlRelOp op : {roEqual, roNotEqual}) {
    auto cond = b_.C1(*b_.Cmp(*b_.E1(b_.Col("", "I1")), op, *b_.E1(b_.Col("", "I2"))));
    Set("I2", TzkVariant::FromInteger(3));
    EXPECT_EQ(cond->Evaluate(nullptr), op == roEqual ? stTrue : stFalse);  // prepares
    Set("I2", TzkVariant::FromInteger(4));
    EXPECT_EQ(cond->Evaluate(nullptr), op == roEqual ? stFalse : stTrue);
    Set("I2", TzkVariant::Null());
    EXPECT_EQ(cond->Evaluate(nullptr), stUnknown);
  }
}

}  // namespace

namespace {

TEST_F(SqlExprColumnTest, CollatedComparisonsUseTheColumnsCollator) {
  // The column's collator (locale 1033), resolved at preparation, serves
  // the comparison, BETWEEN and the condition's truth on every row; the
  // literal takes the column's locale. Without a locale texts compare by
  // code unit ('a' after 'B').
  Set("L1", TzkVariant::FromString("abc"));
  Set("N1", TzkVariant::FromString("abc"));
  auto less = b_.C1(*b_.Cmp(*b_.E1(b_.Col("", "L1")), roLess, *b_.E1(b_.Str("B"))));
  auto between = b_.C1(*b_.Between(*b_.E1(b_.Col("", "L1")), *b_.E1(b_.Str("A")), *b_.E1(b_.Str("B"))));
  auto ordinal = b_.C1(*b_.Cmp(*b_.E1(b_.Col("", "N1")), roLess, *b_.E1(b_.Str("B"))));
  auto ordinalBetween = b_.C1(*b_.Between(*b_.E1(b_.Col("", "N1")), *b_.E1(b_.Str("A")), *b_.E1(b_.Str("B"))));
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(less->Evaluate(nullptr), stTrue);
    EXPECT_EQ(between->Evaluate(nullptr), stTrue);
    EXPECT_EQ(ordinal->Evaluate(nullptr), stFalse);
    EXPECT_EQ(ordinalBetween->Evaluate(nullptr), stFalse);
  }
  Set("L1", TzkVariant::FromString("bcd"));
  EXPECT_EQ(less->Evaluate(nullptr), stFalse);
  EXPECT_EQ(between->Evaluate(nullptr), stFalse);
}

}  // namespace

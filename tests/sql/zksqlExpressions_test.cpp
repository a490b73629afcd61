// Expression nodes, predicates and search conditions over built trees.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "zkllDateUtils.h"
#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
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

  TzkSqlStarted sql_;
  TzkSqlTestParamRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
  TzkSqlExpressionSeams previous_;
  TzkSqlParamSourceReader previousParams_ = nullptr;
};

// ---- Expressions ---------------------------------------------------------------------------

TEST_F(SqlExprTest, ArithmeticValuesAndTypes) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TzkSqlSimpleExpression>()> build;
    V expected;
    TzkFieldType type;
  };
  const Case cases[] = {
      {"7 / 2", [&] { return b_.E(b_.T(toPlus, b_.Int(7), b_.Div(b_.Int(2)))); }, V::FromInt64(3), zktInt64},
      {"-7 / 2", [&] { return b_.E(b_.T(toPlus, b_.Int(7, true), b_.Div(b_.Int(2)))); }, V::FromInt64(-3),
       zktInt64},
      {"7.0 / 2", [&] { return b_.E(b_.T(toPlus, b_.Float("7.0"), b_.Div(b_.Int(2)))); }, V::FromDouble(3.5),
       zktDouble},
      {"65536 * 65536", [&] { return b_.E(b_.T(toPlus, b_.Int(65536), b_.Mul(b_.Int(65536)))); },
       V::FromInt64(4294967296LL), zktInt64},
      {"1 + 2 - 4", [&] { return b_.E(b_.T(toPlus, b_.Int(1)), b_.T(toPlus, b_.Int(2)), b_.T(toMinus, b_.Int(4))); },
       V::FromInt64(-1), zktInt64},
      {"'ab' || 'cd'", [&] { return b_.E(b_.T(toPlus, b_.Str("ab")), b_.T(toConcat, b_.Str("cd"))); },
       V::FromString("abcd"), zktNullString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.build();
    const V v = Value(*e);
    EXPECT_TRUE(zkVarEqual(v, c.expected)) << zkVarToStr(v);
    EXPECT_EQ(e->GetType(nullptr), c.type);
  }
  // Integer results keep the operators' kinds: Int32 while both operands
  // are Int32 and the result fits, else Int64; an Int64 overflow raises.
  // The operands are parameters holding values of the given kinds.
  struct KindCase {
    char op;
    V a, b, expected;
  };
  const KindCase kinds[] = {
      {'*', V::FromInteger(46341), V::FromInteger(46340), V::FromInteger(2147441940)},
      {'*', V::FromInteger(46341), V::FromInteger(46341), V::FromInt64(2147488281LL)},
      {'+', V::FromInteger(INT32_MAX), V::FromInteger(1), V::FromInt64(2147483648LL)},
      {'-', V::FromInteger(-INT32_MAX), V::FromInteger(1), V::FromInteger(INT32_MIN)},
      {'-', V::FromInt64(2), V::FromInteger(1), V::FromInt64(1)},
      {'*', V::FromSmallInt(3), V::FromInteger(2), V::FromInteger(6)},  // the operators' own path
  };
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(std::string(1, c.op) + " " + zkVarToStr(c.a) + " " + zkVarToStr(c.b));
    TzkSqlTestParamRoot root(nullptr);
    TzkSqlExprBuilder b(&root);
    // Numbered in creation order: first operand 0, second 1.
    auto first = b.Parm();
    auto second = b.Parm();
    auto e = c.op == '*'   ? b.E(b.T(toPlus, std::move(first), b.Mul(std::move(second))))
             : c.op == '+' ? b.E(b.T(toPlus, std::move(first)), b.T(toPlus, std::move(second)))
                           : b.E(b.T(toPlus, std::move(first)), b.T(toMinus, std::move(second)));
    root.Set(0, c.a, zktInt64);
    root.Set(1, c.b, zktInt64);
    const V v = Value(*e);
    EXPECT_TRUE(v.Identical(c.expected)) << v.TypeName() << " " << zkVarToStr(v);
  }
  EXPECT_THROW(Value(*b_.E(b_.T(toPlus, b_.Int(INT64_MAX), b_.Mul(b_.Int(2))))), EIntOverflow);
  EXPECT_THROW(Value(*b_.E(b_.T(toPlus, b_.Int(INT64_MAX)), b_.T(toPlus, b_.Int(1)))), EIntOverflow);
  // NULL operands: the NULL is seen before the divisor.
  EXPECT_TRUE(Value(*b_.E(b_.T(toPlus, b_.Null(), b_.Div(b_.Int(0))))).IsNull());
  EXPECT_TRUE(Value(*b_.E(b_.T(toPlus, b_.Int(0), b_.Div(b_.Null())))).IsNull());
  EXPECT_TRUE(Value(*b_.E(b_.T(toPlus, b_.Str("ab")), b_.T(toConcat, b_.Null()))).IsNull());
  // A negated NULL stays NULL.
  EXPECT_TRUE(Value(*b_.E1(b_.Lit(std::make_unique<TzkSqlNullLiteral>(&root_), true))).IsNull());
}

TEST_F(SqlExprTest, DivisionByZeroNamesTheDivisor) {
  EXPECT_EQ(ExpressionFailure([&] { Value(*b_.E(b_.T(toPlus, b_.Int(7), b_.Div(b_.Int(0))))); }),
            "Division by 0.\rOperand source:  0");
  EXPECT_EQ(ExpressionFailure([&] { Value(*b_.E(b_.T(toPlus, b_.Int(7), b_.Div(b_.Float("0.0"))))); }),
            "Division by 0.\rOperand source: 0.0");
  EXPECT_EQ(ExpressionFailure([&] { Value(*b_.E(b_.T(toPlus, b_.Int(7), b_.Div(b_.Int(0, true))))); }),
            "Division by 0.\rOperand source:  -  0");
}

TEST_F(SqlExprTest, OperatorChecksAndDates) {
  // Unary minus on a text, DATE + 1, text * number: operator/operand mismatch.
  EXPECT_EQ(ExpressionFailure([&] { b_.E1(b_.Lit(std::make_unique<TzkSqlStringLiteral>(&root_), true))->GetType(nullptr); }),
            "Error in statement: Operator/operand mismatch");
  EXPECT_EQ(ExpressionFailure([&] { b_.E(b_.T(toPlus, b_.Date("'2024-01-31'")), b_.T(toPlus, b_.Int(1)))->GetType(nullptr); }),
            "Error in statement: Operator/operand mismatch");
  EXPECT_EQ(ExpressionFailure([&] { b_.E(b_.T(toPlus, b_.Str("a"), b_.Mul(b_.Int(2))))->GetType(nullptr); }),
            "Error in statement: Operator/operand mismatch");
  // DATE - DATE is a number of days.
  auto diff = b_.E(b_.T(toPlus, b_.Date("'2024-03-01'")), b_.T(toMinus, b_.Date("'2024-02-01'")));
  EXPECT_EQ(diff->GetType(nullptr), zktDouble);
  EXPECT_DOUBLE_EQ(Value(*diff).AsDouble(), 29.0);
  // DATE + INTERVAL applies the interval.
  auto ivl = std::make_unique<TzkSqlIntervalLiteral>(&root_);
  ivl->SetText("'10'");
  ivl->SetFields(ifDay, ifUnspec);
  auto plus = b_.E(b_.T(toPlus, b_.Date("'2024-01-31'")), b_.T(toPlus, b_.Lit(std::move(ivl))));
  EXPECT_EQ(plus->GetType(nullptr), zktDate);
  EXPECT_DOUBLE_EQ(Value(*plus).AsDate(), zkEncodeDate(2024, 2, 10));
  // An interval literal factor is never static; other literals are.
  EXPECT_FALSE(plus->GetTerm(1)->GetFactor(0)->IsStatic(nullptr));
  EXPECT_TRUE(plus->GetTerm(0)->GetFactor(0)->IsStatic(nullptr));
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
    TzkSqlTestParamRoot root(nullptr);
    TzkSqlExprBuilder b(&root);
    auto e = b.E(b.T(toPlus, b.Parm()), b.T(toPlus, b.Parm()));
    root.Set(0, c.va, c.a);
    root.Set(1, c.vb, c.b);
    EXPECT_EQ(e->GetType(nullptr), c.result);
  }
}

TEST_F(SqlExprTest, BlobConcatenationAndNames) {
  auto blob = std::make_unique<TzkSqlBlobLiteral>(&root_);
  blob->SetPartsText("'0AFF'");
  auto e = b_.E(b_.T(toPlus, b_.Lit(std::move(blob))), b_.T(toConcat, b_.Str("ab")));
  const V v = Value(*e);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.ArrayLowBound(), 1);
  EXPECT_EQ(v.Bytes(), (std::vector<uint8_t>{0x0A, 0xFF, 'a', 'b'}));
  EXPECT_EQ(e->GetName(nullptr), "EXPR");
  EXPECT_EQ(b_.E1(b_.Int(1))->GetName(nullptr), "LIT");
  EXPECT_EQ(b_.E1(b_.Parm())->GetName(nullptr), "PARAM");
}

// ---- Parameters --------------------------------------------------------------------------------

TEST_F(SqlExprTest, ParametersNumberTypeAndText) {
  auto p0 = b_.E1(b_.Parm());
  auto p1 = b_.E1(b_.Parm(true));
  auto p2 = b_.E1(b_.Parm());
  EXPECT_EQ(static_cast<TzkSqlFacParm*>(p2->SingleFactor())->Number, 2);
  // Unbound: the placeholder text.
  root_.Set(0, V::FromInteger(1), zktInt32);
  EXPECT_EQ(zkSqlTestText(*p2), " ? /* 2 */");
  root_.Set(1, V::FromInteger(-5), zktInt32);
  EXPECT_EQ(zkSqlTestText(*p1), " - -5");
  EXPECT_EQ(Value(*p1).AsInteger(), 5);
  // The type stays across executions; the value is read each time.
  EXPECT_EQ(p0->GetType(nullptr), zktInt32);
  root_.Set(0, V::FromString("x'y"), zktNullString);
  EXPECT_EQ(p0->GetType(nullptr), zktInt32);
  EXPECT_EQ(Value(*p0).AsAnsiString(), "x'y");
  root_.Set(2, V::FromString("it's"), zktNullString);
  EXPECT_EQ(zkSqlTestText(*p2), "'it''s'");
  // Two parameters with the same number are equal whatever their values.
  EXPECT_TRUE(p0->Equals(*p0->Clone(&root_)));
  EXPECT_FALSE(p0->Equals(*p2));
  // Streaming is refused.
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  EXPECT_EQ(ExpressionFailure([&] { writer.WriteNode(*p0); }), ":-style parameter references cannot be streamed");
}

TEST_F(SqlExprTest, ParameterWithoutValues) {
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto p = b.E1(b.Parm());
  root.Count = 0;
  EXPECT_EQ(ExpressionFailure([&] { p->GetType(nullptr); }).rfind("No parameter values specified for query.", 0), 0u);
  root.Count = 1;
  EXPECT_EQ(ExpressionFailure([&] { Value(*p); }), "Parameter value not yet available");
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
    TzkSqlTestParamRoot root(nullptr);
    TzkSqlExprBuilder b(&root);
    auto p = b.E1(b.Parm());
    root.Set(0, c.value, zktBlob);
    EXPECT_EQ(p->GetType(nullptr), c.type);
    EXPECT_EQ(root.Params[0].value.IsEmpty(), c.unassigned);
  }
  // A text envelope replaces the value by its text.
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto p = b.E1(b.Parm());
  root.Set(0, V::FromByteArray(Envelope({2, 23, 2, 3, 'a', 'b', 'c'})), zktBlob);
  EXPECT_EQ(p->GetType(nullptr), zktShortString);
  EXPECT_EQ(Value(*p).AsAnsiString(), "abc");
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
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto x = b.E1(b.Parm());  // parameter 0: the NULL or non-NULL left side
  struct Case {
    const char* name;
    V x;
    TzkSqlRelOp op;
    std::function<std::unique_ptr<TzkSqlSimpleExpression>()> right;
    V expected;  // Null for UNKNOWN
  };
  const Case cases[] = {
      {"1 = 1", V::FromInteger(1), roEqual, [&] { return b.E1(b.Int(1)); }, V::FromBoolean(true)},
      {"1 < 2", V::FromInteger(1), roLess, [&] { return b.E1(b.Int(2)); }, V::FromBoolean(true)},
      {"2 <= 1", V::FromInteger(2), roLessEqual, [&] { return b.E1(b.Int(1)); }, V::FromBoolean(false)},
      {"1 <> 1.0", V::FromInteger(1), roNotEqual, [&] { return b.E1(b.Float("1.0")); }, V::FromBoolean(false)},
      {"NULL = NULL literal", V::Null(), roEqual, [&] { return b.E1(b.Null()); }, V::FromBoolean(true)},
      {"NULL < NULL literal", V::Null(), roLess, [&] { return b.E1(b.Null()); }, V::FromBoolean(true)},
      {"1 = NULL literal", V::FromInteger(1), roEqual, [&] { return b.E1(b.Null()); }, V::Null()},
      {"NULL = 1", V::Null(), roEqual, [&] { return b.E1(b.Int(1)); }, V::Null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.Set(0, c.x, zktInt32);
    auto cp = b.Cmp(*x, c.op, *c.right());
    const V v = Value(*cp);
    EXPECT_EQ(v.IsNull(), c.expected.IsNull());
    if (!c.expected.IsNull()) {
      EXPECT_EQ(v.AsBoolean(), c.expected.AsBoolean());
    }
    // The truth a condition reads agrees with the value, also under NOT.
    const TzkSqlTruth truth = c.expected.IsNull() ? stUnknown : c.expected.AsBoolean() ? stTrue : stFalse;
    EXPECT_EQ(cp->GetTruth(nullptr), truth);
    auto negated = b.C1(*cp, true);
    EXPECT_EQ(negated->Evaluate(nullptr), truth == stUnknown ? stUnknown : truth == stTrue ? stFalse : stTrue);
  }
  // Comparison type errors name the operands.
  auto mismatch = b.Cmp(*b.E1(b.Int(1)), roEqual, *b.E1(b.Str("a")));
  EXPECT_EQ(ExpressionFailure([&] { Value(*mismatch); }).rfind("Error in statement: Type mismatch", 0), 0u);
}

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
    const char* name;
    std::function<std::unique_ptr<TzkSqlSimpleExpression>()> value, low, high;
  };
  const Case cases[] = {
      {"0.1 + 0.2 BETWEEN 0.3 AND 0.3",
       [&] { return b_.E(b_.T(toPlus, b_.Float("0.1")), b_.T(toPlus, b_.Float("0.2"))); },
       [&] { return b_.E1(b_.Float("0.3")); }, [&] { return b_.E1(b_.Float("0.3")); }},
      {"'b' BETWEEN 'a' AND 'c'", [&] { return b_.E1(b_.Str("b")); }, [&] { return b_.E1(b_.Str("a")); },
       [&] { return b_.E1(b_.Str("c")); }},
      {"5 BETWEEN 6 AND 7", [&] { return b_.E1(b_.Int(5)); }, [&] { return b_.E1(b_.Int(6)); },
       [&] { return b_.E1(b_.Int(7)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto between = b_.Between(*c.value(), *c.low(), *c.high());
    auto notBetween = b_.Between(*c.value(), *c.low(), *c.high(), true);
    const bool in = Value(*between).AsBoolean();
    EXPECT_NE(in, Value(*notBetween).AsBoolean());
    auto ge = b_.Cmp(*c.value(), roGreaterEqual, *c.low());
    auto le = b_.Cmp(*c.value(), roLessEqual, *c.high());
    EXPECT_EQ(in, Value(*ge).AsBoolean() && Value(*le).AsBoolean());
  }
  // NULL anywhere: NULL, also when static.
  EXPECT_TRUE(Value(*b_.Between(*b_.E1(b_.Int(1)), *b_.E1(b_.Int(0)), *b_.E1(b_.Null()))).IsNull());
  EXPECT_TRUE(Value(*b_.Between(*b_.E1(b_.Int(1)), *b_.E1(b_.Null()), *b_.E1(b_.Int(5)))).IsNull());
  auto staticNull = b_.Between(*b_.E1(b_.Int(3)), *b_.E1(b_.Null()), *b_.E1(b_.Int(5)));
  EXPECT_TRUE(staticNull->IsStatic(nullptr));
  EXPECT_TRUE(Value(*staticNull).IsNull());
  auto cond = b_.C1(*staticNull);
  EXPECT_EQ(cond->Evaluate(nullptr), stUnknown);
}

TEST_F(SqlExprTest, IsTable) {
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto a = b.E(b.T(toPlus, b.Parm()), b.T(toPlus, b.Parm()));  // a + b
  auto flag = b.E1(b.Parm());
  root.Set(0, V::FromInteger(1), zktInt32);
  root.Set(1, V::Null(), zktInt32);
  EXPECT_TRUE(Value(*b.Is(*a, ikNull)).AsBoolean());
  EXPECT_FALSE(Value(*b.Is(*a, ikNull, true)).AsBoolean());
  struct Case {
    V value;
    int32_t kind;
    bool negated;
    bool expected;
  };
  const Case cases[] = {
      {V::Null(), ikTrue, true, true},           {V::FromBoolean(false), ikTrue, true, true},
      {V::FromBoolean(true), ikTrue, true, false}, {V::FromBoolean(true), ikTrue, false, true},
      {V::Null(), ikFalse, false, false},        {V::FromBoolean(false), ikFalse, false, true},
      {V::Null(), ikFalse, true, true},          {V::Null(), ikUnknown, false, true},
      {V::FromBoolean(true), ikUnknown, false, false}, {V::FromBoolean(true), ikUnknown, true, true},
  };
  for (const Case& c : cases) {
    TzkSqlTestParamRoot r(nullptr);
    TzkSqlExprBuilder bb(&r);
    auto v = bb.E1(bb.Parm());
    r.Set(0, c.value, zktBoolean);
    EXPECT_EQ(Value(*bb.Is(*v, c.kind, c.negated)).AsBoolean(), c.expected) << c.kind << c.negated;
  }
  root.Set(2, V::FromInteger(1), zktInt32);
  EXPECT_EQ(ExpressionFailure([&] { Value(*b.Is(*flag, ikUnknown)); }),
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

V TruthValue(TzkSqlTruth t) { return t == stUnknown ? V::Null() : V::FromBoolean(t == stTrue); }

TEST_F(SqlExprTest, ThreeValuedAndOrNot) {
  const TzkSqlTruth truths[] = {stUnknown, stFalse, stTrue};
  for (TzkSqlTruth x : truths)
    for (TzkSqlTruth y : truths) {
      SCOPED_TRACE(std::to_string(x) + " " + std::to_string(y));
      auto px = b_.Truth(TruthValue(x));
      auto py = b_.Truth(TruthValue(y));
      auto andCond = b_.Or(b_.And(b_.F(*px), b_.F(*py)));
      auto orCond = b_.Or(b_.And(b_.F(*px)), b_.And(b_.F(*py)));
      EXPECT_EQ(andCond->Evaluate(nullptr), Kleene(true, x, y));
      EXPECT_EQ(orCond->Evaluate(nullptr), Kleene(false, x, y));
      // NOT (x AND y) as NOT x OR NOT y.
      auto notAnd = b_.Or(b_.And(b_.F(*b_.Bare(*b_.E1(b_.Paren(*andCond))), true)));
      const TzkSqlTruth a = Kleene(true, x, y);
      EXPECT_EQ(notAnd->Evaluate(nullptr), a == stUnknown ? stUnknown : (a == stTrue ? stFalse : stTrue));
      // Used as values, UNKNOWN is NULL.
      V v;
      orCond->GetValue(nullptr, v);
      EXPECT_EQ(v.IsNull(), Kleene(false, x, y) == stUnknown);
    }
  TzkSqlCondExp empty(&root_);
  EXPECT_EQ(empty.Evaluate(nullptr), stUnknown);
  TzkSqlCondTerm emptyTerm(&root_);
  EXPECT_EQ(emptyTerm.Evaluate(nullptr), stTrue);
  EXPECT_EQ(b_.C1(*b_.Truth(V::Null()), true)->Evaluate(nullptr), stUnknown);
  V v;
  b_.C1(*b_.Truth(V::Null()), true)->GetValue(nullptr, v);
  EXPECT_TRUE(v.IsNull());
}

TEST_F(SqlExprTest, CheckConstraintCasesWithANullColumn) {
  // a NULL, b = -5: CHECK passes unless its condition is FALSE.
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto a = b.E1(b.Parm());
  auto bb = b.E1(b.Parm());
  root.Set(0, V::Null(), zktInt32);
  root.Set(1, V::FromInteger(-5), zktInt32);
  auto aPos = b.Cmp(*a, roGreater, *b.E1(b.Int(0)));
  auto bPos = b.Cmp(*bb, roGreater, *b.E1(b.Int(0)));
  auto both = b.Or(b.And(b.F(*aPos), b.F(*bPos)));
  auto either = b.Or(b.And(b.F(*aPos)), b.And(b.F(*bPos)));
  EXPECT_EQ(both->Evaluate(nullptr), stFalse);     // rejected
  EXPECT_EQ(either->Evaluate(nullptr), stUnknown);  // stored
  // WHERE NOT (a = 1 AND b = 2) with b = 2: UNKNOWN, the row is not returned.
  root.Set(1, V::FromInteger(2), zktInt32);
  auto aOne = b.Cmp(*a, roEqual, *b.E1(b.Int(1)));
  auto bTwo = b.Cmp(*bb, roEqual, *b.E1(b.Int(2)));
  auto inner = b.Or(b.And(b.F(*aOne), b.F(*bTwo)));
  auto where = b.Or(b.And(b.F(*b.Bare(*b.E1(b.Paren(*inner))), true)));
  EXPECT_EQ(where->Evaluate(nullptr), stUnknown);
}

TEST_F(SqlExprTest, ForcedTruthAndLevels) {
  auto cond = b_.Or(b_.And(b_.F(*b_.Truth(V::FromBoolean(false))), b_.F(*b_.Truth(V::FromBoolean(false)))));
  TzkSqlCondTerm* term = cond->GetTerm(0);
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
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto p0 = b.E1(b.Parm());
  auto p1 = b.E1(b.Parm());
  auto p2 = b.E1(b.Parm());
  root.Set(0, V::FromBoolean(false), zktBoolean);
  root.Set(1, V::FromBoolean(true), zktBoolean);
  root.Set(2, V::FromBoolean(true), zktBoolean);
  auto levels = b.Or(b.And(b.F(*b.Bare(*p0)), b.F(*b.Bare(*p1)), b.F(*b.Bare(*p2))));
  for (int32_t i = 0; i < 3; ++i) levels->GetTerm(0)->GetFactor(i)->Level = i;
  EXPECT_EQ(levels->EvaluateFromLevel(0, nullptr), stFalse);
  EXPECT_EQ(levels->EvaluateFromLevel(1, nullptr), stTrue);
  root.Params[2].value = V::Null();
  EXPECT_EQ(levels->EvaluateFromLevel(2, nullptr), stUnknown);
}

std::string Simplified(TzkSqlCondExp& cond, int* passes = nullptr) {
  int n = 0;
  while (cond.Simplify()) ASSERT_LT(++n, 1000), "";
  if (passes) *passes = n;
  return zkSqlTestText(cond);
}

TEST_F(SqlExprTest, RewriteTable) {
  TzkSqlTestParamRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  std::unique_ptr<TzkSqlSimpleExpression> cols[4];
  for (auto& c : cols) c = b.E1(b.Parm());
  auto eq = [&](int col, int64_t v) { return b.Cmp(*cols[col], roEqual, *b.E1(b.Int(v))); };
  auto paren = [&](const TzkSqlCondExp& c) { return b.Bare(*b.E1(b.Paren(c))); };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TzkSqlCondExp>()> build;
    const char* after;
  };
  const Case cases[] = {
      {"distribution",
       [&] { return b.Or(b.And(b.F(*paren(*b.Or(b.And(b.F(*eq(0, 1))), b.And(b.F(*eq(1, 2)))))), b.F(*eq(2, 3)))); },
       " ? /* 0 */ = 1 AND ? /* 2 */ = 3 OR ? /* 1 */ = 2 AND ? /* 2 */ = 3"},
      {"absorption", [&] { return b.Or(b.And(b.F(*eq(0, 1))), b.And(b.F(*eq(0, 1)), b.F(*eq(1, 2)))); },
       " ? /* 0 */ = 1"},
      {"duplicates", [&] { return b.Or(b.And(b.F(*eq(0, 1)), b.F(*eq(0, 1))), b.And(b.F(*eq(0, 1)))); },
       " ? /* 0 */ = 1"},
      {"BETWEEN split", [&] { return b.C1(*b.Between(*cols[0], *b.E1(b.Int(1)), *b.E1(b.Int(5)))); },
       " ? /* 0 */ >= 1 AND ? /* 0 */ <= 5"},
      {"NOT NOT BETWEEN split", [&] { return b.C1(*b.Between(*cols[0], *b.E1(b.Int(1)), *b.E1(b.Int(5)), true), true); },
       " ? /* 0 */ >= 1 AND ? /* 0 */ <= 5"},
      {"NOT BETWEEN kept", [&] { return b.C1(*b.Between(*cols[0], *b.E1(b.Int(1)), *b.E1(b.Int(5)), true)); },
       " ? /* 0 */ NOT BETWEEN  1 AND  5"},
      {"NOT (BETWEEN) kept", [&] { return b.C1(*b.Between(*cols[0], *b.E1(b.Int(1)), *b.E1(b.Int(5))), true); },
       " NOT ? /* 0 */ BETWEEN  1 AND  5"},
      {"NOT folding", [&] { return b.C1(*eq(0, 1), true); }, " ? /* 0 */ <> 1"},
      {"double negation", [&] { return b.C1(*paren(*b.C1(*eq(0, 1), true)), true); }, " ? /* 0 */ = 1"},
      {"parenthesised term", [&] { return b.Or(b.And(b.F(*paren(*b.Or(b.And(b.F(*eq(0, 1)), b.F(*eq(1, 2)))))), b.F(*eq(2, 3)))); },
       " ? /* 0 */ = 1 AND ? /* 2 */ = 3 AND ? /* 1 */ = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cond = c.build();
    EXPECT_EQ(Simplified(*cond), c.after);
    EXPECT_FALSE(cond->Simplify());  // a second pass adds nothing
  }
  // Implied relations come only from columns resolved before the rewrites:
  // unresolved ones derive nothing.
  auto a = b.E1(b.Col("t1", "a"));
  auto bcol = b.E1(b.Col("t2", "b"));
  auto implied = b.Or(b.And(b.F(*b.Cmp(*a, roEqual, *bcol)), b.F(*b.Cmp(*bcol, roEqual, *b.E1(b.Int(5))))));
  EXPECT_EQ(Simplified(*implied), " t1.a = t2.b AND t2.b = 5");
  // 30 terms are rewritten (duplicates go), 31 are not.
  for (int count : {30, 31}) {
    auto cond = b.Or(b.And(b.F(*eq(0, 1))));
    for (int i = 1; i < count; ++i) cond->AddTerm(b.Adopt(*b.And(b.F(*eq(0, 1))), cond.get()));
    Simplified(*cond);
    EXPECT_EQ(cond->GetTermCount(), count == 30 ? 1 : 31);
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
    TzkSqlTestParamRoot root(nullptr);
    TzkSqlExprBuilder b(&root);
    auto a = b.E1(b.Col("t1", "a"));
    auto col = b.E1(b.Col("t2", "b"));
    auto value = c.number ? b.E1(b.Int(5)) : b.E1(b.Str("X"));
    auto cond = b.Or(b.And(b.F(*b.Cmp(*a, roEqual, *col)), b.F(*b.Cmp(*col, roEqual, *value))));
    // The first phase of preparation resolves the columns before rewriting.
    cond->EnumerateNodes(
        [](void* data, TzkSqlNode* node, void*) {
          if (node->InheritsFrom(TzkSqlFieldRef::StaticClassInfo()))
            static_cast<TzkSqlFieldRef*>(node)->ResolveType(static_cast<TzkSqlContext*>(data), false);
        },
        &context, nullptr, true);
    EXPECT_EQ(Simplified(*cond), c.after);
    EXPECT_FALSE(cond->Simplify());  // a second pass adds nothing
  }
}

TEST_F(SqlExprTest, StreamRoundTripOfEveryClass) {
  TzkSqlTestNodesRegistered testNodes;
  zkRegisterPSMClass(TzkSqlTestQuery::StaticClassInfo());
  auto e = b_.E(b_.T(toPlus, b_.Int(7), b_.Div(b_.Float("2.5"))), b_.T(toMinus, b_.Int(1, true)));
  auto cond = b_.Or(b_.And(b_.F(*b_.Cmp(*e, roLess, *b_.E1(b_.Int(3)))), b_.F(*b_.Is(*e, ikNull, true), true)),
                    b_.And(b_.F(*b_.Between(*e, *b_.E1(b_.Int(1)), *b_.E1(b_.Str("x")), true))),
                    b_.And(b_.F(*b_.AllAny(*e, roGreater, false, {V::FromInteger(1)}))),
                    b_.And(b_.F(*b_.Bare(*b_.E1(b_.Paren(*b_.C1(*b_.Truth(V::FromBoolean(true)))))))));
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*cond);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(*cond));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(*cond));
  // Clone and Equals.
  EXPECT_TRUE(cond->Clone(&root_)->Equals(*cond));
  zkUnregisterPSMClass(TzkSqlTestQuery::StaticClassInfo());
}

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
  auto col = b_.E1(b_.Col("t1", "a"));
  std::string qualifier, name;
  ASSERT_TRUE(col->GetColumnName(qualifier, name));
  EXPECT_EQ(qualifier, "t1");
  EXPECT_EQ(name, "a");
  EXPECT_EQ(zkSqlColumnFactorRef(col.get()), static_cast<TzkSqlFacColumn*>(col->SingleFactor())->FieldRef());
  EXPECT_EQ(zkSqlColumnFactorRef(b_.E1(b_.Int(1)).get()), nullptr);
  EXPECT_TRUE(col->Clone(&root_)->Equals(*col));
  EXPECT_FALSE(col->Equals(*b_.E1(b_.Col("t1", "b"))));
  // A comparison of two columns streams and reads back equal.
  auto cond = b_.C1(*b_.Cmp(*col, roEqual, *b_.E1(b_.Col("t2", "b", true))));
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*cond);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(*cond));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(*cond));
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
  auto fac = b_.Int(1);
  fac->Operator = 2;
  EXPECT_THROW(read(write(*fac)), EReadError);
  auto term = b_.T(toPlus, b_.Int(1));
  term->Operator = 3;
  EXPECT_THROW(read(write(*term)), EReadError);
  auto cmp = b_.Cmp(*b_.E1(b_.Int(1)), roEqual, *b_.E1(b_.Int(1)));
  static_cast<TzkSqlCPSimple*>(cmp.get())->Operator = static_cast<TzkSqlRelOp>(11);
  EXPECT_THROW(read(write(*cmp)), EReadError);
  auto is = b_.Is(*b_.E1(b_.Int(1)), ikNull);
  static_cast<TzkSqlCPIs*>(is.get())->Kind = 4;
  EXPECT_THROW(read(write(*is)), EReadError);
  // A factor whose operand is a term: a checked cast.
  auto wrong = std::make_unique<TzkSqlFacLit>(&root_);
  wrong->SetOperand(b_.T(toPlus, b_.Int(1)));
  EXPECT_THROW(read(write(*wrong)), EInvalidCast);
  // The NOT flag: 1 is NOT, any other value none.
  auto factor = b_.F(*b_.Truth(V::FromBoolean(true)), true);
  std::string bytes = write(*factor);
  const size_t flagAt = bytes.find(std::string("TzkSqlCondFactor")) + 16;
  bytes[flagAt] = 7;
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_FALSE(static_cast<TzkSqlCondFactor*>(back.get())->Negated);
}

}  // namespace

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

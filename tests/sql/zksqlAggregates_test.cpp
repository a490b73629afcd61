// Aggregate functions: accumulators over groups, result types, DISTINCT,
// exact sums, LIST, column names and the node stream (aggregates built from
// SQL text over the columns of a fake table); the BCD addition.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;

// Runs f and returns the text of the Exception it throws, so a test can compare a whole message in
// one EXPECT_EQ. When nothing is thrown the answer is "no exception", which then shows up in the
// failed comparison. Exceptions of other types pass through to the test framework.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// Evaluates aggregates without real rows. Agg builds a node from SQL text under root_, whose table
// is proxy_, and Set writes a value into a field of that same proxy. AddRow then evaluates the
// argument against whatever the field holds at that moment, so each value must be set before its
// AddRow.
class SqlAggregateTest : public ::testing::Test {
 protected:
  SqlAggregateTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units, TzkLCID locale) {
      TzkFieldDescriptor* field = f.AddField(name, "", nullptr, type, units, 0, false);
      // A locale of 0 leaves the field without a locale descriptor, which is how the tests get a
      // column that compares by code units.
      if (locale != 0) field->AddLocaleDescriptor()->SetLocale(locale);
    };
    add("I1", zktInt32, 0, 0);
    add("S1", zktInt16, 0, 0);
    add("D1", zktDouble, 0, 0);
    add("T1", zktDate, 0, 0);
    add("M1", zktCurrency, 0, 0);
    add("N1", zktNullString, 20, 0);
    // Differs from N1 only in its locale, so a different MIN or MAX between the two columns comes
    // from the collation alone.
    add("L1", zktNullString, 20, 1033);
    add("W1", zktWideString, 20, 0);
    add("B1", zktBlob, 0, 0);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    // The proxy gets a raw pointer; cursor_ keeps the ownership and has to outlive it.
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    root_.table = proxy_.get();
  }
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }

  // The aggregate `function`(`column`) (COUNT(*) without a column), built
  // from SQL text and copied under the fixture's root (its columns are the
  // fake table's).
  std::unique_ptr<TzkSqlAggregate> Agg(TzkSqlAggFunction function, const char* column, bool distinct = false) {
    // With afSum, "I1" and distinct set, the text is "SUM(DISTINCT I1)". The two checks below
    // confirm that parsing and copying kept both the function and the DISTINCT flag.
    const std::string text = std::string(zkSqlAggregateName(function)) + "(" + (distinct ? "DISTINCT " : "") +
                             (column ? column : "*") + ")";
    auto agg = t_.Copy<TzkSqlAggregate>(text, &root_);
    EXPECT_EQ(agg->Function, function) << text;
    EXPECT_EQ(agg->Distinct, distinct) << text;
    return agg;
  }
  // Feeds one group through the argument expression and answers the value.
  V Group(TzkSqlAggregate& agg, const char* column, const std::vector<V>& values) {
    // The counter is created on the first call only. A second Group on the same aggregate reuses
    // it and depends on Reset to forget the previous group, including the values DISTINCT has
    // already seen.
    if (!agg.Counter()) agg.CreateCounterForExpression(agg.Argument.get(), nullptr);
    agg.Reset();
    for (const V& v : values) {
      if (column) Set(column, v);
      agg.AddRow(nullptr);
    }
    V result;
    agg.GetValue(result);
    return result;
  }

  using TRoot = TzkSqlTableTestRoot;

  // The declaration order matters: members are destroyed in reverse, so proxy_ goes before
  // cursor_, and cursor_ before database_ and session_, whose pointers were handed over at
  // construction. sql_ comes first so that it is started before the other members and ends after
  // them.
  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TRoot root_{nullptr};
  TzkSqlTextTrees t_;
};

TEST_F(SqlAggregateTest, GroupsAndEmptyGroups) {
  // Three rows, one of them NULL: COUNT(*) counts rows and gives 3, COUNT(I1) skips the NULL and
  // gives 2.
  const std::vector<V> withNull = {V::FromInteger(1), V::Null(), V::FromInteger(2)};
  EXPECT_EQ(Group(*Agg(afCount, nullptr), "I1", withNull).AsInt64(), 3);
  EXPECT_EQ(Group(*Agg(afCount, "I1"), "I1", withNull).AsInt64(), 2);
  EXPECT_EQ(Group(*Agg(afCount, "I1", true), "I1", {V::FromInteger(1), V::FromInteger(1), V::FromInteger(2), V::Null()})
                .AsInt64(),
            2);
  // The repeated 1 is added once, giving 1 + 2 = 3; without DISTINCT the sum would be 4.
  EXPECT_EQ(Group(*Agg(afSum, "I1", true), "I1", {V::FromInteger(1), V::FromInteger(1), V::FromInteger(2)}).AsInt64(), 3);
  // Empty groups.
  for (TzkSqlAggFunction f : {afSum, afMin, afMax, afMed, afStd}) {
    SCOPED_TRACE(zkSqlAggregateName(f));
    EXPECT_TRUE(Group(*Agg(f, "D1"), "D1", {}).IsNull());
  }
  // COUNT is the exception among the numeric functions here: an empty group gives 0, not NULL.
  EXPECT_EQ(Group(*Agg(afCount, "I1"), "I1", {}).AsInt64(), 0);
  // AVG of no value is NULL for an integer argument too (no integer 0).
  EXPECT_TRUE(Group(*Agg(afAvg, "I1"), "I1", {}).IsNull());
  EXPECT_TRUE(Group(*Agg(afAvg, "I1"), "I1", {V::Null(), V::Null()}).IsNull());
  EXPECT_TRUE(Group(*Agg(afAvg, "D1"), "D1", {}).IsNull());
  EXPECT_EQ(Group(*Agg(afList, "N1"), "N1", {}).AsWideString(), u"");
  // Without an accumulator: integer 0.
  V none;
  Agg(afSum, "I1")->GetValue(none);
  EXPECT_EQ(none.AsInteger(), 0);
}

TEST_F(SqlAggregateTest, ValuesOfTheFunctions) {
  auto avg = Agg(afAvg, "I1");
  const V a = Group(*avg, "I1", {V::FromInteger(1), V::FromInteger(2)});
  EXPECT_EQ(a.VarType(), varInt64);
  // Integer input gives an integer average: 3 / 2 is cut to 1. The same values as Doubles give 1.5
  // below.
  EXPECT_EQ(a.AsInt64(), 1);
  EXPECT_DOUBLE_EQ(Group(*Agg(afAvg, "D1"), "D1", {V::FromDouble(1), V::FromDouble(2)}).AsDouble(), 1.5);
  // The input is deliberately unsorted. In order it is 1, 3, 5 with 3 in the middle; the
  // even-sized group below is 1, 2, 3, 4 and answers the mean of the two middle values, (2 + 3) /
  // 2 = 2.5.
  EXPECT_DOUBLE_EQ(Group(*Agg(afMed, "D1"), "D1", {V::FromDouble(5), V::FromDouble(1), V::FromDouble(3)}).AsDouble(),
                   3);
  EXPECT_DOUBLE_EQ(Group(*Agg(afMed, "D1"), "D1",
                         {V::FromDouble(4), V::FromDouble(1), V::FromDouble(3), V::FromDouble(2)})
                       .AsDouble(),
                   2.5);
  // The deviation divides by n - 1, which is 0 for a single value, so this case needs its own
  // answer of 0.
  EXPECT_EQ(Group(*Agg(afStd, "D1"), "D1", {V::FromDouble(7)}).AsInteger(), 0);
  std::vector<V> eight;
  for (double d : {2, 4, 4, 4, 5, 5, 7, 9}) eight.push_back(V::FromDouble(d));
  // The mean is 5 and the squared differences add up to 32. Dividing by n - 1 = 7 gives a root of
  // about 2.13809; dividing by n = 8 would give exactly 2.
  EXPECT_NEAR(Group(*Agg(afStd, "D1"), "D1", eight).AsDouble(), 2.13809, 1e-5);
  // MIN over 1 and 1.0 keeps the first.
  auto min = Agg(afMin, "D1");
  // The values go straight to the counter instead of through the D1 field, so each keeps its own
  // variant type and the type of the result tells which of the two equal values was kept.
  min->CreateCounterForExpression(min->Argument.get(), nullptr);
  min->Reset();
  min->Counter()->Add(V::FromInteger(1));
  min->Counter()->Add(V::FromDouble(1.0));
  V first;
  min->GetValue(first);
  EXPECT_EQ(first.VarType(), varInteger);
  // MIN and MAX order texts under the column's collation, as ORDER BY does.
  const std::vector<V> texts = {V::FromString("a"), V::FromString("B")};
  EXPECT_EQ(Group(*Agg(afMin, "L1"), "L1", texts).AsAnsiString(), "a");
  // "B" is 0x42 and "a" is 0x61, so by code units the capital sorts first, the reverse of the
  // order under locale 1033.
  EXPECT_EQ(Group(*Agg(afMin, "N1"), "N1", texts).AsAnsiString(), "B");  // code units without a locale
  EXPECT_EQ(Group(*Agg(afMax, "L1"), "L1", texts).AsAnsiString(), "B");
}

TEST_F(SqlAggregateTest, ResultTypesAndNames) {
  struct Case {
    TzkSqlAggFunction f;
    const char* column;
    TzkFieldType type;
  };
  // COUNT gives Int64 for a text argument too, and SUM widens Int16 to Int64. MIN and MAX keep the
  // argument's type, while AVG keeps Currency and Int16 but turns a date into Double.
  const Case cases[] = {
      {afCount, "N1", zktInt64}, {afSum, "S1", zktInt64},    {afSum, "D1", zktDouble},
      {afMin, "T1", zktDate},    {afMax, "N1", zktNullString}, {afAvg, "M1", zktCurrency},
      {afAvg, "S1", zktInt16},   {afAvg, "T1", zktDouble},   {afList, "W1", zktWideString},
      {afList, "N1", zktNullString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zkSqlAggregateName(c.f)) + " " + (c.column ? c.column : "*"));
    EXPECT_EQ(Agg(c.f, c.column)->GetType(nullptr), c.type);
  }
  // Only COUNT is written without an argument; a SUM without one is built
  // by hand.
  TzkSqlAggregate noArgument(&root_);
  noArgument.Function = afSum;
  EXPECT_EQ(noArgument.GetType(nullptr), zktDouble);
  try {
    // The argument type of LIST is checked when the result type is asked for, and I1 is an
    // integer.
    Agg(afList, "I1")->GetType(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EzkSqlException& e) {
    EXPECT_EQ(e.GetMessageBody(), "The LIST aggregate function expects an argument of character type");
  }
  EXPECT_EQ(Agg(afSum, "N1", true)->GetColumnName(nullptr), "SUM(DISTINCT N1)");
  EXPECT_EQ(Agg(afCount, nullptr)->GetColumnName(nullptr), "COUNT()");
  EXPECT_FALSE(Agg(afSum, "N1")->IsValidArgumentType(zktNullString));
  // The check judges the type passed in, not the aggregate's own argument: N1 is a text column,
  // yet a decimal is accepted.
  EXPECT_TRUE(Agg(afSum, "N1")->IsValidArgumentType(zktFmtBCD));
  EXPECT_TRUE(Agg(afMax, "N1")->IsValidArgumentType(zktNullString));
  // DISTINCT over a large object.
  auto blob = Agg(afCount, "B1", true);
  // Both ways of creating a counter must refuse the large object. The field variant names the
  // column, the expression variant quotes the argument's text.
  EXPECT_EQ(Failure([&] { blob->CreateCounterForField(proxy_->FieldByName("B1")); }),
            "Error in statement: The column B1 has a data type (BINARY LARGE OBJECT), which is not supported in "
            "DISTINCT operations");
  EXPECT_EQ(Failure([&] { blob->CreateCounterForExpression(blob->Argument.get(), nullptr); }),
            "Error in statement: The expression \"B1\" has a data type (BINARY LARGE OBJECT), which is not supported "
            "in DISTINCT operations");
  // Base result operations.
  auto count = Agg(afCount, "I1");
  count->CreateCounterForExpression(count->Argument.get(), nullptr);
  V v;
  EXPECT_EQ(Failure([&] { count->Counter()->Sum(v); }), "Not implemented");
  auto sum = Agg(afSum, "I1");
  sum->CreateCounterForExpression(sum->Argument.get(), nullptr);
  EXPECT_EQ(Failure([&] { sum->Counter()->AddCount(); }), "Should not get here");
}

TEST_F(SqlAggregateTest, SumsAreExact) {
  // Above 2^53 an integer sum stays exact; beyond Int64 it overflows.
  auto sum = Agg(afSum, "I1");
  sum->CreateCounterForExpression(sum->Argument.get(), nullptr);
  sum->Reset();
  // 2^53 + 1 is the first whole number a Double cannot hold, so a sum kept in Double would lose
  // the added 1.
  sum->Counter()->Add(V::FromInt64(int64_t{1} << 53));
  sum->Counter()->Add(V::FromInteger(1));
  V v;
  sum->GetValue(v);
  EXPECT_EQ(v.VarType(), varInt64);
  EXPECT_EQ(v.AsInt64(), (int64_t{1} << 53) + 1);
  // GetValue does not close the group: more values may follow, and the next call answers for all
  // of them.
  sum->Counter()->Add(V::FromDouble(0.5));  // a real continues in Double
  sum->GetValue(v);
  EXPECT_EQ(v.VarType(), varDouble);
  // Reset must also return the sum from Double to integer. If it stayed in Double, adding 1 to
  // INT64_MAX would pass without the overflow expected here.
  sum->Reset();
  sum->Counter()->Add(V::FromInt64(INT64_MAX));
  EXPECT_THROW(sum->Counter()->Add(V::FromInteger(1)), EIntOverflow);
  // A group without accumulable values after one with them answers as empty.
  for (TzkSqlAggFunction f : {afSum, afAvg, afMed, afStd}) {
    SCOPED_TRACE(zkSqlAggregateName(f));
    auto agg = Agg(f, "D1");
    agg->CreateCounterForExpression(agg->Argument.get(), nullptr);
    agg->Reset();
    agg->Counter()->Add(V::FromDouble(5));
    agg->Counter()->Add(V::FromDouble(6));
    agg->Reset();
    // A text is skipped by these functions without an exception. Were 5 and 6 still held after
    // Reset, SUM would answer 11 instead of NULL.
    agg->Counter()->Add(V::FromString("x"));
    agg->GetValue(v);
    EXPECT_TRUE(v.IsNull());
  }
  // Decimals: SUM exact as a decimal, AVG as a Double.
  auto dsum = Agg(afSum, "D1");
  auto davg = Agg(afAvg, "D1");
  for (TzkSqlAggregate* agg : {dsum.get(), davg.get()}) {
    agg->CreateCounterForExpression(agg->Argument.get(), nullptr);
    agg->Reset();
    for (const char* text : {"0.1", "0.1", "0.1", "12345678901234567890.05"})
      agg->Counter()->Add(V::FromBcd(zkStrToBcd(text, '.')));
  }
  dsum->GetValue(v);
  ASSERT_EQ(v.VarType(), varFMTBcd);
  // The total has 22 significant digits, more than a Double can carry, so the three 0.1 are
  // visible only if the sum stays decimal.
  EXPECT_EQ(zkBcdToStr(v.AsBcd(), '.'), "12345678901234567890.35");
  davg->GetValue(v);
  // The average is near 3.1e18, where neighbouring Doubles lie 512 apart, so the tolerance has to
  // be this wide.
  EXPECT_NEAR(v.AsDouble(), 12345678901234567890.35 / 4, 1e4);
}

TEST_F(SqlAggregateTest, List) {
  const V list = Group(*Agg(afList, "N1"), "N1",
                       {V::FromString("b"), V::FromString("A"), V::FromString("a"), V::FromString("  c\t"), V::Null()});
  // Even without DISTINCT, LIST drops the NULL, trims blanks and tabs around an entry, keeps "A"
  // as the first of the two spellings, and sorts the result.
  EXPECT_EQ(list.AsWideString(), u"A, b, c");
  // Line breaks inside an entry survive; lone CR or LF become "," or " ".
  EXPECT_EQ(Group(*Agg(afList, "N1"), "N1", {V::FromString("x\r\ny"), V::FromString("z\nw")}).AsWideString(),
            u"x\r\ny, z w");
  // Wide texts keep their characters.
  EXPECT_EQ(Group(*Agg(afList, "W1"), "W1", {V::FromWideString(u"\u03c9"), V::FromWideString(u"\u0133")})
                .AsWideString(),
            u"\u0133, \u03c9");
  // DISTINCT and the group reset.
  auto distinct = Agg(afList, "N1", true);
  EXPECT_EQ(Group(*distinct, "N1", {V::FromString("q")}).AsWideString(), u"q");
  // The same aggregate is fed again. If the values seen in the first group survived, "q" would
  // count as a duplicate and only "r" would be listed.
  EXPECT_EQ(Group(*distinct, "N1", {V::FromString("q"), V::FromString("r")}).AsWideString(), u"q, r");
}

TEST_F(SqlAggregateTest, TextAndStream) {
  auto agg = Agg(afSum, "N1", true);
  EXPECT_EQ(zkSqlTestText(*agg), " SUM( DISTINCT N1)");
  EXPECT_EQ(zkSqlTestText(*Agg(afCount, nullptr)), " COUNT(*)");
  // The written text spells out ALL when DISTINCT is not set, unlike the column name, which shows
  // only DISTINCT.
  EXPECT_EQ(zkSqlTestText(*Agg(afMax, "N1")), " MAX( ALL N1)");
  std::vector<std::unique_ptr<TzkSqlAggregate>> nodes;
  nodes.push_back(Agg(afSum, "N1", true));
  nodes.push_back(Agg(afCount, nullptr));
  for (const auto& node : nodes) {
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(*node);
    // Writing leaves the position at the end of the stream, so it is rewound before the reader
    // starts.
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto back = reader.ReadNode(&root_);
    EXPECT_TRUE(back->Equals(*node));
    EXPECT_TRUE(node->Clone(&root_)->Equals(*node));
  }
  // The two differ only in DISTINCT, so the flag has to take part in the comparison.
  EXPECT_FALSE(agg->Equals(*Agg(afSum, "N1")));
  // Columns of the argument.
  std::vector<std::string> names;
  EXPECT_FALSE(agg->CollectColumnsOfTable("T", names));  // unqualified
  auto qualified = t_.Copy<TzkSqlAggregate>("SUM(T.I1 + U.I2)", &root_);
  EXPECT_TRUE(qualified->CollectColumnsOfTable("T", names));
  // Only the T column is collected from the mixed sum. The exact match also shows that the
  // unqualified call before it, which answered false, added no name.
  EXPECT_EQ(names, std::vector<std::string>{"I1"});
  // COUNT(*) has no argument and so no unqualified column that could make the answer false.
  EXPECT_TRUE(Agg(afCount, nullptr)->CollectColumnsOfTable("T", names));
  EXPECT_FALSE(Agg(afCount, "I1")->HasOuterReference(nullptr));
}

TEST(SqlBcdAdd, ExactSums) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
  };
  // The rows cover unequal scales, mixed signs with either one larger, and carries: 9.99 + 0.01 is
  // printed as "10" without trailing zeros, and the last row carries through twenty nines into a
  // new digit.
  const Case cases[] = {
      {"1.5", "2.75", "4.25"},   {"-1.5", "2.75", "1.25"}, {"1.5", "-2.75", "-1.25"},
      {"-1.5", "-2.5", "-4"},    {"9.99", "0.01", "10"},   {"5", "-5", "0"},
      {"99999999999999999999", "1", "100000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(zkBcdToStr(zkBcdAdd(zkStrToBcd(c.a, '.'), zkStrToBcd(c.b, '.')), '.'), c.sum);
  }
  // The sum would need 65 digits, one more than a TBcd holds, and must throw rather than be
  // rounded.
  const TBcd big = zkStrToBcd(std::string(64, '9'), '.');
  EXPECT_THROW(zkBcdAdd(big, zkStrToBcd("1", '.')), EzkBcdOverflow);
  // With the negative operand first, its sign must not stick to the zero result.
  EXPECT_FALSE(zkBcdAdd(zkStrToBcd("-5", '.'), zkStrToBcd("5", '.')).IsNegative());
}

}  // namespace

namespace {

// The aggregate factor reads a real aggregate through its operand interface:
// the group's value, its name and type, and a stream round trip whose
// checked cast accepts the aggregate as the factor's operand.
TEST_F(SqlAggregateTest, AnAggregateFactorReadsTheAggregateNode) {
  auto expression = t_.CopyExpr("SUM(I1)", &root_);
  // The cast is unchecked and holds only because the text is a single aggregate call. The node
  // still belongs to the expression, so feeding it rows changes what the expression answers.
  auto* node = static_cast<TzkSqlAggregate*>(expression->SingleFactor()->Operand());
  EXPECT_EQ(Group(*node, "I1", {V::FromInteger(2), V::FromInteger(5)}).AsInt64(), 7);
  V value;
  // The expression reads the total 2 + 5 already accumulated in the node, so this call has to come
  // after Group.
  expression->GetValue(nullptr, value);
  EXPECT_EQ(value.AsInt64(), 7);
  EXPECT_EQ(expression->GetName(nullptr), "SUM(I1)");
  EXPECT_EQ(expression->GetType(nullptr), zktInt64);
  EXPECT_TRUE(expression->IsAggregateValue(true));
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*expression);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(*expression));
}

}  // namespace

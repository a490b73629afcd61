// Aggregate, special-form and sub-query factors, the simple-expression
// list, and the registration of the expression node classes. The trees are
// hand-built: their operands are test doubles whose group values, static
// answers and rows the cases set (no SQL text writes those).
#include <gtest/gtest.h>

#include <string>

#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"

namespace {

using V = TzkVariant;

// An aggregate over a fixed per-group value (`number`), named by `name`.
class TzkSqlTestAggregate : public TzkSqlTestLeaf, public IzkSqlAggregateOperand {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestLeaf::TzkSqlTestLeaf;
  // Assign is inherited from TzkSqlTestLeaf, which knows nothing of `unprepared`, so a copy starts
  // that counter at 0.
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestAggregate>(parent);
    copy->Assign(*this);
    return copy;
  }
  TzkFieldType GetType(TzkSqlContext*) override { return zktInt64; }
  // Reads `number` at the moment of the call, so a case can change the group's value between two
  // evaluations and expect the new one.
  void GetAggregateValue(TzkVariant& value) override { value = V::FromInt64(number); }
  std::string GetAggregateColumnName() override { return "SUM(" + name.Get() + ")"; }
  void CheckAggregateType(TzkSqlContext*, TzkFieldType) override {}
  const TzkLocaleDescriptor* GetAggregateLocale(TzkSqlContext*) override { return nullptr; }
  bool AggregateDependsOnTable(TzkSqlContext*, TzkSqlTableProxy*) override { return false; }
  bool AggregateReferencesTable(const std::string& t) override { return t == "T"; }
  // The table argument is ignored: a column matches by the aggregate's name alone, while the table
  // question above accepts only "T".
  bool AggregateReferencesColumn(const std::string&, const std::string& c) override { return c == name.Get(); }
  bool AggregateIsCorrelated(TzkSqlContext*) override { return false; }
  bool SimplifyAggregate() override { return false; }
  void UnprepareAggregate() override { ++unprepared; }
  int unprepared = 0;
};

// Passing the base's class info links the two classes for inheritance checks, and calling it here
// also makes sure it is built first. The function-local static gives one TClass object per class,
// so its address can stand for the class.
inline const TzkSqlNode::TClass& TzkSqlTestAggregate::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestAggregate", &TzkSqlTestLeaf::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestAggregate>);
  return info;
}

// A special form with the value `Value`, static when `StaticForm`; counts
// its evaluations.
class TzkSqlTestForm : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlSimpleFunc::TzkSqlSimpleFunc;
  int32_t Value = 0;
  bool StaticForm = false;
  int evaluations = 0;

  // `evaluations` is left out on purpose of the copied state: a clone counts from 0, whatever the
  // source has already done.
  void Assign(const TzkSqlNode& source) override {
    const auto& f = AssignSource<TzkSqlTestForm>(source);
    Value = f.Value;
    StaticForm = f.StaticForm;
  }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestForm>(parent);
    copy->Assign(*this);
    return copy;
  }
  // The class infos are compared by address first, and && stops there on a mismatch, so the
  // static_casts only run on a real TzkSqlTestForm. The evaluation count takes no part, so
  // evaluating a form does not make it unequal to its copy.
  bool Equals(const TzkSqlNode& other) const override {
    return &other.ClassInfo() == &ClassInfo() && static_cast<const TzkSqlTestForm&>(other).Value == Value &&
           static_cast<const TzkSqlTestForm&>(other).StaticForm == StaticForm;
  }
  // Must read in the order SaveToPSM writes: the integer, then the boolean. A field added to one
  // needs the same place in the other, or whatever follows in the stream is misread.
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    Value = reader.ReadInteger();
    StaticForm = reader.ReadBoolean();
  }
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    writer.WriteInteger(Value);
    writer.WriteBoolean(StaticForm);
  }
  void EmitSQL(TzkWideString& text) const override { text = u" FORM(" + zkStringToWideString(std::to_string(Value)) + u")"; }
  TzkFieldType GetType(TzkSqlContext*) override { return zktInt32; }
  void CheckStatic(TzkSqlContext*) override {
    if (!StaticForm) return;  // the base's answer: asked again every time
    // Both flags belong together: staticDecided_ says that there is an answer, static_ says what
    // it is.
    staticDecided_ = true;
    static_ = true;
  }
  std::string GetName(TzkSqlContext*) override { return "FORM"; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsCorrelated(TzkSqlContext*) override { return false; }
  void CheckType(TzkSqlContext*, TzkFieldType) override {}
  // The counter is how the cases tell a cached value from a fresh one: it moves only when the form
  // itself is asked, not when its factor answers from the cache.
  void GetValue(TzkSqlContext*, TzkVariant& value) override {
    ++evaluations;
    value = V::FromInteger(Value);
  }
  bool IsSimpleValue(bool) override { return true; }
};

inline const TzkSqlNode::TClass& TzkSqlTestForm::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestForm", &TzkSqlSimpleFunc::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTestForm>);
  return info;
}

// GoogleTest builds a new fixture for each case, so the doubles are registered before every case
// and unregistered after it.
class SqlFactorKindsTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so sql_ and testNodes_ are already in place
  // when the extra classes are registered. The destructor body mirrors this and unregisters before
  // those members go away.
  SqlFactorKindsTest() {
    for (const TzkSqlNode::TClass* cls : TestClasses()) zkRegisterPSMClass(*cls);
  }
  ~SqlFactorKindsTest() override {
    for (const TzkSqlNode::TClass* cls : TestClasses()) zkUnregisterPSMClass(*cls);
  }
  // Constructor and destructor both walk this list, which keeps registration and removal in step.
  // A new streamable double needs its entry here to be read back by RoundTrip.
  static std::vector<const TzkSqlNode::TClass*> TestClasses() {
    return {&TzkSqlTestQuery::StaticClassInfo(), &TzkSqlTestAggregate::StaticClassInfo(),
            &TzkSqlTestForm::StaticClassInfo()};
  }

  // The operand is created with the factor as its parent and then moved into it, so `a` must be
  // filled in before SetOperand; it is empty afterwards.
  std::unique_ptr<TzkSqlFac> Agg(const char* column, int32_t groupValue, bool negated = false) {
    auto f = std::make_unique<TzkSqlFacAgg>(&root_);
    auto a = std::make_unique<TzkSqlTestAggregate>(f.get());
    a->name.Set(column);
    a->number = groupValue;
    f->SetOperand(std::move(a));
    f->Negated = negated;
    return f;
  }
  std::unique_ptr<TzkSqlFac> Form(int32_t value, bool isStatic, bool negated = false) {
    auto f = std::make_unique<TzkSqlFacFunc>(&root_);
    auto form = std::make_unique<TzkSqlTestForm>(f.get());
    form->Value = value;
    form->StaticForm = isStatic;
    f->SetOperand(std::move(form));
    f->Negated = negated;
    return f;
  }
  // `rows` is the whole result of the fake query: an empty vector makes the factor's value NULL,
  // and {3} with `negated` gives -3.
  std::unique_ptr<TzkSqlFac> Sub(std::vector<V> rows, bool negated = false) {
    auto f = std::make_unique<TzkSqlFacSub>(&root_);
    auto q = std::make_unique<TzkSqlTestQuery>(f.get());
    q->Rows = std::move(rows);
    f->SetOperand(std::move(q));
    f->Negated = negated;
    return f;
  }
  // The context is null, which works for these doubles because their answers come from their own
  // fields.
  static V Value(TzkSqlSimpleExpression& e) {
    V v;
    e.GetValue(nullptr, v);
    return v;
  }
  // Writing leaves the position at the end of the stream, so it has to go back to 0 before the
  // reader starts. The node that comes back is parented to root_, not to the parent of the
  // original.
  std::unique_ptr<TzkSqlNode> RoundTrip(const TzkSqlNode& node) {
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(node);
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    return reader.ReadNode(&root_);
  }

  TzkSqlStarted sql_;
  TzkSqlTestNodesRegistered testNodes_;
  // root_ has to be declared before b_, because members are constructed in declaration order and
  // the builder is given root_'s address.
  TzkSqlTestParamRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
};

TEST_F(SqlFactorKindsTest, AggregateValues) {
  // SUM(x) and SUM(x) + SUM(y) are aggregate values; SUM(x) * 2 is not,
  // though it contains one; a literal counts only when not strict.
  auto sum = b_.E1(Agg("x", 5));
  auto sumPlusSum = b_.E(b_.T(toPlus, Agg("x", 5)), b_.T(toPlus, Agg("y", 7)));
  auto sumTimes2 = b_.E(b_.T(toPlus, Agg("x", 5), b_.Mul(b_.Int(2))));
  auto literal = b_.E1(b_.Int(2));
  EXPECT_TRUE(sum->IsAggregateValue(true));
  EXPECT_TRUE(sumPlusSum->IsAggregateValue(true));
  // Asked in the lenient mode, where the literal 2 alone would pass, so it is the multiplication
  // that rules the expression out and not the strictness.
  EXPECT_FALSE(sumTimes2->IsAggregateValue(false));
  EXPECT_TRUE(sumTimes2->ContainsAggregate(true));
  EXPECT_TRUE(literal->IsAggregateValue(false));
  EXPECT_FALSE(literal->IsAggregateValue(true));
  // Values through the arithmetic; the name is the aggregate's column name.
  EXPECT_TRUE(zkVarEqual(Value(*sumPlusSum), V::FromInt64(12)));
  EXPECT_TRUE(zkVarEqual(Value(*sumTimes2), V::FromInt64(10)));
  // The negation sits on the factor and is applied to the aggregate's result: 5 becomes -5, still
  // as a 64-bit value.
  EXPECT_TRUE(zkVarEqual(Value(*b_.E1(Agg("x", 5, true))), V::FromInt64(-5)));
  EXPECT_EQ(sum->GetName(nullptr), "SUM(x)");
  // Only an expression made of a single factor takes over its operand's name; with two terms there
  // is no one name to take.
  EXPECT_EQ(sumPlusSum->GetName(nullptr), "EXPR");
  EXPECT_EQ(sum->GetType(nullptr), zktInt64);
  EXPECT_TRUE(sum->ReferencesColumn("T", "x"));
  EXPECT_FALSE(sum->ReferencesColumn("T", "y"));
  // Never static: the value follows the group.
  auto* agg = static_cast<TzkSqlTestAggregate*>(sum->SingleFactor()->Operand());
  // `agg` is a plain pointer into the tree that `sum` owns, so it is valid only as long as `sum`
  // lives.
  agg->number = 9;
  EXPECT_TRUE(zkVarEqual(Value(*sum), V::FromInt64(9)));
  sum->Unprepare();
  // Shows that Unprepare travels from the expression down to the aggregate operand and reaches it
  // exactly once.
  EXPECT_EQ(agg->unprepared, 1);
}

TEST_F(SqlFactorKindsTest, StaticCachingPerKind) {
  // A static form is evaluated once; a form that does not decide static is
  // evaluated every time (and asked again).
  auto fixed = b_.E1(Form(4, true));
  auto* fixedForm = static_cast<TzkSqlTestForm*>(fixed->SingleFactor()->Operand());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(zkVarEqual(Value(*fixed), V::FromInteger(4)));
  // Three evaluations of the expression, one of the form: the later two were answered without it.
  EXPECT_EQ(fixedForm->evaluations, 1);
  fixedForm->Value = 8;  // the cache stays for the life of the node
  fixed->Unprepare();
  // If Unprepare dropped the cached value, the changed form would answer 8 here.
  EXPECT_TRUE(zkVarEqual(Value(*fixed), V::FromInteger(4)));

  auto varying = b_.E1(Form(4, false, true));
  auto* varyingForm = static_cast<TzkSqlTestForm*>(varying->SingleFactor()->Operand());
  EXPECT_TRUE(zkVarEqual(Value(*varying), V::FromInteger(-4)));
  varyingForm->Value = 6;
  EXPECT_TRUE(zkVarEqual(Value(*varying), V::FromInteger(-6)));
  // One evaluation for each Value call above, -4 and then -6; the IsStatic question below still
  // gets no for an answer after both.
  EXPECT_EQ(varyingForm->evaluations, 2);
  EXPECT_FALSE(varying->SingleFactor()->IsStatic(nullptr));

  // A sub-query is run for every evaluation.
  auto sub = b_.E1(Sub({V::FromInteger(1)}));
  EXPECT_TRUE(zkVarEqual(Value(*sub), V::FromInteger(1)));
  // Swapping the rows after the first run would go unnoticed if the factor had kept its earlier
  // result of 1.
  static_cast<TzkSqlTestQuery*>(sub->SingleFactor()->Operand())->Rows = {V::FromInteger(2)};
  EXPECT_TRUE(zkVarEqual(Value(*sub), V::FromInteger(2)));

  // The factor answers the special-form questions from its form.
  TzkSqlFac* func = fixed->SingleFactor();
  EXPECT_EQ(func->GetName(nullptr), "FORM");
  EXPECT_TRUE(func->IsConstant());
  EXPECT_TRUE(func->IsSimpleValue(false));
  // TzkSqlTestForm defines no size of its own, so the 0 is not an answer set by the double.
  EXPECT_EQ(func->GetSize(nullptr), 0);
  TzkSqlFacFunc* asFunction = nullptr;
  EXPECT_TRUE(fixed->AsFunction(asFunction));
  EXPECT_EQ(asFunction, func);
  // asFunction still holds `func` from the call above, so the null check that follows proves that
  // a failed call resets the output pointer.
  EXPECT_FALSE(b_.E1(b_.Int(1))->AsFunction(asFunction));
  EXPECT_EQ(asFunction, nullptr);
  // A function inside a product is not enough: the expression must consist of the function factor
  // alone.
  EXPECT_FALSE(b_.E(b_.T(toPlus, Form(1, true), b_.Mul(b_.Int(2))))->AsFunction(asFunction));
}

TEST_F(SqlFactorKindsTest, ScalarSubQueries) {
  EXPECT_TRUE(Value(*b_.E1(Sub({}))).IsNull());
  EXPECT_TRUE(Value(*b_.E1(Sub({}, true))).IsNull());  // a negated NULL stays NULL
  EXPECT_TRUE(zkVarEqual(Value(*b_.E1(Sub({V::FromInteger(3)}, true))), V::FromInteger(-3)));
  // In arithmetic, with the query's first-column type.
  auto e = b_.E(b_.T(toPlus, Sub({V::FromInteger(3)})), b_.T(toPlus, b_.Int(4)));
  EXPECT_TRUE(zkVarEqual(Value(*e), V::FromInt64(7)));
  // The sum is typed as 64-bit although the sub-query alone, checked below, is zktInt32: 3 + 4
  // gives an Int64 7.
  EXPECT_EQ(e->GetType(nullptr), zktInt64);
  auto sub = b_.E1(Sub({V::FromInteger(3)}, true));
  EXPECT_EQ(sub->GetType(nullptr), zktInt32);
  EXPECT_EQ(sub->GetName(nullptr), "SUB");
  // The text is compared character by character, so the spaces around the minus sign are part of
  // the expected output.
  EXPECT_EQ(zkSqlTestText(*sub), " -  (SELECT x FROM fake)");
  EXPECT_FALSE(sub->HasCorrelatedSubquery(nullptr));
  // The flag is changed on the query inside an already built tree; the next question sees it, so
  // the earlier "no" was not remembered.
  static_cast<TzkSqlTestQuery*>(sub->SingleFactor()->Operand())->Correlated = true;
  EXPECT_TRUE(sub->HasCorrelatedSubquery(nullptr));
  EXPECT_FALSE(sub->IsSimpleValue(true));
  // A unary minus over a text column of the sub-query is refused.
  auto text = b_.E1(Sub({V::FromString("a")}, true));
  // The type is set on the query itself, and GetType must throw from that alone: no row is fetched
  // here.
  static_cast<TzkSqlTestQuery*>(text->SingleFactor()->Operand())->ColumnType = zktNullString;
  EXPECT_THROW(text->GetType(nullptr), Exception);
}

TEST_F(SqlFactorKindsTest, StreamRoundTripAndEqualsAfterReload) {
  // One tree with all three factor kinds, including a negated form. It is only streamed, compared
  // and printed, never evaluated.
  auto e = b_.E(b_.T(toPlus, Agg("x", 5), b_.Mul(Form(3, true, true))), b_.T(toMinus, Sub({V::FromInteger(1)})));
  auto cond = b_.C1(*b_.Cmp(*e, roGreater, *b_.E1(b_.Int(0))));
  auto back = RoundTrip(*cond);
  // Equality is asked from both sides, since each Equals runs on a different object and could
  // disagree.
  EXPECT_TRUE(back->Equals(*cond));
  EXPECT_TRUE(cond->Equals(*back));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(*cond));
  EXPECT_TRUE(cond->Clone(&root_)->Equals(*cond));
  // Each kind differs from another kind over an equal operand.
  EXPECT_FALSE(Form(3, true)->Equals(*Form(3, true, true)));
  EXPECT_FALSE(Agg("x", 5)->Equals(*Agg("y", 5)));

  // The list of expressions.
  TzkSqlSimpleExpressionList list(&root_);
  list.Add(b_.E1(b_.Int(1)));
  list.Add(b_.E1(Form(2, false)));
  auto listBack = RoundTrip(list);
  // ASSERT rather than EXPECT: with the wrong class read back, the comparisons below would say
  // nothing useful.
  ASSERT_TRUE(listBack->InheritsFrom(TzkSqlSimpleExpressionList::StaticClassInfo()));
  EXPECT_TRUE(listBack->Equals(list));
  EXPECT_EQ(zkSqlTestText(*listBack), zkSqlTestText(list));
  // The clone must keep the derived list class and not fall back to a plain node list.
  EXPECT_TRUE(list.Clone(&root_)->InheritsFrom(TzkSqlSimpleExpressionList::StaticClassInfo()));
}

TEST_F(SqlFactorKindsTest, StreamChecksTheOperandOfEachKind) {
  auto read = [&](const TzkSqlNode& node) { (void)RoundTrip(node); };
  // An aggregate factor over a plain leaf, a sub-query factor over a leaf,
  // a special-form factor over a literal: checked casts.
  auto agg = std::make_unique<TzkSqlFacAgg>(&root_);
  // SetOperand accepts the wrong kind of operand without complaint; the mismatch is expected to
  // surface in the round trip.
  agg->SetOperand(std::make_unique<TzkSqlTestLeaf>(agg.get()));
  EXPECT_THROW(read(*agg), EInvalidCast);
  auto sub = std::make_unique<TzkSqlFacSub>(&root_);
  sub->SetOperand(std::make_unique<TzkSqlTestLeaf>(sub.get()));
  EXPECT_THROW(read(*sub), EInvalidCast);
  auto func = std::make_unique<TzkSqlFacFunc>(&root_);
  func->SetOperand(std::make_unique<TzkSqlIntegerLiteral>(func.get()));
  EXPECT_THROW(read(*func), EInvalidCast);
  // A list item that is no expression.
  TzkSqlNodeList plain(&root_);
  // A plain node list accepts a leaf, which makes it a way to get a stream holding an item that an
  // expression list must refuse.
  plain.Add(std::make_unique<TzkSqlTestLeaf>(&plain));
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(plain);
  // The size is passed explicitly because the stream is binary and may hold zero bytes, which
  // would cut a C string short.
  std::string bytes(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  const std::string from = "TzkSqlNodeList";
  const std::string to = "TzkSqlSimpleExpressionList";
  // Rewrite the class name (a short string: length byte, then the name).
  const size_t at = bytes.find(from);
  // The replacement below starts at `at - 1`, so going on without a match would use a meaningless
  // position.
  ASSERT_NE(at, std::string::npos);
  // Replaces 15 bytes (the length byte and 14 characters) with 27 (the length byte and 26), so the
  // buffer grows by 12. The length byte has to change with the name, or the reader would take the
  // wrong number of characters.
  bytes.replace(at - 1, from.size() + 1, std::string(1, static_cast<char>(to.size())) + to);
  // Built after the replacement, so that both the data pointer and the size belong to the longer
  // buffer.
  TzkStaticMemoryStream in(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(in);
  EXPECT_THROW((void)reader.ReadNode(&root_), EInvalidCast);
}

TEST_F(SqlFactorKindsTest, TheSpecialFormBaseIsRegisteredWithoutFactory) {
  // Being registered and being creatable are separate: this class passes the check, yet creating
  // it by name fails with the same message as an unknown type.
  EXPECT_TRUE(zkIsPSMClassRegistered(TzkSqlSimpleFunc::StaticClassInfo()));
  try {
    (void)zkCreatePSMNode("TzkSqlSimpleFunc", &root_);
    // FAIL records the failure and returns from the test, so reaching this line cannot be mistaken
    // for the expected exception.
    FAIL() << "created";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Type TzkSqlSimpleFunc is not registered with the PSM streaming system");
  }
  for (const TzkSqlNode::TClass* cls :
       {&TzkSqlFacAgg::StaticClassInfo(), &TzkSqlFacFunc::StaticClassInfo(), &TzkSqlFacSub::StaticClassInfo(),
        &TzkSqlSimpleExpressionList::StaticClassInfo()})
    EXPECT_TRUE(zkIsPSMClassRegistered(*cls)) << cls->Name();
}

TEST_F(SqlFactorKindsTest, ExpressionListQuestions) {
  TzkSqlSimpleExpressionList list(&root_);
  list.Add(b_.E1(b_.Null()));
  list.Add(b_.E1(b_.Str("  ab ")));
  list.Add(b_.E1(b_.Str("cd")));
  EXPECT_TRUE(list.IsStatic(nullptr));
  EXPECT_TRUE(list.ContainsValue(nullptr, V::FromWideString(u"cd"), false));
  EXPECT_FALSE(list.ContainsValue(nullptr, V::FromWideString(u"ab"), false));
  // The last argument makes the comparison ignore surrounding spaces: "  ab " equals "ab" with
  // true and differs from it with false.
  EXPECT_TRUE(list.ContainsValue(nullptr, V::FromWideString(u"ab"), true));
  EXPECT_FALSE(list.ContainsValue(nullptr, V::Null(), false));  // NULL items take no part
  EXPECT_TRUE(list.IsSimpleValue());
  TzkSqlSimpleExpressionList varying(&root_);
  varying.Add(b_.E1(b_.Int(1)));
  varying.Add(b_.E1(Sub({V::FromInteger(2)})));
  // One sub-query among the items is enough to make the whole list non-static, even beside a
  // literal.
  EXPECT_FALSE(varying.IsStatic(nullptr));
  // The first item, 1, does not match, so the answer has to come from the row of the sub-query.
  EXPECT_TRUE(varying.ContainsValue(nullptr, V::FromInteger(2), false));
}

}  // namespace

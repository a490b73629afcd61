// The ways the nested-loop driver finds a table's rows must agree: a key
// range from the optimiser's key relation, the index a range picks for its
// filter factors, and the evaluation of every row give the same rows.
// Checked here where a value's stored form differs from the number it
// compares as: a Boolean is 1 (TRUE) or 0 (FALSE) against every integer
// kind, while the variant stores TRUE as -1.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zksqlRowRangesFixture.h"

namespace {

using V = TzkVariant;

// The integer kinds a Boolean may be compared with, one indexed column each.
constexpr TzkFieldType kIntegerKinds[] = {zktByte,  zktWord16, zktWord32, zktInt8,
                                          zktInt16, zktInt32,  zktInt64};

bool IsUnsigned(TzkFieldType type) { return type == zktByte || type == zktWord16 || type == zktWord32; }

// An IN list of Booleans tested against an integer passes the type check
// only with the session option "NONSTRICTASSIGNMENT"; this scope answers it
// "1".
class TNonStrictAssignment {
 public:
  TNonStrictAssignment() {
    TzkSqlExpressionSeams seams = zkSqlSetExpressionSeams(TzkSqlExpressionSeams{});
    previous_ = seams;
    seams.NodeSessionOptions = [](const TzkSqlNode&) -> const IzkSqlSessionOptions* {
      static const TzkSqlFakeOptions options = [] {
        TzkSqlFakeOptions o;
        o.Properties.emplace("NONSTRICTASSIGNMENT", "1");
        return o;
      }();
      return &options;
    };
    zkSqlSetExpressionSeams(seams);
  }
  ~TNonStrictAssignment() { zkSqlSetExpressionSeams(previous_); }
  TNonStrictAssignment(const TNonStrictAssignment&) = delete;
  TNonStrictAssignment& operator=(const TNonStrictAssignment&) = delete;

 private:
  TzkSqlExpressionSeams previous_;
};

// T: "Id" (Int32) and one column per integer kind named after the kind,
// each with an index of that name. Row k (0..5) holds k in the unsigned
// columns and k - 2 in the signed ones, so 0 and 1 lie inside every range;
// "Flag" (Boolean, index "Flag") is TRUE in the odd rows.
class RowRangeStrategyTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    f.AddField("Id", "", nullptr, zktInt32, 0, 0, false);
    for (size_t i = 0; i < std::size(kIntegerKinds); ++i) {
      f.AddField(Name(kIntegerKinds[i]), "", nullptr, kIntegerKinds[i], 0, 0, false);
      AddIndex(dict_, Name(kIntegerKinds[i]).c_str(), {{static_cast<int32_t>(i) + 1}});
    }
    f.AddField("Flag", "", nullptr, zktBoolean, 0, 0, false);
    AddIndex(dict_, "Flag", {{static_cast<int32_t>(std::size(kIntegerKinds)) + 1}});
    t_ = &Table("T", dict_, "");
    for (int k = 0; k <= 5; ++k) {
      t_->InitRecord();
      t_->FieldByName("Id")->SetValue(V::FromInteger(k), true, false);
      for (TzkFieldType type : kIntegerKinds)
        t_->FieldByName(Name(type))->SetValue(V::FromInteger(IsUnsigned(type) ? k : k - 2), true, false);
      t_->FieldByName("Flag")->SetValue(V::FromBoolean(k % 2 == 1), true, false);
      ASSERT_EQ(0, t_->InsertRecord(true)) << Parked();
    }
  }

  static std::string Name(TzkFieldType type) { return std::string(zkFieldTypeEnumName(type)); }

  // Rows (their Id, sorted) of a term with one factor on `index`'s column
  // through the key relation the optimiser would build.
  std::vector<std::string> ByKeyRange(TzkSqlCondTerm& term, const std::string& index) {
    TzkSqlRowRangeList list;
    auto range = std::make_unique<TzkSqlRowRange>(t_);
    range->KeyRelation = Relation(*t_, index, term, {0});
    list.Add(std::move(range));
    return Collect(list, term);
  }
  // ...through the index the range picks for the term's factors as filters
  // (`index`, or "" when none serves them).
  std::vector<std::string> ByBestIndex(TzkSqlCondTerm& term, const std::string& index) {
    auto filters = std::make_unique<TzkSqlFactorList>();
    for (int32_t i = 0; i < term.GetFactorCount(); ++i) filters->push_back(b_.Adopt(*term.GetFactor(i), &root_));
    TzkSqlRowRangeList list;
    auto range = std::make_unique<TzkSqlRowRange>(t_);
    range->SetFilterFactors(std::move(filters));
    TzkSqlRowRange* raw = range.get();
    list.Add(std::move(range));
    std::vector<std::string> rows = Collect(list, term);
    EXPECT_EQ(raw->NoIndex, index.empty());
    EXPECT_EQ(t_->GetActiveIndexName(), index);
    return rows;
  }
  std::vector<std::string> Collect(TzkSqlRowRangeList& list, TzkSqlCondTerm& term) {
    Collector c;
    c.columns = {{t_, {"Id"}}};
    list.Run(&context_, &term, false, nullptr, &Collector::Callback, &c);
    std::sort(c.rows.begin(), c.rows.end());
    return c.rows;
  }

  TzkDataDictionary dict_;
  TzkSqlTableProxy* t_ = nullptr;
};

TEST_F(RowRangeStrategyTest, ABooleanIsOneOrZeroToEveryStrategyOverEveryIntegerKind) {
  // Each form of a factor on column c with the Boolean parameter :t.
  struct Form {
    const char* text;
    bool equality;    // selects exactly the row holding 1 or 0
    bool filterable;  // a filter factor that picks an index (IN lists do not)
    bool nonStrict;   // the Boolean is the left type of the comparison
    std::function<std::unique_ptr<TzkSqlCondFactor>(const TzkSqlSimpleExpression& c, const TzkSqlSimpleExpression& t)>
        build;
  };
  std::vector<Form> forms;
  const std::pair<TzkSqlRelOp, const char*> operators[] = {
      {roEqual, "c = :t"}, {roLess, "c < :t"}, {roLessEqual, "c <= :t"}, {roGreater, "c > :t"},
      {roGreaterEqual, "c >= :t"}};
  for (const auto& [op, text] : operators) {
    forms.push_back(
        {text, op == roEqual, true, false, [&, op = op](auto& c, auto& t) { return b_.F(*b_.Cmp(c, op, t)); }});
  }
  forms.push_back({"c IN (:t)", true, false, true, [&](auto& c, auto& t) {
                     auto cp = std::make_unique<TzkSqlCPIn>(&root_);
                     cp->Value = b_.Adopt(c, cp.get());
                     auto list = std::make_unique<TzkSqlInSimple>(cp.get());
                     list->AddItem(b_.Adopt(t, &list->Items()));
                     cp->Operand = std::move(list);
                     return b_.F(*cp);
                   }});
  for (TzkFieldType type : kIntegerKinds) {
    const std::string column = Name(type);
    for (const bool truth : {false, true}) {
      // The row whose column holds the Boolean's number.
      const std::string equalRow = std::to_string(IsUnsigned(type) ? (truth ? 1 : 0) : (truth ? 3 : 2));
      root_.params = {{V::FromBoolean(truth), zktBoolean}};
      for (const Form& form : forms) {
        SCOPED_TRACE(::testing::Message() << column << ": " << form.text << (truth ? ", TRUE" : ", FALSE"));
        std::optional<TNonStrictAssignment> nonStrict;
        if (form.nonStrict) nonStrict.emplace();
        root_.numbered = 0;  // the term's one parameter is number 0
        auto term = b_.And(form.build(*b_.E1(b_.Col("", column.c_str())), *b_.E1(b_.Parm())));
        const std::vector<std::string> expected = BruteForce(*t_, *term, {"Id"});
        if (form.equality) {
          EXPECT_EQ(expected, std::vector<std::string>{equalRow});
        }
        EXPECT_EQ(ByKeyRange(*term, column), expected);
        EXPECT_EQ(ByBestIndex(*term, form.filterable ? column : ""), expected);
        EXPECT_EQ(term->GetFactor(0)->ForcedTruth(), stUnknown);
      }
    }
  }
}


TEST_F(RowRangeStrategyTest, AnIntegerIsItsNumberToEveryStrategyOverABooleanKey) {
  // The converse: numbers against a Boolean column (typed under
  // NONSTRICTASSIGNMENT) compare with FALSE as 0 and TRUE as 1, so -1 lies
  // below every key, 2 above and 0.5 between them.
  TNonStrictAssignment nonStrict;
  const TzkSqlRelOp operators[] = {roEqual, roLess, roLessEqual, roGreater, roGreaterEqual};
  const std::pair<V, TzkFieldType> values[] = {{V::FromInteger(-1), zktInt32},
                                               {V::FromInteger(0), zktInt32},
                                               {V::FromInteger(1), zktInt32},
                                               {V::FromInteger(2), zktInt32},
                                               {V::FromDouble(0.5), zktDouble}};
  for (const auto& value : values) {
    root_.params = {value};
    for (const TzkSqlRelOp op : operators) {
      SCOPED_TRACE(::testing::Message() << "Flag " << zkSqlRelOpText(op) << " " << value.first.AsDouble());
      root_.numbered = 0;
      auto term = b_.And(b_.F(*b_.Cmp(*b_.E1(b_.Col("", "Flag")), op, *b_.E1(b_.Parm()))));
      const std::vector<std::string> expected = BruteForce(*t_, *term, {"Id"});
      EXPECT_EQ(ByKeyRange(*term, "Flag"), expected);
      EXPECT_EQ(ByBestIndex(*term, "Flag"), expected);
    }
  }
  // Flag > -1 holds for every row, FALSE ones included.
  root_.params = {{V::FromInteger(-1), zktInt32}};
  root_.numbered = 0;
  auto all = b_.And(b_.F(*b_.Cmp(*b_.E1(b_.Col("", "Flag")), roGreater, *b_.E1(b_.Parm()))));
  EXPECT_EQ(ByKeyRange(*all, "Flag").size(), 6u);
}

}  // namespace

// The differential runner: every query of the case table runs under "#I-"
// and "#I+" and under every join-strategy mask; the row multisets must all
// equal the oracle's (every combination of records against the condition,
// outer joins completed by hand). The fixture holds NULL keys, duplicate
// rows and texts that differ only in case. A strategy added later (hash
// join, merge join, the optimiser's own plans) is covered by adding its
// mask or plan source here; a query is covered by adding a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zksqlRowBuilder.h"
#include "zksqlRowRangesFixture.h"

namespace {

using V = TzkVariant;

// P(K, S): (1,'abc') (1,'abc') (2,'ABC') (NULL,'x') (3,NULL) (4,'Abc')
// Q(K, S) index "K" on K and "S" on S ignoring case:
//   (1,'ABC') (2,'abc') (2,'abc') (NULL,'x') (5,'y') (NULL,NULL)
// Z(N): 1, 2, NULL.
class RowBuilderDifferentialTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    for (TzkDataDictionary* dict : {&pDict_, &qDict_}) {
      dict->GetFieldsDescriptor()->AddField("K", "", nullptr, zktInt32, 0, 0, false);
      dict->GetFieldsDescriptor()->AddField("S", "", nullptr, zktNullString, 10, 0, false);
    }
    AddIndex(qDict_, "K", {{0}});
    AddIndex(qDict_, "S", {{1, true, true, true}});
    zDict_.GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
    p_ = &Table("P", pDict_, "P");
    q_ = &Table("Q", qDict_, "Q");
    z_ = &Table("Z", zDict_, "Z");
    auto row = [](TzkSqlTableProxy& t, V k, V s) { Insert(t, {{"K", k}, {"S", s}}); };
    const V null = V::Null();
    row(*p_, V::FromInteger(1), V::FromString("abc"));
    row(*p_, V::FromInteger(1), V::FromString("abc"));
    row(*p_, V::FromInteger(2), V::FromString("ABC"));
    row(*p_, null, V::FromString("x"));
    row(*p_, V::FromInteger(3), null);
    row(*p_, V::FromInteger(4), V::FromString("Abc"));
    row(*q_, V::FromInteger(1), V::FromString("ABC"));
    row(*q_, V::FromInteger(2), V::FromString("abc"));
    row(*q_, V::FromInteger(2), V::FromString("abc"));
    row(*q_, null, V::FromString("x"));
    row(*q_, V::FromInteger(5), V::FromString("y"));
    row(*q_, null, null);
    for (V n : {V::FromInteger(1), V::FromInteger(2), null}) Insert(*z_, {{"N", n}});
  }

  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* q, const char* c) { return b_.E1(b_.Col(q, c)); }
  std::unique_ptr<TzkSqlCondFactor> Eq(const char* q1, const char* c1, const char* q2, const char* c2) {
    return b_.F(*b_.Cmp(*Col(q1, c1), roEqual, *Col(q2, c2)));
  }
  std::unique_ptr<TzkSqlCondFactor> Cmp(const char* q, const char* c, TzkSqlRelOp op, std::unique_ptr<TzkSqlFac> v) {
    return b_.F(*b_.Cmp(*Col(q, c), op, *b_.E1(std::move(v))));
  }

  struct Case {
    const char* query;
    std::function<std::unique_ptr<TzkSqlCondExp>()> condition;  // nullptr: none
    std::vector<TzkSqlTableProxy*> tables;                      // FROM order
    int32_t outerKind = zkSqlOuterNone;
    // The plan of "#I+": per term, the range of Q keyed on `index` by the
    // term's factor `keyFactor` (Q innermost, the others outer in FROM
    // order); empty: no plan.
    std::string index;
    int32_t keyFactor = 0;
  };

  static std::string RowText(const std::vector<TzkSqlTableProxy*>& tables) {
    std::string row;
    for (TzkSqlTableProxy* t : tables) {
      if (!row.empty()) row.push_back('|');
      for (int32_t i = 0; i < t->GetFieldCount(); ++i) {
        V v;
        t->GetField(i)->GetValue(nullptr, v);
        if (i > 0) row.push_back(',');
        row.append(v.IsNull() ? std::string("N") : v.AsAnsiString());
      }
    }
    return row;
  }

  struct Sink {
    std::vector<TzkSqlTableProxy*> tables;
    std::multiset<std::string> rows;
    bool Row(void*) {
      rows.insert(RowText(tables));
      return true;
    }
  };

  // Every combination (the last table outermost, as the loop goes) against
  // the condition; outer joins add the unmatched rows of the preserved
  // side(s) with the other side NULL.
  std::multiset<std::string> Oracle(const Case& c, TzkSqlCondExp* condition) {
    std::multiset<std::string> rows;
    std::set<int64_t> leftMatched, rightMatched;
    // Record identities as First/Next see them.
    std::vector<int64_t> current(c.tables.size());
    std::function<void(size_t)> loop = [&](size_t level) {
      if (level == c.tables.size()) {
        if (condition && condition->Evaluate(&context_) != stTrue) return;
        rows.insert(RowText(c.tables));
        if (c.outerKind != zkSqlOuterNone) {
          leftMatched.insert(current[0]);
          rightMatched.insert(current[1]);
        }
        return;
      }
      TzkSqlTableProxy& t = *c.tables[level];
      std::vector<int64_t> ids;
      for (bool ok = t.First(); ok; ok = t.Next()) ids.push_back(t.GetRecordID());
      for (int64_t id : ids) {
        EXPECT_EQ(0, t.GetRecordByID(false, id));
        current[level] = id;
        loop(level + 1);
      }
    };
    loop(0);
    auto complete = [&](TzkSqlTableProxy& kept, TzkSqlTableProxy& nulled, const std::set<int64_t>& matched) {
      std::vector<int64_t> ids;
      for (bool ok = kept.First(); ok; ok = kept.Next())
        if (!matched.count(kept.GetRecordID())) ids.push_back(kept.GetRecordID());
      for (int64_t id : ids) {
        EXPECT_EQ(0, kept.GetRecordByID(false, id));
        nulled.SetNullRecord();
        rows.insert(RowText(c.tables));
      }
    };
    if (c.outerKind == zkSqlOuterLeft || c.outerKind == zkSqlOuterFull)
      complete(*c.tables[0], *c.tables[1], leftMatched);
    if (c.outerKind == zkSqlOuterRight || c.outerKind == zkSqlOuterFull)
      complete(*c.tables[1], *c.tables[0], rightMatched);
    return rows;
  }

  void Plan(TzkSqlRowBuilder& builder, const Case& c, TzkSqlCondExp& condition) {
    std::vector<std::unique_ptr<TzkSqlRowRangeList>> plans;
    for (int32_t t = 0; t < condition.GetTermCount(); ++t) {
      auto plan = std::make_unique<TzkSqlRowRangeList>(&builder);
      auto keyed = std::make_unique<TzkSqlRowRange>(q_);
      keyed->KeyRelation = Relation(*q_, c.index, *condition.GetTerm(t), {c.keyFactor});
      plan->Add(std::move(keyed));
      // The other tables outside it, the first FROM table outermost.
      for (auto it = c.tables.rbegin(); it != c.tables.rend(); ++it)
        if (*it != q_) plan->Add(std::make_unique<TzkSqlRowRange>(*it));
      plans.push_back(std::move(plan));
    }
    builder.SetTermPlans(std::move(plans), true);
  }

  TzkDataDictionary pDict_, qDict_, zDict_;
  TzkSqlTableProxy* p_ = nullptr;
  TzkSqlTableProxy* q_ = nullptr;
  TzkSqlTableProxy* z_ = nullptr;
};

TEST_F(RowBuilderDifferentialTest, EveryStrategyGivesTheOraclesRows) {
  const std::vector<Case> cases = {
      {"P, Q (cross product)", nullptr, {p_, q_}, zkSqlOuterNone, ""},
      {"P.K = Q.K", [&] { return b_.Or(b_.And(Eq("Q", "K", "P", "K"))); }, {p_, q_}, zkSqlOuterNone, "K"},
      {"P.S = Q.S (case variants, index ignoring case)", [&] { return b_.Or(b_.And(Eq("Q", "S", "P", "S"))); },
       {p_, q_}, zkSqlOuterNone, "S"},
      {"Q.K = P.K OR Q.S = P.S",
       [&] { return b_.Or(b_.And(Eq("Q", "K", "P", "K")), b_.And(Eq("Q", "S", "P", "S"))); }, {p_, q_}, zkSqlOuterNone, ""},
      {"Q.K = P.K AND Q.S = 'abc' OR Q.K = P.K AND P.K < 2",
       [&] {
         return b_.Or(b_.And(Eq("Q", "K", "P", "K"), Cmp("Q", "S", roEqual, b_.Str("abc"))),
                      b_.And(Eq("Q", "K", "P", "K"), Cmp("P", "K", roLess, b_.Int(2))));
       },
       {p_, q_}, zkSqlOuterNone, "K"},
      {"Q.K = Z.N AND Q.K = P.K (three tables)",
       [&] { return b_.Or(b_.And(Eq("Q", "K", "Z", "N"), Eq("Q", "K", "P", "K"))); }, {p_, q_, z_},
       zkSqlOuterNone, "K"},
      {"P LEFT JOIN Q ON Q.K = P.K", [&] { return b_.Or(b_.And(Eq("Q", "K", "P", "K"))); }, {p_, q_},
       zkSqlOuterLeft, "K"},
      {"P RIGHT JOIN Q ON Q.K = P.K", [&] { return b_.Or(b_.And(Eq("Q", "K", "P", "K"))); }, {p_, q_},
       zkSqlOuterRight, ""},
      {"P FULL JOIN Q ON Q.K = P.K", [&] { return b_.Or(b_.And(Eq("Q", "K", "P", "K"))); }, {p_, q_},
       zkSqlOuterFull, "K"},
      {"P LEFT JOIN Q ON Q.K = P.K AND (Q.S = 'abc' OR Q.S = 'x')",
       [&] {
         return b_.Or(b_.And(Eq("Q", "K", "P", "K"), Cmp("Q", "S", roEqual, b_.Str("abc"))),
                      b_.And(Eq("Q", "K", "P", "K"), Cmp("Q", "S", roEqual, b_.Str("x"))));
       },
       {p_, q_}, zkSqlOuterLeft, "K"},
  };
  const uint32_t masks[] = {zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed, zkSqlJoinMergeAllowed,
                            zkSqlJoinAllStrategies};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto condition = c.condition ? c.condition() : nullptr;
    const std::multiset<std::string> expected = Oracle(c, condition.get());
    ASSERT_FALSE(expected.empty());
    for (bool useIndexes : {false, true}) {
      for (uint32_t mask : masks) {
        SCOPED_TRACE(std::string(useIndexes ? "#I+" : "#I-") + " mask " + std::to_string(mask));
        const uint32_t previous = zkSqlSetJoinStrategyMaskForTesting(mask);
        auto builder = std::make_unique<TzkSqlRowBuilder>(&context_, false, false, condition.get(), nullptr,
                                                          nullptr, nullptr, nullptr);
        for (TzkSqlTableProxy* t : c.tables) builder->AddRange(t);
        if (!c.index.empty()) Plan(*builder, c, *condition);
        Sink sink{c.tables, {}};
        int32_t read = 0;
        builder->Execute(&context_, useIndexes, read, nullptr, c.outerKind,
                         TzkSqlRowProcedure::Of<Sink, &Sink::Row>(&sink));
        zkSqlSetJoinStrategyMaskForTesting(previous);
        EXPECT_EQ(sink.rows, expected);
      }
    }
  }
}

}  // namespace

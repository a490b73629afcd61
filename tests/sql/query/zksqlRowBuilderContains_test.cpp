// A CONTAINS condition drives the row builder: the full-text lookup hands
// the records it selects to the row sink without evaluating the condition
// (which cannot be evaluated row by row), and the limit stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zksqlContains.h"
#include "zksqlRowBuilder.h"
#include "zksqlRowRangesFixture.h"
#include "zksrTestFulltext.h"

namespace {

using V = TzkVariant;

// Docs(Loc, Memo) with the main-index token index "Words":
// 1 "alpha beta", 2 "beta gamma", 3 "gamma delta".
class RowBuilderContainsTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    zkBuildTestFulltextDictionary(dict_);
    t_ = &Table("Docs", dict_, "");
    const char* texts[] = {"alpha beta", "beta gamma", "gamma delta"};
    for (int32_t i = 0; i < 3; ++i) {
      t_->InitRecord();
      t_->FieldByName("Loc")->SetValue(V::FromInteger(i + 1), true, false);
      t_->FieldByName("Memo")->SetValue(V::FromString(texts[i]), true, false);
      ASSERT_EQ(0, t_->InsertRecord(true)) << Parked();
    }
  }

  // CONTAINS(Words, word OR word ...) as a one-factor condition.
  std::unique_ptr<TzkSqlCondExp> Contains(std::vector<const char*> words) {
    auto cp = std::make_unique<TzkSqlCPContains>(&root_);
    cp->SetIndexName("Words");
    for (const char* w : words) {
      auto term = std::make_unique<TzkSqlFullTextSearchTerm>(cp.get());
      auto factor = std::make_unique<TzkSqlFullTextSearchFactor>(term.get());
      factor->Expression = b_.Adopt(*b_.E1(b_.Str(w)), factor.get());
      term->AddFactor(std::move(factor));
      cp->AddTerm(std::move(term));
    }
    return b_.C1(*cp);
  }

  struct Locs {
    TzkSqlTableProxy* table;
    std::vector<std::string> rows;
    bool Row(void*) {
      V loc;
      table->FieldByName("Loc")->GetValue(nullptr, loc);
      rows.push_back(loc.AsAnsiString());
      return true;
    }
  };

  std::vector<std::string> Run(TzkSqlCondExp& condition, int64_t limit) {
    TzkSqlRowBuilder builder(&context_, false, false, &condition, nullptr, nullptr, nullptr, nullptr);
    builder.AddRange(t_);
    builder.ContainsPredicate = condition.GetContainsPredicate();
    builder.RowLimit = limit;
    Locs locs{t_, {}};
    int32_t read = 0;
    builder.Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Locs, &Locs::Row>(&locs));
    EXPECT_EQ(builder.RowsDelivered(), locs.rows.size());
    std::sort(locs.rows.begin(), locs.rows.end());
    return locs.rows;
  }

  TzkDataDictionary dict_;
  TzkSqlTableProxy* t_ = nullptr;
};

TEST_F(RowBuilderContainsTest, TheLookupDrivesTheTableAndTheLimitStopsIt) {
  auto condition = Contains({"alpha", "gamma"});
  ASSERT_NE(condition->GetContainsPredicate(), nullptr);
  EXPECT_EQ(Run(*condition, -1), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Run(*condition, 1).size(), 1u);
  auto beta = Contains({"beta"});
  EXPECT_EQ(Run(*beta, -1), (std::vector<std::string>{"1", "2"}));
  // Row by row the condition cannot be evaluated.
  EXPECT_THROW(condition->Evaluate(&context_), Exception);
}

}  // namespace

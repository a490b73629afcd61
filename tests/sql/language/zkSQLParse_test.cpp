// The recognizer, the grammar table, the replay and the syntax-error
// message.
#include <gtest/gtest.h>

#include "zkSQLParseTestHelper.h"

namespace {

const auto* const gKeywords = ::testing::AddGlobalTestEnvironment(new SqlKeywordsEnvironment);

TEST(SqlParse, Smoke) {
  TParsed p("SELECT 1 FROM t");
  EXPECT_TRUE(p.Matched) << p.Message();
  EXPECT_EQ(p.Parser->GetPeakFrames(), 26);
  EXPECT_EQ(ReplayAll(p), "");
  TParsed q("SELECT 1");
  EXPECT_FALSE(q.Matched);
  EXPECT_EQ(q.Message(), "");
}

}  // namespace

// The keyword tree for every case of the parser test executable, in a
// support unit so that it is there whichever test units the executable is
// built from (the optimised tree builds only some of them).
#include "zkSQLParseTestHelper.h"

namespace {
const auto* const gKeywords = ::testing::AddGlobalTestEnvironment(new SqlKeywordsEnvironment);
}  // namespace

// The SQL library's start-up and shut-down: what each step provides and
// that a second start after a full shut-down works again.
#include <gtest/gtest.h>

#include "zkSQLTok.h"
#include "zksqlBase.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"

namespace {

TEST(SqlStartup, StartStopAndStartAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      TzkSqlStarted sql;
      EXPECT_TRUE(zkIsReservedWord(u"select"));
      EXPECT_TRUE(zkIsPSMClassRegistered(TzkSqlNodeList::StaticClassInfo()));
      EXPECT_NE(zkGetSqlFieldProxyFactory(), nullptr);
      {
        TzkSqlStarted nested;  // only counts
      }
      EXPECT_TRUE(zkIsReservedWord(u"select"));
    }
    // Shut down: keywords, factory and the registry are gone.
    EXPECT_FALSE(zkIsReservedWord(u"select"));
    EXPECT_FALSE(zkIsPSMClassRegistered(TzkSqlNodeList::StaticClassInfo()));
    EXPECT_EQ(zkGetSqlFieldProxyFactory(), nullptr);
    EXPECT_THROW((void)zkCreatePSMNode("TzkSqlNodeList", nullptr), Exception);
  }
}

}  // namespace

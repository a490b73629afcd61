// The SQL library's start-up and shut-down: what each step provides and
// that a second start after a full shut-down works again.
#include <gtest/gtest.h>

#include "zkSQLTok.h"
#include "zksdFilterEngineSQL.h"
#include "zksqlBase.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"

namespace {

// The code CreateForDescriptor raises for an SQL filter descriptor: 15503
// while no engine class is registered for it. A registered engine compiles
// the filter at once, and "A" names no column without a dictionary: its
// statement error (any other exception) counts as -1.
TzkErrorCode SqlFilterEngineCode() {
  TzkSqlFilterDescriptor descriptor(u"A=1");
  try {
    static_cast<void>(TzkBaseFilterEngine::CreateForDescriptor(descriptor, nullptr));
    return 0;
  } catch (const EzkBaseException& e) {
    return e.GetErrorCode();
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(SqlStartup, StartStopAndStartAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      TzkSqlStarted sql;
      EXPECT_TRUE(zkIsReservedWord(u"select"));
      EXPECT_TRUE(zkIsPSMClassRegistered(TzkSqlNodeList::StaticClassInfo()));
      EXPECT_NE(zkGetSqlFieldProxyFactory(), nullptr);
      EXPECT_NE(15503, SqlFilterEngineCode());
      {
        TzkSqlStarted nested;  // only counts
      }
      EXPECT_TRUE(zkIsReservedWord(u"select"));
    }
    // Shut down: keywords, factory and the registry are gone.
    EXPECT_FALSE(zkIsReservedWord(u"select"));
    EXPECT_FALSE(zkIsPSMClassRegistered(TzkSqlNodeList::StaticClassInfo()));
    EXPECT_EQ(zkGetSqlFieldProxyFactory(), nullptr);
    EXPECT_EQ(15503, SqlFilterEngineCode());
    EXPECT_THROW((void)zkCreatePSMNode("TzkSqlNodeList", nullptr), Exception);
  }
}

}  // namespace

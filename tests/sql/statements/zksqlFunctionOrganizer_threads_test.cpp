// Resolvers under concurrent use: threads resolving built-ins through the
// server-wide hub and through database hubs while other database hubs
// join and leave the server-wide hub; two threads binding TOSTRING calls
// of different sizes (the shared object keeps nothing).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "zksqlExprTestHelper.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlFunctions.h"

namespace {

// Even-numbered readers look names up in the server-wide hub and odd ones through `shared`, while
// the main thread changes the server-wide hub's list of hubs.
TEST(SqlResolverThreads, LookupsWhileDatabaseHubsComeAndGo) {
  TzkSqlStarted sql;
  constexpr int kReaders = 8;
  constexpr int kRounds = 2000;
  auto shared = TComponent::Create<TzkDatabaseResolverHub>();
  // The extra count is the main thread, so hub creation starts together with the lookups.
  std::latch start(kReaders + 1);
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      start.arrive_and_wait();
      TzkBaseSqlFunctionResolver* finder = nullptr;
      for (int i = 0; i < kRounds; ++i) {
        TzkBaseResolverHub& hub = (t % 2) ? static_cast<TzkBaseResolverHub&>(*shared)
                                          : static_cast<TzkBaseResolverHub&>(*zkGetServerWideResolverHub());
        // Misses are only counted here and are checked after the join.
        if (!hub.FindFunction(i % 2 ? u"ABS" : u"upper", finder)) ++misses;
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 200; ++i) {
    // Each hub dies at the end of its round, so the server-wide hub sees 200 joins and 200 leaves.
    auto hub = TComponent::Create<TzkDatabaseResolverHub>();
    TzkBaseSqlFunctionResolver* finder = nullptr;
    if (!hub->FindFunction(u"PI", finder)) ++misses;
  }
  // The readers use `shared` and `misses` by reference, so they must end before either is read or
  // destroyed.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, misses.load());
  EXPECT_TRUE(zkGetServerWideResolverHub()->Hubs().size() == 1u);  // only `shared` is left
}

TEST(SqlResolverThreads, TwoThreadsBindToStringWithDifferentSizes) {
  TzkSqlStarted sql;
  std::latch start(2);
  std::atomic<int> wrong{0};
  // Each thread builds its own root and nodes; the TOSTRING object found by name is what they
  // share.
  const auto bind = [&](const char* text, int32_t expected) {
    TzkSqlTestRoot root(nullptr);
    TzkSqlExprBuilder b(&root);
    start.arrive_and_wait();
    for (int i = 0; i < 500; ++i) {
      auto f = std::make_unique<TzkSqlFacColumn>(&root);
      auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
      ref->SetName("TOSTRING");
      ref->AddArgument(b.E1(b.Str(text)));
      TzkSqlFieldRef& r = *ref;
      f->SetFieldRef(std::move(ref));
      // A size kept in the shared object would let one thread read 10 where it expects 3.
      if (r.GetSize(nullptr) != expected) ++wrong;
    }
  };
  std::thread a(bind, "abc", 3);
  std::thread c(bind, "abcdefghij", 10);
  a.join();
  c.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(8192, zkSqlFindRoutine(nullptr, "TOSTRING")->ResultSize());
}

}  // namespace

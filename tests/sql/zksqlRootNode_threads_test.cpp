// Lock nodes under concurrent use: release requests racing with users
// never unprepare a statement while it is in use.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "zksqlBlock.h"

namespace {

class TzkSqlRacingStatement : public TzkSqlRootNode {
 public:
  using TzkSqlRootNode::TzkSqlRootNode;
  void Prepare(bool, TzkSqlContext*) override {}
  TzkErrorCode Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {
    // A user inside its BeginUse / EndUse bracket must never see this.
    if (inside.load() != 0) ++violations;
    ++unprepares;
  }
  void Assign(const TzkSqlNode&) override {}
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode*) const override { return nullptr; }
  bool Equals(const TzkSqlNode&) const override { return false; }
  void EmitSQL(TzkWideString&) const override {}
  void EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) override {}
  bool RequestRelease() {
    return ReleaseIfUnused([this] { Unprepare(); });
  }
  template <class F>
  bool OwnUnprepare(F&& body) {
    return UnprepareUnlessUsed(std::forward<F>(body));
  }

  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> unprepares{0};
};

TEST(SqlLockNodeThreads, ReleasesNeverUnprepareAStatementInUse) {
  TzkSqlBlock request;
  TzkSqlRacingStatement statement(&request);
  constexpr int kUsers = 3;
  constexpr int kRounds = 2000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kUsers; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kUsers + 1) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        statement.BeginUse();
        ++statement.inside;
        std::this_thread::yield();
        --statement.inside;
        statement.EndUse();
      }
    });
  }
  threads.emplace_back([&] {
    ++ready;
    while (ready.load() < kUsers + 1) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) (void)statement.RequestRelease();
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, statement.violations.load());
  EXPECT_EQ(0, statement.UseCount());
  EXPECT_TRUE(statement.RequestRelease());
}

// A statement's own unprepare holds a use, not the node's lock: a release
// request of another thread meanwhile is refused at once, so the own
// unprepare may wait for that thread (clearing a close callback waits for
// a call of it under way). A request being destroyed refuses releases for
// every statement registered below it before any of it goes.
TEST(SqlLockNodeThreads, OwnUnprepareAndDestructionRefuseReleases) {
  TzkSqlBlock request;
  TzkSqlRacingStatement outer(&request);
  TzkSqlRacingStatement inner(&outer);
  bool refusedMeanwhile = false;
  EXPECT_TRUE(outer.OwnUnprepare([&] {
    std::thread other([&] { refusedMeanwhile = !outer.RequestRelease(); });
    other.join();
  }));
  EXPECT_TRUE(refusedMeanwhile);
  EXPECT_EQ(0, outer.UseCount());
  outer.BeginUse();
  EXPECT_FALSE(outer.OwnUnprepare([] {}));  // in use: not unprepared
  outer.EndUse();
  EXPECT_TRUE(inner.RequestRelease());
  EXPECT_EQ(1, inner.unprepares.load());
  request.RefuseReleasesBelow();
  EXPECT_FALSE(outer.RequestRelease());
  EXPECT_FALSE(inner.RequestRelease());
  EXPECT_EQ(0, outer.unprepares.load());
  EXPECT_EQ(1, inner.unprepares.load());
}

}  // namespace

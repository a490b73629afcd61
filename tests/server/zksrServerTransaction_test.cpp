// Server transactions, their table links and the grant rule of table
// transaction locks.
#include <memory>
#include <string>
#include <vector>

#include "zkllDeadline.h"
#include "zksrHeldFlushThread.h"
#include "zksrServerTableTestUtils.h"

namespace {

using TLink = TzkServerTransactionLevelTableLink;

// Transactions are held by unique_ptr, while links are raw pointers that go away with their
// transaction. Two kinds do not: failed links, which the fixture collects, and pending upgrades,
// which a test has to free itself.
class ServerTransactionTest : public ServerTableTest {
 protected:
  // Passing the same TLockSession to two calls gives two transactions of one session, which the
  // grant rule treats differently from two sessions. Passing nullptr gives a transaction that
  // conflict texts can only call unknown.
  std::unique_ptr<TzkServerTransaction> Begin(TLockSession* session = nullptr, bool snapshot = false) {
    return std::make_unique<TzkServerTransaction>(manager_, false, false, snapshot, session);
  }
  // A link asked for without waiting: granted, waiting or failed as the
  // grant rule says (a failed one is freed at the end of the test).
  TLink* Ask(TzkServerTransaction& t, TzkServerRootTable& table, bool exclusive, TzkLockFailureReason* reason = nullptr,
             TLink* convertsFrom = nullptr) {
    // Create hands back a link in whatever state the grant rule put it, so the test can inspect a
    // waiting or failed one. AcquireTableLink instead returns an error code for such a link and
    // keeps no link.
    TLink* link = TLink::Create(*t.ServerLevel(), reason, convertsFrom, exclusive, table);
    if (link->State() == zkLinkFailed) failed_.emplace_back(link);
    return link;
  }
  // This runs after the test body has returned, when the transactions local to it are already
  // destroyed. A test whose failed links must go earlier, such as GrantRule, clears the list
  // itself.
  void TearDown() override { failed_.clear(); }

  // A link has to be released through TLink::Free, so the unique_ptr needs this deleter in place
  // of a plain delete.
  struct TFree {
    void operator()(TLink* link) const noexcept { TLink::Free(link); }
  };
  std::vector<std::unique_ptr<TLink, TFree>> failed_;
  TLockSession s1_{"one"}, s2_{"two"}, s3_{"three"};
};

// ---- Commit and rollback of levels ----------------------------------------------------

TEST_F(ServerTransactionTest, NestedLevelsKeepOrDropTheirWork) {
  // Begin already opens the outermost level, so one "start" makes two levels and each case needs
  // two ending steps. Any step after the inner end acts on the outer level.
  struct TCase {
    const char* name;
    std::vector<const char*> steps;  // "start", "write", "commit", "rollback"
    const char* expected;            // committed text afterwards, "-" for none
  };
  const TCase cases[] = {
      {"start start commit commit", {"write", "start", "write", "commit", "commit"}, "2"},
      {"inner commit, outer rollback", {"write", "start", "write", "commit", "rollback"}, "-"},
      {"inner rollback, outer commit", {"write", "start", "write", "rollback", "commit"}, "1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TzkServerRootTable& table = MakeTable(zkTestName("T", &c - cases));
    auto t = Begin();
    int writes = 0;
    for (const char* step : c.steps) {
      const std::string s = step;
      if (s == "start") t->StartLevel();
      // Each write stores its running number, so the committed text tells which write survived. In
      // the third case the outer level writes "1", the nested one writes "2" and is rolled back,
      // and the outer commit leaves "1".
      if (s == "write") Write(table, *t, "DATA", std::to_string(++writes));
      if (s == "commit") t->Commit();
      if (s == "rollback") t->Rollback();
    }
    EXPECT_TRUE(t->Ended());
    // Reading with no transaction shows committed data only, so a value left behind in an
    // unfinished level would not pass for a committed one.
    EXPECT_EQ(c.expected, Read(table, nullptr, "DATA"));
  }
}

TEST_F(ServerTransactionTest, RollingBackAFrozenLevelsNestingCorruptsIt) {
  TzkServerRootTable& table = MakeTable("T");
  auto t = Begin();
  Write(table, *t, "DATA", "x");
  // With nesting frozen, StartLevel opens no level that could be undone by itself: the level
  // number stays 0 and the depth becomes 1. The first Rollback therefore cannot drop just the
  // nested part. It marks the level corrupt, and the second Rollback ends the transaction and
  // discards "x".
  t->FreezeNesting();
  t->StartLevel();  // only the nesting count rises
  EXPECT_EQ(1, t->CurrentLevel()->GetDepth());
  EXPECT_EQ(0, t->CurrentLevel()->LevelNumber());
  t->Rollback();
  EXPECT_EQ(zkErrTransactionCorrupt, t->GetStatus());
  t->Rollback();
  EXPECT_TRUE(t->Ended());
  EXPECT_EQ("-", Read(table, nullptr, "DATA"));
}

// ---- Links move, upgrade, fall back -------------------------------------------------------

TEST_F(ServerTransactionTest, NestedUpgradeCommittedLeavesOneExclusiveLink) {
  TzkServerRootTable& table = MakeTable("A");
  auto t = Begin(&s1_);
  TLink* shared = nullptr;
  ASSERT_EQ(0, t->AcquireTableLink(table, false, true, nullptr, shared));
  TzkTableLinkUser cursor;
  // The cursor is attached to the shared link before the upgrade, so the test can tell whether
  // users of a link are moved along when the nested commit replaces it.
  cursor.SetTableLink(shared);
  t->StartLevel();
  TLink* exclusive = nullptr;
  // The upgrade is a second link in the nested level, tied to the shared one through ConvertsFrom.
  // The shared link has to survive until the nested level ends, because a rollback must be able to
  // return to it.
  ASSERT_EQ(0, t->AcquireTableLink(table, true, true, nullptr, exclusive));
  EXPECT_NE(shared, exclusive);
  EXPECT_EQ(shared, exclusive->ConvertsFrom());
  EXPECT_EQ(exclusive, t->FindLink(table));
  // Committing the nested level folds the pair into one: the exclusive link moves to the outer
  // level, the shared one disappears, and ConvertsFrom is cleared because there is nothing left to
  // fall back to.
  t->Commit();
  auto* level = t->ServerLevel();
  EXPECT_EQ(1, level->LinkCount());
  EXPECT_EQ(exclusive, level->FirstLink());
  EXPECT_TRUE(exclusive->Exclusive());
  EXPECT_EQ(nullptr, exclusive->ConvertsFrom());
  EXPECT_EQ(exclusive, cursor.TableLink());  // the cursor followed
  EXPECT_EQ(exclusive, table.FirstGranted());
  t->Commit();
  EXPECT_TRUE(t->Ended());
  EXPECT_FALSE(table.HasLinks());
  EXPECT_EQ(nullptr, cursor.TableLink());
}

TEST_F(ServerTransactionTest, NestedUpgradeRolledBackRestoresTheSharedLinkAndGrantsWaiters) {
  TzkServerRootTable& table = MakeTable("A");
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  TLink* shared = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, false, true, nullptr, shared));
  t1->StartLevel();
  TLink* exclusive = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, exclusive));
  // This shared request is blocked only by the nested exclusive link. The shared link underneath
  // would be compatible with it, so undoing the upgrade is enough to let it through.
  TLink* reader = Ask(*t2, table, false);
  ASSERT_EQ(zkLinkWaiting, reader->State());
  // The rollback has two effects to check: the shared link is again the one FindLink returns, with
  // ConvertedTo cleared, and the table's queue is examined again without anyone calling for it.
  t1->Rollback();
  EXPECT_EQ(shared, t1->FindLink(table));
  EXPECT_EQ(nullptr, shared->ConvertedTo());
  EXPECT_EQ(zkLinkGranted, reader->State());
  EXPECT_EQ(0, reader->WaitForGrant());
  // Counts the granted list by walking it. The two links are the restored shared link of t1 and
  // the reader of t2; a leftover exclusive link would make it three.
  EXPECT_EQ(2, [&] {
    int n = 0;
    for (TLink* l = table.FirstGranted(); l; l = l->NextInTable()) n++;
    return n;
  }());
}


// ---- The grant rule -----------------------------------------------------------------------

TEST_F(ServerTransactionTest, GrantRule) {
  // Transactions: 0 session one, 1 session two, 2 session three, 3 a second
  // transaction of session one, 4 no session.
  struct TAsk {
    int tx;
    bool exclusive;
    // This indexes the earlier requests of the same case, not the transactions. In {0, true, 0, P}
    // transaction 0 upgrades the link made by the case's first request, and the expected outcome
    // is a pending upgrade.
    int upgrades;  // index of an earlier request it upgrades, -1 none
    uint8_t state;
  };
  struct TCase {
    const char* name;
    std::vector<TAsk> before;
    TAsk probe;
    // These two describe what the probe's failure reason must report. They are separate checks
    // because a request may have to wait and still get no text, as the last case shows for a
    // transaction without a session.
    bool sameSession;
    bool hasText;
  };
  const uint8_t G = zkLinkGranted, W = zkLinkWaiting, P = zkLinkPendingUpgrade, F = zkLinkFailed;
  // In the pending upgrade case, transactions 0 and 1 both hold shared links, so the upgrade by 0
  // must wait for 1. Transaction 2 then asks for a shared link that would suit both granted ones,
  // yet it waits, so later readers cannot keep overtaking the upgrade.
  const TCase cases[] = {
      {"two shared requests of different transactions", {{0, false, -1, G}}, {1, false, -1, G}, false, false},
      {"an exclusive request of a third waits", {{0, false, -1, G}, {1, false, -1, G}}, {2, true, -1, W}, false, true},
      {"an exclusive request of the first's session fails at once",
       {{0, false, -1, G}, {1, false, -1, G}},
       {3, true, -1, F},
       true,
       true},
      {"a waiting exclusive request keeps a later shared one waiting",
       {{0, false, -1, G}, {2, true, -1, W}},
       {1, false, -1, W},
       false,
       true},
      {"a pending upgrade keeps a later shared request waiting",
       {{0, false, -1, G}, {1, false, -1, G}, {0, true, 0, P}},
       {2, false, -1, W},
       false,
       true},
      {"an upgrade of the only granted link is granted", {{0, false, -1, G}}, {0, true, 0, G}, false, false},
      {"an upgrade waits for another shared link", {{0, false, -1, G}, {1, false, -1, G}}, {0, true, 0, P}, false, true},
      {"a shared request of the exclusive holder's session fails", {{0, true, -1, G}}, {3, false, -1, F}, true, true},
      {"a shared request waits for another session's exclusive link", {{0, true, -1, G}}, {1, false, -1, W}, false,
       true},
      {"an exclusive request of no session waits without a text", {{0, false, -1, G}}, {4, true, -1, W}, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TzkServerRootTable& table = MakeTable(zkTestName("G", &c - cases));
    TzkLockFailureReason reason;  // outlives the links that may write it
    // Declared after the reason, so the transactions and their links are destroyed first. The
    // order of the five entries fixes what the tx numbers in the cases mean: entries 0 and 3 share
    // session one, and entry 4 has none.
    std::vector<std::unique_ptr<TzkServerTransaction>> t;
    t.push_back(Begin(&s1_));
    t.push_back(Begin(&s2_));
    t.push_back(Begin(&s3_));
    t.push_back(Begin(&s1_));
    t.push_back(Begin(nullptr));
    std::vector<TLink*> links;
    std::vector<TLink*> pending;
    // The reason parameter hides the outer variable of that name on purpose of the calls below:
    // the preparing requests pass nullptr, so whatever ends up in the outer reason was written for
    // the probe alone.
    auto ask = [&](const TAsk& a, TzkLockFailureReason* reason) {
      TLink* from = a.upgrades >= 0 ? links[static_cast<size_t>(a.upgrades)] : nullptr;
      TLink* link = Ask(*t[static_cast<size_t>(a.tx)], table, a.exclusive, reason, from);
      // The probe passes through here too, so a case whose probe itself ends as a pending upgrade
      // is also freed at the end of the round.
      if (link->State() == zkLinkPendingUpgrade) pending.push_back(link);
      return link;
    };
    for (const TAsk& a : c.before) {
      TLink* link = ask(a, nullptr);
      ASSERT_EQ(a.state, link->State());
      links.push_back(link);
    }
    TLink* probe = ask(c.probe, &reason);
    EXPECT_EQ(c.probe.state, probe->State());
    EXPECT_EQ(c.sameSession, reason.SameSession());
    EXPECT_EQ(c.hasText, reason.Count() > 0);
    // Pending upgrades live outside their level until granted.
    for (TLink* link : pending) TLink::Free(link);
    // Failed links are dropped in each round, while the transactions and the table they were asked
    // for still exist, rather than piling up until TearDown.
    failed_.clear();
  }
  (void)F;
}

// The first line of a reason joins the readable sentence with its info segments and no separator.
// An empty line follows, then the lines about the other session. Comparing whole vectors also
// catches lines that are missing or added.
TEST_F(ServerTransactionTest, FailureTextsByteForByte) {
  using S = std::string;
  const S type = zkMakeInfoSegment("LockError.Type", "transaction");
  auto seg = [](const char* name, bool v) { return zkMakeInfoSegment(name, v ? "1" : "0"); };
  auto lines = [](const TzkLockFailureReason& r) {
    std::vector<S> v;
    for (int32_t i = 0; i < r.Count(); i++) v.push_back(r[i]);
    return v;
  };
  {
    SCOPED_TRACE("shared against another session's exclusive link");
    TzkLockFailureReason r;  // outlives the links that may write it
    TzkServerRootTable& table = MakeTable("A");
    auto t1 = Begin(&s1_);
    auto t2 = Begin(&s2_);
    Ask(*t1, table, true);
    Ask(*t2, table, false, &r);
    EXPECT_EQ((std::vector<S>{
                  "The requested shared transaction lock for table \"A\" could not be granted due to a conflicting "
                  "exclusive transaction lock." +
                      type + seg("LockError.RequestExclusive", false) + seg("LockError.ConflictExclusive", true) +
                      seg("LockError.ConflictMultiple", false),
                  "", "The conflict occured with the following session:", "Session one"}),
              lines(r));
  }
  {
    SCOPED_TRACE("an upgrade against several shared links");
    TzkLockFailureReason r;  // outlives the links that may write it
    TzkServerRootTable& table = MakeTable("B");
    auto t1 = Begin(&s1_);
    auto t2 = Begin(&s2_);
    auto t3 = Begin(&s3_);
    TLink* own = Ask(*t1, table, false);
    Ask(*t2, table, false);
    Ask(*t3, table, false);
    // The upgrade conflicts with the links of t2 and t3, which sets ConflictMultiple, but only one
    // session is named. That is session three, whose link was granted last; the requester's own
    // shared link does not count as a conflict.
    TLink* upgrade = Ask(*t1, table, true, &r, own);
    EXPECT_EQ((std::vector<S>{
                  "The requested exclusive transaction lock upgrade for table \"B\" could not be granted due to "
                  "multiple conflicting shared locks." +
                      type + seg("LockError.RequestExclusive", true) + seg("LockError.ConflictExclusive", false) +
                      seg("LockError.ConflictMultiple", true),
                  "", "One of the conflicting Sessions is:", "Session three"}),
              lines(r));
    // A pending upgrade does not belong to its level yet, so the end of t1 would not free it. It
    // has to go before the block ends and its transaction and reason are destroyed.
    TLink::Free(upgrade);
  }
  {
    SCOPED_TRACE("a conflict with a transaction of no session");
    TzkLockFailureReason r;  // outlives the links that may write it
    TzkServerRootTable& table = MakeTable("C");
    auto t1 = Begin(nullptr);
    auto t2 = Begin(&s2_);
    Ask(*t1, table, true);
    Ask(*t2, table, false, &r);
    // Three lines instead of four: with no session to describe, the third line says so itself and
    // no name follows it.
    ASSERT_EQ(3, r.Count());
    EXPECT_EQ("The conflict occured with an unknown session." + zkMakeInfoSegment("LockError.UnknownSession", "1"),
              r[2]);
  }
  {
    SCOPED_TRACE("a conflict within the session");
    TzkLockFailureReason r;  // outlives the links that may write it
    TzkServerRootTable& table = MakeTable("D");
    auto t1 = Begin(&s1_);
    // Both transactions are built on the same session object. The request is therefore refused
    // with zkErrConflictingLock rather than a time-out, and the reason carries the SameSession
    // segment in place of a session name.
    auto t2 = Begin(&s1_);
    Ask(*t1, table, false);
    TLink* link = nullptr;
    EXPECT_EQ(zkErrConflictingLock, t2->AcquireTableLink(table, true, false, &r, link));
    EXPECT_EQ(nullptr, link);
    EXPECT_EQ((std::vector<S>{
                  "The requested exclusive transaction lock for table \"D\" could not be granted due to a "
                  "conflicting shared transaction lock." +
                      type + seg("LockError.RequestExclusive", true) + seg("LockError.ConflictExclusive", false) +
                      seg("LockError.ConflictMultiple", false),
                  "", zkMakeInfoSegment("LockError.SameSession", "1")}),
              lines(r));
    EXPECT_TRUE(r.SameSession());
  }
  {
    SCOPED_TRACE("a request that waits only for the queue names its head");
    TzkLockFailureReason r;  // outlives the links that may write it
    TzkServerRootTable& table = MakeTable("E");
    auto t1 = Begin(&s1_);
    auto t2 = Begin(&s2_);
    auto t3 = Begin(&s3_);
    Ask(*t1, table, false);
    Ask(*t2, table, true);
    // The granted link of t1 is shared and would allow this request. What stops it is the
    // exclusive request of t2 ahead in the queue, so the text reports an exclusive conflict and
    // names session two, although t2 holds nothing yet.
    Ask(*t3, table, false, &r);
    ASSERT_EQ(4, r.Count());
    EXPECT_EQ(
        "The requested shared transaction lock for table \"E\" could not be granted due to a conflicting exclusive "
        "transaction lock." +
            type + seg("LockError.RequestExclusive", false) + seg("LockError.ConflictExclusive", true) +
            seg("LockError.ConflictMultiple", false),
        r[0]);
    EXPECT_EQ("Session two", r[3]);
  }
}

// ---- Snapshots, time-outs and the queue -----------------------------------------------------

TEST_F(ServerTransactionTest, SnapshotLinksNeitherWaitNorBlock) {
  TzkServerRootTable& table = MakeTable("A");
  auto writer = Begin(&s2_);
  TLink* exclusive = nullptr;
  ASSERT_EQ(0, writer->AcquireTableLink(table, true, true, nullptr, exclusive));
  // The snapshot transaction gets its link while the writer holds the table exclusively, so it is
  // not subject to the grant rule. The table still reports that it has links, because a counted
  // snapshot reader is using it.
  auto snapshot = Begin(&s1_, true);
  TLink* reading = nullptr;
  ASSERT_EQ(0, snapshot->AcquireTableLink(table, false, true, nullptr, reading));
  EXPECT_TRUE(reading->Snapshot());
  EXPECT_EQ(1, table.SnapshotLinkCount());
  EXPECT_TRUE(table.HasLinks());
  // A snapshot never writes.
  TLink* none = nullptr;
  EXPECT_EQ(zkErrTableReadOnly, snapshot->AcquireTableLink(table, true, true, nullptr, none));
  writer->Rollback();
  // The snapshot link is still counted here. Granting a new exclusive link at this point shows the
  // other half of the rule: a snapshot reader does not hold up writers either.
  auto next = Begin(&s3_);
  TLink* again = nullptr;
  EXPECT_EQ(0, next->AcquireTableLink(table, true, true, nullptr, again));
}

// A snapshot link is only counted by its table: every way its transaction
// ends must take the count back, or the table could never close again.
TEST_F(ServerTransactionTest, SnapshotLinksLeaveTheirTablesCountOnEveryEnd) {
  struct TCase {
    const char* name;
    std::vector<const char*> steps;  // "start", "link", "commit", "rollback", "free"
  };
  const TCase cases[] = {
      {"commit", {"link", "commit"}},
      {"rollback", {"link", "rollback"}},
      {"linked in a nested level, both committed", {"start", "link", "commit", "commit"}},
      {"linked in a nested level rolled back", {"start", "link", "rollback", "commit"}},
      {"freed without an end", {"start", "link", "free"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TzkServerRootTable& a = MakeTable(zkTestName("A", &c - cases));
    TzkServerRootTable& b = MakeTable(zkTestName("B", &c - cases));
    auto reader = Begin(&s1_, true);
    TzkTableLinkUser cursor;
    for (const char* step : c.steps) {
      const std::string s = step;
      if (s == "start") reader->StartLevel();
      if (s == "link") {
        // Two tables are linked in each case, so an ending that takes the count back for just the
        // first link of a level would leave the other table at 1.
        for (TzkServerRootTable* table : {&a, &b}) {
          TLink* link = nullptr;
          ASSERT_EQ(0, reader->AcquireTableLink(*table, false, true, nullptr, link));
          ASSERT_TRUE(link->Snapshot());
          if (table == &a) cursor.SetTableLink(link);
        }
        // Asked again, the table's link is the one already counted.
        TLink* again = nullptr;
        ASSERT_EQ(0, reader->AcquireTableLink(a, false, true, nullptr, again));
        EXPECT_EQ(again, cursor.TableLink());
        EXPECT_EQ(1, a.SnapshotLinkCount());
        EXPECT_EQ(1, b.SnapshotLinkCount());
        EXPECT_TRUE(a.HasLinks());
      }
      if (s == "commit") reader->Commit();
      if (s == "rollback") reader->Rollback();
      // Destroys the transaction with its nested level still open. Neither Commit nor Rollback has
      // run, so the counts have to be taken back by the destruction itself.
      if (s == "free") reader.reset();
    }
    for (TzkServerRootTable* table : {&a, &b}) {
      EXPECT_EQ(0, table->SnapshotLinkCount());
      EXPECT_FALSE(table->HasLinks());
    }
    EXPECT_EQ(nullptr, cursor.TableLink());
  }
}

TEST_F(ServerTransactionTest, WithoutDeadlineAWaitingLinkFailsAtOnce) {
  // Clears the deadline of this thread, so a request that would have to wait gives up immediately.
  // The refused link must then be gone from the table's queue as well, or it would hold up later
  // requests.
  zkSetTimeout(0, true);
  TzkServerRootTable& table = MakeTable("A");
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, false, false, nullptr, link));
  EXPECT_EQ(zkErrLockTimeout, t2->AcquireTableLink(table, true, false, nullptr, link));
  EXPECT_EQ(nullptr, table.FirstWaiting());
  EXPECT_EQ(nullptr, t2->FindLink(table));
}

TEST_F(ServerTransactionTest, AWaiterThatTimesOutLetsTheQueueMove) {
  TzkServerRootTable& table = MakeTable("A");
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  auto t3 = Begin(&s3_);
  Ask(*t1, table, false);
  TLink* writer = Ask(*t2, table, true);
  TLink* reader = Ask(*t3, table, false);
  ASSERT_EQ(zkLinkWaiting, writer->State());
  ASSERT_EQ(zkLinkWaiting, reader->State());  // behind the writer
  zkSetTimeout(30, true);
  // The time-out is reported to the caller, but the reader is expected to move only once the
  // writer's link is freed: that removes the exclusive request standing between it and the
  // compatible shared link of t1.
  EXPECT_EQ(zkErrLockTimeout, writer->WaitForGrant());
  zkSetTimeout(0, true);
  TLink::Free(writer);  // what AcquireTableLink does with a link not granted
  EXPECT_EQ(zkLinkGranted, reader->State());
  EXPECT_EQ(0, reader->WaitForGrant());
}

TEST_F(ServerTransactionTest, DiscardedLevelsReportADeadlockUntilRolledBack) {
  TzkServerRootTable& a = MakeTable("A");
  TzkServerRootTable& b = MakeTable("B");
  auto t = Begin(&s1_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t->AcquireTableLink(a, true, true, nullptr, link));
  Write(a, *t, "DATA", "a");
  t->StartLevel();
  ASSERT_EQ(0, t->AcquireTableLink(b, true, true, nullptr, link));
  Write(b, *t, "DATA", "b");
  // ServerLevel is the current, nested level here, so b loses its link and its write at once while
  // the outer level keeps a. The nesting itself stays, which is why the caller still has to roll
  // back twice before the transaction has ended.
  t->DiscardLevelsFrom(*t->ServerLevel());
  EXPECT_EQ(zkErrDeadlock, t->GetStatus());
  EXPECT_FALSE(b.HasLinks());
  EXPECT_TRUE(a.HasLinks());
  EXPECT_EQ("-", Read(b, t.get(), "DATA"));
  // Table b is free by now, so this refusal does not come from a conflict. A discarded level takes
  // no new links until it has been rolled back, and the caller gets zkErrDeadlock each time.
  EXPECT_EQ(zkErrDeadlock, t->AcquireTableLink(b, false, true, nullptr, link));
  t->Rollback();
  EXPECT_FALSE(t->Ended());
  t->Rollback();
  EXPECT_TRUE(t->Ended());
  EXPECT_FALSE(a.HasLinks());
  EXPECT_EQ("-", Read(a, nullptr, "DATA"));
}

// ---- The outer commit ------------------------------------------------------------------------

TEST_F(ServerTransactionTest, AWaiterIsGrantedOnlyAfterTheCommitReachedTheDisk) {
  TzkHeldFlushThread held;  // the syncs are counted exactly
  TJournalMgr journals(manager_, "/");
  TzkServerRootTable& table = MakeTable("D", zkRootTableDisk, &journals);
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *t1, "DATA", "committed");
  TLink* reader = Ask(*t2, table, false);
  ASSERT_EQ(zkLinkWaiting, reader->State());
  // The starting values of the flag and the sync count would fail the checks below, so a commit
  // that never reached the hook cannot pass unnoticed.
  uint8_t stateWhenWritten = 255;
  bool portalHeld = false;
  uint64_t syncsWhenWritten = 0;
  // Used as a counter here: no sync is made to fail, and from this point OperationCount counts
  // sync calls, which the hook reads during the commit.
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
  // The hook runs inside Commit, after the syncs and before the links are released. It only
  // samples the state; the checks follow once Commit has returned.
  journals.onFinish = [&] {
    stateWhenWritten = reader->State();
    portalHeld = table.Portal().WriterId() == zkCurrentThreadId();
    syncsWhenWritten = fs_.OperationCount();
  };
  t1->Commit();
  EXPECT_TRUE(t1->Ended());
  EXPECT_EQ(zkLinkWaiting, stateWhenWritten);
  EXPECT_TRUE(portalHeld);  // readers outside transactions wait meanwhile
  EXPECT_GE(syncsWhenWritten, 2u);  // journal and table synced before the grant
  EXPECT_EQ(zkLinkGranted, reader->State());
  EXPECT_EQ(0u, static_cast<uint32_t>(table.Portal().WriterId()));
  EXPECT_EQ("committed", Read(table, nullptr, "DATA"));
}

// An outer commit over few and many exclusive tables (the commit keeps a
// short list of them on the stack and a long one on the heap): every
// table's write is committed, every table's transaction end is over (no
// writer in its portal, no link left) and the reader each table kept
// waiting is granted.
TEST_F(ServerTransactionTest, AnOuterCommitEndsEveryTableItHolds) {
  for (const int count : {1, 8, 9, 20}) {
    SCOPED_TRACE(count);
    auto writer = Begin(&s1_);
    auto other = Begin(&s2_);
    std::vector<TzkServerRootTable*> tables;
    std::vector<TLink*> readers;
    for (int i = 0; i < count; ++i) {
      // The count is part of the name so that rounds do not collide: count 8 uses 800 to 807 and
      // count 9 uses 900 to 908. This holds while a round has at most 100 tables.
      TzkServerRootTable& table = MakeTable(zkTestName("M", count * 100 + i));
      TLink* link = nullptr;
      ASSERT_EQ(0, writer->AcquireTableLink(table, true, true, nullptr, link));
      Write(table, *writer, "DATA", std::to_string(i));
      // All readers belong to one other transaction, so a single commit of the writer has to grant
      // a waiting link in each table, and a single commit of the other transaction releases them
      // all.
      readers.push_back(Ask(*other, table, false));
      ASSERT_EQ(zkLinkWaiting, readers.back()->State());
      tables.push_back(&table);
    }
    writer->Commit();
    EXPECT_TRUE(writer->Ended());
    for (int i = 0; i < count; ++i) {
      TzkServerRootTable& table = *tables[static_cast<size_t>(i)];
      EXPECT_EQ(std::to_string(i), Read(table, nullptr, "DATA"));
      EXPECT_EQ(0u, static_cast<uint32_t>(table.Portal().WriterId()));
      EXPECT_EQ(zkLinkGranted, readers[static_cast<size_t>(i)]->State());
      EXPECT_EQ(readers[static_cast<size_t>(i)], table.FirstGranted());
      EXPECT_EQ(nullptr, readers[static_cast<size_t>(i)]->NextInTable());
    }
    other->Commit();
    EXPECT_TRUE(other->Ended());
    for (TzkServerRootTable* table : tables) EXPECT_FALSE(table->HasLinks());
  }
}

TEST_F(ServerTransactionTest, AFullDiskLeavesTheTransactionToBeRolledBack) {
  TzkServerRootTable& table = MakeTable("D", zkRootTableDisk);
  auto t1 = Begin(&s1_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *t1, "DATA", std::string(200000, 'x'));
  // Sets the capacity to what is already in use, so the commit finds no room for the 200000 bytes
  // it has to store.
  fs_.SetCapacity(fs_.UsedBytes());
  EXPECT_THROW(t1->Commit(), EzkBaseException);
  // The failed commit leaves the transaction open and its exclusive link in place, so others stay
  // out of the table until the rollback. Only the portal's write access is given back right away,
  // since readers outside transactions would otherwise be stuck.
  EXPECT_FALSE(t1->Ended());
  EXPECT_EQ(zkErrTransactionCorrupt, t1->GetStatus());
  EXPECT_EQ(link, t1->FindLink(table));
  EXPECT_EQ(0u, static_cast<uint32_t>(table.Portal().WriterId()));
  t1->Rollback();
  EXPECT_TRUE(t1->Ended());
  EXPECT_FALSE(table.HasLinks());
  fs_.SetCapacity(INT64_MAX);
  // A second transaction writes to the same table after the space is back, which shows that the
  // failed commit left neither a lock nor damaged contents behind.
  auto t2 = Begin(&s2_);
  ASSERT_EQ(0, t2->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *t2, "DATA", "small");
  t2->Commit();
  EXPECT_EQ("small", Read(table, nullptr, "DATA"));
}

}  // namespace

namespace {

TEST_F(ServerTransactionTest, AFailedWriteOutEndsTheTransactionAndReleasesItsTables) {
  TJournalMgr journals(manager_, "/");
  TzkServerRootTable& table = MakeTable("D", zkRootTableDisk, &journals);
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *t1, "DATA", "lost");
  TLink* reader = Ask(*t2, table, false);
  // Once the journal is durable, the table's sync fails.
  bool finished = false;
  // The fault is armed in onEnd and not earlier, because the journal's own syncs would otherwise
  // be hit. Past that point the commit can no longer be undone by the caller, so unlike with a
  // full disk the transaction ends and the waiting reader is granted.
  journals.onEnd = [&] { fs_.FailOperation(1, EIO, false, TzkFaultFileSystem::opSync); };
  journals.onFinish = [&] { finished = true; };
  EXPECT_THROW(t1->Commit(), EzkBaseException);
  EXPECT_FALSE(finished);  // the journal was kept for recovery
  EXPECT_TRUE(t1->Ended());
  EXPECT_EQ(zkLinkGranted, reader->State());
  EXPECT_EQ(0u, static_cast<uint32_t>(table.Portal().WriterId()));
  EXPECT_TRUE(zkFolderNeedsRecovery("/"));
  // The mark is kept per folder, outside this test's objects, so it is removed here to keep it
  // from reaching other tests that use the same folder.
  zkClearFolderRecoveryMark("/");
}

TEST_F(ServerTransactionTest, TablesOfOneNameAreTwoLinks) {
  TzkServerRootTable& a = MakeTable("Same");
  TzkServerRootTable& b = MakeTable("Same");
  auto t = Begin(&s1_);
  TLink* first = nullptr;
  TLink* second = nullptr;
  ASSERT_EQ(0, t->AcquireTableLink(a, true, true, nullptr, first));
  ASSERT_EQ(0, t->AcquireTableLink(b, true, true, nullptr, second));
  EXPECT_NE(first, second);
  EXPECT_EQ(2, t->LinkCount());
  // Links are looked up by the table object and not by its name; a lookup by name would return the
  // same link for both tables.
  EXPECT_EQ(first, t->FindLink(a));
  EXPECT_EQ(second, t->FindLink(b));
}

}  // namespace

namespace {

// The smallest cursor a record lock can be taken for. It reports no session, so the lock is tied
// to the transaction passed along with it.
class TLockCursor : public IzkLockCursor {
 public:
  const IzkLockSession* GetLockSession() const noexcept override { return nullptr; }
};

TEST_F(ServerTransactionTest, TheTransactionEndFreesTheLockContainers) {
  TzkServerRootTable& table = MakeTable("L");
  TLockCursor cursor;
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto t = Begin(&s1_);
    TLink* link = nullptr;
    ASSERT_EQ(0, t->AcquireTableLink(table, true, true, nullptr, link));
    EXPECT_TRUE(t->CanOwnTableLocks());
    ASSERT_TRUE(zkIsLockGranted(table.LockContainer().AcquireRecordLock(t.get(), &cursor, nullptr, true, 7)));
    // Releasing the record lock does not give up the container: the transaction remains its owner,
    // as the next check shows. Only the end of the transaction clears the owner, and the second
    // pass of the loop relies on that.
    EXPECT_TRUE(table.LockContainer().ReleaseRecordLock(&cursor, t.get(), 7));
    EXPECT_EQ(t.get(), table.LockContainer().GetOwningTransaction());
    if (commit) t->Commit();
    else t->Rollback();
    EXPECT_EQ(nullptr, table.LockContainer().GetOwningTransaction());
  }
  // A corrupted or deadlocked level may not own table locks.
  auto t = Begin(&s1_);
  t->MarkCorrupted();
  EXPECT_FALSE(t->CanOwnTableLocks());
}

}  // namespace

namespace {

// Stands in for a session whose description cannot be produced. It throws at exactly the point
// where a conflict text is being put together.
class TFailingSession : public TzkObject, public IzkLockSession {
 public:
  void AddLockConflictDescription(TStringList&) const override { throw EzkBaseException(9473, "out of memory"); }
};

TEST_F(ServerTransactionTest, ALockTextThatCannotBeWrittenDoesNotStopARelease) {
  TzkServerRootTable& table = MakeTable("A");
  TFailingSession failing;
  TzkLockFailureReason reason;  // outlives the links that write it
  // Built directly because Begin accepts only a TLockSession, which this session is not.
  auto holder = std::make_unique<TzkServerTransaction>(manager_, false, false, false, &failing);
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  Ask(*holder, table, false);
  Ask(*t1, table, false);
  TLink* writer = Ask(*t2, table, true, &reason);  // names the last conflict: session one
  ASSERT_EQ(zkLinkWaiting, writer->State());
  // Releasing t1 re-examines the writer, whose text would now name the
  // failing session.
  t1->Rollback();
  EXPECT_TRUE(t1->Ended());
  EXPECT_EQ(zkLinkWaiting, writer->State());
  holder.reset();
  EXPECT_EQ(zkLinkGranted, writer->State());
}

}  // namespace

namespace {

// After a nested rollback the table's BLOB engine forgets what it cached for
// the rolled-back level, so the transaction goes on writing safely.
TEST_F(ServerTransactionTest, BlobsWrittenAfterANestedRollbackAreIntact) {
  // The table is set up by hand because the test needs a BLOB field and a BLOB descriptor in its
  // dictionary.
  tables_.push_back(
      std::make_unique<TzkServerRootTable>(nullptr, zkRootTableMemory, zkAccessReadWrite, zkShareReadWrite, "B",
                                           &manager_));
  TzkServerRootTable& table = *tables_.back();
  auto dict = Dictionary();
  dict->GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlob, 0, 0, false);
  dict->AddBlobDescriptor();
  ASSERT_EQ(0, table.CreateFiles(nullptr, TStringList(), zkTableFileFlags(zkRootTableMemory), *dict, 0));
  ASSERT_NE(nullptr, table.BlobEngine());
  TzkBaseBlobEngine& blobs = *table.BlobEngine();
  auto put = [&](TzkBaseTransaction& t, char fill, uint32_t size) {
    TzkBlobNumber number = 0;
    blobs.CreateBlob(t, number);
    const std::string bytes(size, fill);
    blobs.WriteBlob(t, 0, bytes.data(), size, number);
    return number;
  };
  // Reads without a transaction, so it sees committed blobs only. The stream has to be set back to
  // its start before its contents are copied into the string.
  auto get = [&](TzkBlobNumber number) {
    TzkMemoryStream s;
    EXPECT_EQ(0, blobs.ReadBlob(nullptr, 0, s, nullptr, nullptr, 100000, number));
    std::string text(static_cast<size_t>(s.Size()), '\0');
    s.SetPosition(0);
    s.ReadBuffer(text.data(), s.Size());
    return text;
  };
  auto t = Begin(&s1_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t->AcquireTableLink(table, true, true, nullptr, link));
  const TzkBlobNumber a = put(*t, 'a', 300);
  t->StartLevel();
  // Writes 20 blobs of 700 bytes in the nested level, which the rollback then discards. Anything
  // the engine still remembered about their space could lead the next writes to the wrong place.
  for (int i = 0; i < 20; i++) put(*t, 'x', 700);
  t->Rollback();
  std::vector<TzkBlobNumber> kept;
  // The new blobs are filled with the letters 'c' to 'v', a different one for each, and neither
  // 'a' nor 'x' is among them. A blob that overlaps another or still shows rolled-back bytes
  // therefore fails its comparison.
  for (int i = 0; i < 20; i++) kept.push_back(put(*t, static_cast<char>('c' + i % 20), 700));
  t->Commit();
  EXPECT_EQ(std::string(300, 'a'), get(a));
  for (int i = 0; i < 20; i++) EXPECT_EQ(std::string(700, static_cast<char>('c' + i % 20)), get(kept[static_cast<size_t>(i)]));
}

}  // namespace

// The transaction context: public and internal operations, their codes,
// extender actions 12-14, StartTransactionWith, and a commit through a
// context costing no more syncs than the storage commit alone.
#include <memory>
#include <string>
#include <vector>

#include "zksdServerTestUtils.h"
#include "zksrHeldFlushThread.h"
#include "zksrServerTableTestUtils.h"
#include "zksrServerTransContext.h"
#include "zksrTestTransaction.h"

namespace {

class ServerTransContextTest : public ServerTableTest {
 protected:
  // As a member of the derived fixture it is destroyed before the base fixture's members, so the
  // manager it points to outlives it.
  TzkServerTransContext context_{nullptr, 0, &manager_};
};

// Folds the error code and the level into one value, so a test can compare once: after two starts
// it gives 1. The level starts at -1, so a call that succeeds without setting it does not pass for
// level 0.
TzkErrorCode Level(TzkServerTransContext& c) {
  int32_t level = -1;
  const TzkErrorCode code = c.GetTransactionLevel(level);
  return code ? code : static_cast<TzkErrorCode>(level);
}

// Fetches only the text of the parked error, so call it right after the operation that failed,
// before another one can park its own.
std::string ParkedMessage() {
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  return message;
}

// A missing transaction is reported through the return code, by the level query too, which leaves
// level 0 free to mean the outermost open level.
TEST_F(ServerTransContextTest, WithoutATransactionEveryOperationGives10257) {
  int32_t level = 0;
  EXPECT_EQ(zkErrNoTransaction, context_.Commit());
  EXPECT_EQ(zkErrNoTransaction, context_.Rollback());
  EXPECT_EQ(zkErrNoTransaction, context_.MarkCorrupt());
  EXPECT_EQ(zkErrNoTransaction, context_.GetTransactionLevel(level));
}

// Levels count from 0, so two starts give level 1. Committing level 1 only hands "x" down to level
// 0; the rollback of level 0 then discards it, and a read outside any transaction gives "-".
TEST_F(ServerTransContextTest, NestedStartsCommitAndRollBack) {
  TzkServerRootTable& table = MakeTable("A");
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  EXPECT_EQ(1, Level(context_));
  Write(table, *context_.Transaction(), "DATA", "x");
  EXPECT_EQ(0, context_.Commit());
  EXPECT_EQ(0, Level(context_));
  EXPECT_EQ(0, context_.Rollback());
  EXPECT_EQ(nullptr, context_.Transaction());
  EXPECT_EQ("-", Read(table, nullptr, "DATA"));
}

// The third argument freezes the level. A start inside it opens no real level: the transaction
// stays at 0 while the context reports 1. The inner rollback therefore has no level of its own to
// undo and spoils the frozen one, after which commit and start are refused until the outer
// rollback ends the transaction.
TEST_F(ServerTransContextTest, AFrozenLevelRolledBackInsideCanOnlyBeRolledBack) {
  ASSERT_EQ(0, context_.InternalStartTransaction(false, false, true, false));
  ASSERT_EQ(0, context_.InternalStartTransaction(false, false, false, false));
  EXPECT_EQ(0, context_.Transaction()->CurrentLevel()->LevelNumber());
  EXPECT_EQ(1, Level(context_));
  EXPECT_EQ(0, context_.InternalRollback());
  EXPECT_EQ(zkErrTransactionCorrupt, context_.InternalCommit());
  EXPECT_EQ(zkErrTransactionCorrupt, context_.InternalStartTransaction(false, false, false, false));
  EXPECT_EQ(0, context_.InternalRollback());
  EXPECT_EQ(nullptr, context_.Transaction());
}

// A lock count above zero refuses both ways of ending the level and leaves the transaction open.
// Each IncLockCount needs its DecLockCount, or the level can't be ended through these calls.
TEST_F(ServerTransContextTest, ALevelInUseRefusesCommitAndRollback) {
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  context_.Transaction()->IncLockCount();
  EXPECT_EQ(zkErrReentered, context_.Commit());
  EXPECT_NE(std::string::npos,
            ParkedMessage().find("The current transaction level is in use. Can't commit or rollback"));
  EXPECT_EQ(zkErrReentered, context_.Rollback());
  context_.Transaction()->DecLockCount();
  EXPECT_EQ(0, context_.Commit());
  EXPECT_EQ(nullptr, context_.Transaction());
}

// Corruption bars the commit but not the rollback, and a new transaction can start afterwards.
TEST_F(ServerTransContextTest, MarkCorruptAndClosing) {
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  EXPECT_EQ(0, context_.MarkCorrupt());
  EXPECT_EQ(zkErrTransactionCorrupt, context_.Commit());
  EXPECT_EQ(0, context_.Rollback());
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  // Two levels are open here; closing drops the whole transaction at once, and from then on the
  // context refuses to start another.
  context_.MarkClosing();
  EXPECT_EQ(nullptr, context_.Transaction());
  EXPECT_EQ(zkErrTransactionCorrupt, context_.StartTransaction(false, false));
}

// `answers` maps an action to the code the extender returns for it. A refused action leaves a
// "before" entry without an "after": the start refused with 777 and the commit refused with 778
// each add one line, while the start and the rollback that go through add two.
TEST_F(ServerTransContextTest, ExtenderActions) {
  TJournal journal;  // outlives the context, whose extender writes into it when freed
  TzkServerTransContext context(nullptr, 0, &manager_);
  auto* extender = new TRecExtender(journal, "x", &context);
  extender->answers[zkeaStartTransaction] = 777;
  EXPECT_EQ(777, context.StartTransaction(true, false));
  EXPECT_EQ(nullptr, context.Transaction());
  extender->answers.clear();
  ASSERT_EQ(0, context.StartTransaction(true, false));
  extender->answers[zkeaCommit] = 778;
  EXPECT_EQ(778, context.Commit());
  // A vetoed commit keeps the transaction, so the rollback below still has something to end.
  EXPECT_NE(nullptr, context.Transaction());
  extender->answers[zkeaRollback] = 779;  // a rollback is not vetoed
  EXPECT_EQ(0, context.Rollback());
  EXPECT_EQ(nullptr, context.Transaction());
  const TJournal seen = journal;
  EXPECT_EQ((TJournal{"x 12 before args", "x 12 before args", "x 12 after args", "x 13 before", "x 14 before",
                      "x 14 after"}),
            seen);
}

// A table cursor's exclusive acquisition, as StartTransactionWith uses it.
class TAccessCursor : public TzkFakeCursor, public IzkExclusiveTableAccess {
 public:
  TAccessCursor(TzkAbstractDatabase* database, std::shared_ptr<TzkFakeTable> table, TzkErrorCode answer)
      : TzkFakeCursor(database, std::move(table)), answer_(answer) {}
  // Counts refused attempts as well, so `calls` shows how far the context got through its cursors.
  TzkErrorCode AcquireExclusiveTableAccess() override {
    calls++;
    return answer_;
  }
  int calls = 0;

 private:
  TzkErrorCode answer_;
};

TEST_F(ServerTransContextTest, StartTransactionWithChecksItsCursors) {
  TzkFakeSession session("user");
  TzkServerTransContext context(&session, 0, &manager_);
  TzkFakeDatabase mine(&session, 0, &context);
  TzkFakeDatabase other(&session, 0, nullptr);
  TzkDataDictionary dictionary;
  auto table = mine.AddTable("T", dictionary);
  TAccessCursor foreign(&other, table, 0);
  TAccessCursor good(&mine, table, 0);
  TAccessCursor refusing(&mine, table, zkErrLockTimeout);
  TzkFakeCursor plain(&mine, table);
  {
    TzkAbstractCursor* cursors[] = {&good, &foreign};
    // The third argument is the highest index in the array, not the number of cursors: 1 for two
    // cursors, 0 for one. The foreign cursor stands last, so zero calls on `good` show that the
    // cursors are checked before the first acquisition.
    EXPECT_EQ(zkErrInvalidHandle, context.StartTransactionWith(false, false, 1, cursors));
    EXPECT_EQ(nullptr, context.Transaction());
    EXPECT_EQ(0, good.calls);  // nothing started
  }
  {
    // This cursor belongs to the right database but doesn't implement IzkExclusiveTableAccess,
    // which is enough to refuse it.
    TzkAbstractCursor* cursors[] = {&plain};
    EXPECT_EQ(zkErrInvalidHandle, context.StartTransactionWith(false, false, 0, cursors));
    EXPECT_EQ(nullptr, context.Transaction());
  }
  {
    // `good` stands on both sides of the refusing cursor: one call means the third entry was not
    // reached. The failed acquisition also leaves no transaction behind.
    TzkAbstractCursor* cursors[] = {&good, &refusing, &good};
    EXPECT_EQ(zkErrLockTimeout, context.StartTransactionWith(false, false, 2, cursors));
    EXPECT_EQ(nullptr, context.Transaction());
    EXPECT_EQ(1, good.calls);  // the first failure stops
  }
  {
    TzkAbstractCursor* cursors[] = {&good};
    EXPECT_EQ(0, context.StartTransactionWith(false, false, 0, cursors));
    EXPECT_NE(nullptr, context.Transaction());
    EXPECT_EQ(0, context.Rollback());
  }
}

class TRecordLockCursor : public IzkLockCursor {
 public:
  const IzkLockSession* GetLockSession() const noexcept override { return nullptr; }
};

// The context's transactions hand the link map's room on: an ended one
// gives it back emptied, and the next takes it. One freed with links left
// (a forced end) keeps its map, through which its destructor ends the
// transaction in each linked table's lock container.
TEST_F(ServerTransContextTest, TheLinkMapsRoomPassesOnOnlyFromAnEndedTransaction) {
  TzkServerRootTable& a = MakeTable("A");
  TzkServerRootTable& b = MakeTable("B");
  // Passed by reference to each transaction below and declared outside their scopes, so it can
  // carry the capacity from one to the next.
  std::vector<TzkServerTransaction::TzkLinkEntry> room;
  using TOwned = TzkServerTransContextOwnedTransaction;
  {
    TOwned t(context_, manager_, false, false, nullptr, nullptr, nullptr, room);
    for (TzkServerRootTable* table : {&a, &b}) {
      TzkServerTransactionLevelTableLink* link = nullptr;
      ASSERT_EQ(0, t.AcquireTableLink(*table, false, true, nullptr, link));
    }
    t.Commit();
    EXPECT_TRUE(t.Ended());
  }
  EXPECT_TRUE(room.empty());
  EXPECT_GE(room.capacity(), 2u);
  TRecordLockCursor cursor;
  {
    TOwned t(context_, manager_, false, false, nullptr, nullptr, nullptr, room);
    // The constructor has taken the room over, capacity included, so nothing is left here while
    // the transaction lives.
    EXPECT_EQ(0u, room.capacity());
    TzkServerTransactionLevelTableLink* link = nullptr;
    ASSERT_EQ(0, t.AcquireTableLink(a, true, true, nullptr, link));
    ASSERT_TRUE(zkIsLockGranted(a.LockContainer().AcquireRecordLock(&t, &cursor, nullptr, true, 7)));
    // Giving the record lock back doesn't end the transaction's hold on the table: it still owns
    // the lock container and keeps its link, which the destructor must then clear.
    EXPECT_TRUE(a.LockContainer().ReleaseRecordLock(&cursor, &t, 7));
    ASSERT_EQ(&t, a.LockContainer().GetOwningTransaction());
    EXPECT_EQ(1, t.LinkCount());
  }
  EXPECT_EQ(nullptr, a.LockContainer().GetOwningTransaction());
  EXPECT_FALSE(a.HasLinks());
  EXPECT_EQ(0u, room.capacity());
  // The next takes an empty map all the same.
  TOwned t(context_, manager_, false, false, nullptr, nullptr, nullptr, room);
  EXPECT_EQ(0, t.LinkCount());
  t.Rollback();
}

TEST_F(ServerTransContextTest, ADiskCommitSyncsAsOftenAsTheStorageCommitAlone) {
  TzkHeldFlushThread held;  // the syncs are counted exactly
  TJournalMgr journals(manager_, "/");
  TzkServerRootTable& table = MakeTable("D", zkRootTableDisk, &journals);
  uint64_t storageSyncs = 0;
  {
    TzkTestTransaction t(manager_);
    Write(table, t, "DATA", "storage");
    // Set after the write and right before the commit, here and in the second half, so both counts
    // cover the same span.
    fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
    t.Commit();
    storageSyncs = fs_.OperationCount();
  }
  ASSERT_EQ(0, context_.StartTransaction(false, false));
  TzkServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(0, context_.Transaction()->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *context_.Transaction(), "DATA", "context");
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
  ASSERT_EQ(0, context_.Commit());
  // Without this, two counts of zero would satisfy the comparison below.
  EXPECT_GT(storageSyncs, 0u);
  EXPECT_EQ(storageSyncs, fs_.OperationCount());
  EXPECT_EQ("context", Read(table, nullptr, "DATA"));
}

}  // namespace

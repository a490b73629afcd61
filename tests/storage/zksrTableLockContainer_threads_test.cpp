#include "zksrTableLockContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllSysUtils.h"

namespace {

class TestSession : public IzkLockSession {
 public:
  explicit TestSession(std::string user) : user_(std::move(user)) {}
  void AddLockConflictDescription(TStringList& lines) const override {
    lines.Add("User: " + user_);
    lines.Add("Connection: local");
  }

 private:
  std::string user_;
};

class TestCursor : public IzkLockCursor {
 public:
  explicit TestCursor(const IzkLockSession* session) : session_(session) {}
  const IzkLockSession* GetLockSession() const noexcept override { return session_; }

 private:
  const IzkLockSession* session_;
};

class TestTransaction : public IzkLockTransaction {
 public:
  explicit TestTransaction(const IzkLockSession* session) : session_(session) {}
  const IzkLockSession* GetLockSession() const noexcept override { return session_; }
  bool CanOwnTableLocks() const noexcept override { return sound; }
  bool sound = true;

 private:
  const IzkLockSession* session_;
};

// Verdicts never rest on how long a call took: a request that must be woken
// has a deadline far beyond any scheduling delay, and the container counts
// the waits that ran out, so "woken before its deadline" is a count of 0.
// The deadline and the waits below only bound a test whose wake got lost.
constexpr uint32_t kWokenDeadlineMs = 60000;
constexpr auto kFinishBound = std::chrono::seconds(90);

// Polls `pred` until it holds; false after 60 s (a failure bound).
template <class Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The outcome of a request run on its own thread.
struct Outcome {
  TzkLockResult result;
  bool sameSession;
};

// Runs `request` on a new thread whose deadline is `timeoutMs` from now;
// the thread always ends by its deadline, so no test can hang on it.
template <class Request>
std::future<Outcome> RunWithDeadline(uint32_t timeoutMs, Request request) {
  return std::async(std::launch::async, [timeoutMs, request] {
    zkSetTimeout(timeoutMs, true);
    TzkLockFailureReason reason;
    const TzkLockResult r = request(reason);
    return Outcome{r, reason.SameSession()};
  });
}

// A container that counts its waits and the waits that ran out, and lets a
// thread run a step of its own between its evaluation and its wait: once,
// on the thread's next wait; when the step returns false the wait reports
// a time-out without waiting (not counted as one that ran out).
class HookedContainer : public TzkTableLockContainer {
 public:
  static thread_local std::function<bool()> beforeWait;

  int Waits() const noexcept { return waits_.load(); }
  int RanOut() const noexcept { return ranOut_.load(); }

 protected:
  bool WaitForWake(TzkWaitingLockRequest& request) override {
    if (beforeWait) {
      const std::function<bool()> step = std::exchange(beforeWait, nullptr);
      if (!step()) return false;
    }
    ++waits_;
    const bool woken = TzkTableLockContainer::WaitForWake(request);
    if (!woken) ++ranOut_;
    return woken;
  }

 private:
  std::atomic<int> waits_{0};
  std::atomic<int> ranOut_{0};
};
thread_local std::function<bool()> HookedContainer::beforeWait;

// Three sessions, two cursors in the first, one each in the others.
struct Fixture {
  TestSession s1{"alice"}, s2{"bob"}, s3{"carol"};
  TestCursor a{&s1}, a2{&s1}, b{&s2}, c{&s3};
  TestTransaction x{&s2}, y{&s3};
};

// ---- The conflict matrix ------------------------------------------------

enum class Op { Read, Write, Record, OwnBy };
// Cursors: 0 = a (session 1), 1 = a2 (session 1), 2 = b (session 2),
// 3 = c (session 3). Transactions: 0 none, 1 = x, 2 = y.
struct Step {
  Op op;
  int cursor;
  int64_t ref = 0;
  int txn = 0;
};
struct MatrixCase {
  const char* name;
  std::vector<Step> setup;  // each must be granted
  Step request;
  TzkLockResult expected;
};

TEST(TableLockContainer, ConflictMatrix) {
  const int64_t pseudoA = zkMakePseudoRecordRef(1), pseudoB = zkMakePseudoRecordRef(2);
  const MatrixCase cases[] = {
      // Read lock: transaction, then any record lock, then the write lock.
      {"read: free", {}, {Op::Read, 0}, lrGrantedNew},
      {"read: again", {{Op::Read, 0}}, {Op::Read, 0}, lrGrantedExisting},
      {"read: beside other reads", {{Op::Read, 2}, {Op::Read, 3}}, {Op::Read, 0}, lrGrantedNew},
      {"read: own write lock", {{Op::Write, 0}}, {Op::Read, 0}, lrGrantedNew},
      {"read: other write lock", {{Op::Write, 2}}, {Op::Read, 0}, lrConflictCursorWriteLock},
      {"read: own record lock", {{Op::Record, 0, 5}}, {Op::Read, 0}, lrConflictCursorRecordLockSingle},
      {"read: two record locks", {{Op::Record, 0, 5}, {Op::Record, 2, 6}}, {Op::Read, 3},
       lrConflictCursorRecordLockMultiple},
      {"read: record before write", {{Op::Write, 2}, {Op::Record, 2, 5}}, {Op::Read, 0},
       lrConflictCursorRecordLockSingle},
      {"read: owned by other txn", {{Op::OwnBy, 2, 0, 1}}, {Op::Read, 0}, lrConflictTransaction},
      {"read: txn before records", {{Op::OwnBy, 2, 0, 1}, {Op::Record, 2, 9, 1}}, {Op::Read, 0, 0, 2},
       lrConflictTransaction},
      {"read: owning txn", {{Op::OwnBy, 2, 0, 1}}, {Op::Read, 0, 0, 1}, lrGrantedNew},
      // Record lock: write lock, then any read lock, then the record, then the transaction.
      {"record: free", {}, {Op::Record, 0, 5}, lrGrantedNew},
      {"record: again does not count", {{Op::Record, 0, 5}}, {Op::Record, 0, 5}, lrGrantedExisting},
      {"record: other record", {{Op::Record, 2, 6}}, {Op::Record, 0, 5}, lrGrantedNew},
      {"record: same record other cursor", {{Op::Record, 2, 5}}, {Op::Record, 0, 5},
       lrConflictCursorRecordLockSingle},
      {"record: own read lock", {{Op::Read, 0}}, {Op::Record, 0, 5}, lrConflictCursorReadLockSingle},
      {"record: two read locks", {{Op::Read, 0}, {Op::Read, 2}}, {Op::Record, 3, 5},
       lrConflictCursorReadLockMultiple},
      {"record: own write lock", {{Op::Write, 0}}, {Op::Record, 0, 5}, lrGrantedNew},
      {"record: other write lock", {{Op::Write, 2}}, {Op::Record, 0, 5}, lrConflictCursorWriteLock},
      {"record: write before read", {{Op::Read, 2}, {Op::Write, 2}}, {Op::Record, 0, 5},
       lrConflictCursorWriteLock},
      {"record: owned by other txn", {{Op::OwnBy, 2, 0, 1}}, {Op::Record, 0, 5}, lrConflictTransaction},
      {"record: record before txn", {{Op::Record, 2, 5}, {Op::OwnBy, 3, 0, 1}}, {Op::Record, 0, 5, 2},
       lrConflictCursorRecordLockSingle},
      {"record: owning txn", {{Op::OwnBy, 2, 0, 1}}, {Op::Record, 0, 5, 1}, lrGrantedNew},
      {"record: pseudo refs of two cursors", {{Op::Record, 0, pseudoA}}, {Op::Record, 2, pseudoB}, lrGrantedNew},
      {"record: pseudo ref against a read lock", {{Op::Read, 3}}, {Op::Record, 0, pseudoA},
       lrConflictCursorReadLockSingle},
      // Write lock: transaction, write lock, other read locks, other record locks.
      {"write: free", {}, {Op::Write, 0}, lrGrantedNew},
      {"write: again", {{Op::Write, 0}}, {Op::Write, 0}, lrGrantedExisting},
      {"write: other write", {{Op::Write, 2}}, {Op::Write, 0}, lrConflictCursorWriteLock},
      {"write: only own read", {{Op::Read, 0}}, {Op::Write, 0}, lrGrantedNew},
      {"write: one other read", {{Op::Read, 0}, {Op::Read, 2}}, {Op::Write, 0}, lrConflictCursorReadLockSingle},
      {"write: two other reads", {{Op::Read, 2}, {Op::Read, 3}}, {Op::Write, 0}, lrConflictCursorReadLockMultiple},
      {"write: own records", {{Op::Record, 0, 5}, {Op::Record, 0, 6}}, {Op::Write, 0}, lrGrantedNew},
      {"write: one other record", {{Op::Record, 0, 5}, {Op::Record, 2, 6}}, {Op::Write, 0},
       lrConflictCursorRecordLockSingle},
      {"write: two records of one cursor", {{Op::Record, 2, 5}, {Op::Record, 2, 6}}, {Op::Write, 0},
       lrConflictCursorRecordLockMultiple},
      {"write: owned by other txn", {{Op::OwnBy, 2, 0, 1}}, {Op::Write, 0, 0, 2}, lrConflictTransaction},
      {"write: txn before write", {{Op::Write, 2}, {Op::OwnBy, 2, 0, 1}}, {Op::Write, 0}, lrConflictTransaction},
      {"write: pseudo ref blocks another cursor", {{Op::Record, 2, pseudoB}}, {Op::Write, 0},
       lrConflictCursorRecordLockSingle},
  };
  for (const MatrixCase& mc : cases) {
    SCOPED_TRACE(mc.name);
    Fixture f;
    const IzkLockCursor* cursors[] = {&f.a, &f.a2, &f.b, &f.c};
    const IzkLockTransaction* txns[] = {nullptr, &f.x, &f.y};
    TzkTableLockContainer locks;
    auto run = [&](const Step& s) {
      const IzkLockCursor* cur = cursors[s.cursor];
      const IzkLockTransaction* t = txns[s.txn];
      switch (s.op) {
        case Op::Read: return locks.AcquireReadLock(t, cur, nullptr, true);
        case Op::Write: return locks.AcquireWriteLock(t, cur, nullptr, true);
        case Op::Record: return locks.AcquireRecordLock(t, cur, nullptr, true, s.ref);
        case Op::OwnBy: {
          // A record lock released inside the transaction makes it the owner.
          const int64_t ref = 1000 + s.cursor;
          const TzkLockResult r = locks.AcquireRecordLock(t, cur, nullptr, true, ref);
          EXPECT_TRUE(locks.ReleaseRecordLock(cur, t, ref));
          return r;
        }
      }
      return lrConflictUnknown;
    };
    for (const Step& s : mc.setup) ASSERT_TRUE(zkIsLockGranted(run(s)));
    EXPECT_EQ(mc.expected, run(mc.request));
    EXPECT_EQ(0, locks.GetWaitingCount());
  }
}

// ---- Nesting, releases and states ---------------------------------------

TEST(TableLockContainer, NestingReleasesAndStates) {
  Fixture f;
  TzkTableLockContainer locks;
  // Write lock nests: two acquisitions need two releases.
  EXPECT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.a, nullptr, true));
  EXPECT_EQ(lrGrantedExisting, locks.AcquireWriteLock(nullptr, &f.a, nullptr, true));
  EXPECT_FALSE(locks.ReleaseWriteLock(&f.b));
  EXPECT_TRUE(locks.ReleaseWriteLock(&f.a));
  EXPECT_EQ(1, locks.GetWriteLockState(&f.a));
  EXPECT_EQ(2, locks.GetWriteLockState(&f.b));
  EXPECT_TRUE(locks.ReleaseWriteLock(&f.a));
  EXPECT_EQ(0, locks.GetWriteLockState(&f.a));
  EXPECT_FALSE(locks.ReleaseWriteLock(&f.a));

  // Read locks nest per cursor.
  EXPECT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &f.a, nullptr, true));
  EXPECT_EQ(lrGrantedExisting, locks.AcquireReadLock(nullptr, &f.a, nullptr, true));
  EXPECT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &f.b, nullptr, true));
  EXPECT_EQ(1, locks.GetReadLockState(&f.a));
  EXPECT_EQ(2, locks.GetReadLockState(&f.c));
  EXPECT_TRUE(locks.ReleaseReadLock(&f.a));
  EXPECT_EQ(1, locks.GetReadLockState(&f.a));
  EXPECT_TRUE(locks.ReleaseReadLock(&f.a));
  EXPECT_EQ(2, locks.GetReadLockState(&f.a));
  EXPECT_FALSE(locks.ReleaseReadLock(&f.a));
  locks.ReleaseAllTableLocks(&f.b);
  EXPECT_EQ(0, locks.GetReadLockState(&f.a));

  // Record locks do not nest, sort by signed reference, and are removed
  // per record or per cursor keeping the others.
  const int64_t refs[] = {5, -3, zkMakePseudoRecordRef(7), 0x100000001LL, 0};
  for (int64_t r : refs) EXPECT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, &f.a, nullptr, true, r));
  EXPECT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, &f.b, nullptr, true, 4));
  EXPECT_EQ(lrGrantedExisting, locks.AcquireRecordLock(nullptr, &f.a, nullptr, true, 5));
  for (int64_t r : refs) {
    EXPECT_EQ(1, locks.GetRecordLockState(&f.a, r)) << r;
    EXPECT_EQ(2, locks.GetRecordLockState(&f.b, r)) << r;
  }
  EXPECT_EQ(0, locks.GetRecordLockState(&f.a, 6));
  EXPECT_FALSE(locks.ReleaseRecordLock(&f.b, nullptr, 5));  // not b's
  EXPECT_TRUE(locks.ReleaseRecordLock(&f.a, nullptr, 5));   // one release frees it
  EXPECT_EQ(0, locks.GetRecordLockState(&f.a, 5));
  EXPECT_FALSE(locks.ReleaseRecordLock(&f.a, nullptr, 5));
  locks.ReleaseRecordLocks(&f.a);
  EXPECT_EQ(2, locks.GetRecordLockState(&f.a, 4));
  for (int64_t r : refs) EXPECT_EQ(0, locks.GetRecordLockState(&f.a, r)) << r;

  // A cursor's every lock goes with ReleaseCursorLocks.
  EXPECT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.b, nullptr, true));
  locks.ReleaseCursorLocks(&f.b);
  EXPECT_EQ(0, locks.GetWriteLockState(&f.b));
  EXPECT_EQ(0, locks.GetRecordLockState(&f.b, 4));
  EXPECT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &f.c, nullptr, true));
}

// ReleaseCursorLocks returns without the gate while the container holds no
// lock at all: every grant of a new entry must note that a lock is held,
// and a release must note "none left" only when none is, whichever lock
// kind is left and whichever release let the other one go.
TEST(TableLockContainer, CursorLocksGoAfterOtherLocksCameAndWent) {
  enum class Kind { Read, Write, Record };
  enum class Let { Read, Write, Record, Records, AllTable, Cursor };
  struct Case {
    const char* name;
    Kind aKind;
    int aTimes;        // a's takes (nesting; record locks: distinct records)
    Kind bKind;
    Let bLets;         // how b lets its lock go
    bool bBeforeA;     // b takes and lets go before a takes, else while a holds
  };
  const Case cases[] = {
      {"read, nested, after another read went", Kind::Read, 2, Kind::Read, Let::Read, true},
      {"read beside a read let go by one level", Kind::Read, 1, Kind::Read, Let::Read, false},
      {"read beside a read let go with the table locks", Kind::Read, 1, Kind::Read, Let::AllTable, false},
      {"read beside a read let go with the cursor", Kind::Read, 2, Kind::Read, Let::Cursor, false},
      {"write after a read went", Kind::Write, 1, Kind::Read, Let::Read, true},
      {"write, nested, after a write went", Kind::Write, 2, Kind::Write, Let::Write, true},
      {"write after a record went", Kind::Write, 1, Kind::Record, Let::Record, true},
      {"records after a write went with the table locks", Kind::Record, 2, Kind::Write, Let::AllTable, true},
      {"record beside a record let go by itself", Kind::Record, 1, Kind::Record, Let::Record, false},
      {"records beside records let go together", Kind::Record, 2, Kind::Record, Let::Records, false},
      {"record beside a record let go with the cursor", Kind::Record, 1, Kind::Record, Let::Cursor, false},
      {"record after a read went with the cursor", Kind::Record, 1, Kind::Read, Let::Cursor, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TzkTableLockContainer locks;
    // a's records are 1.., b's 100..
    auto take = [&locks](const IzkLockCursor* cursor, Kind kind, int64_t record) {
      switch (kind) {
        case Kind::Read: return locks.AcquireReadLock(nullptr, cursor, nullptr, true);
        case Kind::Write: return locks.AcquireWriteLock(nullptr, cursor, nullptr, true);
        case Kind::Record: return locks.AcquireRecordLock(nullptr, cursor, nullptr, true, record);
      }
      return lrConflictTransaction;
    };
    auto bTakesAndLetsGo = [&] {
      ASSERT_TRUE(zkIsLockGranted(take(&f.b, c.bKind, 100)));
      switch (c.bLets) {
        case Let::Read: EXPECT_TRUE(locks.ReleaseReadLock(&f.b)); break;
        case Let::Write: EXPECT_TRUE(locks.ReleaseWriteLock(&f.b)); break;
        case Let::Record: EXPECT_TRUE(locks.ReleaseRecordLock(&f.b, nullptr, 100)); break;
        case Let::Records: locks.ReleaseRecordLocks(&f.b); break;
        case Let::AllTable: locks.ReleaseAllTableLocks(&f.b); break;
        case Let::Cursor: locks.ReleaseCursorLocks(&f.b); break;
      }
    };
    if (c.bBeforeA) bTakesAndLetsGo();
    for (int i = 0; i < c.aTimes; ++i) ASSERT_TRUE(zkIsLockGranted(take(&f.a, c.aKind, 1 + i)));
    if (!c.bBeforeA) bTakesAndLetsGo();
    EXPECT_EQ(0, locks.GetRecordLockState(&f.a, 100));
    locks.ReleaseCursorLocks(&f.a);
    EXPECT_EQ(0, locks.GetReadLockState(&f.a));
    EXPECT_EQ(0, locks.GetWriteLockState(&f.a));
    for (int i = 0; i < c.aTimes; ++i) EXPECT_EQ(0, locks.GetRecordLockState(&f.a, 1 + i));
    // Everything free: another session's cursor gets the write lock.
    EXPECT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.c, nullptr, true));
    locks.ReleaseCursorLocks(&f.c);
    EXPECT_EQ(0, locks.GetWriteLockState(&f.c));
  }
}

TEST(TableLockContainer, TransactionOwnership) {
  Fixture f;
  TzkTableLockContainer locks;
  // Releasing without a transaction, or in a deadlocked/corrupted level,
  // makes nobody the owner.
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, 1));
  EXPECT_TRUE(locks.ReleaseRecordLock(&f.b, nullptr, 1));
  EXPECT_EQ(nullptr, locks.GetOwningTransaction());
  f.x.sound = false;
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, 1));
  EXPECT_TRUE(locks.ReleaseRecordLock(&f.b, &f.x, 1));
  EXPECT_EQ(nullptr, locks.GetOwningTransaction());
  f.x.sound = true;

  // Ownership starts with a release inside the transaction, even when the
  // cursor held no lock on that record.
  EXPECT_FALSE(locks.ReleaseRecordLock(&f.b, &f.x, 42));
  EXPECT_EQ(&f.x, locks.GetOwningTransaction());
  EXPECT_EQ(lrConflictTransaction, locks.AcquireReadLock(&f.y, &f.c, nullptr, true));
  EXPECT_EQ(lrConflictTransaction, locks.AcquireWriteLock(nullptr, &f.c, nullptr, true));
  EXPECT_EQ(lrConflictTransaction, locks.AcquireRecordLock(&f.y, &f.c, nullptr, true, 2));
  EXPECT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, 2));
  // Another transaction cannot become the owner meanwhile; the state stays.
  EXPECT_THROW(locks.ReleaseRecordLock(&f.c, &f.y, 2), EAssertionFailed);
  EXPECT_EQ(&f.x, locks.GetOwningTransaction());
  EXPECT_EQ(1, locks.GetRecordLockState(&f.b, 2));

  locks.EndTransaction(&f.y);  // not the owner: nothing happens
  EXPECT_EQ(&f.x, locks.GetOwningTransaction());
  locks.EndTransaction(&f.x);
  EXPECT_EQ(nullptr, locks.GetOwningTransaction());
  locks.ReleaseCursorLocks(&f.b);
  EXPECT_EQ(lrGrantedNew, locks.AcquireWriteLock(&f.y, &f.c, nullptr, true));
}

// A pseudo record lock is answered as a record lock would be; only under
// the transaction that owns the table is it left untaken (nothing to
// release), and a refusal there reads as the taken path's.
TEST(TableLockContainer, PseudoLockOfTheOwningTransactionIsAnsweredNotTaken) {
  const int64_t pseudoB = zkMakePseudoRecordRef(2);
  enum class Held { None, OtherRead, OwnRead, OtherWrite, OwnWrite, OwnPseudo, OtherRecord };
  struct Case {
    const char* name;
    bool owned;  // x owns the table before the request
    Held held;
    TzkLockResult expected;
    bool taken;
  };
  const Case cases[] = {
      {"owned, free", true, Held::None, lrGrantedNew, false},
      {"owned, another cursor's read lock", true, Held::OtherRead, lrConflictCursorReadLockSingle, false},
      {"owned, the cursor's own read lock", true, Held::OwnRead, lrConflictCursorReadLockSingle, false},
      {"owned, another cursor's write lock", true, Held::OtherWrite, lrConflictCursorWriteLock, false},
      {"owned, the cursor's own write lock", true, Held::OwnWrite, lrGrantedNew, false},
      {"owned, held already", true, Held::OwnPseudo, lrGrantedExisting, false},
      {"owned, another record locked", true, Held::OtherRecord, lrGrantedNew, false},
      {"not owned, free", false, Held::None, lrGrantedNew, true},
      {"not owned, another cursor's read lock", false, Held::OtherRead, lrConflictCursorReadLockSingle, false},
      {"not owned, held already", false, Held::OwnPseudo, lrGrantedExisting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TzkTableLockContainer locks;
    // x (cursor b) owns the table; a2 of another session reads, writes or
    // locks a record where the case says so, each taken before the
    // ownership (x's locks exclude them afterwards).
    switch (c.held) {
      case Held::None: break;
      case Held::OtherRead: ASSERT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &f.a2, nullptr, true)); break;
      case Held::OwnRead: ASSERT_EQ(lrGrantedNew, locks.AcquireReadLock(&f.x, &f.b, nullptr, true)); break;
      case Held::OtherWrite: ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.a2, nullptr, true)); break;
      case Held::OwnWrite: ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(&f.x, &f.b, nullptr, true)); break;
      case Held::OwnPseudo: ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, pseudoB)); break;
      case Held::OtherRecord: ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, 7)); break;
    }
    if (c.owned) {
      EXPECT_FALSE(locks.ReleaseRecordLock(&f.b, &f.x, 42));
      ASSERT_EQ(&f.x, locks.GetOwningTransaction());
    }
    TzkLockFailureReason reason;
    bool taken = !c.taken;
    EXPECT_EQ(c.expected, locks.AcquirePseudoRecordLock(&f.x, &f.b, &reason, pseudoB, taken));
    EXPECT_EQ(c.taken, taken);
    // Taken or held already: the cursor holds it; answered only: nobody does.
    const bool holds = c.taken || c.held == Held::OwnPseudo;
    EXPECT_EQ(holds ? 1 : 0, locks.GetRecordLockState(&f.b, pseudoB));
    if (zkIsLockGranted(c.expected)) {
      EXPECT_EQ(0, reason.Count());
    } else {
      // The text the same request gives through AcquireRecordLock.
      TzkLockFailureReason direct;
      EXPECT_EQ(c.expected, locks.AcquireRecordLock(&f.x, &f.b, &direct, true, pseudoB));
      EXPECT_EQ(direct.Text(), reason.Text());
      EXPECT_GT(reason.Count(), 0);
    }
    EXPECT_EQ(c.owned ? &f.x : nullptr, locks.GetOwningTransaction());
    // Whatever was answered, another transaction's request is refused while
    // x owns the table, and nothing waits.
    if (c.owned) {
      EXPECT_EQ(lrConflictTransaction, locks.AcquireReadLock(&f.y, &f.c, nullptr, true));
    }
    EXPECT_EQ(0, locks.GetWaitingCount());
    if (taken) {
      EXPECT_TRUE(locks.ReleaseRecordLock(&f.b, &f.x, pseudoB));
    }
  }
}

// ---- Failure reasons ----------------------------------------------------

TEST(TableLockContainer, FailureReasonTexts) {
  Fixture f;
  TestCursor lost(nullptr);  // a cursor without a session
  TzkTableLockContainer locks;
  const std::string head = "The requested content ";
  auto segments = [](std::string_view request, std::string_view result) {
    return zkMakeInfoSegment("LockError.Type", "content") + zkMakeInfoSegment("LockError.Request", request) +
           zkMakeInfoSegment("LockError.Result", result);
  };

  // Another session: its own description follows.
  ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.b, nullptr, true));
  TzkLockFailureReason reason;
  reason.Add("stale line");
  reason.SetSameSession(true);
  EXPECT_EQ(lrConflictCursorWriteLock, locks.AcquireReadLock(nullptr, &f.a, &reason, true));
  const std::vector<std::string> other = {
      head + "read lock could not be granted due to a write lock conflict." +
          segments("lrtReadLock", "lrConflictCursorWriteLock"),
      "", "The conflict occured with the following session:", "User: bob", "Connection: local"};
  EXPECT_EQ(other, std::vector<std::string>(reason.begin(), reason.end()));
  EXPECT_FALSE(reason.SameSession());
  locks.ReleaseCursorLocks(&f.b);

  // Multiple conflicts, same session.
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, &f.a, nullptr, true, 1));
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, &f.a2, nullptr, true, 2));
  EXPECT_EQ(lrConflictCursorRecordLockMultiple, locks.AcquireReadLock(nullptr, &f.a2, &reason, false));
  const std::vector<std::string> same = {
      head + "read lock could not be granted due to multiple record lock conflicts." +
          segments("lrtReadLock", "lrConflictCursorRecordLockMultiple"),
      "", zkMakeInfoSegment("LockError.SameSession", "1")};
  EXPECT_EQ(same, std::vector<std::string>(reason.begin(), reason.end()));
  EXPECT_TRUE(reason.SameSession());
  locks.ReleaseCursorLocks(&f.a);
  locks.ReleaseCursorLocks(&f.a2);

  // A conflicting cursor without a session.
  ASSERT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &lost, nullptr, true));
  EXPECT_EQ(lrConflictCursorReadLockSingle, locks.AcquireWriteLock(nullptr, &f.c, &reason, true));
  const std::vector<std::string> unknown = {
      head + "write lock could not be granted due to a read lock conflict." +
          segments("lrtWriteLock", "lrConflictCursorReadLockSingle"),
      "", "The conflict occured with an unknown session." + zkMakeInfoSegment("LockError.UnknownSession", "1")};
  EXPECT_EQ(unknown, std::vector<std::string>(reason.begin(), reason.end()));
  locks.ReleaseCursorLocks(&lost);

  // Result 8 names the owning transaction's session.
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, 3));
  ASSERT_TRUE(locks.ReleaseRecordLock(&f.b, &f.x, 3));
  EXPECT_EQ(lrConflictTransaction, locks.AcquireRecordLock(&f.y, &f.c, &reason, true, 4));
  EXPECT_EQ(head + "record lock could not be granted due to a transaction conflict." +
                segments("lrtRecordLock", "lrConflictTransaction"),
            reason[0]);
  EXPECT_EQ("User: bob", reason[3]);
  // A cursor of the owning transaction's session refuses at once as its own.
  EXPECT_EQ(lrConflictTransaction, locks.AcquireReadLock(&f.y, &f.b, &reason, false));
  EXPECT_TRUE(reason.SameSession());

  // A grant leaves the reason alone.
  reason.Clear();
  EXPECT_EQ(lrGrantedNew, locks.AcquireReadLock(&f.x, &f.c, &reason, true));
  EXPECT_EQ(0, reason.Count());
  locks.EndTransaction(&f.x);
}

// ---- Waiting ----------------------------------------------------------------

TEST(TableLockContainer, NeverWaitsWithinOneSessionOrWithoutDeadline) {
  Fixture f;
  HookedContainer locks;
  ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.a, nullptr, true));
  // Same session, long deadline: refused without a wait.
  auto same = RunWithDeadline(kWokenDeadlineMs, [&](TzkLockFailureReason& r) {
    return locks.AcquireRecordLock(nullptr, &f.a2, &r, false, 1);
  });
  ASSERT_EQ(std::future_status::ready, same.wait_for(kFinishBound));
  const Outcome o = same.get();
  EXPECT_EQ(lrConflictCursorWriteLock, o.result);
  EXPECT_TRUE(o.sameSession);
  EXPECT_EQ(0, locks.Waits());
  // Another session without a deadline: its wait has no time to run, so it
  // is refused at once (a wait without limit would hang the thread).
  auto nodeadline = RunWithDeadline(0, [&](TzkLockFailureReason& r) {
    return locks.AcquireReadLock(nullptr, &f.b, &r, false);
  });
  ASSERT_EQ(std::future_status::ready, nodeadline.wait_for(kFinishBound));
  const Outcome n = nodeadline.get();
  EXPECT_EQ(lrConflictCursorWriteLock, n.result);
  EXPECT_FALSE(n.sameSession);
  EXPECT_EQ(1, locks.RanOut());
  EXPECT_EQ(0, locks.GetWaitingCount());
}

// Every kind of release wakes a waiter, which gets its lock long before its
// deadline.
TEST(TableLockContainer, ReleaseWakesWaiterBeforeDeadline) {
  struct Case {
    const char* name;
    std::function<void(TzkTableLockContainer&, Fixture&)> hold;
    std::function<TzkLockResult(TzkTableLockContainer&, Fixture&, TzkLockFailureReason&)> request;
    std::function<void(TzkTableLockContainer&, Fixture&)> release;
  };
  const Case cases[] = {
      {"write lock",
       [](auto& l, auto& f) { l.AcquireWriteLock(nullptr, &f.a, nullptr, true); },
       [](auto& l, auto& f, auto& r) { return l.AcquireWriteLock(nullptr, &f.b, &r, false); },
       [](auto& l, auto& f) { l.ReleaseWriteLock(&f.a); }},
      {"read lock",
       [](auto& l, auto& f) { l.AcquireReadLock(nullptr, &f.a, nullptr, true); },
       [](auto& l, auto& f, auto& r) { return l.AcquireWriteLock(nullptr, &f.b, &r, false); },
       [](auto& l, auto& f) { l.ReleaseReadLock(&f.a); }},
      {"record lock",
       [](auto& l, auto& f) { l.AcquireRecordLock(nullptr, &f.a, nullptr, true, 7); },
       [](auto& l, auto& f, auto& r) { return l.AcquireReadLock(nullptr, &f.b, &r, false); },
       [](auto& l, auto& f) { l.ReleaseRecordLock(&f.a, nullptr, 7); }},
      {"record locks",
       [](auto& l, auto& f) {
         l.AcquireRecordLock(nullptr, &f.a, nullptr, true, 7);
         l.AcquireRecordLock(nullptr, &f.a, nullptr, true, 8);
       },
       [](auto& l, auto& f, auto& r) { return l.AcquireWriteLock(nullptr, &f.b, &r, false); },
       [](auto& l, auto& f) { l.ReleaseRecordLocks(&f.a); }},
      {"all table locks",
       [](auto& l, auto& f) {
         l.AcquireReadLock(nullptr, &f.a, nullptr, true);
         l.AcquireReadLock(nullptr, &f.a, nullptr, true);
         l.AcquireWriteLock(nullptr, &f.a, nullptr, true);
       },
       [](auto& l, auto& f, auto& r) { return l.AcquireRecordLock(nullptr, &f.b, &r, false, 1); },
       [](auto& l, auto& f) { l.ReleaseAllTableLocks(&f.a); }},
      {"cursor locks",
       [](auto& l, auto& f) {
         l.AcquireWriteLock(nullptr, &f.a, nullptr, true);
         l.AcquireRecordLock(nullptr, &f.a, nullptr, true, 1);
       },
       [](auto& l, auto& f, auto& r) { return l.AcquireReadLock(nullptr, &f.b, &r, false); },
       [](auto& l, auto& f) { l.ReleaseCursorLocks(&f.a); }},
      {"end of transaction",
       [](auto& l, auto& f) {
         l.AcquireRecordLock(&f.y, &f.c, nullptr, true, 1);
         l.ReleaseRecordLock(&f.c, &f.y, 1);
       },
       [](auto& l, auto& f, auto& r) { return l.AcquireWriteLock(&f.x, &f.b, &r, false); },
       [](auto& l, auto& f) { l.EndTransaction(&f.y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    HookedContainer locks;
    c.hold(locks, f);
    auto waiter = RunWithDeadline(kWokenDeadlineMs, [&](TzkLockFailureReason& r) { return c.request(locks, f, r); });
    ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 1; }));
    c.release(locks, f);
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kFinishBound));
    const Outcome o = waiter.get();
    EXPECT_EQ(lrGrantedNew, o.result);
    EXPECT_EQ(0, locks.RanOut());
    EXPECT_EQ(0, locks.GetWaitingCount());
  }
}

// A woken head that conflicts again passes the wake on: the read request
// behind a write request is granted as soon as the write lock goes.
TEST(TableLockContainer, WokenHeadInConflictWakesNext) {
  Fixture f;
  HookedContainer locks;
  ASSERT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &f.a, nullptr, true));
  ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.a, nullptr, true));
  auto writer = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireWriteLock(nullptr, &f.b, &r, false); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 1; }));
  auto reader = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireReadLock(nullptr, &f.c, &r, false); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 2; }));

  locks.ReleaseWriteLock(&f.a);  // the writer still conflicts with a's read lock
  ASSERT_EQ(std::future_status::ready, reader.wait_for(kFinishBound));
  EXPECT_EQ(lrGrantedNew, reader.get().result);
  EXPECT_EQ(0, locks.RanOut());
  EXPECT_EQ(1, locks.GetWaitingCount());

  // The writer's turn comes when both read locks are gone.
  locks.ReleaseReadLock(&f.a);
  locks.ReleaseReadLock(&f.c);
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kFinishBound));
  EXPECT_EQ(lrGrantedNew, writer.get().result);
  EXPECT_EQ(0, locks.RanOut());
}

// Three threads: the head, woken, meets a conflict within its own session
// and gives up; its wake goes on to the record request behind it.
TEST(TableLockContainer, GiveUpWakeChain) {
  Fixture f;
  TestCursor b2(&f.s2);
  HookedContainer locks;
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, &f.a, nullptr, true, 5));
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, &b2, nullptr, true, 10));
  // Head: a read lock, in conflict with a's record 5 first (another session).
  auto reader = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireReadLock(nullptr, &f.b, &r, false); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 1; }));
  auto recorder =
      RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireRecordLock(nullptr, &f.c, &r, false, 5); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 2; }));

  locks.ReleaseRecordLock(&f.a, nullptr, 5);
  ASSERT_EQ(std::future_status::ready, reader.wait_for(kFinishBound));
  const Outcome r = reader.get();
  EXPECT_EQ(lrConflictCursorRecordLockSingle, r.result);  // b2's record, same session
  EXPECT_TRUE(r.sameSession);
  ASSERT_EQ(std::future_status::ready, recorder.wait_for(kFinishBound));
  EXPECT_EQ(lrGrantedNew, recorder.get().result);
  EXPECT_EQ(0, locks.RanOut());
  EXPECT_EQ(1, locks.GetRecordLockState(&f.c, 5));
  EXPECT_EQ(0, locks.GetWaitingCount());
}

// A queued read request whose cursor already holds a read lock is granted
// "existing" and still passes the turn on.
TEST(TableLockContainer, ExistingReadGrantWakesNext) {
  Fixture f;
  HookedContainer locks;
  ASSERT_EQ(lrGrantedNew, locks.AcquireRecordLock(&f.x, &f.b, nullptr, true, 1));
  ASSERT_TRUE(locks.ReleaseRecordLock(&f.b, &f.x, 1));  // x owns the table
  ASSERT_EQ(lrGrantedNew, locks.AcquireReadLock(&f.x, &f.a, nullptr, true));
  auto again = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireReadLock(&f.y, &f.a, &r, false); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 1; }));
  auto other = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireReadLock(&f.y, &f.c, &r, false); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 2; }));
  locks.EndTransaction(&f.x);
  ASSERT_EQ(std::future_status::ready, again.wait_for(kFinishBound));
  EXPECT_EQ(lrGrantedExisting, again.get().result);
  ASSERT_EQ(std::future_status::ready, other.wait_for(kFinishBound));
  EXPECT_EQ(lrGrantedNew, other.get().result);
  EXPECT_EQ(0, locks.RanOut());
}

// A wake that arrives after the evaluation but before the wait is kept.
TEST(TableLockContainer, WakeBeforeWaitIsKept) {
  Fixture f;
  HookedContainer locks;
  ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.a, nullptr, true));
  auto waiter = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) {
    HookedContainer::beforeWait = [&] { return locks.ReleaseWriteLock(&f.a); };
    return locks.AcquireReadLock(nullptr, &f.b, &r, false);
  });
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(kFinishBound));
  const Outcome o = waiter.get();
  EXPECT_EQ(lrGrantedNew, o.result);
  EXPECT_EQ(1, locks.Waits());
  EXPECT_EQ(0, locks.RanOut());
}

// A wake that lands after the head's wait ran out but before its last
// evaluation goes on to the request behind it.
TEST(TableLockContainer, TimedOutRequestPassesWakeOn) {
  Fixture f;
  HookedContainer locks;
  std::promise<void> go;
  std::shared_future<void> goSeen = go.get_future().share();
  ASSERT_EQ(lrGrantedNew, locks.AcquireReadLock(nullptr, &f.a, nullptr, true));
  ASSERT_EQ(lrGrantedNew, locks.AcquireWriteLock(nullptr, &f.a, nullptr, true));
  auto writer = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) {
    HookedContainer::beforeWait = [goSeen] {
      goSeen.wait_for(kFinishBound);
      return false;
    };
    return locks.AcquireWriteLock(nullptr, &f.b, &r, false);
  });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 1; }));
  auto reader = RunWithDeadline(kWokenDeadlineMs, [&](auto& r) { return locks.AcquireReadLock(nullptr, &f.c, &r, false); });
  ASSERT_TRUE(WaitUntil([&] { return locks.GetWaitingCount() == 2; }));

  locks.ReleaseWriteLock(&f.a);  // wakes the writer, whose wait "ran out"
  go.set_value();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kFinishBound));
  EXPECT_EQ(lrConflictCursorReadLockSingle, writer.get().result);
  ASSERT_EQ(std::future_status::ready, reader.wait_for(kFinishBound));
  EXPECT_EQ(lrGrantedNew, reader.get().result);
  EXPECT_EQ(0, locks.RanOut());
  EXPECT_EQ(0, locks.GetWaitingCount());
}

// Two threads each hold a record and want the write lock: the deadlock ends
// by the deadlines (each thread's last wait runs out), both refused, nothing
// left in the queue.
TEST(TableLockContainer, DeadlockEndsByDeadlines) {
  Fixture f;
  HookedContainer locks;
  std::promise<void> bothHold;
  std::shared_future<void> start = bothHold.get_future().share();
  std::atomic<int> holding{0};
  auto side = [&](const IzkLockCursor* cursor, int64_t ref) {
    return RunWithDeadline(300, [&, cursor, ref](TzkLockFailureReason& r) {
      EXPECT_EQ(lrGrantedNew, locks.AcquireRecordLock(nullptr, cursor, nullptr, true, ref));
      if (++holding == 2) bothHold.set_value();
      start.wait_for(kFinishBound);
      return locks.AcquireWriteLock(nullptr, cursor, &r, false);
    });
  };
  auto one = side(&f.a, 1);
  auto two = side(&f.b, 2);
  ASSERT_EQ(std::future_status::ready, one.wait_for(kFinishBound));
  ASSERT_EQ(std::future_status::ready, two.wait_for(kFinishBound));
  const Outcome o1 = one.get(), o2 = two.get();
  EXPECT_EQ(lrConflictCursorRecordLockSingle, o1.result);
  EXPECT_EQ(lrConflictCursorRecordLockSingle, o2.result);
  EXPECT_FALSE(o1.sameSession);
  EXPECT_EQ(2, locks.RanOut());
  EXPECT_EQ(0, locks.GetWaitingCount());
  locks.ReleaseCursorLocks(&f.a);
  locks.ReleaseCursorLocks(&f.b);
}

}  // namespace

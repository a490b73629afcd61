// Table cursor records: navigation, insert, modify and delete in and out of
// user transactions, auto-increment, failures undone or marked, record
// locks between two sessions, and a model-based random run.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <random>
#include <utility>

#include "zkllClock.h"
#include "zksdDefaultValues.h"
#include "zksdValidations.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

TEST_F(TableCursorTest, InsertNavigateModifyDelete) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  for (int32_t id : {3, 1, 2}) {
    TRecord r = Record(c, id, Tag("n", id));
    ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
  }
  EXPECT_EQ((std::vector<int32_t>{3, 1, 2}), Ids(table));

  // Prior from the end, 8705 at the beginning, 8706 at once from the end.
  TRecord r = Empty(c);
  ASSERT_EQ(0, c.SetToEnd());
  EXPECT_EQ(0, c.Prior(false, r.data()));
  EXPECT_EQ(2, Id(c, r));
  ASSERT_EQ(0, c.SetToEnd());
  EXPECT_EQ(zkErrEndOfTable, c.Next(false, r.data()));
  ASSERT_EQ(0, c.SetToBegin());
  EXPECT_EQ(zkErrBeginOfTable, c.Prior(false, r.data()));

  // Modify the first record, delete the second.
  ASSERT_EQ(0, c.Next(false, r.data()));
  TRecord changed = Record(c, 30, "thirty");
  ASSERT_EQ(0, c.Modify(changed.data(), true)) << Parked();
  ASSERT_EQ(0, c.Next(false, r.data()));
  EXPECT_EQ(1, Id(c, r));
  ASSERT_EQ(0, c.Delete()) << Parked();
  EXPECT_EQ(zkErrKeyOrRecordDeleted, c.GetRecord(false, r.data()));
  // After a delete the cursor steps on from the gap.
  ASSERT_EQ(0, c.Next(false, r.data()));
  EXPECT_EQ(2, Id(c, r));
  EXPECT_EQ((std::vector<int32_t>{30, 2}), Ids(table));
}

TEST_F(TableCursorTest, AutoIncrement) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  ASSERT_NE(nullptr, table.AutoIncEngine());
  TRecord a = Record(c, 1, "a");
  ASSERT_EQ(0, c.Insert(false, a.data()));
  TzkVariant v;
  c.Fields().ReadFieldAsVariant(a.data(), 2, v);
  EXPECT_EQ(1, v.AsInteger());
  // A value given is kept and leaves the counter.
  TRecord b = Record(c, 2, "b");
  c.Fields().SetFieldAsVariant(b.data(), 2, TzkVariant::FromInteger(5));
  ASSERT_EQ(0, c.Insert(false, b.data()));
  uint32_t last = 0;
  ASSERT_EQ(0, c.GetAutoIncValue(last));
  EXPECT_EQ(1u, last);
  // A failed insert (duplicate ID) gives the field back as NULL.
  TRecord dup = Record(c, 1, "dup");
  EXPECT_EQ(9729, c.Insert(false, dup.data()));
  EXPECT_TRUE(IsNull(c, dup, 2));
  ASSERT_EQ(0, c.GetAutoIncValue(last));
  EXPECT_EQ(1u, last);
  ASSERT_EQ(0, c.SetAutoIncValue(40));
  TRecord d = Record(c, 4, "d");
  ASSERT_EQ(0, c.Insert(false, d.data()));
  c.Fields().ReadFieldAsVariant(d.data(), 2, v);
  EXPECT_EQ(41, v.AsInteger());
}

// Failures after storage was touched: outside a user transaction the
// implicit level undoes everything; inside one without implicit level the
// record is put back where it can be, else the level is marked corrupted.
TEST_F(TableCursorTest, FailuresLeaveTableAndTransactionSound) {
  struct TCase {
    const char* what;
    bool userTransaction;
    bool implicit;     // EnableImplicitTransactions
    int op;            // 0 insert duplicate, 1 modify to duplicate, 2 modify missing row version... see below
    TzkErrorCode code;
    TzkErrorCode commit;  // the user transaction's commit afterwards
  };
  const TCase cases[] = {
      {"insert duplicate, no transaction", false, false, 0, 9729, 0},
      {"insert duplicate, user transaction", true, false, 0, 9729, 0},
      {"insert duplicate, user transaction, implicit", true, true, 0, 9729, 0},
      {"modify to duplicate, no transaction", false, false, 1, 9729, 0},
      {"modify to duplicate, user transaction", true, false, 1, 9729, 0},
      {"modify to duplicate, user transaction, implicit", true, true, 1, 9729, 0},
  };
  int n = 0;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto dict = Dictionary();
    TzkServerRootTable& table = MakeTable(Tag("F", n++), *dict);
    TzkServerTableCursor& c = OpenCursor(table);
    if (tc.implicit) c.EnableImplicitTransactions();
    for (int32_t id : {1, 2}) {
      TRecord r = Record(c, id, "x");
      ASSERT_EQ(0, c.Insert(false, r.data()));
    }
    if (tc.userTransaction) {
      ASSERT_EQ(0, Context(c).StartTransaction(false, false));
    }
    TRecord r = Empty(c);
    ASSERT_EQ(0, c.SetToBegin());
    ASSERT_EQ(0, c.Next(false, r.data()));
    TRecord dup = Record(c, 2, "dup");
    if (tc.op == 0)
      EXPECT_EQ(tc.code, c.Insert(false, dup.data()));
    else
      EXPECT_EQ(tc.code, c.Modify(dup.data(), true));
    // The cursor still stands on the unchanged record (the refused insert
    // came after others, whose place it must not take).
    TRecord now = Empty(c);
    ASSERT_EQ(0, c.GetRecord(false, now.data()));
    EXPECT_EQ(1, Id(c, now));
    EXPECT_EQ("x", Name(c, now));
    if (tc.userTransaction) {
      EXPECT_EQ(tc.commit, Context(c).Commit()) << Parked();
    }
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Ids(table));
  }
}

TEST_F(TableCursorTest, RowVersionConflict) {
  auto dict = Dictionary();
  dict->GetFieldsDescriptor()->AddField("Rev", "", nullptr, zktRecRev, 0, 0, false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& a = OpenCursor(table);
  TzkServerTableCursor& b = OpenCursor(table, true);
  TRecord r = Record(a, 1, "one");
  ASSERT_EQ(0, a.Insert(false, r.data()));
  TRecord ra = Empty(a), rb = Empty(b);
  ASSERT_EQ(0, a.SetToBegin());
  ASSERT_EQ(0, a.Next(false, ra.data()));
  ASSERT_EQ(0, b.Next(false, rb.data()));
  a.Fields().SetFieldAsVariant(ra.data(), 1, TzkVariant::FromString("by a"));
  ASSERT_EQ(0, a.Modify(ra.data(), true)) << Parked();
  b.Fields().SetFieldAsVariant(rb.data(), 1, TzkVariant::FromString("by b"));
  EXPECT_EQ(zkErrRecordChanged, b.Modify(rb.data(), true));
  TRecord now = Empty(b);
  ASSERT_EQ(0, b.GetRecord(false, now.data()));
  EXPECT_EQ("by a", Name(b, now));
}

TEST_F(TableCursorTest, RecordLocksBetweenSessions) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& a = OpenCursor(table);
  TzkServerTableCursor& b = OpenCursor(table, true);
  TRecord r = Record(a, 1, "one");
  ASSERT_EQ(0, a.Insert(true, r.data())) << Parked();
  bool locked = false;
  ASSERT_EQ(0, a.IsRecordLocked(0, locked));
  EXPECT_TRUE(locked);
  int32_t state = -1;
  ASSERT_EQ(0, b.InternalSetToBegin());
  TRecord rb = Empty(b);
  // Time-out 0: no wait; the refusal names the holder.
  EXPECT_EQ(zkErrRecordLocked, b.Next(true, rb.data()));
  const std::string reason = Parked();
  const std::string head = std::string(zkStdTextPlaceholder) +
                           "\r\rThe requested content record lock could not be granted due to a record lock conflict.";
  EXPECT_EQ(head, reason.substr(0, head.size())) << reason;
  EXPECT_NE(std::string::npos, reason.find("LockError.Result=lrConflictCursorRecordLockSingle")) << reason;
  // The refused record is met again by the next step without lock.
  ASSERT_EQ(0, b.Next(false, rb.data()));
  EXPECT_EQ(1, Id(b, rb));
  ASSERT_EQ(0, b.InternalIsRecordLocked(0, state));
  EXPECT_EQ(2, state);
  EXPECT_EQ(zkErrRecordLockFailed, b.Modify(rb.data(), true));
  EXPECT_EQ(zkErrRecordLocked, b.Delete());
  ASSERT_EQ(0, a.ReleaseRecordLock(true));
  ASSERT_EQ(0, b.InternalIsRecordLocked(0, state));
  EXPECT_EQ(0, state);
  EXPECT_EQ(0, b.Delete()) << Parked();
  EXPECT_TRUE(Ids(table).empty());
}

TEST_F(TableCursorTest, SameSessionConflictIs10254) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& a = OpenCursor(table);
  TzkServerTableCursor& a2 = OpenCursor(table);
  TRecord r = Record(a, 1, "one");
  ASSERT_EQ(0, a.Insert(true, r.data()));
  TRecord r2 = Empty(a2);
  EXPECT_EQ(zkErrConflictingLock, a2.Next(true, r2.data()));
}

TEST_F(TableCursorTest, ReadOnlyRefusals) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& ro = OpenCursor(table, false, zkShareShared, zkOpenReadOnly);
  TRecord r = Record(ro, 1, "one");
  EXPECT_EQ(zkErrTableReadOnly, ro.Insert(false, r.data()));
  EXPECT_EQ(zkErrTableReadOnly, ro.SetAutoIncValue(3));
  TzkServerTableCursor& rw = OpenCursor(table);
  rw.MarkReadOnly();
  EXPECT_EQ(zkErrTableReadOnly, rw.Insert(false, r.data()));

  auto old = Dictionary();
  old->SetVersion(1);
  TzkServerRootTable& level1 = MakeTable("L1", *old);
  TzkServerTableCursor& c1 = OpenCursor(level1);
  EXPECT_EQ(zkErrHigherTableLevel, c1.Insert(false, r.data()));
}

// Two cursors of two sessions, random changes and moves, checked at each
// step against a model: ID -> name, in insertion order.
TEST_F(TableCursorTest, ModelBasedRandomRun) {
  for (const char* engine : {static_cast<const char*>(nullptr), "Variable"}) {
    SCOPED_TRACE(engine ? engine : "Static");
    auto dict = Dictionary(true, engine);
    TzkServerRootTable& table = MakeTable(engine ? "RV" : "RS", *dict);
    TzkServerTableCursor* cursors[2] = {&OpenCursor(table), &OpenCursor(table, true)};
    // Cursor 1 reads the unique index within 5..30, only odd IDs (a record
    // filter) and no multiples of 3 (a key filter); cursor 0 reads in
    // physical order and sees all.
    TzkServerTableCursor& viewer = *cursors[1];
    ASSERT_EQ(0, viewer.SwitchToIndex("ByID", 0, false)) << Parked();
    TRecord low = Record(viewer, 5, ""), high = Record(viewer, 30, "");
    ASSERT_EQ(0, viewer.SetRange({1, 0, true, low.data(), false}, {1, 0, true, high.data(), false})) << Parked();
    static int32_t idOffset = 0;
    idOffset = viewer.Fields().GetField(0)->GetOffset();
    uint32_t handle = 0;
    ASSERT_EQ(0, viewer.AddCallbackFilter(
                     &idOffset,
                     [](void* data, const void* record) {
                       int32_t id = 0;
                       std::memcpy(&id, static_cast<const uint8_t*>(record) + *static_cast<int32_t*>(data), 4);
                       return (id & 1) != 0;
                     },
                     handle));
    ASSERT_EQ(0, viewer.ActivateFilter(handle));
    // And a key filter, read through the index's key fields: no multiples
    // of 3.
    uint32_t keyHandle = 0;
    ASSERT_EQ(0, viewer.AddCallbackKeyFilter(
                     viewer.GetKeyFieldsSource(),
                     [](void* data, const void* key) {
                       TzkVariant id;
                       static_cast<IzkFieldsSource*>(data)->ReadFieldAsVariant(key, 0, id);
                       return id.AsInteger() % 3 != 0;
                     },
                     keyHandle));
    ASSERT_EQ(0, viewer.ActivateKeyFilter(keyHandle));
    // A filter time-out of 0 stops a filtered step once the clock moves
    // (clients retry on 15444): the clock stands still here.
    struct TStill {
      TzkTickSource old = zkSetTickSourceForTesting([]() -> uint64_t { return 5000; });
      ~TStill() { zkSetTickSourceForTesting(old); }
    } still;
    std::vector<std::pair<int32_t, std::string>> model;  // physical order
    std::mt19937 rng(1234);
    for (int step = 0; step < 600; ++step) {
      const int op = static_cast<int>(rng() % 5);
      // Changes of existing records go through cursor 0, which sees all.
      TzkServerTableCursor& c = *cursors[(op == 1 || op == 2) ? 0 : rng() % 2];
      const int32_t id = static_cast<int32_t>(rng() % 40);
      auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == id; });
      if (op == 0) {
        TRecord r = Record(c, id, Tag("v", step));
        const TzkErrorCode code = c.Insert(false, r.data());
        if (it != model.end()) {
          ASSERT_EQ(9729, code);
        } else {
          ASSERT_EQ(0, code) << Parked();
          model.emplace_back(id, Tag("v", step));
        }
      } else if (op == 1 || op == 2) {
        // Find the record by walking, then modify (1) or delete (2) it.
        ASSERT_EQ(0, c.SetToBegin());
        TRecord r = Empty(c);
        bool found = false;
        while (c.Next(false, r.data()) == 0)
          if (Id(c, r) == id) {
            found = true;
            break;
          }
        ASSERT_EQ(it != model.end(), found);
        if (!found) continue;
        if (op == 1) {
          const int32_t newId = static_cast<int32_t>(rng() % 40);
          auto clash = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == newId; });
          TRecord n = Record(c, newId, Tag("m", step));
          const TzkErrorCode code = c.Modify(n.data(), true);
          if (clash != model.end() && newId != id) {
            ASSERT_EQ(9729, code);
          } else {
            ASSERT_EQ(0, code) << Parked();
            *it = {newId, Tag("m", step)};
          }
        } else {
          ASSERT_EQ(0, c.Delete()) << Parked();
          model.erase(it);
        }
      } else {
        // A full walk forward or backward matches the model.
        std::vector<int32_t> seen;
        TRecord r = Empty(c);
        if (op == 3) {
          ASSERT_EQ(0, c.SetToBegin());
          while (c.Next(false, r.data()) == 0) seen.push_back(Id(c, r));
        } else {
          ASSERT_EQ(0, c.SetToEnd());
          while (c.Prior(false, r.data()) == 0) seen.push_back(Id(c, r));
          std::reverse(seen.begin(), seen.end());
        }
        std::vector<int32_t> expected;
        for (auto& e : model)
          if (&c != &viewer || (e.first >= 5 && e.first <= 30 && (e.first & 1) != 0 && e.first % 3 != 0))
            expected.push_back(e.first);
        if (&c == &viewer) {
          // Index order, exactly.
          std::sort(expected.begin(), expected.end());
          ASSERT_EQ(expected, seen) << "step " << step << " op " << op;
          continue;
        }
        ASSERT_EQ(expected.size(), seen.size()) << "step " << step;
        // Physical order may reuse freed slots: compare as sets.
        std::vector<int32_t> a = seen, b = expected;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(b, a) << "step " << step;
      }
    }
  }
}

}  // namespace

namespace {

// Answers `code` to one notification of the cursor.
class TVetoExtender : public TzkBaseEngineExtender {
 public:
  TVetoExtender(TzkExtendableServerObject* object, int32_t action, bool before, TzkErrorCode code)
      : TzkBaseEngineExtender(nullptr, object), action_(action), before_(before), code_(code) {}
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    if (action != action_ || before != before_) return 0;
    return EzkBaseException::ParkError(code_, "vetoed");
  }

 private:
  int32_t action_;
  bool before_;
  TzkErrorCode code_;
};

// One table of failures at each step of insert, modify and delete, in and
// outside a user transaction: the code, the table afterwards (by ID), the
// user transaction's commit (15443 once storage was touched and could not
// be put back), and the caller's auto-increment field.
TEST_F(TableCursorTest, FailureInjectionTable) {
  enum { kInsert, kModify, kDelete };
  struct TCase {
    const char* what;
    int op;
    int32_t vetoAction;  // -1: a validation failure (ID above 100)
    bool before;
    bool user;
    TzkErrorCode code;
    std::vector<int32_t> after;  // IDs after the commit (or rollback)
    TzkErrorCode commit;
    // Writes, syncs and resizes of the files fail (EIO) from the operation
    // on until the transaction ended (a table with files): outside a user
    // transaction the implicit one fails (9218), inside the user's commit
    // fails and its rollback leaves the table as it was.
    bool io = false;
  };
  const TCase cases[] = {
      {"insert: validation, user", kInsert, -1, false, true, 9731, {1, 2}, 0},
      {"insert: validation", kInsert, -1, false, false, 9731, {1, 2}, 0},
      {"insert: veto before, user", kInsert, 33, true, true, 4711, {1, 2}, 0},
      {"insert: veto after", kInsert, 33, false, false, 4711, {1, 2}, 0},
      {"insert: veto after, user", kInsert, 33, false, true, 4711, {1, 2}, zkErrTransactionCorrupt},
      {"modify: validation, user", kModify, -1, false, true, 9731, {1, 2}, 0},
      {"modify: validation", kModify, -1, false, false, 9731, {1, 2}, 0},
      {"modify: veto before, user", kModify, 34, true, true, 4711, {1, 2}, 0},
      {"modify: veto after", kModify, 34, false, false, 4711, {1, 2}, 0},
      {"modify: veto after, user", kModify, 34, false, true, 4711, {1, 2}, zkErrTransactionCorrupt},
      {"delete: veto before, user", kDelete, 35, true, true, 4711, {1, 2}, 0},
      {"delete: veto after", kDelete, 35, false, false, 4711, {1, 2}, 0},
      {"delete: veto after, user", kDelete, 35, false, true, 4711, {1, 2}, zkErrTransactionCorrupt},
      {"insert: I/O error", kInsert, -2, false, false, 9218, {1, 2}, 0, true},
      {"insert: I/O error, user", kInsert, -2, false, true, 0, {1, 2}, 9218, true},
      {"modify: I/O error", kModify, -2, false, false, 9218, {1, 2}, 0, true},
      {"modify: I/O error, user", kModify, -2, false, true, 0, {1, 2}, 9218, true},
      {"delete: I/O error", kDelete, -2, false, false, 9218, {1, 2}, 0, true},
      {"delete: I/O error, user", kDelete, -2, false, true, 0, {1, 2}, 9218, true},
  };
  int n = 0;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto dict = Dictionary();
    auto* list = dict->GetFieldsDescriptor()->GetField(0)->AddValidations();
    auto* range = static_cast<TzkMinMaxValidationDescriptor*>(
        list->AddValidation("Range", &TzkMinMaxValidationDescriptor::StaticClassInfo()));
    range->SetMaximumAsVariant(TzkVariant::FromInteger(100));
    // The I/O rows need files under the table.
    TzkServerRootTable& table = MakeTable(Tag("V", n++), *dict, tc.io);
    TzkServerTableCursor& c = OpenCursor(table);
    for (int32_t id : {1, 2}) {
      TRecord r = Record(c, id, "x");
      ASSERT_EQ(0, c.Insert(false, r.data()));
    }
    if (tc.vetoAction >= 0) new TVetoExtender(&c, tc.vetoAction, tc.before, 4711);
    if (tc.user) {
      ASSERT_EQ(0, Context(c).StartTransaction(false, false));
    }
    const int32_t newId = tc.vetoAction == -1 ? 500 : 9;
    TRecord r = Empty(c);
    if (tc.io && tc.op != kInsert) {
      ASSERT_EQ(0, c.SetToBegin());
      ASSERT_EQ(0, c.Next(false, r.data()));
    }
    if (tc.io) fs_.FailOperation(1, EIO, true, TzkFaultFileSystem::opWrite | TzkFaultFileSystem::opSync |
                                                   TzkFaultFileSystem::opResize);
    if (tc.op == kInsert) {
      TRecord added = Record(c, newId, "new");
      EXPECT_EQ(tc.code, c.Insert(false, added.data()));
      if (tc.code != 0) {
        EXPECT_TRUE(IsNull(c, added, 2));  // the auto-increment value is given back
      }
    } else {
      if (!tc.io) {
        ASSERT_EQ(0, c.SetToBegin());
        ASSERT_EQ(0, c.Next(false, r.data()));
      }
      if (tc.op == kModify) {
        TRecord changed = Record(c, newId, "changed");
        EXPECT_EQ(tc.code, c.Modify(changed.data(), true));
      } else {
        EXPECT_EQ(tc.code, c.Delete());
      }
      // The cursor stays on the record, which is unchanged where it could
      // be put back.
      if (tc.commit == 0) {
        TRecord now = Empty(c);
        ASSERT_EQ(0, c.GetRecord(false, now.data())) << Parked();
        EXPECT_EQ(1, Id(c, now));
        EXPECT_EQ("x", Name(c, now));
      }
    }
    if (tc.user) {
      EXPECT_EQ(tc.commit, Context(c).Commit());
      fs_.ClearFaults();
      if (tc.commit != 0) {
        ASSERT_EQ(0, Context(c).Rollback());
      }
    }
    fs_.ClearFaults();
    EXPECT_EQ(tc.after, Ids(table));
    // Keys as the unique index holds them.
    TzkServerTableCursor& byId = OpenCursor(table);
    ASSERT_EQ(0, byId.SwitchToIndex("ByID", 0, false)) << Parked();
    std::vector<int32_t> keys;
    while (byId.Next(false, r.data()) == 0) keys.push_back(Id(byId, r));
    EXPECT_EQ(tc.after, keys);
    if (tc.io) {
      // Once the file system works again, so does the table.
      TRecord added = Record(c, 60, "later");
      ASSERT_EQ(0, c.Insert(false, added.data())) << Parked();
      std::vector<int32_t> later = tc.after;
      later.push_back(60);
      EXPECT_EQ(later, Ids(table));
    }
  }
}

}  // namespace

namespace {

// A drop of an index from the middle of the list that fails in the file
// system puts the index back at its place, dictionary and engines alike.
TEST_F(TableCursorTest, AFailedDropOfAMiddleIndexPutsItBackInPlace) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("DropIO", *dict, true);
  TzkServerTableCursor& c = OpenCursor(table);
  for (int32_t id : {3, 1, 2}) {
    TRecord r = Record(c, id, Tag("n", 10 - id));
    ASSERT_EQ(0, c.Insert(false, r.data()));
  }
  const TzkMainIndicesDescriptor& indices = *table.Dictionary().GetIndicesDescriptor();
  ASSERT_EQ(3, indices.GetIndexCount());
  ASSERT_EQ(1, indices.GetIndexNumber("ByID"));
  std::vector<std::string> names;
  for (int32_t i = 0; i < 3; ++i) names.push_back(indices.GetIndex(i)->GetName());
  fs_.FailOperation(1, EIO, true,
                    TzkFaultFileSystem::opWrite | TzkFaultFileSystem::opSync | TzkFaultFileSystem::opResize);
  EXPECT_EQ(9218, c.DropIndex(0, "ByID"));
  fs_.ClearFaults();
  const TzkMainIndicesDescriptor& back = *table.Dictionary().GetIndicesDescriptor();
  ASSERT_EQ(3, back.GetIndexCount());
  ASSERT_EQ(3, table.IndicesEngine()->GetIndexEngineCount());
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(names[static_cast<size_t>(i)], back.GetIndex(i)->GetName());
    EXPECT_EQ(names[static_cast<size_t>(i)], table.IndicesEngine()->GetIndexEngine(i)->GetIndexName());
  }
  for (const char* index : {"ByID", "ByName"}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(0, c.SwitchToIndex(index, 0, false)) << Parked();
    std::vector<int32_t> ids;
    TRecord r = Empty(c);
    while (c.Next(false, r.data()) == 0) ids.push_back(Id(c, r));
    EXPECT_EQ(ids, (std::string(index) == "ByID" ? std::vector<int32_t>{1, 2, 3} : std::vector<int32_t>{3, 2, 1}));
  }
}

TEST_F(TableCursorTest, TemporaryTableGoesWithItsLastCursor) {
  auto dict = Dictionary(false);
  TzkServerFolder& folder = *FolderOf(db_);
  const size_t before = folder.TableCount();
  auto cursor = TzkServerTableCursor::CreateTemporary(static_cast<TzkServerDatabase&>(*db_), 0, *dict);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(before + 1, folder.TableCount());
  EXPECT_EQ(zkRootTableCursorTemp, cursor->Table().Root().Kind());
  EXPECT_EQ(0, cursor->ShareMode());
  TRecord r = Record(*cursor, 1, "t");
  ASSERT_EQ(0, cursor->Insert(false, r.data())) << Parked();
  // Renaming a field: only on the temporary table's sole cursor.
  EXPECT_EQ(zkErrInvalidDescriptorNumber, cursor->RenameField(9, "X"));
  EXPECT_EQ(zkErrNameNotUnique, cursor->RenameField(1, "ID"));
  ASSERT_EQ(0, cursor->RenameField(1, "Title"));
  EXPECT_EQ(1, cursor->Fields().GetFieldIndex("Title"));
  cursor.reset();
  EXPECT_EQ(before, folder.TableCount());

  // A table of the folder refuses the rename.
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  EXPECT_EQ(zkErrNotSupported, c.RenameField(1, "Title"));
}

// The temporary table's dictionary is the caller's, byte for byte as
// stored, but for its files' block sizes (the smallest); the caller's
// dictionary is left as it was, read-only or not. A source already on the
// smallest blocks gives the table its stream bytes as the image it keeps:
// they must be those the table's dictionary writes afresh.
TEST_F(TableCursorTest, TemporaryTableTakesTheDictionaryWithSmallestBlocks) {
  const auto streamedBytesOfDict = [](const TzkDataDictionary& dict) {
    TzkMemoryStream stream;
    dict.SaveToStream(stream, zkEngineVersion);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(bytes, bytes + stream.GetSize());
  };
  for (const int blockSize : {2, 0})
  for (const bool indexes : {true, false})
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only source" : "writable source");
    SCOPED_TRACE(blockSize);
    SCOPED_TRACE(indexes);
    auto dict = Dictionary(indexes, "Variable");
    dict->GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(blockSize);
    if (readOnly) dict->MakeReadOnly();
    const std::vector<uint8_t> source = streamedBytesOfDict(*dict);
    TzkDataDictionary expected;
    expected.Assign(dict.get());
    for (int32_t i = 0; i < expected.GetFilesDescriptor()->GetFileCount(); ++i)
      expected.GetFilesDescriptor()->GetFile(i)->SetBlockSizeIndex(0);

    auto cursor = TzkServerTableCursor::CreateTemporary(static_cast<TzkServerDatabase&>(*db_), 0, *dict);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(streamedBytesOfDict(expected), streamedBytesOfDict(*cursor->GetDataDictionary()));
    EXPECT_EQ(0, cursor->GetDataDictionary()->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    EXPECT_EQ(source, streamedBytesOfDict(*dict));
    EXPECT_EQ(blockSize, dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    EXPECT_EQ(readOnly, dict->IsReadOnly());
    // The table works on the fields it was given.
    TRecord r = Record(*cursor, 7, "seven");
    ASSERT_EQ(0, cursor->Insert(false, r.data())) << Parked();
  }
}

// A cursor's temporary table made from the same dictionary bytes as one
// that is gone may take over that table's dictionary instead of loading
// it again. Whatever the earlier table did (rows only, an index added, an
// index added and rolled back, a field renamed), the new table must start
// as a fresh load would: no rows, the source's fields and indexes, the
// source's stream bytes, its own name as base name; and a user
// transaction's rollback of an index still puts either table back to what
// it was made with (which a temporary table does not write as "DICT").
TEST_F(TableCursorTest, ATemporaryTableMadeAfterAnotherFromTheSameBytesStartsAsAFreshOne) {
  const auto bytesOf = [](const TzkDataDictionary& dict) {
    TzkMemoryStream stream;
    dict.SaveToStream(stream, zkEngineVersion);
    const auto* bytes = static_cast<const char*>(stream.Memory());
    return std::string(bytes, bytes + stream.GetSize());
  };
  const auto indexCount = [](TzkServerTableCursor& cursor) {
    const TzkMainIndicesDescriptor* indices = cursor.Table().Root().Dictionary().GetIndicesDescriptor();
    return indices ? indices->GetIndexCount() : 0;
  };
  auto& database = static_cast<TzkServerDatabase&>(*db_);
  auto scratch = Dictionary(false);
  TzkIndexDescriptor* byName = scratch->EnsureIndicesDescriptor()->AddIndex(
      "Extra", 0, zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(1, nullptr);
  enum { kRows, kIndex, kIndexRolledBack, kRenamed };
  for (const bool indexes : {false, true})
  for (const int earlier : {kRows, kIndex, kIndexRolledBack, kRenamed}) {
    SCOPED_TRACE(earlier);
    SCOPED_TRACE(indexes);
    auto dict = Dictionary(indexes);
    dict->MakeReadOnly();  // as the result layouts are: the table takes the kept image
    TzkDataDictionary expected;
    expected.Assign(dict.get());
    const int32_t sourceIndexes = dict->GetIndicesDescriptor() ? dict->GetIndicesDescriptor()->GetIndexCount() : 0;
    const TzkDataDictionary* firstDictionary = nullptr;
    {
      auto first = TzkServerTableCursor::CreateTemporary(database, 0, *dict);
      firstDictionary = first->GetDataDictionary();
      for (int32_t id : {1, 2, 3}) {
        TRecord r = Record(*first, id, Tag("n", id));
        ASSERT_EQ(0, first->Insert(false, r.data())) << Parked();
      }
      if (earlier == kIndex) {
        ASSERT_EQ(0, first->AddIndex(byName, false)) << Parked();
      } else if (earlier == kIndexRolledBack) {
        ASSERT_EQ(0, first->TransContext().InternalStartTransaction(false, false, false, false));
        ASSERT_EQ(0, first->AddIndex(byName, true)) << Parked();
        EXPECT_EQ(sourceIndexes + 1, indexCount(*first));
        ASSERT_EQ(0, first->TransContext().InternalRollback());
        // Put back to the dictionary the table was made with, which it
        // never wrote.
        EXPECT_EQ(sourceIndexes, indexCount(*first));
        EXPECT_EQ(-1, first->GetDataDictionary()->GetIndexNumber("Extra"));
      } else if (earlier == kRenamed) {
        ASSERT_EQ(0, first->RenameField(1, "Title")) << Parked();
      }
    }
    auto second = TzkServerTableCursor::CreateTemporary(database, 0, *dict);
    // An earlier table that only took rows leaves its dictionary to the next.
    if (earlier == kRows) {
      EXPECT_EQ(firstDictionary, second->GetDataDictionary());
    }
    EXPECT_EQ(bytesOf(expected), bytesOf(*second->GetDataDictionary()));
    EXPECT_EQ(sourceIndexes, indexCount(*second));
    EXPECT_EQ(1, second->Fields().GetFieldIndex("Name"));
    std::string name;
    ASSERT_EQ(0, second->GetTableName(name));
    EXPECT_EQ(name, second->GetDataDictionary()->GetBaseName());
    TRecord r = Empty(*second);
    EXPECT_EQ(zkErrEndOfTable, second->Next(false, r.data()));
    TRecord seven = Record(*second, 7, "seven");
    ASSERT_EQ(0, second->Insert(false, seven.data())) << Parked();
    ASSERT_EQ(0, second->SetToBegin());
    ASSERT_EQ(0, second->Next(false, r.data()));
    EXPECT_EQ(7, Id(*second, r));
    EXPECT_EQ("seven", Name(*second, r));
    EXPECT_EQ(zkErrEndOfTable, second->Next(false, r.data()));
    // The second table's own rollback of an index goes back to its own
    // start as well.
    ASSERT_EQ(0, second->TransContext().InternalStartTransaction(false, false, false, false));
    ASSERT_EQ(0, second->AddIndex(byName, true)) << Parked();
    ASSERT_EQ(0, second->TransContext().InternalRollback());
    EXPECT_EQ(sourceIndexes, indexCount(*second));
    EXPECT_EQ(-1, second->GetDataDictionary()->GetIndexNumber("Extra"));
  }
}

TEST_F(TableCursorTest, PropertiesComeFromTheTableFirst) {
  auto dict = Dictionary(false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  ASSERT_EQ(0, table.SetProperty("Shared", "table"));
  ASSERT_EQ(0, c.SetProperty("Shared", "cursor"));
  ASSERT_EQ(0, c.SetProperty("Own", "mine"));
  std::string value;
  ASSERT_EQ(0, c.GetProperty("Shared", value));
  EXPECT_EQ("table", value);
  ASSERT_EQ(0, c.GetProperty("own", value));
  EXPECT_EQ("mine", value);
  TStringList list;
  ASSERT_EQ(0, c.ListAll(list));
  EXPECT_EQ(2, list.Count());
}

// A cursor makes its default and validation handlers only for a table with
// something for them to apply: each kind of rule alone still takes effect,
// and a table without any takes what it is given.
TEST_F(TableCursorTest, EachKindOfFieldRuleAloneTakesEffect) {
  enum TRule { kNoRule, kRequired, kDefault, kRange };
  struct TCase {
    const char* what;
    TRule rule;
    TzkErrorCode withoutName;  // inserting ID 1 with a null Name
    std::string storedName;    // its Name as stored, when inserted
    bool refusesId500;
  };
  const TCase cases[] = {
      {"no rule", kNoRule, 0, "", false},
      {"required Name", kRequired, zkErrFieldRequired, "", false},
      {"default Name", kDefault, 0, "dflt", false},
      {"ID at most 100", kRange, 0, "", true},
  };
  int n = 0;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto dict = Dictionary(false);
    TzkFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
    if (tc.rule == kRequired) fields.GetField(1)->SetRequired(true);
    if (tc.rule == kDefault)
      static_cast<TzkConstDefaultValueDescriptor*>(
          fields.GetField(1)->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
          ->SetValueAsVariant(TzkVariant::FromString("dflt"));
    if (tc.rule == kRange)
      static_cast<TzkMinMaxValidationDescriptor*>(
          fields.GetField(0)->AddValidations()->AddValidation("Range", &TzkMinMaxValidationDescriptor::StaticClassInfo()))
          ->SetMaximumAsVariant(TzkVariant::FromInteger(100));
    TzkServerRootTable& table = MakeTable(Tag("R", n++), *dict);
    TzkServerTableCursor& c = OpenCursor(table);
    TRecord noName = Empty(c);
    c.Fields().SetFieldAsVariant(noName.data(), 0, TzkVariant::FromInteger(1));
    EXPECT_EQ(tc.withoutName, c.Insert(false, noName.data()));
    TRecord big = Record(c, 500, "big");
    EXPECT_EQ(tc.refusesId500, c.Insert(false, big.data()) != 0);
    std::vector<std::string> rows;
    TRecord r = Empty(c);
    ASSERT_EQ(0, c.SetToBegin());
    while (c.Next(false, r.data()) == 0) rows.push_back(std::to_string(Id(c, r)) + "/" + Name(c, r));
    std::vector<std::string> expected;
    if (tc.withoutName == 0) expected.push_back("1/" + tc.storedName);
    if (!tc.refusesId500) expected.push_back("500/big");
    EXPECT_EQ(expected, rows);
  }
}

TEST_F(TableCursorTest, LockedInsertOutsideTheRangeWritesNothing) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false)) << Parked();
  TRecord low = Record(c, 10, "lo"), high = Record(c, 20, "hi");
  TzkCursorRangeBound start{1, 0, true, low.data(), false};
  TzkCursorRangeBound end{1, 0, true, high.data(), false};
  ASSERT_EQ(0, c.SetRange(start, end)) << Parked();
  TRecord outside = Record(c, 5, "out");
  EXPECT_EQ(zkErrRecordLockFailed, c.Insert(true, outside.data()));
  TRecord inside = Record(c, 15, "in");
  ASSERT_EQ(0, c.Insert(true, inside.data())) << Parked();
  // Without lock a record outside the range is stored; the path leaves the
  // range.
  ASSERT_EQ(0, c.Insert(false, outside.data())) << Parked();
  EXPECT_EQ((std::vector<int32_t>{15, 5}), Ids(table));
  TRecord r = Empty(c);
  ASSERT_EQ(0, c.SetToBegin());
  ASSERT_EQ(0, c.Next(false, r.data()));
  EXPECT_EQ(15, Id(c, r));
  EXPECT_EQ(zkErrEndOfTable, c.Next(false, r.data()));
}

}  // namespace

namespace {

// A reader's transaction holds the table shared: a writer's transaction
// cannot get it exclusively and, with time-out 0, does not wait.
TEST_F(TableCursorTest, TableLinkConflictWithoutWaiting) {
  auto dict = Dictionary(false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& writer = OpenCursor(table);
  TzkServerTableCursor& reader = OpenCursor(table, true);
  TRecord r = Record(writer, 1, "a");
  ASSERT_EQ(0, writer.Insert(false, r.data()));
  ASSERT_EQ(0, Context(reader).StartTransaction(false, false));
  TRecord seen = Empty(reader);
  ASSERT_EQ(0, reader.Next(false, seen.data()));
  ASSERT_EQ(0, Context(writer).StartTransaction(false, false));
  TRecord b = Record(writer, 2, "b");
  EXPECT_EQ(zkErrLockTimeout, writer.Insert(false, b.data()));
  EXPECT_TRUE(IsNull(writer, b, 2));
  ASSERT_EQ(0, Context(reader).Commit());
  ASSERT_EQ(0, writer.Insert(false, b.data())) << Parked();
  ASSERT_EQ(0, Context(writer).Commit()) << Parked();
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Ids(table));
}

}  // namespace

namespace {

// The table's lock container must not stay owned by a transaction whose
// work on the table is gone. Per case, a transaction of the first session
// works on a disk table, the second session's transaction tries an insert
// and gets the case's code, both roll back (or the first commits what is
// left); afterwards both sessions and a fresh one insert, also in a new
// transaction.
TEST_F(TableCursorTest, ARefusedOrRolledBackWriteLeavesNoOwnerBehind) {
  enum Work { kInsert, kRead, kNestedInsertRolledBack };
  struct Case {
    const char* name;
    Work work;
    TzkErrorCode refused;  // the second session's insert
    std::vector<int32_t> kept;
  };
  const Case cases[] = {
      {"insert", kInsert, zkErrFileLocked, {}},
      {"read", kRead, zkErrLockTimeout, {1}},
      {"nested", kNestedInsertRolledBack, zkErrLockTimeout, {1}},
  };
  TzkServerObjectPtr<TzkAbstractDatabase> disk2;
  ASSERT_EQ(0, session2_->OpenDatabase(disk2, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/data"));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dict = Dictionary();
    TzkServerRootTable& table = MakeTable(tc.name, *dict, true);
    TzkServerTableCursor& first = OpenCursor(table);
    auto second =
        zkMakeServerObject<TzkServerTableCursor>(disk2.get(), false, zkShareShared, zkOpenReadWrite, 0u, table);
    if (!tc.kept.empty()) {
      TRecord r = Record(first, 1, "kept");
      ASSERT_EQ(0, first.Insert(false, r.data())) << Parked();
    }
    ASSERT_EQ(0, Context(first).StartTransaction(false, false));
    TRecord a = Record(first, 2, "a");
    TRecord seen = Empty(first);
    ASSERT_EQ(0, first.SetToBegin());
    switch (tc.work) {
      case kInsert: ASSERT_EQ(0, first.Insert(false, a.data())) << Parked(); break;
      case kRead: ASSERT_EQ(0, first.Next(false, seen.data())) << Parked(); break;
      case kNestedInsertRolledBack:
        // A shared link on the outer level, upgraded in a nested one.
        ASSERT_EQ(0, first.Next(false, seen.data())) << Parked();
        ASSERT_EQ(0, Context(first).StartTransaction(false, false));
        ASSERT_EQ(0, first.Insert(false, a.data())) << Parked();
        ASSERT_EQ(0, Context(first).Rollback());
        break;
    }
    ASSERT_EQ(0, Context(*second).StartTransaction(false, false));
    TRecord b = Record(*second, 3, "b");
    EXPECT_EQ(tc.refused, second->Insert(false, b.data()));
    ASSERT_EQ(0, Context(*second).Rollback());
    if (tc.work == kNestedInsertRolledBack) {
      ASSERT_EQ(0, Context(first).Commit());
    } else {
      ASSERT_EQ(0, Context(first).Rollback());
    }
    std::vector<int32_t> expected = tc.kept;
    TRecord c = Record(first, 4, "c");
    EXPECT_EQ(0, first.Insert(false, c.data())) << Parked();
    TRecord d = Record(*second, 5, "d");
    EXPECT_EQ(0, second->Insert(false, d.data())) << Parked();
    expected.insert(expected.end(), {4, 5});
    {
      TzkServerObjectPtr<TzkAbstractSession> fresh;
      ASSERT_EQ(0, engine_->OpenSession(fresh, "", 0, "", ""));
      TzkServerObjectPtr<TzkAbstractDatabase> db;
      ASSERT_EQ(0, fresh->OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/data"));
      auto third = zkMakeServerObject<TzkServerTableCursor>(db.get(), false, zkShareShared, zkOpenReadWrite, 0u, table);
      TRecord e = Record(*third, 6, "e");
      EXPECT_EQ(0, third->Insert(false, e.data())) << Parked();
      ASSERT_EQ(0, Context(*third).StartTransaction(false, false));
      TRecord f = Record(*third, 7, "f");
      EXPECT_EQ(0, third->Insert(false, f.data())) << Parked();
      ASSERT_EQ(0, Context(*third).Commit());
      expected.insert(expected.end(), {6, 7});
    }
    second.reset();
    EXPECT_EQ(expected, Ids(table));
  }
}

}  // namespace

namespace {

// An insert whose key lies outside the cursor's range moves the path out of
// the range on the side the key lies: below the start before the first
// record, above the end after the last. The step that follows enters the
// range from that side.
TEST_F(TableCursorTest, InsertOutsideTheRangeLeavesThePathOnTheKeysSide) {
  struct Case {
    int32_t key;
    bool forward;
    TzkErrorCode code;
    int32_t id;
  };
  const Case cases[] = {
      {7, true, 0, 10},
      {7, false, zkErrBeginOfTable, 0},
      {30, false, 0, 20},
      {30, true, zkErrEndOfTable, 0},
  };
  int n = 0;
  for (const Case& tc : cases) {
    auto dict = Dictionary();
    TzkServerRootTable& table = MakeTable(Tag("R", n++), *dict);
    TzkServerTableCursor& c = OpenCursor(table);
    ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false)) << Parked();
    for (int32_t id : {8, 10, 15, 20, 25}) {
      TRecord r = Record(c, id, "x");
      ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
    }
    TRecord low = Record(c, 10, "lo"), high = Record(c, 20, "hi");
    ASSERT_EQ(0, c.SetRange({1, 0, true, low.data(), false}, {1, 0, true, high.data(), false})) << Parked();
    TRecord outside = Record(c, tc.key, "out");
    ASSERT_EQ(0, c.Insert(false, outside.data())) << Parked();
    TRecord r = Empty(c);
    const TzkErrorCode code = tc.forward ? c.Next(false, r.data()) : c.Prior(false, r.data());
    EXPECT_EQ(tc.code, code) << tc.key << (tc.forward ? " next" : " prior");
    if (code == 0) {
      EXPECT_EQ(tc.id, Id(c, r)) << tc.key;
    }
  }
}

}  // namespace

namespace {

// Freeing the last cursor of a disk table closes the table when the engine
// closes inactive tables, and only then; the records stay in the files.
TEST_F(TableCursorTest, TheLastCursorClosesTheTableWithTheCloseInactiveOption) {
  for (const bool closeInactive : {false, true}) {
    engine_->SetOptions(closeInactive ? zkOption(seoCloseInactiveTables) : TzkServerEngineOptions{});
    auto dict = Dictionary();
    const std::string name = closeInactive ? "Closing" : "Staying";
    MakeTable(name, *dict, true);
    TzkServerFolder& folder = *FolderOf(diskDb_);
    for (int32_t id : {1, 2}) {
      TzkServerObjectPtr<TzkAbstractCursor> opened;
      ASSERT_EQ(0, diskDb_->OpenCursor(opened, name, false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
      auto& cursor = static_cast<TzkServerTableCursor&>(*opened);
      TRecord r = Record(cursor, id, "x");
      ASSERT_EQ(0, cursor.Insert(false, r.data())) << Parked();
      opened.reset();
      EXPECT_EQ(closeInactive, folder.FindTable(name) == nullptr) << name;
    }
    TzkServerObjectPtr<TzkAbstractCursor> opened;
    ASSERT_EQ(0, diskDb_->OpenCursor(opened, name, false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Ids(static_cast<TzkServerTableCursor&>(*opened).Table().Root()));
  }
}

}  // namespace

namespace {

// A modify that takes the current record out of the cursor's view (its new
// key above or below the range, a record filter or a key filter that no
// longer accepts it) leaves the path between records where the record was:
// the next step goes on from there (Next 20, Prior 10 from 15), in and out
// of a user transaction. The path moved with the key would step on from 30
// or 7 instead.
TEST_F(TableCursorTest, AModifyThatLeavesTheViewKeepsTheCursorsPlace) {
  enum TLeaves { kAbove, kBelow, kRecordFilter, kKeyFilter };
  struct Case {
    TLeaves leaves;
    int32_t newId;
    const char* newName;
  };
  const Case cases[] = {
      {kAbove, 30, "x"},
      {kBelow, 3, "x"},
      {kRecordFilter, 15, "hidden"},
      {kKeyFilter, 16, "x"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    for (const bool transaction : {false, true}) {
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(Tag("case ", tc.leaves) + (transaction ? " in a transaction" : "") + (forward ? " next" : " prior"));
        auto dict = Dictionary();
        TzkServerRootTable& table = MakeTable(Tag("L", n++), *dict);
        TzkServerTableCursor& c = OpenCursor(table);
        ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false)) << Parked();
        for (int32_t id : {5, 10, 15, 20, 25}) {
          TRecord r = Record(c, id, "x");
          ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
        }
        TRecord low = Record(c, 10, "lo"), high = Record(c, 20, "hi");
        ASSERT_EQ(0, c.SetRange({1, 0, true, low.data(), false}, {1, 0, true, high.data(), false})) << Parked();
        // A record filter that refuses the name "hidden", a key filter that
        // refuses ID 16.
        uint32_t handle = 0;
        ASSERT_EQ(0, c.AddCallbackFilter(
                         const_cast<TzkFieldsDescriptor*>(&c.Fields()),
                         [](void* data, const void* record) {
                           TzkVariant name;
                           static_cast<TzkFieldsDescriptor*>(data)->ReadFieldAsVariant(record, 1, name);
                           return zkVarToStr(name) != "hidden";
                         },
                         handle));
        ASSERT_EQ(0, c.ActivateFilter(handle));
        uint32_t keyHandle = 0;
        ASSERT_EQ(0, c.AddCallbackKeyFilter(
                         c.GetKeyFieldsSource(),
                         [](void* data, const void* key) {
                           TzkVariant id;
                           static_cast<IzkFieldsSource*>(data)->ReadFieldAsVariant(key, 0, id);
                           return id.AsInteger() != 16;
                         },
                         keyHandle));
        ASSERT_EQ(0, c.ActivateKeyFilter(keyHandle));
        struct TStill {
          TzkTickSource old = zkSetTickSourceForTesting([]() -> uint64_t { return 5000; });
          ~TStill() { zkSetTickSourceForTesting(old); }
        } still;
        // The probe of the fault: an insert outside the range first.
        TRecord outside = Record(c, 7, "x");
        ASSERT_EQ(0, c.Insert(false, outside.data())) << Parked();
        TRecord r = Empty(c);
        ASSERT_EQ(0, c.Next(false, r.data())) << Parked();
        ASSERT_EQ(10, Id(c, r));
        ASSERT_EQ(0, c.Next(false, r.data())) << Parked();
        ASSERT_EQ(15, Id(c, r));
        if (transaction) {
          ASSERT_EQ(0, Context(c).StartTransaction(false, false));
        }
        TRecord changed = Record(c, tc.newId, tc.newName);
        ASSERT_EQ(0, c.Modify(changed.data(), true)) << Parked();
        EXPECT_EQ(zkErrKeyOrRecordDeleted, c.GetRecord(false, r.data()));
        ASSERT_EQ(0, forward ? c.Next(false, r.data()) : c.Prior(false, r.data())) << Parked();
        EXPECT_EQ(forward ? 20 : 10, Id(c, r));
        // And the step after it goes on in the range.
        EXPECT_EQ(forward ? zkErrEndOfTable : zkErrBeginOfTable,
                  forward ? c.Next(false, r.data()) : c.Prior(false, r.data()));
        if (transaction) {
          ASSERT_EQ(0, Context(c).Commit()) << Parked();
        }
        std::vector<int32_t> ids = Ids(table);
        std::sort(ids.begin(), ids.end());
        std::vector<int32_t> expected{5, 7, 10, 20, 25, tc.newId};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, ids);
      }
    }
  }
}

// Tells which cursors its database adds and removes; answers `veto` to
// the next addition when set.
class TChildrenExtender : public TzkBaseEngineExtender {
 public:
  explicit TChildrenExtender(TzkExtendableServerObject* object) : TzkBaseEngineExtender(nullptr, object) {}
  TzkErrorCode Notify(int32_t action, bool, int32_t, const TzkNotifyArg* args) override {
    if (action == zkeaChildAdded) {
      ++added;
      if (const TzkErrorCode code = std::exchange(veto, 0)) return EzkBaseException::ParkError(code, "vetoed");
    }
    if (action == zkeaChildRemoving) ++removed;
    (void)args;
    return 0;
  }
  int added = 0;
  int removed = 0;
  TzkErrorCode veto = 0;
};

bool FilterNothing(void*, const void*) { return true; }

// A temporary table's cursor hands out siblings (a statement's result);
// one freed while read-only and holding nothing of its own is parked and
// handed out again, and to every caller it is a freed cursor and then a new
// one: not counted by the engine or the table, its handle dead (refused
// by handle, by a transaction's start and by the database's changed-table
// walk, though it stays listed out of use), the database's extenders told
// of its removal and addition; handed
// out again it is writable, at the table's start, with the host's
// timeout. A sibling that holds anything a new one would not (written
// through, a property, a filter, a filter time-out, a close callback, an
// extender) is freed, and the next one is new. A parked sibling goes with
// its host; a vetoed addition frees it and raises.
TEST_F(TableCursorTest, AFreedResultSiblingIsHandedOutAgainAsANewOne) {
  auto& database = static_cast<TzkServerDatabase&>(*db_);
  TzkServerFolder& folder = *FolderOf(db_);
  const size_t tablesBefore = folder.TableCount();
  const int32_t cursorsBefore = engine_->GetCounter(TzkServerCounter::Cursors);
  // A result's layout: no index, no BLOB.
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  dict->GetFieldsDescriptor()->AddField("Name", "", nullptr, zktShortString, 20, 0, false);
  dict->RemoveIndicesDescriptor();
  auto host = TzkServerTableCursor::CreateTemporary(database, 0, *dict);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->IsSoleCursorOfPlainTemporary());
  host->SetTimeout(4321);
  for (int32_t id : {1, 2, 3}) {
    TRecord r = Record(*host, id, Tag("n", id));
    ASSERT_EQ(0, host->Insert(false, r.data())) << Parked();
  }
  auto* children = new TChildrenExtender(db_.get());
  const std::vector<int32_t> all{1, 2, 3};
  const auto readAll = [&](TzkServerTableCursor& c) {
    std::vector<int32_t> ids;
    TRecord r = Empty(c);
    while (c.Next(false, r.data()) == 0) ids.push_back(Id(c, r));
    return ids;
  };
  enum { kPlain, kInTransaction, kWritable, kProperty, kFilter, kFilterTimeout, kCloseCallback };
  struct TCase {
    int use;
    bool parks;
  };
  const TCase cases[] = {{kPlain, true},          {kInTransaction, true}, {kWritable, false},
                         {kProperty, false},      {kFilter, false},       {kFilterTimeout, false},
                         {kCloseCallback, false}, {kPlain, true}};
  const void* previous = nullptr;
  bool previousParked = false;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.use);
    const int addedBefore = children->added;
    TzkServerObjectPtr<TzkServerTableCursor> sibling = host->OpenTemporarySibling();
    ASSERT_TRUE(sibling);
    const void* handle = sibling->GetHandle();
    const TzkAbstractServerObject* object = sibling.get();
    if (previousParked) {
      EXPECT_EQ(previous, handle);
    }
    // As a new cursor, whether parked before or not.
    EXPECT_EQ(addedBefore + 1, children->added);
    EXPECT_TRUE(TzkAbstractServerObject::IsLiveHandle(handle));
    EXPECT_TRUE(db_->Cursors().Contains(sibling.get()));
    EXPECT_EQ(2, host->Table().CursorCount());
    EXPECT_EQ(cursorsBefore + 2, engine_->GetCounter(TzkServerCounter::Cursors));
    EXPECT_FALSE(sibling->ReadOnly());
    EXPECT_EQ(4321u, sibling->GetTimeout());
    std::string value;
    EXPECT_NE(0, sibling->GetOwnProperty("SIBLINGMARK", value));
    EXPECT_EQ(all, readAll(*sibling));
    // What the client does with it.
    uint32_t filter = 0;
    if (tc.use != kWritable) sibling->MarkReadOnly();
    if (tc.use == kInTransaction) {
      ASSERT_EQ(0, Context(*sibling).StartTransaction(false, false)) << Parked();
      ASSERT_EQ(0, sibling->SetToBegin());
      EXPECT_EQ(all, readAll(*sibling));
    } else if (tc.use == kProperty) {
      ASSERT_EQ(0, sibling->SetProperty("SIBLINGMARK", "1")) << Parked();
    } else if (tc.use == kFilter) {
      ASSERT_EQ(0, sibling->AddCallbackFilter(nullptr, &FilterNothing, filter)) << Parked();
    } else if (tc.use == kFilterTimeout) {
      ASSERT_EQ(0, sibling->SetFilterTimeout(kNoFilterTimeout)) << Parked();
    } else if (tc.use == kCloseCallback) {
      ASSERT_EQ(0, sibling->SetCloseCallback(nullptr, [](void*, TzkAbstractCursor*) { return false; }));
    } else {
      // Left in the middle of the table.
      ASSERT_EQ(0, sibling->SetToBegin());
      TRecord r = Empty(*sibling);
      ASSERT_EQ(0, sibling->Next(false, r.data()));
    }
    const int removedBefore = children->removed;
    sibling.reset();
    if (tc.use == kInTransaction) {
      ASSERT_EQ(0, Context(*host).Commit()) << Parked();
    }
    // Freed, as far as anyone can tell.
    EXPECT_EQ(removedBefore + 1, children->removed);
    EXPECT_FALSE(TzkAbstractServerObject::IsLiveHandle(handle));
    // Parked: still listed, out of use; else gone from the list.
    EXPECT_EQ(tc.parks, db_->Cursors().Contains(object));
    if (tc.parks) {
      TzkAbstractCursor* found = nullptr;
      EXPECT_EQ(zkErrInvalidHandle, TzkAbstractServerObject::ObjectFromHandle(db_->GetSession(), handle, found));
      EXPECT_EQ(nullptr, found);
      TzkAbstractCursor* const cursors[] = {const_cast<TzkAbstractCursor*>(static_cast<const TzkAbstractCursor*>(
          static_cast<const TzkServerTableCursor*>(object)))};
      EXPECT_EQ(zkErrInvalidHandle, db_->StartTransactionWith(false, false, 0, cursors));
      TStringList changed;
      ASSERT_EQ(0, db_->GetChangedTables(changed)) << Parked();
    }
    EXPECT_EQ(1, host->Table().CursorCount());
    EXPECT_EQ(cursorsBefore + 1, engine_->GetCounter(TzkServerCounter::Cursors));
    previous = handle;
    previousParked = tc.parks;
  }
  // The extender case (a new cursor, since the one before wrote): freed.
  {
    TzkServerObjectPtr<TzkServerTableCursor> sibling = host->OpenTemporarySibling();
    sibling->MarkReadOnly();
    new TVetoExtender(sibling.get(), zkeaModify, true, 4711);
    previous = sibling->GetHandle();
  }
  {
    TzkServerObjectPtr<TzkServerTableCursor> sibling = host->OpenTemporarySibling();
    EXPECT_FALSE(sibling->HasExtenders());
    sibling->MarkReadOnly();
    previous = sibling->GetHandle();
  }
  // A vetoed addition of the parked one: raised, and it is gone.
  children->veto = 4712;
  EXPECT_ANY_THROW((void)host->OpenTemporarySibling());
  EXPECT_FALSE(TzkAbstractServerObject::IsLiveHandle(previous));
  EXPECT_EQ(1, host->Table().CursorCount());
  EXPECT_EQ(cursorsBefore + 1, engine_->GetCounter(TzkServerCounter::Cursors));
  // Freed while its host lives on elsewhere, a sibling the host no longer
  // knows is freed; a parked one goes with its host, and the table with
  // its last cursor.
  TzkServerObjectPtr<TzkServerTableCursor> kept = host->OpenTemporarySibling();
  kept->MarkReadOnly();
  host.reset();
  EXPECT_EQ(1, kept->Table().CursorCount());
  EXPECT_EQ(all, readAll(*kept));
  kept.reset();
  EXPECT_EQ(tablesBefore, folder.TableCount());
  host = TzkServerTableCursor::CreateTemporary(database, 0, *dict);
  {
    TzkServerObjectPtr<TzkServerTableCursor> parked = host->OpenTemporarySibling();
    parked->MarkReadOnly();
  }
  host.reset();
  EXPECT_EQ(tablesBefore, folder.TableCount());
  EXPECT_EQ(cursorsBefore, engine_->GetCounter(TzkServerCounter::Cursors));
}

// A parked sibling stays listed in its database, out of use: the
// database's end (closing every cursor, then freeing them newest first)
// frees it once and its host once, whether the sibling was parked once or
// handed out and parked again; a host freed before the database frees its
// parked sibling with it.
TEST_F(TableCursorTest, ADatabasesEndFreesAParkedSiblingAndItsHostOnce) {
  TzkServerFolder& folder = *FolderOf(db_);
  const size_t tablesBefore = folder.TableCount();
  const int32_t cursorsBefore = engine_->GetCounter(TzkServerCounter::Cursors);
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  dict->GetFieldsDescriptor()->AddField("Name", "", nullptr, zktShortString, 20, 0, false);
  dict->RemoveIndicesDescriptor();
  for (const int parkings : {1, 2}) {
    for (const bool hostFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << parkings << (hostFirst ? " host freed first" : " database's end"));
      TzkServerObjectPtr<TzkAbstractDatabase> other;
      ASSERT_EQ(0, Open(other, "#cursors"));
      auto host = TzkServerTableCursor::CreateTemporary(static_cast<TzkServerDatabase&>(*other), 0, *dict);
      ASSERT_TRUE(host);
      TRecord r = Record(*host, 1, "one");
      ASSERT_EQ(0, host->Insert(false, r.data())) << Parked();
      const TzkAbstractServerObject* parked = nullptr;
      for (int i = 0; i < parkings; ++i) {
        TzkServerObjectPtr<TzkServerTableCursor> sibling = host->OpenTemporarySibling();
        sibling->MarkReadOnly();
        parked = sibling.get();
      }
      EXPECT_TRUE(other->Cursors().Contains(parked));
      EXPECT_EQ(2u, other->Cursors().Count());
      EXPECT_EQ(cursorsBefore + 1, engine_->GetCounter(TzkServerCounter::Cursors));
      if (hostFirst) {
        host.reset();
        EXPECT_EQ(0u, other->Cursors().Count());
      } else {
        (void)host.release();  // the database's end frees it
      }
      other.reset();
      EXPECT_EQ(tablesBefore, folder.TableCount());
      EXPECT_EQ(cursorsBefore, engine_->GetCounter(TzkServerCounter::Cursors));
    }
  }
}

// A reader that stepped onto a temporary table's last record answers the
// next step with the end without reading again only while nothing could
// have put a record after it: a write of any cursor, in or out of a
// transaction, and a rollback that brings a deleted record back are all
// met by the next step.
TEST_F(TableCursorTest, AReaderOnATemporaryTablesLastRecordMeetsWhatCameAfter) {
  auto& database = static_cast<TzkServerDatabase&>(*db_);
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  dict->GetFieldsDescriptor()->AddField("Name", "", nullptr, zktShortString, 20, 0, false);
  dict->RemoveIndicesDescriptor();
  using TStep = std::function<void(TzkServerTableCursor& host)>;
  const TStep insert4 = [&](TzkServerTableCursor& host) {
    TRecord r = Record(host, 4, "n4");
    ASSERT_EQ(0, host.Insert(false, r.data())) << Parked();
  };
  const TStep start = [](TzkServerTableCursor& host) {
    ASSERT_EQ(0, Context(host).StartTransaction(false, false)) << Parked();
  };
  struct TCase {
    const char* name;
    TStep before;                // before the reader steps to what it sees last
    TStep change;                // while the reader stands on that record
    std::vector<int32_t> after;  // what the reader's next steps give
    bool commit;                 // a transaction to commit at the end
  };
  const TCase cases[] = {
      {"nothing", nullptr, nullptr, {}, false},
      {"insert", nullptr, insert4, {4}, false},
      {"insert in a transaction", start, insert4, {4}, true},
      {"rollback of a delete",
       [&](TzkServerTableCursor& host) {
         start(host);
         ASSERT_EQ(0, host.SetToEnd());
         TRecord r = Empty(host);
         ASSERT_EQ(0, host.Prior(false, r.data())) << Parked();
         ASSERT_EQ(0, host.Delete()) << Parked();
       },
       [](TzkServerTableCursor& host) { ASSERT_EQ(0, Context(host).Rollback()) << Parked(); },
       {3},
       false},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = TzkServerTableCursor::CreateTemporary(database, 0, *dict);
    ASSERT_TRUE(host);
    for (int32_t id : {1, 2, 3}) {
      TRecord r = Record(*host, id, Tag("n", id));
      ASSERT_EQ(0, host->Insert(false, r.data())) << Parked();
    }
    TzkServerObjectPtr<TzkServerTableCursor> reader = host->OpenTemporarySibling();
    reader->MarkReadOnly();
    if (tc.before) tc.before(*host);
    uint32_t count = 0;
    ASSERT_EQ(0, reader->GetRecordCount(count, false)) << Parked();
    TRecord r = Empty(*reader);
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(0, reader->Next(false, r.data())) << Parked();
    const int32_t lastSeen = Id(*reader, r);
    if (tc.change) tc.change(*host);
    std::vector<int32_t> after;
    TzkErrorCode code = 0;
    while ((code = reader->Next(false, r.data())) == 0) after.push_back(Id(*reader, r));
    EXPECT_EQ(zkErrEndOfTable, code);
    EXPECT_EQ(tc.after, after);
    // At the end as a read to the end leaves it: the step back gives the
    // last record.
    ASSERT_EQ(0, reader->Prior(false, r.data())) << Parked();
    EXPECT_EQ(after.empty() ? lastSeen : after.back(), Id(*reader, r));
    if (tc.commit) {
      ASSERT_EQ(0, Context(*host).Commit()) << Parked();
    }
    reader.reset();
    host.reset();
  }
}

// Only a result's plain layout (no index, no BLOB field) counts as a plain
// temporary table, whose freed sibling waits for the next hand-out: a memo
// or binary field, an index made with the table or added to it later keep
// it from counting. Handed out again or new, a sibling starts at the
// table's start.
TEST_F(TableCursorTest, OnlyATableWithoutIndexAndBlobFieldIsAPlainTemporary) {
  auto& database = static_cast<TzkServerDatabase&>(*db_);
  enum { kPlain, kMemo, kBinary, kIndexed, kIndexAdded };
  const struct {
    int layout;
    bool plain;
  } cases[] = {{kPlain, true}, {kMemo, false}, {kBinary, false}, {kIndexed, false}, {kIndexAdded, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.layout);
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
    fields.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    fields.AddField("Name", "", nullptr, zktShortString, 20, 0, false);
    if (tc.layout == kMemo) fields.AddField("Text", "", nullptr, zktBlobMemo, 0, 0, false);
    if (tc.layout == kBinary) fields.AddField("Data", "", nullptr, zktBlob, 0, 0, false);
    dict->RemoveIndicesDescriptor();
    auto scratch = std::make_unique<TzkDataDictionary>();
    scratch->Assign(dict.get());
    TzkIndexDescriptor* byId = (tc.layout == kIndexed ? dict.get() : scratch.get())
                                   ->EnsureIndicesDescriptor()
                                   ->AddIndex("ById", 0, zkDuplicatesAllowed, "",
                                              &TzkCompKeyDescriptor::StaticClassInfo());
    static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0, nullptr);
    auto host = TzkServerTableCursor::CreateTemporary(database, 0, *dict);
    ASSERT_TRUE(host);
    if (tc.layout == kIndexAdded) {
      EXPECT_TRUE(host->IsSoleCursorOfPlainTemporary());
      ASSERT_EQ(0, host->AddIndex(byId, false)) << Parked();
    }
    EXPECT_EQ(tc.plain, host->IsSoleCursorOfPlainTemporary());
    for (int32_t id : {7, 8}) {
      TRecord r = Record(*host, id, Tag("n", id));
      ASSERT_EQ(0, host->Insert(false, r.data())) << Parked();
    }
    const void* handle = nullptr;
    {
      TzkServerObjectPtr<TzkServerTableCursor> sibling = host->OpenTemporarySibling();
      EXPECT_FALSE(host->IsSoleCursorOfPlainTemporary());
      TRecord read = Empty(*sibling);
      ASSERT_EQ(0, sibling->Next(false, read.data())) << Parked();
      ASSERT_EQ(0, sibling->Next(false, read.data())) << Parked();
      EXPECT_EQ(8, Id(*sibling, read));
      sibling->MarkReadOnly();
      handle = sibling->GetHandle();
    }
    EXPECT_EQ(tc.plain, host->IsSoleCursorOfPlainTemporary());
    TzkServerObjectPtr<TzkServerTableCursor> again = host->OpenTemporarySibling();
    if (tc.plain) {
      EXPECT_EQ(handle, again->GetHandle());
    }
    EXPECT_EQ(2, host->Table().CursorCount());
    std::vector<int32_t> ids;
    TRecord read = Empty(*again);
    while (again->Next(false, read.data()) == 0) ids.push_back(Id(*again, read));
    EXPECT_EQ((std::vector<int32_t>{7, 8}), ids);
  }
}

}  // namespace

namespace {

// A modify by reference after a locked read by reference (an UPDATE's read
// for change and its write) takes the read as the old record only while
// nothing can have changed the record since: the keys it removes are those
// of the record as stored. Between the read and the modify: nothing; the
// same cursor's change through its path; a nested level that changed the
// record and was rolled back; the lock let go and another cursor of the
// session changing the record. Both indexes then hold each record once,
// under its stored keys, and the transaction commits.
TEST_F(TableCursorTest, AModifyByReferenceRemovesTheKeysOfTheRecordAsStored) {
  enum TBetween { kNothing, kOwnPathChange, kRolledBackLevel, kOtherCursorAfterRelease };
  const struct {
    const char* Name;
    TBetween Between;
  } cases[] = {{"nothing", kNothing},
               {"the cursor's own change through its path", kOwnPathChange},
               {"a nested level's change, rolled back", kRolledBackLevel},
               {"another cursor's change once the lock was let go", kOtherCursorAfterRelease}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto dict = Dictionary();
    TzkServerRootTable& table = MakeTable(Tag("LR", n++), *dict);
    TzkServerTableCursor& c = OpenCursor(table);
    for (int32_t id : {1, 2}) {
      TRecord r = Record(c, id, Tag("n", id));
      ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
    }
    TRecord r = Empty(c);
    ASSERT_EQ(0, c.SetToBegin());
    ASSERT_EQ(0, c.Next(false, r.data()));
    ASSERT_EQ(1, Id(c, r));
    const int64_t ref = c.Path().RefNr();
    ASSERT_EQ(0, Context(c).StartTransaction(false, false));
    // What the record is when the modify comes.
    int32_t storedId = 1;
    if (tc.Between == kRolledBackLevel) {
      ASSERT_EQ(0, Context(c).StartTransaction(false, false));
      TRecord changed = Record(c, 7, "seven");
      ASSERT_EQ(0, c.GetRecordByRef(true, ref, r.data())) << Parked();
      ASSERT_EQ(0, c.ModifyByRef(ref, changed.data())) << Parked();
      ASSERT_EQ(0, c.GetRecordByRef(true, ref, r.data())) << Parked();
      ASSERT_EQ(7, Id(c, r));
      ASSERT_EQ(0, Context(c).Rollback()) << Parked();
    } else {
      ASSERT_EQ(0, c.GetRecordByRef(true, ref, r.data())) << Parked();
      ASSERT_EQ(1, Id(c, r));
    }
    if (tc.Between == kOwnPathChange) {
      TRecord changed = Record(c, 5, "five");
      ASSERT_EQ(0, c.Modify(changed.data(), false)) << Parked();
      storedId = 5;
    } else if (tc.Between == kOtherCursorAfterRelease) {
      ASSERT_EQ(0, c.ReleaseRecordLock(true));
      TzkServerTableCursor& d = OpenCursor(table);
      TRecord changed = Record(d, 8, "eight");
      ASSERT_EQ(0, d.GetRecordByRef(true, ref, r.data())) << Parked();
      ASSERT_EQ(0, d.ModifyByRef(ref, changed.data())) << Parked();
      storedId = 8;
    }
    // Read through another cursor: a read of c's own would let go of what
    // c kept.
    TzkServerTableCursor& probe = OpenCursor(table);
    TRecord stored = Empty(probe);
    ASSERT_EQ(0, probe.GetRecordByRef(false, ref, stored.data())) << Parked();
    EXPECT_EQ(storedId, Id(probe, stored));
    TRecord last = Record(c, 10, "ten");
    ASSERT_EQ(0, c.ModifyByRef(ref, last.data())) << Parked();
    ASSERT_EQ(0, Context(c).Commit()) << Parked();
    for (const char* index : {"ByID", "ByName"}) {
      SCOPED_TRACE(index);
      TzkServerTableCursor& walk = OpenCursor(table);
      ASSERT_EQ(0, walk.SwitchToIndex(index, 0, false)) << Parked();
      std::vector<std::pair<int32_t, std::string>> rows;
      TRecord w = Empty(walk);
      while (walk.Next(false, w.data()) == 0) rows.emplace_back(Id(walk, w), Name(walk, w));
      // "n2" sorts before "ten": both orders give the same rows.
      EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{2, "n2"}, {10, "ten"}}), rows);
    }
  }
}

}  // namespace

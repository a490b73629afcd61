// The static record engine: geometry, slots and blocks, the error table,
// counting with filters, scans, rollback, recovery of raw blocks, damaged
// blocks and the dictionary check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksrRecordStorageTestSupport.h"

namespace {

constexpr TzkRefNr Ref(uint32_t slot, uint32_t block) {
  return static_cast<TzkRefNr>((static_cast<uint64_t>(block) << 32) | slot);
}
constexpr uint32_t BlockOf(TzkRefNr r) { return static_cast<uint32_t>(static_cast<uint64_t>(r) >> 32); }
constexpr uint32_t SlotOf(TzkRefNr r) { return static_cast<uint32_t>(r); }

class StaticRecordTest : public RecordStorageTest {
 protected:
  // A table of key (Int32), value (Int32) and name (ShortString 30), or of
  // one byte array of `arrayBytes` bytes.
  void Make(int32_t arrayBytes = 0) {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor* f = dictionary_->GetFieldsDescriptor();
    if (arrayBytes > 0) {
      f->AddField("data", "", nullptr, zktByteArray, arrayBytes, 0, false);
    } else {
      f->AddField("key", "", nullptr, zktInt32, 0, 0, false);
      f->AddField("val", "", nullptr, zktInt32, 0, 0, false);
      f->AddField("name", "", nullptr, zktShortString, 30, 0, false);
    }
    NewFile();
    TzkTestTransaction t(manager_);
    engine_ = TzkBaseRecordEngine::CreateForDictionary(*dictionary_, Accesses(), &t);
    t.Commit();
    ASSERT_NE(dynamic_cast<TzkStaticRecordEngine*>(engine_.get()), nullptr);
  }
  TzkStaticRecordEngine& S() { return static_cast<TzkStaticRecordEngine&>(*engine_); }
  uint32_t N() { return S().RecordsPerBlock(); }
  std::vector<uint8_t> Rec(int32_t key) {
    std::vector<uint8_t> r(engine_->GetRecordLength());
    TzkFieldsDescriptor* f = dictionary_->GetFieldsDescriptor();
    f->InitRecord(r.data());
    f->SetFieldValue(0, r.data(), &key);
    const int32_t val = key * 3;
    f->SetFieldValue(1, r.data(), &val);
    return r;
  }
  static int32_t KeyOf(const void* record) { return zkLoadLEInt32(record); }
  TzkRefNr Insert(TzkBaseTransaction& t, int32_t key) {
    TzkRefNr ref = 0;
    engine_->Insert(t, ref, Rec(key).data());
    return ref;
  }
  std::vector<TzkRefNr> InsertMany(int32_t count) {
    std::vector<TzkRefNr> refs;
    TzkTestTransaction t(manager_);
    for (int32_t k = 0; k < count; ++k) refs.push_back(Insert(t, k));
    t.Commit();
    return refs;
  }
  int32_t Count(TzkBaseTransaction* t = nullptr) {
    int32_t n = -1;
    engine_->GetRecordCount(t, n);
    return n;
  }
  std::vector<int32_t> Keys(bool forward, TzkBaseTransaction* t = nullptr) {
    std::vector<int32_t> keys;
    std::vector<uint8_t> r(engine_->GetRecordLength());
    TzkRefNr ref = 0;
    for (;;) {
      if (forward)
        engine_->NextRefNr(t, ref, r.data(), ref);
      else
        engine_->PriorRefNr(t, ref, r.data(), ref);
      if (ref == 0) return keys;
      keys.push_back(KeyOf(r.data()));
    }
  }

  std::unique_ptr<TzkDataDictionary> dictionary_;
  std::unique_ptr<TzkBaseRecordEngine> engine_;
};

TEST_F(StaticRecordTest, GeometryOfAFourKilobyteBlock) {
  Make(96);
  ASSERT_EQ(engine_->GetRecordLength(), 100u);
  ASSERT_EQ(access_->GetUsableSize(), 4092);
  EXPECT_EQ(S().RecordsPerBlock(), 40);
  EXPECT_EQ(S().BitmapSize(), 5);
  EXPECT_EQ(S().SlotSize(), 100);
  EXPECT_EQ(S().FirstSlotOffset(), 92);
  EXPECT_EQ(engine_->GetBlockOwnerID(), dictionary_->GetRecordDescriptor()->GetID());
}

TEST_F(StaticRecordTest, NewTableIsEmpty) {
  Make();
  TzkRefNr ref = 77;
  engine_->NextRefNr(nullptr, ref, nullptr, 0);
  EXPECT_EQ(ref, 0);
  engine_->PriorRefNr(nullptr, ref, nullptr, 0);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(Count(), 0);
  int32_t n = -1;
  EXPECT_EQ(engine_->GetRecNo(nullptr, nullptr, false, n, Ref(1, 1)), zkErrEndOfTable);
  EXPECT_EQ(engine_->FindRecNo(nullptr, 1, false, nullptr, ref), zkErrEndOfTable);
}

TEST_F(StaticRecordTest, OneMoreRecordThanABlockHoldsTakesASecondBlock) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(static_cast<int32_t>(N()) + 1);
  const uint32_t b1 = BlockOf(refs[0]);
  for (uint32_t i = 0; i < N(); ++i) EXPECT_EQ(refs[i], Ref(i + 1, b1));
  EXPECT_NE(BlockOf(refs[N()]), b1);
  EXPECT_EQ(SlotOf(refs[N()]), 1u);
  EXPECT_EQ(Count(), static_cast<int32_t>(N()) + 1);
  std::vector<int32_t> expected(N() + 1);
  for (uint32_t i = 0; i <= N(); ++i) expected[i] = static_cast<int32_t>(i);
  EXPECT_EQ(Keys(true), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Keys(false), expected);
  std::vector<uint8_t> r(engine_->GetRecordLength());
  engine_->Read(nullptr, r.data(), refs[5]);
  EXPECT_EQ(r, Rec(5));
}

TEST_F(StaticRecordTest, FreedSlotsAreReusedLastFreedFirst) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(static_cast<int32_t>(N()));
  TzkTestTransaction t(manager_);
  engine_->Delete(t, refs[2]);
  engine_->Delete(t, refs[6]);
  EXPECT_EQ(Insert(t, 100), refs[6]);
  EXPECT_EQ(Insert(t, 101), refs[2]);
  EXPECT_EQ(BlockOf(Insert(t, 102)), BlockOf(refs[0]) + 1) << "the block is full again";
  t.Commit();
  EXPECT_EQ(Count(), static_cast<int32_t>(N()) + 1);
}

TEST_F(StaticRecordTest, ErrorTable) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(3);
  const uint32_t b = BlockOf(refs[0]);
  {
    TzkTestTransaction t(manager_);
    engine_->Delete(t, refs[1]);
    t.Commit();
  }
  // A block of another kind: a block the header format hands out for
  // another owner.
  uint32_t foreign = 0;
  {
    TzkTestTransaction t(manager_);
    std::unique_ptr<TzkBaseFileHeaderAccess> h = access_->OpenHeader(&t, true);
    TzkBlockRelease r;
    uint8_t* image = h->AllocateBlock(t, 999, r);
    foreign = zkLoadLE32(image + 4);
    std::memcpy(image, "ZKSH", 4);
    t.Commit();
  }
  std::vector<uint8_t> buffer(engine_->GetRecordLength());
  const std::vector<uint8_t> record = Rec(9);
  auto readFiltered = [&](TzkRefNr ref) {
    engine_->ReadFiltered(nullptr, nullptr, nullptr, nullptr,
                          [](void*, void*, const void*, uint32_t, uint32_t) -> uint8_t { return 0; }, nullptr, ref);
  };
  struct {
    TzkRefNr ref;
    TzkErrorCode code;
    std::string text;
  } const cases[] = {
      {refs[1], zkErrKeyOrRecordDeleted, "Record has been deleted, cannot read/delete/update it [/r.zk1, ref " +
                                             std::to_string(refs[1]) + "]"},
      {Ref(0, b), zkErrInvalidRecordRef, "Number is not a valid Zelkor record reference number"},
      {Ref(N() + 1, b), zkErrInvalidRecordRef, "ref " + std::to_string(Ref(N() + 1, b))},
      {Ref(1, 0), zkErrInvalidBlockNumber, "[/r.zk1, block 0]"},
      {Ref(1, 5000), zkErrInvalidBlockNumber, "block 5000"},
      {Ref(1, foreign), zkErrNotADataBlock, "not a valid data block"},
  };
  for (const auto& c : cases) {
    TzkTestTransaction t(manager_);
    const std::function<void()> ops[] = {
        [&] { engine_->Read(&t, buffer.data(), c.ref); }, [&] { engine_->Read(&t, nullptr, c.ref); },
        [&] { engine_->Update(t, record.data(), nullptr, c.ref); }, [&] { engine_->Delete(t, c.ref); },
        [&] { readFiltered(c.ref); }};
    for (const auto& op : ops) {
      std::string message;
      EXPECT_EQ(zkErrorCodeOf(op, &message), c.code) << c.text;
      EXPECT_NE(message.find(c.text), std::string::npos) << message;
    }
    t.Rollback();
  }
  EXPECT_EQ(Count(), 2);
}

TEST_F(StaticRecordTest, FilteredCountsSkipTheRejectedBlock) {
  Make();
  const int32_t n = static_cast<int32_t>(N());
  const std::vector<TzkRefNr> refs = InsertMany(3 * n);
  // Rejects every record of the middle block.
  TzkFunctionFilter filter([n](const void* r) { return KeyOf(r) < n || KeyOf(r) >= 2 * n; });
  int32_t count = 0;
  EXPECT_EQ(engine_->GetRecNo(nullptr, nullptr, false, count, refs[2 * n + 4]), 0u);
  EXPECT_EQ(count, 2 * n + 5);
  EXPECT_EQ(engine_->GetRecNo(nullptr, &filter, false, count, refs[2 * n + 4]), 0u);
  EXPECT_EQ(count, n + 5);
  EXPECT_EQ(engine_->GetRecNo(nullptr, &filter, true, count, refs[4]), 0u);
  EXPECT_EQ(count, n + (n - 4));
  EXPECT_EQ(engine_->GetRecNo(nullptr, &filter, false, count, refs[n + 1]), zkErrNoCurrentRecord);
  TzkRefNr ref = 0;
  EXPECT_EQ(engine_->FindRecNo(nullptr, n + 1, false, &filter, ref), 0u);
  EXPECT_EQ(ref, refs[2 * n]);
  EXPECT_EQ(engine_->FindRecNo(nullptr, n + 1, true, &filter, ref), 0u);
  EXPECT_EQ(ref, refs[n - 1]);
  EXPECT_EQ(engine_->FindRecNo(nullptr, 2 * n + 1, false, &filter, ref), zkErrEndOfTable);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(engine_->FindRecNo(nullptr, 0, false, nullptr, ref), zkErrEndOfTable);
  EXPECT_EQ(engine_->FindRecNo(nullptr, 2 * n + 3, false, nullptr, ref), 0u);
  EXPECT_EQ(ref, refs[2 * n + 2]);
  filter.SetActive(false);
  EXPECT_EQ(engine_->GetRecNo(nullptr, &filter, false, count, refs[n + 1]), 0u) << "an inactive filter is none";
  EXPECT_EQ(count, n + 2);
}

struct TzkScanLog {
  std::vector<int32_t> keys;
  int32_t stopAt = -1;
  const void** var = nullptr;
  bool pointedAtRecord = true;
};

uint8_t ScanCallback(void* userData, void*, const void* record, uint32_t, uint32_t) {
  auto* log = static_cast<TzkScanLog*>(userData);
  log->keys.push_back(zkLoadLEInt32(record));
  if (log->var && *log->var != record) log->pointedAtRecord = false;
  return log->keys.back() == log->stopAt ? 1 : 0;
}

TEST_F(StaticRecordTest, ScansStopAndHandOutTheRecord) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(static_cast<int32_t>(N()) + 10);
  TzkFunctionFilter odd([](const void* r) { return KeyOf(r) % 2 == 1; });
  TzkScanLog log;
  log.stopAt = static_cast<int32_t>(N() + 3) | 1;
  TzkRefNr ref = 0;
  // A variable without buffer points at each record during its call.
  const void* var = nullptr;
  log.var = &var;
  engine_->ScanForward(nullptr, ref, &odd, nullptr, &ScanCallback, &log, &var);
  EXPECT_EQ(ref, refs[log.stopAt]);
  EXPECT_EQ(log.keys.size(), static_cast<size_t>(log.stopAt + 1) / 2);
  EXPECT_TRUE(log.pointedAtRecord);
  EXPECT_EQ(var, nullptr) << "no pointer into a block survives the walk";
  // A variable with a buffer receives copies.
  std::vector<uint8_t> buffer(engine_->GetRecordLength());
  const void* bufferVar = buffer.data();
  TzkScanLog back;
  engine_->ScanBackward(nullptr, ref, nullptr, nullptr, &ScanCallback, &back, &bufferVar);
  EXPECT_EQ(ref, 0) << "a walk without a stop ends with RefNr 0";
  EXPECT_EQ(back.keys.size(), N() + 10);
  EXPECT_EQ(back.keys.front(), static_cast<int32_t>(N()) + 9);
  EXPECT_EQ(buffer, Rec(0)) << "the buffer holds the last record visited";
  EXPECT_EQ(bufferVar, buffer.data());
}

// The server's delete loop steps on from the record it just deleted.
TEST_F(StaticRecordTest, DeleteAllStepsOnFromDeletedRecords) {
  Make();
  InsertMany(3 * static_cast<int32_t>(N()) + 7);
  for (const bool forward : {true, false}) {
    TzkTestTransaction t(manager_);
    TzkRefNr ref = 0;
    int32_t deleted = 0;
    for (;;) {
      if (forward)
        engine_->NextRefNr(&t, ref, nullptr, ref);
      else
        engine_->PriorRefNr(&t, ref, nullptr, ref);
      if (ref == 0) break;
      engine_->Delete(t, ref);
      ++deleted;
    }
    EXPECT_EQ(deleted, 3 * static_cast<int32_t>(N()) + 7);
    EXPECT_EQ(Count(&t), 0);
    t.Rollback();
  }
}

// Deleting every record at once leaves the blocks as deleting them one by
// one from the last back to the first does (the base engine's way): the
// inserts after it take the same places in the same order, on past the
// blocks there are - after full and partly filled blocks, holes in full
// blocks, a hole filled again, a block kept by the level hold - and a
// table filled in order is read back in insertion order. Both run in a
// nested level whose rollback gives every record back.
TEST_F(StaticRecordTest, DeleteAllLeavesTheBlocksAsDeletesFromTheLastBack) {
  Make();
  const int32_t n = static_cast<int32_t>(N());
  struct TCase {
    const char* Name;
    int32_t Records;
    std::vector<int32_t> Holes;  // deleted before, by index
    int32_t Refilled;            // inserted after the holes
    bool Held;                   // two inserts of the level come first
  };
  const TCase cases[] = {
      {"empty", 0, {}, 0, false},
      {"one record", 1, {}, 0, false},
      {"full blocks", 3 * n, {}, 0, false},
      {"partly filled last block", 3 * n + 7, {}, 0, false},
      {"holes in full blocks", 3 * n + 7, {1, n + 3, 2 * n, 3 * n + 2}, 0, false},
      {"a hole filled again", 2 * n, {n + 3, 5}, 1, false},
      {"held block", 2 * n + 1, {}, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzkTestTransaction t(manager_);
    std::vector<TzkRefNr> refs;
    for (int32_t k = 0; k < c.Records; ++k) refs.push_back(Insert(t, k));
    for (const int32_t hole : c.Holes) engine_->Delete(t, refs[static_cast<size_t>(hole)]);
    for (int32_t k = 0; k < c.Refilled; ++k) Insert(t, 500000 + k);
    const std::vector<int32_t> before = Keys(true, &t);
    const int32_t refill = 4 * n + 3;
    auto run = [&](bool whole, bool& deleted) {
      t.StartLevel();
      if (c.Held) {
        Insert(t, -1);
        Insert(t, -2);
      }
      deleted = whole ? engine_->DeleteAll(t) : engine_->TzkBaseRecordEngine::DeleteAll(t);
      EXPECT_EQ(Count(&t), 0);
      EXPECT_TRUE(Keys(false, &t).empty());
      std::vector<TzkRefNr> placed;
      for (int32_t k = 0; k < refill; ++k) placed.push_back(Insert(t, 100000 + k));
      EXPECT_EQ(Count(&t), refill);
      if (c.Holes.empty()) {
        std::vector<int32_t> expected(static_cast<size_t>(refill));
        for (int32_t k = 0; k < refill; ++k) expected[static_cast<size_t>(k)] = 100000 + k;
        EXPECT_EQ(Keys(true, &t), expected) << "read back in insertion order";
      }
      t.Rollback();
      engine_->AfterRollback(t);
      EXPECT_EQ(Keys(true, &t), before);
      return placed;
    };
    bool oneByOne = false;
    bool atOnce = false;
    const std::vector<TzkRefNr> expected = run(false, oneByOne);
    EXPECT_EQ(run(true, atOnce), expected);
    EXPECT_EQ(atOnce, oneByOne);
    EXPECT_EQ(atOnce, c.Records + c.Refilled > 0 || c.Held);
    t.Rollback();
    engine_->AfterRollback(t);
  }
}

// A committed delete-all: other readers see every record until the
// commit, none after it, and the next transaction takes the same slots in
// the same order.
TEST_F(StaticRecordTest, DeleteAllCommitted) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(2 * static_cast<int32_t>(N()) + 3);
  TzkTestTransaction t(manager_);
  EXPECT_TRUE(engine_->DeleteAll(t));
  EXPECT_EQ(Count(nullptr), static_cast<int32_t>(refs.size()));
  t.Commit();
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(Keys(true).empty());
  TzkTestTransaction again(manager_);
  EXPECT_FALSE(engine_->DeleteAll(again));
  for (const TzkRefNr ref : refs) EXPECT_EQ(Insert(again, 7), ref);
  EXPECT_EQ(Insert(again, 8), Ref(4, BlockOf(refs.back()))) << "on in the last block";
  again.Commit();
  EXPECT_EQ(Count(), static_cast<int32_t>(refs.size()) + 1);
}

// Overwriting in record order (a kept result filled again with as many
// rows): another count visits nothing; the table's own count writes each
// record's place once, in the order a forward walk reads them - past holes,
// a block emptied in the middle, a block the level hold keeps - and leaves
// every record where it was; a writer's error is raised with its code. The
// level's rollback gives the old records back either way.
TEST_F(StaticRecordTest, OverwriteInOrderWritesTheTablesOwnCountInRecordOrder) {
  Make();
  const int32_t n = static_cast<int32_t>(N());
  struct TCase {
    const char* Name;
    int32_t Records;
    std::vector<int32_t> Holes;  // deleted before, by index
    bool Held;                   // two inserts of the level come first
  };
  std::vector<int32_t> middle;
  for (int32_t k = n; k < 2 * n; ++k) middle.push_back(k);
  middle.push_back(1);
  middle.push_back(3 * n + 2);
  const TCase cases[] = {
      {"empty", 0, {}, false},
      {"one record", 1, {}, false},
      {"holes and an emptied middle block", 3 * n + 7, middle, false},
      {"held block", 2 * n + 1, {}, true},
  };
  std::vector<std::vector<uint8_t>> fresh;
  for (int32_t k = 0; k < 4 * n; ++k) fresh.push_back(Rec(700000 + k));
  struct TWriter {
    const std::vector<std::vector<uint8_t>>* records;
    int32_t written = 0;
    int32_t failAt = -1;
  };
  const TzkRecordVisitor write = [](void* data, void* place) -> TzkErrorCode {
    auto& w = *static_cast<TWriter*>(data);
    if (w.written == w.failAt) return zkErrRecordLocked;
    const std::vector<uint8_t>& record = (*w.records)[static_cast<size_t>(w.written++)];
    std::memcpy(place, record.data(), record.size());
    return 0;
  };
  const auto refsOf = [&](TzkBaseTransaction& t) {
    std::vector<TzkRefNr> refs;
    for (TzkRefNr ref = 0;;) {
      engine_->NextRefNr(&t, ref, nullptr, ref);
      if (ref == 0) return refs;
      refs.push_back(ref);
    }
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzkTestTransaction t(manager_);
    std::vector<TzkRefNr> inserted;
    for (int32_t k = 0; k < c.Records; ++k) inserted.push_back(Insert(t, k));
    for (const int32_t hole : c.Holes) engine_->Delete(t, inserted[static_cast<size_t>(hole)]);
    const std::vector<int32_t> before = Keys(true, &t);
    t.StartLevel();
    if (c.Held) {
      Insert(t, -1);
      Insert(t, -2);
    }
    const std::vector<int32_t> own = Keys(true, &t);
    const std::vector<TzkRefNr> refs = refsOf(t);
    const int32_t count = static_cast<int32_t>(own.size());
    for (const int32_t other : {count - 1, count + 1}) {
      if (other < 0) continue;
      TWriter none{&fresh};
      EXPECT_EQ(engine_->OverwriteInOrder(t, other, write, &none), 0) << other;
      EXPECT_EQ(none.written, 0) << other;
    }
    EXPECT_EQ(Keys(true, &t), own);
    TWriter all{&fresh};
    EXPECT_EQ(engine_->OverwriteInOrder(t, count, write, &all), 1);
    EXPECT_EQ(all.written, count);
    std::vector<int32_t> expected(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) expected[static_cast<size_t>(k)] = 700000 + k;
    EXPECT_EQ(Keys(true, &t), expected);
    EXPECT_EQ(refsOf(t), refs) << "every record stays where it was";
    EXPECT_EQ(Count(&t), count);
    t.Rollback();
    engine_->AfterRollback(t);
    EXPECT_EQ(Keys(true, &t), before);
    const auto kept = static_cast<int32_t>(before.size());
    if (kept > 1) {
      t.StartLevel();
      TWriter failing{&fresh, 0, kept / 2};
      try {
        static_cast<void>(engine_->OverwriteInOrder(t, kept, write, &failing));
        ADD_FAILURE() << "the writer's error is raised";
      } catch (const EzkBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), zkErrRecordLocked);
      }
      EXPECT_EQ(failing.written, kept / 2);
      t.Rollback();
      engine_->AfterRollback(t);
      EXPECT_EQ(Keys(true, &t), before);
    }
    t.Rollback();
    engine_->AfterRollback(t);
  }
}

// A table emptied and refilled by each transaction in turn (a kept result
// table): the delete-all leaves the header and the free chain's head in
// the level hold, the refill writes through them. Each committed round
// reads back exactly its own rows in insertion order, in the slots a fresh
// table would give them, whatever the rounds before held (none, one, a
// block and more); a round rolled back leaves the round before it; the
// committed view never sees a round before its commit.
TEST_F(StaticRecordTest, EmptiedAndRefilledRoundAfterRound) {
  Make();
  const int32_t n = static_cast<int32_t>(N());
  const int32_t sizes[] = {1, 0, 3, n, 2 * n + 5, 1, n + 1, 0, 7};
  std::vector<int32_t> committed;
  int32_t round = 0;
  for (const int32_t size : sizes) {
    SCOPED_TRACE(size);
    ++round;
    for (const bool rollBack : {true, false}) {
      TzkTestTransaction t(manager_);
      engine_->DeleteAll(t);
      std::vector<int32_t> rows;
      std::vector<TzkRefNr> refs;
      for (int32_t k = 0; k < size; ++k) {
        rows.push_back(round * 100000 + k);
        refs.push_back(Insert(t, rows.back()));
      }
      EXPECT_EQ(Keys(true, &t), rows);
      EXPECT_EQ(Keys(true, nullptr), committed) << "not seen before the commit";
      // The slots of a fresh table: first to last, block by block.
      for (int32_t k = 0; k < size; ++k)
        EXPECT_EQ(SlotOf(refs[static_cast<size_t>(k)]), static_cast<uint32_t>(k % n + 1)) << k;
      if (rollBack) {
        t.Rollback();
        engine_->AfterRollback(t);
        EXPECT_EQ(Keys(true), committed);
        continue;
      }
      t.Commit();
      committed = rows;
      EXPECT_EQ(Keys(true), committed);
      EXPECT_EQ(Keys(false), std::vector<int32_t>(committed.rbegin(), committed.rend()));
      EXPECT_EQ(Count(), size);
    }
  }
}

TEST_F(StaticRecordTest, RolledBackChangesAndExactCounts) {
  Make();
  InsertMany(5);
  TzkTestTransaction t(manager_);
  for (int32_t k = 0; k < 2 * static_cast<int32_t>(N()); ++k) Insert(t, 1000 + k);
  EXPECT_EQ(Count(&t), 5 + 2 * static_cast<int32_t>(N()));
  EXPECT_EQ(Count(nullptr), 5) << "the committed view does not see the transaction";
  t.Rollback();
  engine_->AfterRollback(t);
  EXPECT_EQ(Count(), 5);
  EXPECT_EQ(Keys(true), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  TzkTestTransaction t2(manager_);
  EXPECT_EQ(SlotOf(Insert(t2, 9)), 6u);
  t2.Commit();
}

// The engine keeps its header access between operations: nested levels,
// their rollback and an operation inside another (the visitor of
// ForEachRecord asks for the count while the walk holds the header) see
// the header as a new access per operation would.
TEST_F(StaticRecordTest, HeaderKeptBetweenOperationsFollowsNestedLevels) {
  Make();
  InsertMany(3);
  TzkTestTransaction t(manager_);
  Insert(t, 10);
  t.StartLevel();
  for (int32_t k = 0; k < static_cast<int32_t>(N()); ++k) Insert(t, 100 + k);
  EXPECT_EQ(Count(&t), 4 + static_cast<int32_t>(N()));
  t.Rollback();
  engine_->AfterRollback(t);
  EXPECT_EQ(Count(&t), 4);
  t.StartLevel();
  Insert(t, 11);
  t.Commit();
  struct TSeen {
    TzkBaseRecordEngine* Engine;
    TzkBaseTransaction* Transaction;
    std::vector<int32_t> Counts;
  } seen{engine_.get(), &t, {}};
  engine_->ForEachRecord(
      t,
      [](void* userData, void*) -> TzkErrorCode {
        auto& s = *static_cast<TSeen*>(userData);
        int32_t n = -1;
        s.Engine->GetRecordCount(s.Transaction, n);
        s.Counts.push_back(n);
        return 0;
      },
      &seen);
  EXPECT_EQ(seen.Counts, std::vector<int32_t>(5, 5));
  t.Commit();
  EXPECT_EQ(Count(), 5);
  EXPECT_EQ(Keys(true), (std::vector<int32_t>{0, 1, 2, 10, 11}));
}

// Updates and deletes of a level write through the level hold and reads
// of the holding transaction read the held block: every read must give
// what a fetch would - the transaction's newest values at its current
// level, the committed values to every other reader - across blocks,
// after a nested level's rollback and with inserts in between.
TEST_F(StaticRecordTest, HeldBlocksAnswerTheirTransactionOnly) {
  Make();
  const int32_t n = 3 * static_cast<int32_t>(N()) + 5;
  const std::vector<TzkRefNr> refs = InsertMany(n);
  std::vector<uint8_t> r(engine_->GetRecordLength());
  auto keyAt = [&](TzkBaseTransaction* t, int32_t i) {
    engine_->Read(t, r.data(), refs[static_cast<size_t>(i)]);
    return KeyOf(r.data());
  };
  auto update = [&](TzkBaseTransaction& t, int32_t i, int32_t key) {
    engine_->Update(t, Rec(key).data(), nullptr, refs[static_cast<size_t>(i)]);
  };
  TzkTestTransaction t(manager_);
  TzkTestTransaction other(manager_);
  for (int32_t i = 0; i < n; ++i) {
    ASSERT_EQ(keyAt(&t, i), i);
    update(t, i, i + 1000);
    ASSERT_EQ(keyAt(&t, i), i + 1000);
  }
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ(keyAt(&t, i), i + 1000) << i;
    EXPECT_EQ(keyAt(nullptr, i), i) << i;
    EXPECT_EQ(keyAt(&other, i), i) << i;
  }
  // A nested level changes the records of the held block and others; its
  // rollback gives the outer level's values back to the reads.
  t.StartLevel();
  for (int32_t i = n - 1; i >= 0; i -= 2) update(t, i, i + 2000);
  EXPECT_EQ(keyAt(&t, n - 1), n - 1 + 2000);
  t.Rollback();
  engine_->AfterRollback(t);
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(keyAt(&t, i), i + 1000) << i;
  // Deletes through the hold, a read of a deleted record, inserts that
  // reuse the freed slots and updates between them.
  for (int32_t i = 0; i < n; i += 3) engine_->Delete(t, refs[static_cast<size_t>(i)]);
  EXPECT_THROW(keyAt(&t, 0), EzkBaseException);
  EXPECT_EQ(keyAt(nullptr, 0), 0);
  std::vector<TzkRefNr> again;
  for (int32_t i = 0; i < n; i += 3) {
    again.push_back(Insert(t, 5000 + i));
    if (i + 1 < n) update(t, i + 1, 7000 + i);
  }
  EXPECT_EQ(Count(&t), n);
  EXPECT_EQ(Count(nullptr), n);
  t.Commit();
  std::multiset<int32_t> expected;
  for (int32_t i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      expected.insert(5000 + i);
    } else if ((i - 1) % 3 == 0) {
      expected.insert(7000 + i - 1);
    } else {
      expected.insert(i + 1000);
    }
  }
  const std::vector<int32_t> keys = Keys(true);
  EXPECT_EQ(std::multiset<int32_t>(keys.begin(), keys.end()), expected);
  EXPECT_EQ(static_cast<int32_t>(keys.size()), n);
  // The inserts took the freed slots.
  EXPECT_EQ(std::set<TzkRefNr>(again.begin(), again.end()).size(), again.size());
  for (TzkRefNr ref : again) EXPECT_EQ((std::find(refs.begin(), refs.end(), ref) - refs.begin()) % 3, 0);
  other.Commit();
}

TEST_F(StaticRecordTest, ExistingTableOpensWithoutTransaction) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(50);
  engine_.reset();
  ReopenFile();
  engine_ = TzkBaseRecordEngine::CreateForDictionary(*dictionary_, Accesses(), nullptr);
  EXPECT_EQ(Count(), 50);
  std::vector<uint8_t> r(engine_->GetRecordLength());
  engine_->Read(nullptr, r.data(), refs[49]);
  EXPECT_EQ(r, Rec(49));
}

uint8_t CollectKeys(void* userData, void*, const void* record, uint32_t slot, uint32_t block) {
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(block, 0u);
  static_cast<std::vector<int32_t>*>(userData)->push_back(zkLoadLEInt32(record));
  return 0;
}

TEST_F(StaticRecordTest, RecoverBlockReadsRawImagesAndSurvivesRandomBytes) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(20);
  {
    TzkTestTransaction t(manager_);
    engine_->Delete(t, refs[3]);
    t.Commit();
  }
  const uint32_t b = BlockOf(refs[0]);
  std::vector<uint8_t> image = BlockImage(b);
  std::vector<int32_t> keys;
  EXPECT_EQ(engine_->RecoverBlock(image.data(), b, nullptr, &CollectKeys, &keys, nullptr), 0);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(keys[3], 4);
  keys.clear();
  EXPECT_EQ(engine_->RecoverBlock(image.data(), b + 1, nullptr, &CollectKeys, &keys, nullptr), 0);
  EXPECT_TRUE(keys.empty()) << "an image of another number is not used";

  std::mt19937 rng(5);
  for (int round = 0; round < 500; ++round) {
    std::vector<uint8_t> noise(image.size());
    for (auto& v : noise) v = static_cast<uint8_t>(rng());
    if (round % 2 == 0) {
      std::memcpy(noise.data(), "ZKDH", 4);
      zkStoreLE32(noise.data() + 4, b);
    }
    keys.clear();
    engine_->RecoverBlock(noise.data(), b, nullptr, &CollectKeys, &keys, nullptr);
    EXPECT_LE(keys.size(), N());
  }
}

TEST_F(StaticRecordTest, DamagedFreeSlotsAreRefused) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(10);
  const uint32_t b = BlockOf(refs[0]);
  const uint32_t first = S().FirstSlotOffset();
  const uint32_t slot = S().SlotSize();
  struct {
    const char* what;
    std::function<void(uint8_t*)> damage;
  } const cases[] = {
      {"first free slot beyond the block", [&](uint8_t* b) { zkStoreLE16(b + 28, static_cast<uint16_t>(N() + 1)); }},
      {"first free slot in use", [&](uint8_t* b) { zkStoreLE16(b + 28, 2); }},
      {"free list link beyond the block", [&](uint8_t* b) { zkStoreLE32(b + first + 10 * slot, 60000); }},
      {"used count beyond the block", [&](uint8_t* b) { zkStoreLE16(b + 30, static_cast<uint16_t>(N() + 3)); }},
  };
  for (const auto& c : cases) {
    TzkTestTransaction t(manager_);
    TzkBlockRelease r;
    c.damage(manager_.GetBlock(*file_, &t, r, true, b));
    r.Release();
    EXPECT_EQ(zkErrorCodeOf([&] { Insert(t, 1); }), zkErrFileCorrupt) << c.what;
    t.Rollback();
  }
  EXPECT_EQ(Count(), 10);
}

TEST_F(StaticRecordTest, ForEachRecordChangesInPlaceAndRaisesTheVisitorsCode) {
  Make();
  InsertMany(static_cast<int32_t>(N()) + 5);
  TzkTestTransaction t(manager_);
  engine_->ForEachRecord(
      t,
      [](void*, void* record) -> TzkErrorCode {
        zkStoreLEInt32(record, zkLoadLEInt32(record) + 1000);
        return 0;
      },
      nullptr);
  t.Commit();
  EXPECT_EQ(Keys(true).front(), 1000);
  EXPECT_EQ(Keys(true).back(), static_cast<int32_t>(N()) + 1004);
  TzkTestTransaction t2(manager_);
  EXPECT_EQ(zkErrorCodeOf([&] {
              engine_->ForEachRecord(t2, [](void*, void*) -> TzkErrorCode { return zkErrKeyViolation; }, nullptr);
            }),
            zkErrKeyViolation);
  t2.Rollback();
}

TEST_F(StaticRecordTest, DictionaryCheckRaisesTheBlockSize) {
  TzkDataDictionary d;
  d.GetFieldsDescriptor()->AddField("data", "", nullptr, zktByteArray, 5000, 0, false);
  TzkBaseSubEngine::CheckDictionary(d);
  EXPECT_EQ(d.GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), 1) << "5004 + 33 bytes need 8192-byte blocks";
  TzkDataDictionary big;
  big.GetFieldsDescriptor()->AddField("data", "", nullptr, zktByteArray, 65536 - 36, 0, false);
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(big); }), zkErrRecordTooLarge);
  TzkDataDictionary unknown;
  unknown.GetRecordDescriptor()->SetEngineName("Sideways");
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(unknown); }, &message), zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown Record engine: \"Sideways\""), std::string::npos) << message;
}

}  // namespace

// An update at a nested level of a record whose block an older level of
// the transaction changed keeps only the record's bytes as the level's
// before image; a delete in the block at that level makes the image whole.
// A rolled-back level gives the older level's records back (the deleted
// one with them), a committed one keeps its change; other readers see the
// committed records throughout.
TEST_F(StaticRecordTest, NestedUpdatesOfAChangedBlockRollBackToTheLevelsStart) {
  Make();
  const std::vector<TzkRefNr> refs = InsertMany(4);  // one block
  std::vector<uint8_t> r(engine_->GetRecordLength());
  // Each record's key, -1 for a record whose other bytes are not its
  // key's (a partial rollback).
  auto keys = [&](TzkBaseTransaction* t, size_t count) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < count; ++i) {
      engine_->Read(t, r.data(), refs[i]);
      out.push_back(r == Rec(KeyOf(r.data())) ? KeyOf(r.data()) : -1);
    }
    return out;
  };
  const int64_t partialBefore = manager_.PartialUndoCount();
  TzkTestTransaction t(manager_);
  engine_->Update(t, Rec(100).data(), nullptr, refs[0]);  // the outer level's copy of the block
  struct TStep {
    int32_t value;
    int32_t old;
    bool remove;
    bool commit;
    std::vector<int32_t> after;  // the first records' keys in the transaction after the level
  };
  const TStep steps[] = {{200, 1, false, false, {100, 1, 2, 3}},
                         {200, 1, true, false, {100, 1, 2, 3}},
                         {201, 1, false, true, {100, 201, 2, 3}},
                         {202, 201, true, true, {100, 202, 2}}};
  for (const TStep& step : steps) {
    t.StartLevel();
    std::vector<uint8_t> old(engine_->GetRecordLength());
    engine_->Update(t, Rec(step.value).data(), old.data(), refs[1]);
    EXPECT_EQ(step.old, KeyOf(old.data())) << step.value;
    if (step.remove) engine_->Delete(t, refs[3]);
    if (step.commit) {
      t.Commit();
    } else {
      t.Rollback();
      engine_->AfterRollback(t);
    }
    EXPECT_EQ(static_cast<int32_t>(step.after.size()), Count(&t)) << step.value;
    EXPECT_EQ(step.after, keys(&t, step.after.size())) << step.value;
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), keys(nullptr, 4)) << step.value;
  }
  EXPECT_GT(manager_.PartialUndoCount(), partialBefore);
  t.Rollback();
  engine_->AfterRollback(t);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), keys(nullptr, 4));
}

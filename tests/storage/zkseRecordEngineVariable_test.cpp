// The variable record engine: item encodings, forwarders, walks, deleting
// everything in physical order while blocks are given back, records too
// large for a block, damaged forwarders, recovery, rollback, errors and the
// dictionary check.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksrRecordStorageTestSupport.h"

namespace {

// Drives a variable-length record engine through its public calls and checks the results against
// the raw heap items it stores. Make builds a dictionary, a new file and the engine, so it has to
// run before the other helpers, which share dictionary_ and engine_. Rec encodes a key and a text,
// Insert stores them under a RefNr, and Read, Keys and the scans bring them back. Item bypasses
// the engine to show the stored bytes: a plain item, a 9-byte forwarder left at a record's home,
// or the body that the forwarder points to.
class VariableRecordTest : public RecordStorageTest {
 protected:
  struct TzkField {
    TzkFieldType type;
    // Passed on as the field's size argument. The tests give 0 for integer types and a length for
    // zktNullString.
    int32_t units;
  };
  // A table with an Int32 key first, then the fields.
  void Make(const std::vector<TzkField>& fields, bool compression = true, bool withKey = true) {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor* f = dictionary_->GetFieldsDescriptor();
    // The key has to be field 0: Rec sets field 0 as the key and KeyOf reads it from the front of
    // the record. A table made without it cannot use Rec.
    if (withKey) f->AddField("key", "", nullptr, zktInt32, 0, 0, false);
    int i = 0;
    for (const TzkField& field : fields)
      f->AddField(zkFormat("f%d", i++), "", nullptr, field.type, field.units, 0, false);
    zkMakeVariableRecordDictionary(*dictionary_, compression);
    NewFile();
    // Creation gets a transaction of its own, so a rollback in a test body does not undo the
    // engine's setup.
    TzkTestTransaction t(manager_);
    engine_ = TzkBaseRecordEngine::CreateForDictionary(*dictionary_, Accesses(), &t);
    t.Commit();
    // V() casts with static_cast and has no check itself; this one establishes that the dictionary
    // led to the variable engine.
    ASSERT_NE(dynamic_cast<TzkVariableRecordEngine*>(engine_.get()), nullptr);
  }
  // Key and a text table (NullString of `room` characters).
  void MakeText(int32_t room = 1000) { Make({{zktNullString, room}}); }
  TzkVariableRecordEngine& V() { return static_cast<TzkVariableRecordEngine&>(*engine_); }
  TzkFieldsDescriptor& Fields() { return *dictionary_->GetFieldsDescriptor(); }
  std::vector<uint8_t> Rec(int32_t key, const std::string& text = {}) {
    std::vector<uint8_t> r(engine_->GetRecordLength());
    Fields().InitRecord(r.data());
    Fields().SetFieldValue(0, r.data(), &key);
    // The text is written only where field 1 is a NullString, so the same helper serves tables
    // with just a key or with an Int16 there. The Int16 then stays as InitRecord left it, and text
    // is ignored.
    if (Fields().GetFieldCount() > 1 && Fields().GetField(1)->GetFieldType() == zktNullString) {
      // SetFieldValue gets a buffer of the field's full length, filled up with zeros. A longer
      // text is cut to that length, and a shorter one never makes the call read past its end.
      std::vector<char> bytes(Fields().GetField(1)->GetLength(), 0);
      std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
      Fields().SetFieldValue(1, r.data(), bytes.data());
    }
    return r;
  }
  static int32_t KeyOf(const void* record) { return zkLoadLEInt32(record); }
  TzkRefNr Insert(TzkBaseTransaction& t, int32_t key, const std::string& text = {}) {
    TzkRefNr ref = 0;
    engine_->Insert(t, ref, Rec(key, text).data());
    return ref;
  }
  std::vector<uint8_t> Read(TzkBaseTransaction* t, TzkRefNr ref) {
    std::vector<uint8_t> r(engine_->GetRecordLength());
    engine_->Read(t, r.data(), ref);
    return r;
  }
  // The raw item at a reference.
  std::vector<uint8_t> Item(TzkBaseTransaction* t, TzkRefNr ref) {
    // The item's bytes are copied into the returned vector while r still exists, so callers hold
    // no pointer into the block. Errors from GetItem pass through, which the tests use to show
    // that an item is gone.
    TzkHeapBlockRelease r;
    uint8_t* block = nullptr;
    uint16_t length = 0;
    const uint8_t* d = V().Heap().GetItem(t, false, r, block, length, zkHeapItemSegment(ref), zkHeapItemBlock(ref));
    return std::vector<uint8_t>(d, d + length);
  }
  int32_t Count(TzkBaseTransaction* t = nullptr) {
    // Starts at -1 so that a call which left n untouched could not pass for an empty table.
    int32_t n = -1;
    engine_->GetRecordCount(t, n);
    return n;
  }
  // Keys in walk order.
  std::vector<int32_t> Keys(TzkBaseTransaction* t, bool forward) {
    std::vector<int32_t> keys;
    std::vector<uint8_t> r(engine_->GetRecordLength());
    // RefNr 0 stands at both ends of a walk: passed in, it asks for the first record in the chosen
    // direction; handed back, it says that no further one exists. The same variable serves as the
    // position to step from and as the result.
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
  int32_t Section(uint32_t offset, TzkBaseTransaction* t = nullptr) {
    // Reads one Int32 of the engine's section in the file header. With a transaction it shows that
    // transaction's view, without one the state outside it, so counters can be compared before and
    // after a commit.
    std::unique_ptr<TzkBaseFileHeaderAccess> h = access_->OpenHeader(t, false);
    return zkLoadLEInt32(zkHeaderImage(*h) + V().SectionOffset() + offset);
  }

  // Declared before engine_ and therefore destroyed after it, as members go in reverse order; the
  // engine was created from this dictionary.
  std::unique_ptr<TzkDataDictionary> dictionary_;
  std::unique_ptr<TzkBaseRecordEngine> engine_;
};

TEST_F(VariableRecordTest, CompressedItemsArePaddedToNineBytes) {
  // Key (Int32) and an Int16 that stays null: map + 4 bytes, padded.
  Make({{zktInt16, 0}});
  TzkTestTransaction t(manager_);
  const TzkRefNr ref = Insert(t, 0x01020304);
  const std::vector<uint8_t> item = Item(&t, ref);
  // One flag byte, 5 compressed bytes and 4 of padding make 10. An item of at least 10 bytes
  // leaves room for the 9 bytes of a forwarder, so a record can be moved away even when its block
  // is full.
  ASSERT_EQ(item.size(), 10u);
  EXPECT_EQ(item[0], zkRecItemPadded);
  // A set bit marks a null field: bit 0 belongs to the key and is clear, bit 1 to the Int16 and is
  // set, which gives 2. The null field takes no bytes of its own.
  EXPECT_EQ(item[1] & 3, 2) << "the null map: the key is set, the Int16 null";
  EXPECT_EQ(zkLoadLE32(item.data() + 2), 0x01020304u);
  // The last padding byte holds the padding's length, so a reader can find where the compressed
  // bytes end.
  EXPECT_EQ(item[9], 4) << "9 - 5 compressed bytes";
  EXPECT_EQ(Read(&t, ref), Rec(0x01020304));
  t.Commit();
}

TEST_F(VariableRecordTest, ThreeCompressedBytesGiveATenByteItem) {
  // Without the key the smallest case is reached: the Int16 is set and the Int32 stays null, so
  // the compressed form is 1 map byte and 2 value bytes.
  Make({{zktInt16, 0}, {zktInt32, 0}}, true, false);
  std::vector<uint8_t> r(engine_->GetRecordLength());
  Fields().InitRecord(r.data());
  const int16_t value = 0x1234;
  Fields().SetFieldValue(0, r.data(), &value);
  TzkTestTransaction t(manager_);
  TzkRefNr ref = 0;
  engine_->Insert(t, ref, r.data());
  const std::vector<uint8_t> item = Item(&t, ref);
  ASSERT_EQ(item.size(), 10u);
  EXPECT_EQ(item[0], 8);
  EXPECT_EQ(item[2], 0x34);
  EXPECT_EQ(item[3], 0x12);
  // 9 - 3 compressed bytes leave 6 of padding, and the count again sits in the last byte.
  EXPECT_EQ(item[9], 6);
  EXPECT_EQ(Read(&t, ref), r);
  t.Commit();
}

TEST_F(VariableRecordTest, UncompressedEightByteRecordsTakeTenBytes) {
  // Only the key, with compression off. The record is stored as it is, all 8 bytes of it, so the
  // flag byte and one byte of padding bring the item to 10.
  Make({}, false);
  ASSERT_EQ(engine_->GetRecordLength(), 8u);
  TzkTestTransaction t(manager_);
  const TzkRefNr ref = Insert(t, 77);
  const std::vector<uint8_t> item = Item(&t, ref);
  ASSERT_EQ(item.size(), 10u);
  EXPECT_EQ(item[0], 10) << "uncompressed and padded";
  EXPECT_EQ(std::vector<uint8_t>(item.begin() + 1, item.begin() + 9), Rec(77));
  EXPECT_EQ(Read(&t, ref), Rec(77));
  t.Commit();
}

// A record grown in a full block moves; its RefNr stays the same.
TEST_F(VariableRecordTest, ForwarderLifecycle) {
  MakeText();
  TzkTestTransaction t(manager_);
  std::vector<TzkRefNr> refs;
  uint32_t firstBlock = 0;
  // Fills the first block with small records until an insert lands in another one. After that the
  // first block has no room for one more "x", let alone for a record grown to 900 characters.
  for (int32_t k = 0;; ++k) {
    refs.push_back(Insert(t, k, "x"));
    if (firstBlock == 0) firstBlock = zkHeapItemBlock(refs[0]);
    if (zkHeapItemBlock(refs.back()) != firstBlock) break;
  }
  const TzkRefNr ref = refs[5];
  const std::string longText(900, 'L');
  engine_->Update(t, Rec(5, longText).data(), nullptr, ref);
  std::vector<uint8_t> home = Item(&t, ref);
  ASSERT_EQ(home.size(), 9u) << "the home became a forwarder";
  EXPECT_EQ(home[0], zkRecItemForwarder);
  // A forwarder is the flag byte, then the body's segment at offset 1 and its block at offset 5,
  // both 32-bit little endian: 1 + 4 + 4 = 9 bytes.
  const TzkRefNr body = zkMakeHeapItemRef(zkLoadLE32(home.data() + 1), zkLoadLE32(home.data() + 5));
  EXPECT_NE(zkHeapItemBlock(body), firstBlock);
  // The body carries a flag of its own. Walks use the home to report the record, and the flag
  // keeps the body from being taken for a second one.
  EXPECT_EQ(Item(&t, body)[0] & zkRecItemBody, zkRecItemBody);
  EXPECT_EQ(Read(&t, ref), Rec(5, longText));
  // A walk meets the record once, at its home.
  std::vector<int32_t> keys = Keys(&t, true);
  ASSERT_EQ(keys.size(), refs.size());
  EXPECT_EQ(keys[5], 5);
  EXPECT_EQ(std::set<int32_t>(keys.begin(), keys.end()).size(), refs.size());
  // Updating again moves the body: the new one is stored first.
  std::vector<uint8_t> old(engine_->GetRecordLength());
  const std::string other(800, 'M');
  engine_->Update(t, Rec(5, other).data(), old.data(), ref);
  EXPECT_EQ(old, Rec(5, longText));
  EXPECT_EQ(Read(&t, ref), Rec(5, other));
  // Two codes are accepted, because the block that held the old body may still be a heap block
  // with the segment deleted, or may no longer be a heap block at all.
  const TzkErrorCode oldBody = zkErrorCodeOf([&] { Item(&t, body); });
  EXPECT_TRUE(oldBody == zkErrSegmentDeleted || oldBody == zkErrNotAHeapBlock) << "the old body is gone: " << oldBody;
  // A short value brings the record home.
  engine_->Update(t, Rec(5, "s").data(), old.data(), ref);
  EXPECT_EQ(old, Rec(5, other));
  home = Item(&t, ref);
  // At 10 bytes or more, with neither flag set, the home holds the record itself again and not a
  // pointer to it.
  EXPECT_GE(home.size(), 10u);
  EXPECT_EQ(home[0] & (zkRecItemForwarder | zkRecItemBody), 0);
  EXPECT_EQ(Read(&t, ref), Rec(5, "s"));
  // Moved again, then deleted through the RefNr: the body goes too.
  engine_->Update(t, Rec(5, longText).data(), nullptr, ref);
  home = Item(&t, ref);
  ASSERT_EQ(home.size(), 9u);
  const TzkRefNr body2 = zkMakeHeapItemRef(zkLoadLE32(home.data() + 1), zkLoadLE32(home.data() + 5));
  const int32_t count = Count(&t);
  engine_->Delete(t, ref);
  // The count falls by one although two items go: home and body are one record.
  EXPECT_EQ(Count(&t), count - 1);
  EXPECT_NE(zkErrorCodeOf([&] { Item(&t, body2); }), 0u) << "the body is deleted with its home";
  EXPECT_EQ(zkErrorCodeOf([&] { Read(&t, ref); }), zkErrSegmentDeleted);
  t.Commit();
}

// What a scan reported, in call order: keys[i] and places[i] come from the same call.
struct TzkCollect {
  std::vector<int32_t> keys;
  std::vector<std::pair<uint32_t, uint32_t>> places;
};
// Callback for scans, ReadFiltered and RecoverBlock; userData must point to a TzkCollect. A null
// record is noted as key -1, so a call without a record can be told from no call. Returning 0 lets
// the scan go on to the end.
uint8_t Collect(void* userData, void*, const void* record, uint32_t segment, uint32_t block) {
  auto* c = static_cast<TzkCollect*>(userData);
  c->keys.push_back(record ? zkLoadLEInt32(record) : -1);
  c->places.push_back({segment, block});
  return 0;
}

TEST_F(VariableRecordTest, ScansMeetEachRecordOnceAndDecodeCopies) {
  MakeText(600);
  // A fixed seed gives the same text lengths, 0 to 39 characters, on each run.
  std::mt19937 rng(8);
  TzkTestTransaction t(manager_);
  std::vector<TzkRefNr> refs;
  for (int32_t k = 0; k < 300; ++k) refs.push_back(Insert(t, k, std::string(rng() % 40, 'a')));
  // Grow some records so that they move.
  for (int32_t k = 0; k < 300; k += 7) engine_->Update(t, Rec(k, std::string(500, 'g')).data(), nullptr, refs[k]);
  t.Commit();
  for (const bool forward : {true, false}) {
    TzkCollect c;
    // Set to a value other than 0, so that the 0 expected afterwards must have been written by the
    // scan.
    TzkRefNr ref = 1;
    const void* var = nullptr;
    if (forward)
      engine_->ScanForward(nullptr, ref, nullptr, nullptr, &Collect, &c, &var);
    else
      engine_->ScanBackward(nullptr, ref, nullptr, nullptr, &Collect, &c, &var);
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(var, nullptr) << "the lent buffer is taken back";
    ASSERT_EQ(c.keys.size(), 300u);
    EXPECT_EQ(std::set<int32_t>(c.keys.begin(), c.keys.end()).size(), 300u);
    // The callback gets the position of the home also for the records that were moved, so the
    // place always rebuilds the RefNr returned by Insert. ReadFiltered differs here: it reports
    // where the body lies.
    for (size_t i = 0; i < c.keys.size(); ++i)
      EXPECT_EQ(zkMakeHeapItemRef(c.places[i].first, c.places[i].second), refs[c.keys[i]]) << "home positions";
  }
  TzkFunctionFilter none([](const void*) { return false; });
  TzkCollect c;
  TzkRefNr ref = 5;
  engine_->ScanBackward(nullptr, ref, &none, nullptr, &Collect, &c, nullptr);
  EXPECT_EQ(ref, 0) << "a backward scan that finds nothing leaves RefNr 0";
  EXPECT_TRUE(c.keys.empty());
  // Counting with a filter visits every record.
  TzkFunctionFilter even([](const void* r) { return KeyOf(r) % 2 == 0; });
  int32_t n = 0;
  // The number counts the records that pass the filter, up to and including the given one: keys 0,
  // 2, 4 and so on to 14 make 8. Key 15 does not pass, so it has no number and the call returns an
  // error code.
  EXPECT_EQ(engine_->GetRecNo(nullptr, &even, false, n, refs[14]), 0u);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(engine_->GetRecNo(nullptr, &even, false, n, refs[15]), zkErrNoCurrentRecord);
  // The inverse of GetRecNo: the eighth even key is 14 again. With the third argument true the
  // counting starts at the end of the table, so number 1 is the last record.
  EXPECT_EQ(engine_->FindRecNo(nullptr, 8, false, &even, ref), 0u);
  EXPECT_EQ(ref, refs[14]);
  EXPECT_EQ(engine_->FindRecNo(nullptr, 1, true, nullptr, ref), 0u);
  EXPECT_EQ(ref, refs[299]);
  EXPECT_EQ(engine_->FindRecNo(nullptr, 301, false, nullptr, ref), zkErrEndOfTable);
}

// A forward step's `last`: the record is the table's last only with no home
// item after it in its block and no block after that one, also once the
// final block's record is gone; a moved record's body after it is no record.
TEST_F(VariableRecordTest, AStepTellsTheLastRecordOnlyWhereNoneFollows) {
  MakeText(600);
  TzkTestTransaction t(manager_);
  using Seen = std::vector<std::pair<int32_t, bool>>;
  // Each key met from the start with its `last`.
  const auto walk = [&] {
    Seen seen;
    std::vector<uint8_t> r(engine_->GetRecordLength());
    TzkRefNr ref = 0;
    for (;;) {
      // Preset to true, so that the step past the end has to clear it. A step that left it alone
      // would fail the check below.
      bool last = true;
      engine_->NextRefNrAtEnd(&t, ref, r.data(), ref, last);
      if (ref == 0) {
        EXPECT_FALSE(last) << "past the end";
        return seen;
      }
      seen.push_back({KeyOf(r.data()), last});
    }
  };
  EXPECT_EQ(walk(), Seen{});
  std::vector<TzkRefNr> refs{Insert(t, 0, "a")};
  EXPECT_EQ(walk(), (Seen{{0, true}}));
  refs.push_back(Insert(t, 1, "b"));
  EXPECT_EQ(walk(), (Seen{{0, false}, {1, true}}));
  // Into a second block.
  const uint32_t firstBlock = zkHeapItemBlock(refs[0]);
  // Stops with the first record that goes to another block, so the second block holds exactly one
  // record. The deletion that follows relies on this.
  while (zkHeapItemBlock(refs.back()) == firstBlock)
    refs.push_back(Insert(t, static_cast<int32_t>(refs.size()), std::string(200, 'x')));
  Seen expected;
  // Keys equal the index in refs, and only the final entry is marked last.
  for (size_t k = 0; k < refs.size(); ++k) expected.push_back({static_cast<int32_t>(k), k + 1 == refs.size()});
  EXPECT_EQ(walk(), expected);
  // The second block's one record deleted (the block given back): the
  // first block's last home is the table's last.
  engine_->Delete(t, refs.back());
  refs.pop_back();
  expected.pop_back();
  expected.back().second = true;
  EXPECT_EQ(walk(), expected);
  // A record after it again, in a block of its own; then the first block's
  // last record grown out of its block: its body lands after that record's
  // home, which stays the last.
  const int32_t after = static_cast<int32_t>(refs.size());
  refs.push_back(Insert(t, after, std::string(200, 'f')));
  ASSERT_NE(zkHeapItemBlock(refs.back()), firstBlock);
  expected.back().second = false;
  expected.push_back({after, true});
  EXPECT_EQ(walk(), expected);
  // The last home in the first block. That block had no room for another 200-character record, and
  // growing this one from 200 to 590 characters needs 390 more, so the body has to go elsewhere.
  const TzkRefNr grown = refs[refs.size() - 2];
  engine_->Update(t, Rec(after - 1, std::string(590, 'g')).data(), nullptr, grown);
  const std::vector<uint8_t> home = Item(&t, grown);
  ASSERT_EQ(home.size(), 9u) << "a forwarder";
  const TzkRefNr body = zkMakeHeapItemRef(zkLoadLE32(home.data() + 1), zkLoadLE32(home.data() + 5));
  ASSERT_EQ(zkHeapItemBlock(body), zkHeapItemBlock(refs.back()));
  // The case needs the body behind the last home in the same block. A step that looked only for a
  // following item, without checking for the body flag, would then report false for the last
  // record.
  ASSERT_GT(zkHeapItemSegment(body), zkHeapItemSegment(refs.back()));
  EXPECT_EQ(walk(), expected);
  t.Commit();
}

TEST_F(VariableRecordTest, ReadFilteredFollowsTheForwarder) {
  MakeText();
  TzkTestTransaction t(manager_);
  std::vector<TzkRefNr> refs;
  // 400 items of at least 10 bytes take 4000 or more, so a 4096-byte block has no room left for a
  // 900-character record and refs[3] must become a forwarder.
  for (int32_t k = 0; k < 400; ++k) refs.push_back(Insert(t, k, "y"));
  engine_->Update(t, Rec(3, std::string(900, 'z')).data(), nullptr, refs[3]);
  const std::vector<uint8_t> home = Item(&t, refs[3]);
  ASSERT_EQ(home.size(), 9u);
  TzkCollect c;
  const void* out = nullptr;
  // Passing the address of out asks for the decoded record, which the callback then sees. Out is
  // null again on return, so the record can be used only inside the callback.
  EXPECT_EQ(engine_->ReadFiltered(&t, &out, nullptr, nullptr, &Collect, &c, refs[3]), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(c.keys, std::vector<int32_t>{3});
  // The place reported is the body's segment and block, as read from the forwarder, not the
  // home's.
  EXPECT_EQ(c.places[0], std::make_pair(zkLoadLE32(home.data() + 1), zkLoadLE32(home.data() + 5)));
  c = {};
  engine_->ReadFiltered(&t, nullptr, nullptr, nullptr, &Collect, &c, refs[4]);
  EXPECT_EQ(c.keys, std::vector<int32_t>{-1}) << "no record asked for and no filter";
  TzkFunctionFilter none([](const void*) { return false; });
  c = {};
  // A record refused by the filter is no error: the call returns 0 and the callback is not run.
  EXPECT_EQ(engine_->ReadFiltered(&t, nullptr, &none, nullptr, &Collect, &c, refs[4]), 0);
  EXPECT_TRUE(c.keys.empty());
  t.Commit();
}

// The server's delete loop: step from the deleted record to the next one,
// also when its block was given back to the file on the way.
TEST_F(VariableRecordTest, DeleteAllInPhysicalOrderAcrossBlocks) {
  for (const bool forward : {true, false}) {
    MakeText(300);
    {
      TzkTestTransaction t(manager_);
      for (int32_t k = 0; k < 800; ++k) Insert(t, k, std::string(k % 50, 'd'));
      t.Commit();
    }
    const int32_t blocksBefore = BlockCount();
    // The loop has to cross several block ends for the test to mean anything.
    ASSERT_GT(blocksBefore, 6);
    TzkTestTransaction t(manager_);
    TzkRefNr ref = 0;
    int32_t deleted = 0;
    if (forward)
      engine_->NextRefNr(&t, ref, nullptr, 0);
    else
      engine_->PriorRefNr(&t, ref, nullptr, 0);
    while (ref != 0) {
      // The step after this starts from a RefNr whose item no longer exists, and whose block may
      // be gone too if this was its last record. The engine must find the neighbour from the
      // position alone, in both directions.
      engine_->Delete(t, ref);
      ++deleted;
      if (forward)
        engine_->NextRefNr(&t, ref, nullptr, ref);
      else
        engine_->PriorRefNr(&t, ref, nullptr, ref);
    }
    EXPECT_EQ(deleted, 800);
    EXPECT_EQ(Count(&t), 0);
    EXPECT_EQ(Section(4, &t), 0) << "every data block was given back";
    EXPECT_EQ(Section(8, &t), 0);
    t.Commit();
    // Read without a transaction, so it shows the committed header.
    EXPECT_EQ(Section(12), 0) << "and the map with them, at the commit";
    EXPECT_EQ(BlockCount(), blocksBefore) << "the file does not grow";
    {
      // An insert into the emptied table shows that the engine can start again with no data block
      // and no map.
      TzkTestTransaction t2(manager_);
      Insert(t2, 1, "again");
      t2.Commit();
    }
    EXPECT_EQ(Keys(nullptr, true), std::vector<int32_t>{1});
    // The next pass calls Make, which replaces dictionary_ before engine_. Without this reset the
    // old engine would outlive its dictionary, and also the file closed on the next line.
    engine_.reset();
    Close(*file_);
  }
}

TEST_F(VariableRecordTest, RecordsNoBlockHoldsAreRefused) {
  // Usable 4092: an empty heap block takes at most 4052 bytes.
  Make({{zktNullString, 4055}});
  // The 4055 characters alone exceed 4052, before the flag, map and key are added. The table
  // itself is accepted, since the limit applies to each stored item: "small" fits.
  const std::string full(4055, 'F');
  TzkTestTransaction t(manager_);
  EXPECT_EQ(zkErrorCodeOf([&] { Insert(t, 1, full); }), zkErrRecordTooLarge);
  EXPECT_EQ(Count(&t), 0);
  const TzkRefNr ref = Insert(t, 2, "small");
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->Update(t, Rec(2, full).data(), nullptr, ref); }), zkErrRecordTooLarge);
  EXPECT_EQ(Read(&t, ref), Rec(2, "small")) << "a failed move keeps the old record";
  // Still a whole item: the home was not turned into a forwarder before the body had found a
  // place.
  EXPECT_GE(Item(&t, ref).size(), 10u);
  t.Commit();
}

TEST_F(VariableRecordTest, DamagedForwardersAreCorruption) {
  MakeText();
  TzkTestTransaction t(manager_);
  std::vector<TzkRefNr> refs;
  for (int32_t k = 0; k < 400; ++k) refs.push_back(Insert(t, k, "w"));
  engine_->Update(t, Rec(1, std::string(900, 'q')).data(), nullptr, refs[1]);
  engine_->Update(t, Rec(2, std::string(900, 'q')).data(), nullptr, refs[2]);
  t.Commit();
  auto patch = [&](TzkBaseTransaction& tr, TzkRefNr ref, TzkRefNr target) {
    // Writes a new target over the forwarder's segment and block and leaves the flag byte as it
    // is, so the item still reads as a forwarder. GetItem is called with true here, where Item
    // passes false, because the bytes are changed in place.
    TzkHeapBlockRelease r;
    uint8_t* block = nullptr;
    uint16_t length = 0;
    uint8_t* d = V().Heap().GetItem(&tr, true, r, block, length, zkHeapItemSegment(ref), zkHeapItemBlock(ref));
    zkStoreLE32(d + 1, zkHeapItemSegment(target));
    zkStoreLE32(d + 5, zkHeapItemBlock(target));
  };
  struct {
    const char* what;
    // Neither target carries the body flag. Both are existing items, so the lookup itself succeeds
    // and only the check of the target's kind can find the damage.
    TzkRefNr target;
  } const cases[] = {{"a home item", refs[7]}, {"another forwarder", refs[2]}};
  for (const auto& c : cases) {
    // Each case patches within its own transaction and rolls back, so the next one starts from the
    // intact forwarder. The final read outside a transaction confirms it.
    TzkTestTransaction tr(manager_);
    patch(tr, refs[1], c.target);
    EXPECT_EQ(zkErrorCodeOf([&] { Read(&tr, refs[1]); }), zkErrFileCorrupt) << c.what;
    EXPECT_EQ(zkErrorCodeOf([&] { engine_->Delete(tr, refs[1]); }), zkErrFileCorrupt) << c.what;
    tr.Rollback();
  }
  EXPECT_EQ(Read(nullptr, refs[1]), Rec(1, std::string(900, 'q')));
}

TEST_F(VariableRecordTest, ErrorsOfReferences) {
  MakeText();
  TzkTestTransaction t(manager_);
  std::vector<TzkRefNr> refs;
  for (int32_t k = 0; k < 400; ++k) refs.push_back(Insert(t, k, "e"));
  engine_->Update(t, Rec(0, std::string(900, 'b')).data(), nullptr, refs[0]);
  const std::vector<uint8_t> home = Item(&t, refs[0]);
  const TzkRefNr body = zkMakeHeapItemRef(zkLoadLE32(home.data() + 1), zkLoadLE32(home.data() + 5));
  engine_->Delete(t, refs[9]);
  const uint32_t b = zkHeapItemBlock(refs[9]);
  // A deleted segment differs from one that was never there: segment 0 and a number past the
  // block's segments are invalid, and so are block 0 and a block beyond the file's end.
  struct {
    TzkRefNr ref;
    TzkErrorCode code;
  } const reads[] = {{refs[9], zkErrSegmentDeleted},
                     {zkMakeHeapItemRef(0, b), zkErrInvalidSegment},
                     {zkMakeHeapItemRef(60000, b), zkErrInvalidSegment},
                     {zkMakeHeapItemRef(1, 0), zkErrInvalidBlockNumber},
                     {zkMakeHeapItemRef(1, 100000), zkErrInvalidBlockNumber}};
  for (const auto& c : reads) EXPECT_EQ(zkErrorCodeOf([&] { Read(&t, c.ref); }), c.code) << c.ref;
  // The body is an existing item, but its position is not a RefNr. Changing or deleting it
  // directly would leave the home pointing to a wrong or missing body.
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->Update(t, Rec(0).data(), nullptr, body); }), zkErrInvalidRecordRef);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->Delete(t, body); }), zkErrInvalidRecordRef);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->ForEachRecord(t, nullptr, nullptr); }), zkErrNotSupported);
  t.Commit();
}

TEST_F(VariableRecordTest, RecoverBlockDecodesBodiesAndSkipsForwarders) {
  MakeText();
  std::vector<TzkRefNr> refs;
  {
    TzkTestTransaction t(manager_);
    for (int32_t k = 0; k < 400; ++k) refs.push_back(Insert(t, k, "r"));
    engine_->Update(t, Rec(2, std::string(900, 'v')).data(), nullptr, refs[2]);
    t.Commit();
  }
  const std::vector<uint8_t> home = Item(nullptr, refs[2]);
  ASSERT_EQ(home.size(), 9u);
  const auto* heapRecord = static_cast<const TzkHeapRecordDescriptor*>(dictionary_->GetRecordDescriptor());
  EXPECT_EQ(engine_->GetBlockOwnerID(), heapRecord->GetHeapDescriptor()->GetID());
  std::map<int32_t, int> seen;
  // Each block after block 0 is handed over, whatever it holds; blocks without records of this
  // table must add nothing.
  for (uint32_t b = 1; b < static_cast<uint32_t>(BlockCount()); ++b) {
    std::vector<uint8_t> image = BlockImage(b);
    TzkCollect c;
    std::vector<uint8_t> buffer(engine_->GetRecordLength());
    // Here the caller supplies the record buffer through var, unlike the scans above, which start
    // from a null pointer.
    const void* var = buffer.data();
    engine_->RecoverBlock(image.data(), b, nullptr, &Collect, &c, &var);
    for (size_t i = 0; i < c.keys.size(); ++i) {
      ++seen[c.keys[i]];
      // Recovery reports no position, just 0 for segment and block.
      EXPECT_EQ(c.places[i], std::make_pair(0u, 0u));
    }
  }
  EXPECT_EQ(seen.size(), 400u);
  // Key 2 is found once, through its body. Decoding the forwarder as well, or skipping the body,
  // would give 2 or 0.
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
  // Random bytes with a valid signature and number.
  std::mt19937 rng(77);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> noise(4096);
    for (auto& v : noise) v = static_cast<uint8_t>(rng());
    // Signature and block number are made to match so that the call gets beyond them and works on
    // random offsets and lengths. Nothing is expected of the records found; the rounds have to
    // finish without reading outside the block.
    std::memcpy(noise.data(), "ZKHD", 4);
    zkStoreLE32(noise.data() + 4, 3);
    TzkCollect c;
    engine_->RecoverBlock(noise.data(), 3, nullptr, &Collect, &c, nullptr);
  }
}

TEST_F(VariableRecordTest, RollbackUndoesBlocksAndTheMap) {
  MakeText();
  {
    TzkTestTransaction t(manager_);
    for (int32_t k = 0; k < 10; ++k) Insert(t, k, "keep");
    t.Commit();
  }
  const int32_t blocks = BlockCount();
  std::vector<TzkRefNr> gone;
  {
    TzkTestTransaction t(manager_);
    for (int32_t k = 100; k < 1100; ++k) gone.push_back(Insert(t, k, std::string(200, 'x')));
    // The 10 kept records and the 1000 new ones, seen inside the transaction.
    EXPECT_EQ(Count(&t), 1010);
    t.Rollback();
    // Called after the rollback, so that the engine can follow the file back to its earlier state
    // before it is used again.
    engine_->AfterRollback(t);
  }
  EXPECT_EQ(Count(), 10);
  EXPECT_EQ(BlockCount(), blocks);
  EXPECT_NE(zkErrorCodeOf([&] { Read(nullptr, gone.back()); }), 0u);
  TzkTestTransaction t(manager_);
  // Inserting after the rollback shows that the engine does not go on using blocks that were taken
  // back. Keys 20 to 599 are 580 records, which with the 10 kept give 590.
  for (int32_t k = 20; k < 600; ++k) Insert(t, k, std::string(100, 'n'));
  t.Commit();
  EXPECT_EQ(Count(), 590);
  EXPECT_EQ(Keys(nullptr, true).size(), 590u);
}

TEST_F(VariableRecordTest, DictionaryCheck) {
  struct {
    const char* what;
    std::function<void(TzkDataDictionary&)> setup;
    TzkErrorCode code;
    std::string text;
  } const cases[] = {
      {"static descriptor", [](TzkDataDictionary& d) { d.GetRecordDescriptor()->SetEngineName("Variable"); },
       zkErrInvalidDescriptor, "Record descriptor must be a TzkHeapRecordDescriptor is required"},
      {"no heap",
       [](TzkDataDictionary& d) {
         zkMakeVariableRecordDictionary(d);
         static_cast<TzkHeapRecordDescriptor*>(d.GetRecordDescriptor())->RemoveHeapDescriptor();
       },
       zkErrInvalidDescriptor, "A HeapDescriptor is required"},
      {"unknown heap",
       [](TzkDataDictionary& d) {
         zkMakeVariableRecordDictionary(d);
         static_cast<TzkHeapRecordDescriptor*>(d.GetRecordDescriptor())->GetHeapDescriptor()->SetEngineName("Pile");
       },
       zkErrUnknownSubEngine, "Unknown Heap engine: \"Pile\""},
      {"record too large",
       [](TzkDataDictionary& d) {
         zkMakeVariableRecordDictionary(d);
         // By the sum used for the 8192-byte case below, 65508 + 4 + 25 = 65537, one byte more
         // than 65536.
         d.GetFieldsDescriptor()->AddField("data", "", nullptr, zktByteArray, 65536 - 28, 0, false);
       },
       zkErrRecordTooLarge, "Maximum record size has been exceeded"},
  };
  for (const auto& c : cases) {
    // A new dictionary for each case, so that no setup sees the changes of an earlier one.
    TzkDataDictionary d;
    c.setup(d);
    std::string message;
    EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(d); }, &message), c.code) << c.what;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
  TzkDataDictionary d;
  zkMakeVariableRecordDictionary(d);
  // The field's 4080 bytes make a record of 4084, and 4084 + 25 = 4109 is 13 more than a 4096-byte
  // block, so the next size is needed.
  d.GetFieldsDescriptor()->AddField("data", "", nullptr, zktByteArray, 4080, 0, false);
  TzkBaseSubEngine::CheckDictionary(d);
  EXPECT_EQ(d.GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), 1) << "4084 + 25 bytes need 8192-byte blocks";
  // The engine itself refuses another descriptor class.
  TzkDataDictionary plain;
  // CheckDictionary is not called for this one, so the error has to come from creating the engine.
  plain.GetRecordDescriptor()->SetEngineName("Variable");
  NewFile();
  TzkTestTransaction t(manager_);
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseRecordEngine::CreateForDictionary(plain, Accesses(), &t); }, &message),
            zkErrInvalidDescriptor);
  EXPECT_NE(message.find("TzkHeapRecordDescriptor is required"), std::string::npos);
  t.Rollback();
}

}  // namespace

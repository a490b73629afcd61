/*
 * Checks an external merge sort through its public engine interface. A fixture builds a two-field
 * dictionary, an index on the integer key and an in-memory store for runs; a test then adds
 * records to an engine and reads them back in key order, which ends the adding phase. Counting the
 * runs the store has created shows when the engine spills its buffer and when it merges runs. A
 * wrapping store that refuses inserts and a replaced clock bring out the failure paths. The last
 * test needs no sort engine: it compares the sort items built for text keys with the key engine's
 * own record comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyEngineRef.h"
#include "zksdKeyFieldEngineBase.h"
#include "zkseSortEngineMerge.h"
#include "zksrStartup.h"

namespace {

// Starts the storage library (the merge engine, and below it the dictionary
// classes and key engines) for the life of the object.
class TSortUnits {
 public:
  TSortUnits() { zkStorageStartup(); }
  ~TSortUnits() { zkStorageShutdown(); }
};

using TRecord = std::vector<uint8_t>;

// A table of 100-byte records: an Int32 key and 92 bytes of payload.
class MergeSortTest : public ::testing::Test {
 protected:
  // The fields take 4 and 92 bytes but the record length is 100, so the store and the record
  // buffers take their size from GetRecordLength rather than from a sum. Key must stay the first
  // field, because KeyOf and MergeCollect read it at offset 0.
  MergeSortTest() {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& fields = *dictionary_->GetFieldsDescriptor();
    fields.AddField("Key", "", nullptr, zktInt32, 0, 0, false);
    fields.AddField("Pad", "", nullptr, zktByteArray, 92, 0, false);
    index_ = dictionary_->EnsureIndicesDescriptor()->AddIndex("ByKey", 0, zkDuplicatesAllowed);
    static_cast<TzkCompKeyDescriptor*>(index_->GetKeyDescriptor())->AddKeyField(0);
    store_ = std::make_unique<TzkMemorySortRunStore>(fields.GetRecordLength());
  }

  std::unique_ptr<TzkBaseSortEngine> NewEngine() { return zkCreateSortEngine(*store_, *index_, *dictionary_); }
  // The cast is unchecked. It holds because the default engine class is TzkMergeSortEngine, which
  // TheDefaultClassIsInstalledOnce confirms; another default would make Capacity and RunCount
  // calls undefined behaviour.
  TzkMergeSortEngine& Merge(TzkBaseSortEngine& engine) { return static_cast<TzkMergeSortEngine&>(engine); }

  // The tag goes into the first four payload bytes, so two records with the same key can still be
  // told apart. InitRecord has to run before the fields are set, as it prepares the whole record.
  TRecord Record(int32_t key, uint32_t tag) {
    TzkFieldsDescriptor& fields = *dictionary_->GetFieldsDescriptor();
    TRecord record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    uint8_t bytes[92] = {};
    zkStoreLE32(bytes, tag);
    uint8_t keyBytes[4];
    zkStoreLE32(keyBytes, static_cast<uint32_t>(key));
    fields.SetFieldValue(0, record.data(), keyBytes);
    fields.SetFieldValue(1, record.data(), bytes);
    return record;
  }
  static int32_t KeyOf(const void* record) { return static_cast<int32_t>(zkLoadLE32(record)); }

  // Adds the records, reads them all back and checks that the output is
  // the input sorted by key (as multisets of whole records).
  void CheckSorts(TzkBaseSortEngine& engine, std::vector<TRecord> input) {
    for (const TRecord& r : input) ASSERT_EQ(engine.Add(r.data()), 0u);
    CheckOutput(engine, std::move(input));
  }
  // Takes the input by value because it is sorted here. The loop ends at the first nonzero code,
  // so an error in mid-read shows as a size mismatch, not as a code. An ASSERT that fails leaves
  // only this helper, and the calling test goes on.
  void CheckOutput(TzkBaseSortEngine& engine, std::vector<TRecord> input) {
    std::vector<TRecord> output;
    TRecord buffer(input.empty() ? 100 : input[0].size());
    while (engine.GetNext(buffer.data()) == 0) output.push_back(buffer);
    ASSERT_EQ(output.size(), input.size());
    // The key order has to be checked before the output is sorted below, which destroys the order
    // the engine delivered.
    for (size_t i = 1; i < output.size(); ++i) ASSERT_LE(KeyOf(output[i - 1].data()), KeyOf(output[i].data())) << i;
    // GCC 12 reports a false -Wstringop-overread in the inlined memcmp of
    // the byte vectors' ordering (a bound it derives from an impossible
    // negative length); the vectors compare within their lengths.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    // Sorting both sides by their bytes turns the comparison into one of multisets: a lost,
    // doubled or damaged record fails it, while records with equal keys may come out in any order.
    std::sort(input.begin(), input.end());
    std::sort(output.begin(), output.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    EXPECT_EQ(output, input);
  }

  // Keys run from -keyRange / 2 upwards: with a range of 1000 the remainders 0 and 999 give -500
  // and 499, so signed comparison is tested too. The fixed seed and the plain remainder give the
  // same records on each platform, which a standard distribution would not promise. The tag is the
  // record's position, so no two records are equal.
  std::vector<TRecord> RandomRecords(size_t count, uint32_t seed, int32_t keyRange) {
    std::mt19937 random(seed);
    std::vector<TRecord> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i)
      records.push_back(Record(static_cast<int32_t>(random() % static_cast<uint32_t>(keyRange)) - keyRange / 2,
                               static_cast<uint32_t>(i)));
    return records;
  }

  // Declared first so that the library is started before the other members are built and shut down
  // after they are destroyed.
  TSortUnits units_;
  std::unique_ptr<TzkDataDictionary> dictionary_;
  // A plain pointer to the index made through the dictionary; the fixture does not delete it.
  TzkIndexDescriptor* index_ = nullptr;
  // Engines get this store by reference and must go first, which holds because tests keep them as
  // locals. Engines made in the same test share its run counter.
  std::unique_ptr<TzkMemorySortRunStore> store_;
};

TEST_F(MergeSortTest, ARunHolds9362RecordsOf100Bytes) {
  auto engine = NewEngine();
  EXPECT_EQ(engine->GetRecordLength(), 100);
  // Inside the engine a record takes 12 bytes more than the caller's 100, and the capacity below
  // is counted in such records.
  EXPECT_EQ(engine->GetStoredRecordLength(), 112);
  EXPECT_EQ(Merge(*engine).Capacity(), 9362u);
}

TEST_F(MergeSortTest, AFullBufferStaysInMemory) {
  auto engine = NewEngine();
  // Exactly the capacity: the buffer is full, but no further record forces it out, so even reading
  // creates no run.
  CheckSorts(*engine, RandomRecords(9362, 1, 1000));
  EXPECT_EQ(store_->RunsCreated(), 0);
}

TEST_F(MergeSortTest, OneRecordMoreWritesTwoRuns) {
  auto engine = NewEngine();
  const std::vector<TRecord> input = RandomRecords(9363, 2, 1000);
  for (const TRecord& r : input) ASSERT_EQ(engine->Add(r.data()), 0u);
  // The 9363rd Add finds the buffer full and writes it as the first run. The single record left
  // over becomes the second run at the first read.
  EXPECT_EQ(store_->RunsCreated(), 1);
  TRecord first(100);
  ASSERT_EQ(engine->GetNext(first.data()), 0u);
  EXPECT_EQ(store_->RunsCreated(), 2);
}

TEST_F(MergeSortTest, SixRunsGiveTheSortedInput) {
  auto engine = NewEngine();
  const std::vector<TRecord> input = RandomRecords(6 * 9362, 3, 5000);
  for (const TRecord& r : input) ASSERT_EQ(engine->Add(r.data()), 0u);
  // Five runs while adding, the sixth at the first read, one merged run.
  EXPECT_EQ(store_->RunsCreated(), 5);
  CheckOutput(*engine, input);
  EXPECT_EQ(store_->RunsCreated(), 7);
  // The engine has let go of its runs once they are read out, whereas RunsCreated stays at 7
  // because it counts creations.
  EXPECT_EQ(Merge(*engine).RunCount(), 0u);
}

TEST_F(MergeSortTest, ManyRunsWithManyEqualKeys) {
  auto engine = NewEngine();
  // 23 full buffers and 17 records make 24 initial runs, so a count above 24 proves that merged
  // runs were written as well. With 50 keys for 215,343 records, equal keys turn up across many
  // runs.
  CheckSorts(*engine, RandomRecords(23 * 9362 + 17, 4, 50));
  EXPECT_GT(store_->RunsCreated(), 24);
}

TEST_F(MergeSortTest, SortedAndReversedInput) {
  std::vector<TRecord> input;
  // 30000 records are three full buffers of 9362 and 1914 more, so both directions go through runs
  // and not just through the sort in memory.
  for (int32_t i = 0; i < 30000; ++i) input.push_back(Record(i, static_cast<uint32_t>(i)));
  auto ascending = NewEngine();
  CheckSorts(*ascending, input);
  std::reverse(input.begin(), input.end());
  auto descending = NewEngine();
  CheckSorts(*descending, input);
}

TEST_F(MergeSortTest, NothingAddedAndReadingPastTheEnd) {
  auto engine = NewEngine();
  // A null buffer is allowed and means that the record is skipped. The end code repeats on further
  // reads.
  EXPECT_EQ(engine->GetNext(nullptr), zkErrEndOfTable);
  EXPECT_EQ(engine->GetNext(nullptr), zkErrEndOfTable);
  auto other = NewEngine();
  ASSERT_EQ(other->Add(Record(1, 1).data()), 0u);
  EXPECT_EQ(other->GetNext(nullptr), 0u);
  EXPECT_EQ(other->GetNext(nullptr), zkErrEndOfTable);
  EXPECT_EQ(other->GetNext(nullptr), zkErrEndOfTable);
  // Adding after the first read is a programming error.
  EXPECT_THROW(static_cast<void>(other->Add(Record(2, 2).data())), EAssertionFailed);
}

struct TSeen {
  std::vector<int32_t> Keys;
  // A negative value means never stop.
  int StopAfter = -1;
};

// A nonzero result asks the engine to stop. With StopAfter at 2 the first record returns 0 and the
// second returns 1, so the record that triggers the stop has already been collected.
uint8_t MergeCollect(void* userData, void*, const void* record, uint32_t, uint32_t) {
  auto* seen = static_cast<TSeen*>(userData);
  seen->Keys.push_back(static_cast<int32_t>(zkLoadLE32(record)));
  return seen->StopAfter >= 0 && static_cast<int>(seen->Keys.size()) >= seen->StopAfter ? 1 : 0;
}

TEST_F(MergeSortTest, ForEachInGroupHandsOutOneKeyAtATime) {
  auto engine = NewEngine();
  // The temporary record dies at the end of the statement, so the engine has to keep its own copy.
  for (int32_t key : {2, 1, 1}) ASSERT_EQ(engine->Add(Record(key, 0).data()), 0u);
  TSeen seen;
  const void* record = nullptr;
  // A result of 1 means that a group was delivered and 0 that none is left. Sorted, the keys are
  // 1, 1, 2, so the first call hands out both ones and the second call the two.
  EXPECT_EQ(engine->ForEachInGroup(&record, nullptr, &MergeCollect, &seen), 1);
  EXPECT_EQ(seen.Keys, (std::vector<int32_t>{1, 1}));
  // The record variable points at the engine's copy of the last record.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(KeyOf(record), 1);
  seen.Keys.clear();
  EXPECT_EQ(engine->ForEachInGroup(&record, nullptr, &MergeCollect, &seen), 1);
  EXPECT_EQ(seen.Keys, (std::vector<int32_t>{2}));
  EXPECT_EQ(engine->ForEachInGroup(&record, nullptr, &MergeCollect, &seen), 0);
}

TEST_F(MergeSortTest, ForEachSortedMarksNewKeysAndStopsOnRequest) {
  auto engine = NewEngine();
  for (int32_t key : {3, 1, 2, 1, 3, 3}) ASSERT_EQ(engine->Add(Record(key, 0).data()), 0u);
  struct TFlags {
    std::vector<bool> NewKeys;
    bool* Flag;
  };
  bool flag = false;
  TFlags flags{{}, &flag};
  TRecord buffer(100);
  // A record pointer that is not null on entry names a buffer for the engine to fill. In the group
  // test it starts as null and is set to the engine's own copy instead.
  const void* record = buffer.data();
  auto collect = [](void* userData, void*, const void* rec, uint32_t, uint32_t) -> uint8_t {
    auto* f = static_cast<TFlags*>(userData);
    // The engine sets the flag before it calls back, so its value belongs to the record being
    // handed out.
    f->NewKeys.push_back(*f->Flag);
    (void)rec;
    return 0;
  };
  EXPECT_EQ(engine->ForEachSorted(&record, &flag, nullptr, collect, &flags), 1);
  // Sorted, the keys are 1, 1, 2, 3, 3, 3, and the flag is true at the first record of each key.
  EXPECT_EQ(flags.NewKeys, (std::vector<bool>{true, false, true, true, false, false}));
  // The caller's buffer received the last record.
  EXPECT_EQ(record, buffer.data());
  EXPECT_EQ(KeyOf(buffer.data()), 3);
  EXPECT_EQ(engine->ForEachSorted(&record, &flag, nullptr, collect, &flags), 0);

  auto stopping = NewEngine();
  for (int32_t key : {5, 4, 6}) ASSERT_EQ(stopping->Add(Record(key, 0).data()), 0u);
  TSeen seen;
  seen.StopAfter = 2;
  // Here 0 reports that the callback stopped the loop; above, the same 0 meant that no records
  // were left. Stopping loses nothing: 4 and 5 were handed out, and GetNext goes on with 6.
  EXPECT_EQ(stopping->ForEachSorted(nullptr, nullptr, nullptr, &MergeCollect, &seen), 0);
  EXPECT_EQ(seen.Keys, (std::vector<int32_t>{4, 5}));
  TRecord last(100);
  ASSERT_EQ(stopping->GetNext(last.data()), 0u);
  EXPECT_EQ(KeyOf(last.data()), 6);
}

// A store whose runs refuse inserts after a number of records.
class TFailingStore final : public IzkSortRunStore {
 public:
  TFailingStore(int32_t recordLength, int failAfter) : inner_(recordLength), failAfter_(failAfter) {}
  TzkErrorCode CreateRun(uint32_t timeout, std::unique_ptr<TzkSortRun>& run) override {
    std::unique_ptr<TzkSortRun> inner;
    if (const TzkErrorCode code = inner_.CreateRun(timeout, inner)) return code;
    // The wrapper takes over the inner run and starts its own count, so the limit applies to each
    // run and not to the store as a whole.
    run = std::make_unique<TRun>(std::move(inner), failAfter_);
    return 0;
  }

 private:
  class TRun final : public TzkSortRun {
   public:
    TRun(std::unique_ptr<TzkSortRun> inner, int failAfter) : inner_(std::move(inner)), left_(failAfter) {}
    TzkErrorCode Insert(const void* record) override {
      // With a limit of 10, inserts 1 to 10 see 10 down to 1 and pass; the 11th sees 0 and fails,
      // as do later ones.
      if (left_-- <= 0) return zkErrWriteFailure;
      return inner_->Insert(record);
    }
    TzkErrorCode SetToBegin() override { return inner_->SetToBegin(); }
    TzkErrorCode Next(void* record) override { return inner_->Next(record); }

   private:
    std::unique_ptr<TzkSortRun> inner_;
    int left_;
  };
  TzkMemorySortRunStore inner_;
  int failAfter_;
};

TEST_F(MergeSortTest, RunWriteFailuresComeBackAsCodes) {
  TFailingStore store(100, 10);
  auto engine = zkCreateSortEngine(store, *index_, *dictionary_);
  const std::vector<TRecord> input = RandomRecords(9363, 5, 100);
  for (size_t i = 0; i + 1 < input.size(); ++i) ASSERT_EQ(engine->Add(input[i].data()), 0u);
  // The first 9362 records only fill the buffer. The last Add has to write them out, its run
  // refuses the 11th insert, and Add returns that code instead of throwing.
  EXPECT_EQ(engine->Add(input.back().data()), zkErrWriteFailure);
}

TEST_F(MergeSortTest, MergeFailuresRaise) {
  // The limit equals the capacity, so each initial run just fits and only a longer, merged run can
  // fail. That happens inside GetNext, which reports it by an exception.
  TFailingStore store(100, 9362);
  auto engine = zkCreateSortEngine(store, *index_, *dictionary_);
  for (const TRecord& r : RandomRecords(7 * 9362, 6, 100)) ASSERT_EQ(engine->Add(r.data()), 0u);
  // The merged run of five full runs cannot take them all.
  try {
    static_cast<void>(engine->GetNext(nullptr));  // raises: no code to see
    ADD_FAILURE() << "no exception";
  } catch (const EzkMergeSortEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrWriteFailure);
  }
}

TEST_F(MergeSortTest, TheDeadlineStopsALongSort) {
  auto engine = NewEngine();
  // 9000 records stay below the capacity, so no run is written and the timeout must be noticed
  // while sorting in memory. They are added before the deadline is set, so adding is not affected.
  for (const TRecord& r : RandomRecords(9000, 7, 100000)) ASSERT_EQ(engine->Add(r.data()), 0u);
  // The deadline passes on a clock of the test's own, not by sleeping.
  static std::atomic<uint64_t> ticks{1000};
  // The clock is replaced before the timeout is set, so that the deadline is reckoned from the
  // test's ticks: a timeout of 15 set at 1000 has passed at 1020.
  const TzkTickSource previous = zkSetTickSourceForTesting([] { return ticks.load(); });
  zkSetTimeout(15, true);
  ticks += 20;
  try {
    static_cast<void>(engine->GetNext(nullptr));  // raises: no code to see
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrTimeout);
  }
  // The timeout and the clock outlive this test, so both are put back for the tests that follow.
  // ADD_FAILURE does not return, so this also runs when no exception came.
  zkSetTimeout(0, true);
  zkSetTickSourceForTesting(previous);
}

TEST_F(MergeSortTest, TheDefaultClassIsInstalledOnce) {
  EXPECT_EQ(zkGetSortEngineClass(), &TzkMergeSortEngine::New);
  // Installing a class when one is already in place is refused with false, even if it is the same
  // one.
  EXPECT_FALSE(zkInstallSortEngineClass(&TzkMergeSortEngine::New));
}

// ---- Text keys ------------------------------------------------------------------------------

// Records with a collated 8-bit text (ignoring case), a descending wide text
// and an integer: the sort items order records exactly as the key engine's
// record compare does.
TEST(SortKeyMaker, CollatedTextsCompareLikeTheKeyEngine) {
  TSortUnits units;
  TzkDataDictionary dictionary;
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  fields.AddField("Name", "", nullptr, zktNullString, 12, 0, false);
  fields.AddField("Wide", "", nullptr, zktWideString, 6, 0, false);
  fields.AddField("N", "", nullptr, zktInt32, 0, 0, false);
  fields.GetField(0)->AddLocaleDescriptor()->SetLocale(1031);
  TzkIndexDescriptor* index = dictionary.EnsureIndicesDescriptor()->AddIndex("Mixed", 0, zkDuplicatesAllowed);
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  // Passing the class info makes the new key field a text key field, which the cast relies on to
  // reach SetIgnoreCase.
  static_cast<TzkTextKeyFieldDescriptor*>(key->AddKeyField(0, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
      ->SetIgnoreCase(true);
  key->AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo())->SetAscend(false);
  key->AddKeyField(2);

  std::unique_ptr<TzkBaseKeyEngine> engine = TzkBaseKeyEngine::CreateForDescriptor(*key);
  TzkSortKeyMaker maker(*engine);
  // Makes sure the comparison below really goes through text sort keys.
  EXPECT_TRUE(maker.UsesTextSortKeys());

  std::mt19937 random(11);
  const std::vector<std::string> pieces = {"a", "A", "\xE4", "\xC4", "b", "ss", "\xDF", "-", " ", "z", ""};
  const std::vector<std::u16string> wide = {u"x", u"X", u"\u00E9", u"e", u"", u"\u4E00"};
  std::vector<TRecord> records;
  for (int i = 0; i < 300; ++i) {
    TRecord record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    // About one record in seven keeps the Name that InitRecord left; Wide and N are skipped in the
    // same way below, so unset fields are compared as well.
    if (random() % 7 != 0) {
      std::string text;
      for (int k = static_cast<int>(random() % 4); k > 0; --k) text += pieces[random() % pieces.size()];
      // One less than the field's length of 12. At most three pieces of two bytes are joined, so
      // the cut only matters if the pieces grow.
      text.resize(std::min<size_t>(text.size(), 11));
      fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromString(text));
    }
    if (random() % 5 != 0)
      fields.SetFieldAsVariant(record.data(), 1,
                               TzkVariant::FromWideString(wide[random() % wide.size()] + wide[random() % wide.size()]));
    // Just three values, so that records with equal texts are often decided by N and full ties
    // occur too.
    if (random() % 6 != 0) fields.SetFieldAsVariant(record.data(), 2, TzkVariant::FromInteger(static_cast<int32_t>(random() % 3)));
    records.push_back(std::move(record));
  }
  std::vector<std::vector<uint8_t>> items(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    maker.Append(records[i].data(), items[i]);
    // Items vary in length, and the maker must be able to tell an item's size from its bytes
    // alone.
    EXPECT_EQ(maker.ItemSize(items[i].data()), items[i].size());
  }
  // Only the sign of a comparison counts; the two compares may return different magnitudes.
  auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  for (size_t i = 0; i < records.size(); ++i)
    for (size_t j = 0; j < records.size(); j += 7)
      ASSERT_EQ(sign(maker.Compare(items[i].data(), items[j].data())),
                sign(engine->CompareRecordsFull(records[i].data(), records[j].data())))
          << i << " " << j;
}

}  // namespace

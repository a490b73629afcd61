// The sorted bulk builder: an index it loads holds exactly the entries that
// inserting the same keys one by one gives (same order, same duplicate
// rules), in a sound tree that searches, inserts and removals then work
// on; a refused key is reported for the record at which record-by-record
// inserts stop; the load spills to the temporary storage beyond its memory
// budget; and it lives in the caller's transaction.
#include "zksrIndexBulkLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zksdKeyEngineComp.h"
#include "zksrStartup.h"
#include "zkseIndexTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

// Keys over (A, P) take 205 bytes: nodes of a few entries, so that small
// tables already have several levels.
constexpr int32_t kPad = 200;

struct TRow {
  std::optional<int32_t> A;
  int32_t B = 0;
  std::optional<std::string> S;
};

// The key lines of a parked key-violation message ("Key: ..." and
// "RefNr: ...").
std::string KeyLines(const std::string& message) {
  const size_t at = message.find("Key: ");
  return at == std::string::npos ? message : message.substr(at);
}

class BulkLoaderTest : public IndexTest {
 protected:
  BulkLoaderTest() : IndexTest(kPad) {}

  // Two indexes of the same definition: number 1 is filled record by
  // record (the default builder), number 2 by the sorted builder.
  void MakeTwin(const std::function<void(TzkIndexDescriptor&)>& define) {
    define(*Indices().AddIndex("ByOne", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo()));
    define(*Indices().AddIndex("BySort", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo()));
    CreateEngine();
  }

  // Feeds the rows to both builders (RefNr = position + 1); the codes of
  // the two Finish calls (the record-by-record builder stops at its first
  // refusal).
  std::pair<TzkErrorCode, TzkErrorCode> Load(const std::vector<TRow>& rows, size_t budget, std::string* oneMessage,
                                             std::string* sortMessage, int32_t* runs = nullptr) {
    TzkDefaultIndexBulkBuilder one(Tx(), *Engine().GetIndexEngine(1));
    TzkSortedIndexBulkBuilder sorted(Tx(), Tree(2), budget);
    TzkErrorCode oneCode = 0;
    TzkErrorCode sortCode = 0;
    TzkErrorCode parked = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const TzkBytes record = Record(rows[i].A, rows[i].B, rows[i].S);
      const int64_t refNr = static_cast<int64_t>(i) + 1;
      Records().Put(refNr, record);
      if (oneCode == 0) {
        oneCode = one.AddRecord(refNr, record.data(), Tx());
        if (oneCode != 0 && oneMessage) EzkBaseException::GetParkedError(parked, *oneMessage);
      }
      sortCode = sorted.AddRecord(refNr, record.data(), Tx());
      if (sortCode != 0) return {oneCode, sortCode};
    }
    if (oneCode == 0) oneCode = one.Finish();
    sortCode = sorted.Finish();
    if (sortCode != 0 && sortMessage) EzkBaseException::GetParkedError(parked, *sortMessage);
    if (runs) *runs = sorted.RunsWritten();
    return {oneCode, sortCode};
  }

  // Both indexes hold the same entries, each in a sound tree.
  void ExpectSameEntries(const std::string& what, TzkTreeShape* sortedShape = nullptr) {
    TzkTreeShape oneShape;
    TzkTreeShape sortShape;
    const std::vector<TzkIndexEntry> byOne = CheckTree(1, &oneShape);
    const std::vector<TzkIndexEntry> bySort = CheckTree(2, &sortShape);
    ASSERT_EQ(byOne.size(), bySort.size()) << what;
    for (size_t i = 0; i < byOne.size(); ++i) {
      EXPECT_EQ(byOne[i].Key, bySort[i].Key) << what << " entry " << i;
      EXPECT_EQ(byOne[i].RefNr, bySort[i].RefNr) << what << " entry " << i;
    }
    // Full nodes never make a deeper tree.
    EXPECT_LE(sortShape.Depth, oneShape.Depth) << what;
    if (sortedShape) *sortedShape = sortShape;
  }

  // The same removals, inserts and searches on both indexes.
  void ExerciseBoth(const std::vector<TRow>& rows, const std::string& what) {
    for (int32_t index : {1, 2}) {
      TzkBaseIndexEngine& engine = *Engine().GetIndexEngine(index);
      // Every third entry goes.
      for (size_t i = 0; i < rows.size(); i += 3) {
        const TzkBytes key = KeyOf(index, Record(rows[i].A, rows[i].B, rows[i].S), static_cast<int64_t>(i) + 1);
        EXPECT_TRUE(engine.DeleteKey(Tx(), key.data(), nullptr, static_cast<int64_t>(i) + 1)) << what;
      }
      // New entries with new keys.
      for (int32_t k = 0; k < 40; ++k) {
        const int32_t a = 1000000 + k * 17;
        const TzkBytes key = KeyOf(index, Record(a, k), 900000 + k);
        EXPECT_TRUE(engine.InsertKey(Tx(), key.data(), nullptr, 900000 + k)) << what;
      }
    }
    ExpectSameEntries(what + " after changes");
    // Searches land on the same entries.
    for (size_t i = 1; i < rows.size(); i += 5) {
      for (const uint8_t mode : {zkFindFirstEqual, zkFindLastEqual, zkFindFirstAbove, zkFindLastBelow}) {
        int64_t found[2] = {-1, -1};
        for (int32_t index : {1, 2}) {
          TzkBaseIndexEngine& engine = *Engine().GetIndexEngine(index);
          const TzkBytes key = KeyOf(index, Record(rows[i].A, rows[i].B, rows[i].S));
          std::unique_ptr<TzkBaseIndexPath> path = engine.CreatePath();
          const bool hit = engine.FindKey(&Tx(), key.data(), nullptr, mode, *path, 0, 0, 0);
          found[index - 1] = hit && path->IsOnRecord() ? path->RefNr() : -static_cast<int64_t>(path->Position());
        }
        EXPECT_EQ(found[0], found[1]) << what << " row " << i << " mode " << int(mode);
      }
    }
  }
};

// How the rows of a case are made from their number i and the row count n.
enum class TKeys { Unique, Duplicates, SmallDuplicates, NullOnly, TextNoCase, LocaleText, LocaleTextDown, Reference };
// Row counts fixed, or named by the index's real node capacities.
enum class TSize { Fixed, LeafLessOne, OneLeaf, LeafAndOne, ThreeLevels };

struct TCase {
  const char* Name;
  TKeys Keys;
  TSize Size;
  size_t Rows;    // for TSize::Fixed
  size_t Budget;  // 0: the default
};

std::vector<TRow> MakeRows(TKeys keys, size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> order(n);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), random);
  static const std::vector<std::string> texts = {"abc", "ABC", "Abd", "b", "B", "", "zz", "\xE4pfel", "\xC4PFEL"};
  std::vector<TRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    TRow& row = rows[i];
    row.B = static_cast<int32_t>(random() % 50);
    switch (keys) {
      case TKeys::Unique:
      case TKeys::Reference:
        row.A = order[i];
        break;
      case TKeys::Duplicates:
      case TKeys::SmallDuplicates:
        // Runs of equal keys longer than a leaf, and NULLs among them.
        if (random() % 9 == 0) break;
        row.A = static_cast<int32_t>(random() % std::max<size_t>(n / 40, 2));
        break;
      case TKeys::NullOnly:
        // Unique keys, and NULL keys that may repeat.
        if (random() % 4 == 0) break;
        row.A = order[i];
        break;
      case TKeys::TextNoCase:
        row.A = order[i];
        row.S = texts[random() % texts.size()];
        break;
      case TKeys::LocaleText:
      case TKeys::LocaleTextDown: {
        // Collated texts sorted through their primary ranks: ties at the
        // primary level ("co-op", "coop", "COOP"), 8-bit texts, NULLs.
        static const std::vector<std::string> collated = {"co-op", "coop", "COOP", "Co op", "ab", "AB", "a b",
                                                          "a",     "",     "z",    "Z9",    "\xE4pfel", "apfel",
                                                          "Apfel", "b-",   "b_",   "~",     "x\x01y", "xy"};
        row.A = static_cast<int32_t>(random() % 5);
        if (random() % 11 != 0) row.S = collated[random() % collated.size()];
        break;
      }
    }
  }
  return rows;
}

void DefineIndex(TKeys keys, TzkIndexDescriptor& index, int32_t fieldA, int32_t fieldP, int32_t fieldS,
                 int32_t fieldB) {
  auto* key = static_cast<TzkCompKeyDescriptor*>(index.GetKeyDescriptor());
  switch (keys) {
    case TKeys::Unique:
      index.SetDuplicates(zkDuplicatesNone);
      key->AddKeyField(fieldA);
      key->AddKeyField(fieldP);
      break;
    case TKeys::Duplicates:
      index.SetDuplicates(zkDuplicatesAllowed);
      key->AddKeyField(fieldA);
      key->AddKeyField(fieldP);
      break;
    case TKeys::SmallDuplicates:
      // A 5-byte key: entries held in fixed slots.
      index.SetDuplicates(zkDuplicatesAllowed);
      key->AddKeyField(fieldA);
      break;
    case TKeys::NullOnly:
      index.SetDuplicates(zkDuplicatesNullOnly);
      key->AddKeyField(fieldA);
      key->AddKeyField(fieldP);
      break;
    case TKeys::TextNoCase:
      // Descending, ignoring case: "abc" and "ABC" are equal keys.
      index.SetDuplicates(zkDuplicatesAllowed);
      static_cast<TzkTextKeyFieldDescriptor*>(key->AddKeyField(fieldS, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
          ->SetIgnoreCase(true);
      key->GetKeyField(0)->SetAscend(false);
      break;
    case TKeys::LocaleText:
    case TKeys::LocaleTextDown: {
      // (S in a locale, A): NULL texts last; downwards ignoring case.
      const bool down = keys == TKeys::LocaleTextDown;
      index.SetDuplicates(zkDuplicatesAllowed);
      auto* text =
          static_cast<TzkTextKeyFieldDescriptor*>(key->AddKeyField(fieldS, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
      text->AddLocaleDescriptor()->SetLocale(0x0409);
      text->SetIgnoreCase(down);
      text->SetAscend(!down);
      text->SetNullBehaviour(nbBottom);
      if (!down) key->AddKeyField(fieldB);
      break;
    }
    case TKeys::Reference:
      break;
  }
}

class BulkLoaderCases : public BulkLoaderTest, public ::testing::WithParamInterface<TCase> {};

TEST_P(BulkLoaderCases, LoadsWhatRecordByRecordInsertsGive) {
  const TCase& c = GetParam();
  if (c.Keys == TKeys::Reference) {
    Indices().AddIndex("ByOne", 0, zkDuplicatesNone, "", &TzkRefKeyDescriptor::StaticClassInfo());
    Indices().AddIndex("BySort", 0, zkDuplicatesNone, "", &TzkRefKeyDescriptor::StaticClassInfo());
    CreateEngine();
  } else {
    MakeTwin([&](TzkIndexDescriptor& index) { DefineIndex(c.Keys, index, fieldA_, fieldP_, fieldS_, fieldB_); });
  }
  const size_t leaf = static_cast<size_t>(Tree(2).LeafCapacity());
  const size_t fanOut = static_cast<size_t>(Tree(2).InternalCapacity()) + 1;
  size_t rows = c.Rows;
  switch (c.Size) {
    case TSize::Fixed: break;
    case TSize::LeafLessOne: rows = leaf - 1; break;
    case TSize::OneLeaf: rows = leaf; break;
    case TSize::LeafAndOne: rows = leaf + 1; break;
    case TSize::ThreeLevels: rows = leaf * fanOut + 1; break;
  }
  const std::vector<TRow> data = MakeRows(c.Keys, rows, 3);
  std::string oneMessage;
  std::string sortMessage;
  int32_t runs = 0;
  const auto [oneCode, sortCode] = Load(data, c.Budget, &oneMessage, &sortMessage, &runs);
  ASSERT_EQ(oneCode, 0u) << oneMessage;
  ASSERT_EQ(sortCode, 0u) << sortMessage;
  TzkTreeShape shape;
  ExpectSameEntries(c.Name, &shape);
  EXPECT_EQ(shape.Nodes == 0, rows == 0);
  if (c.Budget != 0) {
    EXPECT_GT(runs, static_cast<int32_t>(zkBulkMergeFanIn)) << "several merge passes";
  }
  if (rows > 0) ExerciseBoth(data, c.Name);
  EXPECT_EQ(Tx().GetStatus(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BulkLoaderCases,
    ::testing::Values(TCase{"empty", TKeys::Unique, TSize::Fixed, 0, 0},
                      TCase{"one", TKeys::Unique, TSize::Fixed, 1, 0},
                      TCase{"below a leaf", TKeys::Unique, TSize::LeafLessOne, 0, 0},
                      TCase{"one leaf", TKeys::Unique, TSize::OneLeaf, 0, 0},
                      TCase{"a leaf and one", TKeys::Unique, TSize::LeafAndOne, 0, 0},
                      TCase{"three levels", TKeys::Unique, TSize::ThreeLevels, 0, 0},
                      TCase{"duplicates and NULLs", TKeys::Duplicates, TSize::Fixed, 2000, 0},
                      TCase{"duplicates only with NULL", TKeys::NullOnly, TSize::Fixed, 1500, 0},
                      TCase{"descending text ignoring case", TKeys::TextNoCase, TSize::Fixed, 700, 0},
                      TCase{"collated text", TKeys::LocaleText, TSize::Fixed, 900, 0},
                      TCase{"collated text downwards ignoring case", TKeys::LocaleTextDown, TSize::Fixed, 900, 0},
                      TCase{"collated text spilled", TKeys::LocaleTextDown, TSize::Fixed, 48000, 64 * 1024},
                      TCase{"record references", TKeys::Reference, TSize::Fixed, 3000, 0},
                      TCase{"spilled runs merged in passes", TKeys::Duplicates, TSize::Fixed, 6000, 64 * 1024},
                      TCase{"small keys spilled", TKeys::SmallDuplicates, TSize::Fixed, 60000, 64 * 1024}),
    [](const ::testing::TestParamInfo<TCase>& info) {
      std::string name = info.param.Name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// ---- Refused keys ---------------------------------------------------------------------------

struct TViolation {
  const char* Name;
  uint8_t Duplicates;
  std::vector<std::optional<int32_t>> Keys;  // A of the rows, in arrival order
  size_t Refused;                            // the row record-by-record inserts stop at
};

class BulkLoaderViolations : public BulkLoaderTest, public ::testing::WithParamInterface<TViolation> {};

TEST_P(BulkLoaderViolations, AreReportedForTheRecordWhereInsertsStop) {
  const TViolation& v = GetParam();
  MakeTwin([&](TzkIndexDescriptor& index) {
    index.SetDuplicates(v.Duplicates);
    static_cast<TzkCompKeyDescriptor*>(index.GetKeyDescriptor())->AddKeyField(fieldA_);
  });
  std::vector<TRow> rows;
  for (const auto& key : v.Keys) rows.push_back(TRow{key, 0, std::nullopt});
  std::string oneMessage;
  std::string sortMessage;
  const auto [oneCode, sortCode] = Load(rows, 0, &oneMessage, &sortMessage);
  EXPECT_EQ(oneCode, zkErrKeyViolation);
  EXPECT_EQ(sortCode, zkErrKeyViolation);
  EXPECT_EQ(KeyLines(sortMessage), KeyLines(oneMessage));
  EXPECT_NE(sortMessage.find("RefNr: " + std::to_string(v.Refused + 1)), std::string::npos) << sortMessage;
  EXPECT_NE(sortMessage.find("Index: \"BySort\""), std::string::npos) << sortMessage;
  EXPECT_NE(Tx().GetStatus(), 0u) << "the transaction is marked";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, BulkLoaderViolations,
    ::testing::Values(
        // 3 comes again (row 3) before 5 does (row 4).
        TViolation{"unique", zkDuplicatesNone, {5, 3, 9, 3, 5, 1}, 3},
        // The later group in key order refuses first.
        TViolation{"unique later key first", zkDuplicatesNone, {8, 2, 8, 4, 2}, 2},
        // NULL keys repeat freely where duplicates are allowed only with
        // NULL; a third 6 is not the one reported.
        TViolation{"null only", zkDuplicatesNullOnly, {std::nullopt, 6, std::nullopt, 1, 6, 6, std::nullopt}, 4},
        // A unique index refuses a second NULL key as well.
        TViolation{"unique NULL", zkDuplicatesNone, {1, std::nullopt, 2, std::nullopt}, 3}),
    [](const ::testing::TestParamInfo<TViolation>& info) {
      std::string name = info.param.Name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Collated keys equal only through the collator (the same primary ranks,
// other bytes) refuse each other; keys that differ at the primary level
// do not.
TEST_F(BulkLoaderTest, CollatedTextKeysEqualIgnoringCaseAreRefused) {
  MakeTwin([&](TzkIndexDescriptor& index) {
    index.SetDuplicates(zkDuplicatesNone);
    auto* text = static_cast<TzkTextKeyFieldDescriptor*>(static_cast<TzkCompKeyDescriptor*>(index.GetKeyDescriptor())
                                                             ->AddKeyField(fieldS_, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
    text->AddLocaleDescriptor()->SetLocale(0x0409);
    text->SetIgnoreCase(true);
  });
  std::vector<TRow> rows;
  for (const char* s : {"coop", "co-op", "ab", "Coop", "AB"}) rows.push_back(TRow{1, 0, std::string(s)});
  std::string oneMessage;
  std::string sortMessage;
  const auto [oneCode, sortCode] = Load(rows, 0, &oneMessage, &sortMessage);
  EXPECT_EQ(oneCode, zkErrKeyViolation);
  EXPECT_EQ(sortCode, zkErrKeyViolation);
  EXPECT_EQ(KeyLines(sortMessage), KeyLines(oneMessage));
  EXPECT_NE(sortMessage.find("RefNr: 4"), std::string::npos) << sortMessage;
}

// Two unique indexes through the indices engine's hub: the record that
// would stop record-by-record inserts is reported, whichever index refuses
// it; on a record both refuse, the earlier index.
struct THubCase {
  const char* Name;
  std::vector<std::pair<int32_t, int32_t>> Rows;  // (A, B)
  int64_t RefNr;
  const char* Index;
};

class BulkLoaderHub : public BulkLoaderTest, public ::testing::WithParamInterface<THubCase> {};

TEST_P(BulkLoaderHub, ReportsTheEarliestRefusedRecordOverItsIndexes) {
  const THubCase& run = GetParam();
  AddCompIndex("ByA", zkDuplicatesNone, {fieldA_});
  AddCompIndex("ByB", zkDuplicatesNone, {fieldB_});
  CreateEngine();
  std::unique_ptr<TzkBaseBulkBuilder> hub = Engine().CreateBulkBuilder(Tx());
  ASSERT_NE(dynamic_cast<TzkBulkBuilderHub*>(hub.get()), nullptr);
  for (size_t i = 0; i < run.Rows.size(); ++i) {
    const TzkBytes record = Record(run.Rows[i].first, run.Rows[i].second);
    ASSERT_EQ(hub->AddRecord(static_cast<int64_t>(i) + 1, record.data(), Tx()), 0u);
  }
  EXPECT_EQ(hub->Finish(), zkErrKeyViolation);
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  EXPECT_EQ(code, zkErrKeyViolation);
  EXPECT_NE(message.find("Index: \"" + std::string(run.Index) + "\""), std::string::npos) << message;
  EXPECT_NE(message.find("RefNr: " + std::to_string(run.RefNr)), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Runs, BulkLoaderHub,
                         ::testing::Values(
                             // B refuses at row 3, A only at row 5.
                             THubCase{"LaterIndexFirst", {{1, 10}, {2, 20}, {3, 10}, {4, 30}, {1, 40}}, 3, "ByB"},
                             // Row 3 is refused by both: the earlier index names it.
                             THubCase{"Tie", {{1, 10}, {2, 20}, {1, 20}, {4, 40}}, 3, "ByA"}),
                         [](const ::testing::TestParamInfo<THubCase>& info) { return std::string(info.param.Name); });

// ---- Transactions -----------------------------------------------------------------------------

// Sorted runs handed over whole (more of them than one merge takes)
// interleave with entries added one by one and spilled at a small budget:
// everything comes out in order, each entry once.
TEST(IndexEntrySorter, SortedRunsMergeWithAddedEntries) {
  const TzkStorageStarted storage;  // the temporary storage class the runs go to
  struct TBigEndianOrder : TzkIndexEntryOrder {
    bool Less(const uint8_t* a, const uint8_t* b) const override { return std::memcmp(a, b, 8) < 0; }
  } order;
  const auto put = [](uint64_t value, uint8_t* entry) {
    for (int b = 0; b < 8; ++b) entry[b] = static_cast<uint8_t>(value >> (56 - 8 * b));
  };
  constexpr uint64_t kCount = 6000;
  constexpr uint64_t kRuns = zkBulkMergeFanIn + 4;
  TzkIndexEntrySorter sorter(order, 8, 16 * 256, "");
  std::vector<uint64_t> added;
  for (uint64_t v = 0; v < kCount; v += 2) added.push_back(v);
  std::shuffle(added.begin(), added.end(), std::mt19937(17));
  uint8_t entry[8];
  size_t next = 0;
  for (uint64_t run = 0; run < kRuns; ++run) {
    // Odd values v with (v / 2) % kRuns == run, ascending.
    uint64_t v = 2 * run + 1;
    sorter.AddSortedRun([&]() -> const uint8_t* {
      if (v >= kCount) return nullptr;
      put(v, entry);
      v += 2 * kRuns;
      return entry;
    });
    for (size_t i = 0; i < added.size() / kRuns && next < added.size(); ++i) {
      put(added[next++], entry);
      sorter.Add(entry);
    }
  }
  for (; next < added.size(); ++next) {
    put(added[next], entry);
    sorter.Add(entry);
  }
  EXPECT_EQ(sorter.Count(), kCount);
  EXPECT_GE(sorter.RunsWritten(), static_cast<int32_t>(kRuns));
  sorter.Finish();
  uint64_t seen = 0;
  for (const uint8_t* e = sorter.Next(); e; e = sorter.Next(), ++seen) {
    uint64_t value = 0;
    for (int b = 0; b < 8; ++b) value = (value << 8) | e[b];
    ASSERT_EQ(value, seen);
  }
  EXPECT_EQ(seen, kCount);
}

// The load writes only through the transaction: rolled back, the index is
// empty again and the file as it was; committed, it is there after a
// reopen of the engines.
// The sorter takes room for its whole budget only once its entries outgrow
// a run block's worth: a build of ten entries (an automatic join index over
// a small table, once per execution of a join) reserved 64 MiB and touched
// a huge page of it. Small and large builds come out in order.
TEST(IndexEntrySorter, ReservesItsBudgetOnlyForLargeBuilds) {
  struct TBigEndianOrder : TzkIndexEntryOrder {
    bool Less(const uint8_t* a, const uint8_t* b) const override { return std::memcmp(a, b, 8) < 0; }
  } order;
  constexpr size_t kBudget = size_t{64} << 20;
  for (const size_t count : {size_t{10}, size_t{20000}}) {
    TzkIndexEntrySorter sorter(order, 8, kBudget, "");
    for (size_t i = 0; i < count; ++i) {
      const uint64_t value = (i * 7919) % count;
      uint8_t entry[8];
      for (int b = 0; b < 8; ++b) entry[b] = static_cast<uint8_t>(value >> (56 - 8 * b));
      sorter.Add(entry);
    }
    // Slots of 16 bytes: a 64 KiB run block holds 4096 of them.
    if (count < 4096)
      EXPECT_EQ(sorter.ReservedEntries(), 4096u);
    else
      EXPECT_EQ(sorter.ReservedEntries(), kBudget / 16);
    sorter.Finish();
    size_t seen = 0;
    for (const uint8_t* entry = sorter.Next(); entry; entry = sorter.Next(), ++seen) {
      uint64_t value = 0;
      for (int b = 0; b < 8; ++b) value = (value << 8) | entry[b];
      EXPECT_EQ(value, seen) << count;
    }
    EXPECT_EQ(seen, count);
  }
}

TEST_F(BulkLoaderTest, TheLoadIsTheTransactionsToKeepOrUndo) {
  AddCompIndex("ByA", zkDuplicatesNone, {fieldA_, fieldP_});
  CreateEngine();
  CommitAndRenew();
  const int64_t blocksBefore = zkVisibleBlockCount(Tree(1).BlockAccess(), &Tx());
  const std::vector<TRow> rows = MakeRows(TKeys::Unique, 500, 5);
  auto load = [&] {
    TzkSortedIndexBulkBuilder builder(Tx(), Tree(1));
    for (size_t i = 0; i < rows.size(); ++i) {
      const TzkBytes record = Record(rows[i].A, rows[i].B);
      Records().Put(static_cast<int64_t>(i) + 1, record);
      ASSERT_EQ(builder.AddRecord(static_cast<int64_t>(i) + 1, record.data(), Tx()), 0u);
    }
    ASSERT_EQ(builder.Finish(), 0u);
  };
  Tx().StartLevel();
  load();
  EXPECT_EQ(CheckTree(1).size(), rows.size());
  Tx().Rollback();
  EXPECT_TRUE(CheckTree(1).empty());
  EXPECT_EQ(zkVisibleBlockCount(Tree(1).BlockAccess(), &Tx()), blocksBefore);
  load();
  CommitAndRenew();
  EXPECT_EQ(CheckTree(1).size(), rows.size());
}

// An index that already holds keys takes them one by one, as before.
TEST_F(BulkLoaderTest, AnIndexWithKeysTakesThemOneByOne) {
  AddCompIndex("ByA", zkDuplicatesNone, {fieldA_});
  CreateEngine();
  ASSERT_EQ(InsertRecord(1, Record(50)), 0u);
  TzkSortedIndexBulkBuilder builder(Tx(), Tree(1));
  for (int32_t a = 2; a < 40; ++a) ASSERT_EQ(builder.AddRecord(a, Record(a).data(), Tx()), 0u);
  EXPECT_EQ(CheckTree(1).size(), 39u) << "inserted as they came";
  EXPECT_EQ(builder.AddRecord(99, Record(7).data(), Tx()), zkErrKeyViolation);
  EXPECT_EQ(builder.Finish(), 0u);
}

// ---- Whole tables ---------------------------------------------------------------------------

// Workload tables of both layouts whose indexes are dropped and loaded
// again through the indices engine's builder: the table checker finds
// nothing and the logical content (records, both indexes both ways) is
// the one record-by-record inserts made.
class BulkLoadedTable : public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkBufferManager manager_{""};
  TzkDataDictionary dictionary_;
};

TEST_P(BulkLoadedTable, PassesTheCheckerWithTheSameContent) {
  const char* const path = "/db/t.zk1";
  fs_.CreateFolder("/db");
  zkMakeWorkloadDictionary(dictionary_, GetParam());
  constexpr uint8_t kAll = zkTableRecords | zkTableIndices | zkTableBlobs;
  zkBuildWorkloadTable(manager_, dictionary_, path, {}, 2500, 9);
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, path, kAll);
  const std::vector<uint8_t> before = zkReadTableContent(*table);
  {
    TzkTestTransaction tx(manager_);
    TzkBaseIndicesEngine& indices = *table->Indices();
    for (int32_t i = 0; i < indices.GetIndexEngineCount(); ++i) indices.GetIndexEngine(i)->DropAll(tx);
    std::unique_ptr<TzkBaseBulkBuilder> builder = indices.CreateBulkBuilder(tx);
    ASSERT_NE(builder, nullptr);
    std::vector<uint8_t> record(static_cast<size_t>(dictionary_.GetFieldsDescriptor()->GetRecordLength()));
    TzkRefNr refNr = 0;
    TzkRefNr start = 0;
    for (;;) {
      table->Records()->NextRefNr(&tx, refNr, record.data(), start);
      if (refNr == 0) break;
      ASSERT_EQ(builder->AddRecord(refNr, record.data(), tx), 0u);
      start = refNr;
    }
    ASSERT_EQ(builder->Finish(), 0u);
    const TzkTableCheckResult during = zkCheckTable(*table, &tx);
    EXPECT_TRUE(during.Findings.empty()) << zkFindingsText(during.Findings);
    tx.Commit();
  }
  const TzkTableCheckResult after = zkCheckTable(*table);
  EXPECT_TRUE(after.Findings.empty()) << zkFindingsText(after.Findings);
  EXPECT_EQ(zkReadTableContent(*table), before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BulkLoadedTable,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const auto& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? "StaticSimple" : "VariableSegmented";
                         });

}  // namespace

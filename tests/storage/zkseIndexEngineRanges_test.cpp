/*
 * Runs forward and backward range walks, record-number lookups and range-count estimates on a
 * static-key B*-tree index, and compares them with answers worked out by plain arithmetic. The
 * fixture inserts 300 records whose A and B follow from the RefNr, so a test can derive the
 * expected entries without asking the tree. Bounds are built from real index keys and handed to
 * the engine by pointer; the walks report back through two callbacks that append to a TVisit. A
 * path object carries the position from one call to the next, and several tests read it after a
 * walk to see where the walk ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <optional>
#include <vector>

#include "zkseIndexTestSupport.h"

namespace {

// What an iteration's callbacks saw.
struct TVisit {
  // Holds the RefNr of each entry the key callback was called for, including one it then skipped
  // or stopped on, so Keys can be longer than Records.
  std::vector<int64_t> Keys;
  std::vector<int64_t> Records;
  // The default of -1 never matches, because the call index compared with it is at least 0.
  int StopAt = -1;        // key callback answers 2 on this call (0-based)
  bool SkipOdd = false;   // key callback answers 1 for odd RefNrs
};
// Records the RefNr before deciding, so the entry that stops the walk is still the last one in
// Keys. Stopping is tested before skipping and wins when both apply.
uint8_t OnKey(void* userData, void*, const void*, int64_t refNr) {
  auto& v = *static_cast<TVisit*>(userData);
  v.Keys.push_back(refNr);
  if (static_cast<int>(v.Keys.size()) - 1 == v.StopAt) return zkKeyCallbackStop;
  if (v.SkipOdd && refNr % 2) return zkKeyCallbackSkipRecord;
  return zkKeyCallbackGoOn;
}
uint8_t OnRecord(void* userData, void*, const void*, uint32_t low, uint32_t high) {
  auto& v = *static_cast<TVisit*>(userData);
  // The RefNr arrives in two 32-bit halves; the high one is widened before the shift, since
  // shifting a 32-bit value by 32 is undefined.
  v.Records.push_back(static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low));
  return 0;
}


// Index 1: duplicates over (A, P) with 200 bytes of pad, so that a leaf
// holds 18 entries and 300 entries fill about twenty leaves. A = i div 2
// for RefNr i + 1: every key appears twice.
class IndexRanges : public IndexTest {
 protected:
  IndexRanges() : IndexTest(200) {}

  // Builds the index through ordinary record inserts, then maps the key bytes of each A from 0 to
  // 149 back to its number for AOf. The last check makes sure the tree has at least ten leaves;
  // with fewer, the range tests would hardly cross leaf borders.
  void SetUp() override {
    AddCompIndex("AP", zkDuplicatesAllowed, {fieldA_, fieldP_});
    CreateEngine();
    for (int32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(InsertRecord(i + 1, Record(i / 2, i % 5)), 0u);
    }
    entries_ = CheckTree(1);
    ASSERT_EQ(entries_.size(), static_cast<size_t>(kCount));
    for (int32_t a = 0; a < kCount / 2; ++a) {
      const TzkBytes key = KeyOf(1, a);
      aOfKey_[std::string(key.begin(), key.end())] = a;
    }
    TzkTreeShape shape;
    CheckTree(1, &shape);
    ASSERT_GE(shape.Leaves, 10);
  }

  TzkStaticKeyBstarTreeIndexEngine& T() { return Tree(1); }

  // A bound on A (the first key field only, or the whole key).
  TzkRangeBound Bound(int32_t a, bool exclusive, int32_t fieldCount = 1) {
    // The bound stores just a pointer, so the key bytes must outlive it; keys_ keeps them as long
    // as the fixture lives.
    keys_.push_back(KeyOf(1, a));
    TzkRangeBound bound;
    bound.Key = keys_.back().data();
    bound.FieldCount = fieldCount;
    bound.Exclusive = exclusive;
    bound.Present = true;
    return bound;
  }

  // RefNrs of the entries with lo <= A <= hi (bounds as given), in order.
  std::vector<int64_t> Expected(std::optional<int32_t> lo, bool loEx, std::optional<int32_t> hi, bool hiEx,
                                const std::function<bool(int64_t)>& passes = nullptr) {
    // Works from the insertion rule alone and knows nothing of records a test adds later. For 10
    // to 20 inclusive, i runs from 20 to 41, giving RefNrs 21 to 42; an exclusive 10 starts at 23
    // and an exclusive 20 ends at 40.
    std::vector<int64_t> r;
    for (int32_t i = 0; i < kCount; ++i) {
      const int32_t a = i / 2;
      if (lo && (a < *lo || (loEx && a == *lo))) continue;
      if (hi && (a > *hi || (hiEx && a == *hi))) continue;
      if (passes && !passes(i + 1)) continue;
      r.push_back(i + 1);
    }
    return r;
  }

  // Takes start as the lower and end as the upper bound in both directions. The visit is a
  // by-value copy that the callbacks fill, so the caller has to use the returned one.
  TVisit Iterate(bool backward, const TzkRangeBound* start, const TzkRangeBound* end, TzkBaseIndexPath& path,
                 const TzkBaseFilterEngine* keyFilter = nullptr, const TzkBaseFilterEngine* recordFilter = nullptr,
                 TVisit visit = TVisit(), void** recordBuffer = nullptr) {
    TzkIndexIterateCallbacks callbacks{&OnRecord, &visit, &OnKey, &visit};
    if (backward)
      T().IterateBackward(&Tx(), path, keyFilter, recordFilter, start, end, nullptr, callbacks, recordBuffer);
    else
      T().IterateForward(&Tx(), path, keyFilter, recordFilter, start, end, nullptr, callbacks, recordBuffer);
    return visit;
  }

  // The A of a key of index 1.
  int32_t AOf(const void* key) {
    // Looks up the whole key, pad included; at() throws for a key that SetUp did not register.
    const auto* k = static_cast<const char*>(key);
    return aOfKey_.at(std::string(k, k + T().KeyEngine().GetKeyLength()));
  }

  static constexpr int32_t kCount = 300;
  std::unordered_map<std::string, int32_t> aOfKey_;
  std::vector<TzkIndexEntry> entries_;
  std::vector<TzkBytes> keys_;
};

// A missing Lo or Hi leaves that side open, and its exclusive flag then has no effect.
struct TRangeCase {
  std::optional<int32_t> Lo;
  bool LoExclusive;
  std::optional<int32_t> Hi;
  bool HiExclusive;
};

TEST_F(IndexRanges, IterationVisitsTheRangeInBothDirections) {
  // Room for every bound of the test, so that adding a key does not move the ones that earlier
  // bounds refer to.
  keys_.reserve(256);
  const std::vector<TRangeCase> cases = {
      {std::nullopt, false, std::nullopt, false}, {10, false, 20, false}, {10, true, 20, true},
      {10, false, 20, true},  {10, true, 20, false}, {0, false, 0, false},  {149, false, std::nullopt, false},
      {std::nullopt, false, 0, false}, {-5, false, 500, false}, {20, false, 10, false},  // empty: start above end
      {20, true, 20, false},  {21, false, 21, true},  {500, false, std::nullopt, false},
      {std::nullopt, false, -1, false}, {37, false, 37, false}, {500, false, 500, false},
  };
  for (const TRangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Lo ? std::to_string(*c.Lo) : "-") << (c.LoExclusive ? "x" : "") << " .. "
                                    << (c.Hi ? std::to_string(*c.Hi) : "-") << (c.HiExclusive ? "x" : ""));
    std::optional<TzkRangeBound> lo, hi;
    if (c.Lo) lo = Bound(*c.Lo, c.LoExclusive);
    if (c.Hi) hi = Bound(*c.Hi, c.HiExclusive);
    const std::vector<int64_t> expected = Expected(c.Lo, c.LoExclusive, c.Hi, c.HiExclusive);
    auto path = T().CreatePath();
    const TVisit forward = Iterate(false, lo ? &*lo : nullptr, hi ? &*hi : nullptr, *path);
    EXPECT_EQ(forward.Keys, expected);
    EXPECT_EQ(forward.Records, expected);
    // A walk that was not stopped leaves the path at EOF, even when the range is empty or ends
    // well before the last entry of the index.
    EXPECT_TRUE(path->IsEOF());
    // Reuses the path left at EOF: the backward walk has to find its own starting point.
    const TVisit backward = Iterate(true, lo ? &*lo : nullptr, hi ? &*hi : nullptr, *path);
    std::vector<int64_t> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(backward.Keys, reversed);
    EXPECT_TRUE(path->IsBOF());
  }
  // None of the walks may leave a lock behind on the transaction's current level.
  EXPECT_EQ(Tx().CurrentLevel()->LockCount(), 0);
}

// A forward point range starts on the first of the stop entry's equals,
// reached by stepping back over them: with equals filling several leaves
// it visits what the backward walk (two searches) visits, in reverse.
TEST_F(IndexRanges, PointRangesOverEqualsFillingSeveralLeaves) {
  // With the two entries from SetUp (RefNrs 151 and 152) there are 62 equals; at 18 entries a leaf
  // they need at least four leaves. B varies among them but is not part of the key.
  constexpr int32_t kEquals = 60;
  for (int32_t i = 0; i < kEquals; ++i) ASSERT_EQ(InsertRecord(kCount + 1 + i, Record(75, i % 5)), 0u);
  keys_.reserve(8);
  const TzkRangeBound lo = Bound(75, false);
  const TzkRangeBound hi = Bound(75, false);
  auto path = T().CreatePath();
  const TVisit forward = Iterate(false, &lo, &hi, *path);
  const TVisit backward = Iterate(true, &lo, &hi, *path);
  EXPECT_EQ(forward.Keys.size(), static_cast<size_t>(kEquals + 2));
  EXPECT_EQ(forward.Keys, std::vector<int64_t>(backward.Keys.rbegin(), backward.Keys.rend()));
  EXPECT_EQ(forward.Records, forward.Keys);
}

TEST_F(IndexRanges, IterationCallbacksStopSkipAndFilter) {
  TzkRangeBound lo = Bound(10, false);
  TzkRangeBound hi = Bound(20, false);
  auto path = T().CreatePath();
  TVisit stop;
  // Stops on the third key, RefNr 23. The record callback is not reached for it, hence three keys
  // but two records, and the path stays on the entry that stopped the walk.
  stop.StopAt = 2;
  stop = Iterate(false, &lo, &hi, *path, nullptr, nullptr, stop);
  ASSERT_EQ(stop.Keys.size(), 3u);
  EXPECT_EQ(stop.Records.size(), 2u);
  ASSERT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->RefNr(), stop.Keys[2]);
  TVisit skip;
  skip.SkipOdd = true;
  skip = Iterate(false, &lo, &hi, *path, nullptr, nullptr, skip);
  // Skipping drops the record callback for that entry and the walk goes on, so Keys still covers
  // the full range.
  for (int64_t r : skip.Records) EXPECT_EQ(r % 2, 0);
  EXPECT_EQ(skip.Keys, Expected(10, false, 20, false));
  // A key filter (A even) and a record filter (B = 0) with a record buffer.
  TzkPredicateFilter evenA([&](const void* key) { return AOf(key) % 2 == 0; });
  // B runs from 0 to 4, so the test looks at the first byte of the field alone.
  TzkPredicateFilter bZero([&](const void* record) {
    return static_cast<const uint8_t*>(record)[Fields().GetField(fieldB_)->GetOffset()] == 0;
  });
  TzkBytes buffer(Record(0).size());
  void* bufferVariable = buffer.data();
  const TVisit filtered = Iterate(false, &lo, &hi, *path, &evenA, &bZero, TVisit(), &bufferVariable);
  std::vector<int64_t> keys, records;
  for (int64_t r : Expected(10, false, 20, false)) {
    // The key filter acts before the key callback, the record filter after it. RefNr 21 (A 10, B
    // 0) appears in both lists, RefNr 22 (A 10, B 1) in Keys only, and RefNr 23 (A 11) in neither.
    // Records ends up as 21, 26 and 41.
    if (((r - 1) / 2) % 2 != 0) continue;
    keys.push_back(r);
    if ((r - 1) % 5 == 0) records.push_back(r);
  }
  EXPECT_EQ(filtered.Keys, keys);
  EXPECT_EQ(filtered.Records, records);
  // Without a record engine there is nothing to iterate.
  EXPECT_EQ(Tx().CurrentLevel()->LockCount(), 0);
}

// One record may hold several entries of a range (full-text token
// indexes): the walk stops on the end entry itself, not on the first entry
// that carries the end's RefNr.
TEST_F(IndexRanges, AWalkStopsOnTheEndEntryItselfNotOnItsRefNr) {
  AddCompIndex("Tokens", zkDuplicatesAllowed, {fieldA_});
  Engine().AddIndex(Tx(), 2);
  TzkBaseIndexEngine& tokens = *Engine().GetIndexEngine(2);
  // Record 5 holds tokens 1, 2 and 3; record 6 token 2.
  for (auto [a, r] : std::vector<std::pair<int32_t, int64_t>>{{1, 5}, {2, 5}, {2, 6}, {3, 5}, {4, 7}}) {
    const TzkBytes key = KeyOf(2, a);
    ASSERT_TRUE(tokens.InsertKey(Tx(), key.data(), nullptr, r));
  }
  keys_.push_back(KeyOf(2, 1));
  keys_.push_back(KeyOf(2, 3));
  // Both keys are stored before either pointer is taken. A field count of 0 makes the bound cover
  // the whole key.
  TzkRangeBound lo{keys_[keys_.size() - 2].data(), 0, 0, false, true};
  TzkRangeBound hi{keys_.back().data(), 0, 0, false, true};
  TVisit visit;
  TzkIndexIterateCallbacks callbacks{nullptr, nullptr, &OnKey, &visit};
  auto path = tokens.CreatePath();
  tokens.IterateForward(&Tx(), *path, nullptr, nullptr, &lo, &hi, nullptr, callbacks, nullptr);
  // The entries in order are (1,5), (2,5), (2,6) and (3,5). A walk that compared RefNrs alone
  // would already end on the first, since the end entry also carries 5.
  EXPECT_EQ(visit.Keys, (std::vector<int64_t>{5, 5, 6, 5}));
  visit.Keys.clear();
  tokens.IterateBackward(&Tx(), *path, nullptr, nullptr, &lo, &hi, nullptr, callbacks, nullptr);
  EXPECT_EQ(visit.Keys, (std::vector<int64_t>{5, 6, 5, 5}));
}

TEST_F(IndexRanges, RecordNumbersRoundTripFromBothEndsWithAndWithoutFilters) {
  // Covers A from 31 to 120, that is RefNrs 63 to 242 or 180 entries. The filters leave 60 (key),
  // 108 (record) and 36 (both).
  TzkRangeBound lo = Bound(30, true);
  TzkRangeBound hi = Bound(120, false);
  struct TFilterCase {
    const char* Name;
    const TzkBaseFilterEngine* Key;
    const TzkBaseFilterEngine* Record;
    // States the same condition as the filters, but on the RefNr; a null one lets everything
    // through.
    std::function<bool(int64_t)> Passes;
  };
  TzkPredicateFilter aDivisibleBy3([&](const void* key) { return AOf(key) % 3 == 0; });
  TzkPredicateFilter bBelow3([&](const void* record) {
    return static_cast<const uint8_t*>(record)[Fields().GetField(fieldB_)->GetOffset()] < 3;
  });
  const std::vector<TFilterCase> filters = {
      {"none", nullptr, nullptr, nullptr},
      {"key", &aDivisibleBy3, nullptr, [](int64_t r) { return ((r - 1) / 2) % 3 == 0; }},
      {"record", nullptr, &bBelow3, [](int64_t r) { return (r - 1) % 5 < 3; }},
      {"both", &aDivisibleBy3, &bBelow3, [](int64_t r) { return ((r - 1) / 2) % 3 == 0 && (r - 1) % 5 < 3; }},
  };
  for (const TFilterCase& f : filters) {
    SCOPED_TRACE(f.Name);
    const std::vector<int64_t> range = Expected(30, true, 120, false, f.Passes);
    ASSERT_FALSE(range.empty());
    for (bool fromEnd : {false, true}) {
      SCOPED_TRACE(fromEnd ? "from the end" : "from the start");
      for (size_t n = 1; n <= range.size(); ++n) {
        // A fresh path for each number, so the position can only come from SetRecNo. Unfiltered,
        // number 1 is RefNr 63 from the start and 242 from the end, and GetRecNo must turn the
        // position back into the number.
        auto path = T().CreatePath();
        ASSERT_EQ(T().SetRecNo(&Tx(), static_cast<int64_t>(n), fromEnd, f.Key, f.Record, &lo, &hi, *path), 0u);
        const int64_t expected = fromEnd ? range[range.size() - n] : range[n - 1];
        ASSERT_EQ(path->RefNr(), expected) << n;
        int64_t number = 0;
        ASSERT_EQ(T().GetRecNo(&Tx(), *path, fromEnd, number, f.Key, f.Record, &lo, &hi), 0u);
        EXPECT_EQ(number, static_cast<int64_t>(n));
      }
      auto path = T().CreatePath();
      // One past the last number runs off the far side of the range: EOF when counting from the
      // start, BOF when counting from the end. Number 0 falls off the side where counting begins.
      const int64_t beyond = static_cast<int64_t>(range.size()) + 1;
      EXPECT_EQ(T().SetRecNo(&Tx(), beyond, fromEnd, f.Key, f.Record, &lo, &hi, *path),
                fromEnd ? zkErrBeginOfTable : zkErrEndOfTable);
      EXPECT_TRUE(fromEnd ? path->IsBOF() : path->IsEOF());
      EXPECT_EQ(T().SetRecNo(&Tx(), 0, fromEnd, f.Key, f.Record, &lo, &hi, *path),
                fromEnd ? zkErrEndOfTable : zkErrBeginOfTable);
      EXPECT_TRUE(fromEnd ? path->IsEOF() : path->IsBOF());
    }
  }
}

TEST_F(IndexRanges, RecordNumbersOfPathsOutsideTheRangeOrOffARecord) {
  TzkRangeBound lo = Bound(30, false);
  TzkRangeBound hi = Bound(40, false);
  auto path = T().CreatePath();
  // Starts at -1 to show that GetRecNo sets the number to 0 even when it fails.
  int64_t number = -1;
  EXPECT_EQ(T().GetRecNo(&Tx(), *path, false, number, nullptr, nullptr, &lo, &hi), zkErrNoCurrentRecord);
  EXPECT_EQ(number, 0);
  const TzkBytes below = KeyOf(1, 10);
  ASSERT_TRUE(T().FindKey(&Tx(), below.data(), nullptr, zkFindFirstEqual, *path, 0, 1, 0));
  EXPECT_EQ(T().GetRecNo(&Tx(), *path, false, number, nullptr, nullptr, &lo, &hi), zkErrBeginOfTable);
  const TzkBytes above = KeyOf(1, 41);
  ASSERT_TRUE(T().FindKey(&Tx(), above.data(), nullptr, zkFindFirstEqual, *path, 0, 1, 0));
  EXPECT_EQ(T().GetRecNo(&Tx(), *path, false, number, nullptr, nullptr, &lo, &hi), zkErrEndOfTable);
  // The error names the side of the range the path lies on, whichever end the count starts from.
  EXPECT_EQ(T().GetRecNo(&Tx(), *path, true, number, nullptr, nullptr, &lo, &hi), zkErrEndOfTable);
  // The first entry of a range is number 1; from the end, the range's size.
  const TzkBytes first = KeyOf(1, 30);
  ASSERT_TRUE(T().FindKey(&Tx(), first.data(), nullptr, zkFindFirstEqual, *path, 0, 1, 0));
  ASSERT_EQ(T().GetRecNo(&Tx(), *path, false, number, nullptr, nullptr, &lo, &hi), 0u);
  EXPECT_EQ(number, 1);
  ASSERT_EQ(T().GetRecNo(&Tx(), *path, true, number, nullptr, nullptr, &lo, &hi), 0u);
  // A from 30 to 40 is 11 values with two entries each.
  EXPECT_EQ(number, 22);
  // Without a range: the whole index.
  ASSERT_EQ(T().GetRecNo(&Tx(), *path, false, number, nullptr, nullptr, nullptr, nullptr), 0u);
  // The 60 entries with A from 0 to 29 come first.
  EXPECT_EQ(number, 61);
}

TEST_F(IndexRanges, TheEstimateIsExactWithinOneLeafAndBoundedOtherwise) {
  const int64_t keys = kCount;
  struct TCase {
    int32_t Lo, Hi;
  };
  for (TCase c : std::vector<TCase>{{0, 149}, {10, 20}, {30, 100}, {5, 6}, {7, 7}, {80, 79}, {200, 300}}) {
    SCOPED_TRACE(testing::Message() << c.Lo << ".." << c.Hi);
    TzkRangeBound lo = Bound(c.Lo, false);
    TzkRangeBound hi = Bound(c.Hi, false);
    const int64_t truth = static_cast<int64_t>(Expected(c.Lo, false, c.Hi, false).size());
    // Starts at -1, so an estimate that was never written fails the lower limit.
    int64_t estimate = -1;
    T().EstimateRangeCount(&Tx(), &lo, false, estimate, &hi);
    EXPECT_GE(estimate, 0);
    EXPECT_LE(estimate, keys);
    if (truth <= 2) {
      // A few entries lie in one leaf (or none at all): exact.
      EXPECT_EQ(estimate, truth);
    } else {
      // Allows half the true count plus one leaf of 18 entries: for 10 to 20 the truth is 22, so
      // the estimate may be off by 29.
      EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(truth), 0.5 * truth + 18);
    }
    int64_t reversed = -1;
    // Swapping the bounds and setting the flag describes the same range from its other end, so the
    // result must be identical.
    T().EstimateRangeCount(&Tx(), &hi, true, reversed, &lo);
    EXPECT_EQ(reversed, estimate);
  }
  // One entry: the whole key with its pad.
  TzkRangeBound one = Bound(42, false, 0);
  int64_t estimate = -1;
  T().EstimateRangeCount(&Tx(), &one, false, estimate, &one);
  // With one bound as both start and end, the two entries of A 42 (RefNrs 85 and 86) remain.
  EXPECT_EQ(estimate, 2);
}

// EstimateFill takes the header's numbers as arguments, so combinations no real tree has, such as
// no nodes with a billion keys, can be tried directly. The result must stay finite and above 0 for
// all of them.
TEST_F(IndexRanges, TheFillEstimateStaysFiniteOnAnyHeader) {
  for (int32_t depth : {0, 1, 2, 3, 5, 9}) {
    for (double nodes : {0.0, 1.0, 2.0, 7.0, 1e6}) {
      for (double keys : {0.0, 1.0, 300.0, 1e9}) {
        for (double root : {0.0, 1.0, 2.0, 19.0}) {
          const double f = T().EstimateFill(depth, nodes, keys, root);
          EXPECT_TRUE(std::isfinite(f)) << depth << " " << nodes << " " << keys << " " << root;
          EXPECT_GT(f, 0);
        }
      }
    }
  }
}

}  // namespace

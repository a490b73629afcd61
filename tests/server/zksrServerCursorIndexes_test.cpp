// Table cursor indexes: the index switch, the key search modes, ranges,
// key comparison, bookmarks, record numbers, the key fields source and a
// cursor surviving the remaking of its table's index engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zksdKeyEngineBase.h"
#include "zksdServerDataDict.h"
#include "zksrIndexEngineBase.h"
#include "zksrServerEngineTestUtils.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTableCursorIndexes.h"

namespace {

// Runs the server table cursor against small temporary tables with two Int32 fields and compares
// what it reads with literal lists. The helpers form one path: a dictionary is built in memory, a
// cursor creates its table from it, records go in through Insert, and Step or Walk reads field B
// back as a plain number. Because B identifies a record within its table, a list of B values shows
// both which records came and in what order. The fixture owns the cursors and scratch
// dictionaries, so tests work with bare references and pointers into them.
class CursorIndexes : public ServerEngineTest {
 protected:
  void SetUp() override {
    Start();
    ASSERT_EQ(0, Open(database_, "/data"));
  }
  // The cursors were made on the raw database pointer, so they are released first and the database
  // after them. A test that keeps a cursor in a local variable releases it when its body ends,
  // which is before this runs.
  void TearDown() override {
    cursors_.clear();
    database_.reset();
  }

  // Fields A and B (Int32); with indexes the sequential index (0), "ByA"
  // (1, duplicates) over A and "ByB" (2, unique) over B; without, no
  // indices descriptor at all.
  static std::unique_ptr<TzkServerDataDict> Dictionary(bool indexes) {
    auto dict = std::make_unique<TzkServerDataDict>();
    dict->GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktInt32, 0, 0, false);
    // A fresh dictionary already holds the sequential index, which is why "ByA" below gets number
    // 1 and not 0. Removing the descriptor takes that index away too, so an index added later to
    // such a dictionary becomes number 0.
    if (!indexes) dict->RemoveIndicesDescriptor();
    if (indexes) {
      AddIndex(*dict, "ByA", zkDuplicatesAllowed, 0);
      AddIndex(*dict, "ByB", zkDuplicatesNone, 1);
    }
    return dict;
  }
  static void AddIndex(TzkServerDataDict& dict, const std::string& name, uint8_t duplicates, int32_t field) {
    TzkIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates, "",
                                                                          &TzkCompKeyDescriptor::StaticClassInfo());
    // The cast holds because the key descriptor class was named in the AddIndex call just above.
    // The field number is taken as given here; one test relies on that to build an index over a
    // field that does not exist.
    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
  }

  // The returned reference stays good while the fixture keeps the cursor: growth of the vector
  // moves the smart pointers, not the cursors they point to. Clearing or erasing entries of
  // cursors_ ends it.
  TzkServerTableCursor& MakeCursor(bool indexes = true) {
    auto dict = Dictionary(indexes);
    TzkServerObjectPtr<TzkServerTableCursor> cursor =
        TzkServerTableCursor::CreateTemporary(*static_cast<TzkServerDatabase*>(database_.get()), 0, *dict);
    cursors_.push_back(std::move(cursor));
    return *cursors_.back();
  }

  // A field given as nullopt keeps what InitRecord left there, which the tests use as NULL. The
  // same helper makes records to insert and search records, where only the fields of the current
  // index matter and the others are given as 0.
  static std::vector<uint8_t> Record(TzkServerTableCursor& cursor, std::optional<int32_t> a,
                                     std::optional<int32_t> b) {
    const TzkFieldsDescriptor& fields = cursor.Fields();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    if (a) fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(*a));
    if (b) fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(*b));
    return record;
  }
  static void Insert(TzkServerTableCursor& cursor, int32_t a, int32_t b) {
    std::vector<uint8_t> record = Record(cursor, a, b);
    // A failing ASSERT leaves just this helper, not the test that called it, so the test runs on
    // with a record missing and its later lists differ as well.
    ASSERT_EQ(0, cursor.InternalInsert(false, zkInsertAll, record.data()));
  }
  static int32_t FieldOf(TzkServerTableCursor& cursor, const std::vector<uint8_t>& record, int32_t field) {
    int32_t value = 0;
    bool isNull = true;
    cursor.Fields().GetFieldValue(field, record.data(), &value, isNull);
    // NULL comes back as -1, so real values in these tables must be 0 or more to be told apart
    // from it.
    return isNull ? -1 : value;
  }
  // B of the record a step reaches, or the step's code negated.
  static int32_t Step(TzkServerTableCursor& cursor, bool forward) {
    std::vector<uint8_t> record(static_cast<size_t>(cursor.RecordLength()));
    const TzkErrorCode code =
        forward ? cursor.InternalNext(false, record.data()) : cursor.InternalPrior(false, record.data());
    // Stepping past the last record gives -8706 and past the first one -8705. Record values are
    // not negative, so one int32_t can carry either a B value or a code.
    if (code != 0) return -static_cast<int32_t>(code);
    return FieldOf(cursor, record, 1);
  }
  // B of every record from the current position on.
  static std::vector<int32_t> Walk(TzkServerTableCursor& cursor, bool forward) {
    std::vector<int32_t> bs;
    // B = 0 is a valid record, hence the test for b >= 0. A step that fails for another reason
    // ends the list just as the end of the table does, and shows up only as a list that is too
    // short.
    for (int32_t b = Step(cursor, forward); b >= 0; b = Step(cursor, forward)) bs.push_back(b);
    return bs;
  }
  // The records (A, B): (10, 1) (20, 2) (20, 3) (30, 4).
  TzkServerTableCursor& Populated() {
    TzkServerTableCursor& cursor = MakeCursor();
    for (auto [a, b] : std::vector<std::pair<int32_t, int32_t>>{{10, 1}, {20, 2}, {20, 3}, {30, 4}})
      Insert(cursor, a, b);
    return cursor;
  }

  // A second cursor on the table of `cursor`.
  TzkServerTableCursor& SecondCursor(TzkServerTableCursor& cursor) {
    // The new cursor shares the table object of the first one, so index changes and sorts made
    // through one of them reach the other.
    cursors_.push_back(zkMakeServerObject<TzkServerTableCursor>(database_.get(), false, uint8_t{0}, zkOpenReadWrite,
                                                                 0u, cursor.Table()));
    return *cursors_.back();
  }
  // An index descriptor (of a dictionary the fixture keeps) over one field.
  TzkIndexDescriptor* NewIndex(const std::string& name, uint8_t duplicates, int32_t field) {
    // The dictionary starts without an indices descriptor, so the new index is its number 0. It is
    // kept in scratch_ because the returned pointer leads into it and must last while a cursor
    // call uses it.
    scratch_.push_back(Dictionary(false));
    AddIndex(*scratch_.back(), name, duplicates, field);
    return scratch_.back()->GetIndicesDescriptor()->GetIndex(0);
  }
  // The sequential index counts too, so a table made with indexes starts at 3. A table without an
  // indices descriptor gives 0.
  static int32_t IndexCount(TzkServerTableCursor& cursor) {
    const TzkMainIndicesDescriptor* indices = cursor.Table().Root().Dictionary().GetIndicesDescriptor();
    return indices ? indices->GetIndexCount() : 0;
  }

  TzkServerObjectPtr<TzkAbstractDatabase> database_;
  std::vector<TzkServerObjectPtr<TzkServerTableCursor>> cursors_;
  std::vector<std::unique_ptr<TzkServerDataDict>> scratch_;
};

TEST_F(CursorIndexes, TheIndexSwitchTakesNamesNumbersAndPhysicalOrder) {
  struct TCase {
    bool indexed;
    const char* name;
    int32_t number;
    TzkErrorCode code;
    int32_t current;  // the index number afterwards
  };
  // A name that is not empty decides and the number is then ignored: "byb" with number 0 ends on
  // index 2, which also shows that case does not matter. With an empty name the number decides,
  // and -1 means physical order. A refused switch leaves the cursor where it began, at 0 with
  // indexes and at -1 without. Number 0 is accepted on a table without indexes and means physical
  // order there.
  const TCase cases[] = {
      {true, "", -1, 0, -1},          {true, "", 1, 0, 1},    {true, "byb", 0, 0, 2},
      {true, "NoSuch", 0, 9997, 0},   {true, "", 3, 9997, 0}, {true, "", -2, 9997, 0},
      {false, "", 0, 0, -1},          {false, "", -1, 0, -1}, {false, "", 1, 9997, -1},
      {false, "ByA", 0, 9997, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.number) + (c.indexed ? " indexed" : ""));
    // Each case gets its own table and cursor, so the number a refused switch leaves behind is the
    // starting one and not the result of the case before.
    TzkServerTableCursor& cursor = MakeCursor(c.indexed);
    EXPECT_EQ(c.code, cursor.InternalSwitchToIndex(c.name, c.number, false));
    int32_t number = 99;
    ASSERT_EQ(0, cursor.InternalGetIndexNumber(number));
    EXPECT_EQ(c.current, number);
    int32_t size = 0;
    ASSERT_EQ(0, cursor.GetBookmarkSize(size));
    // In physical order a bookmark takes 24 bytes; on an index the key of that index is added, so
    // its size changes with each switch to an index of another key length.
    EXPECT_EQ(size, c.current < 0 ? 24 : 24 + cursor.IndexEngine()->KeyEngine().GetKeyLength());
  }
}

TEST_F(CursorIndexes, KeepingThePositionAcrossASwitchStaysOnTheRecord) {
  TzkServerTableCursor& cursor = Populated();
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByB", 0, false));
  // The two calls may run in either order, but their sum does not depend on it: the first step
  // made reads 1 and the second reads 2.
  ASSERT_EQ(3, Step(cursor, true) + Step(cursor, true));  // on B = 2
  // With the last argument true the cursor stays on record (20, 2). The next step along "ByA"
  // therefore reads B = 3, the other record with A = 20, instead of starting again at B = 1.
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, true));
  EXPECT_EQ(3, Step(cursor, true));
  EXPECT_EQ(4, Step(cursor, true));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("", -1, true));
  ASSERT_EQ(0, cursor.InternalSetToEnd());
  // After the end there is no current record to hold on to, so a switch that must keep the
  // position fails with 8709. The same switch with false needs no record.
  EXPECT_EQ(8709, cursor.InternalSwitchToIndex("ByA", 0, true));
}

// The six search modes: where the path lands and what the first two steps
// away from the search key read (B values; a negative value is the code).
TEST_F(CursorIndexes, SetToKeyFollowsTheModeTable) {
  TzkServerTableCursor& cursor = Populated();
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  struct TCase {
    int32_t mode;
    int32_t a;
    TzkErrorCode code;
    int32_t first, second;
  };
  // Modes 0 to 2 are read forward and 3 to 5 backward. For key 20, mode 0 starts at the first
  // equal record (2, 3), mode 2 after the last one (4), mode 3 at the last equal one (3, 2) and
  // mode 5 before the first (1). For the absent key 25, modes 1 and 4 settle for the neighbour, B
  // = 4 or 3, while 0 and 3 return 8710 and leave the path at the end or the start. Finding no
  // neighbour is no error: mode 1 with 40 returns 0 and the step then reports the end.
  const TCase cases[] = {
      {0, 20, 0, 2, 3},        {0, 25, 8710, -8706, -8706}, {1, 20, 0, 2, 3},   {1, 25, 0, 4, -8706},
      {1, 40, 0, -8706, -8706}, {2, 20, 0, 4, -8706},       {2, 5, 0, 1, 2},     {3, 20, 0, 3, 2},
      {3, 25, 8710, -8705, -8705}, {4, 25, 0, 3, 2},        {4, 5, 0, -8705, -8705}, {5, 20, 0, 1, -8705},
      {5, 40, 0, 4, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " key " + std::to_string(c.a));
    // The search must land in the same place whether it gets a whole record, from which the key is
    // taken, or a finished key of the current index.
    for (bool isKey : {false, true}) {
      std::vector<uint8_t> record = Record(cursor, c.a, 0);
      std::vector<uint8_t> key(static_cast<size_t>(cursor.IndexEngine()->KeyEngine().GetKeyLength()));
      ASSERT_EQ(0, cursor.IndexEngine()->KeyEngine().BuildKey(record.data(), key.data(), true, 0));
      EXPECT_EQ(c.code, cursor.InternalSetToKey(c.mode, 0, isKey ? key.data() : record.data(), isKey, 0));
      const bool forward = c.mode < 3;
      // The path stands beside the match and not on it, so the first step reads the matching
      // record itself and does not skip it.
      EXPECT_EQ(c.first, Step(cursor, forward));
      EXPECT_EQ(c.second, Step(cursor, forward));
    }
  }
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("", -1, false));
  std::vector<uint8_t> record = Record(cursor, 20, 0);
  // Physical order has no key to compare with, so the search is refused with 10764 before any mode
  // applies.
  EXPECT_EQ(10764, cursor.InternalSetToKey(0, 0, record.data(), false, 0));
}

TEST_F(CursorIndexes, FindRecordByKeyFindsTheFirstOrLastEqualKeyAndStepsAmongThem) {
  TzkServerTableCursor& cursor = Populated();
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  std::vector<uint8_t> key = Record(cursor, 20, 0);
  std::vector<uint8_t> found(static_cast<size_t>(cursor.RecordLength()));
  // The third argument starts a new search and the fourth gives its direction. Forward from the
  // start, key 20 finds B = 2; the next call, with the third argument false, goes on to B = 3.
  ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, true, true, found.data(), key.data(), false));
  EXPECT_EQ(2, FieldOf(cursor, found, 1));
  ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, false, true, found.data(), key.data(), false));
  EXPECT_EQ(3, FieldOf(cursor, found, 1));
  EXPECT_EQ(8710, cursor.InternalFindRecordByKey(0, 0, false, true, found.data(), key.data(), false));
  // The search that ran out of equal keys left the path at the end of the index. Record (30, 4)
  // still follows the last match, but the step does not read it.
  EXPECT_EQ(-8706, Step(cursor, true));
  // A new backward search finds the last of the equal keys first, so B = 3 comes back where the
  // forward search gave 2.
  ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, true, false, found.data(), key.data(), false));
  EXPECT_EQ(3, FieldOf(cursor, found, 1));
  std::vector<uint8_t> missing = Record(cursor, 25, 0);
  EXPECT_EQ(8710, cursor.InternalFindRecordByKey(0, 0, true, true, found.data(), missing.data(), false));
  // A range that excludes the key hides it.
  std::vector<uint8_t> low = Record(cursor, 10, 0);
  // In a bound the third value says whether the key itself belongs to the range, and the last one
  // whether the data is a key or, as here, a record. The range runs from 10 inclusive to 20
  // exclusive, so both records with A = 20 lie outside.
  TzkCursorRangeBound start{0, 0, true, low.data(), false};
  TzkCursorRangeBound end{0, 0, false, key.data(), false};
  ASSERT_EQ(0, cursor.InternalSetRange(start, end));
  EXPECT_EQ(8710, cursor.InternalFindRecordByKey(0, 0, true, true, found.data(), key.data(), false));
}

// Start B exclusive, end D inclusive, in both directions.
TEST_F(CursorIndexes, ARangeExcludesAnExclusiveStartAndIncludesAnInclusiveEnd) {
  TzkServerTableCursor& cursor = MakeCursor();
  // A: 1 to 5 with B = 10 A, and a second D (A = 4, B = 41).
  for (int32_t a = 1; a <= 5; ++a) Insert(cursor, a, 10 * a);
  // An inclusive end must take in all records with the end key and not stop at the first one, so
  // the expected list closes with both 40 and 41.
  Insert(cursor, 4, 41);
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  std::vector<uint8_t> b = Record(cursor, 2, 0);
  std::vector<uint8_t> d = Record(cursor, 4, 0);
  ASSERT_EQ(0, cursor.InternalSetRange({0, 0, false, b.data(), false}, {0, 0, true, d.data(), false}));
  // Setting a range also puts the cursor before the range's first record, so the walk needs no
  // InternalSetToBegin. The exclusive start drops A = 2, and the inclusive end keeps A = 4 but not
  // A = 5.
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{30, 40, 41}));
  ASSERT_EQ(0, cursor.InternalSetToEnd());
  EXPECT_EQ(Walk(cursor, false), (std::vector<int32_t>{41, 40, 30}));
  // Keys outside the range put the path at the range's ends.
  std::vector<uint8_t> e = Record(cursor, 5, 0);
  // A = 5 exists in the table but lies above the range. The search for 5 or higher still returns
  // 0, and the next step reports the end instead of reading B = 50.
  ASSERT_EQ(0, cursor.InternalSetToKey(1, 0, e.data(), false, 0));
  EXPECT_EQ(-8706, Step(cursor, true));
  ASSERT_EQ(0, cursor.InternalResetRange());
  ASSERT_EQ(0, cursor.InternalSetToBegin());
  EXPECT_EQ(Walk(cursor, true).size(), 6u);
  // A switch drops the range.
  ASSERT_EQ(0, cursor.InternalSetRange({0, 0, false, b.data(), false}, {0, 0, true, d.data(), false}));
  // Switching to the index the cursor is already on counts as a switch too: the range goes and the
  // walk starts over, reading all six records.
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  EXPECT_EQ(Walk(cursor, true).size(), 6u);
}

// The first step into a range reads the record its search lands on: the
// same records in both directions whether the search meets an equal key
// (unique or duplicated) or a neighbour, and none for an empty range.
TEST_F(CursorIndexes, AStepIntoARangeGivesItsRecordsWhereverTheSearchLands) {
  TzkServerTableCursor& cursor = Populated();  // (A, B): (10, 1) (20, 2) (20, 3) (30, 4)
  struct Case {
    const char* index;
    int32_t low;
    bool lowInclusive;
    int32_t high;
    bool highInclusive;
    std::vector<int32_t> bs;  // forward
  };
  // The bounds cover a key that is present, one that is absent, and duplicates. For "ByA" from 20
  // to 30 with both ends exclusive, the bounds are neighbouring keys with nothing between them, so
  // the range is empty although both keys exist.
  const std::vector<Case> cases = {
      {"ByB", 2, true, 2, true, {2}},        {"ByB", 5, true, 5, true, {}},
      {"ByB", 2, false, 4, true, {3, 4}},    {"ByB", 2, true, 3, true, {2, 3}},
      {"ByB", 0, true, 1, true, {1}},        {"ByA", 20, true, 20, true, {2, 3}},
      {"ByA", 10, false, 20, true, {2, 3}},  {"ByA", 25, true, 25, true, {}},
      {"ByA", 20, false, 30, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + std::to_string(c.low) + ".." + std::to_string(c.high));
    ASSERT_EQ(0, cursor.InternalSwitchToIndex(c.index, 0, false));
    const bool byA = std::string(c.index) == "ByA";
    // The bound's value goes into the field the index is built over; the 0 in the other field
    // plays no part in the key.
    std::vector<uint8_t> low = byA ? Record(cursor, c.low, 0) : Record(cursor, 0, c.low);
    std::vector<uint8_t> high = byA ? Record(cursor, c.high, 0) : Record(cursor, 0, c.high);
    ASSERT_EQ(0, cursor.InternalSetRange({0, 0, c.lowInclusive, low.data(), false},
                                         {0, 0, c.highInclusive, high.data(), false}));
    EXPECT_EQ(Walk(cursor, true), c.bs);
    ASSERT_EQ(0, cursor.InternalSetToEnd());
    EXPECT_EQ(Walk(cursor, false), std::vector<int32_t>(c.bs.rbegin(), c.bs.rend()));
    ASSERT_EQ(0, cursor.InternalResetRange());
  }
}

// An index unique except among keys holding a NULL: a one-key range of a
// present key gives its one record, of an absent key none (the neighbours
// stay out), of the NULL key every NULL record, from either end.
TEST_F(CursorIndexes, AOneKeyRangeOfAnIndexUniqueOutsideNullsGivesEveryEqualRecord) {
  auto dict = Dictionary(false);
  // "U" is the only index of this table and there is no sequential one beside it. Its key is field
  // A, where NULL may repeat but values may not.
  AddIndex(*dict, "U", zkDuplicatesNullOnly, 0);
  cursors_.push_back(
      TzkServerTableCursor::CreateTemporary(*static_cast<TzkServerDatabase*>(database_.get()), 0, *dict));
  TzkServerTableCursor& cursor = *cursors_.back();
  const std::vector<std::pair<std::optional<int32_t>, int32_t>> rows = {
      {std::nullopt, 1}, {10, 3}, {std::nullopt, 2}, {20, 4}, {30, 5}};
  for (const auto& [a, b] : rows) {
    std::vector<uint8_t> record = Record(cursor, a, b);
    ASSERT_EQ(0, cursor.InternalInsert(false, zkInsertAll, record.data()));
  }
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("U", 0, false));
  // The absent keys are placed below all values (5), between two of them (15) and above them all
  // (35), so the search lands beside a different kind of neighbour each time. The NULL key must
  // give both NULL records, B = 1 and 2.
  const std::vector<std::pair<std::optional<int32_t>, std::vector<int32_t>>> cases = {
      {10, {3}}, {20, {4}}, {30, {5}}, {5, {}}, {15, {}}, {35, {}}, {std::nullopt, {1, 2}}};
  for (const auto& [key, bs] : cases) {
    SCOPED_TRACE(key ? std::to_string(*key) : std::string("NULL"));
    std::vector<uint8_t> bound = Record(cursor, key, 0);
    // One record serves as both bounds, each inclusive, which narrows the range to a single key.
    ASSERT_EQ(0, cursor.InternalSetRange({0, 0, true, bound.data(), false}, {0, 0, true, bound.data(), false}));
    ASSERT_EQ(0, cursor.InternalSetToBegin());
    std::vector<int32_t> forward = Walk(cursor, true);
    // The order in which the two NULL records come is left open, so both lists are sorted before
    // they are compared.
    std::sort(forward.begin(), forward.end());
    EXPECT_EQ(forward, bs);
    ASSERT_EQ(0, cursor.InternalSetToEnd());
    std::vector<int32_t> backward = Walk(cursor, false);
    std::sort(backward.begin(), backward.end());
    EXPECT_EQ(backward, bs);
    ASSERT_EQ(0, cursor.InternalResetRange());
  }
}

// No record is inserted, as the comparison needs only the key layout of the current index. It
// works on records, finished keys or one of each.
TEST_F(CursorIndexes, CompareKeysBuildsKeysFromRecordsOrTakesKeys) {
  TzkServerTableCursor& cursor = MakeCursor();
  std::vector<uint8_t> r1 = Record(cursor, 1, 7);
  std::vector<uint8_t> r2 = Record(cursor, 2, 7);
  int32_t result = 9;
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("", -1, false));
  EXPECT_EQ(10764, cursor.InternalCompareKeys(0, 0, result, r2.data(), false, r1.data(), false));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  ASSERT_EQ(0, cursor.InternalCompareKeys(0, 0, result, r2.data(), false, r1.data(), false));
  // The result tells how the second key stands to the first: with A = 2 given first and A = 1
  // second it is -1. The next comparison puts A = 1 first and A = 2 second and gives 1.
  EXPECT_EQ(-1, result);
  std::vector<uint8_t> key(static_cast<size_t>(cursor.IndexEngine()->KeyEngine().GetKeyLength()));
  ASSERT_EQ(0, cursor.IndexEngine()->KeyEngine().BuildKey(r1.data(), key.data(), true, 0));
  ASSERT_EQ(0, cursor.InternalCompareKeys(0, 0, result, key.data(), true, r2.data(), false));
  EXPECT_EQ(1, result);
  ASSERT_EQ(0, cursor.InternalCompareKeys(0, 0, result, key.data(), true, r1.data(), false));
  EXPECT_EQ(0, result);
}

TEST_F(CursorIndexes, BookmarksRoundTripAndRefuseForeignOrDamagedOnes) {
  TzkServerTableCursor& cursor = Populated();
  for (const char* index : {"", "ByA", "ByB"}) {
    SCOPED_TRACE(index);
    // With an empty name the -1 selects physical order; for the two named indexes it is ignored.
    // The same loop thus covers bookmarks with and without a key part.
    ASSERT_EQ(0, cursor.InternalSwitchToIndex(index, -1, false));
    int32_t size = 0;
    ASSERT_EQ(0, cursor.GetBookmarkSize(size));
    std::vector<uint8_t> small(static_cast<size_t>(size - 1));
    ASSERT_EQ(0, cursor.InternalSetToBegin());
    ASSERT_GT(Step(cursor, true), 0);
    const int32_t second = Step(cursor, true);
    ASSERT_GT(second, 0);
    // A buffer one byte short is refused with 9986 and no shortened bookmark is given. The
    // position is unharmed, as the call with the full size right after it succeeds.
    EXPECT_EQ(9986, cursor.InternalGetBookmark(small.data(), size - 1));
    std::vector<uint8_t> mark(static_cast<size_t>(size));
    ASSERT_EQ(0, cursor.InternalGetBookmark(mark.data(), size));
    const int32_t third = Step(cursor, true);
    std::vector<uint8_t> later(static_cast<size_t>(size));
    ASSERT_EQ(0, cursor.InternalGetBookmark(later.data(), size));
    int32_t order = 0;
    ASSERT_EQ(0, cursor.InternalCompareBookmarks(mark.data(), later.data(), order, size));
    // The first bookmark was taken on (20, 2) and the later one on (20, 3). Under "ByA" their A
    // values are equal, so the order between them has to come from more than the indexed field.
    EXPECT_EQ(-1, order);
    ASSERT_EQ(0, cursor.InternalSetToBookmark(mark.data(), size));
    std::vector<uint8_t> record(static_cast<size_t>(cursor.RecordLength()));
    ASSERT_EQ(0, cursor.InternalGetRecord(false, record.data()));
    EXPECT_EQ(second, FieldOf(cursor, record, 1));
    // Going back to a bookmark restores the place in the order and not just the record: the next
    // step reads the same record as it did when the bookmark was taken.
    EXPECT_EQ(third, Step(cursor, true));
    // Every byte counts.
    for (size_t i = 0; i < mark.size(); ++i) {
      std::vector<uint8_t> damaged = mark;
      // One bit is flipped in one byte at a time, from the first byte to the last, and each of
      // these copies must be refused with 10021.
      damaged[i] ^= 0x40;
      EXPECT_EQ(10021, cursor.InternalSetToBookmark(damaged.data(), size)) << "byte " << i;
    }
  }
  // A bookmark of another index.
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  ASSERT_GT(Step(cursor, true), 0);
  int32_t size = 0;
  ASSERT_EQ(0, cursor.GetBookmarkSize(size));
  std::vector<uint8_t> mark(static_cast<size_t>(size));
  ASSERT_EQ(0, cursor.InternalGetBookmark(mark.data(), size));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByB", 0, false));
  // The bookmark is intact, but it was taken on "ByA" while the cursor is now on "ByB". It gets
  // the same code as a damaged one.
  EXPECT_EQ(10021, cursor.InternalSetToBookmark(mark.data(), size));
}

TEST_F(CursorIndexes, RecordNumbersRoundTripFromBothEndsInsideTheRange) {
  TzkServerTableCursor& cursor = MakeCursor();
  // A runs through the remainders 0 to 6. Of the numbers 1 to 40, six leave each remainder from 1
  // to 5 and five leave 0 or 6, so "ByA" has long groups of equal keys to count through.
  for (int32_t a = 1; a <= 40; ++a) Insert(cursor, a % 7, a);
  for (const char* index : {"", "ByA", "ByB"}) {
    SCOPED_TRACE(index);
    // The switch also drops the range that the "ByA" pass sets, so "ByB" is counted over all 40
    // records again.
    ASSERT_EQ(0, cursor.InternalSwitchToIndex(index, -1, false));
    int32_t expected = 40;
    if (std::string(index) == "ByA") {
      std::vector<uint8_t> low = Record(cursor, 2, 0);
      std::vector<uint8_t> high = Record(cursor, 4, 0);
      ASSERT_EQ(0, cursor.InternalSetRange({0, 0, true, low.data(), false}, {0, 0, false, high.data(), false}));
      expected = 12;  // A = 2 (6 records) and A = 3 (6 records)
    }
    ASSERT_EQ(0, cursor.InternalSetToBegin());
    const std::vector<int32_t> order = Walk(cursor, true);
    ASSERT_EQ(static_cast<int32_t>(order.size()), expected);
    for (bool fromEnd : {false, true}) {
      for (int32_t n = 1; n <= expected; ++n) {
        ASSERT_EQ(0, cursor.InternalSetRecNo(n, fromEnd)) << n;
        std::vector<uint8_t> record(static_cast<size_t>(cursor.RecordLength()));
        ASSERT_EQ(0, cursor.InternalGetRecord(false, record.data()));
        // Numbers start at 1 at whichever end is counted from. In the range of 12, number 1 from
        // the end is order[11] and number 12 from the end is order[0].
        const size_t at = static_cast<size_t>(fromEnd ? expected - n : n - 1);
        EXPECT_EQ(order[at], FieldOf(cursor, record, 1)) << n;
        int32_t number = 0;
        ASSERT_EQ(0, cursor.InternalGetRecNo(number, fromEnd));
        EXPECT_EQ(n, number);
      }
      // Past the last number: after the end, or before the start from the end.
      EXPECT_EQ(fromEnd ? 8705 : 8706, cursor.InternalSetRecNo(expected + 1, fromEnd));
    }
  }
}

TEST_F(CursorIndexes, TheKeyFieldsSourceFollowsTheCurrentIndexAndOutlivesItsCursor) {
  TzkServerTableCursor& cursor = MakeCursor();
  // The reference held here keeps the source alive on its own, so it can still be asked after the
  // cursor has gone.
  TzkRef<IzkFieldsSource> source(cursor.GetKeyFieldsSource());
  ASSERT_TRUE(source);
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("", -1, false));
  EXPECT_EQ(0, source->GetFieldCount());
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByB", 0, false));
  EXPECT_EQ(1, source->GetFieldCount());
  EXPECT_EQ(source->GetCursor(), &cursor);
  // This destroys the cursor, so the name cursor must not be used below. The source notices: it
  // then has no fields and returns a null cursor instead of a stale pointer.
  cursors_.clear();
  EXPECT_EQ(0, source->GetFieldCount());
  EXPECT_EQ(source->GetCursor(), nullptr);
}

// The engines remade under the cursor (as after a rolled-back index
// change): the cursor takes its index again by name and its record by
// reference at its next table access.
TEST_F(CursorIndexes, ACursorRetakesItsIndexAndRecordWhenTheEnginesAreRemade) {
  TzkServerTableCursor& cursor = Populated();
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByB", 0, false));
  ASSERT_EQ(1, Step(cursor, true));
  ASSERT_EQ(2, Step(cursor, true));
  std::vector<uint8_t> low = Record(cursor, 0, 1);
  std::vector<uint8_t> high = Record(cursor, 0, 3);
  // Setting the range moves the cursor back before the first record, which is why the steps read 1
  // and 2 once more. The cursor then stands on B = 2 with B = 3 still ahead inside the range.
  ASSERT_EQ(0, cursor.InternalSetRange({0, 0, true, low.data(), false}, {0, 0, true, high.data(), false}));
  ASSERT_EQ(1, Step(cursor, true));
  ASSERT_EQ(2, Step(cursor, true));
  TzkBaseIndexEngine* before = cursor.IndexEngine();
  TzkBaseIndicesEngine& indices = *cursor.Table().IndicesEngine();
  indices.RecreateIndexEngines(nullptr);
  // The table has three indexes, but just one old engine is set aside: the one for "ByB", which
  // the cursor still uses.
  EXPECT_EQ(1, indices.GetRetiredEngineCount());
  EXPECT_EQ(3, Step(cursor, true));
  // The old engine still exists at this point, so a new engine cannot have been given its address
  // and different pointers do mean different engines.
  EXPECT_NE(before, cursor.IndexEngine());
  // The old engine lingers until the cursor's next index change.
  EXPECT_EQ(1, indices.GetRetiredEngineCount());
  // The range ends at B = 3, so the end is reported although record (30, 4) follows. Had the range
  // been lost with the old engine, this step would read 4.
  EXPECT_EQ(-8706, Step(cursor, true));  // the range stayed
  int32_t number = 0;
  ASSERT_EQ(0, cursor.InternalGetIndexNumber(number));
  EXPECT_EQ(2, number);
  // Leaving "ByB" gives up the last hold on the old engine, and the count of engines set aside
  // falls to 0.
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  EXPECT_EQ(0, indices.GetRetiredEngineCount());
}

TEST_F(CursorIndexes, AddIndexBuildsTheIndexOverThePopulatedTable) {
  TzkServerTableCursor& cursor = Populated();
  TzkServerTableCursor& other = SecondCursor(cursor);
  ASSERT_EQ(0, other.InternalSwitchToIndex("ByB", 0, false));
  ASSERT_EQ(1, Step(other, true));
  ASSERT_EQ(0, cursor.AddIndex(NewIndex("ByBDesc", zkDuplicatesNone, 1), false));
  EXPECT_EQ(4, IndexCount(cursor));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByBDesc", 0, false));
  // Whatever the index's name suggests, its key field was added with no direction, so the walk
  // goes upward. The four records were in the table before the index, so their keys come from the
  // build.
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 4}));
  std::vector<uint8_t> key = Record(cursor, 0, 3);
  std::vector<uint8_t> found(static_cast<size_t>(cursor.RecordLength()));
  ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, true, true, found.data(), key.data(), false));
  EXPECT_EQ(20, FieldOf(cursor, found, 0));
  // The other cursor read on across the change, on its own index.
  EXPECT_EQ(2, Step(other, true));
  int32_t number = 0;
  ASSERT_EQ(0, other.InternalGetIndexNumber(number));
  EXPECT_EQ(2, number);
  // New records reach the new index.
  Insert(cursor, 5, 0);
  ASSERT_EQ(0, cursor.InternalSetToBegin());
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(CursorIndexes, AFailedAddIndexLeavesDictionaryEnginesAndOtherCursorsAsTheyWere) {
  TzkServerTableCursor& cursor = Populated();
  TzkServerTableCursor& other = SecondCursor(cursor);
  ASSERT_EQ(0, other.InternalSwitchToIndex("ByA", 0, false));
  ASSERT_EQ(1, Step(other, true));
  // Duplicates refuse a unique index over A.
  EXPECT_EQ(9729, cursor.AddIndex(NewIndex("UniqueA", zkDuplicatesNone, 0), true));
  EXPECT_EQ(3, IndexCount(cursor));
  EXPECT_EQ(-1, cursor.Table().Root().Dictionary().GetIndexNumber("UniqueA"));
  EXPECT_EQ(0, cursor.Table().Root().Dictionary().GetIndicesDescriptor()->GetDefaultIndex());
  EXPECT_EQ(3, cursor.Table().IndicesEngine()->GetIndexEngineCount());
  EXPECT_EQ(2, Step(other, true));
  EXPECT_EQ(3, Step(other, true));
  EXPECT_EQ(9997, cursor.InternalSwitchToIndex("UniqueA", 0, false));
  // The table still takes changes and keeps its indexes right.
  Insert(cursor, 20, 9);
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  // B = 9 stands after 2 and 3 and before 4: its key A = 20 puts it in their group, where it comes
  // last.
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 9, 4}));
  // The other refusals.
  EXPECT_EQ(10027, cursor.AddIndex(NewIndex("bya", zkDuplicatesAllowed, 0), false));
  EXPECT_EQ(9986, cursor.AddIndex(nullptr, false));
}

// An index over a field the table does not have is the table's refusal of
// the descriptor (10023), and changes nothing.
TEST_F(CursorIndexes, AnIndexOverAMissingFieldIsAnInvalidIndexDescriptor) {
  TzkServerTableCursor& cursor = Populated();
  // The table has fields 0 and 1. Both numbers can be put into a descriptor, so the refusal comes
  // from the cursor's AddIndex.
  for (int32_t field : {9, 100}) {
    EXPECT_EQ(10023, cursor.AddIndex(NewIndex("Missing", zkDuplicatesAllowed, field), false)) << field;
    EXPECT_EQ(3, IndexCount(cursor));
    EXPECT_EQ(-1, cursor.Table().Root().Dictionary().GetIndexNumber("Missing"));
  }
  // The same name with a valid field is accepted, which shows that the two refused attempts left
  // nothing behind under it.
  ASSERT_EQ(0, cursor.AddIndex(NewIndex("Missing", zkDuplicatesAllowed, 1), false));
  EXPECT_EQ(4, IndexCount(cursor));
}

// Index changes nest in a user transaction; its rollback puts the
// dictionary and the engines back, and a second cursor on a rolled-back
// index falls back to physical order.
TEST_F(CursorIndexes, AUserRollbackUndoesIndexChangesInMemoryToo) {
  TzkServerTableCursor& cursor = Populated();
  TzkServerTableCursor& other = SecondCursor(cursor);
  ASSERT_EQ(0, cursor.TransContext().InternalStartTransaction(false, false, false, false));
  // The index is added inside the open transaction and is usable at once, even by the other
  // cursor. The true in this call is what the later check of the default index, back at 0, refers
  // to.
  ASSERT_EQ(0, cursor.AddIndex(NewIndex("New", zkDuplicatesNone, 1), true));
  EXPECT_EQ(4, IndexCount(cursor));
  ASSERT_EQ(0, other.InternalSwitchToIndex("New", 0, false));
  EXPECT_EQ(Walk(other, true), (std::vector<int32_t>{1, 2, 3, 4}));
  ASSERT_EQ(0, cursor.TransContext().InternalRollback());
  EXPECT_EQ(3, IndexCount(cursor));
  EXPECT_EQ(-1, cursor.Table().Root().Dictionary().GetIndexNumber("New"));
  EXPECT_EQ(0, cursor.Table().Root().Dictionary().GetIndicesDescriptor()->GetDefaultIndex());
  EXPECT_EQ(3, cursor.Table().IndicesEngine()->GetIndexEngineCount());
  // The index this cursor stood on no longer exists. Its next access does not fail but reads the
  // four records in physical order, and its index number becomes -1.
  ASSERT_EQ(0, other.InternalSetToBegin());
  EXPECT_EQ(Walk(other, true).size(), 4u);
  int32_t number = 0;
  ASSERT_EQ(0, other.InternalGetIndexNumber(number));
  EXPECT_EQ(-1, number);
  // The table takes changes and the same index again.
  Insert(cursor, 40, 5);
  ASSERT_EQ(0, cursor.AddIndex(NewIndex("New", zkDuplicatesNone, 1), false));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("New", 0, false));
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // A dropped last index comes back with its keys.
  cursors_.erase(cursors_.begin() + 1);
  ASSERT_EQ(0, cursor.TransContext().InternalStartTransaction(false, false, false, false));
  // The name decides over the number 0, so "New" is dropped and not the sequential index. After
  // the rollback it must hold five keys, among them B = 5, inserted since the first rollback.
  ASSERT_EQ(0, cursor.DropIndex(0, "New"));
  EXPECT_EQ(3, IndexCount(cursor));
  ASSERT_EQ(0, cursor.TransContext().InternalRollback());
  EXPECT_EQ(4, IndexCount(cursor));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("New", 0, false));
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// An index dropped from the middle of the list takes its place again on a
// user rollback: dictionary and engines in the order "DICT" holds, each
// index searchable with its keys.
TEST_F(CursorIndexes, AUserRollbackPutsAnIndexDroppedFromTheMiddleBackInPlace) {
  TzkServerTableCursor& cursor = Populated();
  const TzkMainIndicesDescriptor& indices = *cursor.Table().Root().Dictionary().GetIndicesDescriptor();
  ASSERT_EQ(3, indices.GetIndexCount());
  const std::string middle = indices.GetIndex(1)->GetName();
  // The names are copied as strings before the drop, so the comparison does not depend on
  // descriptors that the drop and the rollback may replace. The descriptor is fetched again
  // afterwards for the same reason.
  const std::vector<std::string> names{indices.GetIndex(0)->GetName(), middle, indices.GetIndex(2)->GetName()};
  ASSERT_EQ("ByA", middle);
  ASSERT_EQ(0, cursor.TransContext().InternalStartTransaction(false, false, false, false));
  ASSERT_EQ(0, cursor.DropIndex(1, ""));
  EXPECT_EQ(2, IndexCount(cursor));
  ASSERT_EQ(0, cursor.TransContext().InternalRollback());
  const TzkMainIndicesDescriptor& back = *cursor.Table().Root().Dictionary().GetIndicesDescriptor();
  ASSERT_EQ(3, back.GetIndexCount());
  TzkBaseIndicesEngine& engines = *cursor.Table().IndicesEngine();
  ASSERT_EQ(3, engines.GetIndexEngineCount());
  // Name, stored number and engine are checked at each place. If "ByA" came back at the end of the
  // list, places 1 and 2 would have changed names, and a switch by number would reach the wrong
  // index.
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(names[static_cast<size_t>(i)], back.GetIndex(i)->GetName());
    EXPECT_EQ(i, back.GetIndex(i)->GetNumber());
    EXPECT_EQ(names[static_cast<size_t>(i)], engines.GetIndexEngine(i)->GetIndexName());
  }
  EXPECT_EQ(0, back.GetDefaultIndex());
  std::vector<uint8_t> record(static_cast<size_t>(cursor.RecordLength()));
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, cursor.InternalSwitchToIndex("", i, false));
    EXPECT_EQ(Walk(cursor, true).size(), 4u);
  }
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  ASSERT_EQ(0, cursor.InternalSetToBegin());
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 4}));
  std::vector<uint8_t> key = Record(cursor, 30, 0);
  ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, true, true, record.data(), key.data(), false));
  EXPECT_EQ(4, FieldOf(cursor, record, 1));
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByB", 0, false));
  key = Record(cursor, 0, 3);
  ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, true, true, record.data(), key.data(), false));
  EXPECT_EQ(20, FieldOf(cursor, record, 0));
  // The table keeps working on the restored list.
  Insert(cursor, 5, 9);
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  ASSERT_EQ(0, cursor.InternalSetToBegin());
  // A = 5 is the lowest key, so the new record with B = 9 leads the walk; the restored index takes
  // new keys in their right place.
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{9, 1, 2, 3, 4}));
}

TEST_F(CursorIndexes, AddIndexRefusesTheIndexAfterTheLastAllowedOne) {
  auto dict = Dictionary(true);
  // The dictionary starts with three indexes and is filled to 256, numbers 0 to 255, the
  // sequential one included. The next one is then refused with 9487. The added indexes take fields
  // A and B in turn.
  for (int32_t i = dict->GetIndicesDescriptor()->GetIndexCount(); i < 256; ++i) {
    std::string name = "I";  // appended: g++ 12 misreads "I" + to_string
    name += std::to_string(i);
    AddIndex(*dict, name, zkDuplicatesAllowed, i % 2);
  }
  TzkServerObjectPtr<TzkServerTableCursor> cursor =
      TzkServerTableCursor::CreateTemporary(*static_cast<TzkServerDatabase*>(database_.get()), 0, *dict);
  EXPECT_EQ(9487, cursor->AddIndex(NewIndex("OneTooMany", zkDuplicatesAllowed, 0), false));
}

TEST_F(CursorIndexes, IndexChangesNeedTableLevelThree) {
  auto dict = Dictionary(true);
  // The version must be set before the table is created from this dictionary. Both calls would be
  // valid on the usual table, so the 12040 comes from the version alone, and the three indexes
  // stay.
  dict->SetVersion(2);
  TzkServerObjectPtr<TzkServerTableCursor> cursor =
      TzkServerTableCursor::CreateTemporary(*static_cast<TzkServerDatabase*>(database_.get()), 0, *dict);
  EXPECT_EQ(12040, cursor->AddIndex(NewIndex("New", zkDuplicatesAllowed, 0), false));
  EXPECT_EQ(12040, cursor->DropIndex(1, ""));
  EXPECT_EQ(3, cursor->Table().Root().Dictionary().GetIndicesDescriptor()->GetIndexCount());
}

TEST_F(CursorIndexes, DropIndexNeedsTheTableAloneAndEndsInPhysicalOrder) {
  TzkServerTableCursor& cursor = Populated();
  {
    TzkServerTableCursor& other = SecondCursor(cursor);
    EXPECT_EQ(10031, cursor.DropIndex(0, "ByA"));
    EXPECT_EQ(3, IndexCount(cursor));
    static_cast<void>(other);
    // This releases the second cursor, so the drops below find the table with one cursor. The
    // reference to it is not used after this point.
    cursors_.pop_back();
  }
  EXPECT_EQ(9997, cursor.DropIndex(0, "NoSuch"));
  EXPECT_EQ(9997, cursor.DropIndex(3, ""));
  ASSERT_EQ(0, cursor.DropIndex(0, "ByA"));
  EXPECT_EQ(2, IndexCount(cursor));
  int32_t number = -5;
  ASSERT_EQ(0, cursor.InternalGetIndexNumber(number));
  // The cursor is on the sequential index after this drop. It reaches physical order, -1, only
  // once the last index has gone.
  EXPECT_EQ(0, number);
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByB", 0, false));
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 4}));
  // With "ByA" gone, "ByB" has moved up from number 2 to 1, so this drops the index the cursor is
  // standing on. The next call takes the sequential index, the last one left.
  ASSERT_EQ(0, cursor.DropIndex(1, ""));
  ASSERT_EQ(0, cursor.DropIndex(0, ""));
  // Dropping the last index removes the dictionary's descriptor and the table's engine object
  // altogether; neither is left behind empty. A further drop therefore gives 10757, while the
  // records can still be read.
  EXPECT_EQ(nullptr, cursor.Table().Root().Dictionary().GetIndicesDescriptor());
  EXPECT_EQ(nullptr, cursor.Table().IndicesEngine());
  ASSERT_EQ(0, cursor.InternalGetIndexNumber(number));
  EXPECT_EQ(-1, number);
  EXPECT_EQ(10757, cursor.DropIndex(0, ""));
  ASSERT_EQ(0, cursor.InternalSetToBegin());
  EXPECT_EQ(Walk(cursor, true).size(), 4u);
  // The first index of a table without any.
  const TzkErrorCode added = cursor.AddIndex(NewIndex("ByA", zkDuplicatesAllowed, 0), true);
  TzkErrorCode parkedCode = 0;
  std::string parked;
  // The text kept with the error is fetched before the assertion, so a failure shows the reason
  // along with the code.
  EzkBaseException::GetParkedError(parkedCode, parked);
  ASSERT_EQ(0, added) << parked;
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 2, 3, 4}));
  Insert(cursor, 15, 7);
  ASSERT_EQ(0, cursor.InternalSetToBegin());
  // A = 15 falls between 10 and 20, so B = 7 comes second. The index built on a table that had
  // none is kept up by later inserts too.
  EXPECT_EQ(Walk(cursor, true), (std::vector<int32_t>{1, 7, 2, 3, 4}));
}

// Records of about 2 KB, so that the sort writes several 1 MiB runs.
TEST_F(CursorIndexes, SortRecordsRewritesTheTableInKeyOrderAndRebuildsItsIndexes) {
  auto dict = Dictionary(true);
  dict->GetFieldsDescriptor()->AddField("Pad", "", nullptr, zktByteArray, 2000, 0, false);
  TzkServerObjectPtr<TzkServerTableCursor> owned =
      TzkServerTableCursor::CreateTemporary(*static_cast<TzkServerDatabase*>(database_.get()), 0, *dict);
  TzkServerTableCursor& cursor = *owned;
  const int32_t count = 1500;
  // 7919 has no common factor with 1500, so A takes each value from 0 to 1499 once, in mixed
  // order: i = 1 gives 419, 2 gives 838, 4 gives 176. The largest product, 1499 * 7919, still fits
  // an int32_t.
  for (int32_t i = 0; i < count; ++i) Insert(cursor, (i * 7919) % count, i);
  // The cursor starts on the sequential index, and sorting is refused with 9986 while it is on any
  // index. The switch to physical order in the next line is therefore required.
  EXPECT_EQ(9986, cursor.SortRecords(*NewIndex("SortA", zkDuplicatesAllowed, 0)));  // index order
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("", -1, false));
  ASSERT_EQ(0, cursor.SortRecords(*NewIndex("SortA", zkDuplicatesAllowed, 0)));
  std::vector<uint8_t> record(static_cast<size_t>(cursor.RecordLength()));
  int32_t expected = 0;
  // Sorting leaves the cursor before the first record, so the loop starts without a reset. It ends
  // on any code but 0, so the count after it is what shows that all records were read.
  while (cursor.InternalNext(false, record.data()) == 0) {
    ASSERT_EQ(expected, FieldOf(cursor, record, 0));
    ASSERT_EQ((expected * 7919) % count, expected * 7919 % count);
    ++expected;
  }
  EXPECT_EQ(count, expected);
  // Both indexes find the moved records by their new contents.
  for (const char* index : {"ByA", "ByB"}) {
    ASSERT_EQ(0, cursor.InternalSwitchToIndex(index, 0, false));
    // A and B each hold every value from 0 to 1499 once, so one search record with v in both
    // fields serves both indexes and has one match in each. The values are the lowest, one inside
    // and the highest.
    for (int32_t v : {0, 700, count - 1}) {
      std::vector<uint8_t> key = Record(cursor, v, v);
      ASSERT_EQ(0, cursor.InternalFindRecordByKey(0, 0, true, true, record.data(), key.data(), false)) << index << v;
      EXPECT_EQ(v, FieldOf(cursor, record, std::string(index) == "ByA" ? 0 : 1));
    }
    ASSERT_EQ(0, cursor.InternalSetToBegin());
    EXPECT_EQ(Walk(cursor, true).size(), static_cast<size_t>(count));
  }
}

// Sorting moves records between references: every other cursor of the
// table, in physical or index order, with or without indexes on the
// table, starts before the first record instead of at the reference it held.
TEST_F(CursorIndexes, AfterSortRecordsOtherCursorsStartBeforeTheFirstRecord) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    TzkServerTableCursor& sorter = MakeCursor(indexed);
    // B follows the order of insertion and A does not. Sorting by A therefore has to turn the
    // physical order 1, 2, 3, 4 into 3, 2, 1, 4.
    for (auto [a, b] : std::vector<std::pair<int32_t, int32_t>>{{30, 1}, {20, 2}, {10, 3}, {40, 4}})
      Insert(sorter, a, b);
    std::vector<TzkServerTableCursor*> others{&SecondCursor(sorter)};
    if (indexed) {
      others.push_back(&SecondCursor(sorter));
      ASSERT_EQ(0, others.back()->InternalSwitchToIndex("ByB", 0, false));
    }
    for (TzkServerTableCursor* other : others) {
      // Each cursor is put on record B = 1 before the sort. If it went on from there afterwards,
      // its walk would lack at least one record, so the full lists below prove the restart.
      ASSERT_EQ(0, other->InternalSetToBegin());
      ASSERT_EQ(1, Step(*other, true));
    }
    ASSERT_EQ(0, sorter.InternalSwitchToIndex("", -1, false));
    ASSERT_EQ(0, sorter.SortRecords(*NewIndex("SortA", zkDuplicatesAllowed, 0)));
    EXPECT_EQ(Walk(*others[0], true), (std::vector<int32_t>{3, 2, 1, 4}));
    if (indexed) {
      // The order by B does not change when records move, so this cursor reads 1 to 4 again, now
      // through keys that lead to the records' new places.
      EXPECT_EQ(Walk(*others[1], true), (std::vector<int32_t>{1, 2, 3, 4}));
    }
  }
}

TEST_F(CursorIndexes, IterateRecordsWalksTheRangeInEitherOrderAndStopsOnRequest) {
  TzkServerTableCursor& cursor = Populated();
  struct TSeen {
    std::vector<int32_t> bs;
    int32_t stopAfter = 100;
  };
  // The lambda captures nothing, so it can be passed as a plain function pointer; its state comes
  // in through the data pointer.
  auto visitor = [](void* data, TzkServerTableCursor& c, const void* record, int64_t refNr) -> TzkErrorCode {
    auto& seen = *static_cast<TSeen*>(data);
    int32_t b = 0;
    bool isNull = true;
    c.Fields().GetFieldValue(1, record, &b, isNull);
    // A record handed over without a reference number is noted as -1, which makes the comparison
    // of the lists fail.
    seen.bs.push_back(refNr != 0 ? b : -1);
    return static_cast<int32_t>(seen.bs.size()) >= seen.stopAfter ? 8706 : 0;
  };
  for (const char* index : {"", "ByB"}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(0, cursor.InternalSwitchToIndex(index, -1, false));
    TSeen forward;
    // Running out of records is the normal end and gives 0, not the 8706 a single step would
    // return.
    ASSERT_EQ(0, cursor.IterateRecords(true, &forward, visitor));
    EXPECT_EQ(forward.bs, (std::vector<int32_t>{1, 2, 3, 4}));
    ASSERT_EQ(0, cursor.InternalSetToEnd());
    TSeen backward;
    ASSERT_EQ(0, cursor.IterateRecords(false, &backward, visitor));
    EXPECT_EQ(backward.bs, (std::vector<int32_t>{4, 3, 2, 1}));
    ASSERT_EQ(0, cursor.InternalSetToBegin());
    TSeen stopped;
    stopped.stopAfter = 2;
    // The visitor returns 8706 after its second record, and that code comes back to the caller
    // unchanged. As a full walk returns 0, the caller can tell a stop from the natural end.
    EXPECT_EQ(8706, cursor.IterateRecords(true, &stopped, visitor));
    EXPECT_EQ(stopped.bs, (std::vector<int32_t>{1, 2}));
  }
  ASSERT_EQ(0, cursor.InternalSwitchToIndex("ByA", 0, false));
  std::vector<uint8_t> low = Record(cursor, 20, 0);
  // One record with A = 20 is used for both inclusive bounds, so the iteration must stay within
  // the two equal keys, B = 2 and 3.
  ASSERT_EQ(0, cursor.InternalSetRange({0, 0, true, low.data(), false}, {0, 0, true, low.data(), false}));
  TSeen ranged;
  ASSERT_EQ(0, cursor.IterateRecords(true, &ranged, visitor));
  EXPECT_EQ(ranged.bs, (std::vector<int32_t>{2, 3}));
}

}  // namespace

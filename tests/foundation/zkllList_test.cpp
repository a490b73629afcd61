#include "zkllList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t V(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::vector<uintptr_t> Items(const TzkBaseList& list) {
  std::vector<uintptr_t> out;
  for (void* p : list) out.push_back(V(p));
  return out;
}

// Expects `fn` to raise `E` with exactly `message`.
template <class E>
void ExpectRaises(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "nothing raised, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// A data object that counts its destructions.
class TCounted : public TzkObject {
 public:
  explicit TCounted(int* destroyed) : destroyed_(destroyed) {}
  ~TCounted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// ---- TzkList ------------------------------------------------------------------

TEST(zkllList, GrowsFromZeroIn4_8_12_28_44_60_76_95_118Steps) {
  TzkList list;
  std::vector<int32_t> capacities;
  for (uintptr_t i = 1; i <= 100; ++i) {
    const int32_t before = list.Capacity();
    list.Add(P(i));
    if (list.Capacity() != before) capacities.push_back(list.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  for (uintptr_t i = 1; i <= 100; ++i) EXPECT_EQ(V(list[static_cast<int32_t>(i - 1)]), i);
}

TEST(zkllList, InitialCapacityIsKeptAndRestoredByClear) {
  TzkList list(10);
  EXPECT_EQ(list.Capacity(), 10);
  for (uintptr_t i = 1; i <= 30; ++i) list.Add(P(i));
  EXPECT_GT(list.Capacity(), 10);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 10);

  TzkList negative(-5);
  EXPECT_EQ(negative.Capacity(), 0);
  EXPECT_EQ(negative.InitialCapacity(), 0);
}

TEST(zkllList, IndexAndCapacityErrorsCarryTheExactTextAndLeaveTheListAlone) {
  TzkList list;
  for (uintptr_t i = 1; i <= 5; ++i) list.Add(P(i));
  const uint32_t generation = list.Generation();
  const int32_t capacity = list.Capacity();

  struct Case {
    std::function<void()> op;
    const char* message;
  };
  const Case cases[] = {
      {[&] { list.GetItem(-1); }, "List index out of bounds (-1)"},
      {[&] { list.GetItem(5); }, "List index out of bounds (5)"},
      {[&] { list.GetData(5); }, "List index out of bounds (5)"},
      {[&] { list.Delete(5); }, "List index out of bounds (5)"},
      {[&] { list.Delete(-1); }, "List index out of bounds (-1)"},
      {[&] { list.Insert(6, P(9)); }, "List index out of bounds (6)"},
      {[&] { list.Insert(-1, P(9)); }, "List index out of bounds (-1)"},
      {[&] { list.SetCapacity(4); }, "List capacity out of bounds (4)"},
      {[&] { list.SetCapacity(134217728); }, "List capacity out of bounds (134217728)"},
  };
  for (const Case& c : cases) {
    ExpectRaises<EListError>(c.op, c.message);
    EXPECT_EQ(list.Count(), 5) << c.message;
    EXPECT_EQ(list.Capacity(), capacity) << c.message;
    EXPECT_EQ(list.Generation(), generation) << c.message;
  }
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
}

TEST(zkllList, InsertAtCountAppendsAndInsertInsideShiftsItemsAndData) {
  TzkList list(0, true);
  list.AddWithData(P(1), P(101));
  list.AddWithData(P(3), P(103));
  list.Insert(1, P(2));
  list.Insert(3, P(4));
  list.Insert(0, P(0));
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{0, 1, 2, 3, 4}));
  const uintptr_t data[] = {0, 101, 0, 103, 0};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(V(list.GetData(i)), data[i]) << i;
  EXPECT_EQ(V(list.Last()), 4u);

  list.Delete(1);
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{0, 2, 3, 4}));
  EXPECT_EQ(V(list.GetData(2)), 103u);
}

TEST(zkllList, GenerationCountsEveryChangeButNotNoOps) {
  TzkList list;
  uint32_t g = list.Generation();
  list.Clear();  // empty: no change
  EXPECT_EQ(list.Generation(), g);
  list.Add(P(1));
  EXPECT_EQ(list.Generation(), ++g);
  list.Insert(0, P(2));
  EXPECT_EQ(list.Generation(), ++g);
  EXPECT_EQ(list.Remove(P(77)), -1);  // absent: no raise, no change
  EXPECT_EQ(list.Generation(), g);
  EXPECT_EQ(list.Remove(P(1)), 1);
  EXPECT_EQ(list.Generation(), ++g);
  list.SetCapacity(50);
  EXPECT_EQ(list.Generation(), g);
  list.Clear();
  EXPECT_EQ(list.Generation(), ++g);
  EXPECT_EQ(list.Last(), nullptr);
}

TEST(zkllList, OwnedDataIsDestroyedOnceByDeleteClearAndDestructor) {
  int destroyed = 0;
  {
    TzkList list(0, true, true);
    for (uintptr_t i = 0; i < 6; ++i) list.AddWithData(P(i), new TCounted(&destroyed));
    list.Add(P(99));  // no data object
    list.Delete(0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(list.Remove(P(3)), 2);
    EXPECT_EQ(destroyed, 2);
    list.Clear();
    EXPECT_EQ(destroyed, 6);
    list.Clear();  // empty: nothing more
    EXPECT_EQ(destroyed, 6);
    for (uintptr_t i = 0; i < 3; ++i) list.AddWithData(P(i), new TCounted(&destroyed));
  }
  EXPECT_EQ(destroyed, 9);

  // Without keep data, owns data has no effect; with keep data alone the
  // data objects stay the caller's.
  int kept = 0;
  TCounted a(&kept);
  {
    TzkList list(0, true, false);
    list.AddWithData(P(1), &a);
    EXPECT_FALSE(list.OwnsData());
    list.Clear();
  }
  TzkList noData(0, false, true);
  EXPECT_FALSE(noData.OwnsData());
  EXPECT_FALSE(noData.KeepData());
  noData.AddWithData(P(1), P(5));
  EXPECT_EQ(noData.GetData(0), nullptr);
  EXPECT_EQ(kept, 0);
}

int CompareValues(void* a, void* b) {
  // Any sign, any magnitude: only the sign may count.
  return V(a) < V(b) ? -1000 : (V(a) > V(b) ? 7 : 0);
}

TEST(zkllList, SortOrdersItemsWithTheirDataAndCountsOneChange) {
  std::mt19937 rng(7);
  TzkList list(0, true);
  std::vector<uintptr_t> values;
  for (int i = 0; i < 5000; ++i) {
    const uintptr_t v = rng() % 1000 + 1;  // many equal keys
    values.push_back(v);
    list.AddWithData(P(v), P(v * 10));
  }
  const uint32_t g = list.Generation();
  list.Sort(CompareValues);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(Items(list), values);
  for (int32_t i = 0; i < list.Count(); ++i) EXPECT_EQ(V(list.GetData(i)), V(list[i]) * 10);
  EXPECT_EQ(list.Generation(), g + 1);
}

TEST(zkllList, SortOfFewerThanTwoItemsChangesNothingButTwoInOrderStillCount) {
  TzkList list;
  list.Sort(CompareValues);
  EXPECT_EQ(list.Generation(), 0u);
  list.Add(P(1));
  uint32_t g = list.Generation();
  list.Sort(CompareValues);
  EXPECT_EQ(list.Generation(), g);

  list.Add(P(2));
  g = list.Generation();
  list.Sort(CompareValues);
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(list.Generation(), g + 1);
}

TEST(zkllList, SortWithAnInconsistentComparisonStaysInBoundsAndKeepsTheItems) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    TzkList list;
    std::vector<uintptr_t> values;
    const int n = 2 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      values.push_back(rng());
      list.Add(P(values.back()));
    }
    list.Sort([&](void*, void*) { return static_cast<int>(rng() % 3) - 1; });
    std::vector<uintptr_t> after = Items(list);
    std::sort(after.begin(), after.end());
    std::sort(values.begin(), values.end());
    EXPECT_EQ(after, values);
  }
  // Always "less": the scans must stop at the range ends.
  TzkList list;
  for (uintptr_t i = 0; i < 100; ++i) list.Add(P(i));
  list.Sort([](void*, void*) { return -1; });
  list.Sort([](void*, void*) { return 1; });
  EXPECT_EQ(list.Count(), 100);
}

TEST(zkllList, SortOfALargeAlreadySortedOrReversedListIsFast) {
  TzkList list;
  const uintptr_t n = 200000;
  for (uintptr_t i = 0; i < n; ++i) list.Add(P(n - i));
  list.Sort(CompareValues);
  for (uintptr_t i = 0; i < n; ++i) ASSERT_EQ(V(list[static_cast<int32_t>(i)]), i + 1);
  list.Sort(CompareValues);
  EXPECT_EQ(V(list[0]), 1u);
}

// ---- TzkSortedList ----------------------------------------------------------------

// Items are integers in pointers; Compare answers with large magnitudes.
class TIntSortedList : public TzkSortedList {
 public:
  using TzkSortedList::TzkSortedList;
  int Compare(const void* item, const void* key) const override {
    const auto a = static_cast<intptr_t>(V(item));
    const auto b = static_cast<intptr_t>(V(key));
    return a < b ? -42 : (a > b ? 99 : 0);
  }
};

TEST(zkllSortedList, FindGivesTheIndexOrTheInsertionPoint) {
  TIntSortedList list;
  for (uintptr_t v : {50, 10, 40, 20, 30}) list.Add(P(v));
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{10, 20, 30, 40, 50}));
  struct Case {
    uintptr_t key;
    bool found;
    int32_t index;
  };
  const Case cases[] = {{5, false, 0},  {10, true, 0},  {15, false, 1}, {30, true, 2},
                        {45, false, 4}, {50, true, 4},  {55, false, 5}};
  for (const Case& c : cases) {
    int32_t index = -7;
    EXPECT_EQ(list.Find(P(c.key), index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
    EXPECT_EQ(list.IndexOf(P(c.key)), c.found ? c.index : -1) << c.key;
  }
  TIntSortedList empty;
  int32_t index = -7;
  EXPECT_FALSE(empty.Find(P(1), index));
  EXPECT_EQ(index, 0);
}

TEST(zkllSortedList, AddingAnEqualItemReturnsTheExistingIndexAndChangesNothing) {
  TIntSortedList list(0, true);
  list.AddWithData(P(10), P(1));
  list.AddWithData(P(20), P(2));
  const uint32_t g = list.Generation();
  EXPECT_EQ(list.Add(P(20)), 1);
  EXPECT_EQ(list.AddWithData(P(10), P(3)), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Generation(), g);
  EXPECT_EQ(V(list.GetData(0)), 1u);
  EXPECT_EQ(list.AddWithData(P(15), P(4)), 1);
  EXPECT_EQ(list.Generation(), g + 1);
  EXPECT_EQ(V(list.GetData(1)), 4u);
  EXPECT_EQ(list.Remove(P(15)), 1);
  EXPECT_EQ(list.Remove(P(15)), -1);
}

TEST(zkllSortedList, AnOwnedDataObjectThatIsNotAddedIsDestroyed) {
  int destroyed = 0;
  {
    TIntSortedList list(0, true, true);
    list.AddWithData(P(10), new TCounted(&destroyed));
    EXPECT_EQ(list.AddWithData(P(10), new TCounted(&destroyed)), 0);
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(zkllSortedList, TheBaseComparesPointerValuesAsUnsignedNumbers) {
  TzkSortedList list;
  const uintptr_t high = ~uintptr_t{0} - 1;  // negative as a signed number
  list.Add(P(high));
  list.Add(P(5));
  list.Add(P(1));
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 5, high}));
}

// ---- Fast string lists ----------------------------------------------------------------

std::vector<std::string> Strings(const TzkFastStringList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

TEST(zkllFastStringList, CaseSensitiveOrderIsByteOrderWithPrefixesFirst) {
  TzkFastStringListCS list(dupIgnore);
  for (const char* s : {"abc", "ABC", "ab", "\xE9", "z", "_", "abcd", ""}) list.Add(s);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"", "ABC", "_", "ab", "abc", "abcd", "z", "\xE9"}));
  EXPECT_EQ(list.IndexOf("ABC"), 1);
  EXPECT_EQ(list.IndexOf("Abc"), -1);
  EXPECT_TRUE(list.CaseSensitive());
}

TEST(zkllFastStringList, CaseInsensitiveFoldsOnlyAToZUpward) {
  TzkFastStringListIC list(dupIgnore);
  EXPECT_EQ(list.Add("abc"), 0);
  EXPECT_EQ(list.Add("ABC"), 0);  // the same place: not added
  EXPECT_EQ(list.Count(), 1);
  // Folding up puts "_" (0x5F) after the letters; folding down would not.
  for (const char* s : {"_x", "Bx", "\xE9", "\xC9"}) list.Add(s);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"abc", "Bx", "_x", "\xC9", "\xE9"}));
  EXPECT_EQ(list.IndexOf("BX"), 1);
  EXPECT_EQ(list.IndexOf("\xE9"), 4);  // no folding beyond ASCII
  EXPECT_EQ(list.CompareStrings("a", "B"), -1);
  EXPECT_EQ(list.CompareStrings("ab", "AB"), 0);
}

TEST(zkllFastStringList, DuplicatesModesAndObjects) {
  TzkFastStringListIC refusing(dupError);
  refusing.AddObject("key", P(1));
  ExpectRaises<EStringListError>([&] { refusing.Add("KEY"); }, "String list does not allow duplicates");
  EXPECT_EQ(V(refusing.Objects(0)), 1u);

  TzkFastStringListCS accepting(dupAccept);
  accepting.AddObject("b", P(1));
  accepting.AddObject("a", P(2));
  accepting.AddObject("b", P(3));
  EXPECT_EQ(Strings(accepting), (std::vector<std::string>{"a", "b", "b"}));
  int32_t index;
  EXPECT_TRUE(accepting.Find("b", index));
  EXPECT_EQ(index, 1);  // the first of the equal strings
  accepting.Delete(0);
  EXPECT_EQ(accepting.Count(), 2);
  ExpectRaises<EStringListError>([&] { accepting.Get(2); }, "List index out of bounds (2)");
  ExpectRaises<EStringListError>([&] { accepting.Objects(-1); }, "List index out of bounds (-1)");

  TzkFastStringListCS switching(dupAccept);
  for (const char* s : {"b", "A", "a", "B"}) switching.Add(s);
  switching.SetCaseSensitive(false);
  EXPECT_EQ(switching.CompareStrings(switching[0], switching[1]), 0);
  EXPECT_EQ(switching.CompareStrings(switching[2], switching[3]), 0);
  EXPECT_EQ(switching.IndexOf("B"), 2);
}

}  // namespace

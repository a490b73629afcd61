// Record counts of the table cursor: what each mode counts with and without
// an index, a range and filters, quick or by iteration, and the counts
// that need no task.
#include <gtest/gtest.h>

#include <cstring>

#include "zksrServerTableCursorCounts.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrServerTaskThread.h"

namespace {

class RecordCount : public TableCursorTest {
 protected:
  static constexpr int32_t kRecords = 40;

  // IDs 1 to 40 inserted in descending order, so physical and index order
  // differ.
  TzkServerTableCursor& Populated() {
    TzkServerTableCursor& c = OpenCursor(MakeTable("Counted", *Dictionary()));
    for (int32_t id = kRecords; id >= 1; --id) {
      TRecord r = Record(c, id, Tag("N", id % 4));
      EXPECT_EQ(0, c.Insert(false, r.data())) << Parked();
    }
    idOffset_ = c.Fields().GetField(0)->GetOffset();
    return c;
  }

  static bool EvenIds(void* data, const void* record) {
    int32_t id = 0;
    std::memcpy(&id, static_cast<const uint8_t*>(record) + *static_cast<const int32_t*>(data), 4);
    return (id & 1) == 0;
  }
  static bool NoKeys(void*, const void*) { return false; }

  // The current record's ID (kNull when there is none).
  int32_t CurrentId(TzkServerTableCursor& c) {
    TRecord r = Empty(c);
    return c.GetRecord(false, r.data()) == 0 ? Id(c, r) : kNull;
  }

  int32_t idOffset_ = 0;
};

enum class TFilter { None, EvenRecords, NoKeys };

// One row per cursor state; the expected count for modes 0 to 4.
TEST_F(RecordCount, EachModeCountsWhatItsRuleSays) {
  struct Case {
    const char* index;  // "" physical order
    bool range;         // IDs 11 to 30 (20 keys)
    TFilter filter;     // even IDs pass (20 records; 10 inside the range)
    bool quick;
    uint32_t counts[5];
  };
  const Case cases[] = {
      {"", false, TFilter::None, false, {40, 40, 40, 40, 40}},
      {"", false, TFilter::EvenRecords, false, {40, 40, 40, 20, 20}},
      {"", false, TFilter::EvenRecords, true, {40, 40, 40, 20, 20}},
      {"ByID", false, TFilter::None, false, {40, 40, 40, 40, 40}},
      {"ByID", true, TFilter::None, false, {40, 40, 20, 20, 20}},
      {"ByID", true, TFilter::None, true, {40, 40, 20, 20, 20}},
      {"ByID", false, TFilter::EvenRecords, false, {40, 40, 40, 20, 20}},
      // quick ignores the filters: keys inside the range (here all)
      {"ByID", false, TFilter::EvenRecords, true, {40, 40, 40, 40, 40}},
      {"ByID", true, TFilter::EvenRecords, false, {40, 40, 20, 10, 10}},
      {"ByID", true, TFilter::EvenRecords, true, {40, 40, 20, 20, 20}},
      // a key filter counts as a filter; mode 2 takes both chains off
      {"ByID", true, TFilter::NoKeys, false, {40, 40, 20, 0, 0}},
      {"ByName", false, TFilter::EvenRecords, false, {40, 40, 40, 20, 20}},
  };
  TzkServerTableCursor& c = Populated();
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.index << " range " << k.range << " filter " << static_cast<int>(k.filter)
                                    << " quick " << k.quick);
    ASSERT_EQ(0, c.SwitchToIndex(k.index, *k.index ? 0 : -1, false));  // drops the range
    if (k.range) {
      TRecord low = Record(c, 11, "");
      TRecord high = Record(c, 30, "");
      ASSERT_EQ(0, c.SetRange({0, 0, true, low.data(), false}, {0, 0, true, high.data(), false}));
    }
    uint32_t handle = 0;
    if (k.filter == TFilter::EvenRecords) {
      ASSERT_EQ(0, c.AddCallbackFilter(&idOffset_, &EvenIds, handle));
      ASSERT_EQ(0, c.ActivateFilter(handle));
    }
    if (k.filter == TFilter::NoKeys) {
      ASSERT_EQ(0, c.AddCallbackKeyFilter(nullptr, &NoKeys, handle));
      ASSERT_EQ(0, c.ActivateKeyFilter(handle));
    }
    // A count leaves the cursor where it was, its filters in place.
    ASSERT_EQ(0, c.SetToBegin());
    TRecord r = Empty(c);
    const bool onRecord = c.Next(false, r.data()) == 0;
    const int32_t before = onRecord ? Id(c, r) : kNull;
    for (int32_t mode = 0; mode <= 4; ++mode) {
      uint32_t count = 12345;
      ASSERT_EQ(0, c.GetRecordCountEx(mode, count, k.quick)) << "mode " << mode << " " << Parked();
      EXPECT_EQ(k.counts[mode], count) << "mode " << mode;
      EXPECT_EQ(before, onRecord ? CurrentId(c) : kNull) << "mode " << mode;
    }
    uint32_t publicCount = 0;
    ASSERT_EQ(0, c.GetRecordCount(publicCount, k.quick));  // mode 4
    EXPECT_EQ(k.counts[4], publicCount);
    EXPECT_EQ(k.filter == TFilter::EvenRecords, c.HasActiveRecordFilter());
    EXPECT_EQ(k.filter == TFilter::NoKeys, c.HasActiveKeyFilter());
    (void)c.RemoveFilter(0);
    (void)c.RemoveKeyFilter(0);
    ASSERT_EQ(0, c.ResetRange());
  }
}

TEST_F(RecordCount, AnEmptyRangeAndAnEmptyTableCountZero) {
  TzkServerTableCursor& c = Populated();
  ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false));
  TRecord low = Record(c, 100, "");
  TRecord high = Record(c, 200, "");
  ASSERT_EQ(0, c.SetRange({0, 0, true, low.data(), false}, {0, 0, true, high.data(), false}));
  for (bool quick : {false, true}) {
    uint32_t count = 7;
    ASSERT_EQ(0, c.GetRecordCountEx(3, count, quick));
    EXPECT_EQ(0u, count) << quick;
  }
  TzkServerTableCursor& empty = OpenCursor(MakeTable("Empty", *Dictionary()));
  uint32_t handle = 0;
  ASSERT_EQ(0, empty.AddCallbackFilter(&idOffset_, &EvenIds, handle));
  ASSERT_EQ(0, empty.ActivateFilter(handle));
  uint32_t count = 7;
  ASSERT_EQ(0, empty.GetRecordCountEx(4, count, false));
  EXPECT_EQ(0u, count);
}

// Counts that need no walk come back as finished tasks, with no thread.
TEST_F(RecordCount, ACheapAsynchronousCountComesBackFinished) {
  struct Case {
    const char* index;
    bool range;
    bool filter;
    int32_t mode;
    uint32_t total;
  };
  const Case cases[] = {
      {"ByID", true, true, 1, 40},   // all keys of the index, whatever range and filter
      {"ByID", true, true, 0, 40},
      {"ByID", false, false, 4, 40},
      {"", false, true, 2, 40},      // physical order: filters count from mode 3 on
      {"", false, false, 4, 40},
  };
  TzkServerTableCursor& c = Populated();
  const int32_t threads = TzkServerTaskThread::LiveCount();
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.index << " mode " << k.mode);
    ASSERT_EQ(0, c.SwitchToIndex(k.index, *k.index ? 0 : -1, false));
    if (k.range) {
      TRecord low = Record(c, 11, "");
      ASSERT_EQ(0, c.SetRange({0, 0, true, low.data(), false}, {0, 0, true, low.data(), false}));
    }
    uint32_t handle = 0;
    if (k.filter) {
      ASSERT_EQ(0, c.AddCallbackFilter(&idOffset_, &EvenIds, handle));
      ASSERT_EQ(0, c.ActivateFilter(handle));
    }
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    ASSERT_EQ(0, c.RecordCountAsync(k.mode, task));
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(threads, TzkServerTaskThread::LiveCount());
    bool finished = false;
    TzkTaskStatus status;
    ASSERT_EQ(0, task->GetStatus(finished, status));
    EXPECT_TRUE(finished);
    EXPECT_EQ(k.total, status.totalCount);
    EXPECT_EQ(k.total, status.doneCount);
    EXPECT_EQ(100, status.percent);
    EXPECT_EQ(0u, status.errorCode);
    EXPECT_EQ(nullptr, c.RecordCountTask());
    (void)c.RemoveFilter(0);
    ASSERT_EQ(0, c.ResetRange());
  }
}

}  // namespace

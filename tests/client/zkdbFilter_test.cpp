// Dataset filters and searches on a real engine cursor: the Filter text and
// OnFilterRecord together, Filtered and FilterResync, filter time-outs on
// the injected clock, FindFirst/FindNext, Locate and Lookup.
#include <gtest/gtest.h>

#include "zkdbDatasetTestUtils.h"
#include "zkllClock.h"

namespace {

uint64_t gTick = 0;
uint64_t FakeTick() { return gTick; }

class DatasetFilterTest : public DatasetTest {
 protected:
  static std::string Ids(TDataSet& d) {
    std::string out;
    for (const std::string& v : WalkFromFirst(d)) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  static std::string Current(TDataSet& d) { return d.FieldByName("ID")->AsString(); }
};

TEST_F(DatasetFilterTest, FilterTextAndCallbackFilterTogether) {
  MakePeople();
  TzkTable& t = Table("People");
  // Registered at open, both: the callback's registration must not remove
  // the expression filter registered before it.
  t.SetFilterText("City = 'Oslo'");
  t.SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName("Name")->AsString() != "eve"; });
  t.Open();
  EXPECT_EQ("1,2,3,4,5", Ids(t));  // not Filtered yet
  t.SetFiltered(true);
  EXPECT_EQ("3,4", Ids(t));
  // Changed while open: each replaces only its own filter.
  t.SetFilterText("City = 'Bergen'");
  EXPECT_EQ("1,2", Ids(t));
  t.SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName("ID")->AsInteger() != 1; });
  EXPECT_EQ("2", Ids(t));
  t.SetOnFilterRecord(nullptr);
  EXPECT_EQ("1,2", Ids(t));
  t.SetFilterText("");
  EXPECT_EQ("1,2,3,4,5", Ids(t));
  // Reopened: registered again from the properties.
  t.SetFilterText("ID > 3");
  t.Close();
  t.Open();
  EXPECT_EQ("4,5", Ids(t));
  t.SetFiltered(false);
  EXPECT_EQ("1,2,3,4,5", Ids(t));
}

TEST_F(DatasetFilterTest, FilterTypesAndRefusedTexts) {
  MakePeople();
  TzkTable& t = Table("People");
  t.SetFiltered(true);
  t.Open();
  EXPECT_EQ("1,2,3,4,5", Ids(t));  // Filtered with nothing to filter
  t.SetFilterText("ID < 3");
  EXPECT_EQ("1,2", Ids(t));
  // A refused text raises; the previous filter is gone already.
  EXPECT_THROW(t.SetFilterText("ID < "), EDatabaseError);
  EXPECT_EQ("1,2,3,4,5", Ids(t));
  EXPECT_EQ("ID < 3", t.Filter());
  // Case-insensitive names, exact text comparison: the new text applies.
  t.SetFilterText("id < 3");
  EXPECT_EQ("1,2", Ids(t));
  t.SetFilterOptions(foCaseInsensitive);
  t.SetFilterText("Name = 'ALICE'");
  EXPECT_EQ("1", Ids(t));
  // An SQL condition needs the SQL engine, which this engine has not
  // installed: the filter cannot be made (12289), and is not left half set.
  const int code = CodeOf([&] { t.SetFilterType(ftSqlWhere); });
  EXPECT_EQ(zkErrNotSupported, code);
  EXPECT_EQ(ftSqlWhere, t.FilterType());
}

TEST_F(DatasetFilterTest, FilterResyncFalseKeepsThePosition) {
  MakePeople();
  TzkTable& t = Table("People");
  t.SetFilterText("ID <> 2");
  t.Open();
  t.Next();
  ASSERT_EQ("2", Current(t));
  int scrolls = 0;
  t.AfterScroll = [&](TDataSet*) { ++scrolls; };
  t.SetFilterResync(false);
  t.SetFiltered(true);
  EXPECT_EQ("2", Current(t));
  EXPECT_EQ(0, scrolls);
  t.SetFiltered(false);
  EXPECT_EQ("2", Current(t));
  // With FilterResync the dataset goes to the first record that passes.
  t.SetFilterResync(true);
  t.Last();
  t.SetFiltered(true);
  EXPECT_EQ("1", Current(t));
  t.Next();
  EXPECT_EQ("3", Current(t));
}

TEST_F(DatasetFilterTest, AHandlerExceptionReachesTheReader) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  t.SetFiltered(true);
  bool fail = false;
  t.SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    if (fail && d->FieldByName("ID")->AsInteger() == 3) throw std::runtime_error("handler failed");
    accept = true;
  });
  fail = true;
  EXPECT_EQ("handler failed", MessageOf([&] { Ids(t); }));
  fail = false;
  EXPECT_EQ("1,2,3,4,5", Ids(t));
}

TEST_F(DatasetFilterTest, FilterTimeOutRetriedUnlessCancelled) {
  MakePeople();
  TzkTable& t = Table("People");
  t.SetFilterTimeout(2);
  t.Open();
  t.SetFiltered(true);
  const TzkTickSource old = zkSetTickSourceForTesting(&FakeTick);
  struct TRestore {
    TzkTickSource s;
    ~TRestore() { zkSetTickSourceForTesting(s); }
  } restore{old};
  // A slow callback: each evaluation takes a tick; only ID 5 passes, so
  // the engine times out (after 2 ticks) before it gets there.
  int evaluations = 0;
  t.SetFilterResync(false);
  t.SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    ++evaluations;
    ++gTick;
    accept = d->FieldByName("ID")->AsInteger() == 5;
  });
  int asked = 0;
  t.OnServerFilterTimeout = [&](TzkDataset*, bool& cancel) {
    ++asked;
    cancel = false;
  };
  t.First();
  EXPECT_EQ("5", Current(t));
  EXPECT_GE(asked, 1);
  // Cancelled: the read ends with 15444.
  t.OnServerFilterTimeout = [&](TzkDataset*, bool& cancel) { cancel = true; };
  EXPECT_EQ(zkErrFilterTimeout, CodeOf([&] { t.First(); }));
  // Without a handler reading simply goes on.
  t.OnServerFilterTimeout = nullptr;
  t.First();
  EXPECT_EQ("5", Current(t));
  EXPECT_GT(evaluations, 5);
}

TEST_F(DatasetFilterTest, FindFirstAndNextUseTheFiltersWhileNotFiltered) {
  MakePeople();
  TzkTable& t = Table("People");
  t.SetFilterText("City = 'Oslo'");
  t.Open();
  ASSERT_FALSE(t.Filtered());
  EXPECT_TRUE(t.FindFirst());
  EXPECT_EQ("3", Current(t));
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ("4", Current(t));
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ("5", Current(t));
  int scrolls = 0;
  t.AfterScroll = [&](TDataSet*) { ++scrolls; };
  EXPECT_FALSE(t.FindNext());
  EXPECT_EQ("5", Current(t));
  EXPECT_EQ(0, scrolls);
  // The filters are inactive again afterwards.
  EXPECT_EQ("1,2,3,4,5", Ids(t));
  // Backwards under FlipOrder the engine walks forward.
  t.SetFlipOrder(true);
  EXPECT_TRUE(t.FindRecord(true, false));
  EXPECT_EQ("3", Current(t));
}

TEST_F(DatasetFilterTest, LocateAndLookup) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  t.Next();
  ASSERT_EQ("2", Current(t));
  int scrolls = 0;
  t.AfterScroll = [&](TDataSet*) { ++scrolls; };
  // Not found: no move, no after-scroll.
  EXPECT_FALSE(t.Locate("Name", TzkVariant::FromString("zed"), 0));
  EXPECT_EQ("2", Current(t));
  EXPECT_EQ(0, scrolls);
  EXPECT_TRUE(t.Locate("City;Name", TzkVariant::FromArray({TzkVariant::FromString("Oslo"), TzkVariant::FromString("da")}),
                       loCaseInsensitive | loPartialKey));
  EXPECT_EQ("4", Current(t));
  EXPECT_EQ(1, scrolls);
  // The dataset browses on from the record found.
  t.Next();
  EXPECT_EQ("5", Current(t));
  scrolls = 0;
  // Lookup answers the values and leaves the record alone.
  EXPECT_EQ("carol", t.Lookup("ID", TzkVariant::FromInteger(3), "Name").AsAnsiString());
  const TzkVariant both = t.Lookup("Name", TzkVariant::FromString("bob"), "ID;City");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(2, both.Items()[0].AsInteger());
  EXPECT_EQ("Bergen", both.Items()[1].AsAnsiString());
  EXPECT_TRUE(t.Lookup("ID", TzkVariant::FromInteger(9), "Name").IsNull());
  EXPECT_EQ("5", Current(t));
  EXPECT_EQ(0, scrolls);
  t.Prior();
  EXPECT_EQ("4", Current(t));
}

TEST_F(DatasetFilterTest, LocateThroughAnIndexOfTheFields) {
  MakePeople();
  TzkTable& t = Table("People");  // on ByID
  t.Open();
  // "ByName" ignores case: a case-insensitive search on Name goes through a
  // read-only clone on it and moves the table, which keeps its own order.
  EXPECT_TRUE(t.Locate("Name", TzkVariant::FromString("DAVE"), loCaseInsensitive));
  EXPECT_EQ("4", Current(t));
  t.Next();
  EXPECT_EQ("5", Current(t));
  EXPECT_TRUE(t.Locate("name", TzkVariant::FromString("Ca"), loCaseInsensitive | loPartialKey));
  EXPECT_EQ("3", Current(t));
  EXPECT_FALSE(t.Locate("Name", TzkVariant::FromString("zed"), loCaseInsensitive));
  EXPECT_EQ("3", Current(t));
  // The dataset's own index: a key search on its cursor.
  EXPECT_TRUE(t.Locate("ID", TzkVariant::FromInteger(2), 0));
  EXPECT_EQ("2", Current(t));
  EXPECT_EQ("eve", t.Lookup("ID", TzkVariant::FromInteger(5), "Name").AsAnsiString());
  // Lookup compares exactly.
  EXPECT_EQ(4, t.Lookup("Name", TzkVariant::FromString("Dave"), "ID").AsInteger());
  EXPECT_TRUE(t.Lookup("Name", TzkVariant::FromString("dave"), "ID").IsNull());
  EXPECT_EQ("2", Current(t));
  // Records added after the clone was made are found through it.
  t.Append();
  t.FieldByName("ID")->SetAsInteger(6);
  t.FieldByName("Name")->SetAsString("frank");
  t.Post();
  t.First();
  EXPECT_TRUE(t.Locate("Name", TzkVariant::FromString("FRANK"), loCaseInsensitive));
  EXPECT_EQ("6", Current(t));
  // Under a range no clone is used: the search stays inside the range.
  t.SetRange({TzkVariant::FromInteger(1)}, {TzkVariant::FromInteger(3)});
  EXPECT_FALSE(t.Locate("Name", TzkVariant::FromString("dave"), loCaseInsensitive));
  EXPECT_TRUE(t.Locate("Name", TzkVariant::FromString("BOB"), loCaseInsensitive));
  EXPECT_EQ("2", Current(t));
}

}  // namespace

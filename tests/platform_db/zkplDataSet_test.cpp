/*
 * Drives an in-memory dataset through opening, scrolling, editing, bookmarks, sorting and
 * master/detail linking, and compares what data links, fields and event handlers see along the
 * way. The dataset tests share a fixture with one closed dataset and a data source attached to it;
 * a test typically hooks a recording link to that source, appends rows numbered from 1, moves or
 * edits, and reads the IDs back through the link's buffers. Handlers often capture locals by
 * reference although the fixture's dataset outlives the test body, so a handler that could fire
 * during teardown has to be made harmless before the body ends. The definition list tests at the
 * end need no dataset.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zkplDB.h"
#include "zkplMemDataSet.h"

namespace {

// Label("R", 2) gives "R2". The open and close test passes a dataset state instead of a row
// number, so its trace shows the state's numeric value.
std::string Label(const char* prefix, int n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

// A link that shows `rows` buffers, as a grid does, and records what it
// hears.
class TGridLink : public TDataLink {
 public:
  // The dataset sizes its buffer list by the links attached to it, so this count decides how many
  // rows a test can see at once.
  explicit TGridLink(int rows) { SetBufferCount(rows); }
  int changes = 0;
  // One entry per scroll notification. A distance of 1 means the window went one record forward,
  // so a grid would move its rows up by one.
  std::vector<int> scrolls;
  int activeChanges = 0;
  // Borrowed and optional: null records nothing, and a vector set here has to stay alive as long
  // as the link can be notified.
  std::vector<std::string>* trace = nullptr;

 protected:
  void DataSetChanged() override { ++changes; }
  void DataSetScrolled(int distance) override { scrolls.push_back(distance); }
  void ActiveChanged() override { ++activeChanges; }
  // Writes to the same vector as the dataset's event handlers, which lets a test check the order
  // between a link notification and the events around it.
  void EditingChanged() override {
    if (trace) trace->push_back(Editing() ? "link:editing" : "link:browsing");
  }
};

// The dataset is left closed, so a test can attach links, add persistent fields or set handlers
// before anything is opened.
class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = TComponent::Create<TzkMemDataSet>();
    ds->SetName("Mem1");
    // The last argument makes ID required, so a row cannot be posted until ID has a value. NAME
    // holds at most six characters.
    ds->FieldDefs().Add("ID", ftInteger, 0, true);
    ds->FieldDefs().Add("NAME", ftString, 6);
    ds->FieldDefs().Add("FLAG", ftBoolean);
    source = TComponent::Create<TDataSource>();
    source->SetName("Source1");
    source->SetDataSet(ds.get());
  }

  // Opens the dataset if needed and appends without removing rows, numbering from 1 again: Fill(1)
  // followed by Fill(3) leaves 1, 1, 2, 3. FLAG is not touched, so this also works on a set
  // defined without it.
  void Fill(int rows) {
    if (!ds->Active()) ds->Open();
    for (int i = 1; i <= rows; ++i) {
      ds->Append();
      ds->FieldByName("ID")->SetAsInteger(i);
      ds->FieldByName("NAME")->SetAsString(Label("R", i));
      ds->Post();
    }
    // Appending leaves the last new row current; the tests count their moves from the first one.
    ds->First();
  }

  int Id() { return ds->FieldByName("ID")->AsInteger(); }

  // The ID of each row the link shows, read as a grid reads them.
  std::vector<int> Rows(TDataLink& link) {
    std::vector<int> ids;
    // The link's position has to be put back after the loop, because later checks of ActiveRecord
    // and of the current ID depend on it.
    const int saved = link.ActiveRecord();
    for (int i = 0; i < link.RecordCount(); ++i) {
      // Fields read the buffer the link points at, so stepping this index lets Id() read other
      // rows while the dataset's own cursor stays where it is.
      link.SetActiveRecord(i);
      ids.push_back(Id());
    }
    link.SetActiveRecord(saved);
    return ids;
  }

  // Every ID from the first record on.
  std::vector<int> All() {
    std::vector<int> ids;
    // Moves the real cursor and leaves it past the last row with Eof set, so a caller that needs a
    // position has to move again. On an empty set Eof is true at once and the result is empty.
    for (ds->First(); !ds->Eof(); ds->Next()) ids.push_back(Id());
    return ids;
  }

  // Declared before the source and therefore destroyed after it, so the source lets go of a
  // dataset that still exists.
  TzkComponentPtr<TzkMemDataSet> ds;
  TzkComponentPtr<TDataSource> source;
};

using V = std::vector<int>;

// Follows a window of three buffers over ten rows. Inside the window a move changes just the
// active index; past an edge the window shifts as far as needed, leaving the target in the last
// buffer going forward and in the first going back.
TEST_F(DataSetTest, ScrollingWithAThreeRowLinkKeepsEachRowInItsBuffer) {
  TGridLink grid(3);
  grid.SetDataSource(source.get());
  Fill(10);
  ASSERT_EQ(ds->BufferCount(), 3);
  EXPECT_EQ(Rows(grid), (V{1, 2, 3}));
  EXPECT_EQ(grid.ActiveRecord(), 0);

  ds->Next();
  ds->Next();
  EXPECT_EQ(Rows(grid), (V{1, 2, 3}));
  EXPECT_EQ(grid.ActiveRecord(), 2);
  ds->Next();  // past the last buffer: the ring rotates by one
  EXPECT_EQ(Rows(grid), (V{2, 3, 4}));
  EXPECT_EQ(grid.ActiveRecord(), 2);
  EXPECT_EQ(grid.scrolls.back(), 1);  // the grid moves its rows up by one
  EXPECT_EQ(grid.FirstRecord(), 0);

  // Three forward from 4, which is already in the last buffer, slides the window from 2, 3, 4 to
  // 5, 6, 7. The result is the distance really moved.
  EXPECT_EQ(ds->MoveBy(3), 3);
  EXPECT_EQ(Rows(grid), (V{5, 6, 7}));
  EXPECT_EQ(Id(), 7);

  // Four back from 7: two steps reach 5 inside the window, and the other two shift it to 3, 4, 5
  // with the target in front.
  EXPECT_EQ(ds->MoveBy(-4), -4);
  EXPECT_EQ(Rows(grid), (V{3, 4, 5}));
  EXPECT_EQ(grid.ActiveRecord(), 0);
  EXPECT_EQ(Id(), 3);

  // The last record goes in the last buffer and the others are filled backwards from it, so the
  // window is full instead of showing 10 alone.
  ds->Last();
  EXPECT_EQ(Rows(grid), (V{8, 9, 10}));
  EXPECT_EQ(grid.ActiveRecord(), 2);
  EXPECT_TRUE(ds->Eof());

  // Centred resync puts the record in the middle row; plain resync keeps
  // the active row.
  ds->SetRecNo(5);
  EXPECT_EQ(Rows(grid), (V{4, 5, 6}));
  EXPECT_EQ(grid.ActiveRecord(), 1);
  // Puts 6 in the last buffer, so the two kinds of resync can be told apart: the plain one keeps
  // 4, 5, 6, where a centred one would show 5, 6, 7.
  ds->Next();
  ds->Resync(0);
  EXPECT_EQ(Rows(grid), (V{4, 5, 6}));
  EXPECT_EQ(grid.ActiveRecord(), 2);
  // The exact resync starts from the record under the cursor, so the cursor is first brought to
  // the active record; otherwise it could stand on another row read while filling buffers.
  ds->UpdateCursorPos();
  ds->Resync(rmExact);
  EXPECT_EQ(Id(), 6);

  // Near the start a centred resync fills forward.
  ds->SetRecNo(1);
  EXPECT_EQ(Rows(grid), (V{1, 2, 3}));
  EXPECT_EQ(grid.ActiveRecord(), 0);
}

// Links come, go and change size while the dataset is open. The buffer list is resized each time,
// and the active record has to stay 6 throughout.
TEST_F(DataSetTest, BufferListFollowsTheLargestLinkAndKeepsTheActiveRecord) {
  TGridLink grid(3);
  grid.SetDataSource(source.get());
  Fill(10);
  // Five forward from 1 leaves 6 in the last of the three buffers, with 4 and 5 before it.
  ds->MoveBy(5);
  EXPECT_EQ(Id(), 6);
  EXPECT_EQ(Rows(grid), (V{4, 5, 6}));
  {
    TGridLink big(5);
    // Growing to five buffers keeps 4, 5, 6 where they are and reads 7 and 8 into the new ones.
    big.SetDataSource(source.get());
    EXPECT_EQ(ds->BufferCount(), 5);
    EXPECT_EQ(Id(), 6);
    EXPECT_EQ(Rows(big), (V{4, 5, 6, 7, 8}));
    // The smaller view still holds the active record.
    EXPECT_EQ(grid.ActiveRecord() + grid.FirstRecord(), ds->ActiveRecord());
    EXPECT_EQ(Rows(grid).size(), 3u);
    // Whichever three of the five buffers the smaller link shows, its active index has to lead to
    // 6.
    EXPECT_EQ(Rows(grid)[static_cast<size_t>(grid.ActiveRecord())], 6);
  }
  // The five-row link was destroyed at the end of the block, so the list shrinks back to what the
  // remaining link needs.
  EXPECT_EQ(ds->BufferCount(), 3);
  EXPECT_EQ(Id(), 6);
  // With a single buffer no neighbour is kept in memory, so each move has to read a new record: 6,
  // 7, back to 6, then 5.
  grid.SetBufferCount(1);
  EXPECT_EQ(ds->BufferCount(), 1);
  EXPECT_EQ(Id(), 6);
  ds->Next();
  EXPECT_EQ(Id(), 7);
  ds->Prior();
  ds->Prior();
  EXPECT_EQ(Id(), 5);
}

// Bof and Eof mean that a move was stopped by an end, or that First or Last was called; merely
// standing on the first or last row does not set them. An empty set reports both.
TEST_F(DataSetTest, BofAndEofAtBothEndsAndOnAnEmptySet) {
  ds->Open();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->Bof());
  EXPECT_TRUE(ds->Eof());
  // With no rows to cross, both directions return 0 instead of raising an error.
  EXPECT_EQ(ds->MoveBy(1), 0);
  EXPECT_EQ(ds->MoveBy(-1), 0);
  ds->Last();
  EXPECT_TRUE(ds->Bof() && ds->Eof());
  // Without a current record the bookmark is empty and the fields read as null, so callers can ask
  // without checking for rows first.
  EXPECT_TRUE(ds->GetBookmark().empty());
  EXPECT_TRUE(ds->FieldByName("ID")->IsNull());

  Fill(1);
  EXPECT_TRUE(ds->Bof());
  EXPECT_FALSE(ds->Eof());
  // The only row has no successor: it stays current, Eof turns on and Bof turns off.
  ds->Next();
  EXPECT_TRUE(ds->Eof());
  EXPECT_FALSE(ds->Bof());
  EXPECT_EQ(Id(), 1);

  Fill(3);  // 4 rows now
  EXPECT_EQ(All(), (V{1, 1, 2, 3}));
  ds->First();
  EXPECT_TRUE(ds->Bof());
  ds->Next();
  EXPECT_FALSE(ds->Bof());
  ds->Prior();
  EXPECT_FALSE(ds->Bof());  // moved onto the first row
  ds->Prior();
  EXPECT_TRUE(ds->Bof());  // tried to move before it
  ds->Last();
  EXPECT_TRUE(ds->Eof());
  EXPECT_FALSE(ds->Bof());
  EXPECT_EQ(ds->MoveBy(1), 0);
  // Only three rows lie before the fourth, so the distance is cut to -3, and running into the
  // start sets Bof. The move by 100 mirrors this at the other end.
  EXPECT_EQ(ds->MoveBy(-100), -3);
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(ds->MoveBy(100), 3);
  EXPECT_TRUE(ds->Eof());
}

// Dataset events, operation steps and link notifications all go into one vector, so each
// comparison fixes their order among one another as well as within each kind.
TEST_F(DataSetTest, EventOrderOfEditCancelPostInsertAndDelete) {
  std::vector<std::string> trace;
  // The name is captured as a pointer, so pass string literals or text that outlives the handler.
  // The vector is captured by reference.
  auto log = [&trace](const char* name) { return [&trace, name](TDataSet*) { trace.push_back(name); }; };
  // Runs before the handlers are set, so the appends leave nothing in the trace.
  Fill(3);
  TGridLink grid(3);
  grid.trace = &trace;
  grid.SetDataSource(source.get());
  ds->BeforeEdit = log("BeforeEdit");
  ds->AfterEdit = log("AfterEdit");
  ds->BeforePost = log("BeforePost");
  ds->AfterPost = log("AfterPost");
  ds->BeforeCancel = log("BeforeCancel");
  ds->AfterCancel = log("AfterCancel");
  ds->BeforeInsert = log("BeforeInsert");
  ds->AfterInsert = log("AfterInsert");
  ds->BeforeDelete = log("BeforeDelete");
  ds->AfterDelete = log("AfterDelete");
  ds->BeforeScroll = log("BeforeScroll");
  ds->AfterScroll = log("AfterScroll");
  ds->OnNewRecord = log("OnNewRecord");
  ds->OnOperation = [&trace](std::string_view op) { trace.push_back(std::string("op:").append(op)); };
  ds->FieldByName("NAME")->OnChange = [&trace](TField*) { trace.push_back("NAME changed"); };

  ds->Next();  // row 2
  // Drops the scroll events of the move to row 2.
  trace.clear();
  ds->Edit();
  ds->FieldByName("NAME")->SetAsString("X");
  EXPECT_TRUE(ds->Modified());
  ds->Cancel();
  // The operation step comes before the link hears of the new state, so a step that refuses can
  // still stop the change. The After event is last, when the link is already up to date.
  EXPECT_EQ(trace, (std::vector<std::string>{"BeforeEdit", "op:Edit", "link:editing", "AfterEdit", "NAME changed",
                                             "BeforeCancel", "op:Cancel", "link:browsing", "AfterCancel"}));
  // Cancel drops the edit buffer, so the stored name shows again.
  EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "R2");

  trace.clear();
  ds->Edit();
  ds->FieldByName("NAME")->SetAsString("Y");
  ds->Post();
  EXPECT_EQ(trace, (std::vector<std::string>{"BeforeEdit", "op:Edit", "link:editing", "AfterEdit", "NAME changed",
                                             "BeforePost", "op:Post", "link:browsing", "AfterPost"}));
  EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "Y");
  EXPECT_EQ(ds->State(), dsBrowse);

  trace.clear();
  ds->Insert();  // before row 2
  EXPECT_TRUE(ds->FieldByName("ID")->IsNull());
  ds->FieldByName("ID")->SetAsInteger(9);
  ds->Post();
  // Inserting makes another record current, hence the scroll events around it. OnNewRecord runs
  // once the dataset is already in insert state, which is why a handler can fill in defaults.
  // Setting ID leaves no entry because just NAME has a change handler here.
  EXPECT_EQ(trace, (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "op:Insert", "link:editing",
                                             "OnNewRecord", "AfterInsert", "AfterScroll", "BeforePost", "op:Post",
                                             "link:browsing", "AfterPost"}));
  EXPECT_EQ(Id(), 9);

  trace.clear();
  ds->Delete();
  // There is no link entry: a delete starts and ends in browse state, so the link's editing state
  // does not change.
  EXPECT_EQ(trace, (std::vector<std::string>{"BeforeDelete", "BeforeScroll", "op:Delete", "AfterDelete",
                                             "AfterScroll"}));
  EXPECT_EQ(Id(), 2);  // the following record
  ds->OnOperation = nullptr;
  EXPECT_EQ(All(), (V{1, 2, 3}));

  // Cancelling an insert returns to the record that was current.
  ds->First();
  ds->Next();
  ds->Insert();
  ds->Cancel();
  EXPECT_EQ(Id(), 2);
  // An abandoned append must not leave a blank row at the end either, which the full walk checks.
  ds->Append();
  ds->Cancel();
  EXPECT_EQ(All(), (V{1, 2, 3}));
}

// After a delete the link's window is filled again, from the rows that follow or, failing those,
// from the rows before. It gets shorter when fewer rows than buffers remain.
TEST_F(DataSetTest, DeletingShrinksTheRowsTheLinkShows) {
  TGridLink grid(3);
  grid.SetDataSource(source.get());
  Fill(4);
  ds->Last();
  EXPECT_EQ(Rows(grid), (V{2, 3, 4}));
  ds->Delete();  // the last record: the one before becomes current
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(Rows(grid), (V{1, 2, 3}));
  EXPECT_EQ(grid.ActiveRecord(), 2);
  // With 1, 2, 3 left, deleting the first brings 2 into its place. No fourth row exists to fill
  // the last buffer, so the link shows two rows.
  ds->First();
  ds->Delete();
  EXPECT_EQ(Rows(grid), (V{2, 3}));
  EXPECT_EQ(grid.ActiveRecord(), 0);
  ds->Delete();
  ds->Delete();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(grid.RecordCount(), 0);
  try {
    // An empty set has nothing to delete, and the call raises instead of doing nothing. The
    // dataset's name comes first in the message.
    ds->Delete();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Mem1: Cannot perform this operation on an empty dataset");
  }
}

// Insert puts the new row before the current one and Append puts it at the end, wherever the
// cursor stands. From 1, 2, 3 the steps give 1, 20, 2, 3, then 30 at the end, then 10 in front.
TEST_F(DataSetTest, InsertAndAppendPlaceTheNewRecord) {
  Fill(3);
  ds->Next();
  ds->Insert();
  ds->FieldByName("ID")->SetAsInteger(20);
  ds->Post();
  EXPECT_EQ(Id(), 20);
  ds->Append();
  ds->FieldByName("ID")->SetAsInteger(30);
  ds->Post();
  EXPECT_EQ(Id(), 30);
  ds->First();
  // On the first record there is no earlier row to place the new one after, so this checks the
  // very start of the list.
  ds->Insert();
  ds->FieldByName("ID")->SetAsInteger(10);
  ds->Post();
  EXPECT_EQ(All(), (V{10, 1, 20, 2, 3, 30}));
  // Edit on an empty set inserts.
  TzkComponentPtr<TzkMemDataSet> empty = TComponent::Create<TzkMemDataSet>();
  empty->FieldDefs().Add("ID", ftInteger);
  empty->Open();
  empty->Edit();
  EXPECT_EQ(empty->State(), dsInsert);
  empty->Cancel();
  EXPECT_TRUE(empty->IsEmpty());
}

// One way for a refused operation to end: daFail passes the original error on, daAbort raises
// EAbort instead, and daRetry runs the step again. At most one of the two flags is set; with
// neither, the call returns normally.
struct TErrorCase {
  const char* operation;
  TDataAction action;
  int failures;        // how often the step fails before it succeeds
  int expectedCalls;   // calls of the step
  bool raisesDatabase; // EDatabaseError reaches the caller
  bool raisesAbort;    // EAbort reaches the caller
};

// Each case runs on its own fresh fixture, so a refused step cannot affect the next case.
class DataSetErrorTest : public DataSetTest, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(DataSetErrorTest, ErrorEventFailsAbortsOrRetries) {
  const TErrorCase c = GetParam();
  Fill(3);
  ds->Next();
  int calls = 0;
  int events = 0;
  ds->OnOperation = [&](std::string_view op) {
    if (op != c.operation) return;
    // The count goes up before it is compared, so with 2 failures calls 1 and 2 throw and call 3
    // succeeds: three calls, two error events.
    if (++calls <= c.failures) throw EDatabaseError("refused");
  };
  TDataSetErrorEvent onError = [&](TDataSet* sender, EDatabaseError& e, TDataAction& action) {
    EXPECT_EQ(sender, ds.get());
    EXPECT_EQ(e.Message(), "refused");
    // The action has to be daFail again on every event, also on the second one of a retry after
    // the handler chose daRetry. A handler that leaves it alone therefore lets the error through.
    EXPECT_EQ(action, daFail);
    ++events;
    action = c.action;
  };
  ds->OnEditError = onError;
  ds->OnPostError = onError;
  ds->OnDeleteError = onError;

  const std::string op = c.operation;
  // Post needs an edit in progress. It is prepared outside `run`, and its own Edit step is not
  // counted because the operation name differs.
  if (op == "Post") {
    ds->Edit();
    ds->FieldByName("NAME")->SetAsString("P");
  }
  auto run = [&] {
    if (op == "Edit") ds->Edit();
    if (op == "Post") ds->Post();
    if (op == "Delete") ds->Delete();
  };
  if (c.raisesDatabase) {
    EXPECT_THROW(run(), EDatabaseError);
  } else if (c.raisesAbort) {
    EXPECT_THROW(run(), EAbort);
  } else {
    run();
  }
  EXPECT_EQ(calls, c.expectedCalls);
  // One event per failed call: min(2, 3) is 2 for the Edit retry, min(1, 1) is 1 where the first
  // failure ends it.
  EXPECT_EQ(events, std::min(c.failures, c.expectedCalls));
  const bool succeeded = !c.raisesDatabase && !c.raisesAbort;
  if (op == "Edit") {
    EXPECT_EQ(ds->State(), succeeded ? dsEdit : dsBrowse);
  }
  if (op == "Post") {
    // A refused post keeps the edit open with its values, so the caller can correct them and post
    // again, or cancel as here and get R2 back.
    EXPECT_EQ(ds->State(), succeeded ? dsBrowse : dsEdit);
    if (!succeeded) ds->Cancel();
    EXPECT_EQ(ds->FieldByName("NAME")->AsString(), succeeded ? "P" : "R2");
  }
  if (op == "Delete") {
    EXPECT_EQ(ds->RowCount(), succeeded ? 2 : 3);
  }
}

// Indexes the list with the enum's value, so the order has to match TDataAction. Test names must
// be unique and free of punctuation; the first case becomes EditFail.
std::string ErrorCaseName(const ::testing::TestParamInfo<TErrorCase>& info) {
  const char* actions[] = {"Fail", "Abort", "Retry"};
  return std::string(info.param.operation) + actions[info.param.action];
}

// Pairs each operation with each action. The retries fail once, twice and three times, so code
// that tries again just once would not pass.
INSTANTIATE_TEST_SUITE_P(Actions, DataSetErrorTest,
                         ::testing::Values(TErrorCase{"Edit", daFail, 1, 1, true, false},
                                           TErrorCase{"Edit", daAbort, 1, 1, false, true},
                                           TErrorCase{"Edit", daRetry, 2, 3, false, false},
                                           TErrorCase{"Post", daFail, 1, 1, true, false},
                                           TErrorCase{"Post", daAbort, 1, 1, false, true},
                                           TErrorCase{"Post", daRetry, 3, 4, false, false},
                                           TErrorCase{"Delete", daFail, 1, 1, true, false},
                                           TErrorCase{"Delete", daAbort, 1, 1, false, true},
                                           TErrorCase{"Delete", daRetry, 1, 2, false, false}),
                         ErrorCaseName);

TEST_F(DataSetTest, BookmarksRoundTrip) {
  TGridLink grid(3);
  grid.SetDataSource(source.get());
  Fill(8);
  ds->MoveBy(6);
  const TBookmark seven = ds->GetBookmark();
  // The caller holds the bookmark as a plain value of four bytes, and it stays usable while the
  // dataset moves elsewhere.
  ASSERT_EQ(seven.size(), 4u);
  ds->First();
  const TBookmark one = ds->GetBookmark();
  ds->GotoBookmark(seven);
  EXPECT_EQ(Id(), 7);
  // Going to a bookmark centres the record: 7 lands in the middle buffer between 6 and 8.
  EXPECT_EQ(Rows(grid), (V{6, 7, 8}));
  EXPECT_TRUE(ds->BookmarkValid(seven));
  // Comparison follows the order of the records; just the sign of the result counts.
  EXPECT_LT(ds->CompareBookmarks(one, seven), 0);
  EXPECT_GT(ds->CompareBookmarks(seven, one), 0);
  EXPECT_EQ(ds->CompareBookmarks(seven, seven), 0);
  EXPECT_EQ(ds->GetBookmarkStr(), std::string(seven.begin(), seven.end()));

  // A bookmark survives inserts before its record.
  ds->First();
  ds->Insert();
  ds->FieldByName("ID")->SetAsInteger(0);
  ds->Post();
  ds->GotoBookmark(seven);
  EXPECT_EQ(Id(), 7);
  // The row inserted in front moves this record from position 7 to 8, yet the bookmark still finds
  // it, so it identifies the record and not a position.
  EXPECT_EQ(ds->RecNo(), 8);
  EXPECT_EQ(ds->RecordCount(), 9);

  // Not available while inserting; gone after a delete.
  ds->Insert();
  EXPECT_TRUE(ds->GetBookmark().empty());
  ds->Cancel();
  // Returns to the bookmarked record after the cancelled insert, so the delete removes exactly
  // that one.
  ds->GotoBookmark(seven);
  ds->Delete();
  EXPECT_FALSE(ds->BookmarkValid(seven));
  try {
    // A bookmark whose record is gone raises an error instead of stopping at a neighbouring row.
    ds->GotoBookmark(seven);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Mem1: Record not found");
  }
  // The failed jump leaves the dataset usable, and bookmarks of other records keep working.
  ds->GotoBookmark(one);
  EXPECT_EQ(Id(), 1);
}

// The dataset switches its state while a calculation or filter handler runs, and has to switch it
// back when the handler throws as well as when it returns.
TEST_F(DataSetTest, TemporaryStatesAreRestoredOnEveryPath) {
  // Persistent fields: the data field ID found by name, and a calculated one.
  TField* id = TComponent::CreateOwned<TIntegerField>(*ds);
  id->SetFieldName("ID");
  TField* calc = TComponent::CreateOwned<TIntegerField>(*ds);
  calc->SetFieldName("TWICE");
  calc->SetFieldKind(fkCalculated);
  std::vector<TDataSetState> seen;
  bool failCalc = false;
  // The calculated field accepts a value here because the state is dsCalcFields; the same
  // assignment in browse state raises an error.
  ds->OnCalcFields = [&](TDataSet* d) {
    seen.push_back(d->State());
    if (failCalc) throw EDatabaseError("calc failed");
    // A freshly appended row is calculated before it has an ID, so null is skipped.
    if (!d->FieldByName("ID")->IsNull()) calc->SetAsInteger(2 * d->FieldByName("ID")->AsInteger());
  };
  ds->Open();
  for (int i = 1; i <= 3; ++i) {
    ds->Append();
    id->SetAsInteger(i);
    ds->Post();
  }
  ds->First();
  // Persistent fields replace the default ones: three columns are defined, but just the two fields
  // created here exist.
  EXPECT_EQ(ds->FieldCount(), 2);
  EXPECT_EQ(calc->AsInteger(), 2);
  EXPECT_EQ(ds->State(), dsBrowse);
  ASSERT_FALSE(seen.empty());
  for (TDataSetState s : seen) EXPECT_EQ(s, dsCalcFields);
  EXPECT_THROW(calc->SetAsInteger(5), EDatabaseError);  // browse: not editing

  failCalc = true;
  // Reading the next row calculates its fields, so the handler's error comes out of Next itself.
  EXPECT_THROW(ds->Next(), EDatabaseError);
  EXPECT_EQ(ds->State(), dsBrowse);
  // The calculation's buffer must be released along with its state, or later reads could still be
  // directed to it.
  EXPECT_EQ(ds->CalcBuffer(), nullptr);
  failCalc = false;

  // The filter runs in dsFilter, reading the candidate row.
  std::vector<TDataSetState> filterStates;
  bool failFilter = false;
  ds->SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    filterStates.push_back(d->State());
    if (failFilter) throw EDatabaseError("filter failed");
    accept = d->FieldByName("ID")->AsInteger() != 2;
  });
  ds->SetFiltered(true);
  EXPECT_EQ(All(), (V{1, 3}));
  ASSERT_FALSE(filterStates.empty());
  for (TDataSetState s : filterStates) EXPECT_EQ(s, dsFilter);
  // First has to run the filter to find the first accepted row, so the handler's error reaches the
  // caller.
  failFilter = true;
  EXPECT_THROW(ds->First(), EDatabaseError);
  EXPECT_EQ(ds->State(), dsBrowse);
  failFilter = false;
  ds->SetFiltered(false);

  // A failing OnNewRecord leaves insert state and shows the old record.
  ds->First();
  ds->Next();
  ds->OnNewRecord = [](TDataSet*) { throw EDatabaseError("no new record"); };
  EXPECT_THROW(ds->Insert(), EDatabaseError);
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(id->AsInteger(), 2);
  // The row begun by the failed insert is not kept.
  EXPECT_EQ(ds->RowCount(), 3);
}

// Works on a single row, opening and closing edits on it to check field sizes, conversions,
// validation and the several ways a write can be refused.
TEST_F(DataSetTest, FieldsKeepFixedBuffersAndCheckTheirValues) {
  Fill(1);
  // Field names are found without regard to case.
  TField* id = ds->FieldByName("id");
  TField* name = ds->FieldByName("NAME");
  TField* flag = ds->FieldByName("FLAG");
  EXPECT_EQ(id->DataSize(), 4);
  EXPECT_EQ(flag->DataSize(), 2);
  EXPECT_EQ(name->Size(), 6);
  // The buffer has one byte more than the size, for the terminator.
  EXPECT_EQ(name->DataSize(), 7);
  EXPECT_EQ(id->FieldNo(), 1);
  EXPECT_EQ(flag->FieldNo(), 3);
  EXPECT_EQ(name->FullName(), "NAME");
  EXPECT_EQ(id->DataSet(), ds.get());
  try {
    ds->FieldByName("NOPE");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'NOPE' not found");
  }
  EXPECT_EQ(ds->FindField("NOPE"), nullptr);

  ds->Edit();
  flag->SetAsBoolean(true);
  // True is stored as 16 bits that are all set, which reads as -1 and not 1; code that reads the
  // raw buffer must not test for 1.
  int16_t raw = 0;
  ASSERT_TRUE(flag->GetData(&raw));
  EXPECT_EQ(raw, -1);
  // Ten characters are cut to the six the field holds, without an error.
  name->SetAsString("ABCDEFGHIJ");
  char text[7];
  ASSERT_TRUE(name->GetData(text));
  EXPECT_EQ(std::string(text), "ABCDEF");
  // A boolean has no integer form. The line after shows that text must be a number as a whole:
  // "12x" is not read as 12.
  EXPECT_THROW(flag->AsInteger(), EDatabaseError);
  EXPECT_THROW(id->SetAsString("12x"), EDatabaseError);
  name->SetAsString("42");
  EXPECT_EQ(name->AsInteger(), 42);

  // OnValidate sees the value about to be written and may refuse it.
  std::vector<int> validated;
  id->OnValidate = [&](TField* f) {
    validated.push_back(f->AsInteger());
    if (f->AsInteger() < 0) throw EDatabaseError("negative");
  };
  id->SetAsInteger(5);
  // The handler sees -1 through the field and throws, so the stored 5 is kept. The trace shows
  // that the refused value did reach the handler.
  EXPECT_THROW(id->SetAsInteger(-1), EDatabaseError);
  EXPECT_EQ(validated, (V{5, -1}));
  EXPECT_EQ(id->AsInteger(), 5);
  id->OnValidate = nullptr;

  // Required and read-only fields.
  id->Clear();
  // Clearing a required field is allowed while editing; the check comes at Post. The refused post
  // leaves the edit open, so ID can be set and posted again.
  EXPECT_TRUE(id->IsNull());
  try {
    ds->Post();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'ID' must have a value");
  }
  id->SetAsInteger(1);
  ds->Post();
  EXPECT_TRUE(flag->AsBoolean());
  EXPECT_EQ(name->AsString(), "42");
  // A read-only field refuses its own writes while the dataset still enters edit state. A
  // read-only dataset, tried last, refuses Edit itself.
  name->SetReadOnly(true);
  ds->Edit();
  EXPECT_THROW(name->SetAsString("Z"), EDatabaseError);
  ds->Cancel();
  EXPECT_THROW(id->SetAsInteger(3), EDatabaseError);  // browse state
  EXPECT_THROW(id->SetFieldName("X"), EDatabaseError);  // open dataset

  ds->SetReadOnly(true);
  try {
    ds->Edit();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Mem1: Cannot modify a read-only dataset");
  }
}

// Disabling is counted, so notifications stay held back until EnableControls has been called as
// often as DisableControls.
TEST_F(DataSetTest, DisabledControlsHearOneChangeWhenEnabled) {
  TGridLink grid(3);
  grid.SetDataSource(source.get());
  Fill(6);
  // Opening and filling already notified the link, so later checks compare with these counts and
  // not with zero.
  const int changes = grid.changes;
  const size_t scrolls = grid.scrolls.size();
  ds->DisableControls();
  ds->DisableControls();
  ds->Next();
  ds->Next();
  ds->Next();
  ds->EnableControls();
  EXPECT_EQ(grid.changes, changes);
  EXPECT_EQ(grid.scrolls.size(), scrolls);
  ds->EnableControls();
  // Three moves are told as one general change and no scrolls; the link then reads its rows afresh
  // and finds 4, three on from 1.
  EXPECT_EQ(grid.changes, changes + 1);
  EXPECT_EQ(grid.scrolls.size(), scrolls);
  EXPECT_EQ(Rows(grid)[static_cast<size_t>(grid.ActiveRecord())], 4);
  // Nothing held back: nothing sent.
  ds->DisableControls();
  ds->EnableControls();
  EXPECT_EQ(grid.changes, changes + 1);
  // A state change while disabled is told on enabling.
  ds->DisableControls();
  ds->Close();
  // The dataset is closed already, but the link keeps its old view until notifications flow again.
  EXPECT_TRUE(grid.Active());
  ds->EnableControls();
  EXPECT_FALSE(grid.Active());
}

// A link is active when its source is enabled and the source's dataset is open. Each of the two is
// switched off and on separately.
TEST_F(DataSetTest, DataSourceAndLinksFollowTheDataSet) {
  TGridLink grid(2);
  grid.SetDataSource(source.get());
  EXPECT_FALSE(grid.Active());
  ds->Open();
  EXPECT_TRUE(grid.Active());
  EXPECT_EQ(source->State(), dsBrowse);
  source->SetEnabled(false);
  EXPECT_FALSE(grid.Active());
  source->SetEnabled(true);
  EXPECT_TRUE(grid.Active());
  Fill(2);
  // Editing through the link needs AutoEdit.
  source->SetAutoEdit(false);
  EXPECT_FALSE(grid.Edit());
  source->SetAutoEdit(true);
  // The result tells whether the dataset ended up in edit state; without AutoEdit the link may not
  // start an edit on its own.
  EXPECT_TRUE(grid.Edit());
  EXPECT_EQ(ds->State(), dsEdit);
  ds->Cancel();
  ds->Close();
  EXPECT_FALSE(grid.Active());
  EXPECT_EQ(source->State(), dsInactive);
  // Freeing the dataset leaves the source without one.
  ds.reset();
  EXPECT_EQ(source->DataSet(), nullptr);
  // The chain is cut at the freed end alone: the link keeps its source until that is freed too,
  // and then reads null instead of a dangling pointer.
  EXPECT_EQ(grid.DataSource(), source.get());
  source.reset();
  EXPECT_EQ(grid.DataSource(), nullptr);
}

TEST_F(DataSetTest, MasterLinkResolvesItsFieldsAndTellsChanges) {
  TzkComponentPtr<TzkMemDataSet> detail = TComponent::Create<TzkMemDataSet>();
  detail->FieldDefs().Add("ID", ftInteger);
  int changes = 0;
  int disables = 0;
  // The sender is the detail dataset that owns the link, not the master that moved.
  detail->MasterLink().OnMasterChange = [&](TComponent* sender) {
    EXPECT_EQ(sender, detail.get());
    ++changes;
  };
  detail->MasterLink().OnMasterDisable = [&](TComponent*) { ++disables; };
  // Names can be given before there is a master; they are resolved to fields when it opens. The
  // blank after the semicolon is ignored.
  detail->MasterLink().SetFieldNames("ID; FLAG");
  detail->SetMasterSource(source.get());
  EXPECT_EQ(detail->MasterLink().DetailDataSet(), detail.get());
  Fill(3);
  ASSERT_EQ(detail->MasterLink().Fields().size(), 2u);
  EXPECT_EQ(detail->MasterLink().Fields()[1], ds->FieldByName("FLAG"));
  // Opening, appending and returning to the first row notify several times; the exact number is
  // left open, and counting starts again from zero.
  EXPECT_GE(changes, 1);
  changes = 0;
  ds->Next();
  EXPECT_EQ(changes, 1);
  ds->Edit();  // a record change: the whole record
  EXPECT_EQ(changes, 2);
  ds->FieldByName("NAME")->SetAsString("N");  // not a master field
  EXPECT_EQ(changes, 2);
  ds->FieldByName("FLAG")->SetAsBoolean(true);
  EXPECT_EQ(changes, 3);
  ds->Cancel();
  const int before = disables;
  ds->Close();
  EXPECT_EQ(disables, before + 1);
  // The master's default fields are destroyed when it closes, so the link must not keep pointers
  // to them.
  EXPECT_TRUE(detail->MasterLink().Fields().empty());
}

// A dataset may not take its master from a source that leads back to itself, however long the
// chain. The check runs on both kinds of assignment: the dataset's master source and the source's
// dataset.
TEST_F(DataSetTest, CircularLinksAreRefused) {
  TzkComponentPtr<TzkMemDataSet> detail = TComponent::Create<TzkMemDataSet>();
  detail->FieldDefs().Add("ID", ftInteger);
  detail->SetMasterSource(source.get());  // Mem1 -> Source1 -> detail
  TzkComponentPtr<TDataSource> detailSource = TComponent::Create<TDataSource>();
  detailSource->SetName("Source2");
  detailSource->SetDataSet(detail.get());
  try {
    // Source2 shows the detail, whose master is Source1, which shows Mem1: accepting it would
    // close the loop.
    ds->SetMasterSource(detailSource.get());
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Circular data link with data source [Source2]");
  }
  try {
    ds->SetMasterSource(source.get());  // its own source
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Circular data link with data source [Source1]");
  }
  try {
    source->SetDataSet(detail.get());  // the detail's master would show the detail
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Circular data link with data source [Source1]");
  }
  // A refused assignment leaves the existing links as they were.
  EXPECT_EQ(source->DataSet(), ds.get());
  EXPECT_EQ(ds->GetDataSource(), nullptr);
}

TEST_F(DataSetTest, OpenCloseChecksAndUnidirectional) {
  std::vector<std::string> trace;
  ds->BeforeOpen = [&](TDataSet* d) { trace.push_back(Label("BeforeOpen ", d->State())); };
  ds->AfterOpen = [&](TDataSet* d) { trace.push_back(Label("AfterOpen ", d->State())); };
  ds->BeforeClose = [&](TDataSet*) { trace.push_back("BeforeClose"); };
  ds->AfterClose = [&](TDataSet* d) { trace.push_back(Label("AfterClose ", d->State())); };
  EXPECT_THROW(ds->First(), EDatabaseError);
  ds->Open();
  // Opening an open dataset does nothing, so the trace holds one pair of open events. State 0 is
  // inactive and 1 is browse.
  ds->Open();
  EXPECT_THROW(ds->CheckInactive(), EDatabaseError);
  ds->Close();
  EXPECT_EQ(trace, (std::vector<std::string>{"BeforeOpen 0", "AfterOpen 1", "BeforeClose", "AfterClose 0"}));
  EXPECT_EQ(ds->FieldCount(), 0);  // default fields go with the cursor

  // A failing open leaves the dataset closed with nothing left over.
  ds->FieldDefs().Add("BAD", ftCursor);
  // ftCursor has no field class, so opening fails while the fields are being created. Those
  // already made for the earlier columns have to go as well.
  EXPECT_THROW(ds->Open(), EDatabaseError);
  EXPECT_FALSE(ds->Active());
  EXPECT_EQ(ds->FieldCount(), 0);
  ds->FieldDefs().Clear();
  ds->FieldDefs().Add("ID", ftInteger);
  ds->FieldDefs().Add("NAME", ftString, 6);

  ds->SetUniDirectional(true);
  Fill(3);
  ds->Next();
  // Forward moves work as usual; each refused backward move must leave row 2 current.
  EXPECT_EQ(Id(), 2);
  EXPECT_THROW(ds->Prior(), EDatabaseError);
  EXPECT_THROW(ds->MoveBy(-1), EDatabaseError);
  EXPECT_THROW(ds->Last(), EDatabaseError);
  EXPECT_EQ(Id(), 2);
  // No field joins an open dataset.
  EXPECT_THROW(TComponent::CreateOwned<TIntegerField>(*ds), EDatabaseError);
  EXPECT_EQ(ds->FieldCount(), 2);
  ds->Close();  // the events refer to `trace`
}

}  // namespace

namespace {

// Counts the reads of the field definitions.
class TInfoDataSet : public TzkMemDataSet {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  using TDataSet::OpenCursor;
  int defReads = 0;

 protected:
  void InternalInitFieldDefs() override {
    ++defReads;
    // Clearing first keeps a repeated read from adding A twice.
    FieldDefs().Clear();
    FieldDefs().Add("A", ftInteger);
  }
};

// Built on first use and linked to the base class's info, which records the inheritance.
const TzkClassInfo& TInfoDataSet::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TInfoDataSet", &TzkMemDataSet::StaticClassInfo());
  return info;
}

TEST(DataSetInfoTest, InformationOnlyOpenReadsTheDefinitionsAndOpensNothing) {
  TzkComponentPtr<TInfoDataSet> ds = TComponent::Create<TInfoDataSet>();
  // The argument asks for information only: the definitions are read, but no buffers or fields are
  // made and the state stays inactive.
  ds->OpenCursor(true);
  EXPECT_EQ(ds->defReads, 1);
  ASSERT_EQ(ds->FieldDefs().Count(), 1);
  EXPECT_EQ(ds->FieldDefs()[0].Name, "A");
  EXPECT_FALSE(ds->Active());
  EXPECT_EQ(ds->State(), dsInactive);
  EXPECT_EQ(ds->BufferCount(), 0);
  EXPECT_EQ(ds->FieldCount(), 0);
  ds->Open();
  // Without any link the dataset still needs one buffer for its current record.
  EXPECT_EQ(ds->BufferCount(), 1);
  EXPECT_EQ(ds->FieldCount(), 1);
}

}  // namespace

// ---- Sorting on one field --------------------------------------------------------

TEST_F(DataSetTest, SortOnOneField) {
  ds->Open();
  // ID, NAME (null for nullptr), FLAG.
  const struct {
    int id;
    const char* name;
    bool flag;
  } rows[] = {{1, "b", true}, {2, nullptr, false}, {3, "a", true}, {4, "b", false}, {5, "B", true}};
  for (const auto& r : rows) {
    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(r.id);
    // Row 2 skips the assignment, so its name is null and not an empty string.
    if (r.name != nullptr) ds->FieldByName("NAME")->SetAsString(r.name);
    ds->FieldByName("FLAG")->SetAsBoolean(r.flag);
    ds->Post();
  }
  TGridLink link(3);
  link.SetDataSource(source.get());
  const struct {
    const char* field;
    bool descending;
    std::vector<int> ids;
  } cases[] = {
      // Nulls first ascending, last descending; equal values keep their order.
      {"NAME", false, {2, 5, 3, 1, 4}},
      {"NAME", true, {1, 4, 3, 5, 2}},
      {"ID", true, {5, 4, 3, 2, 1}},
      {"FLAG", false, {4, 2, 5, 3, 1}},
      {"ID", false, {1, 2, 3, 4, 5}},
  };
  // The cases run in sequence on the same rows, so ties keep the order left by the case before.
  // After ID descending, FLAG ascending gives 4, 2 for false and 5, 3, 1 for true. "B" sorts
  // before "a", so case counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + (c.descending ? " desc" : " asc"));
    // Starting on the last row shows that it is the sort that moves to the first record.
    ds->Last();
    ds->SortOn(c.field, c.descending);
    EXPECT_EQ(1, ds->RecNo());
    EXPECT_EQ(c.ids.front(), Id());
    // The grid's buffers follow the new order.
    EXPECT_EQ(std::vector<int>(c.ids.begin(), c.ids.begin() + 3), Rows(link));
    EXPECT_EQ(c.ids, All());
  }
  // Bookmarks still find their rows.
  ds->Locate("ID", TzkVariant::FromInteger(3), {});
  const TBookmark mark = ds->GetBookmark();
  ds->SortOn("NAME", true);
  ds->GotoBookmark(mark);
  EXPECT_EQ(3, Id());
  EXPECT_THROW(ds->SortOn("NOPE", false), std::exception);
  // An edit in progress is posted, then sorted with the rest.
  ds->Edit();
  // Turns the row with ID 3 into 0. It comes first in the sorted result, which proves that the
  // pending value was stored before sorting.
  ds->FieldByName("ID")->SetAsInteger(0);
  ds->SortOn("ID", false);
  EXPECT_EQ(dsBrowse, ds->State());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 5}), All());
  link.SetDataSource(nullptr);
}

// ---- Shared field definitions ------------------------------------------------------------

// A name is found at its first definition, ASCII case ignored, whatever
// the names of other lengths around it.
TEST(FieldDefsTest, IndexOfFindsTheFirstNameIgnoringAsciiCase) {
  TFieldDefs defs;
  EXPECT_EQ(-1, defs.IndexOf("ID"));
  defs.Add("ID", ftInteger);
  defs.Add("Name", ftString, 6);
  defs.Add("NAMES", ftString, 6);
  // Equals "Name" apart from case, so the earlier definition hides it and lookups give 1. The
  // table also checks that a shorter or longer name does not match.
  defs.Add("name", ftString, 6);
  const std::pair<const char*, int> cases[] = {{"ID", 0},     {"id", 0},     {"NAME", 1}, {"name", 1},
                                               {"names", 2}, {"nam", -1},   {"", -1},    {"NAMEX", -1}};
  for (const auto& [name, index] : cases) EXPECT_EQ(index, defs.IndexOf(name)) << name;
}

// A shared list never changes: every kind of change through a holder copies
// it first (the other holders keep what was shared), a holder that adopted
// it holds it until its own change, and a list made and never shared is
// changed in place.
TEST(FieldDefsTest, ASharedListNeverChangesUnderItsOtherHolders) {
  struct TCase {
    const char* what;
    void (*change)(TFieldDefs&);
  };
  // Access through a non-const list counts as a change, because the caller gets a writable
  // reference; that is why the item and Find cases belong here. Reserve copies too, though it
  // alters no definition.
  const TCase cases[] = {
      {"Add", [](TFieldDefs& d) { d.Add("C", ftInteger); }},
      {"Clear", [](TFieldDefs& d) { d.Clear(); }},
      {"item", [](TFieldDefs& d) { d[1].Size = 99; }},
      {"Find", [](TFieldDefs& d) { d.Find("b").SetRequired(true); }},
      {"Reserve", [](TFieldDefs& d) { d.Reserve(8); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TFieldDefs first;
    first.Add("A", ftInteger, 0, true);
    first.Add("B", ftString, 6);
    const std::shared_ptr<const TFieldDefs::TItems> shared = first.Share();
    TFieldDefs second;
    second.Adopt(shared);
    EXPECT_TRUE(second.Updated());
    EXPECT_TRUE(first.Holds(shared));
    EXPECT_TRUE(second.Holds(shared));
    ASSERT_EQ(2, second.Count());
    EXPECT_EQ(1, second.IndexOf("b"));
    // Read as const on purpose: the plain operator would give this holder its own copy, and it
    // would no longer hold the shared list.
    EXPECT_EQ(6, std::as_const(second)[1].Size);

    // Both holders take a turn at changing, so neither the one that made the list nor the one that
    // adopted it may write to it in place.
    for (TFieldDefs* changed : {&first, &second}) {
      TFieldDefs& other = changed == &first ? second : first;
      c.change(*changed);
      EXPECT_FALSE(changed->Holds(shared));
      EXPECT_TRUE(other.Holds(shared));
      ASSERT_EQ(2u, shared->size());
      EXPECT_EQ("B", (*shared)[1].Name);
      EXPECT_EQ(6, (*shared)[1].Size);
      EXPECT_FALSE((*shared)[1].Required());
      EXPECT_EQ(2, other.Count());
      EXPECT_EQ(6, std::as_const(other)[1].Size);
      changed->Adopt(shared);  // back for the other side's turn
    }
  }

  // Never shared: changed in place, Clear keeps the room.
  TFieldDefs own;
  own.Add("A", ftInteger);
  own.Add("B", ftInteger);
  // The address of the first definition tells whether the list was copied or its storage replaced.
  const TFieldDef* before = &std::as_const(own)[0];
  own[1].Size = 4;
  EXPECT_EQ(before, &std::as_const(own)[0]);
  own.Clear();
  EXPECT_EQ(0, own.Count());
  EXPECT_EQ(before, &own.Add("C", ftInteger));
  // Field numbers start again at 1 after Clear.
  EXPECT_EQ(1, std::as_const(own)[0].FieldNo);
  EXPECT_FALSE(own.Holds(nullptr));
}

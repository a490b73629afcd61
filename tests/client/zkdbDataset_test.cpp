// The client dataset on real tables of the embedded engine: walks in both
// directions and flipped, the record layout, editing with record locks seen
// by a second session, optimistic locking, read-only fields, bookmarks,
// record numbers, deletes, time-outs, the holder's link to the database and
// the messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zkdbDatasetTestUtils.h"
#include "zkllBde.h"
#include "zkllClock.h"
#include "zkllTypes.h"

namespace {

using Strings = std::vector<std::string>;

// The injected clock of the filter time-out test and its filter: every
// record read moves the clock on by one millisecond; only ID 5 passes.
uint64_t gTick = 0;
uint64_t FakeTick() { return gTick; }
bool OnlyFive(void*, const void* record) {
  ++gTick;
  int32_t id = 0;
  std::memcpy(&id, record, sizeof id);  // ID is the first field
  return id == 5;
}

// A dataset over a cursor opened as the engine opens it: physical order,
// whatever indexes the table has.
class TPlainDataset : public TzkDataset {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TPlainDataset() = default;
  std::string tableName;

 protected:
  void OpenEngineCursor() override {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    CheckEngine(Database()->EngineDatabase()->OpenCursor(cursor, tableName, false, GetEffectiveTimeout(), 1, 2, ""));
    CheckEngine(cursor->SwitchToIndex("", -1, false));
    TakeEngineCursor(std::move(cursor));
  }
};

const TzkClassInfo& TPlainDataset::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TPlainDataset", &TzkDataset::StaticClassInfo());
  return info;
}

class ClientDatasetTest : public DatasetTest {
 protected:
  // A second session with a database on the same folder.
  TzkDatabase& SecondDatabase() {
    if (!session2_) {
      session2_ = TComponent::Create<TzkSession>();
      session2_->SetName("Session2");
      session2_->SetServerEngine(engine_.get());
      database2_ = TComponent::Create<TzkDatabase>();
      database2_->SetName("Db2");
      database2_->SetSession(session2_.get());
      database2_->SetAliasPath("/data");
    }
    return *database2_;
  }
  TzkTable& SecondTable(const std::string& name) {
    auto table = TComponent::Create<TzkTable>();
    table->SetName("Other");
    table->SetDatabase(&SecondDatabase());
    table->SetTableName(name);
    table->SetIndexName("ByID");
    others_.push_back(std::move(table));
    return *others_.back();
  }
  void TearDown() override {
    others_.clear();
    database2_.reset();
    session2_.reset();
    DatasetTest::TearDown();
  }

  // Whether editing the other table's current record is refused: its lock
  // request waits only a millisecond (the lock is held throughout, so the
  // verdict does not depend on the wait).
  static bool EditRefused(TzkTable& other) {
    other.SetTimeout(1);
    const int code = CodeOf([&] { other.Edit(); });
    other.SetTimeout(-1);
    return code != 0;
  }

  TzkComponentPtr<TzkSession> session2_;
  TzkComponentPtr<TzkDatabase> database2_;
  std::vector<TzkComponentPtr<TzkTable>> others_;
};

TEST(ClientDatasetMemory, KeptBlocksHoldTheWholeObjectAcrossSizesAndThreads) {
  // Sizes around and inside the kept range (1 KB to 4 KB in 256-byte
  // steps): each round takes three blocks, fills each whole with its own
  // byte (an under-sized or shared block shows as another block's byte, or
  // to the address sanitizer), frees them and takes them again.
  const size_t sizes[] = {1000, 1024, 1025, 1280, 1281, 1760, 2048, 3841, 4096, 4097, 6000};
  auto round = [](size_t size, uint8_t seed) {
    void* blocks[3];
    for (int i = 0; i < 3; ++i) {
      blocks[i] = TzkDataset::operator new(size);
      std::memset(blocks[i], seed + i, size);
    }
    for (int i = 0; i < 3; ++i) {
      const auto* bytes = static_cast<const uint8_t*>(blocks[i]);
      EXPECT_EQ(bytes[0], static_cast<uint8_t>(seed + i)) << size;
      EXPECT_EQ(bytes[size - 1], static_cast<uint8_t>(seed + i)) << size;
    }
    for (void* block : blocks) TzkDataset::operator delete(block, size);
  };
  for (const size_t size : sizes) {
    round(size, 1);
    round(size, 7);
  }
  // Blocks taken on this thread and kept by another one, which frees them
  // at its end (the leak check sees any left), then taken here again.
  void* block = TzkDataset::operator new(1760);
  std::thread([&] {
    TzkDataset::operator delete(block, 1760);
    round(1760, 3);
  }).join();
  for (const size_t size : sizes) round(size, 11);
}

TEST_F(ClientDatasetTest, WalksForwardBackwardAndFlipped) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  EXPECT_EQ((Strings{"1", "2", "3", "4", "5"}), WalkFromFirst(t));
  // Backward from the end.
  Strings back;
  for (t.Last(); !t.Bof(); t.Prior()) back.push_back(t.FieldByName("ID")->AsString());
  EXPECT_EQ((Strings{"5", "4", "3", "2", "1"}), back);

  // Flipped: the first record is the table's last, Next moves back, and the
  // ends are swapped.
  t.SetFlipOrder(true);
  EXPECT_EQ((Strings{"5", "4", "3", "2", "1"}), WalkFromFirst(t));
  EXPECT_TRUE(t.Eof());
  t.Last();
  EXPECT_EQ("1", t.FieldByName("ID")->AsString());
  t.Prior();
  EXPECT_EQ("2", t.FieldByName("ID")->AsString());
  t.Close();
  // The flag survives closing and applies from the first read.
  t.Open();
  EXPECT_EQ("5", t.FieldByName("ID")->AsString());
  // Another index: names ignoring case.
  t.SetFlipOrder(false);
  t.SetIndexName("ByName");
  EXPECT_EQ((Strings{"Alice", "bob", "carol", "Dave", "eve"}), WalkFromFirst(t, "Name"));
}

TEST_F(ClientDatasetTest, RecordLayoutAndFieldDefinitions) {
  MakePeople({{1, "a", "x"}});
  TzkTable& t = Table("People");
  t.Open();
  // No BLOB field is read through a buffer; RecRev is internally computed
  // and read-only.
  ASSERT_EQ(5, t.FieldDefs().Count());
  EXPECT_TRUE(t.FieldDefs()[3].InternalCalcField);
  EXPECT_TRUE(t.FieldDefs()[3].ReadOnly());
  EXPECT_EQ(fkInternalCalc, t.FieldByName("Rev")->FieldKind());
  EXPECT_EQ(20, t.FieldByName("Name")->Size());
  // record | bookmark (24 + the ByID key) | no calculated fields | info 5.
  const int32_t bookmark = 24 + t.TableDescriptor()->GetKeyLength(t.TableDescriptor()->GetIndexNumber("ByID"));
  EXPECT_EQ(t.RecordLength() + bookmark + 5, t.BufferSize());
  // One pool buffer per row of the ring plus the spare.
  EXPECT_EQ(t.BufferCount() + 1, t.BuffersInUse());
  t.Close();
  EXPECT_EQ(0, t.BuffersInUse());
}

// In physical order a table with indexes has bookmarks of 24 bytes: the
// descriptor refuses index -1, so the size is not asked of it.
TEST_F(ClientDatasetTest, PhysicalOrderBookmarksOfATableWithIndexes) {
  MakePeople();
  auto plain = TComponent::Create<TPlainDataset>();
  plain->SetName("Plain");
  plain->SetDatabase(database_.get());
  plain->tableName = "People";
  plain->Open();
  EXPECT_EQ(Strings({"3", "1", "5", "2", "4"}), WalkFromFirst(*plain));
  plain->First();
  plain->Next();
  const TBookmark second = plain->GetBookmark();
  EXPECT_EQ(24u, second.size());
  plain->Last();
  plain->GotoBookmark(second);
  EXPECT_EQ("1", plain->FieldByName("ID")->AsString());
}

TEST_F(ClientDatasetTest, BookmarksAndTheirOrderFlipped) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  t.First();
  const TBookmark first = t.GetBookmark();
  t.Next();
  t.Next();
  const TBookmark third = t.GetBookmark();
  EXPECT_LT(t.CompareBookmarks(first, third), 0);
  EXPECT_GT(t.CompareBookmarks(third, first), 0);
  EXPECT_EQ(0, t.CompareBookmarks(third, third));
  EXPECT_EQ(1, t.CompareBookmarks({}, third));
  EXPECT_EQ(-1, t.CompareBookmarks(third, {}));
  EXPECT_TRUE(t.BookmarkValid(third));
  t.SetFlipOrder(true);
  EXPECT_GT(t.CompareBookmarks(first, third), 0);
  EXPECT_EQ(-1, t.CompareBookmarks({}, third));
  t.GotoBookmark(first);
  EXPECT_EQ("1", t.FieldByName("ID")->AsString());
  // A failing comparison raises its code: it is not an ordering.
  const TBookmark garbage(first.size(), 0);
  EXPECT_EQ(zkErrBookmarkMismatch, CodeOf([&] { static_cast<void>(t.CompareBookmarks(first, garbage)); }));
  // A bookmark of another size is refused, never read past its end.
  EXPECT_EQ(zkErrBookmarkMismatch, CodeOf([&] { t.GotoBookmark(TBookmark(3, 1)); }));
  EXPECT_FALSE(t.BookmarkValid(TBookmark(3, 1)));
}

TEST_F(ClientDatasetTest, EditPostAndCancelWithTheLockSeenByAnotherSession) {
  MakePeople();
  TzkTable& t = Table("People");
  TzkTable& other = SecondTable("People");
  t.Open();
  other.Open();
  ASSERT_TRUE(t.FindKey({TzkVariant::FromInteger(2)}));
  t.Edit();
  EXPECT_TRUE(t.OldRecord() != nullptr);
  t.FieldByName("Name")->SetAsString("Bobby");
  // The record is locked: the second session cannot edit it.
  ASSERT_TRUE(other.FindKey({TzkVariant::FromInteger(2)}));
  EXPECT_TRUE(EditRefused(other));
  EXPECT_EQ(dsBrowse, other.State());
  t.Post();
  EXPECT_EQ(dsBrowse, t.State());
  // Posted and unlocked: the other session edits it now and sees the change.
  other.Edit();
  EXPECT_EQ("Bobby", other.FieldByName("Name")->AsString());
  other.Cancel();
  // Cancel releases the lock as well.
  t.Edit();
  t.FieldByName("Name")->SetAsString("Never");
  t.Cancel();
  EXPECT_EQ("Bobby", t.FieldByName("Name")->AsString());
  other.Edit();
  other.Cancel();
  // The record revision counts the posts.
  EXPECT_EQ(1, t.FieldByName("Rev")->AsInteger());
}

TEST_F(ClientDatasetTest, OptimisticLockingAndVanishedRecords) {
  MakePeople();
  TzkTable& t = Table("People");
  TzkTable& other = SecondTable("People");
  t.SetOptions(dsoOptimisticLocks);
  t.Open();
  other.Open();
  ASSERT_TRUE(t.FindKey({TzkVariant::FromInteger(3)}));
  t.Edit();
  // No lock under optimistic locking: the other session edits freely.
  ASSERT_TRUE(other.FindKey({TzkVariant::FromInteger(3)}));
  other.Delete();
  t.FieldByName("Name")->SetAsString("gone");
  EXPECT_EQ(zkErrRecordDeletedOrMoved, CodeOf([&] { t.Post(); }));
  EXPECT_EQ(dsEdit, t.State());
  // Cancel tolerates the vanished record.
  EXPECT_EQ(0, CodeOf([&] { t.Cancel(); }));
  // Switching the option while editing is refused.
  t.First();
  t.Edit();
  EXPECT_NE(std::string::npos, MessageOf([&] { t.SetOptions(0); }).find(SzkDataSetEditing));
  t.Cancel();

  // Without a RecRev field optimistic locking is not offered.
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  CreateTable("Plain", *dict);
  TzkTable& plain = Table("Plain", "", "");
  plain.Open();
  plain.Append();
  plain.FieldByName("ID")->SetAsInteger(1);
  plain.Post();
  plain.SetOptions(dsoOptimisticLocks);
  std::string message;
  EXPECT_EQ(zkErrNotSupported, CodeOf([&] { plain.Edit(); }, &message));
  EXPECT_NE(std::string::npos, message.find(SzkRecRevRequired));
}

TEST_F(ClientDatasetTest, PessimisticEditOfARecordDeletedMeanwhile) {
  MakePeople();
  TzkTable& t = Table("People");
  TzkTable& other = SecondTable("People");
  t.Open();
  other.Open();
  ASSERT_TRUE(t.FindKey({TzkVariant::FromInteger(4)}));
  ASSERT_TRUE(other.FindKey({TzkVariant::FromInteger(4)}));
  other.Delete();
  const int code = CodeOf([&] { t.Edit(); });
  EXPECT_TRUE(code == zkErrKeyOrRecordDeleted || code == zkErrNoCurrentRecord) << code;
  // Deleting the vanished record raises nothing.
  EXPECT_EQ(0, CodeOf([&] { t.Delete(); }));
  EXPECT_EQ((Strings{"1", "2", "3", "5"}), WalkFromFirst(t));
}

TEST_F(ClientDatasetTest, ReadOnlyFieldsAndTheSetKeyState) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  t.First();
  t.Edit();
  // RecRev is read-only (internally computed) outside the set-key state.
  std::string message;
  EXPECT_EQ(zkErrFieldReadOnly, CodeOf([&] { t.FieldByName("Rev")->SetAsInteger(9); }, &message));
  EXPECT_NE(std::string::npos, message.find("(FieldName: Rev)")) << message;
  t.Cancel();
  // A field the caller made read-only: refused in edit state, written in
  // set-key state.
  t.Close();
  TField* id = nullptr;
  t.Open();
  id = t.FieldByName("ID");
  id->SetReadOnly(true);
  t.Edit();
  EXPECT_EQ(zkErrFieldReadOnly, CodeOf([&] { id->SetAsInteger(7); }));
  t.Cancel();
  t.SetKey();
  EXPECT_EQ(0, CodeOf([&] { id->SetAsInteger(4); }));
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ("4", id->AsString());
  // Writing outside an editing state.
  EXPECT_NE(std::string::npos, MessageOf([&] { t.FieldByName("Name")->SetAsString("x"); }).find(SzkDataSetNotEditing));
}

TEST_F(ClientDatasetTest, RecordNumbersCountsAndAutoInc) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  t.First();
  t.Next();
  EXPECT_EQ(-1, t.RecNo());
  EXPECT_FALSE(t.IsSequenced());
  EXPECT_EQ(5, t.RecordCount());
  t.Close();
  t.SetOptions(dsoRecNoSupport);
  t.Open();
  ASSERT_TRUE(t.IsSequenced());
  {
    t.First();
    t.Next();
    EXPECT_EQ(2, t.RecNo());
    t.SetFlipOrder(true);
    t.First();
    EXPECT_EQ(1, t.RecNo());
    EXPECT_EQ("5", t.FieldByName("ID")->AsString());
  }
  EXPECT_EQ(0u, t.GetAutoIncValue());
}

TEST_F(ClientDatasetTest, HolderNameVersionAndTimeouts) {
  MakePeople();
  TzkTable& t = Table("People", "Guests");
  EXPECT_EQ("Guests_Cursor", t.CursorHolder()->Name());
  t.SetName("Rooms");
  EXPECT_EQ("Rooms_Cursor", t.CursorHolder()->Name());
  EXPECT_EQ("2.0706 Build 20706", t.Version());
  t.SetVersion("9");
  EXPECT_EQ("2.0706 Build 20706", t.Version());

  database_->SetTimeout(4321);
  t.Open();
  EXPECT_EQ(4321u, t.EngineCursor()->GetTimeout());
  // A database pushing a new time-out reaches the open cursor.
  database_->SetTimeout(1234);
  EXPECT_EQ(1234u, t.EngineCursor()->GetTimeout());
  // The dataset's own time-out wins.
  t.SetTimeout(77);
  EXPECT_EQ(77u, t.EngineCursor()->GetTimeout());
  database_->SetTimeout(555);
  EXPECT_EQ(77u, t.EngineCursor()->GetTimeout());
}

TEST_F(ClientDatasetTest, StoppingTheDatabaseClosesTheTable) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  EXPECT_TRUE(t.CursorHolder()->GetActive());
  // The holder is one of the database's table cursors.
  bool attached = false;
  for (int i = 0; i < database_->TableCursorCount(); ++i) attached |= database_->TableCursors(i) == t.CursorHolder();
  EXPECT_TRUE(attached);
  database_->Deactivate();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(nullptr, t.EngineCursor());
  // Opening the table brings the database up again; closing it leaves the
  // database open and stops only the holder.
  t.Open();
  EXPECT_TRUE(database_->GetActive());
  t.Close();
  EXPECT_FALSE(t.CursorHolder()->GetActive());
  EXPECT_TRUE(database_->GetActive());
  // Freeing the database leaves the table without one.
  t.Open();
  database_.reset();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(nullptr, t.Database());
  EXPECT_NE(std::string::npos, MessageOf([&] { t.Open(); }).find(SzkDataSetNoDatabase));
}

TEST_F(ClientDatasetTest, MessagesNameTheDatasetAndTheField) {
  MakePeople();
  TzkTable& t = Table("Nowhere", "Guests");
  std::string message;
  EXPECT_NE(0, CodeOf([&] { t.Open(); }, &message));
  EXPECT_EQ(0u, message.find("Zelkor: Guests: ")) << message;
  TzkTable& p = Table("People", "Rooms");
  p.Open();
  p.Edit();
  EXPECT_EQ(zkErrFieldReadOnly, CodeOf([&] { p.FieldByName("Rev")->Clear(); }, &message));
  EXPECT_EQ(0u, message.find("Zelkor: Rooms (FieldName: Rev): ")) << message;
}

TEST_F(ClientDatasetTest, AliasNameOpensThroughTheImplicitDatabase) {
  MakePeople();
  session_->Activate();
  ASSERT_EQ(0u, session_->EngineSession()->AddAlias("Hotel", "/data"));
  auto table = TComponent::Create<TzkTable>();
  table->SetName("ByAlias");
  table->SetSession(session_.get());
  table->SetAliasName(" Hotel ");
  EXPECT_EQ("Hotel", table->AliasName());
  table->SetTableName("People");
  table->Open();
  ASSERT_NE(nullptr, table->Database());
  EXPECT_TRUE(table->Database()->Implicit());
  EXPECT_EQ(5, table->RecordCount());
  table->Close();
}

TEST_F(ClientDatasetTest, AppendInsertAndDefaultsFromTheDictionary) {
  MakePeople({});
  TzkTable& t = Table("People");
  t.Open();
  EXPECT_TRUE(t.IsEmpty());
  // Deleting in an empty table: the frame's own refusal, not an engine error.
  EXPECT_EQ(-1, CodeOf([&] { t.Delete(); }));
  t.Append();
  t.FieldByName("ID")->SetAsInteger(10);
  t.FieldByName("Name")->SetAsString("Zed");
  t.Post();
  EXPECT_EQ("10", t.FieldByName("ID")->AsString());
  EXPECT_TRUE(t.FieldByName("City")->IsNull());
  t.Insert();
  t.FieldByName("ID")->SetAsInteger(10);
  // A duplicate key: the engine refuses, the dataset stays in insert state.
  EXPECT_NE(0, CodeOf([&] { t.Post(); }));
  EXPECT_EQ(dsInsert, t.State());
  t.Cancel();
  EXPECT_EQ(1, t.RecordCount());
}

TEST_F(ClientDatasetTest, PostAndEditKeepsTheRecordLocked) {
  MakePeople();
  TzkTable& t = Table("People");
  TzkTable& other = SecondTable("People");
  t.Open();
  other.Open();
  ASSERT_TRUE(t.FindKey({TzkVariant::FromInteger(1)}));
  t.Edit();
  t.FieldByName("City")->SetAsString("Tromso");
  t.PostAndEdit();
  EXPECT_EQ(dsEdit, t.State());
  ASSERT_TRUE(other.FindKey({TzkVariant::FromInteger(1)}));
  EXPECT_EQ("Tromso", other.FieldByName("City")->AsString());
  EXPECT_TRUE(EditRefused(other));
  t.Post();
  other.Edit();
  other.Cancel();
}

// A slow filter: the engine answers 15444 and the read is repeated until a
// record passes, unless OnServerFilterTimeout cancels.
TEST_F(ClientDatasetTest, FilterTimeOutsAreRetriedUnlessCancelled) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  const TzkTickSource old = zkSetTickSourceForTesting(&FakeTick);
  uint32_t handle = 0;
  ASSERT_EQ(0, t.EngineCursor()->AddCallbackFilter(nullptr, &OnlyFive, handle));
  ASSERT_EQ(0, t.EngineCursor()->ActivateFilter(handle));
  ASSERT_EQ(0, t.EngineCursor()->SetFilterTimeout(2));
  int asked = 0;
  t.OnServerFilterTimeout = [&](TzkDataset* sender, bool&) {
    EXPECT_EQ(&t, sender);
    ++asked;
  };
  gTick = 1000;
  t.First();
  EXPECT_EQ("5", t.FieldByName("ID")->AsString());
  EXPECT_GE(asked, 1);
  // Cancelled: the read reports the time-out.
  t.OnServerFilterTimeout = [&](TzkDataset*, bool& cancel) { cancel = true; };
  EXPECT_EQ(zkErrFilterTimeout, CodeOf([&] { t.First(); }));
  zkSetTickSourceForTesting(old);
  t.OnServerFilterTimeout = nullptr;
  ASSERT_EQ(0, t.EngineCursor()->RemoveFilter(0));
  EXPECT_EQ(5u, WalkFromFirst(t).size());
}

TEST_F(ClientDatasetTest, TableLocksExclusiveOpenAndGotoCurrent) {
  MakePeople();
  TzkTable& t = Table("People");
  TzkTable& same = Table("People", "Same", "ByName");
  TzkTable& other = SecondTable("People");
  t.Open();
  same.Open();
  other.Open();
  // One session: the other dataset's record, whatever its index.
  ASSERT_TRUE(same.FindKey({TzkVariant::FromString("carol")}));
  t.GotoCurrent(&same);
  EXPECT_EQ("3", t.FieldByName("ID")->AsString());
  EXPECT_EQ(zkErrDifferentTables, CodeOf([&] { t.GotoCurrent(&other); }));
  // A write lock keeps the other session from locking.
  t.LockUnlockTable(2, true);
  other.SetTimeout(1);
  EXPECT_NE(0, CodeOf([&] { other.LockUnlockTable(1, true); }));
  t.LockUnlockTable(2, false);
  EXPECT_EQ(0, CodeOf([&] { other.LockUnlockTable(1, true); }));
  other.LockUnlockTable(1, false);
  other.SetTimeout(-1);
  // An exclusive open meets the open cursors; alone it succeeds.
  t.Close();
  same.Close();
  t.SetExclusive(true);
  EXPECT_NE(0, CodeOf([&] { t.Open(); }));
  other.Close();
  t.Open();
  EXPECT_NE(0, CodeOf([&] { other.Open(); }));
}

// The default index of the test tables is the engine's sequential access
// index, whose key is the record reference number.
TEST_F(ClientDatasetTest, ReferenceNumberKeys) {
  MakePeople();
  TzkTable& t = Table("People", "Refs", "");
  t.Open();
  EXPECT_TRUE(t.SpecialKey());
  EXPECT_EQ(0, t.KeyFieldCount());
  for (const TzkVariant& bad : {TzkVariant::FromString("x"), TzkVariant::FromDouble(1.5)})
    EXPECT_NE(std::string::npos, MessageOf([&] { t.FindKey({bad}); }).find("Invalid value for field '<RefNr>'"));
  EXPECT_NE(std::string::npos,
            MessageOf([&] { t.FindKey({TzkVariant::FromInteger(1), TzkVariant::FromInteger(2)}); })
                .find("Invalid value for field '<RefNr>'"));
  // A number that names no record: not found, no move.
  t.First();
  EXPECT_FALSE(t.FindKey({TzkVariant::FromString("987654321")}));
  EXPECT_EQ("3", t.FieldByName("ID")->AsString());
}

// The dictionary's client-side defaults fill a new record before it is
// shown; its client-side validations refuse a post as the dataset's error,
// which OnPostError sees.
TEST_F(ClientDatasetTest, ClientSideDefaultsAndValidations) {
  ASSERT_NO_FATAL_FAILURE(MakeStock());
  TzkTable& t = Table("Stock", "Stock", "");
  t.Open();
  t.Append();
  EXPECT_EQ(7, t.FieldByName("Qty")->AsInteger());
  t.FieldByName("ID")->SetAsInteger(1);
  t.FieldByName("Qty")->SetAsInteger(500);
  int seen = 0;
  t.OnPostError = [&](TDataSet*, EDatabaseError& e, TDataAction& action) {
    ++seen;
    EXPECT_NE(nullptr, dynamic_cast<EzkDatabaseError*>(&e));
    action = daFail;
  };
  const std::string message = MessageOf([&] { t.Post(); });
  EXPECT_EQ(1, seen);
  EXPECT_EQ(0u, message.find("Zelkor: Stock: ")) << message;
  EXPECT_NE(std::string::npos, message.find("\"Range\"")) << message;
  EXPECT_EQ(dsInsert, t.State());
  t.FieldByName("Qty")->SetAsInteger(50);
  t.Post();
  EXPECT_EQ(1, t.RecordCount());
}

// Field definitions by engine type: BCD takes precision from the units and
// size from the decimals; a hidden field has a definition but no field;
// FmtBCD has neither.
TEST_F(ClientDatasetTest, FieldDefinitionsByEngineType) {
  TzkDataDictionary dict;
  TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  f.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("Amount", "", nullptr, zktBCD, 10, 2, false);
  f.AddField("Price", "", nullptr, zktFmtBCD, 12, 2, false);
  f.AddField("Secret", "", nullptr, zktInt32, 0, 0, false)->SetHidden(true);
  f.AddField("Done", "", nullptr, zktBoolean, 0, 0, true);
  CreateTable("Kinds", dict);
  TzkTable& t = Table("Kinds", "Kinds", "");
  t.Open();
  ASSERT_EQ(4, t.FieldDefs().Count());
  const TFieldDef& amount = t.FieldDefs()[t.FieldDefs().IndexOf("Amount")];
  EXPECT_EQ(ftBCD, amount.DataType);
  EXPECT_EQ(10, amount.Precision);
  EXPECT_EQ(2, amount.Size);
  EXPECT_EQ(-1, t.FieldDefs().IndexOf("Price"));
  const TFieldDef& secret = t.FieldDefs()[t.FieldDefs().IndexOf("Secret")];
  EXPECT_TRUE(secret.Hidden());
  EXPECT_EQ(4, secret.FieldNo);
  EXPECT_EQ(nullptr, t.FindField("Secret"));
  EXPECT_EQ(nullptr, t.FindField("Price"));
  EXPECT_TRUE(t.FieldByName("Done")->Required());
  // Values travel through the conversions both ways.
  t.Append();
  t.FieldByName("ID")->SetAsInteger(1);
  t.FieldByName("Amount")->SetAsFloat(12.5);
  t.FieldByName("Done")->SetAsBoolean(true);
  t.Post();
  t.Close();
  t.Open();
  EXPECT_DOUBLE_EQ(12.5, t.FieldByName("Amount")->AsFloat());
  EXPECT_TRUE(t.FieldByName("Done")->AsBoolean());
  // A required field left empty: the frame's own check before the engine.
  t.Append();
  t.FieldByName("ID")->SetAsInteger(2);
  EXPECT_NE(std::string::npos, MessageOf([&] { t.Post(); }).find("Field 'Done' must have a value"));
  t.Cancel();
}

}  // namespace

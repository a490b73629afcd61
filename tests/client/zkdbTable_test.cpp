// The table dataset on real tables of the embedded engine: opening (index
// resolution, read-only files), index definitions, key searches, ranges,
// master/detail, index switches under a data link, write-only tables and
// the special token key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkdbDatasetTestUtils.h"
#include "zkllBde.h"
#include "zksdFulltextDescriptors.h"
#include "zksdTokenKeyDescriptors.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"

namespace {

using Strings = std::vector<std::string>;

TzkVariant Int(int32_t value) { return TzkVariant::FromInteger(value); }
TzkVariant Str(const char* value) { return TzkVariant::FromString(value); }

class ClientTableTest : public DatasetTest {};

// A table that can put its cursor in physical order while open.
class TPhysicalOrderTable : public TzkTable {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TPhysicalOrderTable() = default;
  void ToPhysicalOrder() {
    CheckBrowseMode();
    SwitchToIndex("");
    Resync(0);
  }

 protected:
  ~TPhysicalOrderTable() override = default;
};

const TzkClassInfo& TPhysicalOrderTable::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TPhysicalOrderTable", &TzkTable::StaticClassInfo());
  return info;
}

TEST_F(ClientTableTest, IndexResolutionAtOpen) {
  MakePeople();
  TzkTable& t = Table("People", "Guests", "Nope");
  // A closed table stores the name; the open resolves it.
  EXPECT_EQ("Nope", t.IndexName());
  EXPECT_EQ(zkErrIndexNotFound, CodeOf([&] { t.Open(); }));
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.CursorHolder()->GetActive());
  t.SetIndexFieldNames("City;Name");
  t.Open();
  EXPECT_EQ("ByCityName", t.CurrentIndexName());
  EXPECT_EQ("", t.IndexName());
  EXPECT_EQ("City;Name", t.IndexFieldNames());
  EXPECT_EQ((Strings{"Alice", "bob", "Dave", "carol", "eve"}), WalkFromFirst(t, "Name"));
  // Fields of no index: the platform's error, the table stays as it was.
  EXPECT_NE(std::string::npos, MessageOf([&] { t.SetIndexFieldNames("Rev"); }).find("No index for fields"));
  EXPECT_EQ("ByCityName", t.CurrentIndexName());
  EXPECT_EQ("City;Name", t.IndexFieldNames());
  t.SetIndexName("ByName");
  EXPECT_EQ("ByName", t.IndexName());
  EXPECT_EQ("", t.IndexFieldNames());
  EXPECT_TRUE(t.GetIsIndexField(t.FieldByName("Name")));
  EXPECT_FALSE(t.GetIsIndexField(t.FieldByName("ID")));
  // Back to the default index (the engine's sequential one: insertion order).
  t.SetIndexName("");
  EXPECT_EQ((Strings{"3", "1", "5", "2", "4"}), WalkFromFirst(t));
}

TEST_F(ClientTableTest, TableNameCaseChangeWhileOpen) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  t.SetTableName("PEOPLE");
  EXPECT_EQ("PEOPLE", t.TableName());
  EXPECT_TRUE(t.Active());
  EXPECT_NE("", MessageOf([&] { t.SetTableName("Other"); }));
  EXPECT_NE("", MessageOf([&] { t.SetReadOnly(true); }));
  EXPECT_TRUE(t.Exists());
  t.Close();
  EXPECT_TRUE(t.Exists());
  t.SetTableName("Missing");
  EXPECT_FALSE(t.Exists());
  EXPECT_FALSE(t.CursorHolder()->GetActive());
}

// The tool opens tables by names that carry the extension, in any case.
TEST_F(ClientTableTest, NamesWithTheTableExtension) {
  MakePeople();
  for (const char* name : {"People.zk1", "PEOPLE.ZK1"}) {
    TzkTable& t = Table(name);
    t.Open();
    EXPECT_EQ(5, t.RecordCount()) << name;
    t.Close();
  }
}

// A file without write permission opens read-only and sets ReadOnly; with
// ReadOnly already set the refusal would be raised.
TEST_F(ClientTableTest, ReadOnlyFileOpensReadOnly) {
  MakePeople();
  TzkServerFolder& folder = *static_cast<TzkServerDatabase*>(database_->EngineDatabase())->Folder();
  ASSERT_EQ(0, folder.CloseInactiveTables());
  const std::string file = folder.TableFileName("People", folder.TableExtension());
  fs_.SetReadOnly(file, true);
  TzkTable& t = Table("People");
  EXPECT_FALSE(t.ReadOnly());
  t.Open();
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_FALSE(t.CanModify());
  EXPECT_EQ((Strings{"1", "2", "3", "4", "5"}), WalkFromFirst(t));
  EXPECT_NE(std::string::npos, MessageOf([&] { t.Edit(); }).find("Cannot modify a read-only dataset"));
  t.Close();
  // Asked for read-only, a refusal would be raised rather than retried.
  ASSERT_EQ(0, folder.CloseInactiveTables());
  fs_.SetReadOnly(file, false);
  TzkTable& writable = Table("People");
  writable.Open();
  EXPECT_FALSE(writable.ReadOnly());
  EXPECT_TRUE(writable.CanModify());
}

TEST_F(ClientTableTest, FindKeyOnLeadingPartialAndMissingKeys) {
  MakePeople();
  TzkTable& t = Table("People", "", "ByCityName");
  t.Open();
  // Leading fields only: the first Oslo row in index order.
  // (Names compare with case here: "Dave" before "carol".)
  ASSERT_TRUE(t.FindKey({Str("Oslo")}));
  EXPECT_EQ("Dave", t.FieldByName("Name")->AsString());
  t.Next();
  // A prefix of the last field.
  t.SetKeyFields(TzkIndexDataSet::kiLookup, {Str("Oslo"), Str("Da")}, zkKeyPartial);
  ASSERT_TRUE(t.GotoKey());
  EXPECT_EQ("Dave", t.FieldByName("Name")->AsString());
  // Not found: no move, and the walk goes on from where it stood.
  EXPECT_FALSE(t.FindKey({Str("Oslo"), Str("zz")}));
  EXPECT_EQ("Dave", t.FieldByName("Name")->AsString());
  t.Next();
  EXPECT_EQ("carol", t.FieldByName("Name")->AsString());
  // More values than key fields.
  EXPECT_NE(std::string::npos,
            MessageOf([&] { t.FindKey({Str("a"), Str("b"), Str("c")}); }).find("Field index out of range"));
  // The key is edited through the fields in set-key state; other fields
  // refuse.
  t.SetKey();
  t.FieldByName("City")->SetAsString("Bergen");
  t.SetKeyFieldsUsed(1);
  EXPECT_NE(std::string::npos,
            MessageOf([&] { t.FieldByName("ID")->SetAsInteger(1); }).find("is not indexed and cannot be modified"));
  t.Post();
  ASSERT_TRUE(t.GotoKey());
  EXPECT_EQ("Alice", t.FieldByName("Name")->AsString());
  // Cancel undoes the key edits.
  t.SetKey();
  t.FieldByName("City")->SetAsString("Paris");
  t.Cancel();
  ASSERT_TRUE(t.GotoKey());
  EXPECT_EQ("Bergen", t.FieldByName("City")->AsString());
}

TEST_F(ClientTableTest, Ranges) {
  MakePeople();
  TzkTable& t = Table("People");
  t.Open();
  struct Case {
    const char* what;
    bool exclusiveStart;
    bool exclusiveEnd;
    bool flip;
    Strings ids;
  };
  for (const Case& c : {Case{"inclusive", false, false, false, {"2", "3", "4"}},
                        Case{"exclusive start", true, false, false, {"3", "4"}},
                        Case{"both exclusive", true, true, false, {"3"}},
                        Case{"flipped", false, false, true, {"4", "3", "2"}}}) {
    t.SetFlipOrder(c.flip);
    // Under FlipOrder the range is read from its end: the start bound is
    // the high one.
    t.SetRangeStart();
    t.FieldByName("ID")->SetAsInteger(c.flip ? 4 : 2);
    t.SetKeyExclusive(c.exclusiveStart);
    t.Post();
    t.SetRangeEnd();
    t.FieldByName("ID")->SetAsInteger(c.flip ? 2 : 4);
    t.SetKeyExclusive(c.exclusiveEnd);
    t.Post();
    t.ApplyRange();
    EXPECT_TRUE(t.HasRange()) << c.what;
    EXPECT_EQ(c.ids, WalkFromFirst(t)) << c.what;
    t.CancelRange();
    EXPECT_FALSE(t.HasRange());
    EXPECT_EQ(5u, WalkFromFirst(t).size()) << c.what;
  }
  t.SetFlipOrder(false);
  // A partial string bound on a case-insensitive index.
  t.SetIndexName("ByName");
  t.SetKeyFields(TzkIndexDataSet::kiRangeStart, {Str("C")}, zkKeyPartial);
  t.SetKeyFields(TzkIndexDataSet::kiRangeEnd, {Str("d")}, zkKeyPartial);
  t.ApplyRange();
  EXPECT_EQ((Strings{"carol", "Dave"}), WalkFromFirst(t, "Name"));
  // An index switch drops the range.
  t.SetIndexName("ByID");
  EXPECT_FALSE(t.HasRange());
  EXPECT_EQ(5u, WalkFromFirst(t).size());
}

TEST_F(ClientTableTest, MasterDetail) {
  MakePeople();
  auto towns = std::make_unique<TzkDataDictionary>();
  towns->GetFieldsDescriptor()->AddField("City", "", nullptr, zktNullString, 10, 0, false);
  CreateTable("Towns", *towns);
  TzkTable& master = Table("Towns", "Towns", "");
  master.Open();
  for (const char* city : {"Bergen", "Oslo", "Paris"}) {
    master.Append();
    master.FieldByName("City")->SetAsString(city);
    master.Post();
  }
  auto source = TComponent::Create<TDataSource>();
  source->SetName("TownSource");
  source->SetDataSet(&master);
  TzkTable& detail = Table("People", "Detail", "ByCityName");
  detail.SetMasterFields("City");
  detail.SetMasterSource(source.get());
  master.First();
  detail.Open();
  EXPECT_EQ((Strings{"Alice", "bob"}), WalkFromFirst(detail, "Name"));
  master.Next();
  EXPECT_EQ((Strings{"Dave", "carol", "eve"}), WalkFromFirst(detail, "Name"));
  master.Next();
  EXPECT_TRUE(detail.IsEmpty());
  // A new detail row takes the master's value.
  detail.Append();
  EXPECT_EQ("Paris", detail.FieldByName("City")->AsString());
  detail.FieldByName("ID")->SetAsInteger(6);
  detail.FieldByName("Name")->SetAsString("frank");
  detail.Post();
  EXPECT_EQ((Strings{"frank"}), WalkFromFirst(detail, "Name"));
  // Closing the master lifts the range.
  master.Close();
  EXPECT_EQ(6u, WalkFromFirst(detail).size());
  // A source over the detail itself would close the chain.
  auto own = TComponent::Create<TDataSource>();
  own->SetName("OwnSource");
  own->SetDataSet(&detail);
  EXPECT_NE(std::string::npos,
            MessageOf([&] { detail.SetMasterSource(own.get()); }).find("Circular data link with data source [OwnSource]"));
  detail.Close();
  detail.SetMasterSource(nullptr);
}

TEST_F(ClientTableTest, IndexDefinitionsAndTheirOptions) {
  auto dict = PeopleDictionary();
  TzkMainIndicesDescriptor& indices = *dict->EnsureIndicesDescriptor();
  auto* desc = indices.AddIndex("Desc", 0, zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(desc->GetKeyDescriptor())->AddKeyField(0)->SetAscend(false);
  auto* nullOnly = indices.AddIndex("NullOnly", 0, zkDuplicatesNullOnly, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(nullOnly->GetKeyDescriptor())->AddKeyField(2);
  CreateTable("People", *dict);
  TzkTable& t = Table("People", "", "");
  // Closed: the definitions come from an information-only open.
  t.IndexDefs().Update();
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.CursorHolder()->GetActive());
  struct Case {
    const char* name;
    const char* fields;
    TIndexOptions options;
  };
  const Case cases[] = {{"Sequential Access Index", "", ixUnique | ixPrimary},
                        {"ByID", "ID", ixUnique},
                        {"ByName", "Name", ixCaseInsensitive},
                        {"ByCityName", "City;Name", 0},
                        {"Desc", "ID", ixDescending},
                        {"NullOnly", "City", ixUnique}};
  ASSERT_EQ(6, t.IndexDefs().Count());
  for (int i = 0; i < 6; ++i) {
    const TIndexDef& def = t.IndexDefs()[i];
    EXPECT_EQ(cases[i].name, def.Name);
    EXPECT_EQ(cases[i].fields, def.Fields) << def.Name;
    EXPECT_EQ(cases[i].options, def.Options) << def.Name;
  }
  EXPECT_EQ("Name", t.IndexDefs()[2].CaseInsFields);
  EXPECT_EQ("ID", t.IndexDefs()[4].DescFields);
  // A property change makes them stale.
  t.SetTableName("Other");
  EXPECT_FALSE(t.IndexDefs().Updated());
}

// A grid shows three rows; switching the index rebuilds the buffers (new
// bookmark size) and keeps the ring at three rows plus the spare.
TEST_F(ClientTableTest, IndexSwitchUnderAThreeRowLink) {
  MakePeople();
  TzkTable& t = Table("People");
  auto source = TComponent::Create<TDataSource>();
  source->SetName("Grid");
  source->SetDataSet(&t);
  TDataLink grid;
  grid.SetBufferCount(3);
  grid.SetDataSource(source.get());
  t.Open();
  EXPECT_EQ(3, t.BufferCount());
  ASSERT_TRUE(t.FindKey({Int(4)}));
  const int32_t idSize = t.BufferSize();
  t.SetIndexName("ByName");
  EXPECT_EQ(3, t.BufferCount());
  EXPECT_EQ(4, t.BuffersInUse());
  EXPECT_NE(idSize, t.BufferSize());
  // Still on Dave; the rows around it are in name order.
  EXPECT_EQ("Dave", t.FieldByName("Name")->AsString());
  t.Next();
  EXPECT_EQ("eve", t.FieldByName("Name")->AsString());
  t.Prior();
  t.Prior();
  EXPECT_EQ("carol", t.FieldByName("Name")->AsString());
  EXPECT_EQ((Strings{"Alice", "bob", "carol", "Dave", "eve"}), WalkFromFirst(t, "Name"));
}

TEST_F(ClientTableTest, WriteOnlyTablesReadNothing) {
  MakePeople();
  TzkTable& t = Table("People");
  t.SetWriteOnly(true);
  t.Open();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.NoRead());
  t.Append();
  t.FieldByName("ID")->SetAsInteger(9);
  t.Post();
  EXPECT_EQ(6, t.RecordCount());
  t.Close();
  EXPECT_FALSE(t.NoRead());
  t.SetWriteOnly(false);
  t.Open();
  t.Last();
  EXPECT_EQ("9", t.FieldByName("ID")->AsString());
}

// The full-text table's main token index: a key of at most
// (key length - 2) / 2 characters after its 2-byte count, never ending on
// the first half of a surrogate pair.
TEST_F(ClientTableTest, TokenKeysAreCappedToTheKey) {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  const int32_t loc = f.AddField("Loc", "", nullptr, zktWord32, 0, 0, false)->GetFieldNumber();
  const int32_t memo = f.AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false)->GetFieldNumber();
  dict->AddBlobDescriptor();
  TzkMainIndicesDescriptor& indices = *dict->EnsureIndicesDescriptor();
  TzkIndexDescriptor* locIndex = indices.AddIndex("Loc", 0, zkDuplicatesNone);
  static_cast<TzkCompKeyDescriptor*>(locIndex->GetKeyDescriptor())->AddKeyField(loc);
  TzkIndexDescriptor* words =
      indices.AddIndex("Words", 0, zkDuplicatesAllowed, "", &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
  static_cast<TzkMainIndexTokenKeyDescriptor*>(words->GetKeyDescriptor())->SetMaxTokenSize(20);
  auto* ft = static_cast<TzkFulltextDescriptor*>(
      dict->GetCustomDescsDescriptor()->AddCustomDescriptor("Fulltext", &TzkFulltextDescriptor::StaticClassInfo()));
  TzkTokenIndicesDescriptor* tokenIndices = ft->SetIndicesDescriptor();
  tokenIndices->AddIndex("FT$Bits", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  tokenIndices->AddIndex("FT$Bits$Reverse", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  TzkFulltextIndexDescriptor* index = ft->AddFulltextIndex("FT", nullptr, locIndex->GetNumber());
  static_cast<TzkFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub().AddTokenExtractor("Memo"))
      ->SetFieldNumber(memo);
  static_cast<TzkMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub().AddTokenIndex("Main", &TzkMainIndexTokenIndexDescriptor::StaticClassInfo()))
      ->SetMainIndexNumber(words->GetNumber());
  static_cast<TzkBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub().AddTokenIndex("Bits"))->SetMaxTokenSize(20);
  ft->CheckValid();
  if (auto* heap = dynamic_cast<TzkHeapBlobDescriptor*>(ft->GetBlobDescriptor()))
    heap->AddHeapDescriptor()->AddBlockHeapDescriptor();
  CreateTable("Texts", *dict);

  TzkTable& t = Table("Texts", "Texts", "Words");
  t.Open();
  ASSERT_TRUE(t.SpecialKey());
  const int32_t keyLength = t.KeyBufferSize() - zkKeyBufferHeaderSize;
  const int32_t cap = (keyLength - 2) / 2;
  ASSERT_GT(cap, 3);
  auto stored = [&](const std::u16string& text) {
    t.SetKeyFields(TzkIndexDataSet::kiLookup, {TzkVariant::FromWideString(text)}, 0);
    const std::vector<uint8_t> key = t.KeyBufferBytes(TzkIndexDataSet::kiLookup);
    EXPECT_EQ(static_cast<size_t>(t.KeyBufferSize()), key.size());
    return zkLoadLE16(key.data() + zkKeyBufferHeaderSize);
  };
  const std::u16string longText(static_cast<size_t>(cap) + 5, u'a');
  EXPECT_EQ(cap, stored(longText));
  EXPECT_EQ(3, stored(u"abc"));
  // A pair across the cap is dropped whole.
  std::u16string split(static_cast<size_t>(cap) - 1, u'b');
  split += u"\U0001F600";
  EXPECT_EQ(cap - 1, stored(split));
  // A pair that fits is kept.
  std::u16string fits(static_cast<size_t>(cap) - 2, u'b');
  fits += u"\U0001F600";
  EXPECT_EQ(cap, stored(fits));
  // One value only; nothing else reads as a token.
  EXPECT_NE(std::string::npos,
            MessageOf([&] { t.SetKeyFields(TzkIndexDataSet::kiLookup, {Str("a"), Str("b")}, 0); })
                .find("Invalid value for field '<Token>'"));
  // An empty key buffer holds no token.
  EXPECT_EQ(0, stored(u""));
}

// A table with indexes read in physical order: its key information has no
// index, and the bookmark size is the cursor's (24 bytes), not index 0's.
TEST_F(ClientTableTest, PhysicalOrderKeyInfoTakesTheCursorsBookmarkSize) {
  MakePeople();
  auto t = TComponent::Create<TPhysicalOrderTable>();
  t->SetName("Physical");
  t->SetDatabase(database_.get());
  t->SetTableName("People");
  t->SetIndexName("ByID");
  t->Open();
  ASSERT_TRUE(t->FindKey({Int(2)}));
  t->ToPhysicalOrder();
  EXPECT_EQ(0, t->KeyFieldCount());
  EXPECT_FALSE(t->SpecialKey());
  EXPECT_EQ("2", t->FieldByName("ID")->AsString());
  const TBookmark two = t->GetBookmark();
  ASSERT_EQ(24u, two.size());
  EXPECT_EQ((Strings{"3", "1", "5", "2", "4"}), WalkFromFirst(*t));
  t->GotoBookmark(two);
  EXPECT_EQ("2", t->FieldByName("ID")->AsString());
  t->First();
  EXPECT_LT(t->CompareBookmarks(t->GetBookmark(), two), 0);
  // Without an index, keys cannot be set.
  EXPECT_NE(std::string::npos, MessageOf([&] { t->FindKey({Int(1)}); }).find("No index currently active"));
}

}  // namespace

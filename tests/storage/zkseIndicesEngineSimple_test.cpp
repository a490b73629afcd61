/*
 * Tests the indices engine as a whole: its header block, adding and dropping indexes, bulk
 * building, key changes for a record across several indexes, and the refusals. A typical test
 * fills the dictionary, creates the engine, changes records or indexes in the open transaction and
 * then reads back the raw header entries, the trees or both. Index 0 is the sequential index that
 * the fixture's dictionary has from the start, so added ones count from 1. When an index is added
 * or dropped, the dictionary is changed first and the engine follows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksdKeyEngineComp.h"
#include "zkseHeaderAccess.h"
#include "zkseIndexTestSupport.h"
#include "zksrIndexBulkLoader.h"

namespace {

class IndicesEngine : public IndexTest {
 protected:
  // The indices header block of the table file and its entry for an index.
  struct THeaderEntry {
    uint16_t KeyLength;
    int32_t KeyCount;
    int32_t Root;
    int32_t NodeCount;
  };
  // The file header's Indices section is 4 bytes long and holds the number of the block with the
  // index entries.
  int32_t HeaderBlock() {
    std::unique_ptr<TzkBaseFileHeaderAccess> header = MainAccess(File()).OpenHeader(&Tx(), false);
    const uint16_t offset = header->FindSection("Indices", 4, true, false);
    return zkLoadLEInt32(zkHeaderImage(*header) + offset);
  }
  // The block keeps one array per property: for index 3 the key length lies at offset 6 of its
  // array and the root at offset 12 of its own. Reading through the open transaction shows changes
  // not yet committed.
  THeaderEntry EntryOf(int32_t index) {
    TzkBlockRelease release;
    const uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(HeaderBlock()), release, false, 0);
    EXPECT_EQ(std::memcmp(b, "ZKIH", 4), 0);
    const uint32_t i = static_cast<uint32_t>(index);
    return {zkLoadLE16(b + zkIdxHdrKeyLengths + 2 * i), zkLoadLEInt32(b + zkIdxHdrKeyCounts + 4 * i),
            zkLoadLEInt32(b + zkIdxHdrRoots + 4 * i), zkLoadLEInt32(b + zkIdxHdrNodeCounts + 4 * i)};
  }
  // Goes through CheckTree, so each call also verifies the whole tree against its header entry.
  std::vector<int64_t> RefNrsOf(int32_t index) {
    std::vector<int64_t> refNrs;
    for (const TzkIndexEntry& e : CheckTree(index)) refNrs.push_back(e.RefNr);
    return refNrs;
  }
};

// 300 records share 17 values of A, with B always 0, so the index is full of duplicates told apart
// by RefNr. At least two nodes are expected, so the tree must have outgrown a single leaf.
TEST_F(IndicesEngine, TheHeaderBlockHoldsAnEntryPerIndexNumber) {
  AddCompIndex("AB", zkDuplicatesAllowed, {fieldA_, fieldB_});
  CreateEngine();
  for (int64_t r = 1; r <= 300; ++r) ASSERT_EQ(InsertRecord(r, Record(static_cast<int32_t>(r % 17), 0)), 0u);
  const THeaderEntry sequential = EntryOf(0);
  EXPECT_EQ(sequential.KeyLength, 8);
  EXPECT_EQ(sequential.KeyCount, 300);
  const THeaderEntry ab = EntryOf(1);
  EXPECT_EQ(ab.KeyLength, Tree(1).KeyEngine().GetKeyLength());
  EXPECT_EQ(ab.KeyCount, 300);
  EXPECT_NE(ab.Root, -1);
  EXPECT_GE(ab.NodeCount, 2);
  for (int32_t i = 2; i < 256; ++i) {
    const THeaderEntry unused = EntryOf(i);
    EXPECT_EQ(unused.KeyLength, 0);
    EXPECT_EQ(unused.Root, -1);
    EXPECT_EQ(unused.NodeCount, 0);
  }
  int64_t count = 0;
  Tree(1).GetKeyCount(&Tx(), count);
  EXPECT_EQ(count, 300);
}

// B is 500 - r, so it falls as the RefNr rises: index B begins with RefNr 400 (B = 100), then 399,
// which the path must reach after the drop. The drop moves the entries of A and B from 1 and 2
// down to 0 and 1, and the last entry, 255, is cleared.
TEST_F(IndicesEngine, DroppingAnEarlierIndexRenumbersTheLaterOnesInTheHeader) {
  AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  CreateEngine();
  for (int64_t r = 1; r <= 400; ++r)
    ASSERT_EQ(InsertRecord(r, Record(static_cast<int32_t>(r % 13), static_cast<int32_t>(500 - r))), 0u);
  CommitAndRenew();
  const THeaderEntry a = EntryOf(1);
  const THeaderEntry b = EntryOf(2);
  const std::vector<int64_t> bOrder = RefNrsOf(2);
  // A path on the last index stays usable across the drop.
  TzkBaseIndexEngine* bEngine = Engine().GetIndexEngine(2);
  auto path = bEngine->CreatePath();
  ASSERT_TRUE(bEngine->NextKey(&Tx(), *path, nullptr));
  // The dictionary loses the sequential index first, then the engine.
  Indices().RemoveIndex(0);
  Engine().DropIndex(Tx(), 0);
  ASSERT_EQ(Engine().GetIndexEngineCount(), 2);
  EXPECT_EQ(Engine().GetIndexEngine(1), bEngine);
  EXPECT_EQ(bEngine->GetIndexId(), 1);
  const THeaderEntry a0 = EntryOf(0);
  const THeaderEntry b1 = EntryOf(1);
  EXPECT_EQ(a0.KeyLength, a.KeyLength);
  EXPECT_EQ(a0.Root, a.Root);
  EXPECT_EQ(a0.KeyCount, a.KeyCount);
  EXPECT_EQ(a0.NodeCount, a.NodeCount);
  EXPECT_EQ(b1.Root, b.Root);
  EXPECT_EQ(b1.KeyCount, b.KeyCount);
  const THeaderEntry last = EntryOf(255);
  EXPECT_EQ(last.KeyLength, 0);
  EXPECT_EQ(last.KeyCount, 0);
  EXPECT_EQ(last.Root, -1);
  EXPECT_EQ(last.NodeCount, 0);
  // The nodes keep their old index id; the later indexes read on.
  EXPECT_EQ(RefNrsOf(1), bOrder);
  ASSERT_TRUE(bEngine->NextKey(&Tx(), *path, nullptr));
  EXPECT_EQ(path->RefNr(), bOrder[1]);
  // Changes work with the rebuilt key buffers.
  ASSERT_EQ(InsertRecord(1000, Record(1, 1)), 0u);
  EXPECT_EQ(RefNrsOf(0).size(), 401u);
  EXPECT_EQ(bEngine->BookmarkHandler().GetIndexId(), 1);
  CommitAndRenew();
}

TEST_F(IndicesEngine, AddAndDropRefuseAnIndexNumberOutOfPlace) {
  AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  CreateEngine();
  // The dictionary and the engine both have indexes 0 and 1, so there is none to add; dropping 1
  // fails because the dictionary still holds it.
  EXPECT_EQ(zkErrorCodeOf([&] { Engine().AddIndex(Tx(), 1); }), zkErrIndexNumberOutOfRange);
  EXPECT_EQ(zkErrorCodeOf([&] { Engine().DropIndex(Tx(), 1); }), zkErrIndexNumberOutOfRange);
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  std::string message;
  // The dictionary is one ahead now, but the missing engine is number 2, not 1.
  EXPECT_EQ(zkErrorCodeOf([&] { Engine().AddIndex(Tx(), 1); }, &message), zkErrIndexNumberOutOfRange);
  EXPECT_NE(message.find("Index number passed to routine is out of range [1]"), std::string::npos) << message;
}

// The values of A run from 49 down to 0, so the builder gets its keys in reverse and has to sort
// them.
TEST_F(IndicesEngine, AnAddedIndexIsEmptyUntilItsBulkBuilderFillsIt) {
  CreateEngine();
  for (int64_t r = 1; r <= 50; ++r) ASSERT_EQ(InsertRecord(r, Record(static_cast<int32_t>(50 - r))), 0u);
  AddCompIndex("A", zkDuplicatesNone, {fieldA_});
  Engine().AddIndex(Tx(), 1);
  EXPECT_TRUE(RefNrsOf(1).empty());
  EXPECT_EQ(EntryOf(1).KeyLength, Tree(1).KeyEngine().GetKeyLength());
  std::unique_ptr<TzkBaseBulkBuilder> builder = Engine().GetIndexEngine(1)->CreateBulkBuilder(Tx());
  for (int64_t r = 1; r <= 50; ++r) {
    const TzkBytes record = Record(static_cast<int32_t>(50 - r));
    ASSERT_EQ(builder->AddRecord(r, record.data(), Tx()), 0u);
  }
  EXPECT_EQ(builder->Finish(), 0u);
  EXPECT_EQ(RefNrsOf(1).size(), 50u);
  // A duplicate refuses with the key violation and marks the transaction.
  const TzkBytes duplicate = Record(7);
  // RefNr 43 already has A = 7 (50 - 43), and the index allows no duplicates.
  EXPECT_EQ(builder->AddRecord(99, duplicate.data(), Tx()), zkErrKeyViolation);
  EXPECT_NE(Tx().GetStatus(), 0u);
}

// The first builder serves the sequential index alone and is dropped before the index list
// changes. With A added there are two indexes, so a hub holds two builders.
TEST_F(IndicesEngine, OneIndexBuildsThroughItsOwnBuilderSeveralThroughAHub) {
  CreateEngine();
  std::unique_ptr<TzkBaseBulkBuilder> one = Engine().CreateBulkBuilder(Tx());
  EXPECT_NE(dynamic_cast<TzkSortedIndexBulkBuilder*>(one.get()), nullptr);
  one.reset();
  AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  Engine().AddIndex(Tx(), 1);
  std::unique_ptr<TzkBaseBulkBuilder> two = Engine().CreateBulkBuilder(Tx());
  auto* hub = dynamic_cast<TzkBulkBuilderHub*>(two.get());
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->BuilderCount(), 2);
}

// A record filtered out of the first index that violates the third: only
// the second index's key is removed again, and nothing is marked.
TEST_F(IndicesEngine, AFailedInsertUndoesTheEarlierIndexesOnly) {
  TzkIndexDescriptor& a = AddCompIndex("A", zkDuplicatesNone, {fieldA_});
  // A record whose A is NULL gets no key in this index.
  static_cast<TzkCompKeyDescriptor*>(a.GetKeyDescriptor())->GetKeyField(0)->SetNullBehaviour(nbFilterNull);
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  AddCompIndex("S", zkDuplicatesNone, {fieldS_});
  CreateEngine();
  ASSERT_EQ(InsertRecord(1, Record(1, 1, std::string("x"))), 0u);
  // RefNr 2 skips A, gets its keys in the sequential index and in B, and then clashes on S with
  // the x of RefNr 1. Both keys must go again, which the lists below show as just RefNr 1.
  const TzkErrorCode code = InsertRecord(2, Record(std::nullopt, 2, std::string("x")));
  EXPECT_EQ(code, zkErrKeyViolation);
  EXPECT_EQ(Tx().GetStatus(), 0u);
  EXPECT_EQ(RefNrsOf(0), std::vector<int64_t>{1});
  EXPECT_EQ(RefNrsOf(1), std::vector<int64_t>{1});
  EXPECT_EQ(RefNrsOf(2), std::vector<int64_t>{1});
  EXPECT_EQ(RefNrsOf(3), std::vector<int64_t>{1});
}

// UpdateRecordKeys takes the old record, the new record, the new RefNr and then the old one.
TEST_F(IndicesEngine, UpdatesReplaceChangedKeysAndRestoreThemOnAViolation) {
  AddCompIndex("A", zkDuplicatesNone, {fieldA_});
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  CreateEngine();
  const TzkBytes r1 = Record(1, 10);
  const TzkBytes r2 = Record(2, 20);
  ASSERT_EQ(InsertRecord(1, r1), 0u);
  ASSERT_EQ(InsertRecord(2, r2), 0u);
  // The new key violates the first user index: its old key comes back.
  const TzkBytes clash = Record(1, 99);
  // A = 1 is taken by RefNr 1, so the unique index refuses. The old key A = 2 has already been
  // removed by then and must be found again below.
  EXPECT_EQ(Engine().UpdateRecordKeys(Tx(), r2.data(), nullptr, clash.data(), 2, 2), zkErrKeyViolation);
  auto path = Tree(1).CreatePath();
  const TzkBytes keyTwo = KeyOf(1, 2);
  EXPECT_TRUE(Tree(1).FindKey(&Tx(), keyTwo.data(), nullptr, zkFindFirstEqual, *path, 0, 0, 0));
  EXPECT_EQ(path->RefNr(), 2);
  EXPECT_EQ(RefNrsOf(2), (std::vector<int64_t>{1, 2}));
  // Only the RefNr changes: every key is removed and inserted again.
  EXPECT_EQ(Engine().UpdateRecordKeys(Tx(), r2.data(), nullptr, r2.data(), 7, 2), 0u);
  EXPECT_EQ(RefNrsOf(0), (std::vector<int64_t>{1, 7}));
  EXPECT_EQ(RefNrsOf(1), (std::vector<int64_t>{1, 7}));
  EXPECT_EQ(RefNrsOf(2), (std::vector<int64_t>{1, 7}));
  // A missing old key: 9729, the transaction is marked.
  const TzkBytes ghost = Record(55, 55);
  EXPECT_EQ(Engine().UpdateRecordKeys(Tx(), ghost.data(), nullptr, ghost.data(), 9, 8), zkErrKeyViolation);
  EXPECT_NE(Tx().GetStatus(), 0u);
}

// One record goes through a chain of states, each update starting from the state before, so a key
// left behind or lost in one step shows in that step or the next.
TEST_F(IndicesEngine, UpdatesMoveExactlyTheKeysWhoseFieldsChanged) {
  // Steps of one record (RefNr 1): A filters NULL out, B allows duplicates.
  TzkIndexDescriptor& a = AddCompIndex("A", zkDuplicatesNone, {fieldA_});
  static_cast<TzkCompKeyDescriptor*>(a.GetKeyDescriptor())->GetKeyField(0)->SetNullBehaviour(nbFilterNull);
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  CreateEngine();
  TzkBytes before = Record(1, 10);
  ASSERT_EQ(InsertRecord(1, before), 0u);
  struct Step {
    const char* what;
    std::optional<int32_t> a;
    std::optional<int32_t> b;
  };
  const Step steps[] = {
      {"B's field alone", 1, 11},
      {"nothing", 1, 11},
      {"A's field alone", 2, 11},
      {"A's field NULL: out of A", std::nullopt, 11},
      {"B's field with A's NULL", std::nullopt, 12},
      {"B's field NULL", std::nullopt, std::nullopt},
      {"both back", 3, 13},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const TzkBytes after = Record(step.a, step.b);
    ASSERT_EQ(Engine().UpdateRecordKeys(Tx(), before.data(), nullptr, after.data(), 1, 1), 0u);
    // A has no entry while its field is NULL; B keeps one even for a NULL, since it filters
    // nothing.
    EXPECT_EQ(RefNrsOf(1), step.a ? std::vector<int64_t>{1} : std::vector<int64_t>{});
    EXPECT_EQ(RefNrsOf(2), std::vector<int64_t>{1});
    // Each index holds the key of the record as it is now.
    for (int32_t index : {1, 2}) {
      if (index == 1 && !step.a) continue;
      const TzkBytes key = KeyOf(index, after);
      auto path = Tree(index).CreatePath();
      EXPECT_TRUE(Tree(index).FindKey(&Tx(), key.data(), nullptr, zkFindFirstEqual, *path, 0, 0, 0)) << index;
    }
    // The next step removes the keys of this state; starting from an older one would ask for keys
    // that are gone and mark the transaction.
    before = after;
  }
  EXPECT_EQ(Tx().GetStatus(), 0u);
}

// The first call takes the keys out of both indexes, so the second finds nothing to remove. Unlike
// a refused insert, which is undone and leaves the status at 0, this marks the transaction.
TEST_F(IndicesEngine, DeletingAKeyThatIsNotThereMarksTheTransaction) {
  AddCompIndex("A", zkDuplicatesNone, {fieldA_});
  CreateEngine();
  ASSERT_EQ(InsertRecord(1, Record(1)), 0u);
  const TzkBytes r = Record(1);
  EXPECT_EQ(Engine().DeleteRecordKeys(Tx(), r.data(), nullptr, 1), 0u);
  EXPECT_EQ(Tx().GetStatus(), 0u);
  EXPECT_EQ(Engine().DeleteRecordKeys(Tx(), r.data(), nullptr, 1), zkErrKeyViolation);
  EXPECT_NE(Tx().GetStatus(), 0u);
}

TEST_F(IndicesEngine, TheKeyViolationMessageNamesOperationFileIndexKeyAndRefNr) {
  AddCompIndex("Name", zkDuplicatesNone, {fieldA_, fieldB_});
  CreateEngine();
  const TzkBytes key = KeyOf(1, 5, std::nullopt);
  // MakeKeyError keeps the details aside and returns just the code; the exception built from that
  // code picks them up, so it is made straight after the call.
  ASSERT_EQ(Engine().GetIndexEngine(1)->MakeKeyError(zkKeyOpInsert, key.data(), 12), zkErrKeyViolation);
  const EzkBaseException e(zkErrKeyViolation);
  const std::string expected = std::string("Key violation.") + "\r\nOperation: Insert" + "\r\nFile: \"" +
                               File().FileName() + "\"" + "\r\nIndex: \"Name\"" + "\r\nKey: 5, NULL" + "\r\nRefNr: 12";
  EXPECT_EQ(e.GetBodyText(), expected);
  ASSERT_EQ(Engine().GetIndexEngine(1)->MakeKeyError(zkKeyOpModifyInsert, key.data(), -3), zkErrKeyViolation);
  const EzkBaseException modify(zkErrKeyViolation);
  EXPECT_NE(modify.GetBodyText().find("\r\nOperation: Modify/Insert\r\n"), std::string::npos);
  EXPECT_NE(modify.GetBodyText().find("\r\nRefNr: -3"), std::string::npos);
}

TEST_F(IndicesEngine, OpeningRefusesAHeaderWhoseKeyLengthDiffers) {
  AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  CreateEngine();
  ASSERT_EQ(InsertRecord(1, Record(1)), 0u);
  CommitAndRenew();
  // Reopening reads and checks the headers.
  std::vector<TzkBlockAccess*> accesses{&MainAccess(File())};
  EXPECT_NE(TzkBaseIndicesEngine::CreateForDictionary(Dictionary(), accesses, false, nullptr, &Records()), nullptr);
  {
    TzkBlockRelease release;
    uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(HeaderBlock()), release, true, 0);
    // Key lengths take 2 bytes each, so + 2 is the entry of index 1. The inner scope ends the hold
    // on the block before the commit, and the commit lets the reopening, which passes no
    // transaction, see the changed length.
    zkStoreLE16(b + zkIdxHdrKeyLengths + 2, 20);
  }
  CommitAndRenew();
  std::string message;
  EXPECT_EQ(zkErrorCodeOf(
                [&] { TzkBaseIndicesEngine::CreateForDictionary(Dictionary(), accesses, false, nullptr, &Records()); },
                &message),
            zkErrHeaderCorrupt);
  EXPECT_NE(message.find("Corrupt table/index header."), std::string::npos) << message;
}

TEST_F(IndicesEngine, AfterARolledBackAddIndexTheEnginesAreMadeAgain) {
  AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  CreateEngine();
  for (int64_t r = 1; r <= 30; ++r) ASSERT_EQ(InsertRecord(r, Record(static_cast<int32_t>(r))), 0u);
  CommitAndRenew();
  // The rollback ends only this inner level, so the transaction goes on and takes the insert
  // below.
  Tx().StartLevel();
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  Engine().AddIndex(Tx(), 2);
  ASSERT_EQ(Engine().GetIndexEngineCount(), 3);
  Tx().Rollback();
  // The dictionary isn't part of the transaction, so the rolled-back index is taken out by hand,
  // before the engines are made again from it.
  Indices().RemoveIndex(2);
  Engine().RecreateIndexEngines(&Tx());
  ASSERT_EQ(Engine().GetIndexEngineCount(), 2);
  EXPECT_EQ(RefNrsOf(1).size(), 30u);
  ASSERT_EQ(InsertRecord(31, Record(0)), 0u);
  // A = 0 sorts before the values 1 to 30.
  EXPECT_EQ(RefNrsOf(1).front(), 31);
  EXPECT_TRUE(Engine().GetIndexEngine(1)->CanRebuild());
}

// Readers holding an engine keep it across every change of the engine
// list: the change count moves, the engine is retired instead of freed and
// goes with its last hold; unheld engines go at once.
TEST_F(IndicesEngine, HeldEnginesOutliveTheListChangesThatRetireThem) {
  AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  AddCompIndex("B", zkDuplicatesAllowed, {fieldB_});
  CreateEngine();
  for (int64_t r = 1; r <= 50; ++r) ASSERT_EQ(InsertRecord(r, Record(static_cast<int32_t>(r))), 0u);
  CommitAndRenew();
  const uint64_t count0 = Engine().GetEngineListChangeCount();
  // Names are found without regard to case.
  EXPECT_EQ(Engine().FindIndexEngine("a"), Engine().GetIndexEngine(1));
  EXPECT_EQ(Engine().FindIndexEngine("nosuch"), nullptr);

  // Dropping a held index: retired, still good for its path and keys.
  TzkBaseIndexEngine* aEngine = Engine().GetIndexEngine(1);
  // Holds are counted: with two of them, the first release below keeps the retired engine and the
  // second frees it.
  Engine().HoldIndexEngine(*aEngine);
  Engine().HoldIndexEngine(*aEngine);
  auto aPath = aEngine->CreatePath();
  void* aKey = aEngine->KeyEngine().AllocKey();
  ASSERT_TRUE(aEngine->NextKey(&Tx(), *aPath, nullptr));
  Indices().RemoveIndex(1);
  Engine().DropIndex(Tx(), 1);
  EXPECT_EQ(Engine().GetEngineListChangeCount(), count0 + 1);
  EXPECT_TRUE(Engine().IsIndexEngineRetired(*aEngine));
  EXPECT_EQ(Engine().GetRetiredEngineCount(), 1);
  EXPECT_EQ(Engine().FindIndexEngine("A"), nullptr);
  Engine().ReleaseIndexEngine(*aEngine);
  EXPECT_EQ(Engine().GetRetiredEngineCount(), 1);
  // The key and the path were made by this engine, so both go before the last hold does.
  aEngine->KeyEngine().FreeKey(aKey);
  aPath.reset();
  Engine().ReleaseIndexEngine(*aEngine);
  EXPECT_EQ(Engine().GetRetiredEngineCount(), 0);

  // Recreating the engines retires every one; only held ones are kept.
  TzkBaseIndexEngine* bEngine = Engine().GetIndexEngine(1);
  ASSERT_EQ(bEngine->GetIndexName(), "B");
  Engine().HoldIndexEngine(*bEngine);
  auto bPath = bEngine->CreatePath();
  // All engines are replaced in one go, which counts as one change. The sequential index is
  // replaced too, but nobody holds it, so just one engine is retired.
  Engine().RecreateIndexEngines(&Tx());
  EXPECT_EQ(Engine().GetEngineListChangeCount(), count0 + 2);
  EXPECT_EQ(Engine().GetRetiredEngineCount(), 1);
  EXPECT_NE(Engine().FindIndexEngine("B"), bEngine);
  EXPECT_EQ(RefNrsOf(1).size(), 50u);
  bPath.reset();
  Engine().ReleaseIndexEngine(*bEngine);
  EXPECT_EQ(Engine().GetRetiredEngineCount(), 0);

  // Adding counts too; a failed add leaves the count.
  AddCompIndex("C", zkDuplicatesAllowed, {fieldA_});
  Engine().AddIndex(Tx(), 2);
  EXPECT_EQ(Engine().GetEngineListChangeCount(), count0 + 3);
  EXPECT_EQ(zkErrorCodeOf([&] { Engine().AddIndex(Tx(), 2); }), zkErrIndexNumberOutOfRange);
  EXPECT_EQ(Engine().GetEngineListChangeCount(), count0 + 3);
  CommitAndRenew();
}

// The engine name is refused by CheckDictionary, from the dictionary alone. No file or engine is
// needed, so CreateEngine isn't called.
TEST_F(IndicesEngine, AnUnknownIndexEngineNameIsRefused) {
  TzkIndexDescriptor& index = AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
  index.SetIndexEngine("NoSuchEngine");
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseIndicesEngine::CheckDictionary(Dictionary()); }, &message),
            zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown index engine: \"NoSuchEngine\""), std::string::npos) << message;
}

// The block size check of a dictionary: a unique index with a 4000-byte key
// needs 16060 usable bytes (child 0 and four internal entries), so its file
// moves up to 16384-byte blocks; a key that no block size holds is refused.
class IndexBlockSize : public IndexTest {
 protected:
  // 3995 bytes of P and 5 more bytes of key make 4000.
  IndexBlockSize() : IndexTest(3995) {}
};

TEST_F(IndexBlockSize, TheFileGrowsToTheFirstBlockSizeThatHoldsTheKey) {
  TzkIndexDescriptor& index = AddCompIndex("Big", zkDuplicatesNone, {fieldA_, fieldP_});
  ASSERT_EQ(index.GetKeyDescriptor()->GetKeyLength(), 4000);
  // Each internal entry is the 4000-byte key and a 4-byte child number: 44 + 4 * 4004 = 16060,
  // where 44 covers the node header and child 0.
  EXPECT_EQ(TzkStaticKeyBstarTreeIndexEngine::NeededBlockSize(4000, false, false), 16060);
  TzkBaseIndicesEngine::CheckDictionary(Dictionary());
  EXPECT_EQ(index.GetFileDescriptor()->GetBlockSizeIndex(), 2);
  EXPECT_GE(index.GetFileDescriptor()->GetUsableBlockSize(), 16060);
  // Never lowered.
  index.GetFileDescriptor()->SetBlockSizeIndex(3);
  TzkBaseIndicesEngine::CheckDictionary(Dictionary());
  EXPECT_EQ(index.GetFileDescriptor()->GetBlockSizeIndex(), 3);
}

class IndexKeyTooLarge : public IndexTest {
 protected:
  // Four entries of over 20000 bytes each would need more than 80000 bytes.
  IndexKeyTooLarge() : IndexTest(20000) {}
};

TEST_F(IndexKeyTooLarge, IsRefusedWithItsNumberAndName) {
  AddCompIndex("Huge", zkDuplicatesAllowed, {fieldA_, fieldP_});
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseIndicesEngine::CheckDictionary(Dictionary()); }, &message), zkErrKeyTooLarge);
  EXPECT_NE(message.find("Maximum key size has been exceeded. Index: #1 Huge"), std::string::npos) << message;
  // The file had been moved up to size index 4 before the key was refused, and it stays there.
  EXPECT_EQ(Indices().GetIndex(1)->GetFileDescriptor()->GetBlockSizeIndex(), 4);
}

}  // namespace

// The table file header formats: block 0, free blocks and the free block
// map, sections, sub-headers, block checks, re-keying, version 1 and the
// class functions, on the fault file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>

#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseTableFileTestSupport.h"
#include "zksrStartupInternal.h"

namespace {

// Fixture for the header tests. Its helpers read fields of block 0 through the transaction's view,
// and allocate or free blocks through a short-lived writable header access, so a test can compare
// the header state before and after each step. The file system, block manager and list of open
// files come from TableFileTest.
class HeaderAccessTest : public TableFileTest {
 protected:
  // Block 0 of the file as the transaction sees it.
  const uint8_t* Block0(TzkBaseFile& file, TzkBaseTransaction* t, TzkBlockRelease& release) {
    // The returned pointer belongs to the block that the caller's release object holds, so callers
    // keep that object alive as long as they read the image. With a null transaction the tests see
    // the committed block 0 instead of a changed one.
    return manager_.GetBlock(file, t, release, false, 0);
  }
  int32_t Field(TzkBaseFile& file, TzkBaseTransaction* t, uint32_t offset) {
    TzkBlockRelease r;
    // The value is loaded before r goes out of scope and gives the block back, so no pointer into
    // the block leaves this method.
    return zkLoadLEInt32(Block0(file, t, r) + offset);
  }
  int32_t InlineEntry(TzkBaseFile& file, TzkBaseTransaction* t, int32_t i) {
    // The inline stack is a row of 4-byte block numbers inside block 0; entry 2, for example, lies
    // 8 bytes after its start. The index is not checked against the inline count, so a caller asks
    // for entries it knows are in use.
    return Field(file, t, zkHdrInlineStack + 4 * static_cast<uint32_t>(i));
  }
  // Allocates `n` blocks for owner 1 and returns their numbers.
  std::vector<uint32_t> Allocate(TzkBaseFile& file, TzkBaseTransaction& t, int n, int32_t owner = 1) {
    // The writable access lives until the helper returns, so each call opens block 0 anew at the
    // transaction's current level.
    std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
    std::vector<uint32_t> numbers;
    for (int i = 0; i < n; ++i) {
      TzkBlockRelease r;
      uint8_t* image = h->AllocateBlock(t, owner, r);
      // A block is handed out with a zero signature, so the helper stamps one before the block is
      // released. Bytes 4 to 7 already hold the block number, which is why the number can be read
      // back from the image.
      std::memcpy(image, "ZKDH", 4);
      numbers.push_back(zkLoadLE32(image + 4));
    }
    return numbers;
  }
  void Free(TzkBaseFile& file, TzkBaseTransaction& t, const std::vector<uint32_t>& numbers, int32_t owner = 1) {
    std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
    for (uint32_t n : numbers) {
      TzkBlockRelease r;
      // The read checks the owner id, so blocks allocated for another owner must be freed with
      // that same id or the read fails before FreeBlock is reached. The image stays held by r
      // while FreeBlock works on it.
      uint8_t* image = MainAccess(file).GetBlock(&t, n, r, true, owner);
      h->FreeBlock(t, image);
    }
  }
};

// ---- Block 0 ---------------------------------------------------------------------------

TEST_F(HeaderAccessTest, NewHeaderFieldsFor8192ByteBlocksPlainAndEncrypted) {
  struct Case {
    std::string encryption;
    int32_t usable;
    uint8_t sectionSize;
    uint16_t lowEnd;
  };
  // A plain 8192-byte block loses 4 bytes to the owner id, which leaves 8188, and the low end
  // starts one byte lower at 8187. Encryption takes 16 bytes more, which leaves 8172, and its
  // 48-byte key section comes off the low end as well: 8172 - 1 - 48 = 8123.
  for (const Case& c : {Case{"", 8188, 0, 8187}, Case{"wd2fQhonpmn", 8172, 48, 8123}}) {
    SCOPED_TRACE(c.encryption);
    const std::string path = "/h" + std::to_string(c.usable) + ".zk1";
    TzkBaseFile& file = Create(path, 1, c.encryption);
    // The raw bytes are read from the file itself, so the offsets are checked independently of the
    // code that parses them. Block 0 stays readable this way in the encrypted case too, since its
    // header fields are stored as plain values.
    const std::vector<uint8_t> b0 = ReadRaw(path, 0, 8192);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b0.data()), 4), "ZK!2");
    EXPECT_EQ(zkLoadLEInt32(b0.data() + 4), 0);
    EXPECT_EQ(b0[zkHdrSizeIndex], 1);
    EXPECT_EQ(b0[zkHdrSectionSize], c.sectionSize);
    EXPECT_EQ(zkLoadLEInt32(b0.data() + zkHdrUsableSize), c.usable);
    EXPECT_EQ(zkLoadLEInt32(b0.data() + zkHdrFirstMap), -1);
    EXPECT_EQ(zkLoadLEInt32(b0.data() + zkHdrInlineCount), 0);
    EXPECT_EQ(zkLoadLEInt32(b0.data() + zkHdrBlockCount), 1);
    EXPECT_EQ(zkLoadLEInt32(b0.data() + zkHdrVersion), 20000);
    EXPECT_EQ(b0[zkHdrEncryptionName], c.encryption.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b0.data() + zkHdrStreamName + 1), b0[zkHdrStreamName]),
              "wd2fQhonpmn");
    EXPECT_EQ(zkLoadLE16(b0.data() + zkHdrLowEnd), c.lowEnd);
    EXPECT_EQ(b0[zkHdrDirectory], 0);
    EXPECT_EQ(file.UsableSize(), c.usable);

    // Opening again shows that the usable size, size index and engine names are recovered from
    // block 0, not carried over from the object that created the file.
    TzkBaseFile& again = Reopen(file);
    EXPECT_EQ(again.UsableSize(), c.usable);
    EXPECT_EQ(again.SizeIndex(), 1);
    EXPECT_EQ(again.EncryptionEngineName(), c.encryption);
    EXPECT_EQ(again.StreamEngineName(), "wd2fQhonpmn");
    EXPECT_EQ(again.CreatingVersion(), 20000);
    EXPECT_EQ(again.CommittedBlockCount(), 1);
    EXPECT_EQ(again.HeaderSignature(), "ZK!2");
  }
}

// The limit is inclusive: 20706 opens and 20707 is refused. The number is shown with four
// decimals, so 20707 appears in the message as 2.0707, beside the highest version accepted.
TEST_F(HeaderAccessTest, VersionUpTo20706OpensAndNewerFails) {
  TzkBaseFile& file = Create("/v.zk1");
  Close(file);
  PatchInt32("/v.zk1", zkHdrVersion, 20706);
  EXPECT_EQ(Open("/v.zk1").CreatingVersion(), 20706);
  // The reference returned by the Open call inside the expectation was not kept, so the file is
  // found as the last entry of files_. It is closed before the next patch so that the second Open
  // reads block 0 from the file again.
  Close(*files_.back());
  PatchInt32("/v.zk1", zkHdrVersion, 20707);
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { Open("/v.zk1"); }, &message), zkErrNewerTableVersion);
  EXPECT_NE(message.find("version 2.0707 of Zelkor"), std::string::npos) << message;
  EXPECT_NE(message.find("(2.0706)"), std::string::npos) << message;
}

// Every field of block 0 is checked when the file opens: damage gives 8961
// naming the file and block 0.
TEST_F(HeaderAccessTest, DamagedBlock0FieldsFailTheOpenWith8961) {
  // One damaged field per case. The width tells how many bytes are overwritten, so the
  // neighbouring fields keep their good values and the failure can be put down to the named field.
  struct Case {
    const char* what;
    uint32_t offset;
    int width;  // 1, 2 or 4 bytes
    int64_t value;
  };
  // The values are chosen against a file of five blocks with 4092 usable bytes and two inline
  // entries. A map block 9 or an inline entry 99 lies past the end, the low end may be at most
  // 4091, so 4092 is one too high, and 258 is where the section directory begins.
  const Case cases[] = {
      {"size index", zkHdrSizeIndex, 1, 5},
      {"usable size", zkHdrUsableSize, 4, 4000},
      {"section size", zkHdrSectionSize, 1, 48},
      {"first map below 1", zkHdrFirstMap, 4, 0},
      {"first map past the end", zkHdrFirstMap, 4, 9},
      {"inline count negative", zkHdrInlineCount, 4, -1},
      {"inline count above 20", zkHdrInlineCount, 4, 21},
      {"inline entry past the end", zkHdrInlineStack, 4, 99},
      {"block count 0", zkHdrBlockCount, 4, 0},
      {"block count past the file", zkHdrBlockCount, 4, 1000},
      {"encryption name too long", zkHdrEncryptionName, 1, 32},
      {"stream name too long", zkHdrStreamName, 1, 200},
      {"low end in the directory", zkHdrLowEnd, 2, 258},
      {"low end past the usable area", zkHdrLowEnd, 2, 4092},
      {"own number", 4, 4, 3},
  };
  TzkBaseFile& file = Create("/d.zk1");
  {
    TzkTestTransaction t(manager_);
    // Four allocations bring the block count to 5, and freeing blocks 1 and 2 puts two entries on
    // the inline stack. Without them the case that damages inline entry 0 would change a slot that
    // is not in use.
    std::vector<uint32_t> blocks = Allocate(file, t, 4);
    Free(file, t, {blocks[0], blocks[1]});
    t.Commit();
  }
  Close(file);
  const std::vector<uint8_t> good = ReadRaw("/d.zk1", 0, 4096);
  ASSERT_EQ(zkLoadLEInt32(good.data() + zkHdrInlineCount), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the good bytes, so damage does not add up from one case to the next.
    std::vector<uint8_t> bad = good;
    if (c.width == 1) bad[c.offset] = static_cast<uint8_t>(c.value);
    if (c.width == 2) zkStoreLE16(bad.data() + c.offset, static_cast<uint16_t>(c.value));
    if (c.width == 4) zkStoreLEInt32(bad.data() + c.offset, static_cast<int32_t>(c.value));
    WriteRaw("/d.zk1", 0, bad.data(), bad.size());
    std::string message;
    EXPECT_EQ(zkErrorCodeOf([&] { Open("/d.zk1"); }, &message), zkErrHeaderCorrupt);
    EXPECT_NE(message.find("[/d.zk1, block 0]"), std::string::npos) << message;
  }
  WriteRaw("/d.zk1", 0, good.data(), good.size());
  // With the good bytes back in place the same file opens, which shows that the failures above
  // came from the patched fields and that the failed opens left nothing behind that blocks a later
  // one.
  EXPECT_EQ(zkErrorCodeOf([&] { Open("/d.zk1"); }), 0u);
}

// A signature that is not known at all is reported as a file that cannot be opened, not as a
// corrupt header: the two errors separate a foreign file from a damaged one.
TEST_F(HeaderAccessTest, UnknownSignatureIsNotAZelkorFile) {
  TzkBaseFile& file = Create("/s.zk1");
  Close(file);
  WriteRaw("/s.zk1", 0, "ZK!9", 4);
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { Open("/s.zk1"); }, &message), zkErrCannotOpenFile);
  EXPECT_NE(message.find("\"/s.zk1\" is not a Zelkor formatted file"), std::string::npos) << message;
}

// ---- Allocation, free blocks and the free block map -------------------------------------

TEST_F(HeaderAccessTest, AllocationAppendsAndRollbackRestoresTheBlockCount) {
  TzkBaseFile& file = Create("/a.zk1");
  TzkTestTransaction t(manager_);
  // Block 0 is the header, so the first block handed out is 1, and three allocations make the
  // block count 4. Valid numbers are those below the count, so 3 is the highest valid one here.
  EXPECT_EQ(Allocate(file, t, 3, 7), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Field(file, &t, zkHdrBlockCount), 4);
  EXPECT_EQ(file.TransactionBlockCount(), 4);
  EXPECT_TRUE(MainAccess(file).IsValidBlock(3, &t));
  {
    TzkBlockRelease r;
    const uint8_t* image = MainAccess(file).GetBlock(&t, 2, r, false, 7);
    // The owner id is kept right after the usable area, at offset 4092 of a 4096-byte block, where
    // the data of the block does not reach.
    EXPECT_EQ(zkLoadLEInt32(image + file.UsableSize()), 7);
  }
  t.Rollback();
  EXPECT_EQ(file.TransactionBlockCount(), 1);
  EXPECT_EQ(Field(file, nullptr, zkHdrBlockCount), 1);
}

// A header access opened before a nested level starts changes the nested
// level's copy of block 0, so rolling the level back undoes the change.
TEST_F(HeaderAccessTest, NestedRollbackUndoesChangesOfAnAccessOpenedBefore) {
  TzkBaseFile& file = Create("/n.zk1");
  TzkTestTransaction t(manager_);
  // The access is opened at the outer level on purpose and is used again after StartLevel. If it
  // kept writing to the outer level's image, the rollback of the nested level would leave the
  // count at 3 instead of 2.
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
  TzkBlockRelease r;
  h->AllocateBlock(t, 1, r);
  r.Release();
  t.StartLevel();
  h->AllocateBlock(t, 1, r);
  r.Release();
  // Block 0 plus one block from each level makes 3. After the nested rollback the header and the
  // file's transaction count must agree on 2, and the outer commit makes that 2 the committed
  // value.
  EXPECT_EQ(h->BlockCount(), 3);
  t.Rollback();
  EXPECT_EQ(Field(file, &t, zkHdrBlockCount), 2);
  EXPECT_EQ(file.TransactionBlockCount(), 2);
  h.reset();
  t.Commit();
  EXPECT_EQ(Field(file, nullptr, zkHdrBlockCount), 2);
}

TEST_F(HeaderAccessTest, FreeingThe21stBlockMakesTheFirstMapBlockWith15Entries) {
  TzkBaseFile& file = Create("/m.zk1");
  std::vector<uint32_t> blocks;
  {
    TzkTestTransaction t(manager_);
    blocks = Allocate(file, t, 21);
    t.Commit();
  }
  {
    TzkTestTransaction t(manager_);
    // The first 20 frees fill the inline stack exactly and need no map block, so the first-map
    // field is still -1.
    Free(file, t, std::vector<uint32_t>(blocks.begin(), blocks.begin() + 20));
    EXPECT_EQ(Field(file, &t, zkHdrInlineCount), 20);
    EXPECT_EQ(Field(file, &t, zkHdrFirstMap), -1);
    // The stack has no room for the 21st number, so block 21 becomes the map block itself. It
    // takes the 15 top entries, 20 down to 6, and block 0 keeps 1 to 5. Block 21 does not appear
    // as an entry anywhere, because it is now in use as the map.
    Free(file, t, {blocks[20]});
    t.Commit();
  }
  Reopen(file);
  TzkBaseFile& f = *files_.back();
  EXPECT_EQ(Field(f, nullptr, zkHdrInlineCount), 5);
  EXPECT_EQ(Field(f, nullptr, zkHdrFirstMap), 21);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(InlineEntry(f, nullptr, i), static_cast<int32_t>(blocks[i]));
  const std::vector<uint8_t> map = ReadRaw("/m.zk1", 21 * 4096, 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), 4), "FBMH");
  EXPECT_EQ(zkLoadLEInt32(map.data() + 4), 21);
  EXPECT_EQ(zkLoadLEInt32(map.data() + zkMapNext), -1);
  // The entries start at offset 28 and take 4 bytes each, so a map block of this size has room for
  // (4092 - 28) / 4 = 1016 numbers.
  EXPECT_EQ(zkLoadLEInt32(map.data() + zkMapCapacity), (4092 - 28) / 4);
  EXPECT_EQ(zkLoadLEInt32(map.data() + zkMapCount), 15);
  EXPECT_EQ(zkLoadLEInt32(map.data() + f.UsableSize()), zkOwnerFreeBlockMap);
  // The spill took the top of the inline stack, in stack order.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(zkLoadLEInt32(map.data() + zkMapEntries + 4 * i), 20 - i);
  // A freed block of a disk file is a clean "DEAD" block with owner 0.
  const std::vector<uint8_t> dead = ReadRaw("/m.zk1", 3 * 4096, 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dead.data()), 4), "DEAD");
  EXPECT_EQ(zkLoadLEInt32(dead.data() + 4), 3);
  EXPECT_EQ(zkLoadLEInt32(dead.data() + f.UsableSize()), 0);
  EXPECT_TRUE(std::all_of(dead.begin() + 16, dead.begin() + f.UsableSize(), [](uint8_t b) { return b == 0; }));
}

TEST_F(HeaderAccessTest, EmptyInlineStackRefillsFromTheMapAndHandsOutTheEmptiedMapBlock) {
  TzkBaseFile& file = Create("/r.zk1");
  std::vector<uint32_t> blocks;
  {
    TzkTestTransaction t(manager_);
    blocks = Allocate(file, t, 21);
    Free(file, t, blocks);  // map block 21 with 15 entries (20..6), inline 1..5
    t.Commit();
  }
  TzkTestTransaction t(manager_);
  // The stack hands out its last entry first, so 1 to 5 come back as 5 down to 1. This uses up the
  // inline entries without touching the map block, which the next step needs in a known state.
  EXPECT_EQ(Allocate(file, t, 5), (std::vector<uint32_t>{5, 4, 3, 2, 1}));
  {
    // Leave 3 entries in the map (20, 19, 18 at the bottom).
    TzkBlockRelease r;
    uint8_t* map = manager_.GetBlock(file, &t, r, true, 21);
    // Lowering the stored count cuts entries off the top of the map, so 17 down to 6 are dropped
    // from the free list for this test. Three entries are few enough to move to the inline stack
    // in one refill.
    zkStoreLEInt32(map + zkMapCount, 3);
  }
  // With the inline stack empty, the three map entries move into block 0 from the top down: 18,
  // 19, 20. That empties map block 21, so it leaves the chain and is itself the block handed out.
  EXPECT_EQ(Allocate(file, t, 1, 9), (std::vector<uint32_t>{21}));
  EXPECT_EQ(Field(file, &t, zkHdrFirstMap), -1);
  EXPECT_EQ(Field(file, &t, zkHdrInlineCount), 3);
  EXPECT_EQ(InlineEntry(file, &t, 0), 18);
  EXPECT_EQ(InlineEntry(file, &t, 2), 20);
  {
    TzkBlockRelease r;
    // The former map block must carry the new owner 9 in place of the owner id of the free block
    // map, or this read would fail its owner check.
    const uint8_t* image = MainAccess(file).GetBlock(&t, 21, r, false, 9);
    EXPECT_EQ(zkLoadLEInt32(image + file.UsableSize()), 9);
  }
  // The refilled stack gives 20, 19 and 18. After that nothing is free, so the fourth block is
  // appended as 22, right behind the old last block 21.
  EXPECT_EQ(Allocate(file, t, 4), (std::vector<uint32_t>{20, 19, 18, 22}));
  t.Commit();
}

// Every way a block is handed out gives an image that is zero but for the
// block number and the owner id, also when the cache still holds the
// block's old bytes (the record engine does not clear a new data block
// again): from the inline stack, from the map, the emptied map block
// itself, and appended.
TEST_F(HeaderAccessTest, AllocatedBlocksAreZeroButTheNumberAndTheOwner) {
  TzkBaseFile& file = Create("/z.zk1");
  TzkTestTransaction t(manager_);
  const std::vector<uint32_t> blocks = Allocate(file, t, 21);
  Free(file, t, blocks);  // map block 21 with 15 entries, inline 1..5
  for (uint32_t n : blocks) {
    // Block 21 is the live map block. Overwriting it would destroy the list that the allocations
    // below depend on.
    if (n == 21) continue;
    TzkBlockRelease r;
    uint8_t* image = manager_.GetBlock(file, &t, r, true, n);
    std::memset(image, 0xAB, 4);
    // The fill leaves bytes 4 to 7 alone, which hold the block number, and otherwise runs through
    // the 4 owner bytes to the end of the block. Any byte the allocation fails to clear shows up
    // as 0xAB in the checks below.
    std::memset(image + 8, 0xAB, static_cast<size_t>(file.UsableSize()) + 4 - 8);
  }
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
  const auto zero = [](uint8_t b) { return b == 0; };
  std::set<uint32_t> handedOut;
  // The count of 23 goes through each source in turn: 5 from the inline stack, 15 from the map,
  // the emptied map block 21, and 2 appended blocks, 22 and 23. The set comparison at the end
  // proves that none was given out twice.
  for (int i = 0; i < 23; ++i) {
    TzkBlockRelease r;
    const uint8_t* image = h->AllocateBlock(t, 9, r);
    const uint32_t number = zkLoadLE32(image + 4);
    handedOut.insert(number);
    EXPECT_TRUE(std::all_of(image, image + 4, zero)) << number;
    EXPECT_TRUE(std::all_of(image + 8, image + file.UsableSize(), zero)) << number;
    EXPECT_EQ(zkLoadLEInt32(image + file.UsableSize()), 9) << number;
  }
  std::set<uint32_t> expected(blocks.begin(), blocks.end());
  expected.insert({22, 23});
  EXPECT_EQ(handedOut, expected);
}

TEST_F(HeaderAccessTest, AllocateAndFreeKeepEveryBlockExactlyOnce) {
  // Many frees and allocations through the inline stack and a chain of map
  // blocks: no block is handed out twice, none is lost.
  TzkBaseFile& file = Create("/k.zk1");
  std::set<uint32_t> used;
  std::mt19937 rng(7);
  // Each round adds 300 blocks and frees 250 picked at random, so the number in use grows by 50 a
  // round and ends at 300. The frees overflow the inline stack many times, which builds and
  // empties map blocks across commits.
  for (int round = 0; round < 6; ++round) {
    TzkTestTransaction t(manager_);
    // The insert fails when a number is already in use, so a block handed out twice is noticed in
    // the round where it happens.
    for (uint32_t n : Allocate(file, t, 300)) EXPECT_TRUE(used.insert(n).second) << n;
    std::vector<uint32_t> v(used.begin(), used.end());
    std::shuffle(v.begin(), v.end(), rng);
    v.resize(250);
    Free(file, t, v);
    for (uint32_t n : v) used.erase(n);
    t.Commit();
  }
  TzkBaseFile& f = Reopen(file);
  TzkTestTransaction t(manager_);
  const int32_t count = Field(f, &t, zkHdrBlockCount);
  // Every block other than block 0 is in use, free, or a map block.
  std::set<uint32_t> free;
  for (int i = 0; i < Field(f, &t, zkHdrInlineCount); ++i) free.insert(static_cast<uint32_t>(InlineEntry(f, &t, i)));
  std::set<uint32_t> mapBlocks;
  // The walk follows the next links until -1. Each block is read with the map's owner id as the
  // expected one, so a link to a block of another kind fails the read instead of being taken for a
  // map block.
  for (int32_t m = Field(f, &t, zkHdrFirstMap); m != -1;) {
    mapBlocks.insert(static_cast<uint32_t>(m));
    TzkBlockRelease r;
    const uint8_t* map = MainAccess(f).GetBlock(&t, static_cast<uint32_t>(m), r, false, zkOwnerFreeBlockMap);
    for (int i = 0; i < zkLoadLEInt32(map + zkMapCount); ++i)
      EXPECT_TRUE(free.insert(static_cast<uint32_t>(zkLoadLEInt32(map + zkMapEntries + 4 * i))).second);
    m = zkLoadLEInt32(map + zkMapNext);
  }
  // Block 0 is not counted, hence count - 1. A lost block makes the sum too small, and so does a
  // number listed twice on the inline stack, since the set keeps it once.
  EXPECT_EQ(used.size() + free.size() + mapBlocks.size(), static_cast<size_t>(count - 1));
  for (uint32_t n : used) EXPECT_EQ(free.count(n), 0u);
}

TEST_F(HeaderAccessTest, AllocationStopsAtTheMaximumBlockCount) {
  TzkBaseFile& file = Create("/full.zk1");
  // The limit counts block 0, so a maximum of 4 leaves room for blocks 1 to 3.
  file.SetMaxBlockCount(4);
  TzkTestTransaction t(manager_);
  EXPECT_EQ(Allocate(file, t, 3).back(), 3u);
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { Allocate(file, t, 1); }, &message), zkErrTableFull);
  EXPECT_NE(message.find("Table is full."), std::string::npos) << message;
  // The refused allocation must leave the block count as it was. Reusing a freed block does not
  // raise the count, so it still works at the limit.
  EXPECT_EQ(Field(file, &t, zkHdrBlockCount), 4);
  // A freed block can still be reused.
  Free(file, t, {2});
  EXPECT_EQ(Allocate(file, t, 1).back(), 2u);
}

TEST_F(HeaderAccessTest, ChangesNeedAWritableHeaderAccess) {
  TzkBaseFile& file = Create("/w.zk1");
  TzkTestTransaction t(manager_);
  // The access has a transaction but was opened for reading. Allocating a block and creating a
  // section both change block 0, so both are refused until MakeWritable turns the same access into
  // a writable one.
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, false);
  TzkBlockRelease r;
  EXPECT_EQ(zkErrorCodeOf([&] { h->AllocateBlock(t, 1, r); }), zkErrWriteFailure);
  EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection("New", 4, false, true); }), zkErrWriteFailure);
  h->MakeWritable(t);
  EXPECT_EQ(zkErrorCodeOf([&] { h->AllocateBlock(t, 1, r); }), 0u);
}

TEST_F(HeaderAccessTest, DamagedFreeBlockMapIsReportedNotFollowed) {
  TzkBaseFile& file = Create("/bad.zk1");
  {
    TzkTestTransaction t(manager_);
    std::vector<uint32_t> blocks = Allocate(file, t, 21);
    // Leaves the known layout: inline entries 1 to 5 in block 0, and map block 21 with 15 entries,
    // the top one at index 14.
    Free(file, t, blocks);
    t.Commit();
  }
  Close(file);
  struct Case {
    const char* what;
    uint32_t offset;
    int32_t value;
  };
  const std::vector<uint8_t> good = ReadRaw("/bad.zk1", 21 * 4096, 4096);
  // The entry cases damage index 14 because the top entry is the first to be taken. The last value
  // is the four bytes of "DEAD" read as a little-endian number, so the map block looks like an
  // ordinary freed block.
  for (const Case& c : {Case{"count above capacity", zkMapCount, 5000}, Case{"negative count", zkMapCount, -2},
                        Case{"capacity", zkMapCapacity, 7}, Case{"entry past the end", zkMapEntries + 4 * 14, 500},
                        Case{"entry is block 0", zkMapEntries + 4 * 14, 0}, Case{"next past the end", zkMapNext, 77},
                        Case{"signature", 0, 0x44414544}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    zkStoreLEInt32(bad.data() + c.offset, c.value);
    WriteRaw("/bad.zk1", 21 * 4096, bad.data(), bad.size());
    TzkBaseFile& f = Open("/bad.zk1");
    TzkTestTransaction t(manager_);
    // Opening the file does not look at the map block, and these five allocations are served from
    // block 0. The sixth is the first that has to read block 21, so that is where the damage must
    // be reported.
    Allocate(f, t, 5);
    std::string message;
    EXPECT_EQ(zkErrorCodeOf([&] { Allocate(f, t, 1); }, &message), zkErrHeaderCorrupt);
    EXPECT_NE(message.find("[/bad.zk1, block 21]"), std::string::npos) << message;
    t.Rollback();
    Close(f);
  }
}

// ---- Sections ----------------------------------------------------------------------------

TEST_F(HeaderAccessTest, SectionsAreCreatedFoundAndChecked) {
  TzkBaseFile& file = Create("/sec.zk1");
  TzkTestTransaction t(manager_);
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
  // Section data is laid down from the end of the usable area towards the directory. The low end
  // starts at 4096 - 4 - 1 = 4091, so 10 bytes for the first section give offset 4081, and 20 more
  // for the second give 4061.
  const uint16_t a = h->FindSection("Alpha", 10, false, true);
  const uint16_t b = h->FindSection("Beta", 20, false, true);
  EXPECT_EQ(a, 4096 - 4 - 1 - 10);
  EXPECT_EQ(b, a - 20);
  // Names are compared without regard to case. Asking for an existing section with the create flag
  // set returns the same offset when existing ones are allowed, so no second entry is made.
  EXPECT_EQ(h->FindSection("ALPHA", 10, true, false), a);
  EXPECT_EQ(h->FindSection("beta", 20, true, true), b);
  struct Case {
    const char* what;
    std::string name;
    uint16_t size;
    bool allowExisting;
    bool create;
    TzkErrorCode code;
  };
  // A name that exists is an error when a new section is demanded, even if its case differs. A
  // size that differs from the stored data is taken as a corrupt header. Names may be 1 to 255
  // bytes long, as the directory keeps the length in one byte.
  for (const Case& c : {Case{"duplicate", "alpha", 10, false, true, zkErrNameNotUnique},
                        Case{"wrong size", "Alpha", 11, true, false, zkErrHeaderCorrupt},
                        Case{"wrong size, existing allowed", "Beta", 4, true, true, zkErrHeaderCorrupt},
                        Case{"missing", "Gamma", 4, true, false, zkErrObjectNotFound},
                        Case{"empty name", "", 4, true, true, zkErrInvalidName},
                        Case{"name of 256 bytes", std::string(256, 'n'), 4, true, true, zkErrInvalidName}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection(c.name, c.size, c.allowExisting, c.create); }), c.code);
  }
  h.reset();
  t.Commit();
  TzkBaseFile& f = Reopen(file);
  std::unique_ptr<TzkBaseFileHeaderAccess> again = MainAccess(f).OpenHeader(nullptr, false);
  EXPECT_EQ(again->FindSection("Beta", 20, true, false), b);
}

// The new entry, the byte ending the list and the data must fit: a gap of
// exactly size + name length + 3 leaves no room for the end byte.
TEST_F(HeaderAccessTest, SectionNeedsRoomForTheByteThatEndsTheDirectory) {
  TzkBaseFile& file = Create("/gap.zk1");
  // An empty directory starts at 258 and the low end is 4091, so 3833 bytes are free. The entry
  // for a one-letter name takes 4 bytes (length, letter, 2-byte offset), and the directory needs
  // one more byte to end it.
  const uint32_t gap = (4096 - 4 - 1) - zkHdrDirectory;
  for (uint32_t extra : {3u, 4u}) {
    SCOPED_TRACE(extra);
    TzkTestTransaction t(manager_);
    std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
    // With extra 3 the size is 3829, and with the 4-byte entry it fills the gap exactly, leaving
    // nothing for the end byte. With extra 4 the size is 3828, the end byte fits, and the data
    // begins at 4091 - 3828 = 263, which is 258 + 5.
    const uint16_t size = static_cast<uint16_t>(gap - 1 - extra);
    std::string message;
    const TzkErrorCode code = zkErrorCodeOf([&] { h->FindSection("X", size, false, true); }, &message);
    if (extra == 3) {
      EXPECT_EQ(code, zkErrNoMemory);
      EXPECT_NE(message.find("File header is full"), std::string::npos) << message;
    } else {
      EXPECT_EQ(code, 0u) << message;
      // The directory still ends: another name is simply missing.
      EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection("Y", 1, true, false); }), zkErrObjectNotFound);
      EXPECT_EQ(h->FindSection("x", size, true, false), zkHdrDirectory + 5);
    }
    h.reset();
    // Rolling back removes the section again, so the second pass starts with the same empty
    // directory.
    t.Rollback();
  }
}

TEST_F(HeaderAccessTest, DamagedSectionDirectoryIsReported) {
  TzkBaseFile& file = Create("/dir.zk1");
  {
    TzkTestTransaction t(manager_);
    std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
    h->FindSection("Alpha", 10, false, true);
    h.reset();
    t.Commit();
  }
  Close(file);
  const std::vector<uint8_t> good = ReadRaw("/dir.zk1", 0, 4096);
  struct Case {
    const char* what;
    uint32_t offset;
    uint8_t value;
  };
  // Entry at 258: length 5, "Alpha", UInt16 offset at 264..265.
  for (const Case& c : {Case{"length runs into the data", 258, 250}, Case{"offset below the entry", 265, 0},
                        Case{"offset above the low end", 265, 0x40}, Case{"no end byte", 266, 7}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    bad[c.offset] = c.value;
    // A single 7 would be followed by bytes that still end the directory soon after. Filling up to
    // offset 4076, just short of the section data at 4081, leaves no zero for the search to stop
    // at.
    if (std::string(c.what) == "no end byte") std::memset(bad.data() + 266, 7, 4096 - 266 - 20);
    WriteRaw("/dir.zk1", 0, bad.data(), bad.size());
    TzkBaseFile& f = Open("/dir.zk1");
    std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(f).OpenHeader(nullptr, false);
    std::string message;
    // The search asks for a name that is not there, so it cannot stop at the first entry and has
    // to walk over the damaged place.
    EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection("Beta", 4, true, false); }, &message), zkErrHeaderCorrupt);
    EXPECT_NE(message.find("[/dir.zk1, block 0]"), std::string::npos) << message;
    h.reset();
    Close(f);
  }
}

// ---- Sub-headers ---------------------------------------------------------------------------

TEST_F(HeaderAccessTest, SubHeadersAreCreatedInIdOrderAndThe32ndMakesAnOverflowBlock) {
  TzkBaseFile& file = Create("/sub.zk1");
  std::vector<int32_t> ids(40);
  std::iota(ids.begin(), ids.end(), 1);
  // The ids arrive in shuffled order, so the sorted layout checked at the end comes from the
  // insertion and not from the order of creation.
  std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
  std::map<int32_t, uint32_t> blockOf;
  {
    TzkTestTransaction t(manager_);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Opening a sub-header for writing creates it when its id is not yet listed: it gets a block
      // of its own, and a pair of id and block number is entered in the list that starts in block
      // 0.
      std::unique_ptr<TzkBaseFileHeaderAccess> h = SubAccess(file, ids[i]).OpenHeader(&t, true);
      const uint16_t offset = h->FindSection("Data", 16, false, true);
      zkStoreLEInt32(zkHeaderImage(*h) + offset, ids[i] * 100);
      blockOf[ids[i]] = SubAccess(file, ids[i]).HeaderBlockNumber();
      // 31 pairs fit in block 0; the 32nd sub-header brings the first
      // overflow block.
      if (i == 30) {
        // Block 0 and 31 sub-header blocks make 32. The next sub-header adds its own block and the
        // overflow block, which gives 34.
        EXPECT_EQ(Field(file, &t, zkHdrBlockCount), 32);
      }
      if (i == 31) {
        EXPECT_EQ(Field(file, &t, zkHdrBlockCount), 34);
      }
    }
    t.Commit();
  }
  TzkBaseFile& f = Reopen(file);
  for (int32_t id = 1; id <= 40; ++id) {
    SCOPED_TRACE(id);
    std::unique_ptr<TzkBaseFileHeaderAccess> h = SubAccess(f, id).OpenHeader(nullptr, false);
    EXPECT_EQ(SubAccess(f, id).HeaderBlockNumber(), blockOf[id]);
    EXPECT_EQ(zkLoadLEInt32(zkHeaderImage(*h) + h->FindSection("Data", 16, true, false)), id * 100);
  }
  // Block 0 holds ids 1..31 in order, the overflow block 32..40.
  std::unique_ptr<TzkBaseFileHeaderAccess> main = MainAccess(f).OpenHeader(nullptr, false);
  // The section's 253 bytes are 31 pairs of 8 bytes, 248 in all, plus one byte for the pair count
  // and 4 for the link to the first overflow block.
  const uint8_t* section = zkHeaderImage(*main) + main->FindSection("SubHeaders", 253, true, false);
  EXPECT_EQ(section[zkSubHeadersPairCount], 31);
  // Since the ids were created in random order, block 0 can end with exactly 1 to 31 only if a
  // small id that comes late pushes the largest pair out to the overflow block.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(zkLoadLEInt32(section + 8 * i), i + 1);
  const int32_t chof = zkLoadLEInt32(section + zkSubHeadersFirstOverflow);
  const std::vector<uint8_t> overflow = ReadRaw("/sub.zk1", int64_t{chof} * 4096, 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(overflow.data()), 4), "CHOF");
  EXPECT_EQ(zkLoadLEInt32(overflow.data() + f.UsableSize()), zkOwnerChildHeaderOverflow);
  // This list ends with 0, unlike the free block map, whose last link is -1.
  EXPECT_EQ(zkLoadLEInt32(overflow.data() + zkChofNext), 0);
  EXPECT_EQ(zkLoadLE16(overflow.data() + zkChofCapacity), (4092 - 24) / 8);
  EXPECT_EQ(zkLoadLE16(overflow.data() + zkChofCount), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(zkLoadLEInt32(overflow.data() + zkChofPairs + 8 * i), 32 + i);
}

TEST_F(HeaderAccessTest, MissingSubHeaderWithoutATransactionIs8961) {
  TzkBaseFile& file = Create("/nosub.zk1");
  EXPECT_EQ(zkErrorCodeOf([&] { SubAccess(file, 5).OpenHeader(nullptr, false); }), zkErrHeaderCorrupt);
  {
    TzkTestTransaction t(manager_);
    // The returned access is dropped at once; opening it for writing is enough to create the
    // sub-header.
    SubAccess(file, 5).OpenHeader(&t, true);
    t.Commit();
  }
  EXPECT_EQ(zkErrorCodeOf([&] { SubAccess(file, 5).OpenHeader(nullptr, false); }), 0u);
  // Creating id 5 must not make other ids readable: without a transaction nothing can be created,
  // so a missing id is still reported as a corrupt header.
  EXPECT_EQ(zkErrorCodeOf([&] { SubAccess(file, 6).OpenHeader(nullptr, false); }), zkErrHeaderCorrupt);
}

TEST_F(HeaderAccessTest, SubHeaderAllocatesThroughBlock0) {
  TzkBaseFile& file = Create("/suba.zk1");
  TzkTestTransaction t(manager_);
  std::unique_ptr<TzkBaseFileHeaderAccess> h = SubAccess(file, 3).OpenHeader(&t, true);
  TzkBlockRelease r;
  // The block count and the free list belong to the file and live in block 0, even when the
  // request comes through a sub-header. The sub-header took block 1, so this is block 2, and
  // freeing it puts a 2 on the inline stack of block 0.
  uint8_t* image = h->AllocateBlock(t, 3, r);
  EXPECT_EQ(zkLoadLE32(image + 4), 2u);  // block 1 is the sub-header
  EXPECT_EQ(h->BlockCount(), 3);
  h->FreeBlock(t, image);
  r.Release();
  EXPECT_EQ(Field(file, &t, zkHdrInlineCount), 1);
  EXPECT_EQ(InlineEntry(file, &t, 0), 2);
}

// An access kept closed between operations pins nothing (the file closes
// beside it) and, reopened, reads and writes at the transaction's current
// level as a new access does: a change made through it at a nested level
// goes with that level's rollback.
TEST_F(HeaderAccessTest, ReopenedAccessesFollowTheLevelsAndPinNothingWhileClosed) {
  // Id 0 stands for the main header and 4 for a sub-header, so both kinds of access go through the
  // same steps.
  for (const int32_t id : {0, 4}) {
    SCOPED_TRACE(id);
    TzkBaseFile& file = Create(id == 0 ? "/reopen0.zk1" : "/reopen4.zk1");
    TzkBlockAccess& access = id == 0 ? MainAccess(file) : SubAccess(file, id);
    // The access is declared outside the transaction's scope on purpose: it outlives the
    // transaction, and further down it outlives the open file as well.
    std::unique_ptr<TzkBaseFileHeaderAccess> h;
    uint16_t at = 0;
    {
      TzkTestTransaction t(manager_);
      h = access.OpenHeader(&t, true);
      at = h->FindSection("Probe", 4, false, true);
      zkStoreLEInt32(h->HeaderImage() + at, 1);
      h->Close();
      t.StartLevel();
      // Reopened at the nested level, the access sees the 1 written below it, and its own 2
      // belongs to the nested level. The offset found earlier remains usable, since no section
      // moves in between.
      ASSERT_TRUE(h->Reopen(&t, true));
      EXPECT_EQ(zkLoadLEInt32(h->HeaderImage() + at), 1);
      zkStoreLEInt32(h->HeaderImage() + at, 2);
      h->Close();
      t.Rollback();
      ASSERT_TRUE(h->Reopen(&t, true));
      EXPECT_EQ(zkLoadLEInt32(h->HeaderImage() + at), 1) << "the nested level's change is gone";
      zkStoreLEInt32(h->HeaderImage() + at, 3);
      h->Close();
      t.Commit();
    }
    // Without a transaction the access reads the committed header, so the 3 written after the
    // rollback must be there.
    ASSERT_TRUE(h->Reopen(nullptr, false));
    EXPECT_EQ(zkLoadLEInt32(h->HeaderImage() + at), 3);
    h->Close();
    // The file closes while h still exists. That works because the closed access holds no block of
    // the file, and h is destroyed after it.
    Close(file);
    h.reset();
  }
}

TEST_F(HeaderAccessTest, DamagedSubHeaderStructuresAreReported) {
  TzkBaseFile& file = Create("/dsub.zk1");
  {
    TzkTestTransaction t(manager_);
    // The ids are created in ascending order, so sub-headers 1 to 32 get the blocks of the same
    // number, and the overflow block made for the 32nd is block 33.
    for (int32_t id = 1; id <= 33; ++id) SubAccess(file, id).OpenHeader(&t, true);
    t.Commit();
  }
  TzkBlockRelease r;
  uint32_t sectionOffset = 0;
  {
    std::unique_ptr<TzkBaseFileHeaderAccess> main = MainAccess(file).OpenHeader(nullptr, false);
    // The raw patches below need the position of the section as a file offset. Block 0 starts at 0
    // in the file, so the offset inside the block serves as that.
    sectionOffset = main->FindSection("SubHeaders", 253, true, false);
  }
  Close(file);
  const std::vector<uint8_t> good = ReadRaw("/dsub.zk1", 0, 4096);
  const int32_t chof = zkLoadLEInt32(good.data() + sectionOffset + zkSubHeadersFirstOverflow);
  ASSERT_EQ(chof, 33);
  struct Case {
    const char* what;
    int64_t offset;
    int32_t value;
    int32_t id;
  };
  // The last column is the id to look up, chosen so that the search passes the damaged place. Id 5
  // is found in block 0, behind the changed fourth pair; id 33 needs the overflow block; id 40
  // does not exist, so its search follows the link that now points back to its own block.
  for (const Case& c : {Case{"pair count above 31", sectionOffset + zkSubHeadersPairCount, 32, 5},
                        Case{"pair block past the end", sectionOffset + 8 * 4 + 4, 999, 5},
                        Case{"pairs out of order", sectionOffset + 8 * 3, 100, 5},
                        Case{"overflow pair below block 0's", int64_t{chof} * 4096 + zkChofPairs, 7, 33},
                        Case{"overflow link past the end", sectionOffset + zkSubHeadersFirstOverflow, 999, 33},
                        Case{"overflow loops to block 0's list", int64_t{chof} * 4096 + zkChofNext, chof, 40},
                        Case{"overflow count", int64_t{chof} * 4096 + zkChofCount, 0x7FFF, 33},
                        Case{"sub-header signature", int64_t{1} * 4096, 0, 1}}) {
    SCOPED_TRACE(c.what);
    // Clearing the low 12 bits gives the start of the 4096-byte block that holds the offset. The
    // whole block is saved here and written back after the case, so each case has one damaged
    // place.
    const std::vector<uint8_t> saved = ReadRaw("/dsub.zk1", c.offset & ~int64_t{4095}, 4096);
    if (std::string(c.what) == "pair count above 31") {
      // The pair count is a single byte, so it is patched as one; a 4-byte write would also change
      // the bytes next to it.
      const uint8_t byte = static_cast<uint8_t>(c.value);
      WriteRaw("/dsub.zk1", c.offset, &byte, 1);
    } else {
      PatchInt32("/dsub.zk1", c.offset, c.value);
    }
    TzkBaseFile& f = Open("/dsub.zk1");
    std::string message;
    const TzkErrorCode code = zkErrorCodeOf([&] { SubAccess(f, c.id).OpenHeader(nullptr, false); }, &message);
    // Either code may come back, because damage can be found by the block check on reading or by
    // the checks of the header structures. The file name must appear in the message in both cases.
    EXPECT_TRUE(code == zkErrHeaderCorrupt || code == zkErrFileCorrupt) << message;
    EXPECT_NE(message.find("/dsub.zk1"), std::string::npos) << message;
    Close(f);
    WriteRaw("/dsub.zk1", c.offset & ~int64_t{4095}, saved.data(), saved.size());
  }
}

// ---- Block checks -----------------------------------------------------------------------------

TEST_F(HeaderAccessTest, BlockChecksReportWithTheirTexts) {
  TzkBaseFile& file = Create("/chk.zk1");
  // Sets the highest ordinary owner id that a write may carry: 10 passes below, while 11 and -3
  // are refused.
  file.SetCurrentBlockOwnerID(10);
  auto* factory = file.HeaderFactory();
  std::vector<uint8_t> image(4096, 0);
  const uint32_t owner = static_cast<uint32_t>(file.UsableSize());
  // Builds a block image in memory with the signature at 0, the block's own number at 4 and the
  // owner id behind the usable area. The checks can then be called directly, without storing a bad
  // block in the file.
  auto make = [&](const char* signature, uint32_t own, int32_t ownerId) {
    std::fill(image.begin(), image.end(), 0);
    std::memcpy(image.data(), signature, 4);
    zkStoreLE32(image.data() + 4, own);
    zkStoreLEInt32(image.data() + owner, ownerId);
  };
  struct Case {
    const char* what;
    const char* signature;
    uint32_t own;
    int32_t ownerId;
    bool write;
    uint32_t number;
    int32_t expected;
    std::string text;
  };
  // For reads the expected owner is compared with the stored one. For writes it plays no part;
  // there the owner id is checked against the signature or the highest id, and block 0 against the
  // signature of the file's format, so "ZK!1" is refused here.
  const Case cases[] = {
      {"A read", "ZKDH", 6, 3, false, 5, 3,
       "Block 5 is identified as block 6 in the block header in file \"/chk.zk1\""},
      {"A write", "ZKDH", 0, 3, true, 5, 0,
       "Block 5 is identified as block 0 in the block header in file \"/chk.zk1\""},
      {"B", "ZKDH", 5, 4, false, 5, 3, "Expected BlockOwnerID 3 but found 4 in file \"/chk.zk1\" for block 5"},
      {"C", "ZK!1", 0, 0, true, 0, 0, "Block 0 has not the correct signature"},
      {"D", "ZKDH", 5, zkOwnerChildHeaderOverflow, true, 5, 0,
       "Block 5 in file \"/chk.zk1\" has the BlockOwnerID of a child header overflow block but has a signature of "
       "\"ZKDH\""},
      {"E", "DEAD", 5, zkOwnerFreeBlockMap, true, 5, 0,
       "Block 5 in file \"/chk.zk1\" has the BlockOwnerID of the free block map but has a signature of \"DEAD\""},
      {"F", "ZKIH", 5, 11, true, 5, 0,
       "Expected BlockOwnerID smaller or equal to 10 but found 11 in file \"/chk.zk1\" for block 5. The header "
       "signature is \"ZKIH\""},
      {"F negative", "ZKIH", 5, -3, true, 5, 0,
       "Expected BlockOwnerID smaller or equal to 10 but found -3 in file \"/chk.zk1\" for block 5. The header "
       "signature is \"ZKIH\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.signature, c.own, c.ownerId);
    std::string message;
    const TzkErrorCode code = zkErrorCodeOf(
        [&] {
          if (c.write)
            factory->CheckWriteBlock(image.data(), c.number);
          else
            factory->CheckReadBlock(image.data(), c.number, c.expected);
        },
        &message);
    EXPECT_EQ(code, zkErrFileCorrupt);
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
  // Accepted: a blank block when no owner is expected, the owner limits,
  // the special owners with their signatures.
  make("ZKDH", 0, 0);
  EXPECT_EQ(zkErrorCodeOf([&] { factory->CheckReadBlock(image.data(), 5, 0); }), 0u);
  make("ZKDH", 5, 10);
  EXPECT_EQ(zkErrorCodeOf([&] { factory->CheckWriteBlock(image.data(), 5); }), 0u);
  make("CHOF", 5, zkOwnerChildHeaderOverflow);
  EXPECT_EQ(zkErrorCodeOf([&] { factory->CheckWriteBlock(image.data(), 5); }), 0u);
  make("FBMH", 5, zkOwnerFreeBlockMap);
  EXPECT_EQ(zkErrorCodeOf([&] { factory->CheckWriteBlock(image.data(), 5); }), 0u);
}

TEST_F(HeaderAccessTest, BlockOfAnotherOwnerIsRefusedWhenRead) {
  TzkBaseFile& file = Create("/own.zk1");
  {
    TzkTestTransaction t(manager_);
    Allocate(file, t, 1, 4);
    t.Commit();
  }
  TzkBlockRelease r;
  EXPECT_EQ(zkErrorCodeOf([&] { MainAccess(file).GetBlock(nullptr, 1, r, false, 5); }), zkErrFileCorrupt);
  // A read that fails its check must not leave the block held, so r can be used for the next read
  // without a release.
  EXPECT_FALSE(r.Holds());
  EXPECT_EQ(zkErrorCodeOf([&] { MainAccess(file).GetBlock(nullptr, 1, r, false, 4); }), 0u);
}

// ---- Re-keying --------------------------------------------------------------------------------

TEST_F(HeaderAccessTest, ChangeKeyReKeysTheEncryptionSection) {
  TzkBaseFile& file = Create("/key.zk1", 0, "wd2fQhonpmn", {"first"});
  {
    TzkTestTransaction t(manager_);
    Allocate(file, t, 2);
    t.Commit();
  }
  {
    TzkTestTransaction t(manager_);
    // The transaction covers the key change, so the new pass phrase applies once the commit is
    // done. After that the new phrase opens the file and the old one is refused.
    MainAccess(file).ChangePassword(t, {"second"});
    t.Commit();
  }
  TzkBaseFile& again = Reopen(file, {"second"});
  EXPECT_EQ(again.EncryptionEngine()->GetUsedKey(), "second");
  // The blocks written with the old key still read: only the key section changed.
  TzkBlockRelease r;
  // Block 2 was written before the change and is read with owner 1, the id Allocate used by
  // default.
  EXPECT_EQ(zkErrorCodeOf([&] { MainAccess(again).GetBlock(nullptr, 2, r, false, 1); }), 0u);
  r.Release();
  Close(again);
  EXPECT_EQ(zkErrorCodeOf([&] { Open("/key.zk1", {"first"}); }), zkErrInvalidPassword);
}

TEST_F(HeaderAccessTest, ChangeKeyOfAPlainFileIsNotSupported) {
  TzkBaseFile& file = Create("/plain.zk1");
  TzkTestTransaction t(manager_);
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
  // A plain file has no key section to write a new key to, so the call fails even though the
  // access is writable.
  EXPECT_EQ(zkErrorCodeOf([&] { h->ChangeKey({"x"}); }), zkErrNotSupported);
}

// ---- Version 1 ----------------------------------------------------------------------------------

class Version1Test : public HeaderAccessTest {
 protected:
  // A version 1 file of `blocks` blocks, written by hand: fixed sections,
  // a free chain of the given blocks.
  void WriteV1(const std::string& path, int32_t blocks, const std::vector<int32_t>& freeChain) {
    std::vector<uint8_t> bytes(static_cast<size_t>(blocks) * 4096, 0);
    uint8_t* b0 = bytes.data();
    std::memcpy(b0, "ZK!1", 4);
    // The whole block is usable: this format keeps no owner id at the end of a block.
    zkStoreLEInt32(b0 + zkHdrUsableSize, 4096);
    // Version 1 reuses two fields of block 0. The first-map field holds the head of a linked chain
    // of free blocks, with 0 for an empty chain, and the inline count holds the length of that
    // chain.
    zkStoreLEInt32(b0 + zkHdrFirstMap, freeChain.empty() ? 0 : freeChain.front());
    zkStoreLEInt32(b0 + zkHdrInlineCount, static_cast<int32_t>(freeChain.size()));
    zkStoreLEInt32(b0 + zkHdrBlockCount, blocks);
    zkStoreLEInt32(b0 + zkHdrVersion, 20000);
    b0[zkHdrStreamName] = 11;
    std::memcpy(b0 + zkHdrStreamName + 1, "wd2fQhonpmn", 11);
    zkStoreLEInt32(b0 + 512, 77);  // "Stream" section
    for (int32_t n = 1; n < blocks; ++n) {
      uint8_t* b = bytes.data() + static_cast<size_t>(n) * 4096;
      std::memcpy(b, "ZKDH", 4);
      zkStoreLEInt32(b + 4, n);
    }
    for (size_t i = 0; i < freeChain.size(); ++i) {
      uint8_t* b = bytes.data() + static_cast<size_t>(freeChain[i]) * 4096;
      std::memcpy(b, "DEAD", 4);
      // Each free block stores the number of the next one and the last stores 0. For the chain {4,
      // 2}, block 0 points to 4, block 4 to 2, and block 2 ends the chain.
      zkStoreLEInt32(b + zkV1FreeNext, i + 1 < freeChain.size() ? freeChain[i + 1] : 0);
    }
    TzkOpenOptions options;
    options.Access = TzkFileAccess::ReadWrite;
    options.Creation = TzkFileCreation::CreateAlways;
    std::unique_ptr<IzkFile> h = fs_.Open(path, options);
    h->WriteAt(bytes.data(), bytes.size(), 0);
    h->DataSync();
    h->Close();
  }
};

TEST_F(Version1Test, OpensWithFixedSectionsOnly) {
  WriteV1("/v1.zk1", 4, {});
  TzkBaseFile& file = Open("/v1.zk1");
  EXPECT_EQ(file.HeaderSignature(), "ZK!1");
  EXPECT_EQ(file.UsableSize(), 4096);
  EXPECT_EQ(file.HeaderFactory()->BlockOverhead(), 0u);
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(nullptr, false);
  // The sections of version 1 have fixed places, so the name, matched without regard to case,
  // leads to a set offset instead of a directory search. Names outside the fixed set, such as
  // "SubHeaders", are not supported at all.
  const uint16_t stream = h->FindSection("stream", 8, true, false);
  EXPECT_EQ(stream, 512);
  EXPECT_EQ(zkLoadLEInt32(zkHeaderImage(*h) + stream), 77);
  for (const char* name : {"Encryption", "AutoInc", "Record", "Blob", "Indices"})
    EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection(name, 8, true, false); }), 0u) << name;
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection("SubHeaders", 253, true, false); }, &message), zkErrNotSupported);
  EXPECT_NE(message.find("Custom HeaderSections are not supported in a v1 header"), std::string::npos);
  EXPECT_EQ(zkErrorCodeOf([&] { h->ChangeKey({}); }), zkErrNotSupported);
}

TEST_F(Version1Test, FreeChainIsUsedAndExtended) {
  WriteV1("/v1f.zk1", 6, {4, 2});
  TzkBaseFile& file = Open("/v1f.zk1");
  {
    TzkTestTransaction t(manager_);
    // The chain is used up from its head, 4 and then 2, and the third block is appended as 6,
    // since the file had blocks 0 to 5.
    EXPECT_EQ(Allocate(file, t, 3), (std::vector<uint32_t>{4, 2, 6}));
    EXPECT_EQ(Field(file, &t, zkHdrInlineCount), 0);
    // A freed block becomes the new head, so after 3 and 5 the head is 5 and its link leads to 3.
    // The next allocations therefore give 5, then 3, then the appended 7.
    Free(file, t, {3, 5});
    EXPECT_EQ(Field(file, &t, zkHdrFirstMap), 5);
    EXPECT_EQ(Field(file, &t, zkHdrInlineCount), 2);
    t.Commit();
  }
  const std::vector<uint8_t> freed = ReadRaw("/v1f.zk1", 5 * 4096, 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(freed.data()), 4), "DEAD");
  EXPECT_EQ(zkLoadLEInt32(freed.data() + zkV1FreeNext), 3);
  TzkTestTransaction t(manager_);
  EXPECT_EQ(Allocate(file, t, 3), (std::vector<uint32_t>{5, 3, 7}));
}

// A block of the free chain is handed out zero but for its number.
TEST_F(Version1Test, BlocksOfTheFreeChainAreHandedOutZero) {
  WriteV1("/v1z.zk1", 6, {4, 2});
  TzkBaseFile& file = Open("/v1z.zk1");
  TzkTestTransaction t(manager_);
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
  // Blocks 4 and 2 come from the chain and still carry a "DEAD" signature, and block 4 a link to 2
  // as well. Both must be cleared before the block is handed out; 6 covers the appended case.
  for (uint32_t expected : {4u, 2u, 6u}) {
    TzkBlockRelease r;
    const uint8_t* image = h->AllocateBlock(t, 1, r);
    EXPECT_EQ(zkLoadLE32(image + 4), expected);
    EXPECT_TRUE(std::all_of(image, image + 4, [](uint8_t b) { return b == 0; })) << expected;
    EXPECT_TRUE(std::all_of(image + 8, image + 4096, [](uint8_t b) { return b == 0; })) << expected;
  }
}

TEST_F(Version1Test, DamagedFreeChainIsReported) {
  WriteV1("/v1d.zk1", 6, {4, 2});
  // Block 4 is the head of the chain, and its link now names block 9 in a file of 6 blocks.
  // Opening does not follow the chain; the first allocation does, because the link would become
  // the new head, and it must fail there.
  PatchInt32("/v1d.zk1", 4 * 4096 + zkV1FreeNext, 9);
  TzkBaseFile& file = Open("/v1d.zk1");
  TzkTestTransaction t(manager_);
  EXPECT_EQ(zkErrorCodeOf([&] { Allocate(file, t, 1); }), zkErrHeaderCorrupt);
}

TEST_F(Version1Test, NewFilesCannotUseVersion1) {
  TzkDataDictionary dictionary;
  dictionary.SetHeaderSignature("ZK!1");
  std::string message;
  // The second argument tells whether a new file is to be created. Version 1 is refused only in
  // that case and accepted for an existing file, while an unknown signature gets an error of its
  // own.
  EXPECT_EQ(zkErrorCodeOf([&] { zkCheckHeaderDictionary(dictionary, true); }, &message), zkErrNotSupported);
  EXPECT_NE(message.find("Can't create new files with v1 header"), std::string::npos);
  EXPECT_EQ(zkErrorCodeOf([&] { zkCheckHeaderDictionary(dictionary, false); }), 0u);
  dictionary.SetHeaderSignature("ZK!2");
  EXPECT_EQ(zkErrorCodeOf([&] { zkCheckHeaderDictionary(dictionary, true); }), 0u);
  dictionary.SetHeaderSignature("QQ!9");
  EXPECT_EQ(zkErrorCodeOf([&] { zkCheckHeaderDictionary(dictionary, true); }, &message), zkErrUnknownHeaderAccess);
  EXPECT_NE(message.find("Specified file header access is not supported"), std::string::npos);
  // The overhead is what the format takes from each block besides encryption: 4 bytes for the
  // owner id in version 2, nothing in version 1.
  EXPECT_EQ(zkGetHeaderBlockOverhead("ZK!2"), 4u);
  EXPECT_EQ(zkGetHeaderBlockOverhead("ZK!1"), 0u);
}

TEST(HeaderAccessRegistry, WithoutFactoriesTheClassFunctionsReport15414) {
  // The factories are registered for the whole process, so the state without any can be tested
  // only when no other unit has registered one; otherwise the test is skipped.
  if (TzkBaseFileHeaderAccessFactory::HasFactories()) GTEST_SKIP() << "another unit registered a header format";
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { zkGetHeaderBlockOverhead("ZK!2"); }, &message), zkErrNoHeaderAccessFactories);
  EXPECT_NE(message.find("without file header access factories"), std::string::npos);
  zkseHeaderAccessInit();
  // Init is called twice to show that the calls are counted: the first shutdown leaves the formats
  // registered, and the second, which matches the first init, removes them.
  zkseHeaderAccessInit();
  EXPECT_EQ(zkGetHeaderBlockOverhead("ZK!2"), 4u);
  zkseHeaderAccessShutdown();
  EXPECT_EQ(zkGetHeaderBlockOverhead("ZK!1"), 0u);  // still registered: the starts nest
  zkseHeaderAccessShutdown();
  EXPECT_FALSE(TzkBaseFileHeaderAccessFactory::HasFactories());
}

}  // namespace

// Sub-engine registries and the dictionary check; the simple stream engine:
// chains, rewrites, the stream map, "DICT", damaged chains, and a
// dictionary stored in a new table file and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseTableFileTestSupport.h"

namespace {

// Runs the simple stream engine against real table files on the fault file system and checks both
// what its calls return and the bytes it leaves in the blocks. The fixture creates "/s.zk1" with
// an empty stream section; its helpers write in a committed transaction of their own and read back
// without one, so they see committed state. Tests of stored bytes or damage close the file first,
// read or patch raw blocks, then open the file again and build a new engine over it. The last
// tests leave the streams and check how engine names are looked up and how the dictionary check
// walks nested tables.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  // The step 7 is odd, so the pattern repeats only after 256 bytes. A block holds 4060 data bytes,
  // which is no multiple of 256, so neighbouring blocks of a chain start at different points of
  // the pattern and swapped blocks show up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class StreamEngineTest : public TableFileTest {
 protected:
  // Passing the transaction makes the engine create its stream section, which needs the commit
  // before reads without a transaction can find it. With a null transaction the section must
  // already exist.
  void SetUp() override {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    file_ = &Create("/s.zk1");
    TzkTestTransaction t(manager_);
    engine_ = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(*file_), &t);
    t.Commit();
  }
  // The engine works through a block access that the base fixture holds, so it is released while
  // that access, the file and the dictionary still exist.
  void TearDown() override { engine_.reset(); }

  void Write(std::string_view name, const std::string& content) {
    TzkTestTransaction t(manager_);
    TzkMemoryStream stream;
    stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    // The stream's position is at its end here and is not moved back: the engine stores the whole
    // content whatever the position. A failed ASSERT leaves only this helper, before the commit,
    // and the calling test goes on.
    ASSERT_EQ(engine_->WriteStream(t, name, stream), 0u);
    t.Commit();
  }
  std::string Read(std::string_view name, TzkErrorCode* code = nullptr) {
    TzkMemoryStream stream;
    const TzkErrorCode result = engine_->ReadStream(nullptr, name, stream);
    if (code) *code = result;
    // The engine must hand the stream back rewound, since callers such as the dictionary loader
    // read on from the current position. A stream that was not found is still at 0 too.
    EXPECT_EQ(stream.Position(), 0);
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  }
  std::vector<std::string> List() {
    TStringList names;
    EXPECT_EQ(engine_->ListStreams(nullptr, names), 0u);
    std::vector<std::string> v;
    for (int32_t i = 0; i < names.Count(); ++i) v.push_back(names.Get(i));
    return v;
  }
  // The section fields (DICT first block, map first block).
  std::pair<int32_t, int32_t> Section() {
    std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(*file_).OpenHeader(nullptr, false);
    auto& simple = static_cast<TzkSimpleStreamEngine&>(*engine_);
    const uint8_t* s = zkHeaderImage(*h) + simple.SectionOffset();
    return {zkLoadLEInt32(s), zkLoadLEInt32(s + 4)};
  }
  int32_t BlockCount() { return file_->CommittedBlockCount(); }
  int32_t InlineFree() {
    TzkBlockRelease r;
    return zkLoadLEInt32(manager_.GetBlock(*file_, nullptr, r, false, 0) + zkHdrInlineCount);
  }
  // Goes past the buffer manager to the file system, so the file has to be closed first for the
  // bytes to be current. The path and the block size of 4096 are fixed, so it serves only the
  // fixture's own file.
  std::vector<uint8_t> RawBlock(uint32_t n) { return ReadRaw("/s.zk1", int64_t{n} * 4096, 4096); }
  // Each stream block spends 32 bytes on its header, and the last 4 of its 4096 bytes hold the
  // owner id, which leaves 4092 - 32 = 4060 for data.
  int32_t PerBlock() { return file_->UsableSize() - 32; }

  std::unique_ptr<TzkDataDictionary> dictionary_;
  TzkBaseFile* file_ = nullptr;
  std::unique_ptr<TzkBaseStreamEngine> engine_;
};

TEST_F(StreamEngineTest, ExactlyOneBlockFullAndOneByteMore) {
  const int32_t per = PerBlock();
  ASSERT_EQ(per, 4092 - 32);
  Write("One", Bytes(static_cast<size_t>(per), 'a'));
  const int32_t afterOne = BlockCount();
  Write("Two", Bytes(static_cast<size_t>(per) + 1, 'b'));
  // "Two" takes two blocks (the map grew in place).
  EXPECT_EQ(BlockCount(), afterOne + 2);
  EXPECT_EQ(Read("One"), Bytes(static_cast<size_t>(per), 'a'));
  EXPECT_EQ(Read("Two"), Bytes(static_cast<size_t>(per) + 1, 'b'));
  // The chain as stored.
  Close(*file_);
  // "One" took block 1 and the map block 2, so the chain of "Two" starts at block 3 and goes on in
  // block 4.
  const std::vector<uint8_t> first = RawBlock(3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), 4), "ZKSH");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data() + zkStreamTag), 4), "USER");
  EXPECT_EQ(zkLoadLEInt32(first.data() + zkStreamLength), per + 1);
  EXPECT_EQ(zkLoadLEInt32(first.data() + zkStreamFirst), 3);
  EXPECT_EQ(zkLoadLEInt32(first.data() + zkStreamNext), 4);
  EXPECT_EQ(zkLoadLEInt32(first.data() + 4092), dictionary_->GetStreamDescriptor()->GetID());
  const std::vector<uint8_t> second = RawBlock(4);
  EXPECT_EQ(zkLoadLEInt32(second.data() + zkStreamNext), -1);
  // Only the first block of a chain carries the total length; later blocks store 0 there but still
  // name the first block.
  EXPECT_EQ(zkLoadLEInt32(second.data() + zkStreamLength), 0);
  EXPECT_EQ(zkLoadLEInt32(second.data() + zkStreamFirst), 3);
  // The one byte that spilled over is the first data byte of block 4: index 4060 of the pattern,
  // 98 + 4060 * 7 = 28518, which is 102 modulo 256.
  EXPECT_EQ(second[zkStreamData], static_cast<uint8_t>(Bytes(static_cast<size_t>(per) + 1, 'b').back()));
}

TEST_F(StreamEngineTest, EmptyStreamUnderANewNameTakesOneBlock) {
  const int32_t before = BlockCount();
  Write("Empty", "");
  EXPECT_EQ(BlockCount(), before + 2);  // its block and the map's
  TzkErrorCode code = 1;
  EXPECT_EQ(Read("Empty", &code), "");
  EXPECT_EQ(code, 0u);
}

TEST_F(StreamEngineTest, ShorterRewriteKeepsTheFirstBlockAndFreesTheTail) {
  const int32_t per = PerBlock();
  Write("Data", Bytes(static_cast<size_t>(per) * 3, 'x'));
  const auto [dictFirst, mapFirst] = Section();
  EXPECT_EQ(dictFirst, 0);
  // Five blocks at this point: block 0, three for the 12180 data bytes and one for the map.
  const int32_t count = BlockCount();
  Write("Data", "short");
  EXPECT_EQ(BlockCount(), count);
  // Five bytes need one block, so two of the three go to the free list in block 0 while the file
  // keeps its size.
  EXPECT_EQ(InlineFree(), 2);
  EXPECT_EQ(Section().second, mapFirst);
  EXPECT_EQ(Read("Data"), "short");
  // Growing again takes the freed blocks first.
  Write("Data", Bytes(static_cast<size_t>(per) * 2, 'y'));
  EXPECT_EQ(BlockCount(), count);
  // 8120 bytes fill exactly two blocks: the one that was kept and one from the free list, which
  // leaves one free.
  EXPECT_EQ(InlineFree(), 1);
  EXPECT_EQ(Read("Data"), Bytes(static_cast<size_t>(per) * 2, 'y'));
}

TEST_F(StreamEngineTest, ListIsSortedByNameWithDictLast) {
  for (const char* name : {"zeta", "Alpha", "beta", "DICT", "_under"}) Write(name, name);
  // "_" is 0x5F, after "Z" (0x5A) but before "a" (0x61), so "_under" following "zeta" fits names
  // compared in upper case. "DICT" stands outside the sorting and comes last.
  EXPECT_EQ(List(), (std::vector<std::string>{"Alpha", "beta", "zeta", "_under", "DICT"}));
  // Names compare ignoring case: "BETA" is "beta", "dict" is the dictionary.
  Write("BETA", "again");
  EXPECT_EQ(Read("beta"), "again");
  EXPECT_EQ(Read("dict"), "DICT");
  // Writing "BETA" replaced the content of "beta" and added no entry; the list after reopening
  // shows that the first spelling is kept.
  EXPECT_EQ(List().size(), 5u);
  TzkBaseFile& reopened = Reopen(*file_);
  // Closing forgets the old file object, so the fixture's pointer has to move to the new one
  // before a helper uses it again.
  file_ = &reopened;
  engine_ = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(reopened), nullptr);
  EXPECT_EQ(List(), (std::vector<std::string>{"Alpha", "beta", "zeta", "_under", "DICT"}));
  EXPECT_EQ(Read("zeta"), "zeta");
}

TEST_F(StreamEngineTest, DeletingTheLastUserStreamFreesTheMap) {
  Write("A", "1");
  Write("B", "2");
  EXPECT_NE(Section().second, 0);
  TzkTestTransaction t(manager_);
  EXPECT_EQ(engine_->DeleteStream(t, "a"), 0u);
  // The section is read outside the transaction, so it still shows the committed map.
  EXPECT_NE(Section().second, 0);  // not committed yet
  EXPECT_EQ(engine_->DeleteStream(t, "B"), 0u);
  // A missing stream is an ordinary result, returned as a code, whereas damage and invalid names
  // are raised as exceptions.
  EXPECT_EQ(engine_->DeleteStream(t, "B"), zkErrObjectNotFound);
  EXPECT_EQ(engine_->DeleteStream(t, "DICT"), zkErrObjectNotFound);
  t.Commit();
  EXPECT_EQ(Section().second, 0);
  // One block each for "A" and "B", and the map's block, which goes once no user stream is left.
  EXPECT_EQ(InlineFree(), 3);
  EXPECT_TRUE(List().empty());
  TzkErrorCode code = 0;
  Read("A", &code);
  EXPECT_EQ(code, zkErrObjectNotFound);
}

TEST_F(StreamEngineTest, DictIsKeptInTheSectionAndCanBeDeleted) {
  Write("DICT", Bytes(9000, 'd'));
  EXPECT_NE(Section().first, 0);
  // "DICT" is reached straight from the section, so a file with no user streams needs no map.
  EXPECT_EQ(Section().second, 0);
  EXPECT_EQ(Read("DICT"), Bytes(9000, 'd'));
  TzkTestTransaction t(manager_);
  EXPECT_EQ(engine_->DeleteStream(t, "Dict"), 0u);
  t.Commit();
  EXPECT_EQ(Section().first, 0);
  TzkErrorCode code = 0;
  Read("DICT", &code);
  EXPECT_EQ(code, zkErrObjectNotFound);
}

TEST_F(StreamEngineTest, UserStreamNamesHave1To255Bytes) {
  Write(std::string(255, 'n'), "long");
  EXPECT_EQ(Read(std::string(255, 'N')), "long");
  // The two lengths just outside the range, 256 and 0. Both raise an exception instead of
  // returning a code, and the transaction is then rolled back.
  for (const std::string& name : {std::string(256, 'n'), std::string()}) {
    TzkTestTransaction t(manager_);
    TzkMemoryStream stream;
    EXPECT_EQ(zkErrorCodeOf([&] { static_cast<void>(engine_->WriteStream(t, name, stream)); }), zkErrInvalidName)
        << name.size();
    t.Rollback();
  }
}

TEST_F(StreamEngineTest, RollbackLeavesTheStreamsAsTheyWere) {
  Write("Keep", "old");
  {
    TzkTestTransaction t(manager_);
    TzkMemoryStream stream;
    stream.WriteBuffer("new content", 11);
    // One rewrite of an existing stream and one new stream, so the rollback has to undo changed
    // content as well as a new map entry.
    ASSERT_EQ(engine_->WriteStream(t, "Keep", stream), 0u);
    ASSERT_EQ(engine_->WriteStream(t, "Other", stream), 0u);
    t.Rollback();
  }
  EXPECT_EQ(Read("Keep"), "old");
  EXPECT_EQ(List(), (std::vector<std::string>{"Keep"}));
}

// A damaged chain is reported with the file and block, never followed
// outside the file or around a loop.
TEST_F(StreamEngineTest, DamagedChainsAreReported) {
  const int32_t per = PerBlock();
  // The length is 12175, five bytes short of three full blocks, so a reader needs all three blocks
  // of the chain.
  Write("Data", Bytes(static_cast<size_t>(per) * 3 - 5, 'q'));  // blocks 1, 2, 3; map 4
  Close(*file_);
  struct Case {
    const char* what;
    uint32_t block;
    uint32_t offset;
    int32_t value;
    TzkErrorCode code;
  };
  // Each case overwrites one 32-bit field. A next number of 0 or past the end is an invalid block
  // number; a valid number that leads to the wrong kind of block is not a stream block;
  // contradictions in length, order, own number or owner count as corruption. The signature value
  // is stored as 5B 4B 53 48, so only its first byte differs from "ZKSH".
  const Case cases[] = {
      {"next past the end", 2, zkStreamNext, 50, zkErrInvalidBlockNumber},
      {"next is block 0", 2, zkStreamNext, 0, zkErrInvalidBlockNumber},
      {"next ends early", 2, zkStreamNext, -1, zkErrFileCorrupt},
      {"next loops back", 3, zkStreamNext, 2, zkErrFileCorrupt},
      {"next loops to the first", 2, zkStreamNext, 1, zkErrFileCorrupt},
      {"next is the map", 2, zkStreamNext, 4, zkErrNotAStreamBlock},
      {"length past the file", 1, zkStreamLength, 0x7FFFFFFF, zkErrFileCorrupt},
      {"negative length", 1, zkStreamLength, -4, zkErrFileCorrupt},
      {"first block field", 2, zkStreamFirst, 2, zkErrNotAStreamBlock},
      {"signature", 2, 0, 0x48534B5B, zkErrNotAStreamBlock},
      {"own number", 2, 4, 3, zkErrFileCorrupt},
      {"owner", 2, 4092, 77, zkErrFileCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> saved = RawBlock(c.block);
    // Block 1 is saved as well because the loop case also patches the length kept there.
    const std::vector<uint8_t> savedFirst = RawBlock(1);
    // Three blocks already hold the 12175 stored bytes. With per * 5 = 20300 the chain still owes
    // data when block 3 points back to block 2.
    if (std::string(c.what) == "next loops back") {
      // Let the length reach past the loop.
      PatchInt32("/s.zk1", 1 * 4096 + zkStreamLength, per * 5);
    }
    PatchInt32("/s.zk1", int64_t{c.block} * 4096 + c.offset, c.value);
    TzkBaseFile& f = Open("/s.zk1");
    file_ = &f;
    engine_ = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(f), nullptr);
    TzkMemoryStream stream;
    std::string message;
    EXPECT_EQ(zkErrorCodeOf([&] { static_cast<void>(engine_->ReadStream(nullptr, "Data", stream)); }, &message),
              c.code);
    EXPECT_NE(message.find("/s.zk1"), std::string::npos) << message;
    // Freeing the damaged chain fails too, and changes nothing.
    {
      TzkTestTransaction t(manager_);
      EXPECT_NE(zkErrorCodeOf([&] { static_cast<void>(engine_->DeleteStream(t, "Data")); }), 0u);
      t.Rollback();
    }
    engine_.reset();
    Close(f);
    WriteRaw("/s.zk1", int64_t{c.block} * 4096, saved.data(), saved.size());
    WriteRaw("/s.zk1", 4096, savedFirst.data(), savedFirst.size());
  }
  TzkBaseFile& f = Open("/s.zk1");
  file_ = &f;
  engine_ = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(f), nullptr);
  // Between cases only the patched block and block 1 were put back, so this read also shows that
  // the rolled back deletes left block 0 and the map intact.
  EXPECT_EQ(Read("Data"), Bytes(static_cast<size_t>(per) * 3 - 5, 'q'));
}

TEST_F(StreamEngineTest, DamagedStreamMapIsReported) {
  Write("A", "1");
  Write("B", "2");
  const int32_t map = Section().second;
  Close(*file_);
  const std::vector<uint8_t> good = RawBlock(static_cast<uint32_t>(map));
  struct Case {
    const char* what;
    uint32_t offset;
    int32_t value;
  };
  // Map data: count 2, then 1 "A" block, 1 "B" block.
  for (const Case& c : {Case{"count too large", zkStreamData, 1000}, Case{"negative count", zkStreamData, -1},
                        Case{"name length past the end", zkStreamLength, 6}}) {
    SCOPED_TRACE(c.what);
    // Every case starts from the undamaged copy and writes the whole block, so damage from the
    // case before does not carry over.
    std::vector<uint8_t> bad = good;
    zkStoreLEInt32(bad.data() + c.offset, c.value);
    // The cut to 6 bytes leaves the 4-byte count and two more, while the name length at data
    // offset 4 now claims 200.
    if (std::string(c.what) == "name length past the end") bad[zkStreamData + 4] = 200;
    WriteRaw("/s.zk1", int64_t{map} * 4096, bad.data(), bad.size());
    TzkBaseFile& f = Open("/s.zk1");
    file_ = &f;
    engine_ = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(f), nullptr);
    std::string message;
    TStringList names;
    EXPECT_EQ(zkErrorCodeOf([&] { static_cast<void>(engine_->ListStreams(nullptr, names)); }, &message),
              zkErrFileCorrupt);
    EXPECT_NE(message.find("/s.zk1"), std::string::npos) << message;
    engine_.reset();
    Close(f);
  }
}

TEST_F(StreamEngineTest, MissingStreamSectionIsReported) {
  TzkBaseFile& other = Create("/nosection.zk1");
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(other), nullptr); },
                          &message),
            zkErrObjectNotFound);
  // A new table's section is created once; a second creation is refused.
  {
    TzkTestTransaction t(manager_);
    TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(other), &t);
    // The second creation is refused within the same transaction, so the check sees the section
    // before it is committed.
    EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(other), &t); }),
              zkErrNameNotUnique);
    t.Commit();
  }
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(other), nullptr); }),
            0u);
}

TEST_F(StreamEngineTest, StreamEngineOfASubEngineIdKeepsItsSectionInItsSubHeader) {
  TzkBaseFile& other = Create("/subs.zk1");
  const int32_t id = dictionary_->GetStreamDescriptor()->GetID();
  {
    TzkTestTransaction t(manager_);
    auto engine = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, SubAccess(other, id), &t);
    TzkMemoryStream stream;
    stream.WriteBuffer("sub", 3);
    ASSERT_EQ(engine->WriteStream(t, "S", stream), 0u);
    t.Commit();
  }
  TzkBaseFile& again = Reopen(other);
  auto engine = TzkBaseStreamEngine::CreateForDictionary(*dictionary_, SubAccess(again, id), nullptr);
  TzkMemoryStream stream;
  EXPECT_EQ(engine->ReadStream(nullptr, "S", stream), 0u);
  EXPECT_EQ(stream.Size(), 3);
  // Block 0 has no "Stream" section: it is in the sub-header.
  std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(again).OpenHeader(nullptr, false);
  // The size 8 is that of the section's two block numbers.
  EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection("Stream", 8, true, false); }), zkErrObjectNotFound);
}

// The seam the server's dictionary uses: a dictionary written as "DICT"
// into a new table file is read back from it.
TEST_F(StreamEngineTest, DictionaryWrittenIntoANewTableFileIsReadBack) {
  TzkDataDictionary written;
  written.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, true);
  written.GetFieldsDescriptor()->AddField("Name", "", nullptr, zktShortString, 40, 0, false);
  TzkBaseFile& table = Create("/dict.zk1");
  {
    TzkTestTransaction t(manager_);
    auto engine = TzkBaseStreamEngine::CreateForDictionary(written, MainAccess(table), &t);
    TzkMemoryStream stream;
    written.SaveToStream(stream, zkEngineVersion);
    EXPECT_EQ(engine->WriteStream(t, "DICT", stream), 0u);
    t.Commit();
  }
  TzkBaseFile& again = Reopen(table);
  auto engine = TzkBaseStreamEngine::CreateForDictionary(written, MainAccess(again), nullptr);
  TzkMemoryStream stream;
  ASSERT_EQ(engine->ReadStream(nullptr, "DICT", stream), 0u);
  TzkDataDictionary read;
  // Loading can start at once because the engine returned the stream at position 0.
  read.LoadFromStream(stream, "dict");
  EXPECT_TRUE(read.IsEqual(written));
  EXPECT_EQ(read.GetFieldsDescriptor()->GetFieldIndex("Name"), 1);
}

// ---- Registries and the dictionary check -------------------------------------------------

TEST_F(StreamEngineTest, UnknownStreamEngineNames) {
  // The file's own engine name decides when an engine is created, while the dictionary check goes
  // by the name in the stream descriptor; the two are tested apart.
  file_->SetStreamEngineName("NoSuchEngine");
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseStreamEngine::CreateForDictionary(*dictionary_, MainAccess(*file_), nullptr); },
                          &message),
            zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown stream engine: \"NoSuchEngine\""), std::string::npos) << message;
  dictionary_->GetStreamDescriptor()->SetEngineName("Other");
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(*dictionary_); }, &message), zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown stream engine: \"Other\""), std::string::npos) << message;
  dictionary_->GetStreamDescriptor()->SetEngineName("WD2FQHONPMN");
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(*dictionary_); }), 0u);
  // This spelling and the one above differ only in letter case and both are found, so the lookup
  // ignores case.
  EXPECT_NE(TzkBaseSubEngine::FindEngineClass<TzkBaseStreamEngine>("wd2fqhonpmn"), nullptr);
}

// The check is registered as a plain function, which cannot capture the test's vector, so it
// reaches it through this pointer. It is valid only while that test runs.
std::vector<std::string>* gChecked = nullptr;
void RecordCheck(const TzkBaseTableDescriptor& table) { gChecked->push_back(table.GetTableName()); }
const TzkClassInfo& FakeFamily() {
  // The static local gives the same object on each call, so registering, looking up and
  // unregistering all refer to one family.
  static const TzkClassInfo info("TzkFakeFamilyEngine", &TzkBaseSubEngine::StaticClassInfo());
  return info;
}

TEST_F(StreamEngineTest, DictionaryCheckVisitsEveryFamilyAndNestedTable) {
  std::vector<std::string> checked;
  gChecked = &checked;
  TzkBaseSubEngine::RegisterBaseClass(FakeFamily(), &RecordCheck);
  // If the family were listed twice, each table name would be recorded twice.
  TzkBaseSubEngine::RegisterBaseClass(FakeFamily(), &RecordCheck);  // listed once
  TzkDataDictionary d;
  d.SetBaseName("Root");
  TzkNestedTableDescriptor* a = d.GetTablesDescriptor()->AddTable("A");
  a->GetTablesDescriptor()->AddTable("Deep");
  d.GetTablesDescriptor()->AddTable("B");
  TzkBaseSubEngine::CheckDictionary(d);
  // The registry outlives this test: left registered, RecordCheck would run in a later dictionary
  // check and write through a null gChecked. One call undoes both registrations.
  TzkBaseSubEngine::UnregisterBaseClass(FakeFamily());
  EXPECT_FALSE(TzkBaseSubEngine::IsBaseClassRegistered(FakeFamily()));
  EXPECT_TRUE(TzkBaseSubEngine::IsBaseClassRegistered(TzkBaseStreamEngine::StaticClassInfo()));
  // Parents come before their nested tables, and "A" is finished down to "Deep" before "B" starts.
  EXPECT_EQ(checked, (std::vector<std::string>{"Root", "Root:A", "Root:A:Deep", "Root:B"}));
  gChecked = nullptr;
}

}  // namespace

// The table consistency checker: sound tables of both storage layouts
// (plain and encrypted) give no finding, in a transaction and committed;
// each targeted damage of a stored structure gives a finding of its owner.
#include "zksrTableChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zkseBlobEngineSegmented.h"
#include "zkseEncryptionEngineBlowfishRC4.h"
#include "zkseHeaderAccess.h"
#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

using TzkBytes = std::vector<uint8_t>;
constexpr uint8_t kAll = zkTableRecords | zkTableIndices | zkTableBlobs;
const char* const kPath = "/db/t.zk1";

class TableCheckerBase {
 protected:
  void MakeTable(TzkWorkloadLayout layout) {
    fs_.CreateFolder("/db");
    zkMakeWorkloadDictionary(dictionary_, layout);
  }

  TzkTableCheckResult CheckFile(TzkTableFileOptions options = {}) {
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, kPath, kAll, options);
    return zkCheckTable(*table);
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkBufferManager manager_{""};
  TzkDataDictionary dictionary_;
};

class TableCheckerTest : public TableCheckerBase, public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  void SetUp() override { MakeTable(GetParam()); }
};

class StaticTableCheckerTest : public TableCheckerBase, public ::testing::Test {
 protected:
  void SetUp() override { MakeTable(TzkWorkloadLayout::StaticSimple); }
};

TEST_P(TableCheckerTest, SoundTablesGiveNoFinding) {
  for (const bool encrypted : {false, true}) {
    TzkTableFileOptions options;
    if (encrypted) {
      options.Encryption = zkBlowfishRC4EngineName;
      options.Keys = {"checker key"};
    }
    zkBuildWorkloadTable(manager_, dictionary_, kPath, options, 150, 3);
    const TzkTableCheckResult result = CheckFile(options);
    EXPECT_TRUE(result.Findings.empty()) << zkFindingsText(result.Findings);
    EXPECT_EQ(result.Records, 150 - 150 / 7);
    EXPECT_GT(result.Blobs, 50);
    // Inside a transaction that changed the table, before its commit.
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, kPath, kAll, options);
    TzkTestTransaction t(manager_);
    for (int32_t id = 151; id <= 170; ++id) zkWorkloadInsert(*table, t, zkWorkloadRecord(id, 9));
    for (int32_t id = 2; id <= 60; id += 3) static_cast<void>(zkWorkloadDelete(*table, t, id));
    const TzkTableCheckResult during = zkCheckTable(*table, &t);
    EXPECT_TRUE(during.Findings.empty()) << zkFindingsText(during.Findings);
    t.Rollback();
    const TzkTableCheckResult after = zkCheckTable(*table);
    EXPECT_TRUE(after.Findings.empty()) << zkFindingsText(after.Findings);
    EXPECT_EQ(after.Records, 150 - 150 / 7);
  }
}

// A damage: changes the file's bytes; false when the file has no block to
// damage (the case does not apply to the layout).
struct TzkDamageCase {
  const char* Name;
  const char* Owner;  // the owner the finding must name
  std::function<bool(TzkBytes& file, const struct TzkGeometry& g)> Damage;
  const char* What = nullptr;  // when given, text the finding must hold
};

// What the damages need to know of the table.
struct TzkGeometry {
  uint32_t BlockSize = 0;
  uint32_t Usable = 0;
  int32_t RecordOwner = 0;  // owner id of the record blocks
  int32_t BlobOwner = 0;    // owner id of the BLOB blocks
};

// The first block (after block 0) with the signature and owner id (any
// when 0) and, when given, a byte at an offset.
uint8_t* FindBlock(TzkBytes& file, const TzkGeometry& g, const char* signature, int32_t owner = 0,
                   int32_t kindOffset = -1, uint8_t kind = 0, int skip = 0) {
  for (size_t at = g.BlockSize; at + g.BlockSize <= file.size(); at += g.BlockSize) {
    uint8_t* b = file.data() + at;
    if (std::memcmp(b, signature, 4) != 0) continue;
    if (owner != 0 && zkLoadLEInt32(b + g.Usable) != owner) continue;
    if (kindOffset >= 0 && b[kindOffset] != kind) continue;
    if (skip-- > 0) continue;
    return b;
  }
  return nullptr;
}

// A one-block simple BLOB whose length and byte count both become 0: it
// reads as an empty BLOB, and its stale bytes are all that shows it.
bool ShrinkSimpleBlob(TzkBytes& file, const TzkGeometry& g) {
  for (int skip = 0; skip < 256; ++skip) {
    uint8_t* b = FindBlock(file, g, "ZKBH", 0, 16, 0, skip);
    if (!b) return false;
    const uint16_t count = zkLoadLE16(b + 25);
    if (zkLoadLEInt32(b + 17) != -1 || count == 0 || std::all_of(b + 27, b + 27 + count, [](uint8_t c) { return c == 0; }))
      continue;
    zkStoreLEInt32(b + 21, 0);
    zkStoreLE16(b + 25, 0);
    return true;
  }
  return false;
}

const TzkDamageCase kDamages[] = {
    {"static record bitmap bit", "records",
     [](TzkBytes& f, const TzkGeometry& g) {
       uint8_t* b = FindBlock(f, g, "ZKDH");
       if (!b) return false;
       b[32] ^= 0x02;
       return true;
     }},
    {"heap live segment count", "records",
     [](TzkBytes& f, const TzkGeometry& g) {
       uint8_t* b = FindBlock(f, g, "ZKHD", g.RecordOwner);
       if (!b) return false;
       // Variable record blocks: area at 28, live count at 24.
       zkStoreLE16(b + 24, static_cast<uint16_t>(zkLoadLE16(b + 24) + 1));
       return true;
     }},
    {"index leaf entry count", "indexes",
     [](TzkBytes& f, const TzkGeometry& g) {
       for (int skip = 0; skip < 64; ++skip) {
         uint8_t* b = FindBlock(f, g, "ZKIH", 0, 36, 2, skip);
         if (!b) return false;
         if (zkLoadLE16(b + 34) < 2) continue;
         zkStoreLE16(b + 34, static_cast<uint16_t>(zkLoadLE16(b + 34) - 1));
         return true;
       }
       return false;
     }},
    {"indices header key count", "indexes",
     [](TzkBytes& f, const TzkGeometry& g) {
       uint8_t* b = FindBlock(f, g, "ZKIH", 0, 36, 0);
       if (!b) return false;
       zkStoreLEInt32(b + 552, zkLoadLEInt32(b + 552) + 1);
       return true;
     }},
    {"index leaf next link", "indexes",
     [](TzkBytes& f, const TzkGeometry& g) {
       for (int skip = 0; skip < 64; ++skip) {
         uint8_t* b = FindBlock(f, g, "ZKIH", 0, 36, 2, skip);
         if (!b) return false;
         if (zkLoadLEInt32(b + 28) == -1) continue;
         zkStoreLEInt32(b + 28, -1);
         return true;
       }
       return false;
     }},
    {"inline free stack entry lost", "header",
     [](TzkBytes& f, const TzkGeometry&) {
       const int32_t n = zkLoadLEInt32(f.data() + zkHdrInlineCount);
       if (n < 1) return false;
       zkStoreLEInt32(f.data() + zkHdrInlineCount, n - 1);
       return true;
     }},
    {"simple BLOB length", "BLOBs",
     [](TzkBytes& f, const TzkGeometry& g) {
       uint8_t* b = FindBlock(f, g, "ZKBH");
       if (!b) return false;
       zkStoreLEInt32(b + 21, zkLoadLEInt32(b + 21) + 1);
       return true;
     }},
    {"simple BLOB length and byte count shrunk together", "BLOBs",
     [](TzkBytes& f, const TzkGeometry& g) { return ShrinkSimpleBlob(f, g); },
     "past its byte count"},
    {"BLOB heap item count", "BLOBs",
     [](TzkBytes& f, const TzkGeometry& g) {
       uint8_t* b = FindBlock(f, g, "ZKHD", g.BlobOwner);
       if (!b) return false;
       // BLOB heap blocks: area at 20, live count at 16.
       zkStoreLE16(b + 16, static_cast<uint16_t>(zkLoadLE16(b + 16) - 1));
       return true;
     }},
    {"short BLOB length shrunk over its data", "BLOBs",
     [](TzkBytes& f, const TzkGeometry& g) {
       // A short item (kind 3, length at 12) among the live segments of the
       // BLOB heap blocks, found through each block's directory.
       for (int skip = 0; skip < 64; ++skip) {
         uint8_t* b = FindBlock(f, g, "ZKHD", g.BlobOwner, -1, 0, skip);
         if (!b) return false;
         const uint16_t count = zkLoadLE16(b + g.Usable - 2);
         for (uint32_t k = 1; k <= count; ++k) {
           const uint32_t at = zkLoadLE16(b + g.Usable - 6 - 2 * k);
           if (at % 4 != 0 || at + 15 > g.Usable || zkLoadLE16(b + at) != 13) continue;
           uint8_t* item = b + at + 2;
           if (item[0] != 3 || item[12] < 2 || item[12] > 11 || item[item[12]] == 0) continue;
           --item[12];
           return true;
         }
       }
       return false;
     }},
    {"BLOB heap segment shrunk in place", "BLOBs",
     [](TzkBytes& f, const TzkGeometry& g) {
       // A long live segment whose length word loses 256: the bytes it
       // leaves lie in no segment and are not counted as reusable.
       for (int skip = 0; skip < 64; ++skip) {
         uint8_t* b = FindBlock(f, g, "ZKHD", g.BlobOwner, -1, 0, skip);
         if (!b) return false;
         const uint16_t count = zkLoadLE16(b + g.Usable - 2);
         if (zkLoadLE16(b + g.Usable - 6) > 64) continue;
         for (uint32_t k = 1; k <= count; ++k) {
           const uint32_t at = zkLoadLE16(b + g.Usable - 6 - 2 * k);
           if (at % 4 != 0 || at + 2 > g.Usable || zkLoadLE16(b + at) < 300) continue;
           zkStoreLE16(b + at, static_cast<uint16_t>(zkLoadLE16(b + at) - 256));
           return true;
         }
       }
       return false;
     },
     "in no segment"},
    {"record heap block lost from its chain", "records",
     [](TzkBytes& f, const TzkGeometry& g) {
       uint8_t* b = FindBlock(f, g, "ZKHD", g.RecordOwner);
       if (!b) return false;
       // The first record heap block's next link is cut.
       zkStoreLEInt32(b + 16, 0);
       return true;
     }},
};

TEST_P(TableCheckerTest, EachDamageGivesAFindingOfItsOwner) {
  zkBuildWorkloadTable(manager_, dictionary_, kPath, {}, 150, 3);
  const TzkBytes sound = zkReadWholeFile(fs_, kPath);
  TzkGeometry g;
  g.BlockSize = zkBlockSizeOf(sound[zkHdrSizeIndex]);
  g.Usable = zkLoadLE32(sound.data() + zkHdrUsableSize);
  {
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, kPath, kAll);
    g.RecordOwner = table->Records()->GetBlockOwnerID();
    g.BlobOwner = table->Blobs()->GetID();
    if (auto* segmented = dynamic_cast<TzkSegmentedBlobEngine*>(table->Blobs())) g.BlobOwner = segmented->Heap().GetID();
  }
  int applied = 0;
  for (const TzkDamageCase& c : kDamages) {
    TzkBytes damaged = sound;
    if (!c.Damage(damaged, g)) continue;
    ++applied;
    zkWriteWholeFile(fs_, kPath, damaged);
    TzkTableCheckResult result;
    try {
      result = CheckFile();
    } catch (const EzkBaseException& e) {
      ADD_FAILURE() << c.Name << ": the table did not open: " << e.what();
      continue;
    }
    bool named = false;
    for (const TzkTableFinding& f : result.Findings)
      named |= f.Owner == c.Owner && (c.What == nullptr || f.What.find(c.What) != std::string::npos);
    EXPECT_TRUE(named) << c.Name << ": " << zkFindingsText(result.Findings);
  }
  EXPECT_GE(applied, 4);
}

TEST_F(StaticTableCheckerTest, ChangedKeyFieldOfAStoredRecordContradictsItsIndex) {
  // A record's bytes carry no check value: the checker finds a changed
  // key field through the index entry that no longer matches the record
  // (static records, whose fields have a fixed place).
  zkBuildWorkloadTable(manager_, dictionary_, kPath, {}, 150, 3);
  TzkBytes file = zkReadWholeFile(fs_, kPath);
  std::vector<TzkPayloadRange> payload;
  uint32_t blockSize = 0;
  {
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, kPath, kAll);
    TzkTableCheckOptions options;
    options.CollectPayload = true;
    payload = zkCheckTable(*table, nullptr, options).Payload;
    blockSize = table->File().BlockSize();
  }
  ASSERT_FALSE(payload.empty());
  const TzkPayloadRange& slot = payload.front();  // the first stored record
  const int32_t idOffset = dictionary_.GetFieldsDescriptor()->GetField(zkWlId)->GetOffset();
  file[size_t{slot.Block} * blockSize + slot.Offset + static_cast<size_t>(idOffset)] ^= 0x40;
  zkWriteWholeFile(fs_, kPath, file);
  const TzkTableCheckResult result = CheckFile();
  bool named = false;
  for (const TzkTableFinding& f : result.Findings) named |= f.Owner == "indexes";
  EXPECT_TRUE(named) << zkFindingsText(result.Findings);
}

// Engine versions before this one left the bytes a truncation cut off in
// the last block of a simple BLOB; a file of theirs holds the same stale
// bytes as a length shrunk by damage, so only the option for such files
// lets them pass.
TEST_F(StaticTableCheckerTest, StaleBytesPastASimpleBlobsCountPassOnlyForEarlierVersions) {
  zkBuildWorkloadTable(manager_, dictionary_, kPath, {}, 150, 3);
  TzkBytes file = zkReadWholeFile(fs_, kPath);
  TzkGeometry g;
  g.BlockSize = zkBlockSizeOf(file[zkHdrSizeIndex]);
  g.Usable = zkLoadLE32(file.data() + zkHdrUsableSize);
  ASSERT_TRUE(ShrinkSimpleBlob(file, g));
  zkWriteWholeFile(fs_, kPath, file);
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, kPath, kAll);
  const TzkTableFindings strict = zkCheckTable(*table).Findings;
  ASSERT_EQ(strict.size(), 1u) << zkFindingsText(strict);
  EXPECT_NE(strict[0].What.find("past its byte count"), std::string::npos) << strict[0].What;
  TzkTableCheckOptions options;
  options.EarlierVersions = true;
  const TzkTableFindings tolerant = zkCheckTable(*table, nullptr, options).Findings;
  EXPECT_TRUE(tolerant.empty()) << zkFindingsText(tolerant);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TableCheckerTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const auto& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? "StaticSimple" : "VariableSegmented";
                         });

}  // namespace

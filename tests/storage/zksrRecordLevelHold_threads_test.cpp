// The record engines' level hold with another session reading: while one
// transaction inserts (its header and data block pinned between inserts,
// the engine's hold owned by it), another thread reads the committed view
// through the same engine objects and sees the table as committed before
// the transaction, whatever the interleaving; after the commit it sees
// every insert.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

constexpr uint8_t kHoldReaderEngines = zkTableRecords | zkTableIndices | zkTableBlobs;

// The IDs of the committed records in record order, read through the
// record engine alone.
std::vector<int32_t> HoldReaderIds(TzkBaseRecordEngine& records) {
  std::vector<int32_t> ids;
  std::vector<uint8_t> record(records.GetRecordLength());
  TzkRefNr ref = 0;
  for (;;) {
    records.NextRefNr(nullptr, ref, record.data(), ref);
    if (ref == 0) return ids;
    ids.push_back(zkLoadLEInt32(record.data()));
  }
}

class LevelHoldReaderTest : public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkBufferManager manager_{""};
  TzkDataDictionary dictionary_;
};

TEST_P(LevelHoldReaderTest, ReadersSeeTheCommittedViewWhileInsertsHoldTheirBlocks) {
  fs_.CreateFolder("/db");
  zkMakeWorkloadDictionary(dictionary_, GetParam());
  zkBuildWorkloadTable(manager_, dictionary_, "/db/t.zk1", {}, 20, 5);
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager_, dictionary_, "/db/t.zk1", kHoldReaderEngines);
  TzkBaseRecordEngine& records = *table->Records();
  const std::vector<int32_t> before = HoldReaderIds(records);
  ASSERT_EQ(before.size(), 18u);
  constexpr int32_t kInserts = 400;
  std::latch start(2);
  std::vector<std::string> readerErrors;
  TzkTestTransaction t(manager_);
  std::thread reader([&] {
    start.arrive_and_wait();
    for (int32_t round = 0; round < 40; ++round) {
      int32_t count = -1;
      records.GetRecordCount(nullptr, count);
      if (count != 18) readerErrors.push_back("count " + std::to_string(count));
      if (HoldReaderIds(records) != before) readerErrors.push_back("records differ in round " + std::to_string(round));
    }
  });
  start.arrive_and_wait();
  for (int32_t id = 100; id < 100 + kInserts; ++id) zkWorkloadInsert(*table, t, zkWorkloadRecord(id, 9));
  reader.join();
  EXPECT_TRUE(readerErrors.empty()) << readerErrors.front();
  t.Commit();
  std::vector<int32_t> after = before;
  for (int32_t id = 100; id < 100 + kInserts; ++id) after.push_back(id);
  std::vector<int32_t> seen = HoldReaderIds(records);
  std::sort(seen.begin(), seen.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(seen, after);
  const TzkTableCheckResult result = zkCheckTable(*table);
  EXPECT_TRUE(result.Findings.empty()) << zkFindingsText(result.Findings);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LevelHoldReaderTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const ::testing::TestParamInfo<TzkWorkloadLayout>& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? std::string("Static")
                                                                                : std::string("Variable");
                         });

}  // namespace

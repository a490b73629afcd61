// Point lookups of several threads on one index and record engine: they
// share the index engine's spare header access (handed between operations
// by atomic exchange) and the header checks remembered on the cached
// images, under a cache small enough to evict while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

TEST(BlockFetchThreads, LookupsOfSeveralThreadsShareTheSpareHeaderAccessAndTheChecks) {
  TzkStorageUnits units;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride use(fs);
  TzkBufferManager manager("");
  manager.SetMaxRAM(1);
  TzkDataDictionary dictionary;
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  const int32_t keyField = fields.AddField("k", "", nullptr, zktInt32, 0, 0, true)->GetFieldNumber();
  fields.AddField("pad", "", nullptr, zktShortString, 200, 0, false);
  TzkMainIndicesDescriptor& indices = *dictionary.EnsureIndicesDescriptor();
  indices.RemoveIndex(0);
  TzkIndexDescriptor* index =
      indices.AddIndex("k", 0, zkDuplicatesNone, "", &TzkNoNullCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(keyField);
  TzkBaseSubEngine::CheckDictionary(dictionary);
  std::unique_ptr<TzkTestTable> table =
      TzkTestTable::Create(manager, dictionary, "/t.zk1", zkTableRecords | zkTableIndices);
  TzkBaseRecordEngine& records = *table->Records();
  TzkBaseIndexEngine& engine = *table->Indices()->GetIndexEngine(0);

  // Enough records that the blocks outgrow the 1 MB cache.
  constexpr int32_t kKeys = 8000;
  std::vector<uint8_t> record(records.GetRecordLength());
  {
    TzkTestTransaction t(manager);
    for (int32_t k = 0; k < kKeys; ++k) {
      fields.InitRecord(record.data());
      fields.SetFieldValue(keyField, record.data(), &k);
      TzkRefNr refNr = 0;
      records.Insert(t, refNr, record.data());
      ASSERT_EQ(table->Indices()->InsertRecordKeys(t, record.data(), nullptr, refNr), 0);
    }
    t.Commit();
  }

  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint8_t> mine(records.GetRecordLength());
      TzkKeyBuffer key(engine.KeyEngine());
      std::unique_ptr<TzkBaseIndexPath> path = engine.CreatePath();
      start.arrive_and_wait();
      for (int32_t n = 0; n < kKeys; ++n) {
        const int32_t k = (n * 7 + i * 1999) % kKeys;
        fields.InitRecord(mine.data());
        fields.SetFieldValue(keyField, mine.data(), &k);
        bool found = false;
        try {
          found = engine.KeyEngine().BuildKey(mine.data(), key.Get(), true, 0) == 0 &&
                  engine.FindKey(nullptr, key.Get(), nullptr, zkFindFirstEqual, *path, 0, 0, 0);
        } catch (...) {
        }
        if (!found) {
          wrong++;
          continue;
        }
        try {
          records.Read(nullptr, mine.data(), path->RefNr());
        } catch (...) {
          wrong++;
          continue;
        }
        int32_t stored = -1;
        std::memcpy(&stored, fields.GetFieldDataPtr(keyField, mine.data()), sizeof stored);
        if (stored != k) wrong++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  table->Close();
}

}  // namespace

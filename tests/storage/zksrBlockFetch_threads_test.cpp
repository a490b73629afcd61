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
#include "zkseIndexEngineStaticKeyBstarTree.h"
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

// Snapshots of several threads look keys up at once: each lookup of a
// transaction that changed nothing may take the root kept by an earlier
// lookup (read without a lock while other threads keep theirs), and only
// while the file's view is the one it was read from: the readers begin
// after a commit gave the tree a new root, with the old one kept. Every
// key is found.
TEST(BlockFetchThreads, SnapshotsTakeAndKeepTheRootTogether) {
  TzkStorageUnits units;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride use(fs);
  TzkBufferManager manager("");
  TzkDataDictionary dictionary;
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  const int32_t keyField = fields.AddField("k", "", nullptr, zktInt32, 0, 0, true)->GetFieldNumber();
  fields.AddField("pad", "", nullptr, zktShortString, 100, 0, false);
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
  auto* tree = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine*>(&engine);
  ASSERT_NE(tree, nullptr);

  // Keys from..to-1 committed in one transaction.
  auto commitUpTo = [&](int32_t from, int32_t to) {
    std::vector<uint8_t> record(records.GetRecordLength());
    TzkTestTransaction t(manager);
    for (int32_t k = from; k < to; ++k) {
      fields.InitRecord(record.data());
      fields.SetFieldValue(keyField, record.data(), &k);
      TzkRefNr refNr = 0;
      records.Insert(t, refNr, record.data());
      if (table->Indices()->InsertRecordKeys(t, record.data(), nullptr, refNr) != 0) return false;
    }
    t.Commit();
    return true;
  };
  // One full leaf, the root: the first batch splits it, and the tree gets
  // a new root.
  const int32_t kFirst = tree->LeafCapacity();
  constexpr int32_t kBatch = 150;
  ASSERT_TRUE(commitUpTo(0, kFirst));
  auto lookUp = [&](TzkBaseTransaction& t, int32_t k, std::vector<uint8_t>& mine, TzkKeyBuffer& key,
                    TzkBaseIndexPath& path) {
    fields.InitRecord(mine.data());
    fields.SetFieldValue(keyField, mine.data(), &k);
    try {
      return engine.KeyEngine().BuildKey(mine.data(), key.Get(), true, 0) == 0 &&
             engine.FindKey(&t, key.Get(), nullptr, zkFindFirstEqual, path, 0, 0, 0);
    } catch (...) {
      return false;
    }
  };
  {
    // A root kept from the first view: after the first commit no lookup
    // may take it.
    std::vector<uint8_t> mine(records.GetRecordLength());
    TzkKeyBuffer key(engine.KeyEngine());
    std::unique_ptr<TzkBaseIndexPath> path = engine.CreatePath();
    TzkTestTransaction snapshot(manager, true);
    for (int32_t k = 0; k < kFirst; ++k) ASSERT_TRUE(lookUp(snapshot, k, mine, key, *path));
    ASSERT_EQ(tree->RootStampTakes(), static_cast<uint64_t>(kFirst - 1));
  }

  // The first commit gives the tree a new root; the root kept above
  // stays until a lookup keeps another.
  ASSERT_TRUE(commitUpTo(kFirst, kFirst + kBatch));
  const int32_t keys = kFirst + kBatch;

  // Readers at once: each round a new snapshot beside one the thread began
  // first. The older one, whose epoch is not above the kept stamp's, reads
  // the header and keeps its own root; the newer one then reads the header
  // again (the stamp's keeper is older) and keeps it again: the threads'
  // lookups take the stamp while others keep theirs.
  constexpr int kReaders = 4;
  constexpr int kRounds = 12;
  std::latch start(kReaders);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint8_t> mine(records.GetRecordLength());
      TzkKeyBuffer key(engine.KeyEngine());
      std::unique_ptr<TzkBaseIndexPath> path = engine.CreatePath();
      auto found = [&](TzkBaseTransaction& t, int32_t k) { return lookUp(t, k, mine, key, *path); };
      TzkTestTransaction older(manager, true);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        TzkTestTransaction snapshot(manager, true);
        // The newest keys first (the new root's right side), then a spread
        // over the rest.
        for (TzkTestTransaction* t : {&snapshot, &older, &snapshot}) {
          for (int32_t k = keys - 1; k >= keys - 20; --k)
            if (!found(*t, k)) wrong++;
          for (int32_t k = i + round; k < keys; k += 37)
            if (!found(*t, k)) wrong++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(tree->RootStampTakes(), static_cast<uint64_t>(kFirst - 1));
  table->Close();
}

}  // namespace

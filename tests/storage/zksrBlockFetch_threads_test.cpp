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

// A table of records with an integer key "k" (unique, indexed) and a text
// pad of `padLength` bytes, in a cache of `maxRamMb` MB (0: the default).
class KeyedTable {
 public:
  explicit KeyedTable(int32_t padLength, int32_t maxRamMb = 0) {
    if (maxRamMb > 0) manager_.SetMaxRAM(maxRamMb);
    TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
    keyField_ = fields.AddField("k", "", nullptr, zktInt32, 0, 0, true)->GetFieldNumber();
    fields.AddField("pad", "", nullptr, zktShortString, padLength, 0, false);
    TzkMainIndicesDescriptor& indices = *dictionary_.EnsureIndicesDescriptor();
    indices.RemoveIndex(0);
    TzkIndexDescriptor* index =
        indices.AddIndex("k", 0, zkDuplicatesNone, "", &TzkNoNullCompKeyDescriptor::StaticClassInfo());
    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(keyField_);
    TzkBaseSubEngine::CheckDictionary(dictionary_);
    table_ = TzkTestTable::Create(manager_, dictionary_, "/t.zk1", zkTableRecords | zkTableIndices);
  }
  // Ends the engines and closes the file, raising the close's error.
  void Close() { table_->Close(); }

  TzkBufferManager& Manager() { return manager_; }
  TzkFieldsDescriptor& Fields() { return *dictionary_.GetFieldsDescriptor(); }
  TzkBaseRecordEngine& Records() { return *table_->Records(); }
  TzkBaseIndexEngine& Index() { return *table_->Indices()->GetIndexEngine(0); }
  int32_t KeyField() const { return keyField_; }

  // Keys from..to-1 inserted and committed in one transaction; false when a
  // key insert failed.
  bool CommitKeys(int32_t from, int32_t to) {
    std::vector<uint8_t> record(Records().GetRecordLength());
    TzkTestTransaction t(manager_);
    for (int32_t k = from; k < to; ++k) {
      Fields().InitRecord(record.data());
      Fields().SetFieldValue(keyField_, record.data(), &k);
      TzkRefNr refNr = 0;
      Records().Insert(t, refNr, record.data());
      if (table_->Indices()->InsertRecordKeys(t, record.data(), nullptr, refNr) != 0) return false;
    }
    t.Commit();
    return true;
  }

  // One thread's lookups: its record buffer, key and path.
  class Reader {
   public:
    explicit Reader(KeyedTable& table)
        : table_(table),
          record_(table.Records().GetRecordLength()),
          key_(table.Index().KeyEngine()),
          path_(table.Index().CreatePath()) {}

    // Whether key `k` is found in the view of `t` (nullptr: the committed
    // one); a failure to read counts as not found.
    bool Find(TzkBaseTransaction* t, int32_t k) {
      TzkFieldsDescriptor& fields = table_.Fields();
      fields.InitRecord(record_.data());
      fields.SetFieldValue(table_.KeyField(), record_.data(), &k);
      TzkBaseIndexEngine& engine = table_.Index();
      try {
        return engine.KeyEngine().BuildKey(record_.data(), key_.Get(), true, 0) == 0 &&
               engine.FindKey(t, key_.Get(), nullptr, zkFindFirstEqual, *path_, 0, 0, 0);
      } catch (...) {
        return false;
      }
    }
    // Whether key `k` is found and its record, read by the reference found,
    // holds `k`.
    bool FindAndRead(TzkBaseTransaction* t, int32_t k) {
      if (!Find(t, k)) return false;
      try {
        table_.Records().Read(t, record_.data(), path_->RefNr());
      } catch (...) {
        return false;
      }
      int32_t stored = -1;
      std::memcpy(&stored, table_.Fields().GetFieldDataPtr(table_.KeyField(), record_.data()), sizeof stored);
      return stored == k;
    }

    // Whether the path keeps a tree root pinned (between lookups).
    bool HoldsRoot() const { return static_cast<const TzkStaticKeyBstarTreeIndexPath&>(*path_).HoldsRoot(); }

   private:
    KeyedTable& table_;
    std::vector<uint8_t> record_;
    TzkKeyBuffer key_;
    std::unique_ptr<TzkBaseIndexPath> path_;
  };

 private:
  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkBufferManager manager_{""};
  TzkDataDictionary dictionary_;
  int32_t keyField_ = 0;
  std::unique_ptr<TzkTestTable> table_;
};

TEST(BlockFetchThreads, LookupsOfSeveralThreadsShareTheSpareHeaderAccessAndTheChecks) {
  KeyedTable table(200, 1);
  // Enough records that the blocks outgrow the 1 MB cache.
  constexpr int32_t kKeys = 8000;
  ASSERT_TRUE(table.CommitKeys(0, kKeys));

  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      KeyedTable::Reader reader(table);
      start.arrive_and_wait();
      for (int32_t n = 0; n < kKeys; ++n)
        if (!reader.FindAndRead(nullptr, (n * 7 + i * 1999) % kKeys)) wrong++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  table.Close();
}

// Snapshots of several threads look keys up at once: each lookup of a
// transaction that changed nothing may take the root kept by an earlier
// lookup (read without a lock while other threads keep theirs), and only
// while the file's view is the one it was read from: the readers begin
// after a commit gave the tree a new root, with the old one kept. Every
// key is found.
TEST(BlockFetchThreads, SnapshotsTakeAndKeepTheRootTogether) {
  KeyedTable table(100);
  auto* tree = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine*>(&table.Index());
  ASSERT_NE(tree, nullptr);
  // One full leaf, the root: the first batch splits it, and the tree gets
  // a new root.
  const int32_t kFirst = tree->LeafCapacity();
  constexpr int32_t kBatch = 150;
  ASSERT_TRUE(table.CommitKeys(0, kFirst));
  {
    // A root kept from the first view: after the first commit no lookup
    // may take it.
    KeyedTable::Reader reader(table);
    TzkTestTransaction snapshot(table.Manager(), true);
    for (int32_t k = 0; k < kFirst; ++k) ASSERT_TRUE(reader.Find(&snapshot, k));
    ASSERT_EQ(tree->RootStampTakes(), static_cast<uint64_t>(kFirst - 1));
  }

  // The first commit gives the tree a new root; the root kept above
  // stays until a lookup keeps another.
  ASSERT_TRUE(table.CommitKeys(kFirst, kFirst + kBatch));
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
      KeyedTable::Reader reader(table);
      TzkTestTransaction older(table.Manager(), true);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        TzkTestTransaction snapshot(table.Manager(), true);
        // The newest keys first (the new root's right side), then a spread
        // over the rest.
        for (TzkTestTransaction* t : {&snapshot, &older, &snapshot}) {
          for (int32_t k = keys - 1; k >= keys - 20; --k)
            if (!reader.Find(t, k)) wrong++;
          for (int32_t k = i + round; k < keys; k += 37)
            if (!reader.Find(t, k)) wrong++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(tree->RootStampTakes(), static_cast<uint64_t>(kFirst - 1));
  table.Close();
}

// Snapshot lookups (as the server's statements outside a transaction make
// them) while another thread commits new keys into the same tree: the
// commits change the root and the leaves that the readers, whose views
// still see those blocks' committed images, hold pinned. A reader reads the
// image it fetched as its view has it until it lets it go; every key
// committed before the reader's view began is found.
TEST(BlockFetchThreads, LookupsBesideCommitsIntoTheirBlocks) {
  KeyedTable table(100);
  constexpr int32_t kFirst = 2000;
  constexpr int32_t kBatch = 25;
  constexpr int kCommits = 60;
  ASSERT_TRUE(table.CommitKeys(0, kFirst));

  constexpr int kReaders = 3;
  std::latch start(kReaders + 1);
  std::atomic<int32_t> committed{kFirst};  // keys below are committed
  std::atomic<bool> writerDone{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      KeyedTable::Reader reader(table);
      start.arrive_and_wait();
      for (int round = 0; round < 20 || !writerDone.load(); ++round) {
        const int32_t keys = committed.load();
        TzkTestTransaction snapshot(table.Manager(), true);
        // The newest keys (the leaves the writer changes), then a spread.
        for (int32_t k = keys - 1; k >= keys - 40; --k)
          if (!reader.Find(&snapshot, k)) wrong++;
        for (int32_t k = (i + round) % 53; k < keys; k += 53)
          if (!reader.Find(&snapshot, k)) wrong++;
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int c = 0; c < kCommits; ++c) {
      const int32_t from = kFirst + c * kBatch;
      if (!table.CommitKeys(from, from + kBatch)) wrong++;
      committed.store(from + kBatch);
    }
    writerDone.store(true);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  table.Close();
}

// A path that stepped onto a committed leaf keeps it pinned between steps,
// parked: commits that change that leaf keep none of its old images for it
// (the cache would grow by an image a commit while the path sits), and the
// path's next step still goes on from its key.
TEST(BlockFetchThreads, ALeafParkedBetweenStepsKeepsNoImagesThroughCommits) {
  KeyedTable table(100);
  ASSERT_TRUE(table.CommitKeys(0, 40));  // one leaf, the root
  {
    TzkBaseIndexEngine& index = table.Index();
    KeyedTable::Reader reader(table);
    std::unique_ptr<TzkBaseIndexPath> path = index.CreatePath();
    TzkKeyBuffer key(index.KeyEngine());
    std::vector<uint8_t> record(table.Records().GetRecordLength());
    const int32_t first = 0;
    table.Fields().InitRecord(record.data());
    table.Fields().SetFieldValue(table.KeyField(), record.data(), &first);
    ASSERT_EQ(index.KeyEngine().BuildKey(record.data(), key.Get(), true, 0), 0);
    ASSERT_TRUE(index.FindKey(nullptr, key.Get(), nullptr, zkFindFirstEqual, *path, 0, 0, 0));
    ASSERT_TRUE(index.NextKey(nullptr, *path, nullptr));  // on key 1, the leaf kept
    ASSERT_TRUE(table.CommitKeys(1000, 1001));
    const int64_t before = table.Manager().MappedPages();
    constexpr int kCommits = 40;
    for (int c = 1; c <= kCommits; ++c) ASSERT_TRUE(table.CommitKeys(1000 + c, 1001 + c));
    EXPECT_LT(table.Manager().MappedPages() - before, kCommits / 4);
    ASSERT_TRUE(index.NextKey(nullptr, *path, nullptr));
    table.Records().Read(nullptr, record.data(), path->RefNr());
    int32_t stored = -1;
    std::memcpy(&stored, table.Fields().GetFieldDataPtr(table.KeyField(), record.data()), sizeof stored);
    EXPECT_EQ(stored, 2);
    EXPECT_TRUE(reader.Find(nullptr, 1000 + kCommits));
  }
  table.Close();
}

// A reader's keyed lookups keep the root they read pinned in their path
// between lookups, parked: commits that change the root (a one-node tree:
// each new key goes into it) keep none of its old images for the path, and
// the path's next lookup answers from the new root.
TEST(BlockFetchThreads, ARootParkedBetweenLookupsKeepsNoImagesThroughCommits) {
  KeyedTable table(100);
  ASSERT_TRUE(table.CommitKeys(0, 40));  // one leaf, the root
  {
    KeyedTable::Reader reader(table);
    TzkTestTransaction t(table.Manager(), false);
    // The first lookup keeps the root stamp, the next ones hold the root.
    for (int32_t k = 0; k < 3; ++k) ASSERT_TRUE(reader.Find(&t, k));
    ASSERT_TRUE(reader.HoldsRoot());
    ASSERT_TRUE(table.CommitKeys(1000, 1001));
    const int64_t before = table.Manager().MappedPages();
    constexpr int kCommits = 40;
    for (int c = 1; c <= kCommits; ++c) ASSERT_TRUE(table.CommitKeys(1000 + c, 1001 + c));
    EXPECT_LT(table.Manager().MappedPages() - before, kCommits / 4);
    ASSERT_TRUE(reader.HoldsRoot());  // the pin stays until the next lookup
    // Through the header (the stamp is stale), then through a new held root.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(reader.Find(&t, 1000 + kCommits));
      EXPECT_TRUE(reader.Find(&t, 7));
      EXPECT_FALSE(reader.Find(&t, 1001 + kCommits));
    }
    EXPECT_TRUE(reader.HoldsRoot());
  }
  table.Close();
}

}  // namespace

// Test support for the indexes: an in-memory record engine, a predicate key filter, a fixture with a table file, a dictionary
// and an indices engine, and a checker that walks a B*-tree block by block
// and reports every broken rule.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksdKeyEngineBase.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zkseIndicesEngineSimple.h"
#include "zkseTableFileTestSupport.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"

// Records kept in memory by RefNr; enough for the index engines (Read and
// ReadFiltered).
class TzkFakeRecordEngine : public TzkBaseRecordEngine {
 public:
  TzkFakeRecordEngine(const TzkBaseTableDescriptor& table, TzkBlockAccessList accesses);

  void Put(int64_t refNr, std::vector<uint8_t> record) { records_[refNr] = std::move(record); }
  void Remove(int64_t refNr) { records_.erase(refNr); }
  int ReadCount() const noexcept { return reads_; }

  void Insert(TzkBaseTransaction&, TzkRefNr&, const void*) override { Unsupported(); }
  void Delete(TzkBaseTransaction&, TzkRefNr) override { Unsupported(); }
  void NextRefNr(TzkBaseTransaction*, TzkRefNr&, void*, TzkRefNr) override { Unsupported(); }
  void PriorRefNr(TzkBaseTransaction*, TzkRefNr&, void*, TzkRefNr) override { Unsupported(); }
  void Read(TzkBaseTransaction* transaction, void* record, TzkRefNr refNr) override;
  void Update(TzkBaseTransaction&, const void*, void*, TzkRefNr) override { Unsupported(); }
  void GetRecordCount(TzkBaseTransaction*, int32_t& count) override { count = static_cast<int32_t>(records_.size()); }
  void ScanForward(TzkBaseTransaction*, TzkRefNr&, const TzkBaseFilterEngine*, void*, TzkRecordWalkCallback, void*,
                   const void**) override {
    Unsupported();
  }
  void ScanBackward(TzkBaseTransaction*, TzkRefNr&, const TzkBaseFilterEngine*, void*, TzkRecordWalkCallback, void*,
                    const void**) override {
    Unsupported();
  }
  TzkErrorCode GetRecNo(TzkBaseTransaction*, const TzkBaseFilterEngine*, bool, int32_t&, TzkRefNr) override {
    Unsupported();
  }
  TzkErrorCode FindRecNo(TzkBaseTransaction*, uint32_t, bool, const TzkBaseFilterEngine*, TzkRefNr&) override {
    Unsupported();
  }
  int32_t GetBlockOwnerID() const override { return GetID(); }
  uint8_t RecoverBlock(const uint8_t*, uint32_t, void*, TzkRecordWalkCallback, void*, const void**) override {
    Unsupported();
  }
  uint8_t ReadFiltered(TzkBaseTransaction* transaction, const void** record, const TzkBaseFilterEngine* filter,
                       void* argument, TzkRecordWalkCallback callback, void* userData, TzkRefNr refNr) override;
  void ForEachRecord(TzkBaseTransaction&, TzkRecordVisitor, void*) override { Unsupported(); }

 private:
  [[noreturn]] static void Unsupported() { throw EzkBaseRecordEngineException(zkErrNotSupported); }
  const std::vector<uint8_t>& Find(TzkRefNr refNr) const;

  std::map<int64_t, std::vector<uint8_t>> records_;
  int reads_ = 0;
};

// A filter engine over a predicate on the buffer (key or record).
class TzkPredicateFilter : public TzkBaseFilterEngine {
 public:
  ZK_CLASS_INFO(TzkBaseFilterEngine::TClass)
  explicit TzkPredicateFilter(std::function<bool(const void*)> predicate, bool active = true);
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override { return nullptr; }
  bool Match(const void* buffer) const override { return !GetActive() || predicate_(buffer); }

 private:
  std::function<bool(const void*)> predicate_;
};

using TzkBytes = std::vector<uint8_t>;

// One entry of an index as the checker reads it.
struct TzkIndexEntry {
  TzkBytes Key;
  int64_t RefNr = 0;
};

// What the checker found besides the entries.
struct TzkTreeShape {
  int32_t Depth = -1;  // -1: empty
  int32_t Nodes = 0;
  int32_t Leaves = 0;
  int32_t InternalBelowMinimum = 0;
};

// A table with the fields A (Int32, nullable), P (ByteArray of `padBytes`,
// filled from A so that keys over (A, P) order by A), B (Int32) and S
// (ShortString of 8), one
// file, an in-memory record engine and an indices engine. Every change runs
// in `Tx()`, the fixture's open transaction.
class IndexTest : public TableFileTest {
 protected:
  explicit IndexTest(int32_t padBytes = 16);
  ~IndexTest() override;

  TzkDataDictionary& Dictionary() { return dictionary_; }
  TzkFieldsDescriptor& Fields() { return *dictionary_.GetFieldsDescriptor(); }
  TzkMainIndicesDescriptor& Indices() { return *dictionary_.EnsureIndicesDescriptor(); }

  // A composite index over the given fields (field numbers).
  TzkIndexDescriptor& AddCompIndex(const std::string& name, uint8_t duplicates, const std::vector<int32_t>& fields);
  // Creates the table file and the indices engine for the dictionary's
  // indexes in a new transaction.
  void CreateEngine(uint8_t sizeIndex = 0);
  // Commits the open transaction and starts a new one.
  void CommitAndRenew();
  TzkTestTransaction& Tx() { return *tx_; }
  TzkBaseIndicesEngine& Engine() { return *indices_; }
  TzkStaticKeyBstarTreeIndexEngine& Tree(int32_t index);
  TzkFakeRecordEngine& Records() { return *records_; }
  TzkBaseFile& File() { return *file_; }

  // A record; std::nullopt makes the field NULL.
  TzkBytes Record(std::optional<int32_t> a, std::optional<int32_t> b = 0,
                  std::optional<std::string> s = std::nullopt) const;
  // The key of the record in an index (BuildKey, filter ignored).
  TzkBytes KeyOf(int32_t index, const TzkBytes& record, int64_t refNr = 0);
  TzkBytes KeyOf(int32_t index, std::optional<int32_t> a, std::optional<int32_t> b = 0, int64_t refNr = 0) {
    return KeyOf(index, Record(a, b), refNr);
  }
  // Stores the record in the record engine and inserts its keys.
  TzkErrorCode InsertRecord(int64_t refNr, const TzkBytes& record, TzkBaseIndexPath* path = nullptr);

  // Walks the tree of an index, checking every rule; returns the entries
  // in order. Failures are reported through gtest.
  std::vector<TzkIndexEntry> CheckTree(int32_t index, TzkTreeShape* shape = nullptr);
  // The header entry (root, node count, key count) of an index.
  void HeaderOf(int32_t index, int32_t& root, int32_t& nodes, uint32_t& keys);
  // The root block of an index, from its header entry.
  int32_t RootOf(int32_t index);

  int32_t fieldA_ = 0;
  int32_t fieldP_ = 0;
  int32_t fieldB_ = 0;
  int32_t fieldS_ = 0;
  int32_t padBytes_;

 private:
  TzkDataDictionary dictionary_;
  TzkBaseFile* file_ = nullptr;
  std::vector<TzkBlockAccess*> accessList_;
  std::unique_ptr<TzkFakeRecordEngine> records_;
  std::unique_ptr<TzkTestTransaction> tx_;
  std::unique_ptr<TzkBaseIndicesEngine> indices_;
};

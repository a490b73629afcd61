/*
 * Implements the index test fixture and its tree checker. CreateEngine builds a file, an in-memory
 * record engine, a transaction and an indices engine from the fixture's dictionary. InsertRecord
 * stores a record and passes it to the indices engine, which puts its keys into the trees.
 * CheckTree reads the header entry of an index, walks the tree from its root in key order and
 * compares what it met with the header's counts. Failures go to gtest without stopping the walk,
 * so one call can report several.
 */
#include <cstring>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdKeyEngineComp.h"
#include "zkseIndexTestSupport.h"

// ---- Fake record engine -------------------------------------------------------------------

TzkFakeRecordEngine::TzkFakeRecordEngine(const TzkBaseTableDescriptor& table, TzkBlockAccessList accesses)
    : TzkBaseRecordEngine(table, *table.GetRecordDescriptor(), accesses) {}

// Throws for an unknown RefNr instead of returning an empty record. The reference points into the
// map and stays good until this RefNr is stored again or removed; storing other records doesn't
// move it.
const std::vector<uint8_t>& TzkFakeRecordEngine::Find(TzkRefNr refNr) const {
  auto it = records_.find(refNr);
  if (it == records_.end()) throw EzkBaseRecordEngineException(zkErrKeyOrRecordDeleted);
  return it->second;
}

// Counts the read before the lookup, so a read of a missing record counts too. A null buffer only
// checks that the record exists.
void TzkFakeRecordEngine::Read(TzkBaseTransaction*, void* record, TzkRefNr refNr) {
  ++reads_;
  const std::vector<uint8_t>& bytes = Find(refNr);
  if (record) std::memcpy(record, bytes.data(), bytes.size());
}

uint8_t TzkFakeRecordEngine::ReadFiltered(TzkBaseTransaction*, const void** record, const TzkBaseFilterEngine* filter,
                                          void* argument, TzkRecordWalkCallback callback, void* userData,
                                          TzkRefNr refNr) {
  ++reads_;
  const std::vector<uint8_t>& bytes = Find(refNr);
  if (!Passes(filter, bytes.data())) return 0;
  if (record) *record = bytes.data();
  // The callback takes the RefNr as its low and high 32 bits: 0x100000002 arrives as 2 and 1. The
  // caller's pointer shows the stored bytes only while the callback runs.
  const uint8_t answer =
      callback ? callback(userData, argument, bytes.data(), static_cast<uint32_t>(static_cast<uint64_t>(refNr)),
                          static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32))
               : 0;
  if (record) *record = nullptr;
  return answer;
}

// ---- Predicate filter ---------------------------------------------------------------------

const TzkBaseFilterEngine::TClass& TzkPredicateFilter::StaticClassInfo() noexcept {
  static const TClass info("TzkPredicateFilter", &TzkBaseFilterEngine::StaticClassInfo());
  return info;
}

TzkPredicateFilter::TzkPredicateFilter(std::function<bool(const void*)> predicate, bool active)
    : TzkBaseFilterEngine(nullptr, nullptr), predicate_(std::move(predicate)) {
  SetActive(active);
}

// ---- Fixture ------------------------------------------------------------------------------

IndexTest::IndexTest(int32_t padBytes) : padBytes_(padBytes) {
  fieldA_ = Fields().AddField("A", "", nullptr, zktInt32, 0, 0, false)->GetFieldNumber();
  fieldP_ = Fields().AddField("P", "", nullptr, zktByteArray, padBytes, 0, false)->GetFieldNumber();
  fieldB_ = Fields().AddField("B", "", nullptr, zktInt32, 0, 0, false)->GetFieldNumber();
  fieldS_ = Fields().AddField("S", "", nullptr, zktShortString, 8, 0, false)->GetFieldNumber();
}

// The indices engine goes first, as it was given pointers to the transaction and the record
// engine. Rollback ends one level at a time, hence the loop, and exceptions are swallowed because
// one leaving a destructor would end the program.
IndexTest::~IndexTest() {
  indices_.reset();
  if (tx_ && !tx_->Ended()) {
    try {
      while (!tx_->Ended()) tx_->Rollback();
    } catch (...) {
    }
  }
  tx_.reset();
  records_.reset();
}

// Changes the dictionary only. The index gets its engine from a later CreateEngine, or from
// AddIndex when an indices engine already exists.
TzkIndexDescriptor& IndexTest::AddCompIndex(const std::string& name, uint8_t duplicates,
                                            const std::vector<int32_t>& fields) {
  TzkIndexDescriptor* index =
      Indices().AddIndex(name, 0, duplicates, "", &TzkCompKeyDescriptor::StaticClassInfo());
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int32_t field : fields) key->AddKeyField(field);
  return *index;
}

void IndexTest::CreateEngine(uint8_t sizeIndex) {
  file_ = &Create("/Table.zk1", sizeIndex);
  accessList_ = {&MainAccess(*file_)};
  records_ = std::make_unique<TzkFakeRecordEngine>(dictionary_, accessList_);
  tx_ = std::make_unique<TzkTestTransaction>(manager_);
  indices_ = TzkBaseIndicesEngine::CreateForDictionary(dictionary_, accessList_, false, tx_.get(), records_.get());
  ASSERT_NE(indices_, nullptr);
}

// The old transaction object is destroyed here, so a reference taken from Tx() earlier must not be
// used afterwards.
void IndexTest::CommitAndRenew() {
  tx_->Commit();
  tx_ = std::make_unique<TzkTestTransaction>(manager_);
}

TzkStaticKeyBstarTreeIndexEngine& IndexTest::Tree(int32_t index) {
  return dynamic_cast<TzkStaticKeyBstarTreeIndexEngine&>(*indices_->GetIndexEngine(index));
}

TzkBytes IndexTest::Record(std::optional<int32_t> a, std::optional<int32_t> b, std::optional<std::string> s) const {
  const TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
  TzkBytes record(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  if (a) {
    fields.SetFieldAsVariant(record.data(), fieldA_, TzkVariant::FromInteger(*a));
    // The pad follows A, so that keys over (A, P) order by A alone.
    fields.SetFieldNull(fieldP_, record.data(), false);
    // Byte i is the low byte of A * 31 + i: A = 10 gives 54, 55, 56 and so on. Equal values of A
    // thus give equal pads.
    uint8_t* pad = fields.GetFieldDataPtr(fieldP_, record.data());
    // In unsigned arithmetic: A may be any Int32 (the low byte is the same).
    for (int32_t i = 0; i < padBytes_; ++i)
      pad[i] = static_cast<uint8_t>(static_cast<uint32_t>(*a) * 31u + static_cast<uint32_t>(i));
  }
  if (b) fields.SetFieldAsVariant(record.data(), fieldB_, TzkVariant::FromInteger(*b));
  if (s) fields.SetFieldAsVariant(record.data(), fieldS_, TzkVariant::FromString(*s));
  return record;
}

TzkBytes IndexTest::KeyOf(int32_t index, const TzkBytes& record, int64_t refNr) {
  const TzkBaseKeyEngine& engine = indices_->GetIndexEngine(index)->KeyEngine();
  TzkKeyBuffer key(engine);
  EXPECT_EQ(engine.BuildKey(record.data(), key.Get(), true, refNr), 0u);
  return TzkBytes(key.Bytes(), key.Bytes() + engine.GetKeyLength());
}

// The record goes in first so that an index engine reading it back by RefNr finds it. It stays
// there even if inserting the keys fails.
TzkErrorCode IndexTest::InsertRecord(int64_t refNr, const TzkBytes& record, TzkBaseIndexPath* path) {
  records_->Put(refNr, record);
  return indices_->InsertRecordKeys(*tx_, record.data(), path, refNr);
}

void IndexTest::HeaderOf(int32_t index, int32_t& root, int32_t& nodes, uint32_t& keys) {
  std::unique_ptr<TzkBaseIndexHeaderAccess> header =
      indices_->GetIndexEngine(index)->CreateHeaderAccess(tx_.get(), false, false, 0, 0);
  root = header->GetRoot();
  nodes = header->GetNodeCount();
  keys = header->GetKeyCount();
}

int32_t IndexTest::RootOf(int32_t index) {
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(index, root, nodes, keys);
  return root;
}

namespace {

// The checker's view of one subtree: its first and last entry.
struct TzkSubtree {
  bool Empty = true;
  TzkIndexEntry Min;
  TzkIndexEntry Max;
};

// Walks a tree depth first, left to right, and carries the previous leaf and the entries so far
// from one leaf to the next. One checker serves one tree: Walk on the root, then Finish.
class TzkTreeChecker {
 public:
  TzkTreeChecker(TzkStaticKeyBstarTreeIndexEngine& engine, TzkBaseTransaction* transaction)
      : engine_(engine), key_(engine.KeyEngine()), transaction_(transaction) {
    keyLength_ = key_.GetKeyLength();
    // An internal entry ends with its 4-byte child block number; the rest is the separator.
    separatorSize_ = engine.InternalEntrySize() - 4;
  }

  // Equal keys are ordered by RefNr only if the separators carry it. Otherwise they compare as 0,
  // so two entries with the same key fail the strict order check in Walk.
  int Compare(const TzkIndexEntry& a, const TzkIndexEntry& b) const {
    const int c = key_.CompareKeys(a.Key.data(), b.Key.data(), 0, 0);
    if (c != 0 || !engine_.SeparatorsCarryRefNr()) return (c > 0) - (c < 0);
    return (a.RefNr > b.RefNr) - (a.RefNr < b.RefNr);
  }

  TzkSubtree Walk(int32_t block, int32_t level, bool isRoot) {
    ++shape_.Nodes;
    EXPECT_LE(level, zkMaxTreeDepth);
    // Stops the recursion, so that child links forming a loop can't run forever. The empty result
    // makes the parent report the subtree too.
    if (level > zkMaxTreeDepth) return {};
    TzkBlockRelease release;
    const uint8_t* node = engine_.BlockAccess().GetBlock(transaction_, static_cast<uint32_t>(block), release, false, 0);
    EXPECT_EQ(std::memcmp(node, "ZKIH", 4), 0) << "block " << block;
    EXPECT_EQ(zkLoadLEInt32(node + 4), block);
    const uint8_t kind = node[zkNodeKind];
    const int32_t start = zkLoadLE16(node + zkNodeStart);
    const int32_t count = zkLoadLE16(node + zkNodeCount);
    TzkSubtree result;
    if (kind == zkNodeLeaf) {
      ++shape_.Leaves;
      if (shape_.Depth == -1) shape_.Depth = level;
      EXPECT_EQ(level, shape_.Depth) << "leaves at different depths (block " << block << ")";
      EXPECT_LE(start + count, engine_.LeafCapacity());
      EXPECT_GE(count, isRoot ? 1 : engine_.LeafMinimum()) << "leaf " << block << " below the minimum";
      EXPECT_EQ(zkLoadLEInt32(node + zkNodePrev), previousLeaf_) << "leaf " << block;
      if (previousLeafNext_ != -2) {
        EXPECT_EQ(previousLeafNext_, block) << "the previous leaf's next link";
      }
      previousLeaf_ = block;
      previousLeafNext_ = zkLoadLEInt32(node + zkNodeNext);
      const int32_t entrySize = engine_.LeafEntrySize();
      for (int32_t j = start; j < start + count; ++j) {
        const uint8_t* e = node + zkNodeContent + j * entrySize;
        TzkIndexEntry entry;
        entry.Key.assign(e, e + keyLength_);
        entry.RefNr = engine_.KeyIsReference() ? zkLoadLEInt64(e) : zkLoadLEInt64(e + engine_.KeySlotSize());
        if (!entries_.empty()) {
          const int c = Compare(entries_.back(), entry);
          EXPECT_LT(c, 0) << "entries out of order in leaf " << block << " slot " << j;
        }
        entries_.push_back(entry);
      }
      if (count > 0) {
        result.Empty = false;
        result.Min = entries_[entries_.size() - static_cast<size_t>(count)];
        result.Max = entries_.back();
      }
      return result;
    }
    EXPECT_EQ(kind, zkNodeInternal) << "block " << block;
    EXPECT_GE(count, 1);
    EXPECT_LE(count, engine_.InternalCapacity());
    // Counted, not failed: the caller decides from the shape how many it accepts.
    if (!isRoot && count < engine_.InternalMinimum()) ++shape_.InternalBelowMinimum;
    EXPECT_EQ(zkLoadLEInt32(node + zkNodePrev), -1);
    EXPECT_EQ(zkLoadLEInt32(node + zkNodeNext), -1);
    const int32_t entrySize = engine_.InternalEntrySize();
    std::vector<TzkIndexEntry> separators;
    // Child 0 stands alone before the entries, and each entry brings the child to the right of its
    // separator, so count separators lead to count + 1 children.
    std::vector<int32_t> children{zkLoadLEInt32(node + zkNodeContent)};
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* s = node + 44 + i * entrySize;
      TzkIndexEntry separator;
      separator.Key.assign(s, s + keyLength_);
      separator.RefNr = engine_.SeparatorsCarryRefNr() ? zkLoadLEInt64(s + engine_.KeySlotSize()) : 0;
      separators.push_back(separator);
      children.push_back(zkLoadLEInt32(s + separatorSize_));
    }
    // Everything needed from the node has been copied, so the block is let go before descending
    // instead of one being held per level.
    release.Release();
    for (size_t i = 0; i < children.size(); ++i) {
      TzkSubtree child = Walk(children[i], level + 1, false);
      EXPECT_FALSE(child.Empty) << "empty subtree below block " << block;
      if (child.Empty) continue;
      // Separator i is not below any entry of child i and below every
      // entry of child i + 1.
      if (i < separators.size()) {
        // If child 0 ends at 7 and child 1 starts at 9, separators 7 and 8 pass; 6 fails here and
        // 9 fails in the check below.
        EXPECT_GE(Compare(separators[i], child.Max), 0) << "separator " << i << " of " << block;
      }
      if (i > 0) {
        EXPECT_LT(Compare(separators[i - 1], child.Min), 0) << "separator " << i - 1 << " of " << block;
      }
      if (result.Empty) result.Min = child.Min;
      result.Max = child.Max;
      result.Empty = false;
    }
    return result;
  }

  // The last leaf has no successor to check its next link, so this runs after the whole walk.
  void Finish() {
    if (previousLeafNext_ != -2) {
      EXPECT_EQ(previousLeafNext_, -1) << "the last leaf's next link";
    }
  }

  std::vector<TzkIndexEntry> entries_;
  TzkTreeShape shape_;

 private:
  TzkStaticKeyBstarTreeIndexEngine& engine_;
  const TzkBaseKeyEngine& key_;
  TzkBaseTransaction* transaction_;
  int32_t keyLength_ = 0;
  int32_t separatorSize_ = 0;
  int32_t previousLeaf_ = -1;
  int32_t previousLeafNext_ = -2;  // -2: no leaf yet
};

}  // namespace

// Uses EXPECT, as ASSERT can't return from a function with a result. An empty index has root -1;
// nothing is walked, and the header must then count 0 nodes and 0 keys.
std::vector<TzkIndexEntry> IndexTest::CheckTree(int32_t index, TzkTreeShape* shape) {
  TzkStaticKeyBstarTreeIndexEngine& engine = Tree(index);
  int32_t root = 0;
  int32_t nodes = 0;
  uint32_t keys = 0;
  HeaderOf(index, root, nodes, keys);
  TzkTreeChecker checker(engine, tx_.get());
  if (root != -1) {
    checker.Walk(root, 0, true);
    checker.Finish();
  }
  EXPECT_EQ(nodes, checker.shape_.Nodes) << "header node count";
  EXPECT_EQ(keys, checker.entries_.size()) << "header key count";
  if (shape) *shape = checker.shape_;
  return checker.entries_;
}

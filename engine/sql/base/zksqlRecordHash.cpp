/*
 * Keeps a set of distinct tuples of 64-bit record IDs, one ID per added table, to tell whether a
 * combination of rows was already stored. AddCurrent and ContainsCurrent read the tables' current
 * record IDs into one shared key buffer, hash it to a bucket chain and compare whole keys. Nodes
 * live in chunks the set owns and are freed together, not singly. Tables must be added before the
 * first tuple.
 */
#include "zksqlRecordHash.h"

#include <algorithm>
#include <cstring>

#include "zkllException.h"
#include "zksqlFieldProxy.h"

namespace {

constexpr size_t kChunkSize = 65536;

inline uint32_t Fold(int64_t reference) noexcept {
  const auto value = static_cast<uint64_t>(reference);
  return static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32);
}

}  // namespace

TzkNRecordHash::TzkNRecordHash() : buckets_(kPrimes[kMinSizeIndex], nullptr) {}

TzkNRecordHash::~TzkNRecordHash() = default;

// Node size and key width follow from the number of tables, so it may change only while the set is
// empty, as after Clear.
void TzkNRecordHash::AddTable(TzkSqlTableProxy* table) {
  zkAssert(count_ == 0, "member added to a record hash that holds tuples");
  tables_.push_back(table);
  current_.resize(tables_.size());
}

uint32_t TzkNRecordHash::Hash(const int64_t* references, int32_t count) noexcept {
  if (count <= 0) return 0;
  uint32_t h = Fold(references[0]);
  // Rotating before each XOR makes order count: {1, 2} gives 2 ^ 2 = 0, {2, 1} gives 1 ^ 4 = 5.
  for (int32_t i = 1; i < count; ++i) h = Fold(references[i]) ^ ((h << 1) | (h >> 31));
  return h;
}

uint32_t TzkNRecordHash::NextBucketCount(int32_t& sizeIndex, uint32_t count) noexcept {
  if (sizeIndex < kSizeIndexCount - 1) return kPrimes[++sizeIndex];
  // Past the prime table the size about doubles, stepping over multiples of 3: 100 gives 201, then
  // 203.
  const uint32_t next = 2 * count + 1;
  return next % 3 == 0 ? next + 2 : next;
}

void TzkNRecordHash::BuildCurrentKey() {
  for (size_t i = 0; i < tables_.size(); ++i) current_[i] = tables_[i]->GetRecordID();
}

const TzkNRecordHash::TNode* TzkNRecordHash::Find(const int64_t* references, uint32_t bucket) const noexcept {
  const size_t bytes = tables_.size() * sizeof(int64_t);
  for (const TNode* node = buckets_[bucket]; node; node = node->next)
    if (std::memcmp(node->Key(), references, bytes) == 0) return node;
  return nullptr;
}

TzkNRecordHash::TNode* TzkNRecordHash::NewNode() {
  const size_t size = sizeof(TNode) + tables_.size() * sizeof(int64_t);
  if (chunks_.empty() || chunkUsed_ + size > kChunkSize) {
    // A node larger than a chunk gets a chunk of its own size.
    chunks_.push_back(std::make_unique<uint8_t[]>(std::max(kChunkSize, size)));
    chunkUsed_ = 0;
  }
  auto* node = reinterpret_cast<TNode*>(chunks_.back().get() + chunkUsed_);
  chunkUsed_ += size;
  return node;
}

bool TzkNRecordHash::Add(const int64_t* references) {
  const int32_t members = GetTableCount();
  const uint32_t bucket = Hash(references, members) % GetBucketCount();
  if (Find(references, bucket)) return false;
  TNode* node = NewNode();
  std::memcpy(node->Key(), references, static_cast<size_t>(members) * sizeof(int64_t));
  node->next = buckets_[bucket];
  buckets_[bucket] = node;
  ++count_;
  if (count_ > int64_t{4} * GetBucketCount()) Grow();
  return true;
}

bool TzkNRecordHash::Contains(const int64_t* references) const {
  return Find(references, Hash(references, GetTableCount()) % GetBucketCount()) != nullptr;
}

bool TzkNRecordHash::AddCurrent() {
  BuildCurrentKey();
  return Add(current_.data());
}

bool TzkNRecordHash::ContainsCurrent() {
  BuildCurrentKey();
  return Contains(current_.data());
}

void TzkNRecordHash::Grow() {
  const uint32_t count = NextBucketCount(sizeIndex_, GetBucketCount());
  std::vector<TNode*> grown(count, nullptr);
  const int32_t members = GetTableCount();
  for (TNode* head : buckets_) {
    for (TNode* node = head; node;) {
      // Nodes are relinked, not copied, so the old link is saved before it is overwritten.
      TNode* next = node->next;
      const uint32_t bucket = Hash(node->Key(), members) % count;
      node->next = grown[bucket];
      grown[bucket] = node;
      node = next;
    }
  }
  buckets_.swap(grown);
}

void TzkNRecordHash::Clear() noexcept {
  // The heads point into the chunks freed next; the grown bucket count is kept.
  std::fill(buckets_.begin(), buckets_.end(), nullptr);
  chunks_.clear();
  chunkUsed_ = 0;
  count_ = 0;
}

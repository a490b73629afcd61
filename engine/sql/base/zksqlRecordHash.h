// The record-reference hash set: the set of tuples of record references
// (one Int64 record id per member table) with which the row builder
// recognises a combination of member rows it has already produced.
//
// Layout: a bucket array of singly linked chains; a node holds its key
// (8 bytes per member, in member order) right behind its header. Nodes are
// carved from 64 KiB chunks owned by the set (no allocation per entry;
// Clear and the destructor free the chunks). The bucket count starts at 16843 (size index 8 of
// the prime table 59 .. 2157587); the set grows when the entries exceed
// four per bucket: to the next prime of the table, and beyond the last one
// to 2n + 1 (2n + 3 when 2n + 1 is divisible by 3). Growth moves each node
// to the head of its chain in the new array.
//
// Hash of a key of references r0 .. rk: h = low(r0) XOR high(r0), then for
// each further reference h = (low(r) XOR high(r)) XOR (h rotated left by
// one bit); the bucket is h mod the bucket count (h unsigned 32-bit).
//
// Threads: a set belongs to the one row-building pass that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zkllMemoryManager.h"

class TzkSqlTableProxy;

class TzkNRecordHash : public TzkObject {
 public:
  // Bucket counts by size index.
  static constexpr int32_t kSizeIndexCount = 16;
  static constexpr uint32_t kPrimes[kSizeIndexCount] = {59,    127,    257,    521,    1049,   2099,   4201,   8419,
                                                        16843, 33703,  67409,  134837, 269683, 539389, 1078787,
                                                        2157587};
  static constexpr int32_t kMinSizeIndex = 8;

  TzkNRecordHash();
  ~TzkNRecordHash() override;
  TzkNRecordHash(const TzkNRecordHash&) = delete;
  TzkNRecordHash& operator=(const TzkNRecordHash&) = delete;

  // Appends a member; keys made afterwards have one more reference.
  void AddTable(TzkSqlTableProxy* table);
  int32_t GetTableCount() const noexcept { return static_cast<int32_t>(tables_.size()); }
  // The tuple of the members' current record ids (GetRecordID): true when
  // it was not in the set yet (it is now).
  bool AddCurrent();
  bool ContainsCurrent();
  // The same for a given tuple of GetTableCount() references.
  bool Add(const int64_t* references);
  bool Contains(const int64_t* references) const;
  // Frees every entry; the bucket count stays.
  void Clear() noexcept;

  int64_t GetCount() const noexcept { return count_; }
  uint32_t GetBucketCount() const noexcept { return static_cast<uint32_t>(buckets_.size()); }
  int32_t GetSizeIndex() const noexcept { return sizeIndex_; }

  // The hash of a tuple of `count` references.
  static uint32_t Hash(const int64_t* references, int32_t count) noexcept;
  // The bucket count that follows `count` at `sizeIndex` (which it updates).
  static uint32_t NextBucketCount(int32_t& sizeIndex, uint32_t count) noexcept;

 private:
  struct TNode {
    TNode* next;
    // The key's references follow the header.
    int64_t* Key() noexcept { return reinterpret_cast<int64_t*>(this + 1); }
    const int64_t* Key() const noexcept { return reinterpret_cast<const int64_t*>(this + 1); }
  };

  void BuildCurrentKey();
  const TNode* Find(const int64_t* references, uint32_t bucket) const noexcept;
  TNode* NewNode();
  void Grow();

  std::vector<TzkSqlTableProxy*> tables_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t chunkUsed_ = 0;
  std::vector<TNode*> buckets_;
  std::vector<int64_t> current_;
  int64_t count_ = 0;
  int32_t sizeIndex_ = kMinSizeIndex;
};

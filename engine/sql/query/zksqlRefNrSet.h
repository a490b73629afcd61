// Sets of record reference numbers (the 8-byte record identities), used to
// combine the records a full-text search finds for each word with AND,
// AND NOT and OR.
//
// A set hashes its references into a fixed array of 16381 chains (a prime,
// no rehashing); entries come from a pool that hands them out in blocks of
// 1024 and frees nothing singly: Restrict unlinks entries and leaves them
// in the pool until Clear or the set's end. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The allocator of a set's entries: blocks of 1024 entries, never freed
// one by one.
class TzkSqlRefNrPool {
 public:
  struct TEntry {
    int64_t RefNr = 0;
    TEntry* Next = nullptr;
  };
  static constexpr int32_t EntriesPerBlock = 1024;

  TzkSqlRefNrPool() = default;
  TzkSqlRefNrPool(const TzkSqlRefNrPool&) = delete;
  TzkSqlRefNrPool& operator=(const TzkSqlRefNrPool&) = delete;

  // A fresh entry; a new block when the current one is used up.
  TEntry* Alloc();
  size_t BlockCount() const noexcept { return blocks_.size(); }

 private:
  std::vector<std::unique_ptr<TEntry[]>> blocks_;
  int32_t used_ = EntriesPerBlock;  // the first request allocates a block
};

class TzkSqlRefNrSet {
 public:
  static constexpr int64_t BucketCount = 16381;

  TzkSqlRefNrSet();
  ~TzkSqlRefNrSet();
  TzkSqlRefNrSet(const TzkSqlRefNrSet&) = delete;
  TzkSqlRefNrSet& operator=(const TzkSqlRefNrSet&) = delete;

  bool Contains(int64_t refNr) const noexcept;
  // Adds the reference unless it is present.
  void Add(int64_t refNr);
  // Adds every reference of `other` (union).
  void AddAll(const TzkSqlRefNrSet& other);
  // `remove` set: drops every reference that `other` holds (difference);
  // clear: drops every reference that `other` does not hold (intersection).
  void Restrict(const TzkSqlRefNrSet& other, bool remove);
  // Calls `callback` for every reference, buckets in ascending order and
  // each chain from its head; its answer is not used.
  using TCallback = void (*)(void* argument, void* userData, int64_t refNr);
  void Iterate(TCallback callback, void* argument, void* userData) const;
  // Empties the set and gives back every entry (a new pool).
  void Clear();

  // The same walk for C++ callers.
  template <class F>
  void ForEach(F&& visit) const {
    for (const TzkSqlRefNrPool::TEntry* head : buckets_) {
      for (const TzkSqlRefNrPool::TEntry* e = head; e; e = e->Next) visit(e->RefNr);
    }
  }

 private:
  static size_t Bucket(int64_t refNr) noexcept { return static_cast<size_t>(refNr % BucketCount); }

  // On the heap: 128 KiB of heads would weigh on the stack.
  std::vector<TzkSqlRefNrPool::TEntry*> buckets_;
  std::unique_ptr<TzkSqlRefNrPool> pool_;
};

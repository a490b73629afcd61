// A bump allocator of fixed-size items (the hash join's bucket entries,
// keys and record copies): items are handed out one after the other and
// never freed singly; all memory comes back when the manager ends.
//
// Sizes. The item size is raised to the next power of two below 8 bytes
// and to a multiple of 8 from there (12 -> 16, 100 -> 104, 5000 -> 5000),
// so that items stay aligned; it is not raised to divide the commit size
// (a 136-byte entry raised to 256 nearly doubled a join's memory). The
// commit size is the smallest multiple of 4096 bytes not below the item
// size; a commit size holds commit / item size items, and the bytes left
// over at its end stay unused. The reservation is whole commit sizes for
// the item count; the capacity is the items those commit sizes hold. 0
// items, or a product that overflows, reserve nothing and every Alloc
// answers nil.
//
// Memory. There is no reserve-then-commit that fails honestly here, so
// memory is taken from the engine allocator in chunks of whole commit
// sizes as items are handed out (the first one commit size, each next one
// twice the last up to 64), never beyond the reservation: a manager for 10
// items of 12 bytes answers 256 times (one 4096-byte chunk of 16-byte
// items), then nil. Alloc answers nil at the capacity and when the
// allocator has no memory. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zkllMemoryManager.h"

class TzkSqlPoolManager : public TzkObject {
 public:
  static constexpr size_t PageSize = 4096;

  TzkSqlPoolManager(size_t itemSize, size_t itemCount);
  ~TzkSqlPoolManager() override;
  TzkSqlPoolManager(const TzkSqlPoolManager&) = delete;
  TzkSqlPoolManager& operator=(const TzkSqlPoolManager&) = delete;

  // The next item (item size bytes, aligned to 8 when the item size is a
  // multiple of 8), or nil.
  void* Alloc() noexcept;

  size_t ItemSize() const noexcept { return itemSize_; }
  size_t CommitSize() const noexcept { return commitSize_; }
  // Bytes that may be taken in all (0: nothing reserved), and the items
  // they hold.
  size_t ReservedSize() const noexcept { return reserved_; }
  size_t Capacity() const noexcept { return capacity_; }
  // Bytes taken from the allocator so far.
  size_t CommittedSize() const noexcept { return committed_; }

 private:
  size_t itemSize_ = 0;
  size_t commitSize_ = 0;
  size_t reserved_ = 0;
  size_t capacity_ = 0;        // items the reservation holds
  size_t handedOut_ = 0;
  static constexpr size_t kMaxChunkCommits = 64;
  size_t committed_ = 0;       // bytes of all chunks
  size_t chunkCommits_ = 1;    // commit sizes of the next chunk
  std::vector<void*> chunks_;  // taken from the allocator, in order
  uint8_t* next_ = nullptr;    // next free item of the last chunk
  uint8_t* end_ = nullptr;     // end of the last chunk
};

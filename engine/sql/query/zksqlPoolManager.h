// A bump allocator of fixed-size items (the hash join's bucket entries,
// keys and record copies): items are handed out one after the other and
// never freed singly; all memory comes back when the manager ends.
//
// Sizes. The commit size is the smallest multiple of 4096 bytes not below
// the item size; the item size is raised until it divides the commit size
// (12 -> 16, 100 -> 128, 5000 -> 8192). The reservation is item count x
// item size, rounded up to whole commit sizes; 0 items, or a product that
// overflows, reserve nothing and every Alloc answers nil.
//
// Memory. There is no reserve-then-commit that fails honestly here, so
// memory is taken from the engine allocator in chunks of whole commit
// sizes as items are handed out (the first one commit size, each next one
// twice the last up to 64), never beyond the rounded reservation: a
// manager for 10 items of 12 bytes answers 256 times (one 4096-byte chunk
// of 16-byte items), then nil. Alloc answers nil at that cap and when the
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
  // Bytes that may be taken in all (0: nothing reserved).
  size_t ReservedSize() const noexcept { return reserved_; }
  // Bytes taken from the allocator so far.
  size_t CommittedSize() const noexcept { return committed_; }

 private:
  size_t itemSize_ = 0;
  size_t commitSize_ = 0;
  size_t reserved_ = 0;
  static constexpr size_t kMaxChunkCommits = 64;
  size_t committed_ = 0;       // bytes of all chunks
  size_t chunkCommits_ = 1;    // commit sizes of the next chunk
  std::vector<void*> chunks_;  // taken from the allocator, in order
  uint8_t* next_ = nullptr;    // next free item of the last chunk
  uint8_t* end_ = nullptr;     // end of the last chunk
};

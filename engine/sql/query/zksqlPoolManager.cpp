#include "zksqlPoolManager.h"

#include <algorithm>
#include <limits>
#include <new>

TzkSqlPoolManager::TzkSqlPoolManager(size_t itemSize, size_t itemCount) {
  if (itemCount == 0 || itemSize == 0) return;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  if (itemSize > kMax - (PageSize - 1)) return;
  size_t size = 1;
  if (itemSize < 8) {
    while (size < itemSize) size *= 2;
  } else {
    size = (itemSize + 7) / 8 * 8;
  }
  const size_t commit = (size + PageSize - 1) / PageSize * PageSize;
  const size_t perCommit = commit / size;
  // Whole commit sizes for the count, without overflow.
  const size_t commits = itemCount / perCommit + (itemCount % perCommit != 0 ? 1 : 0);
  if (commits > kMax / commit) return;
  itemSize_ = size;
  commitSize_ = commit;
  reserved_ = commits * commit;
  capacity_ = commits * perCommit;
}

TzkSqlPoolManager::~TzkSqlPoolManager() {
  for (void* chunk : chunks_) zkFreeMem(chunk);
}

void* TzkSqlPoolManager::Alloc() noexcept {
  if (handedOut_ == capacity_) return nullptr;
  if (static_cast<size_t>(end_ - next_) < itemSize_) {
    if (committed_ >= reserved_) return nullptr;
    // Chunks double from one commit size up to kMaxChunkCommits of them,
    // never past the reservation: thousands of page-sized requests walked
    // the allocator's free lists once each.
    const size_t commits = std::min(chunkCommits_, (reserved_ - committed_) / commitSize_);
    const size_t bytes = commits * commitSize_;
    void* chunk = nullptr;
    try {
      // Room for the chunk's address first, grown geometrically: growing
      // by one copied the whole list per chunk.
      if (chunks_.size() == chunks_.capacity()) chunks_.reserve(chunks_.empty() ? 16 : chunks_.size() * 2);
      chunk = zkGetMem(bytes);
    } catch (...) {
      return nullptr;  // no memory: the caller sees nil, as for the cap
    }
    chunks_.push_back(chunk);
    committed_ += bytes;
    chunkCommits_ = std::min(chunkCommits_ * 2, kMaxChunkCommits);
    next_ = static_cast<uint8_t*>(chunk);
    end_ = next_ + bytes;
  }
  void* item = next_;
  next_ += itemSize_;
  ++handedOut_;
  return item;
}

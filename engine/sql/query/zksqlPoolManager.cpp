#include "zksqlPoolManager.h"

#include <algorithm>
#include <limits>
#include <new>

TzkSqlPoolManager::TzkSqlPoolManager(size_t itemSize, size_t itemCount) {
  if (itemCount == 0 || itemSize == 0) return;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  if (itemSize > kMax - (PageSize - 1)) return;
  const size_t commit = (itemSize + PageSize - 1) / PageSize * PageSize;
  size_t size = itemSize;
  while (commit % size != 0) ++size;
  // size x count, rounded up to whole commit sizes, without overflow.
  if (itemCount > kMax / size) return;
  const size_t bytes = itemCount * size;
  if (bytes > kMax - (commit - 1)) return;
  itemSize_ = size;
  commitSize_ = commit;
  reserved_ = (bytes + commit - 1) / commit * commit;
}

TzkSqlPoolManager::~TzkSqlPoolManager() {
  for (void* chunk : chunks_) zkFreeMem(chunk);
}

void* TzkSqlPoolManager::Alloc() noexcept {
  if (next_ == end_) {
    if (reserved_ == 0 || committed_ >= reserved_) return nullptr;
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
  return item;
}

/*
 * Chooses between the heap and mmap purely by comparing a byte count with kPageBufferMapFrom, so
 * room must be freed with the count it was allocated with. TzkPageBuffer keeps that count in
 * capacity_, which Release hands back, and moves empty the source so that one object frees the
 * room.
 */
#include "zkllPageBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "zkllMemoryManager.h"

namespace {

size_t PageRound(size_t bytes) noexcept {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The mask needs a power-of-two page size: with 4096-byte pages, 131073 bytes become 135168.
  return (bytes + page - 1) & ~(page - 1);
}

}  // namespace

TzkPageBuffer::TzkPageBuffer(TzkPageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

TzkPageBuffer& TzkPageBuffer::operator=(TzkPageBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void* zkAllocPageRoom(size_t bytes) {
  if (bytes < kPageBufferMapFrom) return ::operator new(bytes);
  if (zkAllocationFailsForTesting()) throw std::bad_alloc();
  void* p = ::mmap(nullptr, PageRound(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void zkFreePageRoom(void* room, size_t bytes) noexcept {
  if (!room) return;
  if (bytes < kPageBufferMapFrom)
    ::operator delete(room);
  else
    ::munmap(room, PageRound(bytes));
}

void TzkPageBuffer::Regrow(size_t capacity, size_t keep) {
  const bool mapped = capacity >= kPageBufferMapFrom;
  // Rounding first makes the tail of the last page usable capacity.
  if (mapped) capacity = PageRound(capacity);
  auto* room = static_cast<uint8_t*>(zkAllocPageRoom(capacity));
  if (keep > 0) std::memcpy(room, data_, keep);
  // Runs only after the copy, since it frees the old room. It also zeroes size_, which Resize and
  // Reserve set again afterwards.
  Release();
  data_ = room;
  capacity_ = capacity;
  mapped_ = mapped;
}

void TzkPageBuffer::Release() noexcept {
  zkFreePageRoom(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
}

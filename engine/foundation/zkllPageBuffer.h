// Bytes of a large transient buffer (a commit's write-out batch, its journal
// staging, a journal's pending records) that go back to the system when
// they are freed.
//
// Room below kPageBufferMapFrom comes from operator new, as a vector's
// would. Room from kPageBufferMapFrom up is a mapping of its own, unmapped
// when the room is given up. The C library maps such sizes too, but when it
// frees one of its mappings it raises its mapping threshold to that size
// (glibc: up to 32 MiB), and from then on buffers of that size come from
// its heap, whose freed pages stay with the process: one CREATE INDEX (a
// 16 MiB sort reserve) and one large commit afterwards (1 MiB write-out
// batch, 1 MiB journal stage, the journal's pending bytes grown to 1 MiB)
// left about 5 MB in the process for its life. Mapped room asks the
// allocation-failure injection as operator new does (zkAllocationFailsForTesting)
// and fails with std::bad_alloc as it would.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

inline constexpr size_t kPageBufferMapFrom = size_t{128} << 10;

// Room of `bytes` bytes (> 0): a mapping of its own from kPageBufferMapFrom
// up, else operator new's. zkFreePageRoom takes the same byte count back.
void* zkAllocPageRoom(size_t bytes);
void zkFreePageRoom(void* room, size_t bytes) noexcept;

// A standard allocator over zkAllocPageRoom, for containers whose room
// grows large for a while (an index build's sort entries).
template <class T>
struct TzkPageAllocator {
  using value_type = T;
  TzkPageAllocator() noexcept = default;
  template <class U>
  TzkPageAllocator(const TzkPageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(zkAllocPageRoom(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { zkFreePageRoom(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TzkPageAllocator<U>&) const noexcept {
    return true;
  }
};

class TzkPageBuffer {
 public:
  TzkPageBuffer() noexcept = default;
  ~TzkPageBuffer() { Release(); }
  TzkPageBuffer(TzkPageBuffer&& other) noexcept;
  TzkPageBuffer& operator=(TzkPageBuffer&& other) noexcept;
  TzkPageBuffer(const TzkPageBuffer&) = delete;
  TzkPageBuffer& operator=(const TzkPageBuffer&) = delete;

  uint8_t* Data() noexcept { return data_; }
  const uint8_t* Data() const noexcept { return data_; }
  size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  size_t Capacity() const noexcept { return capacity_; }
  // Whether the room is a mapping of its own.
  bool Mapped() const noexcept { return mapped_; }

  // `bytes` bytes, the first min(Size(), bytes) kept, the others
  // undefined. Room grows at least twofold when it must grow; on failure
  // (std::bad_alloc) the buffer is unchanged.
  void Resize(size_t bytes) {
    if (bytes > capacity_) Regrow(bytes > capacity_ * 2 ? bytes : capacity_ * 2, size_);
    size_ = bytes;
  }
  // Appends `bytes` bytes from `from` (not inside this buffer).
  void Append(const void* from, size_t bytes) {
    const size_t at = size_;
    Resize(at + bytes);
    if (bytes > 0) std::memcpy(data_ + at, from, bytes);
  }
  // Size 0, the room kept.
  void Clear() noexcept { size_ = 0; }
  // Room for `bytes` bytes, contents not kept (size set to `bytes`): the
  // present room when large enough.
  uint8_t* Reserve(size_t bytes) {
    if (bytes > capacity_) Regrow(bytes, 0);
    size_ = bytes;
    return data_;
  }
  // Size 0 and no room: mapped room goes back to the system.
  void Release() noexcept;

 private:
  void Regrow(size_t capacity, size_t keep);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

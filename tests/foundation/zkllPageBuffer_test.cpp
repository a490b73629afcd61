// Large transient buffers: room from operator new below the mapping
// threshold, a mapping of its own from it up, given back when freed.
#include "zkllPageBuffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "zkllMemoryManager.h"

namespace {

// Whether the page holding `p` is mapped in the process.
bool PageMapped(const void* p) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  errno = 0;
  const int rc = ::mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)), 1, &in);
  return rc == 0 || errno != ENOMEM;
}

uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 131 + 7); }

// Growing keeps every byte written so far, across the threshold and past
// it; the room is mapped exactly from the threshold on.
TEST(PageBuffer, GrowingKeepsTheBytesAcrossTheThreshold) {
  TzkPageBuffer buffer;
  size_t written = 0;
  for (const size_t size : {size_t{100}, size_t{4096}, kPageBufferMapFrom - 1, kPageBufferMapFrom,
                            kPageBufferMapFrom + 1, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    buffer.Resize(size);
    for (size_t i = written; i < size; ++i) buffer.Data()[i] = Pattern(i);
    written = size;
    ASSERT_EQ(size, buffer.Size());
    EXPECT_GE(buffer.Capacity(), size);
    EXPECT_EQ(buffer.Capacity() >= kPageBufferMapFrom, buffer.Mapped());
    size_t wrong = 0;
    for (size_t i = 0; i < size; ++i) wrong += buffer.Data()[i] != Pattern(i);
    EXPECT_EQ(0u, wrong);
  }
  // Appending goes on from the size; Clear keeps the room.
  const size_t room = buffer.Capacity();
  const uint8_t tail[3] = {1, 2, 3};
  buffer.Append(tail, sizeof tail);
  EXPECT_EQ(written + 3, buffer.Size());
  EXPECT_EQ(3, buffer.Data()[written + 2]);
  EXPECT_EQ(Pattern(written - 1), buffer.Data()[written - 1]);
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_GE(buffer.Capacity(), room);
}

// Mapped room goes back to the system when released, when the buffer is
// moved over or destroyed, and when a container's allocator frees it.
TEST(PageBuffer, MappedRoomGoesBackToTheSystem) {
  const void* room = nullptr;
  {
    TzkPageBuffer buffer;
    room = buffer.Reserve(kPageBufferMapFrom);
    ASSERT_TRUE(buffer.Mapped());
    buffer.Data()[0] = 1;
    EXPECT_TRUE(PageMapped(room));
    buffer.Release();
    EXPECT_FALSE(PageMapped(room));
    EXPECT_EQ(0u, buffer.Capacity());
    EXPECT_EQ(nullptr, buffer.Data());
    room = buffer.Reserve(size_t{1} << 20);
    TzkPageBuffer moved(std::move(buffer));
    EXPECT_EQ(room, moved.Data());
    EXPECT_EQ(nullptr, buffer.Data());
    moved = TzkPageBuffer();
    EXPECT_FALSE(PageMapped(room));
    room = moved.Reserve(size_t{1} << 20);
  }
  EXPECT_FALSE(PageMapped(room));
  // A reserve that fits keeps the room.
  TzkPageBuffer buffer;
  const uint8_t* first = buffer.Reserve(size_t{200} << 10);
  EXPECT_EQ(first, buffer.Reserve(size_t{150} << 10));
  EXPECT_EQ(size_t{150} << 10, buffer.Size());

  std::vector<uint32_t, TzkPageAllocator<uint32_t>> held;
  held.reserve(kPageBufferMapFrom);  // four times the threshold in bytes
  held.assign(1000, 5u);
  room = held.data();
  EXPECT_TRUE(PageMapped(room));
  held = {};
  held.shrink_to_fit();
  EXPECT_FALSE(PageMapped(room));
}

// A mapping refused (the failure injection stands for the system) is
// std::bad_alloc and leaves the buffer as it was.
TEST(PageBuffer, ARefusedMappingLeavesTheBufferAsItWas) {
  TzkPageBuffer buffer;
  buffer.Resize(1000);
  for (size_t i = 0; i < 1000; ++i) buffer.Data()[i] = Pattern(i);
  const uint8_t* before = buffer.Data();
  zkFailAllocationForTesting(1);
  EXPECT_THROW(buffer.Resize(kPageBufferMapFrom), std::bad_alloc);
  EXPECT_EQ(1u, zkAllocationFailuresForTesting());
  zkStopAllocationFailuresForTesting();
  EXPECT_EQ(before, buffer.Data());
  EXPECT_EQ(1000u, buffer.Size());
  EXPECT_EQ(Pattern(999), buffer.Data()[999]);
  zkFailAllocationForTesting(1);
  EXPECT_THROW((TzkPageAllocator<uint8_t>().allocate(kPageBufferMapFrom)), std::bad_alloc);
  zkStopAllocationFailuresForTesting();
}

}  // namespace

/*
 * Hands out numbered slots for block images in one temporary file and keeps all bookkeeping in
 * memory, in a vector of chunks linked by index into lists. Create must succeed before a slot
 * operation. Store takes a chunk from TakeChunk, writes the image and only then marks the slot
 * used. Read, ReadAndFree and Free first pass the slot number through Validate, and FreeSlot puts
 * the chunk back in a list or hands it to ReleaseEmptyChunk. File failures become the storage's
 * own exception through FileOp, except while space is being given back.
 */
#include "zkseTemporaryStorageChunked.h"

#include <unistd.h>

#include <cerrno>

#include "zkllFormat.h"
#include "zksrStartupInternal.h"

namespace {

constexpr const char* kAction = "Temporary Storage Manager";

[[noreturn]] void RaiseStorageError(int osError) {
  throw EzkBaseException::CreateOSError<EzkChunkedTempStorageException>(0, kAction, osError);
}

// Runs a file operation; a failure of the file becomes the storage's
// OS-error exception.
template <class F>
auto FileOp(F&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const EzkFileSystemException& e) {
    // A failure that carries no OS error is reported as EIO, so the exception never holds 0.
    RaiseStorageError(e.GetOSError() != 0 ? e.GetOSError() : EIO);
  }
}

constexpr uint32_t SlotsPerChunk(uint8_t sizeIndex) { return 256u >> sizeIndex; }
constexpr uint32_t PagesPerSlot(uint8_t sizeIndex) { return 1u << sizeIndex; }

}  // namespace

TzkChunkedTempStorage::TzkChunkedTempStorage(TzkFileSystem& fileSystem, uint32_t maxChunks)
    : fileSystem_(fileSystem), maxChunks_(std::min(maxChunks, kMaxChunks)) {
  // Index 0 is a valid chunk, so -1 marks the end of a list and an empty list.
  available_.fill(-1);
}

TzkChunkedTempStorage::~TzkChunkedTempStorage() = default;

std::unique_ptr<TzkBaseTempStorage> TzkChunkedTempStorage::NewInstance() {
  return std::make_unique<TzkChunkedTempStorage>();
}

int64_t TzkChunkedTempStorage::Capacity() const { return static_cast<int64_t>(chunks_.size()) * kChunkSize; }

void TzkChunkedTempStorage::Create(std::string_view folder) {
  zkAssert(!file_, "temporary storage created twice");
  // The process id and the object's address keep the names of storages that live at the same time
  // apart.
  const std::string name = zkFormat("Zelkor_TemporaryStorage_%d_%u.tmp", static_cast<int64_t>(::getpid()),
                                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  // If this throws, file_ stays null and Create may be called again.
  file_ = FileOp([&] { return fileSystem_.CreateTempFile(folder, name); });
  // Holes are tried until the file system says it cannot punch them.
  sparse_ = true;
}

void TzkChunkedTempStorage::CheckCreated() const { zkAssert(file_ != nullptr, "temporary storage not created"); }

int64_t TzkChunkedTempStorage::FileSize() {
  CheckCreated();
  return FileOp([&] { return file_->Size(); });
}

// ---- Lists --------------------------------------------------------------------

int32_t& TzkChunkedTempStorage::HeadOf(const TzkChunk& chunk) {
  // Decided by the chunk's List, so ask before Unlink, which resets it to kInNoList.
  return chunk.List == kInEmptyList ? empty_ : available_[chunk.SizeIndex];
}

// The chunk must be in no list, as its old links are overwritten.
void TzkChunkedTempStorage::PushFront(int32_t& head, int32_t index, uint8_t list) {
  TzkChunk& chunk = chunks_[index];
  chunk.Prev = -1;
  chunk.Next = head;
  if (head >= 0) chunks_[head].Prev = index;
  head = index;
  chunk.List = list;
}

void TzkChunkedTempStorage::Unlink(int32_t& head, int32_t index) {
  TzkChunk& chunk = chunks_[index];
  // No predecessor means the chunk is the head, so `head` must belong to the list the chunk is in.
  if (chunk.Prev >= 0)
    chunks_[chunk.Prev].Next = chunk.Next;
  else
    head = chunk.Next;
  if (chunk.Next >= 0) chunks_[chunk.Next].Prev = chunk.Prev;
  chunk.Prev = chunk.Next = -1;
  chunk.List = kInNoList;
}

// ---- Chunks -------------------------------------------------------------------

void TzkChunkedTempStorage::InitChunk(int32_t index, uint8_t sizeIndex) {
  TzkChunk& chunk = chunks_[index];
  chunk.SizeIndex = sizeIndex;
  chunk.Used = 0;
  const uint32_t slots = SlotsPerChunk(sizeIndex);
  const uint32_t pages = PagesPerSlot(sizeIndex);
  // For size index 3 this gives 32 slots with first pages 0, 8, up to 248; the last start is 256
  // minus the slot's pages, so it fits a byte.
  for (uint32_t i = 0; i < slots; ++i) chunk.FreeStack[i] = static_cast<uint8_t>(i * pages);
  chunk.UsedMap.fill(0);
  PushFront(available_[sizeIndex], index, kInAvailableList);
}

int32_t TzkChunkedTempStorage::TakeChunk(uint8_t sizeIndex) {
  // The chunk stays in its list; Store unlinks it once its last slot is taken.
  if (available_[sizeIndex] >= 0) return available_[sizeIndex];
  int32_t index;
  if (empty_ >= 0) {
    index = empty_;
    Unlink(empty_, index);
  } else {
    if (chunks_.size() >= maxChunks_)
      throw EzkChunkedTempStorageException(zkErrTempStorageFull, "Temporary Storage: Full");
    // Added before the file grows because Capacity() counts the chunks; a failed growth removes it
    // again. This may move the vector's elements, so no chunk reference may be held across
    // TakeChunk.
    chunks_.emplace_back();
    try {
      FileOp([&] { file_->Truncate(Capacity()); });
    } catch (...) {
      chunks_.pop_back();
      throw;
    }
    index = static_cast<int32_t>(chunks_.size()) - 1;
  }
  InitChunk(index, sizeIndex);
  return index;
}

void TzkChunkedTempStorage::ReleaseEmptyChunk(int32_t index) {
  Unlink(HeadOf(chunks_[index]), index);
  PushFront(empty_, index, kInEmptyList);
  bool shrunk = false;
  // Each chunk leaves the empty list before it is popped, or the list would keep an index past the
  // vector's end. With chunks 0 to 3, 2 already empty and 3 just released, both go and the file
  // shrinks to 2 MB.
  while (!chunks_.empty() && chunks_.back().List == kInEmptyList) {
    Unlink(empty_, static_cast<int32_t>(chunks_.size()) - 1);
    chunks_.pop_back();
    shrunk = true;
  }
  try {
    // Only space is at stake here: a file that stays longer or keeps its
    // data is still consistent (growth sets the size again), so failures
    // are not reported.
    if (shrunk) file_->Truncate(Capacity());
    // The index test skips a chunk that was just cut off; a false result ends hole punching for
    // this storage.
    if (sparse_ && index < static_cast<int32_t>(chunks_.size()))
      sparse_ = file_->PunchHole(static_cast<int64_t>(index) * kChunkSize, kChunkSize);
  } catch (const EzkFileSystemException&) {
  }
}

// ---- Slots --------------------------------------------------------------------

TzkChunkedTempStorage::TzkChunk& TzkChunkedTempStorage::Validate(uint32_t slot, uint8_t sizeIndex) {
  const uint32_t index = slot >> 8;
  const uint8_t page = static_cast<uint8_t>(slot & 0xFF);
  // The order matters: the index is checked before chunks_ is accessed. Only a slot's first page
  // is marked used, so a number pointing into the middle of a slot is refused too.
  if (sizeIndex >= zkTempStorageSizeIndexCount || index >= chunks_.size() ||
      chunks_[index].List == kInEmptyList || chunks_[index].SizeIndex != sizeIndex || !chunks_[index].IsUsed(page))
    throw EzkChunkedTempStorageException(zkErrTempStorageInvalidBlock, "Temporary Storage: Invalid block number");
  return chunks_[index];
}

void TzkChunkedTempStorage::ReadSlot(uint32_t slot, uint8_t sizeIndex, void* buffer) {
  const uint32_t size = zkTempStorageBlockSize(sizeIndex);
  // The slot number is also a page number in the file: chunk 2, page 5 is slot 517, at byte
  // 2117632. It is widened first because the product can exceed 32 bits.
  const size_t got = FileOp([&] { return file_->ReadAt(buffer, size, static_cast<int64_t>(slot) * kPageSize); });
  // The image was written whole: less means the file was damaged.
  if (got != size) RaiseStorageError(EIO);
}

void TzkChunkedTempStorage::FreeSlot(TzkChunk& chunk, uint32_t slot) {
  const uint8_t page = static_cast<uint8_t>(slot & 0xFF);
  const int32_t index = static_cast<int32_t>(slot >> 8);
  // Taken before the count drops, since a full chunk is in no list and must rejoin one.
  const bool wasFull = chunk.Used == SlotsPerChunk(chunk.SizeIndex);
  bytesInUse_ -= zkTempStorageBlockSize(chunk.SizeIndex);
  chunk.SetUsed(page, false);
  chunk.Used--;
  // The freed page becomes the top of the stack, so the next Store in this chunk reuses it.
  chunk.FreeStack[chunk.Used] = page;
  // This must stay the last step: ReleaseEmptyChunk may remove the chunk and leave the reference
  // dangling.
  if (chunk.Used == 0)
    ReleaseEmptyChunk(index);
  else if (wasFull)
    PushFront(available_[chunk.SizeIndex], index, kInAvailableList);
}

void TzkChunkedTempStorage::Read(uint32_t slot, uint8_t sizeIndex, void* buffer) {
  CheckCreated();
  Validate(slot, sizeIndex);
  ReadSlot(slot, sizeIndex, buffer);
}

void TzkChunkedTempStorage::ReadAndFree(uint32_t slot, uint8_t sizeIndex, void* buffer) {
  CheckCreated();
  TzkChunk& chunk = Validate(slot, sizeIndex);
  ReadSlot(slot, sizeIndex, buffer);
  // Reached only after a complete read, so a failed one leaves the slot in use.
  FreeSlot(chunk, slot);
}

void TzkChunkedTempStorage::Free(uint32_t slot, uint8_t sizeIndex) {
  CheckCreated();
  FreeSlot(Validate(slot, sizeIndex), slot);
}

uint32_t TzkChunkedTempStorage::Store(const void* buffer, uint8_t sizeIndex) {
  CheckCreated();
  zkAssert(sizeIndex < zkTempStorageSizeIndexCount, "invalid block size index");
  const int32_t index = TakeChunk(sizeIndex);
  TzkChunk& chunk = chunks_[index];
  // Entries from Used upwards are free, and a chunk from TakeChunk has at least one.
  const uint8_t page = chunk.FreeStack[chunk.Used];
  zkAssert(!chunk.IsUsed(page), "temporary storage slot already in use");
  const uint32_t slot = (static_cast<uint32_t>(index) << 8) | page;
  const uint32_t size = zkTempStorageBlockSize(sizeIndex);
  // Written before the slot is marked, so a failed write leaves it free.
  FileOp([&] { file_->WriteAt(buffer, size, static_cast<int64_t>(slot) * kPageSize); });
  chunk.SetUsed(page, true);
  chunk.Used++;
  // A full chunk leaves the list, which lets TakeChunk return the head without checking for room.
  if (chunk.Used == SlotsPerChunk(sizeIndex)) Unlink(available_[sizeIndex], index);
  bytesInUse_ += size;
  return slot;
}

// ---- Registration ----------------------------------------------------------------

void zkseTemporaryStorageChunkedInit() noexcept { zkRegisterTempStorageClass(&TzkChunkedTempStorage::NewInstance); }

void zkseTemporaryStorageChunkedShutdown() noexcept {
  zkUnregisterTempStorageClass(&TzkChunkedTempStorage::NewInstance);
}

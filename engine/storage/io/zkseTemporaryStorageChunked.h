// The chunked temporary storage: block images in a private temporary file
// that grows and shrinks in chunks of 1 MB, each chunk serving one block
// size.
//
// Layout of the file (never read by anything but this object; it vanishes
// when closed):
//   chunk i covers bytes i * 1048576 .. (i + 1) * 1048576 - 1 and is divided
//   into 256 pages of 4096 bytes; a chunk of size index s holds 256 >> s
//   slots of 1 << s pages each.
//   slot number = (chunk index << 8) | first page of the slot; the image
//   lies at slot number * 4096.
// Slot numbers stay below 0xFFFFFFFF (at most 2^24 - 1 chunks), so the
// cache's "no slot" value is never handed out; past that the storage is full
// (15497).
//
// Per chunk: its size index, the number of used slots, a stack of free slot
// positions (entries from the used count up are free), a 256-bit map of used
// pages, and links in one of the lists below.
// Lists: per size index the chunks with free slots (newest first); the
// empty chunks; full chunks are in no list.
//
// Store takes a slot of the first chunk with free slots of its size, else
// an empty chunk, else a new chunk at the end (the file grows). Free returns
// the slot; a chunk that becomes empty joins the empty list, empty chunks at
// the end of the file are cut off, and an empty chunk inside the file gets a
// hole punched so that it takes no disk space (where the file system can).
//
// Errors: an invalid slot (wrong chunk, wrong size, not in use) raises 15496
// "Temporary Storage: Invalid block number"; every failure of the file
// (creation, a read or write, growth), a short read included, raises the
// OS-error exception (11047) with the action text "Temporary Storage
// Manager" and the OS error. The state is unchanged after a failed Store or
// Read. Shrinking the file and punching holes only give space back: when
// they fail the file keeps its size or its data, and nothing is reported.
//
// Threads: see zksrTemporaryStorageBase.h (the buffer manager's padlock).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zksrFileSystem.h"
#include "zksrTemporaryStorageBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkChunkedTempStorageException, EzkBaseTempStorageException);

class TzkChunkedTempStorage final : public TzkBaseTempStorage {
 public:
  static constexpr int64_t kChunkSize = 1048576;
  static constexpr uint32_t kPageSize = 4096;
  static constexpr uint32_t kMaxChunks = (1u << 24) - 1;

  // `maxChunks` lowers the chunk limit (tests reach "full" with it).
  explicit TzkChunkedTempStorage(TzkFileSystem& fileSystem = zkFileSystem(), uint32_t maxChunks = kMaxChunks);
  ~TzkChunkedTempStorage() override;

  // The registered class: a new instance on the engine's file system.
  static std::unique_ptr<TzkBaseTempStorage> NewInstance();

  int64_t Capacity() const override;
  int64_t BytesInUse() const override { return bytesInUse_; }
  // Creates the temporary file in `folder` (empty: $TMPDIR or /tmp). Called
  // once.
  void Create(std::string_view folder) override;
  bool IsAvailable(uint8_t sizeIndex) const override { return sizeIndex < zkTempStorageSizeIndexCount; }
  void ReadAndFree(uint32_t slot, uint8_t sizeIndex, void* buffer) override;
  void Read(uint32_t slot, uint8_t sizeIndex, void* buffer) override;
  void Free(uint32_t slot, uint8_t sizeIndex) override;
  uint32_t Store(const void* buffer, uint8_t sizeIndex) override;

  // Diagnostics.
  int32_t ChunkCount() const { return static_cast<int32_t>(chunks_.size()); }
  // Whether released chunks get holes punched (false once the file system
  // said it cannot).
  bool IsSparse() const { return sparse_; }
  // The size of the temporary file (Capacity() unless a shrink failed).
  int64_t FileSize();

 private:
  enum : uint8_t { kInNoList, kInAvailableList, kInEmptyList };

  struct TzkChunk {
    uint8_t SizeIndex = 0;
    uint8_t List = kInNoList;
    uint16_t Used = 0;
    int32_t Prev = -1;
    int32_t Next = -1;
    std::array<uint8_t, 256> FreeStack{};
    std::array<uint64_t, 4> UsedMap{};

    bool IsUsed(uint8_t page) const { return (UsedMap[page >> 6] >> (page & 63)) & 1; }
    void SetUsed(uint8_t page, bool used) {
      const uint64_t bit = uint64_t{1} << (page & 63);
      UsedMap[page >> 6] = used ? (UsedMap[page >> 6] | bit) : (UsedMap[page >> 6] & ~bit);
    }
  };

  void CheckCreated() const;
  // The chunk of a slot that is in use for the size; raises 15496 otherwise.
  TzkChunk& Validate(uint32_t slot, uint8_t sizeIndex);
  void ReadSlot(uint32_t slot, uint8_t sizeIndex, void* buffer);
  void FreeSlot(TzkChunk& chunk, uint32_t slot);
  int32_t TakeChunk(uint8_t sizeIndex);
  void InitChunk(int32_t index, uint8_t sizeIndex);
  void ReleaseEmptyChunk(int32_t index);
  void PushFront(int32_t& head, int32_t index, uint8_t list);
  void Unlink(int32_t& head, int32_t index);
  int32_t& HeadOf(const TzkChunk& chunk);

  TzkFileSystem& fileSystem_;
  uint32_t maxChunks_;
  std::unique_ptr<IzkFile> file_;
  bool sparse_ = false;
  int64_t bytesInUse_ = 0;
  std::vector<TzkChunk> chunks_;
  std::array<int32_t, zkTempStorageSizeIndexCount> available_;
  int32_t empty_ = -1;
};

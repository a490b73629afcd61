// Temporary storage: where the block cache puts block images that must
// leave memory but cannot simply be dropped (blocks of memory-only tables,
// transaction copies, images kept for snapshots). An image is stored under a
// slot number and read back (and freed) by that number and its block-size
// index (0..4: 4096 << index bytes).
//
// `TzkBaseTempStorage` is the interface; `TzkNullTempStorage` refuses to
// store anything and is used when no temporary storage is configured;
// `TzkChunkedTempStorage` (zkseTemporaryStorageChunked) keeps the images in a
// temporary file. The buffer manager creates the registered class
// (zkCreateRegisteredTempStorage) with its temporary folder.
//
// Threads: a storage is called only under its buffer manager's padlock and
// has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zkllException.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTempStorageException, EzkBaseException);

inline constexpr TzkErrorCode zkErrCapabilityNotSupported = 12289;  // "Capability not supported."
inline constexpr TzkErrorCode zkErrTempStorageInvalidBlock = 15496;  // "Temporary Storage: Invalid block number"
inline constexpr TzkErrorCode zkErrTempStorageFull = 15497;          // "Temporary Storage: Full"

// Block sizes by size index.
inline constexpr int zkTempStorageSizeIndexCount = 5;
inline constexpr uint32_t zkTempStorageBlockSize(uint8_t sizeIndex) { return 4096u << sizeIndex; }

class TzkBaseTempStorage {
 public:
  TzkBaseTempStorage() = default;
  TzkBaseTempStorage(const TzkBaseTempStorage&) = delete;
  TzkBaseTempStorage& operator=(const TzkBaseTempStorage&) = delete;
  virtual ~TzkBaseTempStorage() = default;

  // Bytes the storage could hold without growing.
  virtual int64_t Capacity() const = 0;
  // Sum of the block sizes of the images stored.
  virtual int64_t BytesInUse() const = 0;
  // Prepares the storage in `folder` (empty: the system's temporary folder).
  virtual void Create(std::string_view folder) = 0;
  // Whether images of this size index can be stored.
  virtual bool IsAvailable(uint8_t sizeIndex) const = 0;
  // Reads the image of `slot` into `buffer` (the block size of `sizeIndex`)
  // and frees the slot. Nothing is freed when the read fails.
  virtual void ReadAndFree(uint32_t slot, uint8_t sizeIndex, void* buffer) = 0;
  virtual void Read(uint32_t slot, uint8_t sizeIndex, void* buffer) = 0;
  virtual void Free(uint32_t slot, uint8_t sizeIndex) = 0;
  // Stores an image of the block size of `sizeIndex`; returns its slot.
  virtual uint32_t Store(const void* buffer, uint8_t sizeIndex) = 0;
};

// Refuses everything: no capacity, nothing available; the four operations
// on images raise 12289 "Capability not supported.".
class TzkNullTempStorage final : public TzkBaseTempStorage {
 public:
  int64_t Capacity() const override { return 0; }
  int64_t BytesInUse() const override { return 0; }
  void Create(std::string_view) override {}
  bool IsAvailable(uint8_t) const override { return false; }
  void ReadAndFree(uint32_t, uint8_t, void*) override;
  void Read(uint32_t, uint8_t, void*) override;
  void Free(uint32_t, uint8_t) override;
  uint32_t Store(const void*, uint8_t) override;
};

// The registered temporary storage class: a function that makes a new,
// not yet created, instance.
using TzkTempStorageClass = std::unique_ptr<TzkBaseTempStorage> (*)();

// Registers `cls` unless a class is registered already; returns whether it
// was taken.
bool zkRegisterTempStorageClass(TzkTempStorageClass cls) noexcept;
// Clears the registration when it still holds `cls`.
void zkUnregisterTempStorageClass(TzkTempStorageClass cls) noexcept;
TzkTempStorageClass zkGetTempStorageClass() noexcept;
// A new instance of the registered class, created in `folder`; nullptr when
// no class is registered. A failing creation raises (the instance is freed).
std::unique_ptr<TzkBaseTempStorage> zkCreateRegisteredTempStorage(std::string_view folder);

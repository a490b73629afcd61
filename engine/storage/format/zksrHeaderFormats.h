// The header-format seam and its registry: the access object through which
// a sub-engine reads and changes its header and allocates blocks
// (`TzkBaseFileHeaderAccess`), and the header format of an open file
// (`TzkBaseFileHeaderAccessFactory`), registered by the 4-byte signature
// that opens block 0. The formats themselves are in zkseHeaderAccess.
//
// What it guards. The registry is process-wide, under one mutex of its own,
// taken alone; a factory object belongs to its file.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllTypes.h"
#include "zksrByteRange.h"
#include "zksrEncryptionEngineBase.h"

class TzkBaseFile;
class TzkBaseTransaction;
class TzkBlockAccess;
class TzkBlockRelease;
class TzkDataDictionary;

// Errors of the header formats (zkseHeaderAccess) and of the factory
// registry's dictionary checks.
ZK_DECLARE_ENGINE_EXCEPTION(EzkFileHeaderAccessException, EzkBaseException);

// The access object through which a sub-engine reads and changes its header
// and allocates and frees blocks (implemented by the header formats).
class TzkBaseFileHeaderAccess : public TzkObject {
 public:
  ~TzkBaseFileHeaderAccess() override = default;

  virtual int32_t BlockCount() = 0;
  virtual void ReadHeader(TzkBaseTransaction* transaction) = 0;
  // The image handed out is zero except the block's number and owner id
  // (callers rely on it and do not clear it again), pinned by `release`.
  virtual uint8_t* AllocateBlock(TzkBaseTransaction& transaction, int32_t ownerId, TzkBlockRelease& release) = 0;
  virtual void FreeBlock(TzkBaseTransaction& transaction, uint8_t* image) = 0;
  virtual uint16_t FindSection(std::string_view name, uint16_t size, bool allowExisting, bool create) = 0;
  // Re-keys the file's encryption; 12289 where the format cannot.
  virtual void ChangeKey(const TzkKeyList& keys) = 0;
  virtual void MakeWritable(TzkBaseTransaction& transaction) = 0;
  virtual int64_t GetHeaderLSN() = 0;
  // The pinned image of the header block this access reads (block 0, or
  // the owner's sub-header); writable when the access was opened for
  // writing. Sub-engines address their sections (FindSection) in it.
  virtual uint8_t* HeaderImage() const noexcept = 0;
  // An access may serve operation after operation of its owner (see
  // TzkBaseRecordEngine::TakeHeader): Close lets go of the pinned header
  // and of what was opened for it, keeping the object; Reopen then reads
  // the header again for the next operation, as a new access of the same
  // block access would (false, nothing read, where the format cannot: the
  // caller opens a new access then).
  virtual void Close() noexcept {}
  virtual bool Reopen(TzkBaseTransaction* transaction, bool forWrite) {
    (void)transaction;
    (void)forWrite;
    return false;
  }
  // An access open for writing in `transaction`, kept across a change of
  // its level that kept the images (a level hold carried to the next
  // level): takes the header images it pins for writing at the current
  // level and reads them from there (false, nothing changed, where the
  // format cannot or the access is not open for writing in `transaction`:
  // the caller opens the header again).
  virtual bool Rearm(TzkBaseTransaction& transaction) {
    (void)transaction;
    return false;
  }
  // Rearm for a change that writes only the ranges `find` answers for the
  // header image (TzkBufferManager::ModifyCachedRanges); `whole` receives
  // false when the level keeps only those bytes: any other change at this
  // level needs Rearm first. The base takes the images whole.
  virtual bool RearmRanges(TzkBaseTransaction& transaction, TzkRangeFinder find, void* context, bool& whole) {
    (void)find;
    (void)context;
    whole = true;
    return Rearm(transaction);
  }
};

// A header format, one object per open file. Registered by its 4-byte
// signature (the first four bytes of block 0).
class TzkBaseFileHeaderAccessFactory : public TzkObject {
 public:
  using TzkCreateProc = std::unique_ptr<TzkBaseFileHeaderAccessFactory> (*)();

  ~TzkBaseFileHeaderAccessFactory() override = default;

  // A new file: fills the zeroed block 0 image and the file's header fields.
  virtual void InitNewHeader(TzkBaseFile& file, uint8_t* block0) = 0;
  // An existing file: takes the file's header fields from block 0.
  virtual void ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) = 0;
  virtual std::unique_ptr<TzkBaseFileHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction,
                                                                      bool forWrite, TzkBlockAccess& access) = 0;
  // Checks a block read for a sub-engine (own number, owner id); 8962.
  virtual void CheckReadBlock(const uint8_t* image, uint32_t number, int32_t expectedOwner) = 0;
  // Checks a block before it is written; 8962.
  virtual void CheckWriteBlock(const uint8_t* image, uint32_t number) = 0;
  virtual int32_t GetOwnerID(const uint8_t* image) const { (void)image; return 0; }
  // The block count stored in block 0.
  virtual int32_t GetBlockCount(const uint8_t* block0) const = 0;
  // The encryption section inside block 0, nullptr when there is none.
  virtual uint8_t* GetEncryptionSection(uint8_t* block0) const = 0;
  virtual uint32_t BlockOverhead() const = 0;
  // Raises when the dictionary cannot be stored in this format (`creating`:
  // for a new file). The base accepts every dictionary.
  virtual void CheckDictionary(const TzkDataDictionary& dictionary, bool creating) const;

  // Registry by signature (4 bytes). Duplicates are refused.
  static void RegisterFactory(std::string_view signature, TzkCreateProc create);
  static void UnregisterFactory(TzkCreateProc create) noexcept;
  static bool HasFactories() noexcept;
  // The factory of `signature`, or of the first four bytes of `block0` when
  // the signature is empty: 15414 without any factory, 9992 naming the file
  // for an unknown signature.
  static std::unique_ptr<TzkBaseFileHeaderAccessFactory> CreateFactory(std::string_view signature,
                                                                      const uint8_t* block0,
                                                                      std::string_view fileName);
  // The format named by the dictionary's header signature checks it
  // (CheckDictionary): 15414 without any registered format, 15504 for an
  // unknown signature (EzkFileHeaderAccessException).
  static void CheckHeaderDictionary(const TzkDataDictionary& dictionary, bool creating);
  // The block overhead of the format of `signature` (15414 / 15504 as
  // above).
  static uint32_t GetBlockOverhead(std::string_view signature);
};


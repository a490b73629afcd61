// The simple BLOB engine ("zk1xSimple"): a BLOB is a chain of whole "ZKBH"
// blocks, owned by the engine's id; it has no header section of its own.
// The BLOB number is the head block's number (high half 0).
//
// Block (docs/formats/blob-storage.md; U = the usable block size):
//   0  4  "ZKBH"                16  1  kind (head): 0 ordinary, 1 file, 2 link
//   4  4  own block number      17  4  next block of the chain (-1 = last)
//   8  8  transaction stamp     21  4  head: the BLOB length
//                               25  2  data bytes held by this block
//   27 ..  data (U - 27 bytes per block)
// File BLOB head: UInt16 name length at 27, the name at 29 (at most U - 29
// bytes); length field = name length + 1. Link BLOB head: Int32 name
// length at 27, the name at 31, then the 8-byte target BLOB number (a name
// of at most U - 39 bytes); length field = name length + 12.
//
// Chains: every block but the last holds U - 27 bytes when this engine
// wrote it; positions are found by walking the data byte counts, so chains
// with shorter blocks stay readable and writable. A write never changes
// the byte count of a block inside the chain, and never cuts the count of
// the last block below what it held; a write starting at the end of a full
// block starts in the next block. Walks are bounded by the file's block
// count.
//
// Distrust of the file: the signature, own number, owner, kind, byte counts,
// name lengths and chain links are checked before use (11896).
//
// Writing takes for writing only the blocks whose bytes change (the head,
// for its length, and the blocks the write covers); the walk to the first
// of them reads. Positions are remembered so that a BLOB written or read
// piece by piece is not walked from its head for every piece (a position
// is a chain block and the BLOB's data bytes before it):
// - the last position of a writing transaction in the BLOB it last wrote or
//   read, trusted only by that transaction (by number) and dropped by every
//   truncation, free and rollback (AfterRollback), the only changes that
//   unlink blocks;
// - the last position read in a committed chain, keyed by the head's stamp
//   and length: every change of a chain's links or byte counts changes its
//   head (the length, or the head itself), and a commit stamps the head
//   with its own transaction number, so a view whose head shows the same
//   stamp and length has the same chain. Views in which the reader's own
//   transaction changed the head (stamped with its number) never use it.
// A remembered block is still checked as a block of this engine when used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllSync.h"
#include "zksrBlobEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkSimpleBlobEngineException, EzkBaseBlobEngineException);

inline constexpr uint32_t zkSimpleBlobKind = 16;
inline constexpr uint32_t zkSimpleBlobNext = 17;
inline constexpr uint32_t zkSimpleBlobLength = 21;
inline constexpr uint32_t zkSimpleBlobCount = 25;
inline constexpr uint32_t zkSimpleBlobData = 27;
inline constexpr uint32_t zkSimpleBlobFileName = 29;
inline constexpr uint32_t zkSimpleBlobLinkName = 31;

inline constexpr uint8_t zkSimpleBlobOrdinary = 0;
inline constexpr uint8_t zkSimpleBlobFileKind = 1;
inline constexpr uint8_t zkSimpleBlobLinkKind = 2;

class TzkSimpleBlobEngine final : public TzkBaseBlobEngine {
 public:
  ZK_CLASS_INFO(TClass)

  TzkSimpleBlobEngine(const TzkBaseBlobDescriptor& descriptor, TzkBaseTransaction* transaction,
                      TzkBlockAccessList accesses);
  static std::unique_ptr<TzkBaseBlobEngine> New(const TzkBaseBlobDescriptor& descriptor,
                                                TzkBaseTransaction* transaction, TzkBlockAccessList accesses);

  void CreateBlob(TzkBaseTransaction& transaction, TzkBlobNumber& blobNr) override;
  // 9986 for a table name longer than U - 39 bytes.
  void CreateLinkBlob(TzkBaseTransaction& transaction, std::string_view tableName, TzkBlobNumber& blobNr,
                      TzkBlobNumber target) override;
  // 9986 for a file name longer than U - 29 bytes.
  void CreateFileBlob(TzkBaseTransaction& transaction, std::string_view fileName, TzkBlobNumber& blobNr) override;
  // Gives every block of the chain back, the head included.
  void FreeBlob(TzkBaseTransaction& transaction, TzkBlobNumber blobNr) override;
  bool FreeBlobIfEmpty(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode GetBlobLength(TzkBaseTransaction* transaction, uint32_t& length,
                                           TzkBlobLinkLengthCallback callback, void* userData,
                                           TzkBlobNumber blobNr) override;
  bool GetFileBlobName(TzkBaseTransaction* transaction, std::string& name, TzkBlobNumber blobNr) override;
  bool GetLinkBlobInfo(TzkBaseTransaction* transaction, std::string& tableName, TzkBlobNumber& target,
                       TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode ReadBlob(TzkBaseTransaction* transaction, uint32_t offset, TStream& stream,
                                      TzkBlobLinkReadCallback callback, void* userData, uint32_t count,
                                      TzkBlobNumber blobNr) override;
  // 10502 for file and link BLOBs ("Cannot write to a file BLOB [...]").
  void TruncateBlob(TzkBaseTransaction& transaction, uint32_t newLength, TzkBlobNumber blobNr) override;
  void WriteBlob(TzkBaseTransaction& transaction, uint32_t offset, const void* source, uint32_t count,
                 TzkBlobNumber blobNr) override;

  // Forgets the remembered write position (a rolled-back level may have
  // unlinked its blocks).
  void AfterRollback(TzkBaseTransaction& transaction) override;

  // Data bytes per block (U - 27).
  uint32_t BlockCapacity() const noexcept { return capacity_; }

 private:
  class TzkChainWalk;

  // A block of this engine: 10030 for number 0 (or a number with a high
  // half), 15409 outside the file, 11896 for another block.
  uint8_t* ReadBlobBlock(TzkBaseTransaction* transaction, int64_t number, TzkBlobNumber blobNr,
                         TzkBlockRelease& release, bool forWrite, bool isHead);
  uint8_t* ReadHead(TzkBaseTransaction* transaction, TzkBlobNumber blobNr, TzkBlockRelease& release, bool forWrite);
  // A new block of the chain (the header opened for writing).
  uint8_t* NewBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, TzkBlockRelease& release);
  // Gives the chain from `number` on back to the file.
  void FreeChain(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, int32_t number,
                 TzkBlobNumber blobNr);
  std::string FileNameOf(const uint8_t* head, TzkBlobNumber blobNr) const;
  void LinkInfoOf(const uint8_t* head, std::string& tableName, TzkBlobNumber& target, TzkBlobNumber blobNr) const;
  uint32_t LengthOf(const uint8_t* head, TzkBlobNumber blobNr) const;
  [[noreturn]] void RaiseReadOnly(uint8_t kind, TzkBlobNumber blobNr) const;
  [[noreturn]] void RaiseDamaged(TzkBlobNumber blobNr, std::string_view what) const;

  // Where the last write of a transaction ended: the chain block holding
  // it and the BLOB's data bytes before that block.
  struct TzkWritePosition {
    TzkBlobNumber Blob = 0;
    int64_t Transaction = 0;
    uint64_t Before = 0;
    uint32_t Block = 0;
  };
  // The remembered position when it belongs to `transaction` and `blobNr`
  // and lies at or before `offset`.
  bool FindWritePosition(const TzkBaseTransaction& transaction, TzkBlobNumber blobNr, uint64_t offset,
                         TzkWritePosition& position);
  void RememberWritePosition(const TzkWritePosition& position);
  void ForgetWritePosition() noexcept;
  // A position read in the committed chain of the head stamped `stamp`.
  struct TzkReadPosition {
    TzkBlobNumber Blob = 0;
    int64_t Stamp = 0;
    uint32_t Length = 0;
    uint64_t Before = 0;
    uint32_t Block = 0;
  };
  bool FindReadPosition(TzkBlobNumber blobNr, int64_t stamp, uint32_t length, uint64_t offset,
                        TzkReadPosition& position);
  // The remembered block, pinned through `release`, when it is not the head
  // and its byte count fits the length; `before` becomes the data bytes
  // before it. nullptr otherwise (nothing changes).
  uint8_t* ResumeAt(TzkBaseTransaction* transaction, TzkBlobNumber blobNr, uint32_t rememberedBlock,
                    uint64_t rememberedBefore, uint32_t length, uint64_t& before, TzkBlockRelease& release);

  uint32_t capacity_;
  TzkMutex positionLock_;
  TzkWritePosition position_ ZK_GUARDED_BY(positionLock_);
  TzkReadPosition readPosition_ ZK_GUARDED_BY(positionLock_);
};

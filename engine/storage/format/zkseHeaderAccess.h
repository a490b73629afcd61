// The header formats of table files: version 2 ("ZK!2", every new file) and
// version 1 ("ZK!1", read only), registered with the header factory
// registry of zksrBufferManager by zkseHeaderAccessInit.
//
// A table file is a sequence of equal blocks (4096 << size index bytes).
// Every block starts with the common 16-byte header
//   0  4  signature ("ZK!2", "DEAD", "FBMH", "CHOF", "ZKSH", ...)
//   4  4  Int32 the block's own number
//   8  8  Int64 number of the last transaction that changed the block
// and, in version 2, carries at offset `usable size` an Int32 BlockOwnerID:
// the sub-engine that owns it (1 .. the file's current id), 2147483647 for a
// free block map block, 2147483646 for a child header overflow block, 0 for
// a free block. Block 0 is the file header: block size, engine names, block
// count, the free blocks and a directory of named sections in which
// sub-engines keep their header data. Sub-engines with an id of their own
// (block accesses with a main access) keep their sections in a sub-header
// block listed in block 0's "SubHeaders" section. The byte layout is in
// docs/formats/table-file.md.
//
// Distrust of the file: every field of block 0 is checked when the file is
// opened (ReadHeaderFields); the free block map, the section directory, the
// sub-header pairs and the overflow chain are checked each time they are
// used. A damaged structure raises 8961 (header) or 8962 (other blocks) with
// a text that names the file and the block; walks are bounded by the block
// count, so a damaged link can neither loop nor address memory outside a
// block.
//
// Ownership and threads: one factory object per open file (owned by the
// file); a header access object belongs to one operation of one thread and
// keeps its header image pinned until it is destroyed. Writes happen only
// inside the caller's transaction, which the table's locks serialise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllException.h"
#include "zksrBufferManager.h"

class TzkDataDictionary;

// EzkFileHeaderAccessException is declared with the factory registry
// (zksrBufferManager).
ZK_DECLARE_ENGINE_EXCEPTION(Ezk1xFileHeaderAccessException, EzkFileHeaderAccessException);
ZK_DECLARE_ENGINE_EXCEPTION(Ezk2xFileHeaderAccessException, EzkFileHeaderAccessException);

// ---- Signatures and owner ids ---------------------------------------------------

inline constexpr std::string_view zkSigHeaderV1 = "ZK!1";
inline constexpr std::string_view zkSigHeaderV2 = "ZK!2";
inline constexpr std::string_view zkSigFreeBlock = "DEAD";
inline constexpr std::string_view zkSigFreeBlockMap = "FBMH";
inline constexpr std::string_view zkSigChildHeaderOverflow = "CHOF";
inline constexpr std::string_view zkSigStreamBlock = "ZKSH";
inline constexpr std::string_view zkSigIndexNode = "ZKIH";
inline constexpr std::string_view zkSigBlobBlock = "ZKBH";
inline constexpr std::string_view zkSigHeapMap = "ZKHM";
inline constexpr std::string_view zkSigHeapData = "ZKHD";
inline constexpr std::string_view zkSigRecordData = "ZKDH";

inline constexpr int32_t zkOwnerFreeBlock = 0;
inline constexpr int32_t zkOwnerFreeBlockMap = 2147483647;
inline constexpr int32_t zkOwnerChildHeaderOverflow = 2147483646;

// ---- Block 0 (both versions; v1 differs at 24/28 and has no byte 17) -----------

inline constexpr uint32_t zkHdrSizeIndex = 16;       // byte: block-size index 0..4
inline constexpr uint32_t zkHdrSectionSize = 17;     // byte: encryption section size (v2)
inline constexpr uint32_t zkHdrUsableSize = 20;      // Int32
inline constexpr uint32_t zkHdrFirstMap = 24;        // Int32: v2 first map block (-1 none); v1 first free block
inline constexpr uint32_t zkHdrInlineCount = 28;     // Int32: v2 inline stack entries (0..20); v1 free blocks
inline constexpr uint32_t zkHdrBlockCount = 32;      // Int32: blocks in use, block 0 included
inline constexpr uint32_t zkHdrVersion = 36;         // Int32: creating engine version
inline constexpr uint32_t zkHdrEncryptionName = 40;  // length byte + up to 31 characters
inline constexpr uint32_t zkHdrStreamName = 72;      // length byte + up to 31 characters
inline constexpr uint32_t zkHdrInlineStack = 104;    // Int32[20] (v2)
inline constexpr uint32_t zkHdrLowEnd = 256;         // UInt16: low end of the section data (v2)
inline constexpr uint32_t zkHdrDirectory = 258;      // section directory (v2)

inline constexpr int32_t zkHdrInlineCapacity = 20;
inline constexpr int32_t zkHdrInlineRefill = 15;  // refill the inline stack up to this many
inline constexpr int32_t zkHdrInlineKeep = 5;     // a spill leaves this many inline
inline constexpr uint32_t zkHdrMaxNameLength = 31;

// Free block map block ("FBMH").
inline constexpr uint32_t zkMapNext = 16;      // Int32, -1 at the end
inline constexpr uint32_t zkMapCapacity = 20;  // Int32 = (usable - 28) div 4
inline constexpr uint32_t zkMapCount = 24;     // Int32
inline constexpr uint32_t zkMapEntries = 28;   // Int32[capacity]

// "SubHeaders" section of block 0 (253 bytes).
inline constexpr std::string_view zkSubHeadersSection = "SubHeaders";
inline constexpr uint16_t zkSubHeadersSize = 253;
inline constexpr int32_t zkSubHeadersInlinePairs = 31;
inline constexpr uint32_t zkSubHeadersFirstOverflow = 248;  // Int32, 0 when none
inline constexpr uint32_t zkSubHeadersPairCount = 252;      // byte

// Child header overflow block ("CHOF").
inline constexpr uint32_t zkChofNext = 16;      // Int32, 0 at the end
inline constexpr uint32_t zkChofCapacity = 20;  // UInt16 = (usable - 24) div 8
inline constexpr uint32_t zkChofCount = 22;     // UInt16
inline constexpr uint32_t zkChofPairs = 24;     // (Int32 id, Int32 block)[capacity]

// Free block of version 1: the next free block.
inline constexpr uint32_t zkV1FreeNext = 16;

// ---- Factories ----------------------------------------------------------------------

class TzkCommonFileHeaderAccess;

// What both header formats share: the file fields of block 0 and the check
// of a block's own number.
class TzkCommonFileHeaderAccessFactory : public TzkBaseFileHeaderAccessFactory {
 public:
  // The block's own number must equal `number` (or be 0 when no owner is
  // expected); 8962 message A.
  void CheckReadBlock(const uint8_t* image, uint32_t number, int32_t expectedOwner) override;
  void CheckWriteBlock(const uint8_t* image, uint32_t number) override;
  int32_t GetBlockCount(const uint8_t* block0) const override;

  // The file this format belongs to (set by InitNewHeader / ReadHeaderFields).
  TzkBaseFile* File() const noexcept { return file_; }
  const std::string& FileName() const noexcept;

  // Raises `code` with `text` in the format's exception class.
  [[noreturn]] void Raise(TzkErrorCode code, std::string_view text) const;
  // Raises `code` with the code's standard text, `what` and the file and
  // block where the damage was found.
  [[noreturn]] void RaiseCorrupt(TzkErrorCode code, uint32_t block, std::string_view what) const;

 protected:
  explicit TzkCommonFileHeaderAccessFactory(int formatVersion) noexcept : formatVersion_(formatVersion) {}
  // Checks and takes the fields shared by both versions (bytes 0..103).
  void ReadCommonFields(TzkBaseFile& file, const uint8_t* block0);

  TzkBaseFile* file_ = nullptr;

 private:
  int formatVersion_;
};

class Tzk2xFileHeaderAccessFactory final : public TzkCommonFileHeaderAccessFactory {
 public:
  static std::unique_ptr<TzkBaseFileHeaderAccessFactory> New();

  void InitNewHeader(TzkBaseFile& file, uint8_t* block0) override;
  void ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) override;
  std::unique_ptr<TzkBaseFileHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction, bool forWrite,
                                                              TzkBlockAccess& access) override;
  // Own number (message A) and, when an owner is expected, the
  // BlockOwnerID (message B).
  void CheckReadBlock(const uint8_t* image, uint32_t number, int32_t expectedOwner) override;
  // Own number; block 0's signature; the owner's signature or range.
  void CheckWriteBlock(const uint8_t* image, uint32_t number) override;
  int32_t GetOwnerID(const uint8_t* image) const override;
  uint8_t* GetEncryptionSection(uint8_t* block0) const override;
  uint32_t BlockOverhead() const override { return 4; }

  Tzk2xFileHeaderAccessFactory() noexcept : TzkCommonFileHeaderAccessFactory(2) {}
};

class Tzk1xFileHeaderAccessFactory final : public TzkCommonFileHeaderAccessFactory {
 public:
  static std::unique_ptr<TzkBaseFileHeaderAccessFactory> New();

  // Version 1 files are never created: 12289.
  void CheckDictionary(const TzkDataDictionary& dictionary, bool creating) const override;
  void InitNewHeader(TzkBaseFile& file, uint8_t* block0) override;
  void ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) override;
  std::unique_ptr<TzkBaseFileHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction, bool forWrite,
                                                              TzkBlockAccess& access) override;
  // Version 1 has no byte 17: no encryption section is handed out.
  uint8_t* GetEncryptionSection(uint8_t* block0) const override;
  uint32_t BlockOverhead() const override { return 0; }

  Tzk1xFileHeaderAccessFactory() noexcept : TzkCommonFileHeaderAccessFactory(1) {}
};

// ---- Header access ------------------------------------------------------------------

// The header block of one block owner, pinned for the life of the object:
// block 0 for a main block access, else the owner's sub-header block
// (version 2). A sub-header access owns an access to block 0 (same class)
// through which it allocates and frees blocks.
class TzkCommonFileHeaderAccess : public TzkBaseFileHeaderAccess {
 public:
  TzkCommonFileHeaderAccess(TzkCommonFileHeaderAccessFactory& factory, TzkBlockAccess& access, bool forWrite);
  ~TzkCommonFileHeaderAccess() override;

  // Creates the main header access (for a sub-header) and reads the header.
  void Open(TzkBaseTransaction* transaction);
  void Close() noexcept override;
  // Reads the header again through the same objects (false when the file
  // has another header format by now).
  bool Reopen(TzkBaseTransaction* transaction, bool forWrite) override;
  bool Rearm(TzkBaseTransaction& transaction) override;
  bool RearmRanges(TzkBaseTransaction& transaction, TzkRangeFinder find, void* context, bool& whole) override;

  int32_t BlockCount() override;
  void MakeWritable(TzkBaseTransaction& transaction) override;
  int64_t GetHeaderLSN() override;
  void ChangeKey(const TzkKeyList& keys) override;

  // The pinned header image (writable when the access is).
  uint8_t* HeaderImage() const noexcept override { return image_; }
  uint32_t HeaderBlockNumber() const noexcept { return headerBlock_; }
  bool IsWritable() const noexcept { return forWrite_; }
  TzkBaseFile& File() const noexcept { return file_; }
  TzkBlockAccess& BlockAccess() const noexcept { return access_; }

 protected:
  // 9218 unless the access is writable.
  void CheckWritable() const;
  // The header image writable at the transaction's current level (9218
  // unless the access is writable).
  uint8_t* WritableHeader(TzkBaseTransaction& transaction);
  // 8961 naming `where` (the block holding the reference) unless
  // 0 < number < block count.
  uint32_t CheckBlockNumber(int64_t number, uint32_t where, std::string_view what);
  // Block 0's access (this one for a main access).
  TzkCommonFileHeaderAccess& Main() noexcept { return main_ ? *main_ : *this; }
  // Appends a block: 9479 at the file's maximum block count.
  uint32_t AppendBlockNumber();
  // A new block in the transaction, zeroed, with its own number.
  uint8_t* NewBlankBlock(TzkBaseTransaction& transaction, uint32_t number, TzkBlockRelease& release);
  // The image of a block being freed, writable at the transaction's level.
  uint8_t* WritableImageOf(TzkBaseTransaction& transaction, uint8_t* image);
  virtual std::unique_ptr<TzkCommonFileHeaderAccess> NewMain() = 0;

  TzkCommonFileHeaderAccessFactory& factory_;
  TzkBaseFile& file_;
  TzkBlockAccess& access_;
  bool forWrite_;
  TzkBaseTransaction* transaction_ = nullptr;
  std::unique_ptr<TzkCommonFileHeaderAccess> main_;
  TzkBlockRelease release_;
  uint8_t* image_ = nullptr;
  uint32_t headerBlock_ = 0;
};

class Tzk2xFileHeaderAccess final : public TzkCommonFileHeaderAccess {
 public:
  using TzkCommonFileHeaderAccess::TzkCommonFileHeaderAccess;

  void ReadHeader(TzkBaseTransaction* transaction) override;
  uint8_t* AllocateBlock(TzkBaseTransaction& transaction, int32_t ownerId, TzkBlockRelease& release) override;
  void FreeBlock(TzkBaseTransaction& transaction, uint8_t* image) override;
  uint16_t FindSection(std::string_view name, uint16_t size, bool allowExisting, bool create) override;
  // Re-keys the encryption section of block 0 with the first key (none:
  // the engine's built-in pass phrase); 12289 for a plain file.
  void ChangeKey(const TzkKeyList& keys) override;

  // The sub-header block of a sub-engine id (block 0's access only): found
  // through the "SubHeaders" section and its overflow chain; with a
  // (non-snapshot) transaction a missing one is created, else 8961.
  uint32_t FindSubHeader(int32_t id, TzkBaseTransaction* transaction);

 protected:
  std::unique_ptr<TzkCommonFileHeaderAccess> NewMain() override;

 private:
  struct TzkSectionWalk {
    uint32_t Offset = 0;    // the section's data, 0 when absent
    uint32_t Size = 0;      // its size
    uint32_t End = 0;       // where the list ends (when absent)
    uint32_t Previous = 0;  // the lowest data offset (when absent)
  };
  // Walks the section directory, checking every entry.
  TzkSectionWalk WalkSections(std::string_view name) const;
  int32_t InlineCount() const;
  uint8_t* ReadMapBlock(TzkBaseTransaction& transaction, uint32_t number, TzkBlockRelease& release);
  uint8_t* ReadOverflowBlock(TzkBaseTransaction* transaction, uint32_t number, bool forWrite, TzkBlockRelease& release);
  uint32_t CreateSubHeader(int32_t id, TzkBaseTransaction& transaction);
  // The limit of the section data area of this header block.
  uint32_t DataLimit() const;
};

class Tzk1xFileHeaderAccess final : public TzkCommonFileHeaderAccess {
 public:
  using TzkCommonFileHeaderAccess::TzkCommonFileHeaderAccess;

  void ReadHeader(TzkBaseTransaction* transaction) override;
  uint8_t* AllocateBlock(TzkBaseTransaction& transaction, int32_t ownerId, TzkBlockRelease& release) override;
  void FreeBlock(TzkBaseTransaction& transaction, uint8_t* image) override;
  // Only the six fixed sections (12289 for any other name).
  uint16_t FindSection(std::string_view name, uint16_t size, bool allowExisting, bool create) override;

 protected:
  std::unique_ptr<TzkCommonFileHeaderAccess> NewMain() override;
};

// ---- Class functions of the header formats ----------------------------------------

// The pinned header image of a header access (header.HeaderImage()).
uint8_t* zkHeaderImage(TzkBaseFileHeaderAccess& header);

// The header format named by the dictionary's header signature validates
// it: 15414 without any registered format, 15504 for an unknown signature
// (TzkBaseFileHeaderAccessFactory::CheckHeaderDictionary).
void zkCheckHeaderDictionary(const TzkDataDictionary& dictionary, bool creating);
// The block overhead of the format of `signature` (15414 / 15504 as above;
// TzkBaseFileHeaderAccessFactory::GetBlockOverhead).
uint32_t zkGetHeaderBlockOverhead(std::string_view signature);

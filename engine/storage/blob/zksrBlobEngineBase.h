// BLOB engines: where a table keeps the values of its BLOB fields.
//
// A record holds an 8-byte BLOB number per BLOB field; the content lives in
// the table's BLOB sub-engine, named by the dictionary's BLOB descriptor:
//   "wd2fQhonpmn"  the segmented engine (zkseBlobEngineSegmented): a BLOB is
//                  a tree of heap items whose root item never moves;
//   "zk1xSimple"   the simple engine (zkseBlobEngineSimple): a BLOB is a
//                  chain of whole "ZKBH" blocks.
// Besides ordinary BLOBs both engines store two reference kinds:
//   file BLOB  the content is an external file named in the BLOB; it is
//              read, never written. The name is expanded against the
//              table's folder by the file's name expansion, so an absolute
//              name reaches any file the process may read;
//   link BLOB  a table name and a BLOB number in that table; lengths and
//              reads are answered by a callback of the caller (the server's
//              link handler opens the linked table).
// Layouts: docs/formats/blob-storage.md.
//
// BLOB number: 0 means no BLOB. Segmented: the heap item reference of the
// root item (segment low, heap data block high); simple: the head block
// number (high half 0). A BLOB number stays valid for the BLOB's life.
//
// Results. Operations raise on failure (engine exceptions). The length and
// read operations return the code of a file or link result instead: the
// file layer's 9217 / 9221 / 15363 become 15441 / 15440 / 15442 with the
// message parked, and a link callback's code is passed on. Reading past
// the end yields fewer bytes, never an error; ReadBlob appends to the
// stream.
//
// Transactions. Changes run inside the caller's transaction (taken for
// writing through the block access) and are undone with it; reads may run
// without one (the committed view). The server calls AfterRollback after a
// rolled-back level so that cached state (the segmented engine's heap map)
// is dropped.
//
// Ownership and threads: the table owns its BLOB engine, the engine owns
// what it creates (the segmented engine its heap); the block access belongs
// to the table. One writer at a time (the table's locks); readers may run
// beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zksrBufferManager.h"
#include "zksrRecordEngineBase.h"
#include "zksrSubEngineBase.h"

class TStream;
class TzkBaseBlobDescriptor;
class TzkBaseTableDescriptor;
class TzkBaseBlobEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBlobEngineException, EzkBaseSubEngineException);

// The number of a BLOB, as a record's BLOB field holds it (the same type
// as the server interfaces' TzkBlobNumber; their header cannot be included
// beside the buffer manager's, which defines other share-mode constants).
using TzkBlobNumber = uint64_t;

// The longest BLOB the engines let a BLOB grow to (its length is read as a
// 32-bit number by every interface; larger stored BLOBs stay readable).
inline constexpr uint64_t zkMaxBlobLength = 0x7FFFFFFF;

// Link callbacks: the caller answers lengths and reads of link BLOBs (user
// data, the linked table's name, ..., the BLOB number in that table).
using TzkBlobLinkLengthCallback = TzkErrorCode (*)(void* userData, std::string_view tableName, uint32_t& length,
                                                   TzkBlobNumber target);
using TzkBlobLinkReadCallback = TzkErrorCode (*)(void* userData, std::string_view tableName, uint32_t offset,
                                                 TStream& stream, uint32_t count, TzkBlobNumber target);

// The class operations of a BLOB engine class.
struct TzkBlobEngineClassOps {
  // With a transaction for a new file (header data is created), without
  // one for an existing file.
  std::unique_ptr<TzkBaseBlobEngine> (*Create)(const TzkBaseBlobDescriptor& descriptor,
                                               TzkBaseTransaction* transaction, TzkBlockAccessList accesses) = nullptr;
  void (*CheckDescriptor)(const TzkBaseBlobDescriptor& descriptor) = nullptr;
};

class TzkBaseBlobEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkBlobEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkBlobEngineClassOps>& RegistryVariable() noexcept;

  // Engine id = the descriptor's id; the block access of the descriptor's
  // file number (9999 when the table has no such file).
  TzkBaseBlobEngine(const TzkBaseBlobDescriptor& descriptor, TzkBlockAccessList accesses);
  ~TzkBaseBlobEngine() override = default;

  // ---- Class functions ----
  // nullptr for a table without BLOB descriptor.
  static std::unique_ptr<TzkBaseBlobEngine> CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                TzkBlockAccessList accesses,
                                                                TzkBaseTransaction* transaction);
  // nullptr for no descriptor; 15503 "Unknown BLOB engine: ..." for an
  // unknown name.
  static std::unique_ptr<TzkBaseBlobEngine> CreateForDescriptor(const TzkBaseBlobDescriptor* descriptor,
                                                                TzkBlockAccessList accesses,
                                                                TzkBaseTransaction* transaction);
  // The family's dictionary check: CheckDescriptorEngine on the table's
  // BLOB descriptor.
  static void CheckDictionary(const TzkBaseTableDescriptor& table);
  // Nothing for no descriptor; else the registered class's check (15503
  // for an unknown name).
  static void CheckDescriptorEngine(const TzkBaseBlobDescriptor* descriptor);
  // Accepts every descriptor.
  static void CheckDescriptor(const TzkBaseBlobDescriptor& descriptor);

  // ---- Operations ----
  // A new, empty BLOB.
  virtual void CreateBlob(TzkBaseTransaction& transaction, TzkBlobNumber& blobNr) = 0;
  virtual void CreateLinkBlob(TzkBaseTransaction& transaction, std::string_view tableName, TzkBlobNumber& blobNr,
                              TzkBlobNumber target) = 0;
  virtual void CreateFileBlob(TzkBaseTransaction& transaction, std::string_view fileName,
                              TzkBlobNumber& blobNr) = 0;
  // Gives the BLOB and all its storage back.
  virtual void FreeBlob(TzkBaseTransaction& transaction, TzkBlobNumber blobNr) = 0;
  // Frees the BLOB when it is empty (only inside a transaction); true when
  // it did.
  virtual bool FreeBlobIfEmpty(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) = 0;
  // A link BLOB asks `callback` (12289 without one).
  [[nodiscard]] virtual TzkErrorCode GetBlobLength(TzkBaseTransaction* transaction, uint32_t& length,
                                                   TzkBlobLinkLengthCallback callback, void* userData,
                                                   TzkBlobNumber blobNr) = 0;
  // True with the stored name for a file BLOB, false otherwise.
  virtual bool GetFileBlobName(TzkBaseTransaction* transaction, std::string& name, TzkBlobNumber blobNr) = 0;
  // True with the stored table name and BLOB number for a link BLOB.
  virtual bool GetLinkBlobInfo(TzkBaseTransaction* transaction, std::string& tableName, TzkBlobNumber& target,
                               TzkBlobNumber blobNr) = 0;
  // Appends up to `count` bytes from `offset` to `stream`.
  [[nodiscard]] virtual TzkErrorCode ReadBlob(TzkBaseTransaction* transaction, uint32_t offset, TStream& stream,
                                              TzkBlobLinkReadCallback callback, void* userData, uint32_t count,
                                              TzkBlobNumber blobNr) = 0;
  // 10029 beyond the length; 10502 for file and link BLOBs.
  virtual void TruncateBlob(TzkBaseTransaction& transaction, uint32_t newLength, TzkBlobNumber blobNr) = 0;
  // 9998 for an offset beyond the length; 15490 when the BLOB would grow
  // past zkMaxBlobLength; 10502 for file and link BLOBs.
  virtual void WriteBlob(TzkBaseTransaction& transaction, uint32_t offset, const void* source, uint32_t count,
                         TzkBlobNumber blobNr) = 0;
  // After a rollback of `transaction`: drops what the engine cached for it.
  virtual void AfterRollback(TzkBaseTransaction& transaction);

  // ---- File BLOBs ----
  // The external file, expanded against the table's folder, opened for
  // reading, read (appended to `stream`) or measured, and closed. 15440
  // (cannot open), 15441 (read failure), 15442 (close failure) are returned
  // with the message parked; other errors pass on.
  [[nodiscard]] TzkErrorCode ReadFileBlob(std::string_view fileName, uint32_t offset, TStream& stream, uint32_t count);
  // Files longer than 4 GiB - 1 report that length.
  [[nodiscard]] TzkErrorCode GetFileBlobLength(std::string_view fileName, uint32_t& length);

  TzkBlockAccess& BlockAccess() const noexcept { return access_; }
  const std::string& FileName() const noexcept { return access_.GetFileName(); }

 protected:
  // 9998 "Offset value is greater than the length of the BLOB [...]".
  template <class E>
  [[noreturn]] void RaiseOffsetBeyondLength(TzkBlobNumber blobNr, uint64_t offset, uint64_t length) const {
    throw E(zkErrInvalidBlobOffset,
            zkFormat("Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
                     FileName(), static_cast<int64_t>(blobNr), static_cast<int64_t>(offset),
                     static_cast<int64_t>(length)));
  }
  // 10029 "Truncate length is greater than length of BLOB [...]".
  template <class E>
  [[noreturn]] void RaiseTruncateBeyondLength(TzkBlobNumber blobNr, uint64_t newLength, uint64_t length) const {
    throw E(zkErrInvalidBlobLength,
            zkFormat("Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]", FileName(),
                     static_cast<int64_t>(blobNr), static_cast<int64_t>(newLength), static_cast<int64_t>(length)));
  }

 private:
  TzkBlockAccess& access_;
};

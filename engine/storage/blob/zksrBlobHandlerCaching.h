// The caching BLOB handler: the changes a cursor makes to the BLOBs of the
// record it is editing are kept in a private cache and carried into the
// table's BLOBs only when the record is posted, so cancelling the edit
// leaves the table's BLOBs as they were.
//
// The cache holds at most one row per BLOB number, in one of three states:
//   0 created  the BLOB was created during this edit (it lives in the
//              table's BLOB engine already);
//   1 freed    the BLOB was freed during this edit (the table's BLOB is
//              freed when the record is posted);
//   2 changed  the BLOB was changed during this edit: the row holds the
//              changed copy, the table's BLOB is unchanged until the post.
// A BLOB without a row is read from the table; its first change copies it
// into the cache (in pieces of at most 1 MiB). The post steps consume the
// rows of the record: BeforeInsertPost / BeforeModifyPost free BLOBs left
// empty and set their fields NULL; ModifyPost copies changed content into
// the table's BLOBs and frees the BLOBs freed during the edit. A row in a
// state the step does not expect is an error (11896), as is any operation
// on a BLOB freed during the edit.
//
// The cache lives in a store (IzkBlobCacheStore) that the server engine
// provides: a temporary table with the shared dictionary of
// zkGetBlobCacheDictionary ("BlobNr", "BlobStateInfo", "CachedBlob",
// "FieldNo", index "Default" on "BlobNr") opened with the owning cursor's
// database and time-out. The handler creates its store on first need and
// frees it with itself. Every operation runs inside the thread's time-out
// nesting, so the store's inner cursor calls keep the caller's deadline.
//
// Writes to file and link BLOBs are refused (10502) before anything is
// copied, as the BLOB engines refuse them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zksrBlobHandlerBase.h"

class TzkDataDictionary;

// Cache row states ("BlobStateInfo").
inline constexpr uint8_t zkBlobCacheCreated = 0;
inline constexpr uint8_t zkBlobCacheFreed = 1;
inline constexpr uint8_t zkBlobCacheChanged = 2;

// One cache row.
struct TzkBlobCacheRow {
  TzkBlobNumber BlobNr = 0;
  uint8_t State = zkBlobCacheCreated;
  // State 2: the changed copy in the store (a BLOB of the cache table).
  TzkBlobNumber CachedBlob = 0;
  int32_t Field = 0;
};

// Where a caching handler keeps its rows and changed copies. Operations
// raise on failure (engine exceptions).
class IzkBlobCacheStore {
 public:
  virtual ~IzkBlobCacheStore() = default;

  // ---- Rows (at most one per BLOB number) ----
  virtual bool FindRow(TzkBlobNumber blobNr, TzkBlobCacheRow& row) = 0;
  virtual void InsertRow(const TzkBlobCacheRow& row) = 0;
  // Deletes the row and its changed copy; false when there is no such row.
  virtual bool DeleteRow(TzkBlobNumber blobNr) = 0;
  virtual int64_t RowCount() = 0;

  // ---- Changed copies ----
  virtual TzkBlobNumber CreateCachedBlob() = 0;
  // A copy of a file BLOB is a file BLOB naming the same file.
  virtual TzkBlobNumber CreateCachedFileBlob(std::string_view fileName) = 0;
  virtual uint32_t GetCachedBlobLength(TzkBlobNumber cached) = 0;
  // Appends up to `count` bytes from `offset` to `stream`.
  virtual void ReadCachedBlob(TzkBlobNumber cached, uint32_t offset, uint32_t count, TStream& stream) = 0;
  virtual void WriteCachedBlob(TzkBlobNumber cached, uint32_t offset, const void* data, uint32_t count) = 0;
  virtual void TruncateCachedBlob(TzkBlobNumber cached, uint32_t length) = 0;
};

using TzkBlobCacheStoreFactory = std::function<std::unique_ptr<IzkBlobCacheStore>()>;

class TzkCachingBlobHandler final : public TzkBaseBlobHandler {
 public:
  // Content is copied between the table and the cache in pieces of at most
  // this many bytes.
  static constexpr uint32_t kCopyChunk = 1u << 20;

  // `storeFactory` makes the cache store on first need.
  TzkCachingBlobHandler(const TzkFieldsDescriptor& fields, TzkBaseBlobLinkHandler* link, TzkBaseBlobEngine& engine,
                        TzkBlobCacheStoreFactory storeFactory);
  ~TzkCachingBlobHandler() override;

  [[nodiscard]] TzkErrorCode CreateBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr) override;
  [[nodiscard]] TzkErrorCode CreateFileBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr,
                                            std::string_view fileName) override;
  [[nodiscard]] TzkErrorCode CreateLinkBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr,
                                            TzkBlobNumber target, std::string_view tableName) override;
  [[nodiscard]] TzkErrorCode FreeBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber blobNr) override;
  // A BLOB created during the edit is freed (`freed` true); for a BLOB
  // freed or changed during the edit the change is dropped (the table's
  // BLOB stays; `freed` false); a BLOB without a row is left alone.
  [[nodiscard]] TzkErrorCode FreeBlobIfEmpty(TzkBaseTransaction& transaction, int32_t field, bool& freed,
                                             TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode TruncateBlob(TzkBaseTransaction& transaction, int32_t field, uint32_t newLength,
                                          TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode WriteBlob(TzkBaseTransaction& transaction, int32_t field, const void* source,
                                       uint32_t count, uint32_t offset, TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode GetBlobLength(TzkBaseTransaction& transaction, int32_t field, uint32_t& length,
                                           TzkBlobNumber blobNr, bool fromTable) override;
  // A changed copy is never a link BLOB (link content is copied as data).
  bool GetLinkBlobInfo(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& target, std::string& tableName,
                       TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode ReadBlob(TzkBaseTransaction& transaction, int32_t field, TStream& stream, uint32_t count,
                                      uint32_t offset, TzkBlobNumber blobNr, bool fromTable) override;
  [[nodiscard]] TzkErrorCode IsBlobCached(TzkBaseTransaction& transaction, int32_t field, bool& cached,
                                          TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode RecordDeleted(TzkBaseTransaction& transaction, const void* record) override;
  [[nodiscard]] TzkErrorCode BeforeInsertPost(TzkBaseTransaction& transaction, void* record) override;
  [[nodiscard]] TzkErrorCode BeforeModifyPost(TzkBaseTransaction& transaction, void* record) override;
  [[nodiscard]] TzkErrorCode ModifyPost(TzkBaseTransaction& transaction, const void* oldRecord,
                                        const void* newRecord) override;
  // The store exists and holds rows.
  bool HasCachedBlobs() override;

  // The store, when it has been made.
  IzkBlobCacheStore* Store() const noexcept { return store_.get(); }

 private:
  // Runs `op` inside the time-out nesting, turning exceptions into codes.
  template <class TOp>
  [[nodiscard]] TzkErrorCode Nested(TOp&& op) noexcept;
  IzkBlobCacheStore& RequireStore();
  bool FindRow(TzkBlobNumber blobNr, TzkBlobCacheRow& row);
  void AddRow(TzkBlobNumber blobNr, uint8_t state, TzkBlobNumber cached, int32_t field);
  // Deletes a row the post step expects (11896 when it is missing).
  void DeleteExpectedRow(TzkBlobNumber blobNr);
  // A copy of the table's BLOB in the store: `count` bytes (-1: all); a
  // file BLOB is copied as a file BLOB (all) or an empty BLOB (0).
  TzkBlobNumber CopyToCache(TzkBaseTransaction& transaction, TzkBlobNumber blobNr, int64_t count);
  // Overwrites the table's BLOB with the copy's content and cuts it to the
  // copy's length.
  void CopyIntoTable(TzkBaseTransaction& transaction, TzkBlobNumber cached, TzkBlobNumber blobNr);
  uint32_t TableLength(TzkBaseTransaction& transaction, TzkBlobNumber blobNr);
  [[noreturn]] static void RaiseBlobError(std::string_view what, TzkBlobNumber blobNr);

  TzkBlobCacheStoreFactory storeFactory_;
  std::unique_ptr<IzkBlobCacheStore> store_;
};

// The dictionary of every cache table, built once (under a lazily created
// lock) and kept read-only until the unit ends. Needs the data dictionary
// classes registered.
const TzkDataDictionary& zkGetBlobCacheDictionary();

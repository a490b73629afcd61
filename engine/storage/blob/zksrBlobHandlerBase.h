// BLOB handlers: how a table cursor reaches the BLOBs of its table.
//
// Every server table cursor goes through a handler, never through the BLOB
// engine directly; the handler decides when a change becomes part of the
// table:
//   TzkNullBlobHandler         a table without BLOB support: the BLOB
//                              operations answer 12289;
//   TzkPassthroughBlobHandler  every operation goes straight to the table's
//                              BLOB engine, inside the caller's transaction
//                              (zksrBlobHandlerPassthrough);
//   TzkCachingBlobHandler      changes to the BLOBs of the record being
//                              edited are kept in a cache until the record
//                              is posted (zksrBlobHandlerCaching).
// The cursor calls the post steps (BeforeInsertPost, BeforeModifyPost,
// ModifyPost, RecordDeleted) at the points of an insert, modify and delete
// given by the server engine.
//
// A record's BLOB field holds the BLOB number; a NULL field or a number of
// 0 means no BLOB. The handler knows the table's BLOB fields (types Blob,
// BlobMemo, BlobGraphic, BlobWideMemo, in field order).
//
// Results: every operation returns an error code (0 = success) with the
// message parked; an exception raised inside is turned into the code by
// HandleException (the server's subclass logs through its own conversion).
// A failed post step or record deletion marks the transaction corrupted,
// so that it can only be rolled back.
//
// Link BLOBs are answered by the database's link handler
// (TzkBaseBlobLinkHandler, implemented by the server engine), which the
// handlers hand to the BLOB engine as its link callbacks.
//
// Ownership and threads: a handler belongs to one cursor and lives as long
// as it; it refers to the table's BLOB engine, fields descriptor and link
// handler, which outlive it. It is used by its cursor's thread under the
// cursor's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zksrBlobEngineBase.h"

class TStream;
class TzkFieldsDescriptor;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBlobHandlerException, EzkBaseException);

// Answers lengths and reads of link BLOBs by opening the linked table.
class TzkBaseBlobLinkHandler : public TzkObject {
 public:
  ~TzkBaseBlobLinkHandler() override = default;

  [[nodiscard]] virtual TzkErrorCode ReadLinkedBlob(std::string_view tableName, uint32_t offset, TStream& stream,
                                                    uint32_t count, TzkBlobNumber target) = 0;
  [[nodiscard]] virtual TzkErrorCode GetLinkedBlobLength(std::string_view tableName, uint32_t& length,
                                                         TzkBlobNumber target) = 0;

  // The BLOB engine's link callbacks with a link handler as user data.
  [[nodiscard]] static TzkErrorCode ReadCallback(void* userData, std::string_view tableName, uint32_t offset,
                                                 TStream& stream, uint32_t count, TzkBlobNumber target);
  [[nodiscard]] static TzkErrorCode LengthCallback(void* userData, std::string_view tableName, uint32_t& length,
                                                   TzkBlobNumber target);
};

class TzkBaseBlobHandler : public TzkObject {
 public:
  ~TzkBaseBlobHandler() override = default;
  TzkBaseBlobHandler(const TzkBaseBlobHandler&) = delete;
  TzkBaseBlobHandler& operator=(const TzkBaseBlobHandler&) = delete;

  [[nodiscard]] virtual TzkErrorCode CreateBlob(TzkBaseTransaction& transaction, int32_t field,
                                                TzkBlobNumber& blobNr) = 0;
  [[nodiscard]] virtual TzkErrorCode CreateFileBlob(TzkBaseTransaction& transaction, int32_t field,
                                                    TzkBlobNumber& blobNr, std::string_view fileName) = 0;
  [[nodiscard]] virtual TzkErrorCode CreateLinkBlob(TzkBaseTransaction& transaction, int32_t field,
                                                    TzkBlobNumber& blobNr, TzkBlobNumber target,
                                                    std::string_view tableName) = 0;
  // Releases the BLOB (the cursor's DeleteBlob).
  [[nodiscard]] virtual TzkErrorCode FreeBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber blobNr) = 0;
  // Releases the BLOB when it is empty or, for the caching handler, drops
  // this edit's change of it (the cursor's FreeBlob); `freed` tells whether
  // the BLOB number is gone.
  [[nodiscard]] virtual TzkErrorCode FreeBlobIfEmpty(TzkBaseTransaction& transaction, int32_t field, bool& freed,
                                                     TzkBlobNumber blobNr) = 0;
  [[nodiscard]] virtual TzkErrorCode TruncateBlob(TzkBaseTransaction& transaction, int32_t field, uint32_t newLength,
                                                  TzkBlobNumber blobNr) = 0;
  [[nodiscard]] virtual TzkErrorCode WriteBlob(TzkBaseTransaction& transaction, int32_t field, const void* source,
                                               uint32_t count, uint32_t offset, TzkBlobNumber blobNr) = 0;
  // `fromTable` asks for the BLOB as stored in the table, bypassing a cache.
  [[nodiscard]] virtual TzkErrorCode GetBlobLength(TzkBaseTransaction& transaction, int32_t field, uint32_t& length,
                                                   TzkBlobNumber blobNr, bool fromTable) = 0;
  // True with the stored table name and BLOB number for a link BLOB; may
  // raise.
  virtual bool GetLinkBlobInfo(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& target,
                               std::string& tableName, TzkBlobNumber blobNr) = 0;
  // Appends up to `count` bytes from `offset` to `stream`.
  [[nodiscard]] virtual TzkErrorCode ReadBlob(TzkBaseTransaction& transaction, int32_t field, TStream& stream,
                                              uint32_t count, uint32_t offset, TzkBlobNumber blobNr,
                                              bool fromTable) = 0;
  [[nodiscard]] virtual TzkErrorCode IsBlobCached(TzkBaseTransaction& transaction, int32_t field, bool& cached,
                                                  TzkBlobNumber blobNr) = 0;
  // The post steps of the record being changed.
  [[nodiscard]] virtual TzkErrorCode RecordDeleted(TzkBaseTransaction& transaction, const void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode BeforeInsertPost(TzkBaseTransaction& transaction, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode BeforeModifyPost(TzkBaseTransaction& transaction, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode ModifyPost(TzkBaseTransaction& transaction, const void* oldRecord,
                                                const void* newRecord) = 0;
  virtual bool HasCachedBlobs() = 0;

  // Whether the cursor's next insert or modify must run in a transaction
  // level of its own: the post steps will change the table's BLOBs.
  bool NeedsImplicitTransaction() { return HasCachedBlobs(); }

  // Turns the exception being handled into an error code with its message
  // parked (call inside a catch block).
  [[nodiscard]] virtual TzkErrorCode HandleException() noexcept;

  const std::vector<int32_t>& BlobFields() const noexcept { return blobFields_; }
  TzkBaseBlobEngine* Engine() const noexcept { return engine_; }
  TzkBaseBlobLinkHandler* LinkHandler() const noexcept { return link_; }

 protected:
  // `fields` nullptr: no BLOB fields (null handler).
  TzkBaseBlobHandler(const TzkFieldsDescriptor* fields, TzkBaseBlobLinkHandler* link, TzkBaseBlobEngine* engine);

  // Runs `op` and turns an exception into a code.
  template <class TOp>
  [[nodiscard]] TzkErrorCode Guarded(TOp&& op) noexcept {
    try {
      return op();
    } catch (...) {
      return HandleException();
    }
  }
  // The same for a post step: a failure also marks the transaction
  // corrupted.
  template <class TOp>
  [[nodiscard]] TzkErrorCode GuardedPost(TzkBaseTransaction& transaction, TOp&& op) noexcept {
    const TzkErrorCode code = Guarded(op);
    if (code != 0) transaction.MarkCorrupted();
    return code;
  }

  // The BLOB number of a field; false for a NULL field.
  bool GetBlobField(const void* record, int32_t field, TzkBlobNumber& blobNr) const;
  void SetBlobFieldNull(void* record, int32_t field) const;

  // The engine's operations with the link handler's callbacks.
  [[nodiscard]] TzkErrorCode EngineLength(TzkBaseTransaction& transaction, uint32_t& length, TzkBlobNumber blobNr);
  [[nodiscard]] TzkErrorCode EngineRead(TzkBaseTransaction& transaction, TStream& stream, uint32_t count,
                                        uint32_t offset, TzkBlobNumber blobNr);

  const TzkFieldsDescriptor* fields_;
  TzkBaseBlobLinkHandler* link_;
  TzkBaseBlobEngine* engine_;
  std::vector<int32_t> blobFields_;
};

// Tables without BLOB support: the BLOB operations answer 12289, the post
// steps and record deletion do nothing.
class TzkNullBlobHandler final : public TzkBaseBlobHandler {
 public:
  TzkNullBlobHandler() : TzkBaseBlobHandler(nullptr, nullptr, nullptr) {}

  [[nodiscard]] TzkErrorCode CreateBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr) override;
  [[nodiscard]] TzkErrorCode CreateFileBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr,
                                            std::string_view fileName) override;
  [[nodiscard]] TzkErrorCode CreateLinkBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr,
                                            TzkBlobNumber target, std::string_view tableName) override;
  [[nodiscard]] TzkErrorCode FreeBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode FreeBlobIfEmpty(TzkBaseTransaction& transaction, int32_t field, bool& freed,
                                             TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode TruncateBlob(TzkBaseTransaction& transaction, int32_t field, uint32_t newLength,
                                          TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode WriteBlob(TzkBaseTransaction& transaction, int32_t field, const void* source,
                                       uint32_t count, uint32_t offset, TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode GetBlobLength(TzkBaseTransaction& transaction, int32_t field, uint32_t& length,
                                           TzkBlobNumber blobNr, bool fromTable) override;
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
  bool HasCachedBlobs() override { return false; }
};

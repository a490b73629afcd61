// The pass-through BLOB handler: every operation goes straight to the
// table's BLOB engine inside the caller's transaction, so each change is
// part of the table at once (and undone with the transaction). Reads and
// lengths "from the table" and the cache query are not supported (12289):
// this handler holds no other copy. Deleting a record frees its BLOBs.
#pragma once

#include "zksrBlobHandlerBase.h"

class TzkPassthroughBlobHandler final : public TzkBaseBlobHandler {
 public:
  TzkPassthroughBlobHandler(const TzkFieldsDescriptor& fields, TzkBaseBlobLinkHandler* link,
                            TzkBaseBlobEngine& engine)
      : TzkBaseBlobHandler(&fields, link, &engine) {}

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

/*
 * Forwards BLOB operations to the table's engine, which identifies a BLOB by number alone, so the
 * field number is ignored throughout. Most calls run in a lambda under Guarded that returns 0 once
 * the engine call comes back; a failure therefore has to show as an exception, not as a result. No
 * state is kept between calls, so the post steps have nothing to carry over.
 */
#include "zksrBlobHandlerPassthrough.h"

TzkErrorCode TzkPassthroughBlobHandler::CreateBlob(TzkBaseTransaction& transaction, int32_t, TzkBlobNumber& blobNr) {
  return Guarded([&] {
    engine_->CreateBlob(transaction, blobNr);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::CreateFileBlob(TzkBaseTransaction& transaction, int32_t,
                                                       TzkBlobNumber& blobNr, std::string_view fileName) {
  return Guarded([&] {
    engine_->CreateFileBlob(transaction, fileName, blobNr);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::CreateLinkBlob(TzkBaseTransaction& transaction, int32_t,
                                                       TzkBlobNumber& blobNr, TzkBlobNumber target,
                                                       std::string_view tableName) {
  return Guarded([&] {
    // The engine takes the new number before the target. Both have the same type, so the compiler
    // would not notice a swap.
    engine_->CreateLinkBlob(transaction, tableName, blobNr, target);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::FreeBlob(TzkBaseTransaction& transaction, int32_t, TzkBlobNumber blobNr) {
  return Guarded([&] {
    engine_->FreeBlob(transaction, blobNr);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::FreeBlobIfEmpty(TzkBaseTransaction& transaction, int32_t, bool& freed,
                                                        TzkBlobNumber blobNr) {
  // Cleared first, so that a call that throws still leaves the caller with false.
  freed = false;
  return Guarded([&] {
    freed = engine_->FreeBlobIfEmpty(&transaction, blobNr);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::TruncateBlob(TzkBaseTransaction& transaction, int32_t, uint32_t newLength,
                                                     TzkBlobNumber blobNr) {
  return Guarded([&] {
    engine_->TruncateBlob(transaction, newLength, blobNr);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::WriteBlob(TzkBaseTransaction& transaction, int32_t, const void* source,
                                                  uint32_t count, uint32_t offset, TzkBlobNumber blobNr) {
  return Guarded([&] {
    // The engine wants the offset first: a call with count 10 and offset 4 goes on as 4, source,
    // 10.
    engine_->WriteBlob(transaction, offset, source, count, blobNr);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkPassthroughBlobHandler::GetBlobLength(TzkBaseTransaction& transaction, int32_t, uint32_t& length,
                                                      TzkBlobNumber blobNr, bool fromTable) {
  // Set before the refusal below, so a refused call yields length 0 together with its error.
  length = 0;
  if (fromTable) return EzkBaseException::ParkError(zkErrNotSupported, {});
  return Guarded([&] { return EngineLength(transaction, length, blobNr); });
}

bool TzkPassthroughBlobHandler::GetLinkBlobInfo(TzkBaseTransaction& transaction, int32_t, TzkBlobNumber& target,
                                                std::string& tableName, TzkBlobNumber blobNr) {
  // Runs outside Guarded because the bool result has no room for an error code: an exception from
  // the engine reaches the caller.
  return engine_->GetLinkBlobInfo(&transaction, tableName, target, blobNr);
}

TzkErrorCode TzkPassthroughBlobHandler::ReadBlob(TzkBaseTransaction& transaction, int32_t, TStream& stream,
                                                 uint32_t count, uint32_t offset, TzkBlobNumber blobNr,
                                                 bool fromTable) {
  // Refused before the engine is called, so nothing is added to the stream.
  if (fromTable) return EzkBaseException::ParkError(zkErrNotSupported, {});
  return Guarded([&] { return EngineRead(transaction, stream, count, offset, blobNr); });
}

TzkErrorCode TzkPassthroughBlobHandler::IsBlobCached(TzkBaseTransaction&, int32_t, bool& cached, TzkBlobNumber) {
  // The false is no answer, since the call fails whatever the BLOB; callers must check the code.
  cached = false;
  return EzkBaseException::ParkError(zkErrNotSupported, {});
}

TzkErrorCode TzkPassthroughBlobHandler::RecordDeleted(TzkBaseTransaction& transaction, const void* record) {
  return GuardedPost(transaction, [&] {
    for (int32_t field : blobFields_) {
      TzkBlobNumber blobNr = 0;
      // Fields without a BLOB number are skipped: numbers 0, 7 and 9 free only 7 and 9. The record
      // itself keeps its numbers.
      if (GetBlobField(record, field, blobNr) && blobNr != 0) engine_->FreeBlob(transaction, blobNr);
    }
    return TzkErrorCode{0};
  });
}

// The record is left as it is, so a BLOB emptied during the edit keeps its number in the field.
TzkErrorCode TzkPassthroughBlobHandler::BeforeInsertPost(TzkBaseTransaction&, void*) { return 0; }
TzkErrorCode TzkPassthroughBlobHandler::BeforeModifyPost(TzkBaseTransaction&, void*) { return 0; }
TzkErrorCode TzkPassthroughBlobHandler::ModifyPost(TzkBaseTransaction&, const void*, const void*) { return 0; }

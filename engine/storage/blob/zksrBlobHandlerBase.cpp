/*
 * Shared groundwork for BLOB handlers, which stand between records and the BLOB engine. The base
 * handler reads and clears BLOB numbers in record fields and forwards length and read requests to
 * the engine. With each request it passes a static callback and its link handler as user data; for
 * a link BLOB the engine calls back, and the callback hands the request to that link handler. The
 * null handler at the end refuses the BLOB operations but lets record changes pass.
 */
#include "zksrBlobHandlerBase.h"

#include "zkllConvertException.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"

namespace {

// A code answered without an exception, with no stale message parked.
[[nodiscard]] TzkErrorCode Answer(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

}  // namespace

// ---- Link handler ---------------------------------------------------------------------------------

TzkErrorCode TzkBaseBlobLinkHandler::ReadCallback(void* userData, std::string_view tableName, uint32_t offset,
                                                  TStream& stream, uint32_t count, TzkBlobNumber target) {
  // The void pointer must have been made from a TzkBaseBlobLinkHandler pointer, as EngineRead does
  // with link_. Passing a derived pointer directly could give a wrong address under multiple
  // inheritance.
  auto* link = static_cast<TzkBaseBlobLinkHandler*>(userData);
  // A handler may be built without a link handler; link BLOBs then answer "not supported" while
  // other BLOBs do not need it.
  if (!link) return Answer(zkErrNotSupported);
  return link->ReadLinkedBlob(tableName, offset, stream, count, target);
}

TzkErrorCode TzkBaseBlobLinkHandler::LengthCallback(void* userData, std::string_view tableName, uint32_t& length,
                                                    TzkBlobNumber target) {
  auto* link = static_cast<TzkBaseBlobLinkHandler*>(userData);
  if (!link) return Answer(zkErrNotSupported);
  return link->GetLinkedBlobLength(tableName, length, target);
}

// ---- Base handler ---------------------------------------------------------------------------------

TzkBaseBlobHandler::TzkBaseBlobHandler(const TzkFieldsDescriptor* fields, TzkBaseBlobLinkHandler* link,
                                       TzkBaseBlobEngine* engine)
    : fields_(fields), link_(link), engine_(engine) {
  // Null fields are accepted here, but GetBlobField and SetBlobFieldNull use the pointer
  // unchecked, so a handler without fields must not call them.
  if (fields_) fields_->GetBlobFields(&blobFields_);
}

// Being noexcept, it must let nothing out: an exception thrown during the conversion itself would
// end the process, so it becomes a fixed code instead.
TzkErrorCode TzkBaseBlobHandler::HandleException() noexcept {
  try {
    return zkConvertCurrentException();
  } catch (...) {
    return zkErrUnexpectedException;
  }
}

// Returns false with number 0 when the field has no data. A stored 0 returns true, also with
// number 0, so a caller looking for a BLOB has to test the number and not just the result.
bool TzkBaseBlobHandler::GetBlobField(const void* record, int32_t field, TzkBlobNumber& blobNr) const {
  const uint8_t* data = fields_->GetFieldDataPtr(field, record);
  if (!data) {
    blobNr = 0;
    return false;
  }
  // The number is stored low byte first: bytes 2A 01 followed by six zeros give 0x12A, or 298.
  blobNr = zkLoadLE64(data);
  return true;
}

void TzkBaseBlobHandler::SetBlobFieldNull(void* record, int32_t field) const {
  fields_->SetFieldNull(field, record, true);
}

TzkErrorCode TzkBaseBlobHandler::EngineLength(TzkBaseTransaction& transaction, uint32_t& length,
                                              TzkBlobNumber blobNr) {
  return engine_->GetBlobLength(&transaction, length, &TzkBaseBlobLinkHandler::LengthCallback, link_, blobNr);
}

// Takes count before offset, whereas the engine takes offset before the stream and count near the
// end. Both are uint32_t, so the compiler does not catch a swap.
TzkErrorCode TzkBaseBlobHandler::EngineRead(TzkBaseTransaction& transaction, TStream& stream, uint32_t count,
                                            uint32_t offset, TzkBlobNumber blobNr) {
  return engine_->ReadBlob(&transaction, offset, stream, &TzkBaseBlobLinkHandler::ReadCallback, link_, count, blobNr);
}

// ---- Null handler ---------------------------------------------------------------------------------

TzkErrorCode TzkNullBlobHandler::CreateBlob(TzkBaseTransaction&, int32_t, TzkBlobNumber&) {
  // The BLOB number is left as the caller set it, so only the returned code tells that nothing was
  // created.
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::CreateFileBlob(TzkBaseTransaction&, int32_t, TzkBlobNumber&, std::string_view) {
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::CreateLinkBlob(TzkBaseTransaction&, int32_t, TzkBlobNumber&, TzkBlobNumber,
                                                std::string_view) {
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::FreeBlob(TzkBaseTransaction&, int32_t, TzkBlobNumber) {
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::FreeBlobIfEmpty(TzkBaseTransaction&, int32_t, bool& freed, TzkBlobNumber) {
  // Output values are set even though the call is refused, so a caller that ignores the code does
  // not read an uninitialised flag.
  freed = false;
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::TruncateBlob(TzkBaseTransaction&, int32_t, uint32_t, TzkBlobNumber) {
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::WriteBlob(TzkBaseTransaction&, int32_t, const void*, uint32_t, uint32_t,
                                           TzkBlobNumber) {
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::GetBlobLength(TzkBaseTransaction&, int32_t, uint32_t& length, TzkBlobNumber, bool) {
  length = 0;
  return Answer(zkErrNotSupported);
}
bool TzkNullBlobHandler::GetLinkBlobInfo(TzkBaseTransaction&, int32_t, TzkBlobNumber& target, std::string& tableName,
                                         TzkBlobNumber) {
  target = 0;
  tableName.clear();
  return false;
}
TzkErrorCode TzkNullBlobHandler::ReadBlob(TzkBaseTransaction&, int32_t, TStream&, uint32_t, uint32_t, TzkBlobNumber,
                                          bool) {
  return Answer(zkErrNotSupported);
}
TzkErrorCode TzkNullBlobHandler::IsBlobCached(TzkBaseTransaction&, int32_t, bool& cached, TzkBlobNumber) {
  cached = false;
  return Answer(zkErrNotSupported);
}
// The record hooks return 0 instead of an error, because a failure here would report a problem for
// record changes that involve no BLOB work.
TzkErrorCode TzkNullBlobHandler::RecordDeleted(TzkBaseTransaction&, const void*) { return 0; }
TzkErrorCode TzkNullBlobHandler::BeforeInsertPost(TzkBaseTransaction&, void*) { return 0; }
TzkErrorCode TzkNullBlobHandler::BeforeModifyPost(TzkBaseTransaction&, void*) { return 0; }
TzkErrorCode TzkNullBlobHandler::ModifyPost(TzkBaseTransaction&, const void*, const void*) { return 0; }

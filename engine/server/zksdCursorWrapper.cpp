#include "zksdCursorWrapper.h"

#include <algorithm>
#include <cstring>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"

namespace {

bool IsBlobType(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

}  // namespace

TzksdCursorWrapper::TzksdCursorWrapper(TzkServerObjectPtr<TzkAbstractCursor> cursor)
    : cursor_(std::move(cursor)), fields_(cursor_->GetTableDescriptor()->GetFieldsDescriptor()),
      buffer_(static_cast<size_t>(fields_->GetRecordLength()), 0) {
  static_cast<void>(First());  // an empty table leaves the wrapper at end
}

TzksdCursorWrapper::~TzksdCursorWrapper() {
  if (state_ != kBrowse) {
    static_cast<void>(DiscardBlobs());  // nothing to report to from a destructor
    LeaveEditing();
  }
}

void TzksdCursorWrapper::Check(TzkErrorCode code) {
  if (code != 0) throw EzkBaseDictionaryException(code);
}

void TzksdCursorWrapper::CheckNotEditing() const {
  if (state_ != kBrowse) throw EzkBaseException("Already in Insert or Edit mode");
}

void TzksdCursorWrapper::CheckEditing() const {
  if (state_ == kBrowse) throw EzkBaseException("Not in Insert or Edit mode");
}

void TzksdCursorWrapper::LeaveEditing() noexcept {
  const bool wasEditing = state_ == kEdit;
  state_ = kBrowse;
  created_.clear();
  replaced_.clear();
  if (wasEditing) static_cast<void>(cursor_->ReleaseRecordLock(true));  // a lock already gone is no failure
}

bool TzksdCursorWrapper::CachingHandler(int32_t field) {
  bool cached = false;
  return cursor_->CachedBlobOperation(field, cached, 0) == 0;
}

TzkErrorCode TzksdCursorWrapper::DiscardBlobs() noexcept {
  TzkErrorCode first = 0;
  for (const TBlob& blob : created_) {
    const TzkErrorCode code = cursor_->DeleteBlob(blob.number);
    if (first == 0) first = code;
  }
  // The caching handler takes back the release of a stored record's BLOB.
  for (const TBlob& blob : replaced_) {
    if (!blob.released) continue;
    const TzkErrorCode code = cursor_->FreeBlob(blob.field, blob.number);
    if (first == 0) first = code;
  }
  created_.clear();
  replaced_.clear();
  return first;
}

// ---- Navigation and states --------------------------------------------------------------------

TzkErrorCode TzksdCursorWrapper::First() {
  if (state_ != kBrowse) {
    static_cast<void>(DiscardBlobs());  // First drops the change as Cancel does; its own result counts
    LeaveEditing();
  }
  atEnd_ = false;
  beforeFirst_ = true;
  Check(cursor_->SetToBegin());
  const TzkErrorCode code = cursor_->Next(false, buffer_.data());
  if (code != 0) atEnd_ = true;
  return code;
}

void TzksdCursorWrapper::Append() {
  CheckNotEditing();
  std::fill(buffer_.begin(), buffer_.end(), uint8_t{0});
  fields_->InitRecord(buffer_.data());
  state_ = kInsert;
}

void TzksdCursorWrapper::Edit() {
  CheckNotEditing();
  Check(cursor_->GetRecord(true, buffer_.data()));
  state_ = kEdit;
}

void TzksdCursorWrapper::SetFieldValue(std::string_view name, const TzkVariant& value) {
  CheckEditing();
  fields_->SetFieldAsVariantByName(buffer_.data(), name, value);
}

// ---- BLOB text --------------------------------------------------------------------------------

void TzksdCursorWrapper::SetBlobAsString(std::string_view name, std::string_view text) {
  CheckEditing();
  const int32_t field = fields_->GetFieldIndex(name);
  const TzkFieldDescriptor& descriptor = *fields_->GetField(field);  // raises for an unknown name
  if (!IsBlobType(descriptor.GetFieldType())) {
    throw EzkDictionaryItemException(zkErrInvalidParameter, zkFormat("Field %s is not a BLOB field", name));
  }
  uint8_t* slot = buffer_.data() + descriptor.GetOffset();
  const TzkBlobNumber current = fields_->IsFieldNull(field, buffer_.data()) ? 0 : zkLoadLE64(slot);
  const auto size = static_cast<uint32_t>(text.size());

  uint32_t length = 0;
  if (current != 0) {
    const TzkErrorCode code = cursor_->GetBlobLength(field, current, length, false);
    if (code != 0) throw EzkDictionaryItemException(code);
  }

  // A BLOB of this change: rewritten or freed in place.
  const auto own = std::find_if(created_.begin(), created_.end(),
                                [&](const TBlob& b) { return b.number == current && current != 0; });
  if (own != created_.end()) {
    if (text.empty()) {
      Check(cursor_->DeleteBlob(current));
      created_.erase(own);
      fields_->SetFieldNull(field, buffer_.data(), true);
      return;
    }
    if (size < length) Check(cursor_->TruncateBlob(field, current, size));
    Check(cursor_->WriteBlob(field, current, 0, size, text.data()));
    return;
  }

  // A new BLOB for a non-empty text, written before anything else changes.
  TzkBlobNumber fresh = 0;
  if (!text.empty()) {
    Check(cursor_->CreateBlob(field, fresh));
    const TzkErrorCode written = cursor_->WriteBlob(field, fresh, 0, size, text.data());
    if (written != 0) {
      static_cast<void>(cursor_->DeleteBlob(fresh));  // the write's failure is the one reported
      Check(written);
    }
  }
  // The stored record's BLOB (edit state) is given up: freed at once
  // through the caching handler (which frees it at the post), else after
  // Modify succeeded.
  if (current != 0 && state_ == kEdit) {
    TBlob old{field, current, false};
    if (CachingHandler(field)) {
      const TzkErrorCode released = cursor_->DeleteBlob(current);
      if (released != 0) {
        if (fresh != 0) static_cast<void>(cursor_->DeleteBlob(fresh));  // the release's failure is reported
        Check(released);
      }
      old.released = true;
    }
    replaced_.push_back(old);
  }
  if (fresh == 0) {
    fields_->SetFieldNull(field, buffer_.data(), true);
    return;
  }
  created_.push_back(TBlob{field, fresh, false});
  zkStoreLE64(slot, fresh);
  fields_->SetFieldNull(field, buffer_.data(), false);
}

// ---- Post and cancel ----------------------------------------------------------------------------

void TzksdCursorWrapper::Post() {
  CheckEditing();
  if (state_ == kInsert) {
    Check(cursor_->Insert(false, buffer_.data()));
  } else {
    Check(cursor_->Modify(buffer_.data(), true));
    for (const TBlob& blob : replaced_) {
      // The stored record no longer refers to it. A failure here leaves a
      // BLOB without a record, which the table check reports; the record
      // itself is stored, so Post does not fail for it.
      if (!blob.released) static_cast<void>(cursor_->DeleteBlob(blob.number));
    }
  }
  created_.clear();
  replaced_.clear();
  LeaveEditing();
  static_cast<void>(cursor_->GetRecord(false, buffer_.data()));  // the record may be out of view now
}

void TzksdCursorWrapper::Cancel() {
  CheckEditing();
  const TzkErrorCode discarded = DiscardBlobs();
  LeaveEditing();
  static_cast<void>(cursor_->GetRecord(false, buffer_.data()));  // no current record after an append
  Check(discarded);
}

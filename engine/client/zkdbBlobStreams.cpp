/*
 * Gives datasets stream access to BLOB contents held behind the engine cursor. CreateBlobStream
 * checks the field, then picks a stream over a block read's batch, a direct engine stream, or a
 * memo stream that wraps the direct one and converts its text. The direct stream looks its BLOB
 * number up in the record buffer before it calls the engine, so a number created or refreshed on
 * the way takes effect at once. The streams share the dataset's linked list, which the DoBefore
 * overrides consult; a stream must therefore be destroyed before its dataset scrolls, posts,
 * cancels or closes.
 */
#include "zkdbBlobStreams.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zkdbDataset.h"
#include "zkdbFields.h"
#include "zkllBde.h"
#include "zksdDataDictionary.h"
#include "zkllWideString.h"

// Copied into chunkSize_ when a TzkBlobStream is constructed, so a change affects streams opened
// afterwards and leaves open ones alone.
uint32_t zkBlobChunkSize = zkDefaultBlobChunkSize;

namespace {
// Judges by the engine's type. CreateBlobStream needs this beside its cast to TBlobField: both
// sides must agree before the record's bytes are taken for a BLOB number.
bool IsBlobType(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}
}  // namespace

// ---- TzkBaseBlobStream --------------------------------------------------------------

TzkBaseBlobStream::TzkBaseBlobStream(TBlobField* field, TBlobStreamMode mode)
    : mode_(mode),
      field_(field),
      fieldIndex_(field->FieldNo() - 1),
      dataset_(static_cast<TzkDataset*>(field->DataSet())) {
  // Appends at the tail. The first stream becomes both head and tail; a later one is hooked behind
  // the old tail.
  prev_ = dataset_->lastBlobStream_;
  if (prev_ != nullptr)
    prev_->next_ = this;
  else
    dataset_->firstBlobStream_ = this;
  dataset_->lastBlobStream_ = this;
}

// Unlinks from whatever place the stream has, so streams may die in any order. With A, B, C open,
// destroying B sets A's next_ to C and C's prev_ to A. The dataset is written to here and must
// outlive the stream.
TzkBaseBlobStream::~TzkBaseBlobStream() {
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    dataset_->firstBlobStream_ = next_;
  if (next_ != nullptr)
    next_->prev_ = prev_;
  else
    dataset_->lastBlobStream_ = prev_;
}

// ---- TzkBlobStream ------------------------------------------------------------------------

TzkBlobStream::TzkBlobStream(TBlobField* field, bool readOldValue, TBlobStreamMode mode)
    : TzkBaseBlobStream(field, mode), readOldValue_(readOldValue), chunkSize_(zkBlobChunkSize) {
  // A throw from this constructor still runs the base destructor, which takes the half-built
  // stream out of the dataset's list again.
  if (dataset_->State() == dsFilter) throw EzkDatabaseError::CreateRes(field, SzkBlobFiltering);
  const bool writing = mode != bmRead;
  if (writing) {
    if (field->ReadOnly() || readOldValue) throw EzkDatabaseError::CreateRes(field, SzkBlobReadOnlyField);
    if (dataset_->State() != dsEdit && dataset_->State() != dsInsert)
      throw EzkDatabaseError::CreateRes(field, SzkBlobNotEditing);
  }
  TRecordBuffer record = nullptr;
  // Reading without a record is no error: opened_ stays false, and Read and GetSize then answer 0.
  // Writing raises, as there is no buffer to keep a new BLOB number in.
  if (!dataset_->GetActiveRecordBuffer(record)) {
    if (writing) throw EzkDatabaseError::CreateRes(field, SzkBlobNoBuffer);
    return;
  }
  record_ = record;
  opened_ = true;
  // The position is still 0, so this cuts the BLOB to nothing and sets modified_. Opening in write
  // mode alone thus counts as a change, even if no byte follows.
  if (mode == bmWrite) Truncate();
}

// Sends one change event for the stream's life, however many writes it had. The base destructor
// unlinks only after this body, so code run by the event still meets the open-stream check if it
// scrolls or posts.
TzkBlobStream::~TzkBlobStream() {
  if (!opened_ || !modified_) return;
  field_->SetModified(true);
  try {
    dataset_->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field_));
  } catch (...) {
    // A destructor raises nothing; the field is marked modified already.
  }
}

TzkBlobNumber TzkBlobStream::BlobNr(bool& isNull) const {
  TzkBlobNumber number = 0;
  dataset_->GetBlobNr(record_, field_, number, isNull);
  return number;
}

// A stream open for reading and writing counts as writing here: its read errors are raised at
// once, and the edited buffer's number is not replaced from the table.
bool TzkBlobStream::ShouldRetry(TzkErrorCode code) const noexcept {
  if (mode_ != bmRead) return false;
  return code == zkErrInvalidBlockNumber || code == zkErrNotAHeapBlock || code == zkErrInvalidSegment ||
         code == zkErrSegmentDeleted || zkErrorCategory(code) == 0x23;
}

bool TzkBlobStream::RefreshBlobNr(TzkErrorCode& code) {
  // The GetRecord below may park an error of its own, so the one that led here is put aside and
  // restored before the caller decides whether to raise it.
  TzkErrorCode parked = 0;
  std::string message;
  EzkBaseException::GetParkedError(parked, message);
  // The engine cursor need not stand on the dataset's active record; it is moved there first so
  // that GetRecord reads the row this stream belongs to.
  dataset_->UpdateCursorPos();
  std::vector<uint8_t> fresh(static_cast<size_t>(dataset_->RecordLength()));
  const TzkErrorCode read = dataset_->EngineCursor()->GetRecord(false, fresh.data());
  // Returning true sends the caller round its loop once more. There BlobNr finds the field null,
  // so GetSize answers 0 and Read ends with the bytes it has.
  if (read == zkErrKeyOrRecordDeleted || read == zkErrNoCurrentRecord) {
    code = read;
    dataset_->SetBlobNr(record_, field_, 0);
    return true;
  }
  if (read != 0) EzkBaseException::ClearParkedError();
  bool isNull = false;
  const TzkBlobNumber mine = BlobNr(isNull);
  TzkBlobNumber now = 0;
  bool nowNull = false;
  if (read == 0) dataset_->GetBlobNr(fresh.data(), field_, now, nowNull);
  // The stream's error stays the one to raise when nothing changed.
  EzkBaseException::SetParkedError(parked, message);
  // An unchanged number would only fail again, so false lets the caller raise. If the buffer holds
  // 40 and the table now 57, 57 is stored and the call repeated; if the table's field is null, now
  // is 0 and the buffer's field becomes null too.
  if (read != 0 || now == mine) return false;
  dataset_->SetBlobNr(record_, field_, now);
  return true;
}

// With zkBlobReadRetries at 3 the engine is asked at most four times: retries 0, 1 and 2 may go
// round again, while at 3 the code goes to CheckFieldError.
int64_t TzkBlobStream::GetSize() {
  if (!opened_) return 0;
  for (int retries = 0;; ++retries) {
    bool isNull = false;
    const TzkBlobNumber number = BlobNr(isNull);
    if (isNull) return 0;
    uint32_t length = 0;
    TzkErrorCode code = dataset_->EngineCursor()->GetBlobLength(fieldIndex_, number, length, readOldValue_);
    if (code == 0) return length;
    if (retries < zkBlobReadRetries && ShouldRetry(code) && RefreshBlobNr(code)) continue;
    TzkDataset::CheckFieldError(field_, code);
  }
}

int64_t TzkBlobStream::Read(void* buffer, int64_t count) {
  if (!opened_ || count <= 0) return 0;
  bool isNull = false;
  BlobNr(isNull);
  if (isNull) return 0;
  // The caller's buffer is filled in place.
  TzkStaticMemoryStream target(buffer, count);
  int64_t done = 0;
  int retries = 0;
  while (done < count) {
    const int64_t left = count - done;
    // With a chunk size of 524288 a count of 1200000 is split into 524288, 524288 and 151424. Size
    // 0 lifts the limit, but the engine's count is 32 bits wide, so UINT32_MAX still caps a call.
    const auto chunk = static_cast<uint32_t>(
        chunkSize_ == 0 ? std::min<int64_t>(left, UINT32_MAX) : std::min<int64_t>(left, chunkSize_));
    const TzkBlobNumber number = BlobNr(isNull);
    if (isNull) break;  // the BLOB went away under a retry
    // Set again on each pass, because a failed call may have left part of a chunk in the target;
    // the repeat overwrites it.
    target.SetPosition(done);
    TzkErrorCode code = dataset_->EngineCursor()->ReadBlob(fieldIndex_, number, static_cast<uint32_t>(position_),
                                                           chunk, target, readOldValue_);
    if (code != 0) {
      if (retries < zkBlobReadRetries && ShouldRetry(code) && RefreshBlobNr(code)) {
        ++retries;
        continue;
      }
      // A vanished record or a refused offset counts as the end of the data: the parked error is
      // dropped and the bytes already copied are returned.
      if (code == zkErrKeyOrRecordDeleted || code == zkErrNoCurrentRecord || code == zkErrInvalidBlobOffset) {
        EzkBaseException::ClearParkedError();
        break;
      }
      TzkDataset::CheckFieldError(field_, code);
    }
    retries = 0;
    // The target's position tells how much really arrived. Less than was asked for means the BLOB
    // has ended, so no further call is made.
    const int64_t got = target.Position() - done;
    position_ += got;
    done += got;
    if (got < chunk) break;
  }
  return done;
}

// Knows no partial result: either the engine takes all chunks and count is returned, or
// CheckFieldError raises.
int64_t TzkBlobStream::Write(const void* buffer, int64_t count) {
  if (count < 1 || !opened_ || mode_ == bmRead) return 0;
  TzkBlobNumber number = 0;
  // Gives a null field its BLOB before the loop and puts the number into the record, so all chunks
  // go to the same BLOB.
  dataset_->CreateBlobIfNeeded(record_, field_, number);
  const auto* data = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t left = count - done;
    const auto chunk = static_cast<uint32_t>(
        chunkSize_ == 0 ? std::min<int64_t>(left, UINT32_MAX) : std::min<int64_t>(left, chunkSize_));
    const TzkErrorCode code =
        dataset_->EngineCursor()->WriteBlob(fieldIndex_, number, static_cast<uint32_t>(position_), chunk, data + done);
    if (code != 0) TzkDataset::CheckFieldError(field_, code);
    position_ += chunk;
    done += chunk;
  }
  modified_ = true;
  return count;
}

// Accepts a position beyond the end without a check. soEnd asks the engine for the length, so it
// may raise; a length of 1000 with offset -100 gives 900.
int64_t TzkBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning:
      position_ = offset;
      break;
    case soCurrent:
      position_ += offset;
      break;
    case soEnd:
      position_ = GetSize() + offset;
      break;
  }
  return position_;
}

void TzkBlobStream::SetSize(int64_t newSize) {
  if (mode_ == bmRead) TzkDataset::CheckFieldError(field_, zkErrFieldReadOnly);
  if (!opened_) return;
  // Checked before the cast to 32 bits, which would turn 4294967296 into 0 and empty the BLOB.
  if (newSize < 0 || newSize > UINT32_MAX) TzkDataset::CheckFieldError(field_, zkErrInvalidBlobOffset);
  const TzkErrorCode code = dataset_->TruncateFieldBlob(record_, field_, static_cast<uint32_t>(newSize));
  if (code != 0) TzkDataset::CheckFieldError(field_, code);
  modified_ = true;
}

void TzkBlobStream::Truncate() { SetSize(position_); }

// ---- The dataset's part ------------------------------------------------------------------

void TzkDataset::CheckNoBlobStreams() const {
  // An open stream keeps a pointer to the active record buffer and relies on the cursor's row. The
  // state changes below could replace either while the stream is in use.
  if (firstBlobStream_ != nullptr) RaiseMsg(SzkBlobStreamsOpen);
}

// This override and the seven after it check before calling the inherited method, so a refused
// change raises before the application's Before event runs.
void TzkDataset::DoBeforeScroll() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeScroll();
}
void TzkDataset::DoBeforeRefresh() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeRefresh();
}
void TzkDataset::DoBeforeEdit() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeEdit();
}
void TzkDataset::DoBeforeInsert() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeInsert();
}
void TzkDataset::DoBeforePost() {
  CheckNoBlobStreams();
  TDataSet::DoBeforePost();
}
void TzkDataset::DoBeforeCancel() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeCancel();
}
void TzkDataset::DoBeforeDelete() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeDelete();
}
void TzkDataset::DoBeforeClose() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeClose();
}

// On return number is 0 exactly when isNull is true, whether the null bit was set or a stored 0
// was found; callers may test either one.
void TzkDataset::GetBlobNr(const uint8_t* record, const TField* field, TzkBlobNumber& number, bool& isNull) const {
  const int32_t index = field->FieldNo() - 1;
  number = 0;
  isNull = fieldsDescriptor_->TestNullBit(index, record);
  if (!isNull) {
    const uint8_t* data = fieldsDescriptor_->GetFieldDataPtr(index, record);
    number = data != nullptr ? zkLoadLE64(data) : 0;
    isNull = number == 0;
  }
}

void TzkDataset::SetBlobNr(uint8_t* record, const TField* field, TzkBlobNumber number) const {
  const int32_t index = field->FieldNo() - 1;
  if (number == 0) {
    fieldsDescriptor_->SetFieldNull(index, record, true);
    return;
  }
  // The data pointer of a null field is nullptr: the field goes non-null
  // first.
  fieldsDescriptor_->SetFieldNull(index, record, false);
  zkStoreLE64(fieldsDescriptor_->GetFieldDataPtr(index, record), number);
}

// If the engine cannot create the BLOB, CheckFieldError raises before SetBlobNr, and the record's
// field stays null.
void TzkDataset::CreateBlobIfNeeded(uint8_t* record, const TField* field, TzkBlobNumber& number) {
  bool isNull = false;
  GetBlobNr(record, field, number, isNull);
  if (!isNull) return;
  const TzkErrorCode code = cursor_->CreateBlob(field->FieldNo() - 1, number);
  if (code != 0) CheckFieldError(field, code);
  SetBlobNr(record, field, number);
}

// A missing BLOB already has length 0, so cutting it to 0 succeeds and any other length is an
// error. That error is parked and returned as a code, which lets SetSize treat it like one from
// the cursor.
TzkErrorCode TzkDataset::TruncateFieldBlob(uint8_t* record, const TField* field, uint32_t length) {
  TzkBlobNumber number = 0;
  bool isNull = false;
  GetBlobNr(record, field, number, isNull);
  if (isNull) return length != 0 ? EzkBaseException::ParkError(zkErrInvalidBlobOffset, {}) : 0;
  return cursor_->TruncateBlob(field->FieldNo() - 1, number, length);
}

std::unique_ptr<TStream> TzkDataset::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  CheckActive();
  if (field == nullptr) RaiseCode(zkErrInvalidParameter);
  auto* blob = dynamic_cast<TBlobField*>(field);
  const int no = field->FieldNo();
  // The order matters: the field number is proved to lie between 1 and GetFieldCount before
  // GetField is called with it less one.
  if (blob == nullptr || field->FieldKind() != fkData || no <= 0 || no > fieldsDescriptor_->GetFieldCount() ||
      !IsBlobType(fieldsDescriptor_->GetField(no - 1)->GetFieldType()))
    CheckFieldError(field, zkErrNotABlob);
  const TzkFieldType type = fieldsDescriptor_->GetField(no - 1)->GetFieldType();
  // Without the gboBlobs option the batch carries no BLOB contents, and a block read falls through
  // to the direct engine stream.
  if (State() == dsBlockRead && (blockReadOptions_ & static_cast<int32_t>(TzkRecordGetBatchExOption::gboBlobs)) != 0)
    return std::make_unique<TzkBlockModeBlobStream>(blob, mode);
  auto stream = std::make_unique<TzkBlobStream>(blob, State() == dsOldValue, mode);
  // Only memos hold text: a plain or graphic BLOB's bytes are never
  // converted, whatever the field's Transliterate says.
  if (field->Transliterate() && (type == zktBlobMemo || type == zktBlobWideMemo))
    return std::make_unique<TzkMemoBlobStream>(blob, std::move(stream), mode);
  return stream;
}

TFieldClass TzkDataset::GetFieldClass(TFieldType type) const {
  // Wide memos come here as ftMemo too, since their mapper reports that type, so both kinds get a
  // TzkMemoField.
  if (type == ftMemo) return [](TDataSet& dataSet) -> TField* { return TComponent::CreateOwned<TzkMemoField>(dataSet); };
  return TDataSet::GetFieldClass(type);
}

void TzkDataset::CloseBlob(TField* field) {
  TRecordBuffer record = nullptr;
  if (field == nullptr || !cursor_ || !GetActiveRecordBuffer(record)) return;
  TzkBlobNumber number = 0;
  bool isNull = false;
  GetBlobNr(record, field, number, isNull);
  if (isNull) return;
  const TzkErrorCode code = cursor_->FreeBlob(field->FieldNo() - 1, number);
  // Taken as success: the parked error is cleared and the field set to null, so the buffer no
  // longer refers to that BLOB. After a plain success the number stays in the record.
  if (code == zkErrBlobModified) {
    EzkBaseException::ClearParkedError();
    SetBlobNr(record, field, 0);
    return;
  }
  if (code != 0) CheckFieldError(field, code);
}

// ---- TzkBlockModeBlobStream --------------------------------------------------------------

TzkBlockModeBlobStream::TzkBlockModeBlobStream(TBlobField* field, TBlobStreamMode mode)
    : TzkBaseBlobStream(field, mode) {
  if (mode != bmRead) throw EzkDatabaseError::CreatePlainCode(zkErrFieldReadOnly);
  TRecordBuffer entry = nullptr;
  // Without a record, or with a null field, length_ stays 0 and data_ null; Read then returns
  // before it touches data_.
  if (!dataset_->GetActiveRecordBuffer(entry)) return;
  if (dataset_->FieldsDescriptor()->TestNullBit(fieldIndex_, entry)) return;
  // The field holds the Int64 batch offset of the BLOB's length word.
  int64_t offset = 0;
  std::memcpy(&offset, entry + dataset_->FieldOffset(fieldIndex_ + 1), sizeof offset);
  dataset_->BlockBlobData(offset, data_, length_);
}

int64_t TzkBlockModeBlobStream::Read(void* buffer, int64_t count) {
  // With 10 bytes, position 7 and count 8, 3 bytes are copied. A negative count gives 0.
  const int64_t available = std::max<int64_t>(0, std::min<int64_t>(count, length_ - position_));
  if (available == 0) return 0;
  std::memcpy(buffer, data_ + position_, static_cast<size_t>(available));
  position_ += static_cast<int32_t>(available);
  return available;
}

int64_t TzkBlockModeBlobStream::Write(const void* /*buffer*/, int64_t /*count*/) { return 0; }

int64_t TzkBlockModeBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = position_;
  switch (origin) {
    case soBeginning:
      target = offset;
      break;
    case soCurrent:
      target = position_ + offset;
      break;
    case soEnd:
      target = length_ + offset;
      break;
  }
  // Kept inside the BLOB's bytes: reads never leave the entry.
  position_ = static_cast<int32_t>(std::clamp<int64_t>(target, 0, length_));
  return position_;
}

// Ends in the read-only error for any size, whereas Write refuses quietly by returning 0.
void TzkBlockModeBlobStream::SetSize(int64_t /*newSize*/) { Truncate(); }

void TzkBlockModeBlobStream::Truncate() { TzkDataset::CheckFieldError(field_, zkErrFieldReadOnly); }

// ---- TzkMemoBlobStream ------------------------------------------------------------------

TzkMemoBlobStream::TzkMemoBlobStream(TBlobField* field, std::unique_ptr<TzkBlobStream> inner, TBlobStreamMode mode)
    : TzkBaseBlobStream(field, mode), inner_(std::move(inner)) {
  const TzkFieldDescriptor& descriptor = *dataset_->FieldsDescriptor()->GetField(fieldIndex_);
  isWide_ = descriptor.GetFieldType() == zktBlobWideMemo;
  codePage_ = descriptor.GetStorageCodePage();
  inner_->Seek(0, soBeginning);
  // No conversion is needed: working_ is the inner stream itself and converted_ stays null. Writes
  // reach the BLOB directly, and Store has nothing to do.
  if (!isWide_ && codePage_ == 0) {
    working_ = inner_.get();
    return;
  }
  converted_ = std::make_unique<TzkMemoryStream>();
  working_ = converted_.get();
  // The inner stream has already emptied the BLOB in this mode, so there is no old text to load.
  if (mode == bmWrite) return;
  const int64_t size = inner_->Size();
  std::string bytes(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  // Cut to the bytes really read, which may be fewer than the size reported just before.
  bytes.resize(static_cast<size_t>(inner_->Read(bytes.data(), static_cast<int64_t>(bytes.size()))));
  TzkWideString text;
  if (isWide_) {
    // Two bytes make one unit, low byte first; an odd last byte is dropped, so 7 bytes give 3
    // units.
    text.resize(bytes.size() / 2);
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  } else {
    text = zkStringToWideString(bytes, codePage_);
  }
  const std::string shown = zkWideStringToString(text, 0);
  if (!shown.empty()) converted_->WriteBuffer(shown.data(), static_cast<int64_t>(shown.size()));
  converted_->Seek(0, soBeginning);
}

TzkMemoBlobStream::~TzkMemoBlobStream() {
  try {
    // Must come before inner_ is released, as the text is written through it. Releasing inner_
    // then fires the field's change event with the new text already in place.
    Store();
  } catch (...) {
    // A destructor raises nothing; the text stays unstored.
  }
  inner_.reset();
}

void TzkMemoBlobStream::Store() {
  if (!modified_ || !inner_ || !converted_) return;
  const auto* data = static_cast<const uint8_t*>(converted_->Memory());
  const TzkWideString text = zkBytesToWideString(data, static_cast<size_t>(converted_->Size()), 0);
  inner_->Seek(0, soBeginning);
  if (!text.empty()) {
    if (isWide_) {
      std::string bytes(text.size() * 2, '\0');
      for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
      }
      inner_->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    } else {
      const std::string bytes = zkWideStringToString(text, codePage_);
      inner_->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
  }
  // Writing began at 0, so the inner position is now the new length and the cut removes what is
  // left of a longer old text. For an empty text the position is 0 and the whole BLOB goes.
  inner_->Truncate();
}

int64_t TzkMemoBlobStream::Read(void* buffer, int64_t count) { return working_->Read(buffer, count); }

int64_t TzkMemoBlobStream::Write(const void* buffer, int64_t count) {
  if (mode_ == bmRead) return 0;
  modified_ = true;
  return working_->Write(buffer, count);
}

int64_t TzkMemoBlobStream::Seek(int64_t offset, TSeekOrigin origin) { return working_->Seek(offset, origin); }

void TzkMemoBlobStream::SetSize(int64_t newSize) {
  if (mode_ == bmRead) TzkDataset::CheckFieldError(field_, zkErrFieldReadOnly);
  modified_ = true;
  working_->SetSize(newSize);
}

int64_t TzkMemoBlobStream::GetSize() { return working_->Size(); }

void TzkMemoBlobStream::Truncate() {
  if (mode_ == bmRead) TzkDataset::CheckFieldError(field_, zkErrFieldReadOnly);
  if (working_ == inner_.get()) {
    inner_->Truncate();
    return;
  }
  // Only shortens. At or past the end nothing changes and modified_ is left alone, so no needless
  // store follows.
  const int64_t position = working_->Position();
  if (position < working_->Size()) {
    working_->SetSize(position);
    modified_ = true;
  }
}

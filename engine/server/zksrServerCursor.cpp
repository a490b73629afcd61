/*
 * Provides the common layer of the server's table cursors: public operations run the matching
 * Internal operation inside a call frame, while filters, insert options, default values and
 * validations are kept here for those operations to use. Filter engines and handlers read records
 * through a small fields source that can be cut loose from the cursor, so an engine that still
 * holds the source after Close gets empty answers. Construction has two steps, the constructor and
 * then FinishConstruction, which settles write access and positions the cursor. Batches of records
 * are packed into one stream whose header carries the status that ended them. The statement entry
 * points at the end wrap their Internal steps in a deadline and the owner lock.
 */
#include "zksrServerCursor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zkllBde.h"
#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zkllTypes.h"
#include "zksdCursorHelpers.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdFilterEngineBase.h"
#include "zksdValidations.h"
#include "zksrServerTransContext.h"

namespace {

// Parks the code without a text of its own and passes on the result of ParkError, so a failing
// operation can park and return in one statement.
TzkErrorCode CursorFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

// For these four types the record holds a 64-bit BLOB number at the field's offset instead of the
// value, so a reader has to fetch the content through the cursor.
bool CursorIsBlobType(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

// Stores the lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00. The cast
// to unsigned comes before the shifts so that negative values are split by their bit pattern.
void PutInt32(uint8_t* p, int32_t v) noexcept {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Writes at the stream's current position. The batch code relies on this to go back and overwrite
// a length or header word it wrote earlier as a placeholder.
void WriteInt32(TStream& stream, int32_t v) {
  uint8_t bytes[4];
  PutInt32(bytes, v);
  stream.WriteBuffer(bytes, 4);
}

// Whether the handler factories could find anything to apply: a table
// without default values, CHECK conditions and required columns (every
// result table of a query) gets no handler, and is spared building one to
// throw away (a tenth of a one-row query's handed-out cursor).
bool MayHaveDefaults(const TzkFieldsDescriptor& fields) {
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
    if (fields.GetField(i)->GetDefaultValue()) return true;
  return false;
}

// Looks at the table-wide conditions first and then at the fields, stopping at the first hit. A
// required column counts even when it has no condition, because the validations handler is what
// enforces it on insert or modify.
bool MayHaveValidations(const TzkFieldsDescriptor& fields) {
  if (fields.GetFieldsValidations()) return true;
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const TzkFieldDescriptor& field = *fields.GetField(i);
    if (field.GetValidations() || field.GetRequired()) return true;
  }
  return false;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

TzkServerBaseCursor::TzkServerBaseCursor(TzkAbstractDatabase* database, uint8_t openMode, uint32_t timeout,
                                         const TzkFieldsDescriptor* fields)
    : TzkAbstractCursor(database, timeout), openMode_(openMode), readOnly_(openMode == zkOpenReadOnly),
      fields_(fields) {
  // A cursor built without a fields descriptor gets no fields source and no handlers, and
  // RecordFieldsSource then answers null.
  if (fields_) {
    recordSource_.reset(new TzkRecordFieldsSource(*this, *fields_));
    if (MayHaveDefaults(*fields_))
      defaultValueHandler_ = TzkDefaultValueHandler::CreateHandler(*fields_, zkServerSide, this);
    // CHECK conditions read BLOB columns through the cursor's internal
    // operations (the record version asked for, no deadline, no lock).
    if (MayHaveValidations(*fields_))
      validationsHandler_ = TzkValidationsHandler::CreateHandler(
          *fields_, zkServerSide, this,
          zkBlobFieldReader(
              [this](int32_t field, TzkBlobNumber blob, uint32_t& length, bool old) {
                // Both callbacks capture the bare cursor pointer, so the validations handler must
                // not be used once the cursor is gone; Close drops it for that reason.
                return InternalGetBlobLength(field, blob, length, old);
              },
              [this](int32_t field, TzkBlobNumber blob, uint32_t offset, uint32_t length, TStream& target, bool old) {
                return InternalReadBlob(field, blob, offset, length, target, old);
              }));
  }
}

// Second construction step. A writable cursor on a table of level 0 or 1 is turned read-only, with
// zkErrHigherTableLevel as the reason for refused writes; from level 2 on it stays writable. A
// cursor that was read-only already keeps its own refusal code.
void TzkServerBaseCursor::FinishConstruction(int32_t tableLevel) {
  if (!ReadOnly() && tableLevel < 2) {
    readOnly_.store(true, std::memory_order_relaxed);
    refusalCode_ = zkErrHigherTableLevel;
  }
  // The cursor has to start before the first record. A failure here is raised as an exception,
  // since the method has no result to return it in.
  zkCheckError(InternalSetToBegin());
}

// Tells whether the cursor still carries nothing that a user added or changed.
// ResetOpenModeForReuse does not restore the things tested here, so a cursor that fails this test
// cannot be brought back to its opening state by that call alone.
bool TzkServerBaseCursor::HoldsNothingOfItsOwn() noexcept {
  if (recordCountTask_ || nestedScans_ != 0 || !recordFilters_.Empty() || !keyFilters_.Empty()) return false;
  // These compare with the untouched settings: no filter time-out, all insert options on, implicit
  // transactions off. One changed option is enough to answer false, for example a cleared
  // zkInsertValidate bit.
  if (filterTimeout_ != 0 || insertOptions_ != zkInsertAll || implicitTransactions_) return false;
  // The fields source is handed to filter engines, which keep it counted.
  if (recordSource_ && recordSource_->RefCount() != 0) return false;
  // Properties, extenders and open uses live in the base class but would equally be carried over
  // to the next user.
  return !Properties() && !HasExtenders() && GetUseCount() == 0;
}

// Returns the access state to what the open mode asked for, undoing MarkReadOnly and the demotion
// for a low table level; that demotion applies again when FinishConstruction runs. It also drops
// the collected lock reasons and the old filter deadline.
void TzkServerBaseCursor::ResetOpenModeForReuse() noexcept {
  readOnly_.store(openMode_ == zkOpenReadOnly, std::memory_order_relaxed);
  refusalCode_ = zkErrTableReadOnly;
  lockFailureReason_.Clear();
  filterDeadline_ = 0;
}

// Gives a count that is still attached the same notice as Close does, which covers a cursor
// destroyed without having been closed.
TzkServerBaseCursor::~TzkServerBaseCursor() {
  if (IzkRecordCountTask* task = recordCountTask_) task->CursorClosing();
}

void TzkServerBaseCursor::Close() noexcept {
  // A running count stops (restoring path and filters) before they go.
  if (IzkRecordCountTask* task = recordCountTask_) task->CursorClosing();
  // The chains go before the source is detached, because their engines were created on the
  // cursor's fields sources.
  recordFilters_.Clear();
  keyFilters_.Clear();
  // The source is detached and not destroyed here: an engine outside the chains may still hold a
  // count on it, and must find an object that answers without a cursor.
  if (recordSource_) recordSource_->Detach();
  // The handlers were created with a pointer to this cursor, so they are released while it is
  // still whole, before the base class closes.
  defaultValueHandler_.reset();
  validationsHandler_.reset();
  TzkAbstractCursor::Close();
}

// Precondition: the cursor has a database and that database has a transaction context, since
// neither is tested. CurrentTransaction makes both tests before it calls this.
TzkServerTransContext& TzkServerBaseCursor::TransContext() const noexcept {
  return *static_cast<TzkServerTransContext*>(GetDatabase()->GetTransContext());
}

// A filled private slot takes precedence over the transaction of the database's context. With an
// empty slot, and no database or no context to ask, the answer is null, which callers treat as no
// transaction.
TzkServerTransaction* TzkServerBaseCursor::CurrentTransaction() const noexcept {
  if (privateSlot_ && *privateSlot_) return privateSlot_->get();
  TzkAbstractDatabase* database = GetDatabase();
  if (!database || !database->GetTransContext()) return nullptr;
  return TransContext().Transaction();
}

// Overwrites an earlier refusal code as well, so a cursor demoted for its table level reports
// zkErrTableReadOnly from here on.
void TzkServerBaseCursor::MarkReadOnly() noexcept {
  readOnly_.store(true, std::memory_order_relaxed);
  refusalCode_ = zkErrTableReadOnly;
}

IzkFieldsSource* TzkServerBaseCursor::RecordFieldsSource() noexcept {
  return recordSource_ ? recordSource_->Source() : nullptr;
}

// ---- Record fields source ---------------------------------------------------------------------

TzkRecordFieldsSource::TzkRecordFieldsSource(TzkServerBaseCursor& cursor, const TzkFieldsDescriptor& fields)
    : TzkInterfacedObject(true), cursor_(&cursor), fields_(&fields) {
  // The creator's hold keeps the object; the owner's deleter ends it.
  EndConstruction();
}

// Breaks both links at once. Afterwards the lookups answer false, -1, 0 or null and
// ReadFieldAsVariant yields an empty variant, so holders of the source need no test of their own.
void TzkRecordFieldsSource::Detach() noexcept {
  cursor_ = nullptr;
  fields_ = nullptr;
}

bool TzkRecordFieldsSource::GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type,
                                         int32_t& units, bool& isNull, const void*& data) const {
  return fields_ && fields_->GetFieldData(index, name, buffer, type, units, isNull, data);
}

void TzkRecordFieldsSource::ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const {
  // Emptied first, so that a detached source or an index outside 0 to count - 1 leaves an empty
  // variant and not the caller's earlier value.
  value = TzkVariant();
  if (!fields_ || index < 0 || index >= fields_->GetFieldCount()) return;
  // A BLOB's content can be had only through the cursor and a real record. When either is missing
  // the field falls through to the descriptor's own reader below.
  if (cursor_ && buffer && CursorIsBlobType(fields_->GetField(index)->GetFieldType())) {
    cursor_->GetFieldValue(buffer, index, value);
    return;
  }
  fields_->ReadFieldAsVariant(buffer, index, value);
}

int32_t TzkRecordFieldsSource::GetFieldIndex(std::string_view name) const {
  return fields_ ? fields_->GetFieldIndex(name) : -1;
}

int32_t TzkRecordFieldsSource::GetFieldCount() const { return fields_ ? fields_->GetFieldCount() : 0; }

IzkFieldInfo* TzkRecordFieldsSource::GetFieldInfo(int32_t index) const {
  return fields_ ? fields_->GetFieldInfo(index) : nullptr;
}

TzkAbstractCursor* TzkRecordFieldsSource::GetCursor() const { return cursor_; }

// Without a transaction there is nothing to object, so the result is 0. Otherwise the
// transaction's status is the result, and a transaction that has already failed thus refuses
// further writes with its own code.
TzkErrorCode TzkServerBaseCursor::CheckWritable() {
  TzkServerTransaction* transaction = CurrentTransaction();
  return transaction ? transaction->GetStatus() : 0;
}

TzkErrorCode TzkServerBaseCursor::RenameField(int32_t, std::string_view) { return CursorFail(zkErrNotSupported); }

void TzkServerBaseCursor::PropertyChanged(std::string_view name, std::string_view value) {
  // The base class sees every property change first; only the three insert options get extra
  // handling, and other names return early with insertOptions_ untouched.
  TzkAbstractCursor::PropertyChanged(name, value);
  uint8_t bit = 0;
  if (zkSameTextAscii(name, "INSERT_OPTIONS_SETDEFAULT"))
    bit = zkInsertSetDefaults;
  else if (zkSameTextAscii(name, "INSERT_OPTIONS_SETAUTOINC"))
    bit = zkInsertSetAutoInc;
  else if (zkSameTextAscii(name, "INSERT_OPTIONS_VALIDATE"))
    bit = zkInsertValidate;
  else
    return;
  // Only a value matching True sets the bit; any other text, an empty one included, clears it. The
  // other two bits keep their state, and the next Insert passes the combined mask on.
  if (zkSameTextAscii(value, "True"))
    insertOptions_ = static_cast<uint8_t>(insertOptions_ | bit);
  else
    insertOptions_ = static_cast<uint8_t>(insertOptions_ & ~bit);
}

// ---- Lock failures and filter time-out --------------------------------------------------------

TzkErrorCode TzkServerBaseCursor::ReportLockFailure(TzkErrorCode code) {
  // Builds the text from the reasons gathered during the failed lock attempt. Reasons A and B give
  // the placeholder, two carriage returns, A, a line break and B; with no reasons the text stays
  // empty.
  std::string text;
  if (lockFailureReason_.Count() > 0) {
    text.assign(zkStdTextPlaceholder);
    text += "\r\r";
    for (int i = 0; i < lockFailureReason_.Count(); ++i) {
      if (i > 0) text += "\r\n";
      text += lockFailureReason_[i];
    }
  }
  // When the recorded conflict lies within the same session, the caller's code is replaced by
  // zkErrConflictingLock. This has to be asked before the Clear below, which drops the reasons so
  // that the next failure does not report them again.
  if (lockFailureReason_.SameSession()) code = zkErrConflictingLock;
  lockFailureReason_.Clear();
  return EzkBaseException::ParkError(code, text);
}

// Turns the relative time-out into an absolute tick: at tick 1000 with a time-out of 500 the
// deadline is 1500, and FilterTimedOut first answers true at 1501. A later change of the time-out
// does not move a deadline already set.
void TzkServerBaseCursor::StartFilterDeadline() noexcept { filterDeadline_ = zkTickCount64() + filterTimeout_; }

// Sets the code only when it answers true, so a caller's code survives a negative answer. Reaching
// the deadline exactly does not count as expired.
bool TzkServerBaseCursor::FilterTimedOut(TzkErrorCode& code) const noexcept {
  const uint64_t now = zkTickCount64();
  // Outside nested scans the cursor's own filter deadline decides, and the error names the filter.
  if (nestedScans_ <= 0) {
    if (now > filterDeadline_) {
      code = zkErrFilterTimeout;
      return true;
    }
    return false;
  }
  // Within a nested scan the filter deadline is ignored and the deadline of the surrounding call
  // applies, with the general time-out error. If no such deadline is set, the scan never times out
  // here.
  const std::optional<uint64_t> deadline = zkGetDeadline();
  if (deadline && now > *deadline) {
    code = zkErrTimeout;
    return true;
  }
  return false;
}

// ---- Field values --------------------------------------------------------------------------

void TzkServerBaseCursor::GetFieldValue(const void* record, int32_t field, TzkVariant& value) {
  const TzkFieldsDescriptor& fields = Fields();
  const TzkFieldDescriptor& descriptor = *fields.GetField(field);
  if (!CursorIsBlobType(descriptor.GetFieldType())) {
    fields.ReadFieldAsVariant(record, field, value);
    return;
  }
  ReadBlobValue(record, field, static_cast<int32_t>(descriptor.GetFieldType()), value);
}

// Fetches the current version of the BLOB, not the old one, in two steps: its length, then all its
// bytes in one read. The field type passed in decides whether they become wide text, converted
// text or a byte array.
void TzkServerBaseCursor::ReadBlobValue(const void* record, int32_t field, int32_t type, TzkVariant& value) {
  const TzkFieldsDescriptor& fields = Fields();
  const TzkFieldDescriptor& descriptor = *fields.GetField(field);
  if (fields.IsFieldNull(field, record)) {
    value = TzkVariant();
    return;
  }
  const TzkBlobNumber number = zkLoadLE64(static_cast<const uint8_t*>(record) + descriptor.GetOffset());
  uint32_t length = 0;
  // A failed length leaves the caller's value as it was, whereas a failed read further down raises
  // an exception. A caller that needs an empty value on failure has to empty it first, as
  // ReadFieldAsVariant does.
  if (InternalGetBlobLength(field, number, length, false) != 0) return;  // nothing assigned
  // An empty BLOB gives the same empty variant as a NULL field, so the two cannot be told apart by
  // the value.
  if (length == 0) {
    value = TzkVariant();
    return;
  }
  TzkMemoryStream stream(length);
  zkCheckError(InternalReadBlob(field, number, 0, length, stream, false));
  const auto* first = static_cast<const uint8_t*>(stream.Memory());
  std::vector<uint8_t> bytes(first, first + stream.Size());
  if (type == zktBlobWideMemo) {
    // Two bytes make one UTF-16 unit, low byte first: 41 00 becomes U+0041. An odd last byte is
    // dropped, so 5 bytes give 2 units.
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(zkLoadLE16(&bytes[2 * i]));
    value = TzkVariant::FromWideString(std::move(text));
  } else if (type == zktBlobMemo) {
    // Memo bytes are in the field's storage code page and must be converted with it; another code
    // page would change characters outside the common range.
    value = TzkVariant::FromWideString(zkAnsiToWide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), descriptor.GetStorageCodePage()));
  } else {
    value = TzkVariant::FromByteArray(std::move(bytes), 1);
  }
}

// ---- Public operations -----------------------------------------------------------------------

void TzkServerBaseCursor::EnableImplicitTransactions() { implicitTransactions_ = true; }

TzkErrorCode TzkServerBaseCursor::SetToBegin() {
  return Call([&] { return InternalSetToBegin(); });
}
TzkErrorCode TzkServerBaseCursor::SetToEnd() {
  return Call([&] { return InternalSetToEnd(); });
}
TzkErrorCode TzkServerBaseCursor::SetToCursor(TzkAbstractCursor* other) {
  return Call([&]() -> TzkErrorCode {
    // Moving a cursor to its own position is a success without any work, which spares the Internal
    // operation from handling source and target being the same object.
    if (other == this) return 0;
    return InternalSetToCursor(other);
  });
}

// Searches with filters that exist for this one call. Each descriptor given is turned into an
// engine that is destroyed when the call returns; a null descriptor passes a null engine on.
TzkErrorCode TzkServerBaseCursor::FindRecord(TzkBaseFilterDescriptor* recordFilter,
                                             TzkBaseFilterDescriptor* keyFilter, bool forward) {
  return Call([&]() -> TzkErrorCode {
    // Temporary engines: the cursor's own chains stay as they are.
    std::unique_ptr<TzkBaseFilterEngine> record;
    std::unique_ptr<TzkBaseFilterEngine> key;
    if (recordFilter) {
      record = TzkBaseFilterEngine::CreateForDescriptor(*recordFilter, RecordFieldsSource());
      record->SetActive(true);
    }
    if (keyFilter) {
      // Key filters resolve their field names against the key's fields source, not the record's,
      // because they are applied to index keys.
      key = TzkBaseFilterEngine::CreateForDescriptor(*keyFilter, GetKeyFieldsSource());
      key->SetActive(true);
    }
    return InternalFindRecord(record.get(), key.get(), forward);
  });
}

TzkErrorCode TzkServerBaseCursor::GetBookmark(void* buffer, int32_t size) {
  return Call([&] { return InternalGetBookmark(buffer, size); });
}
TzkErrorCode TzkServerBaseCursor::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                                   int32_t size) {
  return Call([&] { return InternalCompareBookmarks(bookmark1, bookmark2, result, size); });
}
TzkErrorCode TzkServerBaseCursor::SetToBookmark(const void* bookmark, int32_t size) {
  return Call([&] { return InternalSetToBookmark(bookmark, size); });
}
TzkErrorCode TzkServerBaseCursor::BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) {
  return Call([&] {
    // Emptied before the conversion, so a failing one does not leave an old value behind.
    value = TzkVariant();
    return InternalBookmarkToVariant(bookmark, size, value);
  });
}
TzkErrorCode TzkServerBaseCursor::RecNoSupported() { return 0; }
TzkErrorCode TzkServerBaseCursor::GetRecNo(int32_t& number, bool fromEnd) {
  return CallWithAccess([&] { return InternalGetRecNo(number, fromEnd); });
}
TzkErrorCode TzkServerBaseCursor::SetRecNo(int32_t number, bool fromEnd) {
  return CallWithAccess([&] { return InternalSetRecNo(number, fromEnd); });
}
TzkErrorCode TzkServerBaseCursor::GetRecord(bool lock, void* record) {
  return Call([&] { return InternalGetRecord(lock, record); });
}
TzkErrorCode TzkServerBaseCursor::Next(bool lock, void* record) {
  return Call([&] { return InternalNext(lock, record); });
}
TzkErrorCode TzkServerBaseCursor::Prior(bool lock, void* record) {
  return Call([&] { return InternalPrior(lock, record); });
}
TzkErrorCode TzkServerBaseCursor::Insert(bool lock, void* record) {
  // The mask kept by PropertyChanged decides which of defaults, auto-increment values and
  // validation apply to this insert.
  return Call([&] { return InternalInsert(lock, insertOptions_, record); });
}
TzkErrorCode TzkServerBaseCursor::Modify(void* record, bool releaseLock) {
  return Call([&] { return InternalModify(record, releaseLock); });
}
TzkErrorCode TzkServerBaseCursor::Delete() {
  return Call([&] { return InternalDelete(nullptr); });
}
TzkErrorCode TzkServerBaseCursor::IsRecordLocked(int32_t lockType, bool& state) {
  // Set before the frame is entered, so the caller reads false even if the call fails before the
  // lambda runs.
  state = false;
  return Call([&]() -> TzkErrorCode {
    int32_t s = 0;
    const TzkErrorCode code = InternalIsRecordLocked(lockType, s);
    state = s != 0;
    return code;
  });
}
TzkErrorCode TzkServerBaseCursor::ReleaseRecordLock(bool all) {
  return Call([&] { return InternalReleaseRecordLock(all); });
}
TzkErrorCode TzkServerBaseCursor::GetAutoIncValue(uint32_t& value) {
  return CallWithAccess([&]() -> TzkErrorCode {
    value = InternalGetAutoIncValue();
    return 0;
  });
}
TzkErrorCode TzkServerBaseCursor::SetAutoIncValue(uint32_t value) {
  return CallGuarded([&] { return InternalSetAutoIncValue(value); });
}

// ---- Filters -------------------------------------------------------------------------------

TzkErrorCode TzkServerBaseCursor::AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) {
  // The last argument picks the chain: false for record filters here and in the callback variant,
  // true in the two key filter methods below.
  return zkCursorAddExpressionFilter(*this, expression, size, handle, false);
}
TzkErrorCode TzkServerBaseCursor::AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback,
                                                    uint32_t& handle) {
  return zkCursorAddCallbackFilter(*this, callbackData, callback, handle, false);
}
TzkErrorCode TzkServerBaseCursor::AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) {
  return zkCursorAddExpressionFilter(*this, expression, size, handle, true);
}
TzkErrorCode TzkServerBaseCursor::AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback,
                                                       uint32_t& handle) {
  return zkCursorAddCallbackFilter(*this, callbackData, callback, handle, true);
}

// The chain takes over the new engine and gives out the handle by which it is later activated,
// deactivated or removed.
TzkErrorCode TzkServerBaseCursor::AddToChain(TzkFilterRoot& chain, IzkFieldsSource* source,
                                             const TzkBaseFilterDescriptor& descriptor, uint32_t& handle) {
  handle = chain.AddFilter(TzkBaseFilterEngine::CreateForDescriptor(descriptor, source));
  return 0;
}

TzkErrorCode TzkServerBaseCursor::AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  // Handle 0 doubles as the answer for failure: it is set up front and replaced only when the
  // engine was created and added.
  handle = 0;
  return Call([&]() -> TzkErrorCode {
    if (!descriptor) return CursorFail(zkErrInvalidFilterHandle);
    return AddToChain(recordFilters_, RecordFieldsSource(), *descriptor, handle);
  });
}
// Counterpart of AddFilter for callers already inside a call frame. It does not reset the handle
// on failure; AddKeyFilter does that before calling it.
TzkErrorCode TzkServerBaseCursor::InternalAddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  if (!descriptor) return CursorFail(zkErrInvalidFilterHandle);
  return AddToChain(keyFilters_, GetKeyFieldsSource(), *descriptor, handle);
}
TzkErrorCode TzkServerBaseCursor::AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  handle = 0;
  return Call([&] { return InternalAddKeyFilter(descriptor, handle); });
}
TzkErrorCode TzkServerBaseCursor::SetFilterTimeout(uint32_t milliseconds) {
  // Takes the lock alone instead of going through Call as the other filter methods do, since it
  // merely stores a number. The value counts from the next StartFilterDeadline on.
  return zkServerCall(
      *this,
      [&]() -> TzkErrorCode {
        filterTimeout_ = milliseconds;
        return 0;
      },
      zkCallLock);
}
TzkErrorCode TzkServerBaseCursor::ActivateFilter(uint32_t handle) {
  return Call([&] { return recordFilters_.ActivateFilter(handle); });
}
TzkErrorCode TzkServerBaseCursor::DeactivateFilter(uint32_t handle) {
  return Call([&] { return recordFilters_.DeactivateFilter(handle); });
}
TzkErrorCode TzkServerBaseCursor::RemoveFilter(uint32_t handle) {
  return Call([&]() -> TzkErrorCode {
    // Handle 0 stands for the whole chain, so one call removes every record filter, active or not.
    if (handle == 0) {
      recordFilters_.Clear();
      return 0;
    }
    return recordFilters_.RemoveFilter(handle);
  });
}
TzkErrorCode TzkServerBaseCursor::ActivateKeyFilter(uint32_t handle) {
  return Call([&] { return keyFilters_.ActivateFilter(handle); });
}
TzkErrorCode TzkServerBaseCursor::DeactivateKeyFilter(uint32_t handle) {
  return Call([&] { return keyFilters_.DeactivateFilter(handle); });
}
TzkErrorCode TzkServerBaseCursor::RemoveKeyFilter(uint32_t handle) {
  return Call([&]() -> TzkErrorCode {
    // As with RemoveFilter, handle 0 empties the chain; the record filters are not touched.
    if (handle == 0) {
      keyFilters_.Clear();
      return 0;
    }
    return keyFilters_.RemoveFilter(handle);
  });
}

// ---- Indexes and keys ------------------------------------------------------------------------

TzkErrorCode TzkServerBaseCursor::SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) {
  return Call([&] { return InternalSwitchToIndex(indexName, indexNumber, keepPosition); });
}
TzkErrorCode TzkServerBaseCursor::GetIndexNumber(int32_t& number) {
  return Call([&] { return InternalGetIndexNumber(number); });
}
TzkErrorCode TzkServerBaseCursor::SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord,
                                           bool isKey, int32_t partialLength) {
  return Call([&] { return InternalSetToKey(searchMode, fieldCount, keyOrRecord, isKey, partialLength); });
}
TzkErrorCode TzkServerBaseCursor::FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart,
                                                  bool forward, void* record, const void* keyOrRecord, bool isKey) {
  return Call([&] {
    return InternalFindRecordByKey(fieldCount, partialLength, fromStart, forward, record, keyOrRecord, isKey);
  });
}
TzkErrorCode TzkServerBaseCursor::ResetRange() {
  return Call([&]() -> TzkErrorCode {
    // The Internal result is dropped on purpose, so resetting a cursor that has no range is not an
    // error for the caller.
    static_cast<void>(InternalResetRange());
    return 0;
  });
}
TzkErrorCode TzkServerBaseCursor::SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) {
  return Call([&]() -> TzkErrorCode {
    const TzkErrorCode code = InternalSetRange(start, end);
    if (code != 0) {
      // A failed SetRange must not leave a half-set range, so the range is reset. That reset could
      // park an error of its own; the first code and text are therefore saved and parked again
      // afterwards, so the caller sees why SetRange failed.
      TzkErrorCode parked = 0;
      std::string message;
      EzkBaseException::GetParkedError(parked, message);
      static_cast<void>(InternalResetRange());
      EzkBaseException::SetParkedError(parked, message);
    }
    return code;
  });
}
TzkErrorCode TzkServerBaseCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result,
                                              const void* second, bool secondIsKey, const void* first,
                                              bool firstIsKey) {
  return Call([&] {
    return InternalCompareKeys(fieldCount, partialLength, result, second, secondIsKey, first, firstIsKey);
  });
}

// ---- Batches ---------------------------------------------------------------------------------

TzkErrorCode TzkServerBaseCursor::GetRecordBatch(int32_t requestedSize, int32_t options, bool forward,
                                                 int32_t maximumCount, TStream& stream) {
  return CallWithAccess([&] { return DoGetRecordBatch(requestedSize, options, forward, maximumCount, stream); });
}

// Layout: status and count words, then per record a length word, the record, its bookmark and each
// BLOB as length word plus bytes. The entry length leaves out its own word. With a 100-byte
// record, a 10-byte bookmark and a 20-byte BLOB it is 110 + 24 = 134. As the first entry starts at
// 8, the BLOB's length word lies at 8 + 4 + 110 = 122, and 122 replaces the BLOB number in the
// copy.
TzkErrorCode TzkServerBaseCursor::DoGetRecordBatch(int32_t requestedSize, int32_t options, bool forward,
                                                   int32_t maximumCount, TStream& stream) {
  // A maximum of 0 or less means no limit on the count. A requested size up to 8 returns no
  // records, as the two header words alone already reach it.
  if (maximumCount < 1) maximumCount = 2147483647;
  if (requestedSize < 0) requestedSize = 0;
  stream.SetSize(0);
  stream.SetPosition(0);
  // Reserves memory ahead to avoid repeated growth, but at most 512 KB, so a huge requested size
  // does not claim that much at once. The batch itself may still grow beyond the reserve.
  if (auto* memory = dynamic_cast<TzkMemoryStream*>(&stream))
    memory->SetCapacity(std::min<int64_t>(requestedSize, 0x80000));
  const int32_t recordLength = RecordLength();
  int32_t bookmarkSize = 0;
  const bool withBookmarks = (options & gboBookmarks) != 0;
  if (withBookmarks) zkCheckError(GetBookmarkSize(bookmarkSize));
  const int32_t entryBase = recordLength + (withBookmarks ? bookmarkSize : 0);
  const TzkFieldsDescriptor& fields = Fields();
  std::vector<int32_t> blobFields;
  if ((options & gboBlobs) != 0)
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
      if (CursorIsBlobType(fields.GetField(i)->GetFieldType())) blobFields.push_back(i);

  // Placeholders for status and count, overwritten once the loop has ended and both are known.
  WriteInt32(stream, 0);
  WriteInt32(stream, 0);
  TzkErrorCode status = 0;
  int32_t count = 0;
  bool timedOutFirst = false;
  // The entry is built here and appended whole: no pointer into the stream
  // is held across an append.
  std::vector<uint8_t> entry(static_cast<size_t>(entryBase));
  // The size is tested before a record is fetched, so the last one may exceed it. With 138-byte
  // entries and 200 requested, the stream grows from 8 to 146 to 284 and holds two records.
  while (status == 0 && stream.Size() < static_cast<int64_t>(requestedSize) && count < maximumCount) {
    const int64_t entryStart = stream.Size();
    status = forward ? InternalNext(false, entry.data()) : InternalPrior(false, entry.data());
    // Whatever stops the scan, the end of the table included, goes into the header as the batch's
    // status. A filter time-out before the first record is noted separately, because then there is
    // nothing to deliver.
    if (status != 0) {
      if (status == zkErrFilterTimeout && count == 0) timedOutFirst = true;
      break;
    }
    if (withBookmarks) {
      // Fills the bookmark in behind the record in the same buffer. On failure nothing of this
      // record is in the stream yet, so no rollback is needed.
      status = InternalGetBookmark(entry.data() + recordLength, bookmarkSize);
      if (status != 0) break;
    }
    int32_t entryLength = entryBase;
    stream.SetPosition(entryStart);
    // Written now to reserve the space, so BLOBs can be appended behind it; the length and the
    // record are rewritten when the BLOBs are done.
    WriteInt32(stream, entryLength);
    stream.WriteBuffer(entry.data(), entryBase);
    for (const int32_t field : blobFields) {
      if (fields.IsFieldNull(field, entry.data())) continue;
      const TzkFieldDescriptor& descriptor = *fields.GetField(field);
      uint8_t* slot = entry.data() + descriptor.GetOffset();
      const TzkBlobNumber number = zkLoadLE64(slot);
      uint32_t length = 0;
      const TzkErrorCode lengthCode = InternalGetBlobLength(field, number, length, false);
      // An empty BLOB simply becomes NULL in the copy and the next field follows. A failed length,
      // unlike a failed read below, ends the batch, and the entry is cut off again.
      if (lengthCode != 0 || length == 0) {
        status = lengthCode;
        fields.SetFieldNull(field, entry.data(), true);
        if (status != 0) break;
        continue;
      }
      const int64_t lengthWord = stream.Size();
      stream.SetPosition(lengthWord);
      WriteInt32(stream, static_cast<int32_t>(length));
      TzkErrorCode readCode = InternalReadBlob(field, number, 0, length, stream, false);
      // The position shows whether the read delivered exactly the announced length. A short one is
      // treated as a failure, since the reader would otherwise take the following bytes for BLOB
      // data.
      if (readCode == 0 && stream.Position() != lengthWord + 4 + static_cast<int64_t>(length))
        readCode = CursorFail(zkErrReadFailure);
      if (readCode != 0) {
        // A failed read is forgotten: the field goes NULL in the copy.
        fields.SetFieldNull(field, entry.data(), true);
        // Drops the length word and any partial content, so the next BLOB starts where this one
        // would have.
        stream.SetSize(lengthWord);
        continue;
      }
      // Replaces the BLOB number by the offset of the length word from the start of the stream.
      // This waits until the read has succeeded, so the copy never points at data that was cut
      // off.
      zkStoreLE64(slot, static_cast<uint64_t>(lengthWord));
      entryLength += static_cast<int32_t>(length) + 4;
    }
    if (status != 0) {
      // Removes the unfinished entry; as count is not yet raised, header and content still agree.
      stream.SetSize(entryStart);
      break;
    }
    // The record copy (BLOB numbers replaced) and the final entry length.
    stream.SetPosition(entryStart);
    WriteInt32(stream, entryLength);
    // Only the record part has changed since the first write. The bookmark behind it is left
    // alone, and the position then returns to the end for the next entry.
    stream.WriteBuffer(entry.data(), recordLength);
    stream.SetPosition(stream.Size());
    ++count;
  }
  stream.SetPosition(0);
  WriteInt32(stream, status);
  WriteInt32(stream, count);
  stream.SetPosition(stream.Size());
  // Other stops still return 0, so the caller must read the header's status to learn why the batch
  // ended. Only a filter time-out without a single record fails the call itself.
  return timedOutFirst ? CursorFail(zkErrFilterTimeout) : 0;
}

TzkErrorCode TzkServerBaseCursor::InsertRecordBatch(TStream& stream) {
  return CallGuarded([&] { return InternalInsertRecordBatch(stream); });
}
TzkErrorCode TzkServerBaseCursor::CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode,
                                              int32_t commitInterval) {
  // Same as CopyRecordsEx with validation switched on.
  return Call([&] { return InternalCopyRecords(target, blobCopyMode, true, commitInterval); });
}
TzkErrorCode TzkServerBaseCursor::CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate,
                                                int32_t commitInterval) {
  return Call([&] { return InternalCopyRecords(target, blobCopyMode, validate, commitInterval); });
}
TzkErrorCode TzkServerBaseCursor::DeleteRecords() {
  return Call([&] { return InternalDeleteRecords(); });
}

// ---- BLOBs, streams, table locks ---------------------------------------------------------------

TzkErrorCode TzkServerBaseCursor::CreateBlob(int32_t field, TzkBlobNumber& blobNumber) {
  // In this group, operations that change BLOBs or streams go through CallGuarded, while those
  // that read or query them use Call. A new operation here should keep to that division.
  return CallGuarded([&] { return InternalCreateBlob(field, blobNumber); });
}
TzkErrorCode TzkServerBaseCursor::CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) {
  return CallGuarded([&] { return InternalCreateFileBlob(field, fileName, blobNumber); });
}
TzkErrorCode TzkServerBaseCursor::DeleteBlob(TzkBlobNumber blobNumber) {
  return CallGuarded([&] { return InternalDeleteBlob(blobNumber); });
}
TzkErrorCode TzkServerBaseCursor::FreeBlob(int32_t field, TzkBlobNumber blobNumber) {
  return CallGuarded([&] { return InternalFreeBlob(field, blobNumber); });
}
TzkErrorCode TzkServerBaseCursor::ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                                           TStream& target, bool oldValue) {
  return Call([&] { return InternalReadBlob(field, blobNumber, offset, length, target, oldValue); });
}
TzkErrorCode TzkServerBaseCursor::WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                            uint32_t length, const void* data) {
  return CallGuarded([&] { return InternalWriteBlob(field, blobNumber, offset, length, data); });
}
TzkErrorCode TzkServerBaseCursor::TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) {
  return CallGuarded([&] { return InternalTruncateBlob(field, blobNumber, length); });
}
TzkErrorCode TzkServerBaseCursor::GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                                bool oldValue) {
  return Call([&] { return InternalGetBlobLength(field, blobNumber, length, oldValue); });
}
TzkErrorCode TzkServerBaseCursor::CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) {
  return Call([&] { return InternalCachedBlobOperation(field, cached, blobNumber); });
}
TzkErrorCode TzkServerBaseCursor::GetStreamNames(TStringList& list) {
  return Call([&] { return InternalGetStreamNames(list); });
}
TzkErrorCode TzkServerBaseCursor::WriteStream(std::string_view streamName, TStream& stream) {
  return CallGuarded([&] { return InternalWriteStream(streamName, stream); });
}
TzkErrorCode TzkServerBaseCursor::ReadStream(std::string_view streamName, TStream& stream) {
  return Call([&] { return InternalReadStream(streamName, stream); });
}
TzkErrorCode TzkServerBaseCursor::DeleteStream(std::string_view streamName) {
  return CallGuarded([&] { return InternalDeleteStream(streamName); });
}
TzkErrorCode TzkServerBaseCursor::IsTableLocked(int32_t lockType, bool& state) {
  state = false;
  return Call([&]() -> TzkErrorCode {
    state = InternalIsTableLocked(lockType);
    return 0;
  });
}
TzkErrorCode TzkServerBaseCursor::LockTable(int32_t lockType) {
  return Call([&] { return InternalLockTable(lockType); });
}
TzkErrorCode TzkServerBaseCursor::UnlockTable(int32_t lockType, bool all) {
  return Call([&] { return InternalUnlockTable(lockType, all); });
}

// ---- Cursors, passwords, counts -----------------------------------------------------------------

TzkErrorCode TzkServerBaseCursor::CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  return Call([&] { return InternalCloneCursor(openMode, cursor, false); });
}
TzkErrorCode TzkServerBaseCursor::ChangePassword(std::string_view newPassword) {
  return CallGuarded([&] { return InternalChangePassword(newPassword); });
}
TzkErrorCode TzkServerBaseCursor::CopyBlobFrom(TzkServerBaseCursor&, int32_t, uint32_t, TzkBlobNumber& blobNumber,
                                               TzkBlobNumber) {
  // Refusal for cursors that have no direct BLOB copy. The number is zeroed so that the caller
  // does not go on with a stale one.
  blobNumber = 0;
  return CursorFail(zkErrNotSupported);
}

TzkErrorCode TzkServerBaseCursor::GetRecordCount(uint32_t& count, bool quick) {
  // Uses the same count mode as GetRecordCountAsync, so both answer the same question;
  // GetRecordCountEx lets the caller choose the mode.
  return Call([&] { return InternalGetRecordCount(4, count, quick); });
}
TzkErrorCode TzkServerBaseCursor::GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) {
  return RecordCountAsync(4, taskInfo);
}
TzkErrorCode TzkServerBaseCursor::GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) {
  return Call([&] { return InternalGetRecordCount(countMode, count, quick); });
}

// ---- Statement frame ---------------------------------------------------------------------------

namespace {
// Deadline and owner lock, no exception conversion.
template <class Body>
TzkErrorCode StatementCall(TzkServerStatement& statement, Body&& body) {
  // The deadline is set before the owner lock is requested, so time spent waiting for the lock
  // counts against the statement's time-out. An exception from the body reaches the caller, and
  // the guard releases the lock on the way.
  zkSetTimeout(statement.GetTimeout(), false);
  TzkOwnerLockGuard lock(statement.GetOwnerLock());
  return body();
}
}  // namespace

TzkErrorCode TzkServerStatement::Prepare(int32_t language, std::string_view text, TStream* reply) {
  return StatementCall(*this, [&] { return InternalPrepare(language, text, reply); });
}
TzkErrorCode TzkServerStatement::Exec(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                      TStream* reply) {
  return StatementCall(*this, [&] { return InternalExec(cursor, openMode, reply); });
}
TzkErrorCode TzkServerStatement::SetParams(TzkSqlParamList& params, TStream* reply) {
  return StatementCall(*this, [&] { return InternalSetParams(params, reply); });
}
TzkErrorCode TzkServerStatement::GetParams(TzkSqlParamList& params, TStream* reply) {
  return StatementCall(*this, [&] { return InternalGetParams(params, reply); });
}
TzkErrorCode TzkServerStatement::RunSteps(int32_t language, std::string_view text, TStream* prepareReply,
                                          TzkSqlParamList& params, TStream* setParamsReply,
                                          TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                          TStream* execReply, TStream* getParamsReply, int32_t& stage) {
  // All steps share one deadline and one hold of the lock, so no other call under that lock can
  // slip in between them. They use the Internal operations because the public ones would each
  // start the time-out afresh.
  return StatementCall(*this, [&] {
    return zkRunStatementSteps(
        [&] { return InternalPrepare(language, text, prepareReply); },
        [&] { return InternalSetParams(params, setParamsReply); },
        [&] { return InternalExec(cursor, openMode, execReply); },
        [&] { return InternalGetParams(params, getParamsReply); }, getParamsReply != nullptr, stage);
  });
}

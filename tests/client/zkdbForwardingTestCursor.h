// A cursor that passes every call to the cursor it owns, for tests that
// watch or change a few of the calls a dataset makes (override those).
#pragma once

#include "zksdAbstractCursor.h"

// Delegates the cursor interface to one wrapped cursor, so a derived test class overrides just the
// calls it cares about and inherits plain delegation for the rest. The constructor takes ownership
// of the wrapped cursor and keeps a raw pointer to it, through which each method makes its call.
// Arguments, output references and error codes pass through unchanged, and position, filters,
// ranges and locks stay in the wrapped cursor, as nothing is cached here. The wrapped cursor does
// not know its wrapper, so calls it makes on itself do not reach a derived class's overrides.
class TzkForwardingTestCursor : public TzkAbstractCursor {
 public:
  // The target must not be null, because the methods dereference target_ without a check. target_
  // is read from owned_ and not from the parameter, which has been moved from by then. The base
  // gets a null pointer and 0, so its own state says nothing about the target; a base member that
  // is not overridden here works on this object instead of the wrapped cursor.
  explicit TzkForwardingTestCursor(TzkServerObjectPtr<TzkAbstractCursor> target)
      : TzkAbstractCursor(nullptr, 0), owned_(std::move(target)), target_(owned_.get()) {}

  // Hands out the target's own pointer, not a copy, so a change made through it is a change to
  // what the target uses.
  TzkDataDictionary* GetDataDictionary() override { return target_->GetDataDictionary(); }
  TzkBaseTableDescriptor* GetTableDescriptor() override { return target_->GetTableDescriptor(); }
  [[nodiscard]] TzkErrorCode GetTableName(std::string& name) override { return target_->GetTableName(name); }
  // Has no error code to return, so an override that simulates a failure here can do so just
  // through the value or an exception.
  void GetFieldValue(const void* record, int32_t field, TzkVariant& value) override { target_->GetFieldValue(record, field, value); }
  [[nodiscard]] TzkErrorCode SetToBegin() override { return target_->SetToBegin(); }
  // The other cursor is passed on exactly as given. If it is a forwarding cursor too, the target
  // receives that wrapper, not the cursor inside it.
  [[nodiscard]] TzkErrorCode SetToCursor(TzkAbstractCursor* other) override { return target_->SetToCursor(other); }
  [[nodiscard]] TzkErrorCode SetToEnd() override { return target_->SetToEnd(); }
  [[nodiscard]] TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter, TzkBaseFilterDescriptor* keyFilter, bool forward) override { return target_->FindRecord(recordFilter, keyFilter, forward); }
  [[nodiscard]] TzkErrorCode GetBookmark(void* buffer, int32_t size) override { return target_->GetBookmark(buffer, size); }
  // result comes before size and both are int32_t variables, so swapping them in an override's
  // forwarding call would still compile, with the outcome written into the local size.
  [[nodiscard]] TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result, int32_t size) override { return target_->CompareBookmarks(bookmark1, bookmark2, result, size); }
  [[nodiscard]] TzkErrorCode SetToBookmark(const void* bookmark, int32_t size) override { return target_->SetToBookmark(bookmark, size); }
  [[nodiscard]] TzkErrorCode BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) override { return target_->BookmarkToVariant(bookmark, size, value); }
  [[nodiscard]] TzkErrorCode RecNoSupported() override { return target_->RecNoSupported(); }
  [[nodiscard]] TzkErrorCode GetRecNo(int32_t& number, bool fromEnd) override { return target_->GetRecNo(number, fromEnd); }
  [[nodiscard]] TzkErrorCode SetRecNo(int32_t number, bool fromEnd) override { return target_->SetRecNo(number, fromEnd); }
  [[nodiscard]] TzkErrorCode GetRecord(bool lock, void* record) override { return target_->GetRecord(lock, record); }
  // The position moves in the target alone. An override that returns without forwarding leaves it
  // where it was, and one that forwards twice steps it twice for a single call by the dataset.
  [[nodiscard]] TzkErrorCode Next(bool lock, void* record) override { return target_->Next(lock, record); }
  [[nodiscard]] TzkErrorCode Prior(bool lock, void* record) override { return target_->Prior(lock, record); }
  [[nodiscard]] TzkErrorCode Insert(bool lock, void* record) override { return target_->Insert(lock, record); }
  [[nodiscard]] TzkErrorCode Modify(void* record, bool releaseLock) override { return target_->Modify(record, releaseLock); }
  [[nodiscard]] TzkErrorCode Delete() override { return target_->Delete(); }
  [[nodiscard]] TzkErrorCode IsRecordLocked(int32_t lockType, bool& state) override { return target_->IsRecordLocked(lockType, state); }
  [[nodiscard]] TzkErrorCode ReleaseRecordLock(bool all) override { return target_->ReleaseRecordLock(all); }
  [[nodiscard]] TzkErrorCode GetAutoIncValue(uint32_t& value) override { return target_->GetAutoIncValue(value); }
  [[nodiscard]] TzkErrorCode SetAutoIncValue(uint32_t value) override { return target_->SetAutoIncValue(value); }
  [[nodiscard]] TzkErrorCode AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) override { return target_->AddExpressionFilter(expression, size, handle); }
  // The callback and its data go straight to the target, so the target's later calls of the
  // callback bypass this object. To watch them, an override has to pass a callback of its own.
  [[nodiscard]] TzkErrorCode AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override { return target_->AddCallbackFilter(callbackData, callback, handle); }
  // The handle is the target's and no table of handles is kept here. An override that gives out
  // other handles must translate them back in ActivateFilter, DeactivateFilter and RemoveFilter.
  [[nodiscard]] TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override { return target_->AddFilter(descriptor, handle); }
  [[nodiscard]] TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override { return target_->SetFilterTimeout(milliseconds); }
  [[nodiscard]] TzkErrorCode ActivateFilter(uint32_t handle) override { return target_->ActivateFilter(handle); }
  [[nodiscard]] TzkErrorCode DeactivateFilter(uint32_t handle) override { return target_->DeactivateFilter(handle); }
  [[nodiscard]] TzkErrorCode RemoveFilter(uint32_t handle) override { return target_->RemoveFilter(handle); }
  [[nodiscard]] TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override { return target_->SwitchToIndex(indexName, indexNumber, keepPosition); }
  [[nodiscard]] TzkErrorCode GetIndexNumber(int32_t& number) override { return target_->GetIndexNumber(number); }
  [[nodiscard]] TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey, int32_t partialLength) override { return target_->SetToKey(searchMode, fieldCount, keyOrRecord, isKey, partialLength); }
  // fromStart and forward are neighbouring bools, and fieldCount and partialLength neighbouring
  // integers, so a mixed-up order in an override compiles without complaint.
  [[nodiscard]] TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward, void* record, const void* keyOrRecord, bool isKey) override { return target_->FindRecordByKey(fieldCount, partialLength, fromStart, forward, record, keyOrRecord, isKey); }
  [[nodiscard]] TzkErrorCode ResetRange() override { return target_->ResetRange(); }
  [[nodiscard]] TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) override { return target_->SetRange(start, end); }
  // The second key comes before the first in this signature. Both pairs have the same types, so an
  // override that puts them in natural order compiles but exchanges the operands.
  [[nodiscard]] TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second, bool secondIsKey, const void* first, bool firstIsKey) override { return target_->CompareKeys(fieldCount, partialLength, result, second, secondIsKey, first, firstIsKey); }
  [[nodiscard]] TzkErrorCode AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) override { return target_->AddExpressionKeyFilter(expression, size, handle); }
  [[nodiscard]] TzkErrorCode AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override { return target_->AddCallbackKeyFilter(callbackData, callback, handle); }
  // Key filters have their own add, activate, deactivate and remove calls; overriding the record
  // filter methods does not catch these.
  [[nodiscard]] TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override { return target_->AddKeyFilter(descriptor, handle); }
  [[nodiscard]] TzkErrorCode ActivateKeyFilter(uint32_t handle) override { return target_->ActivateKeyFilter(handle); }
  [[nodiscard]] TzkErrorCode DeactivateKeyFilter(uint32_t handle) override { return target_->DeactivateKeyFilter(handle); }
  [[nodiscard]] TzkErrorCode RemoveKeyFilter(uint32_t handle) override { return target_->RemoveKeyFilter(handle); }
  // Records fetched in a batch do not pass through this object's GetRecord or Next, so a test that
  // counts or alters reads has to override this method as well.
  [[nodiscard]] TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward, int32_t maximumCount, TStream& stream) override { return target_->GetRecordBatch(requestedSize, options, forward, maximumCount, stream); }
  [[nodiscard]] TzkErrorCode InsertRecordBatch(TStream& stream) override { return target_->InsertRecordBatch(stream); }
  // The parameter target is the other cursor, passed as an argument; target_, with the underscore,
  // is the one that receives the call.
  [[nodiscard]] TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, int32_t commitInterval) override { return target_->CopyRecords(target, blobCopyMode, commitInterval); }
  [[nodiscard]] TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate, int32_t commitInterval) override { return target_->CopyRecordsEx(target, blobCopyMode, validate, commitInterval); }
  [[nodiscard]] TzkErrorCode DeleteRecords() override { return target_->DeleteRecords(); }
  [[nodiscard]] TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override { return target_->CreateBlob(field, blobNumber); }
  [[nodiscard]] TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) override { return target_->CreateFileBlob(field, fileName, blobNumber); }
  [[nodiscard]] TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override { return target_->DeleteBlob(blobNumber); }
  [[nodiscard]] TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override { return target_->FreeBlob(field, blobNumber); }
  // Here target is the stream that receives the data. Offset and length are passed as given: a
  // request for 4 bytes at offset 10 reaches the wrapped cursor as 10 and 4, with no clipping
  // against the blob length.
  [[nodiscard]] TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target, bool oldValue) override { return target_->ReadBlob(field, blobNumber, offset, length, target, oldValue); }
  [[nodiscard]] TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, const void* data) override { return target_->WriteBlob(field, blobNumber, offset, length, data); }
  [[nodiscard]] TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override { return target_->TruncateBlob(field, blobNumber, length); }
  [[nodiscard]] TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) override { return target_->GetBlobLength(field, blobNumber, length, oldValue); }
  [[nodiscard]] TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) override { return target_->CachedBlobOperation(field, cached, blobNumber); }
  [[nodiscard]] TzkErrorCode GetStreamNames(TStringList& list) override { return target_->GetStreamNames(list); }
  [[nodiscard]] TzkErrorCode WriteStream(std::string_view streamName, TStream& stream) override { return target_->WriteStream(streamName, stream); }
  [[nodiscard]] TzkErrorCode ReadStream(std::string_view streamName, TStream& stream) override { return target_->ReadStream(streamName, stream); }
  [[nodiscard]] TzkErrorCode DeleteStream(std::string_view streamName) override { return target_->DeleteStream(streamName); }
  [[nodiscard]] TzkErrorCode IsTableLocked(int32_t lockType, bool& state) override { return target_->IsTableLocked(lockType, state); }
  [[nodiscard]] TzkErrorCode LockTable(int32_t lockType) override { return target_->LockTable(lockType); }
  [[nodiscard]] TzkErrorCode UnlockTable(int32_t lockType, bool all) override { return target_->UnlockTable(lockType, all); }
  // The clone comes from the target and is not wrapped, so calls on it miss the overrides. A test
  // that must watch clones too has to override this and wrap the result.
  [[nodiscard]] TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) override { return target_->CloneCursor(openMode, cursor); }
  [[nodiscard]] TzkErrorCode ChangePassword(std::string_view newPassword) override { return target_->ChangePassword(newPassword); }
  // This and the three counting methods after it forward separately; overriding one leaves the
  // others reporting the target's answer.
  [[nodiscard]] TzkErrorCode GetRecordCount(uint32_t& count, bool quick) override { return target_->GetRecordCount(count, quick); }
  [[nodiscard]] TzkErrorCode GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override { return target_->GetRecordCountAsync(taskInfo); }
  [[nodiscard]] TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) override { return target_->GetRecordCountEx(countMode, count, quick); }
  [[nodiscard]] TzkErrorCode RecordCountAsync(int32_t countMode, TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override { return target_->RecordCountAsync(countMode, taskInfo); }

 protected:
  // Must stay declared before target_: members are initialised in declaration order, and target_
  // is read from this one.
  TzkServerObjectPtr<TzkAbstractCursor> owned_;
  // Non-owning alias of owned_, for overrides to call directly. A derived class that replaces
  // owned_ must set this again, or calls go to the old cursor.
  TzkAbstractCursor* target_;
};

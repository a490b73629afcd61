// The server cursor frame (TzkServerBaseCursor) and the statement frame
// (TzkServerStatement).
//
// Every public cursor operation runs through the server's calling protocol
// (zkServerCall: deadline from the cursor's time-out, not forced; the
// session's owner lock; exceptions of the engine's family converted to a
// code with the message parked) and calls one internal operation. Guarded
// operations answer the read-only refusal code first. The internal
// operations are the cursor's real work; SQL, record mappers, BLOB handlers
// and the full-text engine call them directly under their own public call.
//
// Filters. Record filters and key filters form two chains (TzkFilterRoot);
// a filter's handle is the root's own id for it. A filtered navigation
// takes a filter deadline (64-bit tick + filter time-out) once at its start
// and tests it only after a rejected record: outside whole-table scans the
// navigation stops with 15444 once the clock passed the deadline; inside
// BeginScan/EndScan the filter time-out is ignored and the navigation stops
// with 15461 once the thread's own deadline passed (none: never).
//
// Lock failures. ReportLockFailure parks "<[!" 0xFE "Org" 0xFE "!>" (the
// standard-text placeholder as single bytes), two carriage returns and the
// reason lines; a conflict within the same session becomes 10254.
//
// Record fields source. Record filters read the cursor's records through
// a TzkRecordFieldsSource: the fields of the cursor's own table (for a
// mapping cursor the mapping's layout), with BLOB values read through the
// cursor (GetFieldValue), so SQL filters may name BLOB columns. Counted:
// filter engines hold it; the cursor detaches it when it closes.
//
// Threads: one thread at a time per cursor (the owner lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zksdAbstractCursor.h"
#include "zksdFilterEngineHub.h"
#include "zksrTableLockContainer.h"

class TzkServerTransContext;
class TzkServerTransaction;
class TzkServerDatabase;
class TzkValidationsHandler;
class TzkFieldsDescriptor;
class TzkBaseFilterEngine;

// Insert option bits (INSERT_OPTIONS_... properties).
inline constexpr uint8_t zkInsertSetDefaults = 1;
inline constexpr uint8_t zkInsertSetAutoInc = 2;
inline constexpr uint8_t zkInsertValidate = 4;
inline constexpr uint8_t zkInsertAll = 7;

class TzkServerBaseCursor;

class TzkRecordFieldsSource : public TzkInterfacedObject, public IzkFieldsSource {
 public:
  TzkRecordFieldsSource(TzkServerBaseCursor& cursor, const TzkFieldsDescriptor& fields);
  IzkFieldsSource* Source() noexcept { return this; }
  // The cursor is going: later calls see no fields.
  void Detach() noexcept;

  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override;
  // BLOB fields through the cursor's GetFieldValue.
  void ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const override;
  bool GetServesBlobs() const override { return cursor_ != nullptr; }
  int32_t GetFieldIndex(std::string_view name) const override;
  int32_t GetFieldCount() const override;
  IzkFieldInfo* GetFieldInfo(int32_t index) const override;
  TzkAbstractCursor* GetCursor() const override;
  int32_t GetDataOffset() const override { return 0; }

  int32_t AddRef() noexcept override { return TzkInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TzkInterfacedObject::Release(); }

 private:
  TzkServerBaseCursor* cursor_;
  const TzkFieldsDescriptor* fields_;
};

// The owner's deleter: detaches the source and drops the creator's hold, so
// the last filter that lets go frees it.
struct TzkRecordFieldsSourceRelease {
  void operator()(TzkRecordFieldsSource* source) const noexcept {
    if (!source) return;
    source->Detach();
    TzkInterfacedObject::SafeFree(source);
  }
};

// Record batch options.
inline constexpr int32_t gboBlobs = 1;
inline constexpr int32_t gboBookmarks = 2;

// The asynchronous record count a cursor has started (a cursor has at most
// one). The cursor tells it when it closes: the count stops and lets go of
// the cursor (the task itself belongs to whoever started it).
class IzkRecordCountTask {
 public:
  virtual void CursorClosing() noexcept = 0;

 protected:
  ~IzkRecordCountTask() = default;
};

class TzkServerBaseCursor : public TzkAbstractCursor {
 public:
  ~TzkServerBaseCursor() override;
  void Close() noexcept override;

  // ---- Public operations (calling protocol) ----
  void GetFieldValue(const void* record, int32_t field, TzkVariant& value) override;
  void EnableImplicitTransactions() override;
  [[nodiscard]] TzkErrorCode SetToBegin() override;
  [[nodiscard]] TzkErrorCode SetToCursor(TzkAbstractCursor* other) override;
  [[nodiscard]] TzkErrorCode SetToEnd() override;
  [[nodiscard]] TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter, TzkBaseFilterDescriptor* keyFilter,
                                        bool forward) override;
  [[nodiscard]] TzkErrorCode GetBookmark(void* buffer, int32_t size) override;
  [[nodiscard]] TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                              int32_t size) override;
  [[nodiscard]] TzkErrorCode SetToBookmark(const void* bookmark, int32_t size) override;
  [[nodiscard]] TzkErrorCode BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) override;
  [[nodiscard]] TzkErrorCode RecNoSupported() override;
  [[nodiscard]] TzkErrorCode GetRecNo(int32_t& number, bool fromEnd) override;
  [[nodiscard]] TzkErrorCode SetRecNo(int32_t number, bool fromEnd) override;
  [[nodiscard]] TzkErrorCode GetRecord(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode Next(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode Prior(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode Insert(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode Modify(void* record, bool releaseLock) override;
  [[nodiscard]] TzkErrorCode Delete() override;
  [[nodiscard]] TzkErrorCode IsRecordLocked(int32_t lockType, bool& state) override;
  [[nodiscard]] TzkErrorCode ReleaseRecordLock(bool all) override;
  [[nodiscard]] TzkErrorCode GetAutoIncValue(uint32_t& value) override;
  [[nodiscard]] TzkErrorCode SetAutoIncValue(uint32_t value) override;

  [[nodiscard]] TzkErrorCode AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback,
                                               uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override;
  [[nodiscard]] TzkErrorCode ActivateFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode DeactivateFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode RemoveFilter(uint32_t handle) override;

  [[nodiscard]] TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber,
                                           bool keepPosition) override;
  [[nodiscard]] TzkErrorCode GetIndexNumber(int32_t& number) override;
  [[nodiscard]] TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey,
                                      int32_t partialLength) override;
  [[nodiscard]] TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward,
                                             void* record, const void* keyOrRecord, bool isKey) override;
  [[nodiscard]] TzkErrorCode ResetRange() override;
  [[nodiscard]] TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) override;
  [[nodiscard]] TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result,
                                         const void* second, bool secondIsKey, const void* first,
                                         bool firstIsKey) override;
  [[nodiscard]] TzkErrorCode AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback,
                                                  uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode ActivateKeyFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode DeactivateKeyFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode RemoveKeyFilter(uint32_t handle) override;

  [[nodiscard]] TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward,
                                            int32_t maximumCount, TStream& stream) override;
  [[nodiscard]] TzkErrorCode InsertRecordBatch(TStream& stream) override;
  [[nodiscard]] TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode,
                                         int32_t commitInterval) override;
  [[nodiscard]] TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate,
                                           int32_t commitInterval) override;
  [[nodiscard]] TzkErrorCode DeleteRecords() override;

  [[nodiscard]] TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName,
                                            TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override;
  [[nodiscard]] TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override;
  [[nodiscard]] TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                                      TStream& target, bool oldValue) override;
  [[nodiscard]] TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                                       const void* data) override;
  [[nodiscard]] TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override;
  [[nodiscard]] TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                           bool oldValue) override;
  [[nodiscard]] TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) override;

  [[nodiscard]] TzkErrorCode GetStreamNames(TStringList& list) override;
  [[nodiscard]] TzkErrorCode WriteStream(std::string_view streamName, TStream& stream) override;
  [[nodiscard]] TzkErrorCode ReadStream(std::string_view streamName, TStream& stream) override;
  [[nodiscard]] TzkErrorCode DeleteStream(std::string_view streamName) override;
  [[nodiscard]] TzkErrorCode IsTableLocked(int32_t lockType, bool& state) override;
  [[nodiscard]] TzkErrorCode LockTable(int32_t lockType) override;
  [[nodiscard]] TzkErrorCode UnlockTable(int32_t lockType, bool all) override;

  [[nodiscard]] TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) override;
  [[nodiscard]] TzkErrorCode ChangePassword(std::string_view newPassword) override;
  [[nodiscard]] TzkErrorCode GetRecordCount(uint32_t& count, bool quick) override;
  [[nodiscard]] TzkErrorCode GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  [[nodiscard]] TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) override;

  const TzkDefaultValueHandler* GetDefaultValueHandler() override { return defaultValueHandler_.get(); }

  // ---- Internal operations (no protocol) ----
  [[nodiscard]] virtual TzkErrorCode GetBaseTableName(std::string& name) = 0;
  [[nodiscard]] virtual TzkErrorCode GetPosition(uint8_t& position) = 0;
  // 12289 here.
  [[nodiscard]] virtual TzkErrorCode RenameField(int32_t field, std::string_view newName);
  [[nodiscard]] virtual TzkErrorCode AcquireTableAccess(bool exclusive, bool noWait) = 0;
  virtual void ReleaseTableAccess() noexcept = 0;
  // The current transaction's status; 0 without one.
  [[nodiscard]] virtual TzkErrorCode CheckWritable();
  [[nodiscard]] virtual TzkErrorCode InternalSetToBegin() = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetToCursor(TzkAbstractCursor* other) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetToEnd() = 0;
  [[nodiscard]] virtual TzkErrorCode InternalFindRecord(TzkBaseFilterEngine* recordFilter,
                                                        TzkBaseFilterEngine* keyFilter, bool forward) = 0;
  [[nodiscard]] virtual TzkErrorCode GetBookmarkSize(int32_t& size) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetBookmark(void* buffer, int32_t size) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                                              int32_t& result, int32_t size) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetToBookmark(const void* bookmark, int32_t size) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalBookmarkToVariant(const void* bookmark, int32_t size,
                                                               TzkVariant& value) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetRecNo(int32_t& number, bool fromEnd) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetRecNo(int32_t number, bool fromEnd) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetRecord(bool lock, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalNext(bool lock, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalPrior(bool lock, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalInsert(bool lock, uint8_t insertOptions, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalModify(void* record, bool releaseLock) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalDelete(void* record) = 0;
  // state: 0 free, 1 own lock, 2 another cursor's.
  [[nodiscard]] virtual TzkErrorCode InternalIsRecordLocked(int32_t lockType, int32_t& state) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalReleaseRecordLock(bool all) = 0;
  virtual uint32_t InternalGetAutoIncValue() = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetAutoIncValue(uint32_t value) = 0;
  [[nodiscard]] virtual TzkErrorCode StoreAutoIncValue(uint32_t value) = 0;
  virtual IzkFieldsSource* GetKeyFieldsSource() = 0;
  [[nodiscard]] virtual TzkErrorCode InternalAddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle);
  [[nodiscard]] virtual TzkErrorCode InternalSwitchToIndex(std::string_view indexName, int32_t indexNumber,
                                                           bool keepPosition) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetIndexNumber(int32_t& number) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetToKey(int32_t searchMode, int32_t fieldCount,
                                                      const void* keyOrRecord, bool isKey,
                                                      int32_t partialLength) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalFindRecordByKey(int32_t fieldCount, int32_t partialLength,
                                                             bool fromStart, bool forward, void* record,
                                                             const void* keyOrRecord, bool isKey) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalResetRange() = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetRange(const TzkCursorRangeBound& start,
                                                      const TzkCursorRangeBound& end) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalCompareKeys(int32_t fieldCount, int32_t partialLength,
                                                         int32_t& result, const void* second, bool secondIsKey,
                                                         const void* first, bool firstIsKey) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalInsertRecordBatch(TStream& stream) = 0;
  // The table's records replaced by the batch's: what InternalDeleteRecords
  // and then InternalInsertRecordBatch leave (a table cursor may overwrite
  // records in place instead, see TzkServerTableCursor).
  [[nodiscard]] virtual TzkErrorCode InternalReplaceRecordBatch(TStream& stream) {
    if (const TzkErrorCode code = InternalDeleteRecords()) return code;
    return InternalInsertRecordBatch(stream);
  }
  [[nodiscard]] virtual TzkErrorCode InternalCopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode,
                                                         bool validate, int32_t commitInterval) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalDeleteRecords() = 0;
  [[nodiscard]] virtual TzkErrorCode InternalCreateBlob(int32_t field, TzkBlobNumber& blobNumber) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalCreateFileBlob(int32_t field, std::string_view fileName,
                                                            TzkBlobNumber& blobNumber) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalDeleteBlob(TzkBlobNumber blobNumber) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalFreeBlob(int32_t field, TzkBlobNumber blobNumber) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                                      uint32_t length, TStream& target, bool oldValue) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalWriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                                       uint32_t length, const void* data) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalTruncateBlob(int32_t field, TzkBlobNumber blobNumber,
                                                          uint32_t length) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetBlobLength(int32_t field, TzkBlobNumber blobNumber,
                                                           uint32_t& length, bool oldValue) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalCachedBlobOperation(int32_t field, bool& cached,
                                                                 TzkBlobNumber blobNumber) = 0;
  // A new BLOB of `field` holding at most `maximumBytes` bytes (all bits
  // set: all) of BLOB `sourceBlob` of the same field of `source`. Runs in
  // the caller's transaction. 12289 for a cursor without BLOBs of its own.
  [[nodiscard]] virtual TzkErrorCode CopyBlobFrom(TzkServerBaseCursor& source, int32_t field, uint32_t maximumBytes,
                                                  TzkBlobNumber& blobNumber, TzkBlobNumber sourceBlob);
  [[nodiscard]] virtual TzkErrorCode InternalGetStreamNames(TStringList& list) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalWriteStream(std::string_view streamName, TStream& stream) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalReadStream(std::string_view streamName, TStream& stream) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalDeleteStream(std::string_view streamName) = 0;
  virtual bool InternalIsTableLocked(int32_t lockType) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalLockTable(int32_t lockType) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalUnlockTable(int32_t lockType, bool all) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalCloneCursor(uint8_t openMode,
                                                         TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                         bool keepOpenMode) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalChangePassword(std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetRecordCount(int32_t countMode, uint32_t& count, bool quick) = 0;

  // ---- Frame state ----
  // The trans context of the cursor's database (a database may change
  // contexts: asked at each call).
  TzkServerTransContext& TransContext() const noexcept;
  // The context's current transaction; nullptr when none. A cursor of a
  // private result table works in that table's own transaction instead
  // (TzkServerRootTable::PrivateTransaction).
  TzkServerTransaction* CurrentTransaction() const noexcept;
  bool ReadOnly() const noexcept { return readOnly_.load(std::memory_order_relaxed); }
  // Opened read-only (whatever MarkReadOnly did since).
  bool OpenedReadOnly() const noexcept { return openMode_ == zkOpenReadOnly; }
  TzkErrorCode RefusalCode() const noexcept { return refusalCode_; }
  // Makes the cursor read-only (SQL result cursors); refusal 10763.
  void MarkReadOnly() noexcept;
  bool ImplicitTransactions() const noexcept { return implicitTransactions_; }
  uint8_t InsertOptions() const noexcept { return insertOptions_; }
  TzkLockFailureReason& LockFailureReason() noexcept { return lockFailureReason_; }
  // Parks the reason text (see the unit comment) and returns the code
  // (10254 for a conflict within the session).
  TzkErrorCode ReportLockFailure(TzkErrorCode code);

  TzkFilterRoot& RecordFilters() noexcept { return recordFilters_; }
  TzkFilterRoot& KeyFilters() noexcept { return keyFilters_; }
  bool HasActiveRecordFilter() const { return recordFilters_.HasActiveFilter(); }
  bool HasActiveKeyFilter() const { return keyFilters_.HasActiveFilter(); }
  uint32_t FilterTimeout() const noexcept { return filterTimeout_; }
  void StartFilterDeadline() noexcept;
  // After a rejected record: true (with `code` 15444 or 15461) when the
  // navigation must stop.
  bool FilterTimedOut(TzkErrorCode& code) const noexcept;
  void BeginScan() noexcept { ++nestedScans_; }
  void EndScan() noexcept { --nestedScans_; }
  // The record count running on this cursor; set and cleared by the task.
  IzkRecordCountTask* RecordCountTask() const noexcept { return recordCountTask_; }
  void SetRecordCountTask(IzkRecordCountTask* task) noexcept { recordCountTask_ = task; }

  const TzkValidationsHandler* ValidationsHandler() const noexcept { return validationsHandler_.get(); }
  // The cursor's own record buffer (record length of the table).
  void* RecordBuffer() const noexcept { return recordBuffer_; }
  // The record-buffer fields source the filters read through (the
  // cursor's own fields, BLOB values through the cursor).
  IzkFieldsSource* RecordFieldsSource() noexcept;
  // The fields of the cursor's table.
  virtual const TzkFieldsDescriptor& Fields() const = 0;
  virtual int32_t RecordLength() const = 0;

 protected:
  // Sets another cursor's filter time-out (a mapping cursor's filtered walk
  // runs in its source); the caller holds the owner lock.
  static void StoreFilterTimeout(TzkServerBaseCursor& cursor, uint32_t milliseconds) noexcept {
    cursor.filterTimeout_ = milliseconds;
  }
  // `fields` is the table's fields descriptor (default value and
  // validation handlers are made from it).
  TzkServerBaseCursor(TzkAbstractDatabase* database, uint8_t openMode, uint32_t timeout,
                      const TzkFieldsDescriptor* fields);
  // After the subclass is complete: the table level rule (12040 for a
  // writable cursor on a level-1 table), then InternalSetToBegin.
  void FinishConstruction(int32_t tableLevel);
  // Whether the cursor holds nothing a new cursor of its table would not:
  // no filter, no property, no extender, no running record count or scan,
  // no use count, the insert options and implicit transactions as made.
  // A cursor handed out again (a parked result cursor) must hold nothing.
  bool HoldsNothingOfItsOwn() noexcept;
  // A cursor handed out again takes its open mode's read-only state and
  // refusal back (MarkReadOnly undone); FinishConstruction follows.
  void ResetOpenModeForReuse() noexcept;
  void SetRecordBuffer(void* buffer) noexcept { recordBuffer_ = buffer; }
  // Where the cursor's table keeps its private transaction, when it may
  // have one (see CurrentTransaction); the slot outlives every cursor of
  // the table, and the transaction in it may come and go.
  void UsePrivateTransactionSlot(const std::unique_ptr<TzkServerTransaction>* slot) noexcept { privateSlot_ = slot; }
  void PropertyChanged(std::string_view name, std::string_view value) override;

  // The protocol: guard (read-only refusal) when asked, deadline and
  // owner lock, the body.
  template <class Body>
  [[nodiscard]] TzkErrorCode Call(Body&& body);
  template <class Body>
  [[nodiscard]] TzkErrorCode CallGuarded(Body&& body);
  // The same with shared table access around the body.
  template <class Body>
  [[nodiscard]] TzkErrorCode CallWithAccess(Body&& body);

 private:
  [[nodiscard]] TzkErrorCode AddToChain(TzkFilterRoot& chain, IzkFieldsSource* source,
                                        const TzkBaseFilterDescriptor& descriptor, uint32_t& handle);
  void ReadBlobValue(const void* record, int32_t field, int32_t type, TzkVariant& value);
  [[nodiscard]] TzkErrorCode DoGetRecordBatch(int32_t requestedSize, int32_t options, bool forward,
                                              int32_t maximumCount, TStream& stream);

  uint8_t openMode_;
  const std::unique_ptr<TzkServerTransaction>* privateSlot_ = nullptr;
  // Another session's share check reads it under the table's padlock while
  // this cursor's own thread may change it (a waiting cursor taken again).
  std::atomic<bool> readOnly_;
  TzkErrorCode refusalCode_ = 10763;
  bool implicitTransactions_ = false;
  TzkLockFailureReason lockFailureReason_;
  uint8_t insertOptions_ = zkInsertAll;
  std::unique_ptr<TzkDefaultValueHandler> defaultValueHandler_;
  std::unique_ptr<TzkValidationsHandler> validationsHandler_;
  void* recordBuffer_ = nullptr;
  TzkFilterRoot recordFilters_;
  TzkFilterRoot keyFilters_;
  uint32_t filterTimeout_ = 0;
  uint64_t filterDeadline_ = 0;
  int32_t nestedScans_ = 0;
  IzkRecordCountTask* recordCountTask_ = nullptr;
  const TzkFieldsDescriptor* fields_;
  std::unique_ptr<TzkRecordFieldsSource, TzkRecordFieldsSourceRelease> recordSource_;
};

// The statement frame: Prepare, Exec, SetParams and GetParams set the
// deadline from the statement's time-out (not forced), hold the owner lock
// and call the internal forms the SQL statement supplies; they convert no
// exceptions (a raise passes to the caller, the lock released).
class TzkServerStatement : public TzkAbstractStatement {
 public:
  [[nodiscard]] TzkErrorCode Prepare(int32_t language, std::string_view text, TStream* reply) override;
  [[nodiscard]] TzkErrorCode Exec(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                  TStream* reply) override;
  [[nodiscard]] TzkErrorCode SetParams(TzkSqlParamList& params, TStream* reply) override;
  [[nodiscard]] TzkErrorCode GetParams(TzkSqlParamList& params, TStream* reply) override;
  // The four steps under one entry of the owner lock and deadline (each
  // public step would enter them again).
  [[nodiscard]] TzkErrorCode RunSteps(int32_t language, std::string_view text, TStream* prepareReply,
                                      TzkSqlParamList& params, TStream* setParamsReply,
                                      TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                      TStream* execReply, TStream* getParamsReply, int32_t& stage) override;

 protected:
  TzkServerStatement(TzkAbstractDatabase* database, uint32_t timeout) : TzkAbstractStatement(database, timeout) {}

  [[nodiscard]] virtual TzkErrorCode InternalPrepare(int32_t language, std::string_view text, TStream* reply) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalExec(TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                  uint8_t openMode, TStream* reply) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalSetParams(TzkSqlParamList& params, TStream* reply) = 0;
  [[nodiscard]] virtual TzkErrorCode InternalGetParams(TzkSqlParamList& params, TStream* reply) = 0;
};

// ---- Template bodies ----

template <class Body>
TzkErrorCode TzkServerBaseCursor::Call(Body&& body) {
  return zkServerCall(*this, std::forward<Body>(body));
}

template <class Body>
TzkErrorCode TzkServerBaseCursor::CallGuarded(Body&& body) {
  if (ReadOnly()) return refusalCode_;
  return zkServerCall(*this, std::forward<Body>(body));
}

template <class Body>
TzkErrorCode TzkServerBaseCursor::CallWithAccess(Body&& body) {
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    TzkErrorCode code = AcquireTableAccess(false, false);
    if (code != 0) return code;
    struct Release {
      TzkServerBaseCursor* c;
      ~Release() { c->ReleaseTableAccess(); }
    } release{this};
    return body();
  });
}

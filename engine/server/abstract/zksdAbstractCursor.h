// The server engine as the layers below it see it: a cursor over one table,
// the database that owns the cursor and the session that owns the database.
//
// The dictionary engines (default values, validations, CHECK statements,
// referential integrity), the storage BLOB handlers and the record mappers
// sit below the server engine but must call into it: read the current
// user, open a second cursor, walk and change the records of a range, read
// and write BLOBs, read and store the auto-increment counter. They do so
// only through the classes declared here. The server engine derives its
// sessions, databases and table cursors from them; tests use in-memory
// fakes (tests/dictionary/zksdFakeCursor_support.h).
//
// The cursor operations keep the names, argument order and meaning of the
// engine's public cursor interface. Every operation that returns a
// TzkErrorCode reports failures as a code (0 = success) with the detailed
// message parked for the calling thread (EzkBaseException::ParkError); the
// caller raises it again with EzkBaseException(code) when it wants an
// exception. Operations that answer an object never fail.
//
// Ownership: a session owns its databases, a database its cursors. A caller
// that opens or clones a cursor holds it in a TzkServerObjectPtr, which
// frees it through FreeUnlessDestroying, and frees it before the database
// goes away.
//
// Threads: a cursor, its database and its session are used by one thread
// at a time (the server engine enforces this with the session's owner
// lock, zksrTimeoutHandling.h). The server objects, sessions and databases
// are declared in zksdServerEngine.h.
//
// This target sits below the dictionary: dictionary types are only
// forward-declared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zksdFilterDescriptorBase.h"
#include "zksdServerEngine.h"

// A record filter of the caller: true when the record (or key) in the
// buffer passes.
using TzkCursorFilterCallback = bool (*)(void* data, const void* buffer);

// The server asks the owner of a cursor to close it (SetCloseCallback):
// true when the owner has freed the cursor, false when it keeps it.
using TzkCursorCloseCallback = bool (*)(void* data, TzkAbstractCursor* cursor);

class TzkDefaultValueHandler;

// ---- Cursor -------------------------------------------------------------------

// One end of a key range (SetRange): the first `fieldCount` fields of the
// current index (0 = all), compared over `partialLength` characters of the
// last one (0 = whole), taken from a key buffer (`isKey`) or a record
// buffer.
struct TzkCursorRangeBound {
  int32_t fieldCount = 0;
  int32_t partialLength = 0;
  bool inclusive = true;
  const void* keyOrRecord = nullptr;
  bool isKey = false;
};

class IzkExclusiveTableAccess;

class TzkAbstractCursor : public TzkAbstractTimeoutObject {
 public:
  // Unlinks from the database's cursor list.
  ~TzkAbstractCursor() override;

  // The database that opened the cursor (its parent).
  TzkAbstractDatabase* GetDatabase() const noexcept { return database_; }
  // The cursor's exclusive table access (StartTransactionWith), when it
  // names one itself; nullptr otherwise (the caller may still find one by a
  // cast).
  virtual IzkExclusiveTableAccess* ExclusiveTableAccess() noexcept { return nullptr; }

  // The public operations, in the order of the engine's cursor interface.
  // Only EnableImplicitTransactions has a body here; GetFieldValue and the
  // four Add...Filter conveniences are written once in the dictionary
  // layer (zksdCursorHelpers.h) and called by every concrete cursor.

  // The dictionary of the cursor's root table.
  virtual TzkDataDictionary* GetDataDictionary() = 0;
  // The descriptor of the cursor's table (the nested table's for a child
  // table).
  virtual TzkBaseTableDescriptor* GetTableDescriptor() = 0;
  // The table's name, followed by ":" and the child name for a child table.
  [[nodiscard]] virtual TzkErrorCode GetTableName(std::string& name) = 0;
  // The field's value in `record`; failures raise.
  virtual void GetFieldValue(const void* record, int32_t field, TzkVariant& value) = 0;
  // From now on each insert, modify and delete of the cursor runs in a
  // transaction level of its own. This class raises 12289 "Capability not
  // supported." (EzkServerEngineException).
  virtual void EnableImplicitTransactions();

  // ---- Navigation and records ----
  // Record buffers are records of the table's layout; `lock` takes a record
  // lock on the record read.
  [[nodiscard]] virtual TzkErrorCode SetToBegin() = 0;
  [[nodiscard]] virtual TzkErrorCode SetToCursor(TzkAbstractCursor* other) = 0;
  [[nodiscard]] virtual TzkErrorCode SetToEnd() = 0;
  // Filter descriptors may be nullptr; the cursor does not keep them.
  [[nodiscard]] virtual TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter,
                                                TzkBaseFilterDescriptor* keyFilter, bool forward) = 0;
  [[nodiscard]] virtual TzkErrorCode GetBookmark(void* buffer, int32_t size) = 0;
  // result: -1, 0 or 1.
  [[nodiscard]] virtual TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                                      int32_t size) = 0;
  [[nodiscard]] virtual TzkErrorCode SetToBookmark(const void* bookmark, int32_t size) = 0;
  [[nodiscard]] virtual TzkErrorCode BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) = 0;
  [[nodiscard]] virtual TzkErrorCode RecNoSupported() = 0;
  [[nodiscard]] virtual TzkErrorCode GetRecNo(int32_t& number, bool fromEnd) = 0;
  [[nodiscard]] virtual TzkErrorCode SetRecNo(int32_t number, bool fromEnd) = 0;
  // Reads the current record (8709 when there is none).
  [[nodiscard]] virtual TzkErrorCode GetRecord(bool lock, void* record) = 0;
  // Moves to the next record of the range and reads it into `record` (when
  // given); 8706 "At end of table." past the end.
  [[nodiscard]] virtual TzkErrorCode Next(bool lock, void* record) = 0;
  [[nodiscard]] virtual TzkErrorCode Prior(bool lock, void* record) = 0;
  // Inserts the record; default values and the auto-increment value are
  // written into the caller's buffer.
  [[nodiscard]] virtual TzkErrorCode Insert(bool lock, void* record) = 0;
  // Writes the current record; modify defaults are written into the buffer.
  [[nodiscard]] virtual TzkErrorCode Modify(void* record, bool releaseLock) = 0;
  [[nodiscard]] virtual TzkErrorCode Delete() = 0;
  [[nodiscard]] virtual TzkErrorCode IsRecordLocked(int32_t lockType, bool& state) = 0;
  // all: every record lock of the cursor; else the current record's.
  [[nodiscard]] virtual TzkErrorCode ReleaseRecordLock(bool all) = 0;
  // The table's auto-increment counter (0 without one).
  [[nodiscard]] virtual TzkErrorCode GetAutoIncValue(uint32_t& value) = 0;
  [[nodiscard]] virtual TzkErrorCode SetAutoIncValue(uint32_t value) = 0;

  // ---- Record filters ----
  // The expression is a filter expression tree of `size` bytes (the size
  // bounds what is read; the tree's own size field must fit in it).
  [[nodiscard]] virtual TzkErrorCode AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) = 0;
  [[nodiscard]] virtual TzkErrorCode AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback,
                                                       uint32_t& handle) = 0;
  // The cursor builds its filter engine from the descriptor; the caller
  // keeps (and frees) the descriptor.
  [[nodiscard]] virtual TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) = 0;
  [[nodiscard]] virtual TzkErrorCode SetFilterTimeout(uint32_t milliseconds) = 0;
  [[nodiscard]] virtual TzkErrorCode ActivateFilter(uint32_t handle) = 0;
  [[nodiscard]] virtual TzkErrorCode DeactivateFilter(uint32_t handle) = 0;
  // handle 0: every record filter.
  [[nodiscard]] virtual TzkErrorCode RemoveFilter(uint32_t handle) = 0;

  // ---- Indexes, keys and ranges ----
  // By name, or by number when the name is empty; -1 = physical order.
  [[nodiscard]] virtual TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber,
                                                   bool keepPosition) = 0;
  // -1: physical order.
  [[nodiscard]] virtual TzkErrorCode GetIndexNumber(int32_t& number) = 0;
  [[nodiscard]] virtual TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord,
                                              bool isKey, int32_t partialLength) = 0;
  // Positions on the record whose key (from `keyOrRecord`) matches; 0 when
  // it exists. `record` (when given) receives the record found.
  [[nodiscard]] virtual TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart,
                                                     bool forward, void* record, const void* keyOrRecord,
                                                     bool isKey) = 0;
  [[nodiscard]] virtual TzkErrorCode ResetRange() = 0;
  // 10764 "No associated index." without an index.
  [[nodiscard]] virtual TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) = 0;
  // Builds keys of the current index from both buffers and compares their
  // first `fieldCount` fields: result -1, 0 or 1 (first against second).
  [[nodiscard]] virtual TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result,
                                                 const void* second, bool secondIsKey, const void* first,
                                                 bool firstIsKey) = 0;
  [[nodiscard]] virtual TzkErrorCode AddExpressionKeyFilter(const void* expression, size_t size,
                                                            uint32_t& handle) = 0;
  [[nodiscard]] virtual TzkErrorCode AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback,
                                                          uint32_t& handle) = 0;
  [[nodiscard]] virtual TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) = 0;
  [[nodiscard]] virtual TzkErrorCode ActivateKeyFilter(uint32_t handle) = 0;
  [[nodiscard]] virtual TzkErrorCode DeactivateKeyFilter(uint32_t handle) = 0;
  [[nodiscard]] virtual TzkErrorCode RemoveKeyFilter(uint32_t handle) = 0;

  // ---- Batches and bulk operations ----
  // The stream receives the record batch.
  [[nodiscard]] virtual TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward,
                                                    int32_t maximumCount, TStream& stream) = 0;
  [[nodiscard]] virtual TzkErrorCode InsertRecordBatch(TStream& stream) = 0;
  [[nodiscard]] virtual TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode,
                                                 int32_t commitInterval) = 0;
  [[nodiscard]] virtual TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate,
                                                   int32_t commitInterval) = 0;
  // Deletes every record of the current range.
  [[nodiscard]] virtual TzkErrorCode DeleteRecords() = 0;

  // ---- BLOBs ----
  // `field` is the BLOB field's number. `oldValue` asks for the BLOB as
  // stored in the table, not a changed copy a caching BLOB handler holds.
  [[nodiscard]] virtual TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) = 0;
  // The field is not used by the BLOB handlers.
  [[nodiscard]] virtual TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName,
                                                    TzkBlobNumber& blobNumber) = 0;
  [[nodiscard]] virtual TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) = 0;
  // 13058 "BLOB has been modified." means the BLOB is gone and the field is
  // to be set NULL.
  [[nodiscard]] virtual TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) = 0;
  // Appends up to `length` bytes from `offset` to `target` (fewer past the
  // end).
  [[nodiscard]] virtual TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                              uint32_t length, TStream& target, bool oldValue) = 0;
  [[nodiscard]] virtual TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                               uint32_t length, const void* data) = 0;
  [[nodiscard]] virtual TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) = 0;
  [[nodiscard]] virtual TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                                   bool oldValue) = 0;
  // Whether the BLOB is held in the caching BLOB handler's cache; 12289
  // unless the table's BLOBs go through that handler.
  [[nodiscard]] virtual TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) = 0;

  // ---- Named streams, table locks ----
  [[nodiscard]] virtual TzkErrorCode GetStreamNames(TStringList& list) = 0;
  [[nodiscard]] virtual TzkErrorCode WriteStream(std::string_view streamName, TStream& stream) = 0;
  [[nodiscard]] virtual TzkErrorCode ReadStream(std::string_view streamName, TStream& stream) = 0;
  [[nodiscard]] virtual TzkErrorCode DeleteStream(std::string_view streamName) = 0;
  // Lock types: 1 read, 2 write.
  [[nodiscard]] virtual TzkErrorCode IsTableLocked(int32_t lockType, bool& state) = 0;
  // 10245 "File is locked." on conflict.
  [[nodiscard]] virtual TzkErrorCode LockTable(int32_t lockType) = 0;
  [[nodiscard]] virtual TzkErrorCode UnlockTable(int32_t lockType, bool all) = 0;

  // ---- Cursors, passwords and counts ----
  [[nodiscard]] virtual TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) = 0;
  [[nodiscard]] virtual TzkErrorCode ChangePassword(std::string_view newPassword) = 0;
  // Count mode 4 (what the cursor sees).
  [[nodiscard]] virtual TzkErrorCode GetRecordCount(uint32_t& count, bool quick) = 0;
  [[nodiscard]] virtual TzkErrorCode GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) = 0;
  // Count modes 0 to 4 (0: records of the table; 4: what the cursor sees).
  [[nodiscard]] virtual TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) = 0;
  [[nodiscard]] virtual TzkErrorCode RecordCountAsync(int32_t countMode,
                                                      TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) = 0;

  // ---- Direct operations (the server cursor answers them without the
  // calling protocol; the engines below the server call them from inside a
  // notification). This class answers 12289 where nothing is said. ----

  // Stores the callback the server calls when it wants the cursor closed
  // (closing inactive tables); one callback per cursor, a new one replaces
  // it, nullptr removes it. The server may call it from another session's
  // thread while holding its table locks: the owner answers without
  // waiting, and frees the cursor inside the callback when it answers true.
  [[nodiscard]] virtual TzkErrorCode SetCloseCallback(void* data, TzkCursorCloseCallback callback);
  // The name of the root table the cursor belongs to (without children).
  [[nodiscard]] virtual TzkErrorCode GetRootTableName(std::string& name);
  // The password the cursor's table was opened with.
  [[nodiscard]] virtual TzkErrorCode GetTablePassword(std::string& password);
  // The cursor's own (server-side) default-value handler; nullptr when its
  // table has no server-side defaults. This class: nullptr.
  virtual const TzkDefaultValueHandler* GetDefaultValueHandler();
  // A clone that sees every record of the table: CloneCursor, then every
  // record and key filter the clone inherited removed.
  [[nodiscard]] virtual TzkErrorCode CloneCursorWholeTable(uint8_t openMode,
                                                           TzkServerObjectPtr<TzkAbstractCursor>& cursor);

 protected:
  // The cursor belongs to the database's session; it takes the session's
  // owner lock and links in as the database's newest cursor.
  TzkAbstractCursor(TzkAbstractDatabase* database, uint32_t timeout);
  TzkServerCounter CounterKind() const noexcept override { return TzkServerCounter::Cursors; }
  // A cursor taken out of use without being freed (a parked result
  // cursor) leaves the database's list, and enters it again as the newest
  // cursor when it is handed out again.
  void LeaveDatabaseList() noexcept;
  void ReenterDatabaseList();

 private:
  TzkAbstractDatabase* database_;
  TzkServerChildLink databaseLink_{this};
};

// In-memory stand-ins for the server engine's session, database and cursor
// (zksdAbstractCursor.h), for tests of the layers below the server engine.
//
// A TzkFakeTable holds the records (in the layout of its dictionary) and
// the BLOBs of one table; cursors opened on it share them. Navigation is in
// insertion order, or, after SwitchToIndex, in the order of the index's key
// engine (then insertion order) within the range SetRange set (bounds given
// as records); a cursor keeps its place as (key, record) like an index path,
// so a record that changes or goes away leaves the cursor between records
// and Next goes on from there. Record filters (AddFilter and the
// conveniences) filter Next; clones copy them. Every insert, modify and
// delete (DeleteRecords: per record) is notified to the table's `notify`
// hook before (when 1) and after (when 0), with the arguments of the server
// cursor; a non-zero answer (or an exception, converted) vetoes. Each
// change runs in a level of the database's transaction stack: a failure
// restores every table of the database as it was when the level began.
// The table's `attach` hook runs for every cursor made on it (opened,
// cloned), so a test can give each cursor an engine (`attachment`).
// BLOB numbers count from 1. Each
// BLOB has a stored image and a current image: writes change the current
// one, `CommitBlobs` makes the current images the stored ones, and reads
// with the old-value flag answer the stored image, as a caching BLOB
// handler does. Operations the fake does not model answer 12289 with a
// parked message. Every call is appended to the cursor's call log
// ("ReadBlob(1,old)") so tests can see what the code under test asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksdAbstractCursor.h"
#include "zksdCursorHelpers.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksdKeyEngineBase.h"

// A transaction context that counts levels; MarkCorrupt marks the current
// level, Rollback clears the mark.
class TzkFakeTransContext : public TzkAbstractTransContext {
 public:
  TzkFakeTransContext(TzkAbstractSession* session, uint32_t timeout) : TzkAbstractTransContext(session, timeout) {}
  ~TzkFakeTransContext() override;

  TzkErrorCode StartTransaction(bool failSafe, bool snapshot) override;
  TzkErrorCode StartTransactionWith(bool failSafe, bool snapshot, int32_t highIndex,
                                    TzkAbstractCursor* const* cursors) override;
  TzkErrorCode Commit() override;
  TzkErrorCode Rollback() override;
  TzkErrorCode MarkCorrupt() override;
  TzkErrorCode GetTransactionLevel(int32_t& level) override;
  void RollbackAll() noexcept override { level_ = 0; }

  bool IsCorrupt() const noexcept { return corrupt_; }
  // Destructions of fake contexts, for tests of who frees them.
  static int& Destroyed() noexcept;

 private:
  int32_t level_ = 0;
  bool corrupt_ = false;
};

// A session whose alias, password and folder operations answer 12289;
// transaction contexts and databases are fakes.
class TzkFakeSession : public TzkAbstractSession {
 public:
  explicit TzkFakeSession(std::string_view userName, uint32_t timeout = 0) : TzkAbstractSession(userName, timeout) {}
  TzkFakeSession(TzkBaseServerEngine* engine, std::string_view clientName, std::string_view password,
                 std::string_view userName, uint32_t timeout)
      : TzkAbstractSession(engine, clientName, password, userName, timeout) {}

  TzkErrorCode AddAlias(std::string_view alias, std::string_view path) override;
  TzkErrorCode DeleteAlias(std::string_view alias) override;
  TzkErrorCode ModifyAlias(std::string_view alias, std::string_view newAlias, std::string_view newPath) override;
  TzkErrorCode ListAliases(TStringList& list) override;
  TzkErrorCode GetAliasPath(std::string_view alias, std::string& path) override;
  TzkErrorCode AddPassword(std::string_view password) override;
  TzkErrorCode RemovePassword(std::string_view password) override;
  TzkErrorCode ClearPasswords() override;
  TzkErrorCode CloseInactiveFolders() override;
  TzkErrorCode CloseInactiveTables() override;
  // A TzkFakeDatabase under the protocol.
  TzkErrorCode OpenDatabase(TzkServerObjectPtr<TzkAbstractDatabase>& database, std::string_view kind,
                            uint32_t timeout, uint8_t shareMode, uint8_t openMode, TzkAbstractTransContext* context,
                            std::string_view aliasOrPath) override;
  TzkErrorCode CreateTransContext(TzkAbstractTransContext*& context, uint32_t timeout) override;
  TzkErrorCode ListEngineClasses(int32_t kind, TStringList& list) override;
};

class TzkFakeCursor;

// Notification hook of a table: (the cursor making the change, action,
// when, highest argument index, arguments).
using TzkFakeNotifyHook =
    std::function<TzkErrorCode(TzkFakeCursor& cursor, int32_t action, int32_t when, int32_t highIndex,
                               const TzkNotifyArg* args)>;

struct TzkFakeTable {
  TzkFakeTable(std::string_view tableName, TzkDataDictionary& dict) : name(tableName), dictionary(&dict) {}

  int32_t RecordLength() const;
  // Appends a copy of a record buffer (no notification).
  void AddRecord(const void* record);
  // The index of the record with the id; -1 when gone.
  int64_t IndexOfId(uint64_t id) const noexcept;
  // A new BLOB with the bytes as both its stored and current image.
  TzkBlobNumber AddBlob(std::string_view bytes);
  void CommitBlobs();

  struct TBlob {
    std::string stored;
    std::string current;
  };

  std::string name;
  TzkDataDictionary* dictionary;
  std::vector<std::vector<uint8_t>> records;
  // Parallel to records: the record's identity (insertion order).
  std::vector<uint64_t> recordIds;
  uint64_t nextRecordId = 1;
  // The root table's name (GetRootTableName) and the password
  // (GetTablePassword).
  std::string rootName;
  std::string password;
  TzkFakeNotifyHook notify;
  std::function<void(TzkFakeCursor&)> attach;
  // The server-side defaults of the table (GetDefaultValueHandler).
  const TzkDefaultValueHandler* defaults = nullptr;
  std::map<TzkBlobNumber, TBlob> blobs;
  TzkBlobNumber nextBlob = 1;
  uint32_t autoIncValue = 0;
};

class TzkFakeDatabase : public TzkAbstractDatabase {
 public:
  explicit TzkFakeDatabase(TzkAbstractSession* session, uint32_t timeout = 0,
                           TzkAbstractTransContext* context = nullptr)
      : TzkAbstractDatabase(session, timeout, context) {}

  // Makes a table known to OpenCursor (letter case of the name ignored).
  std::shared_ptr<TzkFakeTable> AddTable(std::string_view name, TzkDataDictionary& dictionary);

  // The transaction stack of the changes: Begin snapshots every table,
  // End(false) restores the snapshot, End(true) drops it.
  void BeginChange();
  void EndChange(bool commit);
  // Names of the tables OpenCursor was asked for, in order.
  const std::vector<std::string>& Opened() const noexcept { return opened_; }

  TzkErrorCode MarkCorrupt() override;
  // The name's "." and ".." pieces are resolved first; 10024 for an unknown
  // table.
  TzkErrorCode OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name,
                          bool allowReservedName, uint32_t timeout, uint8_t shareMode, uint8_t openMode,
                          std::string_view password) override;

  // The table operations answer 12289.
  TzkErrorCode CreateTable(bool overwrite, std::string_view name, bool allowReservedName, int32_t tableKind,
                           TzkDataDictionary* dictionary, std::string_view password) override;
  TzkErrorCode PackTable(std::string_view name, std::string_view password,
                         TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  TzkErrorCode CopyTable(std::string_view name, std::string_view password,
                         TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo, TzkAbstractDatabase* target) override;
  TzkErrorCode RebuildIndex(std::string_view name, std::string_view password,
                            TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo, int32_t indexNumber,
                            std::string_view indexName) override;
  TzkErrorCode RestructureTable(std::string_view name, std::string_view password,
                                TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo, TzkTableMapperDescriptor* mapping,
                                TzkDataDictionary* newDictionary) override;
  TzkErrorCode AddIndex(std::string_view name, std::string_view password, bool makeDefault,
                        TzkIndexDescriptor* index) override;
  TzkErrorCode DropIndex(std::string_view name, std::string_view password, int32_t indexNumber,
                         std::string_view indexName) override;
  TzkErrorCode RenameTable(std::string_view name, std::string_view newName, std::string_view password) override;
  TzkErrorCode RecoverTable(std::string_view name, std::string_view password,
                            TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  TzkErrorCode DeleteTable(std::string_view name, std::string_view password) override;
  TzkErrorCode EmptyTable(std::string_view name, std::string_view password) override;
  TzkErrorCode ChangeTablePassword(std::string_view name, std::string_view password,
                                   std::string_view newPassword) override;
  TzkErrorCode TableExists(std::string_view name, std::string_view password, bool allowReservedName,
                           bool& exists) override;
  TzkErrorCode GetDictionary(std::string_view name, std::string_view password, TzkDataDictionary& dictionary) override;
  TzkErrorCode GetTableNames(TStringList& list) override;
  TzkErrorCode GetAutoIncValue(std::string_view name, std::string_view password, uint32_t& value) override;
  TzkErrorCode GetChangedTables(TStringList& list) override;
  TzkErrorCode AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement, uint32_t timeout) override;
  TzkErrorCode ExecDirect(uint32_t timeout, int32_t language, int32_t& stage, TStream* getParamsReply,
                          TStream* execReply, uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                          TStream* setParamsReply, TzkSqlParamList* params, TStream* prepareReply,
                          std::string_view sqlText) override;
  TzkErrorCode GetFreeSpaceKB(int64_t& space) override;
  TzkErrorCode GetPath(std::string& path) override;

  bool IsCorrupt() const noexcept { return corrupt_; }
  void ClearCorrupt() noexcept { corrupt_ = false; }

 private:
  struct TSnapshot {
    TzkFakeTable* table;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint64_t> recordIds;
  };
  std::vector<std::shared_ptr<TzkFakeTable>> tables_;
  std::vector<std::vector<TSnapshot>> levels_;
  std::vector<std::string> opened_;
  bool corrupt_ = false;
};

class TzkFakeCursor : public TzkAbstractCursor {
 public:
  TzkFakeCursor(TzkAbstractDatabase* database, std::shared_ptr<TzkFakeTable> table, uint32_t timeout = 0);

  ~TzkFakeCursor() override;

  TzkFakeTable& Table() const noexcept { return *table_; }
  std::shared_ptr<TzkFakeTable> SharedTable() const noexcept { return table_; }
  const std::vector<std::string>& Calls() const noexcept { return calls_; }
  void ClearCalls() { calls_.clear(); }
  bool ImplicitTransactions() const noexcept { return implicitTransactions_; }
  // Asks the owner to close the cursor as the server does (the close
  // callback): true when the owner freed it (the cursor is gone then).
  bool RequestClose();
  bool HasCloseCallback() const noexcept { return closeCallback_ != nullptr; }
  // Whatever a test attaches (an engine of the cursor); freed first.
  std::shared_ptr<void> attachment;
  // Called inside Next before it reads (tests that act while a scan runs).
  std::function<void()> onNext;
  // Non-zero: Next answers it (with the standard text parked), as a lock
  // time-out would.
  TzkErrorCode nextAnswer = 0;

  TzkErrorCode SetCloseCallback(void* data, TzkCursorCloseCallback callback) override;
  TzkErrorCode GetRootTableName(std::string& name) override;
  TzkErrorCode GetTablePassword(std::string& password) override;
  const TzkDefaultValueHandler* GetDefaultValueHandler() override { return table_->defaults; }

  TzkDataDictionary* GetDataDictionary() override;
  TzkBaseTableDescriptor* GetTableDescriptor() override;
  TzkErrorCode GetTableName(std::string& name) override;
  void EnableImplicitTransactions() override;

  TzkErrorCode SetToBegin() override;
  TzkErrorCode SetToEnd() override;
  TzkErrorCode Prior(bool lock, void* record) override;
  TzkErrorCode GetRecord(bool lock, void* record) override;
  TzkErrorCode Next(bool lock, void* record) override;
  TzkErrorCode Insert(bool lock, void* record) override;
  TzkErrorCode Modify(void* record, bool releaseLock) override;
  TzkErrorCode Delete() override;
  TzkErrorCode ReleaseRecordLock(bool all) override;
  TzkErrorCode GetAutoIncValue(uint32_t& value) override;
  TzkErrorCode SetAutoIncValue(uint32_t value) override;

  // By name (9997 when unknown) or number (-1: insertion order); the range
  // is reset.
  TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override;
  TzkErrorCode GetIndexNumber(int32_t& number) override;
  TzkErrorCode ResetRange() override;
  TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward, void* record,
                               const void* keyOrRecord, bool isKey) override;
  TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) override;
  TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second,
                           bool secondIsKey, const void* first, bool firstIsKey) override;
  TzkErrorCode DeleteRecords() override;

  TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override;
  TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override;
  TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override;
  TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target,
                        bool oldValue) override;
  TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                         const void* data) override;
  TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override;
  TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) override;
  TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) override;

  TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) override;
  TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) override;

  // The shared readers of the dictionary layer.
  void GetFieldValue(const void* record, int32_t field, TzkVariant& value) override;
  TzkErrorCode AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) override;
  TzkErrorCode AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override;
  TzkErrorCode AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) override;
  TzkErrorCode AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override;
  // Logs "AddFilter(<descriptor class>)" and answers `addFilterAnswer`
  // (handles count from 1 when it is 0); a record filter is made (inactive)
  // from the descriptor. Key filters are only logged.
  TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  TzkErrorCode addFilterAnswer = 0;
  // Handle 0: every record filter.
  TzkErrorCode ActivateFilter(uint32_t handle) override;
  TzkErrorCode DeactivateFilter(uint32_t handle) override;
  TzkErrorCode RemoveFilter(uint32_t handle) override;
  // Handle 0 removes every key filter (the fake keeps none).
  TzkErrorCode RemoveKeyFilter(uint32_t handle) override;

  // Not modelled: 12289.
  TzkErrorCode SetToCursor(TzkAbstractCursor* other) override;
  TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter, TzkBaseFilterDescriptor* keyFilter,
                          bool forward) override;
  TzkErrorCode GetBookmark(void* buffer, int32_t size) override;
  TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result, int32_t size) override;
  TzkErrorCode SetToBookmark(const void* bookmark, int32_t size) override;
  TzkErrorCode BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) override;
  TzkErrorCode RecNoSupported() override;
  TzkErrorCode GetRecNo(int32_t& number, bool fromEnd) override;
  TzkErrorCode SetRecNo(int32_t number, bool fromEnd) override;
  TzkErrorCode IsRecordLocked(int32_t lockType, bool& state) override;
  TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override;
  TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey,
                        int32_t partialLength) override;
  TzkErrorCode ActivateKeyFilter(uint32_t handle) override;
  TzkErrorCode DeactivateKeyFilter(uint32_t handle) override;
  TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward, int32_t maximumCount,
                              TStream& stream) override;
  TzkErrorCode InsertRecordBatch(TStream& stream) override;
  TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, int32_t commitInterval) override;
  TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate,
                             int32_t commitInterval) override;
  TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) override;
  TzkErrorCode GetStreamNames(TStringList& list) override;
  TzkErrorCode WriteStream(std::string_view streamName, TStream& stream) override;
  TzkErrorCode ReadStream(std::string_view streamName, TStream& stream) override;
  TzkErrorCode DeleteStream(std::string_view streamName) override;
  TzkErrorCode IsTableLocked(int32_t lockType, bool& state) override;
  TzkErrorCode LockTable(int32_t lockType) override;
  TzkErrorCode UnlockTable(int32_t lockType, bool all) override;
  TzkErrorCode ChangePassword(std::string_view newPassword) override;
  TzkErrorCode GetRecordCount(uint32_t& count, bool quick) override;
  TzkErrorCode GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  TzkErrorCode RecordCountAsync(int32_t countMode, TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;

  TzkErrorCode NotSupported(std::string_view operation);

 private:
  enum class TPlace { BeforeFirst, At, AfterLast };
  struct TBound {
    bool active = false;
    std::vector<uint8_t> record;
    int32_t fieldCount = 0;
    int32_t partialLength = 0;
    bool inclusive = true;
  };
  struct TFilter {
    uint32_t handle;
    std::unique_ptr<TzkBaseFilterEngine> engine;
  };

  TzkFakeTable::TBlob* FindBlob(TzkBlobNumber blobNumber, TzkErrorCode& code);
  void Log(std::string call) { calls_.push_back(std::move(call)); }
  // Order of (record, id) pairs: by the index key, then by id.
  int Compare(const uint8_t* a, uint64_t aId, const uint8_t* b, uint64_t bId) const;
  bool InRange(const uint8_t* record) const;
  bool PassesFilters(const uint8_t* record) const;
  // The index of the current record; -1 when not on one (or it is gone).
  int64_t Current() const noexcept;
  // Steps forward (or back) from the place to the next visible record.
  TzkErrorCode Step(bool forward, void* record);
  void PlaceAt(int64_t index);
  // The notification of a change: the hook's answer, exceptions converted.
  TzkErrorCode Notify(int32_t action, int32_t when, std::initializer_list<TzkNotifyArg> args);
  // Runs a change in a level of the database's transaction stack.
  template <class F>
  TzkErrorCode InLevel(F&& change);
  TzkErrorCode DeleteCurrent();

  std::shared_ptr<TzkFakeTable> table_;
  TPlace place_ = TPlace::BeforeFirst;
  std::vector<uint8_t> placeRecord_;
  uint64_t placeId_ = 0;
  const TzkIndexDescriptor* index_ = nullptr;
  int32_t indexNumber_ = -1;
  std::unique_ptr<TzkBaseKeyEngine> keyEngine_;
  TBound start_;
  TBound end_;
  std::vector<TFilter> filters_;
  uint32_t nextFilterHandle_ = 1;
  bool implicitTransactions_ = false;
  void* closeData_ = nullptr;
  TzkCursorCloseCallback closeCallback_ = nullptr;
  std::vector<std::string> calls_;
};

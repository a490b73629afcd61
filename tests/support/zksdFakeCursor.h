// In-memory stand-ins for the server engine's session, database and cursor
// (zksdAbstractCursor.h), for tests of the layers below the server engine.
//
// A TzkFakeTable holds the records (in the layout of its dictionary) and
// the BLOBs of one table; cursors opened on it share them. Navigation is in
// insertion order (no indexes, no ranges); BLOB numbers count from 1. Each
// BLOB has a stored image and a current image: writes change the current
// one, `CommitBlobs` makes the current images the stored ones, and reads
// with the old-value flag answer the stored image, as a caching BLOB
// handler does. Operations the fake does not model answer 12289 with a
// parked message. Every call is appended to the cursor's call log
// ("ReadBlob(1,old)") so tests can see what the code under test asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksdAbstractCursor.h"
#include "zksdCursorHelpers.h"
#include "zksdDataDictionary.h"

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

struct TzkFakeTable {
  TzkFakeTable(std::string_view tableName, TzkDataDictionary& dict) : name(tableName), dictionary(&dict) {}

  int32_t RecordLength() const;
  // Appends a copy of a record buffer.
  void AddRecord(const void* record);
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
  std::map<TzkBlobNumber, TBlob> blobs;
  TzkBlobNumber nextBlob = 1;
  uint32_t autoIncValue = 0;
};

class TzkFakeCursor;

class TzkFakeDatabase : public TzkAbstractDatabase {
 public:
  explicit TzkFakeDatabase(TzkAbstractSession* session, uint32_t timeout = 0,
                           TzkAbstractTransContext* context = nullptr)
      : TzkAbstractDatabase(session, timeout, context) {}

  // Makes a table known to OpenCursor (letter case of the name ignored).
  std::shared_ptr<TzkFakeTable> AddTable(std::string_view name, TzkDataDictionary& dictionary);

  TzkErrorCode MarkCorrupt() override;
  // 10024 for an unknown table.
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

 private:
  std::vector<std::shared_ptr<TzkFakeTable>> tables_;
  bool corrupt_ = false;
};

class TzkFakeCursor : public TzkAbstractCursor {
 public:
  TzkFakeCursor(TzkAbstractDatabase* database, std::shared_ptr<TzkFakeTable> table, uint32_t timeout = 0);

  TzkFakeTable& Table() const noexcept { return *table_; }
  const std::vector<std::string>& Calls() const noexcept { return calls_; }
  void ClearCalls() { calls_.clear(); }
  bool ImplicitTransactions() const noexcept { return implicitTransactions_; }
  // -1 before the first record; Count() after the last.
  int64_t Position() const noexcept { return position_; }

  TzkDataDictionary* GetDataDictionary() override;
  TzkBaseTableDescriptor* GetTableDescriptor() override;
  TzkErrorCode GetTableName(std::string& name) override;
  void EnableImplicitTransactions() override;

  TzkErrorCode SetToBegin() override;
  TzkErrorCode GetRecord(bool lock, void* record) override;
  TzkErrorCode Next(bool lock, void* record) override;
  TzkErrorCode Insert(bool lock, void* record) override;
  TzkErrorCode Modify(void* record, bool releaseLock) override;
  TzkErrorCode Delete() override;
  TzkErrorCode ReleaseRecordLock(bool all) override;
  TzkErrorCode GetAutoIncValue(uint32_t& value) override;
  TzkErrorCode SetAutoIncValue(uint32_t value) override;

  TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override;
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
  // (handles count from 1 when it is 0).
  TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  TzkErrorCode addFilterAnswer = 0;

  // Not modelled: 12289.
  TzkErrorCode SetToCursor(TzkAbstractCursor* other) override;
  TzkErrorCode SetToEnd() override;
  TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter, TzkBaseFilterDescriptor* keyFilter,
                          bool forward) override;
  TzkErrorCode GetBookmark(void* buffer, int32_t size) override;
  TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result, int32_t size) override;
  TzkErrorCode SetToBookmark(const void* bookmark, int32_t size) override;
  TzkErrorCode BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) override;
  TzkErrorCode RecNoSupported() override;
  TzkErrorCode GetRecNo(int32_t& number, bool fromEnd) override;
  TzkErrorCode SetRecNo(int32_t number, bool fromEnd) override;
  TzkErrorCode Prior(bool lock, void* record) override;
  TzkErrorCode IsRecordLocked(int32_t lockType, bool& state) override;
  TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override;
  TzkErrorCode ActivateFilter(uint32_t handle) override;
  TzkErrorCode DeactivateFilter(uint32_t handle) override;
  TzkErrorCode RemoveFilter(uint32_t handle) override;
  TzkErrorCode GetIndexNumber(int32_t& number) override;
  TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey,
                        int32_t partialLength) override;
  TzkErrorCode ResetRange() override;
  TzkErrorCode ActivateKeyFilter(uint32_t handle) override;
  TzkErrorCode DeactivateKeyFilter(uint32_t handle) override;
  TzkErrorCode RemoveKeyFilter(uint32_t handle) override;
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

 private:
  TzkErrorCode NotSupported(std::string_view operation);
  TzkFakeTable::TBlob* FindBlob(TzkBlobNumber blobNumber, TzkErrorCode& code);
  bool OnRecord() const noexcept {
    return position_ >= 0 && position_ < static_cast<int64_t>(table_->records.size());
  }
  void Log(std::string call) { calls_.push_back(std::move(call)); }

  std::shared_ptr<TzkFakeTable> table_;
  int64_t position_ = -1;
  uint32_t nextFilterHandle_ = 1;
  bool implicitTransactions_ = false;
  std::vector<std::string> calls_;
};

// Background table tasks of the server database: restructure (also pack
// and table copy), index rebuild and recovery, and the adapter through
// which the record mappers reach the task's cursors.
//
// The restructure task. A TzkServerRestructureContainer holds the work:
// the source and target cursors (opened by the maintenance frame in private
// databases that the container owns), a clone of the table mapper
// descriptor and one TzkServerRestructureNode per table (the top table and
// each nested table). The task info
// (TzkServerRestructureTaskInfo) owns the container; its Execute copies the
// named streams (all but "DICT"), runs each node and then puts the target
// in place: for a restructure or pack (same database) through the folder's
// SwapTable, for a copy (target in another folder) the target simply stays.
// Any failure deletes the target, so the source is never replaced by a
// failed copy.
//
// A node copies every source record in physical order into the target
// inside one implicit transaction level of the target's context: the mapper
// engine fills a fresh target record from the source record and the target
// cursor inserts it (validation, row version, keys, full text). Progress is
// reported every 10 records; a cancel stops the copy with 13062. After a
// successful copy the record counts of source and target must agree, else
// 8962 and the level is rolled back.
//
// Threads: the task runs on its own TzkServerTaskThread WITHOUT the
// session's owner lock, so the client may go on using the session
// meanwhile. Every call the task (or a mapper) makes on its cursors goes to
// their Internal forms, which take no owner lock; the mappers, written
// against TzkAbstractCursor, get a TzkTaskCursorAdapter per cursor for
// that. The cursors are opened exclusively, so nothing else touches the
// tables while the task runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zksdAbstractCursor.h"
#include "zksdMappingStartup.h"
#include "zksdRecordMapperEngineBase.h"
#include "zksdTableMapperDescriptorBase.h"
#include "zksrServerDatabase.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTaskInfo.h"

// How often a table task reports progress (records).
inline constexpr uint32_t zkTaskProgressStep = 10;
// The deadline a recovery sets for its work (ms, forced).
inline constexpr uint32_t zkRecoverDeadlineMs = 86400000;
// How long a maintenance operation waits for its task to start (ms).
inline constexpr uint32_t zkTaskStartWaitMs = 2000;

// A TzkAbstractCursor over a server cursor whose every call goes to the
// cursor's Internal form: no deadline, no owner lock. Exceptions become
// codes as in the calling protocol. Operations without an Internal form
// of the same meaning (filters, batches, asynchronous counts) answer 12289
// "Capability not supported.". Not linked to any database: it lives inside
// its task and goes before the cursor it wraps.
class TzkTaskCursorAdapter final : public TzkAbstractCursor {
 public:
  explicit TzkTaskCursorAdapter(TzkServerBaseCursor& cursor);
  ~TzkTaskCursorAdapter() override;

  TzkDataDictionary* GetDataDictionary() override;
  TzkBaseTableDescriptor* GetTableDescriptor() override;
  [[nodiscard]] TzkErrorCode GetTableName(std::string& name) override;
  void GetFieldValue(const void* record, int32_t field, TzkVariant& value) override;
  [[nodiscard]] TzkErrorCode SetToBegin() override;
  [[nodiscard]] TzkErrorCode SetToCursor(TzkAbstractCursor* other) override;
  [[nodiscard]] TzkErrorCode SetToEnd() override;
  [[nodiscard]] TzkErrorCode FindRecord(TzkBaseFilterDescriptor* recordFilter, TzkBaseFilterDescriptor* keyFilter, bool forward) override;
  [[nodiscard]] TzkErrorCode GetBookmark(void* buffer, int32_t size) override;
  [[nodiscard]] TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result, int32_t size) override;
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
  [[nodiscard]] TzkErrorCode AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override;
  [[nodiscard]] TzkErrorCode ActivateFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode DeactivateFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode RemoveFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override;
  [[nodiscard]] TzkErrorCode GetIndexNumber(int32_t& number) override;
  [[nodiscard]] TzkErrorCode SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey, int32_t partialLength) override;
  [[nodiscard]] TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward, void* record, const void* keyOrRecord, bool isKey) override;
  [[nodiscard]] TzkErrorCode ResetRange() override;
  [[nodiscard]] TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) override;
  [[nodiscard]] TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second, bool secondIsKey, const void* first, bool firstIsKey) override;
  [[nodiscard]] TzkErrorCode AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) override;
  [[nodiscard]] TzkErrorCode ActivateKeyFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode DeactivateKeyFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode RemoveKeyFilter(uint32_t handle) override;
  [[nodiscard]] TzkErrorCode GetRecordBatch(int32_t requestedSize, int32_t options, bool forward, int32_t maximumCount, TStream& stream) override;
  [[nodiscard]] TzkErrorCode InsertRecordBatch(TStream& stream) override;
  [[nodiscard]] TzkErrorCode CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, int32_t commitInterval) override;
  [[nodiscard]] TzkErrorCode CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate, int32_t commitInterval) override;
  [[nodiscard]] TzkErrorCode DeleteRecords() override;
  [[nodiscard]] TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override;
  [[nodiscard]] TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override;
  [[nodiscard]] TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target, bool oldValue) override;
  [[nodiscard]] TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, const void* data) override;
  [[nodiscard]] TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override;
  [[nodiscard]] TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) override;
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
  [[nodiscard]] TzkErrorCode RecordCountAsync(int32_t countMode, TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;

 private:
  template <class Body>
  TzkErrorCode Forward(Body&& body) {
    return zkServerCall(cursor_, std::forward<Body>(body), zkCallNoGuard);
  }
  static TzkErrorCode NotForwarded();

  TzkServerBaseCursor& cursor_;
};

class TzkServerRestructureContainer;

// One table of a restructure: source and target cursor and the record
// mapper descriptor (of the container's clone).
class TzkServerRestructureNode {
 public:
  TzkServerRestructureNode(TzkServerRestructureContainer& owner, TzkServerObjectPtr<TzkServerTableCursor> source,
                           TzkServerObjectPtr<TzkServerTableCursor> target,
                           const TzkBaseRecordMapperDescriptor* descriptor, uint32_t sourceCount);
  ~TzkServerRestructureNode();
  TzkServerRestructureNode(const TzkServerRestructureNode&) = delete;
  TzkServerRestructureNode& operator=(const TzkServerRestructureNode&) = delete;

  // Copies the records (see the file comment); 0 or the failure's code.
  [[nodiscard]] TzkErrorCode Run();

  uint32_t SourceCount() const noexcept { return sourceCount_; }
  uint32_t Count() const noexcept { return count_; }
  uint32_t CommittedCount() const noexcept { return committed_; }
  TzkServerTableCursor& Source() const noexcept { return *source_; }
  TzkServerTableCursor& Target() const noexcept { return *target_; }

 private:
  [[nodiscard]] TzkErrorCode CopyRecords(TzkBaseRecordMapperEngine& engine);

  TzkServerRestructureContainer& owner_;
  TzkServerObjectPtr<TzkServerTableCursor> source_;
  TzkServerObjectPtr<TzkServerTableCursor> target_;
  // Declared after the cursors: they go before them.
  TzkTaskCursorAdapter sourceAdapter_;
  TzkTaskCursorAdapter targetAdapter_;
  const TzkBaseRecordMapperDescriptor* descriptor_;
  uint32_t sourceCount_ = 0;
  uint32_t count_ = 0;
  uint32_t committed_ = 0;
};

// The work of a restructure, pack or copy.
class TzkServerRestructureContainer {
 public:
  // What the maintenance frame hands over: the private databases (freed
  // last) and the cursors, opened in them.
  struct TzkParts {
    TzkServerObjectPtr<TzkServerDatabase> sourceDatabase;
    TzkServerObjectPtr<TzkServerDatabase> targetDatabase;  // nullptr: the source database
    TzkServerObjectPtr<TzkServerTableCursor> source;
    TzkServerObjectPtr<TzkServerTableCursor> target;
    std::string sourceName;
    std::string targetName;
    std::string password;  // of the source, given to every table made
  };

  // Clones `mapping`; the first node pairs the top cursors, then one node
  // per nested table mapping, depth first (cursors opened exclusively on
  // the source path "<source>:<nested path>" and the target path: a target
  // table name "." or starting with "." gives "<target>:<nested
  // path>:<name>", any other "<target>:<name>"); a disk-table target gets
  // zkFileFlagRestructure on every file. A failure raises and leaves
  // `parts` untouched (the caller frees them); success takes them.
  TzkServerRestructureContainer(TzkParts&& parts, const TzkBaseTableMapperDescriptor& mapping);
  ~TzkServerRestructureContainer();
  TzkServerRestructureContainer(const TzkServerRestructureContainer&) = delete;
  TzkServerRestructureContainer& operator=(const TzkServerRestructureContainer&) = delete;

  // The sum of the nodes' source record counts.
  uint32_t TotalCount() const;
  void SetTask(TzkServerTaskInfo* task) noexcept { task_ = task; }
  // The task's work, on its thread; the final status.
  [[nodiscard]] TzkErrorCode Execute();
  // Progress of the running node (added to the finished nodes' counts);
  // true when cancel was requested.
  bool Progress(uint32_t read, uint32_t written, TzkErrorCode code);
  // Raises 15461 when the task runs inline and the caller's deadline has
  // passed (TzkServerTaskInfo::CheckInlineDeadline).
  void CheckDeadline() const {
    if (task_) task_->CheckInlineDeadline();
  }
  // Test seam: called with each node after its copy, before the count
  // check; may change what the node's target holds.
  static void (*afterNodeHook)(TzkServerRestructureNode& node);

 private:
  struct TzkNestedPair;
  void OpenNested(const TzkParts& parts, const TzkBaseTableMapperDescriptor& mapping, const std::string& nestedPath,
                  std::vector<TzkNestedPair>& nested);
  [[nodiscard]] TzkErrorCode CopyStreams();
  // Frees the nodes (closing the cursors) and then the private databases.
  void FreeNodes() noexcept;
  [[nodiscard]] TzkErrorCode DeleteTarget() noexcept;

  // The mapper classes stay registered while the container lives.
  const TzkMappingStarted mappingStarted_;
  TzkServerTaskInfo* task_ = nullptr;
  TzkParts parts_;
  std::unique_ptr<TzkBaseTableMapperDescriptor> mapping_;
  std::vector<std::unique_ptr<TzkServerRestructureNode>> nodes_;
  uint32_t baseRead_ = 0;
  uint32_t baseWritten_ = 0;
};

// The task info of a restructure, pack or copy: owns its container.
class TzkServerRestructureTaskInfo final : public TzkServerTaskInfo {
 public:
  // Task flag 3 in `session`; the total is the container's.
  TzkServerRestructureTaskInfo(TzkAbstractSession* session, std::unique_ptr<TzkServerRestructureContainer> container);
  ~TzkServerRestructureTaskInfo() override;

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TzkServerRestructureContainer> container_;
};

// The index rebuild: every key of one index made again from the table's
// records. The whole rebuild is ONE transaction level of the cursor's
// (private) context: the index's keys are dropped, every record in
// physical order gets its key built with the index's filter (a record the
// index excludes is skipped) and inserted; a refused key gives 9729 (the
// key-violation message). Only a complete rebuild commits; a cancel
// (13062), 9729 or any other failure rolls the level back, so the old
// index stays whole and searchable. Block copies of a large level go to
// the buffer manager's temporary storage, not to memory. Progress every
// 10 records (read, committed). The cursor (exclusive, read-write) and its
// private database go when the work ends.
class TzkServerRebuildIndexTaskInfo final : public TzkServerTaskInfo {
 public:
  // Task flag 3 in `session`; `total`: the table's record count.
  TzkServerRebuildIndexTaskInfo(TzkAbstractSession* session, TzkServerObjectPtr<TzkServerDatabase> database,
                                TzkServerObjectPtr<TzkServerTableCursor> cursor, int32_t indexNumber,
                                uint32_t total);
  ~TzkServerRebuildIndexTaskInfo() override;

  // Test seam: called on the task's thread before each progress report,
  // with the records read so far.
  static void (*progressHook)(TzkServerRebuildIndexTaskInfo& task, uint32_t count);

 protected:
  void Execute() override;

 private:
  [[nodiscard]] TzkErrorCode Rebuild();
  static TzkErrorCode AddKey(void* data, TzkServerTableCursor& cursor, const void* record, int64_t refNr);
  // true: cancel requested.
  bool Progress();

  TzkServerObjectPtr<TzkServerDatabase> database_;
  TzkServerObjectPtr<TzkServerTableCursor> cursor_;
  const int32_t indexNumber_;
  // ---- while the records are walked ----
  TzkBaseIndexEngine* engine_ = nullptr;
  TzkBaseTransaction* transaction_ = nullptr;
  void* key_ = nullptr;
  uint32_t count_ = 0;
  uint32_t committed_ = 0;
};

class TzkServerRecoverContainer;

// One table of a recovery (the top table or a nested one): the damaged
// source, the target for the records that come through whole and the table
// for those that do not.
class TzkServerRecoverNode {
 public:
  // Takes the source record engine's block owner id and storage file, the
  // BLOB fields both layouts share, and copies the source's last
  // auto-increment value into target and failed table.
  TzkServerRecoverNode(TzkServerObjectPtr<TzkServerTableCursor> source,
                       TzkServerObjectPtr<TzkServerTableCursor> target,
                       TzkServerObjectPtr<TzkServerTableCursor> failed);
  ~TzkServerRecoverNode();
  TzkServerRecoverNode(const TzkServerRecoverNode&) = delete;
  TzkServerRecoverNode& operator=(const TzkServerRecoverNode&) = delete;

  // Salvages every record of one raw block image of the node's owner; 0 or
  // the code that stops the scan.
  [[nodiscard]] TzkErrorCode SalvageBlock(const uint8_t* image, uint32_t number);

  int32_t OwnerId() const noexcept { return ownerId_; }
  int32_t FileNumber() const noexcept { return fileNumber_; }
  uint32_t Recovered() const noexcept { return recovered_; }
  uint32_t Failed() const noexcept { return failed_; }
  TzkServerTableCursor& Source() const noexcept { return *source_; }
  TzkServerTableCursor& Target() const noexcept { return *target_; }

 private:
  static uint8_t SalvageRecord(void* userData, void* argument, const void* record, uint32_t slot, uint32_t block);
  [[nodiscard]] TzkErrorCode Salvage(const void* record);
  // The record into `into`'s buffer with copies of its BLOBs, each in a
  // level of its own; a BLOB that cannot be copied becomes NULL. False when
  // one could not be copied.
  bool CopyRecord(TzkServerTableCursor& into, const void* record, std::vector<uint8_t>& buffer);

  TzkServerObjectPtr<TzkServerTableCursor> source_;
  TzkServerObjectPtr<TzkServerTableCursor> target_;
  TzkServerObjectPtr<TzkServerTableCursor> failedCursor_;
  std::vector<int32_t> blobFields_;
  int32_t ownerId_ = 0;
  int32_t fileNumber_ = 0;
  std::vector<uint8_t> targetRecord_;
  std::vector<uint8_t> failedRecord_;
  TzkErrorCode code_ = 0;  // of the record that stopped a block
  uint32_t recovered_ = 0;
  uint32_t failed_ = 0;
};

// The work of a recovery: the damaged source table is read block by block
// straight from its files (never through its structures, which may be
// broken); every block a record engine of the table owns has its records
// salvaged into "<name>_Recovered" (inserted with validation, keys and
// BLOB copies) or, when that fails, "<name>_Failed" (no indexes, no
// validation; BLOBs that cannot be read become NULL). Owner ids and every
// other number read from a block are checked before use: an owner id
// only ever looks up a map, a block whose signature or number is not its
// engine's yields nothing.
class TzkServerRecoverContainer {
 public:
  struct TzkParts {
    TzkServerObjectPtr<TzkServerDatabase> database;  // private; holds all three tables
    TzkServerObjectPtr<TzkServerTableCursor> source;
    TzkServerObjectPtr<TzkServerTableCursor> target;
    TzkServerObjectPtr<TzkServerTableCursor> failed;
    std::string sourceName;
    std::string targetName;
    std::string failedName;
    std::string password;
  };

  // The nodes for the top table and each nested table (their cursors
  // opened shared with the password), the owner-id map and the files to
  // scan. A failure raises and leaves `parts` with the caller, who frees
  // them; success takes them.
  explicit TzkServerRecoverContainer(TzkParts&& parts);
  ~TzkServerRecoverContainer();
  TzkServerRecoverContainer(const TzkServerRecoverContainer&) = delete;
  TzkServerRecoverContainer& operator=(const TzkServerRecoverContainer&) = delete;

  // The sum of the block counts of the files scanned.
  uint32_t TotalCount() const noexcept { return total_; }
  void SetTask(TzkServerTaskInfo* task) noexcept { task_ = task; }
  // The task's work, on its thread; the final status.
  [[nodiscard]] TzkErrorCode Execute();
  // Block progress of the file being scanned (added to the files already
  // scanned); true when cancel was requested.
  bool Progress(uint32_t read, uint32_t written, TzkErrorCode code);
  // Test seam: called on the task's thread after each block, with the
  // blocks read of the file being scanned.
  static void (*blockHook)(TzkServerTaskInfo& task, uint32_t blocks);

 private:
  struct TzkScan;
  static uint8_t ScanBlock(void* container, void* context, uint32_t number, const uint8_t* image);
  // A node per nested table of `table` and, depth first, of theirs.
  void AddNestedNodes(TzkServerDatabase& database, const TzkParts& parts, const TzkBaseTableDescriptor& table,
                      const std::string& nestedPath);
  void CopyStreams() noexcept;
  void FreeNodes() noexcept;

  const TzkMappingStarted mappingStarted_;
  TzkServerTaskInfo* task_ = nullptr;
  TzkParts parts_;
  std::vector<std::unique_ptr<TzkServerRecoverNode>> nodes_;
  // (file number, block owner id) -> node.
  std::map<std::pair<int32_t, int32_t>, TzkServerRecoverNode*> idMap_;
  std::vector<int32_t> files_;  // the source files that have nodes, ascending
  uint32_t total_ = 0;
  uint32_t baseRead_ = 0;
  uint32_t baseWritten_ = 0;
};

// The task info of a recovery: owns its container.
class TzkServerRecoverTaskInfo final : public TzkServerTaskInfo {
 public:
  TzkServerRecoverTaskInfo(TzkAbstractSession* session, std::unique_ptr<TzkServerRecoverContainer> container);
  ~TzkServerRecoverTaskInfo() override;

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TzkServerRecoverContainer> container_;
};

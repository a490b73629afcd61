// The client dataset: an engine cursor presented as a dataset.
//
// TzkDataset fills in the dataset frame (zkplDB.h) with an engine cursor
// (TzkAbstractCursor): records, navigation, bookmarks, editing and posting go
// to the cursor; field values move between the engine record and the fields'
// native buffers through one conversion per engine field (zkdbConversion.h),
// chosen once per open and kept in arrays indexed by field number. It is
// abstract: tables (zkdbTable.h) and queries open the cursor.
//
// Each dataset owns a cursor holder, TzkCursor: a state component linked to
// the dataset's TzkDatabase, so opening the dataset brings up database,
// session and server engine through the state framework, and stopping the
// database closes the dataset. The holder is named after the dataset
// (name + "_Cursor").
//
// Record buffer layout (every buffer of the dataset has one size):
//
//   offset                       size               contents
//   0                            record length      the engine record (fields, null bitmap)
//   bookmark offset              bookmark size      the cursor's bookmark of the record
//   calculated offset            CalcFieldsSize     per calculated field: flag byte, data
//   info offset                  4                  Int32, always 0
//   info offset + 4              1                  bookmark flag (TBookmarkFlag)
//
// bookmark offset = record length, calculated offset = bookmark offset +
// bookmark size, info offset = calculated offset + CalcFieldsSize, buffer
// size = info offset + 5. Buffers come from the engine's item pool of that
// size, obtained once per open.
//
// Bookmark size: the table descriptor's GetBookmarkSize for the cursor's
// current index; 24 (the bookmark overhead, no key) in physical order.
//
// Kept layout (datasets whose KeepsLayout answers true: the statement
// datasets). What an open builds from the cursor's fields (field
// definitions, the default field objects, the field mappers and their
// conversion arrays; and up to two record buffers freed at close, taken
// again only by buffers of their size) stays when the dataset closes, and
// the next open takes it again when the new cursor's engine fields are the
// same: per field name,
// type, units, decimals, offset, stored length, required and hidden flags
// and storage code page, the record length, the default code page and the
// dataset options. "Same" is read from the cursor, never from the SQL text.
// A layout outlives its dataset: a dataset freed (or opened on other fields)
// hands what it kept to its database (TzkDatabase::KeepLayout), and a
// dataset of the same class opening on the same fields without a layout of
// its own takes it from there; so a one-shot query of a result layout seen
// before builds no definitions, fields or mappers, and frees none.
// Invariants: while closed, kept fields are in neither the field list nor
// the dataset's components and know no dataset; a field taken again is reset
// to what a new default field has (TDataSet::PutBackFields); the field
// definitions are those made for the layout, one list shared (never
// copied) by the layout and every dataset opening on it, which a dataset
// copies before it changes it (TFieldDefs::Share): a dataset whose
// definitions are no longer the shared list takes it again, which is what
// a rebuild gives; a layout
// that differs (or kept fields that no longer match the definitions) is
// handed on or freed, and the open builds anew. A default field a caller
// named or watches (FreeNotification) is not kept: the fields are freed at
// close as before. A layout is only ever reached through one dataset or
// the database's list, never both.
//
// Threads: a dataset is used by one thread; the engine objects behind it
// refuse a second one.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "zkdbConversion.h"
#include "zkdbDatabase.h"
#include "zkdbError.h"
#include "zkdbSession.h"
#include "zkllStreams.h"
#include "zkplDB.h"
#include "zksdAbstractCursor.h"

class TzkDataset;
class TzkDataDictionary;
class TzkBaseTableDescriptor;
class TzkFieldsDescriptor;
class TzkDefaultValueHandler;
class TzkValidationsHandler;
class TzkMemoryPool;
class TzkQuery;
class TzkBaseBlobStream;
struct TIndexDef;

inline constexpr const char* SzkDataSetNoDatabase = "DataSet cannot open its database";
inline constexpr const char* SzkDataSetNotEditing = "DataSet not in editing mode";
inline constexpr const char* SzkNoActiveBuffer = "Could not retrieve the active buffer";
inline constexpr const char* SzkDataSetEditing = "DataSet in editing mode";
inline constexpr const char* SzkBlobStreamsOpen = "All BLOB streams must be freed before executing this operation";
inline constexpr const char* SzkRecRevRequired = "A RecRev field is required for optimistic locking";
// The suffix of a cursor holder's name.
inline constexpr const char* SzkCursorNameSuffix = "_Cursor";
// Bytes of a bookmark in physical order: the bookmark overhead alone.
inline constexpr int32_t zkPhysicalOrderBookmarkSize = 24;
// The default filter time-out of a dataset (ms).
inline constexpr uint32_t zkDefaultDatasetFilterTimeout = 500;

// How a dataset's Filter text is read: the simple filter expression or an
// SQL search condition.
enum TzkFilterType : uint8_t { ftSimple, ftSqlWhere };

// Dataset options (bits of TzkDataSetOptions).
enum TzkDataSetOption : uint8_t { dsoOptimisticLocks = 1, dsoAddKeyAsVariantField = 2, dsoRecNoSupport = 4 };
using TzkDataSetOptions = uint8_t;

// Options of a block read (bits of TzkRecordGetBatchExOptions): BLOB
// contents and bookmarks carried in the batch, and a backward read.
enum class TzkRecordGetBatchExOption : int32_t { gboBlobs = 1, gboBookmarks = 2, gboBackwards = 4 };
using TzkRecordGetBatchExOptions = int32_t;
inline constexpr TzkRecordGetBatchExOptions zkDefaultBlockReadOptions =
    static_cast<int32_t>(TzkRecordGetBatchExOption::gboBlobs) |
    static_cast<int32_t>(TzkRecordGetBatchExOption::gboBookmarks);

// Asked when the engine reports a filter time-out (15444); setting cancel
// ends the read with that code.
using TzkServerFilterTimeoutEvent = std::function<void(TzkDataset* sender, bool& cancel)>;

// ---- Kept layout ---------------------------------------------------------------

// An engine field as a kept layout records it (what "same layout" compares).
struct TzkKeptEngineField {
  std::string name;
  TzkFieldType type;
  int32_t units;
  int32_t decimals;
  int32_t offset;
  int32_t length;
  bool required;
  bool hidden;
  uint16_t codePage;
};

// A kept layout on its way from a freed dataset to the next one through
// their database (TzkDatabase::KeepLayout): the dataset's kept members,
// moved out whole. The fields know no dataset and have no owner; the
// mappers' field pointers are reset before the layout is bound again.
struct TzkKeptLayout {
  const std::type_info* datasetClass = nullptr;  // the class whose open built it (its field classes)
  std::vector<TzkKeptEngineField> engineFields;
  int32_t recordLength = 0;
  int defaultCodePage = 0;
  TzkDataSetOptions options = 0;
  std::shared_ptr<const TFieldDefs::TItems> defs;  // nullptr: made again at the next open
  std::vector<TzkComponentPtr<TField>> fields;
  std::vector<TzkFieldReadMethod> readMethods;
  std::vector<TzkFieldWriteMethod> writeMethods;
  std::vector<int32_t> fieldOffsets;
  std::vector<TzkBaseVclFieldMapper*> mappers;
  std::vector<std::unique_ptr<TzkBaseVclFieldMapper>> ownedMappers;
  // Record buffers of the dataset's last open, items of bufferPool (given
  // back to it when the layout is freed).
  TzkMemoryPool* bufferPool = nullptr;
  TRecordBuffer buffers[2] = {};
  int bufferCount = 0;
  // The room of the freed dataset's (empty) field and buffer lists.
  std::vector<TField*> fieldListRoom;
  std::vector<TRecordBuffer> bufferListRoom;
  ~TzkKeptLayout();
};

// ---- Cursor holder ------------------------------------------------------------

class TzkCursor : public TzkDataAccessStateComponent, public IzkDatabaseCursorHolder {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkDataset* Dataset() const noexcept { return dataset_; }
  TzkDatabase* Database() const noexcept { return database_; }
  // Leaves the old database and links to the new one (no state check here:
  // the dataset checks).
  void SetDatabase(TzkDatabase* database);

  // IzkDatabaseCursorHolder
  TzkKind CursorHolderKind() const override;
  void DatabaseTimeoutChanged() override;
  // A statement dataset frees its engine statement.
  void ReleaseStatement() override;

  bool DependsOn(const TzkComponent* component) const override;
  // Goes inactive and forgets the database when it announces its
  // destruction.
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;
  // The dataset's inactive check first.
  void CheckInactive() override;
  // Whether the database is all that is attached is asked once per SetState
  // (one padlock hold for its steps); an attach or a database change in
  // between asks again.
  void SetState(TzkComponentState target) override;
  void AttachComponent(TzkComponent* component) override;
  // Whether the holder differs from a new one only by its name and by a
  // link to `database` (nullptr: no link at all): inactive, no step under
  // way, no owner, children, free notifications, event log, handlers, tag,
  // display texts, and nothing else attached either way. Only such a
  // holder passes from a freed dataset to the next (TzkDatabase::
  // KeepCursorHolder).
  bool Reusable(const TzkDatabase* database) const;

 protected:
  friend class TComponent;
  friend class TzkDataset;
  TzkCursor() = default;
  ~TzkCursor() override = default;
  // Resolves the dataset's implicit database; without a database the
  // dataset raises "DataSet cannot open its database".
  void DoInitialize() override;
  // Closes the dataset unless the dataset is closing the holder.
  void DoStop() override;
  // A holder's steps are not announced while its started database is all
  // that is attached to it: a started database follows no step of a holder
  // (it goes up before the holder, and never down with it) and vetoes none,
  // so an open and a close of the dataset send nothing. Anyone else
  // attached, or a database not started (it follows the holder's step
  // up), hears every step.
  bool AnnouncesStateStep(TzkComponentState current, TzkComponentState next) const override;

 private:
  TzkDataset* dataset_ = nullptr;
  TzkDatabase* database_ = nullptr;
  mutable int8_t soleDatabase_ = -1;  // -1: not asked in this SetState
};

// ---- Dataset ------------------------------------------------------------------

class TzkDataset : public TDataSet {
  ZK_CLASS_INFO(TzkClassInfo)
  friend class TzkCursor;
  friend class TzkBaseBlobStream;
  friend class TzkBlobStream;
  friend class TzkBlockModeBlobStream;

 public:
  // Dataset memory: the C heap's, except that a block of 1 KB to 4 KB (a
  // query or table object) is kept by the thread that frees it for the
  // next dataset of its size (zkdbDataset.cpp says why). The sized delete
  // gets the size of the class being freed.
  static void* operator new(size_t size);
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void* p, size_t size) noexcept;
  static void operator delete(void*, void*) noexcept {}

  // ---- Binding
  TzkBaseSession* Session() const;
  void SetSession(TzkBaseSession* session);
  // The implicit database of the alias first, then the holder's database.
  TzkDatabase* Database() const;
  virtual void SetDatabase(TzkDatabase* database);
  const std::string& AliasName() const noexcept { return aliasName_; }
  void SetAliasName(std::string_view value);
  TzkCursor* CursorHolder() const noexcept { return holder_.get(); }
  // Without a session the thread's default session; then, with no alias
  // name and no database, the session's default database.
  virtual void ResolveSession();

  // ---- Properties
  bool ActiveRuntime() const noexcept { return activeRuntime_; }
  void SetActiveRuntime(bool value);
  int32_t Timeout() const noexcept { return timeout_; }
  void SetTimeout(int32_t value);
  // Timeout when not negative; else the database's, else the session's,
  // else 10000.
  uint32_t GetEffectiveTimeout() const;
  TzkDataSetOptions Options() const noexcept { return options_; }
  void SetOptions(TzkDataSetOptions value);
  bool FlipOrder() const noexcept { return flipOrder_; }
  void SetFlipOrder(bool value);
  uint32_t FilterTimeout() const noexcept { return filterTimeout_; }
  TzkServerFilterTimeoutEvent OnServerFilterTimeout;
  // "2.0706 Build 20706"; setting it does nothing.
  std::string Version() const { return TzkComponent::Version(); }
  void SetVersion(std::string_view) noexcept {}
  void SetName(std::string_view name) override;

  // ---- Engine side (valid while open)
  TzkAbstractCursor* EngineCursor() const noexcept { return cursor_.get(); }
  TzkDataDictionary* Dictionary() const noexcept { return dictionary_; }
  TzkBaseTableDescriptor* TableDescriptor() const noexcept { return tableDescriptor_; }
  TzkFieldsDescriptor* FieldsDescriptor() const noexcept { return fieldsDescriptor_; }
  bool HasRecRev() const noexcept { return hasRecRev_; }
  bool NoRead() const noexcept { return noRead_; }
  int32_t RecordLength() const noexcept { return recordLength_; }
  int32_t BufferSize() const noexcept { return bufferSize_; }
  int32_t BuffersInUse() const noexcept { return buffersInUse_; }
  // The record as it was when editing began; nullptr outside edit state.
  TRecordBuffer OldRecord() const noexcept { return oldRecord_; }
  // Creates the cursor holder and resolves the session (the factories call
  // it).
  void AfterConstruction() override;

  // ---- Operations
  // The cursor's auto-increment counter; the dataset must be active.
  uint32_t GetAutoIncValue();
  // Posts and keeps the record locked in edit state.
  virtual void PostAndEdit();
  // Puts this dataset's cursor on the other dataset's record (10020 when
  // they belong to different sessions).
  void GotoCurrent(TzkDataset* other);
  // Locks (lock = true) or unlocks the table.
  virtual void LockUnlockTable(int32_t lockType, bool lock);
  // Whether the dataset is open.
  virtual bool Exists();
  // The engine's value of the current record's bookmark; Null without a
  // current record.
  virtual TzkVariant GetBookmarkAsVariant();

  // ---- Dataset operations
  void SetActive(bool value) override;
  bool GetFieldData(TField* field, void* buffer) const override;
  void SetFieldData(TField* field, const void* buffer) override;
  bool BookmarkValid(const TBookmark& bookmark) const override;
  int CompareBookmarks(const TBookmark& first, const TBookmark& second) const override;
  int GetRecNo() const override;
  void SetRecNo(int value) override;
  int GetRecordCount() const override;
  bool IsSequenced() const override;
  bool GetCurrentRecord(TRecordBuffer buffer) const override;
  int GetRecordSize() const override { return recordLength_; }
  bool GetCanModify() const override { return false; }
  void DataEvent(TDataEvent event, intptr_t info) override;

  // ---- Filters and searches (zkdbDatasetFilters.cpp)
  // The engine evaluates the filters: the Filter text (ftSimple: compiled
  // by zkdbFilterExpr; ftSqlWhere: an SQL condition) and OnFilterRecord,
  // called back for each candidate record in dsFilter state. Both are
  // registered with the cursor when the dataset opens and active only while
  // Filtered. Changes while open need browse mode; with FilterResync the
  // dataset then goes to First.
  TzkFilterType FilterType() const noexcept { return filterType_; }
  void SetFilterType(TzkFilterType value);
  bool FilterResync() const noexcept { return filterResync_; }
  void SetFilterResync(bool value) noexcept { filterResync_ = value; }
  // Handed to the engine cursor when open (and at open unless 500).
  void SetFilterTimeout(uint32_t value);
  void SetFiltered(bool value) override;
  void SetFilterText(std::string_view value) override;
  void SetFilterOptions(TFilterOptions value) override;
  void SetOnFilterRecord(TFilterRecordEvent value) override;
  // The next matching record from the start (restart) or the current one,
  // forward or backward; the filters take part even while Filtered is
  // False.
  bool FindRecord(bool restart, bool goForward) override;
  // The first record whose `keyFields` (";"-separated) equal `keyValues`;
  // not found leaves the dataset where it was. A record deleted under the
  // resync (8708) starts the search again, at most 100 times.
  bool Locate(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options) override;
  // `resultFields` of the first matching record, without moving; Null when
  // none matches.
  TzkVariant Lookup(std::string_view keyFields, const TzkVariant& keyValues, std::string_view resultFields) override;

  // ---- Block reads (zkdbDatasetBlockReads.cpp)
  // A BlockReadSize above 0 reads records in batches of about that many
  // bytes (one engine call each), forward only, in dsBlockRead state. The
  // size is kept across close and applied after every open.
  void SetBlockReadSize(int value) override;
  TzkRecordGetBatchExOptions BlockReadOptions() const noexcept { return blockReadOptions_; }
  void SetBlockReadOptions(TzkRecordGetBatchExOptions value) noexcept { blockReadOptions_ = value; }
  // In block-read state only with gboBookmarks (else 12289).
  TBookmark GetBookmark() const override;
  std::string GetBookmarkStr() const override;

  // ---- BLOB streams (zkdbBlobStreams.cpp)
  // A stream on a BLOB field of the active record (9986 for no field,
  // 10753 for a field that is not a BLOB).
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  // Frees the BLOB the field's buffer holds (a BLOB made during an edit
  // being cancelled); 13058 from the engine makes the field null instead.
  void CloseBlob(TField* field) override;
  // Memo fields are TzkMemoField.
  TFieldClass GetFieldClass(TFieldType type) const override;

  // ---- Provider operations (zkdbProvider.cpp)
  // Through the database: StartTransaction (no snapshot), Commit or
  // Rollback, InTransaction (False without database or while closed).
  void PSStartTransaction() override;
  void PSEndTransaction(bool commit) override;
  bool PSInTransaction() const override;
  bool PSIsSQLBased() const override { return true; }
  bool PSIsSQLSupported() const override { return true; }
  std::string PSGetQuoteChar() const override { return "\""; }
  // Runs `sql` on the dataset's database through a query of its own: each
  // "?" outside quotes and comments becomes ":P1", ":P2", ... and the query
  // takes `params`. Answers the rows affected; with `resultSet` the opened
  // query is handed over (the caller frees it), else it is freed.
  int PSExecuteStatement(std::string_view sql, const TParams& params, TzkComponentPtr<TzkQuery>* resultSet = nullptr);
  // An EzkDatabaseError becomes an update error with its message, the
  // previous error's code (0 without one) and its engine code; any other
  // exception one with its message and code 0.
  EUpdateError PSGetUpdateException(const std::exception_ptr& error, const EUpdateError* previous) const;
  // The index a provider orders by (a copy); nullptr when none.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }

  // Raises `code` (non-zero) as this dataset's error.
  void CheckEngine(TzkErrorCode code) const;
  [[noreturn]] void RaiseCode(TzkErrorCode code) const;
  [[noreturn]] void RaiseMsg(std::string_view text) const;
  // Raises `code` naming the field.
  [[noreturn]] static void CheckFieldError(const TField* field, TzkErrorCode code);

 protected:
  TzkDataset();
  ~TzkDataset() override;
  void BeforeDestruction() override;
  void Notification(TComponent* component, TOperation operation) override;
  // Resolves the session, then opens when ActiveRuntime was read as True.
  void Loaded() override;
  // Runs a client-side default or validation step; an engine exception
  // becomes this dataset's EzkDatabaseError with its code and text.
  void RunClientSide(const std::function<void()>& step) const;

  // ---- Hooks the table and query datasets fill in
  virtual IzkDatabaseCursorHolder::TzkKind HolderKind() const { return IzkDatabaseCursorHolder::TzkKind::Other; }
  virtual void OpenEngineCursor() = 0;
  virtual void CloseEngineCursor();
  virtual void CursorHolderStopped();
  virtual void CheckDatasetInactive() { TDataSet::CheckInactive(); }
  virtual void SetupFieldMappers();
  // Whether what an open builds from the cursor's fields is kept for the
  // next open of the same layout (see the file comment).
  virtual bool KeepsLayout() const { return false; }
  // Whether the cursor just opened may write records through this dataset
  // (asked when it opens): the client-side defaults and validations are
  // made only then.
  virtual bool MayWriteRecords() const { return true; }
  virtual void FreeFieldMappers() noexcept;
  virtual void InitBookmarkSize();
  virtual void InitRecordLayout();
  virtual void BindEngineFields(bool binding);
  virtual void AfterLayout() {}
  virtual void AfterInternalClose() {}
  virtual bool GetActiveRecordBuffer(TRecordBuffer& buffer) const;
  virtual bool GetKeyBuffer(TRecordBuffer& /*buffer*/) const { return false; }
  virtual bool DoServerFilterTimeout();
  virtual void BeforeFilterChange() {}
  virtual void InitFieldDef(TFieldDef& def, const TzkFieldDescriptor& field);
  virtual void AfterOpenHook() {}
  // The database stops: a statement dataset frees its statement.
  virtual void ReleaseEngineStatement() {}
  // Called when the engine cursor came back from OpenEngineCursor: keeps
  // the dictionary references.
  void TakeEngineCursor(TzkServerObjectPtr<TzkAbstractCursor> cursor);
  // The bookmark size for an index number (-1: physical order).
  int32_t BookmarkSizeFor(int32_t indexNumber) const;
  void SetNoRead(bool value) noexcept { noRead_ = value; }
  bool WriteOnlyFlag() const noexcept { return writeOnly_; }
  void SetWriteOnlyFlag(bool value) noexcept { writeOnly_ = value; }
  // Engine reads with the filter time-out retry.
  [[nodiscard]] TzkErrorCode NextWithRetry(bool lock, void* buffer);
  [[nodiscard]] TzkErrorCode PriorWithRetry(bool lock, void* buffer);
  // Requires no open BLOB stream ("All BLOB streams must be freed before
  // executing this operation").
  void CheckNoBlobStreams() const;
  // ---- BLOB numbers of a record buffer (zkdbBlobStreams.cpp)
  // A number 0 counts as null.
  void GetBlobNr(const uint8_t* record, const TField* field, TzkBlobNumber& number, bool& isNull) const;
  void SetBlobNr(uint8_t* record, const TField* field, TzkBlobNumber number) const;
  // The field's BLOB, created when it has none.
  void CreateBlobIfNeeded(uint8_t* record, const TField* field, TzkBlobNumber& number);
  [[nodiscard]] TzkErrorCode TruncateFieldBlob(uint8_t* record, const TField* field, uint32_t length);
  // State changes, scrolls and refreshes wait for open BLOB streams (a
  // stream reads and writes the current record's buffer).
  void DoBeforeScroll() override;
  void DoBeforeRefresh() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;
  void DoBeforeCancel() override;
  void DoBeforeDelete() override;
  void DoBeforeClose() override;
  // Runs `operation` through the dataset's CheckOperation with `errorEvent`.
  void CheckDatasetOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
    CheckOperation(operation, errorEvent);
  }
  int32_t BookmarkOffset() const noexcept { return bookmarkOffset_; }
  int32_t FieldOffset(int fieldNo) const { return fieldOffsets_.at(static_cast<size_t>(fieldNo)); }
  const TzkDefaultValueHandler* DefaultValueHandler() const noexcept { return defaultHandler_.get(); }

  // ---- Block reads (zkdbDatasetBlockReads.cpp)
  // Drops the batch; in block-read state starts a new one from the first
  // record (block reading is switched off when that fails).
  void ResetBlockRead();
  void BlockReadNext() override;
  void DoAfterOpen() override;
  // The current batch entry (record, then bookmark); nullptr when none.
  uint8_t* BlockEntry() const noexcept;
  // The bytes of a BLOB the current entry carries at batch offset
  // `offset` (15498 when it lies outside the entry); false when empty.
  bool BlockBlobData(int64_t offset, const uint8_t*& data, int32_t& length) const;

  // ---- Filters and searches (zkdbDatasetFilters.cpp)
  // Replaces the expression filter (none for an empty text).
  void SetFilterExpression(std::string_view text, TFilterOptions options);
  // Replaces the callback filter (none without OnFilterRecord).
  void SetFilterCallback(bool assigned);
  void ActivateFilters();
  void DeactivateFilters();
  void ApplyFilter(TzkFilterType type, std::string_view text, TFilterOptions options);
  // Registers the filters of a dataset being opened.
  void RegisterFilters();
  // A simple-filter descriptor of "field i = value i".
  std::unique_ptr<TzkBaseFilterDescriptor> BuildLocateFilter(const std::vector<TField*>& fields,
                                                              const TzkVariant& values, TLocateOptions options);
  // Finds the record; with `move` the cursor stays on it, else it is read
  // into `record` (when given).
  virtual bool LocateRecord(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options,
                            bool move, TRecordBuffer record);
  // Raises what OnFilterRecord raised during the last engine call.
  void RaisePendingFilterError();
  // The record that fields read and write in dsFilter state.
  void SetFilterRecord(const uint8_t* record) noexcept { filterRecord_ = record; }

  // ---- Dataset overrides
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void CreateFields() override;
  void InternalHandleException() override {}
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) const override;
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  virtual void InternalPostKeepLock() { DoPost(true); }
  virtual void DoPost(bool keepLocked);

 private:
  void ResolveImplicitDatabase() const;
  // Links the holder to `database`; a holder that never had a database
  // gives way to one the database kept from a freed dataset.
  void LinkHolder(TzkDatabase* database);
  // Gives the holder up at the dataset's end: kept by its database when
  // reusable, else unlinked and freed.
  void ReleaseHolder() noexcept;
  void FreeOldRecord() noexcept;
  // ---- Kept layout
  // Whether the open cursor's engine fields are the kept layout's.
  bool SameKeptLayout() const;
  void RecordKeptLayout();
  // Frees everything kept (mappers and record buffers included).
  void DropKeptLayout() noexcept;
  // Gives the kept record buffers back to their pool.
  void FreeKeptBuffers() noexcept;
  // Hands what is kept to the holder's database (nothing without one).
  void HandOnKeptLayout();
  // Takes the database's layout of this class for the open cursor's fields;
  // false when it has none.
  bool AdoptDatabaseLayout();
  static bool MatchesCursorLayout(const TzkKeptLayout& layout, const void* dataset);
  // The field definitions a rebuild would make for the kept layout, copied.
  void AssignKeptDefs();
  // The default fields of this open: kept ones put back when possible.
  void MakeDefaultFields();
  // At close: takes the default fields out for the next open; false when
  // they cannot all be kept (then nothing is kept).
  bool KeepDefaultFields();
  // Makes the mappers and conversion arrays for the cursor's fields.
  void BuildFieldMappers();
  uint8_t* InfoFlag(TRecordBuffer buffer) const noexcept { return buffer + infoOffset_ + 4; }

  bool activeRuntime_ = false;
  int32_t timeout_ = -1;
  TzkBaseSession* session_ = nullptr;
  std::string aliasName_;
  TzkComponentPtr<TzkCursor> holder_;
  TzkServerObjectPtr<TzkAbstractCursor> cursor_;
  TzkDataDictionary* dictionary_ = nullptr;
  TzkBaseTableDescriptor* tableDescriptor_ = nullptr;
  TzkFieldsDescriptor* fieldsDescriptor_ = nullptr;
  std::unique_ptr<TzkDefaultValueHandler> defaultHandler_;
  std::unique_ptr<TzkValidationsHandler> validationsHandler_;
  bool hasRecRev_ = false;
  bool writeOnly_ = false;
  bool noRead_ = false;
  TzkDataSetOptions options_ = 0;
  bool closingHolder_ = false;  // the dataset is closing the holder
  bool holderClosing_ = false;  // the holder is closing the dataset
  bool flipOrder_ = false;
  // ---- Filter state
  static bool FilterRecordCallback(void* data, const void* record);
  bool filterResync_ = true;
  TzkFilterType filterType_ = ftSimple;
  uint32_t expressionFilter_ = 0;  // engine filter handles, 0 when none
  uint32_t callbackFilter_ = 0;
  const uint8_t* filterRecord_ = nullptr;  // the record the engine evaluates
  std::exception_ptr filterError_;         // raised by OnFilterRecord
  TRecordBuffer lookupBuffer_ = nullptr;   // read in dsCalcFields by Lookup
  // ---- Block-read state
  void FreeBatch() noexcept;
  int32_t requestedBlockReadSize_ = 0;  // kept across close
  TzkRecordGetBatchExOptions blockReadOptions_ = zkDefaultBlockReadOptions;
  TzkRecordGetBatchExOptions batchOptions_ = 0;  // the options the batch was read with
  std::unique_ptr<TzkMemoryStream> batch_;
  int32_t batchCount_ = 0;
  int32_t batchIndex_ = 0;      // 1-based current entry
  int64_t entryPosition_ = 0;   // the current entry's length word
  int32_t entryLength_ = 0;
  bool batchEnd_ = false;
  bool openNoRead_ = false;     // no-read mode to restore after open
  // ---- Open BLOB streams, oldest to newest
  TzkBaseBlobStream* firstBlobStream_ = nullptr;
  TzkBaseBlobStream* lastBlobStream_ = nullptr;
  uint32_t filterTimeout_ = zkDefaultDatasetFilterTimeout;
  // By field number (index 0 unused).
  std::vector<TzkFieldReadMethod> readMethods_;
  std::vector<TzkFieldWriteMethod> writeMethods_;
  std::vector<int32_t> fieldOffsets_;
  std::vector<TzkBaseVclFieldMapper*> mappers_;
  std::vector<std::unique_ptr<TzkBaseVclFieldMapper>> ownedMappers_;
  int32_t recordLength_ = 0;
  int32_t bookmarkOffset_ = 0;
  int32_t calcOffset_ = 0;
  int32_t infoOffset_ = 0;
  int32_t bufferSize_ = 0;
  TzkMemoryPool* pool_ = nullptr;
  int32_t buffersInUse_ = 0;
  TRecordBuffer oldRecord_ = nullptr;
  // ---- Kept layout
  bool layoutKept_ = false;       // the mappers and the entries below stand for keptFieldsLayout_
  bool layoutReused_ = false;     // this open took the kept layout
  bool fieldsOfLayout_ = false;   // the listed fields are this open's default fields
  std::vector<TzkKeptEngineField> keptFieldsLayout_;
  int32_t keptRecordLength_ = 0;
  int keptDefaultCodePage_ = 0;
  TzkDataSetOptions keptOptions_ = 0;
  // The definitions made for the layout, shared with the dataset's own
  // (TFieldDefs::Share) while it has not changed them; nullptr until made.
  std::shared_ptr<const TFieldDefs::TItems> keptDefs_;
  std::vector<TzkComponentPtr<TField>> keptFields_;    // taken out at close
  // Record buffers freed while a layout is kept, for the next open's
  // buffers of the same size (items of keptBufferPool_, contents stale:
  // AllocRecordBuffer clears them as it clears a new one).
  TzkMemoryPool* keptBufferPool_ = nullptr;
  TRecordBuffer keptBuffers_[2] = {};
  int keptBufferCount_ = 0;
  // The emptied box of the layout taken from the database, which the
  // hand-over fills again instead of making one.
  TzkKeptLayoutPtr spareLayout_;
};

// The mapping cursor: a cursor with a field layout of its own over another
// server cursor (the source).
//
// A mapping handler (TzkBaseMappingHandler, supplied by the creator) owns the
// mapping's dictionary and translates field numbers and records between the
// two layouts. Reads go through the source and are translated; inserts and
// modifies are translated back and applied to the source; the mapping
// cursor's own record filters see mapped records through a
// TzkMappingFilterEngine placed in the source's record-filter chain.
//
// Construction. When the source reads in physical order and its table has
// indexes, the source is switched (no position kept) to the first index
// whose key is the record-reference key without a key filter; else to the
// default index when its key is a composite key without a filter whose key
// fields are all mapped; else to the first index with that property. The
// mapping's table descriptor gets file number 0 for its record,
// auto-increment and BLOB descriptors and loses its indices descriptor.
// When the source is on an index, the mapping gets an indices descriptor
// holding only a copy of that index (file number 0) with its key fields
// renumbered to mapped fields, a key engine, a bookmark handler and a
// bookmark buffer; the mapped index number is then 0. When a key field of
// the source's index is not mapped, or the key lengths of the source's and
// the mapped index differ, there is no mapped index: the mapped index
// number is the source's and bookmarks pass through unchanged.
//
// Bookmarks (layout in zksdBookmarkHandling.h). With a mapped index an
// outgoing bookmark carries the mapped index number (0) and an incoming one
// that the mapping's bookmark handler accepts is given the source's index
// number; each gets a new checksum (zkHashBytes over bytes 4 to the key's
// end). Compare and convert use the mapping's handler.
//
// Close. The mapping filter engine is removed from the source's chain by
// its handle, whether or not the source is kept (a kept source must never
// call an engine whose cursor is gone); then the handler is freed, and the
// source unless the keep-source flag is set.
//
// Threads: as every cursor, one thread at a time (the session's owner
// lock); the padlock guards only the close callback, which the server may
// set from another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllSync.h"
#include "zkllThreadAnnotations.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksrServerCursor.h"

class TzkServerMappingCursor;
class TzkBaseKeyEngine;
class TzkBookmarkHandler;

ZK_DECLARE_ENGINE_EXCEPTION(EzkMappingFilterEngine, EzkBaseFilterEngineException);

// Translates between the mapping's layout and the source's. The handler owns
// the mapping's dictionary; the table descriptor is the dictionary itself
// unless the creator names one of its nested tables.
class TzkBaseMappingHandler : public TzkObject {
 public:
  explicit TzkBaseMappingHandler(std::unique_ptr<TzkDataDictionary> dictionary,
                                 TzkBaseTableDescriptor* table = nullptr);
  ~TzkBaseMappingHandler() override;
  TzkBaseMappingHandler(const TzkBaseMappingHandler&) = delete;
  TzkBaseMappingHandler& operator=(const TzkBaseMappingHandler&) = delete;

  // Called at the end of the cursor's construction.
  virtual void SetMappingCursor(TzkServerMappingCursor* cursor);
  // The source field of a mapped field.
  virtual int32_t MapFieldToSource(int32_t field) const = 0;
  // The mapped field of a source field; -1 when it is not mapped.
  virtual int32_t MapFieldFromSource(int32_t sourceField) const = 0;
  // Fills the source record from the mapped one; an error code.
  [[nodiscard]] virtual TzkErrorCode MapRecordToSource(const void* mapped, void* source) = 0;
  // Fills the mapped record from the source one.
  virtual void MapRecordFromSource(const void* source, void* mapped) = 0;

  TzkServerMappingCursor* GetMappingCursor() const noexcept { return cursor_; }
  TzkDataDictionary* GetDataDictionary() const noexcept { return dictionary_.get(); }
  TzkBaseTableDescriptor* GetTableDescriptor() const noexcept { return table_; }
  TzkFieldsDescriptor& Fields() const noexcept { return *table_->GetFieldsDescriptor(); }

 private:
  TzkServerMappingCursor* cursor_ = nullptr;
  std::unique_ptr<TzkDataDictionary> dictionary_;
  TzkBaseTableDescriptor* table_;
};

// Sits in the source's record-filter chain and lets the mapping cursor's
// record filters decide on the source record translated into the mapping's
// layout. Over the mapping's chain (the cursor's own filters) or over one
// engine (a temporary search filter). Match runs on the cursor's thread.
class TzkMappingFilterEngine : public TzkBaseFilterEngine {
 public:
  // Over the mapping cursor's record-filter chain.
  TzkMappingFilterEngine(TzkServerMappingCursor& cursor, TzkFilterRoot& chain, IzkFieldsSource* sourceFields);
  // Over one engine (not owned).
  TzkMappingFilterEngine(TzkServerMappingCursor& cursor, const TzkBaseFilterEngine& engine,
                         IzkFieldsSource* sourceFields);
  ~TzkMappingFilterEngine() override;

  // Active when the target exists and is active.
  bool GetActive() const override;
  void SetActive(bool value) override;
  bool HasActiveFilter() const override;
  bool HasInactiveFilter() const override;
  // No engine: a cloned chain has no mapping cursor to ask.
  std::unique_ptr<TzkBaseFilterEngine> Clone(IzkFieldsSource* fieldsSource) const override;
  // Raises EzkMappingFilterEngine 12289.
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override;
  // Accepts when the target is absent or inactive; otherwise the source
  // record is translated and the target decides.
  bool Match(const void* buffer) const override;

 private:
  TzkServerMappingCursor& cursor_;
  TzkFilterRoot* chain_ = nullptr;
  const TzkBaseFilterEngine* engine_ = nullptr;
  mutable std::vector<uint8_t> mapped_;
};

class TzkServerMappingCursor : public TzkServerBaseCursor {
 public:
  // `source` must be a live server cursor; the mapping frees it on close
  // unless `keepSource`.
  TzkServerMappingCursor(TzkServerBaseCursor* source, std::unique_ptr<TzkBaseMappingHandler> handler,
                         bool keepSource = false);
  ~TzkServerMappingCursor() override;
  void Close() noexcept override;

  TzkServerBaseCursor* Source() const noexcept { return source_; }
  // The source runs the filtered walk (this cursor's filters sit in its
  // chain), so the time-out goes to the source as well.
  [[nodiscard]] TzkErrorCode SetFilterTimeout(uint32_t milliseconds) override;
  TzkBaseMappingHandler& Handler() const noexcept { return *handler_; }
  bool KeepSource() const noexcept { return keepSource_; }
  void SetKeepSource(bool value) noexcept { keepSource_ = value; }
  // Whether a mapped index exists (bookmarks are translated).
  bool HasMappedIndex() const noexcept { return bookmarkHandler_ != nullptr; }
  int32_t SourceIndexNumber() const noexcept { return sourceIndex_; }

  // ---- Answered directly ----
  TzkDataDictionary* GetDataDictionary() override;
  TzkBaseTableDescriptor* GetTableDescriptor() override;
  [[nodiscard]] TzkErrorCode GetTableName(std::string& name) override;
  [[nodiscard]] TzkErrorCode SetCloseCallback(void* data, TzkCursorCloseCallback callback) override;
  [[nodiscard]] TzkErrorCode GetRootTableName(std::string& name) override;
  [[nodiscard]] TzkErrorCode GetTablePassword(std::string& password) override;
  [[nodiscard]] TzkErrorCode RecordCountAsync(int32_t countMode,
                                              TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;

  // ---- Internal operations ----
  [[nodiscard]] TzkErrorCode GetBaseTableName(std::string& name) override;
  [[nodiscard]] TzkErrorCode GetPosition(uint8_t& position) override;
  [[nodiscard]] TzkErrorCode RenameField(int32_t field, std::string_view newName) override;
  [[nodiscard]] TzkErrorCode AcquireTableAccess(bool exclusive, bool noWait) override;
  void ReleaseTableAccess() noexcept override;
  [[nodiscard]] TzkErrorCode CheckWritable() override;
  [[nodiscard]] TzkErrorCode InternalSetToBegin() override;
  [[nodiscard]] TzkErrorCode InternalSetToCursor(TzkAbstractCursor* other) override;
  [[nodiscard]] TzkErrorCode InternalSetToEnd() override;
  [[nodiscard]] TzkErrorCode InternalFindRecord(TzkBaseFilterEngine* recordFilter, TzkBaseFilterEngine* keyFilter,
                                                bool forward) override;
  [[nodiscard]] TzkErrorCode GetBookmarkSize(int32_t& size) override;
  [[nodiscard]] TzkErrorCode InternalGetBookmark(void* buffer, int32_t size) override;
  [[nodiscard]] TzkErrorCode InternalCompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                                      int32_t size) override;
  [[nodiscard]] TzkErrorCode InternalSetToBookmark(const void* bookmark, int32_t size) override;
  [[nodiscard]] TzkErrorCode InternalBookmarkToVariant(const void* bookmark, int32_t size,
                                                       TzkVariant& value) override;
  [[nodiscard]] TzkErrorCode InternalGetRecNo(int32_t& number, bool fromEnd) override;
  [[nodiscard]] TzkErrorCode InternalSetRecNo(int32_t number, bool fromEnd) override;
  [[nodiscard]] TzkErrorCode InternalGetRecord(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode InternalNext(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode InternalPrior(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode InternalInsert(bool lock, uint8_t insertOptions, void* record) override;
  [[nodiscard]] TzkErrorCode InternalModify(void* record, bool releaseLock) override;
  [[nodiscard]] TzkErrorCode InternalDelete(void* record) override;
  [[nodiscard]] TzkErrorCode InternalIsRecordLocked(int32_t lockType, int32_t& state) override;
  [[nodiscard]] TzkErrorCode InternalReleaseRecordLock(bool all) override;
  uint32_t InternalGetAutoIncValue() override;
  [[nodiscard]] TzkErrorCode InternalSetAutoIncValue(uint32_t value) override;
  [[nodiscard]] TzkErrorCode StoreAutoIncValue(uint32_t value) override;
  IzkFieldsSource* GetKeyFieldsSource() override;
  [[nodiscard]] TzkErrorCode InternalSwitchToIndex(std::string_view indexName, int32_t indexNumber,
                                                   bool keepPosition) override;
  [[nodiscard]] TzkErrorCode InternalGetIndexNumber(int32_t& number) override;
  [[nodiscard]] TzkErrorCode InternalSetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord,
                                              bool isKey, int32_t partialLength) override;
  [[nodiscard]] TzkErrorCode InternalFindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart,
                                                     bool forward, void* record, const void* keyOrRecord,
                                                     bool isKey) override;
  [[nodiscard]] TzkErrorCode InternalResetRange() override;
  [[nodiscard]] TzkErrorCode InternalSetRange(const TzkCursorRangeBound& start,
                                              const TzkCursorRangeBound& end) override;
  [[nodiscard]] TzkErrorCode InternalCompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result,
                                                 const void* second, bool secondIsKey, const void* first,
                                                 bool firstIsKey) override;
  [[nodiscard]] TzkErrorCode InternalInsertRecordBatch(TStream& stream) override;
  [[nodiscard]] TzkErrorCode InternalCopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate,
                                                 int32_t commitInterval) override;
  [[nodiscard]] TzkErrorCode InternalDeleteRecords() override;
  [[nodiscard]] TzkErrorCode InternalCreateBlob(int32_t field, TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode InternalCreateFileBlob(int32_t field, std::string_view fileName,
                                                    TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode InternalDeleteBlob(TzkBlobNumber blobNumber) override;
  [[nodiscard]] TzkErrorCode InternalFreeBlob(int32_t field, TzkBlobNumber blobNumber) override;
  [[nodiscard]] TzkErrorCode InternalReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                              uint32_t length, TStream& target, bool oldValue) override;
  [[nodiscard]] TzkErrorCode InternalWriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                               uint32_t length, const void* data) override;
  [[nodiscard]] TzkErrorCode InternalTruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override;
  [[nodiscard]] TzkErrorCode InternalGetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                                   bool oldValue) override;
  [[nodiscard]] TzkErrorCode InternalCachedBlobOperation(int32_t field, bool& cached,
                                                         TzkBlobNumber blobNumber) override;
  // A BLOB of another cursor copied into a new BLOB of the field: from
  // this mapping's own source the BLOB is the same one (its number is
  // answered); otherwise the field is translated and the source copies.
  [[nodiscard]] TzkErrorCode CopyBlobFrom(TzkServerBaseCursor& source, int32_t field, uint32_t maximumBytes,
                                          TzkBlobNumber& blobNumber, TzkBlobNumber sourceBlob) override;
  [[nodiscard]] TzkErrorCode InternalGetStreamNames(TStringList& list) override;
  [[nodiscard]] TzkErrorCode InternalWriteStream(std::string_view streamName, TStream& stream) override;
  [[nodiscard]] TzkErrorCode InternalReadStream(std::string_view streamName, TStream& stream) override;
  [[nodiscard]] TzkErrorCode InternalDeleteStream(std::string_view streamName) override;
  bool InternalIsTableLocked(int32_t lockType) override;
  [[nodiscard]] TzkErrorCode InternalLockTable(int32_t lockType) override;
  [[nodiscard]] TzkErrorCode InternalUnlockTable(int32_t lockType, bool all) override;
  [[nodiscard]] TzkErrorCode InternalCloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                 bool keepOpenMode) override;
  [[nodiscard]] TzkErrorCode InternalChangePassword(std::string_view password) override;
  [[nodiscard]] TzkErrorCode InternalGetRecordCount(int32_t countMode, uint32_t& count, bool quick) override;

  // Walks the source's records (TzkServerTableCursor::IterateRecords; 12289
  // over another kind of source); the visitor, when set, receives each
  // record translated into `buffer` (the cursor's own buffer when nullptr).
  using TzkMappedRecordIterator = TzkErrorCode (*)(void* data, TzkServerMappingCursor& cursor, const void* record,
                                                   int64_t refNr);
  [[nodiscard]] TzkErrorCode IterateRecords(bool forward, void* buffer, void* data, TzkMappedRecordIterator visitor);

  const TzkFieldsDescriptor& Fields() const override;
  int32_t RecordLength() const override;

  // The source record translated into the mapping's layout (`mapped` of
  // the mapping's record length).
  void MapFromSource(const void* sourceRecord, void* mapped) const { handler_->MapRecordFromSource(sourceRecord, mapped); }

 private:
  // The index the source is switched to (Algorithm 1); -1 for none.
  int32_t ChooseSourceIndex() const;
  bool KeyFieldsMapped(const TzkBaseKeyDescriptor& key) const;
  // Builds the mapped index for the source's current index; false when it
  // cannot be mapped (the indices descriptor is removed again).
  bool BuildMappedIndex(const TzkIndexDescriptor& sourceIndex);
  // A pass-through of a read: the source reads into its buffer, the record
  // is translated into the caller's.
  template <class Read>
  [[nodiscard]] TzkErrorCode ReadThrough(void* record, Read&& read);
  void Rechecksum(void* bookmark, int32_t size, int32_t indexId) const;
  int32_t SourceField(int32_t field) const;

  TzkPadlock closeLock_;
  TzkServerBaseCursor* source_;
  bool keepSource_;
  std::unique_ptr<TzkBaseMappingHandler> handler_;
  std::vector<uint8_t> sourceRecord_;
  std::vector<uint8_t> oldRecord_;
  std::vector<uint8_t> ownRecord_;
  int32_t sourceIndex_ = -1;
  int32_t mappedIndex_ = -1;
  std::unique_ptr<TzkBaseKeyEngine> keyEngine_;
  std::unique_ptr<TzkBookmarkHandler> bookmarkHandler_;
  std::vector<uint8_t> bookmarkBuffer_;
  // The handle of the mapping filter engine in the source's chain.
  uint32_t mappingFilterHandle_ = 0;
  void* closeData_ ZK_GUARDED_BY(closeLock_) = nullptr;
  TzkCursorCloseCallback closeCallback_ ZK_GUARDED_BY(closeLock_) = nullptr;
};

// The table cursor: the server cursor over one table (a root table or one
// of its nested tables).
//
// Table access. Outside a transaction a cursor reads under the table
// portal's read access (shared share modes only; exclusive access needs a
// user transaction: 10257). Inside one, the cursor joins the link that
// represents its table in the transaction (TzkServerTransaction::
// AcquireTableLink keys links by table identity), upgrading it in place
// when it is the table's only granted link of the newest level. A
// snapshot link reads under the portal's read access too: an outer commit
// replaces the committed images it may be reading (it holds the
// portal's write access from the start of its transaction end to the
// release of its links). Every acquisition is released exactly once
// (TzkCursorTableAccess, RAII).
//
// Record changes run in an implicit transaction level when the cursor asks
// for one, when no user transaction runs, or when the BLOB handler needs
// one. Validation runs before the record engine writes. A failure after the
// record engine, an index, the full-text index or a BLOB was touched is
// undone completely (the implicit level rolls back) or, inside a user
// transaction, marks the level corrupted (its commit fails with 15443).
//
// Record locks: the table's lock container. Writes that address no record
// (insert, auto-increment) take the cursor's pseudo record lock (block
// 2147483647, the cursor's per-process identity) when the share mode is
// not 0. Navigations with lock never wait for a record lock while holding
// the table portal's read access: they try, and on conflict release the
// access, wait, retake it and look again.
//
// Index operations, keys, ranges, bookmarks, record numbers and the index
// dictionary changes live in zksrServerTableCursorIndexes*.cpp; BLOBs and
// named streams in zksrServerTableCursorBlobs.cpp; table locks, password,
// cloning, batch insert, copy and delete in zksrServerTableCursorBulk.cpp;
// record counts in zksrServerTableCursorCounts.cpp.
//
// Threads: one thread at a time (the owner lock); the table's padlock
// guards its cursor list and the close callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksrServerCursor.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursorIndexes.h"
#include "zksrServerTransContext.h"
#include "zksrServerTransaction.h"

class TzkBaseBlobHandler;
class TzkBaseIndexEngine;
class TzkBaseIndexPath;
class TzkBaseKeyEngine;
class TzkFulltextCursorEngine;
class IzkFulltextBlobSource;
class TzkBaseRefIntegrityEngine;
class TzkSortedKeyDeletes;
class TzkDataDictionary;
class TzkIndexDescriptor;

// One end of the cursor's range over the current index.
struct TzkCursorRange {
  std::vector<uint8_t> key;  // a key of the current index
  int32_t fieldCount = 0;
  int32_t partialLength = 0;
  bool exclusive = false;
  bool active = false;
};

class TzkServerTableCursor : public TzkServerBaseCursor,
                             public TzkTableCursorEntry,
                             public TzkTableLinkUser,
                             public IzkLockCursor,
                             public IzkExclusiveTableAccess {
 public:
  // `caching`: the session asked for the caching BLOB handler (client
  // version 20000 and above).
  TzkServerTableCursor(TzkAbstractDatabase* database, bool caching, uint8_t shareMode, uint8_t openMode,
                       uint32_t timeout, TzkServerBaseTable& table);
  ~TzkServerTableCursor() override;
  void Close() noexcept override;

  // A cursor over a new temporary table (kind 3, 4096-byte blocks) of the
  // database's folder made from `dictionary`: share mode 0, read-write.
  // The table goes with its last cursor. Raises the engine exception.
  static TzkServerObjectPtr<TzkServerTableCursor> CreateTemporary(TzkServerDatabase& database, uint32_t timeout,
                                                                  const TzkDataDictionary& dictionary);
  // The same made on `dictionary` itself, which the table takes over (no
  // copy; a read-only one is taken as checked: a spare). Unchanged at the
  // table's end, it serves a later table of the same `layout`
  // (TakeSpareDictionary; empty: it does not).
  static TzkServerObjectPtr<TzkServerTableCursor> CreateTemporary(TzkServerDatabase& database, uint32_t timeout,
                                                                  std::unique_ptr<TzkServerDataDict> dictionary,
                                                                  std::string layout);
  // This thread's spare dictionary of a gone temporary table made for
  // `layout` and left unchanged, or nullptr.
  static std::unique_ptr<TzkServerDataDict> TakeSpareDictionary(std::string_view layout);
  // A cursor over a table of `layout` that the database parked
  // (TzkServerDatabase::ParkResultTable), without rows as a new table, or
  // nullptr when none is parked or the parked one cannot serve (it is
  // freed then). Raises the engine exception.
  static TzkServerObjectPtr<TzkServerTableCursor> OpenParkedTemporary(TzkServerDatabase& database, uint32_t timeout,
                                                                      std::string_view layout);
  // Frees a cursor parked with its result table (ParkWithResultTable),
  // before the table goes.
  void FreeParkedWithTable() noexcept { DiscardVetoed(); }
  // Another cursor over this cursor's temporary table, made as
  // CreateTemporary makes its cursor (share mode 0, read-write, no index
  // active): a statement that keeps its result table hands this one out
  // and keeps its own. Raises the engine exception.
  //
  // A sibling freed while this cursor lives, read-only (as a statement's
  // result is handed out), holding nothing of its own (no filter,
  // property, extender, range, lock, close callback, count, table link)
  // over a table still without index and BLOB field, while it has no
  // extenders, is parked here instead of freed: the database's extenders
  // are told of its removal and it is taken out of use where it stands.
  // It stays in the table's cursor list, the database's list and the
  // handle registry (no padlock or registry trip per execution), but the
  // table's cursor count and the engine's counter give it back (the
  // monitors see it destroyed) and its handle answers 9990, so to every
  // caller it is gone: the table's decisions by its count (a sole cursor,
  // privacy, parking with the table) see the host alone, and the
  // database's end frees it through its list once (ParkInsteadOfFree of an
  // out-of-use cursor frees it for good). The next sibling is the parked
  // one, counted and announced again as a new cursor is and set back to a
  // new cursor's state (open mode, timeout, index, first position, record
  // buffers); a parked sibling is freed with this cursor. Whether the
  // client still holds the sibling handed out last is the table's count
  // (IsSoleCursorOfPlainTemporary), as for any other cursor.
  TzkServerObjectPtr<TzkServerTableCursor> OpenTemporarySibling();
  // Whether a sibling this cursor handed out still lives unparked (its
  // client holds it). Safe from any thread: a sibling's free (on its
  // client's thread) reads this cursor until it clears the answer, so
  // whoever would free this cursor from another thread (a close request
  // unpreparing the statement that keeps it) must ask first and refuse
  // while the answer is true.
  bool HasHandedOutSibling() const noexcept { return handedSibling_.load(std::memory_order_acquire) != nullptr; }
  // Whether this cursor is the only one of a temporary table whose
  // dictionary has no index and no BLOB field, and which no other cursor
  // that could write has left: no other cursor reads its rows, and only
  // this one wrote them.
  bool IsSoleCursorOfPlainTemporary() const;
  // Makes this cursor's table private (TzkServerRootTable::PrivateTransaction)
  // when it is a plain temporary table with this cursor alone and no
  // transaction holds a link on it; whether it is private.
  bool MakeTablePrivate();

  // ---- Cursors waiting for their next user ----
  // A user that frees a base-table cursor may keep it for a later open of
  // the same table instead (the SQL layer between statements), with a close
  // callback that frees it whenever the table wants to close (a delete,
  // empty, rename or restructure, another open's share conflict, the close
  // of inactive tables). Such a cursor stays an ordinary open cursor of its
  // table and database meanwhile.
  // Whether this cursor may wait: shared (read-only or not), on a root disk or
  // in-memory table of the folder that has no BLOB field, no full-text
  // or referential-integrity engine, no password; holding nothing of its
  // own (no filter, property, extender, count, table access, bulk build,
  // close callback); not while the table's cursors are asked to close. The
  // caller holds the folder's table lock until the cursor waits with its
  // close callback, so no such request misses it.
  bool MayWaitForReuse();
  // Lets go of what a user left that a new cursor does not hold: record
  // locks and the table link (a next user's transaction is found again as
  // a new cursor finds it).
  void LeaveForWaiting() noexcept;
  // Back to a new cursor's state for a new user: timeout, open mode, an
  // index before its first record without ranges, record buffers. The
  // index: the default one (kFirstIndex); none, physical order (kPhysical:
  // a user that reads in that order first saves a switch); or the one the
  // cursor was left on while the table still has it, physical order
  // otherwise (kAsLeft: a user that asks for its index later sees whether
  // it is the one and saves both switches). Raises the engine exception.
  enum class TReuseOrder : uint8_t { kFirstIndex, kPhysical, kAsLeft };
  void ResetForReuse(uint32_t timeout, TReuseOrder order = TReuseOrder::kFirstIndex);

  // ---- Public operations answered directly ----
  TzkDataDictionary* GetDataDictionary() override;
  TzkBaseTableDescriptor* GetTableDescriptor() override;
  [[nodiscard]] TzkErrorCode GetTableName(std::string& name) override;
  [[nodiscard]] TzkErrorCode GetProperty(std::string_view name, std::string& value) override;
  [[nodiscard]] TzkErrorCode ListAll(TStringList& list) override;
  [[nodiscard]] TzkErrorCode SetCloseCallback(void* data, TzkCursorCloseCallback callback) override;
  [[nodiscard]] TzkErrorCode GetRootTableName(std::string& name) override;
  [[nodiscard]] TzkErrorCode GetTablePassword(std::string& password) override;
  [[nodiscard]] TzkErrorCode RecordCountAsync(int32_t countMode,
                                              TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;

  // ---- Internal operations: table access, navigation, records ----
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
  [[nodiscard]] TzkErrorCode InternalGetRecord(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode InternalNext(bool lock, void* record) override;
  [[nodiscard]] TzkErrorCode InternalPrior(bool lock, void* record) override;
  // Whether the range (the whole table without one) holds a row, no record
  // read unless a record filter asks for it: for an existence test. An
  // equality range (both ends the same inclusive key over the same fields)
  // without filters is one hit search in the index, which holds no nodes
  // and steps nowhere. The path is left before the first row. A failure
  // (a lock, a transaction's state) answers its code; the answer is false.
  [[nodiscard]] TzkErrorCode RangeHasRow(bool& found);
  // The reference of the one record an equality range holds when at most
  // one entry can equal its key (a whole key of a unique index, see
  // TzkBaseIndexEngine::SoleEqualEntry), found by one hit search: no record
  // read, no lock taken; `refNr` 0 when the range is empty. `answered`
  // false (nothing searched) for any other range or with a filter active:
  // the caller walks the range instead. The path is left before the first
  // row. For the SQL change pass's lookup by a unique key, whose locked
  // read of the record follows by reference.
  [[nodiscard]] TzkErrorCode SoleRecordInRange(bool& answered, int64_t& refNr);
  // The same answer for the whole key of the active index built from
  // `record` (as a range bound is, without the index's own filter), with
  // no range set, checked or reset: `answered` false (nothing searched)
  // where that key may equal several entries or a filter is active. For the
  // SQL change pass's lookup by a unique integer key.
  [[nodiscard]] TzkErrorCode SoleRecordByKey(const void* record, bool& answered, int64_t& refNr);
  // The same search, and the record it finds read into `record` under the
  // same table access, as a step onto it reads it (extenders told, no
  // lock): `found` false when the range is empty. `answered` false
  // (nothing read) where SoleRecordInRange declines, and for an entry the
  // search cannot place the path on as a live record. A found record leaves
  // the path on it, an empty range before the first row. For a SQL SELECT
  // of the one row of a unique key.
  [[nodiscard]] TzkErrorCode ReadSoleRecordInRange(bool& answered, bool& found, void* record);
  // The same read for the whole key of the active index built from
  // `record` (as a range bound is, without the index's own filter) into
  // the cursor's search key, with no range set, checked or reset: the
  // cursor's range is not looked at, and the path is left on the found
  // record (before the first row when none). `answered` false (nothing
  // searched) where that key may equal several entries or a filter is
  // active. For a nested loop's lookup in a unique index.
  [[nodiscard]] TzkErrorCode ReadSoleRecordByKey(const void* record, bool& answered, bool& found, void* buffer);
  // The same read for the search key of an integer `value` of the active
  // index's one integer key field, made by the index without a record
  // (TzkStaticKeyBstarTreeIndexEngine::IntegerSearchKey): `answered` false
  // also where the index makes no such key (another kind of index or key,
  // a value outside the field's type).
  [[nodiscard]] TzkErrorCode ReadSoleRecordByIntegerValue(int64_t value, bool& answered, bool& found, void* buffer);
  // Whether the active index holds the whole key built from `record` (as
  // ReadSoleRecordByKey builds it), by RangeHasRow's one hit search with
  // no range set, checked or reset: no record read, the path left before
  // the first row. `answered` false (nothing searched) with a filter
  // active. For a sub-query's existence probe by key.
  [[nodiscard]] TzkErrorCode KeyHasEntry(const void* record, bool& answered, bool& found);
  // The same test for the search key of an integer `value`, made as
  // ReadSoleRecordByIntegerValue makes it: `answered` false also where the
  // index makes no such key.
  [[nodiscard]] TzkErrorCode KeyHasIntegerValue(int64_t value, bool& answered, bool& found);
  [[nodiscard]] TzkErrorCode InternalInsert(bool lock, uint8_t insertOptions, void* record) override;
  [[nodiscard]] TzkErrorCode InternalModify(void* record, bool releaseLock) override;
  [[nodiscard]] TzkErrorCode InternalDelete(void* record) override;
  // Record `refNr` read, changed or deleted by its reference, wherever the
  // path stands and in whichever index it walks: the path is left alone
  // (as a change through another cursor leaves it). For a caller that
  // knows the reference (the SQL change pass) instead of placing the path
  // on the record first. Locks, notifications, the record filter and codes
  // as InternalGetRecord, InternalModify (the lock released) and
  // InternalDelete; GetRecordByRef and DeleteByRef of a record that is
  // gone give the record engine's code (8708 deleted).
  [[nodiscard]] TzkErrorCode GetRecordByRef(bool lock, int64_t refNr, void* record);
  [[nodiscard]] TzkErrorCode ModifyByRef(int64_t refNr, void* record);
  [[nodiscard]] TzkErrorCode DeleteByRef(int64_t refNr);
  // The records `refs` deleted by reference in their order, each as
  // DeleteByRef deletes it, up to the first failure, whose code is
  // answered; `deleted` counts the records gone. The thread deadline is
  // tested after a delete that succeeded or met a record gone (8708) when
  // the records gone before it, modulo `deadlineStep`, are 1. For a caller
  // that rolls its level back on a failure (the SQL DELETE's change pass).
  // Inside a user transaction with nothing that could look a key up
  // between two records (no extenders, no reference checks), the records'
  // keys are gathered and leave at the end in each index's order
  // (TzkSortedKeyDeletes) instead of a descent per key; a failure or the
  // deadline part way still removes what was gathered, so records and
  // keys agree as after deletes one by one.
  [[nodiscard]] TzkErrorCode DeleteByRefs(const int64_t* refs, size_t count, int32_t deadlineStep,
                                          int32_t& deleted);
  [[nodiscard]] TzkErrorCode InternalIsRecordLocked(int32_t lockType, int32_t& state) override;
  [[nodiscard]] TzkErrorCode InternalReleaseRecordLock(bool all) override;
  uint32_t InternalGetAutoIncValue() override;
  [[nodiscard]] TzkErrorCode InternalSetAutoIncValue(uint32_t value) override;
  [[nodiscard]] TzkErrorCode StoreAutoIncValue(uint32_t value) override;

  // ---- Internal operations: indexes, keys, ranges, bookmarks, record
  // numbers (zksrServerTableCursorIndexes*.cpp) ----
  IzkFieldsSource* GetKeyFieldsSource() override;
  [[nodiscard]] TzkErrorCode GetBookmarkSize(int32_t& size) override;
  [[nodiscard]] TzkErrorCode InternalGetBookmark(void* buffer, int32_t size) override;
  [[nodiscard]] TzkErrorCode InternalCompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                                      int32_t size) override;
  [[nodiscard]] TzkErrorCode InternalSetToBookmark(const void* bookmark, int32_t size) override;
  [[nodiscard]] TzkErrorCode InternalBookmarkToVariant(const void* bookmark, int32_t size,
                                                       TzkVariant& value) override;
  [[nodiscard]] TzkErrorCode InternalGetRecNo(int32_t& number, bool fromEnd) override;
  [[nodiscard]] TzkErrorCode InternalSetRecNo(int32_t number, bool fromEnd) override;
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
  // Walks the records of the current range in index order (physical order
  // without an index), calling `visitor` for each (non-zero stops it and is
  // returned).
  using TzkRecordIterator = TzkErrorCode (*)(void* data, TzkServerTableCursor& cursor, const void* record,
                                             int64_t refNr);
  [[nodiscard]] TzkErrorCode IterateRecords(bool forward, void* data, TzkRecordIterator visitor);
  // Walks the keys of the active index over the current range, ascending
  // (`forward`) or descending, handing `visitor` each key buffer (in the
  // layout of the index's key engine) with its record's reference; the
  // visitor's answer 2 (zkKeyCallbackStop) ends the walk, 0 goes on. No
  // record is read: 12289 (not supported) without an active index or with
  // an active record filter, which keys alone cannot answer.
  using TzkKeyIterator = uint8_t (*)(void* data, const void* key, int64_t refNr);
  [[nodiscard]] TzkErrorCode IterateKeys(bool forward, void* data, TzkKeyIterator visitor);
  [[nodiscard]] TzkErrorCode AddIndex(TzkIndexDescriptor* index, bool makeDefault);
  [[nodiscard]] TzkErrorCode DropIndex(int32_t indexNumber, std::string_view indexName);
  [[nodiscard]] TzkErrorCode SortRecords(const TzkIndexDescriptor& sortIndex);
  // Whether a key of the current index lies in the range: -1 below the
  // start, 0 inside, 1 above the end.
  int32_t CheckRange(const void* key) const;
  // The search key buffer holds the record's key of the current index.
  void BuildSearchKey(const void* record, int64_t refNr);
  // The index engines changed (another cursor's AddIndex, DropIndex, a
  // rollback): the index is taken again by name, the record by reference.
  void RefetchIndexEngine();
  // Frees the path (and what came from the key engine), then releases the
  // cursor's hold on its index engine.
  void DetachIndexEngine() noexcept;

  // ---- Bulk operations, table locks, password, clone, BLOBs, streams ----
  [[nodiscard]] TzkErrorCode InternalInsertRecordBatch(TStream& stream) override;
  // A kept result table (this cursor alone over a plain temporary table in
  // record order, inside a transaction) holding as many records as the
  // batch has each record overwritten in place, in record order; any other
  // table, or another count, is emptied and filled.
  [[nodiscard]] TzkErrorCode InternalReplaceRecordBatch(TStream& stream) override;
  // A replacing batch of the one record at `record` (`length` bytes, made
  // ready in place) written as InternalReplaceRecordBatch writes it over a
  // kept result table noted to hold one record (TzkServerRootTable::
  // NoteSoleRecord), without a batch stream. `replaced` false: nothing was
  // done (another table, no such note), the batch's way then.
  [[nodiscard]] TzkErrorCode ReplaceNotedSoleRecord(uint8_t* record, int32_t length, bool& replaced);
  [[nodiscard]] TzkErrorCode InternalCopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate,
                                                 int32_t commitInterval) override;
  [[nodiscard]] TzkErrorCode InternalDeleteRecords() override;
  // InternalDeleteRecords for a caller that rolls its transaction level
  // back whenever this fails (the SQL DELETE): where the current level
  // only counts nesting, the records of a whole-table delete may still go
  // before the indexes are emptied at once.
  [[nodiscard]] TzkErrorCode DeleteEveryRecord();
  bool InternalIsTableLocked(int32_t lockType) override;
  [[nodiscard]] TzkErrorCode InternalLockTable(int32_t lockType) override;
  [[nodiscard]] TzkErrorCode InternalUnlockTable(int32_t lockType, bool all) override;
  [[nodiscard]] TzkErrorCode InternalCloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                 bool keepOpenMode) override;
  [[nodiscard]] TzkErrorCode InternalChangePassword(std::string_view password) override;
  [[nodiscard]] TzkErrorCode InternalGetRecordCount(int32_t countMode, uint32_t& count, bool quick) override;

  // ---- BLOBs and named streams (zksrServerTableCursorBlobs.cpp) ----
  // Changes run under the write protocol: read-only refusal, CheckWritable,
  // the pseudo record lock (share modes other than 0), an implicit level of
  // their own (nested in a user transaction), exclusive table access, the
  // step, the level's commit (a failure rolls it back). Reads take shared
  // table access; outside a transaction they read the committed BLOB,
  // except that a caching handler holding changed copies is asked inside
  // an implicit level of its own. BLOBs go through the cursor's handler;
  // link BLOBs are answered by the database's link handler.
  [[nodiscard]] TzkErrorCode InternalCreateBlob(int32_t field, TzkBlobNumber& blobNumber) override;
  [[nodiscard]] TzkErrorCode InternalCreateFileBlob(int32_t field, std::string_view fileName,
                                                    TzkBlobNumber& blobNumber) override;
  // A link to BLOB `source` of table `tableName` (its reads go through the
  // database's link handler). Exclusive table access inside an implicit
  // level when no transaction runs.
  [[nodiscard]] TzkErrorCode InternalCreateBlobLink(std::string_view tableName, TzkBlobNumber source,
                                                    TzkBlobNumber& blobNumber);
  // Releases the BLOB (the handler's FreeBlob).
  [[nodiscard]] TzkErrorCode InternalDeleteBlob(TzkBlobNumber blobNumber) override;
  // Releases the BLOB when it is empty, or drops this edit's change of it
  // (the handler's FreeBlobIfEmpty); 13058 when the BLOB is gone (the
  // caller sets the field NULL).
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
  // True for a link BLOB, with the linked table's name and BLOB number;
  // false with an empty name otherwise. Raises on storage failures.
  bool GetBlobLinkTarget(int32_t field, std::string& tableName, TzkBlobNumber& linked, TzkBlobNumber blobNumber);
  // A new BLOB of this table with at most `maximumBytes` bytes (all bits
  // set: all) of BLOB `sourceBlob` of `source`, copied in pieces of at most
  // 1 MiB. A file BLOB source gives a file BLOB of the same name (all
  // bytes), an empty BLOB (0 bytes), else 10502. Runs in the caller's
  // transaction; a failed copy frees the new BLOB. A source that is no
  // table cursor (a mapping cursor) is read through its BLOB operations.
  [[nodiscard]] TzkErrorCode CopyBlobFrom(TzkServerBaseCursor& source, int32_t field, uint32_t maximumBytes,
                                          TzkBlobNumber& blobNumber, TzkBlobNumber sourceBlob) override;
  // Overwrites BLOB `target` with at most `maximumBytes` bytes of
  // `sourceBlob` and cuts it to the bytes copied.
  [[nodiscard]] TzkErrorCode CopyBlobInto(TzkServerTableCursor& source, uint32_t maximumBytes, TzkBlobNumber target,
                                          TzkBlobNumber sourceBlob);
  [[nodiscard]] TzkErrorCode InternalGetStreamNames(TStringList& list) override;
  [[nodiscard]] TzkErrorCode InternalWriteStream(std::string_view streamName, TStream& stream) override;
  [[nodiscard]] TzkErrorCode InternalReadStream(std::string_view streamName, TStream& stream) override;
  [[nodiscard]] TzkErrorCode InternalDeleteStream(std::string_view streamName) override;
  // Whether the cursor's BLOBs go through the caching handler.
  bool CachingBlobs() const noexcept { return cachingBlobs_; }

  // ---- IzkLockCursor, IzkExclusiveTableAccess, TzkTableCursorEntry ----
  const IzkLockSession* GetLockSession() const noexcept override;
  [[nodiscard]] TzkErrorCode AcquireExclusiveTableAccess() override;
  IzkExclusiveTableAccess* ExclusiveTableAccess() noexcept override { return this; }
  bool HasCloseCallback() const override;
  void CallCloseCallback() override;
  TzkCursorCloseCallback CloseCallbackOf(void*& data, TzkAbstractCursor*& cursor) override;
  bool WaitsForReuse() const noexcept override { return waitingForReuse_.load(std::memory_order_acquire); }

  // While a builder is set, inserts hand their keys to it instead of the
  // indexes (a restructure collects the keys of every copied record and
  // builds the indexes once at the end); the caller finishes the builder.
  // nullptr goes back to inserting keys record by record.
  void SetBulkBuilder(TzkBaseBulkBuilder* builder) noexcept { bulkBuilder_ = builder; }

  // ---- State ----
  TzkServerBaseTable& Table() const noexcept { return *table_; }
  uint8_t ShareMode() const noexcept { return shareMode_; }
  int64_t PseudoRecordRef() const noexcept { return pseudoRecordRef_; }
  // The transaction a record lock released now makes the owner of the
  // table's lock container: the current one when it holds the table
  // exclusively (its exclusive link, when it goes, ends the ownership in
  // the containers), else none. A transaction without such a link (its
  // request for the table was refused, or it only reads) wrote nothing
  // here and must not own the table: no link's end would release it.
  const IzkLockTransaction* LockOwnerCandidate() const noexcept;
  TzkBaseIndexEngine* IndexEngine() const noexcept { return indexEngine_; }
  TzkBaseIndexPath& Path() const noexcept { return *path_; }
  TzkBaseBlobHandler* BlobHandler() const noexcept { return blobHandler_.get(); }
  TzkCursorRange& RangeStart() noexcept { return rangeStart_; }
  TzkCursorRange& RangeEnd() noexcept { return rangeEnd_; }
  void* SearchKey() noexcept { return searchKey_.empty() ? nullptr : searchKey_.data(); }
  // The transaction the storage calls use: the current one, or nullptr.
  TzkBaseTransaction* StorageTransaction() const noexcept;
  const TzkFieldsDescriptor& Fields() const override;
  int32_t RecordLength() const override;

  // The referential-integrity engine sees the notification first; a
  // non-zero answer vetoes.
  [[nodiscard]] TzkErrorCode NotifyExtenders(int32_t action, bool before, int32_t highIndex,
                                             const TzkNotifyArg* args) override;

 private:
  // The first cursor of a temporary table just made (the table goes when
  // the cursor cannot be made).
  static TzkServerObjectPtr<TzkServerTableCursor> OpenOnNewTemporary(TzkServerDatabase& database, uint32_t timeout,
                                                                     TzkServerRootTable& made);
  friend class TzkCursorTableAccess;

  TzkBaseBulkBuilder* bulkBuilder_ = nullptr;

  // ---- BLOB protocols and handler (zksrServerTableCursorBlobs.cpp) ----
  // The handler for the table: null without BLOB fields, caching when
  // asked or when full-text extractors read BLOB fields, else pass-through.
  void MakeBlobHandler(bool caching);
  // `step(TzkServerTransaction&)` under the write protocol; `linkForm`:
  // no pseudo record lock, and an implicit level only when no transaction
  // runs.
  template <class TStep>
  [[nodiscard]] TzkErrorCode RunBlobWrite(bool linkForm, TStep&& step);
  // `step(TzkBaseTransaction*)` under the read protocol (nullptr: the
  // committed view, straight from the BLOB engine).
  template <class TStep>
  [[nodiscard]] TzkErrorCode RunBlobRead(TStep&& step);
  static void DeleteBlobTextSource(IzkFulltextBlobSource* source) noexcept;

  // ---- Bulk steps (zksrServerTableCursorBulk.cpp) ----
  // One record of a checked batch, in the stream's memory at `record`
  // (`base`: the stream's start); `touched` is set once storage changed.
  [[nodiscard]] TzkErrorCode InsertBatchRecord(TzkServerTransaction& transaction, const uint8_t* base,
                                               uint8_t* record, bool& touched);
  // InternalReplaceRecordBatch's overwrite of a checked batch at `base`;
  // `replaced` is false (nothing written) when the table's record count
  // differs from the batch's.
  [[nodiscard]] TzkErrorCode OverwriteRecords(TzkServerTransaction& transaction, uint8_t* base, bool& replaced);
  // Whether a replacing batch may be written over the table's records in
  // place (InternalReplaceRecordBatch): a kept result table.
  bool MayOverwriteInPlace(const TzkServerTransaction* transaction);
  [[nodiscard]] TzkErrorCode CopyInto(TzkServerTableCursor& target, const std::vector<int32_t>& blobFields,
                                      int32_t blobCopyMode, bool validate, int32_t commitInterval);
  [[nodiscard]] TzkErrorCode InsertCopiedRecord(TzkServerTransaction& transaction, void* record);
  // `gathered`: the record's keys go there; `keysStay`: they are left in
  // the indexes, which are emptied after the walk (see
  // InternalDeleteRecords).
  [[nodiscard]] TzkErrorCode DeleteScannedRecord(TzkServerTransaction& transaction, bool& touched,
                                                 TzkSortedKeyDeletes* gathered, bool keysStay = false);

  // Takes the record lock of `refNr` (waiting when `wait`); the result.
  TzkLockResult LockRecord(int64_t refNr, bool wait);
  void UnlockRecord(int64_t refNr) noexcept;
  // Shared by Next and Prior.
  [[nodiscard]] TzkErrorCode Step(bool forward, bool lock, void* record);
  [[nodiscard]] TzkErrorCode StepOnce(bool forward, void* buffer);
  // Whether the path stands on the record a forward step of this cursor
  // found to be the table's last, with nothing written or thrown away
  // since (a cursor's temporary table in physical order only): the next
  // forward step is the end without reading the table again.
  bool AtNotedLastRecord() const noexcept;
  // A forward step from the start of a private table whose one record is
  // noted (TzkServerRootTable::NoteSoleRecord): the path onto it and its
  // bytes into `record` (when given), unread; false when no note stands.
  // `none` is set when the table is noted to hold no record
  // (TzkServerRootTable::NoteNoRecords): the step is then the end, unread.
  bool StepOntoNotedSoleRecord(void* record, bool& none);
  // Both range ends one inclusive key over the same fields.
  bool IsEqualityRange() const noexcept;
  // The Do... steps run under the table access; `saved` receives the path
  // as it was once the access was held (the index engine may have been
  // taken again by then), for the caller to restore after a failure.
  [[nodiscard]] TzkErrorCode DoInsert(bool lock, uint8_t insertOptions, void* record, bool& autoIncAssigned,
                                      bool implicit, std::unique_ptr<TzkBaseIndexPath>& saved);
  // From the record lock on, once the record's reference is known.
  // `byRef`: the record is read by its reference and the path stays out
  // of it (ModifyByRef, DeleteByRef); `saved` is then left empty.
  [[nodiscard]] TzkErrorCode ModifyAt(void* record, bool releaseLock, int64_t refNr, bool byRef);
  // `oldKept`: oldRecord_ holds the record as the locked read kept it.
  [[nodiscard]] TzkErrorCode DoModify(void* record, bool releaseLock, int64_t refNr, bool implicit,
                                      std::unique_ptr<TzkBaseIndexPath>& saved, bool byRef, bool oldKept);
  [[nodiscard]] TzkErrorCode DeleteAt(int64_t refNr, bool byRef);
  [[nodiscard]] TzkErrorCode DoDelete(int64_t refNr, bool implicit, std::unique_ptr<TzkBaseIndexPath>& saved,
                                      bool byRef);
  // The record `refNr` read by reference into `buffer` under the table
  // access; the record filter applies. `goneCode`: the code of a record
  // that is gone (0: the record engine's own).
  [[nodiscard]] TzkErrorCode ReadByRef(void* buffer, int64_t refNr, TzkErrorCode goneCode);
  // The steps that take a locked, read record `old` out of the table once
  // the before-notification passed: keys, full text, the record, the path
  // left between records (physical order), the after-notification, the
  // BLOB handler. May raise; the caller decides what a failure corrupts.
  // With `keysStay` the keys are not touched (the caller empties every
  // index afterwards).
  // `byRef`: the path is neither given to the key deletes nor moved.
  [[nodiscard]] TzkErrorCode RemoveRecord(TzkServerTransaction& transaction, const void* old, int64_t refNr,
                                          TzkSortedKeyDeletes* gathered = nullptr, bool keysStay = false,
                                          bool byRef = false);
  // Reads the path's record into `buffer` (the path refreshed against the
  // index first); 8709 when it is gone or filtered out.
  [[nodiscard]] TzkErrorCode ReadCurrent(void* buffer, bool checkFilters);
  bool RecordVisible(const void* record, int64_t refNr);
  [[nodiscard]] TzkErrorCode Validate(const void* oldRecord, const void* newRecord);
  void ReleaseReadPortal() noexcept;
  void ReplaceIndex(TzkBaseIndexEngine* engine, std::unique_ptr<TzkBaseIndexPath> path, bool keepRanges) noexcept;

  // OpenTemporarySibling's parking (see there). A parked sibling is out of
  // use in its lists; only its host hands it out again.
  bool ParkInsteadOfFree() noexcept override;
  bool MayParkSibling();
  // The parked sibling set back to a new sibling's state and entered
  // again; nullptr when it cannot be (then it is freed).
  TzkServerTableCursor* ReuseParkedSibling();
  // A cursor handed out again (a parked sibling, a waiting cursor) set back
  // to what a new cursor starts with: record rewrite count, timeout, open
  // mode, zeroed record buffers; its index and position are the caller's.
  void ResetToNewCursorState(uint32_t timeout);
  void FreeParkedSibling() noexcept;
  // A result table's last cursor, freed, parks with its table in the
  // database (TzkServerDatabase::ParkResultTable) instead, out of every
  // list and the registry (its table leaves the folder's list), when it
  // holds nothing a new cursor would not; OpenParkedTemporary enters it
  // again.
  bool ParkWithResultTable() noexcept;
  // A cursor parked with its table set back to a
  // new cursor's state with `timeout` and entered again; raises when it
  // cannot be (it is freed then).
  TzkServerTableCursor* ReenterParked(uint32_t timeout);
  // The parked sibling (out of use in its lists) back in use: counted by
  // the engine and the table, set back as ReenterParked sets a cursor
  // back; raises when it cannot be (it is freed then).
  TzkServerTableCursor* ReturnParkedSibling(uint32_t timeout);
  // A cursor back in its lists and counts set back to a new cursor's state
  // with `timeout` (its index, its dictionary version) and announced to
  // the database's extenders; a failure or a veto frees it (`entered` let
  // go) and raises. Returns the cursor `entered` held.
  TzkServerTableCursor* RearmReentered(TzkServerObjectPtr<TzkServerTableCursor>& entered, uint32_t timeout);

  // Between LeaveForWaiting and ResetForReuse.
  std::atomic<bool> waitingForReuse_{false};
  TzkServerTableCursor* parkedSibling_ = nullptr;
  // The sibling handed out last, while it lives (it may park here). The
  // sibling clears it as its last touch of this cursor (release), see
  // HasHandedOutSibling.
  std::atomic<TzkServerTableCursor*> handedSibling_{nullptr};
  // The cursor that handed this one out, while both live.
  TzkServerTableCursor* siblingHost_ = nullptr;

  TzkServerBaseTable* table_;
  uint8_t shareMode_;
  int64_t pseudoRecordRef_;
  TzkBaseIndexEngine* indexEngine_ = nullptr;
  std::unique_ptr<TzkBaseIndexPath> path_;
  // A path of path_'s engine kept between inserts for the copy an insert
  // takes of path_ (to put it back when the insert fails): an assignment
  // instead of a new path per insert. Dropped with path_.
  std::unique_ptr<TzkBaseIndexPath> spareSaved_;
  // The full-text engine reads BLOB text through this source (declared
  // before the engine, so it outlives it).
  std::unique_ptr<IzkFulltextBlobSource, void (*)(IzkFulltextBlobSource*)> fulltextBlobs_{nullptr, nullptr};
  std::unique_ptr<TzkFulltextCursorEngine> fulltextEngine_;
  std::unique_ptr<TzkBaseRefIntegrityEngine> refIntegrityEngine_;
  // Set by DeleteEveryRecord for its call of InternalDeleteRecords.
  bool failureRollsBack_ = false;
  // Set by DeleteByRefs while it gathers the keys of its records: DoDelete
  // hands them to RemoveRecord.
  TzkSortedKeyDeletes* gatheredDeletes_ = nullptr;
  // The search and read of ReadSoleRecordInRange and ReadSoleRecordByKey
  // for `key`, whose one entry the caller made sure of.
  [[nodiscard]] TzkErrorCode ReadSoleRecordOfKey(const void* key, int32_t fieldCount, int32_t partialLength,
                                                 bool& answered, bool& found, void* record);
  // The search of SoleRecordInRange and SoleRecordByKey for `key`, whose
  // one entry the caller made sure of: its record's reference, `answered`
  // false for a hit that names no record (left to the walk).
  [[nodiscard]] TzkErrorCode SoleRecordOfKey(const void* key, int32_t fieldCount, int32_t partialLength,
                                             bool& answered, int64_t& refNr);
  // The one hit search of RangeHasRow and KeyHasEntry for `key`, under the
  // table access, the path left before the first row.
  [[nodiscard]] TzkErrorCode KeyHasEntryOf(const void* key, int32_t fieldCount, int32_t partialLength, bool& found);
  // The whole key of the active index built from `record` into the search
  // key, as a range bound is (without the index's own filter).
  [[nodiscard]] TzkErrorCode BuildSearchKey(const void* record);
  std::vector<uint8_t> searchKey_;
  TzkCursorRange rangeStart_;
  TzkCursorRange rangeEnd_;
  std::unique_ptr<TzkBaseBlobHandler> blobHandler_;
  bool cachingBlobs_ = false;
  std::unique_ptr<TzkKeyFieldsSource> keyFieldsSource_;
  std::vector<uint8_t> ownRecord_;
  std::vector<uint8_t> oldRecord_;
  // A locked GetRecordByRef keeps what it read in oldRecord_: the modify of
  // that record by reference that follows (an UPDATE's read for change and
  // its write) takes it as the old record instead of reading it again. It
  // answers only while the record lock taken for the read is still held
  // (the modify's lock is not new), in the same storage transaction at the
  // same LevelChanges (no statement, routine or level ran in between), with
  // no record rewrite of the table and no record filter; every change by
  // this cursor forgets it (ForgetLockedRead).
  struct TzkLockedRead {
    bool Kept = false;
    int64_t RefNr = 0;
    const TzkBaseTransaction* Transaction = nullptr;
    uint64_t LevelChanges = 0;
    uint64_t Rewrites = 0;
  };
  TzkLockedRead lockedRead_;
  void KeepLockedRead(const void* record, int64_t refNr) noexcept;
  void ForgetLockedRead() noexcept { lockedRead_.Kept = false; }
  // Whether oldRecord_ holds record `refNr` as its kept locked read; forgets
  // it either way.
  bool TakeLockedRead(int64_t refNr) noexcept;
  // The indices engine's change count the cursor last saw.
  uint64_t indexEngineChanges_ = 0;
  // The root table's record rewrite count the cursor last saw.
  uint64_t recordRewrites_ = 0;
  // The record a forward step found last in the table (0: none), with the
  // root table's content stamp and the buffer managers' revert count read
  // before that step (see AtNotedLastRecord).
  int64_t lastRecordRef_ = 0;
  uint64_t lastRecordStamp_ = 0;
  uint64_t lastRecordReverts_ = 0;
  // Nesting of table accesses; bit i of portalBits_: access i holds the
  // portal's read access.
  int32_t readPortalDepth_ = 0;
  uint64_t portalBits_ = 0;
  void* closeCallbackData_ = nullptr;
  TzkCursorCloseCallback closeCallback_ = nullptr;
  bool inTableList_ = false;
};

// Table access for a scope: acquired by the constructor, released by the
// destructor exactly when it was acquired.
class TzkCursorTableAccess {
 public:
  TzkCursorTableAccess(TzkServerBaseCursor& cursor, bool exclusive, bool noWait)
      : cursor_(cursor), code_(cursor.AcquireTableAccess(exclusive, noWait)) {}
  ~TzkCursorTableAccess() {
    if (code_ == 0) cursor_.ReleaseTableAccess();
  }
  TzkCursorTableAccess(const TzkCursorTableAccess&) = delete;
  TzkCursorTableAccess& operator=(const TzkCursorTableAccess&) = delete;
  TzkErrorCode Code() const noexcept { return code_; }

 private:
  TzkServerBaseCursor& cursor_;
  TzkErrorCode code_;
};

/*
 * Runs three long table jobs in the background: copying a table into a new layout, rebuilding one
 * index, and salvaging records block by block from a table that may be damaged. A task info
 * signals its completion, lets its worker do the job and raises a nonzero status at the end. For
 * restructure and recovery a container holds one node per top-level or nested table; the nodes own
 * the cursors and handle the records, while the container adds up their counts and reports them to
 * the task. A true answer to a progress report means cancel and becomes zkErrUpdateAborted. Errors
 * travel as codes beside a parked error, so cleanup after a failure runs under TzkKeepParked, and
 * cursors are closed before tables are swapped or deleted.
 */
#include "zksrServerTasks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zkllBde.h"
#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zkllException.h"
#include "zksdKeyEngineBase.h"
#include "zksdRecordMapperEngineBase.h"
#include "zksrHeaderFormats.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"
#include "zkllDeadline.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorLevel.h"
#include "zksrTableFile.h"

// ---- TzkTaskCursorAdapter -----------------------------------------------------------

TzkTaskCursorAdapter::TzkTaskCursorAdapter(TzkServerBaseCursor& cursor)
    : TzkAbstractCursor(nullptr, 0), cursor_(cursor) {}

TzkTaskCursorAdapter::~TzkTaskCursorAdapter() = default;

// Parks zkErrNotSupported and returns its code. The operations that answer with it ignore their
// arguments and leave the wrapped cursor and the output parameters untouched.
TzkErrorCode TzkTaskCursorAdapter::NotForwarded() {
  return EzkBaseException::ParkError(zkErrNotSupported, {});
}

// The four getters from here to GetFieldValue call the cursor's public methods directly. The
// operations after them pass through Forward and reach the cursor's Internal methods instead.
TzkDataDictionary* TzkTaskCursorAdapter::GetDataDictionary() {
  return cursor_.GetDataDictionary();
}
TzkBaseTableDescriptor* TzkTaskCursorAdapter::GetTableDescriptor() {
  return cursor_.GetTableDescriptor();
}
TzkErrorCode TzkTaskCursorAdapter::GetTableName(std::string& name) {
  return cursor_.GetTableName(name);
}
void TzkTaskCursorAdapter::GetFieldValue(const void* record, int32_t field, TzkVariant& value) {
  cursor_.GetFieldValue(record, field, value);
}
TzkErrorCode TzkTaskCursorAdapter::SetToBegin() {
  return Forward([&] { return cursor_.InternalSetToBegin(); });
}
TzkErrorCode TzkTaskCursorAdapter::SetToCursor(TzkAbstractCursor* other) {
  return Forward([&] { return cursor_.InternalSetToCursor(other); });
}
TzkErrorCode TzkTaskCursorAdapter::SetToEnd() {
  return Forward([&] { return cursor_.InternalSetToEnd(); });
}
TzkErrorCode TzkTaskCursorAdapter::FindRecord(TzkBaseFilterDescriptor*, TzkBaseFilterDescriptor*, bool) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::GetBookmark(void* buffer, int32_t size) {
  return Forward([&] { return cursor_.InternalGetBookmark(buffer, size); });
}
TzkErrorCode TzkTaskCursorAdapter::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result, int32_t size) {
  return Forward([&] { return cursor_.InternalCompareBookmarks(bookmark1, bookmark2, result, size); });
}
TzkErrorCode TzkTaskCursorAdapter::SetToBookmark(const void* bookmark, int32_t size) {
  return Forward([&] { return cursor_.InternalSetToBookmark(bookmark, size); });
}
TzkErrorCode TzkTaskCursorAdapter::BookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) {
  return Forward([&] { return cursor_.InternalBookmarkToVariant(bookmark, size, value); });
}
TzkErrorCode TzkTaskCursorAdapter::RecNoSupported() { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::GetRecNo(int32_t& number, bool fromEnd) {
  return Forward([&] { return cursor_.InternalGetRecNo(number, fromEnd); });
}
TzkErrorCode TzkTaskCursorAdapter::SetRecNo(int32_t number, bool fromEnd) {
  return Forward([&] { return cursor_.InternalSetRecNo(number, fromEnd); });
}
TzkErrorCode TzkTaskCursorAdapter::GetRecord(bool lock, void* record) {
  return Forward([&] { return cursor_.InternalGetRecord(lock, record); });
}
TzkErrorCode TzkTaskCursorAdapter::Next(bool lock, void* record) {
  return Forward([&] { return cursor_.InternalNext(lock, record); });
}
TzkErrorCode TzkTaskCursorAdapter::Prior(bool lock, void* record) {
  return Forward([&] { return cursor_.InternalPrior(lock, record); });
}
// Passes 0 where the restructure copy passes zkInsertValidate, so an insert through the adapter
// does not ask for the target's validations.
TzkErrorCode TzkTaskCursorAdapter::Insert(bool lock, void* record) {
  return Forward([&] { return cursor_.InternalInsert(lock, 0, record); });
}
TzkErrorCode TzkTaskCursorAdapter::Modify(void* record, bool releaseLock) {
  return Forward([&] { return cursor_.InternalModify(record, releaseLock); });
}
TzkErrorCode TzkTaskCursorAdapter::Delete() {
  return Forward([&] { return cursor_.InternalDelete(nullptr); });
}
// The cursor reports an integer and any nonzero value becomes true. held starts at 0, so state has
// a defined value even when the call fails without writing it.
TzkErrorCode TzkTaskCursorAdapter::IsRecordLocked(int32_t lockType, bool& state) {
  return Forward([&] {
    int32_t held = 0;
    const TzkErrorCode code = cursor_.InternalIsRecordLocked(lockType, held);
    state = held != 0;
    return code;
  });
}
TzkErrorCode TzkTaskCursorAdapter::ReleaseRecordLock(bool all) {
  return Forward([&] { return cursor_.InternalReleaseRecordLock(all); });
}
// The internal call returns the value itself and no code, so the lambda supplies code 0 to fit the
// form Forward is given elsewhere.
TzkErrorCode TzkTaskCursorAdapter::GetAutoIncValue(uint32_t& value) {
  return Forward([&] {
    value = cursor_.InternalGetAutoIncValue();
    return TzkErrorCode{0};
  });
}
TzkErrorCode TzkTaskCursorAdapter::SetAutoIncValue(uint32_t value) {
  return Forward([&] { return cursor_.InternalSetAutoIncValue(value); });
}
TzkErrorCode TzkTaskCursorAdapter::AddExpressionFilter(const void*, size_t, uint32_t&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::AddCallbackFilter(void*, TzkCursorFilterCallback, uint32_t&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::AddFilter(TzkBaseFilterDescriptor*, uint32_t&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::SetFilterTimeout(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::ActivateFilter(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::DeactivateFilter(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::RemoveFilter(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) {
  return Forward([&] { return cursor_.InternalSwitchToIndex(indexName, indexNumber, keepPosition); });
}
TzkErrorCode TzkTaskCursorAdapter::GetIndexNumber(int32_t& number) {
  return Forward([&] { return cursor_.InternalGetIndexNumber(number); });
}
TzkErrorCode TzkTaskCursorAdapter::SetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord, bool isKey, int32_t partialLength) {
  return Forward([&] { return cursor_.InternalSetToKey(searchMode, fieldCount, keyOrRecord, isKey, partialLength); });
}
TzkErrorCode TzkTaskCursorAdapter::FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward, void* record, const void* keyOrRecord, bool isKey) {
  return Forward([&] { return cursor_.InternalFindRecordByKey(fieldCount, partialLength, fromStart, forward, record, keyOrRecord, isKey); });
}
TzkErrorCode TzkTaskCursorAdapter::ResetRange() {
  return Forward([&] { return cursor_.InternalResetRange(); });
}
TzkErrorCode TzkTaskCursorAdapter::SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) {
  return Forward([&] { return cursor_.InternalSetRange(start, end); });
}
TzkErrorCode TzkTaskCursorAdapter::CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second, bool secondIsKey, const void* first, bool firstIsKey) {
  return Forward([&] { return cursor_.InternalCompareKeys(fieldCount, partialLength, result, second, secondIsKey, first, firstIsKey); });
}
TzkErrorCode TzkTaskCursorAdapter::AddExpressionKeyFilter(const void*, size_t, uint32_t&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::AddCallbackKeyFilter(void*, TzkCursorFilterCallback, uint32_t&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  return Forward([&] { return cursor_.InternalAddKeyFilter(descriptor, handle); });
}
TzkErrorCode TzkTaskCursorAdapter::ActivateKeyFilter(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::DeactivateKeyFilter(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::RemoveKeyFilter(uint32_t) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::GetRecordBatch(int32_t, int32_t, bool, int32_t, TStream&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::InsertRecordBatch(TStream& stream) {
  return Forward([&] { return cursor_.InternalInsertRecordBatch(stream); });
}
// The same as CopyRecordsEx with validate set to true; a caller that wants the checks off has to
// use that one.
TzkErrorCode TzkTaskCursorAdapter::CopyRecords(TzkAbstractCursor* target, int32_t blobCopyMode, int32_t commitInterval) {
  return Forward([&] { return cursor_.InternalCopyRecords(target, blobCopyMode, true, commitInterval); });
}
TzkErrorCode TzkTaskCursorAdapter::CopyRecordsEx(TzkAbstractCursor* target, int32_t blobCopyMode, bool validate, int32_t commitInterval) {
  return Forward([&] { return cursor_.InternalCopyRecords(target, blobCopyMode, validate, commitInterval); });
}
TzkErrorCode TzkTaskCursorAdapter::DeleteRecords() {
  return Forward([&] { return cursor_.InternalDeleteRecords(); });
}
TzkErrorCode TzkTaskCursorAdapter::CreateBlob(int32_t field, TzkBlobNumber& blobNumber) {
  return Forward([&] { return cursor_.InternalCreateBlob(field, blobNumber); });
}
TzkErrorCode TzkTaskCursorAdapter::CreateFileBlob(int32_t field, std::string_view fileName, TzkBlobNumber& blobNumber) {
  return Forward([&] { return cursor_.InternalCreateFileBlob(field, fileName, blobNumber); });
}
TzkErrorCode TzkTaskCursorAdapter::DeleteBlob(TzkBlobNumber blobNumber) {
  return Forward([&] { return cursor_.InternalDeleteBlob(blobNumber); });
}
TzkErrorCode TzkTaskCursorAdapter::FreeBlob(int32_t field, TzkBlobNumber blobNumber) {
  return Forward([&] { return cursor_.InternalFreeBlob(field, blobNumber); });
}
TzkErrorCode TzkTaskCursorAdapter::ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target, bool oldValue) {
  return Forward([&] { return cursor_.InternalReadBlob(field, blobNumber, offset, length, target, oldValue); });
}
TzkErrorCode TzkTaskCursorAdapter::WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, const void* data) {
  return Forward([&] { return cursor_.InternalWriteBlob(field, blobNumber, offset, length, data); });
}
TzkErrorCode TzkTaskCursorAdapter::TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) {
  return Forward([&] { return cursor_.InternalTruncateBlob(field, blobNumber, length); });
}
TzkErrorCode TzkTaskCursorAdapter::GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) {
  return Forward([&] { return cursor_.InternalGetBlobLength(field, blobNumber, length, oldValue); });
}
TzkErrorCode TzkTaskCursorAdapter::CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) {
  return Forward([&] { return cursor_.InternalCachedBlobOperation(field, cached, blobNumber); });
}
TzkErrorCode TzkTaskCursorAdapter::GetStreamNames(TStringList& list) {
  return Forward([&] { return cursor_.InternalGetStreamNames(list); });
}
TzkErrorCode TzkTaskCursorAdapter::WriteStream(std::string_view streamName, TStream& stream) {
  return Forward([&] { return cursor_.InternalWriteStream(streamName, stream); });
}
TzkErrorCode TzkTaskCursorAdapter::ReadStream(std::string_view streamName, TStream& stream) {
  return Forward([&] { return cursor_.InternalReadStream(streamName, stream); });
}
TzkErrorCode TzkTaskCursorAdapter::DeleteStream(std::string_view streamName) {
  return Forward([&] { return cursor_.InternalDeleteStream(streamName); });
}
// As with the auto-increment value, the answer is the return value of the internal call, so code 0
// is added here.
TzkErrorCode TzkTaskCursorAdapter::IsTableLocked(int32_t lockType, bool& state) {
  return Forward([&] {
    state = cursor_.InternalIsTableLocked(lockType);
    return TzkErrorCode{0};
  });
}
TzkErrorCode TzkTaskCursorAdapter::LockTable(int32_t lockType) {
  return Forward([&] { return cursor_.InternalLockTable(lockType); });
}
TzkErrorCode TzkTaskCursorAdapter::UnlockTable(int32_t lockType, bool all) {
  return Forward([&] { return cursor_.InternalUnlockTable(lockType, all); });
}
TzkErrorCode TzkTaskCursorAdapter::CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  return Forward([&] { return cursor_.InternalCloneCursor(openMode, cursor, false); });
}
TzkErrorCode TzkTaskCursorAdapter::ChangePassword(std::string_view newPassword) {
  return Forward([&] { return cursor_.InternalChangePassword(newPassword); });
}
// The same as GetRecordCountEx with count mode 0, the mode the restructure also uses for its own
// counts.
TzkErrorCode TzkTaskCursorAdapter::GetRecordCount(uint32_t& count, bool quick) {
  return Forward([&] { return cursor_.InternalGetRecordCount(0, count, quick); });
}
TzkErrorCode TzkTaskCursorAdapter::GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>&) { return NotForwarded(); }
TzkErrorCode TzkTaskCursorAdapter::GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) {
  return Forward([&] { return cursor_.InternalGetRecordCount(countMode, count, quick); });
}
TzkErrorCode TzkTaskCursorAdapter::RecordCountAsync(int32_t, TzkServerObjectPtr<TzkAbstractTaskInfo>&) { return NotForwarded(); }

// ---- TzkServerRestructureNode -------------------------------------------------------

TzkServerRestructureNode::TzkServerRestructureNode(TzkServerRestructureContainer& owner,
                                                   TzkServerObjectPtr<TzkServerTableCursor> source,
                                                   TzkServerObjectPtr<TzkServerTableCursor> target,
                                                   const TzkBaseRecordMapperDescriptor* descriptor,
                                                   uint32_t sourceCount)
    : owner_(owner),
      source_(std::move(source)),
      target_(std::move(target)),
      sourceAdapter_(*source_),
      targetAdapter_(*target_),
      descriptor_(descriptor),
      sourceCount_(sourceCount) {}

TzkServerRestructureNode::~TzkServerRestructureNode() = default;

// Copies one table inside one implicit transaction level. The order matters: start the level,
// attach the bulk builder, copy, detach, build the indexes, compare the counts, ask for a cancel
// one last time, commit. A return or exception before the commit leaves the target table as it
// was. Without a record mapper there is nothing to copy, and the node succeeds with counts of 0.
TzkErrorCode TzkServerRestructureNode::Run() {
  if (!descriptor_) return 0;
  // Both cursors are switched before the level starts, so a failure here has nothing to roll back.
  if (const TzkErrorCode code = target_->InternalSwitchToIndex({}, -1, false)) return code;
  if (const TzkErrorCode code = source_->InternalSwitchToIndex({}, -1, false)) return code;
  // Source then target, as the engine declares them.
  std::unique_ptr<TzkBaseRecordMapperEngine> engine =
      TzkBaseRecordMapperEngine::CreateForDescriptor(*descriptor_, &sourceAdapter_, &targetAdapter_);
  TzkImplicitLevel level(target_->TransContext(), true);
  TzkErrorCode code = level.Start();
  if (code != 0) return code;
  // The keys of every copied record go to the target's bulk builder, which
  // builds the indexes once the records are in.
  std::unique_ptr<TzkBaseBulkBuilder> builder;
  // A target without an indices engine leaves builder null: the cursor then gets a null builder
  // and the Finish step below is skipped.
  if (TzkBaseIndicesEngine* indices = target_->Table().IndicesEngine())
    builder = indices->CreateBulkBuilder(*target_->CurrentTransaction());
  // Declared after builder and level, so on an exception it is destroyed first: the cursor drops
  // its pointer before the builder is freed, and both are gone before the level rolls back. Moving
  // it above builder would leave the cursor with a dangling pointer for a moment.
  struct TzkBuilderScope {
    TzkServerTableCursor& Cursor;
    ~TzkBuilderScope() { Cursor.SetBulkBuilder(nullptr); }
  } scope{*target_};
  target_->SetBulkBuilder(builder.get());
  engine->Start();
  code = CopyRecords(*engine);
  // Detached before Finish, so the cursor no longer feeds the builder while it builds. The scope
  // object repeats the call on the way out.
  target_->SetBulkBuilder(nullptr);
  // Finish runs inside the level, so an index that cannot be built fails the whole copy and
  // nothing is committed.
  if (code == 0 && builder) code = builder->Finish();
  if (code == 0) {
    engine->Finish();
    // Called after the copy and the index build, but before the counts are compared and the level
    // is committed, so whatever the hook changes in either table is still seen by the check below.
    if (TzkServerRestructureContainer::afterNodeHook) TzkServerRestructureContainer::afterNodeHook(*this);
    // Both tables are counted anew instead of relying on count_. With 1000 rows in the source and
    // 999 in the target the copy fails as zkErrFileCorrupt and rolls back.
    uint32_t sourceCount = 0;
    uint32_t targetCount = 0;
    code = source_->InternalGetRecordCount(0, sourceCount, false);
    if (code == 0) code = target_->InternalGetRecordCount(0, targetCount, false);
    if (code == 0 && sourceCount != targetCount) code = EzkBaseException::ParkError(zkErrFileCorrupt, {});
    // The last chance to cancel (or run out of time) before the new table
    // is committed.
    if (code == 0) owner_.CheckDeadline();
    // Reports the last rows, which the step in CopyRecords may have left out. With a step of 1000,
    // say, 2500 rows are reported at 1000 and 2000 there, and at 2500 here.
    if (code == 0 && owner_.Progress(count_, count_, 0)) code = EzkBaseException::ParkError(zkErrUpdateAborted, {});
  }
  if (code != 0) return code;  // the level rolls back
  code = level.Commit();
  // Set after a successful commit and otherwise left at 0, so the container's written total does
  // not include rows that were rolled back.
  if (code == 0) committed_ = count_;
  return code;
}

// Moves the rows one at a time: read, map, insert. An empty source reaches the end of the table on
// the first read and succeeds with count_ at 0. The caller holds the transaction level and the
// bulk builder, so this method can return or raise at any row without cleaning up.
TzkErrorCode TzkServerRestructureNode::CopyRecords(TzkBaseRecordMapperEngine& engine) {
  const TzkFieldsDescriptor& targetFields = target_->Fields();
  std::vector<uint8_t> sourceRecord(static_cast<size_t>(source_->RecordLength()));
  std::vector<uint8_t> targetRecord(static_cast<size_t>(target_->RecordLength()));
  if (const TzkErrorCode code = source_->InternalSetToBegin()) return code;
  for (;;) {
    TzkErrorCode code = source_->InternalNext(false, sourceRecord.data());
    if (code == zkErrEndOfTable) return 0;
    if (code != 0) return code;
    // Counted before the mapping, so a row that fails to map or insert is still part of the read
    // count.
    ++count_;
    // The same buffer serves every row. Without this reset, a field the mapper does not set would
    // keep the value of the row before.
    targetFields.InitRecord(targetRecord.data());
    code = engine.MapRecord(sourceRecord.data(), targetRecord.data());
    // The target's validations run: a CHECK the restructure adds is tested
    // against every old row.
    if (code == 0) code = target_->InternalInsert(false, zkInsertValidate, targetRecord.data());
    if (code != 0) return code;
    if (count_ % zkTaskProgressStep == 0) {
      owner_.CheckDeadline();  // raises; the level rolls back on the way out
      // count_ stands for both read and written, because a row that gets this far has been
      // inserted. The written figure is provisional until Run commits.
      if (owner_.Progress(count_, count_, 0)) return EzkBaseException::ParkError(zkErrUpdateAborted, {});
    }
  }
}

// ---- TzkServerRestructureContainer --------------------------------------------------

// A nested table's cursors and record count, gathered before the parts
// are taken.
struct TzkServerRestructureContainer::TzkNestedPair {
  TzkServerObjectPtr<TzkServerTableCursor> source;
  TzkServerObjectPtr<TzkServerTableCursor> target;
  // Not owned. It comes from the container's own clone of the mapping, so it does not depend on
  // the caller's mapping staying alive. Null means that no records are copied for this table.
  const TzkBaseRecordMapperDescriptor* descriptor;
  // Stays 0 when descriptor is null, so a table that is not copied adds nothing to the expected
  // total.
  uint32_t count;
};

TzkServerRestructureContainer::TzkServerRestructureContainer(TzkParts&& parts,
                                                             const TzkBaseTableMapperDescriptor& mapping)
    : mapping_(mapping.Clone()) {
  // Everything that may fail runs before the parts are taken, so a failure
  // leaves them with the caller, who frees them in order (the nested
  // cursors opened so far go first, with this frame).
  uint32_t sourceCount = 0;
  // Without a record mapper the top table's rows are not copied, so they are not counted either;
  // otherwise the progress could not reach the total.
  if (mapping_->GetRecordMapperDescriptor()) {
    const TzkErrorCode code = parts.source->InternalGetRecordCount(0, sourceCount, false);
    if (code != 0) throw EzkServerEngineException(code);
  }
  std::vector<TzkNestedPair> nested;
  OpenNested(parts, *mapping_, {}, nested);
  // Room for the nodes is made now, so the push_backs after the parts are taken do not have to
  // reallocate.
  nodes_.reserve(1 + nested.size());
  // A disk-table target: its blocks are never handed to the flush thread
  // while the copy runs (the storage layer's restructure mode).
  TzkServerRootTable& target = parts.target->Table().Root();
  // The mark is set if both low bits of the main file's flags are clear, and then on each file of
  // the target. Flags of 4 pass the test (4 & 3 is 0), flags of 5 do not (5 & 3 is 1). The OR
  // keeps the bits already set.
  if (TzkBaseFile* main = target.MainFile(); main && (main->Flags() & 3) == 0)
    for (int32_t i = 0; i < target.FileCount(); ++i)
      target.File(i)->SetFlags(static_cast<uint8_t>(target.File(i)->Flags() | zkFileFlagRestructure));
  parts_ = std::move(parts);
  // The cursors move on into the first node, while parts_ keeps the databases, names and password
  // that Execute needs later. The top table has to be nodes_.front(), because CopyStreams takes
  // its cursors from there.
  nodes_.push_back(std::make_unique<TzkServerRestructureNode>(*this, std::move(parts_.source), std::move(parts_.target),
                                                               mapping_->GetRecordMapperDescriptor(), sourceCount));
  for (TzkNestedPair& pair : nested)
    nodes_.push_back(std::make_unique<TzkServerRestructureNode>(*this, std::move(pair.source), std::move(pair.target),
                                                                 pair.descriptor, pair.count));
}

// Walks the mapping depth first and opens a source and a target cursor for each nested table. It
// throws on the first failure; the pairs gathered so far belong to the caller's vector and are
// freed with it.
void TzkServerRestructureContainer::OpenNested(const TzkParts& parts, const TzkBaseTableMapperDescriptor& mapping,
                                               const std::string& nestedPath, std::vector<TzkNestedPair>& nested) {
  TzkServerDatabase& sourceDatabase = *parts.sourceDatabase;
  // Without a target database the new table is in the source database. That is also the case in
  // which Execute swaps the two tables.
  TzkServerDatabase& targetDatabase = parts.targetDatabase ? *parts.targetDatabase : sourceDatabase;
  for (int32_t i = 0; i < mapping.GetTableCount(); ++i) {
    const TzkBaseTableMapperDescriptor& table = *mapping.GetTable(i);
    // Source: the nested path below the source table. Target: "." (or a
    // name starting with ".") is relative to the same nested path of the
    // target, any other name is a path below the target table.
    const std::string path = nestedPath + ":" + table.GetSourceTableName();
    // An empty target name counts as ".". With source path ":items" and target "tmp" this gives
    // "tmp:items:."; a target name of "lines" gives "tmp:lines".
    const std::string targetTable = table.GetTargetTableName().empty() ? "." : table.GetTargetTableName();
    // The relative form is built from the source's nested names, also at deeper levels, because
    // the recursion passes the source path on.
    const std::string targetPath = targetTable.front() == '.' ? parts.targetName + path + ":" + targetTable
                                                              : parts.targetName + ":" + targetTable;
    TzkNestedPair pair{nullptr, nullptr, table.GetRecordMapperDescriptor(), 0};
    if (const TzkErrorCode code =
            sourceDatabase.InternalOpenCursor(pair.source, parts.sourceName + path, sourceDatabase.GetTimeout(), false,
                                              0, zkOpenReadOnly, 0, parts.password))
      throw EzkServerEngineException(code);
    if (const TzkErrorCode code = targetDatabase.InternalOpenCursor(
            pair.target, targetPath, targetDatabase.GetTimeout(), false, 0, zkOpenReadWrite, 0, parts.password))
      throw EzkServerEngineException(code);
    if (pair.descriptor)
      if (const TzkErrorCode code = pair.source->InternalGetRecordCount(0, pair.count, false))
        throw EzkServerEngineException(code);
    // Appended before the recursion, so a parent table comes before its nested tables in nodes_
    // and is copied first.
    nested.push_back(std::move(pair));
    OpenNested(parts, table, path, nested);
  }
}

TzkServerRestructureContainer::~TzkServerRestructureContainer() {
  // Never run (a task dropped before its start, a thread that could not
  // be made): the target it took over is deleted, after its cursors are
  // closed. A run hands the source database on, and deals with the target
  // itself.
  if (parts_.sourceDatabase) {
    // Frees the cursors held by the nodes, which would otherwise still have the target open when
    // it is deleted.
    nodes_.clear();
    static_cast<void>(DeleteTarget());
  }
  FreeNodes();
}

void (*TzkServerRestructureContainer::afterNodeHook)(TzkServerRestructureNode& node) = nullptr;

// The expected number of rows for the progress display. Nodes that copy nothing add 0, so tables
// with 100, 250 and no mapped rows give 350.
uint32_t TzkServerRestructureContainer::TotalCount() const {
  uint32_t total = 0;
  for (const auto& node : nodes_) total += node->SourceCount();
  return total;
}

// Adds the running node's counts to those of the nodes already finished: after a first table of
// 1000 rows, row 200 of the second is reported as 1200. True means the task asks to stop. Without
// a task the answer is false and the copy cannot be cancelled.
bool TzkServerRestructureContainer::Progress(uint32_t read, uint32_t written, TzkErrorCode code) {
  return task_ && task_->UpdateProgress(baseRead_ + read, baseWritten_ + written, code);
}

// The order runs from user to provider: first the nodes with their cursors, then cursors not yet
// handed to a node, then the databases they were opened through. Calling it again on empty members
// does nothing.
void TzkServerRestructureContainer::FreeNodes() noexcept {
  nodes_.clear();
  parts_.source.reset();
  parts_.target.reset();
  parts_.targetDatabase.reset();
  parts_.sourceDatabase.reset();
}

// Copies the named streams of the top table; nested tables are not looked at. It runs before the
// nodes and outside their transaction levels, so a later failure is undone by deleting the target.
// A stream that cannot be read or written ends the restructure, unlike in recovery.
TzkErrorCode TzkServerRestructureContainer::CopyStreams() {
  TzkServerTableCursor& source = nodes_.front()->Source();
  TzkServerTableCursor& target = nodes_.front()->Target();
  TStringList names;
  // A table without a stream engine (memory tables) has no streams.
  if (const TzkErrorCode code = source.InternalGetStreamNames(names)) {
    if (code != zkErrNotSupported) return code;
    // The error has been dealt with, so it must not stay parked and be taken for the cause of a
    // later failure.
    EzkBaseException::ClearParkedError();
    return 0;
  }
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::string& name = names[i];
    // Left out so that the target keeps its own entry of this name instead of getting the
    // source's.
    if (zkSameTextAscii(name, "DICT")) continue;
    TzkMemoryStream stream;
    if (const TzkErrorCode code = source.InternalReadStream(name, stream)) return code;
    // The stream has just been filled, so it is rewound for the write to begin at the first byte.
    stream.SetPosition(0);
    if (const TzkErrorCode code = target.InternalWriteStream(name, stream)) return code;
  }
  return 0;
}

// Used by the destructor, so it must not raise; an exception is swallowed. One of the two
// databases has to be set, and the target's cursors must already be closed.
TzkErrorCode TzkServerRestructureContainer::DeleteTarget() noexcept {
  try {
    TzkServerDatabase& database = parts_.targetDatabase ? *parts_.targetDatabase : *parts_.sourceDatabase;
    TzkKeepParked keep;
    return database.InternalDeleteTable(parts_.targetName, parts_.password);
  } catch (...) {
    return 0;
  }
}

// Copies the streams, then runs the nodes in order until one fails. After that it closes the
// cursors and either deletes the target or puts it in the source's place. It can run once, since
// it moves the databases out of parts_, and this also tells the destructor that the target has
// been dealt with.
TzkErrorCode TzkServerRestructureContainer::Execute() {
  TzkErrorCode status = 0;
  try {
    status = CopyStreams();
    for (size_t i = 0; status == 0 && i < nodes_.size(); ++i) {
      TzkServerRestructureNode& node = *nodes_[i];
      status = node.Run();
      // Added after a failure code too: the rows read still count as read, while CommittedCount is
      // 0 for a node that rolled back.
      baseRead_ += node.Count();
      baseWritten_ += node.CommittedCount();
    }
  } catch (...) {
    status = parts_.sourceDatabase->HandleCurrentException();
  }
  // The tables are closed before they are swapped or deleted: the nodes
  // hold the only cursors (opened exclusively).
  TzkServerObjectPtr<TzkServerDatabase> sourceDatabase = std::move(parts_.sourceDatabase);
  TzkServerObjectPtr<TzkServerDatabase> targetDatabase = std::move(parts_.targetDatabase);
  // The databases were moved to locals first, so they are still there while the cursors close.
  nodes_.clear();
  TzkServerDatabase& owner = targetDatabase ? *targetDatabase : *sourceDatabase;
  if (status != 0) {
    const TzkKeepParked keep;
    // Each node commits by itself, so when the third table fails the first two are already
    // permanent in the target. Deleting the whole target is what undoes them; the source has not
    // been written to by the copy. The parked error is kept, so the delete cannot replace the
    // message of the real failure.
    static_cast<void>(owner.InternalDeleteTable(parts_.targetName, parts_.password));
  } else if (!targetDatabase) {
    // Through the database: a database-local source lives in its mapper.
    status = sourceDatabase->InternalSwapTable(parts_.sourceName, parts_.targetName, parts_.password);
  }
  if (targetDatabase) static_cast<void>(targetDatabase->Folder()->CloseInactiveTables());
  targetDatabase.reset();
  sourceDatabase.reset();
  // The base totals already hold the nodes' counts, so 0 and 0 report the final figures together
  // with the status. The answer is ignored because there is nothing left to cancel.
  static_cast<void>(Progress(0, 0, status));
  return status;
}

// ---- TzkServerRestructureTaskInfo ---------------------------------------------------

TzkServerRestructureTaskInfo::TzkServerRestructureTaskInfo(TzkAbstractSession* session,
                                                           std::unique_ptr<TzkServerRestructureContainer> container)
    : TzkServerTaskInfo(session, 3, container->TotalCount()), container_(std::move(container)) {
  // The base class is built before container_, so TotalCount was read while the argument still
  // held the container. The container keeps a plain pointer to this task, which is why the
  // destructor stops the thread first.
  container_->SetTask(this);
}

TzkServerRestructureTaskInfo::~TzkServerRestructureTaskInfo() {
  // The work uses the container: it stops before the container goes.
  StopThread();
}

// The completion is signalled before the copy starts, so it does not tell that the work is done.
// The result shows in the last progress report and in the exception raised here.
void TzkServerRestructureTaskInfo::Execute() {
  Completion().Signal();
  const TzkErrorCode status = container_->Execute();
  if (status != 0) throw EzkServerEngineException(status);
}

// ---- TzkServerRebuildIndexTaskInfo --------------------------------------------------

void (*TzkServerRebuildIndexTaskInfo::progressHook)(TzkServerRebuildIndexTaskInfo& task, uint32_t count) = nullptr;

TzkServerRebuildIndexTaskInfo::TzkServerRebuildIndexTaskInfo(TzkAbstractSession* session,
                                                             TzkServerObjectPtr<TzkServerDatabase> database,
                                                             TzkServerObjectPtr<TzkServerTableCursor> cursor,
                                                             int32_t indexNumber, uint32_t total)
    : TzkServerTaskInfo(session, 3, total),
      database_(std::move(database)),
      cursor_(std::move(cursor)),
      indexNumber_(indexNumber) {}

TzkServerRebuildIndexTaskInfo::~TzkServerRebuildIndexTaskInfo() {
  // The work uses the cursor: it stops before the cursor goes.
  StopThread();
}

// committed_ is 0 until the level has been committed, so the reports made during the scan show
// keys as read but not as written. True means cancel.
bool TzkServerRebuildIndexTaskInfo::Progress() {
  if (progressHook) progressHook(*this, count_);
  return UpdateProgress(count_, committed_, 0);
}

// Called by IterateRecords for each record, with the task as data. It relies on engine_, key_ and
// transaction_, which Rebuild sets just before the iteration.
TzkErrorCode TzkServerRebuildIndexTaskInfo::AddKey(void* data, TzkServerTableCursor&, const void* record,
                                                   int64_t refNr) {
  auto& task = *static_cast<TzkServerRebuildIndexTaskInfo*>(data);
  // Counted before the filter is applied, so the count can reach the table's total. Of 500 records
  // with 40 filtered out, count_ ends at 500 while 460 keys are inserted.
  ++task.count_;
  const TzkErrorCode built = task.engine_->KeyEngine().BuildKey(record, task.key_, false, refNr);
  if (built != 0 && built != 1) return built;
  // 1: the index's filter leaves the record out.
  if (built == 0 && !task.engine_->InsertKey(*task.transaction_, task.key_, nullptr, refNr))
    return task.engine_->MakeKeyError(zkKeyOpInsert, task.key_, refNr);
  if (task.count_ % zkTaskProgressStep == 0 && task.Progress())
    return EzkBaseException::ParkError(zkErrUpdateAborted, {});
  return 0;
}

// Drops the index's keys and inserts them again from a scan of the records, all in one implicit
// level. Until the commit, a failure or cancel brings the old keys back.
TzkErrorCode TzkServerRebuildIndexTaskInfo::Rebuild() {
  TzkServerTableCursor& cursor = *cursor_;
  if (const TzkErrorCode code = cursor.InternalSwitchToIndex({}, -1, false)) return code;
  TzkImplicitLevel level(cursor.TransContext(), true);
  if (const TzkErrorCode code = level.Start()) return code;
  // Declared after the level, so the table access ends before the level does on every return from
  // here on.
  const TzkCursorTableAccess access(cursor, true, false);
  if (access.Code() != 0) return access.Code();
  // The number is checked against the table as it is now: with three indexes, 0 to 2 are valid,
  // and -1 or 3 gives zkErrIndexNotFound. The test comes before DropAll, so a wrong number
  // destroys nothing.
  TzkBaseIndicesEngine* indices = cursor.Table().IndicesEngine();
  if (!indices || indexNumber_ < 0 || indexNumber_ >= indices->GetIndexEngineCount())
    return EzkBaseException::ParkError(zkErrIndexNotFound, {});
  engine_ = indices->GetIndexEngine(indexNumber_);
  transaction_ = cursor.StorageTransaction();
  // The local object owns the buffer and key_ merely borrows it. AddKey reuses this one buffer for
  // all records.
  const TzkKeyBuffer key(engine_->KeyEngine());
  key_ = key.Get();
  engine_->DropAll(*transaction_);
  TzkErrorCode code = cursor.InternalSetToBegin();
  if (code == 0) code = cursor.IterateRecords(true, this, &AddKey);
  // The three members point to things that do not outlive this call, so they are cleared once the
  // iteration has returned. AddKey must not be called after this.
  key_ = nullptr;
  engine_ = nullptr;
  transaction_ = nullptr;
  // The last chance to cancel before the new keys are committed.
  if (code == 0 && Progress()) code = EzkBaseException::ParkError(zkErrUpdateAborted, {});
  if (code != 0) return code;  // the level rolls back: the old index stays
  code = level.Commit();
  if (code == 0) committed_ = count_;
  return code;
}

void TzkServerRebuildIndexTaskInfo::Execute() {
  Completion().Signal();
  TzkErrorCode status = 0;
  try {
    status = Rebuild();
  } catch (...) {
    status = HandleCurrentException();
  }
  {
    // The cursor and its private database go with the work.
    const TzkKeepParked keep;
    // The cursor goes before the database it was opened in. Keeping the parked error means that
    // closing them cannot hide why the rebuild failed.
    cursor_.reset();
    database_.reset();
  }
  static_cast<void>(UpdateProgress(count_, committed_, status));
  if (status != 0) throw EzkServerEngineException(status);
}

// ---- TzkServerRecoverNode -----------------------------------------------------------

namespace {

// A transaction level of the recovery's own: started as a plain nested
// level (an implicit one would freeze the nesting, and a rolled-back inner
// level would then corrupt the whole), rolled back unless committed.
class TzkRecoverLevel {
 public:
  // Keeps a reference, so the context must outlive the level. Nothing is started until Start is
  // called.
  explicit TzkRecoverLevel(TzkServerTransContext& context) : context_(context) {}
  TzkRecoverLevel(const TzkRecoverLevel&) = delete;
  TzkRecoverLevel& operator=(const TzkRecoverLevel&) = delete;
  ~TzkRecoverLevel() {
    if (!started_ || ended_) return;
    // The level is usually dropped because something failed, and the rollback must not overwrite
    // that error.
    const TzkKeepParked keep;
    static_cast<void>(context_.InternalRollback());  // a failed rollback frees the level by force
  }
  TzkErrorCode Start() {
    const TzkErrorCode code = context_.InternalStartTransaction(false, false, false, false);
    // A start that failed leaves this false, so the destructor does not roll back a level that
    // belongs to someone further out.
    started_ = code == 0;
    return code;
  }
  // Without an active level this is a success that does nothing. After a failed commit it finds
  // out whether the level still exists, because that decides if the destructor has to roll back.
  TzkErrorCode Commit() {
    if (!started_ || ended_) return 0;
    TzkServerTransaction* transaction = context_.Transaction();
    TzkBaseTransactionLevel* level = transaction ? transaction->CurrentLevel() : nullptr;
    const TzkErrorCode code = context_.InternalCommit();
    // Say level B is nested in A. If the commit of B fails but has already removed B, the current
    // level is A, which differs from B, and ended_ becomes true; a rollback would hit A. If B is
    // still current, ended_ stays false and the destructor rolls it back. The old pointer is
    // compared, not followed.
    ended_ = code == 0 || !context_.Transaction() || context_.Transaction()->CurrentLevel() != level;
    return code;
  }
  bool Active() const noexcept { return started_ && !ended_; }

 private:
  TzkServerTransContext& context_;
  bool started_ = false;
  bool ended_ = false;
};

// 12289 from a table without auto-increment is no failure here.
void CopyAutoInc(TzkServerTableCursor& into, uint32_t value) {
  const TzkErrorCode code = into.InternalSetAutoIncValue(value);
  if (code == zkErrNotSupported) {
    EzkBaseException::ClearParkedError();
    return;
  }
  if (code != 0) throw EzkServerEngineException(code);
}

}  // namespace

// Takes three cursors on one table: the source, the target for whole records and the table for
// failed ones. It works out the file number and owner id by which the container matches blocks to
// this node, and throws if the source has no record engine or its file is not among the root's
// files.
TzkServerRecoverNode::TzkServerRecoverNode(TzkServerObjectPtr<TzkServerTableCursor> source,
                                           TzkServerObjectPtr<TzkServerTableCursor> target,
                                           TzkServerObjectPtr<TzkServerTableCursor> failed)
    : source_(std::move(source)), target_(std::move(target)), failedCursor_(std::move(failed)) {
  TzkBaseRecordEngine* records = source_->Table().RecordEngine();
  if (!records) throw EzkServerEngineException(zkErrNotSupported);
  ownerId_ = records->GetBlockOwnerID();
  const TzkServerRootTable& root = source_->Table().Root();
  // -1 means not found. The file is recognised by its address, as the record engine and the root
  // table refer to the same object.
  fileNumber_ = -1;
  for (int32_t i = 0; i < root.FileCount(); ++i)
    if (root.File(i) == &records->BlockAccess().File()) fileNumber_ = i;
  if (fileNumber_ < 0) throw EzkServerEngineException(zkErrNotSupported);
  // The BLOB fields of the layouts' common head (the tables are made from
  // the source's dictionary, so normally all of them).
  static_cast<void>(source_->Fields().IsLayoutCompatible(target_->Fields(), &blobFields_));
  std::vector<int32_t> failedBlobs;
  static_cast<void>(source_->Fields().IsLayoutCompatible(failedCursor_->Fields(), &failedBlobs));
  // One list has to serve both copies, so it is cut to the shorter one. With three common BLOB
  // fields for the target and two for the failed table, the first two are kept.
  if (failedBlobs.size() < blobFields_.size()) blobFields_.resize(failedBlobs.size());
  targetRecord_.resize(static_cast<size_t>(target_->RecordLength()));
  failedRecord_.resize(static_cast<size_t>(failedCursor_->RecordLength()));
  // Both new tables get the source's auto-increment value instead of starting from their own.
  const uint32_t autoInc = source_->InternalGetAutoIncValue();
  CopyAutoInc(*target_, autoInc);
  CopyAutoInc(*failedCursor_, autoInc);
}

TzkServerRecoverNode::~TzkServerRecoverNode() = default;

// RecoverBlock finds the records in the block image and hands each to SalvageRecord. The error
// code comes back through code_, which is reset first so that an earlier block's result is not
// returned again.
TzkErrorCode TzkServerRecoverNode::SalvageBlock(const uint8_t* image, uint32_t number) {
  code_ = 0;
  const void* record = nullptr;
  source_->Table().RecordEngine()->RecoverBlock(image, number, nullptr, &SalvageRecord, this, &record);
  return code_;
}

// The engine's callback, with the node as userData. Exceptions are turned into a code here so that
// they do not pass through the engine's scan. The answer 1 reports a failure; the code itself
// waits in code_.
uint8_t TzkServerRecoverNode::SalvageRecord(void* userData, void*, const void* record, uint32_t, uint32_t) {
  auto& node = *static_cast<TzkServerRecoverNode*>(userData);
  try {
    node.code_ = node.Salvage(record);
  } catch (...) {
    node.code_ = node.source_->HandleCurrentException();
  }
  return node.code_ != 0 ? 1 : 0;
}

// Builds in buffer a record for the table into, with copies of its BLOBs, but does not insert it.
// Returns false when at least one BLOB was lost.
bool TzkServerRecoverNode::CopyRecord(TzkServerTableCursor& into, const void* record, std::vector<uint8_t>& buffer) {
  const TzkFieldsDescriptor& fields = into.Fields();
  fields.InitRecord(buffer.data());
  // The lengths may differ. With a source of 100 bytes and a buffer of 120, the last 20 bytes keep
  // what InitRecord put there; the other way round, the last 20 source bytes are dropped.
  std::memcpy(buffer.data(), record,
              std::min(buffer.size(), static_cast<size_t>(source_->RecordLength())));
  bool whole = true;
  for (const int32_t field : blobFields_) {
    if (fields.IsFieldNull(field, buffer.data())) continue;
    uint8_t* data = fields.GetFieldDataPtr(field, buffer.data());
    // The bytes just copied still hold the BLOB number of the source table, which means nothing in
    // the new table.
    const TzkBlobNumber sourceBlob = zkLoadLE64(data);
    // Each BLOB in a level of its own: a copy that fails halfway leaves
    // nothing behind.
    TzkRecoverLevel level(into.TransContext());
    TzkErrorCode code = level.Start();
    TzkBlobNumber copied = 0;
    if (code == 0) code = into.CopyBlobFrom(*source_, field, 0xFFFFFFFFu, copied, sourceBlob);
    if (code == 0) code = level.Commit();
    if (code == 0) {
      // The record now refers to the copy. Leaving the source's number here would point it at an
      // unrelated BLOB or at none.
      zkStoreLE64(data, copied);
      continue;
    }
    // A lost BLOB becomes null, so the record does not carry a number from the source table.
    fields.SetFieldNull(field, buffer.data(), true);
    whole = false;
    // For the target one lost BLOB decides the matter, and Salvage rolls back the rest. For the
    // failed table the loop goes on: if fields 2, 5 and 7 are BLOBs and 5 cannot be read, it keeps
    // 2 and 7 and sets 5 to null.
    if (&into == target_.get()) break;  // the record goes to the failed table
  }
  return whole;
}

// Tries the target first and falls back to the failed table. A record that the target refuses is
// therefore no error; a code is returned when a level cannot be started or when the failed table
// does not take the record either.
TzkErrorCode TzkServerRecoverNode::Salvage(const void* record) {
  {
    // The inner block ends this level before the second attempt, which also removes the BLOBs
    // already copied to the target for this record.
    TzkRecoverLevel level(target_->TransContext());
    if (const TzkErrorCode code = level.Start()) return code;
    // The order of the tests matters: a record with a lost BLOB is not inserted, and nothing is
    // committed unless the insert succeeded. A record refused by the validations falls through to
    // the failed table.
    if (CopyRecord(*target_, record, targetRecord_) &&
        target_->InternalInsert(false, zkInsertValidate, targetRecord_.data()) == 0 && level.Commit() == 0) {
      ++recovered_;
      return 0;
    }
  }  // rolled back
  EzkBaseException::ClearParkedError();
  TzkRecoverLevel level(failedCursor_->TransContext());
  if (const TzkErrorCode code = level.Start()) return code;
  // The result is ignored on purpose: here a record with some BLOBs set to null is still worth
  // keeping.
  static_cast<void>(CopyRecord(*failedCursor_, record, failedRecord_));
  // Inserted without zkInsertValidate, since a failed validation may be the very reason the record
  // ends up here.
  if (const TzkErrorCode code = failedCursor_->InternalInsert(false, 0, failedRecord_.data())) return code;
  if (const TzkErrorCode code = level.Commit()) return code;
  ++failed_;
  return 0;
}

// ---- TzkServerRecoverContainer ------------------------------------------------------

// What one file's scan needs.
struct TzkServerRecoverContainer::TzkScan {
  TzkServerRecoverContainer* container;
  TzkBaseFile* file;
  int32_t fileNumber;
  // Counts blocks, not records, to match the container's total.
  uint32_t read = 0;
  // Counts the blocks that were matched to a node, whether or not records came out of them.
  uint32_t written = 0;
  // ScanBlocks returns just a small stop value, so ScanBlock leaves the real error here for
  // Execute.
  TzkErrorCode code = 0;
};

TzkServerRecoverContainer::TzkServerRecoverContainer(TzkParts&& parts) {
  // The cursors go to the nodes at once; the database, which made the new
  // tables, is taken last: until then a failure leaves it with the caller,
  // who deletes those tables through it once the nodes (members) are gone.
  TzkServerDatabase& database = *parts.database;
  // The root and the descriptor are taken while parts.source is still set. They stay usable after
  // the move because the first node then holds the cursor.
  TzkServerRootTable& root = parts.source->Table().Root();
  const TzkBaseTableDescriptor& top = *parts.source->Table().TableDescriptor();
  nodes_.push_back(std::make_unique<TzkServerRecoverNode>(std::move(parts.source), std::move(parts.target),
                                                          std::move(parts.failed)));
  AddNestedNodes(database, parts, top, {});
  for (const auto& node : nodes_) {
    // Several tables can share a file, so a block is identified by its file number together with
    // its owner id.
    idMap_.emplace(std::make_pair(node->FileNumber(), node->OwnerId()), node.get());
    // Each file goes into the list once, however many tables live in it; otherwise its blocks
    // would be salvaged twice.
    if (std::find(files_.begin(), files_.end(), node->FileNumber()) == files_.end())
      files_.push_back(node->FileNumber());
  }
  std::sort(files_.begin(), files_.end());
  uint64_t total = 0;
  for (const int32_t file : files_)
    total += static_cast<uint64_t>(std::max<int64_t>(root.File(file)->GetBlockCount(), 0));
  // The sum is made in 64 bits and then capped. Two files of 3000000000 blocks give 6000000000,
  // which is reported as 4294967295 instead of wrapping to a small number.
  total_ = static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu));
  parts_ = std::move(parts);
}

TzkServerRecoverContainer::~TzkServerRecoverContainer() { FreeNodes(); }

void (*TzkServerRecoverContainer::blockHook)(TzkServerTaskInfo& task, uint32_t blocks) = nullptr;

// Opens source, target and failed cursors for every nested table, parents before children, using
// the same path below each of the three names. For a nested table "items" in "data" the source is
// "data:items". A table without nested tables ends the recursion.
void TzkServerRecoverContainer::AddNestedNodes(TzkServerDatabase& database, const TzkParts& parts,
                                               const TzkBaseTableDescriptor& table, const std::string& nestedPath) {
  const TzkTablesDescriptor* nested = table.GetTablesDescriptor();
  for (int32_t i = 0; nested && i < nested->GetCount(); ++i) {
    const TzkNestedTableDescriptor& child = *nested->GetItem(i);
    const std::string path = nestedPath + ":" + child.GetName();
    const auto open = [&](const std::string& name, uint8_t openMode) {
      TzkServerObjectPtr<TzkServerTableCursor> cursor;
      if (const TzkErrorCode code = database.InternalOpenCursor(cursor, name + path, database.GetTimeout(), false,
                                                                zkShareShared, openMode, 0, parts.password))
        throw EzkServerEngineException(code);
      return cursor;
    };
    auto source = open(parts.sourceName, zkOpenReadOnly);
    auto target = open(parts.targetName, zkOpenReadWrite);
    auto failed = open(parts.failedName, zkOpenReadWrite);
    nodes_.push_back(
        std::make_unique<TzkServerRecoverNode>(std::move(source), std::move(target), std::move(failed)));
    AddNestedNodes(database, parts, child, path);
  }
}

void TzkServerRecoverContainer::FreeNodes() noexcept {
  // The map holds plain pointers to the nodes, so it is emptied before they are freed. The
  // database goes last because the cursors were opened through it.
  idMap_.clear();
  nodes_.clear();
  parts_.failed.reset();
  parts_.target.reset();
  parts_.source.reset();
  parts_.database.reset();
}

// The same scheme as in the restructure, but the figures are blocks, and the base totals are those
// of the files already scanned.
bool TzkServerRecoverContainer::Progress(uint32_t read, uint32_t written, TzkErrorCode code) {
  return task_ && task_->UpdateProgress(baseRead_ + read, baseWritten_ + written, code);
}

// Streams are an extra here: no failure gets out, and the parked error is restored at the end, so
// the recovery goes on regardless. The streams go to the target table; the failed table gets none.
void TzkServerRecoverContainer::CopyStreams() noexcept {
  TzkServerTableCursor& source = nodes_.front()->Source();
  TzkServerTableCursor& target = nodes_.front()->Target();
  const TzkKeepParked keep;
  try {
    TStringList names;
    if (source.InternalGetStreamNames(names) != 0) return;
    for (int32_t i = 0; i < names.Count(); ++i) {
      const std::string& name = names[i];
      if (zkSameTextAscii(name, "DICT")) continue;
      // A stream that cannot be read or written is left out; the others
      // still come.
      try {
        TzkMemoryStream stream;
        if (source.InternalReadStream(name, stream) != 0) continue;
        stream.SetPosition(0);
        static_cast<void>(target.InternalWriteStream(name, stream));
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

// Called for each block of a file. It reads the owner id, looks up the node and lets it salvage
// the block. It answers 1 to stop the scan, with the reason in scan.code, and 0 to go on.
uint8_t TzkServerRecoverContainer::ScanBlock(void* container, void* context, uint32_t number, const uint8_t* image) {
  static_cast<void>(container);
  TzkScan& scan = *static_cast<TzkScan*>(context);
  TzkServerRecoverContainer& self = *scan.container;
  ++scan.read;
  try {
    TzkBaseFileHeaderAccessFactory* header = scan.file->HeaderFactory();
    // Block 0 is the file's header; the owner id is only a key to look up.
    if (image && header && number != 0) {
      // A block whose owner id matches no node is passed over. It counts as read but not as
      // written.
      const auto it = self.idMap_.find(std::make_pair(scan.fileNumber, header->GetOwnerID(image)));
      if (it != self.idMap_.end()) {
        ++scan.written;
        scan.code = it->second->SalvageBlock(image, number);
        if (scan.code != 0) return 1;
      }
    }
  } catch (...) {
    scan.code = self.parts_.database->HandleCurrentException();
    return 1;
  }
  if (blockHook && self.task_) blockHook(*self.task_, scan.read);
  // Asked after every block, including those passed over, so a cancel does not have to wait for
  // the next usable block.
  if (self.Progress(scan.read, scan.written, 0)) {
    scan.code = EzkBaseException::ParkError(zkErrUpdateAborted, {});
    return 1;
  }
  return 0;
}

// Scans the files in ascending order under one outer level on the target's context, with the
// salvage levels nested inside it. A failure code or cancel still commits what was saved so far.
// An exception instead leaves through the destructor of level, which rolls back.
TzkErrorCode TzkServerRecoverContainer::Execute() {
  CopyStreams();
  // A recovery may take long: a day's deadline, forced, for everything it
  // calls.
  zkSetTimeout(zkRecoverDeadlineMs, true);
  TzkTimeoutNesting nesting;
  TzkServerDatabase& database = *parts_.database;
  // The reference belongs to a cursor of the first node, so its last use has to come before
  // FreeNodes.
  TzkServerTransContext& context = nodes_.front()->Target().TransContext();
  TzkErrorCode status = 0;
  try {
    TzkRecoverLevel level(context);
    status = level.Start();
    TzkServerRootTable& root = nodes_.front()->Source().Table().Root();
    for (size_t i = 0; status == 0 && i < files_.size(); ++i) {
      TzkScan scan{this, root.File(files_[i]), files_[i]};
      const uint8_t stopped = scan.file->ScanBlocks(&scan, &ScanBlock, this);
      baseRead_ += scan.read;
      baseWritten_ += scan.written;
      status = scan.code;
      // The scan ended early without giving a reason, so it must not pass for a complete recovery.
      if (stopped != 0 && status == 0) status = EzkBaseException::ParkError(zkErrRecoveryFailed, {});
    }
    // What was salvaged stays, also after a failure or a cancel.
    if (level.Active()) {
      if (status != 0) {
        const TzkKeepParked keep;  // the earlier failure's message
        static_cast<void>(level.Commit());
      } else {
        status = level.Commit();
      }
    }
  } catch (...) {
    // A status set before the exception is kept, as it is the earlier cause.
    if (status == 0) status = database.HandleCurrentException();
  }
  if (context.Transaction()) {
    // Levels left open (a commit that failed): rolled back.
    if (status == 0) status = EzkBaseException::ParkError(zkErrZeroCodedException, {});
    const TzkKeepParked keep;
    // Each pass rolls back one level. A rollback that fails ends the loop, which could otherwise
    // go on forever.
    while (context.Transaction())
      if (context.InternalRollback() != 0) break;
  }
  {
    const TzkKeepParked keep;
    // The cursors and the database are released before the final report, so the tables are no
    // longer held by this container when the status reaches the task.
    FreeNodes();
  }
  static_cast<void>(Progress(0, 0, status));
  return status;
}

// ---- TzkServerRecoverTaskInfo -------------------------------------------------------

TzkServerRecoverTaskInfo::TzkServerRecoverTaskInfo(TzkAbstractSession* session,
                                                   std::unique_ptr<TzkServerRecoverContainer> container)
    : TzkServerTaskInfo(session, 3, container->TotalCount()), container_(std::move(container)) {
  // As in the restructure task, the total was read before the container was moved, and the plain
  // pointer set here is the reason for stopping the thread in the destructor.
  container_->SetTask(this);
}

TzkServerRecoverTaskInfo::~TzkServerRecoverTaskInfo() {
  // The work uses the container: it stops before the container goes.
  StopThread();
}

// Signals the completion before the scan begins, then turns a nonzero status into an exception.
// The records saved before a failure code stay in the new tables even though this raises.
void TzkServerRecoverTaskInfo::Execute() {
  Completion().Signal();
  const TzkErrorCode status = container_->Execute();
  if (status != 0) throw EzkServerEngineException(status);
}

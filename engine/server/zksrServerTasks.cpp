#include "zksrServerTasks.h"

#include <utility>

#include "zkllBde.h"
#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zkllException.h"
#include "zksdRecordMapperEngineBase.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorLevel.h"
#include "zksrTableFile.h"

// ---- TzkTaskCursorAdapter -----------------------------------------------------------

TzkTaskCursorAdapter::TzkTaskCursorAdapter(TzkServerBaseCursor& cursor)
    : TzkAbstractCursor(nullptr, 0), cursor_(cursor) {}

TzkTaskCursorAdapter::~TzkTaskCursorAdapter() = default;

TzkErrorCode TzkTaskCursorAdapter::NotForwarded() {
  return EzkBaseException::ParkError(zkErrNotSupported, {});
}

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
TzkErrorCode TzkTaskCursorAdapter::Insert(bool lock, void* record) {
  return Forward([&] { return cursor_.InternalInsert(lock, 0, record); });
}
TzkErrorCode TzkTaskCursorAdapter::Modify(void* record, bool releaseLock) {
  return Forward([&] { return cursor_.InternalModify(record, releaseLock); });
}
TzkErrorCode TzkTaskCursorAdapter::Delete() {
  return Forward([&] { return cursor_.InternalDelete(nullptr); });
}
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

TzkErrorCode TzkServerRestructureNode::Run() {
  if (!descriptor_) return 0;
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
  if (TzkBaseIndicesEngine* indices = target_->Table().IndicesEngine())
    builder = indices->CreateBulkBuilder(*target_->CurrentTransaction());
  struct TzkBuilderScope {
    TzkServerTableCursor& Cursor;
    ~TzkBuilderScope() { Cursor.SetBulkBuilder(nullptr); }
  } scope{*target_};
  target_->SetBulkBuilder(builder.get());
  engine->Start();
  code = CopyRecords(*engine);
  target_->SetBulkBuilder(nullptr);
  if (code == 0 && builder) code = builder->Finish();
  if (code == 0) {
    engine->Finish();
    if (TzkServerRestructureContainer::afterNodeHook) TzkServerRestructureContainer::afterNodeHook(*this);
    uint32_t sourceCount = 0;
    uint32_t targetCount = 0;
    code = source_->InternalGetRecordCount(0, sourceCount, false);
    if (code == 0) code = target_->InternalGetRecordCount(0, targetCount, false);
    if (code == 0 && sourceCount != targetCount) code = EzkBaseException::ParkError(zkErrFileCorrupt, {});
    // The last chance to cancel before the new table is committed.
    if (code == 0 && owner_.Progress(count_, count_, 0)) code = EzkBaseException::ParkError(zkErrUpdateAborted, {});
  }
  if (code != 0) return code;  // the level rolls back
  code = level.Commit();
  if (code == 0) committed_ = count_;
  return code;
}

TzkErrorCode TzkServerRestructureNode::CopyRecords(TzkBaseRecordMapperEngine& engine) {
  const TzkFieldsDescriptor& targetFields = target_->Fields();
  std::vector<uint8_t> sourceRecord(static_cast<size_t>(source_->RecordLength()));
  std::vector<uint8_t> targetRecord(static_cast<size_t>(target_->RecordLength()));
  if (const TzkErrorCode code = source_->InternalSetToBegin()) return code;
  for (;;) {
    TzkErrorCode code = source_->InternalNext(false, sourceRecord.data());
    if (code == zkErrEndOfTable) return 0;
    if (code != 0) return code;
    ++count_;
    targetFields.InitRecord(targetRecord.data());
    code = engine.MapRecord(sourceRecord.data(), targetRecord.data());
    if (code == 0) code = target_->InternalInsert(false, 0, targetRecord.data());
    if (code != 0) return code;
    if (count_ % zkTaskProgressStep == 0 && owner_.Progress(count_, count_, 0))
      return EzkBaseException::ParkError(zkErrUpdateAborted, {});
  }
}

// ---- TzkServerRestructureContainer --------------------------------------------------

TzkServerRestructureContainer::TzkServerRestructureContainer(TzkParts&& parts,
                                                             const TzkBaseTableMapperDescriptor& mapping)
    : mapping_(mapping.Clone()) {
  // Everything that may fail runs before the parts are taken, so a failure
  // leaves them with the caller, who frees them in order.
  if (mapping_->GetTableCount() != 0) throw EzkServerEngineException(zkErrNotSupported);
  uint32_t sourceCount = 0;
  if (mapping_->GetRecordMapperDescriptor()) {
    const TzkErrorCode code = parts.source->InternalGetRecordCount(0, sourceCount, false);
    if (code != 0) throw EzkServerEngineException(code);
  }
  nodes_.reserve(1);
  // A disk-table target: its blocks are never handed to the flush thread
  // while the copy runs (the storage layer's restructure mode).
  TzkServerRootTable& target = parts.target->Table().Root();
  if (TzkBaseFile* main = target.MainFile(); main && (main->Flags() & 3) == 0)
    for (int32_t i = 0; i < target.FileCount(); ++i)
      target.File(i)->SetFlags(static_cast<uint8_t>(target.File(i)->Flags() | zkFileFlagRestructure));
  parts_ = std::move(parts);
  nodes_.push_back(std::make_unique<TzkServerRestructureNode>(*this, std::move(parts_.source), std::move(parts_.target),
                                                               mapping_->GetRecordMapperDescriptor(), sourceCount));
}

TzkServerRestructureContainer::~TzkServerRestructureContainer() { FreeNodes(); }

void (*TzkServerRestructureContainer::afterNodeHook)(TzkServerRestructureNode& node) = nullptr;

uint32_t TzkServerRestructureContainer::TotalCount() const {
  uint32_t total = 0;
  for (const auto& node : nodes_) total += node->SourceCount();
  return total;
}

bool TzkServerRestructureContainer::Progress(uint32_t read, uint32_t written, TzkErrorCode code) {
  return task_ && task_->UpdateProgress(baseRead_ + read, baseWritten_ + written, code);
}

void TzkServerRestructureContainer::FreeNodes() noexcept {
  nodes_.clear();
  parts_.source.reset();
  parts_.target.reset();
  parts_.targetDatabase.reset();
  parts_.sourceDatabase.reset();
}

TzkErrorCode TzkServerRestructureContainer::CopyStreams() {
  TzkServerTableCursor& source = nodes_.front()->Source();
  TzkServerTableCursor& target = nodes_.front()->Target();
  TStringList names;
  // A table without a stream engine (memory tables) has no streams.
  if (const TzkErrorCode code = source.InternalGetStreamNames(names)) {
    if (code != zkErrNotSupported) return code;
    EzkBaseException::ClearParkedError();
    return 0;
  }
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::string& name = names[i];
    if (zkSameTextAscii(name, "DICT")) continue;
    TzkMemoryStream stream;
    if (const TzkErrorCode code = source.InternalReadStream(name, stream)) return code;
    stream.SetPosition(0);
    if (const TzkErrorCode code = target.InternalWriteStream(name, stream)) return code;
  }
  return 0;
}

TzkErrorCode TzkServerRestructureContainer::DeleteTarget() noexcept {
  try {
    TzkServerDatabase& database = parts_.targetDatabase ? *parts_.targetDatabase : *parts_.sourceDatabase;
    TzkKeepParked keep;
    return database.InternalDeleteTable(parts_.targetName, parts_.password);
  } catch (...) {
    return 0;
  }
}

TzkErrorCode TzkServerRestructureContainer::Execute() {
  TzkErrorCode status = 0;
  try {
    status = CopyStreams();
    for (size_t i = 0; status == 0 && i < nodes_.size(); ++i) {
      TzkServerRestructureNode& node = *nodes_[i];
      status = node.Run();
      baseRead_ += node.Count();
      baseWritten_ += node.CommittedCount();
    }
  } catch (...) {
    status = parts_.sourceDatabase->HandleCurrentException();
  }
  TzkServerDatabase& source = *parts_.sourceDatabase;
  TzkServerFolder& folder = *source.Folder();
  // The tables are closed before they are swapped or deleted: the nodes
  // hold the only cursors (opened exclusively).
  TzkServerObjectPtr<TzkServerDatabase> sourceDatabase = std::move(parts_.sourceDatabase);
  TzkServerObjectPtr<TzkServerDatabase> targetDatabase = std::move(parts_.targetDatabase);
  nodes_.clear();
  TzkServerDatabase& owner = targetDatabase ? *targetDatabase : *sourceDatabase;
  if (status != 0) {
    const TzkKeepParked keep;
    static_cast<void>(owner.InternalDeleteTable(parts_.targetName, parts_.password));
  } else if (!targetDatabase) {
    TStringList passwords;
    passwords.Add(parts_.password);
    status = folder.SwapTable(parts_.sourceName, parts_.targetName, passwords);
  }
  if (targetDatabase) static_cast<void>(targetDatabase->Folder()->CloseInactiveTables());
  targetDatabase.reset();
  sourceDatabase.reset();
  static_cast<void>(Progress(0, 0, status));
  return status;
}

// ---- TzkServerRestructureTaskInfo ---------------------------------------------------

TzkServerRestructureTaskInfo::TzkServerRestructureTaskInfo(TzkAbstractSession* session,
                                                           std::unique_ptr<TzkServerRestructureContainer> container)
    : TzkServerTaskInfo(session, 3, container->TotalCount()), container_(std::move(container)) {
  container_->SetTask(this);
}

TzkServerRestructureTaskInfo::~TzkServerRestructureTaskInfo() {
  // The work uses the container: it stops before the container goes.
  StopThread();
}

void TzkServerRestructureTaskInfo::Execute() {
  Completion().Signal();
  const TzkErrorCode status = container_->Execute();
  if (status != 0) throw EzkServerEngineException(status);
}

// Table cursor: the index switch, key searches, ranges, key comparison,
// the key fields source, bookmarks and record numbers.
//
// The cursor holds the index engine of its current index
// (TzkBaseIndicesEngine::HoldIndexEngine) for as long as it keeps a path or
// key of it. When another cursor changes the table's index list (AddIndex,
// DropIndex, the engines remade after a rollback), the old engine is kept
// for its holders; at its next table access the cursor notices the new
// change count, gives its path back through the old engine, takes its
// index again by name (physical order when the index is gone) and its
// record again by reference (before the first record when it is gone).
// Ranges stay only on the same index with the same key length.
#include "zksrServerTableCursorIndexes.h"

#include <cstring>
#include <utility>

#include "zkllBde.h"
#include "zksdKeyEngineBase.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"
#include "zksrServerDataDictStorage.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrSortEngineBase.h"
#include "zksrServerTableCursor.h"

// ---- Key fields source --------------------------------------------------------------

TzkKeyFieldsSource::TzkKeyFieldsSource(TzkServerTableCursor& cursor) : TzkInterfacedObject(true), cursor_(&cursor) {
  // The creator's hold keeps the object; the owner's deleter ends it.
  EndConstruction();
}

const TzkBaseKeyEngine* TzkKeyFieldsSource::KeyEngine() const noexcept {
  if (!cursor_ || !cursor_->IndexEngine()) return nullptr;
  return &cursor_->IndexEngine()->KeyEngine();
}

bool TzkKeyFieldsSource::GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type,
                                      int32_t& units, bool& isNull, const void*& data) const {
  const TzkBaseKeyEngine* engine = KeyEngine();
  if (!engine) return false;
  return engine->GetFieldData(index, name, buffer, type, units, isNull, data);
}

void TzkKeyFieldsSource::ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const {
  const TzkBaseKeyEngine* engine = KeyEngine();
  if (!engine) {
    value = TzkVariant();
    return;
  }
  engine->ReadFieldAsVariant(buffer, index, value);
}

int32_t TzkKeyFieldsSource::GetFieldIndex(std::string_view name) const {
  const TzkBaseKeyEngine* engine = KeyEngine();
  return engine ? engine->GetFieldIndex(name) : -1;
}

int32_t TzkKeyFieldsSource::GetFieldCount() const {
  const TzkBaseKeyEngine* engine = KeyEngine();
  return engine ? engine->GetFieldCount() : 0;
}

IzkFieldInfo* TzkKeyFieldsSource::GetFieldInfo(int32_t index) const {
  const TzkBaseKeyEngine* engine = KeyEngine();
  return engine ? engine->GetFieldInfo(index) : nullptr;
}

TzkAbstractCursor* TzkKeyFieldsSource::GetCursor() const { return cursor_; }

int32_t TzkKeyFieldsSource::GetDataOffset() const {
  const TzkBaseKeyEngine* engine = KeyEngine();
  return engine ? engine->GetDataOffset() : 0;
}

IzkFieldsSource* TzkServerTableCursor::GetKeyFieldsSource() {
  return keyFieldsSource_ ? keyFieldsSource_->Source() : nullptr;
}

// ---- Helpers -----------------------------------------------------------------------

namespace {

// The code with no detailed message (an older parked text is dropped).
TzkErrorCode IndexesFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

TzkRangeBound IndexRangeBound(const TzkCursorRange& range) {
  TzkRangeBound bound;
  if (!range.active) return bound;
  bound.Key = range.key.data();
  bound.FieldCount = range.fieldCount;
  bound.PartialLength = range.partialLength;
  bound.Exclusive = range.exclusive;
  bound.Present = true;
  return bound;
}

// The key of the current index from a key (copied) or a record (built
// without the index's own filter); 0 or the build's code.
TzkErrorCode MakeKey(const TzkBaseKeyEngine& engine, const void* keyOrRecord, bool isKey, void* target) {
  if (isKey) {
    engine.CopyKey(keyOrRecord, target);
    return 0;
  }
  return engine.BuildKey(keyOrRecord, target, true, 0);
}

}  // namespace

int32_t TzkServerTableCursor::CheckRange(const void* key) const {
  if (!indexEngine_ || !key) return 0;
  const TzkBaseKeyEngine& keys = indexEngine_->KeyEngine();
  if (rangeStart_.active) {
    const int c = keys.CompareKeys(rangeStart_.key.data(), key, rangeStart_.fieldCount, rangeStart_.partialLength);
    if (c > 0 || (c == 0 && rangeStart_.exclusive)) return -1;
  }
  if (rangeEnd_.active) {
    const int c = keys.CompareKeys(rangeEnd_.key.data(), key, rangeEnd_.fieldCount, rangeEnd_.partialLength);
    if (c < 0 || (c == 0 && rangeEnd_.exclusive)) return 1;
  }
  return 0;
}

void TzkServerTableCursor::BuildSearchKey(const void* record, int64_t refNr) {
  if (!indexEngine_) return;
  searchKey_.resize(static_cast<size_t>(indexEngine_->KeyEngine().GetKeyLength()));
  // 1 (the index excludes the record) leaves the key as it was built so
  // far; callers that care test the record against the index themselves.
  static_cast<void>(indexEngine_->KeyEngine().BuildKey(record, searchKey_.data(), false, refNr));
}

namespace {

// Moves the path out of the range when its key lies outside: before the
// first record below the start, after the last record above the end.
void ApplyRangeToPath(const TzkServerTableCursor& cursor, TzkBaseIndexPath& path) {
  if (!path.KeyValid() || !(path.IsOnRecord() || path.IsOnCrack())) return;
  const int32_t where = cursor.CheckRange(path.Key());
  if (where < 0)
    path.SetToBOF();
  else if (where > 0)
    path.SetToEOF();
}

}  // namespace

// ---- Index switch -------------------------------------------------------------------

namespace {

void ReleaseLingering(TzkKeyFieldsSource* source) noexcept {
  if (!source || !source->LingeringEngine()) return;
  TzkBaseIndexEngine* engine = std::exchange(source->LingeringEngine(), nullptr);
  engine->IndicesEngine().ReleaseIndexEngine(*engine);
}

}  // namespace

void TzkServerTableCursor::DetachIndexEngine() noexcept {
  spareSaved_.reset();
  path_.reset();
  if (indexEngine_) indexEngine_->IndicesEngine().ReleaseIndexEngine(*indexEngine_);
  indexEngine_ = nullptr;
  ReleaseLingering(keyFieldsSource_.get());
}

namespace {

// Puts a new path of `engine` (physical order without) on the record of
// `buffer` and `refNr`; false when that fails or, with an index, the
// refreshed path is no longer on the record.
bool PlacePath(TzkBaseIndexEngine* engine, TzkBaseIndexPath& path, const void* buffer, int64_t refNr,
               TzkBaseTransaction* transaction) {
  if (path.SetToRecord(buffer, refNr) != 0) return false;
  if (!engine) return path.IsOnRecord();
  if (!path.KeyValid()) return false;
  engine->RefreshPath(transaction, path);
  return path.IsOnRecord() && path.RefNr() == refNr;
}

}  // namespace

void TzkServerTableCursor::ReplaceIndex(TzkBaseIndexEngine* engine, std::unique_ptr<TzkBaseIndexPath> path,
                                        bool keepRanges) noexcept {
  if (engine) engine->IndicesEngine().HoldIndexEngine(*engine);
  // After a change of the table's engines the old engine lingers (see
  // TzkKeyFieldsSource::LingeringEngine); an explicit switch lets it go.
  TzkBaseIndexEngine* lingering = nullptr;
  const bool changed = indexEngine_ && indexEngine_->IndicesEngine().IsIndexEngineRetired(*indexEngine_);
  if (changed) lingering = std::exchange(indexEngine_, nullptr);
  DetachIndexEngine();
  if (lingering && keyFieldsSource_) keyFieldsSource_->LingeringEngine() = lingering;
  else if (lingering) lingering->IndicesEngine().ReleaseIndexEngine(*lingering);
  indexEngine_ = engine;
  path_ = std::move(path);
  const size_t keyLength = engine ? static_cast<size_t>(engine->KeyEngine().GetKeyLength()) : 0;
  searchKey_.assign(keyLength, 0);
  if (!keepRanges) {
    rangeStart_ = TzkCursorRange{};
    rangeEnd_ = TzkCursorRange{};
  }
  TzkBaseIndicesEngine* indices = Table().IndicesEngine();
  indexEngineChanges_ = indices ? indices->GetEngineListChangeCount() : 0;
}

TzkErrorCode TzkServerTableCursor::InternalSwitchToIndex(std::string_view indexName, int32_t indexNumber,
                                                         bool keepPosition) {
  TzkBaseIndicesEngine* indices = Table().IndicesEngine();
  int32_t number = indexNumber;
  if (indices) {
    if (!indexName.empty()) {
      TzkBaseIndexEngine* named = indices->FindIndexEngine(indexName);
      if (!named) return zkErrIndexNotFound;
      number = named->GetIndexId();
    }
    if (number < -1 || number >= indices->GetIndexEngineCount()) return zkErrIndexNotFound;
  } else {
    if (!indexName.empty() || (number != -1 && number != 0)) return zkErrIndexNotFound;
    number = -1;
  }
  TzkBaseIndexEngine* engine = number >= 0 ? indices->GetIndexEngine(number) : nullptr;
  // From physical order to physical order without keeping the position
  // (a parked cursor handed out again): the path, of no index, is set back
  // in place below instead of a new one made.
  std::unique_ptr<TzkBaseIndexPath> path;
  if (!engine && !keepPosition && !indexEngine_ && path_ && !path_->IndexEngine())
    path = std::move(path_);
  else
    path = engine ? engine->CreatePath() : TzkBaseIndexPath::CreateEmpty();
  if (keepPosition) {
    if (!path_ || !path_->IsOnRecord()) return zkErrNoCurrentRecord;
    const int64_t refNr = path_->RefNr();
    TzkCursorTableAccess access(*this, false, false);
    if (access.Code() != 0) return zkErrNoCurrentRecord;
    try {
      Table().RecordEngine()->Read(StorageTransaction(), RecordBuffer(), refNr);
      if (!PlacePath(engine, *path, RecordBuffer(), refNr, StorageTransaction())) return zkErrNoCurrentRecord;
    } catch (const std::exception&) {
      return zkErrNoCurrentRecord;
    }
  } else {
    path->SetToBOF();
  }
  // Key filters read the keys of the index in use: a switch turns them off.
  static_cast<void>(KeyFilters().DeactivateFilter(0));  // 10050 only when there are none
  ReplaceIndex(engine, std::move(path), false);
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalGetIndexNumber(int32_t& number) {
  number = indexEngine_ ? indexEngine_->GetIndexId() : -1;
  return 0;
}

void TzkServerTableCursor::RefetchIndexEngine() {
  TzkBaseIndicesEngine* indices = Table().IndicesEngine();
  const uint64_t changes = indices ? indices->GetEngineListChangeCount() : 0;
  // Sorting moved records between references: a reference held names
  // another record now, so the cursor starts before the first record.
  const uint64_t rewrites = Table().Root().RecordRewriteCount();
  const bool rewritten = rewrites != recordRewrites_;
  recordRewrites_ = rewrites;
  // A rollback that takes back the change which made the table's indices
  // engine replaces that engine (or drops it): the new one's count may
  // equal the old one's, so the cursor's index engine belonging to another
  // indices engine is a change too (it reads an index whose files went).
  const bool otherIndices = indexEngine_ && &indexEngine_->IndicesEngine() != indices;
  if (changes == indexEngineChanges_ && !otherIndices) {
    if (rewritten) path_->SetToBOF();
    return;
  }
  const bool hadIndex = indexEngine_ != nullptr;
  const std::string name = hadIndex ? indexEngine_->GetIndexName() : std::string();
  const int32_t oldKeyLength = hadIndex ? indexEngine_->KeyEngine().GetKeyLength() : 0;
  const int64_t refNr =
      !rewritten && path_ && (path_->IsOnRecord() || path_->IsOnCrack()) ? path_->RefNr() : 0;
  TzkBaseIndexEngine* engine = hadIndex && indices ? indices->FindIndexEngine(name) : nullptr;
  std::unique_ptr<TzkBaseIndexPath> path = engine ? engine->CreatePath() : TzkBaseIndexPath::CreateEmpty();
  bool placed = false;
  if (refNr != 0) {
    try {
      Table().RecordEngine()->Read(StorageTransaction(), RecordBuffer(), refNr);
      placed = PlacePath(engine, *path, RecordBuffer(), refNr, StorageTransaction());
    } catch (const std::exception&) {
      placed = false;
    }
  }
  if (!placed) path->SetToBOF();
  const bool keepRanges = engine && engine->KeyEngine().GetKeyLength() == oldKeyLength;
  if (!engine) static_cast<void>(KeyFilters().DeactivateFilter(0));  // 10050 only when there are none
  ReplaceIndex(engine, std::move(path), keepRanges);
}

// ---- Keys ---------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalSetToKey(int32_t searchMode, int32_t fieldCount, const void* keyOrRecord,
                                                    bool isKey, int32_t partialLength) {
  if (!indexEngine_) return zkErrNoAssociatedIndex;
  if (searchMode < zkFindFirstEqual || searchMode > zkFindLastBelow || !keyOrRecord) return zkErrInvalidParameter;
  const TzkBaseKeyEngine& keys = indexEngine_->KeyEngine();
  searchKey_.resize(static_cast<size_t>(keys.GetKeyLength()));
  if (const TzkErrorCode code = MakeKey(keys, keyOrRecord, isKey, searchKey_.data())) return code;
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  const uint8_t mode = static_cast<uint8_t>(searchMode);
  const bool backwards = mode >= zkFindLastEqual;
  const bool found = indexEngine_->FindKey(StorageTransaction(), searchKey_.data(), KeyFilters().Get(), mode, *path_,
                                           0, fieldCount, partialLength);
  if (!found) {
    if (backwards)
      path_->SetToBOF();
    else
      path_->SetToEOF();
    return mode == zkFindFirstEqual || mode == zkFindLastEqual ? zkErrRecordNotFound : 0;
  }
  ApplyRangeToPath(*this, *path_);
  if (path_->IsOnRecord()) {
    if (backwards)
      path_->SetToCrackAfter();
    else
      path_->SetToCrackBefore();
    return 0;
  }
  return mode == zkFindFirstEqual || mode == zkFindLastEqual ? zkErrRecordNotFound : 0;
}

TzkErrorCode TzkServerTableCursor::InternalFindRecordByKey(int32_t fieldCount, int32_t partialLength,
                                                           bool fromStart, bool forward, void* record,
                                                           const void* keyOrRecord, bool isKey) {
  if (!indexEngine_) return zkErrNoAssociatedIndex;
  if (!keyOrRecord) return zkErrInvalidParameter;
  const TzkBaseKeyEngine& keys = indexEngine_->KeyEngine();
  searchKey_.resize(static_cast<size_t>(keys.GetKeyLength()));
  if (const TzkErrorCode code = MakeKey(keys, keyOrRecord, isKey, searchKey_.data())) return code;
  const bool recordFilter = HasActiveRecordFilter();
  void* buffer = record;
  if (recordFilter) {
    if (!buffer) buffer = RecordBuffer();
    StartFilterDeadline();
  }
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  TzkBaseTransaction* transaction = StorageTransaction();
  const TzkBaseFilterEngine* keyFilter = KeyFilters().Get();
  bool first = true;
  TzkErrorCode code = 0;
  for (;;) {
    bool hit;
    if (first && fromStart) {
      hit = indexEngine_->FindKey(transaction, searchKey_.data(), keyFilter,
                                  forward ? zkFindFirstEqual : zkFindLastEqual, *path_, 0, fieldCount,
                                  partialLength) &&
            path_->IsOnRecord();
    } else {
      hit = (forward ? indexEngine_->NextKey(transaction, *path_, keyFilter)
                     : indexEngine_->PriorKey(transaction, *path_, keyFilter)) &&
            path_->IsOnRecord() && path_->KeyValid() &&
            keys.CompareKeys(path_->Key(), searchKey_.data(), fieldCount, partialLength) == 0;
    }
    first = false;
    if (hit && CheckRange(path_->Key()) != 0) hit = false;
    if (!hit) {
      if (forward)
        path_->SetToEOF();
      else
        path_->SetToBOF();
      return zkErrRecordNotFound;
    }
    if (buffer) Table().RecordEngine()->Read(transaction, buffer, path_->RefNr());
    const TzkNotifyArg args[] = {TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(buffer), TzkNotifyArg::Int(path_->RefNr())};
    code = NotifyExtenders(32, false, 2, args);
    if (code != 0) return code;
    if (!recordFilter || RecordFilters().Match(buffer)) return 0;
    if (FilterTimedOut(code)) return code;
  }
}

// ---- Ranges -------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalResetRange() {
  rangeStart_.active = false;
  rangeEnd_.active = false;
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalSetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) {
  if (!indexEngine_) return zkErrNoAssociatedIndex;
  const TzkBaseKeyEngine& keys = indexEngine_->KeyEngine();
  auto setBound = [&](const TzkCursorRangeBound& given, TzkCursorRange& range) -> TzkErrorCode {
    range.active = false;
    if (!given.keyOrRecord) return 0;
    range.key.resize(static_cast<size_t>(keys.GetKeyLength()));
    if (const TzkErrorCode code = MakeKey(keys, given.keyOrRecord, given.isKey, range.key.data())) return code;
    range.fieldCount = given.fieldCount;
    range.partialLength = given.partialLength;
    range.exclusive = !given.inclusive;
    range.active = true;
    return 0;
  };
  TzkErrorCode code = setBound(start, rangeStart_);
  if (code == 0 && rangeStart_.active && end.keyOrRecord == start.keyOrRecord && end.isKey == start.isKey) {
    // Both ends from one record or key (an equality range): its key once.
    rangeEnd_.key = rangeStart_.key;
    rangeEnd_.fieldCount = end.fieldCount;
    rangeEnd_.partialLength = end.partialLength;
    rangeEnd_.exclusive = !end.inclusive;
    rangeEnd_.active = true;
  } else if (code == 0) {
    code = setBound(end, rangeEnd_);
  }
  if (code != 0) {
    static_cast<void>(InternalResetRange());  // always 0
    return code;
  }
  path_->SetToBOF();
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalCompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result,
                                                       const void* second, bool secondIsKey, const void* first,
                                                       bool firstIsKey) {
  if (!indexEngine_) return zkErrNoAssociatedIndex;
  if (!first || !second) return zkErrInvalidParameter;
  const TzkBaseKeyEngine& keys = indexEngine_->KeyEngine();
  TzkKeyBuffer key1(keys);
  TzkKeyBuffer key2(keys);
  if (const TzkErrorCode code = MakeKey(keys, first, firstIsKey, key1.Get())) return code;
  if (const TzkErrorCode code = MakeKey(keys, second, secondIsKey, key2.Get())) return code;
  result = keys.CompareKeys(key1.Get(), key2.Get(), fieldCount, partialLength);
  return 0;
}

// ---- Bookmarks ----------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::GetBookmarkSize(int32_t& size) {
  size = path_->GetBookmarkSize();
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalGetBookmark(void* buffer, int32_t size) {
  if (!buffer || size < path_->GetBookmarkSize()) return zkErrInvalidParameter;
  return path_->GetBookmark(buffer, size);
}

TzkErrorCode TzkServerTableCursor::InternalCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                                            int32_t& result, int32_t size) {
  if (!bookmark1 || !bookmark2) return zkErrInvalidParameter;
  return path_->CompareBookmarks(bookmark1, bookmark2, result, size);
}

TzkErrorCode TzkServerTableCursor::InternalSetToBookmark(const void* bookmark, int32_t size) {
  if (!bookmark) return zkErrInvalidParameter;
  if (const TzkErrorCode code = path_->SetToBookmark(bookmark, size)) return code;
  ApplyRangeToPath(*this, *path_);
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalBookmarkToVariant(const void* bookmark, int32_t size, TzkVariant& value) {
  if (!bookmark) return zkErrInvalidParameter;
  return path_->GetBookmarkValue(bookmark, size, value);
}

// ---- Record numbers -----------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalGetRecNo(int32_t& number, bool fromEnd) {
  number = 0;
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  const TzkBaseFilterEngine* recordFilter = HasActiveRecordFilter() ? RecordFilters().Get() : nullptr;
  if (indexEngine_) {
    const TzkRangeBound start = IndexRangeBound(rangeStart_);
    const TzkRangeBound end = IndexRangeBound(rangeEnd_);
    int64_t n = 0;
    const TzkErrorCode code = indexEngine_->GetRecNo(StorageTransaction(), *path_, fromEnd, n, KeyFilters().Get(),
                                                     recordFilter, start.Present ? &start : nullptr,
                                                     end.Present ? &end : nullptr);
    if (code == 0) number = static_cast<int32_t>(n);
    return code;
  }
  if (!path_->IsOnRecord()) return path_->GetRecordStatus() == 0 ? zkErrNoCurrentRecord : path_->GetRecordStatus();
  return Table().RecordEngine()->GetRecNo(StorageTransaction(), recordFilter, fromEnd, number, path_->RefNr());
}

TzkErrorCode TzkServerTableCursor::InternalSetRecNo(int32_t number, bool fromEnd) {
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  const TzkBaseFilterEngine* recordFilter = HasActiveRecordFilter() ? RecordFilters().Get() : nullptr;
  if (indexEngine_) {
    const TzkRangeBound start = IndexRangeBound(rangeStart_);
    const TzkRangeBound end = IndexRangeBound(rangeEnd_);
    return indexEngine_->SetRecNo(StorageTransaction(), number, fromEnd, KeyFilters().Get(), recordFilter,
                                  start.Present ? &start : nullptr, end.Present ? &end : nullptr, *path_);
  }
  if (number < 1) {
    path_->SetToBOF();
    return zkErrBeginOfTable;
  }
  int64_t refNr = 0;
  TzkErrorCode code = Table().RecordEngine()->FindRecNo(StorageTransaction(), static_cast<uint32_t>(number), fromEnd,
                                                        recordFilter, refNr);
  // Counting from the end, a number past the records lies before the first
  // (as the index engines answer).
  if (code == zkErrEndOfTable && fromEnd) code = zkErrBeginOfTable;
  if (code == 0) {
    path_->Reset();
    path_->SetRefNr(refNr);
    path_->SetPosition(zkPathOnRecord);
  } else if (code == zkErrBeginOfTable) {
    path_->SetToBOF();
  } else if (code == zkErrEndOfTable) {
    path_->SetToEOF();
  }
  return code;
}

// ---- Index changes ------------------------------------------------------------------

namespace {

// The implicit level of an index change: started always, rolled back
// unless committed (the parked message of the failure kept).
class TzkIndexChangeLevel {
 public:
  explicit TzkIndexChangeLevel(TzkServerTransContext& context) : context_(context) {}
  ~TzkIndexChangeLevel() {
    if (started_ && !ended_) {
      TzkErrorCode parkedCode = 0;
      std::string parked;
      EzkBaseException::GetParkedError(parkedCode, parked);
      static_cast<void>(context_.InternalRollback());  // the change's own code is the one reported
      EzkBaseException::SetParkedError(parkedCode, parked);
    }
  }
  TzkErrorCode Start() {
    const TzkErrorCode code = context_.InternalStartTransaction(false, false, true, false);
    started_ = code == 0;
    return code;
  }
  TzkErrorCode Commit() {
    TzkServerTransaction* transaction = context_.Transaction();
    TzkBaseTransactionLevel* level = transaction ? transaction->CurrentLevel() : nullptr;
    const TzkErrorCode code = context_.InternalCommit();
    ended_ = code == 0 || !context_.Transaction() || context_.Transaction()->CurrentLevel() != level;
    return code;
  }
  // Rolls back now (before the dictionary is restored).
  void Rollback() noexcept {
    if (!started_ || ended_) return;
    ended_ = true;
    static_cast<void>(context_.InternalRollback());  // a failed rollback frees the level by force
  }

 private:
  TzkServerTransContext& context_;
  bool started_ = false;
  bool ended_ = false;
};

// An index change inside a user transaction: the table is marked, so that
// the rollback of a level puts its dictionary and engines back as well
// (the rollback itself restores only the files).
bool InsideUserTransactionOf(TzkServerTransContext& context) noexcept { return context.Transaction() != nullptr; }

// Adds the keys of every record (physical order) through `builder`.
TzkErrorCode FillIndex(TzkBaseRecordEngine& records, TzkBaseBulkBuilder& builder, TzkBaseTransaction& transaction,
                       int32_t recordLength) {
  std::vector<uint8_t> record(static_cast<size_t>(recordLength));
  TzkRefNr refNr = 0;
  TzkRefNr start = 0;
  for (;;) {
    records.NextRefNr(&transaction, refNr, record.data(), start);
    if (refNr == 0) break;
    if (const TzkErrorCode code = builder.AddRecord(refNr, record.data(), transaction)) return code;
    start = refNr;
  }
  return builder.Finish();
}

}  // namespace

TzkErrorCode TzkServerTableCursor::AddIndex(TzkIndexDescriptor* index, bool makeDefault) {
  if (!index) return IndexesFail(zkErrInvalidParameter);
  if (const TzkErrorCode code = CheckWritable()) return code;
  TzkServerRootTable& root = Table().Root();
  if (&Table() != &root) return IndexesFail(zkErrNotSupported);
  TzkServerDataDict& dictionary = root.Dictionary();
  if (dictionary.GetVersion() < 3) return IndexesFail(zkErrHigherTableLevel);
  // The index engine and the table's descriptor (its fields and files,
  // a constraint name it already has) must both accept the descriptor.
  try {
    TzkBaseIndexEngine::CheckIndexDescriptor(*index);
    if (!dictionary.CanAccept(*index)) return IndexesFail(zkErrInvalidIndexDescriptor);
  } catch (const std::exception&) {
    return IndexesFail(zkErrInvalidIndexDescriptor);
  }
  const TzkMainIndicesDescriptor* existing = dictionary.GetIndicesDescriptor();
  if (existing && existing->GetIndexNumber(index->GetName()) >= 0) return IndexesFail(zkErrIndexExists);
  // A private result table's rows become committed ones first: the index
  // change is undone by the database's transaction on a failure.
  try {
    root.EndPrivate();
  } catch (...) {
    return HandleCurrentException();
  }
  if (InsideUserTransactionOf(TransContext())) root.MarkIndexChangesInTransaction();
  if (existing && existing->GetIndexCount() >= zkMaxIndexesPerTable) return IndexesFail(zkErrTooManyIndexes);

  TzkIndexChangeLevel level(TransContext());
  if (const TzkErrorCode code = level.Start()) return code;
  TzkCursorTableAccess access(*this, true, false);
  if (access.Code() != 0) return access.Code();
  TzkServerTransaction& transaction = *CurrentTransaction();

  const bool hadIndices = existing != nullptr;
  const int32_t oldDefault = hadIndices ? existing->GetDefaultIndex() : -1;
  int32_t number = -1;
  bool dictionaryChanged = false;
  // The dictionary back as it was (the rollback restores the files).
  auto restoreDictionary = [&]() noexcept {
    if (!dictionaryChanged) return;
    try {
      dictionary.MakeWritable();
      if (TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor()) {
        if (number >= 0 && number < indices->GetIndexCount()) indices->RemoveIndex(number);
        if (!hadIndices)
          dictionary.RemoveIndicesDescriptor();
        else if (oldDefault >= 0)
          indices->SetDefaultIndex(oldDefault);
      }
      dictionary.MakeReadOnly();
      root.UpdateFilesDictionaryId();
    } catch (...) {
      zkAssertReport(false, "The dictionary could not be restored after a failed index change");
    }
  };

  TzkErrorCode code = 0;
  std::unique_ptr<TzkBaseIndicesEngine> createdEngine;
  try {
    TzkPortalWriteGuard write(root.Portal());
    root.KeepDictionaryAsMade();
    dictionaryChanged = true;
    dictionary.MakeWritable();
    TzkMainIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
    TzkIndexDescriptor* added = indices->AddIndexCopy(*index);
    number = added->GetNumber();
    if (makeDefault) indices->SetDefaultIndex(number);
    dictionary.MakeReadOnly();
    root.UpdateFilesDictionaryId();
    TzkDictionaryTableFile file(*root.StreamEngine(), &transaction);
    dictionary.WriteToFile(file);

    TzkBaseRecordEngine& records = *Table().RecordEngine();
    if (TzkBaseIndicesEngine* engine = Table().IndicesEngine()) {
      engine->AddIndex(transaction, number);
      std::unique_ptr<TzkBaseBulkBuilder> builder = engine->GetIndexEngine(number)->CreateBulkBuilder(transaction);
      code = FillIndex(records, *builder, transaction, Table().RecordLength());
    } else {
      // The file may keep the section of indexes dropped earlier.
      createdEngine = TzkBaseIndicesEngine::CreateForDictionary(*Table().TableDescriptor(), Table().Accesses(),
                                                                true, &transaction, &records);
      std::unique_ptr<TzkBaseBulkBuilder> builder = createdEngine->CreateBulkBuilder(transaction);
      if (builder) code = FillIndex(records, *builder, transaction, Table().RecordLength());
      if (code == 0) Table().ReplaceIndicesEngine(std::move(createdEngine));
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) code = level.Commit();
  if (code != 0) {
    TzkErrorCode parkedCode = 0;
    std::string parked;
    EzkBaseException::GetParkedError(parkedCode, parked);
    level.Rollback();
    {
      TzkPortalWriteGuard write(root.Portal());
      restoreDictionary();
      createdEngine.reset();
      if (!hadIndices) {
        // The table goes back to having no indices engine.
        Table().ReplaceIndicesEngine(nullptr).reset();
      } else if (TzkBaseIndicesEngine* engine = Table().IndicesEngine()) {
        try {
          engine->RecreateIndexEngines(nullptr);
        } catch (...) {
          zkAssertReport(false, "The index engines could not be remade after a failed index change");
        }
      }
    }
    EzkBaseException::SetParkedError(parkedCode, parked);
    return code;
  }
  return 0;
}

TzkErrorCode TzkServerTableCursor::DropIndex(int32_t indexNumber, std::string_view indexName) {
  if (const TzkErrorCode code = CheckWritable()) return code;
  TzkServerRootTable& root = Table().Root();
  if (&Table() != &root) return IndexesFail(zkErrNotSupported);
  TzkServerDataDict& dictionary = root.Dictionary();
  const TzkMainIndicesDescriptor* existing = dictionary.GetIndicesDescriptor();
  int32_t number = indexNumber;
  if (!indexName.empty()) number = existing ? existing->GetIndexNumber(indexName) : -1;
  if (dictionary.GetVersion() < 3) return IndexesFail(zkErrHigherTableLevel);
  if (!existing) return IndexesFail(zkErrNotIndexed);
  if (number < 0 || number >= existing->GetIndexCount()) return IndexesFail(zkErrIndexNotFound);
  // Other cursors would lose their index under them: the table must be
  // this cursor's alone (cursors that only wait for a next user go).
  if (Table().CursorCount() > 1) {
    if (TzkServerFolder* folder = root.Folder()) {
      TzkPadlockGuard tables(folder->TableLock());
      root.AskWaitingCursorsToClose();
    }
  }
  if (Table().CursorCount() > 1) return IndexesFail(zkErrTableOpen);
  try {
    root.EndPrivate();  // as AddIndex
  } catch (...) {
    return HandleCurrentException();
  }
  if (InsideUserTransactionOf(TransContext())) root.MarkIndexChangesInTransaction();

  TzkIndexChangeLevel level(TransContext());
  if (const TzkErrorCode code = level.Start()) return code;
  TzkCursorTableAccess access(*this, true, false);
  if (access.Code() != 0) return access.Code();
  TzkServerTransaction& transaction = *CurrentTransaction();
  if (const TzkErrorCode code = InternalSwitchToIndex({}, -1, false)) return code;

  // What a failure must put back: the index (with its ID, the owner of its
  // blocks), the indices descriptor's ID and the default index.
  TzkDataDictionary saved;
  saved.Assign(&dictionary);
  const int32_t indicesId = existing->GetID();
  const int32_t indexId = existing->GetIndex(number)->GetID();
  const int32_t oldDefault = existing->GetDefaultIndex();
  bool dictionaryChanged = false;
  TzkErrorCode code = 0;
  try {
    TzkPortalWriteGuard write(root.Portal());
    root.KeepDictionaryAsMade();
    dictionaryChanged = true;
    dictionary.MakeWritable();
    TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
    indices->RemoveIndex(number);
    if (TzkBaseIndicesEngine* engine = Table().IndicesEngine()) engine->DropIndex(transaction, number);
    if (indices->GetIndexCount() == 0 && !Table().FulltextEngine()) {
      // The engine goes first: it refers to the descriptor.
      Table().ReplaceIndicesEngine(nullptr).reset();
      dictionary.RemoveIndicesDescriptor();
    }
    dictionary.MakeReadOnly();
    root.UpdateFilesDictionaryId();
    TzkDictionaryTableFile file(*root.StreamEngine(), &transaction);
    dictionary.WriteToFile(file);
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) code = level.Commit();
  if (code != 0) {
    TzkErrorCode parkedCode = 0;
    std::string parked;
    EzkBaseException::GetParkedError(parkedCode, parked);
    level.Rollback();
    if (dictionaryChanged) {
      TzkPortalWriteGuard write(root.Portal());
      try {
        dictionary.MakeWritable();
        TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
        if (!indices) {
          indices = dictionary.AddIndicesDescriptor();
          indices->SetID(indicesId);
        }
        if (indices->GetIndexCount() < saved.GetIndicesDescriptor()->GetIndexCount()) {
          // Back at its place: the index numbers are the engines' ids.
          TzkIndexDescriptor* back = indices->AddIndexCopy(*saved.GetIndicesDescriptor()->GetIndex(number));
          back->SetID(indexId);
          indices->MoveIndex(back->GetNumber(), number);
        }
        indices->SetDefaultIndex(oldDefault);
        dictionary.MakeReadOnly();
        root.UpdateFilesDictionaryId();
        if (TzkBaseIndicesEngine* engine = Table().IndicesEngine())
          engine->RecreateIndexEngines(nullptr);
        else
          Table().ReplaceIndicesEngine(TzkBaseIndicesEngine::CreateForDictionary(
              *Table().TableDescriptor(), Table().Accesses(), true, nullptr, Table().RecordEngine()));
      } catch (...) {
        zkAssertReport(false, "The dictionary could not be restored after a failed index drop");
      }
    }
    EzkBaseException::SetParkedError(parkedCode, parked);
    return code;
  }
  if (Table().IndicesEngine()) return InternalSwitchToIndex({}, 0, false);
  return 0;
}

void zkRestoreIndexesAfterRollback(TzkServerRootTable& table, TzkBaseTransaction& transaction) noexcept {
  try {
    if (!table.StreamEngine()) return;
    TzkServerDataDict stored;
    table.ReadStoredDictionary(stored, &transaction);
    TzkServerDataDict& dictionary = table.Dictionary();
    const TzkMainIndicesDescriptor* want = stored.GetIndicesDescriptor();
    const TzkMainIndicesDescriptor* have = dictionary.GetIndicesDescriptor();
    auto sameIndexes = [&]() {
      if (!want || !have) return !want && !have;
      if (want->GetID() != have->GetID() || want->GetIndexCount() != have->GetIndexCount() ||
          want->GetDefaultIndex() != have->GetDefaultIndex())
        return false;
      for (int32_t i = 0; i < want->GetIndexCount(); ++i)
        if (want->GetIndex(i)->GetID() != have->GetIndex(i)->GetID()) return false;
      return true;
    };
    if (sameIndexes()) return;
    TzkPortalWriteGuard write(table.Portal());
    dictionary.MakeWritable();
    if (!want) {
      table.KeepDroppedIndicesEngine(table.ReplaceIndicesEngine(nullptr));
      dictionary.RemoveIndicesDescriptor();
    } else {
      TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
      const bool created = !indices;
      if (created) {
        indices = dictionary.AddIndicesDescriptor();
        indices->SetID(want->GetID());
      }
      // Indexes added since: gone again (they were appended).
      for (int32_t i = indices->GetIndexCount() - 1; i >= 0; --i) {
        const int32_t id = indices->GetIndex(i)->GetID();
        bool kept = false;
        for (int32_t j = 0; j < want->GetIndexCount() && !kept; ++j) kept = want->GetIndex(j)->GetID() == id;
        if (!kept) indices->RemoveIndex(i);
      }
      // Indexes dropped since come back, and every index takes the place
      // "DICT" gives it (the index numbers are the engines' ids).
      for (int32_t j = 0; j < want->GetIndexCount(); ++j) {
        const int32_t id = want->GetIndex(j)->GetID();
        int32_t at = -1;
        for (int32_t k = j; k < indices->GetIndexCount() && at < 0; ++k)
          if (indices->GetIndex(k)->GetID() == id) at = k;
        if (at < 0) {
          TzkIndexDescriptor* back = indices->AddIndexCopy(*want->GetIndex(j));
          back->SetID(id);
          at = back->GetNumber();
        }
        indices->MoveIndex(at, j);
      }
      indices->SetDefaultIndex(want->GetDefaultIndex());
      if (created && !table.IndicesEngine()) {
        dictionary.MakeReadOnly();
        table.ReplaceIndicesEngine(TzkBaseIndicesEngine::CreateForDictionary(
            *table.TableDescriptor(), table.Accesses(), true, nullptr, table.RecordEngine()));
      }
    }
    dictionary.MakeReadOnly();
    table.UpdateFilesDictionaryId();
    if (TzkBaseIndicesEngine* engine = table.IndicesEngine()) engine->RecreateIndexEngines(&transaction);
  } catch (...) {
    zkAssertReport(false, "The indexes could not be put back after a rollback");
  }
}

// ---- Record sort --------------------------------------------------------------------

namespace {

// A run of the sort: a temporary table of the sorting cursor's database
// with the table's fields and no indexes, written and read through a
// cursor of its own.
class TzkCursorSortRun final : public TzkSortRun {
 public:
  explicit TzkCursorSortRun(TzkServerObjectPtr<TzkServerTableCursor> cursor) : cursor_(std::move(cursor)) {}
  TzkErrorCode Insert(const void* record) override {
    buffer_.assign(static_cast<const uint8_t*>(record),
                   static_cast<const uint8_t*>(record) + cursor_->RecordLength());
    return cursor_->InternalInsert(false, 0, buffer_.data());
  }
  TzkErrorCode SetToBegin() override { return cursor_->InternalSetToBegin(); }
  TzkErrorCode Next(void* record) override { return cursor_->InternalNext(false, record); }

 private:
  TzkServerObjectPtr<TzkServerTableCursor> cursor_;
  std::vector<uint8_t> buffer_;
};

class TzkCursorSortRunStore final : public IzkSortRunStore {
 public:
  TzkCursorSortRunStore(TzkServerDatabase& database, const TzkDataDictionary& table) : database_(database) {
    dictionary_.Assign(&table);
    dictionary_.RemoveIndicesDescriptor();
  }
  TzkErrorCode CreateRun(uint32_t timeout, std::unique_ptr<TzkSortRun>& run) override {
    run = std::make_unique<TzkCursorSortRun>(TzkServerTableCursor::CreateTemporary(database_, timeout, dictionary_));
    return 0;
  }

 private:
  TzkServerDatabase& database_;
  TzkDataDictionary dictionary_;
};

struct TzkRewriteState {
  TzkBaseSortEngine* engine;
  TzkErrorCode code = 0;
  int64_t visited = 0;
};

TzkErrorCode RewriteNext(void* userData, void* record) {
  auto& state = *static_cast<TzkRewriteState*>(userData);
  ++state.visited;
  state.code = state.engine->GetNext(record);
  // Fewer sorted records than stored ones: 15520 below.
  return state.code == zkErrEndOfTable ? zkErrZeroCodedException : state.code;
}

// Record engines of variable-length records cannot hand out their records
// for change in place (12289 before the first visit). Their records keep
// their RefNrs when updated, so the sorted records go to the RefNrs in
// physical order one update at a time instead.
void RewriteByUpdates(TzkBaseRecordEngine& records, TzkBaseTransaction& transaction, TzkRewriteState& state) {
  std::vector<uint8_t> record(records.GetRecordLength());
  TzkRefNr refNr = 0;
  for (TzkRefNr start = 0;; start = refNr) {
    records.NextRefNr(&transaction, refNr, nullptr, start);
    if (refNr == 0) return;
    zkCheckError(RewriteNext(&state, record.data()));
    records.Update(transaction, record.data(), nullptr, refNr);
  }
}

}  // namespace

TzkErrorCode TzkServerTableCursor::SortRecords(const TzkIndexDescriptor& sortIndex) {
  if (indexEngine_) return IndexesFail(zkErrInvalidParameter);
  if (const TzkErrorCode code = CheckWritable()) return code;
  TzkServerRootTable& root = Table().Root();
  auto* database = dynamic_cast<TzkServerDatabase*>(GetDatabase());
  if (!database || &Table() != &root) return IndexesFail(zkErrNotSupported);
  TzkBaseIndicesEngine* indices = Table().IndicesEngine();
  if (indices)
    for (int32_t i = 0; i < indices->GetIndexEngineCount(); ++i)
      if (!indices->GetIndexEngine(i)->CanRebuild()) return IndexesFail(zkErrNotSupported);
  TzkBaseRecordEngine& records = *Table().RecordEngine();
  try {
    root.EndPrivate();  // as AddIndex: the rewrite is undone by the database's transaction
    TzkCursorSortRunStore store(*database, root.Dictionary());
    std::unique_ptr<TzkBaseSortEngine> engine = zkCreateSortEngine(store, sortIndex, *Table().TableDescriptor());
    {
      TzkIndexChangeLevel level(TransContext());
      if (const TzkErrorCode code = level.Start()) return code;
      TzkCursorTableAccess access(*this, false, false);
      if (access.Code() != 0) return access.Code();
      std::vector<uint8_t> record(static_cast<size_t>(Table().RecordLength()));
      TzkRefNr refNr = 0;
      for (TzkRefNr start = 0;; start = refNr) {
        records.NextRefNr(CurrentTransaction(), refNr, record.data(), start);
        if (refNr == 0) break;
        zkCheckError(engine->Add(record.data()));
      }
      if (const TzkErrorCode code = level.Commit()) return code;
    }
    TzkIndexChangeLevel level(TransContext());
    if (const TzkErrorCode code = level.Start()) return code;
    TzkCursorTableAccess access(*this, true, false);
    if (access.Code() != 0) return access.Code();
    TzkServerTransaction& transaction = *CurrentTransaction();
    TzkRewriteState state{engine.get()};
    try {
      records.ForEachRecord(transaction, &RewriteNext, &state);
    } catch (const EzkBaseException& e) {
      if (e.GetErrorCode() != zkErrNotSupported || state.visited != 0) throw;
      RewriteByUpdates(records, transaction, state);
    }
    if (engine->GetNext(nullptr) != zkErrEndOfTable) return IndexesFail(zkErrZeroCodedException);
    if (indices) {
      // The keys still name the records' old contents: every index is
      // built again, and the engines remade so that other cursors start
      // afresh.
      TzkPortalWriteGuard write(root.Portal());
      for (int32_t i = 0; i < indices->GetIndexEngineCount(); ++i) indices->GetIndexEngine(i)->DropAll(transaction);
      if (std::unique_ptr<TzkBaseBulkBuilder> builder = indices->CreateBulkBuilder(transaction))
        zkCheckError(FillIndex(records, *builder, transaction, Table().RecordLength()));
      indices->RecreateIndexEngines(&transaction);
    }
    if (const TzkErrorCode code = level.Commit()) return code;
    // Counted after the commit; a rollback left every record where it was.
    root.CountRecordRewrite();
  } catch (...) {
    return HandleCurrentException();
  }
  recordRewrites_ = root.RecordRewriteCount();
  path_->SetToBOF();
  return 0;
}

// ---- Record iteration ---------------------------------------------------------------

namespace {

struct TzkIterateState {
  TzkServerTableCursor* cursor;
  void* data;
  TzkServerTableCursor::TzkRecordIterator visitor;
  TzkErrorCode code = 0;
};

uint8_t IterateRecord(void* userData, void* argument, const void* record, uint32_t slot, uint32_t block) {
  static_cast<void>(argument);
  auto& state = *static_cast<TzkIterateState*>(userData);
  const int64_t refNr = static_cast<int64_t>((static_cast<uint64_t>(block) << 32) | slot);
  state.code = state.visitor(state.data, *state.cursor, record, refNr);
  return state.code != 0 ? 1 : 0;
}

}  // namespace

TzkErrorCode TzkServerTableCursor::IterateRecords(bool forward, void* data, TzkRecordIterator visitor) {
  if (!visitor) return IndexesFail(zkErrInvalidParameter);
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  TzkIterateState state{this, data, visitor};
  const TzkBaseFilterEngine* recordFilter = HasActiveRecordFilter() ? RecordFilters().Get() : nullptr;
  TzkBaseTransaction* transaction = StorageTransaction();
  try {
    if (indexEngine_) {
      const TzkRangeBound start = IndexRangeBound(rangeStart_);
      const TzkRangeBound end = IndexRangeBound(rangeEnd_);
      TzkIndexIterateCallbacks callbacks;
      callbacks.Record = &IterateRecord;
      callbacks.RecordUserData = &state;
      void* buffer = RecordBuffer();
      if (forward)
        indexEngine_->IterateForward(transaction, *path_, KeyFilters().Get(), recordFilter,
                                     start.Present ? &start : nullptr, end.Present ? &end : nullptr, nullptr,
                                     callbacks, &buffer);
      else
        indexEngine_->IterateBackward(transaction, *path_, KeyFilters().Get(), recordFilter,
                                      start.Present ? &start : nullptr, end.Present ? &end : nullptr, nullptr,
                                      callbacks, &buffer);
    } else {
      path_->Reset();
      TzkRefNr refNr = 0;
      const void* record = nullptr;
      if (forward)
        Table().RecordEngine()->ScanForward(transaction, refNr, recordFilter, nullptr, &IterateRecord, &state,
                                            &record);
      else
        Table().RecordEngine()->ScanBackward(transaction, refNr, recordFilter, nullptr, &IterateRecord, &state,
                                             &record);
      if (refNr != 0) {
        path_->SetRefNr(refNr);
        path_->SetPosition(zkPathOnRecord);
      } else if (forward) {
        path_->SetToEOF();
      } else {
        path_->SetToBOF();
      }
    }
  } catch (...) {
    return HandleCurrentException();
  }
  return state.code;
}

// ---- Key iteration ------------------------------------------------------------------

namespace {

struct TzkKeyIterateState {
  void* data;
  TzkServerTableCursor::TzkKeyIterator visitor;
};

uint8_t IterateKey(void* userData, void* argument, const void* key, int64_t refNr) {
  static_cast<void>(argument);
  auto& state = *static_cast<TzkKeyIterateState*>(userData);
  return state.visitor(state.data, key, refNr) == zkKeyCallbackStop ? zkKeyCallbackStop : zkKeyCallbackGoOn;
}

}  // namespace

TzkErrorCode TzkServerTableCursor::IterateKeys(bool forward, void* data, TzkKeyIterator visitor) {
  if (!visitor) return IndexesFail(zkErrInvalidParameter);
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  if (!indexEngine_ || HasActiveRecordFilter()) return IndexesFail(zkErrNotSupported);
  TzkKeyIterateState state{data, visitor};
  TzkBaseTransaction* transaction = StorageTransaction();
  try {
    const TzkRangeBound start = IndexRangeBound(rangeStart_);
    const TzkRangeBound end = IndexRangeBound(rangeEnd_);
    TzkIndexIterateCallbacks callbacks;
    callbacks.Key = &IterateKey;
    callbacks.KeyUserData = &state;
    if (forward)
      indexEngine_->IterateForward(transaction, *path_, KeyFilters().Get(), nullptr, start.Present ? &start : nullptr,
                                   end.Present ? &end : nullptr, nullptr, callbacks, nullptr);
    else
      indexEngine_->IterateBackward(transaction, *path_, KeyFilters().Get(), nullptr, start.Present ? &start : nullptr,
                                    end.Present ? &end : nullptr, nullptr, callbacks, nullptr);
  } catch (...) {
    return HandleCurrentException();
  }
  return 0;
}

/*
 * Presents the records of one server cursor under a second field layout. Reads run on the source
 * into a private buffer and the handler translates the result; inserts and modifies take the
 * reverse path, after the mapping's own defaults and validations. Filters of the mapping reach the
 * source through an engine in the source's chain, which translates each candidate record before
 * asking them. The constructor settles the index first, then the table descriptor, the buffers and
 * at last the filter engine, as each step uses the ones before. Bookmarks are restamped between
 * the two index numbers, and Close takes the engine out before the handler goes.
 */
#include "zksrServerCursorMapping.h"

#include <cstring>
#include <utility>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdBookmarkHandling.h"
#include "zksdDefaultValues.h"
#include "zksdKeyEngineBase.h"
#include "zksdValidations.h"
#include "zksrServerTableCursor.h"

namespace {

// Parks the code through ParkError and passes on its result, so a refusing method can do both in
// one return statement.
TzkErrorCode MappingFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

// The mapping can write only where its source can: a read-only source gives a read-only mapping.
uint8_t OpenModeOf(const TzkServerBaseCursor& source) noexcept {
  return source.ReadOnly() ? zkOpenReadOnly : zkOpenReadWrite;
}

// Runs while the base class is being constructed, before the handler moves into its member, so the
// caller's pointer is still set. The result points into the handler's table descriptor, not into
// the unique_ptr, and therefore stays valid after the move for as long as the handler lives.
const TzkFieldsDescriptor* MappedFields(const std::unique_ptr<TzkBaseMappingHandler>& handler) {
  zkAssert(handler != nullptr && handler->GetTableDescriptor() != nullptr, "Mapping cursor needs a mapping handler");
  return &handler->Fields();
}

}  // namespace

// ---- Mapping handler ----------------------------------------------------------------------------

TzkBaseMappingHandler::TzkBaseMappingHandler(std::unique_ptr<TzkDataDictionary> dictionary,
                                             TzkBaseTableDescriptor* table)
    : dictionary_(std::move(dictionary)), table_(table ? table : dictionary_.get()) {
  // The member order in the class matters here: dictionary_ is declared before table_, so it
  // already holds the moved pointer when table_ falls back to dictionary_.get(). With the two
  // swapped, the fallback would read a member not yet constructed. The assertion catches the case
  // where neither a table nor a dictionary was given.
  zkAssert(table_ != nullptr, "Mapping handler needs a table descriptor");
}

TzkBaseMappingHandler::~TzkBaseMappingHandler() = default;

// Stores a plain pointer without ownership; the cursor sets it as the last step of its
// construction and clears it again in Close.
void TzkBaseMappingHandler::SetMappingCursor(TzkServerMappingCursor* cursor) { cursor_ = cursor; }

// ---- Mapping filter engine ----------------------------------------------------------------------

TzkMappingFilterEngine::TzkMappingFilterEngine(TzkServerMappingCursor& cursor, TzkFilterRoot& chain,
                                               IzkFieldsSource* sourceFields)
    : TzkBaseFilterEngine(nullptr, sourceFields), cursor_(cursor), chain_(&chain),
      mapped_(static_cast<size_t>(cursor.RecordLength())) {}

// Serves a single search: InternalFindRecord creates it on its stack frame, so the wrapped engine
// has to outlive only that call. It has a mapped_ buffer of its own and does not disturb the
// record that the permanent engine in the source's chain has translated.
TzkMappingFilterEngine::TzkMappingFilterEngine(TzkServerMappingCursor& cursor, const TzkBaseFilterEngine& engine,
                                               IzkFieldsSource* sourceFields)
    : TzkBaseFilterEngine(nullptr, sourceFields), cursor_(cursor), engine_(&engine),
      mapped_(static_cast<size_t>(cursor.RecordLength())) {}

TzkMappingFilterEngine::~TzkMappingFilterEngine() = default;

// Each constructor sets just one of chain_ and engine_ and leaves the other null, so the first
// test picks the target. The state is asked anew on each call, which lets filters added to the
// mapping later take effect without touching the source's chain.
bool TzkMappingFilterEngine::GetActive() const {
  if (chain_) return chain_->HasActiveFilter();
  return engine_ && engine_->GetActive();
}

// The activity follows the target; switching the source's filters leaves
// the mapping's own alone.
void TzkMappingFilterEngine::SetActive(bool) {}

bool TzkMappingFilterEngine::HasActiveFilter() const { return GetActive(); }

bool TzkMappingFilterEngine::HasInactiveFilter() const {
  if (chain_) return chain_->HasInactiveFilter();
  return engine_ && engine_->HasInactiveFilter();
}

std::unique_ptr<TzkBaseFilterEngine> TzkMappingFilterEngine::Clone(IzkFieldsSource*) const { return nullptr; }

std::unique_ptr<TzkBaseFilterDescriptor> TzkMappingFilterEngine::CreateDescriptor() const {
  throw EzkMappingFilterEngine(zkErrNotSupported, zkStdTextPlaceholder);
}

// Receives a record in the source's layout and translates it into mapped_ before the target sees
// it, because the target's filters were built on mapped field numbers. The activity test comes
// first and saves the translation when nothing would filter. mapped_ is overwritten by each call,
// so one engine cannot serve two threads at once.
bool TzkMappingFilterEngine::Match(const void* buffer) const {
  if (!GetActive() || buffer == nullptr) return true;
  cursor_.MapFromSource(buffer, mapped_.data());
  if (chain_) return chain_->Match(mapped_.data());
  return engine_->Match(mapped_.data());
}

// ---- Construction ---------------------------------------------------------------------------------

TzkServerMappingCursor::TzkServerMappingCursor(TzkServerBaseCursor* source,
                                               std::unique_ptr<TzkBaseMappingHandler> handler, bool keepSource)
    : TzkServerBaseCursor(source->GetDatabase(), OpenModeOf(*source), source->GetTimeout(), MappedFields(handler)),
      source_(source), keepSource_(keepSource), handler_(std::move(handler)) {
  // The source in physical order is moved to an index bookmarks can be
  // mapped through.
  int32_t current = -1;
  // A constructor has no return value for an error code, so failures of the source go through
  // zkCheckError here and at the switch below.
  zkCheckError(source_->InternalGetIndexNumber(current));
  if (current < 0) {
    const int32_t chosen = ChooseSourceIndex();
    if (chosen >= 0) {
      // The switch is not undone by Close: a source that is kept stays on this index after the
      // mapping is gone.
      zkCheckError(source_->InternalSwitchToIndex({}, chosen, false));
      current = chosen;
    }
  }
  // Both numbers are fixed from here on. Bookmarks are restamped with sourceIndex_, so the source
  // must stay on this index while the mapping lives. BuildMappedIndex also reads sourceIndex_ for
  // the key length and must run after this line.
  sourceIndex_ = current;
  // Starts as the source's number and becomes 0 only when the copy succeeds. With a source on
  // index 2, the mapping reports 0 if the index could be mapped and 2 if not; without any index
  // both stay -1.
  mappedIndex_ = current;

  TzkBaseTableDescriptor& table = *handler_->GetTableDescriptor();
  if (TzkBaseRecordDescriptor* record = table.GetRecordDescriptor()) record->SetFileNumber(0);
  if (TzkBaseAutoIncDescriptor* autoInc = table.GetAutoIncDescriptor()) autoInc->SetFileNumber(0);
  if (TzkBaseBlobDescriptor* blob = table.GetBlobDescriptor()) blob->SetFileNumber(0);
  // Index definitions the dictionary brought along must go first, so that the one index added by
  // BuildMappedIndex is the only one and gets the number 0.
  if (table.GetIndicesDescriptor()) table.RemoveIndicesDescriptor();
  if (current >= 0) {
    const TzkMainIndicesDescriptor* indices = source_->GetTableDescriptor()->GetIndicesDescriptor();
    // The call is the last condition, so the descriptor is changed only for an index number that
    // exists in the source's table.
    if (indices && current < indices->GetIndexCount() && BuildMappedIndex(*indices->GetIndex(current))) {
      mappedIndex_ = 0;
    }
  }

  sourceRecord_.assign(static_cast<size_t>(source_->RecordLength()), 0);
  oldRecord_.assign(static_cast<size_t>(RecordLength()), 0);
  ownRecord_.assign(static_cast<size_t>(RecordLength()), 0);
  // Hands over a pointer into ownRecord_, so this vector must not be resized or reassigned while
  // the base class holds it.
  SetRecordBuffer(ownRecord_.data());

  // Two chains meet here: RecordFilters() is the mapping's own chain, which the engine consults,
  // and source_->RecordFilters() is the chain it is placed in. The engine asks this cursor for its
  // record length, which needs handler_ to be in place. Ownership passes to the source's chain;
  // only the handle remains here for removing it.
  auto engine = std::make_unique<TzkMappingFilterEngine>(*this, RecordFilters(), source_->RecordFieldsSource());
  mappingFilterHandle_ = source_->RecordFilters().AddFilter(std::move(engine));
  handler_->SetMappingCursor(this);
}

// With index 0 a composite key that has an unmapped field, index 1 a composite key fully mapped
// and index 2 an unfiltered reference key, the answer is 2. Without index 2 and with 0 as the
// default, the default fails the test and the last loop finds 1. The answer -1 leaves the source
// in physical order.
int32_t TzkServerMappingCursor::ChooseSourceIndex() const {
  const TzkMainIndicesDescriptor* indices = source_->GetTableDescriptor()->GetIndicesDescriptor();
  if (!indices || indices->GetIndexCount() == 0) return -1;
  const int32_t count = indices->GetIndexCount();
  for (int32_t i = 0; i < count; ++i) {
    const TzkBaseKeyDescriptor* key = indices->GetIndex(i)->GetKeyDescriptor();
    if (dynamic_cast<const TzkRefKeyDescriptor*>(key) && !key->GetFilter()) return i;
  }
  // The cast has to be tested here, because KeyFieldsMapped answers true for each key that is not
  // composite; without it, other kinds of key would be accepted as well.
  auto mappable = [&](int32_t i) {
    const auto* key = dynamic_cast<const TzkCompKeyDescriptor*>(indices->GetIndex(i)->GetKeyDescriptor());
    return key && !key->GetFilter() && KeyFieldsMapped(*key);
  };
  const int32_t defaultIndex = indices->GetDefaultIndex();
  // The default number is checked against the range before the lambda uses it to fetch an index.
  if (defaultIndex >= 0 && defaultIndex < count && mappable(defaultIndex)) return defaultIndex;
  for (int32_t i = 0; i < count; ++i)
    if (mappable(i)) return i;
  return -1;
}

// A key that is not composite has no key fields to renumber and counts as mapped, which is what
// lets a reference key be copied. For a composite key a single field without a mapped counterpart
// is enough to fail.
bool TzkServerMappingCursor::KeyFieldsMapped(const TzkBaseKeyDescriptor& key) const {
  const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(&key);
  if (!comp) return true;
  for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i)
    if (handler_->MapFieldFromSource(comp->GetKeyField(i)->GetFieldNumber()) < 0) return false;
  return true;
}

// Copies the index in three steps: an empty index of the same classes, then its key fields with
// new numbers, then the engine and handler for its bookmarks. If source fields 5 and 2 are mapped
// fields 0 and 3, a key on (5, 2) becomes a key on (0, 3). On false or an exception the table
// again has no indices descriptor and bookmarkHandler_ is null, so the callers' test of that
// pointer stays true to the descriptor.
bool TzkServerMappingCursor::BuildMappedIndex(const TzkIndexDescriptor& sourceIndex) {
  // A source index with an unmapped key field cannot be mapped: bookmarks
  // then pass through (the source may already have been on it).
  const TzkBaseKeyDescriptor& sourceKey = *sourceIndex.GetKeyDescriptor();
  // Tested before the table is touched, so this exit has nothing to take back.
  if (!KeyFieldsMapped(sourceKey)) return false;

  TzkBaseTableDescriptor& table = *handler_->GetTableDescriptor();
  TzkMainIndicesDescriptor* indices = table.AddIndicesDescriptor();
  try {
    // The copy is created with the runtime classes of the source's key and index. The static_cast
    // to a composite key further down relies on this, as the mapped key is composite exactly when
    // the source's is.
    const auto& keyClass = static_cast<const TzkBaseKeyDescriptor::TClass&>(sourceKey.ClassInfo());
    const auto& indexClass = static_cast<const TzkIndexDescriptor::TClass&>(sourceIndex.ClassInfo());
    TzkIndexDescriptor* index = indices->AddIndex(sourceIndex.GetName(), 0, sourceIndex.GetDuplicates(),
                                                  sourceIndex.GetDescription(), &keyClass, &indexClass);
    if (const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(&sourceKey)) {
      auto* mappedKey = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
      // The loop appends, so the key must be empty for its fields to match the source's in number
      // and order.
      mappedKey->ClearKeyFields();
      for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
        const TzkKeyFieldDescriptor& keyField = *comp->GetKeyField(i);
        // Every property of the key field through its stream body; only
        // the field number changes.
        TzkMemoryStream body;
        {
          TzkWriter writer(body);
          keyField.SaveToWriter(writer, zkEngineVersion);
          // The bytes must have left the writer's buffer before the stream is read back.
          writer.FlushBuffer();
        }
        // Writing left the position at the end; without the rewind the reader would find nothing
        // to load.
        body.SetPosition(0);
        const auto& fieldClass = static_cast<const TzkKeyFieldDescriptor::TClass&>(keyField.ClassInfo());
        TzkKeyFieldDescriptor* added =
            mappedKey->AddKeyField(handler_->MapFieldFromSource(keyField.GetFieldNumber()), &fieldClass);
        TzkKeepIDScope keepIDs;
        TzkReader reader(body);
        added->LoadFromReader(reader);
      }
    }
    // Source bookmarks are restamped using the size from the mapped handler, which works only if
    // both keys take the same number of bytes. A key of 12 bytes against one of 16 would place the
    // end of the checksummed area wrongly, so such a copy is dropped.
    if (index->GetKeyDescriptor()->GetKeyLength() != source_->GetTableDescriptor()->GetKeyLength(sourceIndex_)) {
      table.RemoveIndicesDescriptor();
      return false;
    }
    keyEngine_ = TzkBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor());
    // The handler gets a bare pointer to the key engine, so the engine must outlive it; both
    // places that reset them release the handler first. The 0 is the mapped index number the
    // handler works with.
    bookmarkHandler_ = std::make_unique<TzkBookmarkHandler>(0, keyEngine_.get());
    bookmarkBuffer_.assign(static_cast<size_t>(bookmarkHandler_->GetBookmarkSize()), 0);
  } catch (...) {
    bookmarkHandler_.reset();
    keyEngine_.reset();
    if (table.GetIndicesDescriptor()) table.RemoveIndicesDescriptor();
    throw;
  }
  return true;
}

TzkServerMappingCursor::~TzkServerMappingCursor() { Close(); }

// Can run twice, once explicitly and once from the destructor: the filter handle is zeroed,
// source_ is exchanged for null and the smart pointers are reset, so the second pass neither
// removes the engine nor frees the source again.
void TzkServerMappingCursor::Close() noexcept {
  // The engine leaves the source's chain first: a kept source must never
  // call into a mapping that is gone.
  if (source_ && mappingFilterHandle_ != 0) {
    static_cast<void>(source_->RecordFilters().RemoveFilter(mappingFilterHandle_));  // gone with a closed source
    mappingFilterHandle_ = 0;
  }
  // The base class was constructed on field descriptors that belong to the handler, so it closes
  // while they still exist.
  TzkServerBaseCursor::Close();
  if (handler_) handler_->SetMappingCursor(nullptr);
  handler_.reset();
  // source_ is cleared before the source is freed, so nothing that runs during the freeing can
  // reach it through this cursor.
  if (TzkServerBaseCursor* source = std::exchange(source_, nullptr)) {
    if (!keepSource_) source->FreeUnlessDestroying();
  }
  // The bookmark handler points at the key engine and therefore goes first.
  bookmarkHandler_.reset();
  keyEngine_.reset();
}

// ---- Answered directly ------------------------------------------------------------------------

TzkDataDictionary* TzkServerMappingCursor::GetDataDictionary() { return handler_->GetDataDictionary(); }
TzkBaseTableDescriptor* TzkServerMappingCursor::GetTableDescriptor() { return handler_->GetTableDescriptor(); }
// The names and the password come from the source, although the descriptors above are the
// mapping's own.
TzkErrorCode TzkServerMappingCursor::GetTableName(std::string& name) { return source_->GetTableName(name); }

TzkErrorCode TzkServerMappingCursor::SetCloseCallback(void* data, TzkCursorCloseCallback callback) {
  // Both fields change under one lock, so whoever reads them under it cannot pair a new callback
  // with old data.
  TzkPadlockGuard guard(closeLock_);
  closeData_ = data;
  closeCallback_ = callback;
  return 0;
}

TzkErrorCode TzkServerMappingCursor::GetRootTableName(std::string& name) { return source_->GetRootTableName(name); }
TzkErrorCode TzkServerMappingCursor::GetTablePassword(std::string& password) {
  return source_->GetTablePassword(password);
}
TzkErrorCode TzkServerMappingCursor::RecordCountAsync(int32_t, TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return MappingFail(zkErrNotSupported);
}

const TzkFieldsDescriptor& TzkServerMappingCursor::Fields() const { return handler_->Fields(); }
// The length of the mapped layout, not the source's. The constructor sizes the buffers and the
// filter engine's record by it, so the layout must not grow afterwards.
int32_t TzkServerMappingCursor::RecordLength() const { return handler_->Fields().GetRecordLength(); }

// ---- Pass-through group -----------------------------------------------------------------------

TzkErrorCode TzkServerMappingCursor::GetBaseTableName(std::string& name) { return source_->GetBaseTableName(name); }
TzkErrorCode TzkServerMappingCursor::GetPosition(uint8_t& position) { return source_->GetPosition(position); }
TzkErrorCode TzkServerMappingCursor::AcquireTableAccess(bool exclusive, bool noWait) {
  return source_->AcquireTableAccess(exclusive, noWait);
}
void TzkServerMappingCursor::ReleaseTableAccess() noexcept { source_->ReleaseTableAccess(); }
TzkErrorCode TzkServerMappingCursor::CheckWritable() { return source_->CheckWritable(); }
// The mapping has no position of its own. Each move goes to the source, and code that holds the
// same source sees it move too.
TzkErrorCode TzkServerMappingCursor::InternalSetToBegin() { return source_->InternalSetToBegin(); }
TzkErrorCode TzkServerMappingCursor::InternalSetToEnd() { return source_->InternalSetToEnd(); }
TzkErrorCode TzkServerMappingCursor::InternalSetToCursor(TzkAbstractCursor* other) {
  return source_->InternalSetToCursor(other);
}
// The source's size also fits mapped bookmarks, since BuildMappedIndex gives up a copy whose key
// length differs.
TzkErrorCode TzkServerMappingCursor::GetBookmarkSize(int32_t& size) { return source_->GetBookmarkSize(size); }
TzkErrorCode TzkServerMappingCursor::InternalGetRecNo(int32_t& number, bool fromEnd) {
  return source_->InternalGetRecNo(number, fromEnd);
}
TzkErrorCode TzkServerMappingCursor::InternalSetRecNo(int32_t number, bool fromEnd) {
  return source_->InternalSetRecNo(number, fromEnd);
}
TzkErrorCode TzkServerMappingCursor::InternalIsRecordLocked(int32_t lockType, int32_t& state) {
  return source_->InternalIsRecordLocked(lockType, state);
}
TzkErrorCode TzkServerMappingCursor::InternalReleaseRecordLock(bool all) {
  return source_->InternalReleaseRecordLock(all);
}
uint32_t TzkServerMappingCursor::InternalGetAutoIncValue() { return source_->InternalGetAutoIncValue(); }
TzkErrorCode TzkServerMappingCursor::InternalSetAutoIncValue(uint32_t value) {
  return source_->InternalSetAutoIncValue(value);
}
TzkErrorCode TzkServerMappingCursor::StoreAutoIncValue(uint32_t value) { return source_->StoreAutoIncValue(value); }
// Key fields keep the source's numbering, which is why InternalFindRecord can pass a key filter on
// without wrapping it.
IzkFieldsSource* TzkServerMappingCursor::GetKeyFieldsSource() { return source_->GetKeyFieldsSource(); }
TzkErrorCode TzkServerMappingCursor::InternalDeleteRecords() { return source_->InternalDeleteRecords(); }
TzkErrorCode TzkServerMappingCursor::InternalGetStreamNames(TStringList& list) {
  return source_->InternalGetStreamNames(list);
}
TzkErrorCode TzkServerMappingCursor::InternalWriteStream(std::string_view streamName, TStream& stream) {
  return source_->InternalWriteStream(streamName, stream);
}
TzkErrorCode TzkServerMappingCursor::InternalReadStream(std::string_view streamName, TStream& stream) {
  return source_->InternalReadStream(streamName, stream);
}
TzkErrorCode TzkServerMappingCursor::InternalDeleteStream(std::string_view streamName) {
  return source_->InternalDeleteStream(streamName);
}
bool TzkServerMappingCursor::InternalIsTableLocked(int32_t lockType) { return source_->InternalIsTableLocked(lockType); }
TzkErrorCode TzkServerMappingCursor::InternalLockTable(int32_t lockType) { return source_->InternalLockTable(lockType); }
TzkErrorCode TzkServerMappingCursor::InternalUnlockTable(int32_t lockType, bool all) {
  return source_->InternalUnlockTable(lockType, all);
}
TzkErrorCode TzkServerMappingCursor::InternalChangePassword(std::string_view password) {
  return source_->InternalChangePassword(password);
}
TzkErrorCode TzkServerMappingCursor::InternalGetRecordCount(int32_t countMode, uint32_t& count, bool quick) {
  return source_->InternalGetRecordCount(countMode, count, quick);
}

// ---- Not supported on a mapping -------------------------------------------------------------------

TzkErrorCode TzkServerMappingCursor::InternalSetToKey(int32_t, int32_t, const void*, bool, int32_t) {
  return MappingFail(zkErrNotSupported);
}
TzkErrorCode TzkServerMappingCursor::InternalFindRecordByKey(int32_t, int32_t, bool, bool, void*, const void*, bool) {
  return MappingFail(zkErrNotSupported);
}
// Succeeds because InternalSetRange refuses each request, so the mapping never has a range to
// remove.
TzkErrorCode TzkServerMappingCursor::InternalResetRange() { return 0; }
TzkErrorCode TzkServerMappingCursor::InternalSetRange(const TzkCursorRangeBound&, const TzkCursorRangeBound&) {
  return MappingFail(zkErrNotSupported);
}
TzkErrorCode TzkServerMappingCursor::InternalCompareKeys(int32_t, int32_t, int32_t&, const void*, bool, const void*,
                                                         bool) {
  return MappingFail(zkErrNotSupported);
}
TzkErrorCode TzkServerMappingCursor::InternalInsertRecordBatch(TStream&) { return MappingFail(zkErrNotSupported); }
TzkErrorCode TzkServerMappingCursor::InternalCopyRecords(TzkAbstractCursor*, int32_t, bool, int32_t) {
  return MappingFail(zkErrNotSupported);
}
TzkErrorCode TzkServerMappingCursor::InternalCloneCursor(uint8_t, TzkServerObjectPtr<TzkAbstractCursor>&, bool) {
  return MappingFail(zkErrNotSupported);
}

// ---- Indexes and fields ---------------------------------------------------------------------------

TzkErrorCode TzkServerMappingCursor::InternalSwitchToIndex(std::string_view indexName, int32_t indexNumber, bool) {
  if (!indexName.empty() && indexNumber != -1) return MappingFail(zkErrNotSupported);
  return 0;
}

// Answers the number stored at construction and does not ask the source, which may be on a
// different number, such as 2 where this reports 0.
TzkErrorCode TzkServerMappingCursor::InternalGetIndexNumber(int32_t& number) {
  number = mappedIndex_;
  return 0;
}

// Changes the name in the mapping's dictionary only; the source keeps its own. A name that is
// found at the field itself is accepted, so giving field 2 the name it already has succeeds, while
// the name of field 3 is refused.
TzkErrorCode TzkServerMappingCursor::RenameField(int32_t field, std::string_view newName) {
  TzkFieldsDescriptor& fields = handler_->Fields();
  if (field < 0 || field >= fields.GetFieldCount()) return MappingFail(zkErrInvalidDescriptorNumber);
  const int32_t existing = fields.GetFieldIndex(newName);
  if (existing >= 0 && existing != field) return MappingFail(zkErrNameNotUnique);
  fields.GetField(field)->SetName(newName);
  return 0;
}

// ---- Records ------------------------------------------------------------------------------------------

template <class Read>
TzkErrorCode TzkServerMappingCursor::ReadThrough(void* record, Read&& read) {
  // Without a caller's buffer the source gets null too: it still moves or locks, and the
  // translation is skipped. On an error the caller's record stays untouched. sourceRecord_ is
  // shared with the insert and modify paths, so its content is good only until the next operation.
  const TzkErrorCode code = read(record ? sourceRecord_.data() : nullptr);
  if (code == 0 && record) handler_->MapRecordFromSource(sourceRecord_.data(), record);
  return code;
}

TzkErrorCode TzkServerMappingCursor::InternalGetRecord(bool lock, void* record) {
  return ReadThrough(record, [&](void* buffer) { return source_->InternalGetRecord(lock, buffer); });
}
TzkErrorCode TzkServerMappingCursor::InternalNext(bool lock, void* record) {
  return ReadThrough(record, [&](void* buffer) { return source_->InternalNext(lock, buffer); });
}
TzkErrorCode TzkServerMappingCursor::InternalPrior(bool lock, void* record) {
  return ReadThrough(record, [&](void* buffer) { return source_->InternalPrior(lock, buffer); });
}
// The caller's record is output only: what it holds beforehand never reaches the source, which
// works on its own current record.
TzkErrorCode TzkServerMappingCursor::InternalDelete(void* record) {
  return ReadThrough(record, [&](void* buffer) { return source_->InternalDelete(buffer); });
}

TzkErrorCode TzkServerMappingCursor::InternalInsert(bool lock, uint8_t insertOptions, void* record) {
  // Defaults are written into the caller's mapped record first, so validation sees the values that
  // will be stored. Both steps depend on their option bits and on a handler being present.
  if ((insertOptions & zkInsertSetDefaults) && GetDefaultValueHandler())
    GetDefaultValueHandler()->ApplyInsertDefaults(record);
  if ((insertOptions & zkInsertValidate) && ValidationsHandler()) ValidationsHandler()->Validate(nullptr, record);
  // The buffer may still hold the last record read. Clearing and initialising it gives fields
  // outside the mapping the source's starting values instead of leftovers from that record.
  std::memset(sourceRecord_.data(), 0, sourceRecord_.size());
  source_->Fields().InitRecord(sourceRecord_.data());
  if (const TzkErrorCode code = handler_->MapRecordToSource(record, sourceRecord_.data())) return code;
  // The options go on unchanged, so the source receives the same default and validation requests
  // for its own layout.
  return source_->InternalInsert(lock, insertOptions, sourceRecord_.data());
}

// Builds the new source record by laying the mapped fields over the stored one. If the mapping
// shows two of five fields, the other three go back as they were read. That is why the current
// source record is fetched right before the translation, even when validation has already fetched
// it.
TzkErrorCode TzkServerMappingCursor::InternalModify(void* record, bool releaseLock) {
  if (GetDefaultValueHandler()) GetDefaultValueHandler()->ApplyModifyDefaults(record);
  if (ValidationsHandler()) {
    // Validation compares old and new in the mapped layout, so the stored record is read through
    // this cursor's own InternalGetRecord. It goes into oldRecord_, as the caller's record holds
    // the new values.
    if (const TzkErrorCode code = InternalGetRecord(false, oldRecord_.data())) return code;
    ValidationsHandler()->Validate(oldRecord_.data(), record);
  }
  // The source's record keeps what the mapping does not show.
  if (const TzkErrorCode code = source_->InternalGetRecord(false, sourceRecord_.data())) return code;
  if (const TzkErrorCode code = handler_->MapRecordToSource(record, sourceRecord_.data())) return code;
  return source_->InternalModify(sourceRecord_.data(), releaseLock);
}

TzkErrorCode TzkServerMappingCursor::InternalFindRecord(TzkBaseFilterEngine* recordFilter,
                                                        TzkBaseFilterEngine* keyFilter, bool forward) {
  std::unique_ptr<TzkMappingFilterEngine> wrapped;
  // The filter was built on mapped fields, so the source must reach it through a translating
  // engine. The wrapper lives until this call returns; without a record filter the source gets
  // null. The mapping's permanent filters need no passing on, as they already sit in the source's
  // chain.
  if (recordFilter) wrapped = std::make_unique<TzkMappingFilterEngine>(*this, *recordFilter, source_->RecordFieldsSource());
  return source_->InternalFindRecord(wrapped.get(), keyFilter, forward);
}

TzkErrorCode TzkServerMappingCursor::IterateRecords(bool forward, void* buffer, void* data,
                                                    TzkMappedRecordIterator visitor) {
  auto* table = dynamic_cast<TzkServerTableCursor*>(source_);
  if (!table) return MappingFail(zkErrNotSupported);
  // The callback below captures nothing so that it converts to a plain function pointer; what it
  // needs travels in this struct. The struct is on the stack, so the walk must be over when this
  // method returns.
  struct TState {
    TzkServerMappingCursor* self;
    void* buffer;
    void* data;
    TzkMappedRecordIterator visitor;
  } state{this, buffer ? buffer : ownRecord_.data(), data, visitor};
  return table->IterateRecords(forward, &state,
                               [](void* d, TzkServerTableCursor&, const void* record, int64_t refNr) -> TzkErrorCode {
                                 auto& s = *static_cast<TState*>(d);
                                 // Without a visitor the walk continues to the end and no record
                                 // is translated.
                                 if (!s.visitor) return 0;
                                 // The same buffer is refilled for each record, so a visitor has
                                 // to copy what it wants to keep. A buffer from the caller must
                                 // hold RecordLength() bytes.
                                 s.self->MapFromSource(record, s.buffer);
                                 return s.visitor(s.data, *s.self, s.buffer, refNr);
                               });
}

// ---- Bookmarks ------------------------------------------------------------------------------------------

void TzkServerMappingCursor::Rechecksum(void* bookmark, int32_t size, int32_t indexId) const {
  auto* bytes = static_cast<uint8_t*>(bookmark);
  const int32_t length = bookmarkHandler_->GetBookmarkSize();
  // A buffer too short for a whole bookmark is left as it is.
  if (size < length) return;
  // The index number lies inside the hashed range and must be written first, or the checksum would
  // cover the old number. For a bookmark of 40 bytes the hash runs over the 36 bytes from offset 4
  // to 39.
  zkStoreLE32(bytes + zkBookmarkIndexId, static_cast<uint32_t>(indexId));
  zkStoreLE32(bytes + zkBookmarkChecksum,
              zkHashBytes(bytes + zkBookmarkIndexId, static_cast<size_t>(length - zkBookmarkIndexId)));
}

// The source writes a complete bookmark with its own index number, and only then is it restamped:
// a 2 from the source leaves here as 0. A failed call is not restamped.
TzkErrorCode TzkServerMappingCursor::InternalGetBookmark(void* buffer, int32_t size) {
  const TzkErrorCode code = source_->InternalGetBookmark(buffer, size);
  if (code == 0 && bookmarkHandler_) Rechecksum(buffer, size, mappedIndex_);
  return code;
}

TzkErrorCode TzkServerMappingCursor::InternalSetToBookmark(const void* bookmark, int32_t size) {
  // Only a bookmark the mapping's handler accepts is translated, so 0 becomes 2 again for a source
  // on index 2. Others go to the source unchanged, and its answer is the result.
  if (bookmarkHandler_ && bookmark && bookmarkHandler_->CheckBookmark(bookmark, size) == 0) {
    const size_t length = bookmarkBuffer_.size();
    // The caller's bookmark is const and may be used again, so the restamping is done on a copy.
    std::memcpy(bookmarkBuffer_.data(), bookmark, length);
    Rechecksum(bookmarkBuffer_.data(), static_cast<int32_t>(length), sourceIndex_);
    return source_->InternalSetToBookmark(bookmarkBuffer_.data(), static_cast<int32_t>(length));
  }
  return source_->InternalSetToBookmark(bookmark, size);
}

// Bookmarks handed out by this cursor carry the mapped number, which the mapping's handler was
// built for, so they are compared without involving the source. The handler only returns a code,
// and MappingFail parks it as for other errors.
TzkErrorCode TzkServerMappingCursor::InternalCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                                              int32_t& result, int32_t size) {
  if (bookmarkHandler_) {
    const TzkErrorCode code = bookmarkHandler_->CompareBookmarks(bookmark1, bookmark2, result, size);
    return code == 0 ? 0 : MappingFail(code);
  }
  return source_->InternalCompareBookmarks(bookmark1, bookmark2, result, size);
}

TzkErrorCode TzkServerMappingCursor::InternalBookmarkToVariant(const void* bookmark, int32_t size,
                                                               TzkVariant& value) {
  if (bookmarkHandler_) {
    const TzkErrorCode code = bookmarkHandler_->GetBookmarkValue(bookmark, size, value);
    return code == 0 ? 0 : MappingFail(code);
  }
  return source_->InternalBookmarkToVariant(bookmark, size, value);
}

// ---- BLOBs: the field translated --------------------------------------------------------------------

int32_t TzkServerMappingCursor::SourceField(int32_t field) const {
  // A field outside the mapping goes to the source as it is (-1 addresses
  // no field: link BLOBs).
  return field >= 0 && field < handler_->Fields().GetFieldCount() ? handler_->MapFieldToSource(field) : field;
}

TzkErrorCode TzkServerMappingCursor::InternalCreateBlob(int32_t field, TzkBlobNumber& blobNumber) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalCreateBlob(sourceField, blobNumber);
}
TzkErrorCode TzkServerMappingCursor::InternalCreateFileBlob(int32_t field, std::string_view fileName,
                                                            TzkBlobNumber& blobNumber) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalCreateFileBlob(sourceField, fileName, blobNumber);
}
// BLOB numbers are the source's own in both layouts; only field numbers differ, so a call without
// a field needs no translation.
TzkErrorCode TzkServerMappingCursor::InternalDeleteBlob(TzkBlobNumber blobNumber) {
  return source_->InternalDeleteBlob(blobNumber);
}
TzkErrorCode TzkServerMappingCursor::InternalFreeBlob(int32_t field, TzkBlobNumber blobNumber) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalFreeBlob(sourceField, blobNumber);
}
TzkErrorCode TzkServerMappingCursor::InternalReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                                      uint32_t length, TStream& target, bool oldValue) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalReadBlob(sourceField, blobNumber, offset, length, target, oldValue);
}
TzkErrorCode TzkServerMappingCursor::InternalWriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                                       uint32_t length, const void* data) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalWriteBlob(sourceField, blobNumber, offset, length, data);
}
TzkErrorCode TzkServerMappingCursor::InternalTruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalTruncateBlob(sourceField, blobNumber, length);
}
TzkErrorCode TzkServerMappingCursor::InternalGetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                                           bool oldValue) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalGetBlobLength(sourceField, blobNumber, length, oldValue);
}
TzkErrorCode TzkServerMappingCursor::InternalCachedBlobOperation(int32_t field, bool& cached,
                                                                 TzkBlobNumber blobNumber) {
  const int32_t sourceField = SourceField(field);
  return source_->InternalCachedBlobOperation(sourceField, cached, blobNumber);
}

TzkErrorCode TzkServerMappingCursor::CopyBlobFrom(TzkServerBaseCursor& source, int32_t field, uint32_t maximumBytes,
                                                  TzkBlobNumber& blobNumber, TzkBlobNumber sourceBlob) {
  // A BLOB of the source is already the BLOB the mapped record refers to.
  if (&source == source_) {
    blobNumber = sourceBlob;
    return 0;
  }
  const int32_t sourceField = SourceField(field);
  return source_->CopyBlobFrom(source, sourceField, maximumBytes, blobNumber, sourceBlob);
}

TzkErrorCode TzkServerMappingCursor::SetFilterTimeout(uint32_t milliseconds) {
  // Both values are stored within one server call, so the mapping and its source get the same
  // time-out. Close does not restore the earlier value on a source that is kept.
  return zkServerCall(
      *this,
      [&]() -> TzkErrorCode {
        StoreFilterTimeout(*this, milliseconds);
        StoreFilterTimeout(*source_, milliseconds);
        return 0;
      },
      zkCallLock);
}

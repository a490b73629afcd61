// The table proxy beyond its core: navigation, record reads and writes,
// record batches, iteration, index selection and catalogue queries, key
// ranges and cursor replacement.
//
// Every cursor call is an internal one (no time-out setting, no owner
// lock): the caller is inside the engine's public entry of the session. A
// code is raised right after the failing call, before another engine call
// can overwrite the thread's parked message.
//
// Buffers. The record buffer is the proxy's own, or swapped in by a caller
// (SwapRecordBuffer; the caller restores it on every path), or borrowed
// during an iteration without copy: it then points at the record inside a
// cached block of the table, valid only inside the callback and never
// written (SetValue, SetNull, InitRecord and SetNullRecord assert).
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <utility>

#include "zkllComponent.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksdDefaultValues.h"
#include "zksdFulltextDescriptors.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyEngineToken.h"
#include "zksdNativeVariantConverter.h"
#include "zksdTokenKeyDescriptors.h"
#include "zkseFulltextEngine.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlNode.h"
#include "zksrServerCursor.h"
#include "zksrServerRootTable.h"
#include "zksrIndexEngineBase.h"
#include "zksrServerTableCursor.h"
#include "zksrTimeoutHandling.h"

namespace {

constexpr int32_t kBatchHeadSize = 8;
// The most a table keeps of its last batch stream for the next batch.
constexpr int64_t kSpareBatchCapacity = 65536;

// The batch stream a thread's last batch left, for the next batch of any
// table on the thread: a text statement's result is a new table proxy
// each time, and a new stream took its 64 KB from the C heap per
// statement.
thread_local std::unique_ptr<TzkMemoryStream> tSpareBatchStream;
constexpr uint8_t kPositionEof = 5;
constexpr int32_t kCountModeExact = 4;
constexpr const char* kSequentialIndexName = "Sequential Access Index";

// The class records answer these two (pointer compares along the parents,
// where a failing dynamic_cast compares type names): asked per index and
// key field while a statement is prepared.
TzkCompKeyDescriptor* CompositeKey(const TzkIndexDescriptor* index) {
  TzkBaseKeyDescriptor* key = index ? index->GetKeyDescriptor() : nullptr;
  return key && key->InheritsFrom(TzkCompKeyDescriptor::StaticClassInfo()) ? static_cast<TzkCompKeyDescriptor*>(key)
                                                                           : nullptr;
}

const TzkTextKeyFieldDescriptor* TextKeyField(const TzkKeyFieldDescriptor* keyField) {
  return keyField && keyField->InheritsFrom(TzkTextKeyFieldDescriptor::StaticClassInfo())
             ? static_cast<const TzkTextKeyFieldDescriptor*>(keyField)
             : nullptr;
}

// The null-behaviour rule of index lookups: keeping NULL keys refuses an
// index that filters them out; not keeping them refuses one that holds only
// them.
bool NullRuleRefuses(const TzkKeyFieldDescriptor& keyField, bool keepsNullKeys) {
  if (keepsNullKeys) return keyField.GetNullBehaviour() == nbFilterNull;
  return keyField.GetNullBehaviour() == nbFilterNonNull;
}

int32_t KeyFieldLocaleID(const TzkKeyFieldDescriptor& keyField) {
  if (!TextKeyField(&keyField)) return 0;
  const TzkLocaleDescriptor* locale = keyField.GetLocaleDescriptor();
  return locale ? locale->GetLocale() : 0;
}

bool StartsWithTextAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && zkSameTextAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// ---- Cursor binding and ownership -----------------------------------------------------

void TzkSqlTableProxy::BindCursorPointers() noexcept {
  // A table cursor's exact type spares the casts' search of the class tree.
  if (cursor_ && typeid(*cursor_) == typeid(TzkServerTableCursor)) {
    tableCursor_ = static_cast<TzkServerTableCursor*>(cursor_);
    serverCursor_ = tableCursor_;
  } else {
    serverCursor_ = dynamic_cast<TzkServerBaseCursor*>(cursor_);
    tableCursor_ = dynamic_cast<TzkServerTableCursor*>(cursor_);
  }
}

void TzkSqlTableProxy::NoteFieldKind(TzkFieldType type) noexcept {
  if (zkIsBlobType(type)) hasBlobField_ = true;
  if (type == zktAutoInc) hasAutoIncField_ = true;
}

void TzkSqlTableProxy::RebindCursor() {
  BindCursorPointers();
  hasBlobField_ = false;
  hasAutoIncField_ = false;
  for (int32_t i = 0; i < fields_->GetFieldCount(); ++i) NoteFieldKind(fields_->GetField(i)->GetFieldType());
}

TzkAbstractCursor& TzkSqlTableProxy::UnsettledCursor() const {
  if (cursor_ == nullptr || detached_) throw EzkSqlTableProxyException(zkErrNotSupported);
  return *cursor_;
}

TzkAbstractCursor& TzkSqlTableProxy::Cursor() const {
  if (cursor_ == nullptr || detached_) throw EzkSqlTableProxyException(zkErrNotSupported);
  SettlePhysicalOrder();
  return *cursor_;
}

void TzkSqlTableProxy::NotePhysicalOrderPending() {
  // Only a plain table cursor waits: the others switch at once.
  if (tableCursor_ && static_cast<TzkServerBaseCursor*>(tableCursor_) == serverCursor_ && !detached_) {
    NoteCursorInPhysicalOrder();
    physicalPending_ = true;
    return;
  }
  activeIndexName_ = zkSqlUnknownIndexName;
  SetActiveIndex("");
}

void TzkSqlTableProxy::SwitchToPhysicalOrder() const noexcept {
  physicalPending_ = false;
  // To physical order without keeping a position: nothing of the index
  // is looked up, so no error can come back.
  const TzkErrorCode code = tableCursor_->InternalSwitchToIndex({}, -1, false);
  zkAssert(code == 0, "the switch to physical order failed");
}

bool TzkSqlTableProxy::KeepPendingIndex(std::string_view indexName) noexcept {
  if (indexName.empty() || detached_ || FindExtraIndex(indexName)) return false;
  TzkBaseIndexEngine* on = tableCursor_->IndexEngine();
  TzkBaseIndicesEngine* indices = tableCursor_->Table().IndicesEngine();
  // The engine the cursor is on must still be the table's one of that name
  // (an index change since the cursor was reset retires it).
  if (!on || !indices || &on->IndicesEngine() != indices || indices->IsIndexEngineRetired(*on) ||
      indices->FindIndexEngine(indexName) != on)
    return false;
  physicalPending_ = false;
  activeIndexName_.assign(indexName.data(), indexName.size());
  activeExtraIndex_ = nullptr;
  activeMemoryIndex_ = nullptr;
  return true;
}

TzkServerTableCursor& TzkSqlTableProxy::TableCursor() const {
  static_cast<void>(Cursor());
  zkAssert(tableCursor_ != nullptr, "the operation needs a table cursor");
  return *tableCursor_;
}

TzkServerBaseCursor& TzkSqlTableProxy::Server() const {
  static_cast<void>(Cursor());
  zkAssert(serverCursor_ != nullptr, "table proxy without a server cursor");
  AssertOwnerLock();
  return *serverCursor_;
}

void TzkSqlTableProxy::AssertOwnerLock() const {
#ifndef NDEBUG
  // The internal cursor forms take no lock: the caller must be inside an
  // engine entry of the session.
  const TzkSimpleLock* lock = UnsettledCursor().GetOwnerLock();
  zkAssert(!lock || lock->HeldByCaller(), "table proxy entered without the session's owner lock");
#endif
}

TzkAbstractCursor* TzkSqlTableProxy::Detach() noexcept {
  if (!detached_) SettlePhysicalOrder();
  if (closeRequestCallback_ && cursor_ && !detached_) static_cast<void>(cursor_->SetCloseCallback(nullptr, nullptr));
  closeRequestCallback_ = false;
  detached_ = true;
  return cursor_;
}

void TzkSqlTableProxy::CloseCursor() noexcept {
  if (detached_ || borrowedCursor_) return;
  if (host_ && host_->IsDestroying()) return;
  TzkBaseServerEngine* engine = cursor_->GetServerEngine();
  try {
    cursor_->FreeUnlessDestroying();
  } catch (const std::exception& e) {
    // A failure to close must not end the statement that frees the proxy.
    if (engine) {
      const TzkErrorCode code = zkConvertException(e);
      engine->LogEntry(TzkLogKind::Error, zkFormat("Exception when closing TzkSqlTableProxy: %s", e.what()), code);
    }
  }
  // Nothing may reach the freed cursor through the proxy from here on.
  cursor_ = nullptr;
  serverCursor_ = nullptr;
  tableCursor_ = nullptr;
  detached_ = true;
}

// ---- Navigation and records -----------------------------------------------------------

bool TzkSqlTableProxy::First() {
  if (const TzkErrorCode code = Server().InternalSetToBegin()) throw EzkSqlTableProxyException(code);
  return Next();
}

bool TzkSqlTableProxy::Next() {
  const bool found = Server().InternalNext(false, record_) == 0;
  noCurrentRecord_ = !found;
  return found;
}

bool TzkSqlTableProxy::RangeHasRow() {
  SettlePhysicalOrder();
  if (!tableCursor_ || detached_ || activeMemoryIndex_ || activeExtraIndex_ ||
      static_cast<TzkServerBaseCursor*>(tableCursor_) != serverCursor_)
    return First();
  static_cast<void>(Server());  // the owner check
  bool found = false;
  if (const TzkErrorCode code = tableCursor_->RangeHasRow(found)) throw EzkSqlTableProxyException(code);
  noCurrentRecord_ = true;
  return found;
}

bool TzkSqlTableProxy::SoleRecordInRange(int64_t& refNr) {
  SettlePhysicalOrder();
  refNr = 0;
  if (!tableCursor_ || detached_ || activeMemoryIndex_ || activeExtraIndex_ ||
      static_cast<TzkServerBaseCursor*>(tableCursor_) != serverCursor_)
    return false;
  static_cast<void>(Server());  // the owner check
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->SoleRecordInRange(answered, refNr))
    throw EzkSqlTableProxyException(code);
  if (!answered) return false;
  noCurrentRecord_ = true;
  return true;
}

bool TzkSqlTableProxy::ReadSoleRecordInRange(bool& found) {
  found = false;
  if (!tableCursor_ || detached_ || activeMemoryIndex_ || activeExtraIndex_ ||
      static_cast<TzkServerBaseCursor*>(tableCursor_) != serverCursor_)
    return false;
  static_cast<void>(Server());  // the owner check
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->ReadSoleRecordInRange(answered, found, record_))
    throw EzkSqlTableProxyException(code);
  if (!answered) return false;
  noCurrentRecord_ = !found;
  return true;
}

bool TzkSqlTableProxy::BindIntegerKey(int32_t number, const TzkSqlVariantArray& values, bool unique) {
  if (!tableCursor_ || detached_ || activeMemoryIndex_ || activeExtraIndex_ || physicalPending_ ||
      static_cast<TzkServerBaseCursor*>(tableCursor_) != serverCursor_ || !tableCursor_->IndexEngine() ||
      tableCursor_->IndexEngine()->GetIndexId() != number)
    return false;
  const TzkBaseIndexEngine& index = *tableCursor_->IndexEngine();
  if (unique && index.AllowsDuplicates() && !index.DuplicatesOnlyWithNull()) return false;
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices || number < 0 || number >= indices->GetIndexCount()) return false;
  const TzkCompKeyDescriptor* key = CompositeKey(indices->GetIndex(number));
  if (!key || key->GetKeyFieldCount() != static_cast<int32_t>(values.size()) || !StoreIntegerEquality(*key, values))
    return false;
  static_cast<void>(Server());  // the owner check
  return true;
}

bool TzkSqlTableProxy::ReadSoleRecordByIntegerKey(int32_t number, const TzkSqlVariantArray& values, bool& found) {
  found = false;
  if (!BindIntegerKey(number, values, true)) return false;
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->ReadSoleRecordByKey(lowKey_.get(), answered, found, record_))
    throw EzkSqlTableProxyException(code);
  if (!answered) return false;
  noCurrentRecord_ = !found;
  return true;
}

bool TzkSqlTableProxy::IntegerKeyHasRow(int32_t number, const TzkSqlVariantArray& values, bool& found) {
  found = false;
  if (!BindIntegerKey(number, values, false)) return false;
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->KeyHasEntry(lowKey_.get(), answered, found))
    throw EzkSqlTableProxyException(code);
  if (!answered) return false;
  noCurrentRecord_ = true;
  return true;
}

bool TzkSqlTableProxy::ActiveIndexIs(int32_t number) const {
  return tableCursor_ && !detached_ && !activeMemoryIndex_ && !activeExtraIndex_ && !physicalPending_ &&
         static_cast<TzkServerBaseCursor*>(tableCursor_) == serverCursor_ && tableCursor_->IndexEngine() &&
         tableCursor_->IndexEngine()->GetIndexId() == number;
}

bool TzkSqlTableProxy::ReadSoleRecordByIntegerValue(int32_t number, int64_t value, bool& found) {
  found = false;
  if (!ActiveIndexIs(number)) return false;
  const TzkBaseIndexEngine& index = *tableCursor_->IndexEngine();
  if (index.AllowsDuplicates() && !index.DuplicatesOnlyWithNull()) return false;
  static_cast<void>(Server());  // the owner check
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->ReadSoleRecordByIntegerValue(value, answered, found, record_))
    throw EzkSqlTableProxyException(code);
  if (!answered) return false;
  noCurrentRecord_ = !found;
  return true;
}

bool TzkSqlTableProxy::IntegerValueHasRow(int32_t number, int64_t value, bool& found) {
  found = false;
  if (!ActiveIndexIs(number)) return false;
  static_cast<void>(Server());  // the owner check
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->KeyHasIntegerValue(value, answered, found))
    throw EzkSqlTableProxyException(code);
  if (!answered) return false;
  noCurrentRecord_ = true;
  return true;
}

bool TzkSqlTableProxy::ReadSoleRecordByActiveIntegerKey(const TzkSqlVariantArray& values, bool& found) {
  found = false;
  if (!tableCursor_ || !tableCursor_->IndexEngine()) return false;
  const int32_t number = tableCursor_->IndexEngine()->GetIndexId();
  if (!ActiveIndexIs(number)) return false;
  return ReadSoleRecordByIntegerValues(number, values, found);
}

bool TzkSqlTableProxy::SoleRecordByIntegerKey(const TzkSqlVariantArray& values, int64_t& refNr) {
  refNr = 0;
  if (!tableCursor_ || !tableCursor_->IndexEngine() ||
      !BindIntegerKey(tableCursor_->IndexEngine()->GetIndexId(), values, true))
    return false;
  bool answered = false;
  if (const TzkErrorCode code = tableCursor_->SoleRecordByKey(lowKey_.get(), answered, refNr))
    throw EzkSqlTableProxyException(code);
  return answered;
}

bool TzkSqlTableProxy::IsAtEnd() {
  uint8_t position = 0;
  if (Server().GetPosition(position) != 0) return false;
  return position == kPositionEof;
}

int64_t TzkSqlTableProxy::GetRecordID() {
  SettlePhysicalOrder();
  if (recordIdOverride_ != 0) return recordIdOverride_;
  if (noCurrentRecord_ || !tableCursor_ || detached_) return 0;
  const TzkBaseIndexPath& path = tableCursor_->Path();
  return path.IsOnRecord() ? path.RefNr() : 0;
}

TzkErrorCode TzkSqlTableProxy::GetRecordByID(bool lock, int64_t recordId) {
  SettlePhysicalOrder();
  if (!tableCursor_ || detached_) return zkErrNotSupported;
  TzkBaseIndexPath& path = tableCursor_->Path();
  try {
    // The key of the record places the index path on it.
    tableCursor_->Table().RecordEngine()->Read(tableCursor_->StorageTransaction(), record_, recordId);
    if (const TzkErrorCode code = path.SetToRecord(record_, recordId)) return code;
  } catch (const EzkBaseException& e) {
    return e.GetErrorCode() != 0 ? e.GetErrorCode() : zkErrNoCurrentRecord;
  }
  const TzkErrorCode code = Server().InternalGetRecord(lock, record_);
  // Positioned on the record: GetRecordID answers it again, also after an
  // iteration or a Next that ran off the end.
  if (code == 0) noCurrentRecord_ = false;
  return code;
}

TzkErrorCode TzkSqlTableProxy::LockRecordByRef(int64_t recordId) {
  SettlePhysicalOrder();
  AssertWritableBuffer();
  return tableCursor_->GetRecordByRef(true, recordId, record_);
}

TzkErrorCode TzkSqlTableProxy::ModifyRecordByRef(int64_t recordId) {
  SettlePhysicalOrder();
  return tableCursor_->ModifyByRef(recordId, record_);
}

TzkErrorCode TzkSqlTableProxy::DeleteRecordByRef(int64_t recordId) {
  SettlePhysicalOrder();
  return tableCursor_->DeleteByRef(recordId);
}

TzkErrorCode TzkSqlTableProxy::DeleteRecordsByRef(const std::vector<int64_t>& recordIds, int32_t deadlineStep,
                                                  int32_t& deleted) {
  SettlePhysicalOrder();
  return tableCursor_->DeleteByRefs(recordIds.data(), recordIds.size(), deadlineStep, deleted);
}

TzkErrorCode TzkSqlTableProxy::GotoRecordByID(int64_t recordId) {
  SettlePhysicalOrder();
  if (!tableCursor_ || detached_) return GetRecordByID(false, recordId);
  try {
    tableCursor_->Table().RecordEngine()->Read(tableCursor_->StorageTransaction(), record_, recordId);
    const TzkErrorCode code = tableCursor_->Path().SetToRecord(record_, recordId);
    if (code == 0) noCurrentRecord_ = false;
    return code;
  } catch (const EzkBaseException& e) {
    return e.GetErrorCode() != 0 ? e.GetErrorCode() : zkErrNoCurrentRecord;
  }
}

int32_t TzkSqlTableProxy::GetRecordCount() {
  uint32_t count = 0;
  if (const TzkErrorCode code = Server().InternalGetRecordCount(kCountModeExact, count, false)) {
    throw EzkSqlTableProxyException(code);
  }
  return static_cast<int32_t>(count);
}

void TzkSqlTableProxy::ApplyDefaults() {
  AssertWritableBuffer();
  if (const TzkDefaultValueHandler* handler = Cursor().GetDefaultValueHandler()) handler->ApplyInsertDefaults(record_);
}

void TzkSqlTableProxy::AssertWritableBuffer() const {
  zkAssert(!borrowedBuffer_, "write to a record read in place");
}

void TzkSqlTableProxy::RecordAutoInc(uint32_t before) {
  TzkServerBaseCursor& server = Server();
  const uint32_t after = server.InternalGetAutoIncValue();
  if (after != before && host_) host_->TableInserted(after);
}

TzkErrorCode TzkSqlTableProxy::InsertRecord(bool noRaise) {
  if (batchMode_ && batchStream_) {
    if (batchCount_ >= zkSqlBatchRecords) {
    // Not the whole batch: the table is emptied and the batch appended.
    if (batchReplaces_) {
      batchReplaces_ = false;
      DeleteAllRecords();
    }
    FlushBatch();
  }
    const int32_t length = recordLength_;
    batchStream_->WriteBuffer(&length, sizeof(length));
    batchStream_->WriteBuffer(record_, recordLength_);
    ++batchCount_;
    return 0;
  }
  TzkServerBaseCursor& server = Server();
  // Only a table with an auto-increment field can change the value.
  const bool autoInc = hasAutoIncField_;
  const uint32_t before = autoInc ? server.InternalGetAutoIncValue() : 0;
  const TzkErrorCode code = server.InternalInsert(false, zkSqlInsertOptions, record_);
  if (code != 0 && !noRaise) throw EzkSqlDatabaseProxyException(code);
  noCurrentRecord_ = false;
  if (autoInc) RecordAutoInc(before);
  return code;
}

TzkErrorCode TzkSqlTableProxy::InsertRecordWithoutDefaults() {
  TzkServerBaseCursor& server = Server();
  const bool autoInc = hasAutoIncField_;
  const uint32_t before = autoInc ? server.InternalGetAutoIncValue() : 0;
  const TzkErrorCode code = server.InternalInsert(false, zkSqlInsertOptionsNoDefaults, record_);
  noCurrentRecord_ = false;
  if (autoInc) RecordAutoInc(before);
  return code;
}

TzkErrorCode TzkSqlTableProxy::ModifyRecord() { return Server().InternalModify(record_, true); }

TzkErrorCode TzkSqlTableProxy::DeleteRecord() { return Server().InternalDelete(record_); }

void TzkSqlTableProxy::DeleteAllRecords() {
  if (const TzkErrorCode code = Server().InternalDeleteRecords()) throw EzkSqlTableProxyException(code);
}

// ---- Record batches -------------------------------------------------------------------

void TzkSqlTableProxy::BeginBatch() {
  zkAssert(!batchMode_, "a record batch is already open");
  if (!hasBlobField_) {
    // 256 records with their length prefixes after the 8-byte head. At
    // least the smallest explicit reservation: below it the stream takes
    // its 512 KB default, and a statement per batch then had the host's
    // allocator grow and trim its heap by that much each time (a third of
    // a one-row query's time).
    const int64_t reservation = std::max<int64_t>(int64_t{zkSqlBatchRecords} * (recordLength_ + 4) + kBatchHeadSize,
                                                  TzkMemoryStream::kReservationGranularity);
    if (spareBatchStream_) {
      batchStream_ = std::move(spareBatchStream_);
      batchStream_->SetSize(0);
    } else if (tSpareBatchStream && tSpareBatchStream->Reserved() >= reservation) {
      batchStream_ = std::move(tSpareBatchStream);
      batchStream_->SetSize(0);
    } else {
      batchStream_ = std::make_unique<TzkMemoryStream>(reservation);
    }
    // The head in one write: the result slot and the record count, both 0.
    const std::array<int32_t, 2> head{};
    batchStream_->WriteBuffer(head.data(), sizeof(head));
  }
  batchCount_ = 0;
  batchMode_ = true;
  batchReplaces_ = false;
}

bool TzkSqlTableProxy::BeginReplacingBatch() {
  BeginBatch();
  batchReplaces_ = batchStream_ != nullptr;
  return batchReplaces_;
}

void TzkSqlTableProxy::FlushBatch() {
  zkAssert(batchStream_ != nullptr, "no record batch stream");
  // One row replacing a kept result table noted to hold one record: the
  // server cursor writes it over that record straight from the stream's
  // entry, with no batch handed over (it declines any other table).
  if (batchReplaces_ && batchCount_ == 1 && tableCursor_ &&
      static_cast<TzkServerBaseCursor*>(tableCursor_) == serverCursor_ && !detached_) {
    static_cast<void>(Server());  // the owner check
    bool replaced = false;
    uint8_t* record = static_cast<uint8_t*>(batchStream_->Memory()) + kBatchHeadSize + sizeof(int32_t);
    const TzkErrorCode code = tableCursor_->ReplaceNotedSoleRecord(record, recordLength_, replaced);
    if (code != 0 || replaced) {
      batchReplaces_ = false;
      batchCount_ = 0;
      batchStream_->SetPosition(kBatchHeadSize);
      if (code != 0) throw EzkSqlDatabaseProxyException(code);
      return;
    }
  }
  // Records of an earlier, longer flush beyond this one's end are cut off.
  batchStream_->SetSize(batchStream_->Position());
  batchStream_->SetPosition(4);
  batchStream_->WriteBuffer(&batchCount_, sizeof(batchCount_));
  const bool replacing = std::exchange(batchReplaces_, false);
  const TzkErrorCode code = replacing ? Server().InternalReplaceRecordBatch(*batchStream_)
                                      : Server().InternalInsertRecordBatch(*batchStream_);
  batchCount_ = 0;
  batchStream_->SetPosition(kBatchHeadSize);
  if (code != 0) throw EzkSqlDatabaseProxyException(code);
}

void TzkSqlTableProxy::EndBatch(bool cancelled) {
  zkAssert(batchMode_, "no record batch is open");
  // The batch ends whatever the flush answers.
  std::unique_ptr<TzkMemoryStream> stream = std::move(batchStream_);
  batchMode_ = false;
  // A replacing batch replaces the table's records even by none.
  const bool replacing = std::exchange(batchReplaces_, false);
  if (stream && !cancelled && (batchCount_ > 0 || replacing)) {
    batchReplaces_ = replacing;
    batchStream_ = std::move(stream);
    try {
      FlushBatch();
    } catch (...) {
      batchStream_.reset();
      batchCount_ = 0;
      throw;
    }
    stream = std::move(batchStream_);
  }
  batchCount_ = 0;
  if (stream && stream->Capacity() <= kSpareBatchCapacity) {
    if (!tSpareBatchStream)
      tSpareBatchStream = std::move(stream);
    else
      spareBatchStream_ = std::move(stream);
  }
}

// ---- Iteration ------------------------------------------------------------------------

namespace {

struct TzkProxyIterateState {
  TzkSqlTableProxy* proxy;
  uint8_t* ownBuffer;
  bool copyRecords;
  TzkSqlContext* context;
  TzkSqlTableProxy::TIterateCallback callback;
  void* data;
  bool stopped = false;
  std::exception_ptr failure;
};

}  // namespace

namespace {

// One field of a key walk: the key field's slot and where the key keeps
// its bytes, where the record keeps the field and how many bytes it has.
struct TzkKeyWalkField {
  int32_t slot;
  int32_t keyOffset;
  int32_t fieldNumber;
  int32_t recordOffset;
  int32_t length;
};

struct TzkKeyWalkState {
  TzkSqlTableProxy* proxy;
  const TzkCompKeyEngine* keyEngine;
  const TzkFieldsDescriptor* fields;
  std::vector<TzkKeyWalkField> walked;
  // Whether the keys begin with null flags (one bit per key field), and
  // where the record keeps its null flags (one bit per field).
  bool keyNullFlags = false;
  int32_t recordNullFlags = 0;
  uint8_t* record;
  int64_t* recordId;
  TzkSqlContext* context;
  TzkSqlTableProxy::TIterateCallback callback;
  void* data;
  bool stopped = false;
  std::exception_ptr failure;
};

// Fixed-size types whose key image is the record image when the key field
// allows key iteration (no text: a key keeps text in its own units).
bool KeyWalkType(TzkFieldType type) { return type >= zktByte && type <= zktInterval; }

}  // namespace

bool TzkSqlTableProxy::IterateKeyWalk(TzkSqlContext* context, bool backward, TIterateCallback callback, void* data,
                                      bool& stopped) {
  stopped = false;
  TzkServerTableCursor* cursor = tableCursor_;
  if (!cursor || borrowedBuffer_ || cursor->HasActiveRecordFilter()) return false;
  const TzkBaseIndexEngine* index = cursor->IndexEngine();
  const auto* keyEngine = index ? dynamic_cast<const TzkCompKeyEngine*>(&index->KeyEngine()) : nullptr;
  if (!keyEngine || keyEngine->GetKeyDescriptor().GetFilter() != nullptr) return false;
  const auto& key = static_cast<const TzkCompKeyDescriptor&>(keyEngine->GetKeyDescriptor());
  TzkKeyWalkState state{this, keyEngine, fields_, {}, false, fields_->GetNullFlagsOffset(), record_,
                        &recordIdOverride_, context, callback, data, false, nullptr};
  // A composite key keeps its null flags ahead of the fields' bytes
  // (GetDataOffset: their byte count, 0 for keys without them).
  state.keyNullFlags = keyEngine->GetDataOffset() > 0;
  for (const int32_t number : keyWalkFields_) {
    const TzkFieldDescriptor* field = number >= 0 && number < fields_->GetFieldCount() ? fields_->GetField(number) : nullptr;
    if (!field || !KeyWalkType(field->GetFieldType())) return false;
    int32_t slot = -1;
    for (int32_t k = 0; k < keyEngine->GetKeyFieldCount() && slot < 0; ++k)
      if (key.GetKeyField(k)->GetFieldNumber() == number && keyEngine->GetKeyFieldEngine(k).AllowsKeyIteration())
        slot = k;
    if (slot < 0) return false;
    state.walked.push_back({slot, keyEngine->GetKeyFieldOffset(slot), number, field->GetOffset(), field->GetLength()});
  }
  AssertOwnerLock();
  InitRecord();
  noCurrentRecord_ = false;
  const auto visitor = [](void* userData, const void* keyData, int64_t refNr) -> uint8_t {
    auto& s = *static_cast<TzkKeyWalkState*>(userData);
    // Per field what GetFieldData and SetFieldNull do, without their calls
    // (a fixed-size field's key image is its record image).
    const auto* key = static_cast<const uint8_t*>(keyData);
    uint8_t* nullFlags = s.record + s.recordNullFlags;
    for (const TzkKeyWalkField& w : s.walked) {
      uint8_t* target = s.record + w.recordOffset;
      if (key && !(s.keyNullFlags && zkTestBit(key, w.slot))) {
        std::memcpy(target, key + w.keyOffset, static_cast<size_t>(w.length));
        zkClearBit(nullFlags, w.fieldNumber);
      } else {
        std::memset(target, 0, static_cast<size_t>(w.length));
        zkSetBit(nullFlags, w.fieldNumber);
      }
    }
    const int64_t outerOverride = *s.recordId;
    *s.recordId = refNr;
    try {
      if (!s.callback(s.data, s.context)) s.stopped = true;
    } catch (...) {
      s.failure = std::current_exception();
      s.stopped = true;
    }
    *s.recordId = outerOverride;
    return s.stopped ? zkKeyCallbackStop : zkKeyCallbackGoOn;
  };
  const TzkErrorCode code = cursor->IterateKeys(!backward, &state, visitor);
  noCurrentRecord_ = true;
  ++keyWalks_;
  if (state.failure) std::rethrow_exception(state.failure);
  if (code != 0 && !state.stopped) throw EzkSqlTableProxyException(code);
  stopped = state.stopped;
  return true;
}

bool TzkSqlTableProxy::Iterate(TzkSqlContext* context, bool backward, bool copyRecords, TIterateCallback callback,
                               void* data) {
  if (activeMemoryIndex_) return IterateMemoryIndex(context, backward, callback, data);
  if (activeExtraIndex_) return IterateExtraIndex(context, backward, callback, data);
  if (!keyWalkFields_.empty()) {
    bool stopped = false;
    if (IterateKeyWalk(context, backward, callback, data, stopped)) return !stopped;
  }
  TzkServerTableCursor& tableCursor = TableCursor();
  AssertOwnerLock();
  noCurrentRecord_ = false;
  TzkProxyIterateState state{this, record_, copyRecords, context, callback, data, false, nullptr};
  const auto visitor = [](void* userData, TzkServerTableCursor&, const void* record, int64_t refNr) -> TzkErrorCode {
    auto& s = *static_cast<TzkProxyIterateState*>(userData);
    TzkSqlTableProxy& proxy = *s.proxy;
    // The cursor's path does not follow a physical-order walk: the record
    // being visited is what GetRecordID answers (record-reference sets and
    // extra indexes read it).
    const int64_t outerOverride = proxy.recordIdOverride_;
    proxy.recordIdOverride_ = refNr;
    if (s.copyRecords) {
      std::memcpy(s.ownBuffer, record, static_cast<size_t>(proxy.recordLength_));
    } else {
      // Read in place: the buffer is the cursor's until the callback returns.
      proxy.record_ = static_cast<uint8_t*>(const_cast<void*>(record));
      proxy.borrowedBuffer_ = true;
    }
    try {
      if (!s.callback(s.data, s.context)) s.stopped = true;
    } catch (...) {
      s.failure = std::current_exception();
      s.stopped = true;
    }
    proxy.recordIdOverride_ = outerOverride;
    return s.stopped ? zkErrEndOfTable : 0;
  };
  const TzkErrorCode code = tableCursor.IterateRecords(!backward, &state, visitor);
  record_ = state.ownBuffer;
  borrowedBuffer_ = false;
  noCurrentRecord_ = true;
  if (state.failure) std::rethrow_exception(state.failure);
  if (code != 0 && !state.stopped) throw EzkSqlTableProxyException(code);
  return !state.stopped;
}

namespace {

struct TzkRefNrIterateState {
  TzkSqlRefNrSet* set;
  TzkSqlTableProxy::TRefNrCallback callback;
  void* data;
  bool stopped = false;
  std::exception_ptr failure;
};

}  // namespace

void TzkSqlTableProxy::IterateWithRefNrSet(TzkSqlRefNrSet* set, TRefNrCallback callback, void* data) {
  TzkServerTableCursor& tableCursor = TableCursor();
  AssertOwnerLock();
  TzkRefNrIterateState state{set, callback, data, false, nullptr};
  const auto visitor = [](void* userData, TzkServerTableCursor&, const void*, int64_t refNr) -> TzkErrorCode {
    auto& s = *static_cast<TzkRefNrIterateState*>(userData);
    try {
      if (!s.callback(s.data, s.set, refNr)) s.stopped = true;
    } catch (...) {
      s.failure = std::current_exception();
      s.stopped = true;
    }
    return s.stopped ? zkErrEndOfTable : 0;
  };
  const TzkErrorCode code = tableCursor.IterateRecords(true, &state, visitor);
  if (state.failure) std::rethrow_exception(state.failure);
  if (code != 0 && !state.stopped) throw EzkSqlTableProxyException(code);
}

// ---- Indexes --------------------------------------------------------------------------

TzkMainIndicesDescriptor* TzkSqlTableProxy::Indices() const {
  TzkBaseTableDescriptor* table = UnsettledCursor().GetTableDescriptor();
  return table ? table->GetIndicesDescriptor() : nullptr;
}

int32_t TzkSqlTableProxy::GetIndexCount() const {
  const TzkMainIndicesDescriptor* indices = Indices();
  return (indices ? indices->GetIndexCount() : 0) + static_cast<int32_t>(extraIndexes_.size());
}

int32_t TzkSqlTableProxy::IndexOf(std::string_view indexName) const {
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices) return -1;
  const int32_t count = indices->GetIndexCount();
  // The number found last is tried first: a nested loop asks for its
  // index's number at every lookup, and index names share long prefixes
  // ("$SQL$PRIMARYKEY$INDEX#..."). Names are unique in a dictionary, so
  // the index of that name is the one the scan would find.
  // The name given is mostly the index's own, as it was copied: equal bytes
  // answer before the compare that ignores case.
  if (lastIndexOf_ < count) {
    const std::string& name = indices->GetIndex(lastIndexOf_)->GetName();
    if (name == indexName || zkSameTextAscii(name, indexName)) return lastIndexOf_;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (zkSameTextAscii(indices->GetIndex(i)->GetName(), indexName)) {
      lastIndexOf_ = i;
      return i;
    }
  }
  return -1;
}

void TzkSqlTableProxy::GetIndexName(int32_t number, std::string& name) const {
  const TzkMainIndicesDescriptor* indices = Indices();
  const int32_t own = indices ? indices->GetIndexCount() : 0;
  if (number >= 0 && number < own) {
    name = indices->GetIndex(number)->GetName();
    return;
  }
  if (number >= own && number - own < static_cast<int32_t>(extraIndexes_.size())) {
    name = extraIndexes_[static_cast<size_t>(number - own)].Name;
    return;
  }
  name = zkSqlUnknownIndexName;
}

TzkIndexDescriptor* TzkSqlTableProxy::FindIndexDescriptor(std::string_view indexName) const {
  const int32_t number = IndexOf(indexName);
  return number < 0 ? nullptr : Indices()->GetIndex(number);
}

bool TzkSqlTableProxy::IndexExists(std::string_view indexName) const {
  return IndexOf(indexName) >= 0 || FindExtraIndex(indexName) != nullptr;
}

TzkIndexDescriptor* TzkSqlTableProxy::ActiveIndex() const { return FindIndexDescriptor(activeIndexName_); }

void TzkSqlTableProxy::SetActiveIndex(std::string_view indexName) {
  // Physical order asked again while pending: as it is.
  if (physicalPending_ && (indexName.empty() || KeepPendingIndex(indexName))) return;
  static_cast<void>(Cursor());
  // The extra index made active last, asked for again (a nested loop's
  // lookup at every row): filled, and its name kept.
  if ((activeMemoryIndex_ || activeExtraIndex_) && indexName == activeIndexName_) return;
  if (const TExtraIndex* extra = FindExtraIndex(indexName)) {
    // A deferred index gets its rows when first read through.
    if (TzkSqlMemoryIndex* memory = extra->Memory.get()) {
      FillMemoryIndex(*memory);
      activeMemoryIndex_ = memory;
      activeExtraIndex_ = nullptr;
    } else {
      TzkSqlTableProxy* side = extra->Side.get();
      if (!deferredExtraIndexes_.empty()) FillDeferredExtraIndex(indexName, *side);
      activeExtraIndex_ = side;
      activeMemoryIndex_ = nullptr;
    }
    activeIndexName_.assign(indexName.data(), indexName.size());
    return;
  }
  if (indexName == activeIndexName_ && !activeExtraIndex_ && !activeMemoryIndex_) return;
  if (const TzkErrorCode code = Server().InternalSwitchToIndex(indexName, -1, false)) {
    throw EzkSqlDatabaseProxyException(
        code, zkFormat("Unable to set active index to \"%s\" on table \"%s\". Reason: %s", std::string(indexName),
                       tableName_, std::string(zkStdTextPlaceholder)));
  }
  activeIndexName_.assign(indexName.data(), indexName.size());
  activeExtraIndex_ = nullptr;
  activeMemoryIndex_ = nullptr;
}

int32_t TzkSqlTableProxy::GetActiveIndexNumber() {
  int32_t number = -1;
  if (const TzkErrorCode code = Server().InternalGetIndexNumber(number)) throw EzkSqlTableProxyException(code);
  return number;
}

int32_t TzkSqlTableProxy::GetActiveIndexSegmentCount() const {
  if (activeMemoryIndex_) return activeMemoryIndex_->Key().GetKeyFieldCount();
  if (activeExtraIndex_) return activeExtraIndex_->GetActiveIndexSegmentCount();
  const TzkCompKeyDescriptor* key = CompositeKey(ActiveIndex());
  return key ? key->GetKeyFieldCount() : 0;
}

std::string TzkSqlTableProxy::GetDefaultIndexName() const {
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices || indices->GetDefaultIndex() < 0 || indices->GetDefaultIndex() >= indices->GetIndexCount()) return {};
  return indices->GetIndex(indices->GetDefaultIndex())->GetName();
}

// A primary key made by SQL need not be the default index (ADD COLUMN ...
// PRIMARY KEY adds it beside the default), and a table without "Sequential
// Access Index" has its first index as default even when that is a unique
// or foreign-key index made by SQL: neither may decide the answer alone.
bool TzkSqlTableProxy::HasPrimaryKey() const {
  if (const TzkMainIndicesDescriptor* indices = Indices()) {
    for (int32_t i = 0; i < indices->GetIndexCount(); ++i)
      if (StartsWithTextAscii(indices->GetIndex(i)->GetName(), "$SQL$PRIMARYKEY$INDEX#")) return true;
  }
  const std::string name = GetDefaultIndexName();
  if (name.empty() || name == kSequentialIndexName) return false;
  for (const char* prefix : {"$SQL$UNIQUE$INDEX#", "$SQL$INDEX#", "$SQL$FOREIGNKEY$DETAIL$INDEX#"})
    if (StartsWithTextAscii(name, prefix)) return false;
  return true;
}

std::string TzkSqlTableProxy::MakeUniqueIndexName(std::string_view prefix) const {
  for (int32_t n = 0;; ++n) {
    std::string name = zkFormat("%s%d", std::string(prefix), n);
    if (!IndexExists(name)) return name;
  }
}

void TzkSqlTableProxy::GetIndexInfo(std::string_view indexName, uint8_t& duplicates, std::string& constraintName,
                                    TzkSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                                    bool& filtered) const {
  const TzkIndexDescriptor* index = nullptr;
  if (const TExtraIndex* extra = FindExtraIndex(indexName)) {
    if (!extra->Memory) {
      const TzkSqlTableProxy& side = *extra->Side;
      side.GetIndexInfo(indexName, duplicates, constraintName, segments, segmentCount, filtered);
      for (TzkSqlIndexSegmentInfo& segment : segments) segment.fieldNumber = TranslateExtraField(side, segment.fieldNumber);
      return;
    }
    // Its key names this table's fields.
    index = &extra->Memory->Descriptor();
  } else {
    index = FindIndexDescriptor(indexName);
  }
  segments.clear();
  segmentCount = 0;
  if (!index) {
    duplicates = 0;
    constraintName.clear();
    filtered = false;
    return;
  }
  constraintName = index->GetConstraintName();
  IndexFacts(*index, duplicates, segments, segmentCount, filtered);
}

int32_t TzkSqlTableProxy::FindUniqueIndexOnField(int32_t fieldNumber, std::string& name) const {
  if (IsMetaTable() || !extraIndexes_.empty()) return -1;
  const TzkMainIndicesDescriptor* indices = Indices();
  const int32_t count = indices ? indices->GetIndexCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    const TzkIndexDescriptor* index = indices->GetIndex(i);
    if (index->GetDuplicates() == zkDuplicatesAllowed) continue;
    if (index->GetKeyDescriptor() && index->GetKeyDescriptor()->GetFilter() != nullptr) continue;
    const TzkCompKeyDescriptor* key = CompositeKey(index);
    if (!key || key->GetKeyFieldCount() != 1 || key->GetKeyField(0)->GetFieldNumber() != fieldNumber) continue;
    name = index->GetName();
    return 1;
  }
  return 0;
}

void TzkSqlTableProxy::IndexFacts(const TzkIndexDescriptor& descriptor, uint8_t& duplicates,
                                  TzkSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) {
  const TzkIndexDescriptor* index = &descriptor;
  segments.clear();
  segmentCount = 0;
  duplicates = index->GetDuplicates();
  filtered = index->GetKeyDescriptor() && index->GetKeyDescriptor()->GetFilter() != nullptr;
  const TzkCompKeyDescriptor* key = CompositeKey(index);
  if (!key) return;
  segmentCount = key->GetKeyFieldCount();
  segments.reserve(static_cast<size_t>(segmentCount));
  for (int32_t i = 0; i < segmentCount; ++i) {
    const TzkKeyFieldDescriptor* keyField = key->GetKeyField(i);
    TzkSqlIndexSegmentInfo segment;
    segment.fieldNumber = keyField->GetFieldNumber();
    segment.ascending = keyField->GetAscend() ? 1 : 0;
    segment.nullBehaviour = keyField->GetNullBehaviour();
    segment.locale = keyField->GetLocaleDescriptor();
    if (const TzkTextKeyFieldDescriptor* text = TextKeyField(keyField)) {
      segment.isText = 1;
      segment.ignoreCase = text->GetIgnoreCase() ? 1 : 0;
    }
    segments.push_back(segment);
  }
}

namespace {

// Whether an index (its key over the field's table) is led by the field
// and keeps the keys asked for; stop: neither it nor any index after it
// does (GetIndexesForField's rule).
enum class TLeads { No, Yes, Stop };
TLeads IndexLeadsBy(const TzkIndexDescriptor* index, const TzkSqlFieldProxy& field, bool sameLocaleTextOnly,
                    bool keepsNullKeys, bool skipCaseSensitiveText) {
  const TzkCompKeyDescriptor* key = CompositeKey(index);
  if (!key || key->GetFilter() != nullptr || key->GetKeyFieldCount() == 0) return TLeads::No;
  const TzkKeyFieldDescriptor& first = *key->GetKeyField(0);
  if (first.GetFieldNumber() != field.GetFieldNumber()) return TLeads::No;
  const TzkTextKeyFieldDescriptor* text = TextKeyField(&first);
  if (sameLocaleTextOnly && !(text && text->GetIgnoreCase())) return TLeads::No;
  if (NullRuleRefuses(first, keepsNullKeys)) return TLeads::No;
  if (sameLocaleTextOnly && (!field.GetLocale() || KeyFieldLocaleID(first) != field.GetLocaleID()))
    return TLeads::No;
  if (skipCaseSensitiveText && text && !text->GetIgnoreCase()) return TLeads::No;
  // An index without the rows of NULL keys cannot serve a scan that needs
  // them, nor any index after it.
  if (!keepsNullKeys) {
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
      if (key->GetKeyField(k)->GetNullBehaviour() == nbFilterNull) return TLeads::Stop;
    }
  }
  return TLeads::Yes;
}

}  // namespace

bool TzkSqlTableProxy::MainIndicesAlone(const TzkMainIndicesDescriptor*& indices) const {
  indices = nullptr;
  if (!extraIndexes_.empty() || typeid(*this) != typeid(TzkSqlTableProxy)) return false;
  indices = Indices();
  return true;
}

bool TzkSqlTableProxy::MainIndexesLedBy(const TzkSqlFieldProxy& field, bool keepsNullKeys,
                                        std::vector<const TzkIndexDescriptor*>& found) const {
  found.clear();
  if (!extraIndexes_.empty() || typeid(*this) != typeid(TzkSqlTableProxy)) return false;
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices) return true;
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
    const TzkIndexDescriptor* index = indices->GetIndex(i);
    const TLeads answer = IndexLeadsBy(index, field, false, keepsNullKeys, false);
    if (answer == TLeads::Stop) break;
    if (answer == TLeads::Yes) found.push_back(index);
  }
  return true;
}

int32_t TzkSqlTableProxy::GetIndexesForField(const TzkSqlFieldProxy& field, bool sameLocaleTextOnly,
                                             bool keepsNullKeys, bool skipCaseSensitiveText,
                                             TzkSqlStringArray& names) const {
  names.clear();
  const auto serves = [&](const TzkIndexDescriptor* index) {
    return IndexLeadsBy(index, field, sameLocaleTextOnly, keepsNullKeys, skipCaseSensitiveText);
  };
  // The extra indexes first: a memory index's key names this table's
  // fields, a side table is asked through its column of the name.
  for (const TExtraIndex& extra : extraIndexes_) {
    if (extra.Memory) {
      if (serves(&extra.Memory->Descriptor()) == TLeads::Yes) names.push_back(extra.Name);
      continue;
    }
    const TzkSqlFieldProxy* sideField = extra.Side->FieldByName(field.GetName());
    if (!sideField) continue;
    TzkSqlStringArray found;
    extra.Side->GetIndexesForField(*sideField, sameLocaleTextOnly, keepsNullKeys, skipCaseSensitiveText, found);
    names.insert(names.end(), found.begin(), found.end());
  }
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices) return static_cast<int32_t>(names.size());
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
    const TzkIndexDescriptor* index = indices->GetIndex(i);
    const TLeads answer = serves(index);
    if (answer == TLeads::Stop) break;
    if (answer == TLeads::Yes) names.push_back(index->GetName());
  }
  return static_cast<int32_t>(names.size());
}

std::string TzkSqlTableProxy::FindIndexForFields(const std::vector<TzkSqlFieldProxy*>& fields, bool textOnly,
                                                 bool keepsNullKeys, bool skipCaseSensitiveText,
                                                 bool caseSensitiveTextRequired) const {
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices) return {};
  const int32_t count = static_cast<int32_t>(fields.size());
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
    const TzkIndexDescriptor* index = indices->GetIndex(i);
    const TzkCompKeyDescriptor* key = CompositeKey(index);
    if (!key || key->GetFilter() != nullptr || key->GetKeyFieldCount() < count) continue;
    bool fits = true;
    for (int32_t k = 0; k < count && fits; ++k) {
      const TzkKeyFieldDescriptor& keyField = *key->GetKeyField(k);
      const TzkTextKeyFieldDescriptor* text = TextKeyField(&keyField);
      if (keyField.GetFieldNumber() != fields[static_cast<size_t>(k)]->GetFieldNumber()) fits = false;
      else if (textOnly && !(text && text->GetIgnoreCase())) fits = false;
      else if (NullRuleRefuses(keyField, keepsNullKeys)) fits = false;
      else if (skipCaseSensitiveText && text && !text->GetIgnoreCase()) fits = false;
      else if (caseSensitiveTextRequired && text && text->GetIgnoreCase()) fits = false;
    }
    if (fits) return index->GetName();
  }
  return {};
}

bool TzkSqlTableProxy::FindIndexOnColumn(std::string_view column, std::string& text) const {
  const TzkMainIndicesDescriptor* indices = Indices();
  const TzkSqlFieldProxy* field = FieldByName(column);
  if (!field) throw Exception(zkFormat("Unknown column:%s", std::string(column)));
  if (!indices) return false;
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
    const TzkIndexDescriptor* index = indices->GetIndex(i);
    const TzkCompKeyDescriptor* key = CompositeKey(index);
    if (!key || key->GetKeyFieldCount() == 0 || key->GetKeyField(0)->GetFieldNumber() != field->GetFieldNumber())
      continue;
    text = "Index: " + index->GetName() + " - Constraint: " + index->GetConstraintName();
    return true;
  }
  return false;
}

std::string TzkSqlTableProxy::GetConstraintIndexName(std::string_view constraintName, bool noRaise) const {
  if (const TzkMainIndicesDescriptor* indices = Indices()) {
    for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
      const TzkIndexDescriptor* index = indices->GetIndex(i);
      if (zkSameTextAscii(index->GetConstraintName(), constraintName)) return index->GetName();
    }
  }
  if (noRaise) return {};
  throw EzkSqlProxyException(zkFormat("No such constraint found:\"%s\"", std::string(constraintName)));
}

bool TzkSqlTableProxy::IsFullTextIndexActive() const {
  const TzkIndexDescriptor* index = ActiveIndex();
  return index && dynamic_cast<const TzkMainIndexTokenKeyDescriptor*>(index->GetKeyDescriptor()) != nullptr;
}

int32_t TzkSqlTableProxy::GetIndexLocaleID(std::string_view indexName) const {
  const TzkCompKeyDescriptor* key = CompositeKey(FindIndexDescriptor(indexName));
  if (!key || key->GetKeyFieldCount() == 0) return 0;
  return KeyFieldLocaleID(*key->GetKeyField(0));
}

bool TzkSqlTableProxy::IsCaseSensitiveTextIndex(std::string_view indexName) const {
  const TzkCompKeyDescriptor* key = CompositeKey(FindIndexDescriptor(indexName));
  if (!key || key->GetKeyFieldCount() == 0) return false;
  const TzkKeyFieldDescriptor& first = *key->GetKeyField(0);
  const TzkTextKeyFieldDescriptor* text = TextKeyField(&first);
  return text && first.GetLocaleDescriptor() != nullptr && !text->GetIgnoreCase();
}

// ---- Ranges ---------------------------------------------------------------------------

namespace {

// Stores the first `count` values into the key fields of `key` in the
// proxy's record (initialised first), last first; returns the count still
// in use after the drop rules below.
int32_t StoreRangeValues(TzkSqlTableProxy& proxy, const TzkCompKeyDescriptor& key,
                         const TzkSqlVariantArray& values, int32_t count) {
  count = std::min({count, static_cast<int32_t>(values.size()), key.GetKeyFieldCount()});
  if (count <= 0) return 0;
  proxy.InitRecord();
  // Which values were stored: a bit each for the usual short keys.
  constexpr int32_t kBits = 64;
  uint64_t storedBits = 0;
  std::vector<bool> storedMore(count > kBits ? static_cast<size_t>(count) : 0);
  for (int32_t i = count - 1; i >= 0; --i) {
    TzkSqlFieldProxy* field = proxy.GetField(key.GetKeyField(i)->GetFieldNumber());
    const bool stored = field->SetValue(values[static_cast<size_t>(i)], true, false);
    if (count > kBits)
      storedMore[static_cast<size_t>(i)] = stored;
    else if (stored)
      storedBits |= uint64_t{1} << i;
  }
  const auto wasStored = [&](int32_t i) {
    return count > kBits ? static_cast<bool>(storedMore[static_cast<size_t>(i)]) : ((storedBits >> i) & 1u) != 0;
  };
  // A trailing unassigned value bounds nothing; a trailing NULL is a bound
  // of its own only when it is the sole value (a range on NULL).
  while (count > 0 && !wasStored(count - 1)) {
    const TzkVariant& last = values[static_cast<size_t>(count - 1)];
    if (last.IsEmpty() || (last.IsNull() && count > 1)) {
      --count;
      continue;
    }
    break;
  }
  return count;
}

}  // namespace

bool TzkSqlTableProxy::StoreIntegerEquality(const TzkCompKeyDescriptor& key, const TzkSqlVariantArray& values) {
  const int32_t segments = key.GetKeyFieldCount();
  if (segments <= 0 || static_cast<int32_t>(values.size()) < segments) return false;
  for (int32_t i = 0; i < segments; ++i) {
    const TzkVariant& value = values[static_cast<size_t>(i)];
    // varUInt64 may lie above the signed range: the general conversion
    // decides about it.
    if (!value.IsInteger() || value.VarType() == varUInt64) return false;
  }
  if (!lowKey_) {
    lowKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_));
    fields_->InitRecord(lowKey_.get());
  }
  // Only the key's fields and their null flags are written: the key is
  // built from them alone (the index's own filter is not applied to a
  // bound), and the rest of the bound record stays as the last range left
  // it. A value the general path would refuse or convert differently
  // (another type, out of the field's range) leaves this path before the
  // range is set; what was written by then is overwritten there.
  for (int32_t i = 0; i < segments; ++i) {
    const TzkSqlFieldProxy* field = GetField(key.GetKeyField(i)->GetFieldNumber());
    if (!field || field->IsBlob() ||
        !zkStoreIntegerNative(field->GetType(), lowKey_.get() + field->GetBufferOffset(), values[static_cast<size_t>(i)]))
      return false;
    zkClearBit(lowKey_.get() + fields_->GetNullFlagsOffset(), field->GetFieldNumber());
  }
  return true;
}

void TzkSqlTableProxy::SetRange(const TzkSqlVariantArray& lowValues, const TzkSqlVariantArray& highValues,
                                int32_t lowFieldCount, int32_t highFieldCount, bool lowInclusive, bool highInclusive,
                                int32_t partialLength) {
  if (activeExtraIndex_) {
    activeExtraIndex_->SetRange(lowValues, highValues, lowFieldCount, highFieldCount, lowInclusive, highInclusive,
                                partialLength);
    return;
  }
  // The active index's key, looked up once for the count and both bounds.
  const TzkCompKeyDescriptor* key = activeMemoryIndex_ ? &activeMemoryIndex_->Key() : CompositeKey(ActiveIndex());
  const int32_t segments = key ? key->GetKeyFieldCount() : 0;
  lowFieldCount = std::min(lowFieldCount, segments);
  highFieldCount = std::min(highFieldCount, segments);
  const int32_t extra = partialLength > 0 ? 1 : 0;
  // An equality on every field of the index with integer values for
  // integer fields (a nested loop's or a prepared statement's lookup by
  // key): the values go straight into the bound record's key fields, with
  // no record initialised, no value converted through the field proxies and
  // no record copied. Both ends are that one whole key.
  if (!activeMemoryIndex_ && key && segments > 0 && lowFieldCount == segments && &highValues == &lowValues &&
      highFieldCount == lowFieldCount && extra == 0 && lowInclusive && highInclusive &&
      StoreIntegerEquality(*key, lowValues)) {
    const TzkCursorRangeBound bound{0, 0, true, lowKey_.get(), false};
    if (const TzkErrorCode code = Server().InternalSetRange(bound, bound)) throw EzkSqlTableProxyException(code);
    return;
  }
  const void* low = nullptr;
  const void* high = nullptr;
  if (lowFieldCount + extra > 0 && key && StoreRangeValues(*this, *key, lowValues, lowFieldCount + extra) > 0) {
    if (!lowKey_) lowKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_));
    std::memcpy(lowKey_.get(), record_, static_cast<size_t>(recordLength_));
    low = lowKey_.get();
  }
  if (&highValues == &lowValues && highFieldCount == lowFieldCount) {
    // One array for both ends (an equality range): the same bound record.
    high = low;
  } else if (highFieldCount + extra > 0 && key &&
             StoreRangeValues(*this, *key, highValues, highFieldCount + extra) > 0) {
    if (!highKey_) highKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_));
    std::memcpy(highKey_.get(), record_, static_cast<size_t>(recordLength_));
    high = highKey_.get();
  }
  // A bound over every field of the index is a whole-key bound: field count
  // 0 ("all"), which lets a unique index's search stop at the one equal
  // key instead of looking for the first and last of a prefix.
  const auto boundFields = [&](int32_t count) { return extra == 0 && count == segments ? 0 : count; };
  if (activeMemoryIndex_) {
    activeMemoryIndex_->SetRange(low, boundFields(lowFieldCount), lowInclusive, high, boundFields(highFieldCount),
                                 highInclusive, partialLength);
    return;
  }
  const TzkCursorRangeBound start{boundFields(lowFieldCount), partialLength, lowInclusive, low, false};
  const TzkCursorRangeBound end{boundFields(highFieldCount), partialLength, highInclusive, high, false};
  if (const TzkErrorCode code = Server().InternalSetRange(start, end)) throw EzkSqlTableProxyException(code);
}

void TzkSqlTableProxy::SetRangeToValue(const TzkVariant& value) {
  // One array for both ends, kept per thread: a probe per outer row (an IN
  // or EXISTS sub-query's key lookup) makes no array. SetRange copies the
  // value into its bound record and keeps no reference to the array, and
  // nothing it calls sets a range through here again.
  thread_local TzkSqlVariantArray values(1);
  values[0] = value;
  SetRange(values, values, 1, 1, true, true, 0);
}

TzkErrorCode TzkSqlTableProxy::ResetRange() {
  if (activeMemoryIndex_) {
    activeMemoryIndex_->ResetRange();
    return 0;
  }
  if (activeExtraIndex_) return activeExtraIndex_->ResetRange();
  // A pending cursor has no range: it was not moved since its reset.
  if (physicalPending_) return 0;
  return Server().InternalResetRange();
}

namespace {

// The main-index token index of the table's full-text indexes that writes
// to index `number`, with its full-text index; false when none does.
bool FindTokenIndex(const TzkTokenIndexHubDescriptor& hub, int32_t number,
                    const TzkMainIndexTokenIndexDescriptor*& found) {
  for (int32_t i = 0; i < hub.GetCount(); ++i) {
    const TzkBaseTokenIndexDescriptor* item = hub.GetItem(i);
    if (const auto* nested = dynamic_cast<const TzkTokenIndexHubDescriptor*>(item)) {
      if (FindTokenIndex(*nested, number, found)) return true;
    } else if (const auto* main = dynamic_cast<const TzkMainIndexTokenIndexDescriptor*>(item)) {
      if (main->GetMainIndexNumber() == number) {
        found = main;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void TzkSqlTableProxy::SetWordRange(std::u16string_view word) {
  static_cast<void>(Cursor());
  const TzkBaseIndexEngine* index = tableCursor_ ? tableCursor_->IndexEngine() : nullptr;
  const auto* keys = index ? dynamic_cast<const TzkMainIndexTokenKeyEngine*>(&index->KeyEngine()) : nullptr;
  if (!keys) throw EzkSqlTableProxyException(zkErrNoAssociatedIndex);
  // The word as the index stores it, so that it meets its own entries.
  TzkWideString stored(word);
  stored.resize(static_cast<size_t>(keys->CutLength(stored)));
  const int32_t number = IndexOf(activeIndexName_);
  if (const TzkBaseTableDescriptor* table = UnsettledCursor().GetTableDescriptor(); table && number >= 0) {
    if (const TzkFulltextDescriptor* fulltext = zkFindFulltextDescriptor(*table)) {
      for (int32_t i = 0; i < fulltext->GetFulltextIndexCount(); ++i) {
        const TzkFulltextIndexDescriptor& ft = *fulltext->GetFulltextIndex(i);
        const TzkMainIndexTokenIndexDescriptor* tokenIndex = nullptr;
        if (FindTokenIndex(ft.GetTokenIndexHub(), number, tokenIndex)) {
          stored = zkFulltextSearchWord(ft, *tokenIndex, *keys, word);
          break;
        }
      }
    }
  }
  std::vector<uint8_t> key(static_cast<size_t>(keys->GetKeyLength()));
  keys->BuildTokenKey(stored, 0, key.data());
  const TzkCursorRangeBound bound{1, 0, true, key.data(), true};
  if (const TzkErrorCode code = Server().InternalSetRange(bound, bound)) throw EzkSqlTableProxyException(code);
}

// ---- Cursors --------------------------------------------------------------------------

std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::Clone(TzkSqlNode* ownerNode) {
  // A proxy without a server cursor has nothing to clone.
  if (!serverCursor_ || detached_) throw EzkSqlTableProxyException(zkErrNotSupported);
  TzkServerObjectPtr<TzkAbstractCursor> clone;
  // The clone keeps the cursor's open mode: a live result writes through it.
  if (const TzkErrorCode code = Server().InternalCloneCursor(zkOpenReadWrite, clone, false)) {
    throw EzkSqlTableProxyException(code);
  }
  auto proxy = std::make_unique<TzkSqlTableProxy>(ownerNode, alias_, tableName_, clone.release(), false,
                                                  *formatSettings_);
  proxy->SetDatabaseProxy(host_);
  proxy->SetTemporary(true);
  return proxy;
}

void TzkSqlTableProxy::ReplaceCursor(std::unique_ptr<TzkSqlTableProxy> other) {
  zkAssert(other != nullptr && !other->detached_ && !detached_, "cursor replacement without cursors");
  SettlePhysicalOrder();
  other->SettlePhysicalOrder();
  const std::string otherIndex = other->activeIndexName_;
  std::swap(cursor_, other->cursor_);
  std::swap(borrowedCursor_, other->borrowedCursor_);
  std::swap(closeRequestCallback_, other->closeRequestCallback_);
  other->ownerNode_ = nullptr;
  // Field proxies cache the descriptors: rebuilt over the new cursor.
  TzkBaseTableDescriptor* table = cursor_->GetTableDescriptor();
  zkAssert(table != nullptr && table->GetFieldsDescriptor() != nullptr, "cursor without a table descriptor");
  // A new cursor of the same layout (a refilled result, its sorted or
  // duplicate-free copy) keeps the field proxies: column references and
  // copiers of the queries reading this table hold them. Compared while
  // the old cursor (and the descriptors the proxies read) still lives.
  const TzkFieldsDescriptor* next = table->GetFieldsDescriptor();
  bool sameLayout = next->GetRecordLength() == recordLength_ && next->GetFieldCount() == fieldList_.GetCount();
  for (int32_t i = 0; sameLayout && i < fieldList_.GetCount(); ++i) {
    const TzkSqlFieldProxy& old = *fieldList_.GetField(i);
    const TzkFieldDescriptor& field = *next->GetField(i);
    sameLayout = old.GetDescriptor() && field.GetFieldType() == old.GetRealType() &&
                 field.GetOffset() == old.GetBufferOffset() && field.GetUnits() == old.GetUnits() &&
                 field.GetDecimals() == old.GetDecimals() && field.GetName() == old.GetName();
  }
  other->fieldList_.Clear();
  other.reset();
  if (sameLayout) {
    fields_ = table->GetFieldsDescriptor();
    fields_->InitRecord(record_);
    RebindCursor();
    for (int32_t i = 0; i < fieldList_.GetCount(); ++i) fieldList_.GetField(i)->RebindDescriptor();
    SetNullRecord();
    activeIndexName_ = zkSqlMustMatchNoIndexName;
    SetActiveIndex(otherIndex == zkSqlUnknownIndexName ? std::string_view() : std::string_view(otherIndex));
    return;
  }
  fieldList_.Clear();
  fields_ = table->GetFieldsDescriptor();
  if (fields_->GetRecordLength() != recordLength_) {
    recordLength_ = fields_->GetRecordLength();
    ownRecord_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_));
    record_ = ownRecord_.get();
    // The range bounds are made at the next range, of the new length.
    lowKey_.reset();
    highKey_.reset();
  }
  fields_->InitRecord(record_);
  RebindCursor();
  TzkSqlFieldProxyFactory factory = zkGetSqlFieldProxyFactory();
  for (int32_t i = 0; i < fields_->GetFieldCount(); ++i) {
    fieldList_.Add(factory ? factory(this, i) : std::make_unique<TzkSqlFieldProxy>(this, i));
  }
  SetNullRecord();
  activeIndexName_ = zkSqlMustMatchNoIndexName;
  SetActiveIndex(otherIndex == zkSqlUnknownIndexName ? std::string_view() : std::string_view(otherIndex));
}

bool TzkSqlTableProxy::ExchangeCursors(TzkSqlTableProxy& other) {
  auto owned = [](const TzkSqlTableProxy& p) {
    return p.cursor_ && p.fields_ && p.temporary_ && !p.detached_ && !p.borrowedCursor_ && !p.closeRequestCallback_ &&
           !p.mappingCursor_ && !p.batchMode_ && !p.metaTable_;
  };
  if (&other == this || !owned(*this) || !owned(other) || host_ != other.host_) return false;
  if (recordLength_ != other.recordLength_ || fieldList_.GetCount() != other.fieldList_.GetCount() ||
      fields_->GetFieldCount() != fieldList_.GetCount() ||
      other.fields_->GetFieldCount() != other.fieldList_.GetCount())
    return false;
  for (int32_t i = 0; i < fieldList_.GetCount(); ++i) {
    const TzkSqlFieldProxy& a = *fieldList_.GetField(i);
    const TzkSqlFieldProxy& b = *other.fieldList_.GetField(i);
    if (!a.GetDescriptor() || !b.GetDescriptor() || a.GetRealType() != b.GetRealType() ||
        a.GetBufferOffset() != b.GetBufferOffset() || a.GetUnits() != b.GetUnits() ||
        a.GetDecimals() != b.GetDecimals() || a.GetName() != b.GetName() || a.GetLocaleID() != b.GetLocaleID() ||
        a.GetDescriptor()->GetHidden() != b.GetDescriptor()->GetHidden())
      return false;
  }
  SettlePhysicalOrder();
  other.SettlePhysicalOrder();
  std::swap(cursor_, other.cursor_);
  for (TzkSqlTableProxy* p : {this, &other}) {
    // Field proxies cache the descriptors: bound to the new cursor's.
    p->fields_ = p->cursor_->GetTableDescriptor()->GetFieldsDescriptor();
    p->fields_->InitRecord(p->record_);
    p->RebindCursor();
    for (int32_t i = 0; i < p->fieldList_.GetCount(); ++i) p->fieldList_.GetField(i)->RebindDescriptor();
    p->SetNullRecord();
    p->activeIndexName_ = zkSqlMustMatchNoIndexName;
    p->SetActiveIndex(std::string_view());
  }
  return true;
}

bool TzkSqlTableProxy::IsNonStrictAssignment() {
  if (nonStrictAssignment_.empty()) {
    // A proxy whose cursor a restructure took answers as every other
    // operation does (refused), property lines or not.
    TzkAbstractCursor& cursor = UnsettledCursor();
    // No property line anywhere: nothing to look up the session chain for
    // (asked at every INSERT execution).
    if (!TzkExtendableServerObject::AnyPropertySet()) return false;
    std::string value;
    TzkAbstractDatabase* database = cursor.GetDatabase();
    TzkAbstractSession* session = database ? database->GetSession() : nullptr;
    if (session && session->FindProperty("NONSTRICTASSIGNMENT", value)) nonStrictAssignment_ = value;
  }
  return nonStrictAssignment_ == "1";
}

bool TzkSqlTableProxy::QueryOwnerJoin() const { return ownerNode_ && ownerNode_->QueryJoinTest(); }

// The table cursor's BLOB and named-stream operations, its BLOB handler
// choice and the caching handler's store (a temporary table).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFulltextDescriptors.h"
#include "zkseFulltextEngine.h"
#include "zksrBlobHandlerBase.h"
#include "zksrBlobHandlerCaching.h"
#include "zksrBlobHandlerPassthrough.h"
#include "zksrBlobLinkHandler.h"
#include "zksrServerDatabase.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTableCursorLevel.h"

namespace {

// Passes the code through ParkError with no further details, so a refusal can be parked and
// returned in a single expression.
TzkErrorCode BlobsFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

// BLOB copies move at most this many bytes per read and write.
constexpr uint32_t kBlobCopyChunk = 1u << 20;
// Maximum bytes "all".
constexpr uint32_t kAllBytes = 0xFFFFFFFFu;

bool IsBlobFieldType(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

// Whether an extractor (or one below it) reads a BLOB field of `fields`.
bool ExtractsBlob(const TzkBaseTokenExtractorDescriptor& item, const TzkFieldsDescriptor& fields) {
  // A hub is a composite of extractors, so the search descends into each item and stops at the
  // first BLOB field found. An empty hub answers false.
  if (const auto* hub = dynamic_cast<const TzkTokenExtractorHubDescriptor*>(&item)) {
    for (int32_t i = 0; i < hub->GetCount(); ++i)
      if (ExtractsBlob(*hub->GetItem(i), fields)) return true;
    return false;
  }
  if (const auto* field = dynamic_cast<const TzkFieldTokenExtractorDescriptor*>(&item)) {
    const int32_t number = field->GetFieldNumber();
    // The range test runs before GetField, so a field number such as -1 counts as "no BLOB" and is
    // not used as an index.
    return number >= 0 && number < fields.GetFieldCount() && IsBlobFieldType(fields.GetField(number)->GetFieldType());
  }
  return false;
}

// Whether the table's full-text extractors read BLOB fields: then the old
// record's BLOB text must be read as stored, which only the caching
// handler can do after the record's BLOBs were changed.
bool FulltextReadsBlobs(const TzkServerBaseTable& table) {
  // A table with no descriptors, or with no full-text descriptor among them, has no extractors to
  // examine and answers false.
  if (!table.TableDescriptor() || !table.FieldsDescriptor()) return false;
  const TzkFulltextDescriptor* fulltext = zkFindFulltextDescriptor(*table.TableDescriptor());
  if (!fulltext) return false;
  for (int32_t i = 0; i < fulltext->GetFulltextIndexCount(); ++i)
    if (ExtractsBlob(fulltext->GetFulltextIndex(i)->GetTokenExtractorHub(), *table.FieldsDescriptor())) return true;
  return false;
}

// The caching handler's store: a temporary table of the shared cache
// dictionary ("BlobNr" Int64, "BlobStateInfo" Byte, "CachedBlob" Blob,
// "FieldNo" Int32; index "Default" on "BlobNr"), read and changed through
// the internal operations of a cursor of the owning cursor's database, so
// its changes nest in the owning cursor's transaction and roll back with
// it. Rows are few (the BLOBs of the record being edited).
class TzkServerBlobCacheStore final : public IzkBlobCacheStore {
 public:
  // These positions must match the field order of the cache dictionary. kCached is also the field
  // number handed to each BLOB call on the store's cursor.
  static constexpr int32_t kBlobNr = 0;
  static constexpr int32_t kState = 1;
  static constexpr int32_t kCached = 2;
  static constexpr int32_t kField = 3;

  TzkServerBlobCacheStore(TzkServerDatabase& database, uint32_t timeout)
      : cursor_(TzkServerTableCursor::CreateTemporary(database, timeout, zkGetBlobCacheDictionary())) {
    // Find looks rows up by BlobNr alone, so the index on that field has to be current before the
    // first lookup.
    zkCheckError(cursor_->InternalSwitchToIndex("Default", 0, false));
    // Both buffers are allocated once at the record length and reused by the operations below. A
    // row in record_ therefore lasts only until the next operation that reads or builds one.
    record_.assign(static_cast<size_t>(cursor_->RecordLength()), 0);
    key_.assign(record_.size(), 0);
  }

  // Find loads the row into record_ and its fields are then decoded from there. When there is no
  // such row, the answer is false and `row` is left untouched.
  bool FindRow(TzkBlobNumber blobNr, TzkBlobCacheRow& row) override {
    if (!Find(blobNr)) return false;
    row.BlobNr = blobNr;
    row.State = *Fields().GetFieldDataPtr(kState, record_.data());
    const uint8_t* cached = Fields().GetFieldDataPtr(kCached, record_.data());
    // A NULL field has no data pointer, and that is reported as 0, meaning no changed copy.
    // InsertRow keeps the same rule by leaving the field NULL for 0.
    row.CachedBlob = cached ? zkLoadLE64(cached) : 0;
    row.Field = static_cast<int32_t>(zkLoadLE32(Fields().GetFieldDataPtr(kField, record_.data())));
    return true;
  }

  void InsertRow(const TzkBlobCacheRow& row) override {
    const TzkFieldsDescriptor& fields = Fields();
    // record_ may still hold the row of an earlier lookup, so it is initialised before the new
    // values go in.
    fields.InitRecord(record_.data());
    Store64(kBlobNr, row.BlobNr);
    fields.SetFieldNull(kState, record_.data(), false);
    *fields.GetFieldDataPtr(kState, record_.data()) = row.State;
    if (row.CachedBlob != 0) Store64(kCached, row.CachedBlob);
    fields.SetFieldNull(kField, record_.data(), false);
    // The signed number is stored as its 32-bit pattern and cast back in FindRow, so -1 is kept as
    // 0xFFFFFFFF and read as -1 again.
    zkStoreLE32(fields.GetFieldDataPtr(kField, record_.data()), static_cast<uint32_t>(row.Field));
    zkCheckError(cursor_->InternalInsert(false, 0, record_.data()));
  }

  bool DeleteRow(TzkBlobNumber blobNr) override {
    // Find does two jobs here: it places the cursor on the row to delete and fills record_, which
    // InternalDelete is given. A missing row is an answer, not an error.
    if (!Find(blobNr)) return false;
    // The store cursor's handler frees the changed copy with the row.
    zkCheckError(cursor_->InternalDelete(record_.data()));
    return true;
  }

  // Counts by walking the whole table, which moves the cursor and overwrites record_. End of table
  // is the normal way out, and other non-zero codes go to zkCheckError.
  int64_t RowCount() override {
    zkCheckError(cursor_->InternalSetToBegin());
    int64_t count = 0;
    for (;;) {
      const TzkErrorCode code = cursor_->InternalNext(false, record_.data());
      if (code == zkErrEndOfTable) return count;
      zkCheckError(code);
      ++count;
    }
  }

  // Creates the BLOB before any row refers to it. The number becomes part of a row only when it is
  // passed to InsertRow as CachedBlob.
  TzkBlobNumber CreateCachedBlob() override {
    TzkBlobNumber blobNr = 0;
    zkCheckError(cursor_->InternalCreateBlob(kCached, blobNr));
    return blobNr;
  }
  TzkBlobNumber CreateCachedFileBlob(std::string_view fileName) override {
    TzkBlobNumber blobNr = 0;
    zkCheckError(cursor_->InternalCreateFileBlob(kCached, fileName, blobNr));
    return blobNr;
  }
  uint32_t GetCachedBlobLength(TzkBlobNumber cached) override {
    uint32_t length = 0;
    zkCheckError(cursor_->InternalGetBlobLength(kCached, cached, length, false));
    return length;
  }
  void ReadCachedBlob(TzkBlobNumber cached, uint32_t offset, uint32_t count, TStream& stream) override {
    zkCheckError(cursor_->InternalReadBlob(kCached, cached, offset, count, stream, false));
  }
  void WriteCachedBlob(TzkBlobNumber cached, uint32_t offset, const void* data, uint32_t count) override {
    zkCheckError(cursor_->InternalWriteBlob(kCached, cached, offset, count, data));
  }
  void TruncateCachedBlob(TzkBlobNumber cached, uint32_t length) override {
    zkCheckError(cursor_->InternalTruncateBlob(kCached, cached, length));
  }

 private:
  const TzkFieldsDescriptor& Fields() const { return cursor_->Fields(); }
  void Store64(int32_t field, uint64_t value) {
    // The field must be marked not NULL first, because a NULL field yields no data pointer to
    // store through.
    Fields().SetFieldNull(field, record_.data(), false);
    zkStoreLE64(Fields().GetFieldDataPtr(field, record_.data()), value);
  }
  // Places the cursor on the row of `blobNr` (read into record_).
  bool Find(TzkBlobNumber blobNr) {
    // The search key is built in its own buffer because record_ receives the row that is found.
    // Only BlobNr is filled in, which is the one field the index needs.
    Fields().InitRecord(key_.data());
    Fields().SetFieldNull(kBlobNr, key_.data(), false);
    zkStoreLE64(Fields().GetFieldDataPtr(kBlobNr, key_.data()), blobNr);
    const TzkErrorCode code = cursor_->InternalFindRecordByKey(1, 0, true, true, record_.data(), key_.data(), false);
    // Only "not found" becomes false. Other errors go to zkCheckError, so a failed lookup is not
    // mistaken for a BLOB without a row.
    if (code == zkErrRecordNotFound) return false;
    zkCheckError(code);
    return true;
  }

  TzkServerObjectPtr<TzkServerTableCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> key_;
};

// The full-text cursor engine's BLOB text: the old record's BLOBs as
// stored (past the caching handler's changed copies), the new record's
// through the handler. Called inside the change, under its table access.
class TzkCursorBlobTextSource final : public IzkFulltextBlobSource {
 public:
  explicit TzkCursorBlobTextSource(TzkServerTableCursor& cursor) : cursor_(cursor) {}

  // Reports its outcome in text.Code. On an error code Bytes stays empty, while External may
  // already be set.
  void ReadBlobText(int32_t field, uint64_t number, bool stored, TzkFulltextBlobText& text) override {
    text = TzkFulltextBlobText{};
    // The handler is fetched from the cursor on each call, so a handler replaced by
    // MakeBlobHandler is picked up without rebuilding this source.
    TzkBaseBlobHandler* handler = cursor_.BlobHandler();
    TzkBaseTransaction* transaction = cursor_.StorageTransaction();
    if (!handler || !handler->Engine()) {
      text.Code = BlobsFail(zkErrNotSupported);
      return;
    }
    TzkBaseBlobEngine& engine = *handler->Engine();
    // The stored copy is asked for only when the cursor caches BLOBs. With a pass-through handler
    // there is just one copy, so stored = true still gives fromTable = false.
    const bool fromTable = stored && cursor_.CachingBlobs();
    std::string name;
    TzkBlobNumber target = 0;
    // File and link BLOBs both count as external. The link lookup runs only if the BLOB is not a
    // file, and the name and target it fills in are not used further.
    text.External = engine.GetFileBlobName(transaction, name, number) ||
                    engine.GetLinkBlobInfo(transaction, name, target, number);
    uint32_t length = 0;
    TzkMemoryStream stream;
    if (transaction) {
      text.Code = handler->GetBlobLength(*transaction, field, length, number, fromTable);
      // An empty BLOB skips the read and ends with code 0 and no bytes.
      if (text.Code == 0 && length > 0)
        text.Code = handler->ReadBlob(*transaction, field, stream, length, 0, number, fromTable);
    } else {
      // Without a transaction the handler cannot be called, as it takes a transaction by
      // reference. The engine is read directly instead, with the link handler passed along so that
      // links can be resolved.
      text.Code = engine.GetBlobLength(nullptr, length, &TzkBaseBlobLinkHandler::LengthCallback,
                                       handler->LinkHandler(), number);
      if (text.Code == 0 && length > 0)
        text.Code = engine.ReadBlob(nullptr, 0, stream, &TzkBaseBlobLinkHandler::ReadCallback, handler->LinkHandler(),
                                    length, number);
    }
    if (text.Code != 0) return;
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    text.Bytes.assign(bytes, bytes + stream.Size());
  }

 private:
  TzkServerTableCursor& cursor_;
};

}  // namespace

// ---- Handler and protocols ----------------------------------------------------------------------

void TzkServerTableCursor::DeleteBlobTextSource(IzkFulltextBlobSource* source) noexcept {
  // The cast is valid because MakeBlobHandler pairs this deleter only with a
  // TzkCursorBlobTextSource. That type is local to this source file, so the deletion has to happen
  // here.
  delete static_cast<TzkCursorBlobTextSource*>(source);
}

// Chooses among three handlers: the null one when the table has no BLOB engine or BLOB fields, the
// caching one when asked for or when full-text indexing reads BLOBs, and the pass-through one
// otherwise. cachingBlobs_ is reset first and set only in the caching branch, and the read
// operations rely on it matching the handler.
void TzkServerTableCursor::MakeBlobHandler(bool caching) {
  TzkServerBaseTable& table = *table_;
  auto* database = dynamic_cast<TzkServerDatabase*>(GetDatabase());
  TzkBaseBlobLinkHandler* link = database ? database->BlobLinkHandler() : nullptr;
  cachingBlobs_ = false;
  if (!table.BlobEngine() || !table.HasBlobFields()) {
    blobHandler_ = std::make_unique<TzkNullBlobHandler>();
  } else if (database && table.Root().Kind() != zkRootTableCursorTemp && (caching || FulltextReadsBlobs(table))) {
    // Temporary tables are kept out of this branch. The caching handler's store is itself a
    // temporary table, so caching there would require a store for the store.
    const uint32_t timeout = GetTimeout();
    blobHandler_ = std::make_unique<TzkCachingBlobHandler>(
        *table.FieldsDescriptor(), link, *table.BlobEngine(),
        [database, timeout] { return std::make_unique<TzkServerBlobCacheStore>(*database, timeout); });
    cachingBlobs_ = true;
  } else {
    blobHandler_ = std::make_unique<TzkPassthroughBlobHandler>(*table.FieldsDescriptor(), link, *table.BlobEngine());
  }
  // The text source is made whichever handler was chosen, since it asks the cursor for the handler
  // and the caching state when it is called.
  if (table.FulltextEngine())
    fulltextBlobs_ = std::unique_ptr<IzkFulltextBlobSource, void (*)(IzkFulltextBlobSource*)>(
        new TzkCursorBlobTextSource(*this), &TzkServerTableCursor::DeleteBlobTextSource);
}

// Runs one change under the full write protocol: refuse if not writable, lock the pseudo record,
// start a level, take write access to the table, run the step, commit, unlock. The link form skips
// the lock. The result is the first failing code, or 0.
template <class TStep>
TzkErrorCode TzkServerTableCursor::RunBlobWrite(bool linkForm, TStep&& step) {
  if (ReadOnly()) return BlobsFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  bool pseudoNew = false;
  if (!linkForm && shareMode_ != 0) {
    const TzkLockResult result = LockRecord(pseudoRecordRef_, false);
    if (!zkIsLockGranted(result)) return ReportLockFailure(zkErrFileLocked);
    // Remembers whether this call obtained the lock. A lock the cursor already held must survive
    // the call, so only a newly granted one is released at the end.
    pseudoNew = result == lrGrantedNew;
  }
  TzkErrorCode code;
  {
    // The write protocol nests a level in a user transaction; the link
    // form starts one only when no transaction runs (exclusive access
    // needs a transaction).
    TzkImplicitLevel level(TransContext(), !linkForm || !CurrentTransaction());
    // For example, a link created inside a running transaction gets no level of its own, while the
    // same call outside one does. Other writes ask for a level in both cases.
    code = level.Start();
    if (code == 0) {
      {
        // The inner block ends the table access before the level is committed.
        TzkCursorTableAccess access(*this, true, false);
        code = access.Code();
        if (code == 0) {
          try {
            // CurrentTransaction is dereferenced only here, after the level has started and access
            // was granted.
            code = step(*CurrentTransaction());
          } catch (...) {
            // Exceptions are turned into codes at this point, so the commit is skipped and the
            // unlock below still runs.
            code = HandleCurrentException();
          }
        }
      }
      if (code == 0) code = level.Commit();
    }
  }
  // The lock is released only after the level has ended, committed or not. TzkKeepParked protects
  // the error parked by the step from being replaced during the unlock.
  if (pseudoNew) {
    TzkKeepParked keep;
    UnlockRecord(pseudoRecordRef_);
  }
  return code;
}

// Runs one read under shared table access. The step receives StorageTransaction(), which can be
// null, so each step needs a branch for reading without a transaction.
template <class TStep>
TzkErrorCode TzkServerTableCursor::RunBlobRead(TStep&& step) {
  // Outside a transaction the committed BLOB is read from the engine;
  // only a caching handler holding changed copies needs a transaction for
  // its own reads, which it gets as a level of its own.
  bool level = false;
  if (cachingBlobs_ && !CurrentTransaction()) {
    try {
      // Asking the handler may throw. Nothing has been started yet, so the exception can be
      // converted and returned directly.
      level = blobHandler_->HasCachedBlobs();
    } catch (...) {
      return HandleCurrentException();
    }
  }
  // The flag is true only for a caching cursor with no current transaction whose handler holds
  // changed copies. In other cases the read starts no level.
  TzkImplicitLevel implicit(TransContext(), level);
  TzkErrorCode code = implicit.Start();
  if (code != 0) return code;
  {
    TzkCursorTableAccess access(*this, false, false);
    if (access.Code() != 0) return access.Code();
    try {
      code = step(StorageTransaction());
    } catch (...) {
      code = HandleCurrentException();
    }
  }
  if (code == 0) code = implicit.Commit();
  return code;
}

// ---- BLOB operations -----------------------------------------------------------------------------

namespace {
// Covers both a cursor with no handler and a handler with no engine, so the operations below can
// use Engine() without testing it again.
bool HasBlobs(const TzkBaseBlobHandler* handler) noexcept { return handler && handler->Engine(); }
}  // namespace

TzkErrorCode TzkServerTableCursor::InternalCreateBlob(int32_t field, TzkBlobNumber& blobNumber) {
  // Cleared before the checks, so a refusal leaves 0 and not a stale number.
  blobNumber = 0;
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return blobHandler_->CreateBlob(transaction, field, blobNumber);
  });
}

TzkErrorCode TzkServerTableCursor::InternalCreateFileBlob(int32_t field, std::string_view fileName,
                                                          TzkBlobNumber& blobNumber) {
  blobNumber = 0;
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return blobHandler_->CreateFileBlob(transaction, field, blobNumber, fileName);
  });
}

TzkErrorCode TzkServerTableCursor::InternalCreateBlobLink(std::string_view tableName, TzkBlobNumber source,
                                                          TzkBlobNumber& blobNumber) {
  blobNumber = 0;
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobWrite(true, [&](TzkServerTransaction& transaction) {
    // The caller names no field for a link, and -1 is passed in its place. Deleting by number and
    // CopyBlobInto do the same.
    return blobHandler_->CreateLinkBlob(transaction, -1, blobNumber, source, tableName);
  });
}

// Frees the BLOB whatever it contains, unlike InternalFreeBlob, which frees it only if it is
// empty.
TzkErrorCode TzkServerTableCursor::InternalDeleteBlob(TzkBlobNumber blobNumber) {
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return blobHandler_->FreeBlob(transaction, -1, blobNumber);
  });
}

TzkErrorCode TzkServerTableCursor::InternalFreeBlob(int32_t field, TzkBlobNumber blobNumber) {
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  bool freed = false;
  // The level commits what was freed; the answer then tells the caller to
  // set the field NULL.
  const TzkErrorCode code = RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return blobHandler_->FreeBlobIfEmpty(transaction, field, freed, blobNumber);
  });
  // A real failure leaves first. After this, 0 means the BLOB was not freed, and zkErrBlobModified
  // means it was freed and the level committed.
  if (code != 0) return code;
  return freed ? BlobsFail(zkErrBlobModified) : 0;
}

TzkErrorCode TzkServerTableCursor::InternalWriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                                     uint32_t length, const void* data) {
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    // The handler takes length before offset, the reverse of this method's parameters. Both are
    // uint32_t, so swapping them would compile without a complaint.
    return blobHandler_->WriteBlob(transaction, field, data, length, offset, blobNumber);
  });
}

TzkErrorCode TzkServerTableCursor::InternalTruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) {
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return blobHandler_->TruncateBlob(transaction, field, length, blobNumber);
  });
}

TzkErrorCode TzkServerTableCursor::InternalReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                                    uint32_t length, TStream& target, bool oldValue) {
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  return RunBlobRead([&](TzkBaseTransaction* transaction) -> TzkErrorCode {
    if (transaction) return blobHandler_->ReadBlob(*transaction, field, target, length, offset, blobNumber, oldValue);
    if (oldValue && !cachingBlobs_) return BlobsFail(zkErrNotSupported);  // the pass-through handler keeps no other copy
    // With no transaction there are no changed copies, so the engine's BLOB serves as both the old
    // and the current value for a caching cursor. The engine takes the offset early and the length
    // late, unlike the handler.
    return blobHandler_->Engine()->ReadBlob(nullptr, offset, target, &TzkBaseBlobLinkHandler::ReadCallback,
                                            blobHandler_->LinkHandler(), length, blobNumber);
  });
}

TzkErrorCode TzkServerTableCursor::InternalGetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                                         bool oldValue) {
  length = 0;
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  // Chooses the copy by the same tests as InternalReadBlob, so a length and a read with the same
  // oldValue refer to the same BLOB content.
  return RunBlobRead([&](TzkBaseTransaction* transaction) -> TzkErrorCode {
    if (transaction) return blobHandler_->GetBlobLength(*transaction, field, length, blobNumber, oldValue);
    if (oldValue && !cachingBlobs_) return BlobsFail(zkErrNotSupported);
    return blobHandler_->Engine()->GetBlobLength(nullptr, length, &TzkBaseBlobLinkHandler::LengthCallback,
                                                 blobHandler_->LinkHandler(), blobNumber);
  });
}

TzkErrorCode TzkServerTableCursor::InternalCachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) {
  cached = false;
  // Refused for a cursor without the caching handler, which is different from answering that the
  // BLOB is not cached.
  if (!cachingBlobs_) return BlobsFail(zkErrNotSupported);
  return RunBlobRead([&](TzkBaseTransaction* transaction) -> TzkErrorCode {
    // Without a transaction the handler holds no changed copies.
    if (!transaction) return 0;
    return blobHandler_->IsBlobCached(*transaction, field, cached, blobNumber);
  });
}

bool TzkServerTableCursor::GetBlobLinkTarget(int32_t field, std::string& tableName, TzkBlobNumber& linked,
                                             TzkBlobNumber blobNumber) {
  tableName.clear();
  linked = 0;
  if (!HasBlobs(blobHandler_.get())) return false;
  bool isLink = false;
  // The step itself returns 0 and passes its answer through isLink. Errors from table access or
  // exceptions go to zkCheckError, because a plain false would read as "not a link".
  zkCheckError(RunBlobRead([&](TzkBaseTransaction* transaction) -> TzkErrorCode {
    isLink = transaction ? blobHandler_->GetLinkBlobInfo(*transaction, field, linked, tableName, blobNumber)
                         : blobHandler_->Engine()->GetLinkBlobInfo(nullptr, tableName, linked, blobNumber);
    return 0;
  }));
  // Resets the outputs whatever the lookup left in them, so a false answer comes with an empty
  // name and 0.
  if (!isLink) {
    tableName.clear();
    linked = 0;
  }
  return isLink;
}

namespace {

// Copies up to `maximumBytes` bytes of `sourceBlob` into `target` from
// offset 0, in reads of at most `chunk` bytes, until a read returns
// nothing; `copied` receives the bytes written.
TzkErrorCode CopyBlobChunks(TzkServerBaseCursor& source, TzkBlobNumber sourceBlob, TzkServerTableCursor& target,
                            int32_t field, TzkBlobNumber targetBlob, uint32_t maximumBytes, uint32_t chunk,
                            uint32_t& copied) {
  copied = 0;
  // The chunk is 0 when the source is empty or the limit is 0. Copying nothing is then a success.
  if (chunk == 0) return 0;
  TzkMemoryStream buffer(chunk);
  uint32_t left = maximumBytes;
  // With no limit, a chunk of 1,048,576 and a source of 2,500,000 bytes, the reads return
  // 1,048,576, 1,048,576 and 402,848 bytes, and a fourth returns nothing and ends the loop. With a
  // limit of 1,500,000 the second read asks for 451,424 and `left` reaches 0, so no extra read is
  // made.
  while (left > 0) {
    // The buffer is emptied and rewound for each round, because its size afterwards is taken as
    // the number of bytes just read.
    buffer.SetSize(0);
    buffer.SetPosition(0);
    if (const TzkErrorCode code =
            source.InternalReadBlob(field, sourceBlob, copied, std::min(left, chunk), buffer, false))
      return code;
    const auto got = static_cast<uint32_t>(buffer.Size());
    if (got == 0) break;
    if (const TzkErrorCode code = target.InternalWriteBlob(field, targetBlob, copied, got, buffer.Memory()))
      return code;
    // Advances by the bytes received, not the bytes requested, so a short read is continued
    // without a gap. `copied` is the offset in both source and target.
    copied += got;
    left -= got;
  }
  return 0;
}

}  // namespace

TzkErrorCode TzkServerTableCursor::CopyBlobFrom(TzkServerBaseCursor& from, int32_t field, uint32_t maximumBytes,
                                                TzkBlobNumber& blobNumber, TzkBlobNumber sourceBlob) {
  blobNumber = 0;
  if (!HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  // Only a table cursor can be asked for a handler and a file name. Any other kind of source
  // cursor is copied as plain data through its virtual operations.
  auto* sourceTable = dynamic_cast<TzkServerTableCursor*>(&from);
  TzkBaseBlobHandler* sourceHandler = sourceTable ? sourceTable->BlobHandler() : nullptr;
  if (sourceTable && !HasBlobs(sourceHandler)) return BlobsFail(zkErrNotSupported);
  std::string fileName;
  bool isFile = false;
  if (sourceTable) {
    TzkServerTableCursor& source = *sourceTable;
    // The source's access is held only for the name lookup and ends with this block. The calls
    // that follow take their own access.
    TzkCursorTableAccess access(source, false, false);
    if (access.Code() != 0) return access.Code();
    try {
      isFile = sourceHandler->Engine()->GetFileBlobName(source.StorageTransaction(), fileName, sourceBlob);
    } catch (...) {
      return HandleCurrentException();
    }
  }
  if (isFile) {
    // A file BLOB is never copied as data: all of it is the same file, none
    // of it an empty BLOB, and a part of it cannot be expressed.
    if (maximumBytes == kAllBytes) return InternalCreateFileBlob(field, fileName, blobNumber);
    if (maximumBytes == 0) return InternalCreateBlob(field, blobNumber);
    return BlobsFail(zkErrFieldReadOnly);
  }
  uint32_t length = 0;
  if (const TzkErrorCode code = from.InternalGetBlobLength(field, sourceBlob, length, false)) return code;
  // An unlimited copy of a 300-byte BLOB uses a chunk of 300, a limit of 100 lowers it to 100, and
  // a 5,000,000-byte BLOB is capped at 1,048,576. An empty source gives 0, and the result is a new
  // empty BLOB.
  const uint32_t chunk = std::min({maximumBytes, length, kBlobCopyChunk});
  TzkBlobNumber created = 0;
  if (const TzkErrorCode code = InternalCreateBlob(field, created)) return code;
  uint32_t copied = 0;
  if (const TzkErrorCode code = CopyBlobChunks(from, sourceBlob, *this, field, created, maximumBytes, chunk, copied)) {
    // The new BLOB would be referred to by nothing.
    TzkKeepParked keep;
    // The result is dropped on purpose: the caller needs the copy's error, which TzkKeepParked
    // preserves while this deletion runs.
    static_cast<void>(InternalDeleteBlob(created));
    return code;
  }
  // Assigned only once all data is copied, so a failed copy leaves the caller with 0.
  blobNumber = created;
  return 0;
}

// Overwrites an existing BLOB from offset 0 and keeps its number, where CopyBlobFrom creates a new
// one.
TzkErrorCode TzkServerTableCursor::CopyBlobInto(TzkServerTableCursor& source, uint32_t maximumBytes,
                                                TzkBlobNumber target, TzkBlobNumber sourceBlob) {
  if (!HasBlobs(source.BlobHandler()) || !HasBlobs(blobHandler_.get())) return BlobsFail(zkErrNotSupported);
  uint32_t length = 0;
  if (const TzkErrorCode code = source.InternalGetBlobLength(-1, sourceBlob, length, false)) return code;
  const uint32_t chunk = std::min({maximumBytes, length, kBlobCopyChunk});
  uint32_t copied = 0;
  if (const TzkErrorCode code = CopyBlobChunks(source, sourceBlob, *this, -1, target, maximumBytes, chunk, copied))
    return code;
  // The old content may have been longer than the new. If 200 bytes are copied over a 500-byte
  // target, this cuts it to 200, and an empty source or a limit of 0 cuts it to 0.
  return InternalTruncateBlob(-1, target, copied);
}

// ---- Named streams -------------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalGetStreamNames(TStringList& list) {
  list.Clear();
  // The stream engine is taken from the root table, so cursors whose tables share a root work on
  // the same set of streams.
  TzkBaseStreamEngine* streams = table_->Root().StreamEngine();
  if (!streams) return BlobsFail(zkErrNotSupported);
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  try {
    return streams->ListStreams(StorageTransaction(), list);
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTableCursor::InternalReadStream(std::string_view streamName, TStream& stream) {
  TzkBaseStreamEngine* streams = table_->Root().StreamEngine();
  if (!streams) return BlobsFail(zkErrNotSupported);
  // Stream reads take table access directly instead of going through RunBlobRead, since the
  // implicit level there serves only the caching handler's changed BLOB copies.
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  try {
    return streams->ReadStream(StorageTransaction(), streamName, stream);
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerTableCursor::InternalWriteStream(std::string_view streamName, TStream& stream) {
  TzkBaseStreamEngine* streams = table_->Root().StreamEngine();
  if (!streams) return BlobsFail(zkErrNotSupported);
  // Stream writes use the same protocol as BLOB writes, including the pseudo record lock, so the
  // two kinds of change exclude each other between cursors in a shared table.
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return streams->WriteStream(transaction, streamName, stream);
  });
}

TzkErrorCode TzkServerTableCursor::InternalDeleteStream(std::string_view streamName) {
  TzkBaseStreamEngine* streams = table_->Root().StreamEngine();
  if (!streams) return BlobsFail(zkErrNotSupported);
  // The engine is looked up before the protocol starts, so a table without streams is refused
  // without taking a lock or starting a level.
  return RunBlobWrite(false, [&](TzkServerTransaction& transaction) {
    return streams->DeleteStream(transaction, streamName);
  });
}

/*
 * Keeps the BLOB changes of one record edit apart from the table until the record is posted.
 * Bookkeeping rows in a store that is made on demand, found by BLOB number, mark a BLOB as
 * created, changed or freed. Created BLOBs live in the table at once, a changed one is worked on
 * as a copy in the store, and a free of a stored BLOB is merely noted. Reads and further changes
 * follow the row's state. At the post, BeforeInsertPost settles an insert, while a modify needs
 * BeforeModifyPost and then ModifyPost, which copies changed BLOBs back, carries out the noted
 * frees and removes the rows it settles.
 */
#include "zksrBlobHandlerCaching.h"

#include <algorithm>
#include <mutex>

#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

// Guards the start count below; the dictionary has a lock of its own.
std::mutex gBlobHandlerCachingMutex;
int gBlobHandlerCachingStarts = 0;

// The shared cache dictionary and the lock it is made under.
std::mutex& CacheDictionaryMutex() {
  // A function-local static is made on first use, so the lock exists even when another unit's
  // static initialisation asks for the dictionary.
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<TzkDataDictionary>& CacheDictionary() {
  static std::unique_ptr<TzkDataDictionary> dictionary;
  return dictionary;
}

// Describes the table behind the cache rows: the four fields mirror TzkBlobCacheRow, and
// CachedBlob holds the working copy of a changed BLOB.
std::unique_ptr<TzkDataDictionary> BuildCacheDictionary() {
  auto dictionary = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  fields.AddField("BlobNr", "", nullptr, zktInt64, 0, 0, true);
  fields.AddField("BlobStateInfo", "", nullptr, zktByte, 0, 0, true);
  fields.AddField("CachedBlob", "", nullptr, zktBlob, 0, 0, false);
  fields.AddField("FieldNo", "", nullptr, zktInt32, 0, 0, true);
  TzkIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex("Default", 0, zkDuplicatesNone);
  auto* key = dynamic_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  zkAssert(key != nullptr, "the default key class is not composite");
  // Key field 0 is BlobNr, the first field added above. With duplicates refused, a BLOB number can
  // have one row, so reordering the AddField calls would change the key.
  key->AddKeyField(0);
  if (!dictionary->GetBlobDescriptor()) dictionary->AddBlobDescriptor();
  // Comes last, after all fields, the index and the BLOB descriptor are in place, since the one
  // dictionary is shared by its callers.
  dictionary->SetReadOnly(true);
  return dictionary;
}

}  // namespace

// Keeps the factory without calling it, so a cursor that changes no BLOBs never makes a store.
TzkCachingBlobHandler::TzkCachingBlobHandler(const TzkFieldsDescriptor& fields, TzkBaseBlobLinkHandler* link,
                                             TzkBaseBlobEngine& engine, TzkBlobCacheStoreFactory storeFactory)
    : TzkBaseBlobHandler(&fields, link, &engine), storeFactory_(std::move(storeFactory)) {}

TzkCachingBlobHandler::~TzkCachingBlobHandler() = default;

// Wraps the operations that answer a code. The nesting object outlives Guarded, so it also covers
// the conversion of an exception into a code.
template <class TOp>
TzkErrorCode TzkCachingBlobHandler::Nested(TOp&& op) noexcept {
  TzkTimeoutNesting nesting;
  return Guarded(op);
}

// Always throws. Callers rely on this and go on after the call as if the refused state were ruled
// out.
void TzkCachingBlobHandler::RaiseBlobError(std::string_view what, TzkBlobNumber blobNr) {
  throw EzkBaseBlobHandlerException(zkErrBlobError, zkFormat("%s %s (BLOB %d)", std::string(zkStdTextPlaceholder),
                                                             std::string(what), static_cast<int64_t>(blobNr)));
}

// Makes the store on first need. Without a factory, or when the factory returns nothing, it raises
// zkErrNotSupported; store_ then stays empty and the next call tries again.
IzkBlobCacheStore& TzkCachingBlobHandler::RequireStore() {
  if (!store_) {
    store_ = storeFactory_ ? storeFactory_() : nullptr;
    if (!store_) throw EzkBaseBlobHandlerException(zkErrNotSupported);
  }
  return *store_;
}

// Finds nothing when no store exists and does not make one. After a true result store_ is set,
// which is why callers may use it without RequireStore.
bool TzkCachingBlobHandler::FindRow(TzkBlobNumber blobNr, TzkBlobCacheRow& row) {
  return store_ && store_->FindRow(blobNr, row);
}

void TzkCachingBlobHandler::AddRow(TzkBlobNumber blobNr, uint8_t state, TzkBlobNumber cached, int32_t field) {
  RequireStore().InsertRow(TzkBlobCacheRow{blobNr, state, cached, field});
}

// For rows the caller has just found or must have: a missing row means the bookkeeping is broken
// and raises, instead of being passed over.
void TzkCachingBlobHandler::DeleteExpectedRow(TzkBlobNumber blobNr) {
  if (!store_ || !store_->DeleteRow(blobNr)) RaiseBlobError("The cache row could not be deleted", blobNr);
}

bool TzkCachingBlobHandler::HasCachedBlobs() {
  try {
    return store_ && store_->RowCount() > 0;
  } catch (...) {
    // A store that cannot count is treated as holding rows, so that the
    // post steps run (and report the store's failure).
    return true;
  }
}

// Turns a failed length query into an exception, so that callers inside Nested need no code checks
// of their own.
uint32_t TzkCachingBlobHandler::TableLength(TzkBaseTransaction& transaction, TzkBlobNumber blobNr) {
  uint32_t length = 0;
  zkCheckError(EngineLength(transaction, length, blobNr));
  return length;
}

// Makes the working copy and returns its number in the store; the caller adds the row afterwards,
// so a failed copy leaves no row behind. A negative count copies the whole BLOB, otherwise at most
// `count` bytes. The signed 64-bit type leaves room for -1 beside every 32-bit length.
TzkBlobNumber TzkCachingBlobHandler::CopyToCache(TzkBaseTransaction& transaction, TzkBlobNumber blobNr,
                                                 int64_t count) {
  IzkBlobCacheStore& store = RequireStore();
  std::string fileName;
  // A file BLOB is not copied by content: the whole of it becomes a cached file BLOB with the same
  // name, and a count of 0 gives an empty ordinary BLOB. Any partial length is refused as
  // read-only.
  if (engine_->GetFileBlobName(&transaction, fileName, blobNr)) {
    if (count < 0) return store.CreateCachedFileBlob(fileName);
    if (count == 0) return store.CreateCachedBlob();
    throw EzkBaseBlobHandlerException(zkErrFieldReadOnly);
  }
  const TzkBlobNumber cached = store.CreateCachedBlob();
  const uint32_t length = TableLength(transaction, blobNr);
  // With a table length of 10, a count of 4 gives 4, a count of 50 gives 10 and a count of -1
  // gives 10.
  const uint64_t total = count < 0 ? length : std::min<uint64_t>(static_cast<uint64_t>(count), length);
  TzkMemoryStream chunk;
  uint64_t offset = 0;
  while (offset < total) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kCopyChunk, total - offset));
    // ReadBlob appends to its stream, so the chunk is emptied and rewound before each round;
    // otherwise earlier bytes would be written again.
    chunk.SetSize(0);
    chunk.SetPosition(0);
    zkCheckError(EngineRead(transaction, chunk, n, static_cast<uint32_t>(offset), blobNr));
    const auto got = static_cast<uint32_t>(chunk.Size());
    // Ends the loop when a read delivers nothing, as the offset would no longer advance.
    if (got == 0) break;
    store.WriteCachedBlob(cached, static_cast<uint32_t>(offset), chunk.Memory(), got);
    offset += got;
  }
  return cached;
}

// The way back at the post: overwrites the table's BLOB in place from offset 0, so the record
// keeps its BLOB number.
void TzkCachingBlobHandler::CopyIntoTable(TzkBaseTransaction& transaction, TzkBlobNumber cached,
                                          TzkBlobNumber blobNr) {
  IzkBlobCacheStore& store = RequireStore();
  const uint32_t length = store.GetCachedBlobLength(cached);
  TzkMemoryStream chunk;
  uint32_t offset = 0;
  while (offset < length) {
    const uint32_t n = std::min(kCopyChunk, length - offset);
    chunk.SetSize(0);
    chunk.SetPosition(0);
    store.ReadCachedBlob(cached, offset, n, chunk);
    const auto got = static_cast<uint32_t>(chunk.Size());
    if (got == 0) break;
    engine_->WriteBlob(transaction, offset, chunk.Memory(), got, blobNr);
    offset += got;
  }
  // Cuts off what remains of a longer old content. If the table holds 10 bytes and the copy 4,
  // bytes 0 to 3 are overwritten and the BLOB is then truncated to 4.
  engine_->TruncateBlob(transaction, offset, blobNr);
}

// ---- Creating and freeing --------------------------------------------------------------------------

TzkErrorCode TzkCachingBlobHandler::CreateBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber& blobNr) {
  // The engine creates the BLOB first because its number is the key of the row. The content needs
  // no copy: no stored record refers to the new BLOB yet, so later writes go straight to the
  // table.
  return Nested([&] {
    engine_->CreateBlob(transaction, blobNr);
    AddRow(blobNr, zkBlobCacheCreated, 0, field);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkCachingBlobHandler::CreateFileBlob(TzkBaseTransaction& transaction, int32_t field,
                                                   TzkBlobNumber& blobNr, std::string_view fileName) {
  return Nested([&] {
    engine_->CreateFileBlob(transaction, fileName, blobNr);
    AddRow(blobNr, zkBlobCacheCreated, 0, field);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkCachingBlobHandler::CreateLinkBlob(TzkBaseTransaction& transaction, int32_t field,
                                                   TzkBlobNumber& blobNr, TzkBlobNumber target,
                                                   std::string_view tableName) {
  return Nested([&] {
    engine_->CreateLinkBlob(transaction, tableName, blobNr, target);
    AddRow(blobNr, zkBlobCacheCreated, 0, field);
    return TzkErrorCode{0};
  });
}

// A BLOB created in this edit is released at once. One that was already stored gets a freed row,
// and the table's BLOB stays until ModifyPost, so abandoning the edit can still leave it
// untouched. A second free of the same stored BLOB raises.
TzkErrorCode TzkCachingBlobHandler::FreeBlob(TzkBaseTransaction& transaction, int32_t field, TzkBlobNumber blobNr) {
  return Nested([&] {
    TzkBlobCacheRow row;
    if (!FindRow(blobNr, row)) {
      AddRow(blobNr, zkBlobCacheFreed, 0, field);
    } else if (row.State == zkBlobCacheCreated) {
      engine_->FreeBlob(transaction, blobNr);
      DeleteExpectedRow(blobNr);
    } else if (row.State == zkBlobCacheChanged) {
      // The changed row goes before the freed row is added, as a BLOB number has one row at a
      // time; the edited copy no longer matters.
      DeleteExpectedRow(blobNr);
      AddRow(blobNr, zkBlobCacheFreed, 0, field);
    } else {
      RaiseBlobError("The BLOB was freed during this edit", blobNr);
    }
    return TzkErrorCode{0};
  });
}

// Undoes this edit's change without looking at the length. A created BLOB is released and `freed`
// is set. For a changed or freed one just the row goes, so the number stays valid and reads see
// the stored content again. Without a row nothing happens.
TzkErrorCode TzkCachingBlobHandler::FreeBlobIfEmpty(TzkBaseTransaction& transaction, int32_t, bool& freed,
                                                    TzkBlobNumber blobNr) {
  freed = false;
  return Nested([&] {
    TzkBlobCacheRow row;
    if (!FindRow(blobNr, row)) return TzkErrorCode{0};
    if (row.State == zkBlobCacheCreated) {
      engine_->FreeBlob(transaction, blobNr);
      freed = true;
    }
    DeleteExpectedRow(blobNr);
    return TzkErrorCode{0};
  });
}

// ---- Changing -------------------------------------------------------------------------------------

TzkErrorCode TzkCachingBlobHandler::TruncateBlob(TzkBaseTransaction& transaction, int32_t field, uint32_t newLength,
                                                 TzkBlobNumber blobNr) {
  // With a row, the state picks the target: the table for a created BLOB, the copy for a changed
  // one. A freed BLOB refuses.
  return Nested([&] {
    TzkBlobCacheRow row;
    if (FindRow(blobNr, row)) {
      if (row.State == zkBlobCacheCreated)
        engine_->TruncateBlob(transaction, newLength, blobNr);
      else if (row.State == zkBlobCacheChanged)
        store_->TruncateCachedBlob(row.CachedBlob, newLength);
      else
        RaiseBlobError("The BLOB was freed during this edit", blobNr);
      return TzkErrorCode{0};
    }
    // The first change: a copy of the first `newLength` bytes. A truncation
    // beyond the table's length fails as it would in the table.
    std::string name;
    TzkBlobNumber target = 0;
    // A link BLOB can be emptied but not shortened, since its bytes belong to another table.
    // Length 0 passes here and yields an empty copy.
    if (newLength > 0 && engine_->GetLinkBlobInfo(&transaction, name, target, blobNr))
      throw EzkBaseBlobHandlerException(zkErrFieldReadOnly);
    // File BLOBs skip the length check because CopyToCache decides for them: 0 gives an empty
    // BLOB, anything else is refused.
    if (!engine_->GetFileBlobName(&transaction, name, blobNr)) {
      const uint32_t length = TableLength(transaction, blobNr);
      // Equal lengths pass: for a BLOB of 10 bytes, 10 is accepted and 12 is refused.
      if (newLength > length)
        throw EzkBaseBlobHandlerException(
            zkErrInvalidBlobLength,
            zkFormat("Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
                     engine_->FileName(), static_cast<int64_t>(blobNr), static_cast<int64_t>(newLength),
                     static_cast<int64_t>(length)));
    }
    const TzkBlobNumber cached = CopyToCache(transaction, blobNr, newLength);
    AddRow(blobNr, zkBlobCacheChanged, cached, field);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkCachingBlobHandler::WriteBlob(TzkBaseTransaction& transaction, int32_t field, const void* source,
                                              uint32_t count, uint32_t offset, TzkBlobNumber blobNr) {
  return Nested([&] {
    TzkBlobCacheRow row;
    if (FindRow(blobNr, row)) {
      if (row.State == zkBlobCacheCreated)
        engine_->WriteBlob(transaction, offset, source, count, blobNr);
      else if (row.State == zkBlobCacheChanged)
        store_->WriteCachedBlob(row.CachedBlob, offset, source, count);
      else
        RaiseBlobError("The BLOB was freed during this edit", blobNr);
      return TzkErrorCode{0};
    }
    // The first change: refused for file and link BLOBs and beyond the
    // length before anything is copied.
    std::string name;
    TzkBlobNumber target = 0;
    if (engine_->GetFileBlobName(&transaction, name, blobNr) ||
        engine_->GetLinkBlobInfo(&transaction, name, target, blobNr))
      throw EzkBaseBlobHandlerException(zkErrFieldReadOnly);
    const uint32_t length = TableLength(transaction, blobNr);
    // An offset equal to the length is allowed and appends: for a BLOB of 10 bytes, offset 10 is
    // accepted and 11 is refused.
    if (offset > length)
      throw EzkBaseBlobHandlerException(
          zkErrInvalidBlobOffset,
          zkFormat("Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
                   engine_->FileName(), static_cast<int64_t>(blobNr), static_cast<int64_t>(offset),
                   static_cast<int64_t>(length)));
    // The whole BLOB is copied even for a small write, because ModifyPost replaces the table's
    // content with the copy, including the bytes not written here.
    const TzkBlobNumber cached = CopyToCache(transaction, blobNr, -1);
    AddRow(blobNr, zkBlobCacheChanged, cached, field);
    store_->WriteCachedBlob(cached, offset, source, count);
    return TzkErrorCode{0};
  });
}

// ---- Reading --------------------------------------------------------------------------------------

TzkErrorCode TzkCachingBlobHandler::GetBlobLength(TzkBaseTransaction& transaction, int32_t, uint32_t& length,
                                                  TzkBlobNumber blobNr, bool fromTable) {
  length = 0;
  return Nested([&] {
    TzkBlobCacheRow row;
    // Created BLOBs have their content in the table, so they are read there like BLOBs without a
    // row. `fromTable` is tested first and thus reaches the stored content even of a BLOB freed in
    // this edit.
    if (fromTable || !FindRow(blobNr, row) || row.State == zkBlobCacheCreated)
      return EngineLength(transaction, length, blobNr);
    if (row.State != zkBlobCacheChanged) RaiseBlobError("The BLOB was freed during this edit", blobNr);
    length = store_->GetCachedBlobLength(row.CachedBlob);
    return TzkErrorCode{0};
  });
}

TzkErrorCode TzkCachingBlobHandler::ReadBlob(TzkBaseTransaction& transaction, int32_t, TStream& stream,
                                             uint32_t count, uint32_t offset, TzkBlobNumber blobNr, bool fromTable) {
  return Nested([&] {
    TzkBlobCacheRow row;
    // The same choice of source as in GetBlobLength, so that length and content agree.
    if (fromTable || !FindRow(blobNr, row) || row.State == zkBlobCacheCreated)
      return EngineRead(transaction, stream, count, offset, blobNr);
    if (row.State != zkBlobCacheChanged) RaiseBlobError("The BLOB was freed during this edit", blobNr);
    store_->ReadCachedBlob(row.CachedBlob, offset, count, stream);
    return TzkErrorCode{0};
  });
}

// Not run through Nested, so exceptions reach the caller.
bool TzkCachingBlobHandler::GetLinkBlobInfo(TzkBaseTransaction& transaction, int32_t, TzkBlobNumber& target,
                                            std::string& tableName, TzkBlobNumber blobNr) {
  TzkTimeoutNesting nesting;
  target = 0;
  tableName.clear();
  TzkBlobCacheRow row;
  if (!FindRow(blobNr, row) || row.State == zkBlobCacheCreated)
    return engine_->GetLinkBlobInfo(&transaction, tableName, target, blobNr);
  // A changed or freed BLOB no longer counts as a link during the edit; the caller gets target 0
  // and an empty table name.
  return false;
}

TzkErrorCode TzkCachingBlobHandler::IsBlobCached(TzkBaseTransaction&, int32_t, bool& cached, TzkBlobNumber blobNr) {
  cached = false;
  return Nested([&] {
    TzkBlobCacheRow row;
    // Any row counts, also that of a created BLOB whose content is already in the table.
    cached = FindRow(blobNr, row);
    return TzkErrorCode{0};
  });
}

// ---- Post steps --------------------------------------------------------------------------------------

TzkErrorCode TzkCachingBlobHandler::RecordDeleted(TzkBaseTransaction& transaction, const void* record) {
  return Nested([&] {
    // GuardedPost sits inside Nested so that a failure marks the transaction corrupted before the
    // code is passed out.
    return GuardedPost(transaction, [&] {
      for (int32_t field : blobFields_) {
        TzkBlobNumber blobNr = 0;
        if (!GetBlobField(record, field, blobNr) || blobNr == 0) continue;
        // The result is ignored because a deleted record's BLOB normally has no row; a leftover
        // one must not outlive the BLOB.
        if (store_) store_->DeleteRow(blobNr);
        engine_->FreeBlob(transaction, blobNr);
      }
      return TzkErrorCode{0};
    });
  });
}

// Settles an insert in one step. Empty BLOBs are released and their fields set to NULL in the
// record about to be stored; the rest stay in the table as written.
TzkErrorCode TzkCachingBlobHandler::BeforeInsertPost(TzkBaseTransaction& transaction, void* record) {
  return Nested([&] {
    if (!HasCachedBlobs()) return TzkErrorCode{0};
    return GuardedPost(transaction, [&] {
      for (int32_t field : blobFields_) {
        TzkBlobNumber blobNr = 0;
        if (!GetBlobField(record, field, blobNr)) continue;
        if (blobNr == 0) {
          SetBlobFieldNull(record, field);
          continue;
        }
        TzkBlobCacheRow row;
        bool freed = false;
        if (!FindRow(blobNr, row)) {
          freed = engine_->FreeBlobIfEmpty(&transaction, blobNr);
        } else if (row.State == zkBlobCacheCreated) {
          freed = engine_->FreeBlobIfEmpty(&transaction, blobNr);
          // The row goes whether or not the BLOB was empty, as this step finishes the insert's
          // bookkeeping. BeforeModifyPost differs here.
          DeleteExpectedRow(blobNr);
        } else {
          RaiseBlobError("An inserted record refers to a BLOB changed or freed during the edit", blobNr);
        }
        if (freed) SetBlobFieldNull(record, field);
      }
      return TzkErrorCode{0};
    });
  });
}

// Prepares the new record before it is stored: fields whose BLOB turned out empty become NULL. The
// content of changed BLOBs is left for ModifyPost.
TzkErrorCode TzkCachingBlobHandler::BeforeModifyPost(TzkBaseTransaction& transaction, void* record) {
  return Nested([&] {
    if (!HasCachedBlobs()) return TzkErrorCode{0};
    return GuardedPost(transaction, [&] {
      for (int32_t field : blobFields_) {
        TzkBlobNumber blobNr = 0;
        if (!GetBlobField(record, field, blobNr)) continue;
        if (blobNr == 0) {
          SetBlobFieldNull(record, field);
          continue;
        }
        TzkBlobCacheRow row;
        bool cleared = false;
        if (!FindRow(blobNr, row)) {
          cleared = engine_->FreeBlobIfEmpty(&transaction, blobNr);
        } else if (row.State == zkBlobCacheCreated) {
          cleared = engine_->FreeBlobIfEmpty(&transaction, blobNr);
          // The row of a BLOB that is kept must stay, since ModifyPost demands a created row for a
          // new number.
          if (cleared) DeleteExpectedRow(blobNr);
        } else if (row.State == zkBlobCacheChanged) {
          // Emptied during the edit: the table's BLOB is freed at the post.
          if (store_->GetCachedBlobLength(row.CachedBlob) == 0) {
            // Turns the change into a free. If the field held BLOB 7, the row for 7 becomes freed
            // and the new record's field NULL; ModifyPost then sees old 7 and new 0 and releases
            // BLOB 7. `row` is a local copy, so its Field is still usable after the deletion.
            DeleteExpectedRow(blobNr);
            AddRow(blobNr, zkBlobCacheFreed, 0, row.Field);
            cleared = true;
          }
        } else {
          RaiseBlobError("A modified record refers to a BLOB freed during the edit", blobNr);
        }
        if (cleared) SetBlobFieldNull(record, field);
      }
      return TzkErrorCode{0};
    });
  });
}

// Compares the BLOB numbers of both records field by field, after BeforeModifyPost has adjusted
// the new one. The same number means changed content or none; different numbers mean a free of the
// old BLOB, a newly created one, or both.
TzkErrorCode TzkCachingBlobHandler::ModifyPost(TzkBaseTransaction& transaction, const void* oldRecord,
                                               const void* newRecord) {
  return Nested([&] {
    if (!HasCachedBlobs()) return TzkErrorCode{0};
    return GuardedPost(transaction, [&] {
      for (int32_t field : blobFields_) {
        // Both start at 0, so that a NULL field compares as having no BLOB.
        TzkBlobNumber oldNr = 0, newNr = 0;
        GetBlobField(oldRecord, field, oldNr);
        GetBlobField(newRecord, field, newNr);
        TzkBlobCacheRow row;
        if (oldNr == newNr) {
          // Without a row the BLOB was not touched in this edit and the table already holds its
          // content.
          if (oldNr == 0 || !FindRow(oldNr, row)) continue;
          if (row.State != zkBlobCacheChanged) RaiseBlobError("Unexpected cache row at the post", oldNr);
          CopyIntoTable(transaction, row.CachedBlob, oldNr);
          DeleteExpectedRow(oldNr);
          continue;
        }
        if (oldNr != 0) {
          // Replacing BLOB 7 by 9 needs a freed row for 7 and a created row for 9. With the new
          // field empty, a missing row for 7 is accepted: BeforeModifyPost releases an empty BLOB
          // without a row directly and clears the field, leaving nothing to do here.
          const bool found = FindRow(oldNr, row);
          if (found && row.State == zkBlobCacheFreed) {
            engine_->FreeBlob(transaction, oldNr);
            DeleteExpectedRow(oldNr);
          } else if (found || newNr != 0) {
            // A replaced BLOB must have been freed during the edit; a
            // cleared field may also point at a BLOB left alone.
            RaiseBlobError("Unexpected cache row of the old BLOB at the post", oldNr);
          }
        }
        if (newNr != 0) {
          if (!FindRow(newNr, row) || row.State != zkBlobCacheCreated)
            RaiseBlobError("Unexpected cache row of the new BLOB at the post", newNr);
          // Dropping the row is all that is needed, as the content was written to the table during
          // the edit.
          DeleteExpectedRow(newNr);
        }
      }
      return TzkErrorCode{0};
    });
  });
}

// ---- Cache dictionary and unit ---------------------------------------------------------------------

const TzkDataDictionary& zkGetBlobCacheDictionary() {
  std::lock_guard<std::mutex> g(CacheDictionaryMutex());
  std::unique_ptr<TzkDataDictionary>& dictionary = CacheDictionary();
  if (!dictionary) dictionary = BuildCacheDictionary();
  return *dictionary;
}

void zksrBlobHandlerCachingInit() {
  std::lock_guard<std::mutex> g(gBlobHandlerCachingMutex);
  ++gBlobHandlerCachingStarts;
}

// The last shutdown drops the dictionary: after two starts the first call goes from 2 to 1 and
// returns, the second reaches 0 and resets it. A call with the count at 0 does nothing, so the
// count cannot become negative.
void zksrBlobHandlerCachingShutdown() noexcept {
  std::lock_guard<std::mutex> g(gBlobHandlerCachingMutex);
  if (gBlobHandlerCachingStarts == 0 || --gBlobHandlerCachingStarts > 0) return;
  // Taken after the start lock. zkGetBlobCacheDictionary takes this lock alone, so the two cannot
  // block each other.
  std::lock_guard<std::mutex> d(CacheDictionaryMutex());
  CacheDictionary().reset();
}

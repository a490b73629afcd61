// The table cursor's table locks, password change, cloning and bulk record
// operations: insert of a record batch, copy of every record into another
// cursor, deletion of every record of the range.
//
// Bulk operations and transactions. Insert and delete run in an implicit
// level when the cursor asks for one or no user transaction runs; without
// one of their own, any failure after they changed something marks the
// user's level corrupted, so that it can only be rolled back. A copy
// always runs in implicit levels of its own in the target's transaction
// context, so a failure rolls back the level it happened in.
//
// Batch streams are caller bytes: the whole stream is checked before
// anything is inserted (9986 "Invalid parameter." and nothing changed).
#include <array>
#include <cstring>
#include <optional>
#include <typeinfo>
#include <vector>

#include "zkllBde.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdValidations.h"
#include "zkseFulltextEngine.h"
#include "zksrBlobHandlerBase.h"
#include "zksrIndexEngineBase.h"
#include "zksrServerDatabase.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTableCursorLevel.h"
#include "zksrTransaction.h"

namespace {

TzkErrorCode BulkFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

// Table lock types.
constexpr int32_t kReadLock = 1;
constexpr int32_t kWriteLock = 2;

// The thread deadline is tested after these many batch records and
// deleted records.
constexpr int32_t kBatchDeadlineStep = 100;
constexpr int32_t kDeleteDeadlineStep = 500;

// Holds the cursor's pseudo record lock (share modes other than 0) for a
// scope; released at the end when it was newly granted.
class TzkPseudoLock {
 public:
  explicit TzkPseudoLock(TzkServerTableCursor& cursor) : cursor_(cursor) {}
  ~TzkPseudoLock() {
    if (isNew_) {
      TzkKeepParked keep;
      cursor_.Table().LockContainer().ReleaseRecordLock(&cursor_, cursor_.LockOwnerCandidate(),
                                                        cursor_.PseudoRecordRef());
    }
  }
  TzkPseudoLock(const TzkPseudoLock&) = delete;
  TzkPseudoLock& operator=(const TzkPseudoLock&) = delete;

  // 0, or 10245 through the lock failure report.
  TzkErrorCode Acquire() {
    if (cursor_.ShareMode() == 0) return 0;
    const TzkLockResult result = cursor_.Table().LockContainer().AcquireRecordLock(
        cursor_.CurrentTransaction(), &cursor_, &cursor_.LockFailureReason(), true, cursor_.PseudoRecordRef());
    if (!zkIsLockGranted(result)) return cursor_.ReportLockFailure(zkErrFileLocked);
    isNew_ = result == lrGrantedNew;
    return 0;
  }

 private:
  TzkServerTableCursor& cursor_;
  bool isNew_ = false;
};

// A table access taken and given back inside a scope, also more than once.
class TzkHeldAccess {
 public:
  explicit TzkHeldAccess(TzkServerBaseCursor& cursor) : cursor_(cursor) {}
  ~TzkHeldAccess() { Release(); }
  TzkHeldAccess(const TzkHeldAccess&) = delete;
  TzkHeldAccess& operator=(const TzkHeldAccess&) = delete;
  TzkErrorCode Acquire(bool exclusive) {
    const TzkErrorCode code = cursor_.AcquireTableAccess(exclusive, false);
    held_ = code == 0;
    return code;
  }
  void Release() noexcept {
    if (held_) cursor_.ReleaseTableAccess();
    held_ = false;
  }

 private:
  TzkServerBaseCursor& cursor_;
  bool held_ = false;
};

// Marks the running scan of a cursor for its scope.
class TzkScan {
 public:
  explicit TzkScan(TzkServerBaseCursor& cursor) : cursor_(cursor) { cursor_.BeginScan(); }
  ~TzkScan() { cursor_.EndScan(); }
  TzkScan(const TzkScan&) = delete;
  TzkScan& operator=(const TzkScan&) = delete;

 private:
  TzkServerBaseCursor& cursor_;
};

int32_t LoadInt32(const uint8_t* p) { return static_cast<int32_t>(zkLoadLE32(p)); }

}  // namespace

// ---- Table locks -------------------------------------------------------------------------------

bool TzkServerTableCursor::InternalIsTableLocked(int32_t lockType) {
  const TzkTableLockContainer& container = table_->LockContainer();
  if (lockType == kReadLock) return container.GetReadLockState(this) != 0;
  if (lockType == kWriteLock) return container.GetWriteLockState(this) != 0;
  return false;
}

TzkErrorCode TzkServerTableCursor::InternalLockTable(int32_t lockType) {
  TzkTableLockContainer& container = table_->LockContainer();
  TzkLockResult result = lrConflictUnknown;
  if (lockType == kReadLock)
    result = container.AcquireReadLock(CurrentTransaction(), this, &LockFailureReason(), false);
  else if (lockType == kWriteLock)
    result = container.AcquireWriteLock(CurrentTransaction(), this, &LockFailureReason(), false);
  if (!zkIsLockGranted(result)) return ReportLockFailure(zkErrFileLocked);
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalUnlockTable(int32_t lockType, bool all) {
  TzkTableLockContainer& container = table_->LockContainer();
  if (all)
    container.ReleaseAllTableLocks(this);
  else if (lockType == kReadLock)
    static_cast<void>(container.ReleaseReadLock(this));
  else if (lockType == kWriteLock)
    static_cast<void>(container.ReleaseWriteLock(this));
  return 0;
}

// ---- Passwords ---------------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::GetTablePassword(std::string& password) {
  password = table_->Root().GetPassword();
  return 0;
}

TzkErrorCode TzkServerTableCursor::InternalChangePassword(std::string_view password) {
  if (const TzkErrorCode code = CheckWritable()) return code;
  TzkPseudoLock pseudo(*this);
  if (const TzkErrorCode code = pseudo.Acquire()) return code;
  TzkImplicitLevel level(TransContext(), true);
  TzkErrorCode code = level.Start();
  if (code != 0) return code;
  try {
    TzkCursorTableAccess access(*this, true, false);
    code = access.Code();
    if (code == 0) code = table_->Root().ChangeAllPasswords(*CurrentTransaction(), password);
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) code = level.Commit();
  return code;
}

// ---- Cloning -----------------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalCloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                       bool keepOpenMode) {
  cursor.reset();
  if (!keepOpenMode && ReadOnly()) openMode = zkOpenReadOnly;
  auto* database = dynamic_cast<TzkServerDatabase*>(GetDatabase());
  if (!database) return BulkFail(zkErrNotSupported);
  TzkServerRootTable& root = table_->Root();
  TzkServerObjectPtr<TzkServerTableCursor> clone;
  TzkErrorCode code = database->InternalOpenCursor(clone, table_->ObjectName(), GetTimeout(), true, zkShareShared,
                                                   openMode, root.OpenFlag(), root.GetPassword());
  if (code != 0) return code;
  try {
    int32_t indexNumber = -1;
    code = InternalGetIndexNumber(indexNumber);
    if (code == 0 && indexNumber >= 0) code = clone->InternalSwitchToIndex({}, indexNumber, false);
    if (code == 0 && clone->indexEngine_ == indexEngine_) {
      clone->path_->Assign(path_.get());
      clone->rangeStart_ = rangeStart_;
      clone->rangeEnd_ = rangeEnd_;
    }
    if (code == 0) clone->RecordFilters() = RecordFilters().Clone(clone->RecordFieldsSource());
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code != 0) {
    if (code == zkErrIndexNotFound) code = BulkFail(code);
    return code;  // the clone goes with `clone`
  }
  cursor.reset(clone.release());
  return 0;
}

// ---- Batch insert ------------------------------------------------------------------------------

namespace {

// Checks a record batch stream of `size` bytes at `base` whole: the count,
// each entry's length (at least the record) inside the stream, and each
// non-NULL BLOB field's offset with its length word and data after the
// record and inside the entry. 9986 for anything else.
TzkErrorCode CheckBatch(const uint8_t* base, int64_t size, const TzkFieldsDescriptor& fields, int32_t recordLength,
                        const std::vector<int32_t>& blobFields) {
  if (size < 8) return BulkFail(zkErrInvalidParameter);
  const int32_t count = LoadInt32(base + 4);
  if (count < 0) return BulkFail(zkErrInvalidParameter);
  int64_t position = 8;
  for (int32_t i = 0; i < count; ++i) {
    if (size - position < 4) return BulkFail(zkErrInvalidParameter);
    const int64_t entryLength = LoadInt32(base + position);
    const int64_t entryStart = position + 4;
    if (entryLength < recordLength || entryLength > size - entryStart) return BulkFail(zkErrInvalidParameter);
    const int64_t entryEnd = entryStart + entryLength;
    const uint8_t* record = base + entryStart;
    for (const int32_t field : blobFields) {
      if (fields.IsFieldNull(field, record)) continue;
      const uint64_t offset = zkLoadLE64(record + fields.GetField(field)->GetOffset());
      if (offset < static_cast<uint64_t>(entryStart + recordLength) || offset > static_cast<uint64_t>(entryEnd - 4))
        return BulkFail(zkErrInvalidParameter);
      const int64_t length = LoadInt32(base + offset);
      if (length < 0 || length > entryEnd - static_cast<int64_t>(offset) - 4) return BulkFail(zkErrInvalidParameter);
    }
    position = entryEnd;
  }
  return 0;
}

}  // namespace

TzkErrorCode TzkServerTableCursor::InternalInsertRecordBatch(TStream& stream) {
  ForgetLockedRead();
  // The records are worked on in the stream's own memory when it is a
  // growable memory stream; any other stream (a static one may lie over
  // read-only bytes) is read into memory first.
  std::vector<uint8_t> copy;
  uint8_t* base = nullptr;
  int64_t size = 0;
  try {
    size = stream.Size();
    // The exact type first: a statement's batch is a plain memory stream,
    // and the cast's search of the class tree costs more than a one-row
    // batch's own check.
    auto* memory = typeid(stream) == typeid(TzkMemoryStream) ? static_cast<TzkMemoryStream*>(&stream)
                                                              : dynamic_cast<TzkMemoryStream*>(&stream);
    if (memory) {
      base = static_cast<uint8_t*>(memory->Memory());
    } else {
      if (size < 0 || size > TzkMemoryStream::kMaxCapacity) return BulkFail(zkErrInvalidParameter);
      copy.resize(static_cast<size_t>(size));
      stream.SetPosition(0);
      if (stream.Read(copy.data(), size) != size) return BulkFail(zkErrInvalidParameter);
      base = copy.data();
    }
  } catch (...) {
    return HandleCurrentException();
  }
  if (!base) size = 0;
  const TzkFieldsDescriptor& fields = Fields();
  const int32_t recordLength = RecordLength();
  const std::vector<int32_t>& blobFields = table_->BlobFields();
  if (const TzkErrorCode code = CheckBatch(base, size, fields, recordLength, blobFields)) return code;

  if (const TzkErrorCode code = CheckWritable()) return code;
  TzkPseudoLock pseudo(*this);
  if (const TzkErrorCode code = pseudo.Acquire()) return code;
  const bool implicit = ImplicitTransactions() || !CurrentTransaction();
  TzkImplicitLevel level(TransContext(), implicit);
  TzkErrorCode code = level.Start();
  if (code != 0) return code;
  bool touched = false;  // storage changed (BLOBs, records)
  try {
    TzkCursorTableAccess access(*this, true, false);
    code = access.Code();
    if (code == 0) {
      TzkServerTransaction& transaction = *CurrentTransaction();
      int32_t remaining = LoadInt32(base + 4);
      int64_t position = 8;
      while (remaining > 0 && code == 0) {
        const int64_t entryEnd = position + 4 + LoadInt32(base + position);
        uint8_t* record = base + position + 4;
        code = InsertBatchRecord(transaction, base, record, touched);
        position = entryEnd;
        if (code == 0 && (remaining - 1) % kBatchDeadlineStep == 0) zkCheckTimeout();
        --remaining;
      }
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) code = level.Commit();
  if (code != 0 && !implicit && touched) {
    if (TzkServerTransaction* transaction = CurrentTransaction()) transaction->MarkCorrupted();
  }
  return code;
}

// One batch entry, in place: BLOB fields from their stream parts, then the
// steps of an insert (defaults and validation whatever the insert options);
// the keys go in without moving the path.
TzkErrorCode TzkServerTableCursor::InsertBatchRecord(TzkServerTransaction& transaction, const uint8_t* base,
                                                     uint8_t* record, bool& touched) {
  const TzkFieldsDescriptor& fields = Fields();
  for (const int32_t field : table_->BlobFields()) {
    if (fields.IsFieldNull(field, record)) continue;
    uint8_t* slot = record + fields.GetField(field)->GetOffset();
    const uint8_t* part = base + zkLoadLE64(slot);
    const uint32_t length = zkLoadLE32(part);
    if (length == 0) {
      fields.SetFieldNull(field, record, true);
      continue;
    }
    TzkBlobNumber number = 0;
    touched = true;
    if (const TzkErrorCode code = blobHandler_->CreateBlob(transaction, field, number)) return code;
    zkStoreLE64(slot, static_cast<uint64_t>(number));
    if (const TzkErrorCode code = blobHandler_->WriteBlob(transaction, field, part + 4, length, 0, number))
      return code;
  }
  if (const TzkDefaultValueHandler* defaults = GetDefaultValueHandler()) defaults->ApplyInsertDefaults(record);
  const int32_t autoIncField = table_->AutoIncField();
  if (autoIncField >= 0 && table_->AutoIncEngine() && ReadAutoInc(fields, autoIncField, record) == 0) {
    touched = true;
    WriteAutoInc(fields, autoIncField, record, table_->AutoIncEngine()->NextValue(transaction));
  }
  if (const TzkErrorCode code = blobHandler_->BeforeInsertPost(transaction, record)) return code;
  {
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record), TzkNotifyArg::Int(0)};
    if (const TzkErrorCode veto = NotifyExtenders(33, true, 2, args.data())) return veto;
  }
  table_->InitRowVersion(record);
  static_cast<void>(Validate(nullptr, record));
  touched = true;
  TzkRefNr refNr = 0;
  table_->RecordEngine()->Insert(transaction, refNr, record);
  if (TzkBaseIndicesEngine* indices = table_->IndicesEngine())
    if (const TzkErrorCode code = indices->InsertRecordKeys(transaction, record, nullptr, refNr)) return code;
  if (fulltextEngine_)
    if (const TzkErrorCode code = fulltextEngine_->Update(transaction, nullptr, refNr, record, 0)) return code;
  const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record), TzkNotifyArg::Int(refNr)};
  return NotifyExtenders(33, false, 2, args.data());
}

namespace {

// A one-row fill written over the noted record: noted again as written
// where the engine reads those bytes back; otherwise (variable records keep
// the fields' values only) the note is forgotten, and the next forward step
// from the start reads the record and notes what it read.
void NoteWrittenSoleRecord(TzkServerRootTable& root, const TzkBaseRecordEngine& engine,
                           const TzkServerTransaction& transaction, TzkRefNr refNr, const void* record, size_t length,
                           uint64_t stamp, uint64_t reverts) {
  if (engine.ReadsBackAsWritten())
    root.NoteSoleRecord(transaction, refNr, record, length, stamp, reverts);
  else
    root.ForgetSoleRecord();
}

}  // namespace

// ---- Batch replace -----------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalReplaceRecordBatch(TStream& stream) {
  ForgetLockedRead();
  // A kept result table refilled by its statement: no other cursor could
  // stand on a record, hold a record lock or read between two writes, and
  // the transaction's rollback undoes the overwrite as it undid the empty
  // and fill. Its record order is the table's block and slot order, so the
  // batch's records read back in batch order either way.
  TzkServerTransaction* transaction = CurrentTransaction();
  auto* memory = typeid(stream) == typeid(TzkMemoryStream) ? static_cast<TzkMemoryStream*>(&stream) : nullptr;
  if (memory && memory->Memory() && MayOverwriteInPlace(transaction)) {
    auto* base = static_cast<uint8_t*>(memory->Memory());
    if (const TzkErrorCode code = CheckBatch(base, memory->Size(), Fields(), RecordLength(), table_->BlobFields()))
      return code;
    if (const TzkErrorCode code = CheckWritable()) return code;
    // A result whose row count flips between one and none: the notes of
    // the private table's one record or of none (read before any access
    // moves the stamp) say the count, so no overwrite is tried where the
    // counts differ (the header asked for a count that cannot match) and
    // an empty table is not emptied again (its delete-all finds no record
    // and writes nothing). The rows, their order and every stored byte are
    // those of the overwrite's, the emptying's and the insert's ways.
    const int32_t count = LoadInt32(base + 4);
    TzkServerRootTable& root = table_->Root();
    const bool rootTable = static_cast<TzkServerBaseTable*>(&root) == table_;
    const uint64_t stamp = root.ContentStamp();
    const uint64_t reverts = TzkBufferManager::RevertCount();
    TzkRefNr soleRef = 0;
    if (rootTable && root.NotedNoRecords(transaction, stamp, reverts)) {
      if (count > 0) {
        // As the emptying leaves the path; the batch's inserts keep it.
        path_->SetToBOF();
        return InternalInsertRecordBatch(stream);
      }
      // None over none: the overwrite's exclusive access, nothing written;
      // the table noted again past the stamp the access moved.
      TzkErrorCode code = 0;
      try {
        TzkCursorTableAccess access(*this, true, false);
        code = access.Code();
        if (code == 0) {
          path_->SetToBOF();
          root.NoteNoRecords(*transaction, root.ContentStamp(), TzkBufferManager::RevertCount());
        }
      } catch (...) {
        code = HandleCurrentException();
      }
      return code;
    }
    const bool differs = count != 1 && rootTable &&
                         root.NotedSoleRecord(transaction, stamp, reverts, static_cast<size_t>(RecordLength()),
                                              soleRef) != nullptr;
    if (!differs) {
      bool replaced = false;
      const TzkErrorCode code = OverwriteRecords(*transaction, base, replaced);
      if (code != 0 || replaced) return code;
    }
    if (const TzkErrorCode code = InternalDeleteRecords()) return code;
    if (count > 0) return InternalInsertRecordBatch(stream);
    // No record to insert (the batch's insert would take the access and
    // write nothing): the table is empty, noted so for the next fill.
    if (rootTable) root.NoteNoRecords(*transaction, root.ContentStamp(), TzkBufferManager::RevertCount());
    return 0;
  }
  if (const TzkErrorCode code = InternalDeleteRecords()) return code;
  return InternalInsertRecordBatch(stream);
}

bool TzkServerTableCursor::MayOverwriteInPlace(const TzkServerTransaction* transaction) {
  return transaction && !ImplicitTransactions() && !ReadOnly() && !indexEngine_ && !refIntegrityEngine_ &&
         !fulltextEngine_ && !HasExtenders() && !HasActiveRecordFilter() && table_->AutoIncField() < 0 &&
         IsSoleCursorOfPlainTemporary();
}

TzkErrorCode TzkServerTableCursor::ReplaceNotedSoleRecord(uint8_t* record, int32_t length, bool& replaced) {
  replaced = false;
  // The checks of InternalReplaceRecordBatch and of its overwrite's one-row
  // case (a plain temporary table has no BLOB fields: an entry of at least
  // the record's length is all a batch check would ask of it).
  TzkServerTransaction* transaction = CurrentTransaction();
  TzkServerRootTable& root = table_->Root();
  const size_t recordLength = static_cast<size_t>(RecordLength());
  TzkRefNr soleRef = 0;
  if (!record || length < RecordLength() || static_cast<TzkServerBaseTable*>(&root) != table_ ||
      !MayOverwriteInPlace(transaction) ||
      root.NotedSoleRecord(transaction, root.ContentStamp(), TzkBufferManager::RevertCount(), recordLength,
                           soleRef) == nullptr)
    return 0;
  ForgetLockedRead();
  if (const TzkErrorCode code = CheckWritable()) return code;
  // As OverwriteRecords writes its one row.
  bool touched = false;
  TzkErrorCode code = 0;
  try {
    TzkCursorTableAccess access(*this, true, false);
    code = access.Code();
    if (code == 0) {
      const uint64_t stamp = root.ContentStamp();
      const uint64_t reverts = TzkBufferManager::RevertCount();
      if (const TzkDefaultValueHandler* defaults = GetDefaultValueHandler()) defaults->ApplyInsertDefaults(record);
      code = blobHandler_->BeforeInsertPost(*transaction, record);
      if (code == 0) {
        table_->InitRowVersion(record);
        static_cast<void>(Validate(nullptr, record));
        touched = true;
        zkCheckTimeout();
        table_->RecordEngine()->Update(*transaction, record, nullptr, soleRef);
        NoteWrittenSoleRecord(root, *table_->RecordEngine(), *transaction, soleRef, record, recordLength, stamp,
                              reverts);
        replaced = true;
        path_->SetToBOF();
      }
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code != 0 && touched) transaction->MarkCorrupted();
  return code;
}

// The header and the free-slot chains stay as they are (the count does not
// change): the level copies only the data blocks it writes, and an empty
// batch over an empty table writes nothing. A failure part way leaves
// records of both fills: the transaction is then marked corrupted, as a
// failed batch insert inside it is.
TzkErrorCode TzkServerTableCursor::OverwriteRecords(TzkServerTransaction& transaction, uint8_t* base,
                                                    bool& replaced) {
  replaced = false;
  // The batch's records in order, each through the steps of a batch insert
  // that apply to such a table, then written over the next old record.
  struct TFill {
    TzkServerTableCursor& cursor;
    TzkServerTransaction& transaction;
    const TzkDefaultValueHandler* defaults;
    uint8_t* base;
    int64_t position = 8;
    int32_t remaining;
    uint32_t length;
    bool touched = false;

    // The batch's next record, made ready in place in the batch.
    TzkErrorCode Next(uint8_t*& record) {
      record = base + position + 4;
      position += 4 + LoadInt32(base + position);
      if (defaults) defaults->ApplyInsertDefaults(record);
      if (const TzkErrorCode code = cursor.blobHandler_->BeforeInsertPost(transaction, record)) return code;
      cursor.table_->InitRowVersion(record);
      static_cast<void>(cursor.Validate(nullptr, record));
      touched = true;
      if ((remaining - 1) % kBatchDeadlineStep == 0) zkCheckTimeout();
      --remaining;
      return 0;
    }
  } fill{*this, transaction, GetDefaultValueHandler(), base, 8, LoadInt32(base + 4),
         static_cast<uint32_t>(RecordLength())};
  const TzkRecordVisitor write = [](void* data, void* place) -> TzkErrorCode {
    auto& f = *static_cast<TFill*>(data);
    uint8_t* record = nullptr;
    if (const TzkErrorCode code = f.Next(record)) return code;
    std::memmove(place, record, f.length);
    return 0;
  };
  // One row over a private table noted to hold one record (read before
  // the write's exclusive access moves the stamp): written over that
  // record's reference, the count unasked, and noted again as written.
  TzkServerRootTable& root = table_->Root();
  const size_t length = static_cast<size_t>(RecordLength());
  TzkRefNr soleRef = 0;
  const bool overSole = fill.remaining == 1 && static_cast<TzkServerBaseTable*>(&root) == table_ &&
                        root.NotedSoleRecord(&transaction, root.ContentStamp(), TzkBufferManager::RevertCount(),
                                             length, soleRef) != nullptr;
  TzkErrorCode code = 0;
  try {
    TzkCursorTableAccess access(*this, true, false);
    code = access.Code();
    if (code == 0 && overSole) {
      const uint64_t stamp = root.ContentStamp();
      const uint64_t reverts = TzkBufferManager::RevertCount();
      uint8_t* record = nullptr;
      if ((code = fill.Next(record)) == 0) {
        table_->RecordEngine()->Update(transaction, record, nullptr, soleRef);
        NoteWrittenSoleRecord(root, *table_->RecordEngine(), transaction, soleRef, record, length, stamp, reverts);
        replaced = true;
        path_->SetToBOF();
      }
    } else if (code == 0) {
      TzkBaseRecordEngine& engine = *table_->RecordEngine();
      const int done = engine.OverwriteInOrder(transaction, fill.remaining, write, &fill);
      if (done < 0) {
        // The table's records in record order, one walk reading each block
        // once: one beyond the batch's count tells the counts apart.
        struct TWalk {
          std::vector<TzkRefNr> refs;
          size_t most;
        } walk{{}, static_cast<size_t>(fill.remaining) + 1};
        walk.refs.reserve(walk.most);
        TzkRefNr stop = 0;
        engine.ScanForward(
            &transaction, stop, nullptr, nullptr,
            [](void* data, void*, const void*, uint32_t slot, uint32_t block) -> uint8_t {
              auto& state = *static_cast<TWalk*>(data);
              state.refs.push_back(static_cast<TzkRefNr>((static_cast<uint64_t>(block) << 32) | slot));
              return state.refs.size() >= state.most ? 1 : 0;
            },
            &walk, nullptr);
        if (walk.refs.size() == static_cast<size_t>(fill.remaining)) {
          replaced = true;
          for (const TzkRefNr refNr : walk.refs) {
            uint8_t* record = nullptr;
            if ((code = fill.Next(record)) != 0) break;
            engine.Update(transaction, record, nullptr, refNr);
          }
        }
      } else {
        replaced = done > 0;
      }
      if (replaced) path_->SetToBOF();
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code != 0 && fill.touched) transaction.MarkCorrupted();
  return code;
}

// ---- Copy --------------------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalCopyRecords(TzkAbstractCursor* targetCursor, int32_t blobCopyMode,
                                                       bool validate, int32_t commitInterval) {
  ForgetLockedRead();
  auto* target = dynamic_cast<TzkServerTableCursor*>(targetCursor);
  if (!target) return BulkFail(zkErrInvalidHandle);
  if (target->GetDatabase()->GetSession() != GetDatabase()->GetSession()) return BulkFail(zkErrDifferentSessions);
  if (target->table_ == table_) return BulkFail(zkErrSameTable);
  std::vector<int32_t> blobFields;
  if (!Fields().IsLayoutCompatible(target->Fields(), &blobFields) || RecordLength() != target->RecordLength())
    return BulkFail(zkErrIncompatibleDictionaries);

  // Both paths are put back whatever happens.
  const std::unique_ptr<TzkBaseIndexPath> ownPath = path_->Clone();
  const std::unique_ptr<TzkBaseIndexPath> targetPath = target->path_->Clone();
  struct TRestore {
    TzkServerTableCursor& cursor;
    const TzkBaseIndexPath& saved;
    ~TRestore() {
      if (saved.IndexEngine() == cursor.path_->IndexEngine()) cursor.path_->Assign(&saved);
    }
  } restoreOwn{*this, *ownPath}, restoreTarget{*target, *targetPath};

  if (target->ReadOnly()) return BulkFail(target->RefusalCode());
  if (const TzkErrorCode code = target->CheckWritable()) return code;
  if (target->table_->Root().Dictionary().GetVersion() < 2) return BulkFail(zkErrHigherTableLevel);
  TzkPseudoLock pseudo(*target);
  if (const TzkErrorCode code = pseudo.Acquire()) return code;
  return CopyInto(*target, blobFields, blobCopyMode, validate, commitInterval);
}

// The copy proper: implicit levels of the target's context, committed at
// the end and whenever the target's current level holds more changed
// blocks than `commitInterval` (above 0). Records committed by the
// interval stay when a later record fails: the copy is not atomic then,
// by design (a large copy does not keep every changed block of the target
// in one level).
TzkErrorCode TzkServerTableCursor::CopyInto(TzkServerTableCursor& target, const std::vector<int32_t>& blobFields,
                                            int32_t blobCopyMode, bool validate, int32_t commitInterval) {
  TzkServerTransContext& context = target.TransContext();
  const TzkFieldsDescriptor& targetFields = target.Fields();
  const int32_t autoIncField = target.table_->AutoIncEngine() ? target.table_->AutoIncField() : -1;
  std::string ownName;
  static_cast<void>(GetTableName(ownName));
  void* record = RecordBuffer();

  auto level = std::make_unique<TzkImplicitLevel>(context, true);
  TzkErrorCode code = level->Start();
  if (code != 0) return code;
  TzkHeldAccess targetAccess(target);
  TzkHeldAccess ownAccess(*this);
  uint32_t highestAutoInc = 0;
  try {
    code = targetAccess.Acquire(true);
    if (code == 0) code = ownAccess.Acquire(false);
    if (code != 0) return code;
    static_cast<void>(InternalSetToBegin());
    TzkScan scan(*this);
    if (autoIncField >= 0) highestAutoInc = target.InternalGetAutoIncValue();
    for (;;) {
      code = InternalNext(false, record);
      if (code != 0) break;
      TzkServerTransaction& transaction = *target.CurrentTransaction();
      if (validate && target.ValidationsHandler()) static_cast<void>(target.Validate(nullptr, record));
      for (const int32_t field : blobFields) {
        if (Fields().IsFieldNull(field, record)) continue;
        uint8_t* slot = static_cast<uint8_t*>(record) + Fields().GetField(field)->GetOffset();
        const TzkBlobNumber source = static_cast<TzkBlobNumber>(zkLoadLE64(slot));
        TzkBlobNumber copied = 0;
        if (blobCopyMode == 1) {
          code = target.CopyBlobFrom(*this, field, 0xFFFFFFFFu, copied, source);
          if (code != 0) break;
        } else if (blobCopyMode == 2 && target.table_->BlobEngine()) {
          target.table_->BlobEngine()->CreateLinkBlob(transaction, ownName, copied, source);
        } else {
          targetFields.SetFieldNull(field, record, true);
          continue;
        }
        zkStoreLE64(slot, static_cast<uint64_t>(copied));
      }
      if (code != 0) break;
      code = target.InsertCopiedRecord(transaction, record);
      if (code != 0) break;
      if (autoIncField >= 0) {
        const uint32_t value = ReadAutoInc(targetFields, autoIncField, record);
        if (value > highestAutoInc) highestAutoInc = value;
      }
      TzkBaseTransactionLevel* current = transaction.CurrentLevel();
      if (commitInterval > 0 && current && current->CopyCount() > commitInterval) {
        if (autoIncField >= 0) code = target.StoreAutoIncValue(highestAutoInc);
        ownAccess.Release();
        targetAccess.Release();
        if (code == 0) code = level->Commit();
        if (code != 0) break;
        level = std::make_unique<TzkImplicitLevel>(context, true);
        code = level->Start();
        if (code == 0) code = targetAccess.Acquire(true);
        if (code == 0) code = ownAccess.Acquire(false);
        if (code != 0) break;
      }
    }
    if (code == zkErrEndOfTable) code = 0;
    if (code == 0 && autoIncField >= 0) code = target.StoreAutoIncValue(highestAutoInc);
  } catch (...) {
    code = HandleCurrentException();
  }
  ownAccess.Release();
  targetAccess.Release();
  if (code == 0) code = level->Commit();
  return code;
}

// A copied record into this (the target) cursor's table: the steps of an
// insert after the record is complete; the keys go in without moving the
// path. The BLOB handler's preparation runs too: BLOBs copied through this
// cursor (CopyBlobFrom) are new BLOBs of its handler, which a caching
// handler would otherwise keep as pending creations of an edit.
TzkErrorCode TzkServerTableCursor::InsertCopiedRecord(TzkServerTransaction& transaction, void* record) {
  if (const TzkErrorCode code = blobHandler_->BeforeInsertPost(transaction, record)) return code;
  {
    const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record), TzkNotifyArg::Int(0)};
    if (const TzkErrorCode veto = NotifyExtenders(33, true, 2, args.data())) return veto;
  }
  table_->InitRowVersion(record);
  TzkRefNr refNr = 0;
  table_->RecordEngine()->Insert(transaction, refNr, record);
  if (TzkBaseIndicesEngine* indices = table_->IndicesEngine())
    if (const TzkErrorCode code = indices->InsertRecordKeys(transaction, record, nullptr, refNr)) return code;
  if (fulltextEngine_)
    if (const TzkErrorCode code = fulltextEngine_->Update(transaction, nullptr, refNr, record, 0)) return code;
  const std::array<TzkNotifyArg, 3> args{TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record), TzkNotifyArg::Int(refNr)};
  return NotifyExtenders(33, false, 2, args.data());
}

// ---- Delete ------------------------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalDeleteRecords() {
  ForgetLockedRead();
  if (ReadOnly()) return BulkFail(RefusalCode());
  if (const TzkErrorCode code = CheckWritable()) return code;
  // Every record of the table goes (the walk in record order: no index,
  // so no range or key filter; no record filter) and nothing can look a key
  // up meanwhile or needs each record's keys (no extenders, reference
  // checks or full-text index): the keys are not removed record by record
  // at all. Once the walk has deleted every record, each index frees its
  // blocks at once (DropAll), which leaves it as deleting every key does:
  // empty. A failure part way (a record lock, the deadline) must not leave
  // records gone whose keys stay where anything could read them: the walk
  // then runs in a level of its own, rolled back on failure, or (where the
  // current level only counts nesting) its caller rolls its level back on
  // a failure (DeleteEveryRecord).
  TzkBaseIndicesEngine* const allIndices = table_->IndicesEngine();
  TzkServerTransaction* const enclosing = CurrentTransaction();
  const bool ownLevel = !enclosing || (enclosing->CurrentLevel()->State() & zkLevelFrozen) == 0;
  const bool dropKeys = !indexEngine_ && !HasActiveRecordFilter() && !refIntegrityEngine_ && !fulltextEngine_ &&
                        !HasExtenders() && allIndices && allIndices->GetIndexEngineCount() > 0 &&
                        table_->Root().Kind() != zkRootTableCursorTemp && (ownLevel || failureRollsBack_);
  const bool implicit = ImplicitTransactions() || !enclosing || (dropKeys && ownLevel);
  TzkImplicitLevel level(TransContext(), implicit);
  TzkErrorCode code = level.Start();
  if (code != 0) return code;
  bool touched = false;
  // The end of every way below: the level committed when all went well; a
  // failure after a change in the caller's level spoils its transaction.
  const auto finish = [&] {
    if (code == 0) code = level.Commit();
    if (code != 0 && !implicit && touched) {
      if (TzkServerTransaction* current = CurrentTransaction()) current->MarkCorrupted();
    }
    return code;
  };
  // Without extenders (nothing that could look a key up between two
  // records), the records' keys leave together: those of the walked index
  // at once, the others' gathered and removed in each index's order, in
  // lots (TzkSortedKeyDeletes); the full-text keys likewise (its bulk
  // delete). A failure still removes what was gathered, so the records and
  // their keys agree as after deletes one by one.
  std::optional<TzkSortedKeyDeletes> gathered;
  bool bulkText = false;
  bool textGathered = false;
  TzkServerTransaction* transaction = CurrentTransaction();
  const auto flush = [&]() -> TzkErrorCode {
    TzkErrorCode result = gathered ? gathered->Flush(*transaction) : 0;
    if (bulkText) {
      bulkText = false;
      const TzkErrorCode text = fulltextEngine_->FinishBulkDelete();
      if (result == 0) result = text;
    }
    return result;
  };
  // A cursor's temporary table walked in its records' order is emptied
  // from its last record back to its first: the freed record slots are
  // then reused first to last, and the next rows inserted come back in the
  // order they were inserted, as from a new table (a table emptied from the
  // front would hand its last slots out first). Its keeper relies on this
  // to fill a result table again instead of making a new one.
  const bool fromEnd = !indexEngine_ && table_->Root().Kind() == zkRootTableCursorTemp;
  // This cursor alone over such a table without index, BLOB, full-text
  // index, reference checks or extenders (a kept result table): nothing
  // but the records to remove, and no other cursor that could hold a
  // record lock or stand on a record. The record engine deletes them all
  // at once (DeleteAll: the static engine resets each block with records
  // in one write instead of a walk step and a delete per record).
  const bool direct = fromEnd && !refIntegrityEngine_ && !fulltextEngine_ && !HasExtenders() &&
                      IsSoleCursorOfPlainTemporary();
  if (direct) {
    try {
      TzkCursorTableAccess access(*this, true, false);
      code = access.Code();
      if (code == 0) {
        // The engine's delete-all keeps the insertion order of the next
        // fill. Stopped part way, it may have changed blocks: touched
        // until it returns.
        touched = true;
        touched = table_->RecordEngine()->DeleteAll(*transaction);
        path_->SetToBOF();
      }
    } catch (...) {
      code = HandleCurrentException();
    }
    return finish();
  }
  // Every record of a table whose keys go wholesale (above) or that has no
  // index, with nothing else naming a record (no BLOB field): when the
  // transaction may own the table without taking each record's lock
  // (OwnForEveryRecord: no lock of anyone in the way, so each would be
  // granted and released again at once), the record engine empties its
  // blocks at once (DeleteAll) instead of a walk step, a lock and a delete
  // per record; the indexes are then emptied as after the walk. Otherwise
  // the walk below meets the lock in the way as before.
  const bool noKeys = !allIndices || allIndices->GetIndexEngineCount() == 0;
  const bool wholesale =
      !indexEngine_ && !HasActiveRecordFilter() && !refIntegrityEngine_ && !fulltextEngine_ && !HasExtenders() &&
      (dropKeys || (noKeys && table_->Root().Kind() != zkRootTableCursorTemp)) &&
      (!table_->BlobEngine() || !table_->HasBlobFields());
  if (wholesale) {
    bool emptied = false;
    try {
      TzkCursorTableAccess access(*this, true, false);
      code = access.Code();
      // An empty table is left as it is (not owned: the walk finds nothing).
      int32_t records = 0;
      if (code == 0) table_->RecordEngine()->GetRecordCount(transaction, records);
      if (records > 0 && table_->LockContainer().OwnForEveryRecord(LockOwnerCandidate(), this)) {
        emptied = touched = true;
        table_->RecordEngine()->DeleteAll(*transaction);
        if (dropKeys)
          for (int32_t i = 0; i < allIndices->GetIndexEngineCount(); ++i)
            allIndices->GetIndexEngine(i)->DropAll(*transaction);
        path_->SetToBOF();
      }
    } catch (...) {
      code = HandleCurrentException();
    }
    if (emptied || code != 0) {
      return finish();
    }
  }
  try {
    TzkCursorTableAccess access(*this, true, false);
    code = access.Code();
    if (code == 0) {
      static_cast<void>(fromEnd ? InternalSetToEnd() : InternalSetToBegin());
      TzkScan scan(*this);
      if (dropKeys) {
      } else if (!refIntegrityEngine_ && !HasExtenders()) {
        if (TzkBaseIndicesEngine* indices = table_->IndicesEngine()) gathered.emplace(*indices);
        // Not while the walk goes through a token index: it would meet
        // another token of a record gone.
        const bool tokenWalk =
            indexEngine_ && dynamic_cast<const TzkBaseTokenKeyEngine*>(&indexEngine_->KeyEngine()) != nullptr;
        if (fulltextEngine_ && !tokenWalk) {
          fulltextEngine_->BeginBulkDelete(*transaction);
          bulkText = textGathered = true;
        }
      }
      int64_t count = 0;
      try {
        while (code == 0) {
          code = fromEnd ? InternalPrior(false, RecordBuffer()) : InternalNext(false, RecordBuffer());
          if (code != 0) break;
          code = DeleteScannedRecord(*transaction, touched, gathered ? &*gathered : nullptr, dropKeys);
          ++count;
          if (code == 0 && ((gathered && gathered->Full()) ||
                            (bulkText && fulltextEngine_->BulkDeleteBytes() >= TzkSortedKeyDeletes::kDefaultBound))) {
            code = flush();
            if (code == 0 && textGathered) {
              fulltextEngine_->BeginBulkDelete(*transaction);
              bulkText = true;
            }
          }
          if (code == 0 && count % kDeleteDeadlineStep == 1) zkCheckTimeout();
        }
      } catch (...) {
        const TzkErrorCode flushed = flush();
        static_cast<void>(flushed);
        throw;
      }
      const TzkErrorCode flushed = flush();
      if (code == (fromEnd ? zkErrBeginOfTable : zkErrEndOfTable)) code = flushed;
      if (code == 0 && dropKeys) {
        int32_t left = 0;
        table_->RecordEngine()->GetRecordCount(transaction, left);
        // A record the walk did not meet would keep keys that name it.
        if (left != 0) return BulkFail(zkErrZeroCodedException);
        for (int32_t i = 0; i < allIndices->GetIndexEngineCount(); ++i)
          allIndices->GetIndexEngine(i)->DropAll(*transaction);
      }
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  return finish();
}

TzkErrorCode TzkServerTableCursor::DeleteEveryRecord() {
  ForgetLockedRead();
  failureRollsBack_ = true;
  const TzkErrorCode code = InternalDeleteRecords();
  failureRollsBack_ = false;
  return code;
}

TzkErrorCode TzkServerTableCursor::DeleteByRefs(const int64_t* refs, size_t count, int32_t deadlineStep,
                                                int32_t& deleted) {
  constexpr TzkErrorCode kRecordGone = 8708;
  TzkBaseIndicesEngine* const indices = table_->IndicesEngine();
  TzkServerTransaction* const transaction = CurrentTransaction();
  // Not in an implicit level per record: a key gathered in one record's
  // level would leave in another's. Not where a notification could run
  // code that meets a gathered key of a record already gone.
  const bool gather = count > 1 && transaction && !ImplicitTransactions() && !ReadOnly() && indices &&
                      indices->GetIndexEngineCount() > 0 && !refIntegrityEngine_ && !HasExtenders();
  std::optional<TzkSortedKeyDeletes> gathered;
  if (gather) gathered.emplace(*indices);
  struct TGathering {
    TzkServerTableCursor& Cursor;
    std::optional<TzkSortedKeyDeletes>& Gathered;
    TzkServerTransaction* Transaction;
    // The gathered keys leave however the loop ends (a throw included),
    // once: a flush that raises is not tried again.
    TzkErrorCode Flush() {
      Cursor.gatheredDeletes_ = nullptr;
      if (!Gathered) return 0;
      struct TReset {
        std::optional<TzkSortedKeyDeletes>& Lot;
        ~TReset() { Lot.reset(); }
      } reset{Gathered};
      return Gathered->Flush(*Transaction);
    }
    ~TGathering() {
      if (!Gathered) return;
      try {
        static_cast<void>(Flush());
      } catch (...) {
        Transaction->MarkCorrupted();
      }
    }
  } gathering{*this, gathered, transaction};
  for (size_t i = 0; i < count; ++i) {
    gatheredDeletes_ = gathered ? &*gathered : nullptr;
    const TzkErrorCode code = DeleteByRef(refs[i]);
    gatheredDeletes_ = nullptr;
    if ((code == 0 || code == kRecordGone) && deleted % deadlineStep == 1) zkCheckTimeout();
    if (code != 0) return code;  // what was gathered leaves with `gathering`
    ++deleted;
    if (gathered && gathered->Full()) {
      if (const TzkErrorCode flushed = gathering.Flush()) return flushed;
      gathered.emplace(*indices);
    }
  }
  try {
    return gathering.Flush();
  } catch (...) {
    transaction->MarkCorrupted();
    return HandleCurrentException();
  }
}

// The record the scan stands on (read into the record buffer): record lock
// without waiting (the table is held exclusively), the steps of a delete,
// the lock released into the transaction when it was new.
TzkErrorCode TzkServerTableCursor::DeleteScannedRecord(TzkServerTransaction& transaction, bool& touched,
                                                       TzkSortedKeyDeletes* gathered, bool keysStay) {
  const int64_t refNr = path_->RefNr();
  const TzkLockResult lockResult = LockRecord(refNr, false);
  if (!zkIsLockGranted(lockResult)) return ReportLockFailure(zkErrRecordLocked);
  struct TUnlock {
    TzkServerTableCursor& cursor;
    int64_t refNr;
    bool isNew;
    ~TUnlock() {
      if (isNew) {
        TzkKeepParked keep;
        cursor.UnlockRecord(refNr);
      }
    }
  } unlock{*this, refNr, lockResult == lrGrantedNew};
  const void* old = RecordBuffer();
  {
    const std::array<TzkNotifyArg, 2> args{TzkNotifyArg::Ptr(old), TzkNotifyArg::Int(refNr)};
    if (const TzkErrorCode veto = NotifyExtenders(35, true, 1, args.data())) return veto;
  }
  touched = true;
  return RemoveRecord(transaction, old, refNr, gathered, keysStay);
}

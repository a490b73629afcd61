#include "zksdFakeCursor.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllStringList.h"

namespace {
TzkErrorCode FakeNotSupported(std::string_view what) {
  return EzkBaseException::ParkError(zkErrNotSupported, zkFormat("The fake does not support %s", what));
}
}  // namespace

// ---- Transaction context ------------------------------------------------------------------

TzkFakeTransContext::~TzkFakeTransContext() { ++Destroyed(); }

int& TzkFakeTransContext::Destroyed() noexcept {
  static int count = 0;
  return count;
}

TzkErrorCode TzkFakeTransContext::StartTransaction(bool, bool) {
  ++level_;
  return 0;
}
TzkErrorCode TzkFakeTransContext::StartTransactionWith(bool failSafe, bool snapshot, int32_t,
                                                       TzkAbstractCursor* const*) {
  return StartTransaction(failSafe, snapshot);
}
TzkErrorCode TzkFakeTransContext::Commit() {
  if (level_ == 0) return zkErrNoTransaction;
  --level_;
  return 0;
}
TzkErrorCode TzkFakeTransContext::Rollback() {
  if (level_ == 0) return zkErrNoTransaction;
  --level_;
  corrupt_ = false;
  return 0;
}
TzkErrorCode TzkFakeTransContext::MarkCorrupt() {
  if (level_ == 0) return zkErrNoTransaction;
  corrupt_ = true;
  return 0;
}
TzkErrorCode TzkFakeTransContext::GetTransactionLevel(int32_t& level) {
  level = level_;
  return level_ == 0 ? zkErrNoTransaction : 0;
}

// ---- Session ---------------------------------------------------------------------------

TzkErrorCode TzkFakeSession::AddAlias(std::string_view, std::string_view) { return FakeNotSupported("AddAlias"); }
TzkErrorCode TzkFakeSession::DeleteAlias(std::string_view) { return FakeNotSupported("DeleteAlias"); }
TzkErrorCode TzkFakeSession::ModifyAlias(std::string_view, std::string_view, std::string_view) {
  return FakeNotSupported("ModifyAlias");
}
TzkErrorCode TzkFakeSession::ListAliases(TStringList&) { return FakeNotSupported("ListAliases"); }
TzkErrorCode TzkFakeSession::GetAliasPath(std::string_view, std::string&) { return FakeNotSupported("GetAliasPath"); }
TzkErrorCode TzkFakeSession::AddPassword(std::string_view) { return FakeNotSupported("AddPassword"); }
TzkErrorCode TzkFakeSession::RemovePassword(std::string_view) { return FakeNotSupported("RemovePassword"); }
TzkErrorCode TzkFakeSession::ClearPasswords() { return FakeNotSupported("ClearPasswords"); }
TzkErrorCode TzkFakeSession::CloseInactiveFolders() { return FakeNotSupported("CloseInactiveFolders"); }
TzkErrorCode TzkFakeSession::CloseInactiveTables() { return FakeNotSupported("CloseInactiveTables"); }
TzkErrorCode TzkFakeSession::ListEngineClasses(int32_t, TStringList&) { return FakeNotSupported("ListEngineClasses"); }

TzkErrorCode TzkFakeSession::OpenDatabase(TzkServerObjectPtr<TzkAbstractDatabase>& database, std::string_view,
                                          uint32_t timeout, uint8_t, uint8_t, TzkAbstractTransContext* context,
                                          std::string_view) {
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    database = zkMakeServerObject<TzkFakeDatabase>(this, timeout, context);
    return 0;
  });
}

TzkErrorCode TzkFakeSession::CreateTransContext(TzkAbstractTransContext*& context, uint32_t timeout) {
  context = nullptr;
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    context = zkMakeServerObject<TzkFakeTransContext>(this, timeout).release();
    return 0;
  });
}

// ---- Table ------------------------------------------------------------------------------

int32_t TzkFakeTable::RecordLength() const { return dictionary->GetFieldsDescriptor()->GetRecordLength(); }

void TzkFakeTable::AddRecord(const void* record) {
  const auto* first = static_cast<const uint8_t*>(record);
  records.emplace_back(first, first + RecordLength());
}

TzkBlobNumber TzkFakeTable::AddBlob(std::string_view bytes) {
  const TzkBlobNumber number = nextBlob++;
  blobs[number] = TBlob{std::string(bytes), std::string(bytes)};
  return number;
}

void TzkFakeTable::CommitBlobs() {
  for (auto& [number, blob] : blobs) blob.stored = blob.current;
}

// ---- Database ---------------------------------------------------------------------------

std::shared_ptr<TzkFakeTable> TzkFakeDatabase::AddTable(std::string_view name, TzkDataDictionary& dictionary) {
  tables_.push_back(std::make_shared<TzkFakeTable>(name, dictionary));
  return tables_.back();
}

TzkErrorCode TzkFakeDatabase::MarkCorrupt() {
  corrupt_ = true;
  return 0;
}

TzkErrorCode TzkFakeDatabase::OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name, bool,
                                         uint32_t timeout, uint8_t, uint8_t, std::string_view) {
  cursor.reset();
  for (const auto& table : tables_) {
    if (zkSameTextAscii(table->name, name)) {
      cursor = zkMakeServerObject<TzkFakeCursor>(this, table, timeout);
      return 0;
    }
  }
  return EzkBaseException::ParkError(10024, zkFormat("Table does not exist: %s", name));
}

TzkErrorCode TzkFakeDatabase::CreateTable(bool, std::string_view, bool, int32_t, TzkDataDictionary*,
                                          std::string_view) {
  return FakeNotSupported("CreateTable");
}
TzkErrorCode TzkFakeDatabase::PackTable(std::string_view, std::string_view, TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return FakeNotSupported("PackTable");
}
TzkErrorCode TzkFakeDatabase::CopyTable(std::string_view, std::string_view, TzkServerObjectPtr<TzkAbstractTaskInfo>&,
                                        TzkAbstractDatabase*) {
  return FakeNotSupported("CopyTable");
}
TzkErrorCode TzkFakeDatabase::RebuildIndex(std::string_view, std::string_view, TzkServerObjectPtr<TzkAbstractTaskInfo>&,
                                           int32_t, std::string_view) {
  return FakeNotSupported("RebuildIndex");
}
TzkErrorCode TzkFakeDatabase::RestructureTable(std::string_view, std::string_view,
                                               TzkServerObjectPtr<TzkAbstractTaskInfo>&, TzkTableMapperDescriptor*,
                                               TzkDataDictionary*) {
  return FakeNotSupported("RestructureTable");
}
TzkErrorCode TzkFakeDatabase::AddIndex(std::string_view, std::string_view, bool, TzkIndexDescriptor*) {
  return FakeNotSupported("AddIndex");
}
TzkErrorCode TzkFakeDatabase::DropIndex(std::string_view, std::string_view, int32_t, std::string_view) {
  return FakeNotSupported("DropIndex");
}
TzkErrorCode TzkFakeDatabase::RenameTable(std::string_view, std::string_view, std::string_view) {
  return FakeNotSupported("RenameTable");
}
TzkErrorCode TzkFakeDatabase::RecoverTable(std::string_view, std::string_view, TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return FakeNotSupported("RecoverTable");
}
TzkErrorCode TzkFakeDatabase::DeleteTable(std::string_view, std::string_view) { return FakeNotSupported("DeleteTable"); }
TzkErrorCode TzkFakeDatabase::EmptyTable(std::string_view, std::string_view) { return FakeNotSupported("EmptyTable"); }
TzkErrorCode TzkFakeDatabase::ChangeTablePassword(std::string_view, std::string_view, std::string_view) {
  return FakeNotSupported("ChangeTablePassword");
}
TzkErrorCode TzkFakeDatabase::TableExists(std::string_view name, std::string_view, bool, bool& exists) {
  exists = false;
  for (const auto& table : tables_) exists = exists || zkSameTextAscii(table->name, name);
  return 0;
}
TzkErrorCode TzkFakeDatabase::GetDictionary(std::string_view, std::string_view, TzkDataDictionary&) {
  return FakeNotSupported("GetDictionary");
}
TzkErrorCode TzkFakeDatabase::GetTableNames(TStringList& list) {
  list.Clear();
  for (const auto& table : tables_) list.Add(table->name);
  return 0;
}
TzkErrorCode TzkFakeDatabase::GetAutoIncValue(std::string_view, std::string_view, uint32_t& value) {
  value = 0;
  return FakeNotSupported("GetAutoIncValue");
}
TzkErrorCode TzkFakeDatabase::GetChangedTables(TStringList&) { return FakeNotSupported("GetChangedTables"); }
TzkErrorCode TzkFakeDatabase::AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>&, uint32_t) {
  return FakeNotSupported("AllocStatement");
}
TzkErrorCode TzkFakeDatabase::ExecDirect(uint32_t, int32_t, int32_t& stage, TStream*, TStream*, uint8_t,
                                         TzkServerObjectPtr<TzkAbstractCursor>&, TStream*, TzkSqlParamList*, TStream*,
                                         std::string_view) {
  stage = zkesNone;
  return FakeNotSupported("ExecDirect");
}
TzkErrorCode TzkFakeDatabase::GetFreeSpaceKB(int64_t& space) {
  space = 0;
  return FakeNotSupported("GetFreeSpaceKB");
}
TzkErrorCode TzkFakeDatabase::GetPath(std::string& path) {
  path.clear();
  return FakeNotSupported("GetPath");
}

// ---- Cursor -----------------------------------------------------------------------------

TzkFakeCursor::TzkFakeCursor(TzkAbstractDatabase* database, std::shared_ptr<TzkFakeTable> table, uint32_t timeout)
    : TzkAbstractCursor(database, timeout), table_(std::move(table)) {}

TzkErrorCode TzkFakeCursor::NotSupported(std::string_view operation) {
  Log(std::string(operation));
  return EzkBaseException::ParkError(zkErrNotSupported,
                                     zkFormat("The fake cursor does not support %s", operation));
}

TzkDataDictionary* TzkFakeCursor::GetDataDictionary() { return table_->dictionary; }
TzkBaseTableDescriptor* TzkFakeCursor::GetTableDescriptor() { return table_->dictionary; }

TzkErrorCode TzkFakeCursor::GetTableName(std::string& name) {
  name = table_->name;
  return 0;
}

void TzkFakeCursor::EnableImplicitTransactions() {
  Log("EnableImplicitTransactions");
  implicitTransactions_ = true;
}

TzkErrorCode TzkFakeCursor::SetToBegin() {
  Log("SetToBegin");
  position_ = -1;
  return 0;
}

TzkErrorCode TzkFakeCursor::GetRecord(bool, void* record) {
  Log("GetRecord");
  if (!OnRecord()) return zkErrNoCurrentRecord;
  const auto& stored = table_->records[static_cast<size_t>(position_)];
  if (record) std::memcpy(record, stored.data(), stored.size());
  return 0;
}

TzkErrorCode TzkFakeCursor::Next(bool lock, void* record) {
  Log("Next");
  const auto count = static_cast<int64_t>(table_->records.size());
  if (position_ + 1 >= count) {
    position_ = count;
    return zkErrEndOfTable;
  }
  ++position_;
  return record ? GetRecord(lock, record) : 0;
}

TzkErrorCode TzkFakeCursor::Insert(bool, void* record) {
  Log("Insert");
  table_->AddRecord(record);
  position_ = static_cast<int64_t>(table_->records.size()) - 1;
  return 0;
}

TzkErrorCode TzkFakeCursor::Modify(void* record, bool) {
  Log("Modify");
  if (!OnRecord()) return zkErrNoCurrentRecord;
  auto& stored = table_->records[static_cast<size_t>(position_)];
  std::memcpy(stored.data(), record, stored.size());
  return 0;
}

TzkErrorCode TzkFakeCursor::Delete() {
  Log("Delete");
  if (!OnRecord()) return zkErrNoCurrentRecord;
  table_->records.erase(table_->records.begin() + position_);
  --position_;  // between records: Next gives the one that followed
  return 0;
}

TzkErrorCode TzkFakeCursor::ReleaseRecordLock(bool) {
  Log("ReleaseRecordLock");
  return 0;
}

TzkErrorCode TzkFakeCursor::GetAutoIncValue(uint32_t& value) {
  value = table_->autoIncValue;
  return 0;
}

TzkErrorCode TzkFakeCursor::SetAutoIncValue(uint32_t value) {
  table_->autoIncValue = value;
  return 0;
}

TzkErrorCode TzkFakeCursor::SwitchToIndex(std::string_view, int32_t, bool) { return NotSupported("SwitchToIndex"); }

TzkErrorCode TzkFakeCursor::FindRecordByKey(int32_t, int32_t, bool, bool, void*, const void*, bool) {
  return NotSupported("FindRecordByKey");
}

TzkErrorCode TzkFakeCursor::SetRange(const TzkCursorRangeBound&, const TzkCursorRangeBound&) {
  return NotSupported("SetRange");
}

TzkErrorCode TzkFakeCursor::CompareKeys(int32_t, int32_t, int32_t&, const void*, bool, const void*, bool) {
  return NotSupported("CompareKeys");
}

TzkErrorCode TzkFakeCursor::DeleteRecords() {
  Log("DeleteRecords");
  table_->records.clear();
  position_ = -1;
  return 0;
}

TzkFakeTable::TBlob* TzkFakeCursor::FindBlob(TzkBlobNumber blobNumber, TzkErrorCode& code) {
  auto it = table_->blobs.find(blobNumber);
  if (it == table_->blobs.end()) {
    code = EzkBaseException::ParkError(zkErrInvalidBlobHandle,
                                       zkFormat("No BLOB %s", std::to_string(blobNumber)));
    return nullptr;
  }
  code = 0;
  return &it->second;
}

TzkErrorCode TzkFakeCursor::CreateBlob(int32_t field, TzkBlobNumber& blobNumber) {
  Log(zkFormat("CreateBlob(%d)", field));
  blobNumber = table_->AddBlob({});
  return 0;
}

TzkErrorCode TzkFakeCursor::DeleteBlob(TzkBlobNumber blobNumber) {
  Log(zkFormat("DeleteBlob(%s)", std::to_string(blobNumber)));
  return table_->blobs.erase(blobNumber) ? 0 : zkErrInvalidBlobHandle;
}

TzkErrorCode TzkFakeCursor::FreeBlob(int32_t field, TzkBlobNumber blobNumber) {
  Log(zkFormat("FreeBlob(%d,%s)", field, std::to_string(blobNumber)));
  return table_->blobs.erase(blobNumber) ? 0 : zkErrInvalidBlobHandle;
}

TzkErrorCode TzkFakeCursor::ReadBlob(int32_t, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                                     TStream& target, bool oldValue) {
  Log(zkFormat("ReadBlob(%s,%s)", std::to_string(blobNumber), oldValue ? "old" : "new"));
  TzkErrorCode code = 0;
  TzkFakeTable::TBlob* blob = FindBlob(blobNumber, code);
  if (!blob) return code;
  const std::string& bytes = oldValue ? blob->stored : blob->current;
  if (offset >= bytes.size()) return 0;
  const size_t count = std::min<size_t>(length, bytes.size() - offset);
  target.WriteBuffer(bytes.data() + offset, static_cast<int64_t>(count));
  return 0;
}

TzkErrorCode TzkFakeCursor::WriteBlob(int32_t, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                                      const void* data) {
  Log(zkFormat("WriteBlob(%s)", std::to_string(blobNumber)));
  TzkErrorCode code = 0;
  TzkFakeTable::TBlob* blob = FindBlob(blobNumber, code);
  if (!blob) return code;
  if (offset > blob->current.size()) {
    return EzkBaseException::ParkError(zkErrInvalidBlobOffset, "Offset value is greater than the length of the BLOB");
  }
  const auto* bytes = static_cast<const char*>(data);
  blob->current.replace(offset, std::min<size_t>(length, blob->current.size() - offset), bytes, length);
  return 0;
}

TzkErrorCode TzkFakeCursor::TruncateBlob(int32_t, TzkBlobNumber blobNumber, uint32_t length) {
  Log(zkFormat("TruncateBlob(%s)", std::to_string(blobNumber)));
  TzkErrorCode code = 0;
  TzkFakeTable::TBlob* blob = FindBlob(blobNumber, code);
  if (!blob) return code;
  if (length < blob->current.size()) blob->current.resize(length);
  return 0;
}

TzkErrorCode TzkFakeCursor::GetBlobLength(int32_t, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) {
  Log(zkFormat("GetBlobLength(%s,%s)", std::to_string(blobNumber), oldValue ? "old" : "new"));
  length = 0;
  TzkErrorCode code = 0;
  TzkFakeTable::TBlob* blob = FindBlob(blobNumber, code);
  if (!blob) return code;
  length = static_cast<uint32_t>((oldValue ? blob->stored : blob->current).size());
  return 0;
}

TzkErrorCode TzkFakeCursor::CachedBlobOperation(int32_t, bool& cached, TzkBlobNumber) {
  cached = false;
  return NotSupported("CachedBlobOperation");
}

TzkErrorCode TzkFakeCursor::CloneCursor(uint8_t, TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  Log("CloneCursor");
  cursor = zkMakeServerObject<TzkFakeCursor>(GetDatabase(), table_, GetTimeout());
  return 0;
}

TzkErrorCode TzkFakeCursor::GetRecordCountEx(int32_t, uint32_t& count, bool) {
  count = static_cast<uint32_t>(table_->records.size());
  return 0;
}

void TzkFakeCursor::GetFieldValue(const void* record, int32_t field, TzkVariant& value) {
  zkCursorGetFieldValue(*this, record, field, value);
}
TzkErrorCode TzkFakeCursor::AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) {
  return zkCursorAddExpressionFilter(*this, expression, size, handle, false);
}
TzkErrorCode TzkFakeCursor::AddCallbackFilter(void* callbackData, TzkCursorFilterCallback callback,
                                              uint32_t& handle) {
  return zkCursorAddCallbackFilter(*this, callbackData, callback, handle, false);
}
TzkErrorCode TzkFakeCursor::AddExpressionKeyFilter(const void* expression, size_t size, uint32_t& handle) {
  return zkCursorAddExpressionFilter(*this, expression, size, handle, true);
}
TzkErrorCode TzkFakeCursor::AddCallbackKeyFilter(void* callbackData, TzkCursorFilterCallback callback,
                                                 uint32_t& handle) {
  return zkCursorAddCallbackFilter(*this, callbackData, callback, handle, true);
}
TzkErrorCode TzkFakeCursor::AddFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  Log(zkFormat("AddFilter(%s)", descriptor ? descriptor->ClassInfo().Name() : "nil"));
  handle = addFilterAnswer == 0 ? nextFilterHandle_++ : 0;
  return addFilterAnswer;
}
TzkErrorCode TzkFakeCursor::AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  Log(zkFormat("AddKeyFilter(%s)", descriptor ? descriptor->ClassInfo().Name() : "nil"));
  handle = addFilterAnswer == 0 ? nextFilterHandle_++ : 0;
  return addFilterAnswer;
}

TzkErrorCode TzkFakeCursor::SetToCursor(TzkAbstractCursor*) { return NotSupported("SetToCursor"); }
TzkErrorCode TzkFakeCursor::SetToEnd() {
  Log("SetToEnd");
  position_ = static_cast<int64_t>(table_->records.size());
  return 0;
}
TzkErrorCode TzkFakeCursor::FindRecord(TzkBaseFilterDescriptor*, TzkBaseFilterDescriptor*, bool) {
  return NotSupported("FindRecord");
}
TzkErrorCode TzkFakeCursor::GetBookmark(void*, int32_t) { return NotSupported("GetBookmark"); }
TzkErrorCode TzkFakeCursor::CompareBookmarks(const void*, const void*, int32_t& result, int32_t) {
  result = 0;
  return NotSupported("CompareBookmarks");
}
TzkErrorCode TzkFakeCursor::SetToBookmark(const void*, int32_t) { return NotSupported("SetToBookmark"); }
TzkErrorCode TzkFakeCursor::BookmarkToVariant(const void*, int32_t, TzkVariant&) {
  return NotSupported("BookmarkToVariant");
}
TzkErrorCode TzkFakeCursor::RecNoSupported() { return 0; }
TzkErrorCode TzkFakeCursor::GetRecNo(int32_t& number, bool) {
  number = 0;
  return NotSupported("GetRecNo");
}
TzkErrorCode TzkFakeCursor::SetRecNo(int32_t, bool) { return NotSupported("SetRecNo"); }
TzkErrorCode TzkFakeCursor::Prior(bool lock, void* record) {
  Log("Prior");
  if (position_ <= 0) {
    position_ = -1;
    return zkErrBeginOfTable;
  }
  --position_;
  return record ? GetRecord(lock, record) : 0;
}
TzkErrorCode TzkFakeCursor::IsRecordLocked(int32_t, bool& state) {
  state = false;
  return 0;
}
TzkErrorCode TzkFakeCursor::SetFilterTimeout(uint32_t) { return 0; }
TzkErrorCode TzkFakeCursor::ActivateFilter(uint32_t) { return NotSupported("ActivateFilter"); }
TzkErrorCode TzkFakeCursor::DeactivateFilter(uint32_t) { return NotSupported("DeactivateFilter"); }
TzkErrorCode TzkFakeCursor::RemoveFilter(uint32_t) { return NotSupported("RemoveFilter"); }
TzkErrorCode TzkFakeCursor::GetIndexNumber(int32_t& number) {
  number = -1;
  return 0;
}
TzkErrorCode TzkFakeCursor::SetToKey(int32_t, int32_t, const void*, bool, int32_t) { return NotSupported("SetToKey"); }
TzkErrorCode TzkFakeCursor::ResetRange() { return 0; }
TzkErrorCode TzkFakeCursor::ActivateKeyFilter(uint32_t) { return NotSupported("ActivateKeyFilter"); }
TzkErrorCode TzkFakeCursor::DeactivateKeyFilter(uint32_t) { return NotSupported("DeactivateKeyFilter"); }
TzkErrorCode TzkFakeCursor::RemoveKeyFilter(uint32_t) { return NotSupported("RemoveKeyFilter"); }
TzkErrorCode TzkFakeCursor::GetRecordBatch(int32_t, int32_t, bool, int32_t, TStream&) {
  return NotSupported("GetRecordBatch");
}
TzkErrorCode TzkFakeCursor::InsertRecordBatch(TStream&) { return NotSupported("InsertRecordBatch"); }
TzkErrorCode TzkFakeCursor::CopyRecords(TzkAbstractCursor*, int32_t, int32_t) { return NotSupported("CopyRecords"); }
TzkErrorCode TzkFakeCursor::CopyRecordsEx(TzkAbstractCursor*, int32_t, bool, int32_t) {
  return NotSupported("CopyRecordsEx");
}
TzkErrorCode TzkFakeCursor::CreateFileBlob(int32_t, std::string_view, TzkBlobNumber& blobNumber) {
  blobNumber = 0;
  return NotSupported("CreateFileBlob");
}
TzkErrorCode TzkFakeCursor::GetStreamNames(TStringList&) { return NotSupported("GetStreamNames"); }
TzkErrorCode TzkFakeCursor::WriteStream(std::string_view, TStream&) { return NotSupported("WriteStream"); }
TzkErrorCode TzkFakeCursor::ReadStream(std::string_view, TStream&) { return NotSupported("ReadStream"); }
TzkErrorCode TzkFakeCursor::DeleteStream(std::string_view) { return NotSupported("DeleteStream"); }
TzkErrorCode TzkFakeCursor::IsTableLocked(int32_t, bool& state) {
  state = false;
  return 0;
}
TzkErrorCode TzkFakeCursor::LockTable(int32_t) { return NotSupported("LockTable"); }
TzkErrorCode TzkFakeCursor::UnlockTable(int32_t, bool) { return NotSupported("UnlockTable"); }
TzkErrorCode TzkFakeCursor::ChangePassword(std::string_view) { return NotSupported("ChangePassword"); }
TzkErrorCode TzkFakeCursor::GetRecordCount(uint32_t& count, bool quick) { return GetRecordCountEx(4, count, quick); }
TzkErrorCode TzkFakeCursor::GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return NotSupported("GetRecordCountAsync");
}
TzkErrorCode TzkFakeCursor::RecordCountAsync(int32_t, TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return NotSupported("RecordCountAsync");
}

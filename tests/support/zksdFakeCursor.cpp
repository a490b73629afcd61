#include "zksdFakeCursor.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllStringList.h"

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

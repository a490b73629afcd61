// In-memory stand-ins for the server engine's session, database and cursor
// (zksdAbstractCursor.h), for tests of the layers below the server engine.
//
// A TzkFakeTable holds the records (in the layout of its dictionary) and
// the BLOBs of one table; cursors opened on it share them. Navigation is in
// insertion order (no indexes, no ranges); BLOB numbers count from 1. Each
// BLOB has a stored image and a current image: writes change the current
// one, `CommitBlobs` makes the current images the stored ones, and reads
// with the old-value flag answer the stored image, as a caching BLOB
// handler does. Operations the fake does not model answer 12289 with a
// parked message. Every call is appended to the cursor's call log
// ("ReadBlob(1,old)") so tests can see what the code under test asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"

class TzkFakeSession : public TzkAbstractSession {
 public:
  explicit TzkFakeSession(std::string_view userName, uint32_t timeout = 0) : TzkAbstractSession(userName, timeout) {}
};

struct TzkFakeTable {
  TzkFakeTable(std::string_view tableName, TzkDataDictionary& dict) : name(tableName), dictionary(&dict) {}

  int32_t RecordLength() const;
  // Appends a copy of a record buffer.
  void AddRecord(const void* record);
  // A new BLOB with the bytes as both its stored and current image.
  TzkBlobNumber AddBlob(std::string_view bytes);
  void CommitBlobs();

  struct TBlob {
    std::string stored;
    std::string current;
  };

  std::string name;
  TzkDataDictionary* dictionary;
  std::vector<std::vector<uint8_t>> records;
  std::map<TzkBlobNumber, TBlob> blobs;
  TzkBlobNumber nextBlob = 1;
  uint32_t autoIncValue = 0;
};

class TzkFakeCursor;

class TzkFakeDatabase : public TzkAbstractDatabase {
 public:
  explicit TzkFakeDatabase(TzkAbstractSession* session, uint32_t timeout = 0) : TzkAbstractDatabase(session, timeout) {}

  // Makes a table known to OpenCursor (letter case of the name ignored).
  std::shared_ptr<TzkFakeTable> AddTable(std::string_view name, TzkDataDictionary& dictionary);

  TzkErrorCode MarkCorrupt() override;
  // 10024 for an unknown table.
  TzkErrorCode OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name,
                          bool allowReservedName, uint32_t timeout, uint8_t shareMode, uint8_t openMode,
                          std::string_view password) override;

  bool IsCorrupt() const noexcept { return corrupt_; }

 private:
  std::vector<std::shared_ptr<TzkFakeTable>> tables_;
  bool corrupt_ = false;
};

class TzkFakeCursor : public TzkAbstractCursor {
 public:
  TzkFakeCursor(TzkAbstractDatabase* database, std::shared_ptr<TzkFakeTable> table, uint32_t timeout = 0);

  TzkFakeTable& Table() const noexcept { return *table_; }
  const std::vector<std::string>& Calls() const noexcept { return calls_; }
  void ClearCalls() { calls_.clear(); }
  bool ImplicitTransactions() const noexcept { return implicitTransactions_; }
  // -1 before the first record; Count() after the last.
  int64_t Position() const noexcept { return position_; }

  TzkDataDictionary* GetDataDictionary() override;
  TzkBaseTableDescriptor* GetTableDescriptor() override;
  TzkErrorCode GetTableName(std::string& name) override;
  void EnableImplicitTransactions() override;

  TzkErrorCode SetToBegin() override;
  TzkErrorCode GetRecord(bool lock, void* record) override;
  TzkErrorCode Next(bool lock, void* record) override;
  TzkErrorCode Insert(bool lock, void* record) override;
  TzkErrorCode Modify(void* record, bool releaseLock) override;
  TzkErrorCode Delete() override;
  TzkErrorCode ReleaseRecordLock(bool all) override;
  TzkErrorCode GetAutoIncValue(uint32_t& value) override;
  TzkErrorCode SetAutoIncValue(uint32_t value) override;

  TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override;
  TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart, bool forward, void* record,
                               const void* keyOrRecord, bool isKey) override;
  TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) override;
  TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second,
                           bool secondIsKey, const void* first, bool firstIsKey) override;
  TzkErrorCode DeleteRecords() override;

  TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) override;
  TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) override;
  TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override;
  TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length, TStream& target,
                        bool oldValue) override;
  TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                         const void* data) override;
  TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) override;
  TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) override;
  TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) override;

  TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) override;
  TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) override;

 private:
  TzkErrorCode NotSupported(std::string_view operation);
  TzkFakeTable::TBlob* FindBlob(TzkBlobNumber blobNumber, TzkErrorCode& code);
  bool OnRecord() const noexcept {
    return position_ >= 0 && position_ < static_cast<int64_t>(table_->records.size());
  }
  void Log(std::string call) { calls_.push_back(std::move(call)); }

  std::shared_ptr<TzkFakeTable> table_;
  int64_t position_ = -1;
  bool implicitTransactions_ = false;
  std::vector<std::string> calls_;
};

// The server engine as the layers below it see it: a cursor over one table,
// the database that owns the cursor and the session that owns the database.
//
// The dictionary engines (default values, validations, CHECK statements,
// referential integrity), the storage BLOB handlers and the record mappers
// sit below the server engine but must call into it: read the current
// user, open a second cursor, walk and change the records of a range, read
// and write BLOBs, read and store the auto-increment counter. They do so
// only through the classes declared here. The server engine derives its
// sessions, databases and table cursors from them; tests use in-memory
// fakes (tests/dictionary/zksdFakeCursor_support.h).
//
// The cursor operations keep the names, argument order and meaning of the
// engine's public cursor interface. Every operation that returns a
// TzkErrorCode reports failures as a code (0 = success) with the detailed
// message parked for the calling thread (EzkBaseException::ParkError); the
// caller raises it again with EzkBaseException(code) when it wants an
// exception. Operations that answer an object never fail.
//
// Ownership: a session owns its databases, a database its cursors. A caller
// that opens or clones a cursor holds it in a TzkServerObjectPtr, which
// frees it through FreeUnlessDestroying, and frees it before the database
// goes away.
//
// Threads: a cursor, its database and its session are used by one thread
// at a time (the server engine enforces this with the session's owner
// lock); nothing here takes a lock.
//
// This target sits below the dictionary: dictionary types are only
// forward-declared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"

class TStream;
class TzkDataDictionary;
class TzkBaseTableDescriptor;

class TzkAbstractSession;
class TzkAbstractDatabase;
class TzkAbstractCursor;

// Share modes of databases and cursors.
inline constexpr uint8_t zkShareShared = 1;
inline constexpr uint8_t zkShareNoWriters = 2;  // nobody may open the object for writing
// Open modes (1 is taken as 2).
inline constexpr uint8_t zkOpenReadOnly = 0;
inline constexpr uint8_t zkOpenReadWrite = 2;

// A BLOB field holds the 8-byte number of its BLOB; 0 means no BLOB.
using TzkBlobNumber = uint64_t;

// ---- Server objects -----------------------------------------------------------

// Base of every object that lives inside a server engine.
class TzkAbstractServerObject : public TzkPersistent {
 public:
  ~TzkAbstractServerObject() override;
  TzkAbstractServerObject(const TzkAbstractServerObject&) = delete;
  TzkAbstractServerObject& operator=(const TzkAbstractServerObject&) = delete;

  // The owning session; nullptr for a session itself and for objects that
  // belong to no session.
  TzkAbstractSession* GetSession() const noexcept { return session_; }
  // Set once destruction has begun through FreeUnlessDestroying.
  bool IsDestroying() const noexcept { return destroying_; }
  // Frees the object unless destruction has begun already, so an owner
  // walking its children never frees a child whose destructor is running.
  void FreeUnlessDestroying() noexcept;

 protected:
  explicit TzkAbstractServerObject(TzkAbstractSession* session) noexcept : session_(session) {}
  void SetSession(TzkAbstractSession* session) noexcept { session_ = session; }

 private:
  bool destroying_ = false;
  TzkAbstractSession* session_;
};

// Frees server objects held by callers (cursors they opened or cloned).
struct TzkServerObjectDeleter {
  void operator()(TzkAbstractServerObject* object) const noexcept {
    if (object) object->FreeUnlessDestroying();
  }
};
template <class T>
using TzkServerObjectPtr = std::unique_ptr<T, TzkServerObjectDeleter>;
template <class T, class... Args>
TzkServerObjectPtr<T> zkMakeServerObject(Args&&... args) {
  return TzkServerObjectPtr<T>(std::make_unique<T>(std::forward<Args>(args)...).release());
}

// A server object with a time-out for its operations.
class TzkAbstractTimeoutObject : public TzkAbstractServerObject {
 public:
  // Milliseconds; 0 = no time-out.
  uint32_t GetTimeout() const noexcept { return timeout_; }
  virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

 protected:
  TzkAbstractTimeoutObject(TzkAbstractSession* session, uint32_t timeout) noexcept
      : TzkAbstractServerObject(session), timeout_(timeout) {}

 private:
  uint32_t timeout_;
};

// ---- Session ------------------------------------------------------------------

class TzkAbstractSession : public TzkAbstractTimeoutObject {
 public:
  // The user the session was opened for (empty for an anonymous session);
  // the current-user default value stores it.
  const std::string& GetUserName() const noexcept { return userName_; }

 protected:
  TzkAbstractSession(std::string_view userName, uint32_t timeout)
      : TzkAbstractTimeoutObject(nullptr, timeout), userName_(userName) {}

 private:
  std::string userName_;
};

// ---- Database -----------------------------------------------------------------

class TzkAbstractDatabase : public TzkAbstractTimeoutObject {
 public:
  // Marks the current transaction as failed: it can only be rolled back.
  // 10257 without a transaction.
  [[nodiscard]] virtual TzkErrorCode MarkCorrupt() = 0;
  // Opens a cursor on a table of this database. `name` has the form
  // table[:child...] and is checked with zkCheckTableName first; the share
  // and open modes are the constants above; `timeout` in milliseconds.
  [[nodiscard]] virtual TzkErrorCode OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name,
                                                bool allowReservedName, uint32_t timeout, uint8_t shareMode,
                                                uint8_t openMode, std::string_view password) = 0;

 protected:
  TzkAbstractDatabase(TzkAbstractSession* session, uint32_t timeout) noexcept
      : TzkAbstractTimeoutObject(session, timeout) {}
};

// ---- Cursor -------------------------------------------------------------------

// One end of a key range (SetRange): the first `fieldCount` fields of the
// current index (0 = all), compared over `partialLength` characters of the
// last one (0 = whole), taken from a key buffer (`isKey`) or a record
// buffer.
struct TzkCursorRangeBound {
  int32_t fieldCount = 0;
  int32_t partialLength = 0;
  bool inclusive = true;
  const void* keyOrRecord = nullptr;
  bool isKey = false;
};

class TzkAbstractCursor : public TzkAbstractTimeoutObject {
 public:
  // The database that opened the cursor (its parent).
  TzkAbstractDatabase* GetDatabase() const noexcept { return database_; }

  // ---- Table ----
  // The dictionary of the cursor's root table.
  virtual TzkDataDictionary* GetDataDictionary() = 0;
  // The descriptor of the cursor's table (the nested table's for a child
  // table).
  virtual TzkBaseTableDescriptor* GetTableDescriptor() = 0;
  // The table's name, followed by ":" and the child name for a child table.
  [[nodiscard]] virtual TzkErrorCode GetTableName(std::string& name) = 0;
  // From now on each insert, modify and delete of the cursor runs in a
  // transaction level of its own. This class raises 12289 "Capability not
  // supported." (EzkBaseException).
  virtual void EnableImplicitTransactions();

  // ---- Navigation and records ----
  // Record buffers are records of the table's layout; `lock` takes a record
  // lock on the record read.
  [[nodiscard]] virtual TzkErrorCode SetToBegin() = 0;
  // Reads the current record (8709 when there is none).
  [[nodiscard]] virtual TzkErrorCode GetRecord(bool lock, void* record) = 0;
  // Moves to the next record of the range and reads it into `record` (when
  // given); 8706 "At end of table." past the end.
  [[nodiscard]] virtual TzkErrorCode Next(bool lock, void* record) = 0;
  // Inserts the record; default values and the auto-increment value are
  // written into the caller's buffer.
  [[nodiscard]] virtual TzkErrorCode Insert(bool lock, void* record) = 0;
  // Writes the current record; modify defaults are written into the buffer.
  [[nodiscard]] virtual TzkErrorCode Modify(void* record, bool releaseLock) = 0;
  [[nodiscard]] virtual TzkErrorCode Delete() = 0;
  // all: every record lock of the cursor; else the current record's.
  [[nodiscard]] virtual TzkErrorCode ReleaseRecordLock(bool all) = 0;
  // The table's auto-increment counter (0 without one).
  [[nodiscard]] virtual TzkErrorCode GetAutoIncValue(uint32_t& value) = 0;
  [[nodiscard]] virtual TzkErrorCode SetAutoIncValue(uint32_t value) = 0;

  // ---- Indexes, keys and ranges ----
  // By name, or by number when the name is empty; -1 = physical order.
  [[nodiscard]] virtual TzkErrorCode SwitchToIndex(std::string_view indexName, int32_t indexNumber,
                                                   bool keepPosition) = 0;
  // Positions on the record whose key (from `keyOrRecord`) matches; 0 when
  // it exists. `record` (when given) receives the record found.
  [[nodiscard]] virtual TzkErrorCode FindRecordByKey(int32_t fieldCount, int32_t partialLength, bool fromStart,
                                                     bool forward, void* record, const void* keyOrRecord,
                                                     bool isKey) = 0;
  // 10764 "No associated index." without an index.
  [[nodiscard]] virtual TzkErrorCode SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) = 0;
  // Builds keys of the current index from both buffers and compares their
  // first `fieldCount` fields: result -1, 0 or 1 (first against second).
  [[nodiscard]] virtual TzkErrorCode CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result,
                                                 const void* second, bool secondIsKey, const void* first,
                                                 bool firstIsKey) = 0;
  // Deletes every record of the current range.
  [[nodiscard]] virtual TzkErrorCode DeleteRecords() = 0;

  // ---- BLOBs ----
  // `field` is the BLOB field's number. `oldValue` asks for the BLOB as
  // stored in the table, not a changed copy a caching BLOB handler holds.
  [[nodiscard]] virtual TzkErrorCode CreateBlob(int32_t field, TzkBlobNumber& blobNumber) = 0;
  [[nodiscard]] virtual TzkErrorCode DeleteBlob(TzkBlobNumber blobNumber) = 0;
  // 13058 "BLOB has been modified." means the BLOB is gone and the field is
  // to be set NULL.
  [[nodiscard]] virtual TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) = 0;
  // Appends up to `length` bytes from `offset` to `target` (fewer past the
  // end).
  [[nodiscard]] virtual TzkErrorCode ReadBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                                              TStream& target, bool oldValue) = 0;
  [[nodiscard]] virtual TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset,
                                               uint32_t length, const void* data) = 0;
  [[nodiscard]] virtual TzkErrorCode TruncateBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t length) = 0;
  [[nodiscard]] virtual TzkErrorCode GetBlobLength(int32_t field, TzkBlobNumber blobNumber, uint32_t& length,
                                                   bool oldValue) = 0;
  // Whether the BLOB is held in the caching BLOB handler's cache; 12289
  // unless the table's BLOBs go through that handler.
  [[nodiscard]] virtual TzkErrorCode CachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber blobNumber) = 0;

  // ---- Cursors and counts ----
  [[nodiscard]] virtual TzkErrorCode CloneCursor(uint8_t openMode, TzkServerObjectPtr<TzkAbstractCursor>& cursor) = 0;
  // Count modes 0 to 4 (0: records of the table; 4: what the cursor sees).
  [[nodiscard]] virtual TzkErrorCode GetRecordCountEx(int32_t countMode, uint32_t& count, bool quick) = 0;

 protected:
  // The cursor belongs to the database's session.
  TzkAbstractCursor(TzkAbstractDatabase* database, uint32_t timeout) noexcept;

 private:
  TzkAbstractDatabase* database_;
};

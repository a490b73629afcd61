/*
 * Implements the session, database, cursor and transaction context interfaces in memory, so that
 * code written against them can run without table files. A session makes databases; a database
 * holds the tables and opens cursors on them by name, and the cursors of one table share its
 * records, record ids and BLOBs. A cursor itself keeps its place, index, range and filters, and
 * finds the next record by scanning the whole table. Record changes run in a level of the
 * database, which copies the records beforehand and puts them back if the change or a notification
 * handler fails. Operations that are not modelled answer zkErrNotSupported.
 */
#include "zksdFakeCursor.h"

#include <algorithm>
#include <cstring>

#include "zkllConvertException.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllStringList.h"

namespace {
// For the session and the database, which keep no call log here; cursors use their own
// NotSupported, which logs as well. The code that ParkError returns becomes the answer of the
// refused call.
TzkErrorCode FakeNotSupported(std::string_view what) {
  return EzkBaseException::ParkError(zkErrNotSupported, zkFormat("The fake does not support %s", what));
}
}  // namespace

// ---- Transaction context ------------------------------------------------------------------

TzkFakeTransContext::~TzkFakeTransContext() { ++Destroyed(); }

// One count for all contexts of the process. It is handed out by reference, so a caller can reset
// it or compare it before and after; nothing here sets it back.
int& TzkFakeTransContext::Destroyed() noexcept {
  static int count = 0;
  return count;
}

// Only the nesting depth is counted. No data is saved, and these levels are separate from the ones
// that TzkFakeDatabase opens for a change.
TzkErrorCode TzkFakeTransContext::StartTransaction(bool, bool) {
  ++level_;
  return 0;
}
TzkErrorCode TzkFakeTransContext::StartTransactionWith(bool failSafe, bool snapshot, int32_t,
                                                       TzkAbstractCursor* const*) {
  return StartTransaction(failSafe, snapshot);
}
TzkErrorCode TzkFakeTransContext::Commit() {
  // Checked before the decrement, so the level cannot fall below 0.
  if (level_ == 0) return zkErrNoTransaction;
  --level_;
  return 0;
}
TzkErrorCode TzkFakeTransContext::Rollback() {
  if (level_ == 0) return zkErrNoTransaction;
  --level_;
  // Any rollback clears the mark, not just the outermost one: after two starts and MarkCorrupt,
  // one Rollback leaves level 1 without the mark.
  corrupt_ = false;
  return 0;
}
TzkErrorCode TzkFakeTransContext::MarkCorrupt() {
  if (level_ == 0) return zkErrNoTransaction;
  corrupt_ = true;
  return 0;
}
// The level is written in either case, so outside a transaction the caller gets both level 0 and
// zkErrNoTransaction.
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

// The new database gets only the timeout and the context. Its tables have to be added with
// AddTable before OpenCursor can find one.
TzkErrorCode TzkFakeSession::OpenDatabase(TzkServerObjectPtr<TzkAbstractDatabase>& database, std::string_view,
                                          uint32_t timeout, uint8_t, uint8_t, TzkAbstractTransContext* context,
                                          std::string_view) {
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    database = zkMakeServerObject<TzkFakeDatabase>(this, timeout, context);
    return 0;
  });
}

TzkErrorCode TzkFakeSession::CreateTransContext(TzkAbstractTransContext*& context, uint32_t timeout) {
  // Cleared first, so that a failure inside the call leaves the caller with null and not with an
  // old pointer.
  context = nullptr;
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    // The interface hands out a raw pointer, so release() passes the ownership on to the caller.
    context = zkMakeServerObject<TzkFakeTransContext>(this, timeout).release();
    return 0;
  });
}

// ---- Table ------------------------------------------------------------------------------

int32_t TzkFakeTable::RecordLength() const { return dictionary->GetFieldsDescriptor()->GetRecordLength(); }

// Copies RecordLength() bytes, so the buffer must hold a whole record. records and recordIds run
// in parallel and have to grow and shrink together. Ids only count up: a rolled back insert leaves
// a gap, and its id does not come back for another record.
void TzkFakeTable::AddRecord(const void* record) {
  const auto* first = static_cast<const uint8_t*>(record);
  records.emplace_back(first, first + RecordLength());
  recordIds.push_back(nextRecordId++);
}

// Positions shift when an earlier record is erased, so cursors remember ids and translate them
// here on each use. The answer is -1 once the record is gone.
int64_t TzkFakeTable::IndexOfId(uint64_t id) const noexcept {
  for (size_t i = 0; i < recordIds.size(); ++i) {
    if (recordIds[i] == id) return static_cast<int64_t>(i);
  }
  return -1;
}

TzkBlobNumber TzkFakeTable::AddBlob(std::string_view bytes) {
  const TzkBlobNumber number = nextBlob++;
  // Old and current bytes start out equal; WriteBlob and TruncateBlob then change only the current
  // ones.
  blobs[number] = TBlob{std::string(bytes), std::string(bytes)};
  return number;
}

// Makes the current bytes the old ones for all BLOBs of the table. Ending a change level does not
// do this, so until it is called, reads with oldValue still give the bytes from before the writes.
void TzkFakeTable::CommitBlobs() {
  for (auto& [number, blob] : blobs) blob.stored = blob.current;
}

// ---- Database ---------------------------------------------------------------------------

std::shared_ptr<TzkFakeTable> TzkFakeDatabase::AddTable(std::string_view name, TzkDataDictionary& dictionary) {
  tables_.push_back(std::make_shared<TzkFakeTable>(name, dictionary));
  // Without a colon find gives npos and substr takes the whole name, so a top-level table is its
  // own root; "a:b:c" has the root "a".
  const size_t colon = name.find(':');
  tables_.back()->rootName = std::string(name.substr(0, colon));
  return tables_.back();
}

// Saves the records of all tables, not just of the one about to change, so that what a
// notification handler does to other tables is undone as well. BLOBs and auto-increment values are
// not saved. Levels stack, one per nested change.
void TzkFakeDatabase::BeginChange() {
  std::vector<TSnapshot> level;
  for (const auto& table : tables_) level.push_back(TSnapshot{table.get(), table->records, table->recordIds});
  levels_.push_back(std::move(level));
}

void TzkFakeDatabase::EndChange(bool commit) {
  // Ending a level that was not begun does nothing.
  if (levels_.empty()) return;
  if (!commit) {
    // Records and ids go back together, which keeps them parallel. A table added after BeginChange
    // has no snapshot and stays as it is.
    for (TSnapshot& snapshot : levels_.back()) {
      snapshot.table->records = std::move(snapshot.records);
      snapshot.table->recordIds = std::move(snapshot.recordIds);
    }
  }
  // A commit just drops the innermost copy, so an outer level can still undo it. With 2 records at
  // the outer begin, an inner insert that commits makes 3, and a rollback of the outer level
  // brings back 2.
  levels_.pop_back();
}

TzkErrorCode TzkFakeDatabase::MarkCorrupt() {
  corrupt_ = true;
  return 0;
}

TzkErrorCode TzkFakeDatabase::OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name, bool,
                                         uint32_t timeout, uint8_t, uint8_t, std::string_view) {
  // Emptied before anything can fail, so an error does not leave an earlier cursor in the caller's
  // hands.
  cursor.reset();
  // Noted as given and before the lookup, so names that fail to resolve are recorded too.
  opened_.emplace_back(name);
  // "." keeps the table, ".." goes to the owning one.
  std::vector<std::string> pieces;
  // Cuts the name at its colons and walks the pieces like a path: "a:b:..:c" builds a, then a and
  // b, goes back to a, and ends as "a:c". The last piece is the one without a colon after it.
  for (size_t from = 0;;) {
    const size_t colon = name.find(':', from);
    const std::string piece(name.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (piece == "..") {
      // A top-level table has no owner, so ".." needs at least two pieces: "a:b:.." gives "a",
      // while "a:.." is an error.
      if (pieces.size() < 2) return EzkBaseException::ParkError(10024, zkFormat("Table does not exist: %s", name));
      pieces.pop_back();
    } else if (piece != "." && !(piece.empty() && colon == std::string_view::npos)) {
      // An empty piece is dropped only at the very end of the name, so "a:" means "a".
      pieces.push_back(piece);
    }
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  std::string resolved;
  for (const std::string& piece : pieces) resolved += (resolved.empty() ? "" : ":") + piece;
  for (const auto& table : tables_) {
    if (zkSameTextAscii(table->name, resolved)) {
      // The cursor shares ownership of the table, so it sees the changes of other cursors and
      // keeps the table alive while it is open.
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
  // Compares the name as given. Unlike OpenCursor, it does not resolve "." and ".." first.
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
  // Out parameters are set even though the call is refused, so a caller that looks at the value
  // before the code finds a defined one.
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
    : TzkAbstractCursor(database, timeout), table_(std::move(table)) {
  // Runs for each cursor on the table, clones included. For a clone this is before CloneCursor has
  // copied the index, range and filters.
  if (table_ && table_->attach) table_->attach(*this);
}

// The destructor body runs before the members are destroyed, so the attachment can still reach the
// table and filters while it goes.
TzkFakeCursor::~TzkFakeCursor() {
  // An attached engine goes before the cursor it belongs to.
  attachment.reset();
}

// Logged before the refusal, so the log also shows the attempts that failed.
TzkErrorCode TzkFakeCursor::NotSupported(std::string_view operation) {
  Log(std::string(operation));
  return EzkBaseException::ParkError(zkErrNotSupported,
                                     zkFormat("The fake cursor does not support %s", operation));
}

TzkDataDictionary* TzkFakeCursor::GetDataDictionary() { return table_->dictionary; }
// The dictionary is its own table descriptor, seen through the base class.
TzkBaseTableDescriptor* TzkFakeCursor::GetTableDescriptor() { return table_->dictionary; }

TzkErrorCode TzkFakeCursor::GetTableName(std::string& name) {
  name = table_->name;
  return 0;
}

void TzkFakeCursor::EnableImplicitTransactions() {
  Log("EnableImplicitTransactions");
  implicitTransactions_ = true;
}

// There is room for one callback; a later call replaces it together with its data.
TzkErrorCode TzkFakeCursor::SetCloseCallback(void* data, TzkCursorCloseCallback callback) {
  closeData_ = data;
  closeCallback_ = callback;
  return 0;
}

// Gives the callback's own answer, or false when none is set. The cursor does not close itself
// here.
bool TzkFakeCursor::RequestClose() { return closeCallback_ && closeCallback_(closeData_, this); }

TzkErrorCode TzkFakeCursor::GetRootTableName(std::string& name) {
  name = table_->rootName;
  return 0;
}

TzkErrorCode TzkFakeCursor::GetTablePassword(std::string& password) {
  password = table_->password;
  return 0;
}

// ---- Places, order, range and filters ----

int TzkFakeCursor::Compare(const uint8_t* a, uint64_t aId, const uint8_t* b, uint64_t bId) const {
  if (keyEngine_) {
    // The key decides first and the record id breaks ties, so no two records of a table compare
    // equal and Step can walk through duplicate keys one by one. With the same key, id 3 comes
    // before id 5. Without an index only the ids count, which is the order of insertion.
    if (int c = keyEngine_->CompareRecords(a, b, 0, 0, 0, 0)) return c;
  }
  return aId < bId ? -1 : aId > bId ? 1 : 0;
}

// Each bound is compared with its own field count and partial length, so several records can equal
// a bound, and inclusive decides for all of them. On an ascending integer key with start 10
// exclusive and end 20 inclusive, 10 is out while 11 and 20 are in. Without an index there is no
// range to check.
bool TzkFakeCursor::InRange(const uint8_t* record) const {
  if (!keyEngine_) return true;
  if (start_.active) {
    const int c = keyEngine_->CompareRecords(record, start_.record.data(), start_.fieldCount, start_.partialLength, 0, 0);
    if (c < 0 || (c == 0 && !start_.inclusive)) return false;
  }
  if (end_.active) {
    const int c = keyEngine_->CompareRecords(record, end_.record.data(), end_.fieldCount, end_.partialLength, 0, 0);
    if (c > 0 || (c == 0 && !end_.inclusive)) return false;
  }
  return true;
}

// A record must match all filters, and an empty list lets it through. Deactivated filters are not
// skipped here; their state is left to the engine's Match.
bool TzkFakeCursor::PassesFilters(const uint8_t* record) const {
  for (const TFilter& filter : filters_) {
    if (!filter.engine->Match(record)) return false;
  }
  return true;
}

// Looked up by id each time, because another cursor or a handler may have shifted or deleted the
// record. A cursor before the first or after the last record, or on a deleted one, gives -1.
int64_t TzkFakeCursor::Current() const noexcept {
  return place_ == TPlace::At ? table_->IndexOfId(placeId_) : -1;
}

void TzkFakeCursor::PlaceAt(int64_t index) {
  place_ = TPlace::At;
  // A copy and not a reference: Step compares against these bytes, so the place keeps its position
  // in the order after the record is changed or deleted.
  placeRecord_ = table_->records[static_cast<size_t>(index)];
  placeId_ = table_->recordIds[static_cast<size_t>(index)];
}

// Moves to the nearest record beyond the place, the smallest greater one going forward or the
// greatest smaller one going back. Nothing is kept sorted, so each step sees the latest records,
// range and filters, at the cost of a full scan.
TzkErrorCode TzkFakeCursor::Step(bool forward, void* record) {
  // A cursor that has run off one end stays there and repeats the error until it steps the other
  // way or is repositioned.
  if (forward && place_ == TPlace::AfterLast) return zkErrEndOfTable;
  if (!forward && place_ == TPlace::BeforeFirst) return zkErrBeginOfTable;
  // With keys stored as 30, 10, 20 and the place at 10, going forward takes 30 as best, skips 10,
  // then lets 20 replace 30, so 20 is the answer.
  int64_t best = -1;
  for (size_t i = 0; i < table_->records.size(); ++i) {
    const uint8_t* candidate = table_->records[i].data();
    const uint64_t id = table_->recordIds[i];
    if (!InRange(candidate) || !PassesFilters(candidate)) continue;
    // Before the first or after the last record there is nothing to compare with, so all records
    // that pass are candidates and the scan finds the first or the last one.
    if (place_ == TPlace::At) {
      const int c = Compare(candidate, id, placeRecord_.data(), placeId_);
      // Equality is excluded too, so the current record is not returned again while its key is
      // unchanged. If Modify moved its key from 10 to 25, the place is still at 10, and Next meets
      // the record again at 25.
      if (forward ? c <= 0 : c >= 0) continue;
    }
    if (best >= 0) {
      const auto b = static_cast<size_t>(best);
      const int c = Compare(candidate, id, table_->records[b].data(), table_->recordIds[b]);
      if (forward ? c >= 0 : c <= 0) continue;
    }
    best = static_cast<int64_t>(i);
  }
  if (best < 0) {
    // The place moves past the end, so a step in the other direction starts with the last or the
    // first record.
    place_ = forward ? TPlace::AfterLast : TPlace::BeforeFirst;
    return forward ? zkErrEndOfTable : zkErrBeginOfTable;
  }
  PlaceAt(best);
  // A null buffer means to move without reading, as DeleteRecords does.
  if (record) std::memcpy(record, placeRecord_.data(), placeRecord_.size());
  return 0;
}

TzkErrorCode TzkFakeCursor::SetToBegin() {
  Log("SetToBegin");
  // No record is read here; the cursor has no current record until the next step.
  place_ = TPlace::BeforeFirst;
  return 0;
}

TzkErrorCode TzkFakeCursor::SetToEnd() {
  Log("SetToEnd");
  place_ = TPlace::AfterLast;
  return 0;
}

TzkErrorCode TzkFakeCursor::GetRecord(bool, void* record) {
  Log("GetRecord");
  const int64_t current = Current();
  if (current < 0) return zkErrNoCurrentRecord;
  // Read from the table and not from the place's copy, so changes made through other cursors show.
  // The range and filters are not checked again.
  const auto& stored = table_->records[static_cast<size_t>(current)];
  if (record) std::memcpy(record, stored.data(), stored.size());
  return 0;
}

TzkErrorCode TzkFakeCursor::Next(bool lock, void* record) {
  Log(lock ? "Next(lock)" : "Next");
  // The hook runs first, so it can change the table or set nextAnswer for this very call.
  if (onNext) onNext();
  // A forced error leaves the place where it was. It stays in force until nextAnswer is set back
  // to 0.
  if (nextAnswer) return EzkBaseException::ParkError(nextAnswer, zkStdTextPlaceholder);
  return Step(true, record);
}

TzkErrorCode TzkFakeCursor::Prior(bool, void* record) {
  Log("Prior");
  return Step(false, record);
}

// ---- Changes ----

TzkErrorCode TzkFakeCursor::Notify(int32_t action, int32_t when, std::initializer_list<TzkNotifyArg> args) {
  // Without a handler a change goes ahead as if it had been approved.
  if (!table_->notify) return 0;
  try {
    // The handler gets the index of the last argument, not their number: 2 for the three arguments
    // of Insert. The arguments are only valid during the call. A nonzero answer stops the change.
    return table_->notify(*this, action, when, static_cast<int32_t>(args.size()) - 1, args.begin());
  } catch (...) {
    // Exceptions of a handler become codes, so they lead to the same rollback as a refusal.
    return zkConvertCurrentException();
  }
}

// Runs a change so that it happens completely or not at all: code 0 keeps it, while another code
// or an exception restores the records. The cursor's own place is not restored. After a failed
// Insert it points to an id that no longer exists, and GetRecord then answers
// zkErrNoCurrentRecord.
template <class F>
TzkErrorCode TzkFakeCursor::InLevel(F&& change) {
  auto* database = dynamic_cast<TzkFakeDatabase*>(GetDatabase());
  // With a database of another class, or none, the change still runs, but there is nothing to roll
  // it back.
  if (!database) return change();
  database->BeginChange();
  TzkErrorCode code = 0;
  try {
    code = change();
  } catch (...) {
    // The level has to be closed before the exception moves on, or the next EndChange would end
    // this one instead of its own.
    database->EndChange(false);
    throw;
  }
  database->EndChange(code == 0);
  return code;
}

TzkErrorCode TzkFakeCursor::Insert(bool, void* record) {
  Log("Insert");
  return InLevel([&]() -> TzkErrorCode {
    // The id is not known until the record is added, so the handler sees 0 before the insert and,
    // through the same pointer, the real id after it.
    int64_t refNr = 0;
    if (TzkErrorCode code = Notify(zkeaInsert, 1, {TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record),
                                                   TzkNotifyArg::Ptr(&refNr)})) {
      return code;
    }
    // Copied after the first notification, so changes a handler makes to the buffer are stored
    // with the record.
    table_->AddRecord(record);
    PlaceAt(static_cast<int64_t>(table_->records.size()) - 1);
    refNr = static_cast<int64_t>(placeId_);
    // A refusal at this point still counts: InLevel sees the code and takes the record out again.
    return Notify(zkeaInsert, 0, {TzkNotifyArg::Int(0), TzkNotifyArg::Ptr(record), TzkNotifyArg::Ptr(&refNr)});
  });
}

TzkErrorCode TzkFakeCursor::Modify(void* record, bool releaseLock) {
  Log("Modify");
  const int64_t current = Current();
  if (current < 0) return zkErrNoCurrentRecord;
  return InLevel([&]() -> TzkErrorCode {
    // A copy, because the stored bytes are overwritten while the second notification still has to
    // show the old ones.
    const std::vector<uint8_t> old = table_->records[static_cast<size_t>(current)];
    int64_t refNr = static_cast<int64_t>(placeId_);
    // Named, so that its array lives to the end of the lambda and serves both notifications.
    // releaseLock is only passed on to the handler.
    const std::initializer_list<TzkNotifyArg> args = {TzkNotifyArg::Ptr(record), TzkNotifyArg::Ptr(old.data()),
                                                      TzkNotifyArg::Bool(releaseLock), TzkNotifyArg::Ptr(&refNr)};
    if (TzkErrorCode code = Notify(zkeaModify, 1, args)) return code;
    const int64_t at = table_->IndexOfId(placeId_);
    auto& stored = table_->records[static_cast<size_t>(at)];
    std::memcpy(stored.data(), record, stored.size());
    // The place stays at the old key, as a path that was saved before the
    // change: Next goes on from there.
    return Notify(zkeaModify, 0, args);
  });
}

// Neither logs nor opens a level, so that DeleteRecords can call it repeatedly within one. Callers
// wrap it in InLevel to have a refusal undone.
TzkErrorCode TzkFakeCursor::DeleteCurrent() {
  const int64_t current = Current();
  if (current < 0) return zkErrNoCurrentRecord;
  // Kept for the second notification, by which time the record has left the table.
  const std::vector<uint8_t> old = table_->records[static_cast<size_t>(current)];
  int64_t refNr = static_cast<int64_t>(placeId_);
  if (TzkErrorCode code = Notify(zkeaDelete, 1, {TzkNotifyArg::Ptr(old.data()), TzkNotifyArg::Ptr(&refNr)})) {
    return code;
  }
  // Searched again, since the handler may have added or deleted records and so shifted the
  // position. If it has already deleted this one, there is nothing left to erase.
  const int64_t at = table_->IndexOfId(placeId_);
  if (at >= 0) {
    table_->records.erase(table_->records.begin() + at);
    table_->recordIds.erase(table_->recordIds.begin() + at);
  }
  // Between records: Next gives the one that followed.
  return Notify(zkeaDelete, 0, {TzkNotifyArg::Ptr(old.data()), TzkNotifyArg::Ptr(&refNr)});
}

TzkErrorCode TzkFakeCursor::Delete() {
  Log("Delete");
  return InLevel([&] { return DeleteCurrent(); });
}

// Deletes the records that the range and filters let through, not necessarily the whole table. It
// is all one level: if a handler refuses the third of three records, the first two come back as
// well.
TzkErrorCode TzkFakeCursor::DeleteRecords() {
  Log("DeleteRecords");
  return InLevel([&]() -> TzkErrorCode {
    place_ = TPlace::BeforeFirst;
    for (;;) {
      // Goes on from the key of the record just deleted, which the place still holds, so no
      // restart from the beginning is needed.
      TzkErrorCode code = Step(true, nullptr);
      // Running out of records is the normal end of the loop and must not reach InLevel as an
      // error, which would restore everything.
      if (code == zkErrEndOfTable) break;
      if (code) return code;
      if ((code = DeleteCurrent())) return code;
    }
    place_ = TPlace::BeforeFirst;
    return 0;
  });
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
  // Belongs to the table, so all its cursors see the new value, and a rollback does not bring back
  // the old one.
  table_->autoIncValue = value;
  return 0;
}

// ---- Indexes and ranges ----

TzkErrorCode TzkFakeCursor::SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool) {
  Log(zkFormat("SwitchToIndex(%s)", indexName));
  const TzkMainIndicesDescriptor* indices = table_->dictionary->GetIndicesDescriptor();
  int32_t number = indexNumber;
  // A name takes precedence over the number.
  if (!indexName.empty()) number = indices ? indices->GetIndexNumber(indexName) : -1;
  // Number -1 is valid and means no index, but an unknown name also gives -1, so names are tested
  // separately. With two indices the numbers -1, 0 and 1 are accepted, while -2 and 2 are refused.
  if ((!indexName.empty() && number < 0) || number < -1 || (number >= 0 && (!indices || number >= indices->GetIndexCount()))) {
    return EzkBaseException::ParkError(zkErrIndexNotFound, zkStdTextPlaceholder);
  }
  try {
    // Made before anything else changes, so if it throws, the cursor stays on its old index with
    // its old range and place.
    keyEngine_ = number < 0 ? nullptr : TzkBaseKeyEngine::CreateForDescriptor(*indices->GetIndex(number)->GetKeyDescriptor());
  } catch (...) {
    return zkConvertCurrentException();
  }
  index_ = number < 0 ? nullptr : indices->GetIndex(number);
  indexNumber_ = number;
  // The bounds were meant for the old key, so they go along with the place. Filters do not depend
  // on the index and stay.
  start_.active = end_.active = false;
  place_ = TPlace::BeforeFirst;
  return 0;
}

TzkErrorCode TzkFakeCursor::GetIndexNumber(int32_t& number) {
  number = indexNumber_;
  return 0;
}

TzkErrorCode TzkFakeCursor::ResetRange() {
  // Only the bounds go. The place stays, unlike in SetRange, so the next step goes on from the
  // current record.
  start_.active = end_.active = false;
  return 0;
}

TzkErrorCode TzkFakeCursor::SetRange(const TzkCursorRangeBound& start, const TzkCursorRangeBound& end) {
  Log("SetRange");
  // The old range is dropped before the checks, so a refused call leaves the cursor without a
  // range.
  start_.active = end_.active = false;
  if (!keyEngine_) return EzkBaseException::ParkError(zkErrNoAssociatedIndex, zkStdTextPlaceholder);
  if (start.isKey || end.isKey) return NotSupported("SetRange with keys");
  const size_t length = static_cast<size_t>(table_->RecordLength());
  const auto take = [length](TBound& bound, const TzkCursorRangeBound& given) {
    // A null pointer leaves this side open, so a range can have just a start or just an end.
    bound.active = given.keyOrRecord != nullptr;
    if (!bound.active) return;
    const auto* first = static_cast<const uint8_t*>(given.keyOrRecord);
    // Takes a full record length whatever the field count, so the caller's buffer must be a whole
    // record. The copy lets the caller reuse it afterwards.
    bound.record.assign(first, first + length);
    bound.fieldCount = given.fieldCount;
    bound.partialLength = given.partialLength;
    bound.inclusive = given.inclusive;
  };
  take(start_, start);
  take(end_, end);
  place_ = TPlace::BeforeFirst;
  return 0;
}

TzkErrorCode TzkFakeCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& result, const void* second,
                                        bool secondIsKey, const void* first, bool firstIsKey) {
  Log("CompareKeys");
  result = 0;
  if (!keyEngine_) return EzkBaseException::ParkError(zkErrNoAssociatedIndex, zkStdTextPlaceholder);
  if (firstIsKey || secondIsKey) return NotSupported("CompareKeys with keys");
  // The second record comes first in the parameter list but is the right-hand side here: with 10
  // as first and 20 as second on an ascending key, the result is negative.
  result = keyEngine_->CompareRecords(first, second, fieldCount, partialLength, 0, 0);
  return 0;
}

TzkErrorCode TzkFakeCursor::FindRecordByKey(int32_t, int32_t, bool, bool, void*, const void*, bool) {
  return NotSupported("FindRecordByKey");
}

// Gives a pointer into the table, so writes through it reach all cursors. On null, code holds the
// error to return; otherwise it is 0.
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
  // Starts with no bytes, both old and current. The field number only goes into the log.
  blobNumber = table_->AddBlob({});
  return 0;
}

TzkErrorCode TzkFakeCursor::DeleteBlob(TzkBlobNumber blobNumber) {
  Log(zkFormat("DeleteBlob(%s)", std::to_string(blobNumber)));
  // Takes effect at once, and a rollback does not bring the BLOB back, as change levels save
  // records only. FreeBlob does the same and differs just in its log entry.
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
  // Reading at or past the end succeeds and writes nothing to the target.
  if (offset >= bytes.size()) return 0;
  // Cut to what is there: of a 10-byte BLOB, offset 8 and length 100 give 2 bytes.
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
  // An offset equal to the length is allowed and appends; one beyond it would leave a gap of
  // undefined bytes.
  if (offset > blob->current.size()) {
    return EzkBaseException::ParkError(zkErrInvalidBlobOffset, "Offset value is greater than the length of the BLOB");
  }
  const auto* bytes = static_cast<const char*>(data);
  // Overwrites what lies under the new data and lets the rest extend the BLOB: 5 bytes at offset 4
  // of a 6-byte BLOB replace the last 2 and make it 9 long. The old bytes are left alone.
  blob->current.replace(offset, std::min<size_t>(length, blob->current.size() - offset), bytes, length);
  return 0;
}

TzkErrorCode TzkFakeCursor::TruncateBlob(int32_t, TzkBlobNumber blobNumber, uint32_t length) {
  Log(zkFormat("TruncateBlob(%s)", std::to_string(blobNumber)));
  TzkErrorCode code = 0;
  TzkFakeTable::TBlob* blob = FindBlob(blobNumber, code);
  if (!blob) return code;
  // Only shortens. A length at or above the current one succeeds without change.
  if (length < blob->current.size()) blob->current.resize(length);
  return 0;
}

TzkErrorCode TzkFakeCursor::GetBlobLength(int32_t, TzkBlobNumber blobNumber, uint32_t& length, bool oldValue) {
  Log(zkFormat("GetBlobLength(%s,%s)", std::to_string(blobNumber), oldValue ? "old" : "new"));
  length = 0;
  TzkErrorCode code = 0;
  TzkFakeTable::TBlob* blob = FindBlob(blobNumber, code);
  if (!blob) return code;
  // The old length can differ from the current one after a write or truncation, until CommitBlobs
  // makes them equal.
  length = static_cast<uint32_t>((oldValue ? blob->stored : blob->current).size());
  return 0;
}

TzkErrorCode TzkFakeCursor::CachedBlobOperation(int32_t, bool& cached, TzkBlobNumber) {
  cached = false;
  return NotSupported("CachedBlobOperation");
}

// The clone works on the same table but gets its own key engine, bounds and filter engines, so
// later changes to one cursor's range or filters do not affect the other. The place is not copied.
TzkErrorCode TzkFakeCursor::CloneCursor(uint8_t, TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  Log("CloneCursor");
  auto clone = zkMakeServerObject<TzkFakeCursor>(GetDatabase(), table_, GetTimeout());
  // As the server's clone: the same index, range and record filters.
  if (indexNumber_ >= 0) {
    // Must come before the bounds are copied, because SwitchToIndex clears the range.
    if (TzkErrorCode code = clone->SwitchToIndex({}, indexNumber_, false)) return code;
  }
  clone->start_ = start_;
  clone->end_ = end_;
  for (const TFilter& filter : filters_) {
    // The handle stays the same, so a handle the caller already holds works on the clone too.
    clone->filters_.push_back(TFilter{filter.handle, filter.engine->Clone(table_->dictionary->GetFieldsDescriptor())});
  }
  // Carried over so that filters added to the clone do not get a handle that one of the copied
  // filters already has.
  clone->nextFilterHandle_ = nextFilterHandle_;
  cursor = std::move(clone);
  return 0;
}

TzkErrorCode TzkFakeCursor::GetRecordCountEx(int32_t, uint32_t& count, bool) {
  // Counts all records of the table, whatever the range and filters of the cursor.
  count = static_cast<uint32_t>(table_->records.size());
  return 0;
}

void TzkFakeCursor::GetFieldValue(const void* record, int32_t field, TzkVariant& value) {
  zkCursorGetFieldValue(*this, record, field, value);
}
TzkErrorCode TzkFakeCursor::AddExpressionFilter(const void* expression, size_t size, uint32_t& handle) {
  // The last argument tells the shared helper which kind is meant: false for a record filter, true
  // for a key filter.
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
  // addFilterAnswer lets a test force a failure; the handle is then 0 and no number is used up.
  handle = addFilterAnswer == 0 ? nextFilterHandle_++ : 0;
  // A null descriptor still gets a handle, but no filter is stored.
  if (addFilterAnswer != 0 || !descriptor || !table_) return addFilterAnswer;
  try {
    filters_.push_back(
        TFilter{handle, TzkBaseFilterEngine::CreateForDescriptor(*descriptor, table_->dictionary->GetFieldsDescriptor())});
  } catch (...) {
    // The handle was given out before the engine was made, so it is taken back when that fails.
    // Its number is not used again.
    handle = 0;
    return zkConvertCurrentException();
  }
  return 0;
}

TzkErrorCode TzkFakeCursor::ActivateFilter(uint32_t handle) {
  bool found = false;
  for (TFilter& filter : filters_) {
    // Handle 0 addresses all filters and succeeds even if there are none; another handle has to
    // exist. DeactivateFilter and RemoveFilter follow the same rule.
    if (handle == 0 || filter.handle == handle) {
      filter.engine->SetActive(true);
      found = true;
    }
  }
  return found || handle == 0 ? 0 : zkErrInvalidFilterHandle;
}

TzkErrorCode TzkFakeCursor::DeactivateFilter(uint32_t handle) {
  bool found = false;
  for (TFilter& filter : filters_) {
    if (handle == 0 || filter.handle == handle) {
      filter.engine->SetActive(false);
      found = true;
    }
  }
  return found || handle == 0 ? 0 : zkErrInvalidFilterHandle;
}

TzkErrorCode TzkFakeCursor::RemoveFilter(uint32_t handle) {
  Log(zkFormat("RemoveFilter(%d)", static_cast<int32_t>(handle)));
  const size_t before = filters_.size();
  std::erase_if(filters_, [handle](const TFilter& filter) { return handle == 0 || filter.handle == handle; });
  // A list that did not get shorter means that the handle was not found.
  return handle == 0 || filters_.size() < before ? 0 : zkErrInvalidFilterHandle;
}

TzkErrorCode TzkFakeCursor::RemoveKeyFilter(uint32_t handle) {
  Log(zkFormat("RemoveKeyFilter(%d)", static_cast<int32_t>(handle)));
  return handle == 0 ? 0 : zkErrInvalidFilterHandle;
}
// Key filters are neither kept nor applied to records. The call is logged and draws its handle
// from the same counter as AddFilter, so the two kinds do not share numbers.
TzkErrorCode TzkFakeCursor::AddKeyFilter(TzkBaseFilterDescriptor* descriptor, uint32_t& handle) {
  Log(zkFormat("AddKeyFilter(%s)", descriptor ? descriptor->ClassInfo().Name() : "nil"));
  handle = addFilterAnswer == 0 ? nextFilterHandle_++ : 0;
  return addFilterAnswer;
}

TzkErrorCode TzkFakeCursor::SetToCursor(TzkAbstractCursor*) { return NotSupported("SetToCursor"); }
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
TzkErrorCode TzkFakeCursor::IsRecordLocked(int32_t, bool& state) {
  // The fake holds no locks, so the answer is false for all kinds of lock; IsTableLocked does the
  // same.
  state = false;
  return 0;
}
// Accepted without effect, so code that sets a timeout as part of its normal work can go on.
TzkErrorCode TzkFakeCursor::SetFilterTimeout(uint32_t) { return 0; }
TzkErrorCode TzkFakeCursor::SetToKey(int32_t, int32_t, const void*, bool, int32_t) { return NotSupported("SetToKey"); }
TzkErrorCode TzkFakeCursor::ActivateKeyFilter(uint32_t) { return NotSupported("ActivateKeyFilter"); }
TzkErrorCode TzkFakeCursor::DeactivateKeyFilter(uint32_t) { return NotSupported("DeactivateKeyFilter"); }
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
// GetRecordCountEx ignores both the first argument and quick here, so this too is the size of the
// whole table.
TzkErrorCode TzkFakeCursor::GetRecordCount(uint32_t& count, bool quick) { return GetRecordCountEx(4, count, quick); }
TzkErrorCode TzkFakeCursor::GetRecordCountAsync(TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return NotSupported("GetRecordCountAsync");
}
TzkErrorCode TzkFakeCursor::RecordCountAsync(int32_t, TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return NotSupported("RecordCountAsync");
}

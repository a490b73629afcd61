#include "zksqlDatabaseProxy.h"

#include <algorithm>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zkllBde.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllTableName.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksdValidations.h"
#include "zksqlPSMDictionary.h"
#include "zksqlSchema.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTransContext.h"
#include "zksrTimeoutHandling.h"

namespace {

TzkSqlOpenMetaTable gOpenMetaTable = nullptr;
TzkSqlIsReservedTableName gIsReservedTableName = nullptr;

std::unique_ptr<TzkSqlTableProxy> OpenMetaTable(TzkSqlDatabaseProxy& proxy, TzkSqlNode* owner,
                                                std::string_view name) {
  return gOpenMetaTable ? gOpenMetaTable(proxy, owner, name) : nullptr;
}

bool IsReservedTableName(std::string_view name) { return gIsReservedTableName && gIsReservedTableName(name); }

// Every waiting cursor of every proxy with the proxy that keeps it. A
// waiting cursor's close callback runs on any thread (the one that wants
// the table closed): it frees the cursor only while it is listed here, and
// whoever takes an entry out owns the cursor from then on. The lock is a
// leaf: nothing else is taken while it is held. Made once and never freed,
// so a callback late in the process's end still finds it.
TzkPadlock& WaitingLock() {
  static auto* lock = new TzkPadlock;
  return *lock;
}
using TWaitingOwners = std::unordered_map<const TzkAbstractCursor*, TzkSqlDatabaseProxy*>;
TWaitingOwners& WaitingOwners() {
  static auto* owners = new TWaitingOwners;
  return *owners;
}

// Entries taken out of WaitingOwners keep their nodes here for the next
// cursor that waits (a statement's table cursor waits and is taken again
// per statement: no heap block made and freed each time). Under the
// WaitingLock; a few at most, the rest freed.
struct TSpareOwnerNodes {
  static constexpr size_t kKept = 8;
  TWaitingOwners::node_type Nodes[kKept];
  size_t Count = 0;
};
TSpareOwnerNodes& SpareOwnerNodes() {
  static auto* spare = new TSpareOwnerNodes;
  return *spare;
}

// Lists the cursor's owner, on a kept node when there is one.
void ListWaitingOwner(const TzkAbstractCursor* cursor, TzkSqlDatabaseProxy* owner) {
  TSpareOwnerNodes& spare = SpareOwnerNodes();
  if (spare.Count == 0) {
    WaitingOwners().emplace(cursor, owner);
    return;
  }
  TWaitingOwners::node_type node = std::move(spare.Nodes[--spare.Count]);
  node.key() = cursor;
  node.mapped() = owner;
  WaitingOwners().insert(std::move(node));
}

// Takes the cursor's entry out, keeping its node.
void UnlistWaitingOwner(const TzkAbstractCursor* cursor) noexcept {
  TWaitingOwners::node_type node = WaitingOwners().extract(cursor);
  TSpareOwnerNodes& spare = SpareOwnerNodes();
  if (node && spare.Count < TSpareOwnerNodes::kKept) spare.Nodes[spare.Count++] = std::move(node);
}

// Names that address a nested table or a path wait not: the name a cursor
// waits under must name its root table alone.
bool MayWaitUnder(std::string_view tableName) {
  return !tableName.empty() && tableName.find_first_of(":/\\") == std::string_view::npos;
}

[[noreturn]] void RaiseDatabaseCode(TzkErrorCode code) { throw EzkSqlDatabaseProxyException(code); }

}  // namespace

bool zkSqlIsReservedTableName(std::string_view name) { return IsReservedTableName(name); }

void zkSetSqlMetaTableHooks(TzkSqlOpenMetaTable open, TzkSqlIsReservedTableName isReserved) noexcept {
  gOpenMetaTable = open;
  gIsReservedTableName = isReserved;
}

// ---- Dictionary cache ----

TzkDataDictionary* TzkSqlDictionaryCache::GetDictionary(std::string_view tableName) {
  const std::string key(tableName);
  auto found = dictionaries_.find(key);
  if (found != dictionaries_.end() && found->second) return found->second.get();
  auto dictionary = std::make_unique<TzkDataDictionary>();
  if (database_.InternalGetDictionary(tableName, {}, *dictionary) != 0) return nullptr;
  TzkDataDictionary* result = dictionary.get();
  dictionaries_[key] = std::move(dictionary);
  return result;
}

// ---- Secondary database ----

TzkSqlSecondaryDatabase::TzkSqlSecondaryDatabase(std::unique_ptr<TzkSqlDatabaseProxy> proxy, std::string_view name)
    : proxy_(std::move(proxy)), name_(name) {}

TzkSqlSecondaryDatabase::~TzkSqlSecondaryDatabase() = default;

// ---- Database proxy ----

TzkSqlDatabaseProxy::TzkSqlDatabaseProxy(TzkServerDatabase& database, TzkSqlPSMDictionaryMode mode,
                                         TzkLCID locale, bool ownsDatabase)
    : mode_(mode),
      database_(&database),
      locale_(locale),
      formatSettings_(&zkSqlFormatSettings(locale)),
      ownsDatabase_(ownsDatabase) {
  // The stored modules cannot be read consistently under a snapshot.
  if (auto* context = dynamic_cast<TzkServerTransContext*>(database.GetTransContext()))
    if (const TzkServerTransaction* transaction = context->Transaction(); transaction && transaction->IsSnapshot())
      mode_ = dmDisabled;
  store_ = std::make_unique<TzkSqlPSMDictionary>(*this, mode_);
  if (IzkSqlPSMResolvers* resolvers = store_->GetResolvers()) resolvers->AttachDatabase(*this);
}

TzkSqlDatabaseProxy::~TzkSqlDatabaseProxy() {
  destroying_ = true;
  Close();
}

void TzkSqlDatabaseProxy::Close() noexcept {
  if (closed_) return;
  closed_ = true;
  ReleaseWaitingCursors();
  store_.reset();
  while (cacheUsers_ > 0) EndDictionaryCache();
  zkAssertReport(!cache_, "dictionary cache left after its last use");
  secondaries_.clear();
  temporaryTables_.clear();
  if (ownsDatabase_ && database_) {
    TzkServerDatabase* database = std::exchange(database_, nullptr);
    TzkServerObjectPtr<TzkAbstractDatabase> owned(database);
  }
}

void TzkSqlDatabaseProxy::ClearAll() noexcept {
  secondaries_.clear();
  temporaryTables_.clear();
}

void TzkSqlDatabaseProxy::AssertOpen() const {
#ifndef NDEBUG
  // Every entry runs inside an engine entry of the session: the internal
  // forms called here take no lock of their own.
  zkAssertReport(!closed_, "SQL database proxy used after Close");
  const TzkSimpleLock* lock = database_ ? database_->GetOwnerLock() : nullptr;
  zkAssert(!lock || lock->HeldByCaller(), "SQL database proxy entered without the session's owner lock");
#endif
}

TzkServerTransContext& TzkSqlDatabaseProxy::Context() const {
  // Asked several times per statement: the exact type spares the cast's
  // search of the class tree.
  TzkAbstractTransContext* any = database_->GetTransContext();
  auto* context = any && typeid(*any) == typeid(TzkServerTransContext) ? static_cast<TzkServerTransContext*>(any)
                                                                        : dynamic_cast<TzkServerTransContext*>(any);
  zkAssert(context, "server database without a server transaction context");
  return *context;
}

TzkServerSession& TzkSqlDatabaseProxy::Session() const {
  auto* session = dynamic_cast<TzkServerSession*>(database_->GetSession());
  zkAssert(session, "server database without a server session");
  return *session;
}

// ---- Tables ----

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::OpenTable(TzkSqlNode* owner, std::string_view databaseName,
                                                                 std::string_view password, bool raise,
                                                                 uint8_t openMode, std::string_view alias,
                                                                 std::string_view tableName, bool physicalOrder) {
  AssertOpen();
  if (!databaseName.empty())
    return GetDatabase(databaseName).OpenTable(owner, {}, password, raise, openMode, alias, tableName, physicalOrder);
  zkAssert(!tableName.empty(), "OpenTable without a table name");
  if (zkIsSingleHashName(tableName)) {
    if (auto meta = OpenMetaTable(*this, owner, tableName)) return meta;
    auto table = OpenTemporaryTable(owner, tableName, openMode);
    if (table) table->SetAlias(alias);
    return table;
  }
  // A shared open takes a cursor of its open mode waiting for it when there
  // is one: its table exists (a delete would have freed it).
  const bool mayWait = openMode != 2 && password.empty() && MayWaitUnder(tableName);
  if (mayWait) {
    if (TzkServerTableCursor* waiting = TakeWaitingCursor(tableName, openMode == 0, physicalOrder)) {
      auto proxy = std::make_unique<TzkSqlTableProxy>(owner, alias, tableName, waiting, false, *formatSettings_);
      proxy->SetDatabaseProxy(this);
      proxy->SetCursorMayWait(true);
      if (physicalOrder) proxy->NotePhysicalOrderPending();
      return proxy;
    }
  }
  // A missing table is the calling node's report, whatever `raise`.
  if (database_->InternalTableExists(tableName, {}, 0) != 0) return nullptr;
  const uint8_t share = openMode == 2 ? zkShareExclusive : zkShareShared;
  const uint8_t mode = openMode == 0 ? zkOpenReadOnly : zkOpenReadWrite;
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  const TzkErrorCode code = database_->InternalOpenCursor(cursor, tableName, zkGetRemainingTimeout(), false, share,
                                                          mode, 0, password);
  if (code != 0) {
    if (!raise) return nullptr;
    throw EzkSqlDatabaseProxyException(
        code, "Unable to open cursor on table \"" + std::string(tableName) + "\". Reason: " +
                  std::string(zkStdTextPlaceholder));
  }
  auto proxy = std::make_unique<TzkSqlTableProxy>(owner, alias, tableName, cursor.get(), false, *formatSettings_);
  (void)cursor.release();
  proxy->SetDatabaseProxy(this);
  proxy->SetCursorMayWait(mayWait);
  if (physicalOrder) proxy->NotePhysicalOrderPending();
  return proxy;
}

// ---- Waiting cursors ----

bool TzkSqlDatabaseProxy::KeepWaitingCursor(std::string_view tableName, TzkAbstractCursor& abstract) noexcept {
  if (closed_ || destroying_ || !MayWaitUnder(tableName)) return false;
  auto* cursor = typeid(abstract) == typeid(TzkServerTableCursor) ? static_cast<TzkServerTableCursor*>(&abstract)
                                                                  : nullptr;
  if (!cursor || cursor->GetDatabase() != database_) return false;
  TzkServerTableCursor* oldest = nullptr;
  try {
    // Under the folder's table lock, which every request to close a
    // table's cursors holds: such a request either comes before (the
    // cursor does not wait) or finds the cursor waiting with its callback.
    TzkPadlockGuard tables(database_->Folder()->TableLock());
    if (!cursor->MayWaitForReuse()) return false;
    cursor->LeaveForWaiting();
    std::string name(tableName);
    {
      TzkPadlockGuard guard(WaitingLock());
      waiting_.reserve(kWaitingCursors + 1);
      ListWaitingOwner(cursor, this);
      waiting_.push_back({std::move(name), cursor, cursor->OpenedReadOnly()});
      if (waiting_.size() > kWaitingCursors) {
        oldest = waiting_.front().cursor;
        waiting_.erase(waiting_.begin());
        UnlistWaitingOwner(oldest);
      }
    }
    static_cast<void>(cursor->SetCloseCallback(nullptr, &WaitingCursorClose));
  } catch (...) {
    return false;  // nothing listed: the proxy frees the cursor
  }
  if (oldest) {
    static_cast<void>(oldest->SetCloseCallback(nullptr, nullptr));
    TzkServerObjectPtr<TzkServerTableCursor> doomed(oldest);
  }
  return true;
}

TzkServerTableCursor* TzkSqlDatabaseProxy::TakeWaitingCursor(std::string_view tableName, bool readOnly,
                                                             bool physicalOrder) {
  TzkServerTableCursor* cursor = nullptr;
  {
    TzkPadlockGuard guard(WaitingLock());
    for (size_t i = waiting_.size(); i-- > 0;) {
      if (waiting_[i].readOnly != readOnly || !zkSameTextAscii(waiting_[i].table, tableName)) continue;
      cursor = waiting_[i].cursor;
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      UnlistWaitingOwner(cursor);
      break;
    }
  }
  if (!cursor) return nullptr;
  // Taken out of the list, the cursor is this proxy's: no callback frees it.
  TzkServerObjectPtr<TzkServerTableCursor> owned(cursor);
  static_cast<void>(cursor->SetCloseCallback(nullptr, nullptr));
  try {
    // Physical order asked: the cursor stays on the index it was left on
    // and its proxy puts the switch off (NotePhysicalOrderPending).
    cursor->ResetForReuse(zkGetRemainingTimeout(), physicalOrder ? TzkServerTableCursor::TReuseOrder::kAsLeft
                                                                 : TzkServerTableCursor::TReuseOrder::kFirstIndex);
  } catch (...) {
    return nullptr;  // freed; a new cursor is opened instead
  }
  return owned.release();
}

void TzkSqlDatabaseProxy::ReleaseWaitingCursors() noexcept {
  std::vector<TzkWaitingCursor> released;
  {
    TzkPadlockGuard guard(WaitingLock());
    released.swap(waiting_);
    for (const TzkWaitingCursor& entry : released) WaitingOwners().erase(entry.cursor);
  }
  for (const TzkWaitingCursor& entry : released) static_cast<void>(entry.cursor->SetCloseCallback(nullptr, nullptr));
}

size_t TzkSqlDatabaseProxy::WaitingCursorCount() const {
  TzkPadlockGuard guard(WaitingLock());
  return waiting_.size();
}

bool TzkSqlDatabaseProxy::WaitingCursorClose(void*, TzkAbstractCursor* cursor) {
  TzkServerTableCursor* doomed = nullptr;
  {
    TzkPadlockGuard guard(WaitingLock());
    const auto found = WaitingOwners().find(cursor);
    if (found == WaitingOwners().end()) return false;
    std::vector<TzkWaitingCursor>& list = found->second->waiting_;
    WaitingOwners().erase(found);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->cursor != cursor) continue;
      doomed = it->cursor;
      list.erase(it);
      break;
    }
  }
  if (!doomed) return false;
  // It leaves its table's list: the table may close now.
  TzkServerObjectPtr<TzkServerTableCursor> freed(doomed);
  return true;
}

bool TzkSqlDatabaseProxy::TableExists(std::string_view name, std::string_view password) {
  AssertOpen();
  zkAssert(!name.empty(), "TableExists without a table name");
  (void)password;  // existence does not open the table
  if (!zkIsSingleHashName(name)) return database_->InternalTableExists(name, {}, 0) == 0;
  return IsReservedTableName(name) || FindTemporaryTable(name) != nullptr;
}

TzkErrorCode TzkSqlDatabaseProxy::DeleteTable(std::string_view name) {
  AssertOpen();
  zkAssert(!name.empty(), "DeleteTable without a table name");
  if (!zkIsSingleHashName(name)) return database_->InternalDeleteTable(name, {});
  const auto found = temporaryTables_.find(std::string(name));
  if (found == temporaryTables_.end()) return EzkBaseException::ParkError(zkErrTableNotFound, {});
  temporaryTables_.erase(found);
  return 0;
}

void TzkSqlDatabaseProxy::DropTable(std::string_view name) {
  if (const TzkErrorCode code = DeleteTable(name)) RaiseDatabaseCode(code);
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::OpenTemporaryTable(TzkSqlNode* owner, std::string_view name,
                                                                          uint8_t openMode) {
  AssertOpen();
  const auto found = temporaryTables_.find(std::string(name));
  if (found == temporaryTables_.end()) return nullptr;
  auto* stored = dynamic_cast<TzkServerBaseCursor*>(found->second.get());
  // A writer gets what the stored cursor allows (a read-only stored cursor
  // still gives a read-only clone); a reader always a read-only one.
  const uint8_t mode = openMode == 0 ? zkOpenReadOnly : zkOpenReadWrite;
  const auto cloneOnce = [&](TzkServerObjectPtr<TzkAbstractCursor>& clone) {
    return stored->InternalCloneCursor(mode, clone, false) == 0;
  };
  TzkServerObjectPtr<TzkAbstractCursor> clone;
  // One retry after a failed clone.
  if (!stored || (!cloneOnce(clone) && !cloneOnce(clone)))
    throw Exception(zkFormat("Can't open temporary table \"%s\"", std::string(name)));
  auto proxy = std::make_unique<TzkSqlTableProxy>(owner, "", name, clone.get(), false, *formatSettings_);
  (void)clone.release();
  proxy->SetTemporary(true);
  proxy->SetDatabaseProxy(this);
  return proxy;
}

void TzkSqlDatabaseProxy::ReplaceTemporaryTable(std::string_view name, TzkServerObjectPtr<TzkAbstractCursor> cursor) {
  AssertOpen();
  if (FindTemporaryTable(name)) DropTable(name);
  temporaryTables_.emplace(std::string(name), std::move(cursor));
}

void TzkSqlDatabaseProxy::DropTemporaryTables() noexcept { temporaryTables_.clear(); }

TzkAbstractCursor* TzkSqlDatabaseProxy::FindTemporaryTable(std::string_view name) const {
  const auto found = temporaryTables_.find(std::string(name));
  return found == temporaryTables_.end() ? nullptr : found->second.get();
}

bool TzkSqlDatabaseProxy::ReleaseTemporaryTableCursor(const TzkAbstractCursor* cursor) noexcept {
  for (auto it = temporaryTables_.begin(); it != temporaryTables_.end(); ++it) {
    if (it->second.get() != cursor) continue;
    (void)it->second.release();
    temporaryTables_.erase(it);
    return true;
  }
  return false;
}

TzkSqlDatabaseProxy& TzkSqlDatabaseProxy::GetDatabase(std::string_view name) {
  AssertOpen();
  if (name.empty() || zkSameTextAscii(name, database_->AliasName())) return *this;
  for (const auto& secondary : secondaries_)
    if (secondary->Name() == name) return secondary->Proxy();
  TzkServerSession& session = Session();
  TzkServerObjectPtr<TzkAbstractDatabase> opened;
  TzkErrorCode code = session.OpenDatabase(opened, "Name", database_->GetTimeout(), database_->ShareMode(),
                                           database_->OpenMode(), database_->GetTransContext(), name);
  if (code != 0)
    code = session.OpenDatabase(opened, "Path", database_->GetTimeout(), database_->ShareMode(),
                                database_->OpenMode(), database_->GetTransContext(), name);
  if (code != 0) RaiseDatabaseCode(code);
  auto* server = dynamic_cast<TzkServerDatabase*>(opened.get());
  zkAssert(server, "a session opened a database that is not a server database");
  auto proxy = std::make_unique<TzkSqlDatabaseProxy>(*server, mode_, locale_, true);
  (void)opened.release();
  TzkSqlDatabaseProxy& result = *proxy;
  secondaries_.push_back(std::make_unique<TzkSqlSecondaryDatabase>(std::move(proxy), name));
  return result;
}

namespace {

// What the dependent-table search looks for and what it found.
struct TzkDependentSearch {
  TzkSqlDatabaseProxy* proxy;
  std::string table;
  const std::string* column;
  // The referenced table's dictionary (column searches): whether one of
  // its indexes has the column among its key fields.
  const TzkDataDictionary* referenced;
  std::string found;
};

bool IndexHasColumn(const TzkDataDictionary& dictionary, std::string_view indexName, std::string_view column) {
  const TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
  const TzkIndexDescriptor* index = indices ? indices->FindIndex(indexName) : nullptr;
  const auto* key = index ? dynamic_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
  // A key that cannot be read is taken to use the column (the search errs
  // on the side of refusing the change).
  if (!key) return true;
  const TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
    const int32_t number = key->GetKeyField(k)->GetFieldNumber();
    if (number >= 0 && number < fields.GetFieldCount() && zkSameTextAscii(fields.GetField(number)->GetName(), column))
      return true;
  }
  return false;
}

// A candidate depends on the table when one of its references is a
// foreign key to it (the detail side: a target-required action; the
// master side of a relation points the other way and does not count), or
// when one of its CHECKs refers to it.
bool CandidateDepends(void*, const TzkDataDictionary& dictionary, void* data) {
  auto& search = *static_cast<TzkDependentSearch*>(data);
  const std::string name = dictionary.GetTableName();
  if (name.find("$SQL$") != std::string::npos || zkSameTextAscii(name, search.table)) return false;
  if (const TzkRefIntegrityDescriptor* integrity = zkFindRefIntegrityDescriptor(dictionary)) {
    for (int32_t r = 0; r < integrity->GetReferenceCount(); ++r) {
      const TzkReferenceDescriptor& reference = *integrity->GetReference(r);
      std::string target;
      try {
        target = reference.GetTargetCursor().GetTableName();
      } catch (const EzkBaseException&) {
        continue;  // a target that cannot be named is no match
      }
      if (!zkSameTextAscii(target, search.table)) continue;
      bool detail = false;
      for (int32_t a = 0; a < reference.GetActionCount() && !detail; ++a)
        detail = dynamic_cast<const TzkTargetRequiredActionDescriptor*>(reference.GetAction(a)) != nullptr;
      if (!detail) continue;
      if (search.column && search.referenced &&
          !IndexHasColumn(*search.referenced, reference.GetTargetIndex(), *search.column))
        continue;
      search.found = name;
      return true;
    }
  }
  if (const TzkFieldsValidationsDescriptor* validations = dictionary.GetFieldsDescriptor()->GetFieldsValidations()) {
    for (int32_t i = 0; i < validations->GetCount(); ++i) {
      const auto* check = dynamic_cast<const TzkSqlCheckValidationDescriptor*>(validations->GetItem(i));
      if (!check) continue;
      if (zkSqlConditionReferences(*search.proxy, check->GetCondition(), search.table,
                                   search.column ? std::string_view(*search.column) : std::string_view())) {
        search.found = name;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Reads each candidate's dictionary without opening the table, so a table
// another session holds (even exclusively) still counts.
bool TzkSqlDatabaseProxy::FindDependent(std::string_view table, const std::string* column, std::string& name) {
  AssertOpen();
  TzkDataDictionary referenced;
  const bool haveReferenced = column && database_->InternalGetDictionary(table, {}, referenced) == 0;
  TzkDependentSearch search{this, std::string(table), column, haveReferenced ? &referenced : nullptr, {}};
  if (database_->ForEachTableDictionary(&CandidateDepends, &search, nullptr)) {
    name = search.found;
    return true;
  }
  name.clear();
  return false;
}

bool TzkSqlDatabaseProxy::FindDependentTable(std::string_view table, std::string& name) {
  return FindDependent(table, nullptr, name);
}

bool TzkSqlDatabaseProxy::FindColumnDependentTable(std::string_view table, std::string_view column,
                                                   std::string& name) {
  const std::string text(column);
  return FindDependent(table, &text, name);
}

// ---- Transactions ----

TzkErrorCode TzkSqlDatabaseProxy::StartTransaction(bool snapshot, bool implicit) {
  AssertOpen();
  return Context().InternalStartTransaction(false, snapshot, implicit, false);
}

TzkErrorCode TzkSqlDatabaseProxy::StartTransactionWith(TzkSqlTableProxy* const* tables, int32_t highIndex,
                                                       bool implicit, bool noRaise) {
  AssertOpen();
  TzkErrorCode code = 0;
  if (!tables || !tables[0]) {
    code = Context().InternalStartTransaction(false, true, implicit, false);
  } else {
    // A statement's few tables on the stack (a one-row INSERT, UPDATE or
    // DELETE names one), more from the heap.
    constexpr int32_t kOnStack = 8;
    TzkAbstractCursor* onStack[kOnStack];
    std::vector<TzkAbstractCursor*> onHeap;
    TzkAbstractCursor** cursors = onStack;
    if (highIndex >= kOnStack) {
      onHeap.resize(static_cast<size_t>(highIndex + 1));
      cursors = onHeap.data();
    }
    for (int32_t i = 0; i <= highIndex; ++i) cursors[i] = tables[i]->GetCursor();
    code = Context().InternalStartTransactionWith(false, false, implicit, false, highIndex, cursors);
  }
  if (code != 0 && !noRaise) RaiseDatabaseCode(code);
  return code;
}

void TzkSqlDatabaseProxy::Commit() {
  AssertOpen();
  if (const TzkErrorCode code = Context().InternalCommit()) RaiseDatabaseCode(code);
}

void TzkSqlDatabaseProxy::Rollback() {
  AssertOpen();
  TzkServerTransContext& context = Context();
  if (!context.Transaction()) return;
  if (const TzkErrorCode code = context.InternalRollback()) RaiseDatabaseCode(code);
}

TzkErrorCode TzkSqlDatabaseProxy::GetTransactionLevel(int32_t& level) {
  return Context().InternalGetTransactionLevel(level);
}

// ---- Values ----

void TzkSqlDatabaseProxy::GetLastIdentity(TzkVariant& value) const {
  // The server database keeps no last auto-increment value of its own: the
  // table proxies record theirs here.
  value = lastIdentity_ != 0 ? TzkVariant::FromInteger(lastIdentity_) : TzkVariant::Null();
}

void TzkSqlDatabaseProxy::GetCurrentUser(std::string& name) const { name = database_->GetSession()->GetUserName(); }

void TzkSqlDatabaseProxy::AddSessionPasswords(const TStringList& passwords) {
  TzkServerSession& session = Session();
  for (int i = 0; i < passwords.Count(); ++i) (void)session.InternalAddPassword(passwords[i]);
}

void TzkSqlDatabaseProxy::RemoveSessionPasswords(const TStringList& passwords) {
  TzkServerSession& session = Session();
  for (int i = 0; i < passwords.Count(); ++i) (void)session.InternalRemovePassword(passwords[i]);
}

TzkErrorCode TzkSqlDatabaseProxy::ClearSessionPasswords() { return Session().InternalClearPasswords(); }

TzkErrorCode TzkSqlDatabaseProxy::AddPassword(std::string_view password) {
  return Session().InternalAddPassword(password);
}

TzkErrorCode TzkSqlDatabaseProxy::RemovePassword(std::string_view password) {
  return Session().InternalRemovePassword(password);
}

TzkAbstractDatabase* TzkSqlDatabaseProxy::ServerDatabase() const { return database_; }
TzkAbstractTransContext* TzkSqlDatabaseProxy::ServerTransContext() const {
  return database_ ? database_->GetTransContext() : nullptr;
}
TzkAbstractSession* TzkSqlDatabaseProxy::ServerSession() const {
  return database_ ? database_->GetSession() : nullptr;
}

// ---- Dictionary cache ----

void TzkSqlDatabaseProxy::BeginDictionaryCache() {
  if (cacheUsers_ == 0) cache_ = std::make_unique<TzkSqlDictionaryCache>(*database_);
  ++cacheUsers_;
}

TzkDataDictionary* TzkSqlDatabaseProxy::GetCachedDictionary(std::string_view tableName) {
  zkAssert(cache_, "GetCachedDictionary outside BeginDictionaryCache");
  return cache_->GetDictionary(tableName);
}

void TzkSqlDatabaseProxy::EndDictionaryCache() {
  zkAssert(cacheUsers_ > 0, "EndDictionaryCache without BeginDictionaryCache");
  if (--cacheUsers_ == 0) cache_.reset();
}

// ---- Extender ----

TzkSqlDatabaseProxyExtender::TzkSqlDatabaseProxyExtender(TzkServerDatabase& database, TzkSqlPSMDictionaryMode mode,
                                                         TzkLCID locale)
    // Hears only the database's end (Notify): the statements and cursors
    // made and freed under the database are told to no one.
    : TzkBaseEngineExtender(nullptr, &database, HeardBit(zkeaObjectDestroying)),
      proxy_(std::make_unique<TzkSqlDatabaseProxy>(database, mode, locale)) {}

TzkSqlDatabaseProxyExtender::~TzkSqlDatabaseProxyExtender() = default;

TzkErrorCode TzkSqlDatabaseProxyExtender::Notify(int32_t action, bool, int32_t, const TzkNotifyArg*) {
  if (action == zkeaObjectDestroying) proxy_->Close();
  return 0;
}

TzkSqlDatabaseProxy& zkGetSqlDatabaseProxy(TzkServerDatabase& database, TzkLCID locale,
                                           TzkSqlPSMDictionaryMode mode) {
  auto* extender = database.FindExtender<TzkSqlDatabaseProxyExtender>();
  // The object links the extender into its list and frees it with itself.
  if (!extender) extender = new TzkSqlDatabaseProxyExtender(database, mode, locale);
  return extender->Proxy();
}

TzkSqlDatabaseProxy& zkGetSqlDatabaseProxyOfCursor(TzkAbstractCursor& cursor, TzkLCID locale,
                                                   TzkSqlPSMDictionaryMode mode) {
  auto* database = dynamic_cast<TzkServerDatabase*>(cursor.GetDatabase());
  zkAssert(database, "cursor without a server database");
  return zkGetSqlDatabaseProxy(*database, locale, mode);
}

bool zkIsParentTableName(std::string_view first, std::string_view second) {
  if (const size_t colon = first.find(':'); colon != std::string_view::npos)
    return zkSameTextAscii(first.substr(0, colon), second);
  if (const size_t colon = second.find(':'); colon != std::string_view::npos)
    return zkSameTextAscii(first, second.substr(0, colon));
  return false;
}

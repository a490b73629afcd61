/*
 * Keeps one folder of tables for the engine: which root tables are open, which databases use the
 * folder, and the files behind tables kept on disk. A folder builds its transaction manager first,
 * since that loads the next transaction number and may turn the folder read-only, and then
 * registers with the engine. The first database linked to a disk folder completes unfinished swaps
 * and runs journal recovery, or is refused if the folder is read-only and such work is waiting.
 * Table operations run under the table lock and call one another while holding it, so that lock
 * must be re-entrant. They free an unused open table before touching its files, and they report
 * failure by parking an error and returning its code. Swapping two disk tables uses hard links
 * plus an intent file, so that a swap cut short can be finished at a later open.
 */
#include "zksrServerFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zkseJournalEngine.h"
#include "zksrFilePaths.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerRootTable.h"
#include "zksrServerTransaction.h"

namespace {

// Only the bytes A to Z change; bytes outside ASCII pass through as they are, so the result does
// not depend on the locale.
std::string AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

// The size test comes first because the subtraction below it would wrap for a text shorter than
// the suffix. Letter case is ignored, so "Orders.ZK1" ends with ".zk1".
bool EndsWithText(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && zkSameTextAscii(text.substr(text.size() - suffix.size()), suffix);
}

// A disk table's name as a file name: no path characters, and no "=",
// which only the folder's own swap-intent files carry.
bool IsTableFileName(std::string_view name) noexcept {
  return zkIsValidFileName(name) && name.find('=') == std::string_view::npos;
}

}  // namespace

// An empty path counts as in memory too, so front() is reached only for a path with at least one
// character.
bool zkIsInMemoryFolderPath(std::string_view path) noexcept { return path.empty() || path.front() == '#'; }

// Two spellings of one folder must give one key, or the engine would hold two folder objects over
// the same files. In-memory paths have no file system to ask, so "#Work" and "#work" meet by
// lowering the case.
std::string zkServerFolderKey(std::string_view path) {
  if (zkIsInMemoryFolderPath(path)) return AsciiLower(path);
  if (auto canonical = zkFileSystem().CanonicalPath(path)) return *canonical;
  // Not (or no longer) there: the name as given, so it still keys a folder.
  std::string key(path);
  // The slash makes both spellings of a missing folder equal: "/data/a" and "/data/a/" give the
  // key "/data/a/". Letter case is kept here.
  if (key.empty() || key.back() != '/') key += '/';
  return key;
}

// Parks the error with the table's name in its text and returns the code; it does not throw, so
// callers can return its result directly.
TzkErrorCode zkRootTableNotFound(std::string_view name) {
  std::string message(zkStdTextPlaceholder);
  message += " Root table \"";
  message += name;
  message += "\" not found";
  return EzkBaseException::ParkError(zkErrTableNotFound, message);
}

// ---- Transaction manager --------------------------------------------------------------

TzkServerTransactionMgr::TzkServerTransactionMgr(TzkServerFolder& folder, TzkBufferManager& manager)
    : TzkBaseTransactionMgr(manager), folder_(folder) {
  // Runs from the folder's constructor body, when the folder's path and flags are set but its
  // transactionMgr_ is still null. Load must therefore use this object's BufferManager(), not the
  // folder's.
  Load();
}

// The number is written back before the file is closed. A failing close is swallowed, because an
// exception must not leave a destructor.
TzkServerTransactionMgr::~TzkServerTransactionMgr() {
  Save();
  if (file_) {
    try {
      file_->Close();
    } catch (...) {
    }
    file_.reset();
  }
}

// A null result means that the transaction runs without a journal: the folder has no files, may
// not be written, or no journal engine class is registered. Otherwise the transaction number picks
// the journal's file name inside this folder.
std::unique_ptr<TzkBaseJournalEngine> TzkServerTransactionMgr::CreateJournal(int64_t transactionNumber) {
  if (folder_.IsInMemory() || folder_.IsReadOnly() || !zkGetJournalEngineClass()) return nullptr;
  return zkCreateJournalEngine(zkJournalFileName(folder_.Path(), transactionNumber));
}

// Finds the folder's next transaction number. An in-memory folder starts at 1. A writable one
// trusts the number file if it is current and rebuilds the number from the table files otherwise.
// A read-only one does the same but creates nothing.
void TzkServerTransactionMgr::Load() {
  if (folder_.IsInMemory()) {
    loaded_ = 1;
    return;
  }
  TzkFileSystem& fs = zkFileSystem();
  const std::string name = zkJoinPath(folder_.Path(), zkTransactionNumberFileName);
  int64_t number = 0;
  bool haveNumber = false;
  if (!folder_.IsReadOnly()) {
    // Checked before the file is opened for writing, and the open below uses OpenExisting, so a
    // stale or wrongly sized file falls through to the rebuild.
    const bool current = FileIsCurrent();
    if (current) {
      try {
        file_ = fs.Open(name, {TzkFileAccess::ReadWrite, TzkFileCreation::OpenExisting, false});
        haveNumber = ReadNumber(number);
      } catch (...) {
        // With no handle left, the block below makes the file anew. If the open worked and only
        // the number was bad, the handle is kept and Save overwrites the eight bytes.
        file_.reset();
      }
    }
    if (!haveNumber) {
      if (!file_) {
        try {
          file_ = fs.Open(name, {TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
        } catch (...) {
          file_.reset();
        }
      }
      // A folder in which the number file cannot be created is treated as not writable from here
      // on. The number is still rebuilt, and haveNumber then keeps the read-only branch below from
      // running.
      if (!file_) folder_.MarkReadOnly();
      number = Rebuild();
      haveNumber = true;
    }
  }
  // Reached with haveNumber false only if the folder was read-only from the start. The file is
  // opened for reading alone, and Save at the end does nothing for such a folder.
  if (folder_.IsReadOnly() && !haveNumber) {
    if (fs.FileExists(name)) {
      try {
        file_ = fs.Open(name, {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false});
        haveNumber = FileIsCurrent() && ReadNumber(number);
      } catch (...) {
        file_.reset();
      }
    }
    if (!haveNumber) number = Rebuild();
  }
  loaded_ = number;
  // Raised before the save, so the file never holds a number below the
  // folder's.
  BufferManager().RaiseTransactionNumber(number);
  Save();
}

// Says whether the number file can be believed: it exists as a plain file of the exact size, and
// no table file was modified after it. A folder that cannot be listed counts as not current, which
// leads to a rebuild.
bool TzkServerTransactionMgr::FileIsCurrent() {
  TzkFileSystem& fs = zkFileSystem();
  const auto info = fs.GetInfo(zkJoinPath(folder_.Path(), zkTransactionNumberFileName));
  if (!info || info->Type != TzkEntryType::File || info->Size != zkTransactionNumberFileSize) return false;
  const std::string suffix = "." + folder_.TableExtension();
  try {
    for (const TzkFolderEntry& entry : fs.ListFolder(folder_.Path())) {
      if (entry.Type != TzkEntryType::File || !EndsWithText(entry.Name, suffix)) continue;
      const auto table = fs.GetInfo(zkJoinPath(folder_.Path(), entry.Name));
      // A later table file means that a table was written after the number was last saved. With
      // the number file at 1000 ns, a table at 1001 ns makes it stale, while one at 1000 ns does
      // not. A table that vanished since the listing is passed over.
      if (table && table->ModifiedNs > info->ModifiedNs) return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

// Works the number out from the tables themselves: the largest value found in their main files,
// plus one. Values of 17, 42 and 5 give 43. A folder without tables, or one that cannot be listed,
// gives 1.
int64_t TzkServerTransactionMgr::Rebuild() {
  TzkFileSystem& fs = zkFileSystem();
  const std::string suffix = "." + folder_.TableExtension();
  int64_t largest = 0;
  std::vector<TzkFolderEntry> entries;
  try {
    entries = fs.ListFolder(folder_.Path());
  } catch (...) {
    return 1;
  }
  for (const TzkFolderEntry& entry : entries) {
    if (entry.Type != TzkEntryType::File || !EndsWithText(entry.Name, suffix)) continue;
    int64_t value = 0;
    try {
      auto file = fs.Open(zkJoinPath(folder_.Path(), entry.Name), {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false});
      uint8_t bytes[8];
      // The value is the little-endian 64-bit number at byte offset 8 of the table file. A file
      // too short to hold it counts as 0, so it cannot affect the maximum.
      if (file->ReadAt(bytes, sizeof bytes, 8) == sizeof bytes) value = static_cast<int64_t>(zkLoadLE64(bytes));
    } catch (...) {
      // One unreadable table must not stop the scan; it simply takes no part in the maximum.
      value = 0;
    }
    largest = std::max(largest, value);
  }
  return largest + 1;
}

// Needs file_ to be open. On a false return the caller's number is left as it was.
bool TzkServerTransactionMgr::ReadNumber(int64_t& number) noexcept {
  try {
    uint8_t bytes[8];
    file_->ReadExactAt(bytes, sizeof bytes, 0);
    const auto value = static_cast<int64_t>(zkLoadLE64(bytes));
    if (value < 1) return false;  // never a number this file was written with
    number = value;
    return true;
  } catch (...) {
    return false;
  }
}

// Overwrites the eight bytes in place with the buffer manager's next number. A failed write is
// dropped, since this also runs from the destructor; Load checks the file against the table files
// before it believes it again.
void TzkServerTransactionMgr::Save() noexcept {
  if (!file_ || folder_.IsReadOnly() || folder_.IsInMemory()) return;
  try {
    uint8_t bytes[8];
    zkStoreLE64(bytes, static_cast<uint64_t>(BufferManager().NextTransactionNumber()));
    file_->WriteAt(bytes, sizeof bytes, 0);
  } catch (...) {
  }
}

// ---- Folder -----------------------------------------------------------------------------

TzkServerFolder::TzkServerFolder(TzkServerEngine& engine, std::string path, std::string key)
    : TzkLockedOptionsExtendableServerObject(nullptr),
      engine_(engine),
      path_(std::move(path)),
      key_(std::move(key)),
      inMemory_(engine.HasOption(seoInMemOnly) || zkIsInMemoryFolderPath(path_)),
      readOnly_(!inMemory_ && engine.HasOption(seoReadOnly)),
      forceFailSafe_(engine.HasOption(seoForceFailSafe)) {
  // By now the flags are settled: seoInMemOnly makes even a folder with a disk path in-memory, and
  // an in-memory folder ignores seoReadOnly. The buffer manager must exist, because the next line
  // takes a reference to it.
  zkAssert(engine.BufferManager() != nullptr, "Folder of an inactive engine");
  transactionMgr_ = std::make_unique<TzkServerTransactionMgr>(*this, *engine.BufferManager());
  // Registration waits until the transaction manager is built, so a failure in loading the number
  // leaves no entry in the engine that points to a dead folder. The caller holds the engine's
  // folder lock.
  engine.RegisterFolder(key_, this);
  registered_ = true;
  engine.FolderCreated();
}

// The order matters: the folder first leaves the engine's list, so it can no longer be found, then
// its tables are freed, and the transaction manager goes last.
TzkServerFolder::~TzkServerFolder() {
  if (registered_) {
    engine_.UnregisterFolder(key_, this);
    engine_.FolderDestroyed();
  }
  {
    TzkPadlockGuard g(tableLock_);
    while (!tables_.empty()) {
      // The last entry is looked up anew in each round, because deleting a table changes the map
      // and would make a kept iterator invalid.
      TzkServerRootTable* table = std::prev(tables_.end())->second;
      try {
        delete table;  // leaves the list
      } catch (...) {
        (void)HandleCurrentException();
      }
      // Normally the table has taken itself out of the list by now. If its destructor failed
      // before that, the entry is dropped here, as otherwise the loop would meet the same pointer
      // for ever.
      if (!tables_.empty() && std::prev(tables_.end())->second == table) tables_.erase(std::prev(tables_.end()));
    }
  }
  // Tables reach the buffer manager through this object, so it must outlive them. Its destructor
  // also saves the transaction number, which then covers what closing the tables used up.
  transactionMgr_.reset();
}

TzkBaseServerEngine* TzkServerFolder::GetServerEngine() const noexcept { return &engine_; }

const std::string& TzkServerFolder::TableExtension() const noexcept { return engine_.TableExtension(); }

TzkBufferManager& TzkServerFolder::BufferManager() const noexcept { return transactionMgr_->BufferManager(); }

// Joins the parts without checking them: path "/data", name "orders" and extension "zk1" give
// "/data/orders.zk1". A caller with a name from outside must first make sure that it is a plain
// file name.
std::string TzkServerFolder::TableFileName(std::string_view name, std::string_view extension) const {
  std::string file = zkJoinPath(path_, name);
  file += '.';
  file += extension;
  return file;
}

// Removes the extension once and in any letter case: "Orders.ZK1" becomes "Orders", and
// "a.zk1.zk1" becomes "a.zk1". A name that is nothing but the extension stays whole, so stripping
// cannot produce an empty name from a non-empty one.
std::string TzkServerFolder::StripTableExtension(std::string_view name) const {
  const std::string suffix = "." + TableExtension();
  if (name.size() > suffix.size() && EndsWithText(name, suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

// ---- Table list ------------------------------------------------------------------------

void TzkServerFolder::AddTable(std::string_view name, TzkServerRootTable* table) {
  TzkPadlockGuard g(tableLock_);
  // A name that is taken leaves the list unchanged and throws; the table that holds the name keeps
  // it.
  if (!tables_.emplace(std::string(name), table).second) throw EzkBaseException(zkErrNameNotUnique);
}

// The pointer is compared as well as the name, so a table that never got into the list cannot
// remove another table registered under the same name.
void TzkServerFolder::RemoveTable(std::string_view name, const TzkServerRootTable* table) noexcept {
  TzkPadlockGuard g(tableLock_);
  const auto it = tables_.find(name);
  if (it != tables_.end() && it->second == table) tables_.erase(it);
}

// Lifts the whole map node out, so the table can be listed again under a new name by PutTableEntry
// without a new node. An empty handle comes back when the name is unknown or belongs to another
// table.
TzkServerFolder::TTableEntry TzkServerFolder::TakeTableEntry(std::string_view name,
                                                             const TzkServerRootTable* table) noexcept {
  TzkPadlockGuard g(tableLock_);
  const auto it = tables_.find(name);
  if (it == tables_.end() || it->second != table) return {};
  return tables_.extract(it);
}

void TzkServerFolder::PutTableEntry(TTableEntry& entry, std::string_view name) {
  TzkPadlockGuard g(tableLock_);
  // The entry must hold a node, as key() is not defined for an empty handle. The key may be
  // changed here only because the node is outside the map.
  entry.key().assign(name);
  auto placed = tables_.insert(std::move(entry));
  if (!placed.inserted) {
    // On a clash the node goes back to the caller, now carrying the refused name. The caller still
    // owns the table's entry and can put it back under the old name.
    entry = std::move(placed.node);
    throw EzkBaseException(zkErrNameNotUnique);
  }
}

// Looks the name up as given, without stripping an extension. The pointer stays good only while
// the caller holds the table lock, since another thread may free the table once the lock is
// released.
TzkServerRootTable* TzkServerFolder::FindTable(std::string_view name) const {
  TzkPadlockGuard g(tableLock_);
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

// Returns a copy in list order, so a caller can delete tables while walking it without disturbing
// the walk.
std::vector<TzkServerRootTable*> TzkServerFolder::Tables() const {
  TzkPadlockGuard g(tableLock_);
  std::vector<TzkServerRootTable*> result;
  result.reserve(tables_.size());
  for (const auto& entry : tables_) result.push_back(entry.second);
  return result;
}

size_t TzkServerFolder::TableCount() const {
  TzkPadlockGuard g(tableLock_);
  return tables_.size();
}

// ---- Databases ---------------------------------------------------------------------------

void TzkServerFolder::LinkDatabase(TzkServerDatabase& database, std::string_view aliasName) {
  // The lock is held through the whole recovery. A second database opening the folder meanwhile
  // waits here and does not see tables that are still being repaired.
  TzkPadlockGuard g(databaseLock_);
  const bool first = databases_.empty();
  databases_.push_back(&database);
  // Later databases find the work done by the first one, and an in-memory folder has no files to
  // recover.
  if (!first || inMemory_) return;
  try {
    if (readOnly_) {
      // A read-only folder cannot replay a journal; its tables may be torn.
      if (zkFolderHasCompleteJournal(path_))
        throw EzkBaseException(zkErrDatabaseReadOnly,
                               std::string(zkStdTextPlaceholder) + " The folder \"" + path_ +
                                   "\" holds a journal that must be recovered before it can be read");
      // Only asks whether a swap has steps left and changes nothing. An intent file whose swap is
      // already complete does not block the open.
      if (HasPendingSwaps())
        throw EzkBaseException(zkErrDatabaseReadOnly,
                               std::string(zkStdTextPlaceholder) + " The folder \"" + path_ +
                                   "\" holds an unfinished table swap that must be completed before it can be read");
    } else if (!journalsChecked_) {
      // A swap's intent names files as they were before the swap; the
      // journals name them as they are after it.
      CompletePendingSwaps();
      RunJournalRecovery(aliasName);
      // Set only after both steps succeeded, so after a failure the next first open tries again.
      // Later on, a folder that loses its last database and gains a new one skips the check.
      journalsChecked_ = true;
    }
  } catch (...) {
    // The lock has been held since the push, so the last element is still this database. Without
    // the removal, a failed open would leave a pointer to it in the list.
    databases_.pop_back();
    throw;
  }
}

void TzkServerFolder::RunJournalRecovery(std::string_view aliasName) { zkRecoverFolderJournals(aliasName, path_); }

void TzkServerFolder::UnlinkDatabase(TzkServerDatabase& database) noexcept {
  // The engine's folder lock is held from before the database leaves the
  // list to the end: once the last database has left, another thread's
  // CloseInactiveFolders (which holds that lock) may free this folder, so
  // nothing of it may be touched outside the lock. Lock order: the folder
  // lock, then the folder's database lock (as opening a database takes them).
  TzkServerEngine& engine = engine_;
  // The guard locks the engine's lock through a local reference, because the folder and its
  // engine_ member may be gone when the guard is released.
  TzkPadlockGuard folders(engine.FolderLock());
  {
    TzkPadlockGuard g(databaseLock_);
    const auto it = std::find(databases_.begin(), databases_.end(), &database);
    if (it == databases_.end()) return;
    databases_.erase(it);
  }
  if (!engine.HasOption(seoCloseInactiveFolders)) return;
  try {
    // The folder may delete itself here because the database lock was released at the end of the
    // block above and nothing below uses a member. The error path goes through the engine for the
    // same reason.
    if (IsIdle(false, false)) delete this;
  } catch (...) {
    (void)engine.ExceptionToErrorCode(nullptr);
  }
}

bool TzkServerFolder::HasDatabases() const {
  TzkPadlockGuard g(databaseLock_);
  return !databases_.empty();
}

std::vector<TzkServerDatabase*> TzkServerFolder::Databases() const {
  TzkPadlockGuard g(databaseLock_);
  return databases_;
}

// ---- Idle rules --------------------------------------------------------------------------

bool TzkServerFolder::IsIdle(bool ignoreKind, bool callCloseCallbacks) {
  // The folder is idle when no database uses it and each open table agrees to be closed. A folder
  // with no tables passes. The last argument of CanClose is 0, because this method takes no use of
  // the tables itself.
  if (HasDatabases()) return false;
  TzkPadlockGuard g(tableLock_);
  const std::vector<TzkServerRootTable*> tables = Tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it)
    if (!(*it)->CanClose(ignoreKind, callCloseCallbacks, 0)) return false;
  return true;
}

// Walks the tables from last to first and frees those that may go. A table that fails is reported
// through HandleCurrentException and the walk goes on, so the result is 0 even then.
TzkErrorCode TzkServerFolder::CloseInactiveTables() {
  TzkPadlockGuard g(tableLock_);
  const std::vector<TzkServerRootTable*> tables = Tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    TzkServerRootTable* table = *it;
    try {
      // Holds the table while the close callbacks run. This method's own use is why CanClose is
      // given 1 here and not 0.
      table->IncUse();
      bool canClose = false;
      try {
        canClose = table->CanClose(false, true, 1);
      } catch (...) {
        table->DecUse();
        throw;
      }
      table->DecUse();
      // The count is read again after this method's use is given back, because a callback may have
      // taken a use of the table that must keep it alive.
      if (canClose && table->UseCount() == 0) delete table;
    } catch (...) {
      (void)HandleCurrentException();
    }
  }
  return 0;
}

// ---- Table operations ------------------------------------------------------------------

namespace {

// Frees an open table nothing uses; false (and the table kept) otherwise.
// The table lock is held.
bool ReleaseUnusedTable(TzkServerRootTable* table, bool ignoreKind) {
  // The temporary use covers the callbacks and is given back on both the normal and the failing
  // path. If somebody else still uses the table, the count stays above 0 and the table is kept.
  // After a true result the caller's pointer is dead.
  table->IncUse();
  bool canClose;
  try {
    canClose = table->CanClose(ignoreKind, true, 1);
  } catch (...) {
    table->DecUse();
    throw;
  }
  table->DecUse();
  if (!canClose || table->UseCount() != 0) return false;
  delete table;
  return true;
}

// An empty password gives an empty list, not a list holding one empty string.
TStringList OnePassword(std::string_view password) {
  TStringList list;
  if (!password.empty()) list.Add(std::string(password));
  return list;
}

}  // namespace

// Returns 0 if the table exists and otherwise parks zkErrObjectNotFound. A caller for whom a
// missing table is the good case must clear that parked error afterwards.
TzkErrorCode TzkServerFolder::TableExists(std::string_view name) {
  try {
    const std::string table = StripTableExtension(name);
    TzkPadlockGuard g(tableLock_);
    // An open table settles the question before the disk is looked at. Kinds above
    // zkTableKindMemory are internal to the folder and are reported as not found, although their
    // name is in the list.
    if (TzkServerRootTable* open = FindTable(table))
      return open->Kind() > zkTableKindMemory ? EzkBaseException::ParkError(zkErrObjectNotFound, {}) : 0;
    // Only a plain file name can name a file of this folder ("..", "/" and
    // the like would reach outside it).
    if (!inMemory_ && !zkIsInMemoryTableName(table) && !zkIsDoubleHashName(table) && zkIsValidFileName(table) &&
        zkFileSystem().FileExists(TableFileName(table, TableExtension())))
      return 0;
    return EzkBaseException::ParkError(zkErrObjectNotFound, {});
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerFolder::CreateRootTable(std::string_view name, std::string_view password,
                                              TzkServerRootTable*& table, uint8_t kind,
                                              const TzkDataDictionary* dictionary, int32_t parameter) {
  // Cleared first, so a caller sees a null pointer whenever the result is not 0.
  table = nullptr;
  // The comparison leaves kinds above zkTableKindMemory through, so temporary tables for results
  // can still be made in a read-only folder.
  if (readOnly_ && kind <= zkTableKindMemory) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
  if (inMemory_ && kind == zkTableKindDisk) return EzkBaseException::ParkError(zkErrNotSupported, {});
  TzkServerRootTable* made = nullptr;
  bool filesMade = false;
  try {
    TzkPadlockGuard g(tableLock_);
    made = new TzkServerRootTable(this, kind, zkAccessReadWrite, 0, name);
    TzkServerTransaction transaction(BufferManager(), false, false, false, nullptr);
    // A default dictionary is built only when none is given (it is a few
    // allocations, paid otherwise by every result table).
    std::optional<TzkDataDictionary> empty;
    const TzkDataDictionary& source = dictionary ? *dictionary : empty.emplace();
    const TzkErrorCode code = made->CreateFiles(&transaction, OnePassword(password), zkTableFileFlags(kind), source,
                                                static_cast<uint8_t>(parameter));
    if (code != 0) {  // the files are gone already
      transaction.Rollback();
      delete made;
      return code;
    }
    // From here on the files exist, and a failure has to remove them. Before this point
    // CreateFiles has cleared up after itself.
    filesMade = true;
    transaction.Commit();
    table = made;
    return 0;
  } catch (...) {
    // The code is taken before the file removal below, so that further failures there do not
    // replace the error that is returned.
    const TzkErrorCode code = HandleCurrentException();
    // A failed commit of the new files (a write or sync fault) leaves a
    // half-made table: its files go too, or the name stays taken by files
    // that cannot be opened. Not while a journal of the commit waits for
    // recovery: it names these files, and recovery needs them.
    if (made && filesMade && kind == zkTableKindDisk && !zkFolderNeedsRecovery(path_)) {
      static_cast<void>(made->CloseFiles());
      made->DeleteFiles();
      try {
        // Makes the removal of the names durable. A failure is ignored, because the original error
        // is already on its way to the caller.
        zkFileSystem().SyncFolder(path_);
      } catch (...) {
      }
    }
    delete made;
    return code;
  }
}

TzkErrorCode TzkServerFolder::CreateCursorTempTable(TzkServerRootTable*& table,
                                                    std::unique_ptr<TzkServerDataDict> dictionary, std::string layout) {
  table = nullptr;
  try {
    TzkPadlockGuard g(tableLock_);
    // The table takes over the dictionary, which is why CreateFiles below reads it back from the
    // table. The object is declared before the transaction, so on every early exit the transaction
    // is destroyed first and the table after it.
    std::unique_ptr<TzkServerRootTable> made(new TzkServerRootTable(this, zkRootTableCursorTemp, zkAccessReadWrite, 0,
                                                                    {}, nullptr, std::move(dictionary)));
    made->SetSpareLayout(std::move(layout));
    TzkServerTransaction transaction(BufferManager(), false, false, false, nullptr);
    const TzkErrorCode code = made->CreateFiles(&transaction, TStringList(), zkTableFileFlags(zkRootTableCursorTemp),
                                                made->Dictionary(), 0);
    if (code != 0) {  // the files are gone already
      transaction.Rollback();
      return code;
    }
    transaction.Commit();
    // Ownership passes to the caller only after the commit; until then a failure frees the table
    // through the unique_ptr.
    table = made.release();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerFolder::CreateTable(bool overwrite, std::string_view name, uint8_t kind,
                                          TzkDataDictionary* dictionary, int32_t parameter,
                                          std::string_view password) {
  uint8_t kindArg = kind;
  const TzkNotifyArg args[] = {TzkNotifyArg::Bool(overwrite), TzkNotifyArg::Str(name), TzkNotifyArg::Ptr(dictionary),
                               TzkNotifyArg::Ptr(&kindArg)};
  return zkRunNotified(this, nullptr, zkeaCreateTable, 3, args, [&]() -> TzkErrorCode {
    try {
      // The notification arguments hold a pointer to kindArg, so an extender may change the kind
      // before the table is made. The changed value is picked up here.
      kind = kindArg;
      if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
      TzkPadlockGuard g(tableLock_);
      // An open table of this name is closed if nothing uses it, even when overwrite is false. One
      // that is in use refuses the creation with zkErrTableOpen.
      if (TzkServerRootTable* open = FindTable(name))
        if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      if (name.empty() || (kind == zkTableKindDisk && !IsTableFileName(name)))
        return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      // A result of 0 means that the name is taken.
      if (TableExists(name) == 0) {
        if (!overwrite) return EzkBaseException::ParkError(zkErrTableExists, {});
        // Goes through the public method, so extenders also hear of the deletion. Whatever code it
        // fails with, the caller of CreateTable gets zkErrTableReadOnly.
        if (DeleteTable(name, OnePassword(password), parameter) != 0)
          return EzkBaseException::ParkError(zkErrTableReadOnly, {});
      }
      TzkServerRootTable* table = nullptr;
      if (const TzkErrorCode code = CreateRootTable(name, password, table, kind, dictionary, parameter)) return code;
      // Creating a table does not leave it open if the new object can be closed. If CanClose says
      // no, the object stays in the list for later use.
      if (table->CanClose(false, false, 0)) delete table;  // the files stay
      return 0;
    } catch (...) {
      return HandleCurrentException();
    }
  });
}

TzkErrorCode TzkServerFolder::GetTableDictionary(std::string_view name, const TStringList& passwords,
                                                 std::string* password, TzkDataDictionary& dictionary,
                                                 int32_t parameter) {
  try {
    const std::string table = StripTableExtension(name);
    // The name now views the local string, which lives to the end of the method, so the calls
    // below all work with the stripped name.
    name = table;
    TzkPadlockGuard g(tableLock_);
    if (TzkServerRootTable* open = FindTable(name)) {
      dictionary.Assign(&open->Dictionary());
      if (password) *password = open->GetPassword();
      return 0;
    }
    if (inMemory_) return zkRootTableNotFound(name);
    if (!zkIsValidFileName(name)) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
    if (!zkFileSystem().FileExists(TableFileName(name, TableExtension()))) return zkRootTableNotFound(name);
    // A closed table is opened for reading just long enough to copy its dictionary. The unique_ptr
    // closes it on every return, so the copy and the password must be taken before the method
    // ends.
    std::unique_ptr<TzkServerRootTable> temporary(
        new TzkServerRootTable(this, zkTableKindDisk, zkAccessRead, zkShareRead, name));
    const TzkErrorCode code = temporary->OpenFiles(nullptr, passwords, 0, static_cast<uint8_t>(parameter));
    if (code != 0) return code;
    dictionary.Assign(&temporary->Dictionary());
    if (password) *password = temporary->GetPassword();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerFolder::DeleteTable(std::string_view name, const TStringList& passwords, int32_t parameter) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name)};
  // Not zkRunNotified: a table without files goes with its object and gets
  // no after-notification.
  if (const TzkErrorCode veto = NotifyExtenders(zkeaDeleteTable, true, 0, args)) return veto;
  // Cleared only for a table that had no files; the lambda returns 0 in that case as well, so the
  // code alone could not tell the two apart.
  bool announceAfter = true;
  const TzkErrorCode result = [&]() -> TzkErrorCode {
    try {
      if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
      if (name.empty()) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      const std::string table = StripTableExtension(name);
      TzkPadlockGuard g(tableLock_);
      TzkDataDictionary dictionary;
      TzkErrorCode readCode = 0;
      if (TzkServerRootTable* open = FindTable(table)) {
        if (open->Kind() != zkTableKindDisk) {
          if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
          announceAfter = false;
          return 0;  // gone with its object: no files
        }
        // Copied before the object is freed, because the dictionary is what lists the extra files
        // to delete.
        dictionary.Assign(&open->Dictionary());
        if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      } else {
        readCode = GetTableDictionary(table, passwords, nullptr, dictionary, parameter);
      }
      // A bad or unknown name ends the deletion here. Other read failures, such as a wrong
      // password, go on to the branch below, which needs no dictionary.
      if (readCode == zkErrInvalidTableName || readCode == zkErrTableNotFound) return readCode;
      TzkFileSystem& fs = zkFileSystem();
      if (readCode != 0) {
        // The dictionary cannot be read (a wrong password, a damaged
        // dictionary): only the main file is known by name.
        fs.DeleteFile(TableFileName(table, TableExtension()));
        fs.SyncFolder(path_);
        return 0;
      }
      // Entry 0 stands for the main file, whose extension comes from the engine and not from the
      // descriptor. A count of 3 therefore deletes the main file and the files of entries 1 and 2;
      // without a descriptor only the main file goes.
      const TzkFilesDescriptor* files = dictionary.GetFilesDescriptor();
      const int32_t count = files ? files->GetFileCount() : 1;
      for (int32_t i = 0; i < count; ++i) {
        const std::string file =
            TableFileName(table, i == 0 ? std::string_view(TableExtension()) : files->GetFile(i)->GetExtension());
        fs.DeleteFile(file);
      }
      fs.SyncFolder(path_);
      return 0;
    } catch (...) {
      return HandleCurrentException();
    }
  }();
  if (result == 0 && announceAfter) (void)NotifyExtenders(zkeaDeleteTable, false, 0, args);
  return result;
}

TzkErrorCode TzkServerFolder::EmptyTable(std::string_view name, const TStringList& passwords, int32_t parameter) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name)};
  // A table is emptied by making it again: its dictionary, password and kind are read, then
  // CreateTable overwrites it with them. Extenders therefore also get the create and delete
  // notifications nested inside this one.
  return zkRunNotified(this, nullptr, zkeaEmptyTable, 0, args, [&]() -> TzkErrorCode {
    try {
      if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
      if (name.empty()) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      TzkPadlockGuard g(tableLock_);
      TzkDataDictionary dictionary;
      std::string password;
      uint8_t kind = zkTableKindDisk;
      if (TzkServerRootTable* open = FindTable(name)) {
        // Dictionary, password and kind are all copied before the object is released, since the
        // release frees it.
        dictionary.Assign(&open->Dictionary());
        password = open->GetPassword();
        kind = open->Kind();
        if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      } else if (const TzkErrorCode code = GetTableDictionary(name, passwords, &password, dictionary, parameter)) {
        return code;
      }
      return CreateTable(true, name, kind, &dictionary, parameter, password);
    } catch (...) {
      return HandleCurrentException();
    }
  });
}

TzkErrorCode TzkServerFolder::GetTableNames(TStringList& list) {
  try {
    list.Clear();
    std::map<std::string, bool, TzkTableNameLess> names;  // name -> hidden
    TzkPadlockGuard g(tableLock_);
    // Internal tables are entered as hidden rather than left out, so that the disk listing below
    // cannot add their names again.
    for (const auto& [name, table] : tables_) names[name] = table->Kind() > zkTableKindMemory;
    if (!inMemory_) {
      const std::string suffix = "." + TableExtension();
      for (const TzkFolderEntry& entry : zkFileSystem().ListFolder(path_)) {
        if (entry.Type != TzkEntryType::File || entry.Name.size() <= suffix.size() ||
            !EndsWithText(entry.Name, suffix))
          continue;
        // emplace keeps an entry that is already there. An open disk table is thus listed once,
        // and a file that shares a hidden table's name stays hidden.
        names.emplace(entry.Name.substr(0, entry.Name.size() - suffix.size()), false);
      }
    }
    for (const auto& [name, hidden] : names)
      if (!hidden) list.Add(name);
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerFolder::GetUniqueTableName(std::string_view prefix, std::string& name) {
  try {
    TzkPadlockGuard g(tableLock_);
    name = prefix;
    // Tries the prefix itself first: if "tmp" and "tmp1" exist, the result is "tmp2". The name is
    // not reserved, so a caller that goes on to create the table should hold the table lock across
    // both calls.
    for (int64_t n = 1; TableExists(name) == 0; ++n) name = std::string(prefix) + std::to_string(n);
    // The loop ends on a "not found" that TableExists parked, which here is the success case.
    EzkBaseException::ClearParkedError();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerFolder::RenameTable(std::string_view name, std::string_view newName, int32_t parameter,
                                          const TStringList& passwords) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Str(newName)};
  // Not zkRunNotified: a table renamed in memory gets no after-notification.
  if (const TzkErrorCode veto = NotifyExtenders(zkeaRenameTable, true, 1, args)) return veto;
  bool announceAfter = true;
  const TzkErrorCode code = [&]() -> TzkErrorCode {
    try {
      if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
      const std::string from = StripTableExtension(name);
      const std::string to = StripTableExtension(newName);
      TzkPadlockGuard g(tableLock_);
      TzkServerRootTable* old = FindTable(from);
      // An unused open table under the new name is closed first. That alone does not free the
      // name: if its files remain, the TableExists test below still refuses the rename.
      if (TzkServerRootTable* target = FindTable(to); target && target != old)
        if (!ReleaseUnusedTable(target, false)) return EzkBaseException::ParkError(zkErrTableExists, {});
      // A case-only rename of one table is no clash with itself.
      if (!zkSameTextAscii(from, to) && TableExists(to) == 0)
        return EzkBaseException::ParkError(zkErrTableExists, {});
      // TableExists parked an error for the free name; it must not be left behind by a rename that
      // goes on to succeed.
      EzkBaseException::ClearParkedError();
      if (old && old->Kind() != zkTableKindDisk) {
        // Tables without files are renamed in memory.
        if (!zkIsValidFileName(to) && zkCheckTableNamePart(to, false, true) != 0)
          return EzkBaseException::ParkError(zkErrInvalidTableName, {});
        old->Rename(to);
        announceAfter = false;
        return 0;
      }
      TzkDataDictionary dictionary;
      if (old) {
        // The copy supplies the extra files' extensions after the open object has been freed.
        // Files are renamed only once no table object of this folder has them open.
        dictionary.Assign(&old->Dictionary());
        if (!ReleaseUnusedTable(old, false)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      } else if (const TzkErrorCode read = GetTableDictionary(from, passwords, nullptr, dictionary, parameter)) {
        return read;
      }
      if (!IsTableFileName(to)) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      const TzkFilesDescriptor* files = dictionary.GetFilesDescriptor();
      const int32_t count = files ? files->GetFileCount() : 1;
      TzkFileSystem& fs = zkFileSystem();
      auto extension = [&](int32_t i) -> std::string {
        return i == 0 ? TableExtension() : files->GetFile(i)->GetExtension();
      };
      // Counts the files already renamed and outlives the inner try, so the handler knows how far
      // to go back. If the third of three renames fails, done is 2 and the loop restores files 1
      // and 0.
      int32_t done = 0;
      try {
        for (; done < count; ++done) fs.RenameFile(TableFileName(from, extension(done)), TableFileName(to, extension(done)));
        fs.SyncFolder(path_);
      } catch (...) {
        // Put back what was renamed, the last first; the failure is the
        // result.
        const TzkErrorCode failure = HandleCurrentException();
        for (int32_t i = done - 1; i >= 0; --i) {
          try {
            fs.RenameFile(TableFileName(to, extension(i)), TableFileName(from, extension(i)));
          } catch (...) {
          }
        }
        try {
          fs.SyncFolder(path_);
        } catch (...) {
        }
        return failure;
      }
      return 0;
    } catch (...) {
      return HandleCurrentException();
    }
  }();
  if (code == 0 && announceAfter) (void)NotifyExtenders(zkeaRenameTable, false, 1, args);
  return code;
}

// ---- Table swap ------------------------------------------------------------------------
//
// The intent file (docs/formats/swap-intent.md) is LF-separated text:
//   "ZKSWAP 1", the source name, the target name, the backup name,
//   "S <n>" and n lines "<device> <inode> <extension>" (the source's files,
//   main file first, the identity of each file when the intent was written),
//   "R <m>" and m such lines for the target's files,
//   "END".
// Completing it moves a target file into the source's name only while the
// file still has its recorded identity, and removes a source extra only
// while it is still the recorded file, so an intent left behind by a failed
// unlink never touches files made later.

std::string zkSwapIntentFileName(std::string_view tableName) {
  // The suffix contains "=", which IsTableFileName refuses, so an intent file cannot share a name
  // with a table made or renamed here.
  std::string name(tableName);
  name += zkSwapIntentSuffix;
  return name;
}

// Format and Parse must stay mirror images of each other, as an intent may be read by a later
// process than the one that wrote it.
struct TzkServerFolder::TzkSwapIntent {
  struct TFile {
    std::string Extension;
    TzkFileIdentity Identity;
  };
  std::string Source, Target, Backup;
  std::vector<TFile> SourceFiles, TargetFiles;

  // Two source files give the line "S 2" and then two lines such as "2049 731 zk1". The extension
  // comes last on its line, so Parse can take the rest of the line as it stands.
  std::string Format() const {
    std::string text = "ZKSWAP 1\n" + Source + "\n" + Target + "\n" + Backup + "\n";
    const auto files = [&](char tag, const std::vector<TFile>& list) {
      text += tag;
      text += ' ' + std::to_string(list.size()) + "\n";
      for (const TFile& f : list)
        text += std::to_string(f.Identity.Device) + " " + std::to_string(f.Identity.Inode) + " " + f.Extension + "\n";
    };
    files('S', SourceFiles);
    files('R', TargetFiles);
    text += "END\n";
    return text;
  }

  // False for anything but a whole intent (a torn write ends early or
  // holds zeros).
  bool Parse(const std::string& text) {
    // Works on a fresh object only, because the file lists are appended to. After a false result
    // the fields may be partly filled and must not be used.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      // A last line without LF means that the text was cut short.
      if (end == std::string::npos) return false;  // every line ends with LF
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    size_t at = 0;
    const auto next = [&](std::string& line) {
      if (at >= lines.size()) return false;
      line = lines[at++];
      return true;
    };
    std::string line;
    if (!next(line) || line != "ZKSWAP 1") return false;
    if (!next(Source) || !next(Target) || !next(Backup)) return false;
    if (Source.empty() || Target.empty() || Backup.empty()) return false;
    const auto files = [&](char tag, std::vector<TFile>& list) {
      // Three characters is the shortest header possible, such as "S 1": the tag, a space and one
      // digit.
      if (!next(line) || line.size() < 3 || line[0] != tag || line[1] != ' ') return false;
      char* end = nullptr;
      const unsigned long count = std::strtoul(line.c_str() + 2, &end, 10);
      // A table has at least its main file, so 0 is refused. The upper bound of 4096 keeps a
      // damaged count from being believed.
      if (*end != '\0' || count == 0 || count > 4096) return false;
      for (unsigned long i = 0; i < count; ++i) {
        if (!next(line)) return false;
        TFile file;
        const char* p = line.c_str();
        file.Identity.Device = std::strtoull(p, &end, 10);
        if (end == p || *end != ' ') return false;
        p = end + 1;
        file.Identity.Inode = std::strtoull(p, &end, 10);
        if (end == p || *end != ' ') return false;
        file.Extension = std::string(end + 1);
        if (file.Extension.empty()) return false;
        list.push_back(std::move(file));
      }
      return true;
    };
    if (!files('S', SourceFiles) || !files('R', TargetFiles)) return false;
    // Nothing may follow "END"; extra lines make the intent invalid as well.
    return next(line) && line == "END" && at == lines.size();
  }
};

namespace {

bool HasExtension(const std::vector<std::string>& list, std::string_view extension) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return zkSameTextAscii(e, extension); });
}

// Whether a file system refused a hard link as such (not a name clash or an
// I/O error): the caller then falls back to renames.
bool LinkRefused(const EzkBaseException& e) {
  // These codes say that the file system or its limits do not allow the link. An error such as a
  // full disk is not in the list and is treated as a real failure.
  switch (e.GetOSError()) {
    case EPERM:
    case EOPNOTSUPP:
    case EXDEV:
    case EMLINK:
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    // Where both names have the same value, a second case label would not compile, hence the
    // condition around it.
    case ENOTSUP:
#endif
      return true;
    default:
      return false;
  }
}

// For steps whose failure must not hide an earlier error or undo a finished swap; whatever the
// step throws is dropped.
void IgnoreFailure(const std::function<void()>& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// No identity is returned for a missing path or for anything but a plain file, so a folder that
// took the name does not match a recorded file.
std::optional<TzkFileIdentity> IdentityOf(TzkFileSystem& fs, const std::string& path) {
  const auto info = fs.GetInfo(path);
  if (!info || info->Type != TzkEntryType::File) return std::nullopt;
  return info->Identity;
}

}  // namespace

// Keeps the order of the extensions, so index i means the same file in both lists. The swap code
// depends on this.
std::vector<std::string> TzkServerFolder::TableFiles(std::string_view name,
                                                     const std::vector<std::string>& extensions) const {
  std::vector<std::string> files;
  files.reserve(extensions.size());
  for (const std::string& extension : extensions) files.push_back(TableFileName(name, extension));
  return files;
}

// The main file comes first with the engine's extension. The loop starts at 1 because the
// descriptor's entry 0 is that same main file.
std::vector<std::string> TzkServerFolder::TableExtensions(const TzkDataDictionary& dictionary) const {
  std::vector<std::string> extensions{TableExtension()};
  if (const TzkFilesDescriptor* files = dictionary.GetFilesDescriptor())
    for (int32_t i = 1; i < files->GetFileCount(); ++i) extensions.push_back(files->GetFile(i)->GetExtension());
  return extensions;
}

TzkErrorCode TzkServerFolder::SwapTable(std::string_view sourceName, std::string_view targetName,
                                        const TStringList& passwords) {
  try {
    if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
    const std::string source = StripTableExtension(sourceName);
    const std::string target = StripTableExtension(targetName);
    // The same name in another letter case is refused too, since a table cannot be swapped with
    // itself.
    if (source.empty() || target.empty() || zkSameTextAscii(source, target))
      return EzkBaseException::ParkError(zkErrInvalidParameter, {});
    TzkPadlockGuard g(tableLock_);
    // A table that is not open counts as a disk table; the file route reports it if it does not
    // exist.
    const TzkServerRootTable* openSource = FindTable(source);
    const TzkServerRootTable* openTarget = FindTable(target);
    const bool diskTables = (!openSource || openSource->Kind() == zkTableKindDisk) &&
                            (!openTarget || openTarget->Kind() == zkTableKindDisk);
    // Tables without files need no links or intent: the source is deleted and the target takes its
    // name. In both routes the target's name is gone after a successful swap.
    if (inMemory_ || !diskTables) {
      if (const TzkErrorCode code = DeleteTable(source, passwords, 0)) return code;
      return RenameTable(target, source, 0, passwords);
    }
    return SwapDiskTables(source, target, passwords);
  } catch (...) {
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerFolder::SwapDiskTables(const std::string& source, const std::string& target,
                                             const TStringList& passwords) {
  // The caller holds the table lock. Up to the first replace the source is untouched, so a failure
  // only removes the backup links and the target. After it, either the swap is finished or the
  // source is put back from the backup.
  TzkFileSystem& fs = zkFileSystem();
  // A pending intent of this table (a failed put-back in this process) is
  // completed first; identities keep a stale one harmless.
  const std::string intentFile = zkJoinPath(path_, zkSwapIntentFileName(source));
  if (fs.FileExists(intentFile)) (void)CompleteSwapIntent(intentFile, true);

  // Step 1: both tables closed, their file lists read.
  TzkDataDictionary sourceDictionary, targetDictionary;
  // Both tables take the same path, and the copied dictionaries outlive the table objects freed
  // here.
  for (auto [name, dictionary] : {std::pair{&source, &sourceDictionary}, std::pair{&target, &targetDictionary}}) {
    if (TzkServerRootTable* open = FindTable(*name)) {
      dictionary->Assign(&open->Dictionary());
      if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
    } else if (const TzkErrorCode code = GetTableDictionary(*name, passwords, nullptr, *dictionary, 0)) {
      return code;
    }
  }
  const std::vector<std::string> sourceExtensions = TableExtensions(sourceDictionary);
  const std::vector<std::string> targetExtensions = TableExtensions(targetDictionary);
  const std::vector<std::string> sourceFiles = TableFiles(source, sourceExtensions);
  const std::vector<std::string> targetFiles = TableFiles(target, targetExtensions);

  // The target loses every name it has when a step before the commit
  // point fails.
  const auto deleteTarget = [&]() noexcept {
    // Each deletion stands alone, so a name that is already missing does not keep the others from
    // going.
    for (const std::string& file : targetFiles) IgnoreFailure([&] { fs.DeleteFile(file); });
    IgnoreFailure([&] { fs.SyncFolder(path_); });
  };

  std::string backup;
  std::vector<std::string> backupFiles;
  try {
    // The target's data must be durable before a name of the source
    // points at it.
    for (const std::string& file : targetFiles) {
      auto handle = fs.Open(file, {TzkFileAccess::ReadWrite, TzkFileCreation::OpenExisting, false});
      handle->DataSync();
      handle->Close();
    }
    // A backup name none of whose files exist (a stray extra of an earlier
    // crash must not block a link).
    const std::string prefix = source + "_Backup";
    // For source "orders" the candidates are "orders_Backup", "orders_Backup1", "orders_Backup2"
    // and so on. Only the source's extensions are tested, because only those names will be linked.
    for (int64_t n = 0;; ++n) {
      backup = n == 0 ? prefix : prefix + std::to_string(n);
      if (TableExists(backup) == 0) continue;
      backupFiles = TableFiles(backup, sourceExtensions);
      if (std::none_of(backupFiles.begin(), backupFiles.end(), [&](const std::string& f) { return fs.FileExists(f); }))
        break;
    }
    EzkBaseException::ClearParkedError();
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    deleteTarget();
    return code;
  }

  // Step 2: the source's files get their backup names.
  size_t linked = 0;
  const auto removeBackupLinks = [&]() noexcept {
    // Removes just the links that were made, newest first. The source's own names still point to
    // the data.
    for (size_t i = linked; i-- > 0;) IgnoreFailure([&] { fs.DeleteFile(backupFiles[i]); });
  };
  try {
    // A hard link gives the same file a second name. When a source name is replaced later, the old
    // data stays reachable under its backup name.
    for (; linked < sourceFiles.size(); ++linked) fs.LinkFile(sourceFiles[linked], backupFiles[linked]);
    fs.SyncFolder(path_);
  } catch (const EzkBaseException& e) {
    // Falls back only if the very first link was refused, as nothing has to be undone then. A
    // refusal after one link has worked is handled as a failure.
    if (linked == 0 && LinkRefused(e)) {
      EzkBaseException::ClearParkedError();
      return SwapByRenames(source, target, backup, sourceExtensions, targetExtensions);
    }
    const TzkErrorCode code = HandleCurrentException();
    removeBackupLinks();
    deleteTarget();
    return code;
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    removeBackupLinks();
    deleteTarget();
    return code;
  }

  // Step 3: the intent, when one rename cannot do the whole swap.
  const bool withIntent = sourceFiles.size() > 1 || targetFiles.size() > 1;
  // With one file on each side, a single replace is the whole swap and cannot be left half done,
  // so no record is needed.
  if (withIntent) {
    try {
      TzkSwapIntent intent;
      intent.Source = source;
      intent.Target = target;
      intent.Backup = backup;
      for (size_t i = 0; i < sourceFiles.size(); ++i) {
        // The source file and its backup link are one file with one identity. That is how
        // CompleteSwapIntent can later recognise the backup names by the source's entries.
        const auto identity = IdentityOf(fs, sourceFiles[i]);
        if (!identity) zkRaiseFileError(zkFsErrRead, "GetInfo", sourceFiles[i], ENOENT);
        intent.SourceFiles.push_back({sourceExtensions[i], *identity});
      }
      for (size_t i = 0; i < targetFiles.size(); ++i) {
        const auto identity = IdentityOf(fs, targetFiles[i]);
        if (!identity) zkRaiseFileError(zkFsErrRead, "GetInfo", targetFiles[i], ENOENT);
        intent.TargetFiles.push_back({targetExtensions[i], *identity});
      }
      const std::string text = intent.Format();
      auto file = fs.Open(intentFile, {TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
      file->WriteAt(text.data(), text.size(), 0);
      // The contents and then the folder entry must reach the disk before the first replace.
      // Otherwise a crash between two replaces could leave mixed files with no record of how to go
      // on.
      file->DataSync();
      file->Close();
      fs.SyncFolder(path_);
    } catch (...) {
      const TzkErrorCode code = HandleCurrentException();
      // The intent goes before the links and the target, so that it does not describe files
      // already removed.
      IgnoreFailure([&] { fs.DeleteFile(intentFile); });
      removeBackupLinks();
      deleteTarget();
      return code;
    }
  }

  // Step 4: the target's files take the source's names, extras first.
  std::vector<size_t> attempted;  // target file indexes whose replace ran
  std::vector<size_t> removed;    // source extras the target lacks, removed
  try {
    for (size_t k = 1; k <= targetFiles.size(); ++k) {
      // The main file is moved last. With three files the order is 1, 2, 0; with one file it is
      // just 0.
      const size_t i = k % targetFiles.size();  // 1, 2, ..., then 0
      // Noted before the call, because a replace that reports failure may still have happened. The
      // put-back finds out by looking for the file under its target name.
      attempted.push_back(i);
      fs.ReplaceFile(targetFiles[i], TableFileName(source, targetExtensions[i]));
    }
    for (size_t i = 1; i < sourceFiles.size(); ++i) {
      // Such a file was part of the old source, and no target file took its place. If the source
      // has "a" and "b" extras and the target only "a", the file with "b" is deleted.
      if (HasExtension(targetExtensions, sourceExtensions[i])) continue;
      removed.push_back(i);
      fs.DeleteFile(sourceFiles[i]);
    }
    fs.SyncFolder(path_);
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    // Put back: a moved target file first regains its own name (so the
    // intent can still complete forward), then the backup takes the
    // source's name again.
    try {
      // The backup link still holds the data of a removed extra, so a new link restores its name.
      // The check passes over a deletion that did not take place.
      for (size_t i : removed)
        if (!fs.FileExists(sourceFiles[i])) fs.LinkFile(backupFiles[i], sourceFiles[i]);
      // Walks back from the newest attempt, so a replaced main file is the first to be restored.
      for (auto it = attempted.rbegin(); it != attempted.rend(); ++it) {
        const size_t i = *it;
        if (fs.FileExists(targetFiles[i])) continue;  // its replace never happened
        const std::string placed = TableFileName(source, targetExtensions[i]);
        // The target's data gets its own name back before the source name is overwritten, and the
        // folder is synced in between. Without that order a crash could leave the data without a
        // name.
        fs.LinkFile(placed, targetFiles[i]);
        fs.SyncFolder(path_);
        bool fromSource = false;
        for (size_t j = 0; j < sourceExtensions.size(); ++j) {
          if (!zkSameTextAscii(sourceExtensions[j], targetExtensions[i])) continue;
          // Moves the backup name onto the source name, which uses up that backup link. The later
          // removal of links passes over it.
          fs.ReplaceFile(backupFiles[j], sourceFiles[j]);
          fromSource = true;
        }
        // The source had no file with this extension, so the name exists only because of the swap
        // and is removed.
        if (!fromSource) fs.DeleteFile(placed);
      }
      fs.SyncFolder(path_);
      if (withIntent) {
        // The intent must be gone once the source is restored. The target's files have their
        // recorded names and identities again, so an intent left here would make the next first
        // open carry out the swap.
        fs.DeleteFile(intentFile);
        fs.SyncFolder(path_);
      }
    } catch (...) {
      // The intent stays: the folder's next first open completes the swap.
      (void)HandleCurrentException();
      // Returns without removing the backup or the target, because completing the swap from the
      // intent needs the target's files.
      return code;
    }
    removeBackupLinks();
    deleteTarget();
    return code;
  }

  // Step 5: clean-up; the swap has happened whatever fails here.
  if (withIntent) IgnoreFailure([&] { fs.DeleteFile(intentFile); });
  // Once the backup names are gone, the old source's data has no name left and the file system can
  // free it.
  for (const std::string& file : backupFiles) IgnoreFailure([&] { fs.DeleteFile(file); });
  IgnoreFailure([&] { fs.SyncFolder(path_); });
  // The steps above may have parked errors that were ignored; they must not stay behind next to a
  // result of 0.
  EzkBaseException::ClearParkedError();
  return 0;
}

TzkErrorCode TzkServerFolder::SwapByRenames(const std::string& source, const std::string& target,
                                            const std::string& backup,
                                            const std::vector<std::string>& sourceExtensions,
                                            const std::vector<std::string>& targetExtensions) {
  // The route without hard links: the source is renamed to the backup name, the target to the
  // source's name, and then the backup is deleted. Each table moves through renameAll, which
  // undoes a partial move before it throws.
  TzkFileSystem& fs = zkFileSystem();
  // Renames every file of a table; on failure the renamed ones go back.
  const auto renameAll = [&](const std::string& from, const std::string& to,
                             const std::vector<std::string>& extensions) {
    size_t done = 0;
    try {
      for (; done < extensions.size(); ++done)
        fs.RenameFile(TableFileName(from, extensions[done]), TableFileName(to, extensions[done]));
      fs.SyncFolder(path_);
    } catch (...) {
      // Only the files counted in done are renamed back, the last first. The original exception is
      // then thrown on, so the caller reports the first failure.
      for (size_t i = done; i-- > 0;)
        IgnoreFailure([&] { fs.RenameFile(TableFileName(to, extensions[i]), TableFileName(from, extensions[i])); });
      IgnoreFailure([&] { fs.SyncFolder(path_); });
      throw;
    }
  };
  const auto deleteAll = [&](const std::string& name, const std::vector<std::string>& extensions) noexcept {
    for (const std::string& extension : extensions)
      IgnoreFailure([&] { fs.DeleteFile(TableFileName(name, extension)); });
    IgnoreFailure([&] { fs.SyncFolder(path_); });
  };
  try {
    renameAll(source, backup, sourceExtensions);
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    // The source is back under its own name by now, and the target is dropped as in the other
    // failing paths of a swap.
    deleteAll(target, targetExtensions);
    return code;
  }
  try {
    renameAll(target, source, targetExtensions);
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    // The source returns from its backup name before the target is deleted; renameAll has already
    // given the target's files their own names back.
    IgnoreFailure([&] { renameAll(backup, source, sourceExtensions); });
    deleteAll(target, targetExtensions);
    return code;
  }
  deleteAll(backup, sourceExtensions);
  EzkBaseException::ClearParkedError();
  return 0;
}

int32_t TzkServerFolder::CompleteSwapIntent(const std::string& intentFile, bool perform) {
  // With perform false this only counts the steps still to do and changes nothing on disk. With
  // perform true it also carries them out and removes the intent.
  TzkFileSystem& fs = zkFileSystem();
  std::string text;
  {
    auto file = fs.Open(intentFile, {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false});
    const int64_t size = file->Size();
    // An empty file, or one of 1 MiB (1048576 bytes) or more, is not read. The text stays empty,
    // Parse refuses it, and it is handled as a torn intent.
    if (size > 0 && size < (int64_t{1} << 20)) {
      text.resize(static_cast<size_t>(size));
      file->ReadExactAt(text.data(), text.size(), 0);
    }
    file->Close();
  }
  TzkSwapIntent intent;
  int32_t steps = 0;
  // A torn intent was never synced whole, so no replace began: only the
  // file itself goes.
  if (intent.Parse(text)) {
    const auto sameFile = [&](const std::string& path, const TzkFileIdentity& identity) {
      const auto found = IdentityOf(fs, path);
      return found && *found == identity;
    };
    std::vector<std::string> targetExtensions;
    for (const auto& f : intent.TargetFiles) targetExtensions.push_back(f.Extension);
    // The same order as in the swap itself, extras first and the main file last.
    for (size_t k = 1; k <= intent.TargetFiles.size(); ++k) {
      const auto& f = intent.TargetFiles[k % intent.TargetFiles.size()];
      const std::string from = TableFileName(intent.Target, f.Extension);
      // A file no longer under its target name, or replaced there by another, needs no step. If a
      // crash came after one of three replaces, two steps remain.
      if (!sameFile(from, f.Identity)) continue;
      ++steps;
      if (perform) fs.ReplaceFile(from, TableFileName(intent.Source, f.Extension));
    }
    for (size_t i = 1; i < intent.SourceFiles.size(); ++i) {
      const auto& f = intent.SourceFiles[i];
      if (HasExtension(targetExtensions, f.Extension)) continue;
      const std::string file = TableFileName(intent.Source, f.Extension);
      // A file made later under the same name has another identity and is left alone.
      if (!sameFile(file, f.Identity)) continue;
      ++steps;
      if (perform) fs.DeleteFile(file);
    }
    if (perform) {
      // The moves must be durable before the backup names go, since until then those names are the
      // way back to the old data.
      fs.SyncFolder(path_);
      for (const auto& f : intent.SourceFiles) {
        const std::string file = TableFileName(intent.Backup, f.Extension);
        if (sameFile(file, f.Identity)) fs.DeleteFile(file);
      }
    }
  }
  if (perform) {
    // Removed last, and for a torn intent too. If an earlier step throws, the file is still there
    // and the next attempt goes on from where this one stopped.
    fs.DeleteFile(intentFile);
    fs.SyncFolder(path_);
  }
  return steps;
}

namespace {

// A name that consists of the suffix alone has no table in front of it and is skipped.
std::vector<std::string> IntentFiles(const std::string& folder) {
  std::vector<std::string> files;
  for (const TzkFolderEntry& entry : zkFileSystem().ListFolder(folder))
    if (entry.Type == TzkEntryType::File && EndsWithText(entry.Name, zkSwapIntentSuffix) &&
        entry.Name.size() > zkSwapIntentSuffix.size())
      files.push_back(zkJoinPath(folder, entry.Name));
  return files;
}

}  // namespace

void TzkServerFolder::CompletePendingSwaps() {
  if (inMemory_) return;
  // The list is complete before the first swap is touched, so the renames do not disturb the
  // listing. A failure is passed on and makes LinkDatabase refuse the database.
  for (const std::string& file : IntentFiles(path_)) (void)CompleteSwapIntent(file, true);
}

bool TzkServerFolder::HasPendingSwaps() {
  if (inMemory_) return false;
  for (const std::string& file : IntentFiles(path_))
    if (CompleteSwapIntent(file, false) > 0) return true;
  return false;
}

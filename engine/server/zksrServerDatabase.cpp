/*
 * Carries out table and statement requests on one open folder, choosing between two homes for a
 * table: the folder itself and a mapper of database-local tables. Public operations pass a name
 * check and a step to the server call wrappers; the Internal methods do the work, many of them
 * inside extender notifications. A name is looked up in the mapper first and goes to the folder if
 * it is not there. Steps that touch the mapper take the folder's table lock before the mapper's
 * padlock, and this order must be kept. Finished result tables can be parked here for reuse, under
 * a separate lock.
 */
#include "zksrServerDatabase.h"

#include <cstddef>
#include <vector>

#include "zkllTableName.h"
#include "zkllDeadline.h"
#include "zkllUtils.h"
#include "zksdAbstractCursor.h"
#include "zksrBlobLinkHandler.h"
#include "zksdDataDictionary.h"
#include "zksrServerCursor.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerRootTable.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTransContext.h"
#include "zksrServerTransaction.h"
#include "zksrSqlEngineBase.h"

namespace {

// ParkError hands back the code it is given, so a caller can record the error and leave with one
// return statement.
TzkErrorCode ReadOnly() { return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {}); }
TzkErrorCode InUse() { return EzkBaseException::ParkError(zkErrTableOpen, {}); }

// Share mode 0: the cursor keeps the table to itself.
constexpr uint8_t kShareExclusive = 0;

// The root name of a name path and what follows its first ":".
std::pair<std::string_view, std::string_view> SplitNamePath(std::string_view path) {
  // "orders:lines:x" gives "orders" and "lines:x"; "orders" and "orders:" both give an empty
  // second part, which InternalTableExists takes as a plain root table. Both views point into the
  // caller's text, so that text must outlive them.
  const size_t colon = path.find(':');
  if (colon == std::string_view::npos) return {path, {}};
  return {path.substr(0, colon), path.substr(colon + 1)};
}

// A root table's own dictionary base name (the dictionary is read-only
// while the table is open).
void SetDictionaryBaseName(TzkServerRootTable& table, std::string_view name) {
  TzkServerDataDict& dictionary = table.Dictionary();
  // The earlier state is remembered so that a dictionary that was writable before the call is
  // still writable after it.
  const bool readOnly = dictionary.IsReadOnly();
  dictionary.MakeWritable();
  dictionary.SetBaseName(name);
  if (readOnly) dictionary.MakeReadOnly();
}

}  // namespace

// ---- Table mapper ------------------------------------------------------------------------------

TzkTableMapper::TzkTableMapper(TzkServerFolder& folder) : folder_(folder) {}

// Deletes the local tables that are still mapped. The mapper is shared between databases, so this
// runs when the last of them lets go of it.
TzkTableMapper::~TzkTableMapper() {
  // Folder table lock before the padlock (the tables leave the folder's
  // list as they go).
  TzkPadlockGuard tables(folder_.TableLock());
  TzkPadlockGuard guard(padlock_);
  while (!mappings_.empty()) {
    const auto last = std::prev(mappings_.end());
    TzkServerRootTable* table = last->second;
    // The entry goes before its table is deleted, so the map holds no pointer to a deleted table
    // while the table closes.
    mappings_.erase(last);
    delete table;  // a close failure is reported by the table itself
  }
}

// Returns with the padlock still held. The caller must pair this with UnlockMappings on every way
// out, exceptions included, as no guard object releases it.
TzkTableMapper::TMappings& TzkTableMapper::LockMappings() {
  padlock_.Lock();
  return mappings_;
}

void TzkTableMapper::UnlockMappings() { padlock_.Unlock(); }

bool TzkTableMapper::IsMapped(std::string_view name) {
  TzkPadlockGuard guard(padlock_);
  // The answer holds only while the padlock does. A caller that wants to act on it needs the
  // padlock itself for the look-up and the action together.
  return mappings_.find(name) != mappings_.end();
}

// ---- Database ----------------------------------------------------------------------------------

TzkServerDatabase::TzkServerDatabase(TzkServerSession& session, std::string_view aliasName, uint32_t timeout,
                                     TzkAbstractTransContext* context, TzkServerFolder& folder, uint8_t openMode,
                                     uint8_t shareMode, std::shared_ptr<TzkTableMapper> mapper)
    : TzkAbstractDatabase(&session, timeout, context),
      mapper_(mapper ? std::move(mapper) : std::make_shared<TzkTableMapper>(folder)),
      folder_(&folder),
      aliasName_(aliasName),
      openMode_(openMode == 1 ? zkOpenReadWrite : openMode),
      shareMode_(shareMode) {
  // The transaction number at opening is the first baseline for InternalGetChangedTables: tables
  // whose header number is above it count as changed.
  if (TzkBufferManager* manager = session.Engine().BufferManager())
    lastSeenTransaction_ = manager->GetTransactionNumber();
  // Created before the database is linked, because linking can already start work in the folder.
  blobLinkHandler_ = std::make_unique<TzkBlobLinkHandler>(*this);
  folder.LinkDatabase(*this, aliasName_);  // may complete swaps and run the journal recovery
  linked_ = true;
}

TzkServerDatabase::~TzkServerDatabase() {
  // Cursors and statements went first (the abstract database's Close runs
  // before the destructors); the tables they parked go now, and no cursor
  // parks one afterwards. The link cursors go next: they are cursors of
  // this database. The database-local tables go with the last database
  // that shares the mapper, then the folder may close.
  std::vector<TParkedTable> parked;
  {
    TzkPadlockGuard guard(parkLock_);
    // The flag is set under the same lock as the swap. A concurrent ParkResultTable either got its
    // entry in before the swap, and it is freed below, or it sees the flag and refuses.
    parkClosed_ = true;
    parked.swap(parked_);
  }
  // Freed with parkLock_ released: FreeParkedTable takes the folder's table lock, and
  // ParkResultTable takes that lock before parkLock_. Holding parkLock_ here would reverse the
  // order and could deadlock.
  for (const TParkedTable& entry : parked) FreeParkedTable(*entry.Table, entry.Cursor);
  blobLinkHandler_.reset();
  mapper_.reset();
  // Comes last because the steps above still use the folder, the mapper's destructor by taking its
  // table lock.
  if (linked_) folder_->UnlinkDatabase(*this);
}

// ---- Parked result tables ----------------------------------------------------------------------

bool TzkServerDatabase::ParkResultTable(TzkServerRootTable& table, TzkServerTableCursor* cursor) noexcept {
  // On true the database has taken over the table, its one use count and the cursor, if there is
  // one. On false nothing has changed hands and the caller must still dispose of them.
  TParkedTable oldest{nullptr, nullptr};
  {
    // Every other user of the table's use count (closing walks of the
    // folder, deletes by name) holds the folder's table lock.
    TzkPadlockGuard tables(folder_->TableLock());
    // The single use is the caller's own. A second use or a listed cursor means that someone else
    // still works with the table, so it can't be set aside.
    if (table.UseCount() != 1 || table.CursorCount() != 0) return false;
    {
      TzkPadlockGuard guard(parkLock_);
      if (parkClosed_) return false;
      // Growing the list can throw, and an exception leaving this noexcept function would end the
      // process. Failing to park is harmless, since the caller then keeps the table.
      try {
        parked_.push_back({&table, cursor});
      } catch (...) {
        return false;
      }
      // New entries go to the back, so the front one has been parked longest. It is only picked
      // out here and is freed further down, once both locks are released.
      if (parked_.size() > kParkedTables) {
        oldest = parked_.front();
        parked_.erase(parked_.begin());
      }
    }
    // Still under the table lock, so a walk of the folder's tables sees the table either listed or
    // gone. RejoinFolderList in FreeParkedTable is the counterpart.
    table.LeaveFolderList();
  }
  if (oldest.Table) FreeParkedTable(*oldest.Table, oldest.Cursor);
  return true;
}

// Hands over a parked table that suits the layout, together with its use count and the cursor
// parked with it. A null result means that none fits; the cursor can be null even when a table is
// returned.
TzkServerRootTable* TzkServerDatabase::TakeParkedResultTable(std::string_view layout,
                                                             TzkServerTableCursor*& cursor) noexcept {
  cursor = nullptr;
  TzkPadlockGuard guard(parkLock_);
  // Searches from the most recently parked entry back. The test comes before the decrement, so the
  // unsigned index can't wrap inside the loop: with three entries it visits 2, 1 and 0, and with
  // none it stops at once.
  for (size_t i = parked_.size(); i-- > 0;) {
    const TParkedTable entry = parked_[i];
    if (!entry.Table->ParkedFor(layout)) continue;
    // Removing the entry under the lock is what makes the hand-over exclusive; a second thread
    // asking for the same layout can't find it again.
    parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
    cursor = entry.Cursor;
    return entry.Table;
  }
  return nullptr;
}

size_t TzkServerDatabase::ParkedTableCount() noexcept {
  TzkPadlockGuard guard(parkLock_);
  return parked_.size();
}

// Gives back the use count that parking took over and deletes the table if nothing else needs it.
// Being noexcept, it turns exceptions into codes and drops them.
void TzkServerDatabase::FreeParkedTable(TzkServerRootTable& table, TzkServerTableCursor* cursor) noexcept {
  // The cursor goes first: it still names the table (its index path, its
  // lock container), which may go below.
  if (cursor) cursor->FreeParkedWithTable();
  try {
    TzkPadlockGuard tables(table.Folder()->TableLock());
    bool canClose = false;
    try {
      // The parked use is still counted at this point, which is why 1 is passed as the expected
      // count. If the check throws, canClose stays false and the table is kept.
      canClose = table.CanClose(true, false, 1);
    } catch (...) {
      static_cast<void>(HandleCurrentException());
    }
    // Done whether or not the check succeeded, otherwise the table would stay in use with no one
    // left to release it.
    table.DecUse();
    if (canClose && table.UseCount() == 0) {
      delete &table;
      return;
    }
    // The table outlives its parking, so the folder must be able to find it again and close it
    // later.
    table.RejoinFolderList();
  } catch (...) {
    static_cast<void>(HandleCurrentException());
  }
}

TzkErrorCode TzkServerDatabase::GetPath(std::string& path) {
  path = folder_->Path();
  return 0;
}

// ---- Properties --------------------------------------------------------------------------------

TzkErrorCode TzkServerDatabase::GetParentProperty(std::string_view name, std::string& value) {
  // The folder's answer is final, success or error, unless it says that the property was not
  // found. Only then is the inherited look-up tried.
  const TzkErrorCode code = folder_->GetProperty(name, value);
  if (code != zkErrObjectNotFound) return code;
  return TzkAbstractDatabase::GetParentProperty(name, value);
}

TzkErrorCode TzkServerDatabase::ListParent(TStringList& list) {
  // The folder's own entries go in first and the inherited ones are merged into them. An error in
  // either listing ends the call.
  if (const TzkErrorCode code = folder_->ListOwn(list)) return code;
  TStringList inherited;
  if (const TzkErrorCode code = TzkAbstractDatabase::ListParent(inherited)) return code;
  return Merge(list, inherited);
}

// ---- Helpers -----------------------------------------------------------------------------------

TStringList TzkServerDatabase::MakePasswordList(std::string_view password) const {
  // A password given with the call is used alone; the session's list takes part only when the
  // given one is empty. Without a server session the list stays empty.
  TStringList list;
  if (!password.empty()) {
    list.Add(std::string(password));
  } else if (const auto* session = dynamic_cast<const TzkServerSession*>(GetSession())) {
    list.Assign(session->Passwords());
  }
  return list;
}

// Only the disk kind is open to refinement by name or folder; a different kind asked for is kept
// as it is.
uint8_t TzkServerDatabase::RefineTableKind(std::string_view name, int32_t kind) const {
  if (kind != zkTableKindDisk) return static_cast<uint8_t>(kind);
  // Tested before the double hash rule, so in an in-memory folder even a double hash name gives a
  // memory table. That table belongs to the folder and not to the mapper.
  if (folder_->IsInMemory() || zkIsInMemoryTableName(name)) return zkTableKindMemory;
  if (zkIsDoubleHashName(name)) return zkTableKindDatabaseTemp;
  return zkTableKindDisk;
}

// On true the table has been deleted and its map entry dangles: the caller must erase or overwrite
// the entry before releasing the padlock. On false the table is still there and still mapped.
// Callers hold the folder's table lock and the padlock.
bool TzkServerDatabase::ReleaseMappedTable(TzkServerRootTable* table) {
  // A temporary use of our own holds the table during the check, matched by the 1 passed to
  // CanClose. It is given back on the exception path too, or the table could not be released
  // later.
  table->IncUse();
  bool canClose;
  try {
    canClose = table->CanClose(true, true, 1);
  } catch (...) {
    table->DecUse();
    throw;
  }
  table->DecUse();
  // Both tests are needed: CanClose may agree while a use other than the one just returned is
  // still counted.
  if (!canClose || table->UseCount() != 0) return false;
  delete table;  // a close failure is reported by the table itself
  return true;
}

// ---- Internal table operations -----------------------------------------------------------------

TzkErrorCode TzkServerDatabase::InternalCreateTable(bool overwrite, std::string_view name, int32_t kind,
                                                    TzkDataDictionary* dictionary, std::string_view password) {
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  if (!dictionary) return EzkBaseException::ParkError(zkErrInvalidParameter, {});
  // Refined before the notification, because extenders receive the address of this variable. The
  // step reads it by reference, so a kind written there before the step runs is the one that gets
  // created.
  uint8_t refined = RefineTableKind(name, kind);
  const TzkNotifyArg args[] = {TzkNotifyArg::Bool(overwrite), TzkNotifyArg::Str(name), TzkNotifyArg::Ptr(dictionary),
                               TzkNotifyArg::Ptr(&refined)};
  // The number after the action is the index of the last argument, not their count: 3 for the four
  // here, 0 where an operation passes a single one.
  return zkRunNotified(this, nullptr, zkeaCreateTable, 3, args, [&]() -> TzkErrorCode {
    TzkPadlockGuard tables(folder_->TableLock());
    TzkPadlockGuard guard(mapper_->Padlock());
    TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
    const auto mapped = mappings.find(name);
    if (mapped != mappings.end() && !overwrite) return EzkBaseException::ParkError(zkErrTableExists, {});
    if (refined == zkTableKindDatabaseTemp) {
      // The folder creates the table without a name. Its name exists only as the mapper key and as
      // the dictionary's base name, which is set before the table is mapped.
      TzkServerRootTable* table = nullptr;
      if (const TzkErrorCode code =
              folder_->CreateRootTable({}, password, table, zkTableKindDatabaseTemp, dictionary, 0))
        return code;
      try {
        SetDictionaryBaseName(*table, name);
        if (mapped == mappings.end()) {
          mappings.emplace(std::string(name), table);
        } else {
          // The replacement already exists at this point, so if the old table is in use the new
          // one is thrown away and the old mapping stays as it was.
          if (!ReleaseMappedTable(mapped->second)) {
            delete table;
            return InUse();
          }
          mapped->second = table;
        }
      } catch (...) {
        delete table;
        throw;
      }
      return 0;
    }
    // Look-ups try the mapper first, so a local table left under this name would hide the one that
    // the folder is about to create.
    if (mapped != mappings.end()) {
      if (!ReleaseMappedTable(mapped->second)) return InUse();
      mappings.erase(mapped);
    }
    return folder_->CreateTable(overwrite, name, refined, dictionary, 0, password);
  });
}

TzkErrorCode TzkServerDatabase::InternalDeleteTable(std::string_view name, std::string_view password) {
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name)};
  return zkRunNotified(this, nullptr, zkeaDeleteTable, 0, args, [&]() -> TzkErrorCode {
    const TStringList passwords = MakePasswordList(password);
    TzkPadlockGuard tables(folder_->TableLock());
    TzkPadlockGuard guard(mapper_->Padlock());
    TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
    const auto mapped = mappings.find(name);
    if (mapped == mappings.end()) return folder_->DeleteTable(name, passwords, 0);
    // The folder checks passwords for its own tables; for a mapped one this call takes that place
    // and must come before the table is released.
    if (const TzkErrorCode code = mapped->second->SetPasswords(passwords)) return code;
    if (!ReleaseMappedTable(mapped->second)) return InUse();
    mappings.erase(mapped);
    return 0;
  });
}

// Puts the target's table under the source name and drops the source's old table. With "a" mapped
// to T1 and "b" to T2, swapping "a" with "b" deletes T1, maps "a" to T2 and leaves no "b".
TzkErrorCode TzkServerDatabase::InternalSwapTable(std::string_view source, std::string_view target,
                                                  std::string_view password) {
  const TStringList passwords = MakePasswordList(password);
  TzkPadlockGuard tables(folder_->TableLock());
  TzkPadlockGuard guard(mapper_->Padlock());
  TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
  const auto from = mappings.find(source);
  if (from == mappings.end()) return folder_->SwapTable(source, target, passwords);
  const auto to = mappings.find(target);
  if (to == mappings.end()) return EzkBaseException::ParkError(zkErrTableNotFound, {});
  if (const TzkErrorCode code = from->second->SetPasswords(passwords)) return code;
  // The pointer is kept before anything is released, as its own entry is about to be removed.
  TzkServerRootTable* fresh = to->second;
  if (!ReleaseMappedTable(from->second)) return InUse();
  // The old table is gone: the entry takes the fresh one at once.
  from->second = fresh;
  // Only the entry is removed; its table now lives under the source name. Leaving both entries
  // would have the mapper's destructor delete the table twice.
  mappings.erase(to);
  SetDictionaryBaseName(*fresh, source);
  return 0;
}

// A local table is emptied by building a new one from its dictionary and swapping it in, so
// pointers to the old table don't survive the call.
TzkErrorCode TzkServerDatabase::InternalEmptyTable(std::string_view name, std::string_view password) {
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name)};
  return zkRunNotified(this, nullptr, zkeaEmptyTable, 0, args, [&]() -> TzkErrorCode {
    const TStringList passwords = MakePasswordList(password);
    TzkPadlockGuard tables(folder_->TableLock());
    TzkPadlockGuard guard(mapper_->Padlock());
    TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
    const auto mapped = mappings.find(name);
    if (mapped == mappings.end()) return folder_->EmptyTable(name, passwords, 0);
    TzkServerRootTable* old = mapped->second;
    if (const TzkErrorCode code = old->SetPasswords(passwords)) return code;
    // The same check as in ReleaseMappedTable, written out because the old table must not be
    // deleted yet: its dictionary and password are still needed, and creating the new table may
    // fail.
    old->IncUse();
    bool canClose = false;
    try {
      canClose = old->CanClose(true, true, 1);
    } catch (...) {
      old->DecUse();
      throw;
    }
    old->DecUse();
    if (!canClose || old->UseCount() != 0) return InUse();
    // What the fresh table needs is taken before the old one goes.
    const uint8_t openFlag = old->OpenFlag();
    const uint8_t kind = old->Kind();
    const std::string tablePassword = old->GetPassword();
    TzkDataDictionary dictionary;
    // A separate copy, so that the new table is not built on a dictionary that goes away with the
    // old one.
    dictionary.Assign(&old->Dictionary());
    TzkServerRootTable* fresh = nullptr;
    if (const TzkErrorCode code = folder_->CreateRootTable({}, tablePassword, fresh, kind, &dictionary, openFlag))
      return code;
    try {
      SetDictionaryBaseName(*fresh, name);
    } catch (...) {
      delete fresh;
      throw;
    }
    // The map is switched over before the old table is deleted, so the entry points to a live
    // table throughout.
    mapped->second = fresh;
    delete old;
    return 0;
  });
}

TzkErrorCode TzkServerDatabase::InternalRenameTable(std::string_view name, std::string_view newName,
                                                    std::string_view password) {
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  const TStringList passwords = MakePasswordList(password);
  TzkPadlockGuard tables(folder_->TableLock());
  TzkPadlockGuard guard(mapper_->Padlock());
  TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
  const auto mapped = mappings.find(name);
  if (mapped != mappings.end()) {
    // A database-local table is renamed in the mapper; no extender is told.
    if (mappings.find(newName) != mappings.end() || folder_->TableExists(newName) == 0)
      return EzkBaseException::ParkError(zkErrTableExists, {});
    // Reaching this line means that the new name is free, which the folder reports through a
    // failure code. An error parked by that look-up must not outlive a successful rename.
    EzkBaseException::ClearParkedError();
    TzkServerRootTable* table = mapped->second;
    if (const TzkErrorCode code = table->SetPasswords(passwords)) return code;
    SetDictionaryBaseName(*table, newName);
    // The new entry is added before the old one goes. If the insertion throws, the table is still
    // mapped and the mapper still deletes it in the end.
    mappings.emplace(std::string(newName), table);
    mappings.erase(mapped);
    return 0;
  }
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Str(newName)};
  return zkRunNotified(this, nullptr, zkeaRenameTable, 1, args,
                       [&]() -> TzkErrorCode { return folder_->RenameTable(name, newName, 0, passwords); });
}

TzkErrorCode TzkServerDatabase::InternalTableExists(std::string_view namePath, std::string_view password,
                                                    uint8_t openFlag) {
  // Only the root name can be found in the mapper or the folder. The whole path is passed on
  // later, when a child table has to be resolved.
  const auto [root, children] = SplitNamePath(namePath);
  TzkPadlockGuard tables(folder_->TableLock());
  TzkPadlockGuard guard(mapper_->Padlock());
  TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
  const auto mapped = mappings.find(root);
  if (mapped == mappings.end() && folder_->TableExists(root) != 0)
    return EzkBaseException::ParkError(zkErrObjectNotFound, {});
  // The folder may have been asked about the root and its TableExists returns 0 for a table that
  // is there, so from here on an earlier error has no meaning.
  EzkBaseException::ClearParkedError();
  if (children.empty()) return 0;
  // A child path: the table decides. A disk table opened for the look-up
  // goes again when the engine closes inactive tables.
  const bool wasOpen = mapped != mappings.end() || folder_->FindTable(root) != nullptr;
  TzkServerBaseTable* table = nullptr;
  TzkErrorCode code = InternalGetRootTable(table, namePath, openFlag, password);
  // Closes what the look-up itself opened. A table that was open or mapped before is left alone,
  // since others may rely on it.
  if (table && !wasOpen) {
    TzkServerRootTable& opened = table->Root();
    auto* engine = dynamic_cast<TzkServerEngine*>(opened.GetServerEngine());
    if (engine && engine->HasOption(seoCloseInactiveTables)) {
      try {
        // No use was taken on the table here, hence the count of 0, unlike the checks that hold
        // one use and pass 1.
        if (opened.CanClose(false, false, 0)) delete &opened;
      } catch (...) {
        // Failing to close the table doesn't change whether the path exists, so the error is
        // dropped and the code found above is returned.
        static_cast<void>(HandleCurrentException());
      }
    }
  }
  // A missing child is reported with the same code as a missing root, so callers need to test for
  // one code only.
  if (code == zkErrTableNotFound) return EzkBaseException::ParkError(zkErrObjectNotFound, {});
  return code;
}

TzkErrorCode TzkServerDatabase::InternalGetDictionary(std::string_view name, std::string_view password,
                                                      TzkDataDictionary& dictionary) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Ptr(&dictionary)};
  return zkRunNotified(this, nullptr, zkeaGetDictionary, 1, args, [&]() -> TzkErrorCode {
    const TStringList passwords = MakePasswordList(password);
    TzkPadlockGuard tables(folder_->TableLock());
    TzkPadlockGuard guard(mapper_->Padlock());
    TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
    const auto mapped = mappings.find(name);
    if (mapped == mappings.end()) return folder_->GetTableDictionary(name, passwords, nullptr, dictionary, 0);
    if (const TzkErrorCode code = mapped->second->SetPasswords(passwords)) return code;
    // The caller gets a copy of the local table's dictionary and so doesn't depend on the table
    // staying open once the locks are released.
    dictionary.Assign(&mapped->second->Dictionary());
    return 0;
  });
}

TzkErrorCode TzkServerDatabase::InternalGetTableNames(TStringList& list) {
  list.Clear();
  const TzkNotifyArg args[] = {TzkNotifyArg::Ptr(&list)};
  return zkRunNotified(this, nullptr, zkeaGetTableNames, 0, args, [&]() -> TzkErrorCode {
    TStringList names;
    // Sorted and without duplicates, so a name known to both the folder and the mapper is listed
    // once.
    names.SetSorted(true);
    names.SetDuplicates(dupIgnore);
    TzkPadlockGuard tables(folder_->TableLock());
    if (const TzkErrorCode code = folder_->GetTableNames(names)) return code;
    TzkPadlockGuard guard(mapper_->Padlock());
    for (const auto& entry : mapper_->GetMappings()) names.Add(entry.first);
    // The result is filled in one go after both sources were read. If the folder fails, the step
    // leaves without having added a partial list.
    list.Assign(names);
    return 0;
  });
}

TzkErrorCode TzkServerDatabase::InternalGetChangedTables(TStringList& list) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Ptr(&list)};
  int64_t now = 0;
  const TzkErrorCode code = zkRunNotified(this, nullptr, zkeaGetChangedTables, 0, args, [&]() -> TzkErrorCode {
    TzkServerTransaction* transaction = nullptr;
    // Without a server transaction context the cast gives null and the work counts as being
    // outside a transaction.
    if (auto* context = dynamic_cast<TzkServerTransContext*>(GetTransContext())) transaction = context->Transaction();
    // Taken before the cursors are walked, so a change made meanwhile is reported next time
    // instead of being lost. Inside transaction 42 the mark becomes 41, so a header stamped 42 is
    // still above it at the next call.
    now = transaction ? transaction->Number() - 1 : folder_->BufferManager().GetTransactionNumber();
    TStringList seen;
    seen.SetSorted(true);
    seen.SetDuplicates(dupIgnore);
    for (TzkAbstractServerObject* object : Cursors().Snapshot()) {
      auto* cursor = dynamic_cast<TzkServerTableCursor*>(object);
      // A parked result cursor stays listed out of use: not an open cursor.
      if (!cursor || cursor->IsOutOfUse()) continue;
      std::string name;
      if (const TzkErrorCode nameCode = cursor->GetTableName(name)) return nameCode;
      int index = 0;
      // Several cursors may be open on one table; the first one settles it and the others are
      // skipped.
      if (seen.Find(name, index)) continue;
      seen.Add(name);
      if (cursor->Table().Root().GetHeaderLSN(transaction) > lastSeenTransaction_) list.Add(name);
    }
    return 0;
  });
  // The mark moves only on success. After a failed call the next one compares with the old mark
  // again and so reports the same changes.
  if (code == 0) lastSeenTransaction_ = now;
  return code;
}

TzkErrorCode TzkServerDatabase::InternalAllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                                       uint32_t timeout) {
  statement.reset();
  TzkBaseSqlEngine* sql = folder_->Engine().SqlEngine();
  // The SQL engine is optional. Without one, statements are refused here, and InternalExecDirect
  // fails with its stage still at zkesNone.
  if (!sql) return EzkBaseException::ParkError(zkErrNotSupported, "An SQL Engine is required");
  try {
    // The statement is dropped if creation fails or throws, so a caller that finds a pointer can
    // rely on success.
    const TzkErrorCode code = sql->CreateStatement(this, statement, timeout);
    if (code != 0) statement.reset();
    return code;
  } catch (...) {
    statement.reset();
    throw;
  }
}

// Runs one SQL text from start to end on a statement that lives only for this call. The stage
// tells the caller how far it came: zkesNone if no statement could be allocated, then
// zkesAllocated, then whatever RunSteps reports.
TzkErrorCode TzkServerDatabase::InternalExecDirect(uint32_t timeout, int32_t language, int32_t& stage,
                                                   TStream* getParamsReply, TStream* execReply, uint8_t openMode,
                                                   TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                   TStream* setParamsReply, TzkSqlParamList* params,
                                                   TStream* prepareReply, std::string_view sqlText) {
  stage = zkesNone;
  cursor.reset();
  // The statement's own time-out setting keeps the deadline set by the
  // public operation; its operations re-enter the owner lock this thread
  // holds.
  TzkTimeoutNesting nesting;
  TzkServerObjectPtr<TzkAbstractStatement> statement;
  // RunSteps takes the parameter list by reference, so a call without one gets this empty list.
  TzkSqlParamList none;
  TzkSqlParamList& list = params ? *params : none;
  TzkErrorCode code = 0;
  try {
    code = InternalAllocStatement(statement, timeout);
    if (code == 0) {
      stage = zkesAllocated;
      // Known before the text is parsed: a statement run once keeps
      // nothing for a next run, from its tree's memory to its result.
      statement->SetExecutedOnce();
      code = statement->RunSteps(language, sqlText, prepareReply, list, setParamsReply, cursor, openMode, execReply,
                                 getParamsReply, stage);
    }
  } catch (...) {
    // Turned into a code here so that the clean-up below runs after exceptions as well as after
    // plain failures.
    code = HandleCurrentException();
  }
  // A failing step may come after the cursor was opened, and a caller that gets an error must not
  // also receive a cursor.
  if (code != 0) cursor.reset();
  // The statement goes on success too, so a returned cursor has to be able to live without it.
  statement.reset();
  return code;
}

// Calls back for the tables in name order until a callback returns true, and returns that last
// answer, false when there are no tables. Failures leave as engine exceptions, not as codes.
bool TzkServerDatabase::ForEachTableDictionary(TzkTableDictionaryCallback callback, void* data, void* owner) {
  // Both locks are held for the whole walk and the helpers below take them again on this thread,
  // so they must stay re-entrant. Callbacks run under them as well.
  TzkPadlockGuard tables(folder_->TableLock());
  TzkPadlockGuard guard(mapper_->Padlock());
  TStringList names;
  if (const TzkErrorCode code = InternalGetTableNames(names)) folder_->Engine().RaiseEngineException(code);
  bool result = false;
  for (const std::string& name : names) {
    TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
    if (const auto mapped = mappings.find(name); mapped != mappings.end()) {
      // A local table hands out its live dictionary, whereas a folder table is represented by a
      // copy that ends with this loop pass. A callback must therefore not keep the reference.
      result = callback(owner, mapped->second->Dictionary(), data);
    } else {
      TzkDataDictionary dictionary;
      if (const TzkErrorCode code = InternalGetDictionary(name, {}, dictionary))
        folder_->Engine().RaiseEngineException(code);
      result = callback(owner, dictionary, data);
    }
    if (result) break;
  }
  return result;
}

// ---- Public operations ---------------------------------------------------------------------------

TzkErrorCode TzkServerDatabase::CreateTable(bool overwrite, std::string_view name, bool allowReservedName,
                                            int32_t tableKind, TzkDataDictionary* dictionary,
                                            std::string_view password) {
  return zkServerCallGuarded(
      *this,
      [&]() -> TzkErrorCode {
        if (const TzkErrorCode code = zkCheckTableNamePart(name, false, allowReservedName)) return code;
        // Tested here as well as in InternalCreateTable, because the next line already uses the
        // dictionary.
        if (!dictionary) return EzkBaseException::ParkError(zkErrInvalidParameter, {});
        dictionary->CheckDictionary(true);
        return 0;
      },
      [&] { return InternalCreateTable(overwrite, name, tableKind, dictionary, password); });
}

TzkErrorCode TzkServerDatabase::DeleteTable(std::string_view name, std::string_view password) {
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&] { return InternalDeleteTable(name, password); });
}

TzkErrorCode TzkServerDatabase::EmptyTable(std::string_view name, std::string_view password) {
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&] { return InternalEmptyTable(name, password); });
}

TzkErrorCode TzkServerDatabase::RenameTable(std::string_view name, std::string_view newName,
                                            std::string_view password) {
  return zkServerCallGuarded(
      *this,
      [&]() -> TzkErrorCode {
        if (const TzkErrorCode code = zkCheckTableNamePart(name, true, false)) return code;
        return zkCheckTableNamePart(newName, false, false);
      },
      [&] { return InternalRenameTable(name, newName, password); });
}

TzkErrorCode TzkServerDatabase::TableExists(std::string_view name, std::string_view password,
                                            bool allowReservedName, bool& exists) {
  // Set first so that an empty name, a rejected name and an error leave the caller with false.
  exists = false;
  if (name.empty()) return 0;
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableName(name, true, allowReservedName); },
      [&]() -> TzkErrorCode {
        const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Ptr(&exists)};
        return zkRunNotified(this, nullptr, zkeaTableExists, 1, args, [&]() -> TzkErrorCode {
          const TzkErrorCode code = InternalTableExists(name, password, 0);
          // A missing table is an answer and not an error. For "orders:lines" with no such child,
          // zkErrTableNotFound becomes zkErrObjectNotFound in InternalTableExists and ends here as
          // code 0 with exists still false. Other errors are passed on.
          if (code == zkErrObjectNotFound) {
            EzkBaseException::ClearParkedError();
            return 0;
          }
          exists = code == 0;
          return code;
        });
      });
}

TzkErrorCode TzkServerDatabase::GetDictionary(std::string_view name, std::string_view password,
                                              TzkDataDictionary& dictionary) {
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&] { return InternalGetDictionary(name, password, dictionary); });
}

TzkErrorCode TzkServerDatabase::GetTableNames(TStringList& list) {
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    const TzkErrorCode code = InternalGetTableNames(list);
    // Names that are no valid table names ("$" names among them) never
    // reach the caller, whatever the result.
    for (int i = list.Count() - 1; i >= 0; --i)
      if (zkCheckTableNamePart(list[i], false, false) != 0) list.Delete(i);
    // Rejected names may have parked errors during the filtering, and these must not be taken for
    // the result of a successful call.
    if (code == 0) EzkBaseException::ClearParkedError();
    return code;
  });
}

TzkErrorCode TzkServerDatabase::GetChangedTables(TStringList& list) {
  return zkServerCall(*this, [&] { return InternalGetChangedTables(list); });
}

TzkErrorCode TzkServerDatabase::AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                               uint32_t timeout) {
  statement.reset();
  return zkServerCall(*this, [&] { return InternalAllocStatement(statement, timeout); });
}

TzkErrorCode TzkServerDatabase::ExecDirect(uint32_t timeout, int32_t language, int32_t& stage,
                                           TStream* getParamsReply, TStream* execReply, uint8_t openMode,
                                           TzkServerObjectPtr<TzkAbstractCursor>& cursor, TStream* setParamsReply,
                                           TzkSqlParamList* params, TStream* prepareReply, std::string_view sqlText) {
  // Also reset in InternalExecDirect, but these values must be right even when the call wrapper
  // fails before reaching the step.
  stage = zkesNone;
  cursor.reset();
  return zkServerCall(
      *this,
      [&] {
        return InternalExecDirect(timeout, language, stage, getParamsReply, execReply, openMode, cursor,
                                  setParamsReply, params, prepareReply, sqlText);
      },
      zkCallFull, timeout);
}

TzkErrorCode TzkServerDatabase::GetFreeSpaceKB(int64_t& space) {
  space = 0;
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    // A negative size signals failure. Otherwise the division rounds down: 2047 bytes give 1 and
    // 1023 give 0, so 0 with a zero code means less than one kilobyte.
    const int64_t bytes = zkFileSystem().FreeSpace(folder_->Path());
    if (bytes < 0) return EzkBaseException::ParkError(zkErrOSError, {});
    space = bytes / 1024;
    return 0;
  });
}

// The maintenance operations (PackTable, CopyTable, RebuildIndex,
// RestructureTable, RecoverTable) are in zksrServerDatabaseMaintenance.cpp.

// The operations below work through a table cursor of their own, freed
// before they return.

// An index change: the before-notifications to the folder, then to the
// database (a veto ends it); the step on an exclusive writable cursor; on
// success the database's after-notification, the cursor freed, then the
// folder's.
template <class Step>
TzkErrorCode TzkServerDatabase::RunThroughExclusiveCursor(int32_t action, const TzkNotifyArg (&args)[3],
                                                          std::string_view name, std::string_view password,
                                                          Step&& step) {
  // The folder's extenders are asked before the database's own. A non-zero answer is returned as
  // the result, before the table is opened.
  for (TzkExtendableServerObject* object : {static_cast<TzkExtendableServerObject*>(folder_),
                                            static_cast<TzkExtendableServerObject*>(this)})
    if (const TzkErrorCode veto = object->NotifyExtenders(action, true, 2, args)) return veto;
  {
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    if (const TzkErrorCode code =
            InternalOpenCursor(cursor, name, GetTimeout(), false, kShareExclusive, zkOpenReadWrite, 0, password))
      return code;
    // A failed step skips the after-notifications, so extenders hear of a finished index change
    // only if there was one. The cursor is still freed on this way out.
    if (const TzkErrorCode code = step(*cursor)) return code;
    static_cast<void>(NotifyExtenders(action, false, 2, args));
  }
  // The index change is already done, so what the extenders answer can't stop it and is ignored.
  static_cast<void>(folder_->NotifyExtenders(action, false, 2, args));
  return 0;
}
TzkErrorCode TzkServerDatabase::AddIndex(std::string_view name, std::string_view password, bool makeDefault,
                                         TzkIndexDescriptor* index) {
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableName(name, true, false); },
      [&]() -> TzkErrorCode {
        // Tested before the helper runs, so extenders aren't told about a change that a read-only
        // database refuses.
        if (openMode_ == zkOpenReadOnly) return ReadOnly();
        const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Ptr(index), TzkNotifyArg::Bool(makeDefault)};
        return RunThroughExclusiveCursor(zkeaAddIndex, args, name, password, [&](TzkServerTableCursor& cursor) {
          return cursor.AddIndex(index, makeDefault);
        });
      });
}

TzkErrorCode TzkServerDatabase::DropIndex(std::string_view name, std::string_view password, int32_t indexNumber,
                                          std::string_view indexName) {
  return zkServerCallGuarded(
      *this,
      [&]() -> TzkErrorCode {
        if (const TzkErrorCode code = zkCheckTableName(name, true, false)) return code;
        return zkValidateObjectName(indexName, zkErrInvalidIndexName, true, true);
      },
      [&]() -> TzkErrorCode {
        if (openMode_ == zkOpenReadOnly) return ReadOnly();
        const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Str(indexName),
                                     TzkNotifyArg::Int(indexNumber)};
        // Number and name both travel to the cursor, which decides between them; extenders receive
        // the same pair.
        return RunThroughExclusiveCursor(zkeaDropIndex, args, name, password, [&](TzkServerTableCursor& cursor) {
          return cursor.DropIndex(indexNumber, indexName);
        });
      });
}

TzkErrorCode TzkServerDatabase::ChangeTablePassword(std::string_view name, std::string_view password,
                                                    std::string_view newPassword) {
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&]() -> TzkErrorCode {
        // Opened shared, unlike the index changes, but writable because the new password has to be
        // stored. The cursor is freed as the step returns.
        TzkServerObjectPtr<TzkServerTableCursor> cursor;
        if (const TzkErrorCode code =
                InternalOpenCursor(cursor, name, GetTimeout(), false, zkShareShared, zkOpenReadWrite, 0, password))
          return code;
        return cursor->InternalChangePassword(newPassword);
      });
}

TzkErrorCode TzkServerDatabase::GetAutoIncValue(std::string_view name, std::string_view password, uint32_t& value) {
  value = 0;
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableName(name, true, false); },
      [&]() -> TzkErrorCode {
        // A shared read-only cursor is enough to read the value. If it can't be opened, value
        // keeps the 0 set above, so the returned code must be checked before a 0 is believed.
        TzkServerObjectPtr<TzkServerTableCursor> cursor;
        if (const TzkErrorCode code =
                InternalOpenCursor(cursor, name, GetTimeout(), false, zkShareShared, zkOpenReadOnly, 0, password))
          return code;
        value = cursor->InternalGetAutoIncValue();
        return 0;
      });
}

TzkErrorCode TzkServerDatabase::OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name,
                                           bool allowReservedName, uint32_t timeout, uint8_t shareMode,
                                           uint8_t openMode, std::string_view password) {
  cursor.reset();
  return zkServerCallGuarded(
      *this, [&] { return zkCheckTableName(name, true, allowReservedName); },
      [&]() -> TzkErrorCode {
        TzkServerObjectPtr<TzkServerTableCursor> opened;
        const TzkErrorCode code = InternalOpenCursor(opened, name, timeout, false, shareMode, openMode, 0, password);
        // Ownership moves to the caller only on success. Until then opened holds the cursor and
        // frees it if the step ends in an error or an exception.
        if (code == 0) cursor.reset(opened.release());
        return code;
      });
}

#include "zksrServerFolder.h"

#include <algorithm>
#include <cstring>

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

std::string AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

bool EndsWithText(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && zkSameTextAscii(text.substr(text.size() - suffix.size()), suffix);
}

// The parked message of 10024 for a root table that is not there.
TzkErrorCode RootTableNotFound(std::string_view name) {
  std::string message(zkStdTextPlaceholder);
  message += " Root table \"";
  message += name;
  message += "\" not found";
  return EzkBaseException::ParkError(zkErrTableNotFound, message);
}

}  // namespace

bool zkIsInMemoryFolderPath(std::string_view path) noexcept { return path.empty() || path.front() == '#'; }

std::string zkServerFolderKey(std::string_view path) {
  if (zkIsInMemoryFolderPath(path)) return AsciiLower(path);
  if (auto canonical = zkFileSystem().CanonicalPath(path)) return *canonical;
  // Not (or no longer) there: the name as given, so it still keys a folder.
  std::string key(path);
  if (key.empty() || key.back() != '/') key += '/';
  return key;
}

// ---- Transaction manager --------------------------------------------------------------

TzkServerTransactionMgr::TzkServerTransactionMgr(TzkServerFolder& folder, TzkBufferManager& manager)
    : TzkBaseTransactionMgr(manager), folder_(folder) {
  Load();
}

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

std::unique_ptr<TzkBaseJournalEngine> TzkServerTransactionMgr::CreateJournal(int64_t transactionNumber) {
  if (folder_.IsInMemory() || folder_.IsReadOnly() || !zkGetJournalEngineClass()) return nullptr;
  return zkCreateJournalEngine(zkJournalFileName(folder_.Path(), transactionNumber));
}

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
    const bool current = FileIsCurrent();
    if (current) {
      try {
        file_ = fs.Open(name, {TzkFileAccess::ReadWrite, TzkFileCreation::OpenExisting, false});
        haveNumber = ReadNumber(number);
      } catch (...) {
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
      if (!file_) folder_.MarkReadOnly();
      number = Rebuild();
      haveNumber = true;
    }
  }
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

bool TzkServerTransactionMgr::FileIsCurrent() {
  TzkFileSystem& fs = zkFileSystem();
  const auto info = fs.GetInfo(zkJoinPath(folder_.Path(), zkTransactionNumberFileName));
  if (!info || info->Type != TzkEntryType::File || info->Size != zkTransactionNumberFileSize) return false;
  const std::string suffix = "." + folder_.TableExtension();
  try {
    for (const TzkFolderEntry& entry : fs.ListFolder(folder_.Path())) {
      if (entry.Type != TzkEntryType::File || !EndsWithText(entry.Name, suffix)) continue;
      const auto table = fs.GetInfo(zkJoinPath(folder_.Path(), entry.Name));
      if (table && table->ModifiedNs > info->ModifiedNs) return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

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
      if (file->ReadAt(bytes, sizeof bytes, 8) == sizeof bytes) value = static_cast<int64_t>(zkLoadLE64(bytes));
    } catch (...) {
      value = 0;
    }
    largest = std::max(largest, value);
  }
  return largest + 1;
}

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
  zkAssert(engine.BufferManager() != nullptr, "Folder of an inactive engine");
  transactionMgr_ = std::make_unique<TzkServerTransactionMgr>(*this, *engine.BufferManager());
  engine.RegisterFolder(key_, this);
  registered_ = true;
  engine.FolderCreated();
}

TzkServerFolder::~TzkServerFolder() {
  if (registered_) {
    engine_.UnregisterFolder(key_, this);
    engine_.FolderDestroyed();
  }
  {
    TzkPadlockGuard g(tableLock_);
    while (!tables_.empty()) {
      TzkServerRootTable* table = std::prev(tables_.end())->second;
      try {
        delete table;  // leaves the list
      } catch (...) {
        (void)HandleCurrentException();
      }
      if (!tables_.empty() && std::prev(tables_.end())->second == table) tables_.erase(std::prev(tables_.end()));
    }
  }
  transactionMgr_.reset();
}

TzkBaseServerEngine* TzkServerFolder::GetServerEngine() const noexcept { return &engine_; }

const std::string& TzkServerFolder::TableExtension() const noexcept { return engine_.TableExtension(); }

TzkBufferManager& TzkServerFolder::BufferManager() const noexcept { return transactionMgr_->BufferManager(); }

std::string TzkServerFolder::TableFileName(std::string_view name, std::string_view extension) const {
  std::string file = zkJoinPath(path_, name);
  file += '.';
  file += extension;
  return file;
}

std::string TzkServerFolder::StripTableExtension(std::string_view name) const {
  const std::string suffix = "." + TableExtension();
  if (name.size() > suffix.size() && EndsWithText(name, suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

// ---- Table list ------------------------------------------------------------------------

void TzkServerFolder::AddTable(std::string_view name, TzkServerRootTable* table) {
  TzkPadlockGuard g(tableLock_);
  if (!tables_.emplace(std::string(name), table).second) throw EzkBaseException(zkErrNameNotUnique);
}

void TzkServerFolder::RemoveTable(std::string_view name, const TzkServerRootTable* table) noexcept {
  TzkPadlockGuard g(tableLock_);
  const auto it = tables_.find(name);
  if (it != tables_.end() && it->second == table) tables_.erase(it);
}

TzkServerRootTable* TzkServerFolder::FindTable(std::string_view name) const {
  TzkPadlockGuard g(tableLock_);
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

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
  TzkPadlockGuard g(databaseLock_);
  const bool first = databases_.empty();
  databases_.push_back(&database);
  if (!first || inMemory_) return;
  try {
    if (readOnly_) {
      // A read-only folder cannot replay a journal; its tables may be torn.
      if (zkFolderHasCompleteJournal(path_))
        throw EzkBaseException(zkErrDatabaseReadOnly,
                               std::string(zkStdTextPlaceholder) + " The folder \"" + path_ +
                                   "\" holds a journal that must be recovered before it can be read");
    } else if (!journalsChecked_) {
      RunJournalRecovery(aliasName);
      journalsChecked_ = true;
    }
  } catch (...) {
    databases_.pop_back();
    throw;
  }
}

void TzkServerFolder::RunJournalRecovery(std::string_view aliasName) { zkRecoverFolderJournals(aliasName, path_); }

void TzkServerFolder::UnlinkDatabase(TzkServerDatabase& database) noexcept {
  {
    TzkPadlockGuard g(databaseLock_);
    const auto it = std::find(databases_.begin(), databases_.end(), &database);
    if (it == databases_.end()) return;
    databases_.erase(it);
  }
  if (!engine_.HasOption(seoCloseInactiveFolders)) return;
  try {
    if (!IsIdle(false, false)) return;
    TzkPadlockGuard g(engine_.FolderLock());
    if (IsIdle(false, false)) delete this;
  } catch (...) {
    (void)engine_.ExceptionToErrorCode(nullptr);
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
  if (HasDatabases()) return false;
  TzkPadlockGuard g(tableLock_);
  const std::vector<TzkServerRootTable*> tables = Tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it)
    if (!(*it)->CanClose(ignoreKind, callCloseCallbacks, 0)) return false;
  return true;
}

TzkErrorCode TzkServerFolder::CloseInactiveTables() {
  TzkPadlockGuard g(tableLock_);
  const std::vector<TzkServerRootTable*> tables = Tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    TzkServerRootTable* table = *it;
    try {
      table->IncUse();
      bool canClose = false;
      try {
        canClose = table->CanClose(false, true, 1);
      } catch (...) {
        table->DecUse();
        throw;
      }
      table->DecUse();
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

TStringList OnePassword(std::string_view password) {
  TStringList list;
  if (!password.empty()) list.Add(std::string(password));
  return list;
}

}  // namespace

TzkErrorCode TzkServerFolder::TableExists(std::string_view name) {
  try {
    const std::string table = StripTableExtension(name);
    TzkPadlockGuard g(tableLock_);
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
                                              TzkDataDictionary* dictionary, int32_t parameter) {
  table = nullptr;
  if (readOnly_ && kind <= zkTableKindMemory) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
  if (inMemory_ && kind == zkTableKindDisk) return EzkBaseException::ParkError(zkErrNotSupported, {});
  TzkServerRootTable* made = nullptr;
  try {
    TzkPadlockGuard g(tableLock_);
    made = new TzkServerRootTable(this, kind, zkAccessReadWrite, 0, name);
    TzkServerTransaction transaction(BufferManager(), false, false, false, nullptr);
    TzkDataDictionary empty;
    const TzkErrorCode code = made->CreateFiles(&transaction, OnePassword(password), zkTableFileFlags(kind),
                                                dictionary ? *dictionary : empty, static_cast<uint8_t>(parameter));
    if (code != 0) {
      transaction.Rollback();
      delete made;
      return code;
    }
    transaction.Commit();
    table = made;
    return 0;
  } catch (...) {
    const TzkErrorCode code = HandleCurrentException();
    delete made;
    return code;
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
      kind = kindArg;
      if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
      TzkPadlockGuard g(tableLock_);
      if (TzkServerRootTable* open = FindTable(name))
        if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      if (name.empty() || (kind == zkTableKindDisk && !zkIsValidFileName(name)))
        return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      if (TableExists(name) == 0) {
        if (!overwrite) return EzkBaseException::ParkError(zkErrTableExists, {});
        if (DeleteTable(name, OnePassword(password), parameter) != 0)
          return EzkBaseException::ParkError(zkErrTableReadOnly, {});
      }
      TzkServerRootTable* table = nullptr;
      if (const TzkErrorCode code = CreateRootTable(name, password, table, kind, dictionary, parameter)) return code;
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
    name = table;
    TzkPadlockGuard g(tableLock_);
    if (TzkServerRootTable* open = FindTable(name)) {
      dictionary.Assign(&open->Dictionary());
      if (password) *password = open->GetPassword();
      return 0;
    }
    if (inMemory_) return RootTableNotFound(name);
    if (!zkIsValidFileName(name)) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
    if (!zkFileSystem().FileExists(TableFileName(name, TableExtension()))) return RootTableNotFound(name);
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
        dictionary.Assign(&open->Dictionary());
        if (!ReleaseUnusedTable(open, true)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      } else {
        readCode = GetTableDictionary(table, passwords, nullptr, dictionary, parameter);
      }
      if (readCode == zkErrInvalidTableName || readCode == zkErrTableNotFound) return readCode;
      TzkFileSystem& fs = zkFileSystem();
      if (readCode != 0) {
        // The dictionary cannot be read (a wrong password, a damaged
        // dictionary): only the main file is known by name.
        fs.DeleteFile(TableFileName(table, TableExtension()));
        fs.SyncFolder(path_);
        return 0;
      }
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
  return zkRunNotified(this, nullptr, zkeaEmptyTable, 0, args, [&]() -> TzkErrorCode {
    try {
      if (readOnly_) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
      if (name.empty()) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      TzkPadlockGuard g(tableLock_);
      TzkDataDictionary dictionary;
      std::string password;
      uint8_t kind = zkTableKindDisk;
      if (TzkServerRootTable* open = FindTable(name)) {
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
    for (const auto& [name, table] : tables_) names[name] = table->Kind() > zkTableKindMemory;
    if (!inMemory_) {
      const std::string suffix = "." + TableExtension();
      for (const TzkFolderEntry& entry : zkFileSystem().ListFolder(path_)) {
        if (entry.Type != TzkEntryType::File || entry.Name.size() <= suffix.size() ||
            !EndsWithText(entry.Name, suffix))
          continue;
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
    for (int64_t n = 1; TableExists(name) == 0; ++n) name = std::string(prefix) + std::to_string(n);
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
      if (TzkServerRootTable* target = FindTable(to); target && target != old)
        if (!ReleaseUnusedTable(target, false)) return EzkBaseException::ParkError(zkErrTableExists, {});
      // A case-only rename of one table is no clash with itself.
      if (!zkSameTextAscii(from, to) && TableExists(to) == 0)
        return EzkBaseException::ParkError(zkErrTableExists, {});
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
        dictionary.Assign(&old->Dictionary());
        if (!ReleaseUnusedTable(old, false)) return EzkBaseException::ParkError(zkErrTableOpen, {});
      } else if (const TzkErrorCode read = GetTableDictionary(from, passwords, nullptr, dictionary, parameter)) {
        return read;
      }
      if (!zkIsValidFileName(to)) return EzkBaseException::ParkError(zkErrInvalidTableName, {});
      const TzkFilesDescriptor* files = dictionary.GetFilesDescriptor();
      const int32_t count = files ? files->GetFileCount() : 1;
      TzkFileSystem& fs = zkFileSystem();
      auto extension = [&](int32_t i) -> std::string {
        return i == 0 ? TableExtension() : files->GetFile(i)->GetExtension();
      };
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

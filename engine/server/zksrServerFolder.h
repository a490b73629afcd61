// Folders: one directory of table files (or a folder that lives only in
// memory), shared by every database opened on it. A folder owns the open
// root tables of its directory, the transaction manager that keeps the
// directory's transaction-number file "zkTrans.cfg" and whose journals the
// outer commits of the folder's tables write, and the table operations that
// work on table files by name.
//
// Identity. The engine keeps one folder per directory, keyed by
// zkServerFolderKey: a disk folder by its canonical path (each component in
// its stored spelling, symlinks and ".." resolved, ending in "/", compared
// exactly), so two spellings of one directory share one folder while two
// directories whose names differ only in letter case stay two; an
// in-memory folder ("" or a name starting with "#") by its name without
// regard to ASCII case.
//
// "zkTrans.cfg" (docs/formats/transaction-number-file.md): exactly 8 bytes,
// one little-endian Int64, the engine's next transaction number when the
// file was last written. It is trusted only when no table file of the
// folder has a newer modification time; otherwise the number is rebuilt
// from the table files' headers.
//
// Threads and locks. Lock order (outer first): session owner lock -> the
// engine's folder lock (finding, creating and freeing folders) -> the
// folder's database lock (its database list; the first database's journal
// recovery runs under it) -> the folder's table lock (the table list and
// every table operation, held for the operation's whole body) -> a root
// table's padlocks. Both folder locks are re-entrant padlocks: a root table
// made by a folder operation joins the list under the table lock the
// operation already holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllThreadAnnotations.h"
#include "zksdServerEngine.h"
#include "zksrFileSystem.h"
#include "zksrTransaction.h"

class TzkServerEngine;
class TzkServerFolder;
class TzkServerRootTable;
class TzkServerDatabase;
class TzkDataDictionary;
class TzkServerDataDict;
class TzkBaseJournalEngine;

// The intent file of a multi-file table swap: "<table>=swap.intent". No
// table, extra or journal file name contains "=", so the name never
// collides with a table's files.
inline constexpr std::string_view zkSwapIntentSuffix = "=swap.intent";
std::string zkSwapIntentFileName(std::string_view tableName);

// The file of a folder that keeps its transaction number.
inline constexpr std::string_view zkTransactionNumberFileName = "zkTrans.cfg";
inline constexpr int64_t zkTransactionNumberFileSize = 8;

// Table kinds (the byte a root table keeps).
inline constexpr uint8_t zkTableKindDisk = 0;
inline constexpr uint8_t zkTableKindMemory = 1;
inline constexpr uint8_t zkTableKindDatabaseTemp = 2;
inline constexpr uint8_t zkTableKindCursorTemp = 3;

// Whether a folder path names a folder that lives only in memory: empty,
// or starting with "#".
bool zkIsInMemoryFolderPath(std::string_view path) noexcept;
// The key of a folder in the engine's folder list: for a disk folder the
// canonical path of an existing directory (TzkFileSystem::CanonicalPath),
// for an in-memory folder its name in ASCII lower case.
std::string zkServerFolderKey(std::string_view path);

// Parks 10024 with the text "<placeholder> Root table "<name>" not found"
// and answers 10024.
TzkErrorCode zkRootTableNotFound(std::string_view name);

// Case-insensitive (ASCII) ordering of table names.
struct TzkTableNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return zkCompareTextAscii(a, b) < 0; }
};

// The transaction manager of a folder: loads and saves "zkTrans.cfg" and
// makes the journals of outer commits of the folder's table files.
class TzkServerTransactionMgr : public TzkBaseTransactionMgr {
 public:
  // Loads the number (may mark the folder read-only), saves it and raises
  // the buffer manager's counter to it.
  TzkServerTransactionMgr(TzkServerFolder& folder, TzkBufferManager& manager);
  // Saves the number and closes the file.
  ~TzkServerTransactionMgr() override;

  // nullptr for an in-memory or read-only folder or without a journal class
  // of the process; else a journal of that class named
  // zkJournalFileName(folder path, number).
  std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t transactionNumber) override;
  bool KeepsJournal() const noexcept override { return true; }

  TzkServerFolder& Folder() const noexcept { return folder_; }
  // The number the load produced (1 in memory).
  int64_t LoadedNumber() const noexcept { return loaded_; }
  // Writes the buffer manager's next transaction number when the file is
  // open and the folder writable; failures are ignored.
  void Save() noexcept;

 private:
  void Load();
  // Whether the file exists, has exactly 8 bytes and no table file is newer.
  bool FileIsCurrent();
  // The largest header transaction number of the folder's table files + 1.
  int64_t Rebuild();
  // Reads the 8 bytes; false when the read fails or the value is below 1.
  bool ReadNumber(int64_t& number) noexcept;

  TzkServerFolder& folder_;
  std::unique_ptr<IzkFile> file_;
  int64_t loaded_ = 1;
};

class TzkServerFolder : public TzkLockedOptionsExtendableServerObject {
 public:
  // Registers in the engine's folder list under `key` (the caller holds the
  // engine's folder lock); a transaction-number file that cannot be made
  // marks the folder read-only.
  TzkServerFolder(TzkServerEngine& engine, std::string path, std::string key);
  // Unregisters, frees the root tables (last first), then the manager
  // (which saves the number).
  ~TzkServerFolder() override;

  TzkBaseServerEngine* GetServerEngine() const noexcept override;
  TzkServerEngine& Engine() const noexcept { return engine_; }
  // As registered: a disk path ends with "/".
  const std::string& Path() const noexcept { return path_; }
  const std::string& Key() const noexcept { return key_; }
  bool IsInMemory() const noexcept { return inMemory_; }
  bool IsReadOnly() const noexcept { return readOnly_; }
  bool IsForceFailSafe() const noexcept { return forceFailSafe_; }
  bool JournalsChecked() const noexcept { return journalsChecked_; }
  // The engine's table-file extension, without the dot ("zk1").
  const std::string& TableExtension() const noexcept;
  TzkBufferManager& BufferManager() const noexcept;
  TzkServerTransactionMgr& TransactionMgr() const noexcept { return *transactionMgr_; }

  // ---- Table list (root tables join and leave it themselves) ----
  TzkPadlock& TableLock() noexcept { return tableLock_; }
  void LockTableList() ZK_ACQUIRE(tableLock_) { tableLock_.Lock(); }
  void UnlockTableList() ZK_RELEASE(tableLock_) { tableLock_.Unlock(); }
  // Under the table lock. AddTable raises EzkBaseException 10009 when the
  // name is taken.
  void AddTable(std::string_view name, TzkServerRootTable* table);
  // Removes the entry of `name` when it holds `table`.
  void RemoveTable(std::string_view name, const TzkServerRootTable* table) noexcept;
  // The list's entry of a table that leaves it for a while (a parked
  // result table): taken out whole by TakeTableEntry (empty when `name`
  // does not hold `table`) and put back under a new name by
  // PutTableEntry, which reuses the entry's memory (the node and the
  // name's room) and raises as AddTable does, the entry then kept.
  using TTableEntry = std::map<std::string, TzkServerRootTable*, TzkTableNameLess>::node_type;
  TTableEntry TakeTableEntry(std::string_view name, const TzkServerRootTable* table) noexcept;
  void PutTableEntry(TTableEntry& entry, std::string_view name);
  TzkServerRootTable* FindTable(std::string_view name) const;
  // The open root tables in list (name) order.
  std::vector<TzkServerRootTable*> Tables() const;
  size_t TableCount() const;

  // ---- Databases (linked by the server database) ----
  TzkPadlock& DatabaseLock() noexcept { return databaseLock_; }
  // Links the database as the newest; the first database linked to a
  // writable disk folder whose journals are unchecked runs the journal
  // recovery under the database lock (an exception leaves the folder
  // unchecked, unlinks the database again and passes on). A read-only disk
  // folder holding a complete journal refuses with 10501.
  void LinkDatabase(TzkServerDatabase& database, std::string_view aliasName);
  // Unlinks; under seoCloseInactiveFolders an idle folder is freed (the
  // folder may be gone when this returns).
  void UnlinkDatabase(TzkServerDatabase& database) noexcept;
  bool HasDatabases() const;
  std::vector<TzkServerDatabase*> Databases() const;

  // ---- Table operations (codes; exceptions become codes) ----
  [[nodiscard]] TzkErrorCode CreateTable(bool overwrite, std::string_view name, uint8_t kind,
                                         TzkDataDictionary* dictionary, int32_t parameter, std::string_view password);
  [[nodiscard]] TzkErrorCode CreateRootTable(std::string_view name, std::string_view password,
                                             TzkServerRootTable*& table, uint8_t kind, const TzkDataDictionary* dictionary,
                                             int32_t parameter);
  // A cursor's temporary table made on `dictionary`, which it takes over
  // (no copy), with `layout` as its spare layout (SetSpareLayout).
  [[nodiscard]] TzkErrorCode CreateCursorTempTable(TzkServerRootTable*& table,
                                                   std::unique_ptr<TzkServerDataDict> dictionary, std::string layout);
  [[nodiscard]] TzkErrorCode DeleteTable(std::string_view name, const TStringList& passwords, int32_t parameter);
  [[nodiscard]] TzkErrorCode EmptyTable(std::string_view name, const TStringList& passwords, int32_t parameter);
  // 0 exists, 8712 not found.
  [[nodiscard]] TzkErrorCode TableExists(std::string_view name);
  [[nodiscard]] TzkErrorCode GetTableDictionary(std::string_view name, const TStringList& passwords,
                                                std::string* password, TzkDataDictionary& dictionary,
                                                int32_t parameter);
  [[nodiscard]] TzkErrorCode GetTableNames(TStringList& list);
  [[nodiscard]] TzkErrorCode GetUniqueTableName(std::string_view prefix, std::string& name);
  [[nodiscard]] TzkErrorCode RenameTable(std::string_view name, std::string_view newName, int32_t parameter,
                                         const TStringList& passwords);
  bool IsIdle(bool ignoreKind, bool callCloseCallbacks);

  // ---- Table swap (restructure and pack put their new table in place) ----
  // Puts table `target` in the place of table `source`: afterwards `source`
  // names what `target` held and `target` is gone. Both tables must be
  // closable (else 10031); their dictionaries give the file lists.
  //
  // Disk tables of a disk folder, under the table lock throughout:
  //   1. both tables are closed and the target's files synced;
  //   2. every file of the source gets a second name under the backup
  //      table B (GetUniqueTableName(source + "_Backup"), a name none of
  //      whose files exist); the folder is synced;
  //   3. when either table has more than one file, the intent file
  //      zkSwapIntentFileName(source) is written, synced, and the folder
  //      synced (docs/formats/swap-intent.md);
  //   4. each file of the source is replaced by the target's (ReplaceFile,
  //      extras first, the main file last), the source's extras the target
  //      lacks are removed (their content lives on under B); the folder is
  //      synced: the commit point, success is reported only after it;
  //   5. the intent file and B's files are removed (failures ignored) and
  //      the folder synced.
  // A failure in steps 1-3 removes B's names and deletes the target; in
  // step 4 every replaced file is put back from B (the target's file first
  // regains its own name, so a forward completion stays possible until the
  // intent is gone) and the target deleted. When the file system refuses
  // hard links the old order is used: source renamed to B, target renamed
  // to source, B deleted (between the two renames no file carries the
  // source's name; a crash there leaves the table under B and the target).
  //
  // An in-memory folder, or a table that is not a disk table, is swapped by
  // DeleteTable(source) then RenameTable(target, source): a failed delete
  // leaves both tables, a failed rename the target under its own name.
  [[nodiscard]] TzkErrorCode SwapTable(std::string_view source, std::string_view target,
                                       const TStringList& passwords);
  // Completes every swap intent the folder holds (forward: the target's
  // files take the source's names). Runs on the folder's first database,
  // before the journal recovery and before any table opens; raises when a
  // step fails (the intent then stays).
  void CompletePendingSwaps();
  // Whether an intent file of the folder still has work to do.
  bool HasPendingSwaps();
  [[nodiscard]] TzkErrorCode CloseInactiveTables();

  // The path of file `extension` of table `name` in this folder.
  std::string TableFileName(std::string_view name, std::string_view extension) const;
  // `name` without a trailing "." plus the table extension (ASCII case
  // ignored).
  std::string StripTableExtension(std::string_view name) const;

 private:
  friend class TzkServerTransactionMgr;
  void MarkReadOnly() noexcept { readOnly_ = true; }
  void RunJournalRecovery(std::string_view aliasName);
  struct TzkSwapIntent;
  // The file names of table `name` for `extensions` (the main file first).
  std::vector<std::string> TableFiles(std::string_view name, const std::vector<std::string>& extensions) const;
  std::vector<std::string> TableExtensions(const TzkDataDictionary& dictionary) const;
  [[nodiscard]] TzkErrorCode SwapDiskTables(const std::string& source, const std::string& target,
                                            const TStringList& passwords);
  [[nodiscard]] TzkErrorCode SwapByRenames(const std::string& source, const std::string& target,
                                           const std::string& backup, const std::vector<std::string>& sourceExtensions,
                                           const std::vector<std::string>& targetExtensions);
  // Steps of a swap intent still to do, performed when `perform`; the
  // number of steps found.
  int32_t CompleteSwapIntent(const std::string& intentFile, bool perform);

  TzkServerEngine& engine_;
  const std::string path_;
  const std::string key_;
  const bool inMemory_;
  bool readOnly_;
  bool journalsChecked_ = false;  // guarded by databaseLock_
  const bool forceFailSafe_;
  std::unique_ptr<TzkServerTransactionMgr> transactionMgr_;
  mutable TzkPadlock databaseLock_;
  std::vector<TzkServerDatabase*> databases_;  // oldest first; guarded by databaseLock_
  mutable TzkPadlock tableLock_;
  std::map<std::string, TzkServerRootTable*, TzkTableNameLess> tables_;  // guarded by tableLock_
  bool registered_ = false;
};

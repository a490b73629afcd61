// The server database: a session's working view of one folder.
// Construction applies the folder's share rules (the session's
// CreateDatabase) and links into the folder's database list (which runs the
// folder's first swap completion and journal recovery); the unlink frees an
// idle folder under seoCloseInactiveFolders.
//
// Table operations run against the folder and against the database's own
// temporary tables ("##" names), which live in its TzkTableMapper. Public
// operations check names first, then set the deadline from the database's
// time-out and hold the session's owner lock; the Internal forms are for
// callers that hold it already (SQL layer, tasks). The operations that work
// through a table (OpenCursor, AddIndex, DropIndex, GetAutoIncValue,
// ChangeTablePassword) open a cursor by InternalOpenCursor.
//
// Lock order (outer first): session owner lock -> folder table lock ->
// table mapper padlock -> root table padlocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllStringList.h"
#include "zkllSync.h"
#include "zksdServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerTaskInfo.h"

class TzkBlobLinkHandler;
class TzkServerBaseTable;
class TzkServerFolder;
class TzkServerSession;
class TzkServerTableCursor;
class TzkServerRootTable;

// The database-local temporary tables of a database and of the private
// databases that share its mapper: a table name as the user gave it (ASCII
// case ignored) -> the root table of kind 2 that holds it under a generated
// name in the folder. Shared by reference count (std::shared_ptr); the last
// owner frees the mapped tables, last entry first.
class TzkTableMapper {
 public:
  using TMappings = std::map<std::string, TzkServerRootTable*, TzkTableNameLess>;

  explicit TzkTableMapper(TzkServerFolder& folder);
  ~TzkTableMapper();
  TzkTableMapper(const TzkTableMapper&) = delete;
  TzkTableMapper& operator=(const TzkTableMapper&) = delete;

  // Enters the padlock; the mappings may then be read and changed.
  TMappings& LockMappings() ZK_ACQUIRE(padlock_);
  void UnlockMappings() ZK_RELEASE(padlock_);
  // Under the padlock.
  bool IsMapped(std::string_view name);
  // Without locking: callers hold LockMappings.
  TMappings& GetMappings() noexcept { return mappings_; }
  TzkPadlock& Padlock() noexcept { return padlock_; }

 private:
  TzkServerFolder& folder_;
  TzkPadlock padlock_;
  TMappings mappings_;
};

// The callback of ForEachTableDictionary: true stops the walk.
using TzkTableDictionaryCallback = bool (*)(void* owner, const TzkDataDictionary& dictionary, void* data);

class TzkServerDatabase : public TzkAbstractDatabase {
 public:
  // Links into the session's and the context's lists, then into the
  // folder's (the recovery may raise; the database is then unlinked).
  // `mapper`: a private database shares the mapper of the database that
  // made it; nullptr makes a new one.
  TzkServerDatabase(TzkServerSession& session, std::string_view aliasName, uint32_t timeout,
                    TzkAbstractTransContext* context, TzkServerFolder& folder, uint8_t openMode, uint8_t shareMode,
                    std::shared_ptr<TzkTableMapper> mapper = nullptr);
  ~TzkServerDatabase() override;

  TzkServerFolder* Folder() const noexcept { return folder_; }

  // ---- Parked result tables ----
  // A result table its last cursor of this database left
  // (TzkServerRootTable::MayPark), with that cursor's use count, waits for
  // the next result table of its layout this database makes
  // (TzkServerTableCursor::OpenParkedTemporary): making a table and its
  // first data block was a large share of a short query. Out of the
  // folder's list meanwhile; up to kParkedTables, the oldest freed beyond
  // that; all freed with the database. False: not taken (the table is in
  // use again, or the database is going), the caller frees it.
  // `cursor`: that last cursor when it parks with the table (out of every
  // list and the registry, see TzkServerTableCursor::ParkWithResultTable),
  // freed with the table or handed back with it.
  bool ParkResultTable(TzkServerRootTable& table, TzkServerTableCursor* cursor = nullptr) noexcept;
  // The most recently parked table made for `layout`, out of the park
  // with its use count, or nullptr; `cursor` the one parked with it or
  // nullptr.
  TzkServerRootTable* TakeParkedResultTable(std::string_view layout, TzkServerTableCursor*& cursor) noexcept;
  // Frees a table taken from the park (and the cursor parked with it
  // first): its use count given back, closed as a temporary table's last
  // cursor closes it (back in the folder's list when it cannot close now,
  // for the folder to close later).
  void FreeParkedTable(TzkServerRootTable& table, TzkServerTableCursor* cursor = nullptr) noexcept;
  size_t ParkedTableCount() noexcept;
  static constexpr size_t kParkedTables = 4;
  // Answers reads of link BLOBs for the cursors of this database; lives as
  // long as the database and goes before its cursors.
  TzkBlobLinkHandler* BlobLinkHandler() const noexcept { return blobLinkHandler_.get(); }
  const std::string& AliasName() const noexcept { return aliasName_; }
  uint8_t OpenMode() const noexcept { return openMode_; }
  uint8_t ShareMode() const noexcept { return shareMode_; }
  int64_t LastSeenTransactionNumber() const noexcept { return lastSeenTransaction_; }

  [[nodiscard]] TzkErrorCode CreateTable(bool overwrite, std::string_view name, bool allowReservedName,
                                         int32_t tableKind, TzkDataDictionary* dictionary,
                                         std::string_view password) override;
  [[nodiscard]] TzkErrorCode PackTable(std::string_view name, std::string_view password,
                                       TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  [[nodiscard]] TzkErrorCode CopyTable(std::string_view name, std::string_view password,
                                       TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                       TzkAbstractDatabase* target) override;
  [[nodiscard]] TzkErrorCode RebuildIndex(std::string_view name, std::string_view password,
                                          TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo, int32_t indexNumber,
                                          std::string_view indexName) override;
  [[nodiscard]] TzkErrorCode RestructureTable(std::string_view name, std::string_view password,
                                              TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                              TzkTableMapperDescriptor* mapping,
                                              TzkDataDictionary* newDictionary) override;
  [[nodiscard]] TzkErrorCode AddIndex(std::string_view name, std::string_view password, bool makeDefault,
                                      TzkIndexDescriptor* index) override;
  [[nodiscard]] TzkErrorCode DropIndex(std::string_view name, std::string_view password, int32_t indexNumber,
                                       std::string_view indexName) override;
  [[nodiscard]] TzkErrorCode RenameTable(std::string_view name, std::string_view newName,
                                         std::string_view password) override;
  [[nodiscard]] TzkErrorCode RecoverTable(std::string_view name, std::string_view password,
                                          TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  [[nodiscard]] TzkErrorCode DeleteTable(std::string_view name, std::string_view password) override;
  [[nodiscard]] TzkErrorCode EmptyTable(std::string_view name, std::string_view password) override;
  [[nodiscard]] TzkErrorCode ChangeTablePassword(std::string_view name, std::string_view password,
                                                 std::string_view newPassword) override;
  [[nodiscard]] TzkErrorCode TableExists(std::string_view name, std::string_view password, bool allowReservedName,
                                         bool& exists) override;
  [[nodiscard]] TzkErrorCode GetDictionary(std::string_view name, std::string_view password,
                                           TzkDataDictionary& dictionary) override;
  [[nodiscard]] TzkErrorCode GetTableNames(TStringList& list) override;
  [[nodiscard]] TzkErrorCode GetAutoIncValue(std::string_view name, std::string_view password,
                                             uint32_t& value) override;
  [[nodiscard]] TzkErrorCode GetChangedTables(TStringList& list) override;
  [[nodiscard]] TzkErrorCode OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name,
                                        bool allowReservedName, uint32_t timeout, uint8_t shareMode,
                                        uint8_t openMode, std::string_view password) override;
  [[nodiscard]] TzkErrorCode AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                            uint32_t timeout) override;
  [[nodiscard]] TzkErrorCode ExecDirect(uint32_t timeout, int32_t language, int32_t& stage,
                                        TStream* getParamsReply, TStream* execReply, uint8_t openMode,
                                        TzkServerObjectPtr<TzkAbstractCursor>& cursor, TStream* setParamsReply,
                                        TzkSqlParamList* params, TStream* prepareReply,
                                        std::string_view sqlText) override;
  [[nodiscard]] TzkErrorCode GetFreeSpaceKB(int64_t& space) override;
  [[nodiscard]] TzkErrorCode GetPath(std::string& path) override;

  // ---- Cursor opening (zksrServerDatabaseCursors.cpp) ----
  // Internal forms: no deadline, no owner lock (the caller holds it).
  //
  // The root table (or nested table) of a name path "root:child:...":
  // a "##" name of the mapper or an open root table of the folder (its
  // passwords checked), else the
  // table file opened as a new disk root table (read-write and kept to
  // the process; read-only and shared for a read-only folder or a file
  // that cannot be written). 10024 with the parked text
  // "<placeholder> Root table "<name>" not found" for a missing table.
  [[nodiscard]] TzkErrorCode InternalGetRootTable(TzkServerBaseTable*& table, std::string_view namePath,
                                                  uint8_t openFlag, std::string_view password);
  // A table cursor with the cursor-level share rules (unless skipped):
  // 10253 on a conflict that remains after the table's close callbacks ran
  // once, 10501 for a writable cursor of a read-only database, 10763 for a
  // writable cursor on a read-only table file. Open mode 1 is taken as 2.
  [[nodiscard]] TzkErrorCode InternalOpenCursor(TzkServerObjectPtr<TzkServerTableCursor>& cursor,
                                                std::string_view namePath, uint32_t timeout, bool skipShareChecks,
                                                uint8_t shareMode, uint8_t openMode, uint8_t openFlag,
                                                std::string_view password);

  // ---- Properties: the folder first ----
  [[nodiscard]] TzkErrorCode GetParentProperty(std::string_view name, std::string& value) override;
  [[nodiscard]] TzkErrorCode ListParent(TStringList& list) override;

  // ---- Table operations without deadline and owner lock ----
  const std::shared_ptr<TzkTableMapper>& TableMapper() const noexcept { return mapper_; }
  // The kind a new table of requested kind 0 gets: 1 in an in-memory folder
  // or for an in-memory name, 2 for a "##" name, else 0.
  uint8_t RefineTableKind(std::string_view name, int32_t kind) const;
  [[nodiscard]] TzkErrorCode InternalCreateTable(bool overwrite, std::string_view name, int32_t kind,
                                                 TzkDataDictionary* dictionary, std::string_view password);
  [[nodiscard]] TzkErrorCode InternalDeleteTable(std::string_view name, std::string_view password);
  // The work table of a pack or restructure (`target`) takes the place of
  // `source`, which goes. A database-local ("##") source is swapped in the
  // table mapper (the target's table takes the source's name, the target's
  // name goes); any other through the folder's SwapTable.
  [[nodiscard]] TzkErrorCode InternalSwapTable(std::string_view source, std::string_view target,
                                               std::string_view password);
  [[nodiscard]] TzkErrorCode InternalEmptyTable(std::string_view name, std::string_view password);
  [[nodiscard]] TzkErrorCode InternalRenameTable(std::string_view name, std::string_view newName,
                                                 std::string_view password);
  // 0 found, 8712 not found.
  [[nodiscard]] TzkErrorCode InternalTableExists(std::string_view namePath, std::string_view password,
                                                 uint8_t openFlag);
  [[nodiscard]] TzkErrorCode InternalGetDictionary(std::string_view name, std::string_view password,
                                                   TzkDataDictionary& dictionary);
  [[nodiscard]] TzkErrorCode InternalGetTableNames(TStringList& list);
  [[nodiscard]] TzkErrorCode InternalGetChangedTables(TStringList& list);
  [[nodiscard]] TzkErrorCode InternalAllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                                    uint32_t timeout);
  [[nodiscard]] TzkErrorCode InternalExecDirect(uint32_t timeout, int32_t language, int32_t& stage,
                                                TStream* getParamsReply, TStream* execReply, uint8_t openMode,
                                                TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                TStream* setParamsReply, TzkSqlParamList* params,
                                                TStream* prepareReply, std::string_view sqlText);
  // Calls `callback` with the dictionary of every table of InternalGetTableNames
  // in order until it answers true; the last answer. Failures raise.
  bool ForEachTableDictionary(TzkTableDictionaryCallback callback, void* data, void* owner);
  // The password alone, or the session's password list when it is empty.
  TStringList MakePasswordList(std::string_view password) const;

  // ---- Maintenance tasks without deadline and owner lock
  //      (zksrServerDatabaseMaintenance.cpp) ----
  // Each makes its task as the public operation does (checks, extender
  // actions, private database, cursors, target tables) but does not start
  // it: the caller owns the task and either runs it to completion on its
  // own thread (TzkServerTaskInfo::RunInline) or starts its thread. On
  // failure no task is handed out and nothing made is left behind.
  //
  // Restructure of `name` (no child part) to `newDictionary`; `mapping`
  // nullptr maps the fields of both layouts by name.
  [[nodiscard]] TzkErrorCode InternalRestructureTable(std::string_view name, std::string_view password,
                                                      TzkServerObjectPtr<TzkServerTaskInfo>& taskInfo,
                                                      TzkTableMapperDescriptor* mapping,
                                                      TzkDataDictionary* newDictionary);
  // Rebuild of one index (by name when `indexName` is given, else by
  // number): 9997 for a missing index, 12289 for one that cannot be
  // rebuilt from the records.
  [[nodiscard]] TzkErrorCode InternalRebuildIndex(std::string_view name, std::string_view password,
                                                  TzkServerObjectPtr<TzkServerTaskInfo>& taskInfo,
                                                  int32_t indexNumber, std::string_view indexName);
  // Recovery of `name` (no child part) into "<name>_Recovered" and
  // "<name>_Failed" (both made anew, replacing tables of those names).
  [[nodiscard]] TzkErrorCode InternalRecoverTable(std::string_view name, std::string_view password,
                                                  TzkServerObjectPtr<TzkServerTaskInfo>& taskInfo);

 private:
  // Frees a mapped table nothing uses; false (10031 for the caller) when
  // it is in use.
  static bool ReleaseMappedTable(TzkServerRootTable* table);
  // AddIndex and DropIndex: extender actions around a step on an exclusive
  // writable cursor of the table.
  template <class Step>
  TzkErrorCode RunThroughExclusiveCursor(int32_t action, const TzkNotifyArg (&args)[3], std::string_view name,
                                         std::string_view password, Step&& step);
  // Name check, deadline, owner lock, then 10501 on a read-only database.
  template <class Body>
  TzkErrorCode ChangeCall(TzkErrorCode nameCheck, Body&& body);

  std::shared_ptr<TzkTableMapper> mapper_;
  std::unique_ptr<TzkBlobLinkHandler> blobLinkHandler_;
  TzkServerFolder* folder_;
  std::string aliasName_;
  uint8_t openMode_;
  uint8_t shareMode_;
  int64_t lastSeenTransaction_ = 0;
  bool linked_ = false;
  // Lock order: the folder's table lock, then this padlock.
  TzkPadlock parkLock_;
  struct TParkedTable {
    TzkServerRootTable* Table;
    TzkServerTableCursor* Cursor;  // parked with it, or nullptr
  };
  std::vector<TParkedTable> parked_;  // guarded by parkLock_, oldest first
  bool parkClosed_ = false;                  // guarded by parkLock_
};

// The SQL layer's adapter onto one server database.
//
// Every SQL request runs against one TzkSqlDatabaseProxy: statements open
// tables through it (base tables, the "#" meta tables, the proxy's own
// temporary "#" tables), start, commit and roll back transactions, and
// reach other databases named in qualified table names. One proxy exists
// per server database: a TzkSqlDatabaseProxyExtender attached to the
// database owns it and closes it when the database is destroyed, so nodes
// must not keep a proxy beyond its database.
//
// Temporary "#" tables live per proxy, not per request: a table made by one
// request is read by the next on the same database until it is dropped,
// ClearAll runs or a request fails (the request root then drops them all).
// The list holds the server cursor of each table (owned); readers get a
// clone of it.
//
// Secondary databases (qualified names "db.table") are cached by the name
// exactly as written: a case variant of an opened name opens the database a
// second time. They share this database's transaction context, so one
// transaction spans both.
//
// Every server call here is an internal form (no deadline, no owner lock):
// the proxy runs inside an engine entry of its session. Engine codes are
// raised as EzkSqlDatabaseProxyException right after the failing call,
// before another call can overwrite the thread's parked message;
// StartTransaction and DeleteTable return them.
//
// Work after Close is not refused (a debug report only). In debug builds
// every entry asserts that the caller holds the session's owner lock.
//
// Threads: a proxy serves the one session thread that runs requests on its
// database; it holds no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllStringList.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdServerEngine.h"
#include "zksqlDatabaseLink.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlProxyExceptions.h"

class TzkServerDatabase;
class TzkServerSession;
class TzkServerTableCursor;
class TzkServerTransContext;
class TzkSqlDatabaseProxy;
class TzkSqlFieldDefList;
class TzkSqlNode;
class TzkSqlPSMDictionary;

// How the stored-module dictionary reads routines and views; dmDisabled
// under a snapshot transaction (the store cannot be read consistently).
// The routine store's tables are of the mode's table kind: ordinary (0),
// in-memory of the folder (1) or database-local (2).
enum TzkSqlPSMDictionaryMode : uint8_t {
  dmDefault = 0,
  dmCached = 1,
  dmUncached = 2,
  dmDisabled = 3,
  dmPersistant = 0,
  dmTemporaryGlobal = 1,
  dmTemporaryDatabase = 2,
};

// ---- Catalogue seams --------------------------------------------------------------------

// The meta tables ("#TABLES", ...) come from the catalogue unit, which
// installs these; until then no name is reserved and no meta table opens.
using TzkSqlOpenMetaTable = std::unique_ptr<TzkSqlTableProxy> (*)(TzkSqlDatabaseProxy& proxy, TzkSqlNode* owner,
                                                                  std::string_view name);
using TzkSqlIsReservedTableName = bool (*)(std::string_view name);
void zkSetSqlMetaTableHooks(TzkSqlOpenMetaTable open, TzkSqlIsReservedTableName isReserved) noexcept;

// ---- Dictionary cache ----------------------------------------------------------------------

// Dictionaries of the database's tables by name (ignoring case), read once
// for a catalogue query. A dictionary that cannot be read is not cached.
class TzkSqlDictionaryCache : public TzkObject {
 public:
  explicit TzkSqlDictionaryCache(TzkServerDatabase& database) noexcept : database_(database) {}
  // The cached dictionary, else read (no password); nullptr when the read
  // fails (nothing cached). Owned by the cache.
  TzkDataDictionary* GetDictionary(std::string_view tableName);

 private:
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
      return zkCompareTextAscii(a, b) < 0;
    }
  };
  TzkServerDatabase& database_;
  std::map<std::string, std::unique_ptr<TzkDataDictionary>, Less> dictionaries_;
};

// ---- Secondary database ----------------------------------------------------------------------

class TzkSqlSecondaryDatabase : public TzkObject {
 public:
  TzkSqlSecondaryDatabase(std::unique_ptr<TzkSqlDatabaseProxy> proxy, std::string_view name);
  ~TzkSqlSecondaryDatabase() override;
  TzkSqlDatabaseProxy& Proxy() const noexcept { return *proxy_; }
  // As written in the qualifier.
  const std::string& Name() const noexcept { return name_; }

 private:
  std::unique_ptr<TzkSqlDatabaseProxy> proxy_;
  std::string name_;
};

// ---- Table definition ----------------------------------------------------------------------

// What CREATE TABLE hands to TzkSqlDatabaseProxy::CreateTable.
struct TzkSqlTableDefinition {
  std::string Name;
  // The table locale's options.
  bool UseStringSort = false;
  bool IgnoreKanaType = false;
  bool IgnoreWidth = false;
  bool IgnoreNonSpace = false;
  bool IgnoreSymbols = false;
  // The root-table kind (0 disk, 1 in-memory, 2 database-local, 3 a
  // temporary table of the proxy).
  int32_t Kind = 0;
  // Index definitions refer to these by position.
  std::vector<std::string> ConstraintNames;
  // CHECK constraints as (name, condition); an empty name becomes
  // "$SQL$DEFAULTCHECK" + its position.
  std::vector<std::pair<std::string, std::string>> Checks;
  std::string Password;
  int32_t CodePage = 0;
  // 0 or 2048: the default.
  int32_t LocaleId = 0;
  std::vector<TzkSqlForeignKeyConstraint> ForeignKeys;
  std::string EncryptionEngine;
  // "Variable" (ignoring case): heap records.
  std::string RecordEngine;
  std::string Description;
  int32_t GrowSize = 0;
  int32_t InitialSize = 0;
  int32_t BlockSizeIndex = 0;
  // Per index: kind (0 unique, 1 duplicates, 2 unique ignoring NULL keys),
  // primary flag, constraint-name position, then (column position,
  // descending) pairs, ended by -1.
  std::vector<int32_t> Indexes;
  // Not owned.
  const TzkSqlFieldDefList* Columns = nullptr;
};

// Whether the catalogue reserves the name (its meta tables).
bool zkSqlIsReservedTableName(std::string_view name);

// ---- Database proxy ------------------------------------------------------------------------

class TzkSqlDatabaseProxy : public TzkObject, public IzkSqlDatabaseLink, public IzkSqlTableProxyHost {
 public:
  // The mode becomes dmDisabled when the database's transaction context
  // holds a snapshot transaction. `ownsDatabase`: Close frees the database
  // (secondary databases).
  TzkSqlDatabaseProxy(TzkServerDatabase& database, TzkSqlPSMDictionaryMode mode, TzkLCID locale,
                      bool ownsDatabase = false);
  ~TzkSqlDatabaseProxy() override;
  TzkSqlDatabaseProxy(const TzkSqlDatabaseProxy&) = delete;
  TzkSqlDatabaseProxy& operator=(const TzkSqlDatabaseProxy&) = delete;

  // Once: ends the remaining dictionary-cache uses, frees the secondary
  // databases and the temporary tables, and the database when owned.
  void Close() noexcept;
  bool IsClosed() const noexcept { return closed_; }
  bool IsDestroying() const noexcept override { return destroying_; }
  // Frees the secondary databases and the temporary tables (the SQL
  // statement, when it is freed). The explicit-transaction flag stays: it
  // describes the database's transaction, which outlives the statement that
  // started it and is ended by a later COMMIT or ROLLBACK from any
  // statement of the database.
  void ClearAll() noexcept;

  TzkServerDatabase& ServerDatabaseRef() const noexcept { return *database_; }
  // The routine store, made with the proxy (nullptr after Close).
  TzkSqlPSMDictionary* GetPSMDictionary() const noexcept { return store_.get(); }
  TzkSqlPSMDictionaryMode GetDictionaryMode() const noexcept { return mode_; }
  TzkLCID GetLocale() const noexcept { return locale_; }
  const TzkFormatSettings& GetFormatSettings() const noexcept { return *formatSettings_; }
  bool OwnsDatabase() const noexcept { return ownsDatabase_; }

  // ---- Tables ----
  // Open mode 0 shared read-only, 1 shared read-write, 2 exclusive
  // read-write. nullptr for a missing base table whatever `raise`; for an
  // unknown single-hash name; for a failed open without `raise`. A failed
  // open with `raise`: EzkSqlDatabaseProxyException "Unable to open cursor
  // on table "<name>". Reason: <standard text>". With `physicalOrder` a
  // base table's proxy comes in physical order (its active index ""), its
  // cursor's switch put off (TzkSqlTableProxy::NotePhysicalOrderPending): a
  // plan that first asks for the index the cursor stands on (a new
  // cursor's first index, a waiting one's index as it was left) switches
  // nothing.
  std::unique_ptr<TzkSqlTableProxy> OpenTable(TzkSqlNode* owner, std::string_view databaseName,
                                              std::string_view password, bool raise, uint8_t openMode,
                                              std::string_view alias, std::string_view tableName,
                                              bool physicalOrder = false);
  bool TableExists(std::string_view name, std::string_view password);
  // A single-hash name: 10024 when this proxy has no such temporary table.
  [[nodiscard]] TzkErrorCode DeleteTable(std::string_view name);
  // DeleteTable; a code raises EzkSqlDatabaseProxyException.
  void DropTable(std::string_view name);
  // A proxy over a clone of the stored cursor (one retry, then "Can't open
  // temporary table "<name>""); nullptr when there is no such table. Open
  // mode as OpenTable's: 0 gives a read-only clone, 1 and 2 a clone with
  // the stored cursor's own mode (read-write for a table CREATE TABLE made).
  std::unique_ptr<TzkSqlTableProxy> OpenTemporaryTable(TzkSqlNode* owner, std::string_view name,
                                                       uint8_t openMode = 0);
  // Takes the cursor (SELECT ... INTO a "#" table); a table of that name is
  // dropped first.
  void ReplaceTemporaryTable(std::string_view name, TzkServerObjectPtr<TzkAbstractCursor> cursor);
  void DropTemporaryTables() noexcept override;
  // The stored cursor of a temporary table; nullptr when none.
  TzkAbstractCursor* FindTemporaryTable(std::string_view name) const;
  // Removes the entry whose cursor is `cursor` (the cursor is not freed:
  // its table proxy closes it). False when none holds it.
  bool ReleaseTemporaryTableCursor(const TzkAbstractCursor* cursor) noexcept;
  int32_t TemporaryTableCount() const noexcept { return static_cast<int32_t>(temporaryTables_.size()); }
  // IzkSqlTableProxyHost: a table proxy's insert changed the
  // auto-increment value; a table proxy over a stored cursor goes away
  // (its entry is removed, the proxy closes the cursor).
  void TableInserted(uint32_t autoIncValue) override { lastIdentity_ = static_cast<int32_t>(autoIncValue); }
  void TableProxyClosing(TzkAbstractCursor* cursor) noexcept override { (void)ReleaseTemporaryTableCursor(cursor); }

  // ---- Cursors waiting for the next statement ----
  // A shared base-table cursor whose statement is done waits here for the
  // next open of the same table in the same mode (read-only or read-write;
  // names compared ignoring case), instead of being freed and a new one
  // opened: up to
  // kWaitingCursors, the oldest freed beyond. While it waits it is an
  // ordinary open cursor of its table (share checks, monitors) holding no
  // table link, record lock, filter, range or position; its close callback
  // frees it whenever the table wants to close (a delete, empty, rename,
  // restructure or index change of any session, another open's share
  // conflict, the close of inactive tables). Taken again, it is set back
  // to a new cursor's state. Only tables without BLOB fields, password,
  // full-text or referential-integrity engines wait (see
  // TzkServerTableCursor::MayWaitForReuse). Close lets go of them (the
  // database frees them with its cursors).
  bool KeepWaitingCursor(std::string_view tableName, TzkAbstractCursor& cursor) noexcept override;
  size_t WaitingCursorCount() const;
  static constexpr size_t kWaitingCursors = 8;

  // This proxy for an empty name or the own alias (ignoring case); a cached
  // secondary database of exactly that name; else the database opened by
  // "Name", then by "Path", on the same transaction context (a failure of
  // the second raises EzkSqlDatabaseProxyException).
  TzkSqlDatabaseProxy& GetDatabase(std::string_view name);
  int32_t SecondaryDatabaseCount() const noexcept { return static_cast<int32_t>(secondaries_.size()); }

  // The first other table of the folder (names with "$SQL$" skipped) that
  // depends on `table` (or on its column); false when none.
  bool FindDependentTable(std::string_view table, std::string& name);
  bool FindColumnDependentTable(std::string_view table, std::string_view column, std::string& name);

  // ---- Table creation and foreign-key lookup (zksqlCreateTable.cpp) ----
  // Builds the dictionary of the definition and creates the table (a "#"
  // name or kind 3: a temporary table of this proxy). Raises on every
  // failure; a master table given a reference by a foreign key gets it
  // taken off again when a later step fails.
  void CreateTable(const TzkSqlTableDefinition& definition);
  // The index of `referencedTable` that a foreign key from `referringTable`
  // points to. With `referencedNames` given: the first unfiltered unique
  // index over exactly those columns (names ignoring case, types that the
  // key's column types may refer to); without: the default index when it
  // is unique over `implicitWidth` columns, whose column names are then
  // stored in `referencedNames`. `referringProxy` serves a reference of a
  // table to itself.
  std::string FindReferencedKey(std::string_view referencedTable, std::string_view referringTable,
                                const std::vector<std::string>& referringNames,
                                const TzkSqlForeignKeyConstraint& foreignKey, TzkSqlTableProxy* referringProxy,
                                int32_t implicitWidth, std::vector<std::string>& referencedNames);
  // The master side of a foreign key on `referencedTable` (restructures
  // it); `referringProxy` serves a reference of a table to itself.
  void AddReference(std::string_view referencedTable, std::string_view referringTable,
                    TzkSqlTableProxy* referringProxy, int32_t deleteRule, int32_t updateRule, bool explicitColumns,
                    const std::vector<std::string>& columnNames, std::string_view referringIndex);

  // ---- Transactions (IzkSqlDatabaseLink) ----
  bool InExplicitTransaction() const override { return explicitTransaction_; }
  void SetExplicitTransaction(bool on) override { explicitTransaction_ = on; }
  // Returns the code (not raised).
  [[nodiscard]] TzkErrorCode StartTransaction(bool snapshot, bool implicit) override;
  // A nil first entry: a snapshot start. Otherwise exclusive access to the
  // cursors of entries 0..highIndex. A code raises unless `noRaise`.
  TzkErrorCode StartTransactionWith(TzkSqlTableProxy* const* tables, int32_t highIndex, bool implicit,
                                    bool noRaise);
  void Commit() override;
  void Rollback() override;
  [[nodiscard]] TzkErrorCode GetTransactionLevel(int32_t& level) override;

  // ---- Values ----
  // The last identity, else the database's last auto-increment value; NULL
  // when 0.
  void GetLastIdentity(TzkVariant& value) const;
  int32_t GetLastIdentityValue() const noexcept { return lastIdentity_; }
  void SetLastIdentity(int32_t value) noexcept { lastIdentity_ = value; }
  void GetCurrentUser(std::string& name) const;
  // Codes of the single operations are ignored.
  void AddSessionPasswords(const TStringList& passwords);
  void RemoveSessionPasswords(const TStringList& passwords);
  [[nodiscard]] TzkErrorCode ClearSessionPasswords();
  [[nodiscard]] TzkErrorCode ClearPasswords() override { return ClearSessionPasswords(); }
  [[nodiscard]] TzkErrorCode AddPassword(std::string_view password) override;
  [[nodiscard]] TzkErrorCode RemovePassword(std::string_view password) override;
  TzkAbstractDatabase* ServerDatabase() const override;
  TzkAbstractTransContext* ServerTransContext() const override;
  TzkAbstractSession* ServerSession() const override;

  // ---- Result tables (zksqlResultTables.cpp) ----
  // An in-memory table (a cursor's temporary table, kind 3) over the
  // columns (name, type, units, decimals, hidden flag, locale; never
  // required) without any index, so rows stay in insertion order; the
  // returned proxy owns its cursor, is marked temporary and belongs to the
  // caller. Raises the engine exception when the table cannot be made.
  std::unique_ptr<TzkSqlTableProxy> CreateResultTable(TzkSqlNode* owner, const TzkSqlFieldDefList& columns);
  // The same for a caller that has already made the columns' layout key
  // (ResultLayoutKey(columns), nothing else).
  std::unique_ptr<TzkSqlTableProxy> CreateResultTable(TzkSqlNode* owner, const TzkSqlFieldDefList& columns,
                                                      std::string layout);
  // The same for described columns and their layout key
  // (ResultLayoutKey(columns)): their definition list is built only when
  // neither a parked table nor a spare dictionary of the layout serves
  // (either was made from a list of the same names, types and sizes, so
  // the list's checks answered for it then).
  std::unique_ptr<TzkSqlTableProxy> CreateResultTable(TzkSqlNode* owner,
                                                      const std::vector<TzkSqlResultColumn>& columns,
                                                      std::string layout);
  // The same with the columns' required flags kept and one index `indexName`
  // (its only and default index: a composite key in file 0, duplicates
  // allowed) whose plain key fields are the columns `keyColumns[0 ..
  // keyCount - 1]` (positions in `columns`), in order.
  std::unique_ptr<TzkSqlTableProxy> CreateIndexedResultTable(TzkSqlNode* owner, const TzkSqlFieldDefList& columns,
                                                             int32_t keyCount, const int32_t* keyColumns,
                                                             std::string_view indexName);

  // Kept result tables: a prepared SELECT keeps the table of the result it
  // handed out and fills it again at its next execution when the client
  // has let go of it (see docs/sql.md, "Result tables").
  // The layout key of a plain result table: each column's name, type,
  // units, decimals and hidden flag; empty when a column has a locale (such
  // a table is never kept).
  static std::string ResultLayoutKey(const TzkSqlFieldDefList& columns);
  // The same key of described columns (equal to the key of the list
  // AddResults makes of them).
  static std::string ResultLayoutKey(const std::vector<TzkSqlResultColumn>& columns);
  // Adds to `dictionary` (a new one) the fields of a result table's
  // columns (required only when `keepRequired`), removes its indices and
  // lays its records out by the row width (the variable record engine
  // from zkSqlResultVariableRecordLength bytes on).
  static void BuildResultDictionary(const TzkSqlFieldDefList& columns, bool keepRequired,
                                    TzkDataDictionary& dictionary);
  // A new cursor over the result table's temporary table, to hand out
  // while `table` keeps its own. Raises the engine exception.
  TzkServerObjectPtr<TzkAbstractCursor> OpenKeptResultCursor(TzkSqlTableProxy& table);
  // Whether a kept result table may be emptied and filled again: its cursor
  // is the table's only one (every cursor handed out is freed), and the
  // table still has no index and no BLOB field.
  static bool IsKeptResultFree(const TzkSqlTableProxy& table);
  // The result table is written in a transaction of its own (see
  // CreateResultTable) that still holds its rows: its writes need no level
  // of the database's transaction.
  static bool IsPrivateResult(const TzkSqlTableProxy& table);

  // ---- Dictionary cache ----
  void BeginDictionaryCache();
  // The cache must exist.
  TzkDataDictionary* GetCachedDictionary(std::string_view tableName);
  // The count must not become negative.
  void EndDictionaryCache();
  int32_t DictionaryCacheUsers() const noexcept { return cacheUsers_; }

 private:
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
      return zkCompareTextAscii(a, b) < 0;
    }
  };
  TzkServerTransContext& Context() const;
  TzkServerSession& Session() const;
  // A result table's proxy over its new or parked cursor (made private,
  // marked temporary; it owns the cursor).
  std::unique_ptr<TzkSqlTableProxy> AdoptResultCursor(TzkSqlNode* owner,
                                                      TzkServerObjectPtr<TzkServerTableCursor> cursor);
  // Step 2 of the dependent-table search for one name.
  bool FindDependent(std::string_view table, const std::string* column, std::string& name);
  // Debug builds: not closed (reported) and the session's owner lock held
  // by the caller (asserted).
  void AssertOpen() const;
  // The waiting cursor of `tableName` opened read-only or not, out of the
  // list, set back to a new cursor's state (on the index it was left on
  // when `physicalOrder`, for NotePhysicalOrderPending); nullptr when none
  // waits or it
  // cannot be reset (it is freed then).
  TzkServerTableCursor* TakeWaitingCursor(std::string_view tableName, bool readOnly, bool physicalOrder);
  // Out of the list without being freed (Close: the database frees them).
  void ReleaseWaitingCursors() noexcept;
  // The close callback of waiting cursors: frees the cursor when it still
  // waits (the global list of waiting cursors decides, not `data`).
  static bool WaitingCursorClose(void* data, TzkAbstractCursor* cursor);

  bool closed_ = false;
  TzkSqlPSMDictionaryMode mode_;
  TzkServerDatabase* database_;
  std::map<std::string, TzkServerObjectPtr<TzkAbstractCursor>, Less> temporaryTables_;
  int32_t lastIdentity_ = 0;
  TzkLCID locale_;
  const TzkFormatSettings* formatSettings_;  // zkSqlFormatSettings' (process lifetime)
  bool explicitTransaction_ = false;
  std::vector<std::unique_ptr<TzkSqlSecondaryDatabase>> secondaries_;
  bool ownsDatabase_;
  std::unique_ptr<TzkSqlDictionaryCache> cache_;
  int32_t cacheUsers_ = 0;
  bool destroying_ = false;
  std::unique_ptr<TzkSqlPSMDictionary> store_;
  // Waiting cursors, oldest first (guarded by the process-wide waiting lock
  // of zksqlDatabaseProxy.cpp, which the close callbacks of other threads
  // take too).
  struct TzkWaitingCursor {
    std::string table;
    TzkServerTableCursor* cursor;
    bool readOnly;
  };
  std::vector<TzkWaitingCursor> waiting_;
};

// Record engine of result tables: rows of a record buffer at least this
// long are kept by the "Variable" engine with "Smart" compression (a wide,
// mostly empty text column then costs only its used bytes); shorter rows by
// the default static engine, whose fixed slots are read and written without
// a heap. The threshold is what bench/result_tables measured (see
// docs/performance.md, "Result tables").
inline constexpr int32_t zkSqlResultVariableRecordLength = 256;

// Attaches a database's proxy to it: the proxy lives until the database is
// destroyed (action 1 closes it; the extender frees it).
class TzkSqlDatabaseProxyExtender : public TzkBaseEngineExtender {
 public:
  TzkSqlDatabaseProxyExtender(TzkServerDatabase& database, TzkSqlPSMDictionaryMode mode, TzkLCID locale);
  ~TzkSqlDatabaseProxyExtender() override;
  [[nodiscard]] TzkErrorCode Notify(int32_t action, bool before, int32_t highIndex,
                                    const TzkNotifyArg* args) override;
  TzkSqlDatabaseProxy& Proxy() const noexcept { return *proxy_; }

 private:
  std::unique_ptr<TzkSqlDatabaseProxy> proxy_;
};

// The proxy attached to the database, created on first use; a later call
// with another locale or mode gets the existing proxy unchanged.
TzkSqlDatabaseProxy& zkGetSqlDatabaseProxy(TzkServerDatabase& database, TzkLCID locale,
                                           TzkSqlPSMDictionaryMode mode);
// The same for the cursor's database (a server database).
TzkSqlDatabaseProxy& zkGetSqlDatabaseProxyOfCursor(TzkAbstractCursor& cursor, TzkLCID locale,
                                                   TzkSqlPSMDictionaryMode mode);

// "orders:lines" and "ORDERS" (either order): whether one names a nested
// table of the other (the part before the first ":" equals the other name,
// ignoring case).
bool zkIsParentTableName(std::string_view first, std::string_view second);

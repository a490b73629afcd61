// The store of a database's stored procedures, functions, views and
// triggers: four tables "$SQL$PROCEDURES", "$SQL$FUNCTIONS", "$SQL$VIEWS"
// and "$SQL$TRIGGERS" in the database's folder, one row per object (Name,
// for triggers Target, Description, Code = the node stream of the CREATE
// node that defined it, Source, and unused placeholders). The table layout
// is on docs/formats/sql-routine-store.md.
//
// One store per database proxy, made with the proxy: the constructor opens
// each table (a Name or Target field of another string type is first
// restructured to NullString), creates a missing one when the database is
// writable (table kind = the store's mode), and makes sure of its indexes
// ("ixName" unique on Name, for triggers also "ixTarget" on Target, both
// ignoring case). A table that cannot be opened or made, or that lacks its
// Name (Target) field, is left out: its kind answers as for a read-only
// database without the table. "ixName" is the active index of every table
// outside the operations.
//
// Threads: a statement's thread brackets its calls with Lock and Unlock
// (re-entrant for the holder, the count is the depth); every operation but
// the constructor, the destructor, Lock and Unlock asserts that the store
// is held. The constructor holds the folder's table-list lock while it
// opens, makes and upgrades the tables, and runs inside an engine entry of
// the session (the owner lock held).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlNode.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlPSMException, EzkSqlProxyException);

// The four kinds of stored object, in the order the tables are opened.
enum class TzkSqlPSMKind : uint8_t { Procedure = 0, View = 1, Function = 2, Trigger = 3 };
inline constexpr int zkSqlPSMKindCount = 4;

// The CREATE node class each kind's Code holds (the statements unit's
// classes); a search reads one node of that class from a row. Without one
// installed any root node is taken.
void zkSetSqlPSMNodeClass(TzkSqlPSMKind kind, const TzkSqlNode::TClass* cls) noexcept;

// The routine resolvers a store owns (the statements unit's function
// resolver hub, trigger resolver and stored procedure resolver). Made
// through the installed factory with the store's database proxy; none
// without one.
class IzkSqlPSMResolvers {
 public:
  virtual ~IzkSqlPSMResolvers() = default;
  // The database proxy is made (after its store): the database's hub
  // learns its database.
  virtual void AttachDatabase(TzkSqlDatabaseProxy& database) { (void)database; }
};
using TzkSqlPSMResolverFactory = std::unique_ptr<IzkSqlPSMResolvers> (*)(TzkSqlDatabaseProxy& database);
void zkSetSqlPSMResolverFactory(TzkSqlPSMResolverFactory factory) noexcept;

class TzkSqlPSMDictionary {
 public:
  TzkSqlPSMDictionary(TzkSqlDatabaseProxy& database, TzkSqlPSMDictionaryMode mode);
  // Frees the resolvers, then each table proxy (its owner cleared first).
  // The stored objects stay in the tables.
  ~TzkSqlPSMDictionary();
  TzkSqlPSMDictionary(const TzkSqlPSMDictionary&) = delete;
  TzkSqlPSMDictionary& operator=(const TzkSqlPSMDictionary&) = delete;

  void Lock() ZK_ACQUIRE(lock_);
  void Unlock() ZK_RELEASE(lock_);
  int32_t LockCount() const noexcept { return lockCount_.load(std::memory_order_acquire); }
  // dmDisabled: EzkSqlPSMException 12289.
  void CheckEnabled() const;
  TzkSqlPSMDictionaryMode GetMode() const noexcept { return mode_; }
  // The kind's table, nullptr when it has none.
  TzkSqlTableProxy* GetTable(TzkSqlPSMKind kind) const noexcept { return tables_[Index(kind)].get(); }
  IzkSqlPSMResolvers* GetResolvers() const noexcept { return resolvers_.get(); }

  // ---- The operations of each kind ----
  // A new empty stream for the CREATE node's stream; the name must be
  // given and not yet stored.
  std::unique_ptr<TzkMemoryStream> AddBegin(TzkSqlPSMKind kind, std::string_view name);
  // Stores the row (Code = the stream's bytes) and frees the stream; on a
  // failure the stream stays the caller's. `target`: triggers only.
  void AddEnd(TzkSqlPSMKind kind, std::string_view name, std::string_view target, std::u16string_view description,
              std::unique_ptr<TzkMemoryStream>& stream, std::u16string_view source);
  void Delete(TzkSqlPSMKind kind, std::string_view name);
  // Never raise: false / an empty list for a disabled store or a kind
  // without table.
  bool Exists(TzkSqlPSMKind kind, std::string_view name);
  std::unique_ptr<TStringList> List(TzkSqlPSMKind kind);
  // The Code bytes at position 0; the caller owns the stream until Release.
  std::unique_ptr<TzkMemoryStream> Load(TzkSqlPSMKind kind, std::string_view name);
  void Release(std::unique_ptr<TzkMemoryStream> stream);
  // `target` is filled for triggers only.
  bool Info(TzkSqlPSMKind kind, std::string_view name, std::u16string& source, std::u16string& description,
            std::string* target = nullptr);
  // The triggers of the table ("ixTarget"), "ixName" active again after.
  std::unique_ptr<TStringList> TriggerListForTable(std::string_view table);

  // ---- Dependency searches ----
  // The first object of the kind (other than `name` for procedures,
  // functions and views) whose CREATE node refers to the table (or its
  // column); `name` receives it.
  bool FindReferencingTable(TzkSqlPSMKind kind, std::string_view table, std::string& name);
  bool FindReferencingColumn(TzkSqlPSMKind kind, std::string_view table, std::string_view column,
                             std::string& name);

  // ---- The operations by their kind names ----
  std::unique_ptr<TzkMemoryStream> ProcedureAddBegin(std::string_view name) { return AddBegin(TzkSqlPSMKind::Procedure, name); }
  std::unique_ptr<TzkMemoryStream> FunctionAddBegin(std::string_view name) { return AddBegin(TzkSqlPSMKind::Function, name); }
  std::unique_ptr<TzkMemoryStream> ViewAddBegin(std::string_view name) { return AddBegin(TzkSqlPSMKind::View, name); }
  std::unique_ptr<TzkMemoryStream> TriggerAddBegin(std::string_view name) { return AddBegin(TzkSqlPSMKind::Trigger, name); }
  bool ProcedureExists(std::string_view name) { return Exists(TzkSqlPSMKind::Procedure, name); }
  bool FunctionExists(std::string_view name) { return Exists(TzkSqlPSMKind::Function, name); }
  bool ViewExists(std::string_view name) { return Exists(TzkSqlPSMKind::View, name); }
  bool TriggerExists(std::string_view name) { return Exists(TzkSqlPSMKind::Trigger, name); }
  void ProcedureDelete(std::string_view name) { Delete(TzkSqlPSMKind::Procedure, name); }
  void FunctionDelete(std::string_view name) { Delete(TzkSqlPSMKind::Function, name); }
  void ViewDelete(std::string_view name) { Delete(TzkSqlPSMKind::View, name); }
  void TriggerDelete(std::string_view name) { Delete(TzkSqlPSMKind::Trigger, name); }
  std::unique_ptr<TzkMemoryStream> ProcedureLoad(std::string_view name) { return Load(TzkSqlPSMKind::Procedure, name); }
  std::unique_ptr<TzkMemoryStream> FunctionLoad(std::string_view name) { return Load(TzkSqlPSMKind::Function, name); }
  std::unique_ptr<TzkMemoryStream> ViewLoad(std::string_view name) { return Load(TzkSqlPSMKind::View, name); }
  std::unique_ptr<TzkMemoryStream> TriggerLoad(std::string_view name) { return Load(TzkSqlPSMKind::Trigger, name); }
  void ProcedureRelease(std::unique_ptr<TzkMemoryStream> s) { Release(std::move(s)); }
  void FunctionRelease(std::unique_ptr<TzkMemoryStream> s) { Release(std::move(s)); }
  void ViewRelease(std::unique_ptr<TzkMemoryStream> s) { Release(std::move(s)); }
  void TriggerRelease(std::unique_ptr<TzkMemoryStream> s) { Release(std::move(s)); }

 private:
  static constexpr size_t Index(TzkSqlPSMKind kind) noexcept { return static_cast<size_t>(kind); }
  void AssertLocked() const;
  // The kind's table; the kind's no-table message when it has none.
  TzkSqlTableProxy& TableOrRaise(TzkSqlPSMKind kind) const;
  // Ranges "ixName" on the name; true on a row (the record buffer holds
  // it). The range stays until the next lookup or list.
  bool FindRow(TzkSqlTableProxy& table, std::string_view name);
  void OpenOrCreate(TzkSqlPSMKind kind);
  std::unique_ptr<TzkSqlTableProxy> OpenKindTable(TzkSqlPSMKind kind);
  void CreateKindTable(TzkSqlPSMKind kind);
  // Name (and Target) to NullString through a restructure; false when it
  // failed. Frees the table proxy in every case.
  bool UpgradeNameFields(std::unique_ptr<TzkSqlTableProxy> table, TzkSqlPSMKind kind);
  void EnsureIndex(TzkSqlTableProxy& table, std::string_view indexName, std::string_view fieldName,
                   uint8_t duplicates);
  bool Search(TzkSqlPSMKind kind, std::string_view skip, std::string_view table, const std::string* column,
              std::string& name);

  TzkPadlock lock_;
  std::atomic<int32_t> lockCount_{0};
  TzkSqlDatabaseProxy& database_;
  TzkSqlPSMDictionaryMode mode_;
  std::unique_ptr<IzkSqlPSMResolvers> resolvers_;
  std::array<std::unique_ptr<TzkSqlTableProxy>, zkSqlPSMKindCount> tables_;
};

// Holds a store for a scope.
class TzkSqlPSMLockGuard {
 public:
  explicit TzkSqlPSMLockGuard(TzkSqlPSMDictionary& store) ZK_NO_THREAD_SAFETY_ANALYSIS : store_(store) {
    store_.Lock();
  }
  ~TzkSqlPSMLockGuard() ZK_NO_THREAD_SAFETY_ANALYSIS { store_.Unlock(); }
  TzkSqlPSMLockGuard(const TzkSqlPSMLockGuard&) = delete;
  TzkSqlPSMLockGuard& operator=(const TzkSqlPSMLockGuard&) = delete;

 private:
  TzkSqlPSMDictionary& store_;
};

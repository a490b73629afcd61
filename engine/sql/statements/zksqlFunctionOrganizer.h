// Function resolvers: what a routine name denotes.
//
// One process-wide hub (zkGetServerWideResolverHub) holds the internal
// resolver with the built-in functions. Each database's routine store owns
// a database hub, whose children are, in order, the process-wide hub and
// the database's stored-routine resolver, plus a trigger resolver that
// belongs to no hub. A hub asks its children in order; the first answer
// wins, so a built-in hides a stored routine of the same name, and (inside
// the stored-routine resolver) a procedure hides a function.
//
// Membership: a resolver keeps the hubs it belongs to, a hub its children.
// A resolver freed first leaves its hubs, newest first; a hub freed first
// removes its children without freeing them.
//
// Locks, in this order: a hub's child list (lookups and broadcasts shared,
// adding and removing exclusive, each for the whole operation), then the
// child's hub list, then the database's routine store (loading a stored
// routine). The entry list of a multi-function resolver has no lock: it is
// filled and emptied while the SQL layer starts and ends, and only read in
// between.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zkllComponent.h"
#include "zkllStringList.h"
#include "zkllWideString.h"
#include "zksqlPSMDictionary.h"

class TzkSqlAbstractFunc;
class TzkSqlNode;
class TzkBaseResolverHub;
class TzkBaseSqlFunctionResolver;
class TzkInternalSqlFunctionResolver;

// The identifier of the entry interface; nothing queries it.
inline constexpr const char* zkSqlFunctionEntryInterfaceId = "{01BE2275-F8E8-46D2-8E02-B4BB162360FF}";

// The getters of one named function entry (result code 0 and the text).
class IzkSqlFunctionEntry {
 public:
  virtual TzkErrorCode GetName(std::u16string& text) const = 0;
  virtual TzkErrorCode GetDescription(std::u16string& text) const = 0;
  // 0..2: the further texts (empty in this system).
  virtual TzkErrorCode GetText(int32_t index, std::u16string& text) const = 0;

 protected:
  ~IzkSqlFunctionEntry() = default;
};

// One named function entry of a multi-function resolver; owns its
// function object.
class TzkBaseSqlFunction : public TzkObject, public IzkSqlFunctionEntry {
 public:
  // Gives the function object the entry's name (8-bit) and description.
  TzkBaseSqlFunction(TzkBaseSqlFunctionResolver* resolver, std::u16string_view name,
                     std::unique_ptr<TzkSqlAbstractFunc> function, std::u16string_view description);
  ~TzkBaseSqlFunction() override;

  TzkErrorCode GetName(std::u16string& text) const override;
  TzkErrorCode GetDescription(std::u16string& text) const override;
  TzkErrorCode GetText(int32_t index, std::u16string& text) const override;

  const std::u16string& Name() const noexcept { return name_; }
  TzkSqlAbstractFunc* Function() const noexcept { return function_.get(); }
  TzkBaseSqlFunctionResolver* Resolver() const noexcept { return resolver_; }
  bool Active() const noexcept { return active_; }
  void SetActive(bool on) noexcept { active_ = on; }
  std::u16string Texts[3];

 private:
  std::u16string name_;
  std::u16string description_;
  std::unique_ptr<TzkSqlAbstractFunc> function_;
  TzkBaseSqlFunctionResolver* resolver_;
  bool active_ = false;
};

// ForEachFunction's callback: each entry with the caller's data.
using TzkSqlFunctionCallback = std::function<void(TzkBaseSqlFunction& entry, void* data)>;
// ForEachResolver's callback.
using TzkSqlResolverCallback = std::function<void(TzkBaseSqlFunctionResolver& resolver, void* data)>;

class TzkBaseSqlFunctionResolver : public TzkComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  // ---- Virtual operations, in slot order ----
  // True joins the server-wide hub, false leaves it; unchanged does nothing.
  virtual void SetGlobal(bool global);
  virtual void SetOwnerComponent(TzkComponent* component);
  // The function object for the name and the resolver that found it;
  // nullptr when none. Shared objects are the registered ones; stored
  // routines are fresh copies the caller releases.
  virtual TzkSqlAbstractFunc* FindFunction(std::u16string_view name, TzkBaseSqlFunctionResolver*& finder);
  virtual void NotifyDown() {}
  virtual void NotifyUp() {}
  virtual void AttachDatabase(TzkSqlDatabaseProxy* database) { (void)database; }
  // Under the store lock: the database's procedure of the name, else its
  // function (a fresh node the caller owns); nullptr when neither and
  // silent, else "A stored procedure with the name %s does not exist".
  virtual std::unique_ptr<TzkSqlAbstractFunc> LoadRoutine(TzkSqlDatabaseProxy& database, std::string_view name,
                                                          bool silent);
  virtual void ForEachFunction(const TzkSqlFunctionCallback& callback, void* data) { (void)callback, (void)data; }

  // ---- Fields ----
  void SetDatabase(TzkSqlDatabaseProxy* database) noexcept { database_ = database; }
  TzkSqlDatabaseProxy* GetDatabase() const noexcept { return database_; }
  bool IsGlobal() const noexcept { return global_; }
  TzkComponent* OwnerComponent() const noexcept { return ownerComponent_; }
  const std::string& StorageName() const noexcept { return storageName_; }
  const std::string& StorageDescription() const noexcept { return storageDescription_; }
  // The hubs this resolver belongs to, in order of joining (a snapshot).
  std::vector<TzkBaseResolverHub*> Hubs() const;

 protected:
  TzkBaseSqlFunctionResolver() = default;
  ~TzkBaseSqlFunctionResolver() override;
  // Leaves every hub, newest first.
  void BeforeDestruction() override;
  void SetLabels(std::string_view storageName, std::string_view storageDescription, std::string_view displayName);

 private:
  friend class TzkBaseResolverHub;
  void JoinHub(TzkBaseResolverHub* hub);
  void LeaveHub(TzkBaseResolverHub* hub) noexcept;

  TzkComponent* ownerComponent_ = nullptr;
  std::string storageName_;
  std::string storageDescription_;
  mutable std::mutex hubsLock_;
  std::vector<TzkBaseResolverHub*> hubs_;  // guarded by hubsLock_
  TzkSqlDatabaseProxy* database_ = nullptr;
  bool global_ = false;
};

class TzkBaseResolverHub : public TzkBaseSqlFunctionResolver {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkSqlAbstractFunc* FindFunction(std::u16string_view name, TzkBaseSqlFunctionResolver*& finder) override;
  void NotifyDown() override;
  void NotifyUp() override;
  // The first call initialises the hub; every call passes the database on.
  void AttachDatabase(TzkSqlDatabaseProxy* database) override;
  void ForEachFunction(const TzkSqlFunctionCallback& callback, void* data) override;
  virtual void Initialize() { initialized_ = true; }
  // Each child, descending into children that are hubs.
  virtual void ForEachResolver(const TzkSqlResolverCallback& callback, void* data);

  // A child already present is left alone.
  void AddResolver(TzkBaseSqlFunctionResolver* child);
  // The child must be present (internal error otherwise); it is not freed.
  void RemoveResolver(TzkBaseSqlFunctionResolver* child);
  bool IsInitialized() const noexcept { return initialized_; }
  int32_t ChildCount() const;
  TzkBaseSqlFunctionResolver* Child(int32_t index) const;

 protected:
  TzkBaseResolverHub();
  // Removes every child (the first one until none is left), then leaves
  // its own hubs.
  void BeforeDestruction() override;

 private:
  mutable std::shared_mutex childrenLock_;
  std::vector<TzkBaseSqlFunctionResolver*> children_;  // guarded by childrenLock_
  bool initialized_ = false;
};

// The process-wide hub; owns the internal resolver, its only child.
class TzkServerWideResolverHub : public TzkBaseResolverHub {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkServerWideResolverHub();
  TzkInternalSqlFunctionResolver& Internal() const noexcept { return *internal_; }
  void AfterConstruction() override;

 protected:
  ~TzkServerWideResolverHub() override;
  void BeforeDestruction() override;

 private:
  TzkInternalSqlFunctionResolver* internal_ = nullptr;  // owned
};

// One per database: the server-wide hub first, then the stored routines.
class TzkDatabaseResolverHub : public TzkBaseResolverHub {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkDatabaseResolverHub();
  void AfterConstruction() override;

 protected:
  void BeforeDestruction() override;
};

class TzkBaseFunctionStorage : public TzkBaseSqlFunctionResolver {
  ZK_CLASS_INFO(TzkClassInfo)

 protected:
  TzkBaseFunctionStorage() = default;
};

// Names ignoring ASCII case.
struct TzkSqlRoutineNameLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept { return zkCompareTextAscii(a, b) < 0; }
};

class TzkMultiFunctionResolver : public TzkBaseFunctionStorage {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkSqlAbstractFunc* FindFunction(std::u16string_view name, TzkBaseSqlFunctionResolver*& finder) override;
  void ForEachFunction(const TzkSqlFunctionCallback& callback, void* data) override;
  // A new (inactive) entry when the name is not yet listed; a listed name
  // keeps its entry and the object is freed.
  virtual void RegisterFunction(TzkSqlDatabaseProxy* database, std::u16string_view name,
                                std::unique_ptr<TzkSqlAbstractFunc> function, std::u16string_view description);
  // "Function %s does not exist" for an absent name; else frees the entry
  // and its object, and with a database deletes its stored function row.
  virtual void UnregisterFunction(TzkSqlDatabaseProxy* database, std::u16string_view name);
  virtual void ActivateAll();
  virtual void DeactivateAll();
  // One line per entry in name order: name "=1" (active) or "=0".
  virtual void GetActiveList(TStringList& list) const;
  virtual void SetActiveList(const TStringList& list);
  TzkBaseSqlFunction* FindEntry(std::string_view name) const;
  int32_t EntryCount() const noexcept { return static_cast<int32_t>(entries_.size()); }

 protected:
  TzkMultiFunctionResolver() = default;
  ~TzkMultiFunctionResolver() override;

 private:
  std::map<std::string, std::unique_ptr<TzkBaseSqlFunction>, TzkSqlRoutineNameLess> entries_;
};

// The built-in functions, registered active.
class TzkInternalSqlFunctionResolver : public TzkMultiFunctionResolver {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkInternalSqlFunctionResolver();
  using TRegisterCallback =
      std::function<void(TzkSqlDatabaseProxy* database, std::string_view name, std::unique_ptr<TzkSqlAbstractFunc>)>;
  using TUnregisterCallback = std::function<void(TzkSqlDatabaseProxy* database, std::string_view name)>;
  void RegisterBuiltin(TzkSqlDatabaseProxy* database, std::string_view name,
                       std::unique_ptr<TzkSqlAbstractFunc> function);
  TRegisterCallback GetRegisterCallback();
  TUnregisterCallback GetUnregisterCallback();
};

// The stored routines of one database; answers fresh copies.
class TzkStoredProcsResolver : public TzkBaseFunctionStorage {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkStoredProcsResolver();
  // LoadRoutine for its own database, silent; reports itself.
  TzkSqlAbstractFunc* FindFunction(std::u16string_view name, TzkBaseSqlFunctionResolver*& finder) override;
  // With `persist`: StoreFunction; keeps no entry.
  virtual void RegisterFunction(TzkSqlDatabaseProxy& database, std::string_view name, bool persist,
                                const TzkSqlNode& node, std::u16string_view description, std::u16string_view source);
  virtual void UnregisterFunction(TzkSqlDatabaseProxy* database, std::string_view name) {
    if (database) DeleteFunction(*database, name);
  }
  // Writes the node into a new row; a failed write stores nothing.
  virtual void StoreFunction(TzkSqlDatabaseProxy& database, std::string_view name, std::u16string_view description,
                             std::u16string_view source, const TzkSqlNode& node);
  void StoreProcedure(TzkSqlDatabaseProxy& database, std::string_view name, const TzkSqlNode& node,
                      std::u16string_view description, std::u16string_view source);
  // Holds the store lock for the whole operation.
  void StoreTrigger(TzkSqlDatabaseProxy& database, std::string_view name, std::string_view target,
                    const TzkSqlNode& node, std::u16string_view description, std::u16string_view source);
  void DeleteFunction(TzkSqlDatabaseProxy& database, std::string_view name);
  void DeleteProcedure(TzkSqlDatabaseProxy& database, std::string_view name);
  void DeleteTrigger(TzkSqlDatabaseProxy& database, std::string_view name);

 private:
  void Store(TzkSqlDatabaseProxy& database, TzkSqlPSMKind kind, std::string_view name, std::string_view target,
             const TzkSqlNode& node, std::u16string_view description, std::u16string_view source);
};

class TzkTriggerResolver : public TzkStoredProcsResolver {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkTriggerResolver() = default;
};

// The resolvers a database's routine store owns.
class TzkSqlDatabaseResolvers : public IzkSqlPSMResolvers {
 public:
  explicit TzkSqlDatabaseResolvers(TzkSqlDatabaseProxy& database);
  ~TzkSqlDatabaseResolvers() override;
  void AttachDatabase(TzkSqlDatabaseProxy& database) override;
  TzkDatabaseResolverHub& Hub() const noexcept { return *hub_; }
  TzkStoredProcsResolver& StoredProcs() const noexcept { return *storedProcs_; }
  TzkTriggerResolver& Triggers() const noexcept { return *triggers_; }

 private:
  TzkComponentPtr<TzkDatabaseResolverHub> hub_;
  TzkComponentPtr<TzkTriggerResolver> triggers_;
  TzkComponentPtr<TzkStoredProcsResolver> storedProcs_;
};

// The process-wide hub (nullptr before the SQL layer starts / after it ends).
TzkServerWideResolverHub* zkGetServerWideResolverHub() noexcept;
// The database's resolvers (nullptr without a store or resolvers).
TzkSqlDatabaseResolvers* zkSqlDatabaseResolvers(TzkSqlDatabaseProxy& database) noexcept;
// The routine a name denotes for a statement of the database (the
// process-wide hub without one); nullptr when none.
TzkSqlAbstractFunc* zkSqlFindRoutine(TzkSqlDatabaseProxy* database, std::string_view name);

// Start-up step: creates the process-wide hub and installs the store's
// resolver factory, the routine lookup of column references; the end
// undoes it and frees the hub.
void zksqlCreateResolverHub();
void zksqlFreeResolverHub() noexcept;

/*
 * Finds the function node behind a routine name by walking a tree of resolvers, and keeps the
 * routines those resolvers serve. A hub asks its children in the order they were added and the
 * first answer wins. One server-wide hub holds the built-in functions, and each database has a hub
 * with the server-wide hub and a stored-routine resolver as children. Built-ins live in a map in
 * memory, while stored routines are decoded from the database's routine store at each lookup. Hub
 * and child list each other, so links are made and cut through AddResolver and RemoveResolver.
 * zksqlCreateResolverHub must run before databases build their resolvers, and zksqlFreeResolverHub
 * undoes it.
 */
#include "zksqlFunctionOrganizer.h"

#include <algorithm>
#include <atomic>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"
#include "zksqlDatabaseLink.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlExprNodes.h"
#include "zksqlPSM.h"

// ---- Class information -----------------------------------------------------------------

#define ZK_RESOLVER_CLASS_INFO(Class, Base)                                  \
  const TzkClassInfo& Class::StaticClassInfo() noexcept {                    \
    static const TzkClassInfo info(#Class, &Base::StaticClassInfo());        \
    return info;                                                             \
  }

// Each class links to its base's info, which forms the inheritance chain at run time. The info
// objects are function-local statics built on first use, so the order of these lines does not
// matter.
ZK_RESOLVER_CLASS_INFO(TzkBaseSqlFunctionResolver, TzkComponent)
ZK_RESOLVER_CLASS_INFO(TzkBaseResolverHub, TzkBaseSqlFunctionResolver)
ZK_RESOLVER_CLASS_INFO(TzkServerWideResolverHub, TzkBaseResolverHub)
ZK_RESOLVER_CLASS_INFO(TzkDatabaseResolverHub, TzkBaseResolverHub)
ZK_RESOLVER_CLASS_INFO(TzkBaseFunctionStorage, TzkBaseSqlFunctionResolver)
ZK_RESOLVER_CLASS_INFO(TzkMultiFunctionResolver, TzkBaseFunctionStorage)
ZK_RESOLVER_CLASS_INFO(TzkInternalSqlFunctionResolver, TzkMultiFunctionResolver)
ZK_RESOLVER_CLASS_INFO(TzkStoredProcsResolver, TzkBaseFunctionStorage)
ZK_RESOLVER_CLASS_INFO(TzkTriggerResolver, TzkStoredProcsResolver)

namespace {

// Owned here as a bare pointer: zksqlCreateResolverHub stores it and zksqlFreeResolverHub takes it
// out and frees it. Everyone else reads it through zkGetServerWideResolverHub and must accept
// nullptr.
std::atomic<TzkServerWideResolverHub*> gServerWideHub{nullptr};

// The entry map and the routine store are keyed by narrow strings while the lookup interface
// passes UTF-16 names, so names cross over through these two.
std::string Ansi(std::u16string_view text) { return zkWideStringToString(text); }
std::u16string OrganizerWide(std::string_view text) { return zkStringToWideString(text); }

}  // namespace

// ---- TzkBaseSqlFunction ------------------------------------------------------------------

TzkBaseSqlFunction::TzkBaseSqlFunction(TzkBaseSqlFunctionResolver* resolver, std::u16string_view name,
                                       std::unique_ptr<TzkSqlAbstractFunc> function,
                                       std::u16string_view description)
    : name_(name), description_(description), function_(std::move(function)), resolver_(resolver) {
  // The node takes the entry's name and description, so both report the same ones whatever the
  // node was called before. An entry without a node is accepted.
  if (function_) {
    function_->SetName(Ansi(name_));
    function_->SetDescription(description_);
  }
}

TzkBaseSqlFunction::~TzkBaseSqlFunction() = default;

TzkErrorCode TzkBaseSqlFunction::GetName(std::u16string& text) const {
  text = name_;
  return 0;
}

TzkErrorCode TzkBaseSqlFunction::GetDescription(std::u16string& text) const {
  text = description_;
  return 0;
}

TzkErrorCode TzkBaseSqlFunction::GetText(int32_t index, std::u16string& text) const {
  // An index outside 0 to 2 is no error: index 3 or -1 gives an empty text and still the code 0.
  text = index >= 0 && index < 3 ? Texts[index] : std::u16string();
  return 0;
}

// ---- TzkBaseSqlFunctionResolver ------------------------------------------------------------

TzkBaseSqlFunctionResolver::~TzkBaseSqlFunctionResolver() = default;

// Leaves the hubs one at a time until the list is empty. Each RemoveResolver calls back into
// LeaveHub, which shortens hubs_ by one, so the loop reads the list afresh instead of iterating
// over it.
void TzkBaseSqlFunctionResolver::BeforeDestruction() {
  for (;;) {
    TzkBaseResolverHub* hub = nullptr;
    {
      // The guard covers only the peek. RemoveResolver takes the hub's childrenLock_ and then, in
      // LeaveHub, this same hubsLock_. Holding it across the call would lock it twice in one
      // thread and reverse the order AddResolver uses.
      std::lock_guard guard(hubsLock_);
      if (hubs_.empty()) break;
      hub = hubs_.back();
    }
    hub->RemoveResolver(this);
  }
  SetOwnerComponent(nullptr);
  TzkComponent::BeforeDestruction();
}

void TzkBaseSqlFunctionResolver::SetLabels(std::string_view storageName, std::string_view storageDescription,
                                           std::string_view displayName) {
  storageName_ = storageName;
  storageDescription_ = storageDescription;
  SetDisplayName(displayName);
}

// Joins or leaves the server-wide hub. Without such a hub only the flag changes.
void TzkBaseSqlFunctionResolver::SetGlobal(bool global) {
  // Repeating the current state must stop here, because RemoveResolver asserts that its argument
  // is a child.
  if (global == global_) return;
  TzkServerWideResolverHub* hub = zkGetServerWideResolverHub();
  // The server-wide hub is passed over when it is the resolver itself, since AddResolver refuses a
  // hub as its own child.
  if (hub && hub != this) {
    if (global) {
      hub->AddResolver(this);
    } else {
      hub->RemoveResolver(this);
    }
  }
  global_ = global;
}

void TzkBaseSqlFunctionResolver::SetOwnerComponent(TzkComponent* component) {
  // The early return keeps links paired: one LinkComponent for each owner taken, one
  // UnlinkComponent when it is replaced or cleared.
  if (component == ownerComponent_) return;
  if (ownerComponent_) UnlinkComponent(ownerComponent_);
  ownerComponent_ = component;
  if (component) LinkComponent(component);
}

// The default for resolvers that serve no functions by name. A miss is reported by nullptr in both
// the result and `finder`.
TzkSqlAbstractFunc* TzkBaseSqlFunctionResolver::FindFunction(std::u16string_view name,
                                                             TzkBaseSqlFunctionResolver*& finder) {
  (void)name;
  finder = nullptr;
  return nullptr;
}

// Decodes a stored routine into a new node tree that the caller owns. A database without a routine
// store counts as a miss, and `silent` decides whether a miss gives nullptr or raises. Decoding
// errors are raised in either case.
std::unique_ptr<TzkSqlAbstractFunc> TzkBaseSqlFunctionResolver::LoadRoutine(TzkSqlDatabaseProxy& database,
                                                                             std::string_view name, bool silent) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (store) {
    // The lock spans the existence test, the load and the release, so a deletion that takes the
    // same lock cannot remove the row between Exists and Load.
    TzkSqlPSMLockGuard lock(*store);
    // Procedures come first, so a procedure hides a function of the same name. Triggers are not
    // searched.
    for (const TzkSqlPSMKind kind : {TzkSqlPSMKind::Procedure, TzkSqlPSMKind::Function}) {
      if (!store->Exists(kind, name)) continue;
      std::unique_ptr<TzkMemoryStream> stream = store->Load(kind, name);
      std::unique_ptr<TzkSqlAbstractFunc> routine;
      try {
        TzkSqlPSMReader reader(*stream);
        routine = reader.ReadNodeAs<TzkSqlAbstractFunc>(nullptr);
      } catch (...) {
        store->Release(std::move(stream));
        throw;
      }
      store->Release(std::move(stream));
      return routine;
    }
  }
  if (silent) return nullptr;
  throw Exception(zkFormat("A stored procedure with the name %s does not exist", std::string(name)));
}

// Returns a copy, so the caller can walk it without the lock. Hubs joined or left afterwards do
// not show in it.
std::vector<TzkBaseResolverHub*> TzkBaseSqlFunctionResolver::Hubs() const {
  std::lock_guard guard(hubsLock_);
  return hubs_;
}

// Called by AddResolver under the hub's childrenLock_, so the lock order is the hub's children
// first, then the child's hubs. Duplicates are not tested here because AddResolver has already
// turned them away.
void TzkBaseSqlFunctionResolver::JoinHub(TzkBaseResolverHub* hub) {
  std::lock_guard guard(hubsLock_);
  hubs_.push_back(hub);
}

void TzkBaseSqlFunctionResolver::LeaveHub(TzkBaseResolverHub* hub) noexcept {
  std::lock_guard guard(hubsLock_);
  const auto it = std::find(hubs_.begin(), hubs_.end(), hub);
  if (it != hubs_.end()) hubs_.erase(it);
}

// ---- TzkBaseResolverHub ----------------------------------------------------------------------

TzkBaseResolverHub::TzkBaseResolverHub() {
  SetName("TzkBaseResolverHub");
  SetDisplayName("");
  SetDisplayCategory("Sql Engine");
}

// Detaches the children before the base class takes this hub out of its own parent hubs. The
// children are only unlinked, since the list does not own them.
void TzkBaseResolverHub::BeforeDestruction() {
  for (;;) {
    TzkBaseSqlFunctionResolver* child = nullptr;
    {
      // The shared lock must be gone before RemoveResolver asks for the same mutex exclusively: a
      // shared lock cannot be upgraded, and the thread would wait for itself.
      std::shared_lock guard(childrenLock_);
      if (children_.empty()) break;
      child = children_.front();
    }
    RemoveResolver(child);
  }
  TzkBaseSqlFunctionResolver::BeforeDestruction();
}

// Adds a child at the end, which makes it the last one searched. Adding a child that is already
// present changes nothing.
void TzkBaseResolverHub::AddResolver(TzkBaseSqlFunctionResolver* child) {
  zkAssert(child != nullptr && child != this, "a hub's child must be another resolver");
  std::unique_lock guard(childrenLock_);
  if (std::find(children_.begin(), children_.end(), child) != children_.end()) return;
  children_.push_back(child);
  child->JoinHub(this);
  // A child without an owner component inherits the hub's; one that has an owner keeps it.
  if (!child->OwnerComponent() && OwnerComponent()) child->SetOwnerComponent(OwnerComponent());
}

// The resolver must be a child, otherwise the assertion fails. A caller that is not sure looks
// first, as TzkDatabaseResolverHub::BeforeDestruction does. Both directions of the link are cut
// under the exclusive lock.
void TzkBaseResolverHub::RemoveResolver(TzkBaseSqlFunctionResolver* child) {
  std::unique_lock guard(childrenLock_);
  const auto it = std::find(children_.begin(), children_.end(), child);
  zkAssert(it != children_.end(), "resolver is not a child of the hub");
  children_.erase(it);
  child->LeaveHub(this);
}

int32_t TzkBaseResolverHub::ChildCount() const {
  std::shared_lock guard(childrenLock_);
  return static_cast<int32_t>(children_.size());
}

TzkBaseSqlFunctionResolver* TzkBaseResolverHub::Child(int32_t index) const {
  std::shared_lock guard(childrenLock_);
  // at() raises std::out_of_range for a bad index. A negative one is caught too: -1 becomes the
  // largest size_t value.
  return children_.at(static_cast<size_t>(index));
}

TzkSqlAbstractFunc* TzkBaseResolverHub::FindFunction(std::u16string_view name, TzkBaseSqlFunctionResolver*& finder) {
  std::shared_lock guard(childrenLock_);
  for (TzkBaseSqlFunctionResolver* child : children_) {
    TzkBaseSqlFunctionResolver* childFinder = nullptr;
    if (TzkSqlAbstractFunc* function = child->FindFunction(name, childFinder)) {
      // The hub reports itself and drops the child's own answer, so with nested hubs the caller
      // receives the outermost hub it asked, not the resolver that holds the function.
      finder = this;
      return function;
    }
  }
  finder = nullptr;
  return nullptr;
}

// The children run under the shared lock here, as in the other walks below. A child must not add
// to or remove from this hub during such a call, since that needs the same mutex exclusively.
void TzkBaseResolverHub::NotifyDown() {
  std::shared_lock guard(childrenLock_);
  for (TzkBaseSqlFunctionResolver* child : children_) child->NotifyDown();
}

void TzkBaseResolverHub::NotifyUp() {
  std::shared_lock guard(childrenLock_);
  for (TzkBaseSqlFunctionResolver* child : children_) child->NotifyUp();
}

void TzkBaseResolverHub::AttachDatabase(TzkSqlDatabaseProxy* database) {
  std::shared_lock guard(childrenLock_);
  if (!initialized_) Initialize();
  for (TzkBaseSqlFunctionResolver* child : children_) child->AttachDatabase(database);
}

void TzkBaseResolverHub::ForEachFunction(const TzkSqlFunctionCallback& callback, void* data) {
  std::shared_lock guard(childrenLock_);
  for (TzkBaseSqlFunctionResolver* child : children_) child->ForEachFunction(callback, data);
}

// Reports a child before that child's own descendants, and does not report the starting hub. For a
// database hub this gives the server-wide hub, then the internal resolver and any other children
// of it, then the stored routines.
void TzkBaseResolverHub::ForEachResolver(const TzkSqlResolverCallback& callback, void* data) {
  std::shared_lock guard(childrenLock_);
  for (TzkBaseSqlFunctionResolver* child : children_) {
    callback(*child, data);
    if (auto* hub = dynamic_cast<TzkBaseResolverHub*>(child)) hub->ForEachResolver(callback, data);
  }
}

// ---- Server-wide and database hubs ----------------------------------------------------------

TzkServerWideResolverHub::TzkServerWideResolverHub() { SetLabels("ServerWideResolver", "", "SQL Function Resolver"); }

TzkServerWideResolverHub::~TzkServerWideResolverHub() = default;

void TzkServerWideResolverHub::AfterConstruction() {
  TzkBaseResolverHub::AfterConstruction();
  // release() leaves this hub as the owner through internal_. Being in the child list gives no
  // ownership, so BeforeDestruction has to free it explicitly.
  internal_ = TComponent::Create<TzkInternalSqlFunctionResolver>().release();
  AddResolver(internal_);
}

void TzkServerWideResolverHub::BeforeDestruction() {
  // The exchange empties internal_ first, so a repeated call cannot free the resolver twice. It is
  // unlinked while still alive, then freed, and the base class detaches whatever children remain.
  if (TzkInternalSqlFunctionResolver* internal = std::exchange(internal_, nullptr)) {
    RemoveResolver(internal);
    internal->Free();
  }
  TzkBaseResolverHub::BeforeDestruction();
}

TzkDatabaseResolverHub::TzkDatabaseResolverHub() = default;

void TzkDatabaseResolverHub::AfterConstruction() {
  TzkBaseResolverHub::AfterConstruction();
  // Joining this early makes the server-wide hub the first child, ahead of the stored-routine
  // resolver added later. A built-in therefore wins over a stored routine of the same name.
  if (TzkServerWideResolverHub* hub = zkGetServerWideResolverHub()) AddResolver(hub);
}

void TzkDatabaseResolverHub::BeforeDestruction() {
  TzkServerWideResolverHub* hub = zkGetServerWideResolverHub();
  if (hub) {
    // The hub may have been created without a server-wide hub, or have lost it since, so its
    // presence is tested before RemoveResolver can assert.
    bool present = false;
    for (int32_t i = 0; i < ChildCount() && !present; ++i) present = Child(i) == hub;
    if (present) RemoveResolver(hub);
  }
  TzkBaseResolverHub::BeforeDestruction();
}

// ---- TzkMultiFunctionResolver -----------------------------------------------------------------

TzkMultiFunctionResolver::~TzkMultiFunctionResolver() = default;

// Finds active and inactive entries alike; FindFunction is the one that filters. The map keeps
// ownership of the entry.
TzkBaseSqlFunction* TzkMultiFunctionResolver::FindEntry(std::string_view name) const {
  const auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : it->second.get();
}

TzkSqlAbstractFunc* TzkMultiFunctionResolver::FindFunction(std::u16string_view name,
                                                           TzkBaseSqlFunctionResolver*& finder) {
  TzkBaseSqlFunction* entry = FindEntry(Ansi(name));
  // An inactive entry is treated like an unregistered name, so a hub goes on to its next child.
  if (!entry || !entry->Active()) {
    finder = nullptr;
    return nullptr;
  }
  finder = this;
  return entry->Function();
}

void TzkMultiFunctionResolver::ForEachFunction(const TzkSqlFunctionCallback& callback, void* data) {
  for (auto& [name, entry] : entries_) callback(*entry, data);
}

// The first registration of a name stays. A later one is dropped silently and its function node is
// freed on return.
void TzkMultiFunctionResolver::RegisterFunction(TzkSqlDatabaseProxy* database, std::u16string_view name,
                                                std::unique_ptr<TzkSqlAbstractFunc> function,
                                                std::u16string_view description) {
  (void)database;
  std::string key = Ansi(name);
  if (entries_.count(key)) return;
  entries_.emplace(std::move(key), std::make_unique<TzkBaseSqlFunction>(this, name, std::move(function), description));
}

// Raises for an unknown name. Erasing the entry frees the function node it owns, so pointers to
// that node must no longer be in use.
void TzkMultiFunctionResolver::UnregisterFunction(TzkSqlDatabaseProxy* database, std::u16string_view name) {
  const std::string key = Ansi(name);
  const auto it = entries_.find(key);
  if (it == entries_.end()) throw Exception(zkFormat("Function %s does not exist", key));
  entries_.erase(it);
  // With a database the function's row is also deleted from the routine store, under the store's
  // lock; nullptr limits the removal to memory.
  if (database) {
    if (TzkSqlPSMDictionary* store = database->GetPSMDictionary()) {
      TzkSqlPSMLockGuard lock(*store);
      store->FunctionDelete(key);
    }
  }
}

void TzkMultiFunctionResolver::ActivateAll() {
  for (auto& [name, entry] : entries_) entry->SetActive(true);
}

void TzkMultiFunctionResolver::DeactivateAll() {
  for (auto& [name, entry] : entries_) entry->SetActive(false);
}

void TzkMultiFunctionResolver::GetActiveList(TStringList& list) const {
  list.Clear();
  // Writes one "name=1" or "name=0" line for each entry, the form SetActiveList reads back. An
  // active entry ABS gives "ABS=1".
  for (const auto& [name, entry] : entries_) list.Add(name + (entry->Active() ? "=1" : "=0"));
}

void TzkMultiFunctionResolver::SetActiveList(const TStringList& list) {
  // Only the exact value "1" activates an entry; other values switch it off. Names in the list
  // that have no entry here are ignored.
  for (auto& [name, entry] : entries_) entry->SetActive(list.Values(name) == "1");
}

// ---- TzkInternalSqlFunctionResolver -------------------------------------------------------------

TzkInternalSqlFunctionResolver::TzkInternalSqlFunctionResolver() {
  SetLabels("InternalStorage", "Zelkor Core", "(Internal)");
}

// Registers and activates in one step, so the built-in can be found at once. If the name was
// taken, the entry already present is activated and the new function is discarded.
void TzkInternalSqlFunctionResolver::RegisterBuiltin(TzkSqlDatabaseProxy* database, std::string_view name,
                                                     std::unique_ptr<TzkSqlAbstractFunc> function) {
  const std::u16string wide = OrganizerWide(name);
  RegisterFunction(database, wide, std::move(function), u"");
  if (TzkBaseSqlFunction* entry = FindEntry(name)) entry->SetActive(true);
}

// The returned callback captures `this`, as does the one from GetUnregisterCallback, so neither
// may be called after this resolver is freed.
TzkInternalSqlFunctionResolver::TRegisterCallback TzkInternalSqlFunctionResolver::GetRegisterCallback() {
  return [this](TzkSqlDatabaseProxy* database, std::string_view name, std::unique_ptr<TzkSqlAbstractFunc> function) {
    RegisterBuiltin(database, name, std::move(function));
  };
}

TzkInternalSqlFunctionResolver::TUnregisterCallback TzkInternalSqlFunctionResolver::GetUnregisterCallback() {
  return [this](TzkSqlDatabaseProxy* database, std::string_view name) { UnregisterFunction(database, OrganizerWide(name)); };
}

// ---- TzkStoredProcsResolver -----------------------------------------------------------------------

TzkStoredProcsResolver::TzkStoredProcsResolver() {
  SetLabels("StoredProcs", "Stored Procedure Storage", "StoredProcs");
}

// Decodes the routine anew at each call, with nothing cached, so a changed store is seen by the
// next lookup. Without a database there is nothing to find.
TzkSqlAbstractFunc* TzkStoredProcsResolver::FindFunction(std::u16string_view name,
                                                         TzkBaseSqlFunctionResolver*& finder) {
  finder = nullptr;
  if (!GetDatabase()) return nullptr;
  // The silent form turns a missing routine into a plain miss, which lets the hub's search
  // continue. A damaged body still raises.
  std::unique_ptr<TzkSqlAbstractFunc> routine = LoadRoutine(*GetDatabase(), Ansi(name), true);
  if (!routine) return nullptr;
  finder = this;
  // Hands over a freshly decoded node and keeps no reference to it, unlike
  // TzkMultiFunctionResolver, whose entries keep their nodes.
  return routine.release();
}

// A routine that is not persisted leaves no trace here: this resolver finds only what is in the
// store.
void TzkStoredProcsResolver::RegisterFunction(TzkSqlDatabaseProxy& database, std::string_view name, bool persist,
                                              const TzkSqlNode& node, std::u16string_view description,
                                              std::u16string_view source) {
  if (persist) StoreFunction(database, name, description, source, node);
}

// The common path for functions, procedures and triggers. The node is serialised into the stream
// that AddBegin supplies, and AddEnd then completes the row.
void TzkStoredProcsResolver::Store(TzkSqlDatabaseProxy& database, TzkSqlPSMKind kind, std::string_view name,
                                   std::string_view target, const TzkSqlNode& node, std::u16string_view description,
                                   std::u16string_view source) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  zkAssert(store != nullptr, "database without a routine store");
  // Held from AddBegin to AddEnd, so other users of the lock cannot come between the two halves of
  // the addition.
  TzkSqlPSMLockGuard lock(*store);
  std::unique_ptr<TzkMemoryStream> stream = store->AddBegin(kind, name);
  {
    // A failed write leaves the stream unstored: the row is never added.
    TzkSqlPSMWriter writer(*stream);
    writer.WriteNode(node);
  }
  store->AddEnd(kind, name, target, description, stream, source);
}

void TzkStoredProcsResolver::StoreFunction(TzkSqlDatabaseProxy& database, std::string_view name,
                                           std::u16string_view description, std::u16string_view source,
                                           const TzkSqlNode& node) {
  // The empty target is deliberate: functions and procedures belong to no table, and only
  // StoreTrigger passes one.
  Store(database, TzkSqlPSMKind::Function, name, {}, node, description, source);
}

void TzkStoredProcsResolver::StoreProcedure(TzkSqlDatabaseProxy& database, std::string_view name,
                                            const TzkSqlNode& node, std::u16string_view description,
                                            std::u16string_view source) {
  Store(database, TzkSqlPSMKind::Procedure, name, {}, node, description, source);
}

void TzkStoredProcsResolver::StoreTrigger(TzkSqlDatabaseProxy& database, std::string_view name,
                                          std::string_view target, const TzkSqlNode& node,
                                          std::u16string_view description, std::u16string_view source) {
  Store(database, TzkSqlPSMKind::Trigger, name, target, node, description, source);
}

namespace {
// The shared deletion for the three kinds. The kind is passed along with the name, so deleting a
// procedure does not address a function of the same name.
void DeleteRow(TzkSqlDatabaseProxy& database, TzkSqlPSMKind kind, std::string_view name) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  zkAssert(store != nullptr, "database without a routine store");
  TzkSqlPSMLockGuard lock(*store);
  store->Delete(kind, name);
}
}  // namespace

void TzkStoredProcsResolver::DeleteFunction(TzkSqlDatabaseProxy& database, std::string_view name) {
  DeleteRow(database, TzkSqlPSMKind::Function, name);
}

void TzkStoredProcsResolver::DeleteProcedure(TzkSqlDatabaseProxy& database, std::string_view name) {
  DeleteRow(database, TzkSqlPSMKind::Procedure, name);
}

void TzkStoredProcsResolver::DeleteTrigger(TzkSqlDatabaseProxy& database, std::string_view name) {
  DeleteRow(database, TzkSqlPSMKind::Trigger, name);
}

// ---- The resolvers of a database ------------------------------------------------------------------

TzkSqlDatabaseResolvers::TzkSqlDatabaseResolvers(TzkSqlDatabaseProxy& database)
    : hub_(TComponent::Create<TzkDatabaseResolverHub>()),
      triggers_(TComponent::Create<TzkTriggerResolver>()),
      storedProcs_(TComponent::Create<TzkStoredProcsResolver>()) {
  // The resolvers learn their database before the stored-routine resolver joins the hub, because
  // its lookup answers nothing while the database is unset.
  hub_->SetDatabase(&database);
  triggers_->SetDatabase(&database);
  storedProcs_->SetDatabase(&database);
  // The trigger resolver stays outside the hub, so a search by routine name does not reach it.
  hub_->AddResolver(storedProcs_.get());
}

// The children leave the hub as they are freed; the hub goes last.
TzkSqlDatabaseResolvers::~TzkSqlDatabaseResolvers() {
  storedProcs_.reset();
  triggers_.reset();
  hub_.reset();
}

void TzkSqlDatabaseResolvers::AttachDatabase(TzkSqlDatabaseProxy& database) { hub_->AttachDatabase(&database); }

// Gives nullptr when the database has no routine store, and also when the store's resolvers are
// absent or of another class. Callers then use the server-wide hub alone.
TzkSqlDatabaseResolvers* zkSqlDatabaseResolvers(TzkSqlDatabaseProxy& database) noexcept {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  return store ? dynamic_cast<TzkSqlDatabaseResolvers*>(store->GetResolvers()) : nullptr;
}

// ---- Lookup and start-up ------------------------------------------------------------------------------

TzkServerWideResolverHub* zkGetServerWideResolverHub() noexcept {
  // The acquire load pairs with the release store in zksqlCreateResolverHub, so a thread that sees
  // the pointer also sees the finished hub.
  return gServerWideHub.load(std::memory_order_acquire);
}

TzkSqlAbstractFunc* zkSqlFindRoutine(TzkSqlDatabaseProxy* database, std::string_view name) {
  const std::u16string wide = OrganizerWide(name);
  TzkBaseSqlFunctionResolver* finder = nullptr;
  if (database) {
    if (TzkSqlDatabaseResolvers* resolvers = zkSqlDatabaseResolvers(*database)) {
      // The answer is final even when it is nullptr: the database hub normally has the server-wide
      // hub among its children, so a second search there would add nothing.
      return resolvers->Hub().FindFunction(wide, finder);
    }
  }
  TzkServerWideResolverHub* hub = zkGetServerWideResolverHub();
  return hub ? hub->FindFunction(wide, finder) : nullptr;
}

namespace {

IzkSqlRoutine* LookUpRoutine(IzkSqlDatabaseLink* database, const std::string& name) {
  // A link that is nullptr or no TzkSqlDatabaseProxy becomes nullptr in the cast, which limits the
  // search to the server-wide hub.
  return zkSqlFindRoutine(dynamic_cast<TzkSqlDatabaseProxy*>(database), name);
}

std::unique_ptr<IzkSqlPSMResolvers> MakeResolvers(TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDatabaseResolvers>(database);
}

// What a column reference asks of its arguments: they are simple
// expressions; any other node gets the neutral answer.
TzkSqlSimpleExpression* AsExpression(TzkSqlNode* argument) { return dynamic_cast<TzkSqlSimpleExpression*>(argument); }

// Builds the callbacks through which column references question their arguments without knowing
// the expression class. A node that is no simple expression answers NULL, nullptr or false,
// depending on the question.
TzkSqlArgumentOps ArgumentOps() {
  TzkSqlArgumentOps ops;
  ops.Evaluate = [](TzkSqlNode* argument, TzkSqlContext* context, TzkVariant& value) {
    if (TzkSqlSimpleExpression* e = AsExpression(argument)) {
      e->GetValue(context, value);
    } else {
      value = TzkVariant::Null();
    }
  };
  ops.Locale = [](TzkSqlNode* argument, TzkSqlContext* context) -> TzkLocaleDescriptor* {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    // The callback's type returns a mutable pointer while GetLocale gives a const one, hence the
    // cast.
    return e ? const_cast<TzkLocaleDescriptor*>(e->GetLocale(context)) : nullptr;
  };
  ops.IsSimpleValue = [](TzkSqlNode* argument, TzkSqlContext*, bool allowColumns) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->IsSimpleValue(allowColumns);
  };
  ops.HasColumnReference = [](TzkSqlNode* argument) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->HasColumnReference();
  };
  ops.IsAggregateValue = [](TzkSqlNode* argument, bool strict) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->IsAggregateValue(strict);
  };
  ops.DependsOnTable = [](TzkSqlNode* argument, TzkSqlContext* context, TzkSqlTableProxy* table) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->DependsOnTable(context, table);
  };
  // The two unnamed flags are ignored. For a node that is no simple expression, `direct` and
  // `field` stay as the caller set them, so they mean something only when the result is true.
  ops.IsColumnOfTable = [](TzkSqlNode* argument, TzkSqlContext* context, TzkSqlTableProxy* table, bool, bool,
                           bool& direct, TzkSqlFieldProxy*& field) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->IsColumnOfTable(context, table, direct, field);
  };
  ops.ReferencesTable = [](TzkSqlNode* argument, const std::string& table) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->ReferencesTable(table);
  };
  ops.ReferencesColumn = [](TzkSqlNode* argument, const std::string& table, const std::string& column) {
    TzkSqlSimpleExpression* e = AsExpression(argument);
    return e && e->ReferencesColumn(table, column);
  };
  ops.Unprepare = [](TzkSqlNode* argument) {
    if (TzkSqlSimpleExpression* e = AsExpression(argument)) e->Unprepare();
  };
  return ops;
}

}  // namespace

void zksqlCreateResolverHub() {
  auto hub = TComponent::Create<TzkServerWideResolverHub>();
  // The hub is published before the factory is installed. Resolvers built through the factory look
  // it up while they are constructed, and would otherwise miss the built-ins for good.
  gServerWideHub.store(hub.release(), std::memory_order_release);
  zkSetSqlPSMResolverFactory(&MakeResolvers);
  zkSqlSetRoutineLookup(&LookUpRoutine);
  zkSqlSetArgumentOps(ArgumentOps());
}

// Works in the reverse order of zksqlCreateResolverHub: the hooks are cleared first, so new
// lookups through them cannot reach a hub that is being freed.
void zksqlFreeResolverHub() noexcept {
  zkSqlSetArgumentOps(TzkSqlArgumentOps{});
  zkSqlSetRoutineLookup(nullptr);
  zkSetSqlPSMResolverFactory(nullptr);
  // The exchange hands the pointer to one caller only, so a second call finds nullptr and frees
  // nothing. During Free, zkGetServerWideResolverHub already answers nullptr.
  if (TzkServerWideResolverHub* hub = gServerWideHub.exchange(nullptr, std::memory_order_acq_rel)) hub->Free();
}

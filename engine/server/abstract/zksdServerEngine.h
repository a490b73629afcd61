// The abstract server engine: server objects with their extenders and
// properties, the engine, sessions, transaction contexts, databases,
// statements and task infos. The client datasets, the SQL layer and the
// layers below the server engine (dictionary engines, BLOB handlers,
// mappers) reach the engine only through these classes and the abstract
// cursor (zksdAbstractCursor.h).
//
// Ownership tree (owners free their children):
//   server engine        sessions          freed newest first when it stops
//   session              databases, transaction contexts, task infos
//                                          CloseAll closes oldest first and
//                                          frees newest first
//   database             statements, cursors (statements first)
//   transaction context  refers to the databases using it
// Every list is an intrusive doubly linked list guarded by a padlock of its
// own (TzkServerChildList), taken only to link, unlink and pick a child:
// nothing is closed, freed or notified while a list padlock is held.
//
// Life cycle (construct, then initialise). zkMakeServerObject constructs the
// object (the constructor links it into its owner's list), then
// InitServerObject registers it with the engine (ObjectCreated), counts it
// in the engine's counter for its kind and announces it: extender action 0
// to the object, action 2 to its parent's extenders. A veto (non-zero)
// frees the object again without announcing its end (actions 1 and 3 are
// never sent for an object that was never announced) and raises
// EzkServerEngineException (RaiseEngineException of the engine) with the
// code, so nothing is handed out. Freeing (FreeUnlessDestroying): actions 1
// and 3 when announced, the destroying flag, Close, then the destructors
// (extenders freed first to last, uncounted, unregistered, unlinked).
// Objects made on the stack (test fakes) skip both steps.
//
// Handles: the object's address as handed out (GetHandle). ObjectFromHandle
// consults the set of live handles first (objects enter it in their
// constructor and leave it in their destructor), so a freed or foreign handle
// gives 9990 without its memory being read; an object taken out of use
// without being freed (LeaveUse: a parked result cursor) stays in the set
// and gives 9990 too, its flag read under the set's lock.
//
// Threads: the objects of one session are used by one thread at a time, the
// holder of the session's owner lock (zksrTimeoutHandling.h). Public
// operations enter it through zkServerCall; Close, the destructors and the
// internal forms do not (CloseAll runs with the lock failed).
//
// Lock order (outer first): session owner lock -> child-list padlocks
// (engine sessions, session databases / contexts / tasks, database cursors /
// statements, context databases; never two at once) -> extender padlock ->
// task status padlock. The owner lock's own mutex is innermost and never
// held while anything else runs.
//
// This target sits below the dictionary: dictionary and mapping types are
// only forward-declared.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllComponent.h"
#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllRandom.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllVariant.h"
#include "zksrTimeoutHandling.h"

class TStream;
class TzkDataDictionary;
class TzkBaseTableDescriptor;
class TzkIndexDescriptor;
class TzkTableMapperDescriptor;

class TzkBaseServerEngine;
class TzkAbstractServerObject;
class TzkExtendableServerObject;
class TzkBaseEngineExtender;
class TzkAbstractSession;
class TzkBaseTransContext;
class TzkAbstractTransContext;
class TzkAbstractDatabase;
class TzkAbstractCursor;
class TzkAbstractStatement;
class TzkAbstractTaskInfo;

// Share modes of databases and cursors.
inline constexpr uint8_t zkShareShared = 1;
inline constexpr uint8_t zkShareNoWriters = 2;  // nobody may open the object for writing
// Open modes (1 is taken as 2).
inline constexpr uint8_t zkOpenReadOnly = 0;
inline constexpr uint8_t zkOpenReadWrite = 2;

// A BLOB field holds the 8-byte number of its BLOB; 0 means no BLOB.
using TzkBlobNumber = uint64_t;

// ---- Extender notifications ---------------------------------------------------------

// The actions told to extenders (the `action` argument of Notify).
enum TzkExtenderAction : int32_t {
  zkeaObjectCreated = 0,    // the object, after only; non-zero aborts construction
  zkeaObjectDestroying = 1, // the object, before only; result ignored
  zkeaChildAdded = 2,       // the parent, after only; the new object
  zkeaChildRemoving = 3,    // the parent, before only; the object; result ignored
  zkeaAddAlias = 4,
  zkeaDeleteAlias = 5,
  zkeaModifyAlias = 6,
  zkeaListAliases = 7,
  zkeaGetAliasPath = 8,
  zkeaCloseInactiveFolders = 9,
  zkeaCloseInactiveTables = 10,
  zkeaListEngineClasses = 11,
  zkeaStartTransaction = 12,
  zkeaCommit = 13,
  zkeaRollback = 14,
  zkeaCreateTable = 15,
  zkeaPack = 16,
  zkeaCopyTable = 17,
  zkeaRebuildIndex = 18,
  zkeaRestructure = 19,
  zkeaAddIndex = 20,
  zkeaDropIndex = 21,
  zkeaRenameTable = 22,
  zkeaRecover = 23,
  zkeaDeleteTable = 24,
  zkeaEmptyTable = 25,
  zkeaTableExists = 26,
  zkeaGetDictionary = 27,
  zkeaGetTableNames = 28,
  zkeaGetChangedTables = 29,
  zkeaTableFileOpened = 30,
  zkeaTableOpened = 31,
  zkeaRecordRead = 32,
  zkeaInsert = 33,
  zkeaModify = 34,
  zkeaDelete = 35,
  zkeaSqlPrepare = 36,
  zkeaSqlExecute = 37,
  zkeaSetParameters = 38,
  zkeaGetParameters = 39,
};

enum class TzkNotifyArgKind : uint8_t { Boolean, Integer, String, Pointer, Object };

// One tagged argument of a notification. Strings are views: they live as
// long as the notification.
struct TzkNotifyArg {
  TzkNotifyArgKind kind = TzkNotifyArgKind::Pointer;
  bool boolean = false;
  int64_t integer = 0;
  std::string_view string;
  const void* pointer = nullptr;
  TzkAbstractServerObject* object = nullptr;

  static TzkNotifyArg Bool(bool v) noexcept { return {TzkNotifyArgKind::Boolean, v, 0, {}, nullptr, nullptr}; }
  static TzkNotifyArg Int(int64_t v) noexcept { return {TzkNotifyArgKind::Integer, false, v, {}, nullptr, nullptr}; }
  static TzkNotifyArg Str(std::string_view v) noexcept {
    return {TzkNotifyArgKind::String, false, 0, v, nullptr, nullptr};
  }
  static TzkNotifyArg Ptr(const void* v) noexcept { return {TzkNotifyArgKind::Pointer, false, 0, {}, v, nullptr}; }
  static TzkNotifyArg Obj(TzkAbstractServerObject* v) noexcept {
    return {TzkNotifyArgKind::Object, false, 0, {}, nullptr, v};
  }
};

// ---- Child lists -----------------------------------------------------------------------

// The links of one child in one owner's list.
struct TzkServerChildLink {
  explicit TzkServerChildLink(TzkAbstractServerObject* owner) noexcept : object(owner) {}
  TzkServerChildLink* older = nullptr;
  TzkServerChildLink* newer = nullptr;
  bool linked = false;
  TzkAbstractServerObject* const object;
};

// An owner's list of children, oldest to newest, with its padlock. The
// padlock is held only inside these functions.
class TzkServerChildList {
 public:
  TzkServerChildList() = default;
  TzkServerChildList(const TzkServerChildList&) = delete;
  TzkServerChildList& operator=(const TzkServerChildList&) = delete;

  // Links the child in as the newest.
  void Add(TzkServerChildLink& link);
  // Unlinks the child; nothing when it is not linked.
  void Remove(TzkServerChildLink& link) noexcept;
  // The children, oldest first, as they are now.
  std::vector<TzkAbstractServerObject*> Snapshot() const;
  // Closes each child, oldest first, the padlock let go during each Close.
  // A child's Close may free other children (a cursor whose CHECK
  // statement holds cursors of the same database): the walk goes on from
  // the closed child's newer neighbour as the list has it after that
  // Close, so a freed child is never reached. A child that left the list
  // in its own Close ends the walk (a child is closed again when freed).
  void CloseEach() noexcept;
  // The newest child whose destruction has not begun; nullptr when none.
  TzkAbstractServerObject* NewestLive() const;
  // Unlinks the oldest child and returns it; nullptr when empty.
  TzkAbstractServerObject* TakeOldest() noexcept;
  size_t Count() const;
  bool Contains(const TzkAbstractServerObject* object) const;

 private:
  mutable TzkPadlock lock_;
  // ---- guarded by lock_ ----
  TzkServerChildLink* oldest_ = nullptr;
  TzkServerChildLink* newest_ = nullptr;
  size_t count_ = 0;
};

// ---- Server objects -----------------------------------------------------------------------

// The engine counter an object kind is counted in.
enum class TzkServerCounter : uint8_t { None = 0xFF, Sessions = 0, Databases, TransContexts, Cursors, Statements };
inline constexpr size_t zkServerCounterCount = 5;

// Base of every object that lives inside a server engine.
class TzkAbstractServerObject : public TzkPersistent {
 public:
  ~TzkAbstractServerObject() override;
  TzkAbstractServerObject(const TzkAbstractServerObject&) = delete;
  TzkAbstractServerObject& operator=(const TzkAbstractServerObject&) = delete;

  // The engine the object belongs to; nullptr here.
  virtual TzkBaseServerEngine* GetServerEngine() const noexcept { return nullptr; }
  // The code for the exception being handled, its message parked for the
  // thread: the engine's ExceptionToErrorCode, the foundation's conversion
  // without an engine. Use inside catch.
  virtual TzkErrorCode HandleCurrentException() noexcept;
  // Releases what the object holds before it is freed; never raises.
  virtual void Close() noexcept {}

  // The owning session; nullptr for a session itself and for objects that
  // belong to no session.
  TzkAbstractSession* GetSession() const noexcept { return session_; }
  // Set once destruction has begun.
  bool IsDestroying() const noexcept { return destroying_; }
  // Frees the object unless destruction has begun already, so an owner
  // walking its children never frees a child whose destructor is running.
  void FreeUnlessDestroying() noexcept;

  // The handle handed to callers: the object's address.
  const void* GetHandle() const noexcept { return static_cast<const TzkObject*>(this); }
  // Whether `handle` is the handle of a live object in use: the registry
  // knows it and it is not out of use (LeaveUse). The object's flag is read
  // under the registry's lock, so no freed memory is read; no type is
  // checked.
  static bool IsLiveHandle(const void* handle) noexcept;
  // Taken out of use without being freed (LeaveUse, a parked result
  // cursor): its handle answers 9990 as a freed one does.
  bool IsOutOfUse() const noexcept { return outOfUse_.load(std::memory_order_relaxed); }
  // The object behind `handle` when it is a live, not destroying T of
  // `session`; else 9990 "Invalid handle to the function." (object nullptr).
  // The handle's memory is read only once the registry knows it as a live
  // object.
  template <class T>
  [[nodiscard]] static TzkErrorCode ObjectFromHandle(TzkAbstractSession* session, const void* handle, T*& object);
  // The same for a live object of any session (the caller then checks the
  // session itself, to tell a foreign object from a dead one).
  template <class T>
  [[nodiscard]] static TzkErrorCode LiveObjectFromHandle(const void* handle, T*& object);

  // Second construction step (zkMakeServerObject): registers, counts and
  // announces; a veto frees the object and raises.
  virtual void InitServerObject();

 protected:
  explicit TzkAbstractServerObject(TzkAbstractSession* session) noexcept;
  void SetSession(TzkAbstractSession* session) noexcept { session_ = session; }
  // Before the destructors run, while the object is whole: the destroying
  // flag, then Close.
  virtual void BeforeDestroy() noexcept;
  // The counter of this kind of object; None for uncounted kinds.
  virtual TzkServerCounter CounterKind() const noexcept { return TzkServerCounter::None; }
  // The engine the object registered with (kept for the destructor, where
  // GetServerEngine no longer reaches the derived classes).
  TzkBaseServerEngine* RegisteredEngine() const noexcept { return registeredEngine_; }
  // Registration and counting steps of InitServerObject.
  void RegisterAndCount();
  // Runs the destroy path of an object whose construction was vetoed (also
  // frees an object that left the registry through LeaveRegistry).
  void DiscardVetoed() noexcept;
  // Asked by FreeUnlessDestroying first: true when the object took itself
  // out of use to be handed out again (a parked result cursor) instead of
  // being freed. Whoever parks it frees it later through DiscardVetoed.
  virtual bool ParkInsteadOfFree() noexcept { return false; }
  // As the destructor leaves the registry, for an object taken out of use
  // without being freed: the handle is no longer live, the engine's counter
  // gives it back and the engine's monitors see it destroyed.
  void LeaveRegistry() noexcept;
  // Undoes LeaveRegistry as construction and InitServerObject enter it:
  // a live handle, counted, the monitors see it created. Raises what they
  // raise (the object then stays out).
  void ReenterRegistry();
  // Lighter forms of the two for an object that stays in its owners' lists
  // and keeps its place in the handle registry while out of use: its
  // handle is refused (IsOutOfUse), the engine's counter gives it back and
  // the monitors see it destroyed; ReturnToUse counts and announces it to
  // the monitors again (raises what they raise: it then stays out). Whoever
  // takes an object out of use frees it later through DiscardVetoed.
  void LeaveUse() noexcept;
  void ReturnToUse();

 private:
  static TzkAbstractServerObject* LiveServerObject(const void* handle) noexcept;

  bool destroying_ = false;
  bool handleLive_ = false;  // in the live-handle set (constructor to destructor)
  // Read by handle checks of other threads (under the registry's lock).
  std::atomic<bool> outOfUse_{false};
  bool counted_ = false;
  TzkServerCounter counterKind_ = TzkServerCounter::None;
  TzkAbstractSession* session_;
  TzkBaseServerEngine* registeredEngine_ = nullptr;
};

template <class T>
TzkErrorCode TzkAbstractServerObject::ObjectFromHandle(TzkAbstractSession* session, const void* handle, T*& object) {
  object = nullptr;
  TzkAbstractServerObject* live = LiveServerObject(handle);
  T* typed = live ? dynamic_cast<T*>(live) : nullptr;
  if (!typed || live->IsDestroying() || live->GetSession() != session)
    return EzkBaseException::ParkError(zkErrInvalidHandle, {});
  object = typed;
  return 0;
}

template <class T>
TzkErrorCode TzkAbstractServerObject::LiveObjectFromHandle(const void* handle, T*& object) {
  object = nullptr;
  TzkAbstractServerObject* live = LiveServerObject(handle);
  T* typed = live ? dynamic_cast<T*>(live) : nullptr;
  if (!typed || live->IsDestroying()) return EzkBaseException::ParkError(zkErrInvalidHandle, {});
  object = typed;
  return 0;
}

// Frees server objects held by callers (cursors they opened or cloned).
struct TzkServerObjectDeleter {
  void operator()(TzkAbstractServerObject* object) const noexcept {
    if (object) object->FreeUnlessDestroying();
  }
};
template <class T>
using TzkServerObjectPtr = std::unique_ptr<T, TzkServerObjectDeleter>;

// Constructs, then initialises (InitServerObject); a vetoed object is freed
// and the engine's exception raised.
template <class T, class... Args>
TzkServerObjectPtr<T> zkMakeServerObject(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  object->InitServerObject();
  return TzkServerObjectPtr<T>(object);
}

// An object with a parent, name=value properties looked up through the
// parents, and attached extenders told about every action.
class TzkExtendableServerObject : public TzkAbstractServerObject {
 public:
  ~TzkExtendableServerObject() override;

  // The object whose properties this one inherits; nullptr for sessions.
  virtual TzkExtendableServerObject* GetParent() const noexcept { return parent_; }
  TzkBaseServerEngine* GetServerEngine() const noexcept override;

  // Properties: names compare ignoring letter case. 8712 "Could not find
  // object." where a name is not found.
  [[nodiscard]] virtual TzkErrorCode DeleteProperty(std::string_view name);
  [[nodiscard]] virtual TzkErrorCode SetProperty(std::string_view name, std::string_view value);
  // Called after every change (value empty after a delete).
  virtual void PropertyChanged(std::string_view name, std::string_view value);
  [[nodiscard]] virtual TzkErrorCode GetOwnProperty(std::string_view name, std::string& value);
  [[nodiscard]] virtual TzkErrorCode GetParentProperty(std::string_view name, std::string& value);
  // Own, else up through every ancestor.
  [[nodiscard]] virtual TzkErrorCode GetProperty(std::string_view name, std::string& value);
  // GetProperty for settings that are usually unset (asked per statement):
  // true with the value when found; false when the name is set nowhere or
  // the look-up fails, `value` untouched and nothing parked (no 8712 text
  // is built, an error parked earlier stays).
  bool FindProperty(std::string_view name, std::string& value);
  // False only when no object of this class in the process holds a
  // property line now (every plain look-up through the parents then finds
  // nothing): a statement's per-prepare option reads skip their walk up
  // the parents. Classes that answer properties of their own making
  // (cursors through their table) are not covered: callers use it only on
  // statement chains.
  static bool AnyPropertySet() noexcept;
  // The same through LockedGetProperty.
  bool LockedFindProperty(std::string_view name, std::string& value);
  // Replaces the list's lines with the own name=value lines.
  [[nodiscard]] virtual TzkErrorCode ListOwn(TStringList& list);
  // The parent's own lines (one level, not the parent's ancestors).
  [[nodiscard]] virtual TzkErrorCode ListParent(TStringList& list);
  // Own lines, then the parent's own names not already present.
  [[nodiscard]] virtual TzkErrorCode ListAll(TStringList& list);
  // Adds every name of `source` missing from `target`.
  [[nodiscard]] virtual TzkErrorCode Merge(TStringList& target, const TStringList& source);
  // Entry points for callers outside the engine; here they call the
  // operations directly, timeout objects hold the owner lock around them.
  [[nodiscard]] virtual TzkErrorCode LockedDeleteProperty(std::string_view name);
  [[nodiscard]] virtual TzkErrorCode LockedSetProperty(std::string_view name, std::string_view value);
  [[nodiscard]] virtual TzkErrorCode LockedGetOwnProperty(std::string_view name, std::string& value);
  [[nodiscard]] virtual TzkErrorCode LockedGetProperty(std::string_view name, std::string& value);
  [[nodiscard]] virtual TzkErrorCode LockedListOwn(TStringList& list);
  [[nodiscard]] virtual TzkErrorCode LockedListAll(TStringList& list);

  // Tells every extender, first to last; the first non-zero result (or an
  // extender's exception, as its code) ends the walk and is returned.
  [[nodiscard]] virtual TzkErrorCode NotifyExtenders(int32_t action, bool before, int32_t highIndex,
                                                     const TzkNotifyArg* args);
  // Whether an extender is attached now.
  [[nodiscard]] bool HasExtenders();
  // The first attached extender of class T; nullptr when none.
  template <class T>
  T* FindExtender();

  // Tells every extender ObjectClosing; their exceptions are discarded.
  void Close() noexcept override;
  void InitServerObject() override;

  // Only the SQL routine store uses the count; no engine operation reads it.
  void IncUseCount() noexcept { ++useCount_; }
  void DecUseCount() noexcept { --useCount_; }
  int32_t GetUseCount() const noexcept { return useCount_; }

 protected:
  // The owning session: `parent` when it is a session, else its session.
  explicit TzkExtendableServerObject(TzkExtendableServerObject* parent) noexcept;
  // For objects whose parent is not known as an extendable object yet.
  TzkExtendableServerObject(TzkExtendableServerObject* parent, TzkAbstractSession* session) noexcept
      : TzkAbstractServerObject(session), parent_(parent) {}
  void SetParent(TzkExtendableServerObject* parent) noexcept { parent_ = parent; }
  void BeforeDestroy() noexcept override;
  bool Announced() const noexcept { return announced_; }
  // The properties (created on first set); for the locked-options class.
  TStringList* Properties() const noexcept { return properties_.get(); }

 private:
  friend class TzkBaseEngineExtender;
  TzkPadlock& ExtenderLock() { return extenderLock_.GetOrCreate([] { return std::make_unique<TzkPadlock>(); }); }
  void LinkExtender(TzkBaseEngineExtender* extender);
  void UnlinkExtender(TzkBaseEngineExtender* extender) noexcept;

  TzkExtendableServerObject* parent_ = nullptr;
  TzkLazyObject<TzkPadlock> extenderLock_;
  // The actions some linked extender hears (TzkBaseEngineExtender's
  // `heard`, one bit per action below 64, OR-ed over the list): written
  // under the extender lock whenever the list changes, read without it by
  // NotifyExtenders, which returns at once for an action no extender hears
  // (a statement's creation and end told to a database whose only extender
  // waits for the database's own end). A notification racing with a link
  // may miss the new extender, as it did when it took the lock first.
  std::atomic<uint64_t> heardActions_{0};
  // ---- guarded by the extender lock ----
  TzkBaseEngineExtender* firstExtender_ = nullptr;
  TzkBaseEngineExtender* lastExtender_ = nullptr;
  // ---- guarded by the session's owner lock (or the property lock) ----
  std::unique_ptr<TStringList> properties_;
  int32_t useCount_ = 0;
  bool announced_ = false;
};

// Extendable objects several sessions share (folders, root tables): the
// own-property operations run under a property padlock of their own.
class TzkLockedOptionsExtendableServerObject : public TzkExtendableServerObject {
 public:
  [[nodiscard]] TzkErrorCode DeleteProperty(std::string_view name) override;
  [[nodiscard]] TzkErrorCode SetProperty(std::string_view name, std::string_view value) override;
  [[nodiscard]] TzkErrorCode GetOwnProperty(std::string_view name, std::string& value) override;
  [[nodiscard]] TzkErrorCode ListOwn(TStringList& list) override;

 protected:
  using TzkExtendableServerObject::TzkExtendableServerObject;

 private:
  TzkPadlock& PropertyLock() { return propertyLock_.GetOrCreate([] { return std::make_unique<TzkPadlock>(); }); }
  TzkLazyObject<TzkPadlock> propertyLock_;
};

// The list of extenders of an extender manager; the system defines no
// manager component, only this lock and list.
class TzkEngineExtenderManager {
 public:
  TzkEngineExtenderManager() = default;
  ~TzkEngineExtenderManager();  // unlinks the extenders still linked
  TzkEngineExtenderManager(const TzkEngineExtenderManager&) = delete;
  TzkEngineExtenderManager& operator=(const TzkEngineExtenderManager&) = delete;
  size_t Count() const;

 private:
  friend class TzkBaseEngineExtender;
  mutable TzkPadlock lock_;
  TzkBaseEngineExtender* first_ = nullptr;  // guarded by lock_
  TzkBaseEngineExtender* last_ = nullptr;
};

// Told about every action on the object it is attached to, before and
// after; a non-zero answer to a before-notification vetoes the action.
// Owned by the object: freed with it (first to last). Must not attach or
// detach extenders of the same object from inside Notify (the extender
// padlock is held).
class TzkBaseEngineExtender : public TzkObject {
 public:
  // Every action (the default): Notify is called for all of them.
  static constexpr uint64_t kHearsEverything = ~uint64_t{0};
  // The bit of one action in `heard` (actions from 64 on are always told).
  static constexpr uint64_t HeardBit(int32_t action) noexcept {
    return action >= 0 && action < 64 ? uint64_t{1} << action : 0;
  }

  // Links the extender at the end of the manager's list (when given) and of
  // the object's list. `heard` names the actions Notify must be called for
  // (HeardBit of each); the object skips the others without its lock.
  TzkBaseEngineExtender(TzkEngineExtenderManager* manager, TzkExtendableServerObject* object,
                        uint64_t heard = kHearsEverything);
  // Unlinks from both.
  ~TzkBaseEngineExtender() override;
  TzkBaseEngineExtender(const TzkBaseEngineExtender&) = delete;
  TzkBaseEngineExtender& operator=(const TzkBaseEngineExtender&) = delete;

  [[nodiscard]] virtual TzkErrorCode Notify(int32_t action, bool before, int32_t highIndex,
                                            const TzkNotifyArg* args) = 0;
  virtual void ObjectClosing() {}

  TzkExtendableServerObject* GetObject() const noexcept { return object_; }

 private:
  friend class TzkExtendableServerObject;
  friend class TzkEngineExtenderManager;
  TzkEngineExtenderManager* manager_;
  TzkBaseEngineExtender* managerPrev_ = nullptr;
  TzkBaseEngineExtender* managerNext_ = nullptr;
  TzkExtendableServerObject* object_;
  TzkBaseEngineExtender* prev_ = nullptr;
  TzkBaseEngineExtender* next_ = nullptr;
  uint64_t heard_;
};

template <class T>
T* TzkExtendableServerObject::FindExtender() {
  if (!extenderLock_.Get()) return nullptr;
  std::lock_guard<TzkPadlock> g(ExtenderLock());
  for (TzkBaseEngineExtender* e = firstExtender_; e; e = e->next_)
    if (T* typed = dynamic_cast<T*>(e)) return typed;
  return nullptr;
}

// Runs an operation announced to extenders: the before-notification to
// `first`, then to `second` (either may be nullptr; a veto of the first
// stops the operation before the second is asked), the operation, and only
// when it answered 0 the after-notifications (their results ignored). For
// Rollback, whose before result is ignored, pass `vetoable` false.
template <class Body>
[[nodiscard]] TzkErrorCode zkRunNotified(TzkExtendableServerObject* first, TzkExtendableServerObject* second,
                                         int32_t action, int32_t highIndex, const TzkNotifyArg* args, Body&& body,
                                         bool vetoable = true) {
  for (TzkExtendableServerObject* object : {first, second}) {
    if (!object) continue;
    const TzkErrorCode veto = object->NotifyExtenders(action, true, highIndex, args);
    if (veto != 0 && vetoable) return veto;
  }
  const TzkErrorCode code = body();
  if (code != 0) return code;
  for (TzkExtendableServerObject* object : {first, second})
    if (object) (void)object->NotifyExtenders(action, false, highIndex, args);
  return 0;
}

// A server object with a time-out and the session's owner lock; its public
// operations run under the calling protocol (zkServerCall).
class TzkAbstractTimeoutObject : public TzkExtendableServerObject, public IzkProtocolObject {
 public:
  // Milliseconds; 0 = no time-out.
  uint32_t GetTimeout() const noexcept override { return timeout_; }
  virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }
  // The session's owner lock; nullptr for an object of no session.
  TzkSimpleLock* GetOwnerLock() const noexcept override;
  TzkErrorCode HandleCurrentException() noexcept override {
    return TzkExtendableServerObject::HandleCurrentException();
  }

  [[nodiscard]] TzkErrorCode LockedDeleteProperty(std::string_view name) override;
  [[nodiscard]] TzkErrorCode LockedSetProperty(std::string_view name, std::string_view value) override;
  [[nodiscard]] TzkErrorCode LockedGetOwnProperty(std::string_view name, std::string& value) override;
  [[nodiscard]] TzkErrorCode LockedGetProperty(std::string_view name, std::string& value) override;
  [[nodiscard]] TzkErrorCode LockedListOwn(TStringList& list) override;
  [[nodiscard]] TzkErrorCode LockedListAll(TStringList& list) override;

 protected:
  TzkAbstractTimeoutObject(TzkExtendableServerObject* parent, uint32_t timeout) noexcept
      : TzkExtendableServerObject(parent), timeout_(timeout) {}
  TzkAbstractTimeoutObject(TzkExtendableServerObject* parent, TzkAbstractSession* session, uint32_t timeout) noexcept
      : TzkExtendableServerObject(parent, session), timeout_(timeout) {}

 private:
  uint32_t timeout_;
};

// ---- Server engine ---------------------------------------------------------------------

// Told about every server object created and destroyed while it is
// Started. The system defines no monitor kind.
class TzkBaseEngineMonitor : public TzkStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  virtual void ObjectCreated(TzkAbstractServerObject* object) = 0;
  virtual void ObjectDestroyed(TzkAbstractServerObject* object) = 0;

 protected:
  TzkBaseEngineMonitor() = default;
};

class TzkBaseServerEngine : public TzkStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  ~TzkBaseServerEngine() override;

  // The code for the exception being handled, its message parked; the
  // engine's event log receives the conversion line.
  virtual TzkErrorCode ExceptionToErrorCode(TzkAbstractServerObject* object) noexcept;
  // Raises the exception class of engine errors with `code` (the parked
  // message when there is one).
  [[noreturn]] virtual void RaiseEngineException(TzkErrorCode code) const;
  virtual void ObjectCreated(TzkAbstractServerObject* object);
  virtual void ObjectDestroyed(TzkAbstractServerObject* object) noexcept;
  virtual void GetServerGuid(TGUID& guid) = 0;
  // OpenSessionEx with the engine version as the client version.
  [[nodiscard]] virtual TzkErrorCode OpenSession(TzkServerObjectPtr<TzkAbstractSession>& session,
                                                 std::string_view userName, uint32_t timeout,
                                                 std::string_view clientName, std::string_view password);
  [[nodiscard]] virtual TzkErrorCode OpenSessionEx(TzkServerObjectPtr<TzkAbstractSession>& session,
                                                   std::string_view userName, int32_t clientVersion,
                                                   uint32_t timeout, std::string_view clientName,
                                                   std::string_view password) = 0;

  // Monitors attached as components.
  void AttachComponent(TzkComponent* component) override;
  void DetachComponent(TzkComponent* component) override;
  // Adds "Sessions", "Databases", "Transaction Contexts", "Cursors",
  // "Statements" (thousands separators) after the uptime.
  void GetStatisticNames(TStringList& names) const override;
  void GetStatisticValues(TStringList& values) const override;
  bool HasUptime() const override { return true; }

  int32_t GetCounter(TzkServerCounter counter) const noexcept;
  void CountObject(TzkServerCounter counter, int32_t delta) noexcept;
  size_t SessionCount() const { return sessions_.Count(); }
  TzkServerChildList& Sessions() noexcept { return sessions_; }

 protected:
  TzkBaseServerEngine() = default;
  // Frees every session, newest first.
  void DoStop() override;
  void FreeAllSessions() noexcept;

 private:
  TzkServerChildList sessions_;
  mutable TzkPadlock monitorLock_;
  std::vector<TzkBaseEngineMonitor*> monitors_;  // guarded by monitorLock_
  // monitors_'s size, written under monitorLock_: an object made or freed
  // while no monitor is attached takes no padlock (a monitor attached
  // meanwhile sees the objects made after its attachment, as with the
  // padlock it would see those made after it got the padlock).
  std::atomic<size_t> monitorCount_{0};
  std::array<std::atomic<int32_t>, zkServerCounterCount> counters_{};
};

// ---- Session ----------------------------------------------------------------------------

class TzkAbstractSession : public TzkAbstractTimeoutObject {
 public:
  ~TzkAbstractSession() override;

  TzkBaseServerEngine* GetServerEngine() const noexcept override { return engine_; }
  TzkSimpleLock& OwnerLock() noexcept { return ownerLock_; }
  TzkSimpleLock* GetOwnerLock() const noexcept override { return &ownerLock_; }
  // CloseAll is running: freed contexts are not replaced any more.
  bool IsClosingAll() const noexcept { return closingAll_; }

  // The user the session was opened for (empty for an anonymous session);
  // the current-user default value stores it.
  const std::string& GetUserName() const noexcept { return userName_; }
  const std::string& GetClientName() const noexcept { return clientName_; }
  const std::string& GetPassword() const noexcept { return password_; }
  TDateTime GetConnectedSince() const noexcept { return connectedSince_; }
  uint8_t GetAuthenticated() const noexcept { return authenticated_; }
  void SetAuthenticated(uint8_t value) noexcept { authenticated_ = value; }
  // Set at the end of CloseAll.
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  virtual int32_t GetClientVersion() const { return zkEngineVersion; }
  virtual int32_t GetServerVersion() const { return zkEngineVersion; }
  // Fails the owner lock (zksrTimeoutHandling.h).
  virtual void MarkFailed(bool requestCleanup, bool wait);
  // Closes and frees every task info, database and transaction context:
  // the owner lock's cleanup. Never raises; sets closed and the lock's
  // cleanup-done state whatever fails on the way.
  virtual void CloseAll() noexcept;
  [[nodiscard]] static TzkErrorCode SessionFromHandle(const void* handle, TzkAbstractSession*& session) {
    return ObjectFromHandle(nullptr, handle, session);
  }

  [[nodiscard]] virtual TzkErrorCode AddAlias(std::string_view alias, std::string_view path) = 0;
  [[nodiscard]] virtual TzkErrorCode DeleteAlias(std::string_view alias) = 0;
  [[nodiscard]] virtual TzkErrorCode ModifyAlias(std::string_view alias, std::string_view newAlias,
                                                 std::string_view newPath) = 0;
  [[nodiscard]] virtual TzkErrorCode ListAliases(TStringList& list) = 0;
  [[nodiscard]] virtual TzkErrorCode GetAliasPath(std::string_view alias, std::string& path) = 0;
  [[nodiscard]] virtual TzkErrorCode AddPassword(std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode RemovePassword(std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode ClearPasswords() = 0;
  [[nodiscard]] virtual TzkErrorCode CloseInactiveFolders() = 0;
  [[nodiscard]] virtual TzkErrorCode CloseInactiveTables() = 0;
  // kind "Name": `aliasOrPath` is an alias; "Path": a folder path.
  [[nodiscard]] virtual TzkErrorCode OpenDatabase(TzkServerObjectPtr<TzkAbstractDatabase>& database,
                                                  std::string_view kind, uint32_t timeout, uint8_t shareMode,
                                                  uint8_t openMode, TzkAbstractTransContext* context,
                                                  std::string_view aliasOrPath) = 0;
  // The context belongs to the session (freed by CloseAll at the latest).
  [[nodiscard]] virtual TzkErrorCode CreateTransContext(TzkAbstractTransContext*& context, uint32_t timeout) = 0;
  [[nodiscard]] virtual TzkErrorCode ListEngineClasses(int32_t kind, TStringList& list) = 0;
  // Adds the status lines (see the implementation for their form).
  virtual void GetStatusText(TStringList& list);

  // MarkFailed(true, true), then the extenders.
  void Close() noexcept override;

  TzkServerChildList& Databases() noexcept { return databases_; }
  TzkServerChildList& TransContexts() noexcept { return contexts_; }
  TzkServerChildList& TaskInfos() noexcept { return tasks_; }

 protected:
  TzkAbstractSession(TzkBaseServerEngine* engine, std::string_view clientName, std::string_view password,
                     std::string_view userName, uint32_t timeout);
  // A session of no engine (test fakes).
  TzkAbstractSession(std::string_view userName, uint32_t timeout)
      : TzkAbstractSession(nullptr, {}, {}, userName, timeout) {}
  TzkServerCounter CounterKind() const noexcept override { return TzkServerCounter::Sessions; }
  // Also waits, without limit, until no other thread works inside the
  // session any more (logging every minute).
  void BeforeDestroy() noexcept override;

 private:
  static void CloseAllThunk(void* session) noexcept { static_cast<TzkAbstractSession*>(session)->CloseAll(); }
  // The walk of CloseAll; each step guarded on its own.
  void CloseAndFreeChildren() noexcept;

  mutable TzkSimpleLock ownerLock_;
  TzkBaseServerEngine* const engine_;
  bool closingAll_ = false;
  TzkServerChildLink engineLink_{this};
  TzkServerChildList databases_;
  TzkServerChildList contexts_;
  TzkServerChildList tasks_;
  std::atomic<bool> closed_{false};
  TDateTime connectedSince_;
  std::string userName_;
  std::string password_;
  uint8_t authenticated_ = 0;
  std::string clientName_;
};

// ---- Transaction contexts ------------------------------------------------------------------

class TzkBaseTransContext : public TzkAbstractTimeoutObject {
 public:
  [[nodiscard]] virtual TzkErrorCode StartTransaction(bool failSafe, bool snapshot) = 0;
  // Starts and takes exclusive access to the tables of the given cursors
  // (highIndex = count - 1).
  [[nodiscard]] virtual TzkErrorCode StartTransactionWith(bool failSafe, bool snapshot, int32_t highIndex,
                                                          TzkAbstractCursor* const* cursors) = 0;
  [[nodiscard]] virtual TzkErrorCode Commit() = 0;
  [[nodiscard]] virtual TzkErrorCode Rollback() = 0;
  // Marks the current transaction as failed: it can only be rolled back.
  // 10257 without a transaction.
  [[nodiscard]] virtual TzkErrorCode MarkCorrupt() = 0;
  // 10257 "No user transaction is currently in progress." without one.
  [[nodiscard]] virtual TzkErrorCode GetTransactionLevel(int32_t& level) = 0;

 protected:
  using TzkAbstractTimeoutObject::TzkAbstractTimeoutObject;
};

class TzkAbstractTransContext : public TzkBaseTransContext {
 public:
  // Rolls back; each database still using the context gets one of its own.
  ~TzkAbstractTransContext() override;

  virtual void RollbackAll() noexcept {}
  void MarkClosing() noexcept;
  bool IsClosing() const noexcept { return closing_; }
  // The extenders, then MarkClosing.
  void Close() noexcept override;
  TzkServerChildList& Databases() noexcept { return databases_; }

 protected:
  TzkAbstractTransContext(TzkAbstractSession* session, uint32_t timeout);
  TzkServerCounter CounterKind() const noexcept override { return TzkServerCounter::TransContexts; }

 private:
  bool closing_ = false;
  TzkServerChildLink sessionLink_{this};
  TzkServerChildList databases_;
};

// ---- Database -----------------------------------------------------------------------------

// The parameters of a statement, as plain data shared by client, server and
// SQL: one entry per parameter.
struct TzkSqlParamDesc {
  std::string name;
  // 0 unknown, 1 input, 2 output, 3 input/output, 4 result.
  uint8_t direction = 0;
  // The engine field type (TzkFieldType code).
  uint8_t dataType = 0;
  // The value in its native field encoding, strings in UTF-8 (code page
  // 65001); empty for NULL.
  std::vector<uint8_t> value;
};
using TzkSqlParam = TzkSqlParamDesc;
using TzkSqlParamList = std::vector<TzkSqlParamDesc>;

// How far ExecDirect got.
enum TzkExecStage : int32_t {
  zkesNone = 0,
  zkesAllocated = 1,
  zkesPrepared = 2,
  zkesParamsSet = 3,
  zkesExecuted = 4,
  zkesParamsRead = 5,
};

class TzkAbstractDatabase : public TzkBaseTransContext {
 public:
  ~TzkAbstractDatabase() override;

  // The context in use (also the parent).
  TzkAbstractTransContext* GetTransContext() const noexcept { return context_; }
  TzkAbstractTransContext* GetOwnTransContext() const noexcept { return ownContext_; }
  TzkExtendableServerObject* GetParent() const noexcept override;
  // Also the own context's time-out.
  void SetTimeout(uint32_t milliseconds) override;
  // Replaces the context that is being freed with a new own one.
  void ContextFreed(TzkAbstractTransContext* context) noexcept;

  // The transaction operations go to the context in use (10257 without).
  [[nodiscard]] TzkErrorCode StartTransaction(bool failSafe, bool snapshot) override;
  [[nodiscard]] TzkErrorCode StartTransactionWith(bool failSafe, bool snapshot, int32_t highIndex,
                                                  TzkAbstractCursor* const* cursors) override;
  [[nodiscard]] TzkErrorCode Commit() override;
  [[nodiscard]] TzkErrorCode Rollback() override;
  [[nodiscard]] TzkErrorCode MarkCorrupt() override;
  [[nodiscard]] TzkErrorCode GetTransactionLevel(int32_t& level) override;

  [[nodiscard]] virtual TzkErrorCode CreateTable(bool overwrite, std::string_view name, bool allowReservedName,
                                                 int32_t tableKind, TzkDataDictionary* dictionary,
                                                 std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode PackTable(std::string_view name, std::string_view password,
                                               TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) = 0;
  [[nodiscard]] virtual TzkErrorCode CopyTable(std::string_view name, std::string_view password,
                                               TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                               TzkAbstractDatabase* target) = 0;
  [[nodiscard]] virtual TzkErrorCode RebuildIndex(std::string_view name, std::string_view password,
                                                  TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                                  int32_t indexNumber, std::string_view indexName) = 0;
  [[nodiscard]] virtual TzkErrorCode RestructureTable(std::string_view name, std::string_view password,
                                                      TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                                      TzkTableMapperDescriptor* mapping,
                                                      TzkDataDictionary* newDictionary) = 0;
  [[nodiscard]] virtual TzkErrorCode AddIndex(std::string_view name, std::string_view password, bool makeDefault,
                                              TzkIndexDescriptor* index) = 0;
  [[nodiscard]] virtual TzkErrorCode DropIndex(std::string_view name, std::string_view password,
                                               int32_t indexNumber, std::string_view indexName) = 0;
  [[nodiscard]] virtual TzkErrorCode RenameTable(std::string_view name, std::string_view newName,
                                                 std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode RecoverTable(std::string_view name, std::string_view password,
                                                  TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) = 0;
  [[nodiscard]] virtual TzkErrorCode DeleteTable(std::string_view name, std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode EmptyTable(std::string_view name, std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode ChangeTablePassword(std::string_view name, std::string_view password,
                                                         std::string_view newPassword) = 0;
  [[nodiscard]] virtual TzkErrorCode TableExists(std::string_view name, std::string_view password,
                                                 bool allowReservedName, bool& exists) = 0;
  // Fills the caller's dictionary.
  [[nodiscard]] virtual TzkErrorCode GetDictionary(std::string_view name, std::string_view password,
                                                   TzkDataDictionary& dictionary) = 0;
  [[nodiscard]] virtual TzkErrorCode GetTableNames(TStringList& list) = 0;
  [[nodiscard]] virtual TzkErrorCode GetAutoIncValue(std::string_view name, std::string_view password,
                                                     uint32_t& value) = 0;
  [[nodiscard]] virtual TzkErrorCode GetChangedTables(TStringList& list) = 0;
  // Opens a cursor on a table of this database. `name` has the form
  // table[:child...] and is checked with zkCheckTableName first; the share
  // and open modes are the constants above; `timeout` in milliseconds.
  [[nodiscard]] virtual TzkErrorCode OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                std::string_view name, bool allowReservedName, uint32_t timeout,
                                                uint8_t shareMode, uint8_t openMode,
                                                std::string_view password) = 0;
  [[nodiscard]] virtual TzkErrorCode AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                                    uint32_t timeout) = 0;
  // One-shot statement; `stage` tells how far it got (TzkExecStage).
  [[nodiscard]] virtual TzkErrorCode ExecDirect(uint32_t timeout, int32_t language, int32_t& stage,
                                                TStream* getParamsReply, TStream* execReply, uint8_t openMode,
                                                TzkServerObjectPtr<TzkAbstractCursor>& cursor,
                                                TStream* setParamsReply, TzkSqlParamList* params,
                                                TStream* prepareReply, std::string_view sqlText) = 0;
  [[nodiscard]] virtual TzkErrorCode GetFreeSpaceKB(int64_t& space) = 0;
  [[nodiscard]] virtual TzkErrorCode GetPath(std::string& path) = 0;

  // The extenders, the own context, then every cursor and statement
  // (oldest first).
  void Close() noexcept override;
  TzkServerChildList& Cursors() noexcept { return cursors_; }
  TzkServerChildList& Statements() noexcept { return statements_; }

 protected:
  // Links into the session's list and into the context's (an own context,
  // created through the session, when none is given).
  TzkAbstractDatabase(TzkAbstractSession* session, uint32_t timeout, TzkAbstractTransContext* context = nullptr);
  TzkServerCounter CounterKind() const noexcept override { return TzkServerCounter::Databases; }

 private:
  void UseContext(TzkAbstractTransContext* context);
  void TakeOwnContext() noexcept;

  TzkServerChildLink sessionLink_{this};
  TzkServerChildLink contextLink_{this};
  TzkAbstractTransContext* context_ = nullptr;
  TzkAbstractTransContext* ownContext_ = nullptr;
  TzkServerChildList cursors_;
  TzkServerChildList statements_;
};

// ---- Statement ------------------------------------------------------------------------------

class TzkAbstractStatement : public TzkAbstractTimeoutObject {
 public:
  ~TzkAbstractStatement() override;
  TzkAbstractDatabase* GetDatabase() const noexcept { return database_; }

  [[nodiscard]] virtual TzkErrorCode Prepare(int32_t language, std::string_view text, TStream* reply) = 0;
  [[nodiscard]] virtual TzkErrorCode Exec(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                          TStream* reply) = 0;
  [[nodiscard]] virtual TzkErrorCode SetParams(TzkSqlParamList& params, TStream* reply) = 0;
  [[nodiscard]] virtual TzkErrorCode GetParams(TzkSqlParamList& params, TStream* reply) = 0;
  // ExecDirect's steps on a fresh statement: Prepare, SetParams, Exec and,
  // with a reply stream for it, GetParams; `stage` becomes each step's stage
  // (zkesPrepared .. zkesParamsRead) as the step succeeds, the first failure
  // ends the run with its code. Here the four public operations; a server
  // statement runs them under one entry of its owner lock and deadline.
  [[nodiscard]] virtual TzkErrorCode RunSteps(int32_t language, std::string_view text, TStream* prepareReply,
                                              TzkSqlParamList& params, TStream* setParamsReply,
                                              TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                              TStream* execReply, TStream* getParamsReply, int32_t& stage);
  // Set by ExecDirect before the text is prepared: the statement is freed
  // right after its one execution, so nothing is kept for a next one (a
  // query hands out its own result table's cursor instead of a second one
  // over a kept table; the parsed tree's nodes come from an arena).
  void SetExecutedOnce() noexcept { executedOnce_ = true; }
  bool ExecutedOnce() const noexcept { return executedOnce_; }

 protected:
  TzkAbstractStatement(TzkAbstractDatabase* database, uint32_t timeout);
  TzkServerCounter CounterKind() const noexcept override { return TzkServerCounter::Statements; }

 private:
  TzkAbstractDatabase* database_;
  bool executedOnce_ = false;
  TzkServerChildLink databaseLink_{this};
};

// The sequence of RunSteps over four step bodies.
template <class Prepare, class SetParams, class Exec, class GetParams>
TzkErrorCode zkRunStatementSteps(Prepare&& prepare, SetParams&& setParams, Exec&& exec, GetParams&& getParams,
                                 bool readParams, int32_t& stage) {
  TzkErrorCode code = prepare();
  if (code != 0) return code;
  stage = zkesPrepared;
  code = setParams();
  if (code != 0) return code;
  stage = zkesParamsSet;
  code = exec();
  if (code != 0) return code;
  stage = zkesExecuted;
  if (!readParams) return 0;
  code = getParams();
  if (code == 0) stage = zkesParamsRead;
  return code;
}

// ---- Task info -------------------------------------------------------------------------------

struct TzkTaskStatus {
  uint32_t startTime = 0;   // tick (low 32 bits)
  uint32_t lastUpdate = 0;  // tick (low 32 bits)
  uint32_t totalCount = 0;
  uint32_t doneCount = 0;
  uint32_t writtenCount = 0;
  TzkErrorCode errorCode = 0;
  uint8_t percent = 0;
  bool finished = false;
};

class TzkAbstractTaskInfo : public TzkExtendableServerObject {
 public:
  ~TzkAbstractTaskInfo() override;

  [[nodiscard]] virtual TzkErrorCode GetStatus(bool& finished, TzkTaskStatus& status) = 0;
  [[nodiscard]] virtual TzkErrorCode Cancel() = 0;
  // Returns once the task's thread has stopped; at once when called on
  // that thread or when the task has none. Never raises.
  virtual void WaitStopped() noexcept {}
  // Cancel, then the extenders.
  void Close() noexcept override;

 protected:
  explicit TzkAbstractTaskInfo(TzkAbstractSession* session);

 private:
  TzkServerChildLink sessionLink_{this};
};

// Components.
//
// TComponent is the stand-in for the run-time's component class: a named
// object with an owner that frees it, owned children, free notifications and
// the loading flag. There is no design time: the "designing" and "updating"
// flags are always clear.
//
// TzkComponent is the base of every engine component. It links components to
// each other (the attached list) and sends them notifications, raises errors
// in the component's own exception class with the component's name in the
// text, declares settings and statistics, and writes and reads a versioned
// stream form. TzkStateComponent adds the four-state machine (Inactive,
// Unsupported, Stopped, Started) that brings a component up or down in steps,
// asks the attached components before each step (they may veto, or follow by
// changing their own state first) and tells them after it.
//
// Life cycle. Components are created only through the factories
// TComponent::Create<T>(...) (the caller owns the component through a
// TzkComponentPtr) and TComponent::CreateOwned<T>(owner, ...) (the owner
// owns it and frees it with itself). A component is released with Free(),
// which every TzkComponentPtr and every owner calls: Free first runs
// BeforeDestruction while the object is still whole (a state component
// deactivates there, running the derived stop and finalise steps; then the
// attached components are told, the free notifications sent and the owned
// children freed, last first) and only then destroys the object. Destructors
// are protected so that nothing deletes a component past this protocol.
//
// Class identity. Every component class declares its record with
// ZK_CLASS_INFO(TzkClassInfo) (zkllClassRegistry.h) and defines it in its
// .cpp; the factories check that the record's name is the class's own.
// Component classes whose raise operations use a different exception class
// add ZK_COMPONENT_EXCEPTION_CLASS(E).
//
// Threads. The attached list is guarded by its padlock. A notification goes
// to a snapshot of the receivers taken under the padlock and is delivered
// with the padlock free, so receivers may take their own padlocks and notify
// back from any thread; a receiver released meanwhile on another thread
// waits for a delivery to it to end before it is destroyed. Everything else - names, owners,
// states - is changed by the thread that uses the component, with no further
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"

class TComponent;
class TzkComponent;
class TzkReader;
class TzkWriter;

// ---- Texts ------------------------------------------------------------------

inline constexpr const char* SInvalidComponentName = "'%s' is not a valid component name";
inline constexpr const char* SDuplicateComponentName = "A component named %s already exists";

inline constexpr const char* SzkComponentNilPointer = "<nil pointer>";
inline constexpr const char* SzkComponentUnnamed = "<unnamed %s instance>";
inline constexpr const char* SzkMustBeInactive =
    "This component must be inactive when performing this operation.";
inline constexpr const char* SzkMustBeInactiveOrStopped =
    "This component must be inactive or stopped when performing this operation.";
inline constexpr const char* SzkMustBeStarted =
    "This component must be started when performing this operation.";
inline constexpr const char* SzkInvalidStateTransition = "Invalid state transition.";
inline constexpr const char* SzkComponentDisabled = "The Component is disabled.";
inline constexpr const char* SzkStateChangeError = "Error while changing state (%s -> %s): %s: %s";
inline constexpr const char* SzkClassAlreadyRegistered = "The class \"%s\" is already registered";

// The label that follows the version number in TzkComponent::Version.
inline constexpr std::string_view zkEngineBuildLabel = "Build 20706";

// ---- Component exceptions ---------------------------------------------------

// The exception of a component: the component's name comes first in the
// message, "Zelkor: <name>: <body text> [$<hex>/<decimal>]" or "Zelkor:
// <name>: <body text> [no error code]". Unlike the base constructors these
// leave the thread's parked message in place; the code-only form takes the
// parked message as the base does.
class EzkComponentException : public EzkBaseException {
 public:
  // CreateCode.
  EzkComponentException(const TComponent* component, TzkErrorCode code);
  // CreateCodeMsg.
  EzkComponentException(const TComponent* component, std::string_view text, TzkErrorCode code);
  // CreateMsg / CreateRes; CreateFmt / CreateResFmt with zkFormat(...).
  EzkComponentException(const TComponent* component, std::string_view text);

  const char* ClassName() const noexcept override { return "EzkComponentException"; }

  // The name shown for a component: its name; "<unnamed %s instance>" with
  // its class name when the name is empty; "<nil pointer>" for none.
  static std::string GetComponentName(const TComponent* component);
};

ZK_DECLARE_ENGINE_EXCEPTION(EzkRegisterableComponentException, EzkComponentException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseLogException, EzkRegisterableComponentException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkLoggableComponentException, EzkRegisterableComponentException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkStateComponentException, EzkLoggableComponentException);

// Raised by a receiver of the before-step notification to veto the step:
// the state change stops silently. Carries no code.
class EzkAbortStateChange : public EAbort {
 public:
  EzkAbortStateChange() : EAbort(SOperationAborted) {}
  const char* ClassName() const noexcept override { return "EzkAbortStateChange"; }
};

// The exception class of a component class: raises an exception of that
// class for a component. Obtained with Of<E>() for any E built like
// EzkComponentException.
class TzkComponentExceptionClass {
 public:
  template <class E>
  static const TzkComponentExceptionClass& Of() noexcept {
    static const TzkComponentExceptionClass info(&ThrowCode<E>, &ThrowCodeMsg<E>, &ThrowMsg<E>);
    return info;
  }

  [[noreturn]] void RaiseCode(const TComponent* component, TzkErrorCode code) const;
  [[noreturn]] void RaiseCodeMsg(const TComponent* component, std::string_view text,
                                 TzkErrorCode code) const;
  [[noreturn]] void RaiseMsg(const TComponent* component, std::string_view text) const;

 private:
  using TThrowCode = void (*)(const TComponent*, TzkErrorCode);
  using TThrowCodeMsg = void (*)(const TComponent*, std::string_view, TzkErrorCode);
  using TThrowMsg = void (*)(const TComponent*, std::string_view);

  constexpr TzkComponentExceptionClass(TThrowCode code, TThrowCodeMsg codeMsg, TThrowMsg msg) noexcept
      : code_(code), codeMsg_(codeMsg), msg_(msg) {}

  template <class E>
  static void ThrowCode(const TComponent* c, TzkErrorCode code) {
    throw E(c, code);
  }
  template <class E>
  static void ThrowCodeMsg(const TComponent* c, std::string_view text, TzkErrorCode code) {
    throw E(c, text, code);
  }
  template <class E>
  static void ThrowMsg(const TComponent* c, std::string_view text) {
    throw E(c, text);
  }

  TThrowCode code_;
  TThrowCodeMsg codeMsg_;
  TThrowMsg msg_;
};

// Declares, inside a component class body, the exception class its raise
// operations use (the class operation and its virtual accessor). Leaves the
// access at public.
#define ZK_COMPONENT_EXCEPTION_CLASS(E)                                                     \
 public:                                                                                    \
  static const TzkComponentExceptionClass& StaticExceptionClass() noexcept {                \
    return TzkComponentExceptionClass::Of<E>();                                             \
  }                                                                                         \
  const TzkComponentExceptionClass& ExceptionClass() const noexcept override {              \
    return StaticExceptionClass();                                                          \
  }

// ---- The run-time component -------------------------------------------------

ZK_DECLARE_EXCEPTION(EComponentError, Exception);

enum TOperation { opInsert, opRemove };

// Component state flags.
enum TComponentStateFlag : uint32_t {
  csLoading = 0x0001,
  csDestroying = 0x0008,
  csDesigning = 0x0010,  // never set: there is no design time
  csUpdating = 0x0100,   // never set
};
using TComponentState = uint32_t;

using TNotifyEvent = std::function<void(TComponent* sender)>;

// Releases a component through its Free protocol.
struct TzkComponentDeleter {
  void operator()(TComponent* component) const noexcept;
};
template <class T>
using TzkComponentPtr = std::unique_ptr<T, TzkComponentDeleter>;

class TComponent : public IzkClassIdentity {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  // A new component that the caller owns. Construction, then
  // AfterConstruction; a failure of either frees what was built.
  template <class T, class... A>
  static TzkComponentPtr<T> Create(A&&... args) {
    TzkComponentPtr<T> p(new T(std::forward<A>(args)...));
    CheckClassIdentityOnce<T>(*p);
    p->AfterConstruction();
    return p;
  }
  // A new component owned by `owner`, which frees it with itself; the
  // caller gets an observing pointer.
  template <class T, class... A>
  static T* CreateOwned(TComponent& owner, A&&... args) {
    TzkComponentPtr<T> p(new T(std::forward<A>(args)...));
    CheckClassIdentityOnce<T>(*p);
    T* raw = p.get();
    owner.InsertComponent(std::move(p));
    try {
      raw->AfterConstruction();
    } catch (...) {
      raw->Free();
      throw;
    }
    return raw;
  }

  // Releases the component: BeforeDestruction (while the object is whole),
  // then destruction. Never raises; failures on the way are reported.
  // Freeing a component its owner holds takes it out of the owner first.
  void Free() noexcept;

  const std::string& Name() const noexcept { return name_; }
  // Empty, or an identifier (letter or "_", then letters, digits, "_")
  // unique among the owner's children (ASCII case ignored); EComponentError
  // otherwise.
  virtual void SetName(std::string_view name);
  intptr_t Tag() const noexcept { return tag_; }
  void SetTag(intptr_t tag) noexcept { tag_ = tag; }

  TComponent* Owner() const noexcept { return owner_; }
  int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
  // Owned child by index; EListError out of range.
  TComponent* Components(int index) const;
  // Owned child by name (ASCII case ignored); nullptr when none.
  TComponent* FindComponent(std::string_view name) const noexcept;
  // Takes ownership of `child` (which must not have an owner); the owner
  // hears Notification(child, opInsert).
  void InsertComponent(TzkComponentPtr<TComponent> child);
  // Room for `count` more children without growing the list on the way.
  void ReserveComponents(int count) { components_.reserve(components_.size() + static_cast<size_t>(count)); }
  // Hands an owned child back to the caller; the owner hears
  // Notification(child, opRemove). nullptr when `child` is not owned here.
  TzkComponentPtr<TComponent> RemoveComponent(TComponent* child);

  // Both components hear Notification(other, opRemove) when the other is
  // freed; the link is mutual.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);
  // Whether a FreeNotification link to another component stands.
  bool HasFreeNotifications() const noexcept { return !freeNotifies_.empty(); }

  TComponentState ComponentState() const noexcept { return componentState_; }
  bool IsLoading() const noexcept { return (componentState_ & csLoading) != 0; }
  bool IsDestroying() const noexcept { return (componentState_ & csDestroying) != 0; }
  bool IsDesigning() const noexcept { return false; }
  bool IsUpdating() const noexcept { return false; }

  // Loading: properties set between BeginLoading and EndLoading are stored
  // without effect; EndLoading clears the flag through Loaded, which applies
  // them.
  void BeginLoading() noexcept { componentState_ |= csLoading; }
  void EndLoading() { Loaded(); }

 protected:
  TComponent() = default;
  // Frees children left over when a derived constructor failed.
  virtual ~TComponent();

  // Called by the factories after the constructor, when virtual calls reach
  // the derived class.
  virtual void AfterConstruction() {}
  // Called by Free while the object is whole; overrides do their own work
  // and then call the inherited one. The base sends the free notifications,
  // frees the owned children and leaves the owner.
  virtual void BeforeDestruction();
  // `component` was inserted into or removed from this owner, or (opRemove)
  // a component linked by FreeNotification is being freed.
  virtual void Notification(TComponent* component, TOperation operation);
  // Clears the loading flag.
  virtual void Loaded();

 private:
  static void CheckClassIdentity(const std::type_info& type, const TComponent& component);
  // The class record is a property of the type: every object made as a T
  // reports the same one, so the check (a demangled type name) runs once
  // per T. A check that raises leaves nothing kept and runs again next time.
  template <class T>
  static void CheckClassIdentityOnce(const TComponent& component) {
    [[maybe_unused]] static const bool checked = (CheckClassIdentity(typeid(T), component), true);
  }
  void DestroyComponents() noexcept;
  void DropFreeNotifications() noexcept;
  void ValidateName(std::string_view name, const TComponent* owner) const;

  std::string name_;
  intptr_t tag_ = 0;
  TComponent* owner_ = nullptr;
  std::vector<TzkComponentPtr<TComponent>> components_;
  std::vector<TComponent*> freeNotifies_;
  TComponentState componentState_ = 0;
};

// ---- Settings and statistics ------------------------------------------------

enum class TzkSettingKind : uint8_t { String = 0, Integer = 1, Boolean = 2, Set = 3 };

// One declared setting: name, caption, default value (as text) and kind.
struct TzkBaseSetting {
  std::string Name;
  std::string Caption;
  std::string DefaultValue;
  TzkSettingKind Kind = TzkSettingKind::String;
};
using TzkSettingList = std::vector<TzkBaseSetting>;

// A store of named settings values, kept as text: Booleans as "true" and
// "false", integers in decimal. Reads of a missing name (or of a value that
// does not parse) give the default.
class IzkSettingsStore {
 public:
  // False when the name is not in the store.
  virtual bool ReadValue(std::string_view name, std::string& value) const = 0;
  virtual void WriteValue(std::string_view name, std::string_view value) = 0;

  std::string ReadString(std::string_view name, std::string_view defaultValue) const;
  bool ReadBoolean(std::string_view name, bool defaultValue) const;
  int64_t ReadInteger(std::string_view name, int64_t defaultValue) const;
  void WriteString(std::string_view name, std::string_view value) { WriteValue(name, value); }
  void WriteBoolean(std::string_view name, bool value) { WriteValue(name, value ? "true" : "false"); }
  void WriteInteger(std::string_view name, int64_t value);

 protected:
  ~IzkSettingsStore() = default;
};

// A settings store over name=value lines of a string list (names compared
// ignoring ASCII case). An empty value is kept as "name=".
class TzkStringListSettingsStore final : public IzkSettingsStore {
 public:
  explicit TzkStringListSettingsStore(TStringList& lines) noexcept : lines_(lines) {}
  bool ReadValue(std::string_view name, std::string& value) const override;
  void WriteValue(std::string_view name, std::string_view value) override;

 private:
  TStringList& lines_;
};

// ---- Engine component -------------------------------------------------------

// Notifications a component sends to its attached components.
enum TzkComponentNotification : uint8_t {
  zkcnDestroying = 1,         // the sender is being destroyed; no data
  zkcnBeforeStateChange = 4,  // the sender is about to step; data: uint8_t[2] current, next
  zkcnAfterStateChange = 5,   // the sender has stepped; data: uint8_t[2] old, new
  zkcnSpread = 6,             // spreading; data: TzkComponentList* of those reached
};
// The components that a spreading notification has reached.
using TzkComponentList = std::vector<TzkComponent*>;

class TzkComponent : public TComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  // The exception class that the raise operations use.
  static const TzkComponentExceptionClass& StaticExceptionClass() noexcept {
    return TzkComponentExceptionClass::Of<EzkComponentException>();
  }
  virtual const TzkComponentExceptionClass& ExceptionClass() const noexcept {
    return StaticExceptionClass();
  }

  // Raise operations: the component exception forms, this component's name
  // first.
  virtual void CheckError(TzkErrorCode code) const;
  [[noreturn]] virtual void RaiseError(TzkErrorCode code) const;
  [[noreturn]] virtual void RaiseMsg(std::string_view text) const;
  [[noreturn]] virtual void RaiseFmt(std::string_view format, std::initializer_list<TzkFmtArg> args) const;
  [[noreturn]] virtual void RaiseRes(std::string_view text) const;
  [[noreturn]] virtual void RaiseResFmt(std::string_view format, std::initializer_list<TzkFmtArg> args) const;

  // Attached components receive this component's notifications, the one
  // attached last first. nullptr is ignored; a component attached twice is
  // one entry; a component may not attach itself (assertion). The attached
  // component remembers who notifies it, so that freeing either one leaves
  // no pointer to it behind.
  virtual void AttachComponent(TzkComponent* component);
  virtual void DetachComponent(TzkComponent* component);
  // Attaches the two components to each other; nothing when `other` is
  // nullptr or either has announced its destruction.
  void LinkComponent(TzkComponent* other);
  // Detaches the two components from each other.
  void UnlinkComponent(TzkComponent* other);
  bool IsAttached(const TzkComponent* component) const;
  int AttachedCount() const;
  // Whether `component` is attached and no other is (one padlock hold).
  bool IsSoleAttached(const TzkComponent* component) const;
  // Whether `component` is attached to this one, this one to it, and
  // nothing else either way (nullptr: nothing at all); one padlock hold.
  bool IsLinkedOnlyTo(const TzkComponent* component) const;
  // Set once the component has told its attached components that it is
  // being destroyed; never cleared.
  bool DestructionAnnounced() const;

  // zkcnDestroying: unlink from the sender. zkcnSpread: when this component
  // is not yet in the list, add it and pass the notification on.
  virtual void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data);
  // Delivers the notification to every attached component but `except`,
  // the one attached last first. The receivers are a snapshot of those
  // attached when the call began, taken under the attached list's padlock;
  // the padlock is free while each receiver runs, and one detached
  // meanwhile is skipped. zkcnDestroying is sent once: a repeat does
  // nothing.
  virtual void SendNotification(uint8_t code, const void* data, TzkComponent* except);

  // False for a component whose function is not available here; its own
  // code then puts it in state Unsupported.
  virtual bool IsSupported() const { return true; }

  // For this class and then each ancestor, the registered component class
  // (TzkRegisterableComponent) named class name + suffix; nullptr when none.
  const TzkClassInfo* FindCompanionClass(std::string_view suffix) const;
  virtual bool HasSettingsClass() const { return FindCompanionClass("Settings") != nullptr; }

  // Statistics: names and, in the same order, their values.
  virtual bool HasStatistics() const;
  virtual void GetStatisticNames(TStringList& names) const;
  virtual void GetStatisticValues(TStringList& values) const;
  virtual void ResetStatistics() {}

  virtual void DefineSettings(TzkSettingList& settings) const;
  virtual void ReadSettings(const IzkSettingsStore& store);
  virtual void WriteSettings(IzkSettingsStore& store) const;

  // The component stream: integer 1, then the component's name. Reading
  // raises code 15498 ("Incompatible stream") in the component's exception
  // class for another version or another name.
  virtual void ReadFromStream(TzkReader& reader);
  virtual void WriteToStream(TzkWriter& writer) const;

  // The engine version with four decimals and the build label
  // ("2.0706 Build 20706").
  static std::string Version();
  // The stored display name, else the name, else the class name.
  std::string DisplayName() const;
  void SetDisplayName(std::string_view value) { displayName_ = value; }
  // Whether a form file would store the display name: set and different
  // from both the name and the class name.
  bool IsDisplayNameStored() const;
  const std::string& DisplayCategory() const noexcept { return displayCategory_; }
  void SetDisplayCategory(std::string_view value) { displayCategory_ = value; }

 protected:
  TzkComponent() = default;
  ~TzkComponent() override;

  // Announces the destruction to the attached components, then takes this
  // component out of every attached list it is still in, either way.
  void BeforeDestruction() override;

  // The attached list's padlock, for derived state that changes together
  // with the list.
  TzkPadlock& AttachedLock() const noexcept { return attachedLock_; }

 private:
  bool IsAttachedLocked(const TzkComponent* component) const noexcept;
  // Erases `component` from `list` under this component's padlock.
  void EraseLocked(std::vector<TzkComponent*>& list, const TzkComponent* component) noexcept;
  // Leaves every attached list, through the overridable detach when
  // `virtualDetach` (the object is whole), then directly.
  void ReleaseLinks(bool virtualDetach) noexcept;

  // Waits until no other thread is delivering a notification from this
  // component to `receiver` (a receiver being released calls it after it
  // has left this component's attached list).
  void WaitForDeliveriesTo(const TzkComponent* receiver) const noexcept;

  // A notification being delivered: to whom, on which thread.
  struct TzkDelivery {
    TzkComponent* receiver;
    std::thread::id thread;
  };

  mutable TzkPadlock attachedLock_;
  std::vector<TzkDelivery> deliveries_;    // deliveries in progress; guarded by attachedLock_
  std::vector<TzkComponent*> attached_;    // in order of attachment; guarded by attachedLock_
  std::vector<TzkComponent*> attachedTo_;  // components that have this one attached; guarded by attachedLock_
  uint64_t detachCount_ = 0;             // guarded by attachedLock_
  bool destructionAnnounced_ = false;    // guarded by attachedLock_
  std::string displayName_;
  std::string displayCategory_;
};

// ---- Registerable component -------------------------------------------------

class TzkRegisterableComponent : public TzkComponent {
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_COMPONENT_EXCEPTION_CLASS(EzkRegisterableComponentException)

 public:
  // The process-wide list of component classes, sorted by class name (ASCII
  // case ignored). Registering a name twice raises the class's exception
  // class: "The class "%s" is already registered" without component.
  template <class T>
  static void RegisterComponentClass() {
    RegisterComponentClass(T::StaticClassInfo(), T::StaticExceptionClass());
  }
  template <class T>
  static void UnregisterComponentClass() {
    UnregisterComponentClass(T::StaticClassInfo());
  }
  static void RegisterComponentClass(const TzkClassInfo& cls, const TzkComponentExceptionClass& exceptionClass);
  // Removes the class's entry; the list is freed with its last entry.
  static void UnregisterComponentClass(const TzkClassInfo& cls);
  static const TzkClassInfo* FindComponentClass(std::string_view name);
  static std::vector<std::string> ComponentClassNames();

 protected:
  TzkRegisterableComponent() = default;
};

// ---- Event log --------------------------------------------------------------

enum class TzkLogKind : uint8_t { Information = 0, Warning = 1, Error = 2 };

// One log entry: the text split into lines, the error code (0 for none) and
// the display name of the component that wrote it.
struct TzkLogEntry {
  TzkLogKind Kind = TzkLogKind::Information;
  std::vector<std::string> Lines;
  TzkErrorCode Code = 0;
  std::string Source;
  TDateTime Time = 0;
};

// The event-log component. The engine has no concrete log: a log class
// implements DoWriteEntry. WriteEntry may be called from any thread; a log
// serialises its own output.
class TzkBaseLog : public TzkRegisterableComponent {
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_COMPONENT_EXCEPTION_CLASS(EzkBaseLogException)

 public:
  bool Enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
  void SetEnabled(bool value) noexcept { enabled_.store(value, std::memory_order_release); }
  // Hands the entry to DoWriteEntry unless the log is disabled.
  void WriteEntry(const TzkLogEntry& entry);

 protected:
  TzkBaseLog() = default;
  virtual void DoWriteEntry(const TzkLogEntry& entry) = 0;

 private:
  std::atomic<bool> enabled_{true};
};

// ---- Loggable component -----------------------------------------------------

// A component that writes to an event log. The log operations pass their
// arguments to the event log when EventLogEnabled is set and a log is
// attached, and do nothing otherwise. As an IzkLog it receives the lines of
// zkConvertException as error entries.
class TzkLoggableComponent : public TzkRegisterableComponent, public IzkLog {
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_COMPONENT_EXCEPTION_CLASS(EzkLoggableComponentException)

 public:
  TzkBaseLog* EventLog() const noexcept { return eventLog_; }
  // Unlinks the old log and links the new one.
  virtual void SetEventLog(TzkBaseLog* log);
  virtual bool GetEventLogEnabled() const { return eventLogEnabled_; }
  virtual void SetEventLogEnabled(bool value) { eventLogEnabled_ = value; }

  // The log operations. The text is split into lines (CR, LF or CRLF).
  virtual void LogEntry(TzkLogKind kind, std::string_view text, TzkErrorCode code);
  void LogMessage(std::string_view text) { LogEntry(TzkLogKind::Information, text, 0); }
  void LogWarning(std::string_view text) { LogEntry(TzkLogKind::Warning, text, 0); }
  // An error entry with its code.
  void LogEvent(std::string_view text, TzkErrorCode code) { LogEntry(TzkLogKind::Error, text, code); }

  // IzkLog
  void zkLog(std::string_view text, TzkErrorCode code) override { LogEvent(text, code); }

  // Also forgets the event log when the log announces its destruction.
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;

 protected:
  TzkLoggableComponent() = default;

 private:
  TzkBaseLog* eventLog_ = nullptr;
  bool eventLogEnabled_ = false;
};

// ---- State component --------------------------------------------------------

enum class TzkComponentState : uint8_t { Inactive = 0, Unsupported = 1, Stopped = 2, Started = 3 };
enum class TzkStateStep : uint8_t { None = 0, Initialize = 1, Finalize = 2, Start = 3, Stop = 4, Invalid = 5 };

// The state that the next step from `current` towards `target` reaches.
TzkComponentState zkNextState(TzkComponentState current, TzkComponentState target) noexcept;
// The step from `current` to `next`.
TzkStateStep zkStateStep(TzkComponentState current, TzkComponentState next) noexcept;
// Initialize and start go up; none, finalize, stop and invalid count as down.
constexpr bool zkStepGoesUp(TzkStateStep step) noexcept {
  return step == TzkStateStep::Initialize || step == TzkStateStep::Start;
}
// "Inactive", "Unsupported", "Stopped", "Started".
const char* zkStateDisplayName(TzkComponentState state) noexcept;

class TzkStateComponent : public TzkLoggableComponent {
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_COMPONENT_EXCEPTION_CLASS(EzkStateComponentException)

 public:
  TzkComponentState State() const noexcept { return state_; }
  // The step being taken, None when no step runs.
  TzkStateStep Step() const noexcept { return step_; }
  // Zero unless Started.
  TDateTime StartTime() const noexcept { return startTime_; }

  // Stopped or Started.
  virtual bool GetActive() const;
  // True: SetState(Started). False: nothing when Unsupported, else
  // SetState(Inactive).
  virtual void SetActive(bool value);
  void Activate() { SetActive(true); }
  void Deactivate() { SetActive(false); }

  bool Enabled() const noexcept { return enabled_; }
  // Changing to False deactivates first.
  virtual void SetEnabled(bool value);
  bool ActiveRuntime() const noexcept { return activeRuntime_; }
  // Stores the value; unless loading, activates or deactivates and stores
  // the state reached (also when that raises).
  virtual void SetActiveRuntime(bool value);
  bool ActiveDesigntime() const noexcept { return activeDesigntime_; }
  // Stored only: there is no design time.
  virtual void SetActiveDesigntime(bool value);
  bool PendingActivation() const noexcept { return pendingActivation_; }

  // Steps towards `target` until it is reached (or a step is vetoed). A
  // failing step raises after it was logged and the component deactivated;
  // during deactivation (target Inactive) a failing step is logged and the
  // state is taken anyway, so deactivation always completes.
  virtual void SetState(TzkComponentState target);

  // What this component depends on: it follows those components down and
  // brings them up first.
  virtual bool DependsOn(const TzkComponent* component) const;

  // Checks that raise in the component's exception class.
  virtual void CheckInactive();
  virtual void CheckInactiveOrStopped();
  virtual void CheckStarted();

  // A state component reporting uptime adds the statistic "Uptime".
  virtual bool HasUptime() const { return false; }
  // When an activation was read from a stream or settings store: activate.
  // The pending flag is cleared in any case.
  virtual void ApplyPendingActivation();

  // Settings "Active" and "EventLogEnabled" (Booleans, default "false").
  void DefineSettings(TzkSettingList& settings) const override;
  // "EventLogEnabled" into the property, "Active" into the pending
  // activation (defaults: the current values).
  void ReadSettings(const IzkSettingsStore& store) override;
  void WriteSettings(IzkSettingsStore& store) const override;

  void GetStatisticNames(TStringList& names) const override;
  void GetStatisticValues(TStringList& values) const override;
  // "<days>.<hh:mm:ss>" since the start, empty unless Started.
  std::string UptimeText() const;

  // After the base part: integer 1, EventLogEnabled, Active. Reading stores
  // Active as the pending activation.
  void ReadFromStream(TzkReader& reader) override;
  void WriteToStream(TzkWriter& writer) const override;

  // The sender's state steps are followed (before-notifications only).
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;

  TNotifyEvent OnStateChanged;
  TNotifyEvent OnStateTransChanged;

 protected:
  TzkStateComponent() = default;

  // Deactivates (running the derived steps), then the inherited release.
  void BeforeDestruction() override;
  // Unless already Stopped or Started, SetActive(ActiveRuntime).
  void Loaded() override;

  // The steps; empty here.
  virtual void DoInitialize() {}  // Inactive -> Stopped
  virtual void DoFinalize() {}    // Stopped -> Inactive
  virtual void DoStart() {}       // Stopped -> Started
  virtual void DoStop() {}        // Started -> Stopped

  // Whether the step current -> next is told to the attached components
  // (both notifications); true here. A component may answer false only when
  // every receiver is known to neither follow nor veto that step: the step
  // then costs no delivery.
  virtual bool AnnouncesStateStep(TzkComponentState /*current*/, TzkComponentState /*next*/) const {
    return true;
  }
  // Sends zkcnBeforeStateChange (when announced); false when a receiver vetoed with
  // EzkAbortStateChange (other exceptions pass). A veto is ignored while
  // the component is being destroyed.
  virtual bool BeforeStateChange(TzkComponentState current, TzkComponentState next);
  // After a step: ActiveRuntime, zkcnAfterStateChange (when announced), OnStateChanged, the
  // start time.
  virtual void StateChanged(TzkComponentState oldState, TzkComponentState newState);
  virtual void StateTransChanged(TzkStateStep step);
  // The sender announced (before) or took a step old -> new.
  virtual void FollowStateChange(TzkComponent* sender, bool before, TzkComponentState newState,
                                 TzkComponentState oldState);
  virtual bool ShouldFollow(TzkComponent* sender, bool before, TzkComponentState newState,
                            TzkStateStep senderStep);

 private:
  // One step towards `next`; false when it did not happen (already there,
  // or vetoed).
  bool TakeStep(TzkComponentState next);
  void RunStep(TzkStateStep step);
  // Logs "Error while changing state ..." for the exception being handled.
  void LogStateChangeFailure(TzkComponentState from, TzkComponentState to) noexcept;

  TDateTime startTime_ = 0;
  bool pendingActivation_ = false;
  bool enabled_ = true;
  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  TzkComponentState state_ = TzkComponentState::Inactive;
  TzkStateStep step_ = TzkStateStep::None;
};

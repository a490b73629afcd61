#include "zkllComponent.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "zkllBde.h"
#include "zkllClock.h"
#include "zkllStreams.h"

namespace {

// Reports a failure that cannot be raised (component release) through the
// engine's report hook.
void ReportReleaseFailure(std::string_view what) noexcept {
  try {
    std::string text = "Component release: ";
    text += what;
    try {
      throw;
    } catch (const std::exception& e) {
      text += ": ";
      text += zkExceptionClassName(e);
      text += ": ";
      text += e.what();
    } catch (...) {
      text += ": unknown exception";
    }
    zkAssertionReport(text, __FILE__, __LINE__);
  } catch (...) {
    zkAssertionReport("Component release failed", __FILE__, __LINE__);
  }
}

// ---- List room kept by the thread
//
// Most components hold a list of one or a few children or free-notification
// links for their life, and a one-shot dataset took a heap block for each
// list and gave it back with itself. The room (capacity) of a freed
// component's emptied lists is kept by the thread, one list of each kind of
// at most 64 entries, and a component's first entry goes into it instead
// of a new block. A list with room of its own never takes it, and only an
// empty list's room is kept. Once the thread's rooms are gone (its end, or
// the main thread's exit) nothing is kept or taken.
constexpr size_t kKeptListRoom = 64;
thread_local bool tListRoomsGone = false;
struct TListRooms {
  std::vector<TzkComponentPtr<TComponent>> components;
  std::vector<TComponent*> notifies;
  ~TListRooms() { tListRoomsGone = true; }
};
thread_local TListRooms tListRooms;

// Keeps the room of `list`, which must be empty, when the thread keeps less.
template <typename T>
void KeepListRoom(std::vector<T>& list, std::vector<T> TListRooms::* kind) noexcept {
  if (list.capacity() == 0 || list.capacity() > kKeptListRoom || tListRoomsGone) return;
  std::vector<T>& kept = tListRooms.*kind;
  if (list.capacity() > kept.capacity()) kept = std::move(list);
}

// Gives `list` the thread's room of its kind when it has none of its own.
template <typename T>
void TakeListRoom(std::vector<T>& list, std::vector<T> TListRooms::* kind) noexcept {
  if (list.capacity() != 0 || tListRoomsGone) return;
  list = std::move(tListRooms.*kind);
}

bool IsIdentStart(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) noexcept { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsValidIdent(std::string_view s) noexcept {
  if (s.empty() || !IsIdentStart(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), IsIdentChar);
}

// The last identifier of a demangled C++ type name ("a::b::TzkX" -> "TzkX").
std::string_view LastNameSegment(std::string_view name) noexcept {
  const size_t colon = name.rfind("::");
  return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

// Splits log text into lines at CR, LF or CRLF; a trailing line break adds
// no empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size() || lines.empty()) lines.emplace_back(text.substr(start));
  return lines;
}

// The process-wide list of registered component classes. Registration
// happens at unit start and end; the mutex only keeps a stray late call
// from corrupting the list.
std::mutex gComponentClassesLock;
std::unique_ptr<TzkClassRegistryCore> gComponentClasses;  // guarded by gComponentClassesLock

}  // namespace

// ---- Component exceptions ---------------------------------------------------

std::string EzkComponentException::GetComponentName(const TComponent* component) {
  if (component == nullptr) return SzkComponentNilPointer;
  if (!component->Name().empty()) return component->Name();
  return zkFormat(SzkComponentUnnamed, component->ClassName());
}

EzkComponentException::EzkComponentException(const TComponent* component, TzkErrorCode code)
    : EzkBaseException(TzkNoInit{}) {
  InitCoded(code, {}, /*hasText=*/false, /*takeParked=*/true, /*clearParked=*/false,
            GetComponentName(component));
}

EzkComponentException::EzkComponentException(const TComponent* component, std::string_view text,
                                             TzkErrorCode code)
    : EzkBaseException(TzkNoInit{}) {
  InitCoded(code, text, /*hasText=*/true, /*takeParked=*/false, /*clearParked=*/false,
            GetComponentName(component));
}

EzkComponentException::EzkComponentException(const TComponent* component, std::string_view text)
    : EzkBaseException(TzkNoInit{}) {
  InitUncoded(text, /*clearParked=*/false, GetComponentName(component));
}

void TzkComponentExceptionClass::RaiseCode(const TComponent* component, TzkErrorCode code) const {
  code_(component, code);
  zkAssertionFailed("component exception class did not raise", __FILE__, __LINE__);
}

void TzkComponentExceptionClass::RaiseCodeMsg(const TComponent* component, std::string_view text,
                                              TzkErrorCode code) const {
  codeMsg_(component, text, code);
  zkAssertionFailed("component exception class did not raise", __FILE__, __LINE__);
}

void TzkComponentExceptionClass::RaiseMsg(const TComponent* component, std::string_view text) const {
  msg_(component, text);
  zkAssertionFailed("component exception class did not raise", __FILE__, __LINE__);
}

// ---- TComponent -------------------------------------------------------------

const TzkClassInfo& TComponent::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TComponent", nullptr);
  return info;
}

void TzkComponentDeleter::operator()(TComponent* component) const noexcept {
  if (component != nullptr) component->Free();
}

void TComponent::CheckClassIdentity(const std::type_info& type, const TComponent& component) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const std::string typeName = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  if (LastNameSegment(typeName) != component.ClassName()) {
    zkAssertionFailed(zkFormat("Component class %s lacks its own class record (it reports %s)",
                               typeName, component.ClassName()),
                      __FILE__, __LINE__);
  }
}

TComponent::~TComponent() {
  // Normally empty: Free released everything. Left over only when a derived
  // constructor failed after it had created children or links.
  DestroyComponents();
  DropFreeNotifications();
  KeepListRoom(components_, &TListRooms::components);
}

void TComponent::Free() noexcept {
  if (IsDestroying()) {
    zkAssertionReport("Component freed twice", __FILE__, __LINE__);
    return;
  }
  componentState_ |= csDestroying;
  try {
    BeforeDestruction();
  } catch (...) {
    ReportReleaseFailure(ClassName());
  }
  delete this;
}

void TComponent::BeforeDestruction() {
  DropFreeNotifications();
  DestroyComponents();
  if (owner_ != nullptr) {
    TzkComponentPtr<TComponent> self = owner_->RemoveComponent(this);
    // The object is on its way out through Free: it must not be freed again.
    (void)self.release();
  }
}

void TComponent::DropFreeNotifications() noexcept {
  std::vector<TComponent*> notifies = std::move(freeNotifies_);
  freeNotifies_.clear();
  for (TComponent* other : notifies) {
    auto& theirs = other->freeNotifies_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    try {
      other->Notification(this, opRemove);
    } catch (...) {
      ReportReleaseFailure("free notification");
    }
  }
  notifies.clear();
  KeepListRoom(notifies, &TListRooms::notifies);
}

void TComponent::DestroyComponents() noexcept {
  // Last first; each child leaves the list before it is freed, so it does
  // not look for its owner again.
  while (!components_.empty()) {
    TzkComponentPtr<TComponent> child = std::move(components_.back());
    components_.pop_back();
    child->owner_ = nullptr;
    child.reset();  // Free
  }
}

void TComponent::ValidateName(std::string_view name, const TComponent* owner) const {
  if (name.empty()) return;
  if (!IsValidIdent(name)) throw EComponentError(zkFormat(SInvalidComponentName, name));
  if (owner != nullptr) {
    const TComponent* existing = owner->FindComponent(name);
    if (existing != nullptr && existing != this) throw EComponentError(zkFormat(SDuplicateComponentName, name));
  }
}

void TComponent::SetName(std::string_view name) {
  if (name == name_) return;
  ValidateName(name, owner_);
  name_ = name;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) throw EListError(zkFormat(SListIndexError, index));
  return components_[static_cast<size_t>(index)].get();
}

TComponent* TComponent::FindComponent(std::string_view name) const noexcept {
  if (name.empty()) return nullptr;
  for (const auto& c : components_) {
    if (zkSameTextAscii(c->name_, name)) return c.get();
  }
  return nullptr;
}

void TComponent::InsertComponent(TzkComponentPtr<TComponent> child) {
  zkAssert(child != nullptr, "InsertComponent: no component");
  zkAssert(child->owner_ == nullptr, "InsertComponent: the component has an owner");
  zkAssert(child.get() != this, "InsertComponent: a component cannot own itself");
  child->ValidateName(child->name_, this);
  TComponent* raw = child.get();
  TakeListRoom(components_, &TListRooms::components);
  components_.push_back(std::move(child));
  raw->owner_ = this;
  Notification(raw, opInsert);
}

TzkComponentPtr<TComponent> TComponent::RemoveComponent(TComponent* child) {
  // From the newest: children are mostly handed back newest first, each
  // then found and erased at once.
  auto found = std::find_if(components_.rbegin(), components_.rend(),
                            [child](const TzkComponentPtr<TComponent>& c) { return c.get() == child; });
  if (found == components_.rend()) return nullptr;
  auto it = std::prev(found.base());
  TzkComponentPtr<TComponent> taken = std::move(*it);
  components_.erase(it);
  taken->owner_ = nullptr;
  try {
    Notification(child, opRemove);
  } catch (...) {
    ReportReleaseFailure("owner notification");
  }
  return taken;
}

void TComponent::FreeNotification(TComponent* other) {
  if (other == nullptr || other == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end()) {
    TakeListRoom(freeNotifies_, &TListRooms::notifies);
    freeNotifies_.push_back(other);
  }
  if (std::find(other->freeNotifies_.begin(), other->freeNotifies_.end(), this) ==
      other->freeNotifies_.end()) {
    TakeListRoom(other->freeNotifies_, &TListRooms::notifies);
    other->freeNotifies_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (other == nullptr) return;
  freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), other), freeNotifies_.end());
  auto& theirs = other->freeNotifies_;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::Loaded() { componentState_ &= ~static_cast<TComponentState>(csLoading); }

// ---- Settings store ---------------------------------------------------------

std::string IzkSettingsStore::ReadString(std::string_view name, std::string_view defaultValue) const {
  std::string value;
  if (!ReadValue(name, value)) return std::string(defaultValue);
  return value;
}

bool IzkSettingsStore::ReadBoolean(std::string_view name, bool defaultValue) const {
  std::string value;
  if (!ReadValue(name, value)) return defaultValue;
  if (zkSameTextAscii(value, "true") || value == "1") return true;
  if (zkSameTextAscii(value, "false") || value == "0") return false;
  return defaultValue;
}

int64_t IzkSettingsStore::ReadInteger(std::string_view name, int64_t defaultValue) const {
  std::string value;
  if (!ReadValue(name, value)) return defaultValue;
  std::string_view s = value;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t result = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), result, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return defaultValue;
  return result;
}

void IzkSettingsStore::WriteInteger(std::string_view name, int64_t value) {
  WriteValue(name, std::to_string(value));
}

bool TzkStringListSettingsStore::ReadValue(std::string_view name, std::string& value) const {
  const int index = lines_.IndexOfName(name);
  if (index < 0) return false;
  value = lines_.ValueFromIndex(index);
  return true;
}

void TzkStringListSettingsStore::WriteValue(std::string_view name, std::string_view value) {
  std::string line(name);
  line += '=';
  line += value;
  const int index = lines_.IndexOfName(name);
  if (index < 0) {
    lines_.Add(std::move(line));
  } else {
    lines_.Put(index, std::move(line));
  }
}

// ---- TzkComponent -----------------------------------------------------------

const TzkClassInfo& TzkComponent::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkComponent", &TComponent::StaticClassInfo());
  return info;
}

TzkComponent::~TzkComponent() {
  // Normally nothing is left: BeforeDestruction released every link. Left
  // over only when a derived constructor failed after linking.
  ReleaseLinks(/*virtualDetach=*/false);
}

void TzkComponent::CheckError(TzkErrorCode code) const {
  if (code != 0) ExceptionClass().RaiseCode(this, code);
}

void TzkComponent::RaiseError(TzkErrorCode code) const { ExceptionClass().RaiseCode(this, code); }

void TzkComponent::RaiseMsg(std::string_view text) const { ExceptionClass().RaiseMsg(this, text); }

void TzkComponent::RaiseFmt(std::string_view format, std::initializer_list<TzkFmtArg> args) const {
  ExceptionClass().RaiseMsg(this, zkFormatArgs(format, args));
}

void TzkComponent::RaiseRes(std::string_view text) const { ExceptionClass().RaiseMsg(this, text); }

void TzkComponent::RaiseResFmt(std::string_view format, std::initializer_list<TzkFmtArg> args) const {
  ExceptionClass().RaiseMsg(this, zkFormatArgs(format, args));
}

bool TzkComponent::IsAttachedLocked(const TzkComponent* component) const noexcept {
  return std::find(attached_.begin(), attached_.end(), component) != attached_.end();
}

void TzkComponent::EraseLocked(std::vector<TzkComponent*>& list, const TzkComponent* component) noexcept {
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  auto it = std::find(list.begin(), list.end(), component);
  if (it != list.end()) {
    list.erase(it);
    ++detachCount_;
  }
}

void TzkComponent::AttachComponent(TzkComponent* component) {
  if (component == nullptr) return;
  zkAssert(component != this, "A component may not attach itself");
  {
    std::lock_guard<TzkPadlock> guard(attachedLock_);
    if (IsAttachedLocked(component)) return;
    attached_.push_back(component);
  }
  // Never two padlocks at once: the back link is added after ours is free.
  std::lock_guard<TzkPadlock> guard(component->attachedLock_);
  component->attachedTo_.push_back(this);
}

void TzkComponent::DetachComponent(TzkComponent* component) {
  if (component == nullptr) return;
  EraseLocked(attached_, component);
  component->EraseLocked(component->attachedTo_, this);
}

void TzkComponent::LinkComponent(TzkComponent* other) {
  if (other == nullptr || DestructionAnnounced() || other->DestructionAnnounced()) return;
  AttachComponent(other);
  other->AttachComponent(this);
}

void TzkComponent::UnlinkComponent(TzkComponent* other) {
  if (other == nullptr) return;
  DetachComponent(other);
  other->DetachComponent(this);
}

bool TzkComponent::IsAttached(const TzkComponent* component) const {
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  return IsAttachedLocked(component);
}

bool TzkComponent::IsSoleAttached(const TzkComponent* component) const {
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  return attached_.size() == 1 && attached_.front() == component;
}

bool TzkComponent::IsLinkedOnlyTo(const TzkComponent* component) const {
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  if (component == nullptr) return attached_.empty() && attachedTo_.empty();
  return attached_.size() == 1 && attached_.front() == component && attachedTo_.size() == 1 &&
         attachedTo_.front() == component;
}

int TzkComponent::AttachedCount() const {
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  return static_cast<int>(attached_.size());
}

bool TzkComponent::DestructionAnnounced() const {
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  return destructionAnnounced_;
}

void TzkComponent::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  switch (code) {
    case zkcnDestroying:
      UnlinkComponent(sender);
      break;
    case zkcnSpread: {
      auto* reached = static_cast<TzkComponentList*>(const_cast<void*>(data));
      zkAssert(reached != nullptr, "Spreading notification without its list");
      if (std::find(reached->begin(), reached->end(), this) == reached->end()) {
        reached->push_back(this);
        SendNotification(zkcnSpread, data, nullptr);
      }
      break;
    }
    default:
      break;
  }
}

void TzkComponent::SendNotification(uint8_t code, const void* data, TzkComponent* except) {
  // The receivers are those attached now, the last attached first; most
  // components have a few, held on the stack.
  constexpr size_t kInline = 8;
  TzkComponent* inlineReceivers[kInline];
  std::vector<TzkComponent*> manyReceivers;
  TzkComponent** receivers = inlineReceivers;
  size_t count = 0;
  uint64_t detachCount = 0;
  const std::thread::id self = std::this_thread::get_id();
  // No padlock is held while a receiver runs: a receiver takes its own
  // padlock (or that of a component linked the other way), and two
  // components notifying each other from two threads would otherwise each
  // hold one padlock and wait for the other. A receiver detached meanwhile
  // (by a receiver before it or by another thread) is skipped; the check is
  // needed only once something was detached. The delivery is registered
  // under the padlock, so a receiver being released on another thread
  // waits for it to end (WaitForDeliveriesTo) before it is destroyed.
  // One padlock hold ends a delivery and starts the next (the snapshot and
  // the first delivery share one too).
  TzkComponent* delivering = nullptr;  // registered, not yet ended
  auto endDelivery = [&]() noexcept {
    auto it = std::find_if(deliveries_.begin(), deliveries_.end(), [&](const TzkDelivery& d) {
      return d.receiver == delivering && d.thread == self;
    });
    if (it != deliveries_.end()) deliveries_.erase(it);
    delivering = nullptr;
  };
  // Ends the open delivery and registers the next receiver from `next` on
  // that is still attached; answers its position (count when none).
  auto advance = [&](size_t next) -> size_t {
    for (; next < count; ++next) {
      TzkComponent* receiver = receivers[next];
      if (receiver == except) continue;
      if (detachCount_ != detachCount && !IsAttachedLocked(receiver)) continue;
      deliveries_.push_back({receiver, self});
      delivering = receiver;
      return next;
    }
    return count;
  };
  size_t next = 0;
  {
    std::lock_guard<TzkPadlock> guard(attachedLock_);
    if (code == zkcnDestroying) {
      if (destructionAnnounced_) return;
      destructionAnnounced_ = true;  // sticky: a dying component cannot be linked again
    }
    count = attached_.size();
    if (count > kInline) {
      manyReceivers.assign(attached_.rbegin(), attached_.rend());
      receivers = manyReceivers.data();
    } else {
      std::copy(attached_.rbegin(), attached_.rend(), inlineReceivers);
    }
    detachCount = detachCount_;
    next = advance(0);
  }
  struct TDeliveryEnd {
    TzkComponent& sender;
    TzkComponent*& delivering;
    decltype(endDelivery)& end;
    ~TDeliveryEnd() {
      if (delivering == nullptr) return;
      std::lock_guard<TzkPadlock> guard(sender.attachedLock_);
      end();
    }
  } guard{*this, delivering, endDelivery};
  while (next < count) {
    receivers[next]->ReceiveNotification(this, code, data);
    std::lock_guard<TzkPadlock> lock(attachedLock_);
    endDelivery();
    next = advance(next + 1);
  }
}

void TzkComponent::WaitForDeliveriesTo(const TzkComponent* receiver) const noexcept {
  // A delivery on this thread is the caller's own stack (a receiver
  // released inside its notification); it is not waited for.
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    {
      std::lock_guard<TzkPadlock> guard(attachedLock_);
      const bool busy = std::any_of(deliveries_.begin(), deliveries_.end(), [&](const TzkDelivery& d) {
        return d.receiver == receiver && d.thread != self;
      });
      if (!busy) return;
    }
    std::this_thread::yield();
  }
}

void TzkComponent::ReleaseLinks(bool virtualDetach) noexcept {
  std::vector<TzkComponent*> receivers, senders;
  {
    std::lock_guard<TzkPadlock> guard(attachedLock_);
    // Nothing linked either way (a component whose links went with its
    // destruction announcement, or that never had any): nothing to detach,
    // no sender to wait for.
    if (attached_.empty() && attachedTo_.empty()) return;
    receivers = attached_;
    senders = attachedTo_;
  }
  if (virtualDetach) {
    // Let the overrides keep their own lists: we stop notifying the
    // receivers, and the senders stop notifying us.
    for (TzkComponent* receiver : receivers) {
      try {
        DetachComponent(receiver);
      } catch (...) {
        ReportReleaseFailure("detach");
      }
    }
    for (TzkComponent* sender : senders) {
      try {
        sender->DetachComponent(this);
      } catch (...) {
        ReportReleaseFailure("detach");
      }
      sender->WaitForDeliveriesTo(this);
    }
    std::lock_guard<TzkPadlock> guard(attachedLock_);
    receivers = attached_;
    senders = attachedTo_;
  }
  // Whatever an override left behind is removed directly: no list may keep
  // a pointer to this component.
  for (TzkComponent* receiver : receivers) receiver->EraseLocked(receiver->attachedTo_, this);
  for (TzkComponent* sender : senders) {
    sender->EraseLocked(sender->attached_, this);
    sender->WaitForDeliveriesTo(this);
  }
  std::lock_guard<TzkPadlock> guard(attachedLock_);
  attached_.clear();
  attachedTo_.clear();
  ++detachCount_;
}

void TzkComponent::BeforeDestruction() {
  try {
    SendNotification(zkcnDestroying, nullptr, nullptr);
  } catch (...) {
    ReportReleaseFailure("destruction notification");
  }
  // Receivers normally unlink themselves on the announcement; one-way links
  // and receivers that did not are released here.
  ReleaseLinks(/*virtualDetach=*/true);
  TComponent::BeforeDestruction();
}

const TzkClassInfo* TzkComponent::FindCompanionClass(std::string_view suffix) const {
  for (const TzkClassInfo* c = &ClassInfo(); c != nullptr; c = c->Parent()) {
    std::string name(c->Name());
    name += suffix;
    if (const TzkClassInfo* found = TzkRegisterableComponent::FindComponentClass(name)) return found;
  }
  return nullptr;
}

bool TzkComponent::HasStatistics() const {
  TStringList names;
  GetStatisticNames(names);
  return names.Count() > 0;
}

void TzkComponent::GetStatisticNames(TStringList&) const {}
void TzkComponent::GetStatisticValues(TStringList&) const {}
void TzkComponent::DefineSettings(TzkSettingList&) const {}
void TzkComponent::ReadSettings(const IzkSettingsStore&) {}
void TzkComponent::WriteSettings(IzkSettingsStore&) const {}

void TzkComponent::ReadFromStream(TzkReader& reader) {
  if (reader.ReadInteger() != 1) RaiseError(zkErrIncompatibleStream);
  // A stream written for another component is refused as well.
  if (reader.ReadString() != Name()) RaiseError(zkErrIncompatibleStream);
}

void TzkComponent::WriteToStream(TzkWriter& writer) const {
  zkAssert(!Name().empty(), "A component must have a name to be streamed");
  writer.WriteInteger(1);
  writer.WriteAnsiString(Name());
}

std::string TzkComponent::Version() {
  std::string text = zkFormat("%.4f", static_cast<double>(zkEngineVersion) / 10000.0);
  text += ' ';
  text += zkEngineBuildLabel;
  return text;
}

std::string TzkComponent::DisplayName() const {
  if (!displayName_.empty()) return displayName_;
  if (!Name().empty()) return Name();
  return std::string(ClassName());
}

bool TzkComponent::IsDisplayNameStored() const {
  return !displayName_.empty() && displayName_ != Name() && displayName_ != ClassName();
}

// ---- TzkRegisterableComponent -----------------------------------------------

const TzkClassInfo& TzkRegisterableComponent::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkRegisterableComponent", &TzkComponent::StaticClassInfo());
  return info;
}

void TzkRegisterableComponent::RegisterComponentClass(const TzkClassInfo& cls,
                                                      const TzkComponentExceptionClass& exceptionClass) {
  std::unique_lock<std::mutex> guard(gComponentClassesLock);
  if (gComponentClasses && gComponentClasses->IndexOf(cls.Name()) >= 0) {
    guard.unlock();
    exceptionClass.RaiseMsg(nullptr, zkFormat(SzkClassAlreadyRegistered, cls.Name()));
  }
  if (!gComponentClasses) gComponentClasses = std::make_unique<TzkClassRegistryCore>();
  gComponentClasses->Add(cls.Name(), cls, TzkRegistryDuplicates::Error);
}

void TzkRegisterableComponent::UnregisterComponentClass(const TzkClassInfo& cls) {
  std::lock_guard<std::mutex> guard(gComponentClassesLock);
  if (!gComponentClasses) return;
  gComponentClasses->Remove(cls);
  if (gComponentClasses->Empty()) gComponentClasses.reset();
}

const TzkClassInfo* TzkRegisterableComponent::FindComponentClass(std::string_view name) {
  std::lock_guard<std::mutex> guard(gComponentClassesLock);
  return gComponentClasses ? gComponentClasses->Find(name) : nullptr;
}

std::vector<std::string> TzkRegisterableComponent::ComponentClassNames() {
  std::lock_guard<std::mutex> guard(gComponentClassesLock);
  return gComponentClasses ? gComponentClasses->Names() : std::vector<std::string>{};
}

// ---- TzkBaseLog -------------------------------------------------------------

const TzkClassInfo& TzkBaseLog::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseLog", &TzkRegisterableComponent::StaticClassInfo());
  return info;
}

void TzkBaseLog::WriteEntry(const TzkLogEntry& entry) {
  if (Enabled()) DoWriteEntry(entry);
}

// ---- TzkLoggableComponent ---------------------------------------------------

const TzkClassInfo& TzkLoggableComponent::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkLoggableComponent", &TzkRegisterableComponent::StaticClassInfo());
  return info;
}

void TzkLoggableComponent::SetEventLog(TzkBaseLog* log) {
  // A log on its way out cannot be linked, so it is not kept either.
  if (log != nullptr && log->DestructionAnnounced()) log = nullptr;
  if (log == eventLog_) return;
  if (eventLog_ != nullptr) UnlinkComponent(eventLog_);
  eventLog_ = log;
  if (log != nullptr) LinkComponent(log);
}

void TzkLoggableComponent::LogEntry(TzkLogKind kind, std::string_view text, TzkErrorCode code) {
  TzkBaseLog* log = eventLog_;
  if (!GetEventLogEnabled() || log == nullptr) return;
  TzkLogEntry entry;
  entry.Kind = kind;
  entry.Lines = SplitLines(text);
  entry.Code = code;
  entry.Source = DisplayName();
  entry.Time = zkNow();
  log->WriteEntry(entry);
}

void TzkLoggableComponent::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  if (code == zkcnDestroying && sender != nullptr && sender == eventLog_) eventLog_ = nullptr;
  TzkRegisterableComponent::ReceiveNotification(sender, code, data);
}

// ---- State tables -------------------------------------------------------------

namespace {
using S = TzkComponentState;
using P = TzkStateStep;

// Row: current state; column: target state; entry: the state the next step
// reaches.
constexpr S kNextState[4][4] = {
    /* Inactive    */ {S::Inactive, S::Unsupported, S::Stopped, S::Stopped},
    /* Unsupported */ {S::Unsupported, S::Unsupported, S::Unsupported, S::Unsupported},
    /* Stopped     */ {S::Inactive, S::Inactive, S::Stopped, S::Started},
    /* Started     */ {S::Stopped, S::Stopped, S::Stopped, S::Started},
};

// Row: current state; column: next state; entry: the step.
constexpr P kStep[4][4] = {
    /* Inactive    */ {P::None, P::None, P::Initialize, P::Invalid},
    /* Unsupported */ {P::Invalid, P::None, P::Invalid, P::Invalid},
    /* Stopped     */ {P::Finalize, P::Invalid, P::None, P::Start},
    /* Started     */ {P::Invalid, P::Invalid, P::Stop, P::None},
};

constexpr const char* kStateNames[4] = {"Inactive", "Unsupported", "Stopped", "Started"};

constexpr bool IsValidState(S s) noexcept { return static_cast<uint8_t>(s) <= 3; }
}  // namespace

TzkComponentState zkNextState(TzkComponentState current, TzkComponentState target) noexcept {
  if (!IsValidState(current) || !IsValidState(target)) return current;
  return kNextState[static_cast<uint8_t>(current)][static_cast<uint8_t>(target)];
}

TzkStateStep zkStateStep(TzkComponentState current, TzkComponentState next) noexcept {
  if (!IsValidState(current) || !IsValidState(next)) return TzkStateStep::Invalid;
  return kStep[static_cast<uint8_t>(current)][static_cast<uint8_t>(next)];
}

const char* zkStateDisplayName(TzkComponentState state) noexcept {
  return IsValidState(state) ? kStateNames[static_cast<uint8_t>(state)] : "";
}

// ---- TzkStateComponent --------------------------------------------------------

const TzkClassInfo& TzkStateComponent::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkStateComponent", &TzkLoggableComponent::StaticClassInfo());
  return info;
}

bool TzkStateComponent::GetActive() const {
  return state_ == TzkComponentState::Stopped || state_ == TzkComponentState::Started;
}

void TzkStateComponent::SetActive(bool value) {
  if (value) {
    SetState(TzkComponentState::Started);
  } else if (state_ != TzkComponentState::Unsupported) {
    SetState(TzkComponentState::Inactive);
  }
}

void TzkStateComponent::SetEnabled(bool value) {
  if (value == enabled_) return;
  if (!value) SetActive(false);
  enabled_ = value;
}

void TzkStateComponent::SetActiveRuntime(bool value) {
  activeRuntime_ = value;
  if (IsLoading() || IsDesigning()) return;
  try {
    SetActive(value);
  } catch (...) {
    activeRuntime_ = GetActive();
    throw;
  }
  activeRuntime_ = GetActive();
}

void TzkStateComponent::SetActiveDesigntime(bool value) { activeDesigntime_ = value; }

void TzkStateComponent::LogStateChangeFailure(TzkComponentState from, TzkComponentState to) noexcept {
  try {
    TzkErrorCode code = 0;
    std::string className, message;
    try {
      throw;
    } catch (const std::exception& e) {
      code = zkConvertException(e);
      className = zkExceptionClassName(e);
      message = e.what();
    } catch (...) {
      code = zkConvertCurrentException();
    }
    LogEvent(zkFormat(SzkStateChangeError, zkStateDisplayName(from), zkStateDisplayName(to), className, message),
             code);
  } catch (...) {
    // A log that fails cannot report its own failure; the state change's
    // exception is what the caller must see.
  }
}

void TzkStateComponent::SetState(TzkComponentState target) {
  zkAssert(IsValidState(target), "SetState: invalid target state");
  TzkComponentState from = state_;
  TzkComponentState next = state_;
  try {
    while (state_ != target) {
      from = state_;
      next = zkNextState(state_, target);
      try {
        if (!TakeStep(next)) return;
      } catch (...) {
        if (target != TzkComponentState::Inactive) throw;
        // Deactivation always completes: the failure is logged and the
        // state taken anyway.
        LogStateChangeFailure(from, next);
        state_ = next;
        if (state_ != TzkComponentState::Started) startTime_ = 0;
      }
    }
  } catch (...) {
    LogStateChangeFailure(from, next);
    try {
      SetState(TzkComponentState::Inactive);
    } catch (...) {
      // Best effort: the original exception is the one to report.
    }
    throw;
  }
}

bool TzkStateComponent::TakeStep(TzkComponentState next) {
  const TzkComponentState current = state_;
  const TzkStateStep step = zkStateStep(current, next);
  const TzkStateStep saved = step_;
  step_ = step;
  try {
    StateTransChanged(step);
    if (state_ == next || !BeforeStateChange(state_, next)) {
      step_ = saved;
      StateTransChanged(saved);
      return false;
    }
    zkAssert(saved == TzkStateStep::None, "A state step started while another step of this component runs");
    RunStep(step);
    state_ = next;
    StateChanged(current, next);
  } catch (...) {
    // The step field is restored also on failure, so that the deactivation
    // that follows is not taken for a nested step.
    step_ = saved;
    throw;
  }
  step_ = saved;
  StateTransChanged(saved);
  return true;
}

void TzkStateComponent::RunStep(TzkStateStep step) {
  switch (step) {
    case TzkStateStep::None:
      break;
    case TzkStateStep::Finalize:
      DoFinalize();
      break;
    case TzkStateStep::Stop:
      DoStop();
      break;
    case TzkStateStep::Invalid:
      RaiseRes(SzkInvalidStateTransition);
      break;
    case TzkStateStep::Initialize:
    case TzkStateStep::Start: {
      if (!enabled_) RaiseRes(SzkComponentDisabled);
      const bool init = step == TzkStateStep::Initialize;
      try {
        if (init) {
          DoInitialize();
        } else {
          DoStart();
        }
      } catch (...) {
        // Undo what the failed step may have done; a failure of the undo is
        // logged and the original exception continues.
        const std::exception_ptr original = std::current_exception();
        try {
          if (init) {
            DoFinalize();
          } else {
            DoStop();
          }
        } catch (...) {
          LogStateChangeFailure(init ? TzkComponentState::Stopped : TzkComponentState::Started,
                                init ? TzkComponentState::Inactive : TzkComponentState::Stopped);
        }
        std::rethrow_exception(original);
      }
      break;
    }
  }
}

bool TzkStateComponent::BeforeStateChange(TzkComponentState current, TzkComponentState next) {
  if (!AnnouncesStateStep(current, next)) return true;
  const uint8_t data[2] = {static_cast<uint8_t>(current), static_cast<uint8_t>(next)};
  try {
    SendNotification(zkcnBeforeStateChange, data, nullptr);
  } catch (const EzkAbortStateChange&) {
    // A component being destroyed must still reach Inactive.
    return IsDestroying();
  }
  return true;
}

void TzkStateComponent::StateChanged(TzkComponentState oldState, TzkComponentState newState) {
  if (IsDesigning()) {
    activeDesigntime_ = newState == TzkComponentState::Started;
  } else {
    activeRuntime_ = newState == TzkComponentState::Started;
  }
  if (AnnouncesStateStep(oldState, newState)) {
    const uint8_t data[2] = {static_cast<uint8_t>(oldState), static_cast<uint8_t>(newState)};
    SendNotification(zkcnAfterStateChange, data, nullptr);
  }
  if (OnStateChanged) OnStateChanged(this);
  if (newState == TzkComponentState::Started && newState != oldState) {
    startTime_ = zkNow();
  } else {
    startTime_ = 0;
  }
}

void TzkStateComponent::StateTransChanged(TzkStateStep) {
  if (OnStateTransChanged) OnStateTransChanged(this);
}

void TzkStateComponent::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  TzkLoggableComponent::ReceiveNotification(sender, code, data);
  if ((code == zkcnBeforeStateChange || code == zkcnAfterStateChange) && data != nullptr) {
    const auto* states = static_cast<const uint8_t*>(data);
    const auto oldState = static_cast<TzkComponentState>(states[0]);
    const auto newState = static_cast<TzkComponentState>(states[1]);
    zkAssert(IsValidState(oldState) && IsValidState(newState), "State notification with invalid states");
    FollowStateChange(sender, code == zkcnBeforeStateChange, newState, oldState);
  }
}

void TzkStateComponent::FollowStateChange(TzkComponent* sender, bool before, TzkComponentState newState,
                                          TzkComponentState oldState) {
  if (step_ != TzkStateStep::None) return;  // busy with a step of its own
  const TzkStateStep senderStep = zkStateStep(oldState, newState);
  if (senderStep == TzkStateStep::None || senderStep == TzkStateStep::Invalid) return;
  if (ShouldFollow(sender, before, newState, senderStep)) SetState(newState);
}

bool TzkStateComponent::ShouldFollow(TzkComponent* sender, bool before, TzkComponentState newState,
                                     TzkStateStep senderStep) {
  if (!before) return false;
  const TzkStateStep own = zkStateStep(state_, zkNextState(state_, newState));
  if (!zkStepGoesUp(senderStep)) return !zkStepGoesUp(own) && DependsOn(sender);
  // A component with no step up to take (already there) asks no one.
  if (!zkStepGoesUp(own)) return false;
  const auto* stateSender = dynamic_cast<const TzkStateComponent*>(sender);
  return stateSender != nullptr && stateSender->DependsOn(this);
}

bool TzkStateComponent::DependsOn(const TzkComponent*) const { return false; }

void TzkStateComponent::CheckInactive() {
  if (GetActive()) RaiseRes(SzkMustBeInactive);
}

void TzkStateComponent::CheckInactiveOrStopped() {
  if (state_ == TzkComponentState::Started) RaiseRes(SzkMustBeInactiveOrStopped);
}

void TzkStateComponent::CheckStarted() {
  if (state_ != TzkComponentState::Started) RaiseRes(SzkMustBeStarted);
}

void TzkStateComponent::ApplyPendingActivation() {
  const bool pending = pendingActivation_;
  pendingActivation_ = false;
  if (pending) SetActive(true);
}

void TzkStateComponent::DefineSettings(TzkSettingList& settings) const {
  TzkLoggableComponent::DefineSettings(settings);
  settings.push_back({"Active", "Active", "false", TzkSettingKind::Boolean});
  settings.push_back({"EventLogEnabled", "EventLogEnabled", "false", TzkSettingKind::Boolean});
}

void TzkStateComponent::ReadSettings(const IzkSettingsStore& store) {
  TzkLoggableComponent::ReadSettings(store);
  SetEventLogEnabled(store.ReadBoolean("EventLogEnabled", GetEventLogEnabled()));
  pendingActivation_ = store.ReadBoolean("Active", GetActive());
}

void TzkStateComponent::WriteSettings(IzkSettingsStore& store) const {
  TzkLoggableComponent::WriteSettings(store);
  store.WriteBoolean("EventLogEnabled", GetEventLogEnabled());
  store.WriteBoolean("Active", GetActive());
}

void TzkStateComponent::GetStatisticNames(TStringList& names) const {
  TzkLoggableComponent::GetStatisticNames(names);
  if (HasUptime()) names.Add("Uptime");
}

void TzkStateComponent::GetStatisticValues(TStringList& values) const {
  TzkLoggableComponent::GetStatisticValues(values);
  if (HasUptime()) values.Add(UptimeText());
}

std::string TzkStateComponent::UptimeText() const {
  if (state_ != TzkComponentState::Started) return {};
  const double elapsed = zkNow() - startTime_;
  // Whole seconds of the elapsed time, taken from milliseconds so that a
  // value just below a second boundary in binary does not lose a second.
  const int64_t totalSeconds = elapsed > 0 ? std::llround(elapsed * 86400000.0) / 1000 : 0;
  const int64_t days = totalSeconds / 86400;
  const int64_t rest = totalSeconds % 86400;
  return zkFormat("%d.%.2d:%.2d:%.2d", days, rest / 3600, rest / 60 % 60, rest % 60);
}

void TzkStateComponent::ReadFromStream(TzkReader& reader) {
  TzkLoggableComponent::ReadFromStream(reader);
  if (reader.ReadInteger() != 1) RaiseError(zkErrIncompatibleStream);
  SetEventLogEnabled(reader.ReadBoolean());
  pendingActivation_ = reader.ReadBoolean();
}

void TzkStateComponent::WriteToStream(TzkWriter& writer) const {
  TzkLoggableComponent::WriteToStream(writer);
  writer.WriteInteger(1);
  writer.WriteBoolean(GetEventLogEnabled());
  writer.WriteBoolean(GetActive());
}

void TzkStateComponent::BeforeDestruction() {
  try {
    SetActive(false);
  } catch (...) {
    ReportReleaseFailure("deactivation");
  }
  TzkLoggableComponent::BeforeDestruction();
}

void TzkStateComponent::Loaded() {
  TzkLoggableComponent::Loaded();
  if (GetActive()) return;
  SetActive(activeRuntime_);
}

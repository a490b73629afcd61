/*
 * Combines several filters into one and manages the filters of one owner. TzkFilterRoot holds the
 * top engine and numbers what is added; from the second filter on, the top engine is a hub that
 * asks its members in order. Calls on the root go to the top engine, and a hub passes them on to
 * its members, which may be hubs themselves. Removal is the delicate path: a hub may replace
 * itself in the root's pointer and is destroyed by doing so.
 */
#include "zksdFilterEngineHub.h"

#include <utility>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksdStartupInternal.h"

// ---- Descriptor hub -------------------------------------------------------------

const TzkFilterDescriptorHub::TClass& TzkFilterDescriptorHub::StaticClassInfo() noexcept {
  static const TClass info("TzkFilterDescriptorHub", &TzkBaseFilterDescriptor::StaticClassInfo(),
                           &TzkBaseFilterDescriptor::CreateNotSupported);
  return info;
}

TzkFilterDescriptorHub::TzkFilterDescriptorHub() = default;
TzkFilterDescriptorHub::~TzkFilterDescriptorHub() = default;

TzkBaseFilterDescriptor* TzkFilterDescriptorHub::AddFilter(std::unique_ptr<TzkBaseFilterDescriptor> descriptor) {
  zkAssert(descriptor != nullptr, "No filter descriptor to add");
  filters_.push_back(std::move(descriptor));
  // The pointer stays valid when the list grows, since the vector moves the owning pointers and
  // not the descriptors.
  return filters_.back().get();
}

TzkBaseFilterDescriptor* TzkFilterDescriptorHub::GetFilter(int index) const {
  // Tested while the index is still signed: after the cast to size_t a negative index would become
  // a huge one.
  if (index < 0 || index >= GetFilterCount()) {
    throw EzkBaseFilterDescriptorException(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return filters_[static_cast<size_t>(index)].get();
}

// ---- Engine hub -----------------------------------------------------------------

const TzkFilterEngineHub::TClass& TzkFilterEngineHub::StaticClassInfo() noexcept {
  static const TClass info(
      "TzkFilterEngineHub", &TzkBaseFilterEngine::StaticClassInfo(),
      &zkConstruct<TzkFilterEngineHub, TzkBaseFilterEngine, const TzkBaseFilterDescriptor*, IzkFieldsSource*>);
  return info;
}

TzkFilterEngineHub::TzkFilterEngineHub(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource)
    : TzkBaseFilterEngine(descriptor, fieldsSource) {
  // CreateFromEngines and Clone come this way: they make an empty hub and fill members_
  // themselves.
  if (descriptor == nullptr) return;
  const auto* hub = dynamic_cast<const TzkFilterDescriptorHub*>(descriptor);
  zkAssert(hub != nullptr, "Filter engine hub needs a filter descriptor hub");
  members_.reserve(static_cast<size_t>(hub->GetFilterCount()));
  for (int i = 0; i < hub->GetFilterCount(); ++i) {
    // A descriptor that is itself a hub leads back into this constructor, so nested hubs are built
    // recursively. If one member cannot be made, the exception frees those already built.
    members_.push_back(CreateForDescriptor(*hub->GetFilter(i), fieldsSource));
  }
}

TzkFilterEngineHub::~TzkFilterEngineHub() = default;

std::unique_ptr<TzkFilterEngineHub> TzkFilterEngineHub::CreateFromEngines(
    std::unique_ptr<TzkBaseFilterEngine>&& engine1, std::unique_ptr<TzkBaseFilterEngine>&& engine2) {
  zkAssert(engine1 != nullptr && engine2 != nullptr, "Filter hub needs two engines");
  auto hub = std::make_unique<TzkFilterEngineHub>(nullptr, engine1->GetFieldsSource());
  // Room for both is made before either engine is moved, so no allocation can fail with one engine
  // taken and the other not.
  hub->members_.reserve(2);
  hub->members_.push_back(std::move(engine1));
  hub->members_.push_back(std::move(engine2));
  return hub;
}

void TzkFilterEngineHub::AddFilterEngine(std::unique_ptr<TzkBaseFilterEngine>&& engine) {
  zkAssert(engine != nullptr, "No filter engine to add");
  // Growing the list may throw, so it happens while the caller still owns the engine.
  members_.reserve(members_.size() + 1);
  members_.push_back(std::move(engine));
}

TzkBaseFilterEngine* TzkFilterEngineHub::GetMember(int index) const {
  if (index < 0 || index >= GetMemberCount()) {
    throw EzkBaseFilterEngineException(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return members_[static_cast<size_t>(index)].get();
}

// The answer is worked out from the members; the flag kept by the base class is not consulted. A
// hub without members is therefore inactive, although its Match passes the buffer.
bool TzkFilterEngineHub::GetActive() const {
  for (const auto& member : members_) {
    if (member->GetActive()) return true;
  }
  return false;
}

// Unlike the base class this does not go through a descriptor: cloning member by member lets each
// member's own Clone carry over its handle and Active flag, or decline.
std::unique_ptr<TzkBaseFilterEngine> TzkFilterEngineHub::Clone(IzkFieldsSource* fieldsSource) const {
  const auto& cls = static_cast<const TClass&>(ClassInfo());
  zkAssert(cls.Factory() != nullptr, "Filter engine hub class has no constructor");
  // The factory comes from the object's own class info. The null descriptor makes the new hub
  // start empty.
  std::unique_ptr<TzkBaseFilterEngine> clone = cls.Factory()(nullptr, fieldsSource);
  auto* hub = dynamic_cast<TzkFilterEngineHub*>(clone.get());
  zkAssert(hub != nullptr, "Filter engine hub class made no hub");
  hub->members_.reserve(members_.size());
  for (const auto& member : members_) {
    // A member bound to its owner (a mapping cursor's engine) has no clone.
    if (std::unique_ptr<TzkBaseFilterEngine> copy = member->Clone(fieldsSource)) hub->members_.push_back(std::move(copy));
  }
  hub->SetHandle(GetHandle());
  return clone;
}

std::unique_ptr<TzkBaseFilterDescriptor> TzkFilterEngineHub::CreateDescriptor() const {
  auto hub = std::make_unique<TzkFilterDescriptorHub>();
  for (const auto& member : members_) hub->AddFilter(member->CreateDescriptor());
  return hub;
}

bool TzkFilterEngineHub::Match(const void* buffer) const {
  // The hub's own active state needs no test here, because inactive members pass the buffer
  // themselves.
  for (const auto& member : members_) {
    if (!member->Match(buffer)) return false;
  }
  return true;
}

TzkErrorCode TzkFilterEngineHub::RemoveFilter(TzkFilterHandle handle, std::unique_ptr<TzkBaseFilterEngine>& root) {
  // The hub is being removed as one filter, so the base class treats it like a plain engine and
  // its members go with it.
  if (IsHandle(handle)) return TzkBaseFilterEngine::RemoveFilter(handle, root);

  size_t found = members_.size();
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->IsHandle(handle)) {
      found = i;
      break;
    }
  }
  // Handle 0 ends here as well, since IsHandle refuses it: removal has no "every filter" form.
  // Nothing has been changed at this point.
  if (found == members_.size()) return zkErrInvalidFilterHandle;
  // Checked before the erase, because the code below may overwrite root, which must be the pointer
  // that owns this hub.
  zkAssert(root.get() == this, "Filter root does not hold the filter hub");

  members_.erase(members_.begin() + static_cast<ptrdiff_t>(found));
  // With members A, B and C, removing B leaves a hub of A and C; removing C then makes A the top
  // engine, still under its old handle.
  if (members_.size() == 1) {
    // The survivor is moved out of the hub first, as the assignment to root destroys the hub
    // together with whatever members_ still holds.
    std::unique_ptr<TzkBaseFilterEngine> last = std::move(members_.front());
    members_.clear();
    root = std::move(last);  // frees this hub: nothing of it may be touched below
  } else if (members_.empty()) {
    root.reset();  // frees this hub
  }
  return 0;
}

// Shared loop of ActivateFilter and DeactivateFilter. With handle 0 it runs through the whole
// list; with another handle it stops at the first member that answers 0. For handle 7 and members
// 5 and 7, the first answers 10050, the second 0, and the loop ends. A nested hub searches its own
// members through the same virtual call.
template <class Op>
TzkErrorCode TzkFilterEngineHub::SwitchMembers(TzkFilterHandle handle, Op op) {
  // The hub's own handle stands for the whole hub.
  if (IsHandle(handle)) handle = zkNoFilterHandle;
  // This value stands when there are no members.
  TzkErrorCode result = zkErrInvalidFilterHandle;
  for (const auto& member : members_) {
    result = op(*member, handle);
    if (handle != zkNoFilterHandle && result == 0) break;
  }
  return result;
}

TzkErrorCode TzkFilterEngineHub::ActivateFilter(TzkFilterHandle handle) {
  return SwitchMembers(handle, [](TzkBaseFilterEngine& e, TzkFilterHandle h) { return e.ActivateFilter(h); });
}

TzkErrorCode TzkFilterEngineHub::DeactivateFilter(TzkFilterHandle handle) {
  return SwitchMembers(handle, [](TzkBaseFilterEngine& e, TzkFilterHandle h) { return e.DeactivateFilter(h); });
}

void TzkFilterEngineHub::Detach() {
  TzkBaseFilterEngine::Detach();
  for (const auto& member : members_) member->Detach();
}

// Asks the members recursively. A hub with one filter on and one off can answer true both here and
// in HasInactiveFilter; an empty hub answers false to both.
bool TzkFilterEngineHub::HasActiveFilter() const {
  for (const auto& member : members_) {
    if (member->HasActiveFilter()) return true;
  }
  return false;
}

bool TzkFilterEngineHub::HasInactiveFilter() const {
  for (const auto& member : members_) {
    if (member->HasInactiveFilter()) return true;
  }
  return false;
}

bool zkFilterTreeHasHandle(const TzkBaseFilterEngine* engine, TzkFilterHandle handle) noexcept {
  if (engine == nullptr || handle == zkNoFilterHandle) return false;
  if (engine->IsHandle(handle)) return true;
  if (const auto* hub = dynamic_cast<const TzkFilterEngineHub*>(engine)) {
    // The loop bounds keep GetMember from raising its index error, which must not leave a noexcept
    // function.
    for (int i = 0; i < hub->GetMemberCount(); ++i) {
      if (zkFilterTreeHasHandle(hub->GetMember(i), handle)) return true;
    }
  }
  return false;
}

// ---- Filter root ----------------------------------------------------------------

TzkFilterRoot::TzkFilterRoot() = default;
TzkFilterRoot::~TzkFilterRoot() = default;
TzkFilterRoot::TzkFilterRoot(TzkFilterRoot&&) noexcept = default;
TzkFilterRoot& TzkFilterRoot::operator=(TzkFilterRoot&&) noexcept = default;

// Proposes a handle without recording it; AddFilter stores it once the engine is in place. After
// 4294967295 the increment gives 0, which is skipped, then 1, and if a live filter still has 1,
// the next candidate is 2.
TzkFilterHandle TzkFilterRoot::NextHandle() {
  TzkFilterHandle handle = lastHandle_;
  do {
    ++handle;  // wraps past 2^32 - 1 to 0, which is skipped
  } while (handle == zkNoFilterHandle || zkFilterTreeHasHandle(root_.get(), handle));
  return handle;
}

bool TzkFilterRoot::IsCombiningHub() const noexcept {
  // AddFilter gives a handle to what it is passed, so handle 0 on a top hub marks one made by the
  // root itself.
  return root_ && root_->GetHandle() == zkNoFilterHandle && dynamic_cast<TzkFilterEngineHub*>(root_.get()) != nullptr;
}

TzkFilterHandle TzkFilterRoot::AddFilter(std::unique_ptr<TzkBaseFilterEngine> engine) {
  zkAssert(engine != nullptr, "No filter engine to add");
  const TzkFilterHandle handle = NextHandle();
  // Set before the engine is placed, so the handle travels with it into a hub and back out when
  // that hub dissolves.
  engine->SetHandle(handle);
  if (!root_) {
    root_ = std::move(engine);
  } else if (IsCombiningHub()) {
    // The static_cast relies on the dynamic_cast inside IsCombiningHub.
    static_cast<TzkFilterEngineHub*>(root_.get())->AddFilterEngine(std::move(engine));
  } else {
    // Adding A gives top engine A with handle 1; adding B wraps both in a hub with handle 0 and B
    // gets 2; adding C appends it as 3. If making the hub throws, root_ still holds A.
    std::unique_ptr<TzkFilterEngineHub> hub =
        TzkFilterEngineHub::CreateFromEngines(std::move(root_), std::move(engine));
    root_ = std::move(hub);
  }
  // Recorded last, so a failed add does not use up the handle.
  lastHandle_ = handle;
  return handle;
}

TzkErrorCode TzkFilterRoot::RemoveFilter(TzkFilterHandle handle) {
  if (!root_) return zkErrInvalidFilterHandle;
  // root_ is passed by reference to the object it owns, which may replace or empty it and be freed
  // during the call. Nothing here may use that object afterwards.
  return root_->RemoveFilter(handle, root_);
}

TzkErrorCode TzkFilterRoot::ActivateFilter(TzkFilterHandle handle) {
  if (!root_) return zkErrInvalidFilterHandle;
  return root_->ActivateFilter(handle);
}

TzkErrorCode TzkFilterRoot::DeactivateFilter(TzkFilterHandle handle) {
  if (!root_) return zkErrInvalidFilterHandle;
  return root_->DeactivateFilter(handle);
}

bool TzkFilterRoot::Match(const void* buffer) const { return !root_ || root_->Match(buffer); }

bool TzkFilterRoot::HasActiveFilter() const { return root_ && root_->HasActiveFilter(); }

bool TzkFilterRoot::HasInactiveFilter() const { return root_ && root_->HasInactiveFilter(); }

void TzkFilterRoot::Detach() {
  if (root_) root_->Detach();
}

TzkFilterRoot TzkFilterRoot::Clone(IzkFieldsSource* fieldsSource) const {
  TzkFilterRoot clone;
  // The top engine may decline to be cloned; the clone is then an empty root, which passes every
  // buffer.
  if (root_) clone.root_ = root_->Clone(fieldsSource);
  // The clone goes on counting from the same number, after which the two roots number their
  // filters independently.
  clone.lastHandle_ = lastHandle_;
  return clone;
}

// The counter stays: if the last handle was 3, the next filter added gets 4.
void TzkFilterRoot::Clear() noexcept { root_.reset(); }

// ---- Registration ---------------------------------------------------------------

void zksdRegisterFilterEngineHub() {
  // The engine lookup replaces "Descriptor" with "Engine" in the class name, turning
  // TzkFilterDescriptorHub into TzkFilterEngineHub; renaming one class without the other breaks
  // it.
  TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkFilterDescriptorHub>();
  TzkBaseRegisterableEngine::RegisterEngineClass<TzkFilterEngineHub>();
}

void zksdUnregisterFilterEngineHub() {
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkFilterEngineHub>();
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkFilterDescriptorHub>();
}

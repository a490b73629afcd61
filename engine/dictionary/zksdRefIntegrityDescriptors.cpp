// Referential-integrity descriptors. Their "DICT" bodies are in
// zksdDataDictionaryStream.cpp with the other bodies.
#include "zksdRefIntegrityDescriptors.h"

#include <mutex>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zksdDataDictionaryInternal.h"
#include "zksdStartupInternal.h"

using namespace zksd_detail;

namespace {

// Describes how a table refers to other tables, as a tree: a custom descriptor owns references,
// and a reference owns one target cursor and ordered lists of sources and actions. CheckValid and
// IsEqual run down this tree from whichever node they are called on. Target cursors and field
// sources look the other way, up through their owners, to find a table or its fields list. Field
// sources also listen to that list so their stored number follows the field. The ensure and find
// functions reach the tree from a table, and a counted registration pair makes its classes known
// and withdraws them again.
std::mutex gRefIntegrityDescriptorsMutex;
// Starts not yet matched by a stop. Only the step from 0 to 1 registers and only the step from 1
// to 0 unregisters, so several users can start and stop independently.
int gRefIntegrityDescriptorsStarts = 0;  // guarded by gRefIntegrityDescriptorsMutex

// Shared by the indexed getters: an index outside the list gives nullptr instead of an exception.
// The list keeps ownership of what is returned.
template <class T>
T* ItemAt(const std::vector<std::unique_ptr<T>>& list, int32_t index) noexcept {
  // The negative test comes first because the later cast to size_t would turn -1 into a huge
  // index.
  return index >= 0 && index < static_cast<int32_t>(list.size()) ? list[static_cast<size_t>(index)].get() : nullptr;
}

// Compares position by position, so the same items in another order count as different. Two empty
// lists are equal.
template <class T>
bool ListsEqual(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  // Equal sizes are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->IsEqual(*b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Target cursors ----------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseTargetCursorDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseTargetCursorDescriptor, TzkDictionaryItem, TzkItemFactory{})

TzkBaseTargetCursorDescriptor::TzkBaseTargetCursorDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

TzkBaseTableDescriptor* TzkBaseTargetCursorDescriptor::GetOwningTable() const {
  return FindParentOf<TzkBaseTableDescriptor>();
}

// Compares tables by name, not by address, so two descriptor objects with the same table name
// match. The class test must come before the static_cast, which checks nothing itself.
bool TzkBaseTargetCursorDescriptor::IsRelatedTo(const TzkDictionaryItem* item) const {
  if (!item || !item->IsOfClass(TzkBaseTableDescriptor::StaticClassInfo())) return false;
  std::string name;
  try {
    // Virtual call: a clone cursor asks its owning table, a table cursor returns its stored name,
    // and a relative cursor resolves its path. The first and last can raise, hence the try block.
    name = GetTableName();
  } catch (const EzkBaseException&) {
    return false;  // a path that leads nowhere relates to no table
  }
  return zkSameTextAscii(static_cast<const TzkBaseTableDescriptor*>(item)->GetTableName(), name);
}

// The last argument is the function that constructs the class from its owner. The abstract base
// above passes an empty factory instead, as it cannot be instantiated.
ZK_DEFINE_FAMILY_CLASS(TzkCloneTargetCursorDescriptor, TzkBaseTargetCursorDescriptor,
                       (&zkConstruct<TzkCloneTargetCursorDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkCloneTargetCursorDescriptor::TzkCloneTargetCursorDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTargetCursorDescriptor(owner) {}

std::string TzkCloneTargetCursorDescriptor::GetTableName() const {
  // Uses the parent lookup that raises when there is no table, not GetOwningTable, whose nullptr
  // could not be dereferenced here. IsRelatedTo turns that error into false.
  return static_cast<TzkBaseTableDescriptor*>(GetParentOfClass(TzkBaseTableDescriptor::StaticClassInfo()))
      ->GetTableName();
}

ZK_DEFINE_FAMILY_CLASS(TzkTableTargetCursorDescriptor, TzkBaseTargetCursorDescriptor,
                       (&zkConstruct<TzkTableTargetCursorDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkTableTargetCursorDescriptor::TzkTableTargetCursorDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTargetCursorDescriptor(owner) {}

void TzkTableTargetCursorDescriptor::SetTableName(std::string_view name) {
  CheckWritable();
  // The check runs before the assignment, so a refused name leaves the previous one in place.
  if (TzkErrorCode code = zkCheckTableName(name, true)) RaiseParked(code);
  tableName_ = name;
}

void TzkTableTargetCursorDescriptor::CheckValid() {
  TzkBaseTargetCursorDescriptor::CheckValid();
  // A newly constructed descriptor has an empty name that never went through SetTableName; the
  // same rule is applied here so that it is refused.
  if (TzkErrorCode code = zkCheckTableName(tableName_, true)) RaiseParked(code);
}

// The base comparison must stay first: the static_cast on the right is valid only if the base has
// already refused an object of another class. The other IsEqual overrides here depend on the same
// order.
bool TzkTableTargetCursorDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTargetCursorDescriptor::IsEqual(other) &&
         zkSameTextAscii(tableName_, static_cast<const TzkTableTargetCursorDescriptor&>(other).tableName_);
}

ZK_DEFINE_FAMILY_CLASS(TzkRelativeTargetCursorDescriptor, TzkBaseTargetCursorDescriptor,
                       (&zkConstruct<TzkRelativeTargetCursorDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkRelativeTargetCursorDescriptor::TzkRelativeTargetCursorDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTargetCursorDescriptor(owner) {}

// Only the writable check can refuse here. A path that leads nowhere is stored and shows up later,
// as an error from CheckValid, ResolveTable or GetTableName.
void TzkRelativeTargetCursorDescriptor::SetTableName(std::string_view path) {
  CheckWritable();
  path_ = path;
}

// Walks the path anew on each call and keeps no result, so changes to the tables around the
// reference are seen at once. The returned table belongs to the dictionary tree, not to the
// caller.
TzkBaseTableDescriptor* TzkRelativeTargetCursorDescriptor::ResolveTable() const {
  TzkBaseTableDescriptor* start = nullptr;
  // One character decides the start, since "." and ".." both begin with a dot. For a reference in
  // table Orders, ".:Lines" is the table Lines nested in Orders and "..:Lines" is a sibling of
  // Orders, while "Lines" is looked up from the root. An empty path also starts at the root.
  if (!path_.empty() && path_[0] == '.') {
    start = GetOwningTable();
  } else {
    // The dictionary is itself a table descriptor, the root one, so both branches give the same
    // kind of start.
    start = GetDictionary();
  }
  // Reached when the reference has no owning table or no dictionary above it; without this the
  // call below would go through a null pointer.
  if (!start) RaiseError(zkErrTableNotFound, zkStdTextPlaceholder);
  // "." keeps the table, ".." goes to its owner (10024 at the root), a
  // name to that nested table (10024 when absent); an empty rest ends.
  return start->FindTableByPath(path_);
}

std::string TzkRelativeTargetCursorDescriptor::GetTableName() const { return ResolveTable()->GetTableName(); }

void TzkRelativeTargetCursorDescriptor::CheckValid() {
  TzkBaseTargetCursorDescriptor::CheckValid();
  // The spelling of the parts is judged first, so a malformed name is reported as such and not as
  // a table that was not found.
  if (TzkErrorCode code = zkCheckChildTableNames(path_)) RaiseParked(code);
  static_cast<void>(ResolveTable());  // raises when a part names no table
}

bool TzkRelativeTargetCursorDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTargetCursorDescriptor::IsEqual(other) &&
         zkSameTextAscii(path_, static_cast<const TzkRelativeTargetCursorDescriptor&>(other).path_);
}

// ---- Sources -------------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseSourceDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseSourceDescriptor, TzkDictionaryItem, TzkItemFactory{})

TzkBaseSourceDescriptor::TzkBaseSourceDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

void TzkBaseSourceDescriptor::SetNullDisablesCheck(bool value) {
  CheckWritable();
  nullDisablesCheck_ = value;
}

ZK_DEFINE_FAMILY_CLASS(TzkFieldSourceDescriptor, TzkBaseSourceDescriptor,
                       (&zkConstruct<TzkFieldSourceDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFieldSourceDescriptor::TzkFieldSourceDescriptor(TzkDictionaryItem* owner) : TzkBaseSourceDescriptor(owner) {
  // The list is remembered because the destructor must unsubscribe from the same one. Outside a
  // table there is none, and the source then works without notifications.
  fieldsNotifier_ = FindRelatedOf<TzkFieldsDescriptor>();
  if (fieldsNotifier_) fieldsNotifier_->AddFieldsListener(this);
}

TzkFieldSourceDescriptor::~TzkFieldSourceDescriptor() {
  // Skipped when there was no list or when ForgetNotifier has cleared the pointer; otherwise the
  // list would keep a pointer to a destroyed listener.
  if (fieldsNotifier_) fieldsNotifier_->RemoveFieldsListener(this);
}

TzkFieldDescriptor* TzkFieldSourceDescriptor::GetField() const {
  const auto* fields = static_cast<TzkFieldsDescriptor*>(GetRelated(TzkFieldsDescriptor::StaticClassInfo()));
  // SetFieldNumber stores any value, so the range is tested at use. With 5 fields, 0 to 4 pass,
  // while 5 and the unset -1 raise.
  if (fieldNumber_ < 0 || fieldNumber_ >= fields->GetFieldCount()) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid field number: %d", fieldNumber_));
  }
  return fields->GetField(fieldNumber_);
}

// Called in two phases. The check phase may raise but changes nothing, so a refused change leaves
// the number as it was; any other phase applies the move.
void TzkFieldSourceDescriptor::FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  if (fieldNumber_ < 0) return;  // unset: no field to follow
  if (phase == zkcpCheck) {
    // A negative newPos means the field goes away. With 3 stored, (3, -1) is refused, while (1,
    // -1) passes because another field is removed, and (3, 0) passes because the field only moves.
    if (oldPos == fieldNumber_ && newPos < 0) {
      std::string name = std::to_string(fieldNumber_);
      // The stored number may lie outside the list or the list may be gone; the message then shows
      // the number in place of the name.
      if (fieldsNotifier_ && fieldNumber_ < fieldsNotifier_->GetFieldCount()) {
        name = fieldsNotifier_->GetField(fieldNumber_)->GetName();
      }
      RaiseError(zkErrObjectInUse,
                 zkFormat("Cannot remove field %s because it is still referenced by an index", name));
    }
    return;
  }
  // Keeps the number on the same field, not on the same position: with 3 stored, removing field 1
  // puts that field at 2.
  fieldNumber_ = zkRenumberPosition(fieldNumber_, oldPos, newPos);
}

// Clears the pointer when the list announces its end, so the destructor does not call into it.
// Other notifiers are ignored.
void TzkFieldSourceDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == fieldsNotifier_) fieldsNotifier_ = nullptr;
}

void TzkFieldSourceDescriptor::CheckValid() {
  TzkBaseSourceDescriptor::CheckValid();
  const TzkFieldsDescriptor* fields = FindRelatedOf<TzkFieldsDescriptor>();
  // Without a fields list there is nothing to measure against and the number passes, even -1.
  // GetField is stricter and raises in that case.
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->GetFieldCount())) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid field number: %d", fieldNumber_));
  }
}

bool TzkFieldSourceDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseSourceDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TzkFieldSourceDescriptor&>(other).fieldNumber_;
}

// ---- Actions -------------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseActionDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseActionDescriptor, TzkDictionaryItem, TzkItemFactory{})

TzkBaseActionDescriptor::TzkBaseActionDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

void TzkBaseActionDescriptor::SetNullDisablesAction(bool value) {
  CheckWritable();
  nullDisablesAction_ = value;
}

// Expands to the class info with its factory and to a constructor that only forwards the owner.
// The resulting classes hold no data of their own, so the class itself is what tells one action
// from another.
#define ZK_DEFINE_REF_ACTION(Name)                                                                            \
  ZK_DEFINE_FAMILY_CLASS(Tzk##Name##ActionDescriptor, TzkBaseActionDescriptor,                                \
                         (&zkConstruct<Tzk##Name##ActionDescriptor, TzkDictionaryItem, TzkDictionaryItem*>)) \
  Tzk##Name##ActionDescriptor::Tzk##Name##ActionDescriptor(TzkDictionaryItem* owner)                         \
      : TzkBaseActionDescriptor(owner) {}

// The names must match those declared in the header, and a new one also needs its line in the
// registration function below.
ZK_DEFINE_REF_ACTION(CascadeDelete)
ZK_DEFINE_REF_ACTION(ClearDelete)
ZK_DEFINE_REF_ACTION(SetDefaultDelete)
ZK_DEFINE_REF_ACTION(BlockDelete)
ZK_DEFINE_REF_ACTION(CascadeModify)
ZK_DEFINE_REF_ACTION(ClearModify)
ZK_DEFINE_REF_ACTION(SetDefaultModify)
ZK_DEFINE_REF_ACTION(BlockModify)
ZK_DEFINE_REF_ACTION(TargetRequired)

#undef ZK_DEFINE_REF_ACTION

// ---- References ------------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkReferenceDescriptor, TzkReferenceFactory)
ZK_DEFINE_FAMILY_CLASS(TzkReferenceDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkReferenceDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     const TzkBaseTargetCursorDescriptor::TClass*>))

TzkReferenceDescriptor::TzkReferenceDescriptor(TzkDictionaryItem* owner,
                                               const TzkBaseTargetCursorDescriptor::TClass* targetCursorClass)
    : TzkDictionaryItem(owner) {
  // Created in the constructor and never replaced in this class, which is why GetTargetCursor and
  // CheckValid dereference it without a null test. The reference passes itself as owner, so the
  // cursor can search upwards from it.
  targetCursor_ = CreateItem<TzkBaseTargetCursorDescriptor>(
      ClassOrDefault(targetCursorClass, TzkTableTargetCursorDescriptor::StaticClassInfo()),
      static_cast<TzkDictionaryItem*>(this));
}

// Left to the compiler, members would go in reverse order of declaration, actions before sources.
// The loops put sources first, take each list from its end, and leave the target cursor alive
// until both are empty.
TzkReferenceDescriptor::~TzkReferenceDescriptor() {
  while (!sources_.empty()) sources_.pop_back();
  while (!actions_.empty()) actions_.pop_back();
}

TzkBaseSourceDescriptor* TzkReferenceDescriptor::GetSource(int32_t index) const noexcept {
  return ItemAt(sources_, index);
}

// The new source joins at the end, and its position matters because sources fill key fields in
// order. The returned pointer stays valid when the vector grows, since only the owning pointers
// move.
TzkBaseSourceDescriptor* TzkReferenceDescriptor::AddSource(const TzkBaseSourceDescriptor::TClass* cls) {
  sources_.push_back(CreateItem<TzkBaseSourceDescriptor>(
      ClassOrDefault(cls, TzkFieldSourceDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this)));
  return sources_.back().get();
}

TzkBaseActionDescriptor* TzkReferenceDescriptor::GetAction(int32_t index) const noexcept {
  return ItemAt(actions_, index);
}

// Nothing is filtered here: adding the same class twice gives two actions. Ownership is as in
// AddSource.
TzkBaseActionDescriptor* TzkReferenceDescriptor::AddAction(const TzkBaseActionDescriptor::TClass* cls) {
  actions_.push_back(CreateItem<TzkBaseActionDescriptor>(
      ClassOrDefault(cls, TzkBlockDeleteActionDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this)));
  return actions_.back().get();
}

// The first part that fails raises and ends the walk, so one call reports one problem.
void TzkReferenceDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  targetCursor_->CheckValid();
  for (const auto& source : sources_) source->CheckValid();
  for (const auto& action : actions_) action->CheckValid();
}

bool TzkReferenceDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkReferenceDescriptor&>(other);
  // The cheap comparisons come before the lists. Order counts in both lists, so the same actions
  // added in another sequence make the references unequal.
  return targetCursor_->IsEqual(*o.targetCursor_) && zkSameTextAscii(targetIndex_, o.targetIndex_) &&
         ListsEqual(sources_, o.sources_) && ListsEqual(actions_, o.actions_);
}

bool TzkReferenceDescriptor::IsRelatedTo(const TzkDictionaryItem* item) const {
  if (!item || !item->IsOfClass(TzkIndexDescriptor::StaticClassInfo())) return false;
  const auto* index = static_cast<const TzkIndexDescriptor*>(item);
  // The name test comes first and spares most indexes the table lookup, which for a relative
  // cursor means resolving its path.
  if (!zkSameTextAscii(index->GetName(), targetIndex_)) return false;
  // An index outside any table passes nullptr, which the target cursor answers with false.
  return targetCursor_->IsRelatedTo(index->FindParentOf<TzkBaseTableDescriptor>());
}

// ---- The custom descriptor ---------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkRefIntegrityDescriptor, TzkBaseCustomDescriptor,
                       (&zkConstruct<TzkRefIntegrityDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkRefIntegrityDescriptor::TzkRefIntegrityDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseCustomDescriptor(owner, name) {}

// Destroys the references last to first, one at a time, while this object's own part still exists.
TzkRefIntegrityDescriptor::~TzkRefIntegrityDescriptor() {
  while (!references_.empty()) references_.pop_back();
}

TzkReferenceDescriptor* TzkRefIntegrityDescriptor::GetReference(int32_t index) const noexcept {
  return ItemAt(references_, index);
}

TzkReferenceDescriptor* TzkRefIntegrityDescriptor::AddReference(
    const TzkReferenceDescriptor::TClass* cls, const TzkBaseTargetCursorDescriptor::TClass* targetCursorClass) {
  references_.push_back(CreateItem<TzkReferenceDescriptor>(ClassOrDefault(cls, TzkReferenceDescriptor::StaticClassInfo()),
                                                           static_cast<TzkDictionaryItem*>(this), targetCursorClass));
  return references_.back().get();
}

void TzkRefIntegrityDescriptor::RemoveReference(int32_t index) {
  if (index < 0 || index >= GetReferenceCount()) return;
  // The reference is taken out and kept in a local, so it is destroyed only on return, when the
  // list no longer contains its slot. Erasing directly would run its destructor in the middle of
  // the vector's change.
  std::unique_ptr<TzkReferenceDescriptor> removed = std::move(references_[static_cast<size_t>(index)]);
  references_.erase(references_.begin() + index);
}

void TzkRefIntegrityDescriptor::CheckValid() {
  TzkBaseCustomDescriptor::CheckValid();
  for (const auto& reference : references_) reference->CheckValid();
}

bool TzkRefIntegrityDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseCustomDescriptor::IsEqual(other) &&
         ListsEqual(references_, static_cast<const TzkRefIntegrityDescriptor&>(other).references_);
}

// ---- Lookup ------------------------------------------------------------------------------

namespace {

// The lookups go by name, which says nothing about the class, so it is tested before the unchecked
// static_cast. The item must not be null.
TzkRefIntegrityDescriptor* CastRefIntegrity(TzkBaseCustomDescriptor* item) {
  if (!item->IsOfClass(TzkRefIntegrityDescriptor::StaticClassInfo())) throw EInvalidCast();
  return static_cast<TzkRefIntegrityDescriptor*>(item);
}

}  // namespace

// Repeated calls give the same descriptor: only the first one on a table without it adds anything.
// A caller that must not change the table uses the find function below.
TzkRefIntegrityDescriptor& zkEnsureRefIntegrityDescriptor(TzkBaseTableDescriptor& table) {
  TzkCustomDescsDescriptor& customs = *table.GetCustomDescsDescriptor();
  const int32_t at = customs.IndexOfName(zkRefIntegrityDescriptorName);
  if (at >= 0) return *CastRefIntegrity(customs.GetItem(at));
  return *CastRefIntegrity(customs.AddCustomDescriptor(zkRefIntegrityDescriptorName,
                                                       &TzkRefIntegrityDescriptor::StaticClassInfo()));
}

TzkRefIntegrityDescriptor* zkFindRefIntegrityDescriptor(const TzkBaseTableDescriptor& table) {
  const TzkCustomDescsDescriptor* customs = table.GetCustomDescsDescriptor();
  // A table without a list of custom descriptors is treated like one whose list lacks the name.
  if (!customs) return nullptr;
  const int32_t at = customs->IndexOfName(zkRefIntegrityDescriptorName);
  return at < 0 ? nullptr : CastRefIntegrity(customs->GetItem(at));
}

// ---- Registration --------------------------------------------------------------------

void zksdRegisterRefIntegrityDescriptors() {
  std::lock_guard<std::mutex> guard(gRefIntegrityDescriptorsMutex);
  // The increment happens even when the call returns early, so each start needs its own stop.
  // After two starts the count is 2 and the classes were registered once.
  if (gRefIntegrityDescriptorsStarts++ > 0) return;
  try {
    using R = TzkBaseRegisterableDescriptor;
    R::RegisterDescriptorClass<TzkRefIntegrityDescriptor>();
    R::RegisterDescriptorClass<TzkReferenceDescriptor>();
    R::RegisterDescriptorClass<TzkCloneTargetCursorDescriptor>();
    R::RegisterDescriptorClass<TzkTableTargetCursorDescriptor>();
    R::RegisterDescriptorClass<TzkRelativeTargetCursorDescriptor>();
    R::RegisterDescriptorClass<TzkFieldSourceDescriptor>();
    R::RegisterDescriptorClass<TzkCascadeDeleteActionDescriptor>();
    R::RegisterDescriptorClass<TzkClearDeleteActionDescriptor>();
    R::RegisterDescriptorClass<TzkSetDefaultDeleteActionDescriptor>();
    R::RegisterDescriptorClass<TzkBlockDeleteActionDescriptor>();
    R::RegisterDescriptorClass<TzkCascadeModifyActionDescriptor>();
    R::RegisterDescriptorClass<TzkClearModifyActionDescriptor>();
    R::RegisterDescriptorClass<TzkSetDefaultModifyActionDescriptor>();
    R::RegisterDescriptorClass<TzkBlockModifyActionDescriptor>();
    R::RegisterDescriptorClass<TzkTargetRequiredActionDescriptor>();
  } catch (...) {
    // Takes the failed start back out of the count; otherwise the next call would return early as
    // if the classes were registered.
    --gRefIntegrityDescriptorsStarts;
    throw;
  }
}

void zksdUnregisterRefIntegrityDescriptors() {
  std::lock_guard<std::mutex> guard(gRefIntegrityDescriptorsMutex);
  // A stop without a start returns before the decrement, so the count cannot go below 0. With two
  // starts, the first stop leaves 1 and returns, and the second reaches 0 and goes on.
  if (gRefIntegrityDescriptorsStarts == 0 || --gRefIntegrityDescriptorsStarts > 0) return;
  // This class belongs to the family of all custom descriptors, so it is removed singly and the
  // others stay registered. The four families below have their roots in this module, and their
  // registries are released whole.
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkRefIntegrityDescriptor>();
  TzkReferenceDescriptor::RegistryVariable().Free();
  TzkBaseTargetCursorDescriptor::RegistryVariable().Free();
  TzkBaseSourceDescriptor::RegistryVariable().Free();
  TzkBaseActionDescriptor::RegistryVariable().Free();
}

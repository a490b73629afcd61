// The dictionary item tree: item base, localized items, storage
// descriptors, files, custom descriptors, tables and the dictionary.
// Fields and the record layout are in zksdDataDictionaryFields.cpp, locales,
// keys and indexes in zksdDataDictionaryIndexes.cpp.
#include "zksdDataDictionary.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>

#include "zkllUtils.h"
#include "zksdDataDictionaryInternal.h"
#include "zksdStartupInternal.h"

using namespace zksd_detail;

namespace {

// Shared by the CheckWritable of items and of the dictionary, so both raise the same text.
constexpr const char* kReadOnlyText = "The data dictionary is read only";

// Number of open TzkKeepIDScope objects on this thread. Being thread-local, a copy made on one
// thread does not change how items are loaded on another.
thread_local int tKeepIDCount = 0;

}  // namespace

// ---- Free functions ------------------------------------------------------------------

int32_t zkRenumberPosition(int32_t held, int32_t oldPos, int32_t newPos) noexcept {
  // A negative newPos stands for a removal and a negative oldPos for an insertion. The held entry
  // follows its own move, so removing it gives the negative newPos back.
  if (oldPos == held) return newPos;
  // An entry in front of the held one goes away or moves to or past its place, so the held one
  // slides down. Held 3 becomes 2 when entry 1 is removed (1 to -1) and also when it moves to 3.
  if (oldPos >= 0 && oldPos < held && (newPos < 0 || newPos >= held)) return held - 1;
  // An entry arrives at or before the held place from behind or from outside. Held 3 becomes 4 for
  // an insertion at 3 (-1 to 3) and for a move from 5 to 0.
  if ((oldPos < 0 || oldPos > held) && newPos >= 0 && newPos <= held) return held + 1;
  return held;
}

int zkKeepIDCount() noexcept { return tKeepIDCount; }
// A count instead of a flag lets scopes nest: the end of an inner scope leaves the outer one in
// force.
TzkKeepIDScope::TzkKeepIDScope() noexcept { ++tKeepIDCount; }
TzkKeepIDScope::~TzkKeepIDScope() { --tKeepIDCount; }

namespace zksd_detail {

// An item that has no files descriptor in reach accepts any number here. File-bound parts repeat
// the test in their CheckValid.
void CheckFileNumber(const TzkDictionaryItem& item, int32_t number) {
  const TzkFilesDescriptor* files = FindFiles(item);
  if (files && (number < 0 || number >= files->GetFileCount())) {
    item.RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Invalid file number: %d", number));
  }
}

// Returns the descriptor it registered with, or nullptr when there is none. The listener keeps
// that pointer to sign off again in its destructor.
TzkFilesDescriptor* ListenToFiles(TzkDictionaryItem& listener) {
  TzkFilesDescriptor* files = FindFiles(listener);
  if (files) files->AddFilesListener(&listener);
  return files;
}

// The check phase changes nothing and may refuse by raising; the apply phase renumbers. Since a
// sender finishes the check round first, a refusal finds all held numbers as they were. `refusal`
// is a format with one %d, which receives the held number.
void HeldFileChanged(const TzkDictionaryItem& holder, int32_t& held, TzkChangePhase phase, int32_t oldPos,
                     int32_t newPos, const char* refusal) {
  if (phase == zkcpCheck) {
    if (newPos < 0 && oldPos == held) holder.RaiseError(zkErrObjectInUse, zkFormat(refusal, held));
    return;
  }
  held = zkRenumberPosition(held, oldPos, newPos);
}

}  // namespace zksd_detail

// ---- TzkDictionaryItem ---------------------------------------------------------------

ZK_DEFINE_ITEM_CLASS(TzkDictionaryItem, TzkBaseRegisterableDescriptor)

TzkDictionaryItem::TzkDictionaryItem(TzkPersistent* owner)
    : TzkDictionaryItem(owner, dynamic_cast<TzkDictionaryItem*>(owner)) {}

// Passes the same pointer as owner and as owner item, which spares the dynamic_cast of the
// TzkPersistent form.
TzkDictionaryItem::TzkDictionaryItem(TzkDictionaryItem* owner) : TzkDictionaryItem(owner, owner) {}

// The dictionary is inherited from the owner item, so the owner must know its dictionary before
// its parts are made. An item created outside a dictionary takes no ID here and is reachable
// through its owner only.
TzkDictionaryItem::TzkDictionaryItem(TzkPersistent* owner, TzkDictionaryItem* ownerItem)
    : owner_(owner), ownerItem_(ownerItem), dictionary_(ownerItem_ ? ownerItem_->dictionary_ : nullptr) {
  if (dictionary_) {
    // A new item changes what the dictionary would write, so stream bytes kept from before must
    // not be served again.
    dictionary_->DropStreamImage();
    id_ = dictionary_->NextID();
  }
  // Done in the base constructor, so children_ lists parts in the order in which they were
  // constructed.
  if (ownerItem_) ownerItem_->AddChild(this);
}

TzkDictionaryItem::~TzkDictionaryItem() {
  // The dictionary itself dropped its image in its own destructor.
  if (dictionary_ && static_cast<const void*>(dictionary_) != static_cast<const void*>(this))
    dictionary_->DropStreamImage();
  // Parts are freed by their owners before this step; an item that is still
  // listed here outlives its owner and must not point at it any longer.
  for (TzkDictionaryItem* child : children_) {
    // With the three pointers cut, the child's own destructor later skips the image, the
    // constraint and the owner's list instead of reaching into freed memory.
    child->owner_ = nullptr;
    child->ownerItem_ = nullptr;
    child->dictionary_ = nullptr;
  }
  children_.clear();
  // The name goes back to the table through the owner chain, so this has to run while ownerItem_
  // is still set and before the item leaves the owner's list.
  if (!constraintName_.empty() && ownerItem_) {
    try {
      ownerItem_->UnregisterConstraint(constraintName_);
    } catch (const std::exception& e) {
      // An exception must not leave a destructor, so a failure is reported and the teardown goes
      // on.
      zkAssertionReport(e.what(), __FILE__, __LINE__);
    }
  }
  if (ownerItem_) ownerItem_->RemoveChild(this);
}

// Changes the registry first and stores the name last, so an exception leaves the item with its
// old name and the old entry in place. An empty name removes the constraint.
void TzkDictionaryItem::SetConstraintName(std::string_view name) {
  if (zkValidateObjectName(name, zkErrInvalidName, true, true) != 0) RaiseParked(zkErrInvalidName);
  // Compared with letter case. Setting the present name again returns before the write check and
  // so works on a read-only dictionary too.
  if (name == constraintName_) return;
  CheckWritable();
  const std::string old = constraintName_;
  if (!old.empty() && zkSameTextAscii(name, old)) {
    // Only the letter case changes: the registry compares ignoring case, so
    // the old entry goes first and the new spelling takes its place.
    UnregisterConstraint(old);
    try {
      RegisterConstraint(this, name);
    } catch (...) {
      // The new spelling was refused, so the old entry is put back before the exception goes on.
      RegisterConstraint(this, old);
      throw;
    }
    constraintName_ = name;
    return;
  }
  // The new name is entered before the old one is dropped: a duplicate raises here while the old
  // registration still stands.
  if (!name.empty()) RegisterConstraint(this, name);
  if (!old.empty()) {
    try {
      UnregisterConstraint(old);
    } catch (...) {
      // Takes the new entry back, otherwise the item would stay registered under both names.
      if (!name.empty()) UnregisterConstraint(name);
      throw;
    }
  }
  constraintName_ = name;
}

// Made on first use, so an item without custom strings carries just an empty pointer.
TStringList& TzkDictionaryItem::GetCustomStrings() {
  if (!customStrings_) customStrings_ = std::make_unique<TStringList>();
  return *customStrings_;
}

// Copies by writing the source to memory and reading the bytes back, so what the stream form
// carries is what gets copied. Source and target must be of exactly the same class; any other
// source, null included, goes to TzkPersistent::Assign.
void TzkDictionaryItem::Assign(const TzkPersistent* source) {
  const auto* src = dynamic_cast<const TzkDictionaryItem*>(source);
  if (!src || !SameClassAs(*src)) {
    TzkPersistent::Assign(source);
    return;
  }
  CheckWritable();
  TzkMemoryStream stream;
  {
    TzkWriter writer(stream);
    src->SaveToWriter(writer, zkEngineVersion);
    // The writer buffers, so the tail of the data may not be in the stream before this call.
    writer.FlushBuffer();
  }
  // Writing left the position at the end, and reading starts from the current position.
  stream.SetPosition(0);
  // Has to stay open until LoadFromReader is done. It raises this thread's keep-ID count for the
  // length of the load.
  TzkKeepIDScope keepIDs;
  TzkReader reader(stream);
  LoadFromReader(reader);
}

// An item that belongs to no dictionary is always writable by this test.
void TzkDictionaryItem::CheckWritable() const {
  if (dictionary_ && dictionary_->IsReadOnly()) RaiseError(zkErrDictionaryReadOnly, kReadOnlyText);
}

// Works from the top down: an item turns active before its children, so a child that fills its
// cache finds its owner's answer ready. An item that is already active ends the walk for its whole
// subtree. Overrides fill their cached values first and call this last.
void TzkDictionaryItem::ActivateCaches() {
  if (CacheActive()) return;
  SetCacheActive(true);
  for (TzkDictionaryItem* child : children_) child->ActivateCaches();
}

// The flag is cleared on the way down. Cached values may stay in the fields, because getters look
// at them only while the flag is set.
void TzkDictionaryItem::DeactivateCaches() {
  if (!CacheActive()) return;
  SetCacheActive(false);
  for (TzkDictionaryItem* child : children_) child->DeactivateCaches();
}

void TzkDictionaryItem::AddChild(TzkDictionaryItem* item) { children_.push_back(item); }

void TzkDictionaryItem::RemoveChild(TzkDictionaryItem* item) {
  // Parts usually go in reverse order of creation: search from the back.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (*it == item) {
      // Turns the reverse iterator into the forward one for the same element: base() points one
      // place behind it, and std::next makes up for that.
      children_.erase(std::next(it).base());
      break;
    }
  }
  // Swapping with an empty vector gives the memory back, which clear() or erase() would keep.
  if (children_.empty()) std::vector<TzkDictionaryItem*>().swap(children_);
}

// Climbs the owner chain until a class overrides it, which TzkBaseTableDescriptor does. An item
// without a table above it keeps its name unregistered, and no error is raised.
void TzkDictionaryItem::RegisterConstraint(TzkDictionaryItem* item, std::string_view name) {
  if (ownerItem_) ownerItem_->RegisterConstraint(item, name);
}

void TzkDictionaryItem::UnregisterConstraint(std::string_view name) {
  if (ownerItem_) ownerItem_->UnregisterConstraint(name);
}

// Empty defaults for the change messages, so a listener overrides just the kind it holds numbers
// for.
void TzkDictionaryItem::FieldChanged(TzkChangePhase, int32_t, int32_t) {}
void TzkDictionaryItem::FileChanged(TzkChangePhase, int32_t, int32_t) {}
void TzkDictionaryItem::IndexChanged(TzkChangePhase, int32_t, int32_t) {}
void TzkDictionaryItem::ForgetNotifier(const TzkDictionaryItem*) noexcept {}

// Asks this item first and then its owners. `requester` stays the item that asked first, however
// far the question climbs. A result of true means that the question was answered, and overrides
// may answer it with nullptr in `item`.
bool TzkDictionaryItem::FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                                    const TzkDictionaryItem* requester) const {
  if (IsOfClass(cls)) {
    // The search leaves the tree alone and is const, but callers get an item they may change.
    item = const_cast<TzkDictionaryItem*>(this);
    return true;
  }
  if (ownerItem_) return ownerItem_->FindRelated(cls, item, requester ? requester : this);
  item = nullptr;
  return false;
}

void TzkDictionaryItem::CheckValid() {}

// Compares the class alone. Overrides call their base version first, which makes their static_cast
// of `other` valid once it has returned true.
bool TzkDictionaryItem::IsEqual(const TzkDictionaryItem& other) const { return SameClassAs(other); }

// By default an item is related to nothing, so ForEachChild calls back just for classes that
// override this.
bool TzkDictionaryItem::IsRelatedTo(const TzkDictionaryItem*) const { return false; }

bool TzkDictionaryItem::IsValidForTable(const TzkBaseTableDescriptor&) const { return true; }

// Starts at the owner and not at the item itself, so an item of class `cls` finds the next one
// above it.
bool TzkDictionaryItem::FindParentOfClass(const TzkClassInfo& cls, TzkDictionaryItem*& owner) const {
  for (TzkDictionaryItem* o = ownerItem_; o; o = o->ownerItem_) {
    if (o->IsOfClass(cls)) {
      owner = o;
      return true;
    }
  }
  owner = nullptr;
  return false;
}

// Form of FindParentOfClass for callers that cannot go on without the owner: it raises instead of
// returning nullptr.
TzkDictionaryItem* TzkDictionaryItem::GetParentOfClass(const TzkClassInfo& cls) const {
  TzkDictionaryItem* owner = nullptr;
  if (!FindParentOfClass(cls, owner)) {
    RaiseError(zkErrObjectNotFound, zkFormat("No Parent of type %s could be found", cls.Name()));
  }
  return owner;
}

// Raises only when nobody answered. A table that knows it lacks the part answers with nullptr, and
// that comes back without an exception, so callers still have to test the result.
TzkDictionaryItem* TzkDictionaryItem::GetRelated(const TzkClassInfo& cls) const {
  TzkDictionaryItem* item = nullptr;
  if (!FindRelated(cls, item, nullptr)) {
    RaiseError(zkErrObjectNotFound, zkFormat("No related Descriptor of type %s could be found", cls.Name()));
  }
  return item;
}

// Visits a child before that child's own children and stops at the first callback that returns
// true, which is also the result.
bool TzkDictionaryItem::ForEachChild(void* object, const TzkDictionaryItem* target, bool recurse,
                                     TzkChildCallback callback, void* context) const {
  // Runs over a copy, so a callback may add to or remove from children_. The children must stay
  // alive meanwhile, since the copied pointers are still used after the callback has returned.
  const std::vector<TzkDictionaryItem*> children = children_;
  for (TzkDictionaryItem* child : children) {
    if (child->IsRelatedTo(target) && callback(context, child, object)) return true;
    if (recurse && child->ForEachChild(object, target, true, callback, context)) return true;
  }
  return false;
}

void TzkDictionaryItem::RaiseError(TzkErrorCode code, std::string_view text) const {
  throw EzkDictionaryItemException(code, text);
}

// Throws with the code alone. In this code it follows a name that zkValidateObjectName has
// refused.
void TzkDictionaryItem::RaiseParked(TzkErrorCode code) const { throw EzkDictionaryItemException(code); }

// ---- TzkLocalizedDictionaryItem ----------------------------------------------------------

ZK_DEFINE_ITEM_CLASS(TzkLocalizedDictionaryItem, TzkDictionaryItem)

TzkLocalizedDictionaryItem::TzkLocalizedDictionaryItem(TzkPersistent* owner) : TzkDictionaryItem(owner) {}

TzkLocalizedDictionaryItem::TzkLocalizedDictionaryItem(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

TzkLocalizedDictionaryItem::~TzkLocalizedDictionaryItem() { ownLocale_.reset(); }

// Settles locale and code page before the base call turns the cache on; after that
// GetLocaleDescriptor answers from these very fields. An inherited locale comes from the owner,
// which is active already when the walk started above this item.
void TzkLocalizedDictionaryItem::ActivateCaches() {
  if (CacheActive()) return;
  TzkLocaleDescriptor* locale = ownLocale_ ? ownLocale_.get() : GetInheritedLocaleDescriptor();
  const uint16_t codePage = locale ? locale->GetStorageCodePage() : 0;
  cachedLocale_ = locale;
  cachedCodePage_ = codePage;
  TzkDictionaryItem::ActivateCaches();
}

bool TzkLocalizedDictionaryItem::FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                                             const TzkDictionaryItem* requester) const {
  // Questions for a locale end here: the answer is the own or inherited locale, or nullptr when
  // there is none or it is not of the class asked for. The result is true in each of these cases,
  // so the search does not climb further.
  if (cls.InheritsFrom(TzkLocaleDescriptor::StaticClassInfo())) {
    TzkLocaleDescriptor* locale = GetLocaleDescriptor();
    item = locale && locale->IsOfClass(cls) ? locale : nullptr;
    return true;
  }
  return TzkDictionaryItem::FindRelated(cls, item, requester);
}

void TzkLocalizedDictionaryItem::CheckValid() {
  TzkDictionaryItem::CheckValid();
  // Checks the own locale alone, since an inherited one belongs to another item.
  if (ownLocale_) ownLocale_->CheckValid();
}

// Compares own locales, not the effective ones: an item that inherits a locale differs from one
// that owns an equal copy.
bool TzkLocalizedDictionaryItem::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkLocalizedDictionaryItem&>(other);
  if (!ownLocale_ || !o.ownLocale_) return !ownLocale_ && !o.ownLocale_;
  return ownLocale_->IsEqual(*o.ownLocale_);
}

// The cached answer comes first, then the own locale, then the one inherited through the owner.
TzkLocaleDescriptor* TzkLocalizedDictionaryItem::GetLocaleDescriptor() const {
  if (CacheActive()) return cachedLocale_;
  if (ownLocale_) return ownLocale_.get();
  return GetInheritedLocaleDescriptor();
}

// Asks the owner item. When that is a localized item without a locale of its own, it asks its
// owner in turn, so the nearest locale above wins.
TzkLocaleDescriptor* TzkLocalizedDictionaryItem::GetInheritedLocaleDescriptor() const {
  TzkDictionaryItem* owner = GetOwnerItem();
  if (!owner) return nullptr;
  TzkDictionaryItem* item = nullptr;
  if (!owner->FindRelated(TzkLocaleDescriptor::StaticClassInfo(), item, this)) return nullptr;
  return static_cast<TzkLocaleDescriptor*>(item);
}

// The old locale is destroyed before the new one is created, so the two are never children at the
// same time. Should the creation raise, the item is left without an own locale and inherits again.
// The other Add methods for single parts below follow the same order.
TzkLocaleDescriptor* TzkLocalizedDictionaryItem::AddLocaleDescriptor(const TzkFamilyClassInfo<TzkItemFactory>* cls) {
  CheckWritable();
  ownLocale_.reset();
  ownLocale_ = CreateItem<TzkLocaleDescriptor>(ClassOrDefault(cls, TzkLocaleDescriptor::StaticClassInfo()),
                                               static_cast<TzkDictionaryItem*>(this));
  return ownLocale_.get();
}

void TzkLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  CheckWritable();
  ownLocale_.reset();
}

// 0 means that there is no locale, neither here nor above.
uint16_t TzkLocalizedDictionaryItem::GetStorageCodePage() const {
  if (CacheActive()) return cachedCodePage_;
  const TzkLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetStorageCodePage() : 0;
}

// ---- Storage descriptors ---------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseStreamDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseStreamDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseStreamDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkBaseStreamDescriptor::TzkBaseStreamDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkDictionaryItem(owner), headerSection_(headerSection) {}

void TzkBaseStreamDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  engineName_ = name;
}

// Engine names are compared without regard to ASCII letter case. The header section is not part of
// the comparison.
bool TzkBaseStreamDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkDictionaryItem::IsEqual(other) &&
         zkSameTextAscii(engineName_, static_cast<const TzkBaseStreamDescriptor&>(other).engineName_);
}

// ---- TzkFileBoundDescriptor ----------------------------------------------------------

TzkFileBoundDescriptor::TzkFileBoundDescriptor(TzkDictionaryItem* owner, std::string_view headerSection,
                                               const char* engineKind)
    : TzkDictionaryItem(owner), headerSection_(headerSection), engineKind_(engineKind) {
  // Signs on as a listener, so that fileNumber_ follows when files before it are removed. The
  // pointer is null when no files descriptor is in reach.
  filesNotifier_ = ListenToFiles(*this);
}

TzkFileBoundDescriptor::~TzkFileBoundDescriptor() {
  // The pointer is already null when the files descriptor went first, because ForgetNotifier
  // cleared it.
  if (filesNotifier_) filesNotifier_->RemoveFilesListener(this);
}

void TzkFileBoundDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  engineName_ = name;
}

void TzkFileBoundDescriptor::SetFileNumber(int32_t number) {
  CheckWritable();
  // Tested before the store, so a refused number leaves the old one in force.
  CheckFileNumber(*this, number);
  fileNumber_ = number;
}

void TzkFileBoundDescriptor::FileChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  // The doubled percent sign survives this first formatting as %d, and HeldFileChanged then puts
  // the held number there. The temporary string lives until that call has returned, so its c_str()
  // stays valid for it.
  HeldFileChanged(*this, fileNumber_, phase, oldPos, newPos,
                  zkFormat("Cannot remove file %%d because it is still referenced by %s", engineKind_).c_str());
}

// Compares first, since the item may be told about a notifier other than the one it holds.
void TzkFileBoundDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == filesNotifier_) filesNotifier_ = nullptr;
}

void TzkFileBoundDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  // Repeats the test of SetFileNumber, because the number may have been set while no files
  // descriptor was in reach or the list may have changed since.
  CheckFileNumber(*this, fileNumber_);
}

bool TzkFileBoundDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFileBoundDescriptor&>(other);
  // File numbers are compared as positions, so equal engines on different files make the
  // descriptors differ.
  return zkSameTextAscii(engineName_, o.engineName_) && fileNumber_ == o.fileNumber_;
}

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseRecordDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseRecordDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseRecordDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkBaseRecordDescriptor::TzkBaseRecordDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkFileBoundDescriptor(owner, headerSection, "a record engine") {}

TzkBaseRecordDescriptor::~TzkBaseRecordDescriptor() = default;

ZK_DEFINE_FAMILY_CLASS(TzkHeapRecordDescriptor, TzkBaseRecordDescriptor,
                       (&zkConstruct<TzkHeapRecordDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkHeapRecordDescriptor::TzkHeapRecordDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkBaseRecordDescriptor(owner, headerSection) {}

// Both parts are children of this item and sign off from its list as they go, which needs the base
// part still alive.
TzkHeapRecordDescriptor::~TzkHeapRecordDescriptor() {
  compression_.reset();
  heap_.reset();
}

// The heap gets an empty header section, unlike the parts a table creates, which are given names
// such as "Record".
TzkBaseHeapDescriptor* TzkHeapRecordDescriptor::AddHeapDescriptor(const TzkBaseHeapDescriptor::TClass* cls) {
  CheckWritable();
  heap_.reset();
  heap_ = CreateItem<TzkBaseHeapDescriptor>(ClassOrDefault(cls, TzkBaseHeapDescriptor::StaticClassInfo()),
                                            static_cast<TzkDictionaryItem*>(this), std::string_view{});
  return heap_.get();
}

void TzkHeapRecordDescriptor::RemoveHeapDescriptor() {
  CheckWritable();
  heap_.reset();
}

TzkBaseRecordCompressionDescriptor* TzkHeapRecordDescriptor::AddRecordCompression(
    const TzkBaseRecordCompressionDescriptor::TClass* cls) {
  CheckWritable();
  compression_.reset();
  compression_ = CreateItem<TzkBaseRecordCompressionDescriptor>(
      ClassOrDefault(cls, TzkBaseRecordCompressionDescriptor::StaticClassInfo()),
      static_cast<TzkDictionaryItem*>(this), std::string_view{});
  return compression_.get();
}

void TzkHeapRecordDescriptor::RemoveRecordCompression() {
  CheckWritable();
  compression_.reset();
}

// More than a check: a missing heap is created with the default class. That takes an ID and needs
// a writable dictionary, so on a read-only one it raises instead. The heap's own check goes on to
// create a missing block heap in the same way.
void TzkHeapRecordDescriptor::CheckValid() {
  TzkBaseRecordDescriptor::CheckValid();
  if (!heap_) AddHeapDescriptor();
  heap_->CheckValid();
  // Compression is optional, so unlike the heap it is not created when absent.
  if (compression_) compression_->CheckValid();
}

bool TzkHeapRecordDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseRecordDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkHeapRecordDescriptor&>(other);
  // The negations turn both pointers into flags, so the first half catches a heap on one side
  // only. The deep comparison runs when both are present.
  if (!heap_ != !o.heap_ || (heap_ && !heap_->IsEqual(*o.heap_))) return false;
  if (!compression_ != !o.compression_ || (compression_ && !compression_->IsEqual(*o.compression_))) return false;
  return true;
}

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseRecordCompressionDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseRecordCompressionDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseRecordCompressionDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkBaseRecordCompressionDescriptor::TzkBaseRecordCompressionDescriptor(TzkDictionaryItem* owner,
                                                                       std::string_view headerSection)
    : TzkDictionaryItem(owner), headerSection_(headerSection) {}

void TzkBaseRecordCompressionDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  engineName_ = name;
}

// Same rule as for the stream descriptor: class and engine name count, the header section does
// not.
bool TzkBaseRecordCompressionDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkDictionaryItem::IsEqual(other) &&
         zkSameTextAscii(engineName_, static_cast<const TzkBaseRecordCompressionDescriptor&>(other).engineName_);
}

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseBlockHeapDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseBlockHeapDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseBlockHeapDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkBaseBlockHeapDescriptor::TzkBaseBlockHeapDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkDictionaryItem(owner), headerSection_(headerSection) {}

void TzkBaseBlockHeapDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  engineName_ = name;
}

bool TzkBaseBlockHeapDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkDictionaryItem::IsEqual(other) &&
         zkSameTextAscii(engineName_, static_cast<const TzkBaseBlockHeapDescriptor&>(other).engineName_);
}

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseHeapDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseHeapDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseHeapDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkBaseHeapDescriptor::TzkBaseHeapDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkDictionaryItem(owner), headerSection_(headerSection) {}

// The block heap is freed while this item can still take it off its list of children.
TzkBaseHeapDescriptor::~TzkBaseHeapDescriptor() { blockHeap_.reset(); }

void TzkBaseHeapDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  engineName_ = name;
}

TzkBaseBlockHeapDescriptor* TzkBaseHeapDescriptor::AddBlockHeapDescriptor(
    const TzkBaseBlockHeapDescriptor::TClass* cls) {
  CheckWritable();
  // As with the locale, the old part goes before its replacement is made.
  blockHeap_.reset();
  blockHeap_ = CreateItem<TzkBaseBlockHeapDescriptor>(
      ClassOrDefault(cls, TzkBaseBlockHeapDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this),
      std::string_view{});
  return blockHeap_.get();
}

void TzkBaseHeapDescriptor::RemoveBlockHeapDescriptor() {
  CheckWritable();
  blockHeap_.reset();
}

// Creates the default block heap when none is set, under the same conditions as the heap in
// TzkHeapRecordDescriptor::CheckValid.
void TzkBaseHeapDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  if (!blockHeap_) AddBlockHeapDescriptor();
  blockHeap_->CheckValid();
}

bool TzkBaseHeapDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkBaseHeapDescriptor&>(other);
  if (!zkSameTextAscii(engineName_, o.engineName_)) return false;
  // One side with a block heap and the other without is a difference; two missing ones count as
  // equal.
  if (!blockHeap_ != !o.blockHeap_) return false;
  return !blockHeap_ || blockHeap_->IsEqual(*o.blockHeap_);
}

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseBlobDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseBlobDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseBlobDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkBaseBlobDescriptor::TzkBaseBlobDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkFileBoundDescriptor(owner, headerSection, "a blob engine") {}

TzkBaseBlobDescriptor::~TzkBaseBlobDescriptor() = default;

ZK_DEFINE_FAMILY_CLASS(TzkHeapBlobDescriptor, TzkBaseBlobDescriptor,
                       (&zkConstruct<TzkHeapBlobDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkHeapBlobDescriptor::TzkHeapBlobDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkBaseBlobDescriptor(owner, headerSection) {}

TzkHeapBlobDescriptor::~TzkHeapBlobDescriptor() { heap_.reset(); }

TzkBaseHeapDescriptor* TzkHeapBlobDescriptor::AddHeapDescriptor(const TzkBaseHeapDescriptor::TClass* cls) {
  CheckWritable();
  heap_.reset();
  heap_ = CreateItem<TzkBaseHeapDescriptor>(ClassOrDefault(cls, TzkBaseHeapDescriptor::StaticClassInfo()),
                                            static_cast<TzkDictionaryItem*>(this), std::string_view{});
  return heap_.get();
}

void TzkHeapBlobDescriptor::RemoveHeapDescriptor() {
  CheckWritable();
  heap_.reset();
}

// The file number is tested first through the base class; then a missing heap is created and the
// heap checked, as for heap records.
void TzkHeapBlobDescriptor::CheckValid() {
  TzkBaseBlobDescriptor::CheckValid();
  if (!heap_) AddHeapDescriptor();
  heap_->CheckValid();
}

bool TzkHeapBlobDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseBlobDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkHeapBlobDescriptor&>(other);
  if (!heap_ != !o.heap_) return false;
  return !heap_ || heap_->IsEqual(*o.heap_);
}

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseAutoIncDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseAutoIncDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseAutoIncDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkBaseAutoIncDescriptor::TzkBaseAutoIncDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkFileBoundDescriptor(owner, headerSection, "an autoinc engine") {}

TzkBaseAutoIncDescriptor::~TzkBaseAutoIncDescriptor() = default;

ZK_DEFINE_FAMILY_CLASS(TzkAdvAutoIncDescriptor, TzkBaseAutoIncDescriptor,
                       (&zkConstruct<TzkAdvAutoIncDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkAdvAutoIncDescriptor::TzkAdvAutoIncDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkBaseAutoIncDescriptor(owner, headerSection) {}

void TzkAdvAutoIncDescriptor::SetInitialValue(int32_t value) {
  CheckWritable();
  initialValue_ = value;
}

void TzkAdvAutoIncDescriptor::SetStep(int32_t value) {
  CheckWritable();
  step_ = value;
}

// The base comparison covers class, engine name and file number, and the two counters' settings
// are added here.
bool TzkAdvAutoIncDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseAutoIncDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkAdvAutoIncDescriptor&>(other);
  return initialValue_ == o.initialValue_ && step_ == o.step_;
}

// ---- Files ------------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkFileDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkFileDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkFileDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFileDescriptor::TzkFileDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

// Stores the text unchecked. The rules for extensions are applied by TzkFilesDescriptor::AddFile
// and by CheckValid.
void TzkFileDescriptor::SetExtension(std::string_view extension) {
  CheckWritable();
  extension_ = extension;
}

void TzkFileDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  description_ = description;
}

void TzkFileDescriptor::SetBlockSizeIndex(int index) {
  // Only 4096 << 0 .. 4096 << 4 are block sizes; a larger index would shift
  // past every valid size.
  if (index < 0 || index > 4) RaiseError(zkErrInvalidDescriptor, zkFormat("%d is not a valid BlockSize index", index));
  // Setting the present value again is no change and passes on a read-only dictionary as well.
  if (index == blockSizeIndex_) return;
  CheckWritable();
  blockSizeIndex_ = static_cast<uint8_t>(index);
}

// Looks for the index whose size matches exactly: 16384 is 4096 << 2 and gives index 2, while 5000
// matches none and raises.
void TzkFileDescriptor::SetBlockSize(int32_t bytes) {
  for (int index = 0; index <= 4; ++index) {
    if (bytes == (int32_t{4096} << index)) {
      SetBlockSizeIndex(index);
      return;
    }
  }
  RaiseError(zkErrInvalidDescriptor, zkFormat("%d is not a valid BlockSize", bytes));
}

// Inside a dictionary the dictionary decides. A file descriptor standing alone answers its plain
// block size.
int32_t TzkFileDescriptor::GetUsableBlockSize() const {
  const TzkDataDictionary* dictionary = GetDictionary();
  return dictionary ? dictionary->GetUsableBlockSize(blockSizeIndex_) : GetBlockSize();
}

void TzkFileDescriptor::SetInitialSize(int32_t value) {
  CheckWritable();
  initialSize_ = value;
}

void TzkFileDescriptor::SetGrowSize(int32_t value) {
  CheckWritable();
  growSize_ = value;
}

// Depends on number_, so the number must be right before this runs; TzkFilesDescriptor::CheckValid
// sets it just ahead of the call. File 0 must have an empty extension, and the others need one
// that passes as an object name.
void TzkFileDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  if (number_ == 0) {
    if (!extension_.empty()) {
      RaiseError(zkErrInvalidFileExtension, zkFormat("Invalid file extension: \"%s\"", extension_));
    }
  } else if (zkValidateObjectName(extension_, zkErrInvalidFileExtension, false, true) != 0) {
    RaiseParked(zkErrInvalidFileExtension);
  }
}

// Extensions are compared ignoring ASCII letter case, the description with it.
bool TzkFileDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFileDescriptor&>(other);
  return number_ == o.number_ && zkSameTextAscii(extension_, o.extension_) && description_ == o.description_ &&
         blockSizeIndex_ == o.blockSizeIndex_ && initialSize_ == o.initialSize_ && growSize_ == o.growSize_;
}

ZK_DEFINE_FAMILY_REGISTRY(TzkFilesDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkFilesDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkFilesDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFilesDescriptor::TzkFilesDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

TzkFilesDescriptor::~TzkFilesDescriptor() {
  // The listeners are told before the files go, so none of them keeps a pointer to this descriptor
  // for its own destructor.
  ForgetListeners(listeners_, this);
  while (!files_.empty()) files_.pop_back();
}

TzkFileDescriptor* TzkFilesDescriptor::GetFile(int32_t number) const {
  if (number < 0 || number >= GetFileCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", number));
  }
  return files_[static_cast<size_t>(number)].get();
}

// Letter case is ignored. An empty text finds file 0, the one with an empty extension. The result
// is -1 when nothing matches.
int32_t TzkFilesDescriptor::IndexOfExtension(std::string_view extension) const {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (zkSameTextAscii(files_[i]->GetExtension(), extension)) return static_cast<int32_t>(i);
  }
  return -1;
}

// Appends a file and gives it the next number. No change message is sent, because a file at the
// end moves none of the numbers that listeners hold.
TzkFileDescriptor* TzkFilesDescriptor::AddFile(std::string_view extension, int blockSizeIndex,
                                               const TzkFileDescriptor::TClass* cls, std::string_view description) {
  CheckWritable();
  // The first file must have an empty extension and each later one a valid name, the same rule
  // that CheckValid applies by number.
  const bool valid = files_.empty() ? extension.empty()
                                    : zkValidateObjectName(extension, zkErrInvalidFileExtension, false, true) == 0;
  if (!valid) RaiseError(zkErrInvalidFileExtension, zkFormat("Invalid file extension: \"%s\"", extension));
  if (IndexOfExtension(extension) >= 0) {
    RaiseError(zkErrNameNotUnique, zkFormat("Duplicated file extension: \"%s\"", extension));
  }
  auto file = CreateItem<TzkFileDescriptor>(ClassOrDefault(cls, TzkFileDescriptor::StaticClassInfo()),
                                            static_cast<TzkDictionaryItem*>(this));
  file->SetExtension(extension);
  file->SetDescription(description);
  // Raises for an index outside 0 to 4. The file is not in files_ yet, so it is freed on the way
  // out and the list stays as it was.
  file->SetBlockSizeIndex(blockSizeIndex);
  // The count before the insertion is the new file's position.
  file->SetNumber(GetFileCount());
  files_.push_back(std::move(file));
  return files_.back().get();
}

void TzkFilesDescriptor::RemoveFile(int32_t number) {
  CheckWritable();
  // A number out of range is ignored here, whereas GetFile raises for it.
  if (number < 0 || number >= GetFileCount()) return;
  if (number == 0 && files_.size() > 1) {
    // File 0 is the table file (empty extension): the next file cannot take
    // its place.
    RaiseError(zkErrObjectInUse, "Cannot remove file 0 while other files exist");
  }
  // Asks the listeners while nothing has changed yet. A part that still uses this file raises, and
  // the removal ends without a trace.
  SendFileChange(zkcpCheck, number, -1);
  // Held aside, so the descriptor stays alive until listeners and numbers are up to date.
  std::unique_ptr<TzkFileDescriptor> removed = std::move(files_[static_cast<size_t>(number)]);
  files_.erase(files_.begin() + number);
  // The list is already shorter here, so this tests whether a file followed the removed one. Of
  // files 0 to 2, removing 1 sends the message and a part on file 2 moves to 1; removing 2 shifts
  // nobody and sends none.
  if (number < GetFileCount()) SendFileChange(zkcpApply, number, -1);
  // Files behind the gap get their new positions as numbers.
  for (size_t i = static_cast<size_t>(number); i < files_.size(); ++i) files_[i]->SetNumber(static_cast<int32_t>(i));
  removed.reset();
}

void TzkFilesDescriptor::Clear(bool notify) {
  CheckWritable();
  if (notify) {
    // All questions are put before the first file is freed, so a refusal leaves the list whole.
    // Going from the last file to the first keeps the positions valid as the files are taken away
    // one by one.
    for (int32_t i = GetFileCount() - 1; i >= 0; --i) SendFileChange(zkcpCheck, i, -1);
  }
  // Saved, since the list is empty when the second round of messages goes out.
  const int32_t count = GetFileCount();
  while (!files_.empty()) files_.pop_back();
  if (notify) {
    for (int32_t i = count - 1; i >= 0; --i) SendFileChange(zkcpApply, i, -1);
  }
}

void TzkFilesDescriptor::AddFilesListener(TzkDictionaryItem* listener) { AddListener(listeners_, listener); }

void TzkFilesDescriptor::RemoveFilesListener(TzkDictionaryItem* listener) noexcept {
  RemoveListener(listeners_, listener);
}

void TzkFilesDescriptor::SendFileChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  // A copy, since a listener may sign off while it is being told.
  const std::vector<TzkDictionaryItem*> listeners = listeners_;
  for (TzkDictionaryItem* l : listeners) l->FileChanged(phase, oldPos, newPos);
}

void TzkFilesDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  // An empty list is refused, as file 0 is the table file.
  if (files_.empty()) RaiseError(zkErrInvalidRecordStructure, "FilesDescriptor requires a minimum of one file");
  for (size_t i = 0; i < files_.size(); ++i) {
    // Compares each pair once, ignoring letter case. This is done before numbers are set, so a
    // duplicate leaves them untouched.
    for (size_t j = 0; j < i; ++j) {
      if (zkSameTextAscii(files_[i]->GetExtension(), files_[j]->GetExtension())) {
        RaiseError(zkErrNameNotUnique, zkFormat("Duplicated file extension: \"%s\"", files_[i]->GetExtension()));
      }
    }
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    // The number goes first, because the file's own check applies different rules to file 0 and to
    // the rest.
    files_[i]->SetNumber(static_cast<int32_t>(i));
    files_[i]->CheckValid();
  }
}

// Files are compared place by place, so the same files in another order are not equal.
bool TzkFilesDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFilesDescriptor&>(other);
  if (files_.size() != o.files_.size()) return false;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i]->IsEqual(*o.files_[i])) return false;
  }
  return true;
}

// ---- Custom descriptors ------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseCustomDescriptor, TzkNamedItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseCustomDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseCustomDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkBaseCustomDescriptor::TzkBaseCustomDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkDictionaryItem(owner), name_(name) {}

void TzkBaseCustomDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  // Applies the same name test as AddCustomDescriptor, which a descriptor built in another way has
  // not passed.
  if (zkValidateObjectName(name_, zkErrInvalidName, false, true) != 0) RaiseParked(zkErrInvalidName);
}

bool TzkBaseCustomDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkDictionaryItem::IsEqual(other) &&
         zkSameTextAscii(name_, static_cast<const TzkBaseCustomDescriptor&>(other).name_);
}

ZK_DEFINE_FAMILY_REGISTRY(TzkCustomDescsDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkCustomDescsDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkCustomDescsDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkCustomDescsDescriptor::TzkCustomDescsDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

TzkCustomDescsDescriptor::~TzkCustomDescsDescriptor() {
  while (!items_.empty()) items_.pop_back();
}

TzkBaseCustomDescriptor* TzkCustomDescsDescriptor::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return items_[static_cast<size_t>(index)].get();
}

// Name validity and uniqueness are tested before anything is created, so a refused name takes no
// ID and leaves the list alone.
TzkBaseCustomDescriptor* TzkCustomDescsDescriptor::AddCustomDescriptor(std::string_view name,
                                                                       const TzkBaseCustomDescriptor::TClass* cls) {
  CheckWritable();
  if (zkValidateObjectName(name, zkErrInvalidName, false, true) != 0) RaiseParked(zkErrInvalidName);
  if (IndexOfName(name) >= 0) {
    RaiseError(zkErrNameNotUnique, zkFormat("Duplicated custom descriptor name: %s", name));
  }
  items_.push_back(CreateItem<TzkBaseCustomDescriptor>(
      ClassOrDefault(cls, TzkBaseCustomDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this), name));
  return items_.back().get();
}

int32_t TzkCustomDescsDescriptor::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (zkSameTextAscii(items_[i]->GetName(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TzkCustomDescsDescriptor::RemoveCustomDescriptor(int32_t index) {
  CheckWritable();
  // As in RemoveFile, an index out of range is ignored.
  if (index < 0 || index >= GetCount()) return;
  // Taken out of the vector first and destroyed at the end of the method, so its destructor runs
  // when the list is already consistent.
  std::unique_ptr<TzkBaseCustomDescriptor> removed = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
}

void TzkCustomDescsDescriptor::Clear() {
  CheckWritable();
  while (!items_.empty()) items_.pop_back();
}

// Looks for duplicate names before it checks the single descriptors, so a duplicate is what gets
// reported when both are wrong.
void TzkCustomDescsDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  for (size_t i = 0; i < items_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (zkSameTextAscii(items_[i]->GetName(), items_[j]->GetName())) {
        RaiseError(zkErrNameNotUnique, zkFormat("Duplicated custom descriptor name: %s", items_[i]->GetName()));
      }
    }
  }
  for (const auto& item : items_) item->CheckValid();
}

// Order matters, as with files.
bool TzkCustomDescsDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkCustomDescsDescriptor&>(other);
  if (items_.size() != o.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i]->IsEqual(*o.items_[i])) return false;
  }
  return true;
}

// ---- Nested tables -------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkTablesDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkTablesDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkTablesDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkTablesDescriptor::TzkTablesDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

TzkTablesDescriptor::~TzkTablesDescriptor() {
  while (!tables_.empty()) tables_.pop_back();
}

// Raises for a bad index, while IndexOfName answers -1 for an unknown name.
TzkNestedTableDescriptor* TzkTablesDescriptor::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return tables_[static_cast<size_t>(index)].get();
}

// Tests the name here with the table-name code. The nested table's constructor tests it again and
// also refuses "." and "..", in which case the list has not grown.
TzkNestedTableDescriptor* TzkTablesDescriptor::AddTable(std::string_view name,
                                                        const TzkFamilyClassInfo<TzkNamedItemFactory>* cls) {
  CheckWritable();
  if (zkValidateObjectName(name, zkErrInvalidTableName, false, true) != 0) RaiseParked(zkErrInvalidTableName);
  if (IndexOfName(name) >= 0) RaiseError(zkErrNameNotUnique, zkFormat("Duplicated table name: %s", name));
  tables_.push_back(CreateItem<TzkNestedTableDescriptor>(
      ClassOrDefault(cls, TzkNestedTableDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this),
      name));
  return tables_.back().get();
}

// For callers that need the table: an unknown name raises instead of giving nullptr.
// FindTableByPath relies on that for its steps.
TzkNestedTableDescriptor* TzkTablesDescriptor::GetTable(std::string_view name) const {
  const int32_t index = IndexOfName(name);
  if (index < 0) RaiseError(zkErrTableNotFound, zkStdTextPlaceholder);
  return tables_[static_cast<size_t>(index)].get();
}

int32_t TzkTablesDescriptor::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (zkSameTextAscii(tables_[i]->GetName(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TzkTablesDescriptor::GetTableNames(TStringList& list) const {
  // Former contents of the list are dropped, so the names match the item order by index.
  list.Clear();
  for (const auto& table : tables_) list.Add(table->GetName());
}

void TzkTablesDescriptor::Clear() {
  CheckWritable();
  while (!tables_.empty()) tables_.pop_back();
}

void TzkTablesDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  for (size_t i = 0; i < tables_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (zkSameTextAscii(tables_[i]->GetName(), tables_[j]->GetName())) {
        RaiseError(zkErrNameNotUnique, zkFormat("Duplicated table descriptor name: %s", tables_[i]->GetName()));
      }
    }
  }
  // Each nested table checks its own parts, its nested tables included, so this descends through
  // the whole tree.
  for (const auto& table : tables_) table->CheckValid();
}

bool TzkTablesDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkTablesDescriptor&>(other);
  if (tables_.size() != o.tables_.size()) return false;
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (!tables_[i]->IsEqual(*o.tables_[i])) return false;
  }
  return true;
}

// ---- TzkBaseTableDescriptor --------------------------------------------------------------

// Constraint names of a table: sorted, letter case ignored, each name once.
struct TzkBaseTableDescriptor::TzkConstraintRegistry {
  // Orders by text without regard to ASCII letter case, so "PK" and "pk" are the same key in the
  // map.
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const noexcept { return zkCompareTextAscii(a, b) < 0; }
  };
  // The item pointers do not own. An item takes its name out again when it is renamed or
  // destroyed.
  std::map<std::string, TzkDictionaryItem*, Less> names;
};

ZK_DEFINE_ITEM_CLASS(TzkBaseTableDescriptor, TzkLocalizedDictionaryItem)

TzkBaseTableDescriptor::TzkBaseTableDescriptor(TzkPersistent* owner) : TzkLocalizedDictionaryItem(owner) {
  CreateTableParts();
}

// Leaves the parts out. The dictionary uses this because it must name itself as the dictionary
// first; parts made earlier would find none and take no IDs.
TzkBaseTableDescriptor::TzkBaseTableDescriptor(TzkPersistent* owner, TzkDeferParts)
    : TzkLocalizedDictionaryItem(owner) {}

// The registry goes last, since parts being destroyed still take their constraint names out of it
// through UnregisterConstraint.
TzkBaseTableDescriptor::~TzkBaseTableDescriptor() {
  DestroyTableParts();
  constraints_.reset();
}

// The order fixes the IDs: fields, then custom descriptors, then nested tables. These three always
// exist once this has run, while the other parts are optional.
void TzkBaseTableDescriptor::CreateTableParts() {
  auto* self = static_cast<TzkDictionaryItem*>(this);
  fields_ = std::make_unique<TzkFieldsDescriptor>(self);
  customDescs_ = std::make_unique<TzkCustomDescsDescriptor>(self);
  tables_ = std::make_unique<TzkTablesDescriptor>(self);
}

// Runs twice for a dictionary, from its own destructor and from the base one. The second run finds
// empty pointers and does nothing.
void TzkBaseTableDescriptor::DestroyTableParts() noexcept {
  // Listeners before the lists they listen to; the lists tell any listener
  // left over anyway.
  customDescs_.reset();
  indices_.reset();
  autoInc_.reset();
  blob_.reset();
  record_.reset();
  tables_.reset();
  fields_.reset();
}

TzkBaseAutoIncDescriptor* TzkBaseTableDescriptor::AddAutoIncDescriptor(const TzkBaseAutoIncDescriptor::TClass* cls) {
  CheckWritable();
  autoInc_.reset();
  autoInc_ = CreateItem<TzkBaseAutoIncDescriptor>(ClassOrDefault(cls, TzkBaseAutoIncDescriptor::StaticClassInfo()),
                                                  static_cast<TzkDictionaryItem*>(this), std::string_view("AutoInc"));
  return autoInc_.get();
}

// The default is the heap form, in contrast to the neighbouring methods, which fall back on the
// base class of their family.
TzkBaseBlobDescriptor* TzkBaseTableDescriptor::AddBlobDescriptor(const TzkBaseBlobDescriptor::TClass* cls) {
  CheckWritable();
  blob_.reset();
  blob_ = CreateItem<TzkBaseBlobDescriptor>(ClassOrDefault(cls, TzkHeapBlobDescriptor::StaticClassInfo()),
                                            static_cast<TzkDictionaryItem*>(this), std::string_view("Blob"));
  return blob_.get();
}

TzkMainIndicesDescriptor* TzkBaseTableDescriptor::AddIndicesDescriptor(const TzkMainIndicesDescriptor::TClass* cls) {
  CheckWritable();
  // Goes through the remove method and not a bare reset, so existing indexes are cleared in the
  // regular way first.
  RemoveIndicesDescriptor();
  indices_ = CreateItem<TzkMainIndicesDescriptor>(ClassOrDefault(cls, TzkMainIndicesDescriptor::StaticClassInfo()),
                                                  static_cast<TzkDictionaryItem*>(this), std::string_view("Indices"));
  return indices_.get();
}

TzkBaseRecordDescriptor* TzkBaseTableDescriptor::AddRecordDescriptor(const TzkBaseRecordDescriptor::TClass* cls) {
  CheckWritable();
  record_.reset();
  record_ = CreateItem<TzkBaseRecordDescriptor>(ClassOrDefault(cls, TzkBaseRecordDescriptor::StaticClassInfo()),
                                                static_cast<TzkDictionaryItem*>(this), std::string_view("Record"));
  return record_.get();
}

void TzkBaseTableDescriptor::RemoveAutoIncDescriptor() {
  CheckWritable();
  autoInc_.reset();
}

void TzkBaseTableDescriptor::RemoveBlobDescriptor() {
  CheckWritable();
  blob_.reset();
}

void TzkBaseTableDescriptor::RemoveIndicesDescriptor() {
  CheckWritable();
  // The write check comes first, so a read-only dictionary raises even when there is nothing to
  // remove.
  if (!indices_) return;
  // The part empties itself while it is still whole and owned by the table, and is freed after
  // that.
  indices_->Clear(true);
  indices_.reset();
}

void TzkBaseTableDescriptor::RemoveRecordDescriptor() {
  CheckWritable();
  record_.reset();
}

// The write check applies only when the part has to be created; an existing one is returned from a
// read-only dictionary too.
TzkMainIndicesDescriptor* TzkBaseTableDescriptor::EnsureIndicesDescriptor() {
  if (!indices_) AddIndicesDescriptor();
  return indices_.get();
}

// -1 stands for an unknown name as well as for a table without fields.
int32_t TzkBaseTableDescriptor::GetFieldIndex(std::string_view name) const {
  return fields_ ? fields_->GetFieldIndex(name) : -1;
}

int32_t TzkBaseTableDescriptor::GetIndexNumber(std::string_view name) const {
  return indices_ ? indices_->GetIndexNumber(name) : -1;
}

// A missing index part raises the same error as an index out of range.
int32_t TzkBaseTableDescriptor::GetKeyLength(int32_t index) const {
  if (!indices_ || index < 0 || index >= indices_->GetIndexCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return indices_->GetIndex(index)->GetKeyDescriptor()->GetKeyLength();
}

// Without indexes a bookmark is the overhead alone and `index` is not looked at. Otherwise the key
// length is added, and a bad index raises there.
int32_t TzkBaseTableDescriptor::GetBookmarkSize(int32_t index) const {
  if (!indices_) return zkBookmarkOverhead;
  return zkBookmarkOverhead + GetKeyLength(index);
}

// The flag is unused at this level and has its meaning in the dictionary's override. Indexes go
// before the fields that their keys refer to. Fields, custom descriptors and nested tables are
// emptied but kept, so CopyStructure can fill them again right away.
void TzkBaseTableDescriptor::Clear(bool) {
  CheckWritable();
  customDescs_->Clear();
  RemoveIndicesDescriptor();
  fields_->Clear(true);
  record_.reset();
  blob_.reset();
  RemoveLocaleDescriptor();
  autoInc_.reset();
  tables_->Clear();
}

// Clears this table first, so `source` must be a different one. Locale, fields and nested tables
// are taken over; indexes, custom descriptors, BLOB and auto-increment parts of the source are
// not.
void TzkBaseTableDescriptor::CopyStructure(const TzkBaseTableDescriptor& source) {
  Clear(false);
  if (const TzkLocaleDescriptor* locale = source.GetOwnLocale()) {
    // The class is read from the source's own class info, so a derived locale is recreated as that
    // class before its contents are assigned.
    AddLocaleDescriptor(&static_cast<const TzkLocaleDescriptor::TClass&>(locale->ClassInfo()))->Assign(locale);
  }
  const TzkFieldsDescriptor* sourceFields = source.GetFieldsDescriptor();
  for (int32_t i = 0; i < sourceFields->GetFieldCount(); ++i) {
    const TzkFieldDescriptor* f = sourceFields->GetField(i);
    // Fields are appended in the source's order, so their numbers stay the same.
    TzkFieldDescriptor* copy =
        fields_->AddField(f->GetName(), f->GetDescription(),
                          &static_cast<const TzkFieldDescriptor::TClass&>(f->ClassInfo()), f->GetFieldType(),
                          f->GetUnits(), f->GetDecimals(), false);
    if (const TzkLocaleDescriptor* locale = f->GetOwnLocale()) {
      copy->AddLocaleDescriptor(&static_cast<const TzkLocaleDescriptor::TClass&>(locale->ClassInfo()))->Assign(locale);
    }
  }
  const TzkTablesDescriptor* sourceTables = source.GetTablesDescriptor();
  for (int32_t i = 0; i < sourceTables->GetCount(); ++i) {
    const TzkNestedTableDescriptor* t = sourceTables->GetItem(i);
    // Recurses, so a tree of nested tables is copied at every depth.
    tables_->AddTable(t->GetName(), &static_cast<const TzkNestedTableDescriptor::TClass&>(t->ClassInfo()))
        ->CopyStructure(*t);
  }
  // The record part does not follow the source: it is a heap record with fixed engine names
  // whatever the source uses. The cast holds because that class is the one asked for. The heap
  // itself is left to CheckValid.
  auto* record = static_cast<TzkHeapRecordDescriptor*>(AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
  record->SetEngineName("Variable");
  record->AddRecordCompression()->SetEngineName("Smart");
}

// A name clash is decided by the table; everything else is up to the item, which accepts any table
// by default.
bool TzkBaseTableDescriptor::CanAccept(const TzkDictionaryItem& item) const {
  if (!item.GetConstraintName().empty() && HasConstraint(item.GetConstraintName())) return false;
  return item.IsValidForTable(*this);
}

// Walks a path of steps split at colons, starting from this table. "..:Orders" goes to the parent
// table and then to its nested table "Orders". An empty path gives this table itself.
TzkBaseTableDescriptor* TzkBaseTableDescriptor::FindTableByPath(std::string_view path) {
  TzkBaseTableDescriptor* table = this;
  while (!path.empty()) {
    const size_t colon = path.find(':');
    // Without a colon, substr takes the whole rest as the last step.
    const std::string_view head = path.substr(0, colon);
    // The path is shortened before the step is looked at, so the continue statements below still
    // make progress.
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (head == ".") continue;
    if (head == "..") {
      // A nested table's direct owner is the list of tables, so the search goes by class and skips
      // it. The topmost table has no parent and raises.
      TzkBaseTableDescriptor* parent = table->FindParentOf<TzkBaseTableDescriptor>();
      if (!parent) table->RaiseError(zkErrTableNotFound, zkStdTextPlaceholder);
      table = parent;
      continue;
    }
    table = table->GetTablesDescriptor()->GetTable(head);
  }
  return table;
}

// The map's order ignores letter case, and so does this lookup.
bool TzkBaseTableDescriptor::HasConstraint(std::string_view name) const {
  return constraints_ && constraints_->names.count(std::string(name)) != 0;
}

void TzkBaseTableDescriptor::RegisterConstraint(TzkDictionaryItem* item, std::string_view name) {
  if (HasConstraint(name)) {
    RaiseError(zkErrNameNotUnique, zkFormat("Constraint name already in use: \"%s\"", name));
  }
  // The registry is made for the first name and freed with the last, so tables without constraints
  // carry none.
  if (!constraints_) constraints_ = std::make_unique<TzkConstraintRegistry>();
  constraints_->names.emplace(std::string(name), item);
}

void TzkBaseTableDescriptor::UnregisterConstraint(std::string_view name) {
  if (!constraints_) return;
  // Erasing a name that is not registered does nothing.
  constraints_->names.erase(std::string(name));
  if (constraints_->names.empty()) constraints_.reset();
}

bool TzkBaseTableDescriptor::FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                                         const TzkDictionaryItem* requester) const {
  // The parts a table knows: it answers the part (nullptr when the table has
  // none, or it is not of the class asked for) and stops.
  const auto answer = [&](const TzkClassInfo& family, TzkDictionaryItem* part) {
    // Asks whether the wanted class belongs to the part's family. A question for a common base
    // class such as TzkDictionaryItem matches no family and goes on.
    if (!cls.InheritsFrom(family)) return false;
    item = part && part->IsOfClass(cls) ? part : nullptr;
    return true;
  };
  // A nested table answers for its own parts and does not pass such questions to its parent. Files
  // and streams are not in the list, so those climb on to the dictionary.
  if (answer(TzkTablesDescriptor::StaticClassInfo(), tables_.get()) ||
      answer(TzkCustomDescsDescriptor::StaticClassInfo(), customDescs_.get()) ||
      answer(TzkFieldsDescriptor::StaticClassInfo(), fields_.get()) ||
      answer(TzkMainIndicesDescriptor::StaticClassInfo(), indices_.get()) ||
      answer(TzkBaseBlobDescriptor::StaticClassInfo(), blob_.get()) ||
      answer(TzkBaseRecordDescriptor::StaticClassInfo(), record_.get()) ||
      answer(TzkBaseAutoIncDescriptor::StaticClassInfo(), autoInc_.get())) {
    return true;
  }
  return TzkLocalizedDictionaryItem::FindRelated(cls, item, requester);
}

// Record, heap and BLOB checks may create missing default parts, so this can change the table and
// take new IDs. The two required parts are tested before the first of the other checks is run.
void TzkBaseTableDescriptor::CheckValid() {
  TzkLocalizedDictionaryItem::CheckValid();
  if (!fields_) RaiseError(zkErrInvalidRecordStructure, "FieldsDescriptor requires a minimum of one field");
  if (!record_) RaiseError(zkErrInvalidDescriptor, "A record descriptor is required");
  fields_->CheckValid();
  record_->CheckValid();
  if (blob_) blob_->CheckValid();
  if (indices_) indices_->CheckValid();
  if (autoInc_) autoInc_->CheckValid();
  customDescs_->CheckValid();
  tables_->CheckValid();
}

namespace {
template <class T>
bool SameOptionalPart(const T* a, const T* b) {
  // Two missing parts are equal; a single missing one is a difference.
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}
}  // namespace

// Compares the parts pairwise after class and own locale. Item IDs and constraint names do not
// take part here.
bool TzkBaseTableDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkBaseTableDescriptor&>(other);
  return SameOptionalPart(fields_.get(), o.fields_.get()) && SameOptionalPart(record_.get(), o.record_.get()) &&
         SameOptionalPart(blob_.get(), o.blob_.get()) && SameOptionalPart(indices_.get(), o.indices_.get()) &&
         SameOptionalPart(autoInc_.get(), o.autoInc_.get()) &&
         SameOptionalPart(customDescs_.get(), o.customDescs_.get()) &&
         SameOptionalPart(tables_.get(), o.tables_.get());
}

// ---- TzkNestedTableDescriptor ------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkNestedTableDescriptor, TzkNamedItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkNestedTableDescriptor, TzkBaseTableDescriptor,
                       (&zkConstruct<TzkNestedTableDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

namespace {
// Nested table names are object names; "." and ".." are path steps and
// would make the table unreachable by path.
void CheckNestedTableName(std::string_view name) {
  // Throws directly, as a free function has no item to raise through and the table is still being
  // constructed when this runs.
  if (zkValidateObjectName(name, zkErrInvalidTableName, false, true) != 0) {
    throw EzkNestedTableDescriptorException(zkErrInvalidTableName);
  }
  if (name == "." || name == "..") throw EzkNestedTableDescriptorException(zkErrInvalidTableName, zkStdTextPlaceholder);
}
}  // namespace

// The comma expression runs the check while name_ is being initialized. A refused name throws
// there, and the base part built before it is taken down again.
TzkNestedTableDescriptor::TzkNestedTableDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseTableDescriptor(owner), name_((CheckNestedTableName(name), name)) {}

// Builds the path from the top: nested "A" in a table named "T" gives "T:A", and "B" inside that
// gives "T:A:B". The colon is the same separator that FindTableByPath splits at.
std::string TzkNestedTableDescriptor::GetTableName() const {
  const TzkBaseTableDescriptor* parent = FindParentOf<TzkBaseTableDescriptor>();
  return parent ? parent->GetTableName() + ":" + name_ : name_;
}

bool TzkNestedTableDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTableDescriptor::IsEqual(other) &&
         zkSameTextAscii(name_, static_cast<const TzkNestedTableDescriptor&>(other).name_);
}

// ---- TzkDataDictionary -------------------------------------------------------------------

ZK_DEFINE_ITEM_CLASS(TzkDataDictionary, TzkBaseTableDescriptor)

TzkDataDictionary::TzkDataDictionary() : TzkBaseTableDescriptor(nullptr, TzkDeferParts{}) {
  // Parts made from here on take their IDs from this dictionary.
  SetOwnDictionary(this);
  // Has to follow SetOwnDictionary. The files list comes after the table's parts, so that too is
  // fixed in the ID order.
  CreateTableParts();
  files_ = std::make_unique<TzkFilesDescriptor>(static_cast<TzkDictionaryItem*>(this));
  CheckWritable();
  // Adds the default stream, record, first file and index part.
  Clear(false);
}

namespace {
// The default dictionary's parts before its index part, in the order they
// take their IDs.
void AddDefaultPartsBeforeIndices(TzkDataDictionary& dictionary) {
  // Shared by Clear and by the constructor without indexes, so both give these parts the same IDs.
  // A changed order here would change the IDs of new dictionaries.
  dictionary.AddStreamDescriptor();
  dictionary.AddRecordDescriptor();
  dictionary.GetFilesDescriptor()->AddFile("", 0, nullptr, "Data/DataDict File");
}
}  // namespace

TzkDataDictionary::TzkDataDictionary(TzkNoIndices) : TzkBaseTableDescriptor(nullptr, TzkDeferParts{}) {
  SetOwnDictionary(this);
  CreateTableParts();
  files_ = std::make_unique<TzkFilesDescriptor>(static_cast<TzkDictionaryItem*>(this));
  CheckWritable();
  // A bare clear leaves out the default parts, which are then added here without the index part.
  Clear(true);
  AddDefaultPartsBeforeIndices(*this);
  // Moves the counter past the IDs the default index part would have taken, so items added later
  // get the same IDs as in a dictionary that has it. The sum is done unsigned, where wrapping is
  // defined.
  currentID_ = static_cast<int32_t>(static_cast<uint32_t>(currentID_) + static_cast<uint32_t>(kDefaultIndexIDs));
}

TzkDataDictionary::~TzkDataDictionary() {
  // Lifted first, so that nothing in the teardown is refused as a write to a read-only dictionary.
  readOnly_.store(false, std::memory_order_release);
  DropStreamImage();
  // Done here and not left to the base destructor: each part calls DropStreamImage on this
  // dictionary as it goes, which needs the dictionary's own members alive. Parts bound to files
  // also sign off from files_, so that list is freed last.
  DestroyTableParts();
  stream_.reset();
  files_.reset();
}

// Out of line on purpose: inlined into a caller with a literal, GCC 12
// reports a false -Wrestrict overlap in the string assignment.
void TzkDataDictionary::SetBaseName(std::string_view name) { baseName_ = name; }

// Accepts 1 to 3 and stores the number only. The record realignment that goes with a step from 1
// to 2 is done by CheckDictionary.
void TzkDataDictionary::SetVersion(int32_t version) {
  if (version < 1 || version > 3) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid data dictionary version: %d", version));
  }
  CheckWritable();
  version_ = version;
}

int32_t TzkDataDictionary::NextID() noexcept {
  DropStreamImage();
  // IDs are never reused; the counter wraps (it cannot overflow in practice).
  currentID_ = static_cast<int32_t>(static_cast<uint32_t>(currentID_) + 1u);
  return currentID_;
}

namespace {
// Walks the whole subtree through the children lists, the item itself included.
int32_t HighestID(const TzkDictionaryItem& item) {
  int32_t highest = item.GetID();
  for (const TzkDictionaryItem* child : item.Children()) highest = std::max(highest, HighestID(*child));
  return highest;
}
}  // namespace

// Never lowers the counter. With a counter of 7 and a highest loaded ID of 42 the next new item
// gets 43; without this step it could get an ID that a loaded item already has.
void TzkDataDictionary::RaiseCurrentIDToTree() noexcept {
  DropStreamImage();
  currentID_ = std::max(currentID_, HighestID(*this));
}

void TzkDataDictionary::SetReadOnly(bool value) {
  // A read-only period starts and ends without an image.
  DropStreamImage();
  if (value) {
    ++readOnlyPeriod_;
    // Set before the caches are filled, so writes are refused while locale and code page values
    // are being collected.
    readOnly_.store(true, std::memory_order_release);
    try {
      ActivateCaches();
    } catch (...) {
      // Some items may be active already when an activation fails. They are switched back and the
      // dictionary stays writable.
      DeactivateCaches();
      readOnly_.store(false, std::memory_order_release);
      throw;
    }
  } else {
    // The reverse switch: the flag goes first and the cached answers are turned off after it.
    readOnly_.store(false, std::memory_order_release);
    DeactivateCaches();
  }
}

// The old stream part is freed before the new one is made, as with the parts of a table.
TzkBaseStreamDescriptor* TzkDataDictionary::AddStreamDescriptor(const TzkBaseStreamDescriptor::TClass* cls) {
  CheckWritable();
  stream_.reset();
  stream_ = CreateItem<TzkBaseStreamDescriptor>(ClassOrDefault(cls, TzkBaseStreamDescriptor::StaticClassInfo()),
                                                static_cast<TzkDictionaryItem*>(this), std::string_view("Stream"));
  return stream_.get();
}

void TzkDataDictionary::RemoveStreamDescriptor() {
  CheckWritable();
  stream_.reset();
}

void TzkDataDictionary::SetHeaderSignature(std::string_view signature) {
  // The signature is exactly four characters long, and shorter or longer text is refused before
  // the write check.
  if (signature.size() != 4) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid header signature: \"%s\"", signature));
  }
  CheckWritable();
  headerSignature_ = signature;
}

void TzkDataDictionary::SetEncryptionEngine(std::string_view name) {
  CheckWritable();
  encryptionEngine_ = name;
}

namespace {
// Realigns the record of every table of the dictionary (nested tables
// follow the dictionary's version too).
void RealignTables(TzkBaseTableDescriptor& table) {
  // Calls itself for nested tables, so tables at any depth are realigned.
  table.GetFieldsDescriptor()->RealignRecordLength();
  const TzkTablesDescriptor* tables = table.GetTablesDescriptor();
  for (int32_t i = 0; i < tables->GetCount(); ++i) RealignTables(*tables->GetItem(i));
}
}  // namespace

// Upgrades in steps when asked and then checks everything. A version 1 dictionary passes through
// both steps in one call: it becomes 2, has its records realigned and then becomes 3. The write
// checks sit inside the steps, so a dictionary that needs no upgrade does not raise for being
// read-only at this point.
void TzkDataDictionary::CheckDictionary(bool upgrade) {
  if (upgrade) {
    if (version_ == 1) {
      CheckWritable();
      version_ = 2;
      RealignTables(*this);
    }
    if (version_ == 2) {
      CheckWritable();
      version_ = 3;
    }
    if (headerSignature_ == zkHeaderSignatureV1) {
      CheckWritable();
      headerSignature_ = zkHeaderSignatureV2;
    }
  }
  if (!stream_) RaiseError(zkErrInvalidDescriptor, "A stream descriptor is required");
  stream_->CheckValid();
  // Files are checked before the table's parts, which test their file numbers against this list.
  files_->CheckValid();
  CheckValid();
}

int32_t TzkDataDictionary::GetUsableBlockSize(int sizeIndex) const {
  zkAssert(sizeIndex >= 0 && sizeIndex <= 4, "block-size index outside 0..4");
  // Index 0 gives 4096 and index 4 gives 65536.
  return int32_t{4096} << sizeIndex;
}

// Copies a whole dictionary through its stream form; loading clears this one first. When the
// source is read-only, the bytes may come from its kept image. Any other source is left to the
// general item copy.
void TzkDataDictionary::Assign(const TzkPersistent* source) {
  const auto* src = dynamic_cast<const TzkDataDictionary*>(source);
  if (!src) {
    TzkDictionaryItem::Assign(source);
    return;
  }
  CheckWritable();
  // A dictionary's stream is a few KB: the smallest explicit reservation
  // (the 512 KB default, taken and freed per copy, had the host's heap
  // grown and trimmed each time a result table was made).
  TzkMemoryStream stream(TzkMemoryStream::kReservationGranularity);
  src->SaveToStream(stream, zkEngineVersion);
  stream.SetPosition(0);
  // The base name is handed over separately, because loading sets it from this argument.
  LoadFromStream(stream, src->GetBaseName());
}

// The dictionary tests its own flag directly, and its items reach the same flag through their
// dictionary pointer.
void TzkDataDictionary::CheckWritable() const {
  if (IsReadOnly()) RaiseError(zkErrDictionaryReadOnly, kReadOnlyText);
}

// Returns to the default dictionary, or with `bare` to one without stream, record, files and
// indexes, which is the state loading starts from.
void TzkDataDictionary::Clear(bool bare) {
  // The base Clear begins with a write check, so the flag has to be lifted first. Clearing a
  // read-only dictionary therefore ends its read-only state instead of raising.
  readOnly_.store(false, std::memory_order_release);
  DropStreamImage();
  baseName_.clear();
  TzkBaseTableDescriptor::Clear(bare);
  // The cached locale and code page describe parts that have just been freed, so the getters must
  // stop using them.
  DeactivateCaches();
  // No messages are needed: the record, BLOB, auto-increment and index parts that could hold file
  // numbers are gone by now.
  files_->Clear(false);
  version_ = zkCurrentDictionaryVersion;
  stream_.reset();
  headerSignature_ = zkHeaderSignatureV2;
  encryptionEngine_.clear();
  if (bare) return;
  AddDefaultPartsBeforeIndices(*this);
  // The index part comes last: a dictionary made without it
  // (TzkNoIndices) skips its kDefaultIndexIDs.
  TzkMainIndicesDescriptor* indices = AddIndicesDescriptor();
  // The default dictionary has one index, keyed by record reference instead of by fields.
  indices->AddIndex("Sequential Access Index", 0, zkDuplicatesNone, "Sequential Access Index",
                    &TzkRefKeyDescriptor::StaticClassInfo());
  indices->SetDefaultIndex(0);
}

void TzkDataDictionary::CopyStructure(const TzkBaseTableDescriptor& source) {
  // The base version calls this class's Clear(false), which brings back the default parts
  // including the index part. That is why the index part is taken away again afterwards.
  TzkBaseTableDescriptor::CopyStructure(source);
  RemoveIndicesDescriptor();
}

bool TzkDataDictionary::FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                                    const TzkDictionaryItem* requester) const {
  const auto answer = [&](const TzkClassInfo& family, TzkDictionaryItem* part) {
    if (!cls.InheritsFrom(family)) return false;
    item = part && part->IsOfClass(cls) ? part : nullptr;
    return true;
  };
  // Files and stream exist once per dictionary, so questions from nested tables for them end here
  // as well.
  if (answer(TzkFilesDescriptor::StaticClassInfo(), files_.get()) ||
      answer(TzkBaseStreamDescriptor::StaticClassInfo(), stream_.get())) {
    return true;
  }
  return TzkBaseTableDescriptor::FindRelated(cls, item, requester);
}

// Adds encryption engine, stream part and files to the table comparison. Version, header signature
// and base name are left out.
bool TzkDataDictionary::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseTableDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkDataDictionary&>(other);
  if (!zkSameTextAscii(encryptionEngine_, o.encryptionEngine_)) return false;
  if (!stream_ != !o.stream_ || (stream_ && !stream_->IsEqual(*o.stream_))) return false;
  return files_->IsEqual(*o.files_);
}

// A writable dictionary is written afresh each time. A read-only one keeps the bytes of its first
// save and serves later calls for the same engine version from them.
void TzkDataDictionary::SaveToStream(TStream& stream, int engineVersion) const {
  if (!IsReadOnly()) {
    TzkWriter writer(stream);
    WriteToWriter(writer, engineVersion);
    writer.FlushBuffer();
    return;
  }
  // The acquire load pairs with the release half of the exchange that publishes an image, so
  // version and bytes are complete when the pointer is seen.
  if (const TStreamImage* image = streamImage_.load(std::memory_order_acquire);
      image && image->EngineVersion == engineVersion) {
    if (!image->Bytes.empty()) stream.WriteBuffer(image->Bytes.data(), static_cast<int64_t>(image->Bytes.size()));
    return;
  }
  // The stream is appended to only (no seeks), so the bytes written into a
  // memory stream of their own are those the target would receive.
  TzkMemoryStream bytes;
  {
    TzkWriter writer(bytes);
    WriteToWriter(writer, engineVersion);
    writer.FlushBuffer();
  }
  auto image = std::make_unique<TStreamImage>();
  image->EngineVersion = engineVersion;
  // The bytes are copied out of the memory stream, which ends with this call.
  image->Bytes.assign(static_cast<const char*>(bytes.Memory()), static_cast<size_t>(bytes.Size()));
  if (!image->Bytes.empty()) stream.WriteBuffer(image->Bytes.data(), static_cast<int64_t>(image->Bytes.size()));
  // Kept for the first version asked while read-only (an image of another
  // version stays; the rare other version is written afresh).
  TStreamImage* expected = nullptr;
  // Several threads may save at once, and the first to swap its pointer in wins. The winner gives
  // up ownership to streamImage_, while a loser's image is freed by its unique_ptr after its bytes
  // have been written out.
  if (streamImage_.compare_exchange_strong(expected, image.get(), std::memory_order_acq_rel)) (void)image.release();
}

void TzkDataDictionary::AdoptStreamImage(int engineVersion, std::string bytes) const {
  // A writable dictionary keeps no image, so the bytes offered are dropped.
  if (!IsReadOnly()) return;
  auto image = std::make_unique<TStreamImage>();
  image->EngineVersion = engineVersion;
  image->Bytes = std::move(bytes);
  // Makes room first, so the adopted bytes replace an older image. An image that another thread
  // publishes in between stays, and the adopted one is freed.
  DropStreamImage();
  TStreamImage* expected = nullptr;
  if (streamImage_.compare_exchange_strong(expected, image.get(), std::memory_order_acq_rel)) (void)image.release();
}

// The pointer leads into the kept image and lasts until that image is dropped, for example by
// SetReadOnly or Clear. nullptr means writable, nothing kept, or kept for another engine version.
const std::string* TzkDataDictionary::KeptStreamImage(int engineVersion) const noexcept {
  if (!IsReadOnly()) return nullptr;
  const TStreamImage* image = streamImage_.load(std::memory_order_acquire);
  return image && image->EngineVersion == engineVersion ? &image->Bytes : nullptr;
}

void TzkDataDictionary::DropStreamImage() const noexcept {
  // A cheap way out for the usual case, since this runs for every item created or destroyed.
  if (streamImage_.load(std::memory_order_relaxed) == nullptr) return;
  // The exchange hands the old pointer to one caller only, so two concurrent drops cannot delete
  // it twice.
  delete streamImage_.exchange(nullptr, std::memory_order_acq_rel);
}

// Replaces the whole contents. The old ones are gone as soon as the first Clear has run, so a
// failed load leaves the default dictionary and not the former one.
void TzkDataDictionary::LoadFromStream(TStream& stream, std::string_view baseName) {
  try {
    Clear(true);
    // After the Clear, which empties the base name.
    baseName_ = baseName;
    {
      // The inner block ends the reader before IDs are raised and the parts are checked.
      TzkReader reader(stream);
      ReadFromReader(reader);
    }
    // Parts that the check creates (default heaps, auto-increment and BLOB
    // descriptors) take IDs above every stored one.
    RaiseCurrentIDToTree();
    // Checks without upgrading, so version and signature stay as they were read.
    CheckDictionary(false);
  } catch (...) {
    Clear(false);
    throw;
  }
}

// ---- Registration ---------------------------------------------------------------------

namespace {
// A plain counter without a lock: registration and unregistration must not run at the same time on
// different threads.
int gDataDictionaryRegistrations = 0;
}  // namespace

void zksdRegisterDataDictionary() {
  // Only the first call registers; later ones just raise the count, and each needs its own
  // unregister call.
  if (gDataDictionaryRegistrations++ > 0) return;
  using R = TzkBaseRegisterableDescriptor;
  R::RegisterDescriptorClass<TzkFileDescriptor>();
  R::RegisterDescriptorClass<TzkFilesDescriptor>();
  R::RegisterDescriptorClass<TzkLocaleDescriptor>();
  R::RegisterDescriptorClass<TzkFieldDescriptor>();
  R::RegisterDescriptorClass<TzkRefKeyDescriptor>();
  R::RegisterDescriptorClass<TzkCompKeyDescriptor>();
  R::RegisterDescriptorClass<TzkNoNullCompKeyDescriptor>();
  R::RegisterDescriptorClass<TzkKeyFieldDescriptor>();
  R::RegisterDescriptorClass<TzkTextKeyFieldDescriptor>();
  R::RegisterDescriptorClass<TzkExtTextKeyFieldDescriptor>();
  R::RegisterDescriptorClass<TzkIndexDescriptor>();
  R::RegisterDescriptorClass<TzkFieldsDescriptor>();
  R::RegisterDescriptorClass<TzkBaseIndicesDescriptor>();
  R::RegisterDescriptorClass<TzkMainIndicesDescriptor>();
  R::RegisterDescriptorClass<TzkBaseBlockHeapDescriptor>();
  R::RegisterDescriptorClass<TzkBaseHeapDescriptor>();
  R::RegisterDescriptorClass<TzkBaseRecordDescriptor>();
  R::RegisterDescriptorClass<TzkHeapRecordDescriptor>();
  R::RegisterDescriptorClass<TzkBaseBlobDescriptor>();
  R::RegisterDescriptorClass<TzkHeapBlobDescriptor>();
  R::RegisterDescriptorClass<TzkBaseCustomDescriptor>();
  R::RegisterDescriptorClass<TzkBaseAutoIncDescriptor>();
  R::RegisterDescriptorClass<TzkAdvAutoIncDescriptor>();
  R::RegisterDescriptorClass<TzkBaseStreamDescriptor>();
  R::RegisterDescriptorClass<TzkCustomDescsDescriptor>();
  R::RegisterDescriptorClass<TzkTablesDescriptor>();
  R::RegisterDescriptorClass<TzkNestedTableDescriptor>();
  R::RegisterDescriptorClass<TzkFieldValidationsDescriptor>();
  // The same class under a second name, so a lookup by either name leads to it.
  R::RegisterDescriptorClass<TzkFieldValidationsDescriptor>("TzkValidationsDescriptor");
  R::RegisterDescriptorClass<TzkBaseRecordCompressionDescriptor>();
  R::RegisterDescriptorClass<TzkFieldsValidationsDescriptor>();
}

void zksdUnregisterDataDictionary() {
  // A call without a matching registration does nothing, and the registries are freed with the
  // last of the nested calls.
  if (gDataDictionaryRegistrations == 0 || --gDataDictionaryRegistrations > 0) return;
  // Freed per family and not per class: a class such as TzkHeapRecordDescriptor has no registry of
  // its own and is covered by that of TzkBaseRecordDescriptor. A new family needs a line here as
  // well as one in the registration above.
  TzkFileDescriptor::RegistryVariable().Free();
  TzkFilesDescriptor::RegistryVariable().Free();
  TzkLocaleDescriptor::RegistryVariable().Free();
  TzkBaseDefaultValueDescriptor::RegistryVariable().Free();
  TzkBaseFieldValidationDescriptor::RegistryVariable().Free();
  TzkFieldDescriptor::RegistryVariable().Free();
  TzkBaseKeyDescriptor::RegistryVariable().Free();
  TzkKeyFieldDescriptor::RegistryVariable().Free();
  TzkIndexDescriptor::RegistryVariable().Free();
  TzkFieldsDescriptor::RegistryVariable().Free();
  TzkBaseIndicesDescriptor::RegistryVariable().Free();
  TzkMainIndicesDescriptor::RegistryVariable().Free();
  TzkBaseBlockHeapDescriptor::RegistryVariable().Free();
  TzkBaseHeapDescriptor::RegistryVariable().Free();
  TzkBaseRecordDescriptor::RegistryVariable().Free();
  TzkBaseRecordCompressionDescriptor::RegistryVariable().Free();
  TzkBaseBlobDescriptor::RegistryVariable().Free();
  TzkBaseAutoIncDescriptor::RegistryVariable().Free();
  TzkBaseStreamDescriptor::RegistryVariable().Free();
  TzkCustomDescsDescriptor::RegistryVariable().Free();
  TzkBaseCustomDescriptor::RegistryVariable().Free();
  TzkTablesDescriptor::RegistryVariable().Free();
  TzkNestedTableDescriptor::RegistryVariable().Free();
  TzkFieldValidationsDescriptor::RegistryVariable().Free();
}
